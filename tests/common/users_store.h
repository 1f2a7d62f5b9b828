// The users store in a scratch directory, for the tests of the store, its
// commands and its web API: a test password key, UTC times, a cheap bcrypt
// cost, and an injectable clock.
#pragma once

#include "apps/users_dc.h"
#include "common/temp_dir.h"
#include "sys/passwd.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

class ScratchUsersStore {
public:
    // Opens <scratch>/dc/xml/users_dc.xml unless told otherwise.
    explicit ScratchUsersStore(const std::string &relative = "dc/xml/users_dc.xml")
    {
        static const uint8_t kKey[PW_KEY_BYTES] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
        static const uint8_t kIv[PW_IV_BYTES] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        PW_SetKey(kKey, kIv);
        setenv("TZ", "UTC", 1);
        tzset();
        USERS_DC_SetHashCost(4);
        now_ = 1700000000;  // 2023-11-14 22:13:20 UTC
        USERS_DC_SetClock(&_now);
        path_ = dir_.File(relative);
        rc_ = USERS_DC_InitPath(path_.c_str());
    }
    ~ScratchUsersStore()
    {
        USERS_DC_Close();
        USERS_DC_SetClock(nullptr);
        USERS_DC_SetHashCost(0);
    }
    ScratchUsersStore(const ScratchUsersStore &) = delete;
    ScratchUsersStore &operator=(const ScratchUsersStore &) = delete;

    int open_result() const { return rc_; }
    const std::string &path() const { return path_; }
    const TempDir &dir() const { return dir_; }
    static void SetNow(int64_t t) { now_ = t; }

private:
    static int64_t _now() { return now_; }
    static inline std::atomic<int64_t> now_{0};
    TempDir dir_{"users"};
    std::string path_;
    int rc_ = 0;
};
