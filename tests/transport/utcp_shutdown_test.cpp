// A shutdown of the sending alone: the FIN goes behind the queued data,
// the handle keeps delivering what the peer sends in FIN-WAIT-1 and
// FIN-WAIT-2, reports the peer's FIN, and a FIN-WAIT-2 whose peer falls
// silent is reset 60 s after its last segment (virtual clock).
#include "tests/transport/utcp_harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace {

using Events = std::vector<std::pair<int, int>>;  // {events, cause}

// An accepted connection whose application records its events, as a
// relay takes it.
struct Accepted {
    Harness t;
    Events events;
    UtcpHandle *l = nullptr;
    UtcpHandle *h = nullptr;

    static Events *sink;
    static void Record(UtcpHandle *, int ev, int cause, void **) { sink->emplace_back(ev, cause); }

    explicit Accepted(uint32_t interest)
    {
        sink = &events;
        l = t.Listener();
        h = Establish(t, l);
        EXPECT_NE(h, nullptr);
        if (!h) return;
        UTCP_SetCallback(h, Record);
        UTCP_SetEvent(h, interest);
    }
    ~Accepted()
    {
        UTCP_Close(h);
        UTCP_Close(l);
        sink = nullptr;
    }
};
Events *Accepted::sink = nullptr;

TEST(UtcpShutdown, RefusedWithoutAConnection)
{
    Harness t;
    UtcpHandle *l = t.Listener();
    EXPECT_EQ(UTCP_Shutdown(nullptr), -EINVAL);
    EXPECT_EQ(UTCP_Shutdown(l), -ENOTCONN);
    UtcpHandle *fresh = UTCP_Socket(&t.s, 2);
    EXPECT_EQ(UTCP_Shutdown(fresh), -ENOTCONN);
    EXPECT_TRUE(t.out.empty());
    UTCP_Close(fresh);
    UTCP_Close(l);
}

TEST(UtcpShutdown, SendingEndsWhileReceivingGoesOn)
{
    struct Case {
        const char *what;
        const char *queued;  // sent before the shutdown, held by a closed window
        bool ack_fin;        // the peer acknowledges this side's FIN
        uint32_t quiet_s;    // seconds before the peer's data
        const char *data;    // what the peer sends after this side's FIN
        bool fin;            // then the peer's FIN
        uint32_t after_s;    // seconds of silence at the end
        uint8_t state;
        Events events;
    };
    const Case cases[] = {
        {"queued data goes first, then the FIN", "abc", true, 0, "", false, 0, UTCP_FINWAIT2, {}},
        {"data before the FIN is acknowledged", "", false, 0, "hello", false, 0, UTCP_FINWAIT1, {{1, 0}}},
        {"data in FIN-WAIT-2", "", true, 0, "hello", false, 0, UTCP_FINWAIT2, {{1, 0}}},
        {"the peer's FIN after ours", "", true, 0, "bye", true, 0, UTCP_TIMEWAIT, {{1, 0}, {8, 0}}},
        {"the peer's FIN before ours is acknowledged", "", false, 0, "", true, 0, UTCP_CLOSING, {{8, 0}}},
        // 109 s in FIN-WAIT-2, 59 s after the peer's last segment.
        {"FIN-WAIT-2 counts from the last segment", "", true, 50, "late", false, 59, UTCP_FINWAIT2, {{1, 0}}},
        {"FIN-WAIT-2 silent for 60 s is reset", "", true, 50, "late", false, 61, UTCP_CLOSED, {{1, 0}, {8, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Accepted k(UTCP_READABLE);
        Harness &t = k.t;
        UtcpHandle *h = k.h;
        ASSERT_NE(h, nullptr);
        const uint32_t s0 = h->snd_nxt;
        const std::string queued = c.queued;
        if (!queued.empty()) {
            h->snd_wnd = 0;
            ASSERT_EQ(UTCP_SendEx(h, queued.data(), static_cast<uint32_t>(queued.size())), int(queued.size()));
        }
        t.out.clear();
        ASSERT_EQ(UTCP_Shutdown(h), 0);
        EXPECT_EQ(UTCP_Shutdown(h), 0);
        EXPECT_EQ(UTCP_SendEx(h, "x", 1), -EPIPE);
        if (!queued.empty()) {
            // Nothing goes before the queued data; the window opens.
            EXPECT_TRUE(t.out.empty());
            EXPECT_EQ(h->state, UTCP_ESTABLISHED);
            EXPECT_EQ(t.Send(0x10, 1001, h->snd_una), 0);
            ASSERT_EQ(t.out.size(), 2u);
            EXPECT_EQ(Flags(t.out[0]), 0x18);
            EXPECT_EQ(Seq(t.out[0]), s0);
            EXPECT_EQ(std::string(t.out[0].bytes.begin() + 40, t.out[0].bytes.end()), queued);
        } else {
            ASSERT_EQ(t.out.size(), 1u);
        }
        EXPECT_EQ(Flags(t.out.back()), 0x11);
        EXPECT_EQ(Seq(t.out.back()), s0 + queued.size());
        EXPECT_EQ(h->state, UTCP_FINWAIT1);
        const uint32_t fin_end = h->snd_nxt;
        uint32_t ack = h->snd_una;
        if (c.ack_fin) {
            ack = fin_end;
            EXPECT_EQ(t.Send(0x10, 1001, ack), 0);
            EXPECT_EQ(h->state, UTCP_FINWAIT2);
        }
        t.ns += c.quiet_s * 1000000000ull;
        UTCP_Tick(&t.s);
        const std::string data = c.data;
        std::string got;
        if (!data.empty()) {
            t.out.clear();
            EXPECT_EQ(t.Send(0x18, 1001, ack, {}, data), 0);
            got = Drain(h);
            // Acknowledged by the delayed-ACK rule.
            t.ns += 200000000ull;
            UTCP_Tick(&t.s);
            ASSERT_FALSE(t.out.empty());
            EXPECT_EQ(AckNo(t.out.back()), 1001 + data.size());
        }
        EXPECT_EQ(got, data);
        if (c.fin) {
            t.out.clear();
            EXPECT_EQ(t.Send(0x11, 1001 + static_cast<uint32_t>(data.size()), ack), 0);
            ASSERT_FALSE(t.out.empty());
            EXPECT_EQ(Flags(t.out.back()), 0x10);
            EXPECT_EQ(AckNo(t.out.back()), 1001 + data.size() + 1);
            EXPECT_EQ(UTCP_RecvEx(h, nullptr, 0), -EAGAIN);
        }
        if (c.after_s) {
            t.out.clear();
            t.ns += c.after_s * 1000000000ull;
            UTCP_Tick(&t.s);
        }
        EXPECT_EQ(h->state, c.state);
        EXPECT_EQ(k.events, c.events);
        const bool reset = c.state == UTCP_CLOSED;
        EXPECT_EQ(t.s.counters.finwait2_timeouts.load(), reset ? 1u : 0u);
        if (reset) {
            ASSERT_FALSE(t.out.empty());
            EXPECT_EQ(Flags(t.out.back()), 0x14);
            EXPECT_EQ(h->status & UTCP_ST_ERROR, UTCP_ST_ERROR);
        }
    }
}

// An orderly end after a shutdown is heard by an application that still
// holds the handle: TIME-WAIT's expiry reports event 8 without the error
// bit, and a reset in FIN-WAIT-2 reports it as an error.
TEST(UtcpShutdown, EndsAreReportedToTheHolder)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "time-wait");
        Accepted k(0);
        Harness &t = k.t;
        UtcpHandle *h = k.h;
        Events &events = k.events;
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(UTCP_Shutdown(h), 0);
        ASSERT_EQ(t.Send(0x10, 1001, h->snd_nxt), 0);
        ASSERT_EQ(h->state, UTCP_FINWAIT2);
        if (reset) {
            EXPECT_EQ(t.Send(0x14, 1001, h->snd_nxt), 0);
            EXPECT_EQ(events, (Events{{8, 0}}));
        } else {
            ASSERT_EQ(t.Send(0x11, 1001, h->snd_nxt), 0);
            EXPECT_EQ(h->state, UTCP_TIMEWAIT);
            events.clear();
            UTCP_DelEvent(h, UTCP_READABLE);
            t.ns += 61ull * 1000000000ull;
            UTCP_Tick(&t.s);
            EXPECT_EQ(events, (Events{{8, 0}}));
            EXPECT_EQ(h->status & UTCP_ST_ERROR, 0);
        }
        EXPECT_EQ(h->status & UTCP_ST_CLOSED, UTCP_ST_CLOSED);
    }
}

}  // namespace
