/*
 * Checks the mail address and URL helpers, mostly with tables of inputs and expected results. URL
 * text goes in as a pointer and a length, and its parts come back as slices, so the tests also
 * cover lengths that end inside the text and the difference between a null and an empty part.
 * Building goes the other way, from parts into a caller's buffer of limited size.
 */
#include "web/url_utl.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string S(StrSlice s) { return s.ptr ? std::string(s.ptr, s.len) : "<null>"; }

TEST(Email, Table)
{
    const std::string l64(64, 'a');
    // Used to try the limits from both sides: 64 characters before '@' pass and 65 fail, 254 in
    // total pass and 255 fail. The 185 d's form a single label, so labels are not held to the 63
    // characters of DNS.
    const std::string d189 = std::string(185, 'd') + ".com";  // 64 + 1 + 189 = 254
    struct Case {
        std::string text;
        int valid;
    };
    const Case cases[] = {
        {"a@b.c", 1},
        {"first.last+tag%x_y-z@sub.example.com", 1},
        {"a.@example.com", 1},  // a dot right before '@'
        {"a@b-c.d", 1},
        {"a@b-.c", 1},  // '-' at a label's end before a dot
        {"", 0},
        {"@b.c", 0},
        {"a@", 0},
        {"a@bc", 0},  // no dot after '@'
        {".a@b.c", 0},
        {"a..b@b.c", 0},
        {"a@b@c.d", 0},
        {"a b@c.d", 0},
        {"a@-b.c", 0},
        {"a@b.-c", 0},
        {"a@b.c-", 0},
        {"a@.b.c", 0},
        {"a@b.c.", 0},
        {"a@b..c", 0},
        {"a@b_c.d", 0},
        {l64 + "@b.c", 1},
        {l64 + "a@b.c", 0},
        {l64 + "@" + d189, 1},
        {l64 + "@" + d189 + "m", 0},  // 255 characters
    };
    for (const Case &c : cases) EXPECT_EQ(EMAIL_IsValid(c.text.c_str()), c.valid) << c.text;
    EXPECT_EQ(EMAIL_IsValid(nullptr), 0);
}

TEST(Url, Classify)
{
    struct Case {
        const char *text;
        int kind;
    };
    // A backslash counts as a slash. Without "://", the start of the text decides: a letter, digit
    // or dot gives a relative reference, while "?" or empty text falls under other.
    const Case cases[] = {
        {"http://a/b", URL_KIND_ABSOLUTE},
        {"//h/p", URL_KIND_NETWORK},
        {"\\\\h", URL_KIND_NETWORK},
        {"/p", URL_KIND_PATH},
        {"/", URL_KIND_PATH},
        {"\\p", URL_KIND_PATH},
        {"./a", URL_KIND_RELATIVE},
        {"a/b", URL_KIND_RELATIVE},
        {"9", URL_KIND_RELATIVE},
        {"?x", URL_KIND_OTHER},
        {"", URL_KIND_OTHER},
    };
    for (const Case &c : cases)
        EXPECT_EQ(URL_Classify(c.text, static_cast<uint32_t>(strlen(c.text))), c.kind) << c.text;
    // "://" beyond the given length does not count.
    EXPECT_EQ(URL_Classify("ab://x", 3), URL_KIND_RELATIVE);
}

TEST(Url, SplitAndGetPath)
{
    StrSlice scheme, host, port, path;
    const char *u = "https://h.example:8443/a/b?q=1";
    ASSERT_EQ(URL_Split(u, static_cast<uint32_t>(strlen(u)), &scheme, &host, &port, &path), 0);
    EXPECT_EQ(S(scheme), "https");
    EXPECT_EQ(S(host), "h.example");
    EXPECT_EQ(S(port), "8443");
    EXPECT_EQ(S(path), "/a/b?q=1");
    // The slices still hold the first URL's parts, so the null port shows that the call resets it
    // instead of leaving "8443". A missing path becomes "/".
    ASSERT_EQ(URL_Split("http://h", 8, &scheme, &host, &port, &path), 0);
    EXPECT_EQ(S(host), "h");
    EXPECT_EQ(S(port), "<null>");
    EXPECT_EQ(S(path), "/");
    EXPECT_EQ(URL_Split("h/x", 3, &scheme, &host, &port, &path), -1);

    StrSlice in = SLICE_FromStr(u), out;
    EXPECT_NE(URL_GetPath(&in, &out), nullptr);
    EXPECT_EQ(S(out), "/a/b?q=1");
    in = SLICE_FromStr("http://h.example");
    URL_GetPath(&in, &out);
    EXPECT_EQ(S(out), "/");
    in = SLICE_FromStr("../x?y");
    // A relative reference comes back whole, query included, as the same pointer and length.
    URL_GetPath(&in, &out);
    EXPECT_EQ(out.ptr, in.ptr);
    EXPECT_EQ(out.len, in.len);
    in = StrSlice{nullptr, 0};
    EXPECT_EQ(URL_GetPath(&in, &out), nullptr);
    // out held six characters from the call before, so the length must be reset even when the
    // result is null.
    EXPECT_EQ(out.len, 0u);

    // Exact-size slices cut inside the text: nothing past them is read.
    const std::string cut = "http://h:";
    ASSERT_EQ(URL_Split(cut.data(), static_cast<uint32_t>(cut.size()), &scheme, &host, &port, &path), 0);
    EXPECT_EQ(S(port), "");
    EXPECT_EQ(S(path), "/");
}

TEST(Url, ParseBuildCountDotDot)
{
    // Unlike URL_Split, which leaves "?q=1" in the path, URL_Parse cuts the query off into its own
    // slice without the "?".
    UrlParts p;
    const char *u = "http://h:81/p/q?x=1";
    ASSERT_EQ(URL_Parse(u, static_cast<uint32_t>(strlen(u)), &p), 0);
    EXPECT_EQ(S(p.scheme), "http");
    EXPECT_EQ(S(p.host), "h");
    EXPECT_EQ(S(p.port), "81");
    EXPECT_EQ(S(p.path), "/p/q");
    EXPECT_EQ(S(p.query), "x=1");
    ASSERT_EQ(URL_Parse("http://h/p?", 11, &p), 0);
    // A "?" with nothing after it gives a null query, not an empty one.
    EXPECT_EQ(S(p.query), "<null>");
    // A missing host is no error here: the call succeeds and the caller must look at the host
    // slice itself.
    ASSERT_EQ(URL_Parse("http://", 7, &p), 0);
    EXPECT_EQ(S(p.host), "<null>");

    char out[64];
    struct Case {
        const char *scheme, *host, *port, *path, *want;
    };
    // A port is left out when it is the scheme's default, 80 for http in either case and 443 for
    // https, or when it is "0". Port 80 under https is therefore kept. A null path becomes "/".
    const Case cases[] = {
        {"http", "h", "80", "/x", "http://h/x"},  {"HTTP", "h", "80", nullptr, "HTTP://h/"},
        {"https", "h", "443", "/", "https://h/"}, {"https", "h", "80", "/", "https://h:80/"},
        {"ftp", "h", "0", "/f", "ftp://h/f"},     {"http", "h", "8080", nullptr, "http://h:8080/"},
    };
    for (const Case &c : cases) {
        const StrSlice s = SLICE_FromStr(c.scheme), h = SLICE_FromStr(c.host), po = SLICE_FromStr(c.port);
        const StrSlice pa = SLICE_FromStr(c.path);
        ASSERT_EQ(URL_Build(&s, &h, &po, c.path ? &pa : nullptr, out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.want);
    }
    // No port and no path need one byte more than the four lengths plus 5.
    const StrSlice s = SLICE_FromStr("http"), h = SLICE_FromStr("h"), po = SLICE_FromStr("8");
    EXPECT_EQ(URL_Build(&s, &h, &po, nullptr, out, 4 + 1 + 1 + 5), RC_OUT_OF_RANGE);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(URL_Build(&s, &h, &po, nullptr, out, 4 + 1 + 1 + 6), 0);
    EXPECT_STREQ(out, "http://h:8/");

    // Only leading "../" steps count, and "./" between them is skipped. Counting stops at the
    // first real name, so "a/../" gives 0. A final ".." without its slash does not count, which
    // makes "../.." give 1.
    EXPECT_EQ(URL_CountDotDot("../../a", 7), 2);
    EXPECT_EQ(URL_CountDotDot("./.././../a", 11), 2);
    EXPECT_EQ(URL_CountDotDot("a/../", 5), 0);
    EXPECT_EQ(URL_CountDotDot("../..", 5), 1);
    EXPECT_EQ(URL_CountDotDot("../", 2), 0);
}

}  // namespace
