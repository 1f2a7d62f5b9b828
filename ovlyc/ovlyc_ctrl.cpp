/*
 * Keeps one table of function pointers through which the control protocols reach the other
 * modules. The table starts as a copy of do-nothing defaults, and each install overlays the
 * members it supplies, so several modules can fill it in turn. Since defaults are complete and
 * nulls are skipped, callers can call through it without a null test.
 */
#include "ovlyc/ovlyc_ctrl.h"

#include "base/err_utl.h"

namespace {

int _d_zero() { return 0; }
int _d_walk(OvlycPnWalkFunc, void *) { return 0; }
// Leaves both outputs unwritten, so a caller must check the result before reading them.
int _d_get_main(uint32_t *, uint16_t *) { return RC_NOT_FOUND; }
int _d_is_node(uint32_t, uint16_t) { return 0; }
void _d_void() {}
int _d_add_node(uint32_t, uint16_t) { return RC_ERROR; }
int _d_update(uint32_t, uint16_t, const OvlycPnDesc *, OvlycPnRef *) { return RC_NOT_FOUND; }
int _d_limit(int) { return 0; }
int _d_port_rule(int, int, OvlycPortRuleView *) { return 0; }
int _d_web_rule(int, OvlycWebRuleView *) { return 0; }
void _d_set_port(int, const char *, uint32_t) {}
// Returns an empty string, not null, because callers may use the text unchecked.
const char *_d_domain(int) { return ""; }
const char *_d_text() { return ""; }
int _d_neighbor_add(uint32_t, uint32_t, const char *) { return 0; }
void _d_set_ver(uint32_t) {}
uint32_t _d_get_ver() { return 0; }
int _d_neip_update(uint32_t, const uint8_t *, uint32_t) { return 0; }

// A member left out here would be null and break the table's guarantee, so a new provider needs an
// entry here and a SET line below.
constexpr OvlycCtrlProviders kDefaults = {
    .reset = _d_zero,
    .kick = _d_zero,
    .neip_request = _d_zero,
    .pn_count_alive = _d_zero,
    .pn_walk = _d_walk,
    .pn_get_main = _d_get_main,
    .pn_is_node = _d_is_node,
    .pn_drop_stale = _d_void,
    .pn_add_node = _d_add_node,
    .pn_update = _d_update,
    .pn_clear = _d_void,
    .rule_limit = _d_limit,
    .port_rule = _d_port_rule,
    .web_rule = _d_web_rule,
    .rule_set_public_port = _d_set_port,
    .domain = _d_domain,
    .hostfwd_static = _d_text,
    .hostfwd_service = _d_text,
    .hostfwd_token = _d_text,
    .domain_seed = _d_text,
    .neighbor_clear = _d_void,
    .neighbor_add = _d_neighbor_add,
    .neighbor_set_info_ver = _d_set_ver,
    .neighbor_get_info_ver = _d_get_ver,
    .neighbor_update_hosts = _d_void,
    .neighbor_reset = _d_void,
    .neip_get_version = _d_get_ver,
    .neip_update = _d_neip_update,
    .neip_clear = _d_void,
};

// Installed at start-up, before "ovlyc_main" sends anything, and by tests.
OvlycCtrlProviders g_providers = kDefaults;

}  // namespace

void OVLYC_CTRL_SetProviders(const OvlycCtrlProviders *p)
{
    if (!p) return;
// A null member cannot uninstall a call: installing only pn_walk, then only domain, leaves both in
// place.
#define SET(m) \
    if (p->m) g_providers.m = p->m;
    SET(reset)
    SET(kick)
    SET(neip_request)
    SET(pn_count_alive)
    SET(pn_walk)
    SET(pn_get_main)
    SET(pn_is_node)
    SET(pn_drop_stale)
    SET(pn_add_node)
    SET(pn_update)
    SET(pn_clear)
    SET(rule_limit)
    SET(port_rule)
    SET(web_rule)
    SET(rule_set_public_port)
    SET(domain)
    SET(hostfwd_static)
    SET(hostfwd_service)
    SET(hostfwd_token)
    SET(domain_seed)
    SET(neighbor_clear)
    SET(neighbor_add)
    SET(neighbor_set_info_ver)
    SET(neighbor_get_info_ver)
    SET(neighbor_update_hosts)
    SET(neighbor_reset)
    SET(neip_get_version)
    SET(neip_update)
    SET(neip_clear)
#undef SET
}

void OVLYC_CTRL_ResetProviders() { g_providers = kDefaults; }

// The reference is to the live table, so later installs and resets show through it.
const OvlycCtrlProviders &OVLYC_CTRL_Providers() { return g_providers; }
