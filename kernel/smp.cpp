// Cross-CPU calls. Each CPU has a lock-free queue (a singly linked stack
// pushed with compare-and-swap) and one record per other CPU for calls
// whose sender does not wait. The receiver takes the whole queue with one
// exchange and runs it in arrival order.
#include <kavro/errno.h>
#include <kavro/mm_cpu.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>

namespace {

call_single_data *call_queue[NR_CPUS];
// [sender][target]: the record of a call that is not waited for.
call_single_data csd_data[NR_CPUS][NR_CPUS];
bool warned_offline;

bool csd_locked(const call_single_data *csd) { return __atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK; }

void csd_lock_wait(const call_single_data *csd)
{
    while (csd_locked(csd))
        cpu_relax();
}

void csd_unlock(call_single_data *csd) { __atomic_and_fetch(&csd->flags, ~CSD_FLAG_LOCK, __ATOMIC_RELEASE); }

// Pushes the record; true when the queue was empty (the target needs an
// interrupt; otherwise one is on its way already).
bool queue_push(unsigned int cpu, call_single_data *csd)
{
    call_single_data *head = __atomic_load_n(&call_queue[cpu], __ATOMIC_RELAXED);
    do {
        csd->next = head;
    } while (!__atomic_compare_exchange_n(&call_queue[cpu], &head, csd, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    return head == nullptr;
}

bool valid_target(int cpu) { return cpu >= 0 && cpu < NR_CPUS && mm_cpu_online((unsigned)cpu); }

void run_local(smp_call_func_t func, void *info)
{
    unsigned long flags;
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
}

} // namespace

extern "C" {

int smp_call_function_single_async(int cpu, call_single_data *csd)
{
    if (!valid_target(cpu))
        return -ENXIO;
    unsigned int old = __atomic_fetch_or(&csd->flags, CSD_FLAG_LOCK, __ATOMIC_ACQUIRE);
    if (old & CSD_FLAG_LOCK)
        return -EBUSY;
    if ((unsigned)cpu == smp_processor_id()) {
        csd_unlock(csd);
        run_local(csd->func, csd->info);
        return 0;
    }
    if (queue_push((unsigned)cpu, csd))
        arch_send_call_function_single_ipi(cpu);
    return 0;
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    unsigned int self = smp_processor_id();
    if (cpu >= 0 && (unsigned)cpu == self) {
        run_local(func, info);
        return 0;
    }
    if (!valid_target(cpu))
        return -ENXIO;
    call_single_data on_stack;
    call_single_data *csd = wait ? &on_stack : &csd_data[self][cpu];
    // The sender's record for this target may still be on its way.
    if (!wait)
        csd_lock_wait(csd);
    csd->func = func;
    csd->info = info;
    __atomic_store_n(&csd->flags, CSD_FLAG_LOCK | (wait ? CSD_TYPE_SYNC : CSD_TYPE_ASYNC), __ATOMIC_RELAXED);
    if (queue_push((unsigned)cpu, csd))
        arch_send_call_function_single_ipi(cpu);
    if (wait)
        csd_lock_wait(csd);
    return 0;
}

void smp_call_function_many(unsigned long mask, smp_call_func_t func, void *info, bool wait)
{
    unsigned int self = smp_processor_id();
    unsigned long ipi = 0, sent = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (cpu == self || !((mask >> cpu) & 1) || !mm_cpu_online(cpu))
            continue;
        call_single_data *csd = &csd_data[self][cpu];
        csd_lock_wait(csd);
        csd->func = func;
        csd->info = info;
        __atomic_store_n(&csd->flags, CSD_FLAG_LOCK | (wait ? CSD_TYPE_SYNC : CSD_TYPE_ASYNC), __ATOMIC_RELAXED);
        if (queue_push(cpu, csd))
            ipi |= 1ul << cpu;
        sent |= 1ul << cpu;
    }
    if (ipi & (ipi - 1))
        arch_send_call_function_ipi_mask(ipi);
    else if (ipi)
        arch_send_call_function_single_ipi(__builtin_ctzl(ipi));
    if (wait)
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
            if ((sent >> cpu) & 1)
                csd_lock_wait(&csd_data[self][cpu]);
}

void smp_call_function(smp_call_func_t func, void *info, int wait) { smp_call_function_many(~0ul, func, info, wait); }

void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
    smp_call_function_many(~0ul, func, info, wait);
    run_local(func, info);
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
                           unsigned long mask)
{
    unsigned int self = smp_processor_id();
    unsigned long targets = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu != self && ((mask >> cpu) & 1) && mm_cpu_online(cpu) && (!cond_func || cond_func((int)cpu, info)))
            targets |= 1ul << cpu;
    if (targets)
        smp_call_function_many(targets, func, info, wait);
    if (((mask >> self) & 1) && (!cond_func || cond_func((int)self, info)))
        run_local(func, info);
}

// This CPU when it is in the mask, else one of the same node (there is one
// node), else none: -ENXIO.
int smp_call_function_any(unsigned long mask, smp_call_func_t func, void *info, int wait)
{
    unsigned int self = smp_processor_id();
    if ((mask >> self) & 1)
        return smp_call_function_single((int)self, func, info, wait);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (((mask >> cpu) & 1) && mm_cpu_online(cpu))
            return smp_call_function_single((int)cpu, func, info, wait);
    return -ENXIO;
}

void flush_smp_call_function_queue(void)
{
    unsigned int cpu = smp_processor_id();
    call_single_data *head = __atomic_exchange_n(&call_queue[cpu], (call_single_data *)nullptr, __ATOMIC_ACQUIRE);
    if (!head)
        return;
    if (!mm_cpu_online(cpu) && !warned_offline) {
        warned_offline = true;
        printk(KERN_WARNING "IPI on offline CPU %d\n", (int)cpu);
    }
    // The stack holds the newest first: reverse it into arrival order.
    call_single_data *list = nullptr;
    while (head) {
        call_single_data *next = head->next;
        head->next = list;
        list = head;
        head = next;
    }
    // Synchronous callers wait: theirs run first, and the record is given
    // back only after the function ran (it lives on the caller's stack).
    call_single_data **link = &list;
    while (call_single_data *csd = *link) {
        if ((csd->flags & CSD_TYPE_MASK) != CSD_TYPE_SYNC) {
            link = &csd->next;
            continue;
        }
        *link = csd->next;
        csd->func(csd->info);
        csd_unlock(csd);
    }
    // The rest by type: the record is free again before its function runs
    // (which may queue it anew).
    static const unsigned int order[] = {CSD_TYPE_ASYNC, CSD_TYPE_IRQ_WORK, CSD_TYPE_TTWU};
    for (unsigned int type : order) {
        link = &list;
        while (call_single_data *csd = *link) {
            if ((csd->flags & CSD_TYPE_MASK) != type) {
                link = &csd->next;
                continue;
            }
            *link = csd->next;
            smp_call_func_t func = csd->func;
            void *info = csd->info;
            csd_unlock(csd);
            func(info);
        }
    }
}

void generic_smp_call_function_interrupt(void) { flush_smp_call_function_queue(); }

static void do_nothing(void *) {}

void kick_all_cpus_sync(void) { smp_call_function(do_nothing, nullptr, 1); }

} // extern "C"
