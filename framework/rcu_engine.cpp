#include "framework/rcu_engine.h"

#include "base/mutex_utl.h"
#include "framework/mem_rcu.h"
#include "framework/mtimer_bs.h"

#include <atomic>
#include <unistd.h>

namespace {

struct RcuEngine {
    RcuEpoch epoch;
    Mutex lock;
    std::atomic<uint32_t> inited;
    std::atomic<uint32_t> claimed;
    std::atomic<uint32_t> started;
    MTimer timer;
};

constinit RcuEngine g_engine{};

void _rcu_engine_tick(VclockTimer *, void *) { RCU_EpochAdvance(&g_engine.epoch); }

// The engine is usable even when the start-up forgot its init step: the
// first user initialises it (the deferrals themselves are serialised by the
// mutex made here, so only this first step needs the atomic claim).
void _rcu_engine_ensure_init()
{
    static std::atomic<uint32_t> claim{0};
    if (g_engine.inited.load() != 0) return;
    uint32_t expected = 0;
    if (claim.compare_exchange_strong(expected, 1)) {
        RCU_EpochInit(&g_engine.epoch);
        MUTEX_InitRecursive(&g_engine.lock);
        g_engine.inited.store(1);
        return;
    }
    while (g_engine.inited.load() == 0) usleep(100);
}

void _rcu_engine_start()
{
    uint32_t expected = 0;
    if (g_engine.claimed.compare_exchange_strong(expected, 1)) {
        MTimer_Add(&g_engine.timer, MTIMER_TICK_MS, MTIMER_FLAG_PERIODIC, _rcu_engine_tick, nullptr);
        g_engine.started.store(1);
        return;
    }
    while (g_engine.started.load() == 0) usleep(100);
}

}  // namespace

void RCU_EngineInit() { _rcu_engine_ensure_init(); }

// Filled at load time: threads that take the table for the first time at
// once never see it half written.
constinit const RcuOps g_rcu_ops = {MEM_RcuAlloc, MEM_RcuFree, RCU_Defer};

const RcuOps *RCU_GetOps() { return &g_rcu_ops; }

void RCU_Free(RcuHead *link, RcuCallback callback)
{
    _rcu_engine_ensure_init();
    if (g_engine.started.load() == 0) _rcu_engine_start();
    MUTEX_LOCK(&g_engine.lock);
    RCU_EpochDefer(&g_engine.epoch, link, callback);
    MUTEX_Unlock(&g_engine.lock);
}

void RCU_Defer(RcuHead *link, RcuCallback callback) { RCU_Free(link, callback); }

unsigned RCU_EngineReadLock()
{
    _rcu_engine_ensure_init();
    return RCU_EpochReadLock(&g_engine.epoch);
}

void RCU_EngineReadUnlock(unsigned index) { RCU_EpochReadUnlock(&g_engine.epoch, index); }

void RCU_EngineSynchronize()
{
    _rcu_engine_ensure_init();
    RCU_EpochSynchronize(&g_engine.epoch);
}

void RCU_EngineBarrier()
{
    _rcu_engine_ensure_init();
    RCU_EpochBarrier(&g_engine.epoch);
}

RcuEpoch *RCU_EngineGetEpoch()
{
    _rcu_engine_ensure_init();
    return &g_engine.epoch;
}
