// Published domains: up to four domain names of the user's own, announced
// to the public nodes in "KeepaliveC" with the domain seed. The user proves
// a domain is theirs with a DNS record holding the domain token.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

enum : uint32_t {
    OVLYC_DOMAIN_MAX = 4,
    OVLYC_DOMAIN_NAME_MAX = 63,
    OVLYC_DOMAIN_HEX = 32,  // characters of the seed and the token
};

extern "C" {
// Installs the domains and the seed for the control protocols: 0.
int OVLYC_DOMAIN_Init(void);
// Adds a name to the first free slot (names compare without regard to
// case; a known one changes nothing): 0, -15 when four are used, -13 for a
// name with ':', ',', ';', a control character, or one that cannot be saved.
int OVLYC_DOMAIN_Add(const char *name);
int OVLYC_DOMAIN_Remove(const char *name);  // 0; an absent name changes nothing
// A copy of slot index into buf (at least 64 bytes): buf, or null when
// unused or past slot 3.
const char *OVLYC_DOMAIN_Get(int index, char *buf);
int OVLYC_DOMAIN_Index(const char *name);  // 0-3, or -1
// The seed: MD5 of the user name, XORed with the password key, MD5 again,
// as 32 lower-case hex digits. out holds 33 bytes; returns out.
const char *OVLYC_DOMAIN_Seed(char *out);
// The token: MD5 of the network id as stored and a 32-byte field holding
// the seed's first 31 characters, as hex. "" when size is 32 or less.
const char *OVLYC_DOMAIN_Token(char *buf, uint32_t size);
void OVLYC_DOMAIN_Clear(void);  // tests

// "[no] public-service domain name %STRING<1-63>", "show public-service
// domain", "show public-service domain token".
int OVLYC_CMD_Domain(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowDomain(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowDomainToken(int argc, char **argv, CmdCtx *ctx);
void OVLYC_DOMAIN_Save(CmdSaveCtx *writer);
}

// The name in slot (0-3), "" when empty; and the seed in hex. Each text
// stays valid on this thread until the next call.
const char *OVLYC_DOMAIN_Text(int slot);
const char *OVLYC_DOMAIN_SeedText();
