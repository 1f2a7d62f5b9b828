// Five-tuple flow tracking for a packet filter: entries keyed the same for
// both directions of a flow, held in a cuckoo hash (a lookup touches at most
// two buckets) behind an optional direct-mapped cache, and forgotten after a
// per-state time-out counted on the table's own timer wheel.
//
// The table owns no entry: the caller allocates each one (usually at the
// front of a larger record), adds it, refreshes it as packets pass and hears
// about adds and removals, expiry included, through listeners. No lock: one
// thread, or the owner's lock, makes every call including IPSession_Tick.
#pragma once

#include "base/cuckoo_hash.h"
#include "base/list_utl.h"
#include "sys/vclock_utl.h"

#include <cstddef>
#include <cstdint>

enum {
    IPSESSION_KEY_SIZE = 44,
    IPSESSION_STATES = 13,  // 0..10 the TCP states, 11 and 12 the owner's
    IPSESSION_CACHE_SIZE = 65536,
};

// States 0..10 follow TCP_StateName's numbering.
enum : uint8_t {
    IPSESSION_ST_CLOSED = 0,
    IPSESSION_ST_LISTEN = 1,
    IPSESSION_ST_SYN_SEND = 2,
    IPSESSION_ST_SYN_RECVED = 3,
    IPSESSION_ST_ESTABLISHED = 4,
    IPSESSION_ST_CLOSE_WAIT = 5,
    IPSESSION_ST_FIN_WAIT_1 = 6,
    IPSESSION_ST_CLOSING = 7,
    IPSESSION_ST_LAST_ACK = 8,
    IPSESSION_ST_FIN_WAIT_2 = 9,
    IPSESSION_ST_TIME_WAIT = 10,
};

// Bits of IPSessionEntry::flags.
enum : uint8_t {
    IPSESSION_FLAG_SWAPPED = 0x01,     // the first endpoint given is address 2
    IPSESSION_FLAG_STATE_MASK = 0x1E,  // bits 1-4
    IPSESSION_FLAG_OWNER_MASK = 0xE0,  // the caller's, never touched
};

// Listener events.
enum {
    IPSESSION_EV_ADDING = 1,
    IPSESSION_EV_ADDED = 2,
    IPSESSION_EV_REMOVING = 3,
    IPSESSION_EV_REMOVED = 4,
};

// Compared and hashed over all 44 bytes, so every unused byte stays zero.
// Addresses and ports are as stored in the packet.
struct IPSessionKey {
    uint8_t family;  // AF_INET or AF_INET6
    uint8_t protocol;
    uint8_t zero[2];
    uint8_t addr1[16];  // the lower address (IPv4: first 4 bytes)
    uint8_t addr2[16];
    uint16_t port1;
    uint16_t port2;
    uint32_t extra;  // the caller's
};
static_assert(sizeof(IPSessionKey) == IPSESSION_KEY_SIZE, "the hash and compare cover exactly the key");
static_assert(offsetof(IPSessionKey, port1) == 36 && offsetof(IPSessionKey, extra) == 40);

struct IPSessionEntry {
    IPSessionKey key;  // first: the hash reads the key from the entry pointer
    uint32_t hash;     // as stored when added
    uint8_t flags;
    VclockTimer timer;  // its data holds the table
};
static_assert(offsetof(IPSessionEntry, key) == 0);

struct IPSessionListener;
typedef void (*IPSessionListenerFunc)(IPSessionListener *listener, IPSessionEntry *entry, int event);

struct IPSessionListener {
    ListNode node;  // {previous, next, the list it is on}
    int32_t priority;
    IPSessionListenerFunc callback;
};

struct IPSessionTable {
    CuckooHash hash;
    ListHead listeners;  // ascending priority
    VclockWheel wheel;   // without a lock
    uint32_t timeouts[IPSESSION_STATES];
    IPSessionEntry **cache;  // null, or IPSESSION_CACHE_SIZE slots by port1 ^ port2
};

// Sets up a zeroed table in place; null slots make the hash allocate its
// own. 0, or the hash's error after the warning "Can't init ip session".
int IPSession_Init(IPSessionTable *t, void *slots, unsigned bucket_count, unsigned slots_per_bucket);
// A table with its own slot memory, or null when the counts are not powers
// of two or memory runs out (nothing is left allocated).
IPSessionTable *IPSession_Create(unsigned bucket_count, unsigned slots_per_bucket);
// Frees a table of IPSession_Create; its entries are not touched.
void IPSession_Destroy(IPSessionTable *t);
int IPSession_CacheEnable(IPSessionTable *t);  // 0, or -10
// Ignored for a state outside 0..12.
void IPSession_SetTimeout(IPSessionTable *t, unsigned state, uint32_t ticks);
// Before the first listener of equal or higher priority; the count grows.
void IPSession_AddListener(IPSessionTable *t, IPSessionListener *l);
void IPSession_RemoveListener(IPSessionTable *t, IPSessionListener *l);

// Builds the direction-free key into a zeroed *key: of the two endpoints
// the lower address comes first (equal addresses keep the order given).
// Addresses are 4 bytes for AF_INET and 16 otherwise. Returns 1 when A and
// B were swapped, else 0.
int IPSession_MakeKey(IPSessionKey *key, uint8_t family, uint8_t protocol, const void *addr_a, const void *addr_b,
                      uint16_t port_a, uint16_t port_b, uint32_t extra);
// Zeroes the entry, builds its key and records the swap in flag bit 0; state 0.
void IPSession_InitEntry(IPSessionEntry *e, uint8_t family, uint8_t protocol, const void *addr_a, const void *addr_b,
                         uint16_t port_a, uint16_t port_b, uint32_t extra);

// Events 1 and 2 around the insert; the timer fires after the state's
// time-out plus one tick. The slot index, or the hash's negative result
// (entry unlinked, timer unarmed, no event 2). An equal key already in the
// table is not looked for: find first.
int IPSession_Add(IPSessionTable *t, IPSessionEntry *e);
IPSessionEntry *IPSession_Find(IPSessionTable *t, const IPSessionKey *key);
int IPSession_FindIndex(IPSessionTable *t, const IPSessionKey *key);  // -1 when absent
// Removes the entry stored under the key of e (any record starting with a
// key), with events 3 and 4, and returns it; null, with no event, when none.
IPSessionEntry *IPSession_Del(IPSessionTable *t, const void *e);
IPSessionEntry *IPSession_GetByIndex(IPSessionTable *t, int index);
int IPSession_NextIndex(IPSessionTable *t, int index);  // the next used slot after index (-1: from the start), or -1
// One tick of the wheel; entries whose time-out passes are removed here.
int IPSession_Tick(IPSessionTable *t);
// Pushes the expiry of an entry in the table back to a full time-out of its
// state. An entry not in the table is left alone.
int IPSession_Refresh(IPSessionTable *t, IPSessionEntry *e);
// Stores the state and, for an entry in the table, restarts its timer with
// the state's time-out counted from now. -13 for a state outside 0..12.
int IPSession_SetState(IPSessionTable *t, IPSessionEntry *e, unsigned state);
inline unsigned IPSession_GetState(const IPSessionEntry *e) { return (e->flags & IPSESSION_FLAG_STATE_MASK) >> 1; }

// Free lists of unused records that link through their first word.
void FreeList_Init(void **head);
// Pushes count elements of an array at once, the first becoming the head.
void FreeList_PushArray(void **head, void *array, uint32_t element_size, uint32_t count);
