// The scheduler core: the switch routine, wake-ups, new tasks, the tick and
// the per-task settings.
#include <kavro/bug.h>
#include <kavro/initcall.h>
#include <kavro/irq.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/kthread.h>
#include <kavro/loadavg.h>
#include <kavro/mm_types.h>
#include <kavro/nmi.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/softirq_hooks.h>
#include <kavro/string.h>

#include "sched.h"

extern "C" {
// Switches the register state and stack to `next`; returns, on next's
// stack, the task that was switched away from.
task_struct *__switch_to(task_struct *prev, task_struct *next);
void arch_set_current(task_struct *p);
void sched_selftest_run(void);
void sched_bench_run(void);
void cpuhp_boot_cpu_online(unsigned int cpu);
}
void wq_worker_sleeping(task_struct *task);
void wq_worker_running(task_struct *task);

namespace {

// Timed sleepers, by expiry. The tick wakes the expired ones.
spinlock_t timeout_lock = __SPIN_LOCK_UNLOCKED(timeout_lock);
LIST_HEAD(timeout_list);

unsigned long now_jiffies() { return jiffies_now(); }

// Queues a task that left a CPU it may not use on one it may use (the
// task is off every queue and off its old CPU; interrupts are masked).
void push_runnable_task(task_struct *p)
{
    spin_lock(&p->pi_lock);
    int cpu = select_task_rq(p, (int)p->wake_cpu, 0);
    set_task_cpu(p, (unsigned)cpu);
    rq *dest = cpu_rq((unsigned)cpu);
    spin_lock(&dest->lock);
    update_rq_clock(dest);
    activate_task(dest, p, ENQUEUE_RESTORE);
    check_preempt_curr(dest, p, 0);
    spin_unlock(&dest->lock);
    spin_unlock(&p->pi_lock);
    put_task_struct(p);
}

void finish_task_switch(task_struct *prev)
{
    rq *rq = this_rq();
    mm_struct *mm = rq->prev_mm;
    rq->prev_mm = nullptr;
    task_struct *push = rq->push_task;
    rq->push_task = nullptr;
    __atomic_store_n(&prev->on_cpu, 0, __ATOMIC_RELEASE);
    spin_unlock(&rq->lock);
    if (push)
        push_runnable_task(push);
    local_irq_enable();
    if (mm)
        mmdrop(mm);
    if (task_state(prev) == TASK_DEAD) {
        if (prev->sched_class->dead)
            prev->sched_class->dead(prev);
        // The reference the task held on itself while it ran.
        put_task_struct(prev);
    }
}

enum class sched_mode { normal, idle };

void __schedule(sched_mode mode)
{
    task_struct *prev = current;
    if (task_stack_end_corrupted(prev))
        panic("corrupted stack end detected inside scheduler\n");
    if (prev->preempt_count) {
        printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, prev->preempt_count);
        dump_stack();
        prev->preempt_count = 0;
    }
    local_irq_disable();
    rcu_note_context_switch(false);
    rq *rq = this_rq();
    spin_lock(&rq->lock);
    update_rq_clock(rq);

    unsigned int state = task_state(prev);
    if (mode == sched_mode::normal && state != TASK_RUNNING) {
        if (signal_pending_state(state, prev)) {
            __atomic_store_n(&prev->__state, (unsigned int)TASK_RUNNING, __ATOMIC_RELAXED);
        } else {
            prev->sched_contributes_to_load = (state & TASK_UNINTERRUPTIBLE) && !(state & TASK_NOLOAD);
            if (prev->sched_contributes_to_load)
                rq->nr_uninterruptible++;
            deactivate_task(rq, prev, DEQUEUE_SLEEP);
            if (prev->in_iowait)
                __atomic_add_fetch(&rq->nr_iowait, 1u, __ATOMIC_RELAXED);
        }
    }
    // A user task still runnable but no longer allowed here leaves this
    // queue, and goes to an allowed CPU once it is off this one. (Kernel
    // threads move at their next wake-up: the hot-plug code counts on it.)
    else if (mode == sched_mode::normal && !(prev->flags & PF_KTHREAD) && prev != rq->idle &&
             !((prev->cpus_mask >> rq->cpu) & 1) && prev->on_rq && !rq->push_task) {
        deactivate_task(rq, prev, DEQUEUE_SAVE);
        get_task_struct(prev);
        rq->push_task = prev;
    }
    task_struct *next = pick_next_task(rq, prev);
    clear_tsk_need_resched(prev);
    if (next != prev) {
        rq->curr = next;
        rq->nr_switches++;
        if (state == TASK_RUNNING)
            prev->nivcsw++;
        else
            prev->nvcsw++;
        next->on_cpu = 1;
        // Kernel threads borrow the previous address space (and hold it
        // with a reference on the record); user tasks load their own.
        mm_struct *oldmm = prev->active_mm ? prev->active_mm : &init_mm;
        if (!next->mm) {
            next->active_mm = oldmm;
            mmgrab(oldmm);
        } else {
            next->active_mm = next->mm;
            if (next->mm != oldmm)
                switch_mm(oldmm, next->mm, next);
        }
        if (!prev->mm && prev->active_mm) {
            prev->active_mm = nullptr;
            rq->prev_mm = oldmm;
        }
        task_struct *last = __switch_to(prev, next);
        finish_task_switch(last);
    } else {
        spin_unlock(&rq->lock);
        local_irq_enable();
    }
}

void timeout_add(task_struct *p, unsigned long expires)
{
    unsigned long flags;
    spin_lock_irqsave(&timeout_lock, flags);
    p->timeout_expires = expires;
    list_head *pos = &timeout_list;
    for (list_head *it = timeout_list.next; it != &timeout_list; it = it->next) {
        task_struct *t = container_of(it, task_struct, timeout_node);
        if ((long)(t->timeout_expires - expires) > 0) {
            pos = it;
            break;
        }
    }
    list_add_tail(&p->timeout_node, pos);
    spin_unlock_irqrestore(&timeout_lock, flags);
}

void timeout_del(task_struct *p)
{
    unsigned long flags;
    spin_lock_irqsave(&timeout_lock, flags);
    if (!list_empty(&p->timeout_node))
        list_del_init(&p->timeout_node);
    spin_unlock_irqrestore(&timeout_lock, flags);
}

void timeouts_expire(unsigned long now)
{
    unsigned long flags;
    spin_lock_irqsave(&timeout_lock, flags);
    while (!list_empty(&timeout_list)) {
        task_struct *t = container_of(timeout_list.next, task_struct, timeout_node);
        if ((long)(now - t->timeout_expires) < 0)
            break;
        list_del_init(&t->timeout_node);
        wake_up_process(t);
    }
    spin_unlock_irqrestore(&timeout_lock, flags);
}

// Locks the task's wake-up lock and its run queue (in that order).
rq *task_rq_lock(task_struct *p, unsigned long *flags)
{
    spin_lock_irqsave(&p->pi_lock, *flags);
    for (;;) {
        rq *rq = task_rq(p);
        spin_lock(&rq->lock);
        if (rq == task_rq(p))
            return rq;
        spin_unlock(&rq->lock);
    }
}

void task_rq_unlock(rq *rq, task_struct *p, unsigned long flags)
{
    spin_unlock(&rq->lock);
    spin_unlock_irqrestore(&p->pi_lock, flags);
}

} // namespace

extern "C" {

void schedule(void)
{
    task_struct *tsk = current;
    if (task_state(tsk) != TASK_RUNNING && (tsk->flags & PF_WQ_WORKER))
        wq_worker_sleeping(tsk);
    __schedule(sched_mode::normal);
    if (tsk->flags & PF_WQ_WORKER)
        wq_worker_running(tsk);
}

void schedule_idle(void)
{
    do {
        __schedule(sched_mode::idle);
    } while (need_resched());
}

// Finishes the switch for a task's first run (called from its start code).
void schedule_tail(task_struct *prev) { finish_task_switch(prev); }

void io_schedule(void)
{
    current->in_iowait = 1;
    schedule();
    current->in_iowait = 0;
}

long io_schedule_timeout(long timeout)
{
    current->in_iowait = 1;
    long ret = schedule_timeout(timeout);
    current->in_iowait = 0;
    return ret;
}

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    task_struct *p = current;
    unsigned long expire = now_jiffies() + (unsigned long)timeout;
    timeout_add(p, expire);
    schedule();
    timeout_del(p);
    long left = (long)(expire - now_jiffies());
    return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
    __set_current_state(TASK_IDLE);
    return schedule_timeout(timeout);
}

void yield(void)
{
    __set_current_state(TASK_RUNNING);
    local_irq_disable();
    rq *rq = this_rq();
    spin_lock(&rq->lock);
    current->sched_class->yield(rq);
    spin_unlock(&rq->lock);
    local_irq_enable();
    schedule();
}

int __cond_resched(void)
{
    if (need_resched() && !current->preempt_count) {
        __schedule(sched_mode::normal);
        return 1;
    }
    return 0;
}

int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags)
{
    unsigned long flags;
    if (p == current) {
        // Waking ourselves: we are running, only the state changes.
        if (!(task_state(p) & state))
            return 0;
        __atomic_store_n(&p->__state, (unsigned int)TASK_RUNNING, __ATOMIC_RELAXED);
        return 1;
    }
    spin_lock_irqsave(&p->pi_lock, flags);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!(task_state(p) & state)) {
        spin_unlock_irqrestore(&p->pi_lock, flags);
        return 0;
    }
    // Still queued (it has not switched out yet): it only needs its state.
    {
        rq *rq = task_rq(p);
        spin_lock(&rq->lock);
        if (p->on_rq) {
            update_rq_clock(rq);
            __atomic_store_n(&p->__state, (unsigned int)TASK_RUNNING, __ATOMIC_RELEASE);
            check_preempt_curr(rq, p, wake_flags);
            spin_unlock(&rq->lock);
            spin_unlock_irqrestore(&p->pi_lock, flags);
            return 1;
        }
        spin_unlock(&rq->lock);
    }
    // Off the queue; wait until its CPU has switched away from it.
    while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
        cpu_relax();
    if (p->in_iowait)
        __atomic_sub_fetch(&task_rq(p)->nr_iowait, 1u, __ATOMIC_RELAXED);
    __atomic_store_n(&p->__state, (unsigned int)TASK_WAKING, __ATOMIC_RELAXED);
    int cpu = select_task_rq(p, (int)p->wake_cpu, wake_flags | WF_TTWU);
    if (task_cpu(p) != (unsigned)cpu)
        set_task_cpu(p, (unsigned)cpu);
    rq *rq = cpu_rq((unsigned)cpu);
    spin_lock(&rq->lock);
    update_rq_clock(rq);
    activate_task(rq, p, ENQUEUE_WAKEUP);
    __atomic_store_n(&p->__state, (unsigned int)TASK_RUNNING, __ATOMIC_RELEASE);
    check_preempt_curr(rq, p, wake_flags);
    if (p->sched_class->woken)
        p->sched_class->woken(rq, p);
    spin_unlock(&rq->lock);
    spin_unlock_irqrestore(&p->pi_lock, flags);
    return 1;
}

int wake_up_process(task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

int sched_fork(unsigned long, task_struct *p)
{
    task_struct *parent = current;
    p->__state = TASK_NEW;
    p->on_cpu = 0;
    p->on_rq = 0;
    p->thread_flags = 0;
    p->preempt_count = 0;
    spin_lock_init(&p->pi_lock);
    INIT_LIST_HEAD(&p->timeout_node);
    p->cpus_mask = parent->flags & PF_IDLE ? (1ul << NR_CPUS) - 1 : parent->cpus_mask;
    if (!p->cpus_mask)
        p->cpus_mask = (1ul << NR_CPUS) - 1;
    sched_task_init(p, PRIO_TO_NICE(parent->static_prio));
    // The policy is inherited, unless the parent asked that its children
    // start afresh: the normal policy and a nice value no better than 0.
    if (parent->sched_reset_on_fork) {
        p->sched_reset_on_fork = 0;
        p->rt_priority = 0;
        if (PRIO_TO_NICE(p->static_prio) < 0)
            p->static_prio = p->normal_prio = p->prio = NICE_TO_PRIO(0);
    } else {
        p->policy = parent->flags & PF_IDLE ? SCHED_NORMAL : parent->policy;
        p->rt_priority = parent->flags & PF_IDLE ? 0 : parent->rt_priority;
    }
    set_load_weight(p);
    p->cpu = p->wake_cpu = smp_processor_id();
    if (p->sched_class->fork)
        p->sched_class->fork(p);
    return 0;
}

void wake_up_new_task(task_struct *p)
{
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    __atomic_store_n(&p->__state, (unsigned int)TASK_RUNNING, __ATOMIC_RELAXED);
    int cpu = select_task_rq(p, (int)task_cpu(p), WF_FORK);
    set_task_cpu(p, (unsigned)cpu);
    p->sched_migrated = 0;
    rq *rq = cpu_rq((unsigned)cpu);
    spin_lock(&rq->lock);
    update_rq_clock(rq);
    activate_task(rq, p, ENQUEUE_INITIAL);
    check_preempt_curr(rq, p, WF_FORK);
    spin_unlock(&rq->lock);
    spin_unlock_irqrestore(&p->pi_lock, flags);
}

void set_user_nice(task_struct *p, long nice)
{
    if (nice < MIN_NICE)
        nice = MIN_NICE;
    if (nice > MAX_NICE)
        nice = MAX_NICE;
    if (task_nice(p) == nice)
        return;
    unsigned long flags;
    rq *rq = task_rq_lock(p, &flags);
    update_rq_clock(rq);
    set_task_nice_locked(rq, p, (int)nice);
    task_rq_unlock(rq, p, flags);
}

int task_nice(const task_struct *p) { return PRIO_TO_NICE(p->static_prio); }

// An idle CPU leaves its idle loop for one pass of the scheduler.
void wake_up_all_idle_cpus(void)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (cpu == smp_processor_id() || !mm_cpu_online(cpu))
            continue;
        rq *rq = cpu_rq(cpu);
        unsigned long flags;
        spin_lock_irqsave(&rq->lock, flags);
        if (rq->idle && rq->curr == rq->idle)
            resched_curr(rq);
        spin_unlock_irqrestore(&rq->lock, flags);
    }
}

// Read without the CPU's queue lock: the CPU may be stuck holding it.
void dump_cpu_task(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return;
    task_struct *t = __atomic_load_n(&cpu_rq(cpu)->curr, __ATOMIC_ACQUIRE);
    printk(KERN_INFO "Task dump for CPU %u:\n", cpu);
    if (!t)
        return;
    unsigned int state = task_state(t);
    char letter = state == TASK_RUNNING ? 'R' : (state & TASK_UNINTERRUPTIBLE) ? 'D' : 'S';
    printk(KERN_INFO "task:%-15.16s state:%c stack:0 pid:%-5d ppid:%-6d flags:0x%08x\n", t->comm, letter,
           (int)t->pid, t->real_parent ? (int)t->real_parent->pid : 0, t->flags);
}

// The fair class orders by virtual run time, so a boost changes no queue
// position there; the task is still taken off and put back so that a class
// that orders by priority sees the new value.
void rt_mutex_setprio(task_struct *p, int prio)
{
    unsigned long flags;
    rq *rq = task_rq_lock(p, &flags);
    int old_prio = p->prio;
    if (old_prio != prio) {
        update_rq_clock(rq);
        change_task_locked(rq, p, [&] { p->prio = prio; });
        if (p->sched_class->prio_changed)
            p->sched_class->prio_changed(rq, p, old_prio);
    }
    task_rq_unlock(rq, p, flags);
}

namespace {

// Moves a queued task that is not running from `from` (locked) to `dest`;
// returns dest's run queue, locked in its place.
rq *move_queued_task(rq *from, task_struct *p, unsigned int dest)
{
    update_rq_clock(from);
    deactivate_task(from, p, DEQUEUE_SAVE);
    set_task_cpu(p, dest);
    spin_unlock(&from->lock);
    rq *to = cpu_rq(dest);
    spin_lock(&to->lock);
    update_rq_clock(to);
    activate_task(to, p, ENQUEUE_RESTORE);
    check_preempt_curr(to, p, 0);
    return to;
}

} // namespace

int set_cpus_allowed_ptr(task_struct *p, unsigned long new_mask)
{
    new_mask &= (1ul << NR_CPUS) - 1;
    if (!new_mask)
        return -22; // -EINVAL
    unsigned long flags;
    rq *rq = task_rq_lock(p, &flags);
    p->sched_class->set_cpus_allowed(p, new_mask);
    unsigned int cpu = task_cpu(p);
    if (!((new_mask >> cpu) & 1)) {
        unsigned long ok = new_mask & cpu_active_mask_bits;
        unsigned int dest = (unsigned)__builtin_ctzl(ok ? ok : new_mask);
        if (rq->curr == p) {
            // Moves at its next wake-up.
            p->wake_cpu = dest;
            resched_curr(rq);
        } else if (p->on_rq) {
            rq = move_queued_task(rq, p, dest);
        } else {
            set_task_cpu(p, dest);
        }
    }
    task_rq_unlock(rq, p, flags);
    return 0;
}

void sched_change_policy(task_struct *p, unsigned int policy, unsigned int rt_priority, bool reset_on_fork)
{
    unsigned long flags;
    rq *rq = task_rq_lock(p, &flags);
    update_rq_clock(rq);
    change_task_locked(rq, p, [&] {
        p->policy = policy;
        p->rt_priority = rt_priority;
        p->sched_reset_on_fork = reset_on_fork;
        set_load_weight(p);
    });
    task_rq_unlock(rq, p, flags);
}

u64 sched_slice_ns(task_struct *p)
{
    unsigned long flags;
    rq *rq = task_rq_lock(p, &flags);
    unsigned int ticks = p->sched_class->rr_interval ? p->sched_class->rr_interval(rq, p) : 0;
    task_rq_unlock(rq, p, flags);
    return (u64)ticks * (1000000000ull / HZ);
}

void kick_process(task_struct *p)
{
    unsigned long flags = arch_local_irq_save();
    unsigned int cpu = task_cpu(p);
    if (cpu != smp_processor_id() && cpu_rq(cpu)->curr == p)
        smp_send_reschedule((int)cpu);
    arch_local_irq_restore(flags);
}

void sched_set_fifo(task_struct *p)
{
    // Without the real-time class: the highest fair weight.
    set_user_nice(p, MIN_NICE);
}

void sched_set_normal(task_struct *p, int nice) { set_user_nice(p, nice); }

void set_task_comm(task_struct *p, const char *name)
{
    size_t n = strnlen(name, TASK_COMM_LEN - 1);
    memcpy(p->comm, name, n);
    p->comm[n] = 0;
}

void scheduler_tick(void)
{
    rq *rq = this_rq();
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    update_rq_clock(rq);
    task_struct *curr = rq->curr;
    curr->sched_class->tick(rq, curr, 0);
    account_process_tick(curr, irq_from_user_mode());
    calc_global_load_tick(rq);
    spin_unlock_irqrestore(&rq->lock, flags);
    rcu_sched_clock_irq(0);
    timeouts_expire(now_jiffies());
}

[[noreturn]] void do_task_dead(void)
{
    set_current_state(TASK_DEAD);
    __schedule(sched_mode::normal);
    panic("do_task_dead: a dead task ran again\n");
}

unsigned long nr_running(void)
{
    unsigned long sum = 0;
    for (auto &rq : runqueues)
        sum += __atomic_load_n(&rq.nr_running, __ATOMIC_RELAXED);
    return sum;
}

unsigned long long nr_context_switches(void)
{
    unsigned long long sum = 0;
    for (auto &rq : runqueues)
        sum += rq.nr_switches;
    return sum;
}

unsigned long nr_iowait(void)
{
    unsigned long sum = 0;
    for (auto &rq : runqueues)
        sum += __atomic_load_n(&rq.nr_iowait, __ATOMIC_RELAXED);
    return sum;
}

} // extern "C"

namespace {

// The sleep of an interrupt thread between runs. The thread tests its work
// flag before calling, so a wake-up can fall between the test and the
// sleep: the sleep is bounded to one tick to take such a lost wake-up late
// rather than never.
void irq_thread_wait_for_work()
{
    set_current_state(TASK_INTERRUPTIBLE);
    if (!kthread_should_stop())
        schedule_timeout(1);
    __set_current_state(TASK_RUNNING);
}

// What the interrupt and time code use of the scheduler side.
const irq_sched_ops kernel_irq_sched_ops = {
    .open_softirq = open_softirq,
    .raise_softirq = raise_softirq,
    .raise_softirq_irqoff = raise_softirq_irqoff,
    .in_hardirq = [] { return (preempt_count() & HARDIRQ_MASK) != 0; },
    .irq_enter = irq_enter,
    .irq_exit = irq_exit,
    .scheduler_tick = scheduler_tick,
    .calc_global_load = calc_global_load,
    .kthread_create_on_node = kthread_create_on_node,
    .wake_up_process = wake_up_process,
    .kthread_stop = kthread_stop,
    .kthread_should_stop = kthread_should_stop,
    .sched_set_fifo = sched_set_fifo,
    .irq_thread_wait_for_work = irq_thread_wait_for_work,
    .schedule_timeout_uninterruptible = schedule_timeout_uninterruptible,
};

// What the init-call runner uses of the running task.
const initcall_env kernel_initcall_env = {
    .caller_pid = [] { return (int)current->pid; },
    .clock_ns = [] { return (long long)sched_clock_now(); },
    .preempt_count_read = [] { return (int)preempt_count(); },
    .preempt_count_write = [](int count) { current->preempt_count = (unsigned int)count; },
};

} // namespace

extern "C" {

// What the kernel library asks of the running kernel.
const char *klib_current_comm(void) { return current->comm; }
unsigned int klib_this_cpu(void) { return smp_processor_id(); }

void sched_init(void)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        rq_init(cpu_rq(cpu), cpu);
    task_struct *idle = &init_task;
    spin_lock_init(&idle->pi_lock);
    INIT_LIST_HEAD(&idle->timeout_node);
    init_idle_task(idle, 0);
    arch_set_current(idle);
    cpu_rq(0)->calc_load_update = now_jiffies() + LOAD_FREQ;
    calc_load_update = now_jiffies() + LOAD_FREQ;
    set_cpu_active(0, true);
    cpuhp_boot_cpu_online(0);
    // Before the interrupt and time set-up, which use these.
    irq_sched_ops_install(&kernel_irq_sched_ops);
    initcall_env_install(&kernel_initcall_env);
}

// Waits until `p` is off every CPU and off its run queue (it went to sleep).
// A task queued here behind us gets the CPU by our yielding.
void wait_task_inactive(task_struct *p)
{
    while (__atomic_load_n(&p->on_rq, __ATOMIC_ACQUIRE) || __atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) {
        if (task_cpu(p) == smp_processor_id() && !__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
            yield();
        else
            cpu_relax();
    }
}

// The reschedule IPI: the request is already set on this CPU's current
// task; the interrupt's return to the idle loop or the next rescheduling
// point acts on it.
void scheduler_ipi(void) {}

// The dying CPU's step, interrupts masked, with only its hot-plug thread
// (running) and its idle task left to run there: every queued task moves
// to an active CPU it may use, or to any active CPU when it may use none.
int sched_cpu_dying(unsigned int cpu)
{
    rq *dying = cpu_rq(cpu);
    for (;;) {
        task_struct *p = nullptr;
        spin_lock(&dying->lock);
        for (list_head *it = dying->cfs.tasks.next; it != &dying->cfs.tasks; it = it->next) {
            task_struct *t = container_of(container_of(it, sched_entity, run_node), task_struct, se);
            if (t != dying->curr && t != dying->idle) {
                p = t;
                break;
            }
        }
        if (p)
            get_task_struct(p);
        if (!p) {
            // Its share of the load average leaves with it (less the
            // hot-plug thread, which stops here).
            long delta = calc_load_fold_active((long)dying->nr_running - 1, dying->nr_uninterruptible,
                                               &dying->calc_load_active);
            if (delta)
                __atomic_add_fetch(&calc_load_tasks, delta, __ATOMIC_RELAXED);
            spin_unlock(&dying->lock);
            return 0;
        }
        spin_unlock(&dying->lock);
        unsigned long flags;
        rq *rq = task_rq_lock(p, &flags);
        if (rq == dying && p->on_rq && rq->curr != p) {
            unsigned long ok = p->cpus_mask & cpu_active_mask_bits & ~(1ul << cpu);
            if (!ok)
                ok = cpu_active_mask_bits & ~(1ul << cpu);
            rq = move_queued_task(rq, p, ok ? (unsigned)__builtin_ctzl(ok) : 0);
        }
        task_rq_unlock(rq, p, flags);
        put_task_struct(p);
    }
}

void sched_init_smp(void)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (mm_cpu_online(cpu) && cpu_rq(cpu)->idle)
            set_cpu_active(cpu, true);
    sched_selftest_run();
    sched_bench_run();
}

} // extern "C"
