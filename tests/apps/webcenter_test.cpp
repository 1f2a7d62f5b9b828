// The web center over the scripted web host: login sessions and their
// cookie, the checks, the JSONP probe, command requests as a web runner,
// the loopback rule without "need login", and its commands.
#include "apps/webcenter_ulm.h"

#include "apps/localuser_core.h"
#include "apps/lumox_cmdbuf.h"
#include "apps/wsapp.h"
#include "common/cmd_tree.h"
#include "common/fake_offload.h"
#include "common/runner_fixture.h"
#include "common/ws_fake_host.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "web/ws_event.h"
#include "web/ws_instance.h"
#include "web/ws_trans.h"
#include "web/ws_vhost.h"
#include "base/err_utl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>

namespace {

int g_relayed_port;  // the peer port the fake relay claims as its own
int _fake_relay(uint32_t, uint16_t peer_port, uint32_t, uint16_t, sockaddr_in *client)
{
    if (ntohs(peer_port) != g_relayed_port) return 0;
    if (client) {
        *client = sockaddr_in{};
        client->sin_family = AF_INET;
        client->sin_addr.s_addr = inet_addr("198.51.100.9");
        client->sin_port = htons(40000);
    }
    return 1;
}

// The web gateway the relayed sessions below reached: port 80 on any address.
int _web_on_80(uint32_t, uint16_t port) { return ntohs(port) == 80 ? 1 : 0; }

// The hold's clock and when the gateways last found their queues empty.
uint64_t g_now_ms = 1000;
uint64_t g_drained_ms;
uint64_t _fake_now() { return g_now_ms; }
uint64_t _fake_drained(uint32_t, uint16_t) { return g_drained_ms; }

class WebCenterTest : public ScratchRunner {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CmdTree_SetUpOnce(
            [] {
                ASSERT_EQ(LocalUser_Init(), 0);
                ASSERT_EQ(LUMOX_Init(), 0);
                ASSERT_EQ(WebCenter_Init(), 0);
            },
            [] { ASSERT_EQ(WSAPP_Service_InitStore(), 0); }));
        EnterScratch();
        StartRunner();
        LocalUser_SetHashCost(4);
        LocalUser_SetSyncStartupCheck(1);
        LocalUser_Reset();
        LocalUser_StartupDone();
        WebCenter_Reset();
        WebCenter_SetOffload(FakeOffload::Ops<WebCenterOffloadOps>());
        FakeOffload::refuse = false;
        ins_ = WS_Instance_Create(&WsFakeHost::Ops());
        ASSERT_NE(ins_, nullptr);
        ASSERT_EQ(WS_Event_RegPlug(ins_, "Context"), 0);
        ASSERT_EQ(WS_Event_RegPlug(ins_, "Deliver"), 0);
        ASSERT_EQ(WS_Event_RegPlug(ins_, "ConectionType"), 0);
        ASSERT_EQ(WS_Event_RegPlug(ins_, "ContentType"), 0);
        WsContext *ctx = WS_Context_Create(WS_Vhost_Create(ins_, ""), "only");
        ASSERT_NE(ctx, nullptr);
        WS_Context_SetDeliver(ctx, WebCenter_GetDeliverList());
    }
    void TearDown() override
    {
        for (auto &h : hosts_)
            if (h->conn && !h->gone) h->RaiseTimeout();
        FakeOffload::RunAll();
        EXPECT_EQ(WS_Instance_Unref(ins_), 0);
        WebCenter_SetOffload(nullptr);
        WebCenter_Reset();
        LocalUser_SetHashCost(0);
        LocalUser_Reset();
        ScratchRunner::TearDown();
    }
    // A client connection from ip:port; relayed: as a gateway found it.
    WsFakeHost *Client(const char *ip = "127.0.0.1", uint16_t port = 40000, bool relayed = false)
    {
        hosts_.push_back(std::make_unique<WsFakeHost>());
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        inet_pton(AF_INET, ip, &peer.sin_addr);
        EXPECT_EQ(WS_Conn_CreateAs(ins_, hosts_.back().get(), &peer, relayed), 0);
        return hosts_.back().get();
    }
    // The whole reply to one request; password work is run when run_jobs.
    std::string Exchange(WsFakeHost *h, const std::string &request, bool run_jobs = true)
    {
        h->written.clear();
        h->Feed(request);
        h->FeedCode(-11);
        h->Pump();
        if (run_jobs) {
            FakeOffload::RunAll();
            h->Pump();
        }
        return h->written;
    }
    static std::string Body(const std::string &reply)
    {
        const size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : reply.substr(at + 4);
    }
    std::string Get(WsFakeHost *h, const std::string &target, const std::string &cookie = "")
    {
        return Exchange(h, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" +
                               (cookie.empty() ? "" : "Cookie: userid=" + cookie + "\r\n") + "\r\n");
    }
    std::string Post(WsFakeHost *h, const std::string &path, const std::string &form, const std::string &cookie = "",
                     bool run_jobs = true)
    {
        return Exchange(
            h,
            "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + (cookie.empty() ? "" : "Cookie: userid=" + cookie + "\r\n") +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
                "\r\n\r\n" + form,
            run_jobs);
    }
    // The session key of a successful login reply, "" when none.
    static std::string Cookie(const std::string &reply)
    {
        static const std::regex re("Set-Cookie: userid=(.{31}); path=/; HttpOnly; SameSite=Strict\r\n");
        std::smatch m;
        return std::regex_search(reply, m, re) ? m[1].str() : "";
    }
    void Account(const std::string &name, const std::string &password, const std::string &type)
    {
        ASSERT_EQ(CmdExp_DoCmdGlobal(("config-view\nlocaluser-view\nlocal-user " + name + "\npassword simple " +
                                      password + "\ntype " + type + "\n")
                                         .c_str()),
                  0);
    }
    static std::string Escape(const std::string &key)
    {
        // Cookie values go out raw; a form needs %XX for the few that matter.
        std::string out;
        for (char c : key) {
            char buf[4];
            if (std::isalnum(static_cast<unsigned char>(c))) {
                out += c;
            } else {
                std::snprintf(buf, sizeof(buf), "%%%02X", static_cast<unsigned char>(c));
                out += buf;
            }
        }
        return out;
    }

    WsInstance *ins_ = nullptr;
    std::vector<std::unique_ptr<WsFakeHost>> hosts_;
};

const char kOk[] = "HTTP/1.1 200 OK\r\n";
const std::string kSuccess = "{\"result\":\"Success\"}";
const std::string kAuthFailed = "{\"error\":\"Fail\", \"reason\":\"Auth failed\"}";

TEST_F(WebCenterTest, LoginSessionsAndTheirCookie)
{
    Account("ops", "right", "web");
    Account("cons", "right", "cmd");
    ASSERT_EQ(CmdExp_DoCmdGlobal("config-view\nlocaluser-view\nlocal-user nopw\ntype web\n"), 0);
    CmdExp_DoCmdGlobal("config-view\nwebcenter-view\nneed login\n");
    WsFakeHost *h = Client("198.51.100.2");

    std::string reply = Get(h, "/checkonline.cgi");
    EXPECT_EQ(reply.rfind(kOk, 0), 0u) << reply;
    EXPECT_EQ(Body(reply), "{\"error\":\"Failed\"}");
    reply = Get(h, "/request.cgi?_do=cmd.show&cmd=show+user");
    EXPECT_EQ(reply.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Location: /index.htm\r\n"), std::string::npos);

    // Unknown user, wrong password, an account without the web type, and
    // one without a usable password all fail alike.
    for (const char *form : {"UserName=ghost&Password=right", "UserName=ops&Password=wrong",
                             "UserName=cons&Password=right", "UserName=nopw&Password=x"}) {
        reply = Post(h, "/login.cgi", form);
        EXPECT_EQ(Body(reply), kAuthFailed) << form;
        EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos) << form;
    }
    reply = Post(h, "/login.cgi", "UserName=ops&Password=right");
    EXPECT_EQ(reply.rfind(kOk, 0), 0u) << reply;
    EXPECT_EQ(Body(reply), kSuccess);
    EXPECT_NE(reply.find("Content-Length: 20\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos) << reply;
    const std::string key = Cookie(reply);
    ASSERT_EQ(key.size(), 31u) << reply;
    // The query form works too, and a second login keeps the session.
    EXPECT_EQ(Cookie(Get(h, "/login.cgi?UserName=ops&Password=right")), key);

    EXPECT_EQ(Body(Get(h, "/checkonline.cgi", key)), kSuccess);
    // Among other cookies too.
    EXPECT_EQ(Body(Exchange(h, "GET /checkonline.cgi HTTP/1.1\r\nHost: x\r\nCookie: domain=d; userid=" + key +
                                   "; user_vldid=7\r\n\r\n")),
              kSuccess);
    // The session reaches the commands: config-view is entered for it.
    reply = Body(Post(h, "/request.cgi", "_do=cmd.show&cmd=config-view%3Bwebcenter-view%3Bshow+status", key));
    EXPECT_NE(reply.find("NeedLogin:true"), std::string::npos) << reply;

    EXPECT_EQ(Body(Get(h, "/logout.cgi", key)), kSuccess);
    EXPECT_EQ(Body(Get(h, "/checkonline.cgi", key)), "{\"error\":\"Failed\"}");
    EXPECT_NE(Get(h, "/request.cgi?_do=cmd.show&cmd=show", key).find("302 Found"), std::string::npos);
    // Logout without any cookie still answers.
    EXPECT_EQ(Body(Get(h, "/logout.cgi")), kSuccess);
}

TEST_F(WebCenterTest, TenSessionsAtMost)
{
    for (int i = 0; i < 11; ++i) Account("u" + std::to_string(i), "pw", "web");
    WsFakeHost *h = Client();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Body(Post(h, "/login.cgi", "UserName=u" + std::to_string(i) + "&Password=pw")), kSuccess) << i;
    EXPECT_EQ(Body(Post(h, "/login.cgi", "UserName=u10&Password=pw")),
              "{\"error\":\"Fail\", \"reason\":\"Reach the max user number\"}");
    // Those logged in still get their session.
    EXPECT_EQ(Body(Post(h, "/login.cgi", "UserName=u3&Password=pw")), kSuccess);
}

TEST_F(WebCenterTest, LoginRequestsWithoutWhatTheyNeedCloseWithoutReply)
{
    Account("ops", "right", "web");
    for (const char *form : {"Password=right", "UserName=&Password=right", "UserName=ops"}) {
        WsFakeHost *h = Client();
        EXPECT_EQ(Post(h, "/login.cgi", form), "") << form;
        EXPECT_TRUE(h->gone) << form;
    }
    // With every check slot taken, a login closes at once.
    FakeOffload::refuse = true;
    WsFakeHost *h = Client();
    EXPECT_EQ(Post(h, "/login.cgi", "UserName=ops&Password=right"), "");
    EXPECT_TRUE(h->gone);
}

TEST_F(WebCenterTest, ConnectionEndingDuringTheCheckDropsItsResult)
{
    Account("ops", "right", "web");
    WsFakeHost *h = Client();
    EXPECT_EQ(Post(h, "/login.cgi", "UserName=ops&Password=right", "", false), "");
    ASSERT_EQ(FakeOffload::jobs.size(), 1u);
    // The check holds off the idle time-out while it waits.
    EXPECT_EQ(h->last_timeout, 0u);
    EXPECT_EQ(h->interest, 0u);
    // The peer goes anyway; the result comes later and touches nothing.
    h->Deliver(WS_CONN_HANGUP);
    EXPECT_TRUE(h->gone);
    EXPECT_TRUE(FakeOffload::jobs.front()->dropped);
    FakeOffload::RunAll();
    EXPECT_EQ(h->written, "");
}

TEST_F(WebCenterTest, JsonpProbeAnswersPlainNamesOnly)
{
    WsFakeHost *h = Client();
    const std::string reply = Get(h, "/checkserviceon.cgi?callback=cb");
    EXPECT_EQ(reply.rfind(kOk, 0), 0u) << reply;
    EXPECT_EQ(Body(reply), "cb({\"result\":1})");
    EXPECT_EQ(reply.find("Content-Length"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    for (const char *cb : {"a(b", "a%22b", "", "a%3Bb"}) {
        WsFakeHost *o = Client();
        EXPECT_EQ(Get(o, std::string("/checkserviceon.cgi?callback=") + cb), "") << cb;
        EXPECT_FALSE(o->gone) << cb;
    }
    WsFakeHost *o = Client();
    EXPECT_EQ(Get(o, "/checkserviceon.cgi"), "");
}

TEST_F(WebCenterTest, WithoutLoginOnlyLoopbackRunsCommands)
{
    std::string reply =
        Get(Client("127.0.0.1"), "/request.cgi?_do=cmd.show&cmd=config-view%3Bwebcenter-view%3Bshow+status");
    EXPECT_EQ(reply.rfind(kOk, 0), 0u) << reply;
    EXPECT_NE(Body(reply).find("\"data\""), std::string::npos) << reply;
    EXPECT_EQ(Body(Get(Client("127.0.0.1"), "/checkonline.cgi")), kSuccess);
    EXPECT_NE(Get(Client("127.1.2.3"), "/request.cgi?_do=cmd.show&cmd=show").find(kOk), std::string::npos);
    reply = Get(Client("198.51.100.2"), "/request.cgi?_do=cmd.show&cmd=show");
    EXPECT_EQ(reply.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << reply;
    EXPECT_EQ(Body(Get(Client("198.51.100.2"), "/checkonline.cgi")), "{\"error\":\"Failed\"}");

    // A connection that a relay opened for an outside client is not local.
    g_relayed_port = 45678;
    ASSERT_EQ(WebCenter_RegRelayLookup(_fake_relay), 0);
    EXPECT_EQ(WebCenter_RegRelayLookup(_fake_relay), RC_ALREADY_EXIST);
    EXPECT_NE(Get(Client("127.0.0.1", 45678), "/request.cgi?_do=cmd.show&cmd=show").find("302 Found"),
              std::string::npos);
    EXPECT_NE(Get(Client("127.0.0.1", 45679), "/request.cgi?_do=cmd.show&cmd=show").find(kOk), std::string::npos);
    WebCenter_UnregRelayLookup(_fake_relay);

    // With an account of the web type, config-view needs a login session.
    Account("w", "pw", "web");
    reply = Body(Get(Client(), "/request.cgi?_do=cmd.run&cmd=config-view"));
    EXPECT_NE(reply.find("\"error\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("Log in through the web center first."), std::string::npos) << reply;
    const std::string key = Cookie(Post(Client(), "/login.cgi", "UserName=w&Password=pw"));
    ASSERT_FALSE(key.empty());
    reply = Body(Get(Client(), "/request.cgi?_do=cmd.run&cmd=config-view", key));
    EXPECT_NE(reply.find("\"result\""), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\"error\""), std::string::npos) << reply;
}

// Hashes are for a runner that passed the login of "config-view": a loopback
// client without a session gets the masked text from "show this all".
TEST_F(WebCenterTest, UnmaskedConfigurationNeedsTheLogin)
{
    Account("w", "pw", "web");
    std::string reply = Body(Get(Client(), "/request.cgi?_do=cmd.show&cmd=show+this+all"));
    EXPECT_NE(reply.find("password *"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("$2b$"), std::string::npos) << reply;
    reply = Body(Get(Client(), "/request.cgi?_do=cmd.show&cmd=config-view%3Bshow+this+all"));
    EXPECT_EQ(reply.find("$2b$"), std::string::npos) << reply;
    const std::string key = Cookie(Post(Client(), "/login.cgi", "UserName=w&Password=pw"));
    ASSERT_FALSE(key.empty());
    reply = Body(Get(Client(), "/request.cgi?_do=cmd.show&cmd=config-view%3Bshow+this+all", key));
    EXPECT_NE(reply.find("password cipher $2b$"), std::string::npos) << reply;
}

// An outside user may send a request and leave before the web server reads
// it: its relay session is gone by then, yet the request stays relayed.
TEST_F(WebCenterTest, EndedRelaySessionsStillCountAsRelayed)
{
    const std::string cmd = "/request.cgi?_do=cmd.show&cmd=show";
    const uint32_t server = inet_addr("127.0.0.1");
    const uint32_t outsider = inet_addr("198.51.100.9");
    WebCenter_SetListenCheck(_web_on_80);
    WebCenter_RelayEnded(inet_addr("127.0.0.1"), htons(45690), server, htons(80), outsider, htons(4000));
    WebCenter_RelayEnded(outsider, htons(45691), server, htons(80), outsider, htons(4001));  // never served anyway
    EXPECT_NE(Get(Client("127.0.0.1", 45690), cmd).find("302 Found"), std::string::npos);
    EXPECT_NE(Get(Client("127.0.0.1", 45691), cmd).find(kOk), std::string::npos);
    // The gateways count the connection by the client the session held.
    sockaddr_in peer{}, local{}, client{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = server;
    peer.sin_port = htons(45690);
    ASSERT_EQ(WebCenter_RelayClient(&peer, &local, &client), 1);
    EXPECT_EQ(client.sin_addr.s_addr, outsider);
    EXPECT_EQ(client.sin_port, htons(4000));
    // Sessions to other services (a telnet server on 23) are not kept,
    // however many end: loopback stays trusted.
    for (uint16_t port = 47000; port < 47000 + 600; port++)
        WebCenter_RelayEnded(server, htons(port), server, htons(23), outsider, htons(4002));
    EXPECT_NE(Get(Client("127.0.0.1", 47000), cmd).find(kOk), std::string::npos);
    EXPECT_EQ(WebCenter_RelayEndedOverflows(), 0u);
    // However many sessions to the web center end, each is kept by its own
    // port: every one of them stays relayed, with its own client, and a
    // loopback client from any other port stays local.
    for (uint32_t port = 1024; port < 65536; port++)
        WebCenter_RelayEnded(server, htons(static_cast<uint16_t>(port)), server, htons(80), outsider,
                             htons(static_cast<uint16_t>(port ^ 0x5555)));
    EXPECT_EQ(WebCenter_RelayEndedOverflows(), 0u);
    for (uint32_t port : {1024u, 45690u, 46000u, 65535u}) {
        peer.sin_port = htons(static_cast<uint16_t>(port));
        client = sockaddr_in{};
        ASSERT_EQ(WebCenter_RelayClient(&peer, &local, &client), 1) << port;
        EXPECT_EQ(client.sin_addr.s_addr, outsider) << port;
        EXPECT_EQ(client.sin_port, htons(static_cast<uint16_t>(port ^ 0x5555))) << port;
        EXPECT_NE(Get(Client("127.0.0.1", static_cast<uint16_t>(port)), cmd).find("302 Found"), std::string::npos)
            << port;
    }
    EXPECT_NE(Get(Client("127.0.0.1", 1023), cmd).find(kOk), std::string::npos);
    EXPECT_EQ(Body(Get(Client("127.0.0.1", 1000), "/checkonline.cgi")), "{\"result\":\"Success\"}");
    WebCenter_SetListenCheck(nullptr);
}

// A port used again, while its last session is held, for a session to
// another server (or from another loopback address): the connection of
// either from that port is relayed, by the newer one's client when its ends
// match, and nothing else on loopback is touched.
TEST_F(WebCenterTest, APortUsedAgainWhileHeldStaysRelayed)
{
    const std::string cmd = "/request.cgi?_do=cmd.show&cmd=show";
    const uint32_t lo = inet_addr("127.0.0.1");
    const uint32_t outsider = inet_addr("198.51.100.9");
    const uint32_t second = inet_addr("198.51.100.10");
    WebCenter_SetListenCheck(_web_on_80);
    WebCenter_SetClock(_fake_now);
    WebCenter_SetDrainCheck(_fake_drained);
    g_drained_ms = 0;
    WebCenter_RelayEnded(lo, htons(45800), lo, htons(80), outsider, htons(4000));
    WebCenter_RelayEnded(lo, htons(45800), inet_addr("127.0.0.2"), htons(80), second, htons(4001));
    EXPECT_EQ(WebCenter_RelayEndedOverflows(), 1u);
    struct Case {
        uint32_t local_ip;
        int want;
        uint32_t client;  // 0: not told
    };
    const Case cases[] = {
        {inet_addr("127.0.0.2"), 1, second},  // the newer session's ends
        {lo, 1, 0},                           // the older one's: relayed, client unknown
        {0, 1, second},                       // ends unknown: the newer one
    };
    for (const Case &c : cases) {
        sockaddr_in peer{}, local{}, client{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = lo;
        peer.sin_port = htons(45800);
        local.sin_addr.s_addr = c.local_ip;
        local.sin_port = c.local_ip ? htons(80) : 0;
        EXPECT_EQ(WebCenter_RelayClient(&peer, &local, &client), c.want) << c.local_ip;
        EXPECT_EQ(client.sin_addr.s_addr, c.client) << c.local_ip;
    }
    EXPECT_NE(Get(Client("127.0.0.1", 45801), cmd).find(kOk), std::string::npos);
    // Past the hold, with the gateways emptied since, the port is local
    // again.
    g_now_ms += WEBCENTER_RELAY_HOLD_MS + 1;
    g_drained_ms = g_now_ms;
    sockaddr_in peer{}, local{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = lo;
    peer.sin_port = htons(45800);
    EXPECT_EQ(WebCenter_RelayClient(&peer, &local, nullptr), 0);
    EXPECT_NE(Get(Client("127.0.0.1", 45800), cmd).find(kOk), std::string::npos);
    WebCenter_SetDrainCheck(nullptr);
    WebCenter_SetClock(nullptr);
    WebCenter_SetListenCheck(nullptr);
}

// The hold is no deadline for a busy web server: a session's connection
// that the gateway accepts after it, however late, is still relayed. Only
// once the gateway has found its queue empty after the hold may a local
// client from that port be taken for one.
TEST_F(WebCenterTest, EndedRelaySessionsOutlastABusyGateway)
{
    const std::string cmd = "/request.cgi?_do=cmd.show&cmd=show";
    const uint32_t lo = inet_addr("127.0.0.1");
    const uint32_t outsider = inet_addr("198.51.100.9");
    WebCenter_SetListenCheck(_web_on_80);
    WebCenter_SetClock(_fake_now);
    WebCenter_SetDrainCheck(_fake_drained);
    g_drained_ms = 0;
    WebCenter_RelayEnded(lo, htons(45700), lo, htons(80), outsider, htons(4000));
    g_now_ms += WEBCENTER_RELAY_HOLD_MS + 1;
    EXPECT_NE(Get(Client("127.0.0.1", 45700), cmd).find("302 Found"), std::string::npos) << "accepted after the hold";
    g_drained_ms = g_now_ms - 1;  // emptied after the session ended
    EXPECT_NE(Get(Client("127.0.0.1", 45700), cmd).find(kOk), std::string::npos) << "the port reused locally";

    // Many ended sessions: each port past the hold stays relayed until its
    // gateway has emptied its queue since; other ports are local all along.
    for (uint16_t port = 46000; port <= 46000 + 300; port++)
        WebCenter_RelayEnded(lo, htons(port), lo, htons(80), outsider, htons(4003));
    EXPECT_EQ(WebCenter_RelayEndedOverflows(), 0u);
    EXPECT_NE(Get(Client("127.0.0.1", 45701), cmd).find(kOk), std::string::npos);
    g_now_ms += WEBCENTER_RELAY_HOLD_MS + 1;
    EXPECT_NE(Get(Client("127.0.0.1", 46300), cmd).find("302 Found"), std::string::npos);
    g_drained_ms = g_now_ms;
    EXPECT_NE(Get(Client("127.0.0.1", 46300), cmd).find(kOk), std::string::npos);

    // A connection the gateway found relayed when it accepted it stays so
    // when every record of its session is gone.
    EXPECT_NE(Get(Client("127.0.0.1", 45702, true), cmd).find("302 Found"), std::string::npos);
    EXPECT_EQ(Body(Get(Client("127.0.0.1", 45702, true), "/checkonline.cgi")), "{\"error\":\"Failed\"}");
    WebCenter_SetDrainCheck(nullptr);
    WebCenter_SetClock(nullptr);
    WebCenter_SetListenCheck(nullptr);
}

TEST_F(WebCenterTest, RequestWithoutParametersOrOperation)
{
    WsFakeHost *h = Client();
    EXPECT_EQ(Body(Get(h, "/request.cgi")), "{\n}");
    WsFakeHost *o = Client();
    EXPECT_EQ(Get(o, "/request.cgi?_do=cmd.nosuch&cmd=show"), "");
    EXPECT_TRUE(o->gone);
}

TEST_F(WebCenterTest, CommandsBindShowAndSave)
{
    WSAPP_StoreWriteLock();
    WSAPP_Service_Add("wc1");
    WSAPP_Service_Add("wc2");
    WSAPP_Service_Add("inner");
    WSAPP_StoreUnlock();
    Run("config-view\nwebcenter-view\n");
    EXPECT_EQ(Shown("show status"), "");
    EXPECT_EQ(Shown("bind ws-service nosuch"), "bind ws service failed.\r\n");
    EXPECT_EQ(Shown("bind ws-service wc1"), "");
    EXPECT_NE(WSAPP_Service_Find("wc1")->flags & WSAPP_SVC_CLAIMED, 0u);
    EXPECT_EQ(WSAPP_Service_Find("wc1")->deliver, WebCenter_GetDeliverList());
    // The same name again changes nothing; another releases the first.
    EXPECT_EQ(Shown("bind ws-service wc1"), "");
    EXPECT_EQ(Shown("bind ws-service wc2"), "");
    EXPECT_EQ(WSAPP_Service_Find("wc1")->flags & WSAPP_SVC_CLAIMED, 0u);
    EXPECT_EQ(WSAPP_Service_Find("wc1")->deliver, nullptr);
    // A service another binding holds cannot be claimed twice.
    EXPECT_EQ(Shown("bind inner-ws-service wc2"), "bind ws service failed.\r\n");
    EXPECT_EQ(Shown("bind inner-ws-service inner"), "");
    EXPECT_EQ(Shown("need login"), "");
    EXPECT_EQ(Shown("show status"), "WsService:wc2\r\nNeedLogin:true");
    EXPECT_EQ(Shown("show this"), "bind inner-ws-service inner\r\nbind ws-service wc2\r\nneed login\r\n");
    EXPECT_EQ(Shown("no need login"), "");
    EXPECT_EQ(Shown("show status"), "WsService:wc2\r\n");
    WSAPP_Service_Unlock("wc2");
    WSAPP_Service_Unlock("inner");
}

}  // namespace
