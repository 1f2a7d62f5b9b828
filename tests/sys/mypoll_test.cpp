/*
 * Runs the poll loop over real socket pairs and checks registration, dispatch, periodic ticks,
 * idle time-outs, notifications, signals and the exit path. Callbacks are std::function objects
 * whose address is packed into the registration's handle, so they can use a test's local state; a
 * negative result from one ends the loop and becomes the result of MyPoll_Run. Where time matters,
 * a hand-moved clock is combined with a descriptor that is always readable, so waits return at
 * once and the test decides how much time has passed.
 */
#include "sys/mypoll_epoll.h"
#include "sys/mypoll_utl.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "base/rcu_utl.h"
#include "sys/sysrun_utl.h"
#include "sys/time_utl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

// --- helpers -----------------------------------------------------------------

struct Pair {
    // -1 marks an end that is not open. A test that closes an end itself must store -1 here, or
    // the destructor would close the number a second time, when it may already name another
    // descriptor.
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Writing to end 1 makes end 0 readable. Until a callback reads the byte, later waits report
    // end 0 again, and many tests below rely on that to get more than one batch out of one byte.
    void Put(int side = 1) { ASSERT_EQ(write(fd[side], "x", 1), 1); }
};

// Owns one poller for a scope. Where a test declares it first, the pairs and callbacks declared
// after it are gone by the time it is destroyed, so the loop must not run again at that point.
struct PollerPtr {
    MyPoll *p = MyPoll_Create();
    ~PollerPtr() { MyPoll_Destroy(p); }
    MyPoll *get() const { return p; }
};

// Stores the bytes of the pointer at the start of the handle and zeros the rest, so that the whole
// block handed to the poller is defined. Only the address is kept: the object must stay alive and
// in place for as long as the callback can be called.
template <typename T>
void PutHandle(unsigned char (&h)[MYPOLL_USER_SIZE], T *ptr)
{
    std::memset(h, 0, sizeof(h));
    std::memcpy(h, &ptr, sizeof(ptr));
}

// Copies the address out instead of casting, because the handle is a plain byte block and need not
// be aligned for a pointer.
template <typename T>
T *GetHandle(const void *user)
{
    T *ptr;
    std::memcpy(&ptr, user, sizeof(ptr));
    return ptr;
}

// A callback that hands the call to a std::function kept in the handle.
using Fn = std::function<int(MyPoll *, int, uint32_t, void *)>;
int _fn_cb(MyPoll *p, int fd, uint32_t ev, void *user) { return (*GetHandle<Fn>(user))(p, fd, ev, user); }

// The handle is a local buffer, which works because registration copies its bytes. The function
// object is not copied: assigning a new function to the same Fn changes what a live registration
// calls, as TrafficRenewsTheStampWhenAsked does.
int Register(MyPoll *p, int fd, uint32_t ev, Fn *fn)
{
    unsigned char h[MYPOLL_USER_SIZE];
    PutHandle(h, fn);
    return MyPoll_SetEvent(p, fd, ev, _fn_cb, h);
}

// Keeps the loop turning without sleeping: one end of a pair that always
// has a byte waiting, whose callback runs one step of the test per batch and
// ends the loop with the step's negative result.
struct Driver {
    Pair pair;
    Fn fn;
    int batches = 0;
    std::function<int(int batch)> step;
    // The lambda captures this and the registration holds the address of fn, so a Driver must not
    // move while it is registered. The count is raised before the step runs, so the first batch is
    // number 1.
    explicit Driver(MyPoll *p, std::function<int(int)> s) : step(std::move(s))
    {
        pair.Put();
        fn = [this](MyPoll *, int, uint32_t, void *) { return step(++batches); };
        EXPECT_EQ(Register(p, pair.fd[0], MYPOLL_EV_READ, &fn), 0);
    }
};

// A clock the test moves by hand, in monotonic ticks.
struct FakeClock {
    uint64_t now = 1000 * OSTick_PerSec;
    static uint64_t Read(void *arg) { return static_cast<FakeClock *>(arg)->now; }
    void Install(MyPoll *p) { MyPoll_SetClock(p, Read, this); }
    // Time stands still between calls, so a tick can fall due only at a wait that follows an
    // advance. Within one batch, callbacks that run before and after the advance see different
    // times.
    void AdvanceMs(uint64_t ms) { now += ms * OSTick_PerMs; }
};

// Wraps the epoll table to count what the front end asks of the back end.
struct CountingOps {
    // Static because the table holds plain function pointers that receive no object of the test.
    // Install sets them back to zero for each use.
    static inline int adds, sets, dels;
    static int Add(MyPoll *p, int fd, uint32_t bits)
    {
        ++adds;
        return mypoll_epoll_Add(p, fd, bits);
    }
    static int Set(MyPoll *p, int fd, uint32_t bits)
    {
        ++sets;
        return mypoll_epoll_Set(p, fd, bits);
    }
    static int Del(MyPoll *p, int fd)
    {
        ++dels;
        return mypoll_epoll_Del(p, fd);
    }
    // Create, destroy and run are the epoll functions themselves; only the three calls that change
    // the kernel's interest are replaced, and each counts before passing the call on.
    static inline MyPollOps table = {MYPOLL_OPS_NO_WAKE, mypoll_epoll_Create, mypoll_epoll_Destroy, Add, Set, Del,
                                     mypoll_epoll_Run};
    static void Install(MyPoll *p)
    {
        adds = sets = dels = 0;
        // Swapped in after the poller was built, so the registration of the wake descriptor made
        // by MyPoll_Create is not counted.
        p->ops = &table;
    }
};

int Noop(MyPoll *, int, uint32_t, void *) { return 0; }

// --- registration --------------------------------------------------------------

TEST(MyPoll, CreateGivesAnEpollLoopWithItsWakePair)
{
    PollerPtr p;
    ASSERT_NE(p.get(), nullptr);
    EXPECT_EQ(p.get()->ops, mypoll_epoll_GetOps());
    EXPECT_EQ(mypoll_epoll_GetOps()->flags, 1u);
    EXPECT_GE(p.get()->wake_wr, 0);
    EXPECT_GE(p.get()->wake_rd, 0);
    // -1 stands for no period: with it the wait has no time limit.
    EXPECT_EQ(p.get()->tick_ms.load(), -1);
    EXPECT_NE(MyPoll_GetCallback(p.get(), p.get()->wake_rd), nullptr);
    EXPECT_TRUE(fcntl(p.get()->wake_rd, F_GETFD) & FD_CLOEXEC);
}

TEST(MyPoll, DestroyLeavesRegisteredDescriptorsOpen)
{
    Pair a;
    MyPoll *p = MyPoll_Create();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(MyPoll_SetEvent(p, a.fd[0], MYPOLL_EV_READ, Noop, nullptr), 0);
    // One end has a callback and the other is known only for its time-out. Neither kind of entry
    // gives the poller ownership, so both numbers must still be open after the destroy.
    ASSERT_EQ(MyPoll_SetTimeoutTime(p, a.fd[1], 3), 0);
    MyPoll_Destroy(p);
    EXPECT_NE(fcntl(a.fd[0], F_GETFD), -1);
    EXPECT_NE(fcntl(a.fd[1], F_GETFD), -1);
}

TEST(MyPoll, UnregisteredDescriptorsAndBadArguments)
{
    PollerPtr p;
    Pair a;
    const int fd = a.fd[0];
    EXPECT_EQ(MyPoll_AddEvent(p.get(), fd, MYPOLL_EV_READ), -1);
    EXPECT_EQ(MyPoll_DelEvent(p.get(), fd, MYPOLL_EV_READ), -1);
    EXPECT_EQ(MyPoll_ModifyEvent(p.get(), fd, MYPOLL_EV_READ), -1);
    EXPECT_EQ(MyPoll_ClearEvent(p.get(), fd), -1);
    EXPECT_EQ(MyPoll_GetCallback(p.get(), fd), nullptr);
    EXPECT_EQ(MyPoll_GetUserHandle(p.get(), fd), nullptr);
    // The error state is cleared first, so that a code left by an earlier call cannot satisfy the
    // check. This call reports RC_NOT_FOUND both as its result and in the error state, unlike the
    // calls above, which are only checked for -1 or null.
    ERR_Clear();
    EXPECT_EQ(MyPoll_ModifyUserHandle(p.get(), fd, "0123456789abcdef"), RC_NOT_FOUND);
    EXPECT_EQ(ERR_GetCode(), RC_NOT_FOUND);
    EXPECT_EQ(MyPoll_NotifyCloseFd(p.get(), -1), -1);
    EXPECT_EQ(MyPoll_SetEvent(p.get(), -1, MYPOLL_EV_READ, Noop, nullptr), -1);
    EXPECT_EQ(MyPoll_SetEvent(p.get(), static_cast<int>(MYPOLL_FD_LIMIT), MYPOLL_EV_READ, Noop, nullptr), -1);
    EXPECT_EQ(MyPoll_SetTimeoutTime(p.get(), -5, 1), -1);
    EXPECT_EQ(MyPoll_DelFd(nullptr, fd), 0);
    EXPECT_EQ(MyPoll_Notify(nullptr, 1), 0);
    for (int signo : {-1, 32, 64}) {
        ERR_Clear();
        EXPECT_EQ(MyPoll_SetSignalProcessor(p.get(), signo, nullptr), RC_OUT_OF_RANGE) << signo;
        EXPECT_EQ(ERR_GetCode(), RC_OUT_OF_RANGE);
    }
}

// A registration the kernel refuses is reported, not taken for success, and
// leaves nothing behind.
TEST(MyPoll, RefusedRegistrationFailsAndLeavesNoEntry)
{
    PollerPtr p;
    int fd;
    {
        // Leaving the block closes both ends, so fd is a number that was valid a moment ago and
        // now makes epoll fail. The poller already exists, so its own descriptors cannot have
        // taken the freed number.
        Pair gone;
        fd = gone.fd[0];
    }
    EXPECT_LT(MyPoll_SetEvent(p.get(), fd, MYPOLL_EV_READ, Noop, nullptr), 0);
    EXPECT_EQ(MyPoll_GetUserHandle(p.get(), fd), nullptr);
}

TEST(MyPoll, BackEndCallsFollowTheEntryState)
{
    PollerPtr p;
    Pair a;
    const int fd = a.fd[0];
    CountingOps::Install(p.get());

    // Known first only for a time-out: no callback yet, so the first
    // SetEvent is an add.
    ASSERT_EQ(MyPoll_SetTimeoutTime(p.get(), fd, 5), 0);
    EXPECT_EQ(CountingOps::adds + CountingOps::sets, 0);
    ASSERT_EQ(MyPoll_SetEvent(p.get(), fd, MYPOLL_EV_READ, Noop, nullptr), 0);
    EXPECT_EQ(CountingOps::adds, 1);

    // The entry remembers its event mask, and the back end is called only when the mask changes.
    // READ and WRITE together are 5: adding WRITE to READ costs one set, adding 5 again costs
    // none, deleting an unset bit costs none. The rows run in order and each starts from the mask
    // the one before left.
    struct Case {
        const char *what;
        std::function<int()> call;
        int result, sets;
        uint32_t events;
    };
    const std::vector<Case> cases = {
        {"add a set bit", [&] { return MyPoll_AddEvent(p.get(), fd, MYPOLL_EV_READ); }, 0, 0, MYPOLL_EV_READ},
        {"add write", [&] { return MyPoll_AddEvent(p.get(), fd, MYPOLL_EV_WRITE); }, 0, 1, 5},
        {"add both again", [&] { return MyPoll_AddEvent(p.get(), fd, 5); }, 0, 0, 5},
        {"del an unset bit", [&] { return MyPoll_DelEvent(p.get(), fd, MYPOLL_EV_HUP); }, 0, 0, 5},
        {"del read", [&] { return MyPoll_DelEvent(p.get(), fd, MYPOLL_EV_READ); }, 0, 1, MYPOLL_EV_WRITE},
        {"modify unchanged", [&] { return MyPoll_ModifyEvent(p.get(), fd, MYPOLL_EV_WRITE); }, 0, 0, MYPOLL_EV_WRITE},
        {"modify to read", [&] { return MyPoll_ModifyEvent(p.get(), fd, MYPOLL_EV_READ); }, 0, 1, MYPOLL_EV_READ},
        {"clear", [&] { return MyPoll_ClearEvent(p.get(), fd); }, 0, 1, 0},
        {"clear again", [&] { return MyPoll_ClearEvent(p.get(), fd); }, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const int before = CountingOps::sets;
        EXPECT_EQ(c.call(), c.result) << c.what;
        EXPECT_EQ(CountingOps::sets - before, c.sets) << c.what;
        EXPECT_EQ(mypoll_entry(p.get(), fd)->events, c.events) << c.what;
    }
    // Nine changes later there is still one add. Clearing the mask to 0 is a set as well and keeps
    // the descriptor in the kernel's set; only MyPoll_DelFd below takes it out, after which the
    // next registration is an add again.
    EXPECT_EQ(CountingOps::adds, 1);

    ASSERT_EQ(MyPoll_DelFd(p.get(), fd), 0);
    EXPECT_EQ(CountingOps::dels, 1);
    EXPECT_EQ(MyPoll_GetCallback(p.get(), fd), nullptr);
    ASSERT_EQ(MyPoll_SetEvent(p.get(), fd, MYPOLL_EV_READ, Noop, nullptr), 0);
    EXPECT_EQ(CountingOps::adds, 2);
}

TEST(MyPoll, UserHandleIsCopiedKeptAndReplaced)
{
    PollerPtr p;
    Pair a;
    const int fd = a.fd[0];
    ASSERT_EQ(MyPoll_SetEvent(p.get(), fd, MYPOLL_EV_READ, Noop, "AAAAAAAAAAAAAAAA"), 0);
    EXPECT_EQ(std::memcmp(MyPoll_GetUserHandle(p.get(), fd), "AAAAAAAAAAAAAAAA", 16), 0);
    // A null handle keeps the bytes stored earlier, both here, where the events change, and in
    // MyPoll_ModifyUserHandle below. Only a non-null handle replaces them.
    ASSERT_EQ(MyPoll_SetEvent(p.get(), fd, MYPOLL_EV_WRITE, Noop, nullptr), 0);
    EXPECT_EQ(std::memcmp(MyPoll_GetUserHandle(p.get(), fd), "AAAAAAAAAAAAAAAA", 16), 0);
    EXPECT_EQ(MyPoll_ModifyUserHandle(p.get(), fd, nullptr), 0);
    EXPECT_EQ(std::memcmp(MyPoll_GetUserHandle(p.get(), fd), "AAAAAAAAAAAAAAAA", 16), 0);
    EXPECT_EQ(MyPoll_ModifyUserHandle(p.get(), fd, "BBBBBBBBBBBBBBBB"), 0);
    EXPECT_EQ(std::memcmp(MyPoll_GetUserHandle(p.get(), fd), "BBBBBBBBBBBBBBBB", 16), 0);
    // A new entry starts from zeros.
    ASSERT_EQ(MyPoll_SetEvent(p.get(), a.fd[1], MYPOLL_EV_READ, Noop, nullptr), 0);
    const unsigned char zeros[16] = {};
    EXPECT_EQ(std::memcmp(MyPoll_GetUserHandle(p.get(), a.fd[1]), zeros, 16), 0);
}

// --- dispatch ------------------------------------------------------------------

TEST(MyPoll, DeliversTheKernelEventsWithTheHandle)
{
    struct Case {
        const char *what;
        uint32_t interest;
        std::function<void(Pair &)> setup;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"readable", MYPOLL_EV_READ, [](Pair &x) { x.Put(); }, MYPOLL_EV_READ},
        {"writable", MYPOLL_EV_WRITE, [](Pair &) {}, MYPOLL_EV_WRITE},
        {"both", MYPOLL_EV_READ | MYPOLL_EV_WRITE, [](Pair &x) { x.Put(); }, MYPOLL_EV_READ | MYPOLL_EV_WRITE},
        {"peer closed", MYPOLL_EV_READ,
         [](Pair &x) {
             // Closing the peer makes end-of-file readable, which is why READ is expected along
             // with HUP.
             close(x.fd[1]);
             x.fd[1] = -1;
         },
         MYPOLL_EV_READ | MYPOLL_EV_HUP},
        {"hang-up without interest", 0,
         [](Pair &x) {
             // epoll reports a hang-up whatever the interest mask says, so an entry registered
             // with no events still has to be ready for this call.
             close(x.fd[1]);
             x.fd[1] = -1;
         },
         MYPOLL_EV_HUP},
    };
    for (const Case &c : cases) {
        PollerPtr p;
        Pair x;
        c.setup(x);
        std::vector<uint32_t> got;
        std::string handle;
        Fn fn = [&](MyPoll *poller, int fd, uint32_t ev, void *user) {
            EXPECT_EQ(poller, p.get());
            EXPECT_EQ(fd, x.fd[0]);
            // A copy of the registration's handle, not the entry itself.
            EXPECT_EQ(std::memcmp(user, MyPoll_GetUserHandle(p.get(), fd), MYPOLL_USER_SIZE), 0);
            got.push_back(ev);
            // The negative result ends the loop after the first delivery, so got holds exactly one
            // mask.
            return RC_STOP;
        };
        ASSERT_EQ(Register(p.get(), x.fd[0], c.interest, &fn), 0) << c.what;
        EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP) << c.what;
        EXPECT_EQ(got, std::vector<uint32_t>{c.expected}) << c.what;
    }
}

// The first callback of a batch to run takes the other descriptor away;
// nothing more of the batch reaches what now has that number.
TEST(MyPoll, CallbackClosingAndReusingANumberNeverGetsTheStaleEvent)
{
    for (bool use_dup2 : {false, true}) {
        PollerPtr p;
        ASSERT_EQ(MyPoll_SetTimeoutInterval(p.get(), 0), 0);  // tick every batch: count them
        // Static because the processor is passed as a plain function pointer and cannot capture.
        // It must be reset in each round, since it keeps its value from the round before.
        static int batch;
        batch = 0;
        ASSERT_EQ(MyPoll_AddTimeoutProcesser(
                      p.get(), [](MyPoll *, uintptr_t) { ++batch; }, 0),
                  0);

        Pair a, b, fresh;
        a.Put();
        b.Put();
        int swap_batch = -1, stale_calls = 0, fresh_calls = 0;
        Fn fresh_fn = [&](MyPoll *, int, uint32_t, void *) {
            // The old socket had a byte waiting and the new one has none, so a call in the batch
            // of the swap can only come from the old socket's event.
            if (batch == swap_batch) ++stale_calls;
            ++fresh_calls;
            return RC_STOP;
        };
        Fn fn[2];
        Pair *pairs[2] = {&a, &b};
        for (int i = 0; i < 2; i++) {
            fn[i] = [&, i](MyPoll *poller, int, uint32_t, void *) {
                // Either descriptor may be reported first, so both callbacks can do the swap and
                // the first one to run does. After that the survivor returns 0 without reading its
                // byte, and so keeps the waits returning.
                if (swap_batch >= 0) return 0;
                swap_batch = batch;
                Pair &other = *pairs[1 - i];
                const int num = other.fd[0];
                // Removed while the number still names the old socket, so that the back end takes
                // the right one out of the kernel's set before the number is reused.
                EXPECT_EQ(MyPoll_DelFd(poller, num), 0);
                // The number now names another socket, which is not readable.
                if (use_dup2) {
                    EXPECT_EQ(dup2(fresh.fd[0], num), num);
                } else {
                    close(num);
                    // F_DUPFD_CLOEXEC returns the lowest free number not below num, which is num
                    // itself just after the close. The dup2 branch covers the same reuse without a
                    // moment in which the number is free.
                    EXPECT_EQ(fcntl(fresh.fd[0], F_DUPFD_CLOEXEC, num), num);
                }
                EXPECT_EQ(Register(poller, num, MYPOLL_EV_READ, &fresh_fn), 0);
                return 0;
            };
            ASSERT_EQ(Register(p.get(), pairs[i]->fd[0], MYPOLL_EV_READ, &fn[i]), 0);
        }
        // Both reported in one batch; once the swap is done, make the new
        // socket readable so its own event ends the loop a batch later.
        static Pair *fresh_ptr;
        fresh_ptr = &fresh;
        ASSERT_EQ(MyPoll_AddTimeoutProcesser(
                      p.get(),
                      [](MyPoll *, uintptr_t arg) {
                          int *sb = reinterpret_cast<int *>(arg);
                          // Processors run in slot order, so batch has already been raised for
                          // this wait. With the swap in batch 1 the byte is written during batch
                          // 2, after that wait returned, so the new socket is first reported in
                          // batch 3 and its callback ends the loop.
                          if (*sb >= 0 && batch == *sb + 1) fresh_ptr->Put();
                      },
                      reinterpret_cast<uintptr_t>(&swap_batch)),
                  0);
        EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP) << use_dup2;
        EXPECT_GE(swap_batch, 0);
        EXPECT_EQ(stale_calls, 0) << use_dup2;
        EXPECT_EQ(fresh_calls, 1) << use_dup2;
    }
}

// The window the generation alone cannot close: the number is closed, reused
// and registered again after the wait returned and before the batch is
// stamped (here by a periodic processor, which runs in exactly that window,
// as another thread could).
TEST(MyPoll, ReRegistrationBetweenWaitAndStampingDropsTheStaleEvent)
{
    PollerPtr p;
    ASSERT_EQ(MyPoll_SetTimeoutInterval(p.get(), 0), 0);
    static Pair *victim, *fresh;
    static Fn *fresh_fn;
    static bool swapped;
    static int stale_calls;
    Pair v, f;
    victim = &v;
    fresh = &f;
    swapped = false;
    stale_calls = 0;
    v.Put();
    Fn old_fn = [](MyPoll *, int, uint32_t, void *) { return 0; };
    // No byte is ever written for the new socket, so a single call here would mean that the old
    // socket's event got through.
    Fn new_fn = [](MyPoll *, int, uint32_t, void *) {
        ++stale_calls;
        return 0;
    };
    fresh_fn = &new_fn;
    ASSERT_EQ(Register(p.get(), v.fd[0], MYPOLL_EV_READ, &old_fn), 0);
    ASSERT_EQ(MyPoll_AddTimeoutProcesser(
                  p.get(),
                  [](MyPoll *poller, uintptr_t) {
                      if (swapped) return;
                      // The swap runs once only. The wait has already reported the number as
                      // readable for the old socket when the processor puts another socket and
                      // another callback behind the same number.
                      swapped = true;
                      const int num = victim->fd[0];
                      MyPoll_DelFd(poller, num);
                      dup2(fresh->fd[0], num);
                      Register(poller, num, MYPOLL_EV_READ, fresh_fn);
                  },
                  0),
              0);
    // Three batches give the stale event its chance in the batch of the swap and in the two after
    // it. The driver is also what ends the loop, as neither of the other callbacks does.
    Driver d(p.get(), [](int batch) { return batch >= 3 ? RC_STOP : 0; });
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(stale_calls, 0);
}

TEST(MyPoll, CallbackRemovingItselfAndOthersEndsTheirDelivery)
{
    PollerPtr p;
    Pair a, b, c;
    a.Put();
    b.Put();
    c.Put();
    struct Obj {
        int calls = 0;
    };
    Pair *pairs[3] = {&a, &b, &c};
    Obj *objs[3];
    Fn fns[3];
    int total = 0;
    for (int i = 0; i < 3; i++) {
        // Heap objects stand for state that the handles' owner frees during a callback. A second
        // callback of the batch would use a null pointer, and total would no longer be 1.
        objs[i] = new Obj;
        fns[i] = [&, i](MyPoll *poller, int, uint32_t, void *) {
            ++total;
            objs[i]->calls++;
            // Whoever runs first removes everyone, itself included, closes
            // the descriptors and frees what the handles point to.
            for (int j = 0; j < 3; j++) {
                const int num = pairs[j]->fd[0];
                MyPoll_DelFd(poller, num);
                close(num);
                pairs[j]->fd[0] = -1;
                if (j != i) {
                    delete objs[j];
                    objs[j] = nullptr;
                }
            }
            // The running callback's own object goes last, after the loop has dealt with the
            // others. The lambda itself lives in fns and stays valid until the call returns.
            delete objs[i];
            objs[i] = nullptr;
            return 0;
        };
        ASSERT_EQ(Register(p.get(), pairs[i]->fd[0], MYPOLL_EV_READ, &fns[i]), 0);
    }
    Driver d(p.get(), [](int batch) { return batch >= 3 ? RC_STOP : 0; });
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    EXPECT_EQ(total, 1);
}

TEST(MyPoll, StopDispatchDropsTheRestOfTheBatchOnly)
{
    PollerPtr p;
    ASSERT_EQ(MyPoll_SetTimeoutInterval(p.get(), 0), 0);
    static int batch;
    batch = 0;
    ASSERT_EQ(MyPoll_AddTimeoutProcesser(
                  p.get(), [](MyPoll *, uintptr_t) { ++batch; }, 0),
              0);
    Pair a, b;
    a.Put();
    b.Put();
    std::map<int, std::vector<int>> seen;  // batch -> callback ids
    Fn fn[2];
    Pair *pairs[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        fn[i] = [&, i](MyPoll *poller, int, uint32_t, void *) {
            seen[batch].push_back(i);
            // Only batch 1 is cut short. Neither callback reads its byte, so both descriptors are
            // still readable at the next wait and nothing is lost. The result stays 0, since a
            // negative one would end the loop instead of only the batch.
            if (batch == 1) MyPoll_StopDispatch(poller);
            return batch >= 3 ? RC_STOP : 0;
        };
        ASSERT_EQ(Register(p.get(), pairs[i]->fd[0], MYPOLL_EV_READ, &fn[i]), 0);
    }
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    ASSERT_TRUE(seen.count(1));
    EXPECT_EQ(seen[1].size(), 1u);  // the other one was dropped...
    ASSERT_TRUE(seen.count(2));
    EXPECT_EQ(seen[2].size(), 2u);  // ...and reported again by the next wait
}

// A descriptor forgotten and then closed leaves the kernel's set with its
// close: its number, taken by a new socket, gets the new socket's events
// only, and the old socket's pending byte reaches nobody.
TEST(MyPoll, ForgottenAndClosedDescriptorLeavesNoEventBehind)
{
    PollerPtr p;
    // Held by pointer so that both ends can be closed in the middle of the test, while the poller
    // lives on.
    auto old_pair = std::make_unique<Pair>();
    old_pair->Put();
    const int number = old_pair->fd[0];
    int old_calls = 0, new_calls = 0;
    Fn old_fn = [&](MyPoll *, int, uint32_t, void *) {
        old_calls++;
        return 0;
    };
    ASSERT_EQ(Register(p.get(), number, MYPOLL_EV_READ, &old_fn), 0);
    // Forgetting clears the callback at once and relies on the close that follows to empty the
    // kernel's set. epoll drops an open socket only when the last descriptor that refers to it is
    // closed, so this holds because the old one has no duplicate.
    EXPECT_EQ(MyPoll_ForgetFd(p.get(), number), 0);
    EXPECT_EQ(MyPoll_GetCallback(p.get(), number), nullptr);
    old_pair.reset();
    Pair fresh;
    ASSERT_EQ(dup2(fresh.fd[0], number), number);
    Fn new_fn = [&](MyPoll *, int, uint32_t, void *) { return ++new_calls >= 3 ? RC_STOP : 0; };
    ASSERT_EQ(Register(p.get(), number, MYPOLL_EV_READ, &new_fn), 0);
    fresh.Put();
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    EXPECT_EQ(old_calls, 0);
    EXPECT_EQ(new_calls, 3);
    // The number was made by dup2 and belongs to no Pair, so it is closed by hand.
    close(number);
}

// Callbacks of one wait see one batch number, the next wait another; a
// thread that runs no loop sees 0.
TEST(MyPoll, BatchNumberChangesWithEveryWaitOnly)
{
    PollerPtr p;
    EXPECT_EQ(MyPoll_ThreadBatch(), 0u);
    Pair a, b;
    a.Put();
    b.Put();
    std::vector<uint32_t> seen;
    Fn fn = [&](MyPoll *, int, uint32_t, void *) {
        seen.push_back(MyPoll_ThreadBatch());
        // Neither byte is read, so each wait reports both descriptors. Four calls are therefore
        // two batches of two, which is what the comparisons below depend on.
        return seen.size() >= 4 ? RC_STOP : 0;
    };
    ASSERT_EQ(Register(p.get(), a.fd[0], MYPOLL_EV_READ, &fn), 0);
    ASSERT_EQ(Register(p.get(), b.fd[0], MYPOLL_EV_READ, &fn), 0);
    // The loop gets a thread of its own, so this thread can show that the number is kept per
    // thread: it reads 0 before and after. The join comes before seen is read.
    std::thread loop([&] { EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP); });
    loop.join();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[0], 0u);
    EXPECT_EQ(seen[0], seen[1]) << "both descriptors were ready for the same wait";
    EXPECT_NE(seen[2], seen[1]);
    EXPECT_EQ(seen[2], seen[3]);
    EXPECT_EQ(MyPoll_ThreadBatch(), 0u);

    // A loop that ended leaves its thread in no batch.
    Fn stop = [](MyPoll *, int, uint32_t, void *) { return RC_STOP; };
    ASSERT_EQ(Register(p.get(), a.fd[0], MYPOLL_EV_READ, &stop), 0);
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    EXPECT_EQ(MyPoll_ThreadBatch(), 0u);
}

// A change made during the batch restamps the entry: its event of the
// batch is stale.
TEST(MyPoll, ChangeDuringTheBatchDropsThatBatchsEvent)
{
    PollerPtr p;
    ASSERT_EQ(MyPoll_SetTimeoutInterval(p.get(), 0), 0);
    static int batch;
    batch = 0;
    ASSERT_EQ(MyPoll_AddTimeoutProcesser(
                  p.get(), [](MyPoll *, uintptr_t) { ++batch; }, 0),
              0);
    Pair a, b;
    a.Put();
    b.Put();
    std::map<int, int> calls;
    int changed_in = -1;
    Fn fn[2];
    Pair *pairs[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        fn[i] = [&, i](MyPoll *poller, int, uint32_t, void *) {
            calls[batch]++;
            if (changed_in < 0) {
                changed_in = batch;
                // The other descriptor's event was collected by the same wait, before this change,
                // so it is dropped. With the change in batch 1, that batch makes one call, batch 2
                // makes both since the bytes are still unread, and batch 3 ends the loop.
                EXPECT_EQ(MyPoll_AddEvent(poller, pairs[1 - i]->fd[0], MYPOLL_EV_WRITE), 0);
            }
            return batch > changed_in + 1 ? RC_STOP : 0;
        };
        ASSERT_EQ(Register(p.get(), pairs[i]->fd[0], MYPOLL_EV_READ, &fn[i]), 0);
    }
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    EXPECT_EQ(calls[changed_in], 1);
    EXPECT_EQ(calls[changed_in + 1], 2);
}

// --- tick, periodic processors, idle time-outs ----------------------------------

TEST(MyPoll, TimedOutWaitTicksAndFlipsTheGenerationButDispatchesNothing)
{
    PollerPtr p;
    // Every read of this clock is a millisecond later, so every wait ticks.
    static uint64_t now;
    // Static because the clock function is a plain function pointer. It is set to zero before the
    // clock is installed, so that a repeated run starts from the same time.
    now = 0;
    MyPoll_SetClock(
        p.get(), [](void *) { return now += OSTick_PerMs; }, nullptr);
    ASSERT_EQ(MyPoll_SetTimeoutInterval(p.get(), 1), 0);
    // Drain the wake byte of the interval change first.
    char buf[8];
    (void)!read(p.get()->wake_rd, buf, sizeof(buf));

    Pair idle;
    int idle_calls = 0;
    Fn fn = [&](MyPoll *, int, uint32_t, void *) { return ++idle_calls, 0; };
    ASSERT_EQ(Register(p.get(), idle.fd[0], MYPOLL_EV_READ, &fn), 0);

    static std::vector<uint32_t> gens;
    gens.clear();
    ASSERT_EQ(MyPoll_AddTimeoutProcesser(
                  p.get(),
                  [](MyPoll *poller, uintptr_t) {
                      // Read inside the tick, after the wait has returned. Neighbouring values
                      // must differ even though these waits found no descriptor ready.
                      gens.push_back(poller->flags.load() & MYPOLL_F_GEN);
                      // Nothing else would end the loop, as the only other descriptor stays
                      // silent. The fourth tick posts a flag, and the notify processor answers it
                      // with RC_STOP.
                      if (gens.size() == 4) MyPoll_Notify(poller, 1);
                  },
                  0),
              0);
    ASSERT_EQ(MyPoll_SetNotifyProcessor(
                  p.get(), [](MyPoll *, uint32_t, void *) -> int { return RC_STOP; }, nullptr),
              0);
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    ASSERT_GE(gens.size(), 4u);
    for (size_t i = 1; i < 4; i++) EXPECT_NE(gens[i], gens[i - 1]) << i;
    EXPECT_EQ(idle_calls, 0);
}

TEST(MyPoll, PeriodicProcessorsRunInSlotOrderOncePerPeriod)
{
    PollerPtr p;
    FakeClock clock;
    clock.Install(p.get());
    ASSERT_EQ(MyPoll_SetTimeoutInterval(p.get(), 100), 0);
    static std::vector<std::pair<uintptr_t, uint64_t>> log;
    log.clear();
    static FakeClock *c;
    c = &clock;
    auto rec = [](MyPoll *, uintptr_t arg) { log.emplace_back(arg, c->now); };
    for (uintptr_t i = 1; i <= 3; i++) ASSERT_EQ(MyPoll_AddTimeoutProcesser(p.get(), rec, i), 0);
    const uint64_t t0 = clock.now;
    // The time moves inside the driver's callback, after the processors of that batch have run, so
    // batch 1 sees 0 ms, batch 2 sees 40 ms and so on.
    Driver d(p.get(), [&](int batch) {
        clock.AdvanceMs(40);
        return batch >= 10 ? RC_STOP : 0;
    });
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    // The period counts from the tick actually taken, not from multiples of 100. After the tick at
    // 120 the next is due from 220 and is seen at 240; the one after is due from 340 and is seen
    // at 360, in the tenth and last batch.
    std::vector<uint64_t> ticks;
    for (size_t i = 0; i < log.size(); i++) {
        EXPECT_EQ(log[i].first, i % 3 + 1);
        if (i % 3 == 0) ticks.push_back((log[i].second - t0) / OSTick_PerMs);
    }
    // Clock at batch k is 40(k-1): ticks when 100 ms passed since the last.
    EXPECT_EQ(ticks, (std::vector<uint64_t>{120, 240, 360}));
}

TEST(MyPoll, ThirtyThirdProcessorIsRefused)
{
    PollerPtr p;
    auto f = [](MyPoll *, uintptr_t) {};
    auto g = [](MyPoll *, uintptr_t) {};
    // f takes 31 slots with different arguments and g the last one, so 32 are filled. Deleting f
    // matches by function alone and frees 31 slots while g keeps its own, which is why exactly 31
    // more fit below.
    for (uintptr_t i = 0; i < 31; i++) ASSERT_EQ(MyPoll_AddTimeoutProcesser(p.get(), f, i), 0) << i;
    ASSERT_EQ(MyPoll_AddTimeoutProcesser(p.get(), g, 31), 0);
    ERR_Clear();
    EXPECT_EQ(MyPoll_AddTimeoutProcesser(p.get(), g, 32), RC_FULL);
    EXPECT_EQ(ERR_GetCode(), RC_FULL);
    EXPECT_STREQ(ERR_GetRecord()->function, "MyPoll_AddTimeoutProcesser");
    // Deleting a function frees every slot that holds it.
    ASSERT_EQ(MyPoll_DelTimeoutProcesser(p.get(), f), 0);
    for (uintptr_t i = 0; i < 31; i++) ASSERT_EQ(MyPoll_AddTimeoutProcesser(p.get(), g, i), 0) << i;
    EXPECT_EQ(MyPoll_AddTimeoutProcesser(p.get(), g, 99), RC_FULL);
}

// Bundles a poller, a hand-moved clock and one silent descriptor whose time-outs are logged in
// milliseconds since t0. The clock is installed before a test arms a time-out, so stamps and ticks
// are taken from the same clock.
struct IdleRun {
    PollerPtr p;
    FakeClock clock;
    Pair conn;
    std::vector<uint64_t> timeouts;  // ms since t0
    uint64_t t0 = 0;
    Fn fn;
    // Called after the time has been logged, so a test can renew or disarm the time-out from
    // inside its own callback.
    std::function<void(uint64_t)> on_timeout = [](uint64_t) {};

    IdleRun()
    {
        clock.Install(p.get());
        t0 = clock.now;
        fn = [this](MyPoll *, int, uint32_t ev, void *) {
            if (ev == MYPOLL_EV_TIMEOUT) {
                timeouts.push_back((clock.now - t0) / OSTick_PerMs);
                on_timeout(timeouts.back());
            }
            return 0;
        };
        EXPECT_EQ(Register(p.get(), conn.fd[0], MYPOLL_EV_READ, &fn), 0);
    }
    // Runs `batches` batches, the clock 100 ms later after each.
    void Run(
        int batches, std::function<void(int)> each = [](int) {})
    {
        // The step runs before the clock moves, so batch k sees (k - 1) * 100 ms: Run(120) ends
        // with a batch at 11900 ms.
        Driver d(p.get(), [&](int batch) {
            each(batch);
            clock.AdvanceMs(100);
            return batch >= batches ? RC_STOP : 0;
        });
        EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
        // The driver lives in this call only, and its registration holds the address of its
        // function, so it is removed before the driver is destroyed.
        MyPoll_DelFd(p.get(), d.pair.fd[0]);
    }
};

TEST(MyPoll, IdleTimeOutRepeatsEveryTickUntilRenewed)
{
    IdleRun r;
    ASSERT_EQ(MyPoll_SetTimeoutInterval(r.p.get(), 100), 0);
    ASSERT_EQ(MyPoll_SetTimeoutTime(r.p.get(), r.conn.fd[0], 5), 0);
    r.on_timeout = [&](uint64_t at) {
        if (at == 5300) MyPoll_SetTimeoutTime(r.p.get(), r.conn.fd[0], 5);  // renew
    };
    r.Run(120);
    // First on the first tick more than 5 s after the stamp, then every tick.
    std::vector<uint64_t> want = {5100, 5200, 5300};
    // The age must be greater than the time-out: at 5000 ms it is equal, so the first call comes
    // at 5100. Renewed at 5300, the entry is exactly 5 s old at 10300 and fires from 10400 up to
    // the last batch at 11900.
    for (uint64_t t = 10400; t <= 11900; t += 100) want.push_back(t);
    EXPECT_EQ(r.timeouts, want);
}

TEST(MyPoll, IdleTimeOutDisarmedByZero)
{
    IdleRun r;
    ASSERT_EQ(MyPoll_SetTimeoutInterval(r.p.get(), 100), 0);
    ASSERT_EQ(MyPoll_SetTimeoutTime(r.p.get(), r.conn.fd[0], 1), 0);
    // Disarmed from within its own callback. Forty batches reach 3900 ms, so a time-out that kept
    // repeating would have added many more entries after 1100.
    r.on_timeout = [&](uint64_t) { MyPoll_SetTimeoutTime(r.p.get(), r.conn.fd[0], 0); };
    r.Run(40);
    EXPECT_EQ(r.timeouts, std::vector<uint64_t>{1100});
}

TEST(MyPoll, TrafficRenewsTheStampWhenAsked)
{
    IdleRun r;
    ASSERT_EQ(MyPoll_SetTimeoutInterval(r.p.get(), 100), 0);
    ASSERT_EQ(MyPoll_SetTimeoutTime(r.p.get(), r.conn.fd[0], 1), 0);
    ASSERT_EQ(MyPoll_SetEventResetTime(r.p.get(), r.conn.fd[0], 1), 0);
    // A byte is read at 500 or 600 ms (the driver of the same batch may move
    // the clock first): the stamp moves there, so the time-outs come later.
    uint64_t read_at = 0;
    // Replaces the function in place; the registration still points at this object. The byte is
    // read so that the descriptor goes quiet again, otherwise each further batch would renew the
    // stamp and no time-out would come.
    r.fn = [&](MyPoll *, int fd, uint32_t ev, void *) {
        const uint64_t at = (r.clock.now - r.t0) / OSTick_PerMs;
        if (ev == MYPOLL_EV_TIMEOUT) {
            r.timeouts.push_back(at);
        } else {
            char b;
            (void)!read(fd, &b, 1);
            read_at = at;
        }
        return 0;
    };
    r.Run(18, [&](int batch) {
        // Batch 5 runs at 400 ms and the byte is reported by the next wait, at 500 ms or, if the
        // driver runs first, at 600 ms.
        if (batch == 5) r.conn.Put();
    });
    ASSERT_TRUE(read_at == 500 || read_at == 600) << read_at;
    std::vector<uint64_t> want;
    // A read at 500 gives time-outs at 1600 and 1700, a read at 600 only the one at 1700, where
    // the 18 batches end. Without the renewal the first would have come at 1100.
    for (uint64_t t = read_at + 1100; t <= 1700; t += 100) want.push_back(t);
    EXPECT_EQ(r.timeouts, want);
}

TEST(MyPoll, WithoutATickNothingPeriodicRuns)
{
    IdleRun r;
    static int procs;
    procs = 0;
    ASSERT_EQ(MyPoll_AddTimeoutProcesser(
                  r.p.get(), [](MyPoll *, uintptr_t) { ++procs; }, 0),
              0);
    ASSERT_EQ(MyPoll_SetTimeoutTime(r.p.get(), r.conn.fd[0], 1), 0);
    // Each batch moves the clock by more than an hour, far past the one-second time-out. With no
    // interval set there is no tick, and both the processors and the idle check hang on the tick.
    r.Run(50, [&](int) { r.clock.AdvanceMs(3600 * 1000); });
    EXPECT_EQ(procs, 0);
    EXPECT_TRUE(r.timeouts.empty());

    // Setting and clearing a period both wake the loop; clearing makes the
    // wait unbounded again.
    ASSERT_EQ(MyPoll_SetTimeoutInterval(r.p.get(), 100), 0);
    EXPECT_EQ(r.p.get()->tick_ms.load(), 100);
    ASSERT_EQ(MyPoll_ClearTimeoutInterval(r.p.get()), 0);
    EXPECT_EQ(r.p.get()->tick_ms.load(), -1);
    int pending = 0;
    ASSERT_EQ(ioctl(r.p.get()->wake_rd, FIONREAD, &pending), 0);
    // FIONREAD gives the unread bytes of the wake descriptor. No loop is running to drain them, so
    // the two changes of the interval show up as two bytes.
    EXPECT_EQ(pending, 2);
}

// --- notifications, close requests, signals ---------------------------------------

struct NotifyLog {
    std::vector<uint32_t> flags;
    int result = 0;
    static int Fn(MyPoll *, uint32_t flags, void *arg)
    {
        // The poller passes the address of its stored block, not the log itself. The block begins
        // with the log's address, hence the pointer to a pointer.
        NotifyLog *self = *static_cast<NotifyLog **>(arg);
        self->flags.push_back(flags);
        return self->result;
    }
    void Install(MyPoll *p)
    {
        NotifyLog *self = this;
        // The whole block is zeroed, as its full size belongs to the argument while only the first
        // bytes carry the address. The log must not move while it is installed.
        unsigned char block[MYPOLL_NOTIFY_ARG_SIZE] = {};
        std::memcpy(block, &self, sizeof(self));
        ASSERT_EQ(MyPoll_SetNotifyProcessor(p, Fn, block), 0);
    }
};

TEST(MyPoll, NotifyFlagsCoalesceIntoOneCallAndOneWake)
{
    PollerPtr p;
    NotifyLog log;
    log.result = RC_STOP;
    log.Install(p.get());
    EXPECT_EQ(MyPoll_Notify(p.get(), 1), 0);
    EXPECT_EQ(MyPoll_Notify(p.get(), 2), 0);
    EXPECT_EQ(MyPoll_Notify(p.get(), 4), 0);
    int pending = 0;
    ASSERT_EQ(ioctl(p.get()->wake_rd, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    // The three flags are joined by OR, 1 | 2 | 4 = 7, and arrive in one call. Only one wake byte
    // is written for them, as the count above shows.
    EXPECT_EQ(log.flags, std::vector<uint32_t>{7});
}

namespace sig {
// Global because a signal processor receives nothing but the number, which is also the index here.
// Reset clears what an earlier test left.
int calls[MYPOLL_SIGNAL_MAX];
int result;
int Handler(int signo)
{
    calls[signo]++;
    return result;
}
void Reset()
{
    std::memset(calls, 0, sizeof(calls));
    result = 0;
}
}  // namespace sig

TEST(MyPoll, NotifyStopHandsOutSignalsAndCloseNotificationsFirst)
{
    PollerPtr p;
    Pair a;
    NotifyLog log;
    log.result = RC_STOP;
    log.Install(p.get());
    sig::Reset();
    ASSERT_EQ(MyPoll_SetSignalProcessor(p.get(), SIGUSR1, sig::Handler), 0);
    std::vector<uint32_t> closes;
    Fn fn = [&](MyPoll *, int, uint32_t ev, void *) {
        closes.push_back(ev);
        return 0;
    };
    ASSERT_EQ(Register(p.get(), a.fd[0], MYPOLL_EV_READ, &fn), 0);

    ASSERT_EQ(MyPoll_Notify(p.get(), 0x10), 0);
    // raise returns only after the handler has run, so the signal is already recorded when the
    // loop starts. The processor itself is called from MyPoll_Run.
    raise(SIGUSR1);
    ASSERT_EQ(MyPoll_NotifyCloseFd(p.get(), a.fd[0]), 0);
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    // The notify processor's RC_STOP is the result of the run, yet the signal and the close
    // request posted before it are still handed out in that same run.
    EXPECT_EQ(log.flags, std::vector<uint32_t>{0x10});
    EXPECT_EQ(sig::calls[SIGUSR1], 1);
    EXPECT_EQ(closes, std::vector<uint32_t>{MYPOLL_EV_CLOSE});
    // The default action is put back because signal handlers belong to the process and would
    // outlast this poller.
    signal(SIGUSR1, SIG_DFL);
}

TEST(MyPoll, SignalsOfOneNumberCoalesceAndANegativeResultEndsTheLoop)
{
    PollerPtr p;
    sig::Reset();
    ASSERT_EQ(MyPoll_SetSignalProcessor(p.get(), SIGUSR1, sig::Handler), 0);
    ASSERT_EQ(MyPoll_SetSignalProcessor(p.get(), SIGUSR2, sig::Handler), 0);
    raise(SIGUSR1);
    raise(SIGUSR1);
    raise(SIGUSR2);
    sig::result = RC_STOP;
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    // The lower number stopped the walk; the other waits for the next wake.
    const int first = SIGUSR1 < SIGUSR2 ? SIGUSR1 : SIGUSR2;
    const int second = SIGUSR1 < SIGUSR2 ? SIGUSR2 : SIGUSR1;
    EXPECT_EQ(sig::calls[first], 1);
    EXPECT_EQ(sig::calls[second], 0);
    // The first run has used up its wake-up but left the second signal pending. An explicit wake
    // makes the loop look again, and the signal is delivered without being raised anew.
    ASSERT_EQ(MyPoll_Wakeup(p.get()), 0);
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    EXPECT_EQ(sig::calls[first], 1);
    EXPECT_EQ(sig::calls[second], 1);
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
}

TEST(MyPoll, SignalsGoToTheLastPollerThatAskedAndStopAtItsDestruction)
{
    sig::Reset();
    // A plain pointer, because this poller has to be destroyed in the middle of the test while the
    // second lives on.
    MyPoll *first = MyPoll_Create();
    PollerPtr second;
    ASSERT_EQ(MyPoll_SetSignalProcessor(first, SIGUSR1, sig::Handler), 0);
    ASSERT_EQ(MyPoll_SetSignalProcessor(second.get(), SIGUSR1, sig::Handler), 0);
    raise(SIGUSR1);
    // No loop runs here; the pending counters are read directly to see which poller the signal was
    // recorded for.
    EXPECT_EQ(second.get()->signals[SIGUSR1].pending.load(), 1u);
    EXPECT_EQ(first->signals[SIGUSR1].pending.load(), 0u);
    // Asking again makes the first poller the receiver once more. Destroying it then leaves no
    // receiver: signals do not fall back to the second, whose counter stays at 1.
    ASSERT_EQ(MyPoll_SetSignalProcessor(first, SIGUSR1, sig::Handler), 0);
    MyPoll_Destroy(first);
    raise(SIGUSR1);  // no signal poller now: counted nowhere, harmless
    EXPECT_EQ(second.get()->signals[SIGUSR1].pending.load(), 1u);
    signal(SIGUSR1, SIG_DFL);
}

TEST(MyPoll, CloseNotificationWaitsForACallback)
{
    PollerPtr p;
    Pair a;
    NotifyLog log;
    log.Install(p.get());
    std::vector<uint32_t> closes;
    Fn fn = [&](MyPoll *, int, uint32_t ev, void *) {
        closes.push_back(ev);
        return 0;
    };
    // Asked before the descriptor has a callback: kept until it has one.
    ASSERT_EQ(MyPoll_NotifyCloseFd(p.get(), a.fd[0]), 0);
    Driver d(p.get(), [&](int batch) {
        if (batch == 2) {
            EXPECT_EQ(Register(p.get(), a.fd[0], 0, &fn), 0);
        }
        // The request could not be delivered while there was no callback, which batch 2 supplies.
        // The wake here makes the loop look at its close requests again, and the batches up to 6
        // show that the request is delivered once and then gone.
        if (batch == 3) MyPoll_Wakeup(p.get());
        return batch >= 6 ? RC_STOP : 0;
    });
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    EXPECT_EQ(closes, std::vector<uint32_t>{MYPOLL_EV_CLOSE});
}

// A close notification, an idle time-out and a descriptor event may each
// remove their own entry; the loop does not come back to it.
TEST(MyPoll, CallbacksOfEveryKindMayRemoveTheirOwnDescriptor)
{
    PollerPtr p;
    FakeClock clock;
    clock.Install(p.get());
    ASSERT_EQ(MyPoll_SetTimeoutInterval(p.get(), 100), 0);
    Pair a, b;
    std::vector<std::string> log;
    Fn fn = [&](MyPoll *poller, int fd, uint32_t ev, void *user) {
        // Logged before the removal. Both entries have no events of interest, so what reaches this
        // function is the close request for a and the time-out for b.
        log.push_back(std::to_string(fd == a.fd[0] ? 0 : 1) + ":" + std::to_string(ev));
        MyPoll_DelFd(poller, fd);
        std::memset(user, 0xAB, MYPOLL_USER_SIZE);  // still ours until the call returns
        return 0;
    };
    ASSERT_EQ(Register(p.get(), a.fd[0], 0, &fn), 0);
    ASSERT_EQ(Register(p.get(), b.fd[0], 0, &fn), 0);
    ASSERT_EQ(MyPoll_NotifyCloseFd(p.get(), a.fd[0]), 0);
    ASSERT_EQ(MyPoll_SetTimeoutTime(p.get(), b.fd[0], 1), 0);
    Driver d(p.get(), [&](int batch) {
        // The batches see 0, 500, 1000 and 1500 ms. The one-second time-out needs more than 1000,
        // so it fires at 1500, well after the close request, and the removed entry does not fire
        // at the later ticks.
        clock.AdvanceMs(500);
        return batch >= 6 ? RC_STOP : 0;
    });
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    EXPECT_EQ(log, (std::vector<std::string>{"0:8", "1:" + std::to_string(MYPOLL_EV_TIMEOUT)}));
}

TEST(MyPoll, CallbacksRunInsideTheAttachedReadSection)
{
    PollerPtr p;
    RcuCtx rcu;
    RCU_Init(&rcu);
    ASSERT_EQ(MyPoll_SetRcuState(p.get(), &rcu), 0);
    FakeClock clock;
    clock.Install(p.get());
    ASSERT_EQ(MyPoll_SetTimeoutInterval(p.get(), 100), 0);
    static RcuCtx *ctx;
    ctx = &rcu;
    static int inside, outside;
    inside = outside = 0;
    auto check = [] {
        // The two reader counters are added up, so the check holds whichever of them the open read
        // section is counted in.
        if (ctx->readers[0] + ctx->readers[1] > 0)
            ++inside;
        else
            ++outside;
    };
    ASSERT_EQ(MyPoll_AddTimeoutProcesser(
                  p.get(),
                  [](MyPoll *, uintptr_t) {
                      // The test of check is written out again, because a lambda passed as a plain
                      // function pointer cannot capture a local. The signal processor below does
                      // the same.
                      if (ctx->readers[0] + ctx->readers[1] > 0)
                          ++inside;
                      else
                          ++outside;
                  },
                  0),
              0);
    NotifyLog log;
    log.Install(p.get());
    ASSERT_EQ(MyPoll_SetSignalProcessor(p.get(), SIGUSR2,
                                        [](int) {
                                            if (ctx->readers[0] + ctx->readers[1] > 0)
                                                ++inside;
                                            else
                                                ++outside;
                                            return 0;
                                        }),
              0);
    Pair a;
    Fn fn = [&](MyPoll *, int, uint32_t, void *) {
        check();
        return 0;
    };
    ASSERT_EQ(Register(p.get(), a.fd[0], 0, &fn), 0);
    ASSERT_EQ(MyPoll_SetTimeoutTime(p.get(), a.fd[0], 1), 0);
    ASSERT_EQ(MyPoll_NotifyCloseFd(p.get(), a.fd[0]), 0);
    raise(SIGUSR2);
    Driver d(p.get(), [&](int batch) {
        check();
        clock.AdvanceMs(600);
        return batch >= 5 ? RC_STOP : 0;
    });
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    // Nine calls at the least: five batches of the driver, one signal, one close request and at
    // least two from time-outs and processors. The exact number does not matter, only that each
    // kind ran and that outside stays 0.
    EXPECT_GE(inside, 5 + 1 + 1 + 2);  // driver, signal, close, time-outs, processors
    EXPECT_EQ(outside, 0);
    // The read section is closed again even when a callback ends the loop.
    EXPECT_EQ(rcu.readers[0] + rcu.readers[1], 0u);
    signal(SIGUSR2, SIG_DFL);
}

// --- the exit path of SIGTERM and SIGINT ---------------------------------------

MyPoll *g_exit_poller;
std::vector<int> g_exit_status;
// Takes the place of ending the process: it keeps the status and posts a flag, whose processor
// returns RC_STOP, so the run comes back to the test. The poller is global because only the status
// is passed in.
void _record_exit(int status)
{
    g_exit_status.push_back(status);
    MyPoll_Notify(g_exit_poller, 1);
}

TEST(MyPoll, ExitSignalsRunTheExitPathOnTheLoopThread)
{
    PollerPtr p;
    g_exit_poller = p.get();
    g_exit_status.clear();
    NotifyLog log;
    log.result = RC_STOP;
    log.Install(p.get());
    // Set before a signal is raised, since the exit path would otherwise end the test process
    // itself.
    IC_SetExitFunc(_record_exit);
    ASSERT_EQ(MyPoll_SetExitSignals(p.get()), 0);
    raise(SIGTERM);
    EXPECT_TRUE(g_exit_status.empty());  // nothing runs inside the handler
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    // The loop is entered a second time, so the list below needs one status 0 from each signal.
    raise(SIGINT);
    EXPECT_EQ(MyPoll_Run(p.get()), RC_STOP);
    EXPECT_EQ(g_exit_status, (std::vector<int>{0, 0}));
    IC_SetExitFunc(nullptr);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

void _say_exit_ran() { (void)!write(2, "exit handlers ran\n", 18); }
// Both texts are 11 bytes long, so one length serves either. Writing straight to descriptor 2
// avoids buffering and keeps the order of the messages as the handlers ran.
void _say_notify_ran(uint32_t code, const void *) { (void)!write(2, code == 0 ? "notify ran\n" : "notify bad\n", 11); }

// Meant for the child process of the death test. Each failure has its own exit status, and _exit
// skips the atexit handlers, so a failed step cannot print the message of a proper exit.
// MyPoll_Run is expected not to return, as the exit path ends the process from inside it.
[[noreturn]] void _term_self_and_run()
{
    std::atexit(_say_exit_ran);
    if (_SysrunUtl_RegExitNotifyFunc(_say_notify_ran, nullptr) != 0) _exit(6);
    MyPoll *poller = MyPoll_Create();
    if (!poller || MyPoll_SetExitSignals(poller) != 0) _exit(5);
    raise(SIGTERM);
    MyPoll_Run(poller);
    _exit(3);
}

// The expected text spans both messages, so it also checks their order: the notify list runs
// before the atexit handlers.
TEST(MyPollDeathTest, TermEndsTheProcessWithZeroThroughExitHandlers)
{
    // The default exit path: the exit-notify list, then exit(0).
    EXPECT_EXIT(_term_self_and_run(), testing::ExitedWithCode(0), "notify ran\nexit handlers ran");
}

}  // namespace
