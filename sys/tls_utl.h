// The few OpenSSL calls the system needs, as non-blocking steps that fit
// the poll loop: library start-up, server and client contexts, certificates
// from PEM files or the self-signed maker, and one connection per socket.
//
// Handshake steps return 1 done, -2 waiting to read, -3 waiting to write,
// -1 failed. Reads and writes return a count, 0 for a read after the peer's
// close_notify, -11 to try again later, -1 failed.
#pragma once

#include "sys/self_cert.h"

#include <openssl/ssl.h>

#include <cstdint>

void TlsUtl_Init();        // once: library and error strings
void TlsUtl_InitCrypto();  // once: ciphers and digests (before reading PKCS#12)

// A context on the generic TLS method with protocol bounds (0: from SSL 3.0
// to TLS 1.3; SSL 3.0 and compression are switched off): the context or null.
SSL_CTX *TlsUtl_CreateCtx(int min_version, int max_version);
void TlsUtl_FreeCtx(SSL_CTX *ctx);
void TlsUtl_SetNoSslv3(SSL_CTX *ctx, int on);  // on = 1 adds SSL_OP_NO_SSLv3
void TlsUtl_SetVerify(SSL_CTX *ctx, int on);   // peer verification on (1) or off
int TlsUtl_LoadVerifyLocations(SSL_CTX *ctx, const char *ca_file, const char *ca_dir);  // 0 or -1
// Optional CA file (null or empty: none), then PEM certificate and key, then
// their match: 0, or -1 at the first failure.
int TlsUtl_LoadCertFiles(SSL_CTX *ctx, const char *ca_file, const char *cert_file, const char *key_file);
// Installs the self-signed certificate (SelfCert_LoadOrCreate with tpl, null
// for the default template): 0, or -1 when none could be had or installed.
int TlsUtl_UseSelfSignedCert(SSL_CTX *ctx, SelfCertParam *tpl);

// A connection on ctx; null ctx uses the shared client context (made on
// first use, peer verification off). Null when no context could be made.
SSL *TlsUtl_NewSsl(SSL_CTX *ctx);
void TlsUtl_FreeSsl(SSL *ssl);       // null is ignored
int TlsUtl_SetFd(SSL *ssl, int fd);  // SSL_set_fd: 1 on success
int TlsUtl_GetFd(SSL *ssl);
void TlsUtl_Close(SSL *ssl);  // closes the descriptor and frees the connection

int TlsUtl_Accept(SSL *ssl);   // one server handshake step
int TlsUtl_Connect(SSL *ssl);  // one client handshake step
int TlsUtl_Read(SSL *ssl, void *buf, int len);
int TlsUtl_Write(SSL *ssl, const void *buf, int len);
// One step of sending close_notify: 1 both sides closed, 0 sent (the peer's
// has not arrived), -2/-3 waiting, -1 failed.
int TlsUtl_Shutdown(SSL *ssl);
int TlsUtl_Pending(SSL *ssl);  // decrypted bytes readable without the socket

// Keeps a copy of the first TLS record the peer sends (at most 16 KB: its
// ClientHello on a server side) as the handshake reads it, after
// TlsUtl_SetFd: 0, or -1 when no memory. TlsUtl_GetFirstRecord gives that
// record once it is whole (1), else 0 with *rec null.
int TlsUtl_KeepFirstRecord(SSL *ssl);
int TlsUtl_GetFirstRecord(SSL *ssl, const uint8_t **rec, int *len);

int TlsUtl_SetSniHost(SSL *ssl, const char *host);  // 0 or -1
int TlsUtl_SetExData(SSL *ssl, void *data);         // index 0: 0 or -1
int TlsUtl_Renegotiate(SSL *ssl);                   // 0 or -1
X509 *TlsUtl_GetPeerCert(SSL *ssl);                 // the caller frees it

// A blocking client to ip:port (both network order) with an optional server
// name; a send time-out above 0 (microseconds) bounds the connect and the
// handshake. The connection after a completed handshake, or null.
SSL *TlsUtl_ConnectTo(uint32_t ip_net, uint16_t port_net, const char *server_name, uint32_t send_timeout_us);

// Message digest by index: 0 none, 1 MD5, 2 SHA-1, 3 SHA-224, 4 SHA-256,
// 5 SHA-384, 6 SHA-512, 7 RIPEMD-160; null outside 0..7.
const EVP_MD *TlsUtl_GetDigest(int index);
