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

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *kSection = "secrets";
constexpr const char *kDefaultConfig = "config.ini";
constexpr const char *kDefaultStore = "conf_dft/secrets.ini";
constexpr uint32_t kP12Random = 10;  // bytes: 20 hex characters

enum { SK_KEY, SK_IV, SK_P12, SK_COUNT };
constexpr const char *kKeyNames[SK_COUNT] = {"passwd_key", "passwd_iv", "p12_password"};

constexpr uint32_t kValueSize = 72;  // the longest value, 64 digits, and room to spot an overlong one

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

int _fail(int code, const char *what, const char *key, const char *path, int line)
{
    char info[200];
    std::snprintf(info, sizeof(info), "%s %s in %s", what, key, path);
    ERR_Set(code, info, "secrets.c", "SECRETS_LoadWith", line);
    BS_WARN("%s", info);
    return code;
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
    switch (k) {
    case SK_KEY: return _is_hex(v, 2 * PW_KEY_BYTES);
    case SK_IV: return _is_hex(v, 2 * PW_IV_BYTES);
    default: {
        const size_t n = std::strlen(v);
        return n > 0 && n < SELFCERT_P12_PASSWORD_SIZE;
    }
    }
}

void _generate(int k, char *out)
{
    uint8_t raw[PW_KEY_BYTES];
    const uint32_t n = k == SK_KEY ? PW_KEY_BYTES : k == SK_IV ? PW_IV_BYTES : kP12Random;
    RANDOM_FillBytes(raw, n);
    DH_Data2HexStr(raw, n, out);
    OPENSSL_cleanse(raw, sizeof(raw));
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
    if (!lookup || lookup(kKeyNames[k], &v, user) != 0 || !v) return 1;
    if (std::strlen(v) >= kValueSize || !_valid(k, v))
        return _fail(RC_BAD_PARAMS, "malformed", kKeyNames[k], where, __LINE__);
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

int SECRETS_LoadWith(SecretsLookupFunc lookup, void *user, const char *store_path)
{
    if (!store_path) store_path = kDefaultStore;
    Values vals{};
    for (int k = 0; k < SK_COUNT; k++) {
        int rc = _take(lookup, user, k, &vals, "the settings");
        if (rc < 0) return rc;
    }

    // The store: missing is normal on a first start; present but unreadable
    // is not, since making new keys would orphan everything stored so far.
    FileLookup store{};
    const bool have_store = FILE_IsFileExist(store_path);
    if (have_store && FILE_MemByTextFile(store_path, &store.file) != 0)
        return _fail(RC_CANNOT_OPEN, "cannot read", "the store", store_path, __LINE__);
    Values stored{};
    bool store_dirty = false;
    for (int k = 0; k < SK_COUNT; k++) {
        int rc = _take(have_store ? _file_lookup : nullptr, &store, k, &stored, store_path);
        if (rc < 0) return rc;
        if (vals.present[k]) continue;  // the settings win
        if (rc == 1) {
            _generate(k, stored.text[k]);
            stored.present[k] = true;
            store_dirty = true;
        }
        std::memcpy(vals.text[k], stored.text[k], kValueSize);
        vals.present[k] = true;
    }

    if (store_dirty) {
        char text[512];
        int n = std::snprintf(text, sizeof(text), "[%s]\r\n", kSection);
        for (int k = 0; k < SK_COUNT; k++)
            if (stored.present[k])
                n += std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%s=%s\r\n", kKeyNames[k],
                                   stored.text[k]);
        int rc =
            FILE_WriteFileAtomic(store_path, text, static_cast<uint64_t>(n), FILE_ATOMIC_MKDIRS | FILE_ATOMIC_SECRET);
        OPENSSL_cleanse(text, sizeof(text));
        if (rc != 0) return _fail(rc, "cannot store", "generated keys", store_path, __LINE__);
    } else if (have_store) {
        // A store left readable by others by some earlier hand is tightened.
        struct stat st;
        if (stat(store_path, &st) == 0 && (st.st_mode & 077)) FILE_Chmod(store_path, st.st_mode & 0700);
    }

    uint8_t key[PW_KEY_BYTES], iv[PW_IV_BYTES];
    DH_Hex2Data(vals.text[SK_KEY], 2 * PW_KEY_BYTES, key);
    DH_Hex2Data(vals.text[SK_IV], 2 * PW_IV_BYTES, iv);
    PW_SetKey(key, iv);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    SelfCert_SetDefaultPassword(vals.text[SK_P12]);
    return 0;
}

int SECRETS_Load(const char *config_path, const char *store_path)
{
    if (!config_path) config_path = kDefaultConfig;
    FileLookup config{};
    // A missing or unreadable settings file simply holds no secrets.
    if (FILE_MemByTextFile(config_path, &config.file) != 0) config.file = FileMem{};
    return SECRETS_LoadWith(config.file.data ? _file_lookup : nullptr, &config, store_path);
}
