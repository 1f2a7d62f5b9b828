/*
 * Checks four containers: a pointer stack, a pointer array that reuses free slots, a ring of byte
 * entries and a queue of 32-bit values. Short cases fix the limits, return codes and growth steps
 * with small numbers. The ring and the queue are then driven by seeded random operations next to a
 * std::deque that mirrors what they should hold. Some ring calls print messages and set a shared
 * error code, so those tests capture stdout and clear the code before they look at it.
 */
#include "base/darray_utl.h"
#include "base/err_utl.h"
#include "base/hstack_utl.h"
#include "base/que_utl.h"
#include "base/rarray.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace {

// Makes distinct pointer values to store and compare; they point at nothing and must not be
// dereferenced.
void *_p(uintptr_t v) { return reinterpret_cast<void *>(v); }

// Uses the stored length, so an entry needs no terminator and may be empty.
std::string _entry(const void *data, uint32_t len) { return std::string(static_cast<const char *>(data), len); }

// Entry text, or "<none>" for a null result.
std::string _newest(RArray *r, uint32_t i)
{
    uint32_t len = 0;
    void *d = RArray_GetFromNewest(r, i, &len);
    return d ? _entry(d, len) : "<none>";
}

std::string _oldest(RArray *r, uint32_t i)
{
    uint32_t len = 0;
    void *d = RArray_GetFromOldest(r, i, &len);
    return d ? _entry(d, len) : "<none>";
}

}  // namespace

TEST(HStack, GrowableGrowsBy128)
{
    // A capacity of 0 asks for a growable stack. It starts at 128 slots, and the 129th push adds
    // another 128.
    HStack *s = HSTACK_Create(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(HSTACK_IsGrowable(s), 1);
    EXPECT_EQ(HSTACK_GetCapacity(s), 128u);
    for (uintptr_t i = 1; i <= 129; i++) ASSERT_EQ(HSTACK_Push(s, _p(i)), 0);
    EXPECT_EQ(HSTACK_GetCapacity(s), 256u);
    EXPECT_EQ(HSTACK_GetCount(s), 129u);
    EXPECT_EQ(HSTACK_GetItem(s, 0), _p(1));
    EXPECT_EQ(HSTACK_GetItem(s, 128), _p(129));
    // Reads are bounded by the count, not by the capacity of 256, so index 129 gives null.
    EXPECT_EQ(HSTACK_GetItem(s, 129), nullptr);
    void *top = nullptr;
    EXPECT_EQ(HSTACK_Top(s, &top), 0);
    EXPECT_EQ(top, _p(129));
    HSTACK_Delete(s);
    HSTACK_Delete(nullptr);
}

TEST(HStack, FixedRefusesAndPopWithoutOut)
{
    HStack *s = HSTACK_Create(4);
    ASSERT_NE(s, nullptr);
    for (uintptr_t i = 1; i <= 4; i++) ASSERT_EQ(HSTACK_Push(s, _p(i)), 0);
    EXPECT_EQ(HSTACK_Push(s, _p(5)), RC_FULL);
    EXPECT_EQ(HSTACK_GetCount(s), 4u);
    EXPECT_EQ(HSTACK_Pop(s, nullptr), 0);  // removes 4 without an out pointer
    // A marker value that was not pushed, so the check shows that the pop really wrote to out.
    void *out = _p(99);
    EXPECT_EQ(HSTACK_Pop(s, &out), 0);
    EXPECT_EQ(out, _p(3));
    // Writing is bounded by the capacity and not by the count: slot 3 is accepted with two items
    // on the stack, and the count stays 2. Slot 4 is outside.
    EXPECT_EQ(HSTACK_SetItem(s, 3, _p(7)), 0);
    EXPECT_EQ(HSTACK_GetCount(s), 2u);
    EXPECT_EQ(HSTACK_SetItem(s, 4, _p(7)), RC_OUT_OF_RANGE);
    HSTACK_Clear(s);
    out = _p(99);
    // A pop from an empty stack also sets out to null, so a caller does not keep the old value.
    EXPECT_EQ(HSTACK_Pop(s, &out), RC_EMPTY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(HSTACK_Top(s, &out), RC_EMPTY);
    HSTACK_Delete(s);
}

TEST(DArray, ReusesFreeSlotsAndGrows)
{
    DArray *a = DARRAY_Create(0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(DARRAY_GetSize(a), 0u);
    EXPECT_EQ(a->items, nullptr);
    // The values start at 1 because a null pointer marks a free slot. The first add also makes the
    // storage, 128 slots when no step was given.
    for (int i = 0; i < 5; i++) EXPECT_EQ(DARRAY_Add(a, _p(i + 1)), i);
    EXPECT_EQ(DARRAY_GetSize(a), 128u);
    EXPECT_EQ(DARRAY_Take(a, 2), _p(3));
    EXPECT_EQ(DARRAY_Get(a, 2), nullptr);
    // Slot 2 was emptied by the take, so the add fills that gap and does not go on at 5.
    EXPECT_EQ(DARRAY_Add(a, _p(42)), 2);
    EXPECT_EQ(DARRAY_Find(a, _p(42)), 2);
    EXPECT_EQ(DARRAY_Find(a, _p(1000)), -1);
    // Setting far past the end grows the array to index + 1, here 301 and not the next multiple of
    // 128. The new slots in between read as null.
    EXPECT_EQ(DARRAY_Set(a, 300, _p(7)), 0);
    EXPECT_EQ(DARRAY_GetSize(a), 301u);
    EXPECT_EQ(DARRAY_Get(a, 300), _p(7));
    EXPECT_EQ(DARRAY_Get(a, 299), nullptr);
    EXPECT_EQ(DARRAY_Get(a, 301), nullptr);
    EXPECT_EQ(DARRAY_Take(a, 301), nullptr);
    DARRAY_Delete(a);
}

TEST(DArray, StepAndRefusedIndex)
{
    // Two slots at first and a step of three, so the third add brings the size to 5.
    DArray *a = DARRAY_Create(2, 3);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(DARRAY_Add(a, _p(1)), 0);
    EXPECT_EQ(DARRAY_Add(a, _p(2)), 1);
    EXPECT_EQ(DARRAY_Add(a, _p(3)), 2);
    EXPECT_EQ(DARRAY_GetSize(a), 5u);
    // index + 1 would not fit the 32-bit capacity
    EXPECT_EQ(DARRAY_Set(a, UINT32_MAX, _p(1)), RC_BAD_PARAMS);
    EXPECT_EQ(DARRAY_GetSize(a), 5u);
    DARRAY_Delete(a);
}

TEST(RArray, ThreeSlotsFiveWrites)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(RArray_Create(0, 8), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Null ptr!"), std::string::npos);

    RArray *r = RArray_Create(3, 8);
    ASSERT_NE(r, nullptr);
    const char *e[] = {"e1", "e2", "e3", "e4", "e5"};
    // With three slots the fourth and fifth writes push out e1 and e2, leaving e3, e4, e5 from
    // oldest to newest.
    for (const char *s : e) ASSERT_EQ(RArray_WriteForce(r, s, 2), 0);
    uint32_t len = 0;
    void *d = RArray_GetFromNewest(r, 0, &len);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(_entry(d, len), "e5");
    EXPECT_EQ(_newest(r, 2), "e3");
    // Index 3 equals the number of entries, so it gives null from either end.
    EXPECT_EQ(RArray_GetFromNewest(r, 3, &len), nullptr);
    EXPECT_EQ(_newest(r, 1), "e4");
    EXPECT_EQ(_oldest(r, 0), "e3");
    EXPECT_EQ(_oldest(r, 2), "e5");
    EXPECT_EQ(RArray_GetFromOldest(r, 3, &len), nullptr);
    // Clears the code left by earlier calls, so the check below can only see what this write set.
    ERR_Clear();
    EXPECT_EQ(RArray_Write(r, "x", 1), RC_FULL);
    EXPECT_EQ(ERR_GetCode(), RC_FULL);
    // This read leaves e3 in place. The next one removes it, with a null length pointer to show
    // that the length is optional, and the one after gives e4.
    EXPECT_EQ(RArray_ReadNoDel(r, &d, &len), 0);
    EXPECT_EQ(_entry(d, len), "e3");
    EXPECT_EQ(RArray_Read(r, &d, nullptr), 0);
    EXPECT_EQ(RArray_Read(r, &d, &len), 0);
    EXPECT_EQ(_entry(d, len), "e4");
    // Two reads have freed two slots, so the plain write that was refused before now succeeds.
    EXPECT_EQ(RArray_Write(r, "e6", 2), 0);
    EXPECT_EQ(_newest(r, 0), "e6");
    RArray_Clear(r);
    EXPECT_EQ(RArray_ReadNoDel(r, &d, &len), RC_EMPTY);
    EXPECT_EQ(RArray_Delete(r), 0);
}

TEST(RArray, SlotSizeLimitAndNullArguments)
{
    RArray *r = RArray_Create(2, 5);
    ASSERT_NE(r, nullptr);
    // A slot is four bytes larger than the requested data size, but the limit stays at the
    // requested size: six bytes are refused although the slot has nine.
    EXPECT_EQ(r->slot_size, 9u);
    EXPECT_EQ(RArray_Write(r, "12345", 5), 0);
    testing::internal::CaptureStdout();
    ERR_Clear();
    EXPECT_EQ(RArray_Write(r, "123456", 6), RC_TOO_LONG);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Too long data!"), std::string::npos);
    EXPECT_EQ(ERR_GetCode(), RC_TOO_LONG);

    // One capture covers all the null calls, so the message check proves only that at least one of
    // them printed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(RArray_WriteForce(nullptr, "1", 1), RC_NULL_PARAM);
    EXPECT_EQ(RArray_Write(r, nullptr, 1), RC_NULL_PARAM);
    EXPECT_EQ(RArray_ReadNoDel(r, nullptr, nullptr), RC_NULL_PARAM);
    EXPECT_EQ(RArray_GetFromNewest(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(RArray_Delete(nullptr), RC_NULL_PARAM);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Null ptr!"), std::string::npos);
    EXPECT_EQ(ERR_GetCode(), RC_NULL_PARAM);
    RArray_Clear(nullptr);
    RArray_Delete(r);
}

// The ring keeps the newest `slots` entries: a bounded deque is its model.
TEST(RArray, RandomModel)
{
    std::mt19937 rng(777);
    constexpr uint32_t kSlots = 5, kSize = 6;
    RArray *r = RArray_Create(kSlots, kSize);
    ASSERT_NE(r, nullptr);
    std::deque<std::string> model;
    for (int step = 0; step < 5000; step++) {
        // Lengths run from 0 to 6, so empty entries and entries that fill a slot both occur.
        std::string s(rng() % (kSize + 1), static_cast<char>('a' + rng() % 26));
        uint32_t len = 0;
        void *d = nullptr;
        switch (rng() % 4) {
        case 0:
            ASSERT_EQ(RArray_WriteForce(r, s.data(), static_cast<uint32_t>(s.size())), 0);
            // A forced write to a full ring drops the oldest entry, which is the front of the
            // model.
            if (model.size() == kSlots) model.pop_front();
            model.push_back(s);
            break;
        case 1: {
            int rc = RArray_Write(r, s.data(), static_cast<uint32_t>(s.size()));
            if (model.size() == kSlots) {
                ASSERT_EQ(rc, RC_FULL);
            } else {
                ASSERT_EQ(rc, 0);
                model.push_back(s);
            }
            break;
        }
        case 2: {
            int rc = RArray_Read(r, &d, &len);
            if (model.empty()) {
                ASSERT_EQ(rc, RC_EMPTY);
            } else {
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(_entry(d, len), model.front());
                model.pop_front();
            }
            break;
        }
        case 3:
            // Goes one index past the slot count, so even a full ring is asked for an entry it
            // does not have.
            for (uint32_t i = 0; i <= kSlots; i++) {
                void *n = RArray_GetFromNewest(r, i, &len);
                if (i >= model.size()) {
                    ASSERT_EQ(n, nullptr);
                } else {
                    // Index 0 is the newest, which is the back of the deque. The check on i above
                    // keeps this subtraction from wrapping below zero.
                    ASSERT_EQ(_entry(n, len), model[model.size() - 1 - i]);
                    ASSERT_EQ(_oldest(r, i), model[i]);
                }
            }
            break;
        }
        ASSERT_EQ(r->used, model.size());
    }
    RArray_Delete(r);
}

TEST(Que, OverwriteAndFull)
{
    // With overwrite on, the third push succeeds and discards 1, so the pops give 2 and then 3.
    Que *q = QUE_Create(2, QUE_FLAG_OVERWRITE);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(QUE_Push(q, 1), 0);
    EXPECT_EQ(QUE_Push(q, 2), 0);
    EXPECT_EQ(QUE_Push(q, 3), 0);
    uint32_t v = 0;
    EXPECT_EQ(QUE_Pop(q, &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(QUE_Pop(q, &v), 0);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(QUE_Pop(q, &v), RC_EMPTY);
    QUE_Delete(q);

    q = QUE_Create(2, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(QUE_Push(q, 1), 0);
    EXPECT_EQ(QUE_Push(q, 2), 0);
    EXPECT_EQ(QUE_IsFull(q), 1);
    // Without overwrite a full queue refuses the value and keeps its contents.
    EXPECT_EQ(QUE_Push(q, 3), -1);
    EXPECT_EQ(QUE_GetCount(q), 2u);
    EXPECT_EQ(QUE_Pop(q, &v), 0);
    EXPECT_EQ(v, 1u);
    QUE_Delete(q);
    QUE_Delete(nullptr);

    // With no slots there is nothing to overwrite, so the push fails even with the flag set.
    q = QUE_Create(0, QUE_FLAG_OVERWRITE);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(QUE_Push(q, 1), -1);
    QUE_Delete(q);
}

TEST(Que, RemoveKeepsOrder)
{
    Que *q = QUE_Create(6, 0);
    ASSERT_NE(q, nullptr);
    uint32_t v = 0;
    EXPECT_EQ(QUE_Remove(q, 5, &v), RC_NOT_FOUND);
    // Start the ring off slot 0 so the survivors wrap.
    for (uint32_t x : {9u, 9u, 9u, 9u}) QUE_Push(q, x);
    for (int i = 0; i < 4; i++) QUE_Pop(q, &v);
    for (uint32_t x : {1u, 5u, 2u, 5u, 3u}) QUE_Push(q, x);
    v = 0;
    // Removes both fives in one call, so the count goes from 5 to 3 and a second call finds none.
    // The others must close up in their old order across the end of the ring.
    EXPECT_EQ(QUE_Remove(q, 5, &v), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(QUE_GetCount(q), 3u);
    EXPECT_EQ(QUE_Remove(q, 5, &v), RC_NOT_FOUND);
    for (uint32_t want : {1u, 2u, 3u}) {
        EXPECT_EQ(QUE_Pop(q, &v), 0);
        EXPECT_EQ(v, want);
    }
    QUE_Delete(q);
}

TEST(Que, RandomModel)
{
    std::mt19937 rng(4242);
    // Runs the same mix with and without overwrite. The braces give both list elements one type,
    // which the loop's initializer list needs.
    for (uint32_t flags : {0u, uint32_t{QUE_FLAG_OVERWRITE}}) {
        constexpr uint32_t kCap = 7;
        Que *q = QUE_Create(kCap, flags);
        ASSERT_NE(q, nullptr);
        std::deque<uint32_t> model;
        for (int step = 0; step < 20000; step++) {
            // Only five different values are used, so the queue often holds duplicates for the
            // remove case.
            uint32_t x = rng() % 5, v = 0;
            switch (rng() % 3) {
            case 0: {
                int rc = QUE_Push(q, x);
                if (model.size() == kCap && !flags) {
                    ASSERT_EQ(rc, -1);
                } else {
                    ASSERT_EQ(rc, 0);
                    if (model.size() == kCap) model.pop_front();
                    model.push_back(x);
                }
                break;
            }
            case 1: {
                int rc = QUE_Pop(q, &v);
                if (model.empty()) {
                    ASSERT_EQ(rc, RC_EMPTY);
                } else {
                    ASSERT_EQ(rc, 0);
                    ASSERT_EQ(v, model.front());
                    model.pop_front();
                }
                break;
            }
            case 2: {
                // A remove can take out several items at once, so three in four are skipped to let
                // the queue fill up. The break leaves only the switch, and the checks below still
                // run.
                if (rng() % 4) break;
                size_t before = model.size();
                // Drops every equal value from the model; an unchanged size then means that the
                // queue must report not found.
                std::erase(model, x);
                int rc = QUE_Remove(q, x, &v);
                ASSERT_EQ(rc, model.size() == before ? RC_NOT_FOUND : 0);
                break;
            }
            }
            // Count and fullness are compared after each step, so a drift shows up at once and not
            // at a later pop.
            ASSERT_EQ(QUE_GetCount(q), model.size());
            ASSERT_EQ(QUE_IsFull(q), model.size() == kCap ? 1 : 0);
        }
        QUE_Delete(q);
    }
}
