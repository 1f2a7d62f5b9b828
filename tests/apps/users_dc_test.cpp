/*
 * Drives the users store through its C interface and checks three things after the calls: the
 * result code, what the getters return and the exact bytes of the XML file. Most tests open a
 * ScratchUsersStore first, which supplies the path and a clock the test can move, so creation and
 * visit times are fixed text. Changes are expected in the file as soon as a call returns, which is
 * why the tests can read it between calls. The open store is shared state behind free functions,
 * so it has to be opened before accounts are used; the test of a failed open shows what calls give
 * without it.
 */
#include "apps/users_dc.h"

#include "../framework/capture.h"
#include "base/err_utl.h"
#include "common/users_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Opens in binary mode so that the \r\n line ends survive the comparison. A file that cannot be
// opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Returns the stored hash, not the password, or an empty string when the field cannot be read.
std::string Passwd(const char *name)
{
    char buf[128];
    if (USERS_DC_CopyString(name, "passwd", buf, sizeof buf) != 0) return "";
    return buf;
}

TEST(UsersDc, FileIsByteExactThroughAddFieldsAndDelete)
{
    ScratchUsersStore store;
    ASSERT_EQ(store.open_result(), 0);
    ASSERT_EQ(USERS_DC_AddUser("alice", "secret"), 0);
    const std::string pw = Passwd("alice");
    // This is the bcrypt form at cost 4: 7 characters of prefix, 22 of salt and 31 of hash make
    // 60. The salt keeps the hash from being a constant, so it is read back and spliced into the
    // expected text.
    ASSERT_EQ(pw.substr(0, 7), "$2b$04$");
    ASSERT_EQ(pw.size(), 60u);
    EXPECT_EQ(ReadFile(store.path()), "<XML>\r\n"
                                      "   <user>\r\n"
                                      "      <li user=\"alice\">\r\n"
                                      "         <ul create=\"2023-11-14 22:13:20\" passwd=\"" +
                                          pw +
                                          "\" />\r\n"
                                          "      </li>\r\n"
                                          "   </user>\r\n"
                                          "</XML>\r\n");

    ASSERT_EQ(USERS_DC_SetPhone("alice", "+1 555"), 0);
    // A null value is stored as an empty attribute, not left out: the file below shows email="".
    ASSERT_EQ(USERS_DC_SetEmail("alice", nullptr), 0);
    ASSERT_EQ(USERS_DC_SetGroup("alice", "ops,adm"), 0);
    ASSERT_EQ(USERS_DC_SetLevel("alice", 7), 0);
    ASSERT_EQ(USERS_DC_SetUint("alice", "quota", 4294967295u), 0);
    ASSERT_EQ(USERS_DC_SetString("alice", "note", "a <b> & 'c'"), 0);
    // A null password counts as the empty one, which the check with "" after the reopening
    // confirms.
    ASSERT_EQ(USERS_DC_AddUser("bob", nullptr), 0);
    const std::string bob_pw = Passwd("bob");
    // Attributes stand in alphabetical order whatever the order of the calls, so quota comes last
    // although note was set after it. Values are written raw, without XML escapes: <, & and a
    // single quote stay as they are.
    const std::string both = "<XML>\r\n"
                             "   <user>\r\n"
                             "      <li user=\"alice\">\r\n"
                             "         <ul create=\"2023-11-14 22:13:20\" email=\"\" group=\"ops,adm\" level=\"7\" "
                             "note=\"a <b> & 'c'\" passwd=\"" +
                             pw +
                             "\" phone=\"+1 555\" quota=\"4294967295\" />\r\n"
                             "      </li>\r\n"
                             "      <li user=\"bob\">\r\n"
                             "         <ul create=\"2023-11-14 22:13:20\" passwd=\"" +
                             bob_pw +
                             "\" />\r\n"
                             "      </li>\r\n"
                             "   </user>\r\n"
                             "</XML>\r\n";
    EXPECT_EQ(ReadFile(store.path()), both);

    // What the file cannot hold is refused and leaves it as it was.
    EXPECT_EQ(USERS_DC_SetString("alice", "note", "it's \"x\""), RC_BAD_PARAMS);
    EXPECT_EQ(USERS_DC_SetPhone("alice", "1\n2"), RC_BAD_PARAMS);
    EXPECT_EQ(USERS_DC_SetString("alice", "bad name", "x"), RC_BAD_PARAMS);
    EXPECT_EQ(ReadFile(store.path()), both);

    // Read back after a restart.
    USERS_DC_Close();
    ASSERT_EQ(USERS_DC_InitPath(store.path().c_str()), 0);
    // A correct password also writes the visit field, so this check has to come after the byte
    // comparisons with the earlier text.
    EXPECT_EQ(USERS_DC_CheckPassword("alice", "secret"), 1);
    EXPECT_EQ(USERS_DC_CheckPassword("bob", ""), 1);
    EXPECT_EQ(USERS_DC_GetLevel("alice"), 7u);
    char buf[64];
    ASSERT_EQ(USERS_DC_GetPhone("alice", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "+1 555");

    ASSERT_EQ(USERS_DC_DelUser("alice"), 0);
    ASSERT_EQ(USERS_DC_DelUser("bob"), 0);
    // The user element stays when its last account goes, now in its short form.
    EXPECT_EQ(ReadFile(store.path()), "<XML>\r\n"
                                      "   <user />\r\n"
                                      "</XML>\r\n");
    // Deleting an account that does not exist counts as success.
    EXPECT_EQ(USERS_DC_DelUser("nobody"), 0);
}

TEST(UsersDc, FieldsOfMissingAccountsAndFields)
{
    ScratchUsersStore store;
    ASSERT_EQ(store.open_result(), 0);
    char buf[16];
    uint32_t n = 0;
    // Setters do not create the account they name; HasUser below confirms that none of the three
    // did.
    EXPECT_EQ(USERS_DC_SetLevel("ghost", 3), RC_NOT_FOUND);
    EXPECT_EQ(USERS_DC_SetGroup("ghost", "ops"), RC_NOT_FOUND);
    EXPECT_EQ(USERS_DC_SetPassword("ghost", "x"), RC_NOT_FOUND);
    EXPECT_EQ(USERS_DC_HasUser("ghost"), 0);
    // The level getter has no error result: a missing account and a missing field both read as 0.
    EXPECT_EQ(USERS_DC_GetLevel("ghost"), 0u);
    EXPECT_EQ(USERS_DC_GetPhone("ghost", buf, sizeof buf), RC_NOT_FOUND);
    // An empty password must not match just because there is no stored hash to compare with.
    EXPECT_EQ(USERS_DC_CheckPassword("ghost", ""), 0);

    ASSERT_EQ(USERS_DC_AddUser("carol", "pw"), 0);
    EXPECT_EQ(USERS_DC_HasUser("carol"), 1);
    EXPECT_EQ(USERS_DC_GetEmail("carol", buf, sizeof buf), RC_NOT_FOUND);  // no field
    // The number getter reports an absent field with another code than the string getter above,
    // and a field that is present but not numeric with a third.
    EXPECT_EQ(USERS_DC_GetUint("carol", "level", &n), RC_NO_SUCH);
    EXPECT_EQ(USERS_DC_GetLevel("carol"), 0u);
    EXPECT_EQ(USERS_DC_GetUint("carol", "create", &n), RC_ERROR);  // not a number
    // Long values are cut to the buffer, never overrun it.
    ASSERT_EQ(USERS_DC_SetEmail("carol", "someone.long@example.com"), 0);
    ASSERT_EQ(USERS_DC_GetEmail("carol", buf, sizeof buf), 0);
    // The 16-byte buffer holds 15 characters and the terminator. The getter still returns 0, so
    // the caller is not told that the value was cut.
    EXPECT_STREQ(buf, "someone.long@ex");
}

// A valid name has 1 to 31 ASCII letters and digits with at least one letter. The two long cases
// sit on the limit: 26 letters and 5 digits make 31 and pass, one more digit makes 32 and fails.
// Null is refused like the empty name.
TEST(UsersDc, NameRules)
{
    struct Case {
        const char *name;
        int valid;
    } cases[] = {
        {"alice", 1},
        {"a", 1},
        {"A1b2", 1},
        {"1a", 1},
        {"abcdefghijklmnopqrstuvwxyz01234", 1},
        {"abcdefghijklmnopqrstuvwxyz012345", 0},
        {"", 0},
        {"12345", 0},
        {"0", 0},
        {"al ice", 0},
        {"al-ice", 0},
        {"a_b", 0},
        {"-12", 0},
        {"é", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(USERS_DC_IsValidName(c.name), c.valid) << c.name;
    EXPECT_EQ(USERS_DC_IsValidName(nullptr), 0);
}

TEST(UsersDc, GroupItemsAreWholeAndCaseSensitive)
{
    ScratchUsersStore store;
    ASSERT_EQ(store.open_result(), 0);
    ASSERT_EQ(USERS_DC_AddUser("u1", "p"), 0);
    ASSERT_EQ(USERS_DC_AddUser("u2", "p"), 0);
    ASSERT_EQ(USERS_DC_AddUser("u3", "p"), 0);
    ASSERT_EQ(USERS_DC_SetGroup("u1", "ops,adm"), 0);
    ASSERT_EQ(USERS_DC_SetGroup("u2", "xadm,adm"), 0);
    // An item that starts inside the 256 bytes looked at but ends past them
    // does not count.
    ASSERT_EQ(USERS_DC_SetGroup("u3", std::string(252, 'g').append(",late,x").c_str()), 0);
    struct Case {
        const char *user, *group;
        int in;
    } cases[] = {
        {"u1", "ops", 1}, {"u1", "adm", 1},  {"u1", "op", 0},    {"u1", "dm", 0},     {"u1", "ops,adm", 0},
        {"u1", "ADM", 0}, {"u1", "", 0},     {"u1", nullptr, 0}, {"u2", "adm", 1},    {"u2", "xadm", 1},
        {"u2", "xad", 0}, {"u3", "late", 0}, {"u3", "x", 0},     {"ghost", "ops", 0},
    };
    // The group asked for is compared with one item at a time, so "ops,adm" matches nothing
    // although it is the whole stored text, and "adm" is not found inside "xadm".
    for (const Case &c : cases)
        EXPECT_EQ(USERS_DC_CheckGroup(c.user, c.group), c.in) << c.user << " " << (c.group ? c.group : "null");
    EXPECT_EQ(USERS_CheckGroup("u1", "adm"), 1);
}

TEST(UsersDc, PasswordCheckSetsVisitAndReAddReplaces)
{
    ScratchUsersStore store;
    ASSERT_EQ(store.open_result(), 0);
    ASSERT_EQ(USERS_DC_AddUser("dave", "one"), 0);
    const std::string before = ReadFile(store.path());
    // Moves the clock 100 seconds on from the creation time, 22:13:20, so a visit recorded now
    // must read 22:15:00.
    ScratchUsersStore::SetNow(1700000100);
    EXPECT_EQ(USERS_DC_CheckPassword("dave", "two"), 0);
    EXPECT_EQ(ReadFile(store.path()), before);  // a failed check changes nothing
    EXPECT_EQ(USERS_DC_CheckPassword("dave", "one"), 1);
    char buf[USERS_TIME_SIZE];
    ASSERT_EQ(USERS_DC_CopyString("dave", "visit", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "2023-11-14 22:15:00");
    EXPECT_NE(ReadFile(store.path()).find("visit=\"2023-11-14 22:15:00\""), std::string::npos);

    // The digest form checks the same way.
    char digest[PW_DIGEST_HEX_SIZE];
    ASSERT_EQ(PW_DigestHex("one", digest), 0);
    EXPECT_EQ(USERS_DC_CheckDigest("dave", digest), 1);
    // The digest call takes the hex digest only; the clear password is not accepted in its place.
    EXPECT_EQ(USERS_DC_CheckDigest("dave", "one"), 0);

    ScratchUsersStore::SetNow(1700000200);
    // Adding an existing name is no error: it replaces the password and sets a new creation time,
    // 200 seconds after the first, hence 22:16:40.
    ASSERT_EQ(USERS_DC_AddUser("dave", "three"), 0);
    EXPECT_EQ(USERS_DC_CheckPassword("dave", "one"), 0);
    EXPECT_EQ(USERS_DC_CheckPassword("dave", "three"), 1);
    ASSERT_EQ(USERS_DC_CopyString("dave", "create", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "2023-11-14 22:16:40");

    ASSERT_EQ(USERS_DC_SetPassword("dave", "four"), 0);
    EXPECT_EQ(USERS_DC_CheckPassword("dave", "three"), 0);
    EXPECT_EQ(USERS_CheckPassword("dave", "four"), 1);

    // The file holds no password in clear.
    const std::string text = ReadFile(store.path());
    for (const char *pw : {"one", "three", "four"}) EXPECT_EQ(text.find(pw), std::string::npos) << pw;
    // Masking with perms::all leaves the permission bits alone; the result must be read and write
    // for the owner and nothing for others.
    EXPECT_EQ(std::filesystem::status(store.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(UsersDc, RegisterMakesOnlyNewAccountsWhole)
{
    ScratchUsersStore store;
    ASSERT_EQ(store.open_result(), 0);
    ASSERT_EQ(USERS_DC_Register("gina", "pw", "555", nullptr), 0);
    char buf[32];
    ASSERT_EQ(USERS_DC_GetPhone("gina", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "555");
    ASSERT_EQ(USERS_DC_GetEmail("gina", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // Unlike AddUser, Register refuses a name that exists and leaves its password as it was.
    EXPECT_EQ(USERS_DC_Register("gina", "other", "", ""), RC_ALREADY_EXIST);
    EXPECT_EQ(USERS_DC_CheckPassword("gina", "pw"), 1);
    // A field the file cannot hold leaves no account behind.
    EXPECT_EQ(USERS_DC_Register("hank", "pw", "it's \"x\"", ""), RC_BAD_PARAMS);
    EXPECT_EQ(USERS_DC_HasUser("hank"), 0);
    EXPECT_EQ(ReadFile(store.path()).find("hank"), std::string::npos);
}

TEST(UsersDc, FailedSavesAreReportedAndKeepNothingNew)
{
    ScratchUsersStore store("sub/users_dc.xml");
    ASSERT_EQ(store.open_result(), 0);
    ASSERT_EQ(USERS_DC_AddUser("erin", "pw"), 0);
    const std::string saved = ReadFile(store.path());
    // The directory is replaced by a plain file: every save now fails, also
    // for root.
    std::filesystem::remove_all(store.dir().File("sub"));
    std::ofstream(store.dir().File("sub")) << "x";

    EXPECT_LT(USERS_DC_AddUser("frank", "pw"), 0);
    // The failed save must also undo the new account in memory, or the store would show an account
    // the file lacks.
    EXPECT_EQ(USERS_DC_HasUser("frank"), 0);
    EXPECT_LT(USERS_DC_DelUser("erin"), 0);
    EXPECT_LT(USERS_DC_SetLevel("erin", 1), 0);

    std::filesystem::remove(store.dir().File("sub"));
    std::filesystem::create_directory(store.dir().File("sub"));
    // The old file went with its directory, so this save has to create the file anew.
    EXPECT_EQ(USERS_DC_AddUser("frank", "pw"), 0);
    EXPECT_NE(ReadFile(store.path()).find("frank"), std::string::npos);
    (void)saved;
}

TEST(UsersDc, OpenFailureWarnsAndRecords)
{
    TempDir dir;
    // The file is there, so the refusal comes from its content and not from a missing path.
    std::string path = dir.Write("users_dc.xml", "<?xml version='1.0'?><XML/>");
    testing::internal::CaptureStdout();
    EXPECT_EQ(USERS_DC_InitPath(path.c_str()), RC_CANNOT_OPEN);
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find("users_dc.c("), std::string::npos);
    // The message names the file without its directory; a full path would break up the searched
    // text.
    EXPECT_NE(shown.find("Can't open file users_dc.xml."), std::string::npos);
    EXPECT_EQ(ERR_GetCode(), RC_CANNOT_OPEN);
    EXPECT_STREQ(ERR_GetFile(), "users_dc.c");
    // Nothing open: operations fail instead of crashing.
    EXPECT_EQ(USERS_DC_AddUser("x1", "y"), RC_NOT_INIT);
    EXPECT_EQ(USERS_DC_HasUser("x1"), 0);
}

TEST(UsersDc, ShowUsersListsInStoreOrder)
{
    ScratchUsersStore store;
    ASSERT_EQ(store.open_result(), 0);
    CapturedChannel out;
    USER_DC_ShowUsers(0, nullptr, nullptr);
    EXPECT_EQ(out.Take(), "");
    // "zed" is added before "amy" to show that the list follows the order of adding and is not
    // sorted.
    ASSERT_EQ(USERS_DC_AddUser("zed", "p"), 0);
    ASSERT_EQ(USERS_DC_AddUser("amy", "p"), 0);
    ASSERT_EQ(USERS_DC_SetGroup("amy", "ops,adm"), 0);
    ASSERT_EQ(USERS_DC_SetLevel("amy", 5), 0);
    USER_DC_ShowUsers(0, nullptr, nullptr);
    EXPECT_EQ(out.Take(), "Name:zed;Group:;Level:0\r\nName:amy;Group:ops,adm;Level:5\r\n");
}

}  // namespace
