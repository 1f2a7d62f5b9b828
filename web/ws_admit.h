// Bounds on the connections one web server holds, in all and from one client
// address, so that one client (or a crowd of them) cannot take every
// descriptor and every byte of memory. The host asks on accept, before it
// hands a connection over, and gives the place back before it closes the
// connection's descriptor; the two may run on different threads.
//
// A bound must not become a weapon against the owner: some places are kept
// for loopback clients (never for a connection a relay opened on an outside
// client's behalf), and when the places are full a connection that holds
// nothing (idle between requests, or not yet begun) or that sends its
// request slower than the minimum rate gives its place up to the newcomer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

struct WsInstance;

enum : uint32_t {
    WS_MAX_CONN_DEFAULT = 512,          // per web server (gateway)
    WS_MAX_CONN_PER_ADDR_DEFAULT = 64,  // per client address
    WS_RESERVED_SHARE = 16,             // one place in this many is kept for loopback
};

struct WsAdmit {
    std::atomic<uint32_t> max_total{WS_MAX_CONN_DEFAULT};
    std::atomic<uint32_t> max_per_addr{WS_MAX_CONN_PER_ADDR_DEFAULT};
    std::atomic<uint32_t> refused{0};  // connections closed at once for a bound
    // Connections closed to make room for a new one: idle ones (between
    // requests or before the first), which go first, and then requests that
    // came slower than the minimum rate.
    std::atomic<uint32_t> evicted_idle{0};
    std::atomic<uint32_t> evicted_slow{0};
    std::mutex lock;
    // Under lock. Indexed by descriptor (descriptors are small and dense,
    // and an accept then costs no allocation): a connection reset by its
    // peer no longer tells its address when it closes. 0 for a descriptor
    // not admitted, else the client address, bit 32 for a loopback client
    // and bit 33 set.
    std::vector<uint64_t> by_fd;
    std::unordered_map<uint32_t, uint32_t> by_addr;  // client address -> connections
    uint32_t count = 0;                              // connections
    uint32_t remote = 0;                             // of them not from loopback
};

enum {
    WS_ADMIT_REFUSED = -1,      // over the client address's bound, or no memory
    WS_ADMIT_FULL = -2,         // every place is taken
    WS_ADMIT_FULL_REMOTE = -3,  // every place but those kept for loopback is taken
};

// Places kept for loopback clients out of max_total.
uint32_t WS_Admit_Reserved(uint32_t max_total);
// 0 when the connection on fd from addr (IPv4, any order, used as a key)
// fits the bounds and is now counted; local is true for a loopback client
// that no relay speaks for. With may_evict (on the thread that runs the
// instance's connections) a full server first closes the connection that
// holds least (WS_Conn_Evict) and tries again. Otherwise one of the
// WS_ADMIT_ codes, and one more refusal counted.
int WS_Admit_Take(WsInstance *ins, int fd, uint32_t addr, bool local, bool may_evict);
// Gives back the place of fd; nothing for a descriptor not admitted.
void WS_Admit_Release(WsInstance *ins, int fd);
// Connections counted now.
uint32_t WS_Admit_Count(WsInstance *ins);
