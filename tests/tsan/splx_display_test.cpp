// The global lock taken by several threads while another shows its holder
// without taking it.
#include "framework/sysinfo.h"

#include "framework/exec_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int _collect(ExecChannel *ch, const char *text)
{
    // The string behind slot 0 is used only by the viewer thread, so appending needs no lock.
    static_cast<std::string *>(EXEC_GetUserData(ch, 0))->append(text);
    return 0;
}

TEST(TsanSplx, DisplayWhileHoldersChange)
{
    std::atomic<bool> stop{false};
    // A plain long on purpose: only the global lock keeps the increments apart, so a failure to
    // exclude shows up as a lost count or a reported race.
    long counter = 0;
    std::vector<std::thread> holders;
    for (int t = 0; t < 3; t++) {
        holders.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) {
                // Each thread passes its own line, 100 to 102, so the holder on display keeps
                // changing.
                SPLX_Lock("holder.c", 100 + t);
                counter++;
                SPLX_Unlock();
            }
        });
    }
    std::thread viewer([&] {
        std::string text;
        ExecChannel *ch = EXEC_Create(_collect, nullptr);
        EXEC_SetUserData(ch, 0, &text);
        EXEC_SetCurrent(ch);
        while (!stop.load()) {
            SPLX_Display(0, nullptr, nullptr);
            EXEC_FlushChannel(ch);
            // Only a match at offset 0 fails, meaning output that starts with the owner part and
            // has nothing before it. Text without an owner gives npos and passes.
            EXPECT_EQ(0u, text.find(" Owner file="));
            text.clear();
        }
        EXEC_Delete(ch);
    });
    for (auto &h : holders) h.join();
    stop = true;
    viewer.join();
    EXPECT_EQ(9000, counter);
}

}  // namespace
