#include "framework/mem_bs.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_lib.h"
#include "framework/exec_utl.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr const char *kFile = "mem_bs.c";
constexpr uint32_t kLargeLimit = 1073741824u;  // the upper size of class 25
constexpr int kSlotsPerPage = 32;
constexpr int kPagesPerClass = MEMDEBUG_LINES / kSlotsPerPage;
constexpr uint8_t kInUse = 0x80;
constexpr uint8_t kClassMask = 0x1f;

// One source-line slot. The file is the latest allocating file of the slot;
// show commands read both fields without the lock.
struct Slot {
    std::atomic<uint32_t> count;
    std::atomic<const char *> file;
};
struct Page {
    Slot slots[kSlotsPerPage];
};

// Pages are made on first use and kept for the whole process, so a reader
// that saw a page pointer may use it without further care. Zero at load time.
constinit std::atomic<Page *> g_pages[MEMDEBUG_CLASSES][kPagesPerClass] = {};
constinit Mutex g_lock = MUTEX_INITIALIZER;

// The allocator's own record at the start of every block; the head guard
// sits in the last four bytes before the user bytes, whatever padding the
// alignment of the user bytes needs in between. The first two words are left
// to the libc: its free lists write there when a block is released, and a
// double free must still find the cleared state and the owner behind them.
struct Head {
    void *libc_room[2];
    const char *file;
    uint16_t line;
    uint8_t state;  // bits 0-4 the size class, bit 7 in use
    uint8_t reserved;
    uint32_t size;
};
constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kHeadSize = (sizeof(Head) + sizeof(uint32_t) + kAlign - 1) / kAlign * kAlign;
constexpr uint32_t kGuard = MEMDEBUG_GUARD;

Head *_mem_HeadOf(const void *p)
{
    return reinterpret_cast<Head *>(const_cast<char *>(static_cast<const char *>(p)) - kHeadSize);
}

uint32_t _mem_Load32(const void *at)
{
    uint32_t v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

void _mem_Store32(void *at, uint32_t v) { std::memcpy(at, &v, sizeof(v)); }

uint32_t _mem_HeadGuard(const void *p) { return _mem_Load32(static_cast<const char *>(p) - sizeof(uint32_t)); }
uint32_t _mem_TailGuard(const void *p, uint32_t size) { return _mem_Load32(static_cast<const char *>(p) + size); }

// Stored lines are 16 bits; 65536 is a multiple of 4096, so the slot of the
// stored line is the slot of the caller's line.
uint32_t _mem_SlotOf(uint16_t line) { return line % static_cast<uint32_t>(MEMDEBUG_LINES); }

Page *_mem_GetPage(int cls, uint32_t slot)
{
    std::atomic<Page *> &ref = g_pages[cls][slot / kSlotsPerPage];
    Page *page = ref.load(std::memory_order_acquire);
    if (page) return page;
    MutexGuard guard(&g_lock, kFile, __LINE__);
    page = ref.load(std::memory_order_acquire);
    if (!page) {
        page = new (std::nothrow) Page{};
        if (page) ref.store(page, std::memory_order_release);
    }
    return page;
}

// The header as stored. On a double free the block has already gone back to
// the libc, so this read of released memory is on purpose; the address
// checker is told not to flag it, so the allocator's own message is the one
// that reports the fault.
__attribute__((no_sanitize("address"))) Head _mem_ReadHead(const Head *head)
{
    Head h;
    h.libc_room[0] = h.libc_room[1] = nullptr;
    h.file = head->file;
    h.line = head->line;
    h.state = head->state;
    h.reserved = 0;
    h.size = head->size;
    return h;
}

const char *_mem_Text(const char *s) { return s ? s : "NULL"; }

[[noreturn]] void _mem_Die() __attribute__((cold));
void _mem_Die()
{
    std::fflush(stdout);
    std::abort();
}

uint32_t _mem_ClassSum(int cls)
{
    uint32_t sum = 0;
    for (int i = 0; i < kPagesPerClass; ++i) {
        const Page *page = g_pages[cls][i].load(std::memory_order_acquire);
        if (!page) continue;
        for (const Slot &s : page->slots) sum += s.count.load(std::memory_order_relaxed);
    }
    return sum;
}

void _mem_ShowClass(int cls, const char *filter)
{
    if (cls == MEMDEBUG_LARGE)
        EXEC_Printf(" Memory Size: >%u \r\n", kLargeLimit);
    else
        EXEC_Printf(" Memory Size: %u \r\n", MemDebug_ClassLimit(cls));
    EXEC_Print(" Count   Filename(line) \r\n"
               "--------------------------------------------------------------------------\r\n");
    for (int i = 0; i < kPagesPerClass; ++i) {
        const Page *page = g_pages[cls][i].load(std::memory_order_acquire);
        if (!page) continue;
        for (int j = 0; j < kSlotsPerPage; ++j) {
            const uint32_t count = page->slots[j].count.load(std::memory_order_relaxed);
            const char *file = page->slots[j].file.load(std::memory_order_relaxed);
            if (count == 0 || !file) continue;
            if (filter && !std::strstr(file, filter)) continue;
            EXEC_Printf(" %-7u %s(%d) \r\n", count, file, i * kSlotsPerPage + j);
        }
    }
}

void *_mem_OpsAlloc(uint32_t size, const char *file, int line) { return MemDebug_Alloc(size, file, line); }
void _mem_OpsFree(void *p) { MemDebug_Free(p, "NULL", 0); }

}  // namespace

const AllocOps MemDebug_AllocOps = {_mem_OpsAlloc, _mem_OpsFree};

int MemDebug_SizeClass(uint64_t size)
{
    if (size <= 32) return 0;
    const int k = std::bit_width(size - 1) - 5;
    return k > 25 ? MEMDEBUG_LARGE : k;
}

uint32_t MemDebug_ClassLimit(int cls)
{
    if (cls < 0 || cls >= MEMDEBUG_LARGE) return kLargeLimit;
    return 32u << cls;
}

void *MemDebug_Alloc(uint64_t size, const char *file, int line)
{
    if (size > UINT32_MAX) return nullptr;
    const uint64_t total = kHeadSize + size + sizeof(uint32_t);
    if (total > std::numeric_limits<size_t>::max()) return nullptr;
    const int cls = MemDebug_SizeClass(size);
    const uint16_t line16 = static_cast<uint16_t>(line);
    const uint32_t slot = _mem_SlotOf(line16);
    Page *page = _mem_GetPage(cls, slot);
    if (!page) return nullptr;
    auto *block = static_cast<char *>(std::malloc(static_cast<size_t>(total)));
    if (!block) return nullptr;

    auto *head = reinterpret_cast<Head *>(block);
    head->libc_room[0] = head->libc_room[1] = nullptr;
    head->file = file;
    head->line = line16;
    head->state = static_cast<uint8_t>(cls) | kInUse;
    head->reserved = 0;
    head->size = static_cast<uint32_t>(size);
    char *user = block + kHeadSize;
    _mem_Store32(user - sizeof(uint32_t), kGuard);
    _mem_Store32(user + size, kGuard);

    Slot &s = page->slots[slot % kSlotsPerPage];
    s.file.store(file, std::memory_order_relaxed);
    s.count.fetch_add(1, std::memory_order_seq_cst);
    return user;
}

void MemDebug_Free(void *p, const char *caller_file, int caller_line)
{
    if (!p) return;
    Head *head = _mem_HeadOf(p);
    const Head h = _mem_ReadHead(head);
    if (!(h.state & kInUse)) {
        std::printf(" Mem Err: double free mem %s(%d),size:%d,caller:%s(%d)\r\n", _mem_Text(h.file),
                    static_cast<int>(h.line), static_cast<int>(h.size), _mem_Text(caller_file), caller_line);
        _mem_Die();
    }
    const uint32_t head_guard = _mem_HeadGuard(p);
    const uint32_t tail_guard = _mem_TailGuard(p, h.size);
    if (head_guard != kGuard || tail_guard != kGuard) {
        std::printf(" Mem Err: %s(%d),size:%d,level=%d,headcheck:0x%08x,tailcheck:0x%08x,caller:%s(%d)\r\n",
                    _mem_Text(h.file), static_cast<int>(h.line), static_cast<int>(h.size),
                    static_cast<int>(h.state & kClassMask), head_guard, tail_guard, _mem_Text(caller_file),
                    caller_line);
        _mem_Die();
    }
    const int cls = h.state & kClassMask;
    const uint32_t slot = _mem_SlotOf(h.line);
    if (cls < MEMDEBUG_CLASSES) {
        if (Page *page = g_pages[cls][slot / kSlotsPerPage].load(std::memory_order_acquire))
            page->slots[slot % kSlotsPerPage].count.fetch_sub(1, std::memory_order_seq_cst);
    }
    head->state = 0;
    _mem_Store32(static_cast<char *>(p) - sizeof(uint32_t), 0);
    _mem_Store32(static_cast<char *>(p) + h.size, 0);
    std::free(head);
}

int MemDebug_IsCorrupt(const void *p)
{
    if (!p) return 0;
    return (_mem_HeadGuard(p) != kGuard || _mem_TailGuard(p, _mem_HeadOf(p)->size) != kGuard) ? 1 : 0;
}

uint32_t MemDebug_SlotCount(int cls, int line)
{
    if (cls < 0 || cls >= MEMDEBUG_CLASSES) return 0;
    const uint32_t slot = _mem_SlotOf(static_cast<uint16_t>(line));
    const Page *page = g_pages[cls][slot / kSlotsPerPage].load(std::memory_order_acquire);
    return page ? page->slots[slot % kSlotsPerPage].count.load(std::memory_order_relaxed) : 0;
}

void MemDebug_Lock() { MUTEX_Lock(&g_lock, kFile, __LINE__); }
void MemDebug_Unlock() { MUTEX_Unlock(&g_lock); }

extern "C" int MEM_ShowStat(int, char **, CmdCtx *)
{
    EXEC_Print(" Size         Count \r\n"
               "--------------------------------------------------------------------------\r\n");
    for (int cls = 0; cls < MEMDEBUG_LARGE; ++cls)
        EXEC_Printf(" %-11u  %-9u \r\n", MemDebug_ClassLimit(cls), _mem_ClassSum(cls));
    EXEC_Printf(" >%-10u  %-9u \r\n", kLargeLimit, _mem_ClassSum(MEMDEBUG_LARGE));
    return 0;
}

extern "C" int MEM_ShowSizeOfMemStat(int argc, char **argv, CmdCtx *)
{
    if (argc < 4 || !argv || !argv[3]) return RC_NULL_PARAM;
    const char *filter = nullptr;
    if (argc >= 6 && argv[4] && argv[5] && std::strcmp(argv[4], "file") == 0) filter = argv[5];
    const char *which = argv[3];
    if (which[0] == 'a') {
        for (int cls = 0; cls < MEMDEBUG_LARGE; ++cls) {
            _mem_ShowClass(cls, filter);
            EXEC_Print("\r\n");
        }
        _mem_ShowClass(MEMDEBUG_LARGE, filter);
    } else if (which[0] == 'l') {
        _mem_ShowClass(MEMDEBUG_LARGE, filter);
    } else {
        _mem_ShowClass(MemDebug_SizeClass(TXT_AtouiValue(which)), filter);
    }
    return 0;
}

extern "C" int MemDebug_ShowSizeOfMem(int, char **, CmdCtx *) { return 0; }
extern "C" int MemDebug_ShowLineConflict(int, char **, CmdCtx *) { return 0; }
extern "C" int MemDebug_Check(int, char **, CmdCtx *) { return 0; }
