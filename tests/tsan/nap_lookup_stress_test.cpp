// Readers look objects up by handle without locks, inside read sections,
// while one writer allocates and releases them through read-copy-update on
// both back ends. A released object is poisoned with plain stores just
// before its memory goes, so a reader that could still reach it trips the
// sanitizer or the alive check; a stale handle must never find the slot's
// next occupant.
#include "base/nap_utl.h"
#include "base/rcu_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kAlive = 0xA11CE5u;
constexpr int kHandles = 64;
constexpr int kReaders = 3;

struct Obj {
    uint32_t magic;
    NapID id;  // plain: written before the handle is handed out
};

void _poison(Nap *, void *obj, int deferred)
{
    if (!deferred) return;
    auto *o = static_cast<Obj *>(obj);
    o->magic = 0xDEADu;
    o->id = 0;
}

using Creator = Nap *(*)(const NapCreateInfo *);

void _run(Creator create)
{
    RcuCtx rcu;
    RCU_Init(&rcu);
    NapCreateInfo ci = {nullptr, 128, sizeof(Obj)};
    Nap *pool = create(&ci);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(NAP_SetIDGeneration(pool, 0, 16), 0);
    NAP_SetRcu(pool, &rcu);
    NAP_SetFreeCallback(pool, _poison);

    std::atomic<NapID> handles[kHandles] = {};
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, found{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.emplace_back([&, r] {
            std::mt19937 rng(r + 1);
            std::vector<NapID> old;
            while (!stop.load(std::memory_order_relaxed)) {
                unsigned e = RCU_ReadLock(&rcu);
                for (int i = 0; i < 32; i++) {
                    NapID id = handles[rng() % kHandles].load(std::memory_order_acquire);
                    if (!id) continue;
                    if (old.size() < 512) old.push_back(id);
                    auto *o = static_cast<Obj *>(NAP_GetByID(pool, id));
                    if (!o) continue;
                    found++;
                    if (o->magic != kAlive || o->id != id) bad++;
                }
                RCU_ReadUnlock(&rcu, e);
            }
            // Every handle seen during the run is stale or still the same object.
            unsigned e = RCU_ReadLock(&rcu);
            for (NapID id : old) {
                auto *o = static_cast<Obj *>(NAP_GetByID(pool, id));
                if (o && o->id != id) bad++;
            }
            RCU_ReadUnlock(&rcu, e);
        });
    }

    std::mt19937 rng(42);
    for (int step = 0; step < 20000; step++) {
        int k = static_cast<int>(rng() % kHandles);
        NapID id = handles[k].load(std::memory_order_relaxed);
        if (id) {
            handles[k].store(0, std::memory_order_relaxed);
            NAP_FreeDeferred(pool, NAP_GetByID(pool, id));
        } else {
            auto *o = static_cast<Obj *>(NAP_Alloc(pool));
            ASSERT_NE(o, nullptr);
            o->magic = kAlive;
            o->id = NAP_GetID(pool, o);
            handles[k].store(o->id, std::memory_order_release);
        }
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    NAP_Destroy(pool);
}

}  // namespace

TEST(NapLookupStress, HashBackEnd) { _run(NAP_CreateHash); }
TEST(NapLookupStress, PtrArrayBackEnd) { _run(NAP_CreatePtrArray); }
