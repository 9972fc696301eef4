// Exec: builds the execution request (the file, its first bytes, a new
// address space with the strings on its stack), offers it to the formats,
// and commits the winner's image (begin_new_exec is the point of no return;
// a failure after it kills the process).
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
#include <kavro/page.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/random.h>
#include <kavro/resource.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/ptrace.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/umh.h>
#include <uapi/kavro/personality.h>


#define SIGSEGV_NR 11

// The services of the process, file and floating-point code that exec
// commits through.
extern "C" {
int de_thread(task_struct *tsk);
void flush_signal_handlers(task_struct *t, int force_default);
cred *prepare_exec_creds(void);
int commit_creds(cred *c);
void abort_creds(cred *c);
int cap_bprm_creds_from_file(cred *new_cred, const cred *old, const inode *ino, const void *xattr, int xattr_len,
                             bool nosuid, bool no_new_privs, bool *secureexec);
void force_sig(int sig);
void do_close_on_exec(files_struct *files);
int unshare_files(void);
void vfp_flush_thread(task_struct *t);
// The old address space is let go: a vfork parent resumes, the thread-ID
// word is cleared.
void mm_release(task_struct *tsk, mm_struct *mm);
// The address-space layout, stack growth and page protections of the
// memory code.
void arch_pick_mmap_layout(mm_struct *mm, unsigned long stack_rlimit);
int expand_stack(vm_area_struct *vma, unsigned long address);
u64 vm_get_page_prot(unsigned long vm_flags);
}

namespace {

DECLARE_RWSEM(formats_sem);
LIST_HEAD(formats);

// The stack mapping of a fresh address space: one page just below the
// user limit, growing down, not yet set up.
constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = VM_RAND_READ | VM_SEQ_READ;
constexpr unsigned long VM_STACK_FLAGS = VM_GROWSDOWN | VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

int bprm_stack_access(binprm *bprm, unsigned long addr, void *buf, int len, bool write)
{
    return access_remote_vm(bprm->mm, addr, buf, len, FOLL_FORCE | (write ? FOLL_WRITE : 0));
}

// The layout is randomised while randomize_va_space is not 0 and the
// caller's personality does not ask for a fixed one: 1 moves the stack and
// the mmap base, 2 the heap's start too.
extern "C" int randomize_va_space;

static bool exec_randomizes()
{
    return __atomic_load_n(&randomize_va_space, __ATOMIC_RELAXED) && !(current->personality & ADDR_NO_RANDOMIZE);
}

} // namespace

extern "C" bool exec_will_randomize(const binprm *bprm)
{
    return __atomic_load_n(&randomize_va_space, __ATOMIC_RELAXED) &&
           !(current->personality & ~bprm->per_clear & ADDR_NO_RANDOMIZE);
}

namespace {

// The stack's top moves down by up to 8 MiB, in pages.
#define STACK_RND_MASK 0x7fful

static unsigned long stack_top()
{
    unsigned long top = TASK_SIZE;
    if (exec_randomizes())
        top -= (get_random_u32() & STACK_RND_MASK) << PAGE_SHIFT;
    return top;
}

// The heap starts up to 32 MiB above the end of the program, in pages.
#define BRK_RND_RANGE 0x02000000ul

extern "C" unsigned long exec_heap_start(unsigned long end)
{
    if (!(current->flags & PF_RANDOMIZE) || __atomic_load_n(&randomize_va_space, __ATOMIC_RELAXED) < 2)
        return end;
    unsigned long start = end + ((get_random_u32() % (BRK_RND_RANGE >> PAGE_SHIFT)) << PAGE_SHIFT);
    return start < end ? end : start;
}

int bprm_mm_init(binprm *bprm)
{
    mm_struct *mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    bprm->mm = mm;
    bprm->rlim_stack = rlimit(RLIMIT_STACK);
    vm_area_struct *vma = vm_area_alloc(mm);
    if (!vma)
        return -ENOMEM;
    down_write(&mm->mmap_lock);
    vma->vm_end = stack_top();
    vma->vm_start = vma->vm_end - PAGE_SIZE;
    vma->vm_flags = VM_STACK_FLAGS | VM_STACK_INCOMPLETE_SETUP;
    if (current->personality & READ_IMPLIES_EXEC)
        vma->vm_flags |= VM_EXEC;
    int err = insert_vm_struct(mm, vma);
    if (!err) {
        bprm->vma = vma;
        bprm->p = vma->vm_end - sizeof(void *);
    }
    up_write(&mm->mmap_lock);
    if (err)
        vm_area_free(vma);
    return err;
}

void free_bprm(binprm *bprm)
{
    if (bprm->mm)
        mmput(bprm->mm);
    if (bprm->cred)
        abort_creds(bprm->cred);
    if (bprm->file)
        fput(bprm->file);
    if (bprm->executable)
        fput(bprm->executable);
    if (bprm->interp != bprm->filename)
        kfree(bprm->interp);
    kfree(bprm->fdpath);
    kfree(bprm);
}

binprm *alloc_bprm(int fd, const char *name)
{
    binprm *bprm = (binprm *)kzalloc(sizeof *bprm, GFP_KERNEL);
    if (!bprm)
        return (binprm *)ERR_PTR(-ENOMEM);
    bprm->execfd = -1;
    bprm->stack_access = bprm_stack_access;
    if (fd == AT_FDCWD || name[0] == '/') {
        bprm->filename = name;
    } else {
        size_t n = strlen(name) + 32;
        char *p = (char *)kmalloc(n, GFP_KERNEL);
        if (!p) {
            kfree(bprm);
            return (binprm *)ERR_PTR(-ENOMEM);
        }
        if (!name[0]) {
            snprintf(p, n, "/dev/fd/%d", fd);
            bprm->comm_from_dentry = true;
        }
        else
            snprintf(p, n, "/dev/fd/%d/%s", fd, name);
        bprm->fdpath = p;
        bprm->filename = p;
    }
    bprm->interp = bprm->filename;
    int err = bprm_mm_init(bprm);
    if (err) {
        free_bprm(bprm);
        return (binprm *)ERR_PTR(err);
    }
    return bprm;
}

file *do_open_execat(int fd, const char *name, int flags)
{
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return (file *)ERR_PTR(-EINVAL);
    open_flags op = {};
    op.open_flag = O_LARGEFILE | O_RDONLY;
    op.acc_mode = MAY_EXEC;
    op.intent = LOOKUP_OPEN;
    op.lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        op.lookup_flags |= LOOKUP_EMPTY;
    // An empty name with AT_EMPTY_PATH runs the descriptor's own file.
    filename *fn = getname_flags_kernel(name, op.lookup_flags & LOOKUP_EMPTY);
    if (IS_ERR(fn))
        return (file *)fn;
    file *f = do_filp_open(fd, fn, &op);
    putname(fn);
    if (IS_ERR(f))
        return f;
    // Only regular files on mounts that allow exec run.
    if (!S_ISREG(f->f_inode->i_mode) || (f->f_path.mnt && (f->f_path.mnt->mnt_flags & MNT_NOEXEC)) ||
        (f->f_inode->i_sb && (f->f_inode->i_sb->s_flags & SB_NOEXEC))) {
        fput(f);
        return (file *)ERR_PTR(-EACCES);
    }
    f->f_mode |= FMODE_EXEC;
    return f;
}

int prepare_binprm(binprm *bprm)
{
    loff_t_k pos = 0;
    memset(bprm->buf, 0, BINPRM_BUF_SIZE);
    ssize_t_k n = kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
    return n < 0 ? (int)n : 0;
}

bool exec_printable(unsigned char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e); }

int search_binary_handler(binprm *bprm)
{
    int ret = prepare_binprm(bprm);
    if (ret < 0)
        return ret;
    for (bool retried = false;; retried = true) {
        ret = -ENOEXEC;
        down_read(&formats_sem);
        binfmt_handler_record *fmt;
        list_for_each_entry(fmt, &formats, lh) {
            ret = fmt->load_binary(bprm);
            if (bprm->point_of_no_return || ret != -ENOEXEC)
                break;
        }
        up_read(&formats_sem);
        if (ret != -ENOEXEC || bprm->point_of_no_return || retried)
            return ret;
        // A file of text nobody took is no program; for anything else the
        // module of its format is asked for once, by the 16-bit value at
        // bytes 2..3.
        const unsigned char *b = (const unsigned char *)bprm->buf;
        if (exec_printable(b[0]) && exec_printable(b[1]) && exec_printable(b[2]) && exec_printable(b[3]))
            return ret;
        char name[16];
        snprintf(name, sizeof name, "binfmt-%04x", (unsigned)(b[2] | b[3] << 8));
        if (request_module(name) < 0)
            return ret;
    }
}

int exec_binprm(binprm *bprm)
{
    for (int depth = 0;; depth++) {
        // Five rewrites run (a script chain five deep); a sixth is ELOOP.
        if (depth > BINPRM_MAX_REWRITES)
            return -ELOOP;
        int ret = search_binary_handler(bprm);
        if (ret < 0)
            return ret;
        if (!bprm->interpreter)
            break;
        file *exec = bprm->file;
        bprm->file = bprm->interpreter;
        bprm->interpreter = nullptr;
        if (!bprm->have_execfd) {
            fput(exec);
            continue;
        }
        if (bprm->executable) {
            fput(exec);
            return -ENOEXEC;
        }
        bprm->executable = exec;
    }
    return 0;
}

// The identity the new program runs with.
int bprm_creds_from_file(binprm *bprm)
{
    file *f = bprm->executable ? bprm->executable : bprm->file;
    inode *ino = f->f_inode;
    bool nosuid = f->f_path.mnt && (f->f_path.mnt->mnt_flags & MNT_NOSUID);
    bprm_apply_setid(bprm->cred, ino->i_mode, ino->i_uid, ino->i_gid, nosuid, bprm->unsafe);
    // An unsafe request gains nothing from the file either.
    bool no_raise = nosuid || (bprm->unsafe & (LSM_UNSAFE_SHARE | LSM_UNSAFE_PTRACE));
    bool secure = false;
    int err = cap_bprm_creds_from_file(bprm->cred, current_cred(), ino, nullptr, 0, no_raise,
                                       bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS, &secure);
    if (secure)
        bprm->secureexec = 1;
    // A program that runs with other ids than its caller's drops the
    // personality bits that would weaken its layout.
    const cred *old = current_cred();
    if (secure || bprm->cred->euid != old->uid || bprm->cred->egid != old->gid ||
        (!no_raise && !(bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS) &&
         ((ino->i_mode & S_ISUID) || (ino->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))))
        bprm->per_clear |= PER_CLEAR_ON_SETID;
    return err;
}

int bprm_execve(binprm *bprm, int fd, const char *filename, int flags)
{
    bprm->cred = prepare_exec_creds();
    if (!bprm->cred)
        return -ENOMEM;
    // Set-ID is unsafe for a traced process, under no_new_privs, and when
    // the file-system context is shared with another process (the
    // caller's own threads, which exec ends, do not count).
    task_struct *me = current;
    if (me->ptrace)
        bprm->unsafe |= LSM_UNSAFE_PTRACE;
    if (task_no_new_privs(me))
        bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;
    fs_struct *fs = me->fs;
    if (fs) {
        int own = 1;
        if (me->signal && me->sighand) {
            spin_lock_irq(&me->sighand->siglock);
            for (task_struct *t = next_thread(me); t != me; t = next_thread(t))
                if (t->fs == fs)
                    own++;
            spin_unlock_irq(&me->sighand->siglock);
        }
        if (__atomic_load_n(&fs->users, __ATOMIC_RELAXED) > own)
            bprm->unsafe |= LSM_UNSAFE_SHARE;
    }
    file *f = do_open_execat(fd, filename, flags);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    bprm->file = f;
    // A descriptor-relative name through a close-on-exec descriptor cannot
    // be reached by the new program.
    if (bprm->fdpath && fd >= 0 && fd_is_cloexec((unsigned int)fd))
        bprm->inaccessible = true;
    int ret = bprm_creds_from_file(bprm);
    if (!ret)
        ret = exec_binprm(bprm);
    if (ret < 0 && bprm->point_of_no_return && !fatal_signal_pending(current))
        force_sig(SIGSEGV_NR);
    if (!ret)
        ptrace_exec_notify(current->pid);
    return ret;
}

template <typename Copy>
int do_execve_common(int fd, const char *filename, int flags, int argc, int envc, Copy copy_args)
{
    // A process that became a user already over its process limit runs
    // nothing while the user still is; the mark goes once it may.
    if (current->flags & PF_NPROC_EXCEEDED) {
        const cred *c = current_cred();
        if (c->user && (unsigned long)__atomic_load_n(&c->user->processes, __ATOMIC_RELAXED) > rlimit(RLIMIT_NPROC))
            return -EAGAIN;
        current->flags &= ~PF_NPROC_EXCEEDED;
    }
    binprm *bprm = alloc_bprm(fd, filename);
    if (IS_ERR(bprm))
        return (int)PTR_ERR(bprm);
    bprm->argc = argc;
    bprm->envc = envc;
    int ret = bprm_stack_limits(bprm);
    if (!ret)
        ret = copy_string_kernel(bprm->filename, bprm);
    if (!ret) {
        bprm->exec = bprm->p;
        ret = copy_args(bprm);
    }
    if (!ret)
        ret = bprm_execve(bprm, fd, filename, flags);
    free_bprm(bprm);
    return ret;
}

// Logged once per boot: a program started another one without arguments.
void printk_once_null_argv(const char *filename)
{
    static bool done;
    if (__atomic_exchange_n(&done, true, __ATOMIC_RELAXED))
        return;
    printk(KERN_WARNING "process '%s' launched '%s' with NULL argv: empty string added\n", current->comm, filename);
}

int do_execveat_user(int fd, const char *filename, const char *const *argv, const char *const *envp, int flags)
{
    int argc = count_strings(argv, MAX_ARG_STRINGS);
    if (argc < 0)
        return argc;
    int envc = count_strings(envp, MAX_ARG_STRINGS);
    if (envc < 0)
        return envc;
    if (argc == 0)
        printk_once_null_argv(filename);
    return do_execve_common(fd, filename, flags, argc, envc, [&](binprm *bprm) {
        int r = copy_strings(envc, envp, bprm);
        if (r)
            return r;
        r = copy_strings(argc, argv, bprm);
        if (r)
            return r;
        // An empty argv gets one empty string.
        if (!argc) {
            r = copy_string_kernel("", bprm);
            bprm->argc = 1;
        }
        return r;
    });
}

} // namespace

extern "C" {

void __register_binfmt(binfmt_handler_record *fmt, int insert)
{
    down_write(&formats_sem);
    if (insert)
        list_add(&fmt->lh, &formats);
    else
        list_add_tail(&fmt->lh, &formats);
    up_write(&formats_sem);
}

void unregister_binfmt(binfmt_handler_record *fmt)
{
    down_write(&formats_sem);
    list_del(&fmt->lh);
    up_write(&formats_sem);
}

file *open_exec(const char *name) { return do_open_execat(AT_FDCWD, name, 0); }

int bprm_change_interp(const char *interp, binprm *bprm)
{
    if (strcmp(interp, bprm->interp) == 0)
        return 0;
    char *copy = kstrdup(interp, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    if (bprm->interp != bprm->filename)
        kfree(bprm->interp);
    bprm->interp = copy;
    return 0;
}

// A file the process cannot read makes the process undumpable; dumps are
// always refused to such processes until the dump rules arrive with core
// files' credentials.
void would_dump(binprm *bprm, file *f)
{
    if (inode_permission(f->f_inode, MAY_READ) < 0)
        bprm->interp_flags |= 1;
}

void set_binfmt(binfmt_handler_record *) {}

char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk)
{
    strncpy(buf, tsk->comm, buf_size);
    if (buf_size)
        buf[buf_size - 1] = 0;
    return buf;
}

int begin_new_exec(binprm *bprm)
{
    task_struct *me = current;
    bprm->point_of_no_return = 1;
    int ret = de_thread(me);
    if (ret)
        return ret;
    ret = unshare_files();
    if (ret)
        return ret;
    // The new address space: loaded on this CPU, the old one dropped.
    mm_struct *old_mm = me->mm;
    mm_struct *active = me->active_mm;
    mm_struct *mm = bprm->mm;
    if (old_mm)
        mm_release(me, old_mm);
    // The program's file, shown as /proc/<pid>/exe.
    if (!mm->exe_file && bprm->file)
        mm->exe_file = get_file(bprm->file);
    spin_lock(&task_alloc_lock);
    me->mm = mm;
    spin_unlock(&task_alloc_lock);
    me->active_mm = mm;
    switch_mm(active, mm, me);
    bprm->mm = nullptr;
    if (old_mm)
        mmput(old_mm);
    else if (active)
        mmdrop(active); // the address space a kernel thread borrowed
    flush_signal_handlers(me, 0);
    // The alternate signal stack was memory of the old image.
    me->sas_ss_sp = me->sas_ss_size = 0;
    me->sas_ss_flags = 0;
    if (me->files)
        do_close_on_exec(me->files);
    // The command name: the last part of the file name, or for a
    // program run through a descriptor alone (/dev/fd/N) the file's own
    // name.
    const char *base = strrchr(bprm->filename, '/');
    base = base ? base + 1 : bprm->filename;
    if (bprm->comm_from_dentry && bprm->file && bprm->file->f_path.dentry)
        base = (const char *)bprm->file->f_path.dentry->d_name.name;
    strncpy(me->comm, base, TASK_COMM_LEN - 1);
    me->comm[TASK_COMM_LEN - 1] = 0;
    commit_creds(bprm->cred);
    bprm->cred = nullptr;
    // A set-ID program, or one the caller could not read, is not its
    // user's to dump or trace; any other program is.
    const cred *c = current_cred();
    if ((bprm->interp_flags & 1) || c->euid != c->uid || c->egid != c->gid)
        set_dumpable(mm, suid_dumpable);
    else
        set_dumpable(mm, SUID_DUMP_USER);
    vfp_flush_thread(me);
    me->personality &= ~bprm->per_clear;
    // A kernel thread that ran a program (the first task, a helper) is a
    // user process from now on.
    me->flags &= ~PF_KTHREAD;
    if (exec_randomizes())
        me->flags |= PF_RANDOMIZE;
    else
        me->flags &= ~PF_RANDOMIZE;
    return 0;
}

void setup_new_exec(binprm *bprm)
{
    mm_struct *mm = current->mm;
    mm->task_size = TASK_SIZE;
    arch_pick_mmap_layout(mm, bprm->rlim_stack);
}

int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack)
{
    mm_struct *mm = current->mm;
    vm_area_struct *vma = bprm->vma;
    // The stack stays where the strings were written (the user limit).
    (void)stack_top;
    down_write(&mm->mmap_lock);
    unsigned long flags = vma->vm_flags & ~VM_STACK_INCOMPLETE_SETUP;
    if (executable_stack == 1)
        flags |= VM_EXEC;
    else if (executable_stack == 0)
        flags &= ~VM_EXEC;
    vma->vm_flags = flags;
    vma->vm_page_prot = vm_get_page_prot(flags);
    // Room to grow beyond the strings, within the stack limit.
    unsigned long stack_size = vma->vm_end - vma->vm_start;
    unsigned long base = vma->vm_start - STACK_EXPAND_AT_EXEC;
    if (stack_size + STACK_EXPAND_AT_EXEC > bprm->rlim_stack)
        base = vma->vm_end - bprm->rlim_stack;
    int ret = base < vma->vm_start ? expand_stack(vma, base) : 0;
    mm->start_stack = bprm->p;
    up_write(&mm->mmap_lock);
    return ret ? -EFAULT : 0;
}

// Nothing is left to do once the image is in place: the stack limit is
// not re-read.
void finalize_exec(binprm *) {}

int kernel_execve(const char *filename, const char *const *argv, const char *const *envp)
{
    int argc = 0, envc = 0;
    while (argv && argv[argc])
        argc++;
    while (envp && envp[envc])
        envc++;
    return do_execve_common(AT_FDCWD, filename, 0, argc, envc, [&](binprm *bprm) {
        for (int i = envc - 1; i >= 0; i--) {
            int r = copy_string_kernel(envp[i], bprm);
            if (r)
                return r;
        }
        for (int i = argc - 1; i >= 0; i--) {
            int r = copy_string_kernel(argv[i], bprm);
            if (r)
                return r;
        }
        return 0;
    });
}

long sys_execve(long filename, long argv, long envp, long, long, long)
{
    char *name = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    long n = strncpy_from_user(name, (const char *)filename, PATH_MAX);
    long ret;
    if (n < 0)
        ret = n;
    else if (n >= PATH_MAX)
        ret = -ENAMETOOLONG;
    else if (!n)
        ret = -ENOENT;
    else
        ret = do_execveat_user(AT_FDCWD, name, (const char *const *)argv, (const char *const *)envp, 0);
    kfree(name);
    return ret;
}

long sys_execveat(long fd, long filename, long argv, long envp, long flags, long)
{
    char *name = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    long n = strncpy_from_user(name, (const char *)filename, PATH_MAX);
    long ret;
    if (n < 0)
        ret = n;
    else if (n >= PATH_MAX)
        ret = -ENAMETOOLONG;
    else if (!n && !(flags & AT_EMPTY_PATH))
        ret = -ENOENT;
    else
        ret = do_execveat_user((int)fd, name, (const char *const *)argv, (const char *const *)envp, (int)flags);
    kfree(name);
    return ret;
}

} // extern "C"
