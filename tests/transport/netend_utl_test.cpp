// Buffered endpoints: the buffer and interest rules one event at a time,
// the PROXY v2 header at the start of a stream, and whole spliced pairs
// over socket pairs, TLS and reliable UDP on the link simulator, where a
// slow consumer must keep every buffer within its mark and the end must
// come only after everything forwarded was delivered.
#include "transport/netend_utl.h"

#include "common/poll_loop.h"
#include "common/sha256.h"
#include "common/stream_app.h"
#include "common/temp_dir.h"
#include "common/tls_pair.h"
#include "tests/transport/kcp_pair.h"
#include "tests/transport/utcp_pair.h"

#include "base/err_utl.h"
#include "sys/socket_utl.h"
#include "transport/conn_utl.h"
#include "transport/kcp_conn.h"
#include "transport/proxy_utl.h"
#include "transport/utcp_stack.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

const bool kPipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

int _noop(MyPoll *, int, uint32_t, void *) { return 0; }

// An endpoint of kind 1 over one end of a socket pair registered on a
// poller, so interest changes have somewhere to go; the test calls
// NETEND_OnEvent itself.
struct FdEnd {
    int sv[2] = {-1, -1};
    Netend ne{};
    Netend spare{};  // an open-ended peer without a transport, so nothing ends
    explicit FdEnd(MyPoll *p)
    {
        NETEND_Init(&spare);
        NETEND_SetType(&spare, NETEND_KIND_NONE);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        NETEND_Init(&ne);
        NETEND_SetType(&ne, NETEND_KIND_FD);
        NETEND_SetFd(&ne, sv[0]);
        ne.poller = p;
        MyPoll_SetEvent(p, sv[0], 0, _noop, nullptr);
        ne.peer = &spare;
    }
    ~FdEnd()
    {
        NETEND_Close(&ne);
        NETEND_Fini(&ne);
        NETEND_Fini(&spare);
        if (sv[1] >= 0) close(sv[1]);
    }
    void Put(const std::string &s) { ASSERT_EQ(write(sv[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    std::string Input() const { return std::string(reinterpret_cast<char *>(VBUF_GetData(&ne.in)), ne.in.length); }
};

const std::string kSig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

std::string _header(uint8_t fam, uint16_t addr_len, const std::string &addrs)
{
    std::string h = kSig;
    h += '\x21';
    h += static_cast<char>(fam);
    h += static_cast<char>(addr_len >> 8);
    h += static_cast<char>(addr_len);
    return h + addrs;
}

const std::string kAddrs("\xC0\x00\x02\x07\x0A\x00\x00\x01\x9C\x40\x1F\x90", 12);

}  // namespace

TEST(Netend, InitTypesAndOpenness)
{
    Netend ne;
    ASSERT_EQ(NETEND_Init(&ne), 0);
    EXPECT_EQ(ne.in_mark, 8192u);
    EXPECT_EQ(ne.out_mark, 8192u);
    EXPECT_EQ(ne.in.capacity, 8192u);
    EXPECT_EQ(ne.out.capacity, 8192u);
    // Without operations: -34, recorded.
    ERR_Clear();
    EXPECT_EQ(NETEND_AddPollerEvent(&ne, 1), RC_NOT_INIT);
    EXPECT_EQ(ERR_GetCode(), RC_NOT_INIT);
    EXPECT_EQ(NETEND_DelPollerEvent(&ne, 1), RC_NOT_INIT);
    NETEND_SetType(&ne, NETEND_KIND_NONE);
    EXPECT_EQ(ne.fd, -1);
    EXPECT_FALSE(NETEND_IsOpen(&ne));
    EXPECT_EQ(NETEND_AddPollerEvent(&ne, 1), -1);
    EXPECT_EQ(NETEND_IsClosed(nullptr), 1);
    EXPECT_EQ(NETEND_IsOpen(nullptr), 0);
    EXPECT_EQ(NETEND_GetInputLen(nullptr), 0u);
    NETEND_Fini(&ne);
    EXPECT_EQ(ne.in.block, nullptr);
}

TEST(Netend, WriteRoomRules)
{
    PollLoop loop;
    FdEnd e(loop.get());
    std::string full(8192, 'a');
    EXPECT_EQ(_netend_write(&e.ne, nullptr, 1, 0), -1);
    EXPECT_EQ(_netend_write(&e.ne, "x", -1, 0), -1);
    EXPECT_EQ(_netend_write(nullptr, "x", 1, 0), -1);
    EXPECT_EQ(_netend_write(&e.ne, "x", 0, 0), 0);
    ASSERT_EQ(_netend_write(&e.ne, full.data(), 8192, 0), 0);
    EXPECT_EQ(NETEND_GetOutputLen(&e.ne), 8192u);
    // At the mark: refused without force, appended (and grown) with -1.
    EXPECT_EQ(_netend_write(&e.ne, "b", 1, 0), 0);
    EXPECT_EQ(NETEND_GetOutputLen(&e.ne), 8192u);
    EXPECT_EQ(_netend_write(&e.ne, "b", 1, -1), 0);
    EXPECT_EQ(NETEND_GetOutputLen(&e.ne), 8193u);
    EXPECT_EQ(e.ne.out.capacity, 8193u);  // exactly what is needed

    // Data moved to the front when the total fits but the tail does not.
    Netend n2;
    NETEND_Init(&n2);
    NETEND_SetType(&n2, NETEND_KIND_NONE);
    std::string half(6000, 'c');
    _netend_write(&n2, half.data(), 6000, 0);
    n2.out.offset = 4000;  // as after partial writes
    n2.out.length = 2000;
    ASSERT_EQ(_netend_write(&n2, half.data(), 5000, 0), 0);
    EXPECT_EQ(n2.out.offset, 0u);
    EXPECT_EQ(n2.out.length, 7000u);
    EXPECT_EQ(n2.out.capacity, 8192u);
    // Doubling growth when the buffer says so.
    n2.out.flags |= VBUF_FLAG_DOUBLE;
    ASSERT_EQ(_netend_write(&n2, half.data(), 3000, -1), 0);
    EXPECT_EQ(n2.out.capacity, 16384u);
    NETEND_Fini(&n2);
}

TEST(Netend, ForwardMovesOnlyTheFreeTail)
{
    Netend from, to;
    NETEND_Init(&from);
    NETEND_Init(&to);
    NETEND_SetType(&from, NETEND_KIND_NONE);
    NETEND_SetType(&to, NETEND_KIND_NONE);
    std::string data(3000, 'd');
    std::memcpy(from.in.block, data.data(), data.size());
    from.in.length = 3000;
    to.out.length = 8092;  // 100 bytes free after the data
    EXPECT_EQ(NETEND_Forward(&from, &to, 5000), 100);
    EXPECT_EQ(from.in.length, 2900u);
    EXPECT_EQ(to.out.length, 8192u);
    EXPECT_EQ(NETEND_Forward(&from, &to, 5000), 0);
    EXPECT_EQ(NETEND_Forward(nullptr, &to, 1), -1);
    NETEND_Fini(&from);
    NETEND_Fini(&to);
}

TEST(Netend, EndComesOnlyWhenEverythingWasDelivered)
{
    PollLoop loop;
    FdEnd a(loop.get()), b(loop.get());
    a.ne.peer = &b.ne;
    b.ne.peer = &a.ne;
    a.ne.flags |= NETEND_F_PULL;
    b.ne.flags |= NETEND_F_PULL;
    a.Put("last words");
    ASSERT_EQ(NETEND_OnEvent(&a.ne, 1), 0);
    EXPECT_EQ(a.Input(), "last words");
    // The client's end of the pair closes: 0 bytes read is -31.
    close(a.sv[1]);
    a.sv[1] = -1;
    EXPECT_EQ(NETEND_OnEvent(&a.ne, 1), RC_PEER_CLOSED);
    NETEND_Close(&a.ne);
    EXPECT_EQ(NETEND_AddPollerEvent(&a.ne, 1), -1);
    // b still owes the forwarded bytes: it pulls and writes them first.
    EXPECT_EQ(NETEND_OnEvent(&b.ne, 4), 0);
    EXPECT_EQ(NETEND_OnEvent(&b.ne, 4), RC_STOP);
    char buf[32];
    ASSERT_EQ(read(b.sv[1], buf, sizeof(buf)), 10);
    EXPECT_EQ(std::string(buf, 10), "last words");
    // Without a peer the end comes as soon as the output is empty.
    b.ne.peer = nullptr;
    EXPECT_EQ(NETEND_OnEvent(&b.ne, 0), RC_STOP);
}

namespace {

int g_hook_result = 0;
int g_hook_calls = 0;
std::string g_hook_saw;
int _hook(Netend *ne)
{
    g_hook_calls++;
    g_hook_saw.assign(reinterpret_cast<char *>(VBUF_GetData(&ne->in)), ne->in.length);
    return g_hook_result;
}

}  // namespace

TEST(Netend, InputHookHoldsAndAHeldFullBufferFails)
{
    PollLoop loop;
    FdEnd a(loop.get()), b(loop.get());
    a.ne.peer = &b.ne;
    b.ne.peer = &a.ne;
    NETEND_SetInputHook(&a.ne, _hook);
    g_hook_calls = 0;
    g_hook_result = 1;
    a.Put("GET / HT");
    ASSERT_EQ(NETEND_OnEvent(&a.ne, 1), 0);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_TRUE(a.ne.flags & NETEND_F_HELD);
    char buf[16];
    EXPECT_EQ(NETEND_Read(&a.ne, buf, sizeof(buf)), 0);  // held input is not given out
    // A hook that never decides: the buffer fills and the endpoint fails,
    // even when one read fills it at once.
    a.Put(std::string(9000, 'x'));
    EXPECT_EQ(NETEND_OnEvent(&a.ne, 1), RC_FULL);
    EXPECT_EQ(g_hook_calls, 2);  // the hook saw the piece that filled the buffer
    // A hook that fails fails the event with -1.
    g_hook_result = -5;
    a.ne.in.length = 0;
    EXPECT_EQ(NETEND_OnEvent(&a.ne, 1), -1);
    // Released: the input is read out and more is asked for.
    g_hook_result = 0;
    a.ne.in.length = 0;
    std::string drain(20000, 0);
    while (read(a.sv[0], drain.data(), drain.size()) > 0) {}
    a.Put("ok");
    ASSERT_EQ(NETEND_OnEvent(&a.ne, 1), 0);
    EXPECT_FALSE(a.ne.flags & NETEND_F_HELD);
    EXPECT_EQ(NETEND_Read(&a.ne, buf, sizeof(buf)), 2);
}

TEST(Netend, ProxyHeaderIsBuiltByteForByte)
{
    // 192.0.2.7:40000 -> 10.0.0.1:8080, network order.
    Netend ne;
    NETEND_Init(&ne);
    NETEND_SetType(&ne, NETEND_KIND_NONE);
    _netend_write(&ne, "client bytes", 12, 0);
    ASSERT_EQ(NETEND_AddProxyHeader(&ne, htonl(0xC0000207), htonl(0x0A000001), htons(40000), htons(8080)), 0);
    const std::string want = kSig + std::string("\x21\x11\x00\x0C", 4) + kAddrs + "client bytes";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(VBUF_GetData(&ne.out)), ne.out.length), want);
    NETEND_Fini(&ne);

    uint8_t h[16];
    PROXY_BuildV2Header(h, 1, 1, 1, 12);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h), 16), kSig + std::string("\x21\x11\x00\x0C", 4));
    EXPECT_EQ(PROXY_CheckV2Sig(h, 12), 1);
    EXPECT_EQ(PROXY_CheckV2Sig(h, 11), 0);
    h[3] = 0;
    EXPECT_EQ(PROXY_CheckV2Sig(h, 16), 0);
}

TEST(Netend, ProxyHeaderIsTakenInEverySplit)
{
    const std::string stream = _header(0x11, 12, kAddrs) + "payload";
    for (size_t cut = 1; cut < stream.size(); cut++) {
        PollLoop loop;
        FdEnd e(loop.get());
        e.ne.flags |= NETEND_F_PROXY_EXPECT;
        NETEND_SetInputHook(&e.ne, _hook);
        g_hook_calls = 0;
        g_hook_result = 0;
        e.Put(stream.substr(0, cut));
        ASSERT_EQ(NETEND_OnEvent(&e.ne, 1), 0) << cut;
        if (cut < 28) {
            EXPECT_TRUE(e.ne.flags & NETEND_F_HELD) << cut;
            EXPECT_EQ(g_hook_calls, 0) << cut;  // the hook never sees part of a header
        }
        e.Put(stream.substr(cut));
        ASSERT_EQ(NETEND_OnEvent(&e.ne, 1), 0) << cut;
        EXPECT_EQ(e.Input(), "payload") << cut;
        EXPECT_TRUE(e.ne.flags & NETEND_F_PROXY_TAKEN) << cut;
        EXPECT_EQ(e.ne.proxy_src_ip, htonl(0xC0000207));
        EXPECT_EQ(e.ne.proxy_dst_ip, htonl(0x0A000001));
        EXPECT_EQ(e.ne.proxy_src_port, htons(40000));
        EXPECT_EQ(e.ne.proxy_dst_port, htons(8080));
        EXPECT_EQ(g_hook_saw, "payload") << cut;
    }
}

TEST(Netend, ProxyReceptionTable)
{
    struct Case {
        const char *name;
        std::string first, second;
        int result;         // of the event after the second piece
        std::string input;  // left in the input
        bool taken;
    } cases[] = {
        {"not a signature prefix flows as data", "abc", "", 0, "abc", false},
        {"a signature after data stays data", "hi", kSig + "xyz", 0, "hi" + kSig + "xyz", false},
        {"IPv6 is refused", _header(0x21, 36, std::string(36, 0)), "", -1, "", false},
        {"IPv6 refused before its addresses come", _header(0x21, 36, ""), "", -1, "", false},
        {"a short address block", _header(0x11, 8, std::string(8, 1)), "", -1, "", false},
        {"length 20 consumes 36 bytes", _header(0x11, 20, kAddrs + std::string(8, 'z')), "tail", 0, "tail", true},
        {"the last addresses come later", _header(0x11, 12, kAddrs.substr(0, 8)), kAddrs.substr(8), 0, "", true},
    };
    for (const Case &c : cases) {
        PollLoop loop;
        FdEnd e(loop.get());
        e.ne.flags |= NETEND_F_PROXY_EXPECT;
        e.Put(c.first);
        int r = NETEND_OnEvent(&e.ne, 1);
        if (!c.second.empty() && r == 0) {
            e.Put(c.second);
            r = NETEND_OnEvent(&e.ne, 1);
        }
        EXPECT_EQ(r, c.result) << c.name;
        if (r == 0) {
            EXPECT_EQ(e.Input(), c.input) << c.name;
        }
        EXPECT_EQ((e.ne.flags & NETEND_F_PROXY_TAKEN) != 0, c.taken) << c.name;
    }
    uint32_t used = 0;
    ProxyV2Addr a{};
    EXPECT_EQ(PROXY_ParseV2(_header(0x21, 36, "").data(), 16, &a, &used), RC_NOT_SUPPORT);
    EXPECT_EQ(PROXY_ParseV2(_header(0x11, 8, "").data(), 16, &a, &used), RC_NOT_COMPLETE);
}

TEST(Netend, PausedWritesLeaveTheWriteBitOut)
{
    PollLoop loop;
    FdEnd e(loop.get());
    NETEND_PauseWrite(&e.ne);
    EXPECT_TRUE(e.ne.flags & NETEND_F_PAUSED);
    EXPECT_EQ(NETEND_AddPollerEvent(&e.ne, 4), 0);  // nothing left to add
    NETEND_ResumeWrite(&e.ne);
    EXPECT_FALSE(e.ne.flags & NETEND_F_PAUSED);
    NETEND_SetAutoForward(&e.ne, 1);
    EXPECT_TRUE(e.ne.flags & NETEND_F_PULL);
    NETEND_SetAutoForward(&e.ne, 0);
    EXPECT_FALSE(e.ne.flags & NETEND_F_PULL);
    // Flush: one write of what is pending.
    _netend_write(&e.ne, "flush me", 8, 0);
    EXPECT_EQ(NETEND_Flush(&e.ne), 8);
    EXPECT_EQ(NETEND_GetOutputLen(&e.ne), 0u);
    char buf[16];
    EXPECT_EQ(read(e.sv[1], buf, sizeof(buf)), 8);
}

// --- whole spliced pairs ------------------------------------------------------

namespace {

// The owner of a pair, as the relay will be: events go to NETEND_OnEvent;
// a failure or the end closes that side, and the pair ends when the other
// side has nothing more to deliver.
struct Splice {
    Netend a{}, b{};  // a faces the client, b the server
    bool torn = false;
    int end_result[2] = {0, 0};
    uint32_t max_in = 0, max_out = 0;

    Splice()
    {
        NETEND_Init(&a);
        NETEND_Init(&b);
        a.peer = &b;
        b.peer = &a;
        a.flags |= NETEND_F_PULL;
        b.flags |= NETEND_F_PULL;
    }
    ~Splice()
    {
        NETEND_Close(&a);
        NETEND_Close(&b);
        NETEND_Fini(&a);
        NETEND_Fini(&b);
    }
    void Event(Netend *ne, int events)
    {
        if (torn || NETEND_IsClosed(ne)) return;
        int r = -1;
        if (!(events & (8 | 0x80000000))) {
            // A hang-up without an error still has bytes to read first.
            if (events & 16) events |= 1;
            r = NETEND_OnEvent(ne, events);
        }
        Watch();
        if (r >= 0) return;
        end_result[ne == &a ? 0 : 1] = r;
        NETEND_Close(ne);
        Netend *o = ne->peer;
        if (!NETEND_IsOpen(o) || (o->out.length == 0 && ne->in.length == 0)) {
            NETEND_Close(o);
            torn = true;
        }
    }
    void Watch()
    {
        for (Netend *n : {&a, &b}) {
            max_in = std::max(max_in, static_cast<uint32_t>(n->in.length));
            max_out = std::max(max_out, static_cast<uint32_t>(n->out.length));
        }
    }
    static int FdEvent(MyPoll *, int, uint32_t events, void *user)
    {
        Netend *ne = nullptr;
        std::memcpy(&ne, user, sizeof(ne));
        static_cast<Splice *>(ne->user)->Event(ne, static_cast<int>(events));
        return 0;
    }
    // A socket pair whose first end the endpoint runs on the loop; the
    // application gets the other end.
    void BindFd(Netend *ne, MyPoll *p, StreamApp *app)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        NETEND_SetType(ne, NETEND_KIND_FD);
        NETEND_SetFd(ne, sv[0]);
        ne->poller = p;
        ne->user = this;
        unsigned char h[MYPOLL_USER_SIZE] = {};
        std::memcpy(h, &ne, sizeof(ne));
        ASSERT_EQ(MyPoll_SetEvent(p, sv[0], 1 | 4, FdEvent, h), 0);
        StreamApp_BindFd(app, sv[1]);
    }
};

}  // namespace

TEST(NetendPair, SocketPairsSlowServerKeepsBuffersWithinMarks)
{
    PollLoop loop;
    Splice s;
    StreamApp client, server;
    s.BindFd(&s.a, loop.get(), &client);
    s.BindFd(&s.b, loop.get(), &server);
    client.data = StreamApp_Random(3 << 20, 1);
    server.data = StreamApp_Random(2 << 20, 2);
    server.read_per_tick = 16384;  // slow: 16 KiB a millisecond
    client.read_per_tick = 4096;   // slower still, so the server ends first
    loop.every_tick = [&] {
        client.Step();
        server.Step();
        // The server ends once it has everything; the client must still
        // get all that was forwarded before its side ends.
        if (server.got == client.data.size() && server.sent == server.data.size() && !server.closed) {
            server.closed = true;
            server.close();
        }
    };
    ASSERT_TRUE(loop.RunUntil([&] { return s.torn && client.eof; }, 20000))
        << "client got " << client.got << " server got " << server.got;
    EXPECT_EQ(server.got, client.data.size());
    EXPECT_EQ(server.rx.Hex(), StreamApp_Sha(client.data));
    EXPECT_EQ(client.got, server.data.size());
    EXPECT_EQ(client.rx.Hex(), StreamApp_Sha(server.data));
    EXPECT_LE(s.max_in, 8192u);
    EXPECT_LE(s.max_out, 8192u);
    EXPECT_EQ(s.end_result[1], RC_PEER_CLOSED);
    EXPECT_EQ(s.end_result[0], RC_STOP);  // the client side ended only after the drain
    client.close();
}

namespace {

// Endpoints of kind 1 whose changes of registered interest are counted:
// each is a system call on the loop's back end, and a stream that flows
// freely should cost none per chunk.
struct InterestCounter {
    static inline const NetendOps *fd_ops = nullptr;
    static inline int changes = 0;
    static inline NetendOps counting{};

    static int Control(Netend *ne, int op, int *events)
    {
        if (op == NETEND_OP_CLOSE) return fd_ops->control(ne, op, events);
        const MyPollFd *e = mypoll_entry(ne->poller, ne->fd);
        const uint32_t before = e ? e->events : 0;
        const int r = fd_ops->control(ne, op, events);
        if (e && e->events != before) changes++;
        return r;
    }
    static void Wrap(Netend *ne)
    {
        fd_ops = ne->ops;
        counting = *ne->ops;
        counting.control = Control;
        ne->ops = &counting;
    }
};

}  // namespace

TEST(NetendPair, AStreamThatFlowsFreelyKeepsItsInterestRegistered)
{
    // One 8 KiB chunk a tick, which the receiving application drains on the
    // same tick: no write ever has to wait, in either direction.
    struct Case {
        const char *name;
        bool to_server;
    };
    for (const Case &c : {Case{"client to server", true}, Case{"server to client", false}}) {
        PollLoop loop;
        Splice s;
        StreamApp client, server;
        s.BindFd(&s.a, loop.get(), &client);
        s.BindFd(&s.b, loop.get(), &server);
        InterestCounter::Wrap(&s.a);
        InterestCounter::Wrap(&s.b);
        InterestCounter::changes = 0;
        StreamApp &from = c.to_server ? client : server;
        StreamApp &to = c.to_server ? server : client;
        from.data = StreamApp_Random(64 * 8192, 9);
        int budget = 0;
        auto send = from.send;
        from.send = [&budget, send](const void *d, int n) {
            const int r = send(d, std::min(n, budget));
            if (r > 0) budget -= r;
            return r;
        };
        loop.every_tick = [&] {
            budget = 8192;
            client.Step();
            server.Step();
        };
        ASSERT_TRUE(loop.RunUntil([&] { return to.got == from.data.size(); }, 60000)) << c.name << ": got " << to.got;
        EXPECT_EQ(to.rx.Hex(), StreamApp_Sha(from.data)) << c.name;
        // Before, every chunk dropped and re-added read interest on one side
        // and added and dropped write interest on the other: about 256 here.
        EXPECT_LE(InterestCounter::changes, 4) << c.name;
        client.close();
        server.close();
    }
}

namespace {

KcpConn *g_relay_child = nullptr;
int _kcp_accept(KcpConn *c, int event, KcpAcceptEntry *)
{
    if (event == KCP_SE_CONNECTED) g_relay_child = c;
    return 0;
}

void _kcp_event(uint64_t, KcpConn *c, int events)
{
    auto *ne = static_cast<Netend *>(KCP_GetUser(c));
    static_cast<Splice *>(ne->user)->Event(ne, events);
}

void _tune(KcpConn *c)
{
    KCP_SetStream(c);
    ikcp_wndsize(c, 1024, 1024);
    ikcp_nodelay(c, 1, 10, 2, 1);
}

}  // namespace

TEST(NetendPair, ReliableUdpToSocketOnTheLinkSimulator)
{
    linksim::LinkConfig cfg;
    cfg.delay_us = 2000;
    cfg.loss = 0.01;
    cfg.mtu = 1400;
    kcptest::Pair p(cfg, cfg, 7);
    g_relay_child = nullptr;
    KcpConn *l = KCP_Listen(&p.b.ctx, 2, nullptr);
    KCP_SetStateCallback(l, _kcp_accept);
    KcpConn *app = KCP_Create(&p.a.ctx, nullptr);
    _tune(app);
    ASSERT_EQ(KCP_Connect(app, 2), 0);
    ASSERT_TRUE(p.RunUntil([] { return g_relay_child != nullptr; }, 3000));
    ASSERT_TRUE(p.RunUntil([&] { return KCP_GetState(app) == KCP_STATE_ESTABLISHED; }, 3000));

    PollLoop loop;
    Splice s;
    StreamApp client, server;
    _tune(g_relay_child);
    KCP_SetStateCallback(g_relay_child, nullptr);
    NETEND_SetType(&s.a, NETEND_KIND_KCP);
    NETEND_SetHandle(&s.a, g_relay_child);
    s.a.user = &s;
    KCP_SetUser(g_relay_child, &s.a);
    KCP_SetEventCallback(g_relay_child, _kcp_event);
    KCP_SetEvents(g_relay_child, 1 | 4);
    s.BindFd(&s.b, loop.get(), &server);
    client.send = [app](const void *d, int n) {
        if (ikcp_waitsnd(app) > 512) return 0;
        int r = KCP_Send(app, d, n);
        return r < 0 ? 0 : r;
    };
    client.recv = [app](void *d, int n) {
        int r = KCP_Recv(app, d, n);
        return r < 0 ? 0 : r;  // the end shows as all bytes received
    };
    client.close = [] {};
    client.data = StreamApp_Random(1 << 20, 3);
    server.data = StreamApp_Random(1 << 20, 4);
    server.read_per_tick = 32768;
    loop.every_tick = [&] {
        for (int i = 0; i < 10; i++) p.Step();  // 10 ms of link time per loop tick
        client.Step();
        server.Step();
        // The server closes first, once it has all: everything it sent and
        // the relay forwarded must still reach the client.
        if (server.got == client.data.size() && server.sent == server.data.size() && !server.closed) {
            server.closed = true;
            server.close();
        }
    };
    ASSERT_TRUE(loop.RunUntil([&] { return s.torn && client.got == server.data.size(); }, 30000))
        << "client got " << client.got << " server got " << server.got;
    EXPECT_EQ(server.rx.Hex(), StreamApp_Sha(client.data));
    EXPECT_EQ(client.rx.Hex(), StreamApp_Sha(server.data));
    EXPECT_EQ(s.end_result[1], RC_PEER_CLOSED);
    EXPECT_LE(s.max_in, 8192u);
    EXPECT_LE(s.max_out, 8192u);
    KCP_Close(app);
    p.Run(50);
}

namespace {

int _conn_event(Conn *c, int events, void *)
{
    Netend *ne = nullptr;
    std::memcpy(&ne, c->argument, sizeof(ne));
    static_cast<Splice *>(ne->user)->Event(ne, events);
    return 0;
}

// A TLS session over a TCP pair, handshake done: the test plays the client
// and Bind runs the server's end as the splice's client-facing endpoint.
struct TlsFront {
    TempDir dir;
    SSL_CTX *sctx = nullptr;
    int cfd = -1, sfd = -1;
    SSL *client_ssl = nullptr, *server_ssl = nullptr;

    TlsFront()
    {
        sctx = TlsTest_ServerCtx(dir);
        TlsTest_TcpPair(&cfd, &sfd);
        client_ssl = TlsUtl_NewSsl(nullptr);
        server_ssl = TlsUtl_NewSsl(sctx);
        TlsUtl_SetFd(client_ssl, cfd);
        TlsUtl_SetFd(server_ssl, sfd);
        TlsTest_Handshake(client_ssl, server_ssl);
    }
    ~TlsFront()
    {
        TlsUtl_Close(client_ssl);
        TlsUtl_FreeCtx(sctx);
    }
    void Bind(Splice *s, MyPoll *p)
    {
        Conn *c = CONN_Create(CONN_KIND_TLS);
        CONN_SetFd(c, sfd);
        CONN_SetHandle(c, server_ssl);
        CONN_SetPoller(c, p);
        NETEND_SetType(&s->a, NETEND_KIND_CONN);
        NETEND_SetHandle(&s->a, c);
        s->a.user = s;
        unsigned char arg[CONN_ARG_SIZE] = {};
        Netend *pa = &s->a;
        std::memcpy(arg, &pa, sizeof(pa));
        ASSERT_EQ(CONN_SetEvent(c, 1 | 4, _conn_event, arg), 0);
    }
};

}  // namespace

TEST(NetendPair, TlsClientToSocketServer)
{
    TlsFront tls;
    SSL *client_ssl = tls.client_ssl;
    PollLoop loop;
    Splice s;
    StreamApp client, server;
    tls.Bind(&s, loop.get());
    s.BindFd(&s.b, loop.get(), &server);
    client.send = [client_ssl](const void *d, int n) {
        int r = TlsUtl_Write(client_ssl, d, n);
        return r < 0 ? 0 : r;
    };
    client.recv = [client_ssl](void *d, int n) {
        int r = TlsUtl_Read(client_ssl, d, n);
        if (r == -11) return 0;
        return r <= 0 ? -1 : r;
    };
    client.close = [client_ssl] { TlsUtl_Shutdown(client_ssl); };
    client.data = StreamApp_Random(2 << 20, 5);
    server.data = StreamApp_Random(2 << 20, 6);
    server.read_per_tick = 65536;
    loop.every_tick = [&] {
        client.Step();
        server.Step();
        // This time the client ends first, once both have everything.
        if (server.got == client.data.size() && client.got == server.data.size() && !client.closed) {
            client.closed = true;
            client.close();
        }
    };
    ASSERT_TRUE(loop.RunUntil([&] { return s.torn && server.eof; }, 20000))
        << "client got " << client.got << " server got " << server.got;
    EXPECT_EQ(s.end_result[0], -1);  // close_notify reads as the end
    EXPECT_EQ(server.rx.Hex(), StreamApp_Sha(client.data));
    EXPECT_EQ(client.rx.Hex(), StreamApp_Sha(server.data));
    EXPECT_LE(s.max_in, 8192u);
    EXPECT_LE(s.max_out, 8192u);
}

TEST(NetendPair, TlsBytesDecryptedBeyondTheRoomStillReachTheServer)
{
    // A TLS record larger than the endpoint's room leaves decrypted bytes
    // inside the session, which no socket event announces once the socket
    // itself is empty. The records below are all on the socket before the
    // first event, so that the reads of that event fill the room exactly
    // until the event's last read, after which a piece of the final record
    // is left decrypted and the client has nothing more to send.
    struct Case {
        const char *name;
        uint32_t room;  // the TLS side's input mark
        std::vector<int> records;
        size_t server_read_per_tick;
    } cases[] = {
        {"whole-room records, then one of two rooms", 8192, {8192, 8192, 8192, 16384}, 1 << 20},
        {"quarter-size room", 4096, {4096, 4096, 4096, 16384}, 1 << 20},
        {"a room that is no power of two", 5000, {5000, 5000, 5000, 16384}, 1 << 20},
        {"records of two rooms", 8192, {16384, 16384, 16384}, 1 << 20},
        {"records smaller than the room", 8192, {1000, 3000, 16384}, 1 << 20},
        {"a slow server keeps the room full", 8192, {16384, 16384, 16384, 16384, 8193}, 1024},
    };
    for (const Case &c : cases) {
        TlsFront tls;
        SSL *client_ssl = tls.client_ssl, *server_ssl = tls.server_ssl;
        const int cfd = tls.cfd, sfd = tls.sfd;
        PollLoop loop;
        Splice s;
        StreamApp server;
        tls.Bind(&s, loop.get());
        s.a.in_mark = c.room;
        s.BindFd(&s.b, loop.get(), &server);
        server.read_per_tick = c.server_read_per_tick;
        loop.every_tick = [&] { server.Step(); };
        // Both sides have reported themselves writable: the server side
        // takes input straight through from the first read on.
        ASSERT_TRUE(
            loop.RunUntil([&] { return (s.a.flags & NETEND_F_WRITABLE) && (s.b.flags & NETEND_F_WRITABLE); }, 5000))
            << c.name;

        size_t total = 0;
        for (int n : c.records) total += static_cast<size_t>(n);
        const std::vector<uint8_t> data = StreamApp_Random(total, 7);
        // Corked, so that the records leave together, and all of them on
        // the server's socket before the loop runs again.
        int on = 1, off_ = 0;
        ASSERT_EQ(setsockopt(cfd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)), 0);
        const uint64_t wire_before = BIO_number_written(SSL_get_wbio(client_ssl));
        size_t off = 0;
        for (int n : c.records) {
            ASSERT_EQ(TlsUtl_Write(client_ssl, data.data() + off, n), n) << c.name;  // one record each
            off += static_cast<size_t>(n);
        }
        const int wire = static_cast<int>(BIO_number_written(SSL_get_wbio(client_ssl)) - wire_before);
        ASSERT_EQ(setsockopt(cfd, IPPROTO_TCP, TCP_CORK, &off_, sizeof(off_)), 0);
        int queued = 0;
        for (int i = 0; i < 5000 && queued < wire; i++) {
            pollfd p{sfd, POLLIN, 0};
            poll(&p, 1, 1);
            ASSERT_EQ(ioctl(sfd, FIONREAD, &queued), 0);
        }
        ASSERT_EQ(queued, wire) << c.name;
        const bool all = loop.RunUntil([&] { return server.got == total; }, 10000);
        EXPECT_TRUE(all) << c.name << ": server got " << server.got << " of " << total << ", "
                         << TlsUtl_Pending(server_ssl) << " left decrypted in the session";
        EXPECT_EQ(server.rx.Hex(), StreamApp_Sha(data)) << c.name;
        EXPECT_LE(s.max_in, c.room) << c.name;
        EXPECT_LE(s.max_out, 8192u) << c.name;
    }
}

TEST(Netend, ReliableUdpMessageLargerThanTheRoomWaitsForRoom)
{
    kcptest::Pair p;
    g_relay_child = nullptr;
    KcpConn *l = KCP_Listen(&p.b.ctx, 3, nullptr);
    KCP_SetStateCallback(l, _kcp_accept);
    KcpConn *sender = KCP_Create(&p.a.ctx, nullptr);
    ASSERT_EQ(KCP_Connect(sender, 3), 0);
    ASSERT_TRUE(p.RunUntil([] { return g_relay_child != nullptr; }, 3000));
    KCP_SetStateCallback(g_relay_child, nullptr);

    Netend ne, spare;
    NETEND_Init(&ne);
    NETEND_Init(&spare);
    NETEND_SetType(&spare, NETEND_KIND_NONE);
    NETEND_SetType(&ne, NETEND_KIND_KCP);
    NETEND_SetHandle(&ne, g_relay_child);
    ne.peer = &spare;
    ne.in.length = 6000;  // 2192 bytes of room left
    std::string msg(3000, 'm');
    ASSERT_EQ(KCP_Send(sender, msg.data(), 3000), 3000);  // one message
    ASSERT_TRUE(p.RunUntil([] { return ikcp_peeksize(g_relay_child) > 0; }, 3000));
    EXPECT_EQ(NETEND_OnEvent(&ne, 1), 0);
    EXPECT_EQ(ne.in.length, 6000u);  // nothing taken, nothing lost
    EXPECT_EQ(ikcp_peeksize(g_relay_child), 3000);
    ne.in.length = 0;
    EXPECT_EQ(NETEND_OnEvent(&ne, 1), 0);
    EXPECT_EQ(ne.in.length, 3000u);
    NETEND_Close(&ne);
    NETEND_Fini(&ne);
    NETEND_Fini(&spare);
    KCP_Close(sender);
    p.Run(50);
}

TEST(Netend, UserTcpCountsOfElevenOrTwelveBytesAreBytes)
{
    UtcpStack stack{};
    ASSERT_EQ(UTCP_Init(&stack), 0);
    UtcpHandle *h = UTCP_Socket(&stack, 2);
    ASSERT_NE(h, nullptr);
    Netend ne, spare;
    NETEND_Init(&ne);
    NETEND_Init(&spare);
    NETEND_SetType(&spare, NETEND_KIND_NONE);
    NETEND_SetType(&ne, NETEND_KIND_UTCP);
    NETEND_SetHandle(&ne, h);
    ne.peer = &spare;

    // 11 bytes waiting (EAGAIN's value) are read as 11 bytes; an empty queue
    // is "nothing now", not an error.
    MBuf *m = MBUF_CreateFromBuf(64, "eleven byte", 11, 0);
    ASSERT_NE(m, nullptr);
    m->qnext = nullptr;
    h->recvq.first = h->recvq.last = m;
    h->recv_count = 1;
    EXPECT_EQ(NETEND_OnEvent(&ne, 1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(VBUF_GetData(&ne.in)), ne.in.length), "eleven byte");
    EXPECT_EQ(NETEND_OnEvent(&ne, 1), 0);
    EXPECT_EQ(ne.in.length, 11u);

    // 12 bytes (ENOMEM's value) accepted are 12 bytes written; a full send
    // queue is "nothing now".
    _netend_write(&ne, "twelve bytes", 12, 0);
    EXPECT_EQ(NETEND_Flush(&ne), 12);
    std::string lots(4096, 'x');
    int r = 1;
    for (int i = 0; i < 10000 && r > 0; i++) r = ne.ops->write(&ne, lots.data(), 4096);
    EXPECT_EQ(r, 0);

    NETEND_Close(&ne);  // UTCP_Close gives the handle back to the stack
    EXPECT_EQ(ne.handle, nullptr);
    NETEND_Fini(&ne);
    NETEND_Fini(&spare);
    UTCP_Fini(&stack);
}

namespace {

void _utcp_splice_event(UtcpHandle *h, int events, int, void **slots)
{
    auto *ne = static_cast<Netend *>(slots[0]);
    int ev = 0;
    if (events & UTCP_READABLE) ev |= MYPOLL_EV_READ;
    if (events & UTCP_WRITABLE) ev |= MYPOLL_EV_WRITE;
    if (events & UTCP_ERROR) ev |= (h->status & UTCP_ST_ERROR) ? MYPOLL_EV_CLOSE : MYPOLL_EV_HUP;
    static_cast<Splice *>(ne->user)->Event(ne, ev);
}

void _bind_utcp(Splice *s, Netend *ne, UtcpHandle *h)
{
    NETEND_SetType(ne, NETEND_KIND_UTCP);
    NETEND_SetHandle(ne, h);
    ne->user = s;
    UTCP_SetUserData(h, 0, ne);
    UTCP_SetCallback(h, _utcp_splice_event);
    UTCP_SetEvent(h, UTCP_READABLE | UTCP_WRITABLE);
}

void _app_on_utcp(StreamApp *app, UtcpHandle *h)
{
    app->send = [h](const void *d, int n) {
        int r = UTCP_SendEx(h, d, static_cast<uint32_t>(n));
        return r < 0 ? 0 : r;
    };
    app->recv = [h](void *d, int n) {
        int r = UTCP_RecvEx(h, d, static_cast<uint32_t>(n));
        if (r > 0) return r;
        return h->state == UTCP_CLOSEWAIT || h->state == UTCP_LASTACK || h->state == UTCP_CLOSED ? -1 : 0;
    };
    app->close = [h] { UTCP_Close(h); };
}

}  // namespace

TEST(NetendPair, UserTcpBackToBack)
{
    utcptest::Pair p;
    // The relay's stack is a: a client on b connects to it at port 80, and
    // a connects on to the server on b at port 81.
    auto [relay_client_side, client_h] = p.Connect(80);
    ASSERT_TRUE(relay_client_side && client_h);
    UtcpHandle *srv_listener = UTCP_Socket(&p.b.s, 2);
    UtcpAddr any{2, {}};
    ASSERT_EQ(UTCP_Bind(srv_listener, &any, htons(81)), 0);
    ASSERT_EQ(UTCP_Listen(srv_listener, 16), 0);
    utcptest::Pair::Watch(srv_listener, &p.b);
    UtcpHandle *relay_server_side = UTCP_Socket(&p.a.s, 2);
    UtcpAddr to = p.b.Addr();
    ASSERT_EQ(UTCP_Connect(relay_server_side, &to, htons(81)), 0);
    UtcpHandle *server_h = nullptr;
    ASSERT_TRUE(p.RunUntil(
        [&] {
            if (!server_h) server_h = UTCP_Accept(srv_listener);
            return server_h && relay_server_side->state == UTCP_ESTABLISHED;
        },
        10000000));

    Splice s;
    _bind_utcp(&s, &s.a, relay_client_side);
    _bind_utcp(&s, &s.b, relay_server_side);
    StreamApp client, server;
    _app_on_utcp(&client, client_h);
    _app_on_utcp(&server, server_h);
    client.data = StreamApp_Random(512 << 10, 31);
    server.data = StreamApp_Random(512 << 10, 32);
    server.read_per_tick = 2048;  // a slow server
    p.on_step = [&] {
        client.Step();
        server.Step();
        s.Watch();
        if (server.got == client.data.size() && server.sent == server.data.size() && !server.closed) {
            server.closed = true;
            server.close();
        }
    };
    ASSERT_TRUE(p.RunUntil([&] { return s.torn && client.eof; }, 600000000))
        << "client got " << client.got << ", server got " << server.got;
    p.on_step = nullptr;
    EXPECT_EQ(server.rx.Hex(), StreamApp_Sha(client.data));
    EXPECT_EQ(client.rx.Hex(), StreamApp_Sha(server.data));
    EXPECT_EQ(s.end_result[1], RC_PEER_CLOSED);  // the FIN, after the queued bytes
    // The client side ends with the pair (0) when its output had gone out
    // already, else by itself once drained (-18).
    EXPECT_TRUE(s.end_result[0] == 0 || s.end_result[0] == RC_STOP) << s.end_result[0];
    EXPECT_LE(s.max_in, 8192u);
    EXPECT_LE(s.max_out, 8192u);
    UTCP_Close(client_h);
    UTCP_Close(srv_listener);
    UTCP_Close(p.listener);
}
