/*
 * Tests the HTTP head code in both directions: text parsed into an HttpHead and read through
 * getters, and heads filled by setters and built into text. The kind given to the parser is 0 for
 * a request, 1 for a status line, 2 for bare fields and 3 for a CGI reply; building takes 0 or 1.
 * Versions, methods and statuses are small indexes, where 3, 8 and 40 stand for unknown. Table
 * cases use fresh heads, because lookups leave cached results in them. The later tests cover
 * dates, ranges, cookies, encodings and content checks.
 */
#include "sys/http_head_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets HeadPtr release the head through HTTP_DestroyHead, also when a failed ASSERT returns early
// from a test.
struct HeadDeleter {
    void operator()(HttpHead *h) const { HTTP_DestroyHead(h); }
};
using HeadPtr = std::unique_ptr<HttpHead, HeadDeleter>;

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one. A null head is reported here, but the caller goes on with it.
HeadPtr NewHead()
{
    HeadPtr h(HTTP_CreateHead());
    EXPECT_NE(h, nullptr);
    return h;
}

// Passes the exact size without the NUL, so the end of the text is given by length.
int Parse(HttpHead *h, const std::string &text, int kind)
{
    return HTTP_ParseHead(h, text.data(), static_cast<uint32_t>(text.size()), kind);
}

// Building a std::string from null is undefined, so null gets a text of its own. This also keeps a
// missing part apart from an empty one in comparisons.
std::string Str(const char *s) { return s ? s : "(null)"; }

// Copies names and values in list order. A null field starts the iteration, and a null result ends
// it.
std::vector<std::pair<std::string, std::string>> Fields(const HttpHead *h)
{
    std::vector<std::pair<std::string, std::string>> v;
    for (HttpHeadField *f = HTTP_GetNextField(h, nullptr); f; f = HTTP_GetNextField(h, f))
        v.emplace_back(f->name, f->value);
    return v;
}

TEST(HttpHead, CreateHasDefaults)
{
    auto h = NewHead();
    EXPECT_EQ(HTTP_GetVersion(h.get()), 3u);
    EXPECT_EQ(HTTP_GetMethod(h.get()), 8u);
    EXPECT_EQ(HTTP_GetStatus(h.get()), 40u);
    EXPECT_EQ(HTTP_GetNextField(h.get(), nullptr), nullptr);
    // The getters accept a null head and answer with the same unknown values that a new head
    // holds.
    EXPECT_EQ(HTTP_GetVersion(nullptr), 3u);
    EXPECT_EQ(HTTP_GetMethod(nullptr), 8u);
    EXPECT_EQ(HTTP_GetStatus(nullptr), 40u);
    EXPECT_EQ(HTTP_GetUri(nullptr), nullptr);
    EXPECT_EQ(HTTP_SetQuery(nullptr, "x"), -1);
    HTTP_DestroyHead(nullptr);
}

// Rows that expect failure give only the line and the code; the remaining members are zeroed and
// never compared. A null text in a full row means that the part must be missing.
struct RequestCase {
    const char *line;
    int rc;
    uint32_t method;
    const char *method_text;
    const char *bare, *query, *params, *fragment, *path, *decoded;
    uint32_t version;
};

// An unknown method or version does not fail the parse; it only gives index 8 or 3. Both are
// matched with case, so "get" is method 8 and "http/1.1" is version 3. Failures come from a
// missing URI, a broken escape, an escaped NUL or a target that is neither a rooted path nor an
// absolute URI.
TEST(HttpHead, RequestLines)
{
    const char *N = nullptr;
    // The path column is the raw path; the decoded one has escapes resolved first and dot segments
    // removed after, so /a/%2E%2E/b becomes /b. A backslash counts as a slash, repeated slashes
    // merge, and ".." at the root stays there. A "#" ends the search for a query: /a;b#c?d has
    // params b and fragment c?d, but no query.
    const RequestCase cases[] = {
        {"GET /a/../b?x=1#f HTTP/1.1", 0, 1, "GET", "/a/../b", "x=1", N, "f", "/a/../b", "/b", 2},
        {"POST /p;k=v?q#h HTTP/1.0", 0, 3, "POST", "/p", "q", "k=v", "h", "/p", "/p", 1},
        {"GET /a;b#c?d HTTP/1.1", 0, 1, "GET", "/a", N, "b", "c?d", "/a", "/a", 2},
        {"GET http://h.example:8080/p%20q HTTP/1.1", 0, 1, "GET", "http://h.example:8080/p%20q", N, N, N, "/p%20q",
         "/p q", 2},
        {"GET http://h.example:8080 HTTP/1.1", 0, 1, "GET", "http://h.example:8080", N, N, N, N, N, 2},
        {"GET /a/%2E%2E/b HTTP/1.1", 0, 1, "GET", "/a/%2E%2E/b", N, N, N, "/a/%2E%2E/b", "/b", 2},
        {"GET /a%2F..%2Fb HTTP/1.1", 0, 1, "GET", "/a%2F..%2Fb", N, N, N, "/a%2F..%2Fb", "/b", 2},
        {"GET /a\\..\\..\\b HTTP/1.1", 0, 1, "GET", "/a\\..\\..\\b", N, N, N, "/a\\..\\..\\b", "/b", 2},
        {"GET /x", 0, 1, "GET", "/x", N, N, N, "/x", "/x", 3},
        {"get / HTTP/1.1", 0, 8, "get", "/", N, N, N, "/", "/", 2},
        {"GET / http/1.1", 0, 1, "GET", "/", N, N, N, "/", "/", 3},
        {"GET / HTTP/1.1x", 0, 1, "GET", "/", N, N, N, "/", "/", 3},
        {"DELETE\t/d \t HTTP/0.9  trailing", 0, 5, "DELETE", "/d", N, N, N, "/d", "/d", 0},
        {"BREW /pot HTTP/1.1", 0, 8, "BREW", "/pot", N, N, N, "/pot", "/pot", 2},
        {"CONNECT /x HTTP/1.1", 0, 7, "CONNECT", "/x", N, N, N, "/x", "/x", 2},
        {"GET /a/b/.. HTTP/1.1", 0, 1, "GET", "/a/b/..", N, N, N, "/a/b/..", "/a/", 2},
        {"GET /a/./b//c/. HTTP/1.1", 0, 1, "GET", "/a/./b//c/.", N, N, N, "/a/./b//c/.", "/a/b/c/", 2},
        {"GET /../x HTTP/1.1", 0, 1, "GET", "/../x", N, N, N, "/../x", "/x", 2},
        {"GET /.. HTTP/1.1", 0, 1, "GET", "/..", N, N, N, "/..", "/", 2},
        {"GET /.../.x/x. HTTP/1.1", 0, 1, "GET", "/.../.x/x.", N, N, N, "/.../.x/x.", "/.../.x/x.", 2},
        {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1", 0, 1, "GET", "/%2e%2e/%2e%2e/etc/passwd", N, N, N,
         "/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd", 2},
        {"GET http://h/../../x HTTP/1.1", 0, 1, "GET", "http://h/../../x", N, N, N, "/../../x", "/x", 2},
        // failures
        {"GET /a%2 HTTP/1.1", -1},
        {"GET /a%zz HTTP/1.1", -1},
        {"GET", -1},
        {"GET   ", -1},
        {"GET /a%00b HTTP/1.1", -1},       // would cut the path short
        {"GET a/../../etc HTTP/1.1", -1},  // neither origin nor absolute form
        {"GET ?x=1 HTTP/1.1", -1},         // empty path
        {"GET *  HTTP/1.1", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto h = NewHead();
        ASSERT_EQ(Parse(h.get(), c.line, 0), c.rc);
        // Nothing more is checked on a head whose parse failed.
        if (c.rc != 0) continue;
        EXPECT_EQ(HTTP_GetMethod(h.get()), c.method);
        EXPECT_EQ(Str(HTTP_GetMethodText(h.get())), Str(c.method_text));
        EXPECT_EQ(Str(HTTP_GetBareUri(h.get())), Str(c.bare));
        EXPECT_EQ(Str(HTTP_GetQuery(h.get())), Str(c.query));
        EXPECT_EQ(Str(HTTP_GetParams(h.get())), Str(c.params));
        EXPECT_EQ(Str(HTTP_GetFragment(h.get())), Str(c.fragment));
        EXPECT_EQ(Str(HTTP_GetUrlPath(h.get())), Str(c.path));
        EXPECT_EQ(Str(HTTP_GetDecodedPath(h.get())), Str(c.decoded));
        EXPECT_EQ(HTTP_GetVersion(h.get()), c.version);
    }
}

TEST(HttpHead, UriKeptAsReceived)
{
    auto h = NewHead();
    ASSERT_EQ(Parse(h.get(), "GET /a/../b?x=1#f HTTP/1.1\r\nHost: h\r\n\r\n", 0), 0);
    // Resolving the path to /b must not touch the stored URI, which keeps its dots, query and
    // fragment.
    EXPECT_STREQ(HTTP_GetUri(h.get()), "/a/../b?x=1#f");
    EXPECT_STREQ(HTTP_GetHeadField(h.get(), "host"), "h");
}

TEST(HttpHead, LongPathFails)
{
    auto h = NewHead();
    // The limit counts the slash: 1 + 8191 characters pass, and one more fails. HTTP_UrlDecode
    // refuses 8193 bytes in the same way.
    std::string line = "GET /" + std::string(8191, 'a') + " HTTP/1.1";  // path of 8192
    EXPECT_EQ(Parse(h.get(), line, 0), 0);
    auto h2 = NewHead();
    line = "GET /" + std::string(8192, 'a') + " HTTP/1.1";
    EXPECT_EQ(Parse(h2.get(), line, 0), -1);
}

// The status member is the table index, not the code, so 404 is expected as 20.
struct StatusCase {
    const char *text;
    int rc;
    uint32_t version, status;
    const char *reason;
};

TEST(HttpHead, StatusLines)
{
    // The code must have exactly three digits; 2000, 20 and 2x0 fail. A well-formed code that is
    // not in the table, such as 299, parses and gets index 40. The reason is trimmed, and it is
    // null when nothing but blanks follows the code.
    const StatusCase cases[] = {
        {"HTTP/1.1 404 Not Found", 0, 2, 20, "Not Found"},
        {"HTTP/1.1 299 Odd", 0, 2, 40, "Odd"},
        {"HTTP/1.0 200", 0, 1, 2, nullptr},
        {"HTTP/1.1 100  \t ", 0, 2, 0, nullptr},
        {"HTTP/1.1x 200 OK", 0, 3, 2, "OK"},
        {"HTTP/1.1 505 x y ", 0, 2, 39, "x y"},
        {"HTTP/1.1 506 x", 0, 2, 40, "x"},
        {"HTTP/1.1 2000 OK", -1},
        {"HTTP/1.1 20 OK", -1},
        {"HTTP/1.1 2x0 OK", -1},
        {"HTTP/1.1", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto h = NewHead();
        ASSERT_EQ(Parse(h.get(), c.text, 1), c.rc);
        if (c.rc) continue;
        EXPECT_EQ(HTTP_GetVersion(h.get()), c.version);
        EXPECT_EQ(HTTP_GetStatus(h.get()), c.status);
        EXPECT_EQ(Str(HTTP_GetReason(h.get())), Str(c.reason));
    }
    // Index 40 has no status line to write, so a head can parse well and still be refused when
    // built.
    auto h = NewHead();
    ASSERT_EQ(Parse(h.get(), "HTTP/1.1 299 Odd", 1), 0);
    uint32_t len = 0;
    EXPECT_EQ(HTTP_BuildHead(h.get(), 1, &len), nullptr);
}

// Codes map to indexes 0 to 39 in rising order, with gaps such as 306 mapping to 40, the same as
// codes beyond the table.
TEST(HttpHead, StatusTable)
{
    EXPECT_EQ(HTTP_GetStatusIndex(100), 0u);
    EXPECT_EQ(HTTP_GetStatusIndex(307), 15u);
    EXPECT_EQ(HTTP_GetStatusIndex(306), 40u);
    EXPECT_EQ(HTTP_GetStatusIndex(505), 39u);
    EXPECT_EQ(HTTP_GetStatusIndex(506), 40u);
    EXPECT_EQ(HTTP_GetStatusIndex(70000), 40u);
    EXPECT_STREQ(HTTP_GetStatusLine(0), "100 continue");
    EXPECT_STREQ(HTTP_GetStatusLine(32), "416 Requested range not satisfiable");
    EXPECT_EQ(HTTP_GetStatusLine(40), nullptr);
    // atoi stops at the blank after the code, so "416 Requested range not satisfiable" gives 416,
    // which must lead back to index 32.
    for (uint32_t i = 0; i < 40; i++) EXPECT_EQ(HTTP_GetStatusIndex(std::atoi(HTTP_GetStatusLine(i))), i);
}

struct CgiCase {
    const char *text;
    int rc;
    uint32_t status;
    const char *reason;
    std::vector<std::pair<std::string, std::string>> fields;
};

TEST(HttpHead, CgiReplies)
{
    // A valid Status field sets the status and is taken out of the list, while a bad one stays
    // there and fails the parse. Without it, a Location gives index 11 and anything else index 2,
    // the one for 200. Text with no fields at all is accepted here, unlike in a plain field block.
    const CgiCase cases[] = {
        {"Status: 404 Not Found\r\nContent-Type: text/html", 0, 20, "Not Found", {{"Content-Type", "text/html"}}},
        {"Location: /x", 0, 11, nullptr, {{"Location", "/x"}}},
        {"\r\n\r\n    ", 0, 2, nullptr, {}},
        {"X: 1\r\nStatus:   201  ", 0, 3, nullptr, {{"X", "1"}}},
        {"Status: 4040", -1, 40, nullptr, {{"Status", "4040"}}},
        {"Status: abc", -1, 40, nullptr, {{"Status", "abc"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto h = NewHead();
        ASSERT_EQ(Parse(h.get(), c.text, 3), c.rc);
        // These checks run for failed rows too: the status must still be 40 and the bad field
        // still listed.
        EXPECT_EQ(HTTP_GetStatus(h.get()), c.status);
        EXPECT_EQ(Str(HTTP_GetReason(h.get())), Str(c.reason));
        EXPECT_EQ(Fields(h.get()), c.fields);
    }
}

TEST(HttpHead, FieldBlocks)
{
    auto h = NewHead();
    // A line that starts with a blank continues the value before it: the line break goes and the
    // blanks stay, giving "1  2". A line without a colon is dropped without failing the block,
    // while ":x" counts as a field with an empty name.
    ASSERT_EQ(Parse(h.get(), "X-A: 1\r\n  2\r\nX-B: 3\r\nno colon here\r\nEmpty:\r\n:x", 2), 0);
    std::vector<std::pair<std::string, std::string>> want = {{"X-A", "1  2"}, {"X-B", "3"}, {"Empty", ""}, {"", "x"}};
    EXPECT_EQ(Fields(h.get()), want);
    EXPECT_EQ(h->field_count, 4u);

    auto h2 = NewHead();
    // A block that yields no field is a failure, whether it is blank or empty.
    EXPECT_EQ(Parse(h2.get(), " \r\n\t\r\n", 2), -1);
    EXPECT_EQ(HTTP_ParseFields(h2.get(), "", 0), -1);
    EXPECT_EQ(HTTP_ParseHead(h2.get(), "ab", 2, 2), -1);  // below 4
    EXPECT_EQ(Parse(h2.get(), "GET / HTTP/1.1", 7), -1);  // no such kind

    // Tab continuation and a value holding ':'.
    auto h3 = NewHead();
    // The first colon splits name from value; later ones belong to the value.
    ASSERT_EQ(Parse(h3.get(), "GET / HTTP/1.1\r\nA: x:y\r\n\tz\r\nHost: h:80\r\n\r\n", 0), 0);
    want = {{"A", "x:y\tz"}, {"Host", "h:80"}};
    EXPECT_EQ(Fields(h3.get()), want);
}

TEST(HttpHead, RepeatedAndDeletedFields)
{
    auto h = NewHead();
    ASSERT_EQ(Parse(h.get(), "GET / HTTP/1.1\r\nCookie: a=1\r\nCOOKIE: b=2\r\nHost: x\r\n", 0), 0);
    // Lookup ignores case and returns the first match, so the second cookie stays hidden until the
    // first is deleted.
    EXPECT_STREQ(HTTP_GetHeadField(h.get(), "cookie"), "a=1");
    EXPECT_STREQ(HTTP_GetKnownField(h.get(), HTTP_FIELD_HOST), "x");
    // This miss is remembered in the head, which matters for the addition further down.
    EXPECT_EQ(HTTP_GetKnownField(h.get(), HTTP_FIELD_USER_AGENT), nullptr);
    EXPECT_EQ(HTTP_GetKnownField(h.get(), 5), nullptr);
    // Removes one field, not every field of that name: three fields become two.
    HTTP_DelHeadField(h.get(), "cookie");
    EXPECT_STREQ(HTTP_GetHeadField(h.get(), "Cookie"), "b=2");
    EXPECT_EQ(h->field_count, 2u);
    // The cache was cleared with the delete, so a later addition is seen.
    ASSERT_EQ(HTTP_SetHeadField(h.get(), "User-Agent", "t"), 0);
    EXPECT_STREQ(HTTP_GetKnownField(h.get(), HTTP_FIELD_USER_AGENT), "t");
    // A name that is not there and a null name both leave the list alone.
    HTTP_DelHeadField(h.get(), "nothing");
    HTTP_DelHeadField(h.get(), nullptr);
    EXPECT_EQ(h->field_count, 3u);
    EXPECT_EQ(HTTP_SetHeadField(h.get(), nullptr, "v"), -1);
    EXPECT_EQ(HTTP_SetHeadField(h.get(), "n", nullptr), -1);
}

TEST(HttpHead, AFieldIsOneBlockOfThePoolWithItsNameAndValue)
{
    auto h = NewHead();
    // The blanks before Host do not make it a continuation, since no field comes before it. Blanks
    // around the name and the value are trimmed, but the one inside "x y" stays.
    ASSERT_EQ(Parse(h.get(), "GET / HTTP/1.1\r\n  Host :  x y \r\nEmpty:\r\n:no name\r\n", 0), 0);
    EXPECT_EQ(Fields(h.get()),
              (std::vector<std::pair<std::string, std::string>>{{"Host", "x y"}, {"Empty", ""}, {"", "no name"}}));
    const uint32_t blocks = h->pool->count;
    // Two additions must raise the pool's block count by exactly two, even for an empty name and
    // value.
    ASSERT_EQ(HTTP_SetHeadField(h.get(), "Date", "Sun, 06 Nov 1994 08:49:37 GMT"), 0);
    ASSERT_EQ(HTTP_SetHeadField(h.get(), "", ""), 0);
    EXPECT_EQ(h->pool->count, blocks + 2);
    EXPECT_STREQ(HTTP_GetHeadField(h.get(), "date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(h->field_count, 5u);
    // Deletes one field added by a setter and one made by the parser. The count falls back by two,
    // so both kinds hold one block and give it back.
    HTTP_DelHeadField(h.get(), "Date");
    HTTP_DelHeadField(h.get(), "Host");
    EXPECT_EQ(h->pool->count, blocks);
    EXPECT_EQ(Fields(h.get()),
              (std::vector<std::pair<std::string, std::string>>{{"Empty", ""}, {"", "no name"}, {"", ""}}));
}

TEST(HttpHead, KnownFieldCacheIsStickyUntilDelete)
{
    auto h = NewHead();
    ASSERT_EQ(HTTP_SetHeadField(h.get(), "A", "1"), 0);
    // The lookup finds no Transfer-Encoding and stores that answer in the head.
    EXPECT_EQ(HTTP_IsNotChunked(h.get()), 1);
    ASSERT_EQ(HTTP_SetChunked(h.get()), 0);
    EXPECT_EQ(HTTP_IsNotChunked(h.get()), 1);  // looked up before it was added
    // Deleting any field that exists clears the stored answers, even when the field has nothing to
    // do with them. Code that adds a known field after asking for it will otherwise keep seeing
    // the old answer.
    HTTP_DelHeadField(h.get(), "A");
    EXPECT_EQ(HTTP_IsNotChunked(h.get()), 0);
}

// The cl member counts only when cl_rc is 0; with -2, for a missing Content-Length, it is not
// compared.
struct BodyCase {
    const char *head;
    int not_chunked, keep_alive, mode;
    int cl_rc;
    uint64_t cl;
};

TEST(HttpHead, BodyFraming)
{
    // Version 1.1 keeps the connection by default and 1.0 does not; a Connection field overrides
    // either. Mode 2 is a chunked body and wins over a length, and mode 0 is a body with a
    // Content-Length. With neither, the mode is 3 on a kept connection and 1 on a closing one. A
    // length too large for 32 bits is held at 4294967295.
    const BodyCase cases[] = {
        {"GET / HTTP/1.1", 1, 1, 3, -2, 0},
        {"GET / HTTP/1.0", 1, 0, 1, -2, 0},
        {"GET / HTTP/1.1\r\nConnection: keep-alive", 1, 1, 3, -2, 0},
        {"GET / HTTP/1.1\r\nConnection: close", 1, 0, 1, -2, 0},
        {"GET / HTTP/1.0\r\nConnection: KEEP-ALIVE", 1, 1, 3, -2, 0},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5", 0, 1, 2, 0, 5},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: Chunked", 1, 1, 3, -2, 0},
        {"GET / HTTP/1.0\r\nContent-Length: 12", 1, 0, 0, 0, 12},
        {"GET / HTTP/1.0\r\nContent-Length: abc", 1, 0, 0, 0, 0},
        {"GET / HTTP/1.0\r\nContent-Length: 99999999999", 1, 0, 0, 0, 4294967295u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        auto h = NewHead();
        ASSERT_EQ(Parse(h.get(), c.head, 0), 0);
        EXPECT_EQ(HTTP_IsNotChunked(h.get()), c.not_chunked);
        EXPECT_EQ(HTTP_IsKeepAlive(h.get()), c.keep_alive);
        EXPECT_EQ(HTTP_GetBodyMode(h.get()), c.mode);
        // Starts at a value no row expects, so a result that was never written shows up.
        uint64_t cl = 77;
        EXPECT_EQ(HTTP_GetContentLength(h.get(), &cl), c.cl_rc);
        if (c.cl_rc == 0) {
            EXPECT_EQ(cl, c.cl);
        }
    }
    uint64_t cl;
    EXPECT_EQ(HTTP_GetContentLength(nullptr, &cl), -11);
}

TEST(HttpHead, HeadLength)
{
    // The length runs through the blank line that ends the head and includes blank lines before
    // the start line: 2 + 14 + 4 = 20 in the first row. Zero means the head is not complete yet,
    // and line breaks alone never complete one.
    const struct {
        std::string text;
        uint32_t len;
    } cases[] = {
        {"\r\nGET / HTTP/1.1\r\n\r\n", 20},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
        {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
        {"\r\n\r\n\r\n", 0},
        {"\r\n\r\n", 0},
        {" \t\r\nab\r\n\r\n", 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HTTP_GetHeadLength(c.text.data(), static_cast<uint32_t>(c.text.size())), c.len);
    }
    EXPECT_EQ(HTTP_GetHeadLength(nullptr, 100), 0u);
}

TEST(HttpHead, BuildResponse)
{
    auto h = NewHead();
    HTTP_SetStatus(h.get(), 2);
    HTTP_SetVersion(h.get(), 2);
    ASSERT_EQ(HTTP_SetContentLength(h.get(), 0), 0);
    uint32_t len = 0;
    const char *text = HTTP_BuildHead(h.get(), 1, &len);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(len, 38u);

    // A reason set by hand takes the place of the table's text, while the code still comes from
    // the status index.
    HTTP_SetReason(h.get(), "Fine");
    ASSERT_EQ(HTTP_SetKeepAlive(h.get(), 0), 0);
    ASSERT_EQ(HTTP_SetNoCache(h.get()), 0);
    ASSERT_EQ(HTTP_SetMaxAgeZero(h.get()), 0);
    // Values other than 0 and 1 are refused, and the text built below shows that no field was
    // added.
    EXPECT_EQ(HTTP_SetKeepAlive(h.get(), 2), -1);
    text = HTTP_BuildHead(h.get(), 1, &len);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "HTTP/1.1 200 Fine\r\nContent-Length: 0\r\nConnection: close\r\nPragma: no-cache\r\n"
                       "Cache-Control: no-cache\r\nCache-Control: max-age=0\r\n\r\n");

    HTTP_SetStatus(h.get(), 40);
    EXPECT_EQ(HTTP_BuildHead(h.get(), 1, &len), nullptr);
    // Puts the status right again, so that the unknown version alone makes the next build fail.
    HTTP_SetStatus(h.get(), 2);
    HTTP_SetVersion(h.get(), 3);
    EXPECT_EQ(HTTP_BuildHead(h.get(), 1, &len), nullptr);
    EXPECT_EQ(HTTP_BuildHead(h.get(), 2, &len), nullptr);
    EXPECT_EQ(HTTP_BuildHead(nullptr, 1, &len), nullptr);
}

// Heads around the length written at once on the stack and up to the
// limit come out whole, or not at all past the limit; a line break in a
// value refuses the head at every length.
TEST(HttpHead, BuildResponseOfEveryLength)
{
    const std::string prefix = "HTTP/1.1 200 OK\r\nX-Pad: ";
    for (size_t total :
         {size_t{1000}, size_t{HTTP_HEAD_TEXT_SMALL - 1}, size_t{HTTP_HEAD_TEXT_SMALL},
          size_t{HTTP_HEAD_TEXT_SMALL + 1}, size_t{5000}, size_t{HTTP_HEAD_TEXT_MAX}, size_t{HTTP_HEAD_TEXT_MAX + 1}}) {
        // The 4 bytes are the line break of the field and the one that ends the head. The prefix
        // has 24, so a total of 1000 needs a value of 972.
        const size_t pad = total - prefix.size() - 4;
        for (bool broken : {false, true}) {
            auto h = NewHead();
            HTTP_SetStatus(h.get(), 2);
            HTTP_SetVersion(h.get(), 2);
            std::string value(pad, 'v');
            // The break sits in the middle of the value, so checking only its ends would miss it.
            if (broken) value[pad / 2] = '\n';
            ASSERT_EQ(HTTP_SetHeadField(h.get(), "X-Pad", value.c_str()), 0);
            uint32_t len = 0;
            const char *text = HTTP_BuildHead(h.get(), 1, &len);
            // A total of exactly HTTP_HEAD_TEXT_MAX must still be built; the limit is inclusive.
            if (broken || total > HTTP_HEAD_TEXT_MAX) {
                EXPECT_EQ(text, nullptr) << total << " " << broken;
                continue;
            }
            ASSERT_NE(text, nullptr) << total;
            EXPECT_EQ(len, total);
            EXPECT_EQ(std::string(text), prefix + value + "\r\n\r\n") << total;
        }
    }
}

TEST(HttpHead, BuildRequest)
{
    auto h = NewHead();
    HTTP_SetMethod(h.get(), HTTP_METHOD_POST);
    HTTP_SetVersion(h.get(), HTTP_VER_10);
    uint32_t len = 0;
    // Without a URI the start line gets "/".
    EXPECT_STREQ(HTTP_BuildHead(h.get(), 0, &len), "POST / HTTP/1.0\r\n\r\n");
    // The length decides, not the NUL: four characters of /abcdef make the path /abc.
    EXPECT_EQ(HTTP_SetBareUri(h.get(), "/abcdef", 4), 0);
    HTTP_SetParams(h.get(), "p");
    HTTP_SetQuery(h.get(), "q=1");
    HTTP_SetFragment(h.get(), "f");
    HTTP_SetKeepAlive(h.get(), 1);
    EXPECT_STREQ(HTTP_BuildHead(h.get(), 0, &len), "POST /abc;p?q=1#f HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    // Clearing the query must also drop its "?", or the target would end up as /abc;p?#f.
    HTTP_ClearQuery(h.get());
    EXPECT_STREQ(HTTP_BuildHead(h.get(), 0, &len), "POST /abc;p#f HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    // This index has no method name, so there is nothing to write at the start of the line.
    HTTP_SetMethod(h.get(), HTTP_METHOD_OTHER);
    EXPECT_EQ(HTTP_BuildHead(h.get(), 0, &len), nullptr);

    // A parsed request rebuilds to the same start line.
    auto p = NewHead();
    ASSERT_EQ(Parse(p.get(), "GET /a;b?c#d HTTP/1.1\r\nHost: x\r\n\r\n", 0), 0);
    EXPECT_STREQ(HTTP_BuildHead(p.get(), 0, &len), "GET /a;b?c#d HTTP/1.1\r\nHost: x\r\n\r\n");
}

// The setters take these texts without complaint; the refusal comes when the head is built. A
// break in a value, a name, the reason or the query would otherwise start a new line in the
// output. The four heads test one place each, so one refusal cannot hide another.
TEST(HttpHead, BuildRefusesLineBreaks)
{
    const char *bad[] = {"a\r\nSet-Cookie: x=1", "a\nb", "a\rb"};
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        uint32_t len = 0;
        auto h = NewHead();
        HTTP_SetStatus(h.get(), 2);
        HTTP_SetVersion(h.get(), 2);
        ASSERT_EQ(HTTP_SetHeadField(h.get(), "Location", b), 0);
        EXPECT_EQ(HTTP_BuildHead(h.get(), 1, &len), nullptr);
        auto h2 = NewHead();
        HTTP_SetStatus(h2.get(), 2);
        HTTP_SetVersion(h2.get(), 2);
        ASSERT_EQ(HTTP_SetHeadField(h2.get(), b, "v"), 0);
        EXPECT_EQ(HTTP_BuildHead(h2.get(), 1, &len), nullptr);
        auto h3 = NewHead();
        HTTP_SetStatus(h3.get(), 2);
        HTTP_SetVersion(h3.get(), 2);
        HTTP_SetReason(h3.get(), b);
        EXPECT_EQ(HTTP_BuildHead(h3.get(), 1, &len), nullptr);
        auto h4 = NewHead();
        HTTP_SetMethod(h4.get(), 1);
        HTTP_SetVersion(h4.get(), 2);
        HTTP_SetQuery(h4.get(), b);
        EXPECT_EQ(HTTP_BuildHead(h4.get(), 0, &len), nullptr);
    }
}

TEST(HttpHead, BuildLimit)
{
    auto h = NewHead();
    HTTP_SetStatus(h.get(), 2);
    HTTP_SetVersion(h.get(), 2);
    // "HTTP/1.1 200 OK\r\n" (17) + "X: " .. "\r\n" (5 + n) + "\r\n" (2) = 8192 exactly.
    std::string v(8192 - 17 - 5 - 2, 'v');
    ASSERT_EQ(HTTP_SetHeadField(h.get(), "X", v.c_str()), 0);
    uint32_t len = 0;
    ASSERT_NE(HTTP_BuildHead(h.get(), 1, &len), nullptr);
    EXPECT_EQ(len, 8192u);
    auto h2 = NewHead();
    HTTP_SetStatus(h2.get(), 2);
    HTTP_SetVersion(h2.get(), 2);
    // One more byte makes 8193, past the limit, and the whole head is refused rather than cut.
    v.push_back('v');
    ASSERT_EQ(HTTP_SetHeadField(h2.get(), "X", v.c_str()), 0);
    EXPECT_EQ(HTTP_BuildHead(h2.get(), 1, &len), nullptr);
}

TEST(HttpHead, NamesOfEnums)
{
    EXPECT_STREQ(HTTP_GetVersionName(0), "HTTP/0.9");
    EXPECT_STREQ(HTTP_GetVersionName(2), "HTTP/1.1");
    // Version names fall back to a fixed text for any unknown index, but a method name can be
    // null, so callers have to check that one.
    EXPECT_STREQ(HTTP_GetVersionName(3), "HTTP/Unknown");
    EXPECT_STREQ(HTTP_GetVersionName(99), "HTTP/Unknown");
    EXPECT_STREQ(HTTP_GetMethodName(0), "OPTIONS");
    EXPECT_STREQ(HTTP_GetMethodName(7), "CONNECT");
    EXPECT_EQ(HTTP_GetMethodName(8), nullptr);
}

TEST(HttpHead, Decoding)
{
    MemPool *pool = MEMPOOL_Create(0);
    // The two decoders differ only in "+", which becomes a blank in form data and stays as it is
    // in a URL. An escape needs two hex digits of either case; a broken one fails the whole text,
    // and so does empty input.
    const struct {
        const char *in;
        const char *url;  // nullptr: fails
        const char *form;
    } cases[] = {
        {"a%20b+c", "a b+c", "a b c"}, {"%41%6a%4A", "AjJ", "AjJ"}, {"%", nullptr, nullptr}, {"%4", nullptr, nullptr},
        {"%4g", nullptr, nullptr},     {"100%", nullptr, nullptr},  {"", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const auto n = static_cast<uint32_t>(std::strlen(c.in));
        EXPECT_EQ(Str(HTTP_UrlDecode(pool, c.in, n)), Str(c.url));
        EXPECT_EQ(Str(HTTP_FormDecode(pool, c.in, n)), Str(c.form));
    }
    // One byte above the URL decoder's limit of 8192; form decoding accepts the same text.
    std::string big(8193, 'a');
    EXPECT_EQ(HTTP_UrlDecode(pool, big.data(), 8193), nullptr);
    EXPECT_NE(HTTP_FormDecode(pool, big.data(), 8193), nullptr);
    EXPECT_EQ(HTTP_UrlDecode(pool, nullptr, 3), nullptr);
    MEMPOOL_Destroy(pool);
}

TEST(HttpHead, CharacterSets)
{
    // Seven bytes count here: blank, tab, NUL, a, b, blank, NUL. The literal's own closing NUL
    // lies behind them.
    const char text[] = " \t\0ab \0";
    EXPECT_EQ(HTTP_SkipChars(text, 7, " \t"), text + 3);  // NUL counts as a member
    EXPECT_EQ(HTTP_SkipChars(text, 0, " "), text);
    EXPECT_EQ(HTTP_SkipChars(nullptr, 3, " "), nullptr);
    const char *spaces = "   ";
    // When every byte is skipped, the result points just past the end, so the caller must compare
    // it with the end before reading.
    EXPECT_EQ(HTTP_SkipChars(spaces, 3, " "), spaces + 3);
    // Cuts at the back only: the last NUL and the blank go, 7 - 2 = 5, and the leading bytes still
    // count.
    EXPECT_EQ(HTTP_TrimLength(text, 7, " "), 5u);
    EXPECT_EQ(HTTP_TrimLength(text, 0, " "), 0u);
    uint32_t n = 0;
    EXPECT_EQ(HTTP_Trim(text, 7, " \t", &n), text + 3);
    EXPECT_EQ(n, 2u);
    // Text of blanks alone gives a length of 0 with a pointer that is not null, so emptiness has
    // to be read from the length.
    EXPECT_EQ(HTTP_Trim("    ", 4, " ", &n) != nullptr, true);
    EXPECT_EQ(n, 0u);
}

// ---------------------------------------------------------------- field values

TEST(HttpFieldValue, Dates)
{
    // The three date forms of HTTP name the same second, and the two-digit year 94 is read as
    // 1994. Failure is reported as 0, which is also the valid answer for the first second of 1970,
    // so callers cannot tell these two apart. Hour 24, minute 60 and 31 April are refused rather
    // than carried over.
    const struct {
        const char *text;
        uint32_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Sun, 29 Feb 1900 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:60:00 GMT", 0},
        {"Sun, 31 Apr 1994 08:00:00 GMT", 0},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},
        {"garbage", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(HTTP_ParseDate(c.text, static_cast<uint32_t>(std::strlen(c.text))), c.seconds) << c.text;
    }
    EXPECT_EQ(HTTP_ParseDate(nullptr, 5), 0u);

    char buf[HTTP_DATE_SIZE];
    EXPECT_EQ(HTTP_FormatDate(784111777, buf), 0);
    EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HTTP_FormatDate(0, buf), 0);
    EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(std::strlen(buf), 29u);
    EXPECT_EQ(HTTP_FormatDate(0x1'0000'0000ull + 784111777, buf), 0);  // the low 32 bits
    EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HTTP_FormatDate(0xFFFFFFFFu, buf), 0);
    EXPECT_STREQ(buf, "Sun, 07 Feb 2106 06:28:15 GMT");
    // Formatting and parsing undo each other.
    for (uint32_t t : {1u, 86399u, 951782400u, 2147483647u, 4000000000u}) {
        // The values cover the last second of the first day, 86399, the start of 29 February 2000,
        // 951782400, and a time beyond the signed 32-bit range, 4000000000.
        HTTP_FormatDate(t, buf);
        EXPECT_EQ(HTTP_ParseDate(buf, static_cast<uint32_t>(std::strlen(buf))), t) << buf;
    }
}

struct RangeCase {
    const char *value;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // empty: NULL
};

TEST(HttpFieldValue, Ranges)
{
    // Marks the side of a range that was left out.
    const uint32_t X = HTTP_RANGE_NONE;
    // "-500" asks for the last 500 bytes, and that count is stored in the end member, so users
    // must look at start first. One bad part refuses the whole list, as in "0-1,". A number too
    // large for 32 bits is held at 4294967295, but one of 21 digits is refused. The unit is
    // matched with case.
    const RangeCase cases[] = {
        {"bytes=0-499", {{0, 499}}},
        {"bytes=-500", {{X, 500}}},
        {"bytes=500-", {{500, X}}},
        {"bytes=0-1,5-9", {{0, 1}, {5, 9}}},
        {"bytes = 1 - 2 , 3-", {{1, 2}, {3, X}}},
        {"bytes=99999999999999999999-", {{4294967295u, X}}},
        {"bytes= -", {{X, X}}},
        {"bytes=-", {}},  // shorter than 8
        {"Bytes=0-1", {}},
        {"bytes=1", {}},
        {"bytes=0-1,", {}},
        {"bytes=0-1,2", {}},
        {"bytes=a-1", {}},
        {"bytes=1-2x", {}},
        {"bytes=999999999999999999999-", {}},  // 21 digits
        {"bytes:0-1", {}},
        {"bytes=", {}},  // shorter than 8
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        auto h = NewHead();
        ASSERT_EQ(HTTP_SetHeadField(h.get(), "Range", c.value), 0);
        HttpRangeList *l = HTTP_GetRange(h.get());
        if (c.ranges.empty()) {
            EXPECT_EQ(l, nullptr);
            continue;
        }
        ASSERT_NE(l, nullptr);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (uint32_t i = 0; i < l->count; i++) got.emplace_back(l->ranges[i].start, l->ranges[i].end);
        EXPECT_EQ(got, c.ranges);
        EXPECT_EQ(HTTP_GetRange(h.get()), l);  // cached
    }
    // A missing Range field gives null just as a malformed one does, so callers treat both as no
    // range.
    auto h = NewHead();
    EXPECT_EQ(HTTP_GetRange(h.get()), nullptr);
    EXPECT_EQ(HTTP_GetRange(nullptr), nullptr);
}

// The smallest valid cookie. max_age has to be -1 because 0 is a real value that would be written
// as Max-Age=0; the other members stay zero and are left out.
HttpCookie BaseCookie()
{
    HttpCookie c{};
    c.name = "a";
    c.value = "b";
    c.max_age = -1;
    c.version = 1;
    return c;
}

TEST(HttpFieldValue, SetCookie)
{
    MemPool *pool = MEMPOOL_Create(0);
    uint32_t len = 0;
    HttpCookie c = BaseCookie();
    EXPECT_STREQ(HTTP_BuildSetCookie(pool, &c, 0, &len), "Set-Cookie: a=b; Version=1");
    EXPECT_EQ(len, std::strlen("Set-Cookie: a=b; Version=1"));
    c.path = "/";
    c.secure = 1;
    EXPECT_STREQ(HTTP_BuildSetCookie(pool, &c, 0, &len), "Set-Cookie: a=b; Path=/; Secure; Version=1");
    // Zero entries in the port array are skipped, so ports in slots 0 and 3 come out as "80,8080".
    c.ports[0] = 80;
    c.ports[3] = 8080;
    EXPECT_STREQ(HTTP_BuildSetCookie(pool, &c, 0, &len),
                 "Set-Cookie: a=b; Path=/; Port=\"80,8080\"; Secure; Version=1");
    c = BaseCookie();
    c.comment = "hi";
    c.comment_url = "http://x/";
    c.discard = 1;
    c.domain = "d.example";
    c.max_age = 0;
    c.version = 0;
    // Kind 1 changes the field name to Set-Cookie2. Version is written even when it is 0, unlike
    // the other members left at zero.
    EXPECT_STREQ(HTTP_BuildSetCookie(pool, &c, 1, &len),
                 "Set-Cookie2: a=b; Comment=hi; CommentURL=\"http://x/\"; Discard; Domain=d.example; "
                 "Max-Age=0; Version=0");

    c = BaseCookie();
    EXPECT_EQ(HTTP_BuildSetCookie(pool, &c, 2, &len), nullptr);
    EXPECT_EQ(HTTP_BuildSetCookie(pool, nullptr, 0, &len), nullptr);
    c.value = nullptr;
    EXPECT_EQ(HTTP_BuildSetCookie(pool, &c, 0, &len), nullptr);
    // A line break would let the value add fields to the reply.
    for (const char *bad : {"x\r\nLocation: /evil", "x\ny", "x\r"}) {
        // Starts again from a good cookie, so that only the member under test carries the line
        // break.
        c = BaseCookie();
        c.value = bad;
        EXPECT_EQ(HTTP_BuildSetCookie(pool, &c, 0, &len), nullptr) << bad;
        c = BaseCookie();
        c.path = bad;
        EXPECT_EQ(HTTP_BuildSetCookie(pool, &c, 0, &len), nullptr) << bad;
    }

    // Room: "Set-Cookie: " is 12 of the 4096 bytes; the text and its NUL fill the rest.
    c = BaseCookie();
    // 4096 - 12 - 13 - 1 leaves 4070 characters for the value, and the finished text is 4095 long.
    std::string v(4096 - 12 - std::strlen("a=; Version=1") - 1, 'v');
    c.value = v.c_str();
    const char *text = HTTP_BuildSetCookie(pool, &c, 0, &len);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(len, 4095u);
    v.push_back('v');
    // push_back may move the string's buffer, so the pointer has to be taken again.
    c.value = v.c_str();
    EXPECT_EQ(HTTP_BuildSetCookie(pool, &c, 0, &len), nullptr);
    std::string huge(5000, 'v');
    c.value = huge.c_str();
    EXPECT_EQ(HTTP_BuildSetCookie(pool, &c, 0, &len), nullptr);
    MEMPOOL_Destroy(pool);
}

TEST(HttpFieldValue, Encoding)
{
    MemPool *pool = MEMPOOL_Create(0);
    // Form encoding writes a blank as "+" and escapes "&". HTTP_UrlEscape writes the blank as %20
    // and leaves "&" and "+" alone.
    EXPECT_STREQ(HTTP_FormEncode(pool, "a b&c", 5), "a+b%26c");
    EXPECT_STREQ(HTTP_UrlEscape(pool, "a b%", 4), "a%20b%25");
    EXPECT_STREQ(HTTP_UrlEscape(pool, "\t&+", 3), "%09&+");
    const char with_nul[] = {'x', '\0', '"', '`', '\t', '~', '/', '-', '.', '_', '*'};
    // The size is passed because the array holds a NUL, which must come out as %00 instead of
    // ending the text.
    EXPECT_STREQ(HTTP_FormEncode(pool, with_nul, sizeof(with_nul)), "x%00%22%60%09%7E%2F-._*");
    const char reserved[] = "=!#$%^&(){}|:<>?[]\\;',+";
    EXPECT_STREQ(HTTP_FormEncode(pool, reserved, sizeof(reserved) - 1),
                 "%3D%21%23%24%25%5E%26%28%29%7B%7D%7C%3A%3C%3E%3F%5B%5D%5C%3B%27%2C%2B");
    const char high[] = {'\xff', 'A'};
    // Bytes above 127 pass through unescaped. The literal is split because "\xffA" would take the
    // A as another hex digit.
    EXPECT_STREQ(HTTP_FormEncode(pool, high, 2), "\xff"
                                                 "A");
    EXPECT_EQ(HTTP_FormEncode(pool, "x", 0), nullptr);
    EXPECT_EQ(HTTP_UrlEscape(pool, nullptr, 1), nullptr);
    // Form encoding and form decoding undo each other.
    std::string all;
    // Covers all 256 byte values. The NUL is encoded as %00, so strlen gives the full length of
    // the encoded text.
    for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
    char *enc = HTTP_FormEncode(pool, all.data(), 256);
    ASSERT_NE(enc, nullptr);
    MemPool *p2 = MEMPOOL_Create(0);
    std::string round;
    const char *dec = HTTP_FormDecode(p2, enc, static_cast<uint32_t>(std::strlen(enc)));
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec[0], '\0');  // the NUL comes back first, so compare the tail
    EXPECT_EQ(std::string(dec + 1, 255), all.substr(1));
    MEMPOOL_Destroy(p2);
    MEMPOOL_Destroy(pool);
}

TEST(HttpFieldValue, ContentClass)
{
    // The whole value is compared without regard to case, so a parameter behind the type leads to
    // 0.
    const struct {
        const char *value;
        int cls;
    } cases[] = {
        {"application/json", 3}, {"APPLICATION/JSON", 3},          {"application/json; charset=utf-8", 0},
        {"multipart", 1},        {"Application/OCSP-Response", 2}, {"text/html", 0},
    };
    for (const auto &c : cases) {
        auto h = NewHead();
        HTTP_SetHeadField(h.get(), "Content-Type", c.value);
        EXPECT_EQ(HTTP_GetContentType(h.get()), c.cls) << c.value;
        EXPECT_EQ(HTTP_GetContentClass(c.value, static_cast<uint32_t>(std::strlen(c.value))), c.cls);
    }
    auto h = NewHead();
    EXPECT_EQ(HTTP_GetContentType(h.get()), 0);
    // A null head gives 4, which keeps it apart from a head without a Content-Type, which gives 0.
    EXPECT_EQ(HTTP_GetContentType(nullptr), 4);
    EXPECT_EQ(HTTP_GetContentClass(nullptr, 3), 0);
}

TEST(HttpFieldValue, TextBytes)
{
    // Needs at least 16 bytes, so the same text fails at 15, and it must also find a blank.
    EXPECT_EQ(HTTP_LooksLikeText("GET / HTTP/1.1\r\n", 16), 1);
    EXPECT_EQ(HTTP_LooksLikeText("GET / HTTP/1.1\r\n", 15), 0);
    EXPECT_EQ(HTTP_LooksLikeText("ABCDEFGHIJKLMNOPQRS", 16), 0);
    EXPECT_EQ(HTTP_LooksLikeText("ABCDEFGHIJKLMNO\x01 ", 17), 0);
    EXPECT_EQ(HTTP_LooksLikeText("AB\0 EFGHIJKLMNOP", 16), 0);  // the blank lies behind a NUL
    EXPECT_EQ(HTTP_IsTextBytes("ab\r\n~ ", 6), 1);
    // Tab and DEL do not count as text, while CR and LF do.
    EXPECT_EQ(HTTP_IsTextBytes("a\tb", 3), 0);
    EXPECT_EQ(HTTP_IsTextBytes("\x7f", 1), 0);
    // With a length of zero or less there is no byte that could fail, so the answer is 1 and a
    // null pointer is accepted.
    EXPECT_EQ(HTTP_IsTextBytes(nullptr, 0), 1);
    EXPECT_EQ(HTTP_IsTextBytes("x", -3), 1);
}

}  // namespace
