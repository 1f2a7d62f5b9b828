// Which connection gives its place up when a web server is full, and the
// places kept for loopback clients: several connections on the fake host,
// on the connection clock the fake host moves by hand.
#include "web/ws_admit.h"
#include "ws_test_plug.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <deque>
#include <vector>

namespace {

class WsPlaceTest : public WsFixture {
public:
    std::deque<WsFakeHost> hosts;

    WsFakeHost &Open(const char *ip = "198.51.100.7", bool relayed = false)
    {
        hosts.emplace_back();
        WsFakeHost &h = hosts.back();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        EXPECT_EQ(WS_Conn_CreateAs(ins, &h, &a, relayed), 0);
        return h;
    }

    static void Exchange(WsFakeHost &h)
    {
        h.Feed(Req("GET /a HTTP/1.1"));
        h.Pump();
        ASSERT_FALSE(h.gone);
    }

    static inline const std::string kPostHead = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";

    static void BeginBody(WsFakeHost &h, size_t sent)
    {
        h.Feed(kPostHead + std::string(sent, 'b'));
        h.Pump();
        ASSERT_FALSE(h.gone);
    }

    // The host whose connection one eviction closed; null when none was.
    WsFakeHost *Evict(bool remote_only = false)
    {
        std::vector<int> before;
        for (WsFakeHost &h : hosts) before.push_back(h.closes);
        if (!WS_Conn_Evict(ins, remote_only)) return nullptr;
        for (size_t i = 0; i < hosts.size(); i++) {
            if (hosts[i].closes != before[i]) {
                hosts[i].gone = true;
                return &hosts[i];
            }
        }
        ADD_FAILURE() << "an eviction closed no connection";
        return nullptr;
    }

    void TearDown() override
    {
        for (WsFakeHost &h : hosts)
            if (h.conn && !h.gone) h.RaiseTimeout();
        WsFixture::TearDown();
    }
};

TEST_F(WsPlaceTest, IdleAfterAnExchangeGoesFirstThenSlowRequestsThenNeverUsed)
{
    WsFakeHost &kept_old = Open();
    Exchange(kept_old);
    WsFakeHost::Clock() += 10;
    WsFakeHost &kept_new = Open();
    Exchange(kept_new);
    WsFakeHost &fresh_old = Open();
    WsFakeHost::Clock() += 10;
    WsFakeHost &fresh_new = Open();
    // Not a second's worth of bytes: slow from the start.
    WsFakeHost &slow = Open();
    BeginBody(slow, 100);
    // 1,536 bytes in all: fast for its first 3 s.
    WsFakeHost &fast = Open();
    BeginBody(fast, 1536 - kPostHead.size());

    EXPECT_EQ(Evict(), &kept_old);
    EXPECT_EQ(Evict(), &kept_new);
    EXPECT_EQ(Evict(), &slow);
    EXPECT_EQ(Evict(), &fresh_old);
    EXPECT_EQ(Evict(), &fresh_new);
    WsFakeHost::Clock() += 2999;
    EXPECT_EQ(Evict(), nullptr);
    EXPECT_EQ(ins->admit.evicted_idle.load(), 4u);
    EXPECT_EQ(ins->admit.evicted_slow.load(), 1u);
    // Once below the rate, the fast one goes too.
    WsFakeHost::Clock() += 2;
    EXPECT_EQ(Evict(), &fast);
}

TEST_F(WsPlaceTest, AnotherExchangeMovesAConnectionBehindTheOthers)
{
    WsFakeHost &a = Open();
    Exchange(a);
    WsFakeHost::Clock() += 10;
    WsFakeHost &b = Open();
    Exchange(b);
    WsFakeHost::Clock() += 10;
    Exchange(a);
    EXPECT_EQ(Evict(), &b);
    EXPECT_EQ(Evict(), &a);
}

TEST_F(WsPlaceTest, AnOutsiderNeverTakesALocalClientsPlace)
{
    WsFakeHost &owner = Open("127.0.0.1");
    Exchange(owner);
    WsFakeHost::Clock() += 10;
    // A relay's loopback connection speaks for an outside client.
    WsFakeHost &relayed = Open("127.0.0.1", true);
    Exchange(relayed);
    WsFakeHost &outsider = Open("198.51.100.7");
    Exchange(outsider);

    EXPECT_EQ(Evict(true), &relayed);
    EXPECT_EQ(Evict(true), &outsider);
    EXPECT_EQ(Evict(true), nullptr);
    EXPECT_EQ(Evict(false), &owner);
}

TEST_F(WsPlaceTest, BusyConnectionsKeepTheirPlaces)
{
    // Paused while its handler works elsewhere, and blocked on its reply.
    hook = [](WsTrans *t, uint32_t ev) -> int {
        if (ev == WS_EVENT_RECV_BODY_OK && strcmp(WS_Trans_GetPath(t), "/wait") == 0) {
            WS_Trans_Pause(t);
            return WS_PLUG_STOP;
        }
        return -1;
    };
    WsFakeHost &paused = Open();
    paused.Feed(Req("GET /wait HTTP/1.1"));
    paused.Pump();
    WsFakeHost &blocked = Open();
    blocked.write_limits.push_back(-11);
    blocked.Feed(Req("GET /a HTTP/1.1"));
    blocked.Pump();
    WsFakeHost::Clock() += 60000;
    EXPECT_EQ(Evict(), nullptr);
}

// A host's connections that have no web connection: a refused one left
// lingering goes before anything else, an unfinished TLS handshake goes
// with the silent new connections by age, and a local client's goes only to
// another local client.
TEST_F(WsPlaceTest, HostPlacesLingeringFirstHandshakesWithTheSilentOnesByAge)
{
    struct Held {
        WsHostPlace place{};
        int evicted = 0;
    };
    Held shake_old, shake_new, linger, linger_local, shake_local;
    for (Held *h : {&shake_old, &shake_new, &linger, &linger_local, &shake_local})
        h->place.evict = [](WsHostPlace *p) { LIST_ENTRY(p, Held, place)->evicted++; };
    // The held record whose eviction ran; null when none did.
    auto evict_held = [&](bool remote_only) -> Held * {
        Held *all[] = {&shake_old, &shake_new, &linger, &linger_local, &shake_local};
        int before[5];
        for (int i = 0; i < 5; i++) before[i] = all[i]->evicted;
        const size_t open_before = hosts.size();
        std::vector<int> closes;
        for (WsFakeHost &h : hosts) closes.push_back(h.closes);
        if (!WS_Conn_Evict(ins, remote_only)) return nullptr;
        for (int i = 0; i < 5; i++) {
            if (all[i]->evicted != before[i]) {
                EXPECT_EQ(all[i]->place.node.owner, nullptr) << "evicted and still listed";
                return all[i];
            }
        }
        for (size_t i = 0; i < open_before; i++) EXPECT_EQ(hosts[i].closes, closes[i]) << "not a held one";
        return nullptr;
    };

    WsFakeHost &kept = Open();
    Exchange(kept);
    WS_Conn_HoldPlace(ins, &shake_local.place, WS_HOST_HANDSHAKE, true);
    WS_Conn_HoldPlace(ins, &shake_old.place, WS_HOST_HANDSHAKE, false);
    WsFakeHost::Clock() += 10;
    WsFakeHost &fresh = Open();
    WsFakeHost::Clock() += 10;
    WS_Conn_HoldPlace(ins, &shake_new.place, WS_HOST_HANDSHAKE, false);
    WS_Conn_HoldPlace(ins, &linger_local.place, WS_HOST_LINGER, true);
    WS_Conn_HoldPlace(ins, &linger.place, WS_HOST_LINGER, false);

    EXPECT_EQ(evict_held(true), &linger);
    EXPECT_EQ(evict_held(false), &linger_local);
    EXPECT_EQ(Evict(true), &kept);
    EXPECT_EQ(evict_held(true), &shake_old);
    EXPECT_EQ(Evict(true), &fresh);
    EXPECT_EQ(evict_held(true), &shake_new);
    EXPECT_EQ(evict_held(true), nullptr);
    EXPECT_EQ(evict_held(false), &shake_local);
    EXPECT_EQ(ins->admit.evicted_idle.load(), 7u);
    EXPECT_EQ(ins->admit.evicted_slow.load(), 0u);

    // A handshake that ends, or is handed on, leaves the lists at once.
    Held done;
    done.place.evict = [](WsHostPlace *p) { LIST_ENTRY(p, Held, place)->evicted++; };
    WS_Conn_HoldPlace(ins, &done.place, WS_HOST_HANDSHAKE, false);
    WS_Conn_DropPlace(&done.place);
    EXPECT_FALSE(WS_Conn_Evict(ins, false));
    EXPECT_EQ(done.evicted, 0);
}

TEST(WsAdmitTest, PlacesKeptForLoopbackAreNeverAnOutsidersAndRefusalsCount)
{
    WsInstance *ins = WS_Instance_Create(&WsFakeHost::Ops());
    ASSERT_NE(ins, nullptr);
    ins->admit.max_total = 4;
    ins->admit.max_per_addr = 8;
    ASSERT_EQ(WS_Admit_Reserved(4), 1u);
    const uint32_t outsider = 0x0764330au, owner = 0x0100007fu;
    for (int fd = 10; fd < 13; fd++) EXPECT_EQ(WS_Admit_Take(ins, fd, outsider, false, false), 0);
    EXPECT_EQ(WS_Admit_Take(ins, 13, outsider + 1, false, false), WS_ADMIT_FULL_REMOTE);
    EXPECT_EQ(WS_Admit_Take(ins, 13, owner, true, false), 0);
    EXPECT_EQ(WS_Admit_Take(ins, 14, owner, true, false), WS_ADMIT_FULL);
    EXPECT_EQ(ins->admit.refused.load(), 2u);
    // A place an outsider gives back is an outsider's again; the owner's
    // place stays kept.
    WS_Admit_Release(ins, 10);
    EXPECT_EQ(WS_Admit_Take(ins, 10, outsider, false, false), 0);
    WS_Admit_Release(ins, 13);
    EXPECT_EQ(WS_Admit_Take(ins, 13, outsider, false, false), WS_ADMIT_FULL_REMOTE);
    EXPECT_EQ(WS_Admit_Count(ins), 3u);
    for (int fd = 10; fd < 13; fd++) WS_Admit_Release(ins, fd);
    EXPECT_EQ(WS_Admit_Count(ins), 0u);
    // Small servers: one place keeps none, two keep one.
    EXPECT_EQ(WS_Admit_Reserved(1), 0u);
    EXPECT_EQ(WS_Admit_Reserved(2), 1u);
    EXPECT_EQ(WS_Admit_Reserved(512), 32u);
    EXPECT_EQ(WS_Instance_Unref(ins), 0);
}

}  // namespace
