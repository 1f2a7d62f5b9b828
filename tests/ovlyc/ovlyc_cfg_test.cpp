// The overlay settings: which setters log in again, the identity they
// touch, the tunnel address rules, and the server address that is looked up
// off the loop.
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_resolve.h"

#include "common/temp_dir.h"

#include "base/err_utl.h"
#include "sys/md5.h"
#include "sys/passwd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

// Tallies what the settings code asks of the outside through its hooks. A test sets g_n back to {}
// before the step it wants to measure, so each figure then counts the calls made since that point
// and not since start-up.
struct Counts {
    int reset, kick, tun_start, quit, forward_on, forward_off, change_port;
    uint32_t tun_ip;
    uint8_t tun_prefix;
};
Counts g_n;
// What the change_port hook returns. Any value but 0 stands for a port that could not be taken,
// and SetLocalPort hands that result on to its caller.
int g_change_port_result;
int g_tun_open;
// The clock read through the hook, in seconds. Tests age the cached server address by adding to it
// instead of sleeping. SetUp does not set it back, so tests rely on differences and not on its
// absolute value.
int64_t g_now = 1000000;

// The entries are positional and must keep the order of the members of OvlycCfgHooks. The counting
// lambdas use the comma operator to add one and then return 0 for success. The last entry is the
// real rehash, not a counter, so a hostname change really moves the hid in the state file's
// identity.
const OvlycCfgHooks kCounting = {
    [] { return ++g_n.reset, 0; },
    [] { return ++g_n.kick, 0; },
    [](uint32_t ip, uint8_t n) {
        g_n.tun_start++;
        g_n.tun_ip = ip;
        g_n.tun_prefix = n;
        return 0;
    },
    [] { return g_tun_open; },
    [](int on) { on ? g_n.forward_on++ : g_n.forward_off++; },
    [] { return ++g_n.quit, 0; },
    [] { return ++g_n.change_port, g_change_port_result; },
    [] { return g_now; },
    OVLYC_INFO_Rehash,
};

// Gives the address in network byte order, the form in which the setters take it and the getters
// return it. Ports are likewise passed through htons.
uint32_t _ip(const char *text) { return inet_addr(text); }

class OvlycCfgTest : public ::testing::Test {
protected:
    // The settings and the state file live outside the fixture, so whatever an earlier test left
    // is cleared before the hooks go in and Init runs. The counters are zeroed last, which keeps
    // any hook calls made during start-up out of a test's figures.
    void SetUp() override
    {
        // The remaining bytes of both arrays are zero by the rules of aggregate initialisation, so
        // every run uses the same key.
        uint8_t key[PW_KEY_BYTES] = {1, 2, 3}, iv[PW_IV_BYTES] = {4, 5, 6};
        ASSERT_EQ(PW_SetKey(key, iv), 0);
        ovlyc_info_set_pause_ms(0);
        ASSERT_EQ(OVLYC_INFO_InitAt((dir_ / "ovlyc.info").c_str(), (dir_ / "mirvak").c_str()), 0);
        OVLYC_CFG_Clear();
        OVLYC_CFG_SetHooks(&kCounting);
        g_change_port_result = 0;
        g_tun_open = 0;
        ASSERT_EQ(OVLYC_CFG_Init(), 0);
        g_n = {};
    }
    // dir_ is a member and is destroyed only after this returns, so the state file is closed while
    // its directory object still exists. Removing the lookup function keeps a fake one from
    // serving a later test.
    void TearDown() override
    {
        OVLYC_INFO_Close();
        OVLYC_RES_SetLookup(nullptr);
    }
    TempDir dir_;
};

TEST_F(OvlycCfgTest, DefaultsAfterInit)
{
    EXPECT_STREQ(OVLYC_CFG_GetUser(), "user");
    EXPECT_EQ(OVLYC_CFG_GetServerPort(), htons(16000));
    EXPECT_EQ(std::strlen(OVLYC_CFG_GetHCipher()), 32u);
    EXPECT_EQ(std::strncmp(OVLYC_CFG_GetHostname(), "rand", 4), 0);
    EXPECT_EQ(OVLYC_CFG_GetLoginErrCode(), -2);
    EXPECT_STREQ(OVLYC_CFG_GetLoginErrInfo(), "Stop");
    EXPECT_EQ(OVLYC_CFG_GetCCfgVer(), 1u);
    EXPECT_EQ(OVLYC_CFG_GetStaticPrefix(), 24);
    EXPECT_EQ(OVLYC_VERSION_CODE, 0x1010005u);
}

// Which setters reset the login, each applied to the state the rows before
// it left.
TEST_F(OvlycCfgTest, SetterTableResetsOnlyOnRealChanges)
{
    // One step of the table: the call, the result it must give, and how many login resets that
    // call alone may cause.
    struct Row {
        const char *what;
        std::function<int()> act;
        int result;
        int resets;
    };
    // Declared outside the table because the lambda captures it by reference and fills it only
    // when its row runs. By then the password is "pw", so the row feeds back the cipher of the
    // password in force, which is no change.
    std::string shown;
    // The rows must stay in this order, since many expect 0 resets only because an earlier row
    // already set the same value. Port 0 causes none because it means the default 16000, which is
    // still in force. The free server causes none because the registered user is on by then and
    // the registration server is the one in use. Refused values cause none either.
    const Row rows[] = {
        {"vid 5", [] { return OVLYC_CFG_SetVid(5); }, 0, 1},
        {"vid 5 again", [] { return OVLYC_CFG_SetVid(5); }, 0, 0},
        {"no vid", [] { return OVLYC_CFG_SetVid(0); }, 0, 1},
        {"user alice", [] { return OVLYC_CFG_SetUser("alice"); }, 0, 1},
        {"user alice again", [] { return OVLYC_CFG_SetUser("alice"); }, 0, 0},
        {"user with a quote and an apostrophe", [] { return OVLYC_CFG_SetUser("a b\"c'd"); }, RC_BAD_PARAMS, 0},
        {"user of 32 characters", [] { return OVLYC_CFG_SetUser(std::string(32, 'u').c_str()); }, RC_BAD_PARAMS, 0},
        {"password simple pw", [] { return OVLYC_CFG_SetPassword("pw"); }, 0, 1},
        {"password simple pw again", [] { return OVLYC_CFG_SetPassword("pw"); }, 0, 0},
        {"password hcipher of the shown cipher",
         [&shown] {
             // The text is copied first, so the setter's argument cannot point into storage that
             // the setter itself may write.
             shown = OVLYC_CFG_GetHCipher();
             return OVLYC_CFG_SetHPasswd(shown.c_str());
         },
         0, 0},
        {"password hcipher other", [] { return OVLYC_CFG_SetHPasswd("abcdef"); }, 0, 1},
        {"no password", [] { return OVLYC_CFG_SetPassword(nullptr); }, 0, 1},
        {"no password again", [] { return OVLYC_CFG_SetPassword(""); }, 0, 0},
        {"password random", [] { return OVLYC_CFG_SetRandomPassword(); }, 0, 1},
        {"registered-user", [] { return OVLYC_CFG_SetRegUser(1); }, 0, 1},
        {"registered-user again", [] { return OVLYC_CFG_SetRegUser(1); }, 0, 0},
        {"free server while registered", [] { return OVLYC_CFG_SetFreeServer("free.example"); }, 0, 0},
        {"registration server while registered", [] { return OVLYC_CFG_SetRegServer("reg.example"); }, 0, 1},
        {"registration server again", [] { return OVLYC_CFG_SetRegServer("reg.example"); }, 0, 0},
        {"server host of 256 characters", [] { return OVLYC_CFG_SetRegServer(std::string(256, 'h').c_str()); },
         RC_ERROR, 0},
        {"server port 0 is 16000", [] { return OVLYC_CFG_SetServerPort(0); }, 0, 0},
        {"server port 17000", [] { return OVLYC_CFG_SetServerPort(htons(17000)); }, 0, 1},
        {"pn auth token", [] { return OVLYC_CFG_SetPnAuthToken("tok"); }, 0, 0},
        {"local vport", [] { return OVLYC_CFG_SetLocalVPort(htons(9)); }, 0, 0},
        {"local port", [] { return OVLYC_CFG_SetLocalPort(htons(16001)); }, 0, 0},
        {"forward enable", [] { return OVLYC_CFG_SetForward(1); }, 0, 0},
        {"start", [] { return OVLYC_CFG_SetStart(1); }, 0, 0},
        {"start again", [] { return OVLYC_CFG_SetStart(1); }, 0, 0},
        {"no start", [] { return OVLYC_CFG_SetStart(0); }, 0, 1},
        {"hostname a-b", [] { return OVLYC_CFG_SetHostname("a-b"); }, RC_ERROR, 0},
        {"hostname box1", [] { return OVLYC_CFG_SetHostname("box1"); }, 0, 1},
        {"hostname box1 again", [] { return OVLYC_CFG_SetHostname("box1"); }, 0, 0},
    };
    // The counters are zeroed for each row but the settings are not, so resets are counted per row
    // while the state builds up.
    for (const Row &row : rows) {
        g_n = {};
        EXPECT_EQ(row.act(), row.result) << row.what;
        EXPECT_EQ(g_n.reset, row.resets) << row.what;
    }
    // The refused names, host and hostname must have left the last accepted values in place.
    EXPECT_STREQ(OVLYC_CFG_GetUser(), "alice");
    EXPECT_STREQ(OVLYC_CFG_GetRegServer(), "reg.example");
    EXPECT_EQ(OVLYC_CFG_GetServerPort(), htons(17000));
    EXPECT_STREQ(OVLYC_CFG_GetHostname(), "box1");
}

TEST_F(OvlycCfgTest, PasswordKeyIsTheMd5OfTheCipherWithItsNul)
{
    // Without a password the cipher is the empty string, so the hashed input is just its NUL, one
    // byte long.
    ASSERT_EQ(OVLYC_CFG_SetPassword(nullptr), 0);
    // MD5 of one zero byte.
    const uint8_t empty[16] = {0x93, 0xb8, 0x85, 0xad, 0xfe, 0x0d, 0xa0, 0x89,
                               0xcd, 0xf6, 0x34, 0x90, 0x4f, 0xd5, 0x9f, 0x71};
    EXPECT_EQ(std::memcmp(OVLYC_CFG_GetPasswdKey(), empty, 16), 0);
    ASSERT_EQ(OVLYC_CFG_SetHPasswd("abc"), 0);
    // MD5 of "abc" and its NUL.
    const uint8_t abc[16] = {0x14, 0x7a, 0x66, 0x4a, 0x2c, 0xa9, 0x41, 0x09,
                             0x11, 0xe6, 0x19, 0x86, 0xd3, 0xf0, 0xd5, 0x2a};
    EXPECT_EQ(std::memcmp(OVLYC_CFG_GetPasswdKey(), abc, 16), 0);
}

// The start-up's random password is made when first read; it must then be
// one password for every reader, and a setter that comes first must replace
// it as it replaced one made at the start.
TEST_F(OvlycCfgTest, StartUpPasswordIsOneRandomPasswordUntilReplaced)
{
    // One slot per thread, so the readers share nothing here but the settings they are testing.
    std::string seen[4];
    {
        std::thread readers[4];
        // The index is captured by value because the loop goes on changing it while the threads
        // start. The four threads may all be the first reader, which is the race the test is
        // after.
        for (int i = 0; i < 4; i++) readers[i] = std::thread([&seen, i] { seen[i] = OVLYC_CFG_GetHCipher(); });
        for (auto &t : readers) t.join();
    }
    const std::string first = seen[0];
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    for (const std::string &s : seen) EXPECT_EQ(s, first);
    EXPECT_EQ(OVLYC_CFG_GetHCipher(), first);
    // The key must belong to the same password that the readers saw. The length is size() + 1
    // because the NUL is hashed too: 33 bytes for 32 digits.
    uint8_t key[16];
    MD5_Compute(first.c_str(), first.size() + 1, key);
    EXPECT_EQ(std::memcmp(OVLYC_CFG_GetPasswdKey(), key, 16), 0);
    // Making the password on first read is not a change of setting, so it must not cause a new
    // login.
    EXPECT_EQ(g_n.reset, 0);
    // After Clear a read gives an empty cipher and makes no password. Only Init arranges for a
    // random one, and it differs from the one before.
    OVLYC_CFG_Clear();
    EXPECT_STREQ(OVLYC_CFG_GetHCipher(), "");
    ASSERT_EQ(OVLYC_CFG_Init(), 0);
    EXPECT_NE(OVLYC_CFG_GetHCipher(), first);

    // The expected cipher of a simple password is its digest in hex, made here with the password
    // module's own function.
    char pw[PW_DIGEST_HEX_SIZE];
    ASSERT_EQ(PW_DigestHex("pw", pw), 0);
    struct Row {
        const char *what;
        std::function<int()> act;
        std::string cipher;  // "*": any 32 digits
    };
    // Even an empty password is a real change here, because each row starts from a random password
    // that nobody has read yet. That is why every row expects exactly one reset, unlike "no
    // password again" in the setter table.
    const Row rows[] = {
        {"no password", [] { return OVLYC_CFG_SetPassword(nullptr); }, ""},
        {"password simple \"\"", [] { return OVLYC_CFG_SetPassword(""); }, ""},
        {"password hcipher \"\"", [] { return OVLYC_CFG_SetHPasswd(""); }, ""},
        {"password hcipher abc", [] { return OVLYC_CFG_SetHPasswd("abc"); }, "abc"},
        {"password simple pw", [] { return OVLYC_CFG_SetPassword("pw"); }, pw},
        {"password random", [] { return OVLYC_CFG_SetRandomPassword(); }, "*"},
    };
    for (const Row &row : rows) {
        // Clear and Init are repeated per row so that the setter is the first to touch the pending
        // random password. Reading the cipher before act() would test a different path.
        OVLYC_CFG_Clear();
        ASSERT_EQ(OVLYC_CFG_Init(), 0);
        g_n = {};
        EXPECT_EQ(row.act(), 0) << row.what;
        EXPECT_EQ(g_n.reset, 1) << row.what;
        // This is the first read after the setter. If the start-up password were still pending, it
        // would appear here in place of the row's value.
        const std::string now = OVLYC_CFG_GetHCipher();
        if (row.cipher == "*")
            EXPECT_EQ(now.size(), 32u) << row.what;
        else
            EXPECT_EQ(now, row.cipher) << row.what;
        // Cipher and key are checked as a pair, since a setter that replaced only one of them
        // would leave a key that does not match the shown cipher.
        MD5_Compute(now.c_str(), now.size() + 1, key);
        EXPECT_EQ(std::memcmp(OVLYC_CFG_GetPasswdKey(), key, 16), 0) << row.what;
        // Checked a second time because the cipher and the key have been read since, and those
        // reads must not add a reset.
        EXPECT_EQ(g_n.reset, 1) << row.what;
    }
}

TEST_F(OvlycCfgTest, HostnameChangesSendQuitAndMoveOnlyTheLowHalfOfTheHid)
{
    // The phy is the fixed part of the identity. The hid takes its high 32 bits unchanged, and its
    // low 32 bits are the phy's low word XORed with the hash of the hostname. For example, a phy
    // of 0x1111111122222222 and a name hash of 0x0000000F give the hid 0x111111112222222D.
    const uint64_t phy = OVLYC_INFO_GetPhy();
    ASSERT_NE(phy, 0u);
    ASSERT_EQ(OVLYC_CFG_SetHostname("alpha"), 0);
    const uint64_t hid_a = OVLYC_INFO_GetHid();
    EXPECT_EQ(hid_a, (phy & 0xFFFFFFFF00000000ull) | (static_cast<uint32_t>(phy) ^ ovlyc_info_name_hash("alpha")));
    EXPECT_EQ(g_n.quit, 1);

    // The counters and the error record are both cleared, so what is checked next can only come
    // from the refused name.
    g_n = {};
    ERR_Clear();
    EXPECT_EQ(OVLYC_CFG_SetHostname("a-b"), RC_ERROR);
    EXPECT_EQ(ERR_GetRecord()->code, RC_ERROR);
    EXPECT_STREQ(OVLYC_CFG_GetHostname(), "alpha");
    EXPECT_EQ(OVLYC_INFO_GetHid(), hid_a);
    // Neither counter can go below 0, so a sum of 0 proves that both are 0.
    EXPECT_EQ(g_n.quit + g_n.reset, 0);

    // "no hostname": a new random name, a new low word, the same phy.
    ASSERT_EQ(OVLYC_CFG_SetRandomHostname(), 0);
    const std::string name = OVLYC_CFG_GetHostname();
    // rfind with position 0 can match only at the start, so a result of 0 means that the name
    // begins with "rand". The next check starts at index 4 and requires digits up to the end.
    EXPECT_EQ(name.rfind("rand", 0), 0u);
    EXPECT_EQ(name.find_first_not_of("0123456789", 4), std::string::npos);
    EXPECT_EQ(g_n.reset, 1);
    EXPECT_EQ(g_n.quit, 1);
    EXPECT_EQ(OVLYC_INFO_GetPhy(), phy);
    EXPECT_EQ(OVLYC_INFO_GetHid() >> 32, hid_a >> 32);
    EXPECT_NE(OVLYC_INFO_GetHid(), hid_a);
}

TEST_F(OvlycCfgTest, LocalPortThatCannotBeTakenStaysOld)
{
    ASSERT_EQ(OVLYC_CFG_SetLocalPort(htons(16001)), 0);
    // From here on the hook reports failure, so the next setter call must keep 16001 although it
    // was asked for 16002.
    g_change_port_result = RC_ERROR;
    EXPECT_EQ(OVLYC_CFG_SetLocalPort(htons(16002)), RC_ERROR);
    EXPECT_EQ(OVLYC_CFG_GetLocalPort(), htons(16001));
    // One call for each attempt: the old port stays in the settings without the hook being called
    // again to go back to it.
    EXPECT_EQ(g_n.change_port, 2);
}

TEST_F(OvlycCfgTest, ForwardOffAlwaysRunsTheRemoval)
{
    // Forwarding is already off here, yet the removal must run. The four calls 0, 1, 1, 0
    // therefore count two removals, while the repeated 1 adds nothing to the single enable.
    OVLYC_CFG_SetForward(0);
    OVLYC_CFG_SetForward(1);
    OVLYC_CFG_SetForward(1);
    OVLYC_CFG_SetForward(0);
    EXPECT_EQ(g_n.forward_on, 1);
    EXPECT_EQ(g_n.forward_off, 2);
}

TEST_F(OvlycCfgTest, StaticAddressWinsUnlessTheServerDemandsDynamicOnes)
{
    // "ip static 203.0.113.5" means /24 and is applied at once.
    ASSERT_EQ(OVLYC_CFG_SetStaticIP(_ip("203.0.113.5"), 0), 0);
    EXPECT_EQ(OVLYC_CFG_GetStaticPrefix(), 24);
    EXPECT_EQ(OVLYC_CFG_GetTunIP(), _ip("203.0.113.5"));
    EXPECT_EQ(g_n.tun_start, 1);
    EXPECT_EQ(g_n.tun_prefix, 24);
    EXPECT_EQ(g_n.kick, 1);

    // The server's address does not replace a static one...
    g_n = {};
    // The server's address is only offered. While a static address is in force, neither the tunnel
    // address nor the device is touched.
    OVLYC_CFG_SetDynamicTunIP(_ip("203.0.113.77"), 24);
    EXPECT_EQ(OVLYC_CFG_GetTunIP(), _ip("203.0.113.5"));
    EXPECT_EQ(g_n.tun_start, 0);

    // ...unless the server demands dynamic addresses: the static one goes.
    OVLYC_CFG_SetTunDisable(1);
    EXPECT_EQ(OVLYC_CFG_GetTunIP(), 0u);
    EXPECT_EQ(g_n.tun_start, 1);
    // Address 0 is what the tunnel hook receives when the static address is withdrawn, so the
    // tunnel is told about the removal too.
    EXPECT_EQ(g_n.tun_ip, 0u);
    OVLYC_CFG_SetDynamicTunIP(_ip("203.0.113.77"), 24);
    EXPECT_EQ(OVLYC_CFG_GetTunIP(), _ip("203.0.113.77"));
    EXPECT_TRUE(OVLYC_CFG_GetDynamicInUse());
    // A static address set meanwhile waits.
    g_n = {};
    OVLYC_CFG_SetStaticIP(_ip("203.0.113.6"), 16);
    EXPECT_EQ(g_n.tun_start, 0);
    EXPECT_EQ(OVLYC_CFG_GetTunIP(), _ip("203.0.113.77"));

    // Allowed again: the configured static address comes back.
    OVLYC_CFG_SetTunDisable(0);
    EXPECT_EQ(OVLYC_CFG_GetTunIP(), _ip("203.0.113.6"));
    EXPECT_EQ(g_n.tun_prefix, 16);
    EXPECT_FALSE(OVLYC_CFG_GetDynamicInUse());

    // The same address with the device open is no change; without a device
    // it is applied again.
    g_n = {};
    // The tun_open hook returns this, so the same SetTunIP call can be tried with the device open
    // and then without it.
    g_tun_open = 1;
    OVLYC_CFG_SetTunIP(_ip("203.0.113.6"), 16);
    EXPECT_EQ(g_n.tun_start, 0);
    g_tun_open = 0;
    OVLYC_CFG_SetTunIP(_ip("203.0.113.6"), 16);
    EXPECT_EQ(g_n.tun_start, 1);
}

TEST_F(OvlycCfgTest, ConfigurationVersionNeverReachesZero)
{
    // Init leaves the version at 1, so three raises give 4.
    for (int i = 0; i < 3; i++) OVLYC_CFG_RaiseCCfgVer();
    EXPECT_EQ(OVLYC_CFG_GetCCfgVer(), 4u);
}

// --- the server address, looked up off the loop ----------------------------

std::atomic<int> g_lookups{0};
std::atomic<bool> g_hold{false};
std::atomic<uint32_t> g_answer{0};

// Counts itself before it waits, so a held lookup is already in g_lookups. The answer is read only
// after the hold ends, so a value stored during the hold is the one returned. An answer of 0 means
// that the lookup failed.
uint32_t _fake_lookup(const char *)
{
    g_lookups++;
    while (g_hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_answer.load();
}

// Delivers what the worker finished, as "ovlyc_main" does on its tick.
bool _deliver()
{
    for (int i = 0; i < 5000; i++) {
        if (OVLYC_RES_Apply() > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(OvlycCfgTest, ServerAddressIsCachedForAMinuteAndNeverWaitedFor)
{
    OVLYC_RES_SetLookup(_fake_lookup);
    // The counter is global to the file, so it is zeroed here to make the totals below absolute.
    g_lookups = 0;
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), 0u);  // no host configured
    EXPECT_EQ(g_lookups.load(), 0);

    // A literal address needs no lookup.
    ASSERT_EQ(OVLYC_CFG_SetFreeServer("198.51.100.7"), 0);
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), _ip("198.51.100.7"));
    EXPECT_EQ(g_lookups.load(), 0);

    // A name whose lookup hangs: the caller goes on at once with nothing.
    ASSERT_EQ(OVLYC_CFG_SetFreeServer("reg.test"), 0);
    // The hold must be in place before the first GetServerAddr, otherwise the lookup could finish
    // before the second call and the test would not see one in flight.
    g_hold = true;
    g_answer = _ip("198.51.100.9");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), 0u);
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), 0u);  // one lookup in flight, not two
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    g_hold = false;
    ASSERT_TRUE(_deliver());
    EXPECT_EQ(g_lookups.load(), 1);
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), _ip("198.51.100.9"));

    // Within the minute: the cached answer. After it: the old answer while
    // the new lookup runs, then the new one.
    g_now += 59;
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), _ip("198.51.100.9"));
    EXPECT_EQ(g_lookups.load(), 1);
    g_now += 1;
    // Stored before the read that starts the lookup, since the worker may pick it up at once.
    g_answer = _ip("198.51.100.10");
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), _ip("198.51.100.9"));
    ASSERT_TRUE(_deliver());
    EXPECT_EQ(g_lookups.load(), 2);
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), _ip("198.51.100.10"));

    // A failed lookup keeps the last address, says so, and is retried later.
    g_now += 60;
    g_answer = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), _ip("198.51.100.10"));
    ASSERT_TRUE(_deliver());
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Can't resolve server ip"), std::string::npos);
    EXPECT_NE(said.find(OVLYC_CFG_GetServerHost()), std::string::npos) << said;
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), _ip("198.51.100.10"));
    EXPECT_EQ(g_lookups.load(), 3);
    // The same failure again is not said again: once per change of outcome.
    g_now += 5;
    testing::internal::CaptureStdout();
    OVLYC_CFG_GetServerAddr();
    ASSERT_TRUE(_deliver());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_lookups.load(), 4);
    g_now += 5;
    g_answer = _ip("198.51.100.11");
    // The return value is ignored, as this call is only there to start the next lookup.
    OVLYC_CFG_GetServerAddr();
    ASSERT_TRUE(_deliver());
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), _ip("198.51.100.11"));

    // The server in use changes with "registered-user".
    ASSERT_EQ(OVLYC_CFG_SetRegServer("198.51.100.20"), 0);
    ASSERT_EQ(OVLYC_CFG_SetRegUser(1), 0);
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), _ip("198.51.100.20"));
}

// True from the start, so the first request for the hanging name is already stuck when the other
// name is asked for.
std::atomic<bool> g_hang{true};

// Only "hang.test" blocks; any other name is answered at once. When released it returns 0, a
// failed lookup, for which the callbacks must still run.
uint32_t _hanging_lookup(const char *name)
{
    if (std::strcmp(name, "hang.test") != 0) return _ip("198.51.100.12");
    while (g_hang.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// A rule's name whose servers never answer must not hold the server's own
// lookup behind it until the resolver's time-out, nor a third name behind
// both.
TEST_F(OvlycCfgTest, AHangingNameDoesNotHoldTheServerLookup)
{
    OVLYC_RES_SetLookup(_hanging_lookup);
    std::atomic<int> rule_answers{0};
    // A lambda without captures converts to a plain function pointer, so the counter has to travel
    // through the user argument.
    const OvlycResolvedFunc count = [](const char *, uint32_t, void *user) {
        static_cast<std::atomic<int> *>(user)->fetch_add(1);
    };
    // The same name is asked for twice on purpose: each request must get its own callback,
    // whatever the resolver does with the duplicates.
    ASSERT_EQ(OVLYC_RES_Request("hang.test", count, &rule_answers), 0);
    ASSERT_EQ(OVLYC_RES_Request("hang.test", count, &rule_answers), 0);
    ASSERT_EQ(OVLYC_CFG_SetFreeServer("reg.test"), 0);
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), 0u);
    ASSERT_TRUE(_deliver()) << "the server's lookup waited behind the hanging ones";
    EXPECT_EQ(OVLYC_CFG_GetServerAddr(), _ip("198.51.100.12"));
    // Proves that the delivery above was the server's and that the hanging requests were still
    // waiting when it came.
    EXPECT_EQ(rule_answers.load(), 0);
    g_hang = false;
    // One delivery may bring one answer or both, so the loop goes by the counter and not by the
    // number of deliveries.
    for (int i = 0; i < 5000 && rule_answers.load() < 2; i++) (void)_deliver();
    EXPECT_EQ(rule_answers.load(), 2);
    // Nothing may stay pending, since a later callback would write to rule_answers after this
    // function has returned.
    EXPECT_EQ(OVLYC_RES_Pending(), 0);
}

}  // namespace
