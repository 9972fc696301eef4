// DMA pools: each pool page is one coherent allocation cut into equal
// blocks; a free block holds the offset of the next free one. Blocks never
// cross the pool's boundary.
#include <kavro/dmapool.h>

#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

// The bookkeeping of one coherent allocation, kept outside it. Inside the allocation only free
// blocks carry pool data: their first four bytes hold the offset of the next free block.
struct dma_page {
    list_head page_list;
    void *vaddr;
    dma_addr_t dma;
    unsigned int in_use;
    unsigned int offset;   // first free block; allocation when none
};

// lock covers page_list and the free chain and counters of each page on it. pools links the pool
// into all_pools and is covered by pools_lock instead.
struct dma_pool {
    list_head page_list;
    spinlock_t lock;
    size_t size;
    device_dma *dev;
    size_t allocation;
    size_t boundary;
    char name[32];
    list_head pools;    // all pools, for the per-device report
};

static LIST_HEAD(all_pools);
static DEFINE_SPINLOCK(pools_lock);

// Starts a log line that the caller finishes with KERN_CONT. A pool without a device gets no
// prefix.
static void pool_prefix(const dma_pool *pool)
{
    if (pool->dev)
        printk(KERN_ERR "%s %s: ", pool->dev->driver_name, pool->dev->dev_name);
}

dma_pool *dma_pool_create(const char *name, device_dma *dev, size_t size, size_t align, size_t boundary)
{
    if (!align)
        align = 1;
    else if (align & (align - 1))
        return nullptr;
    if (!size)
        return nullptr;
    // A free block must have room for the four-byte offset of the next one.
    if (size < 4)
        size = 4;
    // Rounds up to the alignment, which was checked to be a power of two: size 20 with align 16
    // gives (20 + 15) & ~15 = 32.
    size = (size + align - 1) & ~(align - 1);
    size_t allocation = size > PAGE_SIZE ? size : PAGE_SIZE;
    if (!boundary)
        boundary = allocation;
    else if ((boundary < size) || (boundary & (boundary - 1)))
        return nullptr;
    dma_pool *p = (dma_pool *)kzalloc(sizeof(dma_pool), GFP_KERNEL);
    if (!p)
        return nullptr;
    // The structure was zeroed and at most 31 characters are copied, so the name stays terminated.
    strncpy(p->name, name, sizeof p->name - 1);
    INIT_LIST_HEAD(&p->page_list);
    spin_lock_init(&p->lock);
    p->size = size;
    p->dev = dev;
    p->allocation = allocation;
    p->boundary = boundary;
    spin_lock(&pools_lock);
    list_add_tail(&p->pools, &all_pools);
    spin_unlock(&pools_lock);
    return p;
}

static void pool_initialise_page(dma_pool *pool, dma_page *page)
{
    unsigned int offset = 0;
    unsigned int next_boundary = (unsigned int)pool->boundary;
    do {
        unsigned int next = offset + (unsigned int)pool->size;
        // A block that would cross the boundary moves up to it. With size 96 and boundary 256 the
        // chain runs 0, 96, 256, 352, 512: after 96 comes 192, but 192 + 96 = 288 exceeds 256. The
        // bytes from 192 to 255 are never handed out.
        if (next + pool->size > next_boundary) {
            next = next_boundary;
            next_boundary += (unsigned int)pool->boundary;
        }
        *(unsigned int *)((char *)page->vaddr + offset) = next;
        offset = next;
    } while (offset < pool->allocation);
}

static dma_page *pool_alloc_page(dma_pool *pool, gfp_t mem_flags)
{
    // Zeroing is left to dma_pool_alloc, which clears just the block it returns. Clearing the
    // whole allocation here would be undone in part by the chain written into it.
    dma_page *page = (dma_page *)kmalloc(sizeof(dma_page), mem_flags & ~__GFP_ZERO);
    if (!page)
        return nullptr;
    page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags & ~__GFP_ZERO);
    if (!page->vaddr) {
        kfree(page);
        return nullptr;
    }
    pool_initialise_page(pool, page);
    page->in_use = 0;
    page->offset = 0;
    return page;
}

void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    dma_page *page = nullptr, *it;
    list_for_each_entry(it, &pool->page_list, page_list) {
        if (it->offset < pool->allocation) {
            page = it;
            break;
        }
    }
    if (!page) {
        // The lock is dropped because getting a new page may sleep. Two callers can both find no
        // free block and each add a page; the surplus blocks simply serve later requests.
        spin_unlock_irqrestore(&pool->lock, flags);
        page = pool_alloc_page(pool, mem_flags);
        if (!page)
            return nullptr;
        spin_lock_irqsave(&pool->lock, flags);
        // Nobody else could see the page before this, so its first block is still free and is
        // taken below without another search.
        list_add(&page->page_list, &pool->page_list);
    }
    page->in_use++;
    unsigned int offset = page->offset;
    // The link must be read before the block is handed out, since the caller may overwrite it.
    page->offset = *(unsigned int *)((char *)page->vaddr + offset);
    void *retval = (char *)page->vaddr + offset;
    *handle = page->dma + offset;
    spin_unlock_irqrestore(&pool->lock, flags);
    // Done after unlocking: the block is off the chain and belongs to this caller alone.
    if (mem_flags & __GFP_ZERO)
        memset(retval, 0, pool->size);
    return retval;
}

static dma_page *pool_find_page(dma_pool *pool, dma_addr_t dma)
{
    dma_page *page;
    list_for_each_entry(page, &pool->page_list, page_list) {
        // The addresses are unsigned, so without this test the subtraction below would wrap. The
        // caller holds the pool's lock.
        if (dma < page->dma)
            continue;
        if (dma - page->dma < pool->allocation)
            return page;
    }
    return nullptr;
}

// The bus address selects the page, and vaddr must then lie at the same offset in it. A rejected
// free is logged and leaves the pool unchanged.
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma)
{
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    dma_page *page = pool_find_page(pool, dma);
    if (!page) {
        spin_unlock_irqrestore(&pool->lock, flags);
        pool_prefix(pool);
        printk(KERN_CONT "%s %s, %p/%pad (bad dma)\n", "dma_pool_free", pool->name, vaddr, &dma);
        return;
    }
    unsigned int offset = (unsigned int)((char *)vaddr - (char *)page->vaddr);
    if ((dma - page->dma) != offset || offset >= pool->allocation || offset % pool->size > pool->boundary) {
        spin_unlock_irqrestore(&pool->lock, flags);
        pool_prefix(pool);
        printk(KERN_CONT "%s %s, %p (bad vaddr)/%pad\n", "dma_pool_free", pool->name, vaddr, &dma);
        return;
    }
    // A block already on the free chain is a double free: refuse it.
    for (unsigned int chain = page->offset; chain < pool->allocation;
         chain = *(unsigned int *)((char *)page->vaddr + chain)) {
        // The walk costs one step per free block of the page and runs with the lock held and
        // interrupts off.
        if (chain == offset) {
            spin_unlock_irqrestore(&pool->lock, flags);
            pool_prefix(pool);
            printk(KERN_CONT "%s %s, dma %pad already free\n", "dma_pool_free", pool->name, &dma);
            return;
        }
    }
    page->in_use--;
    *(unsigned int *)vaddr = page->offset;
    // The freed block becomes the page's next one to go out. A page whose count drops to zero
    // stays in the pool until dma_pool_destroy.
    page->offset = offset;
    spin_unlock_irqrestore(&pool->lock, flags);
}

void dma_pool_destroy(dma_pool *pool)
{
    if (!pool)
        return;
    // Leaving the global list first keeps dma_pools_show from reaching a pool that is being taken
    // apart. The pool's own lock is not taken, so nobody may still be allocating or freeing here.
    spin_lock(&pools_lock);
    list_del(&pool->pools);
    spin_unlock(&pools_lock);
    dma_page *page, *tmp;
    list_for_each_entry_safe(page, tmp, &pool->page_list, page_list) {
        list_del(&page->page_list);
        if (page->in_use) {
            // Blocks are still with the device: the page must not be
            // reused, so it is left allocated.
            pool_prefix(pool);
            printk(KERN_CONT "%s %s, %p busy\n", "dma_pool_destroy", pool->name, page->vaddr);
            kfree(page);
            continue;
        }
        dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
        kfree(page);
    }
    kfree(pool);
}

void dma_pool_get_stats(dma_pool *pool, dma_pool_stats *st)
{
    unsigned long flags;
    st->name = pool->name;
    st->in_use = 0;
    st->pages = 0;
    spin_lock_irqsave(&pool->lock, flags);
    dma_page *page;
    list_for_each_entry(page, &pool->page_list, page_list) {
        st->pages++;
        st->in_use += page->in_use;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    // Blocks per page, counted per boundary section: 4096 / 256 = 16 sections of 256 / 96 = 2
    // blocks make 32. The name set above points into the pool and is valid only as long as the
    // pool is.
    size_t per_page = (pool->allocation / pool->boundary) * (pool->boundary / pool->size);
    st->total = per_page * st->pages;
    st->size = pool->size;
}

size_t dma_pools_show(device_dma *dev, char *buf, size_t len)
{
    size_t n = (size_t)KAVRO_PRINTFN(scnprintf)(buf, len, "poolinfo - 0.1\n");
    spin_lock(&pools_lock);
    dma_pool *pool;
    list_for_each_entry(pool, &all_pools, pools) {
        if (pool->dev != dev)
            continue;
        dma_pool_stats st;
        // Takes the pool's lock inside pools_lock; code needing both must keep this order.
        dma_pool_get_stats(pool, &st);
        if (n < len)
            n += (size_t)KAVRO_PRINTFN(scnprintf)(buf + n, len - n, "%-16s %4u %4zu %4zu %2u\n", st.name,
                                                   st.in_use, st.total, st.size, st.pages);
    }
    spin_unlock(&pools_lock);
    return n;
}
