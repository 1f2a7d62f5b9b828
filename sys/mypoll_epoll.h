// The epoll back end of the poll loop: level-triggered, and registration
// changes from other threads take effect without waking the loop.
#pragma once

#include "sys/mypoll_utl.h"

#include <cstdint>

// The single epoll operation table (flags 1).
const MyPollOps *mypoll_epoll_GetOps();

int mypoll_epoll_Create(MyPoll *poller);
void mypoll_epoll_Destroy(MyPoll *poller);
int mypoll_epoll_Add(MyPoll *poller, int fd, uint32_t bits);
int mypoll_epoll_Set(MyPoll *poller, int fd, uint32_t bits);
int mypoll_epoll_Del(MyPoll *poller, int fd);
// The loop; returns only with the negative result of a callback.
int mypoll_epoll_Run(MyPoll *poller);
// One event of a batch: seq is the registration it was armed for, gen the
// batch's generation. The callback's result, 0 for a dropped event.
int mypoll_epoll_Dispatch(MyPoll *poller, int fd, uint32_t events, uint32_t seq, uint32_t gen);
// Periodic processors and idle time-outs once the tick period has passed.
int mypoll_epoll_Tick(MyPoll *poller);
