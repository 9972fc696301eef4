// A task's root and working directory. Until tasks carry their own, every
// caller shares the first task's.
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/mount.h>

extern "C" {

fs_struct init_fs = {1, __SPIN_LOCK_UNLOCKED(init_fs.lock), 022, {nullptr, nullptr}, {nullptr, nullptr}};

fs_struct *current_fs() { return &init_fs; }

void set_fs_root(fs_struct *fs, const path *p)
{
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

int ksys_chdir(const char *name)
{
    path p;
    int err = kern_path(name, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p);
    if (err)
        return err;
    err = inode_permission(p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!err)
        set_fs_pwd(current_fs(), &p);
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
