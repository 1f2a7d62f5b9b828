// The host identity in the overlay state file across restarts.
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_info.h"

#include "common/temp_dir.h"

#include "base/err_utl.h"
#include "sys/file_utl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Opens the file anew each time, so the tests see what is on disk and not what the module holds in
// memory. A missing file gives an empty string.
std::string _read(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test plays restarts by pairing OVLYC_INFO_Close with another Start on the same paths. The
// settings are cleared first, so no hostname from elsewhere enters the hid.
class OvlycInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ovlyc_info_set_pause_ms(0);
        OVLYC_CFG_Clear();
    }
    void TearDown() override { OVLYC_INFO_Close(); }
    int Start() { return OVLYC_INFO_InitAt(path_.c_str(), mirvak_.c_str()); }
    // Must stay above the two paths: members are initialised in the order of declaration, and both
    // paths are built from it.
    TempDir dir_;
    std::string path_ = dir_ / "save/ovlyc/ovlyc.info";
    std::string mirvak_ = dir_ / "mirvak";
};

TEST_F(OvlycInfoTest, IdentitySurvivesRestartsAndALostHidKey)
{
    ASSERT_EQ(Start(), 0);
    const uint64_t phy = OVLYC_INFO_GetPhy(), hid = OVLYC_INFO_GetHid();
    ASSERT_NE(phy, 0u);
    // With the settings cleared the hostname is empty, so the low word is the phy's low word XORed
    // with the hash of "".
    EXPECT_EQ(hid, (phy & 0xFFFFFFFF00000000ull) | (static_cast<uint32_t>(phy) ^ ovlyc_info_name_hash("")));
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ / "save/ovlyc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(_read(path_).find("hid=" + std::to_string(hid)), std::string::npos);

    OVLYC_INFO_Close();
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(OVLYC_INFO_GetPhy(), phy);
    EXPECT_EQ(OVLYC_INFO_GetHid(), hid);

    // Only phy left: the same hid is made again.
    OVLYC_INFO_Close();
    // Rewrites the whole file with the phy as its only key. The temporary stream is closed at the
    // end of the statement, so the text is on disk before Start reads it.
    std::ofstream(path_) << "[info]\r\nphy=" << phy << "\r\n";
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(OVLYC_INFO_GetHid(), hid);
    EXPECT_NE(_read(path_).find("hid=" + std::to_string(hid)), std::string::npos);
}

TEST_F(OvlycInfoTest, ACopiedStateFileIsEmptiedAndGetsANewIdentity)
{
    ASSERT_EQ(Start(), 0);
    const uint64_t phy = OVLYC_INFO_GetPhy();
    OVLYC_INFO_Close();
    // "mirvak" with the state file's time stamp: an installation image.
    std::ofstream(mirvak_) << "x";
    const int64_t mtime = 1700000000;
    // Both files get the same modification time to the second, which is the sign of a copied
    // installation that Start looks for.
    ASSERT_EQ(FILE_SetUtcTime(path_.c_str(), FILE_TIME_SET, mtime, FILE_TIME_SET, mtime), 0);
    ASSERT_EQ(FILE_SetUtcTime(mirvak_.c_str(), FILE_TIME_SET, mtime, FILE_TIME_SET, mtime), 0);
    ASSERT_EQ(Start(), 0);
    EXPECT_NE(OVLYC_INFO_GetPhy(), phy);
    int64_t after = 0;
    ASSERT_EQ(FILE_GetUtcTime(path_.c_str(), nullptr, &after, nullptr), 0);
    // The emptied file must carry a new time, or the next start would take it for a copy again and
    // throw away the new identity.
    EXPECT_NE(after, mtime);

    // Even an empty file with that time stamp is emptied again (new time).
    OVLYC_INFO_Close();
    // Truncating changes the time stamp, so the matching one has to be set again afterwards.
    std::ofstream(path_, std::ios::trunc).close();
    ASSERT_EQ(FILE_SetUtcTime(path_.c_str(), FILE_TIME_SET, mtime, FILE_TIME_SET, mtime), 0);
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(FILE_GetUtcTime(path_.c_str(), nullptr, &after, nullptr), 0);
    EXPECT_NE(after, mtime);
    EXPECT_NE(OVLYC_INFO_GetHid(), 0u);
}

TEST_F(OvlycInfoTest, KeysAreSavedAtOnceAndNeedAnOpenFile)
{
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(OVLYC_INFO_GetDynamicIP(), 0u);
    // The address is saved as a decimal number: 0x0571000A is 1393 * 65536 + 10 = 91291658, the
    // text looked for below.
    ASSERT_EQ(OVLYC_INFO_SetDynamicIP(0x0571000Au), 0);
    ASSERT_EQ(OVLYC_INFO_SetMainPn(12345), 0);
    EXPECT_NE(_read(path_).find("dynamic_ip=91291658"), std::string::npos);
    OVLYC_INFO_Close();
    // Once closed, setters fail with RC_NOT_INIT and getters give 0. The values come back after
    // the next Start, which shows that they were read from the file.
    EXPECT_EQ(OVLYC_INFO_SetMainPn(1), RC_NOT_INIT);
    EXPECT_EQ(OVLYC_INFO_GetMainPn(), 0u);
    EXPECT_EQ(OVLYC_INFO_GetHid(), 0u);
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(OVLYC_INFO_GetDynamicIP(), 0x0571000Au);
    EXPECT_EQ(OVLYC_INFO_GetMainPn(), 12345u);
}

TEST_F(OvlycInfoTest, AnUnopenableFileFailsTheStep)
{
    // Opening a directory as the state file fails whatever rights the test runs with, unlike a
    // file that is merely write-protected.
    ASSERT_EQ(FILE_MakePath(path_.c_str()), 0);  // a directory in its place
    ERR_Clear();
    EXPECT_EQ(Start(), RC_ERROR);
    EXPECT_EQ(ERR_GetRecord()->code, RC_ERROR);
    EXPECT_EQ(OVLYC_INFO_GetHid(), 0u);
    // A failed start must leave the module closed, so a setter reports the same error as it does
    // after Close.
    EXPECT_EQ(OVLYC_INFO_SetDynamicIP(1), RC_NOT_INIT);
}

}  // namespace
