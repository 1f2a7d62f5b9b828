// A data map read without locks by several threads, inside read sections of
// its domain, while two writers (the map's locked bit set) add and delete
// records: a reader must never see a record freed under it nor a record
// whose fields were not all written before it was linked.
#include "framework/dm_mng.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Rec {
    DataMapRecordHeader hdr;
    uint32_t key;
    uint32_t check;  // key * 7 + 1, written before the record is added
    char text[8];
};

enum { kKeys = 64, kWriterRounds = 20000, kReaders = 3 };

TEST(DataMapStress, ReadersNeverSeeAFreedOrHalfWrittenRecord)
{
    DataMap *dm = DM_CreateHash("tsan_stress_dm", 16, sizeof(Rec), 0, sizeof(uint32_t), offsetof(Rec, key));
    ASSERT_NE(dm, nullptr);
    dm->flags |= DM_FLAG_LOCKED;

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> seen{0};

    auto writer = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < kWriterRounds; ++i) {
            uint32_t key = rng() % kKeys;
            if (rng() & 1) {
                auto *r = static_cast<Rec *>(DM_NewRecord(dm));
                if (r == nullptr) continue;
                r->key = key;
                r->check = key * 7 + 1;
                std::memcpy(r->text, "record", 7);
                if (DM_Add(dm, r) != 0) DM_FreeRecord(dm, r);
            } else {
                DM_DelByKey(dm, &key);
            }
        }
    };
    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop.load(std::memory_order_relaxed)) {
            int idx = DM_ReadLock(dm);
            uint32_t key = rng() % kKeys;
            if (auto *r = static_cast<const Rec *>(DM_Find(dm, &key))) {
                if (r->key != key || r->check != key * 7 + 1 || std::strcmp(r->text, "record") != 0) bad.fetch_add(1);
                seen.fetch_add(1, std::memory_order_relaxed);
            }
            if ((rng() & 15) == 0) {
                DM_Walk(
                    dm,
                    [](void *rec, void *user) -> int {
                        auto *r = static_cast<const Rec *>(rec);
                        if (r->check != r->key * 7 + 1) static_cast<std::atomic<int> *>(user)->fetch_add(1);
                        return 0;
                    },
                    &bad);
            }
            DM_ReadUnlock(dm, idx);
        }
    };

    std::vector<std::thread> readers;
    for (unsigned i = 0; i < kReaders; ++i) readers.emplace_back(reader, 100 + i);
    std::thread w1(writer, 1u), w2(writer, 2u);
    w1.join();
    w2.join();
    stop.store(true);
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);

    // Delete what is left through the domain, then drop the map.
    DM_Walk(
        dm,
        [](void *rec, void *user) -> int {
            DM_Del(static_cast<DataMap *>(user), rec);
            return 0;
        },
        dm);
    EXPECT_EQ(dm->smap->ops->count(dm->smap), 0u);
    DM_MNG_Put(dm);
}

}  // namespace
