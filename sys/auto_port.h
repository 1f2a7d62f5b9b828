// Choice of a listening port by one of five rules (the telnet server's port).
#pragma once

#include <cstdint>

enum {
    AUTOPORT_FIXED = 0,    // port as given
    AUTOPORT_RANGE = 1,    // first free port in [min, max)
    AUTOPORT_PID = 2,      // base + (process id & 0xFFF)
    AUTOPORT_ADD = 3,      // base + offset
    AUTOPORT_BY_OPEN = 4,  // the open function chooses (e.g. port 0 for any)
};

struct AutoPortParam {
    uint16_t mode;
    uint16_t port;           // given (modes 0 and 4); chosen, written back on success (1 to 4)
    uint16_t min_or_base;    // range start (mode 1) or base (modes 2 and 3)
    uint16_t max_or_offset;  // range end, not tried (mode 1) or offset (mode 3)
};

// Opens the listener on port (host order): the port on success, else a
// negative code.
typedef int (*AutoPortOpenFunc)(uint16_t port, void *ctx);

// Opens a listening port by param->mode: the open function's result (mode 1:
// the port, -2 for an empty range, -15 when no port opens; modes 2 and 3:
// -16 when the port comes to 0; -7 for an unknown mode). user is not used.
int AutoPort_Open(AutoPortParam *param, AutoPortOpenFunc open, void *ctx, uintptr_t user);
