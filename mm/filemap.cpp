// The page cache: each mapping's pages in its xarray, page locking with the
// hashed wait table, the buffered read and write paths, truncation and the
// generic operations of file mappings.
#include <kavro/err.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/wait.h>

// How many failed attempts a sleeper in sleep_on_page makes before it asks for the lock to be
// handed over. With 5, the fifth failure sets the request; the attempt made before going to sleep
// is not counted.
int sysctl_page_lock_unfairness = 5;

// The mapping operations keep their slot order.
#define AOPS_SLOT(name, n) static_assert(offsetof(address_space_ops_table, name) == (n) * sizeof(void *), #name)
// A slot that moves in the table stops the build here, so code that relies on the slot numbers
// cannot silently call the wrong operation.
AOPS_SLOT(writepage, 0);
AOPS_SLOT(readpage, 1);
AOPS_SLOT(writepages, 2);
AOPS_SLOT(set_page_dirty, 3);
AOPS_SLOT(readpages, 4);
AOPS_SLOT(readahead, 5);
AOPS_SLOT(write_begin, 6);
AOPS_SLOT(write_end, 7);
AOPS_SLOT(bmap, 8);
AOPS_SLOT(invalidatepage, 9);
AOPS_SLOT(releasepage, 10);
AOPS_SLOT(freepage, 11);
AOPS_SLOT(direct_IO, 12);
AOPS_SLOT(migratepage, 13);
AOPS_SLOT(isolate_page, 14);
AOPS_SLOT(putback_page, 15);
AOPS_SLOT(launder_page, 16);
AOPS_SLOT(is_partially_uptodate, 17);
AOPS_SLOT(is_dirty_writeback, 18);
AOPS_SLOT(error_remove_page, 19);
AOPS_SLOT(swap_activate, 20);
AOPS_SLOT(swap_deactivate, 21);
// Catches an operation appended after the last slot, which the offset checks alone would let
// through.
static_assert(sizeof(address_space_ops_table) == 22 * sizeof(void *));
#undef AOPS_SLOT

namespace {

// ---------------------------------------------------------------------------
// The page wait table: 256 queues hashed by page address.

#define PAGE_WAIT_TABLE_BITS 8
#define PAGE_WAIT_TABLE_SIZE (1u << PAGE_WAIT_TABLE_BITS)

} // namespace

// Each entry's list head points at itself.
#define PW1(n) __WAIT_QUEUE_HEAD_INITIALIZER(page_wait_table[n])
// The macros nest by fours, so the four PW64 below cover 4 * 64 = 256 entries. A change of
// PAGE_WAIT_TABLE_BITS needs a matching change there, or the remaining queues would have null list
// heads.
#define PW4(n) PW1(n), PW1(n + 1), PW1(n + 2), PW1(n + 3)
#define PW16(n) PW4(n), PW4(n + 4), PW4(n + 8), PW4(n + 12)
#define PW64(n) PW16(n), PW16(n + 16), PW16(n + 32), PW16(n + 48)
static wait_queue_head page_wait_table[PAGE_WAIT_TABLE_SIZE] = {PW64(0), PW64(64), PW64(128), PW64(192)};
#undef PW1
#undef PW4
#undef PW16
#undef PW64

namespace {

// Multiplies the shifted address and takes the top 8 of the low 32 bits, giving an index from 0 to
// 255. Different pages can share a queue, so walkers must compare each waiter's pg before acting
// on it.
wait_queue_head *page_waitqueue(const page *pg)
{
    unsigned long h = ((unsigned long)(uintptr_t)pg >> 4) * 0x9e370001ul;
    return &page_wait_table[(u32)h >> (32 - PAGE_WAIT_TABLE_BITS)];
}

// A task sleeping on a page: for the lock (then possibly asking for it to
// be handed over) or only until it is unlocked.
struct page_waiter {
    // The whole structure lives on the sleeper's stack. It stays valid for an unlocker because the
    // sleeper must take the queue lock once more before it can leave sleep_on_page.
    wait_queue_entry wait;
    page *pg;
    bool wants_lock;
    bool handoff;  // ask the unlocker to pass the lock on
    // Written under the queue lock. Once it is set the sleeper owns the page lock, although it
    // never set the bit itself.
    bool granted;  // the unlocker did
};

// Valid for each entry of the table, because sleep_on_page is the one place that queues here and
// it queues page_waiters.
page_waiter *waiter_of(wait_queue_entry *e) { return container_of(e, page_waiter, wait); }

// Unlinks before waking. The emptied entry tells the loop in sleep_on_page to queue again if the
// task finds the page still locked.
void wake_waiter(page_waiter *w)
{
    list_del_init(&w->wait.entry);
    default_wake_function(&w->wait, TASK_NORMAL, 0, nullptr);
}

// Under the queue lock: wakes the waiters of pg (all of those that only
// wait, and the first that wants the lock); clears PG_waiters when none is
// left.
void wake_page_waiters_locked(wait_queue_head *q, page *pg)
{
    wait_queue_entry *e, *n;
    bool locker_woken = false, left = false;
    list_for_each_entry_safe(e, n, &q->head, entry) {
        page_waiter *w = waiter_of(e);
        if (w->pg != pg)
            continue;
        if (w->wants_lock) {
            // Only one task can win the lock, so waking more lockers would just send them back to
            // sleep. Those passed over keep PG_waiters set, which brings the next unlock_page back
            // here.
            if (locker_woken) {
                left = true;
                continue;
            }
            locker_woken = true;
        }
        wake_waiter(w);
    }
    if (!left)
        page_clear(pg, PG_waiters);
}

// Under the queue lock: whether other tasks still wait on pg.
bool page_has_waiters_locked(wait_queue_head *q, const page *pg)
{
    wait_queue_entry *e;
    list_for_each_entry(e, &q->head, entry)
        if (waiter_of(e)->pg == pg)
            return true;
    return false;
}

// Sleeps until the page is unlocked or, with lock set, until this task owns its lock. Returns 0,
// or -EINTR when a fatal signal ends a sleep whose state has TASK_WAKEKILL. Testing and queueing
// happen under the queue lock on each round, so an unlock cannot slip between them.
int sleep_on_page(page *pg, bool lock, unsigned int state)
{
    wait_queue_head *q = page_waitqueue(pg);
    page_waiter w = {};
    w.wait.flags = lock ? WQ_FLAG_EXCLUSIVE : 0;
    w.wait.private_ = current;
    w.wait.func = default_wake_function;
    INIT_LIST_HEAD(&w.wait.entry);
    w.pg = pg;
    w.wants_lock = lock;
    int failed = 0, ret = 0;
    for (;;) {
        unsigned long irqf;
        spin_lock_irqsave(&q->lock, irqf);
        // Comes before the queueing below: a granted waiter was already unlinked and must not be
        // queued again. PG_locked is still set at this point and now stands for this task.
        if (__atomic_load_n(&w.granted, __ATOMIC_ACQUIRE)) {
            spin_unlock_irqrestore(&q->lock, irqf);
            break;
        }
        // Woken waiters were unlinked and go to the tail again. One that woke for another reason
        // is still linked and keeps its place.
        if (list_empty(&w.wait.entry))
            list_add_tail(&w.wait.entry, &q->head);
        // Set before the test: an unlock that does not see it has
        // already cleared the lock bit, which the test then sees.
        page_set(pg, PG_waiters);
        // The state is set before the page is tested, so a wakeup arriving between the test and
        // schedule() makes the task runnable again and is not lost.
        set_current_state(state);
        bool done = lock ? trylock_page(pg) : !PageLocked(pg);
        // Looked at only when the page could not be had, so a task that gets the lock reports
        // success even with a fatal signal pending.
        bool killed = !done && (state & TASK_WAKEKILL) && fatal_signal_pending(current);
        if (done || killed) {
            list_del_init(&w.wait.entry);
            // The queue may hold waiters of other pages, so an empty list is not the question; the
            // flag goes only when none waits on this page.
            if (!page_has_waiters_locked(q, pg))
                page_clear(pg, PG_waiters);
            spin_unlock_irqrestore(&q->lock, irqf);
            ret = done ? 0 : -EINTR;
            break;
        }
        if (lock && ++failed >= sysctl_page_lock_unfairness)
            w.handoff = true;
        spin_unlock_irqrestore(&q->lock, irqf);
        schedule();
    }
    // Leaving through a successful test skips schedule(), with the state still set to sleeping.
    __set_current_state(TASK_RUNNING);
    return ret;
}

} // namespace

extern "C" {

// May sleep. The result can be ignored, because -EINTR needs a state with TASK_WAKEKILL.
void lock_page(page *pg)
{
    if (!trylock_page(pg))
        sleep_on_page(pg, true, TASK_UNINTERRUPTIBLE);
}

// Returns 0 with the lock held, or -EINTR without it. The caller's page reference is untouched in
// both cases.
int lock_page_killable(page *pg)
{
    if (trylock_page(pg))
        return 0;
    return sleep_on_page(pg, true, TASK_KILLABLE);
}

// On return the page was unlocked at some moment, but another task may have locked it since.
// Callers that need it to stay unchanged must take the lock.
void wait_on_page_locked(page *pg)
{
    if (PageLocked(pg))
        sleep_on_page(pg, false, TASK_UNINTERRUPTIBLE);
}

// Releases the page lock. Without waiters a single atomic operation does it; otherwise the queue
// lock is taken, and the lock is either passed directly to a waiter that asked for it or cleared
// with wakeups.
void unlock_page(page *pg)
{
    if (!page_test(pg, PG_waiters)) {
        // The old flags come from the same atomic step that clears the lock, so a PG_waiters set
        // after the test above is still noticed.
        unsigned long old = __atomic_fetch_and(&pg->flags, ~(unsigned long)PG_locked, __ATOMIC_RELEASE);
        if (!(old & PG_waiters))
            return;
        // A waiter came between: it is queued now.
        wait_queue_head *q = page_waitqueue(pg);
        unsigned long irqf;
        spin_lock_irqsave(&q->lock, irqf);
        wake_page_waiters_locked(q, pg);
        spin_unlock_irqrestore(&q->lock, irqf);
        return;
    }
    wait_queue_head *q = page_waitqueue(pg);
    unsigned long irqf;
    spin_lock_irqsave(&q->lock, irqf);
    // A waiter that has failed often enough takes the lock as it is.
    wait_queue_entry *e;
    list_for_each_entry(e, &q->head, entry) {
        page_waiter *w = waiter_of(e);
        // Only a waiter for the lock can be given it. Tasks that merely wait for the unlock sleep
        // on, because the page stays locked for the new owner.
        if (w->pg == pg && w->wants_lock && w->handoff) {
            list_del_init(&w->wait.entry);
            // PG_locked is deliberately left set, so no trylock_page can get in between the two
            // owners. The release pairs with the acquire load in sleep_on_page and makes the old
            // owner's writes visible.
            __atomic_store_n(&w->granted, true, __ATOMIC_RELEASE);
            default_wake_function(&w->wait, TASK_NORMAL, 0, nullptr);
            if (!page_has_waiters_locked(q, pg))
                page_clear(pg, PG_waiters);
            spin_unlock_irqrestore(&q->lock, irqf);
            return;
        }
    }
    // Cleared with the queue lock held: a sleeper is either already queued and woken below, or
    // tests afterwards and finds the bit clear.
    page_clear(pg, PG_locked);
    wake_page_waiters_locked(q, pg);
    spin_unlock_irqrestore(&q->lock, irqf);
}

// A snapshot, since tasks may come and go as soon as the queue lock is dropped. It includes both
// lockers and plain waiters.
unsigned int page_waiters_count(page *pg)
{
    wait_queue_head *q = page_waitqueue(pg);
    unsigned int n = 0;
    unsigned long irqf;
    spin_lock_irqsave(&q->lock, irqf);
    wait_queue_entry *e;
    list_for_each_entry(e, &q->head, entry)
        if (waiter_of(e)->pg == pg)
            n++;
    spin_unlock_irqrestore(&q->lock, irqf);
    return n;
}

// ---------------------------------------------------------------------------
// Lookup, insertion and removal.

void address_space_init(address_space *m, inode *host)
{
    m->host = host;
    xa_init(&m->i_pages);
    // With no operations set, reads through filemap_read_page fail with -EIO,
    // generic_perform_write with -EINVAL and generic_file_mmap with -ENOEXEC.
    m->a_ops = nullptr;
    m->nrpages = 0;
    m->nrexceptional = 0;
    m->wb_err = 0;
    // The mapping's allocation mask shares this word with its other flags, hence the masking.
    m->flags = GFP_HIGHUSER_MOVABLE & AS_GFP_MASK;
    INIT_LIST_HEAD(&m->private_list);
    m->private_data = nullptr;
}

page *page_cache_alloc(address_space *mapping) { return alloc_page(mapping_gfp_mask(mapping)); }

} // extern "C"

namespace {

// The entry at index with a reference when it is a page. Under the tree's
// lock: a page in the tree holds the mapping's reference, so it cannot go
// before ours is taken (the tree frees its nodes at once, which rules out
// lock-free walks that a concurrent removal could pull nodes from under).
void *find_get_entry(address_space *mapping, unsigned long index)
{
    xa_lock(&mapping->i_pages);
    void *e = xa_load(&mapping->i_pages, index);
    // A value entry is a shadow and not a pointer, so it is returned without a reference. Callers
    // must test xa_is_value before using the result as a page.
    if (e && !xa_is_value(e))
        get_page((page *)e);
    xa_unlock(&mapping->i_pages);
    return e;
}

void page_cache_bad_page(page *pg, const char *reason)
{
    pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, page_to_pfn(pg));
    pr_alert("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx\n", (void *)pg, page_ref_count(pg),
             pg->_mapcount + 1, pg->mapping, pg->index);
    pr_alert("page dumped because: %s\n", reason);
}

} // namespace

extern "C" {

// Puts a page that nobody else uses yet into the mapping. On success it is locked and the mapping
// holds a reference of its own; on failure lock, reference and mapping pointer are undone. The
// caller's reference remains in both cases.
int add_to_page_cache_locked(page *pg, address_space *mapping, unsigned long index, gfp_t gfp)
{
    page_set(pg, PG_locked);
    get_page(pg);
    // Mapping and index are filled in before the store, because a lookup can find the page as soon
    // as the tree lock is dropped.
    pg->mapping = mapping;
    pg->index = index;
    XA_STATE(xas, &mapping->i_pages, index);
    do {
        xas_lock(&xas);
        // A real page at this index wins and the new one is refused with -EEXIST. Callers take
        // that as a lost race and look the index up again.
        void *old = xas_load(&xas);
        if (old && !xa_is_value(old)) {
            xas_set_err(&xas, -EEXIST);
        } else {
            xas_store(&xas, pg);
            if (!xas_error(&xas)) {
                // A shadow entry gives way (no working-set accounting yet).
                if (old)
                    mapping->nrexceptional--;
                mapping->nrpages++;
            }
        }
        // Memory for tree nodes is obtained in the loop condition, outside the lock, and the whole
        // attempt is repeated, as the slot may have been filled meanwhile. The nodes are kernel
        // data, so highmem and movable are masked out of gfp.
        xas_unlock(&xas);
    } while (xas_nomem(&xas, gfp & ~(gfp_t)(__GFP_HIGHMEM | __GFP_MOVABLE)));
    int err = xas_error(&xas);
    if (err) {
        pg->mapping = nullptr;
        put_page(pg);
        page_clear(pg, PG_locked);
        // -EBUSY is folded into -EEXIST, so callers need to test for only one code before
        // retrying.
        return err == -EBUSY ? -EEXIST : err;
    }
    return 0;
}

int add_to_page_cache_lru(page *pg, address_space *mapping, unsigned long index, gfp_t gfp)
{
    // No LRU lists yet: the page is only in its mapping.
    return add_to_page_cache_locked(pg, mapping, index, gfp);
}

// Takes a page out of its mapping. The caller holds the page lock and a reference of its own,
// which it still needs to unlock the page afterwards. A page without a mapping is left alone.
void delete_from_page_cache(page *pg)
{
    address_space *mapping = page_mapping_of(pg);
    if (!mapping)
        return;
    if (page_mapped(pg))
        page_cache_bad_page(pg, "still mapped when deleted");
    xa_lock(&mapping->i_pages);
    __xa_erase(&mapping->i_pages, pg->index);
    mapping->nrpages--;
    xa_unlock(&mapping->i_pages);
    ClearPageDirty(pg);
    TestClearPageReadahead(pg);
    if (mapping->a_ops && mapping->a_ops->freepage)
        mapping->a_ops->freepage(pg);
    // Cleared after freepage, which can still look at the mapping. Tasks sleeping for the page
    // lock recognise a truncated page by this pointer once they get the lock.
    pg->mapping = nullptr;
    // Drops the reference that add_to_page_cache_locked took for the mapping.
    put_page(pg);
}

// The common lookup behind the find and grab helpers. Returns the page with a reference, locked if
// FGP_LOCK is given, or null when it is absent, cannot be allocated, or is locked by another task
// under FGP_NOWAIT. A page created here is not up to date.
page *pagecache_get_page(address_space *mapping, unsigned long index, unsigned int fgp, gfp_t gfp)
{
    for (;;) {
        page *pg = (page *)find_get_entry(mapping, index);
        // A shadow entry counts as no page. With FGP_CREAT the insertion below then replaces it.
        if (xa_is_value(pg))
            pg = nullptr;
        if (pg) {
            if (fgp & FGP_LOCK) {
                if (fgp & FGP_NOWAIT) {
                    if (!trylock_page(pg)) {
                        put_page(pg);
                        return nullptr;
                    }
                } else {
                    lock_page(pg);
                }
                // The reference keeps the page's memory but not its place in the mapping, so
                // membership is checked again under the lock and a lost page means a new lookup.
                if (pg->mapping != mapping) { // truncated while we slept
                    unlock_page(pg);
                    put_page(pg);
                    continue;
                }
            }
            if (fgp & FGP_ACCESSED)
                page_set(pg, PG_referenced);
            return pg;
        }
        if (!(fgp & FGP_CREAT))
            return nullptr;
        // Takes __GFP_FS away, so that the allocation does not re-enter the file system.
        if (fgp & FGP_NOFS)
            gfp &= ~__GFP_FS;
        pg = alloc_page(gfp);
        if (!pg)
            return nullptr;
        if (fgp & FGP_ACCESSED)
            page_set(pg, PG_referenced);
        int err = add_to_page_cache_lru(pg, mapping, index, gfp);
        // On failure this frees the new page. On success the count goes from 2 to 1 and back to 2
        // below; the page lock is still held, and truncation needs that lock, so the mapping's
        // reference cannot vanish in between.
        put_page(pg); // the mapping holds it now; the caller's is below
        if (err == -EEXIST)
            continue;
        if (err)
            return nullptr;
        get_page(pg);
        if (!(fgp & FGP_LOCK))
            unlock_page(pg);
        return pg;
    }
}

page *find_get_page(address_space *mapping, unsigned long index) { return pagecache_get_page(mapping, index, 0, 0); }

page *find_lock_page(address_space *mapping, unsigned long index)
{
    return pagecache_get_page(mapping, index, FGP_LOCK, 0);
}

// The page comes back locked and referenced, or null without memory. It may be new, so its
// contents count only if it is up to date.
page *find_or_create_page(address_space *mapping, unsigned long index, gfp_t gfp)
{
    return pagecache_get_page(mapping, index, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, gfp);
}

page *grab_cache_page_write_begin(address_space *mapping, unsigned long index, unsigned int flags)
{
    unsigned int fgp = FGP_LOCK | FGP_WRITE | FGP_CREAT;
    if (flags & FGP_NOFS)
        fgp |= FGP_NOFS;
    return pagecache_get_page(mapping, index, fgp, mapping_gfp_mask(mapping));
}

} // extern "C"

namespace {

// Up to nr_pages pages of [*start, end] that pass `filter` (XA_PRESENT or a
// tag), each with a reference; *start moves past the last one (past end
// when there is none).
unsigned int find_pages_filtered(address_space *mapping, unsigned long *start, unsigned long end, xa_mark_t filter,
                                 unsigned int nr_pages, page **pages)
{
    // The tree lock is taken afresh for each entry, so the result is no snapshot: pages can be
    // added or removed during the walk. Callers lock each page and compare its mapping before
    // changing it.
    unsigned int n = 0;
    unsigned long index = *start;
    while (n < nr_pages && index <= end) {
        xa_lock(&mapping->i_pages);
        void *e = xa_find(&mapping->i_pages, &index, end, filter);
        if (e && !xa_is_value(e)) {
            get_page((page *)e);
            pages[n++] = (page *)e;
        }
        xa_unlock(&mapping->i_pages);
        if (!e)
            break;
        // Stops before the increment, which would wrap to 0 when end is the highest index.
        if (index == end)
            break;
        index++;
    }
    // With pages at 3 and 7 and a range of 0 to 10, the first call returns both and moves *start
    // to 8; the next finds none and moves it to 11. At the highest index *start stays there, so
    // callers have to test for ~0ul themselves.
    unsigned long last = n ? pages[n - 1]->index : end;
    *start = last == ~0ul ? ~0ul : last + 1;
    return n;
}

} // namespace

extern "C" {

unsigned int find_get_pages_range(address_space *mapping, unsigned long *start, unsigned long end,
                                  unsigned int nr_pages, page **pages)
{
    return find_pages_filtered(mapping, start, end, XA_PRESENT, nr_pages, pages);
}

unsigned int find_get_pages_range_tag(address_space *mapping, unsigned long *start, unsigned long end,
                                      xa_mark_t tag, unsigned int nr_pages, page **pages)
{
    return find_pages_filtered(mapping, start, end, tag, nr_pages, pages);
}

// Drops the references and empties the vector for reuse. The lookups below overwrite pages and nr,
// so an earlier batch must be released first or its references are lost.
void pagevec_release(pagevec *pvec)
{
    for (unsigned int i = 0; i < pvec->nr; i++)
        put_page(pvec->pages[i]);
    pvec->nr = 0;
}

unsigned int pagevec_lookup_range(pagevec *pvec, address_space *mapping, unsigned long *start, unsigned long end)
{
    pvec->nr = (unsigned char)find_get_pages_range(mapping, start, end, PAGEVEC_SIZE, pvec->pages);
    return pvec->nr;
}

unsigned int pagevec_lookup_range_tag(pagevec *pvec, address_space *mapping, unsigned long *index,
                                      unsigned long end, xa_mark_t tag)
{
    pvec->nr = (unsigned char)find_get_pages_range_tag(mapping, index, end, tag, PAGEVEC_SIZE, pvec->pages);
    return pvec->nr;
}

// Takes a reference on the page behind each segment. A segment has to be exactly one aligned page;
// the first that is not ends the walk, and the return value says how many references the caller
// must drop.
long get_kernel_pages(const kvec *kiov, int nr_segs, int, page **pages)
{
    int seg = 0;
    for (; seg < nr_segs; seg++) {
        if (kiov[seg].iov_len != PAGE_SIZE || ((unsigned long)kiov[seg].iov_base & (PAGE_SIZE - 1)))
            break;
        pages[seg] = virt_to_page(kiov[seg].iov_base);
        get_page(pages[seg]);
    }
    return seg;
}

// Stops at the first hole or shadow entry, so pages[0..n) are the pages at start to start + n - 1,
// each with a reference.
unsigned int find_get_pages_contig(address_space *mapping, unsigned long start, unsigned int nr_pages, page **pages)
{
    unsigned int n = 0;
    for (; n < nr_pages; n++) {
        page *pg = (page *)find_get_entry(mapping, start + n);
        if (!pg || xa_is_value(pg))
            break;
        pages[n] = pg;
    }
    return n;
}

// Finds the first index without a page, counting shadow entries as gaps. With pages at 4, 5 and 6,
// index 4 and max_scan 8 give 7. No gap gives index + max_scan.
unsigned long page_cache_next_miss(address_space *mapping, unsigned long index, unsigned long max_scan)
{
    for (unsigned long i = 0; i < max_scan; i++) {
        xa_lock(&mapping->i_pages);
        void *e = xa_load(&mapping->i_pages, index + i);
        xa_unlock(&mapping->i_pages);
        if (!e || xa_is_value(e))
            return index + i;
        // The highest index has been looked at; going on would wrap around to 0.
        if (index + i == ~0ul)
            break;
    }
    return index + max_scan;
}

// ---------------------------------------------------------------------------
// Dirty state.

int __set_page_dirty_no_writeback(page *pg) { return !TestSetPageDirty(pg); }

// Returns 1 only to the caller that turned the page from clean to dirty. Besides the page flag it
// sets the dirty mark in the tree, by which tagged lookups find the page.
int __set_page_dirty_nobuffers(page *pg)
{
    if (TestSetPageDirty(pg))
        return 0;
    address_space *mapping = page_mapping_of(pg);
    if (mapping) {
        xa_lock(&mapping->i_pages);
        // Checked again under the tree lock: the page may have been truncated since the mapping
        // was read, and the mark would then land on an empty or foreign slot.
        if (pg->mapping == mapping)
            __xa_set_mark(&mapping->i_pages, pg->index, PAGECACHE_TAG_DIRTY);
        xa_unlock(&mapping->i_pages);
    }
    return 1;
}

int set_page_dirty(page *pg)
{
    address_space *mapping = page_mapping_of(pg);
    if (mapping && mapping->a_ops && mapping->a_ops->set_page_dirty)
        return mapping->a_ops->set_page_dirty(pg);
    return !TestSetPageDirty(pg);
}

// The counterpart of __set_page_dirty_nobuffers. It returns true only to the caller that cleared
// the flag, so two tasks cannot both take the page for writing from one dirtying.
bool clear_page_dirty_for_io(page *pg)
{
    address_space *mapping = page_mapping_of(pg);
    if (!TestClearPageDirty(pg))
        return false;
    if (mapping) {
        xa_lock(&mapping->i_pages);
        if (pg->mapping == mapping)
            __xa_clear_mark(&mapping->i_pages, pg->index, PAGECACHE_TAG_DIRTY);
        xa_unlock(&mapping->i_pages);
    }
    return true;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Reading.

namespace {

// Reads a locked page that is not up to date and waits for the read.
int filemap_read_page(file *filp, address_space *mapping, page *pg)
{
    // The caller passes a locked page. Without a readpage operation it is unlocked here; otherwise
    // unlocking is the operation's duty, also when it fails. The caller's reference is kept in
    // each case.
    if (!mapping->a_ops || !mapping->a_ops->readpage) {
        unlock_page(pg);
        return -EIO;
    }
    ClearPageError(pg);
    int err = mapping->a_ops->readpage(filp, pg);
    if (err)
        return err;
    // readpage may only have started the transfer. The unlock marks its end, and the up-to-date
    // flag tells whether it worked.
    wait_on_page_locked(pg);
    return PageUptodate(pg) ? 0 : -EIO;
}

// A cached, up-to-date page at index with a reference, reading it (after
// read-ahead) when needed; or an ERR_PTR.
page *filemap_get_read_page(file *filp, address_space *mapping, file_ra_state *ra, unsigned long index,
                            unsigned long last_index)
{
    // Each pass starts with a fresh lookup, because a page can be truncated, or inserted by
    // another task, whenever this one sleeps. The page finally returned is unlocked, so only the
    // reference protects it.
    for (;;) {
        page *pg = find_get_page(mapping, index);
        if (!pg) {
            page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
            pg = find_get_page(mapping, index);
        }
        if (!pg) {
            // Nothing read it ahead (no window): this page alone.
            pg = page_cache_alloc(mapping);
            if (!pg)
                return (page *)ERR_PTR(-ENOMEM);
            int err = add_to_page_cache_lru(pg, mapping, index, mapping_gfp_mask(mapping));
            if (err) {
                put_page(pg);
                // Another task inserted a page first; the next pass finds that one.
                if (err == -EEXIST)
                    continue;
                return (page *)ERR_PTR(err);
            }
            err = filemap_read_page(filp, mapping, pg);
            if (err) {
                put_page(pg);
                return (page *)ERR_PTR(err);
            }
            return pg;
        }
        // The marked page signals that the reader is nearing the end of the data read ahead, so
        // the next window is started while this one is still being used.
        if (PageReadahead(pg))
            page_cache_async_readahead(mapping, ra, filp, pg, index, last_index - index);
        if (PageUptodate(pg))
            return pg;
        // Being read, or a read failed: wait for the lock, then try once.
        if (lock_page_killable(pg)) {
            put_page(pg);
            return (page *)ERR_PTR(-EINTR);
        }
        if (!pg->mapping) { // truncated
            unlock_page(pg);
            put_page(pg);
            continue;
        }
        // The task that held the lock may have completed the read, in which case reading again
        // would be wasted.
        if (PageUptodate(pg)) {
            unlock_page(pg);
            return pg;
        }
        int err = filemap_read_page(filp, mapping, pg);
        if (err) {
            put_page(pg);
            return (page *)ERR_PTR(err);
        }
        return pg;
    }
}

} // namespace

extern "C" {

// Copies page by page until the request is filled, the file ends or an error occurs. ki_pos moves
// by what was copied. An error is returned only when nothing was copied; otherwise the caller gets
// the shorter count.
ssize_t_k generic_file_read_iter(kiocb *iocb, iov_iter *iter)
{
    file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_mapping;
    inode *ino = mapping->host;
    file_ra_state *ra = &filp->f_ra;
    size_t count = iov_iter_count(iter);
    loff_t_k pos = iocb->ki_pos;
    if (!count)
        return 0;
    if (pos < 0)
        return -EINVAL;
    if (pos >= ino->i_sb->s_maxbytes)
        return 0;
    ssize_t_k done = 0;
    int error = 0;
    // The page after the last one wanted, used to size read-ahead. With 4096-byte pages, position
    // 5000 and count 10000 give (15000 + 4095) >> 12 = 4: the request touches pages 1 to 3.
    unsigned long last_index = (unsigned long)(((u64)pos + count + PAGE_SIZE - 1) >> PAGE_SHIFT);
    while (iov_iter_count(iter)) {
        loff_t_k isize = i_size_read(ino);
        if (pos >= isize)
            break;
        unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
        page *pg = filemap_get_read_page(filp, mapping, ra, index, last_index);
        if (IS_ERR(pg)) {
            error = (int)PTR_ERR(pg);
            break;
        }
        // The size again, now that the page is up to date: a truncation
        // may have run meanwhile.
        isize = i_size_read(ino);
        if (pos >= isize) {
            put_page(pg);
            break;
        }
        size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
        size_t nr = PAGE_SIZE - offset;
        // Cuts the copy at the end of the file, so the zeroed rest of the last page is not
        // returned as data.
        if ((u64)(isize - pos) < nr)
            nr = (size_t)(isize - pos);
        size_t copied = copy_to_iter((char *)page_address(pg) + offset, nr, iter);
        put_page(pg);
        pos += (loff_t_k)copied;
        done += (ssize_t_k)copied;
        ra->prev_pos = pos;
        // A short copy is either a fault or just the end of the request. In the second case
        // something was copied, so done is nonzero and this error is not returned.
        if (copied < nr) {
            error = -EFAULT;
            break;
        }
    }
    iocb->ki_pos = pos;
    return done ? done : error;
}

// Settles position and length before a write and returns the length, 0 for nothing to do, or an
// error. With IOCB_APPEND the position is the current size, so the caller must hold the inode lock
// until the write is done.
ssize_t_k generic_write_checks(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    inode *ino = filp->f_mapping->host;
    if (!iov_iter_count(from))
        return 0;
    if (iocb->ki_flags & IOCB_APPEND)
        iocb->ki_pos = i_size_read(ino);
    loff_t_k pos = iocb->ki_pos;
    if (pos < 0)
        return -EINVAL;
    loff_t_k limit = ino->i_sb->s_maxbytes;
    if (!(filp->f_flags & O_LARGEFILE) && limit > (loff_t_k)MAX_NON_LFS)
        limit = (loff_t_k)MAX_NON_LFS;
    if (pos >= limit)
        return -EFBIG;
    // A write that crosses the limit is shortened: limit 100, position 90 and 50 bytes leave 10.
    // One that starts at the limit has already failed.
    if ((u64)(limit - pos) < from->count)
        from->count = (size_t)(limit - pos);
    return (ssize_t_k)from->count;
}

// Writes page by page through write_begin and write_end. The body runs before the count is tested,
// so the iterator must not be empty. Returns the bytes written, or the error if the first step
// already failed.
ssize_t_k generic_perform_write(file *filp, iov_iter *i, loff_t_k pos)
{
    address_space *mapping = filp->f_mapping;
    const address_space_ops_table *a_ops = mapping->a_ops;
    inode *ino = mapping->host;
    ssize_t_k written = 0;
    int status = 0;
    if (!a_ops || !a_ops->write_begin || !a_ops->write_end)
        return -EINVAL;
    // A write starting past the old end leaves a gap. The rest of the old last page becomes part
    // of the file and is cleared first.
    loff_t_k old_size = i_size_read(ino);
    if (pos > old_size)
        pagecache_isize_extended(ino, old_size, pos);
    do {
        size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
        size_t bytes = PAGE_SIZE - offset;
        if (bytes > iov_iter_count(i))
            bytes = iov_iter_count(i);
        page *pg;
        void *fsdata = nullptr;
        // Hands back the page ready for the copy. In simple_write_begin it comes locked and
        // referenced, and the matching write_end unlocks and releases it.
        status = a_ops->write_begin(filp, mapping, pos, (unsigned int)bytes, 0, &pg, &fsdata);
        if (status < 0)
            break;
        size_t copied = copy_from_iter((char *)page_address(pg) + offset, bytes, i);
        status = a_ops->write_end(filp, mapping, pos, (unsigned int)bytes, (unsigned int)copied, pg, fsdata);
        if (status < 0)
            break;
        // No progress at all is taken as a fault on the user's buffer; without this exit the loop
        // would repeat the same step forever.
        if (status == 0) {
            status = -EFAULT;
            break;
        }
        pos += status;
        written += status;
    } while (iov_iter_count(i));
    return written ? written : status;
}

// Expects the checks done and the inode lock held, as in generic_file_write_iter. Only a
// successful write moves the file position.
ssize_t_k __generic_file_write_iter(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    inode *ino = filp->f_mapping->host;
    ino->i_mtime = ino->i_ctime = current_time(ino);
    ssize_t_k written = generic_perform_write(filp, from, iocb->ki_pos);
    if (written > 0)
        iocb->ki_pos += written;
    return written;
}

ssize_t_k generic_file_write_iter(kiocb *iocb, iov_iter *from)
{
    inode *ino = iocb->ki_filp->f_mapping->host;
    // Held over checks and write together, so two appending writers cannot both start from the
    // same file size.
    inode_lock(ino);
    ssize_t_k ret = generic_write_checks(iocb, from);
    if (ret > 0)
        ret = __generic_file_write_iter(iocb, from);
    inode_unlock(ino);
    return ret;
}

// Returns an up-to-date page with a reference, or an ERR_PTR. A filler gets data as its argument
// and must unlock the page when the read ends; without one, the mapping's readpage runs and data
// is passed to it as the file.
page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(void *, page *), void *data)
{
    for (;;) {
        page *pg = find_get_page(mapping, index);
        if (!pg) {
            pg = page_cache_alloc(mapping);
            if (!pg)
                return (page *)ERR_PTR(-ENOMEM);
            int err = add_to_page_cache_lru(pg, mapping, index, mapping_gfp_mask(mapping));
            if (err) {
                put_page(pg);
                if (err == -EEXIST)
                    continue;
                return (page *)ERR_PTR(err);
            }
        } else {
            if (PageUptodate(pg))
                return pg;
            lock_page(pg);
            if (!pg->mapping) {
                unlock_page(pg);
                put_page(pg);
                continue;
            }
            if (PageUptodate(pg)) {
                unlock_page(pg);
                return pg;
            }
        }
        // Both branches arrive with the page locked, referenced and not up to date: an inserted
        // page is locked from the start, a found one was locked and checked above.
        int err;
        if (filler) {
            err = filler(data, pg);
            if (!err) {
                wait_on_page_locked(pg);
                err = PageUptodate(pg) ? 0 : -EIO;
            }
        } else {
            err = filemap_read_page((file *)data, mapping, pg);
        }
        if (err) {
            put_page(pg);
            return (page *)ERR_PTR(err);
        }
        return pg;
    }
}

// ---------------------------------------------------------------------------
// The operations of memory-only file systems.

int simple_readpage(file *, page *pg)
{
    // There is no backing store, so a page missing from the cache is a hole and reads as zeros.
    zero_user_segment(pg, 0, PAGE_SIZE);
    SetPageUptodate(pg);
    unlock_page(pg);
    return 0;
}

int simple_write_begin(file *, address_space *mapping, loff_t_k pos, unsigned int len, unsigned int flags,
                       page **pagep, void **)
{
    page *pg = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
    if (!pg)
        return -ENOMEM;
    *pagep = pg;
    // Clears what the write will not cover, since write_end marks the whole page up to date.
    // Position 4196 with 50 bytes gives from = 100: bytes 0 to 99 and 150 to 4095 are zeroed. A
    // full-page write needs none of this.
    if (!PageUptodate(pg) && len != PAGE_SIZE) {
        unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
        zero_user_segment(pg, 0, from);
        zero_user_segment(pg, from + len, PAGE_SIZE);
    }
    return 0;
}

int simple_write_end(file *, address_space *mapping, loff_t_k pos, unsigned int len, unsigned int copied, page *pg,
                     void *)
{
    inode *ino = mapping->host;
    if (!PageUptodate(pg)) {
        // If only 30 of those 50 bytes arrived, 130 to 149 were neither copied nor cleared. They
        // are zeroed so that old memory contents cannot be read through the file.
        if (copied < len) {
            unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
            zero_user_segment(pg, from + copied, from + len);
        }
        SetPageUptodate(pg);
    }
    loff_t_k last = pos + copied;
    // The size only grows here, and only by what was really copied.
    if (last > i_size_read(ino))
        i_size_write(ino, last);
    set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
    return (int)copied;
}

// Dirty pages are merely flagged and get no mark in the tree, as there is nowhere to write them.
// The remaining slots are null, which callers have to test.
const address_space_ops_table ram_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// ---------------------------------------------------------------------------
// Truncation.

void truncate_inode_pages_range(address_space *mapping, loff_t_k lstart, loff_t_k lend)
{
    // Removes the bytes lstart to lend, both included; lend of -1 means to the end. Whole pages
    // leave the cache, while pages covered in part stay and have the covered bytes zeroed.
    if (mapping->nrpages == 0 && mapping->nrexceptional == 0)
        return;
    // Rounded up to the first page that is covered whole. For bytes 5000 to 20479 start is 2,
    // partial_start 904, end 5 and partial_end 0: pages 2 to 4 go, and page 1 is zeroed from byte
    // 904.
    unsigned long start = (unsigned long)(((u64)lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned int partial_start = (unsigned int)(lstart & (PAGE_SIZE - 1));
    // end is exclusive; ~0 means to the end of the file.
    unsigned long end;
    unsigned int partial_end;
    if (lend == -1) {
        end = ~0ul;
        partial_end = 0;
    } else {
        end = (unsigned long)(((u64)lend + 1) >> PAGE_SHIFT);
        partial_end = (unsigned int)((lend + 1) & (PAGE_SIZE - 1));
    }
    // Whole pages.
    if (start < end) {
        unsigned long index = start;
        page *batch[16];
        for (;;) {
            unsigned long from = index;
            unsigned int n = find_get_pages_range(mapping, &index, end - 1, 16, batch);
            if (!n)
                break;
            for (unsigned int k = 0; k < n; k++) {
                page *pg = batch[k];
                // Waits for whoever holds the page, such as a read in progress, before it is
                // removed.
                lock_page(pg);
                // The page may have been removed between lookup and lock. It is then only unlocked
                // and released.
                if (pg->mapping == mapping)
                    delete_from_page_cache(pg);
                unlock_page(pg);
                put_page(pg);
            }
            if (index <= from || index == ~0ul || index >= end)
                break;
        }
        // Shadow entries of the range.
        if (mapping->nrexceptional) {
            xa_lock(&mapping->i_pages);
            unsigned long i = start;
            void *e;
            while ((e = xa_find(&mapping->i_pages, &i, end - 1, XA_PRESENT))) {
                if (xa_is_value(e)) {
                    __xa_erase(&mapping->i_pages, i);
                    mapping->nrexceptional--;
                }
                if (i == end - 1)
                    break;
                i++;
            }
            xa_unlock(&mapping->i_pages);
        }
    }
    // Partial pages: zero what lies inside the range.
    if (partial_start) {
        page *pg = find_lock_page(mapping, start - 1);
        if (pg) {
            unsigned int top = PAGE_SIZE;
            // Bytes 5000 to 5999 give start 2, end 1 and partial_end 1904, so this one page is
            // zeroed from 904 to 1903. Resetting partial_end keeps the step below from clearing
            // the page from its beginning.
            if (start > end) { // the range lies inside this one page
                top = partial_end;
                partial_end = 0;
            }
            zero_user_segment(pg, partial_start, top);
            unlock_page(pg);
            put_page(pg);
        }
    }
    if (partial_end) {
        page *pg = find_lock_page(mapping, end);
        if (pg) {
            zero_user_segment(pg, 0, partial_end);
            unlock_page(pg);
            put_page(pg);
        }
    }
}

void truncate_inode_pages(address_space *mapping, loff_t_k lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

// Empties the mapping and then frees what the tree itself still holds; meant for the end of a
// mapping's life.
void truncate_inode_pages_final(address_space *mapping)
{
    truncate_inode_pages_range(mapping, 0, -1);
    xa_destroy(&mapping->i_pages);
}

void truncate_pagecache(inode *ino, loff_t_k newsize)
{
    address_space *mapping = ino->i_mapping;
    // Rounded up, so the page containing the new end stays mapped: size 5000 unmaps from 8192. The
    // part of that page past the end is zeroed by truncate_inode_pages.
    loff_t_k holebegin = (loff_t_k)PAGE_ALIGN((u64)newsize);
    // Unmap first so that no page leaves the cache mapped, then again for
    // private copies made meanwhile.
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

// Clears the part of the old last page that a growing file newly covers. An old size on a page
// boundary has no such part, and a page that is not cached is left alone.
void pagecache_isize_extended(inode *ino, loff_t_k from, loff_t_k to)
{
    if (from >= to || !(from & (PAGE_SIZE - 1)))
        return;
    page *pg = find_lock_page(ino->i_mapping, (unsigned long)(from >> PAGE_SHIFT));
    if (!pg)
        return;
    // A shared mapping may have written past the old end in the last page:
    // that must read as zeros once the file covers it.
    unsigned int off = (unsigned int)(from & (PAGE_SIZE - 1));
    unsigned int top = PAGE_SIZE;
    // Growing from 5000 to 6000 clears bytes 904 to 1903 of page 1; a larger growth clears up to
    // the end of the page.
    if ((u64)(to - from) < top - off)
        top = off + (unsigned int)(to - from);
    zero_user_segment(pg, off, top);
    unlock_page(pg);
    put_page(pg);
}

void truncate_setsize(inode *ino, loff_t_k newsize)
{
    loff_t_k oldsize = i_size_read(ino);
    // The new size is stored before pages are removed. filemap_fault and the read path test the
    // size again once they have a page, so they notice a truncation that is under way.
    i_size_write(ino, newsize);
    if (newsize > oldsize)
        pagecache_isize_extended(ino, oldsize, newsize);
    truncate_pagecache(ino, newsize);
}

// Drops pages from start to end, both included, that nobody would miss, and returns how many went.
// Dirty, mapped, locked or written-back pages stay, so this gives no guarantee that the range is
// empty afterwards.
unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end)
{
    unsigned long count = 0;
    unsigned long index = start;
    page *batch[16];
    for (;;) {
        unsigned int n = find_get_pages_range(mapping, &index, end, 16, batch);
        if (!n)
            break;
        for (unsigned int k = 0; k < n; k++) {
            page *pg = batch[k];
            // Never waits for a page lock: a busy page is skipped.
            if (trylock_page(pg)) {
                if (pg->mapping == mapping && !PageDirty(pg) && !PageWriteback(pg) && !page_mapped(pg)) {
                    delete_from_page_cache(pg);
                    count++;
                }
                unlock_page(pg);
            }
            put_page(pg);
        }
        if (index > end || index == ~0ul)
            break;
    }
    return count;
}

// ---------------------------------------------------------------------------
// File mappings.

vm_fault_t filemap_fault(vm_fault *vmf)
{
    // On success the page is in vmf->page, locked and with a reference that passes to the caller,
    // and the result contains VM_FAULT_LOCKED. On the other returns the lock and reference taken
    // here have been dropped.
    file *filp = vmf->vma->vm_file;
    address_space *mapping = filp->f_mapping;
    inode *ino = mapping->host;
    file_ra_state *ra = &filp->f_ra;
    unsigned long index = vmf->pgoff;
    vm_fault_t ret = 0;
    // The number of pages the file covers, rounded up: 5000 bytes give 2, so indexes 0 and 1 are
    // valid.
    unsigned long max_idx = (unsigned long)(((u64)i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (index >= max_idx)
        return VM_FAULT_SIGBUS;
    bool retried = false;
    for (;;) {
        page *pg = find_get_page(mapping, index);
        if (pg) {
            if (PageReadahead(pg))
                page_cache_async_readahead(mapping, ra, filp, pg, index, 1);
        } else {
            ret |= VM_FAULT_MAJOR;
            // Read-around: random areas read the page alone, sequential
            // ones a window, others a window around the fault until they
            // miss too often.
            unsigned long vflags = vmf->vma->vm_flags;
            if (!(vflags & VM_RAND_READ) && ra->ra_pages) {
                if (vflags & VM_SEQ_READ) {
                    page_cache_sync_readahead(mapping, ra, filp, index, ra->ra_pages);
                } else if (ra->mmap_miss < MMAP_LOTSAMISS * 10) {
                    ra->mmap_miss++;
                    if (ra->mmap_miss <= MMAP_LOTSAMISS) {
                        readahead_control rac = {filp, mapping, ra, 0, 0, 0};
                        // Centres the window on the fault. With ra_pages 32, a fault at 100 reads
                        // 84 to 115; one at 10 starts at 0. The last quarter, 8 pages here, is
                        // passed as the asynchronous part.
                        unsigned long half = ra->ra_pages / 2;
                        ra->start = index > half ? index - half : 0;
                        ra->size = ra->ra_pages;
                        ra->async_size = ra->ra_pages / 4;
                        rac._index = ra->start;
                        do_page_cache_ra(&rac, ra->size, ra->async_size);
                    }
                }
            }
            pg = find_get_page(mapping, index);
            // Read-ahead was skipped or did not bring the page in, so this one page is read
            // directly.
            if (!pg) {
                pg = page_cache_alloc(mapping);
                if (!pg)
                    return VM_FAULT_OOM;
                int err = add_to_page_cache_lru(pg, mapping, index, mapping_gfp_mask(mapping));
                if (err) {
                    put_page(pg);
                    if (err == -EEXIST)
                        continue;
                    return VM_FAULT_OOM;
                }
                if (filemap_read_page(filp, mapping, pg)) {
                    put_page(pg);
                    return VM_FAULT_SIGBUS;
                }
                // The read unlocked it; take it again below.
            }
        }
        // The fatal signal is reported as a retry, with the reference dropped first.
        if (lock_page_killable(pg)) {
            put_page(pg);
            return VM_FAULT_RETRY;
        }
        if (pg->mapping != mapping) { // truncated meanwhile
            unlock_page(pg);
            put_page(pg);
            continue;
        }
        if (!PageUptodate(pg)) {
            // A failed read: once more, then give up.
            if (retried) {
                unlock_page(pg);
                put_page(pg);
                return VM_FAULT_SIGBUS;
            }
            // The read drops the page lock, so the next pass looks the page up from the start. The
            // flag limits this to one extra read and keeps a page that cannot be read from looping
            // forever.
            retried = true;
            int err = filemap_read_page(filp, mapping, pg);
            put_page(pg);
            if (err)
                return VM_FAULT_SIGBUS;
            continue;
        }
        // Past the end now (a truncation raced): no page.
        max_idx = (unsigned long)(((u64)i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
        if (index >= max_idx) {
            unlock_page(pg);
            put_page(pg);
            return VM_FAULT_SIGBUS;
        }
        if (ra->mmap_miss)
            ra->mmap_miss--;
        vmf->page = pg;
        return ret | VM_FAULT_LOCKED;
    }
}

// Maps pages around a fault that are already cached and up to date, without waiting for locks or
// reads. VM_FAULT_NOPAGE means the faulting page itself was mapped; 0 leaves it to filemap_fault.
vm_fault_t filemap_map_pages(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff)
{
    vm_area_struct *vma = vmf->vma;
    file *filp = vma->vm_file;
    address_space *mapping = filp->f_mapping;
    inode *ino = mapping->host;
    vm_fault_t ret = 0;
    unsigned long max_idx = (unsigned long)(((u64)i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // An empty file has no last page, and max_idx - 1 below would wrap.
    if (!max_idx)
        return 0;
    if (end_pgoff >= max_idx)
        end_pgoff = max_idx - 1;
    unsigned long index = start_pgoff;
    page *batch[16];
    while (index <= end_pgoff) {
        unsigned int n = find_get_pages_range(mapping, &index, end_pgoff, 16, batch);
        if (!n)
            break;
        for (unsigned int k = 0; k < n; k++) {
            page *pg = batch[k];
            // Pages being read, or marked for the next read-ahead (whose
            // fault should start it), are left to the fault.
            if (PageUptodate(pg) && !PageReadahead(pg) && pg->index >= vma->vm_pgoff && trylock_page(pg)) {
                // The tests before the lock were only a quick filter. Truncation removes pages
                // under the page lock, so membership is certain only now.
                if (pg->mapping == mapping && PageUptodate(pg) && pg->index < max_idx) {
                    // The page's distance from the start of the mapping, in bytes. With vm_pgoff
                    // 2, page 5 lies three pages above vm_start.
                    unsigned long addr = vma->vm_start + ((pg->index - vma->vm_pgoff) << PAGE_SHIFT);
                    if (addr >= vma->vm_start && addr < vma->vm_end && do_set_pte(vmf, pg, addr) &&
                        pg->index == vmf->pgoff)
                        ret = VM_FAULT_NOPAGE;
                }
                unlock_page(pg);
            }
            put_page(pg);
        }
        if (index == ~0ul)
            break;
    }
    return ret;
}

// Runs when a shared page is about to become writable, and marks it dirty. For a page that left
// the mapping, VM_FAULT_NOPAGE sends the access back to fault again.
vm_fault_t filemap_page_mkwrite(vm_fault *vmf)
{
    page *pg = vmf->page;
    inode *ino = vmf->vma->vm_file->f_mapping->host;
    ino->i_mtime = ino->i_ctime = current_time(ino);
    // The fault may still hold the page lock: dirtying needs none.
    if (READ_ONCE(pg->mapping) != ino->i_mapping)
        return VM_FAULT_NOPAGE; // truncated
    set_page_dirty(pg);
    return 0;
}

const vm_area_ops_table generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

// Only installs the operations; pages are brought in by later faults. A file without readpage
// cannot serve those, so it is refused here.
int generic_file_mmap(file *filp, vm_area_struct *vma)
{
    address_space *mapping = filp->f_mapping;
    if (!mapping->a_ops || !mapping->a_ops->readpage)
        return -ENOEXEC;
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap(file *filp, vm_area_struct *vma)
{
    // Tests VM_MAYWRITE and not the current write permission, because a shared mapping could be
    // made writable later. Private mappings pass, since their writes go to copies.
    if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap(filp, vma);
}

} // extern "C"
