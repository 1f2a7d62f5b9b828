/*
 * Runs the raw HTTP head code and the chunked body code against small literal inputs and compares
 * results, output text and byte counts. On the head side, parsing turns text into a start line and
 * a list of name and value slices, which lookup, body type choice and building then read. Because
 * those slices borrow the text, RawHead holds both together. On the chunked side, Feed cuts a body
 * into pieces and pushes them through one decoder, and Sink gathers what comes out. Result -21
 * means more input is needed, 0 means finished and -1 means failed.
 */
#include "sys/http_head_raw.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Keeps a null slice apart from an empty one: a line "Flag" without a colon has the value
// "(null)", while "C:" has "".
std::string S(StrSlice s) { return s.ptr ? std::string(s.ptr, s.len) : "(null)"; }
std::string S(const StrSlice *s) { return s ? S(*s) : "(absent)"; }

// Keeps the parsed text alive as long as the slices into it.
struct RawHead {
    HttpRawHead h;
    // The destructor body runs before members are destroyed, so HTTP_RAW_Clear still sees this
    // text alive.
    std::string text;
    RawHead() { HTTP_RAW_Init(&h); }
    ~RawHead() { HTTP_RAW_Clear(&h); }
    // Use once per RawHead. Parsing appends to the list, so a second call would replace the text
    // that the earlier lines still point into.
    int Parse(const std::string &t)
    {
        text = t;
        return HTTP_RAW_Parse(&h, text.data(), static_cast<uint32_t>(text.size()));
    }
    std::vector<std::pair<std::string, std::string>> Lines() const
    {
        std::vector<std::pair<std::string, std::string>> v;
        LIST_FOREACH(&h.lines, node)
        {
            // The list links only the node embedded in each field; LIST_ENTRY steps back from it
            // to the field that holds it.
            const auto *f = LIST_ENTRY(node, const HttpRawField, node);
            v.emplace_back(S(f->name), S(f->value));
        }
        return v;
    }
};

TEST(HttpRaw, ParseCopiesNothing)
{
    RawHead r;
    ASSERT_EQ(r.Parse("GET / HTTP/1.0\r\nProto: x\r\nKey:  v \r\n\r\n"), 0);
    const std::string &text = r.text;
    EXPECT_EQ(S(r.h.start_line), "GET / HTTP/1.0");
    EXPECT_EQ(S(HTTP_RAW_GetField(&r.h, "Proto")), "x");
    // The spaces on both sides are dropped: "  v " is found as "v".
    EXPECT_EQ(S(HTTP_RAW_GetField(&r.h, "Key")), "v");
    // Names must match in case and in full length, so neither "proto" nor the beginning "Pro"
    // finds "Proto".
    EXPECT_EQ(HTTP_RAW_GetField(&r.h, "proto"), nullptr);
    EXPECT_EQ(HTTP_RAW_GetField(&r.h, "Pro"), nullptr);
    EXPECT_EQ(r.h.line_count, 2u);
    // Slices point into the caller's text.
    const StrSlice *v = HTTP_RAW_GetField(&r.h, "Key");
    EXPECT_GE(v->ptr, text.data());
    EXPECT_LT(v->ptr, text.data() + text.size());
}

struct LinesCase {
    const char *text;
    const char *start;
    std::vector<std::pair<std::string, std::string>> lines;
};

TEST(HttpRaw, LineSplitting)
{
    // Empty lines are skipped, even before the start line, which keeps its own spaces (" S "). The
    // first colon splits, so "y:2:3" gives "2:3", and a tab in front of a value stays. A backslash
    // before the line end joins the next line, with the backslash and the line end left inside the
    // slice. A "\r" without "\n" is ordinary text, and empty input succeeds with a null start
    // line.
    const LinesCase cases[] = {
        {"S\r\nFlag\r\nA:\tb\r\nC:\r\n", "S", {{"Flag", "(null)"}, {"A", "\tb"}, {"C", ""}}},
        {"\r\n\n S \nx: 1\n\n\ny:2:3", " S ", {{"x", "1"}, {"y", "2:3"}}},
        {"S\nA: 1\\\r\n 2\r\nB: 3", "S", {{"A", "1\\\r\n 2"}, {"B", "3"}}},
        {"S\\\nT\nA: x\\", "S\\\nT", {{"A", "x\\"}}},
        {"S\nA: x\\\n\nB: y", "S", {{"A", "x\\"}, {"B", "y"}}},
        {"S\r", "S\r", {}},
        {"", "(null)", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        RawHead r;
        ASSERT_EQ(r.Parse(c.text), 0);
        EXPECT_EQ(S(r.h.start_line), c.start);
        EXPECT_EQ(r.Lines(), c.lines);
    }
}

TEST(HttpRaw, LineFunctionStops)
{
    int calls = 0;
    struct Ctx {
        static int Fn(const char *, uint32_t, const char *, uint32_t, HttpRawHead *raw)
        {
            // The head pointer is only a carrier for the counter here. This works as long as
            // HTTP_RAW_ParseLines hands it through without looking inside.
            int *n = reinterpret_cast<int *>(raw);
            return ++*n == 2 ? -20 : 0;
        }
    };
    // The callback's nonzero result on "b" ends the walk, so "c" is never delivered and the
    // counter stays at 2.
    EXPECT_EQ(HTTP_RAW_ParseLines("a\nb\nc", 5, Ctx::Fn, reinterpret_cast<HttpRawHead *>(&calls)), RC_NOT_FOUND);
    EXPECT_EQ(calls, 2);
    // Fn would dereference the null head, so this also needs null text to return before any
    // callback.
    EXPECT_EQ(HTTP_RAW_ParseLines(nullptr, 5, Ctx::Fn, nullptr), 0);
}

TEST(HttpRaw, BodyType)
{
    // Type 2 is chunked, 0 has a length and 1 has neither. Chunked wins over Content-Length, its
    // case is ignored, and it may stand on a second Transfer-Encoding line. The value "chunked,
    // gzip" does not count as chunked, and without a length it falls to type 1.
    const struct {
        const char *text;
        int not_chunked, type;
    } cases[] = {
        {"S\r\nTransfer-Encoding: chunked\r\n", 0, 2},
        {"S\r\nTransfer-Encoding: CHUNKED\r\nContent-Length: 5\r\n", 0, 2},
        {"S\r\nContent-Length: 5\r\n", 1, 0},
        {"S\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 0, 2},
        {"S\r\nTransfer-Encoding: chunked, gzip\r\n", 1, 1},
        {"S\r\n", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        RawHead r;
        ASSERT_EQ(r.Parse(c.text), 0);
        EXPECT_EQ(HTTP_RAW_IsNotChunked(&r.h), c.not_chunked);
        EXPECT_EQ(HTTP_RAW_GetBodyType(&r.h), c.type);
    }
}

TEST(HttpRaw, Build)
{
    RawHead r;
    // Flag has a null value and is built as "Flag: ", so building does not give back the parsed
    // text byte for byte.
    ASSERT_EQ(r.Parse("GET / HTTP/1.1\r\nHost: a\r\nLong: " + std::string(100, 'x') + "\r\nFlag\r\nZ: 9\r\n\r\n"), 0);
    char buf[256];
    int n = HTTP_RAW_Build(&r.h, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n),
              "GET / HTTP/1.1\r\nHost: a\r\nLong: " + std::string(100, 'x') + "\r\nFlag: \r\nZ: 9\r\n\r\n");
    // Too small for the long line: it alone is left out.
    n = HTTP_RAW_Build(&r.h, buf, 64);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), "GET / HTTP/1.1\r\nHost: a\r\nFlag: \r\nZ: 9\r\n\r\n");
    // Exactly the room the start line needs.
    n = HTTP_RAW_Build(&r.h, buf, 18);
    EXPECT_EQ(std::string(buf, n), "GET / HTTP/1.1\r\n\r\n");
    // The start line can't be left out like a field, so one byte less is an error, as is a zero or
    // negative size.
    EXPECT_EQ(HTTP_RAW_Build(&r.h, buf, 17), RC_FULL);
    EXPECT_EQ(HTTP_RAW_Build(&r.h, buf, 0), RC_FULL);
    EXPECT_EQ(HTTP_RAW_Build(&r.h, buf, -1), RC_FULL);

    // A continued line would come out as two lines the parser never saw as
    // such: it is left out (a continued start line is refused).
    RawHead c;
    ASSERT_EQ(c.Parse("GET / HTTP/1.1\r\nX: a\\\r\nHost: evil\r\nHost: good\r\n\r\n"), 0);
    // The first Host text lies inside the value of X, so lookup reaches only the separate line
    // after it.
    EXPECT_EQ(S(HTTP_RAW_GetField(&c.h, "Host")), "good");
    n = HTTP_RAW_Build(&c.h, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), "GET / HTTP/1.1\r\nHost: good\r\n\r\n");
    RawHead s;
    ASSERT_EQ(s.Parse("GET / HTTP/1.1\\\r\nHost: evil\r\n\r\n"), 0);
    EXPECT_EQ(HTTP_RAW_Build(&s.h, buf, sizeof(buf)), RC_BAD_PARAMS);
}

TEST(HttpRaw, ClearReleasesLines)
{
    HttpRawHead h;
    HTTP_RAW_Init(&h);
    // Literals live for the whole program, so the slices of both parses stay valid side by side.
    ASSERT_EQ(HTTP_RAW_Parse(&h, "S\nA: 1\nB: 2\n", 12), 0);
    ASSERT_EQ(HTTP_RAW_Parse(&h, "T\nC: 3\n", 7), 0);  // appends; the start line is replaced
    EXPECT_EQ(h.line_count, 3u);
    EXPECT_EQ(S(h.start_line), "T");
    // The head stays usable after clearing: the count is zero and a lookup finds nothing.
    EXPECT_EQ(HTTP_RAW_Clear(&h), 0);
    EXPECT_EQ(h.line_count, 0u);
    EXPECT_EQ(HTTP_RAW_GetField(&h, "A"), nullptr);
}

// ---------------------------------------------------------------- chunked coding

TEST(HttpChunk, FormatSize)
{
    // The longest text is 16 hex digits, the line end and a NUL, 19 bytes in all. The returned
    // length leaves out the NUL.
    char buf[HTTP_CHUNK_SIZE_TEXT];
    EXPECT_EQ(HTTP_FormatChunkSize(0, buf), 3);
    EXPECT_STREQ(buf, "0\r\n");
    EXPECT_EQ(HTTP_FormatChunkSize(0x1a2b, buf), 6);
    EXPECT_STREQ(buf, "1a2b\r\n");
    EXPECT_EQ(HTTP_FormatChunkSize(UINT64_MAX, buf), 18);
    EXPECT_STREQ(buf, "ffffffffffffffff\r\n");
}

TEST(HttpChunk, ParseSize)
{
    // Sizes are hex with at most eight digits, and values above 0x7FFFFFFF are lowered to it. The
    // line length includes the extension and line end: "1a;x=y\r\n" gives 26 and 8. An unfinished
    // line asks for more up to 1023 bytes and fails at 1024. Empty input fails at once, while a
    // bare line end reads as size 0.
    const struct {
        std::string text;
        int rc;
        uint32_t size, line;
    } cases[] = {
        {"1a;x=y\r\n", 0, 26, 8},
        {"1a", -21, 0, 0},
        {"123456789\r\n", -1, 0, 0},
        {"\r\n", 0, 0, 2},
        {"FFFFFFFF\r\n", 0, 0x7FFFFFFF, 10},
        {"7fffffff\r\n", 0, 0x7FFFFFFF, 10},
        {"0000000a\r\nrest", 0, 10, 10},
        {"1 \r\n", -1, 0, 0},
        {"g\r\n", -1, 0, 0},
        {"5\r", -21, 0, 0},
        {"12345678;" + std::string(1014, 'e'), -21, 0, 0},  // 1023 bytes
        {"12345678;" + std::string(1015, 'e'), -1, 0, 0},
        {"", -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        uint32_t size = 0, line = 0;
        EXPECT_EQ(HTTP_ParseChunkSize(c.text.data(), static_cast<uint32_t>(c.text.size()), &size, &line), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(line, c.line);
        }
    }
}

// Collects what a decoder hands on; "|" marks the end call.
struct Sink {
    std::string out;
    int ends = 0;
    int refuse_after = -1;  // refuse once this many data bytes arrived
    static int Fn(const char *data, uint32_t len, void *user)
    {
        // The decoder passes the address of its user block, and the block holds a Sink pointer,
        // hence the double indirection.
        Sink *s = *static_cast<Sink **>(user);
        if (!data) {
            s->ends++;
            s->out += "|";
            return 0;
        }
        // A piece is refused whole, before anything is appended. With a limit of 4 and "abc"
        // stored, "def" would make 6 and is dropped.
        if (s->refuse_after >= 0 && s->out.size() + len > static_cast<size_t>(s->refuse_after)) return -1;
        s->out.append(data, len);
        return 0;
    }
};

HttpChunkDecoder *NewDecoder(Sink *s)
{
    Sink *p = s;
    // This block is gone when the function returns, so the decoder must hold its own copy of the
    // bytes by then. The Sink itself has to outlive the decoder.
    char user[16] = {};
    std::memcpy(user, &p, sizeof(p));
    return HTTP_CreateChunkDecoder(Sink::Fn, user);
}

// Feeds the body in the given pieces; returns the last result and the total consumed.
int Feed(const std::string &body, const std::vector<size_t> &cuts, Sink *s, uint32_t *total)
{
    HttpChunkDecoder *d = NewDecoder(s);
    EXPECT_NE(d, nullptr);
    int rc = -21;
    *total = 0;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(body.size());
    for (size_t e : ends) {
        // Random cuts may run past the end. They are clipped here, and the next test drops the
        // empty pieces that result.
        if (e > body.size()) e = body.size();
        if (e <= at) continue;
        uint32_t used = 0;
        // An exact-size copy of each piece, so a read past it is caught.
        std::vector<char> piece(body.begin() + at, body.begin() + e);
        rc = HTTP_DecodeChunked(d, piece.data(), static_cast<uint32_t>(piece.size()), &used);
        *total += used;
        at = e;
        // Once the decoder has finished or failed, later pieces are not fed and don't count in the
        // total.
        if (rc != -21) break;
    }
    HTTP_DestroyChunkDecoder(d);
    return rc;
}

TEST(HttpChunk, DecodeWhole)
{
    // The two bytes after chunk data are skipped unread, so "XY" passes for a line end. Bytes
    // after the final blank line count as consumed: 15 for the body plus 16 for the next request
    // line is 31. Trailer lines are consumed but not handed on, and an endless size line stops at
    // 1024.
    const struct {
        std::string body;
        int rc;
        std::string out;
        uint32_t consumed;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", 0, "hello|", 15},
        {"5\r\nhelloXY0\r\n\r\n", 0, "hello|", 15},
        {"5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 0, "hello|", 31},
        {"3;ext=1\r\nabc\r\n4\r\ndefg\r\n0\r\nTrailer: x\r\nMore: y\r\n\r\n", 0, "abcdefg|", 49},
        {"0\r\n\r\n", 0, "|", 5},
        {"0\r\n\r\r\n\r\n", 0, "|", 8},
        {"5\r\nhel", -21, "hel", 6},
        {"zz\r\nabc", -1, "", 7},
        {"3\r\nabc\r\nzz\r\n", -1, "abc", 12},
        {"123456789\r\n", -1, "", 11},
        {std::string(1100, '1'), -1, "", 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        Sink s;
        uint32_t used = 0;
        EXPECT_EQ(Feed(c.body, {}, &s, &used), c.rc);
        EXPECT_EQ(s.out, c.out);
        EXPECT_EQ(used, c.consumed);
    }
}

TEST(HttpChunk, ByteByByte)
{
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    Sink s;
    HttpChunkDecoder *d = NewDecoder(&s);
    for (size_t i = 0; i < body.size(); i++) {
        uint32_t used = 0;
        int rc = HTTP_DecodeChunked(d, body.data() + i, 1, &used);
        EXPECT_EQ(rc, i + 1 == body.size() ? 0 : -21) << i;
        EXPECT_EQ(used, 1u);
    }
    EXPECT_EQ(s.out, "hello|");
    // A nonzero start value shows that the empty call below really writes 0.
    uint32_t used = 7;
    EXPECT_EQ(HTTP_DecodeChunked(d, "x", 1, &used), -1);  // finished
    EXPECT_EQ(HTTP_DecodeChunked(d, "x", 0, &used), RC_NOT_COMPLETE);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(HTTP_DecodeChunked(d, nullptr, 1, &used), -1);
    EXPECT_EQ(HTTP_DecodeChunked(d, "x", 1, nullptr), -1);
    EXPECT_EQ(HTTP_DecodeChunked(nullptr, "x", 1, &used), -1);
    HTTP_DestroyChunkDecoder(d);
    HTTP_DestroyChunkDecoder(nullptr);
    EXPECT_EQ(HTTP_CreateChunkDecoder(nullptr, nullptr), nullptr);
}

TEST(HttpChunk, RefusingCallback)
{
    Sink s;
    s.refuse_after = 4;
    HttpChunkDecoder *d = NewDecoder(&s);
    uint32_t used = 0;
    const std::string body = "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
    EXPECT_EQ(HTTP_DecodeChunked(d, body.data(), static_cast<uint32_t>(body.size()), &used), -1);
    EXPECT_EQ(s.out, "abc");
    EXPECT_EQ(used, 11u);                                         // the bytes before the refused piece
    EXPECT_EQ(HTTP_DecodeChunked(d, "0\r\n\r\n", 5, &used), -1);  // unusable after a failure
    HTTP_DestroyChunkDecoder(d);
}

// The data handed on and the final result are the same for every way of
// cutting the body in two, and for random cuts into many pieces.
TEST(HttpChunk, SameResultForEverySplit)
{
    // The chunk of size E holds line ends within its 14 data bytes, so a decoder that looked for
    // lines instead of counting would break there.
    const std::string bodies[] = {
        "4\r\nWiki\r\n6;name=val\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r\n10\r\n0123456789abcdef\r\n0\r\n"
        "Expires: never\r\n\r\n\r\n\r\nafter",
        "5\r\nhello\r\n0\r\n\r\r\n\r\n",
        "3\r\nabc\r\nq\r\n",                    // malformed second size line
        "1\r\nx\r\n" + std::string(1030, 'f'),  // size line too long
    };
    for (const auto &body : bodies) {
        SCOPED_TRACE(body.substr(0, 30));
        Sink whole;
        uint32_t whole_used = 0;
        const int whole_rc = Feed(body, {}, &whole, &whole_used);
        // A failed body is compared with itself, so only the other results require full
        // consumption.
        ASSERT_EQ(whole_used, whole_rc == -1 ? whole_used : body.size());
        for (size_t cut = 1; cut < body.size(); cut++) {
            Sink s;
            uint32_t used = 0;
            // The consumed total is not compared, because a body that ends in the first piece
            // leaves the second unfed.
            ASSERT_EQ(Feed(body, {cut}, &s, &used), whole_rc) << cut;
            ASSERT_EQ(s.out, whole.out) << cut;
        }
        // The fixed seed repeats the same cuts on every run, so a failure can be reproduced.
        std::mt19937 rng(12345);
        for (int round = 0; round < 200; round++) {
            std::vector<size_t> cuts;
            for (size_t at = 0; at < body.size();) {
                at += 1 + rng() % 7;
                cuts.push_back(at);
            }
            Sink s;
            uint32_t used = 0;
            ASSERT_EQ(Feed(body, cuts, &s, &used), whole_rc);
            ASSERT_EQ(s.out, whole.out);
        }
    }
}

}  // namespace
