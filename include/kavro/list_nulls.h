// Hash-bucket lists whose end is not a null pointer but an odd "nulls"
// value naming the chain (2 * value + 1). Readers walk them under RCU
// without a lock; an entry may be moved to another chain while a reader
// stands on it, and the reader then ends on the other chain's marker: it
// compares the marker with the chain it started on and walks again.
// Writers hold the chain's lock. A removed entry keeps its forward link
// until the grace period ends (its memory is freed after one).
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct hlist_nulls_node {
    hlist_nulls_node *next, **pprev;
};
struct hlist_nulls_head {
    hlist_nulls_node *first;
};

static inline bool is_a_nulls(const hlist_nulls_node *p) { return (unsigned long)p & 1; }
static inline unsigned long get_nulls_value(const hlist_nulls_node *p) { return (unsigned long)p >> 1; }
static inline hlist_nulls_node *make_nulls(unsigned long v) { return (hlist_nulls_node *)((v << 1) | 1ul); }

static inline void INIT_HLIST_NULLS_HEAD(hlist_nulls_head *h, unsigned long nulls)
{
    __atomic_store_n(&h->first, make_nulls(nulls), __ATOMIC_RELEASE);
}
static inline void INIT_HLIST_NULLS_NODE(hlist_nulls_node *n)
{
    n->next = make_nulls(0);
    n->pprev = nullptr;
}
static inline bool hlist_nulls_unhashed(const hlist_nulls_node *n) { return !n->pprev; }
static inline bool hlist_nulls_empty(const hlist_nulls_head *h)
{
    return is_a_nulls(__atomic_load_n(&h->first, __ATOMIC_ACQUIRE));
}

// Publishes n at the head of h: its fields and n->next are written before
// the release store that makes it reachable.
static inline void hlist_nulls_add_head_rcu(hlist_nulls_node *n, hlist_nulls_head *h)
{
    hlist_nulls_node *first = h->first;
    __atomic_store_n(&n->next, first, __ATOMIC_RELAXED);
    n->pprev = &h->first;
    __atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
    if (!is_a_nulls(first))
        first->pprev = &n->next;
}

// Unlinks n; n->next stays, so a reader standing on n walks on.
static inline void hlist_nulls_del_init_rcu(hlist_nulls_node *n)
{
    if (hlist_nulls_unhashed(n))
        return;
    hlist_nulls_node *next = n->next;
    __atomic_store_n(n->pprev, next, __ATOMIC_RELEASE);
    if (!is_a_nulls(next))
        next->pprev = n->pprev;
    n->pprev = nullptr;
}

static inline hlist_nulls_node *hlist_nulls_first_rcu(hlist_nulls_head *h)
{
    return __atomic_load_n(&h->first, __ATOMIC_ACQUIRE);
}
static inline hlist_nulls_node *hlist_nulls_next_rcu(hlist_nulls_node *n)
{
    return __atomic_load_n(&n->next, __ATOMIC_ACQUIRE);
}

#define hlist_nulls_entry(ptr, type, member) container_of(ptr, type, member)

// Walks the entries of h; after the loop `node` holds the marker that
// ended the walk (compare it with the chain's value).
#define hlist_nulls_for_each_entry_rcu(tpos, node, head, member)                                   \
    for (node = hlist_nulls_first_rcu(head);                                                      \
         !is_a_nulls(node) && ((tpos = hlist_nulls_entry(node, __typeof__(*tpos), member)), true); \
         node = hlist_nulls_next_rcu(node))

// The same for a writer that holds the chain's lock.
#define hlist_nulls_for_each_entry(tpos, node, head, member) hlist_nulls_for_each_entry_rcu(tpos, node, head, member)

// Appends n to h (the writer holds the chain's lock): the order of the
// chain is the order of insertion.
static inline void hlist_nulls_add_tail_rcu(hlist_nulls_node *n, hlist_nulls_head *h)
{
    hlist_nulls_node *last = nullptr;
    for (hlist_nulls_node *i = h->first; !is_a_nulls(i); i = i->next)
        last = i;
    if (!last) {
        hlist_nulls_add_head_rcu(n, h);
        return;
    }
    __atomic_store_n(&n->next, last->next, __ATOMIC_RELAXED);
    n->pprev = &last->next;
    __atomic_store_n(&last->next, n, __ATOMIC_RELEASE);
}
