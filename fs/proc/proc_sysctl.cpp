// /proc/sys: the registered sysctl tables as directories and files. Each
// node's inode keeps its path; reads and writes go through the sysctl
// handlers, which check the entry's mode and bounds.
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/page.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/uaccess.h>

#include "internal.h"

namespace {

// Presents the registered sysctl paths as a directory tree. Lookup joins the parent inode's path
// with the wanted name and chooses between a file and a directory, while readdir walks the
// registered entries and picks out the component just below its directory. File reads and writes
// hand the inode's path to sysctl_read and sysctl_write through a one-page kernel buffer. The
// inode holds a path and no table pointer, so each read or write resolves the entry anew.
constexpr size_t SYSCTL_PATH_MAX = 128;

// An inode without a path stands for the top of the tree, so callers can use the result without a
// null test.
const char *node_path(const inode *i) { return PROC_I(i)->sysctl_path ? PROC_I(i)->sysctl_path : ""; }

// The children of a directory path, in registration order, without repeats.
struct children {
    const char *dir;
    size_t dirlen;
    char (*names)[64];
    bool *is_dir;
    unsigned int n, max;
};

// For directory "kt", the path "kt/inner/value" is cut to "inner/value" and yields the name
// "inner", a directory because a slash follows. The test for '/' after the prefix keeps
// "kt2/value" out of "kt".
void collect(const char *path, const ctl_table *t, void *arg)
{
    children *c = (children *)arg;
    if (c->dirlen) {
        if (strncmp(path, c->dir, c->dirlen) || path[c->dirlen] != '/')
            return;
        path += c->dirlen + 1;
    }
    const char *slash = strchr(path, '/');
    size_t len = slash ? (size_t)(slash - path) : strlen(path);
    if (!len || len >= 64)
        return;
    // Several entries below one subdirectory give the same component; the first one seen sets both
    // its place and its type.
    for (unsigned int k = 0; k < c->n; k++)
        if (strlen(c->names[k]) == len && !memcmp(c->names[k], path, len))
            return;
    if (c->n == c->max)
        return;
    memcpy(c->names[c->n], path, len);
    c->names[c->n][len] = 0;
    // An entry without a handler is a directory of its own.
    c->is_dir[c->n] = slash != nullptr || !t->proc_handler;
    c->n++;
}

struct exists_query {
    const char *path;
    size_t len;
    bool dir;
};

void find_dir(const char *path, const ctl_table *, void *arg)
{
    exists_query *q = (exists_query *)arg;
    // The slash must follow directly, so "kt" is a directory because of "kt/inner/value" but not
    // because of "kt2/value".
    if (!strncmp(path, q->path, q->len) && path[q->len] == '/')
        q->dir = true;
}

// Declared ahead because sysctl_inode takes their addresses, while the directory table names a
// handler that leads back to sysctl_inode.
extern const inode_ops_table sysctl_dir_iops;
extern const file_ops_table sysctl_dir_fops;
extern const file_ops_table sysctl_file_fops;

inode *sysctl_inode(super_block *sb, const char *path, umode_t mode)
{
    inode *i = proc_new_inode(sb, mode);
    if (!i)
        return nullptr;
    // The inode needs a copy of its own, since lookup passes a buffer on its stack.
    PROC_I(i)->sysctl_path = kstrdup(path, GFP_KERNEL);
    if (!PROC_I(i)->sysctl_path) {
        iput(i);
        return nullptr;
    }
    if (S_ISDIR(mode)) {
        i->i_op = &sysctl_dir_iops;
        i->i_fop = &sysctl_dir_fops;
        set_nlink(i, 2);
    } else {
        i->i_fop = &sysctl_file_fops;
    }
    return i;
}

dentry *sysctl_lookup_node(inode *dir, dentry *d, unsigned int)
{
    const char *base = node_path(dir);
    // The same limit as the 64-byte name slots of readdir, terminator included.
    if (d->d_name.len >= 64)
        return (dentry *)ERR_PTR(-ENOENT);
    char full[SYSCTL_PATH_MAX];
    // The precision bounds the name by its stored length. Base "kt" and name "inner" give
    // "kt/inner" and n = 8; at the top no slash is put in front.
    int n = snprintf(full, sizeof full, "%s%s%.*s", base, *base ? "/" : "", (int)d->d_name.len,
                     (const char *)d->d_name.name);
    // snprintf returns the length it wanted, so 128 or more means a cut path, which must not be
    // looked up as if it were whole.
    if (n <= 0 || (size_t)n >= sizeof full)
        return (dentry *)ERR_PTR(-ENOENT);
    const ctl_table *t = sysctl_lookup(full);
    inode *i;
    if (t && t->proc_handler) {
        i = sysctl_inode(dir->i_sb, full, (umode_t)(S_IFREG | (t->mode & 0777)));
    } else {
        // A registered entry without a handler is a directory at once; otherwise some registered
        // path must run below this one.
        exists_query q = {full, (size_t)n, t != nullptr};
        if (!q.dir)
            sysctl_for_each(find_dir, &q);
        if (!q.dir)
            return (dentry *)ERR_PTR(-ENOENT);
        i = sysctl_inode(dir->i_sb, full, S_IFDIR | 0555);
    }
    if (!i)
        return (dentry *)ERR_PTR(-ENOMEM);
    d_set_d_op(d, &proc_misc_dentry_ops);
    d_add(d, i);
    return nullptr;
}

int sysctl_readdir(file *f, dir_context *ctx)
{
    if (!dir_emit_dots(f, ctx))
        return 0;
    children c = {};
    c.dir = node_path(file_inode(f));
    c.dirlen = strlen(c.dir);
    c.max = 512;
    c.names = (char (*)[64])kmalloc(c.max * 64, GFP_KERNEL);
    c.is_dir = (bool *)kmalloc(c.max, GFP_KERNEL);
    if (!c.names || !c.is_dir) {
        kfree(c.names);
        kfree(c.is_dir);
        return -ENOMEM;
    }
    sysctl_for_each(collect, &c);
    // Positions 0 and 1 belong to the dots, so name k sits at position k + 2. When the actor
    // refuses a name the position stays, and the next call offers it again.
    for (; ctx->pos - 2 < (loff_t_k)c.n; ctx->pos++) {
        unsigned int k = (unsigned int)(ctx->pos - 2);
        if (!ctx->actor(ctx, c.names[k], (int)strlen(c.names[k]), ctx->pos, 1, c.is_dir[k] ? DT_DIR : DT_REG))
            break;
    }
    kfree(c.names);
    kfree(c.is_dir);
    return 0;
}

// Through the iterator slots, so that kernel readers (kernel_read) and
// user calls take the same road.
ssize_t_k sysctl_file_read_iter(kiocb *iocb, iov_iter *to)
{
    size_t count = iov_iter_count(to);
    size_t len = count < PAGE_SIZE ? count : PAGE_SIZE;
    char *kbuf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!kbuf)
        return -ENOMEM;
    // The handler moves a local position; ki_pos advances just by the bytes that reached the
    // reader, so a short copy skips no text.
    loff_t_k pos = iocb->ki_pos;
    long n = sysctl_read(node_path(file_inode(iocb->ki_filp)), kbuf, len, &pos);
    if (n > 0) {
        size_t done = copy_to_iter(kbuf, (size_t)n, to);
        if (!done) {
            n = -EFAULT;
        } else {
            n = (long)done;
            iocb->ki_pos += (loff_t_k)done;
        }
    }
    kfree(kbuf);
    return n;
}

ssize_t_k sysctl_file_write_iter(kiocb *iocb, iov_iter *from)
{
    size_t count = iov_iter_count(from);
    // One byte of the page is kept for the terminator written below.
    size_t len = count < PAGE_SIZE - 1 ? count : PAGE_SIZE - 1;
    char *kbuf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!kbuf)
        return -ENOMEM;
    long n;
    // A partial copy fails the whole write, so the handler never sees half a value.
    if (copy_from_iter(kbuf, len, from) != len) {
        n = -EFAULT;
    } else {
        kbuf[len] = 0;
        loff_t_k pos = iocb->ki_pos;
        n = sysctl_write(node_path(file_inode(iocb->ki_filp)), kbuf, len, &pos);
        if (n >= 0)
            iocb->ki_pos = pos;
    }
    kfree(kbuf);
    return n;
}


const inode_ops_table sysctl_dir_iops = {.lookup = sysctl_lookup_node};
const file_ops_table sysctl_dir_fops = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = sysctl_readdir};
const file_ops_table sysctl_file_fops = {
    .llseek = default_llseek, .read_iter = sysctl_file_read_iter, .write_iter = sysctl_file_write_iter};

} // namespace

extern "C" {

// The "sys" directory: a registered entry whose inode is the root of the
// sysctl tree.
void proc_sys_init(void)
{
    proc_dir_entry *sys = proc_mkdir("sys", nullptr);
    if (!sys)
        return;
    // Lookups and listings below "sys" now go to the sysctl tree.
    sys->iops = &sysctl_dir_iops;
    sys->fops = &sysctl_dir_fops;
}

} // extern "C"
