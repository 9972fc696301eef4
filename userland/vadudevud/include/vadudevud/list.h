// Circular doubly linked list with a sentinel head; entries embed list_head.
#pragma once

#include <cstddef>

// Linking and unlinking only rewrite neighbour pointers: nothing is allocated, and removal doesn't
// need to know which list an entry is on. A head must point at itself, through LIST_HEAD or
// INIT_LIST_HEAD, before it is tested, added to or walked. The insert, move and splice helpers
// choose a pair of neighbours and leave the pointer work to _list_add or _list_splice. Walks end
// on reaching the head again, and container_of turns a link back into the struct that embeds it.
struct list_head {
    list_head *next;
    list_head *prev;
};

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

#ifndef container_of
// Subtracts the member's offset: a member at offset 16 seen at 0x1010 gives a struct at 0x1000.
#define container_of(ptr, type, member) \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))
#endif

static inline void INIT_LIST_HEAD(list_head *list)
{
    list->next = list->prev = list;
}

static inline bool list_empty(const list_head *head)
{
    return head->next == head;
}

static inline bool list_is_first(const list_head *list, const list_head *head)
{
    return list->prev == head;
}

static inline bool list_is_last(const list_head *list, const list_head *head)
{
    return list->next == head;
}

static inline void _list_del(list_head *entry)
{
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
}

// The null links mean the entry can't be deleted again or tested as an empty head; list_del_init
// leaves it fit for both.
static inline void list_del(list_head *entry)
{
    _list_del(entry);
    entry->next = entry->prev = nullptr;
}

static inline void _list_add(list_head *_new, list_head *prev, list_head *next)
{
    // On an empty list prev and next are both the head, so the first and last writes set its two
    // links.
    next->prev = _new;
    _new->next = next;
    _new->prev = prev;
    prev->next = _new;
}

static inline void list_del_init(list_head *entry)
{
    _list_del(entry);
    INIT_LIST_HEAD(entry);
}

// Inserts right after head.
static inline void list_add(list_head *_new, list_head *head)
{
    _list_add(_new, head, head->next);
}

// Inserts right before head (at the end of the list when head is the sentinel).
static inline void list_add_tail(list_head *_new, list_head *head)
{
    _list_add(_new, head->prev, head);
}

static inline void list_move(list_head *list, list_head *head)
{
    _list_del(list);
    list_add(list, head);
}

static inline void list_move_tail(list_head *entry, list_head *head)
{
    _list_del(entry);
    list_add_tail(entry, head);
}

static inline void _list_splice(const list_head *list, list_head *prev, list_head *next)
{
    // An empty list's next is its own head, which would otherwise be linked in as an entry.
    if (list_empty(list))
        return;
    list_head *first = list->next;
    list_head *last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

// Leaves the source head pointing at the moved entries; use the _init form if that head will be
// used again.
static inline void list_splice(const list_head *list, list_head *head)
{
    _list_splice(list, head, head->next);
}

static inline void list_splice_tail(list_head *list, list_head *head)
{
    _list_splice(list, head->prev, head);
}

static inline void list_splice_init(list_head *list, list_head *head)
{
    _list_splice(list, head, head->next);
    INIT_LIST_HEAD(list);
}

static inline void list_splice_tail_init(list_head *list, list_head *head)
{
    _list_splice(list, head->prev, head);
    INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, field) container_of(ptr, type, field)
// On an empty list this converts the head itself, so check list_empty first.
#define list_first_entry(ptr, type, field) list_entry((ptr)->next, type, field)
#define list_last_entry(ptr, type, field) list_entry((ptr)->prev, type, field)

#define list_for_each(p, head) \
    for (p = (head)->next; p != (head); p = p->next)

// n is fetched before the body runs, so the body may remove p, but not n.
#define list_for_each_safe(p, n, head) \
    for (p = (head)->next, n = p->next; p != (head); p = n, n = p->next)

#define list_for_each_entry(p, h, field) \
    for (p = list_first_entry(h, __typeof__(*p), field); &p->field != (h); \
         p = list_entry(p->field.next, __typeof__(*p), field))

#define list_for_each_entry_safe(p, n, h, field) \
    for (p = list_first_entry(h, __typeof__(*p), field), \
         n = list_entry(p->field.next, __typeof__(*p), field); &p->field != (h); \
         p = n, n = list_entry(n->field.next, __typeof__(*n), field))

#define list_for_each_entry_reverse(p, h, field) \
    for (p = list_last_entry(h, __typeof__(*p), field); &p->field != (h); \
         p = list_entry(p->field.prev, __typeof__(*p), field))

#define list_for_each_prev(p, h) for (p = (h)->prev; p != (h); p = p->prev)
#define list_for_each_prev_safe(p, n, h) for (p = (h)->prev, n = p->prev; p != (h); p = n, n = p->prev)
