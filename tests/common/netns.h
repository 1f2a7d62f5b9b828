// Test helper: moves the calling thread into a network namespace of its own
// with only the loopback device, up. Sockets the thread makes afterwards
// live there and vanish with it; the host's network is never touched.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// "" once the thread is in a new namespace, else why not (the test skips).
inline std::string NETNS_EnterNew()
{
    struct stat before {
    }, after{};
    if (stat("/proc/thread-self/ns/net", &before) != 0) return "no /proc/thread-self/ns/net";
    if (unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
    if (stat("/proc/thread-self/ns/net", &after) != 0 || after.st_ino == before.st_ino)
        return "the thread did not move to a new network namespace";
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return "no socket in the new namespace";
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    int r = ioctl(s, SIOCGIFFLAGS, &ifr);
    if (r == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        r = ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
    return r == 0 ? "" : "cannot bring lo up";
}

#include <pthread.h>

#include <functional>

// Runs body on a new thread inside a network namespace of its own and waits
// for it: "" when it ran, else why not (the test skips). Descriptors that
// body opens keep their namespace alive after the thread ends, so the
// caller may go on using them from any thread.
inline std::string NETNS_RunInNew(const std::function<void()> &body)
{
    struct Job {
        const std::function<void()> *body;
        std::string skip;
    } job{&body, {}};
    auto run = [](void *arg) -> void * {
        auto *j = static_cast<Job *>(arg);
        j->skip = NETNS_EnterNew();
        if (j->skip.empty()) (*j->body)();
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 4u << 20);
    pthread_t th;
    const int r = pthread_create(&th, &attr, run, &job);
    pthread_attr_destroy(&attr);
    if (r != 0) return "cannot start a thread";
    pthread_join(th, nullptr);
    return job.skip;
}
