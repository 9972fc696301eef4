// Lists whose nodes are reference counted, so that a walker can hold its
// place while the lock is dropped: a deleted node stays linked (marked
// dead, skipped by walkers) until the last walker leaves it.
#pragma once

#include <kavro/kref.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>

struct klist_node;
struct klist {
    spinlock_t k_lock;
    list_head k_list;
    void (*get)(klist_node *n);
    void (*put)(klist_node *n);
};

struct klist_node {
    void *n_klist; // the list, with bit 0 set once the node is deleted
    list_head n_node;
    kref n_ref;
};

struct klist_iter {
    klist *i_klist;
    klist_node *i_cur;
};

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *));
void klist_add_head(klist_node *n, klist *k);
void klist_add_tail(klist_node *n, klist *k);
void klist_add_behind(klist_node *n, klist_node *pos);
void klist_add_before(klist_node *n, klist_node *pos);
// Marks the node dead and drops the list's reference.
void klist_del(klist_node *n);
// The same, then waits until no walker holds the node.
void klist_remove(klist_node *n);
bool klist_node_attached(const klist_node *n);

void klist_iter_init(klist *k, klist_iter *i);
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n);
void klist_iter_exit(klist_iter *i);
klist_node *klist_next(klist_iter *i);
klist_node *klist_prev(klist_iter *i);
