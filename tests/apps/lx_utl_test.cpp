/*
 * Request text is parsed into a list of pairs and handed to the helper under test, whose return
 * code and JSON are then compared. The dispatch table picks a handler by the value of one key, and
 * the store helpers add, change, read, list and delete named entries while writing their outcome
 * into a JSON object. A further test sends such JSON as an HTTP answer through the web server
 * fixture. JSON is compared as exact compact text, so the order in which members are added counts
 * too.
 */
#include "apps/lx_utl.h"

#include "base/err_utl.h"
#include "base/no_utl.h"
#include "sys/mime_utl.h"
#include "web/ws_test_plug.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Shared by all runs of Op, so it has to be cleared before a run whose calls are compared.
std::vector<std::string> g_calls;

// The result names the entry that ran and cannot be mistaken for the -1 of no match: user 3 with a
// context logs "3+ctx" and returns 103.
int Op(MimeList *, int user, void *ctx)
{
    g_calls.push_back(std::to_string(user) + (ctx ? "+ctx" : ""));
    return 100 + user;
}

// Owns the parsed list, so a failed ASSERT that leaves the test early still frees it.
struct Params {
    MimeList *list = MIME_Create();
    explicit Params(const char *text) { MIME_ParseBySep(list, '&', text); }
    ~Params() { MIME_Destroy(list); }
};

struct Json {
    cJSON *obj = cJSON_CreateObject();
    ~Json() { cJSON_Delete(obj); }
    std::string Print() const
    {
        // cJSON allocates this text apart from the object, so it is copied and then freed with
        // cJSON's own function.
        char *t = cJSON_PrintUnformatted(obj);
        std::string s = t ? t : "";
        cJSON_free(t);
        return s;
    }
};

TEST(LxCmdTbl, Dispatch)
{
    LxCmdTbl *t = LX_CmdTbl_Create("do");
    ASSERT_NE(t, nullptr);
    Params p0("do=login");
    // An empty table gives the same -1 as an unknown name.
    EXPECT_EQ(LX_CmdTbl_Run(t, p0.list, nullptr), -1) << "empty registry";
    ASSERT_EQ(LX_CmdTbl_Add(t, "login", Op, 1), 0);
    // A second "login" is accepted and counted, though a run picks the first one. With "list" that
    // makes the 3 checked below; the refused add to a null table does not count.
    ASSERT_EQ(LX_CmdTbl_Add(t, "login", Op, 2), 0);
    ASSERT_EQ(LX_CmdTbl_Add(t, "list", Op, 3), 0);
    EXPECT_EQ(LX_CmdTbl_Add(nullptr, "x", Op, 0), -11);
    EXPECT_EQ(t->count, 3u);

    int ctx = 0;
    struct Case {
        const char *text;
        int result;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"do=login", 101, {"1+ctx"}},  // the first entry of a name wins
        {"do=list&x=1", 103, {"3+ctx"}},
        {"do=Login", -1, {}},  // case-sensitive
        {"do=nothing", -1, {}},
        {"Do=list", -1, {}},  // the key too
        {"x=list", -1, {}},
        {"do=", -1, {}},
        {"do=list&do=login", 103, {"3+ctx"}},  // the first item of the key
    };
    for (const Case &c : cases) {
        g_calls.clear();
        Params p(c.text);
        EXPECT_EQ(LX_CmdTbl_Run(t, p.list, &ctx), c.result) << c.text;
        EXPECT_EQ(g_calls, c.calls) << c.text;
        // Cleared again because the text form below runs the same handler a second time.
        g_calls.clear();
        EXPECT_EQ(LX_CmdTbl_RunText(t, '&', c.text, &ctx), c.result) << c.text;
    }
    // The key need not come first: with ';' as separator, "do" is the second item here.
    EXPECT_EQ(LX_CmdTbl_RunText(t, ';', "a=1;do=list", nullptr), 103);
    LX_CmdTbl_Destroy(t);
    LX_CmdTbl_Destroy(nullptr);
}

TEST(LxJson, Helpers)
{
    // All helpers write to one object. The first LX_JsonAddInfo creates "infoarray" and the second
    // appends to it.
    Json r;
    LX_JsonSuccess(r.obj);
    LX_JsonError(r.obj, "bad");
    LX_JsonAddString(r.obj, "k", "v");
    EXPECT_EQ(LX_JsonAddInfo(r.obj, "one"), 0);
    EXPECT_EQ(LX_JsonAddInfo(r.obj, "two"), 0);
    EXPECT_EQ(r.Print(), R"({"result":"Success","error":"bad","k":"v","infoarray":[{"info":"one"},{"info":"two"}]})");
}

class LxStore : public ::testing::Test {
protected:
    NoStore *store = nullptr;
    // The null ends the list, as the helpers are given no count.
    const char *const keys[3] = {"Desc", "Mail", nullptr};

    void SetUp() override
    {
        NapCreateInfo ci{nullptr, 64, 8};
        store = NO_Create(&ci);
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override { NO_Destroy(store); }

    // Fits the helpers that share this signature. List and reply are new for each call, so the
    // store alone carries state from one call to the next.
    std::string Call(int (*fn)(NoStore *, MimeList *, cJSON *, const char *const *), const char *text, int rc)
    {
        Params p(text);
        Json r;
        EXPECT_EQ(fn(store, p.list, r.obj, keys), rc) << text;
        return r.Print();
    }
};

TEST_F(LxStore, AddModifyGetExist)
{
    // The order of these calls matters: bob must be stored before the duplicate, the change and
    // the read. An empty name gives RC_BAD_PARAMS on add but -1 on modify.
    EXPECT_EQ(Call(LX_NoStoreAdd, "Name=&Desc=x", RC_BAD_PARAMS), R"({"error":"Empty name"})");
    EXPECT_EQ(Call(LX_NoStoreAdd, "Name=bob&Desc=d1&Other=o", 0), R"({"result":"Success"})");
    EXPECT_EQ(Call(LX_NoStoreAdd, "Name=bob", RC_ALREADY_EXIST), R"({"error":"Already exist"})");
    EXPECT_EQ(Call(LX_NoStoreModify, "Desc=x", -1), R"({"error":"Empty name"})");
    EXPECT_EQ(Call(LX_NoStoreModify, "Name=eve&Mail=m", RC_NOT_FOUND), R"({"error":"Not exist"})");
    // Sends Mail alone; the read below still finds Desc as "d1", so keys that are not sent keep
    // their values.
    EXPECT_EQ(Call(LX_NoStoreModify, "Name=bob&Mail=b@x.y", 0), R"({"result":"Success"})");
    EXPECT_EQ(Call(LX_NoStoreGet, "Name=bob", 0), R"({"Name":"bob","Desc":"d1","Mail":"b@x.y","result":"Success"})");
    EXPECT_EQ(Call(LX_NoStoreGet, "Name=eve", RC_NOT_FOUND), R"({"error":"Not exist"})");
    EXPECT_EQ(NO_GetKeyValueByName(store, "bob", "Other"), nullptr) << "only the listed keys are stored";

    Params p1("Name=bob"), p2("Name=eve"), p3("x=1");
    Json r1, r2, r3;
    EXPECT_EQ(LX_NoStoreExist(store, p1.list, r1.obj), 0);
    EXPECT_EQ(r1.Print(), R"({"exist":"True","result":"Success"})");
    // An unknown name is a valid answer, 0 with "False"; a request without a Name is the error.
    EXPECT_EQ(LX_NoStoreExist(store, p2.list, r2.obj), 0);
    EXPECT_EQ(r2.Print(), R"({"exist":"False","result":"Success"})");
    EXPECT_EQ(LX_NoStoreExist(store, p3.list, r3.obj), RC_BAD_REQUEST);
    EXPECT_EQ(r3.Print(), R"({"error":"Empty name"})");
}

TEST_F(LxStore, ListAndDelete)
{
    for (const char *n : {"a", "b", "c", "d"}) ASSERT_NE(NO_Add(store, n), nullptr);
    // One value is set, so the listing shows that unset keys come out as empty strings.
    NO_SetKeyValue(store, NO_Find(store, "b"), "Desc", "bee");
    Json all;
    EXPECT_EQ(LX_NoStoreList(store, all.obj, keys), 0);
    EXPECT_EQ(all.Print(), R"({"data":[{"Name":"a","Desc":"","Mail":""},{"Name":"b","Desc":"bee","Mail":""},)"
                           R"({"Name":"c","Desc":"","Mail":""},{"Name":"d","Desc":"","Mail":""}],"result":"Success"})");
    Json some;
    auto odd = [](void *, NapID id) { return static_cast<int>(id & 1); };
    EXPECT_EQ(LX_NoStoreListFiltered(store, some.obj, nullptr, odd, nullptr), 0);
    // Compared by size, since the test does not fix which ids the store hands out.
    EXPECT_LT(some.Print().size(), all.Print().size());

    // Two commas in a row: both names go, the empty item between is skipped.
    Params del("Delete=a,,c"), none("x=1"), filtered("Delete=b,d");
    Json r1, r2, r3;
    EXPECT_EQ(LX_NoStoreDelete(store, del.list, r1.obj), 0);
    EXPECT_EQ(r1.Print(), R"({"result":"Success"})");
    // a and c are gone, b and d remain.
    EXPECT_EQ(NO_GetCount(store), 2);
    EXPECT_EQ(LX_NoStoreDelete(store, none.list, r2.obj), 0);
    // Without a Delete item the call succeeds but adds no result member.
    EXPECT_EQ(r2.Print(), "{}");
    // Only names for which this gives 1 are deleted, so b stays although the request lists it.
    auto only_d = [](void *, const char *name) { return name[0] == 'd' ? 1 : 0; };
    EXPECT_EQ(LX_NoStoreDeleteFiltered(store, filtered.list, r3.obj, only_d, nullptr), 0);
    EXPECT_NE(NO_Find(store, "b"), nullptr);
    EXPECT_EQ(NO_Find(store, "d"), nullptr);

    // Items over 511 characters are skipped.
    ASSERT_NE(NO_Add(store, std::string(512, 'z').c_str()), nullptr);
    Params longer(("Delete=" + std::string(512, 'z') + ",b").c_str());
    Json r4;
    LX_NoStoreDelete(store, longer.list, r4.obj);
    // The store held b and the 512-character name. The long item is skipped without ending the
    // walk, so b after it still goes and one entry is left.
    EXPECT_EQ(NO_GetCount(store), 1);
    EXPECT_EQ(NO_Find(store, "b"), nullptr);
}

TEST(LxJson, ListByIterator)
{
    // Static, so that the lambdas can use it without a capture and still convert to plain function
    // pointers.
    static const char *const names[] = {"x", "y"};
    auto next = [](const char *name) -> const char * {
        if (!name) return names[0];
        // Compares pointers, not text, so the walk relies on getting back the very pointer it
        // returned last.
        return name == names[0] ? names[1] : nullptr;
    };
    auto value = [](const char *name, const char *key) -> const char * {
        // Null for x's key, which the listing turns into an empty string.
        return name[0] == 'y' && key[0] == 'K' ? "vy" : nullptr;
    };
    const char *const keys[] = {"K", nullptr};
    Json r;
    EXPECT_EQ(LX_JsonListByIterator(r.obj, keys, next, value), 0);
    EXPECT_EQ(r.Print(), R"({"data":[{"Name":"x","K":""},{"Name":"y","K":"vy"}],"result":"Success"})");
}

// A web API's answer through LX_WebReplyJson: a 200 with the JSON type once,
// no caching, its own length and the text as the body, also when the
// content-type plug runs after it.
class LxWebReply : public WsFixture {};

TEST_F(LxWebReply, AnswersJsonUncachedWithItsLength)
{
    ASSERT_EQ(WS_Event_RegPlug(ins, "ContentType"), 0);
    static const char kText[] = R"({"result":"Success"})";
    hook = [](WsTrans *t, uint32_t ev) -> int {
        // Answers once the request body is complete; other events get -1.
        if (ev != WS_EVENT_RECV_BODY_OK) return -1;
        // The length leaves out the closing NUL: 20 characters, the number expected in
        // Content-Length.
        return LX_WebReplyJson(t, kText, sizeof(kText) - 1) == 0 ? WS_PLUG_STOP : WS_PLUG_ERROR;
    };
    Connect();
    host.Feed(Req("POST /webapi.cgi HTTP/1.1", "", "do=x"));
    host.FeedCode(-11);
    host.Pump();
    const std::string &w = host.written;
    EXPECT_TRUE(Has(w, "HTTP/1.1 200 OK\r\n")) << w;
    EXPECT_TRUE(Has(w, "Content-Type: application/json\r\n")) << w;
    // Has would also pass with two headers, so the count shows that the plug adds no second one.
    EXPECT_EQ(Count(w, "Content-Type"), 1) << w;
    EXPECT_TRUE(Has(w, "Cache-Control: no-cache\r\n")) << w;
    EXPECT_TRUE(Has(w, "Content-Length: 20\r\n")) << w;
    // The size check comes first because w.size() - 20 would wrap around on a shorter answer and
    // make substr throw.
    EXPECT_TRUE(w.size() >= 20 && w.substr(w.size() - 20) == kText) << w;
}

}  // namespace
