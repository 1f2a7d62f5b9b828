// A client with a stand-in socket for the control protocol tests: settings
// of a registered user whose server is 198.51.100.1:16000, a clock the test
// moves, a fixed salt, and every datagram the client sends recorded and
// opened again (header and text unscrambled).
#pragma once

#include "ovlyc/ovlyc_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ctrltest {

using Bytes = std::vector<uint8_t>;

struct Sent {
    uint32_t ip;    // net order
    uint16_t port;  // net order
    Bytes wire;     // as sent
    Bytes plain;    // header unscrambled; a text frame's text too
    uint8_t type() const { return plain.size() > 0 ? plain[0] & 0x0F : 0xFF; }
    uint16_t opcode() const { return plain.size() >= 26 ? static_cast<uint16_t>(plain[24] << 8 | plain[25]) : 0xFFFF; }
    std::string text() const;          // a text frame's text up to its NUL
    std::string proto() const;         // the "Proto" value of a text frame
    uint32_t u32(uint32_t off) const;  // raw (wire order) word
};

uint32_t Ip(const char *dotted);  // net order
Bytes Hex(const std::string &hex);

class Ctrl : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Everything sent since the last Take, in order.
    std::vector<Sent> Take();
    // The salt of every header built from now on (its four bytes in order).
    void SetSalt(const Bytes &salt);
    // Moves the clock by seconds.
    void Advance(double seconds);
    // The client is logged in with network id 1234567 and address 203.0.113.11.
    void Online();
    // A datagram as the server sends it: type-3 text (scrambled) or a
    // binary message; fed to the dispatcher from addr:port.
    int FeedText(const std::string &text, uint32_t addr, uint16_t port);
    int FeedCtrl(uint8_t type, const Bytes &fields_from_24, uint32_t addr, uint16_t port);
    int FeedServerText(const std::string &text);
    // The settings' calls: held back (a setting changes only itself), or
    // live (the reset, the control step and the logout run; the device
    // stays a stand-in), as SetUp leaves them.
    static void QuietSettings();
    static void LiveSettings();
    // The public-node table wired into the link layer and the control
    // messages, as the module's start-up does.
    static void WirePublicNodes();

    uint32_t server_ = Ip("198.51.100.1");
    uint16_t server_port_ = 0;  // net order, set in SetUp
};

}  // namespace ctrltest
