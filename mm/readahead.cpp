// Read-ahead: the window of each open file, the reads it issues through the
// mapping's readahead (or readpage) operation, forced read-ahead and the
// advice calls.
//
// Window growth: a first window is four times the request (rounded up to a
// power of two), at most the maximum; the part beyond the request is the
// asynchronous part, whose first page is marked. Each following window is
// twice the one before, at most the maximum, all of it asynchronous.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/pagemap.h>

backing_dev_info noop_backing_dev_info = {0, 0, "noop"};

namespace {

bool slot_has_page(address_space *mapping, unsigned long index)
{
    xa_lock(&mapping->i_pages);
    void *e = xa_load(&mapping->i_pages, index);
    xa_unlock(&mapping->i_pages);
    return e && !xa_is_value(e);
}

unsigned long roundup_pow_of_two(unsigned long n)
{
    unsigned long r = 1;
    while (r < n)
        r <<= 1;
    return r;
}

unsigned long init_ra_size(unsigned long req, unsigned long max)
{
    unsigned long n = roundup_pow_of_two(req) * 4;
    return n < max ? n : max;
}

unsigned long next_ra_size(const file_ra_state *ra, unsigned long max)
{
    unsigned long n = (unsigned long)ra->size * 2;
    return n < max ? n : max;
}

// Hands the batch [_index, _index + _nr_pages) to the mapping and moves
// past it.
void read_pages(readahead_control *rac)
{
    if (!rac->_nr_pages)
        return;
    address_space *mapping = rac->mapping;
    const address_space_ops_table *aops = mapping->a_ops;
    rac->_batch_count = 0;
    if (aops->readahead) {
        aops->readahead(rac);
        // Pages the operation did not take: out of the cache again.
        page *pg;
        while ((pg = readahead_page(rac))) {
            delete_from_page_cache(pg);
            unlock_page(pg);
            put_page(pg);
        }
    } else {
        page *pg;
        while ((pg = readahead_page(rac))) {
            aops->readpage(rac->filp, pg);
            put_page(pg);
        }
    }
    rac->_index += rac->_nr_pages;
    rac->_nr_pages = 0;
}

} // namespace

extern "C" {

void bdi_init(backing_dev_info *bdi, const char *name)
{
    bdi->ra_pages = VM_READAHEAD_PAGES;
    bdi->io_pages = VM_READAHEAD_PAGES;
    bdi->name = name;
}

backing_dev_info *inode_to_bdi(inode *ino)
{
    if (ino && ino->i_sb && ino->i_sb->s_bdi)
        return ino->i_sb->s_bdi;
    return &noop_backing_dev_info;
}

void file_ra_state_init(file_ra_state *ra, address_space *mapping)
{
    ra->start = 0;
    ra->size = 0;
    ra->async_size = 0;
    ra->ra_pages = (unsigned int)inode_to_bdi(mapping->host)->ra_pages;
    ra->mmap_miss = 0;
    ra->prev_pos = -1;
}

page *readahead_page(readahead_control *rac)
{
    if (rac->_batch_count >= rac->_nr_pages)
        return nullptr;
    page *pg = find_get_page(rac->mapping, rac->_index + rac->_batch_count);
    rac->_batch_count++;
    // The page was put there locked by this request; nobody else removes
    // a locked page.
    return pg;
}

void page_cache_ra_unbounded(readahead_control *rac, unsigned long nr_to_read, unsigned long lookahead_size)
{
    address_space *mapping = rac->mapping;
    const address_space_ops_table *aops = mapping->a_ops;
    if (!aops || (!aops->readahead && !aops->readpage))
        return;
    unsigned long index = rac->_index;
    // No file-system recursion while allocating for it, and no effort
    // beyond a first try: read-ahead is only a guess.
    gfp_t gfp = (mapping_gfp_mask(mapping) & ~(gfp_t)__GFP_FS) | __GFP_NORETRY | __GFP_NOWARN;
    unsigned long mark = nr_to_read - lookahead_size;
    for (unsigned long i = 0; i < nr_to_read; i++) {
        if (slot_has_page(mapping, index + i)) {
            // Cached already: that ends the batch.
            read_pages(rac);
            rac->_index++;
            continue;
        }
        page *pg = alloc_page(gfp);
        if (!pg)
            break;
        if (add_to_page_cache_lru(pg, mapping, index + i, gfp) < 0) {
            put_page(pg);
            read_pages(rac);
            rac->_index++;
            continue;
        }
        if (lookahead_size && i == mark)
            SetPageReadahead(pg);
        // The cache holds it; the batch's reference is the allocation's.
        put_page(pg);
        rac->_nr_pages++;
    }
    read_pages(rac);
}

void do_page_cache_ra(readahead_control *rac, unsigned long nr_to_read, unsigned long lookahead_size)
{
    inode *ino = rac->mapping->host;
    loff_t_k isize = i_size_read(ino);
    if (isize <= 0)
        return;
    unsigned long end_index = (unsigned long)((u64)(isize - 1) >> PAGE_SHIFT);
    unsigned long index = rac->_index;
    if (index > end_index)
        return;
    if (nr_to_read > end_index - index + 1)
        nr_to_read = end_index - index + 1;
    if (lookahead_size > nr_to_read)
        lookahead_size = 0;
    page_cache_ra_unbounded(rac, nr_to_read, lookahead_size);
}

void force_page_cache_ra(readahead_control *rac, unsigned long nr_to_read)
{
    address_space *mapping = rac->mapping;
    if (!mapping->a_ops || (!mapping->a_ops->readpage && !mapping->a_ops->readahead))
        return;
    backing_dev_info *bdi = inode_to_bdi(mapping->host);
    file_ra_state *ra = rac->ra;
    unsigned long max_pages = bdi->io_pages;
    if (ra && ra->ra_pages > max_pages)
        max_pages = ra->ra_pages;
    if (nr_to_read > max_pages)
        nr_to_read = max_pages;
    while (nr_to_read) {
        unsigned long chunk = nr_to_read < READAHEAD_CHUNK_PAGES ? nr_to_read : READAHEAD_CHUNK_PAGES;
        unsigned long start = rac->_index;
        do_page_cache_ra(rac, chunk, 0);
        rac->_index = start + chunk;
        nr_to_read -= chunk;
    }
}

int force_page_cache_readahead(address_space *mapping, file *filp, unsigned long index, unsigned long nr_to_read)
{
    readahead_control rac = {filp, mapping, filp ? &filp->f_ra : nullptr, index, 0, 0};
    force_page_cache_ra(&rac, nr_to_read);
    return 0;
}

} // extern "C"

namespace {

// The window after a read at rac->_index of req_size pages; hit_marker
// when a marked page was reached.
void ondemand_readahead(readahead_control *rac, bool hit_marker, unsigned long req_size)
{
    file_ra_state *ra = rac->ra;
    backing_dev_info *bdi = inode_to_bdi(rac->mapping->host);
    unsigned long max_pages = ra->ra_pages;
    unsigned long index = rac->_index;
    // A large read on a device that takes large requests gets them whole.
    if (req_size > max_pages && bdi->io_pages > max_pages)
        max_pages = req_size < bdi->io_pages ? req_size : bdi->io_pages;

    if (index == 0)
        goto initial;
    // The expected next read: move the window on.
    if (index == ra->start + ra->size - ra->async_size || index == ra->start + ra->size) {
        ra->start += ra->size;
        ra->size = (unsigned int)next_ra_size(ra, max_pages);
        ra->async_size = ra->size;
        goto readit;
    }
    // A marked page with no matching window (another reader's, or the
    // state was reset): continue after the cached run.
    if (hit_marker) {
        unsigned long start = page_cache_next_miss(rac->mapping, index + 1, max_pages);
        if (!start || start - index > max_pages)
            return;
        ra->start = start;
        ra->size = (unsigned int)(start - index + req_size);
        ra->size = (unsigned int)next_ra_size(ra, max_pages);
        ra->async_size = ra->size;
        goto readit;
    }
    if (req_size > max_pages)
        goto initial;
    // A miss right after the previous read: sequential.
    if (ra->prev_pos >= 0 && index - (unsigned long)((u64)ra->prev_pos >> PAGE_SHIFT) <= 1ul)
        goto initial;
    // A small read somewhere else: read what was asked for.
    do_page_cache_ra(rac, req_size, 0);
    return;

initial:
    ra->start = index;
    ra->size = (unsigned int)init_ra_size(req_size, max_pages);
    ra->async_size = ra->size > req_size ? (unsigned int)(ra->size - req_size) : ra->size;

readit:
    // A first window read whole at once: fold the next one in.
    if (!hit_marker && index == ra->start && ra->size == ra->async_size) {
        unsigned long add = next_ra_size(ra, max_pages);
        if (ra->size + add <= max_pages) {
            ra->async_size = (unsigned int)add;
            ra->size += (unsigned int)add;
        } else {
            ra->size = (unsigned int)max_pages;
            ra->async_size = (unsigned int)(max_pages >> 1);
        }
    }
    rac->_index = ra->start;
    do_page_cache_ra(rac, ra->size, ra->async_size);
}

} // namespace

extern "C" {

void page_cache_sync_ra(readahead_control *rac, unsigned long req_count)
{
    bool forced = rac->filp && (rac->filp->f_mode & FMODE_RANDOM);
    if (!rac->ra || !rac->ra->ra_pages) {
        if (!rac->filp)
            return;
        req_count = 1;
        forced = true;
    }
    if (forced) {
        // Random access: exactly what was asked for.
        force_page_cache_ra(rac, req_count);
        return;
    }
    ondemand_readahead(rac, false, req_count);
}

void page_cache_async_ra(readahead_control *rac, page *pg, unsigned long req_count)
{
    if (!rac->ra || !rac->ra->ra_pages)
        return;
    if (PageWriteback(pg))
        return;
    TestClearPageReadahead(pg);
    ondemand_readahead(rac, true, req_count);
}

void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, file *filp, unsigned long index,
                               unsigned long req_count)
{
    if (!req_count)
        req_count = 1;
    readahead_control rac = {filp, mapping, ra, index, 0, 0};
    page_cache_sync_ra(&rac, req_count);
}

void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, file *filp, page *pg,
                                unsigned long index, unsigned long req_count)
{
    if (!req_count)
        req_count = 1;
    readahead_control rac = {filp, mapping, ra, index, 0, 0};
    page_cache_async_ra(&rac, pg, req_count);
}

void readahead_expand(readahead_control *rac, loff_t_k new_start, size_t new_len)
{
    address_space *mapping = rac->mapping;
    gfp_t gfp = (mapping_gfp_mask(mapping) & ~(gfp_t)__GFP_FS) | __GFP_NORETRY | __GFP_NOWARN;
    unsigned long new_index = (unsigned long)(new_start >> PAGE_SHIFT);
    // Earlier pages, while the slots before the batch are free.
    while (rac->_index > new_index) {
        unsigned long index = rac->_index - 1;
        if (slot_has_page(mapping, index))
            return;
        page *pg = alloc_page(gfp);
        if (!pg)
            return;
        if (add_to_page_cache_lru(pg, mapping, index, gfp) < 0) {
            put_page(pg);
            return;
        }
        put_page(pg);
        rac->_nr_pages++;
        rac->_index = index;
    }
    u64 new_end = (u64)new_start + new_len;
    unsigned long new_nr = (unsigned long)((new_end + PAGE_SIZE - 1) >> PAGE_SHIFT) - rac->_index;
    while (rac->_nr_pages < new_nr) {
        unsigned long index = rac->_index + rac->_nr_pages;
        if (slot_has_page(mapping, index))
            return;
        page *pg = alloc_page(gfp);
        if (!pg)
            return;
        if (add_to_page_cache_lru(pg, mapping, index, gfp) < 0) {
            put_page(pg);
            return;
        }
        put_page(pg);
        rac->_nr_pages++;
        if (rac->ra) {
            rac->ra->size++;
            rac->ra->async_size++;
        }
    }
}

int read_cache_pages(address_space *mapping, list_head *pages, int (*filler)(void *, page *), void *data)
{
    int ret = 0;
    while (!list_empty(pages)) {
        page *pg = list_last_entry(pages, page, lru);
        list_del_init(&pg->lru);
        if (ret || add_to_page_cache_lru(pg, mapping, pg->index, mapping_gfp_mask(mapping))) {
            put_page(pg);
            continue;
        }
        put_page(pg);
        get_page(pg);
        ret = filler(data, pg);
        put_page(pg);
    }
    return ret;
}

long ksys_readahead(int fd, loff_t_k offset, size_t count)
{
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    long ret = -EBADF;
    // A regular file with a page cache, opened for reading.
    if (f->f_mode & FMODE_READ) {
        ret = -EINVAL;
        if (f->f_mapping && f->f_mapping->a_ops && S_ISREG(file_inode(f)->i_mode))
            ret = vfs_fadvise(f, offset, (loff_t_k)count, POSIX_FADV_WILLNEED);
    }
    fput(f);
    return ret;
}

int generic_fadvise(file *filp, loff_t_k offset, loff_t_k len, int advice)
{
    inode *ino = file_inode(filp);
    if (S_ISFIFO(ino->i_mode))
        return -ESPIPE;
    address_space *mapping = filp->f_mapping;
    if (!mapping || len < 0)
        return -EINVAL;
    backing_dev_info *bdi = inode_to_bdi(mapping->host);
    if (bdi == &noop_backing_dev_info) {
        // Nothing to read ahead from memory-only files.
        switch (advice) {
        case POSIX_FADV_NORMAL:
        case POSIX_FADV_RANDOM:
        case POSIX_FADV_SEQUENTIAL:
        case POSIX_FADV_WILLNEED:
        case POSIX_FADV_NOREUSE:
        case POSIX_FADV_DONTNEED:
            return 0;
        default:
            return -EINVAL;
        }
    }
    u64 endbyte = (u64)offset + (u64)len;
    if (!len || endbyte < (u64)len || endbyte > (u64)MAX_LFS_FILESIZE)
        endbyte = (u64)MAX_LFS_FILESIZE;
    else
        endbyte--; // inclusive
    switch (advice) {
    case POSIX_FADV_NORMAL:
        filp->f_ra.ra_pages = (unsigned int)bdi->ra_pages;
        spin_lock(&filp->f_lock);
        filp->f_mode &= ~FMODE_RANDOM;
        spin_unlock(&filp->f_lock);
        return 0;
    case POSIX_FADV_RANDOM:
        spin_lock(&filp->f_lock);
        filp->f_mode |= FMODE_RANDOM;
        spin_unlock(&filp->f_lock);
        return 0;
    case POSIX_FADV_SEQUENTIAL:
        filp->f_ra.ra_pages = (unsigned int)bdi->ra_pages * 2;
        spin_lock(&filp->f_lock);
        filp->f_mode &= ~FMODE_RANDOM;
        spin_unlock(&filp->f_lock);
        return 0;
    case POSIX_FADV_WILLNEED: {
        unsigned long start_index = (unsigned long)((u64)offset >> PAGE_SHIFT);
        unsigned long end_index = (unsigned long)(endbyte >> PAGE_SHIFT);
        unsigned long nrpages = end_index - start_index + 1;
        if (!nrpages)
            nrpages = ~0ul;
        force_page_cache_readahead(mapping, filp, start_index, nrpages);
        return 0;
    }
    case POSIX_FADV_NOREUSE:
        return 0;
    case POSIX_FADV_DONTNEED: {
        // Only whole pages go.
        unsigned long start_index = (unsigned long)(((u64)offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
        unsigned long end_index = (unsigned long)(endbyte >> PAGE_SHIFT);
        if ((endbyte & (PAGE_SIZE - 1)) != PAGE_SIZE - 1 && endbyte != (u64)MAX_LFS_FILESIZE) {
            if (end_index == 0)
                return 0;
            end_index--;
        }
        if (end_index >= start_index)
            invalidate_mapping_pages(mapping, start_index, end_index);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int vfs_fadvise(file *filp, loff_t_k offset, loff_t_k len, int advice)
{
    if (filp->f_op && filp->f_op->fadvise)
        return filp->f_op->fadvise(filp, offset, len, advice);
    return generic_fadvise(filp, offset, len, advice);
}

long ksys_fadvise64_64(int fd, loff_t_k offset, loff_t_k len, int advice)
{
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    long ret = vfs_fadvise(f, offset, len, advice);
    fput(f);
    return ret;
}

// The system calls. 64-bit arguments come in even/odd register pairs,
// low word first: readahead(fd, pad, offset lo, offset hi, count);
// arm_fadvise64_64(fd, advice, offset lo, offset hi, len lo, len hi).
long sys_readahead(long fd, long, long off_lo, long off_hi, long count, long)
{
    loff_t_k offset = (loff_t_k)(((u64)(unsigned long)off_hi << 32) | (u32)off_lo);
    return ksys_readahead((int)fd, offset, (size_t)(unsigned long)count);
}

long sys_arm_fadvise64_64(long fd, long advice, long off_lo, long off_hi, long len_lo, long len_hi)
{
    loff_t_k offset = (loff_t_k)(((u64)(unsigned long)off_hi << 32) | (u32)off_lo);
    loff_t_k len = (loff_t_k)(((u64)(unsigned long)len_hi << 32) | (u32)len_lo);
    return ksys_fadvise64_64((int)fd, offset, len, (int)advice);
}

} // extern "C"
