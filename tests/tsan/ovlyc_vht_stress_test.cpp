// The TUN reader makes peer-table rows for its own datagrams to new
// addresses while "ovlyc_main" learns a member's claims from many sockets,
// takes the server's detect orders and ages the table: rows are made,
// moved, confirmed and evicted from both threads at once, busy rows take
// pooled salt sets that either thread's delete gives back. The table stays
// within its bound, no socket owns more than its share, the counts of
// refused and evicted rows add up, and the pool is whole again at the end.
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_vht.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr auto kMaxTime = std::chrono::milliseconds(1500);
constexpr uint32_t kEndpoints = 300;

std::atomic<uint64_t> g_clock{1'000'000'000};
uint64_t _clock() { return g_clock.load(std::memory_order_relaxed); }

uint32_t _own(uint32_t i) { return htonl(0xCB000000u + i % 1500); }
uint32_t _claim(uint32_t i) { return htonl(0x0AC80000u + i % 3000); }
uint32_t _ep_ip(uint32_t j) { return htonl(0xC6336400u + 1 + j % 100); }
uint16_t _ep_port(uint32_t j) { return htons(static_cast<uint16_t>(20000 + j / 100)); }

TEST(OvlycVhtStress, OwnRowsAndClaimsFromTwoThreads)
{
    OVLYC_MAIN_RcuInit();
    OVLYC_MAIN_SetClock(_clock);
    OVLYC_VHT_Destroy();
    ASSERT_EQ(OVLYC_VHT_InitTable(), 0);

    std::atomic<bool> stop{false};
    std::thread tun([&] {
        const uint8_t data[30] = {};  // type 0
        for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); i++)
            (void)ovlyc_vht_send(_own(i * 7), data, sizeof(data));
    });

    const auto end = std::chrono::steady_clock::now() + kMaxTime;
    uint32_t salt = 1, pooled = 0;
    for (uint32_t i = 0; std::chrono::steady_clock::now() < end; i++) {
        const uint32_t j = (i * 13) % kEndpoints;
        (void)OVLYC_VHT_Input(_claim(i * 31), _ep_ip(j), _ep_port(j), salt++, 1);
        // The TUN reader's rows learn their endpoints and some are
        // confirmed, by the server or a detect exchange.
        (void)OVLYC_VHT_Input(_own(i), _ep_ip(j + 1), _ep_port(j + 1), salt++, 1);
        if (i % 7 == 0) (void)OVLYC_VHT_SetEndpoint(_own(i * 3), _ep_ip(j + 2), _ep_port(j + 2));
        // A few busy peers, whose rows the TUN reader's new ones push out.
        for (int k = 0; k < 8; k++) (void)OVLYC_VHT_Input(_own(i % 16), _ep_ip(j + 3), _ep_port(j + 3), salt++, 1);
        pooled = std::max(pooled, OVLYC_VHT_GetSaltBytes());
        if (i % 11 == 0) {
            OVLYC_VHT_DetectSent(_own(i));
            (void)OVLYC_VHT_DetectReply(_own(i), 0, 0, 1);
        }
        if (i % 256 == 0) {
            g_clock.fetch_add(4'000'000'000, std::memory_order_relaxed);
            (void)_ovlyc_vht_timer();
        }
    }
    stop = true;
    tun.join();

    EXPECT_LE(OVLYC_VHT_Count(), int(OVLYC_VHT_MAX));
    OvlycVhtEntry e{};
    for (uint32_t j = 0; j < kEndpoints; j++) {
        uint32_t learned = 0;
        for (uint32_t i = 0; i < 3000; i++)
            learned += OVLYC_VHT_Get(_claim(i), &e) && e.ip == _ep_ip(j) && e.port == _ep_port(j);
        EXPECT_LE(learned, OVLYC_VHT_PER_ENDPOINT) << "endpoint " << j;
    }
    EXPECT_GT(OVLYC_VHT_GetRefused(), 0u);
    EXPECT_GT(OVLYC_VHT_GetEvicted(), 0u);
    EXPECT_GT(pooled, 0u);
    EXPECT_LE(pooled, OVLYC_VHT_SALT_BUDGET);
    OVLYC_VHT_Destroy();
    EXPECT_EQ(OVLYC_VHT_GetSaltBytes(), 0u);
    OVLYC_MAIN_SetClock(nullptr);
}

}  // namespace
