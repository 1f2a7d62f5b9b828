// Threads that meet a state table for the first time together must all see
// it compiled exactly once and completely.
#include "base/dfa_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

int _inc(Dfa *d)
{
    ++*static_cast<int *>(DFA_GetUserData(d));
    return 1;
}

int _dec(Dfa *d)
{
    --*static_cast<int *>(DFA_GetUserData(d));
    return 2;
}

DfaAction g_actions[] = {{"inc", 0, _inc}, {"dec", 0, _dec}, {nullptr, 0, nullptr}};
// Each '+' runs two actions and adds 2. A '-' subtracts 1 and moves to g_s1, whose single row adds
// it back on the next character, whatever it is, and returns.
DfaTransition g_s0[] = {
    {'+', DFA_STATE_STAY, "inc, inc", {}},
    {'-', 1, "dec", {}},
};
DfaTransition g_s1[] = {
    {DFA_IN_ANY, DFA_STATE_PREV, "inc", {}},
};
DfaState g_states[] = {{g_s0, 2}, {g_s1, 1}, {nullptr, 0}};
DfaCompileOnce g_once;

}  // namespace

TEST(DfaCompileOnce, ConcurrentFirstUse)
{
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<int> results(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Holds each thread until all eight have arrived, so they reach the compile call
            // together; otherwise the first could finish before the others start.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            DFA_CompileActionsOnce(&g_once, g_states, g_actions);
            Dfa d;
            // Private to the thread, so only the tables and g_once are shared.
            int counter = 0;
            DFA_Init(&d, g_states, g_actions, 0);
            DFA_SetUserData(&d, &counter);
            for (const char *p = "++-x+-y"; *p; p++) DFA_InputChar(&d, *p);
            results[t] = counter;
        });
    }
    for (auto &th : threads) th.join();
    // ++ gives 4, -x gives 0, + gives 2, -y gives 0: 6 in all.
    for (int r : results) EXPECT_EQ(r, 6);
    EXPECT_EQ(g_once.started.load(), 1u);
    // "inc, inc" fills slots 0 and 1, so the -1 in slot 2 marks the end of the list.
    EXPECT_EQ(g_s0[0].actions[2], -1);
}
