// tmpfs: files kept only in the page cache, charged page by page against
// the mount's block limit and inode by inode against its inode limit; the
// kernel's own unlimited mount gives shared anonymous mappings their
// "dev/zero" files.
#include <kavro/cmdline.h>
#include <kavro/err.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/mount.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/memfd.h>
#include <kavro/shmem_fs.h>
#include <kavro/slab.h>
#include <kavro/string.h>

// Set at compile time (the kernel runs no constructors): "not mounted yet".
vfsmount *shm_mnt = (vfsmount *)(uintptr_t)-ENODEV;

// A const object at namespace scope has internal linkage in C++ unless it was declared extern
// first. This declaration gives the table external linkage and lets shmem_mapping() and
// shmem_get_inode() use its address ahead of its definition.
extern const address_space_ops_table shmem_aops;

namespace {

// A directory's nominal size: this much for each entry, "." and ".." too.
constexpr loff_t_k SHMEM_DIRENT_SIZE = 20;

// Block and inode limits are 32-bit counts (an unsigned long here): a
// larger value is a bad one.
constexpr u64 SHMEM_MAX_COUNT = 0xffffffffull;

// Stays null unless KAVRO_ARM is defined. shmem_alloc_inode() and shmem_free_inode_record() both
// test it to choose between the cache and kzalloc()/kfree(), so it must not change while an inode
// exists: the record would go back to the wrong allocator.
kmem_cache *shmem_inode_cachep;

// Declared ahead because the references run in a circle: shmem_get_inode() stores the addresses of
// these tables, and the directory table holds functions that call shmem_get_inode().
extern const file_ops_table shmem_file_operations;
extern const inode_ops_table shmem_inode_operations;
extern const inode_ops_table shmem_dir_inode_operations;
extern const inode_ops_table shmem_special_inode_operations;
extern const inode_ops_table shmem_symlink_inode_operations;
extern const super_ops_table shmem_ops;
extern const xattr_handler *const shmem_xattr_handlers[];

// ---------------------------------------------------------------------------
// Accounting.

// Takes one inode of the mount's limit.
int shmem_reserve_inode(super_block *sb)
{
    shmem_sb_info *sbi = SHMEM_SB(sb);
    // A limit of 0 means unlimited. Nothing is counted then, and shmem_free_inode() makes the same
    // test so that the two stay balanced.
    if (!sbi->max_inodes)
        return 0;
    spin_lock(&sbi->stat_lock);
    if (!sbi->free_inodes) {
        spin_unlock(&sbi->stat_lock);
        return -ENOSPC;
    }
    sbi->free_inodes--;
    spin_unlock(&sbi->stat_lock);
    return 0;
}

// Gives back what one successful shmem_reserve_inode() took. An inode's first reservation comes
// back when it is evicted; those for further names come back as the names are removed or replaced.
void shmem_free_inode(super_block *sb)
{
    shmem_sb_info *sbi = SHMEM_SB(sb);
    if (!sbi->max_inodes)
        return;
    spin_lock(&sbi->stat_lock);
    sbi->free_inodes++;
    spin_unlock(&sbi->stat_lock);
}

// Counts one page against the mount and then against the inode. It runs before the page is
// allocated, so that writers running side by side cannot overrun the limit between the test and
// the insertion.
int shmem_charge_block(inode *ino)
{
    shmem_sb_info *sbi = SHMEM_SB(ino->i_sb);
    spin_lock(&sbi->stat_lock);
    // The test and the increment share one hold of the lock. With max_blocks 100, the charge that
    // finds 99 used succeeds and the next one gets -ENOSPC. A max_blocks of 0 skips the test, but
    // used_blocks is still counted.
    if (sbi->max_blocks && sbi->used_blocks >= sbi->max_blocks) {
        spin_unlock(&sbi->stat_lock);
        return -ENOSPC;
    }
    sbi->used_blocks++;
    spin_unlock(&sbi->stat_lock);
    // The inode's lock is taken after stat_lock is dropped; the two are not nested here or in
    // shmem_uncharge_block().
    shmem_inode_info *info = SHMEM_I(ino);
    spin_lock(&info->lock);
    info->alloced++;
    // i_blocks counts 512-byte units, so a 4096-byte page adds 8.
    ino->i_blocks += PAGE_SIZE / 512;
    spin_unlock(&info->lock);
    return 0;
}

// The exact reverse of shmem_charge_block(). shmem_getpage() calls it for a page that did not get
// into the cache, and shmem_freepage() for one that left it; calling it for both on one page would
// make the counts wrap.
void shmem_uncharge_block(inode *ino)
{
    shmem_sb_info *sbi = SHMEM_SB(ino->i_sb);
    spin_lock(&sbi->stat_lock);
    sbi->used_blocks--;
    spin_unlock(&sbi->stat_lock);
    shmem_inode_info *info = SHMEM_I(ino);
    spin_lock(&info->lock);
    info->alloced--;
    ino->i_blocks -= PAGE_SIZE / 512;
    spin_unlock(&info->lock);
}

} // namespace

extern "C" {

unsigned long shmem_default_max_blocks(void) { return totalram_pages() / 2; }

unsigned long shmem_default_max_inodes(void)
{
    unsigned long all = totalram_pages();
    return all / 2 < all ? all / 2 : all;
}

// The operations table doubles as the type tag: shmem_get_inode() puts its address in each mapping
// it sets up, so comparing addresses is enough. A null mapping gives false.
bool shmem_mapping(const address_space *mapping) { return mapping && mapping->a_ops == &shmem_aops; }

// True once shmem_mmap() or shmem_zero_setup() has set vm_ops; those are the places here that
// install this table.
bool vma_is_shmem(const vm_area_struct *vma) { return vma->vm_ops == &shmem_vm_ops; }

// Finds or makes the page at `index`. On success *pagep is locked and carries a reference that the
// caller must drop after unlocking. A hole under SGP_READ also returns 0, but with *pagep null, so
// readers must test the pointer as well as the result. On failure *pagep is null.
int shmem_getpage(inode *ino, unsigned long index, page **pagep, sgp_type sgp)
{
    address_space *mapping = ino->i_mapping;
    *pagep = nullptr;
    if (index > (unsigned long)((u64)SHMEM_MAX_BYTES >> PAGE_SHIFT))
        return -EFBIG;
    // Goes round again only when another task inserted a page at the same index first; the next
    // lookup then normally finds that page.
    for (;;) {
        page *pg = find_lock_page(mapping, index);
        if (pg) {
            *pagep = pg;
            return 0;
        }
        if (sgp == SGP_READ)
            return 0;
        int err = shmem_charge_block(ino);
        if (err)
            return err;
        gfp_t gfp = mapping_gfp_mask(mapping);
        pg = alloc_page(gfp | __GFP_ZERO);
        if (!pg) {
            shmem_uncharge_block(ino);
            return -ENOMEM;
        }
        SetPageSwapBacked(pg);
        // There is no backing store to read from, so a zeroed page is already the right content of
        // a hole. It is marked before insertion, when no other task can find it yet.
        SetPageUptodate(pg);
        err = add_to_page_cache_lru(pg, mapping, index, gfp);
        // The page never entered the cache, so the free operation will not run for it; the
        // reference and the block charge are both undone by hand here.
        if (err) {
            put_page(pg);
            shmem_uncharge_block(ino);
            if (err == -EEXIST)
                continue;
            return err;
        }
        // Locked by the insertion; the allocation's reference is the
        // caller's.
        *pagep = pg;
        return 0;
    }
}

} // extern "C"

namespace {

// ---------------------------------------------------------------------------
// Inodes.

inode *shmem_get_inode(super_block *sb, const inode *dir, umode_t mode, kdev_t dev)
{
    // Takes the inode's place in the limit first, then builds the inode. Null stands for both a
    // used-up limit and a failed allocation, and the callers report either as -ENOSPC. `mode` must
    // carry the file type, since the switch below picks the operations from it.
    if (shmem_reserve_inode(sb))
        return nullptr;
    inode *ino = new_inode(sb);
    if (!ino) {
        // No inode exists yet, so eviction cannot return the reservation; later failures in the
        // callers leave that to iput().
        shmem_free_inode(sb);
        return nullptr;
    }
    shmem_sb_info *sbi = SHMEM_SB(sb);
    // The kernel's own mount draws from the shared number source; other mounts number their inodes
    // from a counter of their own under stat_lock.
    if (sb->s_flags & SB_KERNMOUNT) {
        ino->i_ino = get_next_ino();
    } else {
        spin_lock(&sbi->stat_lock);
        // 32-bit numbers; 0 is never handed out.
        if (++sbi->next_ino > 0xffffffffu || sbi->next_ino == 0)
            sbi->next_ino = 1;
        ino->i_ino = sbi->next_ino;
        spin_unlock(&sbi->stat_lock);
    }
    inode_init_owner(ino, dir, mode);
    ino->i_blocks = 0;
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
    shmem_inode_info *info = SHMEM_I(ino);
    spin_lock_init(&info->lock);
    // F_SEAL_SEAL forbids adding seals, so a file starts out unsealable until this value is
    // changed.
    info->seals = F_SEAL_SEAL;
    info->mmap_writable = 0;
    info->flags = 0;
    info->alloced = info->swapped = 0;
    INIT_LIST_HEAD(&info->swaplist);
    simple_xattrs_init(&info->xattrs);
    ino->i_mapping->a_ops = &shmem_aops;
    switch (mode & S_IFMT) {
    // Types not listed below, such as devices, FIFOs and sockets, get their file operations from
    // init_special_inode(). `dev` is used in this case alone.
    default:
        ino->i_op = &shmem_special_inode_operations;
        init_special_inode(ino, mode, dev);
        break;
    case S_IFREG:
        ino->i_op = &shmem_inode_operations;
        ino->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        inc_nlink(ino); // "."
        // 2 * 20 = 40 for an empty directory. Each entry made later adds 20, so one with three
        // entries reports 100.
        ino->i_size = 2 * SHMEM_DIRENT_SIZE; // "." and ".."
        ino->i_op = &shmem_dir_inode_operations;
        ino->i_fop = &simple_dir_operations;
        break;
    case S_IFLNK:
        ino->i_op = &shmem_symlink_inode_operations;
        break;
    }
    return ino;
}

// Common path for files, directories and special nodes: shmem_create() and shmem_mkdir() add the
// type bit and come here.
int shmem_mknod(inode *dir, dentry *d, umode_t mode, kdev_t dev)
{
    inode *ino = shmem_get_inode(dir->i_sb, dir, mode, dev);
    if (!ino)
        return -ENOSPC;
    d_instantiate(d, ino);
    // The name exists nowhere but in the dentry cache, so without this extra reference the dentry
    // could be dropped and the file would vanish. simple_unlink() drops it again.
    dget(d); // pinned while the name exists
    dir->i_size += SHMEM_DIRENT_SIZE;
    dir->i_mtime = dir->i_ctime = current_time(dir);
    return 0;
}

int shmem_mkdir(inode *dir, dentry *d, umode_t mode)
{
    int err = shmem_mknod(dir, d, mode | S_IFDIR, 0);
    // The new directory's ".." is a link to its parent. It is counted only after success, and
    // shmem_rmdir() takes it back.
    if (!err)
        inc_nlink(dir);
    return err;
}

int shmem_create(inode *dir, dentry *d, umode_t mode, bool) { return shmem_mknod(dir, d, mode | S_IFREG, 0); }

// O_TMPFILE: a file without a name, counted against the inode limit.
int shmem_tmpfile(inode *dir, file *f, umode_t mode)
{
    inode *ino = shmem_get_inode(dir->i_sb, dir, mode, 0);
    if (!ino)
        return -ENOSPC;
    d_tmpfile(f, ino);
    return 0;
}

// Every further name of an inode counts against the inode limit.
int shmem_link(dentry *old_dentry, inode *dir, dentry *d)
{
    inode *ino = old_dentry->d_inode;
    // A file from shmem_tmpfile() has a link count of 0 and already holds the reservation made
    // with it, so its first name is free. A file with one name takes a second reservation here for
    // its second name.
    if (ino->i_nlink) {
        int err = shmem_reserve_inode(ino->i_sb);
        if (err)
            return err;
    }
    dir->i_size += SHMEM_DIRENT_SIZE;
    return simple_link(old_dentry, dir, d);
}

int shmem_unlink(inode *dir, dentry *d)
{
    inode *ino = d->d_inode;
    // Reads the link count before simple_unlink() lowers it. With two names, one reservation comes
    // back now; with the last name it stays taken until eviction, as an open file still uses the
    // inode. Directories are left out because their count includes links that took no reservation.
    if (ino->i_nlink > 1 && !S_ISDIR(ino->i_mode))
        shmem_free_inode(ino->i_sb);
    // The size is kept from going below zero.
    if (dir->i_size >= SHMEM_DIRENT_SIZE)
        dir->i_size -= SHMEM_DIRENT_SIZE;
    return simple_unlink(dir, d);
}

int shmem_rmdir(inode *dir, dentry *d)
{
    // simple_empty() is true when no child has a name; everything below relies on this check
    // having passed.
    if (!simple_empty(d))
        return -ENOTEMPTY;
    // Drops the link for "." here, and the one the child's ".." held on the parent next. The link
    // for the name itself goes in simple_unlink(), by way of shmem_unlink().
    drop_nlink(d->d_inode);
    drop_nlink(dir);
    return shmem_unlink(dir, d);
}

// A file that goes in the rename loses a name: with others left, that
// name's inode count comes back.
int shmem_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags)
{
    // Taken before the rename, so that the replaced inode can still be reached afterwards. Null
    // means the new name was free.
    inode *target = new_dentry->d_inode;
    int err = simple_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
    if (err)
        return err;
    // The count is read after the rename took one name away. A target that had two names now has
    // 1, and the reservation for the lost name comes back; one that falls to 0 returns its last
    // reservation on eviction instead.
    if (target && !S_ISDIR(target->i_mode) && target->i_nlink > 0)
        shmem_free_inode(target->i_sb);
    // The entry moves; a replaced one is gone.
    old_dir->i_size -= SHMEM_DIRENT_SIZE;
    // Replacing an entry leaves the number of names in new_dir unchanged. A rename within one
    // directory to a free name subtracts 20 and adds 20, so the size stays the same.
    new_dir->i_size += target ? 0 : SHMEM_DIRENT_SIZE;
    return 0;
}

int shmem_symlink(inode *dir, dentry *d, const char *symname)
{
    size_t len = strlen(symname);
    // The terminating null must fit in the page as well: with 4096-byte pages the longest target
    // is 4095 characters.
    if (len + 1 > PAGE_SIZE)
        return -ENAMETOOLONG;
    inode *ino = shmem_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
    if (!ino)
        return -ENOSPC;
    char *body = kstrdup(symname, GFP_KERNEL);
    if (!body) {
        // Dropping the only reference evicts the inode, and that returns its reservation. i_link
        // is still unset, so there is no text to free.
        iput(ino);
        return -ENOMEM;
    }
    // The inode owns the copy from here on; shmem_evict_inode() frees it.
    ino->i_link = body;
    i_size_write(ino, (loff_t_k)len);
    d_instantiate(d, ino);
    dget(d);
    dir->i_size += SHMEM_DIRENT_SIZE;
    dir->i_mtime = dir->i_ctime = current_time(dir);
    return 0;
}

// ---------------------------------------------------------------------------
// Extended attributes: "security." and "trusted." names only.

bool shmem_list_trusted(dentry *) { return capable(CAP_SYS_ADMIN); }

// The handler is called with the part of the name after its prefix, while the list stores full
// names, so the two are joined again before the lookup.
int shmem_xattr_get(const xattr_handler *h, dentry *, inode *ino, const char *name, void *buffer, size_t size)
{
    char full[XATTR_NAME_MAX + 1];
    size_t pl = strlen(h->prefix), nl = strlen(name);
    // `full` has room for XATTR_NAME_MAX characters and the null; the second copy takes nl + 1
    // bytes to bring the null along.
    if (pl + nl > XATTR_NAME_MAX)
        return -ERANGE;
    memcpy(full, h->prefix, pl);
    memcpy(full + pl, name, nl + 1);
    return simple_xattr_get(&SHMEM_I(ino)->xattrs, full, buffer, size);
}

int shmem_xattr_set(const xattr_handler *h, dentry *, inode *ino, const char *name, const void *value, size_t size,
                    int flags)
{
    char full[XATTR_NAME_MAX + 1];
    size_t pl = strlen(h->prefix), nl = strlen(name);
    if (pl + nl > XATTR_NAME_MAX)
        return -ERANGE;
    memcpy(full, h->prefix, pl);
    memcpy(full + pl, name, nl + 1);
    int err = simple_xattr_set(&SHMEM_I(ino)->xattrs, full, value, size, flags);
    // Changing an attribute changes the inode's metadata, so the change time moves, but only when
    // the list was really altered.
    if (!err)
        ino->i_ctime = current_time(ino);
    return err;
}

const xattr_handler shmem_security_xattr_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .get = shmem_xattr_get,
    .set = shmem_xattr_set,
};

const xattr_handler shmem_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .list = shmem_list_trusted,
    .get = shmem_xattr_get,
    .set = shmem_xattr_set,
};

// Ends with a null entry, as the code that walks the table by prefix needs.
const xattr_handler *const shmem_xattr_handlers[] = {
    &shmem_security_xattr_handler,
    &shmem_trusted_xattr_handler,
    nullptr,
};

bool keep_security(const char *name) { return strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) == 0; }
bool keep_trusted(const char *name) { return strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN) == 0; }

// Lists in two passes over the same attributes: first the "security." names, then the "trusted."
// ones for callers that may see them. The second pass gets the first one's length as its start, so
// its names follow on in the buffer and its result is the total of both.
ssize_t_k shmem_listxattr(dentry *d, char *buffer, size_t size)
{
    simple_xattrs *x = &SHMEM_I(d->d_inode)->xattrs;
    ssize_t_k n = simple_xattr_list(x, keep_security, buffer, size, 0);
    if (n < 0 || !shmem_list_trusted(d))
        return n;
    return simple_xattr_list(x, keep_trusted, buffer, size, (size_t)n);
}

const inode_ops_table shmem_inode_operations = {
    .listxattr = shmem_listxattr,
};

const inode_ops_table shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename,
    .listxattr = shmem_listxattr,
    .tmpfile = shmem_tmpfile,
};

const inode_ops_table shmem_special_inode_operations = {
    .listxattr = shmem_listxattr,
};

const inode_ops_table shmem_symlink_inode_operations = {
    .get_link = simple_get_link,
    .listxattr = shmem_listxattr,
};

// ---------------------------------------------------------------------------
// Data.

int shmem_write_begin(file *, address_space *mapping, loff_t_k pos, unsigned int len, unsigned int, page **pagep,
                      void **)
{
    // Seals are checked before a page is made, so a refused write neither charges a block nor
    // leaves a page behind. The page comes back locked and referenced, for simple_write_end() to
    // release.
    int err = shmem_seal_check_write(mapping->host, pos, len);
    if (err)
        return err;
    return shmem_getpage(mapping->host, (unsigned long)(pos >> PAGE_SHIFT), pagep, SGP_WRITE);
}

// Reads copy zeros for holes instead of making pages for them.
ssize_t_k shmem_file_read_iter(kiocb *iocb, iov_iter *to)
{
    // Holes are copied from this small block in steps: a whole 4096-byte page takes 16 of them.
    static const char zeros[256] = {};
    file *filp = iocb->ki_filp;
    inode *ino = file_inode(filp);
    loff_t_k pos = iocb->ki_pos;
    if (pos < 0)
        return -EINVAL;
    ssize_t_k done = 0;
    int error = 0;
    while (iov_iter_count(to)) {
        loff_t_k isize = i_size_read(ino);
        if (pos >= isize)
            break;
        unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
        page *pg;
        error = shmem_getpage(ino, index, &pg, SGP_READ);
        if (error)
            break;
        // The reference alone keeps the page in memory while it is copied. Holding the lock over
        // copy_to_iter() could deadlock, since the copy may fault on a mapping of this same page.
        if (pg)
            unlock_page(pg);
        // The file may have been truncated while the page was looked up, so the size is read again
        // and the copy is bounded by the newer value.
        isize = i_size_read(ino);
        if (pos >= isize) {
            if (pg)
                put_page(pg);
            break;
        }
        size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
        size_t nr = PAGE_SIZE - offset;
        // The last page is cut at the end of the file: at size 5000 and position 4096, nr is 904
        // rather than 4096.
        if ((u64)(isize - pos) < nr)
            nr = (size_t)(isize - pos);
        size_t copied = 0;
        if (pg) {
            copied = copy_to_iter((char *)page_address(pg) + offset, nr, to);
            put_page(pg);
        } else {
            while (copied < nr) {
                size_t n = nr - copied < sizeof zeros ? nr - copied : sizeof zeros;
                size_t c = copy_to_iter(zeros, n, to);
                copied += c;
                if (c < n)
                    break;
            }
        }
        pos += (loff_t_k)copied;
        done += (ssize_t_k)copied;
        // A short copy is also how a full destination ends the loop: with 100 bytes left to fill,
        // copied is 100 and nr may be 4096. The error set here is then hidden by `done` below, and
        // -EFAULT is returned only if nothing was copied at all.
        if (copied < nr) {
            error = -EFAULT;
            break;
        }
    }
    iocb->ki_pos = pos;
    return done ? done : error;
}

// Reserving makes the range's missing pages (zeroed, counted against the
// mount's blocks: ENOSPC when they run out) before the size grows.
// Punching a hole drops the range's whole pages (mappings of them first)
// and zeroes the partial ones at its ends; the size stays.
long shmem_fallocate(file *f, int mode, loff_t_k offset, loff_t_k len)
{
    inode *ino = file_inode(f);
    if (!(mode & FALLOC_FL_PUNCH_HOLE)) {
        // First and last page touched, both inclusive. Offset 4000 with length 200 ends at byte
        // 4199 and covers pages 0 and 1. The length must be above zero, or the last byte would lie
        // before the first.
        unsigned long first = (unsigned long)((u64)offset >> PAGE_SHIFT);
        unsigned long last = (unsigned long)((u64)(offset + len - 1) >> PAGE_SHIFT);
        // A reservation the mount's blocks cannot hold fails before it
        // takes any: pages made for a failed call would stay charged,
        // beyond the end of the file, until it goes.
        shmem_sb_info *sbi = SHMEM_SB(ino->i_sb);
        if (sbi->max_blocks) {
            spin_lock(&sbi->stat_lock);
            // A snapshot: the lock is dropped before the pages are counted, so other writers may
            // still use up blocks and the loop below must handle -ENOSPC itself.
            unsigned long avail = sbi->max_blocks > sbi->used_blocks ? sbi->max_blocks - sbi->used_blocks : 0;
            spin_unlock(&sbi->stat_lock);
            unsigned long missing = 0;
            // Pages already cached are charged already, so only the missing ones count. The scan
            // stops as soon as they outnumber the free blocks.
            for (unsigned long index = first;; index++) {
                page *pg = find_get_page(ino->i_mapping, index);
                if (pg)
                    put_page(pg);
                else if (++missing > avail)
                    return -ENOSPC;
                if (index == last)
                    break;
            }
        }
        // Pages already present come back from shmem_getpage() unchanged and cost nothing. A large
        // range can take long, hence the check for a fatal signal after each page.
        for (unsigned long index = first; index <= last; index++) {
            page *pg;
            int err = shmem_getpage(ino, index, &pg, SGP_CACHE);
            if (err)
                return err;
            set_page_dirty(pg);
            unlock_page(pg);
            put_page(pg);
            if (fatal_signal_pending(current))
                return -EINTR;
        }
        return simple_fallocate(ino, mode, offset, len);
    }
    // The start is rounded up and the end down, leaving the whole pages of the hole. Offset 1000
    // with length 10000 ends at 11000 and gives 4096 to 8192, which is page 1. A hole inside a
    // single page gives first >= last, and nothing is unmapped.
    loff_t_k first = (offset + PAGE_SIZE - 1) & ~(loff_t_k)(PAGE_SIZE - 1);
    loff_t_k last = (offset + len) & ~(loff_t_k)(PAGE_SIZE - 1);
    inode_lock(ino);
    if (first < last)
        unmap_mapping_range(ino->i_mapping, first, last - first, 0);
    // Takes the unrounded range with an inclusive end; it zeroes the partial pages and drops the
    // whole ones, whose blocks come back through shmem_freepage().
    truncate_inode_pages_range(ino->i_mapping, offset, offset + len - 1);
    ino->i_mtime = ino->i_ctime = current_time(ino);
    inode_unlock(ino);
    return 0;
}

const file_ops_table shmem_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .open = generic_file_open,
    .fallocate = shmem_fallocate,
};

// ---------------------------------------------------------------------------
// Super block.

inode *shmem_alloc_inode(super_block *)
{
    shmem_inode_info *info;
    if (shmem_inode_cachep)
        info = (shmem_inode_info *)kmem_cache_zalloc(shmem_inode_cachep, GFP_KERNEL);
    else
        info = (shmem_inode_info *)kzalloc(sizeof *info, GFP_KERNEL);
    // The generic code is handed the inode embedded in the record; SHMEM_I() leads back from it to
    // the record.
    return info ? &info->vfs_inode : nullptr;
}

void shmem_free_inode_record(inode *ino)
{
    shmem_inode_info *info = SHMEM_I(ino);
    if (shmem_inode_cachep)
        kmem_cache_free(shmem_inode_cachep, info);
    else
        kfree(info);
}

void shmem_evict_inode(inode *ino)
{
    // Every page's block goes back through the free operation.
    truncate_inode_pages_final(&ino->i_data);
    // Runs after the pages are gone, when nobody else can reach the inode any more, so the list is
    // freed without its lock.
    simple_xattrs_free(&SHMEM_I(ino)->xattrs);
    kfree(ino->i_link);
    ino->i_link = nullptr;
    shmem_free_inode(ino->i_sb);
    clear_inode(ino);
}

int shmem_statfs(dentry *d, kstatfs *buf)
{
    shmem_sb_info *sbi = SHMEM_SB(d->d_sb);
    // Fields left at zero report an unlimited mount: without a limit, neither the block nor the
    // inode totals are filled in.
    memset(buf, 0, sizeof *buf);
    buf->f_type = TMPFS_MAGIC;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    spin_lock(&sbi->stat_lock);
    if (sbi->max_blocks) {
        buf->f_blocks = sbi->max_blocks;
        // Cannot go below zero: charging stops at max_blocks, and shmem_reconfigure() refuses a
        // limit under the current use.
        buf->f_bavail = buf->f_bfree = sbi->max_blocks - sbi->used_blocks;
    }
    if (sbi->max_inodes) {
        buf->f_files = sbi->max_inodes;
        buf->f_ffree = sbi->free_inodes;
    }
    spin_unlock(&sbi->stat_lock);
    return 0;
}

int shmem_show_options(seq_file *m, dentry *root)
{
    shmem_sb_info *sbi = SHMEM_SB(root->d_sb);
    // Options are printed only where they differ from the defaults. The size is in KiB: with
    // 4096-byte pages the shift is 2, so 1000 blocks print as size=4000k.
    if (sbi->max_blocks != shmem_default_max_blocks())
        seq_printf(m, ",size=%luk", sbi->max_blocks << (PAGE_SHIFT - 10));
    if (sbi->max_inodes != shmem_default_max_inodes())
        seq_printf(m, ",nr_inodes=%lu", sbi->max_inodes);
    if (sbi->mode != SHMEM_DEFAULT_MODE)
        seq_printf(m, ",mode=%03ho", (unsigned short)sbi->mode);
    if (sbi->uid != GLOBAL_ROOT_UID)
        seq_printf(m, ",uid=%u", (unsigned int)sbi->uid);
    if (sbi->gid != GLOBAL_ROOT_GID)
        seq_printf(m, ",gid=%u", (unsigned int)sbi->gid);
    if (sbi->full_inums)
        seq_printf(m, ",inode%d", 64);
    return 0;
}

const super_ops_table shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .free_inode = shmem_free_inode_record,
    .evict_inode = shmem_evict_inode,
    .statfs = shmem_statfs,
    .show_options = shmem_show_options,
};

// ---------------------------------------------------------------------------
// Mount parameters.

enum { Opt_gid, Opt_huge, Opt_mode, Opt_mpol, Opt_nr_blocks, Opt_nr_inodes, Opt_size, Opt_uid, Opt_inode32, Opt_inode64 };

// All four words parse, but shmem_parse_one() accepts only "never"; the others are named here so
// that they get the "Unsupported parameter" message.
const constant_table shmem_param_enums_huge[] = {
    {"never", SHMEM_HUGE_NEVER},
    {"always", SHMEM_HUGE_ALWAYS},
    {"within_size", SHMEM_HUGE_WITHIN_SIZE},
    {"advise", SHMEM_HUGE_ADVISE},
    {},
};

const fs_parameter_spec shmem_fs_parameters[] = {
    fsparam_u32("gid", Opt_gid),
    fsparam_enum("huge", Opt_huge, shmem_param_enums_huge),
    fsparam_u32oct("mode", Opt_mode),
    fsparam_string("mpol", Opt_mpol),
    fsparam_string("nr_blocks", Opt_nr_blocks),
    fsparam_string("nr_inodes", Opt_nr_inodes),
    fsparam_string("size", Opt_size),
    fsparam_u32("uid", Opt_uid),
    fsparam_flag("inode32", Opt_inode32),
    fsparam_flag("inode64", Opt_inode64),
    {},
};

int bad_value(fs_context *fc, fs_parameter *param) { return invalf(fc, "Bad value for '%s'", param->key); }

// Handles one option and records it in the context; nothing reaches a mount until
// shmem_fill_super() or shmem_reconfigure() runs. The `seen` bits tell an option that was given
// from one left alone, which matters because 0 is a real value meaning unlimited.
int shmem_parse_one(fs_context *fc, fs_parameter *param)
{
    shmem_options *ctx = (shmem_options *)fc->fs_private;
    fs_parse_result result;
    int opt = fs_parse(fc, shmem_fs_parameters, param, &result);
    // A name not in the table may still be the generic "source" parameter, which has its own
    // handler.
    if (opt == -ENOPARAM) {
        opt = vfs_parse_fs_param_source(fc, param);
        return opt;
    }
    if (opt < 0)
        return opt;
    char *rest;
    switch (opt) {
    case Opt_size: {
        unsigned long long size = memparse(param->string, &rest);
        // With 262144 pages of RAM, "50%" becomes 1073741824 * 50 / 100 = 536870912 bytes, or
        // 131072 blocks. The test ahead of the product keeps it from wrapping, and the 1 or-ed
        // into the divisor keeps that from being zero.
        if (*rest == '%') {
            // A share of RAM: bytes = pages * 4096 * value / 100.
            if (size > ~0ull / ((unsigned long long)totalram_pages() << PAGE_SHIFT | 1))
                return bad_value(fc, param);
            size = ((unsigned long long)totalram_pages() << PAGE_SHIFT) * size / 100;
            rest++;
        }
        // Anything left after the number, its suffix and the optional percent sign makes the value
        // bad.
        if (*rest)
            return bad_value(fc, param);
        // Rounded up without the sum wrapping (a size near 2^64 must not
        // come out as 0, which means unlimited).
        ctx->blocks = (size >> PAGE_SHIFT) + ((size & (PAGE_SIZE - 1)) != 0);
        if (ctx->blocks > SHMEM_MAX_COUNT)
            return bad_value(fc, param);
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    }
    case Opt_nr_blocks:
        // Counted in pages and not in bytes, unlike "size". Both options write the same field, so
        // the later one given wins.
        ctx->blocks = memparse(param->string, &rest);
        if (*rest || ctx->blocks > SHMEM_MAX_COUNT)
            return bad_value(fc, param);
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    case Opt_nr_inodes:
        ctx->inodes = memparse(param->string, &rest);
        if (*rest || ctx->inodes > SHMEM_MAX_COUNT)
            return bad_value(fc, param);
        ctx->seen |= SHMEM_SEEN_INODES;
        break;
    case Opt_mode:
        // Keeps the permission, set-id and sticky bits; the file type is added when the root
        // directory is made.
        ctx->mode = (umode_t)(result.uint_32 & 07777);
        break;
    case Opt_uid:
        // Without user name spaces the mapping is the identity; -1 maps
        // to nothing.
        if (!uid_valid((kuid_t)result.uint_32))
            return bad_value(fc, param);
        ctx->uid = (kuid_t)result.uint_32;
        break;
    case Opt_gid:
        if (!gid_valid((kgid_t)result.uint_32))
            return bad_value(fc, param);
        ctx->gid = (kgid_t)result.uint_32;
        break;
    case Opt_huge:
        if (result.uint_32 != SHMEM_HUGE_NEVER)
            return invalf(fc, "Unsupported parameter '%s'", param->key);
        ctx->huge = (int)result.uint_32;
        ctx->seen |= SHMEM_SEEN_HUGE;
        break;
    case Opt_mpol:
        return invalf(fc, "Unsupported parameter '%s'", param->key);
    case Opt_inode32:
        ctx->full_inums = false;
        ctx->seen |= SHMEM_SEEN_INUMS;
        break;
    case Opt_inode64:
        return invalf(fc, "Cannot use inode64 with <64bit inums in kernel\n");
    }
    return 0;
}

// Applies the options of a remount. All checks and changes are made under one hold of stat_lock,
// so either all the given options take effect or none do, and the counts cannot move between a
// check and the new limit.
int shmem_reconfigure(fs_context *fc)
{
    shmem_options *ctx = (shmem_options *)fc->fs_private;
    shmem_sb_info *sbi = SHMEM_SB(fc->root->d_sb);
    const char *err = nullptr;
    spin_lock(&sbi->stat_lock);
    // With a limit of 1000 and 990 free, 10 are in use. A new limit of 500 leaves 490 free, and
    // one of 5 is refused.
    unsigned long inodes_in_use = sbi->max_inodes - sbi->free_inodes;
    if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
        // A mount without a limit cannot be given one later, while removing a limit, by the value
        // 0, passes the checks.
        if (!sbi->max_blocks)
            err = "Cannot retroactively limit size";
        else if (sbi->used_blocks > ctx->blocks)
            err = "Too small a size for current use";
    }
    if (!err && (ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
        if (!sbi->max_inodes)
            err = "Cannot retroactively limit inodes";
        else if (ctx->inodes < inodes_in_use)
            err = "Too few inodes for current use";
    }
    if (!err) {
        if (ctx->seen & SHMEM_SEEN_HUGE)
            sbi->huge = ctx->huge;
        if (ctx->seen & SHMEM_SEEN_INUMS)
            sbi->full_inums = ctx->full_inums;
        if (ctx->seen & SHMEM_SEEN_BLOCKS)
            sbi->max_blocks = (unsigned long)ctx->blocks;
        if (ctx->seen & SHMEM_SEEN_INODES) {
            sbi->max_inodes = (unsigned long)ctx->inodes;
            sbi->free_inodes = (unsigned long)ctx->inodes - inodes_in_use;
        }
    }
    // The message is formatted after the lock is dropped, so no reporting is done while it is
    // held.
    spin_unlock(&sbi->stat_lock);
    if (err)
        return invalf(fc, "%s", err);
    return 0;
}

int shmem_fill_super(super_block *sb, fs_context *fc)
{
    shmem_options *ctx = (shmem_options *)fc->fs_private;
    // Holds the limits and counts of the mount for as long as the super block lives. The error
    // returns below do not free it: it is already in s_fs_info, and shmem_kill_sb() releases it.
    shmem_sb_info *sbi = (shmem_sb_info *)kzalloc(sizeof *sbi, GFP_KERNEL);
    if (!sbi)
        return -ENOMEM;
    sb->s_fs_info = sbi;
    if (!(sb->s_flags & SB_KERNMOUNT)) {
        // Defaults fill in only what was not given, so an explicit size=0 stays 0 and means
        // unlimited.
        if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
            ctx->blocks = shmem_default_max_blocks();
        if (!(ctx->seen & SHMEM_SEEN_INODES))
            ctx->inodes = shmem_default_max_inodes();
    } else {
        // The kernel's mount: unlimited, and nobody mounts it from user
        // space.
        sb->s_flags |= SB_NOUSER;
    }
    sb->s_flags |= SB_NOSEC;
    // The kernel's mount skips the defaults above, so both limits keep the zeros of the zeroed
    // context.
    sbi->max_blocks = (unsigned long)ctx->blocks;
    sbi->max_inodes = sbi->free_inodes = (unsigned long)ctx->inodes;
    sbi->uid = ctx->uid;
    sbi->gid = ctx->gid;
    sbi->mode = ctx->mode;
    sbi->full_inums = ctx->full_inums;
    sbi->huge = ctx->huge;
    // The lock and the counts must be ready before shmem_get_inode() below, which reserves the
    // root's place in the limit through them.
    spin_lock_init(&sbi->stat_lock);
    INIT_LIST_HEAD(&sbi->shrinklist);
    sb->s_maxbytes = SHMEM_MAX_BYTES;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_d_op = &simple_dentry_operations;
    sb->s_time_gran = 1;
    sb->s_xattr = shmem_xattr_handlers;
    inode *root = shmem_get_inode(sb, nullptr, S_IFDIR | sbi->mode, 0);
    if (!root)
        return -ENOMEM;
    // Overrides the owner that inode_init_owner() set, so that the uid and gid options take effect
    // on the root directory.
    root->i_uid = sbi->uid;
    root->i_gid = sbi->gid;
    // d_make_root() takes over the inode reference and drops it on failure, so there is no iput()
    // here.
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

int shmem_get_tree(fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

// The options were copied into the mount's own record, so the context can go whether or not the
// mount was made.
void shmem_free_fc(fs_context *fc) { kfree(fc->fs_private); }

const fs_context_operations shmem_fs_context_ops = {
    .free = shmem_free_fc,
    .parse_param = shmem_parse_one,
    .get_tree = shmem_get_tree,
    .reconfigure = shmem_reconfigure,
};

int shmem_init_fs_context(fs_context *fc)
{
    shmem_options *ctx = (shmem_options *)kzalloc(sizeof *ctx, GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    // Whoever sets up the mount owns its root unless uid or gid say otherwise. The remaining
    // options start as zero, with no `seen` bit set.
    ctx->mode = SHMEM_DEFAULT_MODE;
    ctx->uid = current_fsuid();
    ctx->gid = current_fsgid();
    fc->fs_private = ctx;
    fc->ops = &shmem_fs_context_ops;
    return 0;
}

void shmem_kill_sb(super_block *sb)
{
    // Must come first: it drops the pinned dentries and evicts their inodes, and eviction still
    // gives blocks and inodes back to s_fs_info.
    kill_litter_super(sb);
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// The page-cache operations and mappings.

namespace {

// A page left the cache (truncation, eviction): its block is free again.
void shmem_freepage(page *pg) { shmem_uncharge_block(page_mapping_of(pg)->host); }

} // namespace

// The pages have nowhere to be written to, so dirtying one only marks it and no writeback is
// started. The freepage entry is what balances the charge made in shmem_getpage().
const address_space_ops_table shmem_aops = {
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = shmem_write_begin,
    .write_end = simple_write_end,
    .freepage = shmem_freepage,
};

extern "C" {

fs_type_record shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = shmem_init_fs_context,
    .parameters = shmem_fs_parameters,
    .kill_sb = shmem_kill_sb,
};

const fs_parameter_spec *shmem_fs_parameters_table(void) { return shmem_fs_parameters; }

vm_fault_t shmem_fault(vm_fault *vmf)
{
    inode *ino = file_inode(vmf->vma->vm_file);
    // Size rounded up to whole pages: 5000 bytes give 2, so pages 0 and 1 may be touched and page
    // 2 raises SIGBUS.
    unsigned long max_idx = (unsigned long)(((u64)i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (vmf->pgoff >= max_idx)
        return VM_FAULT_SIGBUS;
    page *pg;
    int err = shmem_getpage(ino, vmf->pgoff, &pg, SGP_CACHE);
    if (err == -ENOMEM)
        return VM_FAULT_OOM;
    // Running out of the mount's blocks also ends here: a store into a hole of a full mount gets
    // SIGBUS, as a fault has no way to return ENOSPC.
    if (err)
        return VM_FAULT_SIGBUS;
    vmf->page = pg;
    // Tells the fault code that the page is handed over locked and with its reference.
    return VM_FAULT_LOCKED;
}

// Shared mappings that may write are counted, for F_SEAL_WRITE to wait
// for none.
bool may_write_shared(const vm_area_struct *vma)
{
    return (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE);
}

// Runs for a new mapping and again when an area is copied, as in a fork or a split. Each count is
// matched by the one shmem_vm_close() takes away, and both test the same flags of the area, so
// those flags must not change in between.
void shmem_vm_open(vm_area_struct *vma)
{
    if (vma->vm_file && may_write_shared(vma))
        __atomic_add_fetch(&SHMEM_I(file_inode(vma->vm_file))->mmap_writable, 1, __ATOMIC_ACQ_REL);
}

void shmem_vm_close(vm_area_struct *vma)
{
    if (vma->vm_file && may_write_shared(vma))
        __atomic_sub_fetch(&SHMEM_I(file_inode(vma->vm_file))->mmap_writable, 1, __ATOMIC_ACQ_REL);
}

const vm_area_ops_table shmem_vm_ops = {
    .open = shmem_vm_open,
    .close = shmem_vm_close,
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

int shmem_mmap(file *f, vm_area_struct *vma)
{
    // Checked before anything is changed, so a refused mapping leaves neither operations nor a
    // count behind.
    int err = shmem_seal_check_mmap(file_inode(f), vma);
    if (err)
        return err;
    vma->vm_ops = &shmem_vm_ops;
    // The generic code does not call open for the first mapping, so it is counted by hand; close
    // is called for it like for the others.
    shmem_vm_open(vma);
    return 0;
}

file *shmem_file_setup_with_mnt(vfsmount *mnt, const char *name, loff_t_k size, unsigned long)
{
    // Passes the error on as the result. Before shmem_init() has run, shm_mnt holds -ENODEV, and
    // that is what callers get.
    if (IS_ERR(mnt))
        return (file *)mnt;
    if (size < 0 || size > SHMEM_MAX_BYTES)
        return (file *)ERR_PTR(-EINVAL);
    inode *ino = shmem_get_inode(mnt->mnt_sb, nullptr, S_IFREG | 0777, 0);
    if (!ino)
        return (file *)ERR_PTR(-ENOSPC);
    // Sets the size without making pages; they appear on the first access.
    ino->i_size = size;
    // With a link count of 0, dropping the last reference evicts the inode and frees its pages and
    // its reservation.
    clear_nlink(ino); // it has no name
    file *f = alloc_file_pseudo(ino, mnt, name, O_RDWR, &shmem_file_operations);
    if (IS_ERR(f))
        iput(ino);
    return f;
}

file *shmem_kernel_file_setup(const char *name, loff_t_k size, unsigned long flags)
{
    return shmem_file_setup_with_mnt(shm_mnt, name, size, flags);
}

file *shmem_file_setup(const char *name, loff_t_k size, unsigned long flags)
{
    return shmem_file_setup_with_mnt(shm_mnt, name, size, flags);
}

// Backs a shared anonymous area with a fresh nameless file as long as the area itself. Pages of
// the area are then shared through that file's page cache.
int shmem_zero_setup(vm_area_struct *vma)
{
    loff_t_k size = (loff_t_k)(vma->vm_end - vma->vm_start);
    file *f = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    // The new file is obtained first, so on failure the area keeps its old one. The reference from
    // the setup now belongs to the area.
    if (vma->vm_file)
        fput(vma->vm_file);
    vma->vm_file = f;
    vma->vm_ops = &shmem_vm_ops;
    // Comes after vm_file is set, because the count is kept in that file's inode.
    shmem_vm_open(vma);
    return 0;
}

int shmem_init(void)
{
    // A valid pointer means an earlier call finished the work, so calling this again does nothing.
    if (!IS_ERR(shm_mnt))
        return 0;
#ifdef KAVRO_ARM
    // Must come before kern_mount(), which allocates the root inode: that record has to come from
    // the allocator it will be freed to.
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_info), 0,
                                           SLAB_RECLAIM_ACCOUNT, nullptr);
#endif
    int err = register_filesystem(&shmem_fs_type);
    if (err) {
        pr_err("Could not register tmpfs\n");
        return err;
    }
    // Goes through shmem_fill_super() like any other mount. On failure shm_mnt holds the new
    // error, which later file setups return.
    shm_mnt = kern_mount(&shmem_fs_type);
    if (IS_ERR(shm_mnt)) {
        err = (int)PTR_ERR(shm_mnt);
        pr_err("Could not kern_mount tmpfs\n");
        unregister_filesystem(&shmem_fs_type);
        return err;
    }
    // Set only once the mount stands. The release stores let a reader that loads a hook with
    // acquire also see the setup done before it.
    __atomic_store_n(&seal_size_hook, &shmem_seal_check_size, __ATOMIC_RELEASE);
    __atomic_store_n(&memfd_fcntl_hook, &memfd_fcntl, __ATOMIC_RELEASE);
    return 0;
}

// ---------------------------------------------------------------------------
// In-memory extended attributes.

void simple_xattrs_init(simple_xattrs *x)
{
    INIT_LIST_HEAD(&x->head);
    spin_lock_init(&x->lock);
}

// Takes no lock, so the caller must be the last user of the list. The safe form of the walk is
// needed because each entry is freed along the way.
void simple_xattrs_free(simple_xattrs *x)
{
    simple_xattr *a, *n;
    list_for_each_entry_safe(a, n, &x->head, list) {
        list_del(&a->list);
        kfree(a->name);
        kfree(a);
    }
}

// Returns the value's length, or -ENODATA if the name is absent. A size of 0 asks for the length
// alone and leaves the buffer untouched; a buffer that is too small gets -ERANGE and no partial
// copy.
int simple_xattr_get(simple_xattrs *x, const char *name, void *buffer, size_t size)
{
    int ret = -ENODATA;
    spin_lock(&x->lock);
    simple_xattr *a;
    list_for_each_entry(a, &x->head, list) {
        if (strcmp(name, a->name) != 0)
            continue;
        ret = (int)a->size;
        if (size) {
            if (size < a->size)
                ret = -ERANGE;
            else
                memcpy(buffer, a->value, a->size);
        }
        break;
    }
    spin_unlock(&x->lock);
    return ret;
}

// Adds, replaces or removes an attribute; a null value means remove, while a non-null value of
// size 0 stores an empty one. The new entry is built before the lock is taken, since GFP_KERNEL
// allocations may sleep.
int simple_xattr_set(simple_xattrs *x, const char *name, const void *value, size_t size, int flags)
{
    simple_xattr *na = nullptr;
    if (value) {
        if (size > XATTR_SIZE_MAX)
            return -E2BIG;
        // One block holds the entry with the value right behind it, so freeing the entry frees the
        // value too. The limit checked above keeps the sum from overflowing.
        na = (simple_xattr *)kmalloc(sizeof *na + size, GFP_KERNEL);
        if (!na)
            return -ENOMEM;
        na->name = kstrdup(name, GFP_KERNEL);
        if (!na->name) {
            kfree(na);
            return -ENOMEM;
        }
        na->size = size;
        memcpy(na->value, value, size);
    }
    int err = 0;
    simple_xattr *a, *old = nullptr;
    spin_lock(&x->lock);
    list_for_each_entry(a, &x->head, list) {
        if (strcmp(name, a->name) == 0) {
            old = a;
            break;
        }
    }
    // XATTR_CREATE demands that the name is new, XATTR_REPLACE that it exists. In both failures
    // the list stays as it was and `na` stays set, so the new entry is freed below.
    if (old && (flags & XATTR_CREATE)) {
        err = -EEXIST;
    } else if (!old && (flags & XATTR_REPLACE)) {
        err = -ENODATA;
    } else if (old) {
        if (na)
            list_replace(&old->list, &na->list);
        else
            list_del(&old->list);
        // Null marks the entry as owned by the list, which keeps the cleanup at the end from
        // freeing it.
        na = nullptr;
    } else if (na) {
        list_add_tail(&na->list, &x->head);
        na = nullptr;
    } else {
        // Removing what is not there.
        err = -ENODATA;
    }
    spin_unlock(&x->lock);
    // `old` is off the list only when there was no error; after -EEXIST it is still in use and
    // must be kept.
    if (old && !err) {
        kfree(old->name);
        kfree(old);
    }
    if (na) {
        kfree(na->name);
        kfree(na);
    }
    return err;
}

// Writes the names one after another, each with its null, starting `used` bytes into the buffer,
// and returns the total including `used`. With a null buffer it only adds up the lengths. A null
// `keep` lets all names through.
ssize_t_k simple_xattr_list(simple_xattrs *x, bool (*keep)(const char *), char *buffer, size_t size, size_t used)
{
    size_t total = used;
    int err = 0;
    spin_lock(&x->lock);
    simple_xattr *a;
    list_for_each_entry(a, &x->head, list) {
        if (keep && !keep(a->name))
            continue;
        size_t len = strlen(a->name) + 1;
        if (buffer) {
            // With 10 bytes used and a name of 12 characters, 23 bytes are needed; a buffer of 22
            // gives -ERANGE for the whole call.
            if (size < total + len) {
                err = -ERANGE;
                break;
            }
            memcpy(buffer + total, a->name, len);
        }
        total += len;
    }
    spin_unlock(&x->lock);
    return err ? err : (ssize_t_k)total;
}

} // extern "C"

// Until this level of the boot sequence runs, shm_mnt stays at -ENODEV, so code that needs shmem
// files must come later or handle that error.
fs_initcall(shmem_init);
