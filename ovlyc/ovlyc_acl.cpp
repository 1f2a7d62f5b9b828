/*
 * Decides whether an IPv4 packet may pass, using one access list per direction and a table of
 * sessions that remembers admitted flows. ovlyc_pkt_filter looks up the packet's session: a new
 * flow must pass the list of its own direction, and a known one is matched again only when the
 * lists have changed since its stamp. A packet let through then opens or advances its session. The
 * bound list ids are atomics read without a lock, while the table, the record pool and the free
 * stack share g_sess_mutex. Until OVLYC_SESS_Init has run, packets are judged by the lists alone.
 */
#include "ovlyc/ovlyc_acl.h"

#include "acl/acl_app.h"
#include "acl/acl_app_ipmini.h"
#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "base/mem_alloc.h"
#include "base/mutex_utl.h"
#include "framework/dbg_switch.h"
#include "framework/exec_utl.h"
#include "framework/rcu_engine.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "sys/ip46_utl.h"
#include "sys/ip_session.h"
#include "sys/net_text.h"
#include "sys/time_utl.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kFile = "ovlyc_acl.c";

// --- the binding ---------------------------------------------------------------

std::atomic<uint8_t> g_acl_on{0};
// Ids of the bound lists, 0 for none. A nonzero id carries a list reference that _release_binding
// gives back.
std::atomic<uint32_t> g_acl_in{0};
std::atomic<uint32_t> g_acl_out{0};

// The statistics window: 512 KiB, so static rather than on any heap path.
IPAclMini g_mini;

void _release_binding()
{
    // The flag falls before the ids go, so packets arriving from here on are permitted without a
    // lookup. Each exchange hands an id to one caller only, so two releases at once cannot drop
    // the same reference twice.
    g_acl_on.store(0, std::memory_order_release);
    const uint32_t in = g_acl_in.exchange(0, std::memory_order_acq_rel);
    const uint32_t out = g_acl_out.exchange(0, std::memory_order_acq_rel);
    if (in) ACL_UnRefID(0, ACL_TYPE_IP, in);
    if (out) ACL_UnRefID(0, ACL_TYPE_IP, out);
}

// Takes addresses and ports in network order, as they stand in the packet. With no lists bound it
// returns ACL_PERMIT.
uint32_t _acl_match(int direction, uint8_t protocol, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport)
{
    // The section spans both the load of the id and the match that uses it, because another thread
    // may release the binding meanwhile.
    RcuEngineReadSection section;
    if (!g_acl_on.load(std::memory_order_acquire)) return ACL_PERMIT;
    const uint32_t id = (direction == OVLYC_DIR_OUTPUT ? g_acl_out : g_acl_in).load(std::memory_order_acquire);
    IPAclKey key{};
    key.fields =
        IPACL_FIELD_SRC_IP | IPACL_FIELD_DST_IP | IPACL_FIELD_SRC_PORT | IPACL_FIELD_DST_PORT | IPACL_FIELD_PROTOCOL;
    // The key wants host order: a port whose bytes are 01 BB becomes 443.
    key.src_ip = ntohl(src);
    key.dst_ip = ntohl(dst);
    key.src_port = ntohs(sport);
    key.dst_port = ntohs(dport);
    key.protocol = protocol;
    const uint32_t r = ACL_Match(0, ACL_TYPE_IP, id, &key);
    // When no rule decides, the direction does: outgoing packets pass, incoming ones are refused.
    if (r == ACL_UNDEF) return direction == OVLYC_DIR_OUTPUT ? ACL_PERMIT : ACL_DENY;
    return r;
}

// --- sessions ------------------------------------------------------------------

struct OvlycSession {
    IPSessionEntry entry;  // first: the table's key is read from the record
    uint32_t index;        // place in the pool, kept across reuse
    uint8_t flags;         // bit 0: direction of the creating packet
    uint16_t sport_override;
    // The mapped source address and port the creating packet was judged by, 0 for none. They serve
    // the printed listing and are not part of the key.
    uint32_t src_override;
    // Compared with the time of the last ACL change to tell whether the flow must be matched
    // again.
    uint64_t last;
};

constexpr uint8_t kSessOutput = 0x01;

// Guards the table, the records in the pool and the free stack. The listener callback runs inside
// table calls made under this lock, so it must not take it itself.
Mutex g_sess_mutex;
IPSessionTable *g_table = nullptr;
OvlycSession *g_pool = nullptr;
// A stack of unused pool indexes; g_free_top is how many are left, so 0 means that no new session
// can open.
uint32_t g_free[OVLYC_SESS_POOL];
uint32_t g_free_top = 0;
IPSessionListener g_listener;
std::atomic<int64_t (*)(void)> g_clock{nullptr};

uint64_t _now()
{
    // A null clock means system time. Negative times become 0, since the stamps are unsigned.
    int64_t (*clock)(void) = g_clock.load(std::memory_order_acquire);
    const int64_t t = clock ? clock() : TM_GetUtc();
    return t > 0 ? static_cast<uint64_t>(t) : 0;
}

// Called by the table after every removal, expiry included.
void _on_session_event(IPSessionListener *, IPSessionEntry *e, int event)
{
    if (event != IPSESSION_EV_REMOVED) return;
    auto *s = reinterpret_cast<OvlycSession *>(e);
    if (g_free_top < OVLYC_SESS_POOL) g_free[g_free_top++] = s->index;
}

void _make_key(IPSessionKey *key, uint8_t protocol, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport)
{
    std::memset(key, 0, sizeof(*key));
    IPSession_MakeKey(key, AF_INET, protocol, &src, &dst, sport, dport, 0);
}

class SessLock {
public:
    // The line is the caller's, so that the mutex call names the place that took the lock rather
    // than this class.
    explicit SessLock(int line) { MUTEX_Lock(&g_sess_mutex, kFile, line); }
    ~SessLock() { MUTEX_Unlock(&g_sess_mutex); }
    SessLock(const SessLock &) = delete;
    SessLock &operator=(const SessLock &) = delete;
};

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

// True for the packet that opens a connection: flags 0x02 masked with 0x12 give 0x02, while a
// SYN+ACK, 0x12, stays 0x12 and does not count.
bool _is_syn_only(uint8_t flags) { return (flags & (kTcpSyn | kTcpAck)) == kTcpSyn; }

}  // namespace

// --- the binding -----------------------------------------------------------------

int OVLYC_ACL_Init(void)
{
    AclAppIPMini_Init(&g_mini, 1);
    return 0;
}

int OVLYC_ACL_Enable(void)
{
    // The old binding goes first, so when either list is missing nothing stays bound and
    // _acl_match permits everything.
    _release_binding();
    const uint32_t in = ACL_FindList(0, ACL_TYPE_IP, OVLYC_ACL_INPUT);
    if (in == 0) {
        EXEC_Printf("IPACL %s not exist.\r\n", OVLYC_ACL_INPUT);
        return ERR_FAIL(RC_ERROR, OVLYC_ACL_INPUT, kFile);
    }
    const uint32_t out = ACL_FindList(0, ACL_TYPE_IP, OVLYC_ACL_OUTPUT);
    if (out == 0) {
        // The input list was already referenced by its lookup; without this the failed call would
        // keep that reference.
        ACL_UnRefID(0, ACL_TYPE_IP, in);
        EXEC_Printf("IPACL %s not exist.\r\n", OVLYC_ACL_OUTPUT);
        return ERR_FAIL(RC_ERROR, OVLYC_ACL_OUTPUT, kFile);
    }
    // The ids are stored before the flag. A reader that sees the flag as 1 through its acquire
    // load therefore sees both ids too.
    g_acl_in.store(in, std::memory_order_release);
    g_acl_out.store(out, std::memory_order_release);
    g_acl_on.store(1, std::memory_order_release);
    return 0;
}

int OVLYC_ACL_Disable(void)
{
    if (g_acl_on.load(std::memory_order_acquire) || g_acl_in.load() || g_acl_out.load()) _release_binding();
    return 0;
}

int OVLYC_ACL_IsEnabled(void) { return g_acl_on.load(std::memory_order_acquire); }

int OVLYC_CMD_AclEnable(int argc, char **argv, CmdCtx *)
{
    // One handler serves both forms of the command; a leading "no" turns the filter off.
    if (argc > 0 && std::strcmp(argv[0], "no") == 0) return OVLYC_ACL_Disable();
    return OVLYC_ACL_Enable();
}

uint32_t _ovlyc_acl_match_input(uint8_t protocol, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport)
{
    return _acl_match(OVLYC_DIR_INPUT, protocol, src, dst, sport, dport);
}

uint32_t _ovlyc_acl_match_output(uint8_t protocol, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport)
{
    return _acl_match(OVLYC_DIR_OUTPUT, protocol, src, dst, sport, dport);
}

// --- the filter ----------------------------------------------------------------------

int ovlyc_pkt_filter(uint8_t *pkt, uint32_t len, uint32_t src_override, uint16_t sport_override, int direction)
{
    // 20 bytes is the shortest IPv4 header, which covers the fixed offsets read below: protocol at
    // 9, source at 12, destination at 16.
    if (pkt == nullptr || len < 20) return RC_NO_PERMIT;
    const uint8_t protocol = pkt[9];
    uint32_t src, dst;
    std::memcpy(&src, pkt + 12, 4);
    std::memcpy(&dst, pkt + 16, 4);
    // Protocols other than TCP and UDP keep both ports at 0, so all ICMP between two hosts falls
    // into one session.
    uint16_t sport = 0, dport = 0;
    uint8_t flags = 0;
    if (protocol == 6 || protocol == 17) {
        const uint8_t *l4 =
            protocol == 6 ? TCP_GetHeader(pkt, len, IP46_KIND_IPV4) : UDP_GetHeader(pkt, len, IP46_KIND_IPV4);
        if (l4 == nullptr) return RC_NO_PERMIT;
        std::memcpy(&sport, l4, 2);
        std::memcpy(&dport, l4 + 2, 2);
        if (protocol == 6) flags = l4[13];
    }
    const uint32_t csrc = src_override ? src_override : src;
    const uint16_t csport = sport_override ? sport_override : sport;

    OvlycSessInfo s{};
    if (OVLYC_SESS_Find(protocol, src, dst, sport, dport, &s) != 0) {
        const uint32_t r = _acl_match(direction, protocol, csrc, dst, csport, dport);
        if (r != ACL_PERMIT) {
            OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ACL, "ACL drop the packet to %pI4 \r\n", &dst);
            return RC_NO_PERMIT;
        }
    } else if (s.last <= AclApp_GetChangeTime()) {
        // A stamp equal to the change time also counts as old: last 100 with a change at 100 is
        // matched again, last 101 is not. The creating direction's list decides even for replies:
        // for a flow opened outward from A:5000 to B:80, the packet from B:80 to A:5000 is tested
        // on the output list as A:5000 to B:80.
        OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ACL, "To match %s acl for %s packet to %pI4 \r\n",
                    s.direction == OVLYC_DIR_OUTPUT ? "output" : "input",
                    direction == OVLYC_DIR_OUTPUT ? "output" : "input", &dst);
        // The session's list, with the tuple in its creating packet's order.
        const uint32_t r = s.direction == direction ? _acl_match(s.direction, protocol, csrc, dst, csport, dport)
                                                    : _acl_match(s.direction, protocol, dst, csrc, dport, csport);
        // A refusal returns before the update, so the session keeps its old stamp and its next
        // packet is judged again.
        if (r != ACL_PERMIT) {
            OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ACL, "ACL drop the packet to %pI4 \r\n", &dst);
            return RC_NO_PERMIT;
        }
    }
    (void)OVLYC_SESS_Update(protocol, src, dst, src_override, sport, dport, sport_override, flags, direction);
    // The update's result is ignored: a permitted packet passes even if no session could be kept,
    // as with a full pool, and the flow's next packet goes to the list again.
    return 0;
}

// --- sessions --------------------------------------------------------------------------

int OVLYC_SESS_Init(void)
{
    // A second call keeps the existing table and its sessions.
    if (g_table) return 0;
    // Zeroed by the system and written only when a record is taken, so the
    // pool's pages are spent as sessions are, not all at start-up.
    auto *pool = static_cast<OvlycSession *>(MEM_MallocZero(sizeof(OvlycSession) * OVLYC_SESS_POOL, kFile, __LINE__));
    if (pool == nullptr) {
        return ERR_FAIL(RC_NO_MEMORY, "No memroy", kFile);
    }
    IPSessionTable *t = IPSession_Create(OVLYC_SESS_BUCKETS, OVLYC_SESS_SLOTS);
    if (t == nullptr) {
        MEM_Free(pool, kFile, __LINE__);
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    IPSession_CacheEnable(t);
    IPSession_SetTimeout(t, IPSESSION_ST_CLOSED, 5);
    IPSession_SetTimeout(t, IPSESSION_ST_SYN_SEND, 10);
    IPSession_SetTimeout(t, IPSESSION_ST_SYN_RECVED, 10);
    IPSession_SetTimeout(t, IPSESSION_ST_ESTABLISHED, 300);
    IPSession_SetTimeout(t, IPSESSION_ST_CLOSING, 10);
    std::memset(&g_listener, 0, sizeof g_listener);
    g_listener.callback = _on_session_event;
    IPSession_AddListener(t, &g_listener);
    // Popped from the top: the lowest indexes go first. A record learns its
    // index when it is taken.
    g_free_top = 0;
    for (uint32_t i = OVLYC_SESS_POOL; i > 0; i--) g_free[g_free_top++] = i - 1;
    // The mutex must be ready before g_table is set, because the other session functions take a
    // non-null g_table as leave to lock. The timer comes last, so its first tick finds a table.
    MUTEX_Init(&g_sess_mutex);
    g_pool = pool;
    g_table = t;
    OVLYC_MAIN_RegTimer1s(OVLYC_SESS_Tick);
    return 0;
}

// Returns 0 when found and -1 for no session or no table. The values are copied out under the lock
// because the record may be removed and reused once it is released.
int OVLYC_SESS_Find(uint8_t protocol, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, OvlycSessInfo *out)
{
    if (g_table == nullptr) return -1;
    IPSessionKey key;
    _make_key(&key, protocol, src, dst, sport, dport);
    SessLock lock(__LINE__);
    const auto *s = reinterpret_cast<const OvlycSession *>(IPSession_Find(g_table, &key));
    if (s == nullptr) return -1;
    if (out) {
        out->direction = (s->flags & kSessOutput) ? OVLYC_DIR_OUTPUT : OVLYC_DIR_INPUT;
        out->last = s->last;
    }
    return 0;
}

// Looks the session up afresh, since the lock was free after the filter's own lookup and the
// session may have gone. RC_FULL covers every case that leaves no session, not just a full pool.
int OVLYC_SESS_Update(uint8_t protocol, uint32_t src, uint32_t dst, uint32_t src_override, uint16_t sport,
                      uint16_t dport, uint16_t sport_override, uint8_t tcp_flags, int direction)
{
    if (g_table == nullptr) return RC_FULL;
    IPSessionKey key;
    _make_key(&key, protocol, src, dst, sport, dport);
    const bool tcp = protocol == 6;
    const uint64_t now = _now();
    SessLock lock(__LINE__);
    auto *s = reinterpret_cast<OvlycSession *>(IPSession_Find(g_table, &key));
    if (s) {
        IPSession_Refresh(g_table, &s->entry);
        // A new connection on the tuple replaces the old flow.
        if (tcp && _is_syn_only(tcp_flags)) {
            // The delete fires _on_session_event, which puts the record back on the free stack, so
            // the code below can take one even when the pool was full.
            IPSession_Del(g_table, &s->entry);
            s = nullptr;
        }
    }
    if (s == nullptr) {
        // Only an opening SYN may create a TCP session; a segment from the middle of an unknown
        // connection leaves no record.
        if (tcp && !_is_syn_only(tcp_flags)) return RC_FULL;
        if (g_free_top == 0) return RC_FULL;
        const uint32_t index = g_free[--g_free_top];
        s = &g_pool[index];
        std::memset(static_cast<void *>(s), 0, sizeof(*s));
        // The memset wiped the index. It must be set again before the record can be removed, or
        // the callback would free the wrong slot.
        s->index = index;
        IPSession_InitEntry(&s->entry, AF_INET, protocol, &src, &dst, sport, dport, 0);
        s->flags = direction == OVLYC_DIR_OUTPUT ? kSessOutput : 0;
        s->src_override = src_override;
        s->sport_override = sport_override;
        s->last = now;
        if (IPSession_Add(g_table, &s->entry) < 0) {
            // The entry never entered the table, so no removal event will return its index; it is
            // pushed back by hand.
            g_free[g_free_top++] = s->index;
            return RC_FULL;
        }
    }
    // Only TCP goes on to the states and a new stamp; for other protocols last stays at the
    // creation time.
    if (!tcp) return 0;
    const unsigned state = IPSession_GetState(&s->entry);
    // A handshake of flags 0x02, 0x12, 0x10 takes the session through SYN_SEND, SYN_RECVED and
    // ESTABLISHED. The comparisons below rely on the numeric order of the state constants.
    if (tcp_flags & kTcpSyn) {
        IPSession_SetState(g_table, &s->entry, (tcp_flags & kTcpAck) ? IPSESSION_ST_SYN_RECVED : IPSESSION_ST_SYN_SEND);
    } else if (tcp_flags & (kTcpFin | kTcpRst)) {
        if (state < IPSESSION_ST_CLOSE_WAIT) IPSession_SetState(g_table, &s->entry, IPSESSION_ST_CLOSING);
    } else if ((tcp_flags & kTcpAck) && state < IPSESSION_ST_ESTABLISHED) {
        IPSession_SetState(g_table, &s->entry, IPSESSION_ST_ESTABLISHED);
    }
    s->last = now;
    return 0;
}

// Runs from the one-second timer. Expired sessions leave through the listener, which returns their
// records to the pool.
int OVLYC_SESS_Tick(void)
{
    if (g_table == nullptr) return 0;
    SessLock lock(__LINE__);
    IPSession_Tick(g_table);
    return 0;
}

uint32_t OVLYC_SESS_Count(void)
{
    if (g_table == nullptr) return 0;
    SessLock lock(__LINE__);
    // Every record is either on the free stack or in use: with three sessions open the stack is
    // three short of the pool size and the result is 3.
    return OVLYC_SESS_POOL - g_free_top;
}

void OVLYC_SESS_Clear(void)
{
    if (g_table == nullptr) return;
    SessLock lock(__LINE__);
    // A delete may move other entries between slots: start over each time.
    for (int i = IPSession_NextIndex(g_table, -1); i >= 0; i = IPSession_NextIndex(g_table, -1)) {
        IPSessionEntry *e = IPSession_GetByIndex(g_table, i);
        // Because the scan restarts from the beginning, an entry that could not be deleted would
        // be found again forever; the break ends that.
        if (e == nullptr || IPSession_Del(g_table, e) == nullptr) break;
    }
}

void OVLYC_SESS_SetClock(int64_t (*clock)(void)) { g_clock.store(clock, std::memory_order_release); }

int OVLYC_SESS_PrintAll(void)
{
    if (g_table == nullptr) return RC_NOT_INIT;
    // The lock is held for one entry at a time and printing works on a copy, so packets do not
    // wait for the output. The table can change between entries, so the listing is not a snapshot.
    for (int i = -1;;) {
        OvlycSession s;
        {
            SessLock lock(__LINE__);
            i = IPSession_NextIndex(g_table, i);
            if (i < 0) break;
            const IPSessionEntry *e = IPSession_GetByIndex(g_table, i);
            if (e == nullptr) continue;
            // The entry is the record's first member, so its address is also that of the whole
            // session.
            std::memcpy(static_cast<void *>(&s), e, sizeof s);
        }
        const IPSessionKey &k = s.entry.key;
        // The table may store the two ends of a key swapped. The flag tells, and undoing it prints
        // the creating packet's source as sip.
        const bool swapped = (s.entry.flags & IPSESSION_FLAG_SWAPPED) != 0;
        uint32_t src, dst;
        std::memcpy(&src, swapped ? k.addr2 : k.addr1, 4);
        std::memcpy(&dst, swapped ? k.addr1 : k.addr2, 4);
        uint16_t sport = swapped ? k.port2 : k.port1;
        const uint16_t dport = swapped ? k.port1 : k.port2;
        if (s.src_override) src = s.src_override;
        if (s.sport_override) sport = s.sport_override;
        EXEC_Printf(" direction:%s, state:%s, protocol:%s, sip:%pI4:%u, dip:%pI4:%u \r\n",
                    (s.flags & kSessOutput) ? "out" : "in",
                    k.protocol == 6 ? TCP_StateName(static_cast<int>(IPSession_GetState(&s.entry))) : "",
                    IP46_GetProtoName(k.protocol), &src, static_cast<unsigned>(ntohs(sport)), &dst,
                    static_cast<unsigned>(ntohs(dport)));
    }
    return 0;
}
