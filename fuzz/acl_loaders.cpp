// Member files of ip groups and port groups (the "load-file" commands read
// what an operator or a script wrote): each input is written to one
// temporary file and loaded into an ip group and a port group. The loaders
// must never crash; the ip group keeps exactly the prefixes before the
// first bad line, the port group every range that parsed, with the last
// line's result; and once the members are deleted again, every child table
// and every port counter is back to empty.
#include "acl/address_pool_utl.h"
#include "fuzz/common/scratch.h"
#include "acl/port_pool_utl.h"
#include "sys/ip46_utl.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Fixture {
    ListRule *ips = AddressPool_Create(nullptr);
    ListRule *ports = PortPool_Create(nullptr);
    ListRuleEntry *ip_group = nullptr;
    ListRuleEntry *port_group = nullptr;
    std::string path;

    Fixture()
    {
        if (!ips || !ports || AddressPool_AddIpList(ips, "fuzz") != 0 || PortPool_AddList(ports, "fuzz") != 0) abort();
        ip_group = AddressPool_FindList(ips, "fuzz");
        port_group = PortPool_FindList(ports, "fuzz");
        path = FUZZ_ScratchPath("acl-members");
    }
    ~Fixture() { std::remove(path.c_str()); }
};

// The lines as the loaders read them: up to and including '\n', at most 63
// characters kept, longer lines skipped, text up to an embedded NUL.
std::vector<std::string> Lines(const uint8_t *data, size_t size)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < size) {
        size_t j = i;
        while (j < size && data[j] != '\n') j++;
        size_t n = (j < size ? j + 1 : j) - i;
        if (n <= 63) out.emplace_back(reinterpret_cast<const char *>(data + i), n);
        i += n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fx;
    FUZZ_WriteFile(fx.path, data, size);

    std::vector<std::pair<uint32_t, uint32_t>> want_ips;
    int want_ip_rc = 0;
    int ip_adds = 0;  // lines the ip loader hands to AddressPool_AddIp
    std::vector<std::pair<uint32_t, uint32_t>> want_ports;
    int want_port_rc = 0;
    for (const std::string &line : Lines(data, size)) {
        IpPrefix p{};
        if (want_ip_rc == 0) {
            want_ip_rc = IP46_ParseIpPrefix(line.c_str(), &p);
            ip_adds += want_ip_rc == 0;
            if (want_ip_rc == 0 && p.prefix_len == 0) want_ip_rc = -10;
            if (want_ip_rc == 0) {
                std::pair<uint32_t, uint32_t> m{p.address, p.prefix_len};
                bool seen = false;
                for (const auto &x : want_ips) seen = seen || x == m;
                if (!seen) want_ips.push_back(m);
            }
        }
        uint32_t s = 0, e = 0;
        want_port_rc = PortPool_ParsePortRange(line.c_str(), &s, &e);
        if (want_port_rc == 0) {
            std::pair<uint32_t, uint32_t> m{s, e};
            bool seen = false;
            for (const auto &x : want_ports) seen = seen || x == m;
            if (!seen) want_ports.push_back(m);
        }
    }

    if (AddressPool_LoadCfgFromFile(fx.ip_group, fx.path.c_str()) != want_ip_rc) abort();
    if (PortPool_LoadCfgFromFile(fx.port_group, fx.path.c_str()) != want_port_rc) abort();

    std::vector<std::pair<uint32_t, uint32_t>> got;
    RuleRing *ring = &fx.ip_group->rules;
    for (ListRuleNode *n = RuleRing_Next(ring, nullptr); n; n = RuleRing_Next(ring, n)) {
        auto *m = reinterpret_cast<AddressPoolMember *>(n);
        if (AddressPool_Match(fx.ip_group, m->address) != 1) abort();
        got.emplace_back(m->address, m->length);
    }
    if (got != want_ips) abort();
    got.clear();
    ring = &fx.port_group->rules;
    for (ListRuleNode *n = RuleRing_Next(ring, nullptr); n; n = RuleRing_Next(ring, n)) {
        auto *m = reinterpret_cast<PortPoolMember *>(n);
        if (!PortPool_Match(fx.port_group, m->start) || !PortPool_Match(fx.port_group, m->end)) abort();
        got.emplace_back(m->start, m->end);
    }
    if (got != want_ports) abort();

    for (const auto &m : want_ips) AddressPool_DelIp(fx.ip_group, m.first, m.second);
    for (const auto &m : want_ports) PortPool_DelPortRange(fx.port_group, m.first, m.second);
    auto *pool = static_cast<AddressPool *>(fx.ip_group->user.load());
    // Only an add takes a child table; the walk of every free table is the
    // dearest step of an input, so inputs that never reached one skip it.
    if (ip_adds > 0 && LPM_CountFreeTables(&pool->table) != LPM_ChildTableCount(&pool->table)) abort();
    if (AddressPool_Match(fx.ip_group, 0x0A000001) != 0) abort();
    // One comparison of all counters: a loop over 65,536 ports, every step
    // traced for the fuzzer, cost more than the input.
    static const uint16_t zero[65536] = {};
    auto *ports = static_cast<PortPool *>(fx.port_group->user.load());
    static_assert(sizeof(ports->counter) == sizeof(zero));
    if (std::memcmp(ports->counter, zero, sizeof(zero)) != 0) abort();
    return 0;
}
