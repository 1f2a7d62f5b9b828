// Web rules: local web and remote-desktop services published under host
// names that the public nodes serve.
//
// Each rule carries a short random name that the public nodes use in the
// host names they generate, an optional host name of its own (self domain,
// or "*." and a domain), optional HTTP Basic credentials or a user group,
// and the kinds of access it allows. The rules are announced in
// "UpdateCCfg"; every change raises the client-configuration version and
// sends KeepaliveC to the public nodes, which then ask for it.
//
// Commands write the records while "ovlyc_main" looks them up: every access
// holds the array's mutex and readers get copies.
#pragma once

#include "ovlyc/ovlyc_rule.h"

#include "framework/cmd_exp.h"

#include <cstdint>

enum : uint32_t {
    OVLYC_WEBRULE_MAX = 32,
    OVLYC_WEBRULE_RAND_LEN = 6,  // characters of a random name
    OVLYC_WEBRULE_RENAME_SEC = 86399,
};

// Flags.
enum : uint8_t {
    OVLYC_WEBRULE_F_DECPOS = 3,  // bits 0-1: decrypt position 0 none, 1 public, 2 local
    OVLYC_WEBRULE_F_REWRITE = 4,
    OVLYC_WEBRULE_F_HTTP = 8,
    OVLYC_WEBRULE_F_SSL = 16,
    OVLYC_WEBRULE_F_MSTSC = 32,
};

// Types.
enum : uint8_t { OVLYC_WEBRULE_HTTP = 0, OVLYC_WEBRULE_HTTPS = 1, OVLYC_WEBRULE_MSTSC = 2 };

struct OvlycWebRule {
    char name[16];  // "" when unused
    char rand_name[16];
    char http_auth[32];  // "user:password"
    char cred[45];       // Base64 of http_auth
    char self_domain[64];
    char description[64];
    char group[67];
    OvlycRuleTarget target;
    uint16_t target_port;  // host order
    uint8_t type;
    uint8_t flags;
};
static_assert(sizeof(OvlycWebRule) == 380, "a web rule is 380 bytes");

// The wall clock of the daily renaming: seconds, and the local hour of
// that time (replaceable for tests; null: the system's).
typedef int64_t (*OvlycWallClockFunc)(int *local_hour);
void OVLYC_WEBRULE_SetClock(OvlycWallClockFunc fn);

extern "C" {
// The one-minute step and the rules for "UpdateCCfg": 0.
int OVLYC_WEBRULE_Init(void);
// A copy of record index: 0, or -20 when unused or past 31.
int OVLYC_WEBRULE_Get(uint32_t index, OvlycWebRule *out);
// "H", "S" (only while the account permits SSL) and "M" of the flags; out
// holds 4 bytes.
const char *OVLYC_WEBRULE_FlagLetters(const OvlycWebRule *rule, char *out);
// The rule a public node names: by rule name while the account's feature
// bit 1 is set, else by random name (without regard to case). 0 with a
// copy, or -20.
int OVLYC_WEBRULE_FindByKey(const char *key, OvlycWebRule *out);
// The rule whose self domain is host, else the first whose self domain is
// "*." and a suffix of host after one of its dots, from the left. 0 with a
// copy, or -20.
int OVLYC_WEBRULE_FindByHost(const char *host, OvlycWebRule *out);
// The one-minute step: targets looked up again, and the daily renaming.
int OVLYC_WEBRULE_Minute(void);
void OVLYC_WEBRULE_Clear(void);  // tests

int OVLYC_CMD_AddWebRule(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_DelWebRule(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowWebRule(int argc, char **argv, CmdCtx *ctx);
void OVLYC_WEBRULE_Save(CmdSaveCtx *writer);
}

// Slot (0-31) as the port mapping request carries it: 1 when it holds a
// rule, else 0. The texts stay valid on this thread until the next call.
int OVLYC_WEBRULE_View(int slot, OvlycWebRuleView *out);
