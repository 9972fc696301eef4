// Run queues with real children: the concurrency limit, run and cancel
// time-outs that end in a kill, cancelling, stop/resume and the empty
// notification.
#include <vadudevud/runqueue.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Job {
    runqueue_process p{};
    int sleep_ms = 0;
    int signal_seen = -1;
    double started = -1, completed = -1;
    int running_at_start = 0;
    int cancels = 0;
};

struct Fixture : ::testing::Test {
    runqueue q{};
    Clock::time_point t0 = Clock::now();
    int empties = 0;
    void SetUp() override
    {
        ASSERT_EQ(uloop_init(), 0);
        runqueue_init(&q);
        q.empty_cb = [](runqueue *) { uloop_end(); };
    }
    void TearDown() override { uloop_done(); }
    void run(int guard_ms = 5000)
    {
        uloop_timeout guard{};
        guard.cb = [](uloop_timeout *) { uloop_end(); };
        uloop_timeout_set(&guard, guard_ms);
        uloop_run();
        uloop_timeout_cancel(&guard);
    }
};

Fixture *current;

pid_t spawn_sleeper(int ms)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        usleep(useconds_t(ms) * 1000);
        _exit(0);
    }
    return pid;
}

void job_run(runqueue *q, runqueue_task *t)
{
    Job *j = container_of(t, Job, p.task);
    j->started = ms_since(current->t0);
    j->running_at_start = q->running_tasks;
    runqueue_process_add(q, &j->p, spawn_sleeper(j->sleep_ms));
}

void job_cancel_ignored(runqueue *, runqueue_task *t, int)
{
    container_of(t, Job, p.task)->cancels++;
}

void job_cancel_signal(runqueue *q, runqueue_task *t, int type)
{
    container_of(t, Job, p.task)->cancels++;
    runqueue_process_cancel_cb(q, t, type);
}

const runqueue_task_type sleeper_type = {"sleeper", job_run, job_cancel_signal, runqueue_process_kill_cb};
const runqueue_task_type stubborn_type = {"stubborn", job_run, job_cancel_ignored, runqueue_process_kill_cb};

void job_complete(runqueue *, runqueue_task *t)
{
    Job *j = container_of(t, Job, p.task);
    j->completed = ms_since(current->t0);
}

void init_job(Job &j, const runqueue_task_type *type, int sleep_ms)
{
    j.p.task.type = type;
    j.p.task.complete = job_complete;
    j.sleep_ms = sleep_ms;
}

TEST_F(Fixture, LimitOfOneRunsTasksStrictlyInTurn)
{
    current = this;
    q.max_running_tasks = 1;
    Job jobs[3];
    for (auto &j : jobs) {
        init_job(j, &sleeper_type, 40);
        runqueue_task_add(&q, &j.p.task, false);
    }
    runqueue_task_add(&q, &jobs[0].p.task, false);  // already queued: ignored
    run();
    for (int i = 0; i < 3; i++) {
        ASSERT_GE(jobs[i].completed, 0) << i;
        EXPECT_EQ(jobs[i].running_at_start, 1) << i;
        EXPECT_GE(jobs[i].completed - jobs[i].started, 35) << i;
        if (i > 0) {
            EXPECT_GE(jobs[i].started, jobs[i - 1].completed) << i;
            EXPECT_LT(jobs[i].started - jobs[i - 1].completed, 30) << i;
        }
    }
    EXPECT_EQ(q.running_tasks, 0);
    EXPECT_TRUE(q.empty);
}

TEST_F(Fixture, WithoutLimitAllStartTogether)
{
    current = this;
    Job jobs[3];
    for (auto &j : jobs) {
        init_job(j, &sleeper_type, 60);
        runqueue_task_add(&q, &j.p.task, false);
    }
    run();
    for (auto &j : jobs) {
        ASSERT_GE(j.completed, 0);
        EXPECT_LT(j.started - jobs[0].started, 20);
    }
    EXPECT_EQ(jobs[2].running_at_start, 3);
}

TEST_F(Fixture, RunTimeoutCancelsThenKills)
{
    current = this;
    Job j;
    init_job(j, &stubborn_type, 5000);
    j.p.task.run_timeout = 100;
    j.p.task.cancel_timeout = 50;
    runqueue_task_add(&q, &j.p.task, false);
    run();
    ASSERT_GE(j.completed, 0);
    EXPECT_EQ(j.cancels, 1);
    double lifetime = j.completed - j.started;
    EXPECT_GE(lifetime, 145);
    EXPECT_LT(lifetime, 400);
    // The child was killed, not left sleeping.
    int st = 0;
    pid_t r = waitpid(j.p.proc.pid, &st, WNOHANG);
    if (r == 0) {
        usleep(100000);
        r = waitpid(j.p.proc.pid, &st, WNOHANG);
    }
    if (r > 0)
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    else
        EXPECT_EQ(kill(j.p.proc.pid, 0), -1);  // already reaped by the loop
}

TEST_F(Fixture, CancelSignalsARunningChild)
{
    current = this;
    Job j;
    init_job(j, &sleeper_type, 5000);
    j.p.task.cancel_type = SIGTERM;
    runqueue_task_add(&q, &j.p.task, false);
    uloop_timeout later{};
    static Job *jp;
    jp = &j;
    later.cb = [](uloop_timeout *) { runqueue_task_cancel(&jp->p.task, SIGTERM); };
    uloop_timeout_set(&later, 50);
    run();
    ASSERT_GE(j.completed, 0);
    EXPECT_EQ(j.cancels, 1);
    EXPECT_LT(j.completed - j.started, 1000);
}

int type_cancels;
void never_run(runqueue *, runqueue_task *) { ADD_FAILURE() << "pending task ran"; }
void count_cancel(runqueue *, runqueue_task *, int) { type_cancels++; }
const runqueue_task_type pending_type = {"pending", never_run, count_cancel, nullptr};

TEST_F(Fixture, CancellingPendingTasksCompletesThemQuietly)
{
    current = this;
    type_cancels = 0;
    Job a, b;
    init_job(a, &pending_type, 0);
    init_job(b, &pending_type, 0);
    runqueue_task_add(&q, &a.p.task, false);
    runqueue_task_add_first(&q, &b.p.task, false);
    runqueue_task_cancel(&a.p.task, SIGTERM);
    EXPECT_GE(a.completed, 0);
    EXPECT_FALSE(a.p.task.queued);
    runqueue_cancel(&q);
    EXPECT_GE(b.completed, 0);
    EXPECT_EQ(type_cancels, 0);
    run();
    EXPECT_TRUE(q.empty);
}

TEST_F(Fixture, StopHoldsPendingTasksUntilResume)
{
    current = this;
    Job j;
    init_job(j, &sleeper_type, 10);
    runqueue_stop(&q);
    runqueue_task_add(&q, &j.p.task, false);
    uloop_timeout resume{};
    static runqueue *qp;
    qp = &q;
    resume.cb = [](uloop_timeout *) { runqueue_resume(qp); };
    uloop_timeout_set(&resume, 100);
    run();
    ASSERT_GE(j.completed, 0);
    EXPECT_GE(j.started, 95);
}

TEST_F(Fixture, InactiveTaskWithoutRunIsRefused)
{
    static const runqueue_task_type norun = {"norun", nullptr, nullptr, nullptr};
    runqueue_task t{};
    t.type = &norun;
    testing::internal::CaptureStderr();
    runqueue_task_add(&q, &t, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "BUG: inactive task added without run() callback\n");
    EXPECT_FALSE(t.queued);
    EXPECT_TRUE(safe_list_empty(&q.task_inactive));
    // Added as running it is fine: the caller started it.
    runqueue_task_add(&q, &t, true);
    EXPECT_TRUE(t.queued);
    EXPECT_EQ(q.running_tasks, 1);
    runqueue_task_complete(&t);
    EXPECT_EQ(q.running_tasks, 0);
}

int empty_calls;
TEST_F(Fixture, EmptyCallbackOncePerDrain)
{
    current = this;
    empty_calls = 0;
    q.empty_cb = [](runqueue *) { empty_calls++; };
    Job a, b;
    init_job(a, &sleeper_type, 10);
    init_job(b, &sleeper_type, 10);
    runqueue_task_add(&q, &a.p.task, false);
    run(300);
    EXPECT_EQ(empty_calls, 1);
    run(100);  // nothing new: no further call
    EXPECT_EQ(empty_calls, 1);
    runqueue_task_add(&q, &b.p.task, false);
    run(300);
    EXPECT_EQ(empty_calls, 2);
}

TEST_F(Fixture, KillEndsActiveAndPendingTasks)
{
    current = this;
    q.max_running_tasks = 1;
    Job a, b;
    init_job(a, &sleeper_type, 5000);
    init_job(b, &sleeper_type, 5000);
    runqueue_task_add(&q, &a.p.task, false);
    runqueue_task_add(&q, &b.p.task, false);
    uloop_timeout later{};
    static runqueue *qp;
    qp = &q;
    later.cb = [](uloop_timeout *) { runqueue_kill(qp); uloop_end(); };
    uloop_timeout_set(&later, 50);
    run();
    EXPECT_GE(a.completed, 0);
    EXPECT_GE(b.completed, 0);
    EXPECT_LT(b.started, 0);  // never started
    EXPECT_FALSE(a.p.proc.pending);
}

} // namespace
