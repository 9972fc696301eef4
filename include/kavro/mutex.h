// Sleeping mutexes. The owner word holds the owning task with three flags in
// its low bits; unlocked is 0.
#pragma once

#include <kavro/list.h>
#include <kavro/mutex_types.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>

#define __MUTEX_INITIALIZER(name) {0, __SPIN_LOCK_UNLOCKED(name.wait_lock), {0}, {&(name).wait_list, &(name).wait_list}}
#define DEFINE_MUTEX(name) mutex name = __MUTEX_INITIALIZER(name)

extern "C" {
void __mutex_init(mutex *lock, const char *name, void *key);
bool mutex_is_locked(mutex *lock);
void mutex_lock(mutex *lock);
int mutex_lock_interruptible(mutex *lock);
int mutex_lock_killable(mutex *lock);
void mutex_lock_io(mutex *lock);
// 1 when taken, 0 when contended.
int mutex_trylock(mutex *lock);
void mutex_unlock(mutex *lock);
// Decrements cnt; when it reaches 0, returns 1 with the mutex held.
int atomic_dec_and_mutex_lock(int *cnt, mutex *lock);
}
static inline void mutex_init(mutex *lock) { __mutex_init(lock, "mutex", nullptr); }
static inline task_struct *__mutex_owner(mutex *lock)
{
    return (task_struct *)(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & ~MUTEX_FLAGS);
}

// Holds a mutex for a scope.
class mutex_guard {
public:
    explicit mutex_guard(mutex *m) : m_(m) { mutex_lock(m_); }
    ~mutex_guard() { mutex_unlock(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    mutex *m_;
};
