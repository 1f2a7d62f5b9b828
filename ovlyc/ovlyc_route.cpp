// Stand-ins until the route table is built: routes are refused as not
// supported, so nothing is saved that could not be replayed.
#include "ovlyc/ovlyc_route.h"

#include "base/err_utl.h"
#include "framework/exec_utl.h"

extern "C" int OVLYC_RouteAddStatic(uint32_t, uint32_t, uint32_t)
{
    EXEC_Print(" Not supported yet.\r\n");
    return RC_NOT_SUPPORT;
}

extern "C" int OVLYC_RouteDelStatic(uint32_t, uint32_t) { return 0; }
