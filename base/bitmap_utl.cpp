/*
 * Keeps bits in an array of 32-bit words, bit i being bit i % 32 of word i / 32, and sets,
 * searches, counts and combines them. Searches and walks go through one word-skipping finder,
 * which serves both Bitmap records and bare word arrays with a limit. Whole-word operations may
 * set bits past nbits in the last word, so searches check their result against the limit. Nothing
 * here locks, so callers sharing a bitmap must serialise their changes.
 */
#include "base/bitmap_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr const char *kFile = "bitmap_utl.c";

// Rounds up, so 33 bits take 2 words. The sum is done in 64 bits because nbits near the 32-bit
// maximum would wrap.
uint32_t _nwords(uint32_t nbits) { return static_cast<uint32_t>((uint64_t{nbits} + 31) / 32); }

// Lowest bit in [start, limit) whose value is `set`, or -1. Whole words that
// cannot hold such a bit are passed over without looking at their bits.
int64_t _find(const uint32_t *words, uint64_t limit, uint64_t start, bool set)
{
    if (!words || start >= limit) return -1;
    uint64_t last_word = (limit - 1) / 32;
    uint64_t w = start / 32;
    uint32_t x = set ? words[w] : ~words[w];
    // Drops the bits below start in the first word only. For start 35 the word is 1 and the mask
    // clears its lowest 3 bits.
    x &= ~uint32_t{0} << (start % 32);
    for (;;) {
        if (x) {
            uint64_t bit = w * 32 + static_cast<unsigned>(std::countr_zero(x));
            // The last word can hold matching bits past the limit. This is the lowest match, so if
            // it is too high there is no valid one.
            return bit < limit ? static_cast<int64_t>(bit) : -1;
        }
        if (++w > last_word) return -1;
        x = set ? words[w] : ~words[w];
    }
}

// A negative result from fn stops the walk and is returned; other results are ignored. The words
// are read again after each call, so changes fn makes to later bits are seen.
int _walk(const uint32_t *words, uint64_t limit, BitmapWalkFn fn, void *user, bool set)
{
    if (!fn) return 0;
    for (int64_t i = _find(words, limit, 0, set); i >= 0; i = _find(words, limit, static_cast<uint64_t>(i) + 1, set)) {
        int rc = fn(static_cast<uint64_t>(i), user);
        if (rc < 0) return rc;
    }
    return 0;
}

uint64_t _count_set(const uint32_t *words, uint64_t limit)
{
    if (!words) return 0;
    uint64_t n = 0;
    uint64_t full = limit / 32;
    for (uint64_t w = 0; w < full; w++) n += static_cast<unsigned>(std::popcount(words[w]));
    // Masks off bits past the limit: for limit 40, word 0 is counted whole and word 1 through
    // 0xFF. A multiple of 32 skips this, as words[full] would lie past the end.
    if (limit % 32) n += static_cast<unsigned>(std::popcount(words[full] & ((uint32_t{1} << (limit % 32)) - 1)));
    return n;
}

// End of [start, start + count) clipped to nbits, without wrapping.
uint64_t _range_end(const Bitmap *bm, uint64_t start, uint64_t count)
{
    // Needs start <= nbits or the subtraction wraps; callers check that first. Comparing count
    // with the room left avoids overflow in start + count.
    uint64_t room = bm->nbits - start;
    return start + std::min(count, room);
}

void _put_range(Bitmap *bm, uint64_t start, uint64_t end, bool set)
{
    uint64_t i = start;
    // Single bits up to a word boundary, whole words, then the tail bits.
    for (; i < end && i % 32; i++) BITMAP_PutBit(bm, i, set);
    // For [30, 100) the loop above does bits 30 and 31, this one words 1 and 2, and the last one
    // bits 96 to 99.
    for (; i + 32 <= end; i += 32) bm->words[i / 32] = set ? ~uint32_t{0} : 0;
    for (; i < end; i++) BITMAP_PutBit(bm, i, set);
}

// Words past the end read as zero, so bitmaps of different sizes can be combined.
uint32_t _word(const Bitmap *bm, uint32_t i) { return i < bm->nwords ? bm->words[i] : 0; }

template <typename Op>
void _combine(const Bitmap *a, const Bitmap *b, Bitmap *dst, Op op)
{
    // The size of dst decides how much is written; a longer source is cut. Each word is read
    // before it is written, so dst may also be a source.
    for (uint32_t i = 0; i < dst->nwords; i++) dst->words[i] = op(_word(a, i), _word(b, i));
}

}  // namespace

int BITMAP_Create(Bitmap *bm, uint32_t nbits)
{
    if (!bm) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    }
    // Any earlier words pointer is forgotten here, so a bitmap that is in use must be destroyed
    // first.
    std::memset(bm, 0, sizeof(*bm));
    uint32_t nwords = _nwords(nbits);
    // Asks for at least one word, so a bitmap of 0 bits still gets a real block.
    auto *words = static_cast<uint32_t *>(MEM_Malloc(uint64_t{std::max(nwords, 1u)} * 4, kFile, __LINE__));
    if (!words) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    std::memset(words, 0, size_t{nwords} * 4);
    bm->words = words;
    bm->nbits = nbits;
    bm->nwords = nwords;
    return 0;
}

// Uses storage supplied by the caller, which must hold nbits rounded up to whole words; all of it
// is zeroed.
void BITMAP_Init(Bitmap *bm, uint32_t nbits, uint32_t *words)
{
    bm->words = words;
    bm->nbits = nbits;
    bm->nwords = _nwords(nbits);
    bm->cursor = 0;
    if (words) std::memset(words, 0, size_t{bm->nwords} * 4);
}

void BITMAP_ZeroRecord(Bitmap *bm) { std::memset(bm, 0, sizeof(*bm)); }

int BITMAP_Destroy(Bitmap *bm)
{
    if (!bm) return 0;
    MEM_Free(bm->words, kFile, __LINE__);
    bm->words = nullptr;
    bm->nbits = 0;
    bm->nwords = 0;
    return 0;
}

void BITMAP_PutBit(Bitmap *bm, uint64_t index, int flag)
{
    // An index out of range is ignored here and reads as 0 in BITMAP_TestBit.
    if (index >= bm->nbits) return;
    uint32_t bit = uint32_t{1} << (index % 32);
    if (flag)
        bm->words[index / 32] |= bit;
    else
        bm->words[index / 32] &= ~bit;
}

int BITMAP_TestBit(const Bitmap *bm, uint64_t index)
{
    if (index >= bm->nbits) return 0;
    return (bm->words[index / 32] >> (index % 32)) & 1;
}

// Only a start out of range is an error; a count that runs past the end is clipped.
int BITMAP_SetRange(Bitmap *bm, uint64_t start, uint64_t count)
{
    if (start >= bm->nbits) return RC_OUT_OF_RANGE;
    _put_range(bm, start, _range_end(bm, start, count), true);
    return 0;
}

int BITMAP_ClearRange(Bitmap *bm, uint64_t start, uint64_t count)
{
    if (start >= bm->nbits) return RC_OUT_OF_RANGE;
    _put_range(bm, start, _range_end(bm, start, count), false);
    return 0;
}

int BITMAP_FillWords(Bitmap *bm, uint32_t first, uint32_t count)
{
    if (first >= bm->nwords) return RC_OUT_OF_RANGE;
    std::memset(bm->words + first, 0xFF, size_t{std::min(count, bm->nwords - first)} * 4);
    return 0;
}

int BITMAP_ZeroWords(Bitmap *bm, uint32_t first, uint32_t count)
{
    if (first >= bm->nwords) return RC_OUT_OF_RANGE;
    std::memset(bm->words + first, 0, size_t{std::min(count, bm->nwords - first)} * 4);
    return 0;
}

void BITMAP_ClearAll(Bitmap *bm)
{
    if (bm->words) std::memset(bm->words, 0, size_t{bm->nwords} * 4);
}

void BITMAP_ZeroAll(Bitmap *bm) { BITMAP_ClearAll(bm); }

// True when no zero bit is found in the clipped range, so a count of 0 gives 1. A start at or past
// nbits gives 0, which also makes an empty bitmap not full.
int BITMAP_IsRangeSet(const Bitmap *bm, uint64_t start, uint64_t count)
{
    if (start >= bm->nbits) return 0;
    uint64_t end = _range_end(bm, start, count);
    int64_t zero = _find(bm->words, end, start, false);
    return zero < 0 ? 1 : 0;
}

int BITMAP_IsFull(const Bitmap *bm) { return BITMAP_IsRangeSet(bm, 0, bm->nbits); }

int64_t BITMAP_FirstSet(const Bitmap *bm) { return _find(bm->words, bm->nbits, 0, true); }

int64_t BITMAP_SetFrom(const Bitmap *bm, uint64_t start) { return BITMAP_FindSetFrom(bm->words, bm->nbits, start); }

int64_t BITMAP_FirstZero(const Bitmap *bm) { return BITMAP_FindFirstZero(bm->words, bm->nbits); }

int64_t BITMAP_ZeroFrom(const Bitmap *bm, uint64_t start) { return BITMAP_FindZeroFrom(bm->words, bm->nbits, start); }

// Searches from the cursor to the end, then from 0 up to the cursor. With 4 bits, cursor 2 and
// bits 2 and 3 set, the second search returns 0 if that bit is clear and the cursor becomes 1. The
// bit itself is not set; the caller does that.
int64_t BITMAP_NextZeroRotating(Bitmap *bm)
{
    int64_t r = _find(bm->words, bm->nbits, bm->cursor, false);
    if (r < 0) r = _find(bm->words, std::min<uint64_t>(bm->cursor, bm->nbits), 0, false);
    if (r < 0) return -1;
    uint64_t next = static_cast<uint64_t>(r) + 1;
    bm->cursor = next < bm->nbits ? static_cast<uint32_t>(next) : 0;
    return r;
}

int64_t BITMAP_FirstSetNotIn(const Bitmap *bm, const Bitmap *other)
{
    for (uint32_t w = 0; w < bm->nwords; w++) {
        // Where other is shorter its missing words count as zero, so set bits of bm there qualify.
        uint32_t x = bm->words[w] & ~_word(other, w);
        if (x) {
            uint64_t bit = uint64_t{w} * 32 + static_cast<unsigned>(std::countr_zero(x));
            return bit < bm->nbits ? static_cast<int64_t>(bit) : -1;
        }
    }
    return -1;
}

int64_t BITMAP_FirstZeroInBoth(const Bitmap *bm, const Bitmap *other)
{
    for (uint32_t w = 0; w < bm->nwords; w++) {
        uint32_t x = ~(bm->words[w] | _word(other, w));
        if (x) {
            uint64_t bit = uint64_t{w} * 32 + static_cast<unsigned>(std::countr_zero(x));
            return bit < bm->nbits ? static_cast<int64_t>(bit) : -1;
        }
    }
    return -1;
}

void BITMAP_Copy(const Bitmap *src, Bitmap *dst)
{
    _combine(src, src, dst, [](uint32_t a, uint32_t) { return a; });
}

void BITMAP_Not(const Bitmap *src, Bitmap *dst)
{
    // Inverts whole words, including those past the end of src, which become all ones in a longer
    // dst.
    _combine(src, src, dst, [](uint32_t a, uint32_t) { return ~a; });
}

void BITMAP_Or(const Bitmap *a, const Bitmap *b, Bitmap *dst)
{
    _combine(a, b, dst, [](uint32_t x, uint32_t y) { return x | y; });
}

void BITMAP_And(const Bitmap *a, const Bitmap *b, Bitmap *dst)
{
    _combine(a, b, dst, [](uint32_t x, uint32_t y) { return x & y; });
}

void BITMAP_Xor(const Bitmap *a, const Bitmap *b, Bitmap *dst)
{
    _combine(a, b, dst, [](uint32_t x, uint32_t y) { return x ^ y; });
}

int64_t BITMAP_FindFirstZero(const uint32_t *words, uint64_t limit) { return _find(words, limit, 0, false); }

int64_t BITMAP_FindZeroFrom(const uint32_t *words, uint64_t limit, uint64_t start)
{
    return _find(words, limit, start, false);
}

int64_t BITMAP_FindNextZero(const uint32_t *words, uint64_t limit, uint64_t prev)
{
    return _find(words, limit, prev + 1, false);
}

int64_t BITMAP_FindSetFrom(const uint32_t *words, uint64_t limit, uint64_t start)
{
    return _find(words, limit, start, true);
}

int64_t BITMAP_FindNextSet(const uint32_t *words, uint64_t limit, uint64_t prev)
{
    return _find(words, limit, prev + 1, true);
}

int BITMAP_WalkZero(const uint32_t *words, uint64_t limit, BitmapWalkFn fn, void *user)
{
    return _walk(words, limit, fn, user, false);
}

int BITMAP_WalkSet(const uint32_t *words, uint64_t limit, BitmapWalkFn fn, void *user)
{
    return _walk(words, limit, fn, user, true);
}

uint64_t BITMAP_CountZero(const uint32_t *words, uint64_t limit)
{
    // NULL words give 0, not limit, in line with the searches, which find nothing in them.
    return words ? limit - _count_set(words, limit) : 0;
}

uint64_t BITMAP_CountSet(const uint32_t *words, uint64_t limit) { return _count_set(words, limit); }
