/*
 * Keeps a fixed table of named event loops, each run by a thread of its own, and one extra record
 * that stands for the base loop. Creating a poller fills a free slot, makes its loop and starts
 * its thread; deleting one only posts a stop request, after which that thread destroys the loop
 * and frees the slot. POLLER_COMP_Notify wakes a loop, and the loop's own thread then runs the
 * component list. The creation lock guards the slots, while the lists rely on the component mutex.
 */
#include "framework/poller_ins.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/sprintf_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/poller_bs.h"
#include "framework/poller_comp.h"
#include "sys/mypoll_utl.h"
#include "sys/thread_named.h"

#include <cstring>

namespace {

// Kept outside g_ins, so the base poller takes no slot and is neither listed nor saved.
constinit PollerIns g_base_ins{};
constinit PollerIns g_ins[POLLER_INS_MAX]{};
constinit Mutex g_create_lock{};
std::atomic<uint32_t> g_lock_init{0};
constinit PollerComp g_base_runner{};

void _poller_lock_init()
{
    // Two flags are needed: claim picks the one thread that initialises the mutex, g_lock_init
    // tells the others it is ready. With claim alone, a losing thread could lock the mutex before
    // MUTEX_Init had finished.
    static std::atomic<uint32_t> claim{0};
    if (g_lock_init.load() != 0) return;
    uint32_t expected = 0;
    if (claim.compare_exchange_strong(expected, 1)) {
        MUTEX_Init(&g_create_lock);
        g_lock_init.store(1);
        return;
    }
    while (g_lock_init.load() == 0) {}
}

// Runs as a component of the base loop and walks the second list, that of g_base_ins. The outer
// run already holds the component mutex, so this nested run works only because that mutex is
// recursive.
void _poller_comp_run_base(PollerComp *) { _POLLER_COMP_RunList(&g_base_ins.comps); }

// Under the creation lock: the name is cleared by the poller's own thread
// when it ends, so lookups and that clearing must not interleave.
PollerIns *_poller_find_locked(const char *name)
{
    if (name == nullptr) return &g_base_ins;
    if (name[0] == '\0') return nullptr;
    // Names are kept to 15 characters, so a longer name finds the poller
    // that was made under its first 15.
    for (PollerIns &r : g_ins)
        if (r.name[0] != '\0' && std::strncmp(r.name, name, POLLER_NAME_SIZE - 1) == 0) return &r;
    return nullptr;
}

struct InsBlock {
    PollerIns *ins;
};

int _poller_ins_notify(MyPoll *, uint32_t flags, void *arg)
{
    InsBlock b;
    std::memcpy(&b, arg, sizeof(b));
    // Stop is tested first: when both requests arrive in one wake-up, the components are not run.
    if (flags & POLLER_REQ_STOP) return RC_STOP;
    if (flags & POLLER_REQ_RUN_COMP) _POLLER_COMP_RunList(&b.ins->comps);
    return 0;
}

void _poller_ins_thread(void *arg)
{
    InsBlock b;
    std::memcpy(&b, arg, sizeof(b));
    PollerIns *r = b.ins;
    MyPoll_Run(r->poll);
    // Destroying the loop under the creation lock keeps POLLER_INS_Del, which notifies under the
    // same lock, from posting to a loop that is already gone.
    MutexGuard g(&g_create_lock, __FILE_NAME__, __LINE__);
    MyPoll_Destroy(r->poll);
    r->poll = nullptr;
    r->tid = 0;
    r->name[0] = '\0';
}

}  // namespace

int POLLER_Init()
{
    _poller_lock_init();
    POLLER_COMP_Init();
    for (PollerIns &r : g_ins) LIST_Init(&r.comps);
    LIST_Init(&g_base_ins.comps);
    // Stays null if the base loop could not be made; POLLER_COMP_Notify then does nothing.
    g_base_ins.poll = POLLER_BS_Get();
    g_base_runner.callback = _poller_comp_run_base;
    POLLER_BS_AddComp(&g_base_runner);
    return 0;
}

PollerIns *POLLER_Find(const char *name)
{
    _poller_lock_init();
    MutexGuard g(&g_create_lock, __FILE_NAME__, __LINE__);
    return _poller_find_locked(name);
}

PollerIns *POLLER_Get(const char *name)
{
    _poller_lock_init();
    MutexGuard g(&g_create_lock, __FILE_NAME__, __LINE__);
    PollerIns *r = _poller_find_locked(name);
    // Counted under the lock of the lookup, so a deletion cannot check refs between the two. Each
    // successful call needs a POLLER_Put, as a non-zero count blocks POLLER_INS_Del.
    if (r) r->refs.fetch_add(1);
    return r;
}

void POLLER_Put(PollerIns *ins)
{
    if (ins) ins->refs.fetch_sub(1);
}

MyPoll *POLLER_GetMyPoll(PollerIns *ins) { return ins ? ins->poll : nullptr; }

PollerIns *POLLER_Create(const char *name) { return POLLER_INS_Create(name); }

PollerIns *POLLER_GetOrCreate(const char *name)
{
    // The result is ignored because null also means the name exists already; the lookup below
    // settles it. A null name creates nothing and yields the base poller.
    POLLER_INS_Create(name);
    return POLLER_Get(name);
}

PollerIns *POLLER_INS_Create(const char *name)
{
    if (name == nullptr || name[0] == '\0') return nullptr;
    _poller_lock_init();
    MutexGuard g(&g_create_lock, __FILE_NAME__, __LINE__);
    char key[POLLER_NAME_SIZE];
    // Shortened before the lookup: two names that share their first 15 characters are the same
    // poller, and the second creation returns null.
    TXT_Strlcpy(key, name, sizeof(key));
    if (_poller_find_locked(key)) return nullptr;
    PollerIns *r = nullptr;
    for (PollerIns &c : g_ins)
        if (c.name[0] == '\0' && c.poll == nullptr) {
            r = &c;
            break;
        }
    if (r == nullptr) return nullptr;
    std::memcpy(r->name, key, sizeof(key));
    r->poll = MyPoll_Create();
    if (r->poll == nullptr) {
        r->name[0] = '\0';
        return nullptr;
    }
    LIST_Init(&r->comps);
    unsigned char block[THREAD_BLOCK_SIZE] = {};
    InsBlock b{r};
    std::memcpy(block, &b, sizeof(b));
    MyPoll_SetNotifyProcessor(r->poll, _poller_ins_notify, block);
    char tname[THREAD_NAME_SIZE];
    BS_Snprintf(tname, sizeof(tname), "poller.%s", r->name);
    // The thread takes the creation lock only when it ends, so it cannot
    // clear the record before its id is stored here.
    uint32_t tid = ThreadNamed_Create(tname, nullptr, _poller_ins_thread, block);
    // Thread id 0 means failure here, and in the record it means that no thread will clean up.
    if (tid == 0) {
        MyPoll_Destroy(r->poll);
        r->poll = nullptr;
        r->name[0] = '\0';
        return nullptr;
    }
    r->tid = tid;
    return r;
}

int POLLER_INS_Del(PollerIns *ins)
{
    if (ins == nullptr || ins == &g_base_ins) {
        ERR_SET(RC_NO_PERMIT, "POLLER_INS_Del");
        return RC_NO_PERMIT;
    }
    _poller_lock_init();
    MutexGuard g(&g_create_lock, __FILE_NAME__, __LINE__);
    if (ins->refs.load() != 0) {
        EXEC_Print("Someone use the poller\r\n");
        return RC_NO_PERMIT;
    }
    if (ins->tid != 0) {
        // Returning 0 means only that the stop was requested. The name stays taken until the
        // thread ends, so creating it again at once can still fail.
        MyPoll_Notify(ins->poll, POLLER_REQ_STOP);
        return 0;
    }
    // Without a thread, the cleanup that _poller_ins_thread would do happens here.
    if (ins->poll) MyPoll_Destroy(ins->poll);
    ins->poll = nullptr;
    ins->name[0] = '\0';
    return 0;
}

int POLLER_INS_DelByName(const char *name)
{
    // Null is caught here because POLLER_Find would turn it into the base poller.
    PollerIns *r = name ? POLLER_Find(name) : nullptr;
    if (r == nullptr) return RC_NO_SUCH;
    return POLLER_INS_Del(r);
}

// Also returns free slots, whose name is empty.
PollerIns *POLLER_INS_GetByIndex(unsigned index) { return index < POLLER_INS_MAX ? &g_ins[index] : nullptr; }

int POLLER_COMP_Add(PollerIns *ins, PollerComp *node)
{
    if (ins == nullptr) return RC_NULL_PARAM;
    return _POLLER_COMP_Link(&ins->comps, node);
}

int POLLER_COMP_Notify(PollerIns *ins)
{
    if (ins == nullptr || ins->poll == nullptr) return 0;
    return MyPoll_Notify(ins->poll, POLLER_REQ_RUN_COMP);
}

int POLLER_CMD_EnterIns(int argc, char **argv, CmdCtx *)
{
    if (argc < 2) return RC_NULL_PARAM;
    // In the undo form the name is the third word, not the second.
    if (argv[0][0] == 'n') return argc >= 3 ? POLLER_INS_DelByName(argv[2]) : RC_NULL_PARAM;
    if (CmdExp_SaveCheckValue(argv[1]) != 0) return RC_BAD_PARAMS;
    if (POLLER_INS_Create(argv[1]) == nullptr) {
        EXEC_Print("Can't create poller\r\n");
        return RC_ERROR;
    }
    return 0;
}

int POLLER_CMD_Show(int, char **, CmdCtx *)
{
    _poller_lock_init();
    EXEC_Print(" id   name\r\n-----------------------------------------\r\n");
    for (unsigned i = 0; i < POLLER_INS_MAX; i++) {
        char name[POLLER_NAME_SIZE];
        {
            // The lock covers only the copy, not the printing, so pollers may come and go between
            // rows.
            MutexGuard g(&g_create_lock, __FILE_NAME__, __LINE__);
            std::memcpy(name, g_ins[i].name, sizeof(name));
        }
        if (name[0] != '\0') EXEC_Printf(" %-4d %-15s\r\n", static_cast<int>(i), name);
    }
    return 0;
}

int POLLER_CMD_Save(CmdSaveCtx *writer)
{
    _poller_lock_init();
    for (const PollerIns &r : g_ins) {
        char name[POLLER_NAME_SIZE];
        {
            MutexGuard g(&g_create_lock, __FILE_NAME__, __LINE__);
            std::memcpy(name, r.name, sizeof(name));
        }
        // Room for 15 characters doubled, two quotes and the terminator: 33 of 34 bytes.
        char word[2 * POLLER_NAME_SIZE + 2];
        if (name[0] != '\0' && CmdExp_SaveQuote(name, word, sizeof(word)) != nullptr)
            CmdExp_SavePrint(writer, "poller %s", word);
    }
    return 0;
}
