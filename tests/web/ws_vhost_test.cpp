/*
 * Exercises virtual hosts and the contexts they own, from creation and lookup to deletion, against
 * the instance they hang on. The fixture gives each of its tests a fresh instance over the fake
 * host's operations and drops it at the end, so vhosts made in a test need no cleanup of their
 * own. WS_Vhost_Match and WS_Context_Get hand back held objects that the tests release, while a
 * WS_Context_Find result is held by hand when it must outlive a delete. The last two tests cover
 * that ownership and need a leak checker to see what assertions can't.
 */
#include "common/temp_dir.h"
#include "common/ws_fake_host.h"
#include "web/ws_instance.h"
#include "web/ws_vhost.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

class WsVhostTest : public ::testing::Test {
protected:
    // This is the creator's reference, which the destructor gives back, so a fixture test must not
    // unref ins itself.
    WsInstance *ins = WS_Instance_Create(&WsFakeHost::Ops());
    ~WsVhostTest() override { WS_Instance_Unref(ins); }

    // The matched vhost's name, or "(none)".
    std::string Match(const char *host)
    {
        WsVhost *v = WS_Vhost_Match(ins, host, host ? static_cast<uint32_t>(strlen(host)) : 0);
        if (!v) return "(none)";
        // The name is copied while the vhost is still held; after the release v must not be read.
        std::string name = v->name;
        WS_Vhost_Release(v);
        return name;
    }
};

// Works in two phases: with only example.com present a miss finds nothing, and once the vhost
// named "" exists the same kind of miss lands there.
TEST_F(WsVhostTest, HostMatchIgnoresCaseAndFallsBackToTheEmptyName)
{
    ASSERT_NE(WS_Vhost_Create(ins, "example.com"), nullptr);
    EXPECT_EQ(Match("Example.COM"), "example.com");
    EXPECT_EQ(Match("other.org"), "(none)");
    EXPECT_EQ(Match(nullptr), "(none)");
    // A null name creates the vhost called "", the fallback from here on.
    ASSERT_NE(WS_Vhost_Create(ins, nullptr), nullptr);
    ASSERT_NE(WS_Vhost_Create(ins, "b.net"), nullptr);
    // A prefix (example.co) and a trailing dot (example.com.) both miss example.com, so the whole
    // name has to match.
    const struct {
        const char *host;
        const char *want;
    } cases[] = {
        {"EXAMPLE.com", "example.com"}, {"example.co", ""}, {"b.net", "b.net"}, {nullptr, ""}, {"example.com.", ""}};
    for (const auto &c : cases) EXPECT_EQ(Match(c.host), c.want) << (c.host ? c.host : "null");
}

// Pins the limits for names: 63 characters fit, 64 are refused, and a name can't be taken twice
// among its siblings.
TEST_F(WsVhostTest, NamesAreCheckedOnCreation)
{
    EXPECT_NE(WS_Vhost_Create(ins, ""), nullptr);
    EXPECT_EQ(WS_Vhost_Create(ins, nullptr), nullptr);  // "" again
    EXPECT_EQ(WS_Vhost_Create(ins, std::string(64, 'a').c_str()), nullptr);
    WsVhost *v = WS_Vhost_Create(ins, std::string(63, 'a').c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(WS_Vhost_Find(ins, std::string(63, 'a').c_str()), v);
    // The vhost "" exists, yet Find gives null: it doesn't use the fallback that Match does.
    EXPECT_EQ(WS_Vhost_Find(ins, "A"), nullptr);

    // An empty name is stored as "[Anonymous]", so the null name and the literal text tried below
    // both collide with this context.
    WsContext *anon = WS_Context_Create(v, "");
    ASSERT_NE(anon, nullptr);
    EXPECT_STREQ(WS_Context_GetName(anon), "[Anonymous]");
    EXPECT_EQ(WS_Context_Create(v, nullptr), nullptr);
    EXPECT_EQ(WS_Context_Create(v, "[Anonymous]"), nullptr);
    EXPECT_EQ(WS_Context_Create(v, std::string(64, 'c').c_str()), nullptr);
    EXPECT_EQ(WS_Context_Find(v, nullptr), nullptr);
    EXPECT_EQ(WS_Context_Find(v, "[Anonymous]"), anon);
    // Only anon was created with success, so 1 shows that the default context isn't counted.
    EXPECT_EQ(WS_Vhost_GetContextCount(v), 1u);
    EXPECT_EQ(WS_Vhost_GetContextCount(nullptr), 0u);
    EXPECT_EQ(WS_Context_GetVhost(WS_Vhost_GetDefaultContext(v)), v);
    EXPECT_STREQ(WS_Context_GetName(WS_Vhost_GetDefaultContext(v)), "");
}

// With a single context in the vhost the name asked for doesn't matter; a second one makes the
// name decide.
TEST_F(WsVhostTest, SoleContextWinsWhateverTheName)
{
    WsVhost *v = WS_Vhost_Create(ins, "h");
    WsContext *a = WS_Context_Create(v, "a");
    WsContext *got = WS_Context_Get(v, "zzz");
    EXPECT_EQ(got, a);
    WS_Context_Release(got);
    WsContext *b = WS_Context_Create(v, "b");
    EXPECT_EQ(WS_Context_Get(v, "zzz"), nullptr);
    got = WS_Context_Get(v, "b");
    EXPECT_EQ(got, b);
    WS_Context_Release(got);
}

TEST_F(WsVhostTest, NextNameWalksInByteOrder)
{
    WsVhost *v = WS_Vhost_Create(ins, "h");
    // Bytes compare as unsigned: 'B' (0x42) comes before 'a' (0x61), and "a\x80" after "ab"
    // because 0x80 is above 0x62. A signed comparison would swap those two.
    for (const char *n : {"b", "a", "B", "ab", "a\x80"}) ASSERT_NE(WS_Context_Create(v, n), nullptr);
    std::vector<std::string> seen;
    char buf[64];
    for (const char *n = WS_Context_NextName(v, nullptr, buf); n;
         n = WS_Context_NextName(v, seen.back().c_str(), buf)) {
        // The copy keeps the previous name intact while buf is reused for the next one.
        seen.emplace_back(n);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"B", "a", "ab", "a\x80", "b"}));
    WsVhost *empty = WS_Vhost_Create(ins, "e");
    EXPECT_EQ(WS_Context_NextName(empty, nullptr, buf), nullptr);
}

TEST_F(WsVhostTest, SettersKeepTheOldValueOnError)
{
    WsContext *c = WS_Context_Create(WS_Vhost_Create(ins, "h"), "c");
    EXPECT_EQ(WS_Context_SetRoot1(c, "/r1/"), 0);
    // 512 characters are refused and 511 pass below, so 511 is the longest root.
    EXPECT_EQ(WS_Context_SetRoot1(c, std::string(512, 'x').c_str()), RC_OUT_OF_RANGE);
    EXPECT_STREQ(WS_Context_GetRoot1(c), "/r1/");
    EXPECT_EQ(WS_Context_SetRoot2(c, std::string(511, 'y').c_str()), 0);
    EXPECT_EQ(WS_Context_SetIndexPage(c, std::string(64, 'i').c_str()), RC_OUT_OF_RANGE);
    EXPECT_EQ(WS_Context_SetIndexPage(c, "index.htm"), 0);
    EXPECT_STREQ(WS_Context_GetIndexPage(c), "index.htm");
    EXPECT_EQ(WS_Context_SetRoot1(nullptr, "/"), -11);
    EXPECT_EQ(WS_Context_SetRoot1(c, nullptr), -11);
    EXPECT_EQ(WS_Context_SetServiceId(nullptr, 1), -11);
    EXPECT_EQ(WS_Context_SetServiceId(c, 7), 0);
    EXPECT_EQ(WS_Context_GetServiceId(c), 7u);
    EXPECT_EQ(WS_Context_GetRoot1(nullptr), nullptr);
}

TEST_F(WsVhostTest, FindFileSearchesBothRootsAndRefusesDotDot)
{
    TempDir d1("ws-r1"), d2("ws-r2");
    ASSERT_TRUE(d1.ok() && d2.ok());
    d1.Write("a.txt", "1");
    d2.Write("a.txt", "2");
    d2.Write("only2.txt", "2");
    // Both b and the directory a exist, so a/../b would resolve on disk; finding nothing shows
    // that the text of the path is refused.
    d1.Write("b", "b");
    // A file really named %2e%2e shows that percent escapes are taken literally.
    d1.Write("%2e%2e", "literal");
    mkdir(d1.File("dir").c_str(), 0755);
    mkdir(d1.File("a").c_str(), 0755);
    WsContext *c = WS_Context_Create(WS_Vhost_Create(ins, "h"), "c");
    ASSERT_EQ(WS_Context_SetRoot1(c, (d1.path() + "/").c_str()), 0);
    ASSERT_EQ(WS_Context_SetRoot2(c, (d2.path() + "/").c_str()), 0);
    const struct {
        const char *path;
        std::string want;  // "" when nothing is found
    } cases[] = {
        {"a.txt", d1.File("a.txt")},
        {"only2.txt", d2.File("only2.txt")},
        {"dir", ""},
        {"missing", ""},
        {"a/../b", ""},
        {"a/..\\b", ""},
        {"..", ""},
        {"%2e%2e", d1.File("%2e%2e")},
        {"a..b", ""},
        {"%2e%2e/x", ""},
    };
    // Ample for the cases below. The later short-buffer check passes the root's length plus 2,
    // where the slash, a.txt and the terminator need plus 7.
    char buf[1024];
    for (const auto &k : cases) {
        const char *got = WS_Context_FindFile(c, k.path, buf, sizeof(buf));
        EXPECT_EQ(got ? std::string(got) : std::string(), k.want) << k.path;
    }
    // A joined path that does not fit finds nothing rather than a cut name.
    EXPECT_EQ(WS_Context_FindFile(c, "a.txt", buf, static_cast<uint32_t>(d1.path().size() + 2)), nullptr);
    // The default context was given no roots, so even a name that exists in both directories isn't
    // found.
    EXPECT_EQ(WS_Context_FindFile(WS_Vhost_GetDefaultContext(WS_Context_GetVhost(c)), "a.txt", buf, sizeof(buf)),
              nullptr);
}

TEST_F(WsVhostTest, DeletedWhileHeldIsFreedByTheLastHolder)
{
    WsVhost *v = WS_Vhost_Create(ins, "");
    WsContext *c = WS_Context_Create(v, "c");
    WS_Context_Create(v, "d");
    // Match takes a hold by itself; Find doesn't, hence the explicit WS_Context_Hold below.
    WsVhost *held_v = WS_Vhost_Match(ins, nullptr, 0);
    ASSERT_EQ(held_v, v);
    WsContext *held_c = WS_Context_Find(v, "c");
    WS_Context_Hold(held_c);
    // The delete takes the context out of lookup at once, but its memory has to last until held_c
    // is released.
    WS_Context_Delete(c);
    EXPECT_EQ(WS_Context_Find(v, "c"), nullptr);
    EXPECT_STREQ(WS_Context_GetName(held_c), "c");  // still readable
    WS_Vhost_Delete(v);
    EXPECT_EQ(WS_Vhost_Find(ins, ""), nullptr);
    EXPECT_EQ(WS_Context_Create(v, "late"), nullptr);  // a deleted vhost takes no new context
    EXPECT_STREQ(WS_Context_GetName(held_c), "c");
    WS_Context_Release(held_c);
    WS_Vhost_Release(held_v);  // ASan reports it if anything was freed too early or leaked
}

// A plain TEST, because it unrefs the instance itself and the fixture's destructor would do so a
// second time.
TEST(WsVhostLife, LastUnrefFreesEveryVhostAndContext)
{
    WsInstance *ins = WS_Instance_Create(&WsFakeHost::Ops());
    for (const char *n : {"", "a", "b"}) {
        WsVhost *v = WS_Vhost_Create(ins, n);
        WS_Context_Create(v, "x");
        WS_Context_Create(v, nullptr);
    }
    EXPECT_EQ(ins->vhost_count, 3u);
    EXPECT_EQ(WS_Instance_Unref(ins), 0);  // LeakSanitizer checks the rest
}

}  // namespace
