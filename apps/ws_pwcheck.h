// Password checks off the web worker. A bcrypt comparison takes a quarter of
// a second on a PC and seconds on a router; run on "WsWorker" it would stall
// every other connection. A handler pauses its transaction, submits the
// check here, and its done function runs later on the loop's own thread,
// where it may resume the transaction. One thread does the checks in order;
// at most WS_PWCHECK_MAX_WAITING checks wait (running ones included), and a
// submit beyond that is refused, so a flood of logins costs no memory.
#pragma once

#include <cstdint>

struct MyPoll;
struct WsPwCheck;
struct WsPwJob;

enum { WS_PWCHECK_MAX_WAITING = 8 };

// Runs on the check thread with the submitted argument; its result is handed
// to done.
typedef int (*WsPwWorkFn)(void *arg);
// Runs on the loop's thread exactly once per submitted job, after work ended
// or was skipped: dropped is 1 for a job dropped before (work's result is
// then meaningless). It owns arg from then on.
typedef void (*WsPwDoneFn)(void *arg, int result, int dropped);

// A checker whose done functions run on loop (registered there through an
// eventfd) and whose thread, started by the first submit, is named
// thread_name. Null on failure (recorded).
WsPwCheck *WS_PwCheck_Create(MyPoll *loop, const char *thread_name);
// Stops the thread (a running check is finished first), removes the eventfd
// from the loop and calls the done function of every job not yet done, with
// dropped 1. Call it on the loop's thread, or with the loop stopped.
void WS_PwCheck_Destroy(WsPwCheck *checker);
// Queues a job: its handle, or null when WS_PWCHECK_MAX_WAITING jobs wait,
// memory is short, the thread cannot be started, or for null arguments. A null result means done will
// never be called: the caller still owns arg.
WsPwJob *WS_PwCheck_Submit(WsPwCheck *checker, WsPwWorkFn work, WsPwDoneFn done, void *arg);
// On the loop's thread, for a job whose done function has not run: work is
// skipped if it has not started, and done runs with dropped 1. For the owner
// of a transaction that ends before its check.
void WS_PwCheck_Drop(WsPwCheck *checker, WsPwJob *job);
// Jobs submitted and not yet done.
uint32_t WS_PwCheck_Waiting(WsPwCheck *checker);

// The process's checker for the web worker's loop: the web service
// application sets it once its worker loop runs; null before (and handlers
// then refuse logins rather than check on the loop).
void WS_PwCheck_SetDefault(WsPwCheck *checker);
WsPwCheck *WS_PwCheck_GetDefault();
