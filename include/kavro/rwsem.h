// Reader-writer semaphores. Count word: bit 0 a writer holds it, bit 1
// waiters are queued, bit 2 hand-off, bits 8..30 the readers (256 each),
// bit 31 reader overflow. Owner word: the task, bit 0 owned by readers,
// bit 1 do not spin.
#pragma once

#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>

#define RWSEM_WRITER_LOCKED 0x1l
#define RWSEM_FLAG_WAITERS 0x2l
#define RWSEM_FLAG_HANDOFF 0x4l
#define RWSEM_FLAG_READFAIL (1l << 31)
#define RWSEM_READER_SHIFT 8
#define RWSEM_READER_BIAS (1l << RWSEM_READER_SHIFT)
#define RWSEM_READER_MASK (~(RWSEM_READER_BIAS - 1))
#define RWSEM_WRITER_MASK RWSEM_WRITER_LOCKED
#define RWSEM_LOCK_MASK (RWSEM_WRITER_MASK | RWSEM_READER_MASK)
#define RWSEM_READ_FAILED_MASK (RWSEM_WRITER_MASK | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | RWSEM_FLAG_READFAIL)

#define RWSEM_READER_OWNED 0x1ul
#define RWSEM_NONSPINNABLE 0x2ul

struct rw_semaphore {
    long count;
    unsigned long owner;
    optimistic_spin_queue osq;
    spinlock_t wait_lock;
    list_head wait_list;
};

#define __RWSEM_INITIALIZER(name) {0, 0, {0}, __SPIN_LOCK_UNLOCKED(name.wait_lock), {&(name).wait_list, &(name).wait_list}}
#define DECLARE_RWSEM(name) rw_semaphore name = __RWSEM_INITIALIZER(name)

extern "C" {
void __init_rwsem(rw_semaphore *sem, const char *name, void *key);
void down_read(rw_semaphore *sem);
int down_read_interruptible(rw_semaphore *sem);
int down_read_killable(rw_semaphore *sem);
// 1 when taken.
int down_read_trylock(rw_semaphore *sem);
void up_read(rw_semaphore *sem);
void down_write(rw_semaphore *sem);
int down_write_killable(rw_semaphore *sem);
int down_write_trylock(rw_semaphore *sem);
void up_write(rw_semaphore *sem);
void downgrade_write(rw_semaphore *sem);
}
static inline void init_rwsem(rw_semaphore *sem) { __init_rwsem(sem, "&sem->waiters", nullptr); }
static inline bool rwsem_is_locked(rw_semaphore *sem) { return __atomic_load_n(&sem->count, __ATOMIC_RELAXED) & RWSEM_LOCK_MASK; }
