// A stand-in for everything around the link layer: runtime state, socket,
// TUN device, public nodes and later stages, installed as link hooks. Each
// call is logged by name with what it received, so a test can check what
// reached where and in which order.
#pragma once

#include "base/vbuf_utl.h"
#include "ovlyc/ovlyc_link.h"

#include <cstdint>
#include <string>
#include <vector>

namespace linkstub {

using Bytes = std::vector<uint8_t>;

struct Call {
    std::string what;
    uint32_t addr = 0;  // the first address argument
    uint16_t port = 0;
    uint32_t addr2 = 0;  // first sender, overlay address or list address
    uint16_t port2 = 0;
    uint32_t word = 0;  // key word, selector or direction
    Bytes data;         // the bytes handed on
};

struct State {
    uint32_t vid = 0;
    uint32_t tun_ip = 0;
    uint32_t token = 0;
    uint8_t key[OVLYC_SCRAMBLE_KEY_LEN] = {};
    int kick_rc = 0;
    int filter_rc = 0;
    uint32_t route_hop = 0;
    int learn_rc = 0;                                      // the peer table's answer: non-zero a replay
    uint32_t neip_hop = 0, neip_net = 0, neip_mask = 0;    // one neighbour network, network order
    uint32_t eip_net = 0, eip_mask = 0, eip_base = 0;      // host order
    std::vector<std::pair<uint32_t, uint32_t>> eip_rules;  // host order, keyed either way
    uint32_t alive_addr = 0;                               // the one alive public node
    uint16_t alive_port = 0;
    uint32_t blist_addr = 0;  // host order, 0 = nothing listed
    bool wlist_on = false;
    uint32_t wlist_addr = 0;
    int send_rc = 1;
    std::vector<Call> calls;
};

// The one state all hooks read and log into.
State &S();
// Clears the state and installs every hook.
void Install();
// Names of the logged calls, in order.
std::vector<std::string> Names();
// The logged calls of one name.
std::vector<Call> CallsOf(const std::string &what);

// A VBuf over storage of exactly capacity bytes with data at offset, so
// ASan sees a write past the end.
struct Buf {
    explicit Buf(const Bytes &data, uint32_t headroom = 256, uint32_t capacity = 2048);
    ~Buf();
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    Bytes Data() const;
    VBuf vb{};
};

Bytes Hex(const std::string &hex);
std::string ToHex(const Bytes &b);
uint32_t Ip(const char *dotted);  // network order

// A minimal IPv4 packet of total length len (>= 20) with protocol proto and
// a valid header checksum.
Bytes Ipv4(uint32_t src, uint32_t dst, uint32_t len, uint8_t proto = 17);

// A datagram as a peer sends it: a header of `words` words (options zero,
// or the first-sender option when opt_addr is set and words >= 8), the
// payload encrypted with the session key unless byte1 has 0x40, the header
// scrambled unless byte1 has 0x20.
Bytes Datagram(uint8_t type, uint8_t byte1, uint32_t src, uint32_t dst, const Bytes &payload, uint32_t opt_addr = 0,
               uint16_t opt_port = 0);

}  // namespace linkstub
