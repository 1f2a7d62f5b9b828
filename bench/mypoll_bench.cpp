// Events per second through one poll loop over 1,000 socket pairs, beside
// the same work done by a bare epoll loop; the ratios are printed after the
// runs. Two workloads: "idle" callbacks that only count (the loop's own cost
// per event) and "echo" callbacks that read the byte and send one back, so
// every descriptor stays busy the way a relay's do.
#include "sys/mypoll_utl.h"

#include "base/err_utl.h"
#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Drives the same socket pairs through two event loops and sets their costs side by side. Both
// runners give one end of each pair a read registration, then handle events in fixed batches, one
// batch per benchmark iteration. A running count and a moving target decide when a batch ends. The
// idle workload leaves the byte unread, while the echo workload sends it back through the peer.
// The main function runs all the benchmarks first and then pairs their results by name.
constexpr int kPairs = 1000;
// 6,400 events, which is 100 full rounds of the 64-entry array in the bare loop.
constexpr int64_t kEventsPerIteration = 64 * 100;

struct Pairs {
    std::vector<int> a, b;  // a: the end the loop watches; b: its peer
    bool ok = true;
    Pairs()
    {
        rlimit rl;
        // The pairs alone take 2,000 descriptors, so a soft limit under 4,000 is raised to the
        // hard limit. If that is still too low, socketpair fails below and clears ok.
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4 * kPairs) {
            rl.rlim_cur = rl.rlim_max;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        for (int i = 0; i < kPairs; i++) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
                // The vectors are now shorter than kPairs, so callers must test ok before building
                // the peer table, which indexes kPairs entries.
                ok = false;
                return;
            }
            a.push_back(sv[0]);
            b.push_back(sv[1]);
            // One byte each: every descriptor is readable from the start.
            if (write(sv[1], "x", 1) != 1) ok = false;
        }
    }
    ~Pairs()
    {
        for (int fd : a) close(fd);
        for (int fd : b) close(fd);
    }
};

// The per-event work both loops do.
inline void _echo(int fd, int peer)
{
    char c;
    // The peer is the other end of the same pair, so the byte written there makes fd readable
    // again and the echo never runs dry.
    if (read(fd, &c, 1) == 1) benchmark::DoNotOptimize(write(peer, &c, 1));
}

struct LoopCtx {
    int64_t count = 0;
    int64_t target = 0;
    const int *peer_of = nullptr;  // indexed by descriptor, for echo
};

int _idle_cb(MyPoll *, int, uint32_t, void *user)
{
    // The user bytes hold a pointer to the context, not the context itself; memcpy reads it
    // without assuming alignment.
    LoopCtx *ctx;
    std::memcpy(&ctx, user, sizeof(ctx));
    return ++ctx->count >= ctx->target ? RC_STOP : 0;
}

int _echo_cb(MyPoll *, int fd, uint32_t, void *user)
{
    LoopCtx *ctx;
    std::memcpy(&ctx, user, sizeof(ctx));
    _echo(fd, ctx->peer_of[fd]);
    return ++ctx->count >= ctx->target ? RC_STOP : 0;
}

std::vector<int> _peer_table(const Pairs &p)
{
    int max_fd = 0;
    for (int fd : p.a) max_fd = std::max(max_fd, fd);
    // Indexed directly by descriptor, so the size is the highest watched one plus one; slots for
    // other descriptors stay -1.
    std::vector<int> peer(static_cast<size_t>(max_fd) + 1, -1);
    for (int i = 0; i < kPairs; i++)
        peer[static_cast<size_t>(p.a[static_cast<size_t>(i)])] = p.b[static_cast<size_t>(i)];
    return peer;
}

void _run_mypoll(benchmark::State &state, MyPollEventFunc cb)
{
    Pairs pairs;
    MyPoll *poller = MyPoll_Create();
    if (!pairs.ok || !poller) {
        state.SkipWithError("cannot make the socket pairs or the poller");
        MyPoll_Destroy(poller);
        return;
    }
    const std::vector<int> peer = _peer_table(pairs);
    LoopCtx ctx;
    ctx.peer_of = peer.data();
    unsigned char handle[MYPOLL_USER_SIZE] = {};
    LoopCtx *ptr = &ctx;
    // Only the address is stored, so ctx and the peer vector it points into must stay alive until
    // the loop has finished.
    std::memcpy(handle, &ptr, sizeof(ptr));
    for (int fd : pairs.a) MyPoll_SetEvent(poller, fd, MYPOLL_EV_READ, cb, handle);
    for (auto _ : state) {
        // The count carries over between iterations, so the target moves with it: 6,400 first,
        // then 12,800 if the first batch ended exactly there.
        ctx.target = ctx.count + kEventsPerIteration;
        benchmark::DoNotOptimize(MyPoll_Run(poller));
    }
    state.SetItemsProcessed(ctx.count);
    MyPoll_Destroy(poller);
}

void _run_bare(benchmark::State &state, bool echo)
{
    Pairs pairs;
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (!pairs.ok || epfd < 0) {
        state.SkipWithError("cannot make the socket pairs or the epoll descriptor");
        if (epfd >= 0) close(epfd);
        return;
    }
    const std::vector<int> peer = _peer_table(pairs);
    for (int fd : pairs.a) {
        epoll_event ev{};
        // Without EPOLLET the registration is level-triggered, so an idle descriptor with its byte
        // unread is reported again by later waits.
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    int64_t count = 0;
    epoll_event evs[64];
    for (auto _ : state) {
        const int64_t target = count + kEventsPerIteration;
        while (count < target) {
            const int n = epoll_wait(epfd, evs, 64, -1);
            // Stops in mid-batch once the target is reached; events left over stay ready and come
            // back in a later wait. A failed wait gives -1, which skips the loop and waits again.
            for (int i = 0; i < n && count < target; i++) {
                if (echo) _echo(evs[i].data.fd, peer[static_cast<size_t>(evs[i].data.fd)]);
                ++count;
            }
        }
    }
    state.SetItemsProcessed(count);
    close(epfd);
}

void BM_MyPoll_Idle(benchmark::State &state) { _run_mypoll(state, _idle_cb); }
void BM_BareEpoll_Idle(benchmark::State &state) { _run_bare(state, false); }
void BM_MyPoll_Echo(benchmark::State &state) { _run_mypoll(state, _echo_cb); }
void BM_BareEpoll_Echo(benchmark::State &state) { _run_bare(state, true); }

}  // namespace

BENCHMARK(BM_MyPoll_Idle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEpoll_Idle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MyPoll_Echo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEpoll_Echo)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    // Initialize takes the library's own flags out of argv, so whatever remains is reported as
    // unrecognized and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RunReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The first and third arguments must match the registered benchmark function names, and the
    // runs must be complete before their ratio can be formed.
    reporter.AddRunRatio("BM_MyPoll_Idle", "MyPoll idle (per event)", "BM_BareEpoll_Idle", "bare epoll idle");
    reporter.AddRunRatio("BM_MyPoll_Echo", "MyPoll echo (per event)", "BM_BareEpoll_Echo", "bare epoll echo");
    bench::PrintRatios();
    return 0;
}
