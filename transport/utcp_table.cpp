// Where the stack keeps its handles: the four lookup tables, the deadline
// and event lists, the port registry, and the life of a handle from its
// making through its references to its freeing after the grace period.
#include "transport/utcp_internal.h"

#include "base/bitmap_utl.h"
#include "base/lookup3.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Three 32-bit words leave no padding, so the struct can be hashed and compared as raw bytes. A
// narrower field would bring in padding bytes of unknown value and break both.
struct ConnKey {
    uint32_t ports;  // local port | peer port << 16, as stored
    uint32_t laddr, paddr;
};

// The port is widened to 32 bits for the same reason: the raw bytes are hashed, and there must be
// no gap between them.
struct ListenKey {
    uint32_t port, laddr;
};

// The pointer must be the address of a table_link member. A bind_link or a null pointer would give
// an address that is no handle.
UtcpHandle *_from_table_link(const void *item)
{
    return reinterpret_cast<UtcpHandle *>(reinterpret_cast<uintptr_t>(item) - offsetof(UtcpHandle, table_link));
}

UtcpHandle *_from_bind_link(const void *item)
{
    return reinterpret_cast<UtcpHandle *>(reinterpret_cast<uintptr_t>(item) - offsetof(UtcpHandle, bind_link));
}

ConnKey _conn_key_of(const UtcpHandle *h)
{
    // On a little-endian machine local port 80 is stored as 0x5000 and peer port 1234 as 0xD204,
    // which gives 0xD2045000.
    return {static_cast<uint32_t>(h->local_port) | static_cast<uint32_t>(h->peer_port) << 16, _utcp_word(h->local_addr),
            _utcp_word(h->peer_addr)};
}

uint32_t _conn_hash_key(const ConnKey &k) { return hashlittle(&k, sizeof k, 0); }

}  // namespace

// ---------------------------------------------------------------------------
// Hash tables. Hash2Table hands the bucket function either an item or a key;
// the stack keeps the key in front of every lookup by hashing a temporary
// handle-shaped record instead, so one function serves both.

namespace {

// A lookup passes a pointer to a Hash2Item whose enclosing record is a probe
// handle: only the key fields are filled.
// Owned by a unique_ptr so each input thread frees its own when it ends.
thread_local std::unique_ptr<UtcpHandle> t_probe;

// Null when memory runs out, which the lookups report as not found. The record keeps its values
// between calls, so each lookup has to set every field that its bucket and compare functions read.
UtcpHandle *_probe()
{
    if (!t_probe) t_probe.reset(new (std::nothrow) UtcpHandle());
    return t_probe.get();
}

// The mask has to match the 1024 buckets made in _utcp_tables_init, because insertion and removal
// index the bucket array with this result directly.
uint32_t _conn_bucket(const void *item_or_key)
{
    const UtcpHandle *h = _from_table_link(item_or_key);
    return _conn_hash_key(_conn_key_of(h)) & 1023u;
}

uint32_t _listen_bucket(const void *item_or_key)
{
    const UtcpHandle *h = _from_table_link(item_or_key);
    ListenKey k{h->local_port, _utcp_word(h->local_addr)};
    return hashlittle(&k, sizeof k, 0) & 1023u;
}

// Only the port is hashed, so all handles bound to one port share a chain whatever their address.
// The mask goes with the 256 buckets of the bind table.
uint32_t _bind_bucket(const void *item_or_key)
{
    const UtcpHandle *h = _from_bind_link(item_or_key);
    return hashlittle(&h->local_port, 2, 0) & 255u;
}

// Returns the whole hash because half-open tables differ in size from listener to listener;
// _half_index cuts it to a bucket number.
uint32_t _half_bucket(const void *item_or_key)
{
    const UtcpHandle *h = _from_table_link(item_or_key);
    return _conn_hash_key(_conn_key_of(h));  // masked by the caller's table size below
}

// Returns 0 for a match. The family is read from the stored item and not from the key, since the
// key covers just one 32-bit word of each address and could not tell an IPv6 handle apart.
int _conn_cmp(const void *item, const void *key)
{
    const UtcpHandle *a = _from_table_link(item);
    const UtcpHandle *b = _from_table_link(key);
    ConnKey x = _conn_key_of(a), y = _conn_key_of(b);
    return std::memcmp(&x, &y, sizeof x) != 0 || a->family != 2;
}

int _listen_cmp(const void *item, const void *key)
{
    const UtcpHandle *a = _from_table_link(item);
    const UtcpHandle *b = _from_table_link(key);
    if (a->local_port != b->local_port) return 1;
    uint32_t la = _utcp_word(a->local_addr);
    // A stored address of 0 accepts any destination. The test is one-sided: a key of 0 does not
    // match a listener bound to a specific address.
    return la != 0 && la != _utcp_word(b->local_addr);
}

// The caller holds the table's lock. No search is made for an equal key, so a second handle with
// the same key goes in front of the older one.
void _table_link(Hash2Table *t, Hash2Item *item, uint32_t bucket)
{
    item->next = t->buckets[bucket];
    t->buckets[bucket] = item;
}

// The caller works out the bucket again from the handle's present ports and addresses, so these
// must not change while it is linked. After a change the walk would search the wrong chain and
// return silently, with the item still linked.
void _table_unlink(Hash2Table *t, Hash2Item *item, uint32_t bucket)
{
    for (Hash2Item **pp = &t->buckets[bucket]; *pp; pp = &(*pp)->next) {
        if (*pp == item) {
            *pp = item->next;
            item->next = nullptr;
            return;
        }
    }
}

// Masking with count - 1 works because _utcp_listen_block_new rounds the bucket count up to a
// power of two.
uint32_t _half_index(const Hash2Table *t, const UtcpHandle *h) { return _half_bucket(&h->table_link) & (t->count - 1); }

}  // namespace

void _utcp_conn_insert(UtcpHandle *h)
{
    UtcpStack *s = h->stack;
    // The listener, connection and half-open tables share table_link, so a handle can be in one of
    // them at a time. A half-open connection must go through _utcp_table_remove before it can
    // enter here.
    if (h->in_table || h->family != 2) return;
    MutexGuard g(&s->conn_lock, __FILE_NAME__, __LINE__);
    _table_link(s->conn_table, &h->table_link, _conn_bucket(&h->table_link));
    h->in_table = 2;
    // The table's own reference, given back by _utcp_table_remove. It is counted before the lock
    // opens, so a removal in another thread cannot drop it first.
    _utcp_ref(h);
}

void _utcp_listen_insert(UtcpHandle *h)
{
    UtcpStack *s = h->stack;
    if (h->in_table) return;
    MutexGuard g(&s->listen_lock, __FILE_NAME__, __LINE__);
    _table_link(s->listen_table, &h->table_link, _listen_bucket(&h->table_link));
    h->in_table = 1;
    _utcp_ref(h);
}

// The handle must be in no table yet, which is not checked here. The listener pointer it receives
// carries no reference; _free_listen_block clears it in the connections that are still half-open
// when the listener is freed.
void _utcp_halfopen_insert(UtcpHandle *lst, UtcpHandle *h)
{
    UtcpListenBlock *lb = lst->listen;
    MutexGuard g(&lb->lock, __FILE_NAME__, __LINE__);
    _table_link(lb->halfopen, &h->table_link, _half_index(lb->halfopen, h));
    h->in_table = 3;
    h->listener = lst;
    lb->halfopen_count++;
    _utcp_ref(h);
}

// in_table tells which lock and chain apply. For a handle in no table nothing happens, so a
// repeated call does not drop a second reference. The caller needs a reference of its own if it
// goes on using the handle, as the table's may be the last.
void _utcp_table_remove(UtcpHandle *h)
{
    UtcpStack *s = h->stack;
    switch (h->in_table) {
    case 1: {
        MutexGuard g(&s->listen_lock, __FILE_NAME__, __LINE__);
        _table_unlink(s->listen_table, &h->table_link, _listen_bucket(&h->table_link));
        break;
    }
    case 2: {
        MutexGuard g(&s->conn_lock, __FILE_NAME__, __LINE__);
        _table_unlink(s->conn_table, &h->table_link, _conn_bucket(&h->table_link));
        break;
    }
    case 3: {
        UtcpListenBlock *lb = h->listener ? h->listener->listen : nullptr;
        if (lb) {
            MutexGuard g(&lb->lock, __FILE_NAME__, __LINE__);
            _table_unlink(lb->halfopen, &h->table_link, _half_index(lb->halfopen, h));
            lb->halfopen_count--;
        }
        break;
    }
    default: return;
    }
    h->in_table = 0;
    _utcp_unref(h);
}

// bind_link is separate from table_link, so a handle can be in the bind table and in one of the
// other tables at once, with one reference for each.
void _utcp_bind_insert(UtcpHandle *h)
{
    UtcpStack *s = h->stack;
    if (h->in_bind || h->family != 2) return;
    MutexGuard g(&s->bind_lock, __FILE_NAME__, __LINE__);
    _table_link(s->bind_table, &h->bind_link, _bind_bucket(&h->bind_link));
    h->in_bind = 1;
    _utcp_ref(h);
}

void _utcp_bind_remove(UtcpHandle *h)
{
    UtcpStack *s = h->stack;
    if (!h->in_bind) return;
    {
        MutexGuard g(&s->bind_lock, __FILE_NAME__, __LINE__);
        _table_unlink(s->bind_table, &h->bind_link, _bind_bucket(&h->bind_link));
        h->in_bind = 0;
    }
    _utcp_unref(h);
}

UtcpListenBlock *_utcp_listen_block_new(UtcpHandle *lst, uint32_t backlog)
{
    auto *lb = new (std::nothrow) UtcpListenBlock();
    if (!lb) return nullptr;
    // The backlog only sizes the table here: 100 gives 128 buckets, and 0 gives 8. Without the
    // upper cut, a backlog above 2^31 would shift buckets to 0 and the loop below would not end.
    const uint32_t want = backlog < 8 ? 8 : (backlog > 1048576 ? 1048576 : backlog);
    uint32_t buckets = 1;
    while (buckets < want) buckets <<= 1;
    lb->halfopen = HASH2_Create(buckets, _half_bucket);
    // The block's lock is made only after both steps succeed, so a failure has just the table and
    // the block to undo.
    if (!lb->halfopen || !_utcp_bounds_init(lst->stack, lb)) {
        if (lb->halfopen) HASH2_Destroy(lb->halfopen, nullptr);
        delete lb;
        return nullptr;
    }
    MUTEX_Init(&lb->lock);
    lb->listener = lst;
    return lb;
}

// Ports and addresses are given in network order, as the handles store them. The result carries no
// reference for the caller: once the lock opens, its memory is kept only by the grace period that
// _utcp_unref puts before the freeing.
UtcpHandle *_utcp_find_conn(UtcpStack *s, uint16_t lport, uint16_t pport, uint32_t laddr, uint32_t paddr)
{
    UtcpHandle *p = _probe();
    if (!p) return nullptr;
    p->family = 2;
    p->local_port = lport;
    p->peer_port = pport;
    std::memcpy(p->local_addr, &laddr, 4);
    std::memcpy(p->peer_addr, &paddr, 4);
    MutexGuard g(&s->conn_lock, __FILE_NAME__, __LINE__);
    void *it = HASH2_Find(s->conn_table, &p->table_link, _conn_cmp);
    return it ? _from_table_link(it) : nullptr;
}

// The probe's family is left as it was, since neither _listen_bucket nor _listen_cmp reads it. As
// with connections, the result comes without a reference.
UtcpHandle *_utcp_find_listener(UtcpStack *s, uint16_t lport, uint32_t laddr)
{
    UtcpHandle *p = _probe();
    if (!p) return nullptr;
    p->local_port = lport;
    std::memcpy(p->local_addr, &laddr, 4);
    MutexGuard g(&s->listen_lock, __FILE_NAME__, __LINE__);
    // A listener bound to the address wins over one on the wildcard address,
    // which hashes into another bucket.
    void *it = HASH2_Find(s->listen_table, &p->table_link, _listen_cmp);
    if (!it && laddr != 0) {
        std::memset(p->local_addr, 0, 4);
        it = HASH2_Find(s->listen_table, &p->table_link, _listen_cmp);
    }
    return it ? _from_table_link(it) : nullptr;
}

UtcpHandle *_utcp_find_halfopen(UtcpHandle *lst, uint16_t lport, uint16_t pport, uint32_t laddr, uint32_t paddr)
{
    UtcpListenBlock *lb = lst->listen;
    UtcpHandle *p = _probe();
    if (!lb || !p) return nullptr;
    p->family = 2;
    p->local_port = lport;
    p->peer_port = pport;
    std::memcpy(p->local_addr, &laddr, 4);
    std::memcpy(p->peer_addr, &paddr, 4);
    MutexGuard g(&lb->lock, __FILE_NAME__, __LINE__);
    // The chain is walked by hand because the table's bucket function returns an unmasked hash,
    // and _half_index must reduce it to this table's size.
    for (Hash2Item *it = lb->halfopen->buckets[_half_index(lb->halfopen, p)]; it; it = it->next) {
        if (_conn_cmp(it, &p->table_link) == 0) return _from_table_link(it);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Deadline and event lists: filled at the head, drained from the tail.

namespace {

// The close kind stands for two lists under one lock, chosen by the state at the time of joining,
// so the state has to be set before the handle joins.
UtcpList *_list_of(UtcpHandle *h, int kind)
{
    UtcpStack *s = h->stack;
    if (kind == UTCP_L_CLOSE && h->state == UTCP_TIMEWAIT) return &s->timewait;
    return &s->lists[kind];
}

// The caller holds the lock of this kind and h is on l. The list's reference is not dropped here:
// _utcp_list_leave drops it, while the take functions hand it to their caller.
void _list_unlink(UtcpList *l, UtcpHandle *h, int kind)
{
    UtcpLink &k = h->links[kind];
    if (k.prev) {
        k.prev->links[kind].next = k.next;
    } else {
        l->head = k.next;
    }
    if (k.next) {
        k.next->links[kind].prev = k.prev;
    } else {
        l->tail = k.prev;
    }
    k.prev = k.next = nullptr;
    k.on = 0;
    l->count--;
}

}  // namespace

void _utcp_list_join(UtcpHandle *h, int kind, uint64_t deadline)
{
    UtcpStack *s = h->stack;
    MutexGuard g(&s->list_lock[kind], __FILE_NAME__, __LINE__);
    // A handle already on the list keeps its old deadline. To move the deadline it must leave
    // first, as _utcp_timewait_join does.
    if (h->links[kind].on) return;
    UtcpList *l = _list_of(h, kind);
    UtcpLink &k = h->links[kind];
    k.prev = nullptr;
    k.next = l->head;
    if (l->head) {
        l->head->links[kind].prev = h;
    } else {
        l->tail = h;
    }
    l->head = h;
    l->count++;
    // Remembers which of the two close lists was joined, so that leaving updates the right head,
    // tail and count even if the state has changed since.
    k.on = kind == UTCP_L_CLOSE && h->state == UTCP_TIMEWAIT ? 2 : 1;
    h->deadline[kind] = deadline;
    // The event list holds no reference, so a handle must be off it before its last reference
    // goes, or the list would point to freed memory.
    if (kind != UTCP_L_EVENT) _utcp_ref(h);
}

void _utcp_list_leave(UtcpHandle *h, int kind)
{
    UtcpStack *s = h->stack;
    {
        MutexGuard g(&s->list_lock[kind], __FILE_NAME__, __LINE__);
        // Tested under the lock, so of two threads removing the same handle just one goes on to
        // drop the list's reference. If a take function was first, that reference stays with its
        // caller.
        if (!h->links[kind].on) return;
        UtcpList *l = h->links[kind].on == 2 ? &s->timewait : &s->lists[kind];
        _list_unlink(l, h, kind);
    }
    if (kind != UTCP_L_EVENT) _utcp_unref(h);
}

// Looks at the tail alone, which is enough only while handles join each list in the order of their
// deadlines. A deadline equal to now is due. One handle is returned per call, and except for the
// event list the caller inherits the list's reference.
UtcpHandle *_utcp_list_take_due(UtcpStack *s, int kind, UtcpList *l, uint64_t now)
{
    MutexGuard g(&s->list_lock[kind], __FILE_NAME__, __LINE__);
    UtcpHandle *h = l->tail;
    if (!h || h->deadline[kind] > now) return nullptr;
    _list_unlink(l, h, kind);
    return h;
}

// Takes the oldest handle while more than keep are listed: with keep at 1024, a list of 1025 gives
// up one and a list of 1024 none. The caller inherits the reference as in _utcp_list_take_due.
// TIME-WAIT handles on their separate list are not looked at.
UtcpHandle *_utcp_list_take_over(UtcpStack *s, int kind, uint32_t keep)
{
    MutexGuard g(&s->list_lock[kind], __FILE_NAME__, __LINE__);
    UtcpList *l = &s->lists[kind];
    UtcpHandle *h = l->tail;
    if (!h || l->count <= keep) return nullptr;
    _list_unlink(l, h, kind);
    return h;
}

uint32_t _utcp_list_count(UtcpStack *s, int kind)
{
    MutexGuard g(&s->list_lock[kind], __FILE_NAME__, __LINE__);
    return s->lists[kind].count + (kind == UTCP_L_CLOSE ? s->timewait.count : 0);
}

void _utcp_timewait_join(UtcpHandle *h)
{
    // Joining ignores a handle that is still listed, so a FIN-WAIT-2 entry has to go first. This
    // may drop a reference before the next line takes one, so the caller must hold its own.
    _utcp_list_leave(h, UTCP_L_CLOSE);
    // 6000 ticks of 10 ms are 60 seconds.
    _utcp_list_join(h, UTCP_L_CLOSE, UTCP_Now(h->stack) + 6000);
}

// ---------------------------------------------------------------------------
// Ports.

int _utcp_port_reserve(UtcpStack *s, uint16_t port_be)
{
    // The bitmap is indexed in host order: port 8080 is bit 16 of word 252.
    uint16_t p = ntohs(port_be);
    MutexGuard g(&s->port_lock, __FILE_NAME__, __LINE__);
    uint32_t bit = 1u << (p & 31);
    if (s->ports[p >> 5] & bit) return -3;
    s->ports[p >> 5] |= bit;
    return 0;
}

// Finding and marking happen under one lock, so two callers cannot get the same port. The search
// starts at 1024, and 0 means that no port was free.
uint16_t _utcp_port_ephemeral(UtcpStack *s)
{
    MutexGuard g(&s->port_lock, __FILE_NAME__, __LINE__);
    int64_t p = BITMAP_FindZeroFrom(s->ports, 65536, 1024);
    if (p < 1024 || p > 65535) return 0;
    s->ports[p >> 5] |= 1u << (p & 31);
    return htons(static_cast<uint16_t>(p));
}

// Clears the bit whoever set it, so a holder must release its port once: a second release could
// free a port that another handle has reserved in between.
void _utcp_port_release(UtcpStack *s, uint16_t port_be)
{
    uint16_t p = ntohs(port_be);
    MutexGuard g(&s->port_lock, __FILE_NAME__, __LINE__);
    s->ports[p >> 5] &= ~(1u << (p & 31));
}

// ---------------------------------------------------------------------------
// References and freeing.

namespace {

void _free_queue(UtcpQueue *q)
{
    for (MBuf *m = q->first; m;) {
        MBuf *n = m->qnext;
        MBUF_Free(m);
        m = n;
    }
    q->first = q->last = nullptr;
}

void _free_handle(UtcpHandle *h);

// Runs when the listener itself is freed, after its last reference and the grace period, which is
// why the chains are emptied without the block's lock.
void _free_listen_block(UtcpListenBlock *lb)
{
    // Half-open connections die with their listener.
    for (uint32_t b = 0; b < lb->halfopen->count; b++) {
        while (Hash2Item *it = lb->halfopen->buckets[b]) {
            UtcpHandle *c = _from_table_link(it);
            lb->halfopen->buckets[b] = it->next;
            it->next = nullptr;
            // Both fields are cleared before the release, so that _utcp_table_remove finds the
            // connection in no table and does not reach back into the block being freed. The last
            // call in this loop gives back the table's reference.
            c->in_table = 0;
            c->listener = nullptr;
            _utcp_lock(c);
            _utcp_release(c);
            _utcp_unlock(c);
            _utcp_unref(c);
        }
    }
    // These connections finished their handshake but were not accepted, so they are closed in the
    // application's place. Each is detached from the queue first, because closing may free it.
    while (UtcpHandle *c = lb->accept_first) {
        lb->accept_first = c->accept_next;
        c->accept_next = nullptr;
        c->queued = 0;
        c->listener = nullptr;
        UTCP_Close(c);
    }
    HASH2_Destroy(lb->halfopen, nullptr);
    MUTEX_Destroy(&lb->lock);
    _utcp_bounds_fini(lb);
    delete lb;
}

// The cast works because rcu is the first member of UtcpHandle, and it has to stay there.
void _free_cb(RcuHead *node) { _free_handle(reinterpret_cast<UtcpHandle *>(node)); }

void _free_handle(UtcpHandle *h)
{
    // The stack is still used here, so it must outlive every handle whose grace period has not
    // ended.
    UtcpStack *s = h->stack;
    s->counters.freed_recv += h->recv_count;
    s->counters.freed_send += h->send_count;
    _utcp_uncount(h);
    // Gives back all the bytes still held, so that the stack's total does not go on counting the
    // queues freed below.
    _utcp_unhold(h, &h->held_recv, h->held_recv);
    _utcp_unhold(h, &h->held_send, h->held_send);
    _free_queue(&h->recvq);
    _free_queue(&h->sendq);
    _utcp_free_rtx(h);
    _utcp_input_free(h);
    if (!h->passive) {
        delete[] h->syn_data;
        if (h->listen) _free_listen_block(h->listen);
    }
    MUTEX_Destroy(&h->lock);
    MUTEX_Destroy(&h->recv_lock);
    MUTEX_Destroy(&h->send_lock);
    MUTEX_Destroy(&h->win_lock);
    MUTEX_Destroy(&h->in_lock);
    delete h;
}

}  // namespace

// Relaxed order is enough, because whoever adds a reference must already have something that keeps
// the handle alive.
void _utcp_ref(UtcpHandle *h) { h->refs.fetch_add(1, std::memory_order_relaxed); }

void _utcp_unref(UtcpHandle *h)
{
    // Acquire and release order let the thread that drops the last reference see what the others
    // wrote before dropping theirs. Freeing waits for a grace period because lookups hand out
    // handles without a reference.
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        RCU_Call(&h->stack->rcu, &h->rcu, _free_cb);
    }
}

void _utcp_lock(UtcpHandle *h) { MUTEX_LOCK(&h->lock); }
void _utcp_unlock(UtcpHandle *h) { MUTEX_Unlock(&h->lock); }

// Finds the smallest window scale that covers the buffer: 65535 bytes need 0, 65536 need 1, and
// 262144 need 3, since 65535 << 2 is only 262140. 14 is the largest scale TCP allows.
void _utcp_wanted_shift(UtcpHandle *h)
{
    uint8_t sft = 0;
    while (sft < 14 && (65535ull << sft) < h->bufsize) sft++;
    h->wanted_shift = sft;
}

uint16_t _utcp_family_mss(const UtcpHandle *h) { return h->family == 10 ? 516 : 536; }

// The timestamp option takes 12 bytes of each segment: an MSS of 1460 leaves 1448, and an unset
// one on IPv4 leaves 524. The signed sum turns an MSS below 12 into 0 instead of wrapping, so
// callers must be ready for 0 before dividing.
uint32_t _utcp_seg_size(const UtcpHandle *h)
{
    int32_t seg = (h->mss == 0xffff ? _utcp_family_mss(h) : h->mss) - ((h->options & UTCP_OPT_TS_OK) ? 12 : 0);
    return seg > 0 ? static_cast<uint32_t>(seg) : 0;
}

UtcpHandle *_utcp_new_handle(UtcpStack *s, int family, int passive)
{
    // The parentheses zero every field, so the handle starts in CLOSED and in no table or list,
    // and only the defaults other than zero are set below.
    auto *h = new (std::nothrow) UtcpHandle();
    if (!h) return nullptr;
    h->stack = s;
    h->family = static_cast<uint8_t>(family);
    h->passive = static_cast<uint8_t>(passive);
    MUTEX_InitRecursive(&h->lock);
    MUTEX_Init(&h->win_lock);
    MUTEX_Init(&h->recv_lock);
    MUTEX_Init(&h->send_lock);
    MUTEX_Init(&h->in_lock);
    h->bufsize = h->rcv_wnd = 65535;
    // This first reference belongs to the caller.
    h->refs.store(1);
    h->loss_window = 2;
    h->mss = 0xffff;
    h->options = UTCP_OPT_WS_OFFER | UTCP_OPT_TS_OFFER | UTCP_OPT_SACK | UTCP_OPT_KEEPALIVE;
    h->timer_kind = 2;
    h->rto = UTCP_RTO_INIT;
    h->ka_idle = 7200;
    h->ka_interval = 75;
    h->ka_probes = 9;
    h->cc_ops = &g_utcp_cc_algorithms[0];
    h->cwnd = 10;
    h->ssthresh = 65535;
    h->interest = UTCP_ERROR;
    return h;
}

// ---------------------------------------------------------------------------
// The tables of a stack.

bool _utcp_tables_init(UtcpStack *s)
{
    MUTEX_Init(&s->bind_lock);
    MUTEX_Init(&s->listen_lock);
    MUTEX_Init(&s->conn_lock);
    MUTEX_Init(&s->port_lock);
    for (Mutex &m : s->list_lock) MUTEX_Init(&m);
    // The sizes must agree with the masks in the bucket functions, 255 here and 1023 for the other
    // two. If one creation fails, the tables already made stay in the stack for the caller to
    // undo.
    s->bind_table = HASH2_Create(256, _bind_bucket);
    s->listen_table = HASH2_Create(1024, _listen_bucket);
    s->conn_table = HASH2_Create(1024, _conn_bucket);
    return s->bind_table && s->listen_table && s->conn_table;
}

// Half-open connections are not visited here, as they go with their listener in
// _free_listen_block. The order matters: handles leave the tables and lists first, and the tables
// are destroyed once they are empty.
void _utcp_tables_fini(UtcpStack *s)
{
    Hash2Table *tables[] = {s->conn_table, s->listen_table};
    for (Hash2Table *t : tables) {
        if (!t) continue;
        for (uint32_t b = 0; b < t->count; b++) {
            while (Hash2Item *it = t->buckets[b]) {
                UtcpHandle *h = _from_table_link(it);
                // Keeps the handle alive until it is unlocked, since the release may drop the
                // other references. The loop ends only because the release takes the handle out of
                // this bucket.
                _utcp_ref(h);
                _utcp_lock(h);
                _utcp_release_app(h);
                _utcp_unlock(h);
                _utcp_unref(h);
            }
        }
    }
    // Each pass removes the tail and drops the list's reference, which may be the last one of a
    // handle no longer in any table. TIME-WAIT has its own list and so its own loop.
    for (int k = 0; k < UTCP_L_KINDS; k++) {
        while (UtcpHandle *h = s->lists[k].tail) _utcp_list_leave(h, k);
    }
    while (UtcpHandle *h = s->timewait.tail) _utcp_list_leave(h, UTCP_L_CLOSE);
    if (s->bind_table) {
        // Handles that were bound but are in no other table are still here. They lose only the
        // bind table's reference.
        for (uint32_t b = 0; b < s->bind_table->count; b++) {
            while (Hash2Item *it = s->bind_table->buckets[b]) _utcp_bind_remove(_from_bind_link(it));
        }
    }
    HASH2_Destroy(s->bind_table, nullptr);
    HASH2_Destroy(s->listen_table, nullptr);
    HASH2_Destroy(s->conn_table, nullptr);
    s->bind_table = s->listen_table = s->conn_table = nullptr;
}
