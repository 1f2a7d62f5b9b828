/*
 * Checks page templates rendered from a file: text outside the tags is copied through, and a key
 * inside a tag calls a handler that writes into the page. The fixture's tests register an echo
 * handler, so the expected text shows which key slice arrived and where rendering stopped. The
 * last test runs the web server's own keys, with a transaction passed as the handlers' context.
 * Both render a file from a temporary directory, drain the page by repeated reads and then free
 * it.
 */
#include "common/temp_dir.h"
#include "common/ws_fake_host.h"
#include "sys/mime_utl.h"
#include "web/drp.h"
#include "web/ws_instance.h"
#include "web/ws_trans.h"
#include "web/ws_vhost.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reads at most piece bytes at a time. The loop ends on 0 and on a negative result alike, so
// Render compares the total with the page length.
std::string ReadAll(DrpPage *page, uint32_t piece)
{
    std::string out;
    std::string buf(piece, '\0');
    for (int n; (n = DRP_ReadPage(page, buf.data(), piece)) > 0;) out.append(buf.data(), static_cast<size_t>(n));
    return out;
}

// The brackets show exactly which slice the parser passed. The return value is the number
// registered with the key: 0 lets rendering go on, 1 ends it.
int Echo(DrpRegistry *, DrpSlice key, DrpPage *w, void *ctx, uintptr_t user)
{
    DRP_Write(w, "[", 1, ctx);
    DRP_Write(w, key.text, key.length, ctx);
    DRP_Write(w, "]", 1, ctx);
    return static_cast<int>(user);
}

class DrpTest : public ::testing::Test {
protected:
    TempDir dir{"drp"};
    DrpRegistry *reg = DRP_Create("<?cgi", "?>");
    ~DrpTest() override { DRP_Destroy(reg); }

    // The small default piece makes longer outputs take several reads, so the page must keep its
    // read position between calls.
    std::string Render(const std::string &text, void *ctx = nullptr, uint32_t piece = 7)
    {
        DrpPage *page = DRP_RenderFile(reg, dir.Write("p.cgi", text).c_str(), ctx);
        if (!page) return "(null)";
        std::string out = ReadAll(page, piece);
        EXPECT_EQ(out.size(), DRP_PageLength(page));
        EXPECT_EQ(DRP_PageAtEnd(page), 1);
        DRP_FreePage(page);
        return out;
    }
};

TEST_F(DrpTest, RendersTagsAsTheSyntaxSays)
{
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(DRP_AddKey(reg, "k", Echo, 0), 0);
    ASSERT_EQ(DRP_AddKey(reg, "stop", Echo, 1), 0);
    // Whitespace around a key, line breaks included, is dropped before the closing tag. An
    // unclosed tag runs to the end of the text, so "k  x" is looked up as one key. The error text
    // ends with a space, and rendering goes on: "nope" gives "nope " and then "y".
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain text, no tag", "plain text, no tag"},
        {"", ""},
        {"a<?cgi k?>b", "a[k]b"},
        {"a<?cgi \t\r\n k \r\n?>b", "a[k]b"},
        {"<?cgi k?><?cgi k?>", "[k][k]"},
        {"a<?cgi k", "a[k]"},
        {"a<?cgi  k  x", "aCan't get drp key: k  x "},
        {"x<?cgi nope ?>y", "xCan't get drp key: nope y"},
        {"x<?cgi?>y", "xCan't get drp key:  y"},
        {"a<?cgi stop?>never", "a[stop]"},
        {"<?cg k?>", "<?cg k?>"},
        {"a?>b", "a?>b"},
    };
    for (const auto &c : cases) EXPECT_EQ(Render(c.in), c.out) << c.in;
}

TEST_F(DrpTest, KeysAndReadingFollowTheirContracts)
{
    ASSERT_EQ(DRP_AddKey(reg, "k", Echo, 0), 0);
    ASSERT_EQ(DRP_AddKey(reg, "k", Echo, 1), 0);  // replaces, no second entry
    EXPECT_EQ(LIST_Count(&reg->keys), 1u);
    EXPECT_EQ(DRP_FindKey(reg, "k", 1)->user, 1u);
    EXPECT_EQ(DRP_FindKey(reg, "kk", 1)->user, 1u);  // only the length counts
    EXPECT_EQ(DRP_FindKey(reg, "k", 0), nullptr);
    EXPECT_EQ(DRP_Write(nullptr, "x", 1, nullptr), -11);
    EXPECT_EQ(DRP_RenderFile(reg, dir.File("missing").c_str(), nullptr), nullptr);
    EXPECT_EQ(DRP_Create(nullptr, "?>"), nullptr);
    const std::string big(5000, 'z');
    EXPECT_EQ(Render(big, nullptr, 1024), big);
    DrpPage *page = DRP_RenderFile(reg, dir.Write("q", "ab").c_str(), nullptr);
    char b[4];
    // A zero size is refused without consuming anything, as the next read still gets both bytes. A
    // read at the end gives -1 too.
    EXPECT_EQ(DRP_ReadPage(page, b, 0), -1);
    EXPECT_EQ(DRP_ReadPage(page, b, 4), 2);
    EXPECT_EQ(DRP_ReadPage(page, b, 4), -1);
    DRP_FreePage(page);
    DRP_FreePage(nullptr);
}

// The server's own keys read the transaction's vhost and query arguments.
TEST(WsDrp, DomainKeys)
{
    WsInstance *ins = WS_Instance_Create(&WsFakeHost::Ops());
    ASSERT_NE(ins, nullptr);
    ASSERT_EQ(WS_Drp_Init(), 0);
    DrpRegistry *reg = WS_Drp_Get();
    ASSERT_NE(reg, nullptr);
    TempDir dir("drp-ws");
    WsVhost *v = WS_Vhost_Create(ins, "");
    WsTrans trans{};
    // No query is set yet, so the first jump2url below must give an empty quoted string.
    trans.instance = ins;
    trans.vhost = v;
    auto render = [&](const std::string &text) {
        DrpPage *page = DRP_RenderFile(reg, dir.Write("c.cgi", text).c_str(), &trans);
        std::string out = page ? ReadAll(page, 1024) : "(null)";
        DRP_FreePage(page);
        return out;
    };
    EXPECT_EQ(render("<?cgi domain.list?>"), "[]");
    EXPECT_EQ(render("<?cgi domain.jump2url?>"), "\"\"");
    // Created out of order on purpose: the list must come back sorted by name, with the quote and
    // "<" escaped.
    WS_Context_Create(v, "b");
    WS_Context_Create(v, "a\"<");
    WS_Context_Create(v, "a");
    EXPECT_EQ(render("x=<?cgi domain.list ?>;"), R"(x=[{"Name":"a"},{"Name":"a\"\u003c"},{"Name":"b"}];)");
    trans.query = MIME_Create();
    MIME_SetValue(trans.query, "url", "/p?a=1&b=<x>\"\\\n");
    EXPECT_EQ(render("<?cgi domain.jump2url?>"), R"("/p?a=1\u0026b=\u003cx\u003e\"\\\u000a")");
    MIME_Destroy(trans.query);
    WS_Instance_Unref(ins);
}

}  // namespace
