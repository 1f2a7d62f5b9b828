/*
 * Exercises deferred reclamation from both sides: callbacks queued with RCU_Free and RCU_Defer,
 * and blocks handed to MEM_RcuFree. A Tracked object carries the link and records how often and on
 * which thread its callback ran. Some tests poll that record while another thread does the work;
 * others hold a read section and push the epoch by hand with RCU_EpochAdvance, then finish with
 * RCU_EngineSynchronize.
 */
#include "framework/rcu_engine.h"

#include "framework/mem_rcu.h"
#include "framework/mtimer_bs.h"
#include "sys/thread_named.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

struct Tracked {
    RcuHead head;  // not first on purpose: the link may live anywhere
    std::atomic<int> runs{0};
    std::atomic<uint32_t> thread{0};
};

void _tracked_done(RcuHead *h)
{
    // Steps back from the link to its owner, so h must point at the head member of a Tracked.
    auto *t = reinterpret_cast<Tracked *>(reinterpret_cast<unsigned char *>(h) - offsetof(Tracked, head));
    // Stored before the count goes up, so a test that sees runs nonzero can read thread.
    t->thread.store(ThreadNamed_Self());
    t->runs.fetch_add(1);
}

bool _wait_for(const std::atomic<int> &v, int ms = 5000)
{
    for (int i = 0; i < ms / 5 && v.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return v.load() != 0;
}

TEST(RcuEngine, OpsTableHoldsTheThreeSlots)
{
    const RcuOps *ops = RCU_GetOps();
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->alloc, &MEM_RcuAlloc);
    EXPECT_EQ(ops->free, &MEM_RcuFree);
    EXPECT_EQ(ops->defer, &RCU_Defer);
    EXPECT_EQ(RCU_GetOps(), ops);
}

TEST(RcuEngine, DeferredCallbackRunsOnMTimerAfterTheGrace)
{
    RCU_EngineInit();
    Tracked t;
    RCU_Free(&t.head, _tracked_done);
    ASSERT_TRUE(_wait_for(t.runs));
    EXPECT_EQ(t.runs.load(), 1);
    ThreadNamedInfo info{};
    ASSERT_EQ(ThreadNamed_GetByName("MTimer", &info), 0);
    EXPECT_EQ(t.thread.load(), info.id);
}

TEST(RcuEngine, DeferredFreeWaitsForAReaderInsideItsSection)
{
    Tracked t;
    // The section must open before the deferral, or the grace period would not have to wait for
    // it.
    unsigned idx = RCU_EngineReadLock();
    RCU_Defer(&t.head, _tracked_done);
    // Advance by hand as often as the reclaim tick would in a second: the
    // reader holds the callback's epoch, so none of these may run it.
    RcuEpoch *ep = RCU_EngineGetEpoch();
    for (int i = 0; i < 10; i++) RCU_EpochAdvance(ep);
    EXPECT_EQ(t.runs.load(), 0);
    // Must come before RCU_EngineSynchronize, which waits for readers and would otherwise wait for
    // this very thread.
    RCU_EngineReadUnlock(idx);
    RCU_EngineSynchronize();
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(RcuEngine, RcuBlockStaysReadableUntilTheGraceEnds)
{
    unsigned idx = RCU_EngineReadLock();
    auto *p = static_cast<unsigned char *>(MEM_RcuDup("abcdefgh", 8, __FILE_NAME__, __LINE__));
    ASSERT_NE(p, nullptr);
    MEM_RcuFree(p);
    RcuEpoch *ep = RCU_EngineGetEpoch();
    for (int i = 0; i < 4; i++) RCU_EpochAdvance(ep);
    // Still ours: ASan would report a use after free otherwise.
    EXPECT_EQ(std::memcmp(p, "abcdefgh", 8), 0);
    RCU_EngineReadUnlock(idx);
    RCU_EngineBarrier();
    RCU_EngineSynchronize();
}

TEST(RcuEngine, AllocVariants)
{
    EXPECT_EQ(MEM_RCU_HEAD_SIZE % alignof(std::max_align_t), 0u);
    EXPECT_GE(MEM_RCU_HEAD_SIZE, sizeof(RcuHead));
    // A request for zero bytes must still give a real, aligned pointer.
    void *z = MEM_RcuAlloc(0, __FILE_NAME__, __LINE__);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % alignof(std::max_align_t), 0u);
    MEM_RcuFree(z);
    auto *q = static_cast<unsigned char *>(MEM_RcuZalloc(64, __FILE_NAME__, __LINE__));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 64; i++) EXPECT_EQ(q[i], 0);
    MEM_RcuFree(q);
    MEM_RcuFree(nullptr);
    RCU_EngineSynchronize();
}

TEST(RcuEngine, ConcurrentDeferralsEachRunOnce)
{
    Tracked a, b;
    std::thread t1([&] { RCU_Free(&a.head, _tracked_done); });
    std::thread t2([&] { RCU_Free(&b.head, _tracked_done); });
    t1.join();
    t2.join();
    ASSERT_TRUE(_wait_for(a.runs));
    ASSERT_TRUE(_wait_for(b.runs));
    // Both counts are already nonzero, so a sum of 2 means one run each.
    EXPECT_EQ(a.runs.load() + b.runs.load(), 2);
}

}  // namespace
