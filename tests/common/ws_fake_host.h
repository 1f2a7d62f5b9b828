// A scripted host for the web server: reads come from a script that can cut
// the bytes anywhere and insert would-block (-11), a closed peer (0) or an
// error; writes are recorded and can be made partial or blocked; events are
// delivered level-triggered by Pump, and the idle time-out is raised by hand.
// No sockets: a whole exchange runs on the calling thread.
#pragma once

#include "web/ws_conn.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

struct WsFakeHost {
    struct ReadStep {
        std::string bytes;
        int code;  // 1: bytes; otherwise returned as is (-11, 0, -5 ...)
    };

    std::deque<ReadStep> reads;
    // Per write call: -11 blocks (until Unblock), n > 0 takes at most n bytes.
    std::deque<int> write_limits;
    std::string written;
    WsConn *conn = nullptr;
    uint32_t interest = 0;
    bool blocked = false;
    bool gone = false;  // the web connection was destroyed
    int closes = 0;     // host Close calls
    int detaches = 0;   // host Detach calls
    int timeouts_armed = 0;
    uint32_t last_timeout = 0;
    int writes_after_close = 0;
    int writes = 0;       // host Write calls
    int last_result = 0;  // of the last WS_Conn call
    uint64_t bytes_read = 0;
    uint32_t max_read_asked = 0;

    static WsFakeHost *Of(WsConn *c) { return static_cast<WsFakeHost *>(WS_Conn_GetHostConn(c)); }

    // The connection clock of every fake connection (ms): it stands still
    // unless a test moves it, and RaiseTimeout moves it past any time-out.
    static uint64_t &Clock()
    {
        static uint64_t ms = 1000000;
        return ms;
    }

    static const WsHostOps &Ops()
    {
        WS_Conn_SetClock([] { return Clock(); });
        static const WsHostOps ops = {
            [](WsConn *c, uint32_t wanted) {
                WsFakeHost *h = Of(c);
                h->conn = c;
                h->interest = wanted;
            },
            [](WsConn *c) { Of(c)->closes++; },
            [](WsConn *c, void *buf, uint32_t len) -> int {
                WsFakeHost *h = Of(c);
                if (len > h->max_read_asked) h->max_read_asked = len;
                if (h->reads.empty()) return -11;
                ReadStep &s = h->reads.front();
                if (s.code != 1) {
                    const int code = s.code;
                    h->reads.pop_front();
                    return code;
                }
                const uint32_t n = len < s.bytes.size() ? len : static_cast<uint32_t>(s.bytes.size());
                memcpy(buf, s.bytes.data(), n);
                s.bytes.erase(0, n);
                if (s.bytes.empty()) h->reads.pop_front();
                h->bytes_read += n;
                return static_cast<int>(n);
            },
            [](WsConn *c, const void *buf, uint32_t len) -> int {
                WsFakeHost *h = Of(c);
                h->writes++;
                if (h->closes) h->writes_after_close++;
                if (h->blocked) return -11;
                uint32_t n = len;
                if (!h->write_limits.empty()) {
                    const int lim = h->write_limits.front();
                    h->write_limits.pop_front();
                    if (lim < 0) {
                        h->blocked = true;
                        return lim;
                    }
                    if (static_cast<uint32_t>(lim) < n) n = static_cast<uint32_t>(lim);
                }
                h->written.append(static_cast<const char *>(buf), n);
                return static_cast<int>(n);
            },
            [](WsConn *c, uint32_t seconds) {
                WsFakeHost *h = Of(c);
                h->timeouts_armed++;
                h->last_timeout = seconds;
            },
            [](WsConn *c) { Of(c)->detaches++; },
        };
        return ops;
    }

    void Feed(const std::string &bytes) { reads.push_back({bytes, 1}); }
    void FeedCode(int code) { reads.push_back({std::string(), code}); }
    // Each piece as its own read event.
    void FeedPieces(const std::string &bytes, size_t piece)
    {
        for (size_t i = 0; i < bytes.size(); i += piece) {
            Feed(bytes.substr(i, piece));
            FeedCode(-11);
        }
    }

    int Deliver(uint32_t events)
    {
        last_result = WS_Conn(conn, events);
        if (last_result != 0) gone = true;
        return last_result;
    }

    // Delivers readable and writable events while the interest and the script
    // allow, at most max_events times; the number delivered.
    int Pump(int max_events = 10000)
    {
        int n = 0;
        while (!gone && n < max_events) {
            uint32_t ev = 0;
            if ((interest & WS_CONN_READ) && !reads.empty()) ev |= WS_CONN_READ;
            if ((interest & WS_CONN_WRITE) && !blocked) ev |= WS_CONN_WRITE;
            if (!ev) break;
            Deliver(ev);
            n++;
        }
        return n;
    }

    void Unblock() { blocked = false; }
    // The host's timer fires once the connection has been idle for a day.
    int RaiseTimeout()
    {
        Clock() += 86400000;
        return Deliver(WS_CONN_TIMEOUT);
    }
    // The host's timer fires after ms more milliseconds.
    int TimerFiresAfter(uint64_t ms)
    {
        Clock() += ms;
        return Deliver(WS_CONN_TIMEOUT);
    }
};
