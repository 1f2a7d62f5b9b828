// A web connection over a real Conn on a poll loop: a plug that answers
// Inherit takes the socket, the Detach operation stops the web server's
// events on it, and the socket stays open for the plug's own handling.
#include "common/poll_loop.h"
#include "transport/conn_utl.h"
#include "web/ws_conn.h"
#include "web/ws_event.h"
#include "web/ws_instance.h"
#include "web/ws_trans.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

int g_web_events = 0;  // events that reached WS_Conn
Conn *g_taken = nullptr;

int _entry(Conn *, int events, void *arg)
{
    WsConn *wc = nullptr;
    std::memcpy(&wc, arg, sizeof(wc));
    g_web_events++;
    WS_Conn(wc, static_cast<uint32_t>(events));
    return 0;
}

Conn *_host(WsConn *wc) { return static_cast<Conn *>(WS_Conn_GetHostConn(wc)); }

const WsHostOps kConnOps = {
    [](WsConn *wc, uint32_t interest) {
        unsigned char arg[CONN_ARG_SIZE] = {};
        std::memcpy(arg, &wc, sizeof(wc));
        CONN_SetEvent(_host(wc), static_cast<int>(interest), _entry, arg);
    },
    [](WsConn *wc) { CONN_Free(_host(wc)); },
    [](WsConn *wc, void *buf, uint32_t len) { return CONN_Read(_host(wc), buf, static_cast<int>(len)); },
    [](WsConn *wc, const void *buf, uint32_t len) { return CONN_Write(_host(wc), buf, static_cast<int>(len)); },
    [](WsConn *wc, uint32_t seconds) { CONN_SetTimtoutTime(_host(wc), seconds); },
    WS_Conn_DetachConn,
};

int _take(WsTrans *t, uint32_t)
{
    g_taken = static_cast<Conn *>(WS_Conn_GetHostConn(WS_Trans_GetConn(t)));
    return WS_PLUG_INHERIT;
}

int g_own_events = 0;
int _own(Conn *, int, void *)
{
    g_own_events++;
    return 0;
}

}  // namespace

TEST(WsConnDetach, InheritLeavesTheSocketToThePlug)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    PollLoop loop;
    WsInstance *ins = WS_Instance_Create(&kConnOps);
    ASSERT_NE(ins, nullptr);
    ASSERT_EQ(WS_Event_RegPlugExt(ins, "take", 1, 1, WS_EVENT_RECV_HEAD_OK, _take), 0);
    Conn *c = CONN_Create(CONN_KIND_SOCKET);
    CONN_SetFd(c, sv[0]);
    CONN_SetPoller(c, loop.get());
    g_taken = nullptr;
    g_web_events = 0;
    ASSERT_EQ(WS_Conn_Create(ins, c, nullptr), 0);

    const std::string req = "GET /relay HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(sv[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(loop.RunUntil([] { return g_taken != nullptr; }, 3000));
    loop.Run(20);
    EXPECT_EQ(g_taken, c);
    EXPECT_EQ(CONN_GetFd(c), sv[0]);  // not closed by the web connection's end
    EXPECT_NE(fcntl(sv[0], F_GETFD), -1);

    // No more events reach the web server; the plug's own handler gets them.
    const int seen = g_web_events;
    ASSERT_EQ(write(sv[1], "raw", 3), 3);
    loop.Run(30);
    EXPECT_EQ(g_web_events, seen);
    g_own_events = 0;
    ASSERT_EQ(CONN_SetEvent(c, 1, _own, nullptr), 0);
    ASSERT_TRUE(loop.RunUntil([] { return g_own_events > 0; }, 2000));
    char buf[8];
    EXPECT_EQ(CONN_Read(c, buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "raw");

    CONN_Free(c);
    close(sv[1]);
    EXPECT_EQ(WS_Instance_Unref(ins), 0);  // the web connection let go of it
}
