/*
 * Runs the TlsUtl wrappers over connected TCP sockets, so the codes they return come from real
 * OpenSSL handshakes, reads and closes. A session starts with a context, takes an SSL object from
 * it, ties that to one descriptor and then steps both ends until the handshake is done. The return
 * codes form the contract under test: byte counts, 0 for an orderly close, -11 for a read that
 * must be tried again, -2 for an accept that waits, -1 for failure. The remaining tests cover the
 * connecting helper, certificate files, the digest table and the context settings.
 */
#include "sys/tls_utl.h"

#include "common/temp_dir.h"
#include "common/tls_pair.h"
#include "sys/file_utl.h"
#include "sys/socket_utl.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// The daemon ignores SIGPIPE from its start-up on; a write to a peer that
// already closed must come back as an error here too.
const bool kPipeIgnored = [] {
    // Runs while the globals are initialised, ahead of gtest's tests. With the signal's default
    // action, one write to a closed socket would end the whole test process.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

SSL_CTX *_server_ctx(const TempDir &dir) { return TlsTest_ServerCtx(dir); }
void _tcp_pair(int *client, int *server) { TlsTest_TcpPair(client, server); }
void _handshake(SSL *client, SSL *server) { TlsTest_Handshake(client, server); }

// Reads until something other than "try again" arrives.
int _read(SSL *ssl, char *buf, int len)
{
    // At most 100 waits of 100 ms, so a peer that stays silent gives -11 after about ten seconds
    // instead of hanging the test.
    for (int rounds = 0; rounds < 100; rounds++) {
        int n = TlsUtl_Read(ssl, buf, len);
        if (n != -11) return n;
        // The poll result is ignored on purpose: readable bytes need not be application data,
        // since TLS 1.3 also sends session tickets after the handshake. Only the next read can
        // tell.
        pollfd p{TlsUtl_GetFd(ssl), POLLIN, 0};
        poll(&p, 1, 100);
    }
    return -11;
}

}  // namespace

TEST(TlsUtl, NonBlockingLoopbackSession)
{
    TempDir dir;
    SSL_CTX *sctx = _server_ctx(dir);
    int cfd = -1, sfd = -1;
    _tcp_pair(&cfd, &sfd);
    SSL *client = TlsUtl_NewSsl(nullptr);  // the shared client context
    SSL *server = TlsUtl_NewSsl(sctx);
    ASSERT_TRUE(client && server);
    // Success is 1 here, as with OpenSSL's SSL_set_fd, whereas SetSniHost below reports it as 0.
    ASSERT_EQ(TlsUtl_SetFd(client, cfd), 1);
    ASSERT_EQ(TlsUtl_SetFd(server, sfd), 1);
    // The name travels in the ClientHello, so it has to be set before the first handshake step.
    EXPECT_EQ(TlsUtl_SetSniHost(client, "sni.example.test"), 0);
    EXPECT_EQ(TlsUtl_GetFd(server), sfd);

    // While the handshake waits for the client, steps and reads wait to read.
    char buf[64];
    EXPECT_EQ(TlsUtl_Accept(server), -2);
    // The same wait has two codes: -2 from a handshake step, -11 from a read. Callers must not mix
    // them up.
    EXPECT_EQ(TlsUtl_Read(server, buf, sizeof(buf)), -11);
    _handshake(client, server);
    EXPECT_STREQ(SSL_get_servername(server, TLSEXT_NAMETYPE_host_name), "sni.example.test");
    EXPECT_EQ(SSL_version(client), TLS1_3_VERSION);
    X509 *peer = TlsUtl_GetPeerCert(client);
    EXPECT_NE(peer, nullptr);
    // The caller owns the returned certificate. X509_free accepts null, so the check above need
    // not stop the test.
    X509_free(peer);

    // Nothing sent yet: try again later.
    EXPECT_EQ(TlsUtl_Read(client, buf, sizeof(buf)), -11);
    ASSERT_EQ(TlsUtl_Write(client, "ping", 4), 4);
    ASSERT_EQ(_read(server, buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(TlsUtl_Write(server, "pong!", 5), 5);
    // Taking 2 of the 5 bytes leaves 3 inside the SSL object, where poll on the socket cannot see
    // them. A poll loop therefore has to ask TlsUtl_Pending before it waits.
    ASSERT_EQ(_read(client, buf, 2), 2);
    EXPECT_EQ(TlsUtl_Pending(client), 3);  // the rest of the record is decrypted already
    ASSERT_EQ(_read(client, buf + 2, sizeof(buf) - 2), 3);
    EXPECT_EQ(std::string(buf, 5), "pong!");

    // close_notify from the client reads as 0 on the server.
    EXPECT_EQ(TlsUtl_Shutdown(client), 0);
    EXPECT_EQ(_read(server, buf, sizeof(buf)), 0);
    EXPECT_EQ(TlsUtl_Shutdown(server), 1);

    TlsUtl_Close(client);
    TlsUtl_Close(server);
    // Nothing opens a descriptor after the close, so the number cannot have been reused and fcntl
    // must fail.
    EXPECT_EQ(fcntl(cfd, F_GETFD), -1);  // descriptors are closed
    TlsUtl_FreeCtx(sctx);
}

// Each round pins the client to one version by giving equal lower and upper bounds, while a single
// server context serves both rounds. The version agreed on thus shows what the server accepts.
TEST(TlsUtl, DefaultBoundsAcceptTls12AndTls13)
{
    TempDir dir;
    SSL_CTX *sctx = _server_ctx(dir);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SSL_CTX *cctx = TlsUtl_CreateCtx(version, version);
        ASSERT_NE(cctx, nullptr);
        int cfd = -1, sfd = -1;
        _tcp_pair(&cfd, &sfd);
        SSL *client = TlsUtl_NewSsl(cctx), *server = TlsUtl_NewSsl(sctx);
        TlsUtl_SetFd(client, cfd);
        TlsUtl_SetFd(server, sfd);
        _handshake(client, server);
        EXPECT_EQ(SSL_version(server), version);
        TlsUtl_Close(client);
        TlsUtl_Close(server);
        TlsUtl_FreeCtx(cctx);
    }
    TlsUtl_FreeCtx(sctx);
}

TEST(TlsUtl, FailedHandshakeSteps)
{
    // A server without a certificate cannot complete a handshake.
    SSL_CTX *bare = TlsUtl_CreateCtx(0, 0);
    int cfd = -1, sfd = -1;
    _tcp_pair(&cfd, &sfd);
    SSL *client = TlsUtl_NewSsl(nullptr), *server = TlsUtl_NewSsl(bare);
    TlsUtl_SetFd(client, cfd);
    TlsUtl_SetFd(server, sfd);
    int c = 0, s = 0;
    // Up to 50 rounds of 50 ms. The client goes first, because the server can only fail once a
    // ClientHello has arrived; the client then fails in a later step, so its result ends the loop.
    for (int i = 0; i < 50 && c != -1; i++) {
        if (c != -1) c = TlsUtl_Connect(client);
        if (s != -1) s = TlsUtl_Accept(server);
        pollfd p[2] = {{cfd, POLLIN, 0}, {sfd, POLLIN, 0}};
        poll(p, 2, 50);
    }
    EXPECT_EQ(s, -1);
    EXPECT_EQ(c, -1);
    TlsUtl_Close(client);
    TlsUtl_Close(server);
    TlsUtl_FreeCtx(bare);
}

TEST(TlsUtl, ConnectToNeedsACompletedHandshake)
{
    TempDir dir;
    SSL_CTX *sctx = _server_ctx(dir);
    // Port 0 lets the kernel pick a free port, which is then read back, so parallel test runs do
    // not collide.
    int ls = Socket_TcpServer(htonl(INADDR_LOOPBACK), 0);
    ASSERT_GE(ls, 0);
    const uint16_t port = Socket_GetLocalPort(ls);

    // A server that completes the handshake and answers.
    std::thread good([&] {
        int fd = Socket_Accept(ls, nullptr, nullptr);
        SSL *s = TlsUtl_NewSsl(sctx);
        TlsUtl_SetFd(s, fd);
        if (SSL_accept(s) == 1) {
            char b[8];
            int n = SSL_read(s, b, sizeof(b));
            if (n > 0) SSL_write(s, b, n);
        }
        TlsUtl_Close(s);
    });
    SSL *c = TlsUtl_ConnectTo(htonl(INADDR_LOOPBACK), htons(port), "x.test", 2000000);
    ASSERT_NE(c, nullptr);
    char b[8];
    EXPECT_EQ(SSL_write(c, "hi", 2), 2);
    // The echo may still be on its way when this is called. A full result of 2 without any retry
    // relies on the connection being handed out in blocking mode.
    EXPECT_EQ(SSL_read(c, b, sizeof(b)), 2);
    TlsUtl_Close(c);
    good.join();

    // A peer that accepts and closes at once: the handshake fails, no
    // connection is handed out.
    std::thread rude([&] { Socket_Close(Socket_Accept(ls, nullptr, nullptr)); });
    EXPECT_EQ(TlsUtl_ConnectTo(htonl(INADDR_LOOPBACK), htons(port), nullptr, 2000000), nullptr);
    rude.join();
    // Closing the listener first makes the port used so far one that refuses connections, which
    // the last case needs.
    Socket_Close(ls);

    // Nobody listening.
    EXPECT_EQ(TlsUtl_ConnectTo(htonl(INADDR_LOOPBACK), htons(port), nullptr, 0), nullptr);
    TlsUtl_FreeCtx(sctx);
}

TEST(TlsUtl, CertificateFiles)
{
    TempDir dir;
    EXPECT_EQ(SelfCert_SetDefaultPassword("tls-test"), 0);
    // Returns nothing because ASSERT_EQ expands to a bare return. The certificate and key are
    // handed to the test, which frees them at its end.
    auto write_pair = [&](const std::string &name, X509 **cert, EVP_PKEY **key) {
        SelfCertParam p;
        SelfCert_GetDefaultParam(&p);
        std::snprintf(p.file, sizeof(p.file), "%s", (dir / (name + ".p12")).c_str());
        ASSERT_EQ(SelfCert_LoadOrCreate(&p, cert, key), 0);
        FILE *f = std::fopen((dir / (name + ".crt")).c_str(), "w");
        PEM_write_X509(f, *cert);
        std::fclose(f);
        f = std::fopen((dir / (name + ".key")).c_str(), "w");
        PEM_write_PrivateKey(f, *key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    };
    X509 *c1, *c2;
    EVP_PKEY *k1, *k2;
    write_pair("a", &c1, &k1);
    write_pair("b", &c2, &k2);
    const std::string a_crt = dir / "a.crt", a_key = dir / "a.key", b_key = dir / "b.key";

    SSL_CTX *ctx = TlsUtl_CreateCtx(0, 0);
    EXPECT_EQ(TlsUtl_LoadCertFiles(ctx, nullptr, a_crt.c_str(), a_key.c_str()), 0);
    EXPECT_EQ(TlsUtl_LoadCertFiles(ctx, "", a_crt.c_str(), a_key.c_str()), 0);
    // The certificate is self-signed, so it can serve as its own CA file.
    EXPECT_EQ(TlsUtl_LoadCertFiles(ctx, a_crt.c_str(), a_crt.c_str(), a_key.c_str()), 0);
    EXPECT_EQ(TlsUtl_LoadVerifyLocations(ctx, a_crt.c_str(), nullptr), 0);
    TlsUtl_FreeCtx(ctx);

    // A fresh context, so that nothing loaded by the successful calls above can hide a failure.
    ctx = TlsUtl_CreateCtx(0, 0);
    EXPECT_EQ(TlsUtl_LoadCertFiles(ctx, nullptr, a_crt.c_str(), b_key.c_str()), -1);  // not its key
    EXPECT_EQ(TlsUtl_LoadCertFiles(ctx, nullptr, (dir / "none.crt").c_str(), a_key.c_str()), -1);
    EXPECT_EQ(TlsUtl_LoadCertFiles(ctx, (dir / "none.ca").c_str(), a_crt.c_str(), a_key.c_str()), -1);
    EXPECT_EQ(TlsUtl_LoadVerifyLocations(ctx, (dir / "none.ca").c_str(), nullptr), -1);
    TlsUtl_FreeCtx(ctx);
    X509_free(c1);
    X509_free(c2);
    EVP_PKEY_free(k1);
    EVP_PKEY_free(k2);
}

TEST(TlsUtl, DigestTable)
{
    const struct {
        int index;
        int nid;
    } cases[] = {{1, NID_md5},    {2, NID_sha1},   {3, NID_sha224},   {4, NID_sha256},
                 {5, NID_sha384}, {6, NID_sha512}, {7, NID_ripemd160}};
    for (const auto &c : cases) {
        const EVP_MD *md = TlsUtl_GetDigest(c.index);
        ASSERT_NE(md, nullptr) << c.index;
        // Comparing the NID pins the order of the table: an entry inserted in the middle would
        // shift the later indexes to other digests.
        EXPECT_EQ(EVP_MD_get_type(md), c.nid);
    }
    EXPECT_EQ(TlsUtl_GetDigest(0), nullptr);
    EXPECT_EQ(TlsUtl_GetDigest(-1), nullptr);
    EXPECT_EQ(TlsUtl_GetDigest(8), nullptr);
}

TEST(TlsUtl, ContextSwitches)
{
    SSL_CTX *ctx = TlsUtl_CreateCtx(0, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(SSL_CTX_get_options(ctx) & SSL_OP_NO_COMPRESSION);
    // OpenSSL reports 0 for a bound that was not set, so this value shows that the 0 passed in
    // became an explicit maximum.
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
    TlsUtl_SetVerify(ctx, 1);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
    // The argument is not a truth value: 2 is nonzero and still turns verification off.
    TlsUtl_SetVerify(ctx, 2);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
    SSL *ssl = TlsUtl_NewSsl(ctx);
    int marker = 0;
    EXPECT_EQ(TlsUtl_SetExData(ssl, &marker), 0);
    // The pointer itself is stored, in slot 0, so the object behind it must outlive its use
    // through the session.
    EXPECT_EQ(SSL_get_ex_data(ssl, 0), &marker);
    TlsUtl_FreeSsl(ssl);
    TlsUtl_FreeSsl(nullptr);
    TlsUtl_Close(nullptr);
    TlsUtl_FreeCtx(ctx);
}
