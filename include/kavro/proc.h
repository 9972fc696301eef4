// Processes: PIDs and their name space, the signal and handler records a
// thread group shares, resource limits, and the calls between fork, exit,
// wait and the signal code.
#pragma once

#include <kavro/completion.h>
#include <kavro/cpu_itimer.h>
#include <kavro/cred.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/resource.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/signal_defs.h>
#include <kavro/spinlock.h>
#include <kavro/timer.h>
#include <kavro/uaccess.h>
#include <kavro/wait.h>

enum pid_type { PIDTYPE_PID, PIDTYPE_TGID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

struct pid_namespace;
struct pt_regs;
struct kernel_clone_args;
struct mm_struct;

// A process id; tasks link to it by type (a thread by PID, a group leader
// by TGID, PGID and SID). Freed when the last reference goes.
struct pid {
    int count;
    int nr;
    pid_namespace *ns;
    list_head tasks[PIDTYPE_MAX];
    wait_queue_head wait_pidfd;
};

struct pid_namespace {
    spinlock_t lock;
    struct idr *idr;
    int last_pid;
    int pid_max;
    int pid_allocated;
    task_struct *child_reaper;
    unsigned int level;
};

// Resource limits: the numbers are in <kavro/resource.h>.
#define INR_OPEN_CUR 1024ul
#define INR_OPEN_MAX 4096ul
#define STACK_RLIMIT_DEFAULT (8ul << 20)

struct rlimit_k {
    unsigned long rlim_cur, rlim_max;
};

// A queued signal with its information.
struct sigqueue {
    list_head list;
    kernel_siginfo info;
    user_struct *user;
};

// Signal record flags.
#define SIGNAL_STOP_STOPPED 0x00000001u
#define SIGNAL_STOP_CONTINUED 0x00000002u
#define SIGNAL_GROUP_EXIT 0x00000004u
#define SIGNAL_CLD_STOPPED 0x00000010u
#define SIGNAL_CLD_CONTINUED 0x00000020u
#define SIGNAL_CLD_MASK (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_UNKILLABLE 0x00000040u

// Job-control bits of a task.
#define JOBCTL_STOP_SIGMASK 0xffffu
#define JOBCTL_STOP_DEQUEUED (1u << 16)
#define JOBCTL_STOP_PENDING (1u << 17)
#define JOBCTL_STOP_CONSUME (1u << 18)

// What a thread group shares: its threads, pending group signals, exit and
// stop state, ids, limits, the interval timer and the children's totals.
struct signal_struct {
    int sigcnt;
    int live;
    int nr_threads;
    list_head thread_head;
    wait_queue_head wait_chldexit;
    task_struct *curr_target;
    struct sigpending shared_pending;
    int group_exit_code;
    task_struct *group_exec_task;
    int notify_count;
    int group_stop_count;
    unsigned int flags;
    unsigned int is_child_subreaper : 1;
    unsigned int has_child_subreaper : 1;
    struct pid *pids[PIDTYPE_MAX];
    int leader; // session leader
    struct tty_struct *tty; // the controlling terminal (referenced), or null
    wheel_timer real_timer;
    unsigned long it_real_incr; // jiffies; 0: one shot
    unsigned long it_real_expires; // jiffies; 0: disarmed
    // ITIMER_VIRTUAL and ITIMER_PROF (under the siglock); it_cpu_gen
    // counts the times they were armed from both disarmed, so that a
    // thread's first charge after that starts from its times then.
    cpu_itimer it_cpu[2];
    bool it_cpu_armed;
    unsigned int it_cpu_gen;
    u64 utime, stime, cutime, cstime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw, maxrss, cmaxrss;
    rlimit_k rlim[RLIM_NLIMITS];
    int oom_score_adj;
    mutex cred_guard_mutex;
    rw_semaphore exec_update_lock;
};

struct sighand_struct {
    int count;
    spinlock_t siglock;
    k_sigaction action[_NSIG];
    wait_queue_head signalfd_wqh;
};

// Task flags of the I/O flusher (prctl).
#define PF_MEMALLOC_NOIO 0x00080000u
#define PF_LOCAL_THROTTLE 0x00100000u
// atomic_flags bits.
#define PFA_NO_NEW_PRIVS 0

#define TIF_SIGPENDING 0
#define _TIF_SIGPENDING (1u << TIF_SIGPENDING)

extern "C" {
extern spinlock_t tasklist_lock;
extern pid_namespace init_pid_ns;
extern int max_threads;
extern int nr_threads;
extern int panic_on_oops;
// The list of all tasks, walked under the task-list lock.
list_head *proc_task_list(void);

// PIDs.
struct pid *alloc_pid(pid_namespace *ns, const pid_t_k *set_tid, unsigned int set_tid_size);
void free_pid(struct pid *pid);
struct pid *get_pid(struct pid *pid);
void put_pid(struct pid *pid);
struct pid *find_vpid(int nr);
task_struct *pid_task(struct pid *pid, pid_type type);
task_struct *find_task_by_vpid(int nr);
task_struct *get_pid_task(struct pid *pid, pid_type type);
// The PID a pidfd refers to, or null when the file is no pidfd.
struct pid *pidfd_pid(struct file *f);
struct pid *task_pid_type(task_struct *t, pid_type type);
void attach_pid(task_struct *t, pid_type type, struct pid *pid);
void detach_pid(task_struct *t, pid_type type);
void change_pid(task_struct *t, pid_type type, struct pid *pid);
int task_pgrp_nr(task_struct *t);
int task_session_nr(task_struct *t);
bool is_global_init(const task_struct *t);

// Signals.
int send_sig_info(int sig, kernel_siginfo *info, task_struct *p);
int send_sig(int sig, task_struct *p, int priv);
int group_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, pid_type type);
int kill_pgrp_info(int sig, kernel_siginfo *info, struct pid *pgrp);
int kill_pid_info(int sig, kernel_siginfo *info, struct pid *pid);
bool is_pgrp_orphaned(struct pid *pgrp);
void force_sig(int sig);
void force_sig_fault(int sig, int code, void __user *addr);
int force_sig_info(kernel_siginfo *info);
bool do_notify_parent(task_struct *tsk, int sig);
void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why);
void signal_wake_up(task_struct *t, bool fatal);
void recalc_sigpending(void);
void recalc_sigpending_tsk(task_struct *t);
void flush_signals(task_struct *t);
void flush_signal_handlers(task_struct *t, int force_default);
void zap_other_threads(task_struct *p);
int de_thread(task_struct *tsk);
void exit_signals(task_struct *tsk);
void ignore_signals(task_struct *t);
void set_current_blocked(const sigset_k *newset);
// The signal mask of a call that waits with its own (ppoll, pselect6,
// epoll_pwait): applied for the wait with the old one kept (0 when
// umask is null, -EINVAL for a size other than 8, -EFAULT); restored
// afterwards unless a signal ended the wait, whose handler then runs under
// the call's mask and the old one comes back after it.
int set_user_sigmask(const void __user *umask, unsigned long sigsetsize);
void restore_saved_sigmask_unless(bool interrupted);
// Dequeues the next deliverable signal of `mask` for the caller; 0 when none.
int dequeue_signal(task_struct *t, const sigset_k *mask, kernel_siginfo *info);
// Handles the pending signals on the way back to user space (arch).
void do_signal_stop_and_dequeue_default(void);
void it_real_fn(wheel_timer *t);
// The tick's charge of the running task's CPU time to its process's
// CPU-time interval timers, which send their signals when they expire.
void account_cpu_itimers(void);
// The user and system time of t's process in ns (its live threads' and
// those that ended).
void thread_group_cputime_adjusted(task_struct *t, u64 *ut, u64 *st);
// Whether the caller may signal `t` (uid rules or CAP_KILL).
bool kill_ok_by_cred(task_struct *t);
void proc_selftest_register(void);

// Process creation and exit.
pid_t_k kernel_clone(struct kernel_clone_args *args);
[[noreturn]] void do_exit(long code);
[[noreturn]] void do_group_exit(int code);
[[noreturn]] void complete_and_exit(completion *comp, long code);
void release_task(task_struct *p);
task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args);
void exit_thread(task_struct *tsk);
void mm_release(task_struct *tsk, mm_struct *mm);
// The kernel's own wait for one child (the user-mode helper).
long kernel_wait(pid_t_k pid, int *stat);
long kernel_wait4(pid_t_k upid, int __user *stat_addr, int options, void __user *ru);
// wait4 with the status in kernel memory.
long do_wait4(pid_t_k upid, int *stat, int options);

unsigned long task_rlimit(const task_struct *t, unsigned int limit);

// The file code's parts of fork and exit.
int copy_files(unsigned long clone_flags, task_struct *tsk);
int copy_fs(unsigned long clone_flags, task_struct *tsk);
void exit_files(task_struct *tsk);
void exit_fs(task_struct *tsk);

// Architecture.
pt_regs *task_pt_regs(task_struct *t);
void start_thread(pt_regs *regs, unsigned long pc, unsigned long sp);
int copy_thread(task_struct *p, const struct kernel_clone_args *args);
void set_tsk_sigpending_flag(task_struct *t, bool on);
}

static inline bool thread_group_leader(const task_struct *p) { return p->exit_signal >= 0; }
static inline bool thread_group_empty(const task_struct *p) { return list_empty(&p->thread_node) || p->signal->nr_threads == 1; }
static inline task_struct *next_thread(const task_struct *p)
{
    list_head *n = p->thread_node.next;
    if (n == &p->signal->thread_head)
        n = n->next;
    return container_of(n, task_struct, thread_node);
}
static inline int task_tgid_vnr(const task_struct *t) { return t->tgid; }
static inline bool task_no_new_privs(const task_struct *t) { return (t->atomic_flags >> PFA_NO_NEW_PRIVS) & 1; }
