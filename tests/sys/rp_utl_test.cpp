/*
 * Runs RP_Do over a table of templates, all against one list parsed from a form string, and
 * compares return code, buffer text and, for failing rows, the recorded error. The rows share the
 * list, so they differ only in template and buffer size. The calls after the table cover another
 * delimiter pair and a null list.
 */
#include "sys/rp_utl.h"

#include "base/err_utl.h"
#include "sys/mime_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct RpCase {
    const char *tmpl;
    uint32_t size;
    int rc;
    const char *out;  // what the buffer holds afterwards
};

TEST(RpDo, Expansion)
{
    MimeList *l = MIME_Create();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(MIME_ParseForm(l, "ip=10.0.0.1&port=80&empty="), 0);
    const std::string name63(63, 'n'), name64(64, 'n');
    const std::string t63 = "a<" + name63 + ">b", t64 = "a<" + name64 + ">b";
    // The size includes the terminator: "<ip>" expands to 8 characters, so 9 is enough and 8 gives
    // -8. A piece that does not fit is left out whole: three times "80" in 5 bytes leaves "8080".
    const RpCase cases[] = {
        {"no placeholders", 64, 15, "no placeholders"},
        {"ping <ip> -p <port>\n", 64, 20, "ping 10.0.0.1 -p 80\n"},
        {"<ip>:<port>", 64, 11, "10.0.0.1:80"},
        {"x<missing>y<>z<empty>", 64, 3, "xyz"},
        {"<IP>", 64, 0, ""},  // names are case-sensitive
        {"a<ip", 64, -1, "a"},
        {t63.c_str(), 64, 2, "ab"},
        {t64.c_str(), 64, -7, "a"},
        {"", 64, 0, ""},
        {"<ip>", 9, 8, "10.0.0.1"},
        {"<ip>", 8, -8, ""},
        {"abc", 4, 3, "abc"},
        {"abcd", 4, -8, ""},
        {"ab<ip>", 4, -8, "ab"},
        {"<port><port><port>", 5, -8, "8080"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpl);
        char out[128];
        // The fill holds no zero byte, so the terminator has to come from RP_Do.
        std::memset(out, 'Z', sizeof(out));
        ERR_Clear();
        EXPECT_EQ(RP_Do("<>", l, c.tmpl, out, c.size), c.rc);
        EXPECT_STREQ(out, c.out);
        if (c.rc < 0) {
            EXPECT_EQ(ERR_GetCode(), c.rc);
            EXPECT_STREQ(ERR_GetRecord()->function, "RP_Do");
            EXPECT_STREQ(ERR_GetFile(), "rp_utl");
        }
    }
    char out[16];
    EXPECT_EQ(RP_Do("{}", l, "{port}<port>", out, sizeof(out)), 8);
    EXPECT_STREQ(out, "80<port>");
    EXPECT_EQ(RP_Do("<>", nullptr, "a<ip>b", out, sizeof(out)), 2);  // no list: names are missing
    EXPECT_STREQ(out, "ab");
    MIME_Destroy(l);
}

}  // namespace
