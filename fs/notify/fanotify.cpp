// The fanotify descriptor: a group whose marks on inodes (a file, or a
// directory with its children), on mounts and on whole file systems
// receive file events as records carrying a descriptor opened on the file
// and the acting process's id. A group made to report file handles
// (FAN_REPORT_FID, FAN_REPORT_DIR_FID, FAN_REPORT_NAME) instead gives
// records naming the object, its directory and its name by handle, and may
// also ask for the events of directory entries and attributes. Groups of the content classes also receive permission
// events: the opener or reader waits until the listener writes its answer
// (allow or deny). Creating a group needs CAP_SYS_ADMIN; groups, marks and
// queued events are limited per user and per group.
#include <kavro/anon_inodes.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/exportfs.h>
#include <kavro/fdtable.h>
#include <kavro/fs_syscalls.h>
#include <kavro/fsnotify.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/mount.h>
#include <kavro/mutex.h>
#include <kavro/poll.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/fanotify.h>
#include <uapi/kavro/fcntl.h>

#include "../internal.h"

extern "C" {
int fanotify_max_user_groups = 128;
int fanotify_max_user_marks = 8192;
int fanotify_max_queued_events = 16384;
int fanotify_marks_total;
}

namespace {

constexpr u32 FAN_FILE_EVENTS = FAN_ACCESS | FAN_MODIFY | FAN_CLOSE | FAN_OPEN;
constexpr u32 FAN_PERM_EVENTS = FAN_OPEN_PERM | FAN_ACCESS_PERM;
// The events only file-handle groups may ask for: they happen to names and
// inodes rather than to open files.
constexpr u32 FAN_DIRENT_EVENTS = FAN_CREATE | FAN_DELETE | FAN_MOVE;
constexpr u32 FAN_INODE_EVENTS = FAN_DIRENT_EVENTS | FAN_ATTRIB | FAN_DELETE_SELF | FAN_MOVE_SELF;
// What a directory's mark hears of its children (with FAN_EVENT_ON_CHILD).
constexpr u32 FAN_CHILD_EVENTS = FAN_FILE_EVENTS | FAN_ATTRIB | FAN_PERM_EVENTS;
constexpr u32 FAN_FID_FLAGS = FAN_REPORT_FID | FAN_REPORT_DIR_FID | FAN_REPORT_NAME;
constexpr u32 FAN_INIT_FLAGS = FAN_CLOEXEC | FAN_NONBLOCK | FAN_ALL_CLASS_BITS | FAN_UNLIMITED_QUEUE |
                               FAN_UNLIMITED_MARKS | FAN_REPORT_TID | FAN_FID_FLAGS;
constexpr u32 FAN_MARK_FLAGS = FAN_MARK_ADD | FAN_MARK_REMOVE | FAN_MARK_DONT_FOLLOW | FAN_MARK_ONLYDIR |
                               FAN_MARK_MOUNT | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY |
                               FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM;
// The open flags an event's descriptor may be given.
constexpr unsigned int FAN_EVENT_F_FLAGS =
    O_ACCMODE | O_APPEND | O_NONBLOCK | O_DSYNC | __O_SYNC | O_NOATIME | O_LARGEFILE | O_CLOEXEC;

enum perm_state { PERM_WAITING, PERM_ALLOW, PERM_DENY };

// A permission event has two holders, the actor waiting for its answer
// and the group's lists (the queue, then the answers once read); the last
// to let go frees it. A notification event has the queue's alone.
struct fanotify_event {
    list_head list;
    u32 mask;
    int pid;
    path p;         // held until the record is read (or the event dropped)
    bool perm;      // the actor waits for an answer
    bool queued;    // on the queue or the answers (under the group's lock)
    bool abandoned; // the actor stopped waiting
    int state;      // perm_state
    int fd;         // the descriptor read with it (permission events)
    int refs;
    // File-handle groups: the object's handle, its directory's, and the
    // name in that directory, as the records read will give them.
    bool has_fid;
    bool has_dfid;
    s32 fsid[2];
    inode_fid fid;
    inode_fid dfid;
    const char *name; // stored after the event, or null
    kmem_cache *cache; // where it came from (null: a plain allocation)
};

struct fanotify_group {
    fsnotify_group fsn;
    int refs;
    spinlock_t lock;         // the queues
    list_head queue;         // events to be read
    list_head answers;       // permission events read, waiting for an answer
    unsigned int q_len;
    unsigned int max_events; // 0: no limit
    bool overflowed;
    bool shutdown;           // the descriptor is closing: every wait ends allowed
    wait_queue_head wq;      // readers
    wait_queue_head perm_wq; // actors waiting for answers
    mutex mark_mutex;
    list_head marks;
    unsigned int flags;
    unsigned int event_f_flags;
    unsigned int max_marks;  // 0: no limit
    user_struct *user;
};

// A mark on an inode goes through the notification core; a mark on a
// mount or a file system is kept here, on one list of all such marks, and
// matched by the mount an event's file was reached through or by the
// object's super block. These hold no reference on what they mark: its
// end takes the marks off (their `obj` then null).
enum mark_kind { INODE_MARK, MOUNT_MARK, SB_MARK };

struct fanotify_mark {
    fsnotify_mark fsn;
    list_head g_list; // in the group's marks, under mark_mutex
    u32 fan_mask;     // the events asked for, with FAN_ONDIR and FAN_EVENT_ON_CHILD
    u32 ignored;      // events not to report
    bool ignored_survives_modify;
    int kind;           // mark_kind
    void *obj;          // the marked mount or super block, under obj_marks_lock
    list_head obj_list; // in obj_marks while that lives
};

DEFINE_SPINLOCK(obj_marks_lock);
LIST_HEAD(obj_marks);

inline fanotify_group *fgroup(fsnotify_group *g) { return container_of(g, fanotify_group, fsn); }
inline fanotify_mark *fmark(fsnotify_mark *m) { return container_of(m, fanotify_mark, fsn); }

// Events of descriptor groups and of handle groups without a name come
// from their caches where the object allocator runs (made at start-up);
// events with a name, the overflow record and everything in host tests
// are plain allocations.
kmem_cache *path_event_cache, *fid_event_cache;

fanotify_event *alloc_event(kmem_cache *c, size_t extra)
{
    if (c && !extra) {
        fanotify_event *e = (fanotify_event *)kmem_cache_zalloc(c, GFP_KERNEL);
        if (e)
            e->cache = c;
        return e;
    }
    return (fanotify_event *)kzalloc(sizeof(fanotify_event) + extra, GFP_KERNEL);
}

void free_event(fanotify_event *e)
{
    if (e->p.dentry)
        path_put(&e->p);
    if (e->cache)
        kmem_cache_free(e->cache, e);
    else
        kfree(e);
}

void put_event(fanotify_event *e)
{
    if (!__atomic_sub_fetch(&e->refs, 1, __ATOMIC_ACQ_REL))
        free_event(e);
}

void group_get(fanotify_group *g) { __atomic_add_fetch(&g->refs, 1, __ATOMIC_RELAXED); }

void group_put(fanotify_group *g)
{
    if (__atomic_sub_fetch(&g->refs, 1, __ATOMIC_ACQ_REL))
        return;
    while (!list_empty(&g->queue)) {
        fanotify_event *e = list_first_entry(&g->queue, fanotify_event, list);
        list_del(&e->list);
        free_event(e);
    }
    __atomic_sub_fetch(&g->user->fanotify_groups, 1, __ATOMIC_RELAXED);
    free_uid(g->user);
    kfree(g);
}

// The core's walk reaches fanotify marks too; their events come through
// fanotify_file_event, which has the file.
bool fan_handle_event(fsnotify_group *, fsnotify_mark *, u32, const char *, u32) { return false; }

void fan_mark_gone(fsnotify_group *fg, fsnotify_mark *mark)
{
    fanotify_group *g = fgroup(fg);
    __atomic_sub_fetch(&g->user->fanotify_marks, 1, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&fanotify_marks_total, 1, __ATOMIC_RELAXED);
    (void)mark;
}

void fan_free_mark(fsnotify_mark *mark)
{
    fanotify_group *g = fgroup(mark->group);
    kfree(fmark(mark));
    group_put(g);
}

const fsnotify_ops fanotify_ops = {
    .handle_event = fan_handle_event,
    .mark_gone = fan_mark_gone,
    .free_mark = fan_free_mark,
};

// Whether the notification event e may be folded into `old`, queued
// before it: both about the same object as the group reports objects (a
// path, or the handles and name), from the same process, and both about a
// directory or both not (else a mask could not tell a mkdir and an unlink
// from an rmdir and a create). Permission events are answered one by one
// and never merge.
bool should_merge(const fanotify_group *g, const fanotify_event *old, const fanotify_event *e)
{
    if (old->perm || e->perm || old->mask == FAN_Q_OVERFLOW || old->pid != e->pid ||
        ((old->mask ^ e->mask) & FAN_ONDIR))
        return false;
    if (!(g->flags & FAN_FID_FLAGS))
        return old->p.mnt == e->p.mnt && old->p.dentry == e->p.dentry;
    return old->has_fid == e->has_fid && old->has_dfid == e->has_dfid && !memcmp(old->fsid, e->fsid, sizeof e->fsid) &&
           (!e->has_fid || !memcmp(&old->fid, &e->fid, sizeof e->fid)) &&
           (!e->has_dfid || !memcmp(&old->dfid, &e->dfid, sizeof e->dfid)) && !old->name == !e->name &&
           (!e->name || !strcmp(old->name, e->name));
}

// How far back in the queue an event looks for one to merge into.
constexpr int MAX_MERGE_EVENTS = 128;

// The queued event e merges into, or null.
fanotify_event *merge_target(const fanotify_group *g, const fanotify_event *e)
{
    int seen = 0;
    for (list_head *p = g->queue.prev; p != &g->queue && seen < MAX_MERGE_EVENTS; p = p->prev, seen++) {
        fanotify_event *old = list_entry(p, fanotify_event, list);
        if (should_merge(g, old, e))
            return old;
    }
    return nullptr;
}

// Queues an event (taking it): merged into an earlier one about the same
// object, or an overflow record in its place when the queue is full.
void queue_event(fanotify_group *g, fanotify_event *e)
{
    unsigned long flags;
    spin_lock_irqsave(&g->lock, flags);
    fanotify_event *drop = nullptr, *into = nullptr;
    if (g->max_events && g->q_len >= g->max_events && !e->perm) {
        drop = e;
        if (!g->overflowed) {
            fanotify_event *o = (fanotify_event *)kzalloc(sizeof *o, GFP_ATOMIC);
            if (o) {
                o->mask = FAN_Q_OVERFLOW;
                o->fd = FAN_NOFD;
                o->refs = 1;
                o->queued = true;
                list_add_tail(&o->list, &g->queue);
                g->overflowed = true;
            }
        }
    } else if (!e->perm && (into = merge_target(g, e))) {
        into->mask |= e->mask;
        drop = e;
    } else {
        e->queued = true;
        list_add_tail(&e->list, &g->queue);
        g->q_len++;
    }
    spin_unlock_irqrestore(&g->lock, flags);
    if (drop)
        put_event(drop);
    __wake_up(&g->wq, TASK_NORMAL, 0, poll_to_key(POLLIN));
}

// Waits for the listener's answer to a permission event it queued: 0,
// -EPERM when denied, -ERESTARTSYS when a signal came first.
int wait_for_answer(fanotify_group *g, fanotify_event *e)
{
    int err = wait_event_interruptible(g->perm_wq, __atomic_load_n(&e->state, __ATOMIC_ACQUIRE) != PERM_WAITING);
    spin_lock_irq(&g->lock);
    int state = e->state;
    bool drop_list_ref = false;
    if (state == PERM_WAITING) {
        // Interrupted: out of whichever list holds it, or left to the
        // reader that holds it now.
        e->abandoned = true;
        if (e->queued) {
            list_del(&e->list);
            e->queued = false;
            if (e->fd == FAN_NOFD)
                g->q_len--; // still on the queue, not yet read
            drop_list_ref = true;
        }
    }
    spin_unlock_irq(&g->lock);
    if (drop_list_ref)
        put_event(e);
    put_event(e);
    if (state == PERM_WAITING)
        return err ? -ERESTARTSYS : 0;
    return state == PERM_DENY ? -EPERM : 0;
}

// The fanotify marks of `ino`, each with a reference; `child` says they
// are the directory's marks for an event of one of its children.
struct found_mark {
    fanotify_mark *m;
    bool child;
};

int collect_marks(inode *ino, bool child, found_mark *out, int max)
{
    fsnotify_mark_connector *c = __atomic_load_n(&ino->i_fsnotify_marks, __ATOMIC_ACQUIRE);
    if (!c)
        return 0;
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    fsnotify_mark *m;
    hlist_for_each_entry(m, &c->list, obj_list)
    {
        if (m->detached || m->group->ops != &fanotify_ops || n == max)
            continue;
        fsnotify_get_mark(m);
        out[n++] = {fmark(m), child};
    }
    spin_unlock_irqrestore(&c->lock, flags);
    return n;
}

// The marks of `kind` on the mount or super block `obj`, each with a
// reference.
int collect_obj_marks(int kind, const void *obj, found_mark *out, int max)
{
    if (!obj)
        return 0;
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&obj_marks_lock, flags);
    fanotify_mark *m;
    list_for_each_entry(m, &obj_marks, obj_list) {
        if (m->kind != kind || m->obj != obj || n == max)
            continue;
        fsnotify_get_mark(&m->fsn);
        out[n++] = {m, false};
    }
    spin_unlock_irqrestore(&obj_marks_lock, flags);
    return n;
}

// Takes a mount or file-system mark off the list of such marks (dropping
// that list's reference) if it still is on it.
void unlink_obj_mark(fanotify_mark *m)
{
    unsigned long flags;
    spin_lock_irqsave(&obj_marks_lock, flags);
    bool linked = !list_empty(&m->obj_list);
    if (linked) {
        list_del_init(&m->obj_list);
        m->obj = nullptr;
    }
    spin_unlock_irqrestore(&obj_marks_lock, flags);
    if (!linked)
        return;
    fanotify_group *g = fgroup(m->fsn.group);
    __atomic_sub_fetch(&g->user->fanotify_marks, 1, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&fanotify_marks_total, 1, __ATOMIC_RELAXED);
    fsnotify_put_mark(&m->fsn);
}

// Ends a mark of the group: off its inode, mount or file system; the
// caller took it off the group's list and drops that list's reference
// here.
void end_mark(fanotify_mark *m)
{
    if (m->kind != INODE_MARK)
        unlink_obj_mark(m);
    else
        fsnotify_detach_mark(&m->fsn);
    fsnotify_put_mark(&m->fsn);
}

// What a mark asks of an event: its own events, its directory's events
// for children only with FAN_EVENT_ON_CHILD (and only those that happen
// to a child), directories only with FAN_ONDIR. Ignored events count in
// every case.
u32 mark_wants(const found_mark &f, bool isdir)
{
    u32 m = f.m->fan_mask;
    if ((f.child && !(m & FAN_EVENT_ON_CHILD)) || (isdir && !(m & FAN_ONDIR)))
        return 0;
    return m & (f.child ? FAN_CHILD_EVENTS : FAN_FILE_EVENTS | FAN_PERM_EVENTS | FAN_INODE_EVENTS);
}

// Where an event happened, as the groups' records will tell it.
struct fan_source {
    inode *obj;       // what the event is about; for an entry's event, the directory
    inode *dir;       // the directory holding obj as `name`, when known
    const char *name; // obj's name in dir; for an entry's event, the entry's
    bool entry;       // a directory-entry event (create, delete, move)
    bool isdir;       // the object (for an entry's event, the entry) is a directory
    const path *p;    // the file's path, for the groups that get descriptors
};

// The event a group is given, or null when the group cannot be told of it
// (a descriptor group with no file to open, a directory-only handle group
// with an object that has no directory) or memory is short.
fanotify_event *make_event(fanotify_group *g, const fan_source &s, u32 mask)
{
    u32 fm = g->flags & FAN_FID_FLAGS;
    inode *fo = nullptr, *dobj = nullptr;
    const char *name = nullptr;
    if (!fm) {
        if (!s.p)
            return nullptr;
    } else if (s.entry) {
        // The directory changed; the entry is named only with its
        // directory's record.
        if (fm & FAN_REPORT_DIR_FID) {
            dobj = s.obj;
            name = s.name;
        } else {
            fo = s.obj;
        }
    } else {
        if (fm & FAN_REPORT_FID)
            fo = s.obj;
        if (fm & FAN_REPORT_DIR_FID) {
            if (s.isdir) {
                dobj = s.obj;
                name = ".";
            } else if (s.dir) {
                dobj = s.dir;
                name = s.name;
            }
        }
        if (fo == dobj)
            fo = nullptr; // a directory's own event: its one record says it
        if (!fo && !dobj)
            return nullptr;
    }
    if (!(fm & FAN_REPORT_NAME) || !dobj)
        name = nullptr;
    size_t nlen = name ? strlen(name) : 0;
    fanotify_event *e = alloc_event(fm ? fid_event_cache : path_event_cache, name ? nlen + 1 : 0);
    if (!e)
        return nullptr;
    e->mask = mask | (s.isdir ? FAN_ONDIR : 0);
    e->pid = (g->flags & FAN_REPORT_TID) ? current->pid : current->tgid;
    e->fd = FAN_NOFD;
    if (!fm) {
        e->p = *s.p;
        path_get(&e->p);
    } else {
        sb_fsid(s.obj->i_sb, e->fsid);
        if (fo) {
            e->has_fid = true;
            e->fid = inode_encode_fid(fo);
        }
        if (dobj) {
            e->has_dfid = true;
            e->dfid = inode_encode_fid(dobj);
        }
        if (name) {
            char *copy = (char *)(e + 1);
            memcpy(copy, name, nlen + 1);
            e->name = copy;
        }
    }
    e->perm = mask & FAN_PERM_EVENTS;
    e->refs = e->perm ? 2 : 1;
    return e;
}

// Gives each group among the marks found one event (what its marks ask
// for, less what any of them ignores), waiting for the answers to
// permission events; drops the marks' references. 0, or -EPERM when a
// listener denied.
int deliver(const fan_source &s, found_mark *marks, int n, u32 mask)
{
    // A modification ends a mark's ignoring unless it was to survive one.
    if (mask & FAN_MODIFY)
        for (int i = 0; i < n; i++)
            if (!marks[i].m->ignored_survives_modify)
                marks[i].m->ignored = 0;
    int result = 0;
    for (int i = 0; i < n; i++) {
        fanotify_group *g = fgroup(marks[i].m->fsn.group);
        bool first = true;
        for (int j = 0; j < i; j++)
            if (marks[j].m->fsn.group == &g->fsn)
                first = false;
        if (!first || __atomic_load_n(&g->shutdown, __ATOMIC_ACQUIRE))
            continue;
        u32 want = 0, ignored = 0;
        for (int j = i; j < n; j++) {
            if (marks[j].m->fsn.group != &g->fsn)
                continue;
            want |= mark_wants(marks[j], s.isdir);
            ignored |= marks[j].m->ignored;
        }
        if (!(mask & want & ~ignored))
            continue;
        fanotify_event *e = make_event(g, s, mask);
        if (!e)
            continue;
        if (e->perm) {
            group_get(g);
            queue_event(g, e);
            int r = wait_for_answer(g, e);
            if (r && !result)
                result = r;
            group_put(g);
        } else {
            queue_event(g, e);
        }
    }
    for (int i = 0; i < n; i++)
        fsnotify_put_mark(&marks[i].m->fsn);
    return result;
}

constexpr int MAX_FOUND = 16;

// An event of the object behind `d`: its own marks, its directory's (for
// a child), the mount's (when known) and its file system's.
int dentry_event(dentry *d, vfsmount *mnt, const path *p, u32 mask)
{
    inode *ino = d->d_inode;
    if (!ino)
        return 0;
    found_mark marks[MAX_FOUND];
    int n = collect_marks(ino, false, marks, MAX_FOUND);
    dentry *parent = dget_parent(d);
    inode *dir = parent != d && !d_unhashed(d) ? parent->d_inode : nullptr;
    if (dir)
        n += collect_marks(dir, true, marks + n, MAX_FOUND - n);
    n += collect_obj_marks(MOUNT_MARK, mnt, marks + n, MAX_FOUND - n);
    n += collect_obj_marks(SB_MARK, ino->i_sb, marks + n, MAX_FOUND - n);
    int r = 0;
    if (n) {
        fan_source s = {ino, dir, (const char *)d->d_name.name, false, S_ISDIR(ino->i_mode), p};
        r = deliver(s, marks, n, mask);
    }
    dput(parent);
    return r;
}

} // namespace

extern "C" int fanotify_file_event(file *f, u32 mask)
{
    return dentry_event(f->f_path.dentry, f->f_path.mnt, &f->f_path, mask);
}

extern "C" void fanotify_dentry_event(dentry *d, u32 mask) { dentry_event(d, nullptr, nullptr, mask); }

extern "C" void fanotify_entry_event(inode *dir, const char *name, bool isdir, u32 mask)
{
    found_mark marks[MAX_FOUND];
    int n = collect_marks(dir, false, marks, MAX_FOUND);
    n += collect_obj_marks(SB_MARK, dir->i_sb, marks + n, MAX_FOUND - n);
    if (!n)
        return;
    fan_source s = {dir, nullptr, name, true, isdir, nullptr};
    deliver(s, marks, n, mask);
}

extern "C" void fanotify_inode_event(inode *ino, u32 mask)
{
    found_mark marks[MAX_FOUND];
    int n = collect_marks(ino, false, marks, MAX_FOUND);
    n += collect_obj_marks(SB_MARK, ino->i_sb, marks + n, MAX_FOUND - n);
    if (!n)
        return;
    fan_source s = {ino, nullptr, nullptr, false, S_ISDIR(ino->i_mode), nullptr};
    deliver(s, marks, n, mask);
}

namespace {

// ---- the descriptor ----

// The descriptor of an event, opened on its path without events of its
// own; FAN_NOFD when it cannot be opened.
int event_fd(fanotify_group *g, fanotify_event *e)
{
    if (!e->p.dentry)
        return FAN_NOFD;
    int fd = get_unused_fd_flags(g->event_f_flags & O_CLOEXEC);
    if (fd < 0)
        return fd;
    file *nf = alloc_empty_file((int)(g->event_f_flags & ~O_CLOEXEC), current_cred());
    if (IS_ERR(nf)) {
        put_unused_fd((unsigned int)fd);
        return (int)PTR_ERR(nf);
    }
    nf->f_path = e->p;
    nf->f_inode = e->p.dentry->d_inode;
    nf->f_mapping = nf->f_inode->i_mapping;
    nf->f_mode |= FMODE_NONOTIFY;
    int err = vfs_open_file(nf);
    if (err) {
        nf->f_path = {};
        fput(nf);
        put_unused_fd((unsigned int)fd);
        return err;
    }
    fd_install((unsigned int)fd, nf);
    return fd;
}

// A file-handle information record: header, file-system id, the
// handle's size and type, its bytes, then (DFID_NAME) the name and its
// zero; padded with zeros to 4 bytes.
size_t fid_record_len(const char *name)
{
    size_t n = 4 + 8 + 8 + FID_HANDLE_BYTES + (name ? strlen(name) + 1 : 0);
    return (n + 3) & ~(size_t)3;
}

size_t event_len(const fanotify_event *e)
{
    size_t n = FAN_EVENT_METADATA_LEN;
    if (e->has_dfid)
        n += fid_record_len(e->name);
    if (e->has_fid)
        n += fid_record_len(nullptr);
    return n;
}

// Writes a record at `out` (room for fid_record_len bytes); its length.
size_t put_fid_record(u8 *out, u8 type, const s32 fsid[2], const inode_fid &fid, const char *name)
{
    size_t len = fid_record_len(name);
    memset(out, 0, len);
    out[0] = type;
    u16 l16 = (u16)len;
    memcpy(out + 2, &l16, 2);
    memcpy(out + 4, fsid, 8);
    u32 bytes = FID_HANDLE_BYTES;
    s32 type_word = FILEID_INO32_GEN;
    memcpy(out + 12, &bytes, 4);
    memcpy(out + 16, &type_word, 4);
    memcpy(out + 20, &fid, FID_HANDLE_BYTES);
    if (name)
        memcpy(out + 28, name, strlen(name) + 1);
    return len;
}

// The information records of a file-handle group's event: the directory's
// first, then the object's; into `out`, their total length.
size_t put_info_records(const fanotify_event *e, u8 *out)
{
    size_t n = 0;
    if (e->has_dfid)
        n += put_fid_record(out + n, e->name ? FAN_EVENT_INFO_TYPE_DFID_NAME : FAN_EVENT_INFO_TYPE_DFID, e->fsid,
                            e->dfid, e->name);
    if (e->has_fid)
        n += put_fid_record(out + n, FAN_EVENT_INFO_TYPE_FID, e->fsid, e->fid, nullptr);
    return n;
}

size_t fan_record_len(list_head *e) { return event_len(list_entry(e, fanotify_event, list)); }

void fan_unqueue(void *group, list_head *le)
{
    fanotify_group *g = (fanotify_group *)group;
    fanotify_event *e = list_entry(le, fanotify_event, list);
    list_del(le);
    e->queued = false;
    if (e->mask == FAN_Q_OVERFLOW)
        g->overflowed = false;
    else
        g->q_len--;
}

// The record with its descriptor and information records; a permission
// event then waits for the answer that names its descriptor, unless
// nobody can give one.
bool fan_copy_out(void *group, list_head *le, char __user *to, size_t len)
{
    fanotify_group *g = (fanotify_group *)group;
    fanotify_event *e = list_entry(le, fanotify_event, list);
    fanotify_event_metadata rec = {};
    rec.event_len = (u32)len;
    rec.vers = FANOTIFY_METADATA_VERSION;
    rec.metadata_len = FAN_EVENT_METADATA_LEN;
    rec.mask = e->mask;
    rec.pid = e->pid;
    int fd = e->mask == FAN_Q_OVERFLOW ? FAN_NOFD : event_fd(g, e);
    rec.fd = fd < 0 ? FAN_NOFD : fd;
    bool fault = copy_to_user(to, &rec, sizeof rec);
    if (!fault && len > sizeof rec) {
        // A name is at most a component's 255 bytes.
        u8 info[2 * (28 + 256 + 4)];
        size_t n = put_info_records(e, info);
        fault = copy_to_user(to + sizeof rec, info, n);
    }
    if (e->perm) {
        path p = e->p;
        e->p = {};
        bool unanswerable = rec.fd == FAN_NOFD || fault;
        spin_lock_irq(&g->lock);
        e->fd = rec.fd;
        bool keep = !e->abandoned && !unanswerable;
        if (keep) {
            e->queued = true;
            list_add_tail(&e->list, &g->answers);
        } else {
            __atomic_store_n(&e->state, PERM_ALLOW, __ATOMIC_RELEASE);
        }
        spin_unlock_irq(&g->lock);
        if (!keep) {
            wake_up_all(&g->perm_wq);
            put_event(e);
        }
        if (p.dentry)
            path_put(&p);
    } else {
        put_event(e);
    }
    if (fault && fd >= 0)
        sys_close(fd);
    return !fault;
}

const fsnotify_queue_ops fan_queue_ops = {fan_record_len, fan_unqueue, fan_copy_out};

fsnotify_queue_reader reader_of(file *f)
{
    fanotify_group *g = (fanotify_group *)f->private_data;
    return {g, &g->lock, &g->wq, &g->queue, &fan_queue_ops};
}

unsigned int fanotify_poll(file *f, poll_table *wait)
{
    fsnotify_queue_reader r = reader_of(f);
    return fsnotify_poll_queue(&r, f, wait);
}

ssize_t_k fanotify_read(file *f, char __user *buf, size_t count, loff_t_k *)
{
    fsnotify_queue_reader r = reader_of(f);
    return fsnotify_read_queue(&r, f, buf, count);
}

ssize_t_k fanotify_write(file *f, const char __user *buf, size_t count, loff_t_k *)
{
    fanotify_group *g = (fanotify_group *)f->private_data;
    if (!(g->flags & FAN_ALL_CLASS_BITS))
        return -EINVAL; // a notification group has nothing to answer
    fanotify_response r;
    if (count < sizeof r)
        return -EINVAL;
    if (copy_from_user(&r, buf, sizeof r))
        return -EFAULT;
    if (r.fd < 0 || (r.response != FAN_ALLOW && r.response != FAN_DENY))
        return -EINVAL;
    spin_lock_irq(&g->lock);
    fanotify_event *found = nullptr, *e;
    list_for_each_entry(e, &g->answers, list) if (e->fd == r.fd)
    {
        found = e;
        break;
    }
    if (found) {
        list_del(&found->list);
        found->queued = false;
        __atomic_store_n(&found->state, r.response == FAN_ALLOW ? PERM_ALLOW : PERM_DENY, __ATOMIC_RELEASE);
    }
    spin_unlock_irq(&g->lock);
    if (!found)
        return -ENOENT;
    wake_up_all(&g->perm_wq);
    put_event(found);
    return (ssize_t_k)sizeof r;
}

long fanotify_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    fsnotify_queue_reader r = reader_of(f);
    return fsnotify_queue_ioctl(&r, cmd, arg);
}

// Ends the group's marks: all (-1), or those of one mark_kind.
constexpr int ALL_MARKS = -1;

void detach_marks(fanotify_group *g, int which)
{
    for (;;) {
        mutex_lock(&g->mark_mutex);
        // The list's reference comes with the mark taken off it.
        fanotify_mark *m = nullptr, *it;
        list_for_each_entry(it, &g->marks, g_list) {
            if (which == ALL_MARKS || which == it->kind) {
                m = it;
                break;
            }
        }
        if (m)
            list_del_init(&m->g_list);
        mutex_unlock(&g->mark_mutex);
        if (!m)
            return;
        end_mark(m);
    }
}

// Closing: the marks go, every waiting actor is let through, the group
// follows with its last reference.
int fanotify_release(inode *, file *f)
{
    fanotify_group *g = (fanotify_group *)f->private_data;
    __atomic_store_n(&g->shutdown, true, __ATOMIC_RELEASE);
    detach_marks(g, ALL_MARKS);
    LIST_HEAD(released);
    spin_lock_irq(&g->lock);
    fanotify_event *e, *n;
    list_for_each_entry_safe(e, n, &g->answers, list) {
        list_move_tail(&e->list, &released);
        e->queued = false;
        __atomic_store_n(&e->state, PERM_ALLOW, __ATOMIC_RELEASE);
    }
    list_for_each_entry_safe(e, n, &g->queue, list) {
        if (!e->perm)
            continue;
        list_move_tail(&e->list, &released);
        e->queued = false;
        g->q_len--;
        __atomic_store_n(&e->state, PERM_ALLOW, __ATOMIC_RELEASE);
    }
    spin_unlock_irq(&g->lock);
    wake_up_all(&g->perm_wq);
    list_for_each_entry_safe(e, n, &released, list) {
        list_del(&e->list);
        put_event(e);
    }
    group_put(g);
    return 0;
}

void fanotify_show_fdinfo(seq_file *m, file *f)
{
    fanotify_group *g = (fanotify_group *)f->private_data;
    seq_printf(m, "fanotify flags:%x event-flags:%x\n", g->flags, g->event_f_flags);
    mutex_lock(&g->mark_mutex);
    fanotify_mark *fm;
    list_for_each_entry(fm, &g->marks, g_list) {
        if (fm->kind == MOUNT_MARK) {
            spin_lock_irq(&obj_marks_lock);
            int id = fm->obj ? real_mount((vfsmount *)fm->obj)->mnt_id : -1;
            spin_unlock_irq(&obj_marks_lock);
            if (id >= 0)
                seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n", (unsigned int)id,
                           fm->ignored_survives_modify ? 1u : 0u, fm->fan_mask, fm->ignored);
            continue;
        }
        if (fm->kind == SB_MARK) {
            spin_lock_irq(&obj_marks_lock);
            bool live = fm->obj;
            unsigned int dev = live ? (unsigned int)((super_block *)fm->obj)->s_dev : 0;
            spin_unlock_irq(&obj_marks_lock);
            if (live)
                seq_printf(m, "fanotify sdev:%x mflags:%x mask:%x ignored_mask:%x\n", dev,
                           fm->ignored_survives_modify ? 1u : 0u, fm->fan_mask, fm->ignored);
            continue;
        }
        inode *ino = fm->fsn.inode;
        if (!ino)
            continue;
        inode_fid handle = inode_encode_fid(ino);
        seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ", ino->i_ino,
                   (unsigned int)ino->i_sb->s_dev, fm->ignored_survives_modify ? 1u : 0u, fm->fan_mask, fm->ignored);
        seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", (unsigned int)sizeof handle,
                   (unsigned int)FILEID_INO32_GEN);
        const u8 *b = (const u8 *)&handle;
        for (size_t i = 0; i < sizeof handle; i++)
            seq_printf(m, "%02x", b[i]);
        seq_putc(m, '\n');
    }
    mutex_unlock(&g->mark_mutex);
}

const file_ops_table fanotify_fops = {
    .llseek = noop_llseek,
    .read = fanotify_read,
    .write = fanotify_write,
    .poll = fanotify_poll,
    .unlocked_ioctl = fanotify_ioctl,
    .compat_ioctl = fanotify_ioctl,
    .release = fanotify_release,
    .show_fdinfo = fanotify_show_fdinfo,
};

// The group's mark of `kind` on `obj` (an inode, a mount or a super
// block).
fanotify_mark *find_mark(fanotify_group *g, int kind, void *obj)
{
    fanotify_mark *m;
    list_for_each_entry(m, &g->marks, g_list) {
        if (m->kind == kind &&
            (kind == INODE_MARK ? m->fsn.inode == obj : __atomic_load_n(&m->obj, __ATOMIC_ACQUIRE) == obj))
            return m;
    }
    return nullptr;
}

long fanotify_add_mark(fanotify_group *g, int kind, void *obj, unsigned int flags, u32 mask)
{
    mutex_lock(&g->mark_mutex);
    fanotify_mark *m = find_mark(g, kind, obj);
    long ret = 0;
    if (!m) {
        if (__atomic_add_fetch(&g->user->fanotify_marks, 1, __ATOMIC_RELAXED) > (int)g->max_marks &&
            g->max_marks) {
            __atomic_sub_fetch(&g->user->fanotify_marks, 1, __ATOMIC_RELAXED);
            mutex_unlock(&g->mark_mutex);
            return -ENOSPC;
        }
        m = (fanotify_mark *)kzalloc(sizeof *m, GFP_KERNEL);
        if (!m) {
            __atomic_sub_fetch(&g->user->fanotify_marks, 1, __ATOMIC_RELAXED);
            mutex_unlock(&g->mark_mutex);
            return -ENOMEM;
        }
        m->fsn.group = &g->fsn;
        m->fsn.refs = 1; // the group's list; attaching adds the inode's
        INIT_HLIST_NODE(&m->fsn.obj_list);
        INIT_LIST_HEAD(&m->obj_list);
        group_get(g); // the mark's hold on the group
        __atomic_add_fetch(&fanotify_marks_total, 1, __ATOMIC_RELAXED);
        m->kind = kind;
        if (kind != INODE_MARK) {
            // On the list of mount and file-system marks, with that list's
            // reference.
            m->obj = obj;
            fsnotify_get_mark(&m->fsn);
            spin_lock_irq(&obj_marks_lock);
            list_add_tail(&m->obj_list, &obj_marks);
            spin_unlock_irq(&obj_marks_lock);
            ret = 0;
        } else {
            ret = fsnotify_add_mark(&m->fsn, (inode *)obj);
        }
        if (ret) {
            __atomic_sub_fetch(&fanotify_marks_total, 1, __ATOMIC_RELAXED);
            __atomic_sub_fetch(&g->user->fanotify_marks, 1, __ATOMIC_RELAXED);
            group_put(g);
            kfree(m);
            mutex_unlock(&g->mark_mutex);
            return ret;
        }
        list_add_tail(&m->g_list, &g->marks);
    }
    if (flags & FAN_MARK_IGNORED_MASK) {
        m->ignored |= mask & (FAN_FILE_EVENTS | FAN_PERM_EVENTS | FAN_INODE_EVENTS);
        if (flags & FAN_MARK_IGNORED_SURV_MODIFY)
            m->ignored_survives_modify = true;
    } else {
        m->fan_mask |= mask;
    }
    // The core's summary sees the plain event bits (they match its own).
    if (m->kind == INODE_MARK)
        fsnotify_set_mark_mask(&m->fsn, m->fan_mask & FAN_FILE_EVENTS);
    mutex_unlock(&g->mark_mutex);
    return 0;
}

long fanotify_remove_mark(fanotify_group *g, int kind, void *obj, unsigned int flags, u32 mask)
{
    mutex_lock(&g->mark_mutex);
    fanotify_mark *m = find_mark(g, kind, obj);
    if (!m) {
        mutex_unlock(&g->mark_mutex);
        return -ENOENT;
    }
    if (flags & FAN_MARK_IGNORED_MASK)
        m->ignored &= ~mask;
    else
        m->fan_mask &= ~mask;
    bool gone = !(m->fan_mask & (FAN_FILE_EVENTS | FAN_PERM_EVENTS | FAN_INODE_EVENTS)) && !m->ignored;
    if (gone)
        list_del_init(&m->g_list);
    else if (m->kind == INODE_MARK)
        fsnotify_set_mark_mask(&m->fsn, m->fan_mask & FAN_FILE_EVENTS);
    mutex_unlock(&g->mark_mutex);
    if (gone)
        end_mark(m);
    return 0;
}

} // namespace

extern "C" {

long sys_fanotify_init(long lflags, long levent_f_flags, long, long, long, long)
{
    unsigned int flags = (unsigned int)lflags, event_f_flags = (unsigned int)levent_f_flags;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (flags & ~FAN_INIT_FLAGS)
        return -EINVAL; // the audit flag among them: not built
    if ((flags & FAN_ALL_CLASS_BITS) == FAN_ALL_CLASS_BITS)
        return -EINVAL;
    // A name is given with its directory; a handle group has no
    // descriptors to answer permission events by.
    if ((flags & FAN_REPORT_NAME) && !(flags & FAN_REPORT_DIR_FID))
        return -EINVAL;
    if ((flags & FAN_FID_FLAGS) && (flags & FAN_ALL_CLASS_BITS))
        return -EINVAL;
    if (event_f_flags & ~FAN_EVENT_F_FLAGS)
        return -EINVAL;
    switch (event_f_flags & O_ACCMODE) {
    case O_RDONLY:
    case O_WRONLY:
    case O_RDWR:
        break;
    default:
        return -EINVAL;
    }
    user_struct *user;
    fanotify_group *g = (fanotify_group *)fsnotify_alloc_group(sizeof(fanotify_group), &user_struct::fanotify_groups,
                                                               fanotify_max_user_groups, &user);
    if (IS_ERR(g))
        return PTR_ERR(g);
    g->fsn.ops = &fanotify_ops;
    g->refs = 1;
    spin_lock_init(&g->lock);
    INIT_LIST_HEAD(&g->queue);
    INIT_LIST_HEAD(&g->answers);
    INIT_LIST_HEAD(&g->marks);
    init_waitqueue_head(&g->wq);
    init_waitqueue_head(&g->perm_wq);
    mutex_init(&g->mark_mutex);
    g->flags = flags;
    g->event_f_flags = event_f_flags;
    g->max_events = (flags & FAN_UNLIMITED_QUEUE) ? 0
                    : (unsigned int)(fanotify_max_queued_events < 0 ? 0 : fanotify_max_queued_events);
    g->max_marks = (flags & FAN_UNLIMITED_MARKS) ? 0
                   : (unsigned int)(fanotify_max_user_marks < 0 ? 0 : fanotify_max_user_marks);
    g->user = user;
    int fd = anon_inode_getfd("[fanotify]", &fanotify_fops, g,
                              O_RDWR | ((flags & FAN_CLOEXEC) ? O_CLOEXEC : 0) | ((flags & FAN_NONBLOCK) ? O_NONBLOCK : 0));
    if (fd < 0)
        group_put(g);
    return fd;
}

// The mask is 64 bits in a register pair, then the directory and name.
long sys_fanotify_mark(long fd, long lflags, long mask_lo, long mask_hi, long dfd, long upath)
{
    unsigned int flags = (unsigned int)lflags;
    u64 mask = (u64)(u32)mask_hi << 32 | (u32)mask_lo;
    if (flags & ~FAN_MARK_FLAGS)
        return -EINVAL;
    unsigned int op = flags & (FAN_MARK_ADD | FAN_MARK_REMOVE | FAN_MARK_FLUSH);
    if (op != FAN_MARK_ADD && op != FAN_MARK_REMOVE && op != FAN_MARK_FLUSH)
        return -EINVAL;
    if ((flags & FAN_MARK_MOUNT) && (flags & FAN_MARK_FILESYSTEM))
        return -EINVAL;
    int kind = (flags & FAN_MARK_MOUNT) ? MOUNT_MARK : (flags & FAN_MARK_FILESYSTEM) ? SB_MARK : INODE_MARK;
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    long err = -EINVAL;
    fanotify_group *g = f->f_op == &fanotify_fops ? (fanotify_group *)f->private_data : nullptr;
    if (!g)
        goto out;
    if (op == FAN_MARK_FLUSH) {
        // The inode marks, or with FAN_MARK_MOUNT the mount marks, or with
        // FAN_MARK_FILESYSTEM the file-system marks.
        err = (flags & ~(FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM)) == FAN_MARK_FLUSH ? 0 : -EINVAL;
        if (!err)
            detach_marks(g, kind);
        goto out;
    }
    {
        u64 valid = FAN_FILE_EVENTS | FAN_ONDIR | FAN_EVENT_ON_CHILD;
        if (g->flags & FAN_ALL_CLASS_BITS)
            valid |= FAN_PERM_EVENTS;
        // The events of names and inodes need handles, and are not seen
        // through a mount.
        if ((g->flags & FAN_FID_FLAGS) && kind != MOUNT_MARK)
            valid |= FAN_INODE_EVENTS;
        if ((mask & ~valid) || (op == FAN_MARK_ADD && !mask))
            goto out;
        unsigned int lookup = (flags & FAN_MARK_DONT_FOLLOW) ? 0 : LOOKUP_FOLLOW;
        if (flags & FAN_MARK_ONLYDIR)
            lookup |= LOOKUP_DIRECTORY;
        path p;
        if (upath) {
            err = user_path_at((int)dfd, (const char __user *)upath, lookup, &p);
        } else {
            // No name: the directory descriptor's own file.
            file *df = dfd == AT_FDCWD ? nullptr : fget_raw((unsigned int)dfd);
            if (dfd == AT_FDCWD) {
                get_fs_pwd(current_fs(), &p);
                err = 0;
            } else if (!df) {
                err = -EBADF;
            } else {
                p = df->f_path;
                path_get(&p);
                fput(df);
                err = (flags & FAN_MARK_ONLYDIR) && !d_is_dir(p.dentry) ? -ENOTDIR : 0;
                if (err)
                    path_put(&p);
            }
        }
        if (err)
            goto out;
        inode *ino = p.dentry->d_inode;
        // A handle group names objects by their file system's id: one
        // without an id cannot be marked.
        s32 fsid[2];
        sb_fsid(ino->i_sb, fsid);
        if ((g->flags & FAN_FID_FLAGS) && !fsid[0] && !fsid[1]) {
            err = -ENODEV;
        } else {
            void *obj = kind == MOUNT_MARK ? (void *)p.mnt : kind == SB_MARK ? (void *)ino->i_sb : (void *)ino;
            err = op == FAN_MARK_ADD ? fanotify_add_mark(g, kind, obj, flags, (u32)mask)
                                     : fanotify_remove_mark(g, kind, obj, flags, (u32)mask);
        }
        path_put(&p);
    }
out:
    fput(f);
    return err;
}

} // extern "C"

namespace {

// The end of a marked mount or file system: its marks stay their groups'
// (marking nothing) until the groups let them go.
void obj_gone(int kind, const void *obj)
{
    for (;;) {
        fanotify_mark *found = nullptr, *m;
        spin_lock_irq(&obj_marks_lock);
        list_for_each_entry(m, &obj_marks, obj_list) {
            if (m->kind == kind && m->obj == obj) {
                found = m;
                fsnotify_get_mark(&m->fsn);
                break;
            }
        }
        spin_unlock_irq(&obj_marks_lock);
        if (!found)
            return;
        unlink_obj_mark(found);
        fsnotify_put_mark(&found->fsn);
    }
}

} // namespace

extern "C" {

void fanotify_mount_gone(vfsmount *mnt) { obj_gone(MOUNT_MARK, mnt); }

void fanotify_sb_gone(super_block *sb) { obj_gone(SB_MARK, sb); }

int fanotify_default_max_user_marks(unsigned long low_pages) { return fsnotify_limit_from_memory(low_pages, 816); }

// The marks limit from memory.
int fanotify_init_limits(void)
{
    sysinfo_k si;
    si_meminfo(&si);
    fanotify_max_user_marks = fanotify_default_max_user_marks(si.totalram - si.totalhigh);
#ifdef KAVRO_ARM
    if (!path_event_cache)
        path_event_cache = kmem_cache_create("fanotify_path_event", sizeof(fanotify_event), 0, 0, nullptr);
    if (!fid_event_cache)
        fid_event_cache = kmem_cache_create("fanotify_fid_event", sizeof(fanotify_event), 0, 0, nullptr);
#endif
    return 0;
}
fs_initcall(fanotify_init_limits);

} // extern "C"
