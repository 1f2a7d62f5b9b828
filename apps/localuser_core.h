// Local users: the accounts that may use the command language and the web
// center. Each account keeps a bcrypt hash of its password, a description
// and type letters naming the runner kinds it may log in through (c console,
// p pipe command, t telnet, w web). Entering "config-view" asks a runner for
// a user and password while some account is allowed for its kind. The
// accounts are commands of "localuser-view", saved as command text.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

#define LOCALUSER_SAVE_DIR "conf_dft/save/localuser"
#define LOCALUSER_PLUG_NAME "localuser"
#define LOCALUSER_DEFAULT_NAME "admin"
// The default account's initial password unless "config.ini" sets
// [localuser] initial_password.
#define LOCALUSER_INITIAL_PASSWORD "qorvu"

enum {
    LOCALUSER_NAME_MAX = 63,
    LOCALUSER_DESC_MAX = 256,
    LOCALUSER_PASSWORD_MAX = 47,  // "password simple" and the initial password
    LOCALUSER_LOGIN_NAME_MAX = 127,
};

// Results of LocalUser_Check.
enum {
    LOCALUSER_OK = 0,
    LOCALUSER_NO_USER = 1,  // no such user, or its type does not allow the runner
    LOCALUSER_BAD_PASSWORD = 2,
    LOCALUSER_NO_PASSWORD = 3,
};

extern "C" {
// Creates the store, registers the handler table and the command text (save
// directory "conf_dft/save/localuser", plug "localuser") and reads the
// initial password from the settings. 0; -10 without memory for the store.
int LocalUser_Init(void);
// The start-up calls it once the saved configuration is replayed: from then
// on entering "config-view" may ask for a login, and every account that can
// log in and still has the initial password is warned about (by a thread of
// its own, "LocalUserCheck", started only when an account can log in, so
// that the bcrypt checks do not hold up the start-up; and after each later
// type or password change).
void LocalUser_StartupDone(void);
}
// The warnings of the start-up, on the calling thread.
void LocalUser_WarnInitialPasswords(void);
extern "C" {

// Checks a login for runners of the given type bits. When the store holds no
// account the default account "admin" is made first (initial password, no
// type letters). The bcrypt comparison runs outside the store's lock, so a
// slow check does not hold up other accounts' commands. See the LOCALUSER_
// results; a default account that cannot be made gives 1.
int LocalUser_Check(uint8_t type_bits, const char *user, const char *password);
// 1 when some account's type letters allow a runner of one of the bits.
int LocalUser_AnyAllows(uint8_t type_bits);
// The runner type bits of a type-letter text (unknown letters ignored).
uint8_t LocalUser_TypeBits(const char *letters);
}

// A front end whose one thread serves many sessions (telnet) must not run
// bcrypt there: it registers a starter for its runner type. The login
// prompt hands the starter the runner, user and password (copied by the
// starter; the password is wiped after the call) on the runner's thread;
// 0 means the check runs elsewhere and the front end calls
// LocalUser_LoginDone later on the thread that feeds the runner, with the
// current channel set to the runner's. Any other result fails the login at
// once (the starter prints why). Lines typed meanwhile are dropped. Null
// removes the starter: the check runs on the runner's thread.
typedef int (*LocalUserCheckStarter)(CmdExp *runner, const char *user, const char *password);
void LocalUser_SetCheckStarter(uint8_t type_bits, LocalUserCheckStarter starter);
// Ends the login prompt of runner with a LocalUser_Check result: accepted
// keeps the configuration view, anything else leaves it; a refused check
// adds " Auth failed."; then the prompt. A negative result is a check that
// did not run.
// Nothing for a runner without a login prompt.
void LocalUser_LoginDone(CmdExp *runner, int result);

extern "C" {
// Enter callback of "config-view": starts the login prompt. Web runners
// (type 8) cannot answer a prompt: they enter when no account has the web
// type, or when the runner acts for a web login session (CmdExp_SetSession);
// otherwise -14, and the view is left again and the command fails. Telnet
// sessions (type 4) always log in: while no account has the telnet type they
// are refused (-14) with a line telling how to create one at the console,
// and before the start-up is done (-36) with " Login is not possible now.".
int LocalUser_Enter(CmdCtx *ctx);
int LocalUser_Save(CmdSaveCtx *writer);

// Command handlers: 0, or -1 after printing "<result text>.\r\n".
int LocalUser_EnterLocalUserView(int argc, char **argv, CmdCtx *ctx);
int LocalUser_NoLocalUser(int argc, char **argv, CmdCtx *ctx);
int LocalUser_CmdPasswordSimple(int argc, char **argv, CmdCtx *ctx);
int LocalUser_CmdPasswordCipher(int argc, char **argv, CmdCtx *ctx);
int LocalUser_CmdDescription(int argc, char **argv, CmdCtx *ctx);
int LocalUser_CmdType(int argc, char **argv, CmdCtx *ctx);
int LocalUser_CmdShowUser(int argc, char **argv, CmdCtx *ctx);
int LocalUser_CmdShowPassword(int argc, char **argv, CmdCtx *ctx);
}

// For tests: the initial password (null or "": the settings' value, else
// "qorvu"); the bcrypt cost of new hashes (0: 12); every account removed and
// the start-up marked as not done.
void LocalUser_SetInitialPassword(const char *password);
void LocalUser_SetHashCost(uint32_t cost);
// On: LocalUser_StartupDone warns on the calling thread.
void LocalUser_SetSyncStartupCheck(int on);
void LocalUser_Reset(void);
