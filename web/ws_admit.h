// Bounds on the connections one web server holds, in all and from one client
// address, so that one client (or a crowd of them) cannot take every
// descriptor and every byte of memory. The host asks on accept, before it
// hands a connection over, and gives the place back before it closes the
// connection's descriptor; the two may run on different threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

struct WsInstance;

enum : uint32_t {
    WS_MAX_CONN_DEFAULT = 512,          // per web server (gateway)
    WS_MAX_CONN_PER_ADDR_DEFAULT = 64,  // per client address
};

struct WsAdmit {
    std::atomic<uint32_t> max_total{WS_MAX_CONN_DEFAULT};
    std::atomic<uint32_t> max_per_addr{WS_MAX_CONN_PER_ADDR_DEFAULT};
    std::atomic<uint32_t> refused{0};  // connections closed at once for a bound
    std::mutex lock;
    // Under lock. Keyed by descriptor: a connection reset by its peer no
    // longer tells its address when it closes.
    std::unordered_map<int, uint32_t> by_fd;         // admitted descriptor -> client address
    std::unordered_map<uint32_t, uint32_t> by_addr;  // client address -> connections
};

// 0 when the connection on fd from addr (IPv4, any order, used as a key)
// fits both bounds and is now counted; -1 (and one more refusal counted)
// when it does not or memory is short.
int WS_Admit_Take(WsInstance *ins, int fd, uint32_t addr);
// Gives back the place of fd; nothing for a descriptor not admitted.
void WS_Admit_Release(WsInstance *ins, int fd);
// Connections counted now.
uint32_t WS_Admit_Count(WsInstance *ins);
