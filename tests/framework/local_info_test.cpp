/*
 * Stores paths through the LOCAL_INFO setters and reads them back, with the limit of 511
 * characters met exactly and passed by one. Relative paths are joined to the executable's
 * directory, so the inputs are built from its length at run time. Stored values outlive the call,
 * so a known path is set first to see whether a refused one leaves it alone.
 */
#include "framework/local_info.h"

#include "base/err_utl.h"
#include "framework/sysinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Exe() { return SYSINFO_GetExePath(); }

// A relative path that makes "<exe>/<path>" exactly `total` characters long.
std::string RelativeOfTotal(size_t total)
{
    // The 1 is the slash that joins the two parts: with a directory of 20 characters and a total
    // of 511, the path gets 490. A total smaller than directory plus slash would wrap the unsigned
    // subtraction.
    size_t len = total - Exe().size() - 1;
    return std::string(len, 'r');
}

TEST(LocalInfo, ConfAndSavePathsTakeTheExecutableDirectory)
{
    ASSERT_FALSE(Exe().empty());
    ASSERT_LT(Exe().size(), 400u);
    struct Case {
        std::string in;
        bool stored;
        std::string out;
    };
    const Case cases[] = {
        {"/etc/ovly", true, "/etc/ovly"},
        {".", true, Exe() + "/."},
        {"./save", true, Exe() + "/./save"},
        {RelativeOfTotal(511), true, Exe() + "/" + RelativeOfTotal(511)},
        {RelativeOfTotal(512), false, ""},
        {"/" + std::string(510, 'a'), true, "/" + std::string(510, 'a')},
        // An absolute path is copied, cut to 511 characters.
        {"/" + std::string(600, 'b'), true, "/" + std::string(510, 'b')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        for (int which = 0; which < 2; which++) {
            auto set = which ? LOCAL_INFO_SetSavePath : LOCAL_INFO_SetConfPath;
            auto get = which ? LOCAL_INFO_GetSavePath : LOCAL_INFO_GetConfPath;
            ASSERT_EQ(0, set("/before"));
            int r = set(c.in.c_str());
            if (c.stored) {
                EXPECT_EQ(0, r);
                EXPECT_EQ(c.out, get());
            } else {
                EXPECT_EQ(RC_TOO_LONG, r);
                EXPECT_STREQ("/before", get());
            }
        }
    }
    EXPECT_EQ(RC_NULL_PARAM, LOCAL_INFO_SetConfPath(nullptr));
}

TEST(LocalInfo, LibPathSplitsIntoNameAndDirectory)
{
    struct Case {
        std::string in;
        std::string path, name, dir;
    };
    // Backslashes come back as slashes, and the directory ends before the last slash, which leaves
    // nothing for "/a.so".
    const Case cases[] = {
        {"lib/libbs.dll", Exe() + "/lib/libbs.dll", "libbs.dll", Exe() + "/lib"},
        {"lib\\sub\\x.dll", Exe() + "/lib/sub/x.dll", "x.dll", Exe() + "/lib/sub"},
        {"/opt/a.so", "/opt/a.so", "a.so", "/opt"},
        {"/a.so", "/a.so", "a.so", ""},
        {"libbs.dll", Exe() + "/libbs.dll", "libbs.dll", Exe()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        ASSERT_EQ(0, LOCAL_INFO_SetLibPath(c.in.c_str()));
        EXPECT_EQ(c.path, LOCAL_INFO_GetLibPath());
        EXPECT_EQ(c.name, LOCAL_INFO_GetLibName());
        EXPECT_EQ(c.dir, LOCAL_INFO_GetLibDir());
    }
    // Too long before or after the executable's directory: nothing changes.
    ASSERT_EQ(0, LOCAL_INFO_SetLibPath("/keep/me.so"));
    // The slash and 511 letters make 512; unlike the two setters above, this one refuses a long
    // absolute path instead of cutting it.
    EXPECT_EQ(RC_TOO_LONG, LOCAL_INFO_SetLibPath(("/" + std::string(511, 'c')).c_str()));
    // Reaches 512 characters only with the directory and slash in front, so the length has to be
    // checked for the joined path.
    EXPECT_EQ(RC_TOO_LONG, LOCAL_INFO_SetLibPath(RelativeOfTotal(512).c_str()));
    EXPECT_STREQ("/keep/me.so", LOCAL_INFO_GetLibPath());
    EXPECT_STREQ("me.so", LOCAL_INFO_GetLibName());
    EXPECT_STREQ("/keep", LOCAL_INFO_GetLibDir());
}

TEST(LocalInfo, ExpandToConfPathFitsExactly511Characters)
{
    // These 17 characters leave 494 for the file name, and one more letter makes 512.
    const std::string prefix = "conf_dft/plug/ws/";
    char out[LOCAL_INFO_PATH_SIZE];
    std::string file(511 - prefix.size(), 'f');
    ASSERT_EQ(0, LOCAL_INFO_ExpandToConfPath("ws", file.c_str(), out));
    EXPECT_EQ(prefix + file, out);

    ERR_Clear();
    file += 'f';
    EXPECT_EQ(RC_ERROR, LOCAL_INFO_ExpandToConfPath("ws", file.c_str(), out));
    EXPECT_STREQ("", out);
    EXPECT_EQ(RC_ERROR, ERR_GetCode());

    // A null argument is reported by the return value alone, so the cleared error code stays 0.
    ERR_Clear();
    EXPECT_EQ(RC_NULL_PARAM, LOCAL_INFO_ExpandToConfPath(nullptr, "a", out));
    EXPECT_EQ(RC_NULL_PARAM, LOCAL_INFO_ExpandToConfPath("ws", nullptr, out));
    EXPECT_EQ(0, ERR_GetCode());
}

}  // namespace
