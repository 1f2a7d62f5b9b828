/*
 * Exercises a store of tables and records that is kept in an XML file. A record is found by
 * name/value pairs and carries further named values, which are set and read through the same
 * pairs. The tests go from single calls and the exact bytes saved, through walks whose callback
 * changes the store, to several threads writing at once. Closing and reopening the path is how
 * they check that the file alone carries the contents.
 */
#include "framework/dc_xml.h"

#include "common/temp_dir.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Binary mode keeps the \r\n line ends as they are on disk, so the layout can be compared byte for
// byte. A file that can't be opened reads as an empty string.
std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The list must fit the fixed pairs array, as nothing here checks its length. The braces start
// count at 0, which the loop relies on.
DcPairs Pairs(std::initializer_list<DcPair> list)
{
    DcPairs p{};
    for (const DcPair &x : list) p.pairs[p.count++] = x;
    return p;
}

TEST(DcXml, RecordCasesAndFileLayout)
{
    TempDir dir;
    std::string path = dir.File("dc/xml/users_dc.xml");
    DcStore *dc = DC_XML_Open(path.c_str());
    ASSERT_NE(dc, nullptr);
    DcPairs admin = Pairs({{"user", "admin"}, {"id", "1"}});
    EXPECT_EQ(DC_AddRecord(dc, "users", &admin), RC_NOT_INIT);  // no table yet
    ASSERT_EQ(DC_CreateTable(dc, "users"), 0);
    // Creating a table that exists succeeds, while adding the same record twice does not.
    ASSERT_EQ(DC_CreateTable(dc, "users"), 0);
    ASSERT_EQ(DC_AddRecord(dc, "users", &admin), 0);
    EXPECT_EQ(DC_AddRecord(dc, "users", &admin), RC_ALREADY_EXIST);
    DcPairs by_user = Pairs({{"user", "admin"}});
    EXPECT_EQ(DC_HasRecord(dc, "users", &by_user), 1);  // a subset of the pairs finds it

    uint32_t n = 0;
    EXPECT_EQ(DC_GetUint(dc, "users", &by_user, "type", &n), RC_NO_SUCH);  // adds an empty "ul"
    EXPECT_EQ(DC_SetUint(dc, "users", &by_user, "type", 3), 0);
    EXPECT_EQ(DC_SetUint(dc, "users", &by_user, "type", 7), 0);
    EXPECT_EQ(DC_GetUint(dc, "users", &by_user, "type", &n), 0);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(DC_SetString(dc, "users", &by_user, "pw", "$2b$10$x/y"), 0);
    // A value with both kinds of quote is refused and leaves nothing behind: "bad" does not appear
    // in the saved file below.
    EXPECT_EQ(DC_SetString(dc, "users", &by_user, "bad", "a\"'b"), RC_BAD_PARAMS);
    EXPECT_EQ(DC_SetString(dc, "users", &by_user, "word", "abc"), 0);
    // The value is there but is not a number, so the result differs from the RC_NO_SUCH of a
    // missing one.
    EXPECT_EQ(DC_GetUint(dc, "users", &by_user, "word", &n), RC_ERROR);
    char buf[4];
    // Four bytes hold three characters and the terminator. The cut still returns 0, so the return
    // code does not reveal it.
    EXPECT_EQ(DC_CopyString(dc, "users", &by_user, "pw", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "$2b");
    EXPECT_STREQ(DC_GetString(dc, "users", &by_user, "pw"), "$2b$10$x/y");
    DcPairs nobody = Pairs({{"user", "nobody"}});
    EXPECT_EQ(DC_SetString(dc, "users", &nobody, "pw", "x"), RC_NOT_FOUND);
    EXPECT_EQ(DC_CopyString(dc, "users", &nobody, "pw", buf, sizeof buf), RC_NOT_FOUND);
    EXPECT_EQ(DC_GetString(dc, "users", &nobody, "pw"), nullptr);
    // Deleting what is not there counts as success, for a missing record and a missing table
    // alike, whereas reads and writes of a missing record give RC_NOT_FOUND.
    EXPECT_EQ(DC_DelRecord(dc, "users", &nobody), 0);
    EXPECT_EQ(DC_DelRecord(dc, "nosuch", &nobody), 0);

    DcPairs guest = Pairs({{"user", "guest"}});
    ASSERT_EQ(DC_AddRecord(dc, "users", &guest), 0);
    DcPairs fresh = Pairs({{"user", "fresh"}});
    ASSERT_EQ(DC_AddRecord(dc, "users", &fresh), 0);
    // This failed read is needed for the layout check: it gives fresh an empty "ul", while guest,
    // never read, is saved as a bare "li".
    EXPECT_EQ(DC_GetUint(dc, "users", &fresh, "x", &n), RC_NO_SUCH);
    ASSERT_EQ(DC_CreateTable(dc, "empty"), 0);
    EXPECT_EQ(DC_Reserved(dc, nullptr, nullptr, nullptr), RC_NOT_SUPPORT);
    ASSERT_EQ(DC_Save(dc), 0);
    // Attributes come out in name order, not in call order: id precedes user although admin was
    // built with user first, and pw precedes type although type was set earlier. Records and
    // tables keep the order of creation.
    const std::string expect = "<XML>\r\n"
                               "   <users>\r\n"
                               "      <li id=\"1\" user=\"admin\">\r\n"
                               "         <ul pw=\"$2b$10$x/y\" type=\"7\" word=\"abc\" />\r\n"
                               "      </li>\r\n"
                               "      <li user=\"guest\" />\r\n"
                               "      <li user=\"fresh\">\r\n"
                               "         <ul />\r\n"
                               "      </li>\r\n"
                               "   </users>\r\n"
                               "   <empty />\r\n"
                               "</XML>\r\n";
    EXPECT_EQ(ReadFile(path), expect);

    // Walks: key pairs in name order, tables in creation order.
    std::string seen;
    DC_WalkRecords(
        dc, "users",
        [](const DcPairs *p, void *u) {
            auto *s = static_cast<std::string *>(u);
            for (uint32_t i = 0; i < p->count; ++i) *s += std::string(p->pairs[i].name) + "=" + p->pairs[i].value + ",";
            *s += ";";
            // Zero lets the walk go on to the next record.
            return 0;
        },
        &seen);
    EXPECT_EQ(seen, "id=1,user=admin,;user=guest,;user=fresh,;");
    std::string tables;
    DC_WalkTables(
        dc,
        [](const char *t, void *u) {
            *static_cast<std::string *>(u) += std::string(t) + ",";
            return -1;  // stops after the first
        },
        &tables);
    EXPECT_EQ(tables, "users,");
    DC_Close(dc);

    // Reopened: same records, same bytes when saved again.
    dc = DC_XML_Open(path.c_str());
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(DC_HasRecord(dc, "users", &guest), 1);
    EXPECT_EQ(DC_DelTable(dc, "empty"), 0);
    EXPECT_EQ(DC_DelTable(dc, "empty"), RC_NO_SUCH);
    // "empty" was the last table, so deleting and recreating it puts it back in the same place and
    // the bytes still match.
    ASSERT_EQ(DC_CreateTable(dc, "empty"), 0);
    DC_Close(dc);
    EXPECT_EQ(ReadFile(path), expect);

    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the open below.
    std::ofstream(dir.File("bad.xml")) << "<?xml version='1.0'?><XML/>";
    EXPECT_EQ(DC_XML_Open(dir.File("bad.xml").c_str()), nullptr);
}

TEST(DcXml, WalkCallbackMayCallTheStore)
{
    // A null path gives a usable store with no file named.
    DcStore *dc = DC_XML_Open(nullptr);
    ASSERT_NE(dc, nullptr);
    ASSERT_EQ(DC_CreateTable(dc, "t"), 0);
    for (const char *k : {"a", "b", "c"}) {
        DcPairs p = Pairs({{"k", k}});
        ASSERT_EQ(DC_AddRecord(dc, "t", &p), 0);
    }
    // The callback deletes the record it is given, through the store.
    DC_WalkRecords(
        dc, "t",
        [](const DcPairs *p, void *u) {
            DcPairs copy = *p;
            // The delete's result is also the walk's: 0 continues, so all three records go.
            return DC_DelRecord(static_cast<DcStore *>(u), "t", &copy);
        },
        dc);
    // With no pairs there is nothing for a record to fail on, so 0 here means the table is empty.
    DcPairs any{};
    EXPECT_EQ(DC_HasRecord(dc, "t", &any), 0);
    DC_Close(dc);
}

TEST(DcXml, ConcurrentWritersAndReadersKeepTheFileConsistent)
{
    TempDir dir;
    std::string path = dir.File("users_dc.xml");
    DcStore *dc = DC_XML_Open(path.c_str());
    ASSERT_NE(dc, nullptr);
    ASSERT_EQ(DC_CreateTable(dc, "users"), 0);
    constexpr int kThreads = 4, kRecords = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. Names such as u2_7
        // are unique to a thread, so no add can meet a duplicate.
        threads.emplace_back([dc, t] {
            for (int i = 0; i < kRecords; ++i) {
                std::string name = "u" + std::to_string(t) + "_" + std::to_string(i);
                DcPairs p = Pairs({{"user", name.c_str()}});
                ASSERT_EQ(DC_AddRecord(dc, "users", &p), 0);
                ASSERT_EQ(DC_SetUint(dc, "users", &p, "n", static_cast<uint32_t>(i)), 0);
                ASSERT_EQ(DC_SetString(dc, "users", &p, "owner", name.c_str()), 0);
                // Saves at i = 0, 10, 20 and 30 overlap with the other threads' writes.
                if (i % 10 == 0) {
                    ASSERT_EQ(DC_Save(dc), 0);
                }
                // Readers of other threads' records use the copying getter.
                std::string other = "u" + std::to_string((t + 1) % kThreads) + "_" + std::to_string(i / 2);
                DcPairs q = Pairs({{"user", other.c_str()}});
                char buf[32];
                // Failure is accepted, as the neighbour may not have written that record yet:
                // thread 3 at i = 10 looks for u0_5. Once found, owner must equal the record's own
                // name, which exposes a mixed-up or torn read.
                int rc = DC_CopyString(dc, "users", &q, "owner", buf, sizeof buf);
                if (rc == 0) {
                    ASSERT_EQ(std::string(buf), other);
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    // No save follows the joins, so records added after a thread's last save at i = 30 must still
    // be in the file once this returns.
    DC_Close(dc);

    dc = DC_XML_Open(path.c_str());
    ASSERT_NE(dc, nullptr);
    int count = 0;
    DC_WalkRecords(
        dc, "users",
        [](const DcPairs *, void *u) {
            ++*static_cast<int *>(u);
            return 0;
        },
        &count);
    EXPECT_EQ(count, kThreads * kRecords);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRecords; ++i) {
            std::string name = "u" + std::to_string(t) + "_" + std::to_string(i);
            DcPairs p = Pairs({{"user", name.c_str()}});
            // 99 lies outside 0 to 39, so a getter that left n untouched would be noticed.
            uint32_t n = 99;
            ASSERT_EQ(DC_GetUint(dc, "users", &p, "n", &n), 0);
            EXPECT_EQ(n, static_cast<uint32_t>(i));
        }
    }
    DC_Close(dc);
}

}  // namespace
