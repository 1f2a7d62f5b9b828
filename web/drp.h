// Dynamic pages: text files in which "<?cgi key ?>" tags are replaced, when
// the page is served, by what the key's callback writes. A registry holds the
// tags and the keys; a page is rendered whole into memory and read out in
// pieces.
#pragma once

#include "base/list_utl.h"
#include "base/mbuf_utl.h"

#include <cstdint>

struct MemPool;
struct DrpRegistry;
struct DrpPage;

struct DrpSlice {
    const char *text;
    uint32_t length;
};

// Writes with DRP_Write; 0 goes on, anything else ends the page there.
using DrpKeyFn = int (*)(DrpRegistry *reg, DrpSlice key, DrpPage *writer, void *context, uintptr_t user);

struct DrpKey {
    ListNode node;
    const char *key;  // static text, not copied
    uint32_t length;
    DrpKeyFn callback;
    uintptr_t user;
};

struct DrpRegistry {
    char *open_tag;
    char *close_tag;
    uint32_t open_len;
    uint32_t close_len;
    MemPool *pool;
    ListHead keys;  // in registration order
    int32_t open_skip[256];
    int32_t close_skip[256];
};

struct DrpPage {
    DrpRegistry *registry;
    uint32_t offset;  // read position
    MBuf *output;
};

// Null for a null or empty tag or no memory.
DrpRegistry *DRP_Create(const char *open_tag, const char *close_tag);
void DRP_Destroy(DrpRegistry *reg);
// 0, or -10; a key already there gets the new callback and user word.
int DRP_AddKey(DrpRegistry *reg, const char *key, DrpKeyFn callback, uintptr_t user);
DrpKey *DRP_FindKey(DrpRegistry *reg, const char *key, uint32_t length);
// 0; -11 for a null writer; -10 when out of memory.
int DRP_Write(DrpPage *writer, const void *text, uint32_t length, void *context);
// Null when the file cannot be read or memory is short.
DrpPage *DRP_RenderFile(DrpRegistry *reg, const char *path, void *context);
uint32_t DRP_PageLength(const DrpPage *page);
int DRP_PageAtEnd(const DrpPage *page);
// Bytes copied and consumed; -1 for length 0 or at the end.
int DRP_ReadPage(DrpPage *page, void *buffer, uint32_t length);
void DRP_FreePage(DrpPage *page);

// The web server's registry ("<?cgi", "?>", "domain.list", "domain.jump2url"),
// made once per process: 0 or -1 (also on every later call after a failure).
int WS_Drp_Init();
DrpRegistry *WS_Drp_Get();
// Appends text as a JSON string literal, '<', '>' and '&' as \u escapes.
int WS_Drp_WriteJsonString(DrpPage *writer, const char *text, void *context);
