// Connection objects over a socket pair, a loopback TLS pair and a pair of
// reliable-UDP contexts on the link simulator: one interface, the
// transports' own results.
#include "transport/conn_utl.h"

#include "common/poll_loop.h"
#include "common/temp_dir.h"
#include "common/tls_pair.h"
#include "tests/transport/kcp_pair.h"

#include "base/err_utl.h"
#include "sys/socket_utl.h"
#include "transport/kcp_conn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The initializer runs before the tests. Without it, writing to a socket whose peer has closed
// could end the whole test process with SIGPIPE.
const bool kPipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Events are collected with OR, so a test resets the whole struct before it waits for the next
// phase.
struct Seen {
    int calls = 0;
    int events = 0;
    uint32_t tag = 0;
};

// The argument is raw bytes: the Seen pointer at offset 0 and a 32-bit tag at offset 8, as _arg
// lays them out. The tag shows that bytes behind the pointer arrive too.
int _record(Conn *, int events, void *arg)
{
    Seen *s = nullptr;
    std::memcpy(&s, arg, sizeof(s));
    s->calls++;
    s->events |= events;
    std::memcpy(&s->tag, static_cast<char *>(arg) + 8, 4);
    return 0;
}

// Takes the array by reference, so sizeof covers the whole argument and a buffer of another size
// does not compile.
void _arg(unsigned char (&a)[CONN_ARG_SIZE], Seen *s, uint32_t tag)
{
    std::memset(a, 0, sizeof(a));
    std::memcpy(a, &s, sizeof(s));
    std::memcpy(a + 8, &tag, 4);
}

}  // namespace

TEST(Conn, FieldsNullAndUnknownKind)
{
    Conn *c = CONN_Create(CONN_KIND_SOCKET);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(CONN_GetFd(c), -1);
    CONN_SetUserData(c, 0, 7);
    CONN_SetUserData(c, 1, 8);
    CONN_SetUserData(c, 2, 9);  // ignored
    EXPECT_EQ(CONN_GetUserData(c, 0), 7u);
    EXPECT_EQ(CONN_GetUserData(c, 1), 8u);
    EXPECT_EQ(CONN_GetUserData(c, 2), 0u);
    EXPECT_EQ(CONN_GetUserData(c, -1), 0u);

    // Every operation on a null connection: -1, setters ignore it.
    EXPECT_EQ(CONN_Read(nullptr, nullptr, 0), -1);
    EXPECT_EQ(CONN_Write(nullptr, "x", 1), -1);
    EXPECT_EQ(CONN_SetEvent(nullptr, 1, _record, nullptr), -1);
    EXPECT_EQ(CONN_UnsetEvent(nullptr), -1);
    EXPECT_EQ(CONN_AddEvent(nullptr, 1), -1);
    EXPECT_EQ(CONN_GetFd(nullptr), -1);
    EXPECT_EQ(CONN_GetPoller(nullptr), nullptr);
    EXPECT_EQ(CONN_GetHandle(nullptr), nullptr);
    CONN_SetPoller(nullptr, nullptr);
    CONN_Close(nullptr);
    CONN_Free(nullptr);

    // A kind outside 1..3: -7, recorded with the operation's name.
    CONN_SetType(c, 9);
    // The calls run while the array is being filled, so they are all done before the first result
    // is checked. The error record is therefore tested separately below, with one call after a
    // clear.
    struct Case {
        const char *name;
        int result;
    } cases[] = {
        {"CONN_Read", CONN_Read(c, nullptr, 0)},
        {"CONN_Write", CONN_Write(c, "x", 1)},
        {"CONN_SetEvent", CONN_SetEvent(c, 1, _record, nullptr)},
        {"CONN_UnsetEvent", CONN_UnsetEvent(c)},
        {"CONN_AddEvent", CONN_AddEvent(c, 1)},
        {"CONN_DelEvent", CONN_DelEvent(c, 1)},
        {"CONN_ModifyEvent", CONN_ModifyEvent(c, 1)},
        {"CONN_ClearEvent", CONN_ClearEvent(c)},
        {"CONN_SetTimtoutTime", CONN_SetTimtoutTime(c, 5)},
        {"CONN_SetEventResetTime", CONN_SetEventResetTime(c, 1)},
    };
    for (const Case &k : cases) EXPECT_EQ(k.result, RC_NOT_SUPPORT) << k.name;
    ERR_Clear();
    EXPECT_EQ(CONN_Write(c, "x", 1), RC_NOT_SUPPORT);
    EXPECT_EQ(ERR_GetCode(), RC_NOT_SUPPORT);
    EXPECT_STREQ(ERR_GetRecord()->function, "CONN_Write");
    // Pending has no error result: an unknown kind just has nothing buffered.
    EXPECT_EQ(CONN_Pending(c), 0);
    CONN_Free(c);
}

TEST(Conn, SocketPairEventsReadWriteAndClose)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    PollLoop loop;
    Conn *c = CONN_Create(CONN_KIND_SOCKET);
    CONN_SetFd(c, sv[0]);
    CONN_SetPoller(c, loop.get());
    EXPECT_EQ(CONN_GetPoller(c), loop.get());

    Seen seen;
    unsigned char arg[CONN_ARG_SIZE];
    _arg(arg, &seen, 0xC0FFEE);
    ASSERT_EQ(CONN_SetEvent(c, 1, _record, arg), 0);
    std::memset(arg, 0, sizeof(arg));  // the connection keeps its own copy
    char buf[64];
    // -11 is the negated EAGAIN of Linux: the socket is non-blocking and still empty.
    EXPECT_EQ(CONN_Read(c, buf, sizeof(buf)), -11);

    ASSERT_EQ(write(sv[1], "hello", 5), 5);
    ASSERT_TRUE(loop.RunUntil([&] { return seen.calls > 0; }, 2000));
    EXPECT_EQ(seen.events & 1, 1);
    EXPECT_EQ(seen.tag, 0xC0FFEEu);
    EXPECT_EQ(CONN_Read(c, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // Writability after a switch of interest, then nothing once cleared.
    seen = {};
    // Replaces the read interest with write interest. The send buffer is empty, so the event is
    // due at once.
    ASSERT_EQ(CONN_ModifyEvent(c, 4), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return seen.calls > 0; }, 2000));
    EXPECT_EQ(seen.events & 4, 4);
    ASSERT_EQ(CONN_ClearEvent(c), 0);
    seen = {};
    loop.Run(20);
    EXPECT_EQ(seen.calls, 0);

    // A socket that takes part of a write and then would block: the
    // would-block result comes back, not the count.
    std::vector<char> big(1 << 20, 'x');
    int total = 0;
    // One mebibyte is more than the socket buffer takes while nobody reads, so the write stops
    // partway.
    int r = CONN_WriteAll(c, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(r, -11);
    // The peer is non-blocking too, so the loop ends when read returns -1 on the drained socket.
    // The total above zero proves that bytes did go out although the caller saw just -11.
    for (int n; (n = static_cast<int>(read(sv[1], big.data(), big.size()))) > 0;) total += n;
    EXPECT_GT(total, 0);
    EXPECT_EQ(CONN_WriteString(c, "abc"), 3);
    EXPECT_EQ(CONN_WriteAll(c, "defg", 4), 4);
    // The string went out without its terminator, and the stream joins both writes: 3 + 4 = 7
    // bytes.
    EXPECT_EQ(read(sv[1], buf, sizeof(buf)), 7);

    // Unsubscribed, the descriptor stays open and the loop is quiet.
    ASSERT_EQ(CONN_SetEvent(c, 1, _record, nullptr), 0);
    ASSERT_EQ(CONN_UnsetEvent(c), 0);
    seen = {};
    ASSERT_EQ(write(sv[1], "z", 1), 1);
    loop.Run(20);
    EXPECT_EQ(seen.calls, 0);
    // The byte that raised no event is still in the socket and can be read directly.
    EXPECT_EQ(CONN_Read(c, buf, sizeof(buf)), 1);

    // The peer's close reads as 0.
    close(sv[1]);
    EXPECT_EQ(CONN_Read(c, buf, sizeof(buf)), 0);

    // Close twice: the second does nothing.
    CONN_Close(c);
    // With the field back at -1, a later close cannot hit an unrelated descriptor that has since
    // been given the same number.
    EXPECT_EQ(CONN_GetFd(c), -1);
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
    CONN_Close(c);
    EXPECT_EQ(CONN_GetFd(c), -1);
    CONN_Free(c);
}

TEST(Conn, LoopbackTlsTurnsAPlainConnectionIntoTls)
{
    TempDir dir;
    SSL_CTX *sctx = TlsTest_ServerCtx(dir);
    int cfd = -1, sfd = -1;
    TlsTest_TcpPair(&cfd, &sfd);
    SSL *client = TlsUtl_NewSsl(nullptr);
    SSL *server = TlsUtl_NewSsl(sctx);
    ASSERT_TRUE(client && server);
    TlsUtl_SetFd(client, cfd);
    TlsUtl_SetFd(server, sfd);

    PollLoop loop;
    Conn *c = CONN_Create(CONN_KIND_SOCKET);
    // The connection and the server session share one descriptor: the loop watches it through c
    // while TLS reads and writes it.
    CONN_SetFd(c, sfd);
    CONN_SetPoller(c, loop.get());
    Seen seen;
    unsigned char arg[CONN_ARG_SIZE];
    _arg(arg, &seen, 2);
    ASSERT_EQ(CONN_SetEvent(c, 1, _record, arg), 0);
    // The registration stays when the connection becomes a TLS one.
    CONN_SetType(c, CONN_KIND_TLS);
    CONN_SetHandle(c, server);
    TlsTest_Handshake(client, server);

    char buf[64];
    EXPECT_EQ(CONN_Read(c, buf, sizeof(buf)), -11);
    ASSERT_EQ(TlsUtl_Write(client, "secret text", 11), 11);
    // The loop has not turned since the registration, so the handshake left no calls here; the
    // reset makes the wait below depend on the new data alone.
    seen = {};
    ASSERT_TRUE(loop.RunUntil([&] { return seen.calls > 0; }, 2000));
    EXPECT_EQ(CONN_Read(c, buf, 6), 6);
    // Reading 6 of 11 bytes leaves 5 already decrypted inside the session. The socket itself may
    // have nothing more to report, so a caller has to ask for pending bytes instead of waiting for
    // another event.
    EXPECT_EQ(CONN_Pending(c), 5);
    EXPECT_EQ(CONN_Read(c, buf + 6, sizeof(buf) - 6), 5);
    EXPECT_EQ(std::string(buf, 11), "secret text");
    EXPECT_EQ(CONN_WriteAll(c, "reply", 5), 5);
    int n = -11;
    // The client reads outside the loop, so it retries up to 100 times, a millisecond apart, while
    // the result is -11.
    for (int i = 0; i < 100 && n == -11; i++) {
        n = TlsUtl_Read(client, buf, sizeof(buf));
        if (n == -11) usleep(1000);
    }
    ASSERT_EQ(n, 5);

    // close_notify from the client reads as 0.
    TlsUtl_Shutdown(client);
    n = -11;
    for (int i = 0; i < 100 && n == -11; i++) {
        n = CONN_Read(c, buf, sizeof(buf));
        if (n == -11) usleep(1000);
    }
    EXPECT_EQ(n, 0);
    // The server session goes with the connection, so the test frees just the client session and
    // the context.
    CONN_Free(c);  // closes the socket and frees the session
    EXPECT_EQ(fcntl(sfd, F_GETFD), -1);
    TlsUtl_Close(client);
    TlsUtl_FreeCtx(sctx);
}

namespace {

// The state callback gets no user pointer, so the accepted connection is handed over through this
// global; the test resets it before listening.
KcpConn *g_child = nullptr;
int _accept(KcpConn *c, int event, KcpAcceptEntry *)
{
    if (event == KCP_SE_CONNECTED) g_child = c;
    return 0;
}

}  // namespace

TEST(Conn, ReliableUdpEventsAddToTheInterest)
{
    kcptest::Pair p;
    g_child = nullptr;
    KcpConn *l = KCP_Listen(&p.b.ctx, 7, nullptr);
    KCP_SetStateCallback(l, _accept);
    KcpConn *kc = KCP_Create(&p.a.ctx, nullptr);
    ASSERT_EQ(KCP_Connect(kc, 7), 0);
    ASSERT_TRUE(p.RunUntil([] { return g_child != nullptr; }, 2000));
    // The two ends need not finish the handshake together, so both are waited for before data is
    // sent.
    ASSERT_TRUE(p.RunUntil([&] { return KCP_GetState(kc) == KCP_STATE_ESTABLISHED; }, 2000));

    Conn *c = CONN_Create(CONN_KIND_KCP);
    CONN_SetHandle(c, kc);
    KCP_SetUser(kc, c);
    KCP_SetEvents(kc, 4);
    Seen seen;
    unsigned char arg[CONN_ARG_SIZE];
    _arg(arg, &seen, 3);
    ASSERT_EQ(CONN_SetEvent(c, 1, _record, arg), 0);
    // 4 was set beforehand, 1 comes from this call, and 8 is present without being asked for. It
    // also survives the clear and the modify below, so comparisons of the interest have to include
    // it.
    EXPECT_EQ(kc->interest, 1u | 4u | 8u);  // added, not replaced

    char buf[64];
    // A socket or TLS connection returns -11 in this situation. Code that handles several kinds
    // cannot test for one value.
    EXPECT_EQ(CONN_Read(c, buf, sizeof(buf)), -1);  // the transport's own "nothing"
    ASSERT_EQ(KCP_Send(g_child, "over kcp", 8), 8);
    ASSERT_TRUE(p.RunUntil([&] { return (seen.events & 1) != 0; }, 2000));
    EXPECT_EQ(seen.tag, 3u);
    EXPECT_EQ(CONN_Read(c, buf, sizeof(buf)), 8);
    EXPECT_EQ(std::string(buf, 8), "over kcp");
    EXPECT_EQ(CONN_WriteAll(c, "back", 4), 4);
    // Peeking confirms the arrival without taking the message off the child.
    ASSERT_TRUE(p.RunUntil([&] { return ikcp_peeksize(g_child) > 0; }, 2000));

    ASSERT_EQ(CONN_ClearEvent(c), 0);
    EXPECT_EQ(kc->interest, 8u);
    ASSERT_EQ(CONN_ModifyEvent(c, 4), 0);
    EXPECT_EQ(kc->interest, 4u | 8u);
    ASSERT_EQ(CONN_UnsetEvent(c), 0);
    EXPECT_EQ(kc->event_cb, nullptr);
    EXPECT_EQ(CONN_SetTimtoutTime(c, 3), 0);
    EXPECT_EQ(CONN_SetEventResetTime(c, 1), 0);
    EXPECT_EQ(c->event_reset, 1);

    CONN_Close(c);
    // Close gives up the handle, so the second close finds nothing left to close.
    EXPECT_EQ(CONN_GetHandle(c), nullptr);
    CONN_Close(c);
    CONN_Free(c);
    // Lets the link run on after c is freed, so that traffic still under way is handled without
    // it.
    p.Run(100);
}
