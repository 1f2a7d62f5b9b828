// The link header codec, checksum, scramble passes and payload cipher
// against the wire vectors shared with the test peer (worked out by hand
// and with openssl, never printed by either implementation), and the
// properties that hold for any salt and header.
#include "link_stub.h"

#include "base/err_utl.h"
#include "base/random_utl.h"
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_link.h"

#include "common/wire_vectors.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

using namespace linkstub;

namespace {

using wirevec::JsonPtr;

JsonPtr _load_vectors() { return wirevec::Load(); }
std::string _str(const cJSON *o, const char *k) { return wirevec::Str(o, k); }
uint32_t _num(const cJSON *o, const char *k) { return wirevec::Num(o, k); }

// The salt's four wire bytes become one word with the first byte lowest: 9a 3c e1 57 gives
// 0x57e13c9a. The last byte is widened before its shift because a byte promotes to int, and
// shifting it by 24 could run into the sign bit. The caller must pass at least four bytes.
uint32_t _le32(const Bytes &b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }

// Reads the vector document and the scramble key afresh for each test. A failed assertion in SetUp
// keeps the test body from running, so the bodies use doc_ and key_ without checking them again.
class WireVectors : public ::testing::Test {
protected:
    void SetUp() override
    {
        doc_ = _load_vectors();
        ASSERT_TRUE(doc_) << "cannot read " << OVLY_WIRE_VECTORS;
        Bytes k = Hex(_str(doc_.get(), "scramble_key"));
        // The copy below takes sizeof(key_) bytes whatever the vector holds, so the length has to
        // be settled first.
        ASSERT_EQ(k.size(), OVLYC_SCRAMBLE_KEY_LEN);
        std::memcpy(key_, k.data(), sizeof(key_));
    }
    // The pointer belongs to doc_ and lives as long as it does. A missing name gives null, over
    // which cJSON_ArrayForEach runs zero times; the counts at the end of several tests turn that
    // into a failure.
    const cJSON *Array(const char *name) { return cJSON_GetObjectItemCaseSensitive(doc_.get(), name); }

    JsonPtr doc_;
    uint8_t key_[OVLYC_SCRAMBLE_KEY_LEN];
};

// Takes each header through the sender's steps and then the receiver's, comparing with the vector
// after each one, so a mismatch shows which step went wrong.
TEST_F(WireVectors, HeadersBuildChecksumScrambleAndUnscramble)
{
    const cJSON *v;
    int count = 0;
    cJSON_ArrayForEach(v, Array("headers"))
    {
        SCOPED_TRACE(_str(v, "name"));
        OvlycLinkHeader h{};
        h.type = static_cast<uint8_t>(_num(v, "type"));
        // Byte 1 carries the header length in 32-bit words in its low nibble and flags above it:
        // 0x26 is six words, 24 bytes, with the plain-header flag.
        h.hlen = static_cast<uint8_t>(_num(v, "byte1"));
        h.salt = _le32(Hex(_str(v, "salt")));
        h.token = _num(v, "token");
        // vid and the two addresses are held in network order, while the token goes in as the
        // plain number.
        h.vid = htonl(_num(v, "vid"));
        h.dst = Ip(_str(v, "dst").c_str());
        h.src = Ip(_str(v, "src").c_str());
        Bytes d(24);
        OVLYC_LINK_WriteHeader(d.data(), &h);
        Bytes opt = Hex(_str(v, "option"));
        // The option has to be in place before the length is asked for: byte 1 already counts its
        // words, and the checksum runs over the whole header.
        d.insert(d.end(), opt.begin(), opt.end());
        const uint32_t hl = OVLYC_LINK_HeaderBytes(d.data());
        ASSERT_EQ(hl, d.size());
        EXPECT_EQ(OVLYC_LINK_Checksum(d.data(), hl), _num(v, "checksum"));
        OVLYC_LINK_SetChecksum(d.data(), hl);
        EXPECT_EQ(ToHex(d), _str(v, "plain"));

        Bytes wire = d;
        if (!(h.hlen & OVLYC_LINK_F_PLAIN_HDR)) {
            OVLYC_LINK_ScrambleHeader(wire.data(), hl, key_);
            EXPECT_EQ(ToHex(wire), _str(v, "scrambled"));
        }
        // The receiving half starts from the vector's bytes, not from the result above, so
        // matching mistakes in the scramble and its inverse cannot hide each other.
        wire = Hex(_str(v, "scrambled"));
        if (!(wire[1] & OVLYC_LINK_F_PLAIN_HDR)) OVLYC_LINK_UnscrambleHeader(wire.data(), hl, key_);
        Bytes want = Hex(_str(v, "plain"));
        // Opening a header sets the plain flag in byte 1, so the expected bytes carry it even
        // where the sender left it clear. The checksum still holds afterwards because it does not
        // depend on that flag.
        want[1] |= OVLYC_LINK_F_PLAIN_HDR;
        EXPECT_EQ(ToHex(wire), ToHex(want));
        EXPECT_EQ(OVLYC_LINK_CheckChecksum(wire.data(), hl), 1);

        OvlycLinkHeader back{};
        ASSERT_EQ(OVLYC_LINK_ReadHeader(want.data(), static_cast<uint32_t>(want.size()), &back), 0);
        EXPECT_EQ(back.salt, h.salt);
        EXPECT_EQ(back.token, h.token);
        EXPECT_EQ(back.vid, h.vid);
        EXPECT_EQ(back.checksum, _num(v, "checksum"));
        count++;
    }
    // Without this floor, a missing or empty array would pass with nothing tested.
    EXPECT_GE(count, 3);
}

TEST_F(WireVectors, Checksums)
{
    const cJSON *v;
    cJSON_ArrayForEach(v, Array("checksums"))
    {
        Bytes d = Hex(_str(v, "header"));
        EXPECT_EQ(OVLYC_LINK_Checksum(d.data(), static_cast<uint32_t>(d.size())), _num(v, "checksum"));
        // Storing the sum must change the checksum field alone, hence the comparison of the whole
        // header.
        OVLYC_LINK_SetChecksum(d.data(), static_cast<uint32_t>(d.size()));
        EXPECT_EQ(ToHex(d), _str(v, "wire"));
    }
}

// A text frame: header, text and NUL, the payload scrambled unless 0x40 is
// set; the receiver's inverse gives the text back.
TEST_F(WireVectors, TextFrames)
{
    const cJSON *v;
    int count = 0;
    cJSON_ArrayForEach(v, Array("text_frames"))
    {
        SCOPED_TRACE(_str(v, "name"));
        Bytes plain = Hex(_str(v, "plain"));
        const std::string text = _str(v, "text");
        ASSERT_EQ(plain.size(), _num(v, "length"));
        // The frame is a 24-byte header without options, the text, and one NUL; a 10-character
        // text makes 35 bytes.
        ASSERT_EQ(plain.size(), 24 + text.size() + 1);
        EXPECT_EQ(std::memcmp(plain.data() + 24, text.c_str(), text.size() + 1), 0);

        Bytes wire = plain;
        OVLYC_LINK_ScrambleHeader(wire.data(), 24, key_);
        // Byte 1 travels unscrambled, so it can be set after the header pass. The cleared flag
        // tells the receiver to unscramble, while the payload flag stays as the vector has it.
        wire[1] = plain[1] & static_cast<uint8_t>(~OVLYC_LINK_F_PLAIN_HDR);
        if (!(plain[1] & OVLYC_LINK_F_PLAIN_PAYLOAD)) {
            // The payload pass finds where the payload begins from the header length in byte 1,
            // which is still readable although the header is already scrambled.
            ASSERT_EQ(OVLYC_LINK_ScramblePayload(wire.data(), static_cast<uint32_t>(wire.size()), key_), 0);
        }
        EXPECT_EQ(ToHex(wire), _str(v, "wire"));

        Bytes got = Hex(_str(v, "wire"));
        OVLYC_LINK_UnscrambleHeader(got.data(), 24, key_);
        EXPECT_EQ(OVLYC_LINK_CheckChecksum(got.data(), 24), 1);
        if (!(got[1] & OVLYC_LINK_F_PLAIN_PAYLOAD)) {
            ASSERT_EQ(OVLYC_LINK_UnscramblePayload(got.data(), static_cast<uint32_t>(got.size()), key_), 0);
        }
        EXPECT_EQ(std::memcmp(got.data() + 24, text.c_str(), text.size() + 1), 0);
        // Holds for both kinds of frame: either the flag came with the frame, or unscrambling the
        // payload set it.
        EXPECT_TRUE(got[1] & OVLYC_LINK_F_PLAIN_PAYLOAD);
        count++;
    }
    EXPECT_GE(count, 1);
}

// The control-header builder with the vector's salt drawn from the random
// source gives the same bytes as the frame's header.
TEST_F(WireVectors, ControlHeaderBuilderMatchesTheGetPnReqFrame)
{
    const cJSON *v;
    cJSON_ArrayForEach(v, Array("text_frames"))
    {
        if (_str(v, "name") != "GetPnReq") continue;
        // Static so that the lambda below can read it without a capture.
        static Bytes salt;
        salt = Hex(_str(v, "salt"));
        RandomSource src{[](void *, uint8_t *buf, uint32_t n) {
                             // Repeats the four salt bytes for a draw of any length, so a
                             // four-byte draw yields exactly the vector's salt.
                             for (uint32_t i = 0; i < n; i++) buf[i] = salt[i % 4];
                         },
                         nullptr};
        Install();
        S().vid = htonl(_num(v, "vid"));
        S().token = _num(v, "token");
        S().tun_ip = Ip(_str(v, "src").c_str());
        std::memcpy(S().key, key_, sizeof(key_));
        RANDOM_SetSource(&src);
        Bytes d(24);
        ovlyc_link_build_ctrl_header(3, 0, d.data());
        // The fixed source and the hooks are taken out before the comparison, so later tests do
        // not draw this salt and src is not left installed when it goes out of scope.
        RANDOM_SetSource(nullptr);
        OVLYC_LINK_ResetHooks();
        // The first 48 hex digits are the 24 header bytes. The builder's result is compared with
        // the wire form, so it has to come out already scrambled.
        EXPECT_EQ(ToHex(d), _str(v, "wire").substr(0, 48));
        return;
    }
    // Reached when no entry has the name, so a renamed vector cannot let the test pass unnoticed.
    FAIL() << "no GetPnReq frame";
}

// Checks the cipher in stages, first the key the module holds, then the IV made from the header,
// then the ciphertext, so a wrong ciphertext can be traced to its cause.
TEST_F(WireVectors, SessionCipherIvAndCiphertext)
{
    const cJSON *v;
    int count = 0;
    cJSON_ArrayForEach(v, Array("session_cipher"))
    {
        Bytes skey = Hex(_str(v, "session_key"));
        OVLYC_ENCRYPT_SetKey(skey.data(), static_cast<uint32_t>(skey.size()));
        uint8_t k[32];
        OVLYC_ENCRYPT_GetKey(k);
        EXPECT_EQ(ToHex(Bytes(k, k + 32)), _str(v, "key"));

        Bytes hdr = Hex(_str(v, "header"));
        uint8_t iv[16];
        OVLYC_ENCRYPT_MakeIv(hdr.data(), iv);
        EXPECT_EQ(ToHex(Bytes(iv, iv + 16)), _str(v, "iv"));

        Bytes d = hdr;
        Bytes payload = Hex(_str(v, "payload"));
        d.insert(d.end(), payload.begin(), payload.end());
        // Encryption and decryption both work on this one buffer, whose payload may change length,
        // so its contents are read back after each step.
        Buf b(d);
        ASSERT_EQ(OVLYC_ENCRYPT_Encrypt(&b.vb), 0);
        Bytes out = b.Data();
        EXPECT_EQ(ToHex(Bytes(out.begin() + 24, out.end())), _str(v, "ciphertext"));
        // A clear flag is what makes the receiver decrypt the payload.
        EXPECT_EQ(out[1] & OVLYC_LINK_F_PLAIN_PAYLOAD, 0);
        ASSERT_EQ(OVLYC_ENCRYPT_Decrypt(&b.vb), 0);
        const Bytes back = b.Data();
        EXPECT_EQ(ToHex(Bytes(back.begin() + 24, back.end())), _str(v, "payload"));
        count++;
    }
    // The key is module state that outlives the test, so it is cleared for the tests that follow.
    OVLYC_ENCRYPT_SetKey(nullptr, 0);
    EXPECT_GE(count, 1);
}

// ---- Properties that need no vector ----------------------------------------

TEST(LinkCodec, ScrambleRoundTripsAndKeepsTheChecksumForAnySalt)
{
    std::mt19937 rng(7);
    uint8_t key[OVLYC_SCRAMBLE_KEY_LEN];
    for (auto &k : key) k = static_cast<uint8_t>(rng());
    for (int round = 0; round < 500; round++) {
        // Six words is the bare header and 15 the most the length nibble can hold, so headers run
        // from 24 to 60 bytes.
        const uint32_t words = 6 + rng() % 10;
        Bytes d(words * 4);
        for (auto &b : d) b = static_cast<uint8_t>(rng());
        // Writes the length with all flags clear, so the header starts out marked as scrambled on
        // the wire.
        d[1] = static_cast<uint8_t>(words);
        OVLYC_LINK_SetChecksum(d.data(), words * 4);
        Bytes wire = d;
        OVLYC_LINK_ScrambleHeader(wire.data(), words * 4, key);
        EXPECT_EQ(std::memcmp(wire.data(), d.data(), 6), 0) << "bytes 0-5 are never scrambled";
        OVLYC_LINK_UnscrambleHeader(wire.data(), words * 4, key);
        d[1] |= OVLYC_LINK_F_PLAIN_HDR;
        ASSERT_EQ(wire, d);
        EXPECT_EQ(OVLYC_LINK_CheckChecksum(wire.data(), words * 4), 1);
    }
}

// The inverse passes written out as the rule states them, byte by byte.
void _ref_unscramble(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    std::vector<uint8_t> got(p, p + n);
    for (uint32_t i = 0; i < n; i++) p[i] = got[i] ^ (i ? got[i - 1] : 0) ^ key[i % 13];
    std::vector<uint8_t> mid(p, p + n);
    // The salt is shifted by k % 4 bits, not bytes: 0x57e13c9a gives 9a, 4d, 26, 93 for k from 0
    // to 3, then repeats. The last byte has no right-hand neighbour and takes zero instead.
    for (uint32_t k = n; k-- > 0;) p[k] = mid[k] ^ static_cast<uint8_t>(salt >> (k % 4)) ^ (k + 1 < n ? mid[k + 1] : 0);
}

// Every length a header or a text frame can have, at every alignment, gives
// what the rule gives and undoes the scramble.
TEST(LinkCodec, UnscrambleMatchesTheRuleAtEveryLengthAndAlignment)
{
    std::mt19937 rng(11);
    uint8_t key[OVLYC_SCRAMBLE_KEY_LEN];
    for (auto &k : key) k = static_cast<uint8_t>(rng());
    // Room for the largest offset, 7, plus 300 bytes, with space left for the guard byte read at
    // p[n].
    std::vector<uint8_t> area(8 + 300 + 8);
    // Takes each length from 1 to 80, which covers the scrambled part of the longest header, 54
    // bytes, then 117, 154, 191, 228 and 265.
    for (uint32_t n = 1; n <= 300; n += (n < 80 ? 1 : 37)) {
        for (uint32_t align = 0; align < 8; align++) {
            SCOPED_TRACE(testing::Message() << "n " << n << " align " << align);
            const uint32_t salt = static_cast<uint32_t>(rng());
            uint8_t *p = area.data() + align;
            for (uint32_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(rng());
            std::vector<uint8_t> plain(p, p + n), want(p, p + n);
            _ref_unscramble(want.data(), n, salt, key);
            // The bytes on either side must survive, which catches a pass that works in whole
            // words and writes past an end. At alignment 0 there is no byte before p inside the
            // area.
            const uint8_t guard_before = align ? p[-1] : 0, guard_after = p[n];
            OVLYC_LINK_UnscrambleBytes(p, n, salt, key);
            ASSERT_EQ(std::vector<uint8_t>(p, p + n), want);
            if (align) {
                EXPECT_EQ(p[-1], guard_before);
            }
            EXPECT_EQ(p[n], guard_after);
            std::memcpy(p, plain.data(), n);
            OVLYC_LINK_ScrambleBytes(p, n, salt, key);
            OVLYC_LINK_UnscrambleBytes(p, n, salt, key);
            ASSERT_EQ(std::vector<uint8_t>(p, p + n), plain);
        }
    }
}

// The receiver's one-pass open agrees with unscrambling by the rule and
// summing, for every header length, alignment and state, good or damaged.
TEST(LinkCodec, OpenHeaderAgreesWithUnscrambleAndChecksum)
{
    std::mt19937 rng(5);
    uint8_t key[OVLYC_SCRAMBLE_KEY_LEN];
    for (auto &k : key) k = static_cast<uint8_t>(rng());
    std::vector<uint8_t> area(8 + 64);
    for (uint32_t words = 6; words <= 15; words++) {
        const uint32_t hl = words * 4;
        for (uint32_t align = 0; align < 8; align++) {
            for (int round = 0; round < 20; round++) {
                SCOPED_TRACE(testing::Message() << "words " << words << " align " << align << " round " << round);
                uint8_t *d = area.data() + align;
                for (uint32_t i = 0; i < hl; i++) d[i] = static_cast<uint8_t>(rng());
                // The upper nibble stays random so that the flags vary; the length must be right
                // before the checksum is set over it.
                d[1] = static_cast<uint8_t>((d[1] & 0xF0) | words);
                OVLYC_LINK_SetChecksum(d, hl);
                const bool scrambled = round % 2 == 0;
                if (scrambled)
                    OVLYC_LINK_ScrambleHeader(d, hl, key);
                else
                    d[1] |= OVLYC_LINK_F_PLAIN_HDR;
                // Rounds cycle by four: 0 scrambled, 1 plain, 2 scrambled and damaged, 3 plain and
                // damaged. The flipped bit lies in byte 6 or later, leaving type, length, flags
                // and salt intact.
                if (round % 4 >= 2) d[6 + rng() % (hl - 6)] ^= static_cast<uint8_t>(1u << (rng() % 8));
                std::vector<uint8_t> want(d, d + hl);
                // The scramble starts at byte 6, so the key and salt positions count from there,
                // and the salt is read from the clear bytes 2-5.
                if (scrambled) _ref_unscramble(want.data() + 6, hl - 6, _le32(std::vector<uint8_t>(d + 2, d + 6)), key);
                want[1] |= OVLYC_LINK_F_PLAIN_HDR;
                // The verdict is computed, not assumed to be 0 after damage, because two plain
                // bits flipped through the scramble can cancel in the sum. The checksum field does
                // not enter its own sum, so it may stay filled in.
                const int ok = OVLYC_LINK_Checksum(want.data(), hl) == (want[6] | want[7] << 8);
                EXPECT_EQ(OVLYC_LINK_OpenHeader(d, hl, key), ok);
                // The header is left unscrambled and marked plain even when the checksum fails.
                EXPECT_EQ(std::vector<uint8_t>(d, d + hl), want);
                if (round % 4 < 2) {
                    EXPECT_EQ(ok, 1);
                }
            }
        }
    }
}

// On a plain header every single flipped bit in bytes 6-23 fails the
// checksum. (Through the scramble a flipped wire bit flips two plain bytes,
// which may cancel in the sum; that is why the plain header is tested.)
TEST(LinkCodec, AnySingleBitFlipInAPlainHeaderFailsTheChecksum)
{
    Bytes d = Hex("01269a3ce1570000efbeadde0012d68700000000cb007102");
    OVLYC_LINK_SetChecksum(d.data(), 24);
    ASSERT_EQ(OVLYC_LINK_CheckChecksum(d.data(), 24), 1);
    // Bits 48 to 191, 144 in all, which includes the stored checksum in bytes 6-7 as well as the
    // fields it protects.
    for (uint32_t bit = 6 * 8; bit < 24 * 8; bit++) {
        Bytes x = d;
        x[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(OVLYC_LINK_CheckChecksum(x.data(), 24), 0) << "bit " << bit;
    }
}

TEST(LinkCodec, ShortHeadersAndOptions)
{
    uint8_t d[40] = {};
    // Six bytes end just before the checksum field, so there is nothing to sum and the check must
    // refuse the header.
    EXPECT_EQ(OVLYC_LINK_Checksum(d, 6), 0xffff);
    EXPECT_EQ(OVLYC_LINK_CheckChecksum(d, 6), 0);
    OvlycLinkHeader h;
    EXPECT_EQ(OVLYC_LINK_ReadHeader(d, 23, &h), RC_BAD_PARAMS);

    // First option kind 0 with length 0 is read; 7 words cannot hold its
    // address; another kind is ignored.
    d[24] = 0;
    d[25] = 0;
    // The port sits in bytes 26-27 in network order, 0x1f40 being 8000, and the address follows in
    // bytes 28-31.
    d[26] = 0x1f;
    d[27] = 0x40;
    const uint32_t a = Ip("198.51.100.9");
    std::memcpy(d + 28, &a, 4);
    OvlycLinkOption o = OVLYC_LINK_ReadOption(d, 32);
    EXPECT_EQ(o.present, 1);
    EXPECT_EQ(o.addr, a);
    EXPECT_EQ(ntohs(o.port), 0x1f40);
    // The bytes of the address are still in the array, but a 28-byte header ends before them, so
    // the length passed in decides.
    EXPECT_EQ(OVLYC_LINK_ReadOption(d, 28).present, 0);
    d[24] = 1;
    EXPECT_EQ(OVLYC_LINK_ReadOption(d, 32).present, 0);
}

TEST(LinkCodec, PayloadScrambleRefusesAHeaderBeyondTheData)
{
    uint8_t key[OVLYC_SCRAMBLE_KEY_LEN] = {};
    Bytes d(30, 0);
    d[1] = 8;  // 32 bytes of header in 30
    EXPECT_EQ(OVLYC_LINK_ScramblePayload(d.data(), 30, key), RC_BAD_PARAMS);
    EXPECT_EQ(OVLYC_LINK_UnscramblePayload(d.data(), 30, key), RC_BAD_PARAMS);
    // Five words, 20 bytes, would fit in the data but fall short of the 24-byte fixed header, so
    // the lower bound is checked too.
    d[1] = 5;
    EXPECT_EQ(OVLYC_LINK_UnscramblePayload(d.data(), 30, key), RC_BAD_PARAMS);
}

}  // namespace
