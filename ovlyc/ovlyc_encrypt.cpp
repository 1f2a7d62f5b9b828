#include "ovlyc/ovlyc_encrypt.h"

#include "base/err_utl.h"
#include "sys/aes_enc.h"

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kFile = "ovlyc_encrypt";
// A datagram with no room for the cipher's padding is filed under the length step that refuses it.
constexpr const char *kLengthOp = "VBUF_SetDataLength";

// The key is replaced on "ovlyc_main" while the TUN reader encrypts with it,
// without a lock: a new key is written into the slot not in use and then
// published by one atomic index store, so a reader always sees a whole key.
// The slot written is the one retired at the previous login, seconds
// before, which no packet still uses.
struct KeySlot {
    uint8_t bytes[OVLYC_SESSION_KEY_LEN];
};
constinit KeySlot g_keys[2] = {};
constinit std::atomic<uint32_t> g_key_index{0};

const uint8_t *_key() { return g_keys[g_key_index.load(std::memory_order_acquire) & 1].bytes; }

// The header length of the datagram when it is sane (6 words at least and
// inside the data), else 0.
uint32_t _header_len(const VBuf *vb)
{
    const uint8_t *d = VBUF_GetData(vb);
    if (!d || vb->length < 24) return 0;
    const uint32_t hl = uint32_t{d[1] & 0x0Fu} * 4;
    if (hl < 24 || hl > vb->length) return 0;
    return hl;
}

// The cipher works on 32-bit lengths; a VBuf may be larger.
constexpr uint64_t kMaxPayload = 0x7FFF0000u;

}  // namespace

void OVLYC_ENCRYPT_SetKey(const uint8_t *key, uint32_t len)
{
    const uint32_t next = (g_key_index.load(std::memory_order_relaxed) & 1) ^ 1;
    KeySlot &slot = g_keys[next];
    std::memset(slot.bytes, 0, sizeof(slot.bytes));
    if (key) std::memcpy(slot.bytes, key, len < OVLYC_SESSION_KEY_LEN ? len : OVLYC_SESSION_KEY_LEN);
    g_key_index.store(next, std::memory_order_release);
}

void OVLYC_ENCRYPT_GetKey(uint8_t *out) { std::memcpy(out, _key(), OVLYC_SESSION_KEY_LEN); }

void OVLYC_ENCRYPT_MakeIv(const uint8_t *hdr, uint8_t *iv)
{
    std::memcpy(iv, hdr + 2, 4);
    std::memcpy(iv + 4, hdr + 12, 4);
    std::memcpy(iv + 8, hdr + 20, 4);
    std::memcpy(iv + 12, hdr + 16, 4);
}

int OVLYC_ENCRYPT_Encrypt(VBuf *vb)
{
    const uint32_t hl = vb ? _header_len(vb) : 0;
    if (!hl) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    uint8_t *d = VBUF_GetData(vb);
    const uint64_t plen = vb->length - hl;
    if (plen > kMaxPayload) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    // The cipher writes the padded output in place, so the room for it is
    // checked first: a full block is added when the payload is whole blocks.
    const uint64_t need = hl + (plen / AES_BLOCK_BYTES + 1) * AES_BLOCK_BYTES;
    if (vb->capacity < vb->offset || need > vb->capacity - vb->offset) {
        ERR_FAIL_AS(RC_OUT_OF_RANGE, nullptr, kFile, kLengthOp);
        return RC_OUT_OF_RANGE;
    }
    uint8_t iv[AES_BLOCK_BYTES];
    OVLYC_ENCRYPT_MakeIv(d, iv);
    const int n = AesEnc_Cbc256(_key(), iv, d + hl, static_cast<uint32_t>(plen), d + hl, 1);
    if (n < 0) return n;
    vb->length = hl + static_cast<uint64_t>(n);
    d[1] = static_cast<uint8_t>(d[1] & ~0x40u);
    return 0;
}

int OVLYC_ENCRYPT_Decrypt(VBuf *vb)
{
    const uint32_t hl = vb ? _header_len(vb) : 0;
    if (!hl) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    uint8_t *d = VBUF_GetData(vb);
    const uint64_t plen = vb->length - hl;
    if (plen > kMaxPayload) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    uint8_t iv[AES_BLOCK_BYTES];
    OVLYC_ENCRYPT_MakeIv(d, iv);
    const int n = AesEnc_Cbc256(_key(), iv, d + hl, static_cast<uint32_t>(plen), d + hl, 0);
    if (n < 0) return n;
    vb->length = hl + static_cast<uint64_t>(n);
    d[1] = static_cast<uint8_t>(d[1] | 0x40u);
    return 0;
}
