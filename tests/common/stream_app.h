// Test helper: the application at one end of a relayed stream. Each Step
// sends what the transport takes of its data and reads at most
// read_per_tick bytes, hashing what arrives; the transport is reached
// through three functions the test binds.
#pragma once

#include "common/sha256.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

// The application at one side of the splice: what it sends, what it got.
struct StreamApp {
    std::function<int(const void *, int)> send;  // bytes taken, 0 none now
    std::function<int(void *, int)> recv;        // bytes, 0 none now, < 0 the end
    std::function<void()> close;
    std::vector<uint8_t> data;  // to send
    size_t sent = 0;
    size_t got = 0;
    bool closed = false;
    bool eof = false;
    Sha256 rx;
    size_t read_per_tick = 1 << 20;

    void Step()
    {
        while (!closed && sent < data.size()) {
            int n = send(data.data() + sent, static_cast<int>(std::min<size_t>(16384, data.size() - sent)));
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        std::vector<uint8_t> buf(4096);
        size_t budget = read_per_tick;
        while (!eof && budget > 0) {
            int n = recv(buf.data(), static_cast<int>(std::min(buf.size(), budget)));
            if (n < 0) {
                eof = true;
                break;
            }
            if (n == 0) break;
            rx.Add(buf.data(), static_cast<size_t>(n));
            got += static_cast<size_t>(n);
            budget -= static_cast<size_t>(n);
        }
    }
};

inline std::vector<uint8_t> StreamApp_Random(size_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t x = rng();
        std::memcpy(&v[i], &x, 8);
    }
    return v;
}

inline std::string StreamApp_Sha(const std::vector<uint8_t> &v)
{
    Sha256 s;
    s.Add(v.data(), v.size());
    return s.Hex();
}

// Binds the application to a non-blocking stream socket; close closes it.
inline void StreamApp_BindFd(StreamApp *app, int fd)
{
    app->send = [fd](const void *d, int n) {
        ssize_t r = ::send(fd, d, static_cast<size_t>(n), MSG_NOSIGNAL);
        return r < 0 ? 0 : static_cast<int>(r);
    };
    app->recv = [fd](void *d, int n) {
        ssize_t r = ::recv(fd, d, static_cast<size_t>(n), 0);
        if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        return r == 0 ? -1 : static_cast<int>(r);
    };
    app->close = [fd] { ::close(fd); };
}
