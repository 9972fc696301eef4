// A boot self-test of the grace-period machinery, enabled by the test-only
// parameter "kavro.rcu_selftest": a callback queued on every online CPU
// runs after a grace period that waited for all of them, synchronize_rcu
// and its expedited form return, and readers on every CPU never see an
// object after its grace period freed it.
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/mm_cpu.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/srcu.h>
#include <kavro/workqueue.h>

#include "rcu.h"

namespace {

bool rcu_selftest;

int rcu_selftest_setup(char *)
{
    rcu_selftest = true;
    return 1;
}
__setup("kavro.rcu_selftest", rcu_selftest_setup);

struct cpu_item {
    work_struct work;
    rcu_head head;
    unsigned int queued_on;
    unsigned long gp_at_queue;
    unsigned int ran_on_mask;
    bool early; // ran before the grace period that followed the queueing
    completion ran;
};

void item_cb(rcu_head *h)
{
    cpu_item *it = container_of(h, cpu_item, head);
    it->early = !rcu_seq_done(rcu_get_gp_seq(), rcu_seq_snap(it->gp_at_queue));
    it->ran_on_mask = 1u << smp_processor_id();
    complete(&it->ran);
}

void queue_work_fn(work_struct *w)
{
    cpu_item *it = container_of(w, cpu_item, work);
    it->queued_on = smp_processor_id();
    it->gp_at_queue = rcu_get_gp_seq();
    call_rcu(&it->head, item_cb);
}

constexpr unsigned int MAGIC = 0x5ca1ab1e;

struct obj {
    unsigned int magic;
    unsigned int value;
    rcu_head rh;
};

obj *shared;
bool stop_readers;
unsigned int reader_bad, reader_reads[NR_CPUS];
completion reader_done[NR_CPUS];

void obj_free(rcu_head *h)
{
    obj *o = container_of(h, obj, rh);
    o->magic = 0xdead; // a reader seeing this saw a freed object
    kfree(o);
}

int reader_fn(void *arg)
{
    unsigned int cpu = (unsigned int)(uintptr_t)arg;
    while (!__atomic_load_n(&stop_readers, __ATOMIC_ACQUIRE)) {
        rcu_read_lock();
        obj *o = rcu_dereference(shared);
        if (o && o->magic != MAGIC)
            __atomic_add_fetch(&reader_bad, 1, __ATOMIC_RELAXED);
        rcu_read_unlock();
        reader_reads[cpu]++;
        cond_resched();
        if ((reader_reads[cpu] & 63) == 0)
            schedule_timeout_uninterruptible(1);
    }
    complete(&reader_done[cpu]);
    return 0;
}

int rcu_selftest_run()
{
    if (!rcu_selftest)
        return 0;
    unsigned long online = __atomic_load_n(&rcu_state.node.qsmaskinitnext, __ATOMIC_ACQUIRE);
    unsigned long gp_before = rcu_get_gp_seq();

    static cpu_item items[NR_CPUS];
    unsigned int ran_mask = 0, queued_mask = 0;
    bool early = false;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!(online & (1ul << cpu)))
            continue;
        init_completion(&items[cpu].ran);
        INIT_WORK(&items[cpu].work, queue_work_fn);
        schedule_work_on((int)cpu, &items[cpu].work);
    }
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!(online & (1ul << cpu)))
            continue;
        flush_work(&items[cpu].work);
        wait_for_completion(&items[cpu].ran);
        queued_mask |= 1u << items[cpu].queued_on;
        ran_mask |= items[cpu].ran_on_mask;
        early |= items[cpu].early;
    }
    printk(KERN_INFO "rcu self-test: callbacks queued on CPUs %#x ran on CPUs %#x of %#lx, %s\n", queued_mask, ran_mask,
           online, early ? "one ran early" : "none early");

    int syncs = 0;
    for (int i = 0; i < 20; i++, syncs++)
        synchronize_rcu();
    unsigned long waited = __atomic_load_n(&rcu_state.node.qsmaskinit, __ATOMIC_ACQUIRE);
    int exps = 0;
    for (int i = 0; i < 5; i++, exps++)
        synchronize_rcu_expedited();
    unsigned long cookie = start_poll_synchronize_rcu();
    cond_synchronize_rcu(cookie);
    bool polled = poll_state_synchronize_rcu(cookie);
    rcu_barrier();
    printk(KERN_INFO "rcu self-test: synchronize_rcu returned %d times, expedited %d times, polled %s, "
                     "rcu_barrier returned; %lu grace periods, the last waited for CPUs %#lx\n",
           syncs, exps, polled ? "done" : "not done", (rcu_get_gp_seq() - gp_before) >> RCU_SEQ_CTR_SHIFT, waited);

    // Readers on every CPU against a writer that replaces and frees.
    stop_readers = false;
    reader_bad = 0;
    obj *first = (obj *)kmalloc(sizeof(obj), GFP_KERNEL);
    if (!first)
        return 0;
    first->magic = MAGIC;
    first->value = 0;
    rcu_assign_pointer(shared, first);
    unsigned int started = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!(online & (1ul << cpu)))
            continue;
        init_completion(&reader_done[cpu]);
        reader_reads[cpu] = 0;
        task_struct *t = kthread_create_on_cpu(reader_fn, (void *)(uintptr_t)cpu, cpu, "rcu_reader/%u");
        if (IS_ERR(t))
            continue;
        wake_up_process(t);
        started |= 1u << cpu;
    }
    unsigned int replaced = 0;
    for (unsigned int i = 1; i <= 300; i++) {
        obj *n = (obj *)kmalloc(sizeof(obj), GFP_KERNEL);
        if (!n)
            break;
        n->magic = MAGIC;
        n->value = i;
        obj *old = shared;
        rcu_assign_pointer(shared, n);
        if (i % 3 == 0) {
            synchronize_rcu();
            old->magic = 0xdead;
            kfree(old);
        } else if (i % 3 == 1) {
            call_rcu(&old->rh, obj_free);
        } else {
            kfree_rcu(old, rh);
        }
        replaced++;
        if (i % 16 == 0)
            schedule_timeout_uninterruptible(1);
    }
    __atomic_store_n(&stop_readers, true, __ATOMIC_RELEASE);
    unsigned int read_mask = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (started & (1u << cpu)) {
            wait_for_completion(&reader_done[cpu]);
            if (reader_reads[cpu])
                read_mask |= 1u << cpu;
        }
    obj *last = shared;
    rcu_assign_pointer(shared, (obj *)nullptr);
    kfree_rcu(last, rh);
    rcu_barrier();
    printk(KERN_INFO "rcu self-test: readers on CPUs %#x, %u replacements, freed objects seen: %u\n", read_mask,
           replaced, reader_bad);

    // Sleepable readers: a grace period waits for one that blocks.
    static srcu_struct ss;
    init_srcu_struct(&ss);
    int idx = srcu_read_lock(&ss);
    unsigned long cookie2 = start_poll_synchronize_srcu(&ss);
    schedule_timeout_uninterruptible(5);
    bool early_srcu = poll_state_synchronize_srcu(&ss, cookie2);
    srcu_read_unlock(&ss, idx);
    for (int i = 0; i < 5; i++)
        synchronize_srcu(&ss);
    srcu_barrier(&ss);
    cleanup_srcu_struct(&ss);
    printk(KERN_INFO "rcu self-test: srcu %s its sleeping reader, %lu index flips\n",
           early_srcu ? "did not wait for" : "waited for", srcu_batches_completed(&ss));
    return 0;
}
late_initcall(rcu_selftest_run);

// The stall report's self-test, enabled by "kavro.rcu_stall_selftest":
// kthreads on CPUs 1 and 2 hold a grace period up for a while, the one on
// CPU 1 spinning with interrupts on (it answers the report's back-trace
// request), the one on CPU 2 with them off (it cannot: its task is shown).
bool rcu_stall_selftest;
unsigned long stall_until, stall_reports_before;

int rcu_stall_selftest_setup(char *)
{
    rcu_stall_selftest = true;
    return 1;
}
__setup("kavro.rcu_stall_selftest", rcu_stall_selftest_setup);

__attribute__((noinline)) void rcu_stall_spin(bool irqs_off)
{
    unsigned long flags = 0;
    if (irqs_off)
        local_irq_save(flags);
    // Until the report is out, however late a loaded machine makes it (a
    // CPU that stopped early would answer the back-trace request after
    // all); the deadline only bounds a report that never comes.
    while (__atomic_load_n(&rcu_stall_reports, __ATOMIC_ACQUIRE) == stall_reports_before &&
           time_before(jiffies_now(), __atomic_load_n(&stall_until, __ATOMIC_RELAXED)))
        cpu_relax();
    if (irqs_off)
        local_irq_restore(flags);
}

completion stall_done[2];

int stall_fn(void *arg)
{
    unsigned int n = (unsigned int)(uintptr_t)arg;
    rcu_stall_spin(n == 1);
    complete(&stall_done[n]);
    return 0;
}

int rcu_stall_selftest_run()
{
    if (!rcu_stall_selftest)
        return 0;
    if (!mm_cpu_online(1) || !mm_cpu_online(2)) {
        printk(KERN_INFO "rcu stall self-test: needs CPUs 1 and 2\n");
        return 0;
    }
    stall_reports_before = __atomic_load_n(&rcu_stall_reports, __ATOMIC_ACQUIRE);
    __atomic_store_n(&stall_until, jiffies_now() + (rcu_jiffies_till_stall_check() + 60 * HZ), __ATOMIC_RELAXED);
    for (unsigned int n = 0; n < 2; n++) {
        init_completion(&stall_done[n]);
        task_struct *t = kthread_create_on_cpu(stall_fn, (void *)(uintptr_t)n, n + 1, "rcu_stall/%u");
        if (IS_ERR(t))
            return 0;
        wake_up_process(t);
    }
    printk(KERN_INFO "rcu stall self-test: CPU 1 spins with interrupts on, CPU 2 with them off\n");
    synchronize_rcu();
    for (unsigned int n = 0; n < 2; n++)
        wait_for_completion(&stall_done[n]);
    printk(KERN_INFO "rcu stall self-test: the grace period ended\n");
    return 0;
}
late_initcall(rcu_stall_selftest_run);

} // namespace
