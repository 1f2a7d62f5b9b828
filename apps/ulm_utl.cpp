/*
 * Keeps login sessions in a hash pool and hands callers 32-bit ids instead of owning pointers.
 * Public calls resolve the id through _get, or through _find where an unknown id must also be
 * recorded as an error, then read or change the session found. Sessions enter through ULM_AddUser
 * and leave through _free_session, whether deleted by id, all together or by ULM_Tick. The table's
 * timeout and mode are shared by all its sessions, while each session holds its own count-down,
 * references and stop mark. Keys and key-value lists are created only when first needed.
 */
#include "apps/ulm_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/txt_utl.h"
#include "sys/time_utl.h"

#include <cstring>

namespace {

constexpr const char *kFile = "ulm_utl.c";

// Generations live in bits 16-31, so that every handle fits the 32-bit
// session id whole and an id of a deleted session finds nothing.
constexpr uint64_t kGenMask = 0xFFFF0000ull;

// Id 0 stands for "no session" throughout, so it is turned away before the pool is asked. Nothing
// is recorded here, which suits look-ups where a miss is ordinary.
UlmSession *_get(UlmTable *table, uint32_t id)
{
    if (!table || id == 0) return nullptr;
    return static_cast<UlmSession *>(NAP_GetByID(table->sessions, id));
}

// The session, or null with -2 recorded under the caller's name.
UlmSession *_find(UlmTable *table, uint32_t id, const char *function, int line)
{
    UlmSession *s = _get(table, id);
    if (!s) ERR_Set(RC_NO_SUCH, nullptr, kFile, function, line);
    return s;
}

// This has to be a macro: __func__ and __LINE__ then name the calling function, not _find.
#define ULM_FIND(table, id) _find((table), (id), __func__, __LINE__)

// Writes the id low byte first, two digits per byte, then fills up with random characters. Id
// 0x00010002 gives "02000100" as the first eight; ULM_FindBySessionKey reverses exactly this
// order, so the two must change together.
void _make_key(UlmSession *s, uint32_t id)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        const uint8_t b = static_cast<uint8_t>(id >> (8 * i));
        s->key[2 * i] = kHex[b >> 4];
        s->key[2 * i + 1] = kHex[b & 15];
    }
    for (int i = 8; i < ULM_KEY_LEN; ++i) s->key[i] = TXT_RandChar();
    s->key[ULM_KEY_LEN] = '\0';
}

int _hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The callback runs first, while the id still resolves, so it can read the session's name, handle
// and key-value list. The list is destroyed before the record goes back to the pool, since the
// record holds the only pointer to it.
void _free_session(UlmTable *table, uint32_t id, UlmSession *s)
{
    if (table->del_cb) table->del_cb(table, id);
    if (s->kv) KV_Destroy(s->kv);
    s->kv = nullptr;
    NAP_Free(table->sessions, s);
}

}  // namespace

UlmTable *ULM_Create(uint32_t capacity)
{
    // The pool takes its size as int32_t, so a capacity above 0x7FFFFFFF would turn negative in
    // the cast below.
    if (capacity == 0 || capacity > 0x7FFFFFFFu) return nullptr;
    auto *t = static_cast<UlmTable *>(MEM_Malloc(sizeof(UlmTable), kFile, __LINE__));
    if (!t) return nullptr;
    std::memset(t, 0, sizeof(*t));
    const NapCreateInfo ci{nullptr, static_cast<int32_t>(capacity), static_cast<uint32_t>(sizeof(UlmSession))};
    t->sessions = NAP_CreateHash(&ci);
    if (!t->sessions || NAP_SetIDGeneration(t->sessions, kGenMask, capacity) != 0) {
        NAP_Destroy(t->sessions);
        MEM_Free(t, kFile, __LINE__);
        return nullptr;
    }
    t->capacity = capacity;
    return t;
}

int ULM_Destroy(UlmTable *table)
{
    if (!table) return RC_NULL_PARAM;
    // Emptying the table first gives each session its delete callback and frees its list, while
    // the pool and table still exist.
    ULM_DelAllUsers(table);
    NAP_Destroy(table->sessions);
    MEM_Free(table, kFile, __LINE__);
    return 0;
}

uint32_t ULM_AddUser(UlmTable *table, const char *user)
{
    if (!table || !user || !user[0]) return 0;
    // The search comes before the capacity test, so a user who already has a session gets its id
    // even from a full table. That session's login time and count-down are left as they were.
    if (uint32_t id = ULM_FindUser(table, user)) return id;
    if (static_cast<uint32_t>(NAP_GetCount(table->sessions)) >= table->capacity) return 0;
    auto *s = static_cast<UlmSession *>(NAP_AllocZero(table->sessions));
    if (!s) return 0;
    TXT_Strlcpy(s->user, user, sizeof(s->user));
    s->login_time = static_cast<uint32_t>(TM_GetUtc());
    s->countdown = table->timeout;
    return static_cast<uint32_t>(NAP_GetID(table->sessions, s));
}

const char *ULM_GetSessionKey(UlmTable *table, uint32_t id)
{
    UlmSession *s = _get(table, id);
    if (!s) return nullptr;
    // The zeroed record starts with an empty key, which marks it as not yet made. The pointer
    // returned leads into the session itself and must not be used after the session is deleted.
    if (!s->key[0]) _make_key(s, id);
    return s->key;
}

uint32_t ULM_FindBySessionKey(UlmTable *table, const char *key)
{
    if (!table || !key) return 0;
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) {
        const int hi = _hex(key[2 * i]);
        // The second digit is read only when the first is valid, so a short key ends the loop at
        // its NUL. For "ab", the second round sees the NUL at index 2 and never reads index 3.
        const int lo = hi < 0 ? -1 : _hex(key[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        id |= static_cast<uint32_t>(hi << 4 | lo) << (8 * i);
    }
    // If the session has no key yet, this call makes one, so the comparison below is never made
    // against an empty key.
    const char *want = ULM_GetSessionKey(table, id);
    if (!want) return 0;
    // Both texts are at most 31 characters and NUL-terminated; every byte is
    // compared so the time taken does not tell how much of a guess was right.
    const size_t n = std::strlen(key);
    // Both lengths must be exactly ULM_KEY_LEN before the loop indexes either text. A shorter key
    // stored by ULM_SetUserCookie therefore cannot be found here.
    if (n != ULM_KEY_LEN || std::strlen(want) != ULM_KEY_LEN) return 0;
    unsigned diff = 0;
    for (size_t i = 0; i < ULM_KEY_LEN; ++i) diff |= static_cast<unsigned>(key[i] ^ want[i]);
    return diff == 0 ? id : 0;
}

int _ULM_DelUser(UlmTable *table, uint32_t id)
{
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    _free_session(table, id, s);
    return 0;
}

int ULM_DelAllUsers(UlmTable *table)
{
    if (!table) return RC_NULL_PARAM;
    for (uint32_t id = ULM_NextUser(table, 0); id;) {
        // The successor is fetched while id still names a live session; after the free there would
        // be no place to continue from.
        const uint32_t next = ULM_NextUser(table, id);
        _free_session(table, id, _get(table, id));
        id = next;
    }
    return 0;
}

uint32_t ULM_FindUser(UlmTable *table, const char *user)
{
    if (!table || !user) return 0;
    for (uint32_t id = ULM_NextUser(table, 0); id; id = ULM_NextUser(table, id)) {
        const UlmSession *s = _get(table, id);
        if (s && std::strcmp(s->user, user) == 0) return id;
    }
    return 0;
}

uint32_t ULM_NextUser(UlmTable *table, uint32_t id)
{
    if (!table) return 0;
    return static_cast<uint32_t>(NAP_GetNextID(table->sessions, id));
}

UlmSession *ULM_GetUser(UlmTable *table, uint32_t id) { return _get(table, id); }

int ULM_GetUserInfo(UlmTable *table, uint32_t id, UlmUserInfo *out)
{
    if (!out) return RC_NULL_PARAM;
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    std::memcpy(out->user, s->user, sizeof(out->user));
    out->login_time = s->login_time;
    return 0;
}

// ULM_FindBySessionKey takes the id from the first eight characters, so a replacement text is
// found only if it begins with this session's id in that form. An empty text makes
// ULM_GetSessionKey generate a new key on its next call.
int ULM_SetUserCookie(UlmTable *table, uint32_t id, const char *text)
{
    if (!text) return RC_NULL_PARAM;
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    TXT_Strlcpy(s->key, text, sizeof(s->key));
    return 0;
}

int _ULM_SetUserHandle(UlmTable *table, uint32_t id, uintptr_t handle)
{
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    s->user_handle = handle;
    return 0;
}

int _ULM_GetUserHandle(UlmTable *table, uint32_t id, uintptr_t *out)
{
    if (!out) return RC_NULL_PARAM;
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    *out = s->user_handle;
    return 0;
}

int _ULM_SetUserFlag(UlmTable *table, uint32_t id, uint32_t flag)
{
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    s->user_flag = flag;
    return 0;
}

int _ULM_GetUserFlag(UlmTable *table, uint32_t id, uint32_t *out)
{
    if (!out) return RC_NULL_PARAM;
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    *out = s->user_flag;
    return 0;
}

int _ULM_SetUserKeyValue(UlmTable *table, uint32_t id, const char *key, const char *value)
{
    if (!key) return RC_NULL_PARAM;
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    if (!s->kv) {
        const KvConfig cfg{nullptr, KV_FLAG_CASE};
        s->kv = KV_Create(&cfg);
        if (!s->kv) {
            ERR_Set(RC_NO_MEMORY, nullptr, kFile, __func__, __LINE__);
            return RC_NO_MEMORY;
        }
    }
    return KV_SetValue(s->kv, key, value);
}

const char *ULM_GetUserKeyValue(UlmTable *table, uint32_t id, const char *key)
{
    UlmSession *s = _get(table, id);
    if (!s || !s->kv || !key) return nullptr;
    return KV_GetValue(s->kv, key);
}

// Lowering the limit drops no references held. With 5 held and a limit of 2, _ULM_IncUserRefNum
// refuses until the count is down to 1.
int _ULM_SetMaxUserRefNum(UlmTable *table, uint32_t id, uint32_t limit)
{
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    s->ref_limit = limit;
    return 0;
}

int _ULM_IncUserRefNum(UlmTable *table, uint32_t id)
{
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    if (s->ref_limit && s->refs >= s->ref_limit) {
        ERR_Set(RC_FULL, nullptr, kFile, __func__, __LINE__);
        return RC_FULL;
    }
    ++s->refs;
    return 0;
}

int _ULM_DecUserRefNum(UlmTable *table, uint32_t id)
{
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    if (s->refs > 0) --s->refs;
    // ULM_Tick skips referenced sessions in mode 0, so reloading here gives a full timeout from
    // the last release.
    if (table->timeout_mode == 0) s->countdown = table->timeout;
    return 0;
}

int _ULM_GetUserRefNum(UlmTable *table, uint32_t id, uint32_t *out)
{
    if (!out) return RC_NULL_PARAM;
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    *out = s->refs;
    return 0;
}

// Running count-downs keep their old value; the new one applies when a session is added or its
// count is reloaded.
int ULM_SetTimeOut(UlmTable *table, uint32_t ticks)
{
    if (!table) return RC_NULL_PARAM;
    table->timeout = ticks;
    return 0;
}

uint32_t ULM_GetTimeOut(const UlmTable *table) { return table ? table->timeout : 0; }

int ULM_SetTimeOutMode(UlmTable *table, uint8_t mode)
{
    if (!table) return RC_NULL_PARAM;
    table->timeout_mode = mode;
    return 0;
}

int ULM_SetDelCallback(UlmTable *table, UlmDelCallback cb)
{
    if (!table) return RC_NULL_PARAM;
    table->del_cb = cb;
    return 0;
}

int _ULM_StopTimeOut(UlmTable *table, uint32_t id)
{
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    s->stopped = 1;
    return 0;
}

int _ULM_StartTimeOut(UlmTable *table, uint32_t id)
{
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    // Only a stopped session is reloaded. Starting one that is already running does not lengthen
    // its life, so ULM_StartAllTimeOut leaves running sessions' counts alone.
    if (s->stopped) s->countdown = table->timeout;
    s->stopped = 0;
    return 0;
}

int _ULM_ResetTimeOut(UlmTable *table, uint32_t id)
{
    UlmSession *s = ULM_FIND(table, id);
    if (!s) return RC_NO_SUCH;
    s->countdown = table->timeout;
    return 0;
}

int ULM_StopAllTimeOut(UlmTable *table)
{
    if (!table) return RC_NULL_PARAM;
    for (uint32_t id = ULM_NextUser(table, 0); id; id = ULM_NextUser(table, id)) _get(table, id)->stopped = 1;
    return 0;
}

int ULM_StartAllTimeOut(UlmTable *table)
{
    if (!table) return RC_NULL_PARAM;
    for (uint32_t id = ULM_NextUser(table, 0); id; id = ULM_NextUser(table, id)) _ULM_StartTimeOut(table, id);
    return 0;
}

int ULM_Tick(UlmTable *table)
{
    if (!table) return RC_ERROR;
    for (uint32_t id = ULM_NextUser(table, 0); id;) {
        const uint32_t next = ULM_NextUser(table, id);
        UlmSession *s = _get(table, id);
        if (s && !s->stopped && !(table->timeout_mode == 0 && s->refs > 0)) {
            // Testing for more than 1 before subtracting keeps a count of 0 from wrapping round. A
            // count of 3 goes to 2, then 1, and the third tick deletes the session; a count of 0
            // is deleted on the first tick.
            if (s->countdown > 1)
                --s->countdown;
            else
                _free_session(table, id, s);
        }
        id = next;
    }
    return RC_ERROR;
}
