// Stand-ins until the mapping tables are built: nothing is stored, and
// changes are refused as not supported.
#include "ovlyc/ovlyc_eip.h"

#include "base/err_utl.h"
#include "framework/exec_utl.h"

namespace {

int _not_yet()
{
    EXEC_Print(" Not supported yet.\r\n");
    return RC_NOT_SUPPORT;
}

}  // namespace

extern "C" int _ovlyc_eip_set_network(uint32_t network, uint32_t) { return network ? _not_yet() : 0; }

extern "C" void OVLYC_EipGetNetwork(uint32_t *network, uint32_t *mask)
{
    if (network) *network = 0;
    if (mask) *mask = 0;
}

extern "C" void OVLYC_EipSetBaseIp(uint32_t ip_host)
{
    if (ip_host) (void)_not_yet();
}

extern "C" uint32_t OVLYC_EipGetBaseIp(void) { return 0; }

extern "C" int OVLYC_EipAddRule(uint32_t, uint32_t) { return _not_yet(); }

extern "C" int OVLYC_EipDelRule(uint32_t) { return RC_NOT_FOUND; }

extern "C" int OVLYC_EipWalk(OvlycEipWalkFunc, void *) { return 0; }
