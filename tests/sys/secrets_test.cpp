/*
 * Exercises loading four values (passwd_key, passwd_iv, p12_password, scramble_key) from settings
 * or from a store file, with those found in neither generated and saved to the store. The tests
 * write both files as plain text into a temporary directory, call the loader, and judge the
 * outcome by the getters of the modules that receive the values, by the store's text and mode, and
 * by the error information. Installed values are process-wide, so a test that expects no key
 * clears it before loading.
 */
#include "sys/secrets.h"

#include "common/temp_dir.h"
#include "base/err_utl.h"
#include "crypto_test_util.h"
#include "base/mem_alloc.h"
#include "sys/file_utl.h"
#include "sys/passwd.h"
#include "sys/self_cert.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Returns void because ASSERT_EQ needs that. A failed write ends only this helper; the calling
// test runs on with the failure recorded.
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

// Keeps the permission bits and drops the file type. A path that cannot be examined gives 0, so it
// fails a comparison with 0600 or 0700.
mode_t _mode(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string _key_hex() { return PW_GetKey() ? T_Hex(PW_GetKey(), 32) : "<unset>"; }
std::string _iv_hex() { return PW_GetIv() ? T_Hex(PW_GetIv(), 16) : "<unset>"; }
// The password has no getter of its own here: it is observed as the default that SelfCert fills
// into a fresh parameter block.
std::string _p12()
{
    SelfCertParam p;
    SelfCert_GetDefaultParam(&p);
    return p.p12_password;
}

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kIv = "0f0e0d0c0b0a09080706050403020100";
const std::string kScramble = "a0a1a2a3a4a5a6a7a8a9aaabac";

// The installed scramble key in hex and whether it was generated.
std::string _scramble(int *generated = nullptr)
{
    uint8_t k[SECRETS_SCRAMBLE_KEY_BYTES];
    int g = -1;
    if (SECRETS_GetScrambleKey(k, &g) != 0) return "<unset>";
    if (generated) *generated = g;
    return T_Hex(k, sizeof(k));
}

// Without this, a key installed by an earlier load in the same process could satisfy a check, or
// break one that expects nullptr.
void _reset() { PW_ClearKey(); }

}  // namespace

TEST(Secrets, GeneratedOnceAndKept)
{
    _reset();
    TempDir dir;
    const std::string store = dir / "conf_dft/secrets.ini";
    // Neither config.ini nor conf_dft exists yet. Missing settings are no error, and the loader
    // has to create the directory itself, with the 0700 checked below.
    ASSERT_EQ(SECRETS_Load((dir / "config.ini").c_str(), store.c_str()), 0);
    int generated = 0;
    const std::string key = _key_hex(), iv = _iv_hex(), p12 = _p12(), scramble = _scramble(&generated);
    // Hex doubles the byte count: 32 key bytes give 64 digits and 13 scramble bytes give 26. The
    // password is plain text of 20 characters, the longest length accepted, since 21 are refused
    // further down.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(p12.size(), 20u);
    EXPECT_EQ(scramble.size(), 26u);
    EXPECT_EQ(generated, 1);
    EXPECT_EQ(_mode(store), 0600u);
    EXPECT_EQ(_mode(dir / "conf_dft"), 0700u);
    EXPECT_EQ(_read(store), "[secrets]\r\npasswd_key=" + key + "\r\npasswd_iv=" + iv + "\r\np12_password=" + p12 +
                                "\r\nscramble_key=" + scramble + "\r\n");

    // The next start finds the same values and leaves the store alone.
    _reset();
    ASSERT_EQ(SECRETS_Load((dir / "config.ini").c_str(), store.c_str()), 0);
    EXPECT_EQ(_key_hex(), key);
    EXPECT_EQ(_iv_hex(), iv);
    EXPECT_EQ(_p12(), p12);
    EXPECT_EQ(_scramble(&generated), scramble);
    // Still 1 although this load only read the value: the flag marks a key that came by way of the
    // store, while one from the settings gives 0.
    EXPECT_EQ(generated, 1);
    EXPECT_EQ(_mode(store), 0600u);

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
    // The first passwd_key sits in a foreign section and is too short to be valid, so reading it
    // by mistake would fail the load. The spaces around the second '=' must be trimmed.
    _write(config, "[other]\r\npasswd_key=ffff\r\n[secrets]\r\npasswd_key = " + kKey + "\r\n");
    ASSERT_EQ(SECRETS_Load(config.c_str(), store.c_str()), 0);
    EXPECT_EQ(_key_hex(), kKey);
    std::string s = _read(store);
    // A value supplied by the settings is not copied into the store; only the other keys are
    // written there.
    EXPECT_EQ(s.find("passwd_key"), std::string::npos);
    EXPECT_NE(s.find("passwd_iv="), std::string::npos);
    EXPECT_NE(s.find("p12_password="), std::string::npos);

    // With all four in the settings no store is written.
    _write(config, "[secrets]\npasswd_key=" + kKey + "\npasswd_iv=" + kIv +
                       "\np12_password=one\nscramble_key=" + kScramble + "\n");
    TempDir clean;
    ASSERT_EQ(SECRETS_Load(config.c_str(), (clean / "secrets.ini").c_str()), 0);
    EXPECT_EQ(_key_hex(), kKey);
    EXPECT_EQ(_iv_hex(), kIv);
    EXPECT_EQ(_p12(), "one");
    int generated = -1;
    EXPECT_EQ(_scramble(&generated), kScramble);
    EXPECT_EQ(generated, 0);
    EXPECT_FALSE(FILE_IsFileExist((clean / "secrets.ini").c_str()));
}

TEST(Secrets, MalformedValuesInstallNothing)
{
    TempDir dir;
    const std::string config = dir / "config.ini";
    // Each entry is the only line of its section, so the load can fail only because of that value.
    // The lengths sit one off the limits where possible: 63 and 65 digits around 64, 25 and 27
    // around 26, 21 characters against 20.
    const std::string cases[] = {
        "passwd_key=" + kKey.substr(1),         // 63 digits
        "passwd_key=" + kKey + "0",             // 65 digits
        "passwd_key=" + kKey.substr(2) + "zz",  // not hex
        "passwd_iv=" + kIv + kIv,               // too long
        "p12_password=123456789012345678901",   // 21 characters
        "p12_password=",                        // empty
        "scramble_key=" + kScramble.substr(1),  // 25 digits
        "scramble_key=" + kScramble + "0",      // 27 digits
        "scramble_key=" + kScramble.substr(2) + "xy",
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
        // Searching for an empty string succeeds at position 0, so the check would fail for the
        // empty password whatever the message says.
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
    // The store path leads through the regular file "plain", so its directory cannot be created,
    // whatever rights the process has. Keys that would be lost at the next start must give an
    // error and not be installed.
    EXPECT_LT(SECRETS_Load((dir / "none.ini").c_str(), (dir / "plain/sub/secrets.ini").c_str()), 0);
    EXPECT_EQ(PW_GetKey(), nullptr);
}

TEST(Secrets, LoosePermissionsOnTheStoreAreTightened)
{
    _reset();
    TempDir dir;
    const std::string store = dir / "secrets.ini";
    _write(store, "[secrets]\r\npasswd_key=" + kKey + "\r\npasswd_iv=" + kIv + "\r\np12_password=abc\r\n");
    // Set explicitly, because the mode a new file gets depends on the writer and the umask.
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
    // The header "[ secrets ]" is matched with its blanks trimmed. The indented "[inner]2" opens a
    // nested part, so the p12_password after it belongs neither to "secrets" nor to a top-level
    // "inner".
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
    // "a=b" needs 4 bytes with its terminator. With 3, the call reports RC_FULL but still leaves
    // the terminated beginning "a=".
    EXPECT_EQ(SECRETS_ReadKey(path.c_str(), "secrets", "passwd_iv", small, sizeof(small)), RC_FULL);
    EXPECT_STREQ(small, "a=");
    EXPECT_EQ(SECRETS_ReadKey((dir / "none").c_str(), "secrets", "x", small, sizeof(small)), RC_NO_SUCH);
}

TEST(Secrets, LookupInterface)
{
    _reset();
    TempDir dir;
    // Stands in for a settings file: 0 with the value set means found, -2 means absent. The
    // pointers stay valid after the return because they refer to file-level strings. With two keys
    // answered, the password has to be generated.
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

TEST(Secrets, UnrecognisedStoreIsRefusedAndKept)
{
    TempDir dir;
    const std::string store = dir / "secrets.ini";
    const std::string valid = "[secrets]\r\npasswd_key=" + kKey + "\r\n";
    const struct {
        std::string text;
        int line;
    } cases[] = {
        {"this is not a key store\n", 1},
        {"[secret]\r\npasswd_key=" + kKey + "\r\n", 1},                // mistyped section
        {"[secrets]\r\npasswd_kye=" + kKey + "\r\n", 2},               // mistyped key
        {"passwd_key=" + kKey + "\r\n[secrets]\r\n", 1},               // outside the section
        {valid + "[other]\r\nx=1\r\n", 3},                             // a second section
        {valid + "passwd_key=" + kKey + "\r\n", 3},                    // a key twice
        {"[secrets]\r\n" + std::string("\0\x01\x02", 3) + "\r\n", 1},  // binary
    };
    for (const auto &c : cases) {
        _reset();
        _write(store, c.text);
        EXPECT_EQ(SECRETS_Load((dir / "none.ini").c_str(), store.c_str()), RC_PARSE_FAILED) << c.text;
        EXPECT_EQ(PW_GetKey(), nullptr);
        EXPECT_EQ(_read(store), c.text);
        const std::string info = ERR_GetInfo();
        EXPECT_NE(info.find(store + " line " + std::to_string(c.line) + " "), std::string::npos) << info;
    }
    // Comments and blank lines are the loader's own kind of content; an
    // empty store just gets its keys.
    _reset();
    _write(store, "# kept by hand\r\n\r\n" + valid);
    ASSERT_EQ(SECRETS_Load((dir / "none.ini").c_str(), store.c_str()), 0);
    EXPECT_EQ(_key_hex(), kKey);
    _write(store, "");
    // The key is still installed from the load before, yet the empty store must receive a
    // passwd_key line: what the process already holds does not count as a source.
    ASSERT_EQ(SECRETS_Load((dir / "none.ini").c_str(), store.c_str()), 0);
    EXPECT_NE(_read(store).find("passwd_key="), std::string::npos);
}

TEST(Secrets, MalformedSettingNamesTheSettingsFile)
{
    _reset();
    TempDir dir;
    const std::string config = dir / "config.ini";
    _write(config, "[secrets]\r\npasswd_iv=short\r\n");
    EXPECT_EQ(SECRETS_Load(config.c_str(), (dir / "s.ini").c_str()), RC_BAD_PARAMS);
    EXPECT_NE(std::string(ERR_GetInfo()).find("passwd_iv in " + config), std::string::npos) << ERR_GetInfo();
    auto lookup = [](const char *key, const char **value, void *) -> int {
        *value = "short";
        // The value is set even for keys reported absent, so the loader has to go by the return
        // code.
        return std::strcmp(key, "passwd_iv") == 0 ? 0 : -2;
    };
    EXPECT_EQ(SECRETS_LoadWith(lookup, nullptr, (dir / "s.ini").c_str()), RC_BAD_PARAMS);
    // A lookup carries no path, so the message falls back to the plain name config.ini.
    EXPECT_NE(std::string(ERR_GetInfo()).find("passwd_iv in config.ini"), std::string::npos) << ERR_GetInfo();
}

TEST(Secrets, ProcessesStartingTogetherShareOneSetOfKeys)
{
    TempDir dir;
    const std::string store = dir / "conf_dft/secrets.ini";
    // Every writer lingers with its finished temporary, so all of them are
    // inside the window where a plain rename lets the last one win.
    FILE_SetAtomicHook(
        [](int step, void *) -> int {
            // The pause is 100 ms per writer. The hook is set before the forks, so each child
            // inherits it; clearing it in the parent later does not affect them.
            if (step == FILE_ATOMIC_STEP_SYNCED) usleep(100000);
            return 0;
        },
        nullptr);
    constexpr int kProcs = 6;
    int go[2], out[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t pids[kProcs];
    for (int i = 0; i < kProcs; i++) {
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            // The read below ends only when the last write end is closed. A child that kept its
            // own copy would wait for itself forever.
            close(go[1]);
            char c;
            (void)!read(go[0], &c, 1);  // released all at once when the pipe closes
            _reset();
            std::string line = "fail\n";
            // A line is at most 65 bytes, below the size up to which pipe writes are atomic, so
            // lines of different children cannot mix.
            if (SECRETS_Load((dir / "none.ini").c_str(), store.c_str()) == 0) line = _key_hex() + "\n";
            (void)!write(out[1], line.data(), line.size());
            // Leaves without running destructors or the test framework's exit path; otherwise a
            // child could remove the temporary directory the others still use.
            _exit(0);
        }
    }
    FILE_SetAtomicHook(nullptr, nullptr);
    close(go[0]);
    close(go[1]);
    // The parent's write end must go before the read loop, which ends only once every writer has
    // closed the pipe.
    close(out[1]);
    std::string all;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) all.append(buf, static_cast<size_t>(n));
    close(out[0]);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    std::vector<std::string> keys;
    for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1)
        keys.push_back(all.substr(pos, nl - pos));
    // A child that failed still contributes a line, "fail". It passes this count but is caught
    // below, as no such key is in the store.
    ASSERT_EQ(keys.size(), static_cast<size_t>(kProcs)) << all;
    const std::string stored = _read(store);
    for (const auto &k : keys) {
        EXPECT_EQ(k, keys[0]);
        EXPECT_NE(stored.find("passwd_key=" + k + "\r\n"), std::string::npos) << k;
    }
    // No temporary is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "conf_dft"), {}), 1);
}
