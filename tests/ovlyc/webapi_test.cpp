// The overlay's JSON web API over real tables: every body parses as JSON
// and gives back the stored texts, lists stop at a whole item within the
// 4096-byte body, and the door answers only a caller the relay carried.
#include "ovlyc/ovlyc_bookmark.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_door.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_neighbor.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_webapi.h"

#include "sys/mime_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

uint32_t A(const char *t) { return inet_addr(t); }

// Lets unique_ptr free a parsed tree with cJSON_Delete, also when a failed ASSERT leaves the test
// early. Items fetched from the tree are borrowed and must not outlive it.
struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

// The modules are initialised once for the whole suite, while the tables are emptied before and
// after each test. A test fills the tables, calls Run with a form string and inspects the body,
// often through Parse.
class WebApi : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        OVLYC_MAIN_RcuInit();
        ASSERT_EQ(OVLYC_WEBAPI_Init(), 0);
        ASSERT_EQ(OVLYC_KnockDoor_Init(), 0);
    }
    void SetUp() override
    {
        req_ = std::make_unique<OvlycWebApiReq>();
        // Zeroing also sets peer_ip to 0, so a request has no caller address until a test gives it
        // one.
        std::memset(req_.get(), 0, sizeof *req_);
        Clear();
    }
    void TearDown() override { Clear(); }
    // The tables and settings the requests read or change, empty again.
    static void Clear()
    {
        OVLYC_NEIGHBOR_Reset();
        OVLYC_BOOKMARK_Clear();
        OVLYC_PNT_ClearAll();
        OVLYC_KnockDoor_Clear();
        (void)OVLYC_DOOR_SetPassword("");
        // Takes out the lookup a test has installed, so it does not answer for the next one.
        OVLYC_WEBAPI_SetSessionLookup(nullptr);
    }
    // Runs "a=b&c=d" and gives the body, which must parse and fit.
    std::string Run(const char *form, int *rc = nullptr)
    {
        MimeList *params = MIME_Create();
        EXPECT_NE(params, nullptr);
        EXPECT_EQ(MIME_ParseBySep(params, '&', form), 0);
        const int r = ovlyc_webapi_run(params, req_.get());
        if (rc) *rc = r;
        MIME_Destroy(params);
        std::string body(req_->body, req_->length);
        // The reported length must be where the NUL stands: a NUL inside the body or a wrong
        // length makes the two differ.
        EXPECT_EQ(body.size(), std::strlen(req_->body));
        EXPECT_LE(body.size(), 4096u);
        return body;
    }
    static Json Parse(const std::string &body)
    {
        Json j(cJSON_ParseWithLength(body.data(), body.size()));
        // ASSERT cannot be used in a function that returns a value. A failed parse is only
        // recorded here and gives an empty pointer, so callers check it before using it.
        EXPECT_TRUE(j) << body;
        return j;
    }
    std::unique_ptr<OvlycWebApiReq> req_;
};

TEST(WebApiEscape, EveryTextParsesBackToItself)
{
    const std::string cases[] = {
        "plain",
        "",
        "a\"b",
        "back\\slash\\",
        "</script><b>x</b>",
        std::string("tab\tnl\ncr\r\x01\x1f\x7f", 10),
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
    };
    for (const std::string &text : cases) {
        char out[256];
        // The limit of 200 is longer than any of the cases, so each is read up to its NUL.
        const int n = ovlyc_webapi_escape(text.c_str(), 200, out, sizeof out);
        ASSERT_GE(n, 0) << text;
        // The function writes only the inside of a JSON string, so the quotes are added here to
        // make a whole document for the parser.
        const std::string doc = "\"" + std::string(out, n) + "\"";
        Json j(cJSON_Parse(doc.c_str()));
        ASSERT_TRUE(j && cJSON_IsString(j.get())) << doc;
        EXPECT_EQ(std::string(j->valuestring), text) << doc;
    }
}

TEST(WebApiEscape, BrokenUtf8AndShortBuffers)
{
    char out[64];
    // Bytes that are no UTF-8 (a lone continuation, a cut sequence, an
    // overlong form, a surrogate) are escaped, so the text still parses.
    const char *bad[] = {"\x80", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xff\xfe"};
    for (const char *b : bad) {
        const int n = ovlyc_webapi_escape(b, 16, out, sizeof out);
        ASSERT_GT(n, 0);
        // Output that is pure ASCII shows that no broken byte was copied through as it was.
        for (int i = 0; i < n; i++) EXPECT_LT(static_cast<uint8_t>(out[i]), 0x80) << b;
    }
    // A text without NUL within max is read to max only.
    const char raw[4] = {'a', 'b', 'c', 'd'};
    // The array has no terminator, so the limit alone ends the read. The output does get its NUL,
    // which the returned 3 does not count.
    EXPECT_EQ(ovlyc_webapi_escape(raw, 3, out, sizeof out), 3);
    EXPECT_STREQ(out, "abc");
    // Too small: refused, never cut inside an escape.
    EXPECT_EQ(ovlyc_webapi_escape("a\"", 8, out, 3), -1);
    // Two characters and the NUL fill the 3 bytes exactly. In the call before, the quote needs at
    // least two characters once escaped, which makes 4 with the NUL.
    EXPECT_EQ(ovlyc_webapi_escape("ab", 8, out, 3), 2);
}

TEST_F(WebApi, UnknownOrMissingOperationFails)
{
    // The last form differs from a valid request only in the case of its key, so keys are matched
    // exactly. The failure body is written even though the result code is negative.
    for (const char *form : {"do=zzz", "x=1", "do=", "DO=dev_info"}) {
        int rc = 0;
        EXPECT_EQ(Run(form, &rc), "{\"success\":false}") << form;
        EXPECT_LT(rc, 0);
    }
}

TEST_F(WebApi, DevInfoCarriesTheSettings)
{
    const std::string body = Run("do=dev_info");
    Json j = Parse(body);
    ASSERT_TRUE(j);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(j.get(), "success")));
    for (const char *key : {"dev_name", "user"}) EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(j.get(), key)));
    for (const char *key : {"feature", "vid", "registered_user"})
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(j.get(), key)));
    // Searching at position 0 only tests how the body starts. This fixes the exact spelling,
    // including that no blank follows the comma here, unlike in the lists.
    EXPECT_EQ(body.rfind("{\"success\":true,\"dev_name\":\"", 0), 0u) << body;
}

TEST_F(WebApi, DeviceListStopsAtTheLastWholeItem)
{
    // An empty table is a success with an empty array, not a failure.
    EXPECT_EQ(Run("do=device_list"), "{\"success\":true, \"data\":[]}");
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.1"), A("203.0.113.1"), "pc1"), 0);
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.2"), A("203.0.113.2"), ""), 0);  // no name: not listed
    EXPECT_EQ(Run("do=device_list"), "{\"success\":true, \"data\":[{\"name\":\"pc1\",\"ip\":\"203.0.113.1\"}]}");

    OVLYC_NEIGHBOR_Reset();
    const std::string longest(23, 'n');
    for (int i = 0; i < 200; i++) {
        // 20 letters and a number from 100 to 299 always make 23 characters, so the items differ
        // in length only by their address.
        const std::string name = longest.substr(0, 20) + std::to_string(100 + i);
        ASSERT_EQ(OVLYC_NEIGHBOR_Add(htonl(0xC6336400u + static_cast<uint32_t>(i)),
                                     htonl(0xCB007100u + static_cast<uint32_t>(i % 250)), name.c_str()),
                  0);
    }
    const std::string body = Run("do=device_list");
    // The body must end with a closed item, the array and the object, which a list cut in the
    // middle would not.
    ASSERT_EQ(body.substr(body.size() - 4), "\"}]}") << body;
    Json j = Parse(body);
    ASSERT_TRUE(j);
    const cJSON *data = cJSON_GetObjectItem(j.get(), "data");
    const int count = cJSON_GetArraySize(data);
    EXPECT_GT(count, 50);
    // An item takes at least 53 bytes, so 200 of them need over 10,000 and cannot fit in 4096.
    // Some must be left out.
    EXPECT_LT(count, 200);
    // One more item would not have fitted.
    char *first = cJSON_PrintUnformatted(cJSON_GetArrayItem(data, 0));
    ASSERT_TRUE(first);
    const size_t item = std::strlen(first);
    cJSON_free(first);
    EXPECT_GT(body.size() + item + 1, 4095u);
    for (int i = 0; i < count; i++) {
        const cJSON *name = cJSON_GetObjectItem(cJSON_GetArrayItem(data, i), "name");
        ASSERT_TRUE(cJSON_IsString(name));
        // The names must run on from 100 without a gap: the list keeps the order of adding and
        // leaves out only the tail.
        EXPECT_EQ(std::string(name->valuestring), longest.substr(0, 20) + std::to_string(100 + i));
    }
}

TEST_F(WebApi, HostileNamesComeBackAsTheSameText)
{
    // Quotes and a backslash would end or bend a JSON string if copied raw, and "</script>" would
    // close a script block if the body were placed in a page.
    const std::string content = "http://x/?a=\"1\"&b=\\2</script><script>alert(1)</script>";
    ASSERT_EQ(OVLYC_BOOKMARK_Add("q\"uote\\d", content.c_str()), 0);
    Json j = Parse(Run("do=bookmark_list"));
    ASSERT_TRUE(j);
    const cJSON *item = cJSON_GetArrayItem(cJSON_GetObjectItem(j.get(), "data"), 0);
    ASSERT_TRUE(item);
    EXPECT_STREQ(cJSON_GetObjectItem(item, "name")->valuestring, "q\"uote\\d");
    EXPECT_EQ(std::string(cJSON_GetObjectItem(item, "content")->valuestring), content);

    // A public node's description comes from the network: any bytes
    // but control characters (the table drops those names).
    ASSERT_EQ(OVLYC_PNT_Add(A("198.51.100.7"), htons(16200), 0), 0);
    OvlycPnDesc desc{};
    // 13 characters and the NUL. The last character, 0xFF, is never valid in UTF-8 and is expected
    // back as U+00FF, which is C3 BF in UTF-8.
    std::memcpy(desc.name, "n\"\\</script>\xff", 14);
    // Copies the 10 characters without a NUL and relies on the zeros of desc{} to end the text.
    std::memcpy(desc.domain, "pn.example", 10);
    ASSERT_EQ(OVLYC_PNT_Update(A("198.51.100.7"), htons(16200), &desc, nullptr), 0);
    const std::string body = Run("do=pn_list");
    Json p = Parse(body);
    ASSERT_TRUE(p);
    const cJSON *node = cJSON_GetArrayItem(cJSON_GetObjectItem(p.get(), "data"), 0);
    ASSERT_TRUE(node) << body;
    // The byte that is no UTF-8 comes back as the character of its value.
    EXPECT_EQ(std::string(cJSON_GetObjectItem(node, "name")->valuestring), "n\"\\</script>\xc3\xbf");
    EXPECT_STREQ(cJSON_GetObjectItem(node, "domain")->valuestring, "pn.example");
}

int g_lookups = 0;
int _relayed(uint32_t peer_ip, uint16_t, uint32_t, uint16_t, uint32_t *client)
{
    g_lookups++;
    if (peer_ip != inet_addr("127.0.0.1")) return -1;
    *client = inet_addr("198.51.100.99");
    return 0;
}

TEST_F(WebApi, DoorOpensOnlyForTheRelayedCaller)
{
    ASSERT_EQ(OVLYC_DOOR_SetPassword("sesame"), 0);
    OVLYC_WEBAPI_SetSessionLookup(_relayed);
    // Not carried by the relay: false whatever the token.
    req_->peer_ip = A("198.51.100.5");
    // The token is right, so only the missing session can be the cause. The answer gives no
    // reason, unlike the parameter and password failures below.
    EXPECT_EQ(Run("do=open_door&token=sesame"), "{\"success\":false}");
    req_->peer_ip = 0;
    EXPECT_EQ(Run("do=open_door&token=sesame"), "{\"success\":false}");
    EXPECT_EQ(OVLYC_KnockDoor_Check(A("198.51.100.99")), 0);

    req_->peer_ip = A("127.0.0.1");
    EXPECT_EQ(Run("do=open_door"), "{\"success\":false, \"reason\":\"param error\"}");
    // An empty token counts as a missing one and never gets as far as the password check.
    EXPECT_EQ(Run("do=open_door&token="), "{\"success\":false, \"reason\":\"param error\"}");
    EXPECT_EQ(Run("do=open_door&token=wrong"), "{\"success\":false, \"reason\":\"check failed\"}");
    EXPECT_EQ(OVLYC_KnockDoor_Check(A("198.51.100.99")), 0);
    EXPECT_EQ(Run("do=open_door&token=sesame"), "{\"success\":true}");
    // The door opens for the client the lookup named, not for the loopback peer that made the
    // request, and not for the neighbouring address.
    EXPECT_EQ(OVLYC_KnockDoor_Check(A("198.51.100.99")), 1);
    EXPECT_EQ(OVLYC_KnockDoor_Check(A("198.51.100.98")), 0);
    // Closing needs the password as well.
    EXPECT_EQ(Run("do=close_door&token=wrong"), "{\"success\":false, \"reason\":\"check failed\"}");
    EXPECT_EQ(Run("do=close_door&token=sesame"), "{\"success\":true}");
    EXPECT_EQ(OVLYC_KnockDoor_Check(A("198.51.100.99")), 0);
    // Without a door password any token opens.
    ASSERT_EQ(OVLYC_DOOR_SetPassword(""), 0);
    EXPECT_EQ(Run("do=open_door&token=anything"), "{\"success\":true}");
}

TEST_F(WebApi, AFullKnockTableAnswersFalse)
{
    ASSERT_EQ(OVLYC_DOOR_SetPassword("sesame"), 0);
    for (uint32_t i = 0; i < OVLYC_KNOCK_MAX; i++) ASSERT_EQ(OVLYC_KnockDoor_Open(htonl(0x0A000000u + i), "sesame"), 0);
    OVLYC_WEBAPI_SetSessionLookup(_relayed);
    req_->peer_ip = A("127.0.0.1");
    // Session and token are both good here, so the refusal comes from the full table.
    EXPECT_EQ(Run("do=open_door&token=sesame"), "{\"success\":false}");
}

}  // namespace
