// Directory notification: fcntl(fd, F_NOTIFY, events) on a directory asks
// for a signal when the directory or one of its entries is accessed,
// modified, created, deleted, renamed or has its attributes changed. One
// mark of the notification core per watched directory carries the
// requests, one per (descriptor table, file, descriptor); each signals
// the process that made it, SIGIO or the file's F_SETSIG signal (with the
// descriptor in si_fd), once unless DN_MULTISHOT asks for every event.
// A descriptor's requests add up; 0 or closing the descriptor ends them.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <kavro/mutex.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

const dnotify_owner_ops *dnotify_owner;

namespace {

#define DN_EVENTS (DN_ACCESS | DN_MODIFY | DN_CREATE | DN_DELETE | DN_RENAME | DN_ATTRIB)

struct dnotify_request {
    dnotify_request *next;
    u32 mask; // DN_* (0: a one-shot request that has fired)
    int fd;
    file *filp;        // not held: the request goes when fd closes
    const void *table; // the descriptor table of fd
    void *owner;       // the process to signal (held)
};

struct dnotify_mark {
    fsnotify_mark fsn;
    spinlock_t lock; // the requests (inside the core's mark-list lock)
    dnotify_request *requests;
    bool spent; // every request fired: the core detaches the mark
};

// Serialises the changes of requests, so that a directory has one mark.
DEFINE_MUTEX(dnotify_mutex);

inline dnotify_mark *dmark(fsnotify_mark *m) { return container_of(m, dnotify_mark, fsn); }

// The core's events that each request bit asks for.
u32 events_of(u32 dn)
{
    u32 m = 0;
    if (dn & DN_ACCESS)
        m |= IN_ACCESS;
    if (dn & DN_MODIFY)
        m |= IN_MODIFY;
    if (dn & DN_ATTRIB)
        m |= IN_ATTRIB;
    if (dn & DN_CREATE)
        m |= IN_CREATE | IN_MOVED_TO;
    if (dn & DN_DELETE)
        m |= IN_DELETE | IN_MOVED_FROM;
    if (dn & DN_RENAME)
        m |= IN_MOVED_FROM | IN_MOVED_TO;
    return m;
}

// The request bit an event of the core is: a name moved within the
// directory is a rename (reported once, with its old name); moved out it
// is a deletion, moved in a creation.
u32 request_bit_of(u32 mask)
{
    if (mask & IN_ACCESS)
        return DN_ACCESS;
    if (mask & IN_MODIFY)
        return DN_MODIFY;
    if (mask & IN_ATTRIB)
        return DN_ATTRIB;
    if (mask & IN_CREATE)
        return DN_CREATE;
    if (mask & IN_DELETE)
        return DN_DELETE;
    if (mask & IN_MOVED_FROM)
        return (mask & FS_IN_PLACE) ? DN_RENAME : DN_DELETE;
    if (mask & IN_MOVED_TO)
        return (mask & FS_IN_PLACE) ? 0 : DN_CREATE;
    return 0;
}

u32 mark_events(const dnotify_mark *m)
{
    u32 dn = 0;
    for (const dnotify_request *r = m->requests; r; r = r->next)
        dn |= r->mask;
    return events_of(dn);
}

void free_request(dnotify_request *r)
{
    if (dnotify_owner && r->owner)
        dnotify_owner->put(r->owner);
    kfree(r);
}

bool dnotify_handle_event(fsnotify_group *, fsnotify_mark *fm, u32 mask, const char *, u32)
{
    dnotify_mark *m = dmark(fm);
    u32 bit = request_bit_of(mask);
    if (!bit)
        return false;
    const dnotify_owner_ops *ops = __atomic_load_n(&dnotify_owner, __ATOMIC_ACQUIRE);
    unsigned long flags;
    spin_lock_irqsave(&m->lock, flags);
    bool live = false;
    for (dnotify_request *r = m->requests; r; r = r->next) {
        if (r->mask & bit) {
            if (ops && r->owner)
                ops->send(r->owner, r->filp->f_owner_signum, r->fd);
            if (!(r->mask & DN_MULTISHOT))
                r->mask = 0;
        }
        live |= (r->mask & DN_EVENTS) != 0;
    }
    // With no request left to fire the mark goes (the requests with it).
    m->spent = !live;
    spin_unlock_irqrestore(&m->lock, flags);
    return !live;
}

void dnotify_mark_gone(fsnotify_group *, fsnotify_mark *fm)
{
    dnotify_mark *m = dmark(fm);
    unsigned long flags;
    spin_lock_irqsave(&m->lock, flags);
    dnotify_request *list = m->requests;
    m->requests = nullptr;
    spin_unlock_irqrestore(&m->lock, flags);
    while (list) {
        dnotify_request *next = list->next;
        free_request(list);
        list = next;
    }
}

void dnotify_free_mark(fsnotify_mark *fm) { kfree(dmark(fm)); }

const fsnotify_ops dnotify_ops = {
    .handle_event = dnotify_handle_event,
    .mark_gone = dnotify_mark_gone,
    .free_mark = dnotify_free_mark,
};

// The one group of every directory's mark.
fsnotify_group dnotify_group = {&dnotify_ops};

// The directory's live mark with a reference (mutex held), detaching one
// whose requests have all fired.
dnotify_mark *live_mark(inode *dir)
{
    fsnotify_mark *fm = fsnotify_find_mark(dir, &dnotify_group);
    if (!fm)
        return nullptr;
    dnotify_mark *m = dmark(fm);
    unsigned long flags;
    spin_lock_irqsave(&m->lock, flags);
    bool spent = m->spent;
    spin_unlock_irqrestore(&m->lock, flags);
    if (!spent)
        return m;
    fsnotify_detach_mark(fm);
    fsnotify_put_mark(fm);
    return nullptr;
}

// Takes the request of (table, f, fd) off the mark (mutex held): the
// request, or null.
dnotify_request *unlink_request(dnotify_mark *m, const void *table, const file *f, int fd, bool any_fd)
{
    unsigned long flags;
    spin_lock_irqsave(&m->lock, flags);
    dnotify_request *found = nullptr;
    for (dnotify_request **pp = &m->requests; *pp; pp = &(*pp)->next) {
        dnotify_request *r = *pp;
        if (r->table == table && r->filp == f && (any_fd || r->fd == fd)) {
            *pp = r->next;
            found = r;
            break;
        }
    }
    spin_unlock_irqrestore(&m->lock, flags);
    return found;
}

// Adds dn to the request of (table, f, fd) on the mark (mutex held): 1,
// 0 when there is none, -1 when every request of the mark has fired since
// it was found (the mark is on its way out).
int add_to_request(dnotify_mark *m, const void *table, const file *f, int fd, u32 dn)
{
    unsigned long flags;
    spin_lock_irqsave(&m->lock, flags);
    int found = -1;
    if (!m->spent) {
        dnotify_request *r = m->requests;
        while (r && !(r->table == table && r->filp == f && r->fd == fd))
            r = r->next;
        if (r)
            r->mask |= dn;
        found = r ? 1 : 0;
    }
    spin_unlock_irqrestore(&m->lock, flags);
    return found;
}

// Done with a mark that live_mark gave (mutex held): it asks for what its
// requests do, or goes with none; the reference goes.
void release_mark(dnotify_mark *m)
{
    unsigned long flags;
    spin_lock_irqsave(&m->lock, flags);
    bool empty = !m->requests;
    u32 events = mark_events(m);
    spin_unlock_irqrestore(&m->lock, flags);
    if (empty)
        fsnotify_detach_mark(&m->fsn);
    else
        fsnotify_set_mark_mask(&m->fsn, events);
    fsnotify_put_mark(&m->fsn);
}

} // namespace

extern "C" {

long fcntl_dirnotify(int fd, file *f, unsigned long arg)
{
    inode *dir = file_inode(f);
    if (!dir || !S_ISDIR(dir->i_mode))
        return -ENOTDIR;
    u32 dn = (u32)arg & (DN_EVENTS | DN_MULTISHOT);
    const void *table = current_files();
    mutex_lock(&dnotify_mutex);
    dnotify_mark *m = live_mark(dir);
    dnotify_request *r = nullptr;
    long err = 0;
    bool added = false;
    if (m && !arg) {
        // 0 ends the descriptor's request.
        if (dnotify_request *old = unlink_request(m, table, f, fd, false))
            free_request(old);
        added = true;
    } else if (m) {
        // Requests add up: the events join those asked before.
        int found = add_to_request(m, table, f, fd, dn);
        added = found > 0;
        if (found < 0) {
            fsnotify_detach_mark(&m->fsn);
            fsnotify_put_mark(&m->fsn);
            m = nullptr;
        }
    }
    if (!added && (dn & DN_EVENTS)) {
        r = (dnotify_request *)kzalloc(sizeof *r, GFP_KERNEL);
        err = r ? 0 : -ENOMEM;
    }
    if (r) {
        r->mask = dn;
        r->fd = fd;
        r->filp = f;
        r->table = table;
        const dnotify_owner_ops *ops = __atomic_load_n(&dnotify_owner, __ATOMIC_ACQUIRE);
        r->owner = ops ? ops->get() : nullptr;
    }
    if (r && m) {
        // The mark's last request may have fired since: then it is on its
        // way out, and the request gets a mark of its own.
        unsigned long flags;
        spin_lock_irqsave(&m->lock, flags);
        bool spent = m->spent;
        if (!spent) {
            r->next = m->requests;
            m->requests = r;
        }
        spin_unlock_irqrestore(&m->lock, flags);
        if (spent) {
            fsnotify_detach_mark(&m->fsn);
            fsnotify_put_mark(&m->fsn);
            m = nullptr;
        }
    }
    if (r && !m) {
        m = (dnotify_mark *)kzalloc(sizeof *m, GFP_KERNEL);
        if (!m) {
            free_request(r);
            mutex_unlock(&dnotify_mutex);
            return -ENOMEM;
        }
        spin_lock_init(&m->lock);
        m->fsn.group = &dnotify_group;
        m->fsn.refs = 1; // ours, until the end of this call
        INIT_HLIST_NODE(&m->fsn.obj_list);
        m->requests = r;
        m->fsn.mask = events_of(dn);
        err = fsnotify_add_mark(&m->fsn, dir);
        if (err) {
            // Never attached: the request goes here, the mark with our
            // reference.
            m->requests = nullptr;
            free_request(r);
            fsnotify_put_mark(&m->fsn);
            mutex_unlock(&dnotify_mutex);
            return err;
        }
    }
    if (m)
        release_mark(m);
    mutex_unlock(&dnotify_mutex);
    return err;
}

void dnotify_flush(file *f, const void *owner)
{
    inode *dir = file_inode(f);
    if (!owner || !dir || !S_ISDIR(dir->i_mode) || !fsnotify_watched(dir))
        return;
    mutex_lock(&dnotify_mutex);
    fsnotify_mark *fm = fsnotify_find_mark(dir, &dnotify_group);
    if (fm) {
        dnotify_mark *m = dmark(fm);
        while (dnotify_request *r = unlink_request(m, owner, f, 0, true))
            free_request(r);
        release_mark(m);
    }
    mutex_unlock(&dnotify_mutex);
}

} // extern "C"
