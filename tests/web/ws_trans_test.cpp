/*
 * Drives one server connection at a time through a scripted host and checks the bytes written, the
 * events raised to the plug and whether the connection ends. A test calls Connect(), queues input
 * with Feed, FeedPieces or FeedCode, lets host.Pump() work it off, and then reads host.written,
 * host.gone and the events list. Tests with behaviour of their own set hook, which gets the
 * transaction and an event and returns -1 where it has nothing to decide; answer = false turns off
 * the ready-made "hello" reply. Loops put a new WsFakeHost in place between connections, while
 * hook, events and other fixture settings carry over. The two trace tests at the end need no
 * connection.
 */
#include "ws_test_plug.h"
#include "base/err_utl.h"

#include <strings.h>

namespace {

// Includes the CRLF, so counting it counts status lines. The form written.rfind(x, 0) used with it
// below is a prefix test: the search can match at position 0 only.
const std::string kOk = "HTTP/1.1 200 OK\r\n";

// One scripted connection and its expected outcome. The script only queues input; the test body
// pumps it afterwards, so nothing is processed while the script runs.
struct FlowCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores, as GoogleTest requires.
    const char *name;
    std::function<void(WsFakeHost &)> script;
    int replies;         // "200 OK" heads written
    int bodies;          // reply bodies written
    bool closed;         // the connection ends
    // Refused heads count as well: a connection that gets only an unparsable head still expects 1
    // here.
    int transactions;    // "Create" events
    const char *absent;  // event never raised, or null
};

class WsFlow : public WsFixture, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(WsFlow, Runs)
{
    const FlowCase &c = GetParam();
    Connect();
    c.script(host);
    host.Pump();
    // The whole output is searched, so a second, unexpected reply fails the case just as a missing
    // one does.
    EXPECT_EQ(Count(host.written, kOk), c.replies) << host.written;
    // The blank line is part of the pattern, so a body counts only when it directly follows a
    // head.
    EXPECT_EQ(Count(host.written, "\r\n\r\nhello"), c.bodies) << host.written;
    EXPECT_EQ(host.gone, c.closed);
    // The close must be seen exactly once; a second close of the same connection would make this
    // 2.
    EXPECT_EQ(host.closes, c.closed ? 1 : 0);
    int created = 0;
    // Adds up the counts of all entries, so it does not matter which transaction an event was
    // raised for.
    for (auto &[t, n] : creates) created += n;
    EXPECT_EQ(created, c.transactions);
    if (c.absent) {
        for (const std::string &e : events) EXPECT_NE(e, c.absent);
    }
    // The default reply "hello" has 5 bytes. The HEAD case has a reply but no body and must still
    // announce this length.
    if (c.replies) {
        EXPECT_NE(host.written.find("Content-Length: 5\r\n"), std::string::npos);
    }
}

// Columns after the script are replies, bodies, closed, transactions and absent. In the 4 GiB case
// the length is 2^32, one more than 32 bits can hold: cut to 32 bits it would be 0, and the
// request would pass as one without a body.
const FlowCase kFlows[] = {
    {"HeadOneByteAtATime", [](WsFakeHost &h) { h.FeedPieces(WsFixture::Req("GET /a HTTP/1.1"), 1); }, 1, 1, false, 1,
     nullptr},
    {"LongHeadWithoutBlankLineIsRefused",
     [](WsFakeHost &h) {
         // 2105 bytes with neither a line end nor a blank line. A head is refused from 2048 bytes
         // on, so the size alone has to end the wait; no further input comes.
         h.Feed("GET /" + std::string(2100, 'a'));
         h.FeedCode(-11);
     },
     0, 0, true, 1, "RecvHeadOK"},
    {"NoContentLengthSkipsBody", [](WsFakeHost &h) { h.Feed(WsFixture::Req("POST /p HTTP/1.1")); }, 1, 1, false, 1,
     "RecvBody"},
    {"TwoKeepAliveRequests",
     [](WsFakeHost &h) {
         h.Feed(WsFixture::Req("GET /1 HTTP/1.1"));
         // A read result of -11 ends a round of reading with the connection still open. It keeps
         // the second request apart from the first; the pipelined case below shows what happens
         // when both arrive together.
         h.FeedCode(-11);
         h.Feed(WsFixture::Req("GET /2 HTTP/1.1"));
     },
     2, 2, false, 2, nullptr},
    {"ConnectionCloseEndsAfterBody",
     [](WsFakeHost &h) {
         h.Feed(WsFixture::Req("GET /1 HTTP/1.1", "Connection: close\r\n"));
         h.FeedCode(-11);
         // Queued but never served: the first request asked for the close, so one reply and one
         // transaction are expected.
         h.Feed(WsFixture::Req("GET /2 HTTP/1.1"));
     },
     1, 1, true, 1, nullptr},
    // The pipelined request is dropped, and the connection ends after the
    // first reply instead of leaving the client waiting for the second.
    {"PipelinedSecondDroppedConnectionEnds",
     [](WsFakeHost &h) {
         // Both requests are one piece of input, so bytes of the second are already there when the
         // body "abc" is complete. The later GET /3 must go unanswered too, since the connection
         // has ended by then.
         h.Feed(WsFixture::Req("POST /1 HTTP/1.1", "", "abc") + WsFixture::Req("GET /2 HTTP/1.1"));
         h.FeedCode(-11);
         h.Feed(WsFixture::Req("GET /3 HTTP/1.1"));
     },
     1, 1, true, 1, nullptr},
    {"WholeLongHeadInOneReadIsRefused",
     [](WsFakeHost &h) { h.Feed(WsFixture::Req("GET /a HTTP/1.1", "X-Pad: " + std::string(3000, 'p') + "\r\n")); }, 0,
     0, true, 1, "RecvHeadOK"},
    {"HeadGetsHeadOnly", [](WsFakeHost &h) { h.Feed(WsFixture::Req("HEAD /a HTTP/1.1")); }, 1, 0, false, 1, nullptr},
    {"PeerClosedMidHead",
     [](WsFakeHost &h) {
         h.Feed("GET / HTTP/1.1\r\n");
         // A read result of 0 is the peer's close. The head has a request line but no blank line,
         // so it never counts as received.
         h.FeedCode(0);
     },
     0, 0, true, 1, "RecvHeadOK"},
    {"ReadErrorMidBody",
     [](WsFakeHost &h) {
         // Only 2 of the 10 declared bytes come before the read fails. The head was complete, so
         // just the event for the complete body must be missing.
         h.Feed("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
         h.FeedCode(-5);
     },
     0, 0, true, 1, "RecvBodyOK"},
    {"ContentLengthOf4GiBIsRefused",
     [](WsFakeHost &h) { h.Feed("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967296\r\n\r\n"); }, 0, 0, true, 1,
     "RecvHeadOK"},
    {"UnparsableHeadIsRefused", [](WsFakeHost &h) { h.Feed("GARBAGE\r\n\r\n"); }, 0, 0, true, 1, "RecvHeadOK"},
};

// The last argument names each test after its row, so a failure shows the case's name instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Cases, WsFlow, ::testing::ValuesIn(kFlows),
                         [](const ::testing::TestParamInfo<FlowCase> &i) { return std::string(i.param.name); });

// Pins the bound to the byte: 1024 + 1023 = 2047 bytes are still waited on, and one more makes
// 2048 and is refused. As no line end ever came, the request line itself is too long, which gives
// 414 and not 400.
TEST_F(WsFixture, HeadTooLongIsAnsweredAndClosed)
{
    Connect();
    host.Feed(std::string(1024, 'a'));
    host.FeedCode(-11);
    host.Feed(std::string(1023, 'a'));
    host.FeedCode(-11);
    host.Pump();
    EXPECT_FALSE(host.gone) << "2047 bytes still wait for the blank line";
    host.Feed("a");
    host.Pump();
    EXPECT_TRUE(host.gone);
    EXPECT_EQ(host.last_result, RC_STOP);
    EXPECT_EQ(host.written.rfind("HTTP/1.1 414 Request-URI Too Large\r\n", 0), 0u) << host.written;
    for (const std::string &e : events) EXPECT_NE(e, "RecvHeadOK");
}

// Requests refused by their head: the status, the reason as plain text, the
// end of the connection, and no plug hears of the request. A minor version
// above 1 is HTTP/1.1 (RFC 9110 2.5).
TEST_F(WsFixture, RefusedHeadsAreAnsweredWithTheirStatus)
{
    // This field alone has 7 + 2100 + 2 = 2109 bytes, beyond the 2048 of a head. The request line
    // before it is complete, so the answer is 400, while the endless target in the first case gets
    // 414.
    const std::string pad = "X-Pad: " + std::string(2100, 'p') + "\r\n";
    const struct {
        std::string head;
        const char *status;  // null: served
    } cases[] = {
        {"GET /" + std::string(2100, 'a'), "414 Request-URI Too Large"},
        {"GET /a HTTP/1.1\r\nHost: x\r\n" + pad + "\r\n", "400 Bad Request"},
        {"GARBAGE\r\n\r\n", "400 Bad Request"},
        {"GET\t/a HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET  /a HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a  HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a HTTP/1.1 \r\nHost: x\r\n\r\n", "400 Bad Request"},
        {" GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a http/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a HTTP/1.10\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a HTTP/1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a HTTP/2.0\r\nHost: x\r\n\r\n", "505 HTTP Version not supported"},
        {"GET /a HTTP/0.9\r\nHost: x\r\n\r\n", "505 HTTP Version not supported"},
        {"GET /a HTTP/1.2\r\n\r\n", "400 Bad Request"},  // as 1.1, without a Host
        {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967296\r\n\r\n", "413 Request Entity Too Large"},
        {"\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", nullptr},
        {"GET /a HTTP/1.2\r\nHost: x\r\n\r\n", nullptr},
        {"GET /a HTTP/1.9\r\nHost: x\r\n\r\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head.substr(0, 40));
        // The fixture's list outlives a connection. Without this, RecvHeadOK from a served case
        // would fail any refused case placed after it.
        events.clear();
        Connect();
        host.Feed(c.head);
        host.FeedCode(-11);
        host.Pump();
        if (!c.status) {
            EXPECT_EQ(host.written.rfind(kOk, 0), 0u) << host.written;
            EXPECT_FALSE(host.gone);
            // A served connection is kept alive. The time-out ends it before the host it works
            // with is replaced below.
            host.RaiseTimeout();
        } else {
            EXPECT_EQ(host.written.rfind("HTTP/1.1 " + std::string(c.status) + "\r\n", 0), 0u) << host.written;
            // A refusal must announce the close as well as do it, so the client knows that no
            // further request will be served here.
            EXPECT_TRUE(Has(host.written, "Connection: close\r\n")) << host.written;
            EXPECT_TRUE(Has(host.written, "Content-Type: text/plain\r\n")) << host.written;
            EXPECT_TRUE(host.gone);
            for (const std::string &e : events) EXPECT_NE(e, "RecvHeadOK");
        }
        host = WsFakeHost{};
    }
}

TEST_F(WsFixture, OneHeadEventReadsAtMost16384InReadsOf1024)
{
    Connect();
    host.Feed(std::string(20000, 'j'));
    // Delivers a single read event instead of pumping, so the byte count belongs to that one
    // event. It ends after 16 reads of 1024, 16384 bytes, and leaves 3616 of the 20000 unread.
    EXPECT_NE(host.Deliver(WS_CONN_READ), 0);
    EXPECT_EQ(host.bytes_read, 16384u);
    EXPECT_EQ(host.max_read_asked, 1024u);
    EXPECT_EQ(host.written.rfind("HTTP/1.1 414 ", 0), 0u) << "the line did not end within the bound";
}

TEST_F(WsFixture, HeadReplyKeepsLengthAndSendsNoBody)
{
    Connect();
    host.Feed(Req("HEAD /a HTTP/1.1"));
    host.Pump();
    EXPECT_EQ(host.written.rfind(kOk, 0), 0u);
    EXPECT_NE(host.written.find("Content-Length: 5\r\n"), std::string::npos);
    // The output must end with the blank line of the head; any byte of "hello" after it would show
    // here.
    EXPECT_EQ(host.written.substr(host.written.size() - 4), "\r\n\r\n");
}

// A streaming plug gets the body in parts, gathered until at least 2048 bytes are there. Two reads
// of 1024 fill one part, so 5000 bytes come as 2048, 2048 and a last part of 5000 - 4096 = 904,
// which may be smaller because the body ends with it.
TEST_F(WsFixture, StreamingPlugGetsBodyInPiecesOfAtLeast2048)
{
    stream_body = true;
    Connect();
    host.Feed("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
    host.FeedCode(-11);
    host.FeedPieces(std::string(5000, 'b'), 1024);
    host.Pump();
    EXPECT_EQ(body_pieces, (std::vector<uint32_t>{2048, 2048, 904}));
    EXPECT_EQ(Count(host.written, kOk), 1);
}

TEST_F(WsFixture, WholeBodyReachesNonStreamingPlug)
{
    uint32_t seen = 0;
    hook = [&](WsTrans *t, uint32_t ev) {
        if (ev == WS_EVENT_RECV_BODY_OK) {
            // The buffer taken here belongs to the hook, which has to free it. A null result is
            // counted as length 0.
            MBuf *m = WS_Trans_TakeRecvBuf(t);
            seen = m ? MBUF_GetLength(m) : 0;
            if (m) MBUF_Free(m);
        }
        return -1;
    };
    Connect();
    // The head has 52 bytes, so the first piece of 700 also brings 648 bytes of the body. Those
    // must be joined with the later pieces to reach 3000.
    host.FeedPieces("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'c'), 700);
    host.Pump();
    EXPECT_EQ(seen, 3000u);
}

TEST_F(WsFixture, BodyThatCameWithTheHeadIsKeptUpToItsDeclaredLength)
{
    std::string seen;
    CollectBody(&seen);
    // With this field the head has 1557 bytes: more than one read of 1024, yet under the 2048 at
    // which it would be refused.
    const std::string big(1500, 'f');  // a head longer than one read
    for (const std::string &fields : {std::string(), "X-Big: " + big + "\r\n"}) {
        // Split 0 sends the body and a further request along with the head, 1 sends two body bytes
        // with the head and three later, and 2 sends the whole body later.
        for (int split : {0, 1, 2}) {
            SCOPED_TRACE("fields " + std::to_string(fields.size()) + ", split " + std::to_string(split));
            host.written.clear();
            Connect();
            const std::string head = "POST /p HTTP/1.1\r\nHost: x\r\n" + fields + "Content-Length: 5\r\n\r\n";
            const std::string next = Req("GET /dropped HTTP/1.1");
            if (split == 0) {
                host.Feed(head + "12345" + next);  // body and a pipelined request with the head
            } else if (split == 1) {
                host.Feed(head + "12");
                host.FeedCode(-11);
                host.Feed("345");
            } else {
                host.Feed(head);
                host.FeedCode(-11);
                host.Feed("12345");
            }
            host.FeedCode(-11);
            host.Pump();
            // An exact match: neither bytes lost at the head's end nor bytes of the following
            // request may show up in the body.
            EXPECT_EQ(seen, "12345");
            if (split == 0) {
                // The dropped request ends the connection after the reply.
                EXPECT_EQ(Count(host.written, kOk), 1) << host.written;
                EXPECT_TRUE(Has(host.written, "Connection: close\r\n")) << host.written;
                EXPECT_TRUE(host.gone);
                host = WsFakeHost{};
                continue;
            }
            // A further request shows that exactly 5 body bytes were used up. A byte left over or
            // taken too many would spoil this head, and the second 200 would be missing.
            host.Feed(Req("GET /3 HTTP/1.1"));
            host.Pump();
            EXPECT_EQ(Count(host.written, kOk), 2) << host.written;
            EXPECT_FALSE(host.gone);
            host.RaiseTimeout();
            host = WsFakeHost{};
        }
    }
}

// Heads whose body cannot be framed for sure: answered 400 and closed, no
// plug sees the request, and what followed is not read as a request. A
// coding this server does not decode under chunked is 501 (RFC 9112 6.1).
TEST_F(WsFixture, UntrustedBodyLengthAnswers400AndCloses)
{
    // The cases cover lengths that are no plain number, lengths that disagree, a length next to
    // chunked, chunked given twice, not last or absent, and chunked under HTTP/1.0. Only gzip
    // before a final chunked has a certain end, hence its different status.
    const struct {
        const char *line;
        const char *fields;
        const char *status;
    } cases[] = {
        {"POST /a HTTP/1.1", "Content-Length: abc\r\n", "400 Bad Request"},
        {"POST /a HTTP/1.1", "Content-Length: -39\r\n", "400 Bad Request"},
        {"POST /a HTTP/1.1", "Content-Length: +5\r\n", "400 Bad Request"},
        {"POST /a HTTP/1.1", "Content-Length: 5, 6\r\n", "400 Bad Request"},
        {"POST /a HTTP/1.1", "Content-Length: 5\r\nContent-Length: 6\r\n", "400 Bad Request"},
        {"POST /a HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "400 Bad Request"},
        {"POST /a HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", "400 Bad Request"},
        {"POST /a HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request"},
        {"POST /a HTTP/1.1", "Transfer-Encoding: gzip\r\n", "400 Bad Request"},
        {"POST /a HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n", "400 Bad Request"},
        {"POST /a HTTP/1.0", "Transfer-Encoding: chunked\r\n", "400 Bad Request"},
        {"POST /a HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", "501 Not Implemented"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fields);
        events.clear();
        Connect();
        // Five bytes and a complete GET follow the head. A server that settled on a length of 5
        // would go on to that GET and answer it, which the count of status lines below would
        // catch.
        host.Feed(std::string(c.line) + "\r\nHost: x\r\n" + c.fields + "\r\n12345" + Req("GET /nothere HTTP/1.1"));
        host.Pump();
        EXPECT_EQ(host.written.rfind("HTTP/1.1 " + std::string(c.status) + "\r\n", 0), 0u) << host.written;
        EXPECT_EQ(Count(host.written, "HTTP/1.1 "), 1) << host.written;
        EXPECT_TRUE(Has(host.written, "Connection: close\r\n")) << host.written;
        EXPECT_TRUE(host.gone);
        for (const std::string &e : events) EXPECT_NE(e, "RecvHeadOK");
        host = WsFakeHost{};
    }
}

// Repeated lengths are refused only when they differ. Here the second value is 3 as well once the
// blanks around it are dropped, so the body is "abc" and the connection stays open.
TEST_F(WsFixture, EqualContentLengthsAreOneLength)
{
    Connect();
    host.Feed("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length:  3 \r\n\r\nabc");
    host.Pump();
    EXPECT_EQ(Count(host.written, kOk), 1) << host.written;
    EXPECT_FALSE(host.gone);
}

// Reads do not renew the time-out while a head or a body is due: a client
// trickling bytes meets the deadline armed when the head was begun, or when
// the body's head ended, however much it has sent by then. The host's timer is armed when a deadline begins; when it fires before the
// connection's end (the end moved on meanwhile) it is armed for the rest.
TEST_F(WsFixture, DeadlinesAreNotRenewedByTricklingReads)
{
    // Stored before Connect(), because connecting already arms the timer with the head's 7 s, as
    // the next check shows.
    ins->head_timeout.store(7);
    ins->body_timeout.store(9);
    Connect();
    EXPECT_EQ(host.last_timeout, 7u);
    for (char ch : std::string("POST /a HTTP/1.1\r\n")) {
        host.Feed(std::string(1, ch));
        host.FeedCode(-11);
        host.Pump();
        // Each of the 18 bytes is followed by 300 ms, 5400 ms in all. TimerFiresAfter returning 0
        // means that the connection lives on.
        ASSERT_EQ(host.TimerFiresAfter(300), 0) << "18 bytes in 5.4 s are within the head's 7 s";
    }
    // 5400 + 1700 = 7100 ms since the head was begun, just past its 7 s.
    EXPECT_NE(host.TimerFiresAfter(1700), 0);
    EXPECT_TRUE(host.gone) << "a byte at a time does not move the head's deadline";

    host = WsFakeHost{};
    Connect();
    host.Feed("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
    host.FeedCode(-11);
    host.Pump();
    // Less than half of the 5000 bytes, sent one by one: the body moves on but stays incomplete,
    // which is what must not renew its deadline.
    host.FeedPieces(std::string(2048, 'b'), 1);
    host.Pump();
    ASSERT_EQ(host.TimerFiresAfter(8000), 0);
    EXPECT_EQ(host.last_timeout, 1u) << "armed for the second left of the body's 9 s";
    // 8000 + 1100 = 9100 ms, just past the body's 9 s.
    EXPECT_NE(host.TimerFiresAfter(1100), 0);
    EXPECT_TRUE(host.gone) << "2048 bytes of progress do not move the body's deadline";

    host = WsFakeHost{};
    Connect();
    host.Feed("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
    host.FeedCode(-11);
    host.Pump();
    // 500 ms before the body's deadline. The rest then arrives and the reply goes out, so the 9.5
    // s waited next can only pass under the idle time-out, which counts anew from there.
    ASSERT_EQ(host.TimerFiresAfter(8500), 0);
    host.Feed(std::string(5000, 'b'));
    host.Pump();
    EXPECT_EQ(Count(host.written, kOk), 1);
    ASSERT_EQ(host.TimerFiresAfter(9500), 0) << "between requests the idle time-out of 10 s counts";
    // The next request's head has its deadline from its first byte.
    host.FeedPieces("GET /b HTTP/1.1\r\n", 1);
    host.Pump();
    // This connection has now been without a write for 9.5 + 6.9 = 16.4 s, beyond the idle 10 s,
    // and lives because the new head's 7 s count. The next 200 ms make 7.1 s and end it.
    ASSERT_EQ(host.TimerFiresAfter(6900), 0);
    EXPECT_NE(host.TimerFiresAfter(200), 0);
    EXPECT_TRUE(host.gone);
}

// A status decided once the head is known (a missing target) goes out at
// once, not after a body nobody takes; the body is not read, so the
// connection ends after the reply.
TEST_F(WsFixture, StatusSetBeforeTheBodyIsSentAtOnce)
{
    answer = false;
    hook = [](WsTrans *t, uint32_t ev) {
        // Set on the head event, before any body byte is handled. Status 20 with a last argument
        // of 1 goes out as a 404 with a length of 0.
        if (ev == WS_EVENT_RECV_HEAD_OK) WS_Trans_SetStatus(t, 20, 1);
        return -1;
    };
    for (const std::string framing : {"Content-Length: 3000\r\n", "Transfer-Encoding: chunked\r\n"}) {
        SCOPED_TRACE(framing);
        Connect();
        host.Feed("POST /x HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n");
        host.FeedCode(-11);
        // One byte short of the declared 3000, so a server that waited for the whole body would
        // never send the reply.
        host.FeedPieces(std::string(2999, 'd'), 1000);
        host.Pump();
        EXPECT_EQ(host.written.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << host.written;
        EXPECT_NE(host.written.find("Content-Length: 0\r\n"), std::string::npos);
        EXPECT_NE(host.written.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(host.gone);
        // 29 is the rest of the head: 18 for the request line, 9 for Host and 2 for the blank
        // line, each with its CRLF.
        EXPECT_EQ(host.bytes_read, framing.size() + 29) << "the body is not read";
        for (const std::string &e : events) EXPECT_NE(e, "RecvBodyOK");
        host = WsFakeHost{};
    }
}

// A chunked body reaches the plugs as the bytes it codes, however it is cut
// into reads: chunk extensions and trailer fields are skipped. The
// connection ends after the reply.
TEST_F(WsFixture, ChunkedBodyReachesThePlugDecoded)
{
    std::string seen;
    CollectBody(&seen);
    const std::string big(3000, 'g');
    // Chunk sizes are hexadecimal: BB8 is 11 * 256 + 11 * 16 + 8 = 3000, the length of big. The
    // chunk extension, the trailer field and the line ends must not reach the plug.
    const std::string coded = "5;ext=1\r\nhello\r\nBB8\r\n" + big + "\r\n0\r\nX-Trailer: t\r\n\r\n";
    // The capital in "Chunked" is on purpose: the name of the coding is matched whatever its case.
    const std::string head = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n";
    // Pieces of 1 cut inside every size line and CRLF. The last size makes the first piece end
    // exactly where the coded body ends, with the dropped request in the piece after it.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, coded.size() + head.size()}) {
        SCOPED_TRACE(piece);
        seen.clear();
        Connect();
        host.FeedPieces(head + coded + Req("GET /dropped HTTP/1.1"), piece);
        host.Pump();
        EXPECT_EQ(seen, "hello" + big);
        EXPECT_EQ(Count(host.written, kOk), 1) << host.written.substr(0, 300);
        EXPECT_TRUE(Has(host.written, "Connection: close\r\n"));
        EXPECT_TRUE(host.gone);
        host = WsFakeHost{};
    }
}

// A chunked body is refused with a status: a malformed size line, or
// trailer fields beyond a head's bound (400).
TEST_F(WsFixture, BadChunkedBodiesAreRefused)
{
    // In order: a size that is not hexadecimal, a size of nine digits that needs more than 32
    // bits, a blank after the size, and a trailer of 3000 bytes without a line end, beyond the
    // 2048 of a head.
    const std::string cases[] = {
        "zz\r\nhello\r\n0\r\n\r\n",
        "123456789\r\n",
        "5 \r\nhello\r\n0\r\n\r\n",
        "5\r\nhello\r\n0\r\n" + std::string(3000, 't'),
    };
    for (const std::string &c : cases) {
        SCOPED_TRACE(c.substr(0, 20));
        events.clear();
        Connect();
        host.Feed("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        host.FeedCode(-11);
        host.FeedPieces(c, 500);
        host.Pump();
        EXPECT_EQ(host.written.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << host.written;
        EXPECT_TRUE(host.gone);
        // The head was valid and handed on before the body went wrong, so only the event for a
        // complete body is ruled out here.
        for (const std::string &e : events) EXPECT_NE(e, "RecvBodyOK");
        host = WsFakeHost{};
    }
}

// A request begun and not complete by its deadline is answered 408 and
// closed; a connection idle between requests closes without a word.
TEST_F(WsFixture, RequestCutByItsDeadlineIsAnswered408)
{
    // Each request stops at another stage: inside a field name, after 3 of 10 body bytes, and
    // after 2 of the 5 bytes of a chunk.
    const std::string cases[] = {
        "GET /a HTTP/1.1\r\nHost",
        "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
        "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
    };
    for (const std::string &c : cases) {
        SCOPED_TRACE(c);
        Connect();
        host.Feed(c);
        host.FeedCode(-11);
        host.Pump();
        EXPECT_TRUE(host.written.empty());
        host.RaiseTimeout();
        EXPECT_EQ(host.written.rfind("HTTP/1.1 408 Request Time-out\r\n", 0), 0u) << host.written;
        EXPECT_TRUE(Has(host.written, "Connection: close\r\n"));
        EXPECT_TRUE(host.gone);
        host = WsFakeHost{};
    }
    Connect();
    host.Feed(Req("GET /a HTTP/1.1"));
    host.Pump();
    EXPECT_EQ(Count(host.written, kOk), 1);
    // Drops the 200 already sent, so the empty output below proves that the time-out added
    // nothing.
    host.written.clear();
    host.RaiseTimeout();
    EXPECT_TRUE(host.gone);
    EXPECT_TRUE(host.written.empty()) << host.written;
}

TEST_F(WsFixture, BlockedWriteResumesWhereItStopped)
{
    reply_body = std::string(5000, 'r');
    Connect();
    // The first write takes 10 bytes, which stops inside the status line, and the next one is
    // blocked. After Unblock up to 3000 more go out before the second block, so part of the
    // 5000-byte body is left for the third round.
    host.write_limits = {10, -11, 3000, -11};
    host.Feed(Req("GET / HTTP/1.1"));
    host.Pump();
    const size_t first = host.written.size();
    EXPECT_EQ(first, 10u);
    // While output is blocked the connection asks for write events only; once the reply is
    // complete it asks for reads again, as checked at the end.
    EXPECT_EQ(host.interest, WS_CONN_WRITE);
    host.Unblock();
    host.Pump();
    EXPECT_GT(host.written.size(), first);
    host.Unblock();
    host.Pump();
    const size_t head_end = host.written.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // Comparing the whole body shows that no byte was lost or sent twice at either stop.
    EXPECT_EQ(host.written.substr(head_end + 4), reply_body);
    EXPECT_EQ(host.interest, WS_CONN_READ);
}

TEST_F(WsFixture, PauseThenResumeFromLaterEvent)
{
    answer = false;
    WsTrans *paused = nullptr;
    hook = [&](WsTrans *t, uint32_t ev) {
        if (ev == WS_EVENT_RECV_BODY_OK) {
            // The transaction outlives the event while paused, so the pointer may be kept and used
            // after the hook has returned.
            paused = t;
            WS_Trans_Pause(t);
        }
        return -1;
    };
    Connect();
    host.Feed(Req("GET /slow HTTP/1.1"));
    host.Pump();
    ASSERT_NE(paused, nullptr);
    // A paused transaction asks the host for no events at all. Only Resume gets it going again, or
    // the idle time-out ends it.
    EXPECT_EQ(host.interest, 0u);
    EXPECT_TRUE(host.written.empty());
    // Later, on the same thread, the data is ready.
    Answer(paused);
    // The reply is put in place before this call. Resume asks for both directions again, and the
    // Pump after it brings the reply out.
    WS_Trans_Resume(paused);
    EXPECT_EQ(host.interest, WS_CONN_READ | WS_CONN_WRITE);
    host.Pump();
    EXPECT_EQ(Count(host.written, kOk), 1);
    EXPECT_EQ(Count(host.written, "hello"), 1);
    EXPECT_FALSE(host.gone);
}

TEST_F(WsFixture, PausedTransactionCanHoldOffTheIdleTimeout)
{
    answer = false;
    WsTrans *paused = nullptr;
    hook = [&](WsTrans *t, uint32_t ev) {
        if (ev == WS_EVENT_RECV_BODY_OK) {
            paused = t;
            WS_Trans_Pause(t);
            // Holding sets the host's time-out to 0, so no timer cuts a slow plug off. Whoever
            // holds it has to release it: the call with 0 below arms the default once more,
            // exactly one time.
            WS_Conn_HoldTimeout(WS_Trans_GetConn(t), 1);
        }
        return -1;
    };
    Connect();
    host.Feed(Req("GET /slow HTTP/1.1"));
    host.Pump();
    ASSERT_NE(paused, nullptr);
    EXPECT_EQ(host.last_timeout, 0u);
    const int armed = host.timeouts_armed;
    WS_Conn_HoldTimeout(WS_Trans_GetConn(paused), 0);
    EXPECT_EQ(host.timeouts_armed, armed + 1);
    EXPECT_EQ(host.last_timeout, static_cast<uint32_t>(WS_IDLE_TIMEOUT_DEFAULT));
    Answer(paused);
    WS_Trans_Resume(paused);
    host.Pump();
    EXPECT_EQ(Count(host.written, kOk), 1);
}

TEST_F(WsFixture, PausedTransactionIgnoresIoUntilResumed)
{
    answer = false;
    WsTrans *paused = nullptr;
    hook = [&](WsTrans *t, uint32_t ev) {
        if (ev == WS_EVENT_RECV_HEAD_OK) {
            paused = t;
            WS_Trans_Pause(t);
        }
        return -1;
    };
    Connect();
    host.Feed("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n");
    host.FeedCode(-11);
    host.Feed("abcd");
    host.Pump();
    ASSERT_NE(paused, nullptr);
    // A read event delivered although none was asked for must do nothing: it returns 0 and leaves
    // "abcd" queued.
    EXPECT_EQ(host.Deliver(WS_CONN_READ), 0);
    EXPECT_EQ(host.reads.size(), 1u) << "nothing read while paused";
    // Turned on only now, so the fixture replies once Resume has let the body be read.
    answer = true;
    WS_Trans_Resume(paused);
    host.Pump();
    EXPECT_EQ(Count(host.written, kOk), 1);
}

// The request is complete and the plug neither answers nor pauses, so no event is due and only the
// time-out can end the connection. It closes without a 408, since that is for requests cut short.
TEST_F(WsFixture, HandlerThatNeverRepliesIsClosedByIdleEvent)
{
    answer = false;
    Connect();
    host.Feed(Req("GET / HTTP/1.1"));
    host.Pump();
    EXPECT_FALSE(host.gone);
    EXPECT_EQ(host.interest, 0u);
    EXPECT_NE(host.RaiseTimeout(), 0);
    EXPECT_TRUE(host.gone);
    EXPECT_EQ(host.closes, 1);
    EXPECT_TRUE(host.written.empty());
}

TEST_F(WsFixture, IdleConnectionClosedByTimeoutWithFreshTransaction)
{
    Connect();
    EXPECT_EQ(host.last_timeout, 10u);
    EXPECT_EQ(host.interest, WS_CONN_READ);
    host.RaiseTimeout();
    EXPECT_TRUE(host.gone);
    // Not a byte was received, yet the transaction made for the connection must still get its one
    // destroy event.
    EXPECT_EQ(destroy_total, 1);
}

// Every write renews the idle time-out: a reply going out slowly is never
// cut while its pieces keep coming, and the connection ends once it has been
// idle for the whole time-out, after the reply or between requests. The
// host's timer is not armed again for each write.
TEST_F(WsFixture, IdleTimeOutClosesOnlyAnIdleConnection)
{
    reply_body = std::string(5000, 'r');
    Connect();
    host.Feed(Req("GET / HTTP/1.1"));
    host.FeedCode(-11);
    // Lets each round write at most 1000 bytes and then blocks. The first round and the three
    // below send at most 4000 bytes, so the reply with its 5000-byte body is still unfinished when
    // the long wait comes.
    host.write_limits = {1000, -11};
    host.Pump();
    const int armed = host.timeouts_armed;
    for (int i = 0; i < 3; i++) {
        // 9 s is within the 10 s since the last write. The three rounds add up to 27 s, which the
        // connection survives only because each write moves its end.
        ASSERT_EQ(host.TimerFiresAfter(9000), 0) << "the last write was 9 s ago";
        const size_t before = host.written.size();
        host.Unblock();
        host.write_limits = {1000, -11};
        host.Pump();
        ASSERT_GT(host.written.size(), before);
    }
    EXPECT_EQ(host.timeouts_armed, armed + 3) << "armed again only when it fired early";
    EXPECT_NE(host.TimerFiresAfter(10100), 0) << "idle for 10.1 s in the middle of the reply";
    EXPECT_TRUE(host.gone);

    host = WsFakeHost{};
    reply_body = "hello";
    Connect();
    host.Feed(Req("GET / HTTP/1.1"));
    host.Pump();
    EXPECT_EQ(Count(host.written, kOk), 1);
    ASSERT_EQ(host.TimerFiresAfter(9900), 0);
    host.Feed(Req("GET /again HTTP/1.1"));
    host.Pump();
    EXPECT_EQ(Count(host.written, kOk), 2);
    // 19.8 s have passed since the first reply but only 9.9 s since the second. The next 200 ms
    // make 10.1 s and end it.
    ASSERT_EQ(host.TimerFiresAfter(9900), 0) << "the second request renewed it";
    EXPECT_NE(host.TimerFiresAfter(200), 0);
    EXPECT_TRUE(host.gone);
    EXPECT_EQ(host.closes, 1);
}

TEST_F(WsFixture, ZeroContentLengthWithQueuedBodySendsNoBody)
{
    answer = false;
    hook = [](WsTrans *t, uint32_t ev) {
        if (ev == WS_EVENT_RECV_BODY_OK) {
            WS_Trans_AppendString(t, "never");
            HTTP_SetContentLength(WS_Trans_GetRespHead(t), 5);
            // The last argument 1 asks for a reply without a body, and it wins over what was set
            // before: the queued "never" is not sent, and the plug's length of 5 is replaced, not
            // joined, by a length of 0.
            WS_Trans_SetStatus(t, 2, 1);
        }
        return -1;
    };
    Connect();
    host.Feed(Req("GET / HTTP/1.1"));
    host.Pump();
    EXPECT_EQ(host.written.find("never"), std::string::npos);
    EXPECT_EQ(Count(host.written, kOk), 1);
    EXPECT_EQ(Count(host.written, "Content-Length"), 1) << host.written;
    EXPECT_NE(host.written.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(host.written.substr(host.written.size() - 4), "\r\n\r\n");
}

TEST_F(WsFixture, EmptyQueuedBufferCountsAsWritten)
{
    answer = false;
    hook = [](WsTrans *t, uint32_t ev) {
        if (ev == WS_EVENT_RECV_BODY_OK) {
            HTTP_SetContentLength(WS_Trans_GetRespHead(t), 2);
            // An empty buffer ahead of "ok" must be passed over. Taking its zero written bytes for
            // a blocked connection would stall the reply before the two bytes its head announces.
            MBuf *empty = MBUF_Create(2, 0);
            WS_Trans_AppendMbuf(t, empty);
            WS_Trans_AppendMbuf(t, MBUF_CreateFromBuf(0, "ok", 2, 2));
            WS_Trans_EndBody(t);
            WS_Trans_SetStatus(t, 2, 0);
        }
        return -1;
    };
    Connect();
    host.Feed(Req("GET / HTTP/1.1"));
    host.Pump();
    EXPECT_EQ(host.written.substr(host.written.size() - 6), "\r\n\r\nok");
    EXPECT_EQ(host.interest, WS_CONN_READ);
}

TEST_F(WsFixture, BodyBuiltOnBuildBodyEvents)
{
    answer = false;
    int parts = 0;
    hook = [&](WsTrans *t, uint32_t ev) {
        // The last argument 0 says a body is to follow. None is queued yet, so the connection asks
        // for it with BuildBody events.
        if (ev == WS_EVENT_RECV_BODY_OK) WS_Trans_SetStatus(t, 2, 0);
        if (ev == WS_EVENT_BUILD_BODY) {
            // Each event adds one part and the third also ends the body. The bound of 3 keeps a
            // further event from adding anything.
            if (++parts <= 3) WS_Trans_AppendString(t, "part;");
            if (parts == 3) WS_Trans_EndBody(t);
        }
        return -1;
    };
    Connect();
    host.Feed(Req("GET / HTTP/1.1"));
    host.Pump();
    EXPECT_NE(host.written.find("\r\n\r\npart;part;part;"), std::string::npos);
    // Without a length the reply cannot mark its end but by closing; the
    // connection plug sets that, here the request asked for keep-alive.
    EXPECT_FALSE(host.gone);
}

// A head held for the first body bytes goes out alone whenever those are
// not there yet: the plug waits, fails, takes the connection or writes the
// body on its own through the transaction.
struct HeldCase {
    // The result decides what the held head is followed by: a plug that waits gets its body sent
    // later, one that fails or takes the connection leaves the head alone on the wire.
    const char *name;
    int build_result;  // of the plug on the first BuildBody
    bool gone;
    // Has a default, so the rows where the plug writes nothing can leave it out.
    bool writes = false;  // the plug writes "body" itself and ends the body
};

class WsHeld : public WsFixture, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(WsHeld, HeadIsWrittenBeforeTheBodyIsThere)
{
    const HeldCase &c = GetParam();
    answer = false;
    WsTrans *waiting = nullptr;
    int builds = 0;
    hook = [&](WsTrans *t, uint32_t ev) {
        if (ev == WS_EVENT_RECV_BODY_OK) {
            HTTP_SetContentLength(WS_Trans_GetRespHead(t), 4);
            WS_Trans_SetStatus(t, 2, 0);
        }
        // builds is counted up only on BuildBody, because && stops at the first false part. The
        // hook decides on the first such event and returns -1 on later ones.
        if (ev == WS_EVENT_BUILD_BODY && builds++ == 0) {
            waiting = t;
            if (c.writes) {
                // Writes past the queue, so the held head has to go out first. The checks below
                // want the status line at the start and "body" right after the blank line.
                EXPECT_EQ(WS_Trans_Write(t, "body", 4), 4);
                WS_Trans_EndBody(t);
            }
            return c.build_result;
        }
        return -1;
    };
    Connect();
    host.Feed(Req("GET / HTTP/1.1"));
    host.Pump();
    EXPECT_EQ(host.written.rfind(kOk, 0), 0u) << host.written;
    if (!c.writes) {
        EXPECT_EQ(host.written.substr(host.written.size() - 4), "\r\n\r\n");
    }
    EXPECT_EQ(host.gone, c.gone);
    EXPECT_EQ(host.detaches, c.build_result == WS_PLUG_INHERIT ? 1 : 0);
    // Once the connection is gone the saved transaction must not be used any more, so these cases
    // stop here.
    if (c.gone) return;
    ASSERT_NE(waiting, nullptr);
    if (c.writes) {
        EXPECT_EQ(host.written.substr(host.written.size() - 8), "\r\n\r\nbody");
        return;
    }
    // The body arrives from outside any event. The head was sent long before, so only these 4
    // bytes, as announced, are added.
    WS_Trans_AppendString(waiting, "body");
    WS_Trans_EndBody(waiting);
    host.Pump();
    EXPECT_EQ(host.written.substr(host.written.size() - 8), "\r\n\r\nbody");
}

const HeldCase kHeld[] = {
    {"PlugWaits", WS_PLUG_BREAK, false},
    {"PlugFails", WS_PLUG_ERROR, true},
    {"PlugTakesConnection", WS_PLUG_INHERIT, true},
    {"PlugWritesOnItsOwn", WS_PLUG_BREAK, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, WsHeld, ::testing::ValuesIn(kHeld),
                         [](const ::testing::TestParamInfo<HeldCase> &i) { return std::string(i.param.name); });

// Even a transaction whose Create event failed gets its destroy event, once, and the client gets
// no reply.
TEST_F(WsFixture, FailedCreationClosesConnection)
{
    hook = [](WsTrans *, uint32_t ev) { return ev == WS_EVENT_CREATE ? WS_PLUG_ERROR : -1; };
    Connect();
    host.Feed(Req("GET / HTTP/1.1"));
    host.Pump();
    EXPECT_TRUE(host.gone);
    EXPECT_EQ(host.closes, 1);
    EXPECT_EQ(destroy_total, 1);
    EXPECT_TRUE(host.written.empty());
}

// An error closes the connection, while an inherit hands it over open. Both end the exchange and
// count as gone for the host.
struct EndCase {
    const char *name;
    uint32_t event;  // the event whose answer ends the exchange
    int result;
};

class WsEnd : public WsFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WsEnd, DestoryOnceAndConnectionHandled)
{
    const EndCase c = GetParam();
    hook = [&](WsTrans *, uint32_t ev) { return ev == c.event ? c.result : -1; };
    Connect();
    // The request needs a body: without one the RecvBody event is not raised, and the ErrorOnBody
    // case would never trigger.
    host.Feed(Req("POST / HTTP/1.1", "", "body"));
    host.Pump();
    EXPECT_TRUE(host.gone);
    EXPECT_EQ(destroy_total, 1);
    if (c.result == WS_PLUG_INHERIT) {
        EXPECT_EQ(host.closes, 0) << "a taken connection stays open";
        EXPECT_EQ(host.detaches, 1);
        // On the head event the taking over must also show in the result the host gets back; for
        // the later event only the detach is checked.
        if (c.event == WS_EVENT_RECV_HEAD_OK) {
            EXPECT_EQ(host.last_result, RC_ALREADY_PROCESSED);
        }
    } else {
        EXPECT_EQ(host.closes, 1);
    }
    // Holds even for the error before the reply's head is built, so nothing of a reply may leave
    // ahead of that event.
    EXPECT_TRUE(host.written.empty());
}

const EndCase kEnds[] = {
    {"ErrorOnHead", WS_EVENT_RECV_HEAD_OK, WS_PLUG_ERROR},
    {"ErrorOnBody", WS_EVENT_RECV_BODY, WS_PLUG_ERROR},
    {"ErrorOnComplete", WS_EVENT_RECV_BODY_OK, WS_PLUG_ERROR},
    {"ErrorOnPreBuildHead", WS_EVENT_PRE_BUILD_HEAD, WS_PLUG_ERROR},
    {"InheritOnHead", WS_EVENT_RECV_HEAD_OK, WS_PLUG_INHERIT},
    {"InheritOnComplete", WS_EVENT_RECV_BODY_OK, WS_PLUG_INHERIT},
};

INSTANTIATE_TEST_SUITE_P(Cases, WsEnd, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<EndCase> &i) { return std::string(i.param.name); });

// Calls the request functions inside the head event, while the transaction is alive, and copies
// the results into strings that outlive it.
TEST_F(WsFixture, RequestApi)
{
    answer = false;
    std::string path, cookie, q, merged;
    hook = [&](WsTrans *t, uint32_t ev) {
        if (ev != WS_EVENT_RECV_HEAD_OK) return -1;
        // The path is left as sent, with %20 not decoded and the query cut off. The query's
        // arguments are decoded: x=1+2 gives "1 2".
        path = WS_Trans_GetPath(t);
        MimeParam *c = MIME_GetNext(WS_Trans_GetCookies(t), nullptr);
        cookie = c ? std::string(c->name) + "=" + c->value : "";
        MimeParam *a = MIME_GetNext(WS_Trans_GetQueryArgs(t), nullptr);
        q = a ? std::string(a->name) + "=" + a->value : "";
        // Stands in for a form body, as this GET has none. The parameters are then x from the
        // query and f from the form, 2 in all.
        t->form = MIME_Create();
        MIME_ParseForm(t->form, "f=1");
        MimeList *p1 = WS_Trans_GetParams(t);
        // The second call must return the same list and not merge again. The merge moves the
        // query's entries out, which is why q is read before it and the query's count is 0 after
        // it.
        MimeList *p2 = WS_Trans_GetParams(t);
        EXPECT_EQ(p1, p2);
        EXPECT_EQ(p1->count, 2u);
        EXPECT_EQ(WS_Trans_GetQueryArgs(t)->count, 0u);
        EXPECT_EQ(WS_Trans_SetInt(t, "n", 7), 0);
        EXPECT_EQ(WS_Trans_GetInt(t, "n"), 7);
        // A missing name reads as 0, just like a stored 0, so the value alone does not tell the
        // two apart.
        EXPECT_EQ(WS_Trans_GetInt(t, "absent"), 0);
        EXPECT_NE(WS_Trans_Calloc(t, 64), nullptr);
        // The braces turn both results into int, since a lambda without a declared return type
        // needs one type in all its returns. If the redirect fails, the error ends the exchange
        // and the 302 check fails.
        return WS_Trans_Redirect(t, "/next") == 0 ? int{WS_PLUG_CONTINUE} : int{WS_PLUG_ERROR};
    };
    Connect();
    host.Feed(Req("GET /a%20b?x=1+2 HTTP/1.1", "Cookie: domain=d1; s=2\r\n"));
    host.Pump();
    EXPECT_EQ(path, "/a%20b");
    EXPECT_EQ(cookie, "domain=d1");
    EXPECT_EQ(q, "x=1 2");
    EXPECT_EQ(host.written.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << host.written;
    EXPECT_NE(host.written.find("Location: /next\r\n"), std::string::npos);
}

TEST(WsTrace, MasksSecrets)
{
    std::string head = "GET /login?user=bob&Password=hunter2&apiTOKEN=t0k&x=1 HTTP/1.1\r\n"
                       "Host: h\r\nCookie: userid=abc; domain=d\r\nauthorization: Basic Ym9iOnB3\r\n"
                       "Proxy-Authorization: Basic eA==\r\n  folded-secret\r\nAccept: */*\r\n\r\n";
    // Masks in place within the given length. Names are matched in any case, as "apiTOKEN" and
    // "authorization" show, and a folded line is masked along with the field it continues.
    WS_MaskHeadForTrace(head.data(), static_cast<uint32_t>(head.size()));
    for (const char *secret : {"hunter2", "t0k", "abc", "Ym9iOnB3", "eA==", "folded-secret", "domain=d"})
        EXPECT_EQ(head.find(secret), std::string::npos) << secret;
    // Masking must leave the trace usable: harmless values stay, and so do the names of the masked
    // fields and arguments.
    for (const char *kept : {"user=bob", "x=1", "Host: h", "Accept: */*", "Cookie: ", "Password="})
        EXPECT_NE(head.find(kept), std::string::npos) << kept;
}

TEST(WsTrace, PacketTraceGoesThroughMask)
{
    // Masking on a short head cut at any point must stay inside it.
    const std::string full = "GET /?pass=1 HTTP/1.1\r\nCookie: a=b\r\n\r\n";
    // Runs from the empty head to the full one, so cuts fall inside "pass=", inside "Cookie:" and
    // between CR and LF. Each round takes a new copy, because masking changes the bytes it is
    // given.
    for (size_t n = 0; n <= full.size(); n++) {
        std::string s = full.substr(0, n);
        WS_MaskHeadForTrace(s.data(), static_cast<uint32_t>(s.size()));
        EXPECT_EQ(s.size(), n);
    }
}

}  // namespace
