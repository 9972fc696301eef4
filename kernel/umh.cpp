// The user-mode helper: a kernel thread that sets itself up and then turns
// into a user program with kernel_execve; its return of 0 goes to user space
// with the registers exec prepared.
#include <kavro/binfmts.h>
#include <kavro/completion.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/proc.h>
#include <kavro/sched.h>
#include <kavro/gfp.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/umh.h>

extern "C" int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);

namespace {

constexpr unsigned long SIGCHLD_NR = 17;

// The helper does not take over what its starter had open, where it was
// or what it blocked (a crashing user process, whoever sent a uevent): it
// starts with no descriptors, in the first process's root directory, with
// every signal deliverable.
void umh_clean_start()
{
    ksys_close_range(0, ~0u, 0);
    task_struct *me = current;
    task_struct *first = init_pid_ns.child_reaper;
    if (me->fs && first && first->fs && first != me) {
        path root;
        get_fs_root(first->fs, &root);
        set_fs_root(me->fs, &root);
        set_fs_pwd(me->fs, &root);
        path_put(&root);
    }
    sigset_k none = 0;
    set_current_blocked(&none);
}

// The helper runs as the system itself does: root, with every capability
// and no supplementary groups, whoever started it.
int umh_system_creds()
{
    cred *c = prepare_creds();
    if (!c)
        return -ENOMEM;
    group_info *none = groups_alloc(0);
    if (!none) {
        abort_creds(c);
        return -ENOMEM;
    }
    c->uid = c->euid = c->suid = c->fsuid = 0;
    c->gid = c->egid = c->sgid = c->fsgid = 0;
    c->cap_inheritable = init_cred.cap_inheritable;
    c->cap_permitted = init_cred.cap_permitted;
    c->cap_effective = init_cred.cap_effective;
    c->cap_bset = init_cred.cap_bset;
    c->cap_ambient = 0;
    c->securebits = 0;
    set_groups(c, none);
    put_group_info(none);
    return commit_creds(c);
}

int umh_thread(void *arg)
{
    subprocess_info *info = (subprocess_info *)arg;
    int ret = 0;
    umh_clean_start();
    current->flags |= PF_UMH;
    ret = umh_system_creds();
    if (!ret && info->init)
        ret = info->init(info, nullptr);
    if (!ret)
        ret = kernel_execve(info->path, info->argv, info->envp);
    current->flags &= ~PF_UMH;
    info->retval = ret;
    bool waited = info->wait == UMH_WAIT_EXEC || info->wait == UMH_WAIT_PROC;
    if (waited) {
        complete(info->complete);
    } else {
        if (info->cleanup)
            info->cleanup(info);
        kfree(info);
    }
    // 0: the thread is now the program.
    return ret;
}

} // namespace

extern "C" {

subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, unsigned int gfp,
                                           int (*init)(subprocess_info *, cred *),
                                           void (*cleanup)(subprocess_info *), void *data)
{
    subprocess_info *info = (subprocess_info *)kzalloc(sizeof *info, gfp);
    if (!info)
        return nullptr;
    info->path = path;
    info->argv = argv;
    info->envp = envp;
    info->init = init;
    info->cleanup = cleanup;
    info->data = data;
    return info;
}

int call_usermodehelper_exec(subprocess_info *info, int wait)
{
    if (!info->path || !info->path[0]) {
        if (info->cleanup)
            info->cleanup(info);
        kfree(info);
        return -EINVAL;
    }
    completion done;
    init_completion(&done);
    info->wait = wait;
    info->complete = &done;
    int pid = kernel_thread(umh_thread, info, SIGCHLD_NR);
    if (pid < 0) {
        if (info->cleanup)
            info->cleanup(info);
        kfree(info);
        return pid;
    }
    if (wait != UMH_WAIT_EXEC && wait != UMH_WAIT_PROC)
        return 0;
    wait_for_completion(&done);
    int ret = info->retval;
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
    if (wait == UMH_WAIT_PROC) {
        // The helper is this task's child; its status once it ends (a
        // helper whose exec failed has ended with it).
        int status = 0;
        long w = kernel_wait(pid, &status);
        if (!ret)
            ret = w < 0 ? (int)w : status;
    }
    return ret;
}

// The module loader program and how many requests run at once.
extern char modprobe_path[256];

namespace {
int module_requests;
constexpr int MAX_MODULE_REQUESTS = 50;
}

int request_module(const char *name)
{
    // A helper's own exec asks for no module (its program may be the one
    // no format takes).
    if (current->flags & PF_UMH)
        return -ENOENT;
    char path[256];
    memcpy(path, modprobe_path, sizeof path - 1);
    path[sizeof path - 1] = 0;
    if (!path[0])
        return -ENOENT;
    char mod[64];
    strncpy(mod, name, sizeof mod - 1);
    mod[sizeof mod - 1] = 0;
    if (__atomic_add_fetch(&module_requests, 1, __ATOMIC_RELAXED) > MAX_MODULE_REQUESTS) {
        __atomic_sub_fetch(&module_requests, 1, __ATOMIC_RELAXED);
        return -ENOMEM;
    }
    char q[] = "-q", dashes[] = "--";
    char *argv[] = {path, q, dashes, mod, nullptr};
    static char home[] = "HOME=/", search[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
    static char *envp[] = {home, search, nullptr};
    subprocess_info *info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, nullptr, nullptr, nullptr);
    int ret = info ? call_usermodehelper_exec(info, UMH_WAIT_PROC) : -ENOMEM;
    __atomic_sub_fetch(&module_requests, 1, __ATOMIC_RELAXED);
    return ret;
}

} // extern "C"
