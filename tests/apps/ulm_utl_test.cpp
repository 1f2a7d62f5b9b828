// Web login sessions: one per user, keys that name their session and
// nothing else, the capacity, and the count-down for callers that tick.
#include "apps/ulm_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct TableDeleter {
    void operator()(UlmTable *t) const { ULM_Destroy(t); }
};
using TablePtr = std::unique_ptr<UlmTable, TableDeleter>;

constexpr const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~!@#$%^*()<>[]{}_+=-|\\/,.:`";

std::string _id_hex(uint32_t id)
{
    char buf[9];
    std::snprintf(buf, sizeof(buf), "%02x%02x%02x%02x", id & 0xFF, (id >> 8) & 0xFF, (id >> 16) & 0xFF, id >> 24);
    return buf;
}

TEST(Ulm, KeysNameTheirSessionOnly)
{
    TablePtr t(ULM_Create(10));
    ASSERT_NE(t, nullptr);
    const uint32_t a = ULM_AddUser(t.get(), "alice");
    ASSERT_NE(a, 0u);
    const std::string key = ULM_GetSessionKey(t.get(), a);
    ASSERT_EQ(key.size(), 31u);
    EXPECT_EQ(key.substr(0, 8), _id_hex(a));
    for (char c : key.substr(8)) EXPECT_NE(std::strchr(kAlphabet, c), nullptr) << c;
    // The key is made once and kept.
    EXPECT_EQ(ULM_GetSessionKey(t.get(), a), key);
    EXPECT_EQ(ULM_FindBySessionKey(t.get(), key.c_str()), a);

    // A second login of the same user is the same session, with the same key.
    EXPECT_EQ(ULM_AddUser(t.get(), "alice"), a);
    EXPECT_EQ(ULM_GetSessionKey(t.get(), a), key);
    const uint32_t b = ULM_AddUser(t.get(), "Alice");
    EXPECT_NE(b, a);

    std::string wrong = key;
    wrong[30] = wrong[30] == 'A' ? 'B' : 'A';
    const std::vector<std::string> refused = {
        wrong, key.substr(0, 30), key + "x", key.substr(0, 8), "", "zz" + key.substr(2), _id_hex(b) + key.substr(8),
    };
    for (const auto &k : refused) EXPECT_EQ(ULM_FindBySessionKey(t.get(), k.c_str()), 0u) << k;
    EXPECT_EQ(ULM_FindBySessionKey(t.get(), nullptr), 0u);
    EXPECT_EQ(ULM_FindBySessionKey(nullptr, key.c_str()), 0u);
    // A key naming a session whose key was never asked for makes that key,
    // which a guess does not match.
    EXPECT_EQ(ULM_FindBySessionKey(t.get(), (_id_hex(b) + std::string(23, 'A')).c_str()), 0u);
    EXPECT_EQ(std::strlen(ULM_GetSessionKey(t.get(), b)), 31u);

    // Logging out once ends the session for every login of that user.
    ASSERT_EQ(_ULM_DelUser(t.get(), a), 0);
    EXPECT_EQ(ULM_FindBySessionKey(t.get(), key.c_str()), 0u);
    EXPECT_EQ(ULM_GetSessionKey(t.get(), a), nullptr);
    // A new session in the same slot has another id and key.
    const uint32_t c = ULM_AddUser(t.get(), "alice");
    ASSERT_NE(c, 0u);
    EXPECT_NE(c, a);
    EXPECT_EQ(ULM_FindBySessionKey(t.get(), key.c_str()), 0u);
    EXPECT_NE(ULM_GetSessionKey(t.get(), c), key);
}

TEST(Ulm, CapacityAndNames)
{
    TablePtr t(ULM_Create(10));
    ASSERT_NE(t, nullptr);
    std::set<uint32_t> ids;
    for (int i = 0; i < 10; ++i) {
        const uint32_t id = ULM_AddUser(t.get(), ("user" + std::to_string(i)).c_str());
        ASSERT_NE(id, 0u);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(ULM_AddUser(t.get(), "eleventh"), 0u);
    // Those already in still get their session.
    EXPECT_NE(ULM_AddUser(t.get(), "user3"), 0u);
    const uint32_t first = ULM_FindUser(t.get(), "user0");
    ASSERT_EQ(_ULM_DelUser(t.get(), first), 0);
    EXPECT_NE(ULM_AddUser(t.get(), "eleventh"), 0u);

    EXPECT_EQ(ULM_AddUser(t.get(), ""), 0u);
    EXPECT_EQ(ULM_AddUser(t.get(), nullptr), 0u);
    // Names are kept to 63 characters.
    TablePtr u(ULM_Create(2));
    const std::string longname(80, 'n');
    const uint32_t l = ULM_AddUser(u.get(), longname.c_str());
    UlmUserInfo info{};
    ASSERT_EQ(ULM_GetUserInfo(u.get(), l, &info), 0);
    EXPECT_EQ(std::string(info.user), longname.substr(0, 63));
    EXPECT_GT(info.login_time, 1700000000u);

    // Walking in slot order visits each session once.
    int n = 0;
    for (uint32_t id = ULM_NextUser(t.get(), 0); id; id = ULM_NextUser(t.get(), id)) ++n;
    EXPECT_EQ(n, 10);
    EXPECT_EQ(ULM_DelAllUsers(t.get()), 0);
    EXPECT_EQ(ULM_NextUser(t.get(), 0), 0u);
    EXPECT_EQ(ULM_Create(0), nullptr);
}

TEST(Ulm, UnknownIdsAreRecorded)
{
    TablePtr t(ULM_Create(4));
    uint32_t out32 = 0;
    uintptr_t handle = 0;
    UlmUserInfo info{};
    struct Row {
        const char *function;
        int result;
    } rows[] = {
        {"_ULM_DelUser", _ULM_DelUser(t.get(), 0x10001)},
        {"ULM_GetUserInfo", ULM_GetUserInfo(t.get(), 7, &info)},
        {"ULM_SetUserCookie", ULM_SetUserCookie(t.get(), 7, "x")},
        {"_ULM_GetUserHandle", _ULM_GetUserHandle(t.get(), 7, &handle)},
        {"_ULM_SetUserFlag", _ULM_SetUserFlag(t.get(), 7, 1)},
        {"_ULM_IncUserRefNum", _ULM_IncUserRefNum(t.get(), 7)},
        {"_ULM_GetUserRefNum", _ULM_GetUserRefNum(t.get(), 7, &out32)},
        {"_ULM_SetUserKeyValue", _ULM_SetUserKeyValue(t.get(), 7, "k", "v")},
        {"_ULM_ResetTimeOut", _ULM_ResetTimeOut(t.get(), 7)},
    };
    for (const auto &row : rows) EXPECT_EQ(row.result, RC_NO_SUCH) << row.function;
    ERR_Clear();
    EXPECT_EQ(_ULM_DelUser(t.get(), 3), RC_NO_SUCH);
    EXPECT_STREQ(ERR_GetRecord()->function, "_ULM_DelUser");
    EXPECT_STREQ(ERR_GetFile(), "ulm_utl.c");
    const uint32_t id = ULM_AddUser(t.get(), "u");
    EXPECT_EQ(ULM_GetUserInfo(t.get(), id, nullptr), RC_NULL_PARAM);
    EXPECT_EQ(ULM_SetUserCookie(t.get(), id, nullptr), RC_NULL_PARAM);
    EXPECT_EQ(ULM_GetUserKeyValue(t.get(), id, "k"), nullptr);
}

TEST(Ulm, SessionDataAndReferences)
{
    TablePtr t(ULM_Create(4));
    const uint32_t id = ULM_AddUser(t.get(), "u");
    ASSERT_EQ(_ULM_SetUserKeyValue(t.get(), id, "lang", "en"), 0);
    ASSERT_EQ(_ULM_SetUserKeyValue(t.get(), id, "lang", "de"), 0);
    EXPECT_STREQ(ULM_GetUserKeyValue(t.get(), id, "lang"), "de");
    EXPECT_EQ(ULM_GetUserKeyValue(t.get(), id, "Lang"), nullptr);
    ASSERT_EQ(_ULM_SetUserHandle(t.get(), id, 0x1234), 0);
    ASSERT_EQ(_ULM_SetUserFlag(t.get(), id, 9), 0);
    uintptr_t h = 0;
    uint32_t f = 0;
    EXPECT_EQ(_ULM_GetUserHandle(t.get(), id, &h), 0);
    EXPECT_EQ(_ULM_GetUserFlag(t.get(), id, &f), 0);
    EXPECT_EQ(h, 0x1234u);
    EXPECT_EQ(f, 9u);
    // A replaced key is what the session is found by, cut to 31 characters.
    ASSERT_EQ(ULM_SetUserCookie(t.get(), id, (_id_hex(id) + std::string(40, 'k')).c_str()), 0);
    EXPECT_EQ(ULM_FindBySessionKey(t.get(), (_id_hex(id) + std::string(23, 'k')).c_str()), id);

    ASSERT_EQ(_ULM_SetMaxUserRefNum(t.get(), id, 2), 0);
    EXPECT_EQ(_ULM_IncUserRefNum(t.get(), id), 0);
    EXPECT_EQ(_ULM_IncUserRefNum(t.get(), id), 0);
    EXPECT_EQ(_ULM_IncUserRefNum(t.get(), id), RC_FULL);
    uint32_t refs = 0;
    EXPECT_EQ(_ULM_GetUserRefNum(t.get(), id, &refs), 0);
    EXPECT_EQ(refs, 2u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(_ULM_DecUserRefNum(t.get(), id), 0);
    EXPECT_EQ(_ULM_GetUserRefNum(t.get(), id, &refs), 0);
    EXPECT_EQ(refs, 0u);
    // The key-value list goes with the session (the sanitizer checks).
}

std::vector<uint32_t> g_deleted;
void _on_delete(UlmTable *, uint32_t id) { g_deleted.push_back(id); }

TEST(Ulm, TicksCountDownIdleSessions)
{
    TablePtr t(ULM_Create(4));
    ASSERT_EQ(ULM_SetTimeOut(t.get(), 3), 0);
    EXPECT_EQ(ULM_GetTimeOut(t.get()), 3u);
    ULM_SetDelCallback(t.get(), _on_delete);
    g_deleted.clear();
    const uint32_t idle = ULM_AddUser(t.get(), "idle");
    const uint32_t busy = ULM_AddUser(t.get(), "busy");
    const uint32_t held = ULM_AddUser(t.get(), "held");
    _ULM_IncUserRefNum(t.get(), busy);
    _ULM_StopTimeOut(t.get(), held);
    EXPECT_EQ(ULM_Tick(t.get()), -1);
    EXPECT_EQ(ULM_Tick(t.get()), -1);
    EXPECT_TRUE(g_deleted.empty());
    ULM_Tick(t.get());
    EXPECT_EQ(g_deleted, std::vector<uint32_t>{idle});
    EXPECT_EQ(ULM_GetUser(t.get(), idle), nullptr);

    // Dropping the last reference restarts the count-down (mode 0); a
    // started session counts from the beginning.
    _ULM_DecUserRefNum(t.get(), busy);
    _ULM_StartTimeOut(t.get(), held);
    ULM_Tick(t.get());
    ULM_Tick(t.get());
    EXPECT_EQ(g_deleted.size(), 1u);
    ULM_Tick(t.get());
    EXPECT_EQ(g_deleted.size(), 3u);

    // Mode 1 counts referenced sessions down too.
    ULM_SetTimeOutMode(t.get(), 1);
    ULM_SetTimeOut(t.get(), 1);
    const uint32_t ref = ULM_AddUser(t.get(), "ref");
    _ULM_IncUserRefNum(t.get(), ref);
    ULM_StopAllTimeOut(t.get());
    ULM_Tick(t.get());
    EXPECT_NE(ULM_GetUser(t.get(), ref), nullptr);
    ULM_StartAllTimeOut(t.get());
    ULM_Tick(t.get());
    EXPECT_EQ(ULM_GetUser(t.get(), ref), nullptr);
    EXPECT_EQ(g_deleted.back(), ref);
}

}  // namespace
