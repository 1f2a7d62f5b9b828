#include "ovlyc/ovlyc_resolve.h"

#include "ovlyc/ovlyc_main.h"

#include "base/err_utl.h"
#include "base/txt_utl.h"
#include "sys/socket_utl.h"
#include "sys/thread_named.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

enum : uint8_t { R_FREE = 0, R_QUEUED, R_RUNNING, R_DONE };

struct Request {
    uint8_t state;
    uint32_t seq;  // queue order
    uint32_t ip_net;
    OvlycResolvedFunc done;
    void *user;
    char name[OVLYC_RES_NAME_MAX + 1];
};

// Made on first use and never destroyed: the worker waits on it for the
// life of the process, also while exit handlers run.
struct Resolver {
    std::mutex mutex;
    std::condition_variable cv;
    Request req[OVLYC_RES_QUEUE]{};  // every slot free, not whatever the allocator left
    uint32_t next_seq = 1;
    uint32_t workers = 0;  // started, never stopped
    uint32_t idle = 0;     // of those, waiting for a request
};

Resolver &_res()
{
    static Resolver *r = new Resolver;
    return *r;
}

constinit std::atomic<OvlycLookupFunc> g_lookup{nullptr};
constinit std::atomic<int> g_done_count{0};

uint32_t _default_lookup(const char *name) { return Socket_GetHostAddr(name); }

// The oldest queued request, or null; under the mutex.
Request *_oldest(Resolver &r)
{
    Request *best = nullptr;
    for (Request &q : r.req)
        if (q.state == R_QUEUED && (!best || static_cast<int32_t>(q.seq - best->seq) < 0)) best = &q;
    return best;
}

void _worker(void *)
{
    Resolver &r = _res();
    char name[OVLYC_RES_NAME_MAX + 1];
    // Its starter counted it as waiting already.
    for (bool first = true;; first = false) {
        Request *q;
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            if (!first) r.idle++;
            r.cv.wait(lock, [&r] { return _oldest(r) != nullptr; });
            r.idle--;
            q = _oldest(r);
            q->state = R_RUNNING;
            std::memcpy(name, q->name, sizeof(name));
        }
        OvlycLookupFunc fn = g_lookup.load(std::memory_order_acquire);
        const uint32_t ip = (fn ? fn : _default_lookup)(name);
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            q->ip_net = ip;
            q->state = R_DONE;
        }
        g_done_count.fetch_add(1, std::memory_order_release);
    }
}

void _apply_hook() { (void)OVLYC_RES_Apply(); }

}  // namespace

extern "C" int OVLYC_RES_Init(void)
{
    static std::atomic<bool> done{false};
    if (!done.exchange(true)) return OVLYC_MAIN_AddTickHook(_apply_hook) == 0 ? 0 : RC_FULL;
    return 0;
}

extern "C" int OVLYC_RES_Request(const char *name, OvlycResolvedFunc done, void *user)
{
    if (!name || !name[0] || std::strlen(name) > OVLYC_RES_NAME_MAX) return RC_BAD_PARAMS;
    Resolver &r = _res();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        Request *q = nullptr;
        uint32_t queued = 1;  // this one
        for (Request &f : r.req) {
            if (!q && f.state == R_FREE) q = &f;
            queued += f.state == R_QUEUED;
        }
        if (!q) return RC_FULL;
        // A name whose servers never answer holds its worker for the whole
        // time-out: while more wait than workers are free another is
        // started, so that one such name does not hold the server's own
        // lookup behind it.
        if (queued > r.idle && r.workers < OVLYC_RES_WORKERS) {
            // Thread names are unique: "ovlyc.resolve", then "ovlyc.resolve2" ...
            char tname[24] = "ovlyc.resolve";
            if (r.workers != 0) snprintf(tname, sizeof(tname), "ovlyc.resolve%u", static_cast<unsigned>(r.workers + 1));
            if (ThreadNamed_Create(tname, nullptr, _worker, nullptr) != 0) {
                r.workers++;
                r.idle++;  // waiting, until it takes its first request
            } else if (r.workers == 0) {
                ERR_SET(RC_ERROR, "ovlyc.resolve");
                return RC_ERROR;
            }
        }
        q->state = R_QUEUED;
        q->seq = r.next_seq++;
        q->ip_net = 0;
        q->done = done;
        q->user = user;
        TXT_Strlcpy(q->name, name, sizeof(q->name));
    }
    r.cv.notify_one();
    return 0;
}

extern "C" int OVLYC_RES_Apply(void)
{
    // The tick checks one word while nothing has finished.
    if (g_done_count.load(std::memory_order_acquire) == 0) return 0;
    Resolver &r = _res();
    int count = 0;
    for (;;) {
        Request copy;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            Request *q = nullptr;
            for (Request &f : r.req)
                if (f.state == R_DONE && (!q || static_cast<int32_t>(f.seq - q->seq) < 0)) q = &f;
            if (!q) break;
            copy = *q;
            q->state = R_FREE;
            g_done_count.fetch_sub(1, std::memory_order_relaxed);
        }
        if (copy.done) copy.done(copy.name, copy.ip_net, copy.user);
        count++;
    }
    return count;
}

extern "C" int OVLYC_RES_Pending(void)
{
    Resolver &r = _res();
    std::lock_guard<std::mutex> lock(r.mutex);
    int n = 0;
    for (const Request &q : r.req) n += q.state != R_FREE;
    return n;
}

extern "C" void OVLYC_RES_SetLookup(OvlycLookupFunc lookup) { g_lookup.store(lookup, std::memory_order_release); }

extern "C" uint32_t OVLYC_RES_LookupNow(const char *name)
{
    if (!name || !name[0]) return 0;
    OvlycLookupFunc fn = g_lookup.load(std::memory_order_acquire);
    return (fn ? fn : _default_lookup)(name);
}
