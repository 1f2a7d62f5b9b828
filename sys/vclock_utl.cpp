#include "sys/vclock_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <atomic>
#include <cstring>

namespace {

constexpr uint32_t kSlotBits = 6;
constexpr uint32_t kSlotMask = VCLOCK_SLOTS - 1;

// Holds a locked wheel's mutex for a scope; an unlocked wheel belongs to one
// thread and needs nothing.
class WheelGuard {
public:
    WheelGuard(VclockWheel *w, int line) : w_((w->flags & VCLOCK_WHEEL_LOCKED) ? w : nullptr)
    {
        if (w_) MUTEX_Lock(&w_->lock, __FILE_NAME__, line);
    }
    ~WheelGuard()
    {
        if (w_) MUTEX_Unlock(&w_->lock);
    }
    WheelGuard(const WheelGuard &) = delete;
    WheelGuard &operator=(const WheelGuard &) = delete;

private:
    VclockWheel *w_;
};

// The wheel whose callbacks the calling thread is running, if any.
thread_local const VclockWheel *t_ticking;

VclockTimer *_vclock_node(VclockLink *link) { return reinterpret_cast<VclockTimer *>(link); }

// A node's slot is read without the lock by VCLOCK_IsTimerActive, so every
// access is atomic; relaxed is enough, the lock orders the links.
std::atomic_ref<VclockTimer *> _vclock_running(VclockWheel *w) { return std::atomic_ref<VclockTimer *>(w->running); }

std::atomic_ref<VclockSlot *> _vclock_slot_of(const VclockTimer *node)
{
    return std::atomic_ref<VclockSlot *>(const_cast<VclockTimer *>(node)->slot);
}

bool _vclock_owns(const VclockWheel *w, const VclockSlot *s)
{
    auto p = reinterpret_cast<uintptr_t>(s);
    auto first = reinterpret_cast<uintptr_t>(&w->slots[0][0]);
    return p >= first && p < first + sizeof(w->slots) && (p - first) % sizeof(VclockSlot) == 0;
}

void _vclock_slot_init(VclockSlot *s)
{
    s->head.next = &s->head;
    s->head.prev = &s->head;
    s->count = 0;
}

void _vclock_unlink(VclockTimer *node)
{
    VclockSlot *s = _vclock_slot_of(node).load(std::memory_order_relaxed);
    if (!s) return;
    node->link.prev->next = node->link.next;
    node->link.next->prev = node->link.prev;
    node->link.next = nullptr;
    node->link.prev = nullptr;
    _vclock_slot_of(node).store(nullptr, std::memory_order_relaxed);
    s->count--;
}

void _vclock_append(VclockSlot *s, VclockTimer *node)
{
    VclockLink *last = s->head.prev;
    node->link.prev = last;
    node->link.next = &s->head;
    last->next = &node->link;
    s->head.prev = &node->link;
    _vclock_slot_of(node).store(s, std::memory_order_relaxed);
    s->count++;
}

// Links the node where its remaining ticks put it: the level is the number
// of 6-bit digits the delay has beyond the first, the slot that digit ahead
// of the level's cursor. Delay 0 is the slot the current tick already fired.
void _vclock_insert(VclockWheel *w, VclockTimer *node, uint32_t delay)
{
    _vclock_unlink(node);
    node->expiry = w->ticks + delay;
    uint32_t level = 0;
    while (delay >= VCLOCK_SLOTS) {
        ++level;
        delay >>= kSlotBits;
    }
    uint32_t slot = (delay + w->cursor[level]) & kSlotMask;
    _vclock_append(&w->slots[level][slot], node);
}

void _vclock_set_data(VclockTimer *node, const void *data)
{
    if (data)
        std::memcpy(node->data, data, VCLOCK_DATA_SIZE);
    else
        std::memset(node->data, 0, VCLOCK_DATA_SIZE);
}

// Moves every node of one slot of a higher level to where its remaining
// ticks now put it (usually a lower level).
void _vclock_cascade(VclockWheel *w, uint32_t level)
{
    VclockSlot *s = &w->slots[level][w->cursor[level]];
    VclockLink *link = s->head.next;
    while (link != &s->head) {
        VclockTimer *node = _vclock_node(link);
        link = link->next;
        _vclock_insert(w, node, node->expiry - w->ticks);
    }
}

}  // namespace

int VCLOCK_Init(VclockWheel *wheel, int locked)
{
    std::memset(static_cast<void *>(wheel), 0, sizeof(*wheel));
    if (locked) {
        wheel->flags |= VCLOCK_WHEEL_LOCKED;
        MUTEX_InitRecursive(&wheel->lock);
    }
    for (auto &level : wheel->slots)
        for (VclockSlot &s : level) _vclock_slot_init(&s);
    return 0;
}

void VCLOCK_Fini(VclockWheel *wheel)
{
    if (wheel->flags & VCLOCK_WHEEL_LOCKED) MUTEX_Destroy(&wheel->lock);
}

VclockWheel *VCLOCK_Create(int locked)
{
    auto *w = static_cast<VclockWheel *>(MEM_MALLOC(sizeof(VclockWheel)));
    if (!w) return nullptr;
    VCLOCK_Init(w, locked);
    return w;
}

void VCLOCK_Destroy(VclockWheel *wheel)
{
    if (!wheel) return;
    VCLOCK_Fini(wheel);
    MEM_FREE(wheel);
}

int VCLOCK_AddTimer(VclockWheel *wheel, VclockTimer *node, uint32_t delay, uint32_t period, uint32_t flags,
                    VclockTimerFunc callback, const void *data)
{
    WheelGuard g(wheel, __LINE__);
    // A node armed on this wheel is moved; anything else in the links is
    // taken for leftovers of an unused record and simply cleared.
    if (_vclock_owns(wheel, _vclock_slot_of(node).load(std::memory_order_relaxed)))
        _vclock_unlink(node);
    else
        _vclock_slot_of(node).store(nullptr, std::memory_order_relaxed);
    node->link.next = nullptr;
    node->link.prev = nullptr;
    _vclock_set_data(node, data);
    node->period = period;
    node->flags = flags;
    node->callback = callback;
    // One more than asked, since delay 0 would land in the slot that has
    // just fired; the largest delay cannot grow and stays as it is.
    if (!(flags & VCLOCK_FLAG_PAUSED)) _vclock_insert(wheel, node, delay == UINT32_MAX ? delay : delay + 1);
    return 0;
}

VclockTimer *VCLOCK_CreateTimer(VclockWheel *wheel, uint32_t delay, uint32_t period, uint32_t flags,
                                VclockTimerFunc callback, const void *data)
{
    auto *node = static_cast<VclockTimer *>(MEM_MALLOC(sizeof(VclockTimer)));
    if (!node) return nullptr;
    std::memset(static_cast<void *>(node), 0, sizeof(*node));
    VCLOCK_AddTimer(wheel, node, delay, period, flags, callback, data);
    return node;
}

int _VCLOCK_DelTimer(VclockWheel *wheel, VclockTimer *node)
{
    if (!node) {
        return ERR_FAIL(RC_NO_SUCH, nullptr, __FILE_NAME__);
    }
    WheelGuard g(wheel, __LINE__);
    _vclock_unlink(node);
    return 0;
}

void VCLOCK_FreeTimer(VclockWheel *wheel, VclockTimer *node)
{
    if (!node) return;
    _VCLOCK_DelTimer(wheel, node);
    MEM_FREE(node);
}

void VCLOCK_WaitCallback(VclockWheel *wheel, const VclockTimer *node)
{
    if (!wheel || !node || !(wheel->flags & VCLOCK_WHEEL_LOCKED) || t_ticking == wheel) return;
    // The ticking thread marks the node under the lock before it releases
    // the lock for the callback; a caller that disarmed the node under the
    // lock therefore either kept it from being picked or sees it marked.
    for (VclockTimer *r = _vclock_running(wheel).load(std::memory_order_acquire); r == node;
         r = _vclock_running(wheel).load(std::memory_order_acquire))
        _vclock_running(wheel).wait(r, std::memory_order_acquire);
}

int VCLOCK_IsTimerActive(const VclockTimer *node)
{
    return _vclock_slot_of(node).load(std::memory_order_relaxed) ? 1 : 0;
}

int VCLOCK_PauseTimer(VclockWheel *wheel, VclockTimer *node)
{
    WheelGuard g(wheel, __LINE__);
    _vclock_unlink(node);
    node->flags |= VCLOCK_FLAG_PAUSED;
    return 0;
}

int VCLOCK_ResumeTimer(VclockWheel *wheel, VclockTimer *node, uint32_t delay)
{
    WheelGuard g(wheel, __LINE__);
    if (!(node->flags & VCLOCK_FLAG_PAUSED)) return RC_ALREADY_PROCESSED;
    node->flags &= ~VCLOCK_FLAG_PAUSED;
    _vclock_insert(wheel, node, delay);
    return 0;
}

int VCLOCK_ReSetTimer(VclockWheel *wheel, VclockTimer *node, uint32_t delay, uint32_t period)
{
    WheelGuard g(wheel, __LINE__);
    node->period = period;
    // The node runs from here on, so it no longer reads as paused.
    node->flags &= ~VCLOCK_FLAG_PAUSED;
    _vclock_insert(wheel, node, delay);
    return 0;
}

int VCLOCK_RestartTimer(VclockWheel *wheel, VclockTimer *node)
{
    WheelGuard g(wheel, __LINE__);
    if (_vclock_slot_of(node).load(std::memory_order_relaxed) && node->expiry - wheel->ticks == node->period) return 0;
    return VCLOCK_ReSetTimer(wheel, node, node->period, node->period);
}

int VCLOCK_GetTimerInfo(VclockWheel *wheel, const VclockTimer *node, VclockTimerInfo *info)
{
    WheelGuard g(wheel, __LINE__);
    info->period = node->period;
    info->callback = node->callback;
    info->flags = node->flags;
    return 0;
}

uint32_t VCLOCK_GetRemainTicks(VclockWheel *wheel, const VclockTimer *node)
{
    WheelGuard g(wheel, __LINE__);
    // A node that is not armed has nothing due; its stale expiry would read
    // as a wrapped count of about 2^32 ticks once the wheel has moved on.
    if (_vclock_slot_of(node).load(std::memory_order_relaxed) == nullptr) return 0;
    return node->expiry - wheel->ticks;
}

void VCLOCK_SetTimerData(VclockTimer *node, VclockTimerFunc callback, const void *data)
{
    node->callback = callback;
    if (data) std::memcpy(node->data, data, VCLOCK_DATA_SIZE);
}

int VCLOCK_Tick(VclockWheel *wheel)
{
    WheelGuard g(wheel, __LINE__);
    wheel->ticks++;

    // Odometer: h is the highest level whose cursor moved without wrapping.
    uint32_t h = 0;
    for (uint32_t level = 0; level < VCLOCK_LEVELS; ++level) {
        h = level;
        wheel->cursor[level] = (wheel->cursor[level] + 1) & kSlotMask;
        if (wheel->cursor[level] != 0) break;
    }
    for (uint32_t level = h; level >= 1; --level) _vclock_cascade(wheel, level);

    VclockSlot *due = &wheel->slots[0][wheel->cursor[0]];
    const bool locked = wheel->flags & VCLOCK_WHEEL_LOCKED;
    while (due->head.next != &due->head) {
        VclockTimer *node = _vclock_node(due->head.next);
        _vclock_unlink(node);
        // A period of 0 would put the node back into this very slot and the
        // tick would never end; such a node comes round once per tick.
        if (node->flags & VCLOCK_FLAG_PERIODIC) _vclock_insert(wheel, node, node->period ? node->period : 1);

        // The callback runs on copies taken under the lock: once it is
        // released another thread may change or free the node.
        VclockTimerFunc callback = node->callback;
        alignas(8) unsigned char data[VCLOCK_DATA_SIZE];
        std::memcpy(data, node->data, sizeof(data));
        if (!locked) {
            if (callback) callback(node, data);
            continue;
        }
        // Marked before the lock goes, so that a delete on another thread
        // can wait for this callback before its owner frees the node.
        _vclock_running(wheel).store(node, std::memory_order_release);
        const VclockWheel *outer = t_ticking;
        t_ticking = wheel;
        MUTEX_Unlock(&wheel->lock);
        if (callback) callback(node, data);
        t_ticking = outer;
        _vclock_running(wheel).store(nullptr, std::memory_order_release);
        _vclock_running(wheel).notify_all();
        MUTEX_Lock(&wheel->lock, __FILE_NAME__, __LINE__);
    }
    return 0;
}
