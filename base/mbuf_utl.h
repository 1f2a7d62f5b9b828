// Chained packet buffers: the bytes lie in a list of segments, each a run
// inside a 2048-byte cluster, so packets grow at both ends without copying,
// are cut anywhere, split and copied by byte range, and made contiguous only
// where a parser needs it. An MBuf belongs to one thread at a time; nothing
// here takes a lock.
#pragma once

#include "base/list_utl.h"

#include <cstddef>
#include <cstdint>

enum { MBUF_CLUSTER_SIZE = 2048 };

// One storage block. Every cluster has exactly one holding segment, so refs
// stays 1 and the cluster goes with its segment.
struct MBufCluster {
    uint32_t size;  // always MBUF_CLUSTER_SIZE
    uint32_t refs;
    uint8_t *block;  // MBUF_CLUSTER_SIZE bytes, allocated apart from the record
};

// One run of bytes: block <= data and data + len <= block + size.
struct MBufSeg {
    ListNode node;  // prev, next in data order; owner is the MBuf's segs
    uint8_t *data;
    uint32_t len;
    MBufCluster *cluster;
};

struct MBuf {
    MBuf *qnext;    // free for the owner's own queues; never touched here
    ListHead segs;  // segs.count is the number of segments
    uint32_t len;   // always the sum of the segment lengths
    uint8_t type;
    uint8_t area[79];  // the owner's protocol area, zeroed at creation
    void *user;
    void (*on_free)(void *user);
    // Gives a copy or split its own user word; non-zero refuses it.
    int (*on_dup)(void *user, void **new_user);
};

static_assert(offsetof(MBufSeg, node) == 0, "a segment is reached from its list node");

// A byte position while walking; a null seg means the end.
struct MBufIter {
    MBufSeg *seg;
    uint32_t offset;
};

inline uint32_t MBUF_GetLength(const MBuf *m) { return m->len; }
inline uint32_t MBUF_GetSegCount(const MBuf *m) { return m->segs.count; }
inline MBufSeg *MBUF_FirstSeg(const MBuf *m) { return reinterpret_cast<MBufSeg *>(LIST_First(&m->segs)); }
inline MBufSeg *MBUF_LastSeg(const MBuf *m) { return reinterpret_cast<MBufSeg *>(LIST_Last(&m->segs)); }
inline MBufSeg *MBUF_NextSeg(const MBufSeg *s) { return reinterpret_cast<MBufSeg *>(LIST_Next(&s->node)); }
inline MBufSeg *MBUF_PrevSeg(const MBufSeg *s) { return reinterpret_cast<MBufSeg *>(LIST_Prev(&s->node)); }
inline uint32_t MBUF_SegHeadRoom(const MBufSeg *s) { return static_cast<uint32_t>(s->data - s->cluster->block); }
inline uint32_t MBUF_SegTailRoom(const MBufSeg *s)
{
    return static_cast<uint32_t>(s->cluster->block + MBUF_CLUSTER_SIZE - s->data) - s->len;
}

// A cluster for MBUF_CreateOnCluster/MBUF_AddCluster, which take it over;
// MBUF_FreeCluster is for one that was never handed over. Null when out of memory.
MBufCluster *MBUF_AllocCluster();
void MBUF_FreeCluster(MBufCluster *c);

// Creation and release. Creators return null on failure and record nothing.
MBuf *MBUF_Create(int type, uint32_t headroom);  // one empty segment; null for headroom > 2048
MBuf *MBUF_CreateFromBuf(uint32_t headroom, const void *data, uint32_t len, int type);
MBuf *MBUF_CreateWithSpace(int type, uint32_t headroom, uint32_t n);
// Takes over c (on success only) with its bytes [offset, offset + len);
// null when the range does not fit the cluster.
MBuf *MBUF_CreateOnCluster(MBufCluster *c, uint32_t offset, uint32_t len, int type);
void MBUF_Free(MBuf *m);

// Results: 0 on success, else a negative code recorded with ERR_Set under
// "mbuf_utl" (-11 null MBuf or bytes, -13 bad argument, -10 no memory, and
// the codes named below).

// Growing. New space from the block and space operations is uninitialised.
// 0 or -10 (also for a length that would pass 4 GiB).
int MBUF_AppendBlock(MBuf *m, uint32_t n);
int MBUF_PrependBlock(MBuf *m, uint32_t n);
int MBUF_AppendSpace(MBuf *m, uint32_t n);
int MBUF_PrependSpace(MBuf *m, uint32_t n);
// 0, -11, or as MBUF_CopyFromBufToMbuf (PrependData: or as PrependSpace).
int MBUF_AppendData(MBuf *m, const void *p, uint32_t n);
int MBUF_PrependData(MBuf *m, const void *p, uint32_t n);
// Overwrites from offset and grows where the bytes run past the end.
// 0, -11, -13 (n is 0), -7 (offset above the length) or -10.
int MBUF_CopyFromBufToMbuf(MBuf *m, uint32_t offset, const void *p, uint32_t n);
// 0, -11, -13 (n is 0), -7 (offset above the length) or -10.
int MBUF_InsertBuf(MBuf *m, uint32_t offset, const void *p, uint32_t n);
// Appends a segment that takes over c (on success only): 0, -11, -13 when
// the range does not fit the cluster, or -10.
int MBUF_AddCluster(MBuf *m, MBufCluster *c, uint32_t offset, uint32_t len);

// Shrinking and splitting. The cuts at the ends take at most the length and
// always return 0.
int MBUF_CutHead(MBuf *m, uint32_t n);
int MBUF_CutTail(MBuf *m, uint32_t n);
// 0, or -1 when offset is not below the length or fewer than n bytes follow.
int MBUF_CutPart(MBuf *m, uint32_t offset, uint32_t n);
MBuf *MBUF_SplitHead(MBuf *m, uint32_t n);

// Copying out. A copy or split gets its user word from the source's on_dup.
// 0, -11, or -2 when the range reaches past the end.
int MBUF_CopyFromMbufToBuf(MBuf *m, uint32_t offset, uint32_t n, void *buf);
MBuf *MBUF_CopyPartWithHeadroom(MBuf *m, uint32_t offset, uint32_t n, uint32_t headroom);
MBuf *MBUF_CopyPart(MBuf *m, uint32_t offset, uint32_t n);
// A NUL-terminated heap copy of the range, also stored in *out; free it with MBUF_FreeDup.
char *MBUF_DupRange(MBuf *m, uint32_t offset, uint32_t n, char **out);
// n contiguous bytes at offset: a view into the first segment (*out null) or
// a heap copy (also in *out) to be given to MBUF_FreeDup.
char *MBUF_GetDataPtr(MBuf *m, uint32_t offset, uint32_t n, char **out);
void MBUF_FreeDup(char *copy);

// Contiguity and packing.
// The first n bytes into the first segment: 0, -11, -8 (n above the length),
// -16 (no segment), -7 (n above one cluster) or -10.
int _MBUF_MakeContinue(MBuf *m, uint32_t n);
void MBUF_MergeSmallSegs(MBuf *m);
// Every segment moved to the start of its block: 0 or -10.
int _MBUF_Compress(MBuf *m);

// Bytes in place.
uint8_t *MBUF_GetByteAt(MBuf *m, uint32_t offset, MBufIter *it);
uint8_t *MBUF_NextByte(MBuf *m, MBufIter *it);
// 0, or -8 when the range reaches past the end (the bytes before it are set).
int MBUF_Set(MBuf *m, int value, uint32_t offset, uint32_t count);
// Offset of the first match lying wholly inside [offset, offset + len), or -1.
int64_t MBUF_FindBytesInRange(MBuf *m, uint32_t offset, uint32_t len, const char *pat, uint32_t patlen);
int64_t MBUF_FindBytes(MBuf *m, uint32_t offset, const char *pat, uint32_t patlen);
int64_t MBUF_FindChar(MBuf *m, uint32_t offset, int c);
// Removes the blanks just before and just after *pos, keeps the byte at *pos
// and moves *pos down by the blanks removed in front; returns the count removed.
uint32_t MBUF_TrimBlanksAround(MBuf *m, uint32_t low, uint32_t *pos);

// Diagnostics on standard output.
void MBUF_Print(MBuf *m);
void MBUF_PrintHex(MBuf *m);
