// Bytes from a telnet client: the command filter must stay in its five
// states and hand the runner exactly the data bytes, whatever mix of
// commands, options and subnegotiations arrives and however it is cut.
//
// Input: the first byte sets where the input is cut in two reads; the rest
// is the client's bytes.
#include "apps/telnet_server.h"
#include "framework/cmd_exp_run.h"
#include "base/err_utl.h"

#include <cstdlib>
#include <vector>

namespace {

std::vector<uint8_t> g_got;

int _record(int event, void *data, void *, CmdCtx *)
{
    if (event != CMDEXP_HOOK_CHAR) return 0;
    g_got.push_back(static_cast<uint8_t>(*static_cast<char *>(data)));
    return RC_STOLEN;
}

// What a telnet receiver keeps as data (RFC 854): IAC IAC is 255; a
// two-byte command, a three-byte option request and a subnegotiation up to
// the IAC that follows it are not data; NUL is padding.
std::vector<uint8_t> _expected(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i++];
        if (c == 0) continue;
        if (c != 255) {
            out.push_back(c);
            continue;
        }
        if (i >= n) break;
        const uint8_t cmd = p[i++];
        if (cmd == 255) {
            out.push_back(255);
        } else if (cmd >= 251) {
            i++;
        } else if (cmd == 250) {
            while (i < n && p[i] != 255) i++;
            i += 2;  // IAC and the byte after it
        }
    }
    return out;
}

// The runner's own line-end rule: CR is Enter, an LF right after it is not.
std::vector<uint8_t> _as_runner_sees(const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> out;
    bool last_cr = false;
    for (uint8_t c : in) {
        if (c == '\n' && last_cr) {
            last_cr = false;
            continue;
        }
        last_cr = c == '\r';
        out.push_back(last_cr ? '\n' : c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    static CmdExpRoot *tree = cmdexp_CreateRoot();
    CmdExp *runner = CmdExp_CreateRunner(tree, CMDEXP_TYPE_TELNET);
    if (!runner) return 0;
    CmdExp_SetInputHook(runner, _record, nullptr);
    const uint8_t *bytes = data + 1;
    const size_t n = size - 1;
    const size_t cut = n ? data[0] % (n + 1) : 0;
    g_got.clear();
    TelsvrFilter f{TELSVR_ST_DATA, runner};
    if (_telsvr_Filter(&f, bytes, static_cast<int>(cut)) != 0) abort();
    if (f.state > TELSVR_ST_SB_IAC) abort();
    if (_telsvr_Filter(&f, bytes + cut, static_cast<int>(n - cut)) != 0) abort();
    if (f.state > TELSVR_ST_SB_IAC) abort();
    if (g_got != _as_runner_sees(_expected(bytes, n))) abort();
    CmdExp_SetInputHook(runner, nullptr, nullptr);
    CmdExp_DestroyRunner(runner);
    return 0;
}
