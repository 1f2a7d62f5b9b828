/*
 * Keeps a byte run inside one heap block and makes room at its tail, head or middle, moving or
 * replacing the block only when the room at hand is too small. Adding bytes goes in three steps:
 * set aside a source that overlaps the block, open a gap by adjusting length and offset, then copy
 * into the gap. The functions rely on offset + length staying within capacity, since the room
 * calculations subtract unsigned values. Pointers from VBUF_GetData go stale once a call moves the
 * data or replaces the block, so they must be fetched again.
 */
#include "base/vbuf_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstring>

namespace {

constexpr const char *kFile = "vbuf_utl";
constexpr const char *kAllocFile = "vbuf_utl.c";

// Failures are recorded under the operation that ran into them, whichever entry point called it:
// growth under the grower, a copy or an append under the public call, so records read the same
// from the VBuf calls, their VBuf-to-VBuf forms and the growable strings built on them.
constexpr const char *kGrowOp = "_vbuf_expand_to";
constexpr const char *kCopyOp = "VBUF_CpyBuf";
constexpr const char *kCatOp = "VBUF_CatBuf";

// Moves the data into a new block of at least `need` bytes (exactly need
// unless doubling is on), at its start.
int _vbuf_expand_to(VBuf *vb, uint64_t need)
{
    // With doubling, capacity 100 and need 250 gives 100, 200, 400; an empty block starts from 1,
    // because doubling 0 would loop forever.
    uint64_t cap = need;
    if (vb->flags & VBUF_FLAG_DOUBLE) {
        cap = vb->capacity ? vb->capacity : 1;
        while (cap < need) {
            // One more doubling would wrap past 64 bits, so the exact need is used instead.
            if (cap > UINT64_MAX / 2) {
                cap = need;
                break;
            }
            cap *= 2;
        }
    }
    auto *block = static_cast<uint8_t *>(MEM_Malloc(cap, kAllocFile, __LINE__));
    if (!block) {
        return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, kGrowOp);
    }
    // Only the data is carried over, so the old head room is dropped. The old block is freed after
    // this copy, and a failed allocation above leaves the VBuf as it was.
    if (vb->length) std::memcpy(block, vb->block + vb->offset, vb->length);
    MEM_Free(vb->block, kAllocFile, __LINE__);
    vb->block = block;
    vb->capacity = cap;
    vb->offset = 0;
    return 0;
}

// Tests two half-open ranges against the whole block, head and tail room included, since those
// bytes can be overwritten too. Addresses are compared as integers because ordering pointers to
// unrelated objects is not defined.
bool _vbuf_overlaps(const VBuf *vb, const void *p, uint64_t n)
{
    if (!vb->block || !n) return false;
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(vb->block);
    return a < b + vb->capacity && b < a + n;
}

// A source inside the VBuf would move or vanish while room is made for it,
// so such a source is copied aside first. *tmp receives any copy to free.
const void *_vbuf_stable_source(const VBuf *vb, const void *p, uint64_t n, void **tmp, int *rc)
{
    *tmp = nullptr;
    *rc = 0;
    // A null p with n 0 also comes back from here, so callers see a null result with rc 0 and
    // return success with nothing to add.
    if (!_vbuf_overlaps(vb, p, n)) return p;
    *tmp = MEM_Malloc(n, kAllocFile, __LINE__);
    if (!*tmp) {
        ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, kGrowOp);
        *rc = RC_NO_MEMORY;
        return nullptr;
    }
    std::memcpy(*tmp, p, n);
    return *tmp;
}

int _vbuf_cpy(VBuf *vb, const void *data, uint64_t n)
{
    if (!data && n) {
        return ERR_FAIL_AS(RC_NULL_PARAM, nullptr, kFile, kCopyOp);
    }
    if (vb->capacity >= n) {
        // memmove because data may lie in this same block, for example when a VBuf is copied onto
        // itself with a nonzero offset.
        if (n) std::memmove(vb->block, data, n);
    } else {
        auto *block = static_cast<uint8_t *>(MEM_Malloc(n, kAllocFile, __LINE__));
        if (!block) {
            return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, kCopyOp);
        }
        // The copy comes before the free, as data may point into the old block.
        std::memcpy(block, data, n);
        MEM_Free(vb->block, kAllocFile, __LINE__);
        vb->block = block;
        vb->capacity = n;
    }
    vb->length = n;
    vb->offset = 0;
    return 0;
}

int _vbuf_cat(VBuf *vb, const void *data, uint64_t n)
{
    if (!data && n) {
        return ERR_FAIL_AS(RC_NULL_PARAM, nullptr, kFile, kCatOp);
    }
    if (vb->length == 0) return _vbuf_cpy(vb, data, n);
    void *tmp;
    int rc;
    const void *src = _vbuf_stable_source(vb, data, n, &tmp, &rc);
    if (!src) return rc;
    // VBUF_AddTailLength changes length and may reset offset, so the old length is saved first
    // while block and offset are read afterwards.
    uint64_t old = vb->length;
    rc = VBUF_AddTailLength(vb, n);
    if (rc == 0 && n) std::memcpy(vb->block + vb->offset + old, src, n);
    MEM_Free(tmp, kAllocFile, __LINE__);
    return rc;
}

}  // namespace

void VBUF_Free(VBuf *vb)
{
    if (!vb) return;
    MEM_Free(vb->block, kAllocFile, __LINE__);
    // Clears flags as well, so an owner reusing the record must set VBUF_FLAG_DOUBLE again.
    std::memset(vb, 0, sizeof(*vb));
}

int VBUF_CpyBuf(VBuf *vb, const void *data, uint32_t n) { return _vbuf_cpy(vb, data, n); }
int VBUF_CatBuf(VBuf *vb, const void *data, uint32_t n) { return _vbuf_cat(vb, data, n); }
// The VBuf forms call the 64-bit helpers directly, so a length above 32 bits is not cut as it
// would be through the uint32_t parameter.
int VBUF_CpyVBuf(VBuf *dst, const VBuf *src) { return _vbuf_cpy(dst, VBUF_GetData(src), src->length); }
int VBUF_CatVBuf(VBuf *dst, const VBuf *src) { return _vbuf_cat(dst, VBUF_GetData(src), src->length); }

// The byte difference at the first differing position, as memcmp may give it.
int VBUF_CmpBuf(const VBuf *vb, const void *data, uint64_t n)
{
    uint64_t k = n < vb->length ? n : vb->length;
    const uint8_t *a = VBUF_GetData(vb);
    const auto *b = static_cast<const uint8_t *>(data);
    for (uint64_t i = 0; i < k; i++)
        if (a[i] != b[i]) return int(a[i]) - int(b[i]);
    return 0;
}

int VBUF_CmpVBuf(const VBuf *a, const VBuf *b)
{
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    return VBUF_CmpBuf(a, VBUF_GetData(b), b->length);
}

int64_t VBUF_GetOffset(const VBuf *vb, const void *p)
{
    if (!vb->block) return -1;
    auto start = reinterpret_cast<uintptr_t>(vb->block + vb->offset);
    auto at = reinterpret_cast<uintptr_t>(p);
    // The first test keeps the subtraction from wrapping. The position just past the last byte
    // gives -1, as does every p when length is 0.
    if (at < start || at - start >= vb->length) return -1;
    return static_cast<int64_t>(at - start);
}

int VBUF_SetDataLength(VBuf *vb, uint64_t n)
{
    if (n == vb->length) return 0;
    // The limit counts from offset, so head room is not reclaimed here: capacity 10 with offset 4
    // allows at most 6.
    if (n > vb->capacity - vb->offset) {
        return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
    }
    vb->length = n;
    return 0;
}

int VBUF_AddDataLength(VBuf *vb, uint64_t n)
{
    if (n > VBUF_GetTailRoom(vb)) {
        return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
    }
    vb->length += n;
    return 0;
}

int VBUF_AddTailLength(VBuf *vb, uint64_t n)
{
    if (VBUF_GetTailRoom(vb) >= n) {
        vb->length += n;
        return 0;
    }
    // Checked before the sums below, which could otherwise wrap to a small number and pass as
    // fitting.
    if (n > UINT64_MAX - vb->length) {
        return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, kGrowOp);
    }
    if (vb->capacity < vb->length + n) {
        int rc = _vbuf_expand_to(vb, vb->length + n);
        if (rc != 0) return rc;
    } else {
        // Compacting is cheaper than growing when the block is big enough.
        std::memmove(vb->block, vb->block + vb->offset, vb->length);
        // With capacity 10, offset 6, length 3 and n 4, the tail room is 1 but 7 bytes fit in the
        // block, so the data slides to the start.
        vb->offset = 0;
    }
    vb->length += n;
    return 0;
}

int VBUF_AddHeadLength(VBuf *vb, uint64_t n)
{
    // Head room is used up from its end: offset 8 and n 3 leave offset 5, and the data stays put.
    if (vb->offset >= n) {
        vb->offset -= n;
        vb->length += n;
        return 0;
    }
    if (n > UINT64_MAX - vb->length) {
        return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, kGrowOp);
    }
    if (vb->capacity < vb->length + n) {
        int rc = _vbuf_expand_to(vb, vb->length + n);
        if (rc != 0) return rc;
    }
    // Shifts the data to position n, leaving the gap at the block start. Capacity 10, offset 2,
    // length 5 and n 4 move the data from 2 to 4, for a length of 9. The ranges may overlap, hence
    // memmove.
    if (vb->length) std::memmove(vb->block + n, vb->block + vb->offset, vb->length);
    vb->offset = 0;
    vb->length += n;
    return 0;
}

int VBUF_PrependBuf(VBuf *vb, const void *data, uint64_t n)
{
    if (!data && n) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    }
    void *tmp;
    int rc;
    const void *src = _vbuf_stable_source(vb, data, n, &tmp, &rc);
    if (!src) return rc;
    rc = VBUF_AddHeadLength(vb, n);
    if (rc == 0 && n) std::memcpy(vb->block + vb->offset, src, n);
    MEM_Free(tmp, kAllocFile, __LINE__);
    return rc;
}

int VBUF_Insert(VBuf *vb, uint64_t pos, uint64_t n)
{
    if (pos > vb->length) {
        return ERR_FAIL(RC_ERROR, "Insert out of range", kFile);
    }
    if (pos == 0) return VBUF_AddHeadLength(vb, n);
    if (pos == vb->length) return VBUF_AddTailLength(vb, n);
    uint64_t old = vb->length;
    int rc = VBUF_AddTailLength(vb, n);
    if (rc != 0) return rc;
    // Computed after the call above, which may have replaced the block or reset offset.
    uint8_t *d = vb->block + vb->offset;
    // Opens the gap by moving the old tail up: for "abcd" with pos 1 and n 2, the 3 bytes from
    // position 1 go to position 3.
    std::memmove(d + pos + n, d + pos, old - pos);
    return 0;
}

int VBUF_InsertBuf(VBuf *vb, uint64_t pos, const void *data, uint64_t n)
{
    if (!data && n) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    }
    if (pos > vb->length) return VBUF_Insert(vb, pos, n);  // records the refusal
    void *tmp;
    int rc;
    const void *src = _vbuf_stable_source(vb, data, n, &tmp, &rc);
    if (!src) return rc;
    rc = VBUF_Insert(vb, pos, n);
    // The same address works for all three ways of making the gap, because offset is read after
    // VBUF_Insert has settled it.
    if (rc == 0 && n) std::memcpy(vb->block + vb->offset + pos, src, n);
    MEM_Free(tmp, kAllocFile, __LINE__);
    return rc;
}
