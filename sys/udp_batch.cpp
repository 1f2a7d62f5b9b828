#include "sys/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h; libc headers of older toolchains lack it
#endif
#ifndef UDP_GRO
#define UDP_GRO 104  // the same
#endif

namespace {

constexpr uint32_t kAll = UDPB_MMSG_RECV | UDPB_MMSG_SEND | UDPB_SEGMENT | UDPB_GRO;
// The kernel cuts at most this many datagrams from one message (older
// kernels' limit; newer ones allow more).
constexpr uint32_t kSegmentsMax = 64;

// Room for the notes the kernel puts beside a received message: the run's
// size, with space to spare, so that a note we did not ask for cannot crowd
// it out unnoticed.
constexpr uint32_t kRxCtl = CMSG_SPACE(sizeof(int)) * 4;

std::atomic<uint32_t> g_refused{0};  // found missing in the kernel
std::atomic<uint32_t> g_forced{0};   // switched off by a test

bool _has(uint32_t feature) { return (UDPB_Features() & feature) != 0; }

void _refuse(uint32_t feature) { g_refused.fetch_or(feature, std::memory_order_relaxed); }

// The call's scratch space: per thread, since the overlay's reader and its
// event loop batch at the same time, too large for a small thread stack, and
// made only for the threads that batch (static thread storage would give
// every thread of the process its own copy).
struct Scratch {
    mmsghdr hdrs[UDPB_BATCH_MAX];
    iovec iov[UDPB_BATCH_MAX];
    sockaddr_in addrs[UDPB_BATCH_MAX];
    uint32_t first[UDPB_BATCH_MAX];  // the first datagram of each message
    uint32_t count[UDPB_BATCH_MAX];  // datagrams in each message
    alignas(cmsghdr) uint8_t ctl[UDPB_BATCH_MAX][CMSG_SPACE(sizeof(uint16_t))];
    alignas(cmsghdr) uint8_t rx_ctl[UDPB_BATCH_MAX][kRxCtl];
};
thread_local std::unique_ptr<Scratch> t_scratch;

// This thread's scratch space, or null when it cannot be had.
Scratch *_scratch()
{
    if (!t_scratch) t_scratch.reset(new (std::nothrow) Scratch);
    return t_scratch.get();
}

void _fill_addr(sockaddr_in *sa, uint32_t ip_net, uint16_t port_net)
{
    std::memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = ip_net;
    sa->sin_port = port_net;
}

bool _would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The errors by which a kernel or a device says it cannot segment.
bool _segment_refused(int err) { return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP; }

void _rx_prepare(msghdr *h, iovec *iov, sockaddr_in *from, uint8_t *ctl, const UdpBatchMsg &m)
{
    std::memset(h, 0, sizeof(*h));
    *iov = {m.data, m.cap};
    h->msg_name = from;
    h->msg_namelen = sizeof(*from);
    h->msg_iov = iov;
    h->msg_iovlen = 1;
    h->msg_control = ctl;
    h->msg_controllen = kRxCtl;
}

// Fills in what the kernel said of one received message: length, sender,
// and whether it is a joined run, and of which size.
void _rx_result(msghdr &h, uint32_t len, const sockaddr_in &from, UdpBatchMsg *m)
{
    m->len = len;
    m->ip_net = from.sin_addr.s_addr;
    m->port_net = from.sin_port;
    m->seg = 0;
    m->flags = 0;
    if (h.msg_flags & MSG_TRUNC) m->flags |= UDPB_RX_CUT;
    // A note dropped for want of room may have been the run's size.
    if (h.msg_flags & MSG_CTRUNC) m->flags |= UDPB_RX_ODD;
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
        int size = 0;
        if (c->cmsg_len != CMSG_LEN(sizeof(size)) || m->seg != 0) {
            m->flags |= UDPB_RX_ODD;
            continue;
        }
        std::memcpy(&size, CMSG_DATA(c), sizeof(size));
        if (size <= 0 || size >= static_cast<int>(UDPB_RUN_MAX)) {
            m->flags |= UDPB_RX_ODD;
            continue;
        }
        m->seg = static_cast<uint32_t>(size);
    }
}

int _recv_plain(int fd, UdpBatchMsg *msgs, uint32_t count)
{
    uint32_t got = 0;
    alignas(cmsghdr) uint8_t ctl[kRxCtl];
    while (got < count) {
        sockaddr_in from;
        iovec iov;
        msghdr h;
        _rx_prepare(&h, &iov, &from, ctl, msgs[got]);
        const ssize_t n = recvmsg(fd, &h, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (got == 0 && !_would_block(errno)) return -1;
            break;
        }
        // recvmsg gives the bytes copied, which for a cut message is the room.
        _rx_result(h, static_cast<uint32_t>(n), from, &msgs[got]);
        got++;
    }
    return static_cast<int>(got);
}

// One sendto per datagram; stops at a full buffer, where the rest would fail too.
uint32_t _send_plain(int fd, const UdpBatchMsg *msgs, uint32_t count)
{
    uint32_t sent = 0;
    for (uint32_t i = 0; i < count; i++) {
        sockaddr_in to;
        _fill_addr(&to, msgs[i].ip_net, msgs[i].port_net);
        ssize_t n;
        do {
            n = sendto(fd, msgs[i].data, msgs[i].len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
            sent++;
        } else if (_would_block(errno)) {
            break;
        }
    }
    return sent;
}

bool _same_peer(const UdpBatchMsg &a, const UdpBatchMsg &b) { return a.ip_net == b.ip_net && a.port_net == b.port_net; }

// How many datagrams from i on can go as one segmented message: the same
// peer, every one but the last exactly as long as the first, the last no
// longer.
uint32_t _run_length(const UdpBatchMsg *msgs, uint32_t i, uint32_t count)
{
    if (!_has(UDPB_SEGMENT) || msgs[i].len == 0) return 1;
    const uint32_t size = msgs[i].len;
    uint32_t n = 1, bytes = size;
    while (i + n < count && n < kSegmentsMax && msgs[i + n - 1].len == size && _same_peer(msgs[i], msgs[i + n]) &&
           msgs[i + n].len <= size && msgs[i + n].len > 0 && bytes + msgs[i + n].len <= UDPB_SEGMENT_BYTES) {
        bytes += msgs[i + n].len;
        n++;
    }
    return n;
}

// Lays the datagrams out as messages; the number of messages.
uint32_t _build(Scratch &s, const UdpBatchMsg *msgs, uint32_t count)
{
    uint32_t m = 0;
    for (uint32_t i = 0; i < count; m++) {
        const uint32_t run = _run_length(msgs, i, count);
        for (uint32_t k = 0; k < run; k++) s.iov[i + k] = {msgs[i + k].data, msgs[i + k].len};
        _fill_addr(&s.addrs[m], msgs[i].ip_net, msgs[i].port_net);
        msghdr &h = s.hdrs[m].msg_hdr;
        std::memset(&s.hdrs[m], 0, sizeof(s.hdrs[m]));
        h.msg_name = &s.addrs[m];
        h.msg_namelen = sizeof(s.addrs[m]);
        h.msg_iov = &s.iov[i];
        h.msg_iovlen = run;
        if (run > 1) {
            h.msg_control = s.ctl[m];
            h.msg_controllen = sizeof(s.ctl[m]);
            cmsghdr *c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t size = static_cast<uint16_t>(msgs[i].len);
            std::memcpy(CMSG_DATA(c), &size, sizeof(size));
        }
        s.first[m] = i;
        s.count[m] = run;
        i += run;
    }
    return m;
}

}  // namespace

uint32_t UDPB_Features(void)
{
    return kAll & ~(g_refused.load(std::memory_order_relaxed) | g_forced.load(std::memory_order_relaxed));
}

void UDPB_Disable(uint32_t features)
{
    g_forced.store(features & kAll, std::memory_order_relaxed);
    if (features == 0) g_refused.store(0, std::memory_order_relaxed);
}

int UDPB_Recv(int fd, UdpBatchMsg *msgs, uint32_t count)
{
    count = std::min<uint32_t>(count, UDPB_BATCH_MAX);
    if (count == 0) return 0;
    Scratch *sp = _has(UDPB_MMSG_RECV) ? _scratch() : nullptr;
    if (!sp) return _recv_plain(fd, msgs, count);
    Scratch &s = *sp;
    for (uint32_t i = 0; i < count; i++) {
        std::memset(&s.hdrs[i], 0, sizeof(s.hdrs[i]));
        _rx_prepare(&s.hdrs[i].msg_hdr, &s.iov[i], &s.addrs[i], s.rx_ctl[i], msgs[i]);
    }
    int r;
    do {
        r = recvmmsg(fd, s.hdrs, count, MSG_DONTWAIT, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        if (_would_block(errno)) return 0;
        if (errno != ENOSYS) return -1;
        _refuse(UDPB_MMSG_RECV);
        return _recv_plain(fd, msgs, count);
    }
    for (int i = 0; i < r; i++) _rx_result(s.hdrs[i].msg_hdr, s.hdrs[i].msg_len, s.addrs[i], &msgs[i]);
    return r;
}

int UDPB_EnableGro(int fd)
{
    if (!_has(UDPB_GRO)) return 0;
    const int on = 1;
    if (setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0) return 1;
    // The kernel does not know the option (before 5.0, or built without it):
    // no later socket asks again.
    if (errno == ENOPROTOOPT || errno == EINVAL || errno == EOPNOTSUPP) _refuse(UDPB_GRO);
    return 0;
}

uint32_t UDPB_Datagrams(const UdpBatchMsg &msg)
{
    if (msg.flags & UDPB_RX_ODD) return 0;
    if (msg.seg == 0) return 1;
    // The datagrams past the cut are gone, and where the run really ended
    // is unknown: nothing of it is passed on.
    if ((msg.flags & UDPB_RX_CUT) || msg.len == 0 || msg.len > msg.cap) return 0;
    return (msg.len + msg.seg - 1) / msg.seg;
}

uint8_t *UDPB_Datagram(const UdpBatchMsg &msg, uint32_t k, uint32_t *len)
{
    if (msg.seg == 0) {
        *len = msg.len;
        return msg.data;
    }
    const uint32_t off = k * msg.seg;
    *len = std::min(msg.seg, msg.len - off);
    return msg.data + off;
}

int UDPB_Send(int fd, const UdpBatchMsg *msgs, uint32_t count)
{
    count = std::min<uint32_t>(count, UDPB_BATCH_MAX);
    if (count == 0) return 0;
    Scratch *sp = _has(UDPB_MMSG_SEND) ? _scratch() : nullptr;
    if (!sp) return static_cast<int>(_send_plain(fd, msgs, count));
    Scratch &s = *sp;
    const uint32_t nmsg = _build(s, msgs, count);
    uint32_t sent = 0, k = 0;
    while (k < nmsg) {
        const int r = sendmmsg(fd, s.hdrs + k, nmsg - k, MSG_DONTWAIT);
        if (r > 0) {
            for (int j = 0; j < r; j++) sent += s.count[k + j];
            k += static_cast<uint32_t>(r);
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == ENOSYS && sent == 0 && k == 0) {
            _refuse(UDPB_MMSG_SEND);
            return static_cast<int>(_send_plain(fd, msgs, count));
        }
        if (_would_block(err)) break;
        if (s.count[k] > 1 && _segment_refused(err)) {
            // This kernel or route cannot segment: the run goes one by one,
            // and later batches are not offered segmentation again.
            _refuse(UDPB_SEGMENT);
            sent += _send_plain(fd, msgs + s.first[k], s.count[k]);
        }
        k++;  // the kernel refused this message; the others still go
    }
    return static_cast<int>(sent);
}
