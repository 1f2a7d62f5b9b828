// In-place address and port rewriting of IPv4 packets (NAT) with
// incremental checksum updates (RFC 1624), for the overlay's external-IP
// mapping. Addresses and ports are in network order, as stored in packets.
#pragma once

#include <cstdint>

// Rewrites the source and destination of the IPv4 packet and adjusts the IP
// and TCP checksums; a UDP packet's checksum becomes 0 (none). 0, or -1 with
// the error recorded when the packet is too short for its IPv4 header or for
// the TCP (20) or UDP (8) header behind it; a refused packet is unchanged,
// and so is one whose addresses are already the new ones.
int NAT_ChangeIP(uint8_t *packet, uint32_t len, uint32_t new_src, uint32_t new_dst);
// Rewrites the ports of a transport header (protocol 6 or 17), or the echo
// identifier of an ICMP echo request or reply (protocol 1; dport is not
// used). The caller guarantees 20 bytes of TCP or 8 of UDP or ICMP. 0; -7
// for another protocol and -1 for another ICMP message, both recorded.
int NAT_ChangePort(uint8_t protocol, uint8_t *header, uint16_t sport, uint16_t dport);
// 1 for a TCP segment with SYN and without ACK, and for every other protocol.
int NAT_IsTcpSyn(uint8_t protocol, const uint8_t *header);
