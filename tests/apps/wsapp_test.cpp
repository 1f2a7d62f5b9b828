/*
 * Drives the gateway and service commands as config text through a command buffer, then checks the
 * printed output, the result code and the stored objects behind them. The command tree is set up
 * for the suite and each test has its own buffer, but gateways and services outlive a single run.
 * One run can therefore build on what an earlier one configured, and a test has to remove what it
 * made before it ends. The last tests go below the commands: they bind an application to a service
 * and push an HTTP request through a fake connection.
 */
#include "acl/acl_app.h"
#include "apps/wsapp.h"
#include "common/cmd_tree.h"
#include "common/ws_fake_host.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/muc_core.h"
#include "web/ws_event.h"
#include "web/ws_trans.h"
#include "web/ws_vhost.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs command text through a buffer from "config-view"; the output.
class WsApp : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // An ASSERT inside a lambda only returns from that lambda, so this wrapper is what stops
        // the setup when one of the steps fails.
        ASSERT_NO_FATAL_FAILURE(CmdTree_SetUpOnce(
            [] {
                ASSERT_EQ(AclApp_Init(), 0);
                ASSERT_EQ(WSAPP_Init(), 0);
            },
            [] { ASSERT_EQ(MucCore_Create(0), 0); }));
    }

    void SetUp() override
    {
        buf_ = CmdBuf_Create();
        ASSERT_NE(buf_, nullptr);
    }
    void TearDown() override
    {
        // Every test leaves no service and no gateway behind.
        Run("ws-view\nshow service\nshow gateway");
        // Copied into a string before the buffer is destroyed, so the check below does not depend
        // on the buffer's memory.
        const std::string left = CmdBuf_GetOutput(buf_);
        CmdBuf_Destroy(buf_);
        EXPECT_EQ(left, "") << "left over";
    }

    // Each run starts again from "config-view", so the text must name its views anew every time.
    // The output covers this run only, not earlier ones.
    std::string Run(const std::string &text)
    {
        CmdBuf_RunCmd(buf_, ("config-view\n" + text + "\n").c_str());
        return CmdBuf_GetOutput(buf_);
    }
    int Result() const { return CmdBuf_GetResult(buf_); }

    CmdBuf *buf_ = nullptr;
};

TEST_F(WsApp, NewGatewayShowsItsDefaults)
{
    EXPECT_EQ(Run("ws-view\ngateway g1\nquit\nshow gateway"),
              " Name:g1,Enable:0,Start:0,Type:tcp,IP:,Port:80,Description:\r\n");
    // Entering g1 again edits the existing gateway. The quotes make "two words" a single argument,
    // and they are not part of the stored description.
    EXPECT_EQ(Run("ws-view\ngateway g1\nip address 127.0.0.1\nport 8080\ndescription \"two words\"\nquit\nshow "
                  "gateway"),
              " Name:g1,Enable:0,Start:0,Type:tcp,IP:127.0.0.1,Port:8080,Description:two words\r\n");
    // The port is not mentioned here and stays 8080 from the run before: a change touches only the
    // fields it names.
    EXPECT_EQ(Run("ws-view\ngateway g1\nip address 0.0.0.0\nno description\nquit\nshow gateway"),
              " Name:g1,Enable:0,Start:0,Type:tcp,IP:0.0.0.0,Port:8080,Description:\r\n");
    EXPECT_EQ(Run("ws-view\nno gateway g1"), "");
    // A name that is none is said and fails: a typo must not pass for a removal.
    EXPECT_EQ(Run("ws-view\nno gateway g1"), " There is no gateway g1.\r\n");
    EXPECT_EQ(Result(), RC_NO_SUCH);
    EXPECT_EQ(Run("ws-view\nno service s1"), " There is no service s1.\r\n");
    EXPECT_EQ(Result(), RC_NO_SUCH);
}

TEST_F(WsApp, TypeAndFiles)
{
    Run("ws-view\ngateway g2\ntype ssl local c.pem key k.pem ca ca.pem");
    WSAPP_StoreReadLock();
    WsGateway *gw = WSAPP_Gw_Find("g2");
    ASSERT_NE(gw, nullptr);
    EXPECT_TRUE(gw->flags & WSAPP_GW_TLS);
    EXPECT_STREQ(WSAPP_Gw_GetValue(gw, "LocalCert"), "c.pem");
    EXPECT_STREQ(WSAPP_Gw_GetValue(gw, "CaCert"), "ca.pem");
    WSAPP_StoreUnlock();
    // Contexts are made when the gateway starts.
    EXPECT_EQ(WSAPP_Gw_GetTlsCtx(WSAPP_Gw_GetId(WSAPP_Gw_Find("g2")), 0), nullptr);
    EXPECT_EQ(WSAPP_Gw_GetTlsCtx(WSAPP_Gw_GetId(WSAPP_Gw_Find("g2")), 1), nullptr);
    // Going back to tcp must clear the stored file names along with the TLS flag, which the null
    // values below show.
    Run("ws-view\ngateway g2\ntype tcp");
    WSAPP_StoreReadLock();
    gw = WSAPP_Gw_Find("g2");
    EXPECT_FALSE(gw->flags & WSAPP_GW_TLS);
    EXPECT_EQ(WSAPP_Gw_GetValue(gw, "LocalCert"), nullptr);
    EXPECT_EQ(WSAPP_Gw_GetValue(gw, "KeyFile"), nullptr);
    WSAPP_StoreUnlock();
    // A file name that the saved line could not carry as one word.
    EXPECT_EQ(Run("ws-view\ngateway g2\ntype ssl local \"a b\" key k"), "Operation failed.\r\n");
    EXPECT_EQ(Run("ws-view\nno gateway g2"), "");
}

TEST_F(WsApp, FilterNamesAnExistingList)
{
    EXPECT_EQ(Run("ws-view\ngateway g3\nfilter ip-acl nosuch"), "The acl is not exist.\r\nOperation failed.\r\n");
    // The two quits leave the list's view and then acl-view, so that ws-view is entered from
    // config-view.
    Run("acl-view\nip-acl web1\nquit\nquit\nws-view\ngateway g3\nfilter ip-acl web1");
    WSAPP_StoreReadLock();
    WsGateway *gw = WSAPP_Gw_Find("g3");
    ASSERT_NE(gw, nullptr);
    EXPECT_NE(gw->acl_id, 0u);
    EXPECT_STREQ(WSAPP_Gw_GetValue(gw, "IPACL"), "web1");
    WSAPP_StoreUnlock();
    // The failed change keeps the list held, and the list cannot go.
    EXPECT_EQ(Run("ws-view\ngateway g3\nfilter ip-acl nosuch"), "The acl is not exist.\r\nOperation failed.\r\n");
    // The gateway still refers to web1, so the removal must fail with a nonzero result.
    Run("acl-view\nno ip-acl web1");
    EXPECT_NE(Result(), 0);
    // Order matters: the filter lets go of the list first, and only then can web1 be removed.
    Run("ws-view\ngateway g3\nno filter ip-acl\nquit\nno gateway g3\nquit\nacl-view\nno ip-acl web1");
    EXPECT_EQ(Result(), 0) << CmdBuf_GetOutput(buf_);
}

TEST_F(WsApp, DebugWordsSetAndClearTheirOwnFlag)
{
    Run("ws-view\ngateway g4\ndebug ws event\ndebug ws err");
    WSAPP_StoreReadLock();
    // The pointer is used again after the unlock; it stays valid because g4 is removed only at the
    // end of the test.
    WsInstance *ins = WSAPP_Gw_Find("g4")->instance;
    EXPECT_EQ(ins->debug, uint32_t{WS_DEBUG_EVENT | WS_DEBUG_ERR});
    WSAPP_StoreUnlock();
    Run("ws-view\ngateway g4\nno debug ws event");
    EXPECT_EQ(ins->debug, uint32_t{WS_DEBUG_ERR});
    Run("ws-view\nno gateway g4");
}

TEST_F(WsApp, ServiceBindings)
{
    Run("ws-view\ngateway g5\nquit\nservice s1");
    EXPECT_EQ(Run("ws-view\nservice s1\nbind gateway g5 vhost WWW.Example.com domain d1"), "");
    EXPECT_EQ(Run("ws-view\nservice s1\nbind gateway g5 vhost www.example.com domain d1"),
              "Gateway already exist.\r\n");
    EXPECT_EQ(Run("ws-view\nservice s1\nbind gateway g5 vhost bad_name"), "vhost error");
    EXPECT_EQ(Run("ws-view\nservice s1\nbind gateway nosuch"), "Bind gateway failed. \r\n");
    // d2 to d10 add nine bindings without a vhost; with d1 that makes ten, the limit, so d11 is
    // refused below.
    for (int i = 2; i <= 10; i++) Run("ws-view\nservice s1\nbind gateway g5 domain d" + std::to_string(i));
    EXPECT_EQ(Run("ws-view\nservice s1\nbind gateway g5 domain d11"), "The binded gateway has up to limit.\r\n");
    // rfind with position 0 returns 0 only if the output starts with this text, so just the first
    // two entries are compared. The key is gateway:vhost:domain, and an empty vhost leaves
    // "g5::d2".
    EXPECT_EQ(Run("ws-view\nservice s1\nshow gateway")
                  .rfind("Key:g5:www.example.com:d1, Name:g5,VHost:www.example.com,Domain:d1\r\n"
                         "Key:g5::d2, Name:g5,VHost:,Domain:d2\r\n",
                         0),
              0u);
    // Another service cannot take the same vhost and domain.
    EXPECT_EQ(Run("ws-view\nservice s2\nbind gateway g5 domain d2"), "Bind gateway failed. \r\n");
    // A gateway with bound services stays.
    Run("ws-view\nno gateway g5");
    WSAPP_StoreReadLock();
    EXPECT_EQ(WSAPP_Gw_Exists("g5"), 1);
    // This counts bindings, not distinct services: s1 alone holds all ten, as the attempt from s2
    // failed.
    EXPECT_EQ(WSAPP_Gw_Find("g5")->services, 10u);
    WsInstance *ins = WSAPP_Gw_Find("g5")->instance;
    WSAPP_StoreUnlock();
    EXPECT_EQ(ins->vhost_count, 2u);
    Run("ws-view\nservice s1\nno bind gateway g5 vhost www.example.com domain d1");
    EXPECT_EQ(ins->vhost_count, 1u) << "the emptied vhost goes with its last context";

    // A claimed service stays; released, it goes with its bindings.
    ASSERT_EQ(WSAPP_Service_Lock("s1"), 0);
    // A second claim does not wait for the first to be released; it returns a conflict at once.
    EXPECT_EQ(WSAPP_Service_Lock("s1"), RC_CONFLICT);
    Run("ws-view\nno service s1");
    // s2 is listed too, because entering its view created it even though its bind failed.
    EXPECT_EQ(Run("ws-view\nshow service"), " Name:s1,Enable:0,Description:\r\n Name:s2,Enable:0,Description:\r\n");
    ASSERT_EQ(WSAPP_Service_Unlock("s1"), 0);
    // Removing s1 also drops its nine remaining bindings, which is what lets g5 go in the same
    // run.
    Run("ws-view\nno service s1\nno service s2\nno gateway g5");
    EXPECT_EQ(WSAPP_Service_Lock("s1"), RC_NO_SUCH);
}

TEST_F(WsApp, ClaimedServiceServesItsRulesOnLaterBindings)
{
    Run("ws-view\ngateway g6\nquit\nservice s3");
    WsServiceBinding binding{};
    binding.deliver = reinterpret_cast<WsDeliverList *>(0x1000);  // never dereferenced here
    ASSERT_EQ(WSAPP_Service_Bind(&binding, "s3", "myapp"), 0);
    EXPECT_EQ(WSAPP_Service_Bind(&binding, "s3", "myapp"), 0) << "binding the name held again changes nothing";
    EXPECT_EQ(WSAPP_Service_Bind(&binding, "nosuch", "myapp"), RC_NO_SUCH);
    EXPECT_STREQ(binding.name, "s3") << "a failed binding keeps the old one";
    // The gateway is bound after the application claimed s3, so the new context has to take its
    // deliver list and roots from the service.
    Run("ws-view\nservice s3\nbind gateway g6 domain d");
    WSAPP_StoreReadLock();
    WsService *s = WSAPP_Service_Find("s3");
    ASSERT_NE(s, nullptr);
    WsContext *c = s->bindings[0].context;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->deliver, binding.deliver);
    // The application name given to the bind, "myapp", becomes a part of this path.
    EXPECT_STREQ(WS_Context_GetRoot1(c), "conf_dft/plug/myapp/web/");
    EXPECT_STREQ(WS_Context_GetRoot2(c), "web/");
    EXPECT_STREQ(WS_Context_GetIndexPage(c), "/index.htm");
    WSAPP_StoreUnlock();
    WSAPP_Service_Unbind(&binding);
    // The context is still there to be read, since s3 stays bound to g6 until the next run.
    EXPECT_EQ(c->deliver, nullptr);
    Run("ws-view\nno service s3\nno gateway g6");
}

// A request in progress keeps its context, vhost and instance while the
// service unbinds and the gateway goes.
TEST_F(WsApp, UnbindAndDeleteUnderAPausedTransaction)
{
    ASSERT_EQ(Run("ws-view\ngateway g7\nquit\nservice s4\nbind gateway g7"), "");
    WSAPP_StoreReadLock();
    WsInstance *ins = WSAPP_Gw_Find("g7")->instance;
    WSAPP_StoreUnlock();
    // The instance's connection goes through the fake host instead of a Conn.
    ins->ops = WsFakeHost::Ops();
    // Static, because a lambda without captures can still reach it and convert to a plain function
    // pointer. The reset below covers a repeated run of the test in the same process.
    static WsTrans *paused = nullptr;
    paused = nullptr;
    // In front of the built-in file plugs, it keeps the request for itself.
    ASSERT_EQ(WS_Event_RegPlugExt(ins, "pause", 1, 0, WS_EVENT_RECV_HEAD_OK | WS_EVENT_RECV_BODY_OK,
                                  [](WsTrans *t, uint32_t ev) -> int {
                                      // The head event is only kept from later plugs; the pause
                                      // waits for the body event, which arrives for this GET
                                      // although it has no body.
                                      if (ev == WS_EVENT_RECV_BODY_OK) {
                                          WS_Trans_Pause(t);
                                          paused = t;
                                      }
                                      return WS_PLUG_BREAK;
                                  }),
              0);
    WsFakeHost host;
    ASSERT_EQ(WS_Conn_Create(ins, &host, nullptr), 0);
    host.Feed("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    host.FeedCode(-11);
    host.Pump();
    ASSERT_NE(paused, nullptr) << host.written;
    ASSERT_NE(paused->context, nullptr);
    // The binding goes first, because a gateway with bound services is not removed.
    Run("ws-view\nservice s4\nno bind gateway g7\nquit\nno service s4\nno gateway g7");
    WSAPP_StoreReadLock();
    EXPECT_EQ(WSAPP_Gw_Exists("g7"), 0);
    WSAPP_StoreUnlock();
    // The transaction still reads its context and answers.
    EXPECT_STREQ(WS_Context_GetRoot2(paused->context), "web/");
    // The length has to match the two bytes of "ok" appended next.
    HTTP_SetContentLength(WS_Trans_GetRespHead(paused), 2);
    WS_Trans_AppendString(paused, "ok");
    WS_Trans_EndBody(paused);
    WS_Trans_SetStatus(paused, 2, 0);
    WS_Trans_Resume(paused);
    // The host is pumped once more after the resume, before the written answer is checked.
    host.Pump();
    EXPECT_NE(host.written.find("200 OK"), std::string::npos) << host.written;
    // The connection is still open after the answer; the timeout is what must end it.
    host.RaiseTimeout();
    EXPECT_TRUE(host.gone);
}

}  // namespace
