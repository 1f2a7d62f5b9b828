/*
 * Picks a listening port according to the mode in the caller's parameter block and tries it
 * through the caller's open function. AutoPort_Open dispatches: a range is searched port by port,
 * while the process-id and offset rules compute one port and share a helper that refuses 0. The
 * block is both input and output, because the chosen port is written back into it.
 */
#include "sys/auto_port.h"

#include "base/err_utl.h"

#include <unistd.h>

namespace {

int autoport_OpenInc(AutoPortParam *param, AutoPortOpenFunc open, void *ctx)
{
    uint32_t lo = param->min_or_base < param->max_or_offset ? param->min_or_base : param->max_or_offset;
    uint32_t hi = param->min_or_base < param->max_or_offset ? param->max_or_offset : param->min_or_base;
    if (hi == 0) {
        ERR_SET(RC_NO_SUCH, "empty port range");
        return RC_NO_SUCH;
    }
    // Port 0 is skipped, since opening it would not test a definite port. Bounds 8000 and 8003, in
    // either order, try 8000, 8001 and 8002; equal non-zero bounds try nothing and end in RC_FULL.
    for (uint32_t p = lo ? lo : 1; p < hi; p++) {
        if (open(static_cast<uint16_t>(p), ctx) == static_cast<int>(p)) {
            param->port = static_cast<uint16_t>(p);
            return static_cast<int>(p);
        }
    }
    ERR_SET(RC_FULL, "no free port in range");
    return RC_FULL;
}

int _autoport_open_at(AutoPortParam *param, uint16_t port, AutoPortOpenFunc open, void *ctx, const char *function)
{
    // Stored before the attempt, so the block shows the computed port even when opening fails.
    param->port = port;
    if (port == 0) {
        return ERR_FAIL_AS(RC_EMPTY, "port 0", __FILE_NAME__, function);
    }
    return open(port, ctx);
}

int autoport_OpenPid(AutoPortParam *param, AutoPortOpenFunc open, void *ctx)
{
    // The sum is cut to 16 bits: base 65000 with a masked process id of 536 makes 65536, which
    // becomes 0 and is refused.
    uint16_t port = static_cast<uint16_t>(param->min_or_base + (static_cast<uint32_t>(getpid()) & 0xFFFu));
    return _autoport_open_at(param, port, open, ctx, __func__);
}

int autoport_OpenAdd(AutoPortParam *param, AutoPortOpenFunc open, void *ctx)
{
    uint16_t port = static_cast<uint16_t>(param->min_or_base + param->max_or_offset);
    return _autoport_open_at(param, port, open, ctx, __func__);
}

}  // namespace

int AutoPort_Open(AutoPortParam *param, AutoPortOpenFunc open, void *ctx, uintptr_t)
{
    if (!param || !open) {
        ERR_SET(RC_NULL_PARAM, "param");
        return RC_NULL_PARAM;
    }
    switch (param->mode) {
    case AUTOPORT_FIXED: return open(param->port, ctx);
    case AUTOPORT_RANGE: return autoport_OpenInc(param, open, ctx);
    case AUTOPORT_PID: return autoport_OpenPid(param, open, ctx);
    case AUTOPORT_ADD: return autoport_OpenAdd(param, open, ctx);
    case AUTOPORT_BY_OPEN: {
        int r = open(param->port, ctx);
        if (r >= 0) param->port = static_cast<uint16_t>(r);
        return r;
    }
    default: break;
    }
    ERR_SET(RC_NOT_SUPPORT, "port mode");
    return RC_NOT_SUPPORT;
}
