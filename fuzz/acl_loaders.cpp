// Member files of ip groups and port groups (the "load-file" commands read
// what an operator or a script wrote): each input is written to one
// temporary file and loaded into an ip group and a port group. The loaders
// must never crash; each keeps exactly the members of the lines it takes,
// refuses every other non-blank line (one over 63 characters too) and goes
// on, answers with the first refusal's code, and stops only at an add that
// fails; and once the members are deleted again, every child table and
// every port counter is back to empty.
#include "acl/address_pool_utl.h"
#include "base/err_utl.h"
#include "fuzz/common/scratch.h"
#include "acl/port_pool_utl.h"
#include "sys/ip46_utl.h"

#include <unistd.h>

#include <algorithm>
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

// The lines as the loaders read them: up to and including '\n'; the text
// kept is at most 63 characters, up to an embedded NUL, without the blanks
// around it and the line end; too_long when the line was longer.
struct Line {
    std::string text;
    bool too_long;
};

std::vector<Line> Lines(const uint8_t *data, size_t size)
{
    std::vector<Line> out;
    size_t i = 0;
    while (i < size) {
        size_t j = i;
        while (j < size && data[j] != '\n') j++;
        const size_t n = (j < size ? j + 1 : j) - i;
        std::string t(reinterpret_cast<const char *>(data + i), std::min<size_t>(n, 63));
        t.resize(std::strlen(t.c_str()));
        const size_t first = t.find_first_not_of(" \t");
        t = first == std::string::npos ? std::string() : t.substr(first);
        while (!t.empty() && std::strchr(" \t\r\n", t.back())) t.pop_back();
        out.push_back({t, n > 63});
        i += n;
    }
    return out;
}

// A prefix length the ip loader takes: digits worth at most 32 after the
// slash, blanks around them.
bool LengthOk(const std::string &text)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return true;
    const size_t d = text.find_first_not_of(" \t", slash + 1);
    if (d == std::string::npos) return false;
    const size_t e = text.find_first_not_of("0123456789", d);
    const std::string digits = text.substr(d, e == std::string::npos ? std::string::npos : e - d);
    const std::string rest = e == std::string::npos ? std::string() : text.substr(e);
    if (digits.empty() || rest.find_first_not_of(" \t") != std::string::npos) return false;
    return digits.size() <= 3 && std::stoul(digits) <= 32;
}

template <typename T>
void AddOnce(std::vector<T> *v, const T &m)
{
    for (const T &x : *v)
        if (x == m) return;
    v->push_back(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fx;
    FUZZ_WriteFile(fx.path, data, size);

    std::vector<std::pair<uint32_t, uint32_t>> want_ips;
    int want_ip_rc = 0;
    int ip_adds = 0;  // lines the ip loader hands to AddressPool_AddIp
    bool ip_stopped = false;
    std::vector<std::pair<uint32_t, uint32_t>> want_ports;
    int want_port_rc = 0;
    for (const Line &line : Lines(data, size)) {
        if (!line.too_long && line.text.empty()) continue;
        int ip_rc = RC_TOO_LONG, port_rc = RC_TOO_LONG;
        if (!line.too_long) {
            IpPrefix p{};
            ip_rc = IP46_ParseIpPrefix(line.text.c_str(), &p) == 0 && LengthOk(line.text) ? 0 : RC_BAD_PARAMS;
            if (ip_rc == 0 && !ip_stopped) {
                ip_adds++;
                // A zero length is no member: its add fails and ends the load.
                if (p.prefix_len == 0)
                    ip_rc = -10;
                else
                    AddOnce(&want_ips, {p.address, p.prefix_len});
            }
            uint32_t s = 0, e = 0;
            port_rc = PortPool_ParsePortRange(line.text.c_str(), &s, &e);
            if (port_rc == 0) AddOnce(&want_ports, {s, e});
        }
        if (!ip_stopped && want_ip_rc == 0) want_ip_rc = ip_rc;
        if (ip_rc == -10) ip_stopped = true;
        if (want_port_rc == 0) want_port_rc = port_rc;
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
