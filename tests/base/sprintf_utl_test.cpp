#include "base/sprintf_utl.h"

#include "base/err_utl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The table below feeds the engine formats the compiler's printf checker
// rightly frowns upon (%5%, %f, %jd): they are the cases under test.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

const uint8_t kIp4[4] = {0xc0, 0x00, 0x02, 0x01};
const uint8_t kIp6Doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kIp6Zero[16] = {};
const uint8_t kIp6Loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kIp6Mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xc0, 0x00, 0x02, 0x01};
const uint8_t kIp6OneZeros[16] = {0, 1};
const uint8_t kIp6Run3[16] = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};  // 1:0:0:1:0:0:0:1
const uint8_t kIp6TwoRuns[16] = {0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4};
const uint8_t kIp6Alt[16] = {0, 1, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0};
const uint8_t kIp6Isatap[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 0xc0, 0x00, 0x02, 0x01};
const uint8_t kIp6Isatap2[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x5e, 0xfe, 0xc0, 0x00, 0x02, 0x01};
const uint8_t kIp6Mixed[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x0a, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0x00, 0x10};
const uint8_t kMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const void *const kP1234 = reinterpret_cast<const void *>(uintptr_t{0x1234});

using DirectFn = int (*)(char *, uint32_t);
using CompiledFn = int (*)(const FormatSpec *, char *, uint32_t);

struct Case {
    const char *want;
    const char *format;
    DirectFn direct;
    CompiledFn compiled;
    // The compiled form knows no pointer extensions: nullptr skips it, else
    // what it prints when that differs from want.
    bool check_compiled;
    const char *compiled_want;
};

// CASE: the compiled form prints the same. PCASE: a pointer extension that the
// compiled form does not know (not compared). CCASE: the compiled form prints cwant.
#define CASE_(cc, cwant, want, fmt, ...)                                                                  \
    Case                                                                                                  \
    {                                                                                                     \
        want, fmt, [](char *b, uint32_t n) { return BS_Snprintf(b, n, fmt __VA_OPT__(, ) __VA_ARGS__); }, \
            [](const FormatSpec *s, char *b, uint32_t n) {                                                \
                return BS_SnprintfCompiled(s, b, n __VA_OPT__(, ) __VA_ARGS__);                           \
            },                                                                                            \
            cc, cwant                                                                                     \
    }
#define CASE(want, fmt, ...) CASE_(true, nullptr, want, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PCASE(want, fmt, ...) CASE_(false, nullptr, want, fmt __VA_OPT__(, ) __VA_ARGS__)
#define CCASE(cwant, want, fmt, ...) CASE_(true, cwant, want, fmt __VA_OPT__(, ) __VA_ARGS__)

const std::string kPad4464 = std::string(4463, ' ') + "1";

const std::vector<Case> &Table()
{
    static const std::vector<Case> t = {
        // Plain text and the output discipline.
        CASE("", ""), CASE("hello world", "hello world"), CASE("a%b", "a%%b"),
        // %%, %c: flags and width.
        CASE("%|", "%5%|"), CASE("a    |", "%-5c|", 'a'), CASE("    a", "%05c", 'a'), CASE("x", "%c", 'x'),
        // Alternate form.
        CASE("00", "%#o", 0), CASE("0x0", "%#x", 0), CASE("0XFF", "%#X", 255), CASE("      0xff", "%#10x", 255),
        CASE("0x000000ff", "%#010x", 255), CASE("0x000ab", "%#.5x", 171), CASE("0377", "%#o", 255),
        CASE("42", "%#d", 42),
        // Sign, space, zero pad and left-justify.
        CASE("+0", "%+d", 0), CASE(" 5", "% d", 5), CASE("+5", "% +d", 5), CASE("5", "%+u", 5),
        CASE("3    ", "%-05d", 3), CASE("-0003", "%05d", -3), CASE(" 0003", "% 05d", 3),
        CASE("      ab|", "%08s|", "ab"), CASE("   42", "%5d", 42), CASE("-2147483648", "%d", INT32_MIN),
        CASE("4294967295", "%u", -1), CASE("ffffffff", "%x", -1), CASE("37777777777", "%o", -1),
        CASE("12345", "%i", 12345),
        // Precision.
        CASE("0", "%.0d", 0), CASE("007", "%.3d", 7), CASE("00003", "%05.2d", 3), CASE("    -007", "%8.3d", -7),
        CASE("7", "%.d", 7), CASE("0", "%.65535d", 0),  // a precision run that wraps negative counts as 0
        // Qualifiers.
        CASE("1", "%hhu", 257), CASE("-1", "%hhd", 255), CASE("-1", "%hd", 65535), CASE("65535", "%hu", -1),
        CASE("-1", "%lld", -1LL), CASE("-1", "%Ld", -1LL), CASE("18446744073709551615", "%llu", UINT64_MAX),
        CASE("-9223372036854775808", "%lld", INT64_MIN), CASE("1777777777777777777777", "%llo", UINT64_MAX),
        CASE("FFFFFFFFFFFFFFFF", "%llX", UINT64_MAX), CASE("10000000000", "%llu", 10000000000ULL),
        CASE("100000", "%llu", 100000ULL), CASE("4294967296", "%llu", 4294967296ULL),
        CASE("4294967295", "%td", static_cast<ptrdiff_t>(-1)), CASE("-1", "%ld", -1L), CASE("4294967295", "%lu", -1L),
        CASE("4294967295", "%zd", static_cast<size_t>(-1)), CASE("7", "%Zu", static_cast<size_t>(7)),
        // 32-bit results for long, size and pointer difference on every build.
        CASE("705032704", "%ld", static_cast<long>(5000000000LL)),
        CASE("705032704", "%zu", static_cast<size_t>(5000000000ULL)),
        // Strings.
        CASE("abc", "%.3s", "abcdef"), CASE("|", "%.*s|", -1, "abc"), CASE("  abc|", "%5s|", "abc"),
        CASE("abc  |", "%-5s|", "abc"), CASE("ab", "%.*s", 2, "abc"),
        CASE("(null)", "%s", static_cast<const char *>(nullptr)),
        // '*' width and precision.
        CASE("7   |", "%*d|", -4, 7), CASE("   42|", "%*d|", 5, 42), CASE("  007", "%*.*d", 5, 3, 7),
        CASE("007  |", "%-*.*d|", 5, 3, 7), CASE("42", "%.*d", -3, 42),
        CASE("   42", "%*d", 0x10005, 42),  // the low 16 bits of the argument
        // Width wraps at 16 bits.
        CASE(kPad4464.c_str(), "%70000d", 1), CASE("1", "%65535d", 1),  // wraps to -1, as if no width were given
        // Invalid conversions and an early end.
        CASE("%f|7", "%f|%d", 7), CASE("%jd", "%jd", 1), CASE("%y", "%5y"), CASE("abc%", "abc%"), CASE("%", "%-"),
        CASE("ab", "ab%*", 3), CASE("ab", "ab%.*", 3), CASE("ab", "ab%-5.*", 3), CASE("%L", "%LL", 1LL),
        // Pointers: NULL, plain and the K form.
        CCASE("00000000", "  (null)", "%p", nullptr), PCASE("  (null)", "%pI4", nullptr),
        CCASE("0       |", "(null)  |", "%-p|", nullptr), CCASE("00000000", "00000000", "%pK", nullptr),
        CASE("      1234|", "%10p|", kP1234), CASE("0x001234", "%#p", kP1234), CASE("00001234", "%p", kP1234),
        CCASE("00001234", "00001234", "%pU", kP1234), CCASE("00001234", "00001234", "%pK", kP1234),
        CCASE("00000000", "     (nu", "%.3p", nullptr), CCASE("x00001234", "x00001234", "x%py", kP1234),
        // IPv4.
        PCASE("192.0.2.1", "%pI4", kIp4), PCASE("192.000.002.001", "%pi4", kIp4), PCASE("1.2.0.192", "%pI4h", kIp4),
        PCASE("1.2.0.192", "%pI4l", kIp4), PCASE("001.002.000.192", "%pi4l", kIp4), PCASE("192.0.2.1", "%pI4n", kIp4),
        PCASE("192.0.2.1", "%pI4b", kIp4), PCASE("192.0.2.1      |", "%-15pI4|", kIp4),
        PCASE("      192.0.2.1|", "%15pI4|", kIp4), PCASE("192.0", "%.5pI4", kIp4), PCASE("192.0.2.1|", "%pI4x|", kIp4),
        PCASE("192.0.2.1:80", "%pI4:%u", kIp4, 80), PCASE("192.0.2.1 10.0.0.1", "%pI4 %pI4", kIp4, "\x0a\x00\x00\x01"),
        PCASE("0.0.0.0", "%pI4", "\0\0\0"), PCASE("255.255.255.255", "%pI4", "\xff\xff\xff\xff"),
        // Not an extension: I or i followed by anything but 4 or 6.
        CCASE("00001234", "00001234", "%pI5", kP1234), CCASE("00001234", "00001234", "%pi", kP1234),
        // IPv6.
        PCASE("2001:0db8:0000:0000:0000:0000:0000:0001", "%pI6", kIp6Doc),
        PCASE("20010db8000000000000000000000001", "%pi6", kIp6Doc),
        PCASE("20010db8000000000000000000000001", "%pi6c", kIp6Doc), PCASE("::", "%pI6c", kIp6Zero),
        PCASE("::1", "%pI6c", kIp6Loop), PCASE("2001:db8::1", "%pI6c", kIp6Doc), PCASE("1::", "%pI6c", kIp6OneZeros),
        PCASE("1:0:0:1::1", "%pI6c", kIp6Run3), PCASE("1::2:0:0:3:4", "%pI6c", kIp6TwoRuns),
        PCASE("1:0:3:0:5:0:7:0", "%pI6c", kIp6Alt), PCASE("::ffff:192.0.2.1", "%pI6c", kIp6Mapped),
        PCASE("fe80::5efe:192.0.2.1", "%pI6c", kIp6Isatap), PCASE("fe80::200:5efe:192.0.2.1", "%pI6c", kIp6Isatap2),
        PCASE("2001:db8:a::abcd:10", "%pI6c", kIp6Mixed), PCASE("[2001:db8::1]:443", "[%pI6c]:%d", kIp6Doc, 443),
        PCASE("        ::1|", "%11pI6c|", kIp6Loop),
        // MAC.
        PCASE("00:1a:2b:3c:4d:5e", "%pM", kMac), PCASE("00-1a-2b-3c-4d-5e", "%pMF", kMac),
        PCASE("001a2b3c4d5e", "%pm", kMac), PCASE("001a2b3c4d5e", "%pmF", kMac),
        PCASE("00:1a:2b:3c:4d:5e/", "%pMR/", kMac),
        // %n stores the needed length so far, even past a cut.
        // (checked separately below; the value goes to a caller's int)
    };
    return t;
}

std::string Describe(const Case &c) { return std::string("format \"") + c.format + "\""; }

}  // namespace

TEST(Sprintf, TableOfCases)
{
    for (const Case &c : Table()) {
        SCOPED_TRACE(Describe(c));
        const std::string want = c.want;
        const int full = static_cast<int>(want.size());
        std::vector<char> buf(want.size() + 16);

        // The whole text, then every cut down to a single byte: the prefix
        // that fits, always terminated, the full length returned, nothing
        // stored past the area.
        for (uint32_t size = static_cast<uint32_t>(want.size()) + 8; size >= 1; --size) {
            std::fill(buf.begin(), buf.end(), '#');
            EXPECT_EQ(c.direct(buf.data(), size), full) << "size " << size;
            const size_t kept = std::min<size_t>(want.size(), size - 1);
            EXPECT_EQ(std::string(buf.data()), want.substr(0, kept)) << "size " << size;
            for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "size " << size;
            if (size > 8 && size < want.size()) size = 9;  // the middle sizes add nothing
        }
        // Size 0 writes nothing and returns 0.
        buf[0] = '#';
        EXPECT_EQ(c.direct(buf.data(), 0), 0);
        EXPECT_EQ(buf[0], '#');

        if (!c.check_compiled) continue;
        FormatSpec specs[FORMAT_SPEC_MAX] = {};
        ASSERT_EQ(BS_FormatCompile(specs, c.format), 0);
        const std::string cwant = c.compiled_want ? c.compiled_want : c.want;
        std::fill(buf.begin(), buf.end(), '#');
        buf.resize(cwant.size() + 16);
        EXPECT_EQ(c.compiled(specs, buf.data(), static_cast<uint32_t>(buf.size())), static_cast<int>(cwant.size()));
        EXPECT_EQ(std::string(buf.data()), cwant) << "compiled";
        if (!cwant.empty()) {
            EXPECT_EQ(c.compiled(specs, buf.data(), 2), static_cast<int>(cwant.size()));
            EXPECT_EQ(std::string(buf.data()), cwant.substr(0, 1)) << "compiled, cut";
        }
    }
}

TEST(Sprintf, CountConversion)
{
    char buf[8];
    int n = -1, m = -1;
    // The count includes the part that was cut.
    EXPECT_EQ(BS_Snprintf(buf, sizeof(buf), "abcdefghij%nxy%hn", &n, &m), 12);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(m, 12);  // every qualifier stores an int
    EXPECT_STREQ(buf, "abcdefg");

    FormatSpec specs[FORMAT_SPEC_MAX] = {};
    ASSERT_EQ(BS_FormatCompile(specs, "%5d%n|"), 0);
    EXPECT_EQ(BS_SnprintfCompiled(specs, buf, sizeof(buf), 1, &n), 6);
    EXPECT_EQ(n, 5);
}

TEST(Sprintf, SprintfAndPrintf)
{
    char buf[64];
    EXPECT_EQ(BS_Sprintf(buf, "%pI4:%u", kIp4, 8080u), 14);
    EXPECT_STREQ(buf, "192.0.2.1:8080");

    FormatSpec specs[FORMAT_SPEC_MAX] = {};
    ASSERT_EQ(BS_FormatCompile(specs, "<%s>"), 0);
    EXPECT_EQ(BS_SprintfCompiled(specs, buf, "x"), 3);
    EXPECT_STREQ(buf, "<x>");

    // BS_Printf formats at most 2046 characters but returns the full length.
    const std::string big(3000, 'z');
    testing::internal::CaptureStdout();
    EXPECT_EQ(BS_Printf("%s|%d", big.c_str(), 5), 3002);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, big.substr(0, 2046));
}

TEST(Sprintf, Clamp)
{
    char buf[8];
    EXPECT_EQ(BS_SnprintfClamp(nullptr, 8, "abc"), 0);
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(BS_SnprintfClamp(buf, 1, "abc"), 0);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(BS_SnprintfClamp(buf, 8, "%d", 42), 2);
    EXPECT_STREQ(buf, "42");
    EXPECT_EQ(BS_SnprintfClamp(buf, 8, "%s", "abcdefghijkl"), 7);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(BS_SnprintfClamp(buf, 8, "%s", "abcdefg"), 7);
    EXPECT_EQ(BS_SnprintfClamp(buf, 8, "%s", "abcdef"), 6);
}

TEST(Sprintf, FormatNumber)
{
    char buf[32];
    FormatSpec spec{};
    spec.flags = FMT_SIGN | FMT_ZEROPAD;
    spec.base = 10;
    spec.width = 6;
    spec.precision = -1;
    EXPECT_EQ(BS_FormatNumber(buf, sizeof(buf), static_cast<uint64_t>(-42), &spec), 6);
    EXPECT_STREQ(buf, "-00042");
    spec = FormatSpec{};
    spec.flags = FMT_SPECIAL | FMT_SMALL;
    spec.base = 16;
    spec.width = -1;
    spec.precision = -1;
    EXPECT_EQ(BS_FormatNumber(buf, 4, 0xabcdef, &spec), 8);
    EXPECT_STREQ(buf, "0xa");
    EXPECT_EQ(BS_FormatNumber(buf, 0, 1, &spec), 0);
}

TEST(SprintfCompiled, PieceLimit)
{
    // "%d" is one piece: 127 of them fit, 128 do not.
    std::string fmt127, fmt128;
    for (int i = 0; i < 127; ++i) fmt127 += "%c";
    fmt128 = fmt127 + "%c";

    FormatSpec specs[FORMAT_SPEC_MAX];
    std::memset(specs, 0, sizeof(specs));
    ASSERT_EQ(BS_FormatCompile(specs, fmt127.c_str()), 0);
    EXPECT_EQ(specs[126].type, FMT_TYPE_CHAR);
    EXPECT_EQ(specs[127].text, nullptr);

    std::memset(specs, 0, sizeof(specs));
    ERR_Clear();
    EXPECT_EQ(BS_FormatCompile(specs, fmt128.c_str()), RC_OUT_OF_RANGE);
    EXPECT_EQ(ERR_GetCode(), RC_OUT_OF_RANGE);
    EXPECT_STREQ(ERR_GetFile(), "sprintf_utl.c");
    EXPECT_STREQ(ERR_GetRecord()->function, "BS_FormatCompile");
    EXPECT_EQ(specs[127].text, nullptr);

    // Literal runs count as pieces too: 63 of "a%c" plus "a" make 127.
    std::string mixed;
    for (int i = 0; i < 63; ++i) mixed += "a%c";
    std::memset(specs, 0, sizeof(specs));
    EXPECT_EQ(BS_FormatCompile(specs, (mixed + "a").c_str()), 0);
    std::memset(specs, 0, sizeof(specs));
    EXPECT_EQ(BS_FormatCompile(specs, (mixed + "a%c").c_str()), RC_OUT_OF_RANGE);

    std::memset(specs, 0, sizeof(specs));
    EXPECT_EQ(BS_FormatCompile(specs, ""), 0);
    EXPECT_EQ(specs[0].text, nullptr);
}

TEST(SprintfCompiled, PiecesCarryTheirFields)
{
    FormatSpec specs[FORMAT_SPEC_MAX] = {};
    const char *fmt = "ab%-*.*lu|%#08llx%p%pI4:%hhd%zu%td%5y";
    ASSERT_EQ(BS_FormatCompile(specs, fmt), 0);
    struct Want {
        uint8_t type;
        const char *text;
    };
    const Want want[] = {
        {FMT_TYPE_LITERAL, "ab"}, {FMT_TYPE_WIDTH, "%-*"},  {FMT_TYPE_PRECISION, ".*"},
        {FMT_TYPE_ULONG, "lu"},   {FMT_TYPE_LITERAL, "|"},  {FMT_TYPE_LONG_LONG, "%#08llx"},
        {FMT_TYPE_PTR, "%p"},     {FMT_TYPE_PTR, "%pI4"},   {FMT_TYPE_LITERAL, ":"},
        {FMT_TYPE_BYTE, "%hhd"},  {FMT_TYPE_SIZE_T, "%zu"}, {FMT_TYPE_PTRDIFF, "%td"},
        {FMT_TYPE_INVALID, "%5"}, {FMT_TYPE_LITERAL, "y"},
    };
    size_t i = 0;
    for (; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(specs[i].text, nullptr);
        EXPECT_EQ(specs[i].type, want[i].type);
        EXPECT_EQ(std::string(specs[i].text, specs[i].len), want[i].text);
    }
    EXPECT_EQ(specs[i].text, nullptr);
    EXPECT_EQ(specs[3].flags & FMT_LEFT, FMT_LEFT);
    EXPECT_EQ(specs[3].qualifier, 'l');
    EXPECT_EQ(specs[5].flags, FMT_SPECIAL | FMT_ZEROPAD | FMT_SMALL);
    EXPECT_EQ(specs[5].width, 8);
    EXPECT_EQ(specs[5].base, 16);
    EXPECT_EQ(specs[5].qualifier, 'L');
    EXPECT_EQ(specs[9].qualifier, 'H');
    EXPECT_EQ(specs[9].flags, FMT_SIGN);
}

// Formats on which the engine and the libc agree, drawn at random: every
// flag, width, precision, qualifier and integer conversion the two share.
// The formats are put together at random to compare with the C library, so
// they cannot be literals.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
TEST(Sprintf, AgreesWithLibc)
{
    std::mt19937_64 rng(20240601);
    const char *convs = "diuxXo";
    const char *quals[] = {"", "h", "hh", "ll", "l"};
    const int64_t edge[] = {0, 1, -1, 7, -7, 255, 256, 65535, 65536, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
    char mine[256], libc[256];
    for (int iter = 0; iter < 20000; ++iter) {
        const char conv = convs[rng() % 6];
        const std::string qual = quals[rng() % 5];
        std::string flags;
        for (char f : std::string("-+ #0"))
            if (rng() % 4 == 0) flags += f;
        const int width = static_cast<int>(rng() % 25) - 1;      // 0 and -1: none
        const int precision = static_cast<int>(rng() % 14) - 2;  // -2 ".", -1 none
        int64_t v = (rng() % 3 == 0) ? edge[rng() % std::size(edge)] : static_cast<int64_t>(rng());
        // The engine keeps 32 bits of a long: compare where that is the whole value.
        if (qual == "l")
            v = (conv == 'd' || conv == 'i') ? int64_t{static_cast<int32_t>(v)} : int64_t{static_cast<uint32_t>(v)};

        uint64_t eff = static_cast<uint64_t>(v);  // the value after the qualifier's cut
        if (qual == "") eff = static_cast<uint32_t>(v);
        if (qual == "h") eff = static_cast<uint16_t>(v);
        if (qual == "hh") eff = static_cast<uint8_t>(v);

        // Where the two rule sets part ways on purpose.
        const bool has_zero = flags.find('0') != std::string::npos;
        const bool has_alt = flags.find('#') != std::string::npos;
        if (precision != -1 && has_zero) continue;  // zero pad beside a precision
        if (has_alt && conv == 'o') continue;       // '#' with octal
        if (has_alt && eff == 0) continue;          // '#' of zero
        if (precision == 0 && eff == 0) continue;   // '%.0d' of 0
        if (precision == -2 && eff == 0) continue;  // '%.d' of 0

        std::string fmt = "[%" + flags;
        if (width > 0) fmt += std::to_string(width);
        if (precision == -2) fmt += ".";
        if (precision >= 0) fmt += "." + std::to_string(precision);
        fmt += qual;
        fmt += conv;
        fmt += "]";

        int a, b;
        if (qual == "ll") {
            a = BS_Snprintf(mine, sizeof(mine), fmt.c_str(), static_cast<long long>(v));
            b = std::snprintf(libc, sizeof(libc), fmt.c_str(), static_cast<long long>(v));
        } else if (qual == "l") {
            a = BS_Snprintf(mine, sizeof(mine), fmt.c_str(), static_cast<long>(v));
            b = std::snprintf(libc, sizeof(libc), fmt.c_str(), static_cast<long>(v));
        } else {
            a = BS_Snprintf(mine, sizeof(mine), fmt.c_str(), static_cast<int>(v));
            b = std::snprintf(libc, sizeof(libc), fmt.c_str(), static_cast<int>(v));
        }
        ASSERT_EQ(std::string(mine), std::string(libc)) << fmt << " of " << v;
        ASSERT_EQ(a, b) << fmt;
    }

    // Strings and characters: width, precision, left-justify.
    for (int iter = 0; iter < 2000; ++iter) {
        const std::string s(rng() % 12, static_cast<char>('a' + rng() % 26));
        std::string fmt = "<%";
        if (rng() % 2) fmt += "-";
        if (rng() % 2) fmt += std::to_string(rng() % 16);
        if (rng() % 2) fmt += "." + std::to_string(rng() % 16);
        const bool chr = rng() % 4 == 0;
        fmt += chr ? "c>" : "s>";
        if (chr && fmt.find('.') != std::string::npos) continue;
        int a, b;
        if (chr) {
            a = BS_Snprintf(mine, sizeof(mine), fmt.c_str(), 'q');
            b = std::snprintf(libc, sizeof(libc), fmt.c_str(), 'q');
        } else {
            a = BS_Snprintf(mine, sizeof(mine), fmt.c_str(), s.c_str());
            b = std::snprintf(libc, sizeof(libc), fmt.c_str(), s.c_str());
        }
        ASSERT_EQ(std::string(mine), std::string(libc)) << fmt;
        ASSERT_EQ(a, b) << fmt;
    }
}

// The compressed IPv6 form against the libc's inet_ntop, on addresses rich
// in zero runs. The two differ only where inet_ntop writes an embedded IPv4
// address (it does so for ::a.b.c.d too, and not for ISATAP), so those are skipped.
#pragma GCC diagnostic pop

TEST(Sprintf, Ip6CompressedAgreesWithInetNtop)
{
    std::mt19937 rng(7);
    for (int iter = 0; iter < 20000; ++iter) {
        uint8_t a[16];
        for (int w = 0; w < 8; ++w) {
            const uint16_t v = (rng() % 2) ? 0 : static_cast<uint16_t>(rng() % 3 == 0 ? rng() % 16 : rng());
            a[2 * w] = static_cast<uint8_t>(v >> 8);
            a[2 * w + 1] = static_cast<uint8_t>(v);
        }
        bool zero12 = true;
        for (int i = 0; i < 12; ++i) zero12 = zero12 && a[i] == 0;
        bool zero10 = true;
        for (int i = 0; i < 10; ++i) zero10 = zero10 && a[i] == 0;
        const bool mapped = zero10 && a[10] == 0xff && a[11] == 0xff;
        const bool isatap = (a[8] == 0 || a[8] == 2) && a[9] == 0 && a[10] == 0x5e && a[11] == 0xfe;
        if (zero12 || mapped || isatap) continue;
        char mine[64], ref[64];
        ASSERT_NE(inet_ntop(AF_INET6, a, ref, sizeof(ref)), nullptr);
        BS_Snprintf(mine, sizeof(mine), "%pI6c", a);
        ASSERT_STREQ(mine, ref);
    }
}
