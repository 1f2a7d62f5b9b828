#include "base/random_utl.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr uint32_t kPoolSize = 256;
// Requests at least this long go to the source directly.
constexpr uint32_t kDirectSize = 64;

// Per thread, so draws take no lock. Handed-out bytes are wiped; the rest
// waits at the pool's end.
thread_local uint8_t t_pool[kPoolSize];
thread_local uint32_t t_avail;

std::atomic<const RandomSource *> g_source{nullptr};

[[noreturn]] void _no_source()
{
    // Without a working source there is nothing safe to hand out as a key.
    std::fputs("random: no operating-system random source\n", stderr);
    std::abort();
}

// Kernels before getrandom (3.17) still run on some routers.
void _urandom_fill(uint8_t *p, size_t n)
{
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) _no_source();
    while (n) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) _no_source();
        p += r;
        n -= static_cast<size_t>(r);
    }
    close(fd);
}

void _os_fill(uint8_t *p, size_t n)
{
    while (n) {
        const ssize_t r = getrandom(p, n, 0);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == ENOSYS) {
            _urandom_fill(p, n);
            return;
        }
        _no_source();
    }
}

// A forked child must not hand out the bytes its parent still holds.
void _after_fork_child()
{
    std::memset(t_pool, 0, sizeof(t_pool));
    t_avail = 0;
}

struct ForkGuard {
    ForkGuard() { pthread_atfork(nullptr, nullptr, _after_fork_child); }
} g_fork_guard;

void _draw(uint8_t *out, uint32_t n)
{
    if (const RandomSource *src = g_source.load(std::memory_order_acquire)) {
        src->fill(src->user, out, n);
        return;
    }
    if (n >= kDirectSize) {
        _os_fill(out, n);
        return;
    }
    while (n) {
        if (t_avail == 0) {
            _os_fill(t_pool, kPoolSize);
            t_avail = kPoolSize;
        }
        const uint32_t take = n < t_avail ? n : t_avail;
        uint8_t *from = t_pool + (kPoolSize - t_avail);
        std::memcpy(out, from, take);
        std::memset(from, 0, take);
        t_avail -= take;
        out += take;
        n -= take;
    }
}

}  // namespace

uint32_t RANDOM_GetU32()
{
    uint8_t b[4];
    _draw(b, sizeof(b));
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

uint32_t RANDOM_GetBelow(uint32_t n)
{
    if (n < 2) return 0;
    // The largest multiple of n not above 2^32 - 1: values from there up
    // would favour the low remainders.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    uint32_t v;
    do {
        v = RANDOM_GetU32();
    } while (v >= limit);
    return v % n;
}

uint32_t RANDOM_GetRange(uint32_t low, uint32_t high)
{
    // The bounds in either order name the same range; counted as high - low
    // (one less than the number of values), the whole 32-bit range does not
    // wrap to an empty span.
    if (high < low) std::swap(low, high);
    const uint32_t last = high - low;
    if (last == 0) return low;
    if (last == UINT32_MAX) return RANDOM_GetU32();
    return low + RANDOM_GetBelow(last + 1);
}

void RANDOM_FillBytes(uint8_t *buf, uint32_t n)
{
    if (buf && n) _draw(buf, n);
}

uint32_t RANDOM_GetNonZeroU32()
{
    uint32_t v;
    do {
        v = RANDOM_GetU32();
    } while (v == 0);
    return v;
}

uint16_t RANDOM_GetNonZeroU16()
{
    uint16_t v;
    do {
        v = static_cast<uint16_t>(RANDOM_GetU32());
    } while (v == 0);
    return v;
}

void RANDOM_SetSource(const RandomSource *source) { g_source.store(source, std::memory_order_release); }
