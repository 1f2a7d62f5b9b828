#include "apps/localuser_core.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mutex_utl.h"
#include "base/no_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/syscfg_bs.h"
#include "sys/bcrypt.h"
#include "sys/thread_named.h"

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kFile = "localuser_core.c";

constexpr const char *kKeyPassword = "Password";
constexpr const char *kKeyDescription = "Description";
constexpr const char *kKeyType = "type";

// Type letters in their stored order, with the command word and runner bit.
struct TypeLetter {
    char letter;
    const char *word;
    uint8_t bit;
};
constexpr TypeLetter kLetters[] = {
    {'c', "cmd", CMDEXP_TYPE_CONSOLE},
    {'t', "telnet", CMDEXP_TYPE_TELNET},
    {'p', "pipecmd", CMDEXP_TYPE_PIPE},
    {'w', "web", CMDEXP_TYPE_WEB},
};

// The store and its recursive lock: command threads, telnet sessions and the
// web worker all read and change accounts.
Mutex g_lock;
std::atomic<bool> g_lock_ready{false};
NoStore *g_store;

char g_initial[LOCALUSER_PASSWORD_MAX + 1] = LOCALUSER_INITIAL_PASSWORD;
std::atomic<uint32_t> g_cost{0};
std::atomic<bool> g_started{false};

void _ensure_lock()
{
    // The first caller is the start-up, before any other thread exists.
    if (!g_lock_ready.load(std::memory_order_acquire)) {
        MUTEX_InitRecursive(&g_lock);
        g_lock_ready.store(true, std::memory_order_release);
    }
}

class StoreLock {
public:
    explicit StoreLock(int line)
    {
        _ensure_lock();
        MUTEX_Lock(&g_lock, kFile, line);
    }
    ~StoreLock() { MUTEX_Unlock(&g_lock); }
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
};

int _ensure_store()
{
    if (g_store) return 0;
    const NapCreateInfo ci{nullptr, 0, 0};
    g_store = NO_Create(&ci);
    if (!g_store) {
        return ERR_FAIL(RC_NO_MEMORY, "local-user store", kFile);
    }
    return 0;
}

int _hash(const char *password, char out[BCRYPT_HASH_SIZE])
{
    return BCRYPT_HashPasswordCost(password, g_cost.load(std::memory_order_relaxed), out) == 0 ? 0 : RC_ERROR;
}

// A value copied out of the store, so that it can be used once the lock is
// let go.
void _copy_value(void *obj, const char *key, char *out, size_t size)
{
    const char *v = obj ? NO_GetKeyValue(obj, key) : nullptr;
    TXT_Strlcpy(out, v ? v : "", size);
}

// Tells whoever typed the command why it was refused; every refusal answers -1, while the record
// (written where the refusal was found) keeps the precise code.
int _tell(int code)
{
    EXEC_Printf("%s.\r\n", ERR_GetText(code));
    return RC_ERROR;
}

// The account a templet command works on: the view's argument.
void *_current(CmdCtx *ctx)
{
    const char *name = ctx ? CmdExp_GetViewArg(ctx) : nullptr;
    return name && g_store ? NO_Find(g_store, name) : nullptr;
}

const char *_name_of(CmdCtx *ctx)
{
    const char *name = ctx ? CmdExp_GetViewArg(ctx) : nullptr;
    return name ? name : "";
}

// Tells the operator about an account that can log in with the password
// everyone can look up.
void _warn_initial(const char *name, bool to_channel)
{
    if (to_channel)
        EXEC_Printf(" Warning: local user %s still has the initial password; set another with "
                    "\"password simple\".\r\n",
                    name);
    else
        BS_WARN("Local user %s still has the initial password; set another with \"password simple\".", name);
}

// Warns when the account can log in somewhere and its hash is that of the
// initial password. The comparison is a full bcrypt, done outside the lock.
void _check_initial(const char *name, bool to_channel)
{
    if (!g_started.load(std::memory_order_relaxed)) return;
    char hash[BCRYPT_HASH_SIZE + 8];
    char type[8];
    {
        StoreLock lock(__LINE__);
        void *obj = g_store ? NO_Find(g_store, name) : nullptr;
        if (!obj) return;
        _copy_value(obj, kKeyPassword, hash, sizeof(hash));
        _copy_value(obj, kKeyType, type, sizeof(type));
    }
    if (!hash[0] || LocalUser_TypeBits(type) == 0) return;
    if (BCRYPT_CheckPassword(g_initial, hash)) _warn_initial(name, to_channel);
}

void _read_initial_setting()
{
    const char *v = nullptr;
    if (SYSCFG_GetKeyValueAsString("localuser", "initial_password", &v) != 0 || !v || !v[0]) return;
    if (std::strlen(v) > LOCALUSER_PASSWORD_MAX) {
        BS_WARN("config.ini [localuser] initial_password is longer than %d characters; the default stays.",
                LOCALUSER_PASSWORD_MAX);
        return;
    }
    TXT_Strlcpy(g_initial, v, sizeof(g_initial));
}

std::atomic<bool> g_sync_checks{false};

void _warn_thread(void *) { LocalUser_WarnInitialPasswords(); }

// --- the login prompt ---------------------------------------------------------

// What the prompt holds while a runner logs in: the name typed, and the
// runner's flags before the prompt changed them, so that they come back as
// they were.
struct LoginState {
    char user[LOCALUSER_LOGIN_NAME_MAX + 1];
    uint8_t flags;
    bool checking;  // a front end's thread checks the password
};

// Per runner type bit, the front end that runs its runners' checks.
std::atomic<LocalUserCheckStarter> g_starters[8];

LocalUserCheckStarter _starter(uint8_t type)
{
    for (int bit = 0; bit < 8; ++bit)
        if (type & (1u << bit)) return g_starters[bit].load(std::memory_order_acquire);
    return nullptr;
}

constexpr uint8_t kPromptFlags =
    CMDEXP_FLAG_INTERACTIVE | CMDEXP_FLAG_NO_HISTORY | CMDEXP_FLAG_NO_HELP | CMDEXP_FLAG_NO_PROMPT;

void _end_login(CmdExp *runner, LoginState *st)
{
    runner->flags = static_cast<uint8_t>((runner->flags & ~kPromptFlags) | (st->flags & kPromptFlags));
    CmdExp_SetInputHook(runner, nullptr, nullptr);
    BCRYPT_Clear(st, sizeof(*st));
    MEM_Free(st, kFile, __LINE__);
}

int _login_hook(int event, void *data, void *user, CmdCtx *ctx)
{
    auto *st = static_cast<LoginState *>(user);
    if (event == CMDEXP_HOOK_CLOSE) {
        if (st) {
            BCRYPT_Clear(st, sizeof(*st));
            MEM_Free(st, kFile, __LINE__);
        }
        return 0;
    }
    if (event != CMDEXP_HOOK_LINE || !st || !ctx || !ctx->runner) return 0;
    CmdExp *runner = ctx->runner;
    char *line = TXT_TrimSet(static_cast<char *>(data), " \t\r\n");
    if (!st->user[0]) {
        TXT_Strlcpy(st->user, line, sizeof(st->user));
        if (!st->user[0]) {
            EXEC_Print("\r\nUser: ");
        } else {
            EXEC_Print("\r\nPassword: ");
            CmdExp_SetInteractive(runner, 0);
        }
        EXEC_Flush();
        return RC_STOLEN;
    }
    // Lines typed while the check runs elsewhere are not commands yet.
    if (st->checking) {
        BCRYPT_Clear(static_cast<char *>(data), std::strlen(static_cast<char *>(data)));
        return RC_STOLEN;
    }
    int rc = RC_BUSY;
    const LocalUserCheckStarter starter = _starter(CmdExp_GetType(runner));
    if (!starter) {
        rc = LocalUser_Check(CmdExp_GetType(runner), st->user, line);
    } else if (starter(runner, st->user, line) == 0) {
        st->checking = true;
    }
    // The password must not linger in the runner's line buffer.
    BCRYPT_Clear(static_cast<char *>(data), std::strlen(static_cast<char *>(data)));
    if (!st->checking) LocalUser_LoginDone(runner, rc);
    return RC_STOLEN;
}

const CmdFuncEntry kFuncs[] = {
    {"LocalUser_Save", CMD_FUNC(LocalUser_Save)},
    {"LocalUser_Enter", CMD_FUNC(LocalUser_Enter)},
    {"LocalUser_EnterLocalUserView", CMD_FUNC(LocalUser_EnterLocalUserView)},
    {"LocalUser_NoLocalUser", CMD_FUNC(LocalUser_NoLocalUser)},
    {"LocalUser_CmdPasswordSimple", CMD_FUNC(LocalUser_CmdPasswordSimple)},
    {"LocalUser_CmdPasswordCipher", CMD_FUNC(LocalUser_CmdPasswordCipher)},
    {"LocalUser_CmdDescription", CMD_FUNC(LocalUser_CmdDescription)},
    {"LocalUser_CmdType", CMD_FUNC(LocalUser_CmdType)},
    {"LocalUser_CmdShowUser", CMD_FUNC(LocalUser_CmdShowUser)},
    {"LocalUser_CmdShowPassword", CMD_FUNC(LocalUser_CmdShowPassword)},
    {nullptr, nullptr},
};

#define LU_TPL "cmd, localuser-templet, "
constexpr const char kText[] =
    "# Local users\r\n"
    "enter, config-view, LocalUser_Enter\r\n"
    "view, config-view, localuser-view(Enter the local user view), localuser-view, NULL\r\n"
    "save, localuser-view, LocalUser_Save\r\n"
    "view|templet, localuser-view, local-user(Make or edit an account) %STRING<1-63>(user name), localuser-templet, "
    "LocalUser_EnterLocalUserView\r\n"
    "cmd, localuser-view, no local-user %STRING<1-63>(user name), LocalUser_NoLocalUser\r\n"
    "cmd, localuser-view, show user(The accounts), LocalUser_CmdShowUser\r\n" LU_TPL
    "password simple %STRING<1-47>(password), LocalUser_CmdPasswordSimple\r\n" LU_TPL
    "password cipher %STRING<1-63>(bcrypt hash), LocalUser_CmdPasswordCipher\r\n" LU_TPL
    "description %STRING<1-256>(description), LocalUser_CmdDescription\r\n" LU_TPL
    "no description, LocalUser_CmdDescription\r\n" LU_TPL "type {cmd|pipecmd|telnet|web}*, LocalUser_CmdType\r\n" LU_TPL
    "show password, LocalUser_CmdShowPassword\r\n";
#undef LU_TPL

// Stores one value of the current account, for the templet commands.
int _set_value(CmdCtx *ctx, const char *key, const char *value)
{
    StoreLock lock(__LINE__);
    void *obj = _current(ctx);
    if (!obj) return _tell(ERR_FAIL(RC_NOT_FOUND, nullptr, kFile));
    const int rc = NO_SetKeyValue(g_store, obj, key, value);
    if (rc != 0) return _tell(rc);
    return 0;
}

}  // namespace

extern "C" int LocalUser_Init(void)
{
    _ensure_lock();
    {
        StoreLock lock(__LINE__);
        if (int rc = _ensure_store(); rc != 0) return rc;
    }
    _read_initial_setting();
    CMD_CFG_RegFuncTable(kFuncs);
    auto *copy = static_cast<char *>(MEM_Malloc(sizeof(kText), kFile, __LINE__));
    if (!copy) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return 0;
    }
    std::memcpy(copy, kText, sizeof(kText));
    CMD_CFG_RegCmdText(copy, nullptr, LOCALUSER_SAVE_DIR, LOCALUSER_PLUG_NAME);
    MEM_Free(copy, kFile, __LINE__);
    return 0;
}

extern "C" void LocalUser_StartupDone(void)
{
    g_started.store(true, std::memory_order_relaxed);
    // Only accounts that can log in are checked; without one there is
    // nothing to start a thread for (later type changes check themselves).
    if (!LocalUser_AnyAllows(0xFF)) return;
    // Each check is a full bcrypt, seconds per account on a router (more
    // for a hash of a higher cost): the start-up does not wait for them.
    if (g_sync_checks.load(std::memory_order_relaxed) ||
        ThreadNamed_Create("LocalUserCheck", nullptr, _warn_thread, nullptr) == 0)
        LocalUser_WarnInitialPasswords();
}

void LocalUser_WarnInitialPasswords(void)
{
    // Names first, checks after: a check runs unlocked.
    char name[LOCALUSER_NAME_MAX + 1];
    name[0] = '\0';
    for (;;) {
        {
            StoreLock lock(__LINE__);
            const char *next = g_store ? NO_GetNextName(g_store, name) : nullptr;
            if (!next) break;
            TXT_Strlcpy(name, next, sizeof(name));
        }
        _check_initial(name, false);
    }
}

extern "C" uint8_t LocalUser_TypeBits(const char *letters)
{
    uint8_t bits = 0;
    for (const char *p = letters; p && *p; ++p)
        for (const auto &l : kLetters)
            if (*p == l.letter) bits |= l.bit;
    return bits;
}

extern "C" int LocalUser_Check(uint8_t type_bits, const char *user, const char *password)
{
    if (!user) return LOCALUSER_NO_USER;
    char hash[BCRYPT_HASH_SIZE + 8];
    {
        StoreLock lock(__LINE__);
        if (_ensure_store() != 0) return LOCALUSER_NO_USER;
        if (NO_GetCount(g_store) == 0) {
            char initial[BCRYPT_HASH_SIZE];
            if (_hash(g_initial, initial) != 0) return LOCALUSER_NO_USER;
            void *obj = NO_Add(g_store, LOCALUSER_DEFAULT_NAME);
            if (!obj) return LOCALUSER_NO_USER;
            if (NO_SetKeyValue(g_store, obj, kKeyPassword, initial) != 0) {
                NO_Del(g_store, obj);
                return LOCALUSER_NO_USER;
            }
        }
        void *obj = NO_Find(g_store, user);
        if (!obj) return LOCALUSER_NO_USER;
        char type[8];
        _copy_value(obj, kKeyType, type, sizeof(type));
        if ((LocalUser_TypeBits(type) & type_bits) == 0) return LOCALUSER_NO_USER;
        _copy_value(obj, kKeyPassword, hash, sizeof(hash));
    }
    if (!hash[0]) return LOCALUSER_NO_PASSWORD;
    return BCRYPT_CheckPassword(password ? password : "", hash) ? LOCALUSER_OK : LOCALUSER_BAD_PASSWORD;
}

extern "C" int LocalUser_AnyAllows(uint8_t type_bits)
{
    StoreLock lock(__LINE__);
    if (!g_store) return 0;
    for (NapID id = NO_GetNextID(g_store, 0); id; id = NO_GetNextID(g_store, id))
        if (LocalUser_TypeBits(NO_GetKeyValueByID(g_store, id, kKeyType)) & type_bits) return 1;
    return 0;
}

void LocalUser_SetCheckStarter(uint8_t type_bits, LocalUserCheckStarter starter)
{
    for (int bit = 0; bit < 8; ++bit)
        if (type_bits & (1u << bit)) g_starters[bit].store(starter, std::memory_order_release);
}

void LocalUser_LoginDone(CmdExp *runner, int result)
{
    if (!runner || runner->hook != _login_hook || !runner->hook_user) return;
    auto *st = static_cast<LoginState *>(runner->hook_user);
    if (result != LOCALUSER_OK) cmdexp_LeaveMode(runner);
    _end_login(runner, st);
    EXEC_Print("\r\n");
    // One text whatever the reason, as the web center answers: a guesser
    // learns nothing of which names exist. A check that never ran (the
    // front end refused it) has said why already.
    if (result > LOCALUSER_OK) EXEC_Print(" Auth failed.\r\n");
    CmdExp_ShowPrompt(runner);
    EXEC_Flush();
}

extern "C" int LocalUser_Enter(CmdCtx *ctx)
{
    CmdExp *runner = ctx ? ctx->runner : nullptr;
    if (!runner) return 0;
    const uint8_t type = CmdExp_GetType(runner);
    if (type == CMDEXP_TYPE_FILE) return 0;
    // A telnet session comes from the network: it never configures without
    // a login, neither before the accounts are replayed nor while none may
    // log in over telnet.
    if (type & CMDEXP_TYPE_TELNET) {
        if (!g_started.load(std::memory_order_relaxed)) {
            EXEC_Print(" Login is not possible now.\r\n");
            return RC_BUSY;
        }
        if (!LocalUser_AnyAllows(type)) {
            EXEC_Print(" No local user may log in over telnet. At the console, create one: config-view, "
                       "localuser-view, local-user NAME, password simple PASSWORD, type telnet.\r\n");
            return RC_NO_PERMIT;
        }
    }
    if (!g_started.load(std::memory_order_relaxed)) return 0;
    if (!LocalUser_AnyAllows(type)) return 0;
    // A web runner has no one to answer a prompt inside its buffer: the
    // request's own login decides (the web center hands on only sessions
    // whose user passed the web check).
    if (type & CMDEXP_TYPE_WEB) {
        if (CmdExp_GetSession(runner) != 0) return 0;
        EXEC_Print(" Log in through the web center first.\r\n");
        return RC_NO_PERMIT;
    }
    // Another front end's hook stays in charge of its input; a login cannot
    // be asked for there, so the view is refused rather than entered freely.
    if (runner->hook) {
        EXEC_Print(" Login is not possible now.\r\n");
        return RC_BUSY;
    }
    auto *st = static_cast<LoginState *>(MEM_Malloc(sizeof(LoginState), kFile, __LINE__));
    if (!st) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        EXEC_Printf("%s.\r\n", ERR_GetText(RC_NO_MEMORY));
        return RC_NO_MEMORY;
    }
    std::memset(st, 0, sizeof(*st));
    st->flags = runner->flags;
    CmdExp_SetInputHook(runner, _login_hook, st);
    CmdExp_SetPlainInput(runner, 1);
    EXEC_Print("User: ");
    EXEC_Flush();
    return 0;
}

extern "C" int LocalUser_Save(CmdSaveCtx *writer)
{
    StoreLock lock(__LINE__);
    if (!g_store) return 0;
    const bool masked = CmdExp_SaveToTerminal(writer) && !CmdExp_SaveShowAll(writer);
    for (NapID id = NO_GetNextID(g_store, 0); id; id = NO_GetNextID(g_store, id)) {
        char quoted[LOCALUSER_DESC_MAX + 3];
        const char *name = NO_GetNameByID(g_store, id);
        if (!name || !CmdExp_SaveQuote(name, quoted, sizeof(quoted))) continue;
        if (CmdExp_SaveEnterView(writer, "local-user %s", quoted) == 0) {
            const char *pw = NO_GetKeyValueByID(g_store, id, kKeyPassword);
            if (pw && pw[0]) {
                if (masked)
                    CmdExp_SavePrint(writer, "password *");
                else if (CmdExp_SaveQuote(pw, quoted, sizeof(quoted)))
                    CmdExp_SavePrint(writer, "password cipher %s", quoted);
            }
            const char *desc = NO_GetKeyValueByID(g_store, id, kKeyDescription);
            if (desc && desc[0] && CmdExp_SaveQuote(desc, quoted, sizeof(quoted)))
                CmdExp_SavePrint(writer, "description %s ", quoted);
            const uint8_t bits = LocalUser_TypeBits(NO_GetKeyValueByID(g_store, id, kKeyType));
            if (bits) {
                char words[48] = "";
                for (const auto &l : kLetters) {
                    if (!(bits & l.bit)) continue;
                    std::strcat(words, l.word);
                    std::strcat(words, " ");
                }
                CmdExp_SavePrint(writer, "type %s ", words);
            }
        }
        CmdExp_SaveLeaveView(writer);
    }
    return 0;
}

extern "C" int LocalUser_EnterLocalUserView(int argc, char **argv, CmdCtx *)
{
    if (argc < 2 || !argv || !argv[argc - 1]) return _tell(ERR_FAIL(RC_NULL_PARAM, nullptr, kFile));
    const char *name = argv[argc - 1];
    const size_t n = std::strlen(name);
    // The name is written back as "local-user <name>" and must read back whole.
    if (n == 0 || n > LOCALUSER_NAME_MAX || CmdExp_SaveCheckValue(name) != 0)
        return _tell(ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile));
    StoreLock lock(__LINE__);
    if (_ensure_store() != 0) return _tell(ERR_FAIL(RC_NO_MEMORY, nullptr, kFile));
    if (NO_Find(g_store, name)) return 0;
    if (!NO_Add(g_store, name)) return _tell(ERR_FAIL(RC_NO_MEMORY, nullptr, kFile));
    return 0;
}

extern "C" int LocalUser_NoLocalUser(int argc, char **argv, CmdCtx *)
{
    // "no local-user <name>": the name follows the fixed words.
    if (argc < 3 || !argv || !argv[2]) return 0;
    StoreLock lock(__LINE__);
    // A mistyped name must not pass for a removal.
    if (!g_store || !NO_Find(g_store, argv[2])) return EXEC_SayNoSuch("local-user %s", argv[2]);
    NO_DelByName(g_store, argv[2]);
    return 0;
}

extern "C" int LocalUser_CmdPasswordSimple(int argc, char **argv, CmdCtx *ctx)
{
    if (argc < 3 || !argv || !argv[2]) return _tell(ERR_FAIL(RC_NULL_PARAM, nullptr, kFile));
    {
        StoreLock lock(__LINE__);
        if (!_current(ctx)) return _tell(ERR_FAIL(RC_NOT_FOUND, nullptr, kFile));
    }
    char hash[BCRYPT_HASH_SIZE];
    if (_hash(argv[2], hash) != 0) return _tell(ERR_FAIL(RC_ERROR, nullptr, kFile));
    if (int rc = _set_value(ctx, kKeyPassword, hash); rc != 0) return rc;
    _check_initial(_name_of(ctx), true);
    return 0;
}

extern "C" int LocalUser_CmdPasswordCipher(int argc, char **argv, CmdCtx *ctx)
{
    if (argc < 3 || !argv || !argv[2]) return _tell(ERR_FAIL(RC_NULL_PARAM, nullptr, kFile));
    if (CmdExp_SaveCheckValue(argv[2]) != 0) return _tell(ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile));
    if (int rc = _set_value(ctx, kKeyPassword, argv[2]); rc != 0) return rc;
    _check_initial(_name_of(ctx), true);
    return 0;
}

extern "C" int LocalUser_CmdDescription(int argc, char **argv, CmdCtx *ctx)
{
    // "no description" empties it; "description <text>" sets it.
    const bool no = CmdExp_IsNoForm(argc, argv);
    const char *text = "";
    if (!no) {
        if (argc < 2 || !argv[1]) return _tell(ERR_FAIL(RC_NULL_PARAM, nullptr, kFile));
        text = argv[1];
        if (std::strlen(text) > LOCALUSER_DESC_MAX || CmdExp_SaveCheckValue(text) != 0)
            return _tell(ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile));
    }
    return _set_value(ctx, kKeyDescription, text);
}

extern "C" int LocalUser_CmdType(int argc, char **argv, CmdCtx *ctx)
{
    uint8_t bits = 0;
    for (int i = 1; argv && i < argc; ++i)
        for (const auto &l : kLetters)
            if (argv[i] && std::strcmp(argv[i], l.word) == 0) bits |= l.bit;
    char letters[8];
    size_t n = 0;
    for (const auto &l : kLetters)
        if (bits & l.bit) letters[n++] = l.letter;
    letters[n] = '\0';
    // An account that may log in somewhere but has no password can never
    // pass the login it causes: with "cmd" the console would lose
    // config-view for good. A saved file writes the password first; its
    // replay (a runner of type 0) is not refused, so a file is never cut.
    const CmdExp *runner = CmdExp_GetRunner(ctx);
    if (bits && runner && runner->type != CMDEXP_TYPE_FILE) {
        bool has_password = false;
        {
            StoreLock lock(__LINE__);
            void *obj = _current(ctx);
            if (!obj) return _tell(ERR_FAIL(RC_NOT_FOUND, nullptr, kFile));
            const char *pw = NO_GetKeyValue(obj, kKeyPassword);
            has_password = pw && pw[0];
        }
        if (!has_password) {
            EXEC_Printf(" %s has no password: give one (password simple) before a login type.\r\n", _name_of(ctx));
            return RC_ERROR;
        }
    }
    if (int rc = _set_value(ctx, kKeyType, letters); rc != 0) return rc;
    _check_initial(_name_of(ctx), true);
    return 0;
}

extern "C" int LocalUser_CmdShowUser(int, char **, CmdCtx *)
{
    StoreLock lock(__LINE__);
    if (!g_store) return 0;
    for (NapID id = NO_GetNextID(g_store, 0); id; id = NO_GetNextID(g_store, id)) {
        const char *type = NO_GetKeyValueByID(g_store, id, kKeyType);
        const char *desc = NO_GetKeyValueByID(g_store, id, kKeyDescription);
        EXEC_Printf("User:%s,Type:%s,Description:%s\r\n", NO_GetNameByID(g_store, id), type ? type : "",
                    desc ? desc : "");
    }
    return 0;
}

extern "C" int LocalUser_CmdShowPassword(int, char **, CmdCtx *ctx)
{
    StoreLock lock(__LINE__);
    void *obj = _current(ctx);
    if (!obj) return _tell(ERR_FAIL(RC_NOT_FOUND, nullptr, kFile));
    const char *pw = NO_GetKeyValue(obj, kKeyPassword);
    if (pw && pw[0]) EXEC_Printf("password cipher %s \r\n", pw);
    return 0;
}

void LocalUser_SetInitialPassword(const char *password)
{
    TXT_Strlcpy(g_initial, LOCALUSER_INITIAL_PASSWORD, sizeof(g_initial));
    if (password && password[0])
        TXT_Strlcpy(g_initial, password, sizeof(g_initial));
    else
        _read_initial_setting();
}

void LocalUser_SetHashCost(uint32_t cost) { g_cost.store(cost, std::memory_order_relaxed); }

void LocalUser_SetSyncStartupCheck(int on) { g_sync_checks.store(on != 0, std::memory_order_relaxed); }

void LocalUser_Reset(void)
{
    StoreLock lock(__LINE__);
    if (g_store) {
        NO_Destroy(g_store);
        g_store = nullptr;
    }
    (void)_ensure_store();
    g_started.store(false, std::memory_order_relaxed);
}
