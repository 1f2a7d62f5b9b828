// Feeds a client stream to an endpoint that expects a PROXY v2 header, cut
// into pieces where the fuzzer chooses, and checks that the outcome is the
// one the whole stream gives at once: the same addresses and the same bytes
// left as data, a refusal, or input still held.
#include "transport/netend_utl.h"
#include "transport/proxy_utl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096) return 0;
    // The first byte picks the cuts: a piece ends wherever a bit of it steps.
    const uint8_t cut_seed = data[0];
    std::vector<uint8_t> stream(data + 1, data + size);

    ProxyV2Addr whole{};
    uint32_t used = 0;
    const int expect = stream.empty() ? PROXY_V2_WAIT : PROXY_ParseV2(stream.data(), stream.size(), &whole, &used);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return 0;
    Netend ne, spare;
    NETEND_Init(&ne);
    NETEND_Init(&spare);
    NETEND_SetType(&spare, NETEND_KIND_NONE);
    NETEND_SetType(&ne, NETEND_KIND_FD);
    NETEND_SetFd(&ne, sv[0]);
    ne.peer = &spare;
    ne.flags |= NETEND_F_PROXY_EXPECT;

    int result = 0;
    size_t off = 0;
    size_t step = 1 + (cut_seed & 15);
    while (off < stream.size() && result >= 0) {
        size_t n = std::min(step, stream.size() - off);
        if (write(sv[1], stream.data() + off, n) != static_cast<ssize_t>(n)) abort();
        off += n;
        step = 1 + ((step * 7 + cut_seed) & 31);
        result = NETEND_OnEvent(&ne, 1);
    }
    const std::string input(reinterpret_cast<char *>(VBUF_GetData(&ne.in)), ne.in.length);
    if (expect < 0) {
        if (result != -1) abort();
    } else if (result < 0) {
        abort();
    } else if (expect == PROXY_V2_TAKEN) {
        if (!(ne.flags & NETEND_F_PROXY_TAKEN) || ne.proxy_src_ip != whole.src_ip ||
            ne.proxy_dst_port != whole.dst_port)
            abort();
        if (input != std::string(stream.begin() + used, stream.end())) abort();
    } else if (expect == PROXY_V2_NOT_HDR) {
        if ((ne.flags & NETEND_F_PROXY_TAKEN) || input != std::string(stream.begin(), stream.end())) abort();
    } else if (!(ne.flags & NETEND_F_HELD) && !stream.empty()) {
        abort();
    }
    NETEND_Fini(&ne);
    NETEND_Fini(&spare);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
