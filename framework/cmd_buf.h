// Command buffer: runs command text through a private runner and collects
// everything the commands print into a string (the JSON command interface
// uses one for its commands).
#pragma once

#include "base/string_utl.h"

struct CmdExp;
struct ExecChannel;

struct CmdBuf {
    ExecChannel *channel;  // collects into output; the buffer is its user word 0
    CmdExp *runner;        // type 0, not interactive
    VBufString *output;    // what the last run printed
    int32_t result;        // result of the last run
};

// NULL when any part cannot be made.
CmdBuf *CmdBuf_Create();
void CmdBuf_Destroy(CmdBuf *buffer);
// Runs the text (';' and '&' separate commands) from "user-view" with an
// empty history, the calling thread's channel put back afterwards. The
// result of the text; what it printed is in CmdBuf_GetOutput.
int CmdBuf_RunCmd(CmdBuf *buffer, const char *text);
const char *CmdBuf_GetOutput(const CmdBuf *buffer);
int CmdBuf_GetResult(const CmdBuf *buffer);
// Runs the text in a temporary buffer; non-empty output is logged at the
// warning level and written to standard output. -1 without a buffer.
int CmdBuf_RunCmdString(const char *text);
