#include "sys/secrets.h"

#include "base/data2hex_utl.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/random_utl.h"
#include "sys/file_utl.h"
#include "sys/passwd.h"
#include "sys/self_cert.h"

#include <openssl/crypto.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *kSection = "secrets";
constexpr const char *kDefaultConfig = "config.ini";
constexpr const char *kDefaultStore = "conf_dft/secrets.ini";
constexpr uint32_t kP12Random = 10;  // bytes: 20 hex characters

// The keys: name (in the settings and the store), form and size of a
// generated value. A key is added with one line here (and wherever its value
// is installed, at the end of SECRETS_LoadWith).
struct KeySpec {
    const char *name;
    uint32_t hex_digits;    // exact length in hex digits; 0: text of 1 to 20 characters
    uint32_t random_bytes;  // a generated value: this many random bytes as hex
};
constexpr KeySpec kKeys[] = {
    {"passwd_key", 2 * PW_KEY_BYTES, PW_KEY_BYTES},
    {"passwd_iv", 2 * PW_IV_BYTES, PW_IV_BYTES},
    {"p12_password", 0, kP12Random},
    {"scramble_key", 2 * SECRETS_SCRAMBLE_KEY_BYTES, SECRETS_SCRAMBLE_KEY_BYTES},
};
constexpr int SK_COUNT = static_cast<int>(sizeof(kKeys) / sizeof(kKeys[0]));
constexpr uint32_t kMaxRandom = 32;  // bytes of the largest generated value

constexpr int _index(std::string_view name)
{
    for (int k = 0; k < SK_COUNT; k++)
        if (name == kKeys[k].name) return k;
    return -1;
}
constexpr int SK_KEY = _index("passwd_key");
constexpr int SK_IV = _index("passwd_iv");
constexpr int SK_P12 = _index("p12_password");
constexpr int SK_SCRAMBLE = _index("scramble_key");

// The installed scramble key; written once by a successful load.
constinit uint8_t g_scramble[SECRETS_SCRAMBLE_KEY_BYTES]{};
constinit std::atomic<int> g_scramble_state{0};  // 0 none, 1 from the settings, 2 generated

constexpr uint32_t kValueSize = 72;  // the longest value, 64 digits, and room to spot an overlong one
static_assert(2 * kMaxRandom < kValueSize);

// The values being assembled; cleared on the way out.
struct Values {
    char text[SK_COUNT][kValueSize];
    bool from_store[SK_COUNT];
    bool present[SK_COUNT];
    ~Values() { OPENSSL_cleanse(text, sizeof(text)); }
};

bool _blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view _trim(std::string_view s)
{
    while (!s.empty() && _blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && _blank(s.back())) s.remove_suffix(1);
    return s;
}

// Looks up key in the first top-level [section] of text, as the section
// file reader takes lines: trimmed, '#' lines skipped, headers "[name]" or
// "[name]1" at the top level, "[name]N" deeper, key lines split at the
// first '='; the first key of a name wins.
bool _find_key(std::string_view text, std::string_view section, std::string_view key, std::string_view *value)
{
    enum { BEFORE, INSIDE, NESTED } state = BEFORE;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = _trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string_view::npos) continue;
            std::string_view depth = line.substr(close + 1);
            const bool top = depth.empty() || depth == "1";
            if (state == INSIDE && top) return false;  // past the first such section
            if (state == BEFORE && top && _trim(line.substr(1, close - 1)) == section) {
                state = INSIDE;
            } else if (state == INSIDE) {
                state = NESTED;  // keys of a nested section are not ours
            } else if (state == NESTED && top) {
                return false;
            }
            continue;
        }
        if (state != INSIDE) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || _trim(line.substr(0, eq)) != key) continue;
        *value = _trim(line.substr(eq + 1));
        return true;
    }
    return false;
}

constexpr const char *kFile = "secrets.c";

struct SecretsWhy {
    char text[200];
};

// What is wrong with which key in which file; warned about as it is built, since a daemon that
// cannot keep its keys must say so on the console and not only in the record.
SecretsWhy _warn_why(const char *what, const char *key, const char *path)
{
    SecretsWhy w;
    std::snprintf(w.text, sizeof(w.text), "%s %s in %s", what, key, path);
    BS_WARN("%s", w.text);
    return w;
}

bool _is_hex(const char *s, size_t n)
{
    if (std::strlen(s) != n) return false;
    for (size_t i = 0; i < n; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f') || (s[i] >= 'A' && s[i] <= 'F')))
            return false;
    return true;
}

bool _valid(int k, const char *v)
{
    if (kKeys[k].hex_digits) return _is_hex(v, kKeys[k].hex_digits);
    const size_t n = std::strlen(v);
    return n > 0 && n < SELFCERT_P12_PASSWORD_SIZE;
}

void _generate(int k, char *out)
{
    uint8_t raw[kMaxRandom];
    const uint32_t n = kKeys[k].random_bytes;
    static_assert(sizeof(raw) >= kMaxRandom);
    RANDOM_FillBytes(raw, n);
    DH_Data2HexStr(raw, n, out);
    OPENSSL_cleanse(raw, sizeof(raw));
}

// Whether a store holds only what this loader writes: blank lines, '#'
// comments, the "[secrets]" header and, below it, known keys once each.
// Anything else (another file put there by mistake, a mistyped section or
// key name) must not be overwritten with new keys. 0, or the number of the
// first line that is not recognised.
uint32_t _unrecognised_line(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) return 1;
    bool inside = false;
    bool seen[SK_COUNT] = {};
    for (uint32_t lineno = 1; !text.empty(); lineno++) {
        const size_t nl = text.find('\n');
        const std::string_view line = _trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            if (inside || line.back() != ']' || _trim(line.substr(1, line.size() - 2)) != kSection) return lineno;
            inside = true;
            continue;
        }
        const size_t eq = line.find('=');
        const int k = eq == std::string_view::npos ? -1 : _index(_trim(line.substr(0, eq)));
        if (!inside || k < 0 || seen[k]) return lineno;
        seen[k] = true;
    }
    return 0;
}

// A section file in memory and room for one value taken from it.
struct FileLookup {
    FileMem file;
    char value[kValueSize + 1];
    ~FileLookup()
    {
        OPENSSL_cleanse(value, sizeof(value));
        if (!file.data) return;
        OPENSSL_cleanse(file.data, file.size);
        MEM_FREE(file.data);
    }
};

int _file_lookup(const char *key, const char **value, void *user)
{
    auto *f = static_cast<FileLookup *>(user);
    std::string_view v;
    if (!f->file.data || !_find_key(std::string_view(f->file.data, f->file.size), kSection, key, &v)) return RC_NO_SUCH;
    // Copied with one character more than any valid value, so that an
    // overlong one is still seen as such.
    const size_t n = v.size() < kValueSize ? v.size() : kValueSize;
    std::memcpy(f->value, v.data(), n);
    f->value[n] = '\0';
    *value = f->value;
    return 0;
}

// Takes the value of a lookup into vals, checking it: 0, 1 when absent, or -13.
int _take(SecretsLookupFunc lookup, void *user, int k, Values *vals, const char *where)
{
    const char *v = nullptr;
    if (!lookup || lookup(kKeys[k].name, &v, user) != 0 || !v) return 1;
    if (std::strlen(v) >= kValueSize || !_valid(k, v))
        return ERR_FAIL(RC_BAD_PARAMS, _warn_why("malformed", kKeys[k].name, where).text, kFile);
    std::snprintf(vals->text[k], kValueSize, "%s", v);
    vals->present[k] = true;
    return 0;
}

}  // namespace

int SECRETS_ReadKey(const char *path, const char *section, const char *key, char *out, uint32_t size)
{
    if (!path || !section || !key || !out || size == 0) return RC_NULL_PARAM;
    FileMem file{};
    if (FILE_MemByTextFile(path, &file) != 0) return RC_NO_SUCH;
    std::string_view v;
    int rc = RC_NO_SUCH;
    if (_find_key(std::string_view(file.data, file.size), section, key, &v)) {
        const size_t n = v.size() < size - 1 ? v.size() : size - 1;
        std::memcpy(out, v.data(), n);
        out[n] = '\0';
        rc = v.size() < size ? 0 : RC_FULL;
    }
    OPENSSL_cleanse(file.data, file.size);
    MEM_FREE(file.data);
    return rc;
}

namespace {

// Reads the store into stored: 0 (also when it is absent: *have false), or
// a failure that has been warned about.
int _read_store(const char *store_path, Values *stored, bool *have)
{
    FileLookup store{};
    // Missing is normal on a first start; present but unreadable is not,
    // since making new keys would orphan everything stored so far.
    *have = FILE_IsFileExist(store_path);
    if (!*have) return 0;
    struct stat st;
    if (stat(store_path, &st) != 0 || !S_ISREG(st.st_mode))
        return ERR_FAIL(RC_WRONG_FILE, _warn_why("not a regular file:", "the store", store_path).text, kFile);
    if (FILE_MemByTextFile(store_path, &store.file) != 0)
        return ERR_FAIL(RC_CANNOT_OPEN, _warn_why("cannot read", "the store", store_path).text, kFile);
    if (const uint32_t bad = _unrecognised_line(std::string_view(store.file.data, store.file.size))) {
        char info[200];
        std::snprintf(info, sizeof(info),
                      "%s line %u is not a key of section [%s]: the file is kept, correct or remove it", store_path,
                      bad, kSection);
        BS_WARN("%s", info);
        return ERR_FAIL(RC_PARSE_FAILED, info, kFile);
    }
    for (int k = 0; k < SK_COUNT; k++) {
        const int rc = _take(_file_lookup, &store, k, stored, store_path);
        if (rc < 0) return rc;
    }
    return 0;
}

int _load(SecretsLookupFunc lookup, void *user, const char *settings_name, const char *store_path)
{
    if (!store_path) store_path = kDefaultStore;
    Values vals{};
    for (int k = 0; k < SK_COUNT; k++) {
        int rc = _take(lookup, user, k, &vals, settings_name);
        if (rc < 0) return rc;
    }

    // Two processes starting at once without a store must end with one set
    // of keys: a new store is published only where none exists, and the one
    // that loses reads what the winner published.
    bool have_store = false;
    for (int attempt = 0;; attempt++) {
        Values stored{};
        if (int rc = _read_store(store_path, &stored, &have_store); rc != 0) return rc;
        bool store_dirty = false;
        for (int k = 0; k < SK_COUNT; k++) {
            if (vals.present[k] || stored.present[k]) continue;  // the settings win
            _generate(k, stored.text[k]);
            stored.present[k] = true;
            store_dirty = true;
        }
        if (store_dirty) {
            char text[1024];
            int n = std::snprintf(text, sizeof(text), "[%s]\r\n", kSection);
            for (int k = 0; k < SK_COUNT; k++)
                if (stored.present[k])
                    n += std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%s=%s\r\n", kKeys[k].name,
                                       stored.text[k]);
            const unsigned flags =
                FILE_ATOMIC_MKDIRS | FILE_ATOMIC_SECRET | (have_store ? 0u : unsigned{FILE_ATOMIC_EXCL});
            int rc = FILE_WriteFileAtomic(store_path, text, static_cast<uint64_t>(n), flags);
            OPENSSL_cleanse(text, sizeof(text));
            if (rc == RC_ALREADY_EXIST && attempt < 3) continue;
            if (rc != 0) return ERR_FAIL(rc, _warn_why("cannot store", "generated keys", store_path).text, kFile);
        } else if (have_store) {
            // A store left readable by others by some earlier hand is tightened.
            struct stat st;
            if (stat(store_path, &st) == 0 && (st.st_mode & 077)) FILE_Chmod(store_path, st.st_mode & 0700);
        }
        for (int k = 0; k < SK_COUNT; k++)
            if (!vals.present[k]) std::memcpy(vals.text[k], stored.text[k], kValueSize);
        break;
    }

    uint8_t key[PW_KEY_BYTES], iv[PW_IV_BYTES];
    DH_Hex2Data(vals.text[SK_KEY], 2 * PW_KEY_BYTES, key);
    DH_Hex2Data(vals.text[SK_IV], 2 * PW_IV_BYTES, iv);
    PW_SetKey(key, iv);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    SelfCert_SetDefaultPassword(vals.text[SK_P12]);
    DH_Hex2Data(vals.text[SK_SCRAMBLE], 2 * SECRETS_SCRAMBLE_KEY_BYTES, g_scramble);
    g_scramble_state.store(vals.present[SK_SCRAMBLE] ? 1 : 2, std::memory_order_release);
    return 0;
}

}  // namespace

int SECRETS_GetScrambleKey(uint8_t out[SECRETS_SCRAMBLE_KEY_BYTES], int *generated)
{
    const int state = g_scramble_state.load(std::memory_order_acquire);
    if (state == 0) return RC_NOT_INIT;
    std::memcpy(out, g_scramble, SECRETS_SCRAMBLE_KEY_BYTES);
    if (generated) *generated = state == 2;
    return 0;
}

int SECRETS_LoadWith(SecretsLookupFunc lookup, void *user, const char *store_path)
{
    return _load(lookup, user, kDefaultConfig, store_path);
}

int SECRETS_Load(const char *config_path, const char *store_path)
{
    if (!config_path) config_path = kDefaultConfig;
    FileLookup config{};
    // A missing or unreadable settings file simply holds no secrets.
    if (FILE_MemByTextFile(config_path, &config.file) != 0) config.file = FileMem{};
    return _load(config.file.data ? _file_lookup : nullptr, &config, config_path, store_path);
}
