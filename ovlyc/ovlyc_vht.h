// The peer table "ovlyc.vht": for every other client's overlay address this
// client talks to, the UDP endpoint where that client was last seen and
// whether a direct path to it has been proved. It chooses where a datagram
// for an overlay address goes: to the peer when the path is direct, else
// through the relay server (or the registration server).
//
// Entries are learned from decrypted traffic and set by the server's detect
// orders; a 1-second walk ages them: after 10 s of silence a detect request
// goes to the stored endpoint on every walk, after 20 s the direct bit is
// cleared, after 300 s the entry goes. Lookups run without the map's lock
// inside read sections of the module domain; adds, deletes and endpoint
// changes take the table's lock and deleted records are freed after the
// grace period.
#pragma once

#include "framework/dm_map.h"

#include <cstddef>
#include <cstdint>

struct VBuf;

// The salts of a peer's datagrams are remembered by time and by count, in
// two generations per row: new salts go into the current one, which
// becomes the older one after OVLYC_VHT_SALT_SEC (or once it holds its most
// salts), and the older one is then forgotten. So every salt is
// remembered for at least OVLYC_VHT_SALT_SEC and at most twice that, unless
// OVLYC_VHT_SALTS_MAX newer ones of the same peer came since; a copy whose
// salt is remembered is caught, and a caught copy's salt is not taken
// again. Each generation is an open-addressed set at most half full: the
// row's own OVLYC_VHT_SALT_SLOTS slots, and for a row that carries more
// traffic a larger set (doubling up to 2 x OVLYC_VHT_SALTS_MAX slots, 8 KiB)
// taken from a pool of OVLYC_VHT_SALT_BUDGET bytes for the whole table.
// Storage once taken stays with its row until its time is up; a row that
// finds the pool spent forgets its own oldest salts instead, and rows that
// only a datagram speaks for may take only half of the pool.
inline constexpr uint32_t OVLYC_VHT_SALTS = 16;                // in the row's own slots, per generation
inline constexpr uint32_t OVLYC_VHT_SALT_SLOTS = 32;           // a power of two, twice OVLYC_VHT_SALTS
inline constexpr uint32_t OVLYC_VHT_SALTS_MAX = 1024;          // per generation, in the largest pooled set
inline constexpr uint32_t OVLYC_VHT_SALT_SEC = 60;             // the length of a generation
inline constexpr uint32_t OVLYC_VHT_SALT_BUDGET = 256 * 1024;  // pooled bytes, the whole table

// One generation of a row's salts; "ovlyc_main" alone reads and writes it.
struct OvlycVhtSaltSet {
    uint32_t *big;   // pooled slots (4 << bits bytes), or nullptr for the row's own
    uint64_t since;  // raw clock: when the generation began taking salts, 0 = empty
    uint16_t fill;   // salts held, salt 0 included
    uint8_t bits;    // log2 of the pooled slots, 0 = the row's own
    uint8_t zero;    // salt 0 was taken
};

struct OvlycVhtEntry {
    DataMapRecordHeader hdr;
    uint32_t overlay;      // net order, the key
    uint32_t ip;           // net order, 0 = unknown
    uint16_t port;         // net order
    uint8_t flags;         // OVLYC_VHT_DIRECT, OVLYC_VHT_CONTESTED, OVLYC_VHT_PROVISIONAL
    uint8_t salt_gen;      // the generation of salts that takes new ones
    uint64_t last_seen;    // raw clock nanoseconds
    uint64_t detect_sent;  // raw clock of the last detect request, 0 = none outstanding
    // The path check of another address (written by "ovlyc_main" alone).
    // The datagrams prove only that the sender holds the key or copied
    // them, so an address that is not the endpoint gets a sealed echo
    // request whose content only a key holder can answer, and so does the
    // endpoint: the row moves only when the new address answers and the
    // old one does not.
    uint32_t cand_ip;    // net order: the address under check
    uint16_t cand_port;  // net order
    uint8_t check;       // OVLYC_VHT_CHECK_* bits
    uint8_t pad0;
    uint32_t left_ip;    // the endpoint the row left at its last move
    uint16_t left_port;  //   (wins the row back at once with fresh traffic)
    uint16_t pad1;
    uint64_t check_start;  // raw clock, 0 = no check running
    uint64_t check_next;   // no new check before this (after one that failed)
    uint64_t left_until;   // left_ip is remembered until this
    uint64_t contest_until;
    uint64_t nonce_cand;  // what the echo requests to the candidate and to
    uint64_t nonce_old;   //   the endpoint carry
    OvlycVhtSaltSet salt_set[2];
    uint32_t salts[2][OVLYC_VHT_SALT_SLOTS];
    // What speaks for the row beyond the datagrams that made it
    // (OVLYC_VHT_TRUST_*, only ever added to). A row learned from a
    // datagram with nothing more is a claim, which any member can make for
    // any address: a claim never takes another row's place, and claims are
    // the first to give way to this client's own new peers.
    uint32_t trust;
    // Written under the table's lock: the row's number among the rows made
    // (a queued claim names its row by it), and the endpoint the row is
    // counted under in the per-endpoint counts (0 = none).
    uint32_t serial;
    uint32_t counted_ip;
    uint16_t counted_port;
};

enum : uint8_t {
    OVLYC_VHT_DIRECT = 1,
    // Two addresses answered for the peer: neither is followed, its
    // datagrams go through the relay until one of them stays quiet.
    OVLYC_VHT_CONTESTED = 2,
    // The endpoint was taken from a datagram alone, which anyone may have
    // copied: the peer goes by the relay until the address answers a path
    // check (or a detect request).
    OVLYC_VHT_PROVISIONAL = 4,
};

enum : uint8_t {
    OVLYC_VHT_CHECK_CAND_OK = 1,  // the candidate answered its echo request
    OVLYC_VHT_CHECK_OLD_OK = 2,   // the endpoint answered, or was heard fresh
    OVLYC_VHT_CHECK_RESENT = 4,
};

// Traffic both ways proves nothing more: the kernel answers whatever
// arrives (port unreachable, echo replies), so a member's claims get
// answers as readily as a peer's datagrams.
enum : uint32_t {
    OVLYC_VHT_TRUST_OWN = 1,       // made for this client's own datagram to the address
    OVLYC_VHT_TRUST_DETECTED = 2,  // the peer answered a detect request
    OVLYC_VHT_TRUST_VOUCHED = 4,   // the registration server named the peer's endpoint
};

enum : uint32_t {
    OVLYC_VHT_BUCKETS = 512,
    OVLYC_VHT_MAX = 1024,
    OVLYC_VHT_DETECT_SEC = 10,
    OVLYC_VHT_DIRECT_SEC = 20,
    OVLYC_VHT_EXPIRE_SEC = 300,
    OVLYC_VHT_DETECT_WAIT_SEC = 5,  // a detect request waits this long for its reply
    OVLYC_VHT_PENDING_MAX = 256,    // rows without an endpoint; the oldest goes first
    OVLYC_VHT_MOVE_SEC = 3,         // another address is checked only after this long unheard
    OVLYC_VHT_PER_ENDPOINT = 4,     // overlay addresses one UDP endpoint may own
    OVLYC_VHT_CHECK_SEC = 2,        // a path check waits this long for its answers (sent again half-way)
    OVLYC_VHT_CHECK_AGAIN_SEC = 5,  // after a check that moved nothing, the next one waits this long
    OVLYC_VHT_LEFT_SEC = 60,        // the endpoint left is remembered this long
    OVLYC_VHT_CONTEST_SEC = 30,     // a contested peer goes by the relay until this long without the other address
};

#define OVLYC_VHT_NAME "ovlyc.vht"

extern "C" {
// Creates the map and registers the ageing walk in the 1-second slots: 0,
// or -1 (recorded) when the map cannot be made.
int OVLYC_VHT_Init(void);
// The same without the timer registration (tests), and its undoing.
int OVLYC_VHT_InitTable(void);
void OVLYC_VHT_Destroy(void);

// The server's detect order: 0, or -20 when there is no entry; flags and
// last-seen time stay, and the row counts as vouched for.
int OVLYC_VHT_SetEndpoint(uint32_t overlay, uint32_t ip, uint16_t port);
// Marks an existing entry direct and seen now.
void OVLYC_VHT_SetDirect(uint32_t overlay);
// A detect request to overlay went out now: its reply is awaited.
void OVLYC_VHT_DetectSent(uint32_t overlay);
// A detect reply about overlay from ip:port; relayed says it came from the
// registration or the relay server. Taken only while a detect request to
// that peer is outstanding, and only from the peer's endpoint or, relayed,
// from a server: then the entry is marked direct and seen now, 0. -20 when
// there is no entry, -14 when the reply is not taken.
int OVLYC_VHT_DetectReply(uint32_t overlay, uint32_t ip, uint16_t port, int relayed);
// Learns the sender of a decrypted datagram for overlay: 0. A new row, or
// a row without an endpoint, takes the sender's address only once it
// answered a path check (while it owns fewer than OVLYC_VHT_PER_ENDPOINT
// rows): a new row keeps the address meanwhile, provisional, and the
// peer goes by the relay. A proved endpoint refreshes the row; the
// endpoint the row left lately wins it back at once. Any other address
// only sets off a path check, and only once the endpoint has been quiet
// for OVLYC_VHT_MOVE_SEC. A new row is refused in a full table: what a
// datagram teaches never takes another row's place.
int OVLYC_VHT_Learn(uint32_t overlay, uint32_t ip, uint16_t port);
// A datagram sealed under the session key from overlay at ip:port with the
// header salt salt: 0 to take it (its salt is recorded and, when learn is
// set, the sender learned as above), -14 when the salt was heard from that
// peer lately: a copy of one of its datagrams, which changes nothing.
int OVLYC_VHT_Input(uint32_t overlay, uint32_t ip, uint16_t port, uint32_t salt, int learn);
// An echo reply from overlay at ip:port carrying nonce: 1 when it answers
// one of the table's path checks (it is then consumed), else 0.
int OVLYC_VHT_CheckAnswer(uint32_t overlay, uint32_t ip, uint16_t port, uint64_t nonce);
// Sends a datagram towards overlay: straight to a peer known direct, else
// through the relay server: the send result.
int ovlyc_vht_send(uint32_t overlay, const uint8_t *data, uint32_t len);
// One datagram through the relay server of the public-node table while it
// is usable, else through the registration server: the send result. It
// keeps the name it had in the UDP socket module, whose callers know it;
// choosing between the servers is the peer table's business.
int OVLYC_UDPPHY_SendViaRelay(const void *data, uint32_t len);
int OVLYC_VHT_SendBuf(uint32_t overlay, VBuf *vb);
// One ageing walk.
int _ovlyc_vht_timer(void);
// A copy of the entry of overlay: 1, or 0 when there is none.
int OVLYC_VHT_Get(uint32_t overlay, OvlycVhtEntry *out);
int OVLYC_VHT_Count(void);
// Rows refused (a claim over its endpoint's bound, or in a full table) and
// rows evicted to make room for this client's own new peers, since start.
uint32_t OVLYC_VHT_GetRefused(void);
uint32_t OVLYC_VHT_GetEvicted(void);
// Bytes of the salt pool the rows hold now (at most OVLYC_VHT_SALT_BUDGET).
uint32_t OVLYC_VHT_GetSaltBytes(void);
// "show vht".
int OVLYC_CMD_ShowVht(int argc, char **argv, struct CmdCtx *ctx);
}

// The control messages the table sets off: the peer-information request for
// an overlay address it has no endpoint for, and the detect request to a
// peer's endpoint that has not been heard from. Wired in by the module's
// start-up; until then, and for null members, nothing is sent.
struct OvlycVhtHooks {
    int (*request_info)(uint32_t overlay);                             // _ovlyc_vht_request_info
    int (*send_detect)(uint32_t overlay, uint32_t ip, uint16_t port);  // _ovlyc_protocol_send_detect_req
    // A sealed echo request to overlay sent to ip:port, carrying nonce.
    int (*send_check)(uint32_t overlay, uint32_t ip, uint16_t port, uint64_t nonce);  // _ovlyc_protocol_send_check
};
void OVLYC_VHT_SetHooks(const OvlycVhtHooks *hooks);
