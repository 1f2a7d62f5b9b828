/*
 * Writes small config.ini files into a temporary directory, opens them with SYSCFG_Open and checks
 * what the lookup calls return. The open settings are state shared by the whole process, so the
 * fixture closes them after each test. The tests cover the typed lookups with the section walk and
 * the secrets, then the answers when no file is open, then a null directory and the replacing of
 * an earlier file.
 */
#include "framework/syscfg_bs.h"

#include "common/temp_dir.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class LaunchDir : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
    }
    void TearDown() override { SYSCFG_Close(); }
    void WriteConfig(const std::string &text) { std::ofstream(dir_ + "/config.ini", std::ios::binary) << text; }
    TempDir tmp_{"syscfg_test"};
    std::string dir_;
};

TEST_F(LaunchDir, CapacityIsReadFromTheLaunchDirectory)
{
    WriteConfig("[vtimer]\r\ncapacity=1000\r\nname=vt\r\n[secrets]\r\np12_password=pw\r\n");
    ASSERT_EQ(0, SYSCFG_Open(dir_.c_str()));
    ASSERT_NE(nullptr, SYSCFG_GetCff());
    EXPECT_STREQ("config.ini", SYSCFG_GetFileName());

    unsigned n = 0;
    EXPECT_EQ(0, SYSCFG_GetKeyValueAsUint("vtimer", "capacity", &n));
    EXPECT_EQ(1000u, n);
    int i = 0;
    EXPECT_EQ(0, SYSCFG_GetKeyValueAsInt("vtimer", "capacity", &i));
    EXPECT_EQ(1000, i);
    const char *s = nullptr;
    EXPECT_EQ(0, SYSCFG_GetKeyValueAsString("vtimer", "name", &s));
    EXPECT_STREQ("vt", s);
    // A missing key and a value that is no number are told apart, and neither failure writes n,
    // which still holds 1000 below.
    EXPECT_EQ(RC_NO_SUCH, SYSCFG_GetKeyValueAsUint("vtimer", "missing", &n));
    EXPECT_EQ(RC_NOT_SUPPORT, SYSCFG_GetKeyValueAsUint("vtimer", "name", &n));
    EXPECT_EQ(1000u, n);

    std::string keys;
    auto collect = [](const char *sec, const char *key, const char *value, void *user) {
        *static_cast<std::string *>(user) += std::string(sec) + "." + key + "=" + value + ";";
    };
    EXPECT_EQ(0, SYSCFG_WalkKey("vtimer", collect, &keys));
    EXPECT_EQ("vtimer.capacity=1000;vtimer.name=vt;", keys);
    // A section the file lacks is walked as an empty one, which is no error.
    EXPECT_EQ(0, SYSCFG_WalkKey("absent", collect, &keys));

    EXPECT_EQ(0, SYSCFG_LookupSecret("p12_password", &s, nullptr));
    EXPECT_STREQ("pw", s);
    EXPECT_GT(0, SYSCFG_LookupSecret("passwd_key", &s, nullptr));

    // The settings are read-only: a save is refused and the file stays.
    EXPECT_EQ(RC_NO_PERMIT, CFF_Save(SYSCFG_GetCff()));
}

TEST_F(LaunchDir, WithoutTheFileEveryLookupGivesNoSuch)
{
    EXPECT_EQ(RC_NO_SUCH, SYSCFG_Open(dir_.c_str()));
    EXPECT_EQ(nullptr, SYSCFG_GetCff());
    unsigned n = 77;
    EXPECT_EQ(RC_NO_SUCH, SYSCFG_GetKeyValueAsUint("vtimer", "capacity", &n));
    EXPECT_EQ(77u, n);
    EXPECT_STREQ("SYSCFG_GetKeyValueAsUint", ERR_GetRecord()->function);
    int i = 5;
    EXPECT_EQ(RC_NO_SUCH, SYSCFG_GetKeyValueAsInt("vtimer", "capacity", &i));
    EXPECT_STREQ("SYSCFG_GetKeyValueAsInt", ERR_GetRecord()->function);
    const char *s = nullptr;
    EXPECT_EQ(RC_NO_SUCH, SYSCFG_GetKeyValueAsString("vtimer", "capacity", &s));
    // With no file open the walk returns before it needs a callback, so a null one will do here.
    EXPECT_EQ(RC_NO_SUCH, SYSCFG_WalkKey("vtimer", nullptr, nullptr));
    EXPECT_EQ(RC_NO_SUCH, SYSCFG_LookupSecret("p12_password", &s, nullptr));
}

TEST_F(LaunchDir, OpensFromTheCurrentDirectoryAndReplacesAnEarlierFile)
{
    WriteConfig("[vtimer]\ncapacity=5\n");
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof(old)));
    ASSERT_EQ(0, chdir(dir_.c_str()));
    int r = SYSCFG_Open(nullptr);
    // The old directory comes back before r is checked: a failed ASSERT returns at once and would
    // leave later tests in the temporary directory.
    ASSERT_EQ(0, chdir(old));
    ASSERT_EQ(0, r);
    unsigned n = 0;
    EXPECT_EQ(0, SYSCFG_GetKeyValueAsUint("vtimer", "capacity", &n));
    EXPECT_EQ(5u, n);

    std::string other = dir_ + "/other";
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    // A failed open also drops the file opened before it, so the capacity that was just read as 5
    // is gone.
    EXPECT_EQ(RC_NO_SUCH, SYSCFG_Open(other.c_str()));
    EXPECT_EQ(RC_NO_SUCH, SYSCFG_GetKeyValueAsUint("vtimer", "capacity", &n));
    EXPECT_EQ(RC_TOO_LONG, SYSCFG_Open(std::string(600, 'd').c_str()));
}

}  // namespace
