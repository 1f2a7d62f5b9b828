/*
 * Reads number ranges from text and keeps them as separately allocated nodes of a linked list.
 * Parsing cuts the text at commas, reads each element with NumList_ParseElement and appends the
 * result with NumList_AddRange, without sorting or joining. Tidying up is a separate step:
 * NumList_Merge calls NumList_RemoveOverlap, which calls NumList_Sort. Lookups scan the list and
 * work in whatever order it is. NumList_Init must come before the other list calls.
 */
#include "base/num_list.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/txt_utl.h"

namespace {

constexpr const char kBlanks[] = " \t\r\n";

NumRange *_range(ListNode *node) { return LIST_ENTRY(node, NumRange, node); }
const NumRange *_range(const ListNode *node) { return LIST_ENTRY(node, const NumRange, node); }

// Compares instead of subtracting, because the difference of two 64-bit ends may not fit the int
// result.
int _range_cmp(const ListNode *a, const ListNode *b, void *)
{
    const NumRange *x = _range(a), *y = _range(b);
    if (x->low != y->low) return x->low < y->low ? -1 : 1;
    if (x->high != y->high) return x->high < y->high ? -1 : 1;
    return 0;
}

// Unlinks before freeing so that the neighbours do not keep pointers to freed memory.
void _free_range(NumRange *r)
{
    LIST_Unlink(&r->node);
    MEM_FREE(r);
}

}  // namespace

// low and high are written only on success, so callers must check the result before reading them.
int NumList_ParseElement(StrSlice element, uint32_t *low, uint32_t *high)
{
    StrSlice first, second;
    SLICE_SplitBySet(element, "-/", &first, &second);
    SLICE_Trim(first, kBlanks, &first);
    uint32_t lo = 0, hi = 0;
    if (first.len == 0 || SLICE_Atoui(first, &lo) != 0) {
        ERR_SET(RC_ERROR, "bad first number");
        return RC_ERROR;
    }
    // Presetting the upper end makes "8" and "8-" both mean 8 to 8.
    hi = lo;
    if (second.ptr) SLICE_Trim(second, kBlanks, &second);
    if (second.ptr && second.len > 0) {
        if (SLICE_Atoui(second, &hi) != 0) {
            ERR_SET(RC_ERROR, "bad second number");
            return RC_ERROR;
        }
        if (hi < lo) {
            ERR_SET(RC_ERROR, "range ends below its start");
            return RC_ERROR;
        }
    }
    *low = lo;
    *high = hi;
    return 0;
}

// The bit count is taken from the top of the full 64-bit value, and the number is not shifted up
// first. "ff00000000000001/8" clears the low 56 bits and gives ff00000000000000, while "ff00/8"
// gives 0.
int NumList_ParseHexPrefix(StrSlice text, uint64_t *value, uint8_t *bits)
{
    StrSlice num, count;
    SLICE_SplitByChar(text, '/', &num, &count);
    SLICE_Trim(num, kBlanks, &num);
    if (num.len == 0) {
        ERR_SET(RC_ERROR, "empty number");
        return RC_ERROR;
    }
    uint64_t v = SLICE_ToUint64(num, 16);
    uint64_t c = 64;
    if (count.ptr) SLICE_Trim(count, kBlanks, &count);
    // "ff/" reads as no bit count, like a missing second number of a range.
    if (count.ptr && count.len > 0) c = SLICE_ToUint64(count, 10);
    // Larger counts are cut to 64, which keeps the shift below in range and lets the count fit in
    // 8 bits.
    if (c >= 64) {
        c = 64;
    } else if (c == 0) {
        // Handled apart because shifting a 64-bit value by 64 is undefined.
        v = 0;
    } else {
        v &= ~((uint64_t{1} << (64 - c)) - 1);
    }
    *value = v;
    *bits = static_cast<uint8_t>(c);
    return 0;
}

void NumList_Init(NumList *list) { LIST_Init(&list->ranges); }

void NumList_Clear(NumList *list)
{
    while (ListNode *n = LIST_PopFirst(&list->ranges)) MEM_FREE(_range(n));
}

int NumList_AddRange(NumList *list, int64_t low, int64_t high)
{
    auto *r = static_cast<NumRange *>(MEM_MALLOC(sizeof(NumRange)));
    if (!r) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return RC_NO_MEMORY;
    }
    r->node = ListNode{};
    r->low = low;
    r->high = high;
    LIST_Append(&list->ranges, &r->node);
    return 0;
}

// Both ends must match exactly: 3 to 4 is not found inside 1 to 5. The first match in list order
// is returned.
NumRange *NumList_Find(NumList *list, int64_t low, int64_t high)
{
    LIST_FOREACH(&list->ranges, n)
    {
        NumRange *r = _range(n);
        if (r->low == low && r->high == high) return r;
    }
    return nullptr;
}

// Removes one match per call, so a duplicate stays in the list.
int NumList_DelRange(NumList *list, int64_t low, int64_t high)
{
    if (NumRange *r = NumList_Find(list, low, high)) _free_range(r);
    return 0;
}

// The list is not needed to unlink a node. The range pointer is dead afterwards.
void NumList_Remove(NumList *, NumRange *range) { _free_range(range); }

int NumList_Parse(NumList *list, const char *text) { return NumList_ParseSlice(list, SLICE_FromStr(text)); }

int NumList_ParseSlice(NumList *list, StrSlice text)
{
    int result = 0;
    // A null slice would end the loop at once with result 0; as an empty text it is reported as
    // one bad element.
    StrSlice rest = text.ptr ? text : SLICE_Make("", 0);
    StrSlice element;
    // Every piece between commas is an element, empty ones included.
    while (rest.ptr) {
        SLICE_SplitByChar(rest, ',', &element, &rest);
        uint32_t lo, hi;
        int rc = NumList_ParseElement(element, &lo, &hi);
        if (rc == 0) rc = NumList_AddRange(list, lo, hi);
        // OR-ing -1 and -10 gives -1, so test the result only against 0, not for a particular
        // code.
        result |= rc;
    }
    return result;
}

void NumList_Splice(NumList *a, NumList *b) { LIST_Splice(&a->ranges, &b->ranges); }

void NumList_Sort(NumList *list) { LIST_Sort(&list->ranges, _range_cmp, nullptr); }

void NumList_RemoveOverlap(NumList *list)
{
    // The loop below compares direct neighbours only, which works because the list is sorted
    // first. With 1-5, 3-8 and 4-6, the second is cut to 6-8 and the third is then freed.
    NumList_Sort(list);
    ListNode *pn = LIST_First(&list->ranges);
    while (pn) {
        ListNode *qn = LIST_Next(pn);
        if (!qn) break;
        NumRange *p = _range(pn), *q = _range(qn);
        if (p->high >= q->high) {
            _free_range(q);  // q lies inside what is covered up to p
            continue;
        }
        // q reaches beyond p: keep only its part behind p. After the sort
        // this covers ranges sharing p's start as well as ranges starting
        // inside p, so no two ranges are left overlapping.
        if (q->low <= p->high) q->low = p->high + 1;
        pn = qn;
    }
}

void NumList_Merge(NumList *list)
{
    NumList_RemoveOverlap(list);
    ListNode *pn = LIST_First(&list->ranges);
    while (pn) {
        ListNode *qn = LIST_Next(pn);
        if (!qn) break;
        NumRange *p = _range(pn), *q = _range(qn);
        // The first test prevents signed overflow in high + 1. After a join p stays in place, so
        // 1-2, 3-4, 5-6 collapse into 1-6.
        if (p->high != INT64_MAX && q->low == p->high + 1) {
            p->high = q->high;
            _free_range(q);
            continue;
        }
        pn = qn;
    }
}

int NumList_Contains(const NumList *list, int32_t value)
{
    // Parsed ends are stored unsigned-wide, so a value of -1 does not match a parsed 4294967295.
    int64_t v = value;
    LIST_FOREACH(&list->ranges, n)
    {
        const NumRange *r = _range(n);
        if (r->low <= v && v <= r->high) return 1;
    }
    return 0;
}
