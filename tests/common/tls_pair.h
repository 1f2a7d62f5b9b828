// Test helpers for TLS over loopback: a server context with the
// self-signed certificate kept in a scratch directory, a connected pair of
// non-blocking loopback TCP sockets, and both handshakes stepped to the end.
#pragma once

#include "common/temp_dir.h"
#include "sys/socket_utl.h"
#include "sys/tls_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <cstdio>

// A server context with the self-signed certificate stored in dir.
inline SSL_CTX *TlsTest_ServerCtx(const TempDir &dir)
{
    EXPECT_EQ(SelfCert_SetDefaultPassword("tls-test"), 0);
    SSL_CTX *ctx = TlsUtl_CreateCtx(0, 0);
    EXPECT_NE(ctx, nullptr);
    SelfCertParam p;
    SelfCert_GetDefaultParam(&p);
    std::snprintf(p.file, sizeof(p.file), "%s", (dir / "server.p12").c_str());
    EXPECT_EQ(TlsUtl_UseSelfSignedCert(ctx, &p), 0);
    return ctx;
}

// A connected pair of non-blocking loopback TCP sockets.
inline void TlsTest_TcpPair(int *client, int *server)
{
    int ls = Socket_TcpServer(htonl(INADDR_LOOPBACK), 0);
    ASSERT_GE(ls, 0);
    const uint16_t port = Socket_GetLocalPort(ls);
    *client = Socket_Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(*client, 0);
    Socket_SetNonBlock(*client, 1);
    ASSERT_EQ(Socket_ConnectNB(*client, INADDR_LOOPBACK, port), 0);
    pollfd p{ls, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    *server = Socket_Accept(ls, nullptr, nullptr);
    ASSERT_GE(*server, 0);
    Socket_SetNonBlock(*server, 1);
    Socket_Close(ls);
}

// Steps both handshakes, waiting on what each asks for, until both finish.
inline void TlsTest_Handshake(SSL *client, SSL *server)
{
    auto events = [](int step) -> short { return step == -3 ? POLLOUT : POLLIN; };
    int c = 0, s = 0;
    for (int rounds = 0; rounds < 200 && (c != 1 || s != 1); rounds++) {
        if (c != 1) c = TlsUtl_Connect(client);
        if (s != 1) s = TlsUtl_Accept(server);
        ASSERT_NE(c, -1);
        ASSERT_NE(s, -1);
        pollfd p[2] = {{TlsUtl_GetFd(client), events(c), 0}, {TlsUtl_GetFd(server), events(s), 0}};
        if (c != 1 || s != 1) poll(p, 2, 100);
    }
    ASSERT_EQ(c, 1);
    ASSERT_EQ(s, 1);
}
