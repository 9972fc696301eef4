// Neighbour tables: lookup and creation with forced collection when the
// table is full, the resolution state machine (incomplete, reachable,
// stale, delay, probe, failed) with its timers, probes and queue, the
// periodic collection, proxy entries, per-device parameters with their
// sysctls, and the per-CPU statistics.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/mm_cpu.h>
#include <kavro/neighbour.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/rcupdate.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>
#include <kavro/sysctl.h>
#include <kavro/timekeeping.h>

// The table starts with 1 << 3 = 8 buckets; neigh_hash_grow doubles them from there. The shift
// must stay above 0, because bucket_of shifts a 32-bit hash right by 32 minus it, and a shift by
// the full 32 is undefined.
#define NEIGH_HASH_SHIFT_INIT 3
#define NEIGH_MAX_TABLES 3

static neigh_table *neigh_tables[NEIGH_MAX_TABLES];

// Entry and table locks are taken from timers too: bottom halves stay off.
static inline void bh_lock(spinlock_t *l)
{
    local_bh_disable();
    spin_lock(l);
}
static inline void bh_unlock(spinlock_t *l)
{
    // The lock goes before bottom halves come back on: the other way round, a timer could run on
    // this CPU at once and spin on a lock its own CPU still holds. The pair nests, so an entry
    // lock may be taken inside the table lock; the table lock always comes first.
    spin_unlock(l);
    local_bh_enable();
}

// The clock of the forced collection's 1 ms deadline (nanoseconds).
u64 (*neigh_clock_ns)(void) = nullptr;
static u64 now_ns(void) { return neigh_clock_ns ? neigh_clock_ns() : (u64)ktime_get(); }

// Gives the time an entry stays reachable after a confirmation. With base 30000 the result lies
// between 15000 and 44999. A zero base returns 0, which also avoids the division by zero in the
// modulo.
unsigned long neigh_rand_reach_time(unsigned long base)
{
    // Uniform in [base/2, 3*base/2).
    return base ? (get_random_u32() % base) + (base >> 1) : 0;
}

// Insertion, lookup, growth and removal all recompute this hash to find a chain, so hash_rnd, the
// key and the device of an entry must not change while it is in the table.
static u32 neigh_hash_of(neigh_table *tbl, const void *pkey, const net_device *dev)
{
    if (tbl->hash)
        return tbl->hash(pkey, dev, tbl->hash_rnd);
    u32 h = tbl->hash_rnd ^ (u32)(uintptr_t)dev;
    const u8 *k = (const u8 *)pkey;
    for (unsigned int i = 0; i < tbl->key_len; i++)
        h = (h ^ k[i]) * 16777619u;
    return h;
}

// Uses the top bits of the hash: with shift 3, 0xE0000000 >> 29 is bucket 7. When the shift grows
// by one, the entries of bucket i therefore split between buckets 2i and 2i + 1.
static unsigned int bucket_of(neigh_table *tbl, u32 hash) { return hash >> (32 - tbl->hash_shift); }

static bool key_matches(neigh_table *tbl, const neighbour *n, const void *pkey)
{
    return tbl->key_eq ? tbl->key_eq(n, pkey) : !memcmp(n->primary_key, pkey, tbl->key_len);
}

// ---------------------------------------------------------------------------
// Timers.

static void neigh_add_timer(neighbour *n, unsigned long when)
{
    // A pending timer owns one reference, taken before arming so that the handler cannot find a
    // freed entry. It is given back by neigh_del_timer, or at the end of the handler once the
    // timer has fired.
    __atomic_add_fetch(&n->refcnt, 1, __ATOMIC_RELAXED);
    // mod_timer returns nonzero if the timer was already queued. That earlier arming already owns
    // a reference, so the extra one is dropped again.
    if (n->timer_pending || mod_timer(&n->timer, when)) {
        printk(KERN_ERR "NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
        __atomic_sub_fetch(&n->refcnt, 1, __ATOMIC_RELAXED);
        return;
    }
    n->timer_pending = true;
}

static bool neigh_del_timer(neighbour *n)
{
    // A false result from del_timer means the timer is no longer queued: the handler is then the
    // one to drop the reference. A plain decrement is enough here because the caller relies on
    // another reference, so the count cannot reach zero.
    if (n->timer_pending && del_timer(&n->timer)) {
        n->timer_pending = false;
        __atomic_sub_fetch(&n->refcnt, 1, __ATOMIC_RELAXED);
        return true;
    }
    return false;
}

// Runs when the last reference goes. It lowers tbl->entries but not gc_entries: whoever takes the
// entry off the collection list, or gives up before listing it, has to lower that one.
static void neigh_destroy(neighbour *n)
{
    NEIGH_CACHE_STAT_INC(n->tbl, destroys);
    // An entry still marked alive may still be linked in a hash chain, so it is reported and left
    // allocated rather than freed under the table's feet.
    if (!n->dead) {
        printk(KERN_WARNING "neighbour: Destroying alive neighbour %p\n", (void *)n);
        return;
    }
    // A pending timer holds a reference, so the count should not have come down to zero with one
    // armed.
    if (n->timer_pending)
        printk(KERN_WARNING "neighbour: Impossible event\n");
    skb_queue_purge(&n->arp_queue);
    n->arp_queue_len_bytes = 0;
    dev_put(n->dev);
    if (n->parms)
        __atomic_sub_fetch(&n->parms->refcnt, 1, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&n->tbl->entries, 1, __ATOMIC_RELAXED);
    kfree(n);
}

void neigh_release(neighbour *neigh)
{
    // Accepts null. The acquire-release order makes the writes of all earlier holders visible to
    // the one that frees the entry.
    if (neigh && __atomic_sub_fetch(&neigh->refcnt, 1, __ATOMIC_ACQ_REL) == 0)
        neigh_destroy(neigh);
}

// The limit depends on the state. With 3 unicast, 0 application, 3 multicast and 0 multicast
// re-probes, an incomplete entry gets a limit of 3 + 0 + 3 = 6, one in the probe state 3 + 0 + 0 =
// 3.
static unsigned int neigh_max_probes(const neighbour *n)
{
    const neigh_parms *p = n->parms;
    return (unsigned int)(NEIGH_VAR(p, UCAST_PROBES) + NEIGH_VAR(p, APP_PROBES) +
                          ((n->nud_state & NUD_PROBE) ? NEIGH_VAR(p, MCAST_REPROBES) : NEIGH_VAR(p, MCAST_PROBES)));
}

// Entries that failed give their waiting packets back as errors.
static void neigh_invalidate(neighbour *n)
{
    NEIGH_CACHE_STAT_INC(n->tbl, res_failed);
    sk_buff *skb;
    // Entered and left with the entry lock held, but the lock is open around the callback, which
    // may itself take it. The state is therefore read again for each packet, and the loop ends if
    // the entry has left the failed state meanwhile.
    while (n->nud_state == NUD_FAILED && (skb = __skb_dequeue(&n->arp_queue))) {
        bh_unlock(&n->lock);
        if (n->ops && n->ops->error_report)
            n->ops->error_report(n, skb);
        kfree_skb(skb);
        bh_lock(&n->lock);
    }
    n->arp_queue_len_bytes = 0;
}

static void neigh_probe(neighbour *n)
{
    // The newest waiting packet is cloned for the solicitation, because the original can be sent
    // or dropped from the queue as soon as the lock is released. With an empty queue or a failed
    // clone, solicit receives null.
    sk_buff *skb = skb_peek_tail(&n->arp_queue);
    if (skb)
        skb = skb_clone(skb, GFP_ATOMIC);
    // Counted before the lock is released, so that a timer running during solicit already sees
    // this probe. The lock is held again on return, but callers must expect the state to have
    // changed.
    n->probes++;
    bh_unlock(&n->lock);
    if (n->ops && n->ops->solicit)
        n->ops->solicit(n, skb);
    kfree_skb(skb);
    bh_lock(&n->lock);
}

// The output pointer follows the state: a connected entry sends straight away, while a suspect one
// goes through the resolving path, which advances the state machine on use. Both fall back to the
// generic functions when the ops give none.
static void neigh_connect(neighbour *n) { n->output = n->ops && n->ops->connected_output ? n->ops->connected_output : neigh_connected_output; }
static void neigh_suspect(neighbour *n) { n->output = n->ops && n->ops->output ? n->ops->output : neigh_resolve_output; }

void neigh_timer_handler_for(neighbour *n)
{
    unsigned long now = jiffies, next = now + HZ;
    bool notify = false;
    bh_lock(&n->lock);
    // The timer has fired, so the flag is cleared under the lock before anything re-arms it;
    // neigh_add_timer would otherwise refuse.
    n->timer_pending = false;
    u8 state = n->nud_state;
    // The state may have moved on between the firing and the lock. Nothing is left to do then
    // except drop the timer's reference.
    if (!(state & NUD_IN_TIMER))
        goto out;
    if (state & NUD_REACHABLE) {
        // Confirmations only move n->confirmed and do not touch the timer, so the handler works
        // out the real end here. With a reachable time of 30 s and a confirmation 10 s ago, the
        // timer is set for 20 s from now.
        if (time_before_eq(now, n->confirmed + (unsigned long)n->parms->reachable_time)) {
            next = n->confirmed + (unsigned long)n->parms->reachable_time;
        } else if (time_before_eq(now, n->used + (unsigned long)NEIGH_VAR(n->parms, DELAY_PROBE_TIME))) {
            // Reachability has run out but the entry was used lately: it gets a grace period in
            // which a confirmation can still arrive before probes are sent.
            n->nud_state = NUD_DELAY;
            n->updated = now;
            neigh_suspect(n);
            next = now + (unsigned long)NEIGH_VAR(n->parms, DELAY_PROBE_TIME);
        } else {
            // Expired and idle: a stale entry needs no timer and waits until the next packet wakes
            // it through __neigh_event_send.
            n->nud_state = NUD_STALE;
            n->updated = now;
            neigh_suspect(n);
            notify = true;
        }
    } else if (state & NUD_DELAY) {
        // A confirmation arrived within the delay, so no probe is needed. The next expiry counts
        // from that confirmation, not from now.
        if (time_before_eq(now, n->confirmed + (unsigned long)NEIGH_VAR(n->parms, DELAY_PROBE_TIME))) {
            n->nud_state = NUD_REACHABLE;
            n->updated = now;
            neigh_connect(n);
            notify = true;
            next = n->confirmed + (unsigned long)n->parms->reachable_time;
        } else {
            n->nud_state = NUD_PROBE;
            n->updated = now;
            // The count starts afresh, since the limit for the probe state is compared with probes
            // sent in that state only. The first one goes out at the bottom of this same run.
            n->probes = 0;
            notify = true;
            // The interval has a floor of HZ / 100 ticks, about 10 ms, so that a zero or tiny
            // setting does not make the timer fire without pause.
            next = now + (unsigned long)(NEIGH_VAR(n->parms, RETRANS_TIME) > HZ / 100 ? NEIGH_VAR(n->parms, RETRANS_TIME)
                                                                                     : HZ / 100);
        }
    } else {
        // Incomplete or probe: ask again until the probes are spent.
        next = now + (unsigned long)(NEIGH_VAR(n->parms, RETRANS_TIME) > HZ / 100 ? NEIGH_VAR(n->parms, RETRANS_TIME)
                                                                                 : HZ / 100);
    }
    // Checked before sending: the last probe is given a full interval for its answer, and only the
    // next run declares the entry failed.
    if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) && (unsigned int)n->probes >= neigh_max_probes(n)) {
        n->nud_state = NUD_FAILED;
        notify = true;
        neigh_invalidate(n);
        goto out;
    }
    if (n->nud_state & NUD_IN_TIMER) {
        if (time_before(next, jiffies + HZ / 100))
            next = jiffies + HZ / 100;
        // Re-armed before the probe, as neigh_probe opens the lock and an answer that comes in at
        // once must find a timer it can delete.
        neigh_add_timer(n, next);
    }
    if (n->nud_state & (NUD_INCOMPLETE | NUD_PROBE))
        neigh_probe(n);
out:
    bh_unlock(&n->lock);
    (void)notify;
    // Drops the reference of the timer that just fired. If neigh_add_timer re-armed it above, that
    // arming took its own. The entry may be freed here, so it comes after the unlock.
    neigh_release(n);
}

static void neigh_timer_handler(wheel_timer *t) { neigh_timer_handler_for(container_of(t, neighbour, timer)); }

// ---------------------------------------------------------------------------
// Collection.

static bool neigh_remove_one(neighbour *n, neigh_table *tbl)
{
    // Held only by the table.
    if (__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) != 1)
        return false;
    // The caller holds the table lock. The chain is searched by address, and false is returned if
    // the entry is no longer linked.
    u32 h = neigh_hash_of(tbl, n->primary_key, n->dev);
    neighbour **np = &tbl->hash_buckets[bucket_of(tbl, h)];
    while (*np && *np != n)
        np = &(*np)->next;
    if (!*np)
        return false;
    *np = n->next;
    // Marked dead before the release, because neigh_destroy refuses to free an entry that is still
    // alive.
    n->dead = 1;
    if (!list_empty(&n->gc_list)) {
        list_del_init(&n->gc_list);
        __atomic_sub_fetch(&tbl->gc_entries, 1, __ATOMIC_RELAXED);
    }
    neigh_release(n);
    return true;
}

int neigh_forced_gc(neigh_table *tbl)
{
    // The aim is to get back to gc_thresh2: with 1025 counted entries and a threshold of 512 the
    // walk stops after 513 removals. The list is in order of creation, so the oldest entries are
    // looked at first.
    int max_clean = __atomic_load_n(&tbl->gc_entries, __ATOMIC_RELAXED) - tbl->gc_thresh2;
    unsigned long tref = jiffies - 5 * HZ;
    u64 deadline = now_ns() + 1000000; // 1 ms
    int shrunk = 0, loop = 0;
    NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
    bh_lock(&tbl->lock);
    neighbour *n, *tmp;
    list_for_each_entry_safe(n, tmp, &tbl->gc_list, gc_list) {
        // A count of 1 means only the table holds the entry; an armed timer would make it 2.
        // neigh_lookup takes its references under the table lock held here, so it cannot raise the
        // count meanwhile.
        if (__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) == 1) {
            bool remove = false;
            bh_lock(&n->lock);
            // Failed and unused entries and multicast addresses go whatever their age; others go
            // if they have not been updated for 5 seconds.
            if ((n->nud_state == NUD_FAILED) || (n->nud_state == NUD_NONE) ||
                (tbl->is_multicast && tbl->is_multicast(n->primary_key)) || time_after(tref, n->updated))
                remove = true;
            bh_unlock(&n->lock);
            if (remove && neigh_remove_one(n, tbl))
                shrunk++;
            if (shrunk >= max_clean)
                break;
        }
        // The clock is read once per 16 entries to keep the walk cheap, so the deadline can be
        // overrun by up to that many.
        if (++loop == 16) {
            if (now_ns() > deadline)
                break;
            loop = 0;
        }
    }
    // Set even if nothing was freed: between gc_thresh2 and gc_thresh3, neigh_alloc uses it to run
    // this at most once every 5 seconds.
    tbl->last_flush = jiffies;
    bh_unlock(&tbl->lock);
    return shrunk;
}

void neigh_periodic_work(neigh_table *tbl)
{
    NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
    // A small table is left alone, so below gc_thresh1 even failed and long idle entries stay.
    if (__atomic_load_n(&tbl->gc_entries, __ATOMIC_RELAXED) < tbl->gc_thresh1)
        return;
    bh_lock(&tbl->lock);
    for (unsigned int i = 0; i < (1u << tbl->hash_shift); i++) {
        // np points at the link that leads to the current entry, so unlinking needs no separate
        // case for the head. After a removal np stays where it is, as the link already leads to
        // the next entry.
        neighbour **np = &tbl->hash_buckets[i];
        while (*np) {
            neighbour *n = *np;
            bh_lock(&n->lock);
            u8 state = n->nud_state;
            bool gone = false;
            if (!(state & (NUD_PERMANENT | NUD_IN_TIMER))) {
                // A confirmation counts as use, so an entry that was confirmed after its last
                // packet is kept for the full stale time from that moment.
                if (time_before(n->used, n->confirmed))
                    n->used = n->confirmed;
                // Failed entries go at the first pass. Others must have been idle for longer than
                // the stale time: with 60 s, one last used 61 s ago goes and one used 59 s ago
                // stays.
                if (__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) == 1 &&
                    (state == NUD_FAILED ||
                     time_after(jiffies, n->used + (unsigned long)NEIGH_VAR(n->parms, GC_STALETIME))))
                    gone = true;
            }
            bh_unlock(&n->lock);
            if (gone) {
                *np = n->next;
                n->dead = 1;
                if (!list_empty(&n->gc_list)) {
                    list_del_init(&n->gc_list);
                    __atomic_sub_fetch(&tbl->gc_entries, 1, __ATOMIC_RELAXED);
                }
                // Gives up the table's reference, the last one, so the entry is freed here and its
                // own lock must already be released.
                neigh_release(n);
                continue;
            }
            np = &n->next;
        }
    }
    bh_unlock(&tbl->lock);
}

static void neigh_gc_timer(wheel_timer *t)
{
    neigh_table *tbl = container_of(t, neigh_table, gc_timer);
    neigh_periodic_work(tbl);
    // The timer re-arms itself at half the base reachable time, so a base of 30 s means a pass
    // every 15 s. gc_interval sets only the delay before the first pass.
    mod_timer(&tbl->gc_timer, jiffies + (unsigned long)NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME) / 2);
}

// ---------------------------------------------------------------------------
// Lookup and creation.

// Doubles the buckets (under the table lock); a failed allocation keeps
// the old ones.
static void neigh_hash_grow(neigh_table *tbl)
{
    unsigned int old_n = 1u << tbl->hash_shift, new_shift = tbl->hash_shift + 1;
    neighbour **nb = (neighbour **)kcalloc(1u << new_shift, sizeof(neighbour *), GFP_ATOMIC);
    if (!nb)
        return;
    NEIGH_CACHE_STAT_INC(tbl, hash_grows);
    neighbour **old = tbl->hash_buckets;
    // The new shift must be in place before the loop, since bucket_of reads it to choose the new
    // bucket.
    tbl->hash_shift = new_shift;
    for (unsigned int i = 0; i < old_n; i++) {
        neighbour *n = old[i];
        while (n) {
            neighbour *next = n->next;
            unsigned int b = bucket_of(tbl, neigh_hash_of(tbl, n->primary_key, n->dev));
            // Entries are moved, not copied, so references and pointers held elsewhere stay valid.
            // Each is pushed at the head, which can reverse the order within a chain.
            n->next = nb[b];
            nb[b] = n;
            n = next;
        }
    }
    tbl->hash_buckets = nb;
    // The old array can be freed at once because walks of the chains hold the table lock, as the
    // caller does here.
    kfree(old);
}

neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev)
{
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    bh_lock(&tbl->lock);
    u32 h = neigh_hash_of(tbl, pkey, dev);
    for (neighbour *n = tbl->hash_buckets[bucket_of(tbl, h)]; n; n = n->next) {
        if (n->dev == dev && key_matches(tbl, n, pkey)) {
            // The reference is taken before the table lock is released; otherwise a collection
            // could free the entry in between. The caller owes a neigh_release.
            neigh_clone(n);
            bh_unlock(&tbl->lock);
            NEIGH_CACHE_STAT_INC(tbl, hits);
            return n;
        }
    }
    bh_unlock(&tbl->lock);
    return nullptr;
}

static neighbour *neigh_alloc(neigh_table *tbl, net_device *dev, bool exempt_from_gc)
{
    if (!exempt_from_gc) {
        // The place is reserved before anything else, and entries is the count without it. With
        // gc_thresh3 at 1024, the request that finds 1024 must free at least one entry or fail;
        // between the two thresholds a fruitless collection does not stop the creation.
        int entries = __atomic_fetch_add(&tbl->gc_entries, 1, __ATOMIC_RELAXED);
        if (entries >= tbl->gc_thresh3 ||
            (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5 * HZ))) {
            if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
                if (net_ratelimit())
                    printk(KERN_INFO "%s: neighbor table overflow!\n", tbl->id);
                NEIGH_CACHE_STAT_INC(tbl, table_fulls);
                __atomic_sub_fetch(&tbl->gc_entries, 1, __ATOMIC_RELAXED);
                return nullptr;
            }
        }
    }
    // The key lies behind the structure. A larger entry_size leaves room for more, but the entry
    // is at least big enough for header and key.
    size_t size = tbl->entry_size > sizeof(neighbour) + tbl->key_len ? tbl->entry_size : sizeof(neighbour) + tbl->key_len;
    neighbour *n = (neighbour *)kzalloc(size, GFP_ATOMIC);
    if (!n) {
        if (!exempt_from_gc)
            __atomic_sub_fetch(&tbl->gc_entries, 1, __ATOMIC_RELAXED);
        return nullptr;
    }
    skb_queue_head_init(&n->arp_queue);
    spin_lock_init(&n->lock);
    n->updated = n->used = jiffies;
    n->nud_state = NUD_NONE;
    n->output = neigh_resolve_output;
    n->parms = &tbl->parms;
    __atomic_add_fetch(&tbl->parms.refcnt, 1, __ATOMIC_RELAXED);
    timer_setup(&n->timer, neigh_timer_handler, 0);
    n->tbl = tbl;
    n->refcnt = 1;
    // Dead until it is linked into the table, so that the failure paths in __neigh_create can
    // simply release it and pass the check in neigh_destroy.
    n->dead = 1;
    INIT_LIST_HEAD(&n->gc_list);
    __atomic_add_fetch(&tbl->entries, 1, __ATOMIC_RELAXED);
    NEIGH_CACHE_STAT_INC(tbl, allocs);
    return n;
}

neighbour *__neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, bool want_ref)
{
    // Entries on loopback and point-to-point devices are neither counted in gc_entries nor put on
    // the collection list. The forced collection does not see them, but the periodic one does,
    // since it walks the buckets.
    bool exempt = dev && (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT));
    neighbour *n = neigh_alloc(tbl, dev, exempt);
    if (!n)
        return (neighbour *)ERR_PTR(-ENOBUFS);
    memcpy(n->primary_key, pkey, tbl->key_len);
    n->dev = dev;
    dev_hold(dev);
    int err = tbl->constructor ? tbl->constructor(n) : 0;
    // The entry never got onto the collection list, so its reserved place is given back by hand;
    // the release then frees the entry and the device reference.
    if (err < 0) {
        n->dead = 1;
        if (!exempt)
            __atomic_sub_fetch(&tbl->gc_entries, 1, __ATOMIC_RELAXED);
        neigh_release(n);
        return (neighbour *)ERR_PTR(err);
    }
    // Puts the last confirmation two base periods back, so that a new entry does not pass for
    // confirmed. With a base of 30 s that is 60 s ago, beyond the longest random reachable time of
    // about 45 s.
    n->confirmed = jiffies - ((unsigned long)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME) << 1);
    bh_lock(&tbl->lock);
    // The new entry is already counted, so with 8 buckets the ninth entry triggers the growth to
    // 16. Growing stops at shift 16, or 65536 buckets. This comes before the bucket is chosen,
    // because growing replaces the array.
    if ((unsigned int)__atomic_load_n(&tbl->entries, __ATOMIC_RELAXED) > (1u << tbl->hash_shift) && tbl->hash_shift < 16)
        neigh_hash_grow(tbl);
    u32 h = neigh_hash_of(tbl, pkey, dev);
    neighbour **head = &tbl->hash_buckets[bucket_of(tbl, h)];
    // The table was unlocked during allocation and constructor, so the key has to be looked for
    // again before inserting.
    for (neighbour *o = *head; o; o = o->next) {
        if (o->dev == dev && key_matches(tbl, o, pkey)) {
            // Someone else was quicker: theirs is the entry.
            if (want_ref)
                neigh_clone(o);
            bh_unlock(&tbl->lock);
            if (!exempt)
                __atomic_sub_fetch(&tbl->gc_entries, 1, __ATOMIC_RELAXED);
            // The losing entry is still marked dead and has a single reference, so this destroys
            // it.
            neigh_release(n);
            return o;
        }
    }
    n->dead = 0;
    if (!exempt)
        list_add_tail(&n->gc_list, &tbl->gc_list);
    // Taken while the table is locked, on top of the table's own reference. Without want_ref the
    // caller gets a pointer that nothing keeps alive for it.
    if (want_ref)
        neigh_clone(n);
    n->next = *head;
    *head = n;
    bh_unlock(&tbl->lock);
    return n;
}

// ---------------------------------------------------------------------------
// State changes.

int __neigh_event_send(neighbour *neigh, sk_buff *skb)
{
    // The result tells who owns the packet: 0 leaves it with the caller, who may send it now; 1
    // means it has been queued or freed here and must not be touched again.
    int rc = 0;
    bh_lock(&neigh->lock);
    if (neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
        goto out;
    if (neigh->dead)
        goto out_dead;
    if (!(neigh->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
        if (NEIGH_VAR(neigh->parms, MCAST_PROBES) + NEIGH_VAR(neigh->parms, APP_PROBES)) {
            unsigned long next, now = jiffies;
            // Resolution starts with the unicast probes counted as spent, as there is no known
            // address to send them to. With 3 unicast, 0 application and 3 multicast probes it
            // starts at 3 of 6, so three solicitations go out before the entry fails.
            neigh->probes = NEIGH_VAR(neigh->parms, UCAST_PROBES);
            neigh->nud_state = NUD_INCOMPLETE;
            neigh->updated = now;
            next = now + (unsigned long)(NEIGH_VAR(neigh->parms, RETRANS_TIME) > HZ / 100
                                             ? NEIGH_VAR(neigh->parms, RETRANS_TIME)
                                             : HZ / 100);
            neigh_add_timer(neigh, next);
            neigh_probe(neigh);
        } else {
            // No probe is allowed that could find the address, so the entry fails at once and the
            // packet is dropped instead of waiting for nothing.
            neigh->nud_state = NUD_FAILED;
            neigh->updated = jiffies;
            bh_unlock(&neigh->lock);
            kfree_skb(skb);
            return 1;
        }
    } else if (neigh->nud_state & NUD_STALE) {
        // The old address is still used: the result stays 0 and the packet goes out, while the
        // delay timer gives upper layers time to confirm before probing starts.
        neigh_del_timer(neigh);
        neigh->nud_state = NUD_DELAY;
        neigh->updated = jiffies;
        neigh_add_timer(neigh, jiffies + (unsigned long)NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME));
    }
    // Read again rather than assumed, because neigh_probe opened the lock and an answer may
    // already have resolved the entry. The packet is then not queued but left to the caller.
    if (neigh->nud_state == NUD_INCOMPLETE) {
        if (skb) {
            // Oldest packets make room for new ones.
            while (neigh->arp_queue_len_bytes + skb->truesize > (unsigned int)NEIGH_VAR(neigh->parms, QUEUE_LEN_BYTES)) {
                sk_buff *old = __skb_dequeue(&neigh->arp_queue);
                if (!old)
                    break;
                neigh->arp_queue_len_bytes -= old->truesize;
                kfree_skb(old);
                NEIGH_CACHE_STAT_INC(neigh->tbl, unres_discards);
            }
            __skb_queue_tail(&neigh->arp_queue, skb);
            neigh->arp_queue_len_bytes += skb->truesize;
        }
        rc = 1;
    }
out:
    bh_unlock(&neigh->lock);
    return rc;
out_dead:
    if (neigh->nud_state & NUD_STALE)
        goto out;
    bh_unlock(&neigh->lock);
    kfree_skb(skb);
    return 1;
}

int neigh_update(neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid)
{
    (void)nlmsg_pid;
    // The preset result for the check below: only an administrative update may change an entry
    // that is permanent or needs no resolution.
    int err = -EPERM;
    bh_lock(&neigh->lock);
    net_device *dev = neigh->dev;
    u8 old = neigh->nud_state;
    if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
        goto out;
    if (neigh->dead) {
        err = -ENOENT;
        goto out;
    }
    // The new state carries no usable address, so lladdr is ignored. The timer is stopped, and
    // output goes back to the resolving path if the entry was connected.
    if (!(new_state & NUD_VALID)) {
        neigh_del_timer(neigh);
        if (old & NUD_CONNECTED)
            neigh_suspect(neigh);
        neigh->nud_state = new_state;
        err = 0;
        // Only an entry that was being resolved or probed hands its waiting packets back here.
        if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED))
            neigh_invalidate(neigh);
        goto out;
    }
    // The device has no link addresses, so whatever was passed in is replaced by the entry's own
    // field, and the copy below is skipped.
    if (!dev->addr_len) {
        lladdr = neigh->ha;
    } else if (lladdr) {
        // A different address from an unconfirmed source does not override.
        if ((old & NUD_VALID) && memcmp(lladdr, neigh->ha, dev->addr_len) &&
            !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
            // A weak override keeps the known address but trusts it less: a connected entry
            // becomes stale, so the next use leads to a check. Without either flag the update is
            // ignored, yet reported as success.
            if (flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) {
                lladdr = neigh->ha;
                if (old & NUD_CONNECTED)
                    new_state = NUD_STALE;
            } else {
                err = 0;
                goto out;
            }
        }
    } else {
        // No address was given: this works only if the entry already has a valid one, for instance
        // to confirm it.
        err = -EINVAL;
        if (!(old & NUD_VALID))
            goto out;
        lladdr = neigh->ha;
    }
    if (new_state & NUD_CONNECTED)
        neigh->confirmed = jiffies;
    if (new_state != old) {
        // The old timer must go before a new one is armed, since neigh_add_timer rejects a second
        // one. A reachable entry is next looked at after reachable_time; other timed states run
        // the handler right away, which then picks the interval.
        neigh_del_timer(neigh);
        if (new_state & NUD_PROBE)
            neigh->probes = 0;
        if (new_state & NUD_IN_TIMER)
            neigh_add_timer(neigh, jiffies + ((new_state & NUD_REACHABLE) ? (unsigned long)neigh->parms->reachable_time : 0));
        neigh->nud_state = new_state;
    }
    if (lladdr != neigh->ha)
        memcpy(neigh->ha, lladdr, dev->addr_len);
    neigh->updated = jiffies;
    // Chosen after the new address is stored and before the queue is emptied, so the waiting
    // packets below leave through the output that fits the new state.
    if (new_state & NUD_CONNECTED)
        neigh_connect(neigh);
    else
        neigh_suspect(neigh);
    err = 0;
    if (!(old & NUD_VALID)) {
        // Resolved: the waiting packets go out.
        sk_buff *skb;
        // The lock is open while sending, because the resolving output takes it again. State and
        // output pointer are therefore read anew for each packet, and the loop stops if the entry
        // loses its valid state.
        while (neigh->nud_state & NUD_VALID && (skb = __skb_dequeue(&neigh->arp_queue))) {
            int (*out)(neighbour *, sk_buff *) = neigh->output;
            bh_unlock(&neigh->lock);
            out(neigh, skb);
            bh_lock(&neigh->lock);
        }
        neigh->arp_queue_len_bytes = 0;
    }
out:
    bh_unlock(&neigh->lock);
    return err;
}

void __neigh_set_probe_once(neighbour *neigh)
{
    if (neigh->dead)
        return;
    neigh->updated = jiffies;
    if (!(neigh->nud_state & NUD_FAILED))
        return;
    // The state is set first because neigh_max_probes depends on it. With the count already at the
    // limit, the timer's next run sends no further probe and marks the entry failed again unless
    // an answer came first. No lock is taken in here.
    neigh->nud_state = NUD_INCOMPLETE;
    neigh->probes = (int)neigh_max_probes(neigh);
    neigh_add_timer(neigh, jiffies + (unsigned long)NEIGH_VAR(neigh->parms, RETRANS_TIME));
}

neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *saddr, net_device *dev)
{
    neighbour *n = neigh_lookup(tbl, saddr, dev);
    // An unknown sender gets an entry only if there is an address to store, or the device uses
    // none.
    if (!n && (lladdr || !dev->addr_len)) {
        n = neigh_create(tbl, saddr, dev);
        if (IS_ERR(n))
            n = nullptr;
    }
    // The sender has shown its address but not that it can be reached, so the entry becomes stale,
    // with the new address replacing any old one. The reference from the lookup passes to the
    // caller.
    if (n)
        neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0);
    return n;
}

int neigh_resolve_output(neighbour *neigh, sk_buff *skb)
{
    // Nonzero means the packet was queued or dropped by the state machine. That is no error for
    // the sender, and the packet is no longer ours.
    if (neigh_event_send(neigh, skb))
        return 0;
    net_device *dev = neigh->dev;
    int err = dev_hard_header(skb, dev, be16_to_cpu(skb->protocol), neigh->ha, nullptr, skb->len);
    if (err < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return dev_queue_xmit(skb);
}

int neigh_connected_output(neighbour *neigh, sk_buff *skb)
{
    // The fast path for connected entries: no state check and no queueing. It is right only while
    // neigh_connect has chosen it; the timer handler switches back through neigh_suspect when
    // reachability expires.
    net_device *dev = neigh->dev;
    int err = dev_hard_header(skb, dev, be16_to_cpu(skb->protocol), neigh->ha, nullptr, skb->len);
    if (err < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return dev_queue_xmit(skb);
}

int neigh_direct_output(neighbour *neigh, sk_buff *skb)
{
    (void)neigh;
    return dev_queue_xmit(skb);
}

// An entry just taken out of its chain (table lock held): no timer, no
// queue, no resolution, and the table's reference dropped.
static void neigh_mark_dead(neigh_table *tbl, neighbour *n)
{
    bh_lock(&n->lock);
    neigh_del_timer(n);
    n->dead = 1;
    if (!list_empty(&n->gc_list)) {
        list_del_init(&n->gc_list);
        __atomic_sub_fetch(&tbl->gc_entries, 1, __ATOMIC_RELAXED);
    }
    skb_queue_purge(&n->arp_queue);
    n->arp_queue_len_bytes = 0;
    // Holders may still send through the dead entry, so its output no longer resolves anything. An
    // entry with a valid address ends as needing no resolution, any other as having no state.
    n->output = neigh_direct_output;
    n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
    bh_unlock(&n->lock);
    // After this the entry may be gone, so callers must have read the next link before calling.
    neigh_release(n);
}

// Entries of a device that goes away (or all, for a null device).
static void neigh_flush_dev(neigh_table *tbl, net_device *dev)
{
    for (unsigned int i = 0; i < (1u << tbl->hash_shift); i++) {
        neighbour **np = &tbl->hash_buckets[i];
        while (*np) {
            neighbour *n = *np;
            if (dev && n->dev != dev) {
                np = &n->next;
                continue;
            }
            *np = n->next;
            neigh_mark_dead(tbl, n);
        }
    }
}

// An entry an administrator deletes: out of the table at once, its holders
// keep the dead record until they let it go.
int neigh_remove(neigh_table *tbl, neighbour *n)
{
    // The caller needs a reference of its own, since the entry's key is read before it is known to
    // be still linked. If someone else removed it first, the answer is -ENOENT.
    bh_lock(&tbl->lock);
    u32 h = neigh_hash_of(tbl, n->primary_key, n->dev);
    neighbour **np = &tbl->hash_buckets[bucket_of(tbl, h)];
    while (*np && *np != n)
        np = &(*np)->next;
    if (!*np) {
        bh_unlock(&tbl->lock);
        return -ENOENT;
    }
    *np = n->next;
    neigh_mark_dead(tbl, n);
    bh_unlock(&tbl->lock);
    return 0;
}

void neigh_changeaddr(neigh_table *tbl, net_device *dev)
{
    // Only resolved entries are dropped when a device changes its address; proxy entries stay,
    // unlike in neigh_ifdown.
    bh_lock(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    bh_unlock(&tbl->lock);
}

int neigh_ifdown(neigh_table *tbl, net_device *dev)
{
    bh_lock(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    // Proxy entries bound to the device go as well. With a null device every one goes, which is
    // how neigh_table_clear empties the table. The destructor runs under the table lock here, so
    // it must not take that lock.
    for (auto &b : tbl->phash_buckets) {
        pneigh_entry **np = &b;
        while (*np) {
            pneigh_entry *p = *np;
            if (!dev || p->dev == dev) {
                *np = p->next;
                if (tbl->pdestructor)
                    tbl->pdestructor(p);
                dev_put(p->dev);
                kfree(p);
                continue;
            }
            np = &p->next;
        }
    }
    bh_unlock(&tbl->lock);
    return 0;
}

// ---------------------------------------------------------------------------
// Proxy entries.

static unsigned int pneigh_hash(const void *pkey, unsigned int key_len)
{
    // Folds the last four key bytes so that every half-byte reaches the lowest bits: a word of
    // 0x0A000001 becomes 0x0AAAAAAB before the mask. Keys shorter than four bytes all land in
    // bucket 0.
    u32 hash_val = 0;
    if (key_len >= 4)
        memcpy(&hash_val, (const u8 *)pkey + key_len - 4, 4);
    hash_val ^= (hash_val >> 16);
    hash_val ^= hash_val >> 8;
    hash_val ^= hash_val >> 4;
    return hash_val & PNEIGH_HASHMASK;
}

pneigh_entry *__pneigh_lookup(neigh_table *tbl, net *n, const void *key, net_device *dev)
{
    // An entry stored without a device matches any device. Takes no lock itself; pneigh_lookup
    // calls it with the table lock held.
    for (pneigh_entry *p = tbl->phash_buckets[pneigh_hash(key, tbl->key_len)]; p; p = p->next) {
        if (!memcmp(p->key, key, tbl->key_len) && p->net == n && (!p->dev || p->dev == dev))
            return p;
    }
    return nullptr;
}

pneigh_entry *pneigh_lookup(neigh_table *tbl, net *n, const void *key, net_device *dev, int creat)
{
    bh_lock(&tbl->lock);
    pneigh_entry *p = __pneigh_lookup(tbl, n, key, dev);
    bh_unlock(&tbl->lock);
    if (p || !creat)
        return p;
    // The allocation may sleep, so it cannot be done under the table lock; the same goes for
    // creating from a context that must not sleep.
    p = (pneigh_entry *)kzalloc(sizeof *p + tbl->key_len, GFP_KERNEL);
    if (!p)
        return nullptr;
    p->net = n;
    memcpy(p->key, key, tbl->key_len);
    p->dev = dev;
    dev_hold(dev);
    // The entry is not linked yet, so a refusing constructor needs only the device reference and
    // the memory undone.
    if (tbl->pconstructor && tbl->pconstructor(p)) {
        dev_put(dev);
        kfree(p);
        return nullptr;
    }
    bh_lock(&tbl->lock);
    unsigned int h = pneigh_hash(key, tbl->key_len);
    p->next = tbl->phash_buckets[h];
    tbl->phash_buckets[h] = p;
    bh_unlock(&tbl->lock);
    return p;
}

int pneigh_delete(neigh_table *tbl, net *n, const void *key, net_device *dev)
{
    bh_lock(&tbl->lock);
    for (pneigh_entry **np = &tbl->phash_buckets[pneigh_hash(key, tbl->key_len)]; *np; np = &(*np)->next) {
        pneigh_entry *p = *np;
        // Stricter than the lookup: the device must be the same, so an entry for any device is
        // deleted only by passing null.
        if (!memcmp(p->key, key, tbl->key_len) && p->dev == dev && p->net == n) {
            *np = p->next;
            // The entry is already unlinked, so destructor and free can run without the table
            // lock.
            bh_unlock(&tbl->lock);
            if (tbl->pdestructor)
                tbl->pdestructor(p);
            dev_put(p->dev);
            kfree(p);
            return 0;
        }
    }
    bh_unlock(&tbl->lock);
    return -ENOENT;
}

// ---------------------------------------------------------------------------
// Parameters.

neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl)
{
    neigh_parms *p = (neigh_parms *)kmalloc(sizeof *p, GFP_KERNEL);
    if (!p)
        return nullptr;
    *p = tbl->parms;
    // The copy brought over the default settings as they are now; later changes to the defaults do
    // not reach it. The fields that describe the set itself must be replaced.
    p->tbl = tbl;
    p->refcnt = 1;
    p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME));
    p->dev = dev;
    p->net = dev ? dev_net(dev) : &init_net;
    // Without this the copy would point at the sysctl table of the defaults, and releasing this
    // set would unregister and free theirs.
    p->sysctl_table = nullptr;
    p->dead = 0;
    dev_hold(dev);
    bh_lock(&tbl->lock);
    list_add(&p->list, &tbl->parms.list);
    bh_unlock(&tbl->lock);
    return p;
}

void neigh_parms_release(neigh_table *tbl, neigh_parms *parms)
{
    // The default set is embedded in the table and must not be unlinked or freed.
    if (!parms || parms == &tbl->parms)
        return;
    bh_lock(&tbl->lock);
    list_del(&parms->list);
    parms->dead = 1;
    bh_unlock(&tbl->lock);
    dev_put(parms->dev);
    neigh_sysctl_unregister(parms);
    if (__atomic_sub_fetch(&parms->refcnt, 1, __ATOMIC_ACQ_REL) == 0)
        kfree(parms);
}

// ---------------------------------------------------------------------------
// Sysctls: net/<proto>/neigh/<device or "default">.

static const char *const neigh_var_names[] = {
    "mcast_solicit", "ucast_solicit", "app_solicit", "mcast_resolicit", "retrans_time", "base_reachable_time",
    "delay_first_probe_time", "gc_stale_time", "unres_qlen_bytes", "proxy_qlen", "anycast_delay", "proxy_delay",
    "locktime", "unres_qlen", "retrans_time_ms", "base_reachable_time_ms", "gc_interval", "gc_thresh1",
    "gc_thresh2", "gc_thresh3",
};

// Times shown in seconds (ticks / HZ) or in milliseconds.
static int neigh_time_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos, int scale)
{
    // Works on a private copy of the table entry whose data is a local number, so the stored ticks
    // change only after a successful write. With HZ at 1000, 1500 ticks read as 1 in seconds but
    // 1500 in milliseconds, and writing 3 seconds stores 3000.
    int *ticks = (int *)t->data;
    int shown = scale == 1000 ? (int)jiffies_to_msecs((unsigned long)*ticks) : *ticks / HZ;
    ctl_table copy = *t;
    copy.data = &shown;
    copy.extra1 = SYSCTL_ZERO;
    copy.extra2 = nullptr;
    int ret = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
    if (!ret && write)
        *ticks = scale == 1000 ? (int)msecs_to_jiffies((unsigned int)shown) : shown * HZ;
    return ret;
}

int neigh_proc_dointvec(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    ctl_table copy = *t;
    // Limits writes to 0 and above, as negative counts or thresholds would make no sense in the
    // comparisons that use them.
    copy.extra1 = SYSCTL_ZERO;
    copy.extra2 = SYSCTL_INT_MAX;
    return proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
}
int neigh_proc_dointvec_jiffies(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    return neigh_time_handler(t, write, buffer, lenp, ppos, 1);
}
int neigh_proc_dointvec_ms_jiffies(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    return neigh_time_handler(t, write, buffer, lenp, ppos, 1000);
}

// unres_qlen: packets of the biggest size, kept as bytes.
static int neigh_proc_unres_qlen(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    int *bytes = (int *)t->data;
    const int per = (int)SKB_TRUESIZE(ETH_FRAME_LEN);
    // Rounds down, so a limit of two and a half packets reads as 2, and writing 2 back stores
    // exactly two packets' worth.
    int packets = *bytes / per;
    ctl_table copy = *t;
    copy.data = &packets;
    copy.extra1 = SYSCTL_ZERO;
    copy.extra2 = nullptr;
    int ret = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
    if (!ret && write)
        *bytes = packets * per;
    return ret;
}

struct neigh_sysctl_table {
    // Room for the 20 names and the empty entry that ends the list.
    ctl_table entries[21];
    ctl_table_header *header;
    char path[64];
};

int neigh_sysctl_register(net_device *dev, neigh_parms *p, const char *proto)
{
    neigh_sysctl_table *t = (neigh_sysctl_table *)kzalloc(sizeof *t, GFP_KERNEL);
    if (!t)
        return -ENOBUFS;
    // The order must match both the names and the slots of p->data: handler i serves name i and
    // slot i.
    proc_handler_t *handlers[] = {
        neigh_proc_dointvec,          neigh_proc_dointvec,          neigh_proc_dointvec,
        neigh_proc_dointvec,          neigh_proc_dointvec_jiffies,  neigh_proc_dointvec_jiffies,
        neigh_proc_dointvec_jiffies,  neigh_proc_dointvec_jiffies,  neigh_proc_dointvec,
        neigh_proc_dointvec,          neigh_proc_dointvec_jiffies,  neigh_proc_dointvec_jiffies,
        neigh_proc_dointvec_jiffies,
    };
    for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++)
        t->entries[i] = {neigh_var_names[i], &p->data[i], sizeof(int), 0644, nullptr, handlers[i], nullptr, nullptr, nullptr};
    // Entries 13 to 15 have no slot of their own: they show the byte limit, the retransmit time
    // and the base reachable time in another unit, so a write to either name changes the same
    // value.
    t->entries[13] = {neigh_var_names[13], &p->data[NEIGH_VAR_QUEUE_LEN_BYTES], sizeof(int), 0644, nullptr,
                      neigh_proc_unres_qlen, nullptr, nullptr, nullptr};
    t->entries[14] = {neigh_var_names[14], &p->data[NEIGH_VAR_RETRANS_TIME], sizeof(int), 0644, nullptr,
                      neigh_proc_dointvec_ms_jiffies, nullptr, nullptr, nullptr};
    t->entries[15] = {neigh_var_names[15], &p->data[NEIGH_VAR_BASE_REACHABLE_TIME], sizeof(int), 0644, nullptr,
                      neigh_proc_dointvec_ms_jiffies, nullptr, nullptr, nullptr};
    int n = 16;
    if (!dev && p->tbl) {
        // The table-wide settings belong to "default" only.
        neigh_table *tbl = p->tbl;
        t->entries[n++] = {neigh_var_names[16], &tbl->gc_interval, sizeof(int), 0644, nullptr,
                           neigh_proc_dointvec_jiffies, nullptr, nullptr, nullptr};
        t->entries[n++] = {neigh_var_names[17], &tbl->gc_thresh1, sizeof(int), 0644, nullptr, neigh_proc_dointvec,
                           nullptr, nullptr, nullptr};
        t->entries[n++] = {neigh_var_names[18], &tbl->gc_thresh2, sizeof(int), 0644, nullptr, neigh_proc_dointvec,
                           nullptr, nullptr, nullptr};
        t->entries[n++] = {neigh_var_names[19], &tbl->gc_thresh3, sizeof(int), 0644, nullptr, neigh_proc_dointvec,
                           nullptr, nullptr, nullptr};
    }
    // The end mark falls at index 16 for a device and at 20 for the defaults with the four table
    // settings.
    t->entries[n] = {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
    KAVRO_PRINTFN(snprintf)(t->path, sizeof t->path, "net/%s/neigh/%s", proto, dev ? dev->name : "default");
    // A device's directory is seen in its own name space only.
    t->header = dev ? register_sysctl_owned(t->path, t->entries, dev_net(dev)) : register_sysctl(t->path, t->entries);
    if (!t->header) {
        kfree(t);
        return -ENOBUFS;
    }
    // Stored only once registration has succeeded, so a failed call leaves nothing for
    // neigh_sysctl_unregister to undo.
    p->sysctl_table = t;
    return 0;
}

void neigh_sysctl_unregister(neigh_parms *p)
{
    neigh_sysctl_table *t = (neigh_sysctl_table *)p->sysctl_table;
    if (!t)
        return;
    // Cleared so that a second call does nothing. The files are unregistered before the free
    // because their entries live in that memory.
    p->sysctl_table = nullptr;
    unregister_sysctl_table(t->header);
    kfree(t);
}

// ---------------------------------------------------------------------------
// Statistics.

void neigh_stat_seq_show(seq_file *m, neigh_table *tbl)
{
    seq_puts(m, "entries  allocs   destroys hash_grows lookups  hits     res_failed rcv_probes_mcast "
                "rcv_probes_ucast periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
    // One row per online CPU, in hexadecimal. The first column is the table-wide entry count and
    // repeats in each row; the others are that CPU's own counters and have to be added up for a
    // total.
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!mm_cpu_online(cpu))
            continue;
        const neigh_statistics *st = &tbl->stats[cpu];
        seq_printf(m,
                   "%08x %08lx %08lx %08lx   %08lx %08lx %08lx   %08lx         %08lx         %08lx         "
                   "%08lx       %08lx            %08lx\n",
                   (unsigned int)__atomic_load_n(&tbl->entries, __ATOMIC_RELAXED), st->allocs, st->destroys,
                   st->hash_grows, st->lookups, st->hits, st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast,
                   st->periodic_gc_runs, st->forced_gc_runs, st->unres_discards, st->table_fulls);
    }
}

// ---------------------------------------------------------------------------
// Tables.

void neigh_table_init(int index, neigh_table *tbl)
{
    INIT_LIST_HEAD(&tbl->parms_list);
    INIT_LIST_HEAD(&tbl->gc_list);
    INIT_LIST_HEAD(&tbl->parms.list);
    // The default set is the first on the list. Its settings must be filled in before this call,
    // as the reachable time is derived from them below.
    list_add(&tbl->parms.list, &tbl->parms_list);
    tbl->parms.tbl = tbl;
    tbl->parms.refcnt = 1;
    tbl->parms.net = &init_net;
    tbl->parms.reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME));
    spin_lock_init(&tbl->lock);
    tbl->hash_shift = NEIGH_HASH_SHIFT_INIT;
    tbl->hash_buckets = (neighbour **)kcalloc(1u << tbl->hash_shift, sizeof(neighbour *), GFP_KERNEL);
    // On failure the function stops before the collection timer is started and before the table is
    // listed, and the caller is not told except through the log.
    if (!tbl->hash_buckets) {
        printk(KERN_ERR "cannot allocate neighbour cache hashes\n");
        return;
    }
    tbl->hash_rnd = get_random_u32() | 1;
    tbl->last_flush = jiffies;
    timer_setup(&tbl->gc_timer, neigh_gc_timer, 0);
    if (tbl->gc_interval > 0)
        mod_timer(&tbl->gc_timer, jiffies + (unsigned long)tbl->gc_interval);
    if (index >= 0 && index < NEIGH_MAX_TABLES)
        neigh_tables[index] = tbl;
}

int neigh_table_clear(int index, neigh_table *tbl)
{
    if (index >= 0 && index < NEIGH_MAX_TABLES)
        neigh_tables[index] = nullptr;
    // Comes first because the collection handler walks the buckets that are freed below, and it
    // re-arms itself.
    del_timer_sync(&tbl->gc_timer);
    neigh_ifdown(tbl, nullptr);
    // The count falls only when an entry is destroyed, so anything left means that someone still
    // holds a reference to an unlinked entry.
    if (__atomic_load_n(&tbl->entries, __ATOMIC_RELAXED))
        printk(KERN_CRIT "neighbour: neighbour leakage\n");
    kfree(tbl->hash_buckets);
    tbl->hash_buckets = nullptr;
    return 0;
}
