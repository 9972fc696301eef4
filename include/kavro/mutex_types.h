// The mutex record alone, for structures that embed one (the task record)
// without the mutex interface.
#pragma once

#include <kavro/list.h>
#include <kavro/spinlock.h>

#define MUTEX_FLAG_WAITERS 0x01ul
#define MUTEX_FLAG_HANDOFF 0x02ul
#define MUTEX_FLAG_PICKUP 0x04ul
#define MUTEX_FLAGS 0x07ul

// The optimistic-spin queue: 1 + the CPU of the last spinner, 0 = empty.
struct optimistic_spin_queue {
    int tail;
};

struct mutex {
    unsigned long owner;
    spinlock_t wait_lock;
    optimistic_spin_queue osq;
    list_head wait_list;
};

