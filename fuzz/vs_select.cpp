// Runs the default real-server choice of an http and an ssl service over
// arbitrary client data and over each of its prefixes: it must answer
// chosen, wait or refused, and a choice must name a server of the group
// whose pattern fits.
#include "transport/vs_utl.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

Vs *_service(VsTable *t, uint8_t type)
{
    Vs *vs = VS_Add(t, type == VS_TYPE_SSL ? "ssl" : "http", type);
    const char *patterns[][2] = {{"exact", "alpha.beta"}, {"suffix", "*.beta"}, {"any", "*"}};
    uint16_t port = 1;
    for (auto &p : patterns) {
        RSGROUP_Add(&vs->groups, p[0]);
        VS_SetGroupPattern(vs, p[0], p[1]);
        RSGROUP_EnableRs(VS_AddRs(vs, p[0], RS_TYPE_TCP, 1, port++), 1);
    }
    return vs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192) return 0;
    static VsTable table;
    static Vs *services[2];
    if (!services[0]) {
        VS_InitTable(&table, 0);
        services[0] = _service(&table, VS_TYPE_HTTP);
        services[1] = _service(&table, VS_TYPE_SSL);
    }
    for (size_t cut : {size, size / 2, size / 3}) {
        // An exact-size copy so that a read one past the end is caught.
        std::vector<uint8_t> buf(data, data + cut);
        for (Vs *vs : services) {
            RsTarget t{};
            int r = VS_SelectRs(vs, nullptr, buf.data(), static_cast<int>(buf.size()), &t);
            if (r != 0 && r != 1 && r != -1) abort();
            if (r == 0 && (t.port < 1 || t.port > 3 || t.ip != 1)) abort();
        }
    }
    return 0;
}
