#include "sys/aes_enc.h"

#include "base/err_utl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

enum : uint32_t {
    AES_CTRL_KEYBITS_MASK = 0xFFFFu,  // 128 or 256
    AES_CTRL_ENCRYPT = 1u << 16,      // clear: decrypt
    AES_CTRL_PAD = 1u << 17,          // PKCS#7 padding
};

// Parameters of one cipher run; the control word packs key size, direction
// and padding.
struct AesCipherParam {
    const uint8_t *key;
    const uint8_t *iv;
    uint32_t ctrl;
};

// Fetching an algorithm from the provider is a name lookup under a lock;
// the tunnel encrypts every packet, so each cipher is fetched once for the
// life of the process and never released.
struct AesCiphers {
    EVP_CIPHER *cbc128;
    EVP_CIPHER *cbc256;
};

const AesCiphers &_aes_ciphers()
{
    static const AesCiphers c = {EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
                                 EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)};
    return c;
}

// One cipher context per thread, kept between calls so the packet path does
// not allocate. The last key is remembered with its cipher and direction:
// when the next call uses the same, only the IV is reset and the key
// schedule is reused. The result is the same as a fresh context.
struct AesThreadCtx {
    EVP_CIPHER_CTX *ctx = nullptr;
    const EVP_CIPHER *cipher = nullptr;  // what the key schedule was made for
    int enc = -1;
    int pad = -1;  // padding switch last set on the context
    uint8_t key[32] = {};

    void Forget()
    {
        cipher = nullptr;
        enc = -1;
        pad = -1;
        OPENSSL_cleanse(key, sizeof(key));
    }
    ~AesThreadCtx()
    {
        Forget();
        EVP_CIPHER_CTX_free(ctx);
    }
};

thread_local AesThreadCtx t_aes;

int _aes_fail(int code, const char *info, int line)
{
    ERR_Set(code, info, "aes_enc.c", "_aes_cipher", line);
    return code;
}

int _aes_cipher(const AesCipherParam *p, const uint8_t *in, uint32_t len, uint8_t *out)
{
    const uint32_t bits = p->ctrl & AES_CTRL_KEYBITS_MASK;
    const EVP_CIPHER *cipher;
    size_t keylen;
    if (bits == 128) {
        cipher = _aes_ciphers().cbc128;
        keylen = 16;
    } else if (bits == 256) {
        cipher = _aes_ciphers().cbc256;
        keylen = 32;
    } else {
        return _aes_fail(RC_ERROR, "key size", __LINE__);
    }
    if (!cipher) return _aes_fail(RC_ERROR, "cipher not available", __LINE__);
    // Both the input and the padded output must fit the library's int.
    if (len > static_cast<uint32_t>(INT_MAX) - 2 * AES_BLOCK_BYTES) return _aes_fail(RC_ERROR, "length", __LINE__);
    if (!out || (len != 0 && !in)) return _aes_fail(RC_ERROR, "null buffer", __LINE__);
    if (!p->key || !p->iv) return _aes_fail(RC_ERROR, "null key", __LINE__);

    AesThreadCtx &t = t_aes;
    if (!t.ctx) {
        t.ctx = EVP_CIPHER_CTX_new();
        if (!t.ctx) return _aes_fail(RC_NO_MEMORY, nullptr, __LINE__);
    }
    const int enc = (p->ctrl & AES_CTRL_ENCRYPT) ? 1 : 0;
    int ok;
    if (t.cipher == cipher && t.enc == enc && CRYPTO_memcmp(t.key, p->key, keylen) == 0) {
        ok = EVP_CipherInit_ex2(t.ctx, nullptr, nullptr, p->iv, enc, nullptr);
    } else {
        t.Forget();
        ok = EVP_CipherInit_ex2(t.ctx, cipher, p->key, p->iv, enc, nullptr);
        if (ok) {
            t.cipher = cipher;
            t.enc = enc;
            std::memcpy(t.key, p->key, keylen);
        }
    }
    // Setting the padding switch goes through the provider's parameter
    // interface; the switch survives re-initialisation, so it is only set
    // when it changes.
    const int pad = (p->ctrl & AES_CTRL_PAD) ? 1 : 0;
    if (ok && t.pad != pad) {
        ok = EVP_CIPHER_CTX_set_padding(t.ctx, pad);
        t.pad = ok ? pad : -1;
    }
    if (!ok) {
        t.Forget();
        ERR_clear_error();
        return _aes_fail(RC_ERROR, "init", __LINE__);
    }

    int n1 = 0;
    int n2 = 0;
    // A zero-length update is skipped: the library refuses a null buffer even
    // when it has nothing to read.
    if (len != 0 && !EVP_CipherUpdate(t.ctx, out, &n1, in, static_cast<int>(len))) {
        t.Forget();
        ERR_clear_error();
        return _aes_fail(RC_ERROR, "update", __LINE__);
    }
    if (!EVP_CipherFinal_ex(t.ctx, out + n1, &n2)) {
        t.Forget();
        ERR_print_errors_fp(stderr);  // also empties the thread's queue
        return _aes_fail(RC_ERROR, "final", __LINE__);
    }
    return n1 + n2;
}

int _aes_run(uint32_t bits, bool pad, const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint32_t len,
             uint8_t *out, int encrypt)
{
    AesCipherParam p{key, iv, bits};
    if (encrypt & 1) p.ctrl |= AES_CTRL_ENCRYPT;
    if (pad) p.ctrl |= AES_CTRL_PAD;
    return _aes_cipher(&p, in, len, out);
}

}  // namespace

int AesEnc_Cbc128(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out, int encrypt)
{
    return _aes_run(128, true, key, iv, in, len, out, encrypt);
}

int AesEnc_Cbc256(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out, int encrypt)
{
    return _aes_run(256, true, key, iv, in, len, out, encrypt);
}

int AesEnc_Cbc128NoPad(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out,
                       int encrypt)
{
    return _aes_run(128, false, key, iv, in, len, out, encrypt);
}

int AesEnc_Cbc256NoPad(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out,
                       int encrypt)
{
    return _aes_run(256, false, key, iv, in, len, out, encrypt);
}
