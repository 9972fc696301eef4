// Run queues: tasks started one after another on the event loop, with an
// optional limit on concurrent tasks, run and cancel time-outs, and a stock
// task kind that completes when its child process exits.
#pragma once

#include <vadudevud/safe_list.h>
#include <vadudevud/uloop.h>

struct runqueue;
struct runqueue_task;

struct runqueue {
    safe_list task_active;
    safe_list task_inactive;
    uloop_timeout timeout;
    int running_tasks;
    int max_running_tasks;
    bool stopped;
    bool empty;
    void (*empty_cb)(runqueue *q);
};

struct runqueue_task_type {
    const char *name;
    // Starts the task; it ends through runqueue_task_complete.
    void (*run)(runqueue *q, runqueue_task *t);
    // Asks a running task to stop; type is the task's cancel type.
    void (*cancel)(runqueue *q, runqueue_task *t, int type);
    // Stops a running task at once; the task is completed right after.
    void (*kill)(runqueue *q, runqueue_task *t);
};

struct runqueue_task {
    safe_list list;
    const runqueue_task_type *type;
    runqueue *q;
    void (*complete)(runqueue *q, runqueue_task *t);
    uloop_timeout timeout;
    int run_timeout;
    int cancel_timeout;
    int cancel_type;
    bool queued;
    bool running;
    bool cancelled;
};

struct runqueue_process {
    runqueue_task task;
    uloop_process proc;
};

extern const runqueue_task_type runqueue_proc_type;

void runqueue_init(runqueue *q);
void runqueue_cancel(runqueue *q);
void runqueue_cancel_active(runqueue *q);
void runqueue_cancel_pending(runqueue *q);
void runqueue_kill(runqueue *q);
void runqueue_stop(runqueue *q);
void runqueue_resume(runqueue *q);

void runqueue_task_add(runqueue *q, runqueue_task *t, bool running);
void runqueue_task_add_first(runqueue *q, runqueue_task *t, bool running);
void runqueue_task_complete(runqueue_task *t);
void runqueue_task_cancel(runqueue_task *t, int type);
void runqueue_task_kill(runqueue_task *t);

void runqueue_process_add(runqueue *q, runqueue_process *p, pid_t pid);
void runqueue_process_cancel_cb(runqueue *q, runqueue_task *t, int type);
void runqueue_process_kill_cb(runqueue *q, runqueue_task *t);
