// Text control requests to the registration server and the public nodes.
#pragma once

extern "C" {
// "VpcQuit" (logout) to the registration server: the send result.
int OVLYC_SPROTO_VpcQuit(void);
}
