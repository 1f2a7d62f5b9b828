// The access-control matchers beside plain references doing the same work.
//
// ip-acl: IPACL_Match over lists of 10, 1k and 10k rules, with a key that
// the first rule decides, one that only the last rule decides, and one that
// falls through to the default; once with rules that test a unique source
// /24 and a destination port range, once with rules that test a source ip
// group and a destination port group. The reference is a linear scan of the
// same rules in a std::vector, with the same tests in the same order (its
// ip groups are vectors of prefixes, its port groups a byte per port).
//
// Domain groups: DomainGroup_Match with 1k and 100k members on 64- and
// 255-character queries (half of them ending with a member). The reference
// is a std::unordered_set of the member suffixes, probed with every suffix
// of the query whose length lies between the shortest and the longest
// member (the test is a byte suffix, so every position counts).
//
// Then the aggregate rate of 1 to 4 matcher threads for one case of each.
// The read section a matcher runs in is the caller's and is not timed.
#include "acl/address_pool_utl.h"
#include "acl/domain_group_utl.h"
#include "acl/ip_acl.h"
#include "acl/port_pool_utl.h"
#include "bench/ratio_reporter.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

struct XorShift {
    uint32_t x;
    uint32_t operator()()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
};

// ---------------------------------------------------------------------------
// ip-acl

struct RefPrefix {
    uint32_t address, mask;
};

struct RefRule {
    uint32_t action;
    uint32_t criteria;
    uint32_t src_ip, src_mask;
    uint16_t dst_low, dst_high;
    const std::vector<RefPrefix> *src_group;
    const std::vector<uint8_t> *dst_port_group;
    uint32_t id;
    uint64_t hits;
};

uint32_t RefMatch(std::vector<RefRule> &rules, uint32_t default_action, const IPAclKey &k, uint32_t *matched)
{
    for (RefRule &r : rules) {
        if ((r.criteria & IPACL_RULE_SRC_IP) && ((k.src_ip ^ r.src_ip) & r.src_mask) != 0) continue;
        if ((r.criteria & IPACL_RULE_DST_PORT) && !(r.dst_low <= k.dst_port && k.dst_port <= r.dst_high)) continue;
        if (r.criteria & IPACL_RULE_SRC_IP_GROUP) {
            bool in = false;
            for (const RefPrefix &p : *r.src_group) in = in || ((k.src_ip ^ p.address) & p.mask) == 0;
            if (!in) continue;
        }
        if ((r.criteria & IPACL_RULE_DST_PORT_GROUP) && !(*r.dst_port_group)[k.dst_port]) continue;
        r.hits++;
        *matched = r.id;
        return r.action;
    }
    return default_action;
}

struct IpCase {
    ListRule *lr = nullptr;
    ListRule *ips = nullptr;
    ListRule *ports = nullptr;
    std::vector<RefRule> ref;
    std::vector<RefPrefix> ref_first, ref_last, ref_miss;
    std::vector<uint8_t> ref_ports = std::vector<uint8_t>(65536, 0);
    IPAclKey keys[3]{};  // hit first, hit last, default
};

// Rules without groups: rule i tests 172.16.0.0/12 + i as a /24 and ports
// 1000..2000. With groups: every rule names the port group (1000..2000) and
// an ip group of four prefixes: the first rule the group "first", the last
// rule "last", the others "miss", which holds neither key.
void BuildIp(IpCase &c, uint32_t n, bool groups)
{
    c.lr = IPACL_Create(nullptr);
    uint32_t id = IPACL_AddList(c.lr, "bench");
    ListRuleEntry *first = nullptr, *last = nullptr, *miss = nullptr, *ports = nullptr;
    if (groups) {
        c.ips = AddressPool_Create(nullptr);
        c.ports = PortPool_Create(nullptr);
        AddressPool_AddIpList(c.ips, "first");
        AddressPool_AddIpList(c.ips, "last");
        AddressPool_AddIpList(c.ips, "miss");
        PortPool_AddList(c.ports, "p");
        first = AddressPool_FindList(c.ips, "first");
        last = AddressPool_FindList(c.ips, "last");
        miss = AddressPool_FindList(c.ips, "miss");
        ports = PortPool_FindList(c.ports, "p");
        for (uint32_t i = 0; i < 4; i++) {
            AddressPool_AddIp(first, 0x0A000000u + (i << 8), 24);
            c.ref_first.push_back({0x0A000000u + (i << 8), 0xFFFFFF00u});
            AddressPool_AddIp(last, 0x0A010000u + (i << 8), 24);
            c.ref_last.push_back({0x0A010000u + (i << 8), 0xFFFFFF00u});
            AddressPool_AddIp(miss, 0xC0A80000u + (i << 8), 24);
            c.ref_miss.push_back({0xC0A80000u + (i << 8), 0xFFFFFF00u});
        }
        PortPool_AddPortRange(ports, 1000, 2000);
        for (uint32_t p = 1000; p <= 2000; p++) c.ref_ports[p] = 1;
    }
    for (uint32_t i = 0; i < n; i++) {
        IPAclRuleBody b{};
        b.valid = IPACL_RULE_VALID;
        b.action = i % 2 ? ACL_PERMIT : ACL_DENY;
        RefRule r{};
        r.action = b.action;
        r.id = (i + 1) * 10;
        if (groups) {
            b.criteria = IPACL_RULE_SRC_IP_GROUP | IPACL_RULE_DST_PORT_GROUP;
            b.src_ip_group = i == 0 ? first : i == n - 1 ? last : miss;
            b.dst_port_group = ports;
            r.src_group = i == 0 ? &c.ref_first : i == n - 1 ? &c.ref_last : &c.ref_miss;
            r.dst_port_group = &c.ref_ports;
        } else {
            b.criteria = IPACL_RULE_SRC_IP | IPACL_RULE_DST_PORT;
            b.src_ip = 0xAC100000u + (i << 8);
            b.src_mask = 0xFFFFFF00u;
            b.dst_port_low = 1000;
            b.dst_port_high = 2000;
            r.src_ip = b.src_ip;
            r.src_mask = b.src_mask;
            r.dst_low = 1000;
            r.dst_high = 2000;
        }
        r.criteria = b.criteria;
        IPACL_AddRule(c.lr, id, r.id, &b);
        c.ref.push_back(r);
    }
    IPACL_SetDefaultAction(c.lr, id, ACL_DENY);
    for (IPAclKey &k : c.keys) {
        k.fields = 31;
        k.dst_ip = 0x01020304;
        k.src_port = 40000;
        k.dst_port = 1500;
        k.protocol = 6;
    }
    c.keys[0].src_ip = groups ? 0x0A000105 : 0xAC100005;
    c.keys[1].src_ip = groups ? 0x0A010105 : 0xAC100005u + ((n - 1) << 8);
    c.keys[2].src_ip = 0x0B000001;
}

void FreeIp(IpCase &c)
{
    IPACL_Destroy(c.lr);
    AddressPool_Destroy(c.ips);
    PortPool_Destroy(c.ports);
}

// ---------------------------------------------------------------------------
// Domain groups

std::string Label(XorShift &rng, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + rng() % 26);
    return s;
}

// A name of exactly len characters ending with tail.
std::string NameEndingWith(XorShift &rng, const std::string &tail, size_t len)
{
    std::string s;
    while (s.size() + tail.size() < len) {
        size_t room = len - tail.size() - s.size();
        size_t n = room > 10 ? 3 + rng() % 7 : room;
        std::string l = Label(rng, n);
        if (s.size() + n + 1 + tail.size() <= len) l += '.';
        s += l;
    }
    return s.substr(0, len - tail.size()) + tail;
}

struct DomainCase {
    ListRule *groups = nullptr;
    ListRuleEntry *group = nullptr;
    std::vector<std::string> members;
    std::unordered_set<std::string_view> ref;
    size_t min_len = 0, max_len = 0;
    std::vector<std::string> queries;
};

void BuildDomain(DomainCase &c, uint32_t n, size_t query_len)
{
    XorShift rng{0x51ED270Bu ^ n};
    c.groups = DomainGroup_Create(nullptr);
    DomainGroup_AddList(c.groups, "bench");
    c.group = DomainGroup_FindList(c.groups, "bench");
    c.members.reserve(n);
    while (c.members.size() < n) {
        std::string m = Label(rng, 4 + rng() % 8) + "." + Label(rng, 4 + rng() % 8) + ".com";
        if (c.members.size() % 4 == 0) m = "*." + m;
        c.members.push_back(m);
    }
    c.min_len = 1000;
    for (const std::string &m : c.members) {
        DomainGroup_AddDomain(c.group, m.c_str());
        std::string_view p = m;
        if (p[0] == '*') p.remove_prefix(1);
        c.ref.insert(p);
        c.min_len = std::min(c.min_len, p.size());
        c.max_len = std::max(c.max_len, p.size());
    }
    for (int i = 0; i < 1024; i++) {
        std::string tail = i % 2 ? c.members[rng() % n] : "." + Label(rng, 6) + ".org";
        if (tail[0] == '*') tail.erase(0, 1);
        c.queries.push_back(NameEndingWith(rng, tail, query_len));
    }
}

bool RefDomainMatch(const DomainCase &c, std::string_view q)
{
    for (size_t len = c.min_len; len <= c.max_len && len <= q.size(); len++) {
        if (c.ref.count(q.substr(q.size() - len))) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Threads

// Aggregate nanoseconds per operation of `threads` threads each calling fn
// for about 200 ms.
template <class F>
double ThreadedNs(int threads, F make_fn)
{
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
            auto fn = make_fn(t);
            while (!go.load()) std::this_thread::yield();
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 256; i++) fn();
                n += 256;
            }
            total += n;
        });
    }
    auto t0 = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    for (auto &th : ts) th.join();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return ns / static_cast<double>(total.load());
}

void Comparisons()
{
    std::vector<std::string> rates;
    auto rate = [&](const bench::RatioRow &row) {
        char line[200];
        std::snprintf(line, sizeof(line), "%-46s %9.2f M matches/s   reference %9.2f M matches/s", row.name.c_str(),
                      1e3 / row.ours_ns, 1e3 / row.ref_ns);
        rates.push_back(line);
    };
    const char *kinds[] = {"hit first", "hit last", "default"};
    for (bool groups : {false, true}) {
        for (uint32_t n : {10u, 1000u, 10000u}) {
            IpCase c;
            BuildIp(c, n, groups);
            uint32_t ref_default = ACL_DENY;
            for (int k = 0; k < 3; k++) {
                IPAclKey key = c.keys[k];
                IPAclKey check = key;
                uint32_t ref_id = 0;
                uint32_t want = RefMatch(c.ref, ref_default, key, &ref_id);
                if (IPACL_Match(c.lr, 1, &check) != want || (k < 2 && check.matched_id != ref_id) ||
                    (k == 0 && ref_id != 10) || (k == 1 && ref_id != n * 10))
                    std::printf("warning: ip-acl %u rules, %s: the sides disagree\n", n, kinds[k]);
                uint64_t sum = 0;
                auto ours = [&] { sum += IPACL_Match(c.lr, 1, &key); };
                auto ref = [&] {
                    uint32_t matched = 0;
                    sum += RefMatch(c.ref, ref_default, key, &matched);
                };
                std::string name =
                    std::string("ip-acl ") + std::to_string(n) + " rules" + (groups ? " groups" : "") + ", " + kinds[k];
                rate(bench::Compare(name, "linear scan of a std::vector", ours, ref));
                benchmark::DoNotOptimize(sum);
            }
            FreeIp(c);
        }
    }
    for (uint32_t n : {1000u, 100000u}) {
        for (size_t len : {64u, 255u}) {
            DomainCase c;
            BuildDomain(c, n, len);
            int hits = 0;
            for (const std::string &q : c.queries) {
                int m = DomainGroup_Match(c.group, q.c_str());
                hits += m;
                if (m != (RefDomainMatch(c, q) ? 1 : 0)) std::printf("warning: %s: the sides disagree\n", q.c_str());
            }
            if (hits < 512) std::printf("warning: only %d of 1024 queries match\n", hits);
            uint32_t i = 0, j = 0;
            uint64_t sum = 0;
            auto ours = [&] { sum += DomainGroup_Match(c.group, c.queries[i++ & 1023].c_str()); };
            auto ref = [&] { sum += RefDomainMatch(c, c.queries[j++ & 1023]); };
            std::string name = "domain group " + std::to_string(n / 1000) + "k, " + std::to_string(len) + "-char";
            rate(bench::Compare(name, "hash set of suffixes", ours, ref));
            benchmark::DoNotOptimize(sum);
            DomainGroup_Destroy(c.groups);
        }
    }

    // 1 to 4 threads, each with its own keys; rounds alternate the sides.
    IpCase ip;
    BuildIp(ip, 1000, false);
    DomainCase dom;
    BuildDomain(dom, 100000, 64);
    for (int threads = 1; threads <= 4; threads++) {
        std::vector<double> o, r, q;
        for (int round = 0; round < 5; round++) {
            auto ip_ours = [&](int) {
                return [&, key = ip.keys[1]]() mutable { benchmark::DoNotOptimize(IPACL_Match(ip.lr, 1, &key)); };
            };
            // The reference scans its own copy of the rules (its hit counts
            // are plain): the same work as the single-thread rows.
            auto ip_ref = [&](int) {
                return [&, key = ip.keys[1], rules = ip.ref]() mutable {
                    uint32_t matched = 0;
                    benchmark::DoNotOptimize(RefMatch(rules, ACL_DENY, key, &matched));
                };
            };
            double to = ThreadedNs(threads, ip_ours), tr = ThreadedNs(threads, ip_ref);
            o.push_back(to);
            r.push_back(tr);
            q.push_back(to / tr);
        }
        std::string name = "ip-acl 1000 rules, hit last, " + std::to_string(threads) + " thread(s)";
        bench::AddRatio(name, "linear scan, same threads", bench::Median(o), bench::Median(r), bench::Median(q));
        rate(bench::RatioRows().back());
        o.clear();
        r.clear();
        q.clear();
        for (int round = 0; round < 5; round++) {
            auto d_ours = [&](int t) {
                return [&, i = static_cast<uint32_t>(t * 97)]() mutable {
                    benchmark::DoNotOptimize(DomainGroup_Match(dom.group, dom.queries[i++ & 1023].c_str()));
                };
            };
            auto d_ref = [&](int t) {
                return [&, i = static_cast<uint32_t>(t * 97)]() mutable {
                    benchmark::DoNotOptimize(RefDomainMatch(dom, dom.queries[i++ & 1023]));
                };
            };
            double to = ThreadedNs(threads, d_ours), tr = ThreadedNs(threads, d_ref);
            o.push_back(to);
            r.push_back(tr);
            q.push_back(to / tr);
        }
        name = "domain group 100k, 64-char, " + std::to_string(threads) + " thread(s)";
        bench::AddRatio(name, "hash set of suffixes, same threads", bench::Median(o), bench::Median(r),
                        bench::Median(q));
        rate(bench::RatioRows().back());
    }
    FreeIp(ip);
    DomainGroup_Destroy(dom.groups);
    std::printf("(multi-thread rows: aggregate ns per match over all threads)\n");
    for (const std::string &line : rates) std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char **argv) { return bench::RatioMain(argc, argv, Comparisons, false); }
