// Change notification: the file-system code reports what happens to
// inodes (and, with the child's name, to the directory that holds them);
// marks that groups (inotify descriptors) put on inodes receive the events
// they ask for.
#pragma once

#include <kavro/dcache.h>
#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/wait.h>

#define IN_ACCESS 0x00000001u
#define IN_MODIFY 0x00000002u
#define IN_ATTRIB 0x00000004u
#define IN_CLOSE_WRITE 0x00000008u
#define IN_CLOSE_NOWRITE 0x00000010u
#define IN_OPEN 0x00000020u
#define IN_MOVED_FROM 0x00000040u
#define IN_MOVED_TO 0x00000080u
#define IN_CREATE 0x00000100u
#define IN_DELETE 0x00000200u
#define IN_DELETE_SELF 0x00000400u
#define IN_MOVE_SELF 0x00000800u
#define IN_UNMOUNT 0x00002000u
#define IN_Q_OVERFLOW 0x00004000u
#define IN_IGNORED 0x00008000u
#define IN_ONLYDIR 0x01000000u
#define IN_DONT_FOLLOW 0x02000000u
#define IN_EXCL_UNLINK 0x04000000u
#define IN_MASK_CREATE 0x10000000u
#define IN_MASK_ADD 0x20000000u
#define IN_ISDIR 0x40000000u
#define IN_ONESHOT 0x80000000u
#define IN_ALL_EVENTS 0x00000fffu
// With IN_MOVED_FROM and IN_MOVED_TO to a directory: the name moved within
// it (kernel-internal; no group reports the bit).
#define FS_IN_PLACE 0x00001000u
#define IN_CLOEXEC O_CLOEXEC
#define IN_NONBLOCK O_NONBLOCK
// A watch mask with one of these is refused; one without any of the
// others asks for nothing.
#define INOTIFY_INVALID_BITS 0x08ff1000u
#define INOTIFY_VALID_BITS 0xf700efffu

struct fsnotify_group;
struct fsnotify_mark;

struct fsnotify_ops {
    // Called with the inode's mark list locked; must not sleep. True: the
    // mark is done (one-shot) and is to be detached.
    bool (*handle_event)(fsnotify_group *group, fsnotify_mark *mark, u32 mask, const char *name, u32 cookie);
    // The mark left its inode (the group's own record of that).
    void (*mark_gone)(fsnotify_group *group, fsnotify_mark *mark);
    void (*free_mark)(fsnotify_mark *mark);
};

struct fsnotify_group {
    const fsnotify_ops *ops;
};

struct fsnotify_mark_connector {
    spinlock_t lock;
    hlist_head list;
};

struct fsnotify_mark {
    hlist_node obj_list; // on the inode's connector
    fsnotify_group *group;
    struct inode *inode; // held while marked
    u32 mask;
    int refs;
    bool detached;
};

// The record read from an inotify descriptor: 16 bytes, then the name
// padded with zeros to a multiple of 16 (len counts the padding).
struct inotify_event_user {
    s32 wd;
    u32 mask;
    u32 cookie;
    u32 len;
};
static_assert(sizeof(inotify_event_user) == 16, "inotify record");

extern "C" {
extern int inotify_max_user_instances;
extern int inotify_max_user_watches;
extern int inotify_max_queued_events;
extern int fanotify_max_user_groups;
extern int fanotify_max_user_marks;
extern int fanotify_max_queued_events;
// A per-user limit from memory: 4096 records of `record_bytes` per hundred
// low-memory pages, within 8192..1048576.
int fsnotify_limit_from_memory(unsigned long low_pages, unsigned int record_bytes);
// Start-up values of fs/inotify/max_user_watches and
// fs/fanotify/max_user_marks for `low_pages` pages.
int inotify_default_max_user_watches(unsigned long low_pages);
int fanotify_default_max_user_marks(unsigned long low_pages);
// Bytes of the record of an event named `name` (0 for none).
size_t inotify_record_size(const char *name);

// The core: delivers `mask` to the marks of `to` (name: the child's, for a
// directory's event).
void fsnotify(inode *to, u32 mask, const char *name, u32 cookie);
u32 fsnotify_get_cookie(void);
// Puts a mark on an inode (taking an inode reference and one on the mark
// for being attached): 0 or -ENOMEM. Detaching tells the group and drops
// both; a mark is freed (the group's free_mark) at its last reference.
int fsnotify_add_mark(fsnotify_mark *mark, inode *ino);
void fsnotify_detach_mark(fsnotify_mark *mark);
void fsnotify_get_mark(fsnotify_mark *mark);
void fsnotify_put_mark(fsnotify_mark *mark);
// The group's attached mark on the inode with a reference the caller
// drops, or null.
fsnotify_mark *fsnotify_find_mark(inode *ino, const fsnotify_group *group);
// A mark's new mask (the inode's summary follows).
void fsnotify_set_mark_mask(fsnotify_mark *mark, u32 mask);
// The inode is gone from the name space for good: its marks go.
void fsnotify_inoderemove(inode *ino);
// The file system is going away: each watched inode's marks get IN_UNMOUNT
// and are detached (dropping the inode references they hold).
void fsnotify_unmount_inodes(super_block *sb);
void fsnotify_inode_free(inode *ino);

struct user_struct;
// The calling user, held and charged one more of its count of listeners
// unless that passes limit (-EMFILE; -ENOMEM without memory), as an
// error pointer; uncharging takes the count and the reference back.
user_struct *fsnotify_charge_user(int user_struct::*count, int limit);
void fsnotify_uncharge_user(user_struct *user, int user_struct::*count);
// A new group's record of `size` zeroed bytes, the user charged for it
// first (in *user): the record, or an error pointer with nothing charged.
void *fsnotify_alloc_group(size_t size, int user_struct::*count, int limit, user_struct **user);

// How a descriptor's reader takes events off its group's queue: events
// are list entries on `queue` under `lock`, readers sleep on `wq`.
struct fsnotify_queue_ops {
    // Under the lock: the bytes of the record the event `e` reads as.
    size_t (*record_len)(list_head *e);
    // Under the lock: `e` leaves the queue (the group's counts follow).
    void (*unqueue)(void *group, list_head *e);
    // Outside the lock: writes the record of len bytes to `to` and lets
    // go of the event; false on a fault.
    bool (*copy_out)(void *group, list_head *e, char *to, size_t len);
};

struct fsnotify_queue_reader {
    void *group;
    spinlock_t *lock;
    wait_queue_head *wq;
    list_head *queue;
    const fsnotify_queue_ops *ops;
};

// read(2) of a notification descriptor: whole records while they fit;
// -EINVAL when the first does not, -EFAULT when nothing could be written,
// -EAGAIN (non-blocking) or a wait for the first event.
ssize_t_k fsnotify_read_queue(const fsnotify_queue_reader *r, file *f, char *buf, size_t count);
// poll(2): readable while an event waits.
unsigned int fsnotify_poll_queue(const fsnotify_queue_reader *r, file *f, poll_table_struct *wait);
// FIONREAD: the bytes the queued records would read as.
long fsnotify_queue_ioctl(const fsnotify_queue_reader *r, unsigned int cmd, unsigned long arg);

// Directory notification (fcntl F_NOTIFY): the signals reach the process
// that asked through these, installed by the process code at start-up
// (the host tests install their own): `get` names the caller's process
// (held), `put` lets it go, `send` sends it the F_SETSIG signal `sig`
// with descriptor `fd` in its record, or for `sig` 0 a plain SIGIO
// (called with spinlocks held, interrupts off).
struct dnotify_owner_ops {
    void *(*get)(void);
    void (*put)(void *owner);
    void (*send)(void *owner, int sig, int fd);
};
extern const dnotify_owner_ops *dnotify_owner;
#define DN_ACCESS 0x00000001u
#define DN_MODIFY 0x00000002u
#define DN_CREATE 0x00000004u
#define DN_DELETE 0x00000008u
#define DN_RENAME 0x00000010u
#define DN_ATTRIB 0x00000020u
#define DN_MULTISHOT 0x80000000u
// F_NOTIFY on descriptor fd of f: the events of `arg` (0: none) replace
// what this descriptor asked of the directory before.
long fcntl_dirnotify(int fd, file *f, unsigned long arg);
// A descriptor of f closes in the descriptor table `owner`: its
// notification requests go.
void dnotify_flush(file *f, const void *owner);

long sys_inotify_init(long, long, long, long, long, long);
long sys_inotify_init1(long flags, long, long, long, long, long);
long sys_inotify_add_watch(long fd, long upath, long mask, long, long, long);
long sys_inotify_rm_watch(long fd, long wd, long, long, long, long);
long sys_fanotify_init(long flags, long event_f_flags, long, long, long, long);
long sys_fanotify_mark(long fd, long flags, long mask_lo, long mask_hi, long dfd, long upath);
int inotify_init_limits(void);
}

// ---- the hooks of the file-system code ----

static inline bool fsnotify_watched(const inode *ino) { return ino && __atomic_load_n(&ino->i_fsnotify_marks, __ATOMIC_ACQUIRE); }

// An event on the inode behind `d`, also reported to its directory.
static inline void fsnotify_dentry(dentry *d, u32 mask)
{
    if (!d)
        return;
    inode *ino = d->d_inode;
    if (ino && S_ISDIR(ino->i_mode))
        mask |= IN_ISDIR;
    dentry *parent = d->d_parent;
    if (parent && parent != d && fsnotify_watched(parent->d_inode))
        fsnotify(parent->d_inode, mask, (const char *)d->d_name.name, 0);
    if (fsnotify_watched(ino))
        fsnotify(ino, mask, nullptr, 0);
}

// fanotify's share: the marks of all groups (a quick test for none), and
// the delivery of a file event to the fanotify marks on the file and its
// directory. For a permission event (FAN_OPEN_PERM, FAN_ACCESS_PERM) the
// caller waits for the listeners' answers: 0, or -EPERM when one denied.
extern "C" int fanotify_marks_total;
extern "C" int fanotify_file_event(file *f, u32 mask);
// The events that need no open file, for the groups that report file
// handles: one of the object behind a dentry (FAN_ATTRIB, a truncating
// FAN_MODIFY; its directory's marks hear of it too), one of a directory's
// entry `name` (FAN_CREATE, FAN_DELETE, FAN_MOVED_FROM, FAN_MOVED_TO), and
// one of an inode alone (FAN_ATTRIB, FAN_DELETE_SELF, FAN_MOVE_SELF). The
// bits are those of the inotify events of the same name.
extern "C" void fanotify_dentry_event(dentry *d, u32 mask);
extern "C" void fanotify_entry_event(inode *dir, const char *name, bool isdir, u32 mask);
extern "C" void fanotify_inode_event(inode *ino, u32 mask);
// A mount, or a whole file system, ends: the fanotify marks on it go.
extern "C" void fanotify_mount_gone(struct vfsmount *mnt);
extern "C" void fanotify_sb_gone(super_block *sb);

static inline bool fanotify_active() { return __atomic_load_n(&fanotify_marks_total, __ATOMIC_RELAXED); }

static inline void fsnotify_file(file *f, u32 mask)
{
    if (!f || (f->f_mode & FMODE_NONOTIFY) || !f->f_path.dentry)
        return;
    fsnotify_dentry(f->f_path.dentry, mask);
    if (__atomic_load_n(&fanotify_marks_total, __ATOMIC_RELAXED))
        fanotify_file_event(f, mask);
}

static inline int fsnotify_perm(file *f, u32 fan_mask)
{
    if (!f || (f->f_mode & FMODE_NONOTIFY) || !f->f_path.dentry ||
        !__atomic_load_n(&fanotify_marks_total, __ATOMIC_RELAXED))
        return 0;
    return fanotify_file_event(f, fan_mask);
}

static inline void fsnotify_open(file *f) { fsnotify_file(f, IN_OPEN); }
static inline void fsnotify_close(file *f) { fsnotify_file(f, (f->f_mode & FMODE_WRITE) ? IN_CLOSE_WRITE : IN_CLOSE_NOWRITE); }
static inline void fsnotify_access(file *f) { fsnotify_file(f, IN_ACCESS); }
static inline void fsnotify_modify(file *f) { fsnotify_file(f, IN_MODIFY); }
static inline void fsnotify_change(dentry *d, bool size_changed)
{
    u32 mask = size_changed ? IN_MODIFY : IN_ATTRIB;
    fsnotify_dentry(d, mask);
    if (d && fanotify_active())
        fanotify_dentry_event(d, mask);
}

// A new name in `dir`.
static inline void fsnotify_create(inode *dir, dentry *d)
{
    bool isdir = d->d_inode && S_ISDIR(d->d_inode->i_mode);
    if (fsnotify_watched(dir))
        fsnotify(dir, IN_CREATE | (isdir ? IN_ISDIR : 0), (const char *)d->d_name.name, 0);
    if (fanotify_active())
        fanotify_entry_event(dir, (const char *)d->d_name.name, isdir, IN_CREATE);
}

static inline void fsnotify_link(inode *dir, inode *target, dentry *new_d)
{
    if (fsnotify_watched(target))
        fsnotify(target, IN_ATTRIB, nullptr, 0);
    if (fsnotify_watched(dir))
        fsnotify(dir, IN_CREATE, (const char *)new_d->d_name.name, 0);
    if (fanotify_active()) {
        fanotify_inode_event(target, IN_ATTRIB);
        fanotify_entry_event(dir, (const char *)new_d->d_name.name, false, IN_CREATE);
    }
}

// A name gone from `dir`; `target` lost a link (and is gone with its
// last, or as a directory).
static inline void fsnotify_remove(inode *dir, dentry *d, inode *target, bool isdir)
{
    if (fsnotify_watched(dir))
        fsnotify(dir, IN_DELETE | (isdir ? IN_ISDIR : 0), (const char *)d->d_name.name, 0);
    bool gone = isdir || !target->i_nlink;
    if (fanotify_active()) {
        fanotify_entry_event(dir, (const char *)d->d_name.name, isdir, IN_DELETE);
        fanotify_inode_event(target, gone ? IN_DELETE_SELF : IN_ATTRIB);
    }
    if (!fsnotify_watched(target))
        return;
    if (gone)
        fsnotify_inoderemove(target);
    else
        fsnotify(target, IN_ATTRIB, nullptr, 0);
}

// A rename, reported before the names change over.
static inline void fsnotify_move(inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d, inode *moved,
                                 inode *replaced)
{
    bool fan = fanotify_active();
    bool moved_dir = moved && S_ISDIR(moved->i_mode);
    bool replaced_gone = replaced && (S_ISDIR(replaced->i_mode) || !replaced->i_nlink);
    if (fan) {
        fanotify_entry_event(old_dir, (const char *)old_d->d_name.name, moved_dir, IN_MOVED_FROM);
        fanotify_entry_event(new_dir, (const char *)new_d->d_name.name, moved_dir, IN_MOVED_TO);
        if (moved)
            fanotify_inode_event(moved, IN_MOVE_SELF);
        if (replaced_gone)
            fanotify_inode_event(replaced, IN_DELETE_SELF);
    }
    if (!fsnotify_watched(old_dir) && !fsnotify_watched(new_dir) && !fsnotify_watched(moved) &&
        !fsnotify_watched(replaced))
        return;
    u32 isdir = moved_dir ? IN_ISDIR : 0;
    u32 in_place = old_dir == new_dir ? FS_IN_PLACE : 0;
    u32 cookie = fsnotify_get_cookie();
    if (fsnotify_watched(old_dir))
        fsnotify(old_dir, IN_MOVED_FROM | isdir | in_place, (const char *)old_d->d_name.name, cookie);
    if (fsnotify_watched(new_dir))
        fsnotify(new_dir, IN_MOVED_TO | isdir | in_place, (const char *)new_d->d_name.name, cookie);
    if (fsnotify_watched(moved))
        fsnotify(moved, IN_MOVE_SELF, nullptr, 0);
    if (fsnotify_watched(replaced) && replaced_gone)
        fsnotify_inoderemove(replaced);
}
