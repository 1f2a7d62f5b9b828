/*
 * Turns a timer wheel by hand, one tick at a time, and checks on which tick callbacks run and what
 * the wheel reports about its nodes. A test arms nodes whose user data holds a FireLog pointer and
 * a tag; _run then ticks the wheel while _record appends the current tick and tag to that log.
 * Most expected values rest on one difference: VCLOCK_AddTimer counts one tick more than its
 * delay, while re-set, resume and restart count a nonzero delay exactly. The last test replays
 * random operations against a simple model of absolute expiry ticks.
 */
#include "sys/vclock_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Lets a unique_ptr own the wheel, so it is also destroyed when a failed ASSERT leaves the test
// early. Nodes that are locals declared after the wheel die before it, which is why tests take a
// still armed node off first.
struct WheelDeleter {
    void operator()(VclockWheel *w) const { VCLOCK_Destroy(w); }
};
using WheelPtr = std::unique_ptr<VclockWheel, WheelDeleter>;

// Records the tick on which each callback ran; the user data carries the
// log and a tag.
struct FireLog {
    VclockWheel *wheel;
    std::vector<std::pair<uint32_t, int>> fired;  // (tick, tag)
};

// Fills the timer's user data to the byte: an 8-byte pointer and an 8-byte integer. The tag is 64
// bits wide so that no padding is left, and the assertion below fails the build if the two sizes
// drift apart.
struct Tag {
    FireLog *log;
    int64_t tag;
};
static_assert(sizeof(Tag) == VCLOCK_DATA_SIZE);

// Copies the bytes into a real Tag instead of casting, since the data need not be aligned for one.
// The wheel's count has already advanced when callbacks run: a timer added at tick 0 with delay 0
// is logged as 1.
void _record(VclockTimer *, void *data)
{
    Tag t;
    std::memcpy(&t, data, sizeof(t));
    t.log->fired.emplace_back(t.log->wheel->ticks, static_cast<int>(t.tag));
}

// Ticks until `until` and returns the ticks on which tag fired.
std::vector<uint32_t> _run(FireLog &log, uint32_t until, int tag = 0)
{
    while (log.wheel->ticks < until) VCLOCK_Tick(log.wheel);
    // The log is not cleared between calls, so the result holds the firings since the log was
    // made, not just those of this call. The loop above compares absolute ticks and would stop at
    // once for a target past the 32-bit wrap.
    std::vector<uint32_t> out;
    for (auto &[tick, t] : log.fired)
        if (t == tag) out.push_back(tick);
    return out;
}

WheelPtr _wheel(int locked = 0) { return WheelPtr(VCLOCK_Create(locked)); }

}  // namespace

TEST(Vclock, AddedDelayFiresOneTickLater)
{
    // The values sit on both sides of the level borders. Delay 62 is 63 ticks away, 63 is 64 ticks
    // (one full turn of 64 slots), and 4095 is 4096 ticks, or 64 * 64.
    for (uint32_t delay : {0u, 5u, 62u, 63u, 64u, 100u, 4095u, 4096u, 4099u}) {
        WheelPtr w = _wheel();
        FireLog log{w.get(), {}};
        Tag t{&log, 0};
        VclockTimer node{};
        VCLOCK_AddTimer(w.get(), &node, delay, 0, 0, _record, &t);
        EXPECT_EQ(VCLOCK_IsTimerActive(&node), 1);
        EXPECT_EQ(VCLOCK_GetRemainTicks(w.get(), &node), delay + 1);
        // Running 200 ticks past the deadline would expose a second firing, for instance one full
        // turn of 64 later.
        EXPECT_EQ(_run(log, delay + 200), std::vector<uint32_t>{delay + 1}) << delay;
        EXPECT_EQ(VCLOCK_IsTimerActive(&node), 0);
    }
}

TEST(Vclock, ReSetDelayIsExactWhateverTheCursors)
{
    // The long delays are 64^3 - 1 and 64^3 + 17, just below and above the next level border.
    for (uint32_t delay : {64u, 64u * 64u + 3u, 1u, 63u, 65u, 262143u, 262144u + 17u}) {
        // Start ticks put the cursors at rest, in mid-turn and right before a carry: at 63 the
        // next tick carries out of level 0, at 4095 out of levels 0 and 1.
        for (uint32_t start : {0u, 1u, 37u, 63u, 64u, 4095u, 4096u + 63u}) {
            WheelPtr w = _wheel();
            FireLog log{w.get(), {}};
            while (w->ticks < start) VCLOCK_Tick(w.get());
            Tag t{&log, 0};
            VclockTimer node{};
            // VCLOCK_ReSetTimer takes no callback, so a paused add supplies the callback and data
            // first without arming the node.
            VCLOCK_AddTimer(w.get(), &node, 0, 0, VCLOCK_FLAG_PAUSED, _record, &t);
            VCLOCK_ReSetTimer(w.get(), &node, delay, 0);
            EXPECT_EQ(VCLOCK_GetRemainTicks(w.get(), &node), delay);
            // No extra tick here: delay 64 from start 37 fires at 101, where an add would give
            // 102.
            EXPECT_EQ(_run(log, start + delay + 70), std::vector<uint32_t>{start + delay})
                << "delay " << delay << " start " << start;
        }
    }
}

TEST(Vclock, DelayZeroOnReSetWaitsAFullTurn)
{
    WheelPtr w = _wheel();
    FireLog log{w.get(), {}};
    VCLOCK_Tick(w.get());
    Tag t{&log, 0};
    VclockTimer node{};
    // The node is armed before it has a callback. That works because no tick comes between this
    // call and the next one, which supplies it.
    VCLOCK_ReSetTimer(w.get(), &node, 0, 0);
    VCLOCK_SetTimerData(&node, _record, &t);
    // Armed at tick 1 with delay 0, the node waits for the level-0 cursor to come round its 64
    // slots: 1 + 64 = 65.
    EXPECT_EQ(_run(log, 200), std::vector<uint32_t>{65});
}

TEST(Vclock, PeriodicFiresEveryPeriod)
{
    WheelPtr w = _wheel();
    FireLog log{w.get(), {}};
    Tag t{&log, 0};
    VclockTimer node{};
    VCLOCK_AddTimer(w.get(), &node, 0, 10, VCLOCK_FLAG_PERIODIC, _record, &t);
    // The first firing follows the add rule, 0 + 0 + 1, and later ones are exactly one period
    // apart. The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(_run(log, 45), (std::vector<uint32_t>{1, 11, 21, 31, 41}));
    VclockTimerInfo info{};
    VCLOCK_GetTimerInfo(w.get(), &node, &info);
    EXPECT_EQ(info.period, 10u);
    EXPECT_EQ(info.flags, VCLOCK_FLAG_PERIODIC);
    EXPECT_EQ(info.callback, &_record);
    _VCLOCK_DelTimer(w.get(), &node);
    // The log still holds the five earlier firings, so an unchanged size means the deleted timer
    // stayed quiet up to tick 100.
    EXPECT_EQ(_run(log, 100).size(), 5u);
}

TEST(Vclock, PeriodZeroComesRoundOncePerTick)
{
    WheelPtr w = _wheel();
    FireLog log{w.get(), {}};
    Tag t{&log, 0};
    VclockTimer node{};
    VCLOCK_AddTimer(w.get(), &node, 0, 0, VCLOCK_FLAG_PERIODIC, _record, &t);
    // A periodic timer with period 0 is due again on the next tick. It does not wait 64 ticks as a
    // re-set with delay 0 does.
    EXPECT_EQ(_run(log, 4), (std::vector<uint32_t>{1, 2, 3, 4}));
    _VCLOCK_DelTimer(w.get(), &node);
}

TEST(Vclock, PauseAndResume)
{
    WheelPtr w = _wheel();
    FireLog log{w.get(), {}};
    Tag t{&log, 0};
    VclockTimer node{};
    VCLOCK_AddTimer(w.get(), &node, 0, 0, VCLOCK_FLAG_PAUSED, _record, &t);
    EXPECT_EQ(VCLOCK_IsTimerActive(&node), 0);
    EXPECT_TRUE(_run(log, 300).empty());
    EXPECT_EQ(VCLOCK_ResumeTimer(w.get(), &node, 1), 0);
    // The first resume cleared the paused state, so the second is refused and leaves the deadline
    // at 300 + 1.
    EXPECT_EQ(VCLOCK_ResumeTimer(w.get(), &node, 1), RC_ALREADY_PROCESSED);
    EXPECT_EQ(_run(log, 400), std::vector<uint32_t>{301});

    // The one-shot has fired and the node is free for reuse. Added at tick 400 with delay 9 it
    // would be due at 410, but it is paused at 401.
    VCLOCK_AddTimer(w.get(), &node, 9, 0, 0, _record, &t);
    VCLOCK_Tick(w.get());
    EXPECT_EQ(VCLOCK_PauseTimer(w.get(), &node), 0);
    // Pausing a paused node is no error, unlike resuming a running one.
    EXPECT_EQ(VCLOCK_PauseTimer(w.get(), &node), 0);
    EXPECT_EQ(VCLOCK_IsTimerActive(&node), 0);
    EXPECT_EQ(_run(log, 500).size(), 1u);

    // A re-set runs the node whatever its paused flag, and it reads as running.
    VCLOCK_ReSetTimer(w.get(), &node, 3, 0);
    VclockTimerInfo info{};
    VCLOCK_GetTimerInfo(w.get(), &node, &info);
    EXPECT_EQ(info.flags & VCLOCK_FLAG_PAUSED, 0u);
    EXPECT_EQ(_run(log, 600), (std::vector<uint32_t>{301, 503}));
}

TEST(Vclock, RestartPushesBackToAFullPeriod)
{
    WheelPtr w = _wheel();
    FireLog log{w.get(), {}};
    Tag t{&log, 0};
    VclockTimer node{};
    VCLOCK_AddTimer(w.get(), &node, 0, 0, VCLOCK_FLAG_PAUSED, _record, &t);
    // The period is stored even though the node is a one-shot, because VCLOCK_RestartTimer takes
    // its delay from there.
    VCLOCK_ReSetTimer(w.get(), &node, 20, 20);
    VclockSlot *slot = node.slot;
    EXPECT_EQ(VCLOCK_RestartTimer(w.get(), &node), 0);
    // Restarting on the tick of the re-set gives the same distance of 20, hence the same slot.
    EXPECT_EQ(node.slot, slot);
    EXPECT_EQ(VCLOCK_GetRemainTicks(w.get(), &node), 20u);
    while (w->ticks < 15) VCLOCK_Tick(w.get());
    EXPECT_EQ(VCLOCK_GetRemainTicks(w.get(), &node), 5u);
    EXPECT_EQ(VCLOCK_RestartTimer(w.get(), &node), 0);
    EXPECT_EQ(VCLOCK_GetRemainTicks(w.get(), &node), 20u);
    // Restarted at tick 15 with period 20, the node fires at 35 instead of 20. It is not periodic,
    // so nothing follows at 55.
    EXPECT_EQ(_run(log, 100), std::vector<uint32_t>{35});
}

TEST(Vclock, DelOfNullIsRefused)
{
    WheelPtr w = _wheel();
    // Clears what an earlier test may have recorded, so that the code and function name below can
    // come from this call alone.
    ERR_Clear();
    EXPECT_EQ(_VCLOCK_DelTimer(w.get(), nullptr), RC_NO_SUCH);
    EXPECT_EQ(ERR_GetCode(), RC_NO_SUCH);
    EXPECT_STREQ(ERR_GetRecord()->function, "_VCLOCK_DelTimer");
}

TEST(Vclock, ReAddMovesAnArmedNode)
{
    WheelPtr w = _wheel();
    FireLog log{w.get(), {}};
    Tag t{&log, 0};
    VclockTimer node;
    std::memset(&node, 0xa5, sizeof(node));  // leftovers of an unused record
    VCLOCK_AddTimer(w.get(), &node, 10, 0, 0, _record, &t);
    // The node is still due at tick 11 when it is added again. The second add has to unlink it
    // first; the single firing at 0 + 30 + 1 shows that the old deadline is gone.
    VCLOCK_AddTimer(w.get(), &node, 30, 0, 0, _record, &t);
    EXPECT_EQ(_run(log, 100), std::vector<uint32_t>{31});
}

TEST(Vclock, CallbackMayDisarmOrFreeAnyNode)
{
    WheelPtr w = _wheel(1);
    // The callbacks are lambdas turned into plain function pointers by the unary plus, which rules
    // out captures, so what they share with the test is static. The list is cleared below in case
    // the test runs more than once in one process.
    static std::vector<int> calls;
    calls.clear();
    static VclockTimer *victim;

    // a: disarms b, due in the same tick; c frees itself (one-shot); d is
    // periodic and frees itself on its second call.
    auto disarm = +[](VclockTimer *, void *data) {
        VclockWheel *wh;
        std::memcpy(&wh, data, sizeof(wh));
        calls.push_back(1);
        _VCLOCK_DelTimer(wh, victim);
    };
    auto plain = +[](VclockTimer *, void *) { calls.push_back(2); };
    auto free_self = +[](VclockTimer *node, void *data) {
        VclockWheel *wh;
        std::memcpy(&wh, data, sizeof(wh));
        calls.push_back(3);
        // The node is gone when this returns, so the tick that called it must not read the node
        // afterwards.
        VCLOCK_FreeTimer(wh, node);
    };
    auto periodic_free = +[](VclockTimer *node, void *data) {
        VclockWheel *wh;
        std::memcpy(&wh, data, sizeof(wh));
        calls.push_back(4);
        // Byte 8 is the first one behind the wheel pointer and starts at zero. It is counted in
        // the node's own data, so the count lasts from one call to the next without touching the
        // other timers.
        if (++node->data[8] == 2) VCLOCK_FreeTimer(wh, node);
    };
    unsigned char data[16] = {};
    VclockWheel *raw = w.get();
    std::memcpy(data, &raw, sizeof(raw));
    // Three timers share delay 4 and so tick 5. They run in the order they were created, which
    // puts the disarming callback right before its victim.
    VclockTimer *a = VCLOCK_CreateTimer(raw, 4, 0, 0, disarm, data);
    victim = VCLOCK_CreateTimer(raw, 4, 0, 0, plain, data);
    // The returned pointer is dropped because this node frees itself in its callback.
    VCLOCK_CreateTimer(raw, 4, 0, 0, free_self, data);
    VclockTimer *p = VCLOCK_CreateTimer(raw, 2, 3, VCLOCK_FLAG_PERIODIC, periodic_free, data);
    ASSERT_NE(p, nullptr);
    // Twenty ticks go well past tick 9, where the periodic timer would run a third time had it
    // survived.
    for (int i = 0; i < 20; ++i) VCLOCK_Tick(raw);
    // tick 3: periodic (call 1), tick 5: disarm, free-self, tick 6: periodic frees itself.
    EXPECT_EQ(calls, (std::vector<int>{4, 1, 3, 4}));
    EXPECT_EQ(VCLOCK_IsTimerActive(victim), 0);
    // Neither disarming nor firing releases a node made by VCLOCK_CreateTimer, so these two are
    // freed here; the other two freed themselves.
    VCLOCK_FreeTimer(raw, victim);
    VCLOCK_FreeTimer(raw, a);
    for (auto &level : raw->slots)
        for (VclockSlot &s : level) EXPECT_EQ(s.count, 0u);
}

TEST(Vclock, TickCountWrapsCleanly)
{
    WheelPtr w = _wheel();
    w->ticks = 0xffffff00u;  // everything is relative to the cursors and the count
    FireLog log{w.get(), {}};
    std::vector<VclockTimer> nodes(6);
    // The count starts 256 ticks before the wrap. Delay 10 fires before it, 255 lands exactly on
    // tick 0, 256 on tick 1 and 300 on tick 45.
    std::vector<uint32_t> delays = {10, 255, 256, 300, 5000, 70000};
    std::vector<Tag> tags;
    for (size_t i = 0; i < nodes.size(); ++i) tags.push_back(Tag{&log, static_cast<int64_t>(i)});
    for (size_t i = 0; i < nodes.size(); ++i) VCLOCK_AddTimer(w.get(), &nodes[i], delays[i], 0, 0, _record, &tags[i]);
    // Counts the ticks itself, since _run compares absolute values and would stop at once after
    // the wrap.
    for (uint32_t n = 0; n < 80000; ++n) VCLOCK_Tick(w.get());
    ASSERT_EQ(log.fired.size(), nodes.size());
    for (auto &[tick, tag] : log.fired) EXPECT_EQ(tick, 0xffffff00u + delays[tag] + 1) << tag;
}

TEST(Vclock, FarLevelsCascadeAcrossTheTopCarry)
{
    // Start just before every cursor carries at once, with a level-4 node
    // that has to come down four levels across that carry.
    WheelPtr w = _wheel();
    const uint32_t start = (1u << 30) - 10;
    w->ticks = start;
    // The cursors must match the count set by hand. With 2^30 - 10 cursor 0 is 54, cursors 1 to 4
    // are 63 and cursor 5 is 0, so the tenth tick carries through five levels at once.
    for (uint32_t k = 0; k < VCLOCK_LEVELS; ++k) w->cursor[k] = (start >> (6 * k)) & 63;
    FireLog log{w.get(), {}};
    std::vector<uint32_t> delays = {20, (1u << 24) + 5, (1u << 18) * 3 + 77};
    std::vector<VclockTimer> nodes(delays.size());
    std::vector<Tag> tags;
    for (size_t i = 0; i < nodes.size(); ++i) tags.push_back(Tag{&log, static_cast<int64_t>(i)});
    for (size_t i = 0; i < nodes.size(); ++i) VCLOCK_AddTimer(w.get(), &nodes[i], delays[i], 0, 0, _record, &tags[i]);
    // The distance is 2^24 + 6 ticks and a level-4 slot spans 2^24, so the node goes one slot past
    // the cursor; from 63 that wraps to slot 0.
    EXPECT_EQ(nodes[1].slot, &w->slots[4][(w->cursor[4] + 1) & 63]);

    // A top-level node cannot be run to its end here; it must come down to
    // level 4 at the carry with its remaining ticks intact.
    VclockTimer top{};
    Tag top_tag{&log, 99};
    VCLOCK_AddTimer(w.get(), &top, (1u << 30) + 4, 0, 0, _record, &top_tag);
    EXPECT_EQ(top.slot, &w->slots[5][(w->cursor[5] + 1) & 63]);
    for (int n = 0; n < 10; ++n) VCLOCK_Tick(w.get());
    // The add made the distance 2^30 + 5, and ten ticks have passed. What is left is below 2^30
    // and fits level 4: divided by 2^24 it gives 63, counted from a cursor that is now 0.
    EXPECT_EQ(VCLOCK_GetRemainTicks(w.get(), &top), (1u << 30) - 5);
    EXPECT_EQ(top.slot, &w->slots[4][63]);
    _VCLOCK_DelTimer(w.get(), &top);

    // Ten ticks are already done, so the count goes on from there and ends four ticks after the
    // farthest node, due 2^24 + 6 ticks from the start.
    for (uint32_t n = 10; n < (1u << 24) + 10; ++n) VCLOCK_Tick(w.get());
    ASSERT_EQ(log.fired.size(), nodes.size());
    for (auto &[tick, tag] : log.fired) EXPECT_EQ(tick, start + delays[tag] + 1) << tag;
}

TEST(Vclock, NodeNotArmedHasNothingRemaining)
{
    WheelPtr w = _wheel();
    FireLog log{w.get(), {}};
    Tag t{&log, 0};
    VclockTimer fresh{};
    VclockTimer paused{};
    VclockTimer fired{};
    VCLOCK_AddTimer(w.get(), &paused, 50, 0, 0, _record, &t);
    VCLOCK_AddTimer(w.get(), &fired, 2, 0, 0, _record, &t);
    // Just the timer with delay 2 has fired, at tick 3; the one with delay 50 is still armed when
    // it is paused next.
    ASSERT_EQ(_run(log, 10), std::vector<uint32_t>{3});
    VCLOCK_PauseTimer(w.get(), &paused);
    EXPECT_EQ(VCLOCK_GetRemainTicks(w.get(), &fresh), 0u);
    EXPECT_EQ(VCLOCK_GetRemainTicks(w.get(), &paused), 0u);
    EXPECT_EQ(VCLOCK_GetRemainTicks(w.get(), &fired), 0u);
}

TEST(Vclock, LargestDelayDoesNotWrapToZero)
{
    WheelPtr w = _wheel();
    FireLog log{w.get(), {}};
    Tag t{&log, 0};
    VclockTimer node{};
    VCLOCK_AddTimer(w.get(), &node, UINT32_MAX, 0, 0, _record, &t);
    // Delay + 1 would overflow to 0 here, so the distance stays at the largest value instead of
    // gaining the usual tick.
    EXPECT_EQ(VCLOCK_GetRemainTicks(w.get(), &node), UINT32_MAX);
    EXPECT_TRUE(_run(log, 5000).empty());
    _VCLOCK_DelTimer(w.get(), &node);
}

// Random timers against a model of absolute expiry ticks, over 300,000 ticks
// and every level the run can reach.
TEST(Vclock, AgreesWithModel)
{
    constexpr int kNodes = 256;
    constexpr uint64_t kTicks = 300000;
    // Expiry is an absolute 64-bit tick and cannot wrap. Armed and paused are separate because
    // deleting a paused node leaves it paused, and a later resume still arms it.
    struct Model {
        bool armed = false;
        bool paused = false;
        bool periodic = false;
        uint32_t period = 0;
        uint64_t expiry = 0;
    };
    WheelPtr w = _wheel();
    std::vector<VclockTimer> nodes(kNodes);
    std::vector<Model> model(kNodes);
    static std::vector<int> fired;
    fired.clear();
    auto cb = +[](VclockTimer *, void *data) {
        int id;
        std::memcpy(&id, data, sizeof(id));
        fired.push_back(id);
    };
    // Busy nodes are changed every few hundred ticks; calm nodes only every
    // hundred thousand or so, with long delays and periods, so that timers
    // live long enough to cascade down from levels 2 and 3.
    constexpr int kBusy = 192;
    // A fixed seed and plain remainders instead of library distributions make each run draw the
    // same operations, so a failing tick can be reproduced.
    std::mt19937 rng(12345);
    bool calm = false;
    // Reads calm by reference, so the step must set it before drawing. The narrow ranges 60 to 69
    // and 4090 to 4109 aim at the level borders 64 and 4096; the widest range mostly lies beyond
    // the run and exercises storing and removing nodes on high levels.
    auto delay = [&]() -> uint32_t {
        if (calm) return rng() % 2 ? rng() % 280000 : 4000 + rng() % 70000;
        switch (rng() % 8) {
        case 0: return rng() % 4;
        case 1:
        case 2: return rng() % 64;
        case 3: return 60 + rng() % 10;
        case 4: return rng() % 4100;
        case 5: return rng() % 270000;
        case 6: return 4090 + rng() % 20;
        default: return rng() % (1u << 31);
        }
    };
    // Every node starts added, so each one carries its callback: busy nodes
    // paused, calm nodes armed far ahead, many of them on level 3.
    for (int i = 0; i < kNodes; ++i) {
        // This buffer dies with the iteration, so the callback relies on the timer having copied
        // it.
        unsigned char data[16] = {};
        std::memcpy(data, &i, sizeof(i));
        if (i < kBusy) {
            VCLOCK_AddTimer(w.get(), &nodes[i], 0, 0, VCLOCK_FLAG_PAUSED, cb, data);
            model[i].paused = true;
            continue;
        }
        // Odd nodes get at least 64^3 ticks and at most 299,143, so an untouched one still expires
        // within the 300,000 ticks of the run.
        uint32_t d = (i % 2) ? 262144 + rng() % 37000 : rng() % 262144;
        VCLOCK_AddTimer(w.get(), &nodes[i], d, 0, 0, cb, data);
        model[i] = Model{true, false, false, 0, uint64_t{d} + 1};
    }
    uint64_t now = 0;
    uint64_t total = 0;
    std::vector<int> want;
    for (uint64_t step = 0; step < kTicks; ++step) {
        int ops = rng() % 3;
        calm = rng() % 1000 == 0;
        if (calm) ops = 1;
        for (; ops > 0; --ops) {
            int i = calm ? kBusy + rng() % (kNodes - kBusy) : rng() % kBusy;
            Model &m = model[i];
            VclockTimer *n = &nodes[i];
            unsigned char data[16] = {};
            std::memcpy(data, &i, sizeof(i));
            switch (rng() % 7) {
            case 0:
            case 1: {  // add, sometimes periodic, sometimes paused
                uint32_t d = delay();
                bool periodic = rng() % 3 == 0;
                bool paused = rng() % 8 == 0;
                uint32_t period = calm ? 1 + rng() % 100000 : 1 + rng() % 3000;
                uint32_t flags = (periodic ? 1u : 0u) | (paused ? 2u : 0u);
                VCLOCK_AddTimer(w.get(), n, d, period, flags, cb, data);
                // An add is due one tick later than its delay; resume and re-set below use now +
                // d.
                m = Model{!paused, paused, periodic, period, now + d + 1};
                break;
            }
            case 2:
                _VCLOCK_DelTimer(w.get(), n);
                m.armed = false;
                break;
            case 3:
                VCLOCK_PauseTimer(w.get(), n);
                m.armed = false;
                m.paused = true;
                break;
            case 4: {
                // At least 1, because a delay of 0 would mean a full turn of 64 ticks and not this
                // tick.
                uint32_t d = 1 + delay();
                int rc = VCLOCK_ResumeTimer(w.get(), n, d);
                if (m.paused) {
                    EXPECT_EQ(rc, 0);
                    m.paused = false;
                    m.armed = true;
                    m.expiry = now + d;
                } else {
                    EXPECT_EQ(rc, RC_ALREADY_PROCESSED);
                }
                break;
            }
            case 5: {
                uint32_t d = 1 + delay();
                uint32_t period = calm ? 1 + rng() % 100000 : 1 + rng() % 3000;
                // The periodic flag from the last add survives a re-set, so the model changes the
                // period and leaves periodic alone.
                VCLOCK_ReSetTimer(w.get(), n, d, period);
                m.armed = true;
                m.paused = false;
                m.period = period;
                m.expiry = now + d;
                break;
            }
            default:
                if (m.armed) {
                    ASSERT_EQ(VCLOCK_GetRemainTicks(w.get(), n), m.expiry - now) << i;
                    if (rng() % 2) {
                        VCLOCK_RestartTimer(w.get(), n);
                        // a period of 0 is a delay of 0: one full turn of level 0
                        m.expiry = now + (m.period ? m.period : 64);
                    }
                }
                break;
            }
            ASSERT_EQ(VCLOCK_IsTimerActive(n), m.armed ? 1 : 0) << i;
        }

        VCLOCK_Tick(w.get());
        ++now;
        want.clear();
        for (int i = 0; i < kNodes; ++i) {
            Model &m = model[i];
            if (!m.armed || m.expiry != now) continue;
            want.push_back(i);
            if (m.periodic)
                m.expiry = now + m.period;
            else
                m.armed = false;
        }
        // The model does not predict the order within one tick. Sorting matches the ascending ids
        // in want, and a node that fired twice still shows as a duplicate.
        std::sort(fired.begin(), fired.end());
        ASSERT_EQ(fired, want) << "tick " << now;
        total += fired.size();
        fired.clear();
    }
    // Guards against a run that agrees merely because hardly anything fired.
    EXPECT_GT(total, 10000u);
    for (VclockTimer &n : nodes) _VCLOCK_DelTimer(w.get(), &n);
}
