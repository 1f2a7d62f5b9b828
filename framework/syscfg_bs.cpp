#include "framework/syscfg_bs.h"

#include "base/err_utl.h"

#include <sys/stat.h>

#include <atomic>

namespace {

constexpr const char *kFileName = "config.ini";

// Set once at start-up and only read afterwards; the accessors take no lock.
std::atomic<Cff *> g_cff{nullptr};

int _not_open(const char *function, int line)
{
    ERR_Set(RC_NO_SUCH, "config.ini is not open", __FILE_NAME__, function, line);
    return RC_NO_SUCH;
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
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) BS_WARN("%s is not a regular file, skipped", path);
    Cff *cff = CFF_Open(path, CFF_FLAG_READONLY);
    CFF_Close(g_cff.exchange(cff, std::memory_order_acq_rel));
    return cff ? RC_OK : RC_NO_SUCH;
}

void SYSCFG_Close() { CFF_Close(g_cff.exchange(nullptr, std::memory_order_acq_rel)); }

const char *SYSCFG_GetFileName() { return kFileName; }

Cff *SYSCFG_GetCff() { return g_cff.load(std::memory_order_acquire); }

int SYSCFG_GetKeyValueAsUint(const char *section, const char *key, unsigned *out)
{
    Cff *cff = SYSCFG_GetCff();
    if (!cff) return _not_open(__func__, __LINE__);
    return CFF_GetPropAsUint(cff, section, key, out);
}

int SYSCFG_GetKeyValueAsInt(const char *section, const char *key, int *out)
{
    Cff *cff = SYSCFG_GetCff();
    if (!cff) return _not_open(__func__, __LINE__);
    return CFF_GetPropAsInt(cff, section, key, out);
}

int SYSCFG_GetKeyValueAsString(const char *section, const char *key, const char **out)
{
    Cff *cff = SYSCFG_GetCff();
    if (!cff) return _not_open(__func__, __LINE__);
    return CFF_GetPropAsString(cff, section, key, out);
}

int SYSCFG_WalkKey(const char *section, SyscfgKeyFunc fn, void *user)
{
    Cff *cff = SYSCFG_GetCff();
    if (!cff) return _not_open(__func__, __LINE__);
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
