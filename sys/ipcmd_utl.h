// Address, link and MTU changes of host interfaces through the `ip` command
// (`ifconfig` when the shell cannot even start), and the one runner every
// shell command of the system goes through.
//
// Addresses and masks are in network order. Device names are checked before
// any command text is built: 1 to 15 characters of [A-Za-z0-9_.-], not
// starting with '-'; anything else is refused with -13 and runs nothing.
#pragma once

#include <cstdint>

// Runs one command line through the shell and returns what system() returns.
typedef int (*OsCmdRunner)(const char *command);

// Replaces the runner (null restores the shell runner) and returns the one
// before.
OsCmdRunner OS_SetCmdRunner(OsCmdRunner runner);
// The shell runner keeps what the command prints (standard output and
// error) off the daemon's console; OS_LastCmdOutput gives its last non-empty
// line (at most 255 characters, line end removed) for the calling thread's
// last command, or "" when it printed nothing or another runner ran it.
int OS_RunCmd(const char *command);
const char *OS_LastCmdOutput();

// 1 when the name may go into a command line, else 0.
int OS_IsValidIfName(const char *name);

// Each returns 0 once the shell ran the `ip` form (whatever its exit
// status) or, when the shell could not start, the `ifconfig` form; -1 with
// the error recorded when neither ran; -13 for a bad device name.
// The prefix length is the count of leading one bits of the mask.
int _os_ipcmd_AddIP(const char *dev, uint32_t ip, uint32_t mask, uint32_t peer);
int _os_ipcmd_DelIP(const char *dev, uint32_t ip, uint32_t prefix_len);
int _os_ipcmd_SetMtu(const char *dev, uint32_t mtu);
int _os_ipcmd_link_updown(const char *dev, int up);
// The macOS resolver commands ("networksetup"); nothing on Linux calls them.
// The service name is checked like a device name, with up to 63 characters.
int _os_ipcmd_SetDns(const char *service, uint32_t dns);
int _os_ipcmd_DelDns(const char *service);
int _os_ipcmd_AddDns(const char *service, uint32_t dns);  // -7: not available
