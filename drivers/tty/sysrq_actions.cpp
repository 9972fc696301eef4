// The system-request actions that act on the running kernel: restart,
// signals to every user process, the secure attention key on the console,
// sync, and the task and memory reports; and /proc/sysrq-trigger.
#include <kavro/capability.h>
#include <kavro/console.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/fs_syscalls.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/proc.h>
#include <kavro/psci.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/rcupdate.h>
#include <kavro/sysrq.h>
#include <kavro/uaccess.h>
#include <kavro/workqueue.h>

#include "sysrq_internal.h"
#include "tty_internal.h"

#ifndef CAP_SYS_ADMIN
#define CAP_SYS_ADMIN 21
#endif

namespace {

// Every user process but init gets sig.
void send_sig_all(int sig)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    list_head *head = proc_task_list();
    for (list_head *it = head->next; it != head; it = it->next) {
        task_struct *t = container_of(it, task_struct, tasks);
        if (!t->mm || is_global_init(t) || !thread_group_leader(t))
            continue;
        kernel_siginfo info;
        memset(&info, 0, sizeof info);
        info.si_signo = sig;
        info.si_code = SI_KERNEL;
        group_send_sig_info(sig, &info, t, PIDTYPE_TGID);
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
}

void show_tasks(bool blocked_only)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    list_head *head = proc_task_list();
    for (list_head *it = head->next; it != head; it = it->next) {
        task_struct *t = container_of(it, task_struct, tasks);
        unsigned int st = __atomic_load_n(&t->__state, __ATOMIC_RELAXED);
        if (blocked_only && !(st & TASK_UNINTERRUPTIBLE))
            continue;
        char c = st == TASK_RUNNING ? 'R' : (st & TASK_UNINTERRUPTIBLE) ? 'D' : (st & TASK_INTERRUPTIBLE) ? 'S' : '?';
        printk(KERN_INFO "task:%-15.15s state:%c pid:%d ppid:%d\n", t->comm, c, t->pid,
               t->real_parent ? t->real_parent->pid : 0);
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
}

} // namespace

extern "C" {

void sysrq_action_reboot(u8)
{
    console_flush();
    psci_system_reset();
}

void sysrq_action_term(u8) { send_sig_all(15); }
void sysrq_action_kill(u8) { send_sig_all(9); }

// There is no out-of-memory killer to run.
void sysrq_action_moom(u8) { printk(KERN_INFO "sysrq: OOM request ignored. No task eligible\n"); }

// Nothing is ever frozen.
void sysrq_action_thaw(u8) {}

// Without virtual terminals the key's terminal is the console's: looked up
// and killed from a work item (the key may come in an interrupt).
static void console_sak_fn(work_struct *)
{
    tty_struct *tty = tty_console_tty();
    if (!tty)
        return;
    do_SAK(tty);
    tty_kref_put(tty);
}
static DECLARE_WORK(console_sak_work, console_sak_fn);

void sysrq_action_sak(u8)
{
    if (sysrq_sak_tty)
        schedule_work(&sysrq_sak_tty->SAK_work);
    else
        schedule_work(&console_sak_work);
}

// Back-traces, registers and timer lists have no reporter in this kernel.
void sysrq_action_showallcpus(u8) {}
void sysrq_action_showregs(u8) {}
void sysrq_action_show_timers(u8) {}
// There is no keyboard and no real-time task to nice.
void sysrq_action_unraw(u8) {}
void sysrq_action_unrt(u8) {}

void sysrq_action_showmem(u8)
{
    printk(KERN_INFO "Mem-Info:\n%lu pages RAM\n", totalram_pages());
}

void sysrq_action_sync(u8)
{
    sys_sync();
    printk(KERN_INFO "Emergency Sync complete\n");
}

// The file systems kept in memory have nothing to write back.
void sysrq_action_mountro(u8) { printk(KERN_INFO "Emergency Remount complete\n"); }

void sysrq_action_showstate(u8) { show_tasks(false); }
void sysrq_action_showstate_blocked(u8) { show_tasks(true); }

} // extern "C"

extern "C" {

// /proc/sysrq-trigger: its actions crash, reboot and kill, so the file is
// root's alone (mode 0200) and a write needs CAP_SYS_ADMIN as well; the
// first character is the key, whatever kernel.sysrq says.
ssize_t_k write_sysrq_trigger(file *, const char *buf, size_t count, loff_t_k *)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (count) {
        char c;
        if (get_user(c, buf))
            return -EFAULT;
        __handle_sysrq((u8)c, false);
    }
    return (ssize_t_k)count;
}

} // extern "C"

namespace {

const proc_ops sysrq_trigger_proc_ops = {
    .proc_write = write_sysrq_trigger,
    .proc_lseek = noop_llseek,
};

void sysrq_show_rcu(u8) { rcu_show_gp_state(); }

const sysrq_key_op sysrq_rcudump_op = {sysrq_show_rcu, "show-rcu(y)", "Show RCU tree", SYSRQ_ENABLE_DUMP};

int sysrq_init(void)
{
    // RCU's key, when rcutree.sysrq_rcu asks for it.
    if (rcu_sysrq_wanted())
        register_sysrq_key('y', &sysrq_rcudump_op);
    if (!proc_create("sysrq-trigger", S_IFREG | 0200, nullptr, &sysrq_trigger_proc_ops))
        printk(KERN_ERR "sysrq: Failed to register proc interface\n");
    return 0;
}

} // namespace

device_initcall(sysrq_init);
