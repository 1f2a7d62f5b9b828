/*
 * Checks a message buffer that keeps its bytes in a chain of segments, each lying somewhere inside
 * a 2048-byte cluster. Helpers make chains with chosen segment lengths and recognisable bytes, and
 * Check verifies the structure and flattens the bytes for comparison. The fixed cases also pin
 * down segment layout, head and tail room, return codes and who owns a cluster after a call. The
 * closing model test mixes operations at random and compares the result with a plain byte vector
 * after each step.
 */
#include "base/err_utl.h"
#include "base/mbuf_utl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks every structural promise of an MBuf and returns its bytes.
Bytes Check(const MBuf *m)
{
    // Failures are reported with EXPECT, so the bytes are still returned and the caller's
    // comparison adds its own message.
    Bytes out;
    uint32_t count = 0;
    const MBufSeg *prev = nullptr;
    for (MBufSeg *s = MBUF_FirstSeg(m); s; s = MBUF_NextSeg(s)) {
        count++;
        // A segment moved between chains must name its new chain.
        EXPECT_EQ(s->node.owner, &m->segs);
        EXPECT_EQ(MBUF_PrevSeg(s), prev);
        EXPECT_NE(s->cluster, nullptr);
        EXPECT_EQ(s->cluster->size, uint32_t(MBUF_CLUSTER_SIZE));
        // One reference per cluster is demanded, so a test that raises the count must have the
        // chain let go of that cluster before calling Check.
        EXPECT_EQ(s->cluster->refs, 1u);
        EXPECT_GE(s->data, s->cluster->block);
        // The segment may end exactly at the block end, which is where a full or end-aligned
        // cluster puts it.
        EXPECT_LE(s->data + s->len, s->cluster->block + MBUF_CLUSTER_SIZE);
        out.insert(out.end(), s->data, s->data + s->len);
        prev = s;
    }
    // For a chain without segments both sides are null.
    EXPECT_EQ(MBUF_LastSeg(m), prev);
    EXPECT_EQ(m->segs.count, count);
    // The stored length is maintained separately from the segments, so each operation that changes
    // one must change the other.
    EXPECT_EQ(m->len, out.size());
    return out;
}

// Segment lengths from the front, for layout expectations.
std::vector<uint32_t> Lens(const MBuf *m)
{
    std::vector<uint32_t> v;
    // Empty segments are listed as 0, so layout checks notice them.
    for (MBufSeg *s = MBUF_FirstSeg(m); s; s = MBUF_NextSeg(s)) v.push_back(s->len);
    return v;
}

Bytes Pattern(size_t n, uint8_t seed = 0)
{
    Bytes b(n);
    // The shifted term makes blocks of 256 bytes differ from one another, because i * 7 alone
    // repeats: with seed 0, byte 0 is 0 and byte 256 is 1.
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// An MBuf whose segments have the given lengths, on fresh clusters with the
// given head room each (less where the bytes would not fit), holding Pattern(total).
MBuf *Build(const std::vector<uint32_t> &lens, uint32_t headroom = 0)
{
    size_t total = 0;
    for (uint32_t l : lens) total += l;
    Bytes b = Pattern(total);
    // A length of 0 gives a chain with no segment, so the clusters added below are its whole
    // layout.
    MBuf *m = MBUF_CreateFromBuf(0, nullptr, 0, 2);
    size_t at = 0;
    for (uint32_t l : lens) {
        MBufCluster *c = MBUF_AllocCluster();
        // Lengths must not exceed 2048, or the subtraction wraps. With a head room of 2000, a
        // 100-byte segment gets 1948 and a 2048-byte segment gets 0.
        uint32_t hr = std::min<uint32_t>(headroom, MBUF_CLUSTER_SIZE - l);
        std::memcpy(c->block + hr, b.data() + at, l);
        // From here the chain owns the cluster and frees it.
        EXPECT_EQ(MBUF_AddCluster(m, c, hr, l), 0);
        at += l;
    }
    return m;
}

TEST(MBufCreate, HeadRoomLimits)
{
    MBuf *m = MBUF_Create(2, 2048);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->segs.count, 1u);
    // A head room of 2048 takes the whole cluster, leaving one empty segment that points at the
    // block end. One byte more is refused below.
    EXPECT_EQ(MBUF_SegTailRoom(MBUF_FirstSeg(m)), 0u);
    EXPECT_EQ(MBUF_SegHeadRoom(MBUF_FirstSeg(m)), 2048u);
    EXPECT_EQ(m->type, 2);
    EXPECT_EQ(m->qnext, nullptr);
    EXPECT_EQ(m->user, nullptr);
    for (uint8_t b : m->area) EXPECT_EQ(b, 0);
    Check(m);
    MBUF_Free(m);
    EXPECT_EQ(MBUF_Create(2, 2049), nullptr);
}

TEST(MBufCreate, FromBuf)
{
    Bytes b = Pattern(5000);
    // A head room that leaves no room counts as 0.
    MBuf *m = MBUF_CreateFromBuf(5000, b.data(), 10, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(MBUF_SegHeadRoom(MBUF_FirstSeg(m)), 0u);
    EXPECT_EQ(Check(m), Bytes(b.begin(), b.begin() + 10));
    MBUF_Free(m);

    m = MBUF_CreateFromBuf(100, b.data(), 5000, 3);
    // The first cluster holds 2048 - 100 = 1948 bytes, the second 2048, and the last the remaining
    // 1004. Only the first has head room.
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{1948, 2048, 1004}));
    EXPECT_EQ(MBUF_SegHeadRoom(MBUF_FirstSeg(m)), 100u);
    EXPECT_EQ(MBUF_SegHeadRoom(MBUF_LastSeg(m)), 0u);
    EXPECT_EQ(Check(m), b);
    MBUF_Free(m);

    // No bytes, no segment; space then comes in new clusters.
    m = MBUF_CreateFromBuf(0, b.data(), 0, 2);
    EXPECT_EQ(m->segs.count, 0u);
    EXPECT_EQ(MBUF_AppendSpace(m, 100), 0);
    EXPECT_EQ(Lens(m), std::vector<uint32_t>{100});
    // Space appended in a new cluster is placed at the block end, so no tail room is left behind
    // it.
    EXPECT_EQ(MBUF_SegTailRoom(MBUF_FirstSeg(m)), 0u);
    Check(m);
    MBUF_Free(m);
}

TEST(MBufCreate, WithSpace)
{
    // 200 + 1848 fills one cluster exactly. One byte more no longer fits: the first segment stays
    // empty to keep the head room, and the 1849 bytes go to a cluster of their own.
    MBuf *m = MBUF_CreateWithSpace(2, 200, 1848);
    EXPECT_EQ(Lens(m), std::vector<uint32_t>{1848});
    EXPECT_EQ(MBUF_SegHeadRoom(MBUF_FirstSeg(m)), 200u);
    MBUF_Free(m);

    m = MBUF_CreateWithSpace(2, 200, 1849);
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{0, 1849}));
    EXPECT_EQ(MBUF_SegHeadRoom(MBUF_FirstSeg(m)), 200u);
    EXPECT_EQ(MBUF_SegTailRoom(MBUF_LastSeg(m)), 0u);
    Check(m);
    MBUF_Free(m);

    EXPECT_EQ(MBUF_CreateWithSpace(2, 2049, 1), nullptr);
}

TEST(MBufCreate, OnClusterChecksTheRange)
{
    MBufCluster *c = MBUF_AllocCluster();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(MBUF_CreateOnCluster(nullptr, 0, 0, 2), nullptr);
    // 2000 + 49 is one past the block end, while 2000 + 48 below just fits. Refused calls leave
    // the cluster with the caller, which is why c can be used again.
    EXPECT_EQ(MBUF_CreateOnCluster(c, 2000, 49, 2), nullptr);
    EXPECT_EQ(MBUF_CreateOnCluster(c, 1, 0xffffffffu, 2), nullptr);  // the sum wraps
    std::memset(c->block, 'x', MBUF_CLUSTER_SIZE);
    MBuf *m = MBUF_CreateOnCluster(c, 2000, 48, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Check(m), Bytes(48, 'x'));
    EXPECT_EQ(MBUF_FirstSeg(m)->cluster, c);

    MBufCluster *d = MBUF_AllocCluster();
    EXPECT_EQ(MBUF_AddCluster(m, d, 1, 2048), RC_BAD_PARAMS);
    // In 32 bits this offset and length add up to 0x100, so a check of the plain sum would accept
    // them.
    EXPECT_EQ(MBUF_AddCluster(m, d, 0xffffff00u, 0x200u), RC_BAD_PARAMS);
    EXPECT_EQ(MBUF_AddCluster(m, nullptr, 0, 1), RC_NULL_PARAM);
    // The three refused adds changed nothing, and d still belongs to the test until the add below
    // succeeds.
    EXPECT_EQ(m->len, 48u);
    std::memset(d->block, 'y', MBUF_CLUSTER_SIZE);
    EXPECT_EQ(MBUF_AddCluster(m, d, 0, 2048), 0);
    EXPECT_EQ(m->len, 48u + 2048u);
    EXPECT_EQ(m->segs.count, 2u);
    Check(m);
    MBUF_Free(m);  // frees both clusters
}

TEST(MBufFree, CallsOnFreeAfterSegments)
{
    // Static because the callback is a plain function pointer, so its lambda cannot capture a
    // local.
    static int freed;
    freed = 0;
    MBuf *m = MBUF_Create(2, 0);
    int word = 5;
    m->user = &word;
    m->on_free = [](void *u) { freed = *static_cast<int *>(u); };
    MBUF_Free(m);
    EXPECT_EQ(freed, 5);
    MBUF_Free(nullptr);
}

TEST(MBufGrow, PendBlockLayout)
{
    Bytes old = Pattern(10);
    MBuf *m = MBUF_CreateFromBuf(0, old.data(), 10, 2);
    // 5000 is 2048 + 2048 + 904. The short piece goes to the outer end of the chain: first for a
    // prepend, last for an append. Its bytes end at the block end, leaving 1144 bytes of head
    // room.
    ASSERT_EQ(MBUF_PrependBlock(m, 5000), 0);
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{904, 2048, 2048, 10}));
    EXPECT_EQ(MBUF_SegHeadRoom(MBUF_FirstSeg(m)), 2048u - 904u);
    EXPECT_EQ(MBUF_SegTailRoom(MBUF_FirstSeg(m)), 0u);
    Bytes all = Check(m);
    EXPECT_EQ(Bytes(all.end() - 10, all.end()), old);
    MBUF_Free(m);

    m = MBUF_CreateFromBuf(0, old.data(), 10, 2);
    ASSERT_EQ(MBUF_AppendBlock(m, 5000), 0);
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{10, 2048, 2048, 904}));
    EXPECT_EQ(MBUF_SegTailRoom(MBUF_LastSeg(m)), 0u);
    EXPECT_EQ(MBUF_SegHeadRoom(MBUF_LastSeg(m)), 2048u - 904u);
    all = Check(m);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 10), old);

    // A block of 0 bytes is accepted and adds no segment, whereas the data functions refuse a
    // length of 0.
    EXPECT_EQ(MBUF_AppendBlock(m, 0), 0);
    EXPECT_EQ(m->segs.count, 4u);
    // A length past 32 bits is refused before anything is allocated.
    EXPECT_EQ(MBUF_AppendBlock(m, 0xffffffffu), RC_NO_MEMORY);
    // The chain holds 5010 bytes; adding 0xffffffff would wrap its 32-bit length to 5009.
    EXPECT_EQ(MBUF_PrependBlock(m, 0xffffffffu), RC_NO_MEMORY);
    EXPECT_EQ(m->segs.count, 4u);
    Check(m);
    MBUF_Free(m);
}

TEST(MBufGrow, SpaceUsesRoomInPlace)
{
    MBuf *m = MBUF_Create(2, 200);
    uint8_t *start = MBUF_FirstSeg(m)->data;
    ASSERT_EQ(MBUF_PrependSpace(m, 200), 0);
    // Prepending into existing head room just moves the data pointer down by 200. The 1848
    // appended next then fill the cluster.
    EXPECT_EQ(MBUF_FirstSeg(m)->data, start - 200);
    ASSERT_EQ(MBUF_AppendSpace(m, 1848), 0);
    EXPECT_EQ(m->segs.count, 1u);
    // No room left at either end: new clusters, the old segment untouched.
    ASSERT_EQ(MBUF_PrependSpace(m, 1), 0);
    ASSERT_EQ(MBUF_AppendSpace(m, 1), 0);
    // Each one-byte request needs a new cluster, as the old segment now spans its whole block.
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{1, 2048, 1}));
    Check(m);
    MBUF_Free(m);

    // A head room smaller than the request is not used.
    m = MBUF_Create(2, 10);
    ASSERT_EQ(MBUF_PrependSpace(m, 11), 0);
    // The 10 bytes of head room are not used for part of the 11: the request goes whole into a new
    // cluster, and the empty segment stays behind it.
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{11, 0}));
    MBUF_Free(m);
}

TEST(MBufGrow, PrependAndAppendData)
{
    MBuf *m = MBUF_Create(2, 4);
    ASSERT_EQ(MBUF_AppendData(m, "world", 5), 0);
    // Takes 3 of the 4 bytes of head room, so the next 3 need a new cluster.
    ASSERT_EQ(MBUF_PrependData(m, "lo ", 3), 0);
    ASSERT_EQ(MBUF_PrependData(m, "hel", 3), 0);  // head room of 1 left is not enough
    Bytes all = Check(m);
    EXPECT_EQ(std::string(all.begin(), all.end()), "hello world");
    EXPECT_EQ(m->segs.count, 2u);
    EXPECT_EQ(MBUF_PrependData(m, "x", 0), RC_BAD_PARAMS);
    EXPECT_EQ(MBUF_AppendData(m, "x", 0), RC_BAD_PARAMS);
    MBUF_Free(m);
}

TEST(MBufWrite, CopyFromBufToMbuf)
{
    Bytes b = Pattern(3000, 9);
    MBuf *m = MBUF_Create(2, 0);
    MBUF_AppendData(m, b.data(), 100);
    // At the length: the tail room of the last segment first, then new clusters.
    ASSERT_EQ(MBUF_CopyFromBufToMbuf(m, 100, b.data() + 100, 2900), 0);
    // The first cluster had 1948 bytes of tail room, which fills it to 2048; the other 952 go to a
    // new one.
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{2048, 952}));
    EXPECT_EQ(Check(m), b);
    // Overwrite across the segment boundary and run past the end.
    Bytes x(200, 0xee);
    ASSERT_EQ(MBUF_CopyFromBufToMbuf(m, 2900, x.data(), 200), 0);
    // The write covers offsets 2900 to 3099: the last 100 old bytes are replaced and 100 are
    // added, making 3100.
    b.resize(2900);
    b.insert(b.end(), x.begin(), x.end());
    EXPECT_EQ(Check(m), b);
    // Writing may start at the length but not beyond it, since that would leave a gap of undefined
    // bytes.
    EXPECT_EQ(MBUF_CopyFromBufToMbuf(m, 3101, x.data(), 1), RC_NOT_SUPPORT);
    EXPECT_EQ(ERR_GetCode(), RC_NOT_SUPPORT);
    EXPECT_EQ(MBUF_CopyFromBufToMbuf(m, 0, x.data(), 0), RC_BAD_PARAMS);
    EXPECT_EQ(MBUF_CopyFromBufToMbuf(m, 0, nullptr, 1), RC_NULL_PARAM);
    // 3100 + 0xffffffff does not fit the 32-bit length; the call must fail without writing a part,
    // as the check below confirms.
    EXPECT_EQ(MBUF_CopyFromBufToMbuf(m, 3100, x.data(), 0xffffffffu), RC_NO_MEMORY);
    EXPECT_EQ(Check(m), b);
    MBUF_Free(m);
}

TEST(MBufWrite, OffsetAtSegmentEndSkipsEmptySegments)
{
    // Offset 5 is at once the end of the first segment, the empty second and the start of the
    // third. The bytes must replace those of the third, so the total stays 10.
    MBuf *m = Build({5, 0, 5}, 100);
    Bytes b = Check(m);
    ASSERT_EQ(MBUF_CopyFromBufToMbuf(m, 5, "abc", 3), 0);
    std::memcpy(b.data() + 5, "abc", 3);
    EXPECT_EQ(Check(m), b);
    MBUF_Free(m);
}

TEST(MBufWrite, InsertBuf)
{
    // At a segment start with enough head room: in place, no new segment.
    MBuf *m = MBUF_Create(2, 100);
    MBUF_AppendData(m, "world", 5);
    ASSERT_EQ(MBUF_InsertBuf(m, 0, "hello ", 6), 0);
    EXPECT_EQ(m->segs.count, 1u);
    Bytes all = Check(m);
    EXPECT_EQ(std::string(all.begin(), all.end()), "hello world");

    // Inside a segment: its head goes to a segment of its own and the new
    // bytes go into the head room that leaves.
    ASSERT_EQ(MBUF_InsertBuf(m, 5, ",", 1), 0);
    // The head "hello" keeps 5 bytes; the comma joins " world" in the other segment, making 7.
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{5, 7}));
    all = Check(m);
    EXPECT_EQ(std::string(all.begin(), all.end()), "hello, world");

    // At the length: an append.
    ASSERT_EQ(MBUF_InsertBuf(m, 12, "!", 1), 0);
    all = Check(m);
    EXPECT_EQ(std::string(all.begin(), all.end()), "hello, world!");
    // The length is now 13, so 14 lies beyond the end.
    EXPECT_EQ(MBUF_InsertBuf(m, 14, "!", 1), RC_NOT_SUPPORT);
    EXPECT_EQ(MBUF_InsertBuf(m, 0, "!", 0), RC_BAD_PARAMS);
    MBUF_Free(m);

    // No head room: new segments from their block start, in order.
    Bytes big = Pattern(5000, 3);
    m = MBUF_CreateFromBuf(0, "ab", 2, 2);
    ASSERT_EQ(MBUF_InsertBuf(m, 1, big.data(), 5000), 0);
    // The split leaves "a" and "b" in segments of their own, with 2048 + 2048 + 904 new bytes
    // between them.
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{1, 2048, 2048, 904, 1}));
    Bytes want{'a'};
    want.insert(want.end(), big.begin(), big.end());
    want.push_back('b');
    EXPECT_EQ(Check(m), want);
    MBUF_Free(m);
}

TEST(MBufCut, HeadAndTail)
{
    MBuf *m = Build({10, 20, 30});
    Bytes b = Check(m);
    MBUF_CutHead(m, 10);  // the segment ending at the cut goes
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{20, 30}));
    // 31 bytes take the whole last segment of 30 and one byte of the segment of 20, leaving 19.
    MBUF_CutTail(m, 31);
    EXPECT_EQ(Lens(m), std::vector<uint32_t>{19});
    EXPECT_EQ(Check(m), Bytes(b.begin() + 10, b.begin() + 29));
    // A cut longer than the chain empties it, at the head here and at the tail below.
    MBUF_CutHead(m, 1000);
    EXPECT_EQ(m->segs.count, 0u);
    EXPECT_EQ(m->len, 0u);
    MBUF_Free(m);

    m = Build({10, 20, 30});
    EXPECT_EQ(MBUF_CutTail(m, 1000), 0);
    EXPECT_EQ(m->segs.count, 0u);
    EXPECT_EQ(m->len, 0u);
    MBUF_Free(m);

    // An empty segment at the cut end goes even for a cut of 0 bytes.
    m = MBUF_Create(2, 100);
    MBUF_CutHead(m, 0);
    EXPECT_EQ(m->segs.count, 0u);
    EXPECT_EQ(m->len, 0u);
    MBUF_Free(m);
    m = Build({5, 0});
    MBUF_CutTail(m, 0);
    EXPECT_EQ(Lens(m), std::vector<uint32_t>{5});
    MBUF_Free(m);
}

TEST(MBufCut, Part)
{
    struct Case {
        std::vector<uint32_t> lens;
        uint32_t offset, n;
        std::vector<uint32_t> after;
    };
    const Case cases[] = {
        {{10, 20}, 0, 5, {5, 20}},       // front of a segment
        {{10, 20}, 0, 10, {20}},         // a whole segment goes
        {{10, 20}, 3, 4, {6, 20}},       // inside one segment: bytes move down
        {{10, 20}, 3, 7, {3, 20}},       // up to the segment end
        {{10, 20}, 3, 17, {3, 10}},      // across the boundary
        {{10, 0, 20}, 10, 20, {10, 0}},  // the empty one lies before the offset
        {{10, 0, 20}, 5, 10, {5, 15}},   // an empty one inside the range goes
        {{10, 20}, 5, 25, {5}},          // to the very end
        {{10, 20}, 12, 0, {10, 20}},     // nothing
    };
    for (const Case &c : cases) {
        MBuf *m = Build(c.lens);
        Bytes b = Check(m);
        // The range 3 + 17 shows the work across segments: 7 bytes leave the first and 10 the
        // second, giving 3 and 10.
        ASSERT_EQ(MBUF_CutPart(m, c.offset, c.n), 0);
        // The same cut on the flat copy tells what bytes must remain, independent of the segment
        // layout.
        b.erase(b.begin() + c.offset, b.begin() + c.offset + c.n);
        EXPECT_EQ(Check(m), b) << c.offset << "+" << c.n;
        EXPECT_EQ(Lens(m), c.after) << c.offset << "+" << c.n;
        MBUF_Free(m);
    }
    MBuf *m = Build({10, 20});
    // The offset must lie below the length even if nothing is to be cut. The next call fails
    // because 29 + 2 passes 30, and neither call changes the length.
    EXPECT_EQ(MBUF_CutPart(m, 30, 0), RC_ERROR);
    EXPECT_EQ(MBUF_CutPart(m, 29, 2), RC_ERROR);
    EXPECT_EQ(m->len, 30u);
    MBUF_Free(m);
}

TEST(MBufCut, PartOnSharedClusterCopies)
{
    MBuf *m = Build({10});
    Bytes b = Check(m);
    MBufCluster *old = MBUF_FirstSeg(m)->cluster;
    // With a second holder the cut may not move bytes within the cluster; it has to give the
    // segment a copy.
    old->refs = 2;  // as if another holder existed
    ASSERT_EQ(MBUF_CutPart(m, 2, 3), 0);
    b.erase(b.begin() + 2, b.begin() + 5);
    EXPECT_NE(MBUF_FirstSeg(m)->cluster, old);
    // Replacing the cluster gives up the chain's reference and leaves one for the other holder.
    EXPECT_EQ(old->refs, 1u);
    // Closing the gap in place would have put byte 7 here, since bytes from 5 on move down by 3.
    EXPECT_EQ(old->block[4], Pattern(10)[4]);  // the other holder's bytes stay
    EXPECT_EQ(Check(m), b);
    // The test plays the other holder, so it frees the last reference itself.
    MBUF_FreeCluster(old);
    MBUF_Free(m);
}

TEST(MBufSplit, Head)
{
    static int dups;
    dups = 0;
    MBuf *m = Build({10, 20, 30});
    int word = 1;
    m->user = &word;
    // The result is one past the original user word, a value that is easy to recognise and is not
    // dereferenced.
    m->on_dup = [](void *u, void **out) {
        dups++;
        *out = static_cast<int *>(u) + 1;
        return 0;
    };
    Bytes b = Check(m);
    MBuf *h = MBUF_SplitHead(m, 15);
    ASSERT_NE(h, nullptr);
    // The cut at 15 divides the segment of 20 into 5 and 15. Check accepts one reference per
    // cluster, so the two pieces may not share theirs.
    EXPECT_EQ(Lens(h), (std::vector<uint32_t>{10, 5}));
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{15, 30}));
    EXPECT_EQ(Check(h), Bytes(b.begin(), b.begin() + 15));
    EXPECT_EQ(Check(m), Bytes(b.begin() + 15, b.end()));
    EXPECT_EQ(h->type, 2);
    EXPECT_EQ(h->user, &word + 1);
    // The user word is duplicated for the head, but the hook itself is not passed on.
    EXPECT_EQ(h->on_dup, nullptr);
    EXPECT_EQ(dups, 1);
    MBUF_Free(h);

    // A refusing on_dup leaves the user word 0 but the split stands.
    m->on_dup = [](void *, void **out) {
        *out = reinterpret_cast<void *>(1);
        // The callback has already written to its output, so this also shows that a refused value
        // is discarded.
        return -1;
    };
    // 1000 exceeds the 45 bytes left: the head takes them all and the source stays a valid, empty
    // chain.
    h = MBUF_SplitHead(m, 1000);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->user, nullptr);
    EXPECT_EQ(h->len, 45u);
    EXPECT_EQ(m->len, 0u);
    EXPECT_EQ(m->segs.count, 0u);
    Check(h);
    MBUF_Free(h);
    MBUF_Free(m);
    EXPECT_EQ(MBUF_SplitHead(nullptr, 1), nullptr);
}

TEST(MBufCopy, ToBuffer)
{
    MBuf *m = Build({10, 0, 20});
    Bytes b = Check(m);
    Bytes out(30);
    ASSERT_EQ(MBUF_CopyFromMbufToBuf(m, 5, 25, out.data()), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 25), Bytes(b.begin() + 5, b.end()));
    // 5 + 26 is one byte past the end; a short copy is not made.
    EXPECT_EQ(MBUF_CopyFromMbufToBuf(m, 5, 26, out.data()), RC_NO_SUCH);
    // Offset and length would wrap to 1 in 32 bits and pass a check of the plain sum.
    EXPECT_EQ(MBUF_CopyFromMbufToBuf(m, 0xffffffffu, 2, out.data()), RC_NO_SUCH);
    EXPECT_EQ(MBUF_CopyFromMbufToBuf(nullptr, 0, 1, out.data()), RC_NULL_PARAM);
    EXPECT_EQ(MBUF_CopyFromMbufToBuf(m, 0, 1, nullptr), RC_NULL_PARAM);
    // Copying 0 bytes at the very end is allowed, unlike a cut of 0 bytes there.
    EXPECT_EQ(MBUF_CopyFromMbufToBuf(m, 30, 0, out.data()), 0);
    MBUF_Free(m);
}

TEST(MBufCopy, PartWithHeadroom)
{
    MBuf *m = Build({2000, 100, 2048}, 0);
    Bytes b = Check(m);
    // Source pieces larger than the room of the first cluster split there.
    MBuf *c = MBUF_CopyPartWithHeadroom(m, 10, 3000, 500);
    ASSERT_NE(c, nullptr);
    // The first cluster has 2048 - 500 = 1548 bytes of room, so the 1990 bytes taken from the
    // first source segment split into 1548 and 442. Later source pieces start clusters of their
    // own: 100, then 910.
    EXPECT_EQ(Lens(c), (std::vector<uint32_t>{1548, 442, 100, 910}));
    EXPECT_EQ(MBUF_SegHeadRoom(MBUF_FirstSeg(c)), 500u);
    EXPECT_EQ(Check(c), Bytes(b.begin() + 10, b.begin() + 3010));
    MBUF_Free(c);

    // The chain holds 4148 bytes, so 148 are copied.
    c = MBUF_CopyPart(m, 4000, 1000);  // clipped at the end
    EXPECT_EQ(Check(c), Bytes(b.begin() + 4000, b.end()));
    MBUF_Free(c);

    EXPECT_EQ(MBUF_CopyPart(m, m->len, 1), nullptr);
    m->on_dup = [](void *, void **) { return -1; };
    // A refusing on_dup makes the whole copy fail, while a split goes ahead without the user word.
    EXPECT_EQ(MBUF_CopyPart(m, 0, 1), nullptr);
    MBUF_Free(m);
}

TEST(MBufCopy, DupRangeAndGetDataPtr)
{
    MBuf *m = Build({100, 3000 - 2048, 2048});
    Bytes b = Check(m);
    // Starts as a non-null marker, so the check for null proves that the call wrote to it.
    char *out = reinterpret_cast<char *>(1);

    // Inside the first segment: a view.
    char *p = MBUF_GetDataPtr(m, 10, 50, &out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(p), MBUF_FirstSeg(m)->data + 10);

    // Within one cluster: gathered in place, still a view.
    p = MBUF_GetDataPtr(m, 90, 200, &out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(p), MBUF_FirstSeg(m)->data + 90);
    EXPECT_EQ(0, std::memcmp(p, b.data() + 90, 200));
    // The range ends at 90 + 200 = 290, so the first segment has taken in bytes from the next one.
    // The layout changes, the content does not.
    EXPECT_EQ(MBUF_FirstSeg(m)->len, 290u);
    EXPECT_EQ(Check(m), b);

    // Ending beyond 2048 bytes: a NUL-terminated heap copy, also in *out.
    p = MBUF_GetDataPtr(m, 2000, 100, &out);
    // 2000 + 100 passes the size of a cluster, so gathering in place is impossible and the caller
    // gets a block to free.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(p, out);
    EXPECT_EQ(0, std::memcmp(p, b.data() + 2000, 100));
    EXPECT_EQ(p[100], '\0');
    MBUF_FreeDup(out);
    EXPECT_EQ(Check(m), b);

    // Starts at 1 and asks for the full length, one byte too many; the output pointer must be
    // reset to null as well.
    EXPECT_EQ(MBUF_GetDataPtr(m, 1, m->len, &out), nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(MBUF_DupRange(m, m->len, 1, &out), nullptr);
    // A range of 0 bytes at the end is valid and yields an empty string, which still has to be
    // freed.
    p = MBUF_DupRange(m, m->len, 0, &out);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], '\0');
    MBUF_FreeDup(out);
    MBUF_FreeDup(nullptr);
    MBUF_Free(m);
}

TEST(MBufContig, MakeContinueCodes)
{
    MBuf *m = Build({100, 2048, 952});
    Bytes b = Check(m);
    // The chain holds 3100 bytes. Asking for more is out of range, while 2049 exists but cannot
    // fit one cluster; both leave the layout alone.
    EXPECT_EQ(_MBUF_MakeContinue(m, 3101), RC_OUT_OF_RANGE);
    EXPECT_EQ(_MBUF_MakeContinue(m, 2049), RC_NOT_SUPPORT);
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{100, 2048, 952}));
    // The first segment already holds 50 bytes, so nothing needs to move.
    EXPECT_EQ(_MBUF_MakeContinue(m, 50), 0);
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{100, 2048, 952}));
    EXPECT_EQ(Check(m), b);
    MBUF_Free(m);

    m = MBUF_CreateFromBuf(0, nullptr, 0, 2);
    // With no segments, 0 bytes reports empty, but 1 byte reports out of range, so the length test
    // comes first.
    EXPECT_EQ(_MBUF_MakeContinue(m, 0), RC_EMPTY);
    EXPECT_EQ(_MBUF_MakeContinue(m, 1), RC_OUT_OF_RANGE);
    MBUF_Free(m);
}

TEST(MBufContig, MakeContinueMoves)
{
    // Enough tail room: the first segment stays where it is.
    MBuf *m = Build({10, 10, 10}, 100);
    Bytes b = Check(m);
    uint8_t *d = MBUF_FirstSeg(m)->data;
    ASSERT_EQ(_MBUF_MakeContinue(m, 25), 0);
    EXPECT_EQ(MBUF_FirstSeg(m)->data, d);
    // The 15 missing bytes are the 10 of the second segment and 5 of the third.
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{25, 5}));  // the emptied middle one goes
    EXPECT_EQ(Check(m), b);
    MBUF_Free(m);

    // Too little tail room: the bytes move to end at the block's end.
    m = Build({100, 2048}, 2000);
    b = Check(m);
    ASSERT_EQ(_MBUF_MakeContinue(m, 2048), 0);
    MBufSeg *f = MBUF_FirstSeg(m);
    // The first segment began at 1948. A request for the full 2048 forces it to the block start,
    // and 1948 bytes come over from the second, leaving 100.
    EXPECT_EQ(f->data, f->cluster->block);
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{2048, 100}));
    EXPECT_EQ(Check(m), b);
    MBUF_Free(m);

    m = Build({10, 100}, 2030);
    b = Check(m);
    ASSERT_EQ(_MBUF_MakeContinue(m, 50), 0);
    f = MBUF_FirstSeg(m);
    // Ten bytes at 2030 leave 8 of tail room, too little for 40 more, so the 50 bytes are placed
    // to end at the block end, from 1998.
    EXPECT_EQ(f->data, f->cluster->block + 2048 - 50);
    EXPECT_EQ(Check(m), b);
    MBUF_Free(m);
}

TEST(MBufContig, MergeSmallSegs)
{
    // [100][1000 with 300 bytes of head room] -> one segment of 1100.
    Bytes b = Pattern(1100);
    MBuf *m = MBUF_CreateFromBuf(0, b.data(), 100, 2);
    MBufCluster *c = MBUF_AllocCluster();
    std::memcpy(c->block + 300, b.data() + 100, 1000);
    MBUF_AddCluster(m, c, 300, 1000);
    MBUF_MergeSmallSegs(m);
    EXPECT_EQ(Lens(m), std::vector<uint32_t>{1100});
    EXPECT_EQ(Check(m), b);
    MBUF_Free(m);

    // 1000 + 1000 would fit one cluster, yet the segments stay apart: fitting alone is not enough
    // for a merge.
    m = Build({1000, 1000});
    MBUF_MergeSmallSegs(m);
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{1000, 1000}));
    MBUF_Free(m);

    // Small followers join the segment in front while its tail room lasts.
    m = Build({1000, 10, 20, 1500, 30});
    b = Check(m);
    MBUF_MergeSmallSegs(m);
    // 10 and 20 join the 1000, the 1500 stays separate and takes in the 30.
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{1030, 1530}));
    EXPECT_EQ(Check(m), b);
    MBUF_Free(m);
}

TEST(MBufContig, Compress)
{
    MBuf *m = Build({100, 0, 1000, 2000, 5}, 40);
    Bytes b = Check(m);
    ASSERT_EQ(_MBUF_Compress(m), 0);
    // The 3105 bytes are packed into a full cluster and 1057 more. The empty segment and the 40
    // bytes of head room disappear.
    EXPECT_EQ(Lens(m), (std::vector<uint32_t>{2048, 1057}));
    for (MBufSeg *s = MBUF_FirstSeg(m); s; s = MBUF_NextSeg(s)) EXPECT_EQ(s->data, s->cluster->block);
    EXPECT_EQ(Check(m), b);
    MBUF_Free(m);

    // A shared cluster is left to its other holder.
    m = Build({10}, 5);
    MBufCluster *old = MBUF_FirstSeg(m)->cluster;
    old->refs = 2;
    // Sliding the bytes to the block start would alter them for the other holder, so the chain
    // must take a new cluster.
    ASSERT_EQ(_MBUF_Compress(m), 0);
    EXPECT_NE(MBUF_FirstSeg(m)->cluster, old);
    EXPECT_EQ(old->refs, 1u);
    EXPECT_EQ(Check(m), Pattern(10));
    MBUF_FreeCluster(old);
    MBUF_Free(m);
}

TEST(MBufBytes, IterateAndSet)
{
    MBuf *m = Build({3, 0, 2, 0});
    Bytes b = Check(m);
    MBufIter it;
    // Positions the iterator on the last byte of the first segment, so that the next step has to
    // cross the empty one.
    uint8_t *p = MBUF_GetByteAt(m, 2, &it);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, b[2]);
    p = MBUF_NextByte(m, &it);  // over the empty segment
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, b[3]);
    EXPECT_EQ(*MBUF_NextByte(m, &it), b[4]);
    // The trailing empty segment holds no byte and must not be reported as a position. After the
    // end the iterator stays there, and a further call gives null again.
    EXPECT_EQ(MBUF_NextByte(m, &it), nullptr);
    EXPECT_EQ(it.seg, nullptr);
    EXPECT_EQ(MBUF_NextByte(m, &it), nullptr);
    EXPECT_EQ(MBUF_GetByteAt(m, 5, &it), nullptr);

    // Only the low byte of the value is stored, so 0x1ab writes 0xab at offsets 1 to 3.
    EXPECT_EQ(MBUF_Set(m, 0x1ab, 1, 3), 0);
    EXPECT_EQ(Check(m), (Bytes{b[0], 0xab, 0xab, 0xab, b[4]}));
    // Just two of the five bytes fit from offset 3. They are written before the error is returned,
    // so a caller cannot take failure to mean an unchanged chain.
    EXPECT_EQ(MBUF_Set(m, 0, 3, 5), RC_OUT_OF_RANGE);
    EXPECT_EQ(Check(m), (Bytes{b[0], 0xab, 0xab, 0, 0}));  // what fits is written
    MBUF_Free(m);
}

TEST(MBufBytes, Find)
{
    const char *text = "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody";
    // Split so that patterns straddle segments.
    MBuf *m = MBUF_CreateFromBuf(0, text, 7, 2);
    // The first 7 bytes end in the H of "HTTP", so a match at 6 has to run on into this second
    // cluster.
    MBufCluster *c = MBUF_AllocCluster();
    size_t rest = std::strlen(text) - 7;
    std::memcpy(c->block, text + 7, rest);
    MBUF_AddCluster(m, c, 0, static_cast<uint32_t>(rest));

    // The length limits the whole pattern and not just its start: the blank line spans 23 to 26,
    // so a range of 27 finds it and 26 does not. An empty pattern matches at the offset itself.
    // The wanted result is 64 bits wide to hold any 32-bit offset as well as -1.
    struct Case {
        uint32_t offset, len;
        const char *pat;
        int64_t want;
    };
    const Case cases[] = {
        {0, 100, "\r\n\r\n", 23}, {0, 27, "\r\n\r\n", 23}, {0, 26, "\r\n\r\n", -1}, {5, 100, "HTTP", 6},
        {7, 100, "HTTP", -1},     {0, 100, "", 0},         {9, 0, "", 9},           {0, 3, "GET ", -1},
        {20, 100, "body", 27},    {0, 100, "bodyx", -1},   {0, 100, "a\r", 22},
    };
    for (const Case &k : cases)
        EXPECT_EQ(MBUF_FindBytesInRange(m, k.offset, k.len, k.pat, uint32_t(std::strlen(k.pat))), k.want)
            << k.offset << " " << k.pat;
    EXPECT_EQ(MBUF_FindBytes(m, 0, "Host", 4), 16);
    EXPECT_EQ(MBUF_FindBytes(m, 17, "Host", 4), -1);
    // Even the empty pattern is not found at an offset beyond the chain.
    EXPECT_EQ(MBUF_FindBytes(m, 1000, "", 0), -1);
    EXPECT_EQ(MBUF_FindChar(m, 0, '/'), 4);
    EXPECT_EQ(MBUF_FindChar(m, 5, '/'), 10);
    MBUF_Free(m);
}

TEST(MBufBytes, TrimBlanksAround)
{
    // The byte at pos stays while blanks on both sides go. In the first case two go before the '='
    // and three after, so 5 are removed and pos moves from 3 to 1. A low of 2 protects the blank
    // at index 1, leaving 4 removed and pos 2. With pos at the length there is only the left side
    // to trim.
    struct Case {
        const char *in;
        uint32_t low, pos;
        const char *out;
        uint32_t pos_after, removed;
    };
    const Case cases[] = {
        {"a  = \t b", 0, 3, "a=b", 1, 5}, {"a  = \t b", 2, 3, "a =b", 2, 4},  // not below low
        {"=  x", 0, 0, "=x", 0, 2},       {"x \r\n", 0, 4, "x", 1, 3},        // at the end
        {"x=y", 0, 1, "x=y", 1, 0},
    };
    for (const Case &c : cases) {
        MBuf *m = MBUF_CreateFromBuf(0, c.in, uint32_t(std::strlen(c.in)), 2);
        // A copy, since the call updates the position in place.
        uint32_t pos = c.pos;
        EXPECT_EQ(MBUF_TrimBlanksAround(m, c.low, &pos), c.removed) << c.in;
        EXPECT_EQ(pos, c.pos_after) << c.in;
        Bytes b = Check(m);
        EXPECT_EQ(std::string(b.begin(), b.end()), c.out);
        MBUF_Free(m);
    }
}

TEST(MBufPrint, Frames)
{
    MBuf *m = MBUF_CreateFromBuf(0, "hi\x01", 3, 2);
    testing::internal::CaptureStdout();
    MBUF_Print(m);
    MBUF_PrintHex(m);
    std::string out = testing::internal::GetCapturedStdout();
    // The plain form writes the bytes unchanged, even the control byte, and the hex form writes
    // two digits per byte; the frame is the same.
    EXPECT_EQ(out, "MBufLen:3, Type:2\r\n-----------------------\r\nhi\x01\r\n-----------------------\r\n"
                   "MBufLen:3, Type:2\r\n-----------------------\r\n686901\r\n-----------------------\r\n");
    MBUF_Free(m);
}

// Long random sequences against a plain byte vector; structure is checked
// after every step.
TEST(MBufModel, RandomOperations)
{
    // Fixed seeds make each run repeatable, and the seed, step and operation in the last check's
    // message lead back to a failure.
    for (uint32_t seed = 1; seed <= 16; seed++) {
        std::mt19937 rng(seed);
        // Both ends are included, so pick(13) reaches case 13 and pick(len) can name the position
        // just after the last byte.
        auto pick = [&](uint32_t hi) { return std::uniform_int_distribution<uint32_t>(0, hi)(rng); };
        Bytes model;
        MBuf *m = MBUF_Create(2, pick(2048));
        // A running counter makes neighbouring bytes differ, so misplaced data shows up; it wraps
        // after 256 values.
        uint8_t fill = 0;
        auto data = [&](uint32_t n) {
            Bytes d(n);
            for (auto &x : d) x = fill++;
            return d;
        };
        // About seven in ten sizes stay within 200 bytes and the others reach 5000, enough for
        // several clusters. Adding 1 avoids the length 0 that the data functions refuse.
        auto size = [&] { return pick(9) < 7 ? pick(200) + 1 : pick(5000) + 1; };
        for (int step = 0; step < 600; step++) {
            uint32_t len = static_cast<uint32_t>(model.size());
            int op = static_cast<int>(pick(13));
            if (len > 40000) op = 3;  // keep it small
            switch (op) {
            case 0: {
                Bytes d = data(size());
                ASSERT_EQ(MBUF_PrependData(m, d.data(), uint32_t(d.size())), 0);
                model.insert(model.begin(), d.begin(), d.end());
                break;
            }
            case 1: {
                Bytes d = data(size());
                ASSERT_EQ(MBUF_AppendData(m, d.data(), uint32_t(d.size())), 0);
                model.insert(model.end(), d.begin(), d.end());
                break;
            }
            case 2: {
                // Overshooting the length by up to 10 also tries cuts that empty the chain; the
                // model clamps the count to match.
                uint32_t n = pick(len + 10);
                MBUF_CutTail(m, n);
                model.resize(len - std::min(n, len));
                break;
            }
            case 3: {
                uint32_t n = pick(len + 10);
                MBUF_CutHead(m, n);
                model.erase(model.begin(), model.begin() + std::min(n, len));
                break;
            }
            case 4: {
                // No offset is valid for a cut in an empty chain, and len - 1 would wrap.
                if (!len) break;
                uint32_t off = pick(len - 1), n = pick(len - off);
                ASSERT_EQ(MBUF_CutPart(m, off, n), 0);
                model.erase(model.begin() + off, model.begin() + off + n);
                break;
            }
            case 5: {
                uint32_t off = pick(len);
                Bytes d = data(size());
                ASSERT_EQ(MBUF_InsertBuf(m, off, d.data(), uint32_t(d.size())), 0);
                model.insert(model.begin() + off, d.begin(), d.end());
                break;
            }
            case 6: {
                uint32_t off = pick(len), n = pick(len - off);
                // One spare byte keeps the buffer pointer non-null when n is 0, as a null buffer
                // is refused.
                Bytes out(n + 1);
                ASSERT_EQ(MBUF_CopyFromMbufToBuf(m, off, n, out.data()), 0);
                ASSERT_TRUE(std::equal(model.begin() + off, model.begin() + off + n, out.begin()));
                break;
            }
            case 7: {
                uint32_t n = pick(std::min<uint32_t>(len, 2048));
                // A chain without segments would return the empty code here; the request is
                // already limited to the length and to one cluster.
                if (!MBUF_FirstSeg(m)) break;
                ASSERT_EQ(_MBUF_MakeContinue(m, n), 0);
                ASSERT_GE(MBUF_FirstSeg(m)->len, n);
                break;
            }
            case 8: {
                uint32_t off = pick(len);
                Bytes d = data(size());
                ASSERT_EQ(MBUF_CopyFromBufToMbuf(m, off, d.data(), uint32_t(d.size())), 0);
                // A write that runs past the end lengthens the chain, so the model grows first and
                // is then overwritten.
                if (model.size() < off + d.size()) model.resize(off + d.size());
                std::copy(d.begin(), d.end(), model.begin() + off);
                break;
            }
            case 9: {
                uint32_t n = pick(len + 10);
                MBuf *h = MBUF_SplitHead(m, n);
                ASSERT_NE(h, nullptr);
                uint32_t cut = std::min(n, len);
                ASSERT_EQ(Check(h), Bytes(model.begin(), model.begin() + cut));
                // The model loses the head here. If the draw below is 0, those bytes are dropped
                // for good.
                model.erase(model.begin(), model.begin() + cut);
                // Put it back in front, half of the time as one chain.
                if (pick(1)) {
                    Bytes hb = Check(h);
                    // Prepending 0 bytes is refused, and the split may have been at 0.
                    if (!hb.empty()) {
                        ASSERT_EQ(MBUF_PrependData(m, hb.data(), uint32_t(hb.size())), 0);
                    }
                    model.insert(model.begin(), hb.begin(), hb.end());
                }
                MBUF_Free(h);
                break;
            }
            case 10: {
                if (!len) break;
                uint32_t off = pick(len - 1), n = pick(len);
                // The head room can exceed a cluster, and a copy is still expected; the length may
                // run past the end and is clipped as in k.
                MBuf *c = MBUF_CopyPartWithHeadroom(m, off, n, pick(2100));
                ASSERT_NE(c, nullptr);
                uint32_t k = std::min(n, len - off);
                ASSERT_EQ(Check(c), Bytes(model.begin() + off, model.begin() + off + k));
                MBUF_Free(c);
                break;
            }
            case 11:
                // Both calls may change the segments but not the bytes, so the model is left alone
                // and the check after the switch does the comparing.
                if (pick(1))
                    MBUF_MergeSmallSegs(m);
                else
                    ASSERT_EQ(_MBUF_Compress(m), 0);
                break;
            case 12: {
                uint32_t off = pick(len), n = pick(len - off);
                char *out = nullptr;
                // The range may be empty or cross segments, so the result can be a view or a heap
                // copy. The comparison holds for both, and freeing a null pointer is allowed.
                char *p = MBUF_GetDataPtr(m, off, n, &out);
                ASSERT_NE(p, nullptr);
                ASSERT_TRUE(std::equal(model.begin() + off, model.begin() + off + n, reinterpret_cast<uint8_t *>(p)));
                MBUF_FreeDup(out);
                break;
            }
            case 13: {
                // Fewer than 4 bytes hold no such pattern, and len - 4 would wrap.
                if (len < 4) break;
                uint32_t at = pick(len - 4);
                int64_t want = -1;
                // The pattern is taken from offset at, but the same four bytes may occur earlier,
                // so the first match has to be searched for.
                for (uint32_t i = 0; i + 4 <= len; i++)
                    if (std::equal(model.begin() + at, model.begin() + at + 4, model.begin() + i)) {
                        want = i;
                        break;
                    }
                ASSERT_EQ(MBUF_FindBytes(m, 0, reinterpret_cast<const char *>(model.data() + at), 4), want);
                break;
            }
            }
            ASSERT_EQ(Check(m), model) << "seed " << seed << " step " << step << " op " << op;
        }
        MBUF_Free(m);
    }
}

}  // namespace
