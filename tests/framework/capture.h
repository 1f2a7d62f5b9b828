// Test helpers: a channel that collects what handlers print.
#pragma once

#include "framework/exec_utl.h"

#include <string>

// Makes a collecting channel current on the calling thread for its lifetime.
class CapturedChannel {
public:
    CapturedChannel() : ch_(EXEC_Create(_write, nullptr))
    {
        EXEC_SetUserData(ch_, 0, &text_);
        EXEC_SetCurrent(ch_);
    }
    ~CapturedChannel() { EXEC_Delete(ch_); }
    CapturedChannel(const CapturedChannel &) = delete;
    CapturedChannel &operator=(const CapturedChannel &) = delete;

    // Everything printed so far (flushed first); clears it.
    std::string Take()
    {
        EXEC_FlushChannel(ch_);
        std::string s;
        s.swap(text_);
        return s;
    }
    ExecChannel *channel() const { return ch_; }

private:
    static int _write(ExecChannel *ch, const char *text)
    {
        static_cast<std::string *>(EXEC_GetUserData(ch, 0))->append(text);
        return 0;
    }
    std::string text_;
    ExecChannel *ch_;
};
