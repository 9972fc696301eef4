// The object allocator: caches of equal objects carved from slabs of pages.
// Each CPU allocates from its own current slab and a short chain of partly
// used slabs; the node keeps a list of partial slabs behind them. Free-list
// pointers are stored hardened (XOR with a per-cache secret and the slot's
// byte-swapped address) and new slabs thread their free list in a per-cache
// random order.
#include <kavro/slub_def.h>

#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/string.h>

#include "internal.h"

#define PTR_BYTES sizeof(void *)
// Works by masking, so a must be a power of two: ALIGN_UP(13, 8) is 20 & ~7 = 16. The decltype
// cast widens the mask to the type of x before it is inverted, so high bits of a 64-bit x survive.
#define ALIGN_UP(x, a) (((x) + (a) - 1) & ~((decltype(x))(a) - 1))
#define MAX_OBJS_PER_PAGE 32767u
#define CACHE_LINE 64u
// Transaction ids advance by the CPU-count power of two so that they stay
// unique per CPU.
#define TID_STEP 4ul

// Flags a caller may pass at creation.
#define SLAB_CREATE_MASK                                                                              \
    (SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA |    \
     SLAB_CACHE_DMA32 | SLAB_STORE_USER | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU |   \
     SLAB_TRACE | SLAB_NOLEAKTRACE | SLAB_FAILSLAB | SLAB_ACCOUNT | SLAB_KMALLOC)
// One of these bits, in a request or in an existing cache, keeps find_mergeable from sharing.
#define SLAB_NEVER_MERGE 0xa90c00u
// These bits must be equal in a request and in a cache that is to serve it.
#define SLAB_MERGE_SAME 0x402c000u

// Moves from DOWN through PARTIAL and PARTIAL_NODE to UP in kmem_cache_init. init_cache_random_seq
// reads it to learn whether __kmalloc can be used yet.
enum slab_state slab_state;
LIST_HEAD(slab_caches);
bool slab_nomerge;
// The set-up functions below keep slub_min_order <= slub_max_order by moving the other bound
// along. Both are read when a cache is created, so a later change does not alter caches that
// exist.
unsigned int slub_min_order;
unsigned int slub_max_order = PAGE_ALLOC_COSTLY_ORDER;
// Zero means that calculate_order derives the figure from the number of CPUs.
unsigned int slub_min_objects;
// Indexed by kmalloc_type and then by kmalloc_index. Entries without a created class stay null,
// and the KMALLOC_CGROUP row holds the same pointers as the KMALLOC_NORMAL row.
kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
// Guards slab_caches and the reference counts once start-up is over. It is taken before a node's
// list_lock, so code holding a list_lock must not ask for it.
static DEFINE_SPINLOCK(slab_mutex);

// ---------------------------------------------------------------------------
// Helpers.

static u64 rnd_state = 0x9e3779b97f4a7c15ull ^ 0x5bd1e995ull;
unsigned long mm_random_ulong()
{
    // xorshift: no entropy source exists when the first caches are made;
    // the clock, once there, perturbs the sequence.
    u64 x = __atomic_load_n(&rnd_state, __ATOMIC_RELAXED);
    x ^= (u64)mm_clock_ms() * 0x2545f4914f6cdd1dull;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    __atomic_store_n(&rnd_state, x, __ATOMIC_RELAXED);
    // Folds the high half into the low one, since callers reduce the result with a small modulus.
    return (unsigned long)(x ^ (x >> 32));
}

// The stack trace of a report, once there is an unwinder.
static void dump_stack(void) {}

// Stops the kernel (the architecture's memory set-up; the host shim's).
[[noreturn]] void mm_panic(const char *msg);

// One-based position of the highest set bit: 1 gives 1, 8 gives 4. Zero is handled apart because
// __builtin_clzl is undefined for it.
static unsigned int fls_u(unsigned long x) { return x ? (unsigned int)(8 * sizeof(long) - __builtin_clzl(x)) : 0; }
// Rounds down, so 100 gives 6. x must not be zero, or the result wraps to the largest unsigned
// value.
static unsigned int ilog2_u(unsigned long x) { return fls_u(x) - 1; }

// Precomputes a multiplier and two shifts so that reciprocal_divide can divide by d without a
// division; d must not be zero. For d = 24, l is 5, m is 2^32 * 8 / 24 + 1 = 1431655766, sh1 is 1
// and sh2 is 4. For a power of two the multiplier comes out as 1 and the shifts do the work.
static reciprocal_value_t reciprocal_value(u32 d)
{
    reciprocal_value_t r;
    unsigned int l = fls_u(d - 1);
    u64 m = ((1ull << 32) * ((1ull << l) - d));
    m /= d;
    ++m;
    r.m = (u32)m;
    r.sh1 = (u8)(l < 1 ? l : 1);
    r.sh2 = (u8)(l > 1 ? l - 1 : 0);
    return r;
}
static inline u32 reciprocal_divide(u32 a, reciprocal_value_t r)
{
    u32 t = (u32)(((u64)a * r.m) >> 32);
    // Adding half of (a - t) instead of a itself keeps the sum within 32 bits. With d = 24 and a =
    // 48, t is 16, so (16 + 16) >> 4 = 2; with a = 47, t is 15 and (15 + 16) >> 4 = 1.
    return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

// One node serves the whole machine, so its record is at index 0.
static inline kmem_cache_node *get_node(kmem_cache *s) { return s->node[0]; }
// The pointer is good only while the caller stays on this CPU, so the allocation and free paths
// mask interrupts before asking for it.
static inline kmem_cache_cpu *this_cpu(kmem_cache *s) { return &s->cpu_slab[smp_processor_id()]; }
static inline void *slab_address(const page *slab) { return page_address(slab); }
static inline unsigned int order_objects(unsigned int order, unsigned int size) { return (unsigned int)((PAGE_SIZE << order) / size); }
static inline kmem_cache_order_objects oo_make(unsigned int order, unsigned int size)
{
    // Packs the order above bit 16 and the object count below it. With 4096-byte pages, order 1
    // and size 96 give 65536 + 85 = 65621. The count must stay below 65536 or it would spill into
    // the order.
    return {(order << 16) + order_objects(order, size)};
}

// Hardened free pointers.
static inline unsigned long swab_ulong(unsigned long v)
{
    return sizeof(long) == 8 ? (unsigned long)__builtin_bswap64(v) : (unsigned long)__builtin_bswap32((u32)v);
}
// XOR undoes itself, so this one function both encodes and decodes, given the same cache and the
// same slot address. A null link is also stored mixed, and decodes back to null at the end of a
// list.
static inline void *freelist_ptr(const kmem_cache *s, void *ptr, unsigned long ptr_addr)
{
    return (void *)((unsigned long)ptr ^ s->random ^ swab_ulong(ptr_addr));
}
// Meaningful only for an object on a free list: in an allocated object the slot may hold the
// user's data, which would decode to a wild pointer.
static inline void *get_freepointer(kmem_cache *s, void *object)
{
    unsigned long addr = (unsigned long)object + s->offset;
    return freelist_ptr(s, (void *)*(unsigned long *)addr, addr);
}
// Overwrites one word at s->offset. Where the link overlays the object, that much of its old
// contents is lost as soon as it is freed.
static inline void set_freepointer(kmem_cache *s, void *object, void *fp)
{
    unsigned long addr = (unsigned long)object + s->offset;
    *(unsigned long *)addr = (unsigned long)freelist_ptr(s, fp, addr);
}

static unsigned long slab_bytes[2]; // unreclaimable, reclaimable
unsigned long mm_slab_reclaimable_pages() { return __atomic_load_n(&slab_bytes[1], __ATOMIC_RELAXED) >> PAGE_SHIFT; }
unsigned long mm_slab_unreclaimable_pages() { return __atomic_load_n(&slab_bytes[0], __ATOMIC_RELAXED) >> PAGE_SHIFT; }
// sign is 1 when pages are taken and -1 when they go back. The negative amount is added as an
// unsigned value, whose wrap-around gives the right subtraction. The same order and reclaimable
// must be passed both times, or the two totals drift.
static void account_slab(page *p, unsigned int order, bool reclaimable, long sign)
{
    long bytes = sign * (long)(PAGE_SIZE << order);
    __atomic_add_fetch(&slab_bytes[reclaimable], (unsigned long)bytes, __ATOMIC_RELAXED);
    mod_zone_page_state(page_zone(p), reclaimable ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B, bytes);
}

// ---------------------------------------------------------------------------
// Slabs.

static bool init_cache_random_seq(kmem_cache *s)
{
    // A true result means the cache may be used, not that it has a sequence: single-object slabs
    // need none, and caches made before UP are visited again at the end of kmem_cache_init.
    unsigned int count = oo_objects(s->oo);
    if (s->random_seq)
        return true;
    if (count < 2)
        return true;
    // The sequence buffer is itself an allocation; boot caches get theirs
    // once the size classes exist.
    if (slab_state < UP)
        return true;
    // During start-up this request can be served by the very cache being set up. Its random_seq is
    // still null then, so allocate_slab threads that slab in address order.
    unsigned int *seq = (unsigned int *)__kmalloc(count * sizeof(unsigned int), GFP_KERNEL);
    if (!seq) {
        pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
        return false;
    }
    for (unsigned int i = 0; i < count; i++)
        seq[i] = i;
    // Fisher-Yates shuffle: position i swaps with a random one at or below it, so the result stays
    // a permutation and no object is lost or listed twice.
    for (unsigned int i = count - 1; i > 0; i--) {
        unsigned int j = (unsigned int)(mm_random_ulong() % (i + 1));
        unsigned int t = seq[i];
        seq[i] = seq[j];
        seq[j] = t;
    }
    // Stored as byte offsets.
    for (unsigned int i = 0; i < count; i++)
        seq[i] *= s->size;
    // Set last, since allocate_slab uses the table as soon as the pointer is non-null.
    s->random_seq = seq;
    return true;
}

// Builds a slab with its objects constructed and its free list threaded. It comes back unfrozen
// and on no list, so the caller must claim it for a CPU. The node lock is taken inside and must
// not be held by the caller.
static page *allocate_slab(kmem_cache *s, gfp_t flags)
{
    kmem_cache_order_objects oo = s->oo;
    // __GFP_ZERO is dropped because slab_alloc clears the single object it hands out, which
    // recycled objects need in any case.
    gfp_t alloc_gfp = (flags & ~__GFP_ZERO) | s->allocflags;
    // The preferred order is tried without effort; the smallest with it.
    gfp_t try_gfp = alloc_gfp;
    // __GFP_NOFAIL must go from the first attempt: with it, that attempt could not fail and the
    // fallback to the smaller order would not be reached.
    if (oo_order(oo) > oo_order(s->min))
        try_gfp = (alloc_gfp | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
    page *slab = alloc_pages(try_gfp, oo_order(oo));
    if (!slab && oo_order(oo) > oo_order(s->min)) {
        oo = s->min;
        slab = alloc_pages(alloc_gfp, oo_order(oo));
    }
    if (!slab)
        return nullptr;
    unsigned int order = oo_order(oo);
    slab->flags |= PG_slab;
    slab->slab_cache = s;
    slab->counters = 0;
    slab->objects = oo_objects(oo);
    slab->inuse = 0;
    slab->frozen = 0;
    account_slab(slab, order, s->flags & SLAB_RECLAIM_ACCOUNT, 1);

    char *start = (char *)slab_address(slab);
    unsigned int n = slab->objects;
    // Constructors run once per slab, not per allocation. They can run before the list is threaded
    // because calculate_sizes puts the link behind the object when there is a constructor, so
    // linking does not damage constructed state.
    if (s->ctor)
        for (unsigned int i = 0; i < n; i++)
            s->ctor(start + (size_t)i * s->size);
    // Thread the free list, in the cache's random order when it has one.
    void *head = nullptr;
    // The table holds offsets for a slab of the preferred order only. In a smaller fallback slab
    // some of them would lie past its end, hence the test on n.
    if (s->random_seq && n == oo_objects(s->oo)) {
        // Slabs share one cyclic order but start at different points. With offsets {128, 0, 192,
        // 64} and pos = 2 the list runs 192, 64, 128, 0.
        unsigned int pos = (unsigned int)(mm_random_ulong() % n);
        void *prev = nullptr;
        for (unsigned int k = 0; k < n; k++) {
            void *obj = start + s->random_seq[(pos + k) % n];
            if (prev)
                set_freepointer(s, prev, obj);
            else
                head = obj;
            prev = obj;
        }
        // The last object visited still holds stale bytes in its link slot, and must be given an
        // encoded null to end the list.
        set_freepointer(s, prev, nullptr);
    } else {
        head = start;
        for (unsigned int i = 0; i < n; i++) {
            void *obj = start + (size_t)i * s->size;
            set_freepointer(s, obj, i + 1 < n ? start + (size_t)(i + 1) * s->size : nullptr);
        }
    }
    slab->freelist = head;

    kmem_cache_node *node = get_node(s);
    unsigned long fl;
    spin_lock_irqsave(&node->list_lock, fl);
    // Counts the slab wherever it goes next, a CPU, the partial list or no list at all.
    // kmem_cache_destroy relies on this to notice full slabs, which cannot be found through a
    // list.
    node->nr_slabs++;
    node->total_objects += n;
    spin_unlock_irqrestore(&node->list_lock, fl);
    return slab;
}

// The slab must be empty, off every list and unreachable by a CPU. The node lock is taken here, so
// callers decide under it, release it and then call.
static void discard_slab(kmem_cache *s, page *slab)
{
    kmem_cache_node *node = get_node(s);
    unsigned long fl;
    spin_lock_irqsave(&node->list_lock, fl);
    node->nr_slabs--;
    node->total_objects -= slab->objects;
    spin_unlock_irqrestore(&node->list_lock, fl);
    // Both the order and, above, the object count are read before the page's fields are reset and
    // its memory is given away.
    unsigned int order = compound_order(slab);
    account_slab(slab, order, s->flags & SLAB_RECLAIM_ACCOUNT, -1);
    slab->flags &= ~PG_slab;
    // The slab fields overlay the page-cache ones: leave them clean.
    slab->slab_cache = nullptr;
    slab->freelist = nullptr;
    slab->counters = 0;
    INIT_LIST_HEAD(&slab->lru);
    __free_pages(slab, order);
}

// Needs the node's list_lock, as does remove_partial: nr_partial must match the length of the
// list, since it decides whether empty slabs are kept.
static void add_partial(kmem_cache_node *n, page *slab, bool tail)
{
    n->nr_partial++;
    if (tail)
        list_add_tail(&slab->slab_list, &n->partial);
    else
        list_add(&slab->slab_list, &n->partial);
}
static void remove_partial(kmem_cache_node *n, page *slab)
{
    list_del(&slab->slab_list);
    n->nr_partial--;
}

// Gives a CPU's slab back to the node: the CPU's free objects return to the
// slab's list; an empty slab goes when the node has enough partial ones.
static void deactivate_slab(kmem_cache *s, page *slab, void *freelist)
{
    // The slab is still frozen on entry, so other CPUs may add to slab->freelist until the lock is
    // taken. Objects on the CPU's own list count as in use, so each one returned lowers inuse: a
    // slab of 32 with 10 objects left on the CPU ends at 22, or lower if others freed some too.
    kmem_cache_node *n = get_node(s);
    unsigned long fl;
    spin_lock_irqsave(&n->list_lock, fl);
    while (freelist) {
        void *next = get_freepointer(s, freelist);
        set_freepointer(s, freelist, slab->freelist);
        slab->freelist = freelist;
        slab->inuse--;
        freelist = next;
    }
    slab->frozen = 0;
    bool discard = false;
    // Three outcomes: an empty slab is discarded if the node has min_partial slabs already, one
    // with free objects joins the partial list, and a full one joins nothing. slab_free depends on
    // the last, taking an unfrozen slab without a free list to be unlisted.
    if (!slab->inuse && n->nr_partial >= s->min_partial)
        discard = true;
    else if (slab->freelist)
        add_partial(n, slab, true);
    spin_unlock_irqrestore(&n->list_lock, fl);
    if (discard)
        discard_slab(s, slab);
}

static void unfreeze_partials(kmem_cache *s, kmem_cache_cpu *c)
{
    // The chain is detached before it is walked. Interrupts must be masked, or the CPU must be one
    // that no longer runs, because c->partial has no lock.
    page *slab = c->partial;
    c->partial = nullptr;
    kmem_cache_node *n = get_node(s);
    while (slab) {
        // Read before the slab is released: once it is unfrozen and listed, another CPU may take
        // it, and a discarded one is no longer ours to read.
        page *next = slab->next;
        unsigned long fl;
        spin_lock_irqsave(&n->list_lock, fl);
        slab->frozen = 0;
        bool discard = !slab->inuse && n->nr_partial >= s->min_partial;
        // No check for a full slab is needed. Slabs enter the chain by gaining a free object, and
        // nothing is allocated from them until they become the CPU's current slab.
        if (!discard)
            add_partial(n, slab, true);
        spin_unlock_irqrestore(&n->list_lock, fl);
        if (discard)
            discard_slab(s, slab);
        slab = next;
    }
}

static void put_cpu_partial(kmem_cache *s, page *slab)
{
    kmem_cache_cpu *c = this_cpu(s);
    page *old = c->partial;
    // The head's count is the length of the chain. Each slab keeps the length from itself down, so
    // popping the head in slab_alloc_slow leaves a correct count on the next one.
    int slabs = old ? old->slabs : 0;
    // A chain at its limit goes to the node whole rather than slab by slab. With cpu_partial = 6,
    // the seventh slab sends six away and starts a new chain of one.
    if (old && (unsigned int)slabs >= s->cpu_partial) {
        unfreeze_partials(s, c);
        old = nullptr;
        slabs = 0;
    }
    slab->slabs = slabs + 1;
    slab->next = old;
    c->partial = slab;
}

static void flush_slab(kmem_cache *s, kmem_cache_cpu *c)
{
    page *slab = c->slab;
    void *fl = c->freelist;
    // The record is emptied first, so it no longer refers to a slab that deactivate_slab may free.
    c->slab = nullptr;
    c->freelist = nullptr;
    c->tid += TID_STEP;
    if (slab)
        deactivate_slab(s, slab, fl);
}

// Touches the record without a lock. It must run on that CPU with interrupts masked, or while that
// CPU is not running.
static void flush_cpu_slab(kmem_cache *s, unsigned int cpu)
{
    kmem_cache_cpu *c = &s->cpu_slab[cpu];
    flush_slab(s, c);
    unfreeze_partials(s, c);
}

bool slub_cpu_has_slabs(kmem_cache *s, unsigned int cpu)
{
    // An unlocked glance: the answer may be out of date by the time the caller uses it.
    kmem_cache_cpu *c = &s->cpu_slab[cpu];
    return READ_ONCE(c->slab) || READ_ONCE(c->partial);
}

void slub_flush_local(kmem_cache *s)
{
    unsigned long fl;
    local_irq_save(fl);
    flush_cpu_slab(s, smp_processor_id());
    local_irq_restore(fl);
}

// A CPU's slabs are its own: other CPUs' are flushed by work on each of
// them. Before the workqueues exist only the boot CPU runs (on the host,
// one test thread standing for each CPU in turn), and all are flushed here.
static void flush_all(kmem_cache *s)
{
    // Acquire ordering makes the contents of the operations table visible together with the
    // pointer to it.
    const mm_percpu_work_ops *ops = __atomic_load_n(&mm_percpu_work, __ATOMIC_ACQUIRE);
    if (ops) {
        ops->flush_all_slabs(s);
        return;
    }
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        unsigned long fl;
        local_irq_save(fl);
        flush_cpu_slab(s, cpu);
        local_irq_restore(fl);
    }
}

// ---------------------------------------------------------------------------
// Allocation and free.

// Takes the objects freed into the CPU's slab by others.
static void *get_freelist(kmem_cache *s, page *slab)
{
    kmem_cache_node *n = get_node(s);
    unsigned long fl;
    spin_lock_irqsave(&n->list_lock, fl);
    void *list = slab->freelist;
    slab->freelist = nullptr;
    slab->inuse = slab->objects;
    spin_unlock_irqrestore(&n->list_lock, fl);
    return list;
}

// Runs with interrupts masked; a new slab (the page allocation and the
// constructors) is made with them on again when the request may block and
// the caller had them on.
static void *slab_alloc_slow(kmem_cache *s, gfp_t gfp, bool irqs_on)
{
    // Entered with the CPU's free list empty. Sources are tried from near to far: objects others
    // freed into the current slab, the CPU's chain, the node's partial list, then new pages. Each
    // source but the first merely installs a current slab and goes round again, so get_freelist is
    // the single place where objects reach the CPU.
    kmem_cache_cpu *c = this_cpu(s);
    for (;;) {
        if (c->slab) {
            void *list = get_freelist(s, c->slab);
            if (list) {
                c->freelist = list;
                break;
            }
            // Full: it leaves the CPU and sits on no list until a free.
            page *full = c->slab;
            c->slab = nullptr;
            // Another CPU may have freed an object since get_freelist looked. deactivate_slab
            // checks again under the lock and then lists the slab instead of losing track of it.
            deactivate_slab(s, full, nullptr);
        }
        if (c->partial) {
            page *slab = c->partial;
            // Slabs on the chain are already frozen, so no lock is needed to make one current.
            c->partial = slab->next;
            c->slab = slab;
            continue;
        }
        kmem_cache_node *n = get_node(s);
        unsigned long fl;
        page *slab = nullptr;
        spin_lock_irqsave(&n->list_lock, fl);
        if (!list_empty(&n->partial)) {
            slab = list_first_entry(&n->partial, page, slab_list);
            // Unlinking and freezing happen under one hold of the lock. A free on another CPU then
            // sees either a listed slab or a frozen one, and knows whether it may touch the list.
            remove_partial(n, slab);
            slab->frozen = 1;
        }
        spin_unlock_irqrestore(&n->list_lock, fl);
        if (slab) {
            c->slab = slab;
            continue;
        }
        // Both conditions matter: a request that cannot block must stay masked, and a caller that
        // came with interrupts off must not find them turned on.
        bool unmask = irqs_on && (gfp & __GFP_DIRECT_RECLAIM);
        if (unmask)
            local_irq_enable();
        slab = allocate_slab(s, gfp);
        if (unmask)
            local_irq_disable();
        if (!slab)
            return nullptr;
        // The task may run on another CPU now, and this CPU's record may
        // have changed meanwhile (a constructor that allocates, an
        // interrupt): keep the newest slab.
        c = this_cpu(s);
        // flush_slab also empties c->freelist. Without that, the loop's end would leave objects of
        // the old slab on the record of the new one.
        if (c->slab)
            flush_slab(s, c);
        slab->frozen = 1;
        c->slab = slab;
    }
    // The loop is left this way only with a non-empty list in c->freelist, so obj is not null
    // here.
    void *obj = c->freelist;
    c->freelist = get_freepointer(s, obj);
    c->tid += TID_STEP;
    return obj;
}

static void *slab_alloc(kmem_cache *s, gfp_t gfp)
{
    unsigned long fl;
    // Has to be read before local_irq_save, after which the answer would be that interrupts are
    // off.
    bool irqs_on = !irqs_disabled();
    local_irq_save(fl);
    kmem_cache_cpu *c = this_cpu(s);
    // The list belongs to this CPU and interrupts are masked, so the common case takes one object
    // without a lock.
    void *obj = c->freelist;
    if (likely(obj)) {
        c->freelist = get_freepointer(s, obj);
        c->tid += TID_STEP;
    } else {
        obj = slab_alloc_slow(s, gfp, irqs_on);
    }
    local_irq_restore(fl);
    // Clearing waits until interrupts are restored, as the object is already the caller's alone.
    // It covers object_size, which is why merging raises that field for a larger user.
    if (obj && (gfp & __GFP_ZERO))
        memset(obj, 0, s->object_size);
    return obj;
}

static void slab_free(kmem_cache *s, page *slab, void *obj)
{
    unsigned long fl;
    local_irq_save(fl);
    kmem_cache_cpu *c = this_cpu(s);
    // A free into the CPU's current slab needs no lock and leaves inuse as it is, since objects on
    // the CPU's list count as in use.
    if (slab == c->slab) {
        set_freepointer(s, obj, c->freelist);
        c->freelist = obj;
        c->tid += TID_STEP;
        local_irq_restore(fl);
        return;
    }
    kmem_cache_node *n = get_node(s);
    // The plain lock is enough because interrupts were masked above.
    spin_lock(&n->list_lock);
    // For an unfrozen slab this tells where it is: a non-null list means it is on the node's
    // partial list, a null one that it was full and on no list.
    void *prior = slab->freelist;
    set_freepointer(s, obj, prior);
    slab->freelist = obj;
    slab->inuse--;
    // A frozen slab belongs to some CPU, as its current slab or on its chain. The object waits in
    // slab->freelist until that CPU collects it, and the node's list must not be touched.
    if (slab->frozen) {
        spin_unlock(&n->list_lock);
        local_irq_restore(fl);
        return;
    }
    bool discard = false, to_cpu = false;
    if (!slab->inuse) {
        // prior is null here when the slab holds a single object: it goes from full to empty at
        // once and was not listed, so there is nothing to remove. Taking it off first also keeps
        // the slab from being counted in the nr_partial test that follows.
        if (prior)
            remove_partial(n, slab);
        if (n->nr_partial >= s->min_partial)
            discard = true;
        else
            add_partial(n, slab, true);
    } else if (!prior) {
        // A full slab that gains a free object goes to this CPU.
        slab->frozen = 1;
        // Frozen before the lock is released, so that a further free from elsewhere leaves the
        // slab alone while it is on its way to the chain.
        to_cpu = true;
    }
    spin_unlock(&n->list_lock);
    // After the unlock, because put_cpu_partial may empty a full chain and take the same lock.
    // Interrupts stay masked since the chain has no lock of its own.
    if (to_cpu)
        put_cpu_partial(s, slab);
    local_irq_restore(fl);
    // The slab is empty and unlisted, so nobody else can reach it and the pages can be returned
    // with interrupts restored.
    if (discard)
        discard_slab(s, slab);
}

void slub_kfree(const void *x);

// The copy belongs to the cache and is freed with it. It comes from __kmalloc, so named caches can
// be created only after the size classes exist.
static char *slab_strdup(const char *name)
{
    size_t n = strlen(name) + 1;
    char *d = (char *)__kmalloc(n, GFP_KERNEL);
    if (d)
        memcpy(d, name, n);
    return d;
}

// Accepts an address anywhere in a slab, since compound_head leads from a later page to the first,
// which carries the slab's fields. Returns null for other memory, large allocations included.
static page *virt_to_slab(const void *x)
{
    if (!virt_addr_valid(x))
        return nullptr;
    page *p = compound_head(virt_to_page(x));
    return PageSlab(p) ? p : nullptr;
}

extern "C" void *kmem_cache_alloc(kmem_cache *s, gfp_t flags) { return slab_alloc(s, flags); }

extern "C" void kmem_cache_free(kmem_cache *s, void *x)
{
    if (!x)
        return;
    page *slab = virt_to_slab(x);
    if (!slab) {
        pr_err("%s: Object is not a Slab page!\n", "virt_to_cache");
        dump_stack();
        return;
    }
    kmem_cache *cachep = slab->slab_cache;
    // Merged caches share one kmem_cache, so freeing through either user's pointer does not count
    // as a mismatch.
    if (cachep != s) {
        pr_warn("%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name, cachep->name);
        dump_stack();
    }
    // The object goes back to the cache it came from.
    slab_free(cachep, slab, x);
}

// All or nothing: returns size, or 0 after freeing what it had obtained. On failure the first
// entries of p still hold the freed addresses and must not be used.
extern "C" int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t size, void **p)
{
    for (size_t i = 0; i < size; i++) {
        p[i] = slab_alloc(s, flags);
        if (!p[i]) {
            kmem_cache_free_bulk(s, i, p);
            return 0;
        }
    }
    return (int)size;
}

extern "C" void kmem_cache_free_bulk(kmem_cache *s, size_t size, void **p)
{
    for (size_t i = 0; i < size; i++) {
        // Without a cache, each pointer finds its own through its page, so the array may mix
        // caches and large allocations.
        if (s)
            kmem_cache_free(s, p[i]);
        else
            slub_kfree(p[i]);
    }
}

extern "C" unsigned int kmem_cache_size(kmem_cache *s) { return s->object_size; }

// Frees the node's empty partial slabs.
static void discard_empty_partials(kmem_cache *s)
{
    kmem_cache_node *n = get_node(s);
    // Empty slabs move to a private list under the lock and are freed after it is released,
    // because discard_slab takes that lock itself.
    LIST_HEAD(discard);
    unsigned long fl;
    spin_lock_irqsave(&n->list_lock, fl);
    page *slab, *tmp;
    list_for_each_entry_safe(slab, tmp, &n->partial, slab_list) {
        if (!slab->inuse) {
            remove_partial(n, slab);
            list_add(&slab->slab_list, &discard);
        }
    }
    spin_unlock_irqrestore(&n->list_lock, fl);
    // The safe iterator is needed as each slab is freed within the loop, so its link must be read
    // beforehand.
    list_for_each_entry_safe(slab, tmp, &discard, slab_list) {
        list_del(&slab->slab_list);
        discard_slab(s, slab);
    }
}

static int __kmem_cache_shrink(kmem_cache *s)
{
    // Flushing comes first: empty slabs held by CPUs reach the node's list only this way, and the
    // second step looks nowhere else.
    flush_all(s);
    discard_empty_partials(s);
    return 0;
}

extern "C" int kmem_cache_shrink(kmem_cache *s) { return __kmem_cache_shrink(s); }

// A dead CPU runs nothing any more: the control CPU gives its slabs of
// every cache back to the nodes.
void slub_flush_dead_cpu(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return;
    unsigned long fl;
    spin_lock_irqsave(&slab_mutex, fl);
    kmem_cache *s;
    list_for_each_entry(s, &slab_caches, list)
        flush_cpu_slab(s, cpu);
    spin_unlock_irqrestore(&slab_mutex, fl);
}

// ---------------------------------------------------------------------------
// Cache creation.

static unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
    // Halves the line size while two objects still fit in it: size 20 gets 32, size 100 keeps 64.
    // size must not be zero, or the loop would not end.
    if (flags & SLAB_HWCACHE_ALIGN) {
        unsigned int ralign = CACHE_LINE;
        while (size <= ralign / 2)
            ralign /= 2;
        if (ralign > align)
            align = ralign;
    }
    if (align < 8)
        align = 8;
    return ALIGN_UP(align, 4u);
}

// Returns the first order whose unused tail is at most 1/fract_leftover of the slab. With
// 4096-byte pages, size 700 and a fraction of 16, order 0 leaves 596 bytes against 256 allowed,
// and order 1 leaves 492 against 512, so 1 is chosen if the minimum permits. A result above
// max_order means that none would do.
static unsigned int calc_slab_order(unsigned int size, unsigned int min_objects, unsigned int max_order,
                                    unsigned int fract_leftover)
{
    unsigned int min_order = slub_min_order;
    if (order_objects(min_order, size) > MAX_OBJS_PER_PAGE)
        return get_order((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;
    unsigned int order = get_order((unsigned long)min_objects * size);
    if (order < min_order)
        order = min_order;
    for (; order <= max_order; order++) {
        unsigned long slab_size = PAGE_SIZE << order;
        unsigned long rem = slab_size % size;
        if (rem <= slab_size / fract_leftover)
            break;
    }
    return order;
}

static int calculate_order(unsigned int size)
{
    unsigned int min_objects = slub_min_objects;
    if (!min_objects) {
        unsigned int nr = mm_num_present_cpus();
        // Early in start-up perhaps one CPU is present, so the number of possible ones is used
        // instead. Four CPUs give 4 * (3 + 1) = 16 objects.
        if (nr <= 1)
            nr = nr_cpu_ids;
        min_objects = 4 * (fls_u(nr) + 1);
    }
    unsigned int max_objects = order_objects(slub_max_order, size);
    // An object too big for slub_max_order makes this 0, which skips the loop and leaves the
    // choice to the fallbacks below.
    if (min_objects > max_objects)
        min_objects = max_objects;
    // Accepts more waste before fewer objects: 1/16, 1/8 and 1/4 are tried for one count before
    // the count drops by one.
    while (min_objects > 1) {
        static const unsigned int fractions[] = {16, 8, 4};
        for (unsigned int fraction : fractions) {
            unsigned int order = calc_slab_order(size, min_objects, slub_max_order, fraction);
            if (order <= slub_max_order)
                return (int)order;
        }
        min_objects--;
    }
    // With a fraction of 1 every remainder passes, so this yields the smallest permitted order
    // that holds one object. The next attempt allows orders beyond slub_max_order.
    unsigned int order = calc_slab_order(size, 1, slub_max_order, 1);
    if (order <= slub_max_order)
        return (int)order;
    order = calc_slab_order(size, 1, MAX_ORDER, 1);
    if (order <= MAX_ORDER)
        return (int)order;
    return -EINVAL;
}

static bool calculate_sizes(kmem_cache *s)
{
    slab_flags_t flags = s->flags;
    unsigned int size = ALIGN_UP(s->object_size, (unsigned int)PTR_BYTES);
    // The object's rounded extent without a trailing free pointer; slab_ksize reports it where
    // that pointer must be kept clear of the user.
    s->inuse = size;
    // In these cases the bytes of a free object still matter, such as constructed state or what an
    // RCU reader may still look at, or the object is too small to share with a link.
    if ((flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON)) || s->ctor ||
        ((flags & SLAB_RED_ZONE) && s->object_size < PTR_BYTES)) {
        // The free pointer may not overlay the object: it follows it.
        s->offset = size;
        size += PTR_BYTES;
    } else {
        // Inside the object, in its middle, so that small overruns of the
        // previous object do not hit it.
        s->offset = (s->object_size / 2) & ~(unsigned int)(PTR_BYTES - 1);
        if (s->offset + PTR_BYTES > size)
            s->offset = size - PTR_BYTES;
    }
    // This is the distance between objects, so rounding it to the alignment aligns each of them. A
    // 100-byte object aligned to 8 takes 104 bytes, or 112 with a trailing link.
    size = ALIGN_UP(size, s->align);
    s->size = size;
    s->reciprocal_size = reciprocal_value(size);
    int order = calculate_order(size);
    if (order < 0)
        return false;
    s->allocflags = 0;
    // Slabs of several pages must be compound: freeing finds the first page through compound_head
    // and the order through compound_order.
    if (order)
        s->allocflags |= __GFP_COMP;
    if (flags & SLAB_CACHE_DMA)
        s->allocflags |= GFP_DMA;
    if (flags & SLAB_CACHE_DMA32)
        s->allocflags |= GFP_DMA32;
    if (flags & SLAB_RECLAIM_ACCOUNT)
        s->allocflags |= __GFP_RECLAIMABLE;
    s->oo = oo_make((unsigned int)order, size);
    // The smallest order that holds one object, used by allocate_slab when the preferred order is
    // not to be had.
    s->min = oo_make(get_order(size), size);
    s->max = s->oo.x > s->max.x ? s->oo : s->max;
    return oo_objects(s->oo) != 0;
}

// Limits the chain in slabs, not objects. Larger objects get shorter chains, so that a CPU does
// not tie up too much memory.
static unsigned int cpu_partial_for(unsigned int size)
{
    if (size >= PAGE_SIZE)
        return 2;
    if (size >= 1024)
        return 6;
    if (size >= 256)
        return 13;
    return 30;
}

// Static records for the two caches that others are allocated from: neither could supply its own
// descriptor or node before it is open.
static kmem_cache kmem_cache_boot, kmem_cache_node_boot;
static kmem_cache_node boot_nodes[2];
static kmem_cache *kmem_cache_cache = &kmem_cache_boot;
static kmem_cache *kmem_cache_node_cache = &kmem_cache_node_boot;

// Expects object_size, align and ctor to be set already. Returns 0 or a negative error, and on
// failure gives back the node record it allocated. Setting refcount and joining slab_caches are
// left to the caller.
static int kmem_cache_open(kmem_cache *s, slab_flags_t flags, kmem_cache_node *static_node)
{
    s->flags = flags;
    // Must be fixed before the first slab is built and stay unchanged afterwards, since each
    // stored link decodes only with the same value.
    s->random = mm_random_ulong();
    if (!calculate_sizes(s))
        return -EINVAL;
    unsigned int m = ilog2_u(s->size) / 2;
    // Half the logarithm of the size, held between 5 and 10: size 64 gives 3 and becomes 5, size
    // 4096 gives 6.
    s->min_partial = m < 5 ? 5 : m > 10 ? 10 : m;
    s->cpu_partial = cpu_partial_for(s->size);
    s->cpu_slab = s->cpu_records;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        s->cpu_records[cpu] = {nullptr, cpu, nullptr, nullptr};
    kmem_cache_node *n = static_node;
    if (!n) {
        n = (kmem_cache_node *)slab_alloc(kmem_cache_node_cache, GFP_KERNEL);
        if (!n)
            return -ENOMEM;
    }
    // The record comes from slab_alloc without clearing, so each field is set here.
    spin_lock_init(&n->list_lock);
    n->nr_partial = 0;
    INIT_LIST_HEAD(&n->partial);
    n->nr_slabs = 0;
    n->total_objects = 0;
    s->node[0] = n;
    if (!init_cache_random_seq(s)) {
        if (!static_node)
            kmem_cache_free(kmem_cache_node_cache, n);
        return -ENOMEM;
    }
    return 0;
}

static bool slab_unmergeable(const kmem_cache *s)
{
    // A negative refcount marks the boot caches. Caches with a user-copy window are kept apart
    // because the window describes one user's layout.
    return slab_nomerge || (s->flags & SLAB_NEVER_MERGE) || s->ctor || s->usersize || s->refcount < 0;
}

static kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags, void (*ctor)(void *))
{
    if (slab_nomerge || ctor || (flags & SLAB_NEVER_MERGE))
        return nullptr;
    // Rounds the request as a cache of its own would be, so that it can be compared with the
    // finished s->size.
    size = ALIGN_UP(size, (unsigned int)PTR_BYTES);
    align = calculate_alignment(flags, align, size);
    size = ALIGN_UP(size, align);
    for (list_head *l = slab_caches.prev; l != &slab_caches; l = l->prev) {
        kmem_cache *s = list_entry(l, kmem_cache, list);
        if (slab_unmergeable(s))
            continue;
        if (size > s->size)
            continue;
        if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
            continue;
        // Sharing may waste less than one pointer per object.
        if (s->size - size >= PTR_BYTES)
            continue;
        // The existing stride must be a multiple of the wanted alignment: for 64, a stride of 192
        // passes, while 96 is masked to 64 and refused.
        if ((s->size & ~(align - 1)) != s->size)
            continue;
        return s;
    }
    return nullptr;
}

// Runs under slab_mutex. The name passes to the cache only on success; on failure the descriptor
// is returned here and the caller frees the name.
static kmem_cache *create_cache(const char *name, unsigned int object_size, unsigned int align,
                                slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
                                void (*ctor)(void *), int *err)
{
    kmem_cache *s = (kmem_cache *)slab_alloc(kmem_cache_cache, GFP_KERNEL | __GFP_ZERO);
    if (!s) {
        *err = -ENOMEM;
        return nullptr;
    }
    memset((void *)s, 0, sizeof *s);
    s->name = name;
    s->object_size = object_size;
    s->align = align;
    s->ctor = ctor;
    s->useroffset = useroffset;
    s->usersize = usersize;
    *err = kmem_cache_open(s, flags, nullptr);
    if (*err) {
        kmem_cache_free(kmem_cache_cache, s);
        return nullptr;
    }
    // Counted and listed last, so that walks of slab_caches find only opened caches.
    s->refcount = 1;
    list_add_tail(&s->list, &slab_caches);
    return s;
}

extern "C" kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                                  slab_flags_t flags, unsigned int useroffset,
                                                  unsigned int usersize, void (*ctor)(void *))
{
    kmem_cache *s = nullptr;
    int err = 0;
    // Declared ahead of the first goto, since C++ forbids jumping forward past an initialization
    // into its scope.
    const char *cache_name = nullptr;
    spin_lock(&slab_mutex);
    if (!name || !size || size > (1u << 30) || (flags & ~SLAB_CREATE_MASK)) {
        err = -EINVAL;
        goto out;
    }
    // The first test keeps size - useroffset from wrapping. For size 64, offset 48 and length 32,
    // only 16 bytes remain, so the window is dropped and creation goes on.
    if (usersize && (useroffset > size || usersize > size - useroffset)) {
        pr_warn("%s: user-copy window does not fit the object; dropped\n", name);
        useroffset = usersize = 0;
    }
    if (!usersize && !ctor) {
        s = find_mergeable(size, align, flags, ctor);
        if (s) {
            // A shared cache keeps its first name, and each sharer must call kmem_cache_destroy
            // once. object_size grows to the largest user's so that zeroing covers its whole
            // object; find_mergeable has made sure that it fits.
            s->refcount++;
            if (s->object_size < size)
                s->object_size = size;
            unsigned int in = ALIGN_UP(size, (unsigned int)PTR_BYTES);
            if (s->inuse < in)
                s->inuse = in;
            goto out;
        }
    }
    cache_name = slab_strdup(name);
    if (!cache_name) {
        err = -ENOMEM;
        goto out;
    }
    s = create_cache(cache_name, size, calculate_alignment(flags, align, size), flags, useroffset, usersize,
                     ctor, &err);
    if (!s)
        slub_kfree(cache_name);
out:
    // Errors are reported, and a panic raised, only after the lock is released.
    spin_unlock(&slab_mutex);
    if (err) {
        if (flags & SLAB_PANIC) {
            pr_emerg("%s: Failed to create slab '%s'. Error %d\n", "kmem_cache_create_usercopy", name, err);
            mm_panic("slab creation failed\n");
        }
        pr_warn("%s(%s) failed with error %d\n", "kmem_cache_create_usercopy", name ? name : "(null)", err);
        dump_stack();
        return nullptr;
    }
    return s;
}

extern "C" kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                         slab_flags_t flags, void (*ctor)(void *))
{
    return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

extern "C" void kmem_cache_destroy(kmem_cache *s)
{
    if (!s)
        return;
    // The CPU slabs go first: flushing waits for work on the other CPUs,
    // which cannot be done under the cache-list lock. A cache that stays
    // (other references) only loses its CPU slabs, as on a shrink.
    flush_all(s);
    spin_lock(&slab_mutex);
    s->refcount--;
    if (s->refcount) {
        spin_unlock(&slab_mutex);
        return;
    }
    discard_empty_partials(s);
    kmem_cache_node *n = get_node(s);
    // nr_slabs includes full slabs that are on no list, so a zero here proves that no object is
    // left.
    if (n->nr_slabs) {
        // Objects are still in use: the cache stays, usable and
        // destroyable again once they are freed.
        s->refcount = 1;
        spin_unlock(&slab_mutex);
        pr_err("%s %s: Slab cache still has objects\n", "kmem_cache_destroy", s->name);
        dump_stack();
        return;
    }
    list_del(&s->list);
    spin_unlock(&slab_mutex);
    // No reader can hold a reference to a typesafe-by-RCU cache's slabs once
    // they are all freed, and there are none here.
    slub_kfree(s->random_seq);
    kmem_cache_free(kmem_cache_node_cache, n);
    slub_kfree(s->name);
    // The descriptor goes last, since the lines above still read its fields.
    kmem_cache_free(kmem_cache_cache, s);
}

// ---------------------------------------------------------------------------
// kmalloc.

const kmalloc_info_struct kmalloc_info[] = {
    {{nullptr, nullptr, nullptr}, 0},
    {{"kmalloc-96", "kmalloc-cg-96", "kmalloc-rcl-96"}, 96},
    {{"kmalloc-192", "kmalloc-cg-192", "kmalloc-rcl-192"}, 192},
    {{"kmalloc-8", "kmalloc-cg-8", "kmalloc-rcl-8"}, 8},
    {{"kmalloc-16", "kmalloc-cg-16", "kmalloc-rcl-16"}, 16},
    {{"kmalloc-32", "kmalloc-cg-32", "kmalloc-rcl-32"}, 32},
    {{"kmalloc-64", "kmalloc-cg-64", "kmalloc-rcl-64"}, 64},
    {{"kmalloc-128", "kmalloc-cg-128", "kmalloc-rcl-128"}, 128},
    {{"kmalloc-256", "kmalloc-cg-256", "kmalloc-rcl-256"}, 256},
    {{"kmalloc-512", "kmalloc-cg-512", "kmalloc-rcl-512"}, 512},
    {{"kmalloc-1k", "kmalloc-cg-1k", "kmalloc-rcl-1k"}, 1024},
    {{"kmalloc-2k", "kmalloc-cg-2k", "kmalloc-rcl-2k"}, 2048},
    {{"kmalloc-4k", "kmalloc-cg-4k", "kmalloc-rcl-4k"}, 4096},
    {{"kmalloc-8k", "kmalloc-cg-8k", "kmalloc-rcl-8k"}, 8192},
    {{"kmalloc-16k", "kmalloc-cg-16k", "kmalloc-rcl-16k"}, 16384},
    {{"kmalloc-32k", "kmalloc-cg-32k", "kmalloc-rcl-32k"}, 32768},
    {{"kmalloc-64k", "kmalloc-cg-64k", "kmalloc-rcl-64k"}, 65536},
    {{"kmalloc-128k", "kmalloc-cg-128k", "kmalloc-rcl-128k"}, 131072},
    {{"kmalloc-256k", "kmalloc-cg-256k", "kmalloc-rcl-256k"}, 262144},
    {{"kmalloc-512k", "kmalloc-cg-512k", "kmalloc-rcl-512k"}, 524288},
    {{"kmalloc-1M", "kmalloc-cg-1M", "kmalloc-rcl-1M"}, 1048576},
    {{"kmalloc-2M", "kmalloc-cg-2M", "kmalloc-rcl-2M"}, 2097152},
    {{"kmalloc-4M", "kmalloc-cg-4M", "kmalloc-rcl-4M"}, 4194304},
    {{"kmalloc-8M", "kmalloc-cg-8M", "kmalloc-rcl-8M"}, 8388608},
    {{"kmalloc-16M", "kmalloc-cg-16M", "kmalloc-rcl-16M"}, 16777216},
    {{"kmalloc-32M", "kmalloc-cg-32M", "kmalloc-rcl-32M"}, 33554432},
};

// Size class of requests of 1..192 bytes, by (size - 1) / 8. Below the
// smallest class (64) everything maps to it; 65..128 to 128 (the 96-byte
// class cannot give 64-byte alignment); 129..192 to 192.
static u8 size_index[24] = {6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

// Up to 192 bytes the table decides: 100 gives entry 12, index 7, the 128-byte class. Above that
// the index is the power of two that holds the size: 256 gives 8, 257 gives 9.
unsigned int kmalloc_index(size_t size)
{
    if (!size)
        return 0;
    if (size <= 192)
        return size_index[(size - 1) / 8];
    return fls_u(size - 1);
}

// __GFP_RECLAIMABLE wins when both flags are set.
static inline kmalloc_cache_type kmalloc_type(gfp_t flags)
{
    if (flags & __GFP_RECLAIMABLE)
        return KMALLOC_RECLAIM;
    if (flags & __GFP_ACCOUNT)
        return KMALLOC_CGROUP;
    return KMALLOC_NORMAL;
}

kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
    // Null also comes back for a class that has not been created, as before kmem_cache_init, and
    // __kmalloc passes that on as a failure.
    if (!size || size > KMALLOC_MAX_CACHE_SIZE)
        return nullptr;
    return kmalloc_caches[kmalloc_type(flags)][kmalloc_index(size)];
}

#define GFP_SLAB_BUG_MASK 0xfe000006u

static void *kmalloc_large(size_t size, gfp_t flags)
{
    // Unsuitable bits are reported and removed, and the allocation proceeds without them.
    if (flags & GFP_SLAB_BUG_MASK) {
        gfp_t invalid = flags & GFP_SLAB_BUG_MASK;
        gfp_t fixed = flags & ~GFP_SLAB_BUG_MASK;
        pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid, &invalid,
                fixed, &fixed);
        dump_stack();
        flags = fixed;
    }
    unsigned int order = get_order(size);
    if (order > MAX_ORDER)
        return nullptr;
    // The pages do not carry PG_slab, which is how freeing and __ksize tell them from slabs, and
    // __GFP_COMP records the order for them. __GFP_ZERO is passed on, as no later step clears this
    // memory.
    page *p = alloc_pages(flags | __GFP_COMP, order);
    if (!p)
        return nullptr;
    account_slab(p, order, false, 1);
    return page_address(p);
}

extern "C" void *kmalloc_order(size_t size, gfp_t flags, unsigned int order)
{
    (void)order;
    // The order is worked out again from size, so the argument has no effect.
    return kmalloc_large(size, flags);
}

extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
    if (size > KMALLOC_MAX_CACHE_SIZE)
        return kmalloc_large(size, flags);
    // A request for no bytes succeeds with a marker that is not null and must not be dereferenced;
    // slub_kfree and __ksize recognise it.
    if (!size)
        return ZERO_SIZE_PTR;
    kmem_cache *s = kmalloc_slab(size, flags);
    if (!s)
        return nullptr;
    return slab_alloc(s, flags);
}

extern "C" void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
    (void)caller;
    return __kmalloc(size, flags);
}

// Reports how much of the slot the user may fill. The whole stride is usable only if no guard
// bytes, poison or separate free pointer lie behind the object.
static size_t slab_ksize(const kmem_cache *s)
{
    if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
        return s->object_size;
    if (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_STORE_USER))
        return s->inuse;
    return s->size;
}

extern "C" size_t __ksize(const void *object)
{
    if (ZERO_OR_NULL_PTR(object))
        return 0;
    page *p = compound_head(virt_to_page(object));
    // A large allocation owns its whole block of pages, so that is its size.
    if (!PageSlab(p))
        return PAGE_SIZE << compound_order(p);
    return slab_ksize(p->slab_cache);
}

// Frees an object of the object allocator or a large allocation; the
// public kfree of the kernel is this.
void slub_kfree(const void *x)
{
    if (ZERO_OR_NULL_PTR(x))
        return;
    page *p = compound_head(virt_to_page(x));
    if (!PageSlab(p)) {
        unsigned int order = compound_order(p);
        // Mirrors kmalloc_large, which counted the pages as unreclaimable. It comes before the
        // free because it still reads the page's zone.
        account_slab(p, order, false, -1);
        __free_pages(p, order);
        return;
    }
    // x must be the address the allocator returned: it is linked as it stands and not rounded down
    // to the object's start.
    slab_free(p->slab_cache, p, const_cast<void *>(x));
}

extern "C" size_t kmalloc_size_roundup(size_t size)
{
    if (!size)
        return 0;
    // The largest size_t is passed through, so a saturated size computation still fails when it is
    // allocated.
    if (size == ~(size_t)0)
        return size;
    if (size > KMALLOC_MAX_CACHE_SIZE)
        return PAGE_SIZE << get_order(size);
    kmem_cache *c = kmalloc_slab(size, GFP_KERNEL);
    return c ? c->object_size : 0;
}

extern "C" bool kmem_valid_obj(void *object)
{
    return virt_to_slab(object) != nullptr;
}

extern "C" void kmem_dump_obj(void *object)
{
    page *slab = virt_to_slab(object);
    if (!slab) {
        pr_cont(" non-slab memory.\n");
        return;
    }
    kmem_cache *s = slab->slab_cache;
    char *base = (char *)slab_address(slab);
    u32 off = (u32)((char *)object - base);
    // Finds the object around an inner pointer. With size 64 and an offset of 200 the index is 3,
    // the object starts at 192 and the reported pointer offset is 8.
    u32 idx = reciprocal_divide(off, s->reciprocal_size);
    char *start = base + (size_t)idx * s->size;
    pr_cont(" slab %s start %p pointer offset %u size %u\n", s->name, (void *)start,
            (unsigned int)((char *)object - start), s->size);
}

unsigned long kmem_cache_count_partial(kmem_cache *s) { return get_node(s)->nr_partial; }

void kmem_cache_cpu_partial_stats(kmem_cache *s, int cpu, int *objects, int *slabs)
{
    *objects = 0;
    *slabs = 0;
    for (page *p = s->cpu_slab[cpu].partial; p; p = p->next) {
        (*slabs)++;
        *objects += (int)p->objects - (int)p->inuse;
    }
}

// ---------------------------------------------------------------------------
// Boot parameters.

int setup_slab_nomerge(const char *) { slab_nomerge = true; return 1; }
// The set-up functions return 1 for an accepted value and 0 for a rejected one.
int setup_slab_merge(const char *) { slab_nomerge = false; return 1; }

// Base 0 accepts decimal, 0x and leading-zero octal, so "010" is 8. Trailing characters and values
// beyond 32 bits are refused, and *out is written only on success.
static int parse_uint(const char *arg, unsigned int *out)
{
    if (!arg || !*arg)
        return 0;
    char *end;
    unsigned long v = strtoul(arg, &end, 0);
    if (*end || v > 0xffffffffu)
        return 0;
    *out = (unsigned int)v;
    return 1;
}

int setup_slub_min_order(const char *arg)
{
    unsigned int v;
    if (!parse_uint(arg, &v) || v > MAX_ORDER)
        return 0;
    slub_min_order = v;
    // With a maximum of 3, asking for a minimum of 4 raises both to 4.
    if (slub_max_order < v)
        slub_max_order = v;
    return 1;
}

int setup_slub_max_order(const char *arg)
{
    unsigned int v;
    if (!parse_uint(arg, &v) || v > MAX_ORDER)
        return 0;
    slub_max_order = v;
    if (slub_min_order > v)
        slub_min_order = v;
    return 1;
}

int setup_slub_min_objects(const char *arg) { return parse_uint(arg, &slub_min_objects); }

// ---------------------------------------------------------------------------
// Start-up.

static void create_boot_cache(kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
                              kmem_cache_node *node)
{
    memset((void *)s, 0, sizeof *s);
    s->name = name;
    s->object_size = size;
    s->align = calculate_alignment(flags, 0, size);
    if (kmem_cache_open(s, flags, node)) {
        pr_emerg("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, -EINVAL);
        mm_panic("boot cache\n");
    }
    s->refcount = -1; // boot caches never merge
    list_add_tail(&s->list, &slab_caches);
}

static kmem_cache *create_kmalloc_cache(const char *name, unsigned int size, slab_flags_t flags)
{
    kmem_cache *s = (kmem_cache *)slab_alloc(kmem_cache_cache, GFP_KERNEL);
    if (!s) {
        pr_emerg("Out of memory when creating slab %s\n", name);
        mm_panic("kmalloc caches\n");
    }
    // The descriptor was allocated without __GFP_ZERO and may hold old bytes, while fields such as
    // random_seq and max are read before they are first set.
    memset((void *)s, 0, sizeof *s);
    s->name = name;
    s->object_size = size;
    // The line-alignment flag shapes the alignment only and is not stored in the cache's flags.
    s->align = calculate_alignment(flags | SLAB_HWCACHE_ALIGN, 0, size);
    int err = kmem_cache_open(s, flags | SLAB_KMALLOC, nullptr);
    if (err) {
        pr_emerg("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
        mm_panic("kmalloc caches\n");
    }
    s->refcount = 1;
    list_add_tail(&s->list, &slab_caches);
    return s;
}

void kmem_cache_init()
{
    INIT_LIST_HEAD(&slab_caches);
    for (auto &t : kmalloc_caches)
        for (auto &c : t)
            c = nullptr;
    slab_bytes[0] = slab_bytes[1] = 0;
    slab_state = DOWN;
    // The node cache must come first: opening a cache without a static node allocates one from it.
    // The descriptor cache follows, and then the size classes can draw on both.
    create_boot_cache(&kmem_cache_node_boot, "kmem_cache_node", sizeof(kmem_cache_node), SLAB_HWCACHE_ALIGN,
                      &boot_nodes[0]);
    slab_state = PARTIAL;
    create_boot_cache(&kmem_cache_boot, "kmem_cache", sizeof(kmem_cache), SLAB_HWCACHE_ALIGN, &boot_nodes[1]);
    slab_state = PARTIAL_NODE;

    // Positions in kmalloc_info, covering the indices that size_index yields (2, 6 and 7) and the
    // powers of two up to 8192.
    static const unsigned int created[] = {6, 7, 2, 8, 9, 10, 11, 12, 13};
    for (unsigned int idx : created) {
        kmalloc_caches[KMALLOC_NORMAL][idx] =
            create_kmalloc_cache(kmalloc_info[idx].name[KMALLOC_NORMAL], kmalloc_info[idx].size, 0);
        kmalloc_caches[KMALLOC_RECLAIM][idx] = create_kmalloc_cache(kmalloc_info[idx].name[KMALLOC_RECLAIM],
                                                                    kmalloc_info[idx].size, SLAB_RECLAIM_ACCOUNT);
        // Kernel memory accounting of the memory control group is off: the
        // accounted family is the normal one.
        kmalloc_caches[KMALLOC_CGROUP][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
    }
    // Must precede the loop, as init_cache_random_seq does nothing below UP.
    slab_state = UP;
    // Free-list sequences for every cache made so far.
    list_for_each(l, &slab_caches) {
        kmem_cache *s = list_entry(l, kmem_cache, list);
        // The result is not needed: a cache left without a sequence still works, with its slabs
        // threaded in address order.
        init_cache_random_seq(s);
    }
    pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", (int)CACHE_LINE,
            slub_min_order, slub_max_order, slub_min_objects, nr_cpu_ids, 1u);
}
