// The tree of registered entries: creation with its name checks, lookup and
// reading of the registered directories, and removal that waits for the
// callers inside an entry's operations and closes what is still open.
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "internal.h"

// Keeps a tree of named entries and puts it before the file system as inodes, directory listings
// and file operations. An entry is built privately, filled in by its creator and then linked by
// proc_register; lookup later makes an inode that holds a reference to it. Operations on an open
// file, apart from release, run between use_pde and unuse_pde. Removal unlinks an entry, refuses
// new users, waits for those inside and releases the files left open before it drops the tree's
// reference. One spinlock guards the links and the counters of users.
#define PROC_MODE_BITS 07777

extern "C" {

// Covers the child lists, the opener lists, the parents' link counts, in_use and removing for the
// whole tree. Code that may sleep, such as allocations and the entries' own callbacks, has to run
// with it released.
spinlock_t proc_subdir_lock = __SPIN_LOCK_UNLOCKED(proc_subdir_lock);
// While either pointer is null, the matching allocation and free fall back to kzalloc and kfree.
kmem_cache *proc_dir_entry_cachep, *pde_opener_cachep;

// Static storage, so it must not reach pde_free: pde_put and proc_remove both return early for it.
// The list heads point to themselves, which makes entries registrable below it without a setup
// call.
proc_dir_entry proc_root = {
    .refcnt = 1,
    .flags = PROC_ENTRY_PERMANENT,
    .low_ino = PROC_ROOT_INO,
    .mode = S_IFDIR | 0555,
    .nlink = 2,
    .subdir = LIST_HEAD_INIT(proc_root.subdir),
    .sibling = LIST_HEAD_INIT(proc_root.sibling),
    .openers = LIST_HEAD_INIT(proc_root.openers),
    .namelen = 5,
    .name = "/proc",
};

// Names the root as its parent but is not on the root's child list, so lookups and listings of the
// root do not find it there. walk_parent leads to it by a special case.
proc_dir_entry proc_net = {
    .refcnt = 1,
    .flags = PROC_ENTRY_PERMANENT,
    .low_ino = 2,
    .mode = S_IFDIR | 0555,
    .nlink = 2,
    .parent = &proc_root,
    .subdir = LIST_HEAD_INIT(proc_net.subdir),
    .sibling = LIST_HEAD_INIT(proc_net.sibling),
    .openers = LIST_HEAD_INIT(proc_net.openers),
    .namelen = 3,
    .name = "net",
};

} // extern "C"

namespace {

// Must give the same answer as the choice made in proc_create_entry, or memory goes back to the
// wrong allocator. That needs namelen and the cache pointer to be unchanged since the entry was
// made.
bool pde_from_cache(const proc_dir_entry *de) { return proc_dir_entry_cachep && de->namelen < PDE_INLINE_NAME; }

void pde_free(proc_dir_entry *de)
{
    // The link text is a separate copy owned by the entry. The name needs no free of its own,
    // since it lies in the same allocation as the entry.
    kfree(de->link);
    if (pde_from_cache(de))
        kmem_cache_free(proc_dir_entry_cachep, de);
    else
        kfree(de);
}

pde_opener *opener_alloc()
{
    // Comes back zeroed or null. GFP_KERNEL may sleep, so this must not be called under
    // proc_subdir_lock.
    return (pde_opener *)(pde_opener_cachep ? kmem_cache_zalloc(pde_opener_cachep, GFP_KERNEL)
                                            : kzalloc(sizeof(pde_opener), GFP_KERNEL));
}

void opener_free(pde_opener *op)
{
    if (pde_opener_cachep)
        kmem_cache_free(pde_opener_cachep, op);
    else
        kfree(op);
}

// The parent directory that `name`'s leading components name below *parent
// (null: the root), and the last component in *last. Null when a component
// does not exist.
proc_dir_entry *walk_parent(const char *name, proc_dir_entry *parent, const char **last)
{
    proc_dir_entry *de = parent ? parent : &proc_root;
    const char *cp = name;
    for (;;) {
        // No slash left means cp is the last component. It is handed back as a pointer into name,
        // not as a copy. For "a/b/c" the walk visits a and b and returns b with "c".
        const char *slash = strchr(cp, '/');
        if (!slash)
            break;
        unsigned int len = (unsigned int)(slash - cp);
        // Empty components are skipped without leaving the current directory, so doubled slashes
        // count as one.
        if (!len) { // "/name": a path of its own, from the root
            cp = slash + 1;
            continue;
        }
        // "net/..." at the root: the initial network name space's
        // directory, which /proc/net leads to through self/net.
        proc_dir_entry *next = de == &proc_root && len == 3 && !memcmp(cp, "net", 3)
                                   ? &proc_net
                                   : pde_lookup_child(de, cp, len);
        // Missing directories are not created on the way, and a file or a symlink in the middle of
        // the path fails as well.
        if (!next || !S_ISDIR(next->mode)) {
            printk(KERN_WARNING "name '%s'\n", name);
            return nullptr;
        }
        de = next;
        cp = slash + 1;
    }
    *last = cp;
    return de;
}

// A new entry under `parent` named by the last component of `name`, not yet
// in the tree.
proc_dir_entry *proc_create_entry(proc_dir_entry **parent, const char *name, umode_t mode, unsigned int nlink)
{
    // A mode without type bits means a regular file, and one without permission bits gets the
    // default of its type. Mode 0 thus becomes a regular file with 0444, and an entry with no
    // permissions at all cannot be asked for.
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if ((mode & PROC_MODE_BITS) == 0)
        mode |= S_ISDIR(mode) ? 0555 : S_ISLNK(mode) ? 0777 : 0444;
    const char *fn = nullptr;
    proc_dir_entry *dir = walk_parent(name, *parent, &fn);
    if (!dir)
        return nullptr;
    unsigned int len = (unsigned int)strlen(fn);
    // Done before the allocation, so a bad name leaves nothing to free. It also catches a path
    // that ends in a slash, whose last component is empty.
    int err = proc_check_name(fn, len);
    if (err)
        return nullptr;
    // Holds only when slashes were skipped in front of the name, as in "/foo". It is just a
    // warning and creation goes on.
    if (dir == &proc_root && fn != name)
        printk(KERN_WARNING "create '/proc/%s' by hand\n", name);
    // The name is stored directly behind the structure, hence the extra len + 1 bytes. Both
    // allocations are zeroed, which supplies the terminating zero that memcpy leaves out.
    proc_dir_entry *de = proc_dir_entry_cachep && len < PDE_INLINE_NAME
                             ? (proc_dir_entry *)kmem_cache_zalloc(proc_dir_entry_cachep, GFP_KERNEL)
                             : (proc_dir_entry *)kzalloc(sizeof *de + len + 1, GFP_KERNEL);
    if (!de)
        return nullptr;
    char *stored = (char *)(de + 1);
    memcpy(stored, fn, len);
    de->name = stored;
    de->namelen = len;
    // This first reference belongs to the tree; remove_subtree gives it back.
    de->refcnt = 1;
    de->mode = mode;
    de->nlink = nlink;
    de->uid = GLOBAL_ROOT_UID;
    de->gid = GLOBAL_ROOT_GID;
    de->low_ino = get_next_ino();
    init_waitqueue_head(&de->drain);
    INIT_LIST_HEAD(&de->subdir);
    // Pointing to itself marks the entry as not linked, which is what proc_remove tests.
    INIT_LIST_HEAD(&de->sibling);
    INIT_LIST_HEAD(&de->openers);
    *parent = dir;
    return de;
}

// Links de into dir; frees it and fails on a duplicate or a permanently
// empty directory.
proc_dir_entry *proc_register(proc_dir_entry *dir, proc_dir_entry *de)
{
    // On each failure path de is freed here, so the caller must not touch it after a null result.
    if (dir->flags & PDE_PERMANENT_EMPTY) {
        printk(KERN_WARNING "attempt to add to permanently empty directory");
        pde_free(de);
        return nullptr;
    }
    spin_lock(&proc_subdir_lock);
    // proc_entry_rundown sets this flag under the same lock after the children are gone. A child
    // added later would hang below a directory that nobody clears again.
    if (dir->flags & PDE_REMOVED) {
        spin_unlock(&proc_subdir_lock);
        pde_free(de);
        return nullptr;
    }
    proc_dir_entry *c;
    // The search and the insertion share one hold of the lock, so two creators of the same name
    // cannot both succeed. Lengths are compared first, which keeps memcmp inside both names.
    list_for_each_entry(c, &dir->subdir, sibling)
        if (c->namelen == de->namelen && !memcmp(c->name, de->name, de->namelen)) {
            spin_unlock(&proc_subdir_lock);
            printk(KERN_WARNING "proc_dir_entry '%s/%s' already registered\n", dir->name, de->name);
            pde_free(de);
            return nullptr;
        }
    de->parent = dir;
    // Added at the end, so listings follow the order of registration and a new entry does not
    // shift the positions of a listing in progress.
    list_add_tail(&de->sibling, &dir->subdir);
    // A subdirectory counts as one link of its parent. proc_remove and remove_subtree take it back
    // when they unlink one.
    if (S_ISDIR(de->mode))
        dir->nlink++;
    spin_unlock(&proc_subdir_lock);
    return de;
}

// A file entry not yet in the tree; de->parent is where it goes.
proc_dir_entry *create_file(const char *name, umode_t mode, proc_dir_entry *parent, void *data)
{
    proc_dir_entry *dir = parent;
    proc_dir_entry *de = proc_create_entry(&dir, name, mode, 1);
    if (!de)
        return nullptr;
    // Nobody else can see the entry yet, so the creators fill in its remaining fields without a
    // lock.
    de->data = data;
    de->parent = dir;
    return de;
}

// Has to be the last step of a creator: from here on the entry can be looked up and opened, so its
// operations must be in place.
proc_dir_entry *finish(proc_dir_entry *de) { return proc_register(de->parent, de); }

// Unlinks de from its parent and waits until nobody is inside its
// operations; then closes the files still open on it.
void proc_entry_rundown(proc_dir_entry *de)
{
    // Both callers' paths have already taken de off its parent's list. Setting removing under the
    // lock that use_pde takes means in_use can only fall from here on.
    spin_lock(&proc_subdir_lock);
    de->removing = true;
    de->flags |= PDE_REMOVED;
    spin_unlock(&proc_subdir_lock);
    // May sleep, so the lock is not held. unuse_pde wakes this when the last user leaves.
    wait_event(de->drain, __atomic_load_n(&de->in_use, __ATOMIC_ACQUIRE) == 0);
    // Takes one opener per round and starts again from the head, because the lock is dropped for
    // the release callback and the list may change meanwhile.
    for (;;) {
        spin_lock(&proc_subdir_lock);
        if (list_empty(&de->openers)) {
            spin_unlock(&proc_subdir_lock);
            break;
        }
        pde_opener *op = list_first_entry(&de->openers, pde_opener, lh);
        list_del(&op->lh);
        spin_unlock(&proc_subdir_lock);
        file *f = op->f;
        // The same choice by kind as in proc_reg_release. With the opener off the list, a later
        // close of this file finds none and returns 0, so the release does not run twice.
        if (de->ops && de->ops->proc_release)
            de->ops->proc_release(file_inode(f), f);
        else if (de->single_show)
            single_release(file_inode(f), f);
        else if (de->seq_ops)
            de->state_size ? seq_release_private(file_inode(f), f) : seq_release(file_inode(f), f);
        opener_free(op);
    }
}

void remove_subtree(proc_dir_entry *de)
{
    // Children first, deepest first.
    for (;;) {
        // Looks at the head of the list anew in each round, since the lock is not held during the
        // recursion. The depth of the recursion is the depth of the tree.
        spin_lock(&proc_subdir_lock);
        if (list_empty(&de->subdir)) {
            spin_unlock(&proc_subdir_lock);
            break;
        }
        proc_dir_entry *c = list_first_entry(&de->subdir, proc_dir_entry, sibling);
        list_del_init(&c->sibling);
        if (S_ISDIR(c->mode))
            de->nlink--;
        spin_unlock(&proc_subdir_lock);
        remove_subtree(c);
    }
    proc_entry_rundown(de);
    // Drops only the tree's reference. Inodes and running lookups keep the memory until they put
    // theirs.
    pde_put(de);
}

// ---- the registered directories ----

dentry *proc_lookup(inode *dir, dentry *d, unsigned int) { return proc_lookup_de(dir, d, PDE(dir)); }

// Positions 0 and 1 are the dots, so the registered children start at 2.
int proc_readdir(file *f, dir_context *ctx) { return proc_readdir_de(f, ctx, PDE(file_inode(f)), 2); }

const file_ops_table proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readdir,
};

const inode_ops_table proc_dir_inode_operations = {
    .lookup = proc_lookup,
};

// Returns the entry's own string, not a copy, so there is nothing to free later and the delayed
// call stays unused.
const char *proc_get_link(dentry *, inode *i, delayed_call *) { return PDE(i)->link; }

const inode_ops_table proc_link_inode_operations = {
    .get_link = proc_get_link,
};

// ---- files of registered entries ----

pde_opener *find_opener(proc_dir_entry *de, file *f)
{
    // The caller must hold proc_subdir_lock, also while it unlinks the opener that was found.
    pde_opener *op;
    list_for_each_entry(op, &de->openers, lh)
        if (op->f == f)
            return op;
    return nullptr;
}

int proc_reg_open(inode *ino, file *f)
{
    proc_dir_entry *de = PDE(ino);
    // Allocated before the open callback runs, so an open that succeeded cannot fail afterwards
    // for lack of memory and need undoing.
    pde_opener *op = opener_alloc();
    if (!op)
        return -ENOMEM;
    // The entry is being removed; the opener is the only thing to give back.
    if (!use_pde(de)) {
        opener_free(op);
        return -ENOENT;
    }
    int err = 0;
    // An entry is served by the first kind set: ops, single_show, then seq_ops. The release paths
    // test in the same order and must stay in step. An ops table without proc_open opens
    // successfully.
    if (de->ops) {
        if (de->ops->proc_open)
            err = de->ops->proc_open(ino, f);
    } else if (de->single_show) {
        err = single_open(f, de->single_show, de->data);
    } else if (de->seq_ops) {
        err = de->state_size ? seq_open_private(f, de->seq_ops, (int)de->state_size) : seq_open(f, de->seq_ops);
        // With a state size, private_data is the state allocated for this open and must not be
        // overwritten. Without one, the entry's data goes there for the iterator to find.
        if (!err && !de->state_size)
            ((seq_file *)f->private_data)->private_data = de->data;
    }
    if (!err) {
        op->f = f;
        // Done before unuse_pde, so a removal that is waiting for this call finds the opener on
        // the list and closes the file.
        spin_lock(&proc_subdir_lock);
        list_add(&op->lh, &de->openers);
        spin_unlock(&proc_subdir_lock);
    } else {
        opener_free(op);
    }
    unuse_pde(de);
    return err;
}

int proc_reg_release(inode *ino, file *f)
{
    proc_dir_entry *de = PDE(ino);
    spin_lock(&proc_subdir_lock);
    // Finding and unlinking under one hold of the lock decides whether this close or the removal
    // runs the release.
    pde_opener *op = find_opener(de, f);
    if (op)
        list_del(&op->lh);
    spin_unlock(&proc_subdir_lock);
    if (!op) // closed by the removal already
        return 0;
    opener_free(op);
    // Runs without the lock, since the callbacks may sleep.
    if (de->ops)
        return de->ops->proc_release ? de->ops->proc_release(ino, f) : 0;
    if (de->single_show)
        return single_release(ino, f);
    if (de->seq_ops)
        return de->state_size ? seq_release_private(ino, f) : seq_release(ino, f);
    return 0;
}

ssize_t_k proc_reg_read(file *f, char *buf, size_t count, loff_t_k *pos)
{
    proc_dir_entry *de = PDE(file_inode(f));
    // Fails once removal has begun, even for a file opened long before. Each success must be
    // paired with unuse_pde, or the removal waits for ever.
    if (!use_pde(de))
        return -EIO;
    ssize_t_k ret = -EINVAL;
    // A plain read is preferred. Entries without ops go through the seq_file reader, and an ops
    // table with neither kind of read gives -EINVAL.
    if (de->ops && de->ops->proc_read) {
        ret = de->ops->proc_read(f, buf, count, pos);
    } else if (!de->ops || de->ops->proc_read_iter) {
        // Wraps the user buffer in a one-element vector, because the iterator readers take no
        // plain pointer. The position travels in kio and is copied back to *pos afterwards.
        user_iovec iov = {buf, count};
        iov_iter iter;
        kiocb kio = {};
        kio.ki_filp = f;
        kio.ki_pos = *pos;
        iov_iter_init(&iter, ITER_DEST, &iov, 1, count);
        ret = de->ops ? de->ops->proc_read_iter(&kio, &iter) : seq_read_iter(&kio, &iter);
        *pos = kio.ki_pos;
    }
    unuse_pde(de);
    return ret;
}

ssize_t_k proc_reg_read_iter(kiocb *iocb, iov_iter *iter)
{
    proc_dir_entry *de = PDE(file_inode(iocb->ki_filp));
    if (!use_pde(de))
        return -EIO;
    ssize_t_k ret = -EINVAL; // an entry with only a plain read takes user buffers only
    // Null ops means a single_show or seq_ops entry, which seq_file serves.
    if (!de->ops)
        ret = seq_read_iter(iocb, iter);
    else if (de->ops->proc_read_iter)
        ret = de->ops->proc_read_iter(iocb, iter);
    unuse_pde(de);
    return ret;
}

ssize_t_k proc_reg_write(file *f, const char *buf, size_t count, loff_t_k *pos)
{
    proc_dir_entry *de = PDE(file_inode(f));
    if (!use_pde(de))
        return -EIO;
    // An entry that has no write operation, seq_file entries included, answers -EIO.
    ssize_t_k ret = de->ops && de->ops->proc_write ? de->ops->proc_write(f, buf, count, pos) : -EIO;
    unuse_pde(de);
    return ret;
}

loff_t_k proc_reg_llseek(file *f, loff_t_k off, int whence)
{
    proc_dir_entry *de = PDE(file_inode(f));
    if (!use_pde(de))
        return -EIO;
    loff_t_k ret;
    // Entries with ops fall back to the default seek; the others need seq_lseek, which keeps the
    // seq_file's own position in step.
    if (de->ops)
        ret = de->ops->proc_lseek ? de->ops->proc_lseek(f, off, whence) : default_llseek(f, off, whence);
    else
        ret = seq_lseek(f, off, whence);
    unuse_pde(de);
    return ret;
}

unsigned int proc_reg_poll(file *f, poll_table_struct *pt)
{
    proc_dir_entry *de = PDE(file_inode(f));
    if (!use_pde(de))
        return 0x18; // POLLERR | POLLHUP
    // Without a poll operation the file always counts as ready, so a waiter does not block on it.
    unsigned int ret = de->ops && de->ops->proc_poll ? de->ops->proc_poll(f, pt) : 0x145; // in, out, rdnorm, wrnorm
    unuse_pde(de);
    return ret;
}

long proc_reg_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    proc_dir_entry *de = PDE(file_inode(f));
    if (!use_pde(de))
        return -EIO;
    // -ENOTTY is the usual answer for a command that a file does not know.
    long ret = de->ops && de->ops->proc_ioctl ? de->ops->proc_ioctl(f, cmd, arg) : -ENOTTY;
    unuse_pde(de);
    return ret;
}

int proc_reg_mmap(file *f, vm_area_struct *vma)
{
    proc_dir_entry *de = PDE(file_inode(f));
    if (!use_pde(de))
        return -EIO;
    // Only the setting up of the mapping is counted in in_use, not the time it exists.
    int ret = de->ops && de->ops->proc_mmap ? de->ops->proc_mmap(f, vma) : -EIO;
    unuse_pde(de);
    return ret;
}

// Shared by all regular entries, whatever their kind. Calls pass through these wrappers instead of
// going straight to the entry's ops, because the wrappers hold off removal while an operation
// runs.
const file_ops_table proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .read_iter = proc_reg_read_iter,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
};

} // namespace

extern "C" {

// Has a dentry dropped from the cache when its last user goes, so a name is looked up in the tree
// again and a removed entry does not linger.
const dentry_ops_table proc_misc_dentry_ops = {
    .delete_ = always_delete_dentry,
};

int proc_check_name(const char *name, unsigned int len)
{
    // A name is one component: it may not be empty or contain a slash. len counts without the
    // terminating zero, though the warning prints the whole string.
    if (!len || memchr(name, '/', len)) {
        printk(KERN_WARNING "name '%s'\n", name);
        return -EINVAL;
    }
    if (len > PROC_NAME_MAX) {
        printk(KERN_WARNING "name len %u\n", len);
        return -ENAMETOOLONG;
    }
    // The dots are produced by the directory listing itself, so entries with these names would
    // clash with them.
    if (len == 1 && name[0] == '.') {
        printk(KERN_WARNING "name '.'\n");
        return -EINVAL;
    }
    if (len == 2 && name[0] == '.' && name[1] == '.') {
        printk(KERN_WARNING "name '..'\n");
        return -EINVAL;
    }
    return 0;
}

// Relaxed order is enough, as the caller already has a reference or holds the lock that keeps the
// entry linked.
void pde_get(proc_dir_entry *de) { __atomic_fetch_add(&de->refcnt, 1, __ATOMIC_RELAXED); }

void pde_put(proc_dir_entry *de)
{
    if (de == &proc_root || de == &proc_net)
        return;
    // Release order publishes this holder's writes, and acquire order lets the one that reaches 0
    // see them all before it frees the entry.
    if (__atomic_sub_fetch(&de->refcnt, 1, __ATOMIC_ACQ_REL) == 0)
        pde_free(de);
}

bool use_pde(proc_dir_entry *de)
{
    spin_lock(&proc_subdir_lock);
    // The test and the increment share one hold of the lock. Otherwise a removal could see in_use
    // at 0 between them and go on while the caller enters.
    bool ok = !de->removing;
    if (ok)
        de->in_use++;
    spin_unlock(&proc_subdir_lock);
    return ok;
}

void unuse_pde(proc_dir_entry *de)
{
    spin_lock(&proc_subdir_lock);
    // Only the last user to leave during a removal wakes the waiter; without a removal nobody is
    // waiting on drain.
    bool wake = --de->in_use == 0 && de->removing;
    spin_unlock(&proc_subdir_lock);
    if (wake)
        wake_up_all(&de->drain);
}

// Caller holds no lock; the entry returned is in the tree (no reference:
// callers use it under the tree's stability at registration or take one).
proc_dir_entry *pde_lookup_child(proc_dir_entry *dir, const char *name, unsigned int len)
{
    proc_dir_entry *c, *found = nullptr;
    spin_lock(&proc_subdir_lock);
    list_for_each_entry(c, &dir->subdir, sibling)
        if (c->namelen == len && !memcmp(c->name, name, len)) {
            found = c;
            break;
        }
    spin_unlock(&proc_subdir_lock);
    return found;
}

inode *proc_get_inode(super_block *sb, proc_dir_entry *de)
{
    inode *i = proc_new_inode(sb, de->mode);
    if (!i)
        return nullptr;
    // The inode owns this reference, separate from the one its creator holds during the lookup.
    pde_get(de);
    PROC_I(i)->pde = de;
    // Copies of the entry's values at this moment. A later proc_set_size does not reach inodes
    // that already exist.
    i->i_ino = de->low_ino;
    i->i_uid = de->uid;
    i->i_gid = de->gid;
    i->i_size = de->size;
    set_nlink(i, de->nlink);
    if (S_ISDIR(de->mode)) {
        // An entry may bring its own directory operations; the defaults list and look up the
        // registered children.
        i->i_op = de->iops ? de->iops : &proc_dir_inode_operations;
        i->i_fop = de->fops ? de->fops : &proc_dir_operations;
    } else if (S_ISLNK(de->mode)) {
        i->i_op = &proc_link_inode_operations;
        // For a symlink the size is the length of its target, and it replaces the value set above.
        i->i_size = de->link ? (loff_t_k)strlen(de->link) : 0;
    } else if (S_ISREG(de->mode)) {
        i->i_fop = &proc_reg_file_ops;
    }
    return i;
}

dentry *proc_lookup_de(inode *dir, dentry *d, proc_dir_entry *de)
{
    proc_dir_entry *c, *found = nullptr;
    spin_lock(&proc_subdir_lock);
    list_for_each_entry(c, &de->subdir, sibling)
        if (c->namelen == d->d_name.len && !memcmp(c->name, d->d_name.name, c->namelen)) {
            found = c;
            // Taken before the lock is dropped; after that a removal could free the entry under
            // this function.
            pde_get(found);
            break;
        }
    spin_unlock(&proc_subdir_lock);
    if (!found)
        return (dentry *)ERR_PTR(-ENOENT);
    inode *i = proc_get_inode(dir->i_sb, found);
    // Ends the lookup's own hold. The inode, if there is one, has its own by now, so this is right
    // on both paths.
    pde_put(found);
    if (!i)
        return (dentry *)ERR_PTR(-ENOMEM);
    // Below a /proc/<pid>/net directory: the same network name space.
    if (dir->i_private && proc_pid_hooks_installed && proc_pid_hooks_installed->hold_net) {
        // The hold is taken before the pointer is stored, so the inode does not carry a name space
        // that nobody holds for it.
        proc_pid_hooks_installed->hold_net(dir->i_private);
        i->i_private = dir->i_private;
    }
    // Set before d_add makes the dentry visible to others. The null result then says that d itself
    // was used.
    d_set_d_op(d, &proc_misc_dentry_ops);
    d_add(d, i);
    return nullptr;
}

// Positions: 0 ".", 1 "..", then from `first` the n-th child.
int proc_readdir_de(file *f, dir_context *ctx, proc_dir_entry *de, loff_t_k first)
{
    // False means the buffer is full already, and the listing resumes at the same position next
    // time.
    if (!dir_emit_dots(f, ctx))
        return 0;
    for (;;) {
        // Counts from the head for each entry, so no pointer into the list is kept while the lock
        // is released. With first 2 and position 4 the third child is found.
        loff_t_k n = first;
        proc_dir_entry *c, *found = nullptr;
        spin_lock(&proc_subdir_lock);
        list_for_each_entry(c, &de->subdir, sibling)
            if (n++ == ctx->pos) {
                found = c;
                pde_get(found);
                break;
            }
        spin_unlock(&proc_subdir_lock);
        if (!found)
            return 1; // the end of the registered entries
        // Called without the lock, as copying to the user may sleep; the reference keeps name and
        // mode valid. The shift yields the directory entry type: 040000 for a directory becomes 4,
        // 0100000 for a regular file becomes 8.
        bool go = ctx->actor(ctx, found->name, (int)found->namelen, ctx->pos, found->low_ino,
                             (unsigned int)((found->mode >> 12) & 15));
        pde_put(found);
        if (!go)
            return 0;
        // Advanced only after the entry was accepted, so one that did not fit is offered again by
        // the next call.
        ctx->pos++;
    }
}

proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops,
                                 void *data)
{
    // Type bits may be left out, but if given they must say regular file; directories and symlinks
    // have creators of their own.
    if (!ops || ((mode & S_IFMT) && !S_ISREG(mode)))
        return nullptr;
    proc_dir_entry *de = create_file(name, mode, parent, data);
    if (!de)
        return nullptr;
    de->ops = ops;
    if (ops->proc_flags & PROC_ENTRY_PERMANENT)
        de->flags |= PROC_ENTRY_PERMANENT;
    return finish(de);
}

proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops)
{
    return proc_create_data(name, mode, parent, ops, nullptr);
}

proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size, void *data)
{
    if (!ops)
        return nullptr;
    proc_dir_entry *de = create_file(name, mode, parent, data);
    if (!de)
        return nullptr;
    de->seq_ops = ops;
    // Nonzero makes each open allocate a private state of this size; zero makes the open pass data
    // to the iterator instead.
    de->state_size = state_size;
    return finish(de);
}

proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *m, void *v), void *data)
{
    if (!show)
        return nullptr;
    proc_dir_entry *de = create_file(name, mode, parent, data);
    if (!de)
        return nullptr;
    // The choice of single_show is what makes open use single_open, which gets data as the private
    // value.
    de->single_show = show;
    return finish(de);
}

proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent)
{
    proc_dir_entry *p = parent;
    // Masking keeps a caller's type bits from mixing with S_IFDIR, and no permission bits at all
    // means 0555. A directory starts with two links, its name and its own dot.
    proc_dir_entry *de = proc_create_entry(&p, name, S_IFDIR | (mode & PROC_MODE_BITS ? mode & PROC_MODE_BITS : 0555), 2);
    if (!de)
        return nullptr;
    return proc_register(p, de);
}

// The mode of 0 selects the default permissions.
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent) { return proc_mkdir_mode(name, 0, parent); }

proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest)
{
    if (!dest)
        return nullptr;
    proc_dir_entry *p = parent;
    proc_dir_entry *de = proc_create_entry(&p, name, S_IFLNK | 0777, 1);
    if (!de)
        return nullptr;
    // Copied, so the caller's string need not outlive this call.
    de->link = kstrdup(dest, GFP_KERNEL);
    if (!de->link) {
        // The entry was not registered yet, so it is freed directly and not through proc_remove.
        pde_free(de);
        return nullptr;
    }
    de->size = (loff_t_k)strlen(dest);
    return proc_register(p, de);
}

void proc_set_size(proc_dir_entry *de, loff_t_k size) { de->size = size; }

void proc_remove(proc_dir_entry *de)
{
    if (!de || de == &proc_root || de == &proc_net)
        return;
    spin_lock(&proc_subdir_lock);
    proc_dir_entry *parent = de->parent;
    // Only the caller that finds the entry linked and unlinks it goes on to tear it down. The link
    // count of the parent is corrected under the same hold of the lock.
    bool linked = !list_empty(&de->sibling);
    if (linked) {
        list_del_init(&de->sibling);
        if (S_ISDIR(de->mode) && parent)
            parent->nlink--;
    }
    spin_unlock(&proc_subdir_lock);
    // Outside the lock, because it takes the lock itself and may sleep until the entry's users
    // have left. It must not be called from inside the entry's own operations, which would wait
    // for themselves.
    if (linked)
        remove_subtree(de);
}

void remove_proc_entry(const char *name, proc_dir_entry *parent)
{
    const char *fn = nullptr;
    // Resolves the path just as creation does, so the same name and parent lead to the same entry.
    proc_dir_entry *dir = walk_parent(name, parent, &fn);
    if (!dir)
        return;
    proc_dir_entry *de = pde_lookup_child(dir, fn, (unsigned int)strlen(fn));
    if (!de) {
        printk(KERN_WARNING "name '%s'\n", name);
        return;
    }
    proc_remove(de);
}

void *pde_data(const inode *ino)
{
    proc_dir_entry *de = PDE(ino);
    // Returns the pointer given at creation. For seq_file entries with a private state this is how
    // the callbacks reach it.
    return de ? de->data : nullptr;
}

} // extern "C"
