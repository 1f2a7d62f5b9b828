#include "sys/aes_enc.h"

#include "base/err_utl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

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

// The packet path keeps one cipher context per thread and direction, set up
// once per key with padding off, and never re-initialised for a new IV: CBC
// chains each call onto the last block of the previous one, so the context
// runs on from that block and the first block is corrected instead.
// Decrypting, block 0 comes out as D(C0) ^ chain and is XORed with
// chain ^ IV; encrypting, block 0 goes in as P0 ^ IV ^ chain. Padding is
// added and checked here. One library call per packet, and the result is
// exactly that of a fresh context.
struct AesRun {
    EVP_CIPHER_CTX *ctx = nullptr;
    const EVP_CIPHER *cipher = nullptr;  // what the key schedule was made for
    uint8_t key[32] = {};
    uint8_t chain[AES_BLOCK_BYTES] = {};  // the context's current IV

    void Forget()
    {
        cipher = nullptr;
        OPENSSL_cleanse(key, sizeof(key));
        OPENSSL_cleanse(chain, sizeof(chain));
    }
    ~AesRun()
    {
        Forget();
        EVP_CIPHER_CTX_free(ctx);
    }
};

struct AesThreadCtx {
    AesRun run[2];  // [0] decrypts, [1] encrypts
};

thread_local AesThreadCtx t_aes;

constexpr const char *kFile = "aes_enc.c";
// Every step files its failures under the cipher entry that callers know.
constexpr const char *kCipherOp = "_aes_cipher";

void _xor_block(uint8_t *dst, const uint8_t *a, const uint8_t *b)
{
    for (uint32_t i = 0; i < AES_BLOCK_BYTES; i++) dst[i] ^= a[i] ^ b[i];
}

// A failed final step (bad padding, mostly: any datagram from anyone can
// carry it) leaves nothing behind: the library's queue is emptied without
// printing, and the failure is the caller's to count.
int _aes_final_failed()
{
    ERR_clear_error();
    return RC_ERROR;
}

// Whether two keys (16 or 32 bytes) are equal, in time that does not depend
// on where they differ, and inline: it runs for every packet.
bool _same_key(const uint8_t *a, const uint8_t *b, size_t keylen)
{
    uint64_t diff = 0;
    for (size_t i = 0; i < keylen; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}

// The context of this thread and direction, holding the key schedule of
// `key`, with the IV of this call already in place when it had to be made.
AesRun *_aes_ready(const EVP_CIPHER *cipher, size_t keylen, const uint8_t *key, const uint8_t *iv, int enc)
{
    AesRun &r = t_aes.run[enc];
    if (!r.ctx) {
        r.ctx = EVP_CIPHER_CTX_new();
        if (!r.ctx) return nullptr;
    }
    if (r.cipher == cipher && _same_key(r.key, key, keylen)) return &r;
    r.Forget();
    if (!EVP_CipherInit_ex2(r.ctx, cipher, key, iv, enc, nullptr) || !EVP_CIPHER_CTX_set_padding(r.ctx, 0)) {
        ERR_clear_error();
        return &r;  // cipher stays null: the caller reports the failure
    }
    r.cipher = cipher;
    std::memcpy(r.key, key, keylen);
    std::memcpy(r.chain, iv, AES_BLOCK_BYTES);
    return &r;
}

// Decrypts whole blocks (len > 0). With padding, the last block's padding is
// checked and left out of the count.
int _aes_decrypt(AesRun *r, const uint8_t *iv, bool pad, const uint8_t *in, uint32_t len, uint8_t *out)
{
    uint8_t next[AES_BLOCK_BYTES];
    std::memcpy(next, in + len - AES_BLOCK_BYTES, AES_BLOCK_BYTES);  // gone once decrypted in place
    int n = 0;
    if (!EVP_CipherUpdate(r->ctx, out, &n, in, static_cast<int>(len)) || n != static_cast<int>(len)) {
        r->Forget();
        ERR_clear_error();
        return ERR_FAIL_AS(RC_ERROR, "update", kFile, kCipherOp);
    }
    _xor_block(out, r->chain, iv);
    std::memcpy(r->chain, next, AES_BLOCK_BYTES);
    if (!pad) return n;
    // PKCS#7: 1 to 16 bytes, each holding the count.
    const uint8_t count = out[len - 1];
    bool ok = count >= 1 && count <= AES_BLOCK_BYTES;
    for (uint32_t i = 1; ok && i <= count; i++) ok = out[len - i] == count;
    if (!ok) return ERR_FAIL_AS(_aes_final_failed(), "final", kFile, kCipherOp);
    return n - count;
}

// Encrypts len bytes, padded when pad is set (else len is whole blocks and
// above 0). The plain text is moved to out first: padding and the IV
// correction are applied there, and one call encrypts the whole run.
int _aes_encrypt(AesRun *r, const uint8_t *iv, bool pad, const uint8_t *in, uint32_t len, uint8_t *out)
{
    uint32_t total = len;
    if (len != 0 && in != out) std::memcpy(out, in, len);
    if (pad) {
        total = (len / AES_BLOCK_BYTES + 1) * AES_BLOCK_BYTES;
        std::memset(out + len, static_cast<int>(total - len), total - len);
    }
    _xor_block(out, r->chain, iv);
    int n = 0;
    if (!EVP_CipherUpdate(r->ctx, out, &n, out, static_cast<int>(total)) || n != static_cast<int>(total)) {
        r->Forget();
        ERR_clear_error();
        return ERR_FAIL_AS(RC_ERROR, "update", kFile, kCipherOp);
    }
    std::memcpy(r->chain, out + total - AES_BLOCK_BYTES, AES_BLOCK_BYTES);
    return n;
}

// Inputs that cannot be whole blocks (an empty or partial cipher text, a
// partial block without padding) go the library's full way on a context of
// their own, so they fail or succeed exactly as the library decides.
int _aes_general(const EVP_CIPHER *cipher, const AesCipherParam *p, int enc, const uint8_t *in, uint32_t len,
                 uint8_t *out)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, kCipherOp);
    const int pad = (p->ctrl & AES_CTRL_PAD) ? 1 : 0;
    if (!EVP_CipherInit_ex2(ctx.get(), cipher, p->key, p->iv, enc, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), pad)) {
        ERR_clear_error();
        return ERR_FAIL_AS(RC_ERROR, "init", kFile, kCipherOp);
    }
    int n1 = 0;
    int n2 = 0;
    // A zero-length update is skipped: the library refuses a null buffer even
    // when it has nothing to read.
    if (len != 0 && !EVP_CipherUpdate(ctx.get(), out, &n1, in, static_cast<int>(len))) {
        ERR_clear_error();
        return ERR_FAIL_AS(RC_ERROR, "update", kFile, kCipherOp);
    }
    if (!EVP_CipherFinal_ex(ctx.get(), out + n1, &n2))
        return ERR_FAIL_AS(_aes_final_failed(), "final", kFile, kCipherOp);
    return n1 + n2;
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
        return ERR_FAIL_AS(RC_ERROR, "key size", kFile, kCipherOp);
    }
    if (!cipher) return ERR_FAIL_AS(RC_ERROR, "cipher not available", kFile, kCipherOp);
    // Both the input and the padded output must fit the library's int.
    if (len > static_cast<uint32_t>(INT_MAX) - 2 * AES_BLOCK_BYTES)
        return ERR_FAIL_AS(RC_ERROR, "length", kFile, kCipherOp);
    if (!out || (len != 0 && !in)) return ERR_FAIL_AS(RC_ERROR, "null buffer", kFile, kCipherOp);
    if (!p->key || !p->iv) return ERR_FAIL_AS(RC_ERROR, "null key", kFile, kCipherOp);

    const int enc = (p->ctrl & AES_CTRL_ENCRYPT) ? 1 : 0;
    const bool pad = (p->ctrl & AES_CTRL_PAD) != 0;
    const bool whole = len != 0 && len % AES_BLOCK_BYTES == 0;
    if (!whole && !(enc && pad)) return _aes_general(cipher, p, enc, in, len, out);

    AesRun *r = _aes_ready(cipher, keylen, p->key, p->iv, enc);
    if (!r) return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, kCipherOp);
    if (!r->cipher) return ERR_FAIL_AS(RC_ERROR, "init", kFile, kCipherOp);
    return enc ? _aes_encrypt(r, p->iv, pad, in, len, out) : _aes_decrypt(r, p->iv, pad, in, len, out);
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
