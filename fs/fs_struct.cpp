// A task's root, working directory and umask. Every task points at an
// fs_struct; threads created with CLONE_FS share one, others get a copy.
// A task that has none yet (a kernel thread created before the fork path
// sets it) uses the first task's.
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/sched.h>
#include <kavro/slab.h>

#define CLONE_FS 0x00000200

extern "C" {
spinlock_t task_alloc_lock = __SPIN_LOCK_UNLOCKED(task_alloc_lock);
}

extern "C" {

// Starts with one user and with empty paths, which is why the code below tests dentry before it
// takes or drops a reference. The umask 022 clears the write bits of group and others, so a mode
// of 0666 becomes 0644.
fs_struct init_fs = {1, __SPIN_LOCK_UNLOCKED(init_fs.lock), 022, {nullptr, nullptr}, {nullptr, nullptr}};

fs_struct *current_fs()
{
    fs_struct *fs = current->fs;
    return fs ? fs : &init_fs;
}

void set_fs_root(fs_struct *fs, const path *p)
{
    // The new reference comes before the swap, so a reader that copies the root under the lock
    // finds a counted path. It also keeps the path alive when the new root equals the old one. The
    // old reference is dropped after the unlock, to keep any final release out of the spinlock.
    path_get(p);
    spin_lock(&fs->lock);
    path old = fs->root;
    fs->root = *p;
    spin_unlock(&fs->lock);
    if (old.dentry)
        path_put(&old);
}

void set_fs_pwd(fs_struct *fs, const path *p)
{
    path_get(p);
    spin_lock(&fs->lock);
    path old = fs->pwd;
    fs->pwd = *p;
    spin_unlock(&fs->lock);
    if (old.dentry)
        path_put(&old);
}

void get_fs_root(fs_struct *fs, path *root)
{
    spin_lock(&fs->lock);
    *root = fs->root;
    // Taken under the lock: after the unlock set_fs_root could drop the record's reference before
    // the caller had its own. The caller must path_put the result.
    path_get(root);
    spin_unlock(&fs->lock);
}

void get_fs_pwd(fs_struct *fs, path *pwd)
{
    spin_lock(&fs->lock);
    *pwd = fs->pwd;
    path_get(pwd);
    spin_unlock(&fs->lock);
}

fs_struct *copy_fs_struct(fs_struct *old)
{
    fs_struct *fs = (fs_struct *)kzalloc(sizeof *fs, GFP_KERNEL);
    if (!fs)
        return nullptr;
    fs->users = 1;
    spin_lock_init(&fs->lock);
    // The old record stays locked for the whole copy, so umask, root, working directory and
    // namespace belong to one moment, and none can be released before its reference is taken.
    spin_lock(&old->lock);
    fs->umask = old->umask;
    fs->root = old->root;
    fs->pwd = old->pwd;
    if (fs->root.dentry)
        path_get(&fs->root);
    if (fs->pwd.dentry)
        path_get(&fs->pwd);
    fs->mnt_ns = old->mnt_ns;
    if (fs->mnt_ns)
        get_mnt_ns(fs->mnt_ns);
    spin_unlock(&old->lock);
    return fs;
}

void free_fs_struct(fs_struct *fs)
{
    if (fs->root.dentry)
        path_put(&fs->root);
    if (fs->pwd.dentry)
        path_put(&fs->pwd);
    put_mnt_ns(fs->mnt_ns);
    kfree(fs);
}

int copy_fs(unsigned long clone_flags, task_struct *tsk)
{
    fs_struct *fs = current_fs();
    if (clone_flags & CLONE_FS) {
        spin_lock(&fs->lock);
        fs->users++;
        spin_unlock(&fs->lock);
        tsk->fs = fs;
        return 0;
    }
    tsk->fs = copy_fs_struct(fs);
    return tsk->fs ? 0 : -ENOMEM;
}

namespace {

// Gives the task `fs` in place of its own and drops one user of the old
// record, freeing it with the last.
void replace_fs(task_struct *tsk, fs_struct *fs)
{
    fs_struct *old = tsk->fs;
    spin_lock(&task_alloc_lock);
    tsk->fs = fs;
    spin_unlock(&task_alloc_lock);
    spin_lock(&old->lock);
    bool last = --old->users == 0;
    spin_unlock(&old->lock);
    // init_fs is static storage and must never reach kfree, even when its count falls to zero.
    if (last && old != &init_fs)
        free_fs_struct(old);
}

} // namespace

void exit_fs(task_struct *tsk)
{
    if (tsk->fs)
        replace_fs(tsk, nullptr);
}

// A record with one user is already private and stays. If the copy fails, the task keeps the
// shared record unchanged.
int unshare_fs_struct(void)
{
    fs_struct *fs = current_fs();
    spin_lock(&fs->lock);
    bool shared = fs->users > 1;
    spin_unlock(&fs->lock);
    if (!shared)
        return 0;
    fs_struct *copy = copy_fs_struct(fs);
    if (!copy)
        return -ENOMEM;
    replace_fs(current, copy);
    return 0;
}

int ksys_chdir(const char *name)
{
    path p;
    int err = kern_path(name, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p);
    if (err)
        return err;
    err = inode_permission(p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!err)
        set_fs_pwd(current_fs(), &p);
    // set_fs_pwd took a reference of its own, so the one from the lookup is dropped on success and
    // on refusal alike.
    path_put(&p);
    return err;
}

int ksys_chroot(const char *name)
{
    path p;
    int err = kern_path(name, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p);
    if (err)
        return err;
    err = inode_permission(p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!err && !capable(CAP_SYS_CHROOT))
        err = -EPERM;
    if (!err)
        set_fs_root(current_fs(), &p);
    path_put(&p);
    return err;
}

} // extern "C"
