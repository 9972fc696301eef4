// Run queues on the event loop. Every change arms the queue's start timer
// (1 ms), which starts pending tasks while the limit allows and notices when
// the queue ran empty.
#include <vadudevud/runqueue.h>

#include <csignal>
#include <cstdio>

namespace {

runqueue_task *task_of(safe_list *l) { return container_of(l, runqueue_task, list); }

void start_next(uloop_timeout *timeout);

void empty_timer(uloop_timeout *timeout)
{
    runqueue *q = container_of(timeout, runqueue, timeout);
    if (q->empty_cb)
        q->empty_cb(q);
}

void arm_start(runqueue *q)
{
    q->timeout.cb = start_next;
    uloop_timeout_set(&q->timeout, 1);
}

void task_timer(uloop_timeout *timeout)
{
    runqueue_task *t = container_of(timeout, runqueue_task, timeout);
    if (!t->cancelled) {
        // The run time-out struck: ask the task to stop, and give it
        // cancel_timeout to do so before it is killed.
        t->cancelled = true;
        if (t->cancel_timeout)
            uloop_timeout_set(&t->timeout, t->cancel_timeout);
        if (t->type->cancel)
            t->type->cancel(t->q, t, t->cancel_type);
        return;
    }
    if (t->type->kill)
        t->type->kill(t->q, t);
    runqueue_task_complete(t);
}

void arm_task(runqueue_task *t, int msecs)
{
    t->timeout.cb = task_timer;
    uloop_timeout_set(&t->timeout, msecs);
}

void start_next(uloop_timeout *timeout)
{
    runqueue *q = container_of(timeout, runqueue, timeout);
    while (!q->stopped && !safe_list_empty(&q->task_inactive) &&
           (!q->max_running_tasks || q->running_tasks < q->max_running_tasks)) {
        runqueue_task *t = task_of(container_of(q->task_inactive.list.next, safe_list, list));
        safe_list_del(&t->list);
        safe_list_add(&t->list, &q->task_active);
        t->running = true;
        q->running_tasks++;
        if (t->run_timeout)
            arm_task(t, t->run_timeout);
        t->type->run(q, t);
    }
    if (!q->empty && safe_list_empty(&q->task_active) && safe_list_empty(&q->task_inactive)) {
        q->empty = true;
        if (q->empty_cb) {
            q->timeout.cb = empty_timer;
            uloop_timeout_set(&q->timeout, 1);
        }
    }
}

void add_task(runqueue *q, runqueue_task *t, bool running, bool first)
{
    if (t->queued)
        return;
    if (!t->type->run && !running) {
        fprintf(stderr, "BUG: inactive task added without run() callback\n");
        return;
    }
    t->q = q;
    if (running) {
        safe_list_add(&t->list, &q->task_active);
        q->running_tasks++;
        if (t->run_timeout)
            arm_task(t, t->run_timeout);
    } else if (first) {
        safe_list_add_first(&t->list, &q->task_inactive);
    } else {
        safe_list_add(&t->list, &q->task_inactive);
    }
    t->queued = true;
    t->running = running;
    t->cancelled = false;
    q->empty = false;
    arm_start(q);
}

int cancel_one(void *ctx, safe_list *l)
{
    runqueue_task *t = task_of(l);
    runqueue_task_cancel(t, t->cancel_type);
    return 0;
}

int kill_one(void *ctx, safe_list *l)
{
    runqueue_task_kill(task_of(l));
    return 0;
}

void process_exited(uloop_process *c, int ret)
{
    runqueue_process *p = container_of(c, runqueue_process, proc);
    runqueue_task_complete(&p->task);
}

} // namespace

const runqueue_task_type runqueue_proc_type = {
    "process",
    nullptr,
    runqueue_process_cancel_cb,
    runqueue_process_kill_cb,
};

void runqueue_init(runqueue *q)
{
    INIT_SAFE_LIST(&q->task_active);
    INIT_SAFE_LIST(&q->task_inactive);
    q->timeout = uloop_timeout{};
    q->running_tasks = 0;
    q->stopped = false;
    q->empty = false;
}

void runqueue_task_add(runqueue *q, runqueue_task *t, bool running)
{
    add_task(q, t, running, false);
}

void runqueue_task_add_first(runqueue *q, runqueue_task *t, bool running)
{
    add_task(q, t, running, true);
}

void runqueue_task_complete(runqueue_task *t)
{
    if (!t->queued)
        return;
    runqueue *q = t->q;
    if (t->running)
        q->running_tasks--;
    uloop_timeout_cancel(&t->timeout);
    safe_list_del(&t->list);
    t->queued = false;
    t->running = false;
    t->cancelled = false;
    // The callback may free or re-add the task: touch only q after it.
    if (t->complete)
        t->complete(q, t);
    if (!q->empty)
        arm_start(q);
}

void runqueue_task_cancel(runqueue_task *t, int type)
{
    if (!t->queued)
        return;
    if (!t->running) {
        runqueue_task_complete(t);
        return;
    }
    t->cancelled = true;
    if (t->cancel_timeout)
        arm_task(t, t->cancel_timeout);
    if (t->type->cancel)
        t->type->cancel(t->q, t, type);
}

void runqueue_task_kill(runqueue_task *t)
{
    if (!t->queued)
        return;
    if (t->running && t->type->kill)
        t->type->kill(t->q, t);
    runqueue_task_complete(t);
}

void runqueue_cancel_pending(runqueue *q)
{
    safe_list_for_each(&q->task_inactive, cancel_one, nullptr);
}

void runqueue_cancel_active(runqueue *q)
{
    safe_list_for_each(&q->task_active, cancel_one, nullptr);
}

void runqueue_cancel(runqueue *q)
{
    runqueue_cancel_pending(q);
    runqueue_cancel_active(q);
}

void runqueue_kill(runqueue *q)
{
    safe_list_for_each(&q->task_active, kill_one, nullptr);
    runqueue_cancel_pending(q);
    uloop_timeout_cancel(&q->timeout);
}

void runqueue_stop(runqueue *q)
{
    q->stopped = true;
}

void runqueue_resume(runqueue *q)
{
    q->stopped = false;
    if (!q->empty)
        arm_start(q);
}

void runqueue_process_cancel_cb(runqueue *q, runqueue_task *t, int type)
{
    runqueue_process *p = container_of(t, runqueue_process, task);
    if (p->proc.pid > 0)
        kill(p->proc.pid, type);
}

void runqueue_process_kill_cb(runqueue *q, runqueue_task *t)
{
    runqueue_process *p = container_of(t, runqueue_process, task);
    uloop_process_delete(&p->proc);
    if (p->proc.pid > 0)
        kill(p->proc.pid, SIGKILL);
}

void runqueue_process_add(runqueue *q, runqueue_process *p, pid_t pid)
{
    if (p->proc.pending)
        return;
    p->proc.pid = pid;
    p->proc.cb = process_exited;
    if (!p->task.type)
        p->task.type = &runqueue_proc_type;
    uloop_process_add(&p->proc);
    runqueue_task_add(q, &p->task, true);
}
