// Admission of published connections: the web rule a Host header or a
// server name selects, the door, the lists, the input ACL, Basic
// authentication with its failure limit, and the user-TCP selectors; each
// driven through the relay's hooks on sessions with in-memory endpoints.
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

#include "common/ovlyc_scratch.h"
#include "common/users_store.h"

#include "framework/cmd_cfg.h"
#include "sys/base64.h"
#include "sys/passwd.h"
#include "transport/netend_relay.h"
#include "transport/vs_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

uint32_t A(const char *t) { return inet_addr(t); }

int _nothing() { return 0; }
int _tun(uint32_t, uint8_t) { return 0; }
const OvlycCfgHooks kQuiet = {_nothing, _nothing, _tun, nullptr, nullptr, _nothing, nullptr, nullptr};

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
        return std::string(reinterpret_cast<const char *>(VBUF_GetData(&s.client.out)), s.client.out.length);
    }
    void Feed(const std::string &bytes)
    {
        VBUF_CatBuf(&s.client.in, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    int Select(int service, RsTarget *t)
    {
        return ovlyc_relay_select(service, &s, VBUF_GetData(&s.client.in), static_cast<int>(s.client.in.length), t);
    }
};

std::string Refusal(const std::string &msg)
{
    return "HTTP/1.1 200 OK\r\nMIRVAK: " + msg + "\r\nContent-Length: " + std::to_string(msg.size()) + "\r\n\r\n" + msg;
}

std::string Get(const std::string &host, const std::string &authz = "")
{
    std::string r = "GET /f HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!authz.empty()) r += "Authorization: " + authz + "\r\n";
    return r + "\r\n";
}

std::string Basic(const std::string &user_pass)
{
    std::string out(BASE64_EncodedLen(static_cast<int>(user_pass.size())) + 1, '\0');
    int n = BASE64_Encode(reinterpret_cast<const uint8_t *>(user_pass.data()), static_cast<int>(user_pass.size()),
                          out.data());
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
}

const char k401[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: Basic realm=\"basic\"\r\n\r\n";

class RelayAdmission : public OvlycScratch {
protected:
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
        g_now = 1000 * OVLYC_MAIN_PerSec();
        OVLYC_MAIN_SetClock([] { return g_now; });
        Clear();
        ovlyc_relay_basic_reset();
        StartRunner();
        Run("config-view\novlyc-view\n");
    }
    void TearDown() override
    {
        Clear();
        OVLYC_MAIN_SetClock(nullptr);
        OVLYC_RES_SetLookup(nullptr);
        OVLYC_CFG_SetHooks(nullptr);
        OVLYC_LINK_ResetHooks();
        OVLYC_INFO_Close();
        ScratchRunner::TearDown();
    }
    static void Clear()
    {
        OVLYC_PORTRULE_Clear();
        OVLYC_WEBRULE_Clear();
        OVLYC_HOSTFWD_Reset();
        OVLYC_KnockDoor_Clear();
        OVLYC_DOOR_SetPassword("");
        OVLYC_DOOR_SetFlags(0);
    }
    static inline uint64_t g_now = 0;
};

TEST(RelayPieces, HostKeys)
{
    struct Row {
        const char *host;
        int rc;
        const char *key;
    };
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
        char key[64] = "?";
        EXPECT_EQ(ovlyc_relay_host_key(r.host, static_cast<uint32_t>(std::strlen(r.host)), key, sizeof(key)), r.rc)
            << r.host;
        if (r.rc == 0) {
            EXPECT_STREQ(key, r.key) << r.host;
        }
    }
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
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), Refusal(m));
    }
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
        if (row.rc != 0) continue;
        EXPECT_EQ(t.ip, A(row.ip)) << row.host;
        EXPECT_EQ(ntohs(t.port), row.port) << row.host;
        EXPECT_EQ(t.type, RS_TYPE_TCP);
        EXPECT_EQ(s.Out(), "");
    }
    // An incomplete head waits; a head without Host is refused silently.
    Session part("198.51.100.9", 5001);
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
    EXPECT_EQ(t.type, RS_TYPE_TLS);
    EXPECT_EQ(ntohs(t.port), 8443);
}

TEST_F(RelayAdmission, RefusalsCarryTheirTexts)
{
    Run("public-service web rule web -h 10.0.0.5\n");
    Run("public-service web rule door -h 10.0.0.6\n");
    Run("public-service web rule loop -h 127.0.0.1 -p 8889\n");
    ASSERT_EQ(OVLYC_DOOR_SetPassword("knock"), 0);
    OVLYC_DOOR_SetFlags(OVLYC_DOOR_W);
    RsTarget t{};
    {
        Session s("198.51.100.9", 5000);
        s.Feed(Get("x-web.pn.example"));
        EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 1);
        EXPECT_EQ(s.Out(), Refusal("Door: no access permission"));
        EXPECT_EQ(s.s.client.in.length, 0u) << "the request is discarded";
        EXPECT_TRUE(NETEND_IsClosed(&s.s.server));
    }
    {
        // A rule named "door" passes the closed door.
        Session s("198.51.100.9", 5000);
        s.Feed(Get("x-DOOR.pn.example"));
        EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 0);
        EXPECT_EQ(s.Out(), "");
    }
    {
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
    Run("public-service web rule auth -h 10.0.0.5 -a alice:s3cret\n");
    Session s("198.51.100.9", 5000);
    RsTarget t{};
    s.Feed(Get("x-auth.pn.example"));
    EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 1);
    EXPECT_EQ(s.Out(), k401);
    EXPECT_FALSE(NETEND_IsClosed(&s.s.server)) << "the connection stays for the next request";
    s.Feed(Get("x-auth.pn.example", Basic("alice:wrong")));
    EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 1);
    s.Feed(Get("x-auth.pn.example", Basic("alice:s3cret")));
    EXPECT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 0);
    EXPECT_EQ(t.ip, A("10.0.0.5"));
}

TEST_F(RelayAdmission, BasicByGroupWithAFailureLimit)
{
    ScratchUsersStore store;
    ASSERT_EQ(store.open_result(), 0);
    ASSERT_EQ(USERS_DC_AddUser("bob", "pa55word"), 0);
    ASSERT_EQ(USERS_DC_SetGroup("bob", "staff,ops"), 0);
    ASSERT_EQ(USERS_DC_AddUser("eve", "pa55word"), 0);
    ASSERT_EQ(USERS_DC_SetGroup("eve", "guests"), 0);
    Run("public-service web rule grp -h 10.0.0.5 -g ops\n");
    RsTarget t{};
    auto attempt = [&](const char *client, const std::string &authz) {
        Session s(client, 5000);
        s.Feed(Get("x-grp.pn.example", authz));
        const int rc = s.Select(OVLYC_RELAY_KHTTP, &t);
        if (rc == 1) {
            EXPECT_EQ(s.Out(), k401);
        }
        return rc;
    };
    EXPECT_EQ(attempt("198.51.100.9", Basic("bob:pa55word")), 0);
    EXPECT_EQ(attempt("198.51.100.9", Basic("eve:pa55word")), 1) << "not in the group";
    EXPECT_EQ(attempt("198.51.100.9", Basic("bob:nope")), 1);
    EXPECT_EQ(attempt("198.51.100.9", Basic("bob")), 1) << "no colon";
    EXPECT_EQ(attempt("198.51.100.9", "Basic " + std::string(80, 'A')), 1) << "too long to check";
    EXPECT_EQ(attempt("198.51.100.9", Basic("bob:nope")), 1);
    EXPECT_EQ(attempt("198.51.100.9", Basic("bob:pa55wor")), 1);
    // Five failures in the minute: even the right password is not checked.
    EXPECT_EQ(attempt("198.51.100.9", Basic("bob:pa55word")), 1);
    EXPECT_EQ(attempt("198.51.100.10", Basic("bob:pa55word")), 0) << "another address is not held";
    g_now += 61 * OVLYC_MAIN_PerSec();
    EXPECT_EQ(attempt("198.51.100.9", Basic("bob:pa55word")), 0);
}

TEST_F(RelayAdmission, ConnectDataTargetMustBePublished)
{
    Session plain("198.51.100.67", 5000);
    EXPECT_EQ(ovlyc_relay_event(&plain.s, VS_EV_ACCEPTED), 0) << "no preset server: the hook decides";
    Session s("198.51.100.9", 5000);
    s.s.server_ip = A("10.9.9.9");
    s.s.server_port = htons(22);
    EXPECT_LT(ovlyc_relay_event(&s.s, VS_EV_ACCEPTED), 0);
    EXPECT_EQ(s.Out(), "");
    ASSERT_EQ(OVLYC_TCPRULE_Set("ssh", "10.9.9.9", 22), 0);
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
    EXPECT_EQ(ovlyc_relay_event(&shut.s, VS_EV_ACCEPTED), 1);
    EXPECT_EQ(shut.Out(), Refusal("Door: no access permission"));
}

}  // namespace

namespace {

std::string ServerOut(const Session &s)
{
    return std::string(reinterpret_cast<const char *>(VBUF_GetData(&s.s.server.out)), s.s.server.out.length);
}

void Drain(Session &s) { VBUF_SetDataLength(&s.s.server.out, 0); }

TEST_F(RelayAdmission, RewriteReplacesHostWhileBodiesCanBeCounted)
{
    Run("public-service web rule rw -h 10.0.0.5 -R\n");
    Session s("198.51.100.9", 5000);
    s.Feed("POST /a HTTP/1.1\r\nHost: x-rw.pn.example\r\nContent-Length: 4\r\n\r\nbody"
           "GET /b HTTP/1.1\r\nHost: x-rw.pn.example\r\n\r\nrest");
    RsTarget t{};
    ASSERT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 0);
    EXPECT_EQ(ServerOut(s), "POST /a HTTP/1.1\r\nHost: 10.0.0.5\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(ovlyc_relay_event(&s.s, VS_EV_CLIENT_DATA), 0) << "waits while output is pending";
    EXPECT_EQ(ServerOut(s), "POST /a HTTP/1.1\r\nHost: 10.0.0.5\r\nContent-Length: 4\r\n\r\n");
    Drain(s);
    EXPECT_EQ(ovlyc_relay_event(&s.s, VS_EV_SERVER_WRITABLE), 0);
    EXPECT_EQ(ServerOut(s), "body");
    Drain(s);
    EXPECT_EQ(ovlyc_relay_event(&s.s, VS_EV_CLIENT_DATA), 0);
    EXPECT_EQ(ServerOut(s), "GET /b HTTP/1.1\r\nHost: 10.0.0.5\r\n\r\n");
    // A head with neither length nor chunks ends rewriting: the rest passes.
    EXPECT_EQ(s.s.flags & 2u, 0u);
    EXPECT_EQ(s.s.client.in.length, 4u);
    ovlyc_relay_event(&s.s, VS_EV_CLOSED);
    EXPECT_EQ(s.s.owner_data, nullptr);
}

TEST_F(RelayAdmission, RewriteEndsAtAChunkedBodyEvenWithALength)
{
    Run("public-service web rule rw -h 10.0.0.5 -R\n");
    Session s("198.51.100.9", 5000);
    s.Feed("POST /a HTTP/1.1\r\nHost: x-rw.pn.example\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n0\r\n\r\n");
    RsTarget t{};
    ASSERT_EQ(s.Select(OVLYC_RELAY_KHTTP, &t), 0);
    EXPECT_NE(ServerOut(s).find("Host: 10.0.0.5\r\n"), std::string::npos);
    EXPECT_EQ(s.s.flags & 2u, 0u) << "chunked beats Content-Length";
    EXPECT_EQ(s.s.client.in.length, 13u) << "the chunked body passes unchanged";
    ovlyc_relay_event(&s.s, VS_EV_CLOSED);
}

}  // namespace
