#include "ovlyc/ovlyc_neighbor.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/random_utl.h"
#include "base/sprintf_utl.h"
#include "base/string_utl.h"
#include "base/txt_utl.h"
#include "framework/exec_utl.h"
#include "framework/syscfg_bs.h"
#include "ovlyc/ovlyc_route.h"
#include "sys/hosts_utl.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *kFile = "ovlyc_neighbor.c";

// Written by the reply handlers on "ovlyc_main" and by a reset on a command
// thread, read by "show neighbor" and the web API: every access holds the
// mutex.
struct Neighbors {
    uint32_t count;
    OvlycNeighbor e[OVLYC_NEIGHBOR_MAX];
    // The list before the last Clear: a second neighbour of a name keeps
    // the suffix it was given, so that the same list gives the same hosts
    // file and nothing is rewritten.
    uint32_t prev_count;
    OvlycNeighbor prev[OVLYC_NEIGHBOR_MAX];
};
// The lists start all zero, so they take memory only where entries are
// written; their mutexes, whose initialiser is not zero, live apart.
constinit Mutex g_nb_mutex = MUTEX_INITIALIZER;
constinit Neighbors g_nb{};
constinit std::atomic<uint32_t> g_info_ver{0};

struct Neip {
    uint32_t version;
    OvlycNeighborEip e[OVLYC_NEIP_MAX];
};
constinit Mutex g_neip_mutex = MUTEX_INITIALIZER;
constinit Neip g_neip{};

bool _name_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

uint32_t _mask(uint8_t prefix) { return prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefix)); }

bool _same(const OvlycNeighborEip &a, const OvlycNeighborEip &b)
{
    return a.network == b.network && a.prefix == b.prefix && a.next_hop == b.next_hop;
}

OvlycNeighborEip _read_entry(const uint8_t *p)
{
    OvlycNeighborEip e{};
    std::memcpy(&e.network, p, 4);
    e.prefix = p[4];
    std::memcpy(&e.next_hop, p + 8, 4);
    return e;
}

bool _used_locked(const char *name)
{
    for (uint32_t i = 0; i < g_nb.count; i++)
        if (std::strcmp(g_nb.e[i].name, name) == 0) return true;
    return false;
}

// "%s-%u" for a name already used: the one this neighbour had in the
// previous list when there is one, else a new random number.
void _suffixed_name_locked(OvlycNeighbor &e, const char *name)
{
    const size_t n = std::strlen(name);
    for (uint32_t i = 0; i < g_nb.prev_count; i++) {
        const OvlycNeighbor &p = g_nb.prev[i];
        if (p.overlay_ip != e.overlay_ip || std::strncmp(p.name, name, n) != 0 || p.name[n] != '-') continue;
        if (_used_locked(p.name)) break;
        TXT_Strlcpy(e.name, p.name, sizeof(e.name));
        return;
    }
    // A long name leaves little room for the number: after a few draws
    // that all collide the neighbour is known by its address alone.
    for (int tries = 0; tries < 8; tries++) {
        (void)BS_SnprintfClamp(e.name, sizeof(e.name), "%s-%u", name, RANDOM_GetU32());
        if (!_used_locked(e.name)) return;
    }
    e.name[0] = 0;
}

// ---- hosts text ----------------------------------------------------------

bool _ends_with_v(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line.ends_with(".v");
}

struct StringHolder {
    VBufString *s;
    ~StringHolder() { STRING_Delete(s); }
};

int _append(VBufString *s, std::string_view v)
{
    char buf[256];
    while (!v.empty()) {
        const size_t n = v.size() < sizeof(buf) - 1 ? v.size() : sizeof(buf) - 1;
        std::memcpy(buf, v.data(), n);
        buf[n] = 0;
        if (STRING_Append(s, buf) != 0) return RC_NO_MEMORY;
        v.remove_prefix(n);
    }
    return 0;
}

// A hosts file that does not exist yet is made by the first write (0644,
// as a hosts file is); only a file that cannot be read or written is told,
// once, until a write succeeds again, since every neighbour list retries.
constinit std::atomic<bool> g_hosts_told{false};

bool _hosts_missing()
{
    char path[FILE_PATH_SIZE];
    struct stat st;
    return stat(HOSTS_GetPath(path, sizeof(path)), &st) != 0 && errno == ENOENT;
}

// The system's reason, or what the path is when it is no file at all.
const char *_hosts_why(int err)
{
    char path[FILE_PATH_SIZE];
    struct stat st;
    if (stat(HOSTS_GetPath(path, sizeof(path)), &st) == 0 && !S_ISREG(st.st_mode)) return "not a regular file";
    return err ? strerror(err) : "unknown reason";
}

void _hosts_failed(const char *what)
{
    const int err = errno;
    if (g_hosts_told.exchange(true, std::memory_order_relaxed)) return;
    char path[FILE_PATH_SIZE];
    BS_WARN("hosts file %s cannot be %s (%s): members' names are not written to it", HOSTS_GetPath(path, sizeof(path)),
            what, _hosts_why(err));
    // Told from "ovlyc_main" while stdout may be a file: not left buffered.
    std::fflush(stdout);
}

}  // namespace

void OVLYC_NEIGHBOR_UpdateHosts() { (void)_ovlyc_neighbor_update_hosts(); }

int ovlyc_neighbor_name_ok(const char *name)
{
    if (!name) return 0;
    const size_t n = std::strlen(name);
    if (n == 0 || n >= OVLYC_NEIGHBOR_NAME || name[0] == '-' || name[0] == '.') return 0;
    for (size_t i = 0; i < n; i++)
        if (!_name_char(static_cast<unsigned char>(name[i]))) return 0;
    return 1;
}

extern "C" int OVLYC_NEIGHBOR_Init(void)
{
    const char *path = nullptr;
    if (SYSCFG_GetKeyValueAsString("ovlyc", "hosts_path", &path) == 0 && path && path[0]) (void)HOSTS_SetPath(path);
    (void)OVLYC_NEIP_Init();
    return 0;
}

extern "C" void OVLYC_NEIGHBOR_Clear(void)
{
    MutexGuard g(&g_nb_mutex, kFile, __LINE__);
    std::memcpy(g_nb.prev, g_nb.e, g_nb.count * sizeof(OvlycNeighbor));
    g_nb.prev_count = g_nb.count;
    g_nb.count = 0;
}

extern "C" void OVLYC_NEIGHBOR_Reset(void)
{
    {
        MutexGuard g(&g_nb_mutex, kFile, __LINE__);
        g_nb.count = 0;
        g_nb.prev_count = 0;
    }
    g_info_ver.store(0, std::memory_order_relaxed);
}

extern "C" int OVLYC_NEIGHBOR_Add(uint32_t public_ip, uint32_t overlay_ip, const char *name)
{
    MutexGuard g(&g_nb_mutex, kFile, __LINE__);
    if (g_nb.count >= OVLYC_NEIGHBOR_MAX) return RC_FULL;
    OvlycNeighbor &e = g_nb.e[g_nb.count];
    e.public_ip = public_ip;
    e.overlay_ip = overlay_ip;
    e.name[0] = 0;
    // A name from the network reaches the hosts file: anything that is not
    // a plain host name is dropped, and the neighbour is known by address.
    if (ovlyc_neighbor_name_ok(name)) {
        if (_used_locked(name))
            _suffixed_name_locked(e, name);
        else
            TXT_Strlcpy(e.name, name, sizeof(e.name));
    }
    g_nb.count++;
    return 0;
}

extern "C" void OVLYC_NEIGHBOR_SetInfoVer(uint32_t v) { g_info_ver.store(v, std::memory_order_relaxed); }
extern "C" uint32_t OVLYC_NEIGHBOR_GetInfoVer(void) { return g_info_ver.load(std::memory_order_relaxed); }

extern "C" int OVLYC_NEIGHBOR_Get(uint32_t index, OvlycNeighbor *out)
{
    MutexGuard g(&g_nb_mutex, kFile, __LINE__);
    if (index >= g_nb.count) return RC_NOT_FOUND;
    if (out) *out = g_nb.e[index];
    return 0;
}

extern "C" uint32_t OVLYC_NEIGHBOR_Count(void)
{
    MutexGuard g(&g_nb_mutex, kFile, __LINE__);
    return g_nb.count;
}

extern "C" int _ovlyc_neighbor_update_hosts(void)
{
    StringHolder text{STRING_Create()};
    if (!text.s) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    FileMem mem{};
    if (HOSTS_Read(&mem) != 0 && !_hosts_missing()) {
        _hosts_failed("read");
        return RC_ERROR;
    }
    std::string_view rest(mem.data ? mem.data : "", mem.data ? static_cast<size_t>(mem.size) : 0);
    int rc = 0;
    while (!rest.empty() && rc == 0) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (_ends_with_v(line)) continue;
        rc = _append(text.s, line);
        if (rc == 0) rc = _append(text.s, "\n");
    }
    HOSTS_Free(&mem);
    if (rc == 0) rc = _append(text.s, "# begin generate .v\n");
    {
        MutexGuard g(&g_nb_mutex, kFile, __LINE__);
        for (uint32_t i = 0; i < g_nb.count && rc == 0; i++) {
            const OvlycNeighbor &e = g_nb.e[i];
            if (!e.overlay_ip || !e.name[0]) continue;
            char line[64];
            (void)BS_Snprintf(line, sizeof(line), "%pI4 %s.v\n", &e.overlay_ip, e.name);
            rc = _append(text.s, line);
        }
    }
    if (rc == 0) rc = _append(text.s, "# end generate .v\n");
    if (rc != 0) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    const int written = HOSTS_Write(STRING_Get(text.s), STRING_GetLength(text.s));
    if (written != 0) {
        _hosts_failed("written");
        return written;
    }
    g_hosts_told.store(false, std::memory_order_relaxed);
    return 0;
}

extern "C" int OVLYC_CMD_ShowNeighbor(int, char **, CmdCtx *)
{
    EXEC_Printf(" %-15s %-15s %s \r\n", "PublicIP", "IP", "Hostname");
    EXEC_Print("-------------------------------------- \r\n");
    for (uint32_t i = 0;; i++) {
        OvlycNeighbor e;
        if (OVLYC_NEIGHBOR_Get(i, &e) != 0) break;
        if (!e.overlay_ip) continue;
        if (e.name[0])
            EXEC_Printf(" %-15pI4 %-15pI4 %s \r\n", &e.public_ip, &e.overlay_ip, e.name);
        else
            EXEC_Printf(" %-15pI4 %-15pI4 \r\n", &e.public_ip, &e.overlay_ip);
    }
    return 0;
}

// ---- neighbour networks ------------------------------------------------------

extern "C" int OVLYC_NEIP_Init(void)
{
    OVLYC_RouteSetRelearn(OVLYC_NEIP_Relearn);
    return 0;
}

extern "C" int OVLYC_NEIP_Update(uint32_t version, const uint8_t *entries, uint32_t count)
{
    if (!entries) count = 0;
    if (count > OVLYC_NEIP_MAX) count = OVLYC_NEIP_MAX;
    MutexGuard g(&g_neip_mutex, kFile, __LINE__);
    if (count > 0) {
        for (OvlycNeighborEip &e : g_neip.e) {
            if (!e.network) continue;
            bool listed = false;
            for (uint32_t i = 0; i < count && !listed; i++)
                listed = _same(e, _read_entry(entries + i * OVLYC_NEIP_ENTRY_BYTES));
            if (listed) continue;
            (void)OVLYC_RouteDelLearned(e.network & _mask(e.prefix), _mask(e.prefix));
            e = OvlycNeighborEip{};
        }
        for (uint32_t i = 0; i < count; i++) {
            const OvlycNeighborEip item = _read_entry(entries + i * OVLYC_NEIP_ENTRY_BYTES);
            if (!item.network || item.prefix > 32) continue;
            bool known = false;
            OvlycNeighborEip *free_slot = nullptr;
            for (OvlycNeighborEip &e : g_neip.e) {
                if (e.network && _same(e, item)) {
                    known = true;
                    break;
                }
                if (!e.network && !free_slot) free_slot = &e;
            }
            if (known) continue;
            if (!free_slot) break;
            *free_slot = item;
            (void)OVLYC_RouteAddLearned(item.network & _mask(item.prefix), _mask(item.prefix), item.next_hop);
        }
    }
    g_neip.version = version;
    return 0;
}

extern "C" void OVLYC_NEIP_Clear(void)
{
    MutexGuard g(&g_neip_mutex, kFile, __LINE__);
    g_neip.version = 0;
    for (OvlycNeighborEip &e : g_neip.e) {
        if (!e.network) continue;
        (void)OVLYC_RouteDelLearned(e.network & _mask(e.prefix), _mask(e.prefix));
        e = OvlycNeighborEip{};
    }
}

extern "C" uint32_t OVLYC_NEIP_GetVersion(void)
{
    MutexGuard g(&g_neip_mutex, kFile, __LINE__);
    return g_neip.version;
}

extern "C" void OVLYC_NEIP_Relearn(uint32_t network, uint32_t mask)
{
    MutexGuard g(&g_neip_mutex, kFile, __LINE__);
    for (const OvlycNeighborEip &e : g_neip.e) {
        if (!e.network || (e.network & _mask(e.prefix)) != (network & mask) || _mask(e.prefix) != mask) continue;
        (void)OVLYC_RouteAddLearned(network & mask, mask, e.next_hop);
        return;
    }
}

extern "C" uint32_t OVLYC_NEIP_Count(void)
{
    MutexGuard g(&g_neip_mutex, kFile, __LINE__);
    uint32_t n = 0;
    for (const OvlycNeighborEip &e : g_neip.e)
        if (e.network) n++;
    return n;
}

extern "C" int OVLYC_NEIP_Covers(uint32_t member, uint32_t addr)
{
    MutexGuard g(&g_neip_mutex, kFile, __LINE__);
    for (const OvlycNeighborEip &e : g_neip.e) {
        const uint32_t mask = _mask(e.prefix);
        if (e.network && e.next_hop == member && (addr & mask) == (e.network & mask)) return 1;
    }
    return 0;
}
