#include "ovlyc/ovlyc_vht.h"

#include "base/err_utl.h"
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
constinit std::atomic<int (*)(uint32_t)> g_request_info{_d_request_info};
constinit std::atomic<int (*)(uint32_t, uint32_t, uint16_t)> g_send_detect{_d_send_detect};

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

struct PendingWalk {
    uint32_t count;
    uint32_t oldest;  // overlay address of the oldest row without an endpoint
    uint64_t oldest_seen;
};

int _pending_entry(void *rec, void *user)
{
    auto *e = static_cast<OvlycVhtEntry *>(rec);
    auto *w = static_cast<PendingWalk *>(user);
    if (_load(e->ip) != 0) return 0;
    const uint64_t seen = _load(e->last_seen);
    if (w->count++ == 0 || seen < w->oldest_seen) {
        w->oldest = e->overlay;
        w->oldest_seen = seen;
    }
    return 0;
}

// Rows without an endpoint cost a request to the server each and prove
// nothing, so they may take only part of the table: at the bound the
// oldest of them makes room.
void _make_room_for_pending(DataMap *m)
{
    PendingWalk w{};
    {
        OvlycReadSection rs;
        (void)DM_Walk(m, _pending_entry, &w);
    }
    if (w.count >= OVLYC_VHT_PENDING_MAX) DM_DelByKey(m, &w.oldest);
}

struct LeastHeardWalk {
    bool found;
    uint32_t overlay;
    uint64_t seen;
};

int _least_heard_entry(void *rec, void *user)
{
    auto *e = static_cast<OvlycVhtEntry *>(rec);
    auto *w = static_cast<LeastHeardWalk *>(user);
    const uint64_t seen = _load(e->last_seen);
    if (!w->found || seen < w->seen) *w = {true, e->overlay, seen};
    return 0;
}

// A full table gives up the peer heard from least recently: whoever can
// make rows must not keep newer peers out for good.
void _evict_least_heard(DataMap *m)
{
    LeastHeardWalk w{};
    {
        OvlycReadSection rs;
        (void)DM_Walk(m, _least_heard_entry, &w);
    }
    if (w.found) DM_DelByKey(m, &w.overlay);
}

OvlycVhtEntry *_ovlyc_vht_add(uint32_t overlay, uint32_t ip, uint16_t port)
{
    DataMap *m = _map();
    if (!m) return nullptr;
    if (ip == 0) _make_room_for_pending(m);
    auto *e = static_cast<OvlycVhtEntry *>(DM_NewRecord(m));
    if (!e) return nullptr;
    e->overlay = overlay;
    e->ip = ip;
    e->port = port;
    e->last_seen = _now();
    int rc = DM_Add(m, e);
    if (rc == RC_NO_RESOURCE) {
        _evict_least_heard(m);
        rc = DM_Add(m, e);
    }
    if (rc != 0) {
        DM_FreeRecord(m, e);
        // Another thread may have added the same peer meanwhile.
        return _find(overlay);
    }
    return e;
}

struct EndpointWalk {
    uint32_t ip;
    uint16_t port;
    uint32_t owned;
};

int _endpoint_entry(void *rec, void *user)
{
    auto *e = static_cast<OvlycVhtEntry *>(rec);
    auto *w = static_cast<EndpointWalk *>(user);
    if (_load(e->ip) == w->ip && _load(e->port) == w->port) w->owned++;
    return 0;
}

// A member has one overlay address; a socket that claims many is filling
// the table. Datagrams that the servers carry for many members are never
// learned (they come marked do-not-learn), so every learned endpoint is
// some member's own socket.
bool _endpoint_has_room(uint32_t ip, uint16_t port)
{
    DataMap *m = _map();
    EndpointWalk w{ip, port, 0};
    if (m) (void)DM_Walk(m, _endpoint_entry, &w);
    return w.owned < OVLYC_VHT_PER_ENDPOINT;
}

// No datagram shows who sent it: a copy replayed from elsewhere decrypts
// as well as the peer's own. So a peer still heard where it is keeps its
// endpoint, and a new address takes over only once the old one went quiet
// (a NAT rebinding or a new port).
bool _may_move(const OvlycVhtEntry *e, uint32_t ip, uint16_t port)
{
    const uint32_t cur = _load(e->ip);
    if (cur == ip && _load(e->port) == port) return true;
    if (cur != 0) {
        const uint64_t seen = _load(e->last_seen), now = _now();
        if (now <= seen || now - seen <= uint64_t{OVLYC_VHT_MOVE_SEC} * OVLYC_MAIN_PerSec()) return false;
    }
    return _endpoint_has_room(ip, port);
}

// Learning for an entry found (or nullptr); inside a read section.
void _learn(OvlycVhtEntry *e, uint32_t overlay, uint32_t ip, uint16_t port)
{
    const bool priv = IP46_IsPrivateIP(ip) == 1;
    if (e) {
        // A private sender is behind our own network: it may refresh the
        // direct path it already is, never replace a public endpoint.
        if (priv && (_load(e->ip) != ip || !(_load(e->flags) & OVLYC_VHT_DIRECT))) return;
        if (!_may_move(e, ip, port)) return;
    } else {
        if (priv || !_endpoint_has_room(ip, port)) return;
        e = _ovlyc_vht_add(overlay, ip, port);
        if (!e) return;
    }
    _store(e->ip, ip);
    _store(e->port, port);
    _store(e->flags, static_cast<uint8_t>(_load(e->flags) | OVLYC_VHT_DIRECT));
    _store(e->last_seen, _now());
}

// 1 when salt is in the peer's ring; else it goes in, over the oldest.
bool _salt_seen(OvlycVhtEntry *e, uint32_t salt)
{
    for (uint32_t s : e->salts)
        if (s == salt) return true;
    e->salts[e->salt_next] = salt;
    e->salt_next = static_cast<uint8_t>((e->salt_next + 1) % OVLYC_VHT_SALTS);
    return false;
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
        DM_Del(w->map, e);
        return 0;
    }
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
                static_cast<unsigned>(_load(e->flags) & OVLYC_VHT_DIRECT), static_cast<unsigned>(age));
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
    g_vht.store(m, std::memory_order_release);
    return 0;
}

void OVLYC_VHT_SetHooks(const OvlycVhtHooks *hooks)
{
    g_request_info.store(hooks && hooks->request_info ? hooks->request_info : _d_request_info,
                         std::memory_order_release);
    g_send_detect.store(hooks && hooks->send_detect ? hooks->send_detect : _d_send_detect, std::memory_order_release);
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
    (void)DM_Walk(
        m,
        [](void *rec, void *user) {
            auto *map = static_cast<DataMap *>(user);
            DM_Unlink(map, rec);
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
    _store(e->ip, ip);
    _store(e->port, port);
    return 0;
}

extern "C" void OVLYC_VHT_SetDirect(uint32_t overlay)
{
    OvlycReadSection rs;
    OvlycVhtEntry *e = _find(overlay);
    if (!e) return;
    _store(e->flags, static_cast<uint8_t>(_load(e->flags) | OVLYC_VHT_DIRECT));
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
    _store(e->detect_sent, uint64_t{0});
    _store(e->flags, static_cast<uint8_t>(_load(e->flags) | OVLYC_VHT_DIRECT));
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

extern "C" int ovlyc_vht_send(uint32_t overlay, const uint8_t *data, uint32_t len)
{
    uint32_t ip = 0;
    uint16_t port = 0;
    bool known = false, direct = false;
    {
        OvlycReadSection rs;
        if (OvlycVhtEntry *e = _find(overlay)) {
            known = true;
            direct = (_load(e->flags) & OVLYC_VHT_DIRECT) != 0;
            ip = _load(e->ip);
            port = _load(e->port);
        }
    }
    if (known && direct && ip && port) return OVLYC_UDPPHY_SendTo(ip, port, data, len);
    if (!known && _ovlyc_vht_add(overlay, 0, 0)) (void)g_request_info.load(std::memory_order_acquire)(overlay);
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
