// The wire vectors shared with the test peer (tests/peer/wire_vectors.json),
// read with cJSON: the document and its string and number fields.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace wirevec {

struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The parsed file of the build's OVLY_WIRE_VECTORS path; null when unreadable.
inline JsonPtr Load()
{
    FILE *f = std::fopen(OVLY_WIRE_VECTORS, "rb");
    if (!f) return nullptr;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    std::fclose(f);
    return JsonPtr(cJSON_Parse(text.c_str()));
}

inline std::string Str(const cJSON *o, const char *k)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsString(v) ? v->valuestring : "";
}

inline uint32_t Num(const cJSON *o, const char *k)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsNumber(v) ? static_cast<uint32_t>(v->valuedouble) : 0;
}

}  // namespace wirevec
