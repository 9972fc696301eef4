// The CPU hot-plug state machine.
#include <kavro/completion.h>
#include <kavro/cpuhotplug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kthread.h>
#include <kavro/mm_cpu.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/workqueue.h>

extern "C" {
// Starts a secondary CPU on its idle task (the architecture's SMP code).
int __cpu_up(unsigned int cpu, task_struct *idle);
// A CPU's idle task, made once (the scheduler's).
task_struct *fork_idle(unsigned int cpu);
int smp_call_function_single(int cpu, void (*func)(void *), void *info, int wait);
// The soft-interrupt thread of a CPU that comes up, and its parking when
// the CPU goes down.
int softirq_online_cpu(unsigned int cpu);
int softirq_offline_cpu(unsigned int cpu);
// Tasklets left on a dead CPU move to the calling one.
void takeover_tasklets(unsigned int cpu);
// Waits for a dying CPU to leave the idle loop and asks the firmware
// whether it is off (the architecture's SMP code).
void __cpu_die(unsigned int cpu);
// The scheduler's step on the dying CPU: its queued tasks move elsewhere.
int sched_cpu_dying(unsigned int cpu);
void flush_smp_call_function_queue(void);
// Interrupt lines routed to this CPU move to the remaining online ones.
void irq_migrate_all_off_this_cpu(void);
}
void mm_set_cpu_online(unsigned int cpu, bool online);
unsigned int mm_num_online_cpus();
int hrtimers_prepare_cpu(unsigned int cpu);
int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);
int hrtimers_cpu_dying(unsigned int cpu);

namespace {

struct cpuhp_step {
    const char *name;
    int (*startup)(unsigned int cpu);
    int (*teardown)(unsigned int cpu);
    int (*startup_multi)(unsigned int cpu, cpuhp_instance *node);
    int (*teardown_multi)(unsigned int cpu, cpuhp_instance *node);
    list_head instances;
    bool cant_stop;
    bool multi_instance;
};

task_struct *idle_threads[NR_CPUS];

int bringup_cpu(unsigned int cpu)
{
    if (!idle_threads[cpu]) {
        idle_threads[cpu] = fork_idle(cpu);
        if (!idle_threads[cpu])
            return -ENOMEM;
    }
    return __cpu_up(cpu, idle_threads[cpu]);
}

int hrtimers_prepare(unsigned int cpu) { return hrtimers_prepare_cpu(cpu); }
int hrtimers_dying(unsigned int cpu) { return hrtimers_cpu_dying(cpu); }
int timers_prepare(unsigned int cpu) { return timers_prepare_cpu(cpu); }
int timers_dead(unsigned int cpu) { return timers_dead_cpu(cpu); }
int smpboot_online(unsigned int cpu) { return softirq_online_cpu(cpu); }
int smpboot_offline(unsigned int cpu) { return softirq_offline_cpu(cpu); }
int sched_dying(unsigned int cpu) { return sched_cpu_dying(cpu); }

// Calls queued for the dying CPU run before it stops.
int smpcfd_dying(unsigned int)
{
    flush_smp_call_function_queue();
    return 0;
}

int create_cpuhp_thread(unsigned int cpu);
int takedown_cpu(unsigned int cpu);

int sched_cpu_activate(unsigned int cpu)
{
    set_cpu_active(cpu, true);
    return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
    set_cpu_active(cpu, false);
    return 0;
}

int wq_prepare(unsigned int cpu) { return workqueue_prepare_cpu(cpu); }
int wq_online(unsigned int cpu) { return workqueue_online_cpu(cpu); }
int wq_offline(unsigned int cpu) { return workqueue_offline_cpu(cpu); }

cpuhp_step states[CPUHP_ONLINE + 1];
bool states_ready;

void init_states()
{
    struct named {
        int state;
        const char *name;
        int (*startup)(unsigned int);
        int (*teardown)(unsigned int);
        bool cant_stop;
    };
    static const named table[] = {
        {CPUHP_CREATE_THREADS, "threads:prepare", create_cpuhp_thread, nullptr, true},
        {CPUHP_PERF_PREPARE, "perf:prepare", nullptr, nullptr, false},
        {CPUHP_RANDOM_PREPARE, "random:prepare", nullptr, nullptr, false},
        {CPUHP_WORKQUEUE_PREP, "workqueue:prepare", wq_prepare, nullptr, false},
        {CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", hrtimers_prepare, nullptr, false},
        {CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", nullptr, nullptr, false},
        {CPUHP_RELAY_PREPARE, "relay:prepare", nullptr, nullptr, false},
        {CPUHP_SLAB_PREPARE, "slab:prepare", nullptr, nullptr, false},
        {CPUHP_RCUTREE_PREP, "RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu, false},
        {CPUHP_TIMERS_PREPARE, "timers:prepare", timers_prepare, timers_dead, false},
        {CPUHP_BRINGUP_CPU, "cpu:bringup", bringup_cpu, nullptr, true},
        {CPUHP_AP_IDLE_DEAD, "idle:dead", nullptr, nullptr, false},
        {CPUHP_AP_OFFLINE, "ap:offline", nullptr, nullptr, true},
        {CPUHP_AP_SCHED_STARTING, "sched:starting", nullptr, sched_dying, false},
        {CPUHP_AP_RCUTREE_DYING, "RCU/tree:dying", rcutree_starting_cpu, rcutree_dying_cpu, false},
        {CPUHP_AP_SMPCFD_DYING, "smpcfd:dying", nullptr, smpcfd_dying, false},
        {CPUHP_AP_HRTIMERS_DYING, "hrtimers:dying", nullptr, hrtimers_dying, false},
        {CPUHP_AP_ONLINE, "ap:online", nullptr, nullptr, false},
        {CPUHP_TEARDOWN_CPU, "cpu:teardown", nullptr, takedown_cpu, true},
        {CPUHP_AP_SCHED_WAIT_EMPTY, "sched:waitempty", nullptr, nullptr, false},
        {CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", smpboot_online, smpboot_offline, false},
        {CPUHP_AP_IRQ_AFFINITY_ONLINE, "irq/affinity:online", nullptr, nullptr, false},
        {CPUHP_AP_PERF_ONLINE, "perf:online", nullptr, nullptr, false},
        {CPUHP_AP_WATCHDOG_ONLINE, "lockup_detector:online", nullptr, nullptr, false},
        {CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", wq_online, wq_offline, false},
        {CPUHP_AP_RANDOM_ONLINE, "random:online", nullptr, nullptr, false},
        {CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu, false},
        {CPUHP_AP_ACTIVE, "sched:active", sched_cpu_activate, sched_cpu_deactivate, false},
        {CPUHP_ONLINE, "online", nullptr, nullptr, false},
    };
    for (auto &s : states)
        INIT_LIST_HEAD(&s.instances);
    for (const named &n : table) {
        cpuhp_step &s = states[n.state];
        s.name = n.name;
        s.startup = n.startup;
        s.teardown = n.teardown;
        s.cant_stop = n.cant_stop;
    }
    states_ready = true;
}

DEFINE_MUTEX(cpuhp_state_mutex);
DECLARE_RWSEM(cpu_hotplug_lock);
DEFINE_MUTEX(cpu_add_remove_lock);
int cpu_hotplug_disabled;
int cpu_state[NR_CPUS] = {CPUHP_OFFLINE, CPUHP_OFFLINE, CPUHP_OFFLINE, CPUHP_OFFLINE};

void ensure_states()
{
    if (!states_ready)
        init_states();
}

// Runs one step (all instances for a multi-instance state). On a partial
// failure the instances already done are taken back.
int invoke_step(unsigned int cpu, int state, bool bringup, cpuhp_instance *only)
{
    cpuhp_step &s = states[state];
    if (!s.multi_instance) {
        int (*cb)(unsigned int) = bringup ? s.startup : s.teardown;
        return cb ? cb(cpu) : 0;
    }
    int (*cb)(unsigned int, cpuhp_instance *) = bringup ? s.startup_multi : s.teardown_multi;
    if (!cb)
        return 0;
    if (only)
        return cb(cpu, only);
    for (list_head *it = s.instances.next; it != &s.instances; it = it->next) {
        cpuhp_instance *node = container_of(it, cpuhp_instance, node);
        int ret = cb(cpu, node);
        if (ret) {
            int (*undo)(unsigned int, cpuhp_instance *) = bringup ? s.teardown_multi : s.startup_multi;
            if (undo)
                for (list_head *b = it->prev; b != &s.instances; b = b->prev)
                    undo(cpu, container_of(b, cpuhp_instance, node));
            return ret;
        }
    }
    return 0;
}

bool has_step(int state, bool bringup)
{
    cpuhp_step &s = states[state];
    if (s.multi_instance)
        return bringup ? s.startup_multi != nullptr : s.teardown_multi != nullptr;
    return bringup ? s.startup != nullptr : s.teardown != nullptr;
}

void report_failure(unsigned int cpu, bool up, int state, int ret)
{
    printk(KERN_ERR "CPU %u %s state %s (%d) failed (%d)\n", cpu, up ? "UP" : "DOWN",
           states[state].name ? states[state].name : "", state, ret);
}

int cpuhp_up_to(unsigned int cpu, int target)
{
    int start = cpu_state[cpu];
    for (int st = start + 1; st <= target; st = cpu_state[cpu] + 1) {
        if (!has_step(st, true)) {
            cpu_state[cpu] = st;
            continue;
        }
        int ret = invoke_step(cpu, st, true, nullptr);
        // The new CPU ran its starting steps itself: go on after them.
        if (!ret && st == CPUHP_BRINGUP_CPU && cpu_state[cpu] > st)
            continue;
        if (ret) {
            report_failure(cpu, true, st, ret);
            for (int back = st - 1; back > start; back--)
                if (has_step(back, false))
                    invoke_step(cpu, back, false, nullptr);
            cpu_state[cpu] = start;
            return ret;
        }
        cpu_state[cpu] = st;
    }
    return 0;
}

int cpuhp_down_to(unsigned int cpu, int target)
{
    int start = cpu_state[cpu];
    for (int st = start; st > target; st--) {
        if (!has_step(st, false)) {
            cpu_state[cpu] = st - 1;
            continue;
        }
        int ret = invoke_step(cpu, st, false, nullptr);
        if (ret && st < CPUHP_BRINGUP_CPU && start >= CPUHP_BRINGUP_CPU) {
            // The CPU is already dead: nothing to roll back to.
            report_failure(cpu, false, st, ret);
            cpu_state[cpu] = st - 1;
            continue;
        }
        if (ret) {
            report_failure(cpu, false, st, ret);
            for (int fwd = st + 1; fwd <= start; fwd++)
                if (has_step(fwd, true))
                    invoke_step(cpu, fwd, true, nullptr);
            cpu_state[cpu] = start;
            return ret;
        }
        // The take-down ran the dying CPU's own steps: go on below them.
        if (st == CPUHP_TEARDOWN_CPU)
            st = CPUHP_BRINGUP_CPU + 1;
        cpu_state[cpu] = st - 1;
    }
    return 0;
}

// The per-CPU hot-plug thread runs the states above "cpu:teardown" on its
// own CPU, and takes the CPU down when asked. The control CPU hands it a
// request and waits for its completion.
struct cpuhp_ap_state {
    task_struct *thread;
    int target;
    int result;
    bool should_run;
    bool dying;
    completion done;
};
cpuhp_ap_state ap_states[NR_CPUS];
bool cpuhp_threads_ready;

// Runs on the dying CPU with interrupts masked: it goes offline, its dying
// steps run in descending order, and its tasks move away. Then only its
// idle task is left to run there. 0, or the failing step's error with the
// CPU back online.
int take_cpu_down(unsigned int cpu)
{
    flush_smp_call_function_queue();
    mm_set_cpu_online(cpu, false);
    irq_migrate_all_off_this_cpu();
    cpu_state[cpu] = CPUHP_AP_ONLINE;
    int ret = cpuhp_down_to(cpu, CPUHP_AP_OFFLINE);
    if (ret) {
        cpu_state[cpu] = CPUHP_TEARDOWN_CPU;
        mm_set_cpu_online(cpu, true);
    }
    return ret;
}

int cpuhp_thread_fn(void *arg)
{
    unsigned int cpu = (unsigned int)(uintptr_t)arg;
    cpuhp_ap_state &ap = ap_states[cpu];
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!__atomic_load_n(&ap.should_run, __ATOMIC_ACQUIRE)) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        __atomic_store_n(&ap.should_run, false, __ATOMIC_RELAXED);
        if (ap.dying) {
            ap.dying = false;
            local_irq_disable();
            ap.result = take_cpu_down(cpu);
            if (ap.result) {
                local_irq_enable();
                complete(&ap.done);
                continue;
            }
            // Off the run queue before the control CPU hears of it; the
            // switch to the idle task is this CPU's last.
            set_current_state(TASK_INTERRUPTIBLE);
            complete(&ap.done);
            schedule();
            continue;
        }
        int target = ap.target;
        ap.result = target > cpu_state[cpu] ? cpuhp_up_to(cpu, target) : cpuhp_down_to(cpu, target);
        complete(&ap.done);
    }
    return 0;
}

// Hands a request to the CPU's thread and waits for it.
int cpuhp_kick_ap(unsigned int cpu, int target, bool dying)
{
    cpuhp_ap_state &ap = ap_states[cpu];
    reinit_completion(&ap.done);
    ap.target = target;
    ap.dying = dying;
    ap.result = 0;
    __atomic_store_n(&ap.should_run, true, __ATOMIC_RELEASE);
    wake_up_process(ap.thread);
    wait_for_completion(&ap.done);
    return ap.result;
}

bool has_thread(unsigned int cpu) { return cpuhp_threads_ready && ap_states[cpu].thread; }

// Runs the states above "cpu:teardown" towards `target`: on the CPU's
// thread when it has one.
int cpuhp_ap_run(unsigned int cpu, int target)
{
    if (has_thread(cpu))
        return cpuhp_kick_ap(cpu, target, false);
    return target > cpu_state[cpu] ? cpuhp_up_to(cpu, target) : cpuhp_down_to(cpu, target);
}

int create_cpuhp_thread(unsigned int cpu)
{
    cpuhp_ap_state &ap = ap_states[cpu];
    if (!cpuhp_threads_ready || ap.thread)
        return 0;
    init_completion(&ap.done);
    task_struct *t = kthread_create_on_cpu(cpuhp_thread_fn, (void *)(uintptr_t)cpu, cpu, "cpuhp/%u");
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    // It first runs when its CPU is online and has work for it.
    ap.thread = t;
    return 0;
}

// The control CPU's step for "cpu:teardown": the CPU's thread takes it
// down, then the CPU leaves its idle loop for good; the architecture waits
// for that and makes sure the CPU is off.
int takedown_cpu(unsigned int cpu)
{
    int ret = has_thread(cpu) ? cpuhp_kick_ap(cpu, CPUHP_AP_OFFLINE, true) : take_cpu_down(cpu);
    if (ret)
        return ret;
    if (has_thread(cpu))
        __cpu_die(cpu);
    cpu_state[cpu] = CPUHP_BRINGUP_CPU;
    takeover_tasklets(cpu);
    return 0;
}

int reserve_dynamic(int state)
{
    int lo, hi;
    if (state == CPUHP_AP_ONLINE_DYN) {
        lo = CPUHP_AP_ONLINE_DYN;
        hi = CPUHP_AP_ONLINE_DYN_END;
    } else {
        lo = CPUHP_BP_PREPARE_DYN;
        hi = CPUHP_BP_PREPARE_DYN_END;
    }
    for (int i = lo; i <= hi; i++)
        if (!states[i].name)
            return i;
    printk(KERN_WARNING "No more dynamic states available for CPU hotplug\n");
    return -ENOSPC;
}

// A starting step runs on the CPU it prepares, with interrupts masked.
struct remote_step {
    int (*fn)(unsigned int);
    unsigned int cpu;
    int ret;
};

int run_on_cpu_if_starting(int state, int (*fn)(unsigned int), unsigned int cpu)
{
    bool starting = state > CPUHP_BRINGUP_CPU && state < CPUHP_AP_ONLINE;
    if (!starting || cpu == smp_processor_id())
        return fn(cpu);
    remote_step rs{fn, cpu, 0};
    int err = smp_call_function_single(
        (int)cpu, [](void *arg) {
            remote_step *r = (remote_step *)arg;
            r->ret = r->fn(r->cpu);
        },
        &rs, 1);
    return err ? err : rs.ret;
}

int setup_state_locked(int state, const char *name, bool invoke, int (*startup)(unsigned int),
                       int (*teardown)(unsigned int), int (*startup_m)(unsigned int, cpuhp_instance *),
                       int (*teardown_m)(unsigned int, cpuhp_instance *), bool multi)
{
    bool dynamic = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
    if (state < 0 || state >= CPUHP_ONLINE || !name)
        return -EINVAL;
    if (dynamic) {
        state = reserve_dynamic(state);
        if (state < 0)
            return state;
    } else if (states[state].name && (states[state].startup || states[state].teardown || states[state].multi_instance)) {
        return -EBUSY;
    }
    cpuhp_step &s = states[state];
    s.name = name;
    s.startup = startup;
    s.teardown = teardown;
    s.startup_multi = startup_m;
    s.teardown_multi = teardown_m;
    s.multi_instance = multi;
    if (invoke && !multi && startup) {
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
            if (cpu_state[cpu] < state)
                continue;
            int ret = run_on_cpu_if_starting(state, startup, cpu);
            if (ret) {
                report_failure(cpu, true, state, ret);
                if (teardown)
                    for (unsigned int c = 0; c < cpu; c++)
                        if (cpu_state[c] >= state)
                            teardown(c);
                s.name = nullptr;
                s.startup = s.teardown = nullptr;
                return ret;
            }
        }
    }
    return dynamic ? state : 0;
}

} // namespace

extern "C" {

int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance)
{
    cpus_read_lock();
    mutex_lock(&cpuhp_state_mutex);
    ensure_states();
    int ret = setup_state_locked(state, name, invoke, startup, teardown, nullptr, nullptr, multi_instance);
    mutex_unlock(&cpuhp_state_mutex);
    cpus_read_unlock();
    return ret;
}

int __cpuhp_setup_state_multi(int state, const char *name, int (*startup)(unsigned int, cpuhp_instance *),
                              int (*teardown)(unsigned int, cpuhp_instance *))
{
    cpus_read_lock();
    mutex_lock(&cpuhp_state_mutex);
    ensure_states();
    int ret = setup_state_locked(state, name, false, nullptr, nullptr, startup, teardown, true);
    mutex_unlock(&cpuhp_state_mutex);
    cpus_read_unlock();
    return ret;
}

void __cpuhp_remove_state(int state, bool invoke)
{
    if (state < 0 || state >= CPUHP_ONLINE)
        return;
    cpus_read_lock();
    mutex_lock(&cpuhp_state_mutex);
    ensure_states();
    cpuhp_step &s = states[state];
    if (s.multi_instance) {
        if (!list_empty(&s.instances))
            printk(KERN_WARNING "Error: Removing state %d which has instances left.\n", state);
    } else if (invoke && s.teardown) {
        for (int cpu = NR_CPUS - 1; cpu >= 0; cpu--)
            if (cpu_state[cpu] >= state)
                s.teardown((unsigned)cpu);
    }
    s.name = nullptr;
    s.startup = s.teardown = nullptr;
    s.startup_multi = s.teardown_multi = nullptr;
    s.multi_instance = false;
    INIT_LIST_HEAD(&s.instances);
    mutex_unlock(&cpuhp_state_mutex);
    cpus_read_unlock();
}

int __cpuhp_state_add_instance(int state, cpuhp_instance *node, bool invoke)
{
    if (state < 0 || state >= CPUHP_ONLINE)
        return -EINVAL;
    cpus_read_lock();
    mutex_lock(&cpuhp_state_mutex);
    ensure_states();
    cpuhp_step &s = states[state];
    int ret = 0;
    if (!s.multi_instance) {
        ret = -EINVAL;
    } else if (invoke && s.startup_multi) {
        for (unsigned int cpu = 0; cpu < NR_CPUS && !ret; cpu++) {
            if (cpu_state[cpu] < state)
                continue;
            ret = s.startup_multi(cpu, node);
            if (ret) {
                report_failure(cpu, true, state, ret);
                if (s.teardown_multi)
                    for (unsigned int c = 0; c < cpu; c++)
                        if (cpu_state[c] >= state)
                            s.teardown_multi(c, node);
            }
        }
    }
    if (!ret)
        list_add_tail(&node->node, &s.instances);
    mutex_unlock(&cpuhp_state_mutex);
    cpus_read_unlock();
    return ret;
}

int __cpuhp_state_remove_instance(int state, cpuhp_instance *node, bool invoke)
{
    if (state < 0 || state >= CPUHP_ONLINE)
        return -EINVAL;
    cpus_read_lock();
    mutex_lock(&cpuhp_state_mutex);
    ensure_states();
    cpuhp_step &s = states[state];
    if (invoke && s.teardown_multi)
        for (int cpu = NR_CPUS - 1; cpu >= 0; cpu--)
            if (cpu_state[cpu] >= state)
                s.teardown_multi((unsigned)cpu, node);
    list_del_init(&node->node);
    mutex_unlock(&cpuhp_state_mutex);
    cpus_read_unlock();
    return 0;
}

void cpus_read_lock(void) { down_read(&cpu_hotplug_lock); }
void cpus_read_unlock(void) { up_read(&cpu_hotplug_lock); }
int cpus_read_trylock(void) { return down_read_trylock(&cpu_hotplug_lock); }

void cpu_hotplug_disable(void)
{
    mutex_lock(&cpu_add_remove_lock);
    cpu_hotplug_disabled++;
    mutex_unlock(&cpu_add_remove_lock);
}

void cpu_hotplug_enable(void)
{
    mutex_lock(&cpu_add_remove_lock);
    if (cpu_hotplug_disabled == 0)
        printk(KERN_WARNING "Unbalanced cpu hotplug enable\n");
    else
        cpu_hotplug_disabled--;
    mutex_unlock(&cpu_add_remove_lock);
}

int cpuhp_drive(unsigned int cpu, int target)
{
    if (cpu >= NR_CPUS || target < CPUHP_OFFLINE || target > CPUHP_ONLINE)
        return -EINVAL;
    down_write(&cpu_hotplug_lock);
    mutex_lock(&cpuhp_state_mutex);
    ensure_states();
    int ret = 0;
    int start = cpu_state[cpu];
    if (target > start) {
        // The control CPU up to "cpu:teardown" (the new CPU runs its
        // starting steps itself), the rest on the CPU.
        ret = cpuhp_up_to(cpu, target < CPUHP_TEARDOWN_CPU ? target : CPUHP_TEARDOWN_CPU);
        if (!ret && target > CPUHP_TEARDOWN_CPU) {
            ret = cpuhp_ap_run(cpu, target);
            // A failure on the CPU leaves it where it started: take it
            // back to where it was.
            if (ret && start < CPUHP_TEARDOWN_CPU)
                cpuhp_down_to(cpu, start);
        }
    } else if (target < start) {
        if (start > CPUHP_TEARDOWN_CPU)
            ret = cpuhp_ap_run(cpu, target > CPUHP_TEARDOWN_CPU ? target : CPUHP_TEARDOWN_CPU);
        if (!ret && target < CPUHP_TEARDOWN_CPU) {
            ret = cpuhp_down_to(cpu, target);
            // The CPU could not go: it comes back up to where it was.
            if (ret && start > CPUHP_TEARDOWN_CPU && cpu_state[cpu] == CPUHP_TEARDOWN_CPU)
                cpuhp_ap_run(cpu, start);
        }
    }
    mutex_unlock(&cpuhp_state_mutex);
    up_write(&cpu_hotplug_lock);
    return ret;
}

int add_cpu(unsigned int cpu)
{
    if (cpu >= NR_CPUS || cpu >= nr_cpu_ids)
        return -EINVAL;
    mutex_lock(&cpu_add_remove_lock);
    int ret = cpu_hotplug_disabled ? -EBUSY : cpuhp_drive(cpu, CPUHP_ONLINE);
    mutex_unlock(&cpu_add_remove_lock);
    return ret;
}

int remove_cpu(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return -EINVAL;
    mutex_lock(&cpu_add_remove_lock);
    int ret;
    if (cpu_hotplug_disabled)
        ret = -EBUSY;
    else if (mm_cpu_online(cpu) && mm_num_online_cpus() <= 1)
        ret = -EBUSY; // the last CPU stays
    else
        ret = cpuhp_drive(cpu, CPUHP_OFFLINE);
    mutex_unlock(&cpu_add_remove_lock);
    return ret;
}

int cpuhp_cpu_state(unsigned int cpu) { return cpu < NR_CPUS ? cpu_state[cpu] : CPUHP_INVALID; }

const char *cpuhp_state_name(int state)
{
    ensure_states();
    if (state < 0 || state > CPUHP_ONLINE)
        return nullptr;
    return states[state].name;
}

int cpuhp_ap_starting(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return -EINVAL;
    ensure_states();
    // The control CPU holds the state lock and waits for this CPU: the
    // steps run without it.
    int from = cpu_state[cpu] < CPUHP_BRINGUP_CPU ? CPUHP_BRINGUP_CPU : cpu_state[cpu];
    for (int st = from + 1; st <= CPUHP_AP_ONLINE; st++) {
        if (has_step(st, true)) {
            int ret = invoke_step(cpu, st, true, nullptr);
            if (ret) {
                report_failure(cpu, true, st, ret);
                // Undo the starting steps that ran. The steps that only
                // tear down (the dying ones) undo what an online CPU did,
                // and this one never was.
                for (int back = st - 1; back > from; back--)
                    if (has_step(back, true) && has_step(back, false))
                        invoke_step(cpu, back, false, nullptr);
                cpu_state[cpu] = from;
                return ret;
            }
        }
        cpu_state[cpu] = st;
    }
    return 0;
}

void cpuhp_boot_cpu_online(unsigned int cpu)
{
    if (cpu < NR_CPUS)
        cpu_state[cpu] = CPUHP_ONLINE;
}

void cpuhp_report_idle_dead(void)
{
    unsigned int cpu = smp_processor_id();
    if (cpu < NR_CPUS)
        cpu_state[cpu] = CPUHP_AP_IDLE_DEAD;
}

int cpuhp_threads_init(void)
{
    mutex_lock(&cpuhp_state_mutex);
    ensure_states();
    cpuhp_threads_ready = true;
    int ret = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS && !ret; cpu++) {
        if (!mm_cpu_online(cpu))
            continue;
        ret = create_cpuhp_thread(cpu);
        if (!ret)
            wake_up_process(ap_states[cpu].thread);
    }
    mutex_unlock(&cpuhp_state_mutex);
    return ret;
}

} // extern "C"
