/*
 * Checks the VBUF_ byte buffer, whose data is length bytes starting offset bytes into a block of
 * capacity bytes. The tests read and sometimes set these fields directly, so they pin where the
 * data lies and whether the block is kept, shifted or enlarged, as well as the content. Make
 * builds a chosen layout, Data reads the content back, and VBUF_Free releases the block at the
 * end. Fixed edge cases come first, then random edits applied side by side to a VBuf and a
 * std::string.
 */
#include "base/err_utl.h"
#include "base/vbuf_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// An empty VBuf may have no block, so the data pointer is not used when the length is 0.
std::string Data(const VBuf &vb)
{
    return vb.length ? std::string(reinterpret_cast<char *>(VBUF_GetData(&vb)), vb.length) : std::string();
}

// A VBuf holding text at the given head room inside a block of cap bytes.
VBuf Make(const std::string &text, uint64_t offset, uint64_t cap, uint32_t flags = 0)
{
    // Asking a zeroed VBuf for cap bytes allocates the block, after which offset and length are
    // overwritten to get the wanted layout. offset + text.size() must stay within cap, as the copy
    // goes straight into the block. The returned struct holds the block pointer, so the caller has
    // to free it.
    VBuf vb{};
    vb.flags = flags;
    EXPECT_EQ(VBUF_AddTailLength(&vb, cap), 0);
    vb.offset = offset;
    vb.length = text.size();
    std::memcpy(vb.block + offset, text.data(), text.size());
    return vb;
}

TEST(VBuf, GrowthRule)
{
    VBuf vb{};
    vb.flags = VBUF_FLAG_DOUBLE;
    ASSERT_EQ(VBUF_AddTailLength(&vb, 5), 0);
    EXPECT_EQ(vb.capacity, 8u);
    EXPECT_EQ(vb.length, 5u);
    VBUF_Free(&vb);
    EXPECT_EQ(vb.block, nullptr);
    // Freeing also clears the flags, so a VBuf that is used again needs VBUF_FLAG_DOUBLE set anew.
    EXPECT_EQ(vb.flags, 0u);

    ASSERT_EQ(VBUF_AddTailLength(&vb, 5), 0);
    EXPECT_EQ(vb.capacity, 5u);
    VBUF_Free(&vb);

    // Filling an empty VBuf allocates exactly, whatever the flag.
    vb.flags = VBUF_FLAG_DOUBLE;
    ASSERT_EQ(VBUF_CatBuf(&vb, "hello", 5), 0);
    EXPECT_EQ(vb.capacity, 5u);
    ASSERT_EQ(VBUF_CatBuf(&vb, "!", 1), 0);
    // Six bytes do not fit in 5, and the flag doubles the capacity to 10.
    EXPECT_EQ(vb.capacity, 10u);
    EXPECT_EQ(Data(vb), "hello!");
    VBUF_Free(&vb);
}

TEST(VBuf, HeadLength)
{
    VBuf vb = Make("payload", 10, 20);
    uint8_t *block = vb.block;
    ASSERT_EQ(VBUF_AddHeadLength(&vb, 4), 0);  // in place
    // The head room shrinks from 10 to 6 and the length grows from 7 to 11. The four new bytes
    // have no defined content, so the comparison starts after them.
    EXPECT_EQ(vb.offset, 6u);
    EXPECT_EQ(vb.length, 11u);
    EXPECT_EQ(vb.block, block);
    EXPECT_EQ(Data(vb).substr(4), "payload");
    VBUF_Free(&vb);

    vb = Make("payload", 0, 20);
    block = vb.block;
    ASSERT_EQ(VBUF_AddHeadLength(&vb, 4), 0);  // moves up by 4
    EXPECT_EQ(vb.offset, 0u);
    EXPECT_EQ(vb.block, block);
    EXPECT_EQ(Data(vb).substr(4), "payload");
    ASSERT_EQ(VBUF_PrependBuf(&vb, "hdr:", 4), 0);
    EXPECT_EQ(Data(vb).substr(0, 4), "hdr:");
    ASSERT_EQ(VBUF_AddHeadLength(&vb, 10), 0);  // grows exactly
    // The length is 7 + 4 + 4 = 15 by now, and 10 more make 25, which exceeds the 20 available.
    // Afterwards "hdr:" sits at 10, four unfilled bytes follow, and "payload" starts at 18.
    EXPECT_EQ(vb.capacity, 25u);
    EXPECT_EQ(Data(vb).substr(10, 4), "hdr:");
    EXPECT_EQ(Data(vb).substr(18), "payload");
    VBUF_Free(&vb);
}

TEST(VBuf, TailCompactsBeforeGrowing)
{
    VBuf vb = Make("0123456789", 100, 120);
    uint8_t *block = vb.block;
    // Only 10 bytes are free behind the data, but the 30 needed fit once the data moves to the
    // start of the block. The next call needs 30 + 91 = 121, one byte too many, and so has to
    // grow.
    ASSERT_EQ(VBUF_AddTailLength(&vb, 20), 0);
    EXPECT_EQ(vb.block, block);
    EXPECT_EQ(vb.offset, 0u);
    EXPECT_EQ(vb.capacity, 120u);
    EXPECT_EQ(Data(vb).substr(0, 10), "0123456789");
    ASSERT_EQ(VBUF_AddTailLength(&vb, 91), 0);
    EXPECT_EQ(vb.capacity, 121u);
    // 121 + UINT64_MAX wraps to 120, which would seem to fit, so the sum must be caught before it
    // is used.
    EXPECT_EQ(VBUF_AddTailLength(&vb, UINT64_MAX), RC_NO_MEMORY);
    EXPECT_EQ(vb.length, 121u);
    VBUF_Free(&vb);
}

TEST(VBuf, Insert)
{
    VBuf vb = Make("abcdef", 2, 8);
    ASSERT_EQ(VBUF_InsertBuf(&vb, 3, "XY", 2), 0);
    EXPECT_EQ(Data(vb), "abcXYdef");
    ASSERT_EQ(VBUF_InsertBuf(&vb, 8, "!", 1), 0);  // at the length: a tail add
    EXPECT_EQ(Data(vb), "abcXYdef!");
    ASSERT_EQ(VBUF_InsertBuf(&vb, 0, ">", 1), 0);
    EXPECT_EQ(Data(vb), ">abcXYdef!");
    // A plain copy of the fields, compared afterwards to show that the refused insert changed none
    // of them. Position 11 is one past the length of 10.
    VBuf before = vb;
    EXPECT_EQ(VBUF_Insert(&vb, 11, 1), RC_ERROR);
    EXPECT_STREQ(ERR_GetInfo(), "Insert out of range");
    EXPECT_EQ(std::memcmp(&before, &vb, sizeof(vb)), 0);
    VBUF_Free(&vb);
}

TEST(VBuf, CopyAndLengths)
{
    VBuf vb = Make("abc", 3, 16);
    uint8_t *block = vb.block;
    ASSERT_EQ(VBUF_CpyBuf(&vb, "", 0), 0);
    // Copying zero bytes empties the VBuf and resets the offset, but keeps the block for later
    // use.
    EXPECT_EQ(vb.length, 0u);
    EXPECT_EQ(vb.offset, 0u);
    EXPECT_EQ(vb.block, block);
    ASSERT_EQ(VBUF_CpyBuf(&vb, "0123456789abcdefXYZ", 19), 0);  // exact new block
    EXPECT_EQ(vb.capacity, 19u);

    EXPECT_EQ(VBUF_SetDataLength(&vb, 20), RC_OUT_OF_RANGE);
    EXPECT_EQ(VBUF_SetDataLength(&vb, 5), 0);
    EXPECT_EQ(Data(vb), "01234");
    // 5 + 15 = 20 exceeds the capacity of 19, while 14 just fits. These calls adjust the length
    // within the block and do not enlarge it.
    EXPECT_EQ(VBUF_AddDataLength(&vb, 15), RC_OUT_OF_RANGE);
    EXPECT_EQ(vb.length, 5u);
    EXPECT_EQ(VBUF_AddDataLength(&vb, 14), 0);
    EXPECT_EQ(VBUF_AddDataLength(&vb, UINT64_MAX), RC_OUT_OF_RANGE);

    VBuf other{};
    ASSERT_EQ(VBUF_CpyVBuf(&other, &vb), 0);
    ASSERT_EQ(VBUF_CatVBuf(&other, &vb), 0);
    EXPECT_EQ(Data(other), Data(vb) + Data(vb));
    VBUF_Free(&other);
    VBUF_Free(&vb);
}

TEST(VBuf, CompareAndOffset)
{
    VBuf a = Make("abc", 1, 8);
    EXPECT_EQ(VBUF_CmpBuf(&a, "abcd", 4), 0);  // only 3 bytes compared
    EXPECT_EQ(VBUF_CmpBuf(&a, "abd", 3), 'c' - 'd');
    VBuf b = Make("ab", 0, 4);
    EXPECT_EQ(VBUF_CmpVBuf(&a, &b), 0);
    EXPECT_EQ(VBUF_CmpVBuf(nullptr, nullptr), 0);
    EXPECT_EQ(VBUF_CmpVBuf(nullptr, &b), -1);
    EXPECT_EQ(VBUF_CmpVBuf(&a, nullptr), 1);

    EXPECT_EQ(VBUF_GetOffset(&a, a.block + 1), 0);
    EXPECT_EQ(VBUF_GetOffset(&a, a.block + 3), 2);
    // Offsets count from the start of the data, which occupies block positions 1 to 3. Position 4
    // is just past it and position 0 is head room, so both give -1.
    EXPECT_EQ(VBUF_GetOffset(&a, a.block + 4), -1);
    EXPECT_EQ(VBUF_GetOffset(&a, a.block), -1);
    VBUF_Free(&a);
    VBUF_Free(&b);
}

// Appending, prepending or inserting a VBuf's own bytes works although the
// block moves while room is made.
TEST(VBuf, SourceInsideItself)
{
    VBuf vb = Make("abcd", 0, 4);
    ASSERT_EQ(VBUF_CatBuf(&vb, VBUF_GetData(&vb), 4), 0);
    EXPECT_EQ(Data(vb), "abcdabcd");
    ASSERT_EQ(VBUF_PrependBuf(&vb, VBUF_GetData(&vb) + 6, 2), 0);
    EXPECT_EQ(Data(vb), "cdabcdabcd");
    // The source "cda" spans the insert position 2, so opening the gap moves its third byte away
    // from the other two. The inserted text must still be the original "cda".
    ASSERT_EQ(VBUF_InsertBuf(&vb, 2, VBUF_GetData(&vb), 3), 0);
    EXPECT_EQ(Data(vb), "cdcdaabcdabcd");
    ASSERT_EQ(VBUF_CpyBuf(&vb, VBUF_GetData(&vb) + 2, 4), 0);
    EXPECT_EQ(Data(vb), "cdaa");
    VBUF_Free(&vb);
}

// Random edits against a std::string, with the capacity invariant.
TEST(VBuf, Model)
{
    for (uint32_t seed = 1; seed <= 8; seed++) {
        std::mt19937 rng(seed);
        // Both ends are included, so a position can equal the length, a consume can take the whole
        // content, and pick(5) reaches the six cases.
        auto pick = [&](uint64_t hi) { return std::uniform_int_distribution<uint64_t>(0, hi)(rng); };
        VBuf vb{};
        vb.flags = seed & 1;
        std::string model;
        char c = 'a';
        auto text = [&](size_t n) {
            std::string s;
            for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + (c++ % 26));
            return s;
        };
        for (int step = 0; step < 2000; step++) {
            std::string t = text(pick(40));
            switch (pick(5)) {
            case 0:
                ASSERT_EQ(VBUF_CatBuf(&vb, t.data(), uint32_t(t.size())), 0);
                model += t;
                break;
            case 1:
                ASSERT_EQ(VBUF_PrependBuf(&vb, t.data(), t.size()), 0);
                model = t + model;
                break;
            case 2: {
                uint64_t pos = pick(model.size());
                ASSERT_EQ(VBUF_InsertBuf(&vb, pos, t.data(), t.size()), 0);
                model.insert(pos, t);
                break;
            }
            case 3: {  // consume from the head
                uint64_t n = pick(model.size());
                // Moving the fields by hand creates head room, which later prepends can use and
                // later appends can reclaim by shifting the data.
                vb.offset += n;
                vb.length -= n;
                model.erase(0, n);
                break;
            }
            case 4:
                // The new length is at most the current one, because growing this way would expose
                // bytes the model knows nothing about.
                ASSERT_EQ(VBUF_SetDataLength(&vb, pick(model.size())), 0);
                model.resize(vb.length);
                break;
            case 5:
                // The copy resets both sides and runs in about one of 21 such picks, so the
                // content has time to grow between resets.
                if (pick(20) == 0) {
                    ASSERT_EQ(VBUF_CpyBuf(&vb, t.data(), uint32_t(t.size())), 0);
                    model = t;
                }
                break;
            }
            ASSERT_LE(vb.offset + vb.length, vb.capacity);
            ASSERT_EQ(Data(vb), model) << "seed " << seed << " step " << step;
        }
        VBUF_Free(&vb);
    }
}

}  // namespace
