// Threads: the thin platform layer (create, stop, continue, self).
//
// A thread id is the kernel's 32-bit thread id (gettid), not the pthread
// handle, which is wider than 32 bits on 64-bit hosts. Every thread has one,
// whether it was created here or not (the main thread), so lock owners can be
// compared by it; it is what `ps -L` and /proc/<pid>/task show.
#pragma once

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
// ignored on Linux. Returns the new thread's id once it is known, 0 on failure.
uint32_t OsThread_Create(OsThreadFunc function, uintptr_t option1, uintptr_t option2, void *arg);
// SIGSTOP / SIGCONT to the thread; 0.
int OsThread_Stop(uint32_t id);
int OsThread_Continue(uint32_t id);
uint32_t OsThread_Self();

int ThreadNamed_Stop(uint32_t id);
int ThreadNamed_Continue(uint32_t id);
uint32_t ThreadNamed_Self();
