#include "framework/plug_mgr.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/sprintf_utl.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"
#include "framework/cff_utl.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/sysinfo.h"
#include "sys/file_utl.h"

#ifndef OVLY_NO_DLOPEN
#include <dlfcn.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kFile = "plug_mgr.c";
constexpr const char *kCfgName = "plug_config.ini";

// Constant-initialised: modules may ask for the stage or the process key
// before any constructor of this file could have run.
constinit PlugMgr g_mgr{{&g_mgr.link, &g_mgr.link}, 0, 0};
constinit char g_base_dir[FILE_PATH_SIZE] = "";
constinit char g_key[PROCESS_KEY_MAX + 1] = "";
constinit std::atomic<int32_t> g_index{-1};

void _plug_SetStage(PlugMgr *m, uint32_t stage)
{
    std::atomic_ref<uint32_t>(m->stage).store(stage, std::memory_order_release);
}

void _plug_FreeNode(PlugNode *node)
{
    MEM_Free(node->name, kFile, __LINE__);
    MEM_Free(node->path, kFile, __LINE__);
    MEM_Free(node, kFile, __LINE__);
}

// --- the dynamic loader ------------------------------------------------------------

#ifndef OVLY_NO_DLOPEN
// Opens the file behind fd, which has been checked: through /proc so that
// the loader maps that very file, not whatever the path names a moment
// later. Without /proc the path it was checked under is all there is.
void *_plug_LoadFd(int fd, const char *path, const char **why)
{
    char by_fd[48];
    BS_Snprintf(by_fd, sizeof by_fd, "/proc/self/fd/%d", fd);
    void *lib = dlopen(access(by_fd, F_OK) == 0 ? by_fd : path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *e = dlerror();
        *why = e ? e : "unknown error";
    }
    return lib;
}
void _plug_Close(void *lib) { dlclose(lib); }
void *_plug_Sym(void *lib, const char *name) { return dlsym(lib, name); }
#else
// Static builds have no loader: every load fails with the usual message.
void *_plug_LoadFd(int, const char *, const char **why)
{
    *why = "dynamic loading is not supported by this build";
    return nullptr;
}
void _plug_Close(void *) {}
void *_plug_Sym(void *, const char *) { return nullptr; }
#endif

template <typename F>
F _plug_Func(void *lib, const char *name)
{
    return reinterpret_cast<F>(_plug_Sym(lib, name));
}

// A library runs with the daemon's rights from the moment it is opened, so a
// file that someone else could have replaced is never opened: it must be a
// regular file, owned by root or by us, and writable by nobody else.
const char *_plug_CheckLib(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "library file is writable by group or others";
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "library file is owned by another user";
    return nullptr;
}

// The library handle, or null with the reason in *why.
void *_plug_Open(const char *path, const char **why)
{
    // Non-blocking so that a FIFO in the library's place cannot stall
    // start-up before the check refuses it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = std::strerror(errno);
        return nullptr;
    }
    void *lib = nullptr;
    *why = _plug_CheckLib(fd);
    if (!*why) lib = _plug_LoadFd(fd, path, why);
    close(fd);
    return lib;
}

// --- paths -------------------------------------------------------------------------

const char *_plug_BaseDir() { return g_base_dir[0] ? g_base_dir : SYSINFO_GetExePath(); }

// "%s/%s" of the base directory and rel into a PLUG_PATH_SIZE buffer; -24
// when it does not fit (a cut path could name another file).
int _plug_FormPath(char *buf, const char *rel)
{
    // Without a known executable directory the path would point below "/".
    if (!_plug_BaseDir()[0]) {
        buf[0] = '\0';
        return RC_NOT_READY;
    }
    int n = BS_Snprintf(buf, PLUG_PATH_SIZE, "%s/%s", _plug_BaseDir(), rel);
    if (n < 0 || n >= PLUG_PATH_SIZE) {
        buf[0] = '\0';
        return RC_TOO_LONG;
    }
    return 0;
}

struct PlugDirs {
    char conf[PLUG_PATH_SIZE];
    char save[PLUG_PATH_SIZE];
};

int _plug_GetDirs(Cff *cff, const char *section, PlugDirs *d)
{
    const char *conf = CFF_GetPropAsStringDft(cff, section, "conf_path", "");
    const char *save = CFF_GetPropAsStringDft(cff, section, "save_path", conf);
    int rc = _plug_FormPath(d->conf, conf);
    if (rc == 0) rc = _plug_FormPath(d->save, save);
    return rc;
}

// --- the list ----------------------------------------------------------------------

PlugNode *_plug_NodeOf(PlugLink *l) { return reinterpret_cast<PlugNode *>(l); }

void _plug_LinkHead(PlugMgr *m, PlugNode *node)
{
    PlugLink *head = &m->link;
    node->link.next = head->next;
    node->link.prev = head;
    head->next->prev = &node->link;
    head->next = &node->link;
    node->owner = m;
    ++m->count;
}

void _plug_Unlink(PlugMgr *m, PlugNode *node)
{
    node->link.prev->next = node->link.next;
    node->link.next->prev = node->link.prev;
    node->link.next = node->link.prev = nullptr;
    --m->count;
}

// --- one plug-in -------------------------------------------------------------------

// Loads the plug-in of one section; the new node, or null when it was not
// loaded (the reason is printed).
PlugNode *_plug_LoadOne(PlugMgr *m, Cff *cff, const char *section)
{
    const char *file = nullptr;
    if (CFF_GetPropAsString(cff, section, "file", &file) != 0 || !file) return nullptr;

    char lib_path[PLUG_PATH_SIZE];
    PlugDirs dirs;
    int rc = _plug_FormPath(lib_path, file);
    if (rc == 0) rc = _plug_GetDirs(cff, section, &dirs);
    if (rc != 0) {
        std::printf(" Failed to load %s, error info: %s \r\n", file,
                    rc == RC_TOO_LONG ? "path too long" : "executable directory unknown");
        return nullptr;
    }
    if (PlugMgr_Find(m, section)) {
        std::printf(" This plugin has been loaded!\r\n");
        return nullptr;
    }

    auto *node = static_cast<PlugNode *>(MEM_Malloc(sizeof(PlugNode), kFile, __LINE__));
    if (!node) {
        ERR_SET(RC_NO_MEMORY, section);
        return nullptr;
    }
    *node = PlugNode{};
    node->name = TXT_Strdup(section);
    node->path = TXT_Strdup(lib_path);
    if (!node->name || !node->path) {
        ERR_SET(RC_NO_MEMORY, section);
        _plug_FreeNode(node);
        return nullptr;
    }

    const char *why = nullptr;
    node->lib = _plug_Open(lib_path, &why);
    if (!node->lib) {
        std::printf(" Failed to load %s, error info: %s \r\n", lib_path, why);
        _plug_FreeNode(node);
        return nullptr;
    }
    auto entry = _plug_Func<PlugEntryFunc>(node->lib, "PLUG_Entry");
    if (entry) entry(node->lib, PLUG_REASON_ATTACH, nullptr);

    auto main_fn = _plug_Func<PlugMainFunc>(node->lib, "PlugMain");
    if (main_fn && main_fn(lib_path, dirs.conf, dirs.save) != 0) {
        std::printf(" Failed to init.\r\n");
        if (entry) entry(node->lib, PLUG_REASON_DETACH, nullptr);
        _plug_Close(node->lib);
        _plug_FreeNode(node);
        return nullptr;
    }
    _plug_LinkHead(m, node);
    return node;
}

void _plug_RegFile(const PlugNode *node, const PlugDirs *d, const char *name)
{
    char path[PLUG_PATH_SIZE];
    if (BS_Snprintf(path, sizeof path, "%s/%s", d->conf, name) >= PLUG_PATH_SIZE) return;
    if (FILE_IsFileExist(path)) CMD_CFG_RegCmdFile(path, node->lib, d->save);
}

void _plug_UnRegFile(const PlugDirs *d, const char *name)
{
    char path[PLUG_PATH_SIZE];
    if (BS_Snprintf(path, sizeof path, "%s/%s", d->conf, name) >= PLUG_PATH_SIZE) return;
    if (FILE_IsFileExist(path)) CMD_CFG_UnRegCmdFile(path, d->save);
}

// The saved file of the save directory, else the default ("config.dft" for
// "config.cfg") of the configuration directory.
void _plug_Replay(const PlugDirs *d, const char *name)
{
    char path[PLUG_PATH_SIZE];
    int n = BS_Snprintf(path, sizeof path, "%s/%s", d->save, name);
    if (n >= PLUG_PATH_SIZE || !FILE_IsFileExist(path)) {
        char dft[PLUG_PATH_SIZE];
        TXT_Strlcpy(dft, name, sizeof dft - 4);
        FILE_SetExtName(dft, "dft");
        n = BS_Snprintf(path, sizeof path, "%s/%s", d->conf, dft);
        if (n >= PLUG_PATH_SIZE || !FILE_IsFileExist(path)) return;
    }
    CMD_MNG_CmdRestoreByFile(0, path);
}

void _plug_CallStage(PlugNode *node, Cff *cff, int stage)
{
    auto fn = _plug_Func<PlugStageFunc>(node->lib, "Plug_Stage");
    if (!fn) return;
    PlugCtx ctx{cff, node->name, node};
    int rc = fn(stage, &ctx);
    if (rc < 0) std::fprintf(stderr, "%s stage %d error %d \r\n", node->name, stage, rc);
}

// What happens for one plug-in before its Plug_Stage call of the same number.
void _plug_StageStep(PlugNode *node, Cff *cff, int stage)
{
    PlugDirs d;
    if (_plug_GetDirs(cff, node->name, &d) != 0) return;
    switch (stage) {
    case 3: _plug_RegFile(node, &d, "cmd0.lst"); break;
    case 5: _plug_RegFile(node, &d, "cmd.lst"); break;
    case 7: _plug_Replay(&d, "config0.cfg"); break;
    case 9: _plug_Replay(&d, "config.cfg"); break;
    default: break;
    }
}

int _plug_LoadMarked(Cff *cff, const char *section, void *user)
{
    if (CFF_GetPropAsIntDft(cff, section, "load", 0) != 0) _plug_LoadOne(static_cast<PlugMgr *>(user), cff, section);
    return 0;
}

Cff *_plug_OpenCfg(const char *path) { return path ? CFF_Open(path, CFF_FLAG_READONLY) : nullptr; }

}  // namespace

// --- the manager -------------------------------------------------------------------

void PlugMgr_Init(PlugMgr *m)
{
    m->link.next = m->link.prev = &m->link;
    m->count = 0;
    _plug_SetStage(m, 0);
}

PlugNode *PlugMgr_Find(PlugMgr *m, const char *name)
{
    if (!m || !name) return nullptr;
    for (PlugLink *l = m->link.prev; l != &m->link; l = l->prev) {
        PlugNode *node = _plug_NodeOf(l);
        if (std::strcmp(node->name, name) == 0) return node;
    }
    return nullptr;
}

int PlugMgr_LoadByCfgFile(PlugMgr *m, const char *path)
{
    Cff *cff = _plug_OpenCfg(path);
    if (!cff) {
        return ERR_FAIL(RC_CANNOT_OPEN, path, kFile);
    }
    // Only the plug-ins this file loads go through its stages; any loaded
    // before (older, so further from the head) have had theirs.
    PlugLink *older = m->link.next;

    _plug_SetStage(m, 1);
    // A walk rather than name-to-next lookups: two sections of one name
    // would send those round in a circle.
    CFF_WalkSection(cff, _plug_LoadMarked, m);
    for (int n = 1; n <= PLUG_STAGE_LAST; ++n) {
        _plug_SetStage(m, static_cast<uint32_t>(n));
        for (PlugLink *l = older->prev; l != &m->link; l = l->prev) _plug_StageStep(_plug_NodeOf(l), cff, n);
        for (PlugLink *l = older->prev; l != &m->link; l = l->prev) _plug_CallStage(_plug_NodeOf(l), cff, n);
    }
    CFF_Close(cff);
    return 0;
}

int PlugMgr_LoadManual(PlugMgr *m, const char *path, const char *name)
{
    if (!m || !name) return RC_NULL_PARAM;
    if (PlugMgr_Find(m, name)) return 0;
    Cff *cff = _plug_OpenCfg(path);
    if (!cff) {
        return ERR_FAIL(RC_ERROR, path, kFile);
    }
    if (PlugNode *node = _plug_LoadOne(m, cff, name)) {
        for (int n = 1; n <= PLUG_STAGE_LAST; ++n) {
            _plug_StageStep(node, cff, n);
            _plug_CallStage(node, cff, n);
        }
    }
    CFF_Close(cff);
    return 0;
}

int PlugMgr_Unload(PlugMgr *m, const char *path, const char *name)
{
    PlugNode *node = PlugMgr_Find(m, name);
    if (!node) {
        return ERR_FAIL(RC_NOT_FOUND, name, kFile);
    }
    Cff *cff = _plug_OpenCfg(path);
    if (!cff) {
        return ERR_FAIL(RC_CANNOT_OPEN, path, kFile);
    }
    if (CFF_GetPropAsIntDft(cff, name, "hot_remove", 0) == 0) {
        EXEC_Print("Not support hot remove \r\n");
        CFF_Close(cff);
        return ERR_FAIL(RC_NOT_SUPPORT, name, kFile);
    }
    _plug_CallStage(node, cff, 12);
    _plug_CallStage(node, cff, 13);
    PlugDirs d;
    if (_plug_GetDirs(cff, name, &d) == 0) {
        _plug_UnRegFile(&d, "cmd.lst");
        _plug_UnRegFile(&d, "cmd0.lst");
    }
    _plug_CallStage(node, cff, 14);

    _plug_Unlink(m, node);
    if (auto entry = _plug_Func<PlugEntryFunc>(node->lib, "PLUG_Entry")) entry(node->lib, PLUG_REASON_DETACH, nullptr);
    _plug_Close(node->lib);
    _plug_FreeNode(node);
    CFF_Close(cff);
    return 0;
}

const char *PlugMgr_GetSavePath(const PlugCtx *plug)
{
    if (!plug || !plug->cfg || !plug->name) return nullptr;
    const char *v = nullptr;
    if (CFF_GetPropAsString(plug->cfg, plug->name, "save_path", &v) == 0 && v) return v;
    if (CFF_GetPropAsString(plug->cfg, plug->name, "conf_path", &v) == 0 && v) return v;
    return nullptr;
}

int PlugMgr_CanLoad()
{
#ifndef OVLY_NO_DLOPEN
    return 1;
#else
    return 0;
#endif
}

void PlugMgr_SetBaseDir(const char *dir) { TXT_Strlcpy(g_base_dir, dir ? dir : "", sizeof g_base_dir); }

const char *PlugMgr_GetBaseDir() { return _plug_BaseDir(); }

// --- the process's manager ----------------------------------------------------------

namespace {
// "plug_config.ini" of the work directory; start-up has made the
// executable's directory the working directory by now.
const char *_plugct_CfgPath(char *buf, size_t size) { return SYSINFO_JoinWorkDir(buf, size, kCfgName); }
}  // namespace

int PLUGCT_InitFrom(const char *path)
{
    PlugMgr_Init(&g_mgr);
    return PlugMgr_LoadByCfgFile(&g_mgr, path);
}

int PLUGCT_Init()
{
    char path[FILE_PATH_SIZE];
    return PLUGCT_InitFrom(_plugct_CfgPath(path, sizeof path));
}

PlugMgr *PLUGCT_GetMgr() { return &g_mgr; }

uint32_t PLUGCT_GetLoadStage() { return std::atomic_ref<uint32_t>(g_mgr.stage).load(std::memory_order_acquire); }

void PLUGCT_SetLoadStage(uint32_t stage) { _plug_SetStage(&g_mgr, stage); }

extern "C" int PLUGCT_LoadPlug(int argc, char **argv, CmdCtx *)
{
    if (argc < 3) return RC_ERROR;
    char path[FILE_PATH_SIZE];
    const char *cfg = _plugct_CfgPath(path, sizeof path);
    // The word names a section of the plug-in settings, not a file: a path
    // typed there, or a name the file does not hold, would load nothing
    // without a word.
    if (!PlugMgr_Find(&g_mgr, argv[2])) {
        Cff *cff = _plug_OpenCfg(cfg);
        const char *file = nullptr;
        const bool listed = cff && CFF_GetPropAsString(cff, argv[2], "file", &file) == 0 && file && file[0];
        if (cff) CFF_Close(cff);
        if (!cff) {
            EXEC_Printf(" Can't read %s: no plug-in is set up to load.\r\n", cfg ? cfg : kCfgName);
            return RC_CANNOT_OPEN;
        }
        if (!listed) {
            EXEC_Printf(
                " No plug-in %s in %s: load plugin takes the name of a section there that has a file= line.\r\n",
                argv[2], cfg);
            return RC_NOT_FOUND;
        }
    }
    PlugMgr_LoadManual(&g_mgr, cfg, argv[2]);
    return 0;
}

extern "C" int PLUGCT_ShowPlug(int, char **, CmdCtx *)
{
    EXEC_Print("plug_name        filename \r\n");
    EXEC_Print("-------------------------------------------------\r\n");
    for (PlugLink *l = g_mgr.link.prev; l != &g_mgr.link; l = l->prev) {
        const PlugNode *node = _plug_NodeOf(l);
        EXEC_Printf("%-16s %s \r\n", node->name, node->path);
    }
    return 0;
}

// --- the process key ----------------------------------------------------------------

void ProcessKey_Set(const char *text) { TXT_Strlcpy(g_key, text ? text : "", sizeof g_key); }

const char *ProcessKey_Get() { return g_key; }

void ProcessKey_SetIndex(int32_t index) { g_index.store(index, std::memory_order_relaxed); }

int32_t ProcessKey_GetIndex() { return g_index.load(std::memory_order_relaxed); }

extern "C" int ProcessKey_ShowStatus(int, char **, CmdCtx *)
{
    EXEC_Printf(" process key: %s\r\n", g_key);
    EXEC_Printf(" process index: %d\r\n", ProcessKey_GetIndex());
    return 0;
}
