#include "base/random_utl.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A scripted source: hands out the listed 32-bit values (little-endian
// bytes) and counts how many bytes were asked for.
struct Script {
    std::vector<uint32_t> values;
    size_t next = 0;
    uint32_t bytes = 0;
};

void _script_fill(void *user, uint8_t *buf, uint32_t n)
{
    auto *s = static_cast<Script *>(user);
    for (uint32_t i = 0; i < n; ++i, ++s->bytes) {
        const uint32_t word = s->bytes / 4;
        const uint32_t v = word < s->values.size() ? s->values[word] : 0xA5A5A5A5u;
        buf[i] = static_cast<uint8_t>(v >> (8 * (s->bytes % 4)));
    }
}

class ScriptedRandom : public testing::Test {
protected:
    void Use(std::vector<uint32_t> values)
    {
        script_ = Script{std::move(values)};
        source_ = RandomSource{_script_fill, &script_};
        RANDOM_SetSource(&source_);
    }
    uint32_t Draws() const { return script_.bytes / 4; }
    void TearDown() override { RANDOM_SetSource(nullptr); }

    Script script_;
    RandomSource source_{};
};

}  // namespace

TEST_F(ScriptedRandom, BoundsWithoutDrawing)
{
    Use({});
    EXPECT_EQ(RANDOM_GetBelow(0), 0u);
    EXPECT_EQ(RANDOM_GetBelow(1), 0u);
    EXPECT_EQ(RANDOM_GetRange(5, 5), 5u);
    EXPECT_EQ(Draws(), 0u);
}

TEST_F(ScriptedRandom, UnbiasedBoundRedrawsOnlyTheTail)
{
    struct {
        uint32_t n;
        std::vector<uint32_t> values;
        uint32_t want;
        uint32_t draws;
    } const table[] = {
        // 2^32 - 1 is itself a multiple of 3: only that value is redrawn.
        {3, {0xFFFFFFFFu, 0xFFFFFFFEu}, 0xFFFFFFFEu % 3, 2},
        {3, {0xFFFFFFFEu}, 2, 1},
        // For 10 the tail is 4294967290 and up.
        {10, {4294967290u, 4294967295u, 4294967289u}, 9, 3},
        {10, {123}, 3, 1},
        {0x80000001u, {0x80000001u, 5}, 5, 2},  // only one multiple of n fits: limit is n itself
        {0x80000001u, {0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u}, 0x80000000u, 3},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.n);
        Use(t.values);
        EXPECT_EQ(RANDOM_GetBelow(t.n), t.want);
        EXPECT_EQ(Draws(), t.draws);
    }

    Use({4294967289u});
    EXPECT_EQ(RANDOM_GetRange(100, 109), 109u);
    // Bounds in either order are the same range, never a wrap through 0.
    Use({0xFFFFFFFEu, 41});
    EXPECT_EQ(RANDOM_GetRange(0xFFFFFFF0u, 0x0000000Fu), 0x0000000Fu + 41u);
    EXPECT_EQ(Draws(), 2u);
    Use({4294967289u});
    EXPECT_EQ(RANDOM_GetRange(109, 100), 109u);
    Use({1});
    EXPECT_EQ(RANDOM_GetRange(7, 6), 7u);
    // The whole 32-bit range is any value, not always the lower bound.
    Use({0xDEADBEEFu});
    EXPECT_EQ(RANDOM_GetRange(0, 0xFFFFFFFFu), 0xDEADBEEFu);
    EXPECT_EQ(Draws(), 1u);
}

TEST_F(ScriptedRandom, NonZeroAndBytes)
{
    Use({0, 0, 7});
    EXPECT_EQ(RANDOM_GetNonZeroU32(), 7u);
    EXPECT_EQ(Draws(), 3u);

    Use({0x10000, 0xFFFF0000u, 0x20005});
    EXPECT_EQ(RANDOM_GetNonZeroU16(), 5);
    EXPECT_EQ(Draws(), 3u);

    Use({0x04030201u, 0x08070605u});
    EXPECT_EQ(RANDOM_GetU32(), 0x04030201u);
    uint8_t b[4];
    RANDOM_FillBytes(b, 3);
    EXPECT_EQ(b[0], 5);
    EXPECT_EQ(b[2], 7);
    RANDOM_FillBytes(nullptr, 3);
    RANDOM_FillBytes(b, 0);
}

// The operating system's source: no sequence is asserted, only that the
// values spread and that every path (pool, direct, threads, fork) delivers.
TEST(OsRandom, ValuesSpreadEvenly)
{
    constexpr int kBuckets = 6, kDraws = 60000;
    std::array<int, kBuckets> count{};
    for (int i = 0; i < kDraws; ++i) {
        const uint32_t v = RANDOM_GetBelow(kBuckets);
        ASSERT_LT(v, static_cast<uint32_t>(kBuckets));
        ++count[v];
    }
    // 10000 expected per bucket, standard deviation about 91: 1000 is over ten of them.
    for (int c : count) EXPECT_NEAR(c, kDraws / kBuckets, 1000);

    for (int i = 0; i < 1000; ++i) {
        const uint32_t v = RANDOM_GetRange(1000, 1009);
        ASSERT_GE(v, 1000u);
        ASSERT_LE(v, 1009u);
        ASSERT_NE(RANDOM_GetNonZeroU16(), 0);
        ASSERT_NE(RANDOM_GetNonZeroU32(), 0u);
    }
}

TEST(OsRandom, BytesAreNotConstant)
{
    // Small (through the pool, across its refills) and large (direct) requests.
    for (uint32_t n : {1u, 3u, 16u, 63u, 64u, 300u, 5000u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> a(n), b(n);
        for (int round = 0; round < 3; ++round) {
            RANDOM_FillBytes(a.data(), n);
            RANDOM_FillBytes(b.data(), n);
            if (n >= 8) {
                EXPECT_NE(a, b);
            }
        }
        if (n >= 300) {
            int zeros = 0;
            for (uint8_t x : a) zeros += x == 0;
            EXPECT_LT(zeros, static_cast<int>(n) / 50 + 10);
        }
    }
}

TEST(OsRandom, ThreadsDrawIndependently)
{
    std::vector<uint64_t> sums(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&sums, t] {
            for (int i = 0; i < 5000; ++i) sums[t] += RANDOM_GetU32();
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 1; t < 4; ++t) EXPECT_NE(sums[t], sums[0]);
}

TEST(OsRandom, ForkedChildDoesNotRepeatTheParent)
{
    (void)RANDOM_GetU32();  // leaves most of this thread's pool filled
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint8_t child[16];
        RANDOM_FillBytes(child, sizeof(child));
        const bool ok = write(fds[1], child, sizeof(child)) == static_cast<ssize_t>(sizeof(child));
        _exit(ok ? 0 : 1);
    }
    uint8_t parent[16], child[16];
    RANDOM_FillBytes(parent, sizeof(parent));
    ASSERT_EQ(read(fds[0], child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::memcmp(parent, child, sizeof(parent)), 0);
}
