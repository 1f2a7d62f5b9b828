// The users web API on "/webapi.cgi": registration, password change and the
// validation picture both require ("do" = "vldimg", "user_reg",
// "user_modify_pwd"). Every answer is status 200 with a JSON body
// ({"success":true} or {"success":false, "reason":"..."}), except the
// picture, sent as "image/bmp" with the cookie "user_vldid".
//
// Requests run on the web worker. Hashing and checking passwords (bcrypt)
// does not: those steps go to the password-check thread, the transaction
// waits paused, and the answer is sent when the check is done.
#pragma once

#include <cstdint>

struct CmdCtx;
struct CmdSaveCtx;
struct VldCodeStore;
struct WsDeliverList;
struct WsTrans;

enum : uint32_t {
    USERS_VLD_CAPACITY = 8192,
    USERS_SERVICE_NAME_MAX = 63,
};

// The registry and the deliver list with its one rule: 0 or -10.
int USERS_WEBAPI_Init();
// The validation-code store: 0 or -10.
int USERS_VLD_Init();
VldCodeStore *USERS_VLD_GetStore();
// The deliver list that binding attaches to the service's contexts.
WsDeliverList *USERS_WEBAPI_GetDeliverList();

// "webapi bind ws-service %STRING<1-63>": claims the service, attaches the
// deliver list, the users plug's "web/" directory and "/index.htm". A
// service bound before is released once the new one is claimed (a failed
// bind keeps it). "bind ws service failed.\r\n" and -1 when the service
// cannot be claimed.
extern "C" int USERS_WEBAPI_BindWsService(int argc, char **argv, CmdCtx *ctx);
// "no webapi bind ws-service": releases the bound service; 0.
extern "C" int USERS_WEBAPI_UnbindWsService(int argc, char **argv, CmdCtx *ctx);
int USERS_WEBAPI_Save(CmdSaveCtx *writer);
// The bound service's name, "" when not bound (copied: size bytes at most).
void USERS_WEBAPI_GetBound(char *out, uint32_t size);

// The deliver handler of "/webapi.cgi".
int USERS_WEBAPI_Deliver(WsTrans *trans, uint32_t event);
// Dispatches the request's "do": 0, or -1 without request parameters (the
// exchange then ends without a reply).
int USERS_WEBAPI_Process(WsTrans *trans);

// How the module claims a web service: the web service application's
// operations, in the order the binding uses them.
struct UsersServiceOps {
    int (*lock)(const char *name);  // 0, -2 no such service, -23 claimed
    int (*set_deliver)(const char *name, WsDeliverList *list);
    int (*set_root_dir)(const char *name, const char *dir);
    int (*set_index_page)(const char *name, const char *page);
    int (*unlock)(const char *name);
};
// Null restores the web service application's own operations.
void USERS_WEBAPI_SetServiceOps(const UsersServiceOps *ops);

// Where the password work runs. submit queues work(arg) and later calls
// done(arg, work's result, dropped) on the web worker: a handle, or null
// when it cannot (done is then never called). drop cancels a job whose
// transaction ended: done still runs, with dropped 1.
struct UsersOffloadOps {
    void *(*submit)(int (*work)(void *), void (*done)(void *, int, int), void *arg);
    void (*drop)(void *job);
};
// Null restores the web worker's password-check thread.
void USERS_WEBAPI_SetOffload(const UsersOffloadOps *ops);
