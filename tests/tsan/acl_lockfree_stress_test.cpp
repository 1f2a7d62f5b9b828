// Matchers read access-control lists, their rule rings, ip-group tables and
// port-group counters without locks, inside read sections of the deferred-
// free engine, while one command thread inserts, takes, moves and renumbers
// rules, replaces and deletes lists, grows the slot table and changes group
// members. Everything the readers can reach is freed through the engine, so
// a reader never touches freed memory (the sanitizers watch) and every rule
// it meets is whole.
#include "acl/address_pool_utl.h"
#include "acl/list_rule.h"
#include "acl/port_pool_utl.h"
#include "framework/mem_rcu.h"
#include "framework/rcu_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace {

// NewRule stamps this into a rule and CheckRule looks for it, so a rule met half built or after
// its memory was reused would show another value.
constexpr uint32_t kAlive = 0xA11CE5u;
constexpr int kReaders = 3;

struct Rule {
    // Must stay the first member: CheckRule casts a node pointer straight to Rule, and FreeRule
    // hands that pointer back as the start of the allocation.
    ListRuleNode node;
    uint32_t magic;
};

// Constructs the rule in raw engine memory and stamps it before returning, so the magic is in
// place before a list, and through it a reader, can reach the rule.
Rule *NewRule()
{
    void *mem = MEM_RcuAlloc(sizeof(Rule), __FILE__, __LINE__);
    auto *r = new (mem) Rule{};
    r->magic = kAlive;
    return r;
}

// Also the callback that replace, delete and destroy get for their rules. The free must be
// deferred, since a reader may still stand on a rule just unlinked.
void FreeRule(ListRuleNode *n, void *) { MEM_RcuFree(n); }

struct Shared {
    // The three table pointers are set before the readers start and stay fixed, so they need no
    // atomics.
    ListRule *lists = nullptr;
    ListRule *ips = nullptr;
    ListRule *ports = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::atomic<long> passes{0};
};

int CheckRule(ListRuleNode *n, void *user)
{
    auto *s = static_cast<Shared *>(user);
    if (reinterpret_cast<Rule *>(n)->magic != kAlive) s->bad++;
    (void)n->id.load(std::memory_order_relaxed);
    return 1;
}

void Reader(Shared *s, uint32_t seed)
{
    std::mt19937 rng(seed);
    while (!s->stop.load(std::memory_order_relaxed)) {
        // Entries and rules found below may be used only until the matching unlock. Ending the
        // section on each pass lets deferred frees go ahead.
        unsigned section = RCU_EngineReadLock();
        for (uint32_t id = 1; id <= 40; id++) {
            ListRuleEntry *e = ListRule_GetList(s->lists, id);
            if (e == nullptr) continue;
            (void)e->flags.load(std::memory_order_relaxed);
            RuleRing_WalkWhile(&e->rules, CheckRule, s);
            ListRule_CountDefaultHit(e);
        }
        if (ListRuleEntry *g = ListRule_GetList(s->ips, 1)) {
            for (int i = 0; i < 32; i++) (void)AddressPool_Match(g, 0x0A000000u | (rng() & 0xFFFFFF));
        }
        if (ListRuleEntry *g = ListRule_GetList(s->ports, 1)) {
            for (int i = 0; i < 32; i++) (void)PortPool_Match(g, rng() & 0xFFFF);
        }
        RCU_EngineReadUnlock(section);
        s->passes++;
    }
}

TEST(AclLockFree, MatchersReadWhileCommandsChange)
{
    Shared s;
    s.lists = ListRule_Create(RCU_GetOps());
    s.ips = AddressPool_Create(RCU_GetOps());
    s.ports = PortPool_Create(RCU_GetOps());
    ASSERT_TRUE(s.lists && s.ips && s.ports);
    ASSERT_EQ(ListRule_AddList(s.lists, "main", 0), 1u);
    ASSERT_EQ(AddressPool_AddIpList(s.ips, "g"), 0);
    ASSERT_EQ(PortPool_AddList(s.ports, "p"), 0);
    // Both entries can be kept for the whole run because the loop changes only their members and
    // never deletes or replaces these lists.
    ListRuleEntry *ipg = AddressPool_FindList(s.ips, "g");
    ListRuleEntry *pg = PortPool_FindList(s.ports, "p");

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++) readers.emplace_back(Reader, &s, 100 + i);

    std::mt19937 rng(7);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int step = 0; step < 30000 && std::chrono::steady_clock::now() < deadline; step++) {
        switch (rng() % 9) {
        case 0:
        case 1: ListRule_AddRule(s.lists, 1, 1 + rng() % 50, &NewRule()->node); break;
        case 2:
            if (ListRuleNode *n = ListRule_TakeRule(s.lists, 1, 1 + rng() % 50)) FreeRule(n, nullptr);
            break;
        case 3: ListRule_MoveRule(s.lists, 1, 1 + rng() % 50, 1 + rng() % 50); break;
        case 4: ListRule_RebaseRuleID(s.lists, 1, rng() % 3); break;
        case 5:
            if (rng() % 16 == 0) {
                ListRuleEntry *fresh = ListRule_NewList(s.lists, "main", 0);
                // The fresh list is filled before ReplaceList puts it in place, so readers never
                // meet it half built.
                for (int i = 0; i < 5; i++) ListRule_InsertRule(fresh, 1 + rng() % 50, &NewRule()->node);
                ASSERT_EQ(ListRule_ReplaceList(s.lists, 1, FreeRule, nullptr, fresh), 0);
            }
            break;
        case 6: {
            // Lists come and go behind list 1, so the slot table grows.
            uint32_t id = ListRule_AddList(s.lists, "x", 0);
            if (id != 0) ListRule_AddRule(s.lists, id, 1, &NewRule()->node);
            // Picks 2 to 40: list 1 is spared, and the range ends where the readers' scan does.
            if (rng() % 2) ListRule_DelList(s.lists, 2 + rng() % 39, FreeRule, nullptr);
            break;
        }
        case 7: {
            uint32_t len = 8 + rng() % 25;
            uint32_t a = 0x0A000000u | (rng() & 0xFFFFFF);
            // Clears the host bits: length 8 keeps 0xFF000000. Length 32 is handled apart because
            // shifting a 32-bit value by 32 is undefined.
            a &= len >= 32 ? ~0u : ~(0xFFFFFFFFu >> len);
            if (rng() % 2)
                AddressPool_AddIp(ipg, a, len);
            else if (ListRuleNode *n = RuleRing_Next(&ipg->rules, nullptr)) {
                auto *m = reinterpret_cast<AddressPoolMember *>(n);
                AddressPool_DelIp(ipg, m->address, m->length);
            }
            break;
        }
        default: {
            uint32_t start = 1 + rng() % 60000;
            // The highest end is 60000 + 499 = 60499, which still fits a 16-bit port.
            uint32_t end = start + rng() % 500;
            if (rng() % 2)
                PortPool_AddPortRange(pg, start, end);
            else if (ListRuleNode *n = RuleRing_Next(&pg->rules, nullptr)) {
                auto *m = reinterpret_cast<PortPoolMember *>(n);
                PortPool_DelPortRange(pg, m->start, m->end);
            }
            break;
        }
        }
    }
    s.stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(s.bad.load(), 0);
    // Without this, a run whose readers never finished a pass would succeed with bad at 0.
    EXPECT_GT(s.passes.load(), 0);
    ListRule_Destroy(s.lists, FreeRule, nullptr);
    AddressPool_Destroy(s.ips);
    PortPool_Destroy(s.ports);
    RCU_EngineSynchronize();
}

}  // namespace
