// The page cache: the pages of each file's mapping (address_space) by
// index, their lock and state bits, the buffered read and write paths,
// truncation, the generic operations of file mappings, and read-ahead.
//
// References: a page in a mapping holds one reference for the mapping;
// every lookup that returns a page (find_get_page, find_lock_page,
// pagecache_get_page, grab_cache_page_write_begin, read_cache_page) adds
// one that the caller drops with put_page. A page leaves its mapping only
// locked; page->mapping is null once it has left, which is what a caller
// that slept on the lock checks before using the page.
//
// Faults: filemap_fault (and the other fault operations here) hand back
// the page in vmf->page with a reference for the caller, LOCKED, and say so
// with VM_FAULT_LOCKED; the caller maps it, unlocks it, and keeps the
// reference for the page-table entry (or drops it with put_page when it
// does not map it). filemap_page_mkwrite may be called with the page
// locked or not: it takes no lock and no reference, dirties the page and
// returns 0 (VM_FAULT_NOPAGE when the page was truncated meanwhile).
#pragma once

#include <kavro/fs.h>
#include <kavro/gfp.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/page.h>
#include <kavro/string.h>
#include <kavro/xarray.h>

struct writeback_control;
struct readahead_control;
struct kiocb;
struct iov_iter;
struct pagevec;
typedef u64 sector_t_k;

// Slot order is fixed: writepage .. swap_deactivate, 22 slots.
struct address_space_ops_table {
    int (*writepage)(page *pg, writeback_control *wbc);
    // Fills a locked page that is not up to date and unlocks it (on success
    // with PG_uptodate set); 0 or a negative error.
    int (*readpage)(file *filp, page *pg);
    int (*writepages)(address_space *mapping, writeback_control *wbc);
    // Marks the page dirty; true when it was clean.
    int (*set_page_dirty)(page *pg);
    int (*readpages)(file *filp, address_space *mapping, list_head *pages, unsigned int nr_pages);
    // Starts reading the pages of rac (readahead_page hands them out).
    void (*readahead)(readahead_control *rac);
    // Gives back in *pagep the locked page the write of [pos, pos + len)
    // goes to, with a reference; 0 or a negative error.
    int (*write_begin)(file *filp, address_space *mapping, loff_t_k pos, unsigned int len,
                       unsigned int flags, page **pagep, void **fsdata);
    // Ends the write begun there after `copied` bytes: unlocks and drops
    // the page; the bytes taken, or a negative error.
    int (*write_end)(file *filp, address_space *mapping, loff_t_k pos, unsigned int len, unsigned int copied,
                     page *pg, void *fsdata);
    sector_t_k (*bmap)(address_space *mapping, sector_t_k block);
    void (*invalidatepage)(page *pg, unsigned int offset, unsigned int length);
    int (*releasepage)(page *pg, gfp_t gfp);
    // Runs after a locked page has left the tree, page->mapping still
    // naming the mapping (cleared after it), the mapping's reference about
    // to go.
    void (*freepage)(page *pg);
    ssize_t_k (*direct_IO)(kiocb *iocb, iov_iter *iter);
    int (*migratepage)(address_space *mapping, page *newpage, page *pg, int mode);
    bool (*isolate_page)(page *pg, int mode);
    void (*putback_page)(page *pg);
    int (*launder_page)(page *pg);
    int (*is_partially_uptodate)(page *pg, unsigned long from, unsigned long count);
    void (*is_dirty_writeback)(page *pg, bool *dirty, bool *writeback);
    int (*error_remove_page)(address_space *mapping, page *pg);
    int (*swap_activate)(void *sis, file *filp, sector_t_k *span);
    void (*swap_deactivate)(file *filp);
};
static_assert(sizeof(address_space_ops_table) == 22 * sizeof(void *), "22 slots");

// Marks of the page tree.
#define PAGECACHE_TAG_DIRTY XA_MARK_0
#define PAGECACHE_TAG_WRITEBACK XA_MARK_1
#define PAGECACHE_TAG_TOWRITE XA_MARK_2

// Mapping state bits, above the allocation mask in mapping->flags.
#define AS_GFP_BITS 25
#define AS_GFP_MASK ((1ul << AS_GFP_BITS) - 1)
#define AS_EIO (1ul << 25)
#define AS_ENOSPC (1ul << 26)
#define AS_UNEVICTABLE (1ul << 28)

static inline gfp_t mapping_gfp_mask(const address_space *m) { return (gfp_t)(m->flags & AS_GFP_MASK); }
static inline void mapping_set_gfp_mask(address_space *m, gfp_t mask)
{
    m->flags = (m->flags & ~AS_GFP_MASK) | (mask & AS_GFP_MASK);
}
static inline void mapping_set_unevictable(address_space *m) { m->flags |= AS_UNEVICTABLE; }
static inline bool mapping_empty(const address_space *m) { return xa_empty(&m->i_pages); }
// Makes an embedded mapping empty, with the default allocation mask.
extern "C" void address_space_init(address_space *m, inode *host);

// ---- page state bits ----
static inline bool page_test(const page *p, unsigned long bit) { return __atomic_load_n(&p->flags, __ATOMIC_ACQUIRE) & bit; }
static inline void page_set(page *p, unsigned long bit) { __atomic_fetch_or(&p->flags, bit, __ATOMIC_RELEASE); }
static inline void page_clear(page *p, unsigned long bit) { __atomic_fetch_and(&p->flags, ~bit, __ATOMIC_RELEASE); }
static inline bool page_test_set(page *p, unsigned long bit)
{
    return __atomic_fetch_or(&p->flags, bit, __ATOMIC_ACQ_REL) & bit;
}
static inline bool page_test_clear(page *p, unsigned long bit)
{
    return __atomic_fetch_and(&p->flags, ~bit, __ATOMIC_ACQ_REL) & bit;
}
static inline bool PageLocked(const page *p) { return page_test(p, PG_locked); }
static inline bool PageUptodate(const page *p) { return page_test(p, PG_uptodate); }
static inline void SetPageUptodate(page *p) { page_set(p, PG_uptodate); }
static inline void ClearPageUptodate(page *p) { page_clear(p, PG_uptodate); }
static inline bool PageDirty(const page *p) { return page_test(p, PG_dirty); }
static inline void SetPageDirty(page *p) { page_set(p, PG_dirty); }
static inline bool TestSetPageDirty(page *p) { return page_test_set(p, PG_dirty); }
static inline bool TestClearPageDirty(page *p) { return page_test_clear(p, PG_dirty); }
static inline void ClearPageDirty(page *p) { page_clear(p, PG_dirty); }
static inline bool PageError(const page *p) { return page_test(p, PG_error); }
static inline void SetPageError(page *p) { page_set(p, PG_error); }
static inline void ClearPageError(page *p) { page_clear(p, PG_error); }
static inline bool PageWriteback(const page *p) { return page_test(p, PG_writeback); }
static inline bool PageSwapBacked(const page *p) { return page_test(p, PG_swapbacked); }
static inline void SetPageSwapBacked(page *p) { page_set(p, PG_swapbacked); }
// The read-ahead mark shares the reclaim bit.
static inline bool PageReadahead(const page *p) { return page_test(p, PG_reclaim); }
static inline void SetPageReadahead(page *p) { page_set(p, PG_reclaim); }
static inline bool TestClearPageReadahead(page *p) { return page_test_clear(p, PG_reclaim); }
static inline bool page_mapped(const page *p) { return __atomic_load_n(&p->_mapcount, __ATOMIC_RELAXED) >= 0; }
static inline bool get_page_unless_zero(page *p)
{
    int c = __atomic_load_n(&p->_refcount, __ATOMIC_RELAXED);
    while (c > 0)
        if (__atomic_compare_exchange_n(&p->_refcount, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    return false;
}
static inline loff_t_k page_offset(const page *p) { return (loff_t_k)p->index << PAGE_SHIFT; }
static inline address_space *page_mapping_of(const page *p) { return (address_space *)p->mapping; }

// Zeroes [start, end) of a page.
static inline void zero_user_segment(page *p, unsigned int start, unsigned int end)
{
    if (end > start)
        memset((char *)page_address(p) + start, 0, end - start);
}

extern "C" {
// The "page_lock_unfairness" vm sysctl: failed attempts after which a
// waiter gets the lock handed over.
extern int sysctl_page_lock_unfairness;

// ---- locking and waiting ----
// Sleeps until the page is locked by the caller.
void lock_page(page *pg);
int lock_page_killable(page *pg);
static inline bool trylock_page(page *pg) { return !page_test_set(pg, PG_locked); }
// Hands the lock to a waiter that has waited long, or frees it and wakes
// the waiters.
void unlock_page(page *pg);
// Sleeps until the page is not locked.
void wait_on_page_locked(page *pg);
// How many tasks sleep on the page's queue now (for tests).
unsigned int page_waiters_count(page *pg);

// ---- lookup, insertion, removal ----
#define FGP_ACCESSED 0x01u
#define FGP_LOCK 0x02u
#define FGP_CREAT 0x04u
#define FGP_WRITE 0x08u
#define FGP_NOFS 0x10u
#define FGP_NOWAIT 0x20u
// The page at `index`: with FGP_LOCK locked, with FGP_CREAT made (locked,
// not up to date) when missing; null when missing or out of memory.
page *pagecache_get_page(address_space *mapping, unsigned long index, unsigned int fgp_flags, gfp_t gfp);
page *find_get_page(address_space *mapping, unsigned long index);
page *find_lock_page(address_space *mapping, unsigned long index);
page *find_or_create_page(address_space *mapping, unsigned long index, gfp_t gfp);
page *grab_cache_page_write_begin(address_space *mapping, unsigned long index, unsigned int flags);
// Up to nr_pages pages with consecutive indices from `start` (stopping at
// the first gap), each with a reference; how many.
unsigned int find_get_pages_contig(address_space *mapping, unsigned long start, unsigned int nr_pages,
                                   page **pages);
// Up to nr_pages pages of [*start, end], each with a reference; *start moves
// past the last one. How many.
unsigned int find_get_pages_range(address_space *mapping, unsigned long *start, unsigned long end,
                                  unsigned int nr_pages, page **pages);
// Like find_get_pages_range, for the pages carrying `tag` (a PAGECACHE_TAG_).
unsigned int find_get_pages_range_tag(address_space *mapping, unsigned long *start, unsigned long end,
                                      xa_mark_t tag, unsigned int nr_pages, page **pages);
// A small batch of pages with a reference each (lookups fill it, release
// drops the references).
#define PAGEVEC_SIZE 15
struct pagevec {
    unsigned char nr;
    page *pages[PAGEVEC_SIZE];
};
static inline void pagevec_init(pagevec *pvec) { pvec->nr = 0; }
static inline unsigned int pagevec_count(const pagevec *pvec) { return pvec->nr; }
void pagevec_release(pagevec *pvec);
// Up to PAGEVEC_SIZE pages of [*start, end] (with `tag`), *start moved past
// the last; how many.
unsigned int pagevec_lookup_range(pagevec *pvec, address_space *mapping, unsigned long *start, unsigned long end);
unsigned int pagevec_lookup_range_tag(pagevec *pvec, address_space *mapping, unsigned long *index,
                                      unsigned long end, xa_mark_t tag);
// The pages of kernel buffers, one page-sized, page-aligned segment each,
// with a reference; how many segments were taken (stops at the first that
// is not a whole page).
long get_kernel_pages(const kvec *kiov, int nr_segs, int write, page **pages);
// The first index in [index, index + max_scan) with no page; index +
// max_scan when there is none.
unsigned long page_cache_next_miss(address_space *mapping, unsigned long index, unsigned long max_scan);
// Puts a new page (locked by this call) in the mapping at `index`: 0, or
// -EEXIST when the slot is taken, -ENOMEM. The mapping takes its own
// reference.
int add_to_page_cache_locked(page *pg, address_space *mapping, unsigned long index, gfp_t gfp);
int add_to_page_cache_lru(page *pg, address_space *mapping, unsigned long index, gfp_t gfp);
// Takes a locked page out of its mapping and drops the mapping's
// reference. A page still mapped is reported as a bad page.
void delete_from_page_cache(page *pg);
page *page_cache_alloc(address_space *mapping);

// The page at `index`, read through the mapping's readpage when not up to
// date; with a reference, or an ERR_PTR (-EIO when the read failed).
page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(void *, page *), void *data);

// ---- dirty state ----
// For mappings without writeback (memory-only file systems).
int __set_page_dirty_no_writeback(page *pg);
// Sets PG_dirty and the tree's dirty mark.
int __set_page_dirty_nobuffers(page *pg);
int set_page_dirty(page *pg);
bool clear_page_dirty_for_io(page *pg);

// ---- buffered reading and writing ----
ssize_t_k generic_file_read_iter(kiocb *iocb, iov_iter *to);
ssize_t_k generic_file_write_iter(kiocb *iocb, iov_iter *from);
// Without the inode lock (the caller holds it).
ssize_t_k __generic_file_write_iter(kiocb *iocb, iov_iter *from);
// The checks before a write: the append position and the size limits;
// the count to write (0 for nothing) or a negative error.
ssize_t_k generic_write_checks(kiocb *iocb, iov_iter *from);
// Copies the iterator into the pages from `pos` through write_begin and
// write_end; the bytes written or a negative error.
ssize_t_k generic_perform_write(file *filp, iov_iter *i, loff_t_k pos);
// The write_begin/write_end and readpage of memory-only file systems:
// pages are made zeroed around what is written.
int simple_readpage(file *filp, page *pg);
int simple_write_begin(file *filp, address_space *mapping, loff_t_k pos, unsigned int len, unsigned int flags,
                       page **pagep, void **fsdata);
int simple_write_end(file *filp, address_space *mapping, loff_t_k pos, unsigned int len, unsigned int copied,
                     page *pg, void *fsdata);
extern const address_space_ops_table ram_aops;

// ---- truncation ----
// Takes the pages wholly inside [lstart, lend] out (lend -1: to the end)
// and zeroes the parts of partial pages inside the range.
void truncate_inode_pages_range(address_space *mapping, loff_t_k lstart, loff_t_k lend);
void truncate_inode_pages(address_space *mapping, loff_t_k lstart);
void truncate_inode_pages_final(address_space *mapping);
// Unmaps and drops the pages from `newsize` on (after i_size changed).
void truncate_pagecache(inode *ino, loff_t_k newsize);
// Sets i_size and drops the cache past it (growing: zeroes the old last
// page's tail, which a mapping may have written).
void truncate_setsize(inode *ino, loff_t_k newsize);
void pagecache_isize_extended(inode *ino, loff_t_k from, loff_t_k to);
// Drops the clean, unlocked, unmapped pages of [start, end]; how many.
unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end);

// ---- file mappings ----
extern const vm_area_ops_table generic_file_vm_ops;
// The mmap slot of page-cache files: the area gets generic_file_vm_ops.
int generic_file_mmap(file *filp, vm_area_struct *vma);
// The same, refusing shared writable mappings (-EINVAL).
int generic_file_readonly_mmap(file *filp, vm_area_struct *vma);
// The fault of a file page: see the rules at the top. VM_FAULT_SIGBUS
// past end of file or when the read failed, VM_FAULT_OOM.
vm_fault_t filemap_fault(vm_fault *vmf);
// Fault-around: maps the cached, up-to-date, unlocked pages of
// [start_pgoff, end_pgoff] through do_set_pte; VM_FAULT_NOPAGE when the
// faulting page itself was mapped, else 0.
vm_fault_t filemap_map_pages(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
// A write to a shared page mapped read-only: the page dirtied (see above).
vm_fault_t filemap_page_mkwrite(vm_fault *vmf);

// Provided by the address-space code: maps `pg` read-only at `addr` of
// vmf's area when the entry is empty, taking its own reference; true when
// mapped.
bool do_set_pte(vm_fault *vmf, page *pg, unsigned long addr);
// Provided by the address-space code: removes the entries that map the
// pages of [holebegin, holebegin + holelen) of the mapping (holelen 0: to
// the end), private copies too when even_cows.
void unmap_mapping_range(address_space *mapping, loff_t_k holebegin, loff_t_k holelen, int even_cows);
}

// ---- read-ahead (mm/readahead.cpp) ----

// The read-ahead limits of a backing device.
struct backing_dev_info {
    unsigned long ra_pages; // largest read-ahead window ("read_ahead_kb" / 4)
    unsigned long io_pages; // largest single read
    const char *name;
};
// Backing devices start with 32 pages of read-ahead and of maximum I/O.
#define VM_READAHEAD_PAGES 32ul
// Forced read-ahead is issued in pieces of at most 512 pages (2 MiB).
#define READAHEAD_CHUNK_PAGES 512ul
// Faults that miss the cache this often stop the read-around of an area.
#define MMAP_LOTSAMISS 100u

// One read-ahead request.
struct readahead_control {
    file *filp;
    address_space *mapping;
    file_ra_state *ra;
    unsigned long _index;      // first page of the batch being built
    unsigned int _nr_pages;    // pages in the batch
    unsigned int _batch_count; // pages handed out by readahead_page
};

extern "C" {
// Mappings of in-memory file systems: no read-ahead.
extern backing_dev_info noop_backing_dev_info;
void bdi_init(backing_dev_info *bdi, const char *name);
backing_dev_info *inode_to_bdi(inode *ino);

void file_ra_state_init(file_ra_state *ra, address_space *mapping);
// Reads [index, index + nr_to_read) where not cached, marking the page
// lookahead_size from the end for the next window; no end-of-file check.
void page_cache_ra_unbounded(readahead_control *rac, unsigned long nr_to_read, unsigned long lookahead_size);
// The same, stopping at end of file.
void do_page_cache_ra(readahead_control *rac, unsigned long nr_to_read, unsigned long lookahead_size);
// Explicit read-ahead: bounded by the larger of the device's I/O size and
// the file's window, issued in chunks of at most 512 pages.
void force_page_cache_ra(readahead_control *rac, unsigned long nr_to_read);
int force_page_cache_readahead(address_space *mapping, file *filp, unsigned long index, unsigned long nr_to_read);
// A cache miss at `index` of a read of req_count pages.
void page_cache_sync_ra(readahead_control *rac, unsigned long req_count);
// A read reached the marked page `pg`.
void page_cache_async_ra(readahead_control *rac, page *pg, unsigned long req_count);
void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, file *filp, unsigned long index,
                               unsigned long req_count);
void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, file *filp, page *pg,
                                unsigned long index, unsigned long req_count);
// Grows the request to cover [start, start + len) where pages are missing.
void readahead_expand(readahead_control *rac, loff_t_k new_start, size_t new_len);
// Reads the pages the caller put on `pages` (linked by lru) through filler.
int read_cache_pages(address_space *mapping, list_head *pages, int (*filler)(void *, page *), void *data);
// The next page of the request for the readahead operation: locked, with
// a reference the operation drops once the read is under way (and unlocks
// it when done); null at the end.
page *readahead_page(readahead_control *rac);
long ksys_readahead(int fd, loff_t_k offset, size_t count);
// The advice calls (POSIX_FADV_*).
int generic_fadvise(file *filp, loff_t_k offset, loff_t_k len, int advice);
int vfs_fadvise(file *filp, loff_t_k offset, loff_t_k len, int advice);
long ksys_fadvise64_64(int fd, loff_t_k offset, loff_t_k len, int advice);
}

static inline unsigned long readahead_index(const readahead_control *rac) { return rac->_index; }
static inline unsigned int readahead_count(const readahead_control *rac) { return rac->_nr_pages; }
static inline loff_t_k readahead_pos(const readahead_control *rac) { return (loff_t_k)rac->_index << PAGE_SHIFT; }

#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5
