// The notification core: marks on inodes, and the delivery of events to
// the groups that own them. An inode's marks hang on a connector made with
// the first; delivery walks them under the connector's lock, so a mark is
// never freed while its group handles an event.
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <kavro/poll.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>

// Keeps the marks that groups place on inodes and calls each interested group when something
// happens to the inode. Marks hang on a per-inode connector whose spinlock guards the list and the
// inode's summary mask; fsnotify reads that mask first and walks the list only on a match. A mark
// lives by reference count: attaching adds one for the list, detaching reports to the group and
// drops it, and the last put hands the mark to its group's free_mark. The rest serves groups read
// through descriptors: user charges, and a record queue with read, poll and ioctl driven by the
// group's callbacks.
#define FIONREAD 0x541B

namespace {

DEFINE_SPINLOCK(connector_alloc_lock);
u32 cookie_seq;

// The caller holds c->lock. The mask is rebuilt from the whole list rather than having bits
// cleared, because marks share bits: if one mark wants IN_MODIFY and another IN_MODIFY and
// IN_CREATE, removing the first must leave both bits set.
void recalc_mask_locked(inode *ino, fsnotify_mark_connector *c)
{
    u32 m = 0;
    fsnotify_mark *mark;
    hlist_for_each_entry(mark, &c->list, obj_list) m |= mark->mask;
    __atomic_store_n(&ino->i_fsnotify_mask, m, __ATOMIC_RELEASE);
}

fsnotify_mark_connector *get_connector(inode *ino)
{
    fsnotify_mark_connector *c = __atomic_load_n(&ino->i_fsnotify_marks, __ATOMIC_ACQUIRE);
    if (c)
        return c;
    // Allocated before the spinlock is taken, since GFP_KERNEL may sleep. The zeroed memory
    // already is an empty list.
    fsnotify_mark_connector *fresh = (fsnotify_mark_connector *)kzalloc(sizeof *fresh, GFP_KERNEL);
    if (!fresh)
        return nullptr;
    spin_lock_init(&fresh->lock);
    spin_lock(&connector_alloc_lock);
    // Another caller may have installed a connector since the unlocked load, so the pointer is
    // read again under the lock; the loser adopts the winner's connector and frees its own, while
    // the winner's fresh is null by then.
    c = ino->i_fsnotify_marks;
    if (!c) {
        __atomic_store_n(&ino->i_fsnotify_marks, fresh, __ATOMIC_RELEASE);
        c = fresh;
        fresh = nullptr;
    }
    spin_unlock(&connector_alloc_lock);
    kfree(fresh);
    return c;
}

} // namespace

extern "C" {

u32 fsnotify_get_cookie(void) { return __atomic_add_fetch(&cookie_seq, 1, __ATOMIC_RELAXED); }

// The unlocked mask test keeps unwatched events cheap. The name may be null, and the cookie is
// passed on to the handlers unchanged.
void fsnotify(inode *to, u32 mask, const char *name, u32 cookie)
{
    fsnotify_mark_connector *c = __atomic_load_n(&to->i_fsnotify_marks, __ATOMIC_ACQUIRE);
    if (!c)
        return;
    // The end of the file system reaches every mark, whatever it asked for.
    bool unmount = mask & IN_UNMOUNT;
    if (!unmount && !(__atomic_load_n(&to->i_fsnotify_mask, __ATOMIC_ACQUIRE) & mask & IN_ALL_EVENTS))
        return;
    fsnotify_mark *done[8];
    int ndone = 0;
    bool more = false;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    fsnotify_mark *mark;
    hlist_for_each_entry(mark, &c->list, obj_list)
    {
        if (mark->detached || (!unmount && !(mark->mask & mask & IN_ALL_EVENTS)))
            continue;
        // Handlers run with the connector's lock held and interrupts off, so they must not sleep
        // and must not take this lock again. A true result means that the mark has delivered its
        // last event.
        if (mark->group->ops->handle_event(mark->group, mark, mask, name, cookie)) {
            // A one-shot mark reports no more; it leaves once the walk ends.
            mark->mask = 0;
            if (ndone < 8) {
                fsnotify_get_mark(mark);
                done[ndone++] = mark;
            } else {
                more = true;
            }
        }
    }
    spin_unlock_irqrestore(&c->lock, flags);
    // Detaching takes c->lock itself, so it has to wait until the walk has released it. The
    // reference taken in the walk keeps each mark alive until then.
    for (int i = 0; i < ndone; i++) {
        fsnotify_detach_mark(done[i]);
        fsnotify_put_mark(done[i]);
    }
    (void)more; // a mask of 0 keeps the rest silent until they are removed
}

// On success the list holds a reference to the mark and the mark holds one to the inode;
// fsnotify_detach_mark gives both back. On -ENOMEM nothing has been taken, and the caller still
// owns the mark alone.
int fsnotify_add_mark(fsnotify_mark *mark, inode *ino)
{
    fsnotify_mark_connector *c = get_connector(ino);
    if (!c)
        return -ENOMEM;
    ihold(ino);
    mark->inode = ino;
    mark->detached = false;
    fsnotify_get_mark(mark);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    hlist_add_head(&mark->obj_list, &c->list);
    recalc_mask_locked(ino, c);
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

// The mark comes back with a reference taken under the lock, which the caller must put.
fsnotify_mark *fsnotify_find_mark(inode *ino, const fsnotify_group *group)
{
    fsnotify_mark_connector *c = __atomic_load_n(&ino->i_fsnotify_marks, __ATOMIC_ACQUIRE);
    if (!c)
        return nullptr;
    fsnotify_mark *found = nullptr, *m;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    hlist_for_each_entry(m, &c->list, obj_list) if (m->group == group && !m->detached)
    {
        found = m;
        fsnotify_get_mark(found);
        break;
    }
    spin_unlock_irqrestore(&c->lock, flags);
    return found;
}

// The mark must be attached, because its inode pointer is used without a null test.
void fsnotify_set_mark_mask(fsnotify_mark *mark, u32 mask)
{
    inode *ino = mark->inode;
    fsnotify_mark_connector *c = ino->i_fsnotify_marks;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    mark->mask = mask;
    recalc_mask_locked(ino, c);
    spin_unlock_irqrestore(&c->lock, flags);
}

void fsnotify_detach_mark(fsnotify_mark *mark)
{
    inode *ino = mark->inode;
    if (!ino)
        return;
    fsnotify_mark_connector *c = ino->i_fsnotify_marks;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    // Several callers can try to detach one mark; the flag, tested and set under the lock, lets a
    // single one go on to report it and drop the references.
    bool was_attached = !mark->detached;
    if (was_attached) {
        mark->detached = true;
        hlist_del_init(&mark->obj_list);
        recalc_mask_locked(ino, c);
    }
    spin_unlock_irqrestore(&c->lock, flags);
    if (!was_attached)
        return;
    // The group is told outside the connector's lock and before the list's reference goes, so the
    // mark is still valid in mark_gone even if the put below frees it.
    mark->group->ops->mark_gone(mark->group, mark);
    mark->inode = nullptr;
    iput(ino);
    fsnotify_put_mark(mark);
}

void fsnotify_get_mark(fsnotify_mark *mark) { __atomic_add_fetch(&mark->refs, 1, __ATOMIC_RELAXED); }

void fsnotify_put_mark(fsnotify_mark *mark)
{
    if (__atomic_sub_fetch(&mark->refs, 1, __ATOMIC_ACQ_REL) == 0)
        mark->group->ops->free_mark(mark);
}

// Detaches every mark of the inode (each group learns of it).
void detach_all_marks(inode *ino)
{
    fsnotify_mark_connector *c = __atomic_load_n(&ino->i_fsnotify_marks, __ATOMIC_ACQUIRE);
    if (!c)
        return;
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        // The first mark is taken afresh each round, as the lock is dropped for the detach, and
        // the list may change meanwhile.
        fsnotify_mark *mark = c->list.first ? hlist_entry(c->list.first, fsnotify_mark, obj_list) : nullptr;
        if (mark)
            fsnotify_get_mark(mark);
        spin_unlock_irqrestore(&c->lock, flags);
        if (!mark)
            return;
        fsnotify_detach_mark(mark);
        fsnotify_put_mark(mark);
    }
}

void fsnotify_inoderemove(inode *ino)
{
    fsnotify(ino, IN_DELETE_SELF, nullptr, 0);
    detach_all_marks(ino);
}

void fsnotify_unmount_inodes(super_block *sb)
{
    fanotify_sb_gone(sb);
    // The list lock cannot be held across delivery and iput, so each round finds one marked inode,
    // pins it and starts over from the head. Detaching its marks empties its connector, which is
    // why the search moves on.
    for (;;) {
        inode *found = nullptr, *i;
        spin_lock(&sb->s_inode_list_lock);
        list_for_each_entry(i, &sb->s_inodes, i_sb_list) {
            fsnotify_mark_connector *c = __atomic_load_n(&i->i_fsnotify_marks, __ATOMIC_ACQUIRE);
            if (c && c->list.first && !(i->i_state & I_FREEING)) {
                found = i;
                ihold(found);
                break;
            }
        }
        spin_unlock(&sb->s_inode_list_lock);
        if (!found)
            return;
        fsnotify(found, IN_UNMOUNT, nullptr, 0);
        detach_all_marks(found);
        iput(found);
    }
}

// An inode about to be freed: its (empty) connector goes with it.
void fsnotify_inode_free(inode *ino)
{
    kfree(ino->i_fsnotify_marks);
    ino->i_fsnotify_marks = nullptr;
}

} // extern "C"

user_struct *fsnotify_charge_user(int user_struct::*count, int limit)
{
    const user_struct *u = current_cred()->user;
    user_struct *user = alloc_uid(u ? u->uid : GLOBAL_ROOT_UID);
    if (!user)
        return (user_struct *)ERR_PTR(-ENOMEM);
    // The count is raised first and checked after, so two racing callers cannot both take the last
    // place. With a limit of 128, the 129th charge sees 129, is undone and gets -EMFILE.
    if (__atomic_add_fetch(&(user->*count), 1, __ATOMIC_RELAXED) > limit) {
        fsnotify_uncharge_user(user, count);
        return (user_struct *)ERR_PTR(-EMFILE);
    }
    return user;
}

void fsnotify_uncharge_user(user_struct *user, int user_struct::*count)
{
    __atomic_sub_fetch(&(user->*count), 1, __ATOMIC_RELAXED);
    free_uid(user);
}

// Returns zeroed memory or an error pointer, not null. The user is stored only on success; the
// group then owes back both the count and the user reference.
void *fsnotify_alloc_group(size_t size, int user_struct::*count, int limit, user_struct **user)
{
    user_struct *u = fsnotify_charge_user(count, limit);
    if (IS_ERR(u))
        return u;
    void *g = kzalloc(size, GFP_KERNEL);
    if (!g) {
        fsnotify_uncharge_user(u, count);
        return ERR_PTR(-ENOMEM);
    }
    *user = u;
    return g;
}

namespace {

bool queue_empty(const fsnotify_queue_reader *r)
{
    spin_lock_irq(r->lock);
    bool empty = list_empty(r->queue);
    spin_unlock_irq(r->lock);
    return empty;
}

} // namespace

// Hands out whole records only. With a 40-byte buffer and records of 16 and 32 bytes, the first is
// copied, the second exceeds the 24 left, and the call returns 16; a 10-byte buffer gets -EINVAL.
// It sleeps only when nothing has been copied and O_NONBLOCK is clear.
ssize_t_k fsnotify_read_queue(const fsnotify_queue_reader *r, file *f, char __user *buf, size_t count)
{
    size_t done = 0;
    for (;;) {
        spin_lock_irq(r->lock);
        list_head *e = list_empty(r->queue) ? nullptr : r->queue->next;
        size_t len = e ? r->ops->record_len(e) : 0;
        bool fits = e && len <= count - done;
        // Unqueued under the lock, the record belongs to this reader alone, so the copy to user
        // space, which may fault and sleep, runs without the lock. From here copy_out must dispose
        // of it, even on failure.
        if (fits)
            r->ops->unqueue(r->group, e);
        spin_unlock_irq(r->lock);
        if (fits) {
            if (!r->ops->copy_out(r->group, e, buf + done, len))
                return done ? (ssize_t_k)done : -EFAULT;
            done += len;
            continue;
        }
        if (e) // the next record does not fit
            return done ? (ssize_t_k)done : -EINVAL;
        if (done)
            return (ssize_t_k)done;
        if (f->f_flags & O_NONBLOCK)
            return -EAGAIN;
        if (wait_event_interruptible(*r->wq, !queue_empty(r)))
            return -ERESTARTSYS;
    }
}

unsigned int fsnotify_poll_queue(const fsnotify_queue_reader *r, file *f, poll_table_struct *wait)
{
    poll_wait(f, r->wq, wait);
    return queue_empty(r) ? 0 : POLLIN | POLLRDNORM;
}

long fsnotify_queue_ioctl(const fsnotify_queue_reader *r, unsigned int cmd, unsigned long arg)
{
    if (cmd != FIONREAD)
        return -EINVAL;
    int n = 0;
    spin_lock_irq(r->lock);
    list_for_each(e, r->queue) n += (int)r->ops->record_len(e);
    spin_unlock_irq(r->lock);
    return put_user(n, (int __user *)arg);
}

extern "C" int fsnotify_limit_from_memory(unsigned long low_pages, unsigned int record_bytes)
{
    // One percent of the pages, in bytes, divided by the cost of a record, which must not be 0.
    // For 262144 pages and 864 bytes: 2621 * 4096 / 864 = 12425. The clamps keep the result
    // between 8192 and 1048576, so it fits an int.
    unsigned long long w = ((unsigned long long)(low_pages / 100) * 4096) / record_bytes;
    if (w < 8192)
        w = 8192;
    if (w > 1048576)
        w = 1048576;
    return (int)w;
}
