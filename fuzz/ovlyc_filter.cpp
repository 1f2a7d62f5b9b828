// Arbitrary packets through the overlay's stateful filter in both
// directions with the ACL binding on. The first byte chooses the direction
// and whether the first sender's address and port are given; the rest is
// the packet. The filter must answer pass or drop, never change the
// packet, never keep more sessions than its pool, and never keep a session
// for a TCP packet other than a SYN without ACK that found none.
#include "acl/acl_app.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/muc_core.h"
#include "ovlyc/ovlyc_acl.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "sys/ip46_utl.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Fixture {
    Fixture()
    {
        if (CMD_EXP_Init() != 0) abort();
        CMD_CFG_Init();
        AclApp_Init();
        MucCore_Create(0);
        OVLYC_MAIN_RcuInit();
        if (OVLYC_SESS_Init() != 0) abort();
        CmdBuf *b = CmdBuf_Create();
        if (!b) abort();
        CmdBuf_RunCmd(b, "config-view\nacl-view\nip-group peers\nip 203.0.113.0/24\nquit\nport-group web\nport 80\n"
                         "quit\nip-acl mirvak.input\nrule 1 permit -t 6 -o web\nrule 2 deny -s peers -t 17\n"
                         "rule 3 permit -t 1\nquit\nip-acl mirvak.output\nrule 1 deny -d 10.0.0.0/8 -o 1-1024\n"
                         "default action permit\nwork-mode watch\nwork-mode normal\n");
        CmdBuf_Destroy(b);
        if (OVLYC_ACL_Enable() != 0) abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fx;
    static unsigned runs = 0;
    if (size < 1 || size > 2048) return 0;
    const uint8_t ctl = data[0];
    const int direction = (ctl & 1) ? OVLYC_DIR_OUTPUT : OVLYC_DIR_INPUT;
    const uint32_t src_override = (ctl & 2) ? IP46_GetBe32("\x0a\x00\x00\x09") : 0;
    const uint16_t sport_override = (ctl & 4) ? 0x901f : 0;
    std::vector<uint8_t> pkt(data + 1, data + size);
    const std::vector<uint8_t> before = pkt;

    // A TCP packet that is not an opening SYN must not make a session.
    bool tcp_nosyn = false;
    OvlycSessInfo info{};
    bool had = false;
    if (pkt.size() >= 20 && pkt[9] == 6) {
        const uint8_t *tcp = TCP_GetHeader(pkt.data(), static_cast<uint32_t>(pkt.size()), IP46_KIND_IPV4);
        if (tcp) {
            tcp_nosyn = (tcp[13] & 0x12) != 0x02;
            uint32_t s, d;
            uint16_t sp, dp;
            std::memcpy(&s, &pkt[12], 4);
            std::memcpy(&d, &pkt[16], 4);
            std::memcpy(&sp, tcp, 2);
            std::memcpy(&dp, tcp + 2, 2);
            had = OVLYC_SESS_Find(6, s, d, sp, dp, &info) == 0;
            const int rc = ovlyc_pkt_filter(pkt.data(), static_cast<uint32_t>(pkt.size()), src_override, sport_override,
                                            direction);
            if (rc != 0 && rc != -14) abort();
            if (tcp_nosyn && !had && OVLYC_SESS_Find(6, s, d, sp, dp, &info) == 0) abort();
            goto after;
        }
    }
    {
        const int rc =
            ovlyc_pkt_filter(pkt.data(), static_cast<uint32_t>(pkt.size()), src_override, sport_override, direction);
        if (rc != 0 && rc != -14) abort();
    }
after:
    if (pkt != before) abort();
    if (OVLYC_SESS_Count() > OVLYC_SESS_POOL) abort();
    if (++runs % 64 == 0) OVLYC_SESS_Tick();
    if (runs % 4096 == 0) OVLYC_SESS_Clear();
    return 0;
}
