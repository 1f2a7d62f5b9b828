// Reading a TLS ClientHello before the connection is handed to TLS: whole
// record test, the fixed fields, the extensions and the server name
// indication; plus the fingerprint helpers (GREASE values, a list of known
// extension types, extension values as hex text).
//
// Every reader is bounded by the length it is given and never reads past it;
// pointers handed back point into the caller's buffer.
#pragma once

#include <cstdint>

// The parsed ClientHello; numbers in host order.
struct TLSHelloInfo {
    uint8_t hs_type;  // 1 (ClientHello) after a successful parse
    uint8_t session_id_len;
    uint8_t compression_count;   // number of compression methods
    uint16_t version;            // client_version
    uint16_t cipher_suites_len;  // bytes of the cipher-suite list
    uint16_t extensions_len;     // bytes of the extensions block
    uint32_t hs_len;             // the 24-bit handshake length
    uint32_t random_head;        // first four bytes of the client random
    const uint8_t *session_id;
    const uint8_t *cipher_suites;
    const uint8_t *extensions;
};

// Cursor over an extensions block; data is null before the first step.
struct TLSExtIter {
    uint16_t type;
    uint16_t len;
    const uint8_t *data;  // the extension's value
};

// A host name inside the caller's buffer, not NUL-terminated.
struct TLSHelloSni {
    const uint8_t *name;
    uint16_t len;
};

// 1 when a whole first record is in the buffer (more than 4 bytes and at
// least 5 + the record length), else 0.
int TLSHello_IsRecordComplete(const uint8_t *buf, int32_t len);
// 0 with info filled, -1 when anything is short or the
// record is not a handshake record holding a ClientHello.
int TLSHello_Parse(const uint8_t *buf, int32_t len, TLSHelloInfo *info);

void TLSExt_IterInit(TLSExtIter *it);
// Steps to the next extension: it, or null when fewer than 4 bytes remain or
// the extension's value runs past the block (the cursor then stays as it was).
TLSExtIter *TLSExt_Next(const uint8_t *ext, int32_t ext_len, TLSExtIter *it);
// The first host name of the server_name extension: out, or null.
TLSHelloSni *TLSHello_FindSni(const uint8_t *ext, int32_t ext_len, TLSHelloSni *out);
// Copies that name, cut to size - 1 bytes, with a NUL: the length copied, or
// -1 (buffer untouched) when there is none.
int TLSHello_CopySni(const uint8_t *ext, int32_t ext_len, char *buf, uint32_t size);

int TLSHello_IsGrease(uint16_t v);     // the 16 GREASE values of RFC 8701
int TLSHello_IsListedExt(uint32_t v);  // one of the 20 extension types of the fingerprint
int TLSHello_IsGreaseOrListed(uint32_t v);
uint16_t TLSHello_NormGrease(uint16_t v);  // 0x0A0A for any GREASE value
// Lower-case hex of the cursor's extension value closed by ")": type 10 as
// 16-bit words, type 43 as one byte and then words, others byte by byte;
// GREASE words print as 0a0a. Pieces that do not fit are left out; the text
// is NUL-terminated when size > 0. Returns the characters written.
int TLSHello_FormatExtValue(uint16_t type, const TLSExtIter *it, char *buf, uint32_t size);
