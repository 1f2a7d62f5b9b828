// The kv rule table of the JSON command interface: a request's whole "cmd"
// text names a command template that the request's parameters fill.
#include "apps/lumox_cmdbuf.h"

#include "base/err_utl.h"
#include "base/map_hash.h"
#include "base/mem_alloc.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr const char *kFile = "lumox_kv.c";
constexpr const char *kRuleFile = "plug/lumox/lumox_kvcmd.txt";
constexpr uint32_t kLineSize = 2048;  // a rule line holds at most 2047 characters

Map *g_rules = nullptr;
std::mutex g_rules_lock;

void _free_value(void *value, void *) { MEM_Free(value, kFile, __LINE__); }

}  // namespace

int LUMOX_KV_Init()
{
    {
        std::lock_guard<std::mutex> hold(g_rules_lock);
        if (!g_rules) g_rules = map_hash_create(nullptr, 1024);
        if (!g_rules) {
            return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        }
    }
    (void)lumoxkv_load_file(kRuleFile);
    return 0;
}

void LUMOX_KV_Fini()
{
    std::lock_guard<std::mutex> hold(g_rules_lock);
    if (g_rules) g_rules->ops->destroy(g_rules, _free_value, nullptr);
    g_rules = nullptr;
}

int lumoxkv_add_rule(const char *key, uint32_t key_len, const char *tmpl)
{
    const size_t n = tmpl ? strlen(tmpl) : 0;
    auto *copy = static_cast<char *>(MEM_Malloc(n + 1, kFile, __LINE__));
    if (!copy) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    if (n) memcpy(copy, tmpl, n);
    copy[n] = '\0';
    std::lock_guard<std::mutex> hold(g_rules_lock);
    if (!g_rules || !key || key_len == 0) {
        MEM_Free(copy, kFile, __LINE__);
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    // A later rule for the same key replaces the earlier one.
    if (void *old = g_rules->ops->del(g_rules, key, key_len)) MEM_Free(old, kFile, __LINE__);
    const int rc = g_rules->ops->add(g_rules, key, key_len, copy, MAP_ADD_COPY_KEY);
    if (rc != 0) MEM_Free(copy, kFile, __LINE__);
    return rc;
}

const char *lumoxkv_find(const char *key, uint32_t key_len)
{
    std::lock_guard<std::mutex> hold(g_rules_lock);
    if (!g_rules || !key || key_len == 0) return nullptr;
    return static_cast<const char *>(g_rules->ops->find(g_rules, key, key_len));
}

int lumoxkv_load_file(const char *path)
{
    FILE *fp = path ? fopen(path, "r") : nullptr;
    if (!fp) {
        return ERR_FAIL(RC_CANNOT_OPEN, path, kFile);
    }
    auto *line = static_cast<char *>(MEM_Malloc(kLineSize, kFile, __LINE__));
    if (!line) {
        fclose(fp);
        return RC_NO_MEMORY;
    }
    bool skipping = false;  // inside a line too long to be a rule
    while (fgets(line, kLineSize, fp)) {
        const size_t n = strlen(line);
        const bool whole = (n && line[n - 1] == '\n') || feof(fp);
        if (!whole) {
            skipping = true;
            continue;
        }
        if (skipping) {
            // The tail of a line too long to be a rule is not one either.
            skipping = false;
            continue;
        }
        char *colon = strchr(line, ':');
        if (!colon || colon == line) continue;
        (void)lumoxkv_add_rule(line, static_cast<uint32_t>(colon - line), colon + 1);
    }
    MEM_Free(line, kFile, __LINE__);
    fclose(fp);
    return 0;
}
