// A fixture with one web instance on the fake host and a test plug that sees
// every event, counts them per transaction and answers requests.
#pragma once

#include "common/ws_fake_host.h"
#include "web/ws_event.h"
#include "web/ws_trans.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class WsFixture : public ::testing::Test {
public:
    // Called for every event before the default answer; a result >= 0 is the
    // plug's result and skips the default.
    std::function<int(WsTrans *, uint32_t)> hook;
    // Default answer on RecvBodyOK: 200 with this body and its length.
    std::string reply_body = "hello";
    bool answer = true;
    std::vector<std::string> events;  // names in order
    std::map<WsTrans *, int> creates, destroys;
    int destroy_total = 0;
    std::vector<uint32_t> body_pieces;  // lengths taken on RecvBody
    bool stream_body = false;           // take the receive buffer on RecvBody

    WsFakeHost host;
    WsInstance *ins = nullptr;

    static WsFixture *&Current()
    {
        static WsFixture *f = nullptr;
        return f;
    }

    static int Thunk(WsTrans *t, uint32_t ev) { return Current()->OnEvent(t, ev); }

    int OnEvent(WsTrans *t, uint32_t ev)
    {
        events.emplace_back(WS_EventName(ev));
        if (ev == WS_EVENT_CREATE) creates[t]++;
        if (ev == WS_EVENT_DESTORY) {
            destroys[t]++;
            destroy_total++;
        }
        if (hook) {
            const int r = hook(t, ev);
            if (r >= 0) return r;
        }
        if (ev == WS_EVENT_RECV_BODY && stream_body) {
            MBuf *m = WS_Trans_TakeRecvBuf(t);
            if (m) {
                body_pieces.push_back(MBUF_GetLength(m));
                MBUF_Free(m);
            }
        }
        if (ev == WS_EVENT_RECV_BODY_OK && answer) Answer(t);
        return WS_PLUG_CONTINUE;
    }

    // The whole request body, as the plug takes it at RecvBodyOK, into *seen.
    void CollectBody(std::string *seen)
    {
        hook = [seen](WsTrans *t, uint32_t ev) {
            if (ev == WS_EVENT_RECV_BODY_OK) {
                MBuf *m = WS_Trans_TakeRecvBuf(t);
                seen->assign(m ? MBUF_GetLength(m) : 0, '\0');
                if (m) {
                    MBUF_CopyFromMbufToBuf(m, 0, MBUF_GetLength(m), seen->data());
                    MBUF_Free(m);
                }
            }
            return -1;
        };
    }

    void Answer(WsTrans *t)
    {
        HttpHead *resp = WS_Trans_GetRespHead(t);
        HTTP_SetContentLength(resp, reply_body.size());
        const char *c = HTTP_GetHeadField(WS_Trans_GetReqHead(t), "Connection");
        if (c && strcasecmp(c, "close") == 0) HTTP_SetHeadField(resp, "Connection", "close");
        WS_Trans_AppendString(t, reply_body.c_str());
        WS_Trans_EndBody(t);
        WS_Trans_SetStatus(t, 2, 0);
    }

    void SetUp() override
    {
        Current() = this;
        ins = WS_Instance_Create(&WsFakeHost::Ops());
        ASSERT_NE(ins, nullptr);
        ASSERT_EQ(WS_Event_RegPlugExt(ins, "Test", 1, 1, 0x3FF, Thunk), 0);
    }

    void Connect()
    {
        ASSERT_EQ(WS_Conn_Create(ins, &host, nullptr), 0);
        ASSERT_NE(host.conn, nullptr);
    }

    void TearDown() override
    {
        if (host.conn && !host.gone) {
            // Closing by time-out ends whatever is left.
            host.RaiseTimeout();
        }
        EXPECT_EQ(host.writes_after_close, 0);
        for (auto &[t, n] : creates) EXPECT_EQ(destroys[t], n) << "Destory once per transaction";
        EXPECT_EQ(WS_Instance_Unref(ins), 0);
        Current() = nullptr;
    }

    static std::string Req(const std::string &line, const std::string &fields = "", const std::string &body = "")
    {
        std::string r = line + "\r\nHost: x\r\n" + fields;
        if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }

    static bool Has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

    static int Count(const std::string &hay, const std::string &needle)
    {
        int n = 0;
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
        return n;
    }
};
