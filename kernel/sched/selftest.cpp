// A boot self-test, enabled by the test-only parameter
// "kavro.sched_selftest": the first kernel threads, a completion ping-pong
// between two kernel threads and a work item on the system workqueue.
#include <kavro/completion.h>
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/workqueue.h>

extern "C" void for_each_task(void (*fn)(task_struct *p, void *arg), void *arg);

namespace {

bool sched_selftest;
int sched_selftest_setup(char *)
{
    sched_selftest = true;
    return 1;
}
__setup("kavro.sched_selftest", sched_selftest_setup);

constexpr int ROUNDS = 10000;

struct ping_pong {
    completion ping;
    completion pong;
};

int ponger(void *arg)
{
    ping_pong *pp = (ping_pong *)arg;
    for (int i = 0; i < ROUNDS; i++) {
        wait_for_completion(&pp->ping);
        complete(&pp->pong);
    }
    return 0;
}

void list_task(task_struct *p, void *)
{
    printk(KERN_INFO "sched self-test: task %d %s\n", p->pid, p->comm);
}

bool work_ran;
void selftest_work(work_struct *) { work_ran = true; }
DECLARE_WORK(selftest_item, selftest_work);

} // namespace

extern "C" void sched_selftest_run(void)
{
    if (!sched_selftest)
        return;
    for_each_task(list_task, nullptr);
    ping_pong pp;
    init_completion(&pp.ping);
    init_completion(&pp.pong);
    task_struct *t = kthread_create(ponger, &pp, "sched_pong");
    if (IS_ERR(t)) {
        printk(KERN_ERR "sched self-test: no thread (%ld)\n", PTR_ERR(t));
        return;
    }
    // The thread ends by itself: keep its record for kthread_stop.
    get_task_struct(t);
    wake_up_process(t);
    unsigned long long before = nr_context_switches();
    for (int i = 0; i < ROUNDS; i++) {
        complete(&pp.ping);
        wait_for_completion(&pp.pong);
    }
    unsigned long long switches = nr_context_switches() - before;
    int ret = kthread_stop(t);
    put_task_struct(t);
    printk(KERN_INFO "sched self-test: %d completion round trips, %llu context switches, thread result %d\n", ROUNDS,
           switches, ret);
    schedule_work(&selftest_item);
    flush_work(&selftest_item);
    printk(KERN_INFO "sched self-test: workqueue %s\n", work_ran ? "ok" : "FAILED");
}
