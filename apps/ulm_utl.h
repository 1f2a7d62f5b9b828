// Web login sessions: one session per user name, found by its 32-bit id or
// by its session key, the 31-character text a browser carries in a cookie.
// The key starts with the id as 8 lower-case hex digits (least significant
// byte first), so a look-up goes straight to the session, and ends with 23
// characters from the system's cryptographic source, which make it hard to
// guess. Sessions also carry references, flags, a user word, key-value
// pairs and an idle count-down for callers that tick the table.
//
// No lock: the owner guards every call.
#pragma once

#include "base/kv_utl.h"
#include "base/nap_utl.h"

#include <cstdint>

enum {
    ULM_USER_NAME_MAX = 63,
    ULM_KEY_LEN = 31,  // 8 hex digits + 23 random characters
    ULM_KEY_RANDOM = 23,
};

struct UlmTable;
typedef void (*UlmDelCallback)(UlmTable *table, uint32_t id);

struct UlmTable {
    Nap *sessions;  // hash back end, no allocator
    uint32_t capacity;
    uint32_t timeout;      // in ticks of ULM_Tick; 0 at creation
    uint8_t timeout_mode;  // 0: referenced sessions do not count down; 1: all do
    UlmDelCallback del_cb;
};

struct UlmSession {
    char user[ULM_USER_NAME_MAX + 1];
    char key[ULM_KEY_LEN + 1];  // empty until first asked for
    uint32_t login_time;        // seconds since 1970, UTC
    uint32_t stopped;           // 1 while the count-down is stopped
    uint32_t countdown;         // ticks left
    uint32_t refs;
    uint32_t ref_limit;  // 0: none
    uint32_t user_flag;
    uintptr_t user_handle;
    KVList *kv;  // made on first use
};

struct UlmUserInfo {
    char user[ULM_USER_NAME_MAX + 1];
    uint32_t login_time;
};

// Null when memory is short (or capacity is 0).
UlmTable *ULM_Create(uint32_t capacity);
int ULM_Destroy(UlmTable *table);  // every session as by _ULM_DelUser, then the table

// The session of that user (compared exactly; at most 63 characters kept),
// made when there is none: its id, or 0 when the table is full, the name is
// empty or memory is short.
uint32_t ULM_AddUser(UlmTable *table, const char *user);
// The session's key, made on the first call; null for an unknown id.
const char *ULM_GetSessionKey(UlmTable *table, uint32_t id);
// The id of the session whose key is exactly key; 0 when none, for null,
// or when the first 8 characters are not hex digits.
uint32_t ULM_FindBySessionKey(UlmTable *table, const char *key);
// Calls the delete callback, then frees the session: 0, or -2 (recorded)
// for an unknown id.
int _ULM_DelUser(UlmTable *table, uint32_t id);
int ULM_DelAllUsers(UlmTable *table);

uint32_t ULM_FindUser(UlmTable *table, const char *user);  // 0 when none
// The next session in slot order after id (0 starts); 0 at the end.
uint32_t ULM_NextUser(UlmTable *table, uint32_t id);
UlmSession *ULM_GetUser(UlmTable *table, uint32_t id);  // null when unknown

// The functions below give 0, -2 (recorded under their own name) for an
// unknown id, or -11 for a null output or text.
int ULM_GetUserInfo(UlmTable *table, uint32_t id, UlmUserInfo *out);
// Replaces the session key (at most 31 characters kept).
int ULM_SetUserCookie(UlmTable *table, uint32_t id, const char *text);
int _ULM_SetUserHandle(UlmTable *table, uint32_t id, uintptr_t handle);
int _ULM_GetUserHandle(UlmTable *table, uint32_t id, uintptr_t *out);
int _ULM_SetUserFlag(UlmTable *table, uint32_t id, uint32_t flag);
int _ULM_GetUserFlag(UlmTable *table, uint32_t id, uint32_t *out);
// The list is made on first use: -10 when it cannot be.
int _ULM_SetUserKeyValue(UlmTable *table, uint32_t id, const char *key, const char *value);
// Null also when the session has no list.
const char *ULM_GetUserKeyValue(UlmTable *table, uint32_t id, const char *key);

int _ULM_SetMaxUserRefNum(UlmTable *table, uint32_t id, uint32_t limit);
int _ULM_IncUserRefNum(UlmTable *table, uint32_t id);  // -15 when a limit is set and reached
// In mode 0 dropping a reference also restarts the count-down; never below 0.
int _ULM_DecUserRefNum(UlmTable *table, uint32_t id);
int _ULM_GetUserRefNum(UlmTable *table, uint32_t id, uint32_t *out);

int ULM_SetTimeOut(UlmTable *table, uint32_t ticks);
uint32_t ULM_GetTimeOut(const UlmTable *table);
int ULM_SetTimeOutMode(UlmTable *table, uint8_t mode);
int ULM_SetDelCallback(UlmTable *table, UlmDelCallback cb);
int _ULM_StopTimeOut(UlmTable *table, uint32_t id);
int _ULM_StartTimeOut(UlmTable *table, uint32_t id);  // a stopped session restarts its count-down
int _ULM_ResetTimeOut(UlmTable *table, uint32_t id);
int ULM_StopAllTimeOut(UlmTable *table);
int ULM_StartAllTimeOut(UlmTable *table);
// One tick: each session in slot order, unless stopped (or, in mode 0,
// referenced), counts down, and one whose count reaches its end is deleted.
// Returns -1.
int ULM_Tick(UlmTable *table);
