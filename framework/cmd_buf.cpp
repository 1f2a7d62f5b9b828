/*
 * Runs command text on a private runner and captures what it prints. While a run lasts, the
 * buffer's channel is the thread's current one, and its callback finds the buffer through user
 * word 0 and appends each piece to the string. Each run starts by clearing the string and
 * resetting the runner, so output and result describe the last run alone.
 */
#include "framework/cmd_buf.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "base/mem_alloc.h"
#include "framework/cmd_exp_run.h"
#include "framework/exec_utl.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kFile = "cmd_buf.c";

int _collect(ExecChannel *channel, const char *text)
{
    auto *b = static_cast<CmdBuf *>(EXEC_GetUserData(channel, 0));
    // Output that does not fit in memory is lost; the command still ran.
    if (b) STRING_Append(b->output, text);
    return 0;
}

}  // namespace

CmdBuf *CmdBuf_Create()
{
    auto *b = static_cast<CmdBuf *>(MEM_Malloc(sizeof(CmdBuf), kFile, __LINE__));
    if (!b) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return nullptr;
    }
    std::memset(b, 0, sizeof(*b));
    b->runner = CMD_EXP_CreateRunner(CMDEXP_TYPE_FILE);
    b->channel = EXEC_Create(_collect, nullptr);
    b->output = STRING_Create();
    if (!b->runner || !b->channel || !b->output) {
        // The record was zeroed first, so a part that could not be made is still null and the
        // clean-up can tell it from the others.
        CmdBuf_Destroy(b);
        return nullptr;
    }
    EXEC_SetUserData(b->channel, 0, b);
    return b;
}

void CmdBuf_Destroy(CmdBuf *buffer)
{
    if (!buffer) return;
    if (buffer->runner) CmdExp_DestroyRunner(buffer->runner);
    if (buffer->channel) EXEC_Delete(buffer->channel);
    STRING_Delete(buffer->output);
    MEM_Free(buffer, kFile, __LINE__);
}

int CmdBuf_RunCmd(CmdBuf *buffer, const char *text)
{
    if (!buffer || !text) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    ExecChannel *prev = EXEC_GetCurrent();
    STRING_Clear(buffer->output);
    EXEC_SetCurrent(buffer->channel);
    CmdExp_Reset(buffer->runner);
    // The runner must be fed only after the channel switch above, or the commands would print to
    // the caller's channel.
    buffer->result = CmdExp_InputString(buffer->runner, text);
    // Text a command printed without flushing belongs to this run too.
    EXEC_FlushChannel(buffer->channel);
    EXEC_UnsetCurrent(buffer->channel);
    EXEC_SetCurrent(prev);
    return buffer->result;
}

// Never null, so callers may test the first character without a check of their own.
const char *CmdBuf_GetOutput(const CmdBuf *buffer) { return buffer ? STRING_Get(buffer->output) : ""; }

int CmdBuf_GetResult(const CmdBuf *buffer) { return buffer ? buffer->result : 0; }

int CmdBuf_RunCmdString(const char *text)
{
    CmdBuf *b = CmdBuf_Create();
    if (!b) {
        ERR_SET(RC_ERROR, "no command buffer");
        return RC_ERROR;
    }
    const int rc = CmdBuf_RunCmd(b, text);
    const char *out = CmdBuf_GetOutput(b);
    if (out[0]) {
        // Passed as an argument, not as the format: a '%' in the output stays plain text.
        IC_Print(IC_LEVEL_WARN, "%s", out);
        std::printf("%s", out);
    }
    CmdBuf_Destroy(b);
    return rc;
}
