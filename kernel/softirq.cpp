// Softirqs, their per-CPU threads "ksoftirqd/%u", and tasklets.
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/softirq.h>
#include <kavro/wait.h>

// Runs deferred interrupt work: raising a softirq sets a bit in this CPU's pending word, and
// __do_softirq later calls the registered action for each set bit. That happens on interrupt exit,
// when bottom halves are enabled again, through do_softirq, or in the CPU's ksoftirqd thread,
// which takes what the bounded loop leaves over. Tasklets are built on two of these softirqs, with
// one list per CPU and priority, and their SCHED and RUN state bits coordinate queueing, running
// and killing. Pending words and lists belong to their CPU and are changed with its interrupts
// off; softirq_init must run before a tasklet is queued.
const char *const softirq_to_name[NR_SOFTIRQS] = {"HI",       "TIMER", "NET_TX", "NET_RX",  "BLOCK",
                                                  "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};

// Counts each handled bit, even when no action is registered for it.
unsigned int kstat_softirqs[NR_CPUS][NR_SOFTIRQS];

namespace {

softirq_action softirq_vec[NR_SOFTIRQS];
unsigned long softirq_pending[NR_CPUS];
// Null until softirq_online_cpu has created the thread; the entry stays while the thread is
// parked.
task_struct *ksoftirqd[NR_CPUS];

// The loop on interrupt exit stops after this many rounds or about 2 ms
// (one tick at least) and leaves the rest to ksoftirqd.
constexpr int MAX_SOFTIRQ_RESTART = 10;
constexpr unsigned long MAX_SOFTIRQ_JIFFIES = 1;

// A list with constant-time append: tail points to the next field of the last tasklet, or to head
// when the list is empty. Whoever empties the list must reset tail too, or the next append writes
// into a tasklet that has left it.
struct tasklet_head {
    tasklet_struct *head;
    tasklet_struct **tail;
};
tasklet_head tasklet_vec[NR_CPUS];
tasklet_head tasklet_hi_vec[NR_CPUS];

unsigned long now() { return jiffies_now(); }

void wakeup_softirqd()
{
    // Without a thread yet, the bits simply stay pending for a later interrupt exit or bottom-half
    // enable.
    task_struct *tsk = ksoftirqd[smp_processor_id()];
    if (tsk)
        wake_up_process(tsk);
}

// Entered and left with interrupts off, but the handlers run with them on.
void __do_softirq()
{
    unsigned int cpu = smp_processor_id();
    unsigned long end = now() + MAX_SOFTIRQ_JIFFIES;
    int max_restart = MAX_SOFTIRQ_RESTART;
    // Makes in_interrupt() true, so an interrupt that arrives during a handler does not start a
    // second loop from irq_exit.
    preempt_count_add(SOFTIRQ_OFFSET);
    unsigned long pending = softirq_pending[cpu];
restart:
    // Cleared while interrupts are still off. A softirq raised during the handlers then sets a
    // fresh bit, which the read after the loop finds; clearing later would lose it.
    softirq_pending[cpu] = 0;
    local_irq_enable();
    // Lowest bit first, so a lower number runs earlier: pending 0x42 runs 1 (TIMER), then 6
    // (TASKLET).
    for (unsigned int nr = 0; pending; nr++, pending >>= 1) {
        if (!(pending & 1))
            continue;
        softirq_action *h = &softirq_vec[nr];
        unsigned int prev_count = preempt_count();
        kstat_softirqs[cpu][nr]++;
        if (h->action)
            h->action(h);
        if (prev_count != preempt_count()) {
            printk(KERN_ERR "softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
                   softirq_to_name[nr], (void *)h->action, prev_count, preempt_count());
            // Puts the count back so that one unbalanced handler does not upset the handlers after
            // it or the code that was interrupted.
            current->preempt_count = prev_count;
        }
    }
    local_irq_disable();
    pending = softirq_pending[cpu];
    if (pending) {
        // The signed difference survives a wrap of the tick counter: started at tick 1000, end is
        // 1001, and the loop repeats only while the counter still reads 1000. With max_restart at
        // 10 there are at most ten rounds, the first included.
        if ((long)(now() - end) < 0 && !need_resched() && --max_restart)
            goto restart;
        wakeup_softirqd();
    }
    preempt_count_sub(SOFTIRQ_OFFSET);
}

void tasklet_action_common(tasklet_head *tl_head, unsigned int softirq_nr)
{
    local_irq_disable();
    // Takes the whole list at once, so tasklets queued from here on wait for the next round.
    tasklet_struct *list = tl_head->head;
    tl_head->head = nullptr;
    tl_head->tail = &tl_head->head;
    local_irq_enable();
    while (list) {
        tasklet_struct *t = list;
        list = list->next;
        if (tasklet_trylock(t)) {
            if (!__atomic_load_n(&t->count, __ATOMIC_ACQUIRE)) {
                // SCHED is cleared before the function runs, which lets a waiting tasklet_kill go
                // on; RUN is still held, and tasklet_kill waits for that next.
                unsigned long old = __atomic_fetch_and(&t->state, ~(1ul << TASKLET_STATE_SCHED), __ATOMIC_ACQ_REL);
                if (!(old & (1ul << TASKLET_STATE_SCHED)))
                    printk(KERN_EMERG "tasklet SCHED state not set: %s %pS\n", t->use_callback ? "callback" : "func",
                           t->use_callback ? (void *)t->callback : (void *)t->func);
                else
                    wake_up_var(&t->state);
                if (t->use_callback)
                    t->callback(t);
                else
                    t->func(t->data);
                tasklet_unlock(t);
                continue;
            }
            // Disabled (count is not zero): SCHED stays set, since the tasklet goes back on the
            // list.
            tasklet_unlock(t);
        }
        // Disabled or running elsewhere: again later.
        local_irq_disable();
        t->next = nullptr;
        *tl_head->tail = t;
        tl_head->tail = &t->next;
        // No thread needs waking: this runs inside __do_softirq, which reads the pending word
        // again after its handlers.
        __raise_softirq_irqoff(softirq_nr);
        local_irq_enable();
    }
}

void tasklet_action(softirq_action *) { tasklet_action_common(&tasklet_vec[smp_processor_id()], TASKLET_SOFTIRQ); }
void tasklet_hi_action(softirq_action *) { tasklet_action_common(&tasklet_hi_vec[smp_processor_id()], HI_SOFTIRQ); }

// The caller must have set SCHED already. Queueing a tasklet that is still on a list would
// overwrite its next pointer and cut off those behind it.
void __tasklet_schedule_common(tasklet_struct *t, tasklet_head *heads, unsigned int softirq_nr)
{
    unsigned long flags;
    local_irq_save(flags);
    tasklet_head *head = &heads[smp_processor_id()];
    t->next = nullptr;
    *head->tail = t;
    head->tail = &t->next;
    raise_softirq_irqoff(softirq_nr);
    local_irq_restore(flags);
}

// Sleeps until the bit of t->state is clear.
void wait_state_bit_clear(tasklet_struct *t, int bit)
{
    wait_queue_head *wq = __var_waitqueue(&t->state);
    wait_bit_queue_entry w;
    init_wait_var_entry(&w, &t->state, 0);
    for (;;) {
        // Queued and marked as sleeping before the bit is tested, so a wake-up between the test
        // and schedule() is not lost. The loop tests again because SCHED and RUN changes wake the
        // same address.
        prepare_to_wait_event(wq, &w.wq_entry, TASK_UNINTERRUPTIBLE);
        if (!(__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) & (1ul << bit)))
            break;
        schedule();
    }
    finish_wait(wq, &w.wq_entry);
}

int run_ksoftirqd(void *)
{
    unsigned int cpu = smp_processor_id();
    for (;;) {
        // Set before the pending word is read: a wake-up after that read makes the thread runnable
        // again, and schedule() does not leave it asleep.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        if (kthread_should_park()) {
            // Its CPU goes down; it runs again when the CPU is back.
            __set_current_state(TASK_RUNNING);
            kthread_parkme();
            cpu = smp_processor_id();
            continue;
        }
        if (!__atomic_load_n(&softirq_pending[cpu], __ATOMIC_RELAXED)) {
            schedule();
            cpu = smp_processor_id();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        local_irq_disable();
        // Checked again with interrupts off, because an interrupt exit may have handled the bits
        // since the first look.
        if (softirq_pending[cpu])
            __do_softirq();
        local_irq_enable();
        cond_resched();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

} // namespace

extern "C" {

void open_softirq(int nr, void (*action)(softirq_action *))
{
    if (nr >= 0 && nr < NR_SOFTIRQS)
        softirq_vec[nr].action = action;
}

unsigned long local_softirq_pending(void) { return __atomic_load_n(&softirq_pending[smp_processor_id()], __ATOMIC_RELAXED); }

// Only sets the bit and wakes nobody; for callers that know the pending word will be looked at
// again.
void __raise_softirq_irqoff(unsigned int nr)
{
    if (nr < NR_SOFTIRQS)
        __atomic_or_fetch(&softirq_pending[smp_processor_id()], 1ul << nr, __ATOMIC_RELAXED);
}

void raise_softirq_irqoff(unsigned int nr)
{
    __raise_softirq_irqoff(nr);
    // From a task: nothing will run it on interrupt exit, so wake the
    // thread (a bottom-half-disabled section runs it on enable).
    if (!in_interrupt())
        wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

void do_softirq(void)
{
    if (in_interrupt())
        return;
    unsigned long flags;
    local_irq_save(flags);
    if (softirq_pending[smp_processor_id()])
        __do_softirq();
    local_irq_restore(flags);
}

void irq_enter(void) { preempt_count_add(HARDIRQ_OFFSET); }

void irq_exit(void)
{
    preempt_count_sub(HARDIRQ_OFFSET);
    // The count was lowered first, so a nested interrupt, or one that hit a bottom-half-disabled
    // section, still sees in_interrupt() and leaves the work to the outer level.
    if (!in_interrupt() && softirq_pending[smp_processor_id()])
        __do_softirq();
}

void __local_bh_disable_ip(unsigned long, unsigned int cnt) { preempt_count_add(cnt); }

void __local_bh_enable_ip(unsigned long, unsigned int cnt)
{
    // Keep one preemption level while running what became pending.
    preempt_count_sub(cnt - 1);
    if (!in_interrupt() && local_softirq_pending())
        do_softirq();
    // Drops the level kept above: with cnt 512, 511 went first and this is the last one.
    preempt_count_sub(1);
}

void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    // Must not be done to a queued tasklet: it would cut the list and forget the SCHED bit.
    t->next = nullptr;
    t->state = 0;
    t->count = 0;
    t->use_callback = false;
    t->func = func;
    t->callback = nullptr;
    t->data = data;
}

void tasklet_setup(tasklet_struct *t, void (*callback)(tasklet_struct *))
{
    t->next = nullptr;
    t->state = 0;
    t->count = 0;
    t->use_callback = true;
    t->func = nullptr;
    t->callback = callback;
    t->data = 0;
}

void __tasklet_schedule(tasklet_struct *t) { __tasklet_schedule_common(t, tasklet_vec, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet_struct *t) { __tasklet_schedule_common(t, tasklet_hi_vec, HI_SOFTIRQ); }

void tasklet_unlock(tasklet_struct *t)
{
    // The release pairs with the acquire load in wait_state_bit_clear, so a waiter that sees RUN
    // clear also sees what the tasklet wrote.
    __atomic_and_fetch(&t->state, ~(1ul << TASKLET_STATE_RUN), __ATOMIC_RELEASE);
    wake_up_var(&t->state);
}

void tasklet_unlock_wait(tasklet_struct *t) { wait_state_bit_clear(t, TASKLET_STATE_RUN); }

// Sleeps, so it needs process context. A tasklet that is queued but disabled keeps SCHED set, and
// the call waits until it is enabled and has run.
void tasklet_kill(tasklet_struct *t)
{
    if (in_interrupt())
        printk(KERN_NOTICE "softirq: Attempt to kill tasklet from interrupt\n");
    // Wait until it is no longer scheduled, keeping it from being
    // scheduled again, then until it stops running.
    while (__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_ACQ_REL) & (1ul << TASKLET_STATE_SCHED))
        wait_state_bit_clear(t, TASKLET_STATE_SCHED);
    tasklet_unlock_wait(t);
    // Gives back the SCHED bit taken by the loop, so the tasklet can be scheduled again later.
    __atomic_and_fetch(&t->state, ~(1ul << TASKLET_STATE_SCHED), __ATOMIC_RELEASE);
    wake_up_var(&t->state);
}

void softirq_init(void)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        tasklet_vec[cpu].head = nullptr;
        tasklet_vec[cpu].tail = &tasklet_vec[cpu].head;
        tasklet_hi_vec[cpu].head = nullptr;
        tasklet_hi_vec[cpu].tail = &tasklet_hi_vec[cpu].head;
    }
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

// The thread of one CPU (a CPU that comes up gets its own).
int softirq_online_cpu(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return 0;
    if (ksoftirqd[cpu]) {
        // Back from a take-down: on its CPU again.
        kthread_unpark(ksoftirqd[cpu]);
        return 0;
    }
    task_struct *t = kthread_create_on_cpu(run_ksoftirqd, nullptr, cpu, "ksoftirqd/%u");
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    // Stored before the wake-up and only on success; after a failure the entry stays null and a
    // later call tries again.
    ksoftirqd[cpu] = t;
    wake_up_process(t);
    return 0;
}

// The CPU goes down: its thread stops until the CPU is back.
int softirq_offline_cpu(unsigned int cpu)
{
    if (cpu >= NR_CPUS || !ksoftirqd[cpu])
        return 0;
    int ret = kthread_park(ksoftirqd[cpu]);
    // -EBUSY from parking counts as success; other errors are passed on.
    return ret == -EBUSY ? 0 : ret;
}

// After a CPU died: its queued tasklets and pending soft interrupts are
// this CPU's to run.
void takeover_tasklets(unsigned int cpu)
{
    unsigned int self = smp_processor_id();
    if (cpu >= NR_CPUS || cpu == self)
        return;
    // Turned on again unconditionally at the end, so callers must come with interrupts on.
    local_irq_disable();
    // The test for empty is essential: an empty list's tail points to its own head, and taking
    // that over would send later appends to the dead CPU's list.
    if (tasklet_vec[cpu].head) {
        *tasklet_vec[self].tail = tasklet_vec[cpu].head;
        tasklet_vec[self].tail = tasklet_vec[cpu].tail;
        tasklet_vec[cpu].head = nullptr;
        tasklet_vec[cpu].tail = &tasklet_vec[cpu].head;
        raise_softirq_irqoff(TASKLET_SOFTIRQ);
    }
    if (tasklet_hi_vec[cpu].head) {
        *tasklet_hi_vec[self].tail = tasklet_hi_vec[cpu].head;
        tasklet_hi_vec[self].tail = tasklet_hi_vec[cpu].tail;
        tasklet_hi_vec[cpu].head = nullptr;
        tasklet_hi_vec[cpu].tail = &tasklet_hi_vec[cpu].head;
        raise_softirq_irqoff(HI_SOFTIRQ);
    }
    local_irq_enable();
}

// One thread per online CPU.
int spawn_ksoftirqd(void)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!mm_cpu_online(cpu))
            continue;
        // Stops at the first failure; threads already started keep running.
        int ret = softirq_online_cpu(cpu);
        if (ret)
            return ret;
    }
    return 0;
}

} // extern "C"

#ifdef KAVRO_ARM
early_initcall(spawn_ksoftirqd);
#endif
