// The start-up changes process-wide state (working directory, signals, the
// command tree), so each case runs in a child process of its own.
#include "common/temp_dir.h"
#include "framework/bs_start.h"

#include "framework/cmd_exp.h"
#include "framework/functbl_bs.h"
#include "framework/plug_mgr.h"
#include "framework/syscfg_bs.h"
#include "framework/sysinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Checks in a child: a mismatch is printed and fails the child's status.
int g_failures;
#define CHILD_CHECK(cond)                                                   \
    do {                                                                    \
        if (!(cond)) {                                                      \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            g_failures++;                                                   \
        }                                                                   \
    } while (0)

[[noreturn]] void _child_end()
{
    std::fflush(stderr);
    _exit(g_failures == 0 ? 0 : 1);
}

int CountEntries(const char *name)
{
    int n = 0;
    while (FUNCTBL_Find(name, nullptr, nullptr, 0) != nullptr) {
        FUNCTBL_Del(name);
        n++;
    }
    return n;
}

void _start_twice(const std::string &dir)
{
    char name1[] = "/opt/ovly/ovlyc";
    char *argv1[] = {name1, nullptr};
    const std::string work1 = dir + "/work1";
    CHILD_CHECK(BS_Start(1, argv1, work1.c_str()) == 0);
    CHILD_CHECK(work1 == SYSINFO_GetWorkDir());
    CHILD_CHECK(std::string("ovlyc") == SYSINFO_GetSelfName());
    char cwd[512];
    CHILD_CHECK(getcwd(cwd, sizeof(cwd)) != nullptr && std::string(cwd) == SYSINFO_GetExePath());
    struct sigaction sa;
    CHILD_CHECK(sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN);
    // The key material was generated into the work directory's store.
    CHILD_CHECK(ReadFile(work1 + "/secrets.ini").find("passwd_key=") != std::string::npos);

    // A second start changes the names but runs no init-table row again:
    // SYSINFO_Init1 registered its function once.
    CHILD_CHECK(chdir("/") == 0);
    char name2[] = "other";
    char *argv2[] = {name2, nullptr};
    CHILD_CHECK(BS_Start(1, argv2, "conf_two") == 0);
    CHILD_CHECK(std::string("conf_two") == SYSINFO_GetWorkDir());
    CHILD_CHECK(std::string("other") == SYSINFO_GetSelfName());
    CHILD_CHECK(getcwd(cwd, sizeof(cwd)) != nullptr && std::string(cwd) == "/");
    CHILD_CHECK(CountEntries("SYSINFO_GetExePath") == 1);
    CHILD_CHECK(access((dir + "/conf_two").c_str(), F_OK) != 0);
    _child_end();
}

TEST(BsStart, SecondStartRunsNoInitRowAgain)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    EXPECT_EXIT(_start_twice(dir.path()), testing::ExitedWithCode(0), "^$");
}

TEST(BsStart, InitTableRowsInOrder)
{
    uint32_t count = 0;
    const BsInitRow *rows = BS_GetInitTable(&count);
    ASSERT_EQ(count, 5u);
    struct Want {
        const char *name;
        uint32_t stage, kind;
    };
    const Want want[] = {{"SYSINFO_Init1", 1, 1},
                         {"CMD_EXP_Init", 3, 2},
                         {"CMD_CFG_Init", 3, 2},
                         {"PLUGCT_Init", 5, 1},
                         {"CMD_MNG_CmdRestoreSysCmd", 8, 1}};
    for (uint32_t i = 0; i < count; i++) {
        EXPECT_STREQ(want[i].name, rows[i].name);
        EXPECT_EQ(want[i].stage, rows[i].stage);
        EXPECT_EQ(want[i].kind, rows[i].kind);
        EXPECT_NE(nullptr, rows[i].function);
    }
}

void _static_init(const std::string &dir)
{
    CHILD_CHECK(chdir(dir.c_str()) == 0);
    {
        std::ofstream ini(dir + "/config.ini");
        ini << "[vtimer]\r\ncapacity=77\r\n";
    }
    SPLX_Lock("left.c", 3);  // the step frees it again
    BS_StaticInit("process.index");
    CHILD_CHECK(std::string(SYSINFO_GetLaunchDir()) == dir);
    CHILD_CHECK(std::string(SPLX_GetOwnerFile()) == "NULL" && SPLX_GetOwnerLine() == 0);
    unsigned capacity = 0;
    CHILD_CHECK(SYSCFG_GetKeyValueAsUint("vtimer", "capacity", &capacity) == 0 && capacity == 77);
    CHILD_CHECK(ReadFile(dir + "/process.index") == "1");
    CHILD_CHECK(ProcessKey_GetIndex() == 0 && std::string(ProcessKey_Get()) == "0");
    {
        std::ofstream counter(dir + "/process.index");
        counter << "41";
    }
    BS_StaticInit("process.index");
    CHILD_CHECK(ProcessKey_GetIndex() == 41 && std::string(ProcessKey_Get()) == "41");

    // Without a counter file name nothing is counted.
    BS_StaticInit(nullptr);
    CHILD_CHECK(ReadFile(dir + "/process.index") == "42");
    CHILD_CHECK(ProcessKey_GetIndex() == 41);
    _child_end();
}

TEST(BsStart, StaticInitReadsTheLaunchDirectory)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    EXPECT_EXIT(_static_init(dir.path()), testing::ExitedWithCode(0), "^$");
}

void _start_console(const std::string &dir)
{
    // No input: the console ends at once, and with it the process.
    if (std::freopen("/dev/null", "r", stdin) == nullptr) _exit(3);
    if (std::freopen((dir + "/out").c_str(), "w", stdout) == nullptr) _exit(4);
    char name[] = "console";
    char text[] = "config-view";
    char *argv[] = {name, text, nullptr};
    BS_StartConsole(2, argv, (dir + "/work").c_str());
}

TEST(BsStart, ConsoleVariantRunsItsTextThenTheConsoleAndEnds)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    EXPECT_EXIT(_start_console(dir.path()), testing::ExitedWithCode(0), "");
    // The console starts in user-view: the command text ran in a buffer of
    // its own, not in the console's runner.
    EXPECT_EQ("user-view>", ReadFile(dir.path() + "/out"));
}

}  // namespace
