// The stage-1 plugs that answer from the context's document roots: "dweb"
// renders dynamic pages (".cgi"), "Static" sends every other file.
#pragma once

#include <cstdint>

struct WsTrans;

int WS_Plug_Dweb(WsTrans *trans, uint32_t event);
int WS_Plug_Static(WsTrans *trans, uint32_t event);

// The clock of the "Date" field, seconds since 1970: time(NULL) unless a test
// gives its own (NULL restores it).
void WS_Plug_SetClock(int64_t (*now)());
