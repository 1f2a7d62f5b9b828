#include "web/ws_admit.h"

#include "web/ws_conn.h"
#include "web/ws_instance.h"

#include <algorithm>
#include <new>

namespace {

constexpr uint64_t kLocalBit = uint64_t{1} << 32;
constexpr uint64_t kAdmittedBit = uint64_t{1} << 33;
// Each eviction frees one place; more rounds only follow a bound lowered
// while the server was full.
constexpr int kEvictRounds = 4;

bool _admitted(const WsAdmit &a, int fd) { return fd >= 0 && static_cast<size_t>(fd) < a.by_fd.size() && a.by_fd[fd]; }

int _take_locked(WsAdmit &a, int fd, uint32_t addr, bool local)
{
    const uint32_t max_total = a.max_total.load(std::memory_order_relaxed);
    const uint32_t max_addr = a.max_per_addr.load(std::memory_order_relaxed);
    auto seen = a.by_addr.find(addr);
    const uint32_t from_addr = seen == a.by_addr.end() ? 0 : seen->second;
    if (fd < 0 || from_addr >= max_addr || _admitted(a, fd)) return WS_ADMIT_REFUSED;
    if (a.count >= max_total) return WS_ADMIT_FULL;
    if (!local && a.remote >= max_total - WS_Admit_Reserved(max_total)) return WS_ADMIT_FULL_REMOTE;
    // The tables allocate; a failure refuses this one connection.
    try {
        if (static_cast<size_t>(fd) >= a.by_fd.size())
            a.by_fd.resize(std::max<size_t>(static_cast<size_t>(fd) + 1, a.by_fd.size() * 2), 0);
        if (seen != a.by_addr.end())
            seen->second++;
        else
            a.by_addr.emplace(addr, 1);
    } catch (const std::bad_alloc &) {
        return WS_ADMIT_REFUSED;
    }
    a.by_fd[fd] = addr | (local ? kLocalBit : 0) | kAdmittedBit;
    a.count++;
    if (!local) a.remote++;
    return 0;
}

}  // namespace

uint32_t WS_Admit_Reserved(uint32_t max_total)
{
    // A gateway of one place keeps none: it would serve no one else.
    return max_total < 2 ? 0 : std::max<uint32_t>(1, max_total / WS_RESERVED_SHARE);
}

int WS_Admit_Take(WsInstance *ins, int fd, uint32_t addr, bool local, bool may_evict)
{
    WsAdmit &a = ins->admit;
    int rc = WS_ADMIT_REFUSED;
    for (int round = 0;; round++) {
        {
            std::lock_guard<std::mutex> guard(a.lock);
            rc = _take_locked(a, fd, addr, local);
        }
        if (rc == 0) return 0;
        // Eviction closes a connection, which gives its place back under
        // the lock: it runs outside it.
        if (rc == WS_ADMIT_REFUSED || !may_evict || round == kEvictRounds ||
            !WS_Conn_Evict(ins, rc == WS_ADMIT_FULL_REMOTE))
            break;
    }
    a.refused.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

void WS_Admit_Release(WsInstance *ins, int fd)
{
    WsAdmit &a = ins->admit;
    std::lock_guard<std::mutex> guard(a.lock);
    if (!_admitted(a, fd)) return;
    const uint64_t place = a.by_fd[fd];
    a.by_fd[fd] = 0;
    a.count--;
    if (!(place & kLocalBit)) a.remote--;
    auto count = a.by_addr.find(static_cast<uint32_t>(place));
    if (count != a.by_addr.end() && --count->second == 0) a.by_addr.erase(count);
}

uint32_t WS_Admit_Count(WsInstance *ins)
{
    std::lock_guard<std::mutex> guard(ins->admit.lock);
    return ins->admit.count;
}
