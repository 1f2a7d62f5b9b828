// The overlay's trace switches: the switch table "ovlyc" with six flag words
// and its rows {category, item}. A trace line is printed at info level,
// after its row's prefix, only while the row's bit is set. All switches are
// clear at start and "no debug all" clears them; no command sets them.
#pragma once

#include "base/ic_bs.h"
#include "framework/dbg_switch.h"

#include <cstdint>

// Flag words and bits of the rows.
enum : uint32_t {
    OVLYC_DBG_W_UDP_PHY = 0,
    OVLYC_DBG_W_TUN_PHY = 1,
    OVLYC_DBG_W_LINK = 2,
    OVLYC_DBG_W_PROTOCOL = 3,
    OVLYC_DBG_W_ACL = 4,
    OVLYC_DBG_W_SPROTOCOL = 5,
    OVLYC_DBG_WORDS = 6,

    OVLYC_DBG_B_PROCESS = 0x80000000u,
    OVLYC_DBG_B_ERROR = 0x40000000u,
    OVLYC_DBG_B_ACL = 0x00000001u,
};

// The module's table (its words live with it).
DbgSwitchTable *OVLYC_DBG_Table(void);

// Trace: OVLYC_TRACE(OVLYC_DBG_W_UDP_PHY, OVLYC_DBG_B_PROCESS, "Send %u bytes...", n).
#define OVLYC_TRACE(word, bit, ...)                            \
    do {                                                       \
        if (DBG_IsOn(OVLYC_DBG_Table(), (word), (bit))) {      \
            DBG_PrintPrefix(OVLYC_DBG_Table(), (word), (bit)); \
            IC_Print(IC_LEVEL_INFO, __VA_ARGS__);              \
        }                                                      \
    } while (0)

extern "C" {
// Registers the "no debug all" hook that clears all six words: 0.
int OVLYC_TUN_DebugInit(void);
// Sets (set != 0) or clears the bits of the rows that match category and
// item ("all" matches any); the number of rows matched.
int OVLYC_TUN_DebugSet(const char *category, const char *item, int set);
}
