#include "web/drp.h"

#include "base/mem_alloc.h"
#include "base/mem_utl.h"
#include "base/mempool_utl.h"
#include "sys/file_utl.h"
#include "sys/mime_utl.h"
#include "web/ws_trans.h"
#include "web/ws_vhost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

bool _blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

DrpSlice _trim(const char *p, uint32_t n)
{
    while (n > 0 && _blank(*p)) {
        p++;
        n--;
    }
    while (n > 0 && _blank(p[n - 1])) n--;
    return {p, n};
}

const char *_search(const char *text, uint32_t len, const char *pat, uint32_t plen, const int32_t *skip)
{
    if (len < plen) return nullptr;
    return static_cast<const char *>(BMH_Search(text, len, pat, plen, skip));
}

char *_dup(const char *s)
{
    const size_t n = strlen(s);
    auto *p = static_cast<char *>(malloc(n + 1));
    if (p) memcpy(p, s, n + 1);
    return p;
}

int _append(DrpPage *page, const char *p, uint32_t n) { return n == 0 ? 0 : MBUF_AppendData(page->output, p, n); }

}  // namespace

DrpRegistry *DRP_Create(const char *open_tag, const char *close_tag)
{
    if (!open_tag || !close_tag || !*open_tag || !*close_tag) return nullptr;
    auto *reg = static_cast<DrpRegistry *>(calloc(1, sizeof(DrpRegistry)));
    if (!reg) return nullptr;
    reg->open_tag = _dup(open_tag);
    reg->close_tag = _dup(close_tag);
    reg->pool = MEMPOOL_Create(0);
    if (!reg->open_tag || !reg->close_tag || !reg->pool) {
        DRP_Destroy(reg);
        return nullptr;
    }
    reg->open_len = static_cast<uint32_t>(strlen(open_tag));
    reg->close_len = static_cast<uint32_t>(strlen(close_tag));
    LIST_Init(&reg->keys);
    BMH_MakeSkipTable(reg->open_tag, reg->open_len, reg->open_skip);
    BMH_MakeSkipTable(reg->close_tag, reg->close_len, reg->close_skip);
    return reg;
}

void DRP_Destroy(DrpRegistry *reg)
{
    if (!reg) return;
    free(reg->open_tag);
    free(reg->close_tag);
    if (reg->pool) MEMPOOL_Destroy(reg->pool);
    free(reg);
}

DrpKey *DRP_FindKey(DrpRegistry *reg, const char *key, uint32_t length)
{
    if (!reg || !key) return nullptr;
    LIST_FOREACH(&reg->keys, n)
    {
        DrpKey *k = LIST_ENTRY(n, DrpKey, node);
        if (k->length == length && memcmp(k->key, key, length) == 0) return k;
    }
    return nullptr;
}

int DRP_AddKey(DrpRegistry *reg, const char *key, DrpKeyFn callback, uintptr_t user)
{
    if (!reg || !key) return -11;
    const auto len = static_cast<uint32_t>(strlen(key));
    DrpKey *k = DRP_FindKey(reg, key, len);
    if (!k) {
        k = static_cast<DrpKey *>(MEMPOOL_Alloc(reg->pool, sizeof(DrpKey)));
        if (!k) return -10;
        memset(k, 0, sizeof(*k));
        k->key = key;
        k->length = len;
        LIST_Append(&reg->keys, &k->node);
    }
    k->callback = callback;
    k->user = user;
    return 0;
}

int DRP_Write(DrpPage *writer, const void *text, uint32_t length, void *)
{
    if (!writer) return -11;
    if (!text || length == 0) return 0;
    return MBUF_AppendData(writer->output, text, length) == 0 ? 0 : -10;
}

DrpPage *DRP_RenderFile(DrpRegistry *reg, const char *path, void *context)
{
    if (!reg || !path) return nullptr;
    FileMem mem{};
    if (FILE_MemByTextFile(path, &mem) != 0) return nullptr;
    auto *page = static_cast<DrpPage *>(MEMPOOL_Alloc(reg->pool, sizeof(DrpPage)));
    if (page) {
        page->registry = reg;
        page->offset = 0;
        page->output = MBUF_Create(2, 0);
    }
    if (!page || !page->output) {
        if (page) MEMPOOL_Free(reg->pool, page);
        MEM_FREE(mem.data);
        return nullptr;
    }
    const char *p = mem.data;
    auto left = static_cast<uint32_t>(mem.size);
    bool ok = true;
    while (ok && left > 0) {
        const char *open = _search(p, left, reg->open_tag, reg->open_len, reg->open_skip);
        if (!open) {
            ok = _append(page, p, left) == 0;
            break;
        }
        ok = _append(page, p, static_cast<uint32_t>(open - p)) == 0;
        if (!ok) break;
        const char *key_start = open + reg->open_len;
        const auto after = static_cast<uint32_t>(left - (key_start - p));
        const char *close = _search(key_start, after, reg->close_tag, reg->close_len, reg->close_skip);
        const uint32_t key_len = close ? static_cast<uint32_t>(close - key_start) : after;
        const DrpSlice key = _trim(key_start, key_len);
        if (close) {
            const char *next = close + reg->close_len;
            left -= static_cast<uint32_t>(next - p);
            p = next;
        } else {
            left = 0;
        }
        if (DrpKey *k = DRP_FindKey(reg, key.text, key.length)) {
            if (k->callback && k->callback(reg, key, page, context, k->user) != 0) break;
        } else {
            static const char kUnknown[] = "Can't get drp key: ";
            ok = _append(page, kUnknown, sizeof(kUnknown) - 1) == 0 && _append(page, key.text, key.length) == 0 &&
                 _append(page, " ", 1) == 0;
        }
    }
    MEM_FREE(mem.data);
    if (!ok) {
        DRP_FreePage(page);
        return nullptr;
    }
    return page;
}

uint32_t DRP_PageLength(const DrpPage *page) { return page ? MBUF_GetLength(page->output) : 0; }
int DRP_PageAtEnd(const DrpPage *page) { return !page || page->offset >= DRP_PageLength(page) ? 1 : 0; }

int DRP_ReadPage(DrpPage *page, void *buffer, uint32_t length)
{
    if (!page || !buffer || length == 0 || DRP_PageAtEnd(page)) return -1;
    const uint32_t left = DRP_PageLength(page) - page->offset;
    const uint32_t n = left < length ? left : length;
    if (MBUF_CopyFromMbufToBuf(page->output, page->offset, n, buffer) != 0) return -1;
    page->offset += n;
    return static_cast<int>(n);
}

void DRP_FreePage(DrpPage *page)
{
    if (!page) return;
    if (page->output) MBUF_Free(page->output);
    MEMPOOL_Free(page->registry->pool, page);
}

int WS_Drp_WriteJsonString(DrpPage *writer, const char *text, void *context)
{
    if (DRP_Write(writer, "\"", 1, context) != 0) return -10;
    for (const char *p = text ? text : ""; *p; p++) {
        const auto c = static_cast<unsigned char>(*p);
        char esc[8];
        uint32_t n = 0;
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(c);
            n = 2;
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            n = static_cast<uint32_t>(snprintf(esc, sizeof(esc), "\\u%04x", c));
        } else {
            esc[0] = static_cast<char>(c);
            n = 1;
        }
        if (DRP_Write(writer, esc, n, context) != 0) return -10;
    }
    return DRP_Write(writer, "\"", 1, context);
}

namespace {

DrpRegistry *g_registry = nullptr;
std::once_flag g_once;

int _domain_list(DrpRegistry *, DrpSlice, DrpPage *writer, void *context, uintptr_t)
{
    auto *trans = static_cast<WsTrans *>(context);
    WsVhost *vhost = trans ? trans->vhost : nullptr;
    if (DRP_Write(writer, "[", 1, context) != 0) return -1;
    char name[64];
    bool first = true;
    for (const char *n = WS_Context_NextName(vhost, nullptr, name); n; n = WS_Context_NextName(vhost, n, name)) {
        static const char kOpen[] = "{\"Name\":";
        if ((!first && DRP_Write(writer, ",", 1, context) != 0) ||
            DRP_Write(writer, kOpen, sizeof(kOpen) - 1, context) != 0 ||
            WS_Drp_WriteJsonString(writer, n, context) != 0 || DRP_Write(writer, "}", 1, context) != 0) {
            return -1;
        }
        first = false;
    }
    return DRP_Write(writer, "]", 1, context) == 0 ? 0 : -1;
}

int _domain_jump2url(DrpRegistry *, DrpSlice, DrpPage *writer, void *context, uintptr_t)
{
    auto *trans = static_cast<WsTrans *>(context);
    const char *url = trans ? MIME_GetValue(WS_Trans_GetQueryArgs(trans), "url") : nullptr;
    return WS_Drp_WriteJsonString(writer, url, context) == 0 ? 0 : -1;
}

}  // namespace

int WS_Drp_Init()
{
    std::call_once(g_once, [] {
        DrpRegistry *reg = DRP_Create("<?cgi", "?>");
        if (!reg) return;
        if (DRP_AddKey(reg, "domain.list", _domain_list, 0) != 0 ||
            DRP_AddKey(reg, "domain.jump2url", _domain_jump2url, 0) != 0) {
            DRP_Destroy(reg);
            return;
        }
        g_registry = reg;
    });
    return g_registry ? 0 : -1;
}

DrpRegistry *WS_Drp_Get() { return g_registry; }
