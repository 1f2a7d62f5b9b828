// The shell command texts of the address, link, MTU and route changes:
// first through a replaced runner (exact texts, outcomes, fallback), then
// through the real shell with stand-in ip/ifconfig/iptables first on PATH.
// Nothing here touches the machine's network.
#include "common/temp_dir.h"
#include "sys/ipcmd_utl.h"
#include "sys/route_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The result is in network byte order, the form s_addr holds, so it can be passed on without
// htonl. The text must be a valid dotted quad, because the result of inet_pton is not looked at.
uint32_t _ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The replaced runner: records each command and answers from a queue of
// results (0 once the queue is empty).
std::vector<std::string> g_cmds;
// Values are taken from the front, one for each command run, so {-1, 0} makes the first command
// fail to start and the second one succeed.
std::deque<int> g_results;

// The runner is a plain function pointer with no user argument, which is why the record and the
// queue are globals. The text is copied into the vector, so the caller's buffer may go away after
// the call.
int _fake_runner(const char *cmd)
{
    g_cmds.emplace_back(cmd);
    if (g_results.empty()) return 0;
    int r = g_results.front();
    g_results.pop_front();
    return r;
}

// Swaps the runner for the length of one test. OS_SetCmdRunner hands back the runner it replaces,
// and that one is put back in TearDown so that later tests in the same process do not meet the
// fake.
class NetCmd : public ::testing::Test {
protected:
    // Both globals outlive a test, so a leftover result from the queue of an earlier one would be
    // handed to the first command here.
    void SetUp() override
    {
        g_cmds.clear();
        g_results.clear();
        prev_ = OS_SetCmdRunner(_fake_runner);
    }
    void TearDown() override { OS_SetCmdRunner(prev_); }
    OsCmdRunner prev_ = nullptr;
};

// Each operation must run exactly one command, with the text matched to the byte.
TEST_F(NetCmd, ExactCommandTexts)
{
    struct Case {
        const char *name;
        int (*run)();
        const char *text;
    } cases[] = {
        {"addip /24", [] { return _os_ipcmd_AddIP("tun0", _ip("10.1.2.3"), _ip("255.255.255.0"), 0); },
         "ip addr add 10.1.2.3/24 dev tun0"},
        {"addip mask with a hole", [] { return _os_ipcmd_AddIP("tun0", _ip("10.1.2.3"), _ip("255.0.255.0"), 0); },
         "ip addr add 10.1.2.3/8 dev tun0"},
        {"addip /32", [] { return _os_ipcmd_AddIP("ovly.0", _ip("10.1.2.3"), _ip("255.255.255.255"), 0); },
         "ip addr add 10.1.2.3/32 dev ovly.0"},
        {"addip /0", [] { return _os_ipcmd_AddIP("tun0", _ip("10.1.2.3"), 0, 0); }, "ip addr add 10.1.2.3/0 dev tun0"},
        {"addip peer", [] { return _os_ipcmd_AddIP("tun0", _ip("10.1.2.3"), _ip("255.255.0.0"), _ip("10.1.2.4")); },
         "ip addr add 10.1.2.3 peer 10.1.2.4/16 dev tun0"},
        {"delip", [] { return _os_ipcmd_DelIP("tun0", _ip("172.16.0.9"), 12); }, "ip addr del 172.16.0.9/12 dev tun0"},
        {"mtu", [] { return _os_ipcmd_SetMtu("tun_a-1", 1400); }, "ip link set mtu 1400 dev tun_a-1"},
        {"up", [] { return _os_ipcmd_link_updown("tun0", 1); }, "ip link set tun0 up"},
        {"up any non-zero", [] { return _os_ipcmd_link_updown("tun0", 7); }, "ip link set tun0 up"},
        {"down", [] { return _os_ipcmd_link_updown("tun0", 0); }, "ip link set tun0 down"},
        {"route add", [] { return _os_routecmd_Add(_ip("10.0.0.0"), 8, _ip("10.1.2.3")); },
         "ip route add 10.0.0.0/8 via  10.1.2.3"},
        {"route del", [] { return _os_routecmd_Del(_ip("192.168.100.0"), 24); }, "ip route del 192.168.100.0/24"},
        {"set dns", [] { return _os_ipcmd_SetDns("Wi-Fi", _ip("8.8.4.4")); },
         "networksetup -setdnsservers Wi-Fi 8.8.4.4"},
        {"del dns", [] { return _os_ipcmd_DelDns("Ethernet"); }, "networksetup -setdnsservers Ethernet empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so the count of one below covers this case alone.
        g_cmds.clear();
        EXPECT_EQ(c.run(), 0);
        // A fatal check, because the next line reads element 0 and must not do so on an empty
        // vector.
        ASSERT_EQ(g_cmds.size(), 1u);
        EXPECT_EQ(g_cmds[0], c.text);
    }
    // Adding a DNS server is refused with RC_NOT_SUPPORT even when name and address are well
    // formed.
    EXPECT_EQ(_os_ipcmd_AddDns("Wi-Fi", _ip("8.8.8.8")), RC_NOT_SUPPORT);
}

// Address and link changes tell two failures apart: -1 from the runner means no shell was started,
// and any other value means a command was tried. Only the first leads to the ifconfig text.
TEST_F(NetCmd, IfconfigOnlyWhenTheShellCannotStart)
{
    struct Case {
        const char *name;
        int (*run)();
        const char *fallback;
    } cases[] = {
        {"addip", [] { return _os_ipcmd_AddIP("tun0", _ip("10.1.2.3"), _ip("255.255.255.0"), 0); },
         "ifconfig tun0 10.1.2.3 netmask 255.255.255.0"},
        {"addip peer", [] { return _os_ipcmd_AddIP("tun0", _ip("10.1.2.3"), _ip("255.255.255.0"), _ip("10.1.2.4")); },
         "ifconfig tun0 10.1.2.3 netmask 255.255.255.0 pointopoint 10.1.2.4"},
        {"delip", [] { return _os_ipcmd_DelIP("tun0", _ip("10.1.2.3"), 24); }, "ifconfig tun0 0.0.0.0"},
        {"mtu", [] { return _os_ipcmd_SetMtu("tun0", 1280); }, "ifconfig tun0 mtu 1280"},
        {"up", [] { return _os_ipcmd_link_updown("tun0", 1); }, "ifconfig tun0 up"},
        {"down", [] { return _os_ipcmd_link_updown("tun0", 0); }, "ifconfig tun0 down"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The shell ran but the command failed: done, no fallback.
        g_cmds.clear();
        // 256 is the wait status of exit code 1 (1 << 8). The queue is empty after it, so a
        // wrongly tried fallback would get 0 and show up only in the command count.
        g_results = {256};
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(g_cmds.size(), 1u);
        // The shell could not start: the ifconfig form runs.
        g_cmds.clear();
        // The -1 goes to the ip command and the 0 to the ifconfig one, which then decides the
        // result.
        g_results = {-1, 0};
        EXPECT_EQ(c.run(), 0);
        ASSERT_EQ(g_cmds.size(), 2u);
        EXPECT_EQ(g_cmds[1], c.fallback);
        // Neither could run.
        g_cmds.clear();
        g_results = {-1, -1};
        // Cleared first, so the file name checked below must come from this failure and not from
        // an earlier case.
        ERR_Clear();
        EXPECT_EQ(c.run(), -1);
        EXPECT_EQ(g_cmds.size(), 2u);
        EXPECT_STREQ(ERR_GetFile(), "ipcmd_utl");
    }
    // One more double failure outside the loop, to check that the error record also names the
    // function that failed.
    g_results = {-1, -1};
    _os_ipcmd_SetMtu("tun0", 1280);
    EXPECT_STREQ(ERR_GetRecord()->function, "_os_ipcmd_SetMtu");
}

// Routes are stricter than addresses: whatever is not 0 becomes -1, and no second command is
// tried.
TEST_F(NetCmd, RouteCommandsNeedExitStatusZeroAndHaveNoFallback)
{
    // As wait statuses these are exit code 1, a shell that did not start, death by signal 1, and
    // exit code 127, which a shell gives for a command it cannot find.
    for (int r : {256, -1, 1, 127 << 8}) {
        SCOPED_TRACE(r);
        g_cmds.clear();
        g_results = {r};
        ERR_Clear();
        EXPECT_EQ(_os_routecmd_Add(_ip("10.0.0.0"), 8, _ip("10.1.2.3")), -1);
        EXPECT_EQ(g_cmds.size(), 1u);
        EXPECT_STREQ(ERR_GetFile(), "route_utl");
        EXPECT_STREQ(ERR_GetRecord()->function, "_os_routecmd_Add");
        // The queue was used up by the add, so it needs a new value; an empty queue would answer 0
        // and the delete would succeed.
        g_results = {r};
        EXPECT_EQ(_os_routecmd_Del(_ip("10.0.0.0"), 8), -1);
    }
    g_results = {0};
    EXPECT_EQ(_os_routecmd_Del(_ip("10.0.0.0"), 8), 0);
}

// Names end up inside a shell command line, so they are checked before any text reaches the
// runner.
TEST_F(NetCmd, InvalidDeviceNamesRunNothing)
{
    // Covers an empty name, a leading dash that would read as an option, blanks, shell characters,
    // quotes, a slash, a newline, bytes outside ASCII, and a name of 16 letters, one more than the
    // 15 that are accepted.
    const char *bad[] = {"",    "-x",     "a b",  "tun0;reboot", "$(id)",      "tun`id`", "abcdefghijklmnop",
                         "a/b", "tun0\n", "t\"0", "t'0",         "tun\xc3\xa9"};
    for (const char *name : bad) {
        SCOPED_TRACE(name);
        ERR_Clear();
        EXPECT_EQ(OS_IsValidIfName(name), 0);
        EXPECT_EQ(_os_ipcmd_AddIP(name, _ip("10.1.2.3"), _ip("255.255.255.0"), 0), RC_BAD_PARAMS);
        EXPECT_EQ(ERR_GetCode(), RC_BAD_PARAMS);
        EXPECT_EQ(_os_ipcmd_DelIP(name, _ip("10.1.2.3"), 24), RC_BAD_PARAMS);
        EXPECT_EQ(_os_ipcmd_SetMtu(name, 1400), RC_BAD_PARAMS);
        EXPECT_EQ(_os_ipcmd_link_updown(name, 1), RC_BAD_PARAMS);
        // The name of 16 letters is too long for a device but not for a DNS service, so the two
        // calls below do not apply to it. A service name of 64 letters is refused after the loop.
        if (std::strlen(name) > 15) continue;  // service names may be longer
        EXPECT_EQ(_os_ipcmd_SetDns(name, _ip("8.8.8.8")), RC_BAD_PARAMS);
        EXPECT_EQ(_os_ipcmd_DelDns(name), RC_BAD_PARAMS);
    }
    EXPECT_EQ(_os_ipcmd_DelDns(std::string(64, 'a').c_str()), RC_BAD_PARAMS);
    EXPECT_EQ(OS_IsValidIfName(nullptr), 0);
    EXPECT_EQ(_os_ipcmd_SetMtu(nullptr, 1400), RC_BAD_PARAMS);
    // Nothing has cleared the record since SetUp, so this covers every call made in the test.
    EXPECT_TRUE(g_cmds.empty());

    // The first name has 15 letters, the longest length accepted. A lone digit and dots, dashes
    // and underscores inside a name are fine too.
    for (const char *good : {"abcdefghijklmno", "a.b-c_D9", "t", "0"}) EXPECT_EQ(OS_IsValidIfName(good), 1) << good;
}

// Stand-in commands in a temporary directory put first on PATH; each one
// appends its name and arguments, joined by '|', to a log and exits with
// the status found in the file "status" (0 when there is none).
class StandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        log_ = dir_ + "/log";
        for (const char *tool : {"ip", "ifconfig", "iptables"}) {
            std::string path = dir_ + "/" + tool;
            std::ofstream f(path);
            // Quoting "$@" keeps the argument borders, so the log shows how the shell split the
            // command. The directory is written between single quotes, so its path must not
            // contain one.
            f << "#!/bin/sh\n"
              << "{ printf '%s' " << tool << "; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; } >> '" << log_
              << "'\n"
              << "[ -f '" << dir_ << "/status' ] && exit \"$(cat '" << dir_ << "/status')\"\n"
              << "exit 0\n";
            // Closed here so that the whole script is on disk before a shell reads it.
            f.close();
            ASSERT_EQ(chmod(path.c_str(), 0700), 0);
        }
        const char *old = getenv("PATH");
        old_path_ = old ? old : "";
        // The old PATH stays behind the new directory, because the scripts themselves still need
        // cat.
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
        OS_SetCmdRunner(nullptr);  // the real shell
    }
    void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
    // Reading also deletes the log, so each call returns only the commands run since the call
    // before. With no log file the stream fails to open and the result is empty.
    std::vector<std::string> Log()
    {
        std::vector<std::string> lines;
        std::ifstream f(log_);
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        std::remove(log_.c_str());
        return lines;
    }
    // The temporary stream closes at the end of the statement, so the status is on disk before the
    // next command runs.
    void SetStatus(int s) { std::ofstream(dir_ + "/status") << s << "\n"; }

    TempDir tmp_{"ovly_netcfg"};
    std::string dir_, log_, old_path_;
};

TEST_F(StandIn, CommandsReachTheStandInsWithTheirArguments)
{
    EXPECT_EQ(_os_ipcmd_AddIP("tun0", _ip("10.1.2.3"), _ip("255.255.255.0"), 0), 0);
    EXPECT_EQ(_os_ipcmd_AddIP("tun0", _ip("10.1.2.3"), _ip("255.255.255.0"), _ip("10.1.2.1")), 0);
    EXPECT_EQ(_os_ipcmd_SetMtu("tun0", 1400), 0);
    EXPECT_EQ(_os_ipcmd_link_updown("tun0", 1), 0);
    EXPECT_EQ(_os_ipcmd_DelIP("tun0", _ip("10.1.2.3"), 24), 0);
    EXPECT_EQ(_os_routecmd_Add(_ip("10.0.0.0"), 8, _ip("10.1.2.3")), 0);
    EXPECT_EQ(_os_routecmd_Del(_ip("10.0.0.0"), 8), 0);
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "ip|addr|add|10.1.2.3/24|dev|tun0",
                         "ip|addr|add|10.1.2.3|peer|10.1.2.1/24|dev|tun0",
                         "ip|link|set|mtu|1400|dev|tun0",
                         "ip|link|set|tun0|up",
                         "ip|addr|del|10.1.2.3/24|dev|tun0",
                         "ip|route|add|10.0.0.0/8|via|10.1.2.3",
                         "ip|route|del|10.0.0.0/8",
                     }));
}

TEST_F(StandIn, FailingCommandsCountOnlyForRoutes)
{
    // Exit code 2 reaches the caller as a non-zero status other than -1, so address and link
    // changes return 0 while route changes return -1.
    SetStatus(2);
    // The device does not exist, the command fails, the shell ran: done.
    EXPECT_EQ(_os_ipcmd_SetMtu("nosuchdev0", 1400), 0);
    EXPECT_EQ(_os_ipcmd_AddIP("nosuchdev0", _ip("10.1.2.3"), _ip("255.255.255.0"), 0), 0);
    EXPECT_EQ(_os_routecmd_Add(_ip("10.0.0.0"), 8, _ip("10.1.2.3")), -1);
    EXPECT_EQ(_os_routecmd_Del(_ip("10.0.0.0"), 8), -1);
    // No ifconfig: the shell always started.
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "ip|link|set|mtu|1400|dev|nosuchdev0",
                         "ip|addr|add|10.1.2.3/24|dev|nosuchdev0",
                         "ip|route|add|10.0.0.0/8|via|10.1.2.3",
                         "ip|route|del|10.0.0.0/8",
                     }));
    // The log was emptied by the read above, so an empty one now shows that the refused name
    // started no command.
    EXPECT_EQ(_os_ipcmd_link_updown("bad name", 1), RC_BAD_PARAMS);
    EXPECT_TRUE(Log().empty());
}

}  // namespace
