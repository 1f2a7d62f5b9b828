// Four matcher threads run the ip-acl and domain-acl matches all the time,
// inside read sections of the deferred-free engine, while one command
// thread switches rule 10 of each list between two bodies with different
// verdicts, adds and deletes rules around it, replaces the lists, changes
// the members of the groups the rules name and deletes groups that a rule
// named a moment ago. Rule 10 always matches the readers' keys, so every
// verdict must be one of its two bodies', and the rule a reader meets must
// be one body whole, never criteria of one and groups of the other.
//
// The collections free through a wrapper of the engine that poisons memory
// before giving it back: a reader that touched released memory would see
// poison. OVLY_STRESS_FREE_NOW=1 makes the frees immediate, which must make
// this test fail (checked by hand).
#include "acl/address_pool_utl.h"
#include "acl/domain_acl.h"
#include "acl/domain_group_utl.h"
#include "acl/ip_acl.h"
#include "acl/port_pool_utl.h"
#include "framework/rcu_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kReaders = 4;
constexpr int kMaxSteps = 20000;
constexpr auto kMaxTime = std::chrono::milliseconds(2000);
constexpr unsigned char kPoison = 0xDB;

bool g_free_now = false;

// A block: its deferred-release link and size, then the caller's bytes at
// the platform's allocation alignment.
struct Block {
    RcuHead rcu;
    uint32_t size;
};
constexpr size_t kHead =
    (sizeof(Block) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

unsigned char *BytesOf(Block *b) { return reinterpret_cast<unsigned char *>(b) + kHead; }
Block *BlockOf(void *p) { return reinterpret_cast<Block *>(static_cast<unsigned char *>(p) - kHead); }

void *PoisonAlloc(uint32_t size, const char *, int)
{
    auto *b = static_cast<Block *>(std::malloc(kHead + size));
    if (b == nullptr) return nullptr;
    std::memset(&b->rcu, 0, sizeof(b->rcu));
    b->size = size;
    return BytesOf(b);
}

void PoisonRelease(RcuHead *head)
{
    auto *b = reinterpret_cast<Block *>(head);
    std::memset(BytesOf(b), kPoison, b->size);
    std::free(b);
}

void PoisonFree(void *p)
{
    if (p == nullptr) return;
    Block *b = BlockOf(p);
    if (g_free_now)
        PoisonRelease(&b->rcu);
    else
        RCU_Defer(&b->rcu, PoisonRelease);
}

void Defer(RcuHead *link, RcuCallback fn)
{
    if (g_free_now)
        fn(link);
    else
        RCU_Defer(link, fn);
}

AclAllocOps PoisonOps()
{
    AclAllocOps ops;
    ops.alloc = PoisonAlloc;
    ops.free = PoisonFree;
    ops.defer = Defer;
    return ops;
}

constexpr uint32_t kKeySrc = 0x0A010203;  // 10.1.2.3
constexpr uint16_t kKeyPort = 443;
constexpr char kKeyDomain[] = "host.example.com";

struct Shared {
    ListRule *ipacl = nullptr;
    DomainAclSet *dacl = nullptr;
    ListRule *ips = nullptr;
    ListRule *ports = nullptr;
    ListRule *domains = nullptr;
    ListRuleEntry *lan = nullptr;  // holds 10.0.0.0/8 throughout
    ListRuleEntry *tls = nullptr;  // holds 443 throughout
    ListRuleEntry *ex = nullptr;   // holds *.example.com throughout
    IPAclRuleBody ip_body[2]{};
    DomainAclRuleBody dom_body[2]{};
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::atomic<long> matches{0};
};

bool SameIpBody(const IPAclRuleBody &a, const IPAclRuleBody &b)
{
    return a.valid == b.valid && a.action == b.action && a.criteria == b.criteria && a.src_ip_group == b.src_ip_group &&
           a.dst_port_group == b.dst_port_group && a.dst_port_low == b.dst_port_low &&
           a.dst_port_high == b.dst_port_high && std::strcmp(a.info, b.info) == 0;
}

bool SameDomainBody(const DomainAclRuleBody &a, const DomainAclRuleBody &b)
{
    return a.action == b.action && a.criteria == b.criteria && a.domain_group == b.domain_group &&
           a.src_ip_group == b.src_ip_group && std::strcmp(a.domain, b.domain) == 0;
}

int CheckIpRule(uint32_t rule_id, IPAclRule *r, void *user)
{
    auto *s = static_cast<Shared *>(user);
    if (rule_id == 10 && !SameIpBody(r->body, s->ip_body[0]) && !SameIpBody(r->body, s->ip_body[1])) s->bad++;
    return 1;
}

int CheckDomainRule(uint32_t rule_id, DomainAclRule *r, void *user)
{
    auto *s = static_cast<Shared *>(user);
    if (rule_id == 10 && !SameDomainBody(r->body, s->dom_body[0]) && !SameDomainBody(r->body, s->dom_body[1])) s->bad++;
    return 1;
}

void Reader(Shared *s)
{
    while (!s->stop.load(std::memory_order_relaxed)) {
        unsigned section = RCU_EngineReadLock();
        IPAclKey k{};
        k.fields = 31;
        k.src_ip = kKeySrc;
        k.dst_ip = 0xC0A80001;
        k.src_port = 5000;
        k.dst_port = kKeyPort;
        k.protocol = 6;
        uint32_t v = IPACL_Match(s->ipacl, 1, &k);
        if ((v != ACL_DENY && v != ACL_PERMIT) || k.matched_id != 10) s->bad++;
        IPACL_WalkRules(s->ipacl, 1, CheckIpRule, s);

        DomainAclKey d{};
        d.src_ip = kKeySrc;
        d.dst_port = kKeyPort;
        std::memcpy(d.domain, kKeyDomain, sizeof(kKeyDomain));
        v = DOMAINACL_Match(s->dacl, 1, &d);
        if ((v != ACL_DENY && v != ACL_PERMIT) || d.matched_id != 10) s->bad++;
        DOMAINACL_WalkRules(s->dacl, 1, CheckDomainRule, s);
        RCU_EngineReadUnlock(section);
        s->matches++;
    }
}

// A rule that names a group whose members never hold the key: readers
// evaluate it (it comes before rule 10) and go on.
IPAclRuleBody MissIpBody(ListRuleEntry *group)
{
    IPAclRuleBody b{};
    b.valid = IPACL_RULE_VALID;
    b.action = ACL_DENY;
    b.criteria = IPACL_RULE_SRC_IP_GROUP;
    b.src_ip_group = group;
    return b;
}

DomainAclRuleBody MissDomainBody(ListRuleEntry *group)
{
    DomainAclRuleBody b{};
    b.action = ACL_PERMIT;
    b.criteria = DOMAINACL_RULE_DOMAIN_GROUP;
    b.domain_group = group;
    return b;
}

TEST(AclMatchStress, VerdictsStayWholeWhileCommandsChangeRulesAndGroups)
{
    const char *now = std::getenv("OVLY_STRESS_FREE_NOW");
    g_free_now = now && *now == '1';
    AclAllocOps ops = PoisonOps();
    Shared s;
    s.ipacl = IPACL_Create(ops);
    s.dacl = DOMAINACL_Create(ops);
    s.ips = AddressPool_Create(ops);
    s.ports = PortPool_Create(ops);
    s.domains = DomainGroup_Create(ops);
    ASSERT_TRUE(s.ipacl && s.dacl && s.ips && s.ports && s.domains);
    ASSERT_EQ(AddressPool_AddIpList(s.ips, "lan"), 0);
    ASSERT_EQ(PortPool_AddList(s.ports, "tls"), 0);
    ASSERT_EQ(DomainGroup_AddList(s.domains, "ex"), 0);
    s.lan = AddressPool_FindList(s.ips, "lan");
    s.tls = PortPool_FindList(s.ports, "tls");
    s.ex = DomainGroup_FindList(s.domains, "ex");
    ASSERT_EQ(AddressPool_AddIp(s.lan, 0x0A000000, 8), 0);
    ASSERT_EQ(PortPool_AddPortRange(s.tls, kKeyPort, kKeyPort), 0);
    ASSERT_EQ(DomainGroup_AddDomain(s.ex, "*.example.com"), 0);

    s.ip_body[0].valid = IPACL_RULE_VALID;
    s.ip_body[0].action = ACL_DENY;
    s.ip_body[0].criteria = IPACL_RULE_SRC_IP_GROUP;
    s.ip_body[0].src_ip_group = s.lan;
    std::strcpy(s.ip_body[0].info, "deny by source group");
    s.ip_body[1].valid = IPACL_RULE_VALID;
    s.ip_body[1].action = ACL_PERMIT;
    s.ip_body[1].criteria = IPACL_RULE_DST_PORT | IPACL_RULE_DST_PORT_GROUP;
    s.ip_body[1].dst_port_group = s.tls;
    s.ip_body[1].dst_port_low = 400;
    s.ip_body[1].dst_port_high = 500;
    std::strcpy(s.ip_body[1].info, "permit by port group");
    s.dom_body[0].action = ACL_DENY;
    s.dom_body[0].criteria = DOMAINACL_RULE_DOMAIN_GROUP;
    s.dom_body[0].domain_group = s.ex;
    s.dom_body[1].action = ACL_PERMIT;
    s.dom_body[1].criteria = DOMAINACL_RULE_DOMAIN | DOMAINACL_RULE_SRC_IP_GROUP;
    s.dom_body[1].src_ip_group = s.lan;
    std::strcpy(s.dom_body[1].domain, "*.example.com");

    ASSERT_EQ(IPACL_AddList(s.ipacl, "in"), 1u);
    ASSERT_EQ(DOMAINACL_AddList(s.dacl, "names"), 1u);
    ASSERT_EQ(IPACL_AddRule(s.ipacl, 1, 10, &s.ip_body[0]), 0);
    ASSERT_EQ(DOMAINACL_AddRule(s.dacl, 1, 10, &s.dom_body[0]), 0);

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++) readers.emplace_back(Reader, &s);

    std::mt19937 rng(11);
    bool temp_groups = false;
    auto deadline = std::chrono::steady_clock::now() + kMaxTime;
    for (int step = 0; step < kMaxSteps && std::chrono::steady_clock::now() < deadline; step++) {
        switch (rng() % 10) {
        case 0: ASSERT_EQ(IPACL_UpdateRule(s.ipacl, 1, 10, &s.ip_body[rng() % 2]), 0); break;
        case 1: ASSERT_EQ(DOMAINACL_UpdateRule(s.dacl, 1, 10, &s.dom_body[rng() % 2]), 0); break;
        case 2: {
            // Rules after rule 10 come and go, and move among themselves.
            uint32_t rid = 100 + rng() % 40;
            if (IPACL_FindRule(s.ipacl, 1, rid))
                IPACL_DelRule(s.ipacl, 1, rid);
            else
                ASSERT_EQ(IPACL_AddRule(s.ipacl, 1, rid, &s.ip_body[rng() % 2]), 0);
            uint32_t to = 100 + rng() % 40;
            if (!IPACL_FindRule(s.ipacl, 1, to)) IPACL_MoveRule(s.ipacl, 1, rid, to);
            if (DOMAINACL_FindRule(s.dacl, 1, rid))
                DOMAINACL_DelRule(s.dacl, 1, rid);
            else
                ASSERT_EQ(DOMAINACL_AddRule(s.dacl, 1, rid, &s.dom_body[rng() % 2]), 0);
            break;
        }
        case 3:
            if (rng() % 8 == 0) {
                ListRuleEntry *fresh = IPACL_NewList(s.ipacl, "in");
                ASSERT_EQ(IPACL_AddRuleToList(s.ipacl, fresh, 10, &s.ip_body[rng() % 2]), 0);
                ASSERT_EQ(IPACL_AddRuleToList(s.ipacl, fresh, 120, &s.ip_body[rng() % 2]), 0);
                ASSERT_EQ(IPACL_ReplaceList(s.ipacl, 1, fresh), 0);
                ListRuleEntry *dfresh = DOMAINACL_NewList(s.dacl, "names");
                ASSERT_EQ(DOMAINACL_AddRuleToList(s.dacl, dfresh, 10, &s.dom_body[rng() % 2]), 0);
                ASSERT_EQ(DOMAINACL_ReplaceList(s.dacl, 1, dfresh), 0);
            }
            break;
        case 4: {
            // Members inside 10.0.0.0/8 and around port 443: the key stays in.
            uint32_t a = 0x0A000000u | ((rng() % 256) << 16);
            if (rng() % 2)
                AddressPool_AddIp(s.lan, a, 16);
            else
                AddressPool_DelIp(s.lan, a, 16);
            uint32_t lo = 400 + rng() % 40;
            if (rng() % 2)
                PortPool_AddPortRange(s.tls, lo, lo + 50);
            else
                PortPool_DelPortRange(s.tls, lo, lo + 50);
            break;
        }
        case 5: {
            const char *names[] = {"example.com", "*example.com", "*.org", "host.example.com", "x.example.com"};
            const char *n = names[rng() % 5];
            if (rng() % 2)
                DomainGroup_AddDomain(s.ex, n);
            else
                DomainGroup_DelDomain(s.ex, n);
            break;
        }
        case 6:
        case 7:
            // Groups named by rule 5 (evaluated before rule 10, never
            // matching) appear, and go again with the rule.
            if (!temp_groups) {
                ASSERT_EQ(AddressPool_AddIpList(s.ips, "tmp"), 0);
                ASSERT_EQ(DomainGroup_AddList(s.domains, "tmp"), 0);
                ListRuleEntry *ip_tmp = AddressPool_FindList(s.ips, "tmp");
                ListRuleEntry *dom_tmp = DomainGroup_FindList(s.domains, "tmp");
                ASSERT_EQ(AddressPool_AddIp(ip_tmp, 0xC0A80000, 16), 0);
                ASSERT_EQ(DomainGroup_AddDomain(dom_tmp, "nomatch.test"), 0);
                IPAclRuleBody ib = MissIpBody(ip_tmp);
                DomainAclRuleBody db = MissDomainBody(dom_tmp);
                ASSERT_EQ(IPACL_AddRule(s.ipacl, 1, 5, &ib), 0);
                ASSERT_EQ(DOMAINACL_AddRule(s.dacl, 1, 5, &db), 0);
            } else {
                IPACL_DelRule(s.ipacl, 1, 5);
                DOMAINACL_DelRule(s.dacl, 1, 5);
                ASSERT_EQ(AddressPool_DelList(s.ips, "tmp"), 0);
                ASSERT_EQ(DomainGroup_DelList(s.domains, "tmp"), 0);
            }
            temp_groups = !temp_groups;
            break;
        default: {
            // Lists behind list 1 come and go, so the slot tables grow.
            uint32_t id = IPACL_AddList(s.ipacl, "x");
            if (id) {
                ASSERT_EQ(IPACL_AddRule(s.ipacl, id, 1, &s.ip_body[0]), 0);
            }
            if (rng() % 2) IPACL_DelList(s.ipacl, 2 + rng() % 30);
            uint32_t did = DOMAINACL_AddList(s.dacl, "x");
            if (did && rng() % 2) DOMAINACL_DelList(s.dacl, did);
            break;
        }
        }
    }
    s.stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(s.bad.load(), 0);
    EXPECT_GT(s.matches.load(), 0);

    IPACL_Destroy(s.ipacl);
    DOMAINACL_Destroy(s.dacl);
    AddressPool_Destroy(s.ips);
    PortPool_Destroy(s.ports);
    DomainGroup_Destroy(s.domains);
    RCU_EngineSynchronize();
}

}  // namespace
