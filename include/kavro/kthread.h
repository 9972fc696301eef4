// Kernel threads: created through the thread-creating thread "kthreadd",
// started stopped, and ended with kthread_stop. A kthread worker is one
// thread that runs queued work items in order.
#pragma once

#include <kavro/completion.h>
#include <kavro/list.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>

extern "C" {
// The new thread stays stopped until someone wakes it, so callers of this and of kthread_create
// must do so before threadfn can run. The attribute has the compiler check the name's arguments
// against namefmt.
task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
    __attribute__((format(printf, 4, 5)));
// A thread bound to `cpu`; the name format takes the CPU number.
task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt);
int kthread_stop(task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
void kthread_parkme(void);
int kthread_park(task_struct *k);
void kthread_unpark(task_struct *k);
void kthread_bind(task_struct *k, unsigned int cpu);
void kthread_bind_mask(task_struct *k, unsigned long mask);
void *kthread_data(task_struct *k);
bool kthread_is_per_cpu(task_struct *k);
void free_kthread_struct(task_struct *k);
int kthreadd(void *unused);
void wait_for_kthreadd(void);
extern task_struct *kthreadd_task;
}

#define kthread_create(threadfn, data, namefmt, ...) kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

// Yields the new thread, or the error pointer from the creation unchanged, so callers test the
// result with IS_ERR and not against null. The check precedes the wake-up because an error pointer
// is no task to wake.
#define kthread_run(threadfn, data, namefmt, ...)                                                 \
    ({                                                                                            \
        task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__);                \
        if (!IS_ERR(__k))                                                                         \
            wake_up_process(__k);                                                                 \
        __k;                                                                                      \
    })

struct kthread_work;
typedef void (*kthread_work_func_t)(kthread_work *work);

struct kthread_worker {
    unsigned int flags;
    spinlock_t lock;
    list_head work_list;
    task_struct *task;
    kthread_work *current_work;
};

struct kthread_work {
    list_head node;
    kthread_work_func_t func;
    kthread_worker *worker;
    int canceling;
};

// Only for an item that is on no list: the links are overwritten without unlinking, so the
// neighbours of a queued item would go on pointing at a node that no longer points back.
static inline void kthread_init_work(kthread_work *work, kthread_work_func_t fn)
{
    // Self-linked, so list_empty on the node is true until it is linked into a list.
    INIT_LIST_HEAD(&work->node);
    work->func = fn;
    work->worker = nullptr;
    work->canceling = 0;
}

extern "C" {
// Has the signature of a threadfn, so it can be the body of a thread whose data pointer is the
// worker.
int kthread_worker_fn(void *worker_ptr);
kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...) __attribute__((format(printf, 2, 3)));
bool kthread_queue_work(kthread_worker *worker, kthread_work *work);
void kthread_flush_work(kthread_work *work);
void kthread_flush_worker(kthread_worker *worker);
bool kthread_cancel_work_sync(kthread_work *work);
void kthread_destroy_worker(kthread_worker *worker);
}
