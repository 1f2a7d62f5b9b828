// The relay service on the loopback of a network namespace the test makes,
// one poll-loop thread: TCP to TCP in bulk, a server that ends first, a
// slow server, PROXY v2 both ways, a TLS listener with its self-signed
// certificate in front of a TLS server, reliable-UDP clients with and
// without a target in their connect data, the owner's event sequences and
// verdicts, and the idle time-out on the reliable-UDP context's clock.
#include "transport/netend_relay.h"

#include "common/err_site.h"
#include "common/netns.h"
#include "common/poll_loop.h"
#include "common/stream_app.h"
#include "common/temp_dir.h"
#include "common/tls_pair.h"
#include "common/tun_pump.h"
#include "tests/transport/kcp_pair.h"

#include "base/err_utl.h"
#include "sys/socket_utl.h"
#include "sys/time_utl.h"
#include "sys/tls_utl.h"
#include "transport/kcp_conn.h"
#include "transport/kcp_ctx.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const bool kPipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

const uint32_t kLo = htonl(INADDR_LOOPBACK);

// Runs body on a thread of its own inside a new network namespace: "" when
// it ran, else why not.
std::string _in_netns(const std::function<void()> &body)
{
    std::string why;
    std::thread t([&] {
        why = NETNS_EnterNew();
        if (why.empty()) body();
    });
    t.join();
    return why;
}

#define RUN_IN_NETNS(...)                                \
    do {                                                 \
        const std::string why_ = _in_netns(__VA_ARGS__); \
        if (!why_.empty()) GTEST_SKIP() << why_;         \
    } while (0)

// Every owner event of every session, in order.
struct Recorder {
    std::map<NerelaySession *, std::vector<int>> events;
    std::vector<std::vector<int>> ended;  // sequences of sessions that saw 6
    std::function<int(NerelaySession *, int, void *)> verdict;

    static Recorder *&Current()
    {
        static Recorder *r = nullptr;
        return r;
    }
    static int Callback(NerelaySession *s, int event, void *data)
    {
        Recorder *r = Current();
        r->events[s].push_back(event);
        int result = r->verdict ? r->verdict(s, event, data) : 0;
        if (event == VS_EV_CLOSED) {
            r->ended.push_back(r->events[s]);
            r->events.erase(s);
        }
        return result;
    }
};

// A listening TCP socket on loopback that accepts its clients on each tick.
struct Server {
    int listener = -1;
    uint16_t port = 0;  // network order
    std::vector<int> accepted;
    Server()
    {
        listener = Socket_TcpServer(kLo, 0);
        EXPECT_GE(listener, 0);
        Socket_SetNonBlock(listener, 1);
        port = htons(Socket_GetLocalPort(listener));
    }
    ~Server()
    {
        Socket_Close(listener);
        for (int fd : accepted) Socket_Close(fd);
    }
    int Accept()
    {
        int fd = Socket_Accept(listener, nullptr, nullptr);
        if (fd >= 0) {
            Socket_SetNonBlock(fd, 1);
            accepted.push_back(fd);
        }
        return fd;
    }
};

int _connect_to(uint16_t port_net)
{
    int fd = Socket_Create(AF_INET, SOCK_STREAM, 0);
    Socket_SetNonBlock(fd, 1);
    Socket_ConnectNB(fd, INADDR_LOOPBACK, ntohs(port_net));
    return fd;
}

struct RelayEnv {
    PollLoop loop;
    Nerelay relay;
    VsTable table;
    Recorder rec;
    RelayEnv()
    {
        NERELAY_Init(&relay, loop.get(), "relaytest");
        VS_InitTable(&table, 0);
        Recorder::Current() = &rec;
    }
    bool keep_tick = false;  // the per-tick step outlives the test's locals
    ~RelayEnv()
    {
        if (!keep_tick) loop.every_tick = nullptr;
        // Whatever is still running ends now.
        while (ListNode *n = LIST_First(&relay.sessions)) NERELAY_EndSession(LIST_ENTRY(n, NerelaySession, link));
        while (ListNode *n = LIST_First(&table.list)) {
            Vs *vs = LIST_ENTRY(n, Vs, link);
            if (vs->flags & VS_F_LISTENING) NERELAY_CloseService(&relay, vs, 0);
            loop.Run(5);
            VS_Del(&table, vs);
        }
        Recorder::Current() = nullptr;
    }
    Vs *Service(uint8_t type, uint16_t port = 0)
    {
        Vs *vs = VS_Add(&table, "svc", type);
        VS_SetListenAddr(vs, kLo, port);
        VS_SetRelayCallback(vs, Recorder::Callback);
        return vs;
    }
    void Target(Vs *vs, uint8_t type, uint16_t port, bool proxy = false)
    {
        Rs *rs = VS_AddRs(vs, nullptr, type, kLo, port);
        RSGROUP_EnableRs(rs, 1);
        if (proxy) rs->flags |= RS_F_PROXY;
    }
    void Watch(uint32_t *max_in, uint32_t *max_out)
    {
        LIST_FOREACH(&relay.sessions, n)
        {
            NerelaySession *s = LIST_ENTRY(n, NerelaySession, link);
            for (Netend *e : {&s->client, &s->server}) {
                *max_in = std::max(*max_in, static_cast<uint32_t>(e->in.length));
                *max_out = std::max(*max_out, static_cast<uint32_t>(e->out.length));
            }
        }
    }
};

// A working directory of the test's own, where a TLS listener keeps the
// certificate it makes, saved with a password known to the test.
struct TlsWorkDir {
    TempDir dir;
    InDir in{dir.path()};
    const int password_rc = SelfCert_SetDefaultPassword("tls-test");
};

// A relay with TLS listeners; the directory outlives the relay.
struct TlsRelayEnv : TlsWorkDir, RelayEnv {
    bool ready() const { return in.ok() && password_rc == 0; }
};

bool _contains(const std::vector<int> &v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

TEST(Nerelay, TcpToTcpInBulkAndTheServerEndsFirst)
{
    RUN_IN_NETNS([] {
        RelayEnv env;
        Server server_sock;
        Vs *vs = env.Service(VS_TYPE_TCP);
        env.Target(vs, RS_TYPE_TCP, server_sock.port);
        ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
        EXPECT_TRUE(vs->flags & VS_F_LISTENING);
        EXPECT_NE(vs->bound_port, 0);
        EXPECT_EQ(NERELAY_OpenService(&env.relay, vs), 0);  // already listening

        StreamApp client, server;
        StreamApp_BindFd(&client, _connect_to(vs->bound_port));
        client.data = StreamApp_Random(20 << 20, 11);
        server.data = StreamApp_Random(20 << 20, 12);
        bool bound = false;
        uint32_t max_in = 0, max_out = 0;
        env.loop.every_tick = [&] {
            if (!bound) {
                int fd = server_sock.Accept();
                if (fd < 0) return;
                StreamApp_BindFd(&server, fd);
                server.close = [] {};  // closed by Server
                bound = true;
            }
            client.Step();
            server.Step();
            env.Watch(&max_in, &max_out);
            if (server.got == client.data.size() && server.sent == server.data.size() && !server.closed) {
                server.closed = true;
                shutdown(server_sock.accepted[0], SHUT_RDWR);
            }
        };
        // Once connected, the session is found by its server-side addresses.
        ASSERT_TRUE(env.loop.RunUntil([&] { return server.got > 0; }, 10000));
        ASSERT_EQ(LIST_Count(&env.relay.sessions), 1u);
        NerelaySession *s = LIST_ENTRY(LIST_First(&env.relay.sessions), NerelaySession, link);
        EXPECT_EQ(s->server_ip, kLo);
        EXPECT_EQ(s->server_port, server_sock.port);
        EXPECT_EQ(NERELAY_FindSession(&env.relay, s->server_local_ip, kLo, s->server_local_port, server_sock.port), s);
        EXPECT_EQ(NERELAY_FindSession(&env.relay, s->server_local_ip, kLo, s->server_local_port, 1), nullptr);
        // The server's end reaches the client as the end of its stream; the
        // session ends once the client, having read it, closes too.
        ASSERT_TRUE(env.loop.RunUntil([&] { return client.eof; }, 60000))
            << "client got " << client.got << ", server got " << server.got;
        client.close();
        client.closed = true;
        ASSERT_TRUE(env.loop.RunUntil([&] { return env.rec.ended.size() == 1; }, 10000));
        EXPECT_EQ(server.rx.Hex(), StreamApp_Sha(client.data));
        EXPECT_EQ(client.rx.Hex(), StreamApp_Sha(server.data));
        EXPECT_LE(max_in, 8192u);
        EXPECT_LE(max_out, 8192u);
        const std::vector<int> &seq = env.rec.ended[0];
        ASSERT_FALSE(seq.empty());
        EXPECT_EQ(seq.front(), VS_EV_ACCEPTED);
        EXPECT_EQ(seq.back(), VS_EV_CLOSED);
        EXPECT_TRUE(_contains(seq, VS_EV_BEFORE_CONNECT));
        EXPECT_TRUE(_contains(seq, VS_EV_CONNECTED));
        EXPECT_TRUE(_contains(seq, VS_EV_SERVER_DATA));
        EXPECT_EQ(std::count(seq.begin(), seq.end(), VS_EV_CLOSED), 1);
        EXPECT_EQ(vs->refs.load(), 2);  // the table's and the listener's

        // Closing with wait from another thread returns once the loop has
        // closed the listener; the listener's reference is gone then.
        env.loop.every_tick = nullptr;
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            NERELAY_CloseService(&env.relay, vs, 1);
            closed = true;
        });
        EXPECT_TRUE(env.loop.RunUntil([&] { return closed.load(); }, 5000));
        closer.join();
        EXPECT_EQ(vs->listener.load(), -1);
        EXPECT_FALSE(vs->flags & VS_F_LISTENING);
        EXPECT_EQ(vs->refs.load(), 1);
    });
}

TEST(Nerelay, SlowServerKeepsEveryBufferWithinItsMark)
{
    RUN_IN_NETNS([] {
        RelayEnv env;
        Server server_sock;
        Vs *vs = env.Service(VS_TYPE_TCP);
        env.Target(vs, RS_TYPE_TCP, server_sock.port);
        ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
        StreamApp client, server;
        StreamApp_BindFd(&client, _connect_to(vs->bound_port));
        client.data = StreamApp_Random(6 << 20, 13);
        server.read_per_tick = 8192;  // 8 MB/s at most
        bool bound = false;
        uint32_t max_in = 0, max_out = 0;
        env.loop.every_tick = [&] {
            if (!bound) {
                int fd = server_sock.Accept();
                if (fd < 0) return;
                StreamApp_BindFd(&server, fd);
                bound = true;
            }
            client.Step();
            server.Step();
            env.Watch(&max_in, &max_out);
        };
        ASSERT_TRUE(env.loop.RunUntil([&] { return server.got == client.data.size(); }, 60000))
            << "server got " << server.got;
        EXPECT_EQ(server.rx.Hex(), StreamApp_Sha(client.data));
        EXPECT_LE(max_in, 8192u);
        EXPECT_LE(max_out, 8192u);
        client.close();
        server.close();
    });
}

namespace {

// The loop's clock running ten times as fast as the real one, so that
// seconds of idle time-out pass in a fraction of the time. A reading moves it
// on by a tenth of a second at most: on a busy machine the test's thread may
// not run for a good part of a second, and a clock that jumped by ten times
// that would show sessions idle for seconds while the loop could not run.
struct FastClock {
    uint64_t real = TM_GetMonoNs();
    uint64_t now = real;
};

uint64_t _fast_clock(void *arg)
{
    auto *c = static_cast<FastClock *>(arg);
    const uint64_t real = TM_GetMonoNs();
    c->now += std::min<uint64_t>((real - c->real) * 10, OSTick_PerSec / 10);
    c->real = real;
    return c->now;
}

}  // namespace

// The client only sends and the server only reads: the server's socket takes
// every chunk as it is written, so it has no events of its own for seconds,
// yet the session is not idle and must outlive its time-out.
TEST(Nerelay, AOneWayTransferOutlivesTheIdleTimeOut)
{
    RUN_IN_NETNS([] {
        RelayEnv env;
        FastClock clock;
        MyPoll_SetClock(env.loop.get(), _fast_clock, &clock);
        NERELAY_SetTimeout(&env.relay, 2);
        Server server_sock;
        Vs *vs = env.Service(VS_TYPE_TCP);
        env.Target(vs, RS_TYPE_TCP, server_sock.port);
        ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
        StreamApp client, server;
        StreamApp_BindFd(&client, _connect_to(vs->bound_port));
        client.data = StreamApp_Random(64 << 20, 17);
        int budget = 0;
        auto send = client.send;
        client.send = [&budget, send](const void *d, int n) {
            const int r = send(d, std::min(n, budget));
            if (r > 0) budget -= r;
            return r;
        };
        bool bound = false;
        env.loop.every_tick = [&] {
            if (!bound) {
                int fd = server_sock.Accept();
                if (fd < 0) return;
                StreamApp_BindFd(&server, fd);
                server.close = [] {};  // closed by Server
                bound = true;
            }
            budget = 2048;
            client.Step();
            server.Step();
        };
        // Three time-outs of sending, on the loop's clock.
        const uint64_t until = _fast_clock(&clock) + 6 * OSTick_PerSec;
        ASSERT_TRUE(env.loop.RunUntil([&] { return _fast_clock(&clock) >= until || !env.rec.ended.empty(); }, 60000));
        EXPECT_TRUE(env.rec.ended.empty()) << "the session ended after " << server.got << " bytes";
        EXPECT_GT(server.got, 0u);
        client.close();
    });
}

namespace {

const std::string kSig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);
const std::string kClientHeader =
    kSig + std::string("\x21\x11\x00\x0C\xC0\x00\x02\x07\x0A\x00\x00\x01\x9C\x40\x1F\x90", 16);

// What the server receives of a client that writes pieces one tick apart.
std::string _relay_pieces(RelayEnv &env, Server &server_sock, Vs *vs, const std::vector<std::string> &pieces,
                          size_t want, uint16_t *client_port)
{
    int c = _connect_to(vs->bound_port);
    uint32_t ip;
    Socket_GetLocalAddr(c, &ip, client_port);
    std::string got;
    size_t next = 0;
    int sfd = -1;
    env.loop.every_tick = [&] {
        if (next < pieces.size()) {
            EXPECT_EQ(send(c, pieces[next].data(), pieces[next].size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(pieces[next].size()));
            next++;
        }
        if (sfd < 0) sfd = server_sock.Accept();
        char buf[256];
        for (ssize_t n; sfd >= 0 && (n = recv(sfd, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    };
    env.loop.RunUntil([&] { return got.size() >= want; }, 5000);
    env.loop.every_tick = nullptr;
    Socket_Close(c);
    return got;
}

}  // namespace

TEST(Nerelay, ProxyHeaderTowardsTheServer)
{
    RUN_IN_NETNS([] {
        RelayEnv env;
        Server server_sock;
        // The server asks for a header; the client sends none: the session's
        // own addresses go in front of the first client byte.
        Vs *vs = env.Service(VS_TYPE_TCP);
        env.Target(vs, RS_TYPE_TCP, server_sock.port, true);
        ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
        uint16_t cport = 0;
        std::string got = _relay_pieces(env, server_sock, vs, {"hello"}, 33, &cport);
        std::string want = kSig + std::string("\x21\x11\x00\x0C\x7F\x00\x00\x01\x7F\x00\x00\x01", 12);
        want.append(reinterpret_cast<const char *>(&cport), 2);
        want.append(reinterpret_cast<const char *>(&vs->bound_port), 2);
        EXPECT_EQ(got, want + "hello");
    });
}

TEST(Nerelay, ProxyHeaderFromTheClientIsTakenAndPassedOn)
{
    RUN_IN_NETNS([] {
        RelayEnv env;
        Server server_sock;
        Vs *vs = env.Service(VS_TYPE_TCP);
        vs->flags |= VS_F_PROXY;
        env.Target(vs, RS_TYPE_TCP, server_sock.port, true);
        ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
        uint16_t cport = 0;
        // Split 5 + 23, the data a tick later: the server gets the client's
        // own header values (192.0.2.7:40000 -> 10.0.0.1:8080), then the data.
        std::string got = _relay_pieces(env, server_sock, vs,
                                        {kClientHeader.substr(0, 5), kClientHeader.substr(5), "data"}, 32, &cport);
        EXPECT_EQ(got, kClientHeader + "data");
    });
}

TEST(Nerelay, TypesTheRelayDoesNotOpen)
{
    PollLoop loop;
    Nerelay relay;
    NERELAY_Init(&relay, loop.get(), "relaytest");
    VsTable t;
    VS_InitTable(&t, 0);
    for (uint8_t type : {VS_TYPE_UDP, VS_TYPE_HTTP, VS_TYPE_HTTPS}) {
        Vs *vs = VS_Add(&t, "x", type);
        ERR_Clear();
        EXPECT_EQ(NERELAY_OpenService(&relay, vs), RC_NOT_SUPPORT);
        EXPECT_STREQ(ERR_GetRecord()->function, "NERELAY_OpenService");
        VS_Del(&t, vs);
    }
    // Reliable UDP needs the instance's context.
    Vs *vs = VS_Add(&t, "k", VS_TYPE_KCP);
    VS_SetListenAddr(vs, 0, htons(2));
    ERR_Clear();
    EXPECT_EQ(NERELAY_OpenService(&relay, vs), -1);
    EXPECT_STREQ(ERR_GetRecord()->function, "_nerelay_open_kcp_service");
    VS_Del(&t, vs);
    // 32 workers at most.
    for (int i = 0; i < 32; i++) EXPECT_EQ(NERELAY_AddWorkerPoller(&relay, loop.get()), 0);
    EXPECT_EQ(NERELAY_AddWorkerPoller(&relay, loop.get()), RC_FULL);
    NERELAY_DelWorkerPoller(&relay, loop.get());
    EXPECT_EQ(relay.worker_count, 31u);
}

// Each refusal's record names the function and line that refused, so two refusals never read alike.
TEST(Nerelay, EachRefusalIsRecordedWhereItHappens)
{
    PollLoop loop;
    Nerelay relay;
    NERELAY_Init(&relay, loop.get(), "relaytest");
    VsTable t;
    VS_InitTable(&t, 0);
    auto open_type = [&](uint8_t type) {
        Vs *vs = VS_Add(&t, "x", type);
        VS_SetListenAddr(vs, 0, htons(2));
        int rc = NERELAY_OpenService(&relay, vs);
        VS_Del(&t, vs);
        return rc;
    };
    struct Case {
        const char *what;
        std::function<int()> run;
        int code;
        const char *function;
    } cases[] = {
        {"a UDP service", [&] { return open_type(VS_TYPE_UDP); }, RC_NOT_SUPPORT, "NERELAY_OpenService"},
        {"reliable UDP without a context", [&] { return open_type(VS_TYPE_KCP); }, RC_ERROR,
         "_nerelay_open_kcp_service"},
        {"user-space TCP without a stack", [&] { return open_type(VS_TYPE_UTCP); }, RC_ERROR,
         "_nerelay_open_utp_service"},
        {"a 33rd worker",
         [&] {
             while (relay.worker_count < NERELAY_WORKERS_MAX) NERELAY_AddWorkerPoller(&relay, loop.get());
             return NERELAY_AddWorkerPoller(&relay, loop.get());
         },
         RC_FULL, "NERELAY_AddWorkerPoller"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ERR_Clear();
        EXPECT_EQ(c.run(), c.code);
        EXPECT_STREQ(ERR_GetRecord()->function, c.function);
        EXPECT_TRUE(ErrRecordIsAtItsSite("transport/netend_relay.cpp"));
    }
}

namespace {

// A TLS server app on an accepted socket: handshake steps on each tick,
// then the stream.
struct TlsServerApp {
    SSL_CTX *ctx;
    SSL *ssl = nullptr;
    bool ready = false;
    StreamApp app;
    bool Step(Server &s)
    {
        if (!ssl) {
            int fd = s.Accept();
            if (fd < 0) return false;
            ssl = TlsUtl_NewSsl(ctx);
            TlsUtl_SetFd(ssl, fd);
            s.accepted.pop_back();  // the session owns it from here
        }
        if (!ready) {
            int r = TlsUtl_Accept(ssl);
            if (r == -1) ADD_FAILURE() << "server handshake failed";
            if (r != 1) return false;
            ready = true;
            SSL *x = ssl;
            app.send = [x](const void *d, int n) {
                int r2 = TlsUtl_Write(x, d, n);
                return r2 < 0 ? 0 : r2;
            };
            app.recv = [x](void *d, int n) {
                int r2 = TlsUtl_Read(x, d, n);
                if (r2 == -11) return 0;
                return r2 <= 0 ? -1 : r2;
            };
            app.close = [] {};
        }
        app.Step();
        return true;
    }
};

}  // namespace

TEST(Nerelay, TlsListenerWithItsSelfSignedCertificateToATlsServer)
{
    RUN_IN_NETNS([] {
        TempDir dir;
        InDir in(dir.path());
        ASSERT_TRUE(in.ok());
        RelayEnv env;
        Server server_sock;
        TlsServerApp server{TlsTest_ServerCtx(dir)};
        Vs *vs = env.Service(VS_TYPE_SSL);
        // The client's bytes are plain once the relay has ended its TLS: the
        // newest group is taken without looking at them.
        VS_SetSelector(vs, [](Vs *v, const void *, int, RsGroup **out) {
            *out = RSGROUP_Next(&v->groups, nullptr);
            return 0;
        });
        env.Target(vs, RS_TYPE_TLS, server_sock.port);
        ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
        struct stat st {};
        ASSERT_EQ(stat("conf_dft/plug/relaytest/self_signed_cert.p12", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        int cfd = _connect_to(vs->bound_port);
        SSL *cssl = TlsUtl_NewSsl(nullptr);
        TlsUtl_SetFd(cssl, cfd);
        StreamApp client;
        client.send = [cssl](const void *d, int n) {
            int r = TlsUtl_Write(cssl, d, n);
            return r < 0 ? 0 : r;
        };
        client.recv = [cssl](void *d, int n) {
            int r = TlsUtl_Read(cssl, d, n);
            if (r == -11) return 0;
            return r <= 0 ? -1 : r;
        };
        client.data = StreamApp_Random(1 << 20, 21);
        server.app.data = StreamApp_Random(1 << 20, 22);
        bool client_ready = false;
        env.loop.every_tick = [&] {
            if (!client_ready) {
                int r = TlsUtl_Connect(cssl);
                if (r == -1) ADD_FAILURE() << "client handshake failed";
                client_ready = r == 1;
            }
            server.Step(server_sock);
            if (client_ready) client.Step();
        };
        ASSERT_TRUE(env.loop.RunUntil(
            [&] { return server.app.got == client.data.size() && client.got == server.app.data.size(); }, 30000))
            << "client got " << client.got << ", server got " << server.app.got;
        EXPECT_EQ(server.app.rx.Hex(), StreamApp_Sha(client.data));
        EXPECT_EQ(client.rx.Hex(), StreamApp_Sha(server.app.data));
        env.loop.every_tick = nullptr;
        TlsUtl_Close(cssl);
        if (server.ssl) TlsUtl_Close(server.ssl);
        ASSERT_TRUE(env.loop.RunUntil([&] { return !env.rec.ended.empty(); }, 5000));
        const std::vector<int> &seq = env.rec.ended[0];
        EXPECT_EQ(seq.front(), VS_EV_ACCEPTED);
        EXPECT_TRUE(_contains(seq, VS_EV_BEFORE_CONNECT));
        EXPECT_TRUE(_contains(seq, VS_EV_CONNECTED));
        EXPECT_EQ(seq.back(), VS_EV_CLOSED);
        TlsUtl_FreeCtx(server.ctx);
    });
}

namespace {

// A peer context on the link simulator that opens reliable-UDP clients
// towards the relay's listener at id 2.
struct KcpEnv {
    kcptest::Pair pair;
    RelayEnv env;
    Vs *vs = nullptr;
    KcpEnv()
    {
        NERELAY_SetKcpCtx(&env.relay, &pair.b.ctx);
        vs = env.Service(VS_TYPE_KCP, htons(2));
        env.keep_tick = true;
        env.loop.every_tick = [this] { Step(); };
    }
    std::function<void()> each_tick;
    int steps_per_tick = 10;  // milliseconds of link time per loop tick
    void Step()
    {
        for (int i = 0; i < steps_per_tick; i++) pair.Step();
        if (each_tick) each_tick();
    }
    KcpConn *Client(const std::string &connect_data)
    {
        KcpConn *c = KCP_Create(&pair.a.ctx, nullptr);
        KCP_SetStream(c);
        if (!connect_data.empty())
            KCP_SetConnectData(c, connect_data.data(), static_cast<uint8_t>(connect_data.size()));
        EXPECT_EQ(KCP_Connect(c, 2), 0);
        return c;
    }
    static std::string Target(uint16_t port_net, uint32_t ip_net, size_t len = 12)
    {
        std::string d(12, '\0');
        d[1] = 6;
        std::memcpy(&d[6], &port_net, 2);
        std::memcpy(&d[8], &ip_net, 4);
        return d.substr(0, len);
    }
};

// Sends "ping" once established and gathers what the server socket gets.
std::string _ping_through(KcpEnv &k, Server &srv, KcpConn *c, int ms)
{
    bool sent = false;
    int fd = -1;
    std::string got;
    k.each_tick = [&] {
        if (!sent && KCP_GetState(c) == KCP_STATE_ESTABLISHED) sent = KCP_Send(c, "ping", 4) == 4;
        if (fd < 0) fd = srv.Accept();
        char buf[64];
        for (ssize_t n; fd >= 0 && (n = recv(fd, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    };
    k.env.loop.RunUntil([&] { return got.size() >= 4; }, ms);
    k.each_tick = nullptr;
    return got;
}

}  // namespace

TEST(Nerelay, ReliableUdpClientsTargetsAndOwnerVerdicts)
{
    RUN_IN_NETNS([] {
        KcpEnv k;
        Server group_server, named_server, other;
        k.env.Target(k.vs, RS_TYPE_TCP, group_server.port);
        ASSERT_EQ(NERELAY_OpenService(&k.env.relay, k.vs), 0);
        EXPECT_EQ(k.vs->listener.load(), 2);
        // The owner approves only the named server as a peer's target.
        uint32_t seen_ip = 0;
        uint16_t seen_port = 0;
        k.env.rec.verdict = [&](NerelaySession *s, int event, void *) {
            if (event != VS_EV_ACCEPTED) return 0;
            seen_ip = s->server_ip;
            seen_port = s->server_port;
            if (s->server_ip) return s->server_port == named_server.port ? 0 : -1;
            return 0;
        };

        // 00 06 naming the approved server: connected to it straight.
        KcpConn *a = k.Client(KcpEnv::Target(named_server.port, kLo));
        EXPECT_EQ(_ping_through(k, named_server, a, 5000), "ping");
        EXPECT_EQ(seen_ip, kLo);
        EXPECT_EQ(seen_port, named_server.port);
        EXPECT_EQ(group_server.accepted.size(), 0u);

        // 00 06 naming a server the owner refuses: nothing is connected.
        size_t ended = k.env.rec.ended.size();
        KcpConn *b = k.Client(KcpEnv::Target(other.port, kLo));
        k.env.loop.RunUntil([&] { return k.env.rec.ended.size() > ended; }, 5000);
        ASSERT_EQ(k.env.rec.ended.size(), ended + 1);
        EXPECT_EQ(k.env.rec.ended.back(), (std::vector<int>{VS_EV_ACCEPTED, VS_EV_CLOSED}));
        EXPECT_LT(other.Accept(), 0);

        // Eleven bytes of connect data name no target: the group's server.
        KcpConn *c = k.Client(KcpEnv::Target(named_server.port, kLo, 11));
        EXPECT_EQ(_ping_through(k, group_server, c, 5000), "ping");
        EXPECT_EQ(seen_ip, 0u);

        // The owner serves the client itself (1): here it answers in-band;
        // only the server side is closed, and the session ends once the
        // answer is delivered. Or it refuses the client (-1).
        ended = k.env.rec.ended.size();
        std::string answer;
        KcpConn *d = k.Client("");
        k.env.rec.verdict = [&](NerelaySession *s, int event, void *) {
            if (event != VS_EV_ACCEPTED) return 0;
            EXPECT_TRUE(NETEND_IsOpen(&s->client));
            _netend_write(&s->client, "refused\n", 8, 0);
            return 1;
        };
        k.each_tick = [&] {
            char buf[32];
            for (int n; (n = KCP_Recv(d, buf, sizeof(buf))) > 0;) answer.append(buf, static_cast<size_t>(n));
        };
        k.env.loop.RunUntil([&] { return k.env.rec.ended.size() > ended && answer.size() >= 8; }, 5000);
        k.each_tick = nullptr;
        EXPECT_EQ(answer, "refused\n");
        ASSERT_EQ(k.env.rec.ended.size(), ended + 1);
        EXPECT_EQ(k.env.rec.ended.back(), (std::vector<int>{VS_EV_ACCEPTED, VS_EV_CLOSED}));
        k.env.rec.verdict = [&](NerelaySession *, int event, void *) { return event == VS_EV_ACCEPTED ? -1 : 0; };

        ended = k.env.rec.ended.size();
        KcpConn *e = k.Client("");
        k.env.loop.RunUntil([&] { return k.env.rec.ended.size() > ended; }, 5000);
        EXPECT_EQ(k.env.rec.ended.back(), (std::vector<int>{VS_EV_ACCEPTED, VS_EV_CLOSED}));
        EXPECT_EQ(group_server.accepted.size(), 1u);

        // The approved session runs 0, 2 (before the connect), 3, ... 6.
        NerelaySession *first = nullptr;
        for (auto &[s, ev] : k.env.rec.events)
            if (s->server_port == named_server.port) first = s;
        ASSERT_NE(first, nullptr);
        NERELAY_EndSession(first);
        const std::vector<int> &seq = k.env.rec.ended.back();
        EXPECT_EQ(seq.front(), VS_EV_ACCEPTED);
        EXPECT_EQ(seq[1], VS_EV_BEFORE_CONNECT);
        EXPECT_TRUE(_contains(seq, VS_EV_CONNECTED));
        EXPECT_EQ(seq.back(), VS_EV_CLOSED);

        for (KcpConn *x : {a, b, c, d, e}) KCP_Close(x);
        k.env.loop.Run(20);
    });
}

TEST(Nerelay, ReliableUdpIdleTimeOutOnTheContextClock)
{
    RUN_IN_NETNS([] {
        KcpEnv k;
        Server srv;
        k.env.Target(k.vs, RS_TYPE_TCP, srv.port);
        NERELAY_SetTimeout(&k.env.relay, 2);
        ASSERT_EQ(NERELAY_OpenService(&k.env.relay, k.vs), 0);
        KcpConn *c = k.Client("");
        // Each real millisecond moves the link's clock by 10 ms, so the
        // 2 s of silence pass in about 200 ms.
        ASSERT_TRUE(k.env.loop.RunUntil([&] { return !k.env.rec.ended.empty(); }, 5000));
        EXPECT_GE(k.pair.clock.Ms(), 2000u);
        EXPECT_EQ(k.env.rec.ended[0].back(), VS_EV_CLOSED);
        KCP_Close(c);

        // Closing the service frees the listener's id for the next open.
        NERELAY_CloseService(&k.env.relay, k.vs, 0);
        EXPECT_EQ(k.vs->listener.load(), -1);
        EXPECT_FALSE(k.vs->flags & VS_F_LISTENING);
        k.env.loop.Run(10);
        EXPECT_EQ(NERELAY_OpenService(&k.env.relay, k.vs), 0);
    });
}

namespace {

pid_t _spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

bool _have(const char *tool)
{
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(Nerelay, CurlThroughTheTlsListenerReachesOpensslServer)
{
    if (!_have("openssl") || !_have("curl")) GTEST_SKIP() << "openssl or curl is not installed";
    RUN_IN_NETNS([] {
        TempDir dir;
        InDir in(dir.path());
        ASSERT_TRUE(in.ok());
        // The real server's certificate and key as PEM files.
        ASSERT_EQ(SelfCert_SetDefaultPassword("tls-test"), 0);
        SelfCertParam p;
        SelfCert_GetDefaultParam(&p);
        std::snprintf(p.file, sizeof(p.file), "real.p12");
        X509 *cert = nullptr;
        EVP_PKEY *key = nullptr;
        ASSERT_EQ(SelfCert_LoadOrCreate(&p, &cert, &key), 0);
        FILE *f = std::fopen("real.crt", "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen("real.key", "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
        int probe = Socket_TcpServer(kLo, 0);
        const uint16_t real_port = Socket_GetLocalPort(probe);
        Socket_Close(probe);
        pid_t server = _spawn({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(real_port),
                               "-cert", "real.crt", "-key", "real.key", "-www"});
        ASSERT_GT(server, 0);

        RelayEnv env;
        Vs *vs = env.Service(VS_TYPE_SSL);
        VS_SetSelector(vs, [](Vs *v, const void *, int, RsGroup **out) {
            *out = RSGROUP_Next(&v->groups, nullptr);
            return 0;
        });
        env.Target(vs, RS_TYPE_TLS, htons(real_port));
        ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
        // Wait until the real server listens.
        bool up = false;
        for (int i = 0; i < 200 && !up; i++) {
            int fd = Socket_Create(AF_INET, SOCK_STREAM, 0);
            up = Socket_Connect(fd, INADDR_LOOPBACK, real_port) == 0;
            Socket_Close(fd);
            if (!up) usleep(20000);
        }
        ASSERT_TRUE(up) << "openssl s_server did not start";
        pid_t curl = _spawn({"curl", "-k", "-s", "--max-time", "10", "-o", "page.html",
                             "https://127.0.0.1:" + std::to_string(ntohs(vs->bound_port)) + "/"});
        ASSERT_GT(curl, 0);
        int status = -1;
        env.loop.RunUntil([&] { return waitpid(curl, &status, WNOHANG) == curl; }, 15000);
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "curl status " << status;
        std::ifstream page("page.html");
        std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("s_server"), std::string::npos) << text.substr(0, 200);
        env.loop.Run(20);
        EXPECT_FALSE(env.rec.ended.empty());
    });
}

namespace {

// A published TCP rule's shape: the kernel's side of the overlay is tun0
// (203.0.113.1/24); the stack answers as 203.0.113.2 on any port through
// its wildcard listener, which the relay's user-TCP service holds, and
// relays to the real server. Set up inside a namespace; skip says why
// when the device cannot be made.
struct TunRelay {
    int tun = -1;
    UtcpTunPump pump;
    RelayEnv env;
    Server real;
    Vs *vs = nullptr;
    std::string skip;

    bool Up()
    {
        tun = TUNP_Open("tun0", &skip);
        if (tun < 0 || !TUNP_Configure("tun0", "203.0.113.1", 24, 1500, &skip)) return false;
        skip.clear();
        if (pump.Init(tun, "203.0.113.2") != 0) return false;
        NERELAY_SetUtcp(&env.relay, &pump.s);
        vs = env.Service(VS_TYPE_UTCP, htons(9));
        VS_SetListenAddr(vs, 0, htons(9));
        env.Target(vs, RS_TYPE_TCP, real.port);
        if (NERELAY_OpenService(&env.relay, vs) != 0) return false;
        UTCP_SetWildcardPort(&pump.s, htons(9));
        return true;
    }
    ~TunRelay()
    {
        if (vs) {
            env.loop.every_tick = nullptr;
            NERELAY_CloseService(&env.relay, vs, 0);
            env.loop.Run(20);
            pump.Fini();
        }
        if (tun >= 0) close(tun);
    }
};

}  // namespace

TEST(Nerelay, KernelCurlThroughTunAndTheStackWildcardListener)
{
    if (!_have("curl")) GTEST_SKIP() << "curl is not installed";
    std::string skip;
    RUN_IN_NETNS([&] {
        TunRelay t;
        if (!t.Up()) {
            skip = t.skip;
            ASSERT_FALSE(skip.empty()) << "the relay's user-TCP service did not open";
            return;
        }
        UtcpTunPump &pump = t.pump;
        RelayEnv &env = t.env;
        Server &real = t.real;

        // The real server answers one request with a small page.
        int sfd = -1;
        std::string request;
        bool answered = false;
        env.loop.every_tick = [&] {
            pump.Step(0);
            if (sfd < 0) sfd = real.Accept();
            char buf[512];
            for (ssize_t n; sfd >= 0 && (n = recv(sfd, buf, sizeof(buf), 0)) > 0;)
                request.append(buf, static_cast<size_t>(n));
            if (!answered && request.find("\r\n\r\n") != std::string::npos) {
                const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nrelayed page";
                EXPECT_EQ(send(sfd, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
                shutdown(sfd, SHUT_WR);
                answered = true;
            }
        };
        TempDir dir;
        const std::string page_file = dir.path() + "/page";
        pid_t curl = _spawn({"curl", "-s", "--max-time", "10", "-o", page_file, "http://203.0.113.2:8080/x"});
        ASSERT_GT(curl, 0);
        int status = -1;
        env.loop.RunUntil([&] { return waitpid(curl, &status, WNOHANG) == curl; }, 15000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "curl status " << status;
        EXPECT_NE(request.find("GET /x HTTP/1.1"), std::string::npos) << request;
        EXPECT_NE(request.find("Host: 203.0.113.2:8080"), std::string::npos) << request;
        std::ifstream page(page_file);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>()),
                  "relayed page");
        env.loop.RunUntil([&] { return !env.rec.ended.empty(); }, 5000);
        ASSERT_FALSE(env.rec.ended.empty());
        EXPECT_EQ(env.rec.ended[0].front(), VS_EV_ACCEPTED);
        EXPECT_EQ(env.rec.ended[0].back(), VS_EV_CLOSED);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(Nerelay, AClientThatDiesBeforeItsAcceptanceLeavesTheListenerOpen)
{
    RUN_IN_NETNS([] {
        KcpEnv k;
        Server srv;
        k.env.Target(k.vs, RS_TYPE_TCP, srv.port);
        ASSERT_EQ(NERELAY_OpenService(&k.env.relay, k.vs), 0);
        // The SYN (sent at once) gets through, the client's answer to the
        // SYNACK does not.
        KcpConn *lost = k.Client("");
        k.pair.a.cut = true;
        ASSERT_TRUE(k.env.loop.RunUntil([&] { return k.pair.b.Count(KCP_CMD_SYNACK) > 0; }, 5000));
        k.steps_per_tick = 100;
        const size_t half_open = k.pair.b.sent.size();
        // About 20 s of link time: the half-open child dies and goes.
        k.env.loop.RunUntil([&] { return k.pair.clock.Ms() > 25000; }, 10000);
        EXPECT_GT(k.pair.b.sent.size(), half_open);  // it resent its SYNACK meanwhile
        EXPECT_TRUE(k.env.rec.ended.empty());        // never a session
        EXPECT_EQ(k.vs->listener.load(), 2);
        KcpConn *l = KCPCTX_FindKcp(&k.pair.b.ctx, 2);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(KCP_GetState(l), KCP_STATE_LISTEN);
        int conns = 0;
        for (int i = KCPCTX_NextIndex(&k.pair.b.ctx, -1); i >= 0; i = KCPCTX_NextIndex(&k.pair.b.ctx, i))
            conns += KCPCTX_GetKcpByIndex(&k.pair.b.ctx, i) != nullptr;
        EXPECT_EQ(conns, 1);  // only the listener is left
        KCP_Close(lost);

        // The listener still accepts.
        k.pair.a.cut = false;
        k.steps_per_tick = 10;
        KcpConn *next = k.Client("");
        EXPECT_EQ(_ping_through(k, srv, next, 5000), "ping");
        KCP_Close(next);
        k.env.loop.Run(20);
    });
}

TEST(Nerelay, ABusyPortFallsBackToAnEphemeralOneOnlyWhenAllowed)
{
    RUN_IN_NETNS([] {
        RelayEnv env;
        Server taken;  // holds its port
        Vs *strict = env.Service(VS_TYPE_TCP, taken.port);
        EXPECT_EQ(NERELAY_OpenService(&env.relay, strict), -1);
        EXPECT_FALSE(strict->flags & VS_F_LISTENING);
        EXPECT_TRUE(strict->flags & VS_F_OPEN_REQ);
        VS_SetAnyPortFallback(strict, 1);
        ASSERT_EQ(NERELAY_OpenService(&env.relay, strict), 0);
        EXPECT_NE(strict->bound_port, taken.port);
        EXPECT_NE(strict->bound_port, 0);
    });
}

TEST(Nerelay, ASilentTlsClientEndsAtTheIdleTimeOut)
{
    RUN_IN_NETNS([] {
        TlsRelayEnv env;
        ASSERT_TRUE(env.ready());
        NERELAY_SetTimeout(&env.relay, 1);
        Server real;
        Vs *vs = env.Service(VS_TYPE_SSL);
        env.Target(vs, RS_TYPE_TCP, real.port);
        ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
        // Connected, but no handshake ever starts: the session ends by the
        // idle time-out, without a server connection.
        int c = _connect_to(vs->bound_port);
        ASSERT_TRUE(env.loop.RunUntil([&] { return !env.rec.ended.empty(); }, 5000));
        EXPECT_EQ(env.rec.ended[0], (std::vector<int>{VS_EV_ACCEPTED, VS_EV_CLOSED}));
        EXPECT_LT(real.Accept(), 0);
        char b;
        EXPECT_EQ(recv(c, &b, 1, 0), 0);  // the relay closed its side
        Socket_Close(c);
    });
}

// An "ssl" service with the default selector: the relay ends the client's
// TLS and still chooses the server by the name in the ClientHello; a client
// that names no server, or one no group matches, is refused without a server
// connection.
TEST(Nerelay, TlsListenerChoosesTheServerByTheClientHellosName)
{
    RUN_IN_NETNS([] {
        TlsRelayEnv env;
        ASSERT_TRUE(env.ready());
        Server alpha, other;
        Vs *vs = env.Service(VS_TYPE_SSL);
        RsGroup *g = RSGROUP_Add(&vs->groups, "alpha");
        ASSERT_NE(g, nullptr);
        std::snprintf(g->pattern, sizeof(g->pattern), "alpha.test");
        RSGROUP_EnableRs(VS_AddRs(vs, "alpha", RS_TYPE_TCP, kLo, alpha.port), 1);
        g = RSGROUP_Add(&vs->groups, "any");
        ASSERT_NE(g, nullptr);
        std::snprintf(g->pattern, sizeof(g->pattern), "*.test");
        RSGROUP_EnableRs(VS_AddRs(vs, "any", RS_TYPE_TCP, kLo, other.port), 1);
        ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);

        struct Case {
            const char *sni;  // null: none sent
            Server *reached;  // null: refused
        } cases[] = {{"alpha.test", &alpha}, {"beta.test", &other}, {nullptr, nullptr}, {"alpha.example", nullptr}};
        for (const Case &k : cases) {
            SCOPED_TRACE(k.sni ? k.sni : "no server name");
            const size_t ended = env.rec.ended.size();
            int cfd = _connect_to(vs->bound_port);
            SSL *ssl = TlsUtl_NewSsl(nullptr);
            if (k.sni) {
                ASSERT_EQ(TlsUtl_SetSniHost(ssl, k.sni), 0);
            }
            TlsUtl_SetFd(ssl, cfd);
            bool ready = false, sent = false;
            std::string got;
            int sfd = -1;
            env.loop.every_tick = [&] {
                if (!ready) ready = TlsUtl_Connect(ssl) == 1;
                if (ready && !sent) sent = TlsUtl_Write(ssl, "hello", 5) == 5;
                for (Server *s : {&alpha, &other}) {
                    int fd = s->Accept();
                    if (fd >= 0) sfd = fd;
                }
                char b[64];
                ssize_t n = sfd >= 0 ? recv(sfd, b, sizeof b, 0) : -1;
                if (n > 0) got.append(b, static_cast<size_t>(n));
            };
            if (k.reached) {
                ASSERT_TRUE(env.loop.RunUntil([&] { return got == "hello"; }, 10000)) << "server got " << got;
                EXPECT_EQ(k.reached->accepted.size(), 1u);
                EXPECT_EQ(sfd, k.reached->accepted.back());
            } else {
                ASSERT_TRUE(env.loop.RunUntil([&] { return env.rec.ended.size() > ended; }, 10000));
                EXPECT_FALSE(_contains(env.rec.ended.back(), VS_EV_BEFORE_CONNECT));
                EXPECT_EQ(sfd, -1);
            }
            env.loop.every_tick = nullptr;
            TlsUtl_Close(ssl);
            env.loop.RunUntil([&] { return env.rec.ended.size() > ended; }, 5000);
        }
        EXPECT_EQ(alpha.accepted.size(), 1u);
        EXPECT_EQ(other.accepted.size(), 1u);
    });
}

// A certificate already on disk is read at the listener's first connection,
// not when it opens (a start need not pay for a service it may never use);
// one still to be made is made when it opens. Either way the client's TLS
// ends at the relay and its bytes reach the server.
TEST(Nerelay, TlsListenerReadsACertificateOnDiskAtItsFirstConnection)
{
    RUN_IN_NETNS([] {
        TlsRelayEnv env;
        ASSERT_TRUE(env.ready());
        Server real;
        for (bool on_disk : {false, true}) {
            SCOPED_TRACE(on_disk ? "certificate on disk" : "certificate to be made");
            Vs *vs = env.Service(VS_TYPE_SSL);
            VS_SetSelector(vs, [](Vs *v, const void *, int, RsGroup **out) {
                *out = RSGROUP_Next(&v->groups, nullptr);
                return 0;
            });
            env.Target(vs, RS_TYPE_TCP, real.port);
            ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
            EXPECT_EQ(vs->tls != nullptr, !on_disk);
            struct stat st {};
            EXPECT_EQ(stat("conf_dft/plug/relaytest/self_signed_cert.p12", &st), 0);

            SSL *ssl = TlsUtl_NewSsl(nullptr);
            TlsUtl_SetFd(ssl, _connect_to(vs->bound_port));
            bool ready = false, sent = false;
            std::string got;
            int sfd = -1;
            env.loop.every_tick = [&] {
                if (!ready) ready = TlsUtl_Connect(ssl) == 1;
                if (ready && !sent) sent = TlsUtl_Write(ssl, "hello", 5) == 5;
                if (sfd < 0) sfd = real.Accept();
                char b[64];
                ssize_t n = sfd >= 0 ? recv(sfd, b, sizeof b, 0) : -1;
                if (n > 0) got.append(b, static_cast<size_t>(n));
            };
            ASSERT_TRUE(env.loop.RunUntil([&] { return got == "hello"; }, 10000)) << "server got " << got;
            EXPECT_NE(vs->tls, nullptr);
            env.loop.every_tick = nullptr;
            TlsUtl_Close(ssl);
            Socket_Close(sfd);
            NERELAY_CloseService(&env.relay, vs, 0);
            env.loop.Run(5);
            while (ListNode *n = LIST_First(&env.relay.sessions))
                NERELAY_EndSession(LIST_ENTRY(n, NerelaySession, link));
            VS_Del(&env.table, vs);
        }
    });
}

namespace {

KcpConn *g_kcp_server = nullptr;

int _kcp_server_accept(KcpConn *child, int event, KcpAcceptEntry *)
{
    if (event == KCP_SE_CONNECTED) {
        KCP_SetStream(child);
        KCP_SetStateCallback(child, nullptr);
        g_kcp_server = child;
    }
    return 0;
}

}  // namespace

// A TCP client relayed to a reliable-UDP real server: the relay opens the
// connection on its own context towards the server's listener id, and bytes
// go both ways whole.
TEST(Nerelay, TcpClientToAReliableUdpServer)
{
    RUN_IN_NETNS([] {
        KcpEnv k;
        g_kcp_server = nullptr;
        KcpConn *listener = KCP_Listen(&k.pair.a.ctx, 7, nullptr);
        ASSERT_NE(listener, nullptr);
        KCP_SetStateCallback(listener, _kcp_server_accept);
        Vs *vs = VS_Add(&k.env.table, "tcp-to-kcp", VS_TYPE_TCP);
        VS_SetListenAddr(vs, kLo, 0);
        VS_SetRelayCallback(vs, Recorder::Callback);
        Rs *rs = VS_AddRs(vs, nullptr, RS_TYPE_KCP, kLo, htons(9));
        ASSERT_NE(rs, nullptr);
        RSGROUP_SetKcpConv(rs, 7);
        RSGROUP_EnableRs(rs, 1);
        ASSERT_EQ(NERELAY_OpenService(&k.env.relay, vs), 0);

        StreamApp client, server;
        StreamApp_BindFd(&client, _connect_to(vs->bound_port));
        client.data = StreamApp_Random(256 << 10, 31);
        server.data = StreamApp_Random(256 << 10, 32);
        server.send = [](const void *d, int n) {
            if (!g_kcp_server || ikcp_waitsnd(g_kcp_server) > 256) return 0;
            int r = KCP_Send(g_kcp_server, d, n < 1024 ? n : 1024);
            return r < 0 ? 0 : r;
        };
        server.recv = [](void *d, int n) {
            int r = g_kcp_server ? KCP_Recv(g_kcp_server, d, n) : 0;
            return r > 0 ? r : 0;
        };
        k.each_tick = [&] {
            client.Step();
            server.Step();
        };
        ASSERT_TRUE(k.env.loop.RunUntil(
            [&] { return server.got == client.data.size() && client.got == server.data.size(); }, 60000))
            << "client got " << client.got << ", server got " << server.got;
        EXPECT_EQ(server.rx.Hex(), StreamApp_Sha(client.data));
        EXPECT_EQ(client.rx.Hex(), StreamApp_Sha(server.data));
        ASSERT_EQ(k.env.rec.events.size(), 1u);
        const std::vector<int> &seq = k.env.rec.events.begin()->second;
        EXPECT_EQ(seq.front(), VS_EV_ACCEPTED);
        EXPECT_TRUE(_contains(seq, VS_EV_CONNECTED));
        EXPECT_TRUE(_contains(seq, VS_EV_SERVER_DATA));
        k.each_tick = nullptr;
        client.close();
        ASSERT_TRUE(k.env.loop.RunUntil([&] { return !k.env.rec.ended.empty(); }, 10000));
        EXPECT_EQ(k.env.rec.ended.back().back(), VS_EV_CLOSED);
        if (g_kcp_server) KCP_Close(g_kcp_server);
        KCP_Close(listener);
        g_kcp_server = nullptr;
    });
}

// Closes the loop has not carried out yet are all kept: twenty reliable-UDP
// listeners closed at once all give their ids and references back.
TEST(Nerelay, EveryPendingListenerCloseIsCarriedOut)
{
    RUN_IN_NETNS([] {
        KcpEnv k;
        std::vector<Vs *> services;
        for (uint16_t id = 100; id < 120; id++) {
            Vs *vs = VS_Add(&k.env.table, "many", VS_TYPE_KCP);
            VS_SetListenAddr(vs, kLo, htons(id));
            ASSERT_EQ(NERELAY_OpenService(&k.env.relay, vs), 0);
            services.push_back(vs);
        }
        for (Vs *vs : services) EXPECT_EQ(NERELAY_CloseService(&k.env.relay, vs, 0), 0);
        auto all_gone = [&] {
            for (uint16_t id = 100; id < 120; id++)
                if (KCPCTX_FindKcp(&k.pair.b.ctx, id)) return false;
            return true;
        };
        EXPECT_TRUE(k.env.loop.RunUntil(all_gone, 5000));
        for (Vs *vs : services) {
            EXPECT_EQ(vs->refs.load(), 1);
            EXPECT_FALSE(vs->flags & VS_F_LISTENING);
        }
    });
}

// A server on loopback that asks, from a thread of its own, whose connection
// it has just accepted, as the web server does behind a port mapping: the
// look-up holds the relay's lock while the relay's loop fills in the
// session's server-side addresses, and every look-up finds the session with
// the client's own port. Under ThreadSanitizer an address written outside
// the lock is a reported race.
TEST(Nerelay, ALookUpFromTheServersThreadFindsEachSessionWhole)
{
    RUN_IN_NETNS([] {
        RelayEnv env;
        Server server_sock;
        Socket_SetNonBlock(server_sock.listener, 0);
        Vs *vs = env.Service(VS_TYPE_TCP);
        env.Target(vs, RS_TYPE_TCP, server_sock.port);
        ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
        constexpr int kClients = 40;
        std::atomic<int> looked{0}, found{0};
        std::vector<uint16_t> found_ports;  // the server thread's until it is joined
        std::thread server([&] {
            for (int i = 0; i < kClients; i++) {
                int fd = Socket_Accept(server_sock.listener, nullptr, nullptr);
                if (fd < 0) break;
                uint32_t peer_ip = 0, local_ip = 0;
                uint16_t peer_port = 0, local_port = 0;
                Socket_GetPeerAddr(fd, &peer_ip, &peer_port);
                Socket_GetLocalAddr(fd, &local_ip, &local_port);
                {
                    MutexGuard g(&env.relay.lock, __FILE_NAME__, __LINE__);
                    const NerelaySession *s = NERELAY_FindSession(&env.relay, peer_ip, local_ip, peer_port, local_port);
                    if (s) {
                        found_ports.push_back(s->client_port);
                        found++;
                    }
                }
                looked++;
                Socket_Close(fd);
            }
        });
        std::vector<int> clients;
        std::vector<uint16_t> client_ports;
        env.loop.every_tick = [&] {
            if (clients.size() < static_cast<size_t>(kClients) &&
                clients.size() <= static_cast<size_t>(looked.load()) + 4) {
                int c = _connect_to(vs->bound_port);
                uint32_t ip;
                uint16_t port = 0;
                Socket_GetLocalAddr(c, &ip, &port);
                clients.push_back(c);
                client_ports.push_back(port);
            }
        };
        const bool all = env.loop.RunUntil([&] { return looked.load() == kClients; }, 60000);
        env.loop.every_tick = nullptr;
        if (!all) shutdown(server_sock.listener, SHUT_RDWR);
        server.join();
        ASSERT_TRUE(all) << looked.load() << " of " << kClients << " accepted";
        EXPECT_EQ(found.load(), kClients);
        std::sort(found_ports.begin(), found_ports.end());
        std::sort(client_ports.begin(), client_ports.end());
        EXPECT_EQ(found_ports, client_ports);
        for (int c : clients) Socket_Close(c);
    });
}

namespace {

// One side of a half-close exchange on a non-blocking socket: sends its
// upload, shuts down its writing when told, and reads until the end.
struct HalfSide {
    int fd = -1;
    std::vector<uint8_t> upload;
    size_t sent = 0;
    bool shut = false;
    bool eof = false;
    std::string got;
    void Step(bool shut_after)
    {
        while (!shut && sent < upload.size()) {
            ssize_t n = send(fd, upload.data() + sent, std::min<size_t>(65536, upload.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (!shut && shut_after && sent == upload.size()) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
        char buf[65536];
        for (ssize_t n; !eof && (n = recv(fd, buf, sizeof(buf), 0)) >= 0;) {
            if (n == 0) {
                eof = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
    }
};

}  // namespace

// Either side uploads, shuts down its writing and waits: the other side
// reads everything and then the end, answers, and closes; the side that
// shut down first receives the whole answer before its end, and the session
// ends only then.
TEST(Nerelay, AHalfCloseKeepsTheOtherDirectionOpenUntilItEnds)
{
    struct Case {
        const char *name;
        bool client_first;
        size_t upload;
        size_t answer;
    };
    const Case cases[] = {
        {"client shuts down after 64 bytes", true, 64, 64},
        {"client shuts down after 3 MB", true, 3 << 20, 64},
        {"client shuts down, long answer", true, 1000, 2 << 20},
        {"server shuts down first", false, 2 << 20, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RUN_IN_NETNS([&] {
            RelayEnv env;
            Server server_sock;
            Vs *vs = env.Service(VS_TYPE_TCP);
            env.Target(vs, RS_TYPE_TCP, server_sock.port);
            ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
            HalfSide client, server;
            client.fd = _connect_to(vs->bound_port);
            HalfSide &first = c.client_first ? client : server;
            HalfSide &second = c.client_first ? server : client;
            const std::vector<uint8_t> up = StreamApp_Random(c.upload, 21), down = StreamApp_Random(c.answer, 22);
            first.upload = up;
            env.loop.every_tick = [&] {
                if (server.fd < 0) server.fd = server_sock.Accept();
                if (server.fd < 0) return;
                first.Step(true);
                // The answer once the whole upload and its end are in.
                if (second.eof && second.upload.empty()) second.upload = down;
                second.Step(second.eof);
            };
            ASSERT_TRUE(env.loop.RunUntil([&] { return first.eof && second.eof && !env.rec.ended.empty(); }, 60000))
                << "the second side got " << second.got.size() << " of " << up.size()
                << (second.eof ? " and the end" : "") << ", the first side " << first.got.size() << " of "
                << down.size() << (first.eof ? " and the end" : "") << ", sessions ended: " << env.rec.ended.size();
            EXPECT_EQ(second.got, std::string(up.begin(), up.end()));
            EXPECT_EQ(first.got.size(), down.size());
            EXPECT_TRUE(first.got == std::string(down.begin(), down.end()));
            Socket_Close(client.fd);
        });
    }
}

// A half-closed session lives while the other direction moves, and ends
// once it has been idle for the half-closed time-out (on the loop's clock),
// although the instance's own idle time-out is far longer.
TEST(Nerelay, AHalfClosedSessionEndsAfterItsOwnIdleTimeOut)
{
    RUN_IN_NETNS([] {
        RelayEnv env;
        FastClock clock;
        MyPoll_SetClock(env.loop.get(), _fast_clock, &clock);
        NERELAY_SetFinTimeout(&env.relay, 2);
        Server server_sock;
        Vs *vs = env.Service(VS_TYPE_TCP);
        env.Target(vs, RS_TYPE_TCP, server_sock.port);
        ASSERT_EQ(NERELAY_OpenService(&env.relay, vs), 0);
        HalfSide client, server;
        client.fd = _connect_to(vs->bound_port);
        client.upload = {'u', 'p'};
        bool trickle = true;
        env.loop.every_tick = [&] {
            if (server.fd < 0) server.fd = server_sock.Accept();
            if (server.fd < 0) return;
            client.Step(true);
            server.Step(false);
            if (trickle && server.eof) {
                EXPECT_EQ(send(server.fd, "x", 1, MSG_NOSIGNAL), 1);
            }
        };
        // Three half-closed time-outs of answering, byte by byte.
        ASSERT_TRUE(env.loop.RunUntil([&] { return server.eof; }, 10000));
        const uint64_t until = _fast_clock(&clock) + 6 * OSTick_PerSec;
        ASSERT_TRUE(env.loop.RunUntil([&] { return _fast_clock(&clock) >= until || !env.rec.ended.empty(); }, 60000));
        EXPECT_TRUE(env.rec.ended.empty()) << "ended while the answer was moving, after " << client.got.size();
        EXPECT_GT(client.got.size(), 0u);
        // Then silence: the session ends at the half-closed time-out, the
        // client sees the end of the answer and the server the close.
        trickle = false;
        const uint64_t quiet = _fast_clock(&clock);
        ASSERT_TRUE(env.loop.RunUntil([&] { return !env.rec.ended.empty() && client.eof; }, 60000));
        const uint64_t took = _fast_clock(&clock) - quiet;
        EXPECT_GE(took, 1 * OSTick_PerSec);
        EXPECT_LT(took, 20 * OSTick_PerSec);
        Socket_Close(client.fd);
    });
}

// A published TCP rule's shape, the user-space TCP stack in front of a
// socket to the server: the kernel's client behind a TUN device uploads
// 2 MB, and the server ends first, after 64 KiB, with its answer and a
// shutdown of its writing. The client gets the answer and the end and
// uploads on; the server reads every byte and then the client's end.
TEST(Nerelay, TheServerEndsFirstAndTheUserSpaceClientUploadsOn)
{
    std::string skip;
    RUN_IN_NETNS([&] {
        TunRelay t;
        if (!t.Up()) {
            skip = t.skip;
            ASSERT_FALSE(skip.empty()) << "the relay's user-TCP service did not open";
            return;
        }
        UtcpTunPump &pump = t.pump;
        RelayEnv &env = t.env;
        Server &server_sock = t.real;
        HalfSide client, server;
        client.fd = Socket_Create(AF_INET, SOCK_STREAM, 0);
        Socket_SetNonBlock(client.fd, 1);
        Socket_ConnectNB(client.fd, 0xCB007102u, 8080);  // 203.0.113.2
        const std::vector<uint8_t> up = StreamApp_Random(2 << 20, 31);
        client.upload = up;
        env.loop.every_tick = [&] {
            pump.Step(0);
            if (server.fd < 0) server.fd = server_sock.Accept();
            if (server.fd < 0) return;
            // The client's end goes once it has the server's and all is sent.
            client.Step(client.eof);
            if (server.upload.empty() && server.got.size() >= 65536) server.upload = {'a', 'n', 's', 'w', 'e', 'r'};
            server.Step(!server.upload.empty());
        };
        const bool done = env.loop.RunUntil([&] { return server.eof && client.eof && !env.rec.ended.empty(); }, 60000);
        env.loop.every_tick = nullptr;
        EXPECT_TRUE(done) << "the server got " << server.got.size() << " of " << up.size()
                          << (server.eof ? " and the end" : "") << ", the client " << client.got.size()
                          << (client.eof ? " and the end" : "") << " after " << client.sent << " sent";
        EXPECT_EQ(client.got, "answer");
        EXPECT_EQ(server.got.size(), up.size());
        EXPECT_TRUE(server.got == std::string(up.begin(), up.end()));
        Socket_Close(client.fd);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
}
