// The overlay's JSON web API over tables filled from the input: neighbours,
// bookmarks and public-node descriptions with any bytes the tables take.
// Every operation's body must parse as JSON, fit 4096 bytes with its NUL,
// and a list must still end in "]}".
#include "ovlyc/ovlyc_bookmark.h"
#include "ovlyc/ovlyc_door.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_neighbor.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_webapi.h"
#include "sys/mime_utl.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int _relayed(uint32_t, uint16_t, uint32_t, uint16_t, uint32_t *client)
{
    *client = htonl(0xC6336463u);
    return 0;
}

struct Fixture {
    Fixture()
    {
        OVLYC_MAIN_RcuInit();
        if (OVLYC_WEBAPI_Init() != 0 || OVLYC_KnockDoor_Init() != 0) abort();
        OVLYC_WEBAPI_SetSessionLookup(_relayed);
    }
};

// Takes n bytes (fewer at the end) as a string without NULs.
std::string _take(const uint8_t *&p, const uint8_t *end, size_t n)
{
    // n counts bytes consumed, not kept: a dropped NUL still uses up one, so the result may be
    // shorter than n. p moves on for the caller.
    std::string s;
    while (p < end && n-- > 0) {
        const char c = static_cast<char>(*p++);
        if (c) s.push_back(c);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fixture;
    // The tables outlive a call, so they are emptied first; otherwise a finding could depend on
    // earlier inputs.
    OVLYC_NEIGHBOR_Reset();
    OVLYC_BOOKMARK_Clear();
    OVLYC_PNT_ClearAll();
    OVLYC_KnockDoor_Clear();
    const uint8_t *p = data;
    const uint8_t *end = data + size;
    uint32_t n = 0;
    std::string token;
    while (p < end) {
        const uint8_t kind = *p++;
        n++;
        // One byte gives both the record type and a length: 50 is type 0 (50 % 5) with a name of
        // up to 10 bytes (50 / 5 % 24).
        switch (kind % 5) {
        case 0:
            (void)OVLYC_NEIGHBOR_Add(htonl(0xC6336400u + n), htonl(0xCB007100u + (n & 0xFF)),
                                     _take(p, end, kind / 5 % 24).c_str());
            break;
        case 1: {
            // Taken in its own statement because both calls advance p and the order in which
            // arguments are evaluated is unspecified.
            const std::string name = _take(p, end, kind / 5 % 32);
            (void)OVLYC_BOOKMARK_Add(name.c_str(), _take(p, end, 128).c_str());
            break;
        }
        case 2: {
            OvlycPnDesc desc{};
            // Near the end of the input only the bytes left are copied; the rest of desc stays
            // zero.
            const size_t take = static_cast<size_t>(end - p) < sizeof desc ? static_cast<size_t>(end - p) : sizeof desc;
            std::memcpy(&desc, p, take);
            p += take;
            desc.level = 0;  // listed whatever the user level
            // Only the low byte of n is used, so addresses repeat after 256 records.
            const uint32_t addr = htonl(0xC6336500u + (n & 0xFF));
            if (OVLYC_PNT_Add(addr, htons(16200), 0) == 0) (void)OVLYC_PNT_Update(addr, htons(16200), &desc, nullptr);
            break;
        }
        case 3: (void)OVLYC_DOOR_SetPassword(_take(p, end, kind / 5 % 32).c_str()); break;
        // A later token replaces an earlier one, and an empty one is not sent at all.
        default: token = _take(p, end, kind / 5 % 40); break;
        }
    }
    // One request serves all the operations, so each run must set body and length afresh.
    auto req = std::make_unique<OvlycWebApiReq>();
    std::memset(req.get(), 0, sizeof *req);
    req->peer_ip = htonl(0x7F000001u);
    // The last name is an unknown operation, whose reply must be valid JSON too.
    static const char *const kOps[] = {"dev_info",  "device_list", "pn_list",    "webrule_list", "bookmark_list",
                                       "port_list", "open_door",   "close_door", "nosuch"};
    for (const char *op : kOps) {
        MimeList *params = MIME_Create();
        if (!params) abort();
        MIME_AddParam(params, "do", 2, op, static_cast<uint32_t>(std::strlen(op)), MIME_CopyRaw);
        if (!token.empty())
            MIME_AddParam(params, "token", 5, token.data(), static_cast<uint32_t>(token.size()), MIME_CopyRaw);
        (void)ovlyc_webapi_run(params, req.get());
        MIME_Destroy(params);
        // Equal lengths prove that the NUL sits exactly at length, which the parse and the tail
        // comparison below build on.
        if (req->length > OVLYC_WEBAPI_BODY_MAX || std::strlen(req->body) != req->length) abort();
        cJSON *j = cJSON_ParseWithLength(req->body, req->length);
        if (!j) abort();
        cJSON_Delete(j);
        if (std::strstr(op, "_list") && std::strcmp(req->body + req->length - 2, "]}") != 0) abort();
    }
    (void)OVLYC_DOOR_SetPassword("");
    return 0;
}
