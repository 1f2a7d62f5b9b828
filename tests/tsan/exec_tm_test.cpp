// The terminal monitor writes log text from any thread into a channel that
// its owner thread prints to at the same time.
#include "base/ic_bs.h"
#include "framework/exec_utl.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

// One thread logs while the channel's owner prints commands, and both streams reach a single
// string through the collecting callback. The string is read only after the logger has joined, the
// last flush has run and the channel is gone.
int _collect(ExecChannel *ch, const char *text)
{
    static_cast<std::string *>(EXEC_GetUserData(ch, 0))->append(text);
    return 0;
}

}  // namespace

TEST(ExecTerminalMonitor, LogLinesAndCommandOutputNeverMix)
{
    constexpr int kLines = 300;
    std::string out;
    ExecChannel *ch = EXEC_Create(_collect, nullptr);
    ASSERT_NE(ch, nullptr);
    EXEC_SetUserData(ch, 0, &out);
    EXEC_SetCurrent(ch);
    ASSERT_EQ(EXEC_TM(0, nullptr, nullptr), 0);

    testing::internal::CaptureStdout();
    std::thread logger([] {
        for (int i = 0; i < kLines; ++i) IC_Print(IC_LEVEL_INFO, "log line %d\n", i);
    });
    for (int i = 0; i < kLines; ++i) {
        EXEC_Printf("cmd line %d\n", i);
        // Flushing at 0, 7, 14 and so on up to 294 makes output leave at points unrelated to the
        // logger's progress.
        if (i % 7 == 0) EXEC_Flush();
    }
    logger.join();
    EXEC_Flush();
    testing::internal::GetCapturedStdout();
    EXEC_Delete(ch);

    std::set<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    // The set drops duplicates, so 600 distinct lines are expected; a spliced line would add a
    // stray entry or lose an expected one.
    EXPECT_EQ(lines.size(), 2u * kLines);
    for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(lines.count("log line " + std::to_string(i))) << i;
        EXPECT_TRUE(lines.count("cmd line " + std::to_string(i))) << i;
    }
}
