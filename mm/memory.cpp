// Page faults and the page-table side of the address space: filling
// entries on faults (anonymous zero-filled pages, the shared zero page,
// file pages through the area's fault operation with fault-around, copy on
// write), removing and protecting ranges, moving them (mremap), copying
// them for fork, and the address space's life (mm_alloc, dup_mm, mmput,
// mmdrop, exit_mmap). Entries change under the address space's
// page_table_lock.
#include <asm/pgtable.h>

#include <kavro/debugfs.h>
#include <kavro/dumpable.h>
#include <kavro/init.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/jiffies.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/kernel.h>
#include <kavro/resource.h>
#include <kavro/seq_file.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" {
void remove_vma(vm_area_struct *vma);
void mm_release_anon_vma(mm_struct *mm);
}

namespace {

// Built by the first caller of get_zero_page. The allocation's own reference stays with this
// pointer, so entries that map the page take neither a reference nor a map count for it.
page *zero_page;
u64 zero_page_phys;

// Decided by the fault operation, not by vm_file: an area whose operations lack a fault handler is
// filled with zeroed pages like one with no operations.
inline bool vma_is_anonymous(const vm_area_struct *v) { return !v->vm_ops || !v->vm_ops->fault; }

// Page offset of addr within the area's backing object. With 4 KiB pages, an area at 0x400000 with
// vm_pgoff 3 gives index 5 for address 0x402000: two pages in, plus 3.
inline unsigned long linear_page_index(const vm_area_struct *v, unsigned long addr)
{
    return ((addr - v->vm_start) >> PAGE_SHIFT) + v->vm_pgoff;
}

page *alloc_zeroed_user_page()
{
    page *p = alloc_page(GFP_USER);
    if (p)
        memset(page_address(p), 0, PAGE_SIZE);
    return p;
}

page *get_zero_page()
{
    page *z = __atomic_load_n(&zero_page, __ATOMIC_ACQUIRE);
    if (z)
        return z;
    page *p = alloc_zeroed_user_page();
    if (!p)
        return nullptr;
    // Two first callers may both have allocated. The exchange lets one page win; the loser frees
    // its own page and returns the winner, which the failed exchange has left in `expected`.
    page *expected = nullptr;
    if (!__atomic_compare_exchange_n(&zero_page, &expected, p, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        put_page(p);
        return expected;
    }
    zero_page_phys = page_to_phys(p);
    return p;
}

inline u64 mk_pte(page *p, u64 prot) { return page_to_phys(p) | prot; }

inline u64 vma_prot(const vm_area_struct *v) { return arm_user_prot(v->vm_flags); }

// PTE_SW_SPECIAL marks entries of the shared zero page. They hold no reference or map count, so
// each path that counts or releases pages has to test for them first.
inline bool is_zero_pte(u64 e) { return e & PTE_SW_SPECIAL; }

// Null when the frame number has no page struct behind it; callers treat that as a corrupt entry
// or refuse the access.
inline page *pte_page(u64 e)
{
    unsigned long pfn = pte_pfn(e);
    return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}

// The page's mapping counter: -1 when unmapped.
inline void page_add_map(page *p) { __atomic_add_fetch(&p->_mapcount, 1, __ATOMIC_RELAXED); }
// True when the last mapping went away. The counter starts at -1, so a page mapped twice holds 1:
// the first removal gives 0 (false), the second gives -1 (true).
inline bool page_remove_map(page *p) { return __atomic_sub_fetch(&p->_mapcount, 1, __ATOMIC_RELAXED) < 0; }
inline int page_mapcount(page *p) { return __atomic_load_n(&p->_mapcount, __ATOMIC_RELAXED) + 1; }
// An anonymous page stores its anon_vma pointer in `mapping` with a tag bit set; for a file page
// the same field is the plain address_space pointer.
inline bool PageAnon(const page *p) { return (unsigned long)p->mapping & PAGE_MAPPING_ANON; }

// Ties a freshly allocated page to the area's anon_vma and sets its map count to 0, meaning one
// mapping. Plain stores will do because no entry points at the page yet. The area must already
// have its anon_vma, so callers run anon_vma_prepare first, and they hold page_table_lock.
void page_add_new_anon_rmap(page *p, vm_area_struct *v, unsigned long addr)
{
    p->mapping = (void *)((unsigned long)v->vma_anon | PAGE_MAPPING_ANON);
    p->index = linear_page_index(v, addr);
    __atomic_store_n(&p->_mapcount, 0, __ATOMIC_RELAXED);
}

// Code written through the kernel's mapping may not be visible to instruction fetch. The fault
// paths call this before set_pte, so that no CPU can execute the page through the new entry while
// stale instructions remain.
void maybe_sync_icache(const vm_area_struct *v, page *p)
{
    if (v->vm_flags & VM_EXEC)
        sync_icache_page(page_address(p));
}

// "Bad page map" reports: at most 60 a minute.
unsigned long bad_resume, bad_nr_shown, bad_nr_unshown;

// Reports an entry that makes no sense and leaves it as it is; the caller decides whether to fail
// the fault or skip the entry. `p` may be null, and then mapping and index print as zero.
void print_bad_pte(vm_area_struct *v, unsigned long addr, u64 pte, page *p)
{
    unsigned long now = jiffies_now();
    // With 60 reports shown, further ones are only counted until bad_resume. The first report
    // after that prints how many were dropped and starts a new count. The signed difference keeps
    // the comparison right when jiffies wraps.
    if (bad_nr_shown == 60) {
        if ((long)(now - bad_resume) < 0) {
            bad_nr_unshown++;
            return;
        }
        if (bad_nr_unshown) {
            pr_alert("BUG: Bad page map: %lu messages suppressed\n", bad_nr_unshown);
            bad_nr_unshown = 0;
        }
        bad_nr_shown = 0;
    }
    // The minute runs from the first report of a batch, not from the last one.
    if (bad_nr_shown++ == 0)
        bad_resume = now + 60 * HZ;
    pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm, (unsigned long long)pte,
             (unsigned long long)pmd_entry(v->vm_mm, addr));
    pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void *)addr, v->vm_flags,
             (void *)v->vma_anon, p ? p->mapping : nullptr, p ? p->index : 0ul);
    pr_alert("file:%pD fault:%ps mmap:%ps readpage:%ps\n", (void *)v->vm_file,
             v->vm_ops ? (void *)v->vm_ops->fault : nullptr,
             v->vm_file && v->vm_file->f_op ? (void *)v->vm_file->f_op->mmap : nullptr,
             v->vm_file && v->vm_file->f_mapping && v->vm_file->f_mapping->a_ops
                 ? (void *)v->vm_file->f_mapping->a_ops->readpage
                 : nullptr);
}

// Drops the mapping of a page taken out of an entry.
void release_mapped_page(page *p)
{
    // The anon_vma pointer is cleared when the last mapping goes, so that a page still referenced
    // elsewhere does not keep pointing at an anon_vma that may be freed. This precedes put_page,
    // which may free the page itself.
    if (page_remove_map(p) && PageAnon(p))
        p->mapping = nullptr;
    put_page(p);
}

// Pages whose entries are already cleared but whose references are still held, waiting for one TLB
// flush to cover them together.
struct page_batch {
    page *pages[64];
    unsigned int n = 0;
};

void batch_flush(mm_struct *mm, page_batch &b, unsigned long start, unsigned long end)
{
    // The flush has to come before the releases: until it is done another CPU may still reach
    // these pages through a cached translation, and a freed page could already belong to someone
    // else.
    flush_tlb_range(mm, start, end);
    for (unsigned int i = 0; i < b.n; i++)
        release_mapped_page(b.pages[i]);
    b.n = 0;
}

// The next 2 MiB boundary above addr (0 on wrap).
inline unsigned long pmd_next(unsigned long addr) { return (addr + 0x200000ul) & ~0x1ffffful; }

// Fills an empty entry of an area without a fault operation. A private read gets the shared zero
// page; a write, or a first touch of a shared area, gets its own zeroed page. The entry is checked
// again under the lock, since another thread may have filled it meanwhile.
vm_fault_t do_anonymous_page(vm_area_struct *v, unsigned long addr, unsigned int flags, u64 *ptep)
{
    mm_struct *mm = v->vm_mm;
    if (!(flags & FAULT_FLAG_WRITE) && !(v->vm_flags & VM_SHARED)) {
        // Reads of a private area share the zero page until the first
        // write (a shared area needs its own page at once).
        page *z = get_zero_page();
        if (!z)
            return VM_FAULT_OOM;
        spin_lock(&mm->page_table_lock);
        // A non-empty entry means another thread was faster; its entry stands. The zero page goes
        // in write-protected, so the first write faults again and reaches do_wp_page.
        if (!*ptep)
            set_pte(ptep, zero_page_phys | pte_wrprotect(vma_prot(v)) | PTE_SW_SPECIAL);
        spin_unlock(&mm->page_table_lock);
        return 0;
    }
    // The anon_vma and the zeroed page are prepared before the lock is taken, so the lock covers
    // just the recheck and the installation, and a failed allocation has nothing to undo in the
    // page table.
    if (anon_vma_prepare(v))
        return VM_FAULT_OOM;
    page *p = alloc_zeroed_user_page();
    if (!p)
        return VM_FAULT_OOM;
    spin_lock(&mm->page_table_lock);
    u64 e = *ptep;
    // A zero-page entry may still be replaced, as it carries no data of its own. Another page
    // there belongs to the thread that won the race, so the new page is dropped and the access
    // simply runs again.
    if (e && !is_zero_pte(e)) {
        spin_unlock(&mm->page_table_lock);
        put_page(p);
        return 0;
    }
    page_add_new_anon_rmap(p, v, addr);
    maybe_sync_icache(v, p);
    set_pte(ptep, mk_pte(p, (v->vm_flags & VM_WRITE) ? pte_mkwrite(vma_prot(v)) : vma_prot(v)));
    // An empty entry leaves nothing to invalidate, but a replaced zero-page entry may still be
    // cached and would go on showing the old page.
    if (e)
        flush_tlb_page(mm, addr);
    spin_unlock(&mm->page_table_lock);
    return 0;
}

// A write to a present read-only entry of a private area: reuse the page
// when this entry is its only user, else copy it.
vm_fault_t do_wp_page(vm_area_struct *v, unsigned long addr, u64 *ptep, u64 e, unsigned int flags)
{
    mm_struct *mm = v->vm_mm;
    // `old` is null for the zero page, which selects clearing in place of copying further down and
    // skips the release at the end.
    page *old = is_zero_pte(e) ? nullptr : pte_page(e);
    if (!is_zero_pte(e) && !old) {
        print_bad_pte(v, addr, e, nullptr);
        return VM_FAULT_SIGBUS;
    }
    u64 prot = vma_prot(v);
    bool writable = v->vm_flags & VM_WRITE;
    // Both counts must be 1: no other entry maps the page and nobody else holds a reference. After
    // a fork the map count is 2, so the first writer copies and releases its share; that brings
    // the count back to 1, and the second writer can then keep the page.
    if (old && PageAnon(old) && page_mapcount(old) == 1 && page_ref_count(old) == 1) {
        // A remote write into an area without VM_WRITE is a forced one. The page is already
        // private to this entry, so the entry stays read-only and follow_page accepts it by its
        // map count. Returning VM_FAULT_WRITE reports that no copy is needed.
        if (writable || (flags & FAULT_FLAG_REMOTE)) {
            spin_lock(&mm->page_table_lock);
            if (*ptep == e) {
                set_pte(ptep, writable ? pte_mkwrite(e) : e);
                flush_tlb_page(mm, addr);
            }
            spin_unlock(&mm->page_table_lock);
            return VM_FAULT_WRITE;
        }
    }
    if (anon_vma_prepare(v))
        return VM_FAULT_OOM;
    page *n = alloc_page(GFP_USER);
    if (!n)
        return VM_FAULT_OOM;
    if (old)
        memcpy(page_address(n), page_address(old), PAGE_SIZE);
    else
        memset(page_address(n), 0, PAGE_SIZE);
    spin_lock(&mm->page_table_lock);
    // The entry changed while the copy was being made, so the copy may be out of date. It is
    // thrown away, and the retried access sees the new entry.
    if (*ptep != e) {
        spin_unlock(&mm->page_table_lock);
        put_page(n);
        return 0;
    }
    page_add_new_anon_rmap(n, v, addr);
    maybe_sync_icache(v, n);
    // For a forced write the copy is installed read-only as well: the area's own protection still
    // holds for the process, and only the remote writer goes past it.
    set_pte(ptep, mk_pte(n, writable ? pte_mkwrite(prot) : pte_wrprotect(prot)));
    flush_tlb_page(mm, addr);
    spin_unlock(&mm->page_table_lock);
    // Released after the TLB flush, because until then other threads may still read the old page
    // through their cached entries.
    if (old)
        release_mapped_page(old);
    return VM_FAULT_WRITE;
}

// Installs `p` (a reference the entry takes over) at addr if the entry is
// still empty; returns whether it was installed.
bool install_file_page(vm_area_struct *v, unsigned long addr, u64 *ptep, page *p, bool write)
{
    mm_struct *mm = v->vm_mm;
    u64 prot = vma_prot(v);
    // Write permission is granted at once only for a write to a shared area. Private areas take
    // another route for writes, through a copy in do_fault or do_wp_page.
    if (write && (v->vm_flags & VM_SHARED))
        prot = pte_mkwrite(prot);
    spin_lock(&mm->page_table_lock);
    bool ok = !*ptep;
    if (ok) {
        // Counted before the entry is set, so a page reachable through the table already has its
        // mapping recorded. The caller's reference passes to the entry; on failure it stays with
        // the caller, who must drop it.
        page_add_map(p);
        maybe_sync_icache(v, p);
        set_pte(ptep, mk_pte(p, prot));
    }
    spin_unlock(&mm->page_table_lock);
    return ok;
}

// Fills an empty entry from the area's fault operation. Reads first try to map cached neighbours,
// private writes get an anonymous copy of the file page, and other faults map the file page
// itself. The reference returned in vmf.page ends up with the entry or is dropped on each path
// below.
vm_fault_t do_fault(vm_area_struct *v, unsigned long addr, unsigned int flags, u64 *ptep)
{
    vm_fault vmf = {};
    vmf.vma = v;
    vmf.flags = flags;
    vmf.address = addr;
    vmf.pgoff = linear_page_index(v, addr);
    bool write = flags & FAULT_FLAG_WRITE;
    // Read faults first map what the cache already has around the address.
    if (!write && v->vm_ops->map_pages && fault_around_bytes > PAGE_SIZE) {
        // The window is aligned to its own size. With 64 KiB, a fault at 0x12345000 gives
        // 0x12340000 to 0x12350000. If the area starts inside that range, the window slides up to
        // begin at vm_start, and it still contains the address.
        unsigned long start = addr & ~(fault_around_bytes - 1);
        if (start < v->vm_start)
            start = v->vm_start;
        unsigned long end = start + fault_around_bytes;
        if (end > v->vm_end || end < start)
            end = v->vm_end;
        // The window also ends at the 2 MiB boundary, which keeps its upper end within the page
        // table that holds the faulting entry. pmd_next returns 0 at the top of the address space,
        // where there is no boundary to apply.
        if (end > pmd_next(addr) && pmd_next(addr))
            end = pmd_next(addr);
        // The last index is inclusive, hence the minus one: a window of 16 pages starting at index
        // 32 is passed as 32 to 47.
        v->vm_ops->map_pages(&vmf, linear_page_index(v, start), linear_page_index(v, end) - 1);
        // map_pages may skip the wanted page, for instance when it is not cached. The entry itself
        // tells whether the fault is already resolved.
        if (*ptep)
            return 0;
    }
    vm_fault_t ret = v->vm_ops->fault(&vmf);
    // In these cases no page is handed over for mapping, so vmf.page must not be touched or
    // released here.
    if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
        return ret;
    page *p = vmf.page;
    if (!p)
        return VM_FAULT_SIGBUS;
    if (write && !(v->vm_flags & VM_SHARED)) {
        // A private copy of the file page.
        if (anon_vma_prepare(v)) {
            if (ret & VM_FAULT_LOCKED)
                unlock_page(p);
            put_page(p);
            return VM_FAULT_OOM;
        }
        // The copy is made while the file page is still locked, if the handler returned it locked.
        // The unlock and release follow whether or not the allocation worked, and its failure is
        // reported only after that.
        page *n = alloc_page(GFP_USER);
        if (n)
            memcpy(page_address(n), page_address(p), PAGE_SIZE);
        if (ret & VM_FAULT_LOCKED)
            unlock_page(p);
        put_page(p);
        if (!n)
            return VM_FAULT_OOM;
        mm_struct *mm = v->vm_mm;
        spin_lock(&mm->page_table_lock);
        // Another thread filled the entry during the copy. Its page wins and this one is dropped,
        // or that thread's writes would be lost.
        if (*ptep) {
            spin_unlock(&mm->page_table_lock);
            put_page(n);
            return 0;
        }
        page_add_new_anon_rmap(n, v, addr);
        maybe_sync_icache(v, n);
        set_pte(ptep, mk_pte(n, (v->vm_flags & VM_WRITE) ? pte_mkwrite(vma_prot(v)) : vma_prot(v)));
        spin_unlock(&mm->page_table_lock);
        return ret & ~VM_FAULT_LOCKED;
    }
    // The filesystem hears of the first write before the entry becomes writable and may refuse it;
    // an error here leaves the entry empty.
    if (write && (v->vm_flags & VM_SHARED) && v->vm_ops->page_mkwrite) {
        vm_fault_t r = v->vm_ops->page_mkwrite(&vmf);
        if (r & VM_FAULT_ERROR) {
            if (ret & VM_FAULT_LOCKED)
                unlock_page(p);
            put_page(p);
            return r;
        }
    }
    if (ret & VM_FAULT_LOCKED)
        unlock_page(p);
    // Losing the race to another thread is not an error: the extra reference is dropped and the
    // retried access uses the entry that is there.
    if (!install_file_page(v, addr, ptep, p, write))
        put_page(p);
    return ret & ~VM_FAULT_LOCKED;
}

} // namespace

extern "C" {

// Maps a page-cache page read-only at addr if nothing is mapped there yet
// (the fault-around step of a file's map_pages operation); takes its own
// reference. True when mapped.
bool do_set_pte(vm_fault *vmf, struct page *p, unsigned long addr)
{
    vm_area_struct *v = vmf->vma;
    if (addr < v->vm_start || addr >= v->vm_end)
        return false;
    // The area bounds are tested first, so a neighbour outside the area does not cause a page
    // table to be allocated.
    u64 *ptep = pte_offset(v->vm_mm, addr, true);
    if (!ptep)
        return false;
    get_page(p);
    if (install_file_page(v, addr, ptep, p, false))
        return true;
    put_page(p);
    return false;
}

// Resolves one fault by the state of the entry: empty ones go to do_anonymous_page or do_fault,
// writes to read-only ones are upgraded or copied, and the rest need just a TLB flush. It checks
// no read or execute permission; that is up to the caller. A return of 0 may also mean that
// another thread changed the entry and the access should be repeated.
vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags, pt_regs *regs)
{
    (void)regs;
    unsigned long addr = address & PAGE_MASK;
    mm_struct *mm = vma->vm_mm;
    u64 *ptep = pte_offset(mm, addr, true);
    if (!ptep)
        return VM_FAULT_OOM;
    // One snapshot drives the decisions below. The entry can change right after it, so the paths
    // that modify the table compare or test the entry again under page_table_lock.
    u64 e = __atomic_load_n(ptep, __ATOMIC_RELAXED);
    if (!pte_present(e)) {
        // An entry that is neither empty nor present has no meaning here, so it is reported as
        // corrupt and the access fails.
        if (e) {
            print_bad_pte(vma, addr, e, nullptr);
            return VM_FAULT_SIGBUS;
        }
        if (vma_is_anonymous(vma))
            return do_anonymous_page(vma, addr, flags, ptep);
        return do_fault(vma, addr, flags, ptep);
    }
    if ((flags & FAULT_FLAG_WRITE) && !pte_write(e)) {
        // In a shared area the page itself is to be written, so its entry is made writable without
        // a copy. A zero-page entry cannot be upgraded this way and falls through to do_wp_page,
        // which provides a fresh page.
        if ((vma->vm_flags & VM_SHARED) && !is_zero_pte(e)) {
            if (!(vma->vm_flags & VM_WRITE))
                return VM_FAULT_SIGSEGV;
            spin_lock(&mm->page_table_lock);
            if (*ptep == e)
                set_pte(ptep, pte_mkwrite(e));
            flush_tlb_page(mm, addr);
            spin_unlock(&mm->page_table_lock);
            return VM_FAULT_WRITE;
        }
        return do_wp_page(vma, addr, ptep, e, flags);
    }
    // Present and allowed: another CPU got here first, or this TLB held a
    // stale entry.
    flush_tlb_page(mm, addr);
    return 0;
}

} // extern "C"

namespace {

// Clears the entries of [start, end) that `keep` does not protect, and
// releases their pages once the TLBs no longer hold them.
template <typename Keep> void zap_range(vm_area_struct *vma, unsigned long start, unsigned long end, Keep keep)
{
    mm_struct *mm = vma->vm_mm;
    page_batch b;
    unsigned long batch_start = start;
    // The second condition stops the loop if `a` wraps past the top of the address space.
    for (unsigned long a = start; a < end && a >= start;) {
        u64 *ptep = pte_offset(mm, a, false);
        // With no page table here nothing up to the next 2 MiB boundary can be mapped, so the walk
        // jumps there instead of testing 512 entries.
        if (!ptep) {
            unsigned long n = pmd_next(a);
            if (!n)
                break;
            a = n;
            continue;
        }
        spin_lock(&mm->page_table_lock);
        u64 e = *ptep;
        // Setting the local copy to zero makes a kept entry look empty to the code below, so its
        // page is neither batched nor released.
        if (e && keep(e))
            e = 0;
        else if (e)
            set_pte(ptep, 0);
        spin_unlock(&mm->page_table_lock);
        if (e && !is_zero_pte(e)) {
            page *p = pte_present(e) ? pte_page(e) : nullptr;
            if (!p) {
                print_bad_pte(vma, a, e, nullptr);
            } else {
                // The full batch is flushed up to `a`, not including it. The entry at `a` is
                // already cleared but its page is not in the batch yet, so the next batch starts
                // at `a` and its flush covers that address.
                if (b.n == 64) {
                    batch_flush(mm, b, batch_start, a);
                    batch_start = a;
                }
                b.pages[b.n++] = p;
            }
        }
        a += PAGE_SIZE;
    }
    // Runs even for an empty batch, so cleared zero-page entries, which are not put in the batch,
    // are flushed as well.
    batch_flush(mm, b, batch_start, end);
}

// The file pages to unmap, as an inclusive index range, handed through mapping_walk_vmas to
// unmap_vma_range.
struct unmap_req {
    address_space *mapping;
    unsigned long first, last;
    bool even_cows;
};

void unmap_vma_range(vm_area_struct *v, void *arg)
{
    const unmap_req *r = (const unmap_req *)arg;
    unsigned long pages = (v->vm_end - v->vm_start) >> PAGE_SHIFT;
    unsigned long vfirst = v->vm_pgoff, vlast = v->vm_pgoff + pages - 1;
    // Intersects the request with the pages this area shows. An area of 8 pages with vm_pgoff 10
    // shows 10 to 17; a request for 15 to 20 leaves 15 to 17, which is zapped from vm_start + 5
    // pages up to vm_start + 8 pages.
    unsigned long s = r->first > vfirst ? r->first : vfirst;
    unsigned long e = r->last < vlast ? r->last : vlast;
    if (s > e)
        return;
    // Pages are told by what they are, not only by where: the file's own
    // pages of the range, and (even_cows) private copies made from them.
    zap_range(v, v->vm_start + ((s - vfirst) << PAGE_SHIFT), v->vm_start + ((e - vfirst + 1) << PAGE_SHIFT),
              [r](u64 pte) {
                  if (!pte_present(pte) || is_zero_pte(pte))
                      return !r->even_cows;
                  page *p = pte_page(pte);
                  if (!p)
                      return true;
                  // An anonymous page no longer records which file it was copied from. With
                  // even_cows, being anonymous and having an index inside the range is what makes
                  // it count as a copy of the hole.
                  bool ours = p->mapping == r->mapping || (r->even_cows && PageAnon(p));
                  return !ours || p->index < r->first || p->index > r->last;
              });
}

} // namespace

extern "C" {

// Removes what is mapped in the range whatever it is, including private copies; their data is lost
// once the last reference goes.
void zap_page_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
    zap_range(vma, start, end, [](u64) { return false; });
}

void unmap_mapping_range(address_space *mapping, loff_t_k holebegin, loff_t_k holelen, int even_cows)
{
    unmap_req r;
    r.mapping = mapping;
    // Pages touched only in part are included. With 4 KiB pages, a hole at 0x3000 of length 0x2000
    // gives pages 3 to 4, and one at 0x3800 with the same length gives 3 to 5. Length 0 means up
    // to the end of the file.
    r.first = (unsigned long)((u64)holebegin >> PAGE_SHIFT);
    r.last = holelen ? (unsigned long)(((u64)holebegin + (u64)holelen - 1) >> PAGE_SHIFT) : ~0ul;
    r.even_cows = even_cows != 0;
    mapping_walk_vmas(mapping, unmap_vma_range, &r);
}

// Rewrites the present entries for the new flags. Empty entries need no work, as a later fault
// takes its protection from the area. The caller passes the flags in, so this does not depend on
// vm_flags being updated already.
void change_protection(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long newflags)
{
    mm_struct *mm = vma->vm_mm;
    u64 prot = arm_user_prot(newflags);
    bool any = false;
    for (unsigned long a = start; a < end && a >= start;) {
        u64 *ptep = pte_offset(mm, a, false);
        if (!ptep) {
            unsigned long n = pmd_next(a);
            if (!n)
                break;
            a = n;
            continue;
        }
        spin_lock(&mm->page_table_lock);
        u64 e = *ptep;
        if (pte_present(e)) {
            // The frame address is kept and the old permission bits are dropped. The software bits
            // must survive: losing the special mark would make the zero page look like a counted
            // page, and losing the dirty mark would hide a write from msync_mark_dirty.
            u64 ne = pte_phys(e) | prot | (e & (PTE_SW_SPECIAL | PTE_SW_DIRTY));
            // A private page stays read-only (its next write decides on
            // copying); a shared one may be writable at once.
            if ((newflags & VM_SHARED) && (newflags & VM_WRITE) && !is_zero_pte(e))
                ne = pte_mkwrite(ne);
            else if (!(newflags & VM_SHARED) && (newflags & VM_WRITE) && pte_write(e) && !is_zero_pte(e))
                ne = pte_mkwrite(ne);
            else
                ne = pte_wrprotect(ne);
            if (ne != e) {
                set_pte(ptep, ne);
                any = true;
                if (newflags & VM_EXEC)
                    if (page *p = pte_page(e))
                        sync_icache_page(page_address(p));
            }
        }
        spin_unlock(&mm->page_table_lock);
        a += PAGE_SIZE;
    }
    // One flush for the whole range after the loop, left out when no entry changed.
    if (any)
        flush_tlb_range(mm, start, end);
}

// Moves entries without touching the pages, so references and map counts stay valid: each page is
// still mapped once by the moved entry. Empty source slots are skipped before a destination table
// is allocated for them. On -ENOMEM the entries handled so far are already at the new address.
int move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma, unsigned long new_addr,
                     unsigned long len)
{
    mm_struct *mm = vma->vm_mm;
    for (unsigned long off = 0; off < len; off += PAGE_SIZE) {
        u64 *src = pte_offset(mm, old_addr + off, false);
        if (!src || !*src)
            continue;
        u64 *dst = pte_offset(mm, new_addr + off, true);
        if (!dst)
            return -ENOMEM;
        spin_lock(&mm->page_table_lock);
        u64 e = *src;
        // Source and destination change under one hold of the lock, so no other holder of it sees
        // the page mapped twice or not at all.
        set_pte(src, 0);
        set_pte(dst, e);
        spin_unlock(&mm->page_table_lock);
    }
    flush_tlb_range(mm, old_addr, old_addr + len);
    (void)new_vma;
    return 0;
}

// A missing page table counts as not resident; no table is allocated just to answer the question.
int mincore_page(mm_struct *mm, unsigned long addr)
{
    u64 *ptep = pte_offset(mm, addr, false);
    return ptep && pte_present(*ptep);
}

int mincore_vma_page(vm_area_struct *vma, unsigned long addr)
{
    if (mincore_page(vma->vm_mm, addr))
        return 1;
    // A file page counts when its cache holds it, mapped here or not.
    if (!vma->vm_file || !vma->vm_file->f_mapping)
        return 0;
    // The lookup returns the page with a reference, which is dropped at once since only its
    // presence matters.
    page *p = find_get_page(vma->vm_file->f_mapping, linear_page_index(vma, addr));
    if (!p)
        return 0;
    put_page(p);
    return 1;
}

// Carries the dirty mark from page-table entries over to the pages they map. The marks in the
// entries are left set, so a later call reports the same pages again.
void msync_mark_dirty(vm_area_struct *vma, unsigned long start, unsigned long end)
{
    mm_struct *mm = vma->vm_mm;
    for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE) {
        u64 *ptep = pte_offset(mm, a, false);
        if (!ptep)
            continue;
        spin_lock(&mm->page_table_lock);
        u64 e = *ptep;
        page *pg = pte_present(e) && (e & PTE_SW_DIRTY) && !(e & PTE_SW_SPECIAL) ? pfn_to_page(pte_pfn(e)) : nullptr;
        // The reference keeps the page alive after the lock is dropped, so that set_page_dirty
        // runs outside the spinlock even if the entry is removed meanwhile.
        if (pg)
            get_page(pg);
        spin_unlock(&mm->page_table_lock);
        if (pg) {
            set_page_dirty(pg);
            put_page(pg);
        }
    }
}

int populate_vma_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
    if (vma->vm_flags & (VM_IO | VM_PFNMAP))
        return 0;
    // Private writable areas are filled by write faults, so each page gets its own copy now and
    // not at the first write. Shared areas are filled by read faults, which avoids marking file
    // pages as written.
    unsigned int flags = (vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE ? FAULT_FLAG_WRITE : 0;
    // An area without any access right has nothing that could be faulted in; this counts as
    // success.
    if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)))
        return 0;
    for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE) {
        u64 *ptep = pte_offset(vma->vm_mm, a, false);
        // For a write fill, a present but read-only entry is not enough: it may be the zero page
        // or a page shared since a fork, and it still has to go through handle_mm_fault.
        if (ptep && pte_present(*ptep) && (!flags || pte_write(*ptep)))
            continue;
        vm_fault_t r = handle_mm_fault(vma, a, flags, nullptr);
        if (r & VM_FAULT_OOM)
            return -ENOMEM;
        if (r & VM_FAULT_ERROR)
            return -EFAULT;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The address space's life.

mm_struct *mm_alloc(void)
{
    mm_struct *mm = (mm_struct *)kzalloc(sizeof *mm, GFP_KERNEL);
    if (!mm)
        return nullptr;
    mm->mm_rb = RB_ROOT;
    INIT_LIST_HEAD(&mm->mmap_list);
    init_rwsem(&mm->mmap_lock);
    mm->page_table_lock = __SPIN_LOCK_UNLOCKED(mm->page_table_lock);
    // mm_users counts those who use the address space, and mm_count counts holders of the
    // structure. The users together hold one mm_count, which the last mmput gives back. The caller
    // of mm_alloc owns one user reference.
    mm->mm_users = 1;
    mm->mm_count = 1;
    mm->task_size = TASK_SIZE;
    if (pgd_alloc(mm)) {
        kfree(mm);
        return nullptr;
    }
    arch_pick_mmap_layout(mm, rlimit(RLIMIT_STACK));
    return mm;
}

// Drops a reference to the structure itself. The page directory goes here and not in exit_mmap,
// since a kernel thread may still have it loaded after the last user has left. init_mm is not from
// kmalloc and is never freed.
void mmdrop(mm_struct *mm)
{
    if (__atomic_sub_fetch(&mm->mm_count, 1, __ATOMIC_ACQ_REL))
        return;
    if (mm == &init_mm)
        return;
    pgd_free(mm);
    kfree(mm);
}

void exit_mmap(mm_struct *mm)
{
    down_write(&mm->mmap_lock);
    // Each area is zapped while it is still on the list and its fields are valid, then detached
    // and destroyed. The page tables follow after the loop, because zapping has to walk them.
    while (!list_empty(&mm->mmap_list)) {
        vm_area_struct *v = list_entry(mm->mmap_list.next, vm_area_struct, vm_list);
        zap_page_range(v, v->vm_start, v->vm_end);
        // Must be worked out before remove_vma, after which the area's bounds can no longer be
        // read.
        if (v->vm_flags & VM_ACCOUNT)
            vm_unacct_memory((long)((v->vm_end - v->vm_start) >> PAGE_SHIFT));
        vma_detach(mm, v);
        remove_vma(v);
    }
    mm->total_vm = mm->locked_vm = mm->data_vm = mm->exec_vm = mm->stack_vm = 0;
    free_pgtables(mm);
    mm_release_anon_vma(mm);
    up_write(&mm->mmap_lock);
}

// The last user tears down the mappings and the executable's file reference, then gives up the
// users' share of mm_count. The structure may live on if others still hold it.
void mmput(mm_struct *mm)
{
    if (__atomic_sub_fetch(&mm->mm_users, 1, __ATOMIC_ACQ_REL))
        return;
    exit_mmap(mm);
    if (mm->exe_file)
        fput(mm->exe_file);
    mm->exe_file = nullptr;
    mmdrop(mm);
}

// A kernel thread takes a user address space as its own (and back).
void kthread_use_mm(mm_struct *mm)
{
    task_struct *tsk = current;
    // Taken before the switch, so the address space cannot go away while it is being loaded. This
    // reference belongs to active_mm.
    mmgrab(mm);
    unsigned long flags;
    // Interrupts stay off so that nothing on this CPU sees mm and active_mm disagree with the
    // loaded page tables.
    local_irq_save(flags);
    mm_struct *active = tsk->active_mm;
    tsk->active_mm = mm;
    tsk->mm = mm;
    switch_mm(active, mm, tsk);
    local_irq_restore(flags);
    // The previous address space is let go only after switch_mm, as it was in use until then. If
    // it is the same as `mm`, the grab and the drop cancel out and one reference remains.
    if (active)
        mmdrop(active);
}

// No reference is dropped here. It stays with active_mm, and the next kthread_use_mm releases it.
void kthread_unuse_mm(mm_struct *mm)
{
    task_struct *tsk = current;
    unsigned long flags;
    local_irq_save(flags);
    // The address space stays loaded (and referenced) as the borrowed one.
    tsk->mm = nullptr;
    local_irq_restore(flags);
    (void)mm;
}

} // extern "C"

namespace {

// Copies the entries of one area for fork: private writable pages become
// read-only in both (the first write copies), shared ones stay as they are.
int copy_page_range(mm_struct *dst, mm_struct *src, vm_area_struct *dv, vm_area_struct *sv)
{
    // Tests VM_MAYWRITE and not VM_WRITE: an area that is read-only now may be made writable
    // later, and its pages must not then be shared for writing between parent and child.
    bool cow = (sv->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
    bool changed = false;
    for (unsigned long a = sv->vm_start; a < sv->vm_end;) {
        u64 *sp = pte_offset(src, a, false);
        if (!sp) {
            unsigned long n = pmd_next(a);
            if (!n)
                break;
            a = n;
            continue;
        }
        // A first look without the lock, so that no page table is allocated in the child for an
        // empty slot. The entry is read again under the lock, since it may have changed in
        // between.
        u64 e = __atomic_load_n(sp, __ATOMIC_RELAXED);
        if (!e) {
            a += PAGE_SIZE;
            continue;
        }
        u64 *dp = pte_offset(dst, a, true);
        if (!dp)
            return -ENOMEM;
        spin_lock(&src->page_table_lock);
        e = *sp;
        if (pte_present(e)) {
            if (!is_zero_pte(e)) {
                page *p = pte_page(e);
                if (!p) {
                    spin_unlock(&src->page_table_lock);
                    print_bad_pte(sv, a, e, nullptr);
                    a += PAGE_SIZE;
                    continue;
                }
                // The child's entry needs its own reference and map count. The raised map count is
                // also what tells do_wp_page to copy.
                get_page(p);
                page_add_map(p);
            }
            if (cow && pte_write(e)) {
                e = pte_wrprotect(e);
                set_pte(sp, e);
                changed = true;
            }
            set_pte(dp, e);
        }
        spin_unlock(&src->page_table_lock);
        a += PAGE_SIZE;
    }
    // Without this flush the parent could go on writing through a cached writable translation into
    // pages the child now shares.
    if (changed)
        flush_tlb_range(src, sv->vm_start, sv->vm_end);
    return 0;
}

} // namespace

// Builds the child's address space for fork: copies the layout fields, duplicates each area not
// marked VM_DONTCOPY, then its entries. The parent's mmap_lock is held for writing so its areas
// and protections stand still. Returns null on failure, after undoing the partial copy, otherwise
// an address space with one user reference.
extern "C" mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm)
{
    (void)tsk;
    mm_struct *mm = mm_alloc();
    if (!mm)
        return nullptr;
    down_write(&oldmm->mmap_lock);
    // Replaces the layout that mm_alloc picked: the child has the same mappings as the parent and
    // so must keep the same search base and direction.
    mm->mmap_base = oldmm->mmap_base;
    mm->mmap_legacy_base = oldmm->mmap_legacy_base;
    mm->mmap_topdown = oldmm->mmap_topdown;
    mm->task_size = oldmm->task_size;
    mm->start_code = oldmm->start_code;
    mm->end_code = oldmm->end_code;
    mm->start_data = oldmm->start_data;
    mm->end_data = oldmm->end_data;
    mm->start_brk = oldmm->start_brk;
    mm->brk = oldmm->brk;
    mm->start_stack = oldmm->start_stack;
    mm->arg_start = oldmm->arg_start;
    mm->arg_end = oldmm->arg_end;
    mm->env_start = oldmm->env_start;
    mm->env_end = oldmm->env_end;
    memcpy(mm->saved_auxv, oldmm->saved_auxv, sizeof mm->saved_auxv);
    set_dumpable(mm, get_dumpable(oldmm));
    // Memory locks are not inherited.
    mm->def_flags = oldmm->def_flags & ~(VM_LOCKED | VM_LOCKONFAULT);
    if (oldmm->exe_file)
        mm->exe_file = get_file(oldmm->exe_file);
    int err = 0;
    for (list_head *it = oldmm->mmap_list.next; it != &oldmm->mmap_list; it = it->next) {
        vm_area_struct *v = list_entry(it, vm_area_struct, vm_list);
        if (v->vm_flags & VM_DONTCOPY)
            continue;
        vm_area_struct *n = vm_area_dup(v);
        if (!n) {
            err = -ENOMEM;
            break;
        }
        n->vm_mm = mm;
        n->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
        // With VM_WIPEONFORK the child keeps the area but none of its entries, so its first
        // accesses fault as in a fresh mapping.
        bool wipe = v->vm_flags & VM_WIPEONFORK;
        if (!wipe && v->vma_anon && anon_vma_fork(n, v)) {
            // Nothing has been acquired for the duplicate yet, so freeing the structure is enough.
            // Once the file reference is taken and `open` has run, a failure has to go through
            // remove_vma.
            vm_area_free(n);
            err = -ENOMEM;
            break;
        }
        if (n->vm_file)
            get_file(n->vm_file);
        if (n->vm_ops && n->vm_ops->open)
            n->vm_ops->open(n);
        err = insert_vm_struct(mm, n);
        if (err) {
            remove_vma(n);
            break;
        }
        if (!wipe) {
            err = copy_page_range(mm, oldmm, n, v);
            if (err)
                break;
        }
    }
    up_write(&oldmm->mmap_lock);
    if (err) {
        // The areas inserted so far are on the new list, so the ordinary last mmput unmaps and
        // frees them together with the tables.
        mmput(mm);
        return nullptr;
    }
    return mm;
}

// ---------------------------------------------------------------------------
// Pinning and remote access.

namespace {

// A pin adds 1024 to the page's reference count where an ordinary reference adds 1. The two kinds
// must be released by their own functions, unpin_user_page and put_page.
constexpr int GUP_PIN_COUNTING_BIAS = 1024;

// Decides whether the area permits the access at all. FOLL_FORCE replaces the current right by the
// potential one, VM_MAYREAD or VM_MAYWRITE. A debugger can thus write into a private read-only
// code area, while the same request on a shared area is refused, as it would change the file.
bool check_vma_flags(vm_area_struct *v, unsigned int gup_flags)
{
    if (v->vm_flags & (VM_IO | VM_PFNMAP))
        return false;
    bool write = gup_flags & FOLL_WRITE;
    if (write) {
        if (!(v->vm_flags & VM_WRITE)) {
            if (!(gup_flags & FOLL_FORCE) || !(v->vm_flags & VM_MAYWRITE))
                return false;
            // Forced writes only go to private copies.
            if (v->vm_flags & VM_SHARED)
                return false;
        }
    } else if (!(v->vm_flags & VM_READ)) {
        if (!(gup_flags & FOLL_FORCE) || !(v->vm_flags & VM_MAYREAD))
            return false;
    }
    return true;
}

// The page at addr if its entry allows the access (with a reference).
page *follow_page(vm_area_struct *v, unsigned long addr, unsigned int gup_flags)
{
    mm_struct *mm = v->vm_mm;
    u64 *ptep = pte_offset(mm, addr, false);
    if (!ptep)
        return nullptr;
    spin_lock(&mm->page_table_lock);
    u64 e = *ptep;
    page *p = nullptr;
    if (pte_present(e)) {
        bool write = gup_flags & FOLL_WRITE;
        page *pp = is_zero_pte(e) ? zero_page : pte_page(e);
        bool ok = !write || pte_write(e);
        // A forced write is satisfied by a private copy that only this
        // entry maps, even though the entry stays read-only.
        if (!ok && write && pp && !is_zero_pte(e) && PageAnon(pp) && page_mapcount(pp) == 1 &&
            (gup_flags & FOLL_FORCE))
            ok = true;
        // The reference is taken under the lock, before the entry can be cleared and the page
        // released.
        if (ok && pp) {
            get_page(pp);
            p = pp;
        }
    }
    spin_unlock(&mm->page_table_lock);
    return p;
}

// Collects pages one address at a time, faulting in those that are missing. The caller holds
// mmap_lock. Once some pages are done, an error is reported as a short count: if the fourth of 8
// pages fails the result is 3, and the error code appears only when the first one fails.
long __get_user_pages(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                      page **pages, vm_area_struct **vmas)
{
    long done = 0;
    start &= PAGE_MASK;
    while ((unsigned long)done < nr_pages) {
        unsigned long addr = start + (unsigned long)done * PAGE_SIZE;
        vm_area_struct *v = find_vma(mm, addr);
        // A stack grows down to the address (exec writes its arguments so).
        if (v && v->vm_start > addr && (v->vm_flags & VM_GROWSDOWN))
            expand_stack(v, addr);
        // find_vma may return an area lying above the address. Testing vm_start again also catches
        // a failed stack expansion, whose result is not looked at.
        if (!v || v->vm_start > addr || !check_vma_flags(v, gup_flags))
            return done ? done : -EFAULT;
        page *p;
        int tries = 0;
        // A handled fault does not guarantee that follow_page succeeds, as another thread may
        // change the entry in between, so the lookup is repeated. After nine faults without
        // success the loop gives up.
        while (!(p = follow_page(v, addr, gup_flags))) {
            unsigned int ff = FAULT_FLAG_REMOTE | ((gup_flags & FOLL_WRITE) ? FAULT_FLAG_WRITE : 0);
            vm_fault_t r = handle_mm_fault(v, addr, ff, nullptr);
            if (r & VM_FAULT_OOM)
                return done ? done : -ENOMEM;
            if (r & VM_FAULT_ERROR)
                return done ? done : -EFAULT;
            if (++tries > 8)
                return done ? done : -EFAULT;
        }
        if (pages) {
            // follow_page already took one reference, so adding 1023 completes the 1024 that
            // unpin_user_page will subtract.
            if (gup_flags & FOLL_PIN)
                page_ref_add_return(compound_head(p), GUP_PIN_COUNTING_BIAS - 1);
            pages[done] = p;
        } else {
            // Without an array the call serves just to fault the pages in, and no reference is
            // left behind.
            put_page(p);
        }
        if (vmas)
            vmas[done] = v;
        done++;
    }
    return done;
}

// Runs __get_user_pages with mmap_lock held. If *locked is nonzero the caller has the lock and
// keeps it; otherwise the lock is taken and released here. *locked itself is not changed.
long gup_locked(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                vm_area_struct **vmas, int *locked)
{
    if (!mm)
        return -EFAULT;
    if (locked && *locked)
        return __get_user_pages(mm, start, nr_pages, gup_flags, pages, vmas);
    down_read(&mm->mmap_lock);
    long r = __get_user_pages(mm, start, nr_pages, gup_flags, pages, vmas);
    up_read(&mm->mmap_lock);
    return r;
}

inline mm_struct *cur_mm() { return current ? current->mm : nullptr; }

} // namespace

extern "C" {

long get_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, vm_area_struct **vmas, int *locked)
{
    // FOLL_PIN is masked out in the get_ functions, so their pages carry one plain reference each
    // and go back through put_page.
    return gup_locked(mm, start, nr_pages, gup_flags & ~FOLL_PIN, pages, vmas, locked);
}

// The callers of these hold the calling task's mmap_lock for reading.
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                    vm_area_struct **vmas)
{
    mm_struct *mm = cur_mm();
    if (!mm)
        return -EFAULT;
    return __get_user_pages(mm, start, nr_pages, gup_flags & ~FOLL_PIN, pages, vmas);
}

long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, int *locked)
{
    return gup_locked(cur_mm(), start, nr_pages, gup_flags & ~FOLL_PIN, pages, nullptr, locked);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
                             unsigned int gup_flags)
{
    return gup_locked(cur_mm(), start, nr_pages, gup_flags & ~FOLL_PIN, pages, nullptr, nullptr);
}

long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                    vm_area_struct **vmas)
{
    mm_struct *mm = cur_mm();
    // Without an array the pins would have no record by which to undo them, so a null `pages` is
    // refused in the pin_ functions.
    if (!mm || !pages)
        return -EINVAL;
    return __get_user_pages(mm, start, nr_pages, gup_flags | FOLL_PIN, pages, vmas);
}

long pin_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, vm_area_struct **vmas, int *locked)
{
    if (!pages)
        return -EINVAL;
    return gup_locked(mm, start, nr_pages, gup_flags | FOLL_PIN, pages, vmas, locked);
}

long pin_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, int *locked)
{
    if (!pages)
        return -EINVAL;
    return gup_locked(cur_mm(), start, nr_pages, gup_flags | FOLL_PIN, pages, nullptr, locked);
}

long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
                             unsigned int gup_flags)
{
    if (!pages)
        return -EINVAL;
    return gup_locked(cur_mm(), start, nr_pages, gup_flags | FOLL_PIN, pages, nullptr, nullptr);
}

// Pins pages of the current process, first by reading entries without a lock and then through
// pin_user_pages_unlocked for the remainder. Returns the number pinned, which may be less than
// requested, or an error when none was.
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
    if (nr_pages < 0)
        return -EINVAL;
    mm_struct *mm = cur_mm();
    if (!mm || !pages)
        return -EFAULT;
    // The lock-free walk: entries already present and allowed; the rest
    // through the locked path.
    int done = 0;
    start &= PAGE_MASK;
    for (; done < nr_pages; done++) {
        unsigned long a = start + (unsigned long)done * PAGE_SIZE;
        u64 *ptep = pte_offset(mm, a, false);
        u64 e = ptep ? __atomic_load_n(ptep, __ATOMIC_ACQUIRE) : 0;
        // The zero page and missing write permission are left to the slower path, which can fault.
        // The walk stops at the first such page, so the filled part of `pages` has no gaps.
        if (!pte_present(e) || is_zero_pte(e) || ((gup_flags & FOLL_WRITE) && !pte_write(e)))
            break;
        page *p = pte_page(e);
        if (!p)
            break;
        // The page may be on its way to being freed: pin it only while it
        // still has references.
        page *h = compound_head(p);
        int c = page_ref_count(h);
        // A failed exchange reloads c, so the test for a positive count is repeated with the fresh
        // value. A count that has reached zero is not raised again.
        while (c > 0 && !__atomic_compare_exchange_n(&h->_refcount, &c, c + GUP_PIN_COUNTING_BIAS, false,
                                                     __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        }
        if (c <= 0)
            break;
        // Re-check the entry: it may have changed while the pin was taken.
        if (__atomic_load_n(ptep, __ATOMIC_ACQUIRE) != e) {
            unpin_user_page(p);
            break;
        }
        pages[done] = p;
    }
    if (done == nr_pages || (gup_flags & FOLL_FAST_ONLY))
        return done;
    // Continues at the first page not pinned. For 8 pages with 3 pinned above, it asks for 5 from
    // the fourth page on; 4 more give a result of 7, and an error still gives 3.
    long r = pin_user_pages_unlocked(start + (unsigned long)done * PAGE_SIZE, (unsigned long)(nr_pages - done),
                                     pages + done, gup_flags & ~FOLL_FAST_ONLY);
    if (r < 0)
        return done ? done : (int)r;
    return done + (int)r;
}

int pin_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
    return pin_user_pages_fast(start, nr_pages, gup_flags | FOLL_FAST_ONLY, pages);
}

// Takes the whole bias off the head page, where the pin was counted. If that was the last
// reference, the block is freed with its full order.
void unpin_user_page(struct page *p)
{
    p = compound_head(p);
    if (page_ref_sub_and_test(p, GUP_PIN_COUNTING_BIAS))
        __free_pages(p, compound_order(p));
}

void unpin_user_pages(struct page **pages, unsigned long npages)
{
    for (unsigned long i = 0; i < npages; i++)
        unpin_user_page(pages[i]);
}

// Copies between a kernel buffer and another address space, page by page, with mmap_lock held for
// reading. Returns the bytes copied, which is short when a page cannot be reached and 0 when the
// first one cannot.
int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    if (len <= 0)
        return 0;
    bool write = gup_flags & FOLL_WRITE;
    char *b = (char *)buf;
    int done = 0;
    down_read(&mm->mmap_lock);
    while (done < len) {
        page *p;
        vm_area_struct *v;
        unsigned long a = addr + (unsigned long)done;
        // The address wrapped past the top of the address space, so the copy ends with what it
        // has.
        if (a < addr)
            break;
        if (__get_user_pages(mm, a, 1, gup_flags, &p, &v) != 1)
            break;
        unsigned long off = a & ~PAGE_MASK;
        // The first piece ends at the page boundary. With 4 KiB pages, 5000 bytes from offset
        // 0xf00 are copied as 256, 4096 and 648.
        int n = (int)(PAGE_SIZE - off);
        if (n > len - done)
            n = len - done;
        char *k = (char *)page_address(p) + off;
        if (write) {
            memcpy(k, b + done, (size_t)n);
            maybe_sync_icache(v, p);
        } else {
            memcpy(b + done, k, (size_t)n);
        }
        put_page(p);
        done += n;
    }
    up_read(&mm->mmap_lock);
    return done;
}

} // extern "C"

// debugfs "fault_around_bytes": the fault-around window, read as a number
// of bytes; a write is rounded down to a power-of-two number of pages, and
// more than a page table's worth is refused.
namespace {

int fault_around_show(seq_file *m, void *)
{
    seq_printf(m, "%lu\n", fault_around_bytes);
    return 0;
}

ssize_t_k fault_around_write(void *, const char *buf, size_t count)
{
    unsigned long long v;
    // Base 0 accepts decimal as well as 0x and leading-zero octal input. The buffer has to be a
    // terminated string.
    int err = kstrtoull(buf, 0, &v);
    if (err)
        return err;
    if (v > ~0ul)
        return -EINVAL;
    err = mm_set_fault_around_bytes((unsigned long)v);
    // Returning the full count tells the writer that the input was consumed; a shorter count would
    // make many programs write the rest again.
    return err ? err : (ssize_t_k)count;
}

const debugfs_file_ops fault_around_ops = {fault_around_show, fault_around_write};

int fault_around_debugfs()
{
    debugfs_create_file("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_ops);
    return 0;
}
late_initcall(fault_around_debugfs);

} // namespace
