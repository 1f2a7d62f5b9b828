// Ordered name=value parameter lists (query strings, form bodies, cookies,
// Content-Disposition values, URI parameters) with their own memory pool.
#pragma once

#include "base/list_utl.h"
#include "base/mempool_utl.h"

#include <cstdint>

struct MimeParam {
    ListNode node;  // two links and the owning list
    char *name;     // never empty
    char *value;    // possibly empty, never NULL
};

struct MimeList {
    ListHead items;
    uint32_t count;
    MemPool *pool;
};

// Turns (text, length) into a new string from the list's pool, or NULL.
typedef char *(*MimeCopyFunc)(MimeList *list, const char *text, uint32_t length);

// The copiers: the first length characters up to a NUL (the default);
// exactly length bytes; "%XX" decoded (at most 8192 characters); form
// decoded ('+' as blank too); leading and trailing double quotes removed.
char *MIME_CopyValue(MimeList *list, const char *text, uint32_t length);
char *MIME_CopyRaw(MimeList *list, const char *text, uint32_t length);
char *MIME_CopyUrlDecoded(MimeList *list, const char *text, uint32_t length);
char *MIME_CopyFormDecoded(MimeList *list, const char *text, uint32_t length);
char *MIME_CopyUnquoted(MimeList *list, const char *text, uint32_t length);

MimeList *MIME_Create();
void MIME_Destroy(MimeList *list);
// Trims blanks and tabs off both and appends the item; 0, also when the
// name is empty (nothing is added); -1 when a copy fails (nothing is added).
int MIME_AddParam(MimeList *list, const char *name, uint32_t name_len, const char *value, uint32_t value_len,
                  MimeCopyFunc copier);
// Splits the text at every separator into name=value items (no quoting);
// 0, or -1 at the first item that cannot be added (earlier items stay).
int MIME_ParseText(MimeList *list, const char *text, char separator, MimeCopyFunc copier);
int MIME_ParseBySep(MimeList *list, char separator, const char *text);  // plain copy
int MIME_ParseUrlParams(MimeList *list, const char *text);              // ';', URL decoded
int MIME_ParseForm(MimeList *list, const char *text);                   // '&', form decoded
int MIME_ParseRaw(MimeList *list, const char *text);                    // ';', raw ("Cookie")
// "Disposition-Type" = the leading type, then the ';' items, quotes stripped.
int MIME_ParseDisposition(MimeList *list, const char *text);
// Appends name=value (NULL value: "") and unlinks the first older item of
// that name, so a replaced item moves to the end. 0; -1; -11 for NULL list or name.
int MIME_SetValue(MimeList *list, const char *name, const char *value);
// Value of the first item named exactly name; NULL when none.
const char *MIME_GetValue(const MimeList *list, const char *name);
MimeParam *MIME_GetNext(const MimeList *list, const MimeParam *item);
// Moves every item of src to the end of dst. The items still live in src's
// pool: src must outlive dst's use of them.
void MIME_Merge(MimeList *dst, MimeList *src);
void MIME_Show(const MimeList *list);  // "%s:%s\n" per item on standard output
