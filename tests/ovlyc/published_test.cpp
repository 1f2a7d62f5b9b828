// Published domains, bookmarks, "pn main" and self public nodes typed as
// commands: their show lines and their saved lines, which a replay reads
// back to the same text.
#include "base/err_utl.h"
#include "ovlyc/ovlyc_bookmark.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_cmd.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_domain.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_selfpn.h"

#include "common/ovlyc_scratch.h"

#include "framework/cmd_cfg.h"
#include "sys/passwd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

namespace {

int _nothing() { return 0; }
int _tun(uint32_t, uint8_t) { return 0; }
// The initializer is positional: each entry must keep the slot it has in OvlycCfgHooks, so a hook
// inserted there shifts every later one here. The hooks set do nothing and report 0.
const OvlycCfgHooks kQuiet = {_nothing, _nothing, _tun, nullptr, nullptr, _nothing, nullptr, nullptr};

uint32_t _lookup(const char *name) { return std::string(name) == "pn1.example" ? inet_addr("198.51.100.31") : 0; }

// Hashes with OpenSSL directly, so the expected token does not come from the module under test.
// The result is lowercase hex, 32 characters for the 16 digest bytes.
std::string Md5Hex(const uint8_t *data, size_t n)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data, n, d, &len, EVP_md5(), nullptr);
    std::string s;
    // Two hex digits and the terminator snprintf writes.
    char b[3];
    for (unsigned i = 0; i < len; i++) {
        snprintf(b, sizeof(b), "%02x", d[i]);
        s += b;
    }
    return s;
}

class Published : public OvlycScratch {
protected:
    // The tables are process-wide, so they are emptied before the first command as well as after
    // the last one. The closing Run enters the overlay view, where the commands of the tests are
    // typed.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartOvlycState(&kQuiet, false));
        OVLYC_RES_SetLookup(_lookup);
        Clear();
        StartRunner();
        Run("config-view\novlyc-view\n");
    }
    void TearDown() override
    {
        Clear();
        OVLYC_RES_SetLookup(nullptr);
        OVLYC_INFO_Close();
        ScratchRunner::TearDown();
    }
    static void Clear()
    {
        // These calls empty tables only. Configuration such as the network id stays, and a test
        // that sets it puts it back itself.
        OVLYC_DOMAIN_Clear();
        OVLYC_BOOKMARK_Clear();
        OVLYC_PNT_ClearAll();
        OVLYC_SELFPN_Clear();
    }
};

TEST_F(Published, DomainsSlotsShowAndToken)
{
    // Four names fill slots 0 to 3, which is the whole table.
    for (const char *d : {"a.example", "b.example", "c.example", "d.example"})
        EXPECT_EQ(Shown(std::string("public-service domain name ") + d), "");
    // The duplicate is looked for before the free slot: with the table full, the known name in
    // another case is accepted silently, while the new name on the next line gets "Full".
    EXPECT_EQ(Shown("public-service domain name B.EXAMPLE"), "") << "a name already present";
    EXPECT_EQ(Shown("public-service domain name e.example"), "Full\r\n");
    EXPECT_EQ(OVLYC_DOMAIN_Add("e.example"), RC_FULL);
    // Removal leaves a hole at slot 1 and does not move c.example or d.example down, which the
    // show order below proves.
    Run("no public-service domain name b.example");
    EXPECT_EQ(OVLYC_DOMAIN_Index("b.example"), -1);
    Run("public-service domain name e.example");
    EXPECT_EQ(OVLYC_DOMAIN_Index("E.example"), 1) << "the freed slot 1 is taken";
    // The listing follows the slots, not the order of typing: e.example stands between a.example
    // and c.example.
    EXPECT_EQ(Shown("show public-service domain"),
              " Domain \r\n-------------------------------------------------- \r\n a.example\r\n e.example\r\n"
              " c.example\r\n d.example\r\n");
    // Names that would break the "Domains:" list are refused.
    for (const char *bad : {"a,b", "a:b", "a;b"}) EXPECT_EQ(OVLYC_DOMAIN_Add(bad), RC_BAD_PARAMS) << bad;
    // A line break is refused for the same reason: the text after it would start a line of its
    // own.
    EXPECT_EQ(OVLYC_DOMAIN_Add("x\r\nInjected:1"), RC_BAD_PARAMS);

    // The token, from an independent MD5.
    OVLYC_CFG_SetUser("alice");
    OVLYC_CFG_SetHPasswd("5f933566e6a228758725650790720349");
    OVLYC_CFG_SetVpcId(htonl(1234567));
    std::string user = "alice";
    const std::string h1 = Md5Hex(reinterpret_cast<const uint8_t *>(user.data()), user.size());
    uint8_t x[16];
    const uint8_t *pk = OVLYC_CFG_GetPasswdKey();
    // Takes the digest two hex digits at a time, turns them back into a byte and XORs it with the
    // password key's byte at the same index. The MD5 of these 16 bytes is the seed.
    for (int i = 0; i < 16; i++) x[i] = static_cast<uint8_t>(std::stoi(h1.substr(2 * i, 2), nullptr, 16) ^ pk[i]);
    const std::string seed = Md5Hex(x, 16);
    char got[33];
    EXPECT_EQ(std::string(OVLYC_DOMAIN_Seed(got)), seed);
    // The id in network byte order: 1234567 is 0x0012d687. The remaining 32 bytes start as zero.
    uint8_t block[36] = {0x00, 0x12, 0xd6, 0x87};
    // Only 31 of the seed's 32 characters go in, at offsets 4 to 34, so offset 35 stays zero and
    // is hashed with the rest. Copying all 32 would give another token.
    std::memcpy(block + 4, seed.data(), 31);
    const std::string token = Md5Hex(block, sizeof(block));
    EXPECT_EQ(Shown("show public-service domain token"), "record:ovlyowner1234567\r\ntoken:" + token + "\r\n");
    char small[33];
    // A token needs 32 digits and a terminator. Told of 32 bytes, the function yields an empty
    // string instead of a cut token.
    EXPECT_STREQ(OVLYC_DOMAIN_Token(small, 32), "");
    // A new network id gives a new token.
    OVLYC_CFG_SetVpcId(htonl(1234568));
    char other[33];
    EXPECT_NE(std::string(OVLYC_DOMAIN_Token(other, sizeof(other))), token);
    OVLYC_CFG_SetVpcId(0);
}

TEST_F(Published, BookmarksFillReplaceAndFree)
{
    // Entries b0 to b31 take slots 0 to 31, so the number in a name is also its slot, which the
    // Get calls below depend on.
    for (int i = 0; i < 32; i++) ASSERT_EQ(OVLYC_BOOKMARK_Add(("b" + std::to_string(i)).c_str(), "x"), 0);
    EXPECT_EQ(Shown("bookmark b32 x"), "Full\r\n");
    EXPECT_EQ(OVLYC_BOOKMARK_Add("b32", "x"), RC_FULL);
    // Replacing works although the table is full, because it needs no new slot. The match ignores
    // case, and the stored name keeps its first spelling, "b5".
    EXPECT_EQ(OVLYC_BOOKMARK_Add("B5", "http://10.0.0.5/"), 0) << "an existing name is replaced in place";
    OvlycBookmark b;
    ASSERT_EQ(OVLYC_BOOKMARK_Get(5, &b), 0);
    EXPECT_STREQ(b.name, "b5");
    EXPECT_STREQ(b.content, "http://10.0.0.5/");
    Run("no bookmark b7");
    EXPECT_EQ(OVLYC_BOOKMARK_Get(7, &b), RC_NOT_FOUND);
    Run("bookmark new \"a b\"");
    // The new entry lands in slot 7, the hole b7 left, and the quotes that held "a b" together are
    // not part of the content.
    ASSERT_EQ(OVLYC_BOOKMARK_Get(7, &b), 0);
    EXPECT_STREQ(b.content, "a b");
    OVLYC_BOOKMARK_Clear();
    Run("bookmark nas http://10.0.0.5:5000");
    EXPECT_EQ(Shown("show bookmark"),
              " Name                                                            Content\r\n"
              "-------------------------------------------------- \r\n"
              " nas                                                             http://10.0.0.5:5000\r\n");
}

// The lines "show this all" prints for the overlay's view, without the ones
// of the module core.
std::string Saved(const std::string &shown)
{
    std::istringstream in(shown);
    std::string line, out;
    // getline removes the "\n" but leaves the "\r", so adding "\n" back restores the line exactly
    // as it was shown. There is no break after a match: a line holding two of the keys would be
    // copied twice, so the names and contents used in the test must avoid them.
    while (std::getline(in, line)) {
        for (const char *k : {"public-service domain", "bookmark", "pn main", "self public node"})
            if (line.find(k) != std::string::npos) out += line + "\n";
    }
    return out;
}

TEST_F(Published, SaveReplaySaveGivesTheSameText)
{
    Run("public-service domain name shop.example.net\npublic-service domain name b.example\n");
    // Three forms of content: plain, with a space, and with double quotes inside. The saved text
    // must pick quotes that read back the same, so the last one is saved in single quotes.
    Run("bookmark nas http://10.0.0.5:5000\nbookmark docs \"my docs\"\nbookmark q 'say \"hi\"'\n");
    Run("pn main north\nself public node pn1.example\nself public node pn2.example\n");
    const std::string first = Saved(Shown("show this all"));
    EXPECT_EQ(first, "public-service domain name shop.example.net\r\n"
                     "public-service domain name b.example\r\n"
                     "bookmark nas http://10.0.0.5:5000\r\n"
                     "bookmark docs \"my docs\"\r\n"
                     "bookmark q 'say \"hi\"'\r\n"
                     "pn main north\r\n"
                     "self public node pn1.example\r\n"
                     "self public node pn2.example\r\n");
    Clear();
    // Proves the tables are empty, otherwise the second save could match without the replay having
    // done anything.
    EXPECT_EQ(Saved(Shown("show this all")), "");
    std::istringstream in(first);
    std::string line;
    while (std::getline(in, line)) Run(line);
    EXPECT_EQ(Saved(Shown("show this all")), first);
    // The answers arrive on the loop; none changes a saved line.
    for (int i = 0; i < 200 && OVLYC_RES_Pending() > 0; i++) {
        OVLYC_RES_Apply();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(Shown("show self public node"),
              " Name:pn1.example, IP:198.51.100.31\r\n Name:pn2.example, IP:0.0.0.0\r\n");
    Run("no pn main");
    EXPECT_EQ(Saved(Shown("show this all")).find("pn main"), std::string::npos);
}

}  // namespace
