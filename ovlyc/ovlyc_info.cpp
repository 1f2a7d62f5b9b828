#include "ovlyc/ovlyc_info.h"

#include "ovlyc/ovlyc_cfg.h"

#include "base/err_utl.h"
#include "base/lookup3.h"
#include "base/mutex_utl.h"
#include "base/random_utl.h"
#include "framework/cff_utl.h"
#include "sys/file_utl.h"
#include "sys/time_utl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kFile = "ovlyc_info.c";
constexpr const char *kSection = "info";

// The state file's contents in memory are changed and saved from the
// overlay's loop, web workers, command threads and a host-name change: the
// lock keeps them whole and makes each save carry every change before it.
constinit Mutex g_lock = MUTEX_INITIALIZER;
constinit Cff *g_cff = nullptr;
constinit std::atomic<uint64_t> g_hid{0};
constinit uint32_t g_pause_ms = 1000;

// While the start-up holds saves, changes stay in memory: the defaults
// make an identity from a random host name that the replayed configuration
// replaces a moment later. At the end the file is written once, and only
// when what it holds differs from what it held when it was opened.
constexpr const char *kKeys[] = {"phy", "hid", "dynamic_ip", "main_pn"};
constexpr int kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
struct Values {
    bool have[kKeyCount];
    uint64_t value[kKeyCount];
    bool operator==(const Values &) const = default;
};
constinit bool g_hold = false;
constinit bool g_held_change = false;
constinit Values g_opened{};

void _sleep_ms(uint32_t ms)
{
    if (ms) usleep(static_cast<useconds_t>(ms) * 1000u);
}

// Makes the missing directories above path, 0700: they hold the identity.
void _make_dirs(const char *path)
{
    char dir[FILE_PATH_SIZE];
    const size_t n = std::strlen(path);
    if (n >= sizeof(dir)) return;
    std::memcpy(dir, path, n + 1);
    for (size_t i = 1; i < n; i++) {
        if (dir[i] != '/') continue;
        dir[i] = '\0';
        (void)mkdir(dir, 0700);
        dir[i] = '/';
    }
}

// Creates the state file when missing, 0600 and without following a link
// planted in its place.
void _create_empty(const char *path)
{
    if (FILE_IsFileExist(path)) return;
    _make_dirs(path);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

int64_t _mtime(const char *path)
{
    int64_t m = 0;
    if (FILE_GetUtcTime(path, nullptr, &m, nullptr) != 0) return 0;
    return m;
}

// Under g_lock.
Values _values()
{
    Values v{};
    for (int i = 0; i < kKeyCount && g_cff; i++)
        v.have[i] = CFF_GetPropAsUint64(g_cff, kSection, kKeys[i], &v.value[i]) == 0;
    return v;
}

void _save()
{
    if (g_hold) {
        g_held_change = true;
        return;
    }
    // A failed save is not reported: the identity in memory still serves
    // this run, and the next change saves again.
    if (g_cff) (void)CFF_Save(g_cff);
}

// Under g_lock; name_hash is taken before it, since the host name belongs to
// the settings.
void _make_identity(uint32_t name_hash)
{
    if (!g_cff) return;
    uint64_t phy = 0;
    bool changed = false;
    if (CFF_GetPropAsUint64(g_cff, kSection, "phy", &phy) != 0 || phy == 0) {
        int64_t t;
        while ((t = TM_GetUtc()) == 0) _sleep_ms(300);
        phy = (static_cast<uint64_t>(RANDOM_GetU32()) << 32) | static_cast<uint32_t>(t);
        CFF_SetPropAsUint64(g_cff, kSection, "phy", phy);
        changed = true;
    }
    const uint64_t hid = (phy & 0xFFFFFFFF00000000ull) | (static_cast<uint32_t>(phy) ^ name_hash);
    uint64_t stored = 0;
    if (CFF_GetPropAsUint64(g_cff, kSection, "hid", &stored) != 0 || stored != hid) {
        CFF_SetPropAsUint64(g_cff, kSection, "hid", hid);
        changed = true;
    }
    // Every start sets the configured host name again, which gives the same
    // identity: the file is rewritten (and synced) only when it would differ.
    if (changed) _save();
    g_hid.store(hid, std::memory_order_relaxed);
}

uint64_t _stored_hid()
{
    uint64_t hid = 0;
    if (g_cff) (void)CFF_GetPropAsUint64(g_cff, kSection, "hid", &hid);
    return hid;
}

}  // namespace

uint32_t ovlyc_info_name_hash(const char *name)
{
    if (!name) name = "";
    return hashlittle(name, std::strlen(name) + 1, 0);
}

void ovlyc_info_set_pause_ms(uint32_t ms) { g_pause_ms = ms; }

extern "C" int OVLYC_INFO_Init(void) { return OVLYC_INFO_InitAt(nullptr, nullptr); }

extern "C" int OVLYC_INFO_InitAt(const char *path, const char *mirvak)
{
    if (!path) path = OVLYC_INFO_FILE;
    if (!mirvak) mirvak = OVLYC_INFO_MIRVAK;
    const uint32_t name_hash = ovlyc_info_name_hash(OVLYC_CFG_GetHostname());
    MutexGuard g(&g_lock, kFile, __LINE__);
    _create_empty(path);
    // A file copied together with "mirvak" carries another installation's
    // identity: it is emptied, which also gives it a new time, so that this
    // installation makes its own. A missing "mirvak" never matches.
    for (int guard = 0; guard < 10; guard++) {
        const int64_t mine = _mtime(path), theirs = _mtime(mirvak);
        if (theirs == 0 || mine != theirs) break;
        _sleep_ms(g_pause_ms);
        // Emptied even when already empty: the new time is the point.
        if (FILE_Truncate(path) != 0) break;
        // Time stamps in whole seconds: a pause shorter than a second (tests)
        // can leave the time unchanged, so it is moved on explicitly.
        if (_mtime(path) == theirs) FILE_SetUtcTime(path, FILE_TIME_SET, theirs + 1, FILE_TIME_NOW, 0);
    }
    if (g_cff) CFF_Close(g_cff);
    g_cff = CFF_Open(path, CFF_FLAG_CREATE | CFF_FLAG_SECRET);
    g_hid.store(0, std::memory_order_relaxed);
    if (!g_cff) {
        return ERR_FAIL(RC_ERROR, path, kFile);
    }
    g_opened = _values();
    g_held_change = false;
    if (_stored_hid() == 0) _make_identity(name_hash);
    return 0;
}

extern "C" void OVLYC_INFO_HoldSaves(int on)
{
    MutexGuard g(&g_lock, kFile, __LINE__);
    if (on) {
        g_hold = true;
        return;
    }
    g_hold = false;
    if (!g_held_change) return;
    g_held_change = false;
    if (_values() == g_opened) return;
    _save();
    g_opened = _values();
}

extern "C" void OVLYC_INFO_Close(void)
{
    MutexGuard g(&g_lock, kFile, __LINE__);
    if (g_cff) CFF_Close(g_cff);
    g_cff = nullptr;
    g_hid.store(0, std::memory_order_relaxed);
}

extern "C" uint64_t OVLYC_INFO_GetHid(void)
{
    const uint64_t hid = g_hid.load(std::memory_order_relaxed);
    if (hid) return hid;
    MutexGuard g(&g_lock, kFile, __LINE__);
    return _stored_hid();
}

extern "C" uint64_t OVLYC_INFO_GetPhy(void)
{
    MutexGuard g(&g_lock, kFile, __LINE__);
    uint64_t phy = 0;
    if (g_cff) (void)CFF_GetPropAsUint64(g_cff, kSection, "phy", &phy);
    return phy;
}

extern "C" void OVLYC_INFO_MakeIdentity(void)
{
    const uint32_t name_hash = ovlyc_info_name_hash(OVLYC_CFG_GetHostname());
    MutexGuard g(&g_lock, kFile, __LINE__);
    _make_identity(name_hash);
}

extern "C" void OVLYC_INFO_Rehash(void) { OVLYC_INFO_MakeIdentity(); }

namespace {

int _set(const char *key, uint32_t value, const char *op)
{
    MutexGuard g(&g_lock, kFile, __LINE__);
    if (!g_cff) {
        ERR_Set(RC_NOT_INIT, key, kFile, op, __LINE__);
        return RC_NOT_INIT;
    }
    uint32_t now = 0;
    if (CFF_GetPropAsUint(g_cff, kSection, key, &now) == 0 && now == value) return 0;
    int r = CFF_SetPropAsUint(g_cff, kSection, key, value);
    if (r != 0) return r;
    _save();
    return 0;
}

uint32_t _get(const char *key)
{
    MutexGuard g(&g_lock, kFile, __LINE__);
    uint32_t v = 0;
    if (g_cff && CFF_GetPropAsUint(g_cff, kSection, key, &v) != 0) v = 0;
    return v;
}

}  // namespace

extern "C" int OVLYC_INFO_SetDynamicIP(uint32_t value) { return _set("dynamic_ip", value, "OVLYC_INFO_SetDynamicIP"); }

extern "C" int OVLYC_INFO_SetMainPn(uint32_t value) { return _set("main_pn", value, "OVLYC_INFO_SetMainPn"); }

extern "C" uint32_t OVLYC_INFO_GetDynamicIP(void) { return _get("dynamic_ip"); }

extern "C" uint32_t OVLYC_INFO_GetMainPn(void) { return _get("main_pn"); }
