/*
 * Checks how an instance passes events through its three stages of plugs, how long it lives, and
 * what its debug output shows. The table tests register numbered plugs and raise events on a
 * hand-made request; the plugs log their calls in g_calls and return what g_results holds for
 * them. The instance tests go through fake host connections instead, each of which keeps a
 * reference to the instance.
 */
#include "ws_test_plug.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_calls;
int g_results[8];  // result per plug number

// The event is ignored, so the call log depends on masks, order and results alone.
template <int N>
int Plug(WsTrans *, uint32_t)
{
    g_calls.push_back("p" + std::to_string(N));
    return g_results[N];
}

class WsPlugTable : public ::testing::Test {
protected:
    WsInstance *ins = nullptr;
    // Never attached to a connection by the fixture; a test that needs one sets it by hand.
    WsTrans trans{};

    void SetUp() override
    {
        ins = WS_Instance_Create(&WsFakeHost::Ops());
        ASSERT_NE(ins, nullptr);
        trans.instance = ins;
        g_calls.clear();
        for (int &r : g_results) r = WS_PLUG_CONTINUE;
    }
    // Zero means this was the last reference, so a connection left open by a test fails here.
    void TearDown() override { EXPECT_EQ(WS_Instance_Unref(ins), 0); }
};

TEST_F(WsPlugTable, StagesMasksAndResults)
{
    ASSERT_EQ(WS_Event_RegPlugExt(ins, "a", 0, 1, WS_EVENT_RECV_HEAD_OK, Plug<1>), 0);
    ASSERT_EQ(WS_Event_RegPlugExt(ins, "b", 0, 2, WS_EVENT_RECV_HEAD_OK | WS_EVENT_DESTORY, Plug<2>), 0);
    ASSERT_EQ(WS_Event_RegPlugExt(ins, "c", 1, 1, WS_EVENT_RECV_BODY | WS_EVENT_DESTORY, Plug<3>), 0);
    // 0x3FF sets the ten lowest bits, Destory (512) among them, so this plug hears every event
    // used below.
    ASSERT_EQ(WS_Event_RegPlugExt(ins, "d", 2, 1, 0x3FF, Plug<4>), 0);

    struct Case {
        const char *name;
        uint32_t event;
        int r1, r2, r3, r4;
        int result;
        std::vector<std::string> calls;
    };
    // Results matter by stage: after a break from p1, p2 in the same stage is skipped but p4 in
    // stage 2 still runs, while p3 is left out by its mask. Stop, error and unknown results end
    // the whole event. Destory ignores results, so every plug that asked for it can clean up.
    const Case cases[] = {
        {"all continue", WS_EVENT_RECV_HEAD_OK, 0, 0, 0, 0, 0, {"p1", "p2", "p4"}},
        {"mask skips", WS_EVENT_RECV_BODY, 0, 0, 0, 0, 0, {"p3", "p4"}},
        {"break leaves later stages", WS_EVENT_RECV_HEAD_OK, 1, 0, 0, 0, 0, {"p1", "p4"}},
        {"stop ends the event", WS_EVENT_RECV_HEAD_OK, 2, 0, 0, 0, 0, {"p1"}},
        {"error ends with -1", WS_EVENT_RECV_HEAD_OK, 0, 4, 0, 0, -1, {"p1", "p2"}},
        {"unknown result ends with 0", WS_EVENT_RECV_HEAD_OK, 9, 0, 0, 0, 0, {"p1"}},
        {"destory passes every stage", WS_EVENT_DESTORY, 0, 4, 2, 3, 0, {"p2", "p3", "p4"}},
    };
    for (const Case &c : cases) {
        g_calls.clear();
        g_results[1] = c.r1;
        g_results[2] = c.r2;
        g_results[3] = c.r3;
        g_results[4] = c.r4;
        EXPECT_EQ(WS_Event(&trans, c.event), c.result) << c.name;
        EXPECT_EQ(g_calls, c.calls) << c.name;
    }
}

TEST_F(WsPlugTable, InheritDetachesHost)
{
    WsFakeHost host;
    ASSERT_EQ(WS_Conn_Create(ins, &host, nullptr), 0);
    trans.conn = host.conn;
    ASSERT_EQ(WS_Event_RegPlugExt(ins, "take", 1, 1, WS_EVENT_RECV_HEAD_OK, Plug<1>), 0);
    // The plug takes over the host connection, so the event must detach it and report the request
    // as already processed.
    g_results[1] = WS_PLUG_INHERIT;
    EXPECT_EQ(WS_Event(&trans, WS_EVENT_RECV_HEAD_OK), RC_ALREADY_PROCESSED);
    EXPECT_EQ(host.detaches, 1);
    EXPECT_EQ(WS_Conn_GetHostConn(host.conn), nullptr);
    // The connection object outlives the detach and still holds its instance reference. Destroying
    // it must not close the host, which now belongs to the plug.
    WS_Conn_Destroy(host.conn);
    EXPECT_EQ(host.closes, 0);
}

TEST_F(WsPlugTable, PriorityOrderLaterOfEqualRunsFirst)
{
    ASSERT_EQ(WS_Event_RegPlugExt(ins, "x", 1, 5, 0x2, Plug<1>), 0);
    ASSERT_EQ(WS_Event_RegPlugExt(ins, "y", 1, 2, 0x2, Plug<2>), 0);
    ASSERT_EQ(WS_Event_RegPlugExt(ins, "z", 1, 5, 0x2, Plug<3>), 0);
    ASSERT_EQ(WS_Event_RegPlugExt(ins, "w", 1, 9, 0x2, Plug<4>), 0);
    WS_Event(&trans, 0x2);
    // Priority 2 comes first, then z before x, as both have 5 and z was added later, then 9.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"p2", "p3", "p1", "p4"}));
}

TEST_F(WsPlugTable, BuiltinsByName)
{
    // Stages run from 0 to 2, so 3 is refused.
    EXPECT_EQ(WS_Event_RegPlugExt(ins, "bad", 3, 1, 0x2, Plug<1>), RC_BAD_PARAMS);
    EXPECT_EQ(WS_Event_RegPlug(ins, "Unknown"), RC_NOT_FOUND);
    // Built-in names are found without regard to case, but the plug keeps its own spelling.
    EXPECT_EQ(WS_Event_RegPlug(ins, "deliver"), 0);
    // The cast relies on the list node being at the start of WsPlug.
    const auto *p = reinterpret_cast<const WsPlug *>(LIST_First(&ins->stages[1]));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "Deliver");
    // 0x24e is 512 + 64 + 8 + 4 + 2, so Deliver also asks for Destory.
    EXPECT_EQ(p->mask, 0x24eu);
    for (const char *n : {"WsCmd", "SetContext", "Context", "Index", "dweb", "Static", "ContentType", "CONECTIONTYPE"})
        EXPECT_EQ(WS_Event_RegPlug(ins, n), 0) << n;
    EXPECT_EQ(LIST_Count(&ins->stages[0]), 4u);
    EXPECT_EQ(LIST_Count(&ins->stages[1]), 3u);
    EXPECT_EQ(LIST_Count(&ins->stages[2]), 2u);
    const auto *last = reinterpret_cast<const WsPlug *>(LIST_Last(&ins->stages[2]));
    EXPECT_STREQ(last->name, "ConectionType");
    // "Destory" reaches every stage and none of the built-ins answers it.
    EXPECT_EQ(WS_Event(&trans, WS_EVENT_DESTORY), 0);
}

TEST(WsInstance, DebugNamesAndEventNames)
{
    WsInstance *ins = WS_Instance_Create(&WsFakeHost::Ops());
    ASSERT_NE(ins, nullptr);
    EXPECT_EQ(WS_DebugFlagByName("packet"), 1u);
    EXPECT_EQ(WS_DebugFlagByName("err"), 8u);
    // Debug names, unlike plug names, are case-sensitive, and an unknown one gives no flag.
    EXPECT_EQ(WS_DebugFlagByName("Packet"), 0u);
    EXPECT_EQ(WS_Instance_DebugOn(ins, "event"), 2u);
    // An unknown name leaves the flags as they were, here 2 from "event".
    EXPECT_EQ(WS_Instance_DebugOn(ins, "nosuch"), 2u);
    EXPECT_EQ(WS_Instance_DebugOn(ins, "all"), 0xFFFFFFFFu);
    EXPECT_EQ(WS_Instance_DebugOff(ins, "process"), 0xFFFFFFFBu);
    EXPECT_EQ(WS_Instance_DebugOff(ins, "all"), 0u);
    EXPECT_STREQ(WS_EventName(512), "Destory");
    EXPECT_STREQ(WS_EventName(32), "SendHeadOK");
    // 3 combines two event bits and so has no name.
    EXPECT_STREQ(WS_EventName(3), "");
    EXPECT_STREQ(WS_Trans_StateName(WS_S_PREPARE_HEAD), "S.PrepareHead");
    EXPECT_STREQ(WS_Trans_EventName(WS_E_STEP), "E.Step");
    EXPECT_EQ(WS_Instance_Create(nullptr), nullptr);
    EXPECT_EQ(WS_Instance_Unref(ins), 0);
}

TEST(WsInstance, OutlivesCreatorUntilLastConnection)
{
    WsInstance *ins = WS_Instance_Create(&WsFakeHost::Ops());
    ASSERT_NE(ins, nullptr);
    WsFakeHost a, b;
    ASSERT_EQ(WS_Conn_Create(ins, &a, nullptr), 0);
    ASSERT_EQ(WS_Conn_Create(ins, &b, nullptr), 0);
    // The count starts at 1 for the creator and each connection adds 1, so 2 of the 3 remain.
    EXPECT_EQ(WS_Instance_Unref(ins), 2) << "the creator's drop leaves the two connections' references";
    a.RaiseTimeout();
    EXPECT_EQ(ins->refs.load(), 1);
    // The instance still serves the last connection.
    b.Feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    b.Pump();
    EXPECT_FALSE(b.gone);
    b.RaiseTimeout();  // frees the instance; ASan reports any later use
    EXPECT_TRUE(b.gone);
}

std::string g_trace;

TEST(WsInstance, DebugTracesShowEventsAndMaskSecrets)
{
    g_trace.clear();
    // Registered before the instance exists, so the trace misses nothing from its start. The
    // callback appends to the global and needs no user data.
    IcOutput *out = IC_RegOutput([](const char *text, void *) { g_trace += text; }, nullptr, IC_LEVEL_DEBUG);
    ASSERT_NE(out, nullptr);
    WsInstance *ins = WS_Instance_Create(&WsFakeHost::Ops());
    ASSERT_NE(ins, nullptr);
    WS_Instance_DebugOn(ins, "all");
    WS_Event_RegPlug(ins, "Deliver");
    WsFakeHost h;
    ASSERT_EQ(WS_Conn_Create(ins, &h, nullptr), 0);
    h.Feed("GET /?token=s3cr3t HTTP/1.1\r\nHost: x\r\nCookie: userid=c00kie\r\n\r\n");
    h.Pump();
    h.RaiseTimeout();
    EXPECT_TRUE(h.gone);
    EXPECT_EQ(WS_Instance_Unref(ins), 0);
    // The first connection has ended, so its host can be replaced. The second run turns on errors
    // alone.
    h = WsFakeHost();
    ins = WS_Instance_Create(&WsFakeHost::Ops());
    WS_Instance_DebugOn(ins, "err");
    ASSERT_EQ(WS_Conn_Create(ins, &h, nullptr), 0);
    // 2048 bytes without a line end never complete a head, which forces the "too long" error.
    h.Feed(std::string(2048, 'x'));
    h.Pump();
    // Zero shows that the oversized head ended the connection and released its reference.
    EXPECT_EQ(WS_Instance_Unref(ins), 0);
    IC_UnRegOutput(out);
    for (const char *line : {"WS_Conn: Recv connection event 0x1.\r\n", "WS_Event: Issu trans event: Create.\r\n",
                             "WS_OB: Deliver return Continue.\r\n", "WS_Event: Issu trans event: Destory.\r\n",
                             "Recv request head:\r\nGET /?token=", "Http head too long.\r\n"})
        EXPECT_NE(g_trace.find(line), std::string::npos) << line << "\n" << g_trace;
    // Searched over both runs: the parameter name may appear in the trace, its value may not.
    EXPECT_EQ(g_trace.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(g_trace.find("c00kie"), std::string::npos);
}

}  // namespace
