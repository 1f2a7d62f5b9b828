// The array kind of the structure maps: one zero-filled block of records
// addressed by index; no add, update or delete.
#pragma once

#include "base/smap.h"

// Null when an allocation fails, the block size would wrap or record_size is 0.
SMap *smap_array_create(unsigned record_size, unsigned count);
