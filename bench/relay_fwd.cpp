// The relay service as a TCP forwarder for bench/relay_bench.sh, and the
// two small tools that measure it against socat:
//   bench_relay_fwd relay LISTEN_PORT TARGET_PORT   relay 127.0.0.1:LISTEN to :TARGET
//   bench_relay_fwd echo PORT                       an echo server (one thread, epoll)
//   bench_relay_fwd sessions PORT N                 N sequential sessions of one
//                                                   16-byte echo each; prints sessions/s
#include "sys/mypoll_utl.h"
#include "sys/socket_utl.h"
#include "transport/netend_relay.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Text without a leading number gives 0, and the cast keeps the low 16 bits: 70000 becomes 4464.
uint16_t _port(const char *text) { return static_cast<uint16_t>(std::strtoul(text, nullptr, 10)); }

// Builds one TCP service with a single target on loopback, then hands the thread to the poll loop.
// The listen address and the target are in place before NERELAY_OpenService, which is the step
// that can fail on the port. The relay and the table are locals, valid because this function stays
// in MyPoll_Run while they are used.
int _relay(uint16_t listen_port, uint16_t target_port)
{
    MyPoll *p = MyPoll_Create();
    Nerelay relay;
    NERELAY_Init(&relay, p, "bench");
    VsTable table;
    VS_InitTable(&table, 0);
    Vs *vs = VS_Add(&table, "bench", VS_TYPE_TCP);
    VS_SetListenAddr(vs, htonl(INADDR_LOOPBACK), htons(listen_port));
    RSGROUP_EnableRs(VS_AddRs(vs, nullptr, RS_TYPE_TCP, htonl(INADDR_LOOPBACK), htons(target_port)), 1);
    if (NERELAY_OpenService(&relay, vs) != 0) {
        std::fprintf(stderr, "cannot listen on %u\n", listen_port);
        return 1;
    }
    std::printf("relay %u -> %u\n", listen_port, target_port);
    // Piped output is block-buffered, so without the flush a waiting script would not see the line
    // while the loop runs.
    std::fflush(stdout);
    return MyPoll_Run(p) < 0 ? 0 : 1;
}

int _echo(uint16_t port)
{
    int ls = Socket_TcpServer(htonl(INADDR_LOOPBACK), htons(port));
    if (ls < 0) return 1;
    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The descriptor itself is the event's data, which is how the loop below tells the listener
    // from a connection.
    ev.data.fd = ls;
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    epoll_event evs[64];
    // One buffer serves all connections, since each read is echoed in full before the next event
    // is handled.
    static char buf[65536];
    for (;;) {
        int n = epoll_wait(ep, evs, 64, -1);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == ls) {
                int c = accept(ls, nullptr, nullptr);
                if (c < 0) continue;
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.fd = c;
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                continue;
            }
            ssize_t r = read(fd, buf, sizeof(buf));
            // End of stream, a read error and an incomplete write all end the connection. Accepted
            // sockets are blocking, so a write normally takes all r bytes.
            if (r <= 0 || write(fd, buf, static_cast<size_t>(r)) != r) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
        }
    }
}

int _sessions(uint16_t port, int count)
{
    // Fifteen characters and the closing zero byte make the 16 bytes.
    const char msg[16] = "0123456789abcde";
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Address and port go in host order here, unlike the htonl and htons in the
        // Socket_TcpServer call.
        if (Socket_Connect(fd, INADDR_LOOPBACK, port) != 0) return 1;
        if (write(fd, msg, sizeof(msg)) != static_cast<ssize_t>(sizeof(msg))) return 1;
        char back[16];
        size_t got = 0;
        // TCP may split the echo, for example into 10 and 6 bytes, so reading goes on until all 16
        // are back.
        while (got < sizeof(back)) {
            ssize_t r = read(fd, back + got, sizeof(back) - got);
            if (r <= 0) return 1;
            got += static_cast<size_t>(r);
        }
        close(fd);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only the bare rate is printed, for a script to pick up: 1000 sessions in 0.5 s give 2000.
    std::printf("%.0f\n", count / s);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // With SIGPIPE ignored, writing to a peer that has gone returns an error, which the write
    // checks handle, instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && std::strcmp(argv[1], "relay") == 0) return _relay(_port(argv[2]), _port(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "echo") == 0) return _echo(_port(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "sessions") == 0) return _sessions(_port(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr, "usage: %s relay LISTEN TARGET | echo PORT | sessions PORT N\n", argv[0]);
    return 2;
}
