// Admissions per second of the relay's "khttp" selection with in-process
// endpoints: a GET whose Host names a web rule by key, through the whole
// admission (head, rule lookup, door, lists, ACL, Basic by credential),
// beside parsing the same head alone (head length, line split, Host).
#include "bench/ratio_reporter.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_relay.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_webrule.h"
#include "sys/http_head_parse.h"
#include "sys/http_head_raw.h"
#include "transport/netend_relay.h"
#include "transport/netend_utl.h"
#include "transport/vs_utl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Installed as the lookup function, so that the benchmark sends no DNS query of its own through
// it: every name is answered with 0.
uint32_t _no_lookup(const char *) { return 0; }

// The first label of Host ends in k3y, the key of the rule added in Comparisons, and the Basic
// credential has to fit that rule too. Change one side alone and the trial selection below ends
// the program.
const std::string kGet = "GET /index.html HTTP/1.1\r\nHost: abc-k3y.pn.example.net\r\nUser-Agent: bench/1.0\r\n"
                         "Accept: */*\r\nAuthorization: Basic YWxpY2U6czNjcmV0\r\n\r\n";

void Comparisons()
{
    OVLYC_RES_SetLookup(_no_lookup);
    OVLYC_CFG_SetFeature(1);
    char a0[] = "public-service", a1[] = "web", a2[] = "rule", a3[] = "k3y", a4[] = "-h", a5[] = "10.0.0.5",
         a6[] = "-a", a7[] = "alice:s3cret";
    // The arguments are writable arrays because the command takes char * and not const char *; the
    // 8 passed below is their count.
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6, a7};
    if (OVLYC_CMD_AddWebRule(8, argv, nullptr) != 0) {
        std::fprintf(stderr, "no web rule\n");
        std::exit(1);
    }
    NerelaySession s{};
    NETEND_Init(&s.client);
    NETEND_Init(&s.server);
    NETEND_SetType(&s.client, NETEND_KIND_NONE);
    NETEND_SetType(&s.server, NETEND_KIND_NONE);
    s.client_ip = 0x0A6433C6u;
    RsTarget t{};
    // One trial selection before timing. The timed lambda drops the result, so without this check
    // a refused request would be measured as if it were an admission.
    if (ovlyc_relay_select(OVLYC_RELAY_KHTTP, &s, kGet.data(), static_cast<int>(kGet.size()), &t) != 0) {
        std::fprintf(stderr, "not admitted\n");
        std::exit(1);
    }
    // Each pass gets a zeroed target, so nothing found by an earlier pass is carried over; the
    // session is shared by all passes.
    auto admit = [&] {
        RsTarget x{};
        benchmark::DoNotOptimize(
            ovlyc_relay_select(OVLYC_RELAY_KHTTP, &s, kGet.data(), static_cast<int>(kGet.size()), &x));
    };
    // Init and Clear are inside the timed body, so every pass starts from a fresh head and their
    // cost counts as parsing.
    auto parse = [&] {
        const uint32_t hl = HTTP_GetHeadLength(kGet.data(), static_cast<uint32_t>(kGet.size()));
        HttpRawHead head;
        HTTP_RAW_Init(&head);
        HTTP_RAW_Parse(&head, kGet.data(), hl);
        benchmark::DoNotOptimize(HTTP_RAW_GetField(&head, "Host"));
        HTTP_RAW_Clear(&head);
    };
    // Compare returns nanoseconds per call, so 2000 ns is printed as 500000 admissions per second.
    const bench::RatioRow r = bench::Compare("khttp admission of a GET", "parsing the same head alone", admit, parse);
    std::printf("admissions per second: %.0f (head parsing alone %.0f)\n", 1e9 / r.ours_ns, 1e9 / r.ref_ns);
    NETEND_Fini(&s.client);
    NETEND_Fini(&s.server);
}

}  // namespace

int main(int argc, char **argv) { return bench::RatioMain(argc, argv, Comparisons, false); }
