/*
 * Passes users' datagrams from public nodes to local UDP services and carries the answers back.
 * Both input functions check the datagram, find or make the entry keyed by user address and port,
 * overwrite its return route and send from its socket. When that socket turns readable, the poll
 * loop leads to ovlyc_ur_answer, which frames the answer by the stored route. A timer collects
 * expired keys and then removes their entries. OVLYC_UR_Init has to come first: without the map,
 * input is refused and the other calls find nothing.
 */
#include "ovlyc/ovlyc_udp_relay.h"

#include "base/err_utl.h"
#include "framework/dm_mng.h"
#include "ovlyc/ovlyc_door.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_relay.h"
#include "ovlyc/ovlyc_rule.h"
#include "sys/ip46_utl.h"
#include "sys/mypoll_utl.h"
#include "sys/socket_utl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

// With the headroom and the largest answer this makes 128 + 65408 + 16 = 65552 bytes, so even a
// full answer leaves the tail free.
constexpr uint32_t kCipherTail = 16;  // room the node cipher may pad into
constexpr uint32_t kUdpHdr = 8;
constexpr uint32_t kIpHdr = 20;

std::atomic<DataMap *> g_map{nullptr};
// Answers are read and sent on "ovlyc_main", one at a time.
uint8_t g_buf[OVLYC_UR_HEADROOM + OVLYC_UR_BUF + kCipherTail];
uint16_t g_ip_id;

// Mirrors user_addr, user_port and pad of the entry. The map takes the key as 8 raw bytes, so zero
// must stay 0 or a lookup misses.
struct Key {
    uint32_t addr;
    uint16_t port;
    uint16_t zero;
};
static_assert(sizeof(Key) == 8);

uint64_t _life() { return uint64_t{OVLYC_UR_SEC} * OVLYC_MAIN_PerSec(); }

OvlycUdpRelayEntry *_find(DataMap *m, uint32_t addr, uint16_t port)
{
    const Key k{addr, port, 0};
    return static_cast<OvlycUdpRelayEntry *>(DM_Find(m, &k));
}

// The descriptor leaves the poll before it is closed, since its number may be reused by the next
// socket opened. The -1 turns a second call into a no-op.
void _close_entry(OvlycUdpRelayEntry *e)
{
    if (e->fd < 0) return;
    MyPoll_DelFd(OVLYC_MAIN_GetPoll(), e->fd);
    ::close(e->fd);
    e->fd = -1;
}

// The event carries the key's bytes, not an entry pointer, so an event for an entry already
// removed ends in a failed lookup.
int _readable(MyPoll *, int, uint32_t, void *user)
{
    Key k;
    std::memcpy(&k, user, sizeof(k));
    ovlyc_ur_answer(k.addr, k.port);
    return 0;
}

// Each failure releases what was obtained so far. The flags and the return route are left to the
// caller, which fills them before its first send.
OvlycUdpRelayEntry *_ovlyc_ur_new(DataMap *m, uint32_t addr, uint16_t port)
{
    const int fd = Socket_UdpClient(0, 0);
    if (fd < 0) return nullptr;
    // The loop reads it: a wake-up with nothing queued must not block.
    Socket_SetNonBlock(fd, 1);
    auto *e = static_cast<OvlycUdpRelayEntry *>(DM_NewRecord(m));
    if (!e) {
        ::close(fd);
        return nullptr;
    }
    e->user_addr = addr;
    e->user_port = port;
    e->fd = fd;
    e->created = OVLYC_MAIN_Now();
    // The entry joins the map before its event is registered, so a failed add has no registration
    // to undo.
    if (DM_Add(m, e) != 0) {
        ::close(fd);
        DM_FreeRecord(m, e);
        return nullptr;
    }
    if (MyPoll *p = OVLYC_MAIN_GetPoll()) {
        uint8_t user[16] = {};
        const Key k{addr, port, 0};
        std::memcpy(user, &k, sizeof(k));
        MyPoll_SetEvent(p, fd, MYPOLL_EV_READ, _readable, user);
    }
    return e;
}

OvlycUdpRelayEntry *_get(DataMap *m, uint32_t addr, uint16_t port)
{
    OvlycUdpRelayEntry *e = _find(m, addr, port);
    return e ? e : _ovlyc_ur_new(m, addr, port);
}

// A type 7 destination must be the target of an enabled UDP rule.
bool _udp_target(uint32_t ip, uint16_t port)
{
    if (ip == 0) return false;
    OvlycPortRule r;
    for (uint32_t i = 0; i < OVLYC_RULE_MAX; i++) {
        if (OVLYC_UDPRULE_Get(i, &r) != 0) continue;
        // The rule's port is in host order and the datagram's as on the wire, hence htons on the
        // rule's side.
        if ((r.flags & OVLYC_RULE_F_ENABLED) && r.target.addr == ip && htons(r.target_port) == port) return true;
    }
    return false;
}

struct Expired {
    uint64_t now;
    uint32_t count;
    Key keys[OVLYC_UR_MAX];
};

int _collect(void *rec, void *user)
{
    auto *x = static_cast<Expired *>(user);
    const auto *e = static_cast<const OvlycUdpRelayEntry *>(rec);
    // The comparison is strict: at 1000 ticks a second an entry aged 60000 stays and one aged
    // 60001 goes.
    if (x->now - e->created > _life() && x->count < OVLYC_UR_MAX)
        x->keys[x->count++] = Key{e->user_addr, e->user_port, 0};
    return 0;
}

int _collect_all(void *rec, void *user)
{
    auto *x = static_cast<Expired *>(user);
    const auto *e = static_cast<const OvlycUdpRelayEntry *>(rec);
    if (x->count < OVLYC_UR_MAX) x->keys[x->count++] = Key{e->user_addr, e->user_port, 0};
    return 0;
}

// Picks keys during the walk and deletes afterwards, so the map does not change under the walk.
// Each key is looked up again before its entry is touched.
int _remove(int (*pick)(void *, void *))
{
    DataMap *m = g_map.load();
    if (!m) return 0;
    static Expired x;  // on "ovlyc_main" only; too big for the stack
    x.now = OVLYC_MAIN_Now();
    x.count = 0;
    DM_Walk(m, pick, &x);
    for (uint32_t i = 0; i < x.count; i++) {
        OvlycUdpRelayEntry *e = _find(m, x.keys[i].addr, x.keys[i].port);
        if (!e) continue;
        // The socket goes first, because the record must not be used after DM_Del.
        _close_entry(e);
        DM_Del(m, e);
    }
    return static_cast<int>(x.count);
}

int _expire_tick()
{
    OVLYC_UR_Expire();
    return 0;
}

}  // namespace

extern "C" {

int OVLYC_UR_Init(void)
{
    // A repeated call stops here and so registers no second timer.
    if (g_map.load()) return 0;
    DataMap *m = DM_CreateHash(OVLYC_UR_MAP, OVLYC_UR_BUCKETS, sizeof(OvlycUdpRelayEntry), OVLYC_UR_MAX, sizeof(Key),
                               offsetof(OvlycUdpRelayEntry, user_addr));
    if (!m) {
        ERR_SET(RC_ERROR, "udp relay map");
        return RC_ERROR;
    }
    if (RcuCtx *rcu = OVLYC_MAIN_GetRcu()) DM_SetRcu(m, rcu);
    g_map.store(m);
    return OVLYC_MAIN_RegTimer10ms(_expire_tick);
}

int OVLYC_UR_InputLink(uint32_t pn_addr, uint16_t pn_port, uint32_t user_addr, uint16_t user_port, VBuf *dgram)
{
    DataMap *m = g_map.load();
    if (!m || !dgram || dgram->length < OVLYC_LINK_HDR_LEN) return RC_ERROR;
    const uint8_t *d = VBUF_GetData(dgram);
    const uint32_t hl = OVLYC_LINK_HeaderBytes(d);
    // The header length comes from the datagram itself, so it is bounded both ways before it
    // serves as the payload offset. A length equal to the whole datagram leaves an empty payload.
    if (hl < OVLYC_LINK_HDR_LEN || hl > dgram->length || user_addr == 0) return RC_ERROR;
    const uint32_t dst = IP46_GetRaw32(d + 16);
    const uint16_t dport = IP46_GetRaw16(d + 20);
    const uint16_t field = IP46_GetRaw16(d + 22);
    if (!_udp_target(dst, dport)) return RC_NO_PERMIT;
    OvlycUdpRelayEntry *e = _get(m, user_addr, user_port);
    if (!e) return 0;
    // One user may send both kinds through the same entry; the latest datagram decides how answers
    // are framed.
    e->flags = static_cast<uint8_t>(e->flags & ~OVLYC_UR_F_INNER);
    e->pn_addr = pn_addr;
    // A field of 0x1234 and a node port of 0x5678 give 0x12345678, which ovlyc_ur_answer splits
    // again.
    e->ret = uint32_t{field} << 16 | pn_port;
    e->req_dst = 0;
    return Socket_SendTo(e->fd, d + hl, static_cast<size_t>(dgram->length - hl), dst, dport);
}

int OVLYC_UR_InputInner(uint32_t pn_addr, uint16_t pn_port, VBuf *pkt)
{
    DataMap *m = g_map.load();
    if (!m || !pkt) return RC_ERROR;
    const uint8_t *p = VBUF_GetData(pkt);
    const uint32_t len = static_cast<uint32_t>(pkt->length);
    const uint8_t *udp = UDP_GetHeader(p, len, IP46_KIND_IPV4);
    if (!udp || udp < p || static_cast<uint32_t>(udp - p) + kUdpHdr > len) return RC_ERROR;
    // Nothing here reassembles: a later fragment's bytes would be read as
    // ports, and a first fragment would go out as a cut datagram.
    if ((IP46_GetBe16(p + 6) & 0x3fff) != 0) return RC_ERROR;
    // The datagram goes to the announced target whatever address the user asked for; that address
    // is kept in req_dst for the answer.
    const uint32_t target = ovlyc_hostfwd_announced() ? OVLYC_HOSTFWD_GetTarget() : 0;
    if (!target) return RC_NO_PERMIT;
    // The UDP length bounds the payload; the packet may carry padding.
    const uint32_t off = static_cast<uint32_t>(udp - p);
    uint32_t ulen = uint32_t{IP46_GetBe16(udp + 4)};
    // In a 60-byte packet with a 20-byte IP header, a UDP length of 30 passes: 22 payload bytes
    // are sent and the last 10 ignored.
    if (ulen < kUdpHdr || off + ulen > len) return RC_ERROR;
    const uint32_t src = IP46_GetRaw32(p + 12);
    const uint32_t dst = IP46_GetRaw32(p + 16);
    const uint16_t sport = IP46_GetRaw16(udp);
    const uint16_t dport = IP46_GetRaw16(udp + 2);
    OvlycUdpRelayEntry *e = _get(m, src, sport);
    if (!e) return 0;
    e->flags |= OVLYC_UR_F_INNER;
    e->pn_addr = pn_addr;
    e->ret = uint32_t{dport} << 16 | pn_port;
    e->req_dst = dst;
    return Socket_SendTo(e->fd, udp + kUdpHdr, ulen - kUdpHdr, target, dport);
}

int OVLYC_UR_Expire(void) { return _remove(_collect); }

uint32_t OVLYC_UR_Count(void)
{
    DataMap *m = g_map.load();
    if (!m) return 0;
    uint32_t n = 0;
    DM_Walk(
        m,
        [](void *, void *u) {
            ++*static_cast<uint32_t *>(u);
            return 0;
        },
        &n);
    return n;
}

void OVLYC_UR_Clear(void) { _remove(_collect_all); }

}  // extern "C"

int ovlyc_ur_socket(uint32_t user_addr, uint16_t user_port)
{
    DataMap *m = g_map.load();
    OvlycUdpRelayEntry *e = m ? _find(m, user_addr, user_port) : nullptr;
    return e ? e->fd : -1;
}

int ovlyc_ur_answer(uint32_t user_addr, uint16_t user_port)
{
    DataMap *m = g_map.load();
    OvlycUdpRelayEntry *e = m ? _find(m, user_addr, user_port) : nullptr;
    if (!e || e->fd < 0) return 0;
    // Receiving behind the headroom lets headers be written in front of the payload without moving
    // it.
    uint8_t *body = g_buf + OVLYC_UR_HEADROOM;
    uint32_t from_ip = 0;
    uint16_t from_port = 0;
    const int n = Socket_RecvFrom(e->fd, body, OVLYC_UR_BUF, &from_ip, &from_port);
    if (n <= 0) return 0;
    const uint16_t pn_port = static_cast<uint16_t>(e->ret & 0xFFFF);
    const uint16_t high = static_cast<uint16_t>(e->ret >> 16);
    VBuf vb{sizeof(g_buf), static_cast<uint64_t>(n), OVLYC_UR_HEADROOM, 0, g_buf};
    if (!(e->flags & OVLYC_UR_F_INNER)) {
        const OvlycLinkUdpRelayTarget t{e->pn_addr, pn_port, e->user_addr, e->user_port, high};
        return OVLYC_LINK_SendRelay(&t, &vb);
    }
    // The answer seems to come from the address the user sent to.
    uint8_t *h = body - kUdpHdr - kIpHdr;
    uint8_t *u = body - kUdpHdr;
    // The ports are swapped against the request: the requested port becomes the source, the user's
    // port the destination.
    std::memcpy(u, &high, 2);
    std::memcpy(u + 2, &e->user_port, 2);
    IP46_PutBe16(u + 4, static_cast<uint16_t>(n + kUdpHdr));
    // A zero UDP checksum means none was computed, which IPv4 permits.
    std::memset(u + 6, 0, 2);
    IP46_FillIPv4Header(h, IPPROTO_UDP, e->req_dst, e->user_addr, static_cast<uint16_t>(n + kUdpHdr + kIpHdr));
    const uint16_t id = g_ip_id++;
    IP46_PutLe16(h + 4, id);
    // The header checksum covers the identification, so it is set after that field.
    IP46_SetIPv4CheckSum(h);
    // The buffer now starts at the IPv4 header: the offset falls from 128 to 100, and a 100-byte
    // answer becomes 128 bytes long.
    vb.offset -= kUdpHdr + kIpHdr;
    vb.length += kUdpHdr + kIpHdr;
    return OVLYC_LINK_SendInner(e->pn_addr, pn_port, &vb);
}
