// The routing table's trie: a level-compressed binary trie over host-order
// 32-bit keys. An internal node indexes `bits` key bits starting at `pos`
// and has 2^bits children; a leaf (bits 0) holds the aliases of one prefix
// key ordered by suffix length, TOS (descending) and priority. Every node
// records the longest suffix below it (`slen`) so that a lookup that misses
// its exact path can back up only to nodes that still hold shorter
// prefixes. Readers walk under RCU; writers hold the routing lock, build
// replacement nodes whole and free the old ones after a grace period.
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/net/ip_fib.h>
#include <kavro/netdevice.h>
#include <kavro/netlink.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <uapi/kavro/socket.h>

// Stores the prefixes of one routing table and finds the longest one that covers an address.
// Changes locate a leaf with fib_find_node, edit its aliases or the leaf itself, then repair the
// path to the root: trie_rebalance resizes nodes, while pull_suffix only refreshes suffix lengths.
// A lookup follows the key down and then backs up through parent links towards shorter prefixes,
// so parent and slen decide which routes it can find. The root is a special node with a single
// slot that ends each climb.
struct key_vector {
    rcu_head rcu;
    key_vector *parent;
    u32 key;
    // A leaf has pos and bits both 0, the root has pos 32 and bits 0. is_leaf and is_trie tell
    // nodes apart by these values alone.
    u8 pos;
    u8 bits;
    u8 slen;
    // Counts of null slots and of slots holding a full child (see is_full). put_child maintains
    // them; on the root they are not kept, since put_child_root writes its slot directly.
    u32 empty_children;
    u32 full_children;
    list_head leaf; // aliases (leaves only)
    // Internal nodes: 2^bits child pointers follow the record.
};

unsigned long sysctl_fib_sync_mem = 524288;

namespace {

constexpr int KEYLENGTH = 32;

// The child array begins right behind the record. Leaves are allocated without one, so this must
// not be used on them.
key_vector **children(key_vector *n) { return (key_vector **)(n + 1); }
bool is_leaf(const key_vector *n) { return n->bits == 0 && n->pos == 0; }
bool is_trie(const key_vector *n) { return n->pos == KEYLENGTH; }
unsigned long child_length(const key_vector *n) { return 1ul << n->bits; }

// Index of key in n; 2^bits or more when key leaves n's prefix.
unsigned long get_cindex(u32 key, const key_vector *n)
{
    // For a node with key 0x0A000000, pos 16 and bits 2, key 0x0A020000 gives slot 2, while
    // 0x0A050000 gives 5, beyond the four slots. On a leaf only the exact key gives 0. The 64-bit
    // cast keeps the root's shift by 32 defined.
    return (unsigned long)(((u64)(key ^ n->key)) >> n->pos);
}

key_vector *get_child(key_vector *n, unsigned long i) { return rcu_dereference(children(n)[i]); }

size_t node_bytes(int bits) { return sizeof(key_vector) + (sizeof(key_vector *) << bits); }

unsigned long pending_free_bytes;

void node_free_rcu(rcu_head *h) { kfree(container_of(h, key_vector, rcu)); }

void node_free(key_vector *n)
{
    // Internal nodes count for the writer's wait: 28 bytes and 4 per child.
    if (!is_leaf(n))
        pending_free_bytes += 28 + 4 * child_length(n);
    // Readers may still be on the node, so it is freed later. Once the bytes queued reach the
    // limit, the writer waits for a grace period, which bounds the memory held back during large
    // rebuilds. That wait can sleep, so no caller may be inside an RCU read section.
    call_rcu(&n->rcu, node_free_rcu);
    if (pending_free_bytes >= sysctl_fib_sync_mem) {
        pending_free_bytes = 0;
        synchronize_rcu();
    }
}

key_vector *tnode_new(u32 key, int pos, int bits)
{
    key_vector *n = (key_vector *)kzalloc(node_bytes(bits), GFP_KERNEL);
    if (!n)
        return nullptr;
    // The key keeps only the bits above the index: pos 8 and bits 8 turn 0x0A010203 into
    // 0x0A010000. A shift by 32 would be undefined, so a node reaching the top bit gets key 0.
    int shift = pos + bits;
    n->key = shift < KEYLENGTH ? (key >> shift) << shift : 0;
    n->pos = (u8)pos;
    n->bits = (u8)bits;
    // The smallest value slen can have here; it means that no prefix below ends inside or above
    // the index bits. put_child raises it as children arrive.
    n->slen = (u8)pos;
    n->empty_children = (u32)(1u << bits);
    INIT_LIST_HEAD(&n->leaf);
    return n;
}

// The zeroed pos and bits are what make the node a leaf. On failure the alias is untouched and
// still belongs to the caller.
key_vector *leaf_new(u32 key, fib_alias *fa)
{
    key_vector *l = (key_vector *)kzalloc(sizeof(key_vector), GFP_KERNEL);
    if (!l)
        return nullptr;
    l->key = key;
    l->slen = fa->fa_slen;
    INIT_LIST_HEAD(&l->leaf);
    list_add_rcu(&fa->fa_list, &l->leaf);
    return l;
}

// Whether n is a full child of tn: an internal node indexing directly
// below it.
bool is_full(const key_vector *tn, const key_vector *n)
{
    return n && !is_leaf(n) && n->pos + n->bits == tn->pos;
}

// Stores a child and keeps the parent's counts in step. The suffix length only grows here; after a
// removal update_suffix has to lower it. The child's own parent link is not set, so callers do
// that separately.
void put_child(key_vector *tn, unsigned long i, key_vector *n)
{
    key_vector *chi = children(tn)[i];
    if (!n && chi)
        tn->empty_children++;
    else if (n && !chi)
        tn->empty_children--;
    bool wasfull = is_full(tn, chi), isfull = is_full(tn, n);
    if (wasfull && !isfull)
        tn->full_children--;
    else if (!wasfull && isfull)
        tn->full_children++;
    if (n && n->slen > tn->slen)
        tn->slen = n->slen;
    // Published last, with release ordering, so a reader that follows the pointer finds the
    // child's contents initialised.
    rcu_assign_pointer(children(tn)[i], n);
}

void node_set_parent(key_vector *n, key_vector *tp)
{
    if (n)
        n->parent = tp;
}

// Replaces the child of tp that key leads to (the root's only child).
void put_child_root(key_vector *tp, u32 key, key_vector *n)
{
    if (is_trie(tp))
        rcu_assign_pointer(children(tp)[0], n);
    else
        put_child(tp, get_cindex(key, tp), n);
}

u8 update_suffix(key_vector *tn)
{
    // Starts at pos, the minimum for an internal node, and takes the largest suffix length among
    // the direct children, whose own values must already be right.
    u8 slen = tn->pos;
    for (unsigned long i = 0; i < child_length(tn); i++) {
        key_vector *n = children(tn)[i];
        if (n && n->slen > slen)
            slen = n->slen;
    }
    tn->slen = slen;
    return slen;
}

// Points the children of tn back at it.
void adopt_children(key_vector *tn)
{
    for (unsigned long i = 0; i < child_length(tn); i++)
        node_set_parent(children(tn)[i], tn);
}

// Puts tn in oldtnode's place under tp and frees oldtnode.
void replace_node(key_vector *tp, key_vector *oldtnode, key_vector *tn)
{
    // The parent link has to be in place before the node becomes reachable, because a lookup that
    // backs up climbs through it.
    tn->parent = tp;
    adopt_children(tn);
    put_child_root(tp, tn->key, tn);
    node_free(oldtnode);
}

// Doubles the fan-out of oldtnode under tp; null on allocation failure
// (the trie is left as it was).
key_vector *inflate(key_vector *tp, key_vector *oldtnode)
{
    unsigned long cl = child_length(oldtnode);
    // One index bit is added at the bottom, so pos + bits and the key stay as they were. Old slot
    // i becomes the slots 2i and 2i + 1.
    key_vector *tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
    key_vector **halves = (key_vector **)kzalloc(sizeof(key_vector *) * 2 * cl, GFP_KERNEL);
    bool failed = !tn || !halves;
    // A full child indexing more than one bit splits into two nodes on
    // the new bit: make them all before touching anything.
    for (unsigned long i = 0; !failed && i < cl; i++) {
        key_vector *n = children(oldtnode)[i];
        // Only a full child with several index bits needs new nodes; one with a single bit hands
        // its two children straight to the new slots.
        if (!is_full(oldtnode, n) || n->bits == 1)
            continue;
        halves[2 * i] = tnode_new(n->key, n->pos, n->bits - 1);
        // The second half differs in the child's top index bit, which is the bit the parent gains.
        // With the parent at pos 8 and a child at pos 5 with 3 bits, that is bit 7, and each half
        // keeps 2 bits.
        halves[2 * i + 1] = tnode_new(n->key | (1u << (n->pos + n->bits - 1)), n->pos, n->bits - 1);
        failed = !halves[2 * i] || !halves[2 * i + 1];
    }
    if (failed) {
        // Nothing has been published yet, so the unused nodes can be freed directly.
        for (unsigned long j = 0; halves && j < 2 * cl; j++)
            kfree(halves[j]);
        kfree(halves);
        kfree(tn);
        return nullptr;
    }
    for (unsigned long i = 0; i < cl; i++) {
        key_vector *n = children(oldtnode)[i];
        if (!n)
            continue;
        if (!is_full(oldtnode, n)) {
            // Lies wholly on one side of the new bit.
            put_child(tn, get_cindex(n->key, tn), n);
            continue;
        }
        if (n->bits == 1) {
            put_child(tn, 2 * i, children(n)[0]);
            put_child(tn, 2 * i + 1, children(n)[1]);
            node_free(n);
            continue;
        }
        unsigned long half = child_length(n) / 2;
        for (int side = 0; side < 2; side++) {
            key_vector *h = halves[2 * i + side];
            // The lower half of the child's slots goes to side 0 and the upper half to side 1.
            for (unsigned long j = 0; j < half; j++)
                put_child(h, j, children(n)[j + side * half]);
            unsigned long used = child_length(h) - h->empty_children;
            if (used >= 2) {
                adopt_children(h);
                put_child(tn, 2 * i + side, h);
                continue;
            }
            // An empty or single-child half is not worth a node.
            key_vector *only = nullptr;
            for (unsigned long j = 0; j < child_length(h); j++)
                if (children(h)[j])
                    only = children(h)[j];
            // This half was never visible to readers, so it needs no grace period. Its lone child,
            // if any, takes the slot directly and gets its parent link from replace_node.
            kfree(h);
            put_child(tn, 2 * i + side, only);
        }
        node_free(n);
    }
    kfree(halves);
    replace_node(tp, oldtnode, tn);
    return tn;
}

// Halves the fan-out of oldtnode under tp; null on allocation failure.
key_vector *halve(key_vector *tp, key_vector *oldtnode)
{
    unsigned long cl = child_length(oldtnode);
    // The lowest index bit is dropped, so the slots i and i + 1 (i even) share the new slot i / 2.
    key_vector *tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
    key_vector **pairs = (key_vector **)kzalloc(sizeof(key_vector *) * (cl / 2), GFP_KERNEL);
    bool failed = !tn || !pairs;
    // A pair that both hold a child keeps them under a new binary node.
    for (unsigned long i = 0; !failed && i < cl; i += 2) {
        key_vector *n0 = children(oldtnode)[i], *n1 = children(oldtnode)[i + 1];
        if (n0 && n1) {
            // The new node indexes just the bit the parent gave up, so n0 goes to its slot 0 and
            // n1 to slot 1.
            pairs[i / 2] = tnode_new(n0->key, oldtnode->pos, 1);
            failed = !pairs[i / 2];
        }
    }
    if (failed) {
        for (unsigned long j = 0; pairs && j < cl / 2; j++)
            kfree(pairs[j]);
        kfree(pairs);
        kfree(tn);
        return nullptr;
    }
    for (unsigned long i = 0; i < cl; i += 2) {
        key_vector *n0 = children(oldtnode)[i], *n1 = children(oldtnode)[i + 1];
        key_vector *b = pairs[i / 2];
        if (b) {
            put_child(b, 0, n0);
            put_child(b, 1, n1);
            adopt_children(b);
            put_child(tn, i / 2, b);
        } else {
            // With at most one child in the pair no extra node is needed: the child moves up, or
            // the slot stays empty.
            put_child(tn, i / 2, n0 ? n0 : n1);
        }
    }
    kfree(pairs);
    replace_node(tp, oldtnode, tn);
    return tn;
}

// Replaces a node that uses fewer than two children by its child.
void collapse(key_vector *tp, key_vector *oldtnode)
{
    // If there is no child at all, n stays null and the parent's slot is emptied.
    key_vector *n = nullptr;
    for (unsigned long i = child_length(oldtnode); !n && i;)
        n = children(oldtnode)[--i];
    put_child_root(tp, oldtnode->key, n);
    node_set_parent(n, tp);
    node_free(oldtnode);
}

// Doubles a node only if the result would still be at least half full, or 30 percent full directly
// below the root. Full children count twice, as each can fill two slots. Four slots with three
// children, one of them full, give 200 >= 200 and grow; with none full, 150 is too few. A node at
// pos 0 has no further bit to take.
bool should_inflate(const key_vector *tp, const key_vector *tn)
{
    unsigned long threshold = is_trie(tp) ? 30 : 50;
    unsigned long used = child_length(tn) - tn->empty_children + tn->full_children;
    return used > 1 && tn->pos && 50 * used >= threshold * child_length(tn);
}

// Shrinks below a quarter full, or 15 percent directly below the root. Of 16 slots, 3 in use give
// 300 < 400 and halve; 4 do not. The gap to the growth limit keeps a node from switching size with
// every small change.
bool should_halve(const key_vector *tp, const key_vector *tn)
{
    unsigned long threshold = is_trie(tp) ? 15 : 25;
    unsigned long used = child_length(tn) - tn->empty_children;
    return used > 1 && tn->bits > 1 && 100 * used < threshold * child_length(tn);
}

// A node with one child decides nothing and only lengthens the path.
bool should_collapse(const key_vector *tn) { return child_length(tn) - tn->empty_children < 2; }

constexpr int MAX_WORK = 10;

// Rebalances tn (at most ten steps) and returns the parent, the next node
// up the path.
key_vector *resize(key_vector *tn)
{
    key_vector *tp = tn->parent;
    int work = MAX_WORK;
    while (work && should_inflate(tp, tn)) {
        key_vector *nt = inflate(tp, tn);
        if (!nt)
            break;
        tn = nt;
        work--;
    }
    // A node that has just grown is not tested for shrinking. Its slen is already right, because
    // put_child gathered it while the new node was being filled.
    if (work != MAX_WORK)
        return tp;
    while (work && should_halve(tp, tn)) {
        key_vector *nt = halve(tp, tn);
        if (!nt)
            break;
        tn = nt;
        work--;
    }
    if (should_collapse(tn)) {
        collapse(tp, tn);
        return tp;
    }
    // Needed even if the size did not change, since a child may have lost its longest suffix.
    update_suffix(tn);
    return tp;
}

void trie_rebalance(key_vector *tn)
{
    // resize may have freed the node it was given, so the climb goes on from the parent it
    // returns.
    while (!is_trie(tn))
        tn = resize(tn);
}

// Recomputes the suffix lengths from n up to the root.
void pull_suffix(key_vector *n)
{
    for (; n && !is_trie(n); n = n->parent)
        update_suffix(n);
}

// The leaf of key (exact), with *tp its parent; null when none.
key_vector *fib_find_node(fib_table *t, key_vector **tp, u32 key)
{
    key_vector *pn = t->tb_root, *n = pn;
    unsigned long index = 0;
    do {
        // pn trails one step behind, so on a miss *tp is the deepest node whose prefix contains
        // key, the place where a new leaf belongs.
        pn = n;
        n = get_child(n, index);
        if (!n)
            break;
        index = get_cindex(key, n);
        if (index >= child_length(n)) {
            n = nullptr;
            break;
        }
    } while (!is_leaf(n));
    *tp = pn;
    return n;
}

// Adds the leaf of key with its first alias below tp.
int fib_insert_node(key_vector *tp, fib_alias *fa, u32 key)
{
    key_vector *l = leaf_new(key, fa);
    if (!l)
        return -ENOMEM;
    // An occupant here means that the search left its prefix, so its key differs from the new one.
    // That matters below, where counting leading zeros of a zero difference would be undefined.
    key_vector *n = is_trie(tp) ? children(tp)[0] : get_child(tp, get_cindex(key, tp));
    if (n) {
        // A binary node where key and the occupant part.
        key_vector *tn = tnode_new(key, 31 - __builtin_clz(key ^ n->key), 1);
        if (!tn) {
            // The caller frees the alias itself, so it must not stay linked to the leaf being
            // freed.
            list_del(&fa->fa_list);
            kfree(l);
            return -ENOMEM;
        }
        tn->parent = tp;
        // A single index bit sits where the keys first differ. Keys 0x0A000000 and 0x0A010000
        // differ at bit 16; the new leaf gets the slot of its own bit, 1, and the occupant the
        // opposite one, 0.
        put_child(tn, get_cindex(key, tn) ^ 1, n);
        put_child_root(tp, key, tn);
        node_set_parent(n, tn);
        tp = tn;
    }
    l->parent = tp;
    put_child_root(tp, key, l);
    // Besides resizing, this carries the new leaf's suffix length up to every ancestor.
    trie_rebalance(tp);
    return 0;
}

// Alias order: suffix length ascending, table, TOS descending, priority.
int alias_cmp(const fib_alias *a, u8 slen, u32 tb_id, u8 tos, u32 prio)
{
    if (a->fa_slen != slen)
        return a->fa_slen < slen ? -1 : 1;
    if (a->tb_id != tb_id)
        return a->tb_id < tb_id ? -1 : 1;
    if (a->fa_tos != tos)
        return a->fa_tos > tos ? -1 : 1;
    u32 p = a->fa_info->fib_priority;
    if (p != prio)
        return p < prio ? -1 : 1;
    return 0;
}

void alias_free_rcu(rcu_head *h) { kfree(container_of(h, fib_alias, rcu)); }
void alias_free(fib_alias *fa) { call_rcu(&fa->rcu, alias_free_rcu); }

// Takes no reference on fi; the caller has to hold one before the alias is published.
fib_alias *alias_new(const fib_insert_req *req, fib_info *fi)
{
    fib_alias *fa = (fib_alias *)kzalloc(sizeof *fa, GFP_KERNEL);
    if (!fa)
        return nullptr;
    INIT_LIST_HEAD(&fa->fa_list);
    fa->fa_info = fi;
    fa->fa_tos = req->tos;
    fa->fa_type = req->type;
    fa->fa_slen = (u8)(KEYLENGTH - req->dst_len);
    fa->tb_id = req->tb_id;
    fa->fa_default = -1;
    return fa;
}

bool alias_fits(const fib_alias *fa, u32 index, const flowi4 *flp)
{
    if (fa->fa_slen < KEYLENGTH && (index >> fa->fa_slen))
        return false;
    return !fa->fa_tos || fa->fa_tos == flp->flowi4_tos;
}

// Tries the aliases of leaf n for the flow: 1 when one was chosen (or
// returned an error through *err), 0 to go on searching.
int check_leaf(fib_table *tb, key_vector *n, u32 key, const flowi4 *flp, fib_result *res, int fib_flags,
               int *err)
{
    u32 index = key ^ n->key;
    fib_alias *fa;
    list_for_each_entry_rcu(fa, &n->leaf, fa_list) {
        if (!alias_fits(fa, index, flp))
            continue;
        fib_info *fi = fa->fa_info;
        // A larger scope value means a nearer destination, so routes wider than the flow asks for
        // are skipped.
        if (fi->fib_dead || fi->fib_scope < flp->flowi4_scope)
            continue;
        // Testing first avoids a write to shared memory on every lookup.
        if (!(fa->fa_state & FA_S_ACCESSED))
            fa->fa_state |= FA_S_ACCESSED;
        int e = fib_props[fa->fa_type].error;
        // Such types need no next hop and take no reference. A THROW route also ends up here: its
        // -EAGAIN stops the search of this table, and the rule walk goes on to the next one.
        if (e < 0) {
            res->type = fa->fa_type;
            res->table = tb;
            res->fi = fi;
            res->prefix = __builtin_bswap32(n->key);
            res->prefixlen = (unsigned char)(KEYLENGTH - fa->fa_slen);
            *err = e;
            return 1;
        }
        fib_nh *nh = nullptr;
        int nhsel = 0;
        // A route with a nexthop object leaves the choice to the hook; without the hook it counts
        // as unusable.
        if (fi->nh) {
            nh = fib_nexthop_select ? fib_nexthop_select(fi->nh, flp, fib_flags) : nullptr;
        } else {
            for (nhsel = 0; nhsel < fi->fib_nhs; nhsel++)
                if (fib_nh_usable(&fi->nhv[nhsel], flp, fib_flags)) {
                    nh = &fi->nhv[nhsel];
                    break;
                }
        }
        // With all next hops unusable the search goes on, so a later alias or a shorter prefix can
        // still answer.
        if (!nh)
            continue;
        // Without a reference the result is valid only within the caller's RCU read section.
        if (!(fib_flags & FIB_LOOKUP_NOREF))
            fib_info_hold(fi);
        res->prefix = __builtin_bswap32(n->key);
        res->prefixlen = (unsigned char)(KEYLENGTH - fa->fa_slen);
        res->nh_sel = (unsigned char)nhsel;
        res->nhc = nh;
        res->type = fa->fa_type;
        res->scope = fi->fib_scope;
        res->fi = fi;
        res->table = tb;
        res->fa_head = &n->leaf;
        *err = 0;
        return 1;
    }
    return 0;
}

// Bits at or above the lowest set bit of n's key that differ from key.
bool prefix_mismatch(u32 key, const key_vector *n)
{
    u32 prefix = n->key;
    // The or yields a mask from the lowest set bit of the prefix upwards: 0x0A010000 gives
    // 0xFFFF0000. Key 0x0A010203 differs only below it, so it does not mismatch. A prefix of 0
    // gives an empty mask and never mismatches.
    return (key ^ prefix) & (prefix | (0u - prefix));
}

} // namespace

fib_nh *(*fib_nexthop_select)(nexthop *nh, const flowi4 *flp, int fib_flags);

size_t fib_trie_leaf_size(void) { return sizeof(key_vector); }
size_t fib_trie_tnode_size(void) { return sizeof(key_vector) + sizeof(key_vector *); }

fib_table *fib_trie_table(u32 id)
{
    fib_table *tb = (fib_table *)kzalloc(sizeof *tb, GFP_KERNEL);
    if (!tb)
        return nullptr;
    // pos 32 with no index bits makes the root: one slot, and get_cindex is 0 for every key.
    tb->tb_root = tnode_new(0, KEYLENGTH, 0);
    if (!tb->tb_root) {
        kfree(tb);
        return nullptr;
    }
    tb->tb_id = id;
    return tb;
}

// Returns 0 or the route type's error when an alias is chosen, and -EAGAIN when nothing in the
// table fits. The caller must hold the RCU read lock.
int fib_table_lookup(fib_table *tb, const flowi4 *flp, fib_result *res, int fib_flags)
{
    u32 key = __builtin_bswap32(flp->daddr);
    key_vector *pn = tb->tb_root, *n;
    unsigned long cindex = 0;
    int err = -EAGAIN;
    n = get_child(pn, 0);
    if (!n)
        return -EAGAIN;
    // Down the exact path, remembering the last node that holds prefixes
    // shorter than its index bits.
    for (;;) {
        unsigned long index = get_cindex(key, n);
        // The key leaves this node's prefix, so no exact leaf exists; the node may still hold a
        // shorter prefix that covers the key.
        if (index >= child_length(n))
            break;
        if (is_leaf(n)) {
            if (check_leaf(tb, n, key, flp, res, fib_flags, &err))
                return err;
            goto backtrace;
        }
        // Only a node with a suffix longer than pos can hold a covering prefix in one of its lower
        // slots. Other nodes are not remembered, so backing up passes them by.
        if (n->slen > n->pos) {
            pn = n;
            cindex = index;
        }
        n = get_child(n, index);
        if (!n)
            goto backtrace;
    }
    // Prefix mode: only the all-zero side of each node can still hold a
    // prefix of key.
    for (;;) {
        // A suffix length equal to pos means that no prefix below is short enough to cover a key
        // that differs here.
        if (prefix_mismatch(key, n) || n->slen == n->pos)
            goto backtrace;
        if (is_leaf(n)) {
            if (check_leaf(tb, n, key, flp, res, fib_flags, &err))
                return err;
            goto backtrace;
        }
        n = get_child(n, 0);
        while (!n) {
        backtrace:
            // Strip the lowest set index bit; climb when none is left.
            while (!cindex) {
                // No shorter prefix is left above the root's only slot.
                if (is_trie(pn))
                    return -EAGAIN;
                u32 pkey = pn->key;
                pn = pn->parent;
                cindex = is_trie(pn) ? 0 : get_cindex(pkey, pn);
            }
            // Clearing index bits from the lowest up visits the slots whose prefixes still cover
            // the key, longest first: from slot 6 (110) to 4 (100) to 0.
            cindex &= cindex - 1;
            n = get_child(pn, cindex);
        }
    }
}

// On success the new alias owns a reference on fi. With NLM_F_REPLACE, *replaced receives the old
// fib_info together with the reference its alias held, which the caller must drop.
int fib_table_insert_alias(fib_table *tb, const fib_insert_req *req, fib_info *fi, fib_info **replaced,
                           netlink_ext_ack *extack)
{
    *replaced = nullptr;
    if (req->dst_len < 0 || req->dst_len > KEYLENGTH)
        return -EINVAL;
    u32 key = __builtin_bswap32(req->dst);
    u8 slen = (u8)(KEYLENGTH - req->dst_len);
    if (slen < KEYLENGTH && (key & ((1u << slen) - 1)))
        return -EINVAL;
    key_vector *tp;
    key_vector *l = fib_find_node(tb, &tp, key);
    u32 prio = fi->fib_priority;
    fib_alias *match = nullptr, *after = nullptr, *fa;
    // match becomes the first alias equal in all sort fields, and after the first one that sorts
    // behind them. Either marks an insertion point that keeps the list sorted.
    if (l) {
        list_for_each_entry(fa, &l->leaf, fa_list) {
            int c = alias_cmp(fa, slen, req->tb_id, req->tos, prio);
            if (c < 0)
                continue;
            if (c == 0 && !match)
                match = fa;
            if (c > 0) {
                after = fa;
                break;
            }
        }
    }
    fib_alias *new_fa = alias_new(req, fi);
    if (!new_fa)
        return -ENOMEM;
    if (match) {
        if (req->nlflags & NLM_F_EXCL) {
            kfree(new_fa);
            return -EEXIST;
        }
        if (req->nlflags & NLM_F_REPLACE) {
            fib_info_hold(fi);
            new_fa->fa_state = match->fa_state & ~FA_S_ACCESSED;
            // The new alias goes in before the old one comes out, so a concurrent reader always
            // finds at least one of them.
            list_add_tail_rcu(&new_fa->fa_list, &match->fa_list);
            list_del_rcu(&match->fa_list);
            *replaced = match->fa_info;
            alias_free(match);
            return 0;
        }
        // The same route twice is refused; another one of the same key goes
        // before the first (or, appended, after the last).
        for (fa = match; &fa->fa_list != &l->leaf && !alias_cmp(fa, slen, req->tb_id, req->tos, prio);
             fa = list_next_entry(fa, fa_list)) {
            if (fa->fa_type == req->type && fa->fa_info == fi) {
                kfree(new_fa);
                return -EEXIST;
            }
        }
    }
    // A replace request that found no match also gets here and adds a route only if creation was
    // requested.
    if (!(req->nlflags & NLM_F_CREATE)) {
        kfree(new_fa);
        return -ENOENT;
    }
    // The reference must exist before readers can reach the alias.
    fib_info_hold(fi);
    if (!l) {
        int err = fib_insert_node(tp, new_fa, key);
        if (err) {
            fib_info_put(fi);
            kfree(new_fa);
            return err;
        }
    } else {
        list_head *before = (match && !(req->nlflags & NLM_F_APPEND)) ? &match->fa_list
                            : after                                   ? &after->fa_list
                                                                      : &l->leaf;
        // Inserts in front of the given entry, or at the end if that is the list head. When
        // appending, the entry is the first that sorts behind, so the alias lands after its
        // equals.
        list_add_tail_rcu(&new_fa->fa_list, before);
        // Ancestors have to learn of the longer suffix, or lookups would not back up to this leaf.
        // No slot changed, so no rebalancing is needed.
        if (slen > l->slen) {
            l->slen = slen;
            pull_suffix(tp);
        }
    }
    if (!req->dst_len)
        tb->tb_num_default++;
    (void)extack;
    return 0;
}

// Removes the first alias with this prefix, TOS and table that match accepts; a null match accepts
// the first. *removed passes the alias's reference on fib_info to the caller. -ESRCH means that
// nothing fitted.
int fib_table_delete_alias(fib_table *tb, u32 dst, int dst_len, u8 tos, bool (*match)(const fib_alias *fa, void *arg),
                           void *arg, fib_info **removed)
{
    *removed = nullptr;
    if (dst_len < 0 || dst_len > KEYLENGTH)
        return -EINVAL;
    u32 key = __builtin_bswap32(dst);
    u8 slen = (u8)(KEYLENGTH - dst_len);
    key_vector *tp;
    key_vector *l = fib_find_node(tb, &tp, key);
    if (!l)
        return -ESRCH;
    fib_alias *fa, *found = nullptr;
    list_for_each_entry(fa, &l->leaf, fa_list) {
        if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_tos != tos)
            continue;
        if (!match || match(fa, arg)) {
            found = fa;
            break;
        }
    }
    if (!found)
        return -ESRCH;
    list_del_rcu(&found->fa_list);
    *removed = found->fa_info;
    if (!dst_len)
        tb->tb_num_default--;
    alias_free(found);
    if (list_empty(&l->leaf)) {
        // Unlinked before it is freed, so no new reader arrives. The parent may now have a single
        // child, which trie_rebalance collapses.
        put_child_root(tp, key, nullptr);
        node_free(l);
        trie_rebalance(tp);
    } else {
        // Aliases are sorted by ascending suffix, so the last one has the longest.
        l->slen = list_last_entry(&l->leaf, fib_alias, fa_list)->fa_slen;
        pull_suffix(tp);
    }
    return 0;
}

namespace {

struct walk_ctx {
    fib_table *tb;
    int (*fn)(fib_table *, u32, fib_alias *, void *);
    void *arg;
};

// Visits leaves in ascending key order, as slots are ordered by key bits. A nonzero result from
// the callback stops the walk and is passed up.
int walk_node(walk_ctx *w, key_vector *n)
{
    if (is_leaf(n)) {
        fib_alias *fa;
        list_for_each_entry_rcu(fa, &n->leaf, fa_list) {
            int r = w->fn(w->tb, n->key, fa, w->arg);
            if (r)
                return r;
        }
        return 0;
    }
    for (unsigned long i = 0; i < child_length(n); i++) {
        key_vector *c = get_child(n, i);
        if (c) {
            int r = walk_node(w, c);
            if (r)
                return r;
        }
    }
    return 0;
}

struct flush_ctx {
    bool (*pred)(fib_alias *, void *);
    void *arg;
    void (*release)(fib_info *);
    fib_table *tb;
    int removed;
};

// Drops the matching aliases of the leaves below tn and rebalances each
// internal node on the way back up (a node is replaced in its own slot, so
// the parent's walk goes on).
void flush_node(flush_ctx *f, key_vector *tn)
{
    for (unsigned long i = 0; i < child_length(tn); i++) {
        key_vector *n = children(tn)[i];
        if (!n)
            continue;
        if (!is_leaf(n)) {
            flush_node(f, n);
            continue;
        }
        fib_alias *fa, *tmp;
        list_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
            if (!f->pred(fa, f->arg))
                continue;
            list_del_rcu(&fa->fa_list);
            // A suffix of 32 is prefix length 0, a default route, which the table counts
            // separately.
            if (fa->fa_slen == KEYLENGTH)
                f->tb->tb_num_default--;
            // The alias's reference goes to the release callback, so it is not dropped here.
            f->release(fa->fa_info);
            alias_free(fa);
            f->removed++;
        }
        if (list_empty(&n->leaf)) {
            if (is_trie(tn))
                rcu_assign_pointer(children(tn)[0], (key_vector *)nullptr);
            else
                put_child(tn, i, nullptr);
            node_free(n);
        } else {
            n->slen = list_last_entry(&n->leaf, fib_alias, fa_list)->fa_slen;
        }
    }
    if (!is_trie(tn))
        resize(tn);
}

// Frees everything at once, so no reader may still be in the table. Children go before their node,
// because their pointers are stored in it.
void free_node_tree(key_vector *n)
{
    if (!n)
        return;
    if (is_leaf(n)) {
        fib_alias *fa, *tmp;
        list_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
            fib_info_put(fa->fa_info);
            kfree(fa);
        }
    } else {
        for (unsigned long i = 0; i < child_length(n); i++)
            free_node_tree(children(n)[i]);
    }
    kfree(n);
}

// Depth counts the internal nodes above a leaf, so a leaf directly below the root has depth 0.
void collect(key_vector *n, unsigned int depth, trie_stat *s)
{
    if (is_leaf(n)) {
        s->leaves++;
        s->totdepth += depth;
        if (depth > s->maxdepth)
            s->maxdepth = depth;
        fib_alias *fa;
        list_for_each_entry_rcu(fa, &n->leaf, fa_list)
            s->prefixes++;
        return;
    }
    s->tnodes++;
    if (n->bits < 32)
        s->nodesizes[n->bits]++;
    for (unsigned long i = 0; i < child_length(n); i++) {
        key_vector *c = get_child(n, i);
        if (c)
            collect(c, depth + 1, s);
        else
            s->nullpointers++;
    }
}

void seq_indent(seq_file *m, int n)
{
    while (n-- > 0)
        seq_puts(m, "   ");
}

void show_node(seq_file *m, key_vector *n, int depth)
{
    char sbuf[16], tbuf[16];
    u32 prf = __builtin_bswap32(n->key);
    seq_indent(m, depth);
    if (!is_leaf(n)) {
        // The prefix length is what remains above the index: pos 8 with 2 bits prints /22. After
        // it come the index bits, full children and empty slots.
        seq_printf(m, "  +-- %pI4/%zu %u %u %u\n", &prf, (size_t)(KEYLENGTH - n->pos - n->bits), (unsigned)n->bits,
                   n->full_children, n->empty_children);
        for (unsigned long i = 0; i < child_length(n); i++) {
            key_vector *c = get_child(n, i);
            if (c)
                show_node(m, c, depth + 1);
        }
        return;
    }
    seq_printf(m, "  |-- %pI4\n", &prf);
    fib_alias *fa;
    list_for_each_entry_rcu(fa, &n->leaf, fa_list) {
        seq_indent(m, depth + 1);
        seq_printf(m, "  /%zu %s %s", (size_t)(KEYLENGTH - fa->fa_slen),
                   fib_scope_name(fa->fa_info->fib_scope, sbuf, sizeof sbuf),
                   fib_type_name(fa->fa_type, tbuf, sizeof tbuf));
        if (fa->fa_tos)
            seq_printf(m, " tos=%d", fa->fa_tos);
        seq_putc(m, '\n');
    }
}

// Recursively verifies the structure and returns the name of the first broken rule, or null if all
// hold. It follows writer-side links without RCU accessors, so the trie must not change meanwhile.
const char *check_node(key_vector *n, key_vector *parent)
{
    if (n->parent != parent)
        return "parent link";
    if (is_leaf(n)) {
        if (list_empty(&n->leaf))
            return "empty leaf";
        u8 max = 0;
        fib_alias *fa, *prev = nullptr;
        list_for_each_entry(fa, &n->leaf, fa_list) {
            if (fa->fa_slen > max)
                max = fa->fa_slen;
            if (fa->fa_slen < KEYLENGTH && (n->key & ((1u << fa->fa_slen) - 1)))
                return "alias longer than its leaf key";
            if (prev && alias_cmp(prev, fa->fa_slen, fa->tb_id, fa->fa_tos, fa->fa_info->fib_priority) > 0)
                return "alias order";
            prev = fa;
        }
        // Must be exact, not merely large enough: too small hides routes from a lookup that backs
        // up, too large costs useless visits.
        if (n->slen != max)
            return "leaf suffix length";
        return nullptr;
    }
    if (!is_trie(n)) {
        if (n->bits == 0)
            return "internal node without bits";
        int shift = n->pos + n->bits;
        if (shift < KEYLENGTH && (n->key & ((1u << shift) - 1)))
            return "node key below its index";
    }
    u32 empty = 0, full = 0;
    u8 slen = n->pos;
    unsigned long used = 0;
    for (unsigned long i = 0; i < child_length(n); i++) {
        key_vector *c = children(n)[i];
        if (!c) {
            empty++;
            continue;
        }
        used++;
        if (!is_trie(n)) {
            if (get_cindex(c->key, n) != i)
                return "child in the wrong slot";
            // A child may index only bits below those of its parent; bits skipped in between are
            // allowed.
            if (c->pos + c->bits > n->pos)
                return "child overlaps its parent";
            if (is_full(n, c))
                full++;
        }
        if (c->slen > slen)
            slen = c->slen;
        const char *e = check_node(c, n);
        if (e)
            return e;
    }
    if (is_trie(n))
        return nullptr;
    if (used < 2)
        return "node with fewer than two children";
    if (empty != n->empty_children || full != n->full_children)
        return "child counts";
    if (slen != n->slen)
        return "node suffix length";
    return nullptr;
}

} // namespace

int fib_table_walk(fib_table *tb, int (*fn)(fib_table *tb, u32 key_host, fib_alias *fa, void *arg), void *arg)
{
    walk_ctx w = {tb, fn, arg};
    key_vector *n = get_child(tb->tb_root, 0);
    return n ? walk_node(&w, n) : 0;
}

int fib_table_flush_if(fib_table *tb, bool (*pred)(fib_alias *fa, void *arg), void *arg, void (*release)(fib_info *fi))
{
    flush_ctx f = {pred, arg, release, tb, 0};
    key_vector *n = children(tb->tb_root)[0];
    if (!n)
        return 0;
    // A lone leaf has no internal node above it, so the walk starts at the root, whose slot can
    // then be cleared. Otherwise it starts at the top node, which may be replaced in that slot.
    if (is_leaf(n)) {
        flush_node(&f, tb->tb_root);
        return f.removed;
    }
    flush_node(&f, n);
    return f.removed;
}

void fib_trie_free(fib_table *tb)
{
    if (!tb)
        return;
    free_node_tree(children(tb->tb_root)[0]);
    kfree(tb->tb_root);
    kfree(tb);
}

void fib_trie_collect_stats(fib_table *tb, trie_stat *s)
{
    memset(s, 0, sizeof *s);
    key_vector *n = get_child(tb->tb_root, 0);
    if (n)
        collect(n, 0, s);
}

void fib_trie_show(seq_file *m, fib_table *tb)
{
    key_vector *n = get_child(tb->tb_root, 0);
    if (n)
        show_node(m, n, 0);
}

void fib_triestat_show_table(seq_file *m, fib_table *tb)
{
    trie_stat s;
    fib_trie_collect_stats(tb, &s);
    // Hundredths in integer arithmetic: a depth total of 7 over 3 leaves gives 233, printed as
    // 2.33. An empty table would divide by zero, hence the test.
    unsigned int avdepth = s.leaves ? s.totdepth * 100 / s.leaves : 0;
    seq_printf(m, " Aver depth:     %u.%02d\n", avdepth / 100, (int)(avdepth % 100));
    seq_printf(m, " Max depth:      %u\n", s.maxdepth);
    seq_printf(m, " Leaves:         %u\n", s.leaves);
    seq_printf(m, " Prefixes:       %u\n", s.prefixes);
    seq_printf(m, " Internal nodes: %u\n ", s.tnodes);
    unsigned int bytes = s.leaves * (unsigned)sizeof(key_vector) + s.prefixes * (unsigned)sizeof(fib_alias);
    int max = 32;
    while (max > 0 && s.nodesizes[max - 1] == 0)
        max--;
    unsigned int pointers = 0;
    for (int i = 1; i < max; i++)
        if (s.nodesizes[i]) {
            seq_printf(m, "  %u: %u", i, s.nodesizes[i]);
            // A node with i index bits has 2^i child slots.
            pointers += (1u << i) * s.nodesizes[i];
        }
    seq_putc(m, '\n');
    seq_printf(m, " Pointers: %u\n", pointers);
    bytes += s.tnodes * (unsigned)sizeof(key_vector) + pointers * (unsigned)sizeof(key_vector *);
    seq_printf(m, "Null ptrs: %u\n", s.nullpointers);
    // Rounds up to whole kilobytes: 1025 bytes print as 2.
    seq_printf(m, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

const char *fib_trie_check(fib_table *tb)
{
    key_vector *n = children(tb->tb_root)[0];
    return n ? check_node(n, tb->tb_root) : nullptr;
}
