// Host shim: the scheduler's interface over host threads, so that the
// blocking primitives, kernel threads and workqueues run with real
// concurrency in unit tests. Each host thread is a task; sleeping is a
// condition-variable wait until a wake-up sets the task running again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <host_shim.h>
#include <kavro/sched.h>

namespace {

host_sched_hooks hooks;

// The sleeper tests its state and a waker changes it under m. Only the task's own thread waits on
// cv, so waking one waiter is enough.
struct host_thread {
    std::mutex m;
    std::condition_variable cv;
};

std::atomic<int> next_pid{1000};

host_thread *rec(task_struct *p) { return (host_thread *)p->sched_private; }

task_struct *new_task(const char *comm)
{
    task_struct *p = (task_struct *)calloc(1, sizeof *p);
    p->sched_private = new host_thread;
    // The one reference belongs to the thread itself, which drops it through tls_task when it
    // ends.
    p->usage = 1;
    p->static_prio = p->prio = p->normal_prio = DEFAULT_PRIO;
    p->cpus_mask = (1ul << NR_CPUS) - 1;
    p->nr_cpus_allowed = NR_CPUS;
    p->pid = p->tgid = next_pid++;
    p->on_cpu = 1;
    INIT_LIST_HEAD(&p->tasks);
    INIT_LIST_HEAD(&p->timeout_node);
    snprintf(p->comm, sizeof p->comm, "%s", comm);
    return p;
}

// The task of a thread that the test harness started.
struct thread_task {
    task_struct *p = nullptr;
    ~thread_task()
    {
        if (p)
            put_task_struct(p);
    }
};
thread_local thread_task tls_task;

// Sleeps until a wake-up sets TASK_RUNNING, a signal counts for the task's state, or the timeout
// ends. A tick is 10 ms. Returns the ticks left, 0 on expiry; MAX_SCHEDULE_TIMEOUT comes back
// unchanged.
long sleep_until(long timeout)
{
    task_struct *p = current;
    host_thread *h = rec(p);
    if (task_state(p) != TASK_RUNNING && (p->flags & PF_WQ_WORKER) && hooks.wq_worker_sleeping)
        hooks.wq_worker_sleeping(p);
    auto start = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> g(h->m);
        __atomic_store_n(&p->on_cpu, 0, __ATOMIC_RELEASE);
        // The caller set its state before coming here. If a wake-up has already put it back to
        // TASK_RUNNING, the first test under m sees that and the thread does not wait, so the
        // wake-up is not lost. A spurious return goes back to waiting.
        auto pred = [p] {
            unsigned int s = task_state(p);
            return s == TASK_RUNNING || signal_pending_state(s, p);
        };
        if (timeout == MAX_SCHEDULE_TIMEOUT)
            h->cv.wait(g, pred);
        else if (!h->cv.wait_for(g, std::chrono::milliseconds(10 * timeout), pred))
            timeout = 0;
        // After a signal or an expiry no waker has reset the state, so the sleeper does it.
        __atomic_store_n(&p->__state, (unsigned int)TASK_RUNNING, __ATOMIC_RELAXED);
        __atomic_store_n(&p->on_cpu, 1, __ATOMIC_RELEASE);
    }
    // A timeout of 5 ticks woken after 23 ms loses 2 and returns 3. A late wake-up still returns
    // at least 1, since 0 would tell the caller that the time ran out.
    if (timeout && timeout != MAX_SCHEDULE_TIMEOUT) {
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        timeout -= ms / 10;
        if (timeout < 1)
            timeout = 1;
    }
    if ((p->flags & PF_WQ_WORKER) && hooks.wq_worker_running)
        hooks.wq_worker_running(p);
    // Another thread may have changed p->cpu during the sleep, and the thread-local CPU number can
    // only be set from the thread it belongs to.
    host_set_cpu(p->cpu);
    return timeout;
}

} // namespace

void host_sched_install_hooks(const host_sched_hooks &h) { hooks = h; }

extern "C" {

task_struct init_task;

task_struct *get_current(void)
{
    if (!tls_task.p)
        tls_task.p = new_task("host");
    return tls_task.p;
}

void __put_task_struct(task_struct *p)
{
    wait_for_owner_spinners(p);
    // The hook needs the task record still whole, and the host_thread goes before the record
    // because its pointer is kept there.
    if (hooks.free_kthread_struct)
        hooks.free_kthread_struct(p);
    delete rec(p);
    free(p);
}

void schedule(void)
{
    if (task_state(current) == TASK_RUNNING) {
        std::this_thread::yield();
        return;
    }
    sleep_until(MAX_SCHEDULE_TIMEOUT);
}

void io_schedule(void) { schedule(); }

long schedule_timeout(long timeout)
{
    if (timeout < 0) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    if (task_state(current) == TASK_RUNNING) {
        std::this_thread::yield();
        return timeout;
    }
    return sleep_until(timeout);
}

long io_schedule_timeout(long timeout) { return schedule_timeout(timeout); }

long schedule_timeout_interruptible(long timeout)
{
    // The sleeping state has to be set first: in TASK_RUNNING schedule_timeout only yields and
    // hands back the whole timeout.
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

void yield(void) { std::this_thread::yield(); }

// Host threads need no reschedule interrupt (the host preempts them), and a
// task's CPU binding is only a record here: there is nothing to wait for
// before changing it.
void smp_send_reschedule(int) {}
void wait_task_inactive(task_struct *) {}
int __cond_resched(void) { return 0; }

// The state argument is a mask of the states this wake-up applies to. A task in none of them is
// left alone and the result is 0.
int try_to_wake_up(task_struct *p, unsigned int state, int)
{
    host_thread *h = rec(p);
    std::lock_guard<std::mutex> g(h->m);
    if (!(task_state(p) & state))
        return 0;
    __atomic_store_n(&p->__state, (unsigned int)TASK_RUNNING, __ATOMIC_RELEASE);
    h->cv.notify_one();
    return 1;
}

int wake_up_process(task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

int kernel_thread(int (*fn)(void *), void *arg, unsigned long)
{
    task_struct *p = new_task(current->comm);
    p->flags = PF_KTHREAD;
    // Read before the thread starts, since the thread may end and free p before this function
    // returns.
    int pid = p->pid;
    std::thread([p, fn, arg] {
        tls_task.p = p; // dropped when the thread ends
        fn(arg);
        __atomic_store_n(&p->__state, (unsigned int)TASK_DEAD, __ATOMIC_RELEASE);
    }).detach();
    return pid;
}

void set_user_nice(task_struct *p, long nice) { p->static_prio = NICE_TO_PRIO((int)nice); }
int task_nice(const task_struct *p) { return PRIO_TO_NICE(p->static_prio); }
// Leaves static_prio alone, so a changed prio does not show in task_nice.
void rt_mutex_setprio(task_struct *p, int prio) { __atomic_store_n(&p->prio, prio, __ATOMIC_RELAXED); }

int set_cpus_allowed_ptr(task_struct *p, unsigned long new_mask)
{
    new_mask &= (1ul << NR_CPUS) - 1;
    if (!new_mask)
        return -22;
    p->cpus_mask = new_mask;
    p->nr_cpus_allowed = __builtin_popcountl(new_mask);
    // With four CPUs, a task on CPU 0 given the mask 0b1100 moves to CPU 2, the lowest one
    // allowed. If it is not the caller, its thread takes the new number after its next sleep.
    if (!((new_mask >> p->cpu) & 1))
        p->cpu = (unsigned)__builtin_ctzl(new_mask);
    if (p == current)
        host_set_cpu(p->cpu);
    return 0;
}

void sched_set_fifo(task_struct *p) { set_user_nice(p, MIN_NICE); }
void sched_set_normal(task_struct *p, int nice) { set_user_nice(p, nice); }

void set_task_comm(task_struct *p, const char *name)
{
    snprintf(p->comm, sizeof p->comm, "%s", name);
}

void do_task_dead(void) { abort(); } // noreturn by its declaration

} // extern "C"

extern "C" void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    abort();
}
