// Test helper: runs a MyPoll on the calling thread until a condition holds
// or a time limit passes. A 1 ms tick checks the condition (and runs an
// optional per-tick step, for transports that need ticking); the notify
// processor then ends MyPoll_Run. Everything the loop calls runs on the
// test's own thread, as it would on the owner's loop thread.
#pragma once

#include "sys/mypoll_utl.h"
#include "sys/time_utl.h"

#include <chrono>
#include <cstdint>
#include <functional>

class PollLoop {
public:
    PollLoop() : p_(MyPoll_Create())
    {
        MyPoll_SetTimeoutInterval(p_, 1);
        MyPoll_AddTimeoutProcesser(p_, _tick, reinterpret_cast<uintptr_t>(this));
        MyPoll_SetNotifyProcessor(p_, _notify, nullptr);
    }
    ~PollLoop() { MyPoll_Destroy(p_); }
    PollLoop(const PollLoop &) = delete;
    PollLoop &operator=(const PollLoop &) = delete;

    MyPoll *get() const { return p_; }

    // Called on every tick while the loop runs.
    std::function<void()> every_tick;

    // Whether done() held before max_ms passed.
    bool RunUntil(std::function<bool()> done, int max_ms)
    {
        done_ = std::move(done);
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
        if (!done_()) MyPoll_Run(p_);
        bool ok = done_();
        done_ = nullptr;
        return ok;
    }

    // Runs the loop for ms milliseconds.
    void Run(int ms)
    {
        RunUntil([] { return false; }, ms);
    }

private:
    static void _tick(MyPoll *p, uintptr_t arg)
    {
        auto *self = reinterpret_cast<PollLoop *>(arg);
        if (!self->done_) return;
        if (self->every_tick) self->every_tick();
        if (self->done_() || std::chrono::steady_clock::now() >= self->deadline_) MyPoll_Notify(p, 1);
    }
    static int _notify(MyPoll *, uint32_t, void *) { return -40; }

    MyPoll *p_;
    std::function<bool()> done_;
    std::chrono::steady_clock::time_point deadline_;
};
