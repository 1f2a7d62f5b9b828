// Readers walk and search a hash table without locks inside read sections
// while one writer inserts, removes and releases nodes through read-copy-
// update. A released node is poisoned with plain stores before it is freed,
// so a reader that could still reach it trips the sanitizer (a race with the
// poison or the free) or the alive check.
#include "base/hash_utl_create.h"
#include "base/map_hash.h"
#include "base/rcu_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kAlive = 0xA11CE5u;
constexpr int kKeys = 256;
constexpr int kReaders = 4;

struct Node {
    HashNode hnode;
    RcuHead rcu;
    int key;
    uint32_t magic;  // plain: readers must never race with the poison
    std::atomic<int> *released;
};

Node *_node_of(HashNode *n) { return reinterpret_cast<Node *>(n); }
Node *_node_of_rcu(RcuHead *h) { return reinterpret_cast<Node *>(reinterpret_cast<char *>(h) - offsetof(Node, rcu)); }

uint32_t _hash_key(int key) { return static_cast<uint32_t>(key) * 2654435761u; }

int _cmp(const void *key, const HashNode *n, void *)
{
    return *static_cast<const int *>(key) == reinterpret_cast<const Node *>(n)->key ? 0 : 1;
}

void _release(RcuHead *h)
{
    Node *n = _node_of_rcu(h);
    std::atomic<int> *released = n->released;
    n->magic = 0xDEADu;
    n->key = -1;
    delete n;
    released->fetch_add(1, std::memory_order_relaxed);
}

struct Shared {
    HashTable *table;
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::atomic<long> reads{0};
};

// One read section per pass: a full walk, then a run of lookups.
void _reader(Shared *s, RcuCtx *ctx, unsigned seed)
{
    std::mt19937 rng(seed);
    long passes = 0;
    while (!(s->stop.load(std::memory_order_relaxed) && passes >= 50)) {
        unsigned e = RCU_ReadLock(ctx);
        long seen = 0;
        for (HashNode *n = HASH_GetNext(s->table, nullptr); n; n = HASH_GetNext(s->table, n)) {
            Node *node = _node_of(n);
            if (node->magic != kAlive || node->key < 0 || node->key >= kKeys) s->bad++;
            seen++;
        }
        for (int i = 0; i < 32; i++) {
            int key = static_cast<int>(rng() % kKeys);
            HashNode *n = HASH_FindByHash(s->table, _hash_key(key), _cmp, &key, nullptr);
            if (n && (_node_of(n)->magic != kAlive || _node_of(n)->key != key)) s->bad++;
        }
        RCU_ReadUnlock(ctx, e);
        s->reads += seen;
        passes++;
    }
}

}  // namespace

TEST(RcuHashStress, ReadersNeverSeeAReleasedNode)
{
    RcuCtx ctx;
    RCU_Init(&ctx);
    Shared s;
    s.table = HASH_Create(nullptr, 64, nullptr);
    ASSERT_NE(s.table, nullptr);
    std::atomic<int> released{0};

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++) readers.emplace_back(_reader, &s, &ctx, 100u + i);

    std::mt19937 rng(1);
    std::vector<Node *> live;
    int removed = 0;
    for (int step = 0; step < 20000; step++) {
        if (live.size() < kKeys / 2 || (rng() & 1)) {
            auto *n = new Node{{}, {}, static_cast<int>(rng() % kKeys), kAlive, &released};
            HASH_AddWithHash(s.table, &n->hnode, _hash_key(n->key));
            live.push_back(n);
        } else {
            size_t i = rng() % live.size();
            Node *n = live[i];
            live[i] = live.back();
            live.pop_back();
            HASH_Del(s.table, &n->hnode);
            RCU_Call(&ctx, &n->rcu, _release);
            removed++;
        }
        if ((step & 255) == 0) std::this_thread::yield();
    }
    s.stop = true;
    for (auto &t : readers) t.join();

    EXPECT_EQ(s.bad.load(), 0);
    EXPECT_GT(s.reads.load(), 0);
    // With every reader gone, every release has run.
    EXPECT_EQ(released.load(), removed);
    EXPECT_EQ(HASH_GetCount(s.table), live.size());
    for (Node *n : live) {
        HASH_Del(s.table, &n->hnode);
        delete n;
    }
    HASH_Destroy(s.table);
}

namespace {

struct EpochObj {
    RcuHead rcu;
    uint32_t magic;
};

struct EpochShared {
    RcuEpoch ep;
    std::atomic<EpochObj *> slot{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::atomic<int> released{0};
};

EpochShared *g_epoch_shared;

void _epoch_release(RcuHead *h)
{
    auto *o = reinterpret_cast<EpochObj *>(h);
    o->magic = 0xDEADu;
    delete o;
    g_epoch_shared->released.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The deferred-free engine's shape: engine readers count themselves with
// atomics, one thread defers replaced objects, another advances the epoch.
TEST(RcuEpochStress, AdvanceNeverReleasesUnderAReader)
{
    EpochShared s;
    g_epoch_shared = &s;
    RCU_EpochInit(&s.ep);
    s.slot = new EpochObj{{}, kAlive};

    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; i++) {
        threads.emplace_back([&s] {
            while (!s.stop.load(std::memory_order_relaxed)) {
                unsigned e = RCU_EpochReadLock(&s.ep);
                for (int k = 0; k < 16; k++) {
                    EpochObj *o = s.slot.load();
                    if (o->magic != kAlive) s.bad++;
                }
                RCU_EpochReadUnlock(&s.ep, e);
            }
        });
    }
    threads.emplace_back([&s] {
        while (!s.stop.load(std::memory_order_relaxed)) {
            RCU_EpochAdvance(&s.ep);
            std::this_thread::yield();
        }
    });

    int replaced = 0;
    for (; replaced < 20000; replaced++) {
        EpochObj *old = s.slot.exchange(new EpochObj{{}, kAlive});
        RCU_EpochDefer(&s.ep, &old->rcu, _epoch_release);
        if ((replaced & 255) == 0) std::this_thread::yield();
    }
    s.stop = true;
    for (auto &t : threads) t.join();
    RCU_EpochSynchronize(&s.ep);
    EXPECT_EQ(s.bad.load(), 0);
    EXPECT_EQ(s.released.load(), replaced);
    delete s.slot.load();
}

namespace {

// An allocator whose free waits for the readers of one domain, as the
// deferred-free engine's does: a hidden header carries the link.
RcuCtx g_map_ctx;

struct alignas(alignof(std::max_align_t)) DeferHeader {
    RcuHead rcu;
    uint32_t size;
};

void *_defer_alloc(uint32_t size, const char *, int)
{
    auto *h = static_cast<DeferHeader *>(std::malloc(sizeof(DeferHeader) + size));
    if (!h) return nullptr;
    h->size = size;
    return h + 1;
}

void _defer_free(void *p)
{
    auto *h = static_cast<DeferHeader *>(p) - 1;
    RCU_Call(&g_map_ctx, &h->rcu, [](RcuHead *node) {
        auto *hdr = reinterpret_cast<DeferHeader *>(node);
        std::memset(hdr + 1, 0xEE, hdr->size);  // plain stores: a late reader races them
        std::free(hdr);
    });
}

}  // namespace

// The byte-key map's readers under the same rules: lookups and walks inside
// read sections while one writer adds and deletes copied keys.
TEST(RcuMapStress, LookupsNeverSeeAReleasedEntryOrKey)
{
    RCU_Init(&g_map_ctx);
    static const AllocOps ops{_defer_alloc, _defer_free};
    Map *m = map_hash_create(&ops, 64);
    ASSERT_NE(m, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.emplace_back([&, r] {
            std::mt19937 rng(200u + r);
            while (!stop.load(std::memory_order_relaxed)) {
                unsigned e = RCU_ReadLock(&g_map_ctx);
                for (int i = 0; i < 32; i++) {
                    uint32_t k = rng() % kKeys;
                    void *v = m->ops->find(m, &k, sizeof(k));
                    if (v && reinterpret_cast<uintptr_t>(v) != k + 1) bad++;
                }
                m->ops->walk(
                    m,
                    [](MapItem *it, void *u) {
                        uint32_t k;
                        std::memcpy(&k, it->key, sizeof(k));
                        if (it->key_len != sizeof(k) || reinterpret_cast<uintptr_t>(it->value) != k + 1)
                            static_cast<std::atomic<long> *>(u)->fetch_add(1);
                        return 0;
                    },
                    &bad);
                RCU_ReadUnlock(&g_map_ctx, e);
            }
        });
    }
    std::mt19937 rng(3);
    for (int step = 0; step < 20000; step++) {
        uint32_t k = rng() % kKeys;
        if (rng() & 1) {
            m->ops->add(m, &k, sizeof(k), reinterpret_cast<void *>(uintptr_t{k} + 1), MAP_ADD_COPY_KEY);
        } else {
            m->ops->del(m, &k, sizeof(k));
        }
        if ((step & 255) == 0) std::this_thread::yield();
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    m->ops->destroy(m, nullptr, nullptr);  // no reader left: frees run at once
}
