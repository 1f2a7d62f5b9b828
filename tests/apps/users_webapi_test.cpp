// The users web API over the scripted web host: the picture, registration
// and password change, with the validation codes and the password work
// under the test's control.
#include "apps/users_webapi.h"

#include "apps/users_dc.h"
#include "base/err_utl.h"
#include "common/fake_offload.h"
#include "common/users_store.h"
#include "common/ws_fake_host.h"
#include "sys/mypoll_utl.h"
#include "apps/vld_code.h"
#include "web/ws_event.h"
#include "web/ws_guess.h"
#include "web/ws_instance.h"
#include "apps/ws_pwcheck.h"
#include "web/ws_trans.h"
#include "web/ws_vhost.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Code ids and characters from a counter: each picture takes one id and
// then four characters.
struct CodeSource {
    // Not reset between tests, so a test has to read the counter just before the request whose id
    // it wants to know.
    static inline uint32_t next = 1000;
    // Nothing in these tests moves this clock, so a code goes bad only by being used or wrongly
    // answered, not by age.
    static inline int64_t now = 5000;
    static uint32_t Random(void *) { return next++; }
    static int64_t Now(void *) { return now; }
    // The code the next picture will get, and its id.
    static std::string NextCode()
    {
        // Looks ahead without drawing, so it must be called before the picture is requested. With
        // next at 1000 the id is 1000, the characters come from positions 1001 to 1004 modulo 25,
        // which are 1 to 4, and the following picture starts at 1005.
        std::string code;
        for (uint32_t i = 1; i <= 4; ++i) code += VLD_ALPHABET[(next + i) % 25];
        return code;
    }
};

// Runs HTTP text through a web instance with one context that carries the users deliver list.
// Password work goes to a queue that a test runs when it chooses, so it can look at the state
// between a request and its reply.
class UsersWebApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(USERS_WEBAPI_Init(), 0);
        ASSERT_EQ(USERS_VLD_Init(), 0);
        // Replaces the sources of time and chance, which makes the id and the code of each picture
        // predictable.
        VLD_SetSources(USERS_VLD_GetStore(), CodeSource::Now, CodeSource::Random, nullptr);
        USERS_WEBAPI_SetOffload(FakeOffload::Ops<UsersOffloadOps>());
        // The flag is static, so a test that set it and stopped early would otherwise affect this
        // one.
        FakeOffload::refuse = false;
        // Wrong codes of earlier tests must not make this one wait.
        WS_Guess_SetDefaultClock(nullptr, nullptr);
        store_ = std::make_unique<ScratchUsersStore>(store_path_);
        ASSERT_EQ(store_->open_result(), 0);
        ins_ = WS_Instance_Create(&WsFakeHost::Ops());
        ASSERT_NE(ins_, nullptr);
        ASSERT_EQ(WS_Event_RegPlug(ins_, "Context"), 0);
        ASSERT_EQ(WS_Event_RegPlug(ins_, "Deliver"), 0);
        WsContext *ctx = WS_Context_Create(WS_Vhost_Create(ins_, ""), "only");
        ASSERT_NE(ctx, nullptr);
        WS_Context_SetDeliver(ctx, USERS_WEBAPI_GetDeliverList());
        Connect();
    }
    void TearDown() override
    {
        // A connection still open is ended first and the queued jobs are run next, while the
        // instance and the store they may use still exist.
        if (host_->conn && !host_->gone) host_->RaiseTimeout();
        FakeOffload::RunAll();
        EXPECT_EQ(WS_Instance_Unref(ins_), 0);
        USERS_WEBAPI_SetOffload(nullptr);
        store_.reset();
    }
    void Connect()
    {
        // Replaces the current host, so a test that wants to keep an earlier connection has to
        // move it out of host_ first.
        host_ = std::make_unique<WsFakeHost>();
        ASSERT_EQ(WS_Conn_Create(ins_, host_.get(), nullptr), 0);
    }

    // The whole reply to one request (head and body); the password work is
    // run when run_jobs is set.
    std::string Exchange(const std::string &request, bool run_jobs = true)
    {
        // Requests of one test share a connection, so earlier replies are cleared to leave only
        // the new one.
        host_->written.clear();
        host_->Feed(request);
        host_->FeedCode(-11);
        host_->Pump();
        if (run_jobs) {
            FakeOffload::RunAll();
            // The first Pump takes the request up to the point where password work is queued; once
            // the jobs have run, a second one is needed to write the reply.
            host_->Pump();
        }
        return host_->written;
    }
    static std::string Body(const std::string &reply)
    {
        // Headers end at the first blank line, and the 4 skips its \r\n\r\n. Without a blank line
        // the body counts as empty.
        const size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : reply.substr(at + 4);
    }
    // Extra header fields must each end in \r\n, because the blank line that closes the head
    // follows them directly.
    std::string Get(const std::string &query, const std::string &fields = "")
    {
        return Body(Exchange("GET /webapi.cgi?" + query + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"));
    }
    std::string Post(const std::string &form, uint32_t cookie_id)
    {
        // An id of 0 sends no cookie at all. The form goes out as given, so the caller has to
        // percent-encode it.
        std::string cookie = cookie_id ? "Cookie: user_vldid=" + std::to_string(cookie_id) + "\r\n" : "";
        return Body(Exchange("POST /webapi.cgi HTTP/1.1\r\nHost: x\r\n" + cookie +
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(form.size()) + "\r\n\r\n" + form));
    }
    // Fetches a picture and returns its id from the cookie; *code gets the
    // code it shows.
    uint32_t Picture(std::string *code)
    {
        *code = CodeSource::NextCode();
        const std::string reply = Exchange("GET /webapi.cgi?do=vldimg HTTP/1.1\r\nHost: x\r\n\r\n");
        const size_t at = reply.find("Set-Cookie: user_vldid=");
        if (at == std::string::npos) return 0;
        // "Set-Cookie: user_vldid=" is 23 characters long, so the number starts there, and stoul
        // stops at the semicolon behind it. The 0 returned above for a missing cookie is what Post
        // takes as no cookie.
        return static_cast<uint32_t>(std::stoul(reply.substr(at + 23)));
    }

    // A derived fixture can change this before it calls SetUp here, which opens the store at this
    // path.
    std::string store_path_ = "dc/xml/users_dc.xml";
    std::unique_ptr<ScratchUsersStore> store_;
    std::unique_ptr<WsFakeHost> host_;
    WsInstance *ins_ = nullptr;
};

const std::string kFail = "{\"success\":false, \"reason\":\"";
// Builds the complete failure body, including the blank after the comma, since replies are
// compared as exact text.
std::string Reason(const char *r) { return kFail + r + "\"}"; }

TEST_F(UsersWebApi, PictureIsABmpWithItsCookie)
{
    // Read before the request, which draws the id and four characters from the counter.
    const uint32_t id_expected = CodeSource::next;
    const std::string reply = Exchange("GET /webapi.cgi?do=vldimg HTTP/1.1\r\nHost: x\r\n\r\n");
    // A search backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Set-Cookie: user_vldid=" + std::to_string(id_expected) + "; Max-Age=120; path=/\r\n"),
              std::string::npos);
    EXPECT_NE(reply.find("Content-Type: image/bmp\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Content-Length: 12342\r\n"), std::string::npos);
    const std::string body = Body(reply);
    ASSERT_EQ(body.size(), 12342u);
    // BMP files begin with these two letters.
    EXPECT_EQ(body.substr(0, 2), "BM");
}

TEST_F(UsersWebApi, UnknownOperationsAndMissingParameters)
{
    EXPECT_EQ(Get("do=zzz"), "{\"success\":false}");
    // A query without "do" is still answered, with the same body as an unknown operation. Only a
    // request with no query at all, further down, gets no reply and loses its connection, so that
    // case comes last.
    EXPECT_EQ(Get("x=1"), "{\"success\":false}");
    const std::string json = Exchange("GET /webapi.cgi?do=zzz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(json.find("Content-Type: application/json\r\n"), std::string::npos);
    // Nothing to dispatch on: the exchange ends without a reply.
    EXPECT_EQ(Exchange("GET /webapi.cgi HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    EXPECT_TRUE(host_->gone);
}

TEST_F(UsersWebApi, RegistrationChecksInOrderThenCreates)
{
    std::string code;
    uint32_t id = Picture(&code);
    ASSERT_NE(id, 0u);
    const std::string base = "do=user_reg&username=alice&password=pw1&vldcode=";
    // Failures before the code check leave the code usable.
    EXPECT_EQ(Post("do=user_reg&username=alice&vldcode=" + code, id), Reason("param error"));
    // The phone decodes to a value with both kinds of quote, which the store's file cannot hold.
    // It is refused here, before the code is looked at.
    EXPECT_EQ(Post(base + code + "&phone=%22it%27s%22", id), Reason("param error"));
    EXPECT_EQ(Post(base + code + "&email=not-an-address", id), Reason("email error"));
    EXPECT_EQ(Post("do=user_reg&username=12345&password=pw&vldcode=" + code, id), Reason("user name error"));
    EXPECT_EQ(Post(base + code, 0), Reason("Validate code error"));
    // Neither a missing cookie nor an empty code spends the code, since the next request succeeds
    // with it.
    EXPECT_EQ(Post(base, id), Reason("Validate code error"));

    EXPECT_EQ(Post(base + code + "&phone=555&email=a%40example.com", id), "{\"success\":true}");
    EXPECT_EQ(USERS_DC_CheckPassword("alice", "pw1"), 1);
    char buf[64];
    ASSERT_EQ(USERS_DC_GetEmail("alice", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "a@example.com");
    ASSERT_EQ(USERS_DC_GetPhone("alice", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "555");

    // The code was used up; a new picture's code finds the name taken.
    EXPECT_EQ(Post(base + code, id), Reason("Validate code error"));
    id = Picture(&code);
    EXPECT_EQ(Post(base + code, id), Reason("user exist"));
    // A wrong code spends the code too.
    id = Picture(&code);
    EXPECT_EQ(Post("do=user_reg&username=bob&password=x&vldcode=ZZZZ", id), Reason("Validate code error"));
    // This is the right code for the picture, refused because the wrong answer just before has
    // spent it.
    EXPECT_EQ(Post("do=user_reg&username=bob&password=x&vldcode=" + code, id), Reason("Validate code error"));
    // Lower case is accepted.
    id = Picture(&code);
    for (char &c : code) c = static_cast<char>(tolower(c));
    EXPECT_EQ(Post("do=user_reg&username=bob&password=x&vldcode=" + code, id), "{\"success\":true}");
}

TEST_F(UsersWebApi, TwoRegistrationsOfOneNameCreateItOnce)
{
    std::string c1, c2;
    const uint32_t id1 = Picture(&c1);
    const uint32_t id2 = Picture(&c2);
    // Passes false for run_jobs, so each request stops with its password work queued. It reads
    // host_ when called and thus uses whichever connection is current.
    auto post = [&](uint32_t id, const std::string &form) {
        Exchange("POST /webapi.cgi HTTP/1.1\r\nHost: x\r\nCookie: user_vldid=" + std::to_string(id) +
                     "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
                 false);
    };
    // Both pass the checks before either's password work has run.
    post(id1, "do=user_reg&username=carol&password=first&vldcode=" + c1);
    // Keeps the first connection alive; Connect would destroy it when it replaces host_.
    auto first = std::move(host_);
    Connect();
    post(id2, "do=user_reg&username=carol&password=other&vldcode=" + c2);
    // Two queued jobs show that both requests found the name free, so the final decision has to be
    // made again when the account is created.
    EXPECT_EQ(FakeOffload::jobs.size(), 2u);
    FakeOffload::RunAll();
    first->Pump();
    host_->Pump();
    EXPECT_EQ(Body(first->written), "{\"success\":true}");
    // The later job must notice the account made by the first and must not replace its password,
    // as the two checks below confirm.
    EXPECT_EQ(Body(host_->written), Reason("user exist"));
    EXPECT_EQ(USERS_DC_CheckPassword("carol", "first"), 1);
    EXPECT_EQ(USERS_DC_CheckPassword("carol", "other"), 0);
    // TearDown knows only the connection in host_, so this one has to be ended here.
    if (first->conn && !first->gone) first->RaiseTimeout();
}

TEST_F(UsersWebApi, PasswordChange)
{
    ASSERT_EQ(USERS_DC_AddUser("dave", "old"), 0);
    std::string code;
    uint32_t id = Picture(&code);
    // The old password is missing, which is found before the code is checked; the same code is
    // used again in the next request.
    EXPECT_EQ(Post("do=user_modify_pwd&username=dave&password=new&vldcode=" + code, id), Reason("param error"));
    EXPECT_EQ(Post("do=user_modify_pwd&username=dave&old_password=bad&password=new&vldcode=" + code, id),
              Reason("user nmae or password error"));
    EXPECT_EQ(USERS_DC_CheckPassword("dave", "old"), 1);
    id = Picture(&code);
    EXPECT_EQ(Post("do=user_modify_pwd&username=dave&old_password=old&password=new&vldcode=x", id),
              Reason("Validate code error"));
    id = Picture(&code);
    // An unknown account gets the same reason as a wrong password, so the reply does not tell the
    // two apart.
    EXPECT_EQ(Post("do=user_modify_pwd&username=ghost&old_password=old&password=new&vldcode=" + code, id),
              Reason("user nmae or password error"));
    id = Picture(&code);
    EXPECT_EQ(Post("do=user_modify_pwd&username=dave&old_password=old&password=new&vldcode=" + code, id),
              "{\"success\":true}");
    EXPECT_EQ(USERS_DC_CheckPassword("dave", "old"), 0);
    EXPECT_EQ(USERS_DC_CheckPassword("dave", "new"), 1);
}

TEST_F(UsersWebApi, BusyCheckerAndEndedTransactions)
{
    std::string code;
    uint32_t id = Picture(&code);
    FakeOffload::refuse = true;
    // When the queue takes no work the request is answered at once with "wait", and no account is
    // made.
    EXPECT_EQ(Post("do=user_reg&username=erin&password=x&vldcode=" + code, id), Reason("wait"));
    EXPECT_EQ(USERS_DC_HasUser("erin"), 0);
    FakeOffload::refuse = false;

    // The connection ends while the work waits: the work is dropped and
    // nothing touches the ended transaction.
    id = Picture(&code);
    const std::string form = "do=user_reg&username=erin&password=x&vldcode=" + code;
    Exchange("POST /webapi.cgi HTTP/1.1\r\nHost: x\r\nCookie: user_vldid=" + std::to_string(id) +
                 "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
             false);
    ASSERT_EQ(FakeOffload::jobs.size(), 1u);
    host_->RaiseTimeout();
    // The job stays in the queue but is marked as dropped when its connection ends. Running the
    // queue afterwards must therefore create no account.
    EXPECT_TRUE(FakeOffload::jobs.front()->dropped);
    FakeOffload::RunAll();
    EXPECT_EQ(USERS_DC_HasUser("erin"), 0);
}

// The real password-check thread, its done functions run by a loop on the
// test's thread, as the web worker's loop runs them in the daemon.
class UsersWebApiChecker : public UsersWebApi {
protected:
    void SetUp() override
    {
        UsersWebApi::SetUp();
        loop_ = MyPoll_Create();
        ASSERT_NE(loop_, nullptr);
        // A notification makes the loop stop; Finish relies on this to get out of MyPoll_Run.
        MyPoll_SetNotifyProcessor(
            loop_, [](MyPoll *, uint32_t, void *) -> int { return RC_STOP; }, nullptr);
        checker_ = WS_PwCheck_Create(loop_, "UsersBcryptTest");
        ASSERT_NE(checker_, nullptr);
        WS_PwCheck_SetDefault(checker_);
        // Removes the fake queue that the base SetUp installed, so that password work goes to the
        // default checker set just above.
        USERS_WEBAPI_SetOffload(nullptr);
    }
    void TearDown() override
    {
        // The base goes first, ending the connection while the checker and the loop still exist.
        // The checker is then withdrawn as the default before it is destroyed, and the loop it was
        // created on goes last.
        UsersWebApi::TearDown();
        WS_PwCheck_SetDefault(nullptr);
        WS_PwCheck_Destroy(checker_);
        MyPoll_Destroy(loop_);
    }
    // Runs the loop until no check waits (at most about 20 s), then lets the
    // resumed exchange write its reply.
    std::string Finish()
    {
        // The timer callback is a lambda without captures, so it reaches these through statics,
        // and both are set anew on each call.
        static WsPwCheck *checker;
        static int ticks;
        checker = checker_;
        ticks = 0;
        MyPoll_SetTimeoutInterval(loop_, 10);
        MyPoll_AddTimeoutProcesser(
            loop_,
            [](MyPoll *loop, uintptr_t) {
                // Ticks are counted only while a check is waiting. At 10 ms each, 2000 of them
                // make the 20 seconds, after which the loop is stopped anyway and the test fails
                // on its reply instead of hanging.
                if (WS_PwCheck_Waiting(checker) == 0 || ++ticks > 2000) MyPoll_Notify(loop, 1);
            },
            0);
        MyPoll_Run(loop_);
        host_->Pump();
        return Body(host_->written);
    }
    // Returns what was written before the password work finished, which is an empty string when
    // the exchange is paused.
    std::string Start(const std::string &form, uint32_t id)
    {
        return Exchange("POST /webapi.cgi HTTP/1.1\r\nHost: x\r\nCookie: user_vldid=" + std::to_string(id) +
                            "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
                        false);
    }
    MyPoll *loop_ = nullptr;
    WsPwCheck *checker_ = nullptr;
};

TEST_F(UsersWebApiChecker, RegistrationAndPasswordChangeOnTheCheckThread)
{
    std::string code;
    uint32_t id = Picture(&code);
    // The exchange waits, paused, while the check thread hashes.
    EXPECT_EQ(Start("do=user_reg&username=ivy&password=pw1&vldcode=" + code, id), "");
    // While paused the connection asks for no events, so the loop is not woken for it until the
    // check is done.
    EXPECT_EQ(host_->interest, 0u);
    EXPECT_EQ(Finish(), "{\"success\":true}");
    EXPECT_EQ(USERS_DC_CheckPassword("ivy", "pw1"), 1);

    id = Picture(&code);
    Start("do=user_modify_pwd&username=ivy&old_password=pw1&password=pw2&vldcode=" + code, id);
    EXPECT_EQ(Finish(), "{\"success\":true}");
    EXPECT_EQ(USERS_DC_CheckPassword("ivy", "pw2"), 1);

    // Without the check thread nothing is hashed on the loop.
    WS_PwCheck_SetDefault(nullptr);
    id = Picture(&code);
    EXPECT_EQ(Post("do=user_modify_pwd&username=ivy&old_password=pw2&password=pw3&vldcode=" + code, id),
              Reason("wait"));
    WS_PwCheck_SetDefault(checker_);
}

class UsersWebApiSaveFails : public UsersWebApi {
protected:
    void SetUp() override
    {
        // Must be set before the base SetUp opens the store. The path lies in a directory of its
        // own, which the test can replace.
        store_path_ = "sub/users_dc.xml";
        UsersWebApi::SetUp();
    }
};

TEST_F(UsersWebApiSaveFails, RegistrationThatMissesTheFileFails)
{
    std::filesystem::remove_all(store_->dir().File("sub"));
    // With a plain file in place of the directory the save must fail. The request passes its
    // checks and the password work first, so the failure shows up only when the account is stored.
    std::ofstream(store_->dir().File("sub")) << "x";
    std::string code;
    const uint32_t id = Picture(&code);
    EXPECT_EQ(Post("do=user_reg&username=frank&password=x&vldcode=" + code, id), Reason("reg failed"));
    // The account must not remain in memory after the failed save, or it would work until a
    // restart and then be gone.
    EXPECT_EQ(USERS_DC_HasUser("frank"), 0);
}

}  // namespace
