// kernfs: nodes, their references and active references, removal that
// drains running operations, and the file-system side (inodes made from
// nodes on lookup, directory reading, attribute reads and writes, links).
//
// One mutex guards the shape of every tree. Operations of a node run with
// an active reference and without that mutex, so that a store may create
// or remove other nodes. Removal marks a subtree deactivated under the
// mutex, waits without it until each node's active count has drained, and
// then unlinks the subtree.
#include <kavro/err.h>
#include <kavro/kernfs.h>
#include <kavro/mutex.h>
#include <kavro/page.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/dcache.h>
#include <kavro/uaccess.h>

#include <limits.h>

namespace {

// Held while the child lists, parents, names and removed flags of linked nodes change. Functions
// ending in _locked expect the caller to hold it; count, active and event are atomics and do
// without it.
DEFINE_MUTEX(kernfs_mutex);
// Added to a node's active count on removal. With 2 operations running the count becomes INT_MIN +
// 2: negative, so kernfs_get_active refuses new ones, and exactly INT_MIN once both have ended.
constexpr int deactivated_bias = INT_MIN;
// new_node increments before it reads, so the first node gets number 2. get_inode finds a node's
// inode by this number, so two nodes must not share one.
unsigned long next_ino = 1;

// Truncates to fit: "abcdef" into 4 bytes gives "abc" and the NUL. A size of 0 would wrap in size
// - 1, so callers test buflen first.
void copy_string(char *dst, const char *src, size_t size)
{
    size_t n = strlen(src);
    if (n >= size)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The node starts with count 1, no parent and active 0. Lookups cannot see it until add_node links
// it, so its creator may fill in the other fields without the mutex.
kernfs_node *new_node(kernfs_root *root, const char *name, umode_t mode, unsigned short type)
{
    kernfs_node *kn = (kernfs_node *)kzalloc(sizeof *kn, GFP_KERNEL);
    if (!kn)
        return nullptr;
    kn->name = kstrdup(name, GFP_KERNEL);
    if (!kn->name) {
        kfree(kn);
        return nullptr;
    }
    kn->count = 1;
    kn->type = type;
    kn->mode = mode;
    kn->root = root;
    INIT_LIST_HEAD(&kn->sibling);
    INIT_LIST_HEAD(&kn->children);
    kn->ino = __atomic_add_fetch(&next_ino, 1, __ATOMIC_RELAXED);
    return kn;
}

// A null ns on either side matches any namespace. Nodes under removal are found too: a name stays
// taken until its node is unlinked, and callers that want live nodes test removed themselves.
kernfs_node *find_locked(kernfs_node *parent, const char *name, const void *ns)
{
    kernfs_node *kn;
    list_for_each_entry(kn, &parent->children, sibling) {
        if (strcmp(kn->name, name) == 0 && (!ns || !kn->ns || kn->ns == ns))
            return kn;
    }
    return nullptr;
}

// Children are kept in name order, so that directory listings are stable.
void link_locked(kernfs_node *parent, kernfs_node *kn)
{
    kernfs_node *pos;
    list_for_each_entry(pos, &parent->children, sibling) {
        if (strcmp(kn->name, pos->name) < 0) {
            // Inserts just before pos: adding "b" to "a", "c" stops at "c" and lands between the
            // two.
            list_add_tail(&kn->sibling, &pos->sibling);
            return;
        }
    }
    list_add_tail(&kn->sibling, &parent->children);
}

// Links the new node under parent; the parent's child link owns the
// node's first reference, and the node holds one on its parent.
int add_node(kernfs_node *parent, kernfs_node *kn)
{
    mutex_lock(&kernfs_mutex);
    // remove_tree relies on this refusal: it releases the mutex between marking a subtree and
    // listing it, and no new child may slip in meanwhile.
    if (parent->type != KERNFS_DIR || parent->removed) {
        mutex_unlock(&kernfs_mutex);
        return -ENOENT;
    }
    if (find_locked(parent, kn->name, kn->ns)) {
        mutex_unlock(&kernfs_mutex);
        return -EEXIST;
    }
    kernfs_get(parent);
    kn->parent = parent;
    link_locked(parent, kn);
    mutex_unlock(&kernfs_mutex);
    return 0;
}

// Only builds the node. The creators then set ops, priv or target and call finish_create last, so
// that no lookup meets a half-filled node.
kernfs_node *create_node(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                         unsigned short type, const void *ns)
{
    if (!parent)
        return (kernfs_node *)ERR_PTR(-ENOENT);
    kernfs_node *kn = new_node(parent->root, name, mode, type);
    if (!kn)
        return (kernfs_node *)ERR_PTR(-ENOMEM);
    kn->uid = uid;
    kn->gid = gid;
    kn->ns = ns;
    return kn;
}

kernfs_node *finish_create(kernfs_node *parent, kernfs_node *kn)
{
    int err = add_node(parent, kn);
    if (err) {
        // add_node failed before setting a parent, so this put frees the node, and a link's hold
        // on its target with it, without a warning or a release_node call.
        kernfs_put(kn);
        return (kernfs_node *)ERR_PTR(err);
    }
    // The caller's reference; the child link keeps the first one.
    kernfs_get(kn);
    return kn;
}

// Pre-order list of a subtree, each with a reference.
size_t collect_locked(kernfs_node *kn, kernfs_node **out, size_t max, size_t n)
{
    // Counting goes on past max: a call with max 0 only measures the subtree, and the result can
    // exceed the number of slots filled.
    if (n < max) {
        kernfs_get(kn);
        out[n] = kn;
    }
    n++;
    kernfs_node *c;
    list_for_each_entry(c, &kn->children, sibling)
        n = collect_locked(c, out, max, n);
    return n;
}

void deactivate_locked(kernfs_node *kn)
{
    // The test keeps the bias from being added twice; INT_MIN + INT_MIN wraps to 0, and the node
    // would look active again.
    if (!kn->removed) {
        kn->removed = true;
        __atomic_add_fetch(&kn->active, deactivated_bias, __ATOMIC_ACQ_REL);
    }
    kernfs_node *c;
    list_for_each_entry(c, &kn->children, sibling)
        deactivate_locked(c);
}

// Must be called without kernfs_mutex, which a running operation may need in order to finish, and
// without an active reference on kn, or the caller would wait for itself.
void drain(kernfs_node *kn)
{
    wait_event(kn->root->deactivate_waitq,
               __atomic_load_n(&kn->active, __ATOMIC_ACQUIRE) == deactivated_bias);
}

void remove_tree(kernfs_node *kn)
{
    if (!kn)
        return;
    mutex_lock(&kernfs_mutex);
    // A removed node that has a parent but is on no list was unlinked by an earlier call. A root
    // has no parent and never leaves here.
    if (kn->parent && list_empty(&kn->sibling) && kn->removed) {
        mutex_unlock(&kernfs_mutex);
        return; // already gone
    }
    deactivate_locked(kn);
    // Measured first because the array is allocated without the mutex. The subtree cannot grow in
    // between, as add_node and kernfs_rename_ns refuse removed parents, but another remover may
    // shrink it.
    size_t n = collect_locked(kn, nullptr, 0, 0);
    mutex_unlock(&kernfs_mutex);

    kernfs_node **nodes = (kernfs_node **)kcalloc(n ? n : 1, sizeof *nodes, GFP_KERNEL);
    mutex_lock(&kernfs_mutex);
    size_t got = nodes ? collect_locked(kn, nodes, n, 0) : 0;
    if (got > n)
        got = n;
    mutex_unlock(&kernfs_mutex);
    if (!nodes) {
        drain(kn);
    }
    // The order does not matter here: the whole subtree was deactivated before the first wait.
    for (size_t i = 0; i < got; i++)
        drain(nodes[i]);

    // Unlink leaves first; each child link owned a reference.
    mutex_lock(&kernfs_mutex);
    // The array lists parents before their children, so walking it backwards unlinks d, d/a, d/a/x
    // as d/a/x, d/a, d.
    for (size_t i = got; i-- > 0;) {
        kernfs_node *c = nodes[i];
        // Another remover may have been here first; whoever takes the node off the list drops the
        // child link's reference, and nobody else does.
        if (!list_empty(&c->sibling)) {
            list_del_init(&c->sibling);
            mutex_unlock(&kernfs_mutex);
            kernfs_put(c);
            mutex_lock(&kernfs_mutex);
        }
    }
    if (!nodes && !list_empty(&kn->sibling)) {
        list_del_init(&kn->sibling);
        mutex_unlock(&kernfs_mutex);
        kernfs_put(kn);
        mutex_lock(&kernfs_mutex);
    }
    mutex_unlock(&kernfs_mutex);
    // For a node nobody else holds this is the last put; it frees the node and drops its hold on
    // the parent.
    for (size_t i = 0; i < got; i++)
        kernfs_put(nodes[i]);
    kfree(nodes);
}

// A slash and the name for each level: /a/bc gives 2 + 3 = 5. The root has no level to count and
// gives 1, for "/".
int path_len(kernfs_node *kn)
{
    int len = 0;
    for (kernfs_node *p = kn; p && p->parent; p = p->parent)
        len += (int)strlen(p->name) + 1;
    return len ? len : 1;
}

int depth(kernfs_node *kn)
{
    int d = 0;
    for (; kn->parent; kn = kn->parent)
        d++;
    return d;
}

// The relative path from the directory `from` to `to`: "../" up to the
// common ancestor, then down.
char *relative_path(kernfs_node *from, kernfs_node *to)
{
    kernfs_node *a = from, *b = to;
    int da = depth(a), db = depth(b);
    // Bringing both walks to the same depth first lets the paired steps below meet at the nearest
    // common ancestor, at the latest at the root.
    while (da > db) {
        a = a->parent;
        da--;
    }
    while (db > da) {
        b = b->parent;
        db--;
    }
    while (a != b) {
        a = a->parent;
        b = b->parent;
    }
    kernfs_node *common = a;
    // From /a/b to /c/d the common ancestor is the root: 1, plus 6 for two "../", plus 2 for each
    // name, is 11. The names then fill bytes 7 to 9, and closing the one-byte gap at 6 gives
    // "../../c/d".
    size_t len = 1;
    for (kernfs_node *p = from; p != common; p = p->parent)
        len += 3;
    for (kernfs_node *p = to; p != common; p = p->parent)
        len += strlen(p->name) + 1;
    char *s = (char *)kzalloc(len + 1, GFP_KERNEL);
    if (!s)
        return nullptr;
    size_t at = 0;
    for (kernfs_node *p = from; p != common; p = p->parent) {
        memcpy(s + at, "../", 3);
        at += 3;
    }
    size_t end = len - 1;
    // Fill the downward part from its end.
    s[end] = '\0';
    size_t w = end;
    bool last = true;
    for (kernfs_node *p = to; p != common; p = p->parent) {
        size_t n = strlen(p->name);
        // The walk climbs from the target, so the target's own name is written first and gets no
        // slash after it.
        if (!last)
            s[--w] = '/';
        w -= n;
        memcpy(s + w, p->name, n);
        last = false;
    }
    // Close the gap between the "../" part and the names.
    if (w > at)
        memmove(s + at, s + w, end - w + 1);
    size_t total = strlen(s);
    // If the target is itself the common ancestor no name follows, and "../../" becomes "../..".
    if (total && s[total - 1] == '/')
        s[total - 1] = '\0';
    return s;
}

// ---- the file-system side ----

extern const inode_ops_table kernfs_dir_iops;
extern const inode_ops_table kernfs_link_iops;
extern const file_ops_table kernfs_dir_fops;
extern const file_ops_table kernfs_file_fops;
extern const inode_ops_table kernfs_file_iops;

umode_t type_bits(const kernfs_node *kn)
{
    switch (kn->type) {
    case KERNFS_DIR:
        return S_IFDIR;
    case KERNFS_LINK:
        return S_IFLNK;
    default:
        return S_IFREG;
    }
}

// Finds or makes the inode of a node. A new inode takes its own reference on the node, dropped in
// kernfs_evict_inode, so callers may put theirs afterwards. They report a null result as -ENOMEM.
inode *get_inode(super_block *sb, kernfs_node *kn)
{
    inode *i = iget_locked(sb, kn->ino);
    if (!i)
        return nullptr;
    // Without I_NEW the inode was filled in earlier and already holds its node; a second reference
    // would never be dropped.
    if (!(i->i_state & I_NEW))
        return i;
    kernfs_get(kn);
    i->i_private = kn;
    i->i_mode = (umode_t)(type_bits(kn) | (kn->mode & 07777));
    i->i_uid = kn->uid;
    i->i_gid = kn->gid;
    i->i_atime = i->i_mtime = i->i_ctime = current_time(i);
    switch (kn->type) {
    case KERNFS_DIR:
        i->i_op = &kernfs_dir_iops;
        i->i_fop = &kernfs_dir_fops;
        set_nlink(i, 2);
        break;
    case KERNFS_LINK:
        i->i_op = &kernfs_link_iops;
        // Parents and names must not change while the path is built. Because the mutex is taken
        // here, callers must have released it.
        mutex_lock(&kernfs_mutex);
        i->i_link = kn->parent && kn->target ? relative_path(kn->parent, kn->target) : nullptr;
        mutex_unlock(&kernfs_mutex);
        i_size_write(i, i->i_link ? (loff_t_k)strlen(i->i_link) : 0);
        break;
    default:
        i->i_op = &kernfs_file_iops;
        i->i_fop = &kernfs_file_fops;
        i_size_write(i, kn->size);
        break;
    }
    // Threads that found the same inode wait for this, so the fields above have to be complete by
    // now.
    unlock_new_inode(i);
    return i;
}

dentry *kernfs_iop_lookup(inode *dir, dentry *d, unsigned int)
{
    kernfs_node *parent = (kernfs_node *)dir->i_private;
    if (d->d_name.len > NAME_MAX)
        return (dentry *)ERR_PTR(-ENAMETOOLONG);
    // find_locked compares C strings, so the counted name is copied and terminated; the length
    // check above ensures that the NUL fits.
    char name[NAME_MAX + 1];
    memcpy(name, d->d_name.name, d->d_name.len);
    name[d->d_name.len] = '\0';
    mutex_lock(&kernfs_mutex);
    kernfs_node *kn = find_locked(parent, name, nullptr);
    if (kn && kn->removed)
        kn = nullptr;
    // Taken under the mutex, before a remover can drop the child link's reference; it keeps the
    // node alive until get_inode has taken its own.
    if (kn)
        kernfs_get(kn);
    mutex_unlock(&kernfs_mutex);
    inode *i = nullptr;
    if (kn) {
        i = get_inode(dir->i_sb, kn);
        kernfs_put(kn);
        if (!i)
            return (dentry *)ERR_PTR(-ENOMEM);
    }
    // For a missing name i is null and the dentry becomes negative; the lookup itself still
    // succeeds.
    d_add(d, i);
    return nullptr;
}

const char *kernfs_get_link(dentry *, inode *i, delayed_call *)
{
    // i_link is null when get_inode could build no path.
    return i->i_link ? i->i_link : (const char *)ERR_PTR(-ENOENT);
}

int kernfs_iop_create(inode *dir, dentry *d, umode_t mode, bool)
{
    kernfs_node *parent = (kernfs_node *)dir->i_private;
    if (!parent->root->create)
        return -EPERM;
    if (d->d_name.len > NAME_MAX)
        return -ENAMETOOLONG;
    char name[NAME_MAX + 1];
    memcpy(name, d->d_name.name, d->d_name.len);
    name[d->d_name.len] = '\0';
    // The root's hook has to make the node, which is then found by name; a hook that returns 0
    // without making one ends in -ENOENT.
    int err = parent->root->create(parent, name, mode);
    if (err)
        return err;
    kernfs_node *kn = kernfs_find_and_get_ns(parent, name, nullptr);
    if (!kn)
        return -ENOENT;
    inode *i = get_inode(dir->i_sb, kn);
    kernfs_put(kn);
    if (!i)
        return -ENOMEM;
    d_instantiate(d, i);
    return 0;
}

int kernfs_iop_unlink(inode *, dentry *d)
{
    kernfs_node *kn = (kernfs_node *)d->d_inode->i_private;
    if (!kn->root->unlink)
        return -EPERM;
    // Nothing is unlinked here; removing the node is up to the hook.
    return kn->root->unlink(kn);
}

const inode_ops_table kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .create = kernfs_iop_create,
    .unlink = kernfs_iop_unlink,
};

const inode_ops_table kernfs_link_iops = {
    .get_link = kernfs_get_link,
};

const inode_ops_table kernfs_file_iops = {};

unsigned char dtype_of(const kernfs_node *kn) { return (unsigned char)((type_bits(kn) >> 12) & 15); }

// Positions: 0 ".", 1 "..", 2 + n the n-th live child.
int kernfs_fop_readdir(file *f, dir_context *ctx)
{
    dentry *dir = f->f_path.dentry;
    kernfs_node *parent = (kernfs_node *)dir->d_inode->i_private;
    if (!dir_emit_dots(f, ctx))
        return 0;
    // Each entry is searched from the head of the list, because the mutex is released around actor
    // and a remembered child could be unlinked meanwhile. With live children a and b, position 3
    // passes a at 2 and stops at b.
    for (;;) {
        mutex_lock(&kernfs_mutex);
        loff_t_k n = 2;
        kernfs_node *found = nullptr, *c;
        list_for_each_entry(c, &parent->children, sibling) {
            if (c->removed)
                continue;
            if (n++ == ctx->pos) {
                found = c;
                kernfs_get(c);
                break;
            }
        }
        mutex_unlock(&kernfs_mutex);
        if (!found)
            return 0;
        bool go = ctx->actor(ctx, found->name, (int)strlen(found->name), ctx->pos, found->ino, dtype_of(found));
        kernfs_put(found);
        if (!go)
            return 0;
        // Advanced only once actor has taken the entry, so after a full buffer the next call
        // starts with the same child.
        ctx->pos++;
    }
}

int kernfs_dir_open(inode *, file *) { return 0; }

loff_t_k kernfs_dir_llseek(file *f, loff_t_k offset, int whence)
{
    if (whence == SEEK_CUR)
        offset += f->f_pos;
    else if (whence != SEEK_SET)
        return -EINVAL;
    if (offset < 0)
        return -EINVAL;
    f->f_pos = offset;
    return offset;
}

ssize_t_k kernfs_dir_read(file *, char *, size_t, loff_t_k *) { return -EISDIR; }

const file_ops_table kernfs_dir_fops = {
    .llseek = kernfs_dir_llseek,
    .read = kernfs_dir_read,
    .iterate_shared = kernfs_fop_readdir,
    .open = kernfs_dir_open,
};

kernfs_open_file *of_of(file *f) { return (kernfs_open_file *)f->private_data; }

int kernfs_fop_open(inode *i, file *f)
{
    kernfs_node *kn = (kernfs_node *)i->i_private;
    // Removal waits for this active reference, so the operations stay usable through ops->open. A
    // node already removed cannot be opened.
    if (!kernfs_get_active(kn))
        return -ENODEV;
    const kernfs_ops *ops = kn->ops;
    int err = 0;
    // The node needs both the operation and at least one matching permission bit, whoever the
    // caller is.
    if ((f->f_mode & FMODE_WRITE) && (!ops || !ops->write || !(kn->mode & 0222)))
        err = -EACCES;
    if ((f->f_mode & FMODE_READ) && (!ops || !ops->read || !(kn->mode & 0444)))
        err = -EACCES;
    kernfs_open_file *of = nullptr;
    if (!err) {
        of = (kernfs_open_file *)kzalloc(sizeof *of, GFP_KERNEL);
        if (!of)
            err = -ENOMEM;
    }
    if (!err) {
        of->kn = kn;
        of->file_of = f;
        // Starting from the current count makes poll report only notifications that come after
        // this open or the latest read.
        of->event = __atomic_load_n(&kn->event, __ATOMIC_ACQUIRE);
        f->private_data = of;
        if (ops->open)
            err = ops->open(of);
        if (err) {
            f->private_data = nullptr;
            kfree(of);
        }
    }
    kernfs_put_active(kn);
    return err;
}

int kernfs_fop_release(inode *, file *f)
{
    kernfs_open_file *of = of_of(f);
    if (!of)
        return 0;
    if (of->kn->ops && of->kn->ops->release && kernfs_get_active(of->kn)) {
        of->kn->ops->release(of);
        kernfs_put_active(of->kn);
    }
    kfree(of);
    return 0;
}

ssize_t_k kernfs_fop_read_iter(kiocb *iocb, iov_iter *to)
{
    kernfs_open_file *of = of_of(iocb->ki_filp);
    size_t len = iov_iter_count(to);
    // One call moves a page at most; a longer read returns short, and the caller continues from
    // the advanced ki_pos.
    if (len > PAGE_SIZE)
        len = PAGE_SIZE;
    if (!len)
        return 0;
    char *buf = (char *)kmalloc(len, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    kernfs_node *kn = of->kn;
    if (!kernfs_get_active(kn)) {
        kfree(buf);
        return -ENODEV;
    }
    // Sampled before the operation runs: a kernfs_notify that arrives during it still differs from
    // this value, and poll reports it.
    of->event = __atomic_load_n(&kn->event, __ATOMIC_ACQUIRE);
    ssize_t_k n = kn->ops->read(of, buf, len, iocb->ki_pos);
    // Dropped before the copy to the user, so that a slow page fault there cannot hold up removal.
    kernfs_put_active(kn);
    if (n > 0) {
        // Keeps copy_to_iter inside buf if the operation reports more than it was given room for.
        if ((size_t)n > len)
            n = (ssize_t_k)len;
        size_t copied = copy_to_iter(buf, (size_t)n, to);
        // A partial copy succeeds with the bytes that arrived: 100 of 300 returns 100, none
        // returns -EFAULT.
        if (copied != (size_t)n)
            n = copied ? (ssize_t_k)copied : -EFAULT;
        if (n > 0)
            iocb->ki_pos += n;
    }
    kfree(buf);
    return n;
}

ssize_t_k kernfs_fop_write_iter(kiocb *iocb, iov_iter *from)
{
    kernfs_open_file *of = of_of(iocb->ki_filp);
    kernfs_node *kn = of->kn;
    size_t limit = kn->ops->atomic_write_len ? kn->ops->atomic_write_len : PAGE_SIZE;
    size_t len = iov_iter_count(from);
    // One page at most, with room for the terminating NUL.
    if (len >= limit)
        len = limit - 1;
    char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    if (copy_from_iter(buf, len, from) != len) {
        kfree(buf);
        return -EFAULT;
    }
    // The operation may parse buf as a string; len does not count this byte.
    buf[len] = '\0';
    if (!kernfs_get_active(kn)) {
        kfree(buf);
        return -ENODEV;
    }
    ssize_t_k n = kn->ops->write(of, buf, len, iocb->ki_pos);
    kernfs_put_active(kn);
    kfree(buf);
    if (n > 0)
        iocb->ki_pos += n;
    return n;
}

unsigned int kernfs_fop_poll(file *f, poll_table_struct *pt)
{
    kernfs_open_file *of = of_of(f);
    kernfs_node *kn = of->kn;
    // A removed node reports an event at once, so the poller wakes up and gets -ENODEV from its
    // next read.
    if (!kernfs_get_active(kn))
        return DEFAULT_POLLMASK | POLLERR | POLLPRI;
    // Queued before the event count is compared; in the other order a notification between the two
    // steps would be missed.
    poll_wait(f, &kn->root->poll_waitq, pt);
    unsigned int mask = DEFAULT_POLLMASK;
    if (of->event != __atomic_load_n(&kn->event, __ATOMIC_ACQUIRE))
        mask |= POLLERR | POLLPRI;
    kernfs_put_active(kn);
    return mask;
}

const file_ops_table kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read_iter = kernfs_fop_read_iter,
    .write_iter = kernfs_fop_write_iter,
    .poll = kernfs_fop_poll,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
};

// Returning 1 has an inode evicted with its last reference instead of staying cached, which also
// lets go of its node.
int kernfs_drop_inode(inode *) { return 1; }

void kernfs_evict_inode(inode *i)
{
    kernfs_node *kn = (kernfs_node *)i->i_private;
    if (kn && kn->type == KERNFS_LINK) {
        kfree(i->i_link);
        i->i_link = nullptr;
    }
    clear_inode(i);
    i->i_private = nullptr;
    // Balances the kernfs_get in get_inode. It may free the node, so kn is not used afterwards.
    kernfs_put(kn);
}

int kernfs_statfs(dentry *d, kstatfs *buf)
{
    int err = simple_statfs(d, buf);
    kernfs_root *kr = (kernfs_root *)d->d_sb->s_fs_info;
    return err || !kr->statfs ? err : kr->statfs(kr, buf);
}

int kernfs_show_options(seq_file *m, dentry *root)
{
    kernfs_root *kr = (kernfs_root *)root->d_sb->s_fs_info;
    return kr->show_options ? kr->show_options(m, kr) : 0;
}

const super_ops_table kernfs_sops = {
    .drop_inode = kernfs_drop_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = kernfs_statfs,
    .show_options = kernfs_show_options,
};

} // namespace

extern "C" {

kernfs_root *kernfs_create_root(unsigned int flags, void *priv)
{
    kernfs_root *root = (kernfs_root *)kzalloc(sizeof *root, GFP_KERNEL);
    if (!root)
        return (kernfs_root *)ERR_PTR(-ENOMEM);
    init_waitqueue_head(&root->deactivate_waitq);
    init_waitqueue_head(&root->poll_waitq);
    root->flags = flags;
    root->kn = new_node(root, "", S_IFDIR | 0755, KERNFS_DIR);
    if (!root->kn) {
        kfree(root);
        return (kernfs_root *)ERR_PTR(-ENOMEM);
    }
    // The mode keeps permission bits only, as in the other nodes; type_bits adds S_IFDIR when the
    // inode is made.
    root->kn->mode = 0755;
    root->kn->priv = priv;
    return root;
}

void kernfs_destroy_root(kernfs_root *root)
{
    // A root is on no child list, so the removal drops no link reference; the put below drops the
    // one from new_node. No node may outlive this call, because kernfs_put reads kn->root.
    kernfs_remove(root->kn);
    kernfs_put(root->kn);
    kfree(root);
}

kernfs_node *kernfs_root_to_node(kernfs_root *root) { return root->kn; }

// Returns the node with a reference that the caller must put, or an ERR_PTR, never null.
kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                  void *priv, const void *ns)
{
    kernfs_node *kn = create_node(parent, name, (umode_t)(mode & 07777), uid, gid, KERNFS_DIR, ns);
    if (IS_ERR(kn))
        return kn;
    kn->priv = priv;
    return finish_create(parent, kn);
}

kernfs_node *kernfs_create_file_ns(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                   loff_t_k size, const kernfs_ops *ops, void *priv, const void *ns)
{
    kernfs_node *kn = create_node(parent, name, (umode_t)(mode & 07777), uid, gid, KERNFS_FILE, ns);
    if (IS_ERR(kn))
        return kn;
    kn->ops = ops;
    kn->priv = priv;
    kn->size = size;
    return finish_create(parent, kn);
}

kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target)
{
    if (!target)
        return (kernfs_node *)ERR_PTR(-ENOENT);
    kernfs_node *kn = create_node(parent, name, 0777, parent ? parent->uid : kuid_t{}, parent ? parent->gid : kgid_t{},
                                  KERNFS_LINK, target->ns);
    if (IS_ERR(kn))
        return kn;
    // Keeps the target's memory valid as long as the link exists; kernfs_put drops it when the
    // link is freed.
    kernfs_get(target);
    kn->target = target;
    return finish_create(parent, kn);
}

void kernfs_remove(kernfs_node *kn) { remove_tree(kn); }

int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns)
{
    if (!parent) {
        printk(KERN_WARNING "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    kernfs_node *kn = kernfs_find_and_get_ns(parent, name, ns);
    if (!kn)
        return -ENOENT;
    // The reference from the lookup keeps kn valid while the removal drops the child link's.
    remove_tree(kn);
    kernfs_put(kn);
    return 0;
}

// Lets an operation remove its own node while holding an active reference, for which drain would
// otherwise wait forever. The count goes from 1 to 0 by the break, to INT_MIN by the bias and to
// INT_MIN + 1 by the unbreak; the operation's final put brings it back to INT_MIN.
bool kernfs_remove_self(kernfs_node *kn)
{
    mutex_lock(&kernfs_mutex);
    bool first = !kn->removed;
    mutex_unlock(&kernfs_mutex);
    kernfs_break_active_protection(kn);
    if (first)
        remove_tree(kn);
    kernfs_unbreak_active_protection(kn);
    return first;
}

int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns)
{
    if (!kn->parent)
        return -EINVAL;
    // Swapped with the old string when the rename happens, so at the end name holds whichever of
    // the two is unused, and that one is freed.
    char *name = kstrdup(new_name, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    mutex_lock(&kernfs_mutex);
    int err = 0;
    if (kn->removed || new_parent->removed) {
        err = -ENOENT;
    } else if (kn->parent == new_parent && strcmp(kn->name, name) == 0 && kn->ns == new_ns) {
        err = 0;
    } else if (find_locked(new_parent, name, new_ns)) {
        err = -EEXIST;
    } else {
        // A directory must not move below itself.
        for (kernfs_node *p = new_parent; p; p = p->parent)
            if (p == kn)
                err = -EINVAL;
    }
    kernfs_node *old_parent = nullptr;
    if (!err && (kn->parent != new_parent || strcmp(kn->name, name) != 0 || kn->ns != new_ns)) {
        // Relinked even under the same parent, as the new name may sort elsewhere.
        list_del_init(&kn->sibling);
        const char *old_name = kn->name;
        kn->name = name;
        name = (char *)old_name;
        kn->ns = new_ns;
        if (kn->parent != new_parent) {
            // The node's hold moves to the new parent. The old one is put after the mutex is
            // released, since that put may free it and run release_node.
            old_parent = kn->parent;
            kernfs_get(new_parent);
            kn->parent = new_parent;
        }
        link_locked(new_parent, kn);
    }
    mutex_unlock(&kernfs_mutex);
    kfree(name);
    if (old_parent)
        kernfs_put(old_parent);
    return err;
}

void kernfs_get(kernfs_node *kn)
{
    if (kn)
        __atomic_add_fetch(&kn->count, 1, __ATOMIC_RELAXED);
}

void kernfs_put(kernfs_node *kn)
{
    // A freed node lets go of its parent, which may then be freed in turn; climbing in a loop
    // keeps deep trees from using up the stack.
    while (kn) {
        if (__atomic_sub_fetch(&kn->count, 1, __ATOMIC_ACQ_REL) != 0)
            return;
        // A node with a parent must be deactivated and drained before its last put. Roots and
        // nodes that were never linked have no parent and pass silently.
        int active = __atomic_load_n(&kn->active, __ATOMIC_ACQUIRE);
        if (active != deactivated_bias && kn->parent) {
            printk(KERN_WARNING "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
                   kn->parent->name, kn->name, active);
        }
        kernfs_node *parent = kn->parent;
        if (kn->type == KERNFS_LINK)
            kernfs_put(kn->target);
        // Called while the name and the parent are still valid.
        if (parent && kn->root && kn->root->release_node)
            kn->root->release_node(kn);
        kfree(kn->name);
        kfree(kn);
        kn = parent;
    }
}

kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns)
{
    if (!parent)
        return nullptr;
    mutex_lock(&kernfs_mutex);
    kernfs_node *kn = find_locked(parent, name, ns);
    if (kn && kn->removed)
        kn = nullptr;
    kernfs_get(kn);
    mutex_unlock(&kernfs_mutex);
    return kn;
}

int kernfs_path_from_node(kernfs_node *kn, char *buf, size_t buflen)
{
    mutex_lock(&kernfs_mutex);
    // Filled from the end: for /a/bc, len is 5, "bc" goes to byte 3 and its slash to 2, then "a"
    // to 1 and its slash to 0.
    int len = path_len(kn);
    if (buflen) {
        char *tmp = (char *)kzalloc((size_t)len + 1, GFP_KERNEL);
        if (tmp) {
            int at = len;
            tmp[at] = '\0';
            if (!kn->parent)
                tmp[0] = '/';
            for (kernfs_node *p = kn; p && p->parent; p = p->parent) {
                int n = (int)strlen(p->name);
                at -= n;
                memcpy(tmp + at, p->name, (size_t)n);
                tmp[--at] = '/';
            }
            copy_string(buf, tmp, buflen);
            kfree(tmp);
        } else {
            buf[0] = '\0';
        }
    }
    mutex_unlock(&kernfs_mutex);
    // The full length even if buf was too small, so a result of buflen or more means the path was
    // cut.
    return len;
}

int kernfs_name(kernfs_node *kn, char *buf, size_t buflen)
{
    mutex_lock(&kernfs_mutex);
    int n = (int)strlen(kn->parent ? kn->name : "/");
    if (buflen)
        copy_string(buf, kn->parent ? kn->name : "/", buflen);
    mutex_unlock(&kernfs_mutex);
    return n;
}

kernfs_node *kernfs_get_active(kernfs_node *kn)
{
    if (!kn)
        return nullptr;
    // A failed exchange reloads v and the sign is tested again, so no reference can be taken once
    // the bias is in.
    int v = __atomic_load_n(&kn->active, __ATOMIC_RELAXED);
    do {
        if (v < 0)
            return nullptr;
    } while (!__atomic_compare_exchange_n(&kn->active, &v, v + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    return kn;
}

void kernfs_put_active(kernfs_node *kn)
{
    if (!kn)
        return;
    int v = __atomic_sub_fetch(&kn->active, 1, __ATOMIC_RELEASE);
    // Only the last operation of a deactivated node lands exactly on the bias; on a live node the
    // result is 0 or more. The queue is shared by the tree, and each waiter checks its own node's
    // count.
    if (v == deactivated_bias)
        wake_up_all(&kn->root->deactivate_waitq);
}

void kernfs_break_active_protection(kernfs_node *kn) { kernfs_put_active(kn); }

// The count goes back up even on a node being removed: the caller's final
// put (after its operation returns) balances it.
void kernfs_unbreak_active_protection(kernfs_node *kn) { __atomic_add_fetch(&kn->active, 1, __ATOMIC_ACQUIRE); }

void kernfs_notify(kernfs_node *kn)
{
    if (!kn)
        return;
    // Raised before the wakeup, so that woken pollers see the new count. Pollers of other nodes in
    // the tree wake too and find theirs unchanged.
    __atomic_add_fetch(&kn->event, 1, __ATOMIC_ACQ_REL);
    wake_up_all(&kn->root->poll_waitq);
}

bool kernfs_node_is_active(const kernfs_node *kn) { return __atomic_load_n(&kn->active, __ATOMIC_ACQUIRE) >= 0; }

int kernfs_fill_super(super_block *sb, kernfs_root *root, unsigned long magic)
{
    sb->s_fs_info = root;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_magic = magic;
    sb->s_op = &kernfs_sops;
    // Its delete_ returns 1, so unused dentries are not kept and a name created or removed inside
    // kernfs is looked up afresh.
    sb->s_d_op = &simple_dentry_operations;
    sb->s_time_gran = 1;
    inode *i = get_inode(sb, root->kn);
    if (!i)
        return -ENOMEM;
    sb->s_root = d_make_root(i);
    return sb->s_root ? 0 : -ENOMEM;
}

} // extern "C"
