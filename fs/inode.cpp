// Inodes: allocation, the hash of (super block, number) pairs, reference
// counting and eviction, timestamps and the permission checks.
#include <kavro/cdev.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <kavro/mount.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>

namespace {

// Guards the hash chains and the two inode counters. It is also held while iput drops a reference
// and while a lookup takes one.
DEFINE_SPINLOCK(inode_hash_lock);
hlist_head *inode_hashtable;
// The number of hash bits, so the table has 1 << i_hash_shift heads. It must be at least 1, since
// shifting a 32-bit value by 32 is undefined.
unsigned int i_hash_shift;
unsigned long nr_inodes, nr_unused_inodes;
unsigned int last_ino;

// Multiplies modulo 2^32 and keeps the top bits. With 10 bits, a mixed value of 1 gives 0x9e370001
// >> 22 = 632 and a value of 2 gives 241, so neighbouring numbers land far apart.
hlist_head *inode_bucket(super_block *sb, unsigned long ino)
{
    unsigned long h = (ino ^ ((uintptr_t)sb >> 4)) * 0x9e370001ul;
    return inode_hashtable + ((u32)h >> (32 - i_hash_shift));
}

// The file system may embed the inode in a larger object through its alloc_inode hook; the common
// fields are set here in both cases. The result is counted but on no list, so destroy_inode can
// undo it directly.
inode *alloc_inode(super_block *sb)
{
    inode *i = sb->s_op && sb->s_op->alloc_inode ? sb->s_op->alloc_inode(sb)
                                                 : (inode *)kzalloc(sizeof(inode), GFP_KERNEL);
    if (!i)
        return nullptr;
    i->i_sb = sb;
    i->i_count = 1;
    i->i_nlink = 1;
    spin_lock_init(&i->i_lock);
    init_rwsem(&i->i_rwsem);
    INIT_HLIST_NODE(&i->i_hash);
    INIT_LIST_HEAD(&i->i_sb_list);
    INIT_LIST_HEAD(&i->i_dentry);
    address_space_init(&i->i_data, i);
    i->i_mapping = &i->i_data;
    i->i_generation = 0;
    i->i_fsnotify_marks = nullptr;
    i->i_fsnotify_mask = 0;
    spin_lock(&inode_hash_lock);
    nr_inodes++;
    spin_unlock(&inode_hash_lock);
    return i;
}

void destroy_inode(inode *i)
{
    fsnotify_inode_free(i);
    spin_lock(&inode_hash_lock);
    nr_inodes--;
    spin_unlock(&inode_hash_lock);
    // A destroy_inode hook takes over the release completely, so neither free_inode nor kfree runs
    // after it.
    if (i->i_sb->s_op && i->i_sb->s_op->destroy_inode) {
        i->i_sb->s_op->destroy_inode(i);
        return;
    }
    if (i->i_sb->s_op && i->i_sb->s_op->free_inode) {
        i->i_sb->s_op->free_inode(i);
        return;
    }
    kfree(i);
}

// The caller has set I_FREEING. The inode stays hashed while the file system's hook runs, and
// find_inode_locked passes over it because of that flag. It must be off both lists before its
// memory goes.
void evict(inode *i)
{
    super_block *sb = i->i_sb;
    spin_lock(&sb->s_inode_list_lock);
    list_del_init(&i->i_sb_list);
    spin_unlock(&sb->s_inode_list_lock);
    if (sb->s_op && sb->s_op->evict_inode)
        sb->s_op->evict_inode(i);
    else
        clear_inode(i);
    spin_lock(&inode_hash_lock);
    hlist_del_init(&i->i_hash);
    spin_unlock(&inode_hash_lock);
    destroy_inode(i);
}

} // namespace

extern "C" {

// Until this has run, ilookup and iget_locked return null.
void inode_init_table(hlist_head *table, unsigned int order)
{
    inode_hashtable = table;
    i_hash_shift = order;
}

// The inode is on the super block's list but not hashed, so lookups by number do not find it, and
// without a drop_inode hook the last iput evicts it.
inode *new_inode(super_block *sb)
{
    inode *i = alloc_inode(sb);
    if (!i)
        return nullptr;
    spin_lock(&sb->s_inode_list_lock);
    list_add(&i->i_sb_list, &sb->s_inodes);
    spin_unlock(&sb->s_inode_list_lock);
    return i;
}

unsigned int get_next_ino()
{
    // Atomic, so concurrent callers get different numbers. After 4294967295 the counter wraps to
    // 0, and the second step yields a usable number.
    unsigned int n = __atomic_add_fetch(&last_ino, 1, __ATOMIC_RELAXED);
    if (n == 0) // 0 is no inode number
        n = __atomic_add_fetch(&last_ino, 1, __ATOMIC_RELAXED);
    return n;
}

// The caller holds inode_hash_lock. Chains mix super blocks, so both parts of the key are
// compared. A count that was zero means the inode was cached unused, so taking it also lowers
// nr_unused_inodes.
static inode *find_inode_locked(super_block *sb, unsigned long ino)
{
    inode *i;
    hlist_for_each_entry(i, inode_bucket(sb, ino), i_hash) {
        if (i->i_sb == sb && i->i_ino == ino && !(i->i_state & (I_FREEING | I_WILL_FREE))) {
            if (__atomic_fetch_add(&i->i_count, 1, __ATOMIC_RELAXED) == 0)
                nr_unused_inodes--;
            return i;
        }
    }
    return nullptr;
}

inode *ilookup(super_block *sb, unsigned long ino)
{
    if (!inode_hashtable)
        return nullptr;
    spin_lock(&inode_hash_lock);
    inode *i = find_inode_locked(sb, ino);
    spin_unlock(&inode_hash_lock);
    return i;
}

// Returns a referenced inode. I_NEW in its state tells the caller that it was just created and
// must be filled in, then released with unlock_new_inode or iget_failed.
inode *iget_locked(super_block *sb, unsigned long ino)
{
    if (!inode_hashtable)
        return nullptr;
    inode *found = ilookup(sb, ino);
    if (found)
        return found;
    inode *i = alloc_inode(sb);
    if (!i)
        return nullptr;
    spin_lock(&inode_hash_lock);
    // The allocation may sleep and so ran without the lock; another task may have added the same
    // number meanwhile. The second lookup and the insertion share one locked section, so only one
    // inode is added, and the loser destroys its own, which is on no list yet.
    found = find_inode_locked(sb, ino);
    if (found) {
        spin_unlock(&inode_hash_lock);
        destroy_inode(i);
        return found;
    }
    i->i_ino = ino;
    i->i_state = I_NEW;
    hlist_add_head(&i->i_hash, inode_bucket(sb, ino));
    spin_unlock(&inode_hash_lock);
    spin_lock(&sb->s_inode_list_lock);
    list_add(&i->i_sb_list, &sb->s_inodes);
    spin_unlock(&sb->s_inode_list_lock);
    return i;
}

void unlock_new_inode(inode *i)
{
    spin_lock(&i->i_lock);
    i->i_state &= ~I_NEW;
    spin_unlock(&i->i_lock);
}

void iget_failed(inode *i)
{
    // Marked bad before I_NEW is cleared, so the inode does not pass for a finished one in
    // between.
    make_bad_inode(i);
    unlock_new_inode(i);
    iput(i);
}

// For callers that already hold a reference: this does not adjust nr_unused_inodes as a lookup
// does when it revives a cached inode.
void ihold(inode *i) { __atomic_add_fetch(&i->i_count, 1, __ATOMIC_RELAXED); }

// Returns null for an inode that is being freed, so the result must be tested.
inode *igrab(inode *i)
{
    spin_lock(&i->i_lock);
    bool ok = !(i->i_state & (I_FREEING | I_WILL_FREE));
    if (ok)
        __atomic_add_fetch(&i->i_count, 1, __ATOMIC_RELAXED);
    spin_unlock(&i->i_lock);
    return ok ? i : nullptr;
}

void iput(inode *i)
{
    if (!i)
        return;
    // The count is dropped under the lock that find_inode_locked needs to raise it, so a lookup
    // cannot revive the inode between reaching zero and the decision below.
    spin_lock(&inode_hash_lock);
    if (__atomic_sub_fetch(&i->i_count, 1, __ATOMIC_ACQ_REL) > 0) {
        spin_unlock(&inode_hash_lock);
        return;
    }
    // The last reference: an unlinked or unhashed inode goes at once; a
    // hashed one with links stays cached until its super block goes.
    super_block *sb = i->i_sb;
    // -1 means that the file system decides; its hook is called after the unlock, outside the
    // spinlock. Otherwise a hashed inode with one link gives 0 and is kept, and one with no links
    // gives 1.
    int drop = sb->s_op && sb->s_op->drop_inode ? -1 : (!i->i_nlink || hlist_unhashed(&i->i_hash));
    spin_unlock(&inode_hash_lock);
    if (drop < 0)
        drop = sb->s_op->drop_inode(i);
    // Caching needs an active super block; once SB_ACTIVE is cleared, the last iput evicts
    // whatever the drop decision was.
    if (!drop && (sb->s_flags & SB_ACTIVE)) {
        spin_lock(&inode_hash_lock);
        nr_unused_inodes++;
        spin_unlock(&inode_hash_lock);
        return;
    }
    i->i_state |= I_FREEING;
    evict(i);
}

// Evicts the cached unused inodes of a super block; the rest are in use.
static int evict_inodes(super_block *sb)
{
    int busy = 0;
    // Each round scans from the head again, because evict takes the list lock itself and the list
    // may change while it is released. When no unused inode is left, the remaining entries are
    // counted and returned as busy.
    for (;;) {
        inode *victim = nullptr, *i;
        spin_lock(&sb->s_inode_list_lock);
        list_for_each_entry(i, &sb->s_inodes, i_sb_list) {
            if (i->i_count == 0 && !(i->i_state & I_FREEING)) {
                victim = i;
                break;
            }
        }
        if (!victim) {
            list_for_each_entry(i, &sb->s_inodes, i_sb_list)
                busy++;
            spin_unlock(&sb->s_inode_list_lock);
            return busy;
        }
        // Set before the list lock is released, so that another scan does not choose the same
        // inode.
        victim->i_state |= I_FREEING;
        spin_unlock(&sb->s_inode_list_lock);
        spin_lock(&inode_hash_lock);
        nr_unused_inodes--;
        spin_unlock(&inode_hash_lock);
        evict(victim);
    }
}

int vfs_evict_inodes(super_block *sb) { return evict_inodes(sb); }

// Overwrites the whole state, so flags such as I_NEW are lost; only for an inode on its way out.
void clear_inode(inode *i) { i->i_state = I_FREEING | I_CLEAR; }

void inode_init_owner(inode *i, const inode *dir, umode_t mode)
{
    i->i_uid = current_fsuid();
    // In a setgid directory the group is inherited, and a new subdirectory of mode 0755 becomes
    // 02755. For a file of mode 02755, a creator outside that group without CAP_FSETID gets 0755;
    // mode 02745 lacks group execute and keeps the bit.
    if (dir && (dir->i_mode & S_ISGID)) {
        i->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
        else if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && !in_group_p(i->i_gid) &&
                 !capable(CAP_FSETID))
            mode &= ~S_ISGID;
    } else {
        i->i_gid = current_fsgid();
    }
    i->i_mode = mode;
}

// The FIFO operations, set by the pipe code when it starts.
const file_ops_table *def_fifo_fops;

void init_special_inode(inode *i, umode_t mode, kdev_t rdev)
{
    i->i_mode = mode;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        i->i_rdev = rdev;
    // A character node finds its driver when opened, a FIFO the pipe
    // operations. The block and socket operations join with their owners;
    // until then opening such a node gives ENXIO.
    i->i_fop = S_ISCHR(mode) ? &def_chr_fops : S_ISFIFO(mode) ? def_fifo_fops : nullptr;
}

// The table is empty; its address is the mark that is_bad_inode compares with.
static const inode_ops_table bad_inode_ops = {};

void make_bad_inode(inode *i)
{
    i->i_mode = S_IFREG;
    i->i_op = &bad_inode_ops;
    i->i_fop = nullptr;
    i->i_private = (void *)&bad_inode_ops;
}

bool is_bad_inode(inode *i) { return i->i_op == &bad_inode_ops; }

void set_nlink(inode *i, unsigned int n) { i->i_nlink = n; }
void inc_nlink(inode *i) { i->i_nlink++; }
void drop_nlink(inode *i)
{
    // The count is unsigned, so going below zero would wrap to a huge number and iput would keep a
    // deleted inode cached.
    if (i->i_nlink)
        i->i_nlink--;
}
void clear_nlink(inode *i) { i->i_nlink = 0; }

// Clamps to the range the file system can store, then rounds down to its granularity. With a
// granularity of 100, 123456789 ns loses the remainder 89 and becomes 123456700. A granularity of
// 0 or above one second only warns, which also avoids a division by zero.
timespec64 timestamp_truncate(timespec64 t, inode *i)
{
    super_block *sb = i->i_sb;
    u32 gran = sb->s_time_gran;
    if (t.tv_sec < sb->s_time_min)
        t.tv_sec = sb->s_time_min, t.tv_nsec = 0;
    if (t.tv_sec > sb->s_time_max)
        t.tv_sec = sb->s_time_max, t.tv_nsec = 0;
    if (gran == 1) {
    } else if (gran == 1000000000) {
        t.tv_nsec = 0;
    } else if (gran > 1 && gran < 1000000000) {
        t.tv_nsec -= t.tv_nsec % gran;
    } else {
        printk(KERN_WARNING "invalid file time granularity: %u", gran);
    }
    return t;
}

timespec64 current_time(inode *i)
{
    timespec64 now;
    ktime_get_coarse_real_ts64(&now);
    if (!i->i_sb) {
        printk(KERN_WARNING "current_time() called with uninitialized super_block in the inode");
        return now;
    }
    return timestamp_truncate(now, i);
}

// Exactly one class of bits applies. With mode 0640 a group member asking to write is checked
// against 4 only; the missing bit 2 leads to the capability tests. An owner is held to the owner
// bits even where the group's allow more.
int generic_permission(inode *i, int mask)
{
    const cred *c = current_cred();
    int mode = i->i_mode;
    // Drops request bits such as MAY_CHDIR, which have no counterpart in the mode.
    mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
    if (c->fsuid == i->i_uid)
        mode >>= 6;
    else if (in_group_p(i->i_gid))
        mode >>= 3;
    if ((mask & ~mode & 7) == 0)
        return 0;
    // The overrides: read and search of directories, and anything but
    // executing a file that nobody may execute.
    if (S_ISDIR(i->i_mode)) {
        if (!(mask & MAY_WRITE) && capable(CAP_DAC_READ_SEARCH))
            return 0;
        if (capable(CAP_DAC_OVERRIDE))
            return 0;
        return -EACCES;
    }
    // Only a pure read qualifies; read together with write needs CAP_DAC_OVERRIDE.
    if (mask == MAY_READ && capable(CAP_DAC_READ_SEARCH))
        return 0;
    // Executing a 0644 file is refused even with the capability, as no execute bit is set; with
    // 0744 it passes.
    if ((!(mask & MAY_EXEC) || (i->i_mode & 0111)) && capable(CAP_DAC_OVERRIDE))
        return 0;
    return -EACCES;
}

int inode_permission(inode *i, int mask)
{
    // Tested before the file system's own hook and before any capability, so neither can override
    // it. Devices, FIFOs and sockets are left out, because writing to them does not change the
    // file system.
    if ((mask & MAY_WRITE) && IS_RDONLY(i) && (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode)))
        return -EROFS;
    if (i->i_op && i->i_op->permission)
        return i->i_op->permission(i, mask);
    return generic_permission(i, mask);
}

namespace {

bool ts_before_or_equal(const timespec64 &a, const timespec64 &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// Relative access times: an update only when the access time is not later
// than the modification or change time, or is a day old.
bool relatime_need_update(const vfsmount *mnt, const inode *i, timespec64 now)
{
    if (!(mnt->mnt_flags & MNT_RELATIME))
        return true;
    if (ts_before_or_equal(i->i_atime, i->i_mtime) || ts_before_or_equal(i->i_atime, i->i_ctime))
        return true;
    // Whole seconds are compared, so the update is due from a difference of 86400 on.
    return now.tv_sec - i->i_atime.tv_sec >= 24 * 60 * 60;
}

} // namespace

bool atime_needs_update(const path *p, inode *i)
{
    if (!p->mnt || !i->i_sb)
        return false;
    const vfsmount *mnt = p->mnt;
    if ((i->i_sb->s_flags & (SB_NOATIME | SB_RDONLY)) || (mnt->mnt_flags & (MNT_NOATIME | MNT_READONLY)))
        return false;
    if (S_ISDIR(i->i_mode) && ((i->i_sb->s_flags & SB_NODIRATIME) || (mnt->mnt_flags & MNT_NODIRATIME)))
        return false;
    timespec64 now = current_time(i);
    if (!relatime_need_update(mnt, i, now))
        return false;
    // Rounding to the file system's granularity often gives the stored time again, and then there
    // is nothing to update.
    return i->i_atime.tv_sec != now.tv_sec || i->i_atime.tv_nsec != now.tv_nsec;
}

void touch_atime(const path *p)
{
    inode *i = p->dentry ? p->dentry->d_inode : nullptr;
    if (i && atime_needs_update(p, i))
        i->i_atime = current_time(i);
}

void file_accessed(file *f)
{
    if (!(f->f_flags & O_NOATIME))
        touch_atime(&f->f_path);
}

bool inode_owner_or_capable(const inode *i) { return current_fsuid() == i->i_uid || capable(CAP_FOWNER); }

void inode_stat(unsigned long *nr, unsigned long *unused)
{
    // Both counters are read under one lock, so the pair belongs together.
    spin_lock(&inode_hash_lock);
    *nr = nr_inodes;
    *unused = nr_unused_inodes;
    spin_unlock(&inode_hash_lock);
}

} // extern "C"
