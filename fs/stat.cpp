// The attributes of a file as the stat family reports them, and the
// statistics of its file system: the kernel record (kstat, kstatfs) and the
// user layouts of this processor (struct stat, stat64, statx, statfs and
// statfs64 as the C library passes them).
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/exportfs.h>
#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/shmem_fs.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

// Gathers a file's attributes in a kstat, or its file system's statistics in a kstatfs, and
// converts them to the layout the system call promises. The stat calls go by name through
// vfs_statx or by descriptor through vfs_fstat, and both end in vfs_getattr_nosec; the statfs
// calls run in parallel through vfs_statfs. The put_ helpers and sys_statx pass on an error from
// that first half without touching the record, which may be unfilled then. User records are
// cleared and built on the kernel stack, then copied out whole, so unset fields and padding read
// as zero.
#define AT_STATX_SYNC_TYPE 0x6000
#define AT_STATX_FORCE_SYNC 0x2000
#define AT_STATX_DONT_SYNC 0x4000

extern "C" {

// Fills the record from the inode alone. Birth time and attributes stay zero, and the result mask
// claims only the basic fields. Where no block count is kept, one is derived from the size: 1000
// bytes give (1000 + 511) >> 9 = 2 blocks.
void generic_fillattr(inode *i, kstat *stat)
{
    memset(stat, 0, sizeof *stat);
    stat->dev = i->i_sb->s_dev;
    stat->ino = i->i_ino;
    stat->mode = i->i_mode;
    stat->nlink = i->i_nlink;
    stat->uid = i->i_uid;
    stat->gid = i->i_gid;
    stat->rdev = i->i_rdev;
    stat->size = i_size_read(i);
    stat->atime = i->i_atime;
    stat->mtime = i->i_mtime;
    stat->ctime = i->i_ctime;
    // 4096 bytes, whatever block size the file system uses.
    stat->blksize = 1u << 12;
    // Files whose data lives in memory account for it in whole blocks of
    // 512 bytes unless the file system counts its own (tmpfs does: a hole
    // takes none).
    stat->blocks = i->i_blocks || i->i_sb->s_magic == TMPFS_MAGIC ? i->i_blocks : (u64)((stat->size + 511) >> 9);
    stat->result_mask = STATX_BASIC_STATS;
}

// The file system's own getattr takes precedence over the generic fill. The mount's id and root
// mark are added here for both cases, because they depend on the path used and not on the inode.
int vfs_getattr_nosec(const path *p, kstat *stat, u32 request_mask, unsigned int query_flags)
{
    inode *i = p->dentry->d_inode;
    if (i->i_op && i->i_op->getattr) {
        // Cleared first so that fields the file system does not set read as zero; generic_fillattr
        // clears the record itself.
        memset(stat, 0, sizeof *stat);
        int err = i->i_op->getattr(p, stat, request_mask, query_flags);
        if (err)
            return err;
    } else {
        generic_fillattr(i, stat);
    }
    stat->mnt_id = (u64)real_mount(p->mnt)->mnt_id;
    // Added with |= to keep the bits the file system has already reported.
    stat->result_mask |= STATX_MNT_ID;
    if (p->mnt->mnt_root == p->dentry)
        stat->attributes |= STATX_ATTR_MOUNT_ROOT;
    // Set even when the file is no mount root, so that a reader can tell "not a root" from "not
    // reported".
    stat->attributes_mask |= STATX_ATTR_MOUNT_ROOT;
    return 0;
}

int vfs_getattr(const path *p, kstat *stat, u32 request_mask, unsigned int query_flags)
{
    return vfs_getattr_nosec(p, stat, request_mask, query_flags);
}

int vfs_fstat(int fd, kstat *stat)
{
    file *f = fget_raw((unsigned int)fd);
    if (!f)
        return -EBADF;
    // The path belongs to the open file, so the reference is dropped only after the attributes are
    // read.
    int err = vfs_getattr(&f->f_path, stat, STATX_BASIC_STATS, 0);
    fput(f);
    return err;
}

// Takes over name and releases it on every way out, including the refusal of unknown flags, so
// callers must not put it again.
int vfs_statx(int dfd, filename *name, int flags, kstat *stat, u32 request_mask)
{
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE)) {
        putname(name);
        return -EINVAL;
    }
    // Following a final symbolic link is the default; the flag switches it off.
    unsigned int lookup = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (!(flags & AT_NO_AUTOMOUNT))
        lookup |= LOOKUP_AUTOMOUNT;
    if (flags & AT_EMPTY_PATH)
        lookup |= LOOKUP_EMPTY;
    path p;
    int err = filename_lookup(dfd, name, lookup, &p, nullptr);
    putname(name);
    if (err)
        return err;
    // The path reference must last until the attributes are read. The flags go along so that the
    // file system sees the requested sync type.
    err = vfs_getattr(&p, stat, request_mask, (unsigned int)flags);
    path_put(&p);
    return err;
}

int vfs_statfs(const path *p, kstatfs *buf)
{
    super_block *sb = p->dentry->d_sb;
    if (!sb->s_op || !sb->s_op->statfs)
        return -ENOSYS;
    memset(buf, 0, sizeof *buf);
    int err = sb->s_op->statfs(p->dentry, buf);
    if (err)
        return err;
    // A fragment size left at zero means the file system has none of its own, and the block size
    // stands in.
    if (!buf->f_frsize)
        buf->f_frsize = buf->f_bsize;
    // The mount flags as the statfs flag word shows them.
    long flags = 0x20; // ST_VALID
    int mf = p->mnt->mnt_flags;
    // Either the mount or the whole file system can be read-only. A read-only mount of a writable
    // file system, with no other flag set, yields 0x20 | 0x1 = 0x21.
    if ((mf & MNT_READONLY) || (sb->s_flags & SB_RDONLY))
        flags |= 0x1;
    if (mf & MNT_NOSUID)
        flags |= 0x2;
    if (mf & MNT_NODEV)
        flags |= 0x4;
    if (mf & MNT_NOEXEC)
        flags |= 0x8;
    if (sb->s_flags & SB_SYNCHRONOUS)
        flags |= 0x10;
    if (sb->s_flags & SB_MANDLOCK)
        flags |= 0x40;
    if (mf & MNT_NOATIME)
        flags |= 0x400;
    if (mf & MNT_NODIRATIME)
        flags |= 0x800;
    if (mf & MNT_RELATIME)
        flags |= 0x1000;
    if (mf & MNT_NOSYMFOLLOW)
        flags |= 0x2000;
    buf->f_flags = flags;
    // An id is derived from the super block only if the file system left both words zero.
    if (!buf->f_fsid[0] && !buf->f_fsid[1])
        sb_fsid(sb, buf->f_fsid);
    return 0;
}

// The low 8 bits of minor and low 12 of major form the bottom 20 bits; the rest of minor starts at
// bit 20 and the rest of major at bit 44. Major 8, minor 300 (0x12c) gives 0x2c | 0x800 | 0x100000
// = 0x10082c.
u64 huge_encode_dev(kdev_t dev)
{
    u64 major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | ((major & 0xfff) << 8) | ((minor & ~0xffull) << 12) | ((major & ~0xfffull) << 32);
}

// The same arrangement in 32 bits, equal to the huge form while major fits in 12 bits and minor in
// 20. A larger major would run into the minor bits from bit 20 on.
u32 new_encode_dev(kdev_t dev)
{
    u32 major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

int cp_new_stat64(const kstat *st, stat64_user *out)
{
    stat64_user tmp;
    memset(&tmp, 0, sizeof tmp);
    tmp.st_dev = huge_encode_dev(st->dev);
    tmp.st_rdev = huge_encode_dev(st->rdev);
    tmp.st_ino = st->ino;
    // The low half of the inode number, next to the full one in st_ino.
    tmp.__st_ino = (u32)st->ino;
    tmp.st_mode = st->mode;
    tmp.st_nlink = st->nlink;
    tmp.st_uid = st->uid;
    tmp.st_gid = st->gid;
    // Seconds are cut to 32 bits: one second before 1970 is stored as 0xffffffff.
    tmp.st_atime_ = (u32)st->atime.tv_sec;
    tmp.st_atime_nsec = (u32)st->atime.tv_nsec;
    tmp.st_mtime_ = (u32)st->mtime.tv_sec;
    tmp.st_mtime_nsec = (u32)st->mtime.tv_nsec;
    tmp.st_ctime_ = (u32)st->ctime.tv_sec;
    tmp.st_ctime_nsec = (u32)st->ctime.tv_nsec;
    tmp.st_size = st->size;
    tmp.st_blocks = st->blocks;
    tmp.st_blksize = st->blksize;
    return copy_to_user(out, &tmp, sizeof tmp) ? -EFAULT : 0;
}

// A size of 2147483647 still fits and one byte more fails. The check runs before anything is
// copied, so the user's buffer is untouched on EOVERFLOW.
int cp_new_stat(const kstat *st, stat_user *out)
{
    stat_user tmp;
    memset(&tmp, 0, sizeof tmp);
    // The old layout has 32-bit numbers and 16-bit ids: what does not fit
    // is EOVERFLOW.
    if (st->ino > 0xffffffffull || st->size > 0x7fffffffll || st->nlink > 0xffff)
        return -EOVERFLOW;
    tmp.st_dev = new_encode_dev(st->dev);
    tmp.st_ino = (u32)st->ino;
    tmp.st_mode = (u16)st->mode;
    tmp.st_nlink = (u16)st->nlink;
    // An id too wide for 16 bits does not fail the call but becomes 65534: uid 70000 is reported
    // so, while 65535 passes unchanged.
    tmp.st_uid = st->uid > 0xffff ? 65534 : (u16)st->uid;
    tmp.st_gid = st->gid > 0xffff ? 65534 : (u16)st->gid;
    tmp.st_rdev = new_encode_dev(st->rdev);
    tmp.st_size = (u32)st->size;
    tmp.st_blksize = st->blksize;
    tmp.st_blocks = (u32)st->blocks;
    tmp.st_atime_ = (u32)st->atime.tv_sec;
    tmp.st_atime_nsec = (u32)st->atime.tv_nsec;
    tmp.st_mtime_ = (u32)st->mtime.tv_sec;
    tmp.st_mtime_nsec = (u32)st->mtime.tv_nsec;
    tmp.st_ctime_ = (u32)st->ctime.tv_sec;
    tmp.st_ctime_nsec = (u32)st->ctime.tv_nsec;
    return copy_to_user(out, &tmp, sizeof tmp) ? -EFAULT : 0;
}

// Needs no overflow check like cp_new_stat, and device numbers go out as separate major and minor,
// so no encoding applies. stx_mask tells the user which fields were really supplied; btime is
// copied regardless of it.
int cp_statx(const kstat *st, statx_user *out)
{
    statx_user tmp;
    memset(&tmp, 0, sizeof tmp);
    tmp.stx_mask = st->result_mask;
    tmp.stx_blksize = st->blksize;
    tmp.stx_attributes = st->attributes;
    tmp.stx_nlink = st->nlink;
    tmp.stx_uid = st->uid;
    tmp.stx_gid = st->gid;
    tmp.stx_mode = (u16)st->mode;
    tmp.stx_ino = st->ino;
    tmp.stx_size = (u64)st->size;
    tmp.stx_blocks = st->blocks;
    tmp.stx_attributes_mask = st->attributes_mask;
    tmp.stx_atime = {st->atime.tv_sec, (u32)st->atime.tv_nsec, 0};
    tmp.stx_btime = {st->btime.tv_sec, (u32)st->btime.tv_nsec, 0};
    tmp.stx_ctime = {st->ctime.tv_sec, (u32)st->ctime.tv_nsec, 0};
    tmp.stx_mtime = {st->mtime.tv_sec, (u32)st->mtime.tv_nsec, 0};
    tmp.stx_rdev_major = MAJOR(st->rdev);
    tmp.stx_rdev_minor = MINOR(st->rdev);
    tmp.stx_dev_major = MAJOR(st->dev);
    tmp.stx_dev_minor = MINOR(st->dev);
    tmp.stx_mnt_id = st->mnt_id;
    return copy_to_user(out, &tmp, sizeof tmp) ? -EFAULT : 0;
}

} // extern "C"

namespace {

// The name obtained here is handed to vfs_statx, which releases it.
long stat_name(int dfd, const char __user *name, int flags, kstat *st)
{
    return vfs_statx(dfd, getname_uflags(name, flags), flags, st, STATX_BASIC_STATS);
}

void fill_statfs64(const kstatfs *k, statfs64_user *u)
{
    memset(u, 0, sizeof *u);
    u->f_type = (u32)k->f_type;
    u->f_bsize = (u32)k->f_bsize;
    u->f_blocks = k->f_blocks;
    u->f_bfree = k->f_bfree;
    u->f_bavail = k->f_bavail;
    u->f_files = k->f_files;
    u->f_ffree = k->f_ffree;
    u->f_fsid[0] = k->f_fsid[0];
    u->f_fsid[1] = k->f_fsid[1];
    u->f_namelen = (u32)k->f_namelen;
    u->f_frsize = (u32)k->f_frsize;
    u->f_flags = (u32)k->f_flags;
}

// The old statfs record: 32-bit counts, EOVERFLOW when one does not fit.
int fill_statfs(const kstatfs *k, statfs_user *u)
{
    memset(u, 0, sizeof *u);
    u64 lim = 0xffffffffull;
    // All ones in the two file counts is exempt from the limit: cut to 32 bits it is still all
    // ones, so the special value survives. Block counts have no such exception.
    if (k->f_blocks > lim || k->f_bfree > lim || k->f_bavail > lim ||
        (k->f_files > lim && k->f_files != ~0ull) || (k->f_ffree > lim && k->f_ffree != ~0ull))
        return -EOVERFLOW;
    u->f_type = (u32)k->f_type;
    u->f_bsize = (u32)k->f_bsize;
    u->f_blocks = (u32)k->f_blocks;
    u->f_bfree = (u32)k->f_bfree;
    u->f_bavail = (u32)k->f_bavail;
    u->f_files = (u32)k->f_files;
    u->f_ffree = (u32)k->f_ffree;
    u->f_fsid[0] = k->f_fsid[0];
    u->f_fsid[1] = k->f_fsid[1];
    u->f_namelen = (u32)k->f_namelen;
    u->f_frsize = (u32)k->f_frsize;
    u->f_flags = (u32)k->f_flags;
    return 0;
}

int statfs_name(const char __user *name, kstatfs *k)
{
    filename *f = getname(name);
    path p;
    int err = filename_lookup(AT_FDCWD, f, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &p, nullptr);
    putname(f);
    if (err)
        return err;
    // The path must stay held while the file system is asked, since vfs_statfs uses both its
    // dentry and its mount.
    err = vfs_statfs(&p, k);
    path_put(&p);
    return err;
}

int statfs_fd(long fd, kstatfs *k)
{
    file *f = fget_raw((unsigned int)fd);
    if (!f)
        return -EBADF;
    int err = vfs_statfs(&f->f_path, k);
    fput(f);
    return err;
}

// The record is 84 bytes; the C library passes the size of its own,
// padded to 88.
bool statfs64_size_ok(long sz) { return sz == (long)sizeof(statfs64_user) || sz == 88; }

// The stat calls' last step: the error of the lookup, or the record
// copied out in the form the call asks for.
long put_stat64(long err, const kstat *st, long buf) { return err ? err : cp_new_stat64(st, (stat64_user *)buf); }
long put_stat(long err, const kstat *st, long buf) { return err ? err : cp_new_stat(st, (stat_user *)buf); }

long put_statfs64(int err, const kstatfs *k, long buf)
{
    if (err)
        return err;
    statfs64_user u;
    fill_statfs64(k, &u);
    // Copies the size of the kernel's record, not the size the caller passed, so a caller with the
    // 88-byte form keeps its last 4 bytes as they were.
    return copy_to_user((void *)buf, &u, sizeof u) ? -EFAULT : 0;
}

// The old record's counts are 32 bits wide: one that does not fit is an
// error of its own.
long put_statfs(int err, const kstatfs *k, long buf)
{
    statfs_user u;
    // On a failed lookup u stays uninitialised, and the next test returns before it could be
    // copied.
    if (!err)
        err = fill_statfs(k, &u);
    if (err)
        return err;
    return copy_to_user((void *)buf, &u, sizeof u) ? -EFAULT : 0;
}

} // namespace

extern "C" {

long sys_stat64(long name, long buf)
{
    kstat st;
    // The inner call has filled st before put_stat64 runs, as arguments are evaluated before the
    // call.
    return put_stat64(stat_name(AT_FDCWD, (const char *)name, 0, &st), &st, buf);
}

long sys_lstat64(long name, long buf)
{
    kstat st;
    return put_stat64(stat_name(AT_FDCWD, (const char *)name, AT_SYMLINK_NOFOLLOW, &st), &st, buf);
}

long sys_fstat64(long fd, long buf)
{
    kstat st;
    return put_stat64(vfs_fstat((int)fd, &st), &st, buf);
}

long sys_fstatat64(long dfd, long name, long buf, long flag)
{
    kstat st;
    // The user's flags go in unfiltered; vfs_statx refuses the unknown ones.
    return put_stat64(stat_name((int)dfd, (const char *)name, (int)flag, &st), &st, buf);
}

long sys_stat(long name, long buf)
{
    kstat st;
    return put_stat(stat_name(AT_FDCWD, (const char *)name, 0, &st), &st, buf);
}

long sys_lstat(long name, long buf)
{
    kstat st;
    return put_stat(stat_name(AT_FDCWD, (const char *)name, AT_SYMLINK_NOFOLLOW, &st), &st, buf);
}

long sys_fstat(long fd, long buf)
{
    kstat st;
    return put_stat(vfs_fstat((int)fd, &st), &st, buf);
}

long sys_statx(long dfd, long name, long flags, long mask, long buf)
{
    if ((u32)mask & STATX__RESERVED)
        return -EINVAL;
    // Forcing a sync and forbidding one exclude each other: 0x2000 | 0x4000 is the whole 0x6000
    // field. Either bit alone, or neither, is accepted.
    if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
        return -EINVAL;
    kstat st;
    long err = vfs_statx((int)dfd, getname_uflags((const char *)name, (int)flags), (int)flags, &st, (u32)mask);
    return err ? err : cp_statx(&st, (statx_user *)buf);
}

long sys_statfs64(long name, long sz, long buf)
{
    // Checked before the lookup, so a wrong size gives EINVAL even if the name does not exist.
    if (!statfs64_size_ok(sz))
        return -EINVAL;
    kstatfs k;
    return put_statfs64(statfs_name((const char *)name, &k), &k, buf);
}

long sys_fstatfs64(long fd, long sz, long buf)
{
    if (!statfs64_size_ok(sz))
        return -EINVAL;
    kstatfs k;
    return put_statfs64(statfs_fd(fd, &k), &k, buf);
}

long sys_statfs(long name, long buf)
{
    kstatfs k;
    // Same lookup as the 64-bit call, but a large file system can fail here with EOVERFLOW.
    return put_statfs(statfs_name((const char *)name, &k), &k, buf);
}

long sys_fstatfs(long fd, long buf)
{
    kstatfs k;
    return put_statfs(statfs_fd(fd, &k), &k, buf);
}

} // extern "C"
