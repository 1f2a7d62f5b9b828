#include "ovlyc/ovlyc_udp_phy.h"

#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_main.h"

#include "base/err_utl.h"
#include "base/vbuf_utl.h"
#include "framework/exec_utl.h"
#include "sys/mypoll_utl.h"
#include "sys/socket_utl.h"
#include "sys/udp_batch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char *kFile = "ovlyc_udp_phy.c";

constinit std::atomic<int> g_sock{-1};
constinit std::atomic<bool> g_started{false};
constinit std::atomic<uint16_t> g_local_port{0};
constinit std::atomic<uint32_t> g_rcvbuf{0};
constinit std::atomic<OvlycUdpInputFunc> g_input{nullptr};
constinit std::atomic<OvlycUdpSendFunc> g_send{nullptr};
constinit std::atomic<OvlycUdpBurstFunc> g_burst_begin{nullptr};
constinit std::atomic<OvlycUdpBurstFunc> g_burst_end{nullptr};

// The receive areas: only "ovlyc_main" reads into them, a batch at a time,
// each datagram in an area of its own with its head room.
alignas(8) constinit uint8_t g_rx[OVLYC_UDP_RX_BATCH][OVLYC_UDP_AREA]{};

// Where a socket with joined runs (UDP_GRO) reads: each message needs room
// for a whole run, or the kernel cuts it and the rest of the run is lost.
// Made once, when the kernel first grants the option, for the life of the
// process; only "ovlyc_main" reads into it. Each datagram of a run is then
// copied into g_rx[0] with its head room, and goes its way from there as if
// it had been read alone.
struct RunAreas {
    alignas(8) uint8_t area[OVLYC_UDP_RUN_BATCH][UDPB_RUN_MAX];
};
constinit std::atomic<RunAreas *> g_runs{nullptr};
constinit std::atomic<uint32_t> g_runs_joined{0};
constinit std::atomic<uint32_t> g_runs_dropped{0};

// Datagrams the TUN reader sends during one burst, copied here and handed
// to the kernel together when the burst ends or the queue fills.
struct TxQueue {
    uint32_t count;
    UdpBatchMsg msgs[OVLYC_UDP_TX_BATCH];
    alignas(8) uint8_t data[OVLYC_UDP_TX_BATCH][OVLYC_UDP_TX_SLOT];
};
constinit TxQueue g_txq{};
// The queue of the thread that opened a batch; null on every other thread,
// whose sends go out at once.
thread_local TxQueue *t_txq = nullptr;

// One datagram to the receiver, in a receive area of its own (area, with
// its head room before the bytes), while the switch is on: false once it is
// off, and the rest of the batch is dropped.
bool _deliver(uint32_t ip_net, uint16_t port_net, uint8_t *area, uint32_t len)
{
    if (!g_started.load(std::memory_order_acquire)) return false;
    OVLYC_TRACE(OVLYC_DBG_W_UDP_PHY, OVLYC_DBG_B_PROCESS, "Receive %u bytes form %pI4:%u\r\n",
                static_cast<unsigned>(len), &ip_net, static_cast<unsigned>(ntohs(port_net)));
    VBuf view{OVLYC_UDP_AREA, len, OVLYC_UDP_HEADROOM, 0, area};
    OvlycUdpInputFunc input = g_input.load(std::memory_order_acquire);
    if (input) (void)input(ip_net, port_net, &view);
    return true;
}

void _record_port(int fd)
{
    if (g_local_port.load(std::memory_order_relaxed) == 0) g_local_port.store(Socket_GetLocalPort(fd));
}

// A socket without joined runs: each datagram is read straight into an
// area of its own.
void _receive(int fd)
{
    UdpBatchMsg m[OVLYC_UDP_RX_BATCH];
    for (uint32_t i = 0; i < OVLYC_UDP_RX_BATCH; i++)
        m[i] = {g_rx[i] + OVLYC_UDP_HEADROOM, OVLYC_UDP_READ_MAX, 0, 0, 0};
    const int n = UDPB_Recv(fd, m, OVLYC_UDP_RX_BATCH);
    if (n <= 0) return;
    _record_port(fd);
    // Each datagram goes all the way through before the next one starts, in
    // the order the socket gave them.
    const OvlycUdpBurstFunc begin = g_burst_begin.load(std::memory_order_acquire);
    const OvlycUdpBurstFunc end = g_burst_end.load(std::memory_order_acquire);
    if (begin) begin();
    for (int i = 0; i < n; i++) {
        if (!_deliver(m[i].ip_net, m[i].port_net, g_rx[i], m[i].len)) break;
    }
    if (end) end();
}

// A socket with joined runs: each message is taken apart into the
// datagrams the sender sent, and each of them is handled exactly as one
// read alone: cut to the longest read, from the run's sender, in order.
void _receive_runs(int fd, RunAreas *r)
{
    UdpBatchMsg m[OVLYC_UDP_RUN_BATCH];
    for (uint32_t i = 0; i < OVLYC_UDP_RUN_BATCH; i++) m[i] = {r->area[i], UDPB_RUN_MAX, 0, 0, 0};
    const int n = UDPB_Recv(fd, m, OVLYC_UDP_RUN_BATCH);
    if (n <= 0) return;
    _record_port(fd);
    const OvlycUdpBurstFunc begin = g_burst_begin.load(std::memory_order_acquire);
    const OvlycUdpBurstFunc end = g_burst_end.load(std::memory_order_acquire);
    if (begin) begin();
    uint8_t *area = g_rx[0];
    bool on = true;
    for (int i = 0; i < n && on; i++) {
        const uint32_t count = UDPB_Datagrams(m[i]);
        if (count == 0) {
            g_runs_dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (m[i].seg != 0) g_runs_joined.fetch_add(1, std::memory_order_relaxed);
        for (uint32_t k = 0; k < count && on; k++) {
            uint32_t len = 0;
            const uint8_t *d = UDPB_Datagram(m[i], k, &len);
            len = std::min<uint32_t>(len, OVLYC_UDP_READ_MAX);
            std::memcpy(area + OVLYC_UDP_HEADROOM, d, len);
            on = _deliver(m[i].ip_net, m[i].port_net, area, len);
        }
    }
    if (end) end();
}

void _flush(TxQueue *q)
{
    if (q->count == 0) return;
    const int s = g_sock.load(std::memory_order_acquire);
    if (s >= 0) (void)UDPB_Send(s, q->msgs, q->count);
    q->count = 0;
}

int _event(MyPoll *poller, int fd, uint32_t events, void *user)
{
    if (events & (MYPOLL_EV_CLOSE | MYPOLL_EV_HUP | MYPOLL_EV_TIMEOUT)) {
        MyPoll_DelFd(poller, fd);
        // The module's own socket failed: forget it before the number can be
        // reused, so that nothing sends on a closed or foreign descriptor.
        int mine = fd;
        g_sock.compare_exchange_strong(mine, -1, std::memory_order_acq_rel);
        Socket_Close(fd);
        MyPoll_StopDispatch(poller);
        return 0;
    }
    if (events & MYPOLL_EV_READ) {
        // The socket's handle holds the areas for its runs, or null.
        RunAreas *runs = nullptr;
        std::memcpy(&runs, user, sizeof(runs));
        if (runs) {
            _receive_runs(fd, runs);
        } else {
            _receive(fd);
        }
    }
    return 0;
}

// Whether sockets ask for joined runs: the build's choice, unless
// OVLYC_UDP_GRO says "on" or "off". A 32-bit build (the router) leaves them
// off: the areas a run needs come to half a megabyte, a large share of a
// small router's memory, and while they are on, datagrams that arrive one by
// one (many peers, nothing to join) are taken fewer per wake-up than the
// plain areas take.
bool _runs_wanted()
{
    static const bool wanted = [] {
        bool on = sizeof(void *) >= 8;
        const char *v = std::getenv("OVLYC_UDP_GRO");
        if (v && *v) {
            if (std::strcmp(v, "on") == 0) {
                on = true;
            } else if (std::strcmp(v, "off") == 0) {
                on = false;
            } else {
                std::fprintf(stderr, "OVLYC_UDP_GRO: \"%s\" is neither on nor off; %s is used\n", v, on ? "on" : "off");
            }
        }
        return on;
    }();
    return wanted;
}

// The areas for joined runs when socket s gets them (the kernel grants
// them and they could be made), else null: s is then read as before.
RunAreas *_runs_for(int s)
{
    if (!_runs_wanted() || !(UDPB_Features() & UDPB_GRO)) return nullptr;
    RunAreas *r = g_runs.load(std::memory_order_acquire);
    RunAreas *made = nullptr;
    // Made before the option is asked for: a socket that joins runs must
    // never be read into areas too small for them.
    if (!r) {
        made = new (std::nothrow) RunAreas;
        if (!made) return nullptr;
    }
    if (!UDPB_EnableGro(s)) {
        delete made;
        return nullptr;
    }
    // Two threads making a socket at once: one set of areas stays.
    if (made && !g_runs.compare_exchange_strong(r, made, std::memory_order_acq_rel)) {
        delete made;
        return r;
    }
    return made ? made : r;
}

// Asks for the receive buffer, beyond the system's limit where the process
// may (SO_RCVBUFFORCE, with CAP_NET_ADMIN), else within it; a default that is
// larger already stays. Records and traces what the kernel granted.
void _size_receive_buffer(int s)
{
    int got = 0;
    socklen_t len = sizeof(got);
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) got = 0;
    // The kernel reports twice what was asked; a default already that large
    // is left as it is.
    if (static_cast<uint32_t>(got) < 2 * OVLYC_UDP_RCVBUF) {
        const int want = static_cast<int>(OVLYC_UDP_RCVBUF);
        if (Socket_SetOpt(s, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want)) != 0)
            (void)Socket_SetRecvBufSize(s, want);
        len = sizeof(got);
        if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) got = 0;
    }
    g_rcvbuf.store(static_cast<uint32_t>(got), std::memory_order_relaxed);
    OVLYC_TRACE(OVLYC_DBG_W_UDP_PHY, OVLYC_DBG_B_PROCESS, "Receive buffer %d bytes (asked %u)\r\n", got,
                static_cast<unsigned>(OVLYC_UDP_RCVBUF));
}

// A new socket on the configured local port, registered on the loop: the
// descriptor, or -1 (recorded).
int _create_socket()
{
    MyPoll *loop = OVLYC_MAIN_GetPoll();
    if (!loop) {
        return ERR_FAIL(RC_ERROR, "no event loop", kFile);
    }
    const int s = _Socket_Create(AF_INET, SOCK_DGRAM, 0, kFile);
    if (s < 0) {
        return ERR_FAIL(RC_ERROR, "socket", kFile);
    }
    const uint16_t port = OVLYC_CFG_GetLocalPort();
    if (port != 0 && Socket_Bind(s, 0, port) != 0) {
        Socket_Close(s);
        EXEC_Printf(" Can't bind Udp port %u.\r\n", static_cast<unsigned>(ntohs(port)));
        return ERR_FAIL(RC_ERROR, "bind", kFile);
    }
    Socket_SetNonBlock(s, 1);
    _size_receive_buffer(s);
    alignas(8) unsigned char user[MYPOLL_USER_SIZE] = {};
    RunAreas *runs = _runs_for(s);
    std::memcpy(user, &runs, sizeof(runs));
    if (MyPoll_SetEvent(loop, s, MYPOLL_EV_READ, _event, user) != 0) {
        Socket_Close(s);
        return ERR_FAIL(RC_ERROR, "MyPoll_SetEvent", kFile);
    }
    return s;
}

}  // namespace

extern "C" void OVLYC_UDPPHY_SetInput(OvlycUdpInputFunc input) { g_input.store(input, std::memory_order_release); }

extern "C" int _ovlyc_udp_phy_start(void)
{
    if (g_started.load(std::memory_order_acquire)) return 0;
    if (g_sock.load(std::memory_order_acquire) < 0) {
        const int s = _create_socket();
        if (s < 0) {
            return ERR_FAIL(RC_ERROR, "socket", kFile);
        }
        g_sock.store(s, std::memory_order_release);
    }
    g_started.store(true, std::memory_order_release);
    return 0;
}

extern "C" void OVLYC_UDPPHY_Stop(void) { g_started.store(false, std::memory_order_release); }

extern "C" int OVLYC_UDPPHY_IsStarted(void) { return g_started.load(std::memory_order_acquire) ? 1 : 0; }

extern "C" int OVLYC_UDPPHY_ChangePort(void)
{
    if (g_sock.load(std::memory_order_acquire) < 0) return 0;
    const int s = _create_socket();
    if (s < 0) {
        return ERR_FAIL(RC_ERROR, "socket", kFile);
    }
    const int old = g_sock.exchange(s, std::memory_order_acq_rel);
    g_local_port.store(0, std::memory_order_relaxed);
    // Closed on the loop's thread, between two of its batches, so that no
    // callback of the loop still reads from it.
    if (old >= 0) MyPoll_NotifyCloseFd(OVLYC_MAIN_GetPoll(), old);
    return 0;
}

extern "C" int OVLYC_UDPPHY_Ensure(void)
{
    if (!g_started.load(std::memory_order_acquire) || g_sock.load(std::memory_order_acquire) >= 0) return 0;
    const int s = _create_socket();
    if (s < 0) return RC_ERROR;
    int none = -1;
    if (!g_sock.compare_exchange_strong(none, s, std::memory_order_acq_rel)) {
        MyPoll_DelFd(OVLYC_MAIN_GetPoll(), s);
        Socket_Close(s);
    }
    return 0;
}

extern "C" int OVLYC_UDPPHY_SendTo(uint32_t ip_net, uint16_t port_net, const void *data, uint32_t len)
{
    if (OvlycUdpSendFunc send = g_send.load(std::memory_order_acquire)) return send(ip_net, port_net, data, len);
    const int s = g_sock.load(std::memory_order_acquire);
    if (s < 0) {
        return ERR_FAIL(RC_NOT_INIT, "no socket", kFile);
    }
    if (!g_started.load(std::memory_order_acquire)) return 0;
    OVLYC_TRACE(OVLYC_DBG_W_UDP_PHY, OVLYC_DBG_B_PROCESS, "Send %u bytes to %pI4:%u \r\n", len, &ip_net,
                static_cast<unsigned>(ntohs(port_net)));
    if (TxQueue *q = t_txq; q && len <= OVLYC_UDP_TX_SLOT) {
        if (q->count == OVLYC_UDP_TX_BATCH) _flush(q);
        std::memcpy(q->data[q->count], data, len);
        q->msgs[q->count] = {q->data[q->count], OVLYC_UDP_TX_SLOT, len, ip_net, port_net};
        q->count++;
        return static_cast<int>(len);
    }
    // Nothing queued may overtake this one.
    if (t_txq) _flush(t_txq);
    if (Socket_SendTo(s, data, len, ip_net, port_net) != 0) return RC_ERROR;
    return static_cast<int>(len);
}

extern "C" void OVLYC_UDPPHY_SetBurstHooks(OvlycUdpBurstFunc begin, OvlycUdpBurstFunc end)
{
    g_burst_end.store(end, std::memory_order_release);
    g_burst_begin.store(begin, std::memory_order_release);
}

extern "C" void OVLYC_UDPPHY_BatchBegin(void) { t_txq = &g_txq; }

extern "C" void OVLYC_UDPPHY_BatchEnd(void)
{
    if (!t_txq) return;
    _flush(t_txq);
    t_txq = nullptr;
}

extern "C" void OVLYC_UDPPHY_SetSendFunc(OvlycUdpSendFunc fn) { g_send.store(fn, std::memory_order_release); }

extern "C" int OVLYC_UDPPHY_SendToServer(const void *data, uint32_t len)
{
    const uint32_t ip = OVLYC_CFG_GetServerAddr();
    if (ip == 0) return 0;
    return OVLYC_UDPPHY_SendTo(ip, OVLYC_CFG_GetServerPort(), data, len);
}

extern "C" OvlycUdpRunStats OVLYC_UDPPHY_GetRunStats(void)
{
    return {g_runs_joined.load(std::memory_order_relaxed), g_runs_dropped.load(std::memory_order_relaxed)};
}

extern "C" uint32_t OVLYC_UDPPHY_GetRecvBuf(void)
{
    return g_sock.load(std::memory_order_acquire) >= 0 ? g_rcvbuf.load(std::memory_order_relaxed) : 0;
}

extern "C" int OVLYC_UDPPHY_GetSocket(void) { return g_sock.load(std::memory_order_acquire); }

extern "C" uint16_t OVLYC_UDPPHY_GetLocalPort(void) { return g_local_port.load(std::memory_order_relaxed); }

extern "C" void OVLYC_UDPPHY_Close(void)
{
    g_started.store(false, std::memory_order_release);
    g_local_port.store(0, std::memory_order_relaxed);
    const int s = g_sock.exchange(-1, std::memory_order_acq_rel);
    if (s < 0) return;
    MyPoll_DelFd(OVLYC_MAIN_GetPoll(), s);
    Socket_Close(s);
}
