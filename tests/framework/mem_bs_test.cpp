/*
 * Covers the allocator that keeps books on live blocks, and the show commands that print those
 * books. A block is counted in a slot picked by its size class and by its source line modulo 4096;
 * freeing takes it out again, whatever file and line the freeing caller gives. Guard words sit
 * before and after the user's bytes and are checked on free, where damage ends the process. The
 * counts are shared by the whole process, so the tests free their blocks: the screens expected
 * elsewhere start from zero.
 */
#include "framework/mem_bs.h"

#include "base_tree.h"
#include "capture.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const uint32_t kGuardWord = MEMDEBUG_GUARD;
const std::string kDashes = std::string(74, '-') + "\r\n";

// "show memory" with the given non-zero class sums.
std::string Stat(const std::map<int, unsigned> &sums)
{
    std::string s = " Size         Count \r\n" + kDashes;
    char buf[64];
    for (int k = 0; k < 26; ++k) {
        // Class k holds blocks up to 32 << k bytes, so the last bounded one, 25, ends at
        // 1073741824. A class missing from the map is expected as 0.
        auto it = sums.find(k);
        std::snprintf(buf, sizeof(buf), " %-11u  %-9u \r\n", 32u << k, it == sums.end() ? 0u : it->second);
        s += buf;
    }
    // Class 26 takes everything larger; it has no limit of its own and is printed as ">" with the
    // limit of class 25.
    auto it = sums.find(26);
    std::snprintf(buf, sizeof(buf), " >%-10u  %-9u \r\n", 1073741824u, it == sums.end() ? 0u : it->second);
    return s + buf;
}

std::string Block(const char *size_text, const std::string &rows = "")
{
    return std::string(" Memory Size: ") + size_text + " \r\n Count   Filename(line) \r\n" + kDashes + rows;
}

class MemDebug : public testing::Test {
protected:
    void SetUp() override { BaseTree_SetUp(); }
};

}  // namespace

TEST_F(MemDebug, SizeClasses)
{
    // Each limit belongs to the class below it: 64 is still class 1 and 65 starts class 2. Size 0
    // shares class 0 with 1 to 32.
    const std::pair<uint64_t, int> cases[] = {
        {0, 0},    {1, 0},    {32, 0},          {33, 1},          {64, 1},          {65, 2},          {100, 2},
        {4096, 7}, {4097, 8}, {1073741824, 25}, {1073741825, 26}, {UINT32_MAX, 26}, {UINT64_MAX, 26},
    };
    for (auto [size, cls] : cases) EXPECT_EQ(MemDebug_SizeClass(size), cls) << size;
    EXPECT_EQ(MemDebug_ClassLimit(0), 32u);
    EXPECT_EQ(MemDebug_ClassLimit(7), 4096u);
    EXPECT_EQ(MemDebug_ClassLimit(25), 1073741824u);
    EXPECT_EQ(MemDebug_ClassLimit(26), 1073741824u);
}

TEST_F(MemDebug, CountsLiveBlocksPerClassAndLine)
{
    const int cls = MemDebug_SizeClass(100);
    // Later checks are relative to this count, so blocks that are already live in the same slot do
    // no harm.
    const uint32_t before = MemDebug_SlotCount(cls, 1234);
    void *a = MemDebug_Alloc(100, "alpha.c", 1234);
    // 65 and 100 both lie in class 2 (65 to 128 bytes), so the two blocks meet in one slot.
    void *b = MemDebug_Alloc(65, "alpha.c", 1234);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    std::memset(a, 0x5a, 100);
    EXPECT_EQ(MemDebug_IsCorrupt(a), 0);
    EXPECT_EQ(MemDebug_SlotCount(cls, 1234), before + 2);
    EXPECT_EQ(MemDebug_SlotCount(cls + 1, 1234), 0u);
    MemDebug_Free(a, "caller.c", 1);
    EXPECT_EQ(MemDebug_SlotCount(cls, 1234), before + 1);
    MemDebug_Free(b, "caller.c", 2);
    EXPECT_EQ(MemDebug_SlotCount(cls, 1234), before);
    MemDebug_Free(nullptr, "caller.c", 3);
    EXPECT_EQ(MemDebug_IsCorrupt(nullptr), 0);
    // Sizes that a 32-bit size field cannot hold are refused.
    EXPECT_EQ(MemDebug_Alloc(uint64_t{UINT32_MAX} + 1, "big.c", 1), nullptr);
    // Adding room for guards to this size would wrap around to a small number.
    EXPECT_EQ(MemDebug_Alloc(UINT64_MAX, "big.c", 1), nullptr);
    // Zero bytes still make a block with both guards.
    void *z = MemDebug_Alloc(0, "zero.c", 5);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(MemDebug_IsCorrupt(z), 0);
    MemDebug_Free(z, "caller.c", 4);
}

TEST_F(MemDebug, WithoutDebugBlocksTheShowsPrintOnlyHeadings)
{
    EXPECT_EQ(BaseTree_Run("show memory"), Stat({}));
    EXPECT_EQ(BaseTree_Run("show memory size 32"), Block("32"));
    // A size is rounded up to the limit of its class, here 100 to 128; one above 1073741824, or a
    // word such as "large", selects the open class.
    EXPECT_EQ(BaseTree_Run("show memory size 100"), Block("128"));
    EXPECT_EQ(BaseTree_Run("show memory size 2147483648"), Block(">1073741824"));
    EXPECT_EQ(BaseTree_Run("show memory size large"), Block(">1073741824"));
    std::string all;
    for (int k = 0; k < 26; ++k) all += Block(std::to_string(32u << k).c_str()) + "\r\n";
    all += Block(">1073741824");
    EXPECT_EQ(BaseTree_Run("show memory size all"), all);
    EXPECT_EQ(BaseTree_Run("show memory size all file x"), all);
    // The memory-debug commands are accepted and print nothing.
    EXPECT_EQ(BaseTree_Run("show memory-debug size 64"), "");
    EXPECT_EQ(BaseTree_Run("show memory-debug size all file y"), "");
    EXPECT_EQ(BaseTree_Run("show memory-debug line conflict"), "");
    EXPECT_EQ(BaseTree_Run("config-view;memory check"), "");
}

TEST_F(MemDebug, ShowsLinesAndFiltersByFile)
{
    // Lines 10 and 4106 share a slot, which names the later file.
    void *p1 = MemDebug_Alloc(20, "net_first.c", 10);
    // 4106 modulo 4096 is 10, and 20 and 30 bytes are both class 0, so this block joins the first
    // one's slot.
    void *p2 = MemDebug_Alloc(30, "net_second.c", 4106);
    void *p3 = MemDebug_Alloc(200, "disk.c", 77);
    void *p4 = MemDebug_Alloc(200, "net_third.c", 78);
    // Through the operations table the block lands in the same books: 5000 bytes is class 8, up to
    // 8192.
    void *p5 = ALLOC_Alloc(&MemDebug_AllocOps, 5000, "ops.c", 4095);
    ASSERT_TRUE(p1 && p2 && p3 && p4 && p5);
    EXPECT_EQ(MemDebug_SlotCount(0, 10), 2u);

    EXPECT_EQ(BaseTree_Run("show memory"), Stat({{0, 2}, {3, 2}, {8, 1}}));
    // The row prints the slot's number, 10, although the named file allocated at 4106.
    EXPECT_EQ(BaseTree_Run("show memory size 32"), Block("32", " 2       net_second.c(10) \r\n"));
    EXPECT_EQ(BaseTree_Run("show memory size 256"),
              Block("256", " 1       disk.c(77) \r\n 1       net_third.c(78) \r\n"));
    EXPECT_EQ(BaseTree_Run("show memory size 255 file net"), Block("256", " 1       net_third.c(78) \r\n"));
    EXPECT_EQ(BaseTree_Run("show memory size 256 file nothing"), Block("256"));
    EXPECT_EQ(BaseTree_Run("show memory size 8192"), Block("8192", " 1       ops.c(4095) \r\n"));

    const std::string all = BaseTree_Run("show memory size all file net");
    EXPECT_NE(all.find(Block("32", " 2       net_second.c(10) \r\n") + "\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find(Block("256", " 1       net_third.c(78) \r\n") + "\r\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("disk.c"), std::string::npos);
    EXPECT_EQ(all.find("ops.c"), std::string::npos);

    MemDebug_Free(p1, "t.c", 1);
    MemDebug_Free(p2, "t.c", 2);
    MemDebug_Free(p3, "t.c", 3);
    MemDebug_Free(p4, "t.c", 4);
    ALLOC_Free(&MemDebug_AllocOps, p5, "t.c", 5);
    // A slot whose count went back to 0 is not listed, though its file stays.
    EXPECT_EQ(BaseTree_Run("show memory"), Stat({}));
    EXPECT_EQ(BaseTree_Run("show memory size 32"), Block("32"));
}

// Random allocations and frees against a per-slot model.
TEST_F(MemDebug, ModelOfSlotCounts)
{
    std::mt19937 rng(134);
    struct Live {
        void *p;
        int cls, line;
        uint32_t size;
    };
    std::vector<Live> live;
    std::map<std::pair<int, int>, uint32_t> base, model;
    // Chosen around the wrap at 4096: 4096 and 65536 both fall on 0, 4097 on 1, 8191 and 65535 on
    // 4095, and 70000 on 368.
    const int lines[] = {1, 31, 32, 33, 4095, 4096, 4097, 8191, 65535, 65536, 70000};
    for (int l : lines)
        for (int c = 0; c < 12; ++c) base[{c, l % 4096}] = MemDebug_SlotCount(c, l);
    for (int i = 0; i < 4000; ++i) {
        if (live.empty() || rng() % 2) {
            const uint32_t size = rng() % 70000;
            const int line = lines[rng() % std::size(lines)];
            void *p = MemDebug_Alloc(size, "model.c", line);
            ASSERT_NE(p, nullptr);
            // A tail guard placed too early would be overwritten here and show up in the
            // corruption check before the free.
            std::memset(p, 0xee, size);
            const int cls = MemDebug_SizeClass(size);
            live.push_back({p, cls, line % 4096, size});
            ++model[{cls, line % 4096}];
        } else {
            const size_t at = rng() % live.size();
            ASSERT_EQ(MemDebug_IsCorrupt(live[at].p), 0);
            MemDebug_Free(live[at].p, "model.c", 0);
            --model[{live[at].cls, live[at].line}];
            live[at] = live.back();
            live.pop_back();
        }
    }
    for (auto &[key, count] : model) EXPECT_EQ(MemDebug_SlotCount(key.first, key.second), base[key] + count);
    for (auto &l : live) MemDebug_Free(l.p, "model.c", 0);
    for (auto &[key, count] : base) EXPECT_EQ(MemDebug_SlotCount(key.first, key.second), count);
}

TEST_F(MemDebug, LockIsTheModuleMutex)
{
    // While the lock is held another thread's allocation waits for it.
    std::atomic<bool> done{false};
    MemDebug_Lock();
    std::thread other([&done] {
        MemDebug_Free(MemDebug_Alloc(48, "other.c", 7), "other.c", 8);
        done = true;
    });
    // Time for the other thread to reach the lock. If it is slow to start, the check below still
    // passes, so a busy machine causes no false failure.
    usleep(100 * 1000);
    EXPECT_FALSE(done.load());
    // Has to come before the join, which would otherwise wait forever for a thread stuck on the
    // lock.
    MemDebug_Unlock();
    other.join();
    EXPECT_TRUE(done.load());
}

// No command tree here: death tests run first, before the other suites.
using MemDebugDeathTest = testing::Test;

// The threadsafe style re-runs the test program, which a user-mode emulator
// cannot do (the cross run names its emulator in OVLY_TEST_EMULATOR); there
// the child is forked instead.
void _death_style() { GTEST_FLAG_SET(death_test_style, std::getenv("OVLY_TEST_EMULATOR") ? "fast" : "threadsafe"); }

// The error messages go to standard output; the death tests send it to
// standard error, where the death matcher looks.
TEST_F(MemDebugDeathTest, DamagedTailGuardAborts)
{
    _death_style();
    auto *p = static_cast<unsigned char *>(MemDebug_Alloc(40, "owner.c", 321));
    ASSERT_NE(p, nullptr);
    p[40] = 0x11;  // one byte past the end
    EXPECT_EQ(MemDebug_IsCorrupt(p), 1);
    // The free runs in a child process, so the block stays live and damaged here. Byte 40 is the
    // first of the tail guard: 0xaabbccdd becomes 0xaabbcc11 where the low byte is stored first
    // and 0x11bbccdd where the high byte is, hence the two patterns.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            MemDebug_Free(p, "freer.c", 9);
        },
        "Mem Err: "
        "owner\\.c\\(321\\),size:40,level=1,headcheck:0xaabbccdd,tailcheck:0x(aabbcc11|11bbccdd),caller:freer\\.c\\("
        "9\\)");
    p[40] = reinterpret_cast<const unsigned char *>(&kGuardWord)[0];
    EXPECT_EQ(MemDebug_IsCorrupt(p), 0);
    // Last byte of the head guard, so it reads as 0x00bbccdd or 0xaabbcc00, again by byte order.
    p[-1] = 0;  // the head guard, just in front
    EXPECT_EQ(MemDebug_IsCorrupt(p), 1);
    EXPECT_DEATH(
        {
            dup2(2, 1);
            MemDebug_Free(p, "freer.c", 10);
        },
        "headcheck:0x(00bbccdd|aabbcc00),tailcheck:0xaabbccdd,caller:freer\\.c\\(10\\)");
    // Without the repaired guard the free below would end the whole test program.
    p[-1] = reinterpret_cast<const unsigned char *>(&kGuardWord)[3];
    MemDebug_Free(p, "freer.c", 11);
}

TEST_F(MemDebugDeathTest, DoubleFreeAborts)
{
    _death_style();
    // Both frees happen in the child. The message gives the block's own origin and the second
    // caller, so its record is still read after the first free.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            void *p = MemDebug_Alloc(16, "twice.c", 44);
            MemDebug_Free(p, "first.c", 1);
            MemDebug_Free(p, "second.c", 2);
        },
        "double free mem twice\\.c\\(44\\),size:16,caller:second\\.c\\(2\\)");
}
