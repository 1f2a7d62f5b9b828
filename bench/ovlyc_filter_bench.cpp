// Packets per second through the overlay's stateful filter with the ACL
// binding on, beside the same packets with the binding off:
//
// - established flow: a TCP flow whose session is newer than the last ACL
//   change, so neither side matches a list (the goal: at most 1.2x the
//   unbound filter);
// - new flows: TCP segments without SYN and without a session, which the
//   bound filter matches against a list of 100 rules every time and never
//   records (the unbound filter only looks the session up).
//
// Both sides run the real session table and ACL engine.
#include "acl/acl_app.h"
#include "bench/ratio_reporter.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/muc_core.h"
#include "ovlyc/ovlyc_acl.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "sys/time_utl.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int64_t g_future = 0;
int64_t _future() { return g_future; }

std::vector<uint8_t> Packet(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags)
{
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x45;
    p[3] = 40;
    p[9] = 6;
    const uint32_t s = htonl(src), d = htonl(dst);
    const uint16_t sp = htons(sport), dp = htons(dport);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    std::memcpy(&p[20], &sp, 2);
    std::memcpy(&p[22], &dp, 2);
    p[32] = 0x50;
    p[33] = flags;
    return p;
}

void Setup()
{
    CMD_EXP_Init();
    CMD_CFG_Init();
    AclApp_Init();
    MucCore_Create(0);
    OVLYC_MAIN_RcuInit();
    OVLYC_SESS_Init();
    std::string text = "config-view\nacl-view\nip-acl mirvak.input\nquit\nip-acl mirvak.output\n";
    // 100 rules the bench's packets miss, then the permit they reach.
    for (int i = 1; i <= 100; i++)
        text += "rule " + std::to_string(i) + " deny -d 10.9." + std::to_string(i) + ".0/24\n";
    text += "rule 200 permit -t 6\n";
    CmdBuf *b = CmdBuf_Create();
    CmdBuf_RunCmd(b, text.c_str());
    CmdBuf_Destroy(b);
    // Sessions newer than any ACL change.
    g_future = TM_GetUtc() + 3600;
    OVLYC_SESS_SetClock(_future);
}

// Our side with the binding on, the reference with it off, in alternating
// rounds (the binding switches between rounds, outside the timing).
template <class F>
bench::RatioRow Alternate(const std::string &name, F fn, uint64_t iters)
{
    std::vector<double> on, off, q;
    for (int i = 0; i < bench::RatioRounds(); i++) {
        OVLYC_ACL_Enable();
        const double a = bench::TimeNs(fn, iters) / static_cast<double>(iters);
        OVLYC_ACL_Disable();
        const double b = bench::TimeNs(fn, iters) / static_cast<double>(iters);
        on.push_back(a);
        off.push_back(b);
        q.push_back(a / b);
    }
    bench::RatioRow row{name, "the same, binding off", bench::Median(on), bench::Median(off), bench::Median(q), true};
    bench::RatioRows().push_back(row);
    return row;
}

void Comparisons()
{
    Setup();
    auto established = Packet(0xCB007101, 0xCB007102, 40000, 80, 0x10);
    auto syn = Packet(0xCB007101, 0xCB007102, 40000, 80, 0x02);
    ovlyc_pkt_filter(syn.data(), 40, 0, 0, OVLYC_DIR_OUTPUT);
    auto est = [&] { ovlyc_pkt_filter(established.data(), 40, 0, 0, OVLYC_DIR_OUTPUT); };
    const bench::RatioRow a = Alternate("filter, established TCP flow, binding on", est, 1000000);

    uint16_t port = 1;
    auto fresh = Packet(0xCB007101, 0xCB007102, 1, 80, 0x10);
    auto next_new = [&] {
        port = static_cast<uint16_t>(port == 65535 ? 1 : port + 1);
        const uint16_t sp = htons(port);
        std::memcpy(&fresh[20], &sp, 2);
        ovlyc_pkt_filter(fresh.data(), 40, 0, 0, OVLYC_DIR_OUTPUT);
    };
    const bench::RatioRow b = Alternate("filter, new flows (101-rule list), binding on", next_new, 200000);
    std::printf("packets per second: established %.0f (off %.0f), new flows %.0f (off %.0f)\n", 1e9 / a.ours_ns,
                1e9 / a.ref_ns, 1e9 / b.ours_ns, 1e9 / b.ref_ns);
}

}  // namespace

int main(int argc, char **argv) { return bench::RatioMain(argc, argv, Comparisons, false); }
