// Intrusive doubly linked circular lists: the one list type of the kernel.
#pragma once

#include <kavro/compiler.h>

// Serves as head and as link inside an entry. An empty list is a head pointing at itself, so
// linked nodes have no null pointers and insertion and removal need no end cases.
struct list_head {
    list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(list_head *l)
{
    l->next = l;
    l->prev = l;
}

// prev and next must be adjacent. In an empty list both are the head, whose two pointers then both
// end up at n.
static inline void __list_add(list_head *n, list_head *prev, list_head *next)
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}

// Inserts after the head (stack order).
static inline void list_add(list_head *n, list_head *head) { __list_add(n, head, head->next); }
// Inserts before the head (queue order).
static inline void list_add_tail(list_head *n, list_head *head) { __list_add(n, head->prev, head); }

// Leaves the removed entry's own pointers alone; the callers poison, reset or reuse them.
static inline void __list_del(list_head *prev, list_head *next)
{
    next->prev = prev;
    prev->next = next;
}

// Unlinks; the entry's pointers are poisoned so that a second unlink or a
// walk through a removed entry faults instead of corrupting the list.
static inline void list_del(list_head *e)
{
    __list_del(e->prev, e->next);
    e->next = (list_head *)0x100;
    e->prev = (list_head *)0x122;
}

// Leaves the entry self-linked, so list_empty on it is true and a repeated call changes nothing.
static inline void list_del_init(list_head *e)
{
    __list_del(e->prev, e->next);
    INIT_LIST_HEAD(e);
}

static inline bool list_empty(const list_head *head) { return head->next == head; }
static inline bool list_is_singular(const list_head *head)
{
    // An empty head also has next equal to prev, hence the first test.
    return !list_empty(head) && head->next == head->prev;
}

static inline void list_move(list_head *e, list_head *head)
{
    __list_del(e->prev, e->next);
    // list_add reads head->next only after the unlinking, so moving the entry that is already
    // first does not link it to itself.
    list_add(e, head);
}

static inline void list_move_tail(list_head *e, list_head *head)
{
    __list_del(e->prev, e->next);
    list_add_tail(e, head);
}

// The old entry is not reset. An empty head can be replaced too: old->prev is read after the line
// above set it to n, so n ends up self-linked.
static inline void list_replace(list_head *old, list_head *n)
{
    n->next = old->next;
    n->next->prev = n;
    n->prev = old->prev;
    n->prev->next = n;
}

// Moves all entries of `list` to the front of `head`; `list` is left empty.
static inline void list_splice_init(list_head *list, list_head *head)
{
    // Without this test an empty list's own head would be spliced in as if it were an entry.
    if (list_empty(list))
        return;
    list_head *first = list->next, *last = list->prev, *at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
    INIT_LIST_HEAD(list);
}

// Appends in order: X Y spliced onto A B gives A B X Y, where list_splice_init gives X Y A B.
static inline void list_splice_tail_init(list_head *list, list_head *head)
{
    if (list_empty(list))
        return;
    list_head *first = list->next, *last = list->prev, *at = head->prev;
    first->prev = at;
    at->next = first;
    last->next = head;
    head->prev = last;
    INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
// Needs a non-empty list; on an empty one the result is computed from the head itself and is no
// real entry.
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)
#define list_first_entry_or_null(head, type, member) \
    (list_empty(head) ? (type *)nullptr : list_first_entry(head, type, member))
#define list_next_entry(pos, member) \
    list_entry((pos)->member.next, __typeof__(*(pos)), member)

#define list_for_each(pos, head) \
    for (list_head *pos = (head)->next; pos != (head); pos = pos->next)

// After a full pass pos is computed from the head, not null, so it must not be used as an entry.
// The body must not list_del pos, whose next is read afterwards.
#define list_for_each_entry(pos, head, member)                              \
    for (pos = list_first_entry(head, __typeof__(*pos), member);           \
         &pos->member != (head); pos = list_next_entry(pos, member))

// n is fetched before the body runs, so the body may unlink or free pos, but not the entry n
// refers to.
#define list_for_each_entry_safe(pos, n, head, member)                      \
    for (pos = list_first_entry(head, __typeof__(*pos), member),           \
        n = list_next_entry(pos, member);                                   \
         &pos->member != (head); pos = n, n = list_next_entry(n, member))

// Hash-bucket lists: a one-pointer head, nodes that know the pointer that
// points at them.
struct hlist_node {
    // pprev holds the address of the previous node's next or of the head's first, so unlinking
    // needs neither the head nor a special case for the first node.
    hlist_node *next, **pprev;
};
struct hlist_head {
    hlist_node *first;
};

static inline void INIT_HLIST_NODE(hlist_node *n) { n->next = nullptr, n->pprev = nullptr; }
static inline bool hlist_unhashed(const hlist_node *n) { return !n->pprev; }
static inline bool hlist_empty(const hlist_head *h) { return !h->first; }

static inline void hlist_add_head(hlist_node *n, hlist_head *h)
{
    n->next = h->first;
    if (h->first)
        h->first->pprev = &n->next;
    h->first = n;
    n->pprev = &h->first;
}

static inline void hlist_del_init(hlist_node *n)
{
    // A null pprev marks a node on no list, which makes a second removal harmless.
    if (hlist_unhashed(n))
        return;
    *n->pprev = n->next;
    if (n->next)
        n->next->pprev = n->pprev;
    INIT_HLIST_NODE(n);
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
// The comma with true leaves the end of the loop to _hn alone. The body must not reset the current
// node, since its next is read afterwards.
#define hlist_for_each_entry(pos, head, member)                                          \
    for (hlist_node *_hn = (head)->first;                                                \
         _hn && ((pos = hlist_entry(_hn, __typeof__(*pos), member)), true); _hn = _hn->next)

// Readers under RCU: a published entry is seen whole (the release store of
// the link), and a removed one keeps its forward link until the grace
// period ends.
static inline void list_add_rcu(list_head *n, list_head *head)
{
    list_head *next = head->next;
    n->next = next;
    n->prev = head;
    // The node's own links are set before this store, so a forward reader that finds n also finds
    // its next. It orders against readers only; writers must exclude each other.
    __atomic_store_n(&head->next, n, __ATOMIC_RELEASE);
    next->prev = n;
}
static inline void list_add_tail_rcu(list_head *n, list_head *head)
{
    list_head *prev = head->prev;
    n->next = head;
    n->prev = prev;
    __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
    head->prev = n;
}
// e->next stays, so a reader standing on e can still walk on; e must not be freed or reused before
// the grace period ends.
static inline void list_del_rcu(list_head *e)
{
    e->next->prev = e->prev;
    __atomic_store_n(&e->prev->next, e->next, __ATOMIC_RELEASE);
    e->prev = nullptr;
}
#define list_for_each_entry_rcu(pos, head, member)                                                       \
    for (pos = list_entry(__atomic_load_n(&(head)->next, __ATOMIC_CONSUME), __typeof__(*pos), member);  \
         &pos->member != (head);                                                                         \
         pos = list_entry(__atomic_load_n(&pos->member.next, __ATOMIC_CONSUME), __typeof__(*pos), member))

static inline void hlist_add_head_rcu(hlist_node *n, hlist_head *h)
{
    hlist_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    __atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
    if (first)
        first->pprev = &n->next;
}
static inline void hlist_del_init_rcu(hlist_node *n)
{
    if (hlist_unhashed(n))
        return;
    __atomic_store_n(n->pprev, n->next, __ATOMIC_RELEASE);
    if (n->next)
        n->next->pprev = n->pprev;
    // Marks the node unhashed but keeps next for readers, unlike hlist_del_init.
    n->pprev = nullptr;
}
#define hlist_for_each_entry_rcu(pos, head, member) hlist_for_each_entry(pos, head, member)
