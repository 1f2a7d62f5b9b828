/*
 * Exercises named record maps that are filled from files under conf_dft/dm and can be written back
 * there. The fixture moves the process into a new directory, because those files are found
 * relative to the working directory. WriteRecords lays down a raw file image, Create makes a hash
 * map under a name, and Drop empties the map and gives back its reference. A name can belong to
 * one map at a time, so a test has to drop a map before it creates the same name again.
 */
#include "framework/dm_mng.h"

#include "common/temp_dir.h"
#include "base/err_utl.h"
#include "capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// The header comes first, so a pointer to the record also points at its links. Files hold this
// struct byte for byte, header included, so a change of layout changes the file format as well.
struct Rec {
    DataMapRecordHeader hdr;
    uint32_t key;
    char text[12];
};
constexpr unsigned kKeyOff = offsetof(Rec, key);

// Each test runs in a fresh directory of its own.
class DataMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        // Saved before the directory changes, so that TearDown can go back. TearDown runs before
        // the fixture's members are destroyed, so the process has already left the directory when
        // tmp_ goes away.
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        std::filesystem::create_directories("conf_dft/dm");
    }
    void TearDown() override { std::filesystem::current_path(old_); }
    // Writes the records back to back, then extra_bytes of filler, which lets a test end the file
    // in the middle of a record.
    static void WriteRecords(const char *name, const std::vector<std::pair<uint32_t, std::string>> &recs,
                             size_t extra_bytes)
    {
        std::string data;
        for (const auto &[key, text] : recs) {
            // Zeroing the record gives the header fixed bytes and keeps text terminated: strncpy
            // copies at most 11 characters, so the twelfth byte stays 0.
            Rec r{};
            r.key = key;
            std::strncpy(r.text, text.c_str(), sizeof(r.text) - 1);
            data.append(reinterpret_cast<const char *>(&r), sizeof(r));
        }
        data.append(extra_bytes, 'x');
        FILE *fp = std::fopen((std::string("conf_dft/dm/") + name).c_str(), "wb");
        // A fatal assertion returns from this helper alone; the calling test carries on.
        ASSERT_NE(fp, nullptr);
        std::fwrite(data.data(), 1, data.size(), fp);
        std::fclose(fp);
    }
    static DataMap *Create(const char *name)
    {
        // The 100 is the capacity that the show command prints and that _dm_mng_check compares
        // with.
        return DM_CreateHash(name, 64, sizeof(Rec), 100, sizeof(uint32_t), kKeyOff);
    }
    // Deletes every record, then drops the map.
    static void Drop(DataMap *dm)
    {
        DM_Walk(
            dm,
            [](void *rec, void *user) -> int {
                // The record under the walk is the one being deleted, so DM_Walk has to cope with
                // losing its current record. Returning 0 lets it go on to the next.
                DM_Del(static_cast<DataMap *>(user), rec);
                return 0;
            },
            dm);
        // This gives back the reference that came with creation. If it was the last one, the name
        // is free again.
        DM_MNG_Put(dm);
    }
    TempDir tmp_{"dm_test"};
    std::filesystem::path dir_, old_;
};

TEST_F(DataMapTest, HeaderSizeFollowsThePointerSize)
{
    EXPECT_EQ(DM_RECORD_HEADER_SIZE, sizeof(HashNode) + sizeof(RcuHead));
    // A pointer-sized multiple keeps whatever follows the header aligned.
    EXPECT_EQ(DM_RECORD_HEADER_SIZE % alignof(void *), 0u);
}

TEST_F(DataMapTest, LoadsWholeRecordsOnlyAndStopsAtADuplicate)
{
    // "half" is two and a half records long, and the broken tail is ignored. In "dup" the third
    // record repeats key 1, so loading ends there with 2 records and key 4 is not reached. "short"
    // has 3 bytes, less than one record, and gives an empty map rather than an error.
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, std::string>> recs;
        size_t extra;
        uint32_t expect;
    } cases[] = {
        {"half", {{1, "a"}, {2, "b"}}, sizeof(Rec) / 2, 2},
        {"dup", {{1, "a"}, {2, "b"}, {1, "c"}, {4, "d"}}, 0, 2},
        {"empty", {}, 0, 0},
        {"short", {}, 3, 0},
    };
    for (const Case &c : cases) {
        WriteRecords(c.name, c.recs, c.extra);
        DataMap *dm = Create(c.name);
        ASSERT_NE(dm, nullptr) << c.name;
        EXPECT_EQ(dm->smap->ops->count(dm->smap), c.expect) << c.name;
        Drop(dm);
    }
    // A map without a file is still created, just empty.
    DataMap *none = Create("missing");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->smap->ops->count(none->smap), 0u);
    DM_MNG_Put(none);
}

// The key and the links are read and written inside each record: a layout
// whose key or links would reach past the record is refused at creation
// rather than read past every record, the loaded ones included.
TEST_F(DataMapTest, LayoutsReachingPastTheRecordAreRefused)
{
    WriteRecords("layout", {{1, "a"}, {2, "b"}}, 0);
    // A key may end exactly at the end of the record: 16 bytes at size - 16 pass, one byte further
    // on fails. The huge values catch a sum done in 32 bits: 0xfffffffc + 8 wraps to 4 and
    // 0xfffffff0 + 16 wraps to 0, and both would look as if they fit.
    struct Case {
        unsigned record_size, key_len, key_off;
        bool ok;
    } cases[] = {
        {sizeof(Rec), 4, kKeyOff, true},          {sizeof(Rec), 16, sizeof(Rec) - 16, true},
        {sizeof(Rec), 4, sizeof(Rec) - 3, false}, {sizeof(Rec), 16, sizeof(Rec) - 15, false},
        {sizeof(Rec), 1, sizeof(Rec), false},     {sizeof(Rec), 8, 0xfffffffcu, false},  // wraps in 32 bits
        {sizeof(Rec), 0xfffffff0u, 16, false},
    };
    for (const Case &c : cases) {
        DataMap *h = DM_CreateHash("layout", 16, c.record_size, 10, c.key_len, c.key_off);
        EXPECT_EQ(h != nullptr, c.ok) << c.key_len << "@" << c.key_off;
        // The hash map has to go first, because the list below is created under the same name.
        if (h) Drop(h);
        DataMap *l = DM_CreateList("layout", c.record_size, 10, c.key_len, c.key_off);
        EXPECT_EQ(l != nullptr, c.ok) << "list " << c.key_len << "@" << c.key_off;
        if (l) Drop(l);
    }
    // A list record too small for the header that its links and its
    // deferred free use.
    EXPECT_EQ(DM_CreateList("layout", DM_RECORD_HEADER_SIZE - 1, 10, 0, 0), nullptr);
    // The key is empty and at offset 0 here, so the record size is the reason for the refusal.
    EXPECT_EQ(DM_CreateList("layout", 0, 10, 0, 0), nullptr);
    // A refused creation must not leave its name in the registry.
    EXPECT_EQ(DM_MNG_Find("layout"), nullptr);
}

TEST_F(DataMapTest, SaveAndReloadRoundTrip)
{
    DataMap *dm = Create("rt");
    ASSERT_NE(dm, nullptr);
    for (uint32_t k = 1; k <= 20; k++) {
        auto *r = static_cast<Rec *>(DM_NewRecord(dm));
        ASSERT_NE(r, nullptr);
        r->key = k * 7;
        std::snprintf(r->text, sizeof(r->text), "v%u", k);
        ASSERT_EQ(DM_Add(dm, r), 0);
    }
    // Key 7 was added as 1 * 7. A refused record stays with the caller, who has to free it; the
    // map did not take it over.
    auto *dup = static_cast<Rec *>(DM_NewRecord(dm));
    dup->key = 7;
    EXPECT_EQ(DM_Add(dm, dup), RC_ALREADY_EXIST);
    DM_FreeRecord(dm, dup);

    char w0[] = "dm", w1[] = "save", w2[] = "rt";
    char *argv[] = {w0, w1, w2};
    EXPECT_EQ(DM_MNG_CmdSaveDM(3, argv, nullptr), 0);
    EXPECT_EQ(std::filesystem::file_size("conf_dft/dm/rt"), 20 * sizeof(Rec));
    // Without this the second Create would find the name taken and return null, and nothing would
    // be read back from the file.
    Drop(dm);

    dm = Create("rt");
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->smap->ops->count(dm->smap), 20u);
    // DM_Find returns a pointer into the map, so the records are read inside the read section.
    int idx = DM_ReadLock(dm);
    for (uint32_t k = 1; k <= 20; k++) {
        uint32_t key = k * 7;
        auto *r = static_cast<Rec *>(DM_Find(dm, &key));
        ASSERT_NE(r, nullptr) << k;
        EXPECT_EQ(std::string(r->text), "v" + std::to_string(k));
    }
    DM_ReadUnlock(dm, idx);
    Drop(dm);

    char w3[] = "nosuch";
    char *argv2[] = {w0, w1, w3};
    EXPECT_EQ(DM_MNG_CmdSaveDM(3, argv2, nullptr), RC_NOT_FOUND);
}

TEST_F(DataMapTest, SaveThatCannotBeWrittenFails)
{
    DataMap *dm = Create("blocked");
    ASSERT_NE(dm, nullptr);
    auto *r = static_cast<Rec *>(DM_NewRecord(dm));
    ASSERT_NE(r, nullptr);
    r->key = 1;
    ASSERT_EQ(DM_Add(dm, r), 0);
    // Something that is not a file holds the map's name: nothing can be
    // written, and neither the function nor the command may say otherwise.
    std::filesystem::create_directories("conf_dft/dm/blocked/inside");
    EXPECT_EQ(DM_MNG_SaveDM(dm), RC_WRONG_FILE);
    char w0[] = "dm", w1[] = "save", w2[] = "blocked";
    char *argv[] = {w0, w1, w2};
    EXPECT_EQ(DM_MNG_CmdSaveDM(3, argv, nullptr), RC_WRONG_FILE);
    // The failed save must not have removed or replaced what stood in its place.
    EXPECT_TRUE(std::filesystem::is_directory("conf_dft/dm/blocked/inside"));
    Drop(dm);
}

TEST_F(DataMapTest, RegistryNamesRefsAndShow)
{
    DataMap *a = Create("reg.a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Create("reg.a"), nullptr);
    // DM_MNG_Find adds no reference: none is put back for it, yet the name is gone after the final
    // Drop.
    EXPECT_EQ(DM_MNG_Find("reg.a"), a);
    EXPECT_EQ(DM_CreateHash(std::string(32, 'n').c_str(), 64, sizeof(Rec), 10, 4, kKeyOff), nullptr);
    EXPECT_EQ(DM_Walk(nullptr, nullptr, nullptr), RC_ERROR);

    DataMap *out = nullptr;
    // On a match the check hands out a reference of its own, which the DM_MNG_Put below returns.
    // The wanted capacity may be smaller than the map's: 50 fits into 100, while 500 is a
    // conflict, as is a different record size.
    EXPECT_EQ(_dm_mng_check("reg.a", SMAP_KIND_HASH, sizeof(Rec), 50, 4, kKeyOff, &out), 0);
    EXPECT_EQ(out, a);
    DM_MNG_Put(out);
    EXPECT_EQ(_dm_mng_check("reg.a", SMAP_KIND_HASH, sizeof(Rec) + 4, 50, 4, kKeyOff, &out), RC_CONFLICT);
    EXPECT_EQ(_dm_mng_check("reg.a", SMAP_KIND_HASH, sizeof(Rec), 500, 4, kKeyOff, &out), RC_CONFLICT);
    EXPECT_EQ(_dm_mng_check("reg.none", SMAP_KIND_HASH, sizeof(Rec), 50, 4, kKeyOff, &out), RC_NOT_FOUND);

    auto *r = static_cast<Rec *>(DM_NewRecord(a));
    r->key = 5;
    ASSERT_EQ(DM_Add(a, r), 0);
    {
        CapturedChannel ch;
        EXPECT_EQ(DM_MNG_CmdShow(0, nullptr, nullptr), 0);
        std::string line = " type:0, name:reg.a, nsize:" + std::to_string(sizeof(Rec)) + ", capacity:100, count:1 \r\n";
        EXPECT_NE(ch.Take().find(line), std::string::npos);
    }
    Drop(a);
    EXPECT_EQ(DM_MNG_Find("reg.a"), nullptr);
}

TEST_F(DataMapTest, DeletedRecordOutlivesAReaderInside)
{
    DataMap *dm = Create("rd");
    ASSERT_NE(dm, nullptr);
    auto *r = static_cast<Rec *>(DM_NewRecord(dm));
    r->key = 9;
    std::strcpy(r->text, "alive");
    ASSERT_EQ(DM_Add(dm, r), 0);
    // The read section has to be open before the deletion; it is what delays the freeing of the
    // record.
    int idx = DM_ReadLock(dm);
    ASSERT_GE(idx, 0);
    uint32_t key = 9;
    DM_DelByKey(dm, &key);
    // The record is unlinked at once, even though its memory has to wait for the reader.
    EXPECT_EQ(DM_Find(dm, &key), nullptr);
    // Still readable: ASan reports a use after free otherwise.
    EXPECT_STREQ(r->text, "alive");
    DM_ReadUnlock(dm, idx);
    Drop(dm);
}

}  // namespace
