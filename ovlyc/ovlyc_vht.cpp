#include "ovlyc/ovlyc_vht.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mutex_utl.h"
#include "base/random_utl.h"
#include "base/vbuf_utl.h"
#include "framework/dm_mng.h"
#include "framework/exec_utl.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_udp_phy.h"
#include "sys/ip46_utl.h"

#include <arpa/inet.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>

namespace {

constexpr const char *kFile = "ovlyc_vht.c";

constinit std::atomic<DataMap *> g_vht{nullptr};

DataMap *_map() { return g_vht.load(std::memory_order_acquire); }

uint64_t _now()
{
    const uint64_t now = OVLYC_MAIN_Now();
    return now ? now : 1;
}

// The control messages the table sets off, wired in by the module's
// start-up; the TUN reader and "ovlyc_main" read them without a lock.
int _d_request_info(uint32_t) { return 0; }
int _d_send_detect(uint32_t, uint32_t, uint16_t) { return 0; }
int _d_send_check(uint32_t, uint32_t, uint16_t, uint64_t) { return 0; }
constinit std::atomic<int (*)(uint32_t)> g_request_info{_d_request_info};
constinit std::atomic<int (*)(uint32_t, uint32_t, uint16_t)> g_send_detect{_d_send_detect};
constinit std::atomic<int (*)(uint32_t, uint32_t, uint16_t, uint64_t)> g_send_check{_d_send_check};

bool _in_pn_range(uint32_t overlay) { return (ntohl(overlay) & OVLYC_PN_MASK) == OVLYC_PN_NET; }

OvlycVhtEntry *_find(uint32_t overlay)
{
    DataMap *m = _map();
    return m ? static_cast<OvlycVhtEntry *>(DM_Find(m, &overlay)) : nullptr;
}

// Field stores of an entry that readers on other threads may see at once.
template <typename T>
void _store(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T>
T _load(T &field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// Adds, deletes and endpoint changes of rows are made under this lock,
// which also guards the per-endpoint counts and the queues of rows; the
// TUN reader makes rows for its own datagrams, "ovlyc_main" everything
// else. Lookups stay lock-free. The lock comes before the map's own.
constinit Mutex g_mu = MUTEX_INITIALIZER;

constinit std::atomic<uint32_t> g_refused{0};
constinit std::atomic<uint32_t> g_evicted{0};

// Rows per UDP endpoint, in open addressing with linear probing, at most
// half full. The probe start is keyed with a secret drawn at start, so
// that a member choosing its endpoints cannot pile them on one run.
struct EndpointSlot {
    uint32_t ip;  // 0 = free
    uint16_t port;
    uint16_t rows;
};
constexpr uint32_t kEndpointSlots = 2 * OVLYC_VHT_MAX;
static_assert((kEndpointSlots & (kEndpointSlots - 1)) == 0, "a power of two");
constinit EndpointSlot g_ep[kEndpointSlots]{};
constinit uint32_t g_ep_key = 0;

uint32_t _ep_home(uint32_t ip, uint16_t port)
{
    uint32_t h = (ip ^ g_ep_key) * 0x9E3779B1u ^ (uint32_t{port} + (g_ep_key >> 16)) * 0x85EBCA6Bu;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    return h & (kEndpointSlots - 1);
}

// The slot of ip:port, or of the free slot where it would go.
uint32_t _ep_slot(uint32_t ip, uint16_t port)
{
    uint32_t i = _ep_home(ip, port);
    while (g_ep[i].ip != 0 && !(g_ep[i].ip == ip && g_ep[i].port == port)) i = (i + 1) & (kEndpointSlots - 1);
    return i;
}

uint32_t _ep_rows(uint32_t ip, uint16_t port) { return ip ? g_ep[_ep_slot(ip, port)].rows : 0; }

void _ep_add(uint32_t ip, uint16_t port)
{
    EndpointSlot &s = g_ep[_ep_slot(ip, port)];
    s.ip = ip;
    s.port = port;
    s.rows++;
}

// Takes one row off ip:port; a slot that falls empty is freed by moving
// later members of its run back, so that no probe stops short of them.
void _ep_sub(uint32_t ip, uint16_t port)
{
    uint32_t i = _ep_slot(ip, port);
    if (g_ep[i].ip == 0 || --g_ep[i].rows != 0) return;
    for (uint32_t j = (i + 1) & (kEndpointSlots - 1); g_ep[j].ip != 0; j = (j + 1) & (kEndpointSlots - 1)) {
        const uint32_t home = _ep_home(g_ep[j].ip, g_ep[j].port);
        // j may move to i when its home does not lie in (i, j].
        if (((j - home) & (kEndpointSlots - 1)) >= ((j - i) & (kEndpointSlots - 1))) {
            g_ep[i] = g_ep[j];
            i = j;
        }
    }
    g_ep[i] = EndpointSlot{};
}

// Counts the row under the endpoint it has now.
void _recount_locked(OvlycVhtEntry *e)
{
    const uint32_t ip = _load(e->ip);
    const uint16_t port = _load(e->port);
    if (e->counted_ip == ip && e->counted_port == port) return;
    if (e->counted_ip) _ep_sub(e->counted_ip, e->counted_port);
    if (ip) _ep_add(ip, port);
    _store(e->counted_ip, ip);
    _store(e->counted_port, port);
}

// Rows of one kind in the order they were made, each naming its row by
// address and serial: the row may have gone, been made again, or gained
// trust since, and then its place in the queue is simply dropped.
struct QueueSlot {
    uint32_t overlay;
    uint32_t serial;
    uint64_t queued;  // raw clock; a claim heard after it gets a second turn
};
template <uint32_t N>
struct RowQueue {
    QueueSlot q[N];
    uint32_t head;
    uint32_t len;

    bool full() const { return len == N; }
    QueueSlot pop()
    {
        const QueueSlot s = q[head];
        head = (head + 1) % N;
        len--;
        return s;
    }
    void push(const QueueSlot &s) { q[(head + len++) % N] = s; }
    // Keeps, in order, the slots whose rows still belong in the queue.
    template <typename Keep>
    void compact(Keep keep)
    {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < len; i++) {
            const QueueSlot s = q[(head + i) % N];
            if (keep(s)) q[(head + kept++) % N] = s;
        }
        len = kept;
    }
};
// Claims: rows learned from a datagram that nothing more speaks for.
constinit RowQueue<OVLYC_VHT_MAX> g_claims{};
// Rows made for this client's own datagrams that neither the server nor a
// detect exchange has confirmed yet (at first without an endpoint).
constinit RowQueue<OVLYC_VHT_PENDING_MAX> g_own{};
constinit uint32_t g_serial = 0;

constexpr uint32_t kConfirmed = OVLYC_VHT_TRUST_VOUCHED | OVLYC_VHT_TRUST_DETECTED;

bool _is_claim(OvlycVhtEntry *e, const QueueSlot &s) { return e && e->serial == s.serial && _load(e->trust) == 0; }

bool _is_own(OvlycVhtEntry *e, const QueueSlot &s)
{
    return e && e->serial == s.serial && (_load(e->trust) & kConfirmed) == 0;
}

void _free_row(RcuHead *h);

bool _delete_locked(DataMap *m, OvlycVhtEntry *e)
{
    // Another path may have deleted it since it was found.
    if (_find(e->overlay) != e) return false;
    if (e->counted_ip) _ep_sub(e->counted_ip, e->counted_port);
    DM_Unlink(m, e);
    RCU_Call(DM_GetRcu(m), &e->hdr.rcu, _free_row);
    return true;
}

void _evicted() { g_evicted.fetch_add(1, std::memory_order_relaxed); }

// The oldest claim not heard since it was queued makes room; a claim heard
// meanwhile goes to the back once, as its peer is still talking. Every
// pass either drops a slot or requeues it with the current time, so two
// rounds of the queue end it.
bool _evict_claim_locked(DataMap *m)
{
    for (uint32_t turns = 2 * g_claims.len; g_claims.len && turns; turns--) {
        QueueSlot s = g_claims.pop();
        auto *e = static_cast<OvlycVhtEntry *>(_find(s.overlay));
        if (!_is_claim(e, s)) continue;
        if (_load(e->last_seen) > s.queued) {
            s.queued = _now();
            g_claims.push(s);
            continue;
        }
        if (_delete_locked(m, e)) {
            _evicted();
            return true;
        }
    }
    return false;
}

struct LeastHeardWalk {
    OvlycVhtEntry *any;        // heard least recently
    OvlycVhtEntry *unvouched;  // the same among rows the server did not name
};

int _least_heard_entry(void *rec, void *user)
{
    auto *e = static_cast<OvlycVhtEntry *>(rec);
    auto *w = static_cast<LeastHeardWalk *>(user);
    const uint64_t seen = _load(e->last_seen);
    if (!w->any || seen < _load(w->any->last_seen)) w->any = e;
    if (!(_load(e->trust) & OVLYC_VHT_TRUST_VOUCHED) && (!w->unvouched || seen < _load(w->unvouched->last_seen)))
        w->unvouched = e;
    return 0;
}

// Room in a full table for this client's own datagram to a new address: a
// claim's place, else that of the peer heard least recently, a peer the
// server vouched for last.
bool _make_room_locked(DataMap *m)
{
    if (_evict_claim_locked(m)) return true;
    LeastHeardWalk w{};
    (void)DM_Walk(m, _least_heard_entry, &w);
    OvlycVhtEntry *e = w.unvouched ? w.unvouched : w.any;
    if (!e || !_delete_locked(m, e)) return false;
    _evicted();
    return true;
}

// Own rows that nothing confirmed cost a request to the server each and
// prove nothing, so they may take only part of the table: at the bound the
// oldest of them makes room.
void _make_room_for_own_locked(DataMap *m)
{
    if (!g_own.full()) return;
    const QueueSlot s = g_own.pop();
    auto *e = static_cast<OvlycVhtEntry *>(_find(s.overlay));
    if (_is_own(e, s) && _delete_locked(m, e)) _evicted();
}

OvlycVhtEntry *_new_row(DataMap *m, uint32_t overlay, uint32_t ip, uint16_t port, uint32_t trust)
{
    auto *e = static_cast<OvlycVhtEntry *>(DM_NewRecord(m));
    if (!e) return nullptr;
    e->overlay = overlay;
    e->ip = ip;
    e->port = port;
    e->last_seen = _now();
    e->trust = trust;
    e->serial = ++g_serial;
    return e;
}

// A row learned from a datagram from ip:port, or, with ip 0, one without an
// endpoint for this client's own datagram; inside a read section. A claim
// never takes another row's place: a member can make claims from as many
// endpoints as it likes, so in a full table they are refused; the first
// claims keep their rows until they go quiet and age out. A row for this
// client's own datagram takes a claim's place.
OvlycVhtEntry *_ovlyc_vht_add(uint32_t overlay, uint32_t ip, uint16_t port)
{
    DataMap *m = _map();
    if (!m) return nullptr;
    const bool claim = ip != 0;
    MutexGuard g(&g_mu, kFile, __LINE__);
    if (claim && (_ep_rows(ip, port) >= OVLYC_VHT_PER_ENDPOINT || m->smap->ops->count(m->smap) >= OVLYC_VHT_MAX)) {
        g_refused.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    if (!claim) _make_room_for_own_locked(m);
    OvlycVhtEntry *e = _new_row(m, overlay, ip, port, claim ? 0u : uint32_t{OVLYC_VHT_TRUST_OWN});
    if (!e) return nullptr;
    int rc = DM_Add(m, e);
    if (rc == RC_NO_RESOURCE && !claim && _make_room_locked(m)) rc = DM_Add(m, e);
    if (rc != 0) {
        DM_FreeRecord(m, e);
        if (rc == RC_NO_RESOURCE) g_refused.fetch_add(1, std::memory_order_relaxed);
        // Another thread may have added the same peer meanwhile.
        return _find(overlay);
    }
    _recount_locked(e);
    const QueueSlot slot{e->overlay, e->serial, e->last_seen};
    if (!claim) {
        g_own.push(slot);
    } else {
        // Live claims are fewer than the rows, so a full queue holds slots
        // of claims gone or confirmed: they make way.
        if (g_claims.full())
            g_claims.compact(
                [](const QueueSlot &q) { return _is_claim(static_cast<OvlycVhtEntry *>(_find(q.overlay)), q); });
        if (!g_claims.full()) g_claims.push(slot);
    }
    return e;
}

// A member has one overlay address; a socket that claims many is filling
// the table. Datagrams that the servers carry for many members are never
// learned (they come marked do-not-learn), so every learned endpoint is
// some member's own socket.
bool _endpoint_has_room(uint32_t ip, uint16_t port)
{
    MutexGuard g(&g_mu, kFile, __LINE__);
    if (_ep_rows(ip, port) < OVLYC_VHT_PER_ENDPOINT) return true;
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// The row's endpoint becomes ip:port, counted under it.
void _set_endpoint(OvlycVhtEntry *e, uint32_t ip, uint16_t port)
{
    MutexGuard g(&g_mu, kFile, __LINE__);
    _store(e->ip, ip);
    _store(e->port, port);
    // A row the walk just deleted is counted under nothing any more.
    if (_find(e->overlay) == e) _recount_locked(e);
}

void _add_trust(OvlycVhtEntry *e, uint32_t trust)
{
    if ((_load(e->trust) & trust) != trust)
        std::atomic_ref<uint32_t>(e->trust).fetch_or(trust, std::memory_order_relaxed);
}

uint64_t _secs(uint32_t n) { return uint64_t{n} * OVLYC_MAIN_PerSec(); }

uint64_t _nonce()
{
    const uint64_t n = uint64_t{RANDOM_GetU32()} << 32 | RANDOM_GetU32();
    return n ? n : 1;  // 0 marks a row never checked
}

void _send_check(OvlycVhtEntry *e, bool cand)
{
    const auto send = g_send_check.load(std::memory_order_acquire);
    if (cand)
        (void)send(e->overlay, e->cand_ip, e->cand_port, e->nonce_cand);
    else if (e->nonce_old && _load(e->ip) && _load(e->port))
        (void)send(e->overlay, _load(e->ip), _load(e->port), e->nonce_old);
}

// No datagram shows who sent it: a copy replayed from elsewhere decrypts as
// well as the peer's own, and a member can seal any claim. So another
// address never takes the row on its datagrams alone: once the endpoint has
// gone quiet, both get a sealed echo request that only a key holder can
// answer, and the row moves when the new address answers from where it is
// and the old one does not (a NAT rebinding, a new port). A copier cannot
// answer; a member can, but the peer it claims to be answers too. The first
// address of a row is checked alone.
void _start_check(OvlycVhtEntry *e, uint32_t ip, uint16_t port, uint64_t now)
{
    const bool first = (_load(e->ip) == ip && _load(e->port) == port) || _load(e->ip) == 0;
    e->cand_ip = ip;
    e->cand_port = port;
    e->check = 0;
    e->nonce_cand = _nonce();
    e->nonce_old = first ? 0 : _nonce();
    e->check_start = now;
    _send_check(e, true);
    _send_check(e, false);
}

void _move(OvlycVhtEntry *e, uint32_t ip, uint16_t port, uint64_t now)
{
    if (_load(e->ip) != ip || _load(e->port) != port) _set_endpoint(e, ip, port);
    _store(e->flags, static_cast<uint8_t>((_load(e->flags) | OVLYC_VHT_DIRECT) & ~uint32_t{OVLYC_VHT_PROVISIONAL}));
    _store(e->last_seen, now);
}

// The verdict of a check whose time is up, or whose answers are all in.
void _judge_check(OvlycVhtEntry *e, uint64_t now)
{
    const uint8_t c = e->check;
    e->check_start = 0;
    if ((c & OVLYC_VHT_CHECK_CAND_OK) && (c & OVLYC_VHT_CHECK_OLD_OK)) {
        // Two addresses answer for one peer: following either hands the
        // path to whoever is not the peer half of the time.
        _store(e->flags, static_cast<uint8_t>(_load(e->flags) | OVLYC_VHT_CONTESTED));
        e->contest_until = now + _secs(OVLYC_VHT_CONTEST_SEC);
        return;
    }
    // The row already counts under its own endpoint. A check of a row's
    // first address asked nobody else: when the server named an endpoint
    // meanwhile, that one was not asked and the check proves nothing.
    const bool same = _load(e->ip) == e->cand_ip && _load(e->port) == e->cand_port;
    const bool asked = same || e->nonce_old != 0 || _load(e->ip) == 0;
    if ((c & OVLYC_VHT_CHECK_CAND_OK) && asked && (same || _endpoint_has_room(e->cand_ip, e->cand_port))) {
        if (!same && _load(e->ip)) {
            e->left_ip = _load(e->ip);
            e->left_port = _load(e->port);
            e->left_until = now + _secs(OVLYC_VHT_LEFT_SEC);
        }
        _move(e, e->cand_ip, e->cand_port, now);
        return;
    }
    e->check_next = now + _secs(OVLYC_VHT_CHECK_AGAIN_SEC);
}

// Learning for an entry found (or nullptr); inside a read section, on
// "ovlyc_main".
void _learn(OvlycVhtEntry *e, uint32_t overlay, uint32_t ip, uint16_t port)
{
    const bool priv = IP46_IsPrivateIP(ip) == 1;
    const uint64_t now = _now();
    if (!e) {
        if (priv) return;
        e = _ovlyc_vht_add(overlay, ip, port);
        // Refused, or the TUN reader's row for the address made meanwhile,
        // which the next datagram teaches.
        if (!e || _load(e->ip) != ip || _load(e->port) != port) return;
        // A copy of an old datagram would make the copier the peer's
        // endpoint, and this client's traffic to the peer would go to it:
        // the address is checked before anything goes there.
        _store(e->flags, static_cast<uint8_t>(_load(e->flags) | OVLYC_VHT_PROVISIONAL));
        _start_check(e, ip, port, now);
        return;
    }
    // A private sender is behind our own network: it may refresh the
    // direct path it already is, never replace a public endpoint.
    if (priv && (_load(e->ip) != ip || !(_load(e->flags) & OVLYC_VHT_DIRECT))) return;
    const uint32_t cur = _load(e->ip);
    const bool provisional = _load(e->flags) & OVLYC_VHT_PROVISIONAL;
    if (cur == ip && _load(e->port) == port && !provisional) {
        if (e->check_start) e->check |= OVLYC_VHT_CHECK_OLD_OK;
        _move(e, ip, port, now);
        return;
    }
    // The first address a row hears, or one it has not proved yet, counts
    // for nothing until it answers a check: datagrams alone could be
    // anyone's copies.
    if (cur == 0 || (cur == ip && _load(e->port) == port)) {
        if (!e->check_start && now >= e->check_next && (cur != 0 || _endpoint_has_room(ip, port)))
            _start_check(e, ip, port, now);
        return;
    }
    if (e->left_ip == ip && e->left_port == port && now < e->left_until) {
        // The peer is back where the row left it: whoever answered at the
        // other address was not needed to reach it.
        e->left_ip = 0;
        e->left_port = 0;
        e->check_start = 0;
        _move(e, ip, port, now);
        return;
    }
    if (_load(e->flags) & OVLYC_VHT_CONTESTED) {
        e->contest_until = now + _secs(OVLYC_VHT_CONTEST_SEC);
        return;
    }
    const uint64_t seen = _load(e->last_seen);
    if (now <= seen || now - seen <= _secs(OVLYC_VHT_MOVE_SEC)) return;
    if (e->check_start || now < e->check_next) return;
    if (!_endpoint_has_room(ip, port)) return;
    _start_check(e, ip, port, now);
}

// Salts are chosen by the sender, and a member may choose them to pile up
// in one run of a set: the slot is keyed with a secret drawn at start.
constinit uint32_t g_salt_key = 0;
constinit std::atomic<uint32_t> g_salt_bytes{0};

constexpr uint32_t kSaltBitsOwn = std::countr_zero(OVLYC_VHT_SALT_SLOTS);
constexpr uint32_t kSaltBitsMax = std::countr_zero(2 * OVLYC_VHT_SALTS_MAX);
static_assert(std::has_single_bit(OVLYC_VHT_SALT_SLOTS) && OVLYC_VHT_SALT_SLOTS == 2 * OVLYC_VHT_SALTS);
static_assert(std::has_single_bit(OVLYC_VHT_SALTS_MAX) && OVLYC_VHT_SALTS_MAX > OVLYC_VHT_SALTS);
static_assert(kSaltBitsMax < 16, "a pooled set's size fits the 32-bit byte count with room to spare");

uint32_t _salt_bits(const OvlycVhtSaltSet &s) { return s.big ? s.bits : kSaltBitsOwn; }

uint32_t *_salt_slots(OvlycVhtEntry *e, uint32_t g) { return e->salt_set[g].big ? e->salt_set[g].big : e->salts[g]; }

uint32_t _salt_home(uint32_t salt, uint32_t bits)
{
    uint32_t h = (salt ^ g_salt_key) * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x85EBCA6Bu;
    return h >> (32 - bits);
}

bool _salt_in(OvlycVhtEntry *e, uint32_t g, uint32_t salt)
{
    const OvlycVhtSaltSet &s = e->salt_set[g];
    if (salt == 0) return s.zero != 0;
    if (s.fill == 0) return false;
    const uint32_t bits = _salt_bits(s);
    const uint32_t *set = _salt_slots(e, g);
    // A set is at most half full, so a free slot ends every search.
    for (uint32_t i = _salt_home(salt, bits);; i = (i + 1) & ((1u << bits) - 1)) {
        if (set[i] == salt) return true;
        if (set[i] == 0) return false;
    }
}

void _salt_put(uint32_t *set, uint32_t bits, uint32_t salt)
{
    uint32_t i = _salt_home(salt, bits);
    while (set[i] != 0) i = (i + 1) & ((1u << bits) - 1);
    set[i] = salt;
}

// Gives a generation's pooled slots back; it uses the row's own again.
void _salt_release(OvlycVhtSaltSet &s)
{
    if (!s.big) return;
    MEM_Free(s.big, __FILE_NAME__, __LINE__);
    g_salt_bytes.fetch_sub(4u << s.bits, std::memory_order_relaxed);
    s.big = nullptr;
    s.bits = 0;
}

// bytes of zeroed slots from the pool, or nullptr when the pool cannot give
// them. A row that only a datagram speaks for may take only half of it: a
// member's claims from many sockets leave the rest to the peers this client
// talks to.
uint32_t *_salt_take(uint32_t bytes, bool claim)
{
    const uint32_t limit = claim ? OVLYC_VHT_SALT_BUDGET / 2 : OVLYC_VHT_SALT_BUDGET;
    uint32_t used = g_salt_bytes.load(std::memory_order_relaxed);
    do {
        if (used > limit || limit - used < bytes) return nullptr;
    } while (!g_salt_bytes.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    auto *p = static_cast<uint32_t *>(MEM_Malloc(bytes, __FILE_NAME__, __LINE__));
    if (!p) {
        g_salt_bytes.fetch_sub(bytes, std::memory_order_relaxed);
        return nullptr;
    }
    std::memset(p, 0, bytes);
    return p;
}

// Moves generation g into a set twice its size: false at the largest size
// or when the pool cannot give it.
bool _salt_grow(OvlycVhtEntry *e, uint32_t g)
{
    OvlycVhtSaltSet &s = e->salt_set[g];
    const uint32_t from = _salt_bits(s), bits = from + 1;
    if (bits > kSaltBitsMax) return false;
    uint32_t *big = _salt_take(4u << bits, _load(e->trust) == 0);
    if (!big) return false;
    const uint32_t *old = _salt_slots(e, g);
    for (uint32_t i = 0; i < (1u << from); i++)
        if (old[i]) _salt_put(big, bits, old[i]);
    _salt_release(s);
    s.big = big;
    s.bits = static_cast<uint8_t>(bits);
    return true;
}

// Empties generation g; a busy row keeps its pooled slots of that size.
void _salt_clear(OvlycVhtEntry *e, uint32_t g, uint32_t keep_bits)
{
    OvlycVhtSaltSet &s = e->salt_set[g];
    if (!(s.big && s.bits == keep_bits)) _salt_release(s);
    std::memset(_salt_slots(e, g), 0, 4u << _salt_bits(s));
    s.fill = 0;
    s.zero = 0;
    s.since = 0;
}

// The current generation becomes the older one, and what the older one held
// is forgotten; the new one starts at since. A full generation of a busy
// row is followed as fast by the next one: that one keeps the older one's
// pooled slots when they are of the same size.
void _salt_turn(OvlycVhtEntry *e, uint64_t since, bool full)
{
    const uint32_t cur = e->salt_gen, next = cur ^ 1u;
    _salt_clear(e, next, full ? e->salt_set[cur].bits : 0);
    // The older generation is forgotten when this one has had its time.
    e->salt_set[next].since = e->salt_set[cur].fill ? since : 0;
    e->salt_gen = static_cast<uint8_t>(next);
}

// The generations follow each other every OVLYC_VHT_SALT_SEC: the current
// one took its salts within the last OVLYC_VHT_SALT_SEC, the older one
// within the one before, however seldom the row is looked at.
void _salt_age(OvlycVhtEntry *e, uint64_t now)
{
    const uint64_t since = e->salt_set[e->salt_gen].since, span = _secs(OVLYC_VHT_SALT_SEC);
    if (since == 0 || now <= since || now - since < span) return;
    if (now - since < 2 * span) {
        _salt_turn(e, since + span, false);
    } else {
        _salt_clear(e, 0, 0);
        _salt_clear(e, 1, 0);
    }
}

// true when salt is among the peer's remembered ones; else it is taken in.
bool _salt_seen(OvlycVhtEntry *e, uint32_t salt)
{
    const uint64_t now = _now();
    _salt_age(e, now);
    if (_salt_in(e, e->salt_gen, salt) || _salt_in(e, e->salt_gen ^ 1u, salt)) return true;
    OvlycVhtSaltSet *s = &e->salt_set[e->salt_gen];
    if (s->fill >= (1u << _salt_bits(*s)) / 2 && !_salt_grow(e, e->salt_gen)) {
        // At the largest size, or the pool is spent: the row forgets its own
        // oldest salts, never another row's.
        _salt_turn(e, now, true);
        s = &e->salt_set[e->salt_gen];
    }
    if (s->since == 0) s->since = now;
    s->fill++;
    if (salt == 0)
        s->zero = 1;
    else
        _salt_put(_salt_slots(e, e->salt_gen), _salt_bits(*s), salt);
    return false;
}

// A row's salts start empty in its own slots (rows loaded from a file
// included: what a file says of them means nothing here).
void _salt_reset(OvlycVhtEntry *e)
{
    std::memset(e->salt_set, 0, sizeof(e->salt_set));
    std::memset(e->salts, 0, sizeof(e->salts));
    e->salt_gen = 0;
}

// A deleted row is freed with its pooled salts once no reader can see it.
void _free_row(RcuHead *h)
{
    auto *e =
        reinterpret_cast<OvlycVhtEntry *>(reinterpret_cast<unsigned char *>(h) - offsetof(OvlycVhtEntry, hdr.rcu));
    _salt_release(e->salt_set[0]);
    _salt_release(e->salt_set[1]);
    MEM_Free(e, __FILE_NAME__, __LINE__);
}

struct AgeWalk {
    uint64_t now;
    uint64_t per_sec;
    DataMap *map;
};

int _ovlyc_vht_age_entry(void *rec, void *user)
{
    auto *e = static_cast<OvlycVhtEntry *>(rec);
    auto *w = static_cast<AgeWalk *>(user);
    const uint64_t seen = _load(e->last_seen);
    const uint64_t age = w->now > seen ? w->now - seen : 0;
    if (age > uint64_t{OVLYC_VHT_EXPIRE_SEC} * w->per_sec) {
        MutexGuard g(&g_mu, kFile, __LINE__);
        (void)_delete_locked(w->map, e);
        return 0;
    }
    // The pool gets back what a quiet row no longer needs.
    _salt_age(e, w->now);
    // An endpoint stored without the count (a row loaded from a file) is
    // counted here.
    if (_load(e->counted_ip) != _load(e->ip) || _load(e->counted_port) != _load(e->port)) {
        MutexGuard g(&g_mu, kFile, __LINE__);
        if (_find(e->overlay) == e) _recount_locked(e);
    }
    if (e->check_start) {
        const uint64_t running = w->now > e->check_start ? w->now - e->check_start : 0;
        if (running >= uint64_t{OVLYC_VHT_CHECK_SEC} * w->per_sec) {
            _judge_check(e, w->now);
        } else if (running * 2 >= uint64_t{OVLYC_VHT_CHECK_SEC} * w->per_sec && !(e->check & OVLYC_VHT_CHECK_RESENT)) {
            // One more try each for a lost request or answer.
            e->check |= OVLYC_VHT_CHECK_RESENT;
            if (!(e->check & OVLYC_VHT_CHECK_CAND_OK)) _send_check(e, true);
            if (!(e->check & OVLYC_VHT_CHECK_OLD_OK)) _send_check(e, false);
        }
    }
    if ((_load(e->flags) & OVLYC_VHT_CONTESTED) && w->now >= e->contest_until)
        _store(e->flags, static_cast<uint8_t>(_load(e->flags) & ~OVLYC_VHT_CONTESTED));
    if (age > uint64_t{OVLYC_VHT_DIRECT_SEC} * w->per_sec)
        _store(e->flags, static_cast<uint8_t>(_load(e->flags) & ~OVLYC_VHT_DIRECT));
    if (age > uint64_t{OVLYC_VHT_DETECT_SEC} * w->per_sec) {
        const uint32_t ip = _load(e->ip);
        const uint16_t port = _load(e->port);
        if (ip && port) {
            (void)g_send_detect.load(std::memory_order_acquire)(e->overlay, ip, port);
            _store(e->detect_sent, w->now ? w->now : 1);
        }
    }
    return 0;
}

struct ShowWalk {
    uint64_t now;
    uint64_t per_sec;
};

int _show_entry(void *rec, void *user)
{
    auto *e = static_cast<OvlycVhtEntry *>(rec);
    auto *w = static_cast<ShowWalk *>(user);
    const uint64_t seen = _load(e->last_seen);
    const uint64_t age = w->now > seen ? (w->now - seen) / w->per_sec : 0;
    const uint32_t ip = _load(e->ip);
    EXEC_Printf(" %-15pI4 %-15pI4 %-5u %-6u %-4u \r\n", &e->overlay, &ip, static_cast<unsigned>(ntohs(_load(e->port))),
                static_cast<unsigned>((_load(e->flags) & (OVLYC_VHT_DIRECT | OVLYC_VHT_CONTESTED)) == OVLYC_VHT_DIRECT),
                static_cast<unsigned>(age));
    return 0;
}

int _count_entry(void *, void *user)
{
    ++*static_cast<int *>(user);
    return 0;
}

}  // namespace

extern "C" int OVLYC_VHT_InitTable(void)
{
    if (_map()) return 0;
    DataMap *m = DM_CreateHash(OVLYC_VHT_NAME, OVLYC_VHT_BUCKETS, sizeof(OvlycVhtEntry), OVLYC_VHT_MAX,
                               sizeof(uint32_t), offsetof(OvlycVhtEntry, overlay));
    if (!m) {
        return ERR_FAIL(RC_ERROR, "DM_CreateHash", kFile);
    }
    m->flags |= DM_FLAG_LOCKED;
    DM_SetRcu(m, OVLYC_MAIN_GetRcu());
    (void)DM_Walk(
        m,
        [](void *rec, void *) {
            _salt_reset(static_cast<OvlycVhtEntry *>(rec));
            return 0;
        },
        nullptr);
    {
        MutexGuard g(&g_mu, kFile, __LINE__);
        g_ep_key = RANDOM_GetU32();
        g_salt_key = RANDOM_GetU32();
    }
    g_vht.store(m, std::memory_order_release);
    return 0;
}

void OVLYC_VHT_SetHooks(const OvlycVhtHooks *hooks)
{
    g_request_info.store(hooks && hooks->request_info ? hooks->request_info : _d_request_info,
                         std::memory_order_release);
    g_send_detect.store(hooks && hooks->send_detect ? hooks->send_detect : _d_send_detect, std::memory_order_release);
    g_send_check.store(hooks && hooks->send_check ? hooks->send_check : _d_send_check, std::memory_order_release);
}

extern "C" int OVLYC_VHT_Init(void)
{
    if (OVLYC_VHT_InitTable() != 0) return RC_ERROR;
    (void)OVLYC_MAIN_RegTimer1s(_ovlyc_vht_timer);
    return 0;
}

extern "C" void OVLYC_VHT_Destroy(void)
{
    DataMap *m = g_vht.exchange(nullptr, std::memory_order_acq_rel);
    if (!m) return;
    {
        MutexGuard g(&g_mu, kFile, __LINE__);
        for (EndpointSlot &slot : g_ep) slot = EndpointSlot{};
        g_claims.head = g_claims.len = 0;
        g_own.head = g_own.len = 0;
    }
    (void)DM_Walk(
        m,
        [](void *rec, void *user) {
            auto *map = static_cast<DataMap *>(user);
            auto *e = static_cast<OvlycVhtEntry *>(rec);
            DM_Unlink(map, rec);
            _salt_release(e->salt_set[0]);
            _salt_release(e->salt_set[1]);
            DM_FreeRecord(map, rec);
            return 0;
        },
        m);
    DM_MNG_Put(m);
}

extern "C" int OVLYC_VHT_SetEndpoint(uint32_t overlay, uint32_t ip, uint16_t port)
{
    OvlycReadSection rs;
    OvlycVhtEntry *e = _find(overlay);
    if (!e) return RC_NOT_FOUND;
    // Only the registration server names a peer's endpoint this way, and it
    // names members that logged in: no claim can earn this.
    _add_trust(e, OVLYC_VHT_TRUST_VOUCHED);
    _set_endpoint(e, ip, port);
    _store(e->flags, static_cast<uint8_t>(_load(e->flags) & ~uint32_t{OVLYC_VHT_PROVISIONAL}));
    return 0;
}

extern "C" void OVLYC_VHT_SetDirect(uint32_t overlay)
{
    OvlycReadSection rs;
    OvlycVhtEntry *e = _find(overlay);
    if (!e) return;
    _store(e->flags, static_cast<uint8_t>((_load(e->flags) | OVLYC_VHT_DIRECT) & ~uint32_t{OVLYC_VHT_PROVISIONAL}));
    _store(e->last_seen, _now());
}

extern "C" void OVLYC_VHT_DetectSent(uint32_t overlay)
{
    OvlycReadSection rs;
    if (OvlycVhtEntry *e = _find(overlay)) _store(e->detect_sent, _now());
}

extern "C" int OVLYC_VHT_DetectReply(uint32_t overlay, uint32_t ip, uint16_t port, int relayed)
{
    OvlycReadSection rs;
    OvlycVhtEntry *e = _find(overlay);
    if (!e) return RC_NOT_FOUND;
    // Anyone can send a reply naming any peer; one that nobody asked for, or
    // that comes from neither the peer nor a server, would pin a dead path.
    const uint64_t sent = _load(e->detect_sent);
    const uint64_t now = _now();
    const bool awaited = sent != 0 && now - sent <= uint64_t{OVLYC_VHT_DETECT_WAIT_SEC} * OVLYC_MAIN_PerSec();
    const bool from_peer = ip != 0 && _load(e->ip) == ip && _load(e->port) == port;
    if (!awaited || !(from_peer || relayed)) return RC_NO_PERMIT;
    _add_trust(e, OVLYC_VHT_TRUST_DETECTED);
    _store(e->detect_sent, uint64_t{0});
    _store(e->flags, static_cast<uint8_t>((_load(e->flags) | OVLYC_VHT_DIRECT) & ~uint32_t{OVLYC_VHT_PROVISIONAL}));
    _store(e->last_seen, now);
    return 0;
}

extern "C" int OVLYC_VHT_Learn(uint32_t overlay, uint32_t ip, uint16_t port)
{
    if (_in_pn_range(overlay)) return 0;
    OvlycReadSection rs;
    _learn(_find(overlay), overlay, ip, port);
    return 0;
}

extern "C" int OVLYC_VHT_Input(uint32_t overlay, uint32_t ip, uint16_t port, uint32_t salt, int learn)
{
    if (_in_pn_range(overlay)) return 0;
    OvlycReadSection rs;
    OvlycVhtEntry *e = _find(overlay);
    if (e && _salt_seen(e, salt)) return RC_NO_PERMIT;
    if (!learn) return 0;
    if (!e) {
        _learn(nullptr, overlay, ip, port);
        if ((e = _find(overlay)) != nullptr) (void)_salt_seen(e, salt);
        return 0;
    }
    _learn(e, overlay, ip, port);
    return 0;
}

extern "C" int OVLYC_VHT_CheckAnswer(uint32_t overlay, uint32_t ip, uint16_t port, uint64_t nonce)
{
    OvlycReadSection rs;
    OvlycVhtEntry *e = _find(overlay);
    if (!e || nonce == 0 || (nonce != e->nonce_cand && nonce != e->nonce_old)) return 0;
    // An answer counts only from the address its request went to: one
    // that a copier passed on to the peer comes back from the peer's own.
    if (e->check_start) {
        if (nonce == e->nonce_cand && ip == e->cand_ip && port == e->cand_port) e->check |= OVLYC_VHT_CHECK_CAND_OK;
        if (nonce == e->nonce_old && ip == _load(e->ip) && port == _load(e->port)) e->check |= OVLYC_VHT_CHECK_OLD_OK;
        // Nothing else is awaited when the candidate was asked alone.
        if ((e->check & OVLYC_VHT_CHECK_CAND_OK) && ((e->check & OVLYC_VHT_CHECK_OLD_OK) || e->nonce_old == 0))
            _judge_check(e, _now());
    }
    return 1;
}

extern "C" int ovlyc_vht_send(uint32_t overlay, const uint8_t *data, uint32_t len)
{
    uint32_t ip = 0;
    uint16_t port = 0;
    bool known = false, direct = false;
    {
        OvlycReadSection rs;
        if (OvlycVhtEntry *e = _find(overlay)) {
            known = true;
            direct = (_load(e->flags) & (OVLYC_VHT_DIRECT | OVLYC_VHT_CONTESTED)) == OVLYC_VHT_DIRECT;
            ip = _load(e->ip);
            port = _load(e->port);
        }
    }
    if (known && direct && ip && port) return OVLYC_UDPPHY_SendTo(ip, port, data, len);
    if (!known) {
        OvlycReadSection rs;
        if (_ovlyc_vht_add(overlay, 0, 0)) (void)g_request_info.load(std::memory_order_acquire)(overlay);
    }
    return OVLYC_UDPPHY_SendViaRelay(data, len);
}

extern "C" int OVLYC_UDPPHY_SendViaRelay(const void *data, uint32_t len)
{
    const OvlycRelayServer relay = OVLYC_PNT_GetRelayServer();
    if (relay.flags & OVLYC_RELAY_SERVER_USABLE) return OVLYC_UDPPHY_SendTo(relay.ip_net, relay.port_net, data, len);
    return OVLYC_UDPPHY_SendToServer(data, len);
}

extern "C" int OVLYC_VHT_SendBuf(uint32_t overlay, VBuf *vb)
{
    if (!vb || vb->length > UINT32_MAX) return RC_BAD_PARAMS;
    return ovlyc_vht_send(overlay, VBUF_GetData(vb), static_cast<uint32_t>(vb->length));
}

extern "C" int _ovlyc_vht_timer(void)
{
    DataMap *m = _map();
    if (!m) return 0;
    AgeWalk w{OVLYC_MAIN_Now(), OVLYC_MAIN_PerSec(), m};
    OvlycReadSection rs;
    (void)DM_Walk(m, _ovlyc_vht_age_entry, &w);
    return 0;
}

extern "C" int OVLYC_VHT_Get(uint32_t overlay, OvlycVhtEntry *out)
{
    OvlycReadSection rs;
    OvlycVhtEntry *e = _find(overlay);
    if (!e) return 0;
    out->overlay = e->overlay;
    out->ip = _load(e->ip);
    out->port = _load(e->port);
    out->flags = _load(e->flags);
    out->last_seen = _load(e->last_seen);
    out->detect_sent = _load(e->detect_sent);
    out->cand_ip = e->cand_ip;
    out->cand_port = e->cand_port;
    out->check = e->check;
    out->check_start = e->check_start;
    out->left_ip = e->left_ip;
    out->left_port = e->left_port;
    out->nonce_cand = e->nonce_cand;
    out->nonce_old = e->nonce_old;
    out->salt_gen = e->salt_gen;
    for (int g = 0; g < 2; g++) {
        out->salt_set[g] = e->salt_set[g];
        out->salt_set[g].big = nullptr;  // the copy holds no pooled slots
    }
    return 1;
}

extern "C" int OVLYC_VHT_Count(void)
{
    DataMap *m = _map();
    int n = 0;
    if (!m) return 0;
    OvlycReadSection rs;
    (void)DM_Walk(m, _count_entry, &n);
    return n;
}

extern "C" uint32_t OVLYC_VHT_GetRefused(void) { return g_refused.load(std::memory_order_relaxed); }

extern "C" uint32_t OVLYC_VHT_GetEvicted(void) { return g_evicted.load(std::memory_order_relaxed); }

extern "C" uint32_t OVLYC_VHT_GetSaltBytes(void) { return g_salt_bytes.load(std::memory_order_relaxed); }

extern "C" int OVLYC_CMD_ShowVht(int, char **, CmdCtx *)
{
    EXEC_Printf(" %-15s %-15s %-5s %-6s %-4s \r\n-------------------------------------------------- \r\n", "Tun-IP",
                "Host-IP", "Port", "Direct", "Age");
    DataMap *m = _map();
    if (!m) return 0;
    ShowWalk w{OVLYC_MAIN_Now(), OVLYC_MAIN_PerSec()};
    OvlycReadSection rs;
    (void)DM_Walk(m, _show_entry, &w);
    return 0;
}
