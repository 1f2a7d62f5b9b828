/*
 * Checks the process information calls, the function table entry for the executable path, and the
 * process-wide SPLX lock with its display. Text printed by the display functions is caught in a
 * CapturedChannel and compared with the expected lines. Names and directories are global state, so
 * the directory test puts the old values back. Tests with a second thread step it through an
 * atomic, so that the display runs at a known moment.
 */
#include "framework/sysinfo.h"

#include "framework/functbl_bs.h"
#include "capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

TEST(SysInfo, SelfNameIsTheFileNamePart)
{
    struct Case {
        std::string argv0, name;
    };
    // Both slash kinds separate, and the last one of either kind counts, so "a/b\\c" gives "c" and
    // a trailing slash gives an empty name. A name of 300 characters is cut to 127.
    const Case cases[] = {
        {"/usr/sbin/ovlyc", "ovlyc"},
        {"./ovlyc", "ovlyc"},
        {"ovlyc", "ovlyc"},
        {"C:\\bin\\ovlyc.exe", "ovlyc.exe"},
        {"a/b\\c", "c"},
        {"dir/", ""},
        {std::string(300, 'n'), std::string(127, 'n')},
    };
    for (const Case &c : cases) {
        char *argv[] = {const_cast<char *>(c.argv0.c_str()), nullptr};
        SYSINFO_SetSelfName(1, argv);
        EXPECT_EQ(c.name, SYSINFO_GetSelfName()) << c.argv0.substr(0, 40);
    }
    // Without an argv[0] the name stays.
    SYSINFO_SetSelfName(0, nullptr);
    EXPECT_EQ(std::string(127, 'n'), SYSINFO_GetSelfName());
}

TEST(SysInfo, DirectoriesAreCutAndJoined)
{
    // Copied into strings, because the setters below change what the getters report and the old
    // values are needed at the end.
    const std::string launch = SYSINFO_GetLaunchDir();
    const std::string work = SYSINFO_GetWorkDir();

    SYSINFO_SetWorkDir(std::string(200, 'w').c_str());
    EXPECT_EQ(std::string(127, 'w'), SYSINFO_GetWorkDir());
    SYSINFO_SetLaunchDir(std::string(600, 'l').c_str());
    EXPECT_EQ(std::string(511, 'l'), SYSINFO_GetLaunchDir());

    char out[16];
    SYSINFO_SetLaunchDir("/run/x");
    // The full path has 17 characters. The 16-byte buffer takes 15 and the terminator, so the last
    // two are cut off.
    EXPECT_STREQ("/run/x/config.i", SYSINFO_JoinLaunchDir(out, sizeof(out), "config.ini"));
    SYSINFO_SetWorkDir("conf_dft");
    EXPECT_STREQ("conf_dft/a.ini", SYSINFO_JoinWorkDir(out, sizeof(out), "a.ini"));
    // An unreadable launch directory leaves the name relative, never "/name".
    SYSINFO_SetLaunchDir("");
    EXPECT_STREQ("config.ini", SYSINFO_JoinLaunchDir(out, sizeof(out), "config.ini"));

    SYSINFO_SetLaunchDir(launch.c_str());
    SYSINFO_SetWorkDir(work.c_str());
}

TEST(SysInfo, Init1RegistersTheExecutablePathByName)
{
    ASSERT_EQ(0, SYSINFO_Init1());
    int value = 0;
    // Starts non-empty, so that the empty string found below must have been written by the lookup.
    char data[8] = "x";
    ASSERT_NE(nullptr, FUNCTBL_Find("SYSINFO_GetExePath", &value, data, sizeof(data)));
    EXPECT_EQ(1, value);
    EXPECT_STREQ("", data);
    EXPECT_STREQ(SYSINFO_GetExePath(), reinterpret_cast<const char *>(FUNCTBL_Call("SYSINFO_GetExePath", 0)));
}

TEST(Splx, DisplayShowsTheHolder)
{
    CapturedChannel cap;
    SPLX_Display(0, nullptr, nullptr);
    EXPECT_EQ(" Owner file=NULL(0)\r\n", cap.Take());

    // Held by another thread: the display reads the owner without the lock.
    std::atomic<int> step{0};
    // The holder sets step to 1 once it owns the lock and keeps it until the test sets step to 2,
    // so the display in between is sure to find it held.
    std::thread holder([&] {
        SPLX_Lock("vtimer_bs.c", 77);
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        SPLX_Unlock();
    });
    while (step.load() != 1) std::this_thread::yield();
    SPLX_Display(0, nullptr, nullptr);
    EXPECT_EQ(" Owner file=vtimer_bs.c(77)\r\n", cap.Take());
    step = 2;
    holder.join();

    SPLX_Display(0, nullptr, nullptr);
    EXPECT_EQ(" Owner file=NULL(0)\r\n", cap.Take());
}

TEST(Splx, SerialisesHolders)
{
    // A plain int, read and written back in two steps: without mutual exclusion the threads would
    // overwrite each other's additions and the sum would fall short of 2 * 2000.
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; i++) {
            SPLX_LOCK();
            int v = counter;
            counter = v + 1;
            SPLX_Unlock();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(4000, counter);
    EXPECT_STREQ("NULL", SPLX_GetOwnerFile());
}

// 0 lets the parked thread wait, 1 asks it to end, and 2 is its answer that it has seen the
// request.
std::atomic<int> g_thread_stop{0};

void _parked(void *)
{
    while (g_thread_stop.load() == 0) usleep(1000);
    g_thread_stop = 2;
}

TEST(SysInfo, ThreadDisplayListsNamedThreads)
{
    g_thread_stop = 0;
    uint32_t id = SYSINFO_CreateThread("t_sysinfo_show", nullptr, _parked, nullptr);
    ASSERT_NE(0u, id);
    CapturedChannel cap;
    THREAD_Display(0, nullptr, nullptr);
    std::string out = cap.Take();
    // The list is already captured, so the thread may go. Waiting for its answer keeps it from
    // outliving the test while still polling the flag.
    g_thread_stop = 1;
    while (g_thread_stop.load() != 2) usleep(1000);

    const std::string head = " ThreadID   ThreadName\r\n" + std::string(74, '-') + "\r\n";
    ASSERT_EQ(head, out.substr(0, head.size()));
    char line[64];
    std::snprintf(line, sizeof(line), " %-10u %-16s\r\n", id, "t_sysinfo_show");
    EXPECT_NE(std::string::npos, out.find(line)) << out;
    EXPECT_EQ("\r\n\r\n", out.substr(out.size() - 4));
}

TEST(SysInfo, ShowPrintsTheStartUpState)
{
    CapturedChannel cap;
    SYSINFO_Show(0, nullptr, nullptr);
    std::string out = cap.Take();
    char cwd[SYSINFO_SHOW_CWD_SIZE];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    const std::string rule = "-------------------------------------------------------------\r\n";
    // The fixed parts of the output. The compile date and the Git lines differ from build to
    // build, so they fall in the gaps between parts.
    const std::string expect_parts[] = {
        rule + "Info: Release \r\nCompile Date: ",
        "\r\nInit Work Directory: " + std::string(SYSINFO_GetLaunchDir()) + " \r\n",
        "Work Directory: " + std::string(cwd) + " \r\n",
        "Exe Directory: " + std::string(SYSINFO_GetExePath()) + " \r\n",
        "Conf Directory: " + std::string(SYSINFO_GetWorkDir()) + " \r\n",
        "Self Name: " + std::string(SYSINFO_GetSelfName()) + " \r\n",
        "PID: " + std::to_string(getpid()) + " \r\n" + rule,
    };
    // Each search starts behind the previous match, which enforces the order of the parts. At the
    // end it must equal the output size, so nothing may follow the last rule.
    size_t at = 0;
    for (const std::string &p : expect_parts) {
        size_t found = out.find(p, at);
        ASSERT_NE(std::string::npos, found) << p << "\nin\n" << out;
        at = found + p.size();
    }
    EXPECT_EQ(out.size(), at);
    EXPECT_NE(std::string::npos, out.find("Git Head: ")) << out;
    EXPECT_NE(std::string::npos, out.find("Git Fetch Head: ")) << out;
}

}  // namespace
