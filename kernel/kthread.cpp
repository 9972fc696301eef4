// Kernel threads and kthread workers.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

#include <stdarg.h>

// Waits until a task is off every CPU (the scheduler's).
extern "C" void wait_task_inactive(task_struct *p);

// A creator queues a kthread_create_info for the daemon loop in kthreadd() and sleeps until the
// new thread reports back from kthread_main(); the thread then sleeps until its first wake-up.
// After that, both sides talk through the flag bits and completions of a struct kthread hung on
// the task's worker_private: stop and park set a bit, wake the thread and wait for its answer.
// Workers build on this: one thread per worker runs queued items in list order, with worker->lock
// guarding the list and current_work.
task_struct *kthreadd_task;

namespace {

// Bit numbers, not masks: the helpers shift 1 by them, so KTHREAD_SHOULD_STOP is the value 2 in
// flags.
enum { KTHREAD_IS_PER_CPU = 0, KTHREAD_SHOULD_STOP = 1, KTHREAD_SHOULD_PARK = 2 };

struct kthread {
    unsigned long flags;
    unsigned int cpu;
    int result;
    int (*threadfn)(void *);
    void *data;
    completion parked;
    completion exited;
};

struct kthread_create_info {
    int (*threadfn)(void *data);
    void *data;
    int node;
    task_struct *result;
    // Points into the creator's stack frame. Whoever answers the request takes it by exchanging it
    // for null; finding null already there means that the finder owns the record and must free it.
    completion *done;
    list_head list;
};

DECLARE_COMPLETION(kthreadd_done);
spinlock_t kthread_create_lock = __SPIN_LOCK_UNLOCKED(kthread_create_lock);
LIST_HEAD(kthread_create_list);

kthread *to_kthread(task_struct *k) { return (kthread *)k->worker_private; }

bool test_flag(kthread *t, int bit) { return __atomic_load_n(&t->flags, __ATOMIC_ACQUIRE) & (1ul << bit); }
void set_flag(kthread *t, int bit) { __atomic_or_fetch(&t->flags, 1ul << bit, __ATOMIC_RELEASE); }
void clear_flag(kthread *t, int bit) { __atomic_and_fetch(&t->flags, ~(1ul << bit), __ATOMIC_RELEASE); }

// The first function of every kernel thread.
int kthread_main(void *_create)
{
    kthread_create_info *create = (kthread_create_info *)_create;
    int (*threadfn)(void *) = create->threadfn;
    void *data = create->data;
    task_struct *self_task = current;

    kthread *self = (kthread *)kzalloc(sizeof *self, GFP_KERNEL);
    if (self) {
        self->threadfn = threadfn;
        self->data = data;
        init_completion(&self->parked);
        init_completion(&self->exited);
        self_task->worker_private = self;
    }
    completion *done = __atomic_exchange_n(&create->done, (completion *)nullptr, __ATOMIC_ACQ_REL);
    if (!done) {
        // The creator gave up waiting.
        kfree(create);
        return -EINTR;
    }
    if (!self) {
        create->result = (task_struct *)ERR_PTR(-ENOMEM);
        complete(done);
        return -ENOMEM;
    }
    create->result = self_task;
    // Stay stopped until the creator wakes us.
    __set_current_state(TASK_UNINTERRUPTIBLE);
    // The sleeping state must be set before this call: the creator's side may wake the thread even
    // before schedule() runs, and that wake-up would be lost if the state were set after it.
    complete(done);
    schedule();

    int ret = -EINTR;
    // A stop that comes before the first ordinary wake-up ends here: threadfn is not called and
    // kthread_stop() returns -EINTR.
    if (!test_flag(self, KTHREAD_SHOULD_STOP)) {
        kthread_parkme();
        ret = threadfn(data);
    }
    self->result = ret;
    // The result is stored first because the stopper reads it as soon as it wakes. complete_all()
    // leaves the completion done for good, so a stop that comes after the function returned does
    // not block.
    complete_all(&self->exited);
    return ret;
}

void create_kthread(kthread_create_info *create)
{
    int pid = kernel_thread(kthread_main, create, 0);
    if (pid < 0) {
        completion *done = __atomic_exchange_n(&create->done, (completion *)nullptr, __ATOMIC_ACQ_REL);
        if (!done) {
            kfree(create);
            return;
        }
        create->result = (task_struct *)ERR_PTR(pid);
        complete(done);
    }
}

task_struct *kthread_create_vnode(int (*threadfn)(void *), void *data, int node, const char *namefmt, va_list args)
{
    DECLARE_COMPLETION_ONSTACK(done);
    kthread_create_info *create = (kthread_create_info *)kmalloc(sizeof *create, GFP_KERNEL);
    if (!create)
        return (task_struct *)ERR_PTR(-ENOMEM);
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->result = nullptr;
    create->done = &done;
    INIT_LIST_HEAD(&create->list);
    task_struct *daemon = __atomic_load_n(&kthreadd_task, __ATOMIC_ACQUIRE);
    // The daemon must not queue a request for itself: it would wait for an answer that only its
    // own loop can produce.
    if (daemon && daemon != current) {
        spin_lock(&kthread_create_lock);
        list_add_tail(&create->list, &kthread_create_list);
        spin_unlock(&kthread_create_lock);
        wake_up_process(daemon);
    } else {
        // Before the daemon runs (or from the daemon itself): directly.
        create_kthread(create);
    }
    wait_for_completion(&done);
    task_struct *task = create->result;
    if (!IS_ERR(task)) {
        char name[TASK_COMM_LEN];
        KAVRO_PRINTFN(vsnprintf)(name, sizeof name, namefmt, args);
        set_task_comm(task, name);
    }
    kfree(create);
    return task;
}

void kthread_flush_work_fn(kthread_work *work);

struct kthread_flush_record {
    kthread_work work;
    completion done;
};

} // namespace

extern "C" {

void free_kthread_struct(task_struct *k)
{
    kfree(k->worker_private);
    k->worker_private = nullptr;
}

int kthreadd(void *)
{
    task_struct *tsk = current;
    set_task_comm(tsk, "kthreadd");
    __atomic_store_n(&kthreadd_task, tsk, __ATOMIC_RELEASE);
    complete_all(&kthreadd_done);
    for (;;) {
        // The state is set before the list is tested: a creator that queues and wakes after the
        // test sets the state back to running, so schedule() does not sleep on a waiting request.
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list))
            schedule();
        __set_current_state(TASK_RUNNING);
        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            kthread_create_info *create = container_of(kthread_create_list.next, kthread_create_info, list);
            // Unlinked before create_kthread(), because the creator frees the record once it is
            // answered, which can happen during that call.
            list_del_init(&create->list);
            spin_unlock(&kthread_create_lock);
            create_kthread(create);
            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
    return 0;
}

void wait_for_kthreadd(void) { wait_for_completion(&kthreadd_done); }

task_struct *kthread_create_on_node(int (*threadfn)(void *), void *data, int node, const char namefmt[], ...)
{
    va_list args;
    va_start(args, namefmt);
    task_struct *t = kthread_create_vnode(threadfn, data, node, namefmt, args);
    va_end(args);
    return t;
}

// The CPU number is also the argument of the name format: "bound/%u" with cpu 2 gives "bound/2".
// Binding needs the thread asleep, so it is done before the caller can wake it.
task_struct *kthread_create_on_cpu(int (*threadfn)(void *), void *data, unsigned int cpu, const char *namefmt)
{
    task_struct *p = kthread_create_on_node(threadfn, data, -1, namefmt, cpu);
    if (IS_ERR(p))
        return p;
    kthread_bind(p, cpu);
    kthread *k = to_kthread(p);
    k->cpu = cpu;
    set_flag(k, KTHREAD_IS_PER_CPU);
    return p;
}

void kthread_bind_mask(task_struct *p, unsigned long mask)
{
    // The new thread may still be on its way to sleep on another CPU.
    wait_task_inactive(p);
    set_cpus_allowed_ptr(p, mask);
    p->flags |= PF_NO_SETAFFINITY;
}

// One bit per CPU, so CPU 2 gives the mask 4; cpu must be below the bit width of unsigned long.
void kthread_bind(task_struct *p, unsigned int cpu) { kthread_bind_mask(p, 1ul << cpu); }

bool kthread_should_stop(void)
{
    kthread *k = to_kthread(current);
    return k && test_flag(k, KTHREAD_SHOULD_STOP);
}

bool kthread_should_park(void)
{
    kthread *k = to_kthread(current);
    return k && test_flag(k, KTHREAD_SHOULD_PARK);
}

void kthread_parkme(void)
{
    kthread *self = to_kthread(current);
    if (!self)
        return;
    // A wake-up that leaves the park bit set only sends the thread round again. Setting the state
    // before the test keeps an unpark that comes just before schedule() from being lost.
    for (;;) {
        set_current_state(TASK_PARKED);
        if (!test_flag(self, KTHREAD_SHOULD_PARK))
            break;
        // Tell the parker we are parked before sleeping.
        complete(&self->parked);
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

// Returns 0 once the thread has entered kthread_parkme(), either before its function starts or
// from the function's own loop; a function that never goes there keeps the caller waiting. A
// thread that parks itself only sets the bit here.
int kthread_park(task_struct *k)
{
    kthread *t = to_kthread(k);
    if (!t || (k->flags & PF_EXITING))
        return -ENOSYS;
    if (test_flag(t, KTHREAD_SHOULD_PARK))
        return -EBUSY;
    set_flag(t, KTHREAD_SHOULD_PARK);
    if (k != current) {
        wake_up_process(k);
        wait_for_completion(&t->parked);
    }
    return 0;
}

void kthread_unpark(task_struct *k)
{
    kthread *t = to_kthread(k);
    if (!t || !test_flag(t, KTHREAD_SHOULD_PARK))
        return;
    if (test_flag(t, KTHREAD_IS_PER_CPU))
        kthread_bind(k, t->cpu);
    clear_flag(t, KTHREAD_SHOULD_PARK);
    reinit_completion(&t->parked);
    wake_up_state(k, TASK_PARKED);
}

// The extra reference keeps the task and its record until the result has been read. The wait has
// no time limit, so the thread's function must poll kthread_should_stop() or return by itself.
int kthread_stop(task_struct *k)
{
    get_task_struct(k);
    kthread *t = to_kthread(k);
    set_flag(t, KTHREAD_SHOULD_STOP);
    // A parked thread would stay in the loop of kthread_parkme() and not get to see the stop.
    // Without a pending park this does nothing.
    kthread_unpark(k);
    wake_up_process(k);
    wait_for_completion(&t->exited);
    int ret = t->result;
    put_task_struct(k);
    return ret;
}

void *kthread_data(task_struct *k)
{
    kthread *t = to_kthread(k);
    return t ? t->data : nullptr;
}

bool kthread_is_per_cpu(task_struct *k)
{
    kthread *t = to_kthread(k);
    return t && test_flag(t, KTHREAD_IS_PER_CPU);
}

// ---------------------------------------------------------------------------
// kthread workers.

int kthread_worker_fn(void *worker_ptr)
{
    kthread_worker *worker = (kthread_worker *)worker_ptr;
    worker->task = current;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        // Tested before the list, so items still queued at a stop are left unrun;
        // kthread_destroy_worker() flushes first.
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            spin_lock_irq(&worker->lock);
            // Cleared under the lock that queueing also holds, so later items do not wake a thread
            // that has ended.
            worker->task = nullptr;
            spin_unlock_irq(&worker->lock);
            return 0;
        }
        kthread_work *work = nullptr;
        spin_lock_irq(&worker->lock);
        if (!list_empty(&worker->work_list)) {
            work = container_of(worker->work_list.next, kthread_work, node);
            list_del_init(&work->node);
        }
        // Set in the same locked step that unlinks the item, so a flush finds it either queued or
        // current, with no gap.
        worker->current_work = work;
        spin_unlock_irq(&worker->lock);
        if (work) {
            __set_current_state(TASK_RUNNING);
            // The item is not dereferenced after this call, so its function may queue it again or
            // free it.
            work->func(work);
        } else {
            schedule();
        }
    }
}

kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
    kthread_worker *worker = (kthread_worker *)kzalloc(sizeof *worker, GFP_KERNEL);
    if (!worker)
        return (kthread_worker *)ERR_PTR(-ENOMEM);
    worker->flags = flags;
    spin_lock_init(&worker->lock);
    INIT_LIST_HEAD(&worker->work_list);
    va_list args;
    va_start(args, namefmt);
    task_struct *task = kthread_create_vnode(kthread_worker_fn, worker, -1, namefmt, args);
    va_end(args);
    if (IS_ERR(task)) {
        kfree(worker);
        return (kthread_worker *)task;
    }
    worker->task = task;
    wake_up_process(task);
    return worker;
}

// The caller holds worker->lock. The item goes in before pos: the list head as pos means the tail,
// the first entry means the front.
static void insert_kthread_work(kthread_worker *worker, kthread_work *work, list_head *pos)
{
    list_add_tail(&work->node, pos);
    work->worker = worker;
    if (worker->task)
        wake_up_process(worker->task);
}

bool kthread_queue_work(kthread_worker *worker, kthread_work *work)
{
    unsigned long flags;
    bool ret = false;
    spin_lock_irqsave(&worker->lock, flags);
    if (list_empty(&work->node) && !work->canceling) {
        insert_kthread_work(worker, work, &worker->work_list);
        ret = true;
    }
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

void kthread_flush_work(kthread_work *work)
{
    kthread_worker *worker = work->worker;
    if (!worker)
        return;
    kthread_flush_record fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    bool noop = false;
    spin_lock_irq(&worker->lock);
    // For a queued item the marker goes right behind it: with A, B and C queued, flushing B gives
    // A, B, marker, C. For a running item it goes to the front, to be taken next. Otherwise there
    // is nothing to wait for.
    if (!list_empty(&work->node))
        insert_kthread_work(worker, &fwork.work, work->node.next);
    else if (worker->current_work == work)
        insert_kthread_work(worker, &fwork.work, worker->work_list.next);
    else
        noop = true;
    spin_unlock_irq(&worker->lock);
    if (!noop)
        wait_for_completion(&fwork.done);
}

// The marker goes to the tail, so what was queued before it has run on return. Called from one of
// this worker's own functions, it would wait for itself for ever.
void kthread_flush_worker(kthread_worker *worker)
{
    kthread_flush_record fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    kthread_queue_work(worker, &fwork.work);
    wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(kthread_work *work)
{
    kthread_worker *worker = work->worker;
    if (!worker)
        return false;
    bool ret = false;
    spin_lock_irq(&worker->lock);
    if (!list_empty(&work->node)) {
        list_del_init(&work->node);
        ret = true;
    }
    // Raised before the flush so that a running function cannot queue the item again meanwhile. A
    // count lets overlapping cancels each keep queueing off until the last one ends.
    work->canceling++;
    spin_unlock_irq(&worker->lock);
    kthread_flush_work(work);
    spin_lock_irq(&worker->lock);
    work->canceling--;
    spin_unlock_irq(&worker->lock);
    return ret;
}

void kthread_destroy_worker(kthread_worker *worker)
{
    task_struct *task = worker->task;
    if (!task)
        return;
    kthread_flush_worker(worker);
    // Returns only after kthread_worker_fn() has, so the thread no longer uses the worker when it
    // is freed. Callers must have stopped queueing by now.
    kthread_stop(task);
    if (!list_empty(&worker->work_list))
        printk(KERN_WARNING "kthread worker destroyed with work queued\n");
    kfree(worker);
}

} // extern "C"

namespace {
void kthread_flush_work_fn(kthread_work *work)
{
    kthread_flush_record *fwork = container_of(work, kthread_flush_record, work);
    complete(&fwork->done);
}
} // namespace
