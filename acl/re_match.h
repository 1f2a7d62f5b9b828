// A set of regular-expression patterns, each with a caller id and flags,
// compiled together and matched against a subject, collecting the hits. The
// engine is chosen at creation: kind 0 runs the PCRE wrapper (REGEX_*),
// kind 3 keeps the patterns and does nothing else.
#pragma once

#include "base/mem_alloc.h"

#include <pcre.h>

#include <cstdint>

enum ReMatchKind : uint32_t {
    REMATCH_KIND_PCRE = 0,
    REMATCH_KIND_STUB = 3,
};

inline constexpr uint32_t REMATCH_GROW = 64;
inline constexpr uint32_t REMATCH_MAX_HITS = 32;

struct ReMatchPattern {
    char *text;  // owned copy
    uint32_t id;
    uint32_t flags;  // REGEX_Compile option bits
};

struct ReMatchHit {
    uint64_t start;
    uint64_t end;    // one past the last byte
    uint32_t index;  // of the pattern
};

// Filled by a match without callback; the caller gives the subject.
struct ReMatchResult {
    ReMatchHit hit[REMATCH_MAX_HITS];
    uint8_t count;
    uint32_t subject_len;
    const char *subject;
};

struct ReMatch;

// Called after each pattern that hit: (matcher, pattern index, hits so far,
// smallest start and largest end of them, the hits, the result record).
using ReMatchFn = void (*)(ReMatch *m, uint32_t index, uint32_t count, uint64_t start, uint64_t end,
                           const ReMatchHit *hits, ReMatchResult *result);

// Slot order: add pattern; add many and compile; compile; match. Each gives
// 0 or a negative code.
struct ReMatchOps {
    int (*add)(ReMatch *m, const char *text, uint32_t id, uint32_t flags);
    int (*add_many)(ReMatch *m, const char *const *texts, const uint32_t *ids, const uint32_t *flags, uint32_t n);
    int (*compile)(ReMatch *m);
    int (*match)(ReMatch *m, ReMatchFn fn, ReMatchResult *result);
};

struct ReMatchCompiled {
    pcre **re;  // one per pattern; null where it did not compile
    uint32_t count;
};

struct ReMatch {
    const ReMatchOps *ops;  // null for an unknown kind
    const AllocOps *alloc;  // null: MEM_Malloc / MEM_Free
    uint32_t kind;
    ReMatchPattern *patterns;
    uint32_t count;
    uint32_t capacity;
    ReMatchCompiled *compiled;  // kind 0 only
};

struct ReMatchConfig {
    const AllocOps *alloc;
    uint32_t kind;
};

// Null config: kind 0 with MEM_Malloc. Null when memory runs out.
ReMatch *ReMatch_Create(const ReMatchConfig *config);
// Nothing for null; frees compiled patterns, pattern copies and the record.
void ReMatch_Free(ReMatch *m);
// The operations through the matcher's table: -1 for a null matcher or one
// without operations, otherwise the operation's result.
// Add: 0; -10 without memory (the matcher unchanged).
int ReMatch_Add(ReMatch *m, const char *text, uint32_t id, uint32_t flags);
int ReMatch_AddMany(ReMatch *m, const char *const *texts, const uint32_t *ids, const uint32_t *flags, uint32_t n);
// Compiles every pattern; one that does not compile is reported on standard
// output and left empty. 0, or -1 without a compiled set or memory.
int ReMatch_Compile(ReMatch *m);
// Runs every compiled pattern over result->subject (subject_len bytes): with
// fn, fn after each pattern that hit; without, the hits (at most 32) into
// the result record. 0.
int ReMatch_Match(ReMatch *m, ReMatchFn fn, ReMatchResult *result);
