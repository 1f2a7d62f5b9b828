// Host name lookups off the event loop.
//
// A lookup can hang for as long as the system resolver waits for its
// servers; on "ovlyc_main" that would stop every overlay packet and timer.
// Callers therefore hand names to worker threads, "ovlyc.resolve", which
// look them up oldest first (a second and further workers start only while
// every one is held by a slow name); the answers are delivered on
// "ovlyc_main" at the start of its next tick (OVLYC_RES_Apply), so the
// callbacks run where the module's state is written.
//
// The lookup itself is replaceable, so tests can answer at once, fail, or
// hang without a network.
#pragma once

#include <cstdint>

enum {
    OVLYC_RES_NAME_MAX = 255,  // characters of a name
    OVLYC_RES_QUEUE = 32,      // requests queued, running or waiting for delivery
    OVLYC_RES_WORKERS = 4,     // lookups at once
};

// The lookup: IPv4 address in network order, 0 when the name does not resolve.
typedef uint32_t (*OvlycLookupFunc)(const char *name);
// The answer, on the thread that calls OVLYC_RES_Apply; ip_net 0 = failed.
typedef void (*OvlycResolvedFunc)(const char *name, uint32_t ip_net, void *user);

extern "C" {
// Registers the delivery at the start of every tick of "ovlyc_main": 0.
int OVLYC_RES_Init(void);
// Queues a lookup of name, starting a worker when none waits: 0; -13 for a
// null, empty or over-long name; -15 when the queue is full; -1 (recorded)
// when not even the first worker can be started.
int OVLYC_RES_Request(const char *name, OvlycResolvedFunc done, void *user);
// Calls back every finished lookup on the calling thread: the count.
int OVLYC_RES_Apply(void);
// Requests queued, running or not yet delivered.
int OVLYC_RES_Pending(void);
// The lookup itself, on the calling thread (a command's own thread, never
// "ovlyc_main"): the address, or 0.
uint32_t OVLYC_RES_LookupNow(const char *name);
// Replaces the lookup (null: Socket_GetHostAddr).
void OVLYC_RES_SetLookup(OvlycLookupFunc lookup);
}
