// A name table standing in for the resolver's lookup: a name set here
// resolves to its address (0 for one that does not resolve), and a test can
// hold every lookup until it lets go. Deliver applies the answers, as the
// loop's tick would.
#pragma once

#include "ovlyc/ovlyc_resolve.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace fakenames {

inline std::mutex g_mutex;
inline std::map<std::string, uint32_t> g_names;
inline std::atomic<bool> g_hang{false};  // lookups wait while it is set

// The lookup to install with OVLYC_RES_SetLookup.
inline uint32_t Lookup(const char *name)
{
    while (g_hang.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> l(g_mutex);
    auto it = g_names.find(name);
    return it == g_names.end() ? 0 : it->second;
}

// ip null: the name does not resolve.
inline void SetName(const std::string &n, const char *ip)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_names[n] = ip ? inet_addr(ip) : 0;
}

inline void Deliver()
{
    for (int i = 0; i < 500 && OVLYC_RES_Pending() > 0; i++) {
        OVLYC_RES_Apply();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    OVLYC_RES_Apply();
}

}  // namespace fakenames
