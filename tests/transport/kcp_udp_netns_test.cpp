// 8 MB over real UDP between two network namespaces that the test makes:
// each end runs on a thread of its own that moved into a fresh namespace
// (unshare(CLONE_NEWNET) moves only the calling thread; the shells it starts
// inherit it), joined by a veth pair 198.51.100.1 <-> 198.51.100.2, and each
// namespace drops 5 % of incoming UDP with an nft rule. Both namespaces, the
// veth pair and the rules vanish with the threads, whatever happens. Without
// root, namespaces, veth or nft the test reports itself skipped.
#include "transport/kcp_conn.h"
#include "transport/kcp_ctx.h"

#include "sys/time_utl.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

// Sends 8 MB of seeded random bytes from a client thread to a server thread and compares byte
// count and SHA-256 at both ends. The threads hand setup to each other through the shared stages:
// the server publishes its thread id, the client makes the veth pair and moves one end over, the
// server configures it and listens, and then the client connects. After that each thread drives
// its own socket and context by pumping in a loop. Results go into each thread's job and are read
// after both are joined.
constexpr uint16_t kPort = 4000;
constexpr size_t kTotal = 8u << 20;
constexpr uint64_t kDeadlineMs = 60000;

uint32_t _ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// std::system gives 0 only when the shell ran and the command exited with 0, so a missing tool
// counts as failure too.
bool _sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Stages both threads pass through; a failure anywhere ends both.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    // 0 means not published yet; no Linux thread has id 0.
    pid_t tid_b = 0;
    bool link_moved = false;
    bool b_ready = false;
    bool failed = false;
    std::string skip;

    // Keeps the first reason given and wakes a waiting thread at once, so it need not sit out its
    // 20 seconds.
    void Fail(const std::string &why)
    {
        std::lock_guard<std::mutex> g(m);
        if (skip.empty()) skip = why;
        failed = true;
        cv.notify_all();
    }
    // Runs pred under the mutex, so pred may read the fields but must not call Set or Fail, which
    // take the same lock. A failure wins even when pred holds, and a timeout returns false as
    // well.
    bool Wait(const std::function<bool()> &pred)
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(20), [&] { return failed || pred(); });
        return !failed && pred();
    }
    // Changing the fields under the lock keeps a waiter from missing the change between its check
    // and its sleep.
    void Set(const std::function<void()> &fn)
    {
        std::lock_guard<std::mutex> g(m);
        fn();
        cv.notify_all();
    }
};

struct Sha {
    Sha() : ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
    void Add(const void *p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
    // Finalises the digest, so call it once, after the last Add.
    std::string Hex()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx.get(), md, &len);
        std::string s;
        // Two hex digits and the terminating null: byte 0x0a prints as "0a".
        char two[3];
        for (unsigned i = 0; i < len; i++) {
            std::snprintf(two, sizeof(two), "%02x", md[i]);
            s += two;
        }
        return s;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx;
};

// One end: a UDP socket and a context driven by the real clock.
struct UdpEnd {
    int fd = -1;
    uint32_t peer_ip = 0;
    KcpCtx ctx{};
    KcpConn *child = nullptr;
    std::string sha;
    size_t bytes = 0;

    // Finds the socket through tl_end, so it must run on the thread that called Open. With a
    // connection the target is the fixed peer; without one, user holds the address, whose port
    // goes into the sockaddr unswapped. A failed sendto is treated like loss on the wire and left
    // to retransmission.
    static int Output(const void *d, int len, KcpConn *conn, void *user)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        if (conn) {
            sa.sin_addr.s_addr = tl_end->peer_ip;
            sa.sin_port = htons(kPort);
        } else {
            auto *to = static_cast<const KcpAddr *>(user);
            sa.sin_addr.s_addr = to->ip;
            sa.sin_port = to->port;
        }
        (void)sendto(tl_end->fd, d, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        return 0;
    }
    // Keeps the accepted connection for the server loop, which cannot read until this is set.
    static int OnState(KcpConn *c, int event, KcpAcceptEntry *)
    {
        if (event == KCP_SE_CONNECTED) tl_end->child = c;
        return 0;
    }
    // Each end runs on its own thread.
    static thread_local UdpEnd *tl_end;

    // Call it after the thread has entered its namespace and own is configured there, since bind
    // refuses an address that is not local. It sets tl_end before the context gets its output
    // callback.
    bool Open(const char *own, const char *peer)
    {
        // Non-blocking, so that Pump can read until the socket is empty.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        int big = 4 << 20;
        // The kernel may grant less than 4 MB; the results are ignored because a smaller buffer
        // only risks more loss.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = _ip(own);
        sa.sin_port = htons(kPort);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) return false;
        peer_ip = _ip(peer);
        tl_end = this;
        KCPCTX_Init(&ctx);
        KCPCTX_SetOutput(&ctx, Output);
        return true;
    }
    void Close()
    {
        // Also called after a failed Open. The context starts zeroed, so a null pool means there
        // is nothing to destroy.
        if (ctx.pool) KCPCTX_Destroy(&ctx);
        if (fd >= 0) close(fd);
    }

    // Reads what arrived, ticks every 10 ms, waits at most 1 ms.
    void Pump(uint64_t *next_tick_ms)
    {
        uint8_t buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
            // An empty socket ends the drain with EAGAIN; other errors end it too.
            if (n < 0) break;
            KCPCTX_Input(&ctx, from.sin_addr.s_addr, from.sin_port, from.sin_addr.s_addr, from.sin_port, buf,
                         static_cast<int>(n));
        }
        uint64_t now = TM_GetMonoMs();
        // The caller starts at 0, so the first call ticks at once. The next tick counts from now,
        // so after a 35 ms stall there is one tick, not three.
        if (now >= *next_tick_ms) {
            KCPCTX_Update(&ctx);
            *next_tick_ms = now + 10;
        }
        // Returns early when a datagram arrives, which keeps the loop responsive without spinning.
        pollfd p{fd, POLLIN, 0};
        (void)poll(&p, 1, 1);
    }
};
// Each thread has its own copy, null until its Open, which lets the static callbacks serve two
// ends in one process.
thread_local UdpEnd *UdpEnd::tl_end = nullptr;

// Both ends use the same settings: windows of 1024 segments and a 10 ms interval that matches the
// tick in Pump.
void _tune(KcpConn *c)
{
    KCP_SetStream(c);
    ikcp_wndsize(c, 1024, 1024);
    ikcp_nodelay(c, 1, 10, 2, 1);
}

bool _enter_new_netns(Shared &sh)
{
    struct stat before {
    }, after{};
    // thread-self and not self, because unshare moves just the calling thread. A changed inode
    // number proves the move.
    if (stat("/proc/thread-self/ns/net", &before) != 0) {
        sh.Fail("no /proc/thread-self/ns/net");
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        sh.Fail(std::string("cannot make a network namespace: ") + std::strerror(errno));
        return false;
    }
    if (stat("/proc/thread-self/ns/net", &after) != 0 || after.st_ino == before.st_ino) {
        sh.Fail("the thread did not move to a new network namespace");
        return false;
    }
    return true;
}

// Packets the rule of this thread's namespace dropped; -1 when unreadable.
long _dropped_here()
{
    FILE *f = popen("nft list chain inet kcptest in 2>/dev/null", "r");
    if (!f) return -1;
    char line[512];
    long n = -1;
    while (std::fgets(line, sizeof(line), f)) {
        const char *p = std::strstr(line, "counter packets ");
        // The searched text is 16 characters long, so p + 16 points at the number: "counter
        // packets 37 bytes" gives 37.
        if (p) n = std::strtol(p + 16, nullptr, 10);
    }
    pclose(f);
    return n;
}

bool _drop_five_percent(Shared &sh)
{
    // The random number runs from 0 to 99, and 0 to 4 are dropped. The quotes keep the shell from
    // reading the braces, the semicolon and < as its own syntax. The input hook sees datagrams
    // after they cross the veth, so each namespace counts losses in its incoming direction.
    if (!_sh("nft add table inet kcptest") ||
        !_sh("nft add chain inet kcptest in '{ type filter hook input priority 0; }'") ||
        !_sh("nft add rule inet kcptest in meta l4proto udp numgen random mod 100 '<' 5 counter drop")) {
        sh.Fail("nft cannot add the random-drop rule here");
        return false;
    }
    return true;
}

struct Job {
    Shared *sh;
    UdpEnd end;
    bool server;
    std::string sent_sha;
    bool done = false;
    long dropped = -1;
};

void *_server(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    Shared &sh = *job->sh;
    if (!_enter_new_netns(sh)) return nullptr;
    // The thread id, not the process id: the main thread stays in the old namespace, and the
    // client uses this number to name the new one.
    sh.Set([&] { sh.tid_b = static_cast<pid_t>(syscall(SYS_gettid)); });
    if (!sh.Wait([&] { return sh.link_moved; })) return nullptr;
    // Done after the move, because a device changing namespace loses its addresses and goes down.
    if (!_sh("ip link set lo up") || !_sh("ip addr add 198.51.100.2/24 dev kcpb") || !_sh("ip link set kcpb up")) {
        sh.Fail("cannot configure the veth end in the second namespace");
        return nullptr;
    }
    if (!_drop_five_percent(sh)) return nullptr;
    UdpEnd &e = job->end;
    if (!e.Open("198.51.100.2", "198.51.100.1")) {
        sh.Fail("cannot bind 198.51.100.2");
        e.Close();
        return nullptr;
    }
    KcpConn *l = KCP_Listen(&e.ctx, 1, nullptr);
    KCP_SetStateCallback(l, UdpEnd::OnState);
    // Announced once the socket is bound and the listener exists, so the client's first datagram
    // can find both.
    sh.Set([&] { sh.b_ready = true; });
    Sha sha;
    std::vector<uint8_t> buf(4096);
    uint64_t next = 0, deadline = TM_GetMonoMs() + kDeadlineMs;
    bool tuned = false;
    while (e.bytes < kTotal && TM_GetMonoMs() < deadline && !sh.failed) {
        e.Pump(&next);
        if (!e.child) continue;
        if (!tuned) {
            // The child appears during Pump, so it is tuned here, once, before the first read.
            _tune(e.child);
            tuned = true;
        }
        for (int n; (n = KCP_Recv(e.child, buf.data(), static_cast<int>(buf.size()))) > 0;) {
            sha.Add(buf.data(), static_cast<size_t>(n));
            e.bytes += static_cast<size_t>(n);
        }
    }
    // Keep acknowledging a little so the sender drains.
    for (uint64_t until = TM_GetMonoMs() + 300; TM_GetMonoMs() < until;) e.Pump(&next);
    e.sha = sha.Hex();
    // Read while this thread still lives, since the counter goes away with the namespace.
    job->dropped = _dropped_here();
    e.Close();
    return nullptr;
}

void *_client(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    Shared &sh = *job->sh;
    if (!_enter_new_netns(sh)) return nullptr;
    if (!sh.Wait([&] { return sh.tid_b != 0; })) return nullptr;
    // The pair is born in this thread's namespace, and kcpb is then handed to the server's.
    if (!_sh("ip link add kcpa type veth peer name kcpb")) {
        sh.Fail("cannot create a veth pair");
        return nullptr;
    }
    if (!_sh("ip link set kcpb netns " + std::to_string(sh.tid_b)) || !_sh("ip link set lo up") ||
        !_sh("ip addr add 198.51.100.1/24 dev kcpa") || !_sh("ip link set kcpa up")) {
        sh.Fail("cannot move or configure the veth pair");
        return nullptr;
    }
    sh.Set([&] { sh.link_moved = true; });
    if (!_drop_five_percent(sh)) return nullptr;
    if (!sh.Wait([&] { return sh.b_ready; })) return nullptr;
    UdpEnd &e = job->end;
    if (!e.Open("198.51.100.1", "198.51.100.2")) {
        sh.Fail("cannot bind 198.51.100.1");
        e.Close();
        return nullptr;
    }
    std::vector<uint8_t> data(kTotal);
    std::mt19937_64 rng(42);
    // kTotal is a multiple of 8, so 1048576 draws fill the buffer with no tail left over.
    for (size_t i = 0; i + 8 <= kTotal; i += 8) {
        uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    Sha sha;
    sha.Add(data.data(), data.size());
    job->sent_sha = sha.Hex();
    KcpConn *c = KCP_Create(&e.ctx, nullptr);
    _tune(c);
    KCP_Connect(c, 1);
    size_t off = 0;
    uint64_t next = 0, deadline = TM_GetMonoMs() + kDeadlineMs;
    while (TM_GetMonoMs() < deadline && !sh.failed) {
        // Tops up the queue while fewer than 2048 segments wait. KCP_Send may take less than
        // offered, so off advances by what it returned.
        while (off < kTotal && ikcp_waitsnd(c) < 2048) {
            int n = KCP_Send(c, data.data() + off, static_cast<int>(std::min<size_t>(65536, kTotal - off)));
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        // Queued is not enough: zero waiting segments means the peer acknowledged everything. The
        // server's extra 300 ms of pumping serves this.
        if (off == kTotal && ikcp_waitsnd(c) == 0) break;
        e.Pump(&next);
    }
    // Checked again because the loop also ends on the deadline or a failure.
    job->done = off == kTotal && ikcp_waitsnd(c) == 0;
    job->dropped = _dropped_here();
    e.bytes = off;
    e.Close();
    return nullptr;
}

TEST(KcpUdpNetns, EightMegabytesOverLossyVeth)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!_sh("command -v ip")) GTEST_SKIP() << "the ip command is missing";
    if (!_sh("command -v nft")) GTEST_SKIP() << "the nft command is missing (package nftables)";
    Shared sh;
    Job server{&sh, {}, true, {}, false};
    Job client{&sh, {}, false, {}, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 1 MB is enough as the large buffers are vectors on the heap.
    pthread_attr_setstacksize(&attr, 1u << 20);
    pthread_t ts, tc;
    ASSERT_EQ(pthread_create(&ts, &attr, _server, &server), 0);
    ASSERT_EQ(pthread_create(&tc, &attr, _client, &client), 0);
    pthread_attr_destroy(&attr);
    pthread_join(tc, nullptr);
    pthread_join(ts, nullptr);
    // A setup failure in either thread skips the test before the expectations see half-filled
    // jobs.
    if (!sh.skip.empty()) GTEST_SKIP() << sh.skip;
    EXPECT_TRUE(client.done);
    EXPECT_EQ(server.end.bytes, kTotal);
    EXPECT_EQ(server.end.sha, client.sent_sha);
    // The rule really dropped datagrams both ways.
    EXPECT_GT(server.dropped, 0);
    EXPECT_GT(client.dropped, 0);
    std::printf("dropped by nft: %ld towards the receiver, %ld towards the sender\n", server.dropped, client.dropped);
}

}  // namespace
