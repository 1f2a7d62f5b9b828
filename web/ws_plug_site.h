// The stage-0 plug that sorts a request into its vhost and context, and the
// stage-0 and stage-2 plugs that build on that choice.
#pragma once

#include <cstdint>

struct WsTrans;

int WS_Plug_WsCmd(WsTrans *trans, uint32_t event);
int WS_Plug_SetContext(WsTrans *trans, uint32_t event);
int WS_Plug_Context(WsTrans *trans, uint32_t event);
int WS_Plug_Index(WsTrans *trans, uint32_t event);
int WS_Plug_ConectionType(WsTrans *trans, uint32_t event);
int WS_Plug_ContentType(WsTrans *trans, uint32_t event);
// The type for the path's extension (after its last '.', any case); "text/html"
// for an unknown one or none.
const char *WS_MimeType(const char *path);
