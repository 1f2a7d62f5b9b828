// One contiguous growable run of bytes with a movable start, so bytes can be
// added at the tail, put in front of the data without moving it (while the
// head room lasts), inserted, and consumed from the head. Sizes are 64-bit.
//
// A VBuf has no constructor: its owner embeds it zero-filled and sets
// VBUF_FLAG_DOUBLE for doubling growth; VBUF_Free releases it.
#pragma once

#include <cstdint>

struct VBuf {
    uint64_t capacity;  // bytes allocated in block
    uint64_t length;    // bytes of data: block[offset, offset + length)
    uint64_t offset;    // head room
    uint32_t flags;
    uint8_t *block;
};

enum { VBUF_FLAG_DOUBLE = 1 };  // growth doubles the capacity, else it is exact

inline uint8_t *VBUF_GetData(const VBuf *vb) { return vb->block ? vb->block + vb->offset : nullptr; }
inline uint64_t VBUF_GetLength(const VBuf *vb) { return vb->length; }
inline uint64_t VBUF_GetHeadRoom(const VBuf *vb) { return vb->offset; }
inline uint64_t VBUF_GetTailRoom(const VBuf *vb) { return vb->capacity - vb->offset - vb->length; }

// Frees the block and zero-fills the record.
void VBUF_Free(VBuf *vb);

// Content. 0 or -10; the source may lie inside the VBuf itself.
// Replaces the content; a block too small is replaced by one of exactly n bytes.
int VBUF_CpyBuf(VBuf *vb, const void *data, uint32_t n);
// Appends; an empty VBuf is filled as VBUF_CpyBuf does.
int VBUF_CatBuf(VBuf *vb, const void *data, uint32_t n);
int VBUF_CpyVBuf(VBuf *dst, const VBuf *src);
int VBUF_CatVBuf(VBuf *dst, const VBuf *src);
// memcmp of the data with data over min(n, length) bytes: a prefix compares equal.
int VBUF_CmpBuf(const VBuf *vb, const void *data, uint64_t n);
// 0 when both are null, -1 when only a is, 1 when only b is, else VBUF_CmpBuf.
int VBUF_CmpVBuf(const VBuf *a, const VBuf *b);
// Offset of p from the data start when it lies inside the data, else -1.
int64_t VBUF_GetOffset(const VBuf *vb, const void *p);

// Lengths.
// Sets the length when offset + n fits the capacity; else -8.
int VBUF_SetDataLength(VBuf *vb, uint64_t n);
// Counts n bytes the caller has written into the tail room; -8 when they do not fit.
int VBUF_AddDataLength(VBuf *vb, uint64_t n);
// n more uninitialised bytes at the tail, compacting before growing. 0 or -10.
int VBUF_AddTailLength(VBuf *vb, uint64_t n);
// n more uninitialised bytes at the head, in place while the head room lasts. 0 or -10.
int VBUF_AddHeadLength(VBuf *vb, uint64_t n);
int VBUF_PrependBuf(VBuf *vb, const void *data, uint64_t n);
// A gap of n uninitialised bytes before data position pos. 0, -1 (pos past the end) or -10.
int VBUF_Insert(VBuf *vb, uint64_t pos, uint64_t n);
int VBUF_InsertBuf(VBuf *vb, uint64_t pos, const void *data, uint64_t n);
