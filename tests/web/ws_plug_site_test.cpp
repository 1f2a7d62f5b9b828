/*
 * Checks the plugs that decide where a request belongs: they find the vhost by the Host field,
 * choose the context by cookie, redirect to the index page, run the command page and fill in the
 * content type. The fixture registers them on one instance with the test plug, whose "hello" body
 * marks a request that got through. Get sends a request on the single connection and returns the
 * raw reply, in which the tests look for status and fields. Most tests create their own contexts
 * first, since their number decides whether a cookie is needed.
 */
#include "web/ws_plug_site.h"
#include "web/ws_vhost.h"
#include "ws_test_plug.h"

namespace {

// The site plugs in front of the test plug, which answers whatever passes.
class WsSite : public WsFixture {
protected:
    WsVhost *vhost = nullptr;

    void SetUp() override
    {
        WsFixture::SetUp();
        for (const char *n : {"WsCmd", "SetContext", "Context", "Index", "ContentType", "ConectionType"})
            ASSERT_EQ(WS_Event_RegPlug(ins, n), 0);
        vhost = WS_Vhost_Create(ins, "site.example");
        Connect();
    }

    // The default Host carries a port although the vhost is named "site.example", so nearly all
    // tests here also rely on the port being left out of the match.
    std::string Get(const std::string &uri, const std::string &fields = "", const char *host_field = "site.example:81")
    {
        host.written.clear();
        host.Feed(uri.empty() ? std::string()
                              : "GET " + uri + " HTTP/1.1\r\nHost: " + host_field + "\r\n" + fields + "\r\n");
        host.FeedCode(-11);
        host.Pump();
        return host.written;
    }
};

TEST_F(WsSite, UnknownHostIsNotFound)
{
    EXPECT_TRUE(Has(Get("/a", "", "other.example"), "404 Not Found")) << host.written;
}

TEST_F(WsSite, ContextChoice)
{
    WsContext *a = WS_Context_Create(vhost, "a");
    WS_Context_Create(vhost, "b");
    WsContext *seen = nullptr;
    // Notes which context the request has when its body is complete. Returning -1 leaves the test
    // plug's own answer in force, so a request that gets this far is answered with 200.
    hook = [&](WsTrans *t, uint32_t ev) {
        if (ev == WS_EVENT_RECV_BODY_OK) seen = t->context;
        return -1;
    };
    // Two contexts and no cookie: the chooser, with the cookie cleared.
    std::string out = Get("/x");
    EXPECT_TRUE(Has(out, "Set-Cookie: domain=; path=/\r\n")) << out;
    EXPECT_TRUE(Has(out, "/index.cgi?url=2f78")) << out;
    // Still null: the chooser's reply was given without the request reaching the test plug with a
    // context.
    EXPECT_EQ(seen, nullptr);
    out = Get("/x", "Cookie: domain=a\r\n");
    EXPECT_TRUE(Has(out, "200 OK")) << out;
    EXPECT_EQ(seen, a);
    // A cookie that is present but has no value does not lead to the chooser; the request goes to
    // the vhost's default context.
    Get("/x", "Cookie: domain=\r\n");
    EXPECT_EQ(seen, WS_Vhost_GetDefaultContext(vhost));
    // A URI of 504 characters keeps its hex; one of 505 becomes "/".
    const std::string u504 = "/" + std::string(503, 'q');
    // Each URI byte becomes two hex digits, "/" being 2f and "q" 71, so 504 bytes give 1008
    // digits. The "\r\n" in the check makes sure that nothing is cut off or added.
    std::string hex = "url=2f";
    for (int i = 0; i < 503; i++) hex += "71";
    EXPECT_TRUE(Has(Get(u504), hex + "\r\n")) << host.written.substr(0, 200);
    EXPECT_TRUE(Has(Get(u504 + "q"), "url=2f\r\n")) << host.written.substr(0, 200);
}

TEST_F(WsSite, IndexRedirectsOnlyTheRoot)
{
    WsContext *c = WS_Context_Create(vhost, "only");
    ASSERT_EQ(WS_Context_SetIndexPage(c, "/index.htm"), 0);
    // The cookie names no existing context, yet with just one in the vhost there is nothing to
    // choose and the redirect follows at once.
    std::string out = Get("/", "Cookie: domain=whatever\r\n");
    EXPECT_TRUE(Has(out, "Location: /index.htm")) << out;
    // The index page itself must pass, or the redirect would lead back to itself for ever.
    out = Get("/index.htm");
    EXPECT_TRUE(Has(out, "200 OK")) << out;
}

TEST_F(WsSite, ConnectionCloseWithoutLengthOrKeepAlive)
{
    WS_Context_Create(vhost, "only");
    EXPECT_FALSE(Has(Get("/a"), "Connection: close"));
    // The field gets here through the fixture's Answer, which copies a "close" from the request
    // into the reply head.
    EXPECT_TRUE(Has(Get("/a", "Connection: close\r\n"), "Connection: close")) << host.written;
}

TEST_F(WsSite, DeletingTheSiteUnderAPausedTransactionIsClean)
{
    WsContext *c = WS_Context_Create(vhost, "only");
    ASSERT_EQ(WS_Context_SetRoot1(c, "/nowhere/"), 0);
    WsTrans *paused = nullptr;
    hook = [&](WsTrans *t, uint32_t ev) -> int {
        // The test for a null paused makes the hook act once; after the resume, events take the
        // usual way.
        if (ev == WS_EVENT_RECV_BODY_OK && !paused) {
            paused = t;
            WS_Trans_Pause(t);
            return WS_PLUG_STOP;
        }
        return -1;
    };
    Get("/a");
    ASSERT_NE(paused, nullptr);
    ASSERT_EQ(paused->context, c);
    // Context and vhost go while the paused transaction still points to the context. The pointer
    // may be read below only because the transaction holds a reference of its own.
    WS_Context_Delete(c);
    WS_Vhost_Delete(vhost);
    EXPECT_STREQ(WS_Context_GetRoot1(paused->context), "/nowhere/");  // still held
    answer = true;
    // The hook stopped the event before the fixture's default answer, so the reply is filled in by
    // hand; it goes out after the resume.
    Answer(paused);
    WS_Trans_Resume(paused);
    host.Pump();
    EXPECT_TRUE(Has(host.written, "200 OK")) << host.written;
}

TEST_F(WsSite, SetContextAndCommandPage)
{
    WS_Context_Create(vhost, "a");
    WS_Context_Create(vhost, "b");
    // The url value is hex: 2f78 is "/x", while an odd number of digits (2f7), other characters
    // (zz), a missing value or a decoded line break (2f0d0a58) all fall back to "/". A domain that
    // decodes to a line break or a ";" sets no cookie, but the redirect is still made. On the
    // command page HEX(6162) gives "ab", in either case of the word, and a value with such
    // characters is dropped.
    const struct {
        const char *uri;
        const char *cookie;    // expected Set-Cookie value, or null for none
        // Null means that no redirect is expected and the reply must be a 200, also where the
        // cookie was refused.
        const char *location;  // expected Location value
    } cases[] = {
        {"/?domain=a&url=2f78", "domain=a; path=/", "/x"},
        {"/?domain=a&url=2f7", "domain=a; path=/", "/"},
        {"/?domain=a&url=zz", "domain=a; path=/", "/"},
        {"/?domain=a", "domain=a; path=/", "/"},
        {"/@?url=2f62", "domain=; path=/", "/b"},
        {"/?domain=a%0d%0aX:1&url=2f78", nullptr, "/x"},
        {"/?domain=a%3bDomain=evil", nullptr, "/"},
        {"/?domain=a&url=2f0d0a58", "domain=a; path=/", "/"},
        {"/__ws_keep__/cmd.cgi?a=Action%3DSetCookie%2CCookieName%3Dk%2CValue%3DHEX(6162)", "k=ab; path=/", nullptr},
        {"/__ws_keep__/cmd.cgi?a=Action%3DSetCookie%2CCookieName%3Dk%2CValue%3Dhex(610d0a)", nullptr, nullptr},
        {"/__ws_keep__/cmd.cgi?a=Action%3DSetCookie%2CCookieName%3Dk%2CValue%3Dx%3bDomain%3Dz", nullptr, nullptr},
        // The server's own cookies are not for links to set: the session,
        // the context, the validation code, in any case or with blanks.
        {"/__ws_keep__/cmd.cgi?a=Action%3DSetCookie%2CCookieName%3Duserid%2CValue%3Dx", nullptr, nullptr},
        {"/__ws_keep__/cmd.cgi?a=Action%3DSetCookie%2CCookieName%3DUserID%2CValue%3Dx", nullptr, nullptr},
        {"/__ws_keep__/cmd.cgi?a=Action%3DSetCookie%2CCookieName%3D%20userid%2CValue%3Dx", nullptr, nullptr},
        {"/__ws_keep__/cmd.cgi?a=Action%3DSetCookie%2CCookieName%3Duserid%09%2CValue%3Dx", nullptr, nullptr},
        {"/__ws_keep__/cmd.cgi?a=Action%3DSetCookie%2CCookieName%3Ddomain%2CValue%3Db", nullptr, nullptr},
        {"/__ws_keep__/cmd.cgi?a=Action%3DSetCookie%2CCookieName%3Duser_vldid%2CValue%3D1", nullptr, nullptr},
        {"/__ws_keep__/cmd.cgi?a=Action%3DSetCookie%2CCookieName%3Du(x)%2CValue%3D1", nullptr, nullptr},
        {"/__ws_keep__/cmd.cgi?a=Action%3DSetCookie%2CCookieName%3Duserid2%2CValue%3D1", "userid2=1; path=/", nullptr},
        {"/__ws_keep__/cmd.cgi?a=Action%3DRedirect2Url%2CUrl%3D/y", nullptr, "/y"},
        {"/__ws_keep__/cmd.cgi", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // The cookie names an existing context, which keeps the chooser out of the way; that one
        // sets a cookie and a redirect of its own and would blur the checks.
        const std::string out = Get(c.uri, "Cookie: domain=a\r\n");
        EXPECT_EQ(Has(out, "Set-Cookie: "), c.cookie != nullptr) << c.uri << "\n" << out;
        if (c.cookie) {
            EXPECT_TRUE(Has(out, std::string("Set-Cookie: ") + c.cookie + "\r\n")) << c.uri << "\n" << out;
        }
        if (c.location) {
            EXPECT_TRUE(Has(out, std::string("Location: ") + c.location + "\r\n")) << c.uri << "\n" << out;
        } else {
            EXPECT_TRUE(Has(out, "200 OK")) << c.uri << "\n" << out;
        }
        EXPECT_FALSE(Has(out, "hello")) << c.uri;  // no later plug answered
    }
}

TEST(WsMime, TypeByExtension)
{
    // Only the part after the last dot counts and its case does not, so "/a.tar.Zip" is a zip. An
    // unknown, empty or absent extension and a null path all give text/html.
    const struct {
        const char *path;
        const char *type;
    } cases[] = {{"/a.JPG", "image/jpeg"},    {"/a.tar.Zip", "application/zip"},
                 {"/a.unknown", "text/html"}, {"/noext", "text/html"},
                 {nullptr, "text/html"},      {"/x.avi", "video/x-msvideo"},
                 {"/x.", "text/html"},        {"/x.css", "text/css"}};
    for (const auto &c : cases) EXPECT_STREQ(WS_MimeType(c.path), c.type) << (c.path ? c.path : "null");
}

TEST_F(WsSite, ContentTypeFromThePath)
{
    WS_Context_Create(vhost, "only");
    // The fixture's Answer sets no type, so the field in the reply is added by the plugs from the
    // path of the request.
    EXPECT_TRUE(Has(Get("/p/a.JPG"), "Content-Type: image/jpeg\r\n")) << host.written;
    EXPECT_TRUE(Has(Get("/p/a.qqq"), "Content-Type: text/html\r\n")) << host.written;
}

}  // namespace
