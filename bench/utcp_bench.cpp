// Single-flow throughput of a bounded transfer from a kernel TCP socket to
// the user-space TCP stack over a TUN device, beside kernel TCP at both ends
// of two TUN devices joined by the same kind of user-space packet pump, at
// the overlay's MSS (536) and at 1460, then again with nft dropping 1 % of
// the packets on the sender's device in both directions. Each run lives in
// network namespaces of its own (root needed); the host's network is never
// touched. The figure per operation is nanoseconds per MiB moved.
#include "bench/ratio_reporter.h"
#include "tests/common/netns.h"
#include "tests/common/temp_dir.h"
#include "tests/common/tun_pump.h"

#include "transport/utcp_stack.h"

#include <netinet/tcp.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kBytes = 8u << 20;
constexpr uint16_t kPort = 5001;
// Thirty seconds; it bounds the receive loop in _ours, so a stalled flow ends as a short run
// instead of hanging the benchmark.
constexpr uint64_t kRunLimitNs = 30ull * 1000000000ull;

// In _kernel two threads fill one Run, each its own fields: the sender start_ns and why, the
// receiver bytes and end_ns.
struct Run {
    std::string why;  // empty when the run could be made
    uint64_t bytes = 0;
    uint64_t start_ns = 0, end_ns = 0;

    double MibPerSecond() const
    {
        // 8 MiB in 0.1 s give 80. A run without a later end time gives 0, which also avoids a
        // division by zero.
        return end_ns > start_ns
                   ? static_cast<double>(bytes) / 1048576.0 / (static_cast<double>(end_ns - start_ns) / 1e9)
                   : 0;
    }
};

// nft, run without a shell, drops percent % of what crosses tun0 in this
// thread's namespace, both ways.
bool _drop_rules(int percent, std::string *why)
{
    // Without loss nothing is loaded, so those cases do not need nft at all.
    if (percent == 0) return true;
    TempDir dir("utcp-bench");
    std::string path = dir.path() + "/drop.nft";
    {
        // The inner block closes the stream, so the rules are on disk before nft opens the file.
        std::ofstream f(path);
        // The random number lies in 0 to 99, so with percent 1 only the value 0 matches, one
        // packet in a hundred. Each direction has its own chain, so data and acknowledgements are
        // both hit.
        f << "table inet bench {\n"
          << "  chain in { type filter hook input priority 0; iifname \"tun0\" numgen random mod 100 < " << percent
          << " drop; }\n"
          << "  chain out { type filter hook output priority 0; oifname \"tun0\" numgen random mod 100 < " << percent
          << " drop; }\n"
          << "}\n";
    }
    // The child inherits the network namespace of the calling thread, so nft loads the table there
    // and not on the host.
    pid_t pid = fork();
    if (pid == 0) {
        execlp("nft", "nft", "-f", path.c_str(), static_cast<char *>(nullptr));
        // Reached only when nft could not be started. _exit skips the exit handlers and the stdio
        // buffers copied from the parent, and 127 counts as failure below.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "nft could not load the drop rules";
        return false;
    }
    return true;
}

bool _device(const char *addr, uint32_t mss, int drop, int *fd, std::string *why)
{
    *fd = TUNP_Open("tun0", why);
    // The MTU is the MSS plus 20 bytes of IP and 20 of TCP header: 536 gives 576 and 1460 gives
    // 1500. The chain stops at the first step that fails.
    return *fd >= 0 && TUNP_Configure("tun0", addr, 24, static_cast<int>(mss) + 40, why) && _drop_rules(drop, why);
}

// Writes kBytes to addr:kPort from a kernel socket; the start of the clock.
void _kernel_send(const char *addr, Run *run)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    // A write that makes no progress for ten seconds returns an error and ends the send loop.
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, addr, &to.sin_addr);
    // Taken before connect, so the handshake is part of the measured time for both stacks.
    run->start_ns = TUNP_NowNs();
    if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        run->why = std::string("connect: ") + std::strerror(errno);
        close(s);
        return;
    }
    std::vector<char> buf(65536, 'u');
    for (uint32_t sent = 0; sent < kBytes;) {
        size_t want = std::min<size_t>(buf.size(), kBytes - sent);
        ssize_t n = write(s, buf.data(), want);
        // A send that breaks off is not reported here; it shows as a byte count below kBytes on
        // the receiving side.
        if (n <= 0) break;
        sent += static_cast<uint32_t>(n);
    }
    close(s);
}

// The receive loop polls UTCP_Accept and UTCP_RecvEx itself, so the events need no handling.
void _noop(UtcpHandle *, int, int, void **) {}

// Kernel socket -> TUN -> pump -> our stack, all in one namespace.
Run _ours(uint32_t mss, int drop)
{
    Run run;
    // A network namespace belongs to a thread, so the run gets a thread of its own and the caller
    // stays in the host's. The sender thread started inside inherits the new namespace.
    std::thread t([&] {
        run.why = NETNS_EnterNew();
        int fd = -1;
        if (!run.why.empty() || !_device("203.0.113.1", mss, drop, &fd, &run.why)) return;
        UtcpTunPump pump;
        if (pump.Init(fd, "203.0.113.2") != 0) {
            run.why = "the stack did not start";
            close(fd);
            return;
        }
        UtcpHandle *l = UTCP_Socket(&pump.s, 2);
        UtcpAddr any{2, {}};
        auto mss16 = static_cast<uint16_t>(mss);
        uint32_t buffer = 1u << 20;
        UTCP_Bind(l, &any, htons(kPort));
        // MSS and buffer are set before the socket listens; the sizes given are those of the
        // variables, 2 and 4 bytes.
        UTCP_SetOption(l, UTCP_OPTION_MSS, 2, &mss16);
        UTCP_SetOption(l, UTCP_OPTION_BUFFER, 4, &buffer);
        UTCP_SetCallback(l, _noop);
        UTCP_Listen(l, 16);
        Run sender;
        std::atomic<bool> done{false};
        // The kernel send blocks, while its packets are answered only as this thread steps the
        // pump, so the two need separate threads.
        std::thread snd([&] {
            _kernel_send("203.0.113.2", &sender);
            done = true;
        });
        UtcpHandle *c = nullptr;
        std::vector<uint8_t> buf(65536);
        uint64_t limit = TUNP_NowNs() + kRunLimitNs;
        while (run.bytes < kBytes && TUNP_NowNs() < limit) {
            // Each turn moves packets first, then accepts the connection if there is none yet,
            // then drains it until a receive returns nothing.
            pump.Step(1);
            if (!c) c = UTCP_Accept(l);
            while (c) {
                int n = UTCP_RecvEx(c, buf.data(), static_cast<uint32_t>(buf.size()));
                if (n <= 0) break;
                run.bytes += static_cast<uint32_t>(n);
            }
        }
        // Stamped before the teardown, so waiting for the sender and closing are not measured.
        run.end_ns = TUNP_NowNs();
        // The sender still needs its FIN answered before it lets go.
        while (!done && TUNP_NowNs() < limit + 5000000000ull) pump.Step(1);
        // The sender's Run is read only after the join, when its thread can no longer write to it.
        snd.join();
        run.start_ns = sender.start_ns;
        if (!sender.why.empty()) run.why = sender.why;
        if (c) UTCP_Close(c);
        UTCP_Close(l);
        // A few more steps after the closes give the last packets a chance to pass before the
        // stack is ended.
        for (int i = 0; i < 10; i++) pump.Step(1);
        pump.Fini();
        close(fd);
    });
    t.join();
    return run;
}

// Kernel socket -> TUN in one namespace -> bridge pump -> TUN in another ->
// kernel socket.
Run _kernel(uint32_t mss, int drop)
{
    Run run;
    // -1 means not ready; the main thread starts the bridge once both descriptors are set.
    std::atomic<int> rfd{-1}, sfd{-1};
    // listening lets the sender connect, failed releases the threads waiting for a peer that will
    // not come, and stop ends the bridge and both endpoint threads.
    std::atomic<bool> listening{false}, failed{false}, stop{false};
    std::string rwhy, swhy;
    std::thread rcv([&] {
        rwhy = NETNS_EnterNew();
        int fd = -1;
        // No drop rules here: the sender's device already loses packets both ways, and a second
        // set would raise the loss above that of _ours.
        if (!rwhy.empty() || !_device("203.0.113.2", mss, 0, &fd, &rwhy)) {
            failed = true;
            return;
        }
        int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPort);
        inet_pton(AF_INET, "203.0.113.2", &at.sin_addr);
        if (bind(ls, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(ls, 4) != 0) {
            rwhy = "cannot listen";
            failed = true;
            close(ls);
            close(fd);
            return;
        }
        rfd = fd;
        listening = true;
        pollfd p{ls, POLLIN, 0};
        if (poll(&p, 1, 10000) == 1) {
            int c = accept(ls, nullptr, nullptr);
            timeval tv{10, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::vector<char> buf(65536);
            while (run.bytes < kBytes) {
                ssize_t n = read(c, buf.data(), buf.size());
                if (n <= 0) break;
                run.bytes += static_cast<uint64_t>(n);
            }
            // Set after a full transfer and after a broken one alike, because the main thread
            // waits for it to become nonzero.
            run.end_ns = TUNP_NowNs();
            close(c);
        }
        // The wait below keeps this thread, and with it the device and the namespace, until the
        // main thread sets stop.
        close(ls);
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        close(fd);
    });
    std::thread snd([&] {
        swhy = NETNS_EnterNew();
        int fd = -1;
        if (!swhy.empty() || !_device("203.0.113.1", mss, drop, &fd, &swhy)) {
            failed = true;
            return;
        }
        sfd = fd;
        while (!listening && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!failed) _kernel_send("203.0.113.2", &run);
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        close(fd);
    });
    while ((rfd < 0 || sfd < 0) && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread bridge;
    // Started only when both devices exist; after a failed setup the thread object stays empty,
    // hence the joinable check before its join.
    if (!failed) bridge = std::thread([&] { TUNP_Bridge(sfd, rfd, stop); });
    while (!failed && run.end_ns == 0 && run.why.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    snd.join();
    rcv.join();
    if (bridge.joinable()) bridge.join();
    // A setup error from either thread replaces what the send recorded, as it is the earlier
    // cause.
    if (!rwhy.empty()) run.why = rwhy;
    if (!swhy.empty()) run.why = swhy;
    return run;
}

// A run that could not be made voids the whole series with 0. One that fell short only leaves a
// note and still counts with the bytes it moved. A rate of 80 MiB/s becomes 12.5 million ns per
// MiB.
double _median_ns_per_mib(std::vector<Run> &runs, std::string *why)
{
    std::vector<double> ns;
    for (const Run &r : runs) {
        if (!r.why.empty()) {
            *why = r.why;
            return 0;
        }
        if (r.bytes < kBytes) *why = "a run did not finish within its time";
        double mps = r.MibPerSecond();
        ns.push_back(mps > 0 ? 1e9 / mps : 0);
    }
    return bench::Median(ns);
}

void _compare()
{
    // Capped at five, even though the default is 15: each round makes two full transfers in each
    // of the four cases, so five rounds already mean 40 runs.
    int rounds = std::min(bench::RatioRounds(), 5);
    std::printf("kernel -> user-space TCP over TUN beside kernel TCP over a TUN bridge, %u MiB per run, %d rounds\n",
                kBytes >> 20, rounds);
    std::printf("%-34s %12s %12s %7s\n", "case", "ours MiB/s", "kernel MiB/s", "ratio");
    for (int drop : {0, 1}) {
        for (uint32_t mss : {536u, 1460u}) {
            std::vector<Run> ours, ref;
            for (int i = 0; i < rounds; i++) {
                // The order is swapped every round, so that drift of the machine does not favour
                // one side.
                if (i % 2 == 0) {
                    ours.push_back(_ours(mss, drop));
                    ref.push_back(_kernel(mss, drop));
                } else {
                    ref.push_back(_kernel(mss, drop));
                    ours.push_back(_ours(mss, drop));
                }
            }
            std::string why_ours, why_ref;
            double o = _median_ns_per_mib(ours, &why_ours), r = _median_ns_per_mib(ref, &why_ref);
            char name[96], ref_name[96];
            std::snprintf(name, sizeof name, "kernel->utcp MSS %u, %d%% drop (ns/MiB)", mss, drop);
            std::snprintf(ref_name, sizeof ref_name, "kernel->kernel MSS %u, %d%% drop", mss, drop);
            // A median of 0 has no meaningful ratio, so the case is skipped with its reason; with
            // usable medians a reason is only printed as a note.
            if (o <= 0 || r <= 0) {
                std::printf("%-34s skipped: %s\n", name, (why_ours.empty() ? why_ref : why_ours).c_str());
                continue;
            }
            if (!why_ours.empty() || !why_ref.empty()) {
                std::printf("  note: %s\n", (why_ours.empty() ? why_ref : why_ours).c_str());
            }
            std::printf("MSS %4u, %d%% drop %17s %12.1f %12.1f %6.2fx\n", mss, drop, "", 1e9 / o, 1e9 / r, o / r);
            // This is the ratio of the two medians, not a median of per-round ratios. With 12.5
            // million ns against 10 million it is 1.25. AddRatio leaves the row's rounds flag
            // false, so PrintRatios ends with the plain footer.
            bench::AddRatio(name, ref_name, o, r, o / r);
        }
    }
}

}  // namespace

// False because no Google Benchmark cases are registered here; with --benchmark_filter given,
// nothing is measured.
int main(int argc, char **argv) { return bench::RatioMain(argc, argv, _compare, false); }
