// Users store: the accounts of web users (name, password, contact data,
// groups, level and free attributes) kept in the record store file
// "dc/xml/users_dc.xml", table "user", one record per account keyed by
// {"user" = name}. Every change is written to the file before it returns.
//
// Passwords never reach the file in clear: "passwd" holds bcrypt (cost 12)
// of the password's digest text (PW_DigestHex), and a check recomputes the
// digest and lets bcrypt compare.
//
// Thread use: commands, the web worker and the overlay thread share the
// store. One mutex spans each operation's steps (record, fields, save), so
// no thread sees or saves another's half-made change; bcrypt runs outside
// it.
#pragma once

#include <cstdint>

struct CmdCtx;

enum : uint32_t {
    USERS_NAME_MAX = 31,     // characters of an account name
    USERS_GROUP_SIZE = 256,  // bytes of the "group" field that are looked at
    USERS_TIME_SIZE = 20,    // "YYYY-MM-DD hh:mm:ss" and the NUL
};

constexpr const char *USERS_DC_FILE = "dc/xml/users_dc.xml";
constexpr const char *USERS_DC_TABLE = "user";

// Opens USERS_DC_FILE (relative to the working directory) and makes the
// table "user": 0, or -5 with a warning "Can't open file users_dc.xml."
// when the file cannot be read or parsed. A store already open is closed
// first.
extern "C" int USERS_DC_Init(void);
// The same over another file (tests).
int USERS_DC_InitPath(const char *path);
// Saves and closes the store (tests; nothing in the daemon closes it).
void USERS_DC_Close();
// The clock behind "create" and "visit" (seconds since 1970); null restores
// the system clock.
void USERS_DC_SetClock(int64_t (*now)());
// The bcrypt cost of new hashes: 0 restores 12 (tests use less; checks read
// the cost from the stored hash).
void USERS_DC_SetHashCost(uint32_t cost);

// 1 for 1 to 31 letters and digits, not all digits; else 0.
int USERS_DC_IsValidName(const char *name);

// Creates the account, or replaces the password and creation time of an
// existing one: 0; the store's refusal (-13 a name the file cannot hold,
// -10); the digest's (-34 no password key) or bcrypt's (-1) failure; or the
// save's error (-5, -28), in which case a new account is not kept either.
// -34 before the store is open, -11 for a null name.
int USERS_DC_AddUser(const char *name, const char *password);
// Creates a new account with its contact fields (null = empty) in one step
// and one save, for the registration of the web API: 0; -3 when the name is
// taken by then (another registration may have won the race); otherwise as
// USERS_DC_AddUser, and nothing is kept on failure.
int USERS_DC_Register(const char *name, const char *password, const char *phone, const char *email);
// Deletes the account (0 also when it is missing) and saves: 0 or the
// save's error.
int USERS_DC_DelUser(const char *name);
// 0; -20 no such account; the digest's, bcrypt's or the save's error.
int USERS_DC_SetPassword(const char *name, const char *password);
// 1 when the password (null = empty) matches; the match sets "visit" and
// saves. 0 otherwise, also for a missing account or store.
int USERS_DC_CheckPassword(const char *name, const char *password);
// As above with the digest text already computed.
int USERS_DC_CheckDigest(const char *name, const char *digest);
int USERS_DC_HasUser(const char *name);  // 1 or 0

// Field access. Setters save on success: 0; -20 no such account; -13 a
// name or value the file cannot hold; the save's error. Readers give the
// store's result: 0, -20 no account, -2 no field, -1 not a number.
int USERS_DC_SetUint(const char *name, const char *field, uint32_t value);
int USERS_DC_SetString(const char *name, const char *field, const char *text);
int USERS_DC_GetUint(const char *name, const char *field, uint32_t *out);
int USERS_DC_CopyString(const char *name, const char *field, char *buf, uint32_t size);

// Contact and group fields (null sets the empty text); the getters give 0,
// or -20 when the account or the field is missing.
int USERS_DC_SetPhone(const char *name, const char *phone);
int USERS_DC_SetEmail(const char *name, const char *email);
int USERS_DC_SetGroup(const char *name, const char *group);
int USERS_DC_GetPhone(const char *name, char *buf, uint32_t size);
int USERS_DC_GetEmail(const char *name, char *buf, uint32_t size);
int USERS_DC_GetGroup(const char *name, char *buf, uint32_t size);
int USERS_DC_SetLevel(const char *name, uint32_t level);
uint32_t USERS_DC_GetLevel(const char *name);  // 0 when missing

// 1 when group equals one whole item of the account's comma-separated
// "group" field (first 255 characters, case-sensitive); else 0.
int USERS_DC_CheckGroup(const char *name, const char *group);

// "show users": one "Name:%s;Group:%s;Level:%u\r\n" line per account, in
// store order.
int USER_DC_ShowUsers(int argc, char **argv, CmdCtx *ctx);

// Exported for other modules (the overlay's relay checks Basic credentials
// with USERS_CheckPassword and group membership with USERS_CheckGroup).
extern "C" {
int USERS_CheckPassword(const char *name, const char *password);
int USERS_CheckDigest(const char *name, const char *digest);
int USERS_CheckGroup(const char *name, const char *group);
int USERS_AddUser(const char *name, const char *password);
int USERS_DelUser(const char *name);
int USERS_SetUint(const char *name, const char *field, uint32_t value);
int USERS_GetUint(const char *name, const char *field, uint32_t *out);
int USERS_SetString(const char *name, const char *field, const char *text);
int USERS_CopyString(const char *name, const char *field, char *buf, uint32_t size);
int USERS_SetLevel(const char *name, uint32_t level);
uint32_t USERS_GetLevel(const char *name);
int USERS_SetGroup(const char *name, const char *group);
int USERS_GetGroup(const char *name, char *buf, uint32_t size);
}
