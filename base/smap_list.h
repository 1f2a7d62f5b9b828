// The list kind of the structure maps: records begin with an SMapLink.
#pragma once

#include "base/smap.h"

// Null when an allocation fails.
SMap *smap_list_create(unsigned key_len, unsigned key_off);
