// Counting semaphores.
#pragma once

#include <kavro/list.h>
#include <kavro/spinlock.h>

// Keeps a unit count and a wait list beside one spinlock, set up by the static initializer or by
// sema_init.
struct semaphore {
    spinlock_t lock;
    unsigned int count;
    list_head wait_list;
};

// Both list pointers refer to the semaphore's own wait_list, an empty list, so name must be the
// variable being defined.
#define __SEMAPHORE_INITIALIZER(name, n) {__SPIN_LOCK_UNLOCKED(name.lock), n, {&(name).wait_list, &(name).wait_list}}
#define DEFINE_SEMAPHORE(name, n) semaphore name = __SEMAPHORE_INITIALIZER(name, n)

static inline void sema_init(semaphore *sem, int val)
{
    spin_lock_init(&sem->lock);
    // A negative val wraps: -1 becomes 4294967295 units.
    sem->count = (unsigned int)val;
    INIT_LIST_HEAD(&sem->wait_list);
}

extern "C" {
void down(semaphore *sem);
int down_interruptible(semaphore *sem);
int down_killable(semaphore *sem);
// 1 when no unit could be taken, 0 when one was.
int down_trylock(semaphore *sem);
int down_timeout(semaphore *sem, long jiffies);
void up(semaphore *sem);
}
