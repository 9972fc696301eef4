// Mounts: the tree of mounts of a name space, new, bind and move mounts,
// unmounting with the propagation of both to peers and slaves, mount name
// spaces (the first one on "rootfs", copies for clone and unshare), and
// the lines of the mount tables.
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs_context.h>
#include <kavro/fsnotify.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/mount.h>
#include <kavro/nsfs.h>
#include <kavro/page.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/fcntl.h>
#include <uapi/kavro/mount.h>

#include "internal.h"

extern "C" {
unsigned int sysctl_mount_max = 100000;
}

namespace {

// One lock for the tree and the hash; the walk takes it only briefly.
DEFINE_SPINLOCK(mount_lock);
// Serialises changes of the tree (mount, move, umount).
DEFINE_MUTEX(namespace_sem);
hlist_head *mount_hashtable;
unsigned int m_hash_shift;
int next_mnt_id = 1;
mnt_namespace *init_ns;
// Mount name spaces in creation order, and their inode numbers.
u64 next_ns_seq = 1;

hlist_head *m_hash(vfsmount *mnt, dentry *d)
{
    unsigned long tmp = ((uintptr_t)mnt / 16) + ((uintptr_t)d / 16);
    tmp = tmp + (tmp >> (32 - m_hash_shift));
    return mount_hashtable + (((u32)tmp * 0x9e370001u) >> (32 - m_hash_shift));
}

mount *alloc_vfsmnt(const char *name)
{
    mount *m = (mount *)kzalloc(sizeof *m, GFP_KERNEL);
    if (!m)
        return nullptr;
    if (name) {
        m->mnt_devname = kstrdup(name, GFP_KERNEL);
        if (!m->mnt_devname) {
            kfree(m);
            return nullptr;
        }
    }
    m->mnt_id = __atomic_fetch_add(&next_mnt_id, 1, __ATOMIC_RELAXED);
    m->mnt_count = 1;
    INIT_HLIST_NODE(&m->mnt_hash);
    INIT_LIST_HEAD(&m->mnt_mounts);
    INIT_LIST_HEAD(&m->mnt_child);
    INIT_LIST_HEAD(&m->mnt_instance);
    INIT_LIST_HEAD(&m->mnt_list);
    INIT_LIST_HEAD(&m->mnt_share);
    INIT_LIST_HEAD(&m->mnt_slave_list);
    INIT_LIST_HEAD(&m->mnt_slave);
    m->mnt_parent = m;
    return m;
}

void free_vfsmnt(mount *m)
{
    kfree(m->mnt_devname);
    kfree(m);
}

bool mnt_has_parent(const mount *m) { return m != m->mnt_parent; }

void umount_tree(mount *m);

void bump_seq() { __atomic_add_fetch(&vfs_mount_seq, 1, __ATOMIC_ACQ_REL); }

// Hangs m below parent at dentry mp (the tree holds references on both).
void attach_mnt(mount *m, mount *parent, dentry *mp)
{
    mntget(&parent->mnt);
    dget(mp);
    // The dentry's flags word is the dentry cache's: its lock first.
    dcache_tree_lock();
    spin_lock(&mount_lock);
    m->mnt_parent = parent;
    m->mnt_mountpoint = mp;
    hlist_add_head(&m->mnt_hash, m_hash(&parent->mnt, mp));
    list_add_tail(&m->mnt_child, &parent->mnt_mounts);
    mp->d_mounted++;
    mp->d_flags |= DCACHE_MOUNTED;
    spin_unlock(&mount_lock);
    dcache_tree_unlock();
    bump_seq();
}

// Unhooks m from its parent; the references of the old place go to `old`.
void detach_mnt(mount *m, path *old)
{
    dcache_tree_lock();
    spin_lock(&mount_lock);
    old->dentry = m->mnt_mountpoint;
    old->mnt = &m->mnt_parent->mnt;
    dentry *mp = m->mnt_mountpoint;
    if (--mp->d_mounted == 0)
        mp->d_flags &= ~DCACHE_MOUNTED;
    m->mnt_parent = m;
    m->mnt_mountpoint = m->mnt.mnt_root;
    list_del_init(&m->mnt_child);
    hlist_del_init(&m->mnt_hash);
    spin_unlock(&mount_lock);
    dcache_tree_unlock();
    bump_seq();
}

void ns_add(mnt_namespace *ns, mount *m)
{
    m->mnt_ns = ns;
    list_add_tail(&m->mnt_list, &ns->list);
    ns->mounts++;
}

void ns_del(mount *m)
{
    if (m->mnt_ns) {
        m->mnt_ns->mounts--;
        list_del_init(&m->mnt_list);
        m->mnt_ns = nullptr;
    }
}

int mnt_flags_from(unsigned long flags)
{
    int mnt_flags = 0;
    if (flags & MS_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNT_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (flags & MS_NOATIME)
        mnt_flags |= MNT_NOATIME;
    if (flags & MS_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    if (flags & MS_RDONLY)
        mnt_flags |= MNT_READONLY;
    if (flags & MS_NOSYMFOLLOW)
        mnt_flags |= MNT_NOSYMFOLLOW;
    // Relative access times unless no or strict ones are asked for; strict
    // ones win over the other two.
    if (!(flags & MS_NOATIME))
        mnt_flags |= MNT_RELATIME;
    if (flags & MS_STRICTATIME)
        mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
    return mnt_flags;
}

mount *clone_mnt(mount *old, dentry *root)
{
    mount *m = alloc_vfsmnt(old->mnt_devname);
    if (!m)
        return (mount *)ERR_PTR(-ENOMEM);
    super_block *sb = old->mnt.mnt_sb;
    down_write(&sb->s_umount);
    sb->s_active++;
    up_write(&sb->s_umount);
    // The propagation type is the caller's to give.
    m->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_LOCKED | MNT_UMOUNT | MNT_SHARED | MNT_UNBINDABLE | MNT_INTERNAL);
    m->mnt.mnt_sb = sb;
    m->mnt.mnt_root = dget(root);
    m->mnt_mountpoint = m->mnt.mnt_root;
    spin_lock(&mount_lock);
    list_add_tail(&m->mnt_instance, &sb->s_mounts);
    spin_unlock(&mount_lock);
    return m;
}

// Mandatory locks are not built: the option is accepted and ignored.
void warn_mandlock()
{
    printk(KERN_WARNING "=======================================================\n");
    printk(KERN_WARNING "WARNING: the mand mount option has been deprecated; it\n");
    printk(KERN_WARNING "         is ignored. Remove it from the mount to\n");
    printk(KERN_WARNING "         silence this warning.\n");
    printk(KERN_WARNING "=======================================================\n");
}

int check_mnt_count(mnt_namespace *ns, unsigned int more)
{
    if (ns && ns->mounts + more > sysctl_mount_max)
        return -ENOSPC;
    return 0;
}

// Visits m and every mount below it (children before their own children
// are listed; the visitor may not change the tree).
template <typename F> void for_each_in_tree(mount *m, F fn)
{
    fn(m);
    mount *child;
    list_for_each_entry(child, &m->mnt_mounts, mnt_child)
        for_each_in_tree(child, fn);
}

unsigned int tree_size(mount *m)
{
    unsigned int n = 0;
    for_each_in_tree(m, [&](mount *) { n++; });
    return n;
}

bool is_shared(const mount *m) { return m->mnt.mnt_flags & MNT_SHARED; }

// How a tree is copied: with its submounts, with the unbindable ones
// (and their flag), as peers of the originals or as their slaves.
enum { CL_RECURSE = 1, CL_ALL = 2, CL_PEER = 4, CL_SLAVE = 8 };

mount *clone_mnt_as(mount *old, dentry *root, int flags)
{
    mount *m = clone_mnt(old, root);
    if (IS_ERR(m))
        return m;
    if (flags & CL_ALL)
        m->mnt.mnt_flags |= old->mnt.mnt_flags & MNT_UNBINDABLE;
    if (flags & CL_SLAVE)
        mnt_copy_propagation(m, old, true);
    else if (flags & CL_PEER)
        mnt_copy_propagation(m, old, false);
    return m;
}

// Copies the mount (and with CL_RECURSE the mounts below `root` in it):
// the whole copy, or an error and nothing.
mount *copy_tree(mount *src, dentry *root, int flags)
{
    mount *top = clone_mnt_as(src, root, flags);
    if (IS_ERR(top) || !(flags & CL_RECURSE))
        return top;
    mount *child;
    list_for_each_entry(child, &src->mnt_mounts, mnt_child) {
        if (!is_subdir(child->mnt_mountpoint, root))
            continue;
        if ((child->mnt.mnt_flags & MNT_UNBINDABLE) && !(flags & CL_ALL))
            continue;
        mount *c = copy_tree(child, child->mnt.mnt_root, flags);
        if (IS_ERR(c)) {
            umount_tree(top);
            return c;
        }
        attach_mnt(c, top, child->mnt_mountpoint);
    }
    return top;
}

// Whether a propagation target receives a copy of a mount made at mp: it
// is in a name space of its own (not a detached tree's) and sees mp.
bool gets_copy(const mount *d, dentry *mp)
{
    return d->mnt_ns && !d->mnt_ns->anon && is_subdir(mp, d->mnt.mnt_root);
}

// Whether the copies of a tree of `size` mounts that the n targets would
// receive keep each name space within the mount limit, counting `extra`
// mounts still to join parent's name space with the tree itself: 0 or
// -ENOSPC (-ENOMEM without memory for the count).
int check_propagated_count(mount *parent, dentry *mp, const mnt_prop_target *t, int n, unsigned int size,
                           unsigned int extra)
{
    struct ns_count {
        mnt_namespace *ns;
        u64 more;
    };
    ns_count *c = (ns_count *)kcalloc((size_t)n + 1, sizeof(ns_count), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    int used = 0;
    auto add = [&](mnt_namespace *ns, u64 more) {
        int k = 0;
        while (k < used && c[k].ns != ns)
            k++;
        if (k == used)
            c[used++] = {ns, 0};
        c[k].more += more;
    };
    if (parent->mnt_ns)
        add(parent->mnt_ns, extra);
    for (int i = 0; i < n; i++)
        if (gets_copy(t[i].dest, mp))
            add(t[i].dest->mnt_ns, size);
    int err = 0;
    for (int k = 0; k < used && !err; k++)
        if ((u64)c[k].ns->mounts + c[k].more > sysctl_mount_max)
            err = -ENOSPC;
    kfree(c);
    return err;
}

// A mount made on parent at mp reaches parent's peers and slaves: each
// that sees mp gets a copy of the tree, a peer of the copy its source got
// (or of the tree), or a slave of it. All or nothing: when the copies
// would take a name space past the mount limit (with `extra` mounts of
// the tree still to join parent's) nothing is made and the error is
// -ENOSPC; when a copy cannot be made, those made so far go again and the
// error is returned. With `beneath` each copy goes under what its place
// already holds, which then sits on the copy's root.
int propagate_mount(mount *parent, dentry *mp, mount *tree, bool beneath, unsigned int extra)
{
    int n = 0;
    mnt_prop_target *t = propagation_list(parent, &n);
    if (!t)
        return n;
    unsigned int size = tree_size(tree);
    int err = check_propagated_count(parent, mp, t, n, size, extra);
    mount **copies = nullptr;
    if (!err && n) {
        copies = (mount **)kcalloc((size_t)n, sizeof(mount *), GFP_KERNEL);
        if (!copies)
            err = -ENOMEM;
    }
    for (int i = 0; i < n && !err; i++) {
        mount *d = t[i].dest;
        if (!gets_copy(d, mp))
            continue;
        mount *src = tree;
        for (int j = 0; j < i; j++)
            if (t[j].dest == t[i].from && copies[j])
                src = copies[j];
        mount *c = copy_tree(src, src->mnt.mnt_root, CL_RECURSE | (t[i].slave ? CL_SLAVE : CL_PEER));
        if (IS_ERR(c)) {
            err = (int)PTR_ERR(c);
            break;
        }
        // A slave that is shared itself passes the copy on to its own group.
        if (t[i].slave && is_shared(d)) {
            err = invent_group_ids(c);
            if (err) {
                umount_tree(c);
                break;
            }
        }
        attach_mnt(c, d, mp);
        for_each_in_tree(c, [&](mount *x) { ns_add(d->mnt_ns, x); });
        copies[i] = c;
    }
    // The copies hang on mounts that were there before (or on the tree):
    // none holds another, so any order takes them all down.
    if (err && copies)
        for (int i = n - 1; i >= 0; i--)
            if (copies[i])
                umount_tree(copies[i]);
    for (int i = 0; beneath && !err && i < n; i++) {
        mount *c = copies[i], *q, *over = nullptr;
        if (!c)
            continue;
        list_for_each_entry(q, &t[i].dest->mnt_mounts, mnt_child) if (q != c && q->mnt_mountpoint == mp) over = q;
        if (over) {
            path old;
            detach_mnt(over, &old);
            attach_mnt(over, c, c->mnt.mnt_root);
            path_put(&old);
        }
    }
    kfree(copies);
    kfree(t);
    return err;
}

// The copies of m that its parent's peers and slaves hold at the same
// place (the topmost of each), to go with m: those with mounts of their
// own only when detaching. The array is the caller's to kfree.
mount **propagated_copies(mount *m, bool detach, int *count)
{
    *count = 0;
    if (!mnt_has_parent(m))
        return nullptr;
    mount *parent = m->mnt_parent;
    int n = 0, k = 0;
    mnt_prop_target *t = propagation_list(parent, &n);
    mount **out = t && n ? (mount **)kmalloc((size_t)n * sizeof(mount *), GFP_KERNEL) : nullptr;
    if (!out)
        n = 0;
    for (int i = 0; i < n; i++) {
        mount *c, *found = nullptr;
        list_for_each_entry(c, &t[i].dest->mnt_mounts, mnt_child)
            if (c != m && c->mnt_mountpoint == m->mnt_mountpoint && c->mnt.mnt_sb == m->mnt.mnt_sb &&
                c->mnt.mnt_root == m->mnt.mnt_root)
                found = c;
        if (!found || (!detach && !list_empty(&found->mnt_mounts)))
            continue;
        bool dup = false;
        for (int j = 0; j < k; j++)
            dup |= out[j] == found;
        if (!dup)
            out[k++] = found;
    }
    kfree(t);
    *count = k;
    return out;
}

// Attaches the tree rooted at m (not yet in a name space) at path, and
// copies of it wherever the place propagates to. On failure nothing is
// attached; m may have been given peer groups, which the caller's
// umount_tree drops with it.
int graft_tree(mount *m, const path *p)
{
    mount *parent = real_mount(p->mnt);
    mnt_namespace *ns = parent->mnt_ns;
    if (!ns)
        return -EINVAL;
    int err = check_mnt_count(ns, tree_size(m));
    if (err)
        return err;
    // Below a shared mount a new tree is shared too.
    if (is_shared(parent)) {
        err = invent_group_ids(m);
        if (err)
            return err;
    }
    attach_mnt(m, parent, p->dentry);
    for_each_in_tree(m, [&](mount *c) { ns_add(ns, c); });
    err = propagate_mount(parent, p->dentry, m, false, 0);
    if (err) {
        for_each_in_tree(m, [&](mount *c) { ns_del(c); });
        path old;
        detach_mnt(m, &old);
        path_put(&old);
    }
    return err;
}

bool check_mnt(mount *m) { return m->mnt_ns && m->mnt_ns == current_mnt_ns(); }

// The name-space file system's mounts may be bound from: their files keep
// name spaces alive.
bool is_nsfs_file(const path *p) { return p->mnt->mnt_sb->s_magic == NSFS_MAGIC; }

int do_loopback(const path *p, const char *old_name, bool recurse)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    path old;
    int err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old);
    if (err)
        return err;
    mutex_lock(&namespace_sem);
    mount *om = real_mount(old.mnt);
    err = -EINVAL;
    bool ns_file = is_nsfs_file(&old);
    if (ns_file && !nsfs_bind_ok(old.dentry)) {
        // A mount name space's file bound into that name space (or an
        // older one) could keep it alive by itself.
    } else if ((check_mnt(om) || ns_file) && check_mnt(real_mount(p->mnt)) &&
               !(om->mnt.mnt_flags & MNT_UNBINDABLE) && !d_is_dir(old.dentry) == !d_is_dir(p->dentry)) {
        mount *m = copy_tree(om, old.dentry, (recurse ? CL_RECURSE : 0) | (ns_file ? 0 : CL_PEER));
        err = IS_ERR(m) ? (int)PTR_ERR(m) : graft_tree(m, p);
        if (err && !IS_ERR(m))
            umount_tree(m);
    }
    mutex_unlock(&namespace_sem);
    path_put(&old);
    return err;
}

bool is_ancestor_mnt(mount *a, mount *m)
{
    for (;;) {
        if (m == a)
            return true;
        if (!mnt_has_parent(m))
            return false;
        m = m->mnt_parent;
    }
}

bool is_anon_ns(const mnt_namespace *ns) { return ns && ns->anon; }

// A detached tree gets a name space of its own, so that the tree can be
// told apart from an unmounted mount and attached later as a whole.
mnt_namespace *alloc_anon_ns(mount *root)
{
    mnt_namespace *ns = (mnt_namespace *)kzalloc(sizeof *ns, GFP_KERNEL);
    if (!ns)
        return nullptr;
    ns->count = 1;
    ns->anon = true;
    INIT_LIST_HEAD(&ns->list);
    ns->root = root;
    for_each_in_tree(root, [&](mount *m) { ns_add(ns, m); });
    return ns;
}

// Whether a mount made at mp on `from` would reach `to` and land on its
// root, a copy covering the whole of `to`.
bool propagation_would_overmount(const mount *from, const mount *to, const dentry *mp)
{
    return is_shared(from) && to->mnt.mnt_root == mp && mnt_receives_from(to, from);
}

bool path_overmounted(const path *p)
{
    vfsmount *over = lookup_mnt(p);
    mntput(over);
    return over;
}

// The rules of a move beneath `to`, the topmost mount at its place: it
// must be a mount's root with a parent, neither the caller's root nor
// the mount on the name space's first one (a pivot_root of "." onto
// itself does that), nor above `from`; `from` must not be covered; and
// the place must not propagate so that a copy would cover `to` or
// `from` whole.
int can_move_mount_beneath(const path *from, const path *to)
{
    mount *mfrom = real_mount(from->mnt), *mto = real_mount(to->mnt);
    mount *parent = mto->mnt_parent;
    if (!mnt_has_parent(mto) || to->dentry != to->mnt->mnt_root || (mto->mnt.mnt_flags & MNT_LOCKED))
        return -EINVAL;
    if (path_overmounted(from))
        return -EINVAL;
    path root;
    get_fs_root(current_fs(), &root);
    bool is_root = root.mnt == to->mnt;
    path_put(&root);
    if (is_root || parent == current_mnt_ns()->root)
        return -EINVAL;
    for (mount *p = mfrom; mnt_has_parent(p); p = p->mnt_parent)
        if (p == mto)
            return -EINVAL;
    const dentry *mp = mto->mnt_mountpoint;
    if (propagation_would_overmount(parent, mto, mp))
        return -EINVAL;
    if (check_mnt(mfrom) && propagation_would_overmount(parent, mfrom, mp))
        return -EINVAL;
    return 0;
}

// Moves the mount at `from` (the root of a mount, attached in the caller's
// name space or the root of a detached tree) onto `to`; with `beneath`,
// in place of the topmost mount at `to`, which then sits on the moved
// mount's root.
int do_move_mount(const path *from, const path *to, bool beneath)
{
    mutex_lock(&namespace_sem);
    mount *m = real_mount(from->mnt);
    mount *target = real_mount(to->mnt);
    mount *top = nullptr;
    dentry *mp = to->dentry;
    mnt_namespace *ns = m->mnt_ns;
    bool attached = mnt_has_parent(m);
    bool unbindable = false;
    int err = -EINVAL;
    if (!check_mnt(target) || !ns)
        goto out;
    if (attached ? !check_mnt(m) : (!is_anon_ns(ns) || ns->root != m))
        goto out;
    if (m->mnt.mnt_flags & MNT_LOCKED)
        goto out;
    if (from->dentry != from->mnt->mnt_root)
        goto out;
    if (!d_is_dir(to->dentry) != !d_is_dir(from->dentry))
        goto out;
    // A mount whose parent shares its events would leave copies behind.
    if (attached && is_shared(m->mnt_parent))
        goto out;
    if (beneath) {
        err = can_move_mount_beneath(from, to);
        if (err)
            goto out;
        err = -EINVAL;
        top = target;
        mp = top->mnt_mountpoint;
        target = top->mnt_parent;
    }
    // A shared place takes no tree with an unbindable mount in it.
    for_each_in_tree(m, [&](mount *c) { unbindable |= c->mnt.mnt_flags & MNT_UNBINDABLE; });
    if (is_shared(target) && unbindable)
        goto out;
    err = -ELOOP;
    if (attached && is_ancestor_mnt(m, target))
        goto out;
    if (!attached) {
        err = check_mnt_count(target->mnt_ns, ns->mounts);
        if (err)
            goto out;
    }
    // A shared place passes the tree on to its peers and slaves: the tree
    // joins peer groups first; on failure the ones it did not have go.
    if (is_shared(target)) {
        unsigned int size = tree_size(m), k = 0;
        mount **fresh = (mount **)kmalloc(size * sizeof(mount *), GFP_KERNEL);
        err = -ENOMEM;
        if (!fresh)
            goto out;
        for_each_in_tree(m, [&](mount *c) {
            if (!is_shared(c))
                fresh[k++] = c;
        });
        err = invent_group_ids(m);
        if (!err)
            err = propagate_mount(target, mp, m, beneath, attached ? 0 : size);
        if (err)
            for (unsigned int i = 0; i < k; i++)
                if (is_shared(fresh[i]))
                    mnt_release_group(fresh[i]);
        kfree(fresh);
        if (err)
            goto out;
    }
    {
        path oldplace = {}, topplace = {};
        if (attached) {
            detach_mnt(m, &oldplace);
        } else {
            // The detached tree joins the caller's name space; its own goes.
            for_each_in_tree(m, [&](mount *c) { ns_del(c); });
            kfree(ns);
        }
        if (top)
            detach_mnt(top, &topplace);
        // An attached mount keeps its name space: only its place changes.
        attach_mnt(m, target, mp);
        if (!attached)
            for_each_in_tree(m, [&](mount *c) { ns_add(target->mnt_ns, c); });
        if (top)
            attach_mnt(top, m, m->mnt.mnt_root);
        if (oldplace.mnt)
            path_put(&oldplace);
        if (topplace.mnt)
            path_put(&topplace);
        err = 0;
    }
out:
    mutex_unlock(&namespace_sem);
    return err;
}

// Gives the private mount at `to` the peer group and master of the mount
// at `from`: both mounted roots of one file system, `to`'s root inside
// `from`'s, `from` shared or a slave.
int do_set_group(const path *from, const path *to)
{
    mutex_lock(&namespace_sem);
    mount *f = real_mount(from->mnt), *t = real_mount(to->mnt);
    int err = -EINVAL;
    if (f->mnt_ns && t->mnt_ns && from->dentry == from->mnt->mnt_root && to->dentry == to->mnt->mnt_root &&
        f->mnt.mnt_sb == t->mnt.mnt_sb && is_subdir(t->mnt.mnt_root, f->mnt.mnt_root) && !is_shared(t) &&
        !t->mnt_master && (is_shared(f) || f->mnt_master)) {
        if (is_shared(f))
            t->mnt.mnt_flags &= ~MNT_UNBINDABLE;
        mnt_copy_propagation(t, f, false);
        err = 0;
    }
    mutex_unlock(&namespace_sem);
    return err;
}

int do_move_mount_old(const path *p, const char *old_name)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    path old;
    int err = kern_path(old_name, LOOKUP_FOLLOW, &old);
    if (err)
        return err;
    // mount(2) moves only attached mounts.
    err = mnt_has_parent(real_mount(old.mnt)) ? do_move_mount(&old, p, false) : -EINVAL;
    path_put(&old);
    return err;
}

// A writable file system whose times end within this many seconds (30
// years) is named once per super block at its mount or remount.
#define TS_EXPIRY_HORIZON (30ll * 365 * 24 * 3600)

void mnt_warn_timestamp_expiry(const path *mountpoint, vfsmount *mnt, bool remount)
{
    super_block *sb = mnt->mnt_sb;
    if ((sb->s_flags & SB_RDONLY) || (mnt->mnt_flags & MNT_READONLY) || (sb->s_iflags & SB_I_TS_EXPIRY_WARNED))
        return;
    if (ktime_get_real_seconds() + TS_EXPIRY_HORIZON <= sb->s_time_max)
        return;
    char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    char *where = buf ? d_path(mountpoint, buf, PATH_MAX) : nullptr;
    // The date of the latest time, as "%ptTd" writes it.
    tm_k tm;
    time64_to_tm(sb->s_time_max, 0, &tm);
    printk(KERN_WARNING "%s filesystem being %s at %s supports timestamps until %04ld-%02d-%02d (0x%llx)\n",
           sb->s_type->name, remount ? "remounted" : "mounted", where && !IS_ERR(where) ? where : "(unknown)",
           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, (unsigned long long)sb->s_time_max);
    kfree(buf);
    sb->s_iflags |= SB_I_TS_EXPIRY_WARNED;
}

int do_new_mount(const path *p, const char *fstype, unsigned long sb_flags, int mnt_flags, const char *name,
                 void *data)
{
    if (!fstype)
        return -EINVAL;
    fs_type_record *type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;
    fs_context *fc = fs_context_for_mount(type, (unsigned int)sb_flags);
    put_filesystem(type);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);
    int err = 0;
    if (name)
        err = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!err)
        err = parse_monolithic_mount_data(fc, data);
    if (!err)
        err = vfs_get_tree(fc);
    if (!err) {
        vfsmount *mnt = fc_mount(fc);
        if (IS_ERR(mnt)) {
            err = (int)PTR_ERR(mnt);
        } else {
            mnt->mnt_flags = mnt_flags;
            mutex_lock(&namespace_sem);
            mount *target = real_mount(p->mnt);
            err = check_mnt(target) ? graft_tree(real_mount(mnt), p) : -EINVAL;
            // The mount goes with whatever peer group it was given.
            if (err)
                umount_tree(real_mount(mnt));
            mutex_unlock(&namespace_sem);
            if (!err)
                mnt_warn_timestamp_expiry(p, mnt, false);
        }
    }
    put_fs_context(fc);
    return err;
}

// Gives the mount at p (and with `recurse` every mount below it) the
// propagation type `type`, exactly one of the four.
int do_change_type(const path *p, unsigned long type, bool recurse)
{
    if (p->dentry != p->mnt->mnt_root || (type & (type - 1)))
        return -EINVAL;
    mutex_lock(&namespace_sem);
    mount *m = real_mount(p->mnt);
    int err = -EINVAL;
    if (check_mnt(m) || is_anon_ns(m->mnt_ns)) {
        err = 0;
        // The group ids first, so that a failure changes nothing.
        if (type == MS_SHARED)
            err = recurse ? invent_group_ids(m) : change_mnt_propagation(m, type);
        if (!err) {
            if (recurse)
                for_each_in_tree(m, [&](mount *c) { change_mnt_propagation(c, type); });
            else
                change_mnt_propagation(m, type);
            bump_seq();
        }
    }
    mutex_unlock(&namespace_sem);
    return err;
}

int do_remount(const path *p, unsigned long ms_flags, unsigned long sb_flags, int mnt_flags, void *data)
{
    mount *m = real_mount(p->mnt);
    if (p->dentry != p->mnt->mnt_root)
        return -EINVAL;
    if (!check_mnt(m))
        return -EINVAL;
    if (ms_flags & MS_BIND) {
        // Only the per-mount flags change.
        m->mnt.mnt_flags = mnt_flags;
        return 0;
    }
    fs_context *fc = fs_context_for_reconfigure(p->dentry, (unsigned int)sb_flags, MS_RDONLY);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);
    int err = parse_monolithic_mount_data(fc, data);
    if (!err) {
        super_block *sb = p->dentry->d_sb;
        down_write(&sb->s_umount);
        err = reconfigure_super(fc);
        if (!err)
            m->mnt.mnt_flags = mnt_flags;
        up_write(&sb->s_umount);
        if (!err)
            mnt_warn_timestamp_expiry(p, &m->mnt, true);
    }
    put_fs_context(fc);
    return err;
}

// Takes the subtree at m out of the tree and its name space.
void umount_tree(mount *m)
{
    mount *child, *n;
    list_for_each_entry_safe(child, n, &m->mnt_mounts, mnt_child)
        umount_tree(child);
    ns_del(m);
    mnt_drop_propagation(m);
    if (__atomic_load_n(&fanotify_marks_total, __ATOMIC_RELAXED))
        fanotify_mount_gone(&m->mnt);
    if (mnt_has_parent(m)) {
        path old;
        detach_mnt(m, &old);
        path_put(&old);
    }
    mntput(&m->mnt); // the tree's reference
}

// Prepends "/name" pieces; false when root is not met on the way up (*out
// is then the path from the top reached, or null when the buffer was too
// short).
bool prepend_path(const path *p, const path *root, char *buf, int buflen, char **out)
{
    *out = nullptr;
    char *end = buf + buflen;
    char *pos = end - 1;
    *pos = 0;
    dentry *d = p->dentry;
    mount *m = real_mount(p->mnt);
    bool reached = true;
    dcache_tree_lock();
    spin_lock(&mount_lock);
    while (!(d == root->dentry && &m->mnt == root->mnt)) {
        if (d == m->mnt.mnt_root) {
            if (!mnt_has_parent(m)) {
                reached = false;
                break;
            }
            d = m->mnt_mountpoint;
            m = m->mnt_parent;
            continue;
        }
        if (IS_ROOT(d)) {
            reached = false;
            break;
        }
        int len = (int)d->d_name.len;
        if (pos - buf < len + 2) {
            spin_unlock(&mount_lock);
            dcache_tree_unlock();
            return false;
        }
        pos -= len;
        memcpy(pos, d->d_name.name, (size_t)len);
        *--pos = '/';
        d = d->d_parent;
    }
    spin_unlock(&mount_lock);
    dcache_tree_unlock();
    if (pos == end - 1)
        *--pos = '/';
    *out = pos;
    return reached;
}

} // namespace

extern "C" {

vfsmount *mntget(vfsmount *m)
{
    if (m)
        __atomic_add_fetch(&real_mount(m)->mnt_count, 1, __ATOMIC_RELAXED);
    return m;
}

void mntput(vfsmount *m)
{
    if (!m)
        return;
    mount *mnt = real_mount(m);
    if (__atomic_sub_fetch(&mnt->mnt_count, 1, __ATOMIC_ACQ_REL) > 0)
        return;
    spin_lock(&mount_lock);
    list_del_init(&mnt->mnt_instance);
    spin_unlock(&mount_lock);
    if (__atomic_load_n(&fanotify_marks_total, __ATOMIC_RELAXED))
        fanotify_mount_gone(m);
    super_block *sb = m->mnt_sb;
    dput(m->mnt_root);
    deactivate_super(sb);
    free_vfsmnt(mnt);
}

vfsmount *fc_mount(fs_context *fc)
{
    mount *m = alloc_vfsmnt(fc->source ? fc->source : "none");
    if (!m)
        return (vfsmount *)ERR_PTR(-ENOMEM);
    super_block *sb = fc->root->d_sb;
    // The mount takes over the context's references.
    m->mnt.mnt_sb = sb;
    m->mnt.mnt_root = fc->root;
    m->mnt_mountpoint = fc->root;
    fc->root = nullptr;
    spin_lock(&mount_lock);
    list_add_tail(&m->mnt_instance, &sb->s_mounts);
    spin_unlock(&mount_lock);
    return &m->mnt;
}

vfsmount *vfs_kern_mount(fs_type_record *type, int flags, const char *name, void *data)
{
    if (!type)
        return (vfsmount *)ERR_PTR(-EINVAL);
    fs_context *fc = fs_context_for_mount(type, (unsigned int)flags);
    if (IS_ERR(fc))
        return (vfsmount *)fc;
    int err = 0;
    if (name)
        err = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!err)
        err = parse_monolithic_mount_data(fc, data);
    vfsmount *mnt = err ? (vfsmount *)ERR_PTR(err) : nullptr;
    if (!err) {
        err = vfs_get_tree(fc);
        mnt = err ? (vfsmount *)ERR_PTR(err) : fc_mount(fc);
    }
    put_fs_context(fc);
    return mnt;
}

vfsmount *kern_mount(fs_type_record *type)
{
    vfsmount *m = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
    if (!IS_ERR(m))
        m->mnt_flags = MNT_INTERNAL;
    return m;
}

void kern_unmount(vfsmount *m)
{
    if (!IS_ERR_OR_NULL(m))
        mntput(m);
}

vfsmount *lookup_mnt(const path *p)
{
    if (!mount_hashtable)
        return nullptr;
    vfsmount *found = nullptr;
    mount *m;
    spin_lock(&mount_lock);
    // The newest mount on a place is the first in its bucket.
    hlist_for_each_entry(m, m_hash(p->mnt, p->dentry), mnt_hash) {
        if (&m->mnt_parent->mnt == p->mnt && m->mnt_mountpoint == p->dentry) {
            found = mntget(&m->mnt);
            break;
        }
    }
    spin_unlock(&mount_lock);
    return found;
}

bool choose_mountpoint(const path *p, path *out)
{
    // Up through the mounts whose roots are each other's mount points,
    // stopping at the top of the tree.
    spin_lock(&mount_lock);
    mount *m = real_mount(p->mnt);
    bool found = false;
    while (mnt_has_parent(m)) {
        dentry *mp = m->mnt_mountpoint;
        m = m->mnt_parent;
        if (mp != m->mnt.mnt_root || !mnt_has_parent(m)) {
            out->mnt = &m->mnt;
            out->dentry = mp;
            found = true;
            break;
        }
    }
    if (found) {
        mntget(out->mnt);
        spin_unlock(&mount_lock);
        dget(out->dentry);
        return true;
    }
    spin_unlock(&mount_lock);
    return false;
}

void mount_init_table(hlist_head *table, unsigned int order)
{
    mount_hashtable = table;
    m_hash_shift = order;
}

long path_mount(const char *dev_name, const path *p, const char *type_page, unsigned long flags, void *data_page)
{
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;
    if (flags & MS_MANDLOCK)
        warn_mandlock();
    if (data_page)
        ((char *)data_page)[PATH_MAX - 1] = 0;
    int mnt_flags = mnt_flags_from(flags);
    // A remount that names no access-time rule keeps the mount's own.
    const int atime_mask = MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME;
    if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME)))
        mnt_flags = (mnt_flags & ~atime_mask) | (p->mnt->mnt_flags & atime_mask);
    unsigned long sb_flags = flags & (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_DIRSYNC | SB_SILENT |
                                      SB_POSIXACL | SB_LAZYTIME | SB_I_VERSION);
    if (flags & MS_REMOUNT)
        return do_remount(p, flags, sb_flags, mnt_flags, data_page);
    if (flags & MS_BIND)
        return do_loopback(p, dev_name, flags & MS_REC);
    if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
        return do_change_type(p, flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE), flags & MS_REC);
    if (flags & MS_MOVE)
        return do_move_mount_old(p, dev_name);
    return do_new_mount(p, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
              void *data_page)
{
    path p;
    int err = kern_path(dir_name, LOOKUP_FOLLOW, &p);
    if (err)
        return err;
    long ret = path_mount(dev_name, &p, type_page, flags, data_page);
    path_put(&p);
    return ret;
}

int path_umount(const path *p, int flags)
{
    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;
    mount *m = real_mount(p->mnt);
    if (p->dentry != p->mnt->mnt_root || !check_mnt(m))
        return -EINVAL;
    mutex_lock(&namespace_sem);
    int err = 0;
    if (!mnt_has_parent(m)) {
        err = -EINVAL; // the root of the name space stays
    } else if (!(flags & MNT_DETACH)) {
        // Busy: anything below it, or any user beyond the tree and the
        // caller's path.
        if (!list_empty(&m->mnt_mounts) || __atomic_load_n(&m->mnt_count, __ATOMIC_RELAXED) > 2)
            err = -EBUSY;
    }
    if (!err) {
        // The copies that peers and slaves got go too. A copy may lie in
        // a tree taken down before it (a peer below m, a copy below
        // another): each is held until its turn and skipped if gone.
        int n = 0;
        mount **copies = propagated_copies(m, flags & MNT_DETACH, &n);
        for (int i = 0; i < n; i++)
            mntget(&copies[i]->mnt);
        umount_tree(m);
        for (int i = 0; i < n; i++) {
            if (copies[i]->mnt_ns)
                umount_tree(copies[i]);
            mntput(&copies[i]->mnt);
        }
        kfree(copies);
    }
    mutex_unlock(&namespace_sem);
    return err;
}

int ksys_umount(const char *name, int flags)
{
    path p;
    int err = kern_path(name, (flags & UMOUNT_NOFOLLOW) ? 0 : LOOKUP_FOLLOW, &p);
    if (err)
        return err;
    err = path_umount(&p, flags);
    path_put(&p);
    return err;
}

bool path_is_mountpoint(const path *p) { return p->dentry == p->mnt->mnt_root; }

int mount_count(const mnt_namespace *ns) { return (int)ns->mounts; }

mnt_namespace *init_mnt_ns() { return init_ns; }

mnt_namespace *current_mnt_ns()
{
    fs_struct *fs = current_fs();
    return fs->mnt_ns ? fs->mnt_ns : init_ns;
}

void get_mnt_ns(mnt_namespace *ns) { __atomic_add_fetch(&ns->count, 1, __ATOMIC_RELAXED); }

// The last user went: the whole tree is taken down, without telling the
// peers and slaves elsewhere (their copies stay theirs).
void put_mnt_ns(mnt_namespace *ns)
{
    if (!ns || __atomic_sub_fetch(&ns->count, 1, __ATOMIC_ACQ_REL) != 0 || ns == init_ns)
        return;
    mutex_lock(&namespace_sem);
    umount_tree(ns->root);
    mutex_unlock(&namespace_sem);
    kfree(ns);
}

namespace {

mnt_namespace *alloc_mnt_ns()
{
    mnt_namespace *ns = (mnt_namespace *)kzalloc(sizeof *ns, GFP_KERNEL);
    if (!ns)
        return nullptr;
    ns->count = 1;
    INIT_LIST_HEAD(&ns->list);
    ns->ns_inum = ns_alloc_inum();
    ns->ns_seq = __atomic_fetch_add(&next_ns_seq, 1, __ATOMIC_RELAXED);
    return ns;
}

// Copies the tree below src for a new name space: every mount, the
// unbindable ones too; copies of shared mounts are peers of the originals
// and copies of slaves slaves of the same masters. The copies of the two
// mounts that the caller's root and working directory are on are noted.
mount *copy_ns_tree(mount *src, mount *const want[2], mount *got[2])
{
    mount *top = clone_mnt_as(src, src->mnt.mnt_root, CL_ALL | CL_PEER);
    if (IS_ERR(top))
        return top;
    for (int k = 0; k < 2; k++)
        if (want[k] == src)
            got[k] = top;
    mount *child;
    list_for_each_entry(child, &src->mnt_mounts, mnt_child) {
        mount *c = copy_ns_tree(child, want, got);
        if (IS_ERR(c)) {
            umount_tree(top);
            return c;
        }
        attach_mnt(c, top, child->mnt_mountpoint);
    }
    return top;
}

// Makes `ns` (whose reference the caller hands over) the fs record's mount
// name space and drops the one it had.
void install_mnt_ns(fs_struct *fs, mnt_namespace *ns)
{
    spin_lock(&fs->lock);
    mnt_namespace *prev = fs->mnt_ns;
    fs->mnt_ns = ns;
    spin_unlock(&fs->lock);
    put_mnt_ns(prev);
}

} // namespace

int copy_mnt_ns_into(fs_struct *fs)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    mnt_namespace *old = fs->mnt_ns ? fs->mnt_ns : init_ns;
    mnt_namespace *ns = alloc_mnt_ns();
    if (!ns)
        return -ENOMEM;
    path root, pwd;
    get_fs_root(fs, &root);
    get_fs_pwd(fs, &pwd);
    mount *want[2] = {root.mnt ? real_mount(root.mnt) : nullptr, pwd.mnt ? real_mount(pwd.mnt) : nullptr};
    mount *got[2] = {nullptr, nullptr};
    mutex_lock(&namespace_sem);
    mount *top = copy_ns_tree(old->root, want, got);
    if (!IS_ERR(top)) {
        ns->root = top;
        for_each_in_tree(top, [&](mount *c) { ns_add(ns, c); });
    }
    mutex_unlock(&namespace_sem);
    if (IS_ERR(top)) {
        kfree(ns);
        path_put(&root);
        path_put(&pwd);
        return (int)PTR_ERR(top);
    }
    // The root and working directory move to the copies (a place outside
    // the old tree stays where it is).
    if (got[0]) {
        path p = {&got[0]->mnt, root.dentry};
        set_fs_root(fs, &p);
    }
    if (got[1]) {
        path p = {&got[1]->mnt, pwd.dentry};
        set_fs_pwd(fs, &p);
    }
    path_put(&root);
    path_put(&pwd);
    install_mnt_ns(fs, ns);
    return 0;
}

int join_mnt_ns(fs_struct *fs, mnt_namespace *ns)
{
    if (!ns || ns->anon)
        return -EINVAL;
    get_mnt_ns(ns);
    path root = {&ns->root->mnt, ns->root->mnt.mnt_root};
    // The root the name space shows: its top, and what is mounted there.
    path_get(&root);
    for (;;) {
        vfsmount *over = lookup_mnt(&root);
        if (!over)
            break;
        path_put(&root);
        root.mnt = over;
        root.dentry = dget(over->mnt_root);
    }
    set_fs_root(fs, &root);
    set_fs_pwd(fs, &root);
    path_put(&root);
    install_mnt_ns(fs, ns);
    return 0;
}

bool mnt_ns_bind_ok(const mnt_namespace *ns) { return ns->ns_seq > current_mnt_ns()->ns_seq; }

void iterate_mounts_of(mnt_namespace *ns, mount_visitor fn, void *arg) { iterate_mounts(ns ? ns : init_ns, fn, arg); }

int init_mount_tree(const char **reason)
{
    fs_type_record *type = get_fs_type("rootfs");
    vfsmount *mnt = type ? vfs_kern_mount(type, 0, "rootfs", nullptr) : (vfsmount *)ERR_PTR(-ENODEV);
    if (IS_ERR(mnt)) {
        *reason = "Can't create rootfs";
        return (int)PTR_ERR(mnt);
    }
    mnt_namespace *ns = alloc_mnt_ns();
    if (!ns) {
        *reason = "Can't allocate initial namespace";
        mntput(mnt);
        return -ENOMEM;
    }
    mount *m = real_mount(mnt);
    ns->root = m;
    ns_add(ns, m);
    init_ns = ns;
    path root = {mnt, mnt->mnt_root};
    set_fs_pwd(current_fs(), &root);
    set_fs_root(current_fs(), &root);
    return 0;
}

void iterate_mounts(mnt_namespace *ns, mount_visitor fn, void *arg)
{
    mutex_lock(&namespace_sem);
    mount *m;
    list_for_each_entry(m, &ns->list, mnt_list)
        if (!fn(m, arg))
            break;
    mutex_unlock(&namespace_sem);
}

char *d_path_root(const path *p, const path *root, char *buf, int buflen)
{
    if (buflen < 2)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    char *out;
    if (!prepend_path(p, root, buf, buflen, &out))
        return (char *)ERR_PTR(-ENAMETOOLONG);
    return out;
}

char *d_path(const path *p, char *buf, int buflen)
{
    // Files without a place in the tree (pipes, anonymous inodes) name
    // themselves.
    if (p->dentry && p->dentry->d_op && p->dentry->d_op->dname && (!p->mnt || p->dentry != p->mnt->mnt_root))
        return p->dentry->d_op->dname(p->dentry, buf, buflen);
    static const char deleted[] = " (deleted)";
    const int dlen = (int)sizeof deleted - 1;
    if (buflen < 2 + dlen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    path root;
    get_fs_root(current_fs(), &root);
    char *out;
    // A path outside the caller's root (an internal mount's file such as a
    // memory file, or beyond a chroot) is given from the top it reaches.
    prepend_path(p, &root, buf, buflen - dlen, &out);
    path_put(&root);
    if (!out)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    // A name that was removed, or never given, says so.
    if (d_unhashed(p->dentry) && !IS_ROOT(p->dentry))
        memcpy(buf + buflen - dlen - 1, deleted, sizeof deleted);
    return out;
}

// The super block's flags in the mount tables, after "ro" or "rw".
static void show_sb_opts(seq_file *sf, const super_block *sb)
{
    static const struct {
        unsigned long flag;
        const char *str;
    } fs_opts[] = {{SB_SYNCHRONOUS, ",sync"}, {SB_DIRSYNC, ",dirsync"}, {SB_MANDLOCK, ",mand"},
                   {SB_LAZYTIME, ",lazytime"}};
    for (auto &o : fs_opts)
        if (sb->s_flags & o.flag)
            seq_puts(sf, o.str);
}

static void show_type(seq_file *sf, super_block *sb)
{
    seq_escape(sf, sb->s_type->name, " \t\n");
    if (sb->s_subtype && sb->s_subtype[0]) {
        seq_putc(sf, '.');
        seq_escape(sf, sb->s_subtype, " \t\n");
    }
}

// The mount point's path as seen from `root`, in a PATH_MAX buffer that the
// caller frees; null when it cannot be allocated or is not reachable.
static char *mount_point_text(mount *m, const path *root, char **out)
{
    char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!buf)
        return nullptr;
    path mp = {&m->mnt, m->mnt.mnt_root};
    *out = nullptr;
    if (!prepend_path(&mp, root, buf, PATH_MAX, out)) {
        kfree(buf);
        return nullptr;
    }
    return buf;
}

bool show_vfsmnt(seq_file *sf, mount *m, const path *root)
{
    char *mp;
    char *buf = mount_point_text(m, root, &mp);
    if (!buf)
        return false;
    super_block *sb = m->mnt.mnt_sb;
    seq_escape(sf, m->mnt_devname ? m->mnt_devname : "none", " \t\n");
    seq_putc(sf, ' ');
    seq_escape(sf, mp, " \t\n");
    seq_putc(sf, ' ');
    show_type(sf, sb);
    seq_puts(sf, ((sb->s_flags & SB_RDONLY) || (m->mnt.mnt_flags & MNT_READONLY)) ? " ro" : " rw");
    show_sb_opts(sf, sb);
    static const struct {
        unsigned long flag;
        const char *str;
    } mnt_opts[] = {{MNT_NOSUID, ",nosuid"},         {MNT_NODEV, ",nodev"},       {MNT_NOEXEC, ",noexec"},
                    {MNT_NOATIME, ",noatime"},       {MNT_NODIRATIME, ",nodiratime"},
                    {MNT_RELATIME, ",relatime"},     {MNT_NOSYMFOLLOW, ",nosymfollow"},
                    {MNT_IDMAPPED, ",idmapped"}};
    for (auto &o : mnt_opts)
        if ((unsigned int)m->mnt.mnt_flags & o.flag)
            seq_puts(sf, o.str);
    if (sb->s_op && sb->s_op->show_options)
        sb->s_op->show_options(sf, m->mnt.mnt_root);
    seq_puts(sf, " 0 0\n");
    kfree(buf);
    return true;
}

// One line of the mountinfo file: ids, device, the mount's root within its
// file system, the mount point, the per-mount options, then after "-" the
// type, the source and the super block's options.
bool show_mountinfo_line(seq_file *sf, mount *m, const path *root)
{
    char *mp;
    char *buf = mount_point_text(m, root, &mp);
    if (!buf)
        return false;
    super_block *sb = m->mnt.mnt_sb;
    int parent_id = m->mnt_parent && m->mnt_parent != m ? m->mnt_parent->mnt_id : m->mnt_id;
    seq_printf(sf, "%d %d %u:%u ", m->mnt_id, parent_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
    // The mount's root as a path inside its own file system.
    char *in_sb = m->mnt.mnt_root == sb->s_root ? nullptr : (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    char *r = nullptr;
    if (in_sb) {
        // Up the dentry tree to the file system's root, not across mounts.
        char *pos = in_sb + PATH_MAX - 1;
        *pos = 0;
        dcache_tree_lock();
        for (dentry *d = m->mnt.mnt_root; !IS_ROOT(d); d = d->d_parent) {
            int len = (int)d->d_name.len;
            if (pos - in_sb < len + 2) {
                pos = nullptr;
                break;
            }
            pos -= len;
            memcpy(pos, d->d_name.name, (size_t)len);
            *--pos = '/';
        }
        dcache_tree_unlock();
        r = pos;
    }
    // A root that names itself (a name-space file) is shown by that name.
    dentry *rd = m->mnt.mnt_root;
    char *dn = in_sb && rd->d_op && rd->d_op->dname ? rd->d_op->dname(rd, in_sb, PATH_MAX) : nullptr;
    if (dn && !IS_ERR(dn))
        seq_escape(sf, dn, " \t\n");
    else if (!r || !*r)
        seq_putc(sf, '/');
    else
        seq_escape(sf, r, " \t\n");
    kfree(in_sb);
    seq_putc(sf, ' ');
    seq_escape(sf, mp, " \t\n");
    seq_puts(sf, (m->mnt.mnt_flags & MNT_READONLY) ? " ro" : " rw");
    static const struct {
        unsigned int flag;
        const char *str;
    } mnt_opts[] = {{MNT_NOSUID, ",nosuid"}, {MNT_NODEV, ",nodev"}, {MNT_NOEXEC, ",noexec"},
                    {MNT_NOATIME, ",noatime"}, {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
                    {MNT_NOSYMFOLLOW, ",nosymfollow"}};
    for (auto &o : mnt_opts)
        if ((unsigned int)m->mnt.mnt_flags & o.flag)
            seq_puts(sf, o.str);
    // The propagation fields.
    if (m->mnt.mnt_flags & MNT_SHARED)
        seq_printf(sf, " shared:%d", m->mnt_group_id);
    if (m->mnt_master) {
        int master = mnt_master_group(m);
        int dom = mnt_dominating_group(m, m->mnt_ns);
        seq_printf(sf, " master:%d", master);
        if (dom && dom != master)
            seq_printf(sf, " propagate_from:%d", dom);
    }
    if (m->mnt.mnt_flags & MNT_UNBINDABLE)
        seq_puts(sf, " unbindable");
    seq_puts(sf, " - ");
    show_type(sf, sb);
    seq_putc(sf, ' ');
    seq_escape(sf, m->mnt_devname ? m->mnt_devname : "none", " \t\n");
    seq_puts(sf, (sb->s_flags & SB_RDONLY) ? " ro" : " rw");
    show_sb_opts(sf, sb);
    if (sb->s_op && sb->s_op->show_options)
        sb->s_op->show_options(sf, m->mnt.mnt_root);
    seq_putc(sf, '\n');
    kfree(buf);
    return true;
}

bool show_vfsstat(seq_file *sf, mount *m, const path *root)
{
    char *mp;
    char *buf = mount_point_text(m, root, &mp);
    if (!buf)
        return false;
    super_block *sb = m->mnt.mnt_sb;
    if (m->mnt_devname) {
        seq_puts(sf, "device ");
        seq_escape(sf, m->mnt_devname, " \t\n");
    } else {
        seq_puts(sf, "no device");
    }
    seq_puts(sf, " mounted on ");
    seq_escape(sf, mp, " \t\n");
    seq_puts(sf, " with fstype ");
    show_type(sf, sb);
    if (sb->s_op && sb->s_op->show_stats) {
        seq_putc(sf, ' ');
        sb->s_op->show_stats(sf, m->mnt.mnt_root);
    }
    seq_putc(sf, '\n');
    kfree(buf);
    return true;
}

} // extern "C"

// ---- the system calls ----

namespace {

// A string argument of mount (device name, type): at most a page, null
// when the pointer is.
char *copy_mount_string(const char __user *u, long *err)
{
    *err = 0;
    if (!u)
        return nullptr;
    char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!buf) {
        *err = -ENOMEM;
        return nullptr;
    }
    long len = strncpy_from_user(buf, u, PATH_MAX);
    if (len < 0 || len == PATH_MAX) {
        kfree(buf);
        *err = len < 0 ? len : -EINVAL;
        return nullptr;
    }
    return buf;
}

// The option page: the text up to its zero, within one page (every file
// system here takes text options).
void *copy_mount_options(const void __user *u, long *err)
{
    *err = 0;
    if (!u)
        return nullptr;
    char *page = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
    if (!page) {
        *err = -ENOMEM;
        return nullptr;
    }
    long len = strncpy_from_user(page, (const char *)u, PATH_MAX);
    if (len < 0) {
        kfree(page);
        *err = len;
        return nullptr;
    }
    return page;
}

bool path_reachable(mount *m, dentry *d, const path *root)
{
    while (&m->mnt != root->mnt && mnt_has_parent(m)) {
        d = m->mnt_mountpoint;
        m = m->mnt_parent;
    }
    return &m->mnt == root->mnt && is_subdir(d, root->dentry);
}

// Every task shares the caller's root while the per-task records are
// few: the caller's and the first task's records follow a moved root.
void chroot_fs_refs(const path *old_root, const path *new_root)
{
    fs_struct *list[2] = {current_fs(), &init_fs};
    for (int k = 0; k < 2; k++) {
        if (k == 1 && list[1] == list[0])
            break;
        fs_struct *fs = list[k];
        path root, pwd;
        get_fs_root(fs, &root);
        get_fs_pwd(fs, &pwd);
        if (path_equal(&root, old_root))
            set_fs_root(fs, new_root);
        if (path_equal(&pwd, old_root))
            set_fs_pwd(fs, new_root);
        path_put(&root);
        path_put(&pwd);
    }
}

} // namespace

extern "C" {

int user_path_at(int dfd, const char __user *name, unsigned int flags, path *p)
{
    filename *f = getname_flags(name, flags & LOOKUP_EMPTY);
    int err = filename_lookup(dfd, f, flags, p, nullptr);
    putname(f);
    return err;
}

long sys_mount(long dev_name, long dir_name, long type, long flags, long data)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    long err;
    char *kernel_type = copy_mount_string((const char *)type, &err);
    if (err)
        return err;
    char *kernel_dev = copy_mount_string((const char *)dev_name, &err);
    void *options = nullptr;
    if (!err)
        options = copy_mount_options((const void *)data, &err);
    if (!err) {
        path p;
        err = user_path_at(AT_FDCWD, (const char *)dir_name, LOOKUP_FOLLOW, &p);
        if (!err) {
            err = path_mount(kernel_dev, &p, kernel_type, (unsigned long)flags, options);
            path_put(&p);
        }
    }
    kfree(options);
    kfree(kernel_dev);
    kfree(kernel_type);
    return err;
}

long sys_umount2(long name, long flags)
{
    if (flags & ~(long)(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    path p;
    int err = user_path_at(AT_FDCWD, (const char *)name, (flags & UMOUNT_NOFOLLOW) ? 0 : LOOKUP_FOLLOW, &p);
    if (err)
        return err;
    err = path_umount(&p, (int)flags);
    path_put(&p);
    return err;
}

long sys_pivot_root(long new_root, long put_old)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    path nw, old, root;
    int err = user_path_at(AT_FDCWD, (const char *)new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &nw);
    if (err)
        return err;
    err = user_path_at(AT_FDCWD, (const char *)put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old);
    if (err) {
        path_put(&nw);
        return err;
    }
    get_fs_root(current_fs(), &root);
    mutex_lock(&namespace_sem);
    mount *new_mnt = real_mount(nw.mnt), *root_mnt = real_mount(root.mnt), *old_mnt = real_mount(old.mnt);
    err = -EINVAL;
    if (!check_mnt(root_mnt) || !check_mnt(new_mnt) || !check_mnt(old_mnt))
        goto out;
    err = -EBUSY;
    if (new_mnt == root_mnt || old_mnt == root_mnt)
        goto out; // the new root is the old one, or put_old lies on it
    err = -EINVAL;
    // Both roots must be roots of mounts below something; the first root
    // of the name space cannot be moved.
    if (root.dentry != root.mnt->mnt_root || !mnt_has_parent(root_mnt))
        goto out;
    if (nw.dentry != nw.mnt->mnt_root || !mnt_has_parent(new_mnt))
        goto out;
    if (!path_reachable(old_mnt, old.dentry, &nw))
        goto out;
    if (!path_reachable(new_mnt, nw.dentry, &root))
        goto out;
    {
        path new_place, root_place;
        detach_mnt(new_mnt, &new_place);
        detach_mnt(root_mnt, &root_place);
        // The old root goes below put_old, the new one where it was.
        attach_mnt(root_mnt, old_mnt, old.dentry);
        attach_mnt(new_mnt, real_mount(root_place.mnt), root_place.dentry);
        path_put(&new_place);
        path_put(&root_place);
        err = 0;
    }
out:
    mutex_unlock(&namespace_sem);
    if (!err) {
        path new_root_path = {nw.mnt, nw.dentry};
        chroot_fs_refs(&root, &new_root_path);
    }
    path_put(&root);
    path_put(&old);
    path_put(&nw);
    return err;
}

long sys_getcwd(long ubuf, long size)
{
    path pwd, root;
    get_fs_pwd(current_fs(), &pwd);
    get_fs_root(current_fs(), &root);
    char *page = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    long err = -ENOMEM;
    if (page) {
        char *cwd;
        bool reached = prepend_path(&pwd, &root, page, PATH_MAX, &cwd);
        err = -ENOENT;
        if (d_unhashed(pwd.dentry) && !IS_ROOT(pwd.dentry)) {
            // The working directory was removed.
        } else if (!reached && !cwd) {
            err = -ENAMETOOLONG;
        } else {
            // Outside the root (after a chroot below it) the path is
            // marked unreachable.
            const char *prefix = reached ? "" : "(unreachable)";
            size_t plen = strlen(prefix);
            size_t len = plen + strlen(cwd) + 1;
            err = -ERANGE;
            if (len <= (size_t)(unsigned long)size) {
                err = (long)len;
                if ((plen && copy_to_user((void *)ubuf, prefix, plen)) ||
                    copy_to_user((char *)ubuf + plen, cwd, len - plen))
                    err = -EFAULT;
            }
        }
        kfree(page);
    }
    path_put(&pwd);
    path_put(&root);
    return err;
}

} // extern "C"

// ---- the new mount interface: detached trees and their attachment ----

namespace {

// The per-mount flags of the attribute bits of fsmount and mount_setattr
// (the access-time bits aside).
unsigned int attr_flags_to_mnt_flags(u64 attr)
{
    unsigned int f = 0;
    if (attr & MOUNT_ATTR_RDONLY)
        f |= MNT_READONLY;
    if (attr & MOUNT_ATTR_NOSUID)
        f |= MNT_NOSUID;
    if (attr & MOUNT_ATTR_NODEV)
        f |= MNT_NODEV;
    if (attr & MOUNT_ATTR_NOEXEC)
        f |= MNT_NOEXEC;
    if (attr & MOUNT_ATTR_NODIRATIME)
        f |= MNT_NODIRATIME;
    if (attr & MOUNT_ATTR_NOSYMFOLLOW)
        f |= MNT_NOSYMFOLLOW;
    return f;
}

constexpr unsigned int MNT_ATIME_MASK = MNT_NOATIME | MNT_RELATIME;

// A mount of the context's tree; the context keeps its own references, so
// that a failure later leaves it as it was.
mount *vfs_create_mount(fs_context *fc)
{
    mount *m = alloc_vfsmnt(fc->source ? fc->source : "none");
    if (!m)
        return nullptr;
    super_block *sb = fc->root->d_sb;
    down_write(&sb->s_umount);
    sb->s_active++;
    up_write(&sb->s_umount);
    m->mnt.mnt_sb = sb;
    m->mnt.mnt_root = dget(fc->root);
    m->mnt_mountpoint = m->mnt.mnt_root;
    spin_lock(&mount_lock);
    list_add_tail(&m->mnt_instance, &sb->s_mounts);
    spin_unlock(&mount_lock);
    return m;
}

// Takes a detached tree down: its mounts leave the tree and their name
// space, which goes with them.
void dissolve_tree(mount *root)
{
    mnt_namespace *ns = root->mnt_ns;
    umount_tree(root);
    kfree(ns);
}

// An O_PATH descriptor on the root of a detached tree (whose name space
// holds the tree's references): the tree goes with the descriptor's last
// close unless it was attached first. The tree goes now on failure.
long detached_tree_fd(mount *root, dentry *d, unsigned int o_cloexec, const cred *c)
{
    mnt_namespace *ns = alloc_anon_ns(root);
    if (!ns) {
        mntput(&root->mnt);
        return -ENOMEM;
    }
    path p = {&root->mnt, d};
    file *f = dentry_open(&p, O_PATH, c);
    if (IS_ERR(f)) {
        mutex_lock(&namespace_sem);
        dissolve_tree(root);
        mutex_unlock(&namespace_sem);
        return PTR_ERR(f);
    }
    f->f_mode |= FMODE_NEED_UNMOUNT;
    int fd = get_unused_fd_flags(o_cloexec);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    fd_install((unsigned int)fd, f);
    return fd;
}

unsigned int at_lookup_flags(long flags)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
    if (flags & AT_SYMLINK_NOFOLLOW)
        lookup_flags &= ~LOOKUP_FOLLOW;
    if (flags & AT_NO_AUTOMOUNT)
        lookup_flags &= ~LOOKUP_AUTOMOUNT;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    return lookup_flags;
}

} // namespace

extern "C" {

void dissolve_on_fput(vfsmount *mnt)
{
    mutex_lock(&namespace_sem);
    mount *m = real_mount(mnt);
    if (is_anon_ns(m->mnt_ns) && m->mnt_ns->root == m)
        dissolve_tree(m);
    mutex_unlock(&namespace_sem);
}

long sys_fsmount(long fs_fd, long flags, long attr_flags)
{
    if ((unsigned long)flags & ~(unsigned long)FSMOUNT_CLOEXEC)
        return -EINVAL;
    if ((unsigned long)attr_flags & ~(unsigned long)(MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV |
                                                     MOUNT_ATTR_NOEXEC | MOUNT_ATTR__ATIME | MOUNT_ATTR_NODIRATIME |
                                                     MOUNT_ATTR_NOSYMFOLLOW))
        return -EINVAL;
    unsigned int mnt_flags = attr_flags_to_mnt_flags((u64)(unsigned long)attr_flags);
    switch (attr_flags & MOUNT_ATTR__ATIME) {
    case MOUNT_ATTR_STRICTATIME:
        break;
    case MOUNT_ATTR_NOATIME:
        mnt_flags |= MNT_NOATIME;
        break;
    case MOUNT_ATTR_RELATIME:
        mnt_flags |= MNT_RELATIME;
        break;
    default:
        return -EINVAL;
    }
    file *f = fget((unsigned int)fs_fd);
    if (!f)
        return -EBADF;
    long err = -EINVAL;
    fs_context *fc = fscontext_of(f);
    if (fc) {
        err = -EPERM;
        if (capable(CAP_SYS_ADMIN)) {
            mutex_lock(&fc->uapi_mutex);
            err = -EBUSY;
            if (fc->phase == FS_CONTEXT_AWAITING_MOUNT) {
                if ((fc->sb_flags & SB_MANDLOCK))
                    warn_mandlock();
                mount *m = vfs_create_mount(fc);
                err = -ENOMEM;
                if (m) {
                    m->mnt.mnt_flags = (int)mnt_flags;
                    err = detached_tree_fd(m, m->mnt.mnt_root, (flags & FSMOUNT_CLOEXEC) ? O_CLOEXEC : 0, fc->cred);
                }
            }
            mutex_unlock(&fc->uapi_mutex);
        }
    }
    fput(f);
    return err;
}

long sys_open_tree(long dfd, long filename, long flags)
{
    bool detached = flags & OPEN_TREE_CLONE;
    if ((unsigned long)flags & ~(unsigned long)(AT_EMPTY_PATH | AT_NO_AUTOMOUNT | AT_RECURSIVE |
                                                AT_SYMLINK_NOFOLLOW | OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC))
        return -EINVAL;
    if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
        return -EINVAL;
    if (detached && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    path p;
    int err = user_path_at((int)dfd, (const char __user *)filename, at_lookup_flags(flags), &p);
    if (err)
        return err;
    unsigned int cloexec = (flags & OPEN_TREE_CLOEXEC) ? O_CLOEXEC : 0;
    long ret;
    if (!detached) {
        // The path itself, as open with O_PATH gives it.
        file *f = dentry_open(&p, O_PATH, current_cred());
        ret = IS_ERR(f) ? PTR_ERR(f) : get_unused_fd_flags(cloexec);
        if (!IS_ERR(f)) {
            if (ret >= 0)
                fd_install((unsigned int)ret, f);
            else
                fput(f);
        }
    } else {
        mutex_lock(&namespace_sem);
        mount *old = real_mount(p.mnt);
        mount *copy = check_mnt(old) && !(old->mnt.mnt_flags & MNT_UNBINDABLE)
                          ? copy_tree(old, p.dentry, (flags & AT_RECURSIVE) ? CL_RECURSE : 0)
                          : (mount *)ERR_PTR(-EINVAL);
        mutex_unlock(&namespace_sem);
        ret = IS_ERR(copy) ? PTR_ERR(copy) : detached_tree_fd(copy, p.dentry, cloexec, current_cred());
    }
    path_put(&p);
    return ret;
}

long sys_move_mount(long from_dfd, long from_pathname, long to_dfd, long to_pathname, long flags)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if ((unsigned long)flags & ~(unsigned long)MOVE_MOUNT__MASK)
        return -EINVAL;
    if ((flags & (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP)) == (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP))
        return -EINVAL;
    unsigned int from_lookup = 0, to_lookup = 0;
    if (flags & MOVE_MOUNT_F_SYMLINKS)
        from_lookup |= LOOKUP_FOLLOW;
    if (flags & MOVE_MOUNT_F_AUTOMOUNTS)
        from_lookup |= LOOKUP_AUTOMOUNT;
    if (flags & MOVE_MOUNT_F_EMPTY_PATH)
        from_lookup |= LOOKUP_EMPTY;
    if (flags & MOVE_MOUNT_T_SYMLINKS)
        to_lookup |= LOOKUP_FOLLOW;
    if (flags & MOVE_MOUNT_T_AUTOMOUNTS)
        to_lookup |= LOOKUP_AUTOMOUNT;
    if (flags & MOVE_MOUNT_T_EMPTY_PATH)
        to_lookup |= LOOKUP_EMPTY;
    path from, to;
    int err = user_path_at((int)from_dfd, (const char __user *)from_pathname, from_lookup, &from);
    if (err)
        return err;
    err = user_path_at((int)to_dfd, (const char __user *)to_pathname, to_lookup, &to);
    if (!err) {
        if (flags & MOVE_MOUNT_SET_GROUP)
            err = do_set_group(&from, &to);
        else
            err = do_move_mount(&from, &to, flags & MOVE_MOUNT_BENEATH);
        path_put(&to);
    }
    path_put(&from);
    return err;
}

long sys_mount_setattr(long dfd, long upath, long flags, long uattr, long usize)
{
    if ((unsigned long)flags & ~(unsigned long)(AT_EMPTY_PATH | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT))
        return -EINVAL;
    unsigned long size = (unsigned long)usize;
    if (size > PAGE_SIZE)
        return -E2BIG;
    if (size < MOUNT_ATTR_SIZE_VER0)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    mount_attr attr;
    if (copy_from_user(&attr, (const void __user *)uattr, sizeof attr))
        return -EFAULT;
    // A longer structure from a newer caller: what we do not know must be 0.
    for (unsigned long off = sizeof attr; off < size;) {
        unsigned char chunk[64];
        unsigned long n = size - off < sizeof chunk ? size - off : sizeof chunk;
        if (copy_from_user(chunk, (const char __user *)uattr + off, n))
            return -EFAULT;
        for (unsigned long i = 0; i < n; i++)
            if (chunk[i])
                return -E2BIG;
        off += n;
    }
    if (!attr.attr_set && !attr.attr_clr && !attr.propagation)
        return 0;
    const u64 prop_ok = MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE;
    if ((attr.propagation & ~prop_ok) || (attr.propagation & (attr.propagation - 1)))
        return -EINVAL;
    const u64 valid = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC |
                      MOUNT_ATTR__ATIME | MOUNT_ATTR_NODIRATIME | MOUNT_ATTR_IDMAP | MOUNT_ATTR_NOSYMFOLLOW;
    if ((attr.attr_set | attr.attr_clr) & ~valid)
        return -EINVAL;
    unsigned int set = attr_flags_to_mnt_flags(attr.attr_set), clr = attr_flags_to_mnt_flags(attr.attr_clr);
    if (attr.attr_clr & MOUNT_ATTR__ATIME) {
        // The access-time mode is one value: cleared whole, set as one.
        if ((attr.attr_clr & MOUNT_ATTR__ATIME) != MOUNT_ATTR__ATIME)
            return -EINVAL;
        clr |= MNT_ATIME_MASK;
        switch (attr.attr_set & MOUNT_ATTR__ATIME) {
        case MOUNT_ATTR_RELATIME:
            set |= MNT_RELATIME;
            break;
        case MOUNT_ATTR_NOATIME:
            set |= MNT_NOATIME;
            break;
        case MOUNT_ATTR_STRICTATIME:
            break;
        default:
            return -EINVAL;
        }
    } else if (attr.attr_set & MOUNT_ATTR__ATIME) {
        return -EINVAL;
    }
    if (attr.attr_clr & MOUNT_ATTR_IDMAP)
        return -EINVAL; // an id mapping stays for the mount's life
    if (attr.attr_set & MOUNT_ATTR_IDMAP) {
        // The descriptor must name a user name space; none is built here
        // to open, so whatever it names is not one.
        if (attr.userns_fd > 0x7fffffff)
            return -EBADF;
        file *ns_file = fget((unsigned int)attr.userns_fd);
        if (!ns_file)
            return -EBADF;
        fput(ns_file);
        return -EINVAL;
    }
    path p;
    int err = user_path_at((int)dfd, (const char __user *)upath, at_lookup_flags(flags), &p);
    if (err)
        return err;
    mutex_lock(&namespace_sem);
    mount *m = real_mount(p.mnt);
    err = -EINVAL;
    if (p.dentry == p.mnt->mnt_root && (check_mnt(m) || is_anon_ns(m->mnt_ns))) {
        auto apply = [&](mount *c) { c->mnt.mnt_flags = (int)(((unsigned int)c->mnt.mnt_flags & ~clr) | set); };
        if (flags & AT_RECURSIVE)
            for_each_in_tree(m, apply);
        else
            apply(m);
        bump_seq();
        err = 0;
    }
    mutex_unlock(&namespace_sem);
    if (!err && attr.propagation)
        err = do_change_type(&p, (unsigned long)attr.propagation, flags & AT_RECURSIVE);
    path_put(&p);
    return err;
}

} // extern "C"
