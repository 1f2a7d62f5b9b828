// Debug allocation bookkeeping: an allocator with MEM_Malloc's calling
// convention whose blocks carry a hidden header and guard words, and whose
// live blocks are counted per size class and per source line of the
// allocating call, so that "show memory" can tell which lines hold how many
// blocks and a free can catch overwritten guards and double frees.
//
// MEM_Malloc and MEM_Free do not go through it: code that wants the
// bookkeeping calls MemDebug_Alloc/MemDebug_Free (or uses MemDebug_AllocOps)
// for its own blocks, so the ordinary allocation path costs nothing extra.
//
// Size classes: class k (0 to 25) holds sizes up to 32 << k bytes; class 26
// ("large") holds anything bigger. Lines are counted modulo 4096, so two
// files whose lines agree modulo 4096 share a slot.
#pragma once

#include "base/mem_alloc.h"

#include <cstdint>

struct CmdCtx;

inline constexpr int MEMDEBUG_CLASSES = 27;  // 26 bounded classes and the large class
inline constexpr int MEMDEBUG_LARGE = 26;
inline constexpr int MEMDEBUG_LINES = 4096;
inline constexpr uint32_t MEMDEBUG_GUARD = 0xaabbccdd;

// The class of a request of size bytes: 0 to 26.
int MemDebug_SizeClass(uint64_t size);
// The upper size of a class (32 << k), or 1073741824 for the large class.
uint32_t MemDebug_ClassLimit(int cls);

// Null when the size cannot be held (above 32 bits or wrapping with the
// header) or memory runs out. Bytes are not cleared.
void *MemDebug_Alloc(uint64_t size, const char *file, int line);
// Null does nothing. A block freed twice or with a damaged guard word prints
// " Mem Err: ..." to standard output and aborts the process.
void MemDebug_Free(void *p, const char *caller_file, int caller_line);
// 1 when either guard word of a live block is damaged, else 0 (0 for null).
int MemDebug_IsCorrupt(const void *p);
// The live-block count of the slot of (class, line); 0 before the slot's page exists.
uint32_t MemDebug_SlotCount(int cls, int line);
// The module lock, which serialises the creation of counter pages. It is
// not recursive: do not allocate from this module while holding it.
void MemDebug_Lock();
void MemDebug_Unlock();

// An allocator record for containers that take one. Its free slot has no
// caller position, so an error it reports names "NULL"(0) as the caller.
extern const AllocOps MemDebug_AllocOps;

#define MEMDEBUG_ALLOC(size) MemDebug_Alloc((size), __FILE_NAME__, __LINE__)
#define MEMDEBUG_FREE(p) MemDebug_Free((p), __FILE_NAME__, __LINE__)

extern "C" {
// "show memory": live blocks per size class.
int MEM_ShowStat(int argc, char **argv, CmdCtx *ctx);
// "show memory size {N|large|all} [file NAME]": live blocks per source line
// of one class or of all, optionally only for files whose name contains NAME.
int MEM_ShowSizeOfMemStat(int argc, char **argv, CmdCtx *ctx);
// "show memory-debug size ...", "show memory-debug line conflict" and
// "memory check": accepted, print nothing. 0.
int MemDebug_ShowSizeOfMem(int argc, char **argv, CmdCtx *ctx);
int MemDebug_ShowLineConflict(int argc, char **argv, CmdCtx *ctx);
int MemDebug_Check(int argc, char **argv, CmdCtx *ctx);
}
