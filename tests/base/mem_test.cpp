/*
 * Exercises the locking, allocation, pool and message queue code through its C-style calls, with
 * each test building its own objects and releasing them before it ends. Results are judged by
 * return codes and by fields read straight from the pool and queue, so a change to those fields
 * affects the tests too. Several tests fill memory with a known pattern first, so that a missing
 * or stray write shows up. The last queue test runs a producer thread against the test's own
 * thread, while the others check limits step by step.
 */
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mempool_utl.h"
#include "base/msgque_utl.h"
#include "base/mutex_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

// The allocation tests ask for impossible sizes and expect null back, which
// AddressSanitizer turns into an abort unless told otherwise.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

TEST(Mutex, RecursiveDepthAndRecord)
{
    Mutex m{};
    MUTEX_InitRecursive(&m);
    EXPECT_EQ(MUTEX_IsInit(&m), 1);
    MUTEX_Lock(&m, "a.c", 40000);
    // The recorded line keeps 15 bits, so 40000 comes back as 40000 - 32768 = 7232.
    EXPECT_EQ(MUTEX_GetLine(&m), 40000 % 32768);
    MUTEX_Lock(&m, "a.c", 7);
    EXPECT_EQ(MUTEX_GetDepth(&m), 2u);
    // An inner unlock lowers the depth from 2 to 1 and also clears the recorded file and line,
    // although the thread still holds the mutex.
    MUTEX_Unlock(&m);
    EXPECT_EQ(MUTEX_GetDepth(&m), 1u);
    EXPECT_EQ(MUTEX_GetLine(&m), 0);
    EXPECT_EQ(MUTEX_GetFile(&m), nullptr);

    // The attempt needs a second thread, because the owner of a recursive mutex would simply get
    // it again. A result of 0 means the lock was not taken.
    std::thread([&] { EXPECT_EQ(MUTEX_TryLock(&m, "b.c", 3), 0); }).join();
    EXPECT_EQ(MUTEX_GetDepth(&m), 1u);
    MUTEX_Unlock(&m);
    MUTEX_Destroy(&m);
}

TEST(Cond, WaitKeepsDepth)
{
    Mutex m{};
    Cond c;
    MUTEX_Init(&m);
    COND_Init(&c);
    MUTEX_Lock(&m, "a.c", 1);
    // Nobody signals the condition, so the wait runs out. The mutex is held again on return with
    // its depth back at 1, which is why exactly one unlock follows.
    EXPECT_EQ(COND_TimedWait(&c, &m, 10), RC_TIMEOUT);
    EXPECT_EQ(MUTEX_GetDepth(&m), 1u);
    MUTEX_Unlock(&m);
    COND_Destroy(&c);
    MUTEX_Destroy(&m);
}

TEST(Mem, HugeSizeFails)
{
    // With a 32-bit size_t, 1ull << 40 would be cut to 0 and could look like a valid small
    // request. On 64-bit builds that size might really be granted, so it is not tried there.
    if (sizeof(size_t) < 8) {
        EXPECT_EQ(MEM_Malloc(1ull << 40, "a.c", 1), nullptr);
    }
    EXPECT_EQ(MEM_Malloc(~0ull, "a.c", 1), nullptr);
}

// Zeroed blocks come both from reused heap memory and from fresh pages, and
// through an allocator record that hands out dirty memory.
TEST(Mem, MallocZeroIsZeroWhateverTheSource)
{
    auto zero = [](const void *p, size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; i++)
            if (b[i] != 0) return false;
        return true;
    };
    for (size_t n : {size_t{1}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
        void *dirty = MEM_Malloc(n, "a.c", 1);
        ASSERT_NE(dirty, nullptr);
        // The block is dirtied and then freed so that the next request of the same size may get it
        // back. Zeroing that relied on fresh memory would then show 0xab.
        std::memset(dirty, 0xab, n);
        MEM_Free(dirty, "a.c", 1);
        void *p = MEM_MallocZero(n, "a.c", 1);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_TRUE(zero(p, n)) << n;
        MEM_Free(p, "a.c", 1);
    }
    EXPECT_EQ(MEM_MallocZero(~0ull, "a.c", 1), nullptr);

    // Both objects are static so that the lambdas below can use them without a capture, since a
    // capturing lambda does not convert to a plain function pointer.
    static unsigned char arena[256];
    static int frees;
    const AllocOps ops = {[](uint32_t size, const char *, int) -> void * {
                              return size <= sizeof(arena) ? std::memset(arena, 0xcd, sizeof(arena)) : nullptr;
                          },
                          [](void *) { frees++; }};
    void *p = ALLOC_AllocZero(&ops, 200, "a.c", 1);
    ASSERT_EQ(p, arena);
    EXPECT_TRUE(zero(arena, 200));
    // The allocator filled all 256 bytes with 0xcd. Byte 200 still holding it shows that clearing
    // stopped at the 200 bytes requested.
    EXPECT_EQ(arena[200], 0xcd);
    ALLOC_Free(&ops, p, "a.c", 1);
    EXPECT_EQ(frees, 1);
    // The allocator refuses 1000 bytes because the arena has 256, and its null must be passed on
    // instead of being cleared.
    EXPECT_EQ(ALLOC_AllocZero(&ops, 1000, "a.c", 1), nullptr);
    p = ALLOC_AllocZero(nullptr, 300, "a.c", 1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(zero(p, 300));
    ALLOC_Free(nullptr, p, "a.c", 1);
}

TEST(MemPool, AllocFreeDestroy)
{
    MemPool *pool = MEMPOOL_Create(MEMPOOL_FLAG_LOCKED);
    ASSERT_NE(pool, nullptr);
    void *a = MEMPOOL_Alloc(pool, 10);
    void *b = MEMPOOL_Alloc(pool, 20);
    char *s = MEMPOOL_StrDup(pool, "hello");
    EXPECT_EQ(pool->count, 3u);
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(MEMPOOL_StrDup(pool, nullptr), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
    // An early free takes the block out of the pool, so the later destroy does not free it twice.
    // The count going from 3 to 2 also shows that duplicating null added no block.
    MEMPOOL_Free(pool, a);
    EXPECT_EQ(pool->count, 2u);
    MEMPOOL_Destroy(pool);  // frees b and s: LeakSanitizer checks it

    // A block taken without a pool has no owner to release it, so it needs its own free, again
    // with a null pool.
    void *plain = MEMPOOL_Alloc(nullptr, 8);
    ASSERT_NE(plain, nullptr);
    MEMPOOL_Free(nullptr, plain);
}

// Blocks cut from a pool's room and blocks allocated on their own once it
// is used up, freed early or with the pool, with their bytes intact and
// aligned: a model of what each block holds, and AddressSanitizer for
// overlaps, double frees and leaks.
TEST(MemPool, RoomThenOwnBlocksKeepTheirBytes)
{
    // The 27 blocks that stay allocated ask for 1150 bytes in total, so even the 1024-byte room
    // runs out and both kinds of block occur.
    for (size_t room : {size_t{0}, size_t{1}, size_t{100}, size_t{1024}}) {
        MemPool *pool = MEMPOOL_CreateWithRoom(0, room);
        ASSERT_NE(pool, nullptr);
        std::vector<std::pair<unsigned char *, std::vector<unsigned char>>> blocks;
        for (size_t i = 0; i < 40; i++) {
            // Sizes run from 0 to 89 in scattered order, for example 0, 37, 74, 21. The first
            // request is for zero bytes and must still return a usable pointer.
            const size_t size = (i * 37) % 90;
            auto *p = static_cast<unsigned char *>(MEMPOOL_Alloc(pool, size));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << room << " " << i;
            std::vector<unsigned char> want(size, static_cast<unsigned char>(i));
            // An empty vector may return null from data(), which memcpy does not accept even for a
            // length of 0.
            if (size) memcpy(p, want.data(), size);
            blocks.emplace_back(p, want);
            // Every third one goes back at once; the room never grows.
            if (i % 3 == 2) {
                MEMPOOL_Free(pool, blocks.back().first);
                blocks.pop_back();
            }
            EXPECT_LE(pool->room_used, pool->room_size);
        }
        // Contents are compared after all allocations, so a later block that overwrote an earlier
        // one is noticed.
        for (const auto &[p, want] : blocks)
            EXPECT_TRUE(want.empty() || memcmp(p, want.data(), want.size()) == 0) << room;
        EXPECT_EQ(pool->count, blocks.size());
        MEMPOOL_Destroy(pool);
    }
}

TEST(MsgQue, CapacityAndOrder)
{
    struct Case {
        // Capacity is the number asked for, with 0 giving 128, while mask is the next power of two
        // minus one: 5 messages use a mask of 7.
        unsigned n, capacity, mask;
    } cases[] = {{0, 128, 127}, {5, 5, 7}, {8, 8, 7}, {1, 1, 0}};
    for (const Case &c : cases) {
        MsgQue *q = MSGQUE_Create(c.n);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->capacity, c.capacity);
        EXPECT_EQ(q->mask, c.mask);
        uint32_t msg[4] = {};
        for (unsigned i = 0; i < c.capacity; ++i) {
            msg[0] = i;
            EXPECT_EQ(MSGQUE_Push(q, msg), 0);
        }
        // For n = 5 the sixth push must fail although the mask spans 8 slots, so fullness follows
        // capacity and not the mask.
        EXPECT_EQ(MSGQUE_Push(q, msg), RC_FULL);
        EXPECT_EQ(MSGQUE_IsFull(q), 1);
        EXPECT_EQ(MSGQUE_Pop(q, msg), 0);
        EXPECT_EQ(msg[0], 0u);
        EXPECT_EQ(MSGQUE_Push(q, msg), 0);
        MSGQUE_Delete(q);
    }
    // Rounding 0x80000001 up to a power of two would give 2^32, which does not fit in 32 bits.
    EXPECT_EQ(MSGQUE_Create(0x80000001u), nullptr);
}

TEST(MsgQue, EmptyPopLeavesOutput)
{
    MsgQue *q = MSGQUE_Create(4);
    uint8_t out[16];
    std::memset(out, 0xab, sizeof(out));
    EXPECT_EQ(MSGQUE_Pop(q, out), RC_EMPTY);
    for (uint8_t b : out) EXPECT_EQ(b, 0xab);
    MSGQUE_Delete(q);
}

TEST(MsgQue, OrderAcrossCounterWrap)
{
    MsgQue *q = MSGQUE_Create(5);
    // Equal counters mean an empty queue, so both are moved together. The first fill takes writes
    // from 0xfffffffd to 2 while reads stays put, and the count must still come out as 5.
    q->writes = q->reads = 0xfffffffdu;
    uint32_t next_in = 0, next_out = 0;
    for (int round = 0; round < 50; ++round) {
        // Fill to capacity, then drain a varying amount, crossing 2^32 early on.
        uint32_t in[4] = {};
        while (in[0] = next_in, MSGQUE_Push(q, in) == 0) ++next_in;
        EXPECT_EQ(MSGQUE_GetCount(q), 5u);
        // Between one and five messages leave per round, so the following fill starts from
        // differing levels, including empty.
        for (int k = 0; k <= round % 5; ++k) {
            uint32_t out[4];
            ASSERT_EQ(MSGQUE_Pop(q, out), 0);
            ASSERT_EQ(out[0], next_out++);
        }
    }
    MSGQUE_Delete(q);
}

TEST(MsgQue, PushAndPopThreadsLoseNothing)
{
    MsgQue *q = MSGQUE_Create(64);
    constexpr uint32_t kCount = 200000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < kCount;) {
            // The second word is derived from the first, so a message read while half written
            // would fail the check on the consumer side.
            uint32_t msg[4] = {i, i ^ 0x5a5a5a5a, 0, 0};
            // The counter advances only after a successful push, so a full queue leads to a retry
            // of the same number and no gap.
            if (MSGQUE_Push(q, msg) == 0)
                ++i;
            else
                std::this_thread::yield();
        }
    });
    uint32_t expect = 0;
    while (expect < kCount) {
        uint32_t msg[4];
        if (MSGQUE_Pop(q, msg) != 0) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(msg[0], expect);
        ASSERT_EQ(msg[1], expect ^ 0x5a5a5a5a);
        ++expect;
    }
    // The producer uses the queue until its last push returns, so it has to be joined before the
    // queue is deleted.
    producer.join();
    MSGQUE_Delete(q);
}
