// Bookmarks: up to 32 named texts (typically addresses of local services)
// kept in the overlay configuration and listed by the overlay's web page.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

enum : uint32_t {
    OVLYC_BOOKMARK_MAX = 32,
    OVLYC_BOOKMARK_NAME = 64,  // bytes with the NUL
    OVLYC_BOOKMARK_CONTENT = 128,
};

struct OvlycBookmark {
    char name[OVLYC_BOOKMARK_NAME];  // "" when unused
    char content[OVLYC_BOOKMARK_CONTENT];
};

extern "C" {
// A bookmark of that name (compared without regard to case) gets the new
// content; else the first free record takes both. 0; -15 (recorded) when
// all 32 are used; -13 for an empty, over-long or unsaveable name or content.
int OVLYC_BOOKMARK_Add(const char *name, const char *content);
int OVLYC_BOOKMARK_Delete(const char *name);  // 0; an absent name changes nothing
// A copy of record index: 0, or -20 when unused or past 31.
int OVLYC_BOOKMARK_Get(uint32_t index, OvlycBookmark *out);
void OVLYC_BOOKMARK_Clear(void);  // tests

// "bookmark %STRING<1-31> %STRING<1-127>", "no bookmark %STRING<1-31>",
// "show bookmark".
int OVLYC_CMD_Bookmark(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowBookmark(int argc, char **argv, CmdCtx *ctx);
void OVLYC_BOOKMARK_Save(CmdSaveCtx *writer);
}
