// Text control messages: the login and most of the dialogue with the
// registration server and the public nodes, as short HTTP-like texts in
// link type 3 datagrams.
//
// A frame is the 24-byte link header (destination 0), the text "GET /
// HTTP/1.0\r\nProto:<name>\r\n", one "key:value\r\n" line per key, an empty
// line and a NUL; text and NUL are scrambled with the header's salt, so the
// datagram is n + 25 bytes for a text of n characters. A message whose
// destination address or port is 0 is framed but not sent.
#pragma once

#include <cstdint>

struct VBuf;

enum : uint32_t {
    OVLYC_SPROTO_SERVER_TEXT = 2048,  // room for the text of a server request or a port mapping
    OVLYC_SPROTO_PN_TEXT = 65000,     // room for a public-node keepalive or "UpdateCCfg"
    OVLYC_SPROTO_PN_ALLOC = 65024,    // its allocation with the header
    OVLYC_SPROTO_VPC_VER_MAX = 15,    // characters of the remembered "vpc_ver"
    OVLYC_SPROTO_KEEPALIVE_SEC = 5,   // pacing of the periodic requests
    OVLYC_SPROTO_VERSION_SEC = 3600,
    OVLYC_SPROTO_PNLIST_SEC = 60,
    OVLYC_SPROTO_PN_KEEPALIVE_SEC = 20,
};

// Frames buf: the text of n characters starts at offset 24 and is followed
// by a NUL. Builds the type-3 header and scrambles text and NUL; with trace
// set and the switch "sprotocol" "process" on, first traces the text with
// its secrets masked.
void ovlyc_text_frame(uint8_t *buf, uint32_t n, int trace);

extern "C" {
// Requests to the registration server: the send result, 0 when the server
// is not known (nothing sent), -10 without memory.
int OVLYC_SPROTO_VpcReq(void);  // also sets the login error (-1, "Please wait...")
int OVLYC_SPROTO_TunIPReq(void);
int OVLYC_SPROTO_VpcQuit(void);
int OVLYC_SPROTO_KeepaliveServer(void);
int OVLYC_SPROTO_VerReq(void);
int OVLYC_SPROTO_GetPnReq(void);
int OVLYC_SPROTO_NeighborReq(void);
// The keepalive to every public node whose level is at most the user level
// and that has an address and a port: the number sent to, or -10.
int OVLYC_SPROTO_KeepalivePn(void);
// "PortMappingReq" to the main public node: the send result; 0 when no rule
// qualifies or there is no main node (nothing sent).
int OVLYC_SPROTO_PortMappingReq(void);
// "PortMappingDel" of one rule (type text, rule name) to the main node.
int OVLYC_SPROTO_PortMappingDel(const char *type, const char *name);
// "UpdateCCfg" to a public node; ccfg_ver is the version it announces.
int OVLYC_SPROTO_UpdateCCfg(uint32_t addr, uint16_t port, uint32_t ccfg_ver);

// The periodic requests of an online control step, each at its own pace:
// server keepalive, version request, public-node list, public-node
// keepalives.
int _ovlyc_string_protocol_timer(void);
// Forgets every pacing stamp (tests).
void OVLYC_SPROTO_ResetStamps(void);

// A received text message (link type 3, header checked and unscrambled):
// the handler's result, a parse error, -20 when "Proto" is missing or
// unknown, -14 when the sender may not send that reply.
int ovlyc_string_protocol_input(uint32_t addr, uint16_t port, VBuf *vb);
// The "vpc_ver" of the last login ("" before one); cleared by the reset.
const char *OVLYC_SPROTO_GetVpcVer(void);
void OVLYC_SPROTO_ClearVpcVer(void);
}

// The texts as the requests write them (tests compare whole frames).
// Writes the masked form of a text for the traces: the values of the keys
// that carry secrets become "***". out holds at least size bytes.
void ovlyc_sproto_mask(const char *text, uint32_t n, char *out, uint32_t size);
