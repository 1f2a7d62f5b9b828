/*
 * Keeps a fixed table of server nodes and wraps the datagrams exchanged with them. A node enters
 * the table by address, turns alive when a description with its level, method and key arrives, and
 * loses that state after a silent span or a clear. Choosing the main node, sending and receiving
 * all start from an alive entry. Entries, cached main node and posted requests share one mutex,
 * while the relay server and the send function are atomics. Functions ending in _locked, and the
 * lookups under them, expect the caller to hold that mutex. Ciphers, sending, walk callbacks and
 * the saving of the main node run after it is released.
 */
#include "ovlyc/ovlyc_pnt.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/random_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_udp_phy.h"
#include "sys/aes_enc.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kFile = "ovlyc_pnt.c";
// Posts that may wait between two runs of OVLYC_PNT_RunPosted; the seventeenth is refused.
constexpr uint32_t kPostMax = 16;

// A request queued by _post and applied later by OVLYC_PNT_RunPosted. A removal goes by address
// alone, so its port is 0 and is not read.
struct Posted {
    uint32_t addr;
    uint16_t port;
    uint8_t add;  // 1 add a self node, 0 remove one
};

struct Table {
    Mutex mutex;
    OvlycPnEntry e[OVLYC_PNT_SIZE];
    // An index into e, so it must be dropped when its slot is freed for reuse, or another node
    // could inherit the role. Readers go through _main_ok first, because ageing and a changed user
    // level leave it as it is.
    int main_index;  // cached main node, -1 not chosen
    char main_name[OVLYC_PNT_MAIN_NAME_MAX + 1];
    Posted posted[kPostMax];
    uint32_t posted_count;
};
// The index starts at -1 because 0 is a valid slot. constinit makes the table, its mutex included,
// ready before dynamic initialisation starts.
constinit Table g_t{MUTEX_INITIALIZER, {}, -1, {}, {}, 0};

// The configuration-version bit of each slot, which the UpdataPn handler
// sets through a pointer: kept apart from the entries, so that it is written
// and read on "ovlyc_main" alone while commands copy the entries under the
// table's lock.
constinit uint8_t g_ccfg[OVLYC_PNT_SIZE] = {};

// Null selects _send_default.
constinit std::atomic<OvlycPntSendFunc> g_send{nullptr};

// Address, port and flags in one word, so that a sender on another thread
// never sees the address of one report with the port of another.
constinit std::atomic<uint64_t> g_relay{0};

// Address in bits 0 to 31, port in 32 to 47, flags in 48 to 55. Address 0x0100000A, port 0x5000
// and flags 1 give 0x000150000100000A; _unpack relies on the narrowing casts to cut the fields out
// again.
uint64_t _pack(const OvlycRelayServer &r)
{
    return static_cast<uint64_t>(r.ip_net) | (static_cast<uint64_t>(r.port_net) << 32) |
           (static_cast<uint64_t>(r.flags) << 48);
}

OvlycRelayServer _unpack(uint64_t v)
{
    return OvlycRelayServer{static_cast<uint32_t>(v), static_cast<uint16_t>(v >> 32), static_cast<uint8_t>(v >> 48)};
}

// A clock reading of 0 becomes 1, so a stamped entry differs from a zeroed one.
uint64_t _now()
{
    const uint64_t t = OVLYC_MAIN_Now();
    return t ? t : 1;
}

// Index of the used entry with that address, -1 when none.
int _find(uint32_t addr)
{
    // Address 0 marks a free slot; without this test a search for 0 would return the first free
    // slot as a node.
    if (addr == 0) return -1;
    for (uint32_t i = 0; i < OVLYC_PNT_SIZE; i++)
        if (g_t.e[i].addr == addr) return static_cast<int>(i);
    return -1;
}

// The address alone picks the slot, then the port must match too: a datagram from a known address
// but another port finds no node.
int _find_alive(uint32_t addr, uint16_t port)
{
    const int i = _find(addr);
    if (i < 0) return -1;
    const OvlycPnEntry &e = g_t.e[i];
    return (e.port == port && (e.flags & OVLYC_PN_F_ALIVE)) ? i : -1;
}

// The payload method and key of an alive node, copied out under the lock.
// 0; -20 no such alive node; -14 with check_level, a node whose level is
// above the user level.
int _node_cipher(uint32_t addr, uint16_t port, bool check_level, uint8_t *method, uint8_t (&key)[32])
{
    // The key is copied so that the caller can encrypt and send without holding the lock, even if
    // the entry changes meanwhile.
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    const int i = _find_alive(addr, port);
    if (i < 0) return RC_NOT_FOUND;
    // Sending asks for this check and receiving does not, so datagrams from a node above the user
    // level can still be decrypted.
    if (check_level && g_t.e[i].desc.level > OVLYC_CFG_GetUserLevel()) return RC_NO_PERMIT;
    *method = g_t.e[i].desc.method;
    std::memcpy(key, g_t.e[i].desc.key, sizeof(key));
    return 0;
}

// A slot leaves the table: the address goes and so do the alive and self
// bits; the configuration-version bit stays with the slot.
void _remove(OvlycPnEntry &e)
{
    e.addr = 0;
    e.flags = static_cast<uint8_t>(e.flags & ~(OVLYC_PN_F_ALIVE | OVLYC_PN_F_SELF));
}

// Adds a node or refreshes the one with that address. A known node keeps its description and alive
// bit; a new one is not alive until OVLYC_PNT_Update describes it. Fails when no slot is free.
int _add_locked(uint32_t addr, uint16_t port, int self)
{
    int i = _find(addr);
    if (i < 0) {
        for (uint32_t k = 0; k < OVLYC_PNT_SIZE && i < 0; k++)
            if (g_t.e[k].addr == 0) i = static_cast<int>(k);
        if (i < 0) return RC_ERROR;
        OvlycPnEntry &e = g_t.e[i];
        // _remove leaves the description behind, so the former node's key, level and name are
        // wiped here before the slot gets its new address.
        std::memset(&e.desc, 0, sizeof(e.desc));
        e.reserved = 0;
        e.flags = static_cast<uint8_t>(e.flags & ~OVLYC_PN_F_ALIVE);
        e.addr = addr;
    }
    OvlycPnEntry &e = g_t.e[i];
    e.port = port;
    // The latest add decides: adding an existing self node with self 0 takes the mark away, after
    // which OVLYC_PNT_DelSelf no longer removes it.
    e.flags = self ? static_cast<uint8_t>(e.flags | OVLYC_PN_F_SELF) : static_cast<uint8_t>(e.flags & ~OVLYC_PN_F_SELF);
    e.last = _now();
    return 0;
}

// A node without the self mark is left alone, even when its address matches.
void _del_self_locked(uint32_t addr)
{
    const int i = _find(addr);
    if (i >= 0 && (g_t.e[i].flags & OVLYC_PN_F_SELF)) {
        _remove(g_t.e[i]);
        // The freed slot may be given to another address, which must not become the main node
        // through a stale index.
        if (g_t.main_index == i) g_t.main_index = -1;
    }
}

// Stops at the NUL or after n bytes. Bytes from 0x80 up pass, so UTF-8 text is kept.
bool _has_control(const char *s, size_t n)
{
    for (size_t i = 0; i < n && s[i]; i++)
        if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7F) return true;
    return false;
}

// A text field of a description from the network: NUL-terminated, and
// emptied when it holds a control character.
void _clean(char *s, size_t n)
{
    // The terminator goes in before the scan, so a field filled to its last byte loses that byte
    // and ends inside its array.
    s[n - 1] = 0;
    if (_has_control(s, n)) s[0] = 0;
}

// The score of an alive node that the user level admits (signed).
int64_t _score(const OvlycPnEntry &e, uint32_t saved_main)
{
    // The parts add up: an unrestricted self node bearing the configured name, with bandwidth 100
    // and not the saved main, gets 10000 + 10000 + 20000 + 100 = 40100.
    int64_t s = 10000;
    // This assigns rather than subtracts, so it has to stay ahead of the adjustments below.
    if (OVLYC_CFG_GetChinaMainland() && !(e.desc.nflags & OVLYC_PN_NF_CN)) s = 9900;
    if (e.desc.nflags & OVLYC_PN_NF_DATA_LIMIT) s -= 2000;
    if (e.flags & OVLYC_PN_F_SELF) s += 10000;
    if (saved_main && e.addr == saved_main) s += 1000;
    // An empty configured name means no preference; without the first test it would match every
    // node that has no name.
    if (g_t.main_name[0] && std::strncmp(g_t.main_name, e.desc.name, sizeof(e.desc.name)) == 0) s += 20000;
    // Bandwidth weighs directly against the bonuses: of two otherwise equal nodes, one with 1001
    // more bandwidth beats the saved main's 1000.
    return s + e.desc.bandwidth;
}

// Returns the slot with the best score among alive nodes within the user level, or -1. Equal
// scores are collected and one is drawn at random, which spreads clients over equal nodes.
int _select_main_locked(uint32_t saved_main)
{
    const uint8_t level = OVLYC_CFG_GetUserLevel();
    int ties[OVLYC_PNT_TIES_MAX];
    uint32_t n = 0;
    int64_t best = 0;
    for (uint32_t i = 0; i < OVLYC_PNT_SIZE; i++) {
        const OvlycPnEntry &e = g_t.e[i];
        if (!e.addr || !(e.flags & OVLYC_PN_F_ALIVE) || e.desc.level > level) continue;
        const int64_t s = _score(e, saved_main);
        // The n == 0 test lets the first candidate set the mark whatever its score. Scores 10000,
        // 10500, 10500 in slots 0 to 2 give ties {0}, then {1}, then {1, 2}.
        if (n == 0 || s > best) {
            best = s;
            n = 0;
        }
        if (s == best && n < OVLYC_PNT_TIES_MAX) ties[n++] = static_cast<int>(i);
    }
    if (n == 0) return -1;
    return ties[n == 1 ? 0 : RANDOM_GetU32() % n];
}

// Tests the cached index against the present state; -1 must be refused first, before it is used as
// an index.
bool _main_ok(int i)
{
    return i >= 0 && g_t.e[i].addr && (g_t.e[i].flags & OVLYC_PN_F_ALIVE) &&
           g_t.e[i].desc.level <= OVLYC_CFG_GetUserLevel();
}

// The sane header length of a datagram, 0 when it is malformed.
uint32_t _header_len(const VBuf *vb)
{
    const uint8_t *d = vb ? VBUF_GetData(vb) : nullptr;
    // The upper bound lets callers narrow the length to 32 bits. A header length equal to the
    // datagram's length is accepted and means an empty payload.
    if (!d || vb->length < OVLYC_LINK_HDR_LEN || vb->length > 0x7FFF0000u) return 0;
    const uint32_t hl = OVLYC_LINK_HeaderBytes(d);
    return (hl >= OVLYC_LINK_HDR_LEN && hl <= vb->length) ? hl : 0;
}

// Header bytes 2 to 5, lowest first: 01 02 03 04 gives 0x04030201, whatever the byte order of the
// machine.
uint32_t _salt(const uint8_t *d)
{
    return uint32_t{d[2]} | uint32_t{d[3]} << 8 | uint32_t{d[4]} << 16 | uint32_t{d[5]} << 24;
}

// The IV is header bytes 2 to 5 followed by zeros. The receiver rebuilds it from the header, so
// those bytes must be final before OVLYC_PNT_SendTo encrypts and must arrive unchanged.
void _node_iv(const uint8_t *d, uint8_t *iv)
{
    std::memset(iv, 0, AES_BLOCK_BYTES);
    std::memcpy(iv, d + 2, 4);
}

// The method-2 key: the network-id bytes as they stand in the header,
// eight times.
void _block_key(const uint8_t *word4, uint8_t *key)
{
    for (int i = 0; i < 8; i++) std::memcpy(key + 4 * i, word4, 4);
}

// Two chained passes in place: backwards with the salt and the following byte's new value, then
// forwards with the key and the preceding byte's new value. With salt 8 and a key starting 10 20
// (hex), the block 01 02 becomes 0F 06 and then 1F 39.
void _scramble_block(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    uint8_t next = 0;
    for (uint32_t k = n; k-- > 0;) {
        p[k] = static_cast<uint8_t>(p[k] ^ static_cast<uint8_t>(salt >> (k % 4)) ^ next);
        next = p[k];
    }
    uint8_t prev = 0;
    for (uint32_t k = 0; k < n; k++) {
        p[k] = static_cast<uint8_t>(p[k] ^ prev ^ key[k % 32]);
        prev = p[k];
    }
}

// Undoes the two passes of _scramble_block in reverse order, key first and salt second. The
// example there goes from 1F 39 back to 0F 06 and then to 01 02.
void _unscramble_block(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    // Backwards, so that the byte before still holds its received value.
    for (uint32_t k = n; k-- > 0;) p[k] = static_cast<uint8_t>(p[k] ^ key[k % 32] ^ (k ? p[k - 1] : 0));
    // Forwards, so that the byte after is not restored yet.
    for (uint32_t k = 0; k < n; k++)
        p[k] = static_cast<uint8_t>(p[k] ^ static_cast<uint8_t>(salt >> (k % 4)) ^ (k + 1 < n ? p[k + 1] : 0));
}

// Splits the data into blocks of falling powers of two, trying each size once. For 1500 bytes
// these are 1024, 256, 128, 64, 16, 8 and 4. The chains restart in each block, so both ends must
// split alike; equal lengths ensure that.
template <typename Fn>
void _blocks(uint8_t *p, uint32_t n, Fn fn)
{
    uint32_t off = 0;
    for (uint32_t size = 1024; size > 0; size >>= 1) {
        if (n - off >= size) {
            fn(p + off, size);
            off += size;
        }
    }
}

// ---- the table as the control messages see it ---------------------------

struct WalkCtx {
    OvlycPnWalkFunc fn;
    void *user;
};

// Adapts an entry walk to the address, port and level callback. Nodes that are not alive are
// passed on too, and a negative result ends the walk.
int _walk_one(const OvlycPnEntry *e, void *user)
{
    auto *w = static_cast<WalkCtx *>(user);
    return w->fn(e->addr, e->port, e->desc.level, w->user);
}

int _ageing_step() { return OVLYC_PNT_Age(); }
int _posted_step() { return OVLYC_PNT_RunPosted(); }

int _send_default(uint32_t addr, uint16_t port, const uint8_t *data, uint32_t len)
{
    return OVLYC_UDPPHY_SendTo(addr, port, data, len);
}

}  // namespace

int OVLYC_PNT_UpdateRef(uint32_t addr, uint16_t port, const OvlycPnDesc *desc, OvlycPnRef *out)
{
    if (OVLYC_PNT_Update(addr, port, desc, nullptr) != 0) return RC_NOT_FOUND;
    // The update has released the lock, so the slot is looked up again in case the node was
    // removed in between.
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    const int i = _find(addr);
    if (i < 0) return RC_NOT_FOUND;
    out->addr = addr;
    out->port = port;
    // Stays valid after the lock is released because the array is static, but it belongs to the
    // slot and not to the address.
    out->flags = &g_ccfg[i];
    return 0;
}

// The node need not be alive: one just added and not yet described counts already.
int OVLYC_PNT_IsNode(uint32_t addr, uint16_t port)
{
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    const int i = _find(addr);
    return (i >= 0 && g_t.e[i].port == port) ? 1 : 0;
}

int OVLYC_PNT_GetMainNode(uint32_t *addr, uint16_t *port)
{
    OvlycPnEntry e;
    if (OVLYC_PNT_GetMain(&e) != 0) return RC_NOT_FOUND;
    *addr = e.addr;
    *port = e.port;
    return 0;
}

int OVLYC_PNT_WalkNodes(OvlycPnWalkFunc fn, void *user)
{
    WalkCtx w{fn, user};
    return OVLYC_PNT_Walk(_walk_one, &w);
}

// Pairs with the acquire load in OVLYC_PNT_SendTo. Null brings the default sender back.
void OVLYC_PNT_SetSendFunc(OvlycPntSendFunc fn) { g_send.store(fn, std::memory_order_release); }

void ovlyc_pnt_block_scramble(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    _blocks(p, n, [&](uint8_t *b, uint32_t size) { _scramble_block(b, size, salt, key); });
}

void ovlyc_pnt_block_unscramble(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    _blocks(p, n, [&](uint8_t *b, uint32_t size) { _unscramble_block(b, size, salt, key); });
}

extern "C" int OVLYC_PNT_Init(void)
{
    static std::atomic<bool> timers{false};
    // The exchange lets the first call alone register the timers; a repeated init would otherwise
    // run both steps twice per period.
    if (!timers.exchange(true)) {
        (void)OVLYC_MAIN_RegTimer10s(_ageing_step);
        (void)OVLYC_MAIN_RegTimer10ms(_posted_step);
    }
    return 0;
}

extern "C" int OVLYC_PNT_Add(uint32_t addr, uint16_t port, int self)
{
    // An entry with address 0 would count as a free slot and could not be found again.
    if (addr == 0) return RC_ERROR;
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    return _add_locked(addr, port, self);
}

extern "C" int OVLYC_PNT_AddNode(uint32_t addr, uint16_t port) { return OVLYC_PNT_Add(addr, port, 0); }

extern "C" int OVLYC_PNT_DelSelf(uint32_t addr)
{
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    _del_self_locked(addr);
    return 0;
}

namespace {

int _post(uint32_t addr, uint16_t port, uint8_t add)
{
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    // When the queue is full the new request is refused and recorded, and those already waiting
    // stay.
    if (g_t.posted_count >= kPostMax) return ERR_FAIL(RC_FULL, nullptr, kFile);
    g_t.posted[g_t.posted_count++] = Posted{addr, port, add};
    return 0;
}

}  // namespace

extern "C" int OVLYC_PNT_PostAdd(uint32_t addr, uint16_t port) { return _post(addr, port, 1); }
extern "C" int OVLYC_PNT_PostDelSelf(uint32_t addr) { return _post(addr, 0, 0); }

// Applies the requests in posting order under one lock, so an add followed by a removal of the
// same address leaves no node. Returns how many were taken from the queue.
extern "C" int OVLYC_PNT_RunPosted(void)
{
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    const uint32_t n = g_t.posted_count;
    for (uint32_t i = 0; i < n; i++) {
        const Posted &p = g_t.posted[i];
        if (p.add)
            (void)_add_locked(p.addr, p.port, 1);
        else
            _del_self_locked(p.addr);
    }
    g_t.posted_count = 0;
    return static_cast<int>(n);
}

// A node added without the self mark and not yet described counts as stale too. The cached main
// index can stay, as _main_ok rejects a slot without an address.
extern "C" void OVLYC_PNT_DropStale(void)
{
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    for (OvlycPnEntry &e : g_t.e)
        if (e.addr && !(e.flags & (OVLYC_PN_F_SELF | OVLYC_PN_F_ALIVE))) _remove(e);
}

// Self nodes keep their slots but must be described again before use. The configured main name,
// the configuration-version bits and the posted requests survive.
extern "C" void OVLYC_PNT_Clear(void)
{
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    for (OvlycPnEntry &e : g_t.e) {
        if (e.addr && !(e.flags & OVLYC_PN_F_SELF)) _remove(e);
        // Written only where it changes: every reset of the start-up's
        // replay clears the table, and a store into each of its untouched
        // pages would copy them all.
        if (e.flags & OVLYC_PN_F_ALIVE) e.flags = static_cast<uint8_t>(e.flags & ~OVLYC_PN_F_ALIVE);
    }
    g_t.main_index = -1;
}

extern "C" void OVLYC_PNT_ClearAll(void)
{
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    std::memset(g_t.e, 0, sizeof(g_t.e));
    std::memset(g_ccfg, 0, sizeof(g_ccfg));
    g_t.main_index = -1;
    g_t.main_name[0] = 0;
    g_t.posted_count = 0;
}

// Stores a description for an address already in the table; an unknown one is refused, so a report
// alone cannot create a node. The node's port is replaced by the given one, and out may be null.
extern "C" int OVLYC_PNT_Update(uint32_t addr, uint16_t port, const OvlycPnDesc *desc, OvlycPnEntry *out)
{
    if (!desc) return RC_NOT_FOUND;
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    const int i = _find(addr);
    if (i < 0) return RC_NOT_FOUND;
    OvlycPnEntry &e = g_t.e[i];
    std::memcpy(&e.desc, desc, sizeof(e.desc));
    // The texts are cleaned in the stored copy, since the caller's description is const.
    _clean(e.desc.name, sizeof(e.desc.name));
    _clean(e.desc.pos, sizeof(e.desc.pos));
    _clean(e.desc.domain, sizeof(e.desc.domain));
    e.last = _now();
    e.port = port;
    // Only a node that turns alive reopens the choice of the main node. A repeated report for an
    // alive node leaves the cached choice, even when its bandwidth has changed.
    if (!(e.flags & OVLYC_PN_F_ALIVE)) {
        e.flags = static_cast<uint8_t>(e.flags | OVLYC_PN_F_ALIVE);
        g_t.main_index = -1;
    }
    if (out) *out = e;
    return 0;
}

extern "C" int OVLYC_PNT_Walk(OvlycPntWalkFunc fn, void *user)
{
    if (!fn) return 0;
    // One entry copied at a time, so that the callback may send or take the
    // lock itself.
    for (uint32_t i = 0; i < OVLYC_PNT_SIZE; i++) {
        OvlycPnEntry e;
        {
            // The lock covers one copy, so the walk is no snapshot: nodes added or removed
            // meanwhile may or may not be seen.
            MutexGuard g(&g_t.mutex, kFile, __LINE__);
            e = g_t.e[i];
        }
        if (!e.addr) continue;
        // A negative result stops the walk and is returned; zero and positive results go on.
        const int rc = fn(&e, user);
        if (rc < 0) return rc;
    }
    return 0;
}

extern "C" int OVLYC_PNT_CountAlive(void)
{
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    int n = 0;
    for (const OvlycPnEntry &e : g_t.e)
        if (e.addr && (e.flags & OVLYC_PN_F_ALIVE)) n++;
    return n;
}

extern "C" int OVLYC_PNT_IsAlive(uint32_t addr, uint16_t port)
{
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    return _find_alive(addr, port) >= 0 ? 1 : 0;
}

extern "C" int OVLYC_PNT_GetMain(OvlycPnEntry *out)
{
    // Read before the table's lock is taken. It serves as a bonus in the score and, at the end,
    // tells whether the choice differs and needs saving.
    const uint32_t saved = OVLYC_INFO_GetMainPn();
    uint32_t chosen = 0;
    {
        MutexGuard g(&g_t.mutex, kFile, __LINE__);
        int i = g_t.main_index;
        // A cached node that still qualifies is kept without scoring, so the main node does not
        // jump whenever another gains bandwidth.
        if (!_main_ok(i)) {
            i = _select_main_locked(saved);
            g_t.main_index = i;
        }
        if (i < 0) return RC_NOT_FOUND;
        if (out) *out = g_t.e[i];
        chosen = g_t.e[i].addr;
    }
    // The state file is written outside the table's lock.
    if (chosen != saved) (void)OVLYC_INFO_SetMainPn(chosen);
    return 0;
}

// The index is a slot number and not a rank among usable nodes. Gaps give RC_NOT_FOUND, so a
// caller listing nodes has to go on to the end of the table.
extern "C" int OVLYC_PNT_GetByIndex(int index, OvlycPnEntry *out)
{
    if (index < 0 || index >= static_cast<int>(OVLYC_PNT_SIZE)) return RC_NOT_FOUND;
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    const OvlycPnEntry &e = g_t.e[index];
    if (!e.addr || !(e.flags & OVLYC_PN_F_ALIVE) || e.desc.level > OVLYC_CFG_GetUserLevel()) return RC_NOT_FOUND;
    if (out) *out = e;
    return 0;
}

extern "C" int OVLYC_PNT_Age(void)
{
    // Read before the lock, so an entry may carry a later stamp; the now > e.last test below keeps
    // the unsigned difference from wrapping. With a span of 3000 and a stamp of 1000, the node is
    // alive at 4000 and not at 4001. It keeps its slot.
    const uint64_t now = OVLYC_MAIN_Now();
    const uint64_t span = uint64_t{OVLYC_PNT_ALIVE_SEC} * OVLYC_MAIN_PerSec();
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    for (OvlycPnEntry &e : g_t.e)
        if (e.addr && (e.flags & OVLYC_PN_F_ALIVE) && now > e.last && now - e.last > span)
            e.flags = static_cast<uint8_t>(e.flags & ~OVLYC_PN_F_ALIVE);
    return 0;
}

extern "C" int OVLYC_PNT_SetMainName(const char *name)
{
    // A name that is too long is refused rather than cut, as a shortened one could match a
    // different node. Null or empty removes the preference.
    if (name && std::strlen(name) > OVLYC_PNT_MAIN_NAME_MAX) return RC_BAD_PARAMS;
    if (name && name[0] && CmdExp_SaveCheckValue(name) != 0) return RC_BAD_PARAMS;
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    TXT_Strlcpy(g_t.main_name, name ? name : "", sizeof(g_t.main_name));
    // Forces the next OVLYC_PNT_GetMain to score again, or the old node would stay while it
    // qualifies.
    g_t.main_index = -1;
    return 0;
}

// Copies into the caller's buffer under the lock, so no pointer into the table gets out.
extern "C" const char *OVLYC_PNT_GetMainName(char *buf, uint32_t size)
{
    if (!buf || size == 0) return "";
    MutexGuard g(&g_t.mutex, kFile, __LINE__);
    TXT_Strlcpy(buf, g_t.main_name, size);
    return buf;
}

// Encrypts the payload in place and sends the datagram, so afterwards the buffer holds what went
// out and cannot simply be sent again. Header bytes other than the plain-payload flag are left as
// they are.
extern "C" int OVLYC_PNT_SendTo(uint32_t addr, uint16_t port, uint32_t key_word, VBuf *vb)
{
    uint8_t method = 0;
    uint8_t key[32];
    if (const int rc = _node_cipher(addr, port, true, &method, key); rc != 0) return rc;
    const uint32_t hl = _header_len(vb);
    if (!hl) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    uint8_t *d = VBUF_GetData(vb);
    const uint32_t plen = static_cast<uint32_t>(vb->length) - hl;
    const uint8_t type = d[0] & 0x0F;
    // Types other than inner are AES-encrypted whatever the node's method; the method matters for
    // inner traffic alone. OVLYC_PNT_DecryptFrom makes the same test, and the two must stay alike.
    if (type != OVLYC_LINK_T_INNER || method == OVLYC_PN_METHOD_AES) {
        // The cipher pads in place: the room for a whole extra block is
        // checked before a byte is written.
        const uint64_t need = uint64_t{hl} + (uint64_t{plen} / AES_BLOCK_BYTES + 1) * AES_BLOCK_BYTES;
        // Padding adds 1 to 16 bytes: with a 40-byte header, payloads of 32 and 33 bytes both need
        // 40 + 48 = 88. The first test keeps the subtraction from wrapping.
        if (vb->capacity < vb->offset || need > vb->capacity - vb->offset) {
            std::memset(key, 0, sizeof(key));
            return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
        }
        uint8_t iv[AES_BLOCK_BYTES];
        _node_iv(d, iv);
        const int n = AesEnc_Cbc256(key, iv, d + hl, plen, d + hl, 1);
        std::memset(key, 0, sizeof(key));
        if (n < 0) return n;
        vb->length = uint64_t{hl} + static_cast<uint64_t>(n);
        d[1] = static_cast<uint8_t>(d[1] & ~OVLYC_LINK_F_PLAIN_PAYLOAD);
    } else if (method == OVLYC_PN_METHOD_SCRAMBLE) {
        uint8_t bkey[32];
        uint8_t word[4];
        // Taken as it lies in memory. The receiver builds its key from header bytes 12 to 15, so
        // key_word has to hold those same bytes without a byte-order conversion.
        std::memcpy(word, &key_word, 4);
        _block_key(word, bkey);
        ovlyc_pnt_block_scramble(d + hl, plen, _salt(d), bkey);
        d[1] = static_cast<uint8_t>(d[1] & ~OVLYC_LINK_F_PLAIN_PAYLOAD);
    } else {
        // With another method, inner traffic goes out as it is and the flag says so.
        d[1] = static_cast<uint8_t>(d[1] | OVLYC_LINK_F_PLAIN_PAYLOAD);
    }
    std::memset(key, 0, sizeof(key));
    OvlycPntSendFunc send = g_send.load(std::memory_order_acquire);
    return (send ? send : _send_default)(addr, port, d, static_cast<uint32_t>(vb->length));
}

// Turns a received datagram back into plain form in place. An unknown or silent sender is refused
// before the buffer is touched.
extern "C" int OVLYC_PNT_DecryptFrom(uint32_t addr, uint16_t port, VBuf *vb)
{
    uint8_t method = 0;
    uint8_t key[32];
    if (const int rc = _node_cipher(addr, port, false, &method, key); rc != 0) return rc;
    const uint32_t hl = _header_len(vb);
    if (!hl) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    uint8_t *d = VBUF_GetData(vb);
    const uint32_t plen = static_cast<uint32_t>(vb->length) - hl;
    const uint8_t type = d[0] & 0x0F;
    int rc = 0;
    if (type != OVLYC_LINK_T_INNER || method == OVLYC_PN_METHOD_AES) {
        uint8_t iv[AES_BLOCK_BYTES];
        _node_iv(d, iv);
        const int n = AesEnc_Cbc256(key, iv, d + hl, plen, d + hl, 0);
        // On failure the length and the flag stay as received, so the datagram is not marked
        // plain.
        if (n < 0) {
            rc = n;
        } else {
            // The padding is dropped by shortening the length to the header plus the bytes the
            // cipher reports.
            vb->length = uint64_t{hl} + static_cast<uint64_t>(n);
            d[1] = static_cast<uint8_t>(d[1] | OVLYC_LINK_F_PLAIN_PAYLOAD);
        }
    } else if (method == OVLYC_PN_METHOD_SCRAMBLE) {
        uint8_t bkey[32];
        _block_key(d + 12, bkey);
        ovlyc_pnt_block_unscramble(d + hl, plen, _salt(d), bkey);
        d[1] = static_cast<uint8_t>(d[1] | OVLYC_LINK_F_PLAIN_PAYLOAD);
    }
    std::memset(key, 0, sizeof(key));
    return rc;
}

extern "C" void OVLYC_PNT_SetRelayServer(uint32_t ip_net, uint16_t port_net)
{
    const OvlycRelayServer old = _unpack(g_relay.load(std::memory_order_acquire));
    OvlycRelayServer r{ip_net, port_net, 0};
    // Usable only once the server has named the same relay twice in a row.
    if (ip_net != 0 && old.ip_net == ip_net && old.port_net == port_net) r.flags = OVLYC_RELAY_SERVER_USABLE;
    g_relay.store(_pack(r), std::memory_order_release);
}

extern "C" OvlycRelayServer OVLYC_PNT_GetRelayServer(void) { return _unpack(g_relay.load(std::memory_order_acquire)); }

// ---- commands ------------------------------------------------------------

extern "C" int OVLYC_CMD_SetMainPn(int argc, char **argv, CmdCtx *)
{
    // The removing form is told by the first letter of the first word and needs no name; the
    // setting form takes the name from the third word.
    const bool no = argc > 0 && argv && argv[0] && argv[0][0] == 'n';
    if (!no && argc < 3) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    const int rc = OVLYC_PNT_SetMainName(no ? "" : argv[2]);
    if (rc != 0) {
        EXEC_Print(" The value cannot be used or saved as one word.\r\n");
        return ERR_FAIL(rc, nullptr, kFile);
    }
    return 0;
}

namespace {

enum ShowKind { kShowAlive, kShowDomain, kShowAll };

struct ShowCtx {
    ShowKind kind;
    uint8_t level;
};

int _show_one(const OvlycPnEntry *e, void *user)
{
    const auto *s = static_cast<const ShowCtx *>(user);
    const unsigned port = ntohs(e->port);
    const unsigned self = (e->flags & OVLYC_PN_F_SELF) ? 1 : 0;
    // The full listing comes before the filters, so it also shows nodes that are silent or above
    // the user level.
    if (s->kind == kShowAll) {
        EXEC_Printf(" ip:%pI4, port:%u, name:%s, pos:%s, bandwidth:%u, domain:%s, alive:%u, self:%u, "
                    "utp_encrypt_method:%u \r\n",
                    &e->addr, port, e->desc.name, e->desc.pos, e->desc.bandwidth, e->desc.domain,
                    static_cast<unsigned>(e->flags & OVLYC_PN_F_ALIVE), self, static_cast<unsigned>(e->desc.method));
        return 0;
    }
    if (!(e->flags & OVLYC_PN_F_ALIVE) || e->desc.level > s->level) return 0;
    if (s->kind == kShowDomain && !e->desc.domain[0]) return 0;
    EXEC_Printf(" ip:%pI4, port:%u, name:%s, pos:%s, bandwidth:%u, domain:%s, self:%u \r\n", &e->addr, port,
                e->desc.name, e->desc.pos, e->desc.bandwidth, e->desc.domain, self);
    return 0;
}

int _show(ShowKind kind)
{
    // The level is read once, so one listing judges all nodes alike.
    ShowCtx s{kind, OVLYC_CFG_GetUserLevel()};
    return OVLYC_PNT_Walk(_show_one, &s);
}

}  // namespace

extern "C" int OVLYC_CMD_ShowPnt(int, char **, CmdCtx *) { return _show(kShowAlive); }
extern "C" int OVLYC_CMD_ShowPntAll(int, char **, CmdCtx *) { return _show(kShowAll); }
extern "C" int OVLYC_CMD_ShowPntWithDomain(int, char **, CmdCtx *) { return _show(kShowDomain); }

extern "C" void OVLYC_PNT_Save(CmdSaveCtx *w)
{
    char name[OVLYC_PNT_MAIN_NAME_MAX + 1];
    OVLYC_PNT_GetMainName(name, sizeof(name));
    // Without a configured name nothing is saved, which is also the state after start-up.
    if (!name[0]) return;
    char b[2 * OVLYC_PNT_MAIN_NAME_MAX + 8];
    const char *q = CmdExp_SaveQuote(name, b, sizeof(b));
    // The name is the third word of the saved line, where OVLYC_CMD_SetMainPn reads it. If quoting
    // gives null, the bare name is written.
    CmdExp_SavePrint(w, "pn main %s", q ? q : name);
}
