// The event loop: descriptors with per-descriptor callbacks, periodic
// processors and idle time-outs on a tick, cross-thread notifications and
// close requests through a wake socket, and process signals turned into
// calls on the loop thread.
//
// One thread runs a poller (MyPoll_Run); every callback runs on that thread.
// Other threads may register, change and remove descriptors while it runs:
// the descriptor table is made of fixed chunks that never move, registration
// is serialised by the poller's mutex, and an entry removed while the loop
// may hold it is freed only when the loop is between two batches. An event
// carries the registration sequence of the entry it was armed for, so an
// event that was already in flight when its descriptor was closed, reused and
// registered again is dropped rather than delivered to the new registration.
#pragma once

#include "base/mutex_utl.h"
#include "base/rcu_utl.h"

#include <atomic>
#include <cstdint>

struct MyPoll;

enum : uint32_t {
    MYPOLL_EV_READ = 1,
    MYPOLL_EV_WRITE = 4,
    MYPOLL_EV_CLOSE = 8,  // error condition, or a close notification
    MYPOLL_EV_HUP = 16,
    MYPOLL_EV_TIMEOUT = 0x80000000u,  // the descriptor's idle time-out expired
};

enum {
    MYPOLL_USER_SIZE = 16,        // bytes of a descriptor's user handle
    MYPOLL_NOTIFY_ARG_SIZE = 16,  // bytes of the notify processor's block
    MYPOLL_PROC_MAX = 32,         // periodic processor slots
    MYPOLL_SIGNAL_MAX = 32,       // signal slots, numbers 0..31
    MYPOLL_MAX_EVENTS = 64,       // events taken per wait
};

// Result < 0 ends MyPoll_Run with that value. user points at a copy of the
// 16-byte handle, taken together with the callback: changes go through
// MyPoll_ModifyUserHandle, not through this pointer.
using MyPollEventFunc = int (*)(MyPoll *poller, int fd, uint32_t events, void *user);
using MyPollTimeoutFunc = void (*)(MyPoll *poller, uintptr_t arg);
using MyPollNotifyFunc = int (*)(MyPoll *poller, uint32_t flags, void *arg);
using MyPollSignalFunc = int (*)(int signo);
// The loop's clock in monotonic ticks; replaceable so tests need not sleep.
using MyPollClockFunc = uint64_t (*)(void *arg);

// Back-end operation table, slots in this order.
struct MyPollOps {
    uint32_t flags;  // bit 0: registration changes take effect without waking the loop
    int (*create)(MyPoll *poller);
    void (*destroy)(MyPoll *poller);
    int (*add)(MyPoll *poller, int fd, uint32_t bits);
    int (*set)(MyPoll *poller, int fd, uint32_t bits);
    int (*del)(MyPoll *poller, int fd);
    int (*run)(MyPoll *poller);
};

enum : uint32_t { MYPOLL_OPS_NO_WAKE = 1 };

// --- records shared by the front end and its back end --------------------
// Other code reaches them only through the functions below.

enum : uint32_t {
    MYPOLL_F_STOP = 1,      // drop the rest of the current batch
    MYPOLL_F_DISPATCH = 2,  // from the end of a wait to the start of the next
    MYPOLL_F_GEN = 4,       // current generation
};

enum : uint16_t { MYPOLL_FD_GEN = 4 };  // MyPollFd::flags: generation stamp

enum : uint8_t {
    MYPOLL_ST_IDLE = 1,   // idle time-out armed
    MYPOLL_ST_CLOSE = 2,  // close notification pending
    MYPOLL_ST_RENEW = 4,  // renew the activity stamp on every dispatched event
};

// One registered descriptor. Fields the loop reads while other threads
// write them are atomic. The callback, the user handle and the sequence are
// written together under the mutex inside a version count (odd while a
// writer is at it), and the loop takes a copy of the three that belongs to
// one registration; a change of callback or handle is a new registration.
struct MyPollFd {
    uint32_t events;                        // registered interest (under the mutex)
    std::atomic<uint16_t> flags;            // MYPOLL_FD_GEN
    std::atomic<uint8_t> state;             // MYPOLL_ST_*
    std::atomic<uint32_t> idle_sec;         // idle time-out in seconds
    std::atomic<uint64_t> last_active;      // monotonic ticks
    std::atomic<MyPollEventFunc> callback;  // null: known only for a time-out or close request
    // Sequence of the back-end registration; events carry it.
    std::atomic<uint32_t> seq;
    std::atomic<uint32_t> ver;  // version of callback, user and seq
    MyPollFd *retired_next;     // link while waiting to be freed
    alignas(8) unsigned char user[MYPOLL_USER_SIZE];
};

enum : uint32_t {
    MYPOLL_CHUNK_SHIFT = 10,
    MYPOLL_CHUNK_SIZE = 1u << MYPOLL_CHUNK_SHIFT,           // slots per chunk
    MYPOLL_DIR_SIZE = 1024,                                 // chunks
    MYPOLL_FD_LIMIT = MYPOLL_CHUNK_SIZE * MYPOLL_DIR_SIZE,  // highest fd + 1 the table holds
};

// A chunk is made once and never moves, so the loop reads slots while other
// threads fill or clear them.
struct MyPollChunk {
    std::atomic<MyPollFd *> slots[MYPOLL_CHUNK_SIZE];
};

struct MyPollProc {
    std::atomic<MyPollTimeoutFunc> func;
    std::atomic<uintptr_t> arg;
};

struct MyPollSignal {
    std::atomic<uint32_t> pending;  // deliveries since the loop last looked
    std::atomic<MyPollSignalFunc> func;
};

struct MyPoll {
    const MyPollOps *ops;
    void *backend;
    std::atomic<RcuCtx *> rcu;
    int wake_wr;
    int wake_rd;
    std::atomic<uint32_t> flags;   // MYPOLL_F_*
    std::atomic<int32_t> tick_ms;  // -1: no tick, wait without time-out
    std::atomic<uint64_t> last_tick;
    MyPollProc procs[MYPOLL_PROC_MAX];
    MyPollNotifyFunc notify_func;  // under the mutex
    unsigned char notify_arg[MYPOLL_NOTIFY_ARG_SIZE];
    uint32_t notify_flags;  // pending flags, under the mutex
    MyPollSignal signals[MYPOLL_SIGNAL_MAX];
    Mutex mutex;                        // recursive; registration and notify state
    std::atomic<uint32_t> close_req;    // some entry asked for a close notification
    uint32_t next_seq;                  // under the mutex
    std::atomic<uint32_t> chunk_count;  // directory slots that may hold a chunk
    std::atomic<MyPollChunk *> dir[MYPOLL_DIR_SIZE];
    std::atomic<MyPollFd *> retired;  // removed during a batch, freed between batches
    MyPollClockFunc clock;
    void *clock_arg;
};

// --- interface -------------------------------------------------------------
// Results: 0 on success; failures record their reason (ERR_Set) and return a
// negative code. -1 (RC_ERROR) stands for a null poller, an unregistered
// descriptor or an entry that cannot be made (a descriptor outside the table
// or no memory); the other codes are named where they occur.

// Null when memory, the wake socket pair or the back end fails.
MyPoll *MyPoll_Create();
// Registered descriptors stay open; their entries are freed.
void MyPoll_Destroy(MyPoll *poller);
// Runs the loop on the calling thread; returns only with a negative value:
// -13 for a null poller or one without a back end, else the negative result
// of a callback, which ends the loop.
int MyPoll_Run(MyPoll *poller);

// user: 16 bytes, or null to keep the current handle (zeros for a new entry).
// 0, -1, or the back end's failure (-1, -13).
int MyPoll_SetEvent(MyPoll *poller, int fd, uint32_t events, MyPollEventFunc func, const void *user);
// These three change the events of a registered descriptor: 0 (also when
// nothing changes), -1, or what MyPoll_SetEvent returns.
int MyPoll_AddEvent(MyPoll *poller, int fd, uint32_t bits);
int MyPoll_DelEvent(MyPoll *poller, int fd, uint32_t bits);
int MyPoll_ClearEvent(MyPoll *poller, int fd);
int MyPoll_ModifyEvent(MyPoll *poller, int fd, uint32_t bits);
// Removes the entry; the descriptor is not closed. Always 0; a null poller
// is ignored.
int MyPoll_DelFd(MyPoll *poller, int fd);
// Removes the entry of a descriptor the caller closes next, and of which no
// other copy is open (none dup'ed, none inherited): its close takes it out
// of the kernel's set, so the back end is not asked to. Always 0.
int MyPoll_ForgetFd(MyPoll *poller, int fd);
// Null for a null poller or an unregistered descriptor.
MyPollEventFunc MyPoll_GetCallback(MyPoll *poller, int fd);
// A copy of the handle taken under the mutex, in a buffer of the calling
// thread valid until its next call (the entry itself may go at any time);
// null when fd has no entry. Change it with MyPoll_ModifyUserHandle.
void *MyPoll_GetUserHandle(MyPoll *poller, int fd);
// 0, or -20 for a null poller or an unregistered descriptor.
// A different handle on an armed descriptor is a new registration: events
// already fetched for the old one are dropped.
int MyPoll_ModifyUserHandle(MyPoll *poller, int fd, const void *user);
// 0 seconds disarms; otherwise arms from now. 0 or -1; the entry is made
// when missing, as for the next two.
int MyPoll_SetTimeoutTime(MyPoll *poller, int fd, uint32_t seconds);
int MyPoll_SetEventResetTime(MyPoll *poller, int fd, int on);
// 0 or -1.
int MyPoll_SetTimeoutInterval(MyPoll *poller, int32_t ms);
int MyPoll_ClearTimeoutInterval(MyPoll *poller);
// 0, -13 for a null poller or function, -15 when all 32 slots are taken.
int MyPoll_AddTimeoutProcesser(MyPoll *poller, MyPollTimeoutFunc func, uintptr_t arg);
// Always 0.
int MyPoll_DelTimeoutProcesser(MyPoll *poller, MyPollTimeoutFunc func);
// 0 or -1.
int MyPoll_SetNotifyProcessor(MyPoll *poller, MyPollNotifyFunc func, const void *arg);
// Flags coalesce until the loop delivers them; one wake per burst. Always 0.
int MyPoll_Notify(MyPoll *poller, uint32_t flags);
// 0, or -1 (also for a negative descriptor).
int MyPoll_NotifyCloseFd(MyPoll *poller, int fd);
// 0 or -1.
int MyPoll_Wakeup(MyPoll *poller);
int MyPoll_StopDispatch(MyPoll *poller);
// signo 0..31; makes this poller the process-wide signal poller. 0, -8 for
// a number outside, -1 for a null poller or when the handler cannot be set.
int MyPoll_SetSignalProcessor(MyPoll *poller, int signo, MyPollSignalFunc func);
// 0 or -1.
int MyPoll_SetRcuState(MyPoll *poller, RcuCtx *rcu);

// SIGTERM and SIGINT run the process exit path on this poller's thread (the
// function set with IC_SetExitFunc, else SysrunUtl_Exit(0)): the signal
// handler itself only counts and writes a wake byte. This takes the two
// signals over from the interim exit thread of SysrunUtl_InstallExitSignals.
// Results as for MyPoll_SetSignalProcessor.
int MyPoll_SetExitSignals(MyPoll *poller);
// Replaces the loop's clock (null: the monotonic tick clock). Set it before
// the loop runs; meant for tests.
void MyPoll_SetClock(MyPoll *poller, MyPollClockFunc clock, void *arg);
// The number of the batch of events the loop on the calling thread is
// dispatching: it changes with every return of the loop's wait (never to 0),
// so everything that was ready before that return is known to have happened
// before the current batch began. 0 on a thread that runs no loop.
uint32_t MyPoll_ThreadBatch();

// --- for the back end --------------------------------------------------------

// The entry of fd, or null; safe on the loop thread while it is in its
// dispatch phase and under the poller's mutex.
MyPollFd *mypoll_entry(MyPoll *poller, int fd);
uint64_t mypoll_now(MyPoll *poller);
// Frees entries retired during the last batch; loop thread, between batches.
void mypoll_reclaim(MyPoll *poller);
// A new batch begins on the calling loop thread (see MyPoll_ThreadBatch).
void mypoll_batch_begin();
// A fresh registration sequence; under the mutex.
uint32_t mypoll_next_seq(MyPoll *poller);
// Under the mutex, around every change of an entry's callback, handle or
// sequence.
void mypoll_write_begin(MyPollFd *e);
void mypoll_write_end(MyPollFd *e);
// The loop's copy of callback, handle (MYPOLL_USER_SIZE bytes) and sequence
// as one registration left them.
void mypoll_read(const MyPollFd *e, MyPollEventFunc *cb, void *user, uint32_t *seq);
