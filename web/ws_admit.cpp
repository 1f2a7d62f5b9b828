#include "web/ws_admit.h"

#include "web/ws_instance.h"

#include <new>

int WS_Admit_Take(WsInstance *ins, int fd, uint32_t addr)
{
    WsAdmit &a = ins->admit;
    std::lock_guard<std::mutex> guard(a.lock);
    const uint32_t max_total = a.max_total.load(std::memory_order_relaxed);
    const uint32_t max_addr = a.max_per_addr.load(std::memory_order_relaxed);
    auto seen = a.by_addr.find(addr);
    const uint32_t from_addr = seen == a.by_addr.end() ? 0 : seen->second;
    bool admitted = a.by_fd.size() < max_total && from_addr < max_addr && a.by_fd.count(fd) == 0;
    if (admitted) {
        // The maps allocate; a failure refuses this one connection.
        try {
            a.by_fd.emplace(fd, addr);
            try {
                a.by_addr[addr] = from_addr + 1;
            } catch (const std::bad_alloc &) {
                a.by_fd.erase(fd);
                admitted = false;
            }
        } catch (const std::bad_alloc &) {
            admitted = false;
        }
    }
    if (!admitted) a.refused.fetch_add(1, std::memory_order_relaxed);
    return admitted ? 0 : -1;
}

void WS_Admit_Release(WsInstance *ins, int fd)
{
    WsAdmit &a = ins->admit;
    std::lock_guard<std::mutex> guard(a.lock);
    auto it = a.by_fd.find(fd);
    if (it == a.by_fd.end()) return;
    auto count = a.by_addr.find(it->second);
    if (count != a.by_addr.end() && --count->second == 0) a.by_addr.erase(count);
    a.by_fd.erase(it);
}

uint32_t WS_Admit_Count(WsInstance *ins)
{
    std::lock_guard<std::mutex> guard(ins->admit.lock);
    return static_cast<uint32_t>(ins->admit.by_fd.size());
}
