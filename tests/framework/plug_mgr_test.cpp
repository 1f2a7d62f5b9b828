/*
 * Drives the plug-in manager with real shared libraries, copied from one test plug-in into a
 * scratch base directory. A test usually opens the copy first and hangs an observer on it; the
 * manager's later load then reaches that same instance, and entry calls, stages and commands
 * arrive as a list of strings in the order they happened. Refusals are checked through the printed
 * message, the node count and the stage reached. Later tests cover removal, manual loading and the
 * process-wide manager, which the fixture does not clean up, and the last one covers the process
 * key.
 */
#include "framework/plug_mgr.h"

#include "common/temp_dir.h"
#include "base/err_utl.h"
#include "framework/cff_utl.h"
#include "framework/cmd_exp.h"
#include "framework/cmd_exp_run.h"
#include "framework/sysinfo.h"
#include "sys/file_utl.h"
#include "capture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

namespace {

// A missing view counts as a missing command, so this can be asked before any command has been
// registered.
bool HasCmd(const char *word)
{
    CmdView *v = cmdexp_GetView(CMD_EXP_GetRoot(), "user-view");
    return v && cmdexp_MatchWord(0, &v->root, word) != nullptr;
}

// One copy of the test plug-in, opened by the test itself so that it can see
// what the manager does to that same instance.
struct OpenLib {
    void *handle = nullptr;
    std::vector<std::string> *events = nullptr;
    PlugMgr *mgr = nullptr;
};

void Observe(const char *event, void *user)
{
    auto *lib = static_cast<OpenLib *>(user);
    std::string e = event;
    // The command tree is looked at inside the callback because it changes between stages; looked
    // up after the load it would show only the final state. A stage 3 event becomes, for example,
    // "stage 3 alpha @3 +zero -one". Other events are kept as they come.
    if (e.rfind("stage ", 0) == 0) {
        // What the plug-in's command files have put into the tree by now,
        // and the manager's own stage.
        e += " @" + std::to_string(lib->mgr->stage);
        e += HasCmd("plugzero") ? " +zero" : " -zero";
        e += HasCmd("plugone") ? " +one" : " -one";
    }
    lib->events->push_back(e);
}

using SetObserver = void (*)(void (*)(const char *, void *), void *);

class Plug : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CMD_EXP_Init(), 0);
        ASSERT_TRUE(tmp_.ok());
        base_ = tmp_.path();
        PlugMgr_SetBaseDir(base_.c_str());
        PlugMgr_Init(&mgr_);
        cfg_ = base_ + "/conf_dft/plug_config.ini";
    }

    void TearDown() override
    {
        // The tests' event lists are gone by now.
        for (OpenLib &l : libs_) {
            auto set = reinterpret_cast<SetObserver>(dlsym(l.handle, "TestPlug_SetObserver"));
            if (set) set(nullptr, nullptr);
        }
        // Whatever a test left loaded goes, so no node or command outlives it.
        std::string all;
        // The list is circular with the manager's own link as its head, so the walk ends on coming
        // back to it. The cast from link to node relies on the link being the node's first member.
        for (PlugLink *l = mgr_.link.next; l != &mgr_.link; l = l->next) {
            all += "[" + std::string(reinterpret_cast<PlugNode *>(l)->name) + "]\nhot_remove=1\n";
        }
        // Removal is allowed only if the section in the given file says so. This file grants it to
        // every loaded plug-in, whatever the test's own configuration said, so even a plug-in
        // marked as not removable can go.
        if (!all.empty()) {
            Write("conf_dft/cleanup.ini", all);
            const std::string path = base_ + "/conf_dft/cleanup.ini";
            CapturedChannel out;
            // The first node is taken afresh in each round, since unloading frees the previous
            // one. A failed unload leaves the function, so the loop cannot spin on it.
            while (mgr_.count) {
                PlugNode *n = reinterpret_cast<PlugNode *>(mgr_.link.next);
                ASSERT_EQ(PlugMgr_Unload(&mgr_, path.c_str(), n->name), 0);
            }
        }
        // The tests' own handles close last. Until then they keep the libraries mapped, including
        // the functions used above to remove the observers.
        for (OpenLib &l : libs_) dlclose(l.handle);
        PlugMgr_SetBaseDir(nullptr);
    }

    void Write(const std::string &rel, const std::string &text)
    {
        const std::string path = base_ + "/" + rel;
        FILE_MakeDirs(path.c_str());
        ASSERT_EQ(FILE_WriteFile(path.c_str(), text.data(), text.size()), 0) << path;
    }

    // Copies the built plug-in to lib/<name>.so under the base directory.
    std::string Install(const std::string &name, mode_t mode = 0755)
    {
        const std::string rel = "lib/" + name + ".so";
        const std::string path = base_ + "/" + rel;
        FILE_MakeDirs(path.c_str());
        EXPECT_EQ(FILE_CopyTo(TEST_PLUG_LIB, path.c_str()), 0);
        // The mode is set explicitly after the copy so that neither the umask nor the source
        // file's mode decides it, as the manager judges the library by these bits.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    // Opens an installed copy and starts collecting its events.
    OpenLib &Watch(const std::string &path, std::vector<std::string> *events)
    {
        OpenLib l;
        l.handle = dlopen(path.c_str(), RTLD_NOW);
        EXPECT_NE(l.handle, nullptr) << dlerror();
        l.events = events;
        l.mgr = &mgr_;
        libs_.push_back(l);
        // The observer gets the address of the list's element, not of the local, which is gone
        // when this returns.
        OpenLib &kept = libs_.back();
        auto set = reinterpret_cast<SetObserver>(dlsym(kept.handle, "TestPlug_SetObserver"));
        EXPECT_NE(set, nullptr);
        if (set) set(Observe, &kept);
        return kept;
    }

    // The result is a global of the library, so it has to be set before the load that calls
    // PlugMain.
    void SetMainResult(const OpenLib &l, int rc)
    {
        auto set = reinterpret_cast<void (*)(int)>(dlsym(l.handle, "TestPlug_SetMainResult"));
        ASSERT_NE(set, nullptr);
        set(rc);
    }

    // The command files of a plug-in whose conf_path is plug/<name>.
    void WriteCmdFiles(const std::string &name)
    {
        // This file's command shows up by stage 3 and the one from cmd.lst by stage 5, which lets
        // the stage events tell when each file was read.
        Write("plug/" + name + "/cmd0.lst", "cmd, user-view, plugzero %STRING<1-64>, TestPlug_Zero\r\n");
        Write("plug/" + name + "/cmd.lst", "cmd, user-view, plugone %STRING<1-64>, TestPlug_One\r\n");
    }

    // Failed loads are reported on standard output, which is captured even when the caller does
    // not ask for it. Errors from stages go to standard error and are left to the caller.
    int Load(std::string *out = nullptr)
    {
        testing::internal::CaptureStdout();
        int rc = PlugMgr_LoadByCfgFile(&mgr_, cfg_.c_str());
        std::string text = testing::internal::GetCapturedStdout();
        if (out) *out = text;
        return rc;
    }

    TempDir tmp_{"plug_mgr_test"};
    std::string base_;
    std::string cfg_;
    PlugMgr mgr_;
    std::list<OpenLib> libs_;  // stable addresses: the observers point at them
};

// Removal is allowed by default here. The paths are relative and are resolved against the base
// directory by the manager.
std::string Section(const std::string &name, int load, int hot_remove = 1)
{
    return "[" + name + "]\nload=" + std::to_string(load) + "\nfile=lib/" + name + ".so\nconf_path=plug/" + name +
           "\nsave_path=save/" + name + "\nhot_remove=" + std::to_string(hot_remove) + "\n";
}

TEST_F(Plug, StartupRunsElevenStagesWithCommandFilesAtTheirPoints)
{
    if (!PlugMgr_CanLoad()) GTEST_SKIP() << "built without dynamic loading";
    std::vector<std::string> ev;
    const std::string lib = Install("alpha");
    Watch(lib, &ev);
    WriteCmdFiles("alpha");
    // config0 from the save directory; config.cfg has no saved file, so the
    // default of the configuration directory stands in for it.
    Write("save/alpha/config0.cfg", "plugzero cfg0\r\n");
    // The saved config0.cfg exists, so this default must not run. Its argument would show up in
    // the event list if it did.
    Write("plug/alpha/config0.dft", "plugzero not-this\r\n");
    Write("plug/alpha/config.dft", "plugone dft\r\n");
    Write("conf_dft/plug_config.ini", Section("alpha", 1));

    testing::internal::CaptureStderr();
    ASSERT_EQ(Load(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // The test plug-in fails stage 4 every time. The failure is printed, the load still returns 0
    // and the stages after it follow as usual.
    EXPECT_EQ(err, "alpha stage 4 error -3 \r\n");
    EXPECT_EQ(mgr_.stage, 11u);
    EXPECT_EQ(mgr_.count, 1u);

    // The list fixes the whole order: the config0 commands run between stages 6 and 7, the config
    // commands between 8 and 9. The paths passed to PlugMain already have the base directory in
    // front.
    const std::vector<std::string> want = {
        "entry 0",
        "main " + lib + "|" + base_ + "/plug/alpha|" + base_ + "/save/alpha",
        "stage 1 alpha @1 -zero -one",
        "stage 2 alpha @2 -zero -one",
        "stage 3 alpha @3 +zero -one",
        "stage 4 alpha @4 +zero -one",
        "stage 5 alpha @5 +zero +one",
        "stage 6 alpha @6 +zero +one",
        "cmd zero cfg0",
        "stage 7 alpha @7 +zero +one",
        "stage 8 alpha @8 +zero +one",
        "cmd one dft",
        "stage 9 alpha @9 +zero +one",
        "stage 10 alpha @10 +zero +one",
        "stage 11 alpha @11 +zero +one",
    };
    EXPECT_EQ(ev, want);

    // The registered handlers are the library's own.
    CmdView *v = cmdexp_GetView(CMD_EXP_GetRoot(), "user-view");
    CmdNode *zero = cmdexp_MatchWord(0, &v->root, "plugzero");
    ASSERT_NE(zero, nullptr);
    ev.clear();
    // The event arrives through the observer of the watched copy, which shows that the command is
    // bound to a function inside that very instance.
    CmdExp_DoCmdGlobal("plugzero by-hand");
    EXPECT_EQ(ev, std::vector<std::string>{"cmd zero by-hand"});

    // Hot removal: stages 12 to 14 around the unregistering, then detach.
    ev.clear();
    ASSERT_EQ(PlugMgr_Unload(&mgr_, cfg_.c_str(), "alpha"), 0);
    // The plug-in is told stages 12 to 14 while the manager's own stage stays at 11. The commands
    // are still there in stage 13 and gone by 14, so a plug-in has two calls in which they can
    // still be used.
    const std::vector<std::string> gone = {
        "stage 12 alpha @11 +zero +one",
        "stage 13 alpha @11 +zero +one",
        "stage 14 alpha @11 -zero -one",
        "entry 3",
    };
    EXPECT_EQ(ev, gone);
    EXPECT_EQ(mgr_.count, 0u);
    EXPECT_EQ(mgr_.stage, 11u);
    EXPECT_EQ(PlugMgr_Unload(&mgr_, cfg_.c_str(), "alpha"), RC_NOT_FOUND);
}

TEST_F(Plug, SavedConfigurationWinsOverTheDefault)
{
    if (!PlugMgr_CanLoad()) GTEST_SKIP() << "built without dynamic loading";
    std::vector<std::string> ev;
    Watch(Install("alpha"), &ev);
    WriteCmdFiles("alpha");
    // No saved config0: its default; a saved config.cfg beats config.dft.
    Write("plug/alpha/config0.dft", "plugzero dft0\r\n");
    Write("save/alpha/config.cfg", "plugone saved\r\nplugone again\r\n");
    Write("plug/alpha/config.dft", "plugone not-this\r\n");
    Write("conf_dft/plug_config.ini", Section("alpha", 1));
    testing::internal::CaptureStderr();
    ASSERT_EQ(Load(), 0);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> cmds;
    // Only the commands matter here, and they must keep the order of the lines in the saved file.
    for (const std::string &e : ev) {
        if (e.rfind("cmd ", 0) == 0) cmds.push_back(e);
    }
    EXPECT_EQ(cmds, (std::vector<std::string>{"cmd zero dft0", "cmd one saved", "cmd one again"}));
}

TEST_F(Plug, PluginsGoThroughEachStageTogetherInLoadOrder)
{
    if (!PlugMgr_CanLoad()) GTEST_SKIP() << "built without dynamic loading";
    std::vector<std::string> ev;
    // Both copies report into one vector, so the list shows how their stages interleave. No
    // command files are written, as both would register the same words.
    Watch(Install("beta"), &ev);
    Watch(Install("alpha"), &ev);
    Install("gamma");
    // File order, not name order; a section not marked for loading stays out.
    Write("conf_dft/plug_config.ini", Section("beta", 1) + Section("gamma", 0) + Section("alpha", 2));
    testing::internal::CaptureStderr();
    ASSERT_EQ(Load(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mgr_.count, 2u);
    std::vector<std::string> stages;
    for (const std::string &e : ev) {
        if (e.rfind("stage ", 0) == 0) stages.push_back(e.substr(0, e.find(" @")));
    }
    // Two plug-ins times eleven stages. Stage 3, for instance, is at positions 4 and 5, first beta
    // and then alpha, as in the file.
    ASSERT_EQ(stages.size(), 22u);
    for (int n = 1; n <= 11; ++n) {
        EXPECT_EQ(stages[2 * (n - 1)], "stage " + std::to_string(n) + " beta");
        EXPECT_EQ(stages[2 * (n - 1) + 1], "stage " + std::to_string(n) + " alpha");
    }
    EXPECT_EQ(PlugMgr_Find(&mgr_, "gamma"), nullptr);
}

TEST_F(Plug, GroupOrOtherWritableLibraryIsRefused)
{
    std::vector<std::string> ev;
    struct Case {
        mode_t mode;
        const char *why;
    };
    // The first mode adds write permission for the group, the second for others; either alone is
    // enough to refuse. The message is the same in a build without the dynamic loader, so the file
    // is judged before loading is tried, and this part needs no skip.
    for (const Case &c : {Case{0775, "writable by group or others"}, Case{0757, "writable by group or others"}}) {
        const std::string lib = Install("alpha", c.mode);
        Write("conf_dft/plug_config.ini", Section("alpha", 1));
        std::string out;
        ASSERT_EQ(Load(&out), 0);
        EXPECT_EQ(out, " Failed to load " + lib + ", error info: library file is " + std::string(c.why) + " \r\n");
        EXPECT_EQ(mgr_.count, 0u);
        EXPECT_EQ(mgr_.stage, 11u);  // the stages still run, for nobody
    }
    // A link is judged by the file it leads to.
    const std::string target = Install("target", 0775);
    // The link and its target have different names, so the message also shows that the configured
    // path is reported, not the one it resolves to.
    ASSERT_EQ(symlink(target.c_str(), (base_ + "/lib/link.so").c_str()), 0);
    Write("conf_dft/plug_config.ini", Section("link", 1));
    std::string out;
    ASSERT_EQ(Load(&out), 0);
    EXPECT_EQ(out, " Failed to load " + base_ +
                       "/lib/link.so, error info: library file is writable by group or others \r\n");
    if (!PlugMgr_CanLoad()) return;
    // Its code never ran: a watching copy sees nothing.
    const std::string lib = Install("alpha", 0775);
    chmod(lib.c_str(), 0755);
    Watch(lib, &ev);
    // The mode goes back before the load, so the manager meets a writable file while the test's
    // own copy is already open and watching. An empty list then means that not even the entry
    // function was called.
    chmod(lib.c_str(), 0775);
    ASSERT_EQ(Load(), 0);
    EXPECT_TRUE(ev.empty());
}

TEST_F(Plug, LibraryOfAnotherUserIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    const std::string lib = Install("alpha");
    // A group of -1 leaves the group as it is. The mode stays 0755, so the owner is the only
    // ground for refusal.
    ASSERT_EQ(chown(lib.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    Write("conf_dft/plug_config.ini", Section("alpha", 1));
    std::string out;
    ASSERT_EQ(Load(&out), 0);
    EXPECT_EQ(out, " Failed to load " + lib + ", error info: library file is owned by another user \r\n");
    EXPECT_EQ(mgr_.count, 0u);
}

TEST_F(Plug, LoaderFailuresLeaveNoNode)
{
    // A missing library and a file that is no library: the loader's own text.
    Write("lib/bad.so", "not an ELF file\n");
    // The mode has no write bit for group or others, so the file passes that check and is refused
    // for its content.
    chmod((base_ + "/lib/bad.so").c_str(), 0644);
    // Neither a FIFO (whose open must not stall start-up) nor a directory.
    ASSERT_EQ(mkfifo((base_ + "/lib/fifo.so").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((base_ + "/lib/dir.so").c_str(), 0700), 0);
    Write("conf_dft/plug_config.ini",
          Section("missing", 1) + Section("bad", 1) + "[nofile]\nload=1\n" + Section("fifo", 1) + Section("dir", 1));
    std::string out;
    ASSERT_EQ(Load(&out), 0);
    // For these two the text comes from the manager and is compared in full. For the missing and
    // the bad library only the start is compared, since the rest is worded by the loader.
    for (const char *name : {"fifo", "dir"}) {
        EXPECT_NE(out.find(" Failed to load " + base_ + "/lib/" + name + ".so, error info: not a regular file \r\n"),
                  std::string::npos)
            << out;
    }
    EXPECT_NE(out.find(" Failed to load " + base_ + "/lib/missing.so, error info: "), std::string::npos) << out;
    EXPECT_NE(out.find(" Failed to load " + base_ + "/lib/bad.so, error info: "), std::string::npos) << out;
    EXPECT_EQ(out.find("nofile"), std::string::npos) << out;  // no "file": skipped in silence
    EXPECT_EQ(mgr_.count, 0u);
    EXPECT_EQ(mgr_.stage, 11u);
}

TEST_F(Plug, WithoutLoaderEveryLoadFailsAndTheStagesStillRun)
{
    if (PlugMgr_CanLoad()) GTEST_SKIP() << "this build has the dynamic loader";
    const std::string lib = Install("alpha");
    Write("conf_dft/plug_config.ini", Section("alpha", 1));
    std::string out;
    ASSERT_EQ(Load(&out), 0);
    EXPECT_EQ(out, " Failed to load " + lib + ", error info: dynamic loading is not supported by this build \r\n");
    EXPECT_EQ(mgr_.count, 0u);
    EXPECT_EQ(mgr_.stage, 11u);
}

TEST_F(Plug, RefusingPlugMainIsUndone)
{
    if (!PlugMgr_CanLoad()) GTEST_SKIP() << "built without dynamic loading";
    std::vector<std::string> ev;
    OpenLib &l = Watch(Install("alpha"), &ev);
    // Any result but 0 counts as a refusal in this test's sense: the library gets its detach call
    // at once, no stage runs and no command file is registered.
    SetMainResult(l, 5);
    WriteCmdFiles("alpha");
    Write("conf_dft/plug_config.ini", Section("alpha", 1));
    std::string out;
    ASSERT_EQ(Load(&out), 0);
    EXPECT_EQ(out, " Failed to init.\r\n");
    // Exactly entry, main and detach. A stage event here would mean that the node had stayed in
    // the list.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], "entry 0");
    EXPECT_EQ(ev[1].rfind("main ", 0), 0u);
    EXPECT_EQ(ev[2], "entry 3");
    EXPECT_EQ(mgr_.count, 0u);
    EXPECT_FALSE(HasCmd("plugzero"));
}

TEST_F(Plug, MissingConfigFileLeavesStageZero)
{
    ERR_Clear();
    EXPECT_EQ(PlugMgr_LoadByCfgFile(&mgr_, cfg_.c_str()), RC_CANNOT_OPEN);
    EXPECT_EQ(ERR_GetCode(), RC_CANNOT_OPEN);
    // A file that cannot be opened stops everything before the first stage, unlike an empty one,
    // which goes through all eleven with no plug-ins.
    EXPECT_EQ(mgr_.stage, 0u);
    EXPECT_EQ(PlugMgr_LoadManual(&mgr_, cfg_.c_str(), "alpha"), RC_ERROR);
    // An empty file is processed: the stage ends at 11.
    Write("conf_dft/plug_config.ini", "");
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(mgr_.stage, 11u);
}

TEST_F(Plug, ManualLoadRunsStagesForThatPluginOnly)
{
    if (!PlugMgr_CanLoad()) GTEST_SKIP() << "built without dynamic loading";
    std::vector<std::string> ev;
    Watch(Install("alpha"), &ev);
    WriteCmdFiles("alpha");
    Write("conf_dft/plug_config.ini", Section("alpha", 0));
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(mgr_.count, 0u);  // load=0: not at start-up
    EXPECT_TRUE(ev.empty());

    // Starting the manager afresh loses nothing because no plug-in is loaded yet, as the count
    // above shows.
    PlugMgr_Init(&mgr_);  // back to stage 0: a manual load leaves the stage alone
    testing::internal::CaptureStderr();
    ASSERT_EQ(PlugMgr_LoadManual(&mgr_, cfg_.c_str(), "alpha"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mgr_.count, 1u);
    EXPECT_EQ(mgr_.stage, 0u);
    // Entry, main and eleven stages. No saved or default configuration was written, so no command
    // events fall in between, and stage n is found at position n + 1.
    ASSERT_EQ(ev.size(), 13u);
    // The commands are registered at the same points as during start-up, while the manager's own
    // stage reads 0 all along.
    EXPECT_EQ(ev[4], "stage 3 alpha @0 +zero -one");
    EXPECT_EQ(ev[12], "stage 11 alpha @0 +zero +one");

    // Loaded already: 0 at once, the file is not even opened.
    ev.clear();
    EXPECT_EQ(PlugMgr_LoadManual(&mgr_, "/nonexistent/plug_config.ini", "alpha"), 0);
    EXPECT_TRUE(ev.empty());
    // A name without a section loads nothing.
    EXPECT_EQ(PlugMgr_LoadManual(&mgr_, cfg_.c_str(), "nosuch"), 0);
    EXPECT_EQ(mgr_.count, 1u);
}

TEST_F(Plug, DuplicateSectionIsLoadedOnce)
{
    if (!PlugMgr_CanLoad()) GTEST_SKIP() << "built without dynamic loading";
    Install("alpha");
    Write("conf_dft/plug_config.ini", Section("alpha", 1) + Section("alpha", 1));
    std::string out;
    testing::internal::CaptureStderr();
    ASSERT_EQ(Load(&out), 0);
    testing::internal::GetCapturedStderr();
    // The second section is reported and skipped without failing the load.
    EXPECT_EQ(out, " This plugin has been loaded!\r\n");
    EXPECT_EQ(mgr_.count, 1u);
}

TEST_F(Plug, HotRemoveNeedsTheSectionsConsent)
{
    if (!PlugMgr_CanLoad()) GTEST_SKIP() << "built without dynamic loading";
    std::vector<std::string> ev;
    Watch(Install("alpha"), &ev);
    WriteCmdFiles("alpha");
    Write("conf_dft/plug_config.ini", Section("alpha", 1, 0));
    testing::internal::CaptureStderr();
    ASSERT_EQ(Load(), 0);
    testing::internal::GetCapturedStderr();
    ev.clear();
    {
        CapturedChannel out;
        ERR_Clear();
        EXPECT_EQ(PlugMgr_Unload(&mgr_, cfg_.c_str(), "alpha"), RC_NOT_SUPPORT);
        EXPECT_EQ(out.Take(), "Not support hot remove \r\n");
        EXPECT_EQ(ERR_GetCode(), RC_NOT_SUPPORT);
    }
    // The refusal comes before stage 12, so the plug-in hears nothing and keeps its commands.
    EXPECT_TRUE(ev.empty());
    EXPECT_EQ(mgr_.count, 1u);
    EXPECT_TRUE(HasCmd("plugone"));
    // Without the key at all: the same answer.
    Write("conf_dft/plug_config.ini", "[alpha]\nfile=lib/alpha.so\n");
    CapturedChannel out;
    EXPECT_EQ(PlugMgr_Unload(&mgr_, cfg_.c_str(), "alpha"), RC_NOT_SUPPORT);
    EXPECT_EQ(out.Take(), "Not support hot remove \r\n");
    EXPECT_EQ(PlugMgr_Unload(&mgr_, (base_ + "/none.ini").c_str(), "alpha"), RC_CANNOT_OPEN);
}

TEST_F(Plug, SavePathFallsBackToConfPath)
{
    Cff *cff = CFF_OpenText("[a]\nconf_path=plug/a\nsave_path=save/a\n[b]\nconf_path=plug/b\n[c]\nfile=x\n", 0);
    ASSERT_NE(cff, nullptr);
    // The three sections take the fallbacks in turn: a has its own save path, b falls back to its
    // conf path, and c has neither and gives null. The values come back as written, without the
    // base directory.
    PlugCtx a{cff, "a", nullptr}, b{cff, "b", nullptr}, c{cff, "c", nullptr};
    EXPECT_STREQ(PlugMgr_GetSavePath(&a), "save/a");
    EXPECT_STREQ(PlugMgr_GetSavePath(&b), "plug/b");
    EXPECT_EQ(PlugMgr_GetSavePath(&c), nullptr);
    CFF_Close(cff);
}

TEST_F(Plug, ProcessManagerListsPluginsOldestFirst)
{
    if (!PlugMgr_CanLoad()) GTEST_SKIP() << "built without dynamic loading";
    Install("beta");
    Install("alpha");
    Write("conf_dft/plug_config.ini", Section("beta", 1) + Section("alpha", 0));
    // The process's manager reads the file of the work directory.
    SYSINFO_SetWorkDir((base_ + "/conf_dft").c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(PLUGCT_Init(), 0);
    EXPECT_EQ(PLUGCT_GetLoadStage(), 11u);
    EXPECT_EQ(PLUGCT_GetMgr()->count, 1u);
    char *load[] = {const_cast<char *>("load"), const_cast<char *>("plugin"), const_cast<char *>("alpha")};
    // The plug-in's name is the third word. This section has load=0, so alpha was left out at
    // start-up and now joins the list behind beta.
    EXPECT_EQ(PLUGCT_LoadPlug(3, load, nullptr), 0);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    SYSINFO_SetWorkDir("conf_dft");
    {
        CapturedChannel out;
        EXPECT_EQ(PLUGCT_ShowPlug(0, nullptr, nullptr), 0);
        EXPECT_EQ(out.Take(), "plug_name        filename \r\n"
                              "-------------------------------------------------\r\n"
                              "beta             " +
                                  base_ +
                                  "/lib/beta.so \r\n"
                                  "alpha            " +
                                  base_ + "/lib/alpha.so \r\n");
        // These plug-ins belong to the process's manager and not to the fixture's, so the
        // tear-down would not remove them.
        for (const char *name : {"alpha", "beta"}) EXPECT_EQ(PlugMgr_Unload(PLUGCT_GetMgr(), cfg_.c_str(), name), 0);
        EXPECT_EQ(PLUGCT_ShowPlug(0, nullptr, nullptr), 0);
        EXPECT_EQ(out.Take(), "plug_name        filename \r\n"
                              "-------------------------------------------------\r\n");
    }
    char *too_few[] = {const_cast<char *>("load"), const_cast<char *>("plugin")};
    EXPECT_EQ(PLUGCT_LoadPlug(2, too_few, nullptr), RC_ERROR);
    // The stage is kept for the whole process, so it is put back for whatever runs next.
    PLUGCT_SetLoadStage(0);
    EXPECT_EQ(PLUGCT_GetLoadStage(), 0u);
}

TEST(ProcessKey, KeepsKeyAndIndex)
{
    // The old key is copied into a string, because the calls below replace the stored one.
    const std::string old_key = ProcessKey_Get();
    const int32_t old_index = ProcessKey_GetIndex();

    ProcessKey_Set("12");
    ProcessKey_SetIndex(12);
    EXPECT_STREQ(ProcessKey_Get(), "12");
    EXPECT_EQ(ProcessKey_GetIndex(), 12);
    {
        CapturedChannel out;
        EXPECT_EQ(ProcessKey_ShowStatus(0, nullptr, nullptr), 0);
        EXPECT_EQ(out.Take(), " process key: 12\r\n process index: 12\r\n");
    }
    const std::string longer(300, 'k');
    ProcessKey_Set(longer.c_str());
    // A key that is too long is cut to the limit rather than refused, and a null one below gives
    // an empty key.
    EXPECT_EQ(std::string(ProcessKey_Get()), longer.substr(0, PROCESS_KEY_MAX));
    ProcessKey_Set(nullptr);
    EXPECT_STREQ(ProcessKey_Get(), "");
    // The index is kept apart from the key: emptying the key did not touch it, and it takes
    // negative values.
    ProcessKey_SetIndex(-1);
    {
        CapturedChannel out;
        ProcessKey_ShowStatus(0, nullptr, nullptr);
        EXPECT_EQ(out.Take(), " process key: \r\n process index: -1\r\n");
    }
    ProcessKey_Set(old_key.c_str());
    ProcessKey_SetIndex(old_index);
}

}  // namespace
