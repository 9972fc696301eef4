// Reference-counted list nodes: the list holds one reference, each walker
// parked on a node another. A deleted node is marked dead and skipped, and
// leaves the list when the last reference goes.
#include <kavro/klist.h>

namespace {

// A klist holds pointers and so is aligned, which leaves bit 0 of its address free. The mark
// shares n_klist with the pointer, so knode_klist masks it off first.
constexpr unsigned long knode_dead_bit = 1;

klist *knode_klist(const klist_node *n) { return (klist *)((unsigned long)n->n_klist & ~knode_dead_bit); }
bool knode_dead(const klist_node *n) { return (unsigned long)n->n_klist & knode_dead_bit; }
void knode_kill(klist_node *n) { n->n_klist = (void *)((unsigned long)n->n_klist | knode_dead_bit); }
klist_node *to_klist_node(list_head *l) { return container_of(l, klist_node, n_node); }

void klist_node_init(klist *k, klist_node *n)
{
    // The single reference set up here is the list's own. The get hook runs before the node is
    // linked.
    INIT_LIST_HEAD(&n->n_node);
    kref_init(&n->n_ref);
    n->n_klist = k;
    if (k->get)
        k->get(n);
}

void klist_release(kref *kref)
{
    klist_node *n = container_of(kref, klist_node, n_ref);
    list_del(&n->n_node);
    // Stored after the unlink and with release order: a thread that reads the null with acquire
    // also sees the node off the list.
    __atomic_store_n(&n->n_klist, nullptr, __ATOMIC_RELEASE);
}

// Drops one reference under the list lock; true when the node left.
bool klist_dec_and_del(klist_node *n) { return kref_put(&n->n_ref, klist_release); }

void klist_put(klist_node *n, bool kill)
{
    // Both are read up front, because klist_release clears n_klist when the last reference goes.
    klist *k = knode_klist(n);
    void (*put)(klist_node *) = k->put;
    spin_lock(&k->k_lock);
    if (kill) {
        if (knode_dead(n))
            printk(KERN_WARNING "klist: node %p deleted twice\n", (void *)n);
        knode_kill(n);
    }
    // The hook is only for the last reference, and it runs after the unlock, so it may take k_lock
    // itself.
    if (!klist_dec_and_del(n))
        put = nullptr;
    spin_unlock(&k->k_lock);
    if (put)
        put(n);
}

} // namespace

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *))
{
    INIT_LIST_HEAD(&k->k_list);
    spin_lock_init(&k->k_lock);
    k->get = get;
    k->put = put;
}

void klist_add_head(klist_node *n, klist *k)
{
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add(&n->n_node, &k->k_list);
}

void klist_add_tail(klist_node *n, klist *k)
{
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add_tail(&n->n_node, &k->k_list);
}

void klist_add_behind(klist_node *n, klist_node *pos)
{
    klist *k = knode_klist(pos);
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add(&n->n_node, &pos->n_node);
}

void klist_add_before(klist_node *n, klist_node *pos)
{
    klist *k = knode_klist(pos);
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add_tail(&n->n_node, &pos->n_node);
}

void klist_del(klist_node *n) { klist_put(n, true); }

// Waits for every reference, not just the list's. A caller whose own iterator is parked on n would
// spin forever, so it must step on or call klist_iter_exit first.
void klist_remove(klist_node *n)
{
    klist_del(n);
    while (__atomic_load_n(&n->n_klist, __ATOMIC_ACQUIRE))
        cpu_relax();
}

bool klist_node_attached(const klist_node *n) { return __atomic_load_n(&n->n_klist, __ATOMIC_ACQUIRE) != nullptr; }

void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n)
{
    i->i_klist = k;
    i->i_cur = nullptr;
    // A node whose count is already zero is not revived; the walk then starts at the end of the
    // list.
    if (n && kref_get_unless_zero(&n->n_ref))
        i->i_cur = n;
}

void klist_iter_init(klist *k, klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(klist_iter *i)
{
    if (i->i_cur) {
        klist_put(i->i_cur, false);
        i->i_cur = nullptr;
    }
}

static klist_node *klist_step(klist_iter *i, bool forward)
{
    void (*put)(klist_node *) = i->i_klist->put;
    klist_node *last = i->i_cur;
    klist_node *next;
    spin_lock(&i->i_klist->k_lock);
    if (last) {
        // The neighbour is read first, since releasing last may unlink it and spoil its links.
        next = to_klist_node(forward ? last->n_node.next : last->n_node.prev);
        if (!klist_dec_and_del(last))
            put = nullptr;
    } else {
        next = to_klist_node(forward ? i->i_klist->k_list.next : i->i_klist->k_list.prev);
    }
    i->i_cur = nullptr;
    // The list is circular, so reaching its head ends the walk with i_cur null. A further call
    // would start over.
    while (next != to_klist_node(&i->i_klist->k_list)) {
        if (!knode_dead(next)) {
            // Taken before the unlock, this reference keeps the node linked until the next step.
            kref_get(&next->n_ref);
            i->i_cur = next;
            break;
        }
        next = to_klist_node(forward ? next->n_node.next : next->n_node.prev);
    }
    spin_unlock(&i->i_klist->k_lock);
    if (put && last)
        put(last);
    return i->i_cur;
}

klist_node *klist_next(klist_iter *i) { return klist_step(i, true); }
klist_node *klist_prev(klist_iter *i) { return klist_step(i, false); }
