/*
 * Keeps a byte string as a list of segments, each a window (data, len) on a block of kCluster
 * bytes, so bytes can be added or cut at either end by moving the window. m->len must equal the
 * sum of the segment lengths; code that links, frees or resizes a segment has to keep the two in
 * step. Byte offsets are turned into a segment and an inner offset by _mbuf_FindSeg, and growth
 * uses spare room in an existing block or links segments on new clusters. Each segment owns one
 * hold on its cluster, given up in _mbuf_FreeSeg. Pointers and iterators into an MBuf last only
 * until its segments are next changed.
 */
#include "base/mbuf_utl.h"

#include "base/data2hex_utl.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kCluster = MBUF_CLUSTER_SIZE;
constexpr const char *kAllocFile = "mbuf_utl.c";

// Failures are recorded under the module's name, without the extension its allocations carry.
constexpr const char *kFile = "mbuf_utl";

// Both allocations succeed or nothing is kept. The result starts with one hold, which passes to
// the segment that takes the cluster.
MBufCluster *_mbuf_AllocCluster()
{
    auto *c = static_cast<MBufCluster *>(MEM_Malloc(sizeof(MBufCluster), kAllocFile, __LINE__));
    if (!c) return nullptr;
    c->block = static_cast<uint8_t *>(MEM_Malloc(kCluster, kAllocFile, __LINE__));
    if (!c->block) {
        MEM_Free(c, kAllocFile, __LINE__);
        return nullptr;
    }
    c->size = kCluster;
    c->refs = 1;
    return c;
}

// Drops one hold; the last one frees the block, then the record. Today every
// cluster has exactly one segment and refs never passes 1, so the shared
// branches here and where a segment is rewritten do not run; they keep a
// cluster that a later sharing copy hands out safe to write.
void _mbuf_FreeCluster(MBufCluster *c)
{
    if (!c) return;
    if (c->refs > 1) {
        c->refs--;
        return;
    }
    MEM_Free(c->block, kAllocFile, __LINE__);
    MEM_Free(c, kAllocFile, __LINE__);
}

// The segment comes back zero-filled, without cluster or data; the caller has to set both before
// linking it, since the rest of the code reads them unchecked.
MBufSeg *_mbuf_AllocSeg()
{
    auto *s = static_cast<MBufSeg *>(MEM_Malloc(sizeof(MBufSeg), kAllocFile, __LINE__));
    if (s) std::memset(s, 0, sizeof(*s));
    return s;
}

// Unlinks the segment when it is linked, then frees it with its cluster.
void _mbuf_FreeSeg(MBufSeg *s)
{
    LIST_Unlink(&s->node);
    _mbuf_FreeCluster(s->cluster);
    MEM_Free(s, kAllocFile, __LINE__);
}

// An unlinked empty segment on a new cluster, starting at block + at.
MBufSeg *_mbuf_NewSeg(uint32_t at)
{
    // `at` may equal kCluster: data then points just past the block, leaving head room only.
    MBufSeg *s = _mbuf_AllocSeg();
    if (!s) return nullptr;
    s->cluster = _mbuf_AllocCluster();
    if (!s->cluster) {
        MEM_Free(s, kAllocFile, __LINE__);
        return nullptr;
    }
    s->data = s->cluster->block + at;
    return s;
}

// Copies min(n, room) bytes into a new segment starting headroom bytes into
// its block; a headroom that leaves no room counts as 0.
MBufSeg *_mbuf_NewSegFromBuf(const uint8_t *p, uint32_t n, uint32_t headroom)
{
    // With this fallback at least one byte fits, so for a nonzero n the result is never empty. The
    // callers' loops advance by s->len and would not end otherwise.
    if (headroom >= kCluster) headroom = 0;
    MBufSeg *s = _mbuf_NewSeg(headroom);
    if (!s) return nullptr;
    s->len = std::min(n, kCluster - headroom);
    if (s->len) std::memcpy(s->data, p, s->len);
    return s;
}

// Moves the segment's first n bytes (n below its length) into a new segment,
// placed at the end of its block so that it keeps head room for prepends.
MBufSeg *_mbuf_CopySegHead(MBufSeg *seg, uint32_t n)
{
    // Callers must rule this case out themselves, because they take any null as a lack of memory.
    if (n >= seg->len) return nullptr;
    // Allocation comes before any change, so a failure leaves the source segment whole. On success
    // the moved bytes are in neither the list nor seg until the caller links the new segment in
    // front of seg; m->len needs no change.
    MBufSeg *s = _mbuf_NewSeg(kCluster - n);
    if (!s) return nullptr;
    std::memcpy(s->data, seg->data, n);
    s->len = n;
    seg->data += n;
    seg->len -= n;
    return s;
}

// The segment holding byte `offset` (never an empty one) and the offset in it.
MBufSeg *_mbuf_FindSeg(const MBuf *m, uint32_t offset, uint32_t *inner)
{
    if (offset >= m->len) return nullptr;
    MBufSeg *s = MBUF_FirstSeg(m);
    // Using >= steps over empty segments and moves an offset at a segment's end to the next one.
    // With lengths 10, 0 and 5, offset 10 gives the third segment and inner offset 0.
    while (s && offset >= s->len) {
        offset -= s->len;
        s = MBUF_NextSeg(s);
    }
    if (s) *inner = offset;
    return s;
}

// Zero-filling has to come before LIST_Init, which it would otherwise wipe. The type is cut to 8
// bits, so 256 is stored as 0. The MBuf starts with no segment at all, a state the other functions
// must expect.
MBuf *_mbuf_AllocMBuf(int type)
{
    auto *m = static_cast<MBuf *>(MEM_Malloc(sizeof(MBuf), kAllocFile, __LINE__));
    if (!m) return nullptr;
    std::memset(m, 0, sizeof(*m));
    LIST_Init(&m->segs);
    m->type = static_cast<uint8_t>(type);
    return m;
}

// The cast needs node to be the first member of MBufSeg. The loop ends because _mbuf_FreeSeg
// unlinks the segment before freeing it.
void _mbuf_FreeList(ListHead *list)
{
    while (ListNode *n = LIST_First(list)) _mbuf_FreeSeg(reinterpret_cast<MBufSeg *>(n));
}

// n bytes of new space in new clusters at one end. The last piece ends at its
// block's end in both directions. The pieces are built aside and linked only
// when all exist, so a failure leaves the MBuf as it was.
int _mbuf_PendBlock(MBuf *m, uint32_t n, bool prepend)
{
    if (n == 0) return 0;
    // m->len is 32 bits wide; a sum that does not fit is reported as a lack of memory.
    if (n > UINT32_MAX - m->len) return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    ListHead fresh;
    LIST_Init(&fresh);
    // For n = kCluster + 10 the pieces are kCluster and then 10 bytes. Appending gives the order
    // kCluster, 10; prepending gives 10, kCluster, so the short piece is outermost and has
    // kCluster - 10 bytes of head room for later prepends.
    for (uint32_t r = n; r > 0;) {
        uint32_t take = std::min(r, kCluster);
        MBufSeg *s = _mbuf_NewSeg(kCluster - take);
        if (!s) {
            _mbuf_FreeList(&fresh);
            return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        }
        s->len = take;
        // Each piece goes outside the previous one, as if linked at the MBuf's end.
        if (prepend)
            LIST_Prepend(&fresh, &s->node);
        else
            LIST_Append(&fresh, &s->node);
        r -= take;
    }
    // Taking pieces from the back of the list and putting each in front of the MBuf keeps their
    // order; taking them from the front would reverse it.
    if (prepend) {
        while (ListNode *last = LIST_Last(&fresh)) {
            LIST_Unlink(last);
            LIST_Prepend(&m->segs, last);
        }
    } else {
        while (ListNode *first = LIST_PopFirst(&fresh)) LIST_Append(&m->segs, first);
    }
    m->len += n;
    return 0;
}

// Brings the segment's bytes to its block start, on a cluster of its own
// when it shares the one it has.
int _mbuf_ToBlockStart(MBufSeg *s)
{
    if (s->cluster->refs > 1) {
        MBufCluster *c = _mbuf_AllocCluster();
        if (!c) return RC_NO_MEMORY;
        std::memcpy(c->block, s->data, s->len);
        _mbuf_FreeCluster(s->cluster);
        s->cluster = c;
        s->data = c->block;
    } else if (s->data != s->cluster->block) {
        // The old and new positions can overlap within the block, hence memmove.
        std::memmove(s->cluster->block, s->data, s->len);
        s->data = s->cluster->block;
    }
    return 0;
}

// The user word of a copy or split: the source's on_dup decides it.
int _mbuf_DupUser(const MBuf *src, MBuf *dst)
{
    // Without an on_dup callback, or when it fails, the new MBuf keeps a null user word; the
    // source's word is not shared.
    dst->user = nullptr;
    if (!src->on_dup) return 0;
    void *word = nullptr;
    int rc = src->on_dup(src->user, &word);
    if (rc == 0) dst->user = word;
    return rc;
}

bool _mbuf_IsBlank(uint8_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// The result is dereferenced unchecked, so offset must be below m->len.
uint8_t _mbuf_ByteAt(MBuf *m, uint32_t offset)
{
    MBufIter it;
    return *MBUF_GetByteAt(m, offset, &it);
}

// Returns the whole content as one zero-terminated copy that the caller frees. The size is added
// in 64 bits so that the extra byte cannot wrap the 32-bit length.
char *_mbuf_Flatten(MBuf *m)
{
    auto *buf = static_cast<char *>(MEM_Malloc(static_cast<uint64_t>(m->len) + 1, kAllocFile, __LINE__));
    if (!buf) return nullptr;
    MBUF_CopyFromMbufToBuf(m, 0, m->len, buf);
    buf[m->len] = '\0';
    return buf;
}

}  // namespace

// The caller holds the new cluster until it hands it to MBUF_CreateOnCluster or MBUF_AddCluster,
// or gives it up with MBUF_FreeCluster.
MBufCluster *MBUF_AllocCluster() { return _mbuf_AllocCluster(); }
void MBUF_FreeCluster(MBufCluster *c) { _mbuf_FreeCluster(c); }

MBuf *MBUF_Create(int type, uint32_t headroom)
{
    // A headroom of exactly kCluster is accepted and leaves no tail room, so the first append goes
    // to a new cluster. The MBuf made here has one empty segment, unlike one made from zero bytes
    // by MBUF_CreateFromBuf, which has none.
    if (headroom > kCluster) return nullptr;
    MBuf *m = _mbuf_AllocMBuf(type);
    if (!m) return nullptr;
    MBufSeg *s = _mbuf_NewSeg(headroom);
    if (!s) {
        MEM_Free(m, kAllocFile, __LINE__);
        return nullptr;
    }
    LIST_Append(&m->segs, &s->node);
    return m;
}

MBuf *MBUF_CreateFromBuf(uint32_t headroom, const void *data, uint32_t len, int type)
{
    if (!data && len) return nullptr;
    MBuf *m = _mbuf_AllocMBuf(type);
    if (!m) return nullptr;
    const auto *p = static_cast<const uint8_t *>(data);
    for (uint32_t done = 0; done < len;) {
        // Only the first segment gets the headroom; later ones start at their block start and can
        // be filled whole. A headroom of kCluster or more is treated as 0 here, not refused.
        MBufSeg *s = _mbuf_NewSegFromBuf(p + done, len - done, done == 0 ? headroom : 0);
        if (!s) {
            MBUF_Free(m);
            return nullptr;
        }
        LIST_Append(&m->segs, &s->node);
        done += s->len;
        m->len = done;
    }
    return m;
}

MBuf *MBUF_CreateWithSpace(int type, uint32_t headroom, uint32_t n)
{
    MBuf *m = MBUF_Create(type, headroom);
    if (!m) return nullptr;
    if (MBUF_AppendSpace(m, n) != 0) {
        MBUF_Free(m);
        return nullptr;
    }
    return m;
}

// On success the MBuf takes over the caller's hold: refs is not raised, and freeing the segment
// drops it. On null the caller still owns the cluster. The size must be kCluster because room in a
// block is computed from that constant.
MBuf *MBUF_CreateOnCluster(MBufCluster *c, uint32_t offset, uint32_t len, int type)
{
    if (!c || !c->block || c->size != kCluster) return nullptr;
    // Adding in 64 bits keeps a large offset from wrapping round to a small sum that would pass
    // the test.
    if (static_cast<uint64_t>(offset) + len > kCluster) return nullptr;
    MBuf *m = _mbuf_AllocMBuf(type);
    if (!m) return nullptr;
    MBufSeg *s = _mbuf_AllocSeg();
    if (!s) {
        MEM_Free(m, kAllocFile, __LINE__);
        return nullptr;
    }
    s->cluster = c;
    s->data = c->block + offset;
    s->len = len;
    LIST_Append(&m->segs, &s->node);
    m->len = len;
    return m;
}

// The segments go first, then on_free receives the user word, and the record goes last because
// both on_free and user are read from it.
void MBUF_Free(MBuf *m)
{
    if (!m) return;
    _mbuf_FreeList(&m->segs);
    if (m->on_free) m->on_free(m->user);
    MEM_Free(m, kAllocFile, __LINE__);
}

int MBUF_AppendBlock(MBuf *m, uint32_t n) { return _mbuf_PendBlock(m, n, false); }
int MBUF_PrependBlock(MBuf *m, uint32_t n) { return _mbuf_PendBlock(m, n, true); }

// Space is taken from the last block only when all n bytes fit there; otherwise all of it comes
// from new clusters and the old tail room stays unused. The new bytes are not filled in, so the
// caller has to write them.
int MBUF_AppendSpace(MBuf *m, uint32_t n)
{
    MBufSeg *last = MBUF_LastSeg(m);
    // An n that would overflow m->len fails this test too and falls through to MBUF_AppendBlock,
    // which reports the error.
    if (last && MBUF_SegTailRoom(last) >= n && n <= UINT32_MAX - m->len) {
        last->len += n;
        m->len += n;
        return 0;
    }
    return MBUF_AppendBlock(m, n);
}

int MBUF_PrependSpace(MBuf *m, uint32_t n)
{
    MBufSeg *first = MBUF_FirstSeg(m);
    // Mirrors MBUF_AppendSpace: the window's start moves back into the head room, so no existing
    // byte is copied.
    if (first && MBUF_SegHeadRoom(first) >= n && n <= UINT32_MAX - m->len) {
        first->data -= n;
        first->len += n;
        m->len += n;
        return 0;
    }
    return MBUF_PrependBlock(m, n);
}

// Appending is a write at offset m->len, so it follows the rules of MBUF_CopyFromBufToMbuf,
// including the error for n = 0.
int MBUF_AppendData(MBuf *m, const void *p, uint32_t n)
{
    if (!m) return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    return MBUF_CopyFromBufToMbuf(m, m->len, p, n);
}

int MBUF_PrependData(MBuf *m, const void *p, uint32_t n)
{
    if (!m || (!p && n)) return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    int rc = MBUF_PrependSpace(m, n);
    if (rc != 0) return rc;
    return MBUF_CopyFromBufToMbuf(m, 0, p, n);
}

// Overwrites from offset on and extends the MBuf when the data runs past its end. With 10 bytes
// held, writing 8 at offset 6 replaces 4 and appends 4, for a length of 14. An offset beyond the
// end is refused, as it would leave a gap.
int MBUF_CopyFromBufToMbuf(MBuf *m, uint32_t offset, const void *p, uint32_t n)
{
    if (!m || !p) return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    if (n == 0) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    if (offset > m->len) return ERR_FAIL(RC_NOT_SUPPORT, nullptr, kFile);
    if (n > UINT32_MAX - offset) return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    const auto *src = static_cast<const uint8_t *>(p);
    uint32_t left = n;

    // An offset at a segment's end selects it with nothing left in it.
    MBufSeg *seg = MBUF_FirstSeg(m);
    uint32_t off = offset;
    while (seg && off > seg->len) {
        off -= seg->len;
        seg = MBUF_NextSeg(seg);
    }
    // off applies only to the first segment visited. k is 0 when off sits at that segment's end,
    // and the copy then goes on in the next one.
    for (; seg && left; seg = MBUF_NextSeg(seg), off = 0) {
        uint32_t k = std::min(seg->len - off, left);
        std::memcpy(seg->data + off, src, k);
        src += k;
        left -= k;
    }
    if (!left) return 0;

    // Existing bytes are used up here, so the rest grows the MBuf: first the last block's tail
    // room, then new clusters.
    if (MBufSeg *last = MBUF_LastSeg(m)) {
        uint32_t k = std::min(MBUF_SegTailRoom(last), left);
        std::memcpy(last->data + last->len, src, k);
        last->len += k;
        m->len += k;
        src += k;
        left -= k;
    }
    while (left) {
        MBufSeg *s = _mbuf_NewSegFromBuf(src, left, 0);
        if (!s) return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        LIST_Append(&m->segs, &s->node);
        // m->len follows each linked piece, so when a later allocation fails the MBuf is still
        // consistent, but it keeps the bytes written so far.
        m->len += s->len;
        src += s->len;
        left -= s->len;
    }
    return 0;
}

int MBUF_InsertBuf(MBuf *m, uint32_t offset, const void *p, uint32_t n)
{
    if (!m || !p) return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    if (n == 0) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    if (offset > m->len) return ERR_FAIL(RC_NOT_SUPPORT, nullptr, kFile);
    if (n > UINT32_MAX - m->len) return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    // _mbuf_FindSeg finds nothing at the very end, so an insert there is handed over as an append.
    if (offset == m->len) return MBUF_CopyFromBufToMbuf(m, offset, p, n);

    uint32_t i = 0;
    MBufSeg *seg = _mbuf_FindSeg(m, offset, &i);
    // An insert inside a segment first splits it, so that the new bytes always go directly in
    // front of seg. If a later step fails the split remains, but content and length are unchanged.
    if (i > 0) {
        MBufSeg *head = _mbuf_CopySegHead(seg, i);
        if (!head) return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        LIST_InsertBefore(&seg->node, &head->node);
    }
    const auto *src = static_cast<const uint8_t *>(p);
    // A split leaves the moved bytes' places as head room. Inserting 8 bytes at offset 30 of a
    // 100-byte segment moves 30 out, then seg grows back by 8 to 78; 30 + 78 = 108.
    if (MBUF_SegHeadRoom(seg) >= n) {
        seg->data -= n;
        std::memcpy(seg->data, src, n);
        seg->len += n;
    } else {
        ListHead fresh;
        LIST_Init(&fresh);
        for (uint32_t done = 0; done < n;) {
            MBufSeg *s = _mbuf_NewSegFromBuf(src + done, n - done, 0);
            if (!s) {
                _mbuf_FreeList(&fresh);
                return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
            }
            LIST_Append(&fresh, &s->node);
            done += s->len;
        }
        while (ListNode *first = LIST_PopFirst(&fresh)) LIST_InsertBefore(&seg->node, first);
    }
    m->len += n;
    return 0;
}

// As with MBUF_CreateOnCluster, the caller's hold passes to the new segment on success only.
// Handing over the same cluster twice on one hold would free it twice.
int MBUF_AddCluster(MBuf *m, MBufCluster *c, uint32_t offset, uint32_t len)
{
    if (!m || !c || !c->block) return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    if (c->size != kCluster || static_cast<uint64_t>(offset) + len > kCluster || len > UINT32_MAX - m->len)
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    MBufSeg *s = _mbuf_AllocSeg();
    if (!s) return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    s->cluster = c;
    s->data = c->block + offset;
    s->len = len;
    LIST_Append(&m->segs, &s->node);
    m->len += len;
    return 0;
}

// A segment that ends exactly at the cut goes, and so does an empty segment
// at the cut end even for a cut of 0 bytes.
int MBUF_CutHead(MBuf *m, uint32_t n)
{
    // A cut longer than the MBuf removes everything and still returns 0.
    uint32_t cut = std::min(n, m->len);
    uint32_t r = cut;
    while (MBufSeg *s = MBUF_FirstSeg(m)) {
        // With segments of 10 and 20 bytes, a cut of 15 frees the first and leaves r = 5, which
        // moves the second's start forward to leave 15 bytes. Those 5 bytes become head room.
        if (r < s->len) {
            s->data += r;
            s->len -= r;
            break;
        }
        r -= s->len;
        _mbuf_FreeSeg(s);
        if (r == 0) break;
    }
    m->len -= cut;
    return 0;
}

// Works like MBUF_CutHead from the other end. Only len shrinks in the segment that stays, so the
// bytes cut from it become tail room.
int MBUF_CutTail(MBuf *m, uint32_t n)
{
    uint32_t cut = std::min(n, m->len);
    uint32_t r = cut;
    while (MBufSeg *s = MBUF_LastSeg(m)) {
        if (r < s->len) {
            s->len -= r;
            break;
        }
        r -= s->len;
        _mbuf_FreeSeg(s);
        if (r == 0) break;
    }
    m->len -= cut;
    return 0;
}

// With segments of 10 and 20 bytes, cutting 10 at offset 4 shortens the first to 4 and takes the
// other 4 from the front of the second, leaving 4 + 16 = 20. The range must lie within the MBuf,
// and offset m->len is refused even for n = 0.
int MBUF_CutPart(MBuf *m, uint32_t offset, uint32_t n)
{
    if (offset >= m->len || n > m->len - offset) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    uint32_t i = 0;
    MBufSeg *seg = _mbuf_FindSeg(m, offset, &i);
    uint32_t left = n;
    if (i > 0) {
        if (left < seg->len - i) {
            // The range ends inside the segment: close the gap in place.
            uint32_t behind = seg->len - i - left;
            if (seg->cluster->refs > 1) {
                MBufCluster *c = _mbuf_AllocCluster();
                if (!c) return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
                std::memcpy(c->block, seg->data, i);
                std::memcpy(c->block + i, seg->data + i + left, behind);
                _mbuf_FreeCluster(seg->cluster);
                seg->cluster = c;
                seg->data = c->block;
            } else {
                // The bytes behind the gap may overlap the place they move to, so memcpy would not
                // do.
                std::memmove(seg->data + i, seg->data + i + left, behind);
            }
            seg->len -= left;
            left = 0;
        } else {
            // The cut reaches the segment's end, so shortening it is enough; the remainder is
            // taken from the segments that follow.
            left -= seg->len - i;
            seg->len = i;
            seg = MBUF_NextSeg(seg);
        }
    }
    while (left > 0 && seg) {
        if (left < seg->len) {
            seg->data += left;
            seg->len -= left;
            break;
        }
        left -= seg->len;
        // The successor has to be read before the segment is freed.
        MBufSeg *next = MBUF_NextSeg(seg);
        _mbuf_FreeSeg(seg);
        seg = next;
    }
    m->len -= n;
    return 0;
}

// Returns the first n bytes as a new MBuf and leaves the rest in m; n is clipped to m->len. With
// segments of 10 and 20 bytes and n = 15, the first is moved and 5 bytes of the second are copied,
// leaving 15 on each side.
MBuf *MBUF_SplitHead(MBuf *m, uint32_t n)
{
    if (!m) return nullptr;
    MBuf *h = _mbuf_AllocMBuf(m->type);
    if (!h) return nullptr;
    uint32_t cut = std::min(n, m->len);
    for (uint32_t r = cut; r > 0;) {
        MBufSeg *s = MBUF_FirstSeg(m);
        if (r >= s->len) {
            // Whole segments change hands without a copy.
            LIST_Unlink(&s->node);
            LIST_Append(&h->segs, &s->node);
            r -= s->len;
            continue;
        }
        MBufSeg *c = _mbuf_CopySegHead(s, r);
        if (!c) {
            // Give the moved segments back so the source keeps its bytes.
            while (ListNode *last = LIST_Last(&h->segs)) {
                LIST_Unlink(last);
                LIST_Prepend(&m->segs, last);
            }
            MEM_Free(h, kAllocFile, __LINE__);
            return nullptr;
        }
        LIST_Append(&h->segs, &c->node);
        r = 0;
    }
    // Both lengths are set only once nothing can fail, so the path that gives the segments back
    // has no length to repair.
    m->len -= cut;
    h->len = cut;
    _mbuf_DupUser(m, h);
    return h;
}

int MBUF_CopyFromMbufToBuf(MBuf *m, uint32_t offset, uint32_t n, void *buf)
{
    if (!m || !buf) return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    // An empty range at offset m->len passes this test and succeeds below without a segment
    // lookup.
    if (static_cast<uint64_t>(offset) + n > m->len) return ERR_FAIL(RC_NO_SUCH, nullptr, kFile);
    if (n == 0) return 0;
    auto *dst = static_cast<uint8_t *>(buf);
    uint32_t i = 0;
    for (MBufSeg *s = _mbuf_FindSeg(m, offset, &i); s && n; s = MBUF_NextSeg(s), i = 0) {
        uint32_t k = std::min(s->len - i, n);
        std::memcpy(dst, s->data + i, k);
        dst += k;
        n -= k;
    }
    return 0;
}

// The copy has its own clusters. n is clipped to what lies behind offset, but an offset at or past
// the end gives null. For n = 0 at a valid offset the result is an MBuf without segments.
MBuf *MBUF_CopyPartWithHeadroom(MBuf *m, uint32_t offset, uint32_t n, uint32_t headroom)
{
    if (!m) return nullptr;
    uint32_t i = 0;
    MBufSeg *seg = _mbuf_FindSeg(m, offset, &i);
    if (!seg) return nullptr;
    MBuf *c = _mbuf_AllocMBuf(m->type);
    if (!c) return nullptr;
    uint32_t left = std::min(n, m->len - offset);
    bool first = true;
    while (left > 0) {
        if (i >= seg->len) {
            seg = MBUF_NextSeg(seg);
            i = 0;
            continue;
        }
        // Headroom makes the first new segment hold less, so one source segment may be spread over
        // two. That is why i advances by what was really copied.
        MBufSeg *s = _mbuf_NewSegFromBuf(seg->data + i, std::min(left, seg->len - i), first ? headroom : 0);
        if (!s) {
            MBUF_Free(c);
            return nullptr;
        }
        first = false;
        LIST_Append(&c->segs, &s->node);
        c->len += s->len;
        i += s->len;
        left -= s->len;
    }
    if (_mbuf_DupUser(m, c) != 0) {
        MBUF_Free(c);
        return nullptr;
    }
    return c;
}

MBuf *MBUF_CopyPart(MBuf *m, uint32_t offset, uint32_t n) { return MBUF_CopyPartWithHeadroom(m, offset, n, 0); }

// The copy ends in a zero byte that n does not count, and the data may hold zero bytes too. It is
// returned and also stored in *out; release it with MBUF_FreeDup.
char *MBUF_DupRange(MBuf *m, uint32_t offset, uint32_t n, char **out)
{
    if (out) *out = nullptr;
    if (!m || static_cast<uint64_t>(offset) + n > m->len) return nullptr;
    auto *b = static_cast<char *>(MEM_Malloc(static_cast<uint64_t>(n) + 1, kAllocFile, __LINE__));
    if (!b) return nullptr;
    MBUF_CopyFromMbufToBuf(m, offset, n, b);
    b[n] = '\0';
    if (out) *out = b;
    return b;
}

// A result with *out null is a view into the MBuf, which must not be freed; a non-null *out is a
// copy for MBUF_FreeDup. Even a read through this function may rearrange segments, so earlier
// pointers and iterators can go stale.
char *MBUF_GetDataPtr(MBuf *m, uint32_t offset, uint32_t n, char **out)
{
    if (out) *out = nullptr;
    if (!m || static_cast<uint64_t>(offset) + n > m->len) return nullptr;
    // The 64-bit test above proved that offset + n is at most m->len, so this sum cannot wrap.
    uint32_t end = offset + n;
    MBufSeg *first = MBUF_FirstSeg(m);
    if (first && first->len >= end) return reinterpret_cast<char *>(first->data + offset);
    // Only a front that fits one cluster can be gathered in place; asking
    // for more would just record a failure before the copy below.
    if (first && end <= kCluster && _MBUF_MakeContinue(m, end) == 0)
        return reinterpret_cast<char *>(MBUF_FirstSeg(m)->data + offset);
    // Without *out the caller could not tell the copy from a view to free it.
    if (!out) return nullptr;
    return MBUF_DupRange(m, offset, n, out);
}

void MBUF_FreeDup(char *copy)
{
    if (copy) MEM_Free(copy, kAllocFile, __LINE__);
}

// Makes the first n bytes contiguous by pulling bytes from later segments into the first block;
// the total length stays the same. A range already in one piece returns before anything moves.
int _MBUF_MakeContinue(MBuf *m, uint32_t n)
{
    if (!m) return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    if (n > m->len) return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
    MBufSeg *first = MBUF_FirstSeg(m);
    if (!first) return ERR_FAIL(RC_EMPTY, nullptr, kFile);
    if (n > kCluster) return ERR_FAIL(RC_NOT_SUPPORT, nullptr, kFile);
    if (first->len >= n) return 0;
    uint32_t need = n - first->len;
    // When the tail room is too small, the bytes are placed so that after `need` more are added
    // the segment ends exactly at the block's end. This fits because n is at most kCluster.
    if (MBUF_SegTailRoom(first) < need) {
        // Pushed to the end so the head room stays as large as it can be.
        uint8_t *to = first->cluster->block + kCluster - n;
        std::memmove(to, first->data, first->len);
        first->data = to;
    }
    while (need > 0) {
        // s cannot run out while need is above 0, since n is at most m->len. Drained and empty
        // segments are freed, so the next one is read afresh from first.
        MBufSeg *s = MBUF_NextSeg(first);
        uint32_t k = std::min(need, s->len);
        std::memcpy(first->data + first->len, s->data, k);
        first->len += k;
        s->data += k;
        s->len -= k;
        need -= k;
        if (s->len == 0) _mbuf_FreeSeg(s);
    }
    return 0;
}

// Joins neighbours with at most 511 bytes copied per step, without allocating. A short segment
// goes into the head room of a longer successor, or a short successor into cur's tail room. In the
// second case cur stays, so it can take in several in a row.
void MBUF_MergeSmallSegs(MBuf *m)
{
    MBufSeg *cur = MBUF_FirstSeg(m);
    while (cur) {
        MBufSeg *next = MBUF_NextSeg(cur);
        if (!next) break;
        if (cur->len < 512 && cur->len < next->len && MBUF_SegHeadRoom(next) >= cur->len) {
            next->data -= cur->len;
            std::memcpy(next->data, cur->data, cur->len);
            next->len += cur->len;
            _mbuf_FreeSeg(cur);
            cur = next;
        } else if (next->len < 512 && MBUF_SegTailRoom(cur) >= next->len) {
            std::memcpy(cur->data + cur->len, next->data, next->len);
            cur->len += next->len;
            _mbuf_FreeSeg(next);
        } else {
            cur = next;
        }
    }
}

// The last segment is brought to its block start too, so that every segment
// starts at its block start afterwards.
int _MBUF_Compress(MBuf *m)
{
    MBufSeg *cur = MBUF_FirstSeg(m);
    while (cur) {
        if (_mbuf_ToBlockStart(cur) != 0) return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        MBufSeg *next = MBUF_NextSeg(cur);
        if (!next) break;
        // Having cur at its block start makes kCluster - cur->len its whole tail room. If blocks
        // held 8 bytes, segments of 3, 4 and 6 would end up as 8 and 5.
        uint32_t k = std::min(next->len, kCluster - cur->len);
        std::memcpy(cur->data + cur->len, next->data, k);
        cur->len += k;
        next->data += k;
        next->len -= k;
        // An emptied successor is dropped and cur tries the next one; otherwise cur is full and
        // the filling goes on from next.
        if (next->len == 0)
            _mbuf_FreeSeg(next);
        else
            cur = next;
    }
    return 0;
}

// Also sets up `it` for MBUF_NextByte. When the offset is past the end, the iterator gets a null
// segment, from which MBUF_NextByte returns null.
uint8_t *MBUF_GetByteAt(MBuf *m, uint32_t offset, MBufIter *it)
{
    uint32_t i = 0;
    MBufSeg *s = m ? _mbuf_FindSeg(m, offset, &i) : nullptr;
    if (it) {
        it->seg = s;
        it->offset = s ? i : 0;
    }
    return s ? s->data + i : nullptr;
}

uint8_t *MBUF_NextByte(MBuf *, MBufIter *it)
{
    MBufSeg *s = it->seg;
    if (!s) return nullptr;
    uint32_t o = it->offset + 1;
    // A loop rather than a single step, so that empty segments are passed over. After the last
    // byte the iterator's segment becomes null and stays so.
    while (o >= s->len) {
        s = MBUF_NextSeg(s);
        o = 0;
        if (!s) break;
    }
    it->seg = s;
    it->offset = o;
    return s ? s->data + o : nullptr;
}

int MBUF_Set(MBuf *m, int value, uint32_t offset, uint32_t count)
{
    uint32_t i = 0;
    uint32_t left = count;
    for (MBufSeg *s = _mbuf_FindSeg(m, offset, &i); s && left; s = MBUF_NextSeg(s), i = 0) {
        uint32_t k = std::min(s->len - i, left);
        std::memset(s->data + i, value & 0xff, k);
        left -= k;
    }
    // The bytes that do exist have been set by the time this error is reported.
    if (left) return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
    return 0;
}

// Returns the match's offset from the start of the MBuf, not from `offset`, or -1. The whole match
// must lie inside the range. An empty pattern matches at offset itself.
int64_t MBUF_FindBytesInRange(MBuf *m, uint32_t offset, uint32_t len, const char *pat, uint32_t patlen)
{
    if (!m || len < patlen || offset > m->len) return -1;
    if (patlen == 0) return offset;
    if (!pat) return -1;
    // The range is read only where the MBuf has bytes.
    uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(offset) + len, m->len);
    MBufIter start;
    if (end - offset < patlen || !MBUF_GetByteAt(m, offset, &start)) return -1;
    const auto *pp = reinterpret_cast<const uint8_t *>(pat);
    // At least patlen bytes remain from p, so the inner loop completes the pattern before the
    // iterator can return null.
    for (uint64_t p = offset; end - p >= patlen; p++) {
        // Each attempt walks a copy while start moves one byte per round, so no position has to be
        // looked up from the first segment again.
        MBufIter it = start;
        const uint8_t *b = it.seg->data + it.offset;
        uint32_t j = 0;
        while (*b == pp[j]) {
            if (++j == patlen) return static_cast<int64_t>(p);
            b = MBUF_NextByte(m, &it);
        }
        if (!MBUF_NextByte(m, &start)) break;
    }
    return -1;
}

int64_t MBUF_FindBytes(MBuf *m, uint32_t offset, const char *pat, uint32_t patlen)
{
    if (!m || offset > m->len) return -1;
    return MBUF_FindBytesInRange(m, offset, m->len - offset, pat, patlen);
}

int64_t MBUF_FindChar(MBuf *m, uint32_t offset, int c)
{
    char ch = static_cast<char>(c);
    return MBUF_FindBytes(m, offset, &ch, 1);
}

// Removes the blanks on both sides of the byte at *pos, going no lower than `low` on the left, and
// returns how many went. For "a  =  b" with low 0 and *pos 3, the left cut makes "a=  b" and *pos
// 1, the right cut makes "a=b", and the result is 4.
uint32_t MBUF_TrimBlanksAround(MBuf *m, uint32_t low, uint32_t *pos)
{
    if (!m || !pos || *pos > m->len) return 0;
    uint32_t k = 0;
    if (*pos > 0 && *pos - 1 >= low) {
        for (uint32_t q = *pos; q > low && _mbuf_IsBlank(_mbuf_ByteAt(m, q - 1)); q--) k++;
        if (k) {
            MBUF_CutPart(m, *pos - k, k);
            *pos -= k;
        }
    }
    uint32_t j = 0;
    // The right side is scanned after the left cut, with the updated *pos. The 64-bit counter
    // keeps *pos + 1 from wrapping.
    for (uint64_t q = static_cast<uint64_t>(*pos) + 1;
         q < m->len && _mbuf_IsBlank(_mbuf_ByteAt(m, static_cast<uint32_t>(q))); q++)
        j++;
    if (j) MBUF_CutPart(m, *pos + 1, j);
    return k + j;
}

// The text is printed with %s, so output stops at the first zero byte in the data, although the
// length shown counts all bytes.
void MBUF_Print(MBuf *m)
{
    if (!m) return;
    char *text = _mbuf_Flatten(m);
    if (!text) return;
    std::printf("MBufLen:%d, Type:%d\r\n-----------------------\r\n%s\r\n-----------------------\r\n",
                static_cast<int>(m->len), static_cast<int>(m->type), text);
    MEM_Free(text, kAllocFile, __LINE__);
}

void MBUF_PrintHex(MBuf *m)
{
    if (!m) return;
    char *raw = _mbuf_Flatten(m);
    if (!raw) return;
    // Room for two digits per byte and a terminator, computed in 64 bits because twice the length
    // may not fit in 32.
    auto *hex = static_cast<char *>(MEM_Malloc(2 * static_cast<uint64_t>(m->len) + 1, kAllocFile, __LINE__));
    if (hex) {
        DH_Data2HexStr(raw, m->len, hex);
        std::printf("MBufLen:%d, Type:%d\r\n-----------------------\r\n%s\r\n-----------------------\r\n",
                    static_cast<int>(m->len), static_cast<int>(m->type), hex);
        MEM_Free(hex, kAllocFile, __LINE__);
    }
    MEM_Free(raw, kAllocFile, __LINE__);
}
