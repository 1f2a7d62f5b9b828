#include "sys/self_cert.h"

#include "base/err_utl.h"
#include "sys/file_utl.h"
#include "sys/md5.h"
#include "sys/tls_utl.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

constexpr const char *kDefaultFile = "self_signed_cert.p12";
constexpr long kDefaultSeconds = 630720000;  // 7300 days
constexpr int kP12Iterations = 2048;

std::mutex g_default_lock;
char g_default_password[SELFCERT_P12_PASSWORD_SIZE];

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct P12Free {
    void operator()(PKCS12 *p) const { PKCS12_free(p); }
};
struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using P12Ptr = std::unique_ptr<PKCS12, P12Free>;

constexpr const char *kFile = "self_cert.c";

void _copy(char *dst, size_t size, const char *src) { std::snprintf(dst, size, "%s", src ? src : ""); }

enum LoadResult { kLoaded, kAbsent, kUnusable };

// The stored pair, when the file is a regular file that opens with the
// password and holds a certificate with its own key. Only a file that does
// not exist is kAbsent: one that exists but cannot be used now (a wrong
// password, no descriptor left, no permission) holds the installation's key
// and must not be replaced.
LoadResult _load(const SelfCertParam *t, X509Ptr *cert, PkeyPtr *key, char *why, size_t why_size)
{
    struct stat st;
    if (lstat(t->file, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return kAbsent;
    if (stat(t->file, &st) != 0) {
        std::snprintf(why, why_size, "%s", std::strerror(errno));
        return kUnusable;
    }
    if (!S_ISREG(st.st_mode)) {
        std::snprintf(why, why_size, "not a regular file");
        return kUnusable;
    }
    std::unique_ptr<FILE, FileClose> fp(FILE_Open(t->file, 0, "rb"));
    if (!fp) {
        std::snprintf(why, why_size, "%s", std::strerror(errno));
        return kUnusable;
    }
    TlsUtl_InitCrypto();
    P12Ptr p12(d2i_PKCS12_fp(fp.get(), nullptr));
    X509 *c = nullptr;
    EVP_PKEY *k = nullptr;
    bool ok = p12 && PKCS12_parse(p12.get(), t->p12_password, &k, &c, nullptr) == 1;
    cert->reset(c);
    key->reset(k);
    ok = ok && c && k && X509_check_private_key(c, k) == 1;
    ERR_clear_error();
    if (!ok) std::snprintf(why, why_size, "wrong p12_password or not a certificate with its key");
    return ok ? kLoaded : kUnusable;
}

struct RefuseWhy {
    char text[ERR_INFO_SIZE];
};

// Why an existing certificate file is kept instead of replaced; warned about as it is built, since
// the operator has to act on it.
RefuseWhy _refuse_why(const char *file, const char *why)
{
    RefuseWhy w;
    int n = std::snprintf(w.text, sizeof(w.text), "Can't load the certificate %s (%s): it is kept, not replaced", file,
                          why);
    BS_WARN("%s%s", w.text, n >= static_cast<int>(sizeof(w.text)) ? "..." : "");
    return w;
}

EVP_PKEY *_make_key(bool ec)
{
    if (ec) return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
}

// "self-signed-" and 16 hex digits from the MD5 of the private key's DER:
// the four little-endian words folded as w0 ^ w2, w1 ^ w3.
bool _derived_cn(EVP_PKEY *key, char *cn, size_t size)
{
    unsigned char *der = nullptr;
    const int n = i2d_PrivateKey(key, &der);
    if (n <= 0) return false;
    uint8_t d[MD5_DIGEST_BYTES];
    MD5_Compute(der, static_cast<size_t>(n), d);
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    uint32_t w[4];
    for (int i = 0; i < 4; i++)
        w[i] = static_cast<uint32_t>(d[4 * i]) | static_cast<uint32_t>(d[4 * i + 1]) << 8 |
               static_cast<uint32_t>(d[4 * i + 2]) << 16 | static_cast<uint32_t>(d[4 * i + 3]) << 24;
    std::snprintf(cn, size, "self-signed-%08x%08x", w[0] ^ w[2], w[1] ^ w[3]);
    return true;
}

void _set_serial(X509 *x, uint32_t serial)
{
    ASN1_INTEGER *s = X509_get_serialNumber(x);
    if (serial) {
        ASN1_INTEGER_set_uint64(s, serial);
        return;
    }
    BIGNUM *bn = BN_new();
    if (!bn || !BN_rand(bn, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) || !BN_to_ASN1_INTEGER(bn, s))
        ASN1_INTEGER_set(s, 1);
    BN_free(bn);
}

bool _set_names(X509 *x, const char *cn)
{
    X509_NAME *name = X509_get_subject_name(x);
    const char *entries[][2] = {{"C", "CN"}, {"ST", "Beijing"}, {"L", "Beijing"}, {"O", "Organization"}, {"CN", cn}};
    for (const auto &e : entries)
        if (!X509_NAME_add_entry_by_txt(name, e[0], MBSTRING_ASC, reinterpret_cast<const unsigned char *>(e[1]), -1, -1,
                                        0))
            return false;
    return X509_set_issuer_name(x, name) == 1;
}

X509 *_make_cert(const SelfCertParam *t, EVP_PKEY *key)
{
    X509Ptr x(X509_new());
    if (!x || !X509_set_version(x.get(), X509_VERSION_3)) return nullptr;
    _set_serial(x.get(), t->serial);
    // Day and second offsets are kept apart so that a long validity does not
    // overflow a 32-bit long.
    const time_t now = std::time(nullptr);
    const int days = t->days ? static_cast<int>(t->days > INT_MAX ? INT_MAX : t->days) : 0;
    const long secs = t->days ? 0 : kDefaultSeconds;
    if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, const_cast<time_t *>(&now)) ||
        !X509_time_adj_ex(X509_getm_notAfter(x.get()), days, secs, const_cast<time_t *>(&now)))
        return nullptr;
    char cn[SELFCERT_CN_SIZE + 16];
    if (t->cn[0])
        _copy(cn, sizeof(cn), t->cn);
    else if (!_derived_cn(key, cn, sizeof(cn)))
        return nullptr;
    if (!_set_names(x.get(), cn) || X509_set_pubkey(x.get(), key) != 1) return nullptr;
    SelfCert_AddExtensions(x.get(), t->cn);
    if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return nullptr;
    return x.release();
}

// The PKCS#12 encoding of the pair, in memory: length and buffer (to be
// cleared and freed by the caller), or 0.
int _p12_der(const SelfCertParam *t, X509 *cert, EVP_PKEY *key, unsigned char **der)
{
    P12Ptr p12(PKCS12_create(t->p12_password, t->friendly_name[0] ? t->friendly_name : nullptr, key, cert, nullptr, 0,
                             0, kP12Iterations, kP12Iterations, 0));
    if (!p12) return 0;
    *der = nullptr;
    const int n = i2d_PKCS12(p12.get(), der);
    return n > 0 ? n : 0;
}

}  // namespace

int SelfCert_SetDefaultPassword(const char *password)
{
    if (!password) return RC_NULL_PARAM;
    const size_t n = std::strlen(password);
    if (n == 0 || n >= SELFCERT_P12_PASSWORD_SIZE) return RC_BAD_PARAMS;
    std::lock_guard<std::mutex> guard(g_default_lock);
    _copy(g_default_password, sizeof(g_default_password), password);
    return 0;
}

void SelfCert_GetDefaultParam(SelfCertParam *param)
{
    if (!param) return;
    std::memset(param, 0, sizeof(*param));
    _copy(param->file, sizeof(param->file), kDefaultFile);
    {
        std::lock_guard<std::mutex> guard(g_default_lock);
        _copy(param->p12_password, sizeof(param->p12_password), g_default_password);
    }
    param->days = SELFCERT_DEFAULT_DAYS;
    param->ec_key = 1;
}

void SelfCert_AddExtensions(X509 *cert, const char *cn)
{
    if (!cert) return;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    char san[256];
    const bool with_san = cn && cn[0];
    if (with_san) std::snprintf(san, sizeof(san), "DNS:%s,DNS:*.%s,DNS:localhost,IP:127.0.0.1", cn, cn);
    const struct {
        int nid;
        const char *value;
    } exts[] = {
        {NID_subject_alt_name, with_san ? san : nullptr},
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth,clientAuth"},
    };
    for (const auto &e : exts) {
        if (!e.value) continue;
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value);
        if (!ext) {
            ERR_clear_error();
            continue;
        }
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

int SelfCert_LoadOrCreate(SelfCertParam *param, X509 **cert_out, EVP_PKEY **key_out)
{
    if (!cert_out || !key_out) {
        ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
        return RC_ERROR;
    }
    *cert_out = nullptr;
    *key_out = nullptr;
    SelfCertParam dft;
    if (!param) {
        SelfCert_GetDefaultParam(&dft);
        param = &dft;
    }
    // A key file under an empty password would hold the key in the clear.
    if (!param->p12_password[0]) {
        ERR_FAIL(RC_NOT_INIT, "no PKCS#12 password", kFile);
        return RC_ERROR;
    }
    // The file name is settled before loading, so that a derived name finds
    // the file it was stored under last time.
    if (!param->file[0]) {
        if (param->cn[0])
            std::snprintf(param->file, sizeof(param->file), "%.*s.p12", static_cast<int>(sizeof(param->file) - 5),
                          param->cn);
        else
            _copy(param->file, sizeof(param->file), kDefaultFile);
    }

    X509Ptr cert;
    PkeyPtr key;
    char why[128] = "";
    switch (_load(param, &cert, &key, why, sizeof(why))) {
    case kLoaded:
        *cert_out = cert.release();
        *key_out = key.release();
        return 0;
    case kUnusable: {
        ERR_FAIL(RC_WRONG_FILE, _refuse_why(param->file, why).text, kFile);
        return RC_ERROR;
    }
    case kAbsent: break;
    }

    key.reset(_make_key(param->ec_key == 1));
    if (!key) {
        ERR_clear_error();
        return ERR_FAIL(RC_ERROR, "key generation", kFile);
    }
    cert.reset(_make_cert(param, key.get()));
    if (!cert) {
        ERR_clear_error();
        return ERR_FAIL(RC_ERROR, "certificate", kFile);
    }

    unsigned char *der = nullptr;
    const int n = _p12_der(param, cert.get(), key.get(), &der);
    if (n <= 0) {
        ERR_clear_error();
        return ERR_FAIL(RC_ERROR, "PKCS#12", kFile);
    }
    // Published whole and 0600, and only where no file is: a crash leaves no
    // half-written key, the key is never readable by others, and of two
    // processes creating it at once the second takes the first one's pair.
    // When the file cannot be written the pair still serves this run.
    const int rc = FILE_WriteFileAtomic(param->file, der, static_cast<uint64_t>(n),
                                        FILE_ATOMIC_MKDIRS | FILE_ATOMIC_SECRET | FILE_ATOMIC_EXCL);
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    if (rc == RC_ALREADY_EXIST) {
        cert.reset();
        key.reset();
        if (_load(param, &cert, &key, why, sizeof(why)) != kLoaded) {
            ERR_FAIL(RC_WRONG_FILE, _refuse_why(param->file, why).text, kFile);
            return RC_ERROR;
        }
    }
    *cert_out = cert.release();
    *key_out = key.release();
    return 0;
}
