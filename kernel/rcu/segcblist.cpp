// The segmented callback list of each CPU.
#include "rcu.h"

// A tail holds the address of the pointer that ends its segment: `&l->head` or the `next` field of
// the segment's last callback. Since a tail may point into the list object itself, a plain copy of
// the struct would leave it aimed at the source.
void rcu_segcblist_init(rcu_segcblist *l)
{
    l->head = nullptr;
    for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
        l->tails[i] = &l->head;
        l->gp_seq[i] = 0;
    }
    l->len = 0;
}

bool rcu_segcblist_empty_seg(const rcu_segcblist *l, int seg)
{
    // A segment starts where the previous one ends, so equal tails mean it is empty and its
    // `gp_seq` is meaningless.
    rcu_head *const *start = seg == RCU_DONE_TAIL ? &l->head : l->tails[seg - 1];
    return l->tails[seg] == start;
}

void rcu_segcblist_enqueue(rcu_segcblist *l, rcu_head *h)
{
    // On an empty list the NEXT tail is `&l->head`, so the store through it sets the head without
    // a special case.
    h->next = nullptr;
    *l->tails[RCU_NEXT_TAIL] = h;
    l->tails[RCU_NEXT_TAIL] = &h->next;
    l->len++;
}

bool rcu_segcblist_ready(const rcu_segcblist *l) { return !rcu_segcblist_empty_seg(l, RCU_DONE_TAIL); }

bool rcu_segcblist_pending(const rcu_segcblist *l) { return l->tails[RCU_DONE_TAIL] != l->tails[RCU_NEXT_TAIL]; }

bool rcu_segcblist_has_unassigned(const rcu_segcblist *l) { return !rcu_segcblist_empty_seg(l, RCU_NEXT_TAIL); }

void rcu_segcblist_advance(rcu_segcblist *l, unsigned long completed)
{
    // Sequences do not decrease along the list: stop at the first
    // segment still waiting.
    for (int seg = RCU_WAIT_TAIL; seg < RCU_NEXT_TAIL; seg++) {
        if (rcu_segcblist_empty_seg(l, seg))
            continue;
        if (!rcu_seq_done(completed, l->gp_seq[seg]))
            break;
        // The tails in between move too, since none may lie behind an earlier one. With WAIT at 4,
        // NEXT_READY at 8 and `completed` 4, WAIT's callbacks join DONE and the 8 then shifts into
        // WAIT.
        for (int j = RCU_DONE_TAIL; j < seg; j++)
            l->tails[j] = l->tails[seg];
    }
    // Move a waiting NEXT_READY into an empty WAIT so that WAIT is the
    // earliest waiting segment.
    if (rcu_segcblist_empty_seg(l, RCU_WAIT_TAIL) && !rcu_segcblist_empty_seg(l, RCU_NEXT_READY_TAIL)) {
        l->tails[RCU_WAIT_TAIL] = l->tails[RCU_NEXT_READY_TAIL];
        l->gp_seq[RCU_WAIT_TAIL] = l->gp_seq[RCU_NEXT_READY_TAIL];
    }
}

bool rcu_segcblist_accelerate(rcu_segcblist *l, unsigned long s)
{
    if (rcu_segcblist_empty_seg(l, RCU_WAIT_TAIL) && !rcu_segcblist_empty_seg(l, RCU_NEXT_READY_TAIL)) {
        l->tails[RCU_WAIT_TAIL] = l->tails[RCU_NEXT_READY_TAIL];
        l->gp_seq[RCU_WAIT_TAIL] = l->gp_seq[RCU_NEXT_READY_TAIL];
    }
    // With WAIT at 4 and `s` 8, NEXT becomes NEXT_READY at 8; a later call with 12 leaves newer
    // callbacks in NEXT.
    if (!rcu_segcblist_empty_seg(l, RCU_NEXT_TAIL)) {
        // NEXT may join a segment that ends no earlier than `s` (waiting
        // longer is always safe), never one that ends before it.
        if (rcu_segcblist_empty_seg(l, RCU_WAIT_TAIL)) {
            l->gp_seq[RCU_WAIT_TAIL] = s;
            // NEXT_READY is empty here, so its tail must follow WAIT's.
            l->tails[RCU_WAIT_TAIL] = l->tails[RCU_NEXT_READY_TAIL] = l->tails[RCU_NEXT_TAIL];
        } else if (rcu_segcblist_empty_seg(l, RCU_NEXT_READY_TAIL)) {
            if (rcu_seq_done(l->gp_seq[RCU_WAIT_TAIL], s)) {
                l->tails[RCU_WAIT_TAIL] = l->tails[RCU_NEXT_READY_TAIL] = l->tails[RCU_NEXT_TAIL];
            } else {
                l->gp_seq[RCU_NEXT_READY_TAIL] = s;
                l->tails[RCU_NEXT_READY_TAIL] = l->tails[RCU_NEXT_TAIL];
            }
        } else if (rcu_seq_done(l->gp_seq[RCU_NEXT_READY_TAIL], s)) {
            l->tails[RCU_NEXT_READY_TAIL] = l->tails[RCU_NEXT_TAIL];
        }
        // Otherwise NEXT waits to be assigned after NEXT_READY's period.
    }
    return rcu_segcblist_pending(l);
}

void rcu_segcblist_extract_done(rcu_segcblist *l, rcu_head **first, rcu_head ***last_next)
{
    // `len` is left alone; the caller subtracts what it invoked.
    if (!rcu_segcblist_ready(l)) {
        *first = nullptr;
        *last_next = first;
        return;
    }
    rcu_head **done_tail = l->tails[RCU_DONE_TAIL];
    *first = l->head;
    *last_next = done_tail;
    l->head = *done_tail;
    *done_tail = nullptr;
    // Tails equal to `done_tail` belong to empty segments; left there, a later enqueue could write
    // into an extracted callback.
    for (int i = 0; i < RCU_CBLIST_NSEGS; i++)
        if (l->tails[i] == done_tail)
            l->tails[i] = &l->head;
}

void rcu_segcblist_insert_done(rcu_segcblist *l, rcu_head *first, rcu_head **last_next)
{
    if (!first)
        return;
    *last_next = l->head;
    l->head = first;
    // Empty leading segments must now end after the returned callbacks, which puts these in DONE
    // ahead of the rest.
    for (int i = 0; i < RCU_CBLIST_NSEGS; i++)
        if (l->tails[i] == &l->head)
            l->tails[i] = last_next;
}

void rcu_segcblist_merge(rcu_segcblist *to, rcu_segcblist *from)
{
    // An empty `from` has its NEXT tail at its own head, which `to` must not take over.
    if (!from->head) {
        rcu_segcblist_init(from);
        return;
    }
    *to->tails[RCU_NEXT_TAIL] = from->head;
    // Only the NEXT tail moves, so even callbacks that were DONE in `from` wait for a new
    // sequence.
    to->tails[RCU_NEXT_TAIL] = from->tails[RCU_NEXT_TAIL];
    to->len += from->len;
    rcu_segcblist_init(from);
}
