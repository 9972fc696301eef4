// The reverse map of anonymous pages. A process tree shares one anon_vma:
// every anonymous area of the tree links to it through a chain entry, and
// each of its pages records it in page->mapping (with the low bit set) and
// its linear index in page->index, so that the areas mapping a page can be
// found and their entries cleared.
#include <asm/pgtable.h>

#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/initcall.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/slab.h>

namespace {

kmem_cache *anon_vma_cachep;
kmem_cache *anon_vma_chain_cachep;

int anon_vma_init()
{
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0, SLAB_PANIC, nullptr);
    anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 0, SLAB_PANIC, nullptr);
    return 0;
}
core_initcall(anon_vma_init);

anon_vma *anon_vma_alloc()
{
    anon_vma *av = (anon_vma *)kmem_cache_zalloc(anon_vma_cachep, GFP_KERNEL);
    if (!av)
        return nullptr;
    av->root = av;
    __init_rwsem(&av->rwsem, "&anon_vma->rwsem", nullptr);
    INIT_LIST_HEAD(&av->chains);
    av->refcount = 1;
    return av;
}

void put_anon_vma(anon_vma *av)
{
    if (!__atomic_sub_fetch(&av->refcount, 1, __ATOMIC_ACQ_REL))
        kmem_cache_free(anon_vma_cachep, av);
}

// Links `vma` to `av` unless it got a link meanwhile (two first faults of
// one area run side by side under the read side of mmap_lock).
int link_vma(vm_area_struct *vma, anon_vma *av)
{
    anon_vma_chain *c = (anon_vma_chain *)kmem_cache_zalloc(anon_vma_chain_cachep, GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    c->vma = vma;
    c->av = av;
    mm_struct *mm = vma->vm_mm;
    down_write(&av->rwsem);
    spin_lock(&mm->page_table_lock);
    bool linked = vma->vma_anon != nullptr;
    if (!linked) {
        __atomic_add_fetch(&av->refcount, 1, __ATOMIC_RELAXED);
        list_add_tail(&c->same_anon_vma, &av->chains);
        list_add_tail(&c->same_vma, &vma->anon_vma_chain);
        __atomic_store_n(&vma->vma_anon, av, __ATOMIC_RELEASE);
    }
    spin_unlock(&mm->page_table_lock);
    up_write(&av->rwsem);
    if (linked)
        kmem_cache_free(anon_vma_chain_cachep, c);
    return 0;
}

} // namespace

extern "C" {

int anon_vma_prepare(vm_area_struct *vma)
{
    if (__atomic_load_n(&vma->vma_anon, __ATOMIC_ACQUIRE))
        return 0;
    mm_struct *mm = vma->vm_mm;
    // The areas of one address space share the tree's anon_vma; the first
    // one makes it (mmap_lock keeps two first faults of one process apart
    // only for readers, so the choice is made under the table lock).
    spin_lock(&mm->page_table_lock);
    anon_vma *av = mm->root_anon_vma;
    if (av)
        __atomic_add_fetch(&av->refcount, 1, __ATOMIC_RELAXED);
    spin_unlock(&mm->page_table_lock);
    if (!av) {
        anon_vma *n = anon_vma_alloc();
        if (!n)
            return -ENOMEM;
        spin_lock(&mm->page_table_lock);
        av = mm->root_anon_vma;
        if (!av) {
            mm->root_anon_vma = av = n;
            n = nullptr;
        }
        __atomic_add_fetch(&av->refcount, 1, __ATOMIC_RELAXED);
        spin_unlock(&mm->page_table_lock);
        if (n)
            put_anon_vma(n);
    }
    int err = link_vma(vma, av);
    put_anon_vma(av);
    return err;
}

int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src)
{
    if (!src->vma_anon || dst->vma_anon)
        return 0;
    return link_vma(dst, src->vma_anon);
}

int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma)
{
    int err = anon_vma_clone(vma, pvma);
    if (err)
        return err;
    mm_struct *mm = vma->vm_mm;
    if (vma->vma_anon && !mm->root_anon_vma) {
        mm->root_anon_vma = vma->vma_anon;
        __atomic_add_fetch(&vma->vma_anon->refcount, 1, __ATOMIC_RELAXED);
    }
    return 0;
}

void unlink_anon_vmas(vm_area_struct *vma)
{
    while (!list_empty(&vma->anon_vma_chain)) {
        anon_vma_chain *c = list_entry(vma->anon_vma_chain.next, anon_vma_chain, same_vma);
        list_del(&c->same_vma);
        down_write(&c->av->rwsem);
        list_del(&c->same_anon_vma);
        up_write(&c->av->rwsem);
        put_anon_vma(c->av);
        kmem_cache_free(anon_vma_chain_cachep, c);
    }
    vma->vma_anon = nullptr;
}

// The anon_vma reference of an address space (dropped with its record).
void mm_release_anon_vma(mm_struct *mm)
{
    if (mm->root_anon_vma)
        put_anon_vma(mm->root_anon_vma);
    mm->root_anon_vma = nullptr;
}

// Clears every entry that maps the anonymous page `p`, moving the dirty
// state to the page; the number of entries cleared.
int try_to_unmap_anon(struct page *p)
{
    unsigned long m = (unsigned long)p->mapping;
    if (!(m & PAGE_MAPPING_ANON))
        return 0;
    anon_vma *av = (anon_vma *)(m & ~PAGE_MAPPING_ANON);
    int n = 0;
    down_read(&av->rwsem);
    for (list_head *it = av->chains.next; it != &av->chains; it = it->next) {
        vm_area_struct *v = list_entry(it, anon_vma_chain, same_anon_vma)->vma;
        if (p->index < v->vm_pgoff)
            continue;
        unsigned long addr = v->vm_start + ((p->index - v->vm_pgoff) << PAGE_SHIFT);
        if (addr < v->vm_start || addr >= v->vm_end)
            continue;
        mm_struct *mm = v->vm_mm;
        u64 *ptep = pte_offset(mm, addr, false);
        if (!ptep)
            continue;
        spin_lock(&mm->page_table_lock);
        u64 e = *ptep;
        if (pte_present(e) && pte_phys(e) == page_to_phys(p)) {
            set_pte(ptep, 0);
            flush_tlb_page(mm, addr);
            if (e & PTE_SW_DIRTY)
                p->flags |= PG_dirty;
            __atomic_sub_fetch(&p->_mapcount, 1, __ATOMIC_RELAXED);
            put_page(p);
            n++;
        }
        spin_unlock(&mm->page_table_lock);
    }
    up_read(&av->rwsem);
    return n;
}

} // extern "C"
