// Monotonic ticks and their rates, wall-clock conversions and date texts,
// and timer descriptors for threads that sleep on a kernel clock.
#pragma once

#include "sys/timer_utl.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

// Ticks are nanoseconds of CLOCK_MONOTONIC_RAW; every time-out of the daemon
// is measured in them. The rates are process-wide and read-only once set.
extern uint64_t OSTick_PerSec;
extern uint64_t OSTick_PerMs;
extern uint64_t OSTick_PerUs;

// The platform's fixed rate when it has one (at once); otherwise measures the
// tick rate against a 100 ms sleep and rounds it to a multiple of 10,000,000.
// 1,000,000,000 on Linux.
uint64_t OSTick_Calibrate();
// A rate the platform fixes, or 0 when it must be measured (1,000,000,000 on
// Linux, where a tick is a timespec nanosecond).
uint64_t OSTick_GetFixedRate();
// Stores ticks per second and the per-millisecond and per-microsecond rates
// derived from it; meant for start-up, before other threads run.
void OSTick_SetRates(uint64_t per_sec);

uint64_t TM_GetMonoNs();
uint64_t TM_GetMonoUs();
uint64_t TM_GetMonoMs();
uint64_t TM_GetMonoSec();
int64_t TM_GetUtc();  // time(NULL)

// Buffer sizes that hold every text below for years of up to four digits.
enum { TM_DATE_STRING_SIZE = 32, TM_GMT_STRING_SIZE = 48 };

// gmtime_r / localtime_r; a zeroed tm when the libc cannot represent the
// seconds (a 32-bit time_t after 2038).
void TM_Utc2GmTm(int64_t seconds, struct tm *out);
void TM_Utc2LocalTm(int64_t seconds, struct tm *out);
// The tm is local time; 0, or -1 with the error record when mktime fails.
int TM_Tm2Utc(struct tm *tm, int64_t *seconds);

// "YYYY-MM-DD hh:mm:ss". Every writer below is bounded by size and always
// leaves buf terminated; each returns buf.
char *TM_Tm2DateString(const struct tm *tm, char *buf, size_t size);
char *TM_Utc2DateString(int64_t seconds, char *buf, size_t size);  // local time
// seconds 0 = now; a null buf means a 64-byte buffer of the calling thread.
char *TM_FormatLocalTime(int64_t seconds, char *buf, size_t size);
// "Sun, 06 Nov 1994 08:49:37" (no zone).
char *TM_Tm2RfcString(const struct tm *tm, char *buf, size_t size);
char *TM_Utc2RfcString(int64_t seconds, char *buf, size_t size);  // local time
// asctime of local time without its line feed.
char *TM_Utc2AscString(int64_t seconds, char *buf, size_t size);
// "Sun, 06 Nov 1994 08:49:37 GMT", computed without the libc; 0.
int TM_Utc2GmtString(uint32_t seconds, char *buf, size_t size);

// Reads "Sun, 06 Nov 1994 08:49:37" at its fixed positions; what follows the
// 25th character (" GMT") is not looked at. 0; -13 for a text shorter than
// 25 characters; -7 for a name or field out of its range; the number
// parser's error for a field that is not a number.
int TM_String2Tm(const char *text, struct tm *tm);
// TM_String2Tm, then TM_Tm2Utc (the fields are taken as local time).
int TM_String2Utc(const char *text, int64_t *seconds);
// Seconds since 1970 of an HTTP date in RFC 1123, RFC 850 or asctime form;
// 0 for anything else.
int64_t TM_RfcString2Utc(const char *text, size_t length);

// CLOCK_MONOTONIC timer descriptors, close-on-exec; flags bit 0 = non-blocking.
int TimerFd_Create(uint32_t period_ms, uint32_t flags);
int TimerFd_CreateEx(uint32_t first_ms, uint32_t period_ms, uint32_t flags);
int TimerFd_GetTime(int fd, int64_t *value_sec, int64_t *value_nsec, int64_t *period_sec, int64_t *period_nsec);
void TimerFd_Close(int fd);

// The process timer service: one TimerUtl with a 100 ms tick whose "Timer"
// thread runs the callbacks. The first TM_TimerCreate starts it, once, even
// when several threads get there together; the rest forward to the
// TimerUtl operation of the same name.
enum : uint32_t { TM_TIMER_TICK_MS = 100 };

uint32_t TM_TimerCreate(uint32_t period_ms, uint32_t flags, TimerUtlFunc callback, const void *data);
int TM_TimerDelete(uint32_t id);
int TM_TimerGetInfo(uint32_t id, TimerUtlInfo *info);
int TM_TimerPause(uint32_t id);
int TM_TimerResume(uint32_t id);
int TM_TimerReSetTime(uint32_t id, uint32_t period_ms);
