/*
 * Keeps a fixed table of registered descriptors, a bitmap bit plus source file and line for each,
 * and prints it as a listing. Registration and removal touch only the atomics and take no lock.
 * The listing scans the bitmap and asks the kernel for the type and addresses of each descriptor
 * at that moment, so nothing about the socket itself is stored here. A number closed without being
 * removed therefore still shows, as UKN or as whatever uses that number now.
 */
#include "framework/socket_show_bs.h"

#include "base/err_utl.h"
#include "framework/exec_utl.h"
#include "sys/file_utl.h"
#include "sys/socket_utl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <bit>
#include <cstring>

namespace {

constexpr const char *kFile = "socket_show_bs.c";
constexpr uint32_t kWords = SSHOW_MAX_FD / 32;

// Sockets are opened on many threads while an operator may list them, so
// the bitmap words and the entries are atomics: a registration stores its
// entry, then publishes the bit with release; the listing reads the bit with
// acquire. Everything is zero at load time, no constructor involved.
constinit std::atomic<uint32_t> g_used[kWords] = {};

// Meaningful only while the descriptor's bit is set: removal leaves the old values behind and the
// next registration overwrites them.
struct Entry {
    std::atomic<const char *> file;
    std::atomic<int32_t> line;
};
constinit Entry g_entries[SSHOW_MAX_FD] = {};

// Each kind is a single bit, so a filter is an OR of kinds: 1 + 2 + 4 + 8 = 15 lets everything
// through.
enum : uint32_t {
    kKindStream = 1,
    kKindDgram = 2,
    kKindRaw = 4,
    kKindOther = 8,
    kKindAll = 15,
};

constexpr const char kHead[] = " ID    Type  Family  LPort  RIP              RPort  File\r\n"
                               "------------------------------------------------------------------------------\r\n";
static_assert(sizeof(kHead) - 1 == 56 + 2 + 78 + 2);

// A failed query, as on a closed descriptor, counts as other, so such an entry appears only in the
// unfiltered listing.
uint32_t _sshow_Kind(int fd)
{
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return kKindOther;
    if (type == SOCK_DGRAM) return kKindDgram;
    if (type == SOCK_STREAM) return kKindStream;
    if (type == SOCK_RAW) return kKindRaw;
    return kKindOther;
}

const char *_sshow_KindText(uint32_t kind)
{
    switch (kind) {
    case kKindStream: return "TCP";
    case kKindDgram: return "UDP";
    case kKindRaw: return "RAW";
    default: return "UKN";
    }
}

void _sshow_PrintOne(int fd, uint32_t kind)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) local.ss_family = AF_UNSPEC;
    len = sizeof(peer);
    // A listening or unconnected socket has no peer: it stays zero.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) std::memset(&peer, 0, sizeof(peer));

    const char *family = "N/A";
    int lport = 0;
    int rport = 0;
    char rip[INET_ADDRSTRLEN] = "0.0.0.0";
    if (local.ss_family == AF_INET) {
        family = "IPv4";
        sockaddr_in l4, p4;
        std::memcpy(&l4, &local, sizeof(l4));
        std::memcpy(&p4, &peer, sizeof(p4));
        lport = ntohs(l4.sin_port);
        if (peer.ss_family == AF_INET) {
            rport = ntohs(p4.sin_port);
            Socket_IPv4ToTextBuf(p4.sin_addr.s_addr, rip, sizeof(rip));
        }
    } else if (local.ss_family == AF_INET6) {
        family = "IPv6";
    } else if (local.ss_family == AF_UNIX) {
        family = "UINX";
    }

    // Relaxed is enough here: the acquire load of the bitmap word in _sshow_Show already makes the
    // values stored before the bit visible.
    const char *file = g_entries[fd].file.load(std::memory_order_relaxed);
    const int line = g_entries[fd].line.load(std::memory_order_relaxed);
    EXEC_Printf(" %-4d  %-4s  %-6s  %-5d  %-15s  %-5d  %s:%d \r\n", fd, _sshow_KindText(kind), family, lport, rip,
                rport, file ? FILE_GetFileName(file) : "", line);
}

int _sshow_Show(uint32_t filter)
{
    EXEC_Print(kHead);
    for (uint32_t w = 0; w < kWords; ++w) {
        // Works on a snapshot of the word; a bit set or cleared after this load does not affect
        // the current pass.
        uint32_t bits = g_used[w].load(std::memory_order_acquire);
        // Descriptor 0 may be registered but is never listed.
        if (w == 0) bits &= ~1u;
        while (bits) {
            const int b = std::countr_zero(bits);
            // Clears the lowest set bit, so the loop runs once per registered descriptor: 12 (bits
            // 2 and 3) becomes 8, then 0.
            bits &= bits - 1;
            const int fd = static_cast<int>(w * 32 + static_cast<uint32_t>(b));
            const uint32_t kind = _sshow_Kind(fd);
            if (kind & filter) _sshow_PrintOne(fd, kind);
        }
    }
    EXEC_Print("\r\n");
    return 0;
}

}  // namespace

int _sshow_Add(int fd, const char *file, int line)
{
    if (fd < 0 || fd >= SSHOW_MAX_FD) {
        return ERR_FAIL(RC_OUT_OF_RANGE, "Out of range", kFile);
    }
    g_entries[fd].file.store(file, std::memory_order_relaxed);
    g_entries[fd].line.store(line, std::memory_order_relaxed);
    // Descriptor 69 lands in word 2, bit 5; the listing reverses this as 2 * 32 + 5.
    g_used[fd / 32].fetch_or(1u << (fd % 32), std::memory_order_release);
    return 0;
}

void _sshow_Del(int fd)
{
    if (fd < 0 || fd >= SSHOW_MAX_FD) return;
    g_used[fd / 32].fetch_and(~(1u << (fd % 32)), std::memory_order_release);
}

int SSHOW_IsAdded(int fd)
{
    if (fd < 0 || fd >= SSHOW_MAX_FD) return 0;
    return (g_used[fd / 32].load(std::memory_order_acquire) >> (fd % 32)) & 1u;
}

extern "C" int SSHOW_ShowAll(int, char **, CmdCtx *) { return _sshow_Show(kKindAll); }
// The filter goes by socket type, not address family, so a Unix stream socket is listed here too.
extern "C" int SSHOW_ShowTcp(int, char **, CmdCtx *) { return _sshow_Show(kKindStream); }
extern "C" int SSHOW_ShowUdp(int, char **, CmdCtx *) { return _sshow_Show(kKindDgram); }
