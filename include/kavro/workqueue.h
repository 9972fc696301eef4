// Workqueues: deferred work run by shared pools of kernel threads
// ("kworker/%s"). Each CPU has a normal and a high-priority pool; unbound
// pools serve unbound workqueues.
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct work_struct;
typedef void (*work_func_t)(work_struct *work);
struct pool_workqueue;
struct workqueue_struct;

// work_struct::data: bit 0 pending, bit 1 a flush barrier, bits 4..7 the
// flush colour it was queued with.
#define WORK_STRUCT_PENDING_BIT 0
#define WORK_STRUCT_PENDING (1ul << 0)
#define WORK_STRUCT_BARRIER (1ul << 1)
#define WORK_STRUCT_COLOR_SHIFT 4
#define WORK_NO_COLOR 0xful

struct work_struct {
    unsigned long data;
    list_head entry;
    work_func_t func;
    pool_workqueue *pwq; // where it was last queued
};

#define __WORK_INITIALIZER(n, f) {0, {&(n).entry, &(n).entry}, (f), nullptr}
#define DECLARE_WORK(n, f) work_struct n = __WORK_INITIALIZER(n, f)

static inline void INIT_WORK(work_struct *work, work_func_t func)
{
    work->data = 0;
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
    work->pwq = nullptr;
}

static inline bool work_pending(const work_struct *work)
{
    return __atomic_load_n(&work->data, __ATOMIC_ACQUIRE) & WORK_STRUCT_PENDING;
}

// Workqueue flags.
enum : unsigned int {
    WQ_UNBOUND = 1u << 1,
    WQ_FREEZABLE = 1u << 2,
    WQ_MEM_RECLAIM = 1u << 3,
    WQ_HIGHPRI = 1u << 4,
    WQ_CPU_INTENSIVE = 1u << 5,
    WQ_SYSFS = 1u << 6,
    WQ_POWER_EFFICIENT = 1u << 7,
    __WQ_DRAINING = 1u << 16,
    __WQ_ORDERED = 1u << 17,
};

#define WQ_MAX_ACTIVE 512
#define WQ_DFL_ACTIVE (WQ_MAX_ACTIVE / 2)
// Any CPU: the caller's.
#define WORK_CPU_UNBOUND NR_CPUS

extern workqueue_struct *system_wq;
extern workqueue_struct *system_highpri_wq;
extern workqueue_struct *system_long_wq;
extern workqueue_struct *system_unbound_wq;
extern workqueue_struct *system_freezable_wq;
extern workqueue_struct *system_power_efficient_wq;
extern workqueue_struct *system_freezable_power_efficient_wq;

extern "C" {
workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
    __attribute__((format(printf, 1, 4)));
void destroy_workqueue(workqueue_struct *wq);
// Waits for every work item queued on wq before the call.
void flush_workqueue(workqueue_struct *wq);
void drain_workqueue(workqueue_struct *wq);
bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work);
// Waits for the last queueing of the work to finish; true when it waited.
bool flush_work(work_struct *work);
// Takes the work off its queue and waits for a running instance; true
// when it was pending.
bool cancel_work_sync(work_struct *work);
bool cancel_work(work_struct *work);
bool current_is_workqueue_rescuer(void);
work_struct *current_work(void);
void workqueue_init_early(void);
void workqueue_init(void);
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
// "%sWorkqueue: %s %ps" for the fault and hang reports, when the current
// task is a worker running an item.
void print_worker_info(const char *log_lvl, struct task_struct *task);
}

static inline bool queue_work(workqueue_struct *wq, work_struct *work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }
static inline bool schedule_work(work_struct *work) { return queue_work(system_wq, work); }
static inline bool schedule_work_on(int cpu, work_struct *work) { return queue_work_on(cpu, system_wq, work); }
static inline void flush_scheduled_work() { flush_workqueue(system_wq); }
#define alloc_ordered_workqueue(fmt, flags, ...) alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##__VA_ARGS__)
