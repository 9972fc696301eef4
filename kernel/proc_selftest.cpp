// Boot self-test of processes under the parameter "kavro.proc_selftest":
// kernel-side children of the first task exit and are waited for with
// their status words, take default signal actions (stop, continue, kill,
// a fault with and without a core limit), queue real-time signals, check
// the kill permissions after a set-uid, are reparented to PID 1 when their
// parent ends, die with their process group, and an orphaned stopped group
// gets SIGHUP. Each check prints one line.
#include <kavro/capability.h>
#include <kavro/clone.h>
#include <kavro/errno.h>
#include <kavro/exit_status.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/string.h>

extern "C" {
int get_signal_to_deliver(kernel_siginfo *info, k_sigaction *ka);
long sys_kill(long, long, long, long, long, long);
long sys_setpgid(long, long, long, long, long, long);
long sys_setuid32(long, long, long, long, long, long);
long sys_exit_group(long, long, long, long, long, long);
}

namespace {

bool proc_selftest;

int proc_selftest_setup(char *)
{
    proc_selftest = true;
    return 1;
}
__setup("kavro.proc_selftest", proc_selftest_setup);

int spawn(int (*fn)(void *), void *arg)
{
    kernel_clone_args a;
    memset(&a, 0, sizeof a);
    a.exit_signal = SIGCHLD;
    a.fn = fn;
    a.fn_arg = arg;
    return kernel_clone(&a);
}

int child_exit(void *arg) { sys_exit_group((long)(uintptr_t)arg, 0, 0, 0, 0, 0); return 0; }

// Stands for a user program: sleeps, and takes the pending signals as the
// way back to user space would.
struct loop_args {
    sigset_k block;
    volatile int ready;
    int caught;
};

[[noreturn]] void signal_loop(loop_args *a)
{
    if (a && a->block)
        set_current_blocked(&a->block);
    if (a)
        __atomic_store_n(&a->ready, 1, __ATOMIC_RELEASE);
    for (;;) {
        if (signal_pending(current)) {
            kernel_siginfo info;
            k_sigaction ka;
            if (get_signal_to_deliver(&info, &ka) && a)
                __atomic_add_fetch(&a->caught, 1, __ATOMIC_RELAXED);
        }
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(current))
            schedule_timeout(HZ / 20);
        __set_current_state(TASK_RUNNING);
    }
}

int child_loop(void *arg) { signal_loop((loop_args *)arg); }

void wait_ready(loop_args *a)
{
    while (!__atomic_load_n(&a->ready, __ATOMIC_ACQUIRE))
        schedule_timeout_uninterruptible(1);
}

int queued(task_struct *t, int sig)
{
    int n = 0;
    spin_lock_irq(&t->sighand->siglock);
    for (list_head *it = t->pending.list.next; it != &t->pending.list; it = it->next)
        n += container_of(it, sigqueue, list)->info.si_signo == sig;
    for (list_head *it = t->signal->shared_pending.list.next; it != &t->signal->shared_pending.list; it = it->next)
        n += container_of(it, sigqueue, list)->info.si_signo == sig;
    spin_unlock_irq(&t->sighand->siglock);
    return n;
}

task_struct *task_of(int pid)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *t = find_task_by_vpid(pid);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return t;
}

// The kill permissions of a user after dropping root.
struct perm_args {
    int root_pid, user_pid;
    long to_root, to_user, to_init, to_nobody, caps_left;
};

int child_perm(void *arg)
{
    perm_args *p = (perm_args *)arg;
    sys_setuid32(1000, 0, 0, 0, 0, 0);
    p->caps_left = (long)(current_cred()->cap_effective | current_cred()->cap_permitted);
    p->to_root = sys_kill(p->root_pid, 0, 0, 0, 0, 0);
    p->to_user = sys_kill(p->user_pid, 0, 0, 0, 0, 0);
    p->to_init = sys_kill(1, SIGTERM, 0, 0, 0, 0);
    p->to_nobody = sys_kill(30000, 0, 0, 0, 0, 0);
    sys_exit_group(0, 0, 0, 0, 0, 0);
    return 0;
}

int child_user_loop(void *arg)
{
    sys_setuid32(1000, 0, 0, 0, 0, 0);
    signal_loop((loop_args *)arg);
}

// A parent that leaves a child behind.
struct orphan_args {
    volatile int child;
    bool own_group;
    bool stop_child;
    loop_args child_args;
};

int child_orphaner(void *arg)
{
    orphan_args *o = (orphan_args *)arg;
    if (o->own_group)
        sys_setpgid(0, 0, 0, 0, 0, 0);
    loop_args *la = &o->child_args;
    int pid = spawn(child_loop, la);
    wait_ready(la);
    if (o->stop_child) {
        sys_kill(pid, SIGSTOP, 0, 0, 0, 0);
        task_struct *t = task_of(pid);
        while (t && !(t->signal->flags & SIGNAL_STOP_STOPPED))
            schedule_timeout_uninterruptible(1);
    }
    __atomic_store_n(&o->child, pid, __ATOMIC_RELEASE);
    sys_exit_group(0, 0, 0, 0, 0, 0);
    return 0;
}

loop_args group_args[2];

int child_group(void *arg)
{
    int *members = (int *)arg;
    sys_setpgid(0, 0, 0, 0, 0, 0);
    loop_args *a = &group_args[0], *b = &group_args[1];
    members[0] = spawn(child_loop, a);
    members[1] = spawn(child_loop, b);
    wait_ready(a);
    wait_ready(b);
    __atomic_store_n(&members[2], 1, __ATOMIC_RELEASE);
    signal_loop(nullptr);
}

int spawn_thread(int (*fn)(void *), void *arg)
{
    kernel_clone_args a;
    memset(&a, 0, sizeof a);
    a.flags = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM;
    a.fn = fn;
    a.fn_arg = arg;
    return kernel_clone(&a);
}

// A thread group: the leader starts two threads; then either it ends the
// group with exit_group, or the second thread takes the group over
// (de_thread, as exec does) and exits.
struct group_run {
    bool exec_in_thread;
    loop_args t1;
    int t2_pid;
    volatile int new_pid;
    volatile int others_left;
};

int thread_execs(void *arg)
{
    group_run *g = (group_run *)arg;
    wait_ready(&g->t1);
    int r = de_thread(current);
    g->new_pid = r ? r : current->pid;
    g->others_left = current->signal->nr_threads;
    sys_exit_group(6, 0, 0, 0, 0, 0);
    return 0;
}

int group_leader(void *arg)
{
    group_run *g = (group_run *)arg;
    spawn_thread(child_loop, &g->t1);
    if (g->exec_in_thread) {
        g->t2_pid = spawn_thread(thread_execs, g);
        signal_loop(nullptr);
    }
    wait_ready(&g->t1);
    sys_exit_group(5, 0, 0, 0, 0, 0);
    return 0;
}

const char *ok(bool b) { return b ? "ok" : "FAILED"; }

int proc_selftest_run()
{
    if (!proc_selftest)
        return 0;
    task_struct *self = current;
    int st = -1;

    // 1. Exit codes and their status word.
    int pid = spawn(child_exit, (void *)(uintptr_t)0x1203);
    long r = do_wait4(pid, &st, 0);
    pr_info("proc self-test: exit 0x1203: wait %s, status %#x\n", ok(r == pid), st);

    // 2. The option checks and an idle wait.
    long bad = do_wait4(-1, &st, (int)WEXITED);
    long min = do_wait4((pid_t_k)0x80000000, &st, 0);
    long none = do_wait4(-1, &st, WNOHANG);
    loop_args la = {};
    pid = spawn(child_loop, &la);
    wait_ready(&la);
    long hang = do_wait4(pid, &st, WNOHANG);
    pr_info("proc self-test: wait4 bad option %ld, INT_MIN %ld, no children %ld, running child with WNOHANG %ld\n",
            bad, min, none, hang);

    // 3. Stop, continue, terminate.
    sys_kill(pid, SIGSTOP, 0, 0, 0, 0);
    int s_stop = -1, s_cont = -1, s_term = -1;
    long r1 = do_wait4(pid, &s_stop, WUNTRACED);
    sys_kill(pid, SIGCONT, 0, 0, 0, 0);
    long r2 = do_wait4(pid, &s_cont, WCONTINUED);
    sys_kill(pid, SIGTERM, 0, 0, 0, 0);
    long r3 = do_wait4(pid, &s_term, 0);
    pr_info("proc self-test: stopped %#x, continued %#x, terminated %#x (%s)\n", s_stop, s_cont, s_term,
            ok(r1 == pid && r2 == pid && r3 == pid));

    // 4. A fault without and with a core limit: a kernel child has no
    // memory to dump, so neither status tells of a core.
    int s_segv = -1, s_core = -1;
    loop_args lb = {};
    pid = spawn(child_loop, &lb);
    wait_ready(&lb);
    sys_kill(pid, SIGSEGV, 0, 0, 0, 0);
    do_wait4(pid, &s_segv, 0);
    rlimit_k saved = self->signal->rlim[RLIMIT_CORE];
    self->signal->rlim[RLIMIT_CORE].rlim_cur = RLIM_INFINITY;
    loop_args lc = {};
    pid = spawn(child_loop, &lc);
    self->signal->rlim[RLIMIT_CORE] = saved;
    wait_ready(&lc);
    sys_kill(pid, SIGSEGV, 0, 0, 0, 0);
    do_wait4(pid, &s_core, 0);
    pr_info("proc self-test: SIGSEGV status %#x, with a core limit %#x\n", s_segv, s_core);

    // 5. Queues: a standard signal once, a real-time one each time.
    loop_args ld = {};
    ld.block = sigmask(SIGUSR1) | sigmask(SIGRTMIN + 1);
    pid = spawn(child_loop, &ld);
    wait_ready(&ld);
    for (int i = 0; i < 3; i++) {
        sys_kill(pid, SIGUSR1, 0, 0, 0, 0);
        sys_kill(pid, SIGRTMIN + 1, 0, 0, 0, 0);
    }
    task_struct *t = task_of(pid);
    int n_usr1 = queued(t, SIGUSR1), n_rt = queued(t, SIGRTMIN + 1);
    long bad_sig = sys_kill(pid, 65, 0, 0, 0, 0);
    sys_kill(pid, SIGKILL, 0, 0, 0, 0);
    int s_kill = -1;
    do_wait4(pid, &s_kill, 0);
    pr_info("proc self-test: queued SIGUSR1 x%d, SIGRTMIN+1 x%d, signal 65 %ld, SIGKILL status %#x\n", n_usr1, n_rt,
            bad_sig, s_kill);

    // 6. Permissions after a set-uid to 1000.
    loop_args lr = {}, lu = {};
    perm_args pa = {};
    pa.root_pid = spawn(child_loop, &lr);
    pa.user_pid = spawn(child_user_loop, &lu);
    wait_ready(&lr);
    wait_ready(&lu);
    int s_perm = -1;
    pid = spawn(child_perm, &pa);
    do_wait4(pid, &s_perm, 0);
    pr_info("proc self-test: uid 1000: capabilities left %#lx, kill root %ld, kill uid 1000 %ld, kill init %ld, "
            "kill nobody %ld\n",
            pa.caps_left, pa.to_root, pa.to_user, pa.to_init, pa.to_nobody);
    sys_kill(pa.root_pid, SIGKILL, 0, 0, 0, 0);
    sys_kill(pa.user_pid, SIGKILL, 0, 0, 0, 0);
    do_wait4(pa.root_pid, nullptr, 0);
    do_wait4(pa.user_pid, nullptr, 0);

    // 7. Init takes only the signals it handles.
    long to_init = sys_kill(1, SIGTERM, 0, 0, 0, 0);
    bool init_pending = sigismember(&self->pending.signal, SIGTERM) ||
                        sigismember(&self->signal->shared_pending.signal, SIGTERM);
    pr_info("proc self-test: SIGTERM to init: %ld, %s\n", to_init, init_pending ? "PENDING" : "dropped");

    // 8. SIGCHLD with a handler, and no zombies with SA_NOCLDWAIT.
    k_sigaction *chld = &self->sighand->action[SIGCHLD - 1];
    k_sigaction saved_chld = *chld;
    chld->handler = 0x10000; // a handler address: queued, never run here
    pid = spawn(child_exit, nullptr);
    do_wait4(pid, &st, 0);
    bool got_chld = sigismember(&self->signal->shared_pending.signal, SIGCHLD);
    flush_signals(self);
    chld->handler = SIG_DFL;
    chld->flags = SA_NOCLDWAIT;
    pid = spawn(child_exit, nullptr);
    long nocldwait = do_wait4(pid, &st, 0);
    *chld = saved_chld;
    pr_info("proc self-test: SIGCHLD %s; with SA_NOCLDWAIT wait %ld\n", got_chld ? "queued" : "MISSING", nocldwait);

    // 9. An orphan goes to PID 1.
    orphan_args oa = {};
    pid = spawn(child_orphaner, &oa);
    do_wait4(pid, nullptr, 0);
    int orphan = __atomic_load_n(&oa.child, __ATOMIC_ACQUIRE);
    t = task_of(orphan);
    int new_parent = t ? t->real_parent->tgid : -1;
    sys_kill(orphan, SIGKILL, 0, 0, 0, 0);
    int s_orphan = -1;
    long ro = do_wait4(orphan, &s_orphan, 0);
    pr_info("proc self-test: orphan reparented to %d, reaped %s, status %#x\n", new_parent, ok(ro == orphan),
            s_orphan);

    // 10. A process group dies together.
    int members[3] = {};
    pid = spawn(child_group, members);
    while (!__atomic_load_n(&members[2], __ATOMIC_ACQUIRE))
        schedule_timeout_uninterruptible(1);
    long kg = sys_kill(-pid, SIGKILL, 0, 0, 0, 0);
    int s_g0 = -1, s_g1 = -1, s_g2 = -1;
    do_wait4(pid, &s_g0, 0);
    do_wait4(members[0], &s_g1, 0);
    do_wait4(members[1], &s_g2, 0);
    pr_info("proc self-test: kill -pgid %ld: statuses %#x %#x %#x\n", kg, s_g0, s_g1, s_g2);

    // 11. An orphaned process group with a stopped member.
    orphan_args ob = {};
    ob.own_group = true;
    ob.stop_child = true;
    pid = spawn(child_orphaner, &ob);
    do_wait4(pid, nullptr, 0);
    orphan = __atomic_load_n(&ob.child, __ATOMIC_ACQUIRE);
    int s_hup = -1;
    do_wait4(orphan, &s_hup, 0);
    pr_info("proc self-test: orphaned stopped group: member status %#x\n", s_hup);

    // 12. exit_group ends the other threads; de_thread hands the group to
    // the thread that runs a new program.
    group_run ga = {};
    int pid_a = spawn(group_leader, &ga);
    int s_group = -1;
    long rg = do_wait4(pid_a, &s_group, 0);
    group_run gb = {};
    gb.exec_in_thread = true;
    pid = spawn(group_leader, &gb);
    int s_exec = -1;
    long rx = do_wait4(pid, &s_exec, 0);
    pr_info("proc self-test: exit_group status %#x (%s); after de_thread the thread has pid %s, %d thread left, "
            "status %#x (%s)\n",
            s_group, ok(rg == pid_a), gb.new_pid == pid ? "of the leader" : "WRONG", gb.others_left, s_exec,
            ok(rx == pid));

    // 13. Refused requests leave no task behind.
    int before = __atomic_load_n(&nr_threads, __ATOMIC_RELAXED);
    kernel_clone_args bad_args;
    memset(&bad_args, 0, sizeof bad_args);
    bad_args.fn = child_exit;
    bad_args.flags = CLONE_THREAD;
    long e_thread = kernel_clone(&bad_args);
    bad_args.flags = CLONE_NEWPID;
    long e_ns = kernel_clone(&bad_args);
    bad_args.flags = 0;
    bad_args.set_tid[0] = 1; // taken
    bad_args.set_tid_size = 1;
    long e_tid = kernel_clone(&bad_args);
    int after = __atomic_load_n(&nr_threads, __ATOMIC_RELAXED);
    pr_info("proc self-test: refused clones %ld %ld %ld, tasks %s\n", e_thread, e_ns, e_tid,
            before == after ? "unchanged" : "LEFT BEHIND");
    return 0;
}
late_initcall(proc_selftest_run);

} // namespace
