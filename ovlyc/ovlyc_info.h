// The host identity and the overlay state file.
//
// The client names itself to the servers by a 64-bit host identity "hid":
// the high half of a 64-bit physical identity "phy" (made once per
// installation from a random number and the time), and the low half of phy
// XOR the hash of the host name. Both, the last server-given tunnel address
// and the chosen main public node are kept in the section file
// "conf_dft/save/ovlyc/ovlyc.info" (section "info"), which holds an
// installation's identity and is therefore written 0600.
//
// A state file whose modification time equals that of "mirvak" beside it
// (a copied installation image) is emptied at start so that a fresh identity
// is made.
#pragma once

#include <cstdint>

#define OVLYC_INFO_FILE "conf_dft/save/ovlyc/ovlyc.info"
#define OVLYC_INFO_MIRVAK "mirvak"

extern "C" {
// Opens the state file (creating it) and makes the identity when none is
// known: 0, or -1 (recorded) when the file cannot be opened.
int OVLYC_INFO_Init(void);
// The same on other paths (tests); null paths take the defaults.
int OVLYC_INFO_InitAt(const char *path, const char *mirvak);
// Closes the file and forgets the identity (tests).
void OVLYC_INFO_Close(void);
// The hid: the value in memory, else the "hid" key; 0 when unknown.
uint64_t OVLYC_INFO_GetHid(void);
uint64_t OVLYC_INFO_GetPhy(void);  // 0 when unknown
// Makes phy when missing or 0, then the hid from it and the current host
// name; writes and saves both.
void OVLYC_INFO_MakeIdentity(void);
// The identity again after a host-name change (phy stays).
void OVLYC_INFO_Rehash(void);
// Set the key and save at once (nothing is written when the key already
// holds the value): 0, the setter's error, or -34 (recorded) without an
// open file.
int OVLYC_INFO_SetDynamicIP(uint32_t value);
int OVLYC_INFO_SetMainPn(uint32_t value);
// With on, changes are kept in memory only; with 0, they are saved once if
// the keys now differ from those the file held when it was opened. The
// program's start-up holds saves from its module initialisation to the end
// of the configuration's replay.
void OVLYC_INFO_HoldSaves(int on);
// The value; 0 without an open file or key.
uint32_t OVLYC_INFO_GetDynamicIP(void);
uint32_t OVLYC_INFO_GetMainPn(void);
}

// The hash of a host name that the hid folds in: lookup3 over the name and
// its NUL, initial value 0.
uint32_t ovlyc_info_name_hash(const char *name);
// How long OVLYC_INFO_InitAt pauses before emptying a copied file, in ms
// (1000; tests shorten it).
void ovlyc_info_set_pause_ms(uint32_t ms);
