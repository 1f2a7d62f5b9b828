// The base poller: the process's default event loop. It runs on the main
// thread when the program entry says so (foreground and daemon modes), and
// otherwise on the thread "pollerbs" (command mode, where the main thread
// runs the console).
#pragma once

#include "framework/poller_comp.h"

struct MyPoll;

// The main thread will run the base poller; called by the program entry
// before the module inits, except in command mode.
void POLLER_BS_SetMainThread();
// Creates the base loop on the first call (and "pollerbs" unless the main
// thread was marked); null when that failed.
MyPoll *POLLER_BS_Get();
// Main thread marked: runs the base loop for ever. Otherwise 1 at once.
int POLLER_BS_RunOnMain();
int POLLER_BS_AddComp(PollerComp *node);
int POLLER_BS_DelComp(PollerComp *node);
int POLLER_BS_Notify();

// The names the program entry uses: POLLER_BS_SetMainThread (before
// BS_Start, in daemon and foreground mode) and POLLER_BS_RunOnMain.
void POLLER_RunOnMainThread();
int POLLER_RunBase();
