// Core dumps: whether and where a process dies with a dump (a file named by
// core_pattern, or a helper program reading the dump from a pipe), and the
// writers the format's dumper uses.
#include <kavro/binfmts.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/dumpable.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/gfp.h>
#include <kavro/kernel.h>
#include <kavro/mm_types.h>
#include <kavro/mount.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/resource.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/umh.h>

extern "C" {
// The ELF format's dumper.
int elf_core_dump(coredump_params *cprm);
}

namespace {

constexpr unsigned long kElfMinCoredump = 4096;

int core_dump_count;

// The host name, as uname reports it (its buffer is always terminated).
extern "C" char uts_hostname[65];

void fill_info(core_name_info *in, int signr, int dump_mode, char *host, size_t host_len, char *exe_buf,
               size_t exe_len)
{
    task_struct *t = current;
    const cred *c = current_cred();
    in->pid = in->global_pid = t->tgid;
    in->tid = in->global_tid = t->pid;
    in->uid = c->uid;
    in->gid = c->gid;
    in->dump_mode = dump_mode;
    in->signr = signr;
    in->time = ktime_get_real_seconds();
    // A copy: sethostname may rewrite the name meanwhile.
    memcpy(host, uts_hostname, host_len - 1);
    host[host_len - 1] = 0;
    in->hostname = host;
    in->comm = t->comm;
    in->exe_path = nullptr;
    if (t->mm && t->mm->exe_file) {
        char *p = d_path(&t->mm->exe_file->f_path, exe_buf, (int)exe_len);
        if (!IS_ERR(p))
            in->exe_path = p;
    }
    in->core_limit = rlimit(RLIMIT_CORE);
    in->pipe_F = -1;
}

// The helper's standard input becomes the read end of the dump pipe.
int umh_pipe_setup(subprocess_info *info, cred *)
{
    file **files = (file **)info->data;
    close_fd(0);
    int fd = get_unused_fd_flags(0);
    if (fd != 0) {
        if (fd >= 0)
            put_unused_fd((unsigned int)fd);
        return -EBUSY;
    }
    fd_install(0, files[0]);
    files[0] = nullptr;
    return 0;
}

} // namespace

extern "C" {

bool dump_emit(coredump_params *cprm, const void *addr, int nr)
{
    if (nr < 0 || (unsigned long)cprm->written + (unsigned long)nr > cprm->limit)
        return false;
    const char *p = (const char *)addr;
    while (nr > 0) {
        ssize_t_k n = kernel_write(cprm->file, p, (size_t)nr, &cprm->pos);
        if (n <= 0)
            return false;
        p += n;
        nr -= (int)n;
        cprm->written += n;
    }
    return true;
}

bool dump_skip(coredump_params *cprm, size_t nr)
{
    // A pipe cannot seek: zeros are written instead.
    static const char zeros[512] = {};
    if (cprm->file->f_op == &pipefifo_fops || !(cprm->file->f_mode & FMODE_LSEEK)) {
        while (nr) {
            size_t n = nr < sizeof zeros ? nr : sizeof zeros;
            if (!dump_emit(cprm, zeros, (int)n))
                return false;
            nr -= n;
        }
        return true;
    }
    if ((unsigned long)cprm->written + nr > cprm->limit)
        return false;
    cprm->pos += (loff_t_k)nr;
    cprm->written += (loff_t_k)nr;
    return true;
}

bool dump_skip_to(coredump_params *cprm, unsigned long to)
{
    if ((loff_t_k)to < cprm->pos)
        return false;
    return dump_skip(cprm, to - (unsigned long)cprm->pos);
}

bool dump_align(coredump_params *cprm, int align)
{
    unsigned long mod = (unsigned long)cprm->pos & (unsigned long)(align - 1);
    return !mod || dump_skip(cprm, (unsigned long)align - mod);
}

bool do_coredump(int signr, void *regs)
{
    task_struct *t = current;
    if (!t->mm)
        return false;
    // A process that is not dumpable leaves no core; one dumped as root
    // writes only to an absolute path (or a pipe).
    int dumpable = get_dumpable(t->mm);
    if (dumpable == SUID_DUMP_DISABLE)
        return false;
    char *exe_buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    core_name_info in;
    char host[65];
    if (exe_buf)
        fill_info(&in, signr, dumpable, host, sizeof host, exe_buf, PATH_MAX);
    core_name cn;
    if (!exe_buf || format_corename(core_pattern, &in, core_uses_pid, &cn)) {
        printk(KERN_WARNING "format_corename failed\n");
        printk(KERN_WARNING "Aborting core\n");
        kfree(exe_buf);
        return false;
    }
    coredump_params cprm = {};
    cprm.signr = signr;
    cprm.regs = regs;
    // RLIMIT_CORE is 0 by default: no file dumps unless it is raised.
    cprm.limit = rlimit(RLIMIT_CORE);
    file *pipe_files[2] = {nullptr, nullptr};
    bool counted = false, dumped = false;
    if (cn.is_pipe) {
        if (cprm.limit == 1) {
            printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n", t->tgid, t->comm);
            printk(KERN_WARNING "Aborting core\n");
            goto out;
        }
        // A helper takes any size.
        cprm.limit = ~0ul;
        int n = __atomic_add_fetch(&core_dump_count, 1, __ATOMIC_RELAXED);
        counted = true;
        if (core_pipe_limit && (unsigned int)n > core_pipe_limit) {
            printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n", t->tgid, t->comm);
            printk(KERN_WARNING "Skipping core dump\n");
            goto out;
        }
        if (create_pipe_files(pipe_files, 0)) {
            printk(KERN_WARNING "Core dump to |%s pipe failed\n", cn.argv[0]);
            goto out;
        }
        static char *const helper_env[] = {(char *)"HOME=/", (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin",
                                           nullptr};
        subprocess_info *sub = call_usermodehelper_setup(cn.argv[0], cn.argv, (char **)helper_env, GFP_KERNEL,
                                                         umh_pipe_setup, nullptr, pipe_files);
        int err = sub ? call_usermodehelper_exec(sub, UMH_WAIT_EXEC) : -ENOMEM;
        if (err) {
            printk(KERN_INFO "Core dump to |%s pipe failed\n", cn.argv[0]);
            goto out;
        }
        cprm.file = pipe_files[1];
        pipe_files[1] = nullptr;
    } else {
        if (cprm.limit < kElfMinCoredump)
            goto out;
        const int open_flags = O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_LARGEFILE;
        file *f;
        if (dumpable == SUID_DUMP_ROOT) {
            // A dump that must be safe for a set-ID program: an absolute
            // name, looked up from the first process's root (not one the
            // program chose), and no file of another user removed.
            if (cn.buf[0] != '/') {
                printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n", t->tgid, t->comm);
                printk(KERN_WARNING "Skipping core dump\n");
                goto out;
            }
            task_struct *first = init_pid_ns.child_reaper;
            path root = {};
            get_fs_root(first && first->fs ? first->fs : &init_fs, &root);
            f = file_open_root(&root, cn.buf, open_flags, 0600);
            path_put(&root);
        } else {
            // A stale file of the name goes first.
            filename *fn = getname_kernel(cn.buf);
            if (!IS_ERR(fn))
                do_unlinkat(AT_FDCWD, fn);
            f = filp_open(cn.buf, open_flags, 0600);
        }
        if (IS_ERR(f))
            goto out;
        inode *ino = f->f_inode;
        if (!S_ISREG(ino->i_mode) || ino->i_nlink > 1) {
            filp_close(f, nullptr);
            goto out;
        }
        if (ino->i_uid != current_fsuid()) {
            printk(KERN_WARNING "Core dump to %s aborted: cannot preserve file owner\n", cn.buf);
            filp_close(f, nullptr);
            goto out;
        }
        if ((ino->i_mode & 0677) != 0600) {
            if (printk_ratelimit())
                printk(KERN_WARNING "Core dump to %s aborted: cannot preserve file permissions\n", cn.buf);
            filp_close(f, nullptr);
            goto out;
        }
        if (!(f->f_mode & FMODE_CAN_WRITE)) {
            filp_close(f, nullptr);
            goto out;
        }
        vfs_truncate(&f->f_path, 0);
        cprm.file = f;
    }
    dumped = elf_core_dump(&cprm) != 0;
    if (cprm.file)
        filp_close(cprm.file, nullptr);
out:
    if (pipe_files[0])
        fput(pipe_files[0]);
    if (pipe_files[1])
        fput(pipe_files[1]);
    if (counted)
        __atomic_sub_fetch(&core_dump_count, 1, __ATOMIC_RELAXED);
    core_name_free(&cn);
    kfree(exe_buf);
    return dumped;
}

} // extern "C"
