/*
 * Keeps web accounts in one record store opened from an XML file. Operations on it share a
 * pattern: refuse null arguments, take g_lock, check that g_store is open, act on the record keyed
 * by the account name and, for a change, save. A change that cannot be saved is undone by reading
 * the file back. Password work stays outside the lock: the bcrypt hash or comparison runs first,
 * and its outcome is written under the lock afterwards. The USERS_ functions at the end forward to
 * their USERS_DC_ counterparts, so both sets share the store, the lock and the return codes.
 */
#include "apps/users_dc.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_utl.h"
#include "framework/dc_utl.h"
#include "framework/dc_xml.h"
#include "framework/exec_utl.h"
#include "sys/bcrypt.h"
#include "sys/passwd.h"
#include "sys/time_utl.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kFile = "users_dc.c";
// The store that cannot be opened fails the module's start, and its record says so.
constexpr const char *kInitOp = "USERS_DC_Init";

constinit Mutex g_lock = MUTEX_INITIALIZER;
DcStore *g_store = nullptr;  // under g_lock
// The clock and the cost are atomic because they are read without g_lock: callers run _now_text
// and _hash before they take it.
std::atomic<int64_t (*)()> g_now{nullptr};
std::atomic<uint32_t> g_cost{0};

// Declares a local that holds g_lock until the enclosing block ends, so a block can use it once.
// USERS_DC_CheckDigest relies on this: its inner braces release the lock before bcrypt starts.
#define USERS_GUARD() MutexGuard _guard(&g_lock, __FILE_NAME__, __LINE__)

DcPairs _key(const char *name)
{
    DcPairs p{};
    p.count = 1;
    p.pairs[0] = {"user", name};
    return p;
}

void _now_text(char out[USERS_TIME_SIZE])
{
    // The pointer is read once, so the null test and the call use the same clock even if
    // USERS_DC_SetClock runs in between.
    int64_t (*now)() = g_now.load();
    TM_Utc2DateString(now ? now() : TM_GetUtc(), out, USERS_TIME_SIZE);
}

// bcrypt of the password's digest text; slow on purpose, so callers run it
// before taking the store lock.
int _hash(const char *password, char out[BCRYPT_HASH_SIZE])
{
    char digest[PW_DIGEST_HEX_SIZE];
    // A null password is hashed as the empty text. USERS_DC_CheckPassword does the same, so an
    // account made with null matches a check with null.
    int rc = PW_DigestHex(password ? password : "", digest);
    if (rc != 0) return rc;
    rc = BCRYPT_HashPasswordCost(digest, g_cost.load(), out);
    // The digest text is all that USERS_DC_CheckDigest needs to accept a login, so it is wiped
    // before the result is looked at, on failure as well as on success.
    BCRYPT_Clear(digest, sizeof digest);
    if (rc != 0) {
        ERR_SET(RC_ERROR, "bcrypt");
        return RC_ERROR;
    }
    return 0;
}

int _no_store()
{
    ERR_SET(RC_NOT_INIT, "users store not open");
    return RC_NOT_INIT;
}

// Drops changes the file did not take; the caller holds g_lock. The file is
// the only copy of the accounts: memory that drifted from it would show
// values a restart loses (a revoked group coming back).
bool _revert_locked()
{
    // When the reload fails, false leaves the cleanup to the caller; _write_user then deletes the
    // record it has just added. After a good reload the table is asked for again, since the file
    // read back may not hold it yet.
    if (DC_XML_Reload(g_store) != 0) return false;
    (void)DC_CreateTable(g_store, USERS_DC_TABLE);
    return true;
}

// Writes the changes just made, or takes them back when the file cannot be
// written; the caller holds g_lock.
int _save_locked()
{
    const int rc = DC_Save(g_store);
    // The save's error is returned whether or not the revert worked, so the caller learns that the
    // change did not reach the file.
    if (rc != 0) _revert_locked();
    return rc;
}

// Sets one field and saves; the caller holds g_lock.
int _set_string_locked(const char *name, const char *field, const char *text)
{
    if (!g_store) return _no_store();
    DcPairs key = _key(name);
    int rc = DC_SetString(g_store, USERS_DC_TABLE, &key, field, text);
    // A refusal by the store returns before the save, so the file is written just for a field that
    // was accepted.
    if (rc != 0) return rc;
    return _save_locked();
}

// Takes the lock for callers that do not hold it yet. Null text is stored as empty text, which is
// how the phone, email and group setters clear a field; USERS_DC_SetString rejects null before it
// gets here.
int _set_string(const char *name, const char *field, const char *text)
{
    if (!name || !field) return RC_NULL_PARAM;
    USERS_GUARD();
    return _set_string_locked(name, field, text ? text : "");
}

int _get_text(const char *name, const char *field, char *buf, uint32_t size)
{
    int rc = USERS_DC_CopyString(name, field, buf, size);
    // RC_NO_SUCH, the store's answer for a missing field, is folded into RC_NOT_FOUND, so callers
    // of the contact getters have one code to test for.
    return rc == RC_NO_SUCH ? RC_NOT_FOUND : rc;
}

int _open(const char *path)
{
    // The new store is opened and given its table before the lock is taken. Other threads keep
    // using the old store while the file is parsed, and a failure leaves the old one in place.
    DcStore *store = DC_XML_Open(path);
    if (!store) {
        BS_WarnHead(kFile, __LINE__);
        std::printf("Can't open file users_dc.xml.");
        BS_WarnTail();
        return ERR_FAIL_AS(RC_CANNOT_OPEN, path, kFile, kInitOp);
    }
    int rc = DC_CreateTable(store, USERS_DC_TABLE);
    if (rc != 0) {
        DC_Close(store);
        return rc;
    }
    USERS_GUARD();
    DC_Close(g_store);
    g_store = store;
    return 0;
}

}  // namespace

extern "C" int USERS_DC_Init(void) { return _open(USERS_DC_FILE); }

int USERS_DC_InitPath(const char *path) { return _open(path); }

void USERS_DC_Close()
{
    USERS_GUARD();
    DC_Close(g_store);
    // Without this, later calls would use a closed store. With it, writers return RC_NOT_INIT and
    // the yes-or-no checks return 0.
    g_store = nullptr;
}

void USERS_DC_SetClock(int64_t (*now)()) { g_now = now; }

void USERS_DC_SetHashCost(uint32_t cost) { g_cost = cost; }

int USERS_DC_IsValidName(const char *name)
{
    if (!name) return 0;
    const size_t n = std::strlen(name);
    if (n < 1 || n > USERS_NAME_MAX) return 0;
    // For example, "bob7" passes, "1234" fails because it is all digits, and "a,b" fails because
    // of the comma. A name of 32 characters has already failed on length.
    return TXT_IsAlnum(name, n) && !TXT_IsInteger(name, n) ? 1 : 0;
}

namespace {

// Writes an account's password hash, creation time and `count` extra
// fields (name, value) with one save. A new record is made unless `replace`
// finds one there already.
int _write_user(const char *name, const char *password, bool replace, const char *const (*extra)[2], size_t count)
{
    if (!name) return RC_NULL_PARAM;
    char hash[BCRYPT_HASH_SIZE];
    int rc = _hash(password, hash);
    if (rc != 0) return rc;
    char created[USERS_TIME_SIZE];
    _now_text(created);

    USERS_GUARD();
    if (!g_store) return _no_store();
    DcPairs key = _key(name);
    // With replace false, existed stays false even when the name is taken, so DC_AddRecord is
    // called and its refusal becomes the result. The lock spans the add and the save, so of two
    // registrations racing for one name just one succeeds.
    const bool existed = replace && DC_HasRecord(g_store, USERS_DC_TABLE, &key) == 1;
    if (!existed && (rc = DC_AddRecord(g_store, USERS_DC_TABLE, &key)) != 0) return rc;
    rc = DC_SetString(g_store, USERS_DC_TABLE, &key, "passwd", hash);
    if (rc == 0) rc = DC_SetString(g_store, USERS_DC_TABLE, &key, "create", created);
    // Each write runs only while rc is still 0. The first failure is therefore the code returned,
    // and the save below is skipped after it.
    for (size_t i = 0; i < count; i++) {
        if (rc == 0) rc = DC_SetString(g_store, USERS_DC_TABLE, &key, extra[i][0], extra[i][1]);
    }
    if (rc == 0) rc = DC_Save(g_store);
    // An account the file never got is not kept, nor half of a change: the
    // caller is told it failed, and a retry must not find it half made.
    if (rc != 0 && !_revert_locked() && !existed) (void)DC_DelRecord(g_store, USERS_DC_TABLE, &key);
    return rc;
}

}  // namespace

int USERS_DC_AddUser(const char *name, const char *password) { return _write_user(name, password, true, nullptr, 0); }

int USERS_DC_Register(const char *name, const char *password, const char *phone, const char *email)
{
    // The contact fields go in with the password under one save, so the file never holds a newly
    // registered account without them.
    const char *const contact[][2] = {{"phone", phone ? phone : ""}, {"email", email ? email : ""}};
    return _write_user(name, password, false, contact, 2);
}

int USERS_DC_DelUser(const char *name)
{
    if (!name) return RC_NULL_PARAM;
    USERS_GUARD();
    if (!g_store) return _no_store();
    DcPairs key = _key(name);
    int rc = DC_DelRecord(g_store, USERS_DC_TABLE, &key);
    if (rc != 0) return rc;
    return _save_locked();
}

int USERS_DC_SetPassword(const char *name, const char *password)
{
    if (!name) return RC_NULL_PARAM;
    char hash[BCRYPT_HASH_SIZE];
    int rc = _hash(password, hash);
    if (rc != 0) return rc;
    USERS_GUARD();
    // The account is not looked up before hashing, so a missing one is reported here by the store,
    // after the bcrypt run.
    return _set_string_locked(name, "passwd", hash);
}

int USERS_DC_CheckPassword(const char *name, const char *password)
{
    char digest[PW_DIGEST_HEX_SIZE];
    if (PW_DigestHex(password ? password : "", digest) != 0) return 0;
    int ok = USERS_DC_CheckDigest(name, digest);
    BCRYPT_Clear(digest, sizeof digest);
    return ok;
}

int USERS_DC_CheckDigest(const char *name, const char *digest)
{
    if (!name || !digest) return 0;
    // Room for more than a hash, so that a longer stored text is not cut
    // into something that could match.
    char stored[2 * BCRYPT_HASH_SIZE];
    {
        USERS_GUARD();
        if (!g_store) return 0;
        DcPairs key = _key(name);
        if (DC_CopyString(g_store, USERS_DC_TABLE, &key, "passwd", stored, sizeof stored) != 0) return 0;
    }
    // Anything but 1 is a refusal, so an error inside bcrypt counts the same as a wrong password.
    if (BCRYPT_CheckPassword(digest, stored) != 1) return 0;
    char visit[USERS_TIME_SIZE];
    _now_text(visit);
    USERS_GUARD();
    // The account may have gone while bcrypt ran; the match still stands.
    (void)_set_string_locked(name, "visit", visit);
    return 1;
}

int USERS_DC_HasUser(const char *name)
{
    if (!name) return 0;
    USERS_GUARD();
    if (!g_store) return 0;
    DcPairs key = _key(name);
    // A store error reads as "no account" here, since any answer other than 1 becomes 0.
    return DC_HasRecord(g_store, USERS_DC_TABLE, &key) == 1 ? 1 : 0;
}

int USERS_DC_SetUint(const char *name, const char *field, uint32_t value)
{
    if (!name || !field) return RC_NULL_PARAM;
    USERS_GUARD();
    if (!g_store) return _no_store();
    DcPairs key = _key(name);
    int rc = DC_SetUint(g_store, USERS_DC_TABLE, &key, field, value);
    if (rc != 0) return rc;
    return _save_locked();
}

int USERS_DC_SetString(const char *name, const char *field, const char *text)
{
    if (!text) return RC_NULL_PARAM;
    return _set_string(name, field, text);
}

int USERS_DC_GetUint(const char *name, const char *field, uint32_t *out)
{
    if (!name || !field || !out) return RC_NULL_PARAM;
    USERS_GUARD();
    if (!g_store) return _no_store();
    DcPairs key = _key(name);
    return DC_GetUint(g_store, USERS_DC_TABLE, &key, field, out);
}

int USERS_DC_CopyString(const char *name, const char *field, char *buf, uint32_t size)
{
    if (!name || !field || !buf || size == 0) return RC_NULL_PARAM;
    // Emptied first, so a caller that ignores the result finds empty text when the store is not
    // open. A null argument or a zero size returns earlier and leaves the buffer untouched.
    buf[0] = '\0';
    USERS_GUARD();
    if (!g_store) return _no_store();
    DcPairs key = _key(name);
    return DC_CopyString(g_store, USERS_DC_TABLE, &key, field, buf, size);
}

int USERS_DC_SetPhone(const char *name, const char *phone) { return _set_string(name, "phone", phone); }
int USERS_DC_SetEmail(const char *name, const char *email) { return _set_string(name, "email", email); }
int USERS_DC_SetGroup(const char *name, const char *group) { return _set_string(name, "group", group); }
int USERS_DC_GetPhone(const char *name, char *buf, uint32_t size) { return _get_text(name, "phone", buf, size); }
int USERS_DC_GetEmail(const char *name, char *buf, uint32_t size) { return _get_text(name, "email", buf, size); }
int USERS_DC_GetGroup(const char *name, char *buf, uint32_t size) { return _get_text(name, "group", buf, size); }

int USERS_DC_SetLevel(const char *name, uint32_t level) { return USERS_DC_SetUint(name, "level", level); }

uint32_t USERS_DC_GetLevel(const char *name)
{
    uint32_t level = 0;
    // Any failure reads as level 0, so a caller cannot tell a missing account from one whose level
    // is 0.
    return USERS_DC_GetUint(name, "level", &level) == 0 ? level : 0;
}

int USERS_DC_CheckGroup(const char *name, const char *group)
{
    // An empty group must be refused first; otherwise it would match the empty item in a list such
    // as "a,,b", or an empty field.
    if (!group || !group[0]) return 0;
    char list[USERS_GROUP_SIZE];
    if (USERS_DC_CopyString(name, "group", list, sizeof list) != 0) return 0;
    const size_t n = std::strlen(group);
    // Whole items are compared. In "admin,ops" the group "ops" matches the item at offset 6, while
    // "op" fails because its length is 2 and not 3. Items are not trimmed, so the second item of
    // "admin, ops" starts with a space and does not match "ops".
    for (const char *item = list;;) {
        const char *end = std::strchr(item, ',');
        const size_t len = end ? static_cast<size_t>(end - item) : std::strlen(item);
        if (len == n && std::memcmp(item, group, n) == 0) return 1;
        if (!end) return 0;
        item = end + 1;
    }
}

int USER_DC_ShowUsers(int, char **, CmdCtx *)
{
    // Lines are made under the lock and printed after it: a slow output
    // channel must not hold up the web worker or the overlay.
    std::vector<std::string> lines;
    {
        USERS_GUARD();
        if (!g_store) return 0;
        DC_WalkRecords(
            g_store, USERS_DC_TABLE,
            [](const DcPairs *pairs, void *user) {
                const char *name = DC_GetPairValue(pairs, "user");
                if (!name) return 0;
                // The guard above already holds g_lock during the walk, so the callback reads
                // through DC_ calls directly. The USERS_DC_ readers would try to take the lock
                // again.
                DcPairs key = _key(name);
                char group[USERS_GROUP_SIZE] = "";
                uint32_t level = 0;
                // A group that cannot be read prints as empty and a level as 0, so an account
                // without these fields still gets its line.
                if (DC_CopyString(g_store, USERS_DC_TABLE, &key, "group", group, sizeof group) != 0) group[0] = '\0';
                if (DC_GetUint(g_store, USERS_DC_TABLE, &key, "level", &level) != 0) level = 0;
                static_cast<std::vector<std::string> *>(user)->push_back(
                    std::string("Name:") + name + ";Group:" + group + ";Level:" + std::to_string(level) + "\r\n");
                return 0;
            },
            &lines);
    }
    for (const std::string &line : lines) EXEC_Print(line.c_str());
    return 0;
}

extern "C" {
int USERS_CheckPassword(const char *name, const char *password) { return USERS_DC_CheckPassword(name, password); }
int USERS_CheckDigest(const char *name, const char *digest) { return USERS_DC_CheckDigest(name, digest); }
int USERS_CheckGroup(const char *name, const char *group) { return USERS_DC_CheckGroup(name, group); }
int USERS_AddUser(const char *name, const char *password) { return USERS_DC_AddUser(name, password); }
int USERS_DelUser(const char *name) { return USERS_DC_DelUser(name); }
int USERS_SetUint(const char *name, const char *field, uint32_t value) { return USERS_DC_SetUint(name, field, value); }
int USERS_GetUint(const char *name, const char *field, uint32_t *out) { return USERS_DC_GetUint(name, field, out); }
int USERS_SetString(const char *name, const char *field, const char *text)
{
    return USERS_DC_SetString(name, field, text);
}
int USERS_CopyString(const char *name, const char *field, char *buf, uint32_t size)
{
    return USERS_DC_CopyString(name, field, buf, size);
}
int USERS_SetLevel(const char *name, uint32_t level) { return USERS_DC_SetLevel(name, level); }
uint32_t USERS_GetLevel(const char *name) { return USERS_DC_GetLevel(name); }
int USERS_SetGroup(const char *name, const char *group) { return USERS_DC_SetGroup(name, group); }
int USERS_GetGroup(const char *name, char *buf, uint32_t size) { return USERS_DC_GetGroup(name, buf, size); }
}
