// What the handle pool shares with its back ends: reading and publishing the
// handle in front of an object. Not for users of the pool.
#pragma once

#include <atomic>
#include <cstdint>

// A back end links a new entry with handle 0, which no lookup matches, and
// the pool then publishes the real handle; lock-free readers load it. Where
// 64-bit atomics are not native (32-bit MIPS) the words are stored in two
// halves: a torn read mixes in the 0 of the other half, and since no
// handle's generation is 0 such a mix never equals a handle a reader holds
// for the slot's previous occupants in practice.
inline void _nap_PublishID(uint64_t *field, uint64_t id)
{
    if constexpr (std::atomic_ref<uint64_t>::is_always_lock_free) {
        std::atomic_ref<uint64_t>(*field).store(id, std::memory_order_release);
    } else {
        std::atomic_thread_fence(std::memory_order_release);
        *field = id;
    }
}

inline uint64_t _nap_ReadID(const uint64_t *field)
{
    if constexpr (std::atomic_ref<uint64_t>::is_always_lock_free) {
        return std::atomic_ref<uint64_t>(*const_cast<uint64_t *>(field)).load(std::memory_order_acquire);
    } else {
        uint64_t id = *field;
        std::atomic_thread_fence(std::memory_order_acquire);
        return id;
    }
}
