/*
 * Hashes and checks passwords with bcrypt, on top of a Blowfish cipher that can also be used
 * alone. A new hash starts from a setting text with version, cost and random salt, which
 * BCRYPT_Crypt turns into the full hash; checking passes the stored hash as the setting and
 * compares the two texts. The cipher state belongs to the caller and must be initialised, then
 * expanded with a key, before any block is processed. Block data is handled in place as pairs of
 * big-endian words.
 */
#include "sys/bcrypt.h"

#include "base/random_utl.h"
#include "sys/blowfish_tables.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kSaltBytes = 16;
constexpr uint32_t kSaltChars = 22;
constexpr uint32_t kWords = 6;  // "OrpheanBeholderScryDoubt" as big-endian words
constexpr uint32_t kMinCost = 4;
constexpr uint32_t kMaxCost = 31;

// The order differs from standard Base64: '.' and '/' come first and the digits last, so the two
// encodings cannot be exchanged. _b64_value is the inverse and must change with it.
constexpr char kB64[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

inline uint32_t _load_be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

inline void _store_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Next four bytes of a cyclic key stream as one big-endian word.
uint32_t _stream2word(const uint8_t *data, uint32_t len, uint32_t *pos)
{
    uint32_t w = 0;
    uint32_t j = *pos;
    for (int i = 0; i < 4; i++, j++) {
        // The wrap is tested before each read, so the position may be left equal to len between
        // calls. A 3-byte key 61 62 00 yields 61620061, then 62006162. data needs at least one
        // readable byte.
        if (j >= len) j = 0;
        w = w << 8 | data[j];
    }
    *pos = j;
    return w;
}

inline uint32_t _f(const BlowfishCtx *c, uint32_t x)
{
    // Each byte of x indexes its own box. The sums wrap modulo 2^32, as the cipher requires, and
    // the mix of addition and XOR fixes the order of evaluation.
    return ((c->S[0][x >> 24] + c->S[1][(x >> 16) & 0xff]) ^ c->S[2][(x >> 8) & 0xff]) + c->S[3][x & 0xff];
}

int _b64_value(char ch)
{
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u >= 'A' && u <= 'Z') return u - 'A' + 2;
    if (u >= 'a' && u <= 'z') return u - 'a' + 28;
    if (u >= '0' && u <= '9') return u - '0' + 54;
    if (u == '.') return 0;
    if (u == '/') return 1;
    return -1;
}

// Writes the bcrypt Base64 of len bytes (no padding) and a NUL; returns the
// number of characters.
uint32_t _b64_encode(char *out, const uint8_t *in, uint32_t len)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < len; i += 3) {
        uint32_t left = len - i;
        uint32_t w = static_cast<uint32_t>(in[i]) << 16;
        if (left > 1) w |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (left > 2) w |= in[i + 2];
        out[n++] = kB64[(w >> 18) & 63];
        out[n++] = kB64[(w >> 12) & 63];
        // A short last group just ends early: 16 bytes give 5 * 4 + 2 = 22 characters, 23 bytes
        // give 7 * 4 + 3 = 31.
        if (left > 1) out[n++] = kB64[(w >> 6) & 63];
        if (left > 2) out[n++] = kB64[w & 63];
    }
    out[n] = '\0';
    return n;
}

// Decodes exactly len bytes from the text; every character used must be in
// the alphabet (the text is read only as far as needed). 0 or -1.
int _b64_decode(uint8_t *out, uint32_t len, const char *text)
{
    uint32_t n = 0;
    while (n < len) {
        int v[4];
        // A last group of one byte needs two characters, one of two bytes needs three. For a
        // 16-byte salt that is five full groups and two characters, 22 in all.
        int need = len - n >= 3 ? 4 : static_cast<int>(len - n) + 1;
        for (int k = 0; k < need; k++) {
            v[k] = _b64_value(text[k]);  // a NUL stops here as an invalid character
            if (v[k] < 0) return -1;
        }
        out[n++] = static_cast<uint8_t>(v[0] << 2 | v[1] >> 4);
        // The tests against len also keep v[2] and v[3] from being used when the short group did
        // not fill them.
        if (n < len) out[n++] = static_cast<uint8_t>((v[1] & 15) << 4 | v[2] >> 2);
        if (n < len) out[n++] = static_cast<uint8_t>((v[2] & 3) << 6 | v[3]);
        text += need;
    }
    return 0;
}

uint32_t _clamp_cost(uint32_t cost)
{
    // Only a cost of exactly 0 selects the default. Otherwise the low byte is taken first and then
    // limited: 256 becomes 0 and so 4, and 300 becomes 44 and so 31.
    cost = cost == 0 ? BCRYPT_DEFAULT_COST : (cost & 0xff);
    if (cost < kMinCost) return kMinCost;
    if (cost > kMaxCost) return kMaxCost;
    return cost;
}

}  // namespace

// Differences are gathered over all n bytes with no early exit, so the time does not show where
// the first one lies. The result tells equal (0) from different (1) and gives no ordering.
int BCRYPT_TimingSafeCmp(const void *a, const void *b, size_t n)
{
    const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
    const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
    uint8_t diff = 0;
    for (size_t i = 0; i < n; i++) diff |= x[i] ^ y[i];
    return diff != 0;
}

void BCRYPT_Clear(void *p, size_t n)
{
    // Volatile writes keep the compiler from dropping the clearing of memory that is not read
    // again.
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n--) *v++ = 0;
}

void Blowfish_InitState(BlowfishCtx *c)
{
    std::memcpy(c->S, kBfInitS, sizeof(c->S));
    std::memcpy(c->P, kBfInitP, sizeof(c->P));
}

void Blowfish_Encipher(const BlowfishCtx *c, uint32_t *xl, uint32_t *xr)
{
    uint32_t l = *xl, r = *xr;
    l ^= c->P[0];
    // Two rounds per pass let the halves trade roles without being swapped; the crossed store at
    // the end does the final exchange. P[0] goes in before the rounds and P[17] after them.
    for (int i = 1; i <= 16; i += 2) {
        r ^= _f(c, l) ^ c->P[i];
        l ^= _f(c, r) ^ c->P[i + 1];
    }
    *xl = r ^ c->P[17];
    *xr = l;
}

void Blowfish_Decipher(const BlowfishCtx *c, uint32_t *xl, uint32_t *xr)
{
    uint32_t l = *xl, r = *xr;
    l ^= c->P[17];
    // The same network as in enciphering, with the subkeys taken from P[17] down to P[0].
    for (int i = 16; i >= 1; i -= 2) {
        r ^= _f(c, l) ^ c->P[i];
        l ^= _f(c, r) ^ c->P[i - 1];
    }
    *xl = r ^ c->P[0];
    *xr = l;
}

void Blowfish_Expand0State(BlowfishCtx *c, const uint8_t *key, uint32_t keylen)
{
    uint32_t j = 0;
    for (uint32_t &p : c->P) p ^= _stream2word(key, keylen, &j);
    // The halves run on from P through all four boxes, and each result replaces state that the
    // next encryption already uses. The 9 + 4 * 128 = 521 encryptions therefore cannot be
    // reordered or split up.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        Blowfish_Encipher(c, &l, &r);
        c->P[i] = l;
        c->P[i + 1] = r;
    }
    for (auto &box : c->S) {
        for (int k = 0; k < 256; k += 2) {
            Blowfish_Encipher(c, &l, &r);
            box[k] = l;
            box[k + 1] = r;
        }
    }
}

void Blowfish_ExpandState(BlowfishCtx *c, const uint8_t *data, uint32_t datalen, const uint8_t *key, uint32_t keylen)
{
    uint32_t j = 0;
    for (uint32_t &p : c->P) p ^= _stream2word(key, keylen, &j);
    // The key and the data are separate streams, each starting at its first byte. The data
    // position then runs on from P into the boxes: with a 16-byte salt, nine pairs go into P, so
    // the first box starts with the salt's second half.
    j = 0;
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        l ^= _stream2word(data, datalen, &j);
        r ^= _stream2word(data, datalen, &j);
        Blowfish_Encipher(c, &l, &r);
        c->P[i] = l;
        c->P[i + 1] = r;
    }
    for (auto &box : c->S) {
        for (int k = 0; k < 256; k += 2) {
            l ^= _stream2word(data, datalen, &j);
            r ^= _stream2word(data, datalen, &j);
            Blowfish_Encipher(c, &l, &r);
            box[k] = l;
            box[k + 1] = r;
        }
    }
}

void Blowfish_SetKey(BlowfishCtx *c, const uint8_t *key, uint32_t keylen)
{
    Blowfish_InitState(c);
    Blowfish_Expand0State(c, key, keylen);
}

int Blowfish_EcbEncrypt(const BlowfishCtx *c, uint8_t *data, uint32_t len)
{
    // A partial block is refused before any byte changes; a length of 0 succeeds and does nothing.
    if (len % 8) return -1;
    for (uint32_t i = 0; i < len; i += 8) {
        uint32_t l = _load_be32(data + i), r = _load_be32(data + i + 4);
        Blowfish_Encipher(c, &l, &r);
        _store_be32(data + i, l);
        _store_be32(data + i + 4, r);
    }
    return 0;
}

int Blowfish_EcbDecrypt(const BlowfishCtx *c, uint8_t *data, uint32_t len)
{
    if (len % 8) return -1;
    for (uint32_t i = 0; i < len; i += 8) {
        uint32_t l = _load_be32(data + i), r = _load_be32(data + i + 4);
        Blowfish_Decipher(c, &l, &r);
        _store_be32(data + i, l);
        _store_be32(data + i + 4, r);
    }
    return 0;
}

int Blowfish_CbcEncrypt(const BlowfishCtx *c, const uint8_t iv[8], uint8_t *data, uint32_t len)
{
    if (len % 8) return -1;
    // Points at the cipher text just written in data, which stays untouched afterwards. The
    // caller's iv is not updated, so continuing a chain in another call means passing the last
    // cipher block as iv.
    const uint8_t *prev = iv;
    for (uint32_t i = 0; i < len; i += 8) {
        for (int k = 0; k < 8; k++) data[i + k] ^= prev[k];
        uint32_t l = _load_be32(data + i), r = _load_be32(data + i + 4);
        Blowfish_Encipher(c, &l, &r);
        _store_be32(data + i, l);
        _store_be32(data + i + 4, r);
        prev = data + i;
    }
    return 0;
}

int Blowfish_CbcDecrypt(const BlowfishCtx *c, const uint8_t iv[8], uint8_t *data, uint32_t len)
{
    if (len % 8) return -1;
    uint8_t prev[8], cur[8];
    std::memcpy(prev, iv, 8);
    for (uint32_t i = 0; i < len; i += 8) {
        // Deciphering overwrites the block, yet the next one needs its cipher text, so a copy is
        // kept.
        std::memcpy(cur, data + i, 8);
        uint32_t l = _load_be32(data + i), r = _load_be32(data + i + 4);
        Blowfish_Decipher(c, &l, &r);
        _store_be32(data + i, l);
        _store_be32(data + i + 4, r);
        for (int k = 0; k < 8; k++) data[i + k] ^= prev[k];
        std::memcpy(prev, cur, 8);
    }
    return 0;
}

int BCRYPT_MakeSetting(uint32_t cost, char out[BCRYPT_SETTING_SIZE])
{
    uint8_t salt[kSaltBytes];
    RANDOM_FillBytes(salt, kSaltBytes);
    // The cost takes two digits, 4 as "04", because BCRYPT_Crypt expects the salt at offset 7.
    // With 22 salt characters and the NUL the setting fills 30 bytes.
    std::snprintf(out, BCRYPT_SETTING_SIZE, "$2b$%2.2u$", static_cast<unsigned>(_clamp_cost(cost)));
    _b64_encode(out + 7, salt, kSaltBytes);
    BCRYPT_Clear(salt, sizeof(salt));
    return 0;
}

// Reads no further than the salt, so a complete stored hash serves as a setting. out is written
// only after every check has passed.
int BCRYPT_Crypt(const char *password, const char *setting, char out[BCRYPT_HASH_SIZE])
{
    if (!password || !setting || !out) {
        errno = EINVAL;
        return -1;
    }
    // "$2" + minor + "$" + two cost digits + "$" + 22 salt characters.
    if (setting[0] != '$' || setting[1] != '2') {
        errno = EINVAL;
        return -1;
    }
    // A setting that ends early is caught here or in the checks below, which stop at its NUL
    // before reading beyond it.
    const char minor = setting[2];
    const size_t pwlen = std::strlen(password);
    uint32_t keylen;
    if (minor == 'a') {
        keylen = static_cast<uint8_t>(pwlen + 1);  // the published 'a' rule wraps at 256
    } else if (minor == 'b') {
        // The NUL counts as part of the key; without it "ab" and "abab" would give the same cyclic
        // stream. The 18 subkey words take 72 bytes, so characters after the 72nd do not affect
        // the hash.
        keylen = static_cast<uint32_t>((pwlen < 72 ? pwlen : 72) + 1);
    } else {
        errno = EINVAL;
        return -1;
    }
    if (setting[3] != '$' || setting[4] < '0' || setting[4] > '9' || setting[5] < '0' || setting[5] > '9' ||
        setting[6] != '$') {
        errno = EINVAL;
        return -1;
    }
    const uint32_t cost = static_cast<uint32_t>((setting[4] - '0') * 10 + (setting[5] - '0'));
    // Here a cost out of range is an error, while _clamp_cost adjusts it when a new setting is
    // made.
    if (cost < kMinCost || cost > kMaxCost) {
        errno = EINVAL;
        return -1;
    }
    uint8_t salt[kSaltBytes];
    if (_b64_decode(salt, kSaltBytes, setting + 7) != 0) {
        errno = EINVAL;
        return -1;
    }

    // The state is 4 KiB: kept off the stack of small threads.
    BlowfishCtx *state = new (std::nothrow) BlowfishCtx;
    if (!state) return -1;
    const auto *key = reinterpret_cast<const uint8_t *>(password);
    Blowfish_InitState(state);
    Blowfish_ExpandState(state, salt, kSaltBytes, key, keylen);
    // The work doubles with each cost step: 10 means 1024 rounds, 12 means 4096. Password before
    // salt is part of the algorithm; swapping them would invalidate stored hashes.
    for (uint64_t round = 0, rounds = 1ull << cost; round < rounds; round++) {
        Blowfish_Expand0State(state, key, keylen);
        Blowfish_Expand0State(state, salt, kSaltBytes);
    }

    static const uint8_t kMagic[4 * kWords + 1] = "OrpheanBeholderScryDoubt";
    uint32_t cdata[kWords];
    for (uint32_t i = 0; i < kWords; i++) cdata[i] = _load_be32(kMagic + 4 * i);
    // The three 8-byte blocks are encrypted independently, 64 times each, without chaining.
    for (int k = 0; k < 64; k++)
        for (uint32_t i = 0; i < kWords; i += 2) Blowfish_Encipher(state, &cdata[i], &cdata[i + 1]);
    uint8_t ctext[4 * kWords];
    for (uint32_t i = 0; i < kWords; i++) _store_be32(ctext + 4 * i, cdata[i]);

    std::snprintf(out, BCRYPT_HASH_SIZE, "$2%c$%2.2u$", minor, static_cast<unsigned>(cost));
    // The salt is encoded anew from its bytes, not copied, so unused low bits set in the setting's
    // 22nd character come out as zero.
    _b64_encode(out + 7, salt, kSaltBytes);
    // The last of the 24 cipher bytes is left out, as the bcrypt format has it. Its 31 characters
    // overwrite the NUL after the salt and make 7 + 22 + 31 = 60 in total.
    _b64_encode(out + 7 + kSaltChars, ctext, 4 * kWords - 1);

    BCRYPT_Clear(state, sizeof(*state));
    delete state;
    BCRYPT_Clear(cdata, sizeof(cdata));
    BCRYPT_Clear(ctext, sizeof(ctext));
    BCRYPT_Clear(salt, sizeof(salt));
    return 0;
}

int BCRYPT_HashPasswordCost(const char *password, uint32_t cost, char out[BCRYPT_HASH_SIZE])
{
    char setting[BCRYPT_SETTING_SIZE];
    if (!password || !out || BCRYPT_MakeSetting(cost, setting) != 0) return -1;
    int rc = BCRYPT_Crypt(password, setting, out);
    BCRYPT_Clear(setting, sizeof(setting));
    return rc;
}

int BCRYPT_HashPassword(const char *password, char out[BCRYPT_HASH_SIZE])
{
    return BCRYPT_HashPasswordCost(password, 0, out);
}

int BCRYPT_CheckPassword(const char *password, const char *stored)
{
    if (!password || !stored) return 0;
    char computed[BCRYPT_HASH_SIZE];
    // A malformed stored hash counts as no match and leaves EINVAL in errno, whereas a wrong
    // password sets EACCES below.
    if (BCRYPT_Crypt(password, stored, computed) != 0) return 0;
    const size_t n = std::strlen(computed);
    // The lengths must agree first, so the comparison stays inside both texts and a stored hash
    // with extra characters at its end is refused.
    int ok = std::strlen(stored) == n && BCRYPT_TimingSafeCmp(computed, stored, n) == 0;
    BCRYPT_Clear(computed, sizeof(computed));
    if (!ok) errno = EACCES;
    return ok;
}
