// Signal helpers: installing handlers, the signal-name table and thread
// signal masks.
#pragma once

#include <signal.h>

typedef void (*SignalFunc)(int signo);
typedef void (*SignalActionFunc)(int signo, siginfo_t *info, void *context);

// Installs handler (or SIG_IGN / SIG_DFL) with an empty mask; SA_RESTART when
// restart is set, never for SIGALRM. The previous handler, SIG_ERR on failure.
SignalFunc Signal_SetHandler(int signo, int restart, SignalFunc handler);
// Installs a three-argument handler (SA_SIGINFO, SA_RESTART except for
// SIGALRM). The previous handler; on failure "setsignal %d err!" on standard
// error and SIG_ERR.
SignalFunc Signal_SetSigAction(int signo, SignalActionFunc handler);

// The name of a signal number; "errnum" outside the table. On x86 and Arm
// Linux the table is the classic one of 65 names ("ZERO", "SIGHUP" ...
// "SIGRTMAX"); on platforms that number signals differently (MIPS) it is
// built from that platform's own numbers, with as many entries as it has.
const char *Signal_GetName(int signo);
// The number of the first table entry equal to name ignoring case; 0 if none.
int Signal_GetNumber(const char *name);
// Fills names[0..size) from the platform's SIG* numbers and its real-time
// range (what Signal_GetName uses where the classic numbering does not hold);
// returns how many entries the platform needs.
int Signal_PlatformNames(const char **names, int size);

// The calling thread's mask becomes exactly these signals; 0 or -1.
int Signal_SetMask(const int *signals, int count);
int Signal_UnblockAll();
