// Workqueues and their worker pools.
//
// A work item is queued on a pool's list through the pool-workqueue link of
// its workqueue; idle workers of the pool take items in order. Concurrency
// is managed per bound pool: the scheduler tells the pool when a running
// worker blocks, so another idle worker is woken only when nobody runs. An
// item is never run by two workers at once: an item whose previous run is
// still going is handed to that worker. Flushes are barrier items with a
// completion; whole-queue flushes use two flush colours. A workqueue that
// may serve memory reclaim has a rescuer thread: when a pool cannot create
// a worker in time, the rescuer runs that workqueue's items of the pool.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/kthread.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>

#include <stdarg.h>

#define WORK_STRUCT_INACTIVE (1ul << 2)
// On a list of work->pwq's pool (its worklist, a worker's scheduled list or
// the pool-workqueue's inactive list). Set and cleared under that pool's
// lock, always together with work->pwq, so that whoever holds a pool's lock
// can tell whether the item is queued there.
#define WORK_STRUCT_QUEUED (1ul << 3)

namespace {

enum : unsigned int {
    WORKER_DIE = 1u << 1,
    WORKER_IDLE = 1u << 2,
    WORKER_PREP = 1u << 3,
    WORKER_UNBOUND = 1u << 7,
    WORKER_NOT_RUNNING = WORKER_PREP | WORKER_IDLE | WORKER_UNBOUND,
};

constexpr int NR_STD_WORKER_POOLS = 2;
constexpr int MAX_WORKERS_PER_POOL = 64;
// A pool that is still creating a worker this many ticks after it started
// calls for the rescuers; a failed creation is retried after the cool-down.
constexpr long MAYDAY_INITIAL_TIMEOUT = 1;
constexpr long CREATE_COOLDOWN = 10;

struct worker_pool;

struct worker {
    list_head entry; // idle list
    list_head node;  // all workers of the pool
    work_struct *current_work;
    work_func_t current_func;
    pool_workqueue *current_pwq;
    list_head scheduled; // items this worker must run next
    task_struct *task;
    worker_pool *pool;
    int id;
    unsigned int flags;
    bool sleeping;
    workqueue_struct *rescue_wq; // set for a rescuer
    bool mayday;                 // a rescuer's call for help
};

struct worker_pool {
    spinlock_t lock;
    int cpu; // -1: unbound
    int id;
    int nice;
    unsigned long cpumask;
    int nr_running; // atomic
    list_head worklist;
    int nr_workers;
    int nr_idle;
    list_head idle_list;
    list_head workers;
    u64 id_bits; // worker ID allocator
    bool manager_active;
    bool creating; // the manager is creating a worker (maydays may follow)
    bool online;
};

} // namespace

struct pool_workqueue {
    worker_pool *pool;
    workqueue_struct *wq;
    int nr_in_flight[2]; // per flush colour
    int nr_active;
    int max_active;
    list_head inactive_works;
    list_head pwqs_node;
};

struct workqueue_struct {
    list_head pwqs;
    list_head list;
    mutex flush_mutex;
    int work_color;
    wait_queue_head flush_wq;
    int nr_drainers;
    int max_active;
    unsigned int flags;
    char name[40];
    pool_workqueue *cpu_pwq[NR_CPUS];
    pool_workqueue *unbound_pwq;
    worker *rescuer;           // WQ_MEM_RECLAIM only
    list_head rescuers_node;   // on the list of workqueues with a rescuer
};

workqueue_struct *system_wq;
workqueue_struct *system_highpri_wq;
workqueue_struct *system_long_wq;
workqueue_struct *system_unbound_wq;
workqueue_struct *system_freezable_wq;
workqueue_struct *system_power_efficient_wq;
workqueue_struct *system_freezable_power_efficient_wq;

// Power-efficient mode: power-efficient workqueues run unbound. Off unless
// turned on by the "workqueue.power_efficient" parameter.
bool wq_power_efficient;

namespace {

worker_pool cpu_pools[NR_CPUS][NR_STD_WORKER_POOLS];
worker_pool unbound_pools[NR_STD_WORKER_POOLS];
DEFINE_MUTEX(wq_pool_mutex);
LIST_HEAD(workqueues);
// The workqueues with a rescuer, for the pools that call for help.
DEFINE_SPINLOCK(wq_mayday_lock);
LIST_HEAD(rescuer_wqs);
bool wq_online;

inline int work_color(const work_struct *w) { return (int)((w->data >> WORK_STRUCT_COLOR_SHIFT) & 0xf); }

void init_pool(worker_pool *pool, int cpu, int id, int nice)
{
    spin_lock_init(&pool->lock);
    pool->cpu = cpu;
    pool->id = id;
    pool->nice = nice;
    pool->cpumask = cpu >= 0 ? 1ul << cpu : (1ul << NR_CPUS) - 1;
    pool->nr_running = 0;
    INIT_LIST_HEAD(&pool->worklist);
    pool->nr_workers = pool->nr_idle = 0;
    INIT_LIST_HEAD(&pool->idle_list);
    INIT_LIST_HEAD(&pool->workers);
    pool->id_bits = 0;
    pool->manager_active = false;
    pool->creating = false;
    pool->online = false;
}

inline int nr_running(worker_pool *pool) { return __atomic_load_n(&pool->nr_running, __ATOMIC_RELAXED); }
inline bool need_more_worker(worker_pool *pool) { return !list_empty(&pool->worklist) && !nr_running(pool); }
inline bool may_start_working(worker_pool *pool) { return pool->nr_idle > 0; }
inline bool keep_working(worker_pool *pool) { return !list_empty(&pool->worklist) && nr_running(pool) <= 1; }

worker *first_idle_worker(worker_pool *pool)
{
    if (list_empty(&pool->idle_list))
        return nullptr;
    return container_of(pool->idle_list.next, worker, entry);
}

void wake_up_worker(worker_pool *pool)
{
    worker *w = first_idle_worker(pool);
    if (w)
        wake_up_process(w->task);
}

void worker_set_flags(worker *w, unsigned int flags)
{
    if ((flags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
        __atomic_sub_fetch(&w->pool->nr_running, 1, __ATOMIC_RELAXED);
    w->flags |= flags;
}

void worker_clr_flags(worker *w, unsigned int flags)
{
    unsigned int oflags = w->flags;
    w->flags &= ~flags;
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
        __atomic_add_fetch(&w->pool->nr_running, 1, __ATOMIC_RELAXED);
}

void worker_enter_idle(worker *w)
{
    worker_pool *pool = w->pool;
    worker_set_flags(w, WORKER_IDLE);
    pool->nr_idle++;
    list_add(&w->entry, &pool->idle_list);
}

void worker_leave_idle(worker *w)
{
    worker_pool *pool = w->pool;
    if (!(w->flags & WORKER_IDLE))
        return;
    worker_clr_flags(w, WORKER_IDLE);
    pool->nr_idle--;
    list_del_init(&w->entry);
}

worker *find_worker_executing_work(worker_pool *pool, work_struct *work)
{
    for (list_head *it = pool->workers.next; it != &pool->workers; it = it->next) {
        worker *w = container_of(it, worker, node);
        if (w->current_work == work && w->current_func == work->func)
            return w;
    }
    return nullptr;
}

// The worker that runs or will run `target` next (for barriers).
worker *barrier_holder(worker_pool *pool, work_struct *target)
{
    for (list_head *it = pool->workers.next; it != &pool->workers; it = it->next) {
        worker *w = container_of(it, worker, node);
        if (w->current_work == target)
            return w;
        for (list_head *s = w->scheduled.next; s != &w->scheduled; s = s->next)
            if (container_of(s, work_struct, entry) == target)
                return w;
    }
    return nullptr;
}

struct wq_barrier {
    work_struct work;
    completion done;
    work_struct *target;
};

void wq_barrier_func(work_struct *work)
{
    wq_barrier *barr = container_of(work, wq_barrier, work);
    complete(&barr->done);
}

void pwq_activate_first_inactive(pool_workqueue *pwq)
{
    worker_pool *pool = pwq->pool;
    work_struct *w = container_of(pwq->inactive_works.next, work_struct, entry);
    __atomic_and_fetch(&w->data, ~WORK_STRUCT_INACTIVE, __ATOMIC_RELEASE);
    list_move_tail(&w->entry, &pool->worklist);
    pwq->nr_active++;
}

// Under the pool's lock: an item of this colour finished.
void pwq_dec_nr_in_flight(pool_workqueue *pwq, int color)
{
    if (color == (int)WORK_NO_COLOR)
        return;
    pwq->nr_active--;
    if (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active)
        pwq_activate_first_inactive(pwq);
    if (__atomic_sub_fetch(&pwq->nr_in_flight[color], 1, __ATOMIC_RELEASE) == 0)
        wake_up_all(&pwq->wq->flush_wq);
}

void process_one_work(worker *w, work_struct *work)
{
    worker_pool *pool = w->pool;
    // Never two runs of one item at a time.
    worker *collision = find_worker_executing_work(pool, work);
    if (collision && collision != w) {
        list_move_tail(&work->entry, &collision->scheduled);
        return;
    }
    if (work->data & WORK_STRUCT_BARRIER) {
        wq_barrier *barr = container_of(work, wq_barrier, work);
        worker *holder = barr->target ? barrier_holder(pool, barr->target) : nullptr;
        if (holder && holder != w) {
            list_move_tail(&work->entry, &holder->scheduled);
            return;
        }
    }
    pool_workqueue *pwq = work->pwq;
    int color = work_color(work);
    list_del_init(&work->entry);
    w->current_work = work;
    w->current_func = work->func;
    w->current_pwq = pwq;
    // Pending off: the item may be queued again (or freed) from now on.
    __atomic_and_fetch(&work->data, ~(WORK_STRUCT_PENDING | WORK_STRUCT_QUEUED), __ATOMIC_RELEASE);
    work_func_t fn = w->current_func;
    // Unbound workers are not concurrency-managed: nothing wakes another
    // worker while this item runs, however long. A wake-up meant for the
    // items still waiting may have gone to this worker while it was leaving
    // the idle list, so another idle worker is woken for them now.
    if ((w->flags & WORKER_UNBOUND) && need_more_worker(pool))
        wake_up_worker(pool);
    spin_unlock_irq(&pool->lock);
    fn(work);
    spin_lock_irq(&pool->lock);
    w->current_work = nullptr;
    w->current_func = nullptr;
    w->current_pwq = nullptr;
    pwq_dec_nr_in_flight(pwq, color);
}

void process_scheduled_works(worker *w)
{
    while (!list_empty(&w->scheduled)) {
        work_struct *work = container_of(w->scheduled.next, work_struct, entry);
        process_one_work(w, work);
    }
}

int create_worker(worker_pool *pool);
void wake_rescuers(worker_pool *pool);

bool need_to_create_worker(worker_pool *pool) { return need_more_worker(pool) && !may_start_working(pool); }

// Creates a worker for the pool, retrying after a failure while one is
// still needed. The rescuers are told at the start and after each failure:
// a creation that takes too long (kernel-thread creation may wait for
// memory) lets them run the items of their workqueues meanwhile.
bool manage_workers(worker *w)
{
    worker_pool *pool = w->pool;
    if (pool->manager_active)
        return false;
    pool->manager_active = true;
    pool->creating = true;
    spin_unlock_irq(&pool->lock);
    wake_rescuers(pool);
    while (create_worker(pool)) {
        wake_rescuers(pool);
        schedule_timeout_idle(CREATE_COOLDOWN);
        spin_lock_irq(&pool->lock);
        bool again = need_to_create_worker(pool);
        spin_unlock_irq(&pool->lock);
        if (!again)
            break;
    }
    spin_lock_irq(&pool->lock);
    pool->creating = false;
    pool->manager_active = false;
    return true;
}

int worker_thread(void *arg)
{
    worker *w = (worker *)arg;
    worker_pool *pool = w->pool;
    current->flags |= PF_WQ_WORKER;
woke_up:
    spin_lock_irq(&pool->lock);
    if (w->flags & WORKER_DIE) {
        spin_unlock_irq(&pool->lock);
        set_task_comm(current, "kworker/dying");
        current->flags &= ~PF_WQ_WORKER;
        kfree(w);
        return 0;
    }
    worker_leave_idle(w);
recheck:
    if (!need_more_worker(pool))
        goto sleep;
    if (!may_start_working(pool) && pool->nr_workers < MAX_WORKERS_PER_POOL && manage_workers(w))
        goto recheck;
    worker_clr_flags(w, WORKER_PREP);
    do {
        if (list_empty(&pool->worklist))
            break;
        work_struct *work = container_of(pool->worklist.next, work_struct, entry);
        process_one_work(w, work);
        process_scheduled_works(w);
    } while (keep_working(pool));
    worker_set_flags(w, WORKER_PREP);
sleep:
    worker_enter_idle(w);
    __set_current_state(TASK_IDLE);
    spin_unlock_irq(&pool->lock);
    schedule();
    goto woke_up;
}

int create_worker(worker_pool *pool)
{
    spin_lock_irq(&pool->lock);
    if (pool->id_bits == ~0ull) {
        spin_unlock_irq(&pool->lock);
        return -ENOSPC;
    }
    int id = __builtin_ctzll(~pool->id_bits);
    pool->id_bits |= 1ull << id;
    spin_unlock_irq(&pool->lock);

    worker *w = (worker *)kzalloc(sizeof *w, GFP_KERNEL);
    if (!w)
        goto fail_id;
    INIT_LIST_HEAD(&w->entry);
    INIT_LIST_HEAD(&w->node);
    INIT_LIST_HEAD(&w->scheduled);
    w->pool = pool;
    w->id = id;
    w->flags = WORKER_PREP | (pool->cpu < 0 ? (unsigned int)WORKER_UNBOUND : 0u);
    {
        char id_buf[16];
        if (pool->cpu >= 0)
            KAVRO_PRINTFN(snprintf)(id_buf, sizeof id_buf, "%d:%d%s", pool->cpu, id, pool->nice < 0 ? "H" : "");
        else
            KAVRO_PRINTFN(snprintf)(id_buf, sizeof id_buf, "u%d:%d", pool->id, id);
        task_struct *task = kthread_create_on_node(worker_thread, w, -1, "kworker/%s", id_buf);
        if (IS_ERR(task)) {
            kfree(w);
            goto fail_id;
        }
        w->task = task;
        set_user_nice(task, pool->nice);
        kthread_bind_mask(task, pool->cpumask);
    }
    spin_lock_irq(&pool->lock);
    list_add_tail(&w->node, &pool->workers);
    pool->nr_workers++;
    worker_enter_idle(w);
    wake_up_process(w->task);
    spin_unlock_irq(&pool->lock);
    return 0;

fail_id:
    spin_lock_irq(&pool->lock);
    pool->id_bits &= ~(1ull << id);
    spin_unlock_irq(&pool->lock);
    return -ENOMEM;
}

// Under the pool's lock: moves the items of `pwq` that wait on the pool's
// list to the rescuer's, in order; true when there were any.
bool rescuer_claim(worker *rescuer, pool_workqueue *pwq)
{
    worker_pool *pool = pwq->pool;
    bool found = false;
    for (list_head *it = pool->worklist.next, *next; it != &pool->worklist; it = next) {
        next = it->next;
        work_struct *work = container_of(it, work_struct, entry);
        if (work->pwq == pwq) {
            list_move_tail(&work->entry, &rescuer->scheduled);
            found = true;
        }
    }
    return found;
}

// One pass over the workqueue's pools: in each pool that is still creating
// a worker while nobody runs its items, the rescuer joins the pool and runs
// the workqueue's items itself. True while any pool is still creating.
bool rescue_pass(worker *rescuer)
{
    workqueue_struct *wq = rescuer->rescue_wq;
    bool creating = false;
    for (list_head *it = wq->pwqs.next; it != &wq->pwqs; it = it->next) {
        pool_workqueue *pwq = container_of(it, pool_workqueue, pwqs_node);
        worker_pool *pool = pwq->pool;
        spin_lock_irq(&pool->lock);
        if (pool->creating) {
            creating = true;
            if (need_more_worker(pool) && rescuer_claim(rescuer, pwq)) {
                rescuer->pool = pool;
                list_add_tail(&rescuer->node, &pool->workers);
                process_scheduled_works(rescuer);
                list_del_init(&rescuer->node);
                rescuer->pool = nullptr;
            }
        }
        spin_unlock_irq(&pool->lock);
    }
    return creating;
}

// The rescuer of a WQ_MEM_RECLAIM workqueue: sleeps until a pool starts
// creating a worker, gives the creation a tick, then serves the stuck
// pools of its workqueue until their creations end. It never needs memory
// to make progress.
int rescuer_thread(void *arg)
{
    worker *rescuer = (worker *)arg;
    current->flags |= PF_WQ_WORKER;
    for (;;) {
        set_current_state(TASK_IDLE);
        if (kthread_should_stop())
            break;
        if (!__atomic_exchange_n(&rescuer->mayday, false, __ATOMIC_ACQ_REL)) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        do
            schedule_timeout_idle(MAYDAY_INITIAL_TIMEOUT);
        while (rescue_pass(rescuer) && !kthread_should_stop());
    }
    __set_current_state(TASK_RUNNING);
    current->flags &= ~PF_WQ_WORKER;
    return 0;
}

// A pool starts creating a worker: the rescuers of the workqueues that use
// it stand by.
void wake_rescuers(worker_pool *pool)
{
    unsigned long flags;
    spin_lock_irqsave(&wq_mayday_lock, flags);
    for (list_head *it = rescuer_wqs.next; it != &rescuer_wqs; it = it->next) {
        workqueue_struct *wq = container_of(it, workqueue_struct, rescuers_node);
        for (list_head *p = wq->pwqs.next; p != &wq->pwqs; p = p->next) {
            if (container_of(p, pool_workqueue, pwqs_node)->pool != pool)
                continue;
            __atomic_store_n(&wq->rescuer->mayday, true, __ATOMIC_RELEASE);
            wake_up_process(wq->rescuer->task);
            break;
        }
    }
    spin_unlock_irqrestore(&wq_mayday_lock, flags);
}

int init_rescuer(workqueue_struct *wq)
{
    worker *r = (worker *)kzalloc(sizeof *r, GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    INIT_LIST_HEAD(&r->entry);
    INIT_LIST_HEAD(&r->node);
    INIT_LIST_HEAD(&r->scheduled);
    r->id = -1;
    r->flags = WORKER_PREP; // outside the pools' concurrency count
    r->rescue_wq = wq;
    task_struct *task = kthread_create(rescuer_thread, r, "%s", wq->name);
    if (IS_ERR(task)) {
        kfree(r);
        return (int)PTR_ERR(task);
    }
    r->task = task;
    wq->rescuer = r;
    wake_up_process(task);
    unsigned long flags;
    spin_lock_irqsave(&wq_mayday_lock, flags);
    list_add_tail(&wq->rescuers_node, &rescuer_wqs);
    spin_unlock_irqrestore(&wq_mayday_lock, flags);
    return 0;
}

void stop_rescuer(workqueue_struct *wq)
{
    if (!wq->rescuer)
        return;
    unsigned long flags;
    spin_lock_irqsave(&wq_mayday_lock, flags);
    list_del_init(&wq->rescuers_node);
    spin_unlock_irqrestore(&wq_mayday_lock, flags);
    kthread_stop(wq->rescuer->task);
    kfree(wq->rescuer);
    wq->rescuer = nullptr;
}

bool is_chained_work(workqueue_struct *wq)
{
    task_struct *t = current;
    if (!(t->flags & PF_WQ_WORKER))
        return false;
    worker *w = (worker *)kthread_data(t);
    return w && w->current_pwq && w->current_pwq->wq == wq;
}

pool_workqueue *pick_pwq(workqueue_struct *wq, int cpu)
{
    if (wq->unbound_pwq)
        return wq->unbound_pwq;
    if (cpu < 0 || cpu >= NR_CPUS)
        cpu = (int)smp_processor_id();
    return wq->cpu_pwq[cpu];
}

void __queue_work(int cpu, workqueue_struct *wq, work_struct *work)
{
    unsigned long flags;
    if ((__atomic_load_n(&wq->flags, __ATOMIC_RELAXED) & __WQ_DRAINING) && !is_chained_work(wq)) {
        printk(KERN_WARNING "workqueue: cannot queue %ps on wq %s\n", (void *)work->func, wq->name);
        __atomic_and_fetch(&work->data, ~WORK_STRUCT_PENDING, __ATOMIC_RELEASE);
        return;
    }
    pool_workqueue *pwq = pick_pwq(wq, cpu);
    worker_pool *pool = pwq->pool;
    local_irq_save(flags);
    // Still running on another pool of this workqueue: queue it there.
    pool_workqueue *last = work->pwq;
    if (last && last->wq == wq && last->pool != pool) {
        spin_lock(&last->pool->lock);
        worker *w = find_worker_executing_work(last->pool, work);
        if (w && w->current_pwq && w->current_pwq->wq == wq) {
            pwq = w->current_pwq;
            pool = pwq->pool;
        } else {
            spin_unlock(&last->pool->lock);
            spin_lock(&pool->lock);
        }
    } else {
        spin_lock(&pool->lock);
    }
    int color = __atomic_load_n(&wq->work_color, __ATOMIC_ACQUIRE);
    __atomic_store_n(&work->pwq, pwq, __ATOMIC_RELAXED);
    __atomic_add_fetch(&pwq->nr_in_flight[color], 1, __ATOMIC_RELAXED);
    unsigned long data = WORK_STRUCT_PENDING | WORK_STRUCT_QUEUED | ((unsigned long)color << WORK_STRUCT_COLOR_SHIFT);
    if (pwq->nr_active < pwq->max_active) {
        pwq->nr_active++;
        __atomic_store_n(&work->data, data, __ATOMIC_RELEASE);
        list_add_tail(&work->entry, &pool->worklist);
        if (need_more_worker(pool))
            wake_up_worker(pool);
    } else {
        __atomic_store_n(&work->data, data | WORK_STRUCT_INACTIVE, __ATOMIC_RELEASE);
        list_add_tail(&work->entry, &pwq->inactive_works);
    }
    spin_unlock(&pool->lock);
    local_irq_restore(flags);
}

// Queues a barrier behind the item where it waits, or behind its running
// instance. The pool is the one whose lock says where the item is: work->pwq
// may move to another pool while we take a lock, so the item's place is
// only trusted under the lock of the pool that it names.
bool start_flush_work(work_struct *work, wq_barrier *barr)
{
    for (;;) {
        pool_workqueue *pwq = __atomic_load_n(&work->pwq, __ATOMIC_ACQUIRE);
        if (!pwq)
            return false;
        worker_pool *pool = pwq->pool;
        spin_lock_irq(&pool->lock);
        unsigned long data = __atomic_load_n(&work->data, __ATOMIC_ACQUIRE);
        worker *holder = nullptr;
        if (data & WORK_STRUCT_QUEUED) {
            pwq = __atomic_load_n(&work->pwq, __ATOMIC_RELAXED);
            if (pwq->pool != pool) {
                // Queued again on another pool meanwhile: flush it there.
                spin_unlock_irq(&pool->lock);
                continue;
            }
            if (data & WORK_STRUCT_INACTIVE) {
                // Waits for activation: a barrier would pass it. Wait until
                // it is active (or gone) and look again.
                spin_unlock_irq(&pool->lock);
                while ((__atomic_load_n(&work->data, __ATOMIC_ACQUIRE) & (WORK_STRUCT_QUEUED | WORK_STRUCT_INACTIVE)) ==
                       (WORK_STRUCT_QUEUED | WORK_STRUCT_INACTIVE))
                    schedule_timeout_uninterruptible(1);
                continue;
            }
        } else {
            holder = find_worker_executing_work(pool, work);
            if (!holder) {
                spin_unlock_irq(&pool->lock);
                return false;
            }
            pwq = holder->current_pwq;
        }
        INIT_WORK(&barr->work, wq_barrier_func);
        barr->work.data = WORK_STRUCT_PENDING | WORK_STRUCT_QUEUED | WORK_STRUCT_BARRIER |
                          (WORK_NO_COLOR << WORK_STRUCT_COLOR_SHIFT);
        barr->work.pwq = pwq;
        barr->target = work;
        init_completion(&barr->done);
        if (holder)
            list_add(&barr->work.entry, &holder->scheduled);
        else
            list_add(&barr->work.entry, &work->entry); // behind the item itself, wherever it waits
        if (need_more_worker(pool))
            wake_up_worker(pool);
        spin_unlock_irq(&pool->lock);
        return true;
    }
}

bool wq_color_flushed(workqueue_struct *wq, int color)
{
    for (list_head *it = wq->pwqs.next; it != &wq->pwqs; it = it->next) {
        pool_workqueue *pwq = container_of(it, pool_workqueue, pwqs_node);
        if (__atomic_load_n(&pwq->nr_in_flight[color], __ATOMIC_ACQUIRE))
            return false;
    }
    return true;
}

pool_workqueue *alloc_pwq(workqueue_struct *wq, worker_pool *pool)
{
    pool_workqueue *pwq = (pool_workqueue *)kzalloc(sizeof *pwq, GFP_KERNEL);
    if (!pwq)
        return nullptr;
    pwq->pool = pool;
    pwq->wq = wq;
    pwq->max_active = wq->max_active;
    INIT_LIST_HEAD(&pwq->inactive_works);
    list_add_tail(&pwq->pwqs_node, &wq->pwqs);
    return pwq;
}

void free_wq(workqueue_struct *wq)
{
    while (!list_empty(&wq->pwqs)) {
        pool_workqueue *pwq = container_of(wq->pwqs.next, pool_workqueue, pwqs_node);
        list_del(&pwq->pwqs_node);
        kfree(pwq);
    }
    kfree(wq);
}

// Whether the current task is a worker and the item it runs.
worker *current_wq_worker()
{
    task_struct *t = current;
    if (!(t->flags & PF_WQ_WORKER))
        return nullptr;
    return (worker *)kthread_data(t);
}

} // namespace

// Scheduler hooks: a running worker blocks / runs again.
void wq_worker_sleeping(task_struct *task)
{
    worker *w = (worker *)kthread_data(task);
    if (!w || (w->flags & WORKER_NOT_RUNNING) || w->sleeping)
        return;
    worker_pool *pool = w->pool;
    spin_lock_irq(&pool->lock);
    w->sleeping = true;
    __atomic_sub_fetch(&pool->nr_running, 1, __ATOMIC_RELAXED);
    if (need_more_worker(pool))
        wake_up_worker(pool);
    spin_unlock_irq(&pool->lock);
}

void wq_worker_running(task_struct *task)
{
    worker *w = (worker *)kthread_data(task);
    if (!w || !w->sleeping)
        return;
    if (!(w->flags & WORKER_NOT_RUNNING))
        __atomic_add_fetch(&w->pool->nr_running, 1, __ATOMIC_RELAXED);
    w->sleeping = false;
}

extern "C" {

workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
        flags |= WQ_UNBOUND;
    workqueue_struct *wq = (workqueue_struct *)kzalloc(sizeof *wq, GFP_KERNEL);
    if (!wq)
        return nullptr;
    va_list args;
    va_start(args, max_active);
    KAVRO_PRINTFN(vsnprintf)(wq->name, sizeof wq->name, fmt, args);
    va_end(args);
    if (max_active <= 0)
        max_active = WQ_DFL_ACTIVE;
    if (max_active > WQ_MAX_ACTIVE && !(flags & WQ_UNBOUND))
        max_active = WQ_MAX_ACTIVE;
    wq->max_active = max_active;
    wq->flags = flags;
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->list);
    INIT_LIST_HEAD(&wq->rescuers_node);
    mutex_init(&wq->flush_mutex);
    init_waitqueue_head(&wq->flush_wq);
    int hi = (flags & WQ_HIGHPRI) ? 1 : 0;
    if (flags & WQ_UNBOUND) {
        wq->unbound_pwq = alloc_pwq(wq, &unbound_pools[hi]);
        if (!wq->unbound_pwq)
            goto fail;
    } else {
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
            wq->cpu_pwq[cpu] = alloc_pwq(wq, &cpu_pools[cpu][hi]);
            if (!wq->cpu_pwq[cpu])
                goto fail;
        }
    }
    mutex_lock(&wq_pool_mutex);
    // Before the kernel-thread daemon runs, rescuers come with the workers.
    if ((flags & WQ_MEM_RECLAIM) && wq_online && init_rescuer(wq)) {
        mutex_unlock(&wq_pool_mutex);
        goto fail;
    }
    list_add_tail(&wq->list, &workqueues);
    mutex_unlock(&wq_pool_mutex);
    return wq;
fail:
    free_wq(wq);
    return nullptr;
}

bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work)
{
    // Masked from taking the pending bit until the item is on its list: an
    // interrupt that cancels the item must not find it half queued by the
    // task it interrupted (it would wait for ever).
    unsigned long flags;
    local_irq_save(flags);
    unsigned long old = __atomic_fetch_or(&work->data, WORK_STRUCT_PENDING, __ATOMIC_ACQ_REL);
    bool queued = !(old & WORK_STRUCT_PENDING);
    if (queued)
        __queue_work(cpu, wq, work);
    local_irq_restore(flags);
    return queued;
}

void flush_workqueue(workqueue_struct *wq)
{
    mutex_lock(&wq->flush_mutex);
    int color = __atomic_load_n(&wq->work_color, __ATOMIC_RELAXED);
    // Items queued from now on take the other colour; wait for this one.
    __atomic_store_n(&wq->work_color, color ^ 1, __ATOMIC_RELEASE);
    wait_event(wq->flush_wq, wq_color_flushed(wq, color));
    mutex_unlock(&wq->flush_mutex);
}

void drain_workqueue(workqueue_struct *wq)
{
    mutex_lock(&wq_pool_mutex);
    if (!wq->nr_drainers++)
        __atomic_or_fetch(&wq->flags, (unsigned int)__WQ_DRAINING, __ATOMIC_RELAXED);
    mutex_unlock(&wq_pool_mutex);
    // Chained items may queue more while draining: flush until empty.
    for (unsigned int round = 0;; round++) {
        flush_workqueue(wq);
        if (wq_color_flushed(wq, 0) && wq_color_flushed(wq, 1))
            break;
        if (round == 10)
            printk(KERN_WARNING "workqueue %s: %s() isn't complete after %u tries\n", wq->name, "drain_workqueue", round);
    }
    mutex_lock(&wq_pool_mutex);
    if (!--wq->nr_drainers)
        __atomic_and_fetch(&wq->flags, ~(unsigned int)__WQ_DRAINING, __ATOMIC_RELAXED);
    mutex_unlock(&wq_pool_mutex);
}

void destroy_workqueue(workqueue_struct *wq)
{
    drain_workqueue(wq);
    mutex_lock(&wq_pool_mutex);
    list_del(&wq->list);
    mutex_unlock(&wq_pool_mutex);
    stop_rescuer(wq);
    // A worker may still be leaving its last item of this queue.
    for (list_head *it = wq->pwqs.next; it != &wq->pwqs; it = it->next) {
        pool_workqueue *pwq = container_of(it, pool_workqueue, pwqs_node);
        worker_pool *pool = pwq->pool;
        for (;;) {
            spin_lock_irq(&pool->lock);
            bool busy = false;
            for (list_head *w = pool->workers.next; w != &pool->workers; w = w->next)
                if (container_of(w, worker, node)->current_pwq == pwq)
                    busy = true;
            spin_unlock_irq(&pool->lock);
            if (!busy)
                break;
            schedule_timeout_uninterruptible(1);
        }
    }
    free_wq(wq);
}

bool flush_work(work_struct *work)
{
    wq_barrier barr;
    if (!start_flush_work(work, &barr))
        return false;
    wait_for_completion(&barr.done);
    return true;
}

// Takes the pending bit: either it was clear (1 returned with the bit now
// ours) or the item is taken off its queue (bit kept). 0 while another CPU
// is between queueing steps. Called with interrupts masked: the queueing
// steps run masked too, so an interrupt handler never waits here for a
// queueing that its own CPU interrupted.
static int try_to_grab_pending(work_struct *work, bool *was_pending)
{
    unsigned long old = __atomic_fetch_or(&work->data, WORK_STRUCT_PENDING, __ATOMIC_ACQ_REL);
    if (!(old & WORK_STRUCT_PENDING)) {
        *was_pending = false;
        return 1;
    }
    pool_workqueue *pwq = __atomic_load_n(&work->pwq, __ATOMIC_ACQUIRE);
    if (!pwq)
        return 0;
    worker_pool *pool = pwq->pool;
    int ret = 0;
    spin_lock(&pool->lock);
    unsigned long data = __atomic_load_n(&work->data, __ATOMIC_ACQUIRE);
    pwq = __atomic_load_n(&work->pwq, __ATOMIC_RELAXED);
    if ((data & WORK_STRUCT_QUEUED) && pwq->pool == pool) {
        list_del_init(&work->entry);
        int color = work_color(work);
        if (data & WORK_STRUCT_INACTIVE) {
            __atomic_sub_fetch(&pwq->nr_in_flight[color], 1, __ATOMIC_RELEASE);
            wake_up_all(&pwq->wq->flush_wq);
        } else {
            pwq_dec_nr_in_flight(pwq, color);
        }
        __atomic_and_fetch(&work->data, ~(WORK_STRUCT_INACTIVE | WORK_STRUCT_QUEUED), __ATOMIC_RELEASE);
        *was_pending = true;
        ret = 1;
    }
    spin_unlock(&pool->lock);
    return ret;
}

static bool grab_pending(work_struct *work)
{
    bool was_pending = false;
    for (;;) {
        unsigned long flags;
        local_irq_save(flags);
        int got = try_to_grab_pending(work, &was_pending);
        local_irq_restore(flags);
        if (got)
            return was_pending;
        cpu_relax();
    }
}

bool cancel_work_sync(work_struct *work)
{
    bool was_pending = grab_pending(work);
    // We own the pending bit: nobody can queue it while we wait for a
    // running instance.
    flush_work(work);
    __atomic_and_fetch(&work->data, ~WORK_STRUCT_PENDING, __ATOMIC_RELEASE);
    return was_pending;
}

bool cancel_work(work_struct *work)
{
    bool was_pending = grab_pending(work);
    __atomic_and_fetch(&work->data, ~WORK_STRUCT_PENDING, __ATOMIC_RELEASE);
    return was_pending;
}

bool current_is_workqueue_rescuer(void)
{
    worker *w = current_wq_worker();
    return w && w->rescue_wq;
}

work_struct *current_work(void)
{
    worker *w = current_wq_worker();
    return w ? w->current_work : nullptr;
}

void print_worker_info(const char *log_lvl, task_struct *task)
{
    if (!(task->flags & PF_WQ_WORKER))
        return;
    worker *w = (worker *)kthread_data(task);
    if (!w || !w->current_pwq)
        return;
    printk("%sWorkqueue: %s %ps\n", log_lvl, w->current_pwq->wq->name, (void *)w->current_func);
}

void workqueue_init_early(void)
{
    static const int std_nice[NR_STD_WORKER_POOLS] = {0, -20};
    int id = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
            init_pool(&cpu_pools[cpu][i], (int)cpu, id++, std_nice[i]);
    for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
        init_pool(&unbound_pools[i], -1, id++, std_nice[i]);
    int unbound_max = 4 * (int)nr_cpu_ids > WQ_MAX_ACTIVE ? 4 * (int)nr_cpu_ids : WQ_MAX_ACTIVE;
    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, unbound_max);
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
    if (!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
        !system_power_efficient_wq || !system_freezable_power_efficient_wq)
        panic("workqueue: system workqueues could not be created\n");
}

int workqueue_prepare_cpu(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return -EINVAL;
    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        worker_pool *pool = &cpu_pools[cpu][i];
        if (pool->nr_workers)
            continue;
        int ret = create_worker(pool);
        if (ret)
            return ret;
    }
    return 0;
}

int workqueue_online_cpu(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return -EINVAL;
    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        worker_pool *pool = &cpu_pools[cpu][i];
        spin_lock_irq(&pool->lock);
        pool->online = true;
        // Workers made before the CPU could run tasks ran elsewhere: they
        // move to it now.
        for (list_head *it = pool->workers.next; it != &pool->workers; it = it->next)
            set_cpus_allowed_ptr(container_of(it, worker, node)->task, pool->cpumask);
        if (need_more_worker(pool))
            wake_up_worker(pool);
        spin_unlock_irq(&pool->lock);
    }
    return 0;
}

int workqueue_offline_cpu(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return -EINVAL;
    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        worker_pool *pool = &cpu_pools[cpu][i];
        spin_lock_irq(&pool->lock);
        pool->online = false;
        // Its workers serve the pool from the other CPUs until it is back
        // (the pool's queued and future work keeps running).
        for (list_head *it = pool->workers.next; it != &pool->workers; it = it->next)
            set_cpus_allowed_ptr(container_of(it, worker, node)->task, ((1ul << NR_CPUS) - 1) & ~(1ul << cpu));
        spin_unlock_irq(&pool->lock);
    }
    return 0;
}

void workqueue_init(void)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!mm_cpu_online(cpu))
            continue;
        if (workqueue_prepare_cpu(cpu) == 0)
            workqueue_online_cpu(cpu);
    }
    for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
        if (!unbound_pools[i].nr_workers)
            create_worker(&unbound_pools[i]);
    mutex_lock(&wq_pool_mutex);
    for (list_head *it = workqueues.next; it != &workqueues; it = it->next) {
        workqueue_struct *wq = container_of(it, workqueue_struct, list);
        if ((wq->flags & WQ_MEM_RECLAIM) && !wq->rescuer && init_rescuer(wq))
            printk(KERN_ERR "workqueue: Failed to create a rescuer kthread for wq \"%s\"\n", wq->name);
    }
    wq_online = true;
    mutex_unlock(&wq_pool_mutex);
}

} // extern "C"
