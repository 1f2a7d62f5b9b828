// Stand-in until the text control requests are built: there is no login to
// quit yet.
#include "ovlyc/ovlyc_sproto.h"

extern "C" int OVLYC_SPROTO_VpcQuit(void) { return 0; }
