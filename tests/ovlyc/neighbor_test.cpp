// Neighbours and the hosts file section, and neighbour networks as learned
// routes.
#include "ovlyc/ovlyc_neighbor.h"
#include "ovlyc/ovlyc_route.h"

#include "../framework/capture.h"
#include "common/temp_dir.h"

#include "framework/syscfg_bs.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "sys/hosts_utl.h"
#include "sys/ipcmd_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the neighbour list with its generated hosts file section, and the neighbour networks that
// become learned routes. The Neighbors fixture points the hosts path at a temporary file, fills
// the list and compares the file byte for byte. NeighborNets passes binary entries to
// OVLYC_NEIP_Update and reads the route table back as sorted text, while _record takes the place
// of the system command runner. List, hosts path, routes and runner are process-wide, so both
// fixtures reset them before and after each test.
uint32_t A(const char *t) { return inet_addr(t); }

// Binary mode keeps every byte as stored. A file that cannot be opened reads as an empty string,
// so this cannot tell a missing file from an empty one.
std::string Read(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Neighbors : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        // The handmade.v line stands outside any markers, yet its .v ending makes the rewrite
        // remove it; the other two lines must survive in their order.
        hosts_ = dir_.Write("hosts", "127.0.0.1\tlocalhost\n203.0.113.77 handmade.v\n::1 ip6-localhost\n");
        ASSERT_EQ(HOSTS_SetPath(hosts_.c_str()), 0);
        OVLYC_NEIGHBOR_Reset();
    }
    void TearDown() override
    {
        OVLYC_NEIGHBOR_Reset();
        HOSTS_SetPath(nullptr);
    }
    TempDir dir_{"neighbor"};
    std::string hosts_;
};

TEST_F(Neighbors, NamesThatMayReachTheHostsFile)
{
    // The longest accepted name has 23 characters, and the row with 24 fails. A blank or tab would
    // add a second host name to the line, a newline a whole new entry, and # would turn the rest
    // into a comment.
    const std::pair<const char *, int> rows[] = {
        {"pc", 1},
        {"pc-2_a.b", 1},
        {"A", 1},
        {"abcdefghijklmnopqrstuvw", 1},
        {"", 0},
        {"-pc", 0},
        {".pc", 0},
        {"abcdefghijklmnopqrstuvwx", 0},
        {"x www.bank", 0},
        {"x\twww", 0},
        {"pc#comment", 0},
        {"pc\n1.2.3.4 evil", 0},
        {"caf\xc3\xa9", 0},
        {"pc/../x", 0},
    };
    for (auto [name, ok] : rows) EXPECT_EQ(ovlyc_neighbor_name_ok(name), ok) << name;
}

TEST_F(Neighbors, HostsSectionIsRewrittenWholeAndOnlyWhenItChanges)
{
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.11"), A("203.0.113.11"), "pc"), 0);
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.12"), A("203.0.113.12"), "pc"), 0);
    // A bad name does not fail the call: the neighbour is kept and only its name is dropped.
    for (const char *bad : {"x www.bank.example y", "tab\tname", "a#b", "-lead"})
        ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.13"), A("203.0.113.13"), bad), 0);
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.14"), A("203.0.113.14"), ""), 0);
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.15"), 0, "noaddr"), 0);
    // Two pc, four with bad names, one unnamed and one without an overlay address make 8; the four
    // that share the same addresses are not merged.
    ASSERT_EQ(OVLYC_NEIGHBOR_Count(), 8u);
    OvlycNeighbor second;
    ASSERT_EQ(OVLYC_NEIGHBOR_Get(1, &second), 0);
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the dash is left open, and the expected file below takes it from second.name.
    ASSERT_EQ(std::string(second.name).rfind("pc-", 0), 0u) << second.name;
    EXPECT_GT(std::strlen(second.name), 3u);

    ASSERT_EQ(_ovlyc_neighbor_update_hosts(), 0);
    // Only two of the eight neighbours get a line, since an entry needs both a name and an
    // address.
    const std::string want = "127.0.0.1\tlocalhost\n::1 ip6-localhost\n# begin generate .v\n203.0.113.11 pc.v\n"
                             "203.0.113.12 " +
                             std::string(second.name) + ".v\n# end generate .v\n";
    EXPECT_EQ(Read(hosts_), want);

    // The same list again: the second pc keeps its name, not a byte is
    // written, the file is the same file.
    OVLYC_NEIGHBOR_Clear();
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.11"), A("203.0.113.11"), "pc"), 0);
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.12"), A("203.0.113.12"), "pc"), 0);
    OvlycNeighbor again;
    ASSERT_EQ(OVLYC_NEIGHBOR_Get(1, &again), 0);
    EXPECT_STREQ(again.name, second.name);
    struct stat before {};
    ASSERT_EQ(stat(hosts_.c_str(), &before), 0);
    ASSERT_EQ(_ovlyc_neighbor_update_hosts(), 0);
    struct stat after {};
    ASSERT_EQ(stat(hosts_.c_str(), &after), 0);
    // A new inode would show a file replaced by rename, a new modification time one rewritten in
    // place; both must stay the same.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // A 23-character name leaves no room for a number: the second is
    // known by its address alone.
    OVLYC_NEIGHBOR_Clear();
    const char *longest = "abcdefghijklmnopqrstuvw";
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.11"), A("203.0.113.11"), longest), 0);
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.12"), A("203.0.113.12"), longest), 0);
    ASSERT_EQ(OVLYC_NEIGHBOR_Get(1, &again), 0);
    EXPECT_STREQ(again.name, "");

    // An empty list leaves only the markers; a missing file is made as a
    // hosts file is, one in a missing directory cannot be.
    OVLYC_NEIGHBOR_Clear();
    ASSERT_EQ(_ovlyc_neighbor_update_hosts(), 0);
    EXPECT_EQ(Read(hosts_), "127.0.0.1\tlocalhost\n::1 ip6-localhost\n# begin generate .v\n# end generate .v\n");
    ASSERT_EQ(HOSTS_SetPath(dir_.File("missing").c_str()), 0);
    EXPECT_EQ(_ovlyc_neighbor_update_hosts(), 0);
    EXPECT_EQ(Read(dir_.File("missing")), "# begin generate .v\n# end generate .v\n");
    struct stat st {};
    ASSERT_EQ(stat(dir_.File("missing").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. Other users' processes resolve
    // names through a hosts file, so it must be readable by all.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(HOSTS_SetPath(dir_.File("no/such").c_str()), 0);
    EXPECT_LT(_ovlyc_neighbor_update_hosts(), 0);
    // Read would return an empty string here either way, so access is what shows that the failed
    // update left no file.
    EXPECT_NE(access(dir_.File("no/such").c_str(), F_OK), 0);
}

TEST_F(Neighbors, TheHostsPathComesFromConfigIni)
{
    const std::string mine = dir_.File("private_hosts");
    dir_.Write("config.ini", "[ovlyc]\nhosts_path=" + mine + "\n");
    ASSERT_EQ(SYSCFG_Open(dir_.path().c_str()), 0);
    ASSERT_EQ(OVLYC_NEIGHBOR_Init(), 0);
    char path[512];
    EXPECT_EQ(std::string(HOSTS_GetPath(path, sizeof(path))), mine);
    // Closing the configuration takes hosts_path away, so the second Init below runs without the
    // key.
    SYSCFG_Close();
    OVLYC_RouteSetRelearn(nullptr);
    // Without the key the file stays the default.
    ASSERT_EQ(HOSTS_SetPath(nullptr), 0);
    ASSERT_EQ(OVLYC_NEIGHBOR_Init(), 0);
    EXPECT_EQ(std::string(HOSTS_GetPath(path, sizeof(path))), "/etc/hosts");
    OVLYC_RouteSetRelearn(nullptr);
}

TEST_F(Neighbors, ShowListsByAddressWhenTheNameWasDropped)
{
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.11"), A("203.0.113.11"), "pc"), 0);
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.13"), A("203.0.113.13"), "x y"), 0);
    // With overlay address 0 this neighbour is counted but gets no row in the output.
    ASSERT_EQ(OVLYC_NEIGHBOR_Add(A("198.51.100.15"), 0, "hidden"), 0);
    CapturedChannel out;
    OVLYC_CMD_ShowNeighbor(0, nullptr, nullptr);
    EXPECT_EQ(out.Take(), " PublicIP        IP              Hostname \r\n-------------------------------------- \r\n"
                          " 198.51.100.11   203.0.113.11    pc \r\n"
                          " 198.51.100.13   203.0.113.13    \r\n");
    // A version other than 0 and a filled list come first, so the zeros below can only be the work
    // of the reset.
    OVLYC_NEIGHBOR_SetInfoVer(7);
    OVLYC_NEIGHBOR_Reset();
    EXPECT_EQ(OVLYC_NEIGHBOR_GetInfoVer(), 0u);
    EXPECT_EQ(OVLYC_NEIGHBOR_Count(), 0u);
}

// Commands pile up here across calls, so a test clears the list just before the step it wants to
// watch.
std::vector<std::string> g_cmds;
int _record(const char *cmd)
{
    g_cmds.emplace_back(cmd);
    return 0;
}

// 12-byte entries as the server sends them.
std::vector<uint8_t> Entries(std::initializer_list<std::tuple<const char *, uint8_t, const char *>> list)
{
    std::vector<uint8_t> b;
    for (auto [net, prefix, hop] : list) {
        uint8_t e[12] = {};
        const uint32_t n = A(net), h = A(hop);
        std::memcpy(e, &n, 4);
        e[4] = prefix;
        std::memcpy(e + 8, &h, 4);
        b.insert(b.end(), e, e + 12);
    }
    return b;
}

std::vector<std::string> Routes()
{
    std::vector<std::string> v;
    OVLYC_RouteWalk(
        [](const OvlycRoute *r, void *u) {
            // inet_ntoa reuses one static buffer, so each result is copied into a string before
            // the next call overwrites it.
            const std::string net = inet_ntoa(in_addr{r->network});
            const std::string hop = inet_ntoa(in_addr{r->next_hop});
            char buf[80];
            snprintf(buf, sizeof(buf), "%s/%u>%s%s", net.c_str(), OVLYC_RoutePrefixLen(r->mask), hop.c_str(),
                     (r->flags & OVLYC_ROUTE_F_STATIC) ? " static" : "");
            static_cast<std::vector<std::string> *>(u)->push_back(buf);
            return 0;
        },
        &v);
    std::sort(v.begin(), v.end());
    return v;
}

class NeighborNets : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OVLYC_RouteInit(), 0);
        OVLYC_RouteClear();
        prev_ = OS_SetCmdRunner(_record);
        ASSERT_EQ(OVLYC_NEIP_Init(), 0);
        OVLYC_NEIP_Clear();
    }
    void TearDown() override
    {
        // The recorder comes off last, so any command issued while networks and routes are cleared
        // reaches _record and not the system.
        OVLYC_NEIP_Clear();
        OVLYC_RouteSetRelearn(nullptr);
        OVLYC_RouteClear();
        OS_SetCmdRunner(prev_);
    }
    OsCmdRunner prev_ = nullptr;
};

TEST_F(NeighborNets, UpdatesDiffIntoLearnedRoutes)
{
    const auto two = Entries({{"10.8.0.0", 16, "203.0.113.21"}, {"10.9.0.0", 24, "203.0.113.22"}});
    ASSERT_EQ(OVLYC_NEIP_Update(5, two.data(), 2), 0);
    EXPECT_EQ(OVLYC_NEIP_GetVersion(), 5u);
    const std::vector<std::string> learned = {"10.8.0.0/16>203.0.113.21", "10.9.0.0/24>203.0.113.22"};
    EXPECT_EQ(Routes(), learned);
    // The same networks again: no route is touched.
    OVLYC_RouteAddStatic(A("10.9.0.0"), A("255.255.255.0"), A("203.0.113.99"));
    g_cmds.clear();
    // The table shows one route per network: the static one hides the learned route to
    // 203.0.113.22.
    const std::vector<std::string> with_static = {"10.8.0.0/16>203.0.113.21", "10.9.0.0/24>203.0.113.99 static"};
    ASSERT_EQ(Routes(), with_static);
    ASSERT_EQ(OVLYC_NEIP_Update(6, two.data(), 2), 0);
    EXPECT_EQ(Routes(), with_static);
    EXPECT_TRUE(g_cmds.empty());
    // 10.8/16 dropped: only its learned route goes; the static route stays.
    const auto one = Entries({{"10.9.0.0", 24, "203.0.113.22"}});
    // The list is given whole each time, so a network missing from it counts as withdrawn.
    ASSERT_EQ(OVLYC_NEIP_Update(7, one.data(), 1), 0);
    EXPECT_EQ(Routes(), (std::vector<std::string>{"10.9.0.0/24>203.0.113.99 static"}));
    EXPECT_EQ(OVLYC_NEIP_Count(), 1u);
    // Deleting the static route puts the learned one back.
    OVLYC_RouteDelStatic(A("10.9.0.0"), A("255.255.255.0"));
    // The next hop .22 comes from the neighbour networks, which kept the entry while the static
    // route covered it.
    EXPECT_EQ(Routes(), (std::vector<std::string>{"10.9.0.0/24>203.0.113.22"}));
    // A count of 0 changes only the version; a next hop change moves the route.
    ASSERT_EQ(OVLYC_NEIP_Update(8, nullptr, 0), 0);
    EXPECT_EQ(OVLYC_NEIP_GetVersion(), 8u);
    EXPECT_EQ(Routes(), (std::vector<std::string>{"10.9.0.0/24>203.0.113.22"}));
    const auto moved = Entries({{"10.9.0.0", 24, "203.0.113.23"}, {"0.0.0.0", 8, "203.0.113.1"}});
    ASSERT_EQ(OVLYC_NEIP_Update(9, moved.data(), 2), 0);
    EXPECT_EQ(Routes(), (std::vector<std::string>{"10.9.0.0/24>203.0.113.23"}));
    // A reset removes every learned route.
    OVLYC_NEIP_Clear();
    EXPECT_TRUE(Routes().empty());
    EXPECT_EQ(OVLYC_NEIP_GetVersion(), 0u);
}

}  // namespace
