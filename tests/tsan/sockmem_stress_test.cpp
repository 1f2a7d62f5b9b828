// The socket registry and the debug allocation bookkeeping are used from
// many threads while an operator lists them.
#include "framework/exec_utl.h"
#include "framework/mem_bs.h"
#include "framework/socket_show_bs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Adds the length of each piece of output to the size_t that user data slot 0 points at, so
// _lister must fill that slot before anything is printed.
int _count(ExecChannel *ch, const char *text)
{
    *static_cast<size_t *>(EXEC_GetUserData(ch, 0)) += std::strlen(text);
    return 0;
}

// Runs show(ctx) on its own channel until stop is set; the bytes printed.
template <class Show>
size_t _lister(std::atomic<bool> *stop, Show show)
{
    // The total lives on this thread's stack and is handed back by value, so the channel that
    // points at it has to be deleted before the function returns.
    size_t bytes = 0;
    ExecChannel *ch = EXEC_Create(_count, nullptr);
    EXEC_SetUserData(ch, 0, &bytes);
    // The show callable gets no channel argument, so its output can reach _count only through the
    // current channel.
    EXEC_SetCurrent(ch);
    // The body runs before stop is tested, so even a lister that starts after the workers have
    // finished prints one full listing. The callers' checks that listed is above zero depend on
    // this.
    do {
        show();
        EXEC_Flush();
    } while (!stop->load(std::memory_order_acquire));
    EXEC_Delete(ch);
    return bytes;
}

}  // namespace

TEST(MemDebugStress, CountsStayExactAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    // Lines spread over many pages so that page creation races too.
    uint32_t before[8];
    // The eight lines are 100, 609, 1118 and so on up to 3663. Their counts are taken first
    // because the test compares against this baseline and does not assume zero.
    for (int i = 0; i < 8; ++i) before[i] = MemDebug_SlotCount(2, 100 + i * 509);

    std::atomic<bool> stop{false};
    size_t listed = 0;
    std::thread lister([&] {
        listed = _lister(&stop, [] {
            MEM_ShowStat(0, nullptr, nullptr);
            char w0[] = "show", w1[] = "memory", w2[] = "size", w3[] = "all";
            char *argv[] = {w0, w1, w2, w3};
            MEM_ShowSizeOfMemStat(4, argv, nullptr);
        });
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t] {
            std::mt19937 rng(t + 1);
            std::vector<void *> mine;
            for (int i = 0; i < kRounds; ++i) {
                // Below 16 blocks, two draws in three allocate. Otherwise the newest block is
                // freed, and with an empty list nothing happens, so each thread holds at most 16
                // blocks.
                if (mine.size() < 16 && rng() % 3) {
                    const int line = 100 + static_cast<int>(rng() % 8) * 509;
                    // Sizes run from 65 to 128 bytes, which keeps every block in the one class
                    // that MemDebug_SlotCount is asked about.
                    void *p = MemDebug_Alloc(65 + rng() % 64, "stress.c", line);  // always class 2
                    ASSERT_NE(p, nullptr);
                    mine.push_back(p);
                } else if (!mine.empty()) {
                    MemDebug_Free(mine.back(), "stress.c", 0);
                    mine.pop_back();
                }
            }
            // The blocks still held must go back too, or the final counts would stay above the
            // baseline.
            for (void *p : mine) MemDebug_Free(p, "stress.c", 0);
        });
    }
    for (auto &w : workers) w.join();
    // Stop is set only after the workers are joined, so listing can overlap their whole run. The
    // plain variable listed is read only after the lister is joined.
    stop.store(true, std::memory_order_release);
    lister.join();
    EXPECT_GT(listed, 0u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(MemDebug_SlotCount(2, 100 + i * 509), before[i]) << i;
}

TEST(SocketShowStress, RegistrationsRaceWithListing)
{
    constexpr int kThreads = 4;
    constexpr int kBase = 6000;  // descriptors that are not open: listed as unknown
    std::atomic<bool> stop{false};
    size_t listed = 0;
    std::thread lister([&] { listed = _lister(&stop, [] { SSHOW_ShowAll(0, nullptr, nullptr); }); });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t] {
            // Neighbouring descriptors of different threads share bitmap words.
            for (int round = 0; round < 200; ++round) {
                // Thread 1 uses 6001, 6005 and so on up to 6253. No two threads share a
                // descriptor, so each can assert the state of its own while the others change
                // neighbouring ones.
                for (int i = 0; i < 64; ++i) ASSERT_EQ(_sshow_Add(kBase + i * kThreads + t, "race.c", round), 0);
                for (int i = 0; i < 64; ++i) ASSERT_EQ(SSHOW_IsAdded(kBase + i * kThreads + t), 1);
                for (int i = 0; i < 64; ++i) _sshow_Del(kBase + i * kThreads + t);
            }
            // Each thread leaves its first 32 descriptors registered, so that the end state has
            // both set and clear entries to check.
            for (int i = 0; i < 32; ++i) _sshow_Add(kBase + i * kThreads + t, "kept.c", i);
        });
    }
    for (auto &w : workers) w.join();
    stop.store(true, std::memory_order_release);
    lister.join();
    EXPECT_GT(listed, 0u);
    for (int fd = kBase; fd < kBase + 64 * kThreads; ++fd) {
        // Dividing by kThreads gives back the index i: 6127 gives 31 and must still be registered,
        // 6128 gives 32 and must not be. The delete that follows clears the registry for later
        // tests.
        EXPECT_EQ(SSHOW_IsAdded(fd), (fd - kBase) / kThreads < 32 ? 1 : 0) << fd;
        _sshow_Del(fd);
    }
}
