// Password work queued until the test runs it, as the password-check thread
// would: the offload operations ({submit, drop}) of the web handlers that
// check passwords, under the test's control.
#pragma once

#include <deque>

struct FakeOffload {
    struct Job {
        int (*work)(void *);
        void (*done)(void *, int, int);
        void *arg;
        bool dropped;
    };
    static inline std::deque<Job *> jobs;
    static inline bool refuse = false;
    static void *Submit(int (*work)(void *), void (*done)(void *, int, int), void *arg)
    {
        if (refuse) return nullptr;
        jobs.push_back(new Job{work, done, arg, false});
        return jobs.back();
    }
    static void Drop(void *job) { static_cast<Job *>(job)->dropped = true; }
    static void RunAll()
    {
        while (!jobs.empty()) {
            Job *j = jobs.front();
            jobs.pop_front();
            if (j->dropped) {
                j->done(j->arg, 0, 1);
            } else {
                j->done(j->arg, j->work(j->arg), 0);
            }
            delete j;
        }
    }
    // The operations in the shape of a module's own record {submit, drop}.
    template <class OpsT>
    static const OpsT *Ops()
    {
        static const OpsT ops = {Submit, Drop};
        return &ops;
    }
};
