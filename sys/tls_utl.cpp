/*
 * Wraps OpenSSL for contexts, connections and their I/O, turning its results into small integer
 * codes. A connection starts from a caller's context or from a shared client context built on
 * demand, gets a descriptor, and is then driven through handshake, reads, writes and close. Calls
 * whose failure is sorted by SSL_get_error clear the thread's error queue first, since stale
 * entries there would distort the answer. An optional filter BIO between the connection and its
 * socket copies the first incoming record, so that the raw bytes can be examined after OpenSSL has
 * consumed them.
 */
#include "sys/tls_utl.h"

#include "sys/socket_utl.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::once_flag g_init_once;
std::once_flag g_crypto_once;

// The shared client context lives for the whole process; made on first use
// and retried after a failure.
std::mutex g_client_lock;
std::atomic<SSL_CTX *> g_client_ctx{nullptr};

// The first load avoids the lock once the context exists; the second, under the lock, stops two
// threads from both building one. The context is configured before the release store, so a thread
// that sees the pointer also sees the settings.
SSL_CTX *_client_ctx()
{
    SSL_CTX *ctx = g_client_ctx.load(std::memory_order_acquire);
    if (ctx) return ctx;
    std::lock_guard<std::mutex> guard(g_client_lock);
    ctx = g_client_ctx.load(std::memory_order_relaxed);
    if (!ctx) {
        ctx = TlsUtl_CreateCtx(0, 0);
        if (ctx) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
            g_client_ctx.store(ctx, std::memory_order_release);
        }
    }
    return ctx;
}

// Call straight after the handshake step on the same thread, because SSL_get_error reads that
// thread's error queue. -2 means wait until readable, -3 means try again later for another reason,
// and -1 is final.
int _handshake_result(SSL *ssl, int rc)
{
    if (rc > 0) return 1;
    switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_NONE: return 1;
    case SSL_ERROR_WANT_READ: return -2;
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP: return -3;
    default: return -1;
    }
}

void _set_timeouts(int fd, uint32_t us, bool recv_too)
{
    // tv_usec must stay below one million, hence the split: 1,500,000 us becomes 1 s and 500,000
    // us.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    Socket_SetOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (recv_too) Socket_SetOpt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

}  // namespace

// TlsUtl_CreateCtx calls this itself, and call_once makes concurrent callers wait until the set-up
// has finished.
void TlsUtl_Init()
{
    std::call_once(g_init_once, [] {
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_ssl(0, nullptr);
    });
}

void TlsUtl_InitCrypto()
{
    std::call_once(g_crypto_once,
                   [] { OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr); });
}

// A version of 0 selects the widest bound. SSLv3 stays off through the option even though it is
// the default lower bound, so the lowest version that can be negotiated is TLS 1.0. The caller
// owns the context.
SSL_CTX *TlsUtl_CreateCtx(int min_version, int max_version)
{
    TlsUtl_Init();
    const SSL_METHOD *method = TLS_method();
    if (!method) return nullptr;
    SSL_CTX *ctx = SSL_CTX_new(method);
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, min_version ? min_version : SSL3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, max_version ? max_version : TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    return ctx;
}

void TlsUtl_FreeCtx(SSL_CTX *ctx) { SSL_CTX_free(ctx); }

void TlsUtl_SetNoSslv3(SSL_CTX *ctx, int on)
{
    // Can only switch SSLv3 off; other values of on leave the context as it is.
    if (ctx && on == 1) SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
}

void TlsUtl_SetVerify(SSL_CTX *ctx, int on)
{
    // Only exactly 1 turns verification on; any other value turns it off.
    if (ctx) SSL_CTX_set_verify(ctx, on == 1 ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
}

int TlsUtl_LoadVerifyLocations(SSL_CTX *ctx, const char *ca_file, const char *ca_dir)
{
    if (!ctx) return -1;
    // OpenSSL refuses the call when both the file and the directory are null.
    return SSL_CTX_load_verify_locations(ctx, ca_file, ca_dir) == 1 ? 0 : -1;
}

// Stops at the first failure, and what was loaded before it stays in the context. An empty ca_file
// counts as none. Only the first certificate in cert_file is used, so intermediates stored after
// it are not sent.
int TlsUtl_LoadCertFiles(SSL_CTX *ctx, const char *ca_file, const char *cert_file, const char *key_file)
{
    if (!ctx || !cert_file || !key_file) return -1;
    if (ca_file && ca_file[0] && SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) return -1;
    if (SSL_CTX_use_certificate_file(ctx, cert_file, SSL_FILETYPE_PEM) != 1) return -1;
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) return -1;
    // Catches a key that does not belong to the certificate here rather than at the first
    // handshake.
    if (SSL_CTX_check_private_key(ctx) != 1) return -1;
    return 0;
}

int TlsUtl_UseSelfSignedCert(SSL_CTX *ctx, SelfCertParam *tpl)
{
    if (!ctx) return -1;
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    if (SelfCert_LoadOrCreate(tpl, &cert, &key) != 0) return -1;
    // The context takes its own references.
    int ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
             SSL_CTX_check_private_key(ctx) == 1;
    // Dropped on success and failure alike, since these are the caller's references.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok ? 0 : -1;
}

// The connection takes its own reference to the context, so a caller may free its context
// afterwards.
SSL *TlsUtl_NewSsl(SSL_CTX *ctx)
{
    if (!ctx) ctx = _client_ctx();
    return ctx ? SSL_new(ctx) : nullptr;
}

// Leaves the socket open: a descriptor attached with SSL_set_fd is not closed by SSL_free.
// TlsUtl_Close does both.
void TlsUtl_FreeSsl(SSL *ssl)
{
    if (ssl) SSL_free(ssl);
}

// Returns OpenSSL's own 1 or 0, unlike the setters here that give 0 or -1.
int TlsUtl_SetFd(SSL *ssl, int fd) { return ssl ? SSL_set_fd(ssl, fd) : 0; }

int TlsUtl_GetFd(SSL *ssl) { return ssl ? SSL_get_fd(ssl) : -1; }

void TlsUtl_Close(SSL *ssl)
{
    if (!ssl) return;
    // Read before SSL_free, which takes the BIO that knows the descriptor with it. No close_notify
    // is sent here; call TlsUtl_Shutdown first if the peer should get one.
    const int fd = SSL_get_fd(ssl);
    SSL_free(ssl);
    if (fd >= 0) Socket_Close(fd);
}

int TlsUtl_Accept(SSL *ssl)
{
    ERR_clear_error();
    return _handshake_result(ssl, SSL_accept(ssl));
}

int TlsUtl_Connect(SSL *ssl)
{
    ERR_clear_error();
    return _handshake_result(ssl, SSL_connect(ssl));
}

int TlsUtl_Read(SSL *ssl, void *buf, int len)
{
    ERR_clear_error();
    const int n = SSL_read(ssl, buf, len);
    if (n > 0) return n;
    switch (SSL_get_error(ssl, n)) {
    // The peer ended the session with a close_notify; a connection dropped without one ends up as
    // -1.
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP: return RC_NULL_PARAM;  // -11: try again later
    default: return -1;
    }
}

// After the try-again result, OpenSSL by default expects the retry to pass the same buffer and
// length.
int TlsUtl_Write(SSL *ssl, const void *buf, int len)
{
    ERR_clear_error();
    const int n = SSL_write(ssl, buf, len);
    if (n > 0) return n;
    switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP: return RC_NULL_PARAM;  // -11: try again later
    default: return -1;
    }
}

int TlsUtl_Shutdown(SSL *ssl)
{
    ERR_clear_error();
    const int rc = SSL_shutdown(ssl);
    // 0 means our close_notify went out but the peer's has not arrived yet; 1 means both have been
    // exchanged.
    if (rc >= 0) return rc;
    switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ: return -2;
    case SSL_ERROR_WANT_WRITE: return -3;
    default: return -1;
    }
}

// Counts bytes already decrypted inside OpenSSL. Polling the socket does not report these, so
// drain them before waiting on the descriptor.
int TlsUtl_Pending(SSL *ssl) { return ssl ? SSL_pending(ssl) : 0; }

// Has an effect only before the handshake, as the name travels in the ClientHello.
int TlsUtl_SetSniHost(SSL *ssl, const char *host)
{
    return ssl && host && SSL_set_tlsext_host_name(ssl, host) == 1 ? 0 : -1;
}

// Uses index 0, the slot SSL_set_app_data also uses, so the two overwrite each other. The pointer
// is stored as is and is not freed with the connection.
int TlsUtl_SetExData(SSL *ssl, void *data) { return ssl && SSL_set_ex_data(ssl, 0, data) == 1 ? 0 : -1; }

// Only schedules the renegotiation, which happens during later I/O. OpenSSL refuses it on a TLS
// 1.3 connection.
int TlsUtl_Renegotiate(SSL *ssl) { return ssl && SSL_renegotiate(ssl) == 1 ? 0 : -1; }

// The caller receives its own reference and must release it with X509_free; null when the peer
// sent no certificate.
X509 *TlsUtl_GetPeerCert(SSL *ssl) { return ssl ? SSL_get1_peer_certificate(ssl) : nullptr; }

// Blocks until the handshake is done or has failed. The address and port arrive in network order
// and are swapped for Socket_Connect. TlsUtl_Close releases both the returned connection and its
// socket.
SSL *TlsUtl_ConnectTo(uint32_t ip_net, uint16_t port_net, const char *server_name, uint32_t send_timeout_us)
{
    const int fd = Socket_Create(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    // The time-out bounds the connect and, while it runs, the handshake's
    // reads too, so a peer that accepts and stays silent cannot hang the
    // caller; afterwards only the send time-out stays.
    if (send_timeout_us > 0) _set_timeouts(fd, send_timeout_us, true);
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    // The steps run left to right and stop at the first failure, leaving later pointers null; the
    // clean-up below can then free both unconditionally, since OpenSSL ignores null there.
    if (Socket_Connect(fd, ntohl(ip_net), ntohs(port_net)) == 0 && (ctx = TlsUtl_CreateCtx(0, 0)) != nullptr &&
        (ssl = SSL_new(ctx)) != nullptr && SSL_set_fd(ssl, fd) == 1 &&
        (!server_name || SSL_set_tlsext_host_name(ssl, server_name) == 1)) {
        ERR_clear_error();
        if (SSL_connect(ssl) == 1) {
            SSL_CTX_free(ctx);  // the connection keeps its own reference
            if (send_timeout_us > 0) {
                // A zero timeval means no time-out, so later reads block for as long as they need.
                timeval none{};
                Socket_SetOpt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
            }
            return ssl;
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    Socket_Close(fd);
    return nullptr;
}

// The digests are OpenSSL's static objects and must not be freed; an unknown index gives null.
const EVP_MD *TlsUtl_GetDigest(int index)
{
    switch (index) {
    case 1: return EVP_md5();
    case 2: return EVP_sha1();
    case 3: return EVP_sha224();
    case 4: return EVP_sha256();
    case 5: return EVP_sha384();
    case 6: return EVP_sha512();
    case 7: return EVP_ripemd160();
    default: return nullptr;
    }
}

namespace {

// A filter in front of the socket that copies the first record read.
struct FirstRecord {
    uint8_t head[5];
    uint32_t have;  // bytes of the record copied so far
    uint32_t need;  // 5 + its length once the header is in; 0 before
    uint8_t *body;  // the whole record, allocated once the header is in
    bool gave_up;   // not a record this side keeps (too long, no memory)
};

// The 5-byte record header plus 2^14, the largest plaintext fragment TLS allows.
constexpr uint32_t kMaxFirstRecord = 5 + 16384;

// Input may be split anywhere. For a 9-byte record arriving as 3 and then 7 bytes, the first call
// stores 3 header bytes; the second completes the header, sets need to 5 + 4 = 9, copies 4 bytes
// and ignores the last one.
void _first_record_feed(FirstRecord *f, const uint8_t *p, uint32_t n)
{
    while (n > 0 && !f->gave_up && (f->need == 0 || f->have < f->need)) {
        if (f->have < 5) {
            f->head[f->have++] = *p++;
            n--;
            if (f->have == 5) {
                f->need = 5 + (static_cast<uint32_t>(f->head[3]) << 8 | f->head[4]);
                f->body = f->need <= kMaxFirstRecord ? static_cast<uint8_t *>(std::malloc(f->need)) : nullptr;
                if (!f->body) {
                    f->gave_up = true;
                    return;
                }
                // The header goes in front so that body holds the record exactly as it came off
                // the wire.
                std::memcpy(f->body, f->head, 5);
            }
            continue;
        }
        uint32_t k = std::min(n, f->need - f->have);
        std::memcpy(f->body + f->have, p, k);
        f->have += k;
        p += k;
        n -= k;
    }
}

int _first_record_read(BIO *b, char *out, int len)
{
    BIO *next = BIO_next(b);
    if (!next || !out) return 0;
    int r = BIO_read(next, out, len);
    BIO_clear_retry_flags(b);
    // OpenSSL looks at the retry flags of the BIO it called, so the socket's flags must be copied
    // up; otherwise a read that would block looks like a hard failure.
    BIO_copy_next_retry(b);
    if (r > 0)
        _first_record_feed(static_cast<FirstRecord *>(BIO_get_data(b)), reinterpret_cast<uint8_t *>(out),
                           static_cast<uint32_t>(r));
    return r;
}

int _first_record_write(BIO *b, const char *in, int len)
{
    BIO *next = BIO_next(b);
    if (!next || !in) return 0;
    int r = BIO_write(next, in, len);
    BIO_clear_retry_flags(b);
    BIO_copy_next_retry(b);
    return r;
}

// Passes control commands to the socket BIO, including the flush that the handshake relies on.
long _first_record_ctrl(BIO *b, int cmd, long num, void *ptr)
{
    BIO *next = BIO_next(b);
    if (!next) return 0;
    return BIO_ctrl(next, cmd, num, ptr);
}

int _first_record_create(BIO *b)
{
    auto *f = static_cast<FirstRecord *>(std::calloc(1, sizeof(FirstRecord)));
    if (!f) return 0;
    BIO_set_data(b, f);
    // BIO_read and BIO_write refuse a BIO that is not marked initialised.
    BIO_set_init(b, 1);
    return 1;
}

int _first_record_destroy(BIO *b)
{
    auto *f = static_cast<FirstRecord *>(BIO_get_data(b));
    // Ends the life of the record pointer that TlsUtl_GetFirstRecord handed out.
    if (f) std::free(f->body);
    std::free(f);
    BIO_set_data(b, nullptr);
    return 1;
}

int g_first_record_type = -1;

BIO_METHOD *_first_record_method()
{
    // Built once, even with concurrent first calls, and kept for the life of the process. A failed
    // build is remembered as null, so later calls fail as well.
    static BIO_METHOD *m = [] {
        g_first_record_type = BIO_get_new_index() | BIO_TYPE_FILTER;
        BIO_METHOD *x = BIO_meth_new(g_first_record_type, "first record");
        if (x) {
            BIO_meth_set_read(x, _first_record_read);
            BIO_meth_set_write(x, _first_record_write);
            BIO_meth_set_ctrl(x, _first_record_ctrl);
            BIO_meth_set_create(x, _first_record_create);
            BIO_meth_set_destroy(x, _first_record_destroy);
        }
        return x;
    }();
    return m;
}

}  // namespace

// Call after the descriptor is set and before the handshake starts; a filter added later would
// take bytes from the middle of the stream for a record header.
int TlsUtl_KeepFirstRecord(SSL *ssl)
{
    BIO_METHOD *m = _first_record_method();
    BIO *sock = ssl ? SSL_get_rbio(ssl) : nullptr;
    BIO *tap = m && sock ? BIO_new(m) : nullptr;
    if (!tap) return -1;
    // The socket now hangs behind the filter; the connection's own
    // reference to it goes with SSL_set_bio, the filter's stays.
    BIO_up_ref(sock);
    BIO_push(tap, sock);
    // With the same BIO on both sides, SSL_set_bio takes over a single reference, the one from
    // BIO_new, so tap needs no release here.
    SSL_set_bio(ssl, tap, tap);
    return 0;
}

// The record stays owned by the connection and must not be freed or used after it. Returns 0 with
// null and 0 when there is no filter, the record is still incomplete, or it was given up.
int TlsUtl_GetFirstRecord(SSL *ssl, const uint8_t **rec, int *len)
{
    *rec = nullptr;
    *len = 0;
    BIO *b = ssl ? SSL_get_rbio(ssl) : nullptr;
    // The type test guards the cast below, since another BIO's data would not be a FirstRecord.
    // Calling _first_record_method first makes sure the type number has been assigned.
    if (!b || !_first_record_method() || BIO_method_type(b) != g_first_record_type) return 0;
    const auto *f = static_cast<const FirstRecord *>(BIO_get_data(b));
    if (!f || f->gave_up || f->need == 0 || f->have < f->need) return 0;
    *rec = f->body;
    *len = static_cast<int>(f->need);
    return 1;
}
