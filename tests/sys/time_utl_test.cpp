/*
 * Checks clock rates, monotonic reads, date formatting, date parsing and timer descriptors against
 * fixed values and against libc. One instant, 784111777 or 1994-11-06 08:49:37 UTC, runs through
 * most of the text tests, which ties the formatters and parsers to the same number. Tests that
 * depend on local time first switch the whole process to UTC, and that setting stays in force
 * afterwards. The HTTP date parser reports refusal as 0, so second 0 cannot be told apart from a
 * refused text and is left out of the round trip.
 */
#include "sys/time_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// "UTC0" is a complete POSIX zone rule with offset zero, so no zone database is needed. The third
// setenv argument replaces a TZ that is already set, and tzset makes libc take up the new value.
void _utc_zone()
{
    setenv("TZ", "UTC0", 1);
    tzset();
}

// Feeds the text through an allocation of exactly its length, so that a read
// past the end is caught by the address sanitizer.
int64_t _rfc(const std::string &s)
{
    // The vector carries no terminating zero, so only the size tells the parser where to stop.
    std::vector<char> copy(s.begin(), s.end());
    return TM_RfcString2Utc(copy.data(), copy.size());
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns a string.
std::string _gmt(uint32_t seconds)
{
    char buf[TM_GMT_STRING_SIZE];
    EXPECT_EQ(TM_Utc2GmtString(seconds, buf, sizeof(buf)), 0);
    return buf;
}

}  // namespace

TEST(OSTick, RatesAreNanoseconds)
{
    EXPECT_EQ(OSTick_GetFixedRate(), 1000000000u);
    EXPECT_EQ(OSTick_PerSec, 1000000000u);
    EXPECT_EQ(OSTick_PerMs, 1000000u);
    EXPECT_EQ(OSTick_PerUs, 1000u);
    EXPECT_EQ(OSTick_Calibrate(), 1000000000u);
}

TEST(OSTick, SetRatesDerivesTheSmallerUnits)
{
    // 1230000000 per second divides to 1230000 per millisecond and 1230 per microsecond, numbers
    // that cannot be confused with the nanosecond defaults.
    OSTick_SetRates(1230000000u);
    EXPECT_EQ(OSTick_PerMs, 1230000u);
    EXPECT_EQ(OSTick_PerUs, 1230u);
    // The rates are shared by the whole process, so they are put back for the tests that run
    // later.
    OSTick_SetRates(1000000000u);
    EXPECT_EQ(OSTick_PerUs, 1000u);
}

TEST(TmMono, UnitsDivideTheFullTick)
{
    // Every unit comes from the same 64-bit count, so none wraps early: the
    // coarser reads taken after a finer one are never behind it.
    uint64_t ns = TM_GetMonoNs();
    // The finest unit is read first; swapping the reads would let a coarser value be older than ns
    // and break the checks below.
    uint64_t us = TM_GetMonoUs();
    uint64_t ms = TM_GetMonoMs();
    uint64_t sec = TM_GetMonoSec();
    EXPECT_GE(us, ns / 1000);
    EXPECT_GE(ms, ns / 1000000);
    EXPECT_GE(sec, ns / 1000000000);
    // Each upper bound allows about one second between the reads: 1000000 us, 1000 ms or 1 s. The
    // subtraction is unsigned, so a value behind ns would wrap to a huge number and fail here too.
    EXPECT_LE(us - ns / 1000, 1000000u);
    EXPECT_LE(ms - ns / 1000000, 1000u);
    EXPECT_LE(sec - ns / 1000000000, 1u);
    // 2^32 ns is about 4.29 s. A nanosecond count cut to 32 bits could give at most 4294 ms, so
    // the check tells something only once the clock is past that point.
    if (ns > (1ull << 32)) {
        EXPECT_GT(ms, 4294u);
    }
    EXPECT_GE(TM_GetMonoNs(), ns);
}

TEST(TmText, DateForms)
{
    _utc_zone();
    char buf[TM_DATE_STRING_SIZE];
    EXPECT_STREQ(TM_Utc2DateString(0, buf, sizeof(buf)), "1970-01-01 00:00:00");
    EXPECT_STREQ(TM_Utc2DateString(784111777, buf, sizeof(buf)), "1994-11-06 08:49:37");
    EXPECT_STREQ(TM_Utc2RfcString(784111777, buf, sizeof(buf)), "Sun, 06 Nov 1994 08:49:37");
    EXPECT_STREQ(TM_Utc2AscString(784111777, buf, sizeof(buf)), "Sun Nov  6 08:49:37 1994");
    EXPECT_STREQ(TM_FormatLocalTime(784111777, buf, sizeof(buf)), "1994-11-06 08:49:37");
    // With no buffer given, the call still has to return readable text.
    EXPECT_STREQ(TM_FormatLocalTime(1, nullptr, 0), "1970-01-01 00:00:01");
    EXPECT_EQ(std::strlen(TM_FormatLocalTime(0, nullptr, 0)), 19u);

    // The asctime layout matches the libc's for ordinary years.
    for (int64_t t : {0ll, 951782400ll, 1700000000ll, 4102444799ll}) {
        // Of the listed times only 4102444799, the last second of 2099, is too large for a 32-bit
        // time_t.
        if (sizeof(time_t) < 8 && t > 0x7fffffff) {
            EXPECT_STREQ(TM_Utc2AscString(t, buf, sizeof(buf)), "");  // refused, not wrapped
            continue;
        }
        struct tm tm;
        char ref[64];
        TM_Utc2LocalTm(t, &tm);
        ASSERT_NE(asctime_r(&tm, ref), nullptr);
        // asctime_r ends its text with a newline, which the tested layout does not have.
        ref[std::strlen(ref) - 1] = '\0';
        EXPECT_STREQ(TM_Utc2AscString(t, buf, sizeof(buf)), ref);
    }

    // Bounded: a short buffer is cut and terminated.
    char small[8];
    std::memset(small, 'x', sizeof(small));
    // A size of 5 leaves room for "1970" and the terminator. The 'x' at index 5 shows that nothing
    // was written beyond the given size.
    TM_Utc2DateString(0, small, 5);
    EXPECT_STREQ(small, "1970");
    EXPECT_EQ(small[5], 'x');
    struct tm odd {};
    odd.tm_mon = 12;
    odd.tm_wday = -1;
    EXPECT_STREQ(TM_Tm2RfcString(&odd, buf, sizeof(buf)), "???, 00 ??? 1900 00:00:00");
}

TEST(TmText, Tm2UtcIsLocalTime)
{
    _utc_zone();
    struct tm tm;
    TM_Utc2GmTm(784111777, &tm);
    EXPECT_EQ(tm.tm_wday, 0);
    // tm_yday counts from 0: ten full months of 1994 make 304 days, plus 6 is day 310, stored as
    // 309.
    EXPECT_EQ(tm.tm_yday, 309);
    int64_t back = 0;
    // The fields were broken down as UTC but are read back as local time, so the round trip holds
    // only with the zone set above.
    EXPECT_EQ(TM_Tm2Utc(&tm, &back), 0);
    EXPECT_EQ(back, 784111777);
}

TEST(TmHttpDate, Table)
{
    // A want of 0 means refused. Two-digit years map 94 to 1994, 00 to 2000 and 69 to 2069. The
    // weekday is not compared with the date: 31 December 2069 is a Tuesday, yet the row naming
    // Thursday is accepted.
    struct Case {
        const char *text;
        int64_t want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Sun,   06 Nov 1994 08:49:37", 784111777},
        {"Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Thursday, 31-Dec-69 23:59:59 GMT", 3155759999},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Sun, 29 Feb 2004 00:00:00 GMT", 1078012800},
        {"Sun, 07 Feb 2106 06:28:15 GMT", 4294967295},
        {"Wed, 31 Dec 9999 23:59:59 GMT", 253402300799},
        // refused
        {"Sun, 29 Feb 1900 00:00:00 GMT", 0},
        {"Mon, 29 Feb 2100 00:00:00 GMT", 0},
        {"Sat, 29 Feb 2003 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:60:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:60 GMT", 0},
        {"Sun, 31 Apr 1994 08:49:37 GMT", 0},
        {"Sun, 00 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Xov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1969 08:49:37 GMT", 0},
        {"Sun, 06 Nov 94 08:49:37 GMT", 0},
        {"Sun, 06/Nov/1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08-49-37 GMT", 0},
        {"Sun Nov 6 08:49:37", 0},
        {"Sun,", 0},
        {"", 0},
        {"nothing", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(_rfc(c.text), c.want) << c.text;
    EXPECT_EQ(TM_RfcString2Utc(nullptr, 10), 0);
}

TEST(TmHttpDate, MonthsByTheirLetters)
{
    const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm want {};
    for (int mon = 0; mon < 12; ++mon) {
        // "Mon" stays the same for all twelve months, which works because the weekday is not
        // matched against the date.
        std::string s = std::string("Mon, 01 ") + names[mon] + " 2001 00:00:00 GMT";
        int64_t t = _rfc(s);
        TM_Utc2GmTm(t, &want);
        EXPECT_EQ(want.tm_mon, mon) << s;
        EXPECT_EQ(want.tm_mday, 1) << s;
    }
}

TEST(TmHttpDate, EveryPrefixIsRefusedWithoutOverread)
{
    for (std::string full :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        // In the first two forms the text is complete once the seconds are in, so the trailing "
        // GMT" is optional; for the first one need is 23 + 2 = 25.
        size_t need = full.find("37") + 2;
        // The asctime form, known by the space after "Sun", puts the year last, so all 24
        // characters are needed.
        if (full[0] == 'S' && full[3] == ' ') need = full.size();
        for (size_t n = 0; n < need; ++n) EXPECT_EQ(_rfc(full.substr(0, n)), 0) << full.substr(0, n);
        EXPECT_EQ(_rfc(full.substr(0, need)), 784111777);
    }
}

TEST(TmString2Tm, FixedLayout)
{
    _utc_zone();
    struct tm tm {};
    ASSERT_EQ(TM_String2Tm("Sun, 06 Nov 1994 08:49:37 GMT", &tm), 0);
    EXPECT_EQ(tm.tm_wday, 0);
    EXPECT_EQ(tm.tm_mday, 6);
    EXPECT_EQ(tm.tm_mon, 10);
    EXPECT_EQ(tm.tm_year, 94);
    EXPECT_EQ(tm.tm_hour, 8);
    EXPECT_EQ(tm.tm_min, 49);
    EXPECT_EQ(tm.tm_sec, 37);
    EXPECT_EQ(tm.tm_isdst, 0);
    int64_t t = 0;
    EXPECT_EQ(TM_String2Utc("Sun, 06 Nov 1994 08:49:37", &t), 0);
    EXPECT_EQ(t, 784111777);

    // Text shorter than the 25-character layout gives RC_BAD_PARAMS; text that is long enough but
    // has a wrong field gives RC_NOT_SUPPORT. Letter case counts, and a day padded with a space is
    // refused.
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37", 0},
        {"Sun, 06 Nov 1994 08:49:3", RC_BAD_PARAMS},
        {"", RC_BAD_PARAMS},
        {"sun, 06 Nov 1994 08:49:37", RC_NOT_SUPPORT},
        {"Sun, 06 NOV 1994 08:49:37", RC_NOT_SUPPORT},
        {"Sun, 00 Nov 1994 08:49:37", RC_NOT_SUPPORT},
        {"Sun, 32 Nov 1994 08:49:37", RC_NOT_SUPPORT},
        {"Sun, 06 Nov 1899 08:49:37", RC_NOT_SUPPORT},
        {"Sun, 06 Nov 1994 24:49:37", RC_NOT_SUPPORT},
        {"Sun, 06 Nov 1994 08:60:37", RC_NOT_SUPPORT},
        {"Sun, 06 Nov 1994 08:49:60", RC_NOT_SUPPORT},
        {"Sun, -6 Nov 1994 08:49:37", RC_NOT_SUPPORT},
        {"Sun,  6 Nov 1994 08:49:37", RC_NOT_SUPPORT},
        {"Sun, 0x Nov 1994 08:49:37", RC_NOT_SUPPORT},
    };
    for (const Case &c : cases) {
        struct tm out {};
        EXPECT_EQ(TM_String2Tm(c.text, &out), c.want) << c.text;
    }
    ERR_Clear();
    EXPECT_EQ(TM_String2Tm(nullptr, &tm), RC_BAD_PARAMS);
    EXPECT_EQ(ERR_GetCode(), RC_BAD_PARAMS);
}

TEST(TmGmtString, Examples)
{
    EXPECT_EQ(_gmt(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(_gmt(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(_gmt(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(_gmt(4294967295u), "Sun, 07 Feb 2106 06:28:15 GMT");
    char small[10];
    // Cutting the text is not an error: ten bytes hold nine characters and the terminator, and the
    // result is still 0.
    EXPECT_EQ(TM_Utc2GmtString(0, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "Thu, 01 J");
}

TEST(TmGmtString, AgreesWithLibcAndRoundTrips)
{
    // Every day of the 32-bit range at a varying time of day, against the
    // libc's UTC conversion, then back through the HTTP date parser.
    std::mt19937 rng(7);
    for (uint64_t day = 0; day * 86400 <= 0xffffffffull; ++day) {
        uint64_t t = day * 86400 + rng() % 86400;
        // The last day, number 49710, starts at 4294944000 and has only 23296 seconds inside the
        // 32-bit range, so a later random time is pulled back to the maximum.
        if (t > 0xffffffffull) t = 0xffffffffull;
        uint32_t s = static_cast<uint32_t>(t);
        std::string got = _gmt(s);
        if (s != 0) {
            ASSERT_EQ(_rfc(got), static_cast<int64_t>(s)) << got;
        }
        // A libc with a 32-bit time_t stops in 2038.
        if (sizeof(time_t) < 8 && s > 0x7fffffffu) continue;
        struct tm tm;
        TM_Utc2GmTm(s, &tm);
        char ref[64];
        static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char *mons[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // The names come from local tables, so the reference does not depend on the locale.
        snprintf(ref, sizeof(ref), "%s, %02d %s %d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, mons[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        ASSERT_EQ(got, ref) << s;
    }
}

TEST(TimerFd, FiresAndReportsItsPeriod)
{
    // The 250 comes back below as a period of 250000000 ns, and the final 1 goes with a
    // non-blocking descriptor.
    int fd = TimerFd_CreateEx(1, 250, 1);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    uint64_t n = 0;
    // Reading a timerfd yields an 8-byte count of expirations and resets it, which is why the
    // second read below finds nothing.
    ASSERT_EQ(read(fd, &n, sizeof(n)), static_cast<ssize_t>(sizeof(n)));
    EXPECT_GE(n, 1u);
    int64_t vs = -1, vn = -1, ps = -1, pn = -1;
    EXPECT_EQ(TimerFd_GetTime(fd, &vs, &vn, &ps, &pn), 0);
    EXPECT_EQ(ps, 0);
    EXPECT_EQ(pn, 250000000);
    EXPECT_LE(vs * 1000000000 + vn, 250000000);
    // Nothing more is due yet: a non-blocking read says so.
    EXPECT_EQ(read(fd, &n, sizeof(n)), -1);
    TimerFd_Close(fd);

    fd = TimerFd_Create(1500, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // The two remaining-time outputs may be null when only the period is wanted; 1500 ms splits
    // into 1 s and 500000000 ns.
    EXPECT_EQ(TimerFd_GetTime(fd, nullptr, nullptr, &ps, &pn), 0);
    EXPECT_EQ(ps, 1);
    EXPECT_EQ(pn, 500000000);
    TimerFd_Close(fd);
    EXPECT_EQ(TimerFd_GetTime(-1, &vs, &vn, &ps, &pn), -1);
}
