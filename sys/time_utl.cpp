#include "sys/time_utl.h"

#include "base/err_utl.h"
#include "base/txt_lib.h"

#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

// A tick is a nanosecond of a timespec, so these are its rates by definition.
uint64_t OSTick_PerSec = 1000000000ull;
uint64_t OSTick_PerMs = 1000000ull;
uint64_t OSTick_PerUs = 1000ull;

namespace {

constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr int64_t kSecPerDay = 86400;
// Days from 0000-03-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kDaysToEpoch = 719468;

const char *_tm_month(int mon) { return (mon >= 0 && mon < 12) ? kMonths[mon] : "???"; }
const char *_tm_day(int wday) { return (wday >= 0 && wday < 7) ? kDays[wday] : "???"; }

bool _tm_read(uint64_t *out)
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) return false;
    *out = static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
    return true;
}

uint64_t _tm_read_retry()
{
    uint64_t t;
    while (!_tm_read(&t)) {}
    return t;
}

void _tm_sleep_ms(uint32_t ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {}
}

uint64_t _tm_round_rate(uint64_t rate)
{
    constexpr uint64_t step = 10000000ull;
    uint64_t down = rate / step * step;
    uint64_t up = (rate % step == 0) ? rate : down + step;
    return (rate - down < up - rate) ? down : up;
}

// A libc with a 32-bit time_t cannot hold every 64-bit second count: such a
// count fails rather than wrapping into another date.
bool _tm_fits(int64_t seconds) { return static_cast<int64_t>(static_cast<time_t>(seconds)) == seconds; }

bool _tm_gm(int64_t seconds, struct tm *out)
{
    time_t t = static_cast<time_t>(seconds);
    if (_tm_fits(seconds) && gmtime_r(&t, out)) return true;
    std::memset(out, 0, sizeof(*out));
    return false;
}

bool _tm_local(int64_t seconds, struct tm *out)
{
    time_t t = static_cast<time_t>(seconds);
    if (_tm_fits(seconds) && localtime_r(&t, out)) return true;
    std::memset(out, 0, sizeof(*out));
    return false;
}

char *_tm_empty(char *buf, size_t size)
{
    if (buf && size) buf[0] = '\0';
    return buf;
}

bool _tm_is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int _tm_month_days(int mon, int64_t year)
{
    static constexpr int kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (mon == 1 && _tm_is_leap(year)) ? 29 : kLen[mon];
}

// A cursor over an HTTP date; every read checks the room left first.
struct DateCursor {
    const char *p;
    const char *end;

    bool more(size_t n) const { return static_cast<size_t>(end - p) >= n; }
    bool digit(int *v)
    {
        if (!more(1) || *p < '0' || *p > '9') return false;
        *v = *p++ - '0';
        return true;
    }
    bool digits(int n, int *v)
    {
        int r = 0;
        for (int i = 0; i < n; ++i) {
            int d;
            if (!digit(&d)) return false;
            r = r * 10 + d;
        }
        *v = r;
        return true;
    }
    bool lit(char c)
    {
        if (!more(1) || *p != c) return false;
        ++p;
        return true;
    }
    // Months go by their first letters, as mail and web clients have always
    // been read: only the letters that tell two months apart are looked at.
    bool month(int *mon)
    {
        if (!more(3)) return false;
        char a = p[0], b = p[1], c = p[2];
        p += 3;
        switch (a) {
        case 'J': *mon = (b == 'a') ? 0 : (c == 'n') ? 5 : 6; return true;
        case 'F': *mon = 1; return true;
        case 'M': *mon = (c == 'r') ? 2 : 4; return true;
        case 'A': *mon = (b == 'p') ? 3 : 7; return true;
        case 'S': *mon = 8; return true;
        case 'O': *mon = 9; return true;
        case 'N': *mon = 10; return true;
        case 'D': *mon = 11; return true;
        default: return false;
        }
    }
    bool clock(int *h, int *m, int *s) { return digits(2, h) && lit(':') && digits(2, m) && lit(':') && digits(2, s); }
};

}  // namespace

// The clock's unit is the nanosecond of a timespec whatever the hardware
// counts in, so there is nothing to measure: a daemon that routers restart
// often does not sleep 100 ms before main to learn it.
uint64_t OSTick_GetFixedRate() { return 1000000000ull; }

uint64_t OSTick_Calibrate()
{
    uint64_t fixed = OSTick_GetFixedRate();
    if (fixed) return fixed;

    uint64_t rate = 0;
    uint64_t t1, t3;
    bool first = _tm_read(&t1);
    if (first) {
        uint64_t t2 = _tm_read_retry();
        _tm_sleep_ms(100);
        bool third = _tm_read(&t3);
        uint64_t t4 = _tm_read_retry();
        if (third && t3 > t1) {
            double span = static_cast<double>(t3 - t1) / static_cast<double>(kNsPerSec);
            rate = _tm_round_rate(static_cast<uint64_t>(static_cast<double>(t4 - t2) / span));
        }
    }
    if (rate == 0) {
        uint64_t t2 = _tm_read_retry();
        _tm_sleep_ms(1000);
        uint64_t t4 = _tm_read_retry();
        rate = _tm_round_rate(t4 - t2);
    }
    return rate;
}

void OSTick_SetRates(uint64_t per_sec)
{
    OSTick_PerSec = per_sec;
    OSTick_PerMs = per_sec / 1000;
    OSTick_PerUs = per_sec / 1000000;
}

uint64_t TM_GetMonoNs() { return _tm_read_retry(); }
uint64_t TM_GetMonoUs() { return _tm_read_retry() / 1000ull; }
uint64_t TM_GetMonoMs() { return _tm_read_retry() / 1000000ull; }
uint64_t TM_GetMonoSec() { return _tm_read_retry() / kNsPerSec; }
int64_t TM_GetUtc() { return static_cast<int64_t>(time(nullptr)); }

void TM_Utc2GmTm(int64_t seconds, struct tm *out) { _tm_gm(seconds, out); }
void TM_Utc2LocalTm(int64_t seconds, struct tm *out) { _tm_local(seconds, out); }

int TM_Tm2Utc(struct tm *tm, int64_t *seconds)
{
    time_t t = mktime(tm);
    if (t == static_cast<time_t>(-1)) {
        ERR_SET(RC_ERROR, "mktime failed");
        return RC_ERROR;
    }
    *seconds = static_cast<int64_t>(t);
    return 0;
}

char *TM_Tm2DateString(const struct tm *tm, char *buf, size_t size)
{
    if (!buf || size == 0) return buf;
    std::snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                  tm->tm_hour, tm->tm_min, tm->tm_sec);
    return buf;
}

char *TM_Utc2DateString(int64_t seconds, char *buf, size_t size)
{
    struct tm tm;
    if (!_tm_local(seconds, &tm)) return _tm_empty(buf, size);
    return TM_Tm2DateString(&tm, buf, size);
}

char *TM_FormatLocalTime(int64_t seconds, char *buf, size_t size)
{
    // One buffer per thread: a shared one would mix the texts of threads
    // that log at the same moment.
    static thread_local char t_buf[64];
    if (!buf) {
        buf = t_buf;
        size = sizeof(t_buf);
    }
    if (size == 0) return buf;
    if (seconds == 0) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        seconds = tv.tv_sec;
    }
    struct tm tm;
    if (!_tm_local(seconds, &tm) || strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm) == 0) buf[0] = '\0';
    return buf;
}

char *TM_Tm2RfcString(const struct tm *tm, char *buf, size_t size)
{
    if (!buf || size == 0) return buf;
    std::snprintf(buf, size, "%s, %02d %s %04d %02d:%02d:%02d", _tm_day(tm->tm_wday), tm->tm_mday,
                  _tm_month(tm->tm_mon), tm->tm_year + 1900, tm->tm_hour, tm->tm_min, tm->tm_sec);
    return buf;
}

char *TM_Utc2RfcString(int64_t seconds, char *buf, size_t size)
{
    struct tm tm;
    if (!_tm_local(seconds, &tm)) return _tm_empty(buf, size);
    return TM_Tm2RfcString(&tm, buf, size);
}

char *TM_Utc2AscString(int64_t seconds, char *buf, size_t size)
{
    // asctime's own layout, written here because some libcs abort instead of
    // failing when the year does not fit asctime's 26 bytes.
    struct tm tm;
    if (!buf || size == 0) return buf;
    if (!_tm_local(seconds, &tm)) return _tm_empty(buf, size);
    std::snprintf(buf, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", _tm_day(tm.tm_wday), _tm_month(tm.tm_mon), tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return buf;
}

int TM_Utc2GmtString(uint32_t seconds, char *buf, size_t size)
{
    if (!buf || size == 0) return 0;
    uint64_t days = seconds / kSecPerDay;
    uint64_t secs = seconds % kSecPerDay;
    unsigned long wday = static_cast<unsigned long>((days + 4) % 7);

    // Count from 1 March of year 0, so that the leap day ends each year and
    // the months from March on have a regular 153-days-per-5 rhythm.
    uint64_t n = days + kDaysToEpoch;
    uint64_t era = n / 146097;
    uint64_t doe = n % 146097;
    uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    uint64_t year = era * 400 + yoe;
    uint64_t yday = doe - (365 * yoe + yoe / 4 - yoe / 100);  // 0 = 1 March
    uint64_t m = (yday + 31) * 10 / 306;                      // 1 = March .. 12 = February
    uint64_t mday = yday - (m * 367 / 12 - 30) + 1;
    int mon;
    if (m <= 10) {
        mon = static_cast<int>(m + 1);
    } else {
        mon = static_cast<int>(m - 11);
        year += 1;
    }
    std::snprintf(buf, size, "%3s, %02lu %3s %lu %02lu:%02lu:%02lu GMT", kDays[wday], static_cast<unsigned long>(mday),
                  kMonths[mon], static_cast<unsigned long>(year), static_cast<unsigned long>(secs / 3600),
                  static_cast<unsigned long>(secs / 60 % 60), static_cast<unsigned long>(secs % 60));
    return 0;
}

int64_t TM_RfcString2Utc(const char *text, size_t length)
{
    if (!text) return 0;
    DateCursor c{text, text + length};
    while (c.more(1) && *c.p != ',' && *c.p != ' ') ++c.p;
    if (!c.more(1)) return 0;
    bool comma = (*c.p == ',');
    ++c.p;
    while (c.more(1) && *c.p == ' ') ++c.p;
    if (!c.more(18)) return 0;

    int day, mon, year, hour, min, sec;
    if (comma) {
        if (!c.digits(2, &day)) return 0;
        if (c.lit(' ')) {  // RFC 1123: 06 Nov 1994 08:49:37
            if (!c.month(&mon) || !c.lit(' ') || !c.digits(4, &year) || !c.lit(' ')) return 0;
        } else if (c.lit('-')) {  // RFC 850: 06-Nov-94 08:49:37
            if (!c.month(&mon) || !c.lit('-') || !c.digits(2, &year) || !c.lit(' ')) return 0;
            year += (year < 70) ? 2000 : 1900;
        } else {
            return 0;
        }
        if (!c.clock(&hour, &min, &sec)) return 0;
    } else {  // asctime: Nov  6 08:49:37 1994
        if (!c.month(&mon) || !c.lit(' ')) return 0;
        c.lit(' ');
        int d2;
        if (!c.digit(&day)) return 0;
        if (c.digit(&d2)) day = day * 10 + d2;
        if (!c.lit(' ') || !c.clock(&hour, &min, &sec) || !c.lit(' ') || !c.digits(4, &year)) return 0;
    }

    if (hour > 23 || min > 59 || sec > 59) return 0;
    if (year < 1970 || day < 1 || day > _tm_month_days(mon, year)) return 0;

    int64_t y = year;
    int64_t m = mon + 1 - 2;  // 1 = March .. 12 = February
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    int64_t days = m * 367 / 12 + 365 * y + day + y / 4 - y / 100 + y / 400 - 719499;
    return days * kSecPerDay + hour * 3600 + min * 60 + sec;
}

namespace {

// A field of the fixed layout: the name's index in its table, or -1.
int _tm_find(const char *text, const char *const *table, int n)
{
    for (int i = 0; i < n; ++i)
        if (std::memcmp(text, table[i], 3) == 0) return i;
    return -1;
}

// The decimal field text[at, at + len) through the shared number parser.
int _tm_field(const char *text, int at, int len, uint32_t *out)
{
    char field[8];
    std::memcpy(field, text + at, static_cast<size_t>(len));
    field[len] = '\0';
    return TXT_Atoui(field, out);
}

}  // namespace

int TM_String2Tm(const char *text, struct tm *tm)
{
    // The layout ends with its 25th character; nothing after it is read.
    constexpr size_t kMinLength = 25;
    if (!text || strnlen(text, kMinLength) < kMinLength) {
        return ERR_FAIL(RC_BAD_PARAMS, "date text too short", __FILE_NAME__);
    }
    int wday = _tm_find(text, kDays, 7);
    int mon = _tm_find(text + 8, kMonths, 12);
    if (wday < 0 || mon < 0) return RC_NOT_SUPPORT;

    uint32_t mday, year, hour, min, sec;
    int rc;
    if ((rc = _tm_field(text, 5, 2, &mday)) != 0) return rc;
    if (mday < 1 || mday > 31) return RC_NOT_SUPPORT;
    if ((rc = _tm_field(text, 12, 4, &year)) != 0) return rc;
    if (year < 1900) return RC_NOT_SUPPORT;
    if ((rc = _tm_field(text, 17, 2, &hour)) != 0) return rc;
    if ((rc = _tm_field(text, 20, 2, &min)) != 0) return rc;
    if ((rc = _tm_field(text, 23, 2, &sec)) != 0) return rc;
    if (hour > 23 || min > 59 || sec > 59) return RC_NOT_SUPPORT;

    tm->tm_wday = wday;
    tm->tm_mon = mon;
    tm->tm_mday = static_cast<int>(mday);
    tm->tm_year = static_cast<int>(year) - 1900;
    tm->tm_hour = static_cast<int>(hour);
    tm->tm_min = static_cast<int>(min);
    tm->tm_sec = static_cast<int>(sec);
    tm->tm_isdst = 0;
    return 0;
}

int TM_String2Utc(const char *text, int64_t *seconds)
{
    struct tm tm {};
    int rc = TM_String2Tm(text, &tm);
    if (rc != 0) return rc;
    return TM_Tm2Utc(&tm, seconds);
}

int TimerFd_CreateEx(uint32_t first_ms, uint32_t period_ms, uint32_t flags)
{
    int tfd_flags = TFD_CLOEXEC | ((flags & 1) ? TFD_NONBLOCK : 0);
    int fd = timerfd_create(CLOCK_MONOTONIC, tfd_flags);
    if (fd < 0) return -1;
    itimerspec its{};
    its.it_value.tv_sec = static_cast<time_t>(first_ms / 1000);
    its.it_value.tv_nsec = static_cast<long>(first_ms % 1000) * 1000000L;
    its.it_interval.tv_sec = static_cast<time_t>(period_ms / 1000);
    its.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
    (void)timerfd_settime(fd, 0, &its, nullptr);
    return fd;
}

int TimerFd_Create(uint32_t period_ms, uint32_t flags) { return TimerFd_CreateEx(period_ms, period_ms, flags); }

int TimerFd_GetTime(int fd, int64_t *value_sec, int64_t *value_nsec, int64_t *period_sec, int64_t *period_nsec)
{
    itimerspec its{};
    if (timerfd_gettime(fd, &its) != 0) return -1;
    if (value_sec) *value_sec = its.it_value.tv_sec;
    if (value_nsec) *value_nsec = its.it_value.tv_nsec;
    if (period_sec) *period_sec = its.it_interval.tv_sec;
    if (period_nsec) *period_nsec = its.it_interval.tv_nsec;
    return 0;
}

void TimerFd_Close(int fd)
{
    if (fd >= 0) close(fd);
}

namespace {

TimerUtl g_timer;
// {claimed, started}: the caller that claims sets the service up; everyone
// else waits until it has, whether that worked or not.
std::atomic<uint32_t> g_timer_claimed{0};
std::atomic<uint32_t> g_timer_started{0};

TimerUtl *_tm_timer()
{
    if (g_timer_started.load() == 0) {
        uint32_t expected = 0;
        if (g_timer_claimed.compare_exchange_strong(expected, 1)) {
            TimerUtl_Init(&g_timer, TM_TIMER_TICK_MS);
            g_timer_started.store(1);
        } else {
            while (g_timer_started.load() == 0) std::this_thread::yield();
        }
    }
    return &g_timer;
}

// The service for calls other than create: until a create has started it,
// an empty one on which every id is unknown (a zeroed mutex is a valid
// default mutex), so that a delete does not start a thread.
TimerUtl g_timer_idle;

TimerUtl *_tm_timer_existing() { return g_timer_claimed.load() ? _tm_timer() : &g_timer_idle; }

}  // namespace

uint32_t TM_TimerCreate(uint32_t period_ms, uint32_t flags, TimerUtlFunc callback, const void *data)
{
    return TimerUtl_Create(_tm_timer(), period_ms, flags, callback, data);
}

int TM_TimerDelete(uint32_t id) { return TimerUtl_Delete(_tm_timer_existing(), id); }
int TM_TimerGetInfo(uint32_t id, TimerUtlInfo *info) { return TimerUtl_GetInfo(_tm_timer_existing(), id, info); }
int TM_TimerPause(uint32_t id) { return TimerUtl_Pause(_tm_timer_existing(), id); }
int TM_TimerResume(uint32_t id) { return TimerUtl_Resume(_tm_timer_existing(), id); }
int TM_TimerReSetTime(uint32_t id, uint32_t period_ms)
{
    return TimerUtl_ReSetTime(_tm_timer_existing(), id, period_ms);
}
