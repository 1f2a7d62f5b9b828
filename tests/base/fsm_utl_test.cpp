/*
 * Builds state machines from rows of text and checks how name lists expand, which row wins, what
 * actions and listeners see, and how queued events run. FSM_Create turns the name tables and rows
 * into a definition, an instance is tied to it, and FSM_InitState sets the starting state before
 * events go in. Actions and listeners write to one global trace, which each new Machine clears, so
 * only one Machine's trace can be followed at a time. Failed definitions are recognised by a null
 * result and a warning on standard output.
 */
#include "base/fsm_utl.h"
#include "base/ic_bs.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

enum { S_A = 1, S_B = 2, S_C = 3 };
enum { E_X = 10, E_Y = 11, E_Z = 12, E_W = 13 };

const FsmName kStates[] = {{"A", S_A}, {"B", S_B}, {"C", S_C}, {"hidden", -1}};
const FsmName kEvents[] = {{"x", E_X}, {"y", E_Y}, {"z", E_Z}, {"w", E_W}};

// What actions and listeners saw, in order.
std::vector<std::string> g_trace;

std::string _ev(Fsm *fsm, int event) { return FSM_GetEventName(fsm->def, event); }
std::string _st(Fsm *fsm, int state) { return FSM_GetStateName(fsm->def, state); }

int _act(Fsm *fsm, int event)
{
    // The state has already changed when an action runs: a row from A to B on x traces "act x in
    // B". Only a "@" row shows the state in which the event arrived.
    g_trace.push_back("act " + _ev(fsm, event) + " in " + _st(fsm, fsm->state));
    return 0;
}

int _act_star(Fsm *fsm, int event)
{
    // The nonzero result lets a test see that the action's return value comes back from
    // FSM_InputEvent.
    g_trace.push_back("star " + _ev(fsm, event) + " in " + _st(fsm, fsm->state));
    return 5;
}

// On w: queue y and z, then stop before they run.
int _act_stop(Fsm *fsm, int event)
{
    _act(fsm, event);
    EXPECT_EQ(FSM_PushEvent(fsm, E_Y), 0);
    EXPECT_EQ(FSM_PushEvent(fsm, E_Z), 0);
    // This is the value of RC_STOP. It ends the processing at once, so both events pushed above
    // stay in the queue.
    return -18;
}

void _listener(Fsm *fsm, int old_state, int new_state, void *user)
{
    g_trace.push_back(std::string(static_cast<char *>(user)) + " " + _st(fsm, old_state) + "->" + _st(fsm, new_state));
}

// Owns the definition and the instance bound to it. The definition is null when the rows are
// rejected, so a test that reads it directly should assert on it first.
struct Machine {
    FsmDef *def;
    Fsm fsm;
    Machine(const FsmRow *rows, uint32_t n)
    {
        g_trace.clear();
        def = FSM_Create(kStates, 4, kEvents, 4, rows, n);
        FSM_InitInstance(&fsm, "m", def);
    }
    ~Machine()
    {
        // Runs for every Machine, including those that never created a queue.
        FSM_DeleteQueue(&fsm);
        FSM_Destroy(def);
    }
};

std::vector<std::pair<int, int>> _transitions(FsmDef *def, int state)
{
    std::vector<std::pair<int, int>> out;
    // Finds the compiled entry for the state, then follows its linked list in stored order, which
    // is what the precedence checks rely on. A state without an entry gives an empty result.
    for (uint32_t i = 0; i < def->compiled_count; i++) {
        if (def->compiled[i].id != state) continue;
        for (FsmTransition *t = def->compiled[i].first; t; t = t->next) out.emplace_back(t->event, t->next_state);
        break;
    }
    return out;
}

}  // namespace

TEST(Fsm, NameListsExpandInRowOrder)
{
    const FsmRow rows[] = {{"A,B", "x,y", "C", _act}, {"A", "x", "B", _act}, {"*", "z", "@", nullptr}};
    Machine m(rows, 3);
    ASSERT_NE(m.def, nullptr);
    // The first row expands to 2 states times 2 events, the other two give one transition each: 4
    // + 1 + 1 = 6.
    EXPECT_EQ(m.def->compiled_count, 6u);
    // Both of A's x transitions are kept; the later one to B is not dropped, it just never gets
    // its turn.
    EXPECT_EQ(_transitions(m.def, S_A), (std::vector<std::pair<int, int>>{{E_X, S_C}, {E_Y, S_C}, {E_X, S_B}}));
    EXPECT_EQ(_transitions(m.def, S_B), (std::vector<std::pair<int, int>>{{E_X, S_C}, {E_Y, S_C}}));
    EXPECT_EQ(_transitions(m.def, FSM_STATE_ANY), (std::vector<std::pair<int, int>>{{E_Z, FSM_STATE_STAY}}));
    // Within a state the earlier row wins.
    FSM_InitState(&m.fsm, S_A);
    EXPECT_EQ(FSM_InputEvent(&m.fsm, E_X), 0);
    EXPECT_EQ(m.fsm.state, S_C);
}

TEST(Fsm, StateRowsWinOverStarRows)
{
    // The "*" row comes first on purpose: a state's own row wins wherever it stands, so row order
    // decides only between rows of the same state.
    const FsmRow rows[] = {{"*", "x", "C", _act_star}, {"A", "x", "B", _act}};
    Machine m(rows, 2);
    FSM_InitState(&m.fsm, S_A);
    EXPECT_EQ(FSM_InputEvent(&m.fsm, E_X), 0);
    EXPECT_EQ(m.fsm.state, S_B);
    // B has no x row of its own: the "*" row runs, and its action sees the new state.
    EXPECT_EQ(FSM_InputEvent(&m.fsm, E_X), 5);
    EXPECT_EQ(m.fsm.state, S_C);
    EXPECT_EQ(m.fsm.prev_state, S_B);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"act x in B", "star x in C"}));
    // An event no row takes is ignored.
    EXPECT_EQ(FSM_InputEvent(&m.fsm, E_Y), 0);
    EXPECT_EQ(m.fsm.state, S_C);
    // So is every event in a state the table does not know, but for "*" rows.
    FSM_InitState(&m.fsm, 77);
    EXPECT_EQ(FSM_InputEvent(&m.fsm, E_X), 5);
}

TEST(Fsm, StayAndListeners)
{
    const FsmRow rows[] = {{"A", "x", "@", _act}, {"A", "y", "B", nullptr}};
    Machine m(rows, 2);
    char tag[16] = "L1";
    ASSERT_EQ(FSM_AddListener(m.def, _listener, tag), 0);
    std::strcpy(tag, "L2");  // the engine keeps its own copy
    ASSERT_EQ(FSM_AddListener(m.def, _listener, tag), 0);
    std::strcpy(tag, "gone");
    EXPECT_EQ(m.def->listener_count, 2u);

    // Setting the initial state is not a change, so the listeners stay silent.
    FSM_InitState(&m.fsm, S_A);  // no listener
    EXPECT_TRUE(g_trace.empty());
    EXPECT_EQ(FSM_InputEvent(&m.fsm, E_X), 0);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"act x in A"}));  // "@": no change, no listener
    // Neither setting the current state again nor setting the stay value counts as a change; the
    // trace keeps its single entry.
    FSM_SetState(&m.fsm, S_A);
    FSM_SetState(&m.fsm, FSM_STATE_STAY);
    EXPECT_EQ(g_trace.size(), 1u);
    EXPECT_EQ(FSM_InputEvent(&m.fsm, E_Y), 0);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"act x in A", "L1 A->B", "L2 A->B"}));

    // Null user data reads as zeros.
    g_trace.clear();
    ASSERT_EQ(FSM_AddListener(m.def, _listener, nullptr), 0);
    FSM_SetState(&m.fsm, S_C);
    // Listeners run in the order they were added. The third one's zeroed user data reads as an
    // empty string, so its line starts with the space.
    EXPECT_EQ(g_trace, (std::vector<std::string>{"L1 B->C", "L2 B->C", " B->C"}));
}

TEST(Fsm, StopLeavesQueuedEventsForTheNextCall)
{
    const FsmRow rows[] = {
        {"A", "w", "B", _act_stop}, {"B", "y", "C", _act}, {"C", "z", "A", _act}, {"*", "x", "@", _act}};
    Machine m(rows, 4);
    FSM_InitState(&m.fsm, S_A);
    // Without a queue a push is refused with its own code, while a pop gives the same -1 as an
    // empty queue.
    EXPECT_EQ(FSM_PushEvent(&m.fsm, E_X), RC_NOT_SUPPORT);
    EXPECT_EQ(FSM_PopEvent(&m.fsm), -1);
    ASSERT_EQ(FSM_CreateQueue(&m.fsm, 2), 0);
    EXPECT_EQ(FSM_PopEvent(&m.fsm), -1);

    // The stop does not undo the transition: the machine stays in B, with y and z filling the
    // queue of two.
    EXPECT_EQ(FSM_InputEvent(&m.fsm, E_W), RC_STOP);
    EXPECT_EQ(m.fsm.state, S_B);
    EXPECT_EQ(QUE_GetCount(m.fsm.queue), 2u);
    EXPECT_EQ(FSM_PushEvent(&m.fsm, E_X), -1);  // full

    // The next call runs its own event, then the queued ones in order.
    EXPECT_EQ(FSM_InputEvent(&m.fsm, E_X), 0);
    EXPECT_EQ(m.fsm.state, S_A);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"act w in B", "act x in B", "act y in C", "act z in A"}));
    EXPECT_EQ(QUE_GetCount(m.fsm.queue), 0u);
}

TEST(Fsm, NamesOfIds)
{
    const FsmRow rows[] = {{"A", "x", "B", nullptr}};
    Machine m(rows, 1);
    EXPECT_STREQ(FSM_GetStateName(m.def, S_B), "B");
    EXPECT_STREQ(FSM_GetEventName(m.def, E_W), "w");
    // The braces make every element an int, as the loop's list needs one common type. The two
    // special state values have no name of their own.
    for (int id : {0, 99, int{FSM_STATE_STAY}, int{FSM_STATE_ANY}}) EXPECT_STREQ(FSM_GetStateName(m.def, id), "") << id;
    EXPECT_STREQ(FSM_GetEventName(m.def, 1), "");
}

TEST(Fsm, UnknownNamesFailWithAWarning)
{
    // Each row has one name that cannot be resolved. In the last case the trailing comma is not
    // ignored: it yields an empty name, which is looked up and fails like any other.
    const struct {
        FsmRow row;
        const char *warning;
    } cases[] = {
        {{"A", "x,q", "B", nullptr}, "Can' find event:q."},
        {{"A,D", "x", "B", nullptr}, "Can' find state:D."},
        {{"A", "x", "E", nullptr}, "Can' find next state:E."},
        {{"hidden", "x", "B", nullptr}, "Can' find state:hidden."},  // id -1 never matches
        {{"A", "x,", "B", nullptr}, "Can' find event:."},
    };
    for (const auto &c : cases) {
        // Warnings go to standard output, so the capture must surround the creation.
        testing::internal::CaptureStdout();
        FsmDef *def = FSM_Create(kStates, 4, kEvents, 4, &c.row, 1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(def, nullptr) << c.warning;
        EXPECT_NE(out.find("Warnning:fsm_utl.c("), std::string::npos) << out;
        EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    }
    const FsmRow ok = {"A", "x", "B", nullptr};
    // Each call leaves out one of the three tables, and each must give null.
    EXPECT_EQ(FSM_Create(nullptr, 0, kEvents, 4, &ok, 1), nullptr);
    EXPECT_EQ(FSM_Create(kStates, 4, nullptr, 0, &ok, 1), nullptr);
    EXPECT_EQ(FSM_Create(kStates, 4, kEvents, 4, nullptr, 0), nullptr);
    FSM_Destroy(nullptr);
}

TEST(Fsm, TraceLines)
{
    const FsmRow rows[] = {{"A", "x", "B", nullptr}};
    Machine m(rows, 1);
    std::string log;
    std::string *plog = &log;
    alignas(8) unsigned char user[16] = {};  // the sink keeps 16 user bytes
    std::memcpy(user, &plog, sizeof(plog));
    // The lambda gets a pointer to the stored user bytes, so it dereferences twice: once to read
    // the string's address and once to reach the string.
    IcOutput *slot =
        IC_RegOutput([](const char *text, void *u) { **static_cast<std::string **>(u) += text; }, user, IC_LEVEL_DEBUG);
    ASSERT_NE(slot, nullptr);
    m.fsm.flags = FSM_TRACE_EVENTS | FSM_TRACE_STATES | FSM_TRACE_UNHANDLED;
    FSM_InitState(&m.fsm, S_A);
    FSM_InputEvent(&m.fsm, E_X);
    FSM_InputEvent(&m.fsm, E_Y);
    // The sink still points at the local string, so it has to be removed before the test ends.
    IC_UnRegOutput(slot);
    // An event that is taken gives a receive line and a state line. Event y has no row in B, so it
    // gives the receive line and then the unhandled one.
    EXPECT_EQ(log, "FSM(m): Init state to A\r\n"
                   "FSM(m): Receive event x.\r\n"
                   "FSM(m): Change state from A to B\r\n"
                   "FSM(m): Receive event y.\r\n"
                   "FSM(m): Can't find event y in state B.\r\n");
}
