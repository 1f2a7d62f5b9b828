// The IP session table: direction-free keys, expiry through IPSession_Tick,
// the cache in front of the hash, listeners, and a model check against a map.
#include "sys/ip_session.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

struct TableDeleter {
    void operator()(IPSessionTable *t) const { IPSession_Destroy(t); }
};
using TablePtr = std::unique_ptr<IPSessionTable, TableDeleter>;

// Records every event as (entry, event).
struct Recorder {
    IPSessionListener l{};
    std::vector<std::pair<IPSessionEntry *, int>> events;
    int tag = 0;
    std::vector<int> *order = nullptr;
};

void _record(IPSessionListener *l, IPSessionEntry *e, int event)
{
    auto *r = reinterpret_cast<Recorder *>(l);
    r->events.emplace_back(e, event);
    if (r->order) r->order->push_back(r->tag);
}

void _listen(IPSessionTable *t, Recorder &r, int32_t priority = 0)
{
    r.l.priority = priority;
    r.l.callback = _record;
    IPSession_AddListener(t, &r.l);
}

uint32_t _ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

void _flow(IPSessionEntry *e, const char *a, uint16_t pa, const char *b, uint16_t pb, uint8_t proto = 6)
{
    uint32_t x = _ip(a), y = _ip(b);
    IPSession_InitEntry(e, AF_INET, proto, &x, &y, htons(pa), htons(pb), 0);
}

void _tick(IPSessionTable *t, int n)
{
    for (int i = 0; i < n; i++) IPSession_Tick(t);
}

TEST(IpSession, KeyIsTheSameForBothDirections)
{
    IPSessionEntry ab{}, ba{};
    _flow(&ab, "10.0.0.9", 40000, "10.0.0.1", 80);
    _flow(&ba, "10.0.0.1", 80, "10.0.0.9", 40000);
    EXPECT_EQ(std::memcmp(&ab.key, &ba.key, sizeof(IPSessionKey)), 0);
    // Exactly one of the two directions had its endpoints swapped.
    EXPECT_NE(ab.flags & IPSESSION_FLAG_SWAPPED, ba.flags & IPSESSION_FLAG_SWAPPED);
    // Unused bytes are zero, as the 44-byte hash and compare require.
    EXPECT_EQ(ab.key.zero[0] | ab.key.zero[1], 0);
    for (int i = 4; i < 16; i++) EXPECT_EQ(ab.key.addr1[i] | ab.key.addr2[i], 0);
    EXPECT_EQ(ab.key.family, AF_INET);
    EXPECT_EQ(ab.key.protocol, 6);

    // One address, two ports: the order given is kept, so the two directions differ.
    IPSessionEntry l1{}, l2{};
    _flow(&l1, "127.0.0.1", 1000, "127.0.0.1", 2000);
    _flow(&l2, "127.0.0.1", 2000, "127.0.0.1", 1000);
    EXPECT_NE(std::memcmp(&l1.key, &l2.key, sizeof(IPSessionKey)), 0);
    EXPECT_EQ(l1.flags & IPSESSION_FLAG_SWAPPED, 0);

    // IPv6: four words compared in turn.
    uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8}, b6[16] = {0x20, 0x01, 0x0d, 0xb8};
    a6[15] = 2;
    b6[15] = 1;
    IPSessionKey k1{}, k2{};
    EXPECT_EQ(IPSession_MakeKey(&k1, AF_INET6, 17, a6, b6, htons(1), htons(2), 7), 1);
    EXPECT_EQ(IPSession_MakeKey(&k2, AF_INET6, 17, b6, a6, htons(2), htons(1), 7), 0);
    EXPECT_EQ(std::memcmp(&k1, &k2, sizeof(k1)), 0);
    EXPECT_EQ(std::memcmp(k1.addr1, b6, 16), 0);
    EXPECT_EQ(k1.extra, 7u);
}

TEST(IpSession, EntryExpiresAfterItsStateTimeoutWithEvents)
{
    TablePtr t(IPSession_Create(16, 4));
    ASSERT_TRUE(t);
    Recorder r;
    _listen(t.get(), r);
    IPSessionEntry e{};
    _flow(&e, "10.0.0.1", 1, "10.0.0.2", 2);
    int slot = IPSession_Add(t.get(), &e);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(IPSession_GetByIndex(t.get(), slot), &e);
    EXPECT_EQ(e.hash, CuckooHash_GetHashByIndex(&t->hash, slot));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].second, IPSESSION_EV_ADDING);
    EXPECT_EQ(r.events[1].second, IPSESSION_EV_ADDED);

    // State 0 lasts 5 ticks plus one.
    _tick(t.get(), 5);
    EXPECT_EQ(IPSession_Find(t.get(), &e.key), &e);
    EXPECT_EQ(r.events.size(), 2u);
    _tick(t.get(), 1);
    EXPECT_EQ(IPSession_Find(t.get(), &e.key), nullptr);
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[2], std::make_pair(&e, int{IPSESSION_EV_REMOVING}));
    EXPECT_EQ(r.events[3], std::make_pair(&e, int{IPSESSION_EV_REMOVED}));
    EXPECT_FALSE(VCLOCK_IsTimerActive(&e.timer));
    EXPECT_EQ(CuckooHash_GetCount(&t->hash), 0u);
}

TEST(IpSession, SetStateRefreshAndTimeouts)
{
    TablePtr t(IPSession_Create(16, 4));
    IPSessionEntry e{};
    _flow(&e, "10.0.0.1", 1, "10.0.0.2", 2);
    e.flags |= 0xE0;  // the owner's bits
    ASSERT_GE(IPSession_Add(t.get(), &e), 0);
    _tick(t.get(), 3);
    ASSERT_EQ(IPSession_SetState(t.get(), &e, IPSESSION_ST_ESTABLISHED), 0);
    EXPECT_EQ(IPSession_GetState(&e), 4u);
    EXPECT_EQ(e.flags & 0xE0, 0xE0);
    _tick(t.get(), 299);
    EXPECT_EQ(IPSession_Find(t.get(), &e.key), &e);
    _tick(t.get(), 1);
    EXPECT_EQ(IPSession_Find(t.get(), &e.key), nullptr);
    // Removal clears the state and keeps the owner's bits.
    EXPECT_EQ(IPSession_GetState(&e), 0u);
    EXPECT_EQ(e.flags & 0xE0, 0xE0);

    // Refresh pushes the expiry back to a full time-out of the state.
    IPSession_SetTimeout(t.get(), 11, 20);
    IPSession_SetTimeout(t.get(), 13, 1);  // outside the states: ignored
    EXPECT_EQ(t->timeouts[12], 5u);
    ASSERT_EQ(IPSession_SetState(t.get(), &e, 11), 0);  // before adding: the state only
    EXPECT_FALSE(VCLOCK_IsTimerActive(&e.timer));
    ASSERT_GE(IPSession_Add(t.get(), &e), 0);
    for (int i = 0; i < 5; i++) {
        _tick(t.get(), 15);
        IPSession_Refresh(t.get(), &e);
    }
    EXPECT_EQ(IPSession_Find(t.get(), &e.key), &e);
    _tick(t.get(), 19);
    EXPECT_EQ(IPSession_Find(t.get(), &e.key), &e);
    _tick(t.get(), 1);
    EXPECT_EQ(IPSession_Find(t.get(), &e.key), nullptr);

    EXPECT_EQ(IPSession_SetState(t.get(), &e, 13), RC_BAD_PARAMS);
}

TEST(IpSession, EntriesOutsideTheTableAreNeverArmed)
{
    TablePtr t(IPSession_Create(16, 4));
    Recorder r;
    _listen(t.get(), r);
    IPSessionEntry a{}, b{};
    _flow(&a, "10.0.0.1", 1, "10.0.0.2", 2);
    b = a;  // same key, a different record
    ASSERT_GE(IPSession_Add(t.get(), &a), 0);
    ASSERT_EQ(IPSession_Del(t.get(), &a), &a);
    // A removed entry's refresh or state change must not arm its timer: the
    // owner may already have recycled it, and its expiry would remove b.
    IPSession_Refresh(t.get(), &a);
    IPSession_SetState(t.get(), &a, 4);
    EXPECT_FALSE(VCLOCK_IsTimerActive(&a.timer));
    ASSERT_GE(IPSession_Add(t.get(), &b), 0);
    IPSession_SetState(t.get(), &b, 4);
    _tick(t.get(), 100);
    EXPECT_EQ(IPSession_Find(t.get(), &b.key), &b);
    // A removed entry can be added again with its key unchanged.
    ASSERT_EQ(IPSession_Del(t.get(), &b), &b);
    ASSERT_GE(IPSession_Add(t.get(), &a), 0);
    EXPECT_EQ(IPSession_Find(t.get(), &a.key), &a);
}

TEST(IpSession, CacheSharedSlotAndDel)
{
    TablePtr t(IPSession_Create(16, 4));
    ASSERT_EQ(IPSession_CacheEnable(t.get()), 0);
    ASSERT_EQ(IPSession_CacheEnable(t.get()), 0);  // already there
    Recorder r;
    _listen(t.get(), r);
    // Ports 1^3 == 2^0 == 2: both flows share cache slot 2 (ports as stored).
    IPSessionEntry a{}, b{};
    uint32_t x = _ip("10.0.0.1"), y = _ip("10.0.0.2");
    IPSession_InitEntry(&a, AF_INET, 17, &x, &y, 1, 3, 0);
    IPSession_InitEntry(&b, AF_INET, 17, &x, &y, 2, 0, 0);
    ASSERT_GE(IPSession_Add(t.get(), &a), 0);
    ASSERT_GE(IPSession_Add(t.get(), &b), 0);
    EXPECT_EQ(t->cache[2], nullptr);  // adding does not fill the cache
    EXPECT_EQ(IPSession_Find(t.get(), &a.key), &a);
    EXPECT_EQ(t->cache[2], &a);
    EXPECT_EQ(IPSession_Find(t.get(), &b.key), &b);  // through the hash
    EXPECT_EQ(t->cache[2], &b);
    EXPECT_EQ(IPSession_Find(t.get(), &a.key), &a);
    // Removing either clears the slot.
    IPSession_Find(t.get(), &b.key);
    ASSERT_EQ(IPSession_Del(t.get(), &a), &a);
    EXPECT_EQ(t->cache[2], nullptr);
    EXPECT_EQ(IPSession_Find(t.get(), &a.key), nullptr);
    EXPECT_EQ(IPSession_Find(t.get(), &b.key), &b);

    // Deleting a key that is not there: null and no listener call.
    size_t n = r.events.size();
    EXPECT_EQ(IPSession_Del(t.get(), &a.key), nullptr);
    EXPECT_EQ(r.events.size(), n);
    // Any record beginning with the key deletes.
    IPSessionKey k = b.key;
    EXPECT_EQ(IPSession_Del(t.get(), &k), &b);
}

TEST(IpSession, ListenersRunInPriorityOrderNewestFirstAmongEquals)
{
    TablePtr t(IPSession_Create(16, 4));
    std::vector<int> order;
    Recorder r[4];
    const int32_t prio[4] = {5, 1, 5, -3};
    for (int i = 0; i < 4; i++) {
        r[i].tag = i;
        r[i].order = &order;
        _listen(t.get(), r[i], prio[i]);
    }
    EXPECT_EQ(LIST_Count(&t->listeners), 4u);
    IPSessionEntry e{};
    _flow(&e, "10.0.0.1", 1, "10.0.0.2", 2);
    IPSession_Add(t.get(), &e);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2, 0, 3, 1, 2, 0}));
    IPSession_RemoveListener(t.get(), &r[1].l);
    EXPECT_EQ(r[1].l.node.owner, nullptr);
    EXPECT_EQ(LIST_Count(&t->listeners), 3u);
    order.clear();
    IPSession_Del(t.get(), &e);
    EXPECT_EQ(order, (std::vector<int>{3, 2, 0, 3, 2, 0}));
}

TEST(IpSession, FullTableRefusesTheAddWithoutEvent2)
{
    TablePtr t(IPSession_Create(1, 2));
    Recorder r;
    _listen(t.get(), r);
    IPSessionEntry e[3];
    for (int i = 0; i < 3; i++) _flow(&e[i], "10.0.0.1", static_cast<uint16_t>(i + 1), "10.0.0.2", 2);
    ASSERT_GE(IPSession_Add(t.get(), &e[0]), 0);
    ASSERT_GE(IPSession_Add(t.get(), &e[1]), 0);
    r.events.clear();
    EXPECT_LT(IPSession_Add(t.get(), &e[2]), 0);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].second, IPSESSION_EV_ADDING);
    EXPECT_FALSE(VCLOCK_IsTimerActive(&e[2].timer));
    EXPECT_EQ(IPSession_Find(t.get(), &e[0].key), &e[0]);
    EXPECT_EQ(IPSession_Find(t.get(), &e[1].key), &e[1]);
    _tick(t.get(), 10);
    EXPECT_EQ(CuckooHash_GetCount(&t->hash), 0u);
}

TEST(IpSession, CreateRefusesBadGeometry)
{
    EXPECT_EQ(IPSession_Create(12, 8), nullptr);
    EXPECT_EQ(IPSession_Create(16, 0), nullptr);
    IPSessionTable t;
    EXPECT_EQ(IPSession_Init(&t, nullptr, 3, 8), RC_BAD_PARAMS);
    ASSERT_EQ(IPSession_Init(&t, nullptr, 4, 2), 0);  // the hash allocates its slots
    EXPECT_EQ(t.timeouts[4], 300u);
    CuckooHash_Destroy(&t.hash);
}

// Random adds, deletes, state changes, refreshes and ticks against a model
// that knows each live entry's expiry tick; the walk by index must see
// exactly the live entries.
TEST(IpSession, ModelCheck)
{
    TablePtr t(IPSession_Create(64, 4));
    ASSERT_EQ(IPSession_CacheEnable(t.get()), 0);
    Recorder r;
    _listen(t.get(), r);
    constexpr int kN = 120;
    std::vector<IPSessionEntry> e(kN);
    std::map<int, uint32_t> live;  // entry index -> tick at which it expires
    uint32_t now = 0;
    std::mt19937 rng(31337);
    for (int i = 0; i < kN; i++) {
        uint32_t a = htonl(0x0A000000u + static_cast<uint32_t>(i % 7)),
                 b = htonl(0x0A000100u + static_cast<uint32_t>(i));
        IPSession_InitEntry(&e[i], AF_INET, 6, &a, &b, htons(static_cast<uint16_t>(i)), htons(80), 0);
    }
    for (int step = 0; step < 20000; step++) {
        int i = static_cast<int>(rng() % kN);
        IPSessionEntry *x = &e[i];
        bool in = live.count(i) != 0;
        switch (rng() % 6) {
        case 0:
            if (!in && IPSession_Add(t.get(), x) >= 0) live[i] = now + t->timeouts[IPSession_GetState(x)] + 1;
            break;
        case 1:
            ASSERT_EQ(IPSession_Del(t.get(), x), in ? x : nullptr);
            live.erase(i);
            break;
        case 2: {
            unsigned st = rng() % IPSESSION_STATES;
            IPSession_SetState(t.get(), x, st);
            if (in) live[i] = now + t->timeouts[st];
            break;
        }
        case 3:
            IPSession_Refresh(t.get(), x);
            if (in) live[i] = now + t->timeouts[IPSession_GetState(x)];
            break;
        case 4: ASSERT_EQ(IPSession_Find(t.get(), &x->key), in ? x : nullptr) << step; break;
        default: {
            IPSession_Tick(t.get());
            now++;
            for (auto it = live.begin(); it != live.end();) it = it->second == now ? live.erase(it) : std::next(it);
            break;
        }
        }
        if (step % 500 == 0) {
            size_t seen = 0;
            for (int s = IPSession_NextIndex(t.get(), -1); s >= 0; s = IPSession_NextIndex(t.get(), s)) {
                IPSessionEntry *y = IPSession_GetByIndex(t.get(), s);
                ASSERT_TRUE(live.count(static_cast<int>(y - e.data())));
                seen++;
            }
            ASSERT_EQ(seen, live.size());
        }
    }
    // Every add and removal was announced in pairs.
    int adds = 0, removes = 0;
    for (auto &[entry, ev] : r.events) {
        adds += ev == IPSESSION_EV_ADDED;
        removes += ev == IPSESSION_EV_REMOVED;
    }
    EXPECT_EQ(adds - removes, static_cast<int>(live.size()));
}

TEST(IpSession, FreeList)
{
    void *head = reinterpret_cast<void *>(0x1);
    FreeList_Init(&head);
    EXPECT_EQ(head, nullptr);
    struct Rec {
        void *next;
        char pad[20];
    };
    Rec a[3], b[2];
    FreeList_PushArray(&head, a, sizeof(Rec), 3);
    FreeList_PushArray(&head, b, sizeof(Rec), 2);
    std::vector<void *> walk;
    for (void *p = head; p; p = static_cast<Rec *>(p)->next) walk.push_back(p);
    EXPECT_EQ(walk, (std::vector<void *>{&b[0], &b[1], &a[0], &a[1], &a[2]}));
}

}  // namespace
