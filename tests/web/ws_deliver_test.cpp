/*
 * Feeds raw requests to a fake host whose instance runs the Context and Deliver plugs, and checks
 * which rule's handler gets each request and how its body arrives. A test adds rules to the
 * context's list, then pumps a request through. The handler notes what it saw in the global g_seen
 * and answers "rule" plus its letter, while "hello" means the request went past the rules. Since
 * g_seen outlives an exchange, it has to be reset before a test compares a second event list.
 */
#include "web/ws_deliver.h"
#include "web/ws_vhost.h"
#include "ws_test_plug.h"
#include "base/err_utl.h"

#include <string>
#include <vector>

namespace {

// Handlers are plain function pointers with no user data, so what they see goes into this one
// global. SetUp resets it for each test.
struct Seen {
    std::vector<std::string> events;  // "<rule>:<event>"
    std::vector<uint32_t> pieces;     // stream pieces taken
    std::string form_a;               // value of "a" at RecvBodyOK
    bool had_recv_buf = false;
    int result = 0;  // what the handlers return at RecvBodyOK
} g_seen;

// Each letter makes a separate function with its own address, so one body serves many rules and
// the reply tells which was chosen.
template <char Name>
int Handler(WsTrans *t, uint32_t ev)
{
    g_seen.events.push_back(std::string(1, Name) + ":" + WS_EventName(ev));
    if (ev == WS_EVENT_RECV_BODY) {
        // Taking the piece off the request makes the handler its owner, so it reads the length
        // first and then frees the buffer.
        if (MBuf *m = WS_Trans_TakeRecvBuf(t)) {
            g_seen.pieces.push_back(MBUF_GetLength(m));
            MBUF_Free(m);
        }
    }
    if (ev != WS_EVENT_RECV_BODY_OK) return 0;
    if (const char *a = MIME_GetValue(WS_Trans_GetParams(t), "a")) g_seen.form_a = a;
    g_seen.had_recv_buf = t->recv_buf != nullptr;
    // A non-zero result returns before any reply is built, so the tests that set one see the
    // effect of the result alone.
    if (g_seen.result != 0) return g_seen.result;
    const std::string body = std::string("rule ") + Name;
    // The length is set before the text is appended: "rule p" gives 6.
    HTTP_SetContentLength(WS_Trans_GetRespHead(t), body.size());
    WS_Trans_AppendString(t, body.c_str());
    WS_Trans_EndBody(t);
    WS_Trans_SetStatus(t, 2, 0);
    return 0;
}

// Predicate for WS_DELIVER_TEST rules: 1 takes the request, 0 passes it by. A missing path counts
// as no match, and a capital T does not match.
int TestHasT(WsTrans *t)
{
    const char *p = WS_Trans_GetPath(t);
    return p && strchr(p, 't') ? 1 : 0;
}

// The Context and Deliver plugs in front of the fixture's plug, which
// answers "hello" to whatever no rule takes; one vhost with one context.
class WsDeliver : public WsFixture {
protected:
    WsDeliverList *list = nullptr;
    WsContext *ctx = nullptr;

    void SetUp() override
    {
        WsFixture::SetUp();
        ASSERT_EQ(WS_Event_RegPlug(ins, "Context"), 0);
        ASSERT_EQ(WS_Event_RegPlug(ins, "Deliver"), 0);
        WsVhost *vhost = WS_Vhost_Create(ins, "");
        ctx = WS_Context_Create(vhost, "only");
        list = WS_Deliver_CreateList();
        ASSERT_NE(list, nullptr);
        // The context refers to this same list, so rules a test adds later still apply to its
        // requests.
        WS_Context_SetDeliver(ctx, list);
        g_seen = Seen{};
        Connect();
    }

    void TearDown() override
    {
        WsFixture::TearDown();
        // The context still points at the list while the base fixture shuts down, so the list must
        // be destroyed last.
        WS_Deliver_DestroyList(list);
    }

    // The body the exchange answered ("" when the connection closed silently).
    std::string Ask(const std::string &request)
    {
        // Old output is dropped first, otherwise the search below would find the head of an
        // earlier answer.
        host.written.clear();
        host.Feed(request);
        host.FeedCode(-11);
        host.Pump();
        const size_t at = host.written.find("\r\n\r\n");
        // The 4 skips the blank line's "\r\n\r\n". An empty body also gives "", so tests expecting
        // that check the host's state as well.
        return at == std::string::npos ? std::string() : host.written.substr(at + 4);
    }
};

TEST_F(WsDeliver, KindTable)
{
    ASSERT_EQ(WS_Deliver_AddRule(list, 10, WS_DELIVER_PATH, "/api", Handler<'p'>, 0), 0);
    ASSERT_EQ(WS_Deliver_AddRule(list, 10, WS_DELIVER_EXT, "cgi", Handler<'e'>, 0), 0);
    ASSERT_EQ(WS_Deliver_AddRule(list, 10, WS_DELIVER_METHOD, "PUT", Handler<'m'>, 0), 0);
    ASSERT_EQ(WS_Deliver_AddRule(list, 10, WS_DELIVER_PREFIX, "/app/", Handler<'x'>, 0), 0);
    ASSERT_EQ(WS_Deliver_AddRule(list, 10, WS_DELIVER_REFERER, "/from", Handler<'r'>, 0), 0);
    ASSERT_EQ(WS_Deliver_AddRule(list, 10, WS_DELIVER_QUERY, "k", Handler<'q'>, 0), 0);
    ASSERT_EQ(WS_Deliver_AddRule(list, 10, WS_DELIVER_COOKIE, "sid", Handler<'c'>, 0), 0);
    // The key is passed as a data pointer: text for the other kinds, a function here, hence the
    // cast. Priority 20 puts this rule behind the others.
    ASSERT_EQ(WS_Deliver_AddRule(list, 20, WS_DELIVER_TEST, reinterpret_cast<const void *>(TestHasT), Handler<'t'>, 0),
              0);
    struct Case {
        const char *line;
        const char *fields;
        const char *body;  // "hello": no rule took it
    };
    const Case cases[] = {
        {"GET /api HTTP/1.1", "", "rule p"},
        {"GET /API HTTP/1.1", "", "rule p"},
        {"GET /api?x=1 HTTP/1.1", "", "rule p"},
        {"GET /api/ HTTP/1.1", "", "hello"},
        {"GET /a.CGI HTTP/1.1", "", "rule e"},
        {"GET /a.cgi/b HTTP/1.1", "", "hello"},
        {"GET /a.cgix HTTP/1.1", "", "hello"},
        {"PUT /z HTTP/1.1", "Content-Length: 0\r\n", "rule m"},
        {"GET /z HTTP/1.1", "", "hello"},
        {"GET /APP/z HTTP/1.1", "", "rule x"},
        {"GET /ap HTTP/1.1", "", "hello"},
        {"GET /z HTTP/1.1", "Referer: http://h.example:81/from/page?q=1\r\n", "rule r"},
        {"GET /z HTTP/1.1", "Referer: /FROM\r\n", "rule r"},
        {"GET /z HTTP/1.1", "Referer: http://h.example\r\n", "hello"},
        {"GET /z?k=1 HTTP/1.1", "", "rule q"},
        {"GET /z?K=1 HTTP/1.1", "", "hello"},
        {"GET /z HTTP/1.1", "Cookie: a=1; sid=2\r\n", "rule c"},
        {"GET /z HTTP/1.1", "Cookie: SID=2\r\n", "hello"},
        {"GET /zt HTTP/1.1", "", "rule t"},
    };
    // The cases share the connection opened in SetUp, so each answer must also leave it ready for
    // the next request.
    for (const Case &c : cases) {
        EXPECT_EQ(Ask(std::string(c.line) + "\r\nHost: x\r\n" + c.fields + "\r\n"), c.body)
            << c.line << " " << c.fields;
    }
}

TEST_F(WsDeliver, DuplicatesPrioritiesAndHandlerlessRules)
{
    ASSERT_EQ(WS_Deliver_AddRule(list, 10, WS_DELIVER_PATH, "/a", Handler<'1'>, 0), 0);
    // A duplicate is the same kind and key, whatever its priority or handler. Keys compare without
    // case here, even for queries, so "k" and "K" cannot both be listed although matching tells
    // them apart.
    EXPECT_EQ(WS_Deliver_AddRule(list, 5, WS_DELIVER_PATH, "/A", Handler<'2'>, 0), RC_ALREADY_EXIST);
    ASSERT_EQ(WS_Deliver_AddRule(list, 5, WS_DELIVER_QUERY, "k", Handler<'2'>, 0), 0);
    EXPECT_EQ(WS_Deliver_AddRule(list, 5, WS_DELIVER_QUERY, "K", Handler<'2'>, 0), RC_ALREADY_EXIST);
    EXPECT_EQ(WS_Deliver_AddRule(list, 5, WS_DELIVER_TEST, reinterpret_cast<const void *>(TestHasT), nullptr, 0), 0);
    // Predicates are compared by address, so another priority does not make this a new rule.
    EXPECT_EQ(WS_Deliver_AddRule(list, 6, WS_DELIVER_TEST, reinterpret_cast<const void *>(TestHasT), nullptr, 0),
              RC_ALREADY_EXIST);
    EXPECT_EQ(WS_Deliver_AddRule(list, 5, 8, "x", Handler<'2'>, 0), RC_BAD_PARAMS);
    EXPECT_EQ(WS_Deliver_AddRule(nullptr, 5, WS_DELIVER_PATH, "/x", Handler<'2'>, 0), -11);

    // Equal priorities: the rule added later is tried first.
    ASSERT_EQ(WS_Deliver_AddRule(list, 10, WS_DELIVER_PREFIX, "/a", Handler<'3'>, 0), 0);
    EXPECT_EQ(Ask("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"), "rule 3");
    // A lower priority goes first whatever the order of adding.
    EXPECT_EQ(Ask("GET /a?k=1 HTTP/1.1\r\nHost: x\r\n\r\n"), "rule 2");
    // The first match has no handler: nothing matches, the later rules are
    // not tried and the request goes on to the next plug.
    EXPECT_EQ(Ask("GET /at HTTP/1.1\r\nHost: x\r\n\r\n"), "hello");
    // The path, query, test and prefix rules; refused additions leave the count alone.
    EXPECT_EQ(list->count, 4u);
}

TEST_F(WsDeliver, CollectedFormUpToTheLimit)
{
    ASSERT_EQ(WS_Deliver_AddRule(list, 1, WS_DELIVER_PATH, "/f", Handler<'f'>, WS_DELIVER_COLLECT_FORM), 0);
    // With "a=" in front this makes 2048 bytes, the largest form that is still collected.
    const std::string value(2046, 'v');
    host.Feed("POST /f?b=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n");
    host.FeedPieces("a=" + value, 700);
    host.Pump();
    EXPECT_NE(host.written.find("rule f"), std::string::npos) << host.written.substr(0, 200);
    EXPECT_EQ(g_seen.form_a, value);
    // A collected form reaches the handler as one finished body: it hears neither the head nor the
    // separate pieces.
    EXPECT_EQ(g_seen.events, (std::vector<std::string>{"f:RecvBodyOK", "f:Destory"}));
    EXPECT_FALSE(host.gone);

    // The same form chunked, pieces cut anywhere, reaches the handler the same.
    g_seen = Seen{};
    host.written.clear();
    host.Feed("POST /f?b=2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunks hold 3 bytes ("a=v") and 0x7fd = 2045 bytes, again 2048 together. The chunk
    // extension "n=v" and the trailer must not end up in the form, and the 333-byte cuts ignore
    // chunk borders.
    host.FeedPieces("3;n=v\r\na=v\r\n7fd\r\n" + value.substr(1) + "\r\n0\r\nX-T: 1\r\n\r\n", 333);
    host.Pump();
    EXPECT_NE(host.written.find("rule f"), std::string::npos) << host.written.substr(0, 200);
    EXPECT_EQ(g_seen.form_a, value);
    EXPECT_EQ(g_seen.events, (std::vector<std::string>{"f:RecvBodyOK", "f:Destory"}));
    // What follows a chunked body cannot be told from it: the connection ends.
    EXPECT_TRUE(host.gone);

    // One byte more, declared or chunked: refused with 413 before the
    // handler hears of it, and the connection ends.
    const std::string over[] = {"Content-Length: 2049\r\n\r\na=" + value + "w",
                                "Transfer-Encoding: chunked\r\n\r\n801\r\na=" + value + "w\r\n0\r\n\r\n"};
    for (const std::string &rest : over) {
        SCOPED_TRACE(rest.substr(0, 30));
        // The previous connection has ended by now, so the host can be replaced; a new connection
        // is then needed.
        host = WsFakeHost{};
        g_seen = Seen{};
        Connect();
        host.Feed("POST /f HTTP/1.1\r\nHost: x\r\n");
        host.FeedPieces(rest, 700);
        host.Pump();
        EXPECT_TRUE(host.gone);
        // Found at position 0, so nothing was sent ahead of the refusal.
        EXPECT_EQ(host.written.rfind("HTTP/1.1 413 Request Entity Too Large\r\n", 0), 0u) << host.written;
        EXPECT_NE(host.written.find("Connection: close\r\n"), std::string::npos) << host.written;
        // The list may also be empty: the handler may hear of the end of the request, but of
        // nothing before it.
        for (const std::string &e : g_seen.events) EXPECT_EQ(e, "f:Destory");
    }
}

TEST_F(WsDeliver, StreamedPiecesAndDroppedBodies)
{
    ASSERT_EQ(WS_Deliver_AddRule(list, 1, WS_DELIVER_PATH, "/s", Handler<'s'>, WS_DELIVER_STREAM_BODY), 0);
    ASSERT_EQ(WS_Deliver_AddRule(list, 1, WS_DELIVER_PATH, "/d", Handler<'d'>, WS_DELIVER_DROP_BODY), 0);
    ASSERT_EQ(WS_Deliver_AddRule(list, 1, WS_DELIVER_PATH, "/k", Handler<'k'>, 0), 0);
    host.Feed("POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
    host.FeedPieces(std::string(5000, 'b'), 900);
    host.Pump();
    EXPECT_NE(host.written.find("rule s"), std::string::npos);
    ASSERT_GE(g_seen.pieces.size(), 2u);
    uint32_t total = 0;
    for (size_t i = 0; i < g_seen.pieces.size(); i++) {
        // Arrivals are gathered to at least 2048 bytes before the handler gets them. At 900 bytes
        // each, two make 1800 and are not enough, while three make 2700. The last piece is
        // whatever remains.
        if (i + 1 < g_seen.pieces.size()) {
            EXPECT_GE(g_seen.pieces[i], 2048u);
        }
        total += g_seen.pieces[i];
    }
    // The sum shows that no byte was lost or delivered twice.
    EXPECT_EQ(total, 5000u);
    EXPECT_EQ(g_seen.events.front(), "s:RecvHeadOK");
    EXPECT_EQ(g_seen.events.back(), "s:Destory");

    // Dropped: the handler sees no body; without a flag it stays for it.
    g_seen = Seen{};
    EXPECT_EQ(Ask("POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"), "rule d");
    EXPECT_FALSE(g_seen.had_recv_buf);
    EXPECT_EQ(g_seen.events, (std::vector<std::string>{"d:RecvBodyOK", "d:Destory"}));
    EXPECT_EQ(Ask("POST /k HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"), "rule k");
    // The handler sets this anew at each RecvBodyOK, so the value left by "/d" does not matter.
    EXPECT_TRUE(g_seen.had_recv_buf);
}

TEST_F(WsDeliver, HandlerResults)
{
    ASSERT_EQ(WS_Deliver_AddRule(list, 1, WS_DELIVER_PATH, "/h", Handler<'h'>, WS_DELIVER_COLLECT_FORM), 0);
    // 2 (what the CGIs return for a request they refuse) closes silently.
    g_seen.result = 2;
    EXPECT_EQ(Ask("GET /h HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    EXPECT_TRUE(host.gone);
    EXPECT_EQ(host.closes, 1);
    // The handler still gets Destory after its refusal, so it can release what it holds for the
    // request.
    EXPECT_EQ(g_seen.events, (std::vector<std::string>{"h:RecvBodyOK", "h:Destory"}));
}

TEST_F(WsDeliver, HandlerTakesTheConnection)
{
    ASSERT_EQ(WS_Deliver_AddRule(list, 1, WS_DELIVER_PATH, "/i", Handler<'i'>, 0), 0);
    // Result 1 detaches the host connection instead of closing it, where 2 would close it.
    g_seen.result = 1;
    EXPECT_EQ(Ask("GET /i HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    EXPECT_EQ(host.detaches, 1);
    EXPECT_EQ(host.closes, 0) << "the host connection is the handler's now";
}

// Answers as the web APIs do: its own JSON type, which no plug may replace.
int JsonApi(WsTrans *t, uint32_t ev)
{
    if (ev != WS_EVENT_RECV_BODY_OK) return 0;
    static const char kText[] = "{\"result\":\"Success\"}";
    HttpHead *resp = WS_Trans_GetRespHead(t);
    // The size without the terminating null is 20, the Content-Length checked in
    // JsonRepliesKeepTheirType.
    HTTP_SetContentLength(resp, sizeof(kText) - 1);
    HTTP_SetHeadField(resp, "Content-Type", "application/json");
    WS_Trans_AppendString(t, kText);
    WS_Trans_EndBody(t);
    WS_Trans_SetStatus(t, 2, 0);
    return 0;
}

TEST_F(WsDeliver, JsonRepliesKeepTheirType)
{
    // This plug sets reply types, so it is the one that could overwrite or repeat the handler's
    // own.
    ASSERT_EQ(WS_Event_RegPlug(ins, "ContentType"), 0);
    ASSERT_EQ(WS_Deliver_AddRule(list, 1, WS_DELIVER_EXT, "cgi", JsonApi, WS_DELIVER_COLLECT_FORM), 0);
    EXPECT_EQ(Ask("POST /webapi.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\ndo=x"), "{\"result\":\"Success\"}");
    EXPECT_TRUE(Has(host.written, "Content-Type: application/json\r\n")) << host.written;
    EXPECT_TRUE(Has(host.written, "Content-Length: 20\r\n")) << host.written;
    EXPECT_TRUE(Has(host.written, "HTTP/1.1 200 OK\r\n")) << host.written;
    // One field in all: the plug did not add a second type beside the handler's.
    EXPECT_EQ(Count(host.written, "Content-Type"), 1);
}

TEST(WsDeliverNoRequest, SetHandlerAndMatchWithoutContext)
{
    // A zeroed request has no context and so no rules. Setting a handler on it gives RC_NOT_FOUND,
    // a null request gives -1, and matching returns null for both.
    WsTrans t{};
    EXPECT_EQ(WS_Deliver_SetHandler(nullptr, Handler<'a'>), -1);
    EXPECT_EQ(WS_Deliver_SetHandler(&t, Handler<'a'>), RC_NOT_FOUND);
    EXPECT_EQ(WS_Deliver_Match(&t), nullptr);
    EXPECT_EQ(WS_Deliver_Match(nullptr), nullptr);
}

}  // namespace
