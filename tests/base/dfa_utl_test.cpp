/*
 * Runs a table-driven automaton over characters and events and checks the state, the previous
 * state, the last input and the order in which actions ran. The rows name their actions as text,
 * which is compiled into indexes into the action table; the fixture does this once for the shared
 * tables and then starts a fresh automaton for each of its tests. Actions append a letter to the
 * log hung on the automaton as user data and return a number of their own, so a test sees both
 * what ran and whose result came back. Other tests compile name lists directly, or sweep character
 * classes over all 256 byte values.
 */
#include "base/dfa_utl.h"
#include "base/ic_bs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Records which actions ran, in order, in the automaton's user data.
struct Log {
    std::string ran;
};

// When several actions run for one input, the last one's result is returned: the end event in
// S_NORMAL runs arg_end (2) and then other (6), and the caller gets 6.
int _act(Dfa *dfa, const char *tag, int result)
{
    static_cast<Log *>(DFA_GetUserData(dfa))->ran += tag;
    return result;
}

int _a_count(Dfa *d) { return _act(d, "c", 1); }
int _a_arg_end(Dfa *d) { return _act(d, "e", 2); }
int _a_quot_start(Dfa *d) { return _act(d, "q", 3); }
int _a_quot_end(Dfa *d) { return _act(d, "Q", 4); }
int _a_escaped(Dfa *d) { return _act(d, "x", 5); }
int _a_other(Dfa *d) { return _act(d, "o", 6); }

// A compiled list holds positions in this array, so reordering it changes the numbers that the
// CompileList test expects: arg_end is 1, quot_end is 3. The row with a null name ends the array.
DfaAction g_actions[] = {
    {"count", 0, _a_count},       {"arg_end", 7, _a_arg_end}, {"quot_start", 0, _a_quot_start},
    {"quot_end", 0, _a_quot_end}, {"escaped", 0, _a_escaped}, {"other", 0, _a_other},
    {nullptr, 0, nullptr},
};

enum { S_NORMAL, S_QUOTED, S_ESCAPE, S_DIGITS, S_DONE };

// The catch-all row stands last, so 'a' logs "c" and not "o". The blanks and the tab around some
// action names are deliberate: they must be skipped when the names are compiled.
DfaTransition g_normal[] = {
    {'a', DFA_STATE_STAY, "count", {}},
    {'"', S_QUOTED, "quot_start", {}},
    {'#', S_DIGITS, nullptr, {}},
    {DFA_IN_SPACE, DFA_STATE_STAY, " arg_end ", {}},
    {DFA_IN_END, S_DONE, "arg_end,\tother", {}},
    {DFA_IN_ANY, DFA_STATE_STAY, "other", {}},
};
DfaTransition g_quoted[] = {
    {'\\', S_ESCAPE, nullptr, {}},
    {'"', S_NORMAL, "quot_end", {}},
    {DFA_IN_ANY, DFA_STATE_STAY, "other", {}},
};
// Returning to the previous state, rather than to a fixed one, brings an escaped quote back to
// S_QUOTED without closing the string.
DfaTransition g_escape[] = {
    {DFA_IN_ANY, DFA_STATE_PREV, "escaped", {}},
};
// There is no catch-all row here, which gives the tests a state where 'z' and the end event match
// nothing. The unknown name comes first in its list to show that it does not stop arg_end after
// it.
DfaTransition g_digits[] = {
    {DFA_IN_DIGIT, DFA_STATE_STAY, "count", {}},
    {';', S_NORMAL, "no_such_action, arg_end", {}},
};
// C++ has no zero-length arrays, so one unused element backs the state whose row count is 0.
DfaTransition g_none[1] = {};

// A state's number is its position here, so the order must follow the enum. The null entry ends
// the table and is not counted: DFA_Create reports 5 states.
DfaState g_states[] = {
    {g_normal, 6}, {g_quoted, 3}, {g_escape, 1}, {g_digits, 2}, {g_none, 0}, {nullptr, 0},
};

// Shared by all Walk tests in the process, because the tables it guards are global too and SetUp
// runs again for each test.
DfaCompileOnce g_once;

struct Walk : testing::Test {
    Dfa dfa;
    Log log;
    void SetUp() override
    {
        DFA_CompileActionsOnce(&g_once, g_states, g_actions);
        DFA_Init(&dfa, g_states, g_actions, S_NORMAL);
        DFA_SetUserData(&dfa, &log);
    }
    void Feed(const char *text)
    {
        for (const char *p = text; *p; p++) DFA_InputChar(&dfa, *p);
    }
};

}  // namespace

TEST(Action, CompileList)
{
    int16_t list[ACTION_LIST_MAX];
    ACTION_CompileList(g_actions, "arg_end, quot_start", list);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 2);
    EXPECT_EQ(list[2], -1);
    ACTION_CompileList(g_actions, " quot_end ,nope,\r\ncount\n", list);
    EXPECT_EQ(list[0], 3);
    EXPECT_EQ(list[1], 0);
    EXPECT_EQ(list[2], -1);
    ACTION_CompileList(g_actions, nullptr, list);
    EXPECT_EQ(list[0], -1);
    ACTION_CompileList(g_actions, "arg", list);  // a prefix is not the name
    EXPECT_EQ(list[0], -1);

    std::string many;
    // Forty names are more than the list holds. Even positions are "other" (5) and odd ones
    // "count" (0); the list is filled to its last entry, with no room for the closing -1.
    for (int i = 0; i < 40; i++) many += i % 2 ? "count," : "other,";
    std::memset(list, 0x55, sizeof(list));
    ACTION_CompileList(g_actions, many.c_str(), list);
    for (int i = 0; i < ACTION_LIST_MAX; i++) EXPECT_EQ(list[i], i % 2 ? 0 : 5) << i;

    Dfa d;
    Log log;
    DFA_Init(&d, g_states, g_actions, 0);
    DFA_SetUserData(&d, &log);
    // The run must stop at the array's end by itself. Its last entry, index 31, is "count", hence
    // the result 1.
    EXPECT_EQ(ACTION_RunList(g_actions, list, &d), 1);  // 32 entries, no terminator
    EXPECT_EQ(log.ran.size(), 32u);
    log.ran.clear();
    EXPECT_EQ(ACTION_RunNames(g_actions, nullptr, "quot_start,quot_end", &d), 4);
    EXPECT_EQ(log.ran, "qQ");
    EXPECT_EQ(ACTION_RunNames(g_actions, nullptr, nullptr, &d), 0);
}

TEST_F(Walk, UnmatchedInputChangesNothing)
{
    Feed("#1");
    ASSERT_EQ(DFA_GetState(&dfa), static_cast<uint32_t>(S_DIGITS));
    uint32_t prev = DFA_GetPrevState(&dfa), last = DFA_GetLastInput(&dfa);
    log.ran.clear();
    DFA_InputChar(&dfa, 'z');
    DFA_InputEnd(&dfa);
    EXPECT_EQ(DFA_GetState(&dfa), static_cast<uint32_t>(S_DIGITS));
    EXPECT_EQ(DFA_GetPrevState(&dfa), prev);
    EXPECT_EQ(DFA_GetLastInput(&dfa), last);
    EXPECT_EQ(log.ran, "");
    // An unknown action name is skipped; the known one still runs.
    EXPECT_EQ(DFA_InputChar(&dfa, ';'), 2);
    EXPECT_EQ(log.ran, "e");
    EXPECT_EQ(DFA_GetState(&dfa), static_cast<uint32_t>(S_NORMAL));
}

TEST_F(Walk, StayRunsActionsAndPrevReturns)
{
    EXPECT_EQ(DFA_InputChar(&dfa, 'a'), 1);
    EXPECT_EQ(DFA_GetState(&dfa), static_cast<uint32_t>(S_NORMAL));
    EXPECT_EQ(DFA_GetLastInput(&dfa), static_cast<uint32_t>('a'));
    Feed("\"x\\");
    EXPECT_EQ(DFA_GetState(&dfa), static_cast<uint32_t>(S_ESCAPE));
    EXPECT_EQ(DFA_GetPrevState(&dfa), static_cast<uint32_t>(S_QUOTED));
    EXPECT_EQ(DFA_InputChar(&dfa, '"'), 5);  // escaped quote: back to the quoted state
    EXPECT_EQ(DFA_GetState(&dfa), static_cast<uint32_t>(S_QUOTED));
    EXPECT_EQ(DFA_GetPrevState(&dfa), static_cast<uint32_t>(S_ESCAPE));
    Feed("\" b");
    EXPECT_EQ(DFA_InputEnd(&dfa), 6);
    EXPECT_EQ(DFA_GetState(&dfa), static_cast<uint32_t>(S_DONE));
    // Traced by input: a gives c, the opening quote q, x gives o, the backslash nothing, the
    // escaped quote x, the closing quote Q, the space e, b gives o, and the end event e and o.
    EXPECT_EQ(log.ran, "cqoxQeoeo");
    // A state without transitions ignores everything.
    log.ran.clear();
    Feed("a\"");
    DFA_InputEvent256(&dfa);
    EXPECT_EQ(DFA_GetState(&dfa), static_cast<uint32_t>(S_DONE));
    EXPECT_EQ(log.ran, "");
}

TEST_F(Walk, EventsAreNotBytes)
{
    Feed("\"");
    ASSERT_EQ(DFA_GetState(&dfa), static_cast<uint32_t>(S_QUOTED));
    log.ran.clear();
    DFA_InputEvent256(&dfa);  // the quoted state's any-byte row does not take it
    DFA_InputEnd(&dfa);
    // A code above the byte range is treated like the two events: the any-byte row does not match
    // it.
    DFA_Input(&dfa, 300);
    EXPECT_EQ(DFA_GetState(&dfa), static_cast<uint32_t>(S_QUOTED));
    EXPECT_EQ(log.ran, "");
    DFA_InputChar(&dfa, '\xFF');  // bytes above 127 are bytes, not negative codes
    EXPECT_EQ(DFA_GetLastInput(&dfa), 255u);
    EXPECT_EQ(log.ran, "o");
}

TEST_F(Walk, SetStateAndOutOfTableState)
{
    Feed("\"");
    DFA_SetState(&dfa, S_DIGITS);
    EXPECT_EQ(DFA_GetState(&dfa), static_cast<uint32_t>(S_DIGITS));
    // DFA_SetState leaves the previous state alone. It is still S_NORMAL, from the opening quote,
    // and not S_QUOTED, which was current just before the call.
    EXPECT_EQ(DFA_GetPrevState(&dfa), static_cast<uint32_t>(S_NORMAL));
    // A state number past the table is stored as given; later input is then ignored instead of
    // being looked up.
    DFA_SetState(&dfa, 99);
    log.ran.clear();
    Feed("a1");
    EXPECT_EQ(DFA_GetState(&dfa), 99u);
    EXPECT_EQ(log.ran, "");
    EXPECT_EQ(DFA_SetFlags(&dfa, 6), 6u);
    EXPECT_EQ(DFA_ClearFlags(&dfa, 2), 4u);

    Dfa *heap = DFA_Create(g_states, g_actions, S_QUOTED);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->state_count, 5u);
    EXPECT_EQ(DFA_GetUserData(heap), nullptr);
    DFA_Delete(heap);
    DFA_Delete(nullptr);
}

TEST(Dfa, ClassesOverEveryByte)
{
    // The expected sets are written out as ranges, so they do not depend on the locale. Code 518
    // stands for a class that no byte matches, and 'k' for a plain character.
    struct {
        uint32_t cls;
        int (*ref)(int);
    } classes[] = {
        {DFA_IN_SPACE, [](int c) { return c == ' ' || (c >= 9 && c <= 13) ? 1 : 0; }},
        {DFA_IN_ALPHA, [](int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? 1 : 0; }},
        {DFA_IN_DIGIT, [](int c) { return c >= '0' && c <= '9' ? 1 : 0; }},
        {DFA_IN_WORD,
         [](int c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ? 1 : 0;
         }},
        {DFA_IN_XDIGIT,
         [](int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ? 1 : 0; }},
        {DFA_IN_ANY, [](int) { return 1; }},
        {518, [](int) { return 0; }},
        {'k', [](int c) { return c == 'k' ? 1 : 0; }},
    };
    for (const auto &cl : classes) {
        // The only row leads to state 1, so the final state is itself the answer: 1 for a match
        // and 0 for none, the same values that ref returns.
        DfaTransition t[] = {{cl.cls, 1, nullptr, {}}};
        DfaState states[] = {{t, 1}, {t, 0}, {nullptr, 0}};
        DfaAction none[] = {{nullptr, 0, nullptr}};
        DFA_CompileActions(states, none);
        for (int c = 0; c < 256; c++) {
            Dfa d;
            DFA_Init(&d, states, none, 0);
            DFA_InputChar(&d, static_cast<char>(c));
            EXPECT_EQ(DFA_GetState(&d), static_cast<uint32_t>(cl.ref(c))) << "class " << cl.cls << " byte " << c;
        }
    }
    EXPECT_EQ(DFA_IsSpace('\v'), 1);
    EXPECT_EQ(DFA_IsSpace('a'), 0);
    EXPECT_EQ(DFA_IsWordChar('_'), 1);
    EXPECT_EQ(DFA_IsWordChar('-'), 0);
}

namespace {

void _sink(const char *text, void *user)
{
    // The user argument points at bytes that hold a pointer, not at the vector itself; copying
    // them out makes no demand on their alignment.
    std::vector<std::string> *lines;
    std::memcpy(&lines, user, sizeof(lines));
    lines->push_back(text);
}

}  // namespace

TEST_F(Walk, TraceLinesAtDebugLevel)
{
    std::vector<std::string> lines;
    unsigned char user[IC_USER_SIZE] = {};
    std::vector<std::string> *p = &lines;
    std::memcpy(user, &p, sizeof(p));
    IcOutput *out = IC_RegOutput(_sink, user, IC_LEVEL_DEBUG);
    ASSERT_NE(out, nullptr);
    testing::internal::CaptureStdout();
    // Besides logging nothing, this leaves the automaton in S_QUOTED, which is why the first
    // traced transition reads "State 1 to 0".
    Feed("a\"");
    EXPECT_TRUE(lines.empty());  // tracing off: nothing logged
    DFA_SetFlags(&dfa, DFA_FLAG_TRACE);
    Feed("\"z");
    DFA_SetState(&dfa, S_DIGITS);
    DFA_InputEnd(&dfa);
    testing::internal::GetCapturedStdout();
    // The sink holds the address of a local vector, so it must be unregistered before the test
    // returns.
    IC_UnRegOutput(out);
    // A matched character gives two lines, one with the character and one with its code and
    // transition. The end event matches no row in S_DIGITS and gives only the first, with its code
    // 257 cut to one byte, 1.
    std::vector<std::string> want = {
        "Input:\"\r\n",
        "Input:34, State 1 to 0, action:quot_end\r\n",
        "Input:z\r\n",
        "Input:122, State 0 to 0, action:other\r\n",
        "Set state from 0 to 3\r\n",
        std::string("Input:") + static_cast<char>(257 & 0xFF) + "\r\n",
    };
    EXPECT_EQ(lines, want);
}
