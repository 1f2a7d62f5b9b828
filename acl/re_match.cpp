/*
 * Collects patterns, compiles them as a set and runs that set over a subject. Adding only stores a
 * copy of the text; compiling rebuilds the whole set from the stored patterns, so a pattern added
 * later takes no part in matching until the next compile. Both arrays use the same index, which is
 * also the one reported in hits. The public calls go through the operation table picked at
 * creation.
 */
#include "acl/re_match.h"

#include "base/regex_utl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr const char kFile[] = "re_match.c";

void *_alloc(ReMatch *m, uint64_t size) { return ALLOC_Alloc(m->alloc, size, kFile, __LINE__); }
void _free(ReMatch *m, void *p) { ALLOC_Free(m->alloc, p, kFile, __LINE__); }

void _compiled_clear(ReMatch *m)
{
    ReMatchCompiled *c = m->compiled;
    // A null array marks a set already cleared, so clearing twice is harmless. The record itself
    // stays for the next compile.
    if (c == nullptr || c->re == nullptr) return;
    for (uint32_t i = 0; i < c->count; i++) REGEX_Free(c->re[i]);
    _free(m, c->re);
    c->re = nullptr;
    c->count = 0;
}

int _add(ReMatch *m, const char *text, uint32_t id, uint32_t flags)
{
    if (text == nullptr) return -13;
    ReMatchPattern *array = m->patterns;
    uint32_t capacity = m->capacity;
    // Grows one slot early: the first add makes room for 64, and the add that finds 63 stored
    // moves to 128.
    if (m->count + 1 >= capacity) {
        if (capacity > 0xFFFFFFFFu - REMATCH_GROW) return -10;
        capacity += REMATCH_GROW;
        array = static_cast<ReMatchPattern *>(_alloc(m, uint64_t{capacity} * sizeof(ReMatchPattern)));
        if (array == nullptr) return -10;
        if (m->count) std::memcpy(array, m->patterns, m->count * sizeof(ReMatchPattern));
    }
    size_t len = std::strlen(text);
    auto *copy = static_cast<char *>(_alloc(m, uint64_t{len} + 1));
    if (copy == nullptr) {
        // The matcher still points to its old array here, so only the new one is dropped.
        if (array != m->patterns) _free(m, array);
        return -10;
    }
    std::memcpy(copy, text, len + 1);
    if (array != m->patterns) {
        _free(m, m->patterns);
        m->patterns = array;
        m->capacity = capacity;
    }
    m->patterns[m->count++] = ReMatchPattern{copy, id, flags};
    return 0;
}

int _compile(ReMatch *m)
{
    ReMatchCompiled *c = m->compiled;
    if (c == nullptr) return -1;
    // The old set goes first, so if the allocation below fails, matching finds an empty set and
    // reports no hits.
    _compiled_clear(m);
    if (m->count == 0) return 0;
    auto **re = static_cast<pcre **>(_alloc(m, uint64_t{m->count} * sizeof(pcre *)));
    if (re == nullptr) return -1;
    for (uint32_t i = 0; i < m->count; i++) {
        re[i] = REGEX_Compile(m->patterns[i].text, m->patterns[i].flags);
        // The slot stays null rather than being closed up, which keeps later indexes in step with
        // the patterns; matching skips it.
        if (re[i] == nullptr)
            std::printf("pcre pattern compile fail %s, id %d, compile %p \n", m->patterns[i].text, static_cast<int>(i),
                        static_cast<void *>(nullptr));
    }
    c->re = re;
    c->count = m->count;
    return 0;
}

int _add_many(ReMatch *m, const char *const *texts, const uint32_t *ids, const uint32_t *flags, uint32_t n)
{
    if (n > 0 && texts == nullptr) return -13;
    for (uint32_t i = 0; i < n; i++) {
        // Without ids a pattern gets its position in this call, not in the matcher. On an error
        // the earlier patterns stay added but are not compiled.
        int rc = _add(m, texts[i], ids ? ids[i] : i, flags ? flags[i] : 0);
        if (rc != 0) return rc;
    }
    return _compile(m);
}

int _match(ReMatch *m, ReMatchFn fn, ReMatchResult *result)
{
    ReMatchCompiled *c = m->compiled;
    if (c == nullptr || result == nullptr || c->count == 0 || result->subject == nullptr) return 0;
    ReMatchHit hits[REMATCH_MAX_HITS];
    uint32_t n = 0;
    if (fn == nullptr) result->count = 0;
    // The length is passed as a signed int, so a larger one is cut to the highest positive value.
    int len = static_cast<int>(std::min<uint32_t>(result->subject_len, 0x7FFFFFFF));
    for (uint32_t i = 0; i < c->count && n < REMATCH_MAX_HITS; i++) {
        if (c->re[i] == nullptr) continue;
        RegexPair pairs[REGEX_PAIR_MAX];
        int rc = REGEX_Exec(c->re[i], result->subject, len, pairs);
        if (rc <= 0) continue;
        uint32_t before = n;
        for (int p = 0; p < rc && n < REMATCH_MAX_HITS; p++) {
            // A pair with a negative start holds no position and would turn into a huge unsigned
            // offset.
            if (pairs[p].start < 0) continue;
            hits[n++] = ReMatchHit{static_cast<uint64_t>(pairs[p].start), static_cast<uint64_t>(pairs[p].end), i};
        }
        if (n == before) continue;
        if (fn) {
            // The span covers the hits of all patterns so far: after 5-9 from one pattern and 2-4
            // from the next, the second call gets count 2, start 2 and end 9.
            uint64_t lo = hits[0].start, hi = hits[0].end;
            for (uint32_t k = 1; k < n; k++) {
                lo = std::min(lo, hits[k].start);
                hi = std::max(hi, hits[k].end);
            }
            fn(m, i, n, lo, hi, hits, result);
        } else {
            // The count was set to 0 above and n stops at 32, so the record's array cannot
            // overflow.
            for (uint32_t k = before; k < n; k++) result->hit[result->count++] = hits[k];
        }
    }
    return 0;
}

int _stub_add_many(ReMatch *, const char *const *, const uint32_t *, const uint32_t *, uint32_t) { return 0; }
int _stub_compile(ReMatch *) { return 0; }
int _stub_match(ReMatch *, ReMatchFn, ReMatchResult *) { return 0; }

constexpr ReMatchOps kPcreOps = {_add, _add_many, _compile, _match};
constexpr ReMatchOps kStubOps = {_add, _stub_add_many, _stub_compile, _stub_match};

}  // namespace

ReMatch *ReMatch_Create(const ReMatchConfig *config)
{
    const AllocOps *alloc = config ? config->alloc : nullptr;
    uint32_t kind = config ? config->kind : REMATCH_KIND_PCRE;
    void *mem = ALLOC_Alloc(alloc, sizeof(ReMatch), kFile, __LINE__);
    if (mem == nullptr) return nullptr;
    // Zeroed fields make the first add allocate the array, and leave ops null for an unknown kind,
    // which the public calls answer with -1.
    auto *m = new (mem) ReMatch{};
    m->alloc = alloc;
    m->kind = kind;
    if (kind == REMATCH_KIND_PCRE) {
        void *c = ALLOC_Alloc(alloc, sizeof(ReMatchCompiled), kFile, __LINE__);
        if (c == nullptr) {
            ALLOC_Free(alloc, mem, kFile, __LINE__);
            return nullptr;
        }
        m->compiled = new (c) ReMatchCompiled{nullptr, 0};
        m->ops = &kPcreOps;
    } else if (kind == REMATCH_KIND_STUB) {
        m->ops = &kStubOps;
    }
    return m;
}

void ReMatch_Free(ReMatch *m)
{
    if (m == nullptr) return;
    _compiled_clear(m);
    _free(m, m->compiled);
    for (uint32_t i = 0; i < m->count; i++) _free(m, m->patterns[i].text);
    _free(m, m->patterns);
    // The record goes last, since each release before it reads the allocator through m.
    const AllocOps *alloc = m->alloc;
    ALLOC_Free(alloc, m, kFile, __LINE__);
}

int ReMatch_Add(ReMatch *m, const char *text, uint32_t id, uint32_t flags)
{
    return m && m->ops ? m->ops->add(m, text, id, flags) : -1;
}

int ReMatch_AddMany(ReMatch *m, const char *const *texts, const uint32_t *ids, const uint32_t *flags, uint32_t n)
{
    return m && m->ops ? m->ops->add_many(m, texts, ids, flags, n) : -1;
}

int ReMatch_Compile(ReMatch *m) { return m && m->ops ? m->ops->compile(m) : -1; }

int ReMatch_Match(ReMatch *m, ReMatchFn fn, ReMatchResult *result)
{
    return m && m->ops ? m->ops->match(m, fn, result) : -1;
}
