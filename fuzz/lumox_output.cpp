// Arbitrary command output through the JSON command interface's output
// transforms; whatever they build must print as JSON that parses back, and
// a raw reply must come back byte for byte.
#include "apps/lumox_cmdbuf.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string output(reinterpret_cast<const char *>(data + 1),
                             strnlen(reinterpret_cast<const char *>(data + 1), size - 1));
    LumoxReply reply;
    if (LUMOX_ReplyInit(&reply) != 0) return 0;
    switch (mode % 5) {
    case 0: LUMOX_OutShowKv(output.c_str(), reply.json); break;
    case 1: LUMOX_OutKvList(output.c_str(), ',', reply.json); break;
    case 2: LUMOX_OutKvList(output.c_str(), ';', reply.json); break;
    case 3: LUMOX_OutList(output.c_str(), reply.json); break;
    default:
        reply.raw = static_cast<char *>(malloc(output.size() + 1));
        if (!reply.raw) break;
        memcpy(reply.raw, output.c_str(), output.size() + 1);
        break;
    }
    const char *text = LUMOX_ReplySerialize(&reply);
    if (!text) abort();
    if (strlen(text) != reply.len) abort();
    if (mode % 5 == 4) {
        if (output != text) abort();
    } else {
        // Printed again it is the same text (repeated names included).
        cJSON *back = cJSON_Parse(text);
        if (!back) abort();
        char *again = cJSON_Print(back);
        if (!again || strcmp(again, text) != 0) abort();
        cJSON_free(again);
        cJSON_Delete(back);
    }
    // The raw copy came from malloc here, and LUMOX_ReplyFree frees it with
    // the module's allocator: take it back first.
    if (reply.raw) {
        free(reply.raw);
        reply.raw = nullptr;
    }
    LUMOX_ReplyFree(&reply);
    return 0;
}
