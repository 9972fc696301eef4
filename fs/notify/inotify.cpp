// The inotify descriptor: a group whose marks are watches numbered per
// descriptor. Events wait in the group's queue as records of 16 bytes and
// a padded name; an event equal to the last one queued is merged into it,
// and a full queue ends with one overflow record.
#include <kavro/anon_inodes.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fsnotify.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/mutex.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {
// Implements inotify on top of the fsnotify core. Adding a watch resolves a path, charges the
// user, numbers a mark in the group's idr and attaches it to the inode; the core then calls the
// event handler, which queues a record and wakes readers. Read, poll and ioctl go through the
// shared queue code with this group's callbacks. However a watch ends, the path runs through
// fsnotify_detach_mark to inotify_mark_gone, which frees the number, returns the charge and queues
// IN_IGNORED. The group outlives its descriptor until the last mark is freed.
int inotify_max_user_instances = 128;
int inotify_max_user_watches = 8192;
int inotify_max_queued_events = 16384;
}

namespace {

// One queued record, allocated together with its name. The name area is zero-filled past the text,
// and name_len is 0 for an event without a name.
struct inotify_event_info {
    list_head list;
    s32 wd;
    u32 mask;
    u32 cookie;
    u32 name_len; // with the padding
    char name[];
};

// Shared by the open descriptor and the marks. Take mark_mutex first, then a connector's lock,
// then this lock: events arrive with the connector's lock held and take this one inside it.
struct inotify_group {
    fsnotify_group fsn;
    // One for the descriptor and one for each mark; the last put frees the group.
    int refs;
    spinlock_t lock; // the queue and the numbers
    list_head queue;
    // Counts ordinary records only. The overflow record is left out, so it can be queued although
    // the limit has been reached.
    unsigned int q_len;
    unsigned int max_events;
    // True while an overflow record waits in the queue, which keeps a second one from being added.
    bool overflowed;
    wait_queue_head wq;
    // Held across the lookup and the insertion in add_watch, so two calls for the same inode
    // cannot create two watches in one group.
    mutex mark_mutex;
    idr wds;
    user_struct *user;
};

// The embedded fsnotify_mark comes first, so a pointer to it equals the pointer stored in the idr;
// inotify_mark_gone compares the two directly.
struct inotify_mark {
    fsnotify_mark fsn;
    int wd;
};

// Marks come from their own cache where the object allocator runs (made
// at start-up; plain allocations stand in before that and in host tests).
kmem_cache *mark_cache;

inotify_mark *alloc_mark()
{
    return (inotify_mark *)(mark_cache ? kmem_cache_zalloc(mark_cache, GFP_KERNEL)
                                       : kzalloc(sizeof(inotify_mark), GFP_KERNEL));
}

void free_mark(inotify_mark *m)
{
    if (mark_cache)
        kmem_cache_free(mark_cache, m);
    else
        kfree(m);
}

inline inotify_group *igroup(fsnotify_group *g) { return container_of(g, inotify_group, fsn); }
inline inotify_mark *imark(fsnotify_mark *m) { return container_of(m, inotify_mark, fsn); }

// No lock is needed past the count: with the last reference gone, neither a descriptor nor a mark
// leads here. Events that were never read are freed with the group.
void group_put(inotify_group *g)
{
    if (__atomic_sub_fetch(&g->refs, 1, __ATOMIC_ACQ_REL))
        return;
    while (!list_empty(&g->queue)) {
        inotify_event_info *e = list_first_entry(&g->queue, inotify_event_info, list);
        list_del(&e->list);
        kfree(e);
    }
    int id = 0;
    if (void *left = idr_get_next(&g->wds, &id))
        printk(KERN_WARNING "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking "
                            "memory\n",
               id, left, g);
    idr_destroy(&g->wds);
    // Gives back the charge and the user reference that fsnotify_alloc_group took when the group
    // was made.
    __atomic_sub_fetch(&g->user->inotify_instances, 1, __ATOMIC_RELAXED);
    free_uid(g->user);
    kfree(g);
}

// Takes the padded length from inotify_record_size, so the record and the size reported to readers
// agree. The zeroed allocation matters: the padding is copied to user space and compared by
// same_event. Returns null when memory is short.
inotify_event_info *alloc_event(s32 wd, u32 mask, u32 cookie, const char *name, gfp_t gfp)
{
    size_t rec = inotify_record_size(name);
    u32 name_len = (u32)(rec - sizeof(inotify_event_user));
    inotify_event_info *e = (inotify_event_info *)kzalloc(sizeof *e + name_len, gfp);
    if (!e)
        return nullptr;
    e->wd = wd;
    e->mask = mask;
    e->cookie = cookie;
    e->name_len = name_len;
    if (name)
        memcpy(e->name, name, strlen(name));
    return e;
}

// Comparing name_len first keeps memcmp inside both names. The zeroed padding lets whole areas be
// compared.
bool same_event(const inotify_event_info *a, const inotify_event_info *b)
{
    return a->wd == b->wd && a->mask == b->mask && a->cookie == b->cookie && a->name_len == b->name_len &&
           !memcmp(a->name, b->name, a->name_len);
}

// Queues an event (taking it): merged with an equal last one, or dropped
// for the overflow record when the queue is full.
void queue_event(inotify_group *g, inotify_event_info *e)
{
    unsigned long flags;
    spin_lock_irqsave(&g->lock, flags);
    inotify_event_info *drop = nullptr;
    // Only the last record is a candidate, so merging cannot change the order: A, A, B, A is read
    // as A, B, A. The test precedes the limit, so a repeat of the last event does not count as an
    // overflow.
    if (!list_empty(&g->queue) && same_event(list_last_entry(&g->queue, inotify_event_info, list), e)) {
        drop = e;
    } else if (g->q_len >= g->max_events) {
        drop = e;
        if (!g->overflowed) {
            // With a limit of 2 and two records waiting, the third event is dropped and this
            // record added; a fourth is dropped silently. GFP_ATOMIC is needed under the spinlock;
            // if the allocation fails, overflowed stays false and the next dropped event tries
            // again.
            inotify_event_info *o = alloc_event(-1, IN_Q_OVERFLOW, 0, nullptr, GFP_ATOMIC);
            if (o) {
                list_add_tail(&o->list, &g->queue);
                g->overflowed = true;
            }
        }
    } else {
        list_add_tail(&e->list, &g->queue);
        g->q_len++;
    }
    spin_unlock_irqrestore(&g->lock, flags);
    kfree(drop);
    __wake_up(&g->wq, TASK_NORMAL, 0, poll_to_key(POLLIN));
}

// Called by fsnotify under the connector's lock, hence the atomic allocation. Without memory the
// event is lost, but a one-shot watch still ends, since the result depends on the mark's mask
// alone.
bool inotify_handle_event(fsnotify_group *fg, fsnotify_mark *mark, u32 mask, const char *name, u32 cookie)
{
    inotify_group *g = igroup(fg);
    inotify_event_info *e =
        alloc_event(imark(mark)->wd, mask & (IN_ALL_EVENTS | IN_ISDIR | IN_UNMOUNT), cookie, name, GFP_ATOMIC);
    if (e)
        queue_event(g, e);
    return mark->mask & IN_ONESHOT;
}

// A watch ended: its number goes and the reader learns of it.
void inotify_mark_gone(fsnotify_group *fg, fsnotify_mark *mark)
{
    inotify_group *g = igroup(fg);
    int wd = imark(mark)->wd;
    unsigned long flags;
    spin_lock_irqsave(&g->lock, flags);
    // The number is released only if it still leads to this mark.
    if (idr_find(&g->wds, (unsigned long)wd) == mark)
        idr_remove(&g->wds, (unsigned long)wd);
    spin_unlock_irqrestore(&g->lock, flags);
    __atomic_sub_fetch(&g->user->inotify_watches, 1, __ATOMIC_RELAXED);
    // The record carries the saved number, which readers can still match after the idr entry has
    // gone.
    inotify_event_info *e = alloc_event(wd, IN_IGNORED, 0, nullptr, GFP_ATOMIC);
    if (e)
        queue_event(g, e);
}

// Runs on the last put of a mark. The group pointer is read before the mark is freed, and the
// group is put last, since that may free it as well.
void inotify_free_mark(fsnotify_mark *mark)
{
    inotify_group *g = igroup(mark->group);
    free_mark(imark(mark));
    group_put(g);
}

const fsnotify_ops inotify_ops = {
    .handle_event = inotify_handle_event,
    .mark_gone = inotify_mark_gone,
    .free_mark = inotify_free_mark,
};

// ---- the descriptor ----

size_t inotify_record_len(list_head *e)
{
    return sizeof(inotify_event_user) + list_entry(e, inotify_event_info, list)->name_len;
}

void inotify_unqueue(void *group, list_head *le)
{
    inotify_group *g = (inotify_group *)group;
    list_del(le);
    // Mirrors queue_event: an ordinary record lowers q_len, while the uncounted overflow record
    // clears the flag so that a later overflow can be reported again.
    if (list_entry(le, inotify_event_info, list)->mask != IN_Q_OVERFLOW)
        g->q_len--;
    else
        g->overflowed = false;
}

bool inotify_copy_out(void *, list_head *le, char __user *to, size_t)
{
    inotify_event_info *e = list_entry(le, inotify_event_info, list);
    inotify_event_user rec = {e->wd, e->mask, e->cookie, e->name_len};
    bool fault = copy_to_user(to, &rec, sizeof rec) ||
                 (e->name_len && copy_to_user(to + sizeof rec, e->name, e->name_len));
    // The record has already left the queue, so it is freed whether or not the copy succeeded.
    kfree(e);
    return !fault;
}

const fsnotify_queue_ops inotify_queue_ops = {inotify_record_len, inotify_unqueue, inotify_copy_out};

// The pointers lead into the group, which the open file keeps alive for as long as the returned
// view is used.
fsnotify_queue_reader reader_of(file *f)
{
    inotify_group *g = (inotify_group *)f->private_data;
    return {g, &g->lock, &g->wq, &g->queue, &inotify_queue_ops};
}

unsigned int inotify_poll(file *f, poll_table *wait)
{
    fsnotify_queue_reader r = reader_of(f);
    return fsnotify_poll_queue(&r, f, wait);
}

ssize_t_k inotify_read(file *f, char __user *buf, size_t count, loff_t_k *)
{
    fsnotify_queue_reader r = reader_of(f);
    return fsnotify_read_queue(&r, f, buf, count);
}

long inotify_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    fsnotify_queue_reader r = reader_of(f);
    return fsnotify_queue_ioctl(&r, cmd, arg);
}

// Every watch goes; the group follows with its last mark.
int inotify_release(inode *, file *f)
{
    inotify_group *g = (inotify_group *)f->private_data;
    for (;;) {
        mutex_lock(&g->mark_mutex);
        spin_lock_irq(&g->lock);
        int id = 0;
        // The search restarts at 0 because each detach removes a number through inotify_mark_gone;
        // the loop ends when none is left. The reference taken under the lock keeps the mark valid
        // once both locks are dropped.
        inotify_mark *m = (inotify_mark *)idr_get_next(&g->wds, &id);
        if (m)
            fsnotify_get_mark(&m->fsn);
        spin_unlock_irq(&g->lock);
        mutex_unlock(&g->mark_mutex);
        if (!m)
            break;
        fsnotify_detach_mark(&m->fsn);
        fsnotify_put_mark(&m->fsn);
    }
    group_put(g);
    return 0;
}

// Called by idr_for_each for each watch with mark_mutex held. Returning 0 lets the walk continue.
int show_mark(int, void *p, void *data)
{
    seq_file *m = (seq_file *)data;
    inotify_mark *im = (inotify_mark *)p;
    inode *ino = im->fsn.inode;
    if (!ino)
        return 0;
    // The handle: the 32-bit inode number and generation (type 1).
    u32 handle[2] = {(u32)ino->i_ino, ino->i_generation};
    seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:0 ", im->wd, ino->i_ino,
               (unsigned int)ino->i_sb->s_dev, im->fsn.mask);
    seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", (unsigned int)sizeof handle, 1u);
    const u8 *b = (const u8 *)handle;
    for (size_t i = 0; i < sizeof handle; i++)
        seq_printf(m, "%02x", b[i]);
    seq_putc(m, '\n');
    return 0;
}

void inotify_show_fdinfo(seq_file *m, file *f)
{
    inotify_group *g = (inotify_group *)f->private_data;
    mutex_lock(&g->mark_mutex);
    idr_for_each(&g->wds, show_mark, m);
    mutex_unlock(&g->mark_mutex);
}

const file_ops_table inotify_fops = {
    .llseek = noop_llseek,
    .read = inotify_read,
    .poll = inotify_poll,
    .unlocked_ioctl = inotify_ioctl,
    .compat_ioctl = inotify_ioctl,
    .release = inotify_release,
    .show_fdinfo = inotify_show_fdinfo,
};

long do_inotify_init(int flags)
{
    if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
        return -EINVAL;
    user_struct *user;
    inotify_group *g = (inotify_group *)fsnotify_alloc_group(sizeof(inotify_group), &user_struct::inotify_instances,
                                                             inotify_max_user_instances, &user);
    if (IS_ERR(g))
        return PTR_ERR(g);
    g->fsn.ops = &inotify_ops;
    g->refs = 1;
    spin_lock_init(&g->lock);
    INIT_LIST_HEAD(&g->queue);
    // The limit is copied into the group, so a later change of the setting affects new descriptors
    // only. A negative setting counts as 0.
    g->max_events = (unsigned int)(inotify_max_queued_events < 0 ? 0 : inotify_max_queued_events);
    init_waitqueue_head(&g->wq);
    mutex_init(&g->mark_mutex);
    idr_init(&g->wds);
    g->user = user;
    int fd = anon_inode_getfd("inotify", &inotify_fops, g, O_RDONLY | flags);
    // No mark exists yet, so this put drops the only reference, frees the group and returns the
    // user's charge.
    if (fd < 0)
        group_put(g);
    return fd;
}

// On success the caller owes an fput for *fp, and the group stays valid until then. On failure
// *err is set and no file is held.
inotify_group *inotify_fget(int fd, file **fp, long *err)
{
    file *f = fd >= 0 ? fget((unsigned int)fd) : nullptr;
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    // The operations table identifies an inotify descriptor; without this test, private_data of
    // some other kind of file would be taken for a group.
    if (f->f_op != &inotify_fops) {
        fput(f);
        *err = -EINVAL;
        return nullptr;
    }
    *fp = f;
    return (inotify_group *)f->private_data;
}

inotify_mark *find_mark(inotify_group *g, inode *ino)
{
    fsnotify_mark *m = fsnotify_find_mark(ino, &g->fsn);
    if (!m)
        return nullptr;
    // Attached, the mark keeps its own reference; the group's mark mutex
    // keeps it attached.
    fsnotify_put_mark(m);
    return imark(m);
}

// The bits kept in a mark. Others, such as IN_MASK_ADD or IN_DONT_FOLLOW, steer a single call and
// are not stored.
constexpr u32 USER_MASK_BITS = IN_ALL_EVENTS | IN_ONESHOT | IN_EXCL_UNLINK;

// An inode already watched by the group keeps its number. Its mask is replaced, or extended with
// IN_MASK_ADD: IN_MODIFY plus a new IN_CREATE then gives both. IN_MASK_CREATE refuses with -EEXIST
// instead.
long add_watch(inotify_group *g, inode *ino, u32 mask)
{
    mutex_lock(&g->mark_mutex);
    long ret;
    inotify_mark *m = find_mark(g, ino);
    if (m) {
        if (mask & IN_MASK_CREATE) {
            ret = -EEXIST;
        } else {
            u32 nm = mask & USER_MASK_BITS;
            if (mask & IN_MASK_ADD)
                nm |= m->fsn.mask;
            fsnotify_set_mark_mask(&m->fsn, nm);
            ret = m->wd;
        }
        mutex_unlock(&g->mark_mutex);
        return ret;
    }
    // Charged before the allocation and returned below if no mark results. On success the charge
    // stays until inotify_mark_gone.
    if (__atomic_add_fetch(&g->user->inotify_watches, 1, __ATOMIC_RELAXED) > inotify_max_user_watches) {
        __atomic_sub_fetch(&g->user->inotify_watches, 1, __ATOMIC_RELAXED);
        mutex_unlock(&g->mark_mutex);
        return -ENOSPC;
    }
    m = alloc_mark();
    ret = -ENOMEM;
    if (m) {
        m->fsn.group = &g->fsn;
        m->fsn.mask = mask & USER_MASK_BITS;
        m->fsn.refs = 1; // ours, until the end of this call
        INIT_HLIST_NODE(&m->fsn.obj_list);
        spin_lock_irq(&g->lock);
        // Numbers start at 1 and are handed out cyclically, so a number just removed is not reused
        // at once and its queued events are not mistaken for those of a newer watch.
        int wd = idr_alloc_cyclic(&g->wds, m, 1, 0, GFP_ATOMIC);
        spin_unlock_irq(&g->lock);
        if (wd < 0) {
            ret = wd;
            free_mark(m);
            m = nullptr;
        } else {
            // Set before the mark is attached, because events can arrive as soon as it is on the
            // inode, and the handler reads wd.
            m->wd = wd;
            __atomic_add_fetch(&g->refs, 1, __ATOMIC_RELAXED); // the mark's hold on the group
            ret = fsnotify_add_mark(&m->fsn, ino);
            if (ret) {
                spin_lock_irq(&g->lock);
                idr_remove(&g->wds, (unsigned long)wd);
                spin_unlock_irq(&g->lock);
                // A plain decrement is enough: the caller's open file still holds a group
                // reference, so the count cannot reach 0. The mark was not attached, so it is
                // freed directly rather than through its reference count.
                __atomic_sub_fetch(&g->refs, 1, __ATOMIC_RELAXED);
                free_mark(m);
                m = nullptr;
            } else {
                ret = wd;
            }
        }
    }
    if (!m)
        __atomic_sub_fetch(&g->user->inotify_watches, 1, __ATOMIC_RELAXED);
    mutex_unlock(&g->mark_mutex);
    // If the inode was removed meanwhile, this may be the last reference and free the mark, so the
    // result was saved in ret beforehand.
    if (m)
        fsnotify_put_mark(&m->fsn);
    return ret;
}

} // namespace

extern "C" {

size_t inotify_record_size(const char *name)
{
    if (!name || !*name)
        return sizeof(inotify_event_user);
    // The name, its terminating zero, and zeros up to a multiple of 16.
    size_t len = strlen(name) + 1;
    // "a.txt" needs 6 bytes with its zero and takes 16, a record of 32. A 15-character name still
    // fits in 16, while one of 16 characters needs 17 and takes 32.
    return sizeof(inotify_event_user) + ((len + 15) & ~(size_t)15);
}

int inotify_default_max_user_watches(unsigned long low_pages) { return fsnotify_limit_from_memory(low_pages, 864); }

int inotify_init_limits(void)
{
    sysinfo_k si;
    si_meminfo(&si);
    inotify_max_user_watches = inotify_default_max_user_watches(si.totalram - si.totalhigh);
#ifdef KAVRO_ARM
    if (!mark_cache)
        mark_cache = kmem_cache_create("inotify_inode_mark", sizeof(inotify_mark), 0, 0, nullptr);
#endif
    return 0;
}
fs_initcall(inotify_init_limits);

long sys_inotify_init1(long flags, long, long, long, long, long) { return do_inotify_init((int)flags); }
long sys_inotify_init(long, long, long, long, long, long) { return do_inotify_init(0); }

long sys_inotify_add_watch(long fd, long upath, long lmask, long, long, long)
{
    u32 mask = (u32)lmask;
    // Extending an existing watch and insisting on a new one contradict each other.
    if ((mask & IN_MASK_ADD) && (mask & IN_MASK_CREATE))
        return -EINVAL;
    if (mask & INOTIFY_INVALID_BITS)
        return -EINVAL;
    if (!(mask & INOTIFY_VALID_BITS))
        return -EINVAL;
    file *f;
    long err = 0;
    inotify_group *g = inotify_fget((int)fd, &f, &err);
    if (!g)
        return err;
    filename *name = getname((const char __user *)upath);
    if (IS_ERR(name)) {
        fput(f);
        return PTR_ERR(name);
    }
    path p;
    err = filename_lookup(AT_FDCWD, name, (mask & IN_DONT_FOLLOW) ? 0 : LOOKUP_FOLLOW, &p, nullptr);
    putname(name);
    if (!err) {
        inode *ino = p.dentry->d_inode;
        if ((mask & IN_ONLYDIR) && !S_ISDIR(ino->i_mode))
            err = -ENOTDIR;
        else
            err = inode_permission(ino, MAY_READ);
        // Watching requires read permission on the inode itself, checked just above for the object
        // that the lookup found.
        if (!err)
            err = add_watch(g, ino, mask);
        // The watch holds the inode, not the path, so the lookup's references can go.
        path_put(&p);
    }
    fput(f);
    return err;
}

long sys_inotify_rm_watch(long fd, long wd, long, long, long, long)
{
    file *f;
    long err = 0;
    inotify_group *g = inotify_fget((int)fd, &f, &err);
    if (!g)
        return err;
    mutex_lock(&g->mark_mutex);
    spin_lock_irq(&g->lock);
    inotify_mark *m = wd > 0 ? (inotify_mark *)idr_find(&g->wds, (unsigned long)wd) : nullptr;
    // A number found under this lock belongs to a mark that is still referenced, since
    // inotify_mark_gone removes the number before detaching drops the list's reference. Taking
    // another one here keeps the mark valid after the unlock.
    if (m)
        fsnotify_get_mark(&m->fsn);
    spin_unlock_irq(&g->lock);
    mutex_unlock(&g->mark_mutex);
    err = -EINVAL;
    if (m) {
        fsnotify_detach_mark(&m->fsn);
        fsnotify_put_mark(&m->fsn);
        err = 0;
    }
    fput(f);
    return err;
}

} // extern "C"
