// Virtual services: service strings, the table, real-server slots, the
// round robin and the choice of a group by Host or TLS server name.
#include "transport/vs_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A ClientHello record carrying one server name (and nothing else useful).
std::string _client_hello(const std::string &host)
{
    // Built from the inside out, because each enclosing layer starts with the length of what it
    // holds. For "alpha.beta" the extension takes 19 bytes, the body 62, the handshake message 66
    // and the whole record 71.
    std::string sni;
    // The list holds one entry: a type byte, a two-byte length and the name, hence the 3. The
    // extension length adds 2 more for the list's own length field, so ten characters give 13 and
    // 15.
    const size_t list_len = host.size() + 3;
    // Zero bytes are appended as single characters; as a string literal, "\x00" would end at once
    // and add nothing.
    sni += '\x00';
    sni += '\x00';  // server_name
    // Big-endian, as TLS wants it; the second cast keeps only the low eight bits, so v must stay
    // below 65536.
    auto put16 = [](std::string &s, size_t v) {
        s += static_cast<char>(v >> 8);
        s += static_cast<char>(v);
    };
    put16(sni, list_len + 2);
    put16(sni, list_len);
    sni += '\x00';  // host_name
    put16(sni, host.size());
    sni += host;
    std::string body;
    body += "\x03\x03";
    body += std::string(32, 'r');
    body += '\x00';  // no session id
    put16(body, 2);
    body += "\x13\x01";
    body += '\x01';  // one compression method: null
    body += '\x00';
    put16(body, sni.size());
    body += sni;
    std::string hs;
    hs += '\x01';
    // A handshake length is three bytes wide: this zero is the top one and put16 writes the other
    // two.
    hs += '\x00';
    put16(hs, body.size());
    hs += body;
    std::string rec = "\x16\x03\x01";
    put16(rec, hs.size());
    return rec + hs;
}

}  // namespace

TEST(Vs, ServiceStrings)
{
    struct Case {
        const char *text;
        int result;
        uint8_t type;
        uint16_t port;
    } cases[] = {
        {"kcp:2", 0, VS_TYPE_KCP, 2},
        {"KCP:2", 0, VS_TYPE_KCP, 2},
        {"tcp:8080", 0, VS_TYPE_TCP, 8080},
        {"Ssl:443", 0, VS_TYPE_SSL, 443},
        {"kcp", -1, 0, 0},
        {"sctp:5", -13, 0, 0},
        {"", -1, 0, 0},
    };
    for (const Case &c : cases) {
        // Set afresh for each case, so that a value left by the case before cannot pass for a
        // parsed one.
        uint8_t type = 99;
        uint16_t port = 0;
        EXPECT_EQ(VS_ParseVsString(c.text, &type, &port), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(type, c.type) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    // Cleared first, so that the record read below can only come from the next call. That call
    // fails for want of a port, and the record names the internal function, not the public one.
    ERR_Clear();
    VS_ParseVsString("kcp", nullptr, nullptr);
    EXPECT_STREQ(ERR_GetRecord()->function, "_vs_parse_vs_string");
    EXPECT_STREQ(VS_TypeName(VS_TYPE_SSL), "ssl");
    EXPECT_EQ(VS_TypeName(VS_TYPE_UTCP), nullptr);
    EXPECT_EQ(VS_TypeByName("HTTPS"), VS_TYPE_HTTPS);
    EXPECT_EQ(VS_TypeByName("quic"), -1);
}

TEST(Vs, TableAndReferences)
{
    VsTable t;
    VS_InitTable(&t, 1);
    // 36 characters go in and 31 are kept, so the lookups below use the shortened name.
    Vs *a = VS_Add(&t, "a-service-with-a-name-longer-than-31", VS_TYPE_TCP);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->name), "a-service-with-a-name-longer-th");
    EXPECT_EQ(VS_Add(&t, "b", VS_TYPE_TCP), nullptr);  // maximum 1
    EXPECT_EQ(a->listener.load(), -1);
    // This one reference is the table's. VS_Get makes it two and VS_Del takes the table's away
    // again, which is why the service can still be read after it has left the table.
    EXPECT_EQ(a->refs.load(), 1);
    ASSERT_NE(RSGROUP_Find(&a->groups, "default"), nullptr);
    EXPECT_EQ(VS_Find(&t, "a-service-with-a-name-longer-th"), a);
    EXPECT_EQ(VS_Find(&t, "A-service-with-a-name-longer-th"), nullptr);  // case matters
    VS_Get(a);                                                           // a relayed connection holds it
    VS_Del(&t, a);
    EXPECT_EQ(VS_Find(&t, "a-service-with-a-name-longer-th"), nullptr);
    EXPECT_EQ(a->refs.load(), 1);
    EXPECT_NE(VS_Add(&t, "b", VS_TYPE_TCP), nullptr);  // room again
    // Gives back the last reference; the pointer must not be used from here on.
    VS_Put(a);
    VS_Del(&t, VS_Find(&t, "b"));
}

TEST(Vs, SlotsAndRoundRobin)
{
    VsTable t;
    VS_InitTable(&t, 0);
    Vs *vs = VS_Add(&t, "rr", VS_TYPE_TCP);
    const uint32_t ip = htonl(0x0A000002);
    Rs *s0 = VS_AddRs(vs, nullptr, RS_TYPE_TCP, ip, htons(80));
    Rs *s1 = VS_AddRs(vs, "default", RS_TYPE_TCP, ip, htons(81));
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(VS_AddRs(vs, nullptr, RS_TYPE_TCP, ip, htons(80)), s0);  // the same server, the same slot
    EXPECT_EQ(VS_AddRs(vs, "nosuch", RS_TYPE_TCP, ip, htons(80)), nullptr);
    EXPECT_EQ(VS_FindRs(vs, nullptr, RS_TYPE_TCP, ip, htons(81)), s1);
    // Walking the slots starts from null and ends with null.
    EXPECT_EQ(VS_NextRs(vs, nullptr, nullptr), s0);
    EXPECT_EQ(VS_NextRs(vs, nullptr, s0), s1);
    EXPECT_EQ(VS_NextRs(vs, nullptr, s1), nullptr);

    // Used but not enabled: never picked, and the group has no usable server.
    RsTarget tgt{};
    EXPECT_EQ(VS_SelectRs(vs, nullptr, nullptr, 0, &tgt), RC_EMPTY);
    RSGROUP_EnableRs(s0, 1);
    RSGROUP_EnableRs(s1, 1);
    // Or-ed in, since a plain assignment would wipe the used and enabled bits. Only s1 is marked,
    // so the target shows which slot it was filled from.
    s1->flags |= RS_F_PROXY;
    s1->user = 77;
    std::vector<int> picks;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(VS_SelectRs(vs, nullptr, nullptr, 0, &tgt), 0);
        // Ports 80 and 81 sit in slots 0 and 1, so the difference is the slot number.
        picks.push_back(ntohs(tgt.port) - 80);
    }
    EXPECT_EQ(picks, (std::vector<int>{1, 0, 1, 0}));  // the slot after the cursor first
    // The fourth pick was slot 0, so this fifth one falls on s1 and must carry its proxy flag and
    // user.
    ASSERT_EQ(VS_SelectRs(vs, nullptr, nullptr, 0, &tgt), 0);
    EXPECT_EQ(tgt.flags, RS_TARGET_F_PROXY);
    EXPECT_EQ(tgt.server_user, 77u);
    EXPECT_EQ(tgt.ip, ip);

    // Eight slots, then none; a deleted slot is reused.
    for (uint16_t p = 82; p < 88; p++) ASSERT_NE(VS_AddRs(vs, nullptr, RS_TYPE_TCP, ip, htons(p)), nullptr);
    // Ports 82 to 87 filled the six slots left beside s0 and s1, so a ninth server finds no room.
    EXPECT_EQ(VS_AddRs(vs, nullptr, RS_TYPE_TCP, ip, htons(99)), nullptr);
    VS_DelRs(vs, nullptr, s1);
    // The old pointer now stands for a different server: a slot's address does not identify what
    // is in it once it has been deleted.
    EXPECT_EQ(VS_AddRs(vs, nullptr, RS_TYPE_KCP, ip, htons(99)), s1);
    EXPECT_EQ(s1->flags, RS_F_USED);  // cleared, not yet enabled
    VS_ClearRs(vs, nullptr);
    EXPECT_EQ(VS_NextRs(vs, nullptr, nullptr), nullptr);

    // Group names: 63 characters are fine, 64 are refused.
    EXPECT_NE(RSGROUP_Add(&vs->groups, std::string(63, 'g').c_str()), nullptr);
    EXPECT_EQ(RSGROUP_Add(&vs->groups, std::string(64, 'g').c_str()), nullptr);
    VS_Del(&t, vs);
}

namespace {

// What the hook below answers; the test changes it between calls.
int g_pre_result = 2;
int _pre(Vs *, NerelaySession *, const void *, int, RsTarget *t)
{
    t->ip = 1;
    return g_pre_result;
}

}  // namespace

TEST(Vs, ChoiceByNameHooksAndWaiting)
{
    VsTable t;
    VS_InitTable(&t, 0);
    struct Case {
        uint8_t type;
        std::string data;
        // 0 means a server was chosen, 1 that more bytes are needed before choosing, -1 that no
        // choice is possible.
        int result;
        const char *group;  // expected when result is 0
    } cases[] = {
        {VS_TYPE_SSL, _client_hello("alpha.beta"), 0, "exact"},
        {VS_TYPE_SSL, _client_hello("gamma.beta"), 0, "suffix"},
        {VS_TYPE_SSL, _client_hello("delta"), 0, "any"},
        {VS_TYPE_SSL, _client_hello("ALPHA.Beta"), 0, "exact"},
        {VS_TYPE_SSL, _client_hello("alpha.beta").substr(0, 30), 1, nullptr},        // record not complete
        {VS_TYPE_SSL, "GET / HTTP/1.1\r\n\r\n", 1, nullptr},                         // not a record it can finish
        {VS_TYPE_SSL, std::string("\x15\x03\x01\x00\x02\x02\x28", 7), -1, nullptr},  // an alert
        {VS_TYPE_HTTP, "GET / HTTP/1.1\r\nHost: gamma.beta\r\nHost: alpha.beta\r\n\r\n", 0, "suffix"},
        {VS_TYPE_HTTP, "GET / HTTP/1.1\r\nhost:alpha.beta\r\n\r\n", 0, "exact"},
        {VS_TYPE_HTTP, "GET / HTTP/1.1\r\nHost: alpha.beta:8080\r\n\r\n", 0, "any"},  // the port takes part
        {VS_TYPE_HTTP, "GET / HTTP/1.1\r\nHost: alpha.be", 1, nullptr},
        {VS_TYPE_HTTP, "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", -1, nullptr},
        {VS_TYPE_HTTPS, "", 1, nullptr},
    };
    for (const Case &c : cases) {
        Vs *vs = VS_Add(&t, "named", c.type);
        // Newest first: the groups end up as any, suffix, exact, default.
        for (const char *g : {"exact", "suffix", "any"}) RSGROUP_Add(&vs->groups, g);
        VS_SetGroupPattern(vs, "exact", "alpha.beta");
        VS_SetGroupPattern(vs, "suffix", "*.beta");
        // This pattern fits every name and its group stands first in the list, yet "alpha.beta"
        // must still reach "exact" and "gamma.beta" "suffix": the closer match wins, not the list
        // order.
        VS_SetGroupPattern(vs, "any", "*");
        for (const char *g : {"exact", "suffix", "any"}) {
            // The port is the group's first letter ('e' is 101, 's' 115, 'a' 97), so the target
            // alone tells which group was chosen.
            Rs *rs = VS_AddRs(vs, g, RS_TYPE_TCP, htonl(0x0A000001), htons(g[0]));
            RSGROUP_EnableRs(rs, 1);
        }
        RsTarget tgt{};
        int r = VS_SelectRs(vs, nullptr, c.data.data(), static_cast<int>(c.data.size()), &tgt);
        EXPECT_EQ(r, c.result) << c.data;
        if (r == 0 && c.group) {
            EXPECT_EQ(ntohs(tgt.port), static_cast<uint16_t>(c.group[0])) << c.data;
        }
        VS_Del(&t, vs);
    }

    // A pattern-less tcp service takes the newest group at once.
    Vs *vs = VS_Add(&t, "plain", VS_TYPE_TCP);
    RsGroup *g = RSGROUP_Add(&vs->groups, "newer");
    // Address and port are stored as given, without htons, so the port is compared below without
    // ntohs.
    RSGROUP_EnableRs(RSGROUP_AddRs(g, RS_TYPE_TCP, 5, 6), 1);
    RsTarget tgt{};
    ASSERT_EQ(VS_SelectRs(vs, nullptr, nullptr, 0, &tgt), 0);
    EXPECT_EQ(tgt.port, 6);
    // The pre-select hook decides first.
    VS_SetPreSelectHook(vs, _pre);
    // 0 accepts the target the hook filled in and 1 waits for more data. 2 hands over to the
    // ordinary choice, which succeeds here through "newer". Other values, such as -4 and 3, come
    // back as -1.
    for (auto [hook, want] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {-4, -1}, {3, -1}, {2, 0}}) {
        g_pre_result = hook;
        EXPECT_EQ(VS_SelectRs(vs, nullptr, nullptr, 0, &tgt), want) << hook;
    }
    RSGROUP_FreeAll(&vs->groups);
    // With the hook gone as well, the -1 below can only come from the missing groups.
    VS_SetPreSelectHook(vs, nullptr);
    EXPECT_EQ(VS_SelectRs(vs, nullptr, nullptr, 0, &tgt), -1);  // no group at all
    VS_Del(&t, vs);
}

// One thread keeps adding, enabling and clearing servers while the other selects. Each selection
// must give either a complete target or RC_EMPTY, never something in between.
TEST(Vs, OwnerChangesWhileTheRelayChooses)
{
    VsTable t;
    VS_InitTable(&t, 0);
    Vs *vs = VS_Add(&t, "busy", VS_TYPE_TCP);
    std::atomic<bool> stop{false};
    std::thread owner([&] {
        for (int i = 0; !stop; i++) {
            // Only eight different ports occur, as many as a group has slots, and adding a known
            // server returns its slot. The group therefore never runs full and rs is not null.
            Rs *rs = VS_AddRs(vs, nullptr, RS_TYPE_TCP, 1, static_cast<uint16_t>(i % 8));
            // RSGROUP_EnableRs works on the slot without being given the service, so the caller
            // holds the lock around it. The slot cannot be cleared in between, as only this thread
            // removes servers.
            VS_Lock(vs);
            RSGROUP_EnableRs(rs, 1);
            VS_Unlock(vs);
            // Emptying the group on every third round makes the relay side meet RC_EMPTY as well
            // as usable servers.
            if (i % 3 == 0) VS_ClearRs(vs, nullptr);
        }
    });
    int chosen = 0;
    for (int i = 0; i < 20000; i++) {
        RsTarget tgt{};
        int r = VS_SelectRs(vs, nullptr, nullptr, 0, &tgt);
        ASSERT_TRUE(r == 0 || r == RC_EMPTY);
        if (r == 0) {
            chosen++;
            EXPECT_EQ(tgt.ip, 1u);
        }
    }
    // Must come before the join, since the owner loops until it sees the flag; the service is
    // deleted only once that thread has ended.
    stop = true;
    owner.join();
    EXPECT_GE(chosen, 0);
    VS_Del(&t, vs);
}
