#include "sys/secrets.h"

#include "base/err_utl.h"
#include "crypto_test_util.h"
#include "base/mem_alloc.h"
#include "sys/file_utl.h"
#include "sys/passwd.h"
#include "sys/self_cert.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/secrets_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { FILE_DelDir(path.c_str()); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

void _write(const std::string &path, const std::string &text)
{
    ASSERT_EQ(FILE_WriteFileAtomic(path.c_str(), text.data(), text.size(), FILE_ATOMIC_MKDIRS), 0);
}

std::string _read(const std::string &path)
{
    FileMem m{};
    if (FILE_MemByTextFile(path.c_str(), &m) != 0) return "<none>";
    std::string s(m.data, m.size);
    MEM_Free(m.data, "t", 0);
    return s;
}

mode_t _mode(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string _key_hex() { return PW_GetKey() ? T_Hex(PW_GetKey(), 32) : "<unset>"; }
std::string _iv_hex() { return PW_GetIv() ? T_Hex(PW_GetIv(), 16) : "<unset>"; }
std::string _p12()
{
    SelfCertParam p;
    SelfCert_GetDefaultParam(&p);
    return p.p12_password;
}

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kIv = "0f0e0d0c0b0a09080706050403020100";

void _reset() { PW_ClearKey(); }

}  // namespace

TEST(Secrets, GeneratedOnceAndKept)
{
    _reset();
    TempDir dir;
    const std::string store = dir / "conf_dft/secrets.ini";
    ASSERT_EQ(SECRETS_Load((dir / "config.ini").c_str(), store.c_str()), 0);
    const std::string key = _key_hex(), iv = _iv_hex(), p12 = _p12();
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(p12.size(), 20u);
    EXPECT_EQ(_mode(store), 0600u);
    EXPECT_EQ(_mode(dir / "conf_dft"), 0700u);
    EXPECT_EQ(_read(store),
              "[secrets]\r\npasswd_key=" + key + "\r\npasswd_iv=" + iv + "\r\np12_password=" + p12 + "\r\n");

    // The next start finds the same values and leaves the store alone.
    _reset();
    ASSERT_EQ(SECRETS_Load((dir / "config.ini").c_str(), store.c_str()), 0);
    EXPECT_EQ(_key_hex(), key);
    EXPECT_EQ(_iv_hex(), iv);
    EXPECT_EQ(_p12(), p12);

    // Another installation gets other values.
    TempDir other;
    ASSERT_EQ(SECRETS_Load(nullptr, (other / "s.ini").c_str()), 0);
    EXPECT_NE(_key_hex(), key);
}

TEST(Secrets, SettingsWinAndOnlyMissingKeysAreGenerated)
{
    _reset();
    TempDir dir;
    const std::string config = dir / "config.ini", store = dir / "secrets.ini";
    _write(config, "[other]\r\npasswd_key=ffff\r\n[secrets]\r\npasswd_key = " + kKey + "\r\n");
    ASSERT_EQ(SECRETS_Load(config.c_str(), store.c_str()), 0);
    EXPECT_EQ(_key_hex(), kKey);
    std::string s = _read(store);
    EXPECT_EQ(s.find("passwd_key"), std::string::npos);
    EXPECT_NE(s.find("passwd_iv="), std::string::npos);
    EXPECT_NE(s.find("p12_password="), std::string::npos);

    // With all three in the settings no store is written.
    _write(config, "[secrets]\npasswd_key=" + kKey + "\npasswd_iv=" + kIv + "\np12_password=one\n");
    TempDir clean;
    ASSERT_EQ(SECRETS_Load(config.c_str(), (clean / "secrets.ini").c_str()), 0);
    EXPECT_EQ(_key_hex(), kKey);
    EXPECT_EQ(_iv_hex(), kIv);
    EXPECT_EQ(_p12(), "one");
    EXPECT_FALSE(FILE_IsFileExist((clean / "secrets.ini").c_str()));
}

TEST(Secrets, MalformedValuesInstallNothing)
{
    TempDir dir;
    const std::string config = dir / "config.ini";
    const std::string cases[] = {
        "passwd_key=" + kKey.substr(1),         // 63 digits
        "passwd_key=" + kKey + "0",             // 65 digits
        "passwd_key=" + kKey.substr(2) + "zz",  // not hex
        "passwd_iv=" + kIv + kIv,               // too long
        "p12_password=123456789012345678901",   // 21 characters
        "p12_password=",                        // empty
    };
    for (const auto &line : cases) {
        _reset();
        _write(config, "[secrets]\r\n" + line + "\r\n");
        EXPECT_EQ(SECRETS_Load(config.c_str(), (dir / "s.ini").c_str()), RC_BAD_PARAMS) << line;
        EXPECT_EQ(PW_GetKey(), nullptr);
        // The key is named, the value never.
        const std::string info = ERR_GetInfo();
        EXPECT_NE(info.find(line.substr(0, line.find('='))), std::string::npos);
        const std::string value = line.substr(line.find('=') + 1);
        if (!value.empty()) {
            EXPECT_EQ(info.find(value), std::string::npos);
        }
        EXPECT_FALSE(FILE_IsFileExist((dir / "s.ini").c_str()));
    }
    // A broken store is an error too, not a reason to make new keys.
    _reset();
    _write(dir / "s.ini", "[secrets]\r\npasswd_key=nothex\r\n");
    EXPECT_EQ(SECRETS_Load((dir / "none.ini").c_str(), (dir / "s.ini").c_str()), RC_BAD_PARAMS);
    EXPECT_EQ(_read(dir / "s.ini"), "[secrets]\r\npasswd_key=nothex\r\n");
}

TEST(Secrets, UnstorableKeysAreNotUsed)
{
    _reset();
    TempDir dir;
    _write(dir / "plain", "x");
    EXPECT_LT(SECRETS_Load((dir / "none.ini").c_str(), (dir / "plain/sub/secrets.ini").c_str()), 0);
    EXPECT_EQ(PW_GetKey(), nullptr);
}

TEST(Secrets, LoosePermissionsOnTheStoreAreTightened)
{
    _reset();
    TempDir dir;
    const std::string store = dir / "secrets.ini";
    _write(store, "[secrets]\r\npasswd_key=" + kKey + "\r\npasswd_iv=" + kIv + "\r\np12_password=abc\r\n");
    ASSERT_EQ(chmod(store.c_str(), 0644), 0);
    ASSERT_EQ(SECRETS_Load((dir / "none.ini").c_str(), store.c_str()), 0);
    EXPECT_EQ(_mode(store), 0600u);
    EXPECT_EQ(_key_hex(), kKey);
    EXPECT_EQ(_p12(), "abc");
}

TEST(Secrets, SectionReaderRules)
{
    TempDir dir;
    const std::string path = dir / "config.ini";
    _write(path, "passwd_key=before-any-section\r\n"
                 "# passwd_iv=comment\r\n"
                 "[vtimer]\r\ncapacity=1\r\n"
                 "[ secrets ]\r\n"
                 "passwd_iv = a=b \r\n"
                 "passwd_iv=second\r\n"
                 "   [inner]2\r\n"
                 "   p12_password=nested\r\n"
                 "[secrets]\r\n"
                 "p12_password=second-section\r\n"
                 "key_lf=lf-only\n");
    const struct {
        const char *section, *key;
        int rc;
        const char *value;
    } cases[] = {
        {"secrets", "passwd_iv", 0, "a=b"},   // trimmed, first '=' splits, first key wins
        {"secrets", "passwd_key", -2, ""},    // lines before any section are dropped
        {"secrets", "p12_password", -2, ""},  // nested and second sections are not read
        {"vtimer", "capacity", 0, "1"},
        {"inner", "p12_password", -2, ""},  // nested headers are not top-level
        {"missing", "x", -2, ""},
    };
    for (const auto &c : cases) {
        char out[64] = "";
        EXPECT_EQ(SECRETS_ReadKey(path.c_str(), c.section, c.key, out, sizeof(out)), c.rc) << c.key;
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.value) << c.key;
        }
    }
    char small[3];
    EXPECT_EQ(SECRETS_ReadKey(path.c_str(), "secrets", "passwd_iv", small, sizeof(small)), RC_FULL);
    EXPECT_STREQ(small, "a=");
    EXPECT_EQ(SECRETS_ReadKey((dir / "none").c_str(), "secrets", "x", small, sizeof(small)), RC_NO_SUCH);
}

TEST(Secrets, LookupInterface)
{
    _reset();
    TempDir dir;
    auto lookup = [](const char *key, const char **value, void *) -> int {
        if (std::strcmp(key, "passwd_key") == 0) {
            *value = kKey.c_str();
            return 0;
        }
        if (std::strcmp(key, "passwd_iv") == 0) {
            *value = kIv.c_str();
            return 0;
        }
        return -2;
    };
    ASSERT_EQ(SECRETS_LoadWith(lookup, nullptr, (dir / "s.ini").c_str()), 0);
    EXPECT_EQ(_key_hex(), kKey);
    EXPECT_EQ(_iv_hex(), kIv);
    EXPECT_EQ(_p12().size(), 20u);
}
