// Client bytes of a published connection through the relay's admission:
// the "khttp" and "kssl" selections (Host header or TLS server name, rule
// key), Basic authentication against a rule with a credential, and the
// refusal reply. Beyond not crashing: a selection never names a server
// without a rule, and a refusal never writes past its reply buffer.
#include "ovlyc/ovlyc_relay.h"
#include "ovlyc/ovlyc_webrule.h"
#include "transport/netend_relay.h"
#include "transport/netend_utl.h"
#include "transport/vs_utl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const int service = data[0] % 2 == 0 ? OVLYC_RELAY_KHTTP : OVLYC_RELAY_KSSL;
    const uint8_t *body = data + 1;
    const size_t n = size - 1;

    NerelaySession s{};
    NETEND_Init(&s.client);
    NETEND_Init(&s.server);
    NETEND_SetType(&s.client, NETEND_KIND_NONE);
    NETEND_SetType(&s.server, NETEND_KIND_NONE);
    s.client_ip = 0x0A6433C6u;  // 198.51.100.10
    RsTarget t{};
    const int rc = ovlyc_relay_select(service, &s, body, static_cast<int>(n), &t);
    // No web rule is configured here: nothing may be admitted.
    if (rc == 0) abort();
    NETEND_Fini(&s.client);
    NETEND_Fini(&s.server);

    const std::string text(reinterpret_cast<const char *>(body), n);
    char key[64];
    if (ovlyc_relay_host_key(text.data(), static_cast<uint32_t>(text.size()), key, sizeof(key)) == 0 &&
        std::strlen(key) >= sizeof(key))
        abort();

    OvlycWebRule rule{};
    std::strcpy(rule.name, "fz");
    std::strcpy(rule.cred, "YWxpY2U6czNjcmV0");  // alice:s3cret
    const int ok = ovlyc_relay_basic_check(&rule, text.data(), static_cast<uint32_t>(text.size()));
    const bool exact = n == 22 && std::memcmp(body + 6, rule.cred, 16) == 0;
    if (ok != (exact ? 1 : 0)) abort();

    char reply[OVLYC_RELAY_REPLY_MAX];
    const std::string msg = text.substr(0, 600);
    if (msg.find('\0') == std::string::npos) {
        const int r = ovlyc_relay_refusal(msg.c_str(), reply, sizeof(reply));
        if (r >= static_cast<int>(sizeof(reply))) abort();
    }
    return 0;
}
