// Function-name table: functions registered under a name and called by it
// with a counted list of arguments.
//
// Every registered function has the one signature FuncTblFn: ten 64-bit
// argument slots in, an intptr_t out. A function of another signature is
// registered through FUNCTBL_ADAPT, which wraps it in a FuncTblFn that
// converts the slots to its parameter types and its result to intptr_t, so
// no call ever goes through a mismatched function type.
//
// One table per process, made on first use (the start-up may call
// FUNCTBL_Init to make it early); a recursive Mutex guards it and a found
// function runs after the mutex is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

enum { FUNCTBL_ARG_MAX = 10 };

typedef intptr_t (*FuncTblFn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t);

void FUNCTBL_Init();
// Links a new entry; name and data are kept, not copied. 0; -11 for a null
// name or function; -10 (recorded) when the entry cannot be allocated.
// Repeated names are allowed: lookups find the first registered.
int FUNCTBL_Add(const char *name, FuncTblFn fn, int value, const char *data);
// Removes the first entry of that name: 0, also when there is none.
int FUNCTBL_Del(const char *name);
// The first entry's function, or null. When found, stores its value through
// `value` and copies its data text (at most data_size - 1 characters and a
// NUL; "" when it has none) into `data`, each only when not null.
FuncTblFn FUNCTBL_Find(const char *name, int *value, char *data, size_t data_size);
// Calls the named function with args[0..count) in the first slots and 0 in
// the rest: its result; -1 with the warning "Args count is too large!" for a
// count above 10; -2 when the name is not registered.
intptr_t FUNCTBL_CallArgs(const char *name, unsigned count, const uint64_t *args);

// An argument's slot value: integers of up to 32 bits zero-extended from
// their 32-bit form (so -1 gives 0xFFFFFFFF), wider ones as they are,
// pointers by their address.
template <typename T>
constexpr uint64_t FUNCTBL_Slot(T v)
{
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    } else if constexpr (std::is_enum_v<T>) {
        return FUNCTBL_Slot(static_cast<std::underlying_type_t<T>>(v));
    } else {
        static_assert(std::is_integral_v<T>, "function-table arguments are integers or pointers");
        if constexpr (sizeof(T) <= 4)
            return static_cast<uint32_t>(v);
        else
            return static_cast<uint64_t>(v);
    }
}

// FUNCTBL_Call(name, count, args...): calls with the first `count` of the
// arguments (missing ones are 0); see FUNCTBL_CallArgs.
template <typename... A>
intptr_t FUNCTBL_Call(const char *name, unsigned count, A... args)
{
    static_assert(sizeof...(A) <= FUNCTBL_ARG_MAX, "at most ten arguments");
    uint64_t slots[FUNCTBL_ARG_MAX] = {FUNCTBL_Slot(args)...};
    return FUNCTBL_CallArgs(name, count, slots);
}

namespace functbl_detail {

template <typename T>
T FromSlot(uint64_t slot)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<uintptr_t>(slot));
    else
        return static_cast<T>(slot);
}

template <typename R>
intptr_t ToResult(R r)
{
    if constexpr (std::is_pointer_v<R>)
        return reinterpret_cast<intptr_t>(r);
    else
        return static_cast<intptr_t>(r);
}

template <typename F>
struct Adapter;

template <typename R, typename... P>
struct Adapter<R (*)(P...)> {
    static_assert(sizeof...(P) <= FUNCTBL_ARG_MAX, "at most ten parameters");
    static_assert(((std::is_integral_v<P> || std::is_pointer_v<P> || std::is_enum_v<P>)&&...),
                  "parameters must be integers or pointers");

    template <R (*F)(P...), size_t... I>
    static intptr_t Call(const uint64_t *slots, std::index_sequence<I...>)
    {
        if constexpr (std::is_void_v<R>) {
            F(FromSlot<P>(slots[I])...);
            return 0;
        } else {
            return ToResult(F(FromSlot<P>(slots[I])...));
        }
    }

    template <R (*F)(P...)>
    static intptr_t Fn(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                       uint64_t a7, uint64_t a8, uint64_t a9)
    {
        const uint64_t slots[FUNCTBL_ARG_MAX] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
        return Call<F>(slots, std::index_sequence_for<P...>{});
    }
};

template <typename R, typename... P>
struct Adapter<R (*)(P...) noexcept> : Adapter<R (*)(P...)> {};

}  // namespace functbl_detail

// The FuncTblFn wrapping the function F (any signature of up to ten integer
// or pointer parameters and an integer, pointer or void result).
#define FUNCTBL_ADAPT(F) (&functbl_detail::Adapter<decltype(&(F))>::template Fn<&(F)>)
