#include "base/rcu_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// A deferred object that records the order its callback ran in.
struct Tracked {
    RcuHead head;
    int id;
    std::vector<int> *log;
};

void _record(RcuHead *node)
{
    auto *t = reinterpret_cast<Tracked *>(node);
    t->log->push_back(t->id);
}

struct RcuCtxTest : ::testing::Test {
    RcuCtx ctx;
    std::vector<int> ran;
    Tracked objs[8];

    void SetUp() override
    {
        RCU_Init(&ctx);
        for (int i = 0; i < 8; i++) objs[i] = {{}, i, &ran};
    }
    void Call(int i) { RCU_Call(&ctx, &objs[i].head, _record); }
};

}  // namespace

TEST_F(RcuCtxTest, RunsAtOnceWithoutDomainOrReaders)
{
    RCU_Call(nullptr, &objs[0].head, _record);
    EXPECT_EQ(ran, std::vector<int>{0});
    Call(1);
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    // A reader that came and went leaves nothing behind that delays a call.
    RCU_ReadUnlock(&ctx, RCU_ReadLock(&ctx));
    Call(2);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST_F(RcuCtxTest, LastReaderRunsAndFlips)
{
    unsigned e = RCU_ReadLock(&ctx);
    EXPECT_EQ(e, 0u);
    Call(0);
    EXPECT_TRUE(ran.empty());
    RCU_ReadUnlock(&ctx, e);
    EXPECT_EQ(ran, std::vector<int>{0});
    EXPECT_EQ(ctx.current, 1u);
}

TEST_F(RcuCtxTest, FirstOfTwoReadersOnlyFlips)
{
    unsigned a = RCU_ReadLock(&ctx);
    unsigned b = RCU_ReadLock(&ctx);
    Call(0);
    RCU_ReadUnlock(&ctx, a);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(ctx.current, 1u);
    RCU_ReadUnlock(&ctx, b);
    EXPECT_EQ(ran, std::vector<int>{0});
}

TEST_F(RcuCtxTest, WaitsForReadersOfBothEpochs)
{
    unsigned old0 = RCU_ReadLock(&ctx);
    unsigned old1 = RCU_ReadLock(&ctx);
    RCU_ReadUnlock(&ctx, old1);  // flips: new readers count in epoch 1
    unsigned young = RCU_ReadLock(&ctx);
    ASSERT_NE(old0, young);
    Call(0);
    RCU_ReadUnlock(&ctx, old0);
    EXPECT_TRUE(ran.empty());
    RCU_ReadUnlock(&ctx, young);
    EXPECT_EQ(ran, std::vector<int>{0});

    // The same with the young reader leaving first.
    ran.clear();
    old0 = RCU_ReadLock(&ctx);
    old1 = RCU_ReadLock(&ctx);
    RCU_ReadUnlock(&ctx, old1);
    young = RCU_ReadLock(&ctx);
    Call(1);
    RCU_ReadUnlock(&ctx, young);
    EXPECT_TRUE(ran.empty());
    RCU_ReadUnlock(&ctx, old0);
    EXPECT_EQ(ran, std::vector<int>{1});
}

TEST_F(RcuCtxTest, LateReadersDelayOnlyUntilTheNextFlip)
{
    unsigned a = RCU_ReadLock(&ctx);
    unsigned b = RCU_ReadLock(&ctx);
    Call(0);
    unsigned late = RCU_ReadLock(&ctx);  // entered the call's epoch after the call
    RCU_ReadUnlock(&ctx, a);             // flip: the epoch still has readers
    unsigned after_flip = RCU_ReadLock(&ctx);
    RCU_ReadUnlock(&ctx, b);
    EXPECT_TRUE(ran.empty());
    RCU_ReadUnlock(&ctx, late);
    EXPECT_EQ(ran, std::vector<int>{0});  // the post-flip reader is still inside
    RCU_ReadUnlock(&ctx, after_flip);
}

namespace {

// The domain a scoped section of the plain-function form reads.
RcuCtx *g_scoped_ctx = nullptr;
unsigned _scoped_enter() { return RCU_ReadLock(g_scoped_ctx); }
void _scoped_leave(unsigned epoch) { RCU_ReadUnlock(g_scoped_ctx, epoch); }

}  // namespace

// A scoped section must leave the epoch it entered, not the one current when
// it ends: here the epoch flips while it is inside, and the call deferred
// then runs exactly when the section leaves.
TEST_F(RcuCtxTest, ScopedSectionLeavesTheEpochItEntered)
{
    g_scoped_ctx = &ctx;
    auto check = [&](auto enter_scope, int obj) {
        ran.clear();
        const unsigned other = RCU_ReadLock(&ctx);
        {
            auto section = enter_scope();
            RCU_ReadUnlock(&ctx, other);  // the last reader but the section: flips
            ASSERT_NE(ctx.current, other);
            Call(obj);
            EXPECT_TRUE(ran.empty());
        }
        EXPECT_EQ(ran, std::vector<int>{obj});
        EXPECT_EQ(ctx.readers[0] + ctx.readers[1], 0u);
    };
    check([&] { return std::make_unique<RcuReadSection>(&ctx); }, 0);
    check([] { return std::make_unique<RcuScopedRead<_scoped_enter, _scoped_leave>>(); }, 1);
    g_scoped_ctx = nullptr;
}

TEST_F(RcuCtxTest, NewestFirstWithinAnEpoch)
{
    unsigned e = RCU_ReadLock(&ctx);
    Call(0);
    Call(1);
    Call(2);
    RCU_ReadUnlock(&ctx, e);
    EXPECT_EQ(ran, (std::vector<int>{2, 1, 0}));
}

TEST_F(RcuCtxTest, CallbackMayFreeItsNode)
{
    // The walk reads each node's link before its callback frees it: every
    // callback runs once (and ASan sees no read of a freed link).
    static int freed;
    freed = 0;
    unsigned e = RCU_ReadLock(&ctx);
    for (int i = 0; i < 3; i++) {
        auto *h = new RcuHead{};
        RCU_Call(&ctx, h, [](RcuHead *n) {
            ++freed;
            delete n;
        });
    }
    EXPECT_EQ(freed, 0);
    RCU_ReadUnlock(&ctx, e);
    EXPECT_EQ(freed, 3);
}

// Simulated readers in random order: no callback may run while a reader that
// was inside at the time of its call is still inside, and once nobody is
// inside every callback has run.
TEST(RcuCtxModel, NeverReleasesUnderAnOlderReader)
{
    struct Obj {
        RcuHead head;
        std::set<int> blockers;
        const std::set<int> *inside;
        bool ran;
    };
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; round++) {
        RcuCtx ctx;
        RCU_Init(&ctx);
        std::map<int, unsigned> inside;  // reader id -> epoch
        std::set<int> inside_ids;
        std::vector<std::unique_ptr<Obj>> objs;
        int next_reader = 0;
        for (int step = 0; step < 400; step++) {
            int op = static_cast<int>(rng() % 10);
            if (op < 4) {
                inside[next_reader] = RCU_ReadLock(&ctx);
                inside_ids.insert(next_reader++);
            } else if (op < 8 && !inside.empty()) {
                auto it = inside.begin();
                std::advance(it, rng() % inside.size());
                int id = it->first;
                unsigned e = it->second;
                inside.erase(it);
                inside_ids.erase(id);
                RCU_ReadUnlock(&ctx, e);
            } else {
                auto o = std::make_unique<Obj>();
                o->blockers = inside_ids;
                o->inside = &inside_ids;
                RCU_Call(&ctx, &o->head, [](RcuHead *n) {
                    auto *obj = reinterpret_cast<Obj *>(n);
                    for (int b : obj->blockers) ASSERT_EQ(obj->inside->count(b), 0u) << "reader " << b;
                    obj->ran = true;
                });
                objs.push_back(std::move(o));
            }
        }
        while (!inside.empty()) {
            auto it = inside.begin();
            unsigned e = it->second;
            inside_ids.erase(it->first);
            inside.erase(it);
            RCU_ReadUnlock(&ctx, e);
        }
        for (auto &o : objs) EXPECT_TRUE(o->ran);
        EXPECT_EQ(ctx.lists[0], nullptr);
        EXPECT_EQ(ctx.lists[1], nullptr);
    }
}

namespace {

struct RcuEpochTest : ::testing::Test {
    RcuEpoch ep;
    std::vector<int> ran;
    Tracked objs[8];

    void SetUp() override
    {
        ASSERT_EQ(RCU_EpochInit(&ep), 0);
        for (int i = 0; i < 8; i++) objs[i] = {{}, i, &ran};
    }
    void Defer(int i) { RCU_EpochDefer(&ep, &objs[i].head, _record); }
};

}  // namespace

TEST_F(RcuEpochTest, DeferredRunsAtTheSecondAdvance)
{
    Defer(0);
    Defer(1);
    EXPECT_EQ(RCU_EpochAdvance(&ep), 1u);
    EXPECT_TRUE(ran.empty());
    Defer(2);  // queued in the new epoch: two more advances
    EXPECT_EQ(RCU_EpochAdvance(&ep), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 0}));
    EXPECT_EQ(RCU_EpochAdvance(&ep), 3u);
    EXPECT_EQ(ran, (std::vector<int>{1, 0, 2}));
}

TEST_F(RcuEpochTest, ReadersOfTheOtherEpochBlockTheAdvance)
{
    unsigned r = RCU_EpochReadLock(&ep);
    EXPECT_EQ(r, 0u);
    RCU_EpochReadLock(&ep);
    Defer(0);
    EXPECT_EQ(RCU_EpochAdvance(&ep), 1u);  // epoch 1 had no readers
    unsigned r2 = 0;
    for (int i = 0; i < 3; i++) r2 = RCU_EpochReadLock(&ep);
    EXPECT_EQ(r2, 1u);
    // Epoch 0 still has two readers: the advance returns that count and
    // changes nothing.
    RcuEpoch before = ep;
    EXPECT_EQ(RCU_EpochAdvance(&ep), 2u);
    EXPECT_EQ(ep.gp_count, before.gp_count);
    EXPECT_EQ(ep.current, before.current);
    EXPECT_EQ(ep.lists[0], before.lists[0]);
    EXPECT_TRUE(ran.empty());
    RCU_EpochReadUnlock(&ep, r);
    RCU_EpochReadUnlock(&ep, r);
    EXPECT_EQ(RCU_EpochAdvance(&ep), 2u);
    EXPECT_EQ(ran, std::vector<int>{0});
    // Now epoch 1 has three readers and blocks the next step.
    EXPECT_EQ(RCU_EpochAdvance(&ep), 3u);
    EXPECT_EQ(ep.gp_count, 2u);
    for (int i = 0; i < 3; i++) RCU_EpochReadUnlock(&ep, r2);
    EXPECT_EQ(RCU_EpochAdvance(&ep), 3u);
    EXPECT_EQ(ep.gp_count, 3u);
}

TEST_F(RcuEpochTest, SynchronizeTakesExactlyTwoAdvances)
{
    Defer(0);
    RCU_EpochAdvance(&ep);
    Defer(1);
    Defer(2);
    RCU_EpochSynchronize(&ep);
    EXPECT_EQ(ep.gp_count, 3u);
    EXPECT_EQ(ran, (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(ep.lists[0], nullptr);
    EXPECT_EQ(ep.lists[1], nullptr);
    RCU_EpochWait(&ep);
    EXPECT_EQ(ep.gp_count, 5u);
}

TEST_F(RcuEpochTest, BarrierReturnsAtOnceWithoutReaders)
{
    Defer(0);
    RCU_EpochBarrier(&ep);
    EXPECT_EQ(ep.gp_count, 0u);
    EXPECT_TRUE(ran.empty());
}

TEST_F(RcuEpochTest, BarrierAndSynchronizeWaitForAReader)
{
    unsigned r = RCU_EpochReadLock(&ep);
    Defer(0);
    std::atomic<bool> done{false};
    std::thread t([&] {
        RCU_EpochBarrier(&ep);
        done = true;
    });
    // The barrier cannot return while the reader is inside; no timing is
    // asserted, only that the reader's exit is what lets it finish.
    for (int i = 0; i < 100 && !done; i++) std::this_thread::yield();
    EXPECT_FALSE(done.load());
    RCU_EpochReadUnlock(&ep, r);
    t.join();
    EXPECT_TRUE(done.load());

    r = RCU_EpochReadLock(&ep);
    std::thread s([&] { RCU_EpochSynchronize(&ep); });
    for (int i = 0; i < 100; i++) std::this_thread::yield();
    RCU_EpochReadUnlock(&ep, r);
    s.join();
    EXPECT_EQ(ran, std::vector<int>{0});
}
