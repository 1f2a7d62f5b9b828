// Stand-ins until the TUN data path is built: no device is ever opened, so
// an address has nowhere to go and nothing is written.
#include "ovlyc/ovlyc_tun.h"

#include "base/err_utl.h"

extern "C" int _ovlyc_tun_start(uint32_t, uint8_t) { return RC_NOT_INIT; }

extern "C" int OVLYC_TUN_IsOpen(void) { return 0; }

extern "C" int OVLYC_TUN_ClearAddress(void) { return RC_NOT_INIT; }

extern "C" void OVLYC_TUN_Close(void) {}

extern "C" void OVLYC_TUN_SetForward(int) {}

extern "C" int _ovlyc_tun_output(VBuf *) { return RC_NOT_INIT; }
