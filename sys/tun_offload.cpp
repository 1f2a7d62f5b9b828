#include "sys/tun_offload.h"

#include "base/txt_utl.h"
#include "sys/ip46_utl.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpCwr = 0x80;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

std::atomic<bool> g_force_plain{false};

// The device with the header and the offloads, or -1 (nothing left open).
int _open_with_offload(char *name, uint32_t size)
{
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (name) std::memcpy(ifr.ifr_name, name, strnlen(name, std::min<size_t>(size, IFNAMSIZ - 1)));
    int hdr_len = TUNOFF_HDR_LEN;
    // Checksums first: the kernel accepts TSO only together with them.
    if (ioctl(fd, TUNSETIFF, &ifr) < 0 || ioctl(fd, TUNSETVNETHDRSZ, &hdr_len) < 0 ||
        ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) < 0) {
        close(fd);
        return -1;
    }
    if (name && size) TXT_Strlcpy(name, ifr.ifr_name, size);
    return fd;
}

struct Tcp4Run {
    uint32_t ihl;   // IP header bytes
    uint32_t hlen;  // IP and TCP header bytes
};

// The headers of a TCP/IPv4 run, when they are whole inside len bytes.
bool _tcp4_headers(const uint8_t *p, uint32_t len, Tcp4Run *run)
{
    if (len < 40 || (p[0] >> 4) != 4 || p[9] != kProtoTcp) return false;
    run->ihl = (p[0] & 0x0Fu) * 4u;
    if (run->ihl < 20 || run->ihl + 20 > len) return false;
    const uint32_t thl = (p[run->ihl + 12] >> 4) * 4u;
    run->hlen = run->ihl + thl;
    return thl >= 20 && run->hlen <= len;
}

// Finishes the checksum the kernel left open: the field already holds the
// pseudo-header's sum, so the sum from csum_start to the end completes it.
int _finish_csum(const TunOffHdr &hdr, uint8_t *pkt, uint32_t len)
{
    const uint32_t start = hdr.csum_start, field = start + hdr.csum_offset;
    if (start >= len || field + 2 > len) return -1;
    uint16_t c = IP46_CheckSum(pkt + start, len - start);
    // UDP writes a computed 0 as 0xFFFF: 0 means "no checksum" there.
    if (c == 0 && len >= 20 && (pkt[0] >> 4) == 4 && pkt[9] == kProtoUdp) c = 0xFFFF;
    std::memcpy(pkt + field, &c, 2);
    return 0;
}

// Builds segment i of a run at out: the run's headers with their lengths,
// IP id, sequence number and flags set for the part, then the part itself.
uint32_t _build_segment(const uint8_t *run, const Tcp4Run &h, uint32_t from, uint32_t part, uint32_t index, bool last,
                        uint8_t *out)
{
    std::memcpy(out, run, h.hlen);
    std::memcpy(out + h.hlen, run + h.hlen + from, part);
    const uint32_t total = h.hlen + part;
    IP46_PutBe16(out + 2, static_cast<uint16_t>(total));
    IP46_PutBe16(out + 4, static_cast<uint16_t>(IP46_GetBe16(run + 4) + index));
    IP46_SetIPv4CheckSum(out);
    uint8_t *tcp = out + h.ihl;
    IP46_PutBe32(tcp + 4, IP46_GetBe32(run + h.ihl + 4) + from);
    // FIN and PSH belong to the run's end, CWR to its start.
    if (!last) tcp[13] = static_cast<uint8_t>(tcp[13] & ~(kTcpFin | kTcpPsh));
    if (index != 0) tcp[13] = static_cast<uint8_t>(tcp[13] & ~kTcpCwr);
    tcp[16] = tcp[17] = 0;
    uint32_t src, dst;
    std::memcpy(&src, out + 12, 4);
    std::memcpy(&dst, out + 16, 4);
    const uint16_t c = TCP_Checksum(tcp, total - h.ihl, src, dst);
    std::memcpy(tcp + 16, &c, 2);
    return total;
}

constexpr uint8_t kTcpAck = 0x10;

// A segment that may start or join a run: IPv4 without options or
// fragmentation, TCP with payload and only ACK (and PSH) set, checksums
// right. Its header length, or 0.
uint32_t _joinable(const uint8_t *p, uint32_t len)
{
    if (len < 40 || p[0] != 0x45 || p[9] != kProtoTcp || IP46_GetBe16(p + 2) != len) return 0;
    if ((IP46_GetBe16(p + 6) & 0x3FFF) != 0) return 0;  // MF or an offset: a fragment
    const uint32_t hlen = 20 + (p[32] >> 4) * 4u;
    if (hlen < 40 || hlen >= len || (p[33] & ~kTcpPsh) != kTcpAck) return 0;
    uint32_t src, dst;
    std::memcpy(&src, p + 12, 4);
    std::memcpy(&dst, p + 16, 4);
    if (IP46_CheckSum(p, 20) != 0 || TCP_Checksum(p + 20, len - 20, src, dst) != 0) return 0;
    return hlen;
}

// Whether segment p continues the run: the same connection and headers
// (addresses, ports, acknowledgement, window, options), the next sequence
// number, no longer than the run's first, room left.
bool _continues(const TunOffJoin &j, const uint8_t *p, uint32_t len, uint32_t hlen)
{
    const uint8_t *r = j.buf + TUNOFF_HDR_LEN;
    const uint32_t payload = len - hlen;
    return !j.closed && hlen == j.hlen && payload <= j.seg && j.len + payload <= TUNOFF_RUN_MAX - 1 &&
           j.len + payload <= 0xFFFF && r[1] == p[1] && r[6] == p[6] && r[8] == p[8] &&
           std::memcmp(r + 12, p + 12, 8) == 0 && std::memcmp(r + 20, p + 20, 4) == 0 &&
           IP46_GetBe32(p + 24) == j.next_seq && std::memcmp(r + 28, p + 28, 4) == 0 &&
           std::memcmp(r + 34, p + 34, 2) == 0 && std::memcmp(r + 40, p + 40, hlen - 40) == 0;
}

int _write_run(TunHandle fd, TunOffJoin *j)
{
    uint8_t *h = j->buf, *r = j->buf + TUNOFF_HDR_LEN;
    std::memset(h, 0, TUNOFF_HDR_LEN);
    if (j->count > 1) {
        // One large segment: its lengths and IP checksum made whole, the TCP
        // checksum left to the kernel, seeded with the pseudo-header's sum
        // as the virtio header asks.
        IP46_PutBe16(r + 2, static_cast<uint16_t>(j->len));
        IP46_SetIPv4CheckSum(r);
        uint8_t ph[12] = {};
        std::memcpy(ph, r + 12, 8);
        ph[9] = kProtoTcp;
        IP46_PutBe16(ph + 10, static_cast<uint16_t>(j->len - 20));
        IP46_PutBe16(r + 36, IP46_CheckSum16(0, ph, 12));
        h[0] = TUNOFF_NEEDS_CSUM;
        h[1] = TUNOFF_GSO_TCPV4;
        const uint16_t fields[4] = {static_cast<uint16_t>(j->hlen), static_cast<uint16_t>(j->seg), 20, 16};
        std::memcpy(h + 2, fields, sizeof(fields));
    }
    const ssize_t n = write(fd, h, TUNOFF_HDR_LEN + j->len);
    j->len = 0;
    return n < 0 ? -1 : 0;
}

}  // namespace

int TUNOFF_JoinFlush(TunOffJoin *j, TunHandle fd) { return j->len ? _write_run(fd, j) : 0; }

int TUNOFF_JoinWrite(TunOffJoin *j, TunHandle fd, const uint8_t *pkt, uint32_t len)
{
    const uint32_t hlen = _joinable(pkt, len);
    if (hlen && j->len && _continues(*j, pkt, len, hlen)) {
        uint8_t *r = j->buf + TUNOFF_HDR_LEN;
        const uint32_t payload = len - hlen;
        std::memcpy(r + j->len, pkt + hlen, payload);
        j->len += payload;
        j->count++;
        j->next_seq += payload;
        r[33] = static_cast<uint8_t>(r[33] | (pkt[33] & kTcpPsh));
        if (payload < j->seg || (pkt[33] & kTcpPsh)) j->closed = 1;
        return static_cast<int>(len);
    }
    const int flushed = TUNOFF_JoinFlush(j, fd);
    if (!hlen || len > TUNOFF_RUN_MAX) {
        const int n = TUNOFF_Write(fd, pkt, len);
        return flushed < 0 && n >= 0 ? flushed : n;
    }
    std::memcpy(j->buf + TUNOFF_HDR_LEN, pkt, len);
    j->len = len;
    j->hlen = hlen;
    j->seg = len - hlen;
    j->count = 1;
    j->next_seq = IP46_GetBe32(pkt + 24) + j->seg;
    j->closed = (pkt[33] & kTcpPsh) != 0;
    return static_cast<int>(len);
}

TunHandle TUNOS_OpenOffload(char *name, uint32_t size, int *offload)
{
    if (offload) *offload = 0;
    if (!g_force_plain.load(std::memory_order_relaxed)) {
        const int fd = _open_with_offload(name, size);
        if (fd >= 0) {
            if (offload) *offload = 1;
            return fd;
        }
    }
    return TUNOS_Open(name, size);
}

void TUNOFF_ForcePlain(int on) { g_force_plain.store(on != 0, std::memory_order_relaxed); }

int TUNOFF_ParseHdr(const uint8_t *buf, uint32_t len, TunOffHdr *hdr)
{
    if (!buf || len < TUNOFF_HDR_LEN) return -1;
    hdr->flags = buf[0];
    hdr->gso_type = buf[1];
    std::memcpy(&hdr->hdr_len, buf + 2, 2);
    std::memcpy(&hdr->gso_size, buf + 4, 2);
    std::memcpy(&hdr->csum_start, buf + 6, 2);
    std::memcpy(&hdr->csum_offset, buf + 8, 2);
    return 0;
}

int TUNOFF_Write(TunHandle fd, const void *pkt, uint32_t len)
{
    uint8_t none[TUNOFF_HDR_LEN] = {};
    iovec iov[2] = {{none, sizeof(none)}, {const_cast<void *>(pkt), len}};
    const ssize_t n = writev(fd, iov, 2);
    if (n < static_cast<ssize_t>(sizeof(none))) return -1;
    return static_cast<int>(n - static_cast<ssize_t>(sizeof(none)));
}

int TUNOFF_Split(const TunOffHdr &hdr, uint8_t *block, uint32_t capacity, uint32_t offset, uint32_t len,
                 uint8_t *scratch, uint32_t scratch_cap, uint32_t headroom, TunOffEmit emit, void *ctx)
{
    if (!block || offset > capacity || len > capacity - offset) return -1;
    uint8_t *pkt = block + offset;
    if (hdr.gso_type == TUNOFF_GSO_NONE) {
        if ((hdr.flags & TUNOFF_NEEDS_CSUM) && _finish_csum(hdr, pkt, len) != 0) return -1;
        emit(ctx, block, capacity, offset, len);
        return 1;
    }
    // Only TCP/IPv4 segmentation was offered; anything else is no packet of ours.
    Tcp4Run h{};
    if (hdr.gso_type != TUNOFF_GSO_TCPV4 || hdr.gso_size == 0 || !_tcp4_headers(pkt, len, &h)) return -1;
    if (!scratch || headroom > scratch_cap || h.hlen + hdr.gso_size > scratch_cap - headroom) return -1;
    const uint32_t payload = len - h.hlen;
    if (payload <= hdr.gso_size) {
        // One segment's worth: the run is an ordinary packet whose checksums
        // the kernel left to us.
        const uint32_t n = _build_segment(pkt, h, 0, payload, 0, true, scratch + headroom);
        emit(ctx, scratch, scratch_cap, headroom, n);
        return 1;
    }
    int count = 0;
    for (uint32_t from = 0; from < payload; from += hdr.gso_size) {
        const uint32_t part = std::min<uint32_t>(hdr.gso_size, payload - from);
        const bool last = from + part >= payload;
        const uint32_t n = _build_segment(pkt, h, from, part, static_cast<uint32_t>(count), last, scratch + headroom);
        emit(ctx, scratch, scratch_cap, headroom, n);
        count++;
    }
    return count;
}
