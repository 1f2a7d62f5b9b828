#include "web/ws_guess.h"

#include "base/mutex_utl.h"
#include "web/ws_conn.h"
#include "web/ws_trans.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <time.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

namespace {

// One key's failures in a row and what they cost.
struct Record {
    uint32_t failures = 0;
    uint32_t running = 0;  // addresses only
    int64_t last = 0;      // time of the last failure (or admission)
    int64_t until = 0;     // no check before this time
};

int64_t _monotonic(void *)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

template <typename Key>
using Table = std::unordered_map<Key, Record>;

// Whether a record no longer holds anything worth keeping.
bool _quiet(const Record &r, int64_t now)
{
    return r.running == 0 && now >= r.until && now - r.last >= static_cast<int64_t>(WS_GUESS_FORGET);
}

// Whether the table has a place for a new key: below its bound, or with a
// quiet record to give up (which it then does).
template <typename Key>
bool _room(Table<Key> &t, int64_t now, uint32_t max)
{
    if (t.size() < max) return true;
    for (auto i = t.begin(); i != t.end(); ++i) {
        if (_quiet(i->second, now)) {
            t.erase(i);
            return true;
        }
    }
    return false;
}

// The record of key, made when missing; null when memory is short or the
// table is full of records still counting. Counted failures are never
// forgotten to make room: a guesser with more addresses than places would
// otherwise start each one afresh, so a newcomer is refused instead.
template <typename Key>
Record *_get(Table<Key> &t, const Key &key, int64_t now, uint32_t max)
{
    auto it = t.find(key);
    if (it != t.end()) {
        // Quiet long enough to be forgotten, whether or not its place was needed.
        if (_quiet(it->second, now)) it->second = Record{};
        return &it->second;
    }
    if (!_room(t, now, max)) return nullptr;
    try {
        return &t.emplace(key, Record{}).first->second;
    } catch (...) {
        return nullptr;
    }
}

template <typename Key>
Record *_find(Table<Key> &t, const Key &key)
{
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

void _count(Record &r, int64_t now, uint32_t free_failures)
{
    if (r.failures < UINT32_MAX) ++r.failures;
    r.last = now;
    r.until = now + WS_Guess_Delay(r.failures, free_failures);
}

std::string _name(const char *account)
{
    std::string s(account);
    if (s.size() > WS_GUESS_NAME_MAX) s.resize(WS_GUESS_NAME_MAX);
    return s;
}

}  // namespace

struct WsGuess {
    Mutex lock;
    int64_t (*now)(void *);
    void *user;
    Table<uint32_t> addresses;
    Table<std::string> accounts;

    int64_t Now() { return now ? now(user) : _monotonic(nullptr); }
};

uint32_t WS_Guess_Address(WsTrans *trans)
{
    WsConn *conn = trans ? WS_Trans_GetConn(trans) : nullptr;
    if (!conn) return 0;
    sockaddr_in peer{};
    std::memcpy(&peer, WS_Conn_GetPeerAddr(conn), sizeof(peer));
    return peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
}

uint32_t WS_Guess_Delay(uint32_t failures, uint32_t free_failures)
{
    if (failures <= free_failures) return 0;
    const uint32_t doublings = failures - free_failures - 1;
    if (doublings >= 31) return WS_GUESS_MAX_DELAY;
    const uint32_t delay = 1u << doublings;
    return delay < WS_GUESS_MAX_DELAY ? delay : WS_GUESS_MAX_DELAY;
}

WsGuess *WS_Guess_Create(int64_t (*now)(void *), void *user)
{
    auto *g = new (std::nothrow) WsGuess;
    if (!g) return nullptr;
    MUTEX_Init(&g->lock);
    g->now = now;
    g->user = user;
    return g;
}

void WS_Guess_Destroy(WsGuess *g)
{
    if (!g) return;
    MUTEX_Destroy(&g->lock);
    delete g;
}

int WS_Guess_Begin(WsGuess *g, uint32_t address, const char *account, uint32_t *wait)
{
    if (wait) *wait = 0;
    if (!g) return WS_GUESS_OK;
    MutexGuard guard(&g->lock, __FILE_NAME__, __LINE__);
    const int64_t now = g->Now();
    Record *a = _get(g->addresses, address, now, WS_GUESS_ADDRESSES_MAX);
    // A full table of addresses still counting: too busy to tell one
    // guesser apart.
    if (!a) return WS_GUESS_BUSY;
    int64_t until = a->until;
    if (account && account[0]) {
        const std::string name = _name(account);
        if (const Record *acc = _find(g->accounts, name)) {
            until = until > acc->until ? until : acc->until;
        } else if (!_room(g->accounts, now, WS_GUESS_ACCOUNTS_MAX)) {
            // Its failures could not be counted.
            if (a->running == 0 && a->failures == 0) g->addresses.erase(address);
            return WS_GUESS_BUSY;
        }
    }
    if (now < until) {
        if (wait) *wait = static_cast<uint32_t>(until - now);
        return WS_GUESS_WAIT;
    }
    if (a->running >= WS_GUESS_RUNNING_MAX) return WS_GUESS_BUSY;
    ++a->running;
    if (a->failures == 0) a->last = now;
    return WS_GUESS_OK;
}

void WS_Guess_End(WsGuess *g, uint32_t address, const char *account, int outcome)
{
    if (!g) return;
    MutexGuard guard(&g->lock, __FILE_NAME__, __LINE__);
    const int64_t now = g->Now();
    Record *a = _find(g->addresses, address);
    if (a && a->running > 0) --a->running;
    if (outcome != WS_GUESS_FAILED && outcome != WS_GUESS_NO_ACCOUNT) {
        if (outcome == WS_GUESS_PASSED && account && account[0]) g->accounts.erase(_name(account));
        // An address that never failed needs no record between checks.
        if (a && a->running == 0 && a->failures == 0) g->addresses.erase(address);
        return;
    }
    const bool fresh = !a || a->failures < WS_GUESS_FREE;
    if (!a) a = _get(g->addresses, address, now, WS_GUESS_ADDRESSES_MAX);
    if (a) _count(*a, now, WS_GUESS_FREE);
    if (outcome != WS_GUESS_FAILED || !account || !account[0]) return;
    const std::string name = _name(account);
    Record *acc = _find(g->accounts, name);
    const bool limited = acc && acc->failures >= WS_GUESS_ACCOUNT_FREE;
    if (!fresh && !limited) return;
    if (!acc) acc = _get(g->accounts, name, now, WS_GUESS_ACCOUNTS_MAX);
    if (acc) _count(*acc, now, WS_GUESS_ACCOUNT_FREE);
}

int WS_Guess_Fail(WsGuess *g, uint32_t address)
{
    if (!g) return WS_GUESS_OK;
    MutexGuard guard(&g->lock, __FILE_NAME__, __LINE__);
    const int64_t now = g->Now();
    Record *a = _get(g->addresses, address, now, WS_GUESS_ADDRESSES_MAX);
    // No place to count it: refused as if waiting.
    if (!a || now < a->until) return WS_GUESS_WAIT;
    _count(*a, now, WS_GUESS_FREE);
    return WS_GUESS_OK;
}

int WS_Guess_Allowed(WsGuess *g, uint32_t address, uint32_t *wait)
{
    if (wait) *wait = 0;
    if (!g) return WS_GUESS_OK;
    MutexGuard guard(&g->lock, __FILE_NAME__, __LINE__);
    const int64_t now = g->Now();
    const Record *a = _find(g->addresses, address);
    if (!a || now >= a->until) return WS_GUESS_OK;
    if (wait) *wait = static_cast<uint32_t>(a->until - now);
    return WS_GUESS_WAIT;
}

namespace {

constinit Mutex g_default_lock = MUTEX_INITIALIZER;
std::atomic<WsGuess *> g_default{nullptr};

}  // namespace

WsGuess *WS_Guess_Default()
{
    WsGuess *g = g_default.load(std::memory_order_acquire);
    if (g) return g;
    MutexGuard guard(&g_default_lock, __FILE_NAME__, __LINE__);
    g = g_default.load(std::memory_order_relaxed);
    if (!g) {
        g = WS_Guess_Create(nullptr, nullptr);
        g_default.store(g, std::memory_order_release);
    }
    return g;
}

void WS_Guess_SetDefaultClock(int64_t (*now)(void *), void *user)
{
    WsGuess *g = WS_Guess_Default();
    if (!g) return;
    MutexGuard guard(&g->lock, __FILE_NAME__, __LINE__);
    g->now = now;
    g->user = user;
    g->addresses.clear();
    g->accounts.clear();
}
