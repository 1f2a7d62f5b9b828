// The "lumox" module: the command language as JSON. A request names one of
// eight operations in "_do" and a command line in "cmd"; the line runs in
// one shared command buffer and its output becomes the JSON reply: one text,
// key/value pairs, a list of key/value records, a table, or the JSON the
// command printed itself.
#pragma once

#include <cstdint>

struct cJSON;
struct MimeList;

struct LumoxReply {
    cJSON *json;          // the reply object, created empty
    char *raw;            // JSON text the command printed itself, sent as it is
    char *text;           // the serialised reply, owned here
    uint32_t len;         // of text
    uint8_t runner_type;  // the commands run as this kind of runner
    uint32_t session;     // and for this web login session (0: none)
};

using LumoxHandler = int (*)(MimeList *params, int user, void *reply);

enum { LUMOX_MAX_ITEMS = 128, LUMOX_MAX_COLUMNS = 32 };

// Creates the registry and runs LUMOX_CmdBuf_Init: 0 or -1.
int LUMOX_Init();
// The command buffer and the eight operations: 0, or -1 without a buffer.
int LUMOX_CmdBuf_Init();
// LX_CmdTbl_Add's result; -11 for a null name or handler.
int LUMOX_RegHandler(const char *name, LumoxHandler handler, int user);
// Runs the request's operation; its commands run as a runner of runner_type
// (CMDEXP_TYPE_*), acting for session. -1 when "_do" is missing or names no
// operation (nothing is added to the reply), else 0: the outcome is in reply.
int LUMOX_Run(MimeList *params, LumoxReply *reply, uint8_t runner_type, uint32_t session);
// "name=value" pairs separated by '&' (or separator), run as LUMOX_Run.
int LUMOX_RunString(const char *text, LumoxReply *reply, uint8_t runner_type, uint32_t session);
int LUMOX_RunStringSep(const char *text, LumoxReply *reply, char separator, uint8_t runner_type, uint32_t session);
void LUMOX_DebugOn();
void LUMOX_DebugOff();

// 0 or -10 (the record is zeroed and its object created).
int LUMOX_ReplyInit(LumoxReply *reply);
// The raw text's copy when there is one, else the object printed formatted:
// the text (also in reply->text, length in reply->len) or null.
const char *LUMOX_ReplySerialize(LumoxReply *reply);
void LUMOX_ReplyFree(LumoxReply *reply);

// The output transforms of "cmd.showkv", "cmd.kvlist"/"cmd.kvlist2" and
// "cmd.list": each adds "data" and "result" (or "error") to reply.
void LUMOX_OutShowKv(const char *output, cJSON *reply);
void LUMOX_OutKvList(const char *output, char separator, cJSON *reply);
void LUMOX_OutList(const char *output, cJSON *reply);

// The kv rule table ("cmd.kv"), absent until this runs: 0 or -10.
int LUMOX_KV_Init();
// Rules "key:template" one per line: 0 or -5.
int lumoxkv_load_file(const char *path);
// 0, or -10 when the template cannot be copied or the table is absent.
int lumoxkv_add_rule(const char *key, uint32_t key_len, const char *tmpl);
// The template of the "cmd" text, or null.
const char *lumoxkv_find(const char *key, uint32_t key_len);
// Frees the rule table; LUMOX_Fini frees it with the registry and the
// buffer (tests, exit).
void LUMOX_KV_Fini();
void LUMOX_Fini();
