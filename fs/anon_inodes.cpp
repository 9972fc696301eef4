// The anonymous-inode file system: one inode, shared by every file made
// here, on a kernel-internal mount. The files differ by their operations,
// private data and dentry name.
#include <kavro/anon_inodes.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/mount.h>
#include <kavro/mm.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/string.h>

#define ANON_INODE_FS_MAGIC 0x09041934

namespace {

vfsmount *anon_inode_mnt;
inode *anon_inode_shared;
DEFINE_MUTEX(anon_init_lock);

// The link text of these files: the name with the file system's prefix.
char *anon_inodefs_dname(dentry *d, char *buf, int buflen)
{
    return dynamic_dname(buf, buflen, "anon_inode:%s", (const char *)d->d_name.name);
}

const dentry_ops_table anon_inodefs_dentry_operations = {
    .dname = anon_inodefs_dname,
};

int anon_inodefs_init_fs_context(fs_context *fc)
{
    pseudo_fs_context *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->dops = &anon_inodefs_dentry_operations;
    return 0;
}

fs_type_record anon_inode_fs_type = {
    .name = "anon_inodefs",
    .init_fs_context = anon_inodefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// The mount and the inode, made at the first use when start-up has not
// made them yet (host tests, early callers).
int anon_inode_ensure()
{
    if (__atomic_load_n(&anon_inode_shared, __ATOMIC_ACQUIRE))
        return 0;
    mutex_lock(&anon_init_lock);
    int err = 0;
    if (!anon_inode_shared) {
        err = register_filesystem(&anon_inode_fs_type);
        if (!err || err == -EBUSY) {
            vfsmount *m = kern_mount(&anon_inode_fs_type);
            if (IS_ERR(m)) {
                err = (int)PTR_ERR(m);
            } else {
                inode *ino = new_inode(m->mnt_sb);
                if (!ino) {
                    err = -ENOMEM;
                } else {
                    ino->i_ino = get_next_ino();
                    // No file type: only the files' operations give meaning.
                    ino->i_mode = S_IRUSR | S_IWUSR;
                    ino->i_uid = current_fsuid();
                    ino->i_gid = current_fsgid();
                    ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
                    anon_inode_mnt = m;
                    err = 0;
                    __atomic_store_n(&anon_inode_shared, ino, __ATOMIC_RELEASE);
                }
            }
        }
    }
    mutex_unlock(&anon_init_lock);
    return err;
}

} // namespace

extern "C" {

int anon_inode_init(void)
{
    int err = anon_inode_ensure();
    if (err)
        printk(KERN_ERR "anon_inode_init() failed (%d)\n", err);
    return err;
}
fs_initcall(anon_inode_init);

inode *anon_inode_inode(void) { return anon_inode_ensure() ? nullptr : anon_inode_shared; }

file *anon_inode_getfile(const char *name, const file_ops_table *fops, void *priv, int flags)
{
    int err = anon_inode_ensure();
    if (err)
        return (file *)ERR_PTR(err);
    ihold(anon_inode_shared);
    file *f = alloc_file_pseudo(anon_inode_shared, anon_inode_mnt, name, O_RDWR | (flags & O_NONBLOCK), fops);
    if (IS_ERR(f)) {
        iput(anon_inode_shared);
        return f;
    }
    f->f_mapping = anon_inode_shared->i_mapping;
    f->private_data = priv;
    return f;
}

int anon_inode_getfd(const char *name, const file_ops_table *fops, void *priv, int flags)
{
    int fd = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
    if (fd < 0)
        return fd;
    file *f = anon_inode_getfile(name, fops, priv, flags);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned int)fd);
        return (int)PTR_ERR(f);
    }
    fd_install((unsigned int)fd, f);
    return fd;
}

} // extern "C"
