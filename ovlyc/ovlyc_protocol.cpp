// Stand-ins until the control protocol is built: the reset only returns the
// login state to its stopped form, and the kick has nothing to send yet.
#include "ovlyc/ovlyc_protocol.h"

#include "ovlyc/ovlyc_cfg.h"

extern "C" int ovlyc_protocol_kick(void) { return 0; }

extern "C" int ovlyc_reset(void)
{
    OVLYC_CFG_SetLoginError(-2, "Stop");
    return ovlyc_protocol_kick();
}
