// Admission of published connections: the web rule a Host header or a
// server name selects, the door, the lists, the input ACL, Basic
// authentication with its failure limit, and the user-TCP selectors; each
// driven through the relay's hooks on sessions with in-memory endpoints,
// except the local TLS hop, which needs the module's own relay and loop.
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_cmd.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_door.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_relay.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_rule.h"
#include "ovlyc/ovlyc_webrule.h"

#include "common/fake_offload.h"
#include "common/ovlyc_scratch.h"
#include "common/users_store.h"

#include "framework/cmd_cfg.h"
#include "sys/base64.h"
#include "sys/passwd.h"
#include "transport/netend_relay.h"
#include "transport/vs_utl.h"
#include "web/ws_guess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// inet_addr gives network byte order, the order the sessions and targets hold, so the results
// compare without conversion. Ports go through htons and ntohs instead.
uint32_t A(const char *t) { return inet_addr(t); }

int _nothing() { return 0; }
int _tun(uint32_t, uint8_t) { return 0; }
// Positional like the struct it fills: the entries must keep the order of OvlycCfgHooks.
const OvlycCfgHooks kQuiet = {_nothing, _nothing, _tun, nullptr, nullptr, _nothing, nullptr, nullptr};

// No name resolves during these tests, so the rules are given literal addresses.
uint32_t _no_lookup(const char *) { return 0; }

// A relay session whose endpoints only buffer.
struct Session {
    NerelaySession s{};
    Session(const char *client, uint16_t port)
    {
        NETEND_Init(&s.client);
        NETEND_Init(&s.server);
        NETEND_SetType(&s.client, NETEND_KIND_NONE);
        NETEND_SetType(&s.server, NETEND_KIND_NONE);
        // The two ends point at each other, which lets a refusal on the client side close the
        // server side. The pointers lead into this very object, so a Session must not be copied:
        // the copy would point at the first one's endpoints.
        s.client.peer = &s.server;
        s.server.peer = &s.client;
        s.client_ip = A(client);
        s.client_port = htons(port);
        s.client_local_ip = A("203.0.113.2");
        s.client_local_port = htons(1);
    }
    ~Session()
    {
        NETEND_Fini(&s.client);
        NETEND_Fini(&s.server);
    }
    std::string Out() const
    {
        // Reads without consuming, so replies add up: after two refusals on one connection the
        // string holds both.
        return std::string(reinterpret_cast<const char *>(VBUF_GetData(&s.client.out)), s.client.out.length);
    }
    void Feed(const std::string &bytes)
    {
        // Appends to what is already buffered. This is how a test delivers a request in parts, or
        // a second request on the same connection.
        VBUF_CatBuf(&s.client.in, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    int Select(int service, RsTarget *t)
    {
        // Hands over the whole unread input. The result is 0 when admitted with t filled, 1 when
        // the session goes on waiting or was answered in band, and negative when it is refused
        // without a reply.
        return ovlyc_relay_select(service, &s, VBUF_GetData(&s.client.in), static_cast<int>(s.client.in.length), t);
    }
};

std::string Refusal(const std::string &msg)
{
    // A refusal is sent with status 200 and carries its text twice, in a header and as the body.
    // The length counts the text alone: "Error: 8889 deny" gives 16.
    return "HTTP/1.1 200 OK\r\nMIRVAK: " + msg + "\r\nContent-Length: " + std::to_string(msg.size()) + "\r\n\r\n" + msg;
}

std::string Get(const std::string &host, const std::string &authz = "")
{
    // The last line appends the blank line that ends the head. Without it the relay would wait for
    // more input instead of deciding.
    std::string r = "GET /f HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!authz.empty()) r += "Authorization: " + authz + "\r\n";
    return r + "\r\n";
}

std::string Basic(const std::string &user_pass)
{
    // The buffer has one byte more than the encoded length, and the resize cuts it to the count
    // the encoder returns. "alice:s3cret" is 12 bytes and becomes 16 characters.
    std::string out(BASE64_EncodedLen(static_cast<int>(user_pass.size())) + 1, '\0');
    int n = BASE64_Encode(reinterpret_cast<const uint8_t *>(user_pass.data()), static_cast<int>(user_pass.size()),
                          out.data());
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
}

// The zero Content-Length tells the client the reply is complete, so it can send its next request
// on the same connection.
const char k401[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: Basic realm=\"basic\"\r\n\r\n";

class RelayAdmission : public OvlycScratch {
protected:
    // State comes first, then the rule tables, the clocks and the offload, and the runner last, so
    // the first command typed already meets the test's settings.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartOvlycState(&kQuiet, true));
        OVLYC_CFG_SetStart(1);
        OVLYC_CFG_SetUserLevel(3);
        OVLYC_CFG_SetFeature(1);  // rules keyed by their names
        OVLYC_RES_SetLookup(_no_lookup);
        ASSERT_EQ(OVLYC_TCPRULE_Init(), 0);
        ASSERT_EQ(OVLYC_WEBRULE_Init(), 0);
        ASSERT_EQ(OVLYC_KnockDoor_Init(), 0);
        // Starts at 1000 seconds counted in the module's own ticks. Nothing in these tests
        // advances it, so time stands still for whatever reads this clock.
        g_now = 1000 * OVLYC_MAIN_PerSec();
        // The lambda captures nothing and reads a static atomic, which lets it be passed as a
        // plain function pointer.
        OVLYC_MAIN_SetClock([] { return g_now.load(); });
        Clear();
        // The guessing limits run on a clock of their own in seconds. Tests add to it to let a
        // wait run out without sleeping.
        g_secs = 1000;
        WS_Guess_SetDefaultClock([](void *) { return g_secs.load(); }, nullptr);
        // Checks that would go to another thread are queued in FakeOffload::jobs and run when a
        // test calls RunAll. That makes the moment between queuing and finishing a check
        // observable.
        ovlyc_relay_set_offload(FakeOffload::Ops<OvlycRelayOffload>());
        StartRunner();
        Run("config-view\novlyc-view\n");
    }
    void TearDown() override
    {
        Clear();
        // Queued checks are finished while the fake offload is still installed, so none is left
        // over for the next test.
        FakeOffload::RunAll();
        ovlyc_relay_set_offload(nullptr);
        WS_Guess_SetDefaultClock(nullptr, nullptr);
        OVLYC_RES_SetLookup(nullptr);
        OVLYC_INFO_Close();
        ScratchRunner::TearDown();
    }
    static void Clear()
    {
        // The rule tables, the host forwarding and the door belong to the process, not to the
        // fixture. Without this a rule or an opened door would carry over into the next test.
        OVLYC_PORTRULE_Clear();
        OVLYC_WEBRULE_Clear();
        OVLYC_HOSTFWD_Reset();
        OVLYC_KnockDoor_Clear();
        OVLYC_DOOR_SetPassword("");
        OVLYC_DOOR_SetFlags(0);
    }
    static inline std::atomic<uint64_t> g_now{0};  // read by "ovlyc_main" too
    static inline std::atomic<int64_t> g_secs{0};  // the guessing limits' clock
};

// One request of a Basic value for host from client on a connection of its
// own, with its check (when one is queued) run as the check thread would:
// "admitted", or what the client was answered.
std::string Attempt(const char *host, const char *client, const std::string &authz)
{
    // Each attempt is a new session from the same port, so a failure count seen across attempts
    // belongs to the address or the account, not to the connection.
    Session s(client, 5000);
    RsTarget t{};
    s.Feed(Get(host, authz));
    int rc = s.Select(OVLYC_RELAY_KHTTP, &t);
    // A result of 1 has two meanings. A session answered in band has output; one waiting for its
    // check has none and has left a job in the queue.
    if (rc == 1 && s.Out().empty() && !FakeOffload::jobs.empty()) {
        // Waiting for its check, which has not run on this thread.
        FakeOffload::RunAll();
        // The session kept its input while it waited, so the same request is judged again, this
        // time with the result of the check.
        rc = s.Select(OVLYC_RELAY_KHTTP, &t);
    }
    (void)ovlyc_relay_event(&s.s, VS_EV_CLOSED);
    // A refusal without a reply comes back as an empty string, which differs from both "admitted"
    // and any answer text.
    return rc == 0 ? "admitted" : s.Out();
}

TEST(RelayPieces, HostKeys)
{
    struct Row {
        const char *host;
        int rc;
        const char *key;
    };
    // The key is the part of the first label between its first dash and the next dash or the
    // label's end, so "abc-k3y-x-y-z" gives "k3y". Without a dash it is "DEFAULT", and with
    // nothing after the dash it is empty but still valid. A host needs three labels with a
    // non-empty first one: "abc-k3y.example" has two and ".a.b" starts empty.
    const Row rows[] = {
        {"abc-k3y.pn.example", 0, "k3y"},
        {"abc-k3y-x-y-z.pn.example", 0, "k3y"},
        {"abc.pn.example", 0, "DEFAULT"},
        {"abc-.pn.example", 0, ""},
        {"abc-k3y.example", -1, ""},
        {"abc-k3y", -1, ""},
        {".a.b", -1, ""},
    };
    for (const Row &r : rows) {
        // Filled with "?" beforehand, so a call that reports 0 without writing a key fails the
        // comparison, even in the row that expects an empty key.
        char key[64] = "?";
        EXPECT_EQ(ovlyc_relay_host_key(r.host, static_cast<uint32_t>(std::strlen(r.host)), key, sizeof(key)), r.rc)
            << r.host;
        if (r.rc == 0) {
            EXPECT_STREQ(key, r.key) << r.host;
        }
    }
    // "DEFAULT" takes 8 bytes with its terminator. The function fails rather than return a
    // shortened key, which could name another rule.
    char small[4];
    EXPECT_EQ(ovlyc_relay_host_key("a.b.c", 5, small, sizeof(small)), -1) << "DEFAULT does not fit";
}

TEST(RelayPieces, RefusalReplies)
{
    char buf[512];
    for (const char *m : {"Black list: no access permission", "White list: no access permission",
                          "Door: no access permission", "ACL: no access permission", "Error: 8889 deny"}) {
        int n = ovlyc_relay_refusal(m, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        // The returned length covers the whole reply, and the comparison uses it rather than
        // relying on a terminator.
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), Refusal(m));
    }
    // The complete reply must fit. 20 bytes would not even hold the status line and its break, so
    // nothing is reported as written.
    EXPECT_EQ(ovlyc_relay_refusal("long message", buf, 20), -1);
}

TEST_F(RelayAdmission, WebRuleByHostKeyAndSelfDomain)
{
    Run("public-service web rule k3y -h 10.0.0.5 -p 8080\n");
    Run("public-service web rule DEFAULT -h 10.0.0.6\n");
    Run("public-service web rule mine -h 10.0.0.7 -s www.mine.example\n");
    struct Row {
        const char *host;
        int rc;
        const char *ip;
        uint16_t port;
    };
    // The port in a Host header plays no part: ":8443" still leads to the rule's 8080. A rule
    // without -p uses 80. A key that no rule has is refused and does not fall back to DEFAULT, as
    // "abc-none" shows.
    const Row rows[] = {
        {"abc-k3y.pn.example", 0, "10.0.0.5", 8080}, {"abc-k3y.pn.example:8443", 0, "10.0.0.5", 8080},
        {"abc.pn.example", 0, "10.0.0.6", 80},       {"www.mine.example", 0, "10.0.0.7", 80},
        {"abc-none.pn.example", -1, nullptr, 0},     {"two.labels", -1, nullptr, 0},
    };
    for (const Row &row : rows) {
        Session s("198.51.100.9", 5000);
        s.Feed(Get(row.host));
        RsTarget t{};
        EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), row.rc) << row.host;
        // A refused row leaves no target to check, and its ip is null, which A() must not be
        // given.
        if (row.rc != 0) continue;
        EXPECT_EQ(t.ip, A(row.ip)) << row.host;
        EXPECT_EQ(ntohs(t.port), row.port) << row.host;
        EXPECT_EQ(t.type, RS_TYPE_TCP);
        EXPECT_EQ(s.Out(), "");
    }
    // An incomplete head waits; a head without Host is refused silently.
    Session part("198.51.100.9", 5001);
    // The blank line is missing, so the head is not finished although its Host is already there.
    // The answer is 1, wait.
    part.Feed("GET / HTTP/1.1\r\nHost: abc.pn.example\r\n");
    RsTarget t{};
    EXPECT_EQ(part.Select(OVLYC_RELAY_KHTTP, &t), 1);
    Session nohost("198.51.100.9", 5002);
    nohost.Feed("GET / HTTP/1.1\r\n\r\n");
    EXPECT_LT(nohost.Select(OVLYC_RELAY_KHTTP, &t), 0);
    EXPECT_EQ(nohost.Out(), "");
}

TEST_F(RelayAdmission, HttpsRuleOverKhttpConnectsOverTls)
{
    Run("public-service web rule sec -t https -h 10.0.0.8 -p 8443\n");
    Session s("198.51.100.9", 5000);
    s.Feed(Get("x-sec.pn.example"));
    RsTarget t{};
    ASSERT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 0);
    // The client's bytes arrive here as plain HTTP while the rule's target speaks TLS, so the
    // relay has to make the TLS connection itself.
    EXPECT_EQ(t.type, RS_TYPE_TLS);
    EXPECT_EQ(ntohs(t.port), 8443);
}

TEST_F(RelayAdmission, RefusalsCarryTheirTexts)
{
    Run("public-service web rule web -h 10.0.0.5\n");
    Run("public-service web rule door -h 10.0.0.6\n");
    Run("public-service web rule loop -h 127.0.0.1 -p 8889\n");
    ASSERT_EQ(OVLYC_DOOR_SetPassword("knock"), 0);
    // The door flag is set after the rules exist and stays set for all four blocks. The blocks
    // build on each other, so their order matters.
    OVLYC_DOOR_SetFlags(OVLYC_DOOR_W);
    RsTarget t{};
    {
        Session s("198.51.100.9", 5000);
        s.Feed(Get("x-web.pn.example"));
        EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 1);
        EXPECT_EQ(s.Out(), Refusal("Door: no access permission"));
        // Discarding the input keeps the refused request from being judged a second time or passed
        // on.
        EXPECT_EQ(s.s.client.in.length, 0u) << "the request is discarded";
        EXPECT_TRUE(NETEND_IsClosed(&s.s.server));
    }
    {
        // A rule named "door" passes the closed door.
        Session s("198.51.100.9", 5000);
        // The upper-case key also shows that rule names are matched without regard to case.
        s.Feed(Get("x-DOOR.pn.example"));
        EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 0);
        EXPECT_EQ(s.Out(), "");
    }
    {
        // The door opens for the client's address, not for one connection. The next block needs
        // that too: with the door still shut, "loop" would get the door's text instead of its own.
        ASSERT_EQ(OVLYC_KnockDoor_Open(A("198.51.100.9"), "knock"), 0);
        Session s("198.51.100.9", 5000);
        s.Feed(Get("x-web.pn.example"));
        EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 0) << "an opened door admits";
    }
    {
        Session s("198.51.100.9", 5000);
        s.Feed(Get("x-loop.pn.example"));
        EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 1);
        EXPECT_EQ(s.Out(), Refusal("Error: 8889 deny"));
    }
}

TEST_F(RelayAdmission, BasicByCredentialThenOnTheSameConnection)
{
    // The credential belongs to the rule itself. It is compared inside Select, so no queued check
    // has to run between the requests below.
    Run("public-service web rule auth -h 10.0.0.5 -a alice:s3cret\n");
    Session s("198.51.100.9", 5000);
    RsTarget t{};
    s.Feed(Get("x-auth.pn.example"));
    EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 1);
    EXPECT_EQ(s.Out(), k401);
    EXPECT_FALSE(NETEND_IsClosed(&s.s.server)) << "the connection stays for the next request";
    // A wrong value is answered in band as well. Only the result is checked here, since Out()
    // still holds the first 401 and gains the second.
    s.Feed(Get("x-auth.pn.example", Basic("alice:wrong")));
    EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 1);
    s.Feed(Get("x-auth.pn.example", Basic("alice:s3cret")));
    // Earlier failures do not spoil the connection: the right credential on the same session is
    // admitted.
    EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 0);
    EXPECT_EQ(t.ip, A("10.0.0.5"));
}

TEST_F(RelayAdmission, BasicByGroupIsCheckedOffTheLoopWithinTheGuessingLimits)
{
    ScratchUsersStore store;
    ASSERT_EQ(store.open_result(), 0);
    ASSERT_EQ(USERS_DC_AddUser("bob", "pa55word"), 0);
    // Membership is a comma-separated list. The rule asks for "ops", bob's second entry, so the
    // whole list has to be searched.
    ASSERT_EQ(USERS_DC_SetGroup("bob", "staff,ops"), 0);
    ASSERT_EQ(USERS_DC_AddUser("eve", "pa55word"), 0);
    ASSERT_EQ(USERS_DC_SetGroup("eve", "guests"), 0);
    Run("public-service web rule grp -h 10.0.0.5 -g ops\n");
    const char *host = "x-grp.pn.example";
    {
        // The check is queued, not run: the session waits with its input.
        Session s("198.51.100.9", 5000);
        RsTarget t{};
        s.Feed(Get(host, Basic("bob:pa55word")));
        // Here 1 means waiting: nothing has been written, and one job is in the queue.
        EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 1);
        EXPECT_EQ(s.Out(), "");
        EXPECT_EQ(FakeOffload::jobs.size(), 1u);
        // A session that ends first drops its check.
        (void)ovlyc_relay_event(&s.s, VS_EV_CLOSED);
        ASSERT_EQ(FakeOffload::jobs.size(), 1u);
        // Closing only marks the job as dropped; it stays queued. When RunAll reaches it later the
        // session has ended, and the mark is what tells the job so.
        EXPECT_TRUE(FakeOffload::jobs.front()->dropped);
        FakeOffload::RunAll();
    }
    EXPECT_EQ(Attempt(host, "198.51.100.9", Basic("bob:pa55word")), "admitted");
    EXPECT_EQ(Attempt(host, "198.51.100.9", Basic("eve:pa55word")), k401) << "not in the group";
    // A value without a colon and one that is no credential at all are answered with the same 401
    // as a wrong password.
    const std::string wrongs[] = {Basic("bob:nope"),    Basic("bob"),      "Basic " + std::string(80, 'A'),
                                  Basic("bob:pa55wor"), Basic("bob:nope"), Basic("bob:no")};
    for (const std::string &w : wrongs) EXPECT_EQ(Attempt(host, "198.51.100.9", w), k401) << w;
    // Six failures: the address waits, even with the right password.
    EXPECT_EQ(Attempt(host, "198.51.100.9", Basic("bob:pa55word")), Refusal("Too many failed logins, wait 1 s"));
    EXPECT_EQ(Attempt(host, "198.51.100.10", Basic("bob:pa55word")), "admitted") << "another address waits not";
    // One second on the limits' clock is exactly the wait the refusal announced, so the same
    // address is admitted again.
    g_secs += 1;
    EXPECT_EQ(Attempt(host, "198.51.100.9", Basic("bob:pa55word")), "admitted");
}

// A rule's own credential is limited as a login is: a thousand wrong
// guesses from one address reach the comparison only a few times.
TEST_F(RelayAdmission, BasicByCredentialIsLimited)
{
    Run("public-service web rule auth -h 10.0.0.5 -a alice:s3cret\n");
    const char *host = "x-auth.pn.example";
    int checked = 0, refused = 0;
    for (int i = 0; i < 1000; i++) {
        const std::string got = Attempt(host, "198.51.100.9", Basic("alice:guess" + std::to_string(i)));
        // Each comparison adds 0 or 1. The sum checked below must be 1000, so a guess that was
        // admitted or got some other answer would show up as missing.
        checked += got == k401;
        refused += got.find("Too many failed logins") != std::string::npos;
        // Ten guesses per simulated second: i = 9, 19, 29 and so on move the clock, 100 times in
        // all.
        if (i % 10 == 9) g_secs += 1;  // a hundred seconds in all
    }
    EXPECT_EQ(checked + refused, 1000);
    EXPECT_LE(checked, 14);
    // After that many failures the address still waits, so the right credential does not help it,
    // while another address is not affected.
    EXPECT_NE(Attempt(host, "198.51.100.9", Basic("alice:s3cret")), "admitted");
    EXPECT_EQ(Attempt(host, "198.51.100.10", Basic("alice:s3cret")), "admitted");
}

// Many addresses guessing one member: each address keeps its own count,
// and the member's account is slowed for all of them, so the sixty-fifth
// address does not make the first one's failures forgotten.
TEST_F(RelayAdmission, BasicByGroupFromManyAddressesIsLimited)
{
    ScratchUsersStore store;
    ASSERT_EQ(store.open_result(), 0);
    ASSERT_EQ(USERS_DC_AddUser("bob", "pa55word"), 0);
    ASSERT_EQ(USERS_DC_SetGroup("bob", "ops"), 0);
    Run("public-service web rule grp -h 10.0.0.5 -g ops\n");
    const char *host = "x-grp.pn.example";
    for (int a = 1; a <= 65; a++) {
        const std::string client = "198.51.100." + std::to_string(100 + a);
        for (int i = 0; i < 6; i++) (void)Attempt(host, client.c_str(), Basic("bob:guess" + std::to_string(i)));
    }
    EXPECT_NE(Attempt(host, "198.51.100.101", Basic("bob:pa55word")), "admitted");
    // This address has made no guess, so only a limit on the account can be holding it back.
    EXPECT_NE(Attempt(host, "198.51.100.200", Basic("bob:pa55word")), "admitted") << "the account waits";
}

TEST_F(RelayAdmission, ConnectDataTargetMustBePublished)
{
    Session plain("198.51.100.67", 5000);
    // Without a server address in the session there is no target to judge at accept. The decision
    // falls later, in the select hook.
    EXPECT_EQ(ovlyc_relay_event(&plain.s, VS_EV_ACCEPTED), 0) << "no preset server: the hook decides";
    Session s("198.51.100.9", 5000);
    s.s.server_ip = A("10.9.9.9");
    s.s.server_port = htons(22);
    // With a preset target the accept event decides at once. A target that is not published is
    // refused, and the client gets no reply.
    EXPECT_LT(ovlyc_relay_event(&s.s, VS_EV_ACCEPTED), 0);
    EXPECT_EQ(s.Out(), "");
    ASSERT_EQ(OVLYC_TCPRULE_Set("ssh", "10.9.9.9", 22), 0);
    // Setting a rule is not enough; it must also be enabled before its target counts as published.
    ASSERT_EQ(OVLYC_TCPRULE_SetEnable("ssh", 1), 0);
    Session ok("198.51.100.9", 5000);
    ok.s.server_ip = A("10.9.9.9");
    ok.s.server_port = htons(22);
    EXPECT_EQ(ovlyc_relay_event(&ok.s, VS_EV_ACCEPTED), 0);
    // The door P closes it to callers that have not knocked.
    ASSERT_EQ(OVLYC_DOOR_SetPassword("knock"), 0);
    OVLYC_DOOR_SetFlags(OVLYC_DOOR_P);
    Session shut("198.51.100.9", 5000);
    shut.s.server_ip = A("10.9.9.9");
    shut.s.server_port = htons(22);
    // The same target that was admitted above is now answered in band with the door's text, not
    // dropped silently.
    EXPECT_EQ(ovlyc_relay_event(&shut.s, VS_EV_ACCEPTED), 1);
    EXPECT_EQ(shut.Out(), Refusal("Door: no access permission"));
}

}  // namespace

namespace {

std::string ServerOut(const Session &s)
{
    // What the relay has queued for the server. Like Session::Out() it does not consume, so a test
    // has to call Drain() before it looks at the next piece.
    return std::string(reinterpret_cast<const char *>(VBUF_GetData(&s.s.server.out)), s.s.server.out.length);
}

// Stands for the server having taken all its output. The relay adds no further piece while output
// is pending, so the next event does nothing without this.
void Drain(Session &s) { VBUF_SetDataLength(&s.s.server.out, 0); }

TEST_F(RelayAdmission, RewriteReplacesHostWhileBodiesCanBeCounted)
{
    Run("public-service web rule rw -h 10.0.0.5 -R\n");
    Session s("198.51.100.9", 5000);
    // Two requests and four loose bytes arrive in one read. The relay must find where each request
    // ends: the first by its Content-Length of 4, the second at its blank line.
    s.Feed("POST /a HTTP/1.1\r\nHost: x-rw.pn.example\r\nContent-Length: 4\r\n\r\nbody"
           "GET /b HTTP/1.1\r\nHost: x-rw.pn.example\r\n\r\nrest");
    RsTarget t{};
    ASSERT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 0);
    // Select itself writes the first head, with the rule's target in Host. The body stays in the
    // client's input until the server has room.
    EXPECT_EQ(ServerOut(s), "POST /a HTTP/1.1\r\nHost: 10.0.0.5\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(ovlyc_relay_event(&s.s, VS_EV_CLIENT_DATA), 0) << "waits while output is pending";
    EXPECT_EQ(ServerOut(s), "POST /a HTTP/1.1\r\nHost: 10.0.0.5\r\nContent-Length: 4\r\n\r\n");
    Drain(s);
    EXPECT_EQ(ovlyc_relay_event(&s.s, VS_EV_SERVER_WRITABLE), 0);
    // The body passes in a step of its own, exactly the four bytes counted, so the second head is
    // not taken for body and can still be rewritten.
    EXPECT_EQ(ServerOut(s), "body");
    Drain(s);
    EXPECT_EQ(ovlyc_relay_event(&s.s, VS_EV_CLIENT_DATA), 0);
    EXPECT_EQ(ServerOut(s), "GET /b HTTP/1.1\r\nHost: 10.0.0.5\r\n\r\n");
    // A head with neither length nor chunks ends rewriting: the rest passes.
    EXPECT_EQ(s.s.flags & 2u, 0u);
    // Only "rest" is left in the input, now for plain relaying.
    EXPECT_EQ(s.s.client.in.length, 4u);
    ovlyc_relay_event(&s.s, VS_EV_CLOSED);
    // The close event releases the session's rewriting state and clears the pointer, so later code
    // does not find a stale one.
    EXPECT_EQ(s.s.owner_data, nullptr);
}

TEST_F(RelayAdmission, RewriteEndsAtAChunkedBodyEvenWithALength)
{
    Run("public-service web rule rw -h 10.0.0.5 -R\n");
    Session s("198.51.100.9", 5000);
    // The two headers disagree on purpose. By Content-Length the body would end after "3\r\n", in
    // the middle of the chunked text, and what follows would be read as a new head.
    s.Feed("POST /a HTTP/1.1\r\nHost: x-rw.pn.example\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n0\r\n\r\n");
    RsTarget t{};
    ASSERT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 0);
    EXPECT_NE(ServerOut(s).find("Host: 10.0.0.5\r\n"), std::string::npos);
    EXPECT_EQ(s.s.flags & 2u, 0u) << "chunked beats Content-Length";
    // 3 + 5 + 3 + 2 bytes: the size line, the data line, the zero chunk and the closing blank
    // line.
    EXPECT_EQ(s.s.client.in.length, 13u) << "the chunked body passes unchanged";
    ovlyc_relay_event(&s.s, VS_EV_CLOSED);
}

}  // namespace

#include "acl/acl_app.h"
#include "base/ic_bs.h"
#include "framework/muc_core.h"
#include "ovlyc/ovlyc_acl.h"
#include "ovlyc/ovlyc_bwlist.h"
#include "transport/utcp_stack.h"

#include <openssl/ssl.h>

#include <vector>

namespace {

// The first flight of a real TLS client: one record holding the
// ClientHello OpenSSL sends for sni (none when empty).
std::string ClientHello(const std::string &sni)
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return "";
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl) return "";
    // Memory buffers take the place of a socket: "in" stays empty, and "hello" collects what the
    // client sends. SSL_set_bio hands both to the SSL object, which frees them, so they are not
    // freed here.
    BIO *in = BIO_new(BIO_s_mem());
    BIO *hello = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, hello);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
    SSL_set_connect_state(ssl.get());
    // With no server to answer, the handshake cannot finish. It writes the ClientHello and then
    // stops wanting input, so a result above 0 would mean something went wrong and gives an empty
    // string.
    if (SSL_do_handshake(ssl.get()) > 0) return "";
    std::string bytes(static_cast<size_t>(BIO_pending(hello)), '\0');
    const int n = BIO_read(hello, bytes.data(), static_cast<int>(bytes.size()));
    // Cuts the string to what was really read; a failed read leaves it empty, which callers notice
    // by its size.
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

// The ACL application's views and context 0, once per test program.
void AclOnce()
{
    // Static because the views are registered with the process: a second Init for the next test
    // would register them again.
    static bool done = false;
    if (done) return;
    done = true;
    // Keeps whatever Init prints out of the test program's own output.
    testing::internal::CaptureStdout();
    AclApp_Init();
    testing::internal::GetCapturedStdout();
    MucCore_Create(0);
}

// A session whose client endpoint stands for a user-TCP connection that a
// public node forwarded with this selector to local_port; only its kind and
// the handle's routing words are looked at, so the endpoint still buffers.
struct UtcpSession : Session {
    std::unique_ptr<UtcpHandle> h = std::make_unique<UtcpHandle>();
    UtcpSession(const char *client, uint8_t selector, uint16_t local_port) : Session(client, 5000)
    {
        // The upper 16 bits hold a port in network order, and the low byte holds the selector that
        // decides how the relay chooses a target. Selector 3 leaves 3 in that byte.
        h->route_low = uint32_t{htons(40000)} << 16 | selector;
        h->route_high = A("198.51.100.1");
        // Set only after the base constructor has prepared the endpoint as a buffering one, so
        // replies can still be read through Out().
        s.client.kind = NETEND_KIND_UTCP;
        s.client.handle = h.get();
        // The port the forwarded connection arrived at. With selector 3 it is looked up as a
        // rule's public port; with host forwarding it becomes the target's port.
        s.client_local_port = htons(local_port);
    }
};

class RelayRefusal : public RelayAdmission {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RelayAdmission::SetUp());
        // The views must be registered before the next line can enter acl-view. That line also
        // empties lists and groups left by an earlier test, which nothing in the base fixture
        // does, and returns to the overlay view.
        AclOnce();
        Run("quit\nacl-view\nclear-all ip-acl\nclear-all ip-group\nquit\novlyc-view\n");
    }
    void TearDown() override
    {
        // The access list, both address lists and the debug switches are process-wide and not
        // covered by Clear(). Left on, they would refuse the clients of a later test.
        OVLYC_ACL_Disable();
        OVLYC_CMD_NoBlacklist(0, nullptr, nullptr);
        OVLYC_CMD_NoWhitelist(0, nullptr, nullptr);
        OVLYC_TUN_DebugSet("all", "all", 0);
        RelayAdmission::TearDown();
    }
    // Lines of the ACL view, back in the overlay view afterwards.
    void Acl(const std::string &lines) { Run("quit\nacl-view\n" + lines + "\nquit\nquit\novlyc-view\n"); }
    // A TCP rule "ssh" to 10.9.9.9:22 published at port 40001.
    static void SshRule()
    {
        // All three calls are needed: the target, the enabling, and the public port by which a
        // user-TCP connection finds the rule. Connect data needs only the first two.
        ASSERT_EQ(OVLYC_TCPRULE_Set("ssh", "10.9.9.9", 22), 0);
        ASSERT_EQ(OVLYC_TCPRULE_SetEnable("ssh", 1), 0);
        ASSERT_EQ(OVLYC_TCPRULE_SetPublicPort("ssh", 40001), 0);
    }

    // The four ways a connection is admitted, each for one client: 0
    // admitted (or waiting for the hook), 1 answered in band; the reply
    // written to the client lands in reply.
    enum Path { kConnectData, kUserTcp, kKhttp, kKssl };
    static const char *Name(Path p)
    {
        switch (p) {
        case kConnectData: return "connect data";
        case kUserTcp: return "user TCP";
        case kKhttp: return "khttp";
        default: return "kssl";
        }
    }
    int Admit(Path p, const char *client, std::string *reply, bool *server_closed)
    {
        RsTarget t{};
        int rc;
        if (p == kUserTcp) {
            UtcpSession u(client, 3, 40001);
            u.Feed("early bytes");
            rc = ovlyc_relay_event(&u.s, VS_EV_ACCEPTED);
            *reply = u.Out();
            *server_closed = NETEND_IsClosed(&u.s.server) != 0;
            if (rc == 1) {
                // Bytes sent before the decision must not reach a server after a refusal. The
                // "early bytes" make this check meaningful.
                EXPECT_EQ(u.s.client.in.length, 0u) << "buffered input is discarded";
            }
            return rc;
        }
        Session s(client, 5000);
        if (p == kConnectData) {
            s.s.server_ip = A("10.9.9.9");
            s.s.server_port = htons(22);
            s.Feed("early bytes");
            rc = ovlyc_relay_event(&s.s, VS_EV_ACCEPTED);
        } else {
            // Both web paths name the same host, once in a Host header and once as the TLS server
            // name, so they select the same rule "web".
            s.Feed(p == kKhttp ? Get("x-web.pn.example") : ClientHello("x-web.pn.example"));
            rc = s.Select(p == kKhttp ? OVLYC_RELAY_KHTTP : OVLYC_RELAY_KSSL, &t);
        }
        *reply = s.Out();
        *server_closed = NETEND_IsClosed(&s.s.server) != 0;
        if (rc == 1) {
            EXPECT_EQ(s.s.client.in.length, 0u) << "buffered input is discarded";
        }
        return rc;
    }
    // Every path for every client of the table: the refusal reply of the
    // message expected, or admission when none.
    struct Expect {
        const char *client;
        const char *msg;  // null: admitted
    };
    void CheckAll(const std::vector<Expect> &rows, const std::vector<Path> &paths)
    {
        for (const Expect &row : rows) {
            for (Path p : paths) {
                std::string reply;
                bool closed = false;
                // Each client and path gets a session of its own, so no refusal can influence the
                // next one.
                const int rc = Admit(p, row.client, &reply, &closed);
                if (!row.msg) {
                    EXPECT_EQ(rc, 0) << row.client << " over " << Name(p);
                    EXPECT_EQ(reply, "") << row.client << " over " << Name(p);
                    continue;
                }
                EXPECT_EQ(rc, 1) << row.client << " over " << Name(p);
                EXPECT_EQ(reply, Refusal(row.msg)) << row.client << " over " << Name(p);
                EXPECT_TRUE(closed) << "the server side ends: " << row.client << " over " << Name(p);
            }
        }
    }
};

TEST_F(RelayRefusal, BlackAndWhiteListsRefuseOnEveryPath)
{
    Run("public-service web rule web -h 10.0.0.5\n");
    ASSERT_NO_FATAL_FAILURE(SshRule());
    // The text ends inside the second group, because the first quit that Acl() appends leaves that
    // group and the second one leaves the ACL view. A quit written here at the end would be one
    // too many.
    Acl("ip-group mirvak.blist\nip 198.51.100.66\nquit\nip-group mirvak.wlist\nip 198.51.100.0/25");
    ASSERT_EQ(Run("blacklist enable\nwhitelist enable\n"), 0);
    // Guards against commands that were accepted but switched nothing on; the admitted rows would
    // then pass for the wrong reason.
    ASSERT_EQ(OVLYC_BLIST_IsEnabled(), 1);
    ASSERT_EQ(OVLYC_WLIST_IsEnabled(), 1);
    const std::vector<Path> all = {kConnectData, kUserTcp, kKhttp, kKssl};
    CheckAll(
        {
            {"198.51.100.9", nullptr},
            // In both lists: the black one is asked first.
            {"198.51.100.66", "Black list: no access permission"},
            {"198.51.100.200", "White list: no access permission"},
        },
        all);
    // A session that waits for its hook is refused at accept already.
    Session s("198.51.100.200", 5000);
    // No target is set in this session, yet the lists need only the client's address. The refusal
    // therefore does not wait for a request to arrive.
    EXPECT_EQ(ovlyc_relay_event(&s.s, VS_EV_ACCEPTED), 1);
    EXPECT_EQ(s.Out(), Refusal("White list: no access permission"));
    // Without the white list only the black list refuses.
    ASSERT_EQ(Run("no whitelist enable\n"), 0);
    CheckAll({{"198.51.100.200", nullptr}, {"198.51.100.66", "Black list: no access permission"}}, all);
}

TEST_F(RelayRefusal, InputAclRefusesOnEveryPathWithItsTuple)
{
    Run("public-service web rule web -h 10.0.0.5\n");
    ASSERT_NO_FATAL_FAILURE(SshRule());
    // Input with no decision is a refusal: only what a rule permits passes.
    Acl("ip-acl mirvak.output\ndefault action permit\nquit\nip-acl mirvak.input\n"
        "rule 10 permit -t 6 -s 198.51.100.9\n"
        "rule 20 permit -t 6 -s 198.51.100.10 -d 10.0.0.5 -o 80");
    ASSERT_EQ(Run("acl enable\n"), 0);
    ASSERT_EQ(OVLYC_ACL_IsEnabled(), 1);
    CheckAll({{"198.51.100.9", nullptr}, {"198.51.100.11", "ACL: no access permission"}},
             {kConnectData, kUserTcp, kKhttp, kKssl});
    // The web rule's target is what the tuple names, not a relay address.
    CheckAll({{"198.51.100.10", nullptr}}, {kKhttp, kKssl});
    CheckAll({{"198.51.100.10", "ACL: no access permission"}}, {kConnectData, kUserTcp});
}

void _sink(const char *text, void *user)
{
    // The user area is raw bytes that carry a pointer to the test's string. memcpy takes it out
    // without assuming how the bytes are aligned.
    std::string *lines;
    std::memcpy(&lines, user, sizeof(lines));
    *lines += text;
}

TEST_F(RelayRefusal, AclDropAtAcceptIsTracedWhileTheSwitchIsOn)
{
    ASSERT_NO_FATAL_FAILURE(SshRule());
    // The input list has no rule at all, so it reaches no decision for any connection, and that
    // counts as a refusal.
    Acl("ip-acl mirvak.output\nquit\nip-acl mirvak.input");
    ASSERT_EQ(Run("acl enable\n"), 0);
    std::string traced;
    unsigned char user[IC_USER_SIZE] = {};
    std::string *p = &traced;
    // Stores the address of the string, not its text. The string has to outlive the registration,
    // so the sink is removed at the end of the test.
    std::memcpy(user, &p, sizeof(p));
    IcOutput *sink = IC_RegOutput(_sink, user, IC_LEVEL_INFO);
    ASSERT_NE(sink, nullptr);
    std::string reply;
    bool closed = false;
    const char *const line = "ACL drop the relay connection 198.51.100.11:5000 -> 10.9.9.9:22 \r\n";
    EXPECT_EQ(Admit(kConnectData, "198.51.100.11", &reply, &closed), 1);
    // The refusal itself does not depend on the switch; only the trace line does.
    EXPECT_EQ(traced.find(line), std::string::npos) << "switch off: " << traced;
    ASSERT_EQ(OVLYC_TUN_DebugSet("link", "acl", 1), 1);
    EXPECT_EQ(Admit(kConnectData, "198.51.100.11", &reply, &closed), 1);
    EXPECT_NE(traced.find(line), std::string::npos) << traced;
    // The web rule's refusal is not traced.
    traced.clear();
    Run("public-service web rule web -h 10.0.0.5\n");
    EXPECT_EQ(Admit(kKhttp, "198.51.100.11", &reply, &closed), 1);
    EXPECT_EQ(reply, Refusal("ACL: no access permission"));
    EXPECT_EQ(traced.find("ACL drop"), std::string::npos) << traced;
    IC_UnRegOutput(sink);
}

TEST_F(RelayRefusal, UserTcpSelectorsHostForwardingOnlyWhileAnnounced)
{
    ASSERT_NO_FATAL_FAILURE(SshRule());
    ASSERT_EQ(OVLYC_TCPRULE_Set("off", "10.9.9.8", 23), 0);
    // The port leads to this rule, so its row proves that a rule found by port is still refused
    // while it is not enabled.
    ASSERT_EQ(OVLYC_TCPRULE_SetPublicPort("off", 40003), 0);  // never enabled
    // Host forwarding needs two things: its flag and the matching feature bit. The "NoFeature"
    // cases set the flag without the bit and must be refused like kNone.
    enum Fwd { kNone, kIpNoFeature, kIp, kStatic, kStaticNoFeature };
    struct Row {
        const char *what;
        uint8_t selector;
        Fwd fwd;
        const char *target;  // host-forwarding target host, null: the default
        uint16_t local_port;
        int rc;
        const char *server;  // expected server address, null: none chosen
        uint16_t server_port;
    };
    const Row rows[] = {
        {"host forwarding not announced", 0, kNone, nullptr, 8080, -1, nullptr, 0},
        {"ip enable without feature 0x20", 0, kIpNoFeature, nullptr, 8080, -1, nullptr, 0},
        {"static enable without feature 4", 1, kStaticNoFeature, nullptr, 8080, -1, nullptr, 0},
        {"by address, default target", 0, kIp, nullptr, 8080, 0, "127.0.0.1", 8080},
        {"selector 1, own target", 1, kIp, "10.1.2.3", 2222, 0, "10.1.2.3", 2222},
        {"selector 2, static list", 2, kStatic, nullptr, 443, 0, "127.0.0.1", 443},
        {"target not private", 0, kIp, "198.51.100.50", 8080, -1, nullptr, 0},
        {"TCP rule by public port", 3, kNone, nullptr, 40001, 0, "10.9.9.9", 22},
        {"no rule at that port", 3, kIp, nullptr, 40002, -1, nullptr, 0},
        {"rule not enabled", 3, kNone, nullptr, 40003, -1, nullptr, 0},
        {"selector 4", 4, kIp, nullptr, 40001, -1, nullptr, 0},
        {"selector 255", 255, kIp, nullptr, 40001, -1, nullptr, 0},
    };
    for (const Row &row : rows) {
        // Rows must not inherit a flag or a target host from the one before.
        OVLYC_HOSTFWD_Reset();
        // Bit 1 stays set in every row, as in SetUp, where it makes the rules keyed by their
        // names. The bits for host forwarding are added to it.
        uint64_t feature = 1;
        if (row.fwd == kIp) feature |= 0x20;
        if (row.fwd == kStatic) feature |= 4;
        OVLYC_CFG_SetFeature(feature);
        if (row.fwd == kIp || row.fwd == kIpNoFeature) OVLYC_HOSTFWD_SetFlag(OVLYC_HOSTFWD_IP, 1);
        if (row.fwd == kStatic || row.fwd == kStaticNoFeature) OVLYC_HOSTFWD_SetFlag(OVLYC_HOSTFWD_STATIC, 1);
        if (row.target) {
            ASSERT_EQ(OVLYC_HOSTFWD_SetTargetHost(row.target), 0) << row.what;
        }
        UtcpSession u("198.51.100.9", row.selector, row.local_port);
        EXPECT_EQ(ovlyc_relay_event(&u.s, VS_EV_ACCEPTED), row.rc) << row.what;
        EXPECT_EQ(u.Out(), "") << row.what << ": refused without a reply";
        if (row.server) {
            EXPECT_EQ(u.s.server_ip, A(row.server)) << row.what;
            // Host forwarding keeps the port of the connection, 8080 to 8080, while a TCP rule
            // brings its own: 40001 leads to 22.
            EXPECT_EQ(ntohs(u.s.server_port), row.server_port) << row.what;
        }
    }
    // The door that closes connect-data targets does not apply here.
    ASSERT_EQ(OVLYC_DOOR_SetPassword("knock"), 0);
    // All three door flags are on and this client has not knocked, yet the user-TCP connection to
    // the published rule is admitted.
    OVLYC_DOOR_SetFlags(OVLYC_DOOR_P | OVLYC_DOOR_W | OVLYC_DOOR_M);
    UtcpSession u("198.51.100.9", 3, 40001);
    EXPECT_EQ(ovlyc_relay_event(&u.s, VS_EV_ACCEPTED), 0);
}

TEST_F(RelayRefusal, KsslTakesTheServerNameOfARealClientHello)
{
    Run("public-service web rule k3y -t https -h 10.0.0.5 -p 8443\n");
    Run("public-service web rule loc -t https -h 10.0.0.6 -p 443 -D 2\n");
    Run("public-service web rule DEFAULT -t https -h 10.0.0.7 -p 443 -D 1\n");
    struct Row {
        const char *sni;
        int rc;
        const char *ip;
        uint16_t port;
    };
    const Row rows[] = {
        {"abc-k3y.some.domain", 0, "10.0.0.5", 8443},
        // Ended here: the local TLS service decrypts it.
        {"abc-loc.some.domain", 0, "127.0.0.1", 8889},
        {"plain.some.domain", 0, "10.0.0.7", 443},
        {"abc-none.some.domain", -1, nullptr, 0},
        {"some.domain", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (const Row &row : rows) {
        const std::string hello = ClientHello(row.sni);
        // More than the 5-byte header of a TLS record. This also catches the empty string
        // ClientHello() returns on failure.
        ASSERT_GT(hello.size(), 5u) << row.sni;
        ASSERT_EQ(hello[0], '\x16') << "a handshake record";
        Session s("198.51.100.9", 5000);
        s.Feed(hello);
        RsTarget t{};
        EXPECT_EQ(s.Select(OVLYC_RELAY_KSSL, &t), row.rc) << row.sni;
        EXPECT_EQ(s.Out(), "") << row.sni;
        const std::string left(reinterpret_cast<const char *>(VBUF_GetData(&s.s.client.in)), s.s.client.in.length);
        // Select may only look at the ClientHello. The server that ends the TLS session needs the
        // same bytes, so consuming any would break the handshake.
        EXPECT_EQ(left, hello) << "the TLS bytes pass on unchanged: " << row.sni;
        if (row.rc != 0) continue;
        EXPECT_EQ(t.ip, A(row.ip)) << row.sni;
        EXPECT_EQ(ntohs(t.port), row.port) << row.sni;
        EXPECT_EQ(t.type, RS_TYPE_TCP) << "an https rule over kssl is not wrapped again: " << row.sni;
    }
    // Part of the record waits for the rest.
    const std::string hello = ClientHello("abc-k3y.some.domain");
    Session part("198.51.100.9", 5000);
    part.Feed(hello.substr(0, hello.size() / 2));
    RsTarget t{};
    // Half a record gives 1, not a refusal: the record's length shows that more is to come. Once
    // the other half is appended, the same session is judged again and admitted.
    EXPECT_EQ(part.Select(OVLYC_RELAY_KSSL, &t), 1);
    part.Feed(hello.substr(hello.size() / 2));
    EXPECT_EQ(part.Select(OVLYC_RELAY_KSSL, &t), 0);
    EXPECT_EQ(t.ip, A("10.0.0.5"));
    // Plain HTTP on the TLS conversation is never admitted nor answered; a
    // whole record that holds no ClientHello is refused.
    Session http("198.51.100.9", 5000);
    http.Feed(Get("abc-k3y.some.domain"));
    // Only "not admitted" is fixed here; whether the session waits or is refused is left open.
    // Either way nothing may be written back.
    EXPECT_NE(http.Select(OVLYC_RELAY_KSSL, &t), 0);
    EXPECT_EQ(http.Out(), "");
    Session alert("198.51.100.9", 5000);
    // The length 7 is given because the text holds a zero byte. Without it the string would end
    // after three bytes, and the relay would wait for more instead of refusing.
    alert.Feed(std::string("\x15\x03\x03\x00\x02\x02\x28", 7));
    EXPECT_LT(alert.Select(OVLYC_RELAY_KSSL, &t), 0);
    EXPECT_EQ(alert.Out(), "");
}

TEST_F(RelayRefusal, TheDoorOfAWebRuleOverKsslWaitsForTheLocalTlsHop)
{
    Run("public-service web rule k3y -t https -h 10.0.0.5 -p 8443\n");
    Run("public-service web rule loc -t https -h 10.0.0.6 -p 443 -D 2\n");
    Run("public-service web rule rdp -t mstsc -h 10.0.0.8 -p 3389\n");
    ASSERT_EQ(OVLYC_DOOR_SetPassword("knock"), 0);
    struct Row {
        uint32_t door;
        const char *sni;
        int rc;
    };
    // Which flag applies depends on the rule's type: W closes the https rule but not the mstsc
    // one, M does the reverse, and P closes neither. The "loc" rule is https too, but it passes
    // here under W because it is ended locally.
    const Row rows[] = {
        {OVLYC_DOOR_W, "abc-k3y.some.domain", 1},
        // Decrypted at the local TLS service, which checks the door then.
        {OVLYC_DOOR_W, "abc-loc.some.domain", 0},
        {OVLYC_DOOR_W, "abc-rdp.some.domain", 0},
        {OVLYC_DOOR_M, "abc-rdp.some.domain", 1},
        {OVLYC_DOOR_M, "abc-k3y.some.domain", 0},
        {OVLYC_DOOR_P, "abc-k3y.some.domain", 0},
    };
    for (const Row &row : rows) {
        // Replaces the flags of the previous row. Nobody knocks in this test, so a door that
        // applies is always shut.
        OVLYC_DOOR_SetFlags(row.door);
        Session s("198.51.100.9", 5000);
        s.Feed(ClientHello(row.sni));
        RsTarget t{};
        EXPECT_EQ(s.Select(OVLYC_RELAY_KSSL, &t), row.rc) << row.sni << " door " << row.door;
        // The door's refusal is written as plain HTTP text even though the client has sent a TLS
        // ClientHello.
        EXPECT_EQ(s.Out(), row.rc == 1 ? Refusal("Door: no access permission") : "") << row.sni << " door " << row.door;
    }
}

TEST_F(RelayRefusal, LocalTlsServiceChecksTheClientItSees)
{
    // Without a relay session behind it, a loopback client stays itself:
    // the lists see 127.0.0.1, and a client from elsewhere is not looked up.
    Run("public-service web rule web -h 10.0.0.5\n");
    Acl("ip-group mirvak.blist\nip 127.0.0.1\nquit\nip-group mirvak.wlist\nip 198.51.100.0/24");
    ASSERT_EQ(Run("blacklist enable\nwhitelist enable\n"), 0);
    struct Row {
        const char *client;
        const char *msg;
    };
    const Row rows[] = {
        {"127.0.0.1", "Black list: no access permission"},
        {"198.51.100.9", nullptr},
        {"203.0.113.9", "White list: no access permission"},
    };
    for (const Row &row : rows) {
        Session s(row.client, 40000);
        s.s.client_local_ip = A("127.0.0.1");
        s.s.client_local_port = htons(8889);
        s.Feed(Get("x-web.pn.example"));
        RsTarget t{};
        EXPECT_EQ(s.Select(OVLYC_RELAY_SSL, &t), row.msg ? 1 : 0) << row.client;
        EXPECT_EQ(s.Out(), row.msg ? Refusal(row.msg) : "") << row.client;
        // The address must stay as it was: no relayed connection stands behind this one from which
        // another client could be taken.
        EXPECT_EQ(s.s.client_ip, A(row.client));
    }
}

}  // namespace

#include "common/netns.h"
#include "link_stub.h"
#include "sys/self_cert.h"
#include "transport/kcp_conn.h"
#include "transport/kcp_ctx.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// A reliable-UDP client on the module's own loop, joined to the module's
// context through the link hooks as a public node would be: it sends one
// ClientHello on conversation 2 ("kssl") on behalf of a first sender and
// keeps what comes back. Everything runs on "ovlyc_main" in a tick hook;
// the test thread only reads what came back.
struct KsslClient {
    // The public node the datagrams seem to come from. first_ip is the sender behind it, and it is
    // the address the lists are expected to judge.
    uint32_t node_ip = A("198.51.100.1");
    uint16_t node_port = htons(16002);
    uint32_t first_ip = 0;
    std::string hello;
    // Atomic because the test thread sets it while the loop reads it. The fields above are filled
    // in before it is set.
    std::atomic<bool> on{false};
    KcpCtx ctx{};
    KcpConn *conn = nullptr;
    bool sent = false;
    // Datagrams are queued in both directions instead of being handed over inside a callback, so
    // neither side is entered again from its own output function.
    std::deque<std::string> to_client, to_module;
    std::mutex lock;  // what came back
    std::string got;

    // The hooks are static functions with no argument for the client, so they find it here. Null
    // means no client is present, and each of them then does nothing with its data.
    static std::atomic<KsslClient *> &Current()
    {
        static std::atomic<KsslClient *> c{nullptr};
        return c;
    }
    // Held by the loop while it uses the client, and by the test while it
    // takes the client away; the module may send while the client steps.
    static std::recursive_mutex &Busy()
    {
        // Recursive because Step() runs under this lock and calls into the module, which may send
        // at once and come back through NodeSend() on the same thread. A plain mutex would
        // deadlock there.
        static std::recursive_mutex m;
        return m;
    }
    static int ClientOut(const void *data, int len, KcpConn *, void *)
    {
        // The data is copied, so the queue does not depend on the sender's buffer after the call
        // returns.
        if (KsslClient *c = Current())
            c->to_module.emplace_back(static_cast<const char *>(data), static_cast<size_t>(len));
        return 0;
    }
    // The module's type-5 datagrams, header and all.
    static int NodeSend(uint32_t, uint16_t, uint32_t, VBuf *dgram)
    {
        std::lock_guard<std::recursive_mutex> g(Busy());
        KsslClient *c = Current();
        const char *d = reinterpret_cast<const char *>(VBUF_GetData(dgram));
        // Cuts the link header off, since the client's context expects only what follows it. A
        // datagram with nothing after the header is ignored.
        if (c && c->on && dgram->length > OVLYC_LINK_HDR_LEN)
            c->to_client.emplace_back(d + OVLYC_LINK_HDR_LEN, dgram->length - OVLYC_LINK_HDR_LEN);
        return 0;
    }
    static void Tick()
    {
        std::lock_guard<std::recursive_mutex> g(Busy());
        KsslClient *c = Current();
        if (c && c->on) c->Step();
    }
    void Step()
    {
        // Created on the first step, so the connection is made on the loop's thread like
        // everything else that uses it.
        if (!conn) {
            KCPCTX_Init(&ctx);
            KCPCTX_SetOutput(&ctx, ClientOut);
            conn = KCP_Create(&ctx, nullptr);
            KCP_SetStream(conn);
            // A name for the module's side as this client knows it. Input() below must pass the
            // same address and port, or the datagrams would not be matched to this connection.
            KCP_SetPeer(conn, A("198.51.100.11"), htons(40000));
            KCP_Connect(conn, 2);
        }
        // One step goes in a fixed order: take in what the module sent, let the context work, send
        // the hello once connected, pass the output on, then read. Answers the module gives during
        // this step are queued and taken in by the next one.
        for (; !to_client.empty(); to_client.pop_front()) {
            const std::string &d = to_client.front();
            KCPCTX_Input(&ctx, A("198.51.100.11"), htons(40000), 0, 0, d.data(), static_cast<int>(d.size()));
        }
        KCPCTX_Update(&ctx);
        if (!sent && KCP_GetState(conn) == KCP_STATE_ESTABLISHED)
            sent = KCP_Send(conn, hello.data(), static_cast<int>(hello.size())) == static_cast<int>(hello.size());
        for (; !to_module.empty(); to_module.pop_front()) {
            // The VBuf below borrows these bytes instead of owning them, so the string must live
            // until OVLYC_KCP_Input returns.
            std::string d = to_module.front();
            VBuf vb{static_cast<uint32_t>(d.size()), d.size(), 0, 0, reinterpret_cast<uint8_t *>(d.data())};
            // Enters the module where a datagram from a public node would, with the first sender's
            // address beside the node's own.
            OVLYC_KCP_Input(node_ip, node_port, first_ip, htons(5000), &vb);
        }
        char buf[2048];
        for (int n; (n = KCP_Recv(conn, buf, sizeof(buf))) > 0;) {
            // A lock separate from Busy(), held only for the append, so the polling test thread
            // does not have to wait for a whole step.
            std::lock_guard<std::mutex> g(lock);
            got.append(buf, static_cast<size_t>(n));
        }
    }
    std::string Got()
    {
        std::lock_guard<std::mutex> g(lock);
        return got;
    }
};

TEST_F(RelayRefusal, TheLocalTlsServiceJudgesTheOutsideUserFromItsAccept)
{
    // The module loop must start in this test's namespace.
    if (OVLYC_MAIN_GetPoll()) GTEST_SKIP() << "the module loop already runs in this process";
    const std::string why = NETNS_EnterNew();
    // A non-empty string is the reason why no namespace could be made, for example missing rights.
    // That is a matter of the environment and not a failure.
    if (!why.empty()) GTEST_SKIP() << why;
    // Removes the fixture's clock, which stands still; the running loop works with real time here.
    OVLYC_MAIN_SetClock(nullptr);
    // The local TLS service needs a certificate of its own to answer the handshake of the first
    // row.
    ASSERT_EQ(SelfCert_SetDefaultPassword("relay-test"), 0);
    // Only the outside user is white-listed: the local hop from loopback
    // passes only when the checks see that user.
    Acl("ip-group mirvak.wlist\nip 198.51.100.20");
    ASSERT_EQ(Run("whitelist enable\n"), 0);
    // -D 2 sends the connection through the local TLS service, which makes a second hop from
    // loopback. The rule is found by its own domain, the name the ClientHello carries.
    Run("public-service web rule sec -t https -h 10.0.0.6 -p 443 -s sec.ovly.test -D 2\n");
    linkstub::Install();
    linkstub::S().vid = htonl(1234567);
    linkstub::S().tun_ip = A("203.0.113.2");
    OvlycLinkHooks send{};
    send.pnt_send_to = KsslClient::NodeSend;
    OVLYC_LINK_SetHooks(&send);
    ASSERT_EQ(OVLYC_MAIN_Init(), 0);
    // The loop ends with this test, however it ends: a later test's clock
    // and tables are no business of it.
    struct LoopStop {
        // A failing ASSERT below returns from the test at once. The destructor still stops the
        // loop, which a call at the end of the test would not.
        ~LoopStop() { OVLYC_MAIN_Stop(); }
    } loop_stop;
    ASSERT_EQ(OVLYC_KCP_Init(), 0);
    ASSERT_EQ(OVLYC_RELAY_Init(), 0);
    ASSERT_EQ(OVLYC_RELAY_Start(), 0);
    OvlycLinkHooks kcp{};
    kcp.kcp_input = OVLYC_KCP_Input;
    OVLYC_LINK_SetHooks(&kcp);
    // The hook is on the loop before there is a client. Until a row sets Current(), each tick does
    // nothing.
    ASSERT_EQ(OVLYC_MAIN_AddTickHook(KsslClient::Tick), 0);

    struct Row {
        const char *first_sender;
        bool tls;  // the server's first flight comes back, else the refusal
    };
    const Row rows[] = {{"198.51.100.20", true}, {"198.51.100.21", false}};
    for (const Row &row : rows) {
        auto c = std::make_unique<KsslClient>();
        c->first_ip = A(row.first_sender);
        // The address and the hello are complete before the client is published and switched on,
        // because the loop may step it from that moment on.
        c->hello = ClientHello("sec.ovly.test");
        KsslClient::Current() = c.get();
        c->on = true;
        // Polls every 10 ms for up to 10 seconds. Five bytes are the header of a TLS record,
        // enough to tell an answer from silence.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (c->Got().size() < 5 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string got = c->Got();
        {
            // Off the loop before the client goes.
            std::lock_guard<std::recursive_mutex> g(KsslClient::Busy());
            // Under the lock no step is in progress. The connection goes before its context, and
            // Current() is cleared before the client is destroyed, so the next tick finds nothing
            // to use.
            c->on = false;
            if (c->conn) KCP_Abort(c->conn);
            KCPCTX_Destroy(&c->ctx);
            KsslClient::Current() = nullptr;
        }
        ASSERT_GE(got.size(), 5u) << row.first_sender << ": nothing came back";
        if (row.tls) {
            // A TLS handshake record begins with 0x16 and its version: the service has accepted
            // the user and started its side of the handshake.
            EXPECT_EQ(got.substr(0, 3), std::string("\x16\x03\x03", 3))
                << row.first_sender << ": " << got.substr(0, 80);
        } else {
            // The refusal comes back readable, not encrypted: this user is turned away before any
            // handshake, although the second hop comes from loopback for both rows.
            EXPECT_EQ(got, Refusal("White list: no access permission")) << row.first_sender;
        }
    }
}

}  // namespace
