// The public node table: main-node scores, ageing, self nodes resolved off
// the loop, the payload methods against the shared wire vectors, and the
// table as the control replies fill it.
#include "ctrl_fixture.h"
#include "fake_names.h"

#include "base/err_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_domain.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_selfpn.h"
#include "ovlyc/ovlyc_sproto.h"
#include "ovlyc/ovlyc_udp_phy.h"

#include "../framework/capture.h"
#include "common/temp_dir.h"
#include "common/wire_vectors.h"

#include "base/vbuf_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The value is in network byte order, as the table keeps its addresses, so results compare
// directly with an entry's addr.
uint32_t A(const char *t) { return inet_addr(t); }

// Takes two digits a time, so "0a1b" gives 0x0a, 0x1b. An odd last digit is left out, and an empty
// string gives no bytes. Text that does not start with a hex digit makes std::stoi throw, which
// fails the test.
Bytes Hex(const std::string &hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// Time stands still unless a test adds to this, so ageing can be checked to the second without
// waiting.
constinit std::atomic<uint64_t> g_now{0};  // read by "ovlyc_main" too
uint64_t _clock() { return g_now; }

struct SentDgram {
    uint32_t addr;
    uint16_t port;
    Bytes data;
};
std::vector<SentDgram> g_sent;

// Copies the bytes, because the sender's buffer may be gone or changed by the time a test looks at
// them. Returning the full length tells the sender that the whole datagram went out.
int _record(uint32_t addr, uint16_t port, const uint8_t *d, uint32_t len)
{
    g_sent.push_back({addr, port, Bytes(d, d + len)});
    return static_cast<int>(len);
}

// A datagram in a VBuf with room to spare (or exactly its bytes).
struct Buf {
    // The spare bytes lie behind the data and count in capacity but not in length: 56 bytes with a
    // spare of 16 give length 56 and capacity 72. The offset stays 0, so there is no head room.
    explicit Buf(const Bytes &b, uint64_t spare = 64)
    {
        vb.block = new uint8_t[b.size() + spare];
        vb.capacity = b.size() + spare;
        vb.length = b.size();
        std::memcpy(vb.block, b.data(), b.size());
    }
    ~Buf() { delete[] vb.block; }
    // Reads through offset and length as they are now, so after a call it shows what the callee
    // made of the datagram, not what went in.
    Bytes Data() const { return Bytes(vb.block + vb.offset, vb.block + vb.offset + vb.length); }
    VBuf vb{};
};

// Starts from all zeros, so pos, domain and key are empty unless the test fills them. The strncpy
// stops one byte short of the field, which leaves the closing NUL in place even for a name that is
// too long.
OvlycPnDesc Desc(const char *name, uint32_t bw, uint8_t nflags = 0, uint8_t level = 0)
{
    OvlycPnDesc d{};
    d.level = level;
    d.method = 1;
    d.nflags = nflags;
    std::strncpy(d.name, name, sizeof(d.name) - 1);
    d.bandwidth = bw;
    return d;
}

// Gives each test an empty table, a state file in a directory of its own, a clock that it moves by
// hand, and a send function that records instead of sending. These are process-wide settings, so
// TearDown has to put back what the next test could trip over.
class Pnt : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        ovlyc_info_set_pause_ms(0);
        ASSERT_EQ(OVLYC_INFO_InitAt(dir_.File("ovlyc.info").c_str(), dir_.File("mirvak").c_str()), 0);
        // Counted in clock ticks: 1000 seconds' worth. It is set before the clock is installed and
        // before the table is used, so no node carries a time from an earlier test.
        g_now = 1000 * OVLYC_MAIN_PerSec();
        OVLYC_MAIN_SetClock(_clock);
        // ClearAll and not Clear, since Clear leaves self nodes in the table.
        OVLYC_PNT_ClearAll();
        OVLYC_PNT_SetSendFunc(_record);
        // Nodes of level 0 to 3 can be used with this; the tests take level 4 for a node that is
        // out of reach.
        OVLYC_CFG_SetUserLevel(3);
        OVLYC_CFG_SetChinaMainland(0);
        g_sent.clear();
    }
    void TearDown() override
    {
        OVLYC_PNT_ClearAll();
        OVLYC_PNT_SetSendFunc(nullptr);
        OVLYC_CFG_SetUserLevel(0);
        OVLYC_CFG_SetChinaMainland(0);
        OVLYC_INFO_Close();
    }
    // A node listed by the server that has described itself.
    static void Alive(const char *ip, const OvlycPnDesc &d, int self = 0)
    {
        // The order matters: an update for a node that is not listed is refused with RC_NOT_FOUND.
        // A failed assertion here returns from this helper alone, and the calling test runs on.
        ASSERT_EQ(OVLYC_PNT_Add(A(ip), htons(16002), self), 0);
        ASSERT_EQ(OVLYC_PNT_Update(A(ip), htons(16002), &d, nullptr), 0);
    }
    // Gives 0 when there is no main node, so a test can compare a single value instead of a return
    // code and an entry.
    static uint32_t Main()
    {
        OvlycPnEntry e;
        return OVLYC_PNT_GetMain(&e) == 0 ? e.addr : 0;
    }
    TempDir dir_{"pnt"};
};

// Each row builds a table of two nodes, always .21 for a and .22 for b, and asks which one becomes
// the main node. The rows sit close to the limits on purpose, so that a weight that is off by a
// few points changes a winner.
TEST_F(Pnt, MainNodeScores)
{
    struct Node {
        OvlycPnDesc desc;
        int self;
    };
    struct Row {
        const char *what;
        uint32_t china;
        const char *main_name;
        // Null means that no main node is saved; it is written to the state file as address 0.
        const char *saved;  // the state file's main node
        Node a, b;
        char winner;
    };
    // In the first row a scores 7900 + 150 = 8050. Node b has the CN flag and loses only the 2000,
    // so it scores 8000 + 49 = 8049 and is one point short. In the second row its 8051 wins by
    // one.
    const Row rows[] = {
        // 10000 - 100 (no CN) - 2000 (DataLimit) = 7900, plus the bandwidth.
        {"china, DataLimit, no CN: 7900 + 150 beats 8000 + 49",
         1,
         "",
         nullptr,
         {Desc("a", 150, OVLYC_PN_NF_DATA_LIMIT), 0},
         {Desc("b", 49, OVLYC_PN_NF_DATA_LIMIT | OVLYC_PN_NF_CN), 0},
         'a'},
        {"china, DataLimit, no CN: 7900 + 150 loses to 8000 + 51",
         1,
         "",
         nullptr,
         {Desc("a", 150, OVLYC_PN_NF_DATA_LIMIT), 0},
         {Desc("b", 51, OVLYC_PN_NF_DATA_LIMIT | OVLYC_PN_NF_CN), 0},
         'b'},
        {"no china account: CN does not count",
         0,
         "",
         nullptr,
         {Desc("a", 50), 0},
         {Desc("b", 49, OVLYC_PN_NF_CN), 0},
         'a'},
        {"self first", 0, "", nullptr, {Desc("a", 0), 1}, {Desc("b", 9999), 0}, 'a'},
        {"configured name beats self", 0, "b", nullptr, {Desc("a", 0), 1}, {Desc("b", 0), 0}, 'b'},
        {"configured name compares exactly", 0, "B", nullptr, {Desc("a", 0), 1}, {Desc("b", 0), 0}, 'a'},
        {"saved main node +1000", 0, "", "198.51.100.21", {Desc("a", 0), 0}, {Desc("b", 999), 0}, 'a'},
        {"saved main node +1000 loses to 1001", 0, "", "198.51.100.21", {Desc("a", 0), 0}, {Desc("b", 1001), 0}, 'b'},
        {"a node above the user level is never chosen",
         0,
         "",
         nullptr,
         {Desc("a", 9000, 0, 4), 0},
         {Desc("b", 0), 0},
         'b'},
    };
    for (const Row &r : rows) {
        OVLYC_PNT_ClearAll();
        OVLYC_CFG_SetChinaMainland(r.china);
        ASSERT_EQ(OVLYC_PNT_SetMainName(r.main_name), 0);
        // Written for rows without a saved node as well: asking for the main node stores the
        // winner, and the winner of the row before would otherwise start with 1000 extra points.
        ASSERT_EQ(OVLYC_INFO_SetMainPn(r.saved ? A(r.saved) : 0), 0);
        Alive("198.51.100.21", r.a.desc, r.a.self);
        Alive("198.51.100.22", r.b.desc, r.b.self);
        // The winner is turned into an address because the table and the state file both name the
        // main node by address.
        const uint32_t want = A(r.winner == 'a' ? "198.51.100.21" : "198.51.100.22");
        EXPECT_EQ(Main(), want) << r.what;
        // The choice is remembered in the state file.
        EXPECT_EQ(OVLYC_INFO_GetMainPn(), want) << r.what;
    }
}

TEST_F(Pnt, EqualScoresDrawOneAndKeepItUntilANodeTurnsAlive)
{
    std::map<uint32_t, int> seen;
    // With two equally likely nodes, 40 draws that all give the same one have a chance of 2 in
    // 2^40, so a failure of the count below is not bad luck.
    for (int i = 0; i < 40; i++) {
        OVLYC_PNT_ClearAll();
        // Without this the winner of the first round would enter every later round with its 1000
        // points, and the other node would never be drawn.
        ASSERT_EQ(OVLYC_INFO_SetMainPn(0), 0);
        Alive("198.51.100.21", Desc("a", 100));
        Alive("198.51.100.22", Desc("b", 100));
        const uint32_t first = Main();
        ASSERT_NE(first, 0u);
        // The choice is cached, though the state file's +1000 would now
        // favour it anyway: the table itself must hold it.
        for (int k = 0; k < 5; k++) EXPECT_EQ(Main(), first);
        seen[first]++;
    }
    EXPECT_EQ(seen.size(), 2u) << "40 draws always gave the same node";

    // "pn main" moves the main node at once; its "no" form lets the scores
    // choose again.
    OVLYC_PNT_ClearAll();
    // The draws above left a main node in the state file. With it cleared, bandwidth alone
    // decides, and a wins with 100 against 50.
    ASSERT_EQ(OVLYC_INFO_SetMainPn(0), 0);
    Alive("198.51.100.21", Desc("a", 100));
    Alive("198.51.100.22", Desc("b", 50));
    EXPECT_EQ(Main(), A("198.51.100.21"));
    ASSERT_EQ(OVLYC_PNT_SetMainName("b"), 0);
    EXPECT_EQ(Main(), A("198.51.100.22"));
    ASSERT_EQ(OVLYC_PNT_SetMainName(""), 0);
    // Being chosen by name also put b in the state file, so it now scores 50 + 1000 against the
    // 100 of a. Taking the name away does not bring a back.
    EXPECT_EQ(Main(), A("198.51.100.22")) << "the saved main node's 1000 now holds it";
}

// Follows three nodes through time: a describes itself once, b does so again later, and the self
// node never does. Ageing takes away the alive state but leaves the entry; removing entries is
// left to the calls further down.
TEST_F(Pnt, AgeingDropStaleAndClear)
{
    Alive("198.51.100.21", Desc("a", 100));
    Alive("198.51.100.22", Desc("b", 200));
    ASSERT_EQ(OVLYC_PNT_Add(A("198.51.100.23"), htons(16200), 1), 0);  // self, never described
    EXPECT_EQ(OVLYC_PNT_CountAlive(), 2);
    EXPECT_EQ(Main(), A("198.51.100.22"));

    // At 59 seconds a is still within its time, so the first ageing changes nothing.
    g_now += 59 * OVLYC_MAIN_PerSec();
    // b describes itself again; a does not.
    ASSERT_EQ(OVLYC_PNT_Update(A("198.51.100.22"), htons(16002), &(const OvlycPnDesc &)Desc("b", 200), nullptr), 0);
    OVLYC_PNT_Age();
    EXPECT_EQ(OVLYC_PNT_CountAlive(), 2);
    // Now a was last heard 61 seconds ago and b 2 seconds ago, so this pass takes a alone. The
    // limit therefore lies between 59 and 61 seconds.
    g_now += 2 * OVLYC_MAIN_PerSec();
    OVLYC_PNT_Age();
    EXPECT_EQ(OVLYC_PNT_CountAlive(), 1);
    EXPECT_EQ(OVLYC_PNT_IsAlive(A("198.51.100.21"), htons(16002)), 0);
    EXPECT_EQ(OVLYC_PNT_IsAlive(A("198.51.100.22"), htons(16002)), 1);
    EXPECT_EQ(OVLYC_PNT_IsAlive(A("198.51.100.22"), htons(16003)), 0) << "the port is part of the node";

    // A new list drops a, keeps the alive b and the self node.
    OVLYC_PNT_DropStale();
    std::vector<uint32_t> left;
    OVLYC_PNT_Walk(
        [](const OvlycPnEntry *e, void *u) {
            // The lambda can't capture, as the walk takes a plain function pointer, so the list
            // travels through the user pointer. Returning 0 lets the walk go on to the next entry.
            static_cast<std::vector<uint32_t> *>(u)->push_back(e->addr);
            return 0;
        },
        &left);
    EXPECT_EQ(left, (std::vector<uint32_t>{A("198.51.100.22"), A("198.51.100.23")}));

    // A reset keeps only self nodes; deleting an unknown self node changes nothing.
    OVLYC_PNT_Clear();
    // Node b was alive until here. The reset drops it all the same, since it is not a self node.
    EXPECT_EQ(OVLYC_PNT_CountAlive(), 0);
    EXPECT_EQ(OVLYC_PNT_DelSelf(A("198.51.100.99")), 0);
    // The reset has already removed this address, so this too is a removal of something unknown,
    // and it still answers 0.
    EXPECT_EQ(OVLYC_PNT_DelSelf(A("198.51.100.22")), 0);
    // The callback appends, so the entries of the first walk have to go before the second one.
    left.clear();
    OVLYC_PNT_Walk(
        [](const OvlycPnEntry *e, void *u) {
            static_cast<std::vector<uint32_t> *>(u)->push_back(e->addr);
            return 0;
        },
        &left);
    EXPECT_EQ(left, (std::vector<uint32_t>{A("198.51.100.23")}));
    // An update changes a listed node but does not add one. The cast to a const reference makes it
    // possible to take the address of the temporary, which lives until the end of the full
    // expression, so past the call.
    EXPECT_EQ(OVLYC_PNT_Update(A("198.51.100.99"), htons(16002), &(const OvlycPnDesc &)Desc("x", 1), nullptr),
              RC_NOT_FOUND);
}

TEST_F(Pnt, TableFullAndNamesFromTheNetwork)
{
    for (uint32_t i = 0; i < OVLYC_PNT_SIZE; i++) ASSERT_EQ(OVLYC_PNT_AddNode(htonl(0xC6336400u + 1 + i), 1), 0);
    EXPECT_EQ(OVLYC_PNT_AddNode(A("192.0.2.1"), 1), -1);
    // This works on a full table because it needs no new slot; the address alone finds the entry
    // here.
    EXPECT_EQ(OVLYC_PNT_AddNode(htonl(0xC6336401u), 2), 0) << "a known address takes the new port";
    OVLYC_PNT_ClearAll();
    OvlycPnDesc d = Desc("ok", 1);
    std::strcpy(d.pos, "lab\x1b[2J");
    std::memset(d.domain, 'x', sizeof(d.domain));  // no NUL
    Alive("198.51.100.21", d);
    OvlycPnEntry e;
    ASSERT_EQ(OVLYC_PNT_GetByIndex(0, &e), 0);
    EXPECT_STREQ(e.desc.name, "ok");
    // One control byte empties the whole field; the harmless letters before it are not kept. These
    // texts reach a terminal through the show commands, where an escape sequence would be carried
    // out.
    EXPECT_STREQ(e.desc.pos, "");
    // The field came in with no NUL at all. Its last byte is given up for one, so strlen stays
    // inside the array.
    EXPECT_EQ(std::strlen(e.desc.domain), sizeof(e.desc.domain) - 1);
    OVLYC_CFG_SetUserLevel(0);
    d.level = 1;
    // The update itself succeeds although the node is now above the user's level. The level is
    // applied when the entry is read, as the next check shows.
    ASSERT_EQ(OVLYC_PNT_Update(A("198.51.100.21"), htons(16002), &d, nullptr), 0);
    EXPECT_EQ(OVLYC_PNT_GetByIndex(0, &e), RC_NOT_FOUND) << "above the user level";
    EXPECT_EQ(OVLYC_PNT_GetByIndex(128, &e), RC_NOT_FOUND);
}

// ---- payload methods ------------------------------------------------------

class PntCipher : public Pnt {
protected:
    void SetUp() override
    {
        Pnt::SetUp();
        doc_ = wirevec::Load();
        ASSERT_TRUE(doc_) << OVLY_WIRE_VECTORS;
    }
    // The node at 198.51.100.21:16002 with a method and key.
    static void Node(uint8_t method, const Bytes &key, uint8_t level = 0)
    {
        OvlycPnDesc d = Desc("n", 1, 0, level);
        d.method = method;
        // At most 32 bytes are copied, and a shorter key leaves zeros behind it. Calling Node
        // again for the same address replaces method and key, which the tests use to switch to a
        // wrong key.
        std::memcpy(d.key, key.data(), key.size() < 32 ? key.size() : 32);
        Alive("198.51.100.21", d);
    }
    // Bytes 12 to 15 of the header, in the order in which they stand there. They are copied out
    // with memcpy because a byte vector promises no alignment for a 32-bit read.
    static uint32_t Word(const Bytes &hdr)
    {
        uint32_t w;
        std::memcpy(&w, hdr.data() + 12, 4);
        return w;
    }
    wirevec::JsonPtr doc_;
};

TEST_F(PntCipher, MethodOneMatchesTheVectorBothWays)
{
    const cJSON *v = cJSON_GetObjectItem(doc_.get(), "node_cipher");
    const Bytes hdr = Hex(wirevec::Str(v, "header")), payload = Hex(wirevec::Str(v, "payload"));
    const Bytes cipher = Hex(wirevec::Str(v, "ciphertext"));
    Node(1, Hex(wirevec::Str(v, "node_key")));
    Bytes dg = hdr;
    dg.insert(dg.end(), payload.begin(), payload.end());
    // Marks the payload as plain before sending. The encrypted datagram has to leave with the bit
    // cleared and get it back on decryption, so both changes can be seen.
    dg[1] |= 0x40;
    Buf b(dg);
    ASSERT_GT(OVLYC_PNT_SendTo(A("198.51.100.21"), htons(16002), Word(hdr), &b.vb), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    const Bytes out = g_sent[0].data;
    EXPECT_EQ(out[1] & 0x40, 0);
    // The header takes 24 bytes and travels readable; the comparison starts behind it.
    EXPECT_EQ(Bytes(out.begin() + 24, out.end()), cipher);

    Buf r(out);
    ASSERT_EQ(OVLYC_PNT_DecryptFrom(A("198.51.100.21"), htons(16002), &r.vb), 0);
    const Bytes back = r.Data();
    EXPECT_EQ(back[1] & 0x40, 0x40);
    EXPECT_EQ(Bytes(back.begin() + 24, back.end()), payload);
    // A wrong key fails the padding check and leaves the datagram as it was.
    Node(1, Bytes(32, 0x55));
    Buf bad(out);
    EXPECT_LT(OVLYC_PNT_DecryptFrom(A("198.51.100.21"), htons(16002), &bad.vb), 0);
    EXPECT_EQ(bad.Data().size(), out.size());
}

TEST_F(PntCipher, MethodTwoScramblesTypeSixAsTheVectorsBlocks)
{
    const cJSON *v = cJSON_GetObjectItem(doc_.get(), "block_scramble");
    const Bytes hdr = Hex(wirevec::Str(v, "header")), payload = Hex(wirevec::Str(v, "payload"));
    const Bytes scrambled = Hex(wirevec::Str(v, "scrambled"));
    // 1500 is the sum of one block of each size: 1024 + 256 + 128 + 64 + 16 + 8 + 4. The single
    // vector thus runs through every block size.
    ASSERT_EQ(payload.size(), 1500u);
    EXPECT_EQ(Hex(wirevec::Str(v, "key")),
              (Bytes{0x00, 0x12, 0xd6, 0x87, 0x00, 0x12, 0xd6, 0x87, 0x00, 0x12, 0xd6, 0x87, 0x00, 0x12, 0xd6, 0x87,
                     0x00, 0x12, 0xd6, 0x87, 0x00, 0x12, 0xd6, 0x87, 0x00, 0x12, 0xd6, 0x87, 0x00, 0x12, 0xd6, 0x87}));
    Node(2, Bytes(32, 0xAA));  // the node key plays no part in method 2
    Bytes dg = hdr;
    dg.insert(dg.end(), payload.begin(), payload.end());
    // No spare room at all: this method does not pad, so it must work in a buffer that is exactly
    // full.
    Buf b(dg, 0);
    ASSERT_GT(OVLYC_PNT_SendTo(A("198.51.100.21"), htons(16002), Word(hdr), &b.vb), 0);
    const Bytes out = g_sent.at(0).data;
    ASSERT_EQ(out.size(), dg.size()) << "method 2 keeps the length";
    EXPECT_EQ(Bytes(out.begin() + 24, out.end()), scrambled);
    // Each block of 1024, 256, 128, 64, 16, 8, 4 bytes is scrambled on its
    // own: changing the last byte of one block changes nothing outside it.
    const uint32_t salt = wirevec::Num(v, "salt_value");
    const Bytes key = Hex(wirevec::Str(v, "key"));
    Bytes p2 = payload;
    // Offset 1279 is the last byte of the 256-byte block, which covers 1024 to 1279. The loop
    // below therefore skips that range and expects the vector's bytes everywhere else.
    p2[1024 + 255] ^= 1;
    ovlyc_pnt_block_scramble(p2.data(), 1500, salt, key.data());
    for (size_t i = 0; i < 1500; i++)
        if (i < 1024 || i >= 1280) {
            ASSERT_EQ(p2[i], scrambled[i]) << i;
        }

    Buf r(out);
    ASSERT_EQ(OVLYC_PNT_DecryptFrom(A("198.51.100.21"), htons(16002), &r.vb), 0);
    const Bytes back = r.Data();
    EXPECT_EQ(back[1] & 0x40, 0x40);
    EXPECT_EQ(Bytes(back.begin() + 24, back.end()), payload);

    // Past 2047 bytes the payload is carried as it is.
    Bytes big(2100);
    // A pattern in which neighbouring bytes differ, so that bytes moved by one place would not go
    // unnoticed.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 13 + 1);
    Bytes s = big;
    ovlyc_pnt_block_scramble(s.data(), 2100, salt, key.data());
    EXPECT_EQ(Bytes(s.begin() + 2047, s.end()), Bytes(big.begin() + 2047, big.end()));
    // Unscrambling is given the same full length, so both directions must agree on where the
    // untouched tail begins, or the bytes around 2047 would not come back.
    ovlyc_pnt_block_unscramble(s.data(), 2100, salt, key.data());
    EXPECT_EQ(s, big);
}

// Types 5 and 7 are encrypted whatever the node's method says. With type 6 the method decides: 1
// encrypts, 2 scrambles, and 0 or the unknown 7 sends the payload as it is with 0x40 set.
TEST_F(PntCipher, MethodByLinkType)
{
    struct Row {
        uint8_t type, method;
        bool aes;    // else the payload goes as it is (0x40 set) or scrambled
        bool plain;  // 0x40 set on the wire
    };
    const Row rows[] = {
        {5, 1, true, false}, {5, 2, true, false},  {5, 0, true, false}, {7, 2, true, false},
        {6, 1, true, false}, {6, 2, false, false}, {6, 0, false, true}, {6, 7, false, true},
    };
    const Bytes key(32, 0x21);
    const Bytes payload(100, 0x5A);
    for (const Row &r : rows) {
        OVLYC_PNT_ClearAll();
        Node(r.method, key);
        Bytes dg(24, 0);
        dg[0] = r.type;
        // The header length in words of 4 bytes: 6 * 4 = 24, the size of dg at this point.
        dg[1] = 6;
        dg[2] = 0x11;
        dg.insert(dg.end(), payload.begin(), payload.end());
        g_sent.clear();
        Buf b(dg);
        ASSERT_GT(OVLYC_PNT_SendTo(A("198.51.100.21"), htons(16002), 0x01020304, &b.vb), 0);
        const Bytes out = g_sent.at(0).data;
        // Padding fills up to the next multiple of 16, so 100 bytes become 112. Scrambled and
        // plain payloads keep their 100.
        EXPECT_EQ(out.size(), r.aes ? 24u + 112u : 24u + 100u) << int(r.type) << "/" << int(r.method);
        EXPECT_EQ((out[1] & 0x40) != 0, r.plain) << int(r.type) << "/" << int(r.method);
        EXPECT_EQ(Bytes(out.begin() + 24, out.end()) == payload, r.plain) << int(r.type) << "/" << int(r.method);
    }
}

TEST_F(PntCipher, RefusalsAndTheRoomForPadding)
{
    const Bytes key(32, 0x21);
    Bytes dg(24 + 32, 0x33);
    dg[0] = 5;
    dg[1] = 6;
    // Unknown, wrong port, not alive: -20; above the user level: -14.
    Buf b0(dg);
    EXPECT_EQ(OVLYC_PNT_SendTo(A("198.51.100.21"), htons(16002), 0, &b0.vb), RC_NOT_FOUND);
    EXPECT_EQ(OVLYC_PNT_DecryptFrom(A("198.51.100.21"), htons(16002), &b0.vb), RC_NOT_FOUND);
    // Listed and alive, but level 4 against the user's 3. The wrong port is still answered with
    // "not found", since the node has to be found before its level counts.
    Node(1, key, 4);
    EXPECT_EQ(OVLYC_PNT_SendTo(A("198.51.100.21"), htons(16003), 0, &b0.vb), RC_NOT_FOUND);
    EXPECT_EQ(OVLYC_PNT_SendTo(A("198.51.100.21"), htons(16002), 0, &b0.vb), RC_NO_PERMIT);
    EXPECT_TRUE(g_sent.empty());

    // A buffer holding the datagram and not one byte more: the cipher would
    // write a whole padding block past it. Nothing is written or sent.
    OVLYC_CFG_SetUserLevel(4);
    // The payload is 32 bytes, already a multiple of 16, so padding adds a full block and needs 16
    // bytes; 15 are one too few.
    Buf tight(dg, 15);
    EXPECT_EQ(OVLYC_PNT_SendTo(A("198.51.100.21"), htons(16002), 0, &tight.vb), RC_OUT_OF_RANGE);
    EXPECT_EQ(tight.Data(), dg);
    EXPECT_TRUE(g_sent.empty());
    // Exactly enough room: 32 + 16 = 48 bytes behind the header.
    Buf room(dg, 16);
    EXPECT_GT(OVLYC_PNT_SendTo(A("198.51.100.21"), htons(16002), 0, &room.vb), 0);
    EXPECT_EQ(g_sent.at(0).data.size(), 24u + 48u);
    // A header length past the datagram is malformed.
    Bytes shortd(24, 0);
    shortd[0] = 5;
    // 8 words make a header of 32 bytes, but the datagram has 24.
    shortd[1] = 8;
    Buf s(shortd);
    EXPECT_EQ(OVLYC_PNT_SendTo(A("198.51.100.21"), htons(16002), 0, &s.vb), RC_BAD_PARAMS);
}

TEST_F(Pnt, ShowLines)
{
    OvlycPnDesc d = Desc("north", 120);
    std::strcpy(d.pos, "lab");
    std::strcpy(d.domain, "pn.example.net");
    Alive("198.51.100.21", d);
    Alive("198.51.100.22", Desc("south", 80), 1);
    // Listed but never described, so it shows up only in the last of the three commands, with
    // empty fields and alive:0.
    ASSERT_EQ(OVLYC_PNT_AddNode(A("198.51.100.23"), htons(16005)), 0);
    CapturedChannel out;
    OVLYC_CMD_ShowPnt(0, nullptr, nullptr);
    // Take also empties the capture, so each comparison sees the output of one command.
    EXPECT_EQ(out.Take(),
              " ip:198.51.100.21, port:16002, name:north, pos:lab, bandwidth:120, domain:pn.example.net, self:0 \r\n"
              " ip:198.51.100.22, port:16002, name:south, pos:, bandwidth:80, domain:, self:1 \r\n");
    OVLYC_CMD_ShowPntWithDomain(0, nullptr, nullptr);
    EXPECT_EQ(out.Take(),
              " ip:198.51.100.21, port:16002, name:north, pos:lab, bandwidth:120, domain:pn.example.net, self:0 \r\n");
    OVLYC_CMD_ShowPntAll(0, nullptr, nullptr);
    EXPECT_EQ(out.Take(),
              " ip:198.51.100.21, port:16002, name:north, pos:lab, bandwidth:120, domain:pn.example.net, alive:1, "
              "self:0, utp_encrypt_method:1 \r\n"
              " ip:198.51.100.22, port:16002, name:south, pos:, bandwidth:80, domain:, alive:1, self:1, "
              "utp_encrypt_method:1 \r\n"
              " ip:198.51.100.23, port:16005, name:, pos:, bandwidth:0, domain:, alive:0, self:0, "
              "utp_encrypt_method:0 \r\n");
}

// ---- self public nodes ------------------------------------------------------

using fakenames::Deliver;
using fakenames::g_hang;
using fakenames::SetName;

// Self nodes in table order, with the address left in network order and the port turned to host
// order, so the tests can write 16200 as a plain number.
std::vector<std::pair<uint32_t, uint16_t>> SelfEntries()
{
    std::vector<std::pair<uint32_t, uint16_t>> v;
    OVLYC_PNT_Walk(
        [](const OvlycPnEntry *e, void *u) {
            if (e->flags & OVLYC_PN_F_SELF)
                static_cast<std::vector<std::pair<uint32_t, uint16_t>> *>(u)->push_back({e->addr, ntohs(e->port)});
            return 0;
        },
        &v);
    return v;
}

class SelfPn : public Pnt {
protected:
    void SetUp() override
    {
        Pnt::SetUp();
        OVLYC_SELFPN_Clear();
        OVLYC_RES_SetLookup(fakenames::Lookup);
        // Datagrams of the UDP module are dropped and reported as sent, so nothing reaches a real
        // network. This hook is separate from the one of the node table that Pnt sets.
        OVLYC_UDPPHY_SetSendFunc([](uint32_t, uint16_t, const void *, uint32_t len) { return static_cast<int>(len); });
        g_hang = false;
    }
    void TearDown() override
    {
        // The order matters: lookups that a test left hanging are released and their answers
        // delivered while the fake resolver is still in place. Only then are the names dropped and
        // the real lookup restored.
        g_hang = false;
        Deliver();
        OVLYC_SELFPN_Clear();
        OVLYC_RES_SetLookup(nullptr);
        Pnt::TearDown();
    }
};

TEST_F(SelfPn, NamesFollowTheirAddressesEveryMinute)
{
    SetName("pn1.example", "198.51.100.31");
    SetName("pn2.example", nullptr);
    CapturedChannel out;
    ASSERT_EQ(OVLYC_SELFPN_Add("pn1.example"), 0);
    // The second spelling is accepted without taking a slot: the listing below shows two names,
    // not three.
    ASSERT_EQ(OVLYC_SELFPN_Add("PN1.example"), 0) << "names compare without case";
    ASSERT_EQ(OVLYC_SELFPN_Add("pn2.example"), 0);
    Deliver();
    EXPECT_EQ(SelfEntries(), (std::vector<std::pair<uint32_t, uint16_t>>{{A("198.51.100.31"), 16200}}));
    OVLYC_CMD_ShowSelfPubNode(0, nullptr, nullptr);
    EXPECT_EQ(out.Take(), " Name:pn1.example, IP:198.51.100.31\r\n Name:pn2.example, IP:0.0.0.0\r\n");

    // pn1 moves, pn2 starts resolving: the next minute follows both.
    SetName("pn1.example", "198.51.100.32");
    SetName("pn2.example", "198.51.100.33");
    // The result counts the names asked for. The table still holds the old addresses until the
    // answers are delivered.
    EXPECT_EQ(OVLYC_SELFPN_Refresh(), 2);
    Deliver();
    EXPECT_EQ(SelfEntries(),
              (std::vector<std::pair<uint32_t, uint16_t>>{{A("198.51.100.32"), 16200}, {A("198.51.100.33"), 16200}}));
    // pn2 stops resolving: its entry goes; it comes back when it resolves.
    SetName("pn2.example", nullptr);
    OVLYC_SELFPN_Refresh();
    Deliver();
    EXPECT_EQ(SelfEntries(), (std::vector<std::pair<uint32_t, uint16_t>>{{A("198.51.100.32"), 16200}}));
    SetName("pn2.example", "198.51.100.33");
    OVLYC_SELFPN_Refresh();
    Deliver();
    EXPECT_EQ(SelfEntries().size(), 2u);

    // The "no" form posts the removal to the loop.
    char no[] = "no", self[] = "self", pub[] = "public", node[] = "node", name[] = "pn1.example";
    char *argv[] = {no, self, pub, node, name};
    EXPECT_EQ(OVLYC_CMD_SelfPubNode(5, argv, nullptr), 0);
    EXPECT_EQ(SelfEntries().size(), 2u) << "nothing changes off the loop";
    // The result is the number of posted actions that ran, here the one removal.
    EXPECT_EQ(OVLYC_PNT_RunPosted(), 1);
    EXPECT_EQ(SelfEntries(), (std::vector<std::pair<uint32_t, uint16_t>>{{A("198.51.100.33"), 16200}}));

    // Four names fill the slots; a fifth is "Full".
    for (const char *n : {"a.example", "b.example", "c.example"}) ASSERT_EQ(OVLYC_SELFPN_Add(n), 0);
    char add_name[] = "d.example";
    char *add[] = {self, pub, node, add_name};
    out.Take();
    // The slots hold pn2, a, b and c, as the removal of pn1 gave one back.
    EXPECT_EQ(OVLYC_CMD_SelfPubNode(4, add, nullptr), RC_FULL);
    EXPECT_EQ(out.Take(), "Full\r\n");
}

TEST_F(SelfPn, RemovedAndAddedAgainKeepsItsNode)
{
    SetName("pn1.example", "198.51.100.31");
    ASSERT_EQ(OVLYC_SELFPN_Add("pn1.example"), 0);
    Deliver();
    ASSERT_EQ(SelfEntries().size(), 1u);
    // Removed and added again before the loop ran the posted removal: the
    // new answer must not be undone by the old removal.
    ASSERT_EQ(OVLYC_SELFPN_Remove("pn1.example"), 0);
    ASSERT_EQ(OVLYC_SELFPN_Add("pn1.example"), 0);
    Deliver();
    // Runs what is still posted after the new answer is in the table, the order in which a late
    // removal would do harm.
    OVLYC_PNT_RunPosted();
    EXPECT_EQ(SelfEntries(), (std::vector<std::pair<uint32_t, uint16_t>>{{A("198.51.100.31"), 16200}}));
}

int g_ticks = 0;
int _tick10ms() { return ++g_ticks; }
int _minute() { return OVLYC_SELFPN_Refresh(); }

TEST_F(SelfPn, AHangingResolverLeavesTheTickRunning)
{
    SetName("pn1.example", "198.51.100.31");
    ASSERT_EQ(OVLYC_SELFPN_Add("pn1.example"), 0);
    Deliver();
    // Set after the first answer has arrived, so the test can also see what becomes of an existing
    // node while its name can't be looked up.
    g_hang = true;
    OvlycTimers t;
    ovlyc_timers_init(&t);
    ASSERT_EQ(ovlyc_timers_reg(&t, OVLYC_TIMER_10MS, _tick10ms), 0);
    ASSERT_EQ(ovlyc_timers_reg(&t, OVLYC_TIMER_1M, _minute), 0);
    const uint64_t per = OVLYC_MAIN_PerSec();
    uint64_t now = g_now;
    g_ticks = 0;
    const auto start = std::chrono::steady_clock::now();
    // Three minutes of 10 ms ticks while every lookup hangs.
    for (int i = 0; i < 18000; i++) {
        // One hundredth of a second in clock ticks; 18000 such steps make 180 seconds. The time is
        // a local value passed to the timers, so g_now does not move.
        now += per / 100;
        ovlyc_timers_run(&t, now, per);
        OVLYC_RES_Apply();
    }
    EXPECT_EQ(g_ticks, 18000);
    // Real time, not the simulated minutes: a tick that waited for a hanging lookup would not get
    // through the loop this fast.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // One lookup is on its way; the minutes asked no more of the same name.
    EXPECT_EQ(OVLYC_RES_Pending(), 1);
    // A missing answer is not the same as a name that does not resolve: the node keeps its last
    // address while the lookup hangs.
    EXPECT_EQ(SelfEntries().size(), 1u);
    SetName("pn1.example", "198.51.100.40");
    g_hang = false;
    Deliver();
    EXPECT_EQ(SelfEntries(), (std::vector<std::pair<uint32_t, uint16_t>>{{A("198.51.100.40"), 16200}}));
}

TEST_F(SelfPn, RuleLimitsFollowTheUserLevel)
{
    const std::pair<uint8_t, int> rows[] = {{0, 0}, {1, 0}, {2, 32}, {9, 32}};
    for (auto [level, limit] : rows) {
        OVLYC_CFG_SetUserLevel(level);
        // The level is cast because a uint8_t would be printed as a character.
        EXPECT_EQ(OVLYC_RuleLimitWeb(), limit) << int(level);
        EXPECT_EQ(OVLYC_RuleLimitTcp(), limit) << int(level);
        EXPECT_EQ(OVLYC_RuleLimitUdp(), limit) << int(level);
    }
}

// ---- the table as the control replies fill it -----------------------------------

class PntCtrl : public ctrltest::Ctrl {
protected:
    void SetUp() override
    {
        ctrltest::Ctrl::SetUp();
        ASSERT_TRUE(dir_.ok());
        ovlyc_info_set_pause_ms(0);
        ASSERT_EQ(OVLYC_INFO_InitAt(dir_.File("ovlyc.info").c_str(), dir_.File("mirvak").c_str()), 0);
        OVLYC_PNT_ClearAll();
        ASSERT_EQ(OVLYC_PNT_Init(), 0);
        WirePublicNodes();
        OVLYC_CFG_SetUserLevel(3);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the table is emptied while the state file is still
        // open, and the base fixture goes last.
        OVLYC_PNT_ClearAll();
        OVLYC_INFO_Close();
        ctrltest::Ctrl::TearDown();
    }
    TempDir dir_{"pntctrl"};
};

TEST_F(PntCtrl, UpdataPnKeysTheNodeWithTheNetworkId)
{
    auto doc = wirevec::Load();
    ASSERT_TRUE(doc);
    const cJSON *v = cJSON_GetObjectItem(doc.get(), "node_cipher");
    // Stops here if the vectors are ever made for another id, instead of failing later on a key
    // that does not match.
    ASSERT_EQ(wirevec::Num(v, "vid"), 1234567u);
    Online();
    const uint32_t node = A("198.51.100.20");
    const uint16_t port = htons(16002);
    ASSERT_EQ(
        FeedServerText("GET / HTTP/1.0\r\nProto:GetPnReply\r\npn:198.51.100.20:16002;198.51.100.21:16002\r\n\r\n"), 0);
    // The list is followed by a keepalive to each node.
    int keepalives = 0;
    // Other messages may be among those sent; each comparison adds 1 for a keepalive and 0 for
    // anything else.
    for (const auto &s : Take()) keepalives += s.proto() == "KeepaliveC";
    EXPECT_EQ(keepalives, 2);
    EXPECT_EQ(OVLYC_PNT_IsAlive(node, port), 0) << "listed, not yet described";
    ASSERT_EQ(FeedText("GET / HTTP/1.0\r\nProto:UpdataPn\r\nPnLevel:0\r\nName:north\r\nPos:lab\r\nBandwidth:7\r\n"
                       "Key:" +
                           wirevec::Str(v, "Key") + "\r\nCCfg_ver:0\r\nUtpEncryptMethod:1\r\n\r\n",
                       node, port),
              0);
    EXPECT_EQ(OVLYC_PNT_IsAlive(node, port), 1);
    std::vector<ctrltest::Sent> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].proto(), "UpdateCCfg");
    OvlycPnEntry e;
    ASSERT_EQ(OVLYC_PNT_GetByIndex(0, &e), 0);
    // The table holds the 32-byte node key of the vectors and not the text of the Key line, so the
    // conversion is checked as well.
    EXPECT_EQ(Bytes(e.desc.key, e.desc.key + 32), Hex(wirevec::Str(v, "node_key")));
    EXPECT_STREQ(e.desc.name, "north");
    // A node that is not in the table, or a listed node's address at another
    // port, describes itself in vain.
    EXPECT_EQ(FeedText("GET / HTTP/1.0\r\nProto:UpdataPn\r\nName:x\r\n\r\n", A("198.51.100.99"), port), RC_NO_PERMIT);
    EXPECT_EQ(FeedText("GET / HTTP/1.0\r\nProto:UpdataPn\r\nName:x\r\n\r\n", A("198.51.100.21"), htons(9)),
              RC_NO_PERMIT);
    EXPECT_TRUE(Take().empty());
    // The two refused descriptions changed nothing: .21 is listed but still not alive, which
    // leaves .20 as the one node that counts.
    EXPECT_EQ(OVLYC_PNT_CountAlive(), 1);
}

}  // namespace
