// Flat bitmaps of 32-bit words, and scans over bare word arrays.
//
// Bit i is bit (i % 32) of word i / 32. Indexes, starts and results are
// 64-bit; a search that finds nothing gives -1.
#pragma once

#include <cstdint>

struct Bitmap {
    uint32_t *words;
    uint32_t nbits;
    uint32_t nwords;  // (nbits + 31) / 32
    uint32_t cursor;  // where the next BITMAP_NextZeroRotating starts
};

// Allocates nwords zeroed words. 0, -11 (null record), -10 (no memory,
// words stays null); failures are recorded.
int BITMAP_Create(Bitmap *bm, uint32_t nbits);
// Uses the caller's memory of (nbits + 31) / 32 words, zeroing it. A bitmap
// made this way is never passed to BITMAP_Destroy.
void BITMAP_Init(Bitmap *bm, uint32_t nbits, uint32_t *words);
void BITMAP_ZeroRecord(Bitmap *bm);
// Frees the words of a BITMAP_Create bitmap; the record reads as empty. 0.
int BITMAP_Destroy(Bitmap *bm);

// Sets (flag non-zero) or clears one bit; an index at or beyond nbits is ignored.
void BITMAP_PutBit(Bitmap *bm, uint64_t index, int flag);
int BITMAP_TestBit(const Bitmap *bm, uint64_t index);
// Bits [start, min(nbits, start + count)); 0, or -8 when start is not below nbits.
int BITMAP_SetRange(Bitmap *bm, uint64_t start, uint64_t count);
int BITMAP_ClearRange(Bitmap *bm, uint64_t start, uint64_t count);
// min(count, nwords - first) whole words; 0, or -8 when first is not below nwords.
int BITMAP_FillWords(Bitmap *bm, uint32_t first, uint32_t count);
int BITMAP_ZeroWords(Bitmap *bm, uint32_t first, uint32_t count);
void BITMAP_ClearAll(Bitmap *bm);
void BITMAP_ZeroAll(Bitmap *bm);

// 1 when every bit of [start, min(nbits, start + count)) is set; 0 otherwise
// and when start is not below nbits.
int BITMAP_IsRangeSet(const Bitmap *bm, uint64_t start, uint64_t count);
int BITMAP_IsFull(const Bitmap *bm);

int64_t BITMAP_FirstSet(const Bitmap *bm);
int64_t BITMAP_SetFrom(const Bitmap *bm, uint64_t start);
int64_t BITMAP_FirstZero(const Bitmap *bm);
int64_t BITMAP_ZeroFrom(const Bitmap *bm, uint64_t start);
// The lowest clear bit at or after the cursor, else the lowest before it; the
// cursor moves behind the result (to 0 past the end). The bit is not set.
// -1 with the cursor unchanged when every bit is set.
int64_t BITMAP_NextZeroRotating(Bitmap *bm);
// Lowest index below bm's nbits set in bm and clear in other / clear in both.
// Bits beyond other's own words count as clear.
int64_t BITMAP_FirstSetNotIn(const Bitmap *bm, const Bitmap *other);
int64_t BITMAP_FirstZeroInBoth(const Bitmap *bm, const Bitmap *other);

// Word-wise logic over the destination's nwords words. Words a source does
// not have read as 0, so bitmaps of different sizes combine as bit sets.
void BITMAP_Copy(const Bitmap *src, Bitmap *dst);
void BITMAP_Not(const Bitmap *src, Bitmap *dst);
void BITMAP_Or(const Bitmap *a, const Bitmap *b, Bitmap *dst);
void BITMAP_And(const Bitmap *a, const Bitmap *b, Bitmap *dst);
void BITMAP_Xor(const Bitmap *a, const Bitmap *b, Bitmap *dst);

// Scans over a bare array covering `limit` bits; a limit of 0 finds nothing.
int64_t BITMAP_FindFirstZero(const uint32_t *words, uint64_t limit);
// -1 when start is not below limit.
int64_t BITMAP_FindZeroFrom(const uint32_t *words, uint64_t limit, uint64_t start);
// From prev + 1; a prev of UINT64_MAX starts at 0.
int64_t BITMAP_FindNextZero(const uint32_t *words, uint64_t limit, uint64_t prev);
int64_t BITMAP_FindSetFrom(const uint32_t *words, uint64_t limit, uint64_t start);
int64_t BITMAP_FindNextSet(const uint32_t *words, uint64_t limit, uint64_t prev);

// Calls fn for every clear / set bit below limit in ascending order; returns
// fn's first negative result, else 0.
using BitmapWalkFn = int (*)(uint64_t index, void *user);
int BITMAP_WalkZero(const uint32_t *words, uint64_t limit, BitmapWalkFn fn, void *user);
int BITMAP_WalkSet(const uint32_t *words, uint64_t limit, BitmapWalkFn fn, void *user);
uint64_t BITMAP_CountZero(const uint32_t *words, uint64_t limit);
uint64_t BITMAP_CountSet(const uint32_t *words, uint64_t limit);
