/*
 * Tests the ClientHello parser and its fingerprint helpers on a captured record, on records built
 * byte by byte and on one fetched live from openssl. Input is usually first checked for
 * completeness or parsed, then the extensions block found by the parser is searched for the server
 * name. The results point into the record and hold no copies, so the buffer has to outlive them.
 * Most input is placed in a heap block of exactly its own size, which lets AddressSanitizer notice
 * a read one byte too far.
 */
#include "sys/tls_hello.h"

#include "crypto_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

extern char **environ;

namespace {

// A ClientHello sent by `openssl s_client -servername box1.example.test`
// (OpenSSL 3.0) to a local listener; the same bytes seed the fuzzer.
const std::string kCaptureHex =
    "160301013e0100013a0303f66b323c6c873fa0151a23ca4db7e84cc0e7689b3dc8d406db8e0cf899715dad207ccc08b8"
    "fe81b23a620af6509ac39139631b1e8a7861f78238bfd6ecbf804f48003e130213031301c02cc030009fcca9cca8ccaa"
    "c02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f00ff010000b3"
    "000000160014000011626f78312e6578616d706c652e74657374000b000403000102000a00160014001d0017001e0019"
    "001801000101010201030104002300000016000000170000000d002a0028040305030603080708080809080a080b0804"
    "08050806040105010601030303010302040205020602002b0009080304030303020301002d0002010100330026002400"
    "1d002084032f745cf917b3d454a3fc50444b7c81656f76f28e79aa656ab6bbd2415670";

// Runs the parser on an exact-size heap copy, so that AddressSanitizer sees
// any read past the end.
struct Exact {
    // An empty input still gets a one-byte block while n stays 0.
    std::unique_ptr<uint8_t[]> p;
    int32_t n;
    explicit Exact(const std::vector<uint8_t> &v)
        : p(new uint8_t[v.size() ? v.size() : 1]), n(static_cast<int32_t>(v.size()))
    {
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!v.empty()) std::memcpy(p.get(), v.data(), v.size());
    }
};

// Writes the low 16 bits with the high byte first, as TLS does: 0x013a becomes 01 3a.
void _put16(std::vector<uint8_t> &v, size_t n)
{
    v.push_back(static_cast<uint8_t>(n >> 8));
    v.push_back(static_cast<uint8_t>(n));
}

// Type and length take two bytes each, so the value starts at offset 4 and the low length byte is
// at offset 3, which a test below changes.
std::vector<uint8_t> _ext(uint16_t type, const std::vector<uint8_t> &value)
{
    std::vector<uint8_t> e;
    _put16(e, type);
    _put16(e, value.size());
    e.insert(e.end(), value.begin(), value.end());
    return e;
}

std::vector<uint8_t> _sni_value(const std::string &name, uint8_t name_type = 0)
{
    std::vector<uint8_t> v;
    // The list length covers the type byte, the two-byte name length and the name. For "a.test"
    // that is 6 + 3 = 9 in a value of 11 bytes, with the name length at offsets 3 and 4.
    _put16(v, name.size() + 3);
    v.push_back(name_type);
    _put16(v, name.size());
    v.insert(v.end(), name.begin(), name.end());
    return v;
}

// A ClientHello record around the given extensions block.
std::vector<uint8_t> _hello(const std::vector<uint8_t> &ext, uint8_t sid_len = 32, bool with_ext = true)
{
    std::vector<uint8_t> body = {0x03, 0x03};
    for (int i = 0; i < 32; i++) body.push_back(static_cast<uint8_t>(i));
    body.push_back(sid_len);
    for (int i = 0; i < sid_len; i++) body.push_back(0xee);
    _put16(body, 4);
    for (uint8_t b : {0x13, 0x01, 0xc0, 0x2f}) body.push_back(b);
    body.push_back(1);  // one compression method: null
    body.push_back(0);
    if (with_ext) {
        _put16(body, ext.size());
        body.insert(body.end(), ext.begin(), ext.end());
    }
    std::vector<uint8_t> rec = {22, 3, 1};
    // The record length includes the 4-byte handshake header. With the 5-byte record header in
    // front, the body starts at offset 9.
    _put16(rec, body.size() + 4);
    rec.push_back(1);
    // The handshake length has three bytes; the top one is 0 here and _put16 writes the other two.
    rec.push_back(0);
    _put16(rec, body.size());
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
}

// The two markers show which step failed, and a name that is present but empty gives "", which
// differs from both. The text is copied into a string while the buffer is still alive.
std::string _sni_of(const std::vector<uint8_t> &rec)
{
    Exact e(rec);
    TLSHelloInfo info;
    if (TLSHello_Parse(e.p.get(), e.n, &info) != 0) return "<parse>";
    TLSHelloSni sni;
    if (!TLSHello_FindSni(info.extensions, info.extensions_len, &sni)) return "<none>";
    return std::string(reinterpret_cast<const char *>(sni.name), sni.len);
}

}  // namespace

TEST(TlsHello, CapturedClientHello)
{
    auto rec = T_Unhex(kCaptureHex);
    Exact e(rec);
    ASSERT_EQ(TLSHello_IsRecordComplete(e.p.get(), e.n), 1);
    TLSHelloInfo info;
    ASSERT_EQ(TLSHello_Parse(e.p.get(), e.n, &info), 0);
    EXPECT_EQ(info.hs_type, 1);
    EXPECT_EQ(info.version, 0x0303);
    // 5 bytes of record header and 4 of handshake header come before the body: 323 - 9 = 314,
    // which is the 0x13a in the capture.
    EXPECT_EQ(info.hs_len, static_cast<uint32_t>(e.n - 9));
    EXPECT_EQ(info.session_id_len, 32);
    // The first four random bytes, read with the high byte first.
    EXPECT_EQ(info.random_head, 0xf66b323cu);
    EXPECT_EQ(info.cipher_suites_len, 62);
    EXPECT_EQ(info.compression_count, 1);
    // The extensions are the last part of the hello, so they must end exactly where the record
    // ends.
    EXPECT_EQ(info.extensions + info.extensions_len, e.p.get() + e.n);
    EXPECT_EQ(_sni_of(rec), "box1.example.test");

    char buf[64];
    EXPECT_EQ(TLSHello_CopySni(info.extensions, info.extensions_len, buf, sizeof(buf)), 17);
    EXPECT_STREQ(buf, "box1.example.test");
    // A size of 5 takes four characters and the terminator, and the result counts the characters
    // copied, not the full 17.
    EXPECT_EQ(TLSHello_CopySni(info.extensions, info.extensions_len, buf, 5), 4);
    EXPECT_STREQ(buf, "box1");

    // Every shorter prefix is incomplete and does not parse.
    for (size_t n = 0; n < rec.size(); n++) {
        Exact part(std::vector<uint8_t>(rec.begin(), rec.begin() + static_cast<long>(n)));
        ASSERT_EQ(TLSHello_IsRecordComplete(part.p.get(), part.n), 0) << n;
        ASSERT_EQ(TLSHello_Parse(part.p.get(), part.n, &info), -1) << n;
    }
}

// Captures a fresh ClientHello from the local openssl binary through a
// loopback listener.
TEST(TlsHello, LiveOpensslClientHello)
{
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl binary";
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back for the
    // client's command line.
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The client gets /dev/null for input, output and errors, so it neither waits on the terminal
    // nor mixes its text into the test log.
    for (int fd = 0; fd <= 2; fd++) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    const char *argv[] = {"openssl",     "s_client",          "-connect", target.c_str(),
                          "-servername", "live.example.test", nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, "/usr/bin/openssl", &fa, nullptr, const_cast<char **>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    timeval tv{10, 0};
    // On Linux this timeout covers accept as well, so a client that never connects ends the wait
    // after 10 seconds.
    setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int c = accept(ls, nullptr, nullptr);
    std::vector<uint8_t> data;
    if (c >= 0) {
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        uint8_t buf[4096];
        // TCP may deliver the record in pieces, so the bytes are collected until the parser calls
        // the record complete.
        while (!TLSHello_IsRecordComplete(data.data(), static_cast<int32_t>(data.size()))) {
            ssize_t r = recv(c, buf, sizeof(buf), 0);
            // Covers a closed connection, an error and a timeout; the completeness check after the
            // cleanup then fails the test.
            if (r <= 0) break;
            data.insert(data.end(), buf, buf + r);
        }
        close(c);
    }
    close(ls);
    // The client would go on waiting for a server reply, so it is stopped and then reaped.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // Checked only after the sockets are closed and the child is gone, so a failure leaves nothing
    // running.
    ASSERT_EQ(TLSHello_IsRecordComplete(data.data(), static_cast<int32_t>(data.size())), 1);
    EXPECT_EQ(_sni_of(data), "live.example.test");
}

TEST(TlsHello, ServerNameRules)
{
    auto other = _ext(11, {1, 0});
    const struct {
        const char *what;
        std::vector<uint8_t> ext;
        const char *want;
    } cases[] = {
        {"after another extension",
         [&] {
             auto e = other;
             auto s = _ext(0, _sni_value("a.test"));
             e.insert(e.end(), s.begin(), s.end());
             return e;
         }(),
         "a.test"},
        {"no server_name", other, "<none>"},
        {"empty extensions", {}, "<none>"},
        {"first name not host_name",
         _ext(0,
              [] {
                  auto v = _sni_value("x.test", 1);
                  v[0] += 9;
                  auto w = _sni_value("y.test");
                  v.insert(v.end(), w.begin() + 2, w.end());
                  return v;
              }()),
         "<none>"},
        {"value shorter than 5", _ext(0, {0, 3, 0, 0}), "<none>"},
        {"list length past value",
         [] {
             auto v = _sni_value("z.test");
             // The list length goes from 9 to 10, one byte more than the 11-byte value holds after
             // the length field.
             v[1] += 1;
             return _ext(0, v);
         }(),
         "<none>"},
        {"name length past value",
         [] {
             auto v = _sni_value("z.test");
             // The name length goes from 6 to 7 while only six bytes of name are left.
             v[4] += 1;
             return _ext(0, v);
         }(),
         "<none>"},
        {"empty name", _ext(0, _sni_value("")), ""},
    };
    for (const auto &c : cases) EXPECT_EQ(_sni_of(_hello(c.ext)), c.want) << c.what;

    // Hello without any extensions block fails to parse; one whose value
    // runs past the block parses but yields no name.
    EXPECT_EQ(_sni_of(_hello({}, 32, false)), "<parse>");
    auto bad = _ext(0, _sni_value("q.test"));
    // The claimed length goes from 11 to 13, while 12 bytes follow the extension header.
    bad[3] += 2;
    bad.push_back(0);  // one byte more in the block, two more claimed by the value
    EXPECT_EQ(_sni_of(_hello(bad)), "<none>");
}

TEST(TlsHello, ParseRejects)
{
    auto good = _hello(_ext(0, _sni_value("a.test")));
    // Shows that the untouched record is accepted, so each refusal below comes from the one
    // changed byte.
    ASSERT_EQ(_sni_of(good), "a.test");
    // Offset 0 is the record type, 5 the handshake type and 6 the top byte of the handshake
    // length. Offset 43 is the session id length: 9 bytes of headers, 2 of version and 32 of
    // random come before it.
    const struct {
        const char *what;
        size_t at;
        uint8_t value;
    } flips[] = {
        {"not handshake", 0, 23},
        {"not ClientHello", 5, 2},
        {"hs_len too big", 6, 0x7f},
        {"session id past end", 43, 0xff},
    };
    for (const auto &f : flips) {
        auto rec = good;
        rec[f.at] = f.value;
        EXPECT_EQ(_sni_of(rec), "<parse>") << f.what;
    }
    // Lengths that would land the compression count exactly at the end:
    // cut the record right after the cipher suites.
    auto rec = _hello({}, 0, false);
    rec.resize(rec.size() - 2);  // drop compression count and method
    // All lengths are rewritten to fit the cut record, 45 for the record and 41 for the handshake
    // in 50 bytes, so the missing compression bytes are the only reason left to refuse it.
    rec[3] = static_cast<uint8_t>((rec.size() - 5) >> 8);
    rec[4] = static_cast<uint8_t>(rec.size() - 5);
    rec[8] = static_cast<uint8_t>(rec.size() - 9);
    EXPECT_EQ(_sni_of(rec), "<parse>");
}

// Random corruptions of the capture on exact-size buffers: nothing may read
// past the end (AddressSanitizer) and a parse result must stay inside.
TEST(TlsHello, MutatedCapturesStayInBounds)
{
    auto base = T_Unhex(kCaptureHex);
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; round++) {
        auto rec = base;
        // Overwrites one to six positions; a position may come up twice or get the value it
        // already had.
        for (int k = rng() % 6; k >= 0; k--) rec[rng() % rec.size()] = static_cast<uint8_t>(rng());
        // About a third of the rounds also shorten the record, possibly to nothing.
        if (rng() % 3 == 0) rec.resize(rng() % rec.size());
        Exact e(rec);
        TLSHelloInfo info;
        // Refusing a damaged record is a fine outcome; only accepted ones have bounds to check.
        if (TLSHello_Parse(e.p.get(), e.n, &info) != 0) continue;
        ASSERT_LE(info.extensions + info.extensions_len, e.p.get() + e.n);
        TLSExtIter it;
        TLSExt_IterInit(&it);
        char text[64];
        while (TLSExt_Next(info.extensions, info.extensions_len, &it)) {
            ASSERT_LE(it.data + it.len, info.extensions + info.extensions_len);
            // The text is ignored, since the call is made only for the memory it reads and writes.
            TLSHello_FormatExtValue(it.type, &it, text, sizeof(text));
        }
        TLSHelloSni sni;
        if (TLSHello_FindSni(info.extensions, info.extensions_len, &sni)) {
            ASSERT_LE(sni.name + sni.len, info.extensions + info.extensions_len);
        }
    }
}

TEST(TlsHello, FingerprintHelpers)
{
    int grease = 0;
    // The counter is wider than 16 bits because a uint16_t would wrap at 0xffff and the loop would
    // never end. The sixteen matches are 0x0a0a, 0x1a1a and so on up to 0xfafa.
    for (uint32_t v = 0; v <= 0xffff; v++) grease += TLSHello_IsGrease(static_cast<uint16_t>(v));
    EXPECT_EQ(grease, 16);
    EXPECT_EQ(TLSHello_IsGrease(0x0a0a), 1);
    EXPECT_EQ(TLSHello_IsGrease(0xfafa), 1);
    EXPECT_EQ(TLSHello_IsGrease(0x0a1a), 0);
    // GREASE values are chosen at random by clients, so mapping them all to 0x0a0a keeps a
    // fingerprint from changing between connections.
    EXPECT_EQ(TLSHello_NormGrease(0x3a3a), 0x0a0a);
    EXPECT_EQ(TLSHello_NormGrease(0x0017), 0x0017);
    int listed = 0;
    for (uint32_t v = 0; v <= 0x10000; v++) listed += TLSHello_IsListedExt(v);
    EXPECT_EQ(listed, 20);
    EXPECT_EQ(TLSHello_IsListedExt(21760), 1);
    EXPECT_EQ(TLSHello_IsGreaseOrListed(0x2a2a), 1);
    EXPECT_EQ(TLSHello_IsGreaseOrListed(0), 0);

    const uint8_t groups[] = {0x2a, 0x2a, 0x00, 0x1d, 0x00, 0x17};
    // For type 43 the first byte is a length and is printed alone as "04"; the pairs after it are
    // normalised, so 7a7a turns into 0a0a.
    const uint8_t versions[] = {0x04, 0x7a, 0x7a, 0x03, 0x04};
    const uint8_t raw[] = {0xab, 0x01};
    const struct {
        uint16_t type;
        const uint8_t *v;
        uint16_t len;
        const char *want;
    } cases[] = {
        {10, groups, 6, "0a0a001d0017)"},
        {43, versions, 5, "040a0a0304)"},
        {13, raw, 2, "ab01)"},
        {13, raw, 0, ")"},
    };
    for (const auto &c : cases) {
        TLSExtIter it{c.type, c.len, c.v};
        char buf[64];
        int n = TLSHello_FormatExtValue(c.type, &it, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.want)));
    }
    // A small buffer takes whole pieces only and still closes the text.
    TLSExtIter it{10, 6, groups};
    char small[8];
    // "0a0a", the bracket and the terminator take 6 of the 8 bytes. The next group would raise
    // that to 10, so it is left out whole, and the result of 5 does not count the terminator.
    EXPECT_EQ(TLSHello_FormatExtValue(10, &it, small, sizeof(small)), 5);
    EXPECT_STREQ(small, "0a0a)");
}
