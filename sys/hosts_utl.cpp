#include "sys/hosts_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/txt_utl.h"
#include "sys/socket_utl.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

namespace {

const char kDefaultPath[] = "/etc/hosts";

std::mutex g_path_lock;
char g_path[FILE_PATH_SIZE] = "/etc/hosts";

bool _hosts_is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct EntryWalk {
    HostsEntryFunc func;
    void *user;
};

// Works on the line in place but puts back every byte it cuts, so that the
// caller's text is unchanged after the walk.
int _hosts_entry_line(char *line, void *ctx)
{
    auto *w = static_cast<EntryWalk *>(ctx);
    char *s = line;
    while (_hosts_is_blank(*s)) s++;
    char *e = s + std::strlen(s);
    while (e > s && _hosts_is_blank(e[-1])) e--;
    if (s == e || *s == '0' || *s == '#') return 0;
    char *sep = s;
    while (sep < e && *sep != ' ' && *sep != '\t') sep++;
    if (sep == e) return 0;  // an address without names
    char *names = sep + 1;
    while (names < e && _hosts_is_blank(*names)) names++;
    char saved_end = *e;
    char saved_sep = *sep;
    *e = '\0';
    *sep = '\0';
    // The address column is taken as a numeric IPv4 address only, never
    // looked up: names from the network end up in this file, and a lookup
    // would block on the resolver (or ask DNS about an IPv6 literal).
    struct in_addr addr;
    uint32_t ip = inet_pton(AF_INET, s, &addr) == 1 ? addr.s_addr : 0;
    int r = ip ? w->func(ip, names, w->user) : 0;
    *sep = saved_sep;
    *e = saved_end;
    return r < 0 ? r : 0;
}

}  // namespace

int HOSTS_SetPath(const char *path)
{
    std::lock_guard<std::mutex> g(g_path_lock);
    if (!path || !path[0] || strnlen(path, FILE_PATH_SIZE) >= FILE_PATH_SIZE) {
        std::memcpy(g_path, kDefaultPath, sizeof(kDefaultPath));
        return path ? RC_BAD_PARAMS : 0;
    }
    std::memcpy(g_path, path, std::strlen(path) + 1);
    return 0;
}

char *HOSTS_GetPath(char *buf, size_t size)
{
    std::lock_guard<std::mutex> g(g_path_lock);
    if (size) {
        size_t n = std::strlen(g_path);
        if (n >= size) n = size - 1;
        std::memcpy(buf, g_path, n);
        buf[n] = '\0';
    }
    return buf;
}

int HOSTS_Read(FileMem *mem)
{
    char path[FILE_PATH_SIZE];
    return FILE_MemByFilePad(HOSTS_GetPath(path, sizeof(path)), mem, 1);
}

void HOSTS_Free(FileMem *mem)
{
    if (!mem) return;
    MEM_Free(mem->data, __FILE_NAME__, __LINE__);
    mem->data = nullptr;
    mem->size = 0;
}

int HOSTS_WalkLine(FileMem *mem, HostsLineFunc func, void *ctx)
{
    if (!mem || !mem->data || !func) return 0;
    char *p = mem->data;
    int r = 0;
    while (p) {
        size_t len = 0;
        int found = 0;
        char *next = nullptr;
        TXT_GetLine(p, &len, &found, &next);
        char saved = p[len];
        p[len] = '\0';
        r = func(p, ctx);
        p[len] = saved;
        if (r < 0) return r;
        p = next;
    }
    return r;
}

int HOSTS_WalkEntry(FileMem *mem, HostsEntryFunc func, void *user)
{
    if (!func) return 0;
    EntryWalk w = {func, user};
    int r = HOSTS_WalkLine(mem, _hosts_entry_line, &w);
    return r < 0 ? r : 0;
}

int HOSTS_Write(const char *text, uint64_t len)
{
    char path[FILE_PATH_SIZE];
    HOSTS_GetPath(path, sizeof(path));
    // Rewriting identical bytes would only wake every reader of the file.
    FileMem cur{};
    if (FILE_MemByFile(path, &cur) == 0) {
        bool same = cur.size == len && (len == 0 || std::memcmp(cur.data, text, static_cast<size_t>(len)) == 0);
        MEM_Free(cur.data, __FILE_NAME__, __LINE__);
        if (same) return 0;
    }
    return FILE_WriteFileAtomic(path, text, len, 0);
}
