// Small helpers shared by the crypto tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Takes two digits at a time; the i + 1 bound drops an odd last digit, so "abc" gives the single
// byte 0xab. std::stoul throws on a pair that does not start with a number.
inline std::vector<uint8_t> T_Unhex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string T_Hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::string T_Hex(const std::vector<uint8_t> &v) { return T_Hex(v.data(), v.size()); }
