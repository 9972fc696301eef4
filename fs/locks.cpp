// Advisory record locks (fcntl F_GETLK/F_SETLK/F_SETLKW and the
// open-file-description forms) and whole-file locks (flock). One list for
// the whole system: process-owned locks are kept per descriptor table and
// go when that table closes any descriptor of the file; description-owned
// and flock locks go with the last reference of their file. Requests that
// wait are listed with the lock they wait for, for /proc/locks.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/seq_file.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>
#include <kavro/wait.h>

#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_GETLK64 12
#define F_SETLK64 13
#define F_SETLKW64 14
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define OFFSET_MAX 0x7fffffffffffffffll

namespace {

enum lock_kind { KIND_POSIX, KIND_OFD, KIND_FLOCK };

struct file_lock_rec {
    list_head link;
    inode *ino;
    const void *owner; // the descriptor table (POSIX) or the file
    lock_kind kind;
    int type;
    loff_t_k start, end;
    int pid;
};

// A request waiting for a conflicting lock to go (on its stack).
struct lock_waiter {
    list_head link;
    const file_lock_rec *req;
    const file_lock_rec *blocker; // null once that lock went
};

DEFINE_MUTEX(locks_mutex);
LIST_HEAD(all_locks);
LIST_HEAD(all_waiters);
DECLARE_WAIT_QUEUE_HEAD(locks_wait);

// A lock leaves the list (mutex held): the requests waiting for it wait
// for nothing in particular until they look again.
void free_lock(file_lock_rec *l)
{
    lock_waiter *w;
    list_for_each_entry(w, &all_waiters, link)
        if (w->blocker == l)
            w->blocker = nullptr;
    list_del(&l->link);
    kfree(l);
}

// The user's records: 16 bytes with 32-bit positions, 32 bytes with 64-bit
// ones (aligned to 8).
struct flock_user {
    s16 l_type;
    s16 l_whence;
    s32 l_start;
    s32 l_len;
    s32 l_pid;
};
struct flock64_user {
    s16 l_type;
    s16 l_whence;
    s64 l_start __attribute__((aligned(8)));
    s64 l_len;
    s32 l_pid;
} __attribute__((aligned(8)));
static_assert(sizeof(flock_user) == 16 && sizeof(flock64_user) == 32, "lock record sizes");

struct lock_req {
    int type;
    int whence;
    s64 start;
    s64 len;
    int pid;
};

bool posix_like(lock_kind k) { return k != KIND_FLOCK; }

bool conflicts(const file_lock_rec *a, const file_lock_rec *b)
{
    if (a->ino != b->ino || posix_like(a->kind) != posix_like(b->kind))
        return false;
    if (a->owner == b->owner && a->kind == b->kind)
        return false;
    if (a->type != F_WRLCK && b->type != F_WRLCK)
        return false;
    return a->start <= b->end && b->start <= a->end;
}

file_lock_rec *find_conflict(const file_lock_rec *req)
{
    file_lock_rec *l;
    list_for_each_entry(l, &all_locks, link)
        if (conflicts(l, req))
            return l;
    return nullptr;
}

// Replaces the owner's locks in [start, end] by req (or by nothing for an
// unlock), splitting those that reach past the range. Called with the
// mutex; ENOLCK when a record cannot be allocated (nothing changed then).
int apply_lock(const file_lock_rec *req)
{
    file_lock_rec *spare[3] = {};
    for (auto &s : spare) {
        s = (file_lock_rec *)kzalloc(sizeof *s, GFP_KERNEL);
        if (!s) {
            for (auto &t : spare)
                kfree(t);
            return -ENOLCK;
        }
    }
    int used = 0;
    file_lock_rec *l, *n;
    list_for_each_entry_safe(l, n, &all_locks, link) {
        if (l->ino != req->ino || l->owner != req->owner || l->kind != req->kind)
            continue;
        if (l->end < req->start || l->start > req->end)
            continue;
        if (l->start < req->start && l->end > req->end && used < 2) {
            // The range lies inside: the tail becomes a lock of its own.
            file_lock_rec *tail = spare[used++];
            *tail = *l;
            tail->start = req->end + 1;
            list_add(&tail->link, &l->link);
            l->end = req->start - 1;
        } else if (l->start < req->start) {
            l->end = req->start - 1;
        } else if (l->end > req->end) {
            l->start = req->end + 1;
        } else {
            free_lock(l);
        }
    }
    if (req->type != F_UNLCK) {
        file_lock_rec *nl = spare[used++];
        *nl = *req;
        list_add_tail(&nl->link, &all_locks);
    }
    for (int k = used; k < 3; k++)
        kfree(spare[k]);
    return 0;
}

int set_lock(file_lock_rec *req, bool wait)
{
    mutex_lock(&locks_mutex);
    for (;;) {
        file_lock_rec *blocker = req->type == F_UNLCK ? nullptr : find_conflict(req);
        if (!blocker)
            break;
        if (!wait) {
            mutex_unlock(&locks_mutex);
            return -EAGAIN;
        }
        lock_waiter waiter = {{}, req, blocker};
        list_add_tail(&waiter.link, &all_waiters);
        DEFINE_WAIT(w);
        prepare_to_wait(&locks_wait, &w, TASK_INTERRUPTIBLE);
        mutex_unlock(&locks_mutex);
        if (!signal_pending(current))
            schedule();
        finish_wait(&locks_wait, &w);
        mutex_lock(&locks_mutex);
        list_del(&waiter.link);
        if (signal_pending(current)) {
            mutex_unlock(&locks_mutex);
            return -ERESTARTSYS;
        }
    }
    int err = apply_lock(req);
    mutex_unlock(&locks_mutex);
    wake_up_all(&locks_wait);
    return err;
}

// The user's range as [start, end] from the file's position or size.
int lock_range(file *f, const lock_req *r, file_lock_rec *out)
{
    s64 base;
    switch (r->whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = f->f_pos;
        break;
    case SEEK_END:
        base = i_size_read(file_inode(f));
        break;
    default:
        return -EINVAL;
    }
    if (r->start > OFFSET_MAX - base)
        return -EOVERFLOW;
    s64 start = base + r->start;
    s64 end;
    if (r->len > 0) {
        if (r->len - 1 > OFFSET_MAX - start)
            return -EOVERFLOW;
        end = start + r->len - 1;
    } else if (r->len < 0) {
        end = start - 1;
        start += r->len;
    } else {
        end = OFFSET_MAX;
    }
    if (start < 0)
        return -EINVAL;
    out->start = start;
    out->end = end;
    return 0;
}

int read_req(const void __user *arg, bool is64, lock_req *r)
{
    if (is64) {
        flock64_user u;
        if (copy_from_user(&u, arg, sizeof u))
            return -EFAULT;
        *r = {u.l_type, u.l_whence, u.l_start, u.l_len, u.l_pid};
    } else {
        flock_user u;
        if (copy_from_user(&u, arg, sizeof u))
            return -EFAULT;
        *r = {u.l_type, u.l_whence, u.l_start, u.l_len, u.l_pid};
    }
    return 0;
}

int write_req(void __user *arg, bool is64, const file_lock_rec *l)
{
    s64 start = l ? l->start : 0;
    s64 len = !l ? 0 : l->end == OFFSET_MAX ? 0 : l->end - l->start + 1;
    if (is64) {
        flock64_user u = {};
        if (copy_from_user(&u, arg, sizeof u))
            return -EFAULT;
        u.l_type = (s16)(l ? l->type : F_UNLCK);
        if (l) {
            u.l_whence = SEEK_SET;
            u.l_start = start;
            u.l_len = len;
            u.l_pid = l->pid;
        }
        return copy_to_user(arg, &u, sizeof u) ? -EFAULT : 0;
    }
    flock_user u = {};
    if (copy_from_user(&u, arg, sizeof u))
        return -EFAULT;
    if (l && (start > 0x7fffffffll || len > 0x7fffffffll))
        return -EOVERFLOW;
    u.l_type = (s16)(l ? l->type : F_UNLCK);
    if (l) {
        u.l_whence = SEEK_SET;
        u.l_start = (s32)start;
        u.l_len = (s32)len;
        u.l_pid = l->pid;
    }
    return copy_to_user(arg, &u, sizeof u) ? -EFAULT : 0;
}

void remove_locks(const inode *ino, const void *owner, bool (*match)(lock_kind))
{
    bool changed = false;
    mutex_lock(&locks_mutex);
    file_lock_rec *l, *n;
    list_for_each_entry_safe(l, n, &all_locks, link) {
        if ((ino && l->ino != ino) || l->owner != owner || !match(l->kind))
            continue;
        free_lock(l);
        changed = true;
    }
    mutex_unlock(&locks_mutex);
    if (changed)
        wake_up_all(&locks_wait);
}

// One line of /proc/locks: its number, "-> " for a waiting request, the
// kind, mode and type, the owner's process (-1 for a description's lock),
// the file as device and inode, and the range ("EOF": to the end).
void show_lock(seq_file *m, int n, const file_lock_rec *l, bool waiting)
{
    static const char *const kinds[] = {"POSIX ", "OFDLCK", "FLOCK "};
    static const char *const types[] = {"READ ", "WRITE", "UNLCK"};
    seq_printf(m, "%d: %s%s ADVISORY  %s %d ", n, waiting ? "-> " : "", kinds[l->kind],
               types[l->type >= F_RDLCK && l->type <= F_UNLCK ? l->type : F_UNLCK], l->pid);
    kdev_t dev = l->ino->i_sb ? l->ino->i_sb->s_dev : 0;
    seq_printf(m, "%02x:%02x:%lu %lld ", MAJOR(dev), MINOR(dev), (unsigned long)l->ino->i_ino, (long long)l->start);
    if (l->end == OFFSET_MAX)
        seq_puts(m, "EOF\n");
    else
        seq_printf(m, "%lld\n", (long long)l->end);
}

bool is_posix(lock_kind k) { return k == KIND_POSIX; }
bool is_file_owned(lock_kind k) { return k != KIND_POSIX; }

} // namespace

extern "C" {

long posix_lock_fcntl(int, file *f, unsigned int cmd, void __user *arg, bool fcntl64)
{
    bool ofd = cmd == F_OFD_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
    // The 64-bit record: the 64-bit commands, and the description forms
    // through fcntl64.
    bool is64 = cmd == F_GETLK64 || cmd == F_SETLK64 || cmd == F_SETLKW64 || (ofd && fcntl64);
    lock_req r;
    int err = read_req(arg, is64, &r);
    if (err)
        return err;
    if (r.type != F_RDLCK && r.type != F_WRLCK && r.type != F_UNLCK)
        return -EINVAL;
    if (ofd && r.pid)
        return -EINVAL;
    file_lock_rec req = {};
    req.ino = file_inode(f);
    req.kind = ofd ? KIND_OFD : KIND_POSIX;
    req.owner = ofd ? (const void *)f : (const void *)current_files();
    req.type = r.type;
    req.pid = ofd ? -1 : current->tgid;
    err = lock_range(f, &r, &req);
    if (err)
        return err;
    if (cmd == F_GETLK || cmd == F_GETLK64 || cmd == F_OFD_GETLK) {
        if (r.type == F_UNLCK)
            return -EINVAL;
        mutex_lock(&locks_mutex);
        file_lock_rec *c = find_conflict(&req);
        file_lock_rec copy = c ? *c : file_lock_rec{};
        mutex_unlock(&locks_mutex);
        return write_req(arg, is64, c ? &copy : nullptr);
    }
    if ((r.type == F_RDLCK && !(f->f_mode & FMODE_READ)) || (r.type == F_WRLCK && !(f->f_mode & FMODE_WRITE)))
        return -EBADF;
    bool wait = cmd == F_SETLKW || cmd == F_SETLKW64 || cmd == F_OFD_SETLKW;
    return set_lock(&req, wait);
}

void locks_remove_posix(file *f, const void *owner)
{
    if (owner)
        remove_locks(file_inode(f), owner, is_posix);
}

void locks_remove_file(file *f) { remove_locks(file_inode(f), f, is_file_owned); }

int locks_show_all(seq_file *m, void *)
{
    mutex_lock(&locks_mutex);
    int n = 0;
    file_lock_rec *l;
    list_for_each_entry(l, &all_locks, link) {
        show_lock(m, ++n, l, false);
        lock_waiter *w;
        list_for_each_entry(w, &all_waiters, link)
            if (w->blocker == l)
                show_lock(m, n, w->req, true);
    }
    mutex_unlock(&locks_mutex);
    return 0;
}

long sys_flock(long fd, long cmd)
{
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    file_lock_rec req = {};
    req.ino = file_inode(f);
    req.kind = KIND_FLOCK;
    req.owner = f;
    req.start = 0;
    req.end = OFFSET_MAX;
    req.pid = current->tgid;
    long err = 0;
    switch (cmd & ~LOCK_NB) {
    case LOCK_SH:
        req.type = F_RDLCK;
        break;
    case LOCK_EX:
        req.type = F_WRLCK;
        break;
    case LOCK_UN:
        req.type = F_UNLCK;
        break;
    default:
        err = -EINVAL;
    }
    if (!err) {
        err = set_lock(&req, !(cmd & LOCK_NB));
        if (err == -EAGAIN)
            err = -EWOULDBLOCK;
    }
    fput(f);
    return err;
}

} // extern "C"
