/*
 * Runs one command line per web request in a shared command buffer and turns the captured text
 * into a reply object. A request enters through LUMOX_Run or LUMOX_RunStringSep, which store the
 * runner type and session in the reply; the table picks a handler, and the handler gets its text
 * from _run. Handlers report command failures inside the reply and return 0, so a caller has to
 * read the reply to learn the outcome. LUMOX_Init must come first, because it creates the table
 * and the buffer that requests share. A reply goes from LUMOX_ReplyInit through a run and
 * LUMOX_ReplySerialize to LUMOX_ReplyFree.
 */
#include "apps/lumox_cmdbuf.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "base/mem_alloc.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_exp_run.h"
#include "sys/mime_utl.h"
#include "sys/rp_utl.h"
#include "apps/lx_utl.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

constexpr const char *kFile = "lumox_cmdbuf.c";
constexpr const char *kBlanks = " \t\r\n";
constexpr uint32_t kKvLineSize = 1024;

LxCmdTbl *g_table = nullptr;
CmdBuf *g_buffer = nullptr;
// Requests normally come from the web worker alone; the lock keeps one
// run's output whole should another thread ever use the buffer.
std::mutex g_buffer_lock;
// Bit 0 turns on the request trace in LUMOX_RunStringSep; being atomic, it can be flipped while
// another thread is running a request.
std::atomic<uint32_t> g_debug{0};

LumoxReply *_reply(void *ctx) { return static_cast<LumoxReply *>(ctx); }

// The copy comes from MEM_Malloc, so it must be released with _free and not with free or
// cJSON_free. Null means no memory; text itself must not be null.
char *_dup(const char *text)
{
    const size_t n = strlen(text);
    auto *copy = static_cast<char *>(MEM_Malloc(n + 1, kFile, __LINE__));
    if (copy) memcpy(copy, text, n + 1);
    return copy;
}

void _free(char *p)
{
    if (p) MEM_Free(p, kFile, __LINE__);
}

// strchr also finds the terminating zero of set, so without the first test the end of a string
// would count as a separator and the skipping loops would run past it.
bool _is(char c, const char *set) { return c != '\0' && strchr(set, c) != nullptr; }

// Cuts the tail in place and returns a pointer that may lie inside s, so a caller that owns the
// memory must keep the original pointer for freeing.
char *_trim(char *s, const char *set)
{
    while (_is(*s, set)) s++;
    size_t n = strlen(s);
    while (n && _is(s[n - 1], set)) s[--n] = '\0';
    return s;
}

// Splits s in place at runs of separators into at most max items. With
// rest, the last item keeps what is left of the text; otherwise the words
// beyond max are dropped. The number of items.
int _split(char *s, const char *seps, char **items, int max, bool rest)
{
    int n = 0;
    while (n < max) {
        while (_is(*s, seps)) s++;
        if (!*s) break;
        // With max 3, "a b c d" gives "a", "b", "c d" when rest is set, and "a", "b", "c" when it
        // is not.
        if (rest && n == max - 1) {
            items[n++] = _trim(s, seps);
            break;
        }
        items[n++] = s;
        while (*s && !_is(*s, seps)) s++;
        if (*s) *s++ = '\0';
    }
    return n;
}

// "key: value" into obj; an item without ':' adds nothing.
void _add_kv(char *item, cJSON *obj)
{
    // Only the first colon divides the item, so "Up-time: 10:30" becomes the key "Up_time" with
    // the value "10:30".
    char *colon = strchr(item, ':');
    if (!colon) return;
    *colon = '\0';
    char *key = _trim(item, kBlanks);
    for (char *p = key; *p; p++) {
        if (*p == ' ' || *p == '-') *p = '_';
    }
    char *value = colon[1] ? _trim(colon + 1, kBlanks) : colon + 1;
    cJSON_AddStringToObject(obj, key, value);
}

// Cuts the next line (ending at sep) off *cursor; null at the end.
char *_next_line(char **cursor, char sep)
{
    // Text that ends with sep yields one more, empty line before null: "a\n" gives "a", then "",
    // then null. Callers therefore have to cope with empty lines.
    char *line = *cursor;
    if (!line) return nullptr;
    char *end = strchr(line, sep);
    if (end) {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = nullptr;
    }
    return line;
}

const char *_cmd_param(MimeList *params)
{
    const char *cmd = MIME_GetValue(params, "cmd");
    return cmd && cmd[0] ? cmd : nullptr;
}

// Runs line as the reply's runner; the result, the output in *output (a
// copy the caller frees) or null when it cannot be copied.
int _run(LumoxReply *reply, const char *line, char **output)
{
    // The lock covers the runner settings, the run and the copy, since all of them use the one
    // buffer and its runner. A second request in between could change the type or session, or
    // replace the output.
    std::lock_guard<std::mutex> hold(g_buffer_lock);
    *output = nullptr;
    if (!g_buffer) return RC_NOT_INIT;
    CmdExp_SetType(g_buffer->runner, reply->runner_type);
    CmdExp_SetSession(g_buffer->runner, reply->session);
    const int rc = CmdBuf_RunCmd(g_buffer, line);
    // The runner outlives this request, so the session is cleared at once and does not stay
    // attached to it.
    CmdExp_SetSession(g_buffer->runner, 0);
    *output = _dup(CmdBuf_GetOutput(g_buffer));
    return rc;
}

using Transform = void (*)(LumoxReply *reply, const char *output);

// Shared path of the operations that return output. The transform is called only after a result of
// 0 and with a non-null text, which is freed afterwards, so a transform must copy what it keeps.
int _do(MimeList *params, void *ctx, Transform transform)
{
    LumoxReply *reply = _reply(ctx);
    const char *cmd = _cmd_param(params);
    if (!cmd) {
        LX_JsonError(reply->json, "Empty cmd");
        return 0;
    }
    char *output = nullptr;
    const int rc = _run(reply, cmd, &output);
    if (rc != 0 || !output)
        LX_JsonError(reply->json, "failed");
    else
        transform(reply, output);
    _free(output);
    return 0;
}

int _cmd_show(MimeList *params, int, void *ctx)
{
    return _do(params, ctx, [](LumoxReply *r, const char *out) {
        cJSON_AddStringToObject(r->json, "data", out);
        LX_JsonSuccess(r->json);
    });
}

int _cmd_jshow(MimeList *params, int, void *ctx)
{
    return _do(params, ctx, [](LumoxReply *r, const char *out) {
        // The reply owns raw, so an earlier text is released before it is replaced. On success the
        // JSON object stays untouched, because LUMOX_ReplySerialize prefers raw; if the copy
        // fails, raw is null and the object with the error is sent instead.
        _free(r->raw);
        r->raw = _dup(out);
        if (!r->raw) LX_JsonError(r->json, "failed");
    });
}

int _cmd_showkv(MimeList *params, int, void *ctx)
{
    return _do(params, ctx, [](LumoxReply *r, const char *out) { LUMOX_OutShowKv(out, r->json); });
}

int _cmd_kvlist(MimeList *params, int, void *ctx)
{
    return _do(params, ctx, [](LumoxReply *r, const char *out) { LUMOX_OutKvList(out, ',', r->json); });
}

int _cmd_kvlist2(MimeList *params, int, void *ctx)
{
    return _do(params, ctx, [](LumoxReply *r, const char *out) { LUMOX_OutKvList(out, ';', r->json); });
}

int _cmd_list(MimeList *params, int, void *ctx)
{
    return _do(params, ctx, [](LumoxReply *r, const char *out) { LUMOX_OutList(out, r->json); });
}

int _cmd_run(MimeList *params, int, void *ctx)
{
    LumoxReply *reply = _reply(ctx);
    const char *cmd = _cmd_param(params);
    if (!cmd) {
        LX_JsonError(reply->json, "Empty cmd");
        return 0;
    }
    char *output = nullptr;
    // Unlike the other operations, a failed command passes its own printed text on as the error.
    // The text is empty when there is no buffer or the output could not be copied.
    if (_run(reply, cmd, &output) != 0)
        LX_JsonError(reply->json, output ? output : "");
    else
        LX_JsonSuccess(reply->json);
    _free(output);
    return 0;
}

// A value that would change the command line a kv template builds: the
// buffer cuts commands at ';' and '&', and quotes or line ends would change
// how its words are read.
bool _unsafe_value(const char *value) { return value && strpbrk(value, ";&\"'\r\n") != nullptr; }

// Every "<name>" of the template names a parameter that is safe to insert.
bool _template_values_safe(const char *tmpl, MimeList *params)
{
    for (const char *p = strchr(tmpl, '<'); p; p = strchr(p + 1, '<')) {
        const char *end = strchr(p + 1, '>');
        if (!end) return true;  // RP_Do refuses it
        char name[64];
        const auto n = static_cast<size_t>(end - p - 1);
        if (n >= sizeof(name)) return true;  // RP_Do refuses it
        memcpy(name, p + 1, n);
        name[n] = '\0';
        // A parameter that is absent passes this test. For the template "show <name>", a name of
        // "a;b" is rejected, because the buffer would run "b" as a second command.
        if (_unsafe_value(MIME_GetValue(params, name))) return false;
        p = end;
    }
    return true;
}

int _lumox_cmdbuf_kv_rp(MimeList *params, char *line, uint32_t size)
{
    const char *cmd = MIME_GetValue(params, "cmd");
    const char *tmpl = cmd && cmd[0] ? lumoxkv_find(cmd, static_cast<uint32_t>(strlen(cmd))) : nullptr;
    // The values are tested before RP_Do inserts them: in the finished line a ';' from a value
    // could no longer be told from one the template contains itself.
    if (!tmpl || !_template_values_safe(tmpl, params) || RP_Do("<>", params, tmpl, line, size) < 0) {
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    return 0;
}

// Here "cmd" is the key of a rule and not a command line; the rule's template supplies the line
// that runs. The output is discarded and only success or failure reaches the reply.
int _cmd_kv(MimeList *params, int, void *ctx)
{
    LumoxReply *reply = _reply(ctx);
    auto *line = static_cast<char *>(MEM_Malloc(kKvLineSize, kFile, __LINE__));
    int rc = line ? _lumox_cmdbuf_kv_rp(params, line, kKvLineSize) : RC_NO_MEMORY;
    char *output = nullptr;
    if (rc == 0) rc = _run(reply, line, &output);
    if (rc != 0)
        LX_JsonError(reply->json, "failed");
    else
        LX_JsonSuccess(reply->json);
    _free(output);
    _free(line);
    return 0;
}

// The text for the debug line, with the values of items that look like
// secrets replaced: a command line may carry a password.
char *_masked(const char *text)
{
    char *copy = _dup(text);
    if (!copy) return nullptr;
    static const char *const kSecret[] = {"pass", "key", "secret", "token", "cipher"};
    for (char *item = copy; item && *item;) {
        // Items are treated separately, so "cmd=password simple abc&_do=cmd.run" keeps its second
        // item readable while the 19 characters after the first '=' become stars.
        char *end = strpbrk(item, "&;");
        const size_t n = end ? static_cast<size_t>(end - item) : strlen(item);
        bool secret = false;
        for (const char *w : kSecret) {
            // The bound keeps a match inside the current item, and adding to i instead of
            // subtracting from n avoids an unsigned wrap when the item is shorter than the word.
            for (size_t i = 0; !secret && i + strlen(w) <= n; i++) secret = strncasecmp(item + i, w, strlen(w)) == 0;
        }
        char *eq = static_cast<char *>(memchr(item, '=', n));
        // Overwriting keeps the length, so end still points at the separator. For "key=abc" n is 7
        // and the value starts at 4, which leaves 3 stars.
        if (secret && eq) memset(eq + 1, '*', n - static_cast<size_t>(eq + 1 - item));
        item = end ? end + 1 : nullptr;
    }
    return copy;
}

}  // namespace

void LUMOX_OutShowKv(const char *output, cJSON *reply)
{
    cJSON *obj = cJSON_CreateObject();
    char *copy = output ? _dup(output) : nullptr;
    if (!obj || !copy) {
        cJSON_Delete(obj);
        _free(copy);
        LX_JsonError(reply, "failed");
        return;
    }
    // Output without any '\n' is divided at '\r' instead. With "\r\n" line ends the left-over '\r'
    // is removed when _add_kv trims the value.
    const char sep = strchr(copy, '\n') ? '\n' : '\r';
    char *cursor = copy;
    while (char *line = _next_line(&cursor, sep)) _add_kv(line, obj);
    // cJSON has copied the keys and values, so the text they pointed into can go before the object
    // is handed to the reply.
    _free(copy);
    cJSON_AddItemToObject(reply, "data", obj);
    LX_JsonSuccess(reply);
}

// With ',' the lines "name: a, type: b" and "name: c" become two objects, the first with two
// members and the second with one. Blank lines add no object, and an item beyond the limit stays
// joined to the last one.
void LUMOX_OutKvList(const char *output, char separator, cJSON *reply)
{
    cJSON *array = cJSON_CreateArray();
    char *copy = output ? _dup(output) : nullptr;
    char **items = static_cast<char **>(MEM_Malloc(sizeof(char *) * LUMOX_MAX_ITEMS, kFile, __LINE__));
    if (!array || !copy || !items) {
        cJSON_Delete(array);
        _free(copy);
        if (items) MEM_Free(items, kFile, __LINE__);
        LX_JsonError(reply, "Not enough memory");
        return;
    }
    const char seps[] = {separator, '\0'};
    char *cursor = _trim(copy, kBlanks);
    while (char *line = _next_line(&cursor, '\n')) {
        line = _trim(line, kBlanks);
        if (!*line) continue;
        const int n = _split(line, seps, items, LUMOX_MAX_ITEMS, true);
        if (n == 0) continue;
        cJSON *obj = cJSON_CreateObject();
        if (!obj) break;
        for (int i = 0; i < n; i++) _add_kv(items[i], obj);
        cJSON_AddItemToArray(array, obj);
    }
    MEM_Free(items, kFile, __LINE__);
    _free(copy);
    cJSON_AddItemToObject(reply, "data", array);
    LX_JsonSuccess(reply);
}

void LUMOX_OutList(const char *output, cJSON *reply)
{
    cJSON *array = cJSON_CreateArray();
    char *copy = output ? _dup(output) : nullptr;
    // One allocation holds two arrays of LUMOX_MAX_COLUMNS pointers: the column names in the first
    // half, the current row's values in the second. Both point into copy, so copy must live until
    // the last row is built.
    char **cells = static_cast<char **>(MEM_Malloc(sizeof(char *) * LUMOX_MAX_COLUMNS * 2, kFile, __LINE__));
    if (!array || !copy || !cells) {
        cJSON_Delete(array);
        _free(copy);
        if (cells) MEM_Free(cells, kFile, __LINE__);
        LX_JsonError(reply, "Not enough memory");
        return;
    }
    char **names = cells;
    char **values = cells + LUMOX_MAX_COLUMNS;
    char *cursor = copy;
    char *header = _next_line(&cursor, '\n');
    // header cannot be null here, because cursor starts at a non-null copy; empty output gives an
    // empty header, no columns and an empty "data" array.
    for (char *p = header; *p; p++) {
        if (*p == '-') *p = '_';
    }
    const int columns = _split(header, kBlanks, names, LUMOX_MAX_COLUMNS, false);
    // Only the line directly below the header is dropped as a ruler; a later row that begins with
    // '-' is kept as data. cursor is null when the output is a header alone.
    if (cursor && cursor[0] == '-') _next_line(&cursor, '\n');
    while (char *line = _next_line(&cursor, '\n')) {
        line = _trim(line, kBlanks);
        // The last column takes the remaining words: under the header "User-Name Type", the row
        // "bob admin user" gives User_Name "bob" and Type "admin user".
        const int n = columns ? _split(line, " \t", values, columns, true) : 0;
        if (n == 0) continue;
        cJSON *obj = cJSON_CreateObject();
        if (!obj) break;
        // Each object gets every column, so a row with fewer words than the header has empty
        // strings for the rest.
        for (int i = 0; i < columns; i++) cJSON_AddStringToObject(obj, names[i], i < n ? values[i] : "");
        cJSON_AddItemToArray(array, obj);
    }
    MEM_Free(cells, kFile, __LINE__);
    _free(copy);
    cJSON_AddItemToObject(reply, "data", array);
    LX_JsonSuccess(reply);
}

int LUMOX_Init()
{
    // The table has to exist before LUMOX_CmdBuf_Init registers the operations in it. A repeated
    // call keeps the table and buffer already created.
    if (!g_table) g_table = LX_CmdTbl_Create("_do");
    if (!g_table) return RC_ERROR;
    return LUMOX_CmdBuf_Init();
}

int LUMOX_CmdBuf_Init()
{
    if (!g_buffer) g_buffer = CmdBuf_Create();
    if (!g_buffer) {
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    static const struct {
        const char *name;
        LumoxHandler handler;
    } kOps[] = {
        {"cmd.list", _cmd_list},       {"cmd.show", _cmd_show},     {"cmd.kvlist", _cmd_kvlist},
        {"cmd.kvlist2", _cmd_kvlist2}, {"cmd.showkv", _cmd_showkv}, {"cmd.jshow", _cmd_jshow},
        {"cmd.run", _cmd_run},         {"cmd.kv", _cmd_kv},
    };
    for (const auto &op : kOps) (void)LUMOX_RegHandler(op.name, op.handler, 0);
    return 0;
}

int LUMOX_RegHandler(const char *name, LumoxHandler handler, int user)
{
    if (!name || !handler) return RC_NULL_PARAM;
    return LX_CmdTbl_Add(g_table, name, handler, user);
}

int LUMOX_Run(MimeList *params, LumoxReply *reply, uint8_t runner_type, uint32_t session)
{
    if (!reply) return RC_ERROR;
    // Handlers receive only the parameters, a number and the reply, so the runner type and session
    // travel in the reply until _run reads them.
    reply->runner_type = runner_type;
    reply->session = session;
    return LX_CmdTbl_Run(g_table, params, reply);
}

int LUMOX_RunString(const char *text, LumoxReply *reply, uint8_t runner_type, uint32_t session)
{
    return LUMOX_RunStringSep(text, reply, '&', runner_type, session);
}

int LUMOX_RunStringSep(const char *text, LumoxReply *reply, char separator, uint8_t runner_type, uint32_t session)
{
    if (!reply) return RC_ERROR;
    if ((g_debug.load() & 1) && text) {
        // When the masked copy cannot be made the trace line is left out, so the unmasked text is
        // not printed in its place.
        if (char *shown = _masked(text)) {
            IC_Print(IC_LEVEL_DEBUG, "[LUMOX] Run string: %s\r\n", shown);
            _free(shown);
        }
    }
    reply->runner_type = runner_type;
    reply->session = session;
    return LX_CmdTbl_RunText(g_table, separator, text, reply);
}

void LUMOX_DebugOn() { g_debug.fetch_or(1); }
void LUMOX_DebugOff() { g_debug.fetch_and(~1u); }

int LUMOX_ReplyInit(LumoxReply *reply)
{
    // The record is overwritten without freeing its members, so a reply already in use must go
    // through LUMOX_ReplyFree first.
    if (!reply) return RC_NULL_PARAM;
    *reply = LumoxReply{};
    reply->json = cJSON_CreateObject();
    return reply->json ? 0 : RC_NO_MEMORY;
}

const char *LUMOX_ReplySerialize(LumoxReply *reply)
{
    if (!reply) return nullptr;
    // The returned pointer belongs to the reply and ends with the next call here or with
    // LUMOX_ReplyFree.
    if (reply->text) cJSON_free(reply->text);
    reply->text = nullptr;
    reply->len = 0;
    if (reply->raw) {
        const size_t n = strlen(reply->raw);
        // cJSON_malloc is used so that text can be released with cJSON_free whether it is this
        // copy or the result of cJSON_Print.
        reply->text = static_cast<char *>(cJSON_malloc(n + 1));
        if (reply->text) memcpy(reply->text, reply->raw, n + 1);
    } else if (reply->json) {
        reply->text = cJSON_Print(reply->json);
    }
    if (reply->text) reply->len = static_cast<uint32_t>(strlen(reply->text));
    return reply->text;
}

void LUMOX_ReplyFree(LumoxReply *reply)
{
    // raw and text come from different allocators and need their own release calls. The members
    // are cleared, so a second call finds nothing left to free.
    if (!reply) return;
    cJSON_Delete(reply->json);
    reply->json = nullptr;
    _free(reply->raw);
    reply->raw = nullptr;
    if (reply->text) cJSON_free(reply->text);
    reply->text = nullptr;
    reply->len = 0;
}

void LUMOX_Fini()
{
    {
        // Taking the lock lets a command in progress finish before its buffer is destroyed; a
        // later _run then finds null and returns RC_NOT_INIT.
        std::lock_guard<std::mutex> hold(g_buffer_lock);
        CmdBuf_Destroy(g_buffer);
        g_buffer = nullptr;
    }
    LX_CmdTbl_Destroy(g_table);
    g_table = nullptr;
    LUMOX_KV_Fini();
}
