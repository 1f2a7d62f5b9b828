/*
 * Answers a web service's account requests: a validation code picture, registration and password
 * change. USERS_WEBAPI_Deliver receives transaction events; when the body is complete,
 * USERS_WEBAPI_Process runs a handler, which leaves a JSON reply in the context or marks it as
 * sent. The password handlers check input and code, then _offload passes a Job to the check thread
 * and pauses the transaction. _work does the slow part, and _done replies and resumes. g_pending
 * ties a waiting transaction to its Job, so that its end can cancel the work. Bind and unbind
 * commands choose the service, under a lock of their own.
 */
#include "apps/users_webapi.h"

#include "apps/users_cmd.h"
#include "apps/users_dc.h"
#include "apps/wsapp.h"
#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/local_info.h"
#include "framework/xml_cfg.h"
#include "sys/bcrypt.h"
#include "sys/http_head_parse.h"
#include "sys/mime_utl.h"
#include "apps/lx_utl.h"
#include "web/url_utl.h"
#include "apps/vld_code.h"
#include "web/ws_deliver.h"
#include "web/ws_event.h"
#include "web/ws_guess.h"
#include "apps/ws_pwcheck.h"
#include "web/ws_trans.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

namespace {

constexpr const char *kFile = "users_webapi.c";
constexpr uint32_t kStatusOk = 2;  // "200 OK" in the status table
constexpr const char *kPath = "/webapi.cgi";
constexpr const char *kCookie = "user_vldid";

// Null until USERS_WEBAPI_Init has succeeded. While this or g_vld is null, USERS_WEBAPI_Process
// answers with a bare failure instead of running a handler.
LxCmdTbl *g_registry = nullptr;
WsDeliverList *g_deliver = nullptr;
VldCodeStore *g_vld = nullptr;  // used on the web worker only

constinit Mutex g_bind_lock = MUTEX_INITIALIZER;
// Empty text means that no service is bound. Otherwise this is the service whose lock has to be
// given back by a later bind or unbind.
char g_bound[USERS_SERVICE_NAME_MAX + 1];  // under g_bind_lock
constexpr UsersServiceOps kWsappOps = {WSAPP_Service_Lock, WSAPP_Service_SetDeliver, WSAPP_Service_SetRootDir,
                                       WSAPP_Service_SetIndexPage, WSAPP_Service_Unlock};
const UsersServiceOps *g_service_ops = &kWsappOps;
// The web worker's password-check thread (null until the web service
// application starts it: work is then refused, never run on the loop).
void *_pwcheck_submit(int (*work)(void *), void (*done)(void *, int, int), void *arg)
{
    WsPwCheck *checker = WS_PwCheck_GetDefault();
    // Null tells _offload that the work was not taken; it then answers "wait" and deletes the job
    // itself.
    return checker ? WS_PwCheck_Submit(checker, work, done, arg) : nullptr;
}

void _pwcheck_drop(void *job)
{
    if (WsPwCheck *checker = WS_PwCheck_GetDefault()) WS_PwCheck_Drop(checker, static_cast<WsPwJob *>(job));
}

constexpr UsersOffloadOps kPwCheckOps = {_pwcheck_submit, _pwcheck_drop};
const UsersOffloadOps *g_offload = &kPwCheckOps;

// ---- Replies

void _reply_text(WebApiCtx *ctx, const char *text) { TXT_Strlcpy(ctx->reply, text, sizeof ctx->reply); }

void _reply_reason(WebApiCtx *ctx, const char *reason)
{
    // The reason goes into the JSON unescaped, so pass fixed text without quotes or backslashes,
    // not text from the request.
    std::snprintf(ctx->reply, sizeof ctx->reply, "{\"success\":false, \"reason\":\"%s\"}", reason);
}

int _send(WsTrans *trans, const char *text) { return LX_WebReplyJson(trans, text, std::strlen(text)); }

// ---- Password work off the web worker

enum JobKind { kRegister, kModify };

// Results of the password work beside the store's result codes.
constexpr int kBadOldPassword = 1;

// One password request on its way through the check thread. It holds its own copies of the
// parameters because the handler returns before the work is done. The handlers fill it by
// position, so the order of the fields up to email must match their initializers. Once submit has
// accepted a job, _done is what deletes it.
struct Job {
    WsTrans *trans;
    JobKind kind;
    std::string name, password, old_password, phone, email;
    void *handle = nullptr;
    uint32_t address = 0;  // the client's, for the guessing limits
    bool checked = false;  // the work ran (and was counted)

    ~Job()
    {
        // The destructor body runs before the members' own destructors, so the passwords are wiped
        // while the strings still own their memory.
        BCRYPT_Clear(password.data(), password.size());
        BCRYPT_Clear(old_password.data(), old_password.size());
    }
};

// Transactions waiting for their password work (web worker only), so that a
// transaction that ends first can cancel it.
std::unordered_map<WsTrans *, Job *> g_pending;

int _check_and_set(Job *job)
{
    if (!USERS_DC_IsValidName(job->name.c_str()) ||
        USERS_DC_CheckPassword(job->name.c_str(), job->old_password.c_str()) != 1) {
        // Wrong password and unknown name are told apart for the guessing limits only; the result,
        // and so the browser's answer, is the same for both.
        const bool exists = USERS_DC_HasUser(job->name.c_str()) == 1;
        WS_Guess_End(WS_Guess_Default(), job->address, job->name.c_str(),
                     exists ? WS_GUESS_FAILED : WS_GUESS_NO_ACCOUNT);
        return kBadOldPassword;
    }
    WS_Guess_End(WS_Guess_Default(), job->address, job->name.c_str(), WS_GUESS_PASSED);
    // This is a second bcrypt run, for the new hash. If the account was deleted since the check,
    // the store's not-found code comes back and _reason turns it into "modify failed".
    return USERS_DC_SetPassword(job->name.c_str(), job->password.c_str());
}

int _work(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    // Counted here, so that a guesser who hangs up after sending the
    // request still pays for the check.
    job->checked = true;
    if (job->kind == kModify) return _check_and_set(job);
    // Closes the attempt that _offload opened with WS_Guess_Begin. Each attempt needs one matching
    // end: _check_and_set gives it for a password change, this line for a registration, _done for
    // a job that never ran, and _offload when submit refuses.
    WS_Guess_End(WS_Guess_Default(), job->address, nullptr, WS_GUESS_UNCHECKED);
    return USERS_DC_Register(job->name.c_str(), job->password.c_str(), job->phone.c_str(), job->email.c_str());
}

const char *_reason(const Job &job, int result)
{
    if (job.kind == kRegister) {
        // The name was free when _user_reg looked, but another registration may have taken it
        // since. The late loser gets the same text as one refused at once.
        if (result == RC_ALREADY_EXIST) return "user exist";
        return result == RC_REACH_MAX ? "wait" : "reg failed";
    }
    // kBadOldPassword is positive while the store's error codes are negative, so the two cannot be
    // confused.
    if (result == kBadOldPassword) return "user nmae or password error";
    return result == RC_REACH_MAX ? "wait" : "modify failed";
}

void _done(void *arg, int result, int dropped)
{
    auto *job = static_cast<Job *>(arg);
    if (!job->checked) WS_Guess_End(WS_Guess_Default(), job->address, nullptr, WS_GUESS_UNCHECKED);
    // A dropped job's transaction has ended, so job->trans must not be touched; the job is just
    // freed.
    if (!dropped) {
        // Removed before anything is sent or closed, so a destroy event for this transaction finds
        // no entry pointing at the job deleted below.
        g_pending.erase(job->trans);
        WS_Conn_HoldTimeout(WS_Trans_GetConn(job->trans), 0);
        // The longest reply, the one for a wrong old password, has 57 characters and fits.
        char text[128];
        if (result == 0) {
            TXT_Strlcpy(text, "{\"success\":true}", sizeof text);
        } else {
            std::snprintf(text, sizeof text, "{\"success\":false, \"reason\":\"%s\"}", _reason(*job, result));
        }
        if (_send(job->trans, text) != 0)
            WS_Trans_Close(job->trans);
        else
            WS_Trans_Resume(job->trans);
    }
    delete job;
}

// Hands the job over and parks the transaction until it is done; the
// address may have only a few such jobs at a time, so that one client
// cannot fill the check thread's queue for everyone.
void _offload(WebApiCtx *ctx, Job *job)
{
    // The job keeps the transaction and not ctx, because USERS_WEBAPI_Process deletes ctx once the
    // handler returns.
    job->trans = ctx->trans;
    job->address = WS_Guess_Address(ctx->trans);
    const char *account = job->kind == kModify ? job->name.c_str() : nullptr;
    if (WS_Guess_Begin(WS_Guess_Default(), job->address, account, nullptr) != WS_GUESS_OK) {
        _reply_reason(ctx, _reason(*job, RC_REACH_MAX));
        delete job;
        return;
    }
    bool listed = false;
    try {
        // Listed before it is submitted, so an accepted job can be found when its transaction
        // ends. If the insertion fails, or the transaction already has an entry, listed stays
        // false and nothing is submitted.
        listed = g_pending.emplace(ctx->trans, job).second;
    } catch (...) {
        listed = false;
    }
    void *handle = listed ? g_offload->submit(_work, _done, job) : nullptr;
    if (!handle) {
        // Only an entry made by this call is erased; one that belongs to an earlier job must stay.
        if (listed) g_pending.erase(ctx->trans);
        WS_Guess_End(WS_Guess_Default(), job->address, nullptr, WS_GUESS_UNCHECKED);
        // No room on the check thread: the browser may try again shortly.
        _reply_reason(ctx, _reason(*job, RC_REACH_MAX));
        delete job;
        return;
    }
    job->handle = handle;
    // Keeps USERS_WEBAPI_Process from sending ctx->reply now; _done sends the real answer later.
    ctx->flags |= LX_WEBAPI_SENT;
    WS_Trans_Pause(ctx->trans);
    // A check may wait behind others for longer than the idle time-out.
    WS_Conn_HoldTimeout(WS_Trans_GetConn(ctx->trans), 1);
}

// ---- The operations

const char *_param(MimeList *params, const char *name)
{
    const char *v = MIME_GetValue(params, name);
    // A missing parameter becomes empty text, so the handlers can test the first character without
    // a null check.
    return v ? v : "";
}

// The validation code typed for the id in the request's cookie; the code is
// used up by the check, whatever it answers. A wrong code counts against
// the client's address like a wrong password: codes that a program misreads
// cost it time.
bool _code_ok(WsTrans *trans, const char *typed)
{
    bool ok = false;
    const char *cookie = MIME_GetValue(WS_Trans_GetCookies(trans), kCookie);
    uint32_t id = 0;
    // The tests run in order, so VLD_Verify, which uses up the code, is reached only with typed
    // text and a nonzero id. A cookie value of 7 checks the text against code 7; a value of 0 is
    // refused without a lookup.
    if (typed[0] && cookie && TXT_Atoui(cookie, &id) == 0 && id != 0) ok = VLD_Verify(g_vld, id, typed) == VLD_OK;
    if (!ok) (void)WS_Guess_Fail(WS_Guess_Default(), WS_Guess_Address(trans));
    return ok;
}

// A client inside its delay is refused before its code is looked at.
bool _waiting(WebApiCtx *ctx)
{
    if (WS_Guess_Allowed(WS_Guess_Default(), WS_Guess_Address(ctx->trans), nullptr) == WS_GUESS_OK) return false;
    _reply_reason(ctx, "wait");
    return true;
}

int _vldimg(MimeList *, int, void *arg)
{
    auto *ctx = static_cast<WebApiCtx *>(arg);
    uint32_t id = 0;
    uint8_t *pic = VLD_MakePictureFor(g_vld, &id, WS_Guess_Address(ctx->trans));
    if (!pic) {
        _reply_reason(ctx, "Memory error.");
        return 0;
    }
    WsTrans *trans = ctx->trans;
    HttpHead *resp = WS_Trans_GetRespHead(trans);
    char cookie[64];
    // The largest id, 4294967295, makes 42 characters, which fits in 64. _code_ok reads the id
    // back from this cookie.
    std::snprintf(cookie, sizeof cookie, "%s=%u; Max-Age=120; path=/", kCookie, id);
    const uint32_t size = VLD_PictureSize(pic);
    int rc = HTTP_SetHeadField(resp, "Set-Cookie", cookie);
    // The results are or-ed, so rc is 0 only if all the header calls succeeded. A nonzero mix is
    // no particular error code, so it is only compared with 0.
    rc |= HTTP_SetContentLength(resp, size);
    rc |= HTTP_SetNoCache(resp);
    rc |= HTTP_SetHeadField(resp, "Content-Type", "image/bmp");
    if (rc == 0) rc = WS_Trans_AppendBody(trans, pic, size);
    // Freed before rc is tested, so the failed and the finished path both release the picture.
    VLD_FreePicture(pic);
    if (rc != 0) {
        _reply_reason(ctx, "Memory error.");
        return 0;
    }
    WS_Trans_EndBody(trans);
    WS_Trans_SetStatus(trans, kStatusOk, 0);
    ctx->flags |= LX_WEBAPI_SENT;
    return 0;
}

int _user_reg(MimeList *params, int, void *arg)
{
    auto *ctx = static_cast<WebApiCtx *>(arg);
    const char *name = _param(params, "username");
    const char *password = _param(params, "password");
    const char *phone = _param(params, "phone");
    const char *email = _param(params, "email");
    // A phone the store could not write is a bad parameter, found before
    // the code is used up or anything is made.
    if (!name[0] || !password[0] || !XMLC_IsValueOk(phone)) {
        _reply_reason(ctx, "param error");
        return 0;
    }
    if (email[0] && !EMAIL_IsValid(email)) {
        _reply_reason(ctx, "email error");
        return 0;
    }
    if (!USERS_DC_IsValidName(name)) {
        _reply_reason(ctx, "user name error");
        return 0;
    }
    // The form checks come first, so a typing mistake there does not use up the code. Whether the
    // name is taken is told only after a valid code.
    if (_waiting(ctx)) return 0;
    if (!_code_ok(ctx->trans, _param(params, "vldcode"))) {
        _reply_reason(ctx, "Validate code error");
        return 0;
    }
    // Spares a bcrypt run for a name already taken. The deciding test is the one in
    // USERS_DC_Register, made under the store lock.
    if (USERS_DC_HasUser(name)) {
        _reply_reason(ctx, "user exist");
        return 0;
    }
    auto *job = new (std::nothrow) Job{nullptr, kRegister, name, password, "", phone, email};
    if (!job) {
        _reply_reason(ctx, "reg failed");
        return 0;
    }
    _offload(ctx, job);
    return 0;
}

int _user_modify_pwd(MimeList *params, int, void *arg)
{
    auto *ctx = static_cast<WebApiCtx *>(arg);
    const char *name = _param(params, "username");
    const char *old_password = _param(params, "old_password");
    const char *password = _param(params, "password");
    if (!name[0] || !old_password[0] || !password[0]) {
        _reply_reason(ctx, "param error");
        return 0;
    }
    if (_waiting(ctx)) return 0;
    if (!_code_ok(ctx->trans, _param(params, "vldcode"))) {
        _reply_reason(ctx, "Validate code error");
        return 0;
    }
    // The form of the name is not checked here; _check_and_set does that and answers as for a
    // wrong password.
    auto *job = new (std::nothrow) Job{nullptr, kModify, name, password, old_password, "", ""};
    if (!job) {
        _reply_reason(ctx, "modify failed");
        return 0;
    }
    _offload(ctx, job);
    return 0;
}

// ---- Binding

int _apply_binding(const UsersServiceOps *ops, const char *name)
{
    char root[512];
    if (LOCAL_INFO_ExpandToConfPath(USERS_PLUG_NAME, "web/", root) != 0) root[0] = '\0';
    int rc = ops->set_deliver(name, g_deliver);
    if (rc == 0) rc = ops->set_root_dir(name, root);
    if (rc == 0) rc = ops->set_index_page(name, "/index.htm");
    return rc;
}

}  // namespace

int USERS_WEBAPI_Init()
{
    // g_registry doubles as the mark that setup is done. The failure path below sets it back to
    // null, so a later call starts afresh instead of finding a half-filled table.
    if (g_registry) return 0;
    g_registry = LX_CmdTbl_Create("do");
    g_deliver = WS_Deliver_CreateList();
    int rc = g_registry && g_deliver ? 0 : RC_NO_MEMORY;
    if (rc == 0) rc = LX_CmdTbl_Add(g_registry, "vldimg", _vldimg, 0);
    if (rc == 0) rc = LX_CmdTbl_Add(g_registry, "user_reg", _user_reg, 0);
    if (rc == 0) rc = LX_CmdTbl_Add(g_registry, "user_modify_pwd", _user_modify_pwd, 0);
    if (rc == 0) {
        rc = WS_Deliver_AddRule(g_deliver, 100, WS_DELIVER_PATH, kPath, USERS_WEBAPI_Deliver, WS_DELIVER_COLLECT_FORM);
    }
    if (rc != 0) {
        LX_CmdTbl_Destroy(g_registry);
        WS_Deliver_DestroyList(g_deliver);
        g_registry = nullptr;
        g_deliver = nullptr;
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    return 0;
}

int USERS_VLD_Init()
{
    // A second call keeps the existing store, and with it the codes already handed out.
    if (g_vld) return 0;
    g_vld = VLD_Create(USERS_VLD_CAPACITY);
    return g_vld ? 0 : RC_NO_MEMORY;
}

VldCodeStore *USERS_VLD_GetStore() { return g_vld; }

WsDeliverList *USERS_WEBAPI_GetDeliverList() { return g_deliver; }

// Change this only while nothing is bound: g_bound is unlocked through the table in place at that
// moment, which must be the one that locked it.
void USERS_WEBAPI_SetServiceOps(const UsersServiceOps *ops) { g_service_ops = ops ? ops : &kWsappOps; }

// Change this only while no job is pending, because drop must get a handle made by the submit of
// the same table.
void USERS_WEBAPI_SetOffload(const UsersOffloadOps *ops) { g_offload = ops ? ops : &kPwCheckOps; }

extern "C" int USERS_WEBAPI_BindWsService(int argc, char **argv, CmdCtx *)
{
    if (argc < 4) {
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    // The words of "webapi bind ws-service www" are numbered from 0, so the name is argv[3] and at
    // least four words are needed.
    const char *name = argv[3];
    const UsersServiceOps *ops = g_service_ops;
    MutexGuard guard(&g_bind_lock, __FILE_NAME__, __LINE__);
    // Binding the same name again only refreshes its settings. A second lock would be one too
    // many, since an unbind unlocks once.
    if (ops && std::strcmp(g_bound, name) == 0) {
        (void)_apply_binding(ops, name);
        return 0;
    }
    // The new service is claimed before the old one is let go, so a failed
    // bind leaves the API where it was.
    if (!ops || ops->lock(name) != 0) {
        EXEC_Print("bind ws service failed.\r\n");
        return ERR_FAIL(RC_ERROR, name, kFile);
    }
    if (g_bound[0]) (void)ops->unlock(g_bound);
    TXT_Strlcpy(g_bound, name, sizeof g_bound);
    (void)_apply_binding(ops, name);
    return 0;
}

extern "C" int USERS_WEBAPI_UnbindWsService(int, char **, CmdCtx *)
{
    const UsersServiceOps *ops = g_service_ops;
    MutexGuard guard(&g_bind_lock, __FILE_NAME__, __LINE__);
    if (g_bound[0] && ops) (void)ops->unlock(g_bound);
    g_bound[0] = '\0';
    return 0;
}

int USERS_WEBAPI_Save(CmdSaveCtx *writer)
{
    char name[USERS_SERVICE_NAME_MAX + 1];
    USERS_WEBAPI_GetBound(name, sizeof name);
    // Room for the longest name, two quotes and the NUL. The name is a copy, so g_bind_lock is not
    // held while the line is written.
    char quoted[USERS_SERVICE_NAME_MAX + 3];
    if (name[0] && CmdExp_SaveQuote(name, quoted, sizeof quoted)) {
        CmdExp_SavePrint(writer, "webapi bind ws-service %s", quoted);
    }
    return 0;
}

void USERS_WEBAPI_GetBound(char *out, uint32_t size)
{
    if (!out || size == 0) return;
    MutexGuard guard(&g_bind_lock, __FILE_NAME__, __LINE__);
    TXT_Strlcpy(out, g_bound, size);
}

int USERS_WEBAPI_Process(WsTrans *trans)
{
    MimeList *params = WS_Trans_GetParams(trans);
    if (!params || params->count == 0) return RC_ERROR;
    auto *ctx = new (std::nothrow) WebApiCtx;
    if (!ctx) return RC_NO_MEMORY;
    ctx->trans = trans;
    ctx->reply[0] = '\0';
    ctx->flags = 0;
    int rc = g_registry && g_vld ? LX_CmdTbl_Run(g_registry, params, ctx) : RC_ERROR;
    // The handlers return 0 after writing their own reason, so this text replaces the reply only
    // when the run itself failed or the module is not set up.
    if (rc < 0) _reply_text(ctx, "{\"success\":false}");
    rc = 0;
    if (!(ctx->flags & LX_WEBAPI_SENT)) rc = _send(trans, ctx->reply);
    delete ctx;
    return rc;
}

int USERS_WEBAPI_Deliver(WsTrans *trans, uint32_t event)
{
    if (event == WS_EVENT_RECV_BODY_OK) return USERS_WEBAPI_Process(trans) == 0 ? 0 : 2;
    if (event == WS_EVENT_DESTORY) {
        auto it = g_pending.find(trans);
        if (it != g_pending.end()) {
            Job *job = it->second;
            // Erased here because _done leaves g_pending alone for a dropped job. The job is not
            // deleted here, as the check thread may still be using it; _done frees it.
            g_pending.erase(it);
            g_offload->drop(job->handle);
        }
    }
    return 0;
}
