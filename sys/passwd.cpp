/*
 * Turns passwords into Base64 or hex cipher text and back, and computes and checks a one-way
 * digest, with one key and IV held in process-wide arrays. PW_SetKey has to run first, since each
 * transform tests g_key_set before it reads the arrays. The encrypt and decrypt entry points share
 * _encrypt and _decrypt, which take the text form as a parameter. PW_CheckDigest goes through
 * PW_DigestHex to PW_Digest, so a stored digest can be checked only under the key and IV that made
 * it.
 */
#include "sys/passwd.h"

#include "base/data2hex_utl.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "sys/aes_enc.h"
#include "sys/base64.h"
#include "sys/md5.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kSrc = "passwd";

// Written once at start-up before any reader; the flag publishes it.
uint8_t g_key[PW_KEY_BYTES];
uint8_t g_iv[PW_IV_BYTES];
// Stored with release after the arrays are filled and loaded with acquire before they are read, so
// a thread that sees true also sees the whole key and IV.
std::atomic<bool> g_key_set{false};

// A buffer on the stack for the usual short password, on the heap beyond.
class TempBuf {
public:
    explicit TempBuf(uint32_t n) : size_(n), p_(n <= sizeof(local_) ? local_ : static_cast<uint8_t *>(MEM_MALLOC(n))) {}
    ~TempBuf()
    {
        if (!p_) return;
        OPENSSL_cleanse(p_, size_);
        if (p_ != local_) MEM_FREE(p_);
    }
    TempBuf(const TempBuf &) = delete;
    TempBuf &operator=(const TempBuf &) = delete;
    uint8_t *get() const { return p_; }

private:
    uint8_t local_[256];
    uint32_t size_;
    uint8_t *p_;
};

// Cipher-text length of a password with its NUL under PKCS#7 padding.
uint64_t _cipher_len(const char *password) { return (static_cast<uint64_t>(std::strlen(password)) + 17) / 16 * 16; }

enum class Text { Base64, Hex };

// func is the public caller's name, so that errors are recorded under it and not under this
// helper.
int _encrypt(Text kind, const char *password, char *out, uint32_t size, const char *func)
{
    if (!password || !out) return ERR_FAIL_AS(RC_NULL_PARAM, nullptr, kSrc, func);
    // A 15-character password is 16 bytes with its NUL, and padding then adds a whole block: (15 +
    // 17) / 16 * 16 = 32. That makes 44 Base64 characters or 64 hex digits, and size must be at
    // least one more for the NUL.
    const uint64_t clen = _cipher_len(password);
    const uint64_t text_len = kind == Text::Base64 ? (clen + 2) / 3 * 4 : clen * 2;
    if (size <= text_len) return ERR_FAIL_AS(RC_BAD_PARAMS, "output too small", kSrc, func);
    if (!g_key_set.load(std::memory_order_acquire)) return ERR_FAIL_AS(RC_NOT_INIT, "password key not set", kSrc, func);
    // The cast loses nothing: clen is less than text_len, which is less than the 32-bit size.
    TempBuf c(static_cast<uint32_t>(clen));
    if (!c.get()) return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kSrc, func);
    // The NUL goes along, so that decryption gives back a terminated text.
    const auto plen = static_cast<uint32_t>(std::strlen(password) + 1);
    int n = AesEnc_Cbc256(g_key, g_iv, reinterpret_cast<const uint8_t *>(password), plen, c.get(), 1);
    if (n < 0) return n;
    if (kind == Text::Base64)
        BASE64_Encode(c.get(), n, out);
    else
        DH_Data2HexStr(c.get(), static_cast<uint32_t>(n), out);
    return 0;
}

int _decrypt(Text kind, const char *text, char *out, const char *func)
{
    if (!text || !out) return ERR_FAIL_AS(RC_NULL_PARAM, nullptr, kSrc, func);
    if (!g_key_set.load(std::memory_order_acquire)) return ERR_FAIL_AS(RC_NOT_INIT, "password key not set", kSrc, func);
    const size_t tlen = std::strlen(text);
    // BASE64_Decode takes the length as an int, so a longer text could not be passed on.
    if (tlen > 0x7fffffff) return ERR_FAIL_AS(RC_ERROR, "text too long", kSrc, func);
    // An upper bound for Base64, where padding characters yield fewer bytes: 44 characters reserve
    // 33 bytes for a 32-byte cipher text. For hex it is the exact count.
    const uint32_t max = kind == Text::Base64 ? static_cast<uint32_t>(tlen / 4 * 3) : static_cast<uint32_t>(tlen / 2);
    TempBuf c(max ? max : 1);
    if (!c.get()) return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kSrc, func);
    int clen;
    if (kind == Text::Base64) {
        clen = BASE64_Decode(text, static_cast<int>(tlen), c.get());
        if (clen < 0) return ERR_FAIL_AS(RC_ERROR, "not Base64", kSrc, func);
    } else {
        // An odd length is refused too, since max has already dropped the last digit: 5 / 2 = 2.
        if (DH_Hex2Data(text, static_cast<uint32_t>(tlen), c.get()) != 0 || tlen % 2)
            return ERR_FAIL_AS(RC_ERROR, "not hex", kSrc, func);
        clen = static_cast<int>(max);
    }
    int n = AesEnc_Cbc256(g_key, g_iv, c.get(), static_cast<uint32_t>(clen), reinterpret_cast<uint8_t *>(out), 0);
    if (n < 0) return n;
    // The encryptor included the NUL; a cipher text made elsewhere may not
    // have, and padding always leaves room for one.
    out[n] = '\0';
    return 0;
}

}  // namespace

int PW_SetKey(const uint8_t key[PW_KEY_BYTES], const uint8_t iv[PW_IV_BYTES])
{
    if (!key || !iv) return ERR_FAIL(RC_NULL_PARAM, nullptr, kSrc);
    std::memcpy(g_key, key, PW_KEY_BYTES);
    std::memcpy(g_iv, iv, PW_IV_BYTES);
    g_key_set.store(true, std::memory_order_release);
    return 0;
}

void PW_ClearKey()
{
    // The flag falls first, so that calls starting later fail with RC_NOT_INIT instead of using
    // zeroed bytes. Transforms already running must have ended, as the arrays are wiped in place.
    g_key_set.store(false, std::memory_order_release);
    OPENSSL_cleanse(g_key, sizeof(g_key));
    OPENSSL_cleanse(g_iv, sizeof(g_iv));
}

// Points into the live array and is no copy: PW_ClearKey zeroes what a caller still holds.
const uint8_t *PW_GetKey() { return g_key_set.load(std::memory_order_acquire) ? g_key : nullptr; }
const uint8_t *PW_GetIv() { return g_key_set.load(std::memory_order_acquire) ? g_iv : nullptr; }

int PW_Base64Encrypt(const char *password, char *out, uint32_t size)
{
    return _encrypt(Text::Base64, password, out, size, __func__);
}

int PW_HexEncrypt(const char *password, char *out, uint32_t size)
{
    return _encrypt(Text::Hex, password, out, size, __func__);
}

int PW_Base64Decrypt(const char *text, char *out) { return _decrypt(Text::Base64, text, out, __func__); }

int PW_HexDecrypt(const char *text, char *out) { return _decrypt(Text::Hex, text, out, __func__); }

int PW_Digest(const void *password, uint32_t len, uint8_t *raw, char *hex)
{
    if (!password && len) return ERR_FAIL(RC_NULL_PARAM, nullptr, kSrc);
    if (!g_key_set.load(std::memory_order_acquire)) return ERR_FAIL(RC_NOT_INIT, "password key not set", kSrc);
    // The 16 digest bytes fill a block, so padding adds another and the cipher text takes 32
    // bytes.
    uint8_t d1[MD5_DIGEST_BYTES], c[2 * AES_BLOCK_BYTES], d2[MD5_DIGEST_BYTES];
    MD5_Compute(password, len, d1);
    int n = AesEnc_Cbc256(g_key, g_iv, d1, sizeof(d1), c, 1);
    OPENSSL_cleanse(d1, sizeof(d1));
    if (n < 0) return n;
    MD5_Compute(c, static_cast<size_t>(n), d2);
    OPENSSL_cleanse(c, sizeof(c));
    if (raw) std::memcpy(raw, d2, sizeof(d2));
    if (hex) DH_Data2HexStr(d2, sizeof(d2), hex);
    OPENSSL_cleanse(d2, sizeof(d2));
    return 0;
}

int PW_DigestHex(const char *password, char out[PW_DIGEST_HEX_SIZE])
{
    if (!password || !out) return ERR_FAIL(RC_NULL_PARAM, nullptr, kSrc);
    const size_t len = std::strlen(password);
    if (len > UINT32_MAX) return ERR_FAIL(RC_TOO_LONG, nullptr, kSrc);
    return PW_Digest(password, static_cast<uint32_t>(len), nullptr, out);
}

// A missing key or a failing digest gives 0 just like a wrong password. The length test comes
// first, so that the fixed 32-byte compare does not read past a shorter stored text.
int PW_CheckDigest(const char *password, const char *stored)
{
    if (!password || !stored) return 0;
    char hex[PW_DIGEST_HEX_SIZE];
    if (PW_DigestHex(password, hex) != 0) return 0;
    // Whole-buffer compare, so the time does not tell how much matched.
    int ok = std::strlen(stored) == PW_DIGEST_HEX_SIZE - 1 && CRYPTO_memcmp(hex, stored, PW_DIGEST_HEX_SIZE - 1) == 0;
    OPENSSL_cleanse(hex, sizeof(hex));
    return ok;
}
