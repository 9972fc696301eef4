// The idle class (each CPU's idle task, never queued) and the stop class
// (each CPU's highest-priority task, which nothing preempts).
#include <kavro/printk.h>

#include "sched.h"

// Idle class.
void dequeue_task_idle(rq *rq, task_struct *, int)
{
    printk(KERN_ERR "bad: scheduling from the idle thread!\n");
    (void)rq;
}

void yield_task_idle(rq *) {}
// Any other task preempts the idle task.
void check_preempt_curr_idle(rq *rq, task_struct *, int) { resched_curr(rq); }
void set_next_task_idle(rq *rq, task_struct *p, bool) { (void)rq, (void)p; }
task_struct *pick_task_idle(rq *rq) { return rq->idle; }
task_struct *pick_next_task_idle(rq *rq)
{
    task_struct *p = rq->idle;
    set_next_task_idle(rq, p, true);
    return p;
}
void put_prev_task_idle(rq *, task_struct *) {}
int balance_idle(rq *, task_struct *) { return 0; }
int select_task_rq_idle(task_struct *p, int, int) { return (int)task_cpu(p); }
void task_tick_idle(rq *, task_struct *, int) {}
void switched_to_idle(rq *, task_struct *) {}
void prio_changed_idle(rq *, task_struct *, int) {}
void update_curr_idle(rq *) {}

// Stop class: at most one task per CPU, rq->stop.
void enqueue_task_stop(rq *rq, task_struct *, int) { rq->nr_running++; }
void dequeue_task_stop(rq *rq, task_struct *, int) { rq->nr_running--; }
void yield_task_stop(rq *) {}
void check_preempt_curr_stop(rq *, task_struct *, int) {}
void set_next_task_stop(rq *rq, task_struct *p, bool) { p->se.exec_start = rq->clock_task; }
task_struct *pick_task_stop(rq *rq)
{
    task_struct *stop = rq->stop;
    if (!stop || !stop->on_rq)
        return nullptr;
    return stop;
}
task_struct *pick_next_task_stop(rq *rq)
{
    task_struct *p = pick_task_stop(rq);
    if (p)
        set_next_task_stop(rq, p, true);
    return p;
}
void update_curr_stop(rq *rq)
{
    task_struct *curr = rq->curr;
    if (!curr || curr->sched_class != &stop_sched_class)
        return;
    s64 delta = (s64)(rq->clock_task - curr->se.exec_start);
    if (delta <= 0)
        return;
    curr->se.sum_exec_runtime += (u64)delta;
    curr->se.exec_start = rq->clock_task;
    account_exec_runtime(curr, (u64)delta);
}
void put_prev_task_stop(rq *rq, task_struct *) { update_curr_stop(rq); }
int balance_stop(rq *rq, task_struct *) { return rq->stop && rq->stop->on_rq; }
int select_task_rq_stop(task_struct *p, int, int) { return (int)task_cpu(p); }
void task_tick_stop(rq *, task_struct *, int) {}
void switched_to_stop(rq *, task_struct *) {}
void prio_changed_stop(rq *, task_struct *, int) {}

void init_idle_task(task_struct *idle, unsigned int cpu)
{
    rq *rq = cpu_rq(cpu);
    idle->__state = TASK_RUNNING;
    idle->flags |= PF_IDLE | PF_KTHREAD;
    idle->cpu = idle->wake_cpu = cpu;
    idle->cpus_mask = 1ul << cpu;
    idle->nr_cpus_allowed = 1;
    idle->on_cpu = 1;
    // The idle task keeps nice 0 (threads it starts inherit that); only its
    // class makes it the last choice.
    idle->sched_class = &idle_sched_class;
    idle->policy = SCHED_NORMAL;
    idle->static_prio = idle->prio = idle->normal_prio = DEFAULT_PRIO;
    set_load_weight(idle);
    rq->idle = idle;
    rq->curr = idle;
}
