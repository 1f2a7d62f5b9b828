/*
 * Keeps a table of IP sessions keyed by addresses, ports, family, protocol and an extra value, and
 * drops idle ones through a timer wheel. Entries and listeners are the caller's storage: the table
 * links them, and removal hands an entry back without freeing it. An entry is prepared by
 * IPSession_InitEntry, put in by IPSession_Add, and stays until IPSession_Del or until its state's
 * timeout runs out while IPSession_Tick turns the wheel. IPSession_Refresh and IPSession_SetState
 * restart that countdown. Expiry goes through IPSession_Del too, so listeners see the same events
 * either way.
 */
#include "sys/ip_session.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char *kFile = "ip_session";

// In wheel ticks and indexed by state number, so the rows must stay in the order of the states.
constexpr uint32_t kDefaultTimeouts[IPSESSION_STATES] = {
    5,    // closed
    5,    // listen
    10,   // syn_send
    10,   // syn_recved
    300,  // established
    5,    // close_wait
    10,   // fin_wait_1
    10,   // closing
    10,   // last_ack
    10,   // fin_wait_2
    5,    // time_wait
    10,   // owner's
    5,    // owner's
};

// The timer is embedded in the entry, so stepping back by its offset gives the entry that owns it.
IPSessionEntry *_ips_entry_of(VclockTimer *node)
{
    return reinterpret_cast<IPSessionEntry *>(reinterpret_cast<char *>(node) - offsetof(IPSessionEntry, timer));
}

// Ports 1000 and 80 give 952, and so does every other session with that pair. The result is used
// unchecked as an index, so the cache must have room for all 65536 values.
uint16_t _ips_cache_index(const IPSessionKey *k) { return static_cast<uint16_t>(k->port1 ^ k->port2); }

void _ips_notify(IPSessionTable *t, IPSessionEntry *e, int event)
{
    if (LIST_Count(&t->listeners) == 0) return;
    // A listener may take itself off the list from its own callback.
    LIST_FOREACH_SAFE(&t->listeners, node, tmp)
    {
        auto *l = LIST_ENTRY(node, IPSessionListener, node);
        if (l->callback) l->callback(l, e, event);
    }
}

uint32_t _ips_timeout(const IPSessionTable *t, const IPSessionEntry *e) { return t->timeouts[IPSession_GetState(e)]; }

// Arms the entry's timer to fire ticks from now. The wheel takes a delay of
// 0 as "the slot that has just fired", a whole turn away, so 0 counts as 1.
void _ips_rearm(IPSessionTable *t, IPSessionEntry *e, uint32_t ticks)
{
    ticks = std::max<uint32_t>(ticks, 1);
    VCLOCK_ReSetTimer(&t->wheel, &e->timer, ticks, ticks);
}

// REMOVING goes out while the entry is still in the table with its state and timer intact. By
// REMOVED it is out of the hash, disarmed and back in state 0.
IPSessionEntry *_ips_remove(IPSessionTable *t, int slot)
{
    auto *e = static_cast<IPSessionEntry *>(CuckooHash_GetByIndex(&t->hash, slot));
    _ips_notify(t, e, IPSESSION_EV_REMOVING);
    // Clears the position even if another session's pointer sits there. That costs the other one a
    // hash lookup, while a pointer left to this entry could be returned by IPSession_Find after
    // its owner reuses it.
    if (t->cache) t->cache[_ips_cache_index(&e->key)] = nullptr;
    CuckooHash_DeleteByIndex(&t->hash, slot);
    _VCLOCK_DelTimer(&t->wheel, &e->timer);
    e->flags &= static_cast<uint8_t>(~IPSESSION_FLAG_STATE_MASK);
    _ips_notify(t, e, IPSESSION_EV_REMOVED);
    return e;
}

// The timer data holds the bytes of the table pointer stored by IPSession_Add. The removed entry
// is not passed on from here, so its owner learns of the expiry from the listener events.
void _ips_expire(VclockTimer *node, void *data)
{
    IPSessionTable *t;
    std::memcpy(&t, data, sizeof(t));
    IPSession_Del(t, _ips_entry_of(node));
}

int _ips_listener_order(const ListNode *node, const ListNode *other, void *)
{
    int32_t a = LIST_ENTRY(node, const IPSessionListener, node)->priority;
    int32_t b = LIST_ENTRY(other, const IPSessionListener, node)->priority;
    // Compared rather than subtracted, because the difference of two int32_t priorities can
    // overflow.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Addresses compare as native 32-bit words, first word first.
int _ips_compare_addr(const uint8_t *a, const uint8_t *b, uint32_t words)
{
    for (uint32_t i = 0; i < words; i++) {
        uint32_t x, y;
        std::memcpy(&x, a + 4 * i, 4);
        std::memcpy(&y, b + 4 * i, 4);
        // The order need not be numeric, only the same for both directions. On a little-endian
        // machine the bytes 10,0,0,2 load as 0x0200000A and 10,0,1,1 as 0x0101000A, so the second
        // sorts first.
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace

int IPSession_Init(IPSessionTable *t, void *slots, unsigned bucket_count, unsigned slots_per_bucket)
{
    std::memset(static_cast<void *>(t), 0, sizeof(*t));
    int rc = IPSession_InitHash(&t->hash, slots, bucket_count, slots_per_bucket);
    if (rc < 0) {
        BS_WARN("Can't init ip session");
        return rc;
    }
    std::memcpy(t->timeouts, kDefaultTimeouts, sizeof(t->timeouts));
    VCLOCK_Init(&t->wheel, 0);
    LIST_Init(&t->listeners);
    return 0;
}

IPSessionTable *IPSession_Create(unsigned bucket_count, unsigned slots_per_bucket)
{
    auto *t = static_cast<IPSessionTable *>(MEM_Malloc(sizeof(IPSessionTable), kFile, __LINE__));
    if (!t) return nullptr;
    std::memset(static_cast<void *>(t), 0, sizeof(*t));
    // The hash allocates its slots itself, zeroed by the system, so a table
    // sized for many sessions costs memory only as sessions arrive. A table
    // whose hash could not be set up would fail on first use; it is refused
    // here instead.
    if (IPSession_Init(t, nullptr, bucket_count, slots_per_bucket) != 0) {
        MEM_Free(t, kFile, __LINE__);
        return nullptr;
    }
    return t;
}

void IPSession_Destroy(IPSessionTable *t)
{
    if (!t) return;
    // Slots given to IPSession_Init by the caller are freed here with MEM_Free, so they must come
    // from the matching allocator. The pointer is read before the hash is torn down.
    void *slots = (t->hash.flags & CUCKOO_OWNS_SLOTS) ? nullptr : t->hash.slots;
    CuckooHash_Destroy(&t->hash);
    MEM_Free(slots, kFile, __LINE__);
    MEM_Free(t->cache, kFile, __LINE__);
    VCLOCK_Fini(&t->wheel);
    MEM_Free(t, kFile, __LINE__);
}

int IPSession_CacheEnable(IPSessionTable *t)
{
    if (t->cache) return 0;
    uint64_t bytes = uint64_t{IPSESSION_CACHE_SIZE} * sizeof(IPSessionEntry *);
    auto *cache = static_cast<IPSessionEntry **>(MEM_MallocZero(bytes, kFile, __LINE__));
    if (!cache) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    t->cache = cache;
    return 0;
}

// An armed timer keeps its old delay until the entry is next refreshed or changes state. An
// unknown state is ignored.
void IPSession_SetTimeout(IPSessionTable *t, unsigned state, uint32_t ticks)
{
    if (state < IPSESSION_STATES) t->timeouts[state] = ticks;
}

void IPSession_AddListener(IPSessionTable *t, IPSessionListener *l)
{
    LIST_InsertSorted(&t->listeners, &l->node, _ips_listener_order, nullptr);
}

void IPSession_RemoveListener(IPSessionTable *, IPSessionListener *l) { LIST_Unlink(&l->node); }

int IPSession_MakeKey(IPSessionKey *key, uint8_t family, uint8_t protocol, const void *addr_a, const void *addr_b,
                      uint16_t port_a, uint16_t port_b, uint32_t extra)
{
    // Keys are compared as raw bytes, so padding and the address bytes IPv4 leaves unused must be
    // zero.
    std::memset(key, 0, sizeof(*key));
    key->family = family;
    key->protocol = protocol;
    key->extra = extra;
    const auto *a = static_cast<const uint8_t *>(addr_a);
    const auto *b = static_cast<const uint8_t *>(addr_b);
    // Any family other than AF_INET reads 16 bytes from each address.
    uint32_t words = family == AF_INET ? 1 : 4;
    bool swap = false;
    // An unknown family is kept as given: there is no order to rely on.
    if (family == AF_INET || family == AF_INET6) swap = _ips_compare_addr(a, b, words) > 0;
    // Ports move with their addresses, so packets of both directions between two different
    // addresses yield one key. The return value of 1 tells that the arguments were exchanged.
    if (swap) {
        std::swap(a, b);
        std::swap(port_a, port_b);
    }
    std::memcpy(key->addr1, a, 4 * words);
    std::memcpy(key->addr2, b, 4 * words);
    key->port1 = port_a;
    key->port2 = port_b;
    return swap ? 1 : 0;
}

void IPSession_InitEntry(IPSessionEntry *e, uint8_t family, uint8_t protocol, const void *addr_a, const void *addr_b,
                         uint16_t port_a, uint16_t port_b, uint32_t extra)
{
    std::memset(static_cast<void *>(e), 0, sizeof(*e));
    if (IPSession_MakeKey(&e->key, family, protocol, addr_a, addr_b, port_a, port_b, extra))
        e->flags |= IPSESSION_FLAG_SWAPPED;
}

int IPSession_Add(IPSessionTable *t, IPSessionEntry *e)
{
    // Sent before the insert, so a listener can see ADDING with no ADDED after it when the hash
    // refuses the entry.
    _ips_notify(t, e, IPSESSION_EV_ADDING);
    int slot = CuckooHash_Insert(&t->hash, e);
    if (slot < 0) return slot;
    e->hash = CuckooHash_GetHashByIndex(&t->hash, slot);
    uint32_t ticks = _ips_timeout(t, e);
    IPSessionTable *self = t;
    unsigned char data[VCLOCK_DATA_SIZE] = {};
    // The timer keeps the table's address, so the table must not move while sessions are in it.
    std::memcpy(data, &self, sizeof(self));
    VCLOCK_AddTimer(&t->wheel, &e->timer, ticks, ticks, 0, _ips_expire, data);
    _ips_notify(t, e, IPSESSION_EV_ADDED);
    return slot;
}

IPSessionEntry *IPSession_Find(IPSessionTable *t, const IPSessionKey *key)
{
    uint16_t i = _ips_cache_index(key);
    if (t->cache) {
        IPSessionEntry *c = t->cache[i];
        // The full key is checked because different sessions share a cache position.
        if (c && std::memcmp(&c->key, key, IPSESSION_KEY_SIZE) == 0) return c;
    }
    auto *e = static_cast<IPSessionEntry *>(CuckooHash_Find(&t->hash, key));
    if (e && t->cache) t->cache[i] = e;
    return e;
}

int IPSession_FindIndex(IPSessionTable *t, const IPSessionKey *key) { return CuckooHash_FindIndex(&t->hash, key); }

// The argument serves only as a key, so a bare key works as well as an entry. The entry returned
// is the one the table holds, or null when there is none.
IPSessionEntry *IPSession_Del(IPSessionTable *t, const void *e)
{
    int slot = CuckooHash_FindIndex(&t->hash, e);
    if (slot < 0) return nullptr;
    return _ips_remove(t, slot);
}

IPSessionEntry *IPSession_GetByIndex(IPSessionTable *t, int index)
{
    return static_cast<IPSessionEntry *>(CuckooHash_GetByIndex(&t->hash, index));
}

// Start with -1 and pass each result back in. With 4 buckets of 4 slots, passing 15 starts at 16
// and ends the walk with -1.
int IPSession_NextIndex(IPSessionTable *t, int index)
{
    uint32_t total = t->hash.bucket_count * t->hash.slots_per_bucket;
    uint32_t i = index < 0 ? 0 : static_cast<uint32_t>(index) + 1;
    for (; i < total; i++) {
        if (t->hash.slots[i].flags & CUCKOO_SLOT_USED) return static_cast<int>(i);
    }
    return -1;
}

int IPSession_Tick(IPSessionTable *t) { return VCLOCK_Tick(&t->wheel); }

// Both re-arm only an armed timer: one armed for an entry outside the table
// would fire into a record its owner may have freed or reused, and its
// expiry would remove whatever entry then holds the same key.
int IPSession_Refresh(IPSessionTable *t, IPSessionEntry *e)
{
    if (!VCLOCK_IsTimerActive(&e->timer)) return 0;
    // Raised to 1 as in _ips_rearm, so that the comparison below matches what was armed. Further
    // packets within the same tick then leave the wheel untouched.
    uint32_t ticks = std::max<uint32_t>(_ips_timeout(t, e), 1);
    if (VCLOCK_GetRemainTicks(&t->wheel, &e->timer) == ticks) return 0;
    _ips_rearm(t, e, ticks);
    return 0;
}

int IPSession_SetState(IPSessionTable *t, IPSessionEntry *e, unsigned state)
{
    if (state >= IPSESSION_STATES) {
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    }
    // The state sits above bit 0, so state 4 is stored as 8; flags outside the mask are kept.
    e->flags = static_cast<uint8_t>((e->flags & ~IPSESSION_FLAG_STATE_MASK) | (state << 1));
    if (VCLOCK_IsTimerActive(&e->timer)) _ips_rearm(t, e, t->timeouts[state]);
    return 0;
}

void FreeList_Init(void **head) { *head = nullptr; }

void FreeList_PushArray(void **head, void *array, uint32_t element_size, uint32_t count)
{
    if (!array || count == 0) return;
    auto *base = static_cast<unsigned char *>(array);
    for (uint32_t i = 0; i < count; i++) {
        // The link lies in the first bytes of each free element, so element_size must be at least
        // a pointer's size. Three elements of 64 bytes chain offsets 0, 64 and 128, and the last
        // one points to the former head.
        void *next = i + 1 < count ? base + size_t{i + 1} * element_size : *head;
        std::memcpy(base + size_t{i} * element_size, &next, sizeof(next));
    }
    *head = base;
}
