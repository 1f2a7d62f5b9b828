#include "framework/syscfg_bs.h"

#include "base/err_utl.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr const char *kFileName = "config.ini";

// Set once at start-up and only read afterwards; the accessors take no lock.
std::atomic<Cff *> g_cff{nullptr};

constexpr const char *kNotOpen = "config.ini is not open";

// The sections and keys some module reads; anything else in the file is a
// typo that would otherwise be ignored without a word.
struct KnownKey {
    const char *section, *key;
    unsigned hex_digits;  // a value of exactly this many hex digits; 0: any
};
constexpr KnownKey kKnown[] = {
    {"secrets", "passwd_key", 64},   {"secrets", "passwd_iv", 32},         {"secrets", "p12_password", 0},
    {"secrets", "scramble_key", 26}, {"ovlyc", "regserver_host", 0},       {"ovlyc", "freeserver_host", 0},
    {"ovlyc", "hosts_path", 0},      {"localuser", "initial_password", 0}, {"vtimer", "capacity", 0},
};

std::string_view _trim(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
}

bool _known_section(std::string_view name)
{
    for (const KnownKey &k : kKnown)
        if (name == k.section) return true;
    return false;
}

const KnownKey *_known_key(std::string_view section, std::string_view key)
{
    for (const KnownKey &k : kKnown)
        if (section == k.section && key == k.key) return &k;
    return nullptr;
}

bool _hex(std::string_view v, unsigned digits)
{
    if (v.size() != digits) return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The reader takes '#' as a comment only at the start of a line, so a note
// written after a value ("host=10.0.0.1   # the server") becomes part of it.
bool _has_trailing_comment(std::string_view value)
{
    for (size_t i = 1; i < value.size(); ++i)
        if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) return true;
    return false;
}

// One warning per problem, in the warning form with the file and its line.
void _lint_warn(const char *path, unsigned line, const char *what, std::string_view item, std::string_view section)
{
    BS_WarnHead(path, static_cast<int>(line));
    if (section.empty())
        std::printf("%s %.*s", what, static_cast<int>(item.size()), item.data());
    else
        std::printf("%s %.*s in [%.*s]", what, static_cast<int>(item.size()), item.data(),
                    static_cast<int>(section.size()), section.data());
    BS_WarnTail();
}

// Reads the settings as the section reader does (trimmed lines, '#'
// comments, "[name]" headers, "key=value") and names what no module reads
// and what the reader cannot take, once, at start-up.
void _lint(const char *path)
{
    FILE *f = std::fopen(path, "r");
    if (!f) return;
    char buf[1024];
    std::string section;
    unsigned line = 0;
    bool section_known = true;
    while (std::fgets(buf, sizeof(buf), f)) {
        ++line;
        std::string_view l(buf);
        const bool cut = !l.empty() && l.back() != '\n' && !std::feof(f);
        if (cut) {
            // A line longer than the buffer: named once, the rest skipped.
            _lint_warn(path, line, "line too long:", l.substr(0, 32), "");
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {}
            continue;
        }
        l = _trim(l.substr(0, l.find('\n')));
        if (l.empty() || l[0] == '#') continue;
        if (l[0] == '[') {
            const size_t close = l.find(']');
            if (close == std::string_view::npos) {
                _lint_warn(path, line, "malformed section header", l, "");
                section.clear();
                section_known = false;
                continue;
            }
            section = std::string(_trim(l.substr(1, close - 1)));
            section_known = _known_section(section);
            if (!section_known) _lint_warn(path, line, "unknown section", l.substr(0, close + 1), "");
            continue;
        }
        const size_t eq = l.find('=');
        if (eq == std::string_view::npos) {
            _lint_warn(path, line, "malformed line (no '='):", l, "");
            continue;
        }
        const std::string_view key = _trim(l.substr(0, eq)), value = _trim(l.substr(eq + 1));
        if (!section_known) continue;  // its header was named already
        if (section.empty()) {
            _lint_warn(path, line, "key outside any section:", key, "");
            continue;
        }
        const KnownKey *k = _known_key(section, key);
        if (!k)
            _lint_warn(path, line, "unknown key", key, section);
        else if (_has_trailing_comment(value))
            _lint_warn(path, line, "a '#' after blanks is part of the value of", key, section);
        else if (k->hex_digits && !_hex(value, k->hex_digits)) {
            char what[48];
            std::snprintf(what, sizeof(what), "not %u hexadecimal digits:", k->hex_digits);
            _lint_warn(path, line, what, key, section);
        }
    }
    std::fclose(f);
    std::fflush(stdout);
}

}  // namespace

int SYSCFG_Open(const char *launch_dir)
{
    char buf[FILE_PATH_SIZE];
    const char *path = kFileName;
    if (launch_dir && *launch_dir) {
        path = FILE_JoinPath(launch_dir, kFileName, buf, sizeof(buf));
        if (!path) {
            ERR_SET(RC_TOO_LONG, launch_dir);
            return RC_TOO_LONG;
        }
    }
    // A FIFO would hold the start-up (even -h), a device feed it for ever.
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) BS_WARN("%s is not a regular file, skipped", path);
    Cff *cff = CFF_Open(path, CFF_FLAG_READONLY);
    if (cff && exists && S_ISREG(st.st_mode)) _lint(path);
    CFF_Close(g_cff.exchange(cff, std::memory_order_acq_rel));
    return cff ? RC_OK : RC_NO_SUCH;
}

void SYSCFG_Close() { CFF_Close(g_cff.exchange(nullptr, std::memory_order_acq_rel)); }

const char *SYSCFG_GetFileName() { return kFileName; }

Cff *SYSCFG_GetCff() { return g_cff.load(std::memory_order_acquire); }

int SYSCFG_GetKeyValueAsUint(const char *section, const char *key, unsigned *out)
{
    Cff *cff = SYSCFG_GetCff();
    if (!cff) return ERR_FAIL(RC_NO_SUCH, kNotOpen, __FILE_NAME__);
    return CFF_GetPropAsUint(cff, section, key, out);
}

int SYSCFG_GetKeyValueAsInt(const char *section, const char *key, int *out)
{
    Cff *cff = SYSCFG_GetCff();
    if (!cff) return ERR_FAIL(RC_NO_SUCH, kNotOpen, __FILE_NAME__);
    return CFF_GetPropAsInt(cff, section, key, out);
}

int SYSCFG_GetKeyValueAsString(const char *section, const char *key, const char **out)
{
    Cff *cff = SYSCFG_GetCff();
    if (!cff) return ERR_FAIL(RC_NO_SUCH, kNotOpen, __FILE_NAME__);
    return CFF_GetPropAsString(cff, section, key, out);
}

int SYSCFG_WalkKey(const char *section, SyscfgKeyFunc fn, void *user)
{
    Cff *cff = SYSCFG_GetCff();
    if (!cff) return ERR_FAIL(RC_NO_SUCH, kNotOpen, __FILE_NAME__);
    const char *names[] = {section};
    MkvPath path{1, names};
    MkvMark *mark = section ? CFF_GetMark(cff, &path) : nullptr;
    if (!mark || !fn) return RC_OK;
    LIST_FOREACH(&mark->keys, node)
    {
        const MkvKey *key = LIST_ENTRY(node, const MkvKey, node);
        fn(mark->name, key->name, key->value, user);
    }
    return RC_OK;
}

int SYSCFG_LookupSecret(const char *key, const char **value, void *)
{
    Cff *cff = SYSCFG_GetCff();
    if (!cff) return RC_NO_SUCH;
    return CFF_GetPropAsString(cff, "secrets", key, value);
}
