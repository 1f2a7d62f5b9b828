// The self-signed certificate of a TLS listener that has no configured
// certificate: loaded from its PKCS#12 file, or made anew (key pair, X.509
// v3 certificate signed with SHA-256) and stored there for the next start.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>

enum : uint32_t {
    SELFCERT_FILE_SIZE = 256,
    SELFCERT_CN_SIZE = 101,
    SELFCERT_P12_PASSWORD_SIZE = 21,
    SELFCERT_FRIENDLY_NAME_SIZE = 102,
    SELFCERT_DEFAULT_DAYS = 7300,
};

// The request template.
struct SelfCertParam {
    char file[SELFCERT_FILE_SIZE];  // PKCS#12 path; empty: "<cn>.p12", else "self_signed_cert.p12"
    char cn[SELFCERT_CN_SIZE];      // subject common name; empty: derived from the key
    char p12_password[SELFCERT_P12_PASSWORD_SIZE];
    char friendly_name[SELFCERT_FRIENDLY_NAME_SIZE];  // may be empty
    uint32_t serial;                                  // 0: 64 random bits, top bit set
    uint32_t days;                                    // 0: 630720000 seconds
    uint8_t ec_key;                                   // 1: EC P-256, 0: RSA 2048
};

// Sets the PKCS#12 password of the default template (the installation's
// setting, 1 to 20 characters): 0, -11 or -13. Never logged.
int SelfCert_SetDefaultPassword(const char *password);
// Copies the default template: "self_signed_cert.p12", empty cn, the
// default password (empty until set), no friendly name, serial 0, 7300 days,
// EC key.
void SelfCert_GetDefaultParam(SelfCertParam *param);

// Loads the certificate and key from the template's file when it opens with
// the template's password and holds a matching pair. Only when no file is
// there does it make a new pair and publish the file whole, 0600 (a file
// that cannot be written still leaves the caller a certificate for this
// run). A file that exists but cannot be used (wrong password, damaged,
// unreadable, not a regular file) is kept and refused with a warning naming
// it: replacing it would lose the installation's key for good. An empty file
// name in the template is filled in (in the caller's record) before loading.
// With null the default template is used. 0 with both outputs owned by the
// caller (X509_free, EVP_PKEY_free), or -1 with neither (the last error says
// why); an empty password is refused.
int SelfCert_LoadOrCreate(SelfCertParam *param, X509 **cert, EVP_PKEY **key);
// Adds the subject alternative names (only with a cn), basic constraints,
// key usage and extended key usage; one the library cannot build is left out.
void SelfCert_AddExtensions(X509 *cert, const char *cn);
