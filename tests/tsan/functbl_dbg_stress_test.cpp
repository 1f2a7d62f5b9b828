// Debug switches flipped by a command thread while tracers read them, and
// the function-name table used from several threads at once.
#include "framework/dbg_switch.h"
#include "framework/functbl_bs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// One test has three readers poll two switch words that the main thread keeps changing, then
// checks the word whose bits are set but not cleared. The other has four threads add, call and
// delete their own names while sharing one name that the main thread adds late.
const DbgSwitchRow kRows[] = {{"a", "x", 0, 1}, {"a", "y", 0, 2}, {"b", "x", 1, 1}, {nullptr, nullptr, 0, 0}};

int Square(int v) { return v * v; }

TEST(TsanDbgSwitch, FlipsWhileTracersRead)
{
    uint32_t words[2] = {};
    DbgSwitchTable t{"t", words, kRows, 2};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            unsigned seen = 0;
            while (!stop.load()) seen += DBG_IsOn(&t, 0, 1) + DBG_IsOn(&t, 1, 1);
            (void)seen;
        });
    }
    for (int i = 0; i < 20000; ++i) {
        DBG_SetSwitch(&t, "all", i % 2 ? "x" : "all");
        DBG_ClearSwitch(&t, "a", "all");
        DBG_SetRowBits(&t, 2, 4);
    }
    stop = true;
    for (auto &th : readers) th.join();
    // Clearing "a" touches only word 0. Word 1 belongs to row 2, which keeps bit 1 from the "all"
    // switch and gains 4, giving 5.
    EXPECT_EQ(5u, words[1]);
}

TEST(TsanFuncTbl, AddFindCallFromSeveralThreads)
{
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n) {
        threads.emplace_back([n] {
            for (int i = 0; i < 300; ++i) {
                // The thread number keeps names apart between threads; i % 10 reuses each name,
                // which the same thread has already deleted by then.
                std::string *name = new std::string("tsan_" + std::to_string(n) + "_" + std::to_string(i % 10));
                FUNCTBL_Add(name->c_str(), FUNCTBL_ADAPT(Square), i, nullptr);
                intptr_t r = FUNCTBL_Call("tsan_sq", 1, i);  // -2 until the main thread added it
                EXPECT_TRUE(r == -2 || r == i * i) << r;
                EXPECT_EQ(9, FUNCTBL_Call(name->c_str(), 1, 3));
                // The entry goes before its string is freed, so the table cannot be left with a
                // dangling name.
                FUNCTBL_Del(name->c_str());
                delete name;
            }
        });
    }
    FUNCTBL_Add("tsan_sq", FUNCTBL_ADAPT(Square), 0, nullptr);
    for (auto &th : threads) th.join();
    EXPECT_EQ(16, FUNCTBL_Call("tsan_sq", 1, 4));
}

}  // namespace
