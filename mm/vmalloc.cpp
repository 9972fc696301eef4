// vmalloc: kernel virtual ranges made of single pages. Busy areas and free
// ranges are kept in address order; allocation takes the lowest free range
// that fits. A freed range loses its page-table entries at once, before its
// pages go back; the range itself waits on a purge list until one TLB flush
// covers a whole batch, which keeps those flushes rare. Until that flush no
// range is handed out again.
#include <kavro/vmalloc.h>

#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

#include "internal.h"

// Hands out page-aligned ranges of the window between vmalloc_start and vmalloc_end and ties them
// to pages. A vmap_area record tracks a range and moves between the free and busy lists under
// vmap_lock, while a vm_struct describes what a busy range holds. Allocation goes through
// __get_vm_area and alloc_vmap_area to take_range, after which vmalloc_common or vmap enters the
// pages one by one. Both vfree and vunmap go through remove_vm_area, which unmaps the range and
// marks it lazy, and purge_lazy later returns it to the free list. The window bounds must be set
// before vmalloc_init, which must run before the first allocation.
unsigned long vmalloc_start, vmalloc_end;

namespace {

// A range of the window, busy or free.
struct vmap_area {
    unsigned long va_start, va_end;
    // Null while an area is being set up, and again from the moment remove_vm_area claims it, so
    // readers that walk the busy list must check it.
    vm_struct *vm;      // busy ones
    vmap_area *next;    // address order within its list
    bool lazy;          // freed, waiting for the purge
};

// Guards both lists and lazy_pages. Mapping, unmapping and TLB flushes are done with it released.
DEFINE_SPINLOCK(vmap_lock);
vmap_area *busy_list;   // busy and lazily freed areas, by address
vmap_area *free_list;   // free ranges, by address
// Pages in lazily freed areas, guard pages included. With 4 KiB pages the limit below is 8192, so
// the free that brings the count to 8193 runs the purge.
unsigned long lazy_pages;
// Lazily freed pages that trigger a purge.
constexpr unsigned long lazy_max_pages = 32 * 1024 * 1024 / PAGE_SIZE;

vmap_area *new_va()
{
    return (vmap_area *)kzalloc(sizeof(vmap_area), GFP_KERNEL);
}

// Inserts a free range, merging it with its neighbours.
void insert_free(vmap_area *va)
{
    vmap_area **pp = &free_list;
    while (*pp && (*pp)->va_start < va->va_start)
        pp = &(*pp)->next;
    va->next = *pp;
    *pp = va;
    // Merge with the next.
    if (va->next && va->va_end == va->next->va_start) {
        vmap_area *n = va->next;
        va->va_end = n->va_end;
        va->next = n->next;
        kfree(n);
    }
    // Merge with the previous.
    for (vmap_area *p = free_list; p && p != va; p = p->next) {
        if (p->next == va && p->va_end == va->va_start) {
            p->va_end = va->va_end;
            p->next = va->next;
            kfree(va);
            break;
        }
    }
}

// The lock is held. An overlap with the following area is only reported; the new area is linked in
// either way.
void insert_busy(vmap_area *va)
{
    vmap_area **pp = &busy_list;
    while (*pp && (*pp)->va_start < va->va_start)
        pp = &(*pp)->next;
    if (*pp && (*pp)->va_start < va->va_end)
        pr_err("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_end, (*pp)->va_start,
               (*pp)->va_end);
    va->next = *pp;
    *pp = va;
}

// First fit by lowest address; the range is split. The lock is held.
bool take_range(unsigned long size, unsigned long align, unsigned long *out, vmap_area *spare)
{
    for (vmap_area **pp = &free_list; *pp; pp = &(*pp)->next) {
        vmap_area *f = *pp;
        unsigned long start = (f->va_start + align - 1) & ~(align - 1);
        // The first test catches a round-up that wrapped past the top of the address space, the
        // last one a wrapped end. Without them such a sum could pass as fitting.
        if (start < f->va_start || start + size > f->va_end || start + size < start)
            continue;
        *out = start;
        if (start == f->va_start && start + size == f->va_end) {
            *pp = f->next;
            kfree(f);
        } else if (start == f->va_start) {
            f->va_start = start + size;
        } else if (start + size == f->va_end) {
            f->va_end = start;
        } else {
            // Split in two; the tail uses the spare record.
            spare->va_start = start + size;
            spare->va_end = f->va_end;
            spare->next = f->next;
            f->va_end = start;
            f->next = spare;
            return true; // spare consumed
        }
        kfree(spare);
        return true;
    }
    return false;
}

// Flushes the TLB over every lazily freed range (their entries are gone
// already) and releases them. The lock is not held.
void purge_lazy()
{
    unsigned long fl;
    spin_lock_irqsave(&vmap_lock, fl);
    vmap_area *purged = nullptr;
    unsigned long start = ~0ul, end = 0;
    // After unlinking, pp stays where it is, because it already points at the next entry to
    // examine.
    for (vmap_area **pp = &busy_list; *pp;) {
        vmap_area *va = *pp;
        if (va->lazy) {
            *pp = va->next;
            va->next = purged;
            purged = va;
            if (va->va_start < start)
                start = va->va_start;
            // One span covers the whole batch, including live areas that lie between: freed ranges
            // 0x1000-0x3000 and 0x8000-0x9000 give a flush of 0x1000-0x9000.
            if (va->va_end > end)
                end = va->va_end;
        } else {
            pp = &va->next;
        }
    }
    // Every lazy area was unlinked under this same hold of the lock, so the count restarts at zero
    // exactly.
    lazy_pages = 0;
    spin_unlock_irqrestore(&vmap_lock, fl);
    if (!purged)
        return;
    // During the flush the purged ranges are on neither list, so no allocation can take them while
    // stale translations may remain. Moving insert_free ahead of this call would break that.
    arch_flush_tlb_kernel_range(start, end);
    spin_lock_irqsave(&vmap_lock, fl);
    while (purged) {
        vmap_area *va = purged;
        // The link is read first, since insert_free overwrites va->next and may free the record.
        purged = va->next;
        va->lazy = false;
        va->vm = nullptr;
        insert_free(va);
    }
    spin_unlock_irqrestore(&vmap_lock, fl);
}

// Returns a busy area with no vm_struct attached yet, or null. Both records are allocated before
// the lock is taken, so nothing is allocated under it. *err is set only when the range search or
// the spare fails, not when the first record does.
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, const char **err)
{
    vmap_area *va = new_va();
    if (!va)
        return nullptr;
    for (int attempt = 0; attempt < 2; attempt++) {
        vmap_area *spare = new_va();
        if (!spare)
            break;
        unsigned long fl, addr;
        spin_lock_irqsave(&vmap_lock, fl);
        bool ok = take_range(size, align, &addr, spare);
        if (ok) {
            // Filled in and linked under the same hold of the lock that took the range, so others
            // never see the range missing from both lists.
            va->va_start = addr;
            va->va_end = addr + size;
            insert_busy(va);
        }
        spin_unlock_irqrestore(&vmap_lock, fl);
        if (ok)
            return va;
        kfree(spare);
        // Nothing free: release the lazily freed ranges and try once more.
        purge_lazy();
    }
    kfree(va);
    *err = "vmap";
    return nullptr;
}

// Matches any address inside an area, its guard page included, and skips lazily freed ones. The
// caller holds the lock; those that need an exact start address compare va_start themselves.
vmap_area *find_busy(unsigned long addr)
{
    for (vmap_area *va = busy_list; va; va = va->next)
        if (!va->lazy && addr >= va->va_start && addr < va->va_end)
            return va;
    return nullptr;
}

void free_vmap_area_lazy(vmap_area *va)
{
    unsigned long fl;
    spin_lock_irqsave(&vmap_lock, fl);
    va->lazy = true;
    lazy_pages += (va->va_end - va->va_start) >> PAGE_SHIFT;
    // Decided under the lock but acted on after it is dropped, because purge_lazy takes the lock
    // itself.
    bool purge = lazy_pages > lazy_max_pages;
    spin_unlock_irqrestore(&vmap_lock, fl);
    if (purge)
        purge_lazy();
}

vm_struct *__get_vm_area(unsigned long size, unsigned long flags, const void *caller, bool quiet)
{
    size = PAGE_ALIGN(size);
    // Catches a zero size and also one so large that rounding up to a page wrapped to zero.
    if (!size)
        return nullptr;
    vm_struct *area = (vm_struct *)kzalloc(sizeof(vm_struct), GFP_KERNEL);
    if (!area)
        return nullptr;
    // The guard page is reserved address space that is never mapped, so running off the end of one
    // area faults instead of reaching the next. It counts in area->size as well.
    unsigned long total = size + ((flags & VM_NO_GUARD) ? 0 : PAGE_SIZE);
    const char *err = nullptr;
    vmap_area *va = alloc_vmap_area(total, PAGE_SIZE, &err);
    if (!va) {
        if (!quiet)
            pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", total);
        kfree(area);
        return nullptr;
    }
    area->addr = (void *)va->va_start;
    area->size = total;
    area->flags = flags;
    area->caller = caller;
    va->vm = area;
    return area;
}

// Builds the area step by step so that vfree can undo it from any failure point. For 5000 bytes
// with 4 KiB pages, real is 8192, two pages are allocated and the area spans 12288 bytes with its
// guard page.
void *vmalloc_common(unsigned long size, gfp_t gfp, const void *caller)
{
    unsigned long real = PAGE_ALIGN(size);
    // real < size means that the page rounding overflowed.
    if (!size || real < size)
        return nullptr;
    if ((real >> PAGE_SHIFT) > totalram_pages()) {
        pr_warn("vmalloc error: size %lu, exceeds total pages", real);
        return nullptr;
    }
    vm_struct *area = __get_vm_area(real, VM_ALLOC | VM_UNINITIALIZED, caller, false);
    if (!area) {
        pr_warn("vmalloc error: size %lu, vm_struct allocation failed", real);
        return nullptr;
    }
    unsigned int nr = (unsigned int)(real >> PAGE_SHIFT);
    unsigned long array_size = (unsigned long)nr * sizeof(page *);
    page **pages;
    // With 4 KiB pages and 8-byte pointers, 512 pages need exactly one page of pointers and stay
    // with kzalloc; 513 pages go through vmalloc. The recursion ends because each level needs far
    // fewer pages than the one above. VM_VPAGES tells vfree which way to release the array.
    if (array_size > PAGE_SIZE) {
        pages = (page **)vmalloc_common(array_size, (gfp & ~__GFP_HIGHMEM) | __GFP_ZERO, caller);
        area->flags |= VM_VPAGES;
    } else {
        pages = (page **)kzalloc(array_size, gfp & ~__GFP_HIGHMEM);
    }
    if (!pages) {
        pr_warn("vmalloc error: size %lu, failed to allocated page array size %lu", real, array_size);
        // area->pages is still null here, so this releases only the range and its descriptor.
        vfree(area->addr);
        return nullptr;
    }
    area->pages = pages;
    // The bulk call fills the array from the start; single pages finish it.
    unsigned long got = __alloc_pages_bulk(gfp, 0, nullptr, (int)nr, nullptr, pages);
    while (got < nr) {
        page *p = alloc_page(gfp);
        if (!p)
            break;
        pages[got++] = p;
    }
    // Set before the shortfall check, so that the vfree below gives back exactly the pages
    // obtained so far.
    area->nr_pages = (unsigned int)got;
    if (got < nr) {
        pr_warn("vmalloc error: size %lu, page order %u, failed to allocate pages", real, 0u);
        vfree(area->addr);
        return nullptr;
    }
    for (unsigned int i = 0; i < nr; i++) {
        if (arch_vmap_page((unsigned long)area->addr + ((unsigned long)i << PAGE_SHIFT), page_to_phys(pages[i]),
                           false)) {
            pr_warn("vmalloc error: size %lu, failed to map pages", real);
            // Frees all the pages and unmaps the whole range, whether or not each page was mapped.
            vfree(area->addr);
            return nullptr;
        }
    }
    area->flags &= ~VM_UNINITIALIZED;
    return area->addr;
}

} // namespace

bool is_vmalloc_addr(const void *x)
{
    unsigned long a = (unsigned long)x;
    // Tests the window only: free ranges and guard pages also count.
    return a >= vmalloc_start && a < vmalloc_end;
}

vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
    return __get_vm_area(size, flags, caller, false);
}

// Needs the exact start address. The lock is dropped before returning, so the caller must make
// sure that the area is not freed while it uses the result.
vm_struct *find_vm_area(const void *addr)
{
    unsigned long fl;
    spin_lock_irqsave(&vmap_lock, fl);
    vmap_area *va = find_busy((unsigned long)addr);
    vm_struct *vm = va && va->va_start == (unsigned long)addr ? va->vm : nullptr;
    spin_unlock_irqrestore(&vmap_lock, fl);
    return vm;
}

// Detaches the descriptor and passes its ownership to the caller, which must free it. Returns null
// for an address that is not the start of a live area.
vm_struct *remove_vm_area(const void *addr)
{
    unsigned long fl;
    spin_lock_irqsave(&vmap_lock, fl);
    vmap_area *va = find_busy((unsigned long)addr);
    if (!va || va->va_start != (unsigned long)addr || !va->vm) {
        spin_unlock_irqrestore(&vmap_lock, fl);
        return nullptr;
    }
    vm_struct *vm = va->vm;
    // Clearing vm under the lock claims the area: a second removal of the same address finds null
    // and gives up. The area stays on the busy list, so its range cannot be reused while it is
    // being unmapped.
    va->vm = nullptr;
    spin_unlock_irqrestore(&vmap_lock, fl);
    // The entries go now, so that nothing reaches the pages through this
    // range once they are freed; only the TLB flush waits for the purge.
    arch_vunmap_range(va->va_start, va->va_end - va->va_start);
    // Must follow the unmapping: once the area is lazy, any purge may put its range on the free
    // list and free the record.
    free_vmap_area_lazy(va);
    return vm;
}

void vm_purge_lazy() { purge_lazy(); }

extern "C" void vfree(const void *addr)
{
    if (!addr)
        return;
    if ((unsigned long)addr & (PAGE_SIZE - 1)) {
        pr_err("Trying to vfree() bad address (%p)\n", addr);
        return;
    }
    vm_struct *vm = remove_vm_area(addr);
    if (!vm) {
        pr_err("Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }
    // Only vmalloc_common sets pages. An area made by vmap has none, so its pages are left alone
    // here.
    if (vm->pages) {
        for (unsigned int i = 0; i < vm->nr_pages; i++)
            if (vm->pages[i])
                __free_page(vm->pages[i]);
        if (vm->flags & VM_VPAGES)
            vfree(vm->pages);
        else
            kfree(vm->pages);
    }
    kfree(vm);
}

extern "C" void *__vmalloc(unsigned long size, gfp_t gfp) { return vmalloc_common(size, gfp, __builtin_return_address(0)); }
extern "C" void *vmalloc(unsigned long size) { return vmalloc_common(size, GFP_KERNEL, __builtin_return_address(0)); }
extern "C" void *vzalloc(unsigned long size) { return vmalloc_common(size, GFP_KERNEL | __GFP_ZERO, __builtin_return_address(0)); }
extern "C" void *vmalloc_node(unsigned long size, int) { return vmalloc_common(size, GFP_KERNEL, __builtin_return_address(0)); }
extern "C" void *vzalloc_node(unsigned long size, int) { return vmalloc_common(size, GFP_KERNEL | __GFP_ZERO, __builtin_return_address(0)); }
extern "C" void *vmalloc_32(unsigned long size) { return vmalloc_common(size, GFP_KERNEL, __builtin_return_address(0)); }
extern "C" void *vmalloc_no_huge(unsigned long size) { return vmalloc_common(size, GFP_KERNEL, __builtin_return_address(0)); }

static void *vmalloc_user_common(unsigned long size)
{
    void *p = vmalloc_common(size, GFP_KERNEL | __GFP_ZERO, __builtin_return_address(0));
    if (p) {
        // The address has not been returned to anyone yet, so the descriptor can be changed after
        // find_vm_area has dropped the lock.
        vm_struct *vm = find_vm_area(p);
        if (vm)
            vm->flags |= VM_USERMAP;
    }
    return p;
}
extern "C" void *vmalloc_user(unsigned long size) { return vmalloc_user_common(size); }
extern "C" void *vmalloc_32_user(unsigned long size) { return vmalloc_user_common(size); }

// The pages remain the caller's: the array is read only during this call and is not stored in the
// area, so vunmap releases the range and descriptor but no pages.
extern "C" void *vmap(page **pages, unsigned int count, unsigned long flags, unsigned int)
{
    if (!count || count > totalram_pages())
        return nullptr;
    vm_struct *area = __get_vm_area((unsigned long)count << PAGE_SHIFT, flags | VM_MAP, __builtin_return_address(0), false);
    if (!area)
        return nullptr;
    for (unsigned int i = 0; i < count; i++) {
        if (arch_vmap_page((unsigned long)area->addr + ((unsigned long)i << PAGE_SHIFT), page_to_phys(pages[i]), false)) {
            // Also correct after a partial run, since the unmapping covers the whole area and not
            // just the pages entered so far.
            vunmap(area->addr);
            return nullptr;
        }
    }
    return area->addr;
}

extern "C" void vunmap(const void *addr)
{
    if (!addr)
        return;
    vm_struct *vm = remove_vm_area(addr);
    if (!vm) {
        pr_err("Trying to vunmap() nonexistent vm area (%p)\n", addr);
        return;
    }
    kfree(vm);
}

// Small mappings of vm_map_ram come from the window like any other; they
// are shown as such in vmallocinfo.
extern "C" void *vm_map_ram(page **pages, unsigned int count, int)
{
    void *p = vmap(pages, count, VM_NO_GUARD | VM_MAP_RAM, 0);
    return p;
}

extern "C" void vm_unmap_ram(const void *mem, unsigned int) { vunmap(mem); }

// Works for any address within a vmalloc allocation: an offset of 0x1234 with 4 KiB pages gives
// index 1. An area from vmap stores no page array, so the result is null.
extern "C" page *vmalloc_to_page(const void *addr)
{
    unsigned long a = (unsigned long)addr;
    unsigned long fl;
    spin_lock_irqsave(&vmap_lock, fl);
    vmap_area *va = find_busy(a);
    page *p = nullptr;
    if (va && va->vm && va->vm->pages) {
        unsigned long idx = (a - va->va_start) >> PAGE_SHIFT;
        // The guard page lies inside the area but has no entry in the array; this check keeps it
        // from reading past the end.
        if (idx < va->vm->nr_pages)
            p = va->vm->pages[idx];
    }
    spin_unlock_irqrestore(&vmap_lock, fl);
    return p;
}

void *mm_hash_vmalloc(unsigned long size, bool zero)
{
    return vmalloc_common(size, GFP_ATOMIC | (zero ? __GFP_ZERO : 0), __builtin_return_address(0));
}

// Claims one given range instead of searching for one, and maps nothing. The range must lie wholly
// inside a single free range. Lazily freed ranges still count as taken, and no purge is tried, so
// a request over one returns -EBUSY.
int vmap_reserve_fixed(unsigned long start, unsigned long size, const void *caller)
{
    vmap_area *va = new_va(), *spare = new_va();
    vm_struct *vm = (vm_struct *)kzalloc(sizeof(vm_struct), GFP_KERNEL);
    if (!va || !spare || !vm) {
        kfree(va);
        kfree(spare);
        kfree(vm);
        return -ENOMEM;
    }
    unsigned long fl;
    spin_lock_irqsave(&vmap_lock, fl);
    for (vmap_area **pp = &free_list; *pp; pp = &(*pp)->next) {
        vmap_area *f = *pp;
        if (start < f->va_start || start + size > f->va_end)
            continue;
        if (start == f->va_start && start + size == f->va_end) {
            *pp = f->next;
            kfree(f);
            kfree(spare);
        } else if (start == f->va_start) {
            f->va_start = start + size;
            kfree(spare);
        } else if (start + size == f->va_end) {
            f->va_end = start;
            kfree(spare);
        } else {
            // The claimed range lies in the middle: the old record keeps the head and the spare
            // becomes the tail. In the other three cases the spare is not needed and is freed.
            spare->va_start = start + size;
            spare->va_end = f->va_end;
            spare->next = f->next;
            f->va_end = start;
            f->next = spare;
        }
        va->va_start = start;
        va->va_end = start + size;
        vm->addr = (void *)start;
        vm->size = size;
        vm->flags = VM_IOREMAP | VM_NO_GUARD;
        vm->caller = caller;
        va->vm = vm;
        insert_busy(va);
        spin_unlock_irqrestore(&vmap_lock, fl);
        return 0;
    }
    spin_unlock_irqrestore(&vmap_lock, fl);
    kfree(va);
    kfree(spare);
    kfree(vm);
    return -EBUSY;
}

// Returns the number of characters written, without the terminator. Output that does not fit in
// len is cut off, and a len of zero writes nothing. The lock is held for the whole walk, so the
// descriptors cannot be detached while they are printed.
size_t vmallocinfo_show(char *buf, size_t len)
{
    size_t n = 0;
    auto put = [&](const char *fmt, auto... args) {
        if (n < len)
            n += (size_t)KAVRO_PRINTFN(scnprintf)(buf + n, len - n, fmt, args...);
    };
    unsigned long fl;
    spin_lock_irqsave(&vmap_lock, fl);
    for (vmap_area *va = busy_list; va; va = va->next) {
        long sz = (long)(va->va_end - va->va_start);
        // A null vm covers areas that are between two steps: just allocated, or claimed by
        // remove_vm_area but not yet lazy.
        if (va->lazy || !va->vm) {
            put("0x%pK-0x%pK %7ld unpurged vm_area\n", (void *)va->va_start, (void *)va->va_end, sz);
            continue;
        }
        vm_struct *v = va->vm;
        if (v->flags & VM_MAP_RAM) {
            put("0x%pK-0x%pK %7ld vm_map_ram\n", (void *)va->va_start, (void *)va->va_end, sz);
            continue;
        }
        put("0x%pK-0x%pK %7ld", v->addr, (void *)((unsigned long)v->addr + v->size), (long)v->size);
        if (v->caller)
            put(" %pS", v->caller);
        if (v->nr_pages)
            put(" pages=%d", (int)v->nr_pages);
        if (v->phys_addr)
            put(" phys=%pa", &v->phys_addr);
        if (v->flags & VM_IOREMAP)
            put(" ioremap");
        if (v->flags & VM_ALLOC)
            put(" vmalloc");
        if (v->flags & VM_MAP)
            put(" vmap");
        if (v->flags & VM_DMA_COHERENT)
            put(" dma-coherent");
        if (v->flags & VM_VPAGES)
            put(" vpages");
        put("\n");
    }
    spin_unlock_irqrestore(&vmap_lock, fl);
    return n;
}

// Starts with the whole window as one free range. The slab allocator must already work, as the
// record comes from kzalloc; if that fails, the free list stays empty and every later allocation
// returns null.
void vmalloc_init()
{
    busy_list = nullptr;
    free_list = nullptr;
    lazy_pages = 0;
    vmap_area *va = new_va();
    if (!va)
        return;
    va->va_start = vmalloc_start;
    va->va_end = vmalloc_end;
    free_list = va;
}
