#include "base/string_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstring>

namespace {

constexpr const char *kAllocFile = "string_utl.c";

// A string is a VBuf with its NUL kept behind the text: its failures carry the names of the VBuf
// operations it stands in for, as the VBuf calls themselves record them.
constexpr const char *kGrowOp = "_vbuf_expand_to";
constexpr const char *kCopyOp = "VBUF_CpyBuf";

// Appends text[0, n) and the NUL at text[n]. The string's NUL is dropped
// first and comes back on failure, so a failed append leaves the text whole.
// The text may lie inside the string itself: the VBuf copes with that.
int _string_AppendN(VBufString *str, const char *text, uint64_t n)
{
    if (n + 1 > UINT32_MAX) {
        return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kAllocFile, kGrowOp);
    }
    bool had_nul = str->length > 0;
    if (had_nul) str->length--;
    int rc = VBUF_CatBuf(str, text, static_cast<uint32_t>(n + 1));
    if (rc != 0 && had_nul) str->length++;
    return rc;
}

// A string emptied to length 0 keeps a NUL at its data start, so that its
// text reads as empty.
void _string_TerminateEmpty(VBufString *str)
{
    if (str->length == 0 && str->block && str->capacity) {
        str->offset = 0;
        str->block[0] = '\0';
    }
}

}  // namespace

VBufString *STRING_Create()
{
    auto *str = static_cast<VBufString *>(MEM_Malloc(sizeof(VBufString), kAllocFile, __LINE__));
    if (!str) return nullptr;
    std::memset(str, 0, sizeof(*str));
    str->flags = VBUF_FLAG_DOUBLE;
    if (VBUF_CpyBuf(str, "", 1) != 0) {
        MEM_Free(str, kAllocFile, __LINE__);
        return nullptr;
    }
    return str;
}

int STRING_Delete(VBufString *str)
{
    if (!str) return 0;
    MEM_Free(str->block, kAllocFile, __LINE__);
    MEM_Free(str, kAllocFile, __LINE__);
    return 0;
}

uint64_t STRING_GetLength(const VBufString *str) { return str->length ? str->length - 1 : 0; }

const char *STRING_Get(const VBufString *str)
{
    if (!str->block) return "";
    return reinterpret_cast<const char *>(str->block + str->offset);
}

int STRING_Append(VBufString *str, const char *text)
{
    if (!text) text = "";
    return _string_AppendN(str, text, std::strlen(text));
}

int STRING_Set(VBufString *str, const char *text)
{
    if (!text) text = "";
    size_t n = std::strlen(text);
    if (n + 1 > UINT32_MAX) {
        return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kAllocFile, kCopyOp);
    }
    return VBUF_CpyBuf(str, text, static_cast<uint32_t>(n + 1));
}

int STRING_Clear(VBufString *str)
{
    if (!str->block || str->capacity == 0) return VBUF_CpyBuf(str, "", 1);
    str->block[0] = '\0';
    str->offset = 0;
    str->length = 1;
    return 0;
}

int STRING_AppendString(VBufString *str, const VBufString *other)
{
    return _string_AppendN(str, STRING_Get(other), STRING_GetLength(other));
}

int STRING_Copy(VBufString *dst, const VBufString *src)
{
    int rc = VBUF_CpyVBuf(dst, src);
    _string_TerminateEmpty(dst);
    return rc;
}

int STRING_CompareText(const VBufString *str, const char *text)
{
    if (!text) text = "";
    // A length of 0 is the empty string, not a prefix of every text.
    if (str->length == 0) return -static_cast<int>(static_cast<unsigned char>(text[0]));
    return VBUF_CmpBuf(str, text, std::strlen(text) + 1);
}

int STRING_Compare(const VBufString *a, const VBufString *b)
{
    if (a && b && (a->length == 0 || b->length == 0))
        return static_cast<unsigned char>(STRING_Get(a)[0]) - static_cast<unsigned char>(STRING_Get(b)[0]);
    return VBUF_CmpVBuf(a, b);
}

int STRING_DropHead(VBufString *str, uint64_t n)
{
    if (n >= str->length) {
        str->length = 0;
        _string_TerminateEmpty(str);
        return 0;
    }
    std::memmove(str->block, str->block + str->offset + n, str->length - n);
    str->offset = 0;
    str->length -= n;
    return 0;
}
