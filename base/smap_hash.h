// The hash kind of the structure maps: records begin with a HashNode.
#pragma once

#include "base/hash_utl_create.h"
#include "base/smap.h"

// buckets 0 means 1024. Null when an allocation fails.
SMap *smap_hash_create(unsigned buckets, unsigned key_len, unsigned key_off);
