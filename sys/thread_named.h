// Named threads: every thread of the daemon is started here, named for the
// operating system and entered in a registry sorted by name; observers see
// threads start and end. Below it, the thin platform layer (create, stop,
// continue, self).
//
// A thread id is the kernel's 32-bit thread id (gettid), not the pthread
// handle, which is wider than 32 bits on 64-bit hosts. Every thread has one,
// whether it was created here or not (the main thread), so lock owners can be
// compared by it; it is what `ps -L` and /proc/<pid>/task show.
#pragma once

#include "base/list_utl.h"

#include <cstddef>
#include <cstdint>

typedef void (*OsThreadFunc)(void *arg);

// Stack of every thread the daemon creates: room for the 2 KB print buffers
// and a TLS handshake several calls deep, with a margin. The sanitizers'
// redzones make frames several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
enum : size_t { OSTHREAD_STACK_SIZE = 1024 * 1024 };
#else
enum : size_t { OSTHREAD_STACK_SIZE = 256 * 1024 };
#endif

// Starts a detached thread running function(arg); the option words are
// ignored on Linux. Returns the new thread's id, 0 on failure; the creator
// goes on at once, whether or not the thread has run yet.
uint32_t OsThread_Create(OsThreadFunc function, uintptr_t option1, uintptr_t option2, void *arg);
// SIGSTOP / SIGCONT to the thread; 0.
int OsThread_Stop(uint32_t id);
int OsThread_Continue(uint32_t id);
uint32_t OsThread_Self();

int ThreadNamed_Stop(uint32_t id);
int ThreadNamed_Continue(uint32_t id);
uint32_t ThreadNamed_Self();

enum {
    THREAD_NAME_SIZE = 32,  // 31 characters and the NUL; the kernel shows 15
    THREAD_BLOCK_SIZE = 16,
};

// Called with the address of the thread's copy of the argument block.
typedef void (*ThreadNamedFunc)(void *block);

// One per live named thread.
struct ThreadNamed {
    ListNode node;
    char name[THREAD_NAME_SIZE];
    alignas(8) unsigned char block[THREAD_BLOCK_SIZE];
    ThreadNamedFunc function;
    uint32_t id;    // 0 until the thread has started
    uint32_t refs;  // creator and thread each hold one; the last frees the record
};

struct ThreadNamedInfo {
    char name[THREAD_NAME_SIZE];
    alignas(8) unsigned char block[THREAD_BLOCK_SIZE];
    ThreadNamedFunc function;
    uint32_t id;
};

enum : uint32_t { THREAD_EVENT_START = 0, THREAD_EVENT_END = 1 };

// Caller-owned; func runs on the thread that starts or ends.
struct ThreadNamedObserver {
    ListNode node;
    void (*func)(uint32_t event, const ThreadNamedInfo *info);
};

// Starts a thread named `name` (cut to 31 characters) running
// function(copy of block); options (two words) are ignored on Linux. Returns
// its id, or 0 with the error record: -3 name taken, -10 no memory, -1 the
// platform refused.
uint32_t ThreadNamed_Create(const char *name, const uintptr_t *options, ThreadNamedFunc function, const void *block);
void ThreadNamed_AddObserver(ThreadNamedObserver *observer);
void ThreadNamed_DelObserver(ThreadNamedObserver *observer);
// 0 and the info, or -20.
int ThreadNamed_GetByName(const char *name, ThreadNamedInfo *info);
int ThreadNamed_GetById(uint32_t id, ThreadNamedInfo *info);
// A listing: IterInit, then IterNext until NULL; names come in strcmp order.
void ThreadNamed_IterInit(ThreadNamedInfo *cursor);
ThreadNamedInfo *ThreadNamed_IterNext(ThreadNamedInfo *cursor);
