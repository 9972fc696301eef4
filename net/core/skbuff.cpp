// Socket buffers: allocation of records and data, fast-clone pairs,
// cloning and freeing by state, head expansion, fragment pages and queues.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/skbuff.h>
#include <kavro/net/dst.h>
#include <kavro/slab.h>

namespace {

// Builds, shares and frees packet records whose bytes sit in a separate buffer with a shared-info
// block at its end. Reference counts decide what goes when: users for a record, dataref for the
// buffer, fclone_ref for a pair of records allocated together. kfree_skb drops a user, and the
// last one releases head state, data and record in that order. skb_clone adds a record over the
// same buffer, while skb_copy, pskb_expand_head and skb_segment write into new ones. Queues are
// circular lists, whose functions without leading underscores take the list's lock.
long records_in_use;

void count_record(long d) { __atomic_add_fetch(&records_in_use, d, __ATOMIC_RELAXED); }

// The data buffer: size aligned up to 64 plus the block's room; the usable
// size is what the allocator gives.
u8 *alloc_data(unsigned int *size, gfp_t gfp)
{
    // size goes in as the bytes asked for and comes out as the whole usable size, block included:
    // 100 becomes 128 plus the room, then whatever the allocator rounded that up to.
    unsigned int want = SKB_DATA_ALIGN(*size) + (unsigned int)SKB_SHINFO_ROOM;
    u8 *data = (u8 *)kmalloc(want, gfp | __GFP_NOWARN);
    if (!data)
        return nullptr;
    *size = (unsigned int)ksize(data);
    return data;
}

// Lays the record over `data` of usable size `size` (block included).
void init_record(sk_buff *skb, u8 *data, unsigned int size)
{
    // Only the part before tail is cleared, so fields laid out from tail on must be set by hand,
    // as the lines below do.
    memset(skb, 0, offsetof(sk_buff, tail));
    skb->head = skb->data = skb->tail = data;
    skb->end = data + size - SKB_SHINFO_ROOM;
    skb->truesize = SKB_TRUESIZE(size - (unsigned int)SKB_SHINFO_ROOM);
    skb->users = 1;
    skb->mac_header = skb->transport_header = SKB_OFFSET_UNSET;
    skb->network_header = 0;
    skb_shared_info *sh = skb_shinfo(skb);
    memset(sh, 0, offsetof(skb_shared_info, dataref));
    sh->dataref = 1;
    sh->destructor_arg = nullptr;
}

// Finds the pair a fast-clone record belongs to. The cast for the primary holds only while skb1 is
// the first member. A record allocated alone must not be passed.
sk_buff_fclones *pair_of(sk_buff *skb)
{
    if (skb->fclone == SKB_FCLONE_ORIG)
        return (sk_buff_fclones *)skb;
    return (sk_buff_fclones *)((char *)skb - offsetof(sk_buff_fclones, skb2));
}

void free_record(sk_buff *skb)
{
    count_record(-1);
    switch (skb->fclone) {
    case SKB_FCLONE_UNAVAILABLE:
        kfree(skb);
        return;
    case SKB_FCLONE_ORIG: {
        sk_buff_fclones *fc = pair_of(skb);
        // Only the primary in use: the pair goes at once.
        if (__atomic_load_n(&fc->fclone_ref, __ATOMIC_ACQUIRE) == 1 ||
            __atomic_sub_fetch(&fc->fclone_ref, 1, __ATOMIC_ACQ_REL) == 0)
            kfree(fc);
        return;
    }
    default: {
        // If the primary went first, the count falls from 1 to 0 here and the whole pair is freed.
        sk_buff_fclones *fc = pair_of(skb);
        if (__atomic_sub_fetch(&fc->fclone_ref, 1, __ATOMIC_ACQ_REL) == 0)
            kfree(fc);
        return;
    }
    }
}

void release_data(sk_buff *skb)
{
    skb_shared_info *sh = skb_shinfo(skb);
    // A record not marked cloned owns the buffer alone and skips the count. skb_clone marks both
    // records, so of two the first release takes dataref from 2 to 1 and returns, and the second
    // reaches 0 and frees.
    if (skb->cloned && __atomic_sub_fetch(&sh->dataref, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    for (unsigned int i = 0; i < sh->nr_frags; i++)
        skb_page_put(sh->frags[i].page);
    if (sh->frag_list)
        kfree_skb_list(sh->frag_list);
    // Goes last, because the page list and frag_list read above live in the shared-info block at
    // the end of this buffer.
    kfree(skb->head);
}

void (*dst_release_fn)(dst_entry *dst);

void release_head_state(sk_buff *skb)
{
    // A held route goes back to the routing code.
    if (skb->_skb_refdst && !(skb->_skb_refdst & SKB_DST_NOREF) && dst_release_fn)
        dst_release_fn(skb_dst(skb));
    skb->_skb_refdst = 0;
    // The destructor reads fields such as sk and truesize (see sock_wfree), so it must run before
    // the record is freed.
    if (skb->destructor)
        skb->destructor(skb);
}

} // namespace

void skb_set_dst_release(void (*fn)(dst_entry *dst)) { __atomic_store_n(&dst_release_fn, fn, __ATOMIC_RELEASE); }

long skb_records_in_use() { return __atomic_load_n(&records_in_use, __ATOMIC_RELAXED); }

// With SKB_ALLOC_FCLONE the record is the first half of a pair, so a later skb_clone can take the
// second half without allocating. If either allocation fails the result is null and nothing stays
// allocated.
sk_buff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node)
{
    sk_buff *skb;
    sk_buff_fclones *fc = nullptr;
    if (flags & SKB_ALLOC_FCLONE) {
        fc = (sk_buff_fclones *)kmalloc(sizeof *fc, gfp);
        skb = fc ? &fc->skb1 : nullptr;
    } else {
        skb = (sk_buff *)kmalloc(sizeof *skb, gfp);
    }
    if (!skb)
        return nullptr;
    u8 *data = alloc_data(&size, gfp);
    if (!data) {
        kfree(fc ? (void *)fc : (void *)skb);
        return nullptr;
    }
    init_record(skb, data, size);
    count_record(1);
    // Set after init_record, whose clearing would wipe the mark. The count starts at 1 because
    // only the primary is live; skb2 holds just its kind until skb_clone fills it.
    if (fc) {
        skb->fclone = SKB_FCLONE_ORIG;
        fc->skb2.fclone = SKB_FCLONE_CLONE;
        fc->fclone_ref = 1;
    }
    return skb;
}

// Lays a new record over a buffer the caller already has. frag_size is its full size including the
// shared-info room, or 0 to ask ksize. On failure data still belongs to the caller, which is why
// rx_alloc frees it.
sk_buff *build_skb(void *data, unsigned int frag_size)
{
    sk_buff *skb = (sk_buff *)kmalloc(sizeof *skb, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    unsigned int size = frag_size ? frag_size : (unsigned int)ksize(data);
    init_record(skb, (u8 *)data, size);
    skb->head_frag = frag_size != 0;
    count_record(1);
    return skb;
}

bool skb_rx_uses_page_frag(unsigned int len, unsigned int headroom, gfp_t gfp)
{
    unsigned int total = len + headroom;
    if (total <= SKB_SMALL_HEAD_LIMIT || total > SKB_WITH_OVERHEAD(SKB_FRAG_PAGE_SIZE))
        return false;
    return !(gfp & (__GFP_DIRECT_RECLAIM | GFP_DMA));
}

namespace {

sk_buff *rx_alloc(net_device *dev, unsigned int len, unsigned int headroom, gfp_t gfp)
{
    sk_buff *skb;
    if (skb_rx_uses_page_frag(len, headroom, gfp)) {
        // A fragment of len + headroom aligned up, with the block's room.
        unsigned int fsize = SKB_DATA_ALIGN(len + headroom) + (unsigned int)SKB_SHINFO_ROOM;
        void *data = kmalloc(fsize, gfp);
        if (!data)
            return nullptr;
        skb = build_skb(data, fsize);
        if (!skb) {
            kfree(data);
            return nullptr;
        }
    } else {
        skb = __alloc_skb(len + headroom, gfp, SKB_ALLOC_RX, -1);
        if (!skb)
            return nullptr;
    }
    skb_reserve(skb, (int)headroom);
    skb->dev = dev;
    return skb;
}

} // namespace

sk_buff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp)
{
    return rx_alloc(dev, len, NET_SKB_PAD, gfp);
}

sk_buff *__napi_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp)
{
    return rx_alloc(dev, len, NET_SKB_PAD + NET_IP_ALIGN, gfp);
}

// Tears the record down without looking at users; kfree_skb calls it once the last user is gone.
// The record's own memory goes last because the earlier steps still read it.
void __kfree_skb(sk_buff *skb)
{
    release_head_state(skb);
    if (skb->head)
        release_data(skb);
    free_record(skb);
}

void kfree_skb(sk_buff *skb)
{
    if (!skb)
        return;
    // A sole holder sees 1 and skips the atomic decrement. Otherwise only the caller that brings
    // the count to 0 goes on to free.
    if (__atomic_load_n(&skb->users, __ATOMIC_ACQUIRE) != 1 &&
        __atomic_sub_fetch(&skb->users, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    __kfree_skb(skb);
}

void kfree_skb_list(sk_buff *segs)
{
    while (segs) {
        sk_buff *next = segs->next;
        kfree_skb(segs);
        segs = next;
    }
}

// Ends the tie to the socket early. The destructor gives the charge back and is then cleared, so
// that freeing the record later does not give it back a second time.
void skb_orphan(sk_buff *skb)
{
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
    }
    skb->sk = nullptr;
}

// Makes a second record over the same buffer, pages and frag_list, raising only dataref. The clone
// starts without socket or destructor, so any charge stays with the original alone. Both records
// end up marked cloned, which makes release_data count and pskb_expand_head check for sharing.
sk_buff *skb_clone(sk_buff *skb, gfp_t gfp)
{
    sk_buff *n;
    // A pair count of 1 means skb2 is idle, either not yet used or already freed; at 2 a further
    // clone needs its own allocation.
    if (skb->fclone == SKB_FCLONE_ORIG && __atomic_load_n(&pair_of(skb)->fclone_ref, __ATOMIC_ACQUIRE) == 1) {
        sk_buff_fclones *fc = pair_of(skb);
        n = &fc->skb2;
        __atomic_store_n(&fc->fclone_ref, 2, __ATOMIC_RELEASE);
    } else {
        n = (sk_buff *)kmalloc(sizeof *n, gfp);
        if (!n)
            return nullptr;
        n->fclone = SKB_FCLONE_UNAVAILABLE;
    }
    // The memcpy overwrites fclone with the source's kind. The record's own must be put back,
    // since free_record decides from it which memory to free.
    u8 state = n->fclone;
    memcpy(n, skb, offsetof(sk_buff, tail));
    if (n->_skb_refdst && !(n->_skb_refdst & SKB_DST_NOREF))
        dst_hold(skb_dst(n)); // the clone holds the route too
    n->fclone = state;
    n->next = n->prev = nullptr;
    n->sk = nullptr;
    n->destructor = nullptr;
    n->peeked = 0;
    n->hdr_len = skb->nohdr ? (u16)skb_headroom(skb) : skb->hdr_len;
    n->nohdr = 0;
    n->tail = skb->tail;
    n->end = skb->end;
    n->head = skb->head;
    n->data = skb->data;
    n->truesize = skb->truesize;
    n->users = 1;
    __atomic_add_fetch(&skb_shinfo(skb)->dataref, 1, __ATOMIC_RELAXED);
    skb->cloned = 1;
    n->cloned = 1;
    count_record(1);
    return n;
}

// Copies from the linear part first, then from the page fragments; start is the packet offset
// where the current piece begins. With 100 linear bytes and a 50-byte first fragment, offset 120
// and len 20 give in = 20 and copy 20 of the 30 bytes left there. Bytes in frag_list are not
// visited, so a range reaching them returns -EFAULT after a partial copy.
int skb_copy_bits(const sk_buff *skb, int offset, void *to, int len)
{
    if (offset < 0 || len < 0 || (unsigned int)offset + (unsigned int)len > skb->len)
        return -EFAULT;
    u8 *out = (u8 *)to;
    unsigned int start = skb_headlen(skb);
    if ((unsigned int)offset < start) {
        unsigned int copy = start - (unsigned int)offset;
        if (copy > (unsigned int)len)
            copy = (unsigned int)len;
        memcpy(out, skb->data + offset, copy);
        out += copy;
        offset += (int)copy;
        len -= (int)copy;
    }
    skb_shared_info *sh = skb_shinfo(skb);
    for (unsigned int i = 0; i < sh->nr_frags && len > 0; i++) {
        skb_frag *f = &sh->frags[i];
        unsigned int end = start + f->len;
        if ((unsigned int)offset < end) {
            unsigned int in = (unsigned int)offset - start;
            unsigned int copy = f->len - in;
            if (copy > (unsigned int)len)
                copy = (unsigned int)len;
            memcpy(out, f->page->data + f->offset + in, copy);
            out += copy;
            offset += (int)copy;
            len -= (int)copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

// Makes an independent packet with one linear buffer: 200 linear and 1000 paged bytes become 1200
// linear ones. The headroom stays equal, so the copied header offsets still fit. Route, socket and
// destructor are not carried over.
sk_buff *skb_copy(const sk_buff *skb, gfp_t gfp)
{
    unsigned int headroom = skb_headroom(skb);
    sk_buff *n = __alloc_skb(headroom + skb->len, gfp, 0, -1);
    if (!n)
        return nullptr;
    skb_reserve(n, (int)headroom);
    skb_put(n, skb->len);
    if (skb_copy_bits(skb, 0, n->data, (int)skb->len)) {
        kfree_skb(n);
        return nullptr;
    }
    memcpy(n->cb, skb->cb, sizeof n->cb);
    n->priority = skb->priority;
    n->mark = skb->mark;
    n->hash = skb->hash;
    n->dev = skb->dev;
    n->protocol = skb->protocol;
    n->pkt_type = skb->pkt_type;
    n->ip_summed = skb->ip_summed;
    n->l4_hash = skb->l4_hash;
    n->sw_hash = skb->sw_hash;
    n->foreign_dst = skb->foreign_dst;
    n->queue_mapping = skb->queue_mapping;
    n->vlan_proto = skb->vlan_proto;
    n->vlan_tci = skb->vlan_tci;
    n->skb_iif = skb->skb_iif;
    n->napi_id = skb->napi_id;
    n->csum = skb->csum;
    n->tc_index = skb->tc_index;
    n->tstamp = skb->tstamp;
    n->mac_len = skb->mac_len;
    n->mac_header = skb->mac_header;
    n->network_header = skb->network_header;
    n->transport_header = skb->transport_header;
    // An offload packet stays one: its segment size, count and kind.
    skb_shinfo(n)->gso_size = skb_shinfo(skb)->gso_size;
    skb_shinfo(n)->gso_segs = skb_shinfo(skb)->gso_segs;
    skb_shinfo(n)->gso_type = skb_shinfo(skb)->gso_type;
    return n;
}

// Moves the linear part to a new private buffer with nhead more bytes in front and at least ntail
// more behind. The caller must be the only user and must reload pointers into the old buffer. With
// nhead 32, data that lay 16 bytes past head now lies 48 past it. On -ENOMEM the packet is
// unchanged.
int pskb_expand_head(sk_buff *skb, int nhead, int ntail, gfp_t gfp)
{
    if (nhead < 0 || skb_shared(skb))
        skb_panic(skb, (unsigned int)nhead, __builtin_return_address(0), "pskb_expand_head");
    unsigned int osize = skb_end_offset(skb);
    unsigned int size = osize + (unsigned int)nhead + (unsigned int)ntail;
    u8 *data = alloc_data(&size, gfp);
    if (!data)
        return -ENOMEM;
    unsigned int new_end = size - (unsigned int)SKB_SHINFO_ROOM;
    memcpy(data + nhead, skb->head, (size_t)(skb->tail - skb->head));
    skb_shared_info *old = skb_shinfo(skb);
    skb_shared_info *sh = (skb_shared_info *)(data + new_end);
    // Only the used fragment slots are copied. A sole owner's page references move along with
    // them, as its old head is then freed without dropping any.
    memcpy(sh, old, offsetof(skb_shared_info, frags) + old->nr_frags * sizeof(skb_frag));
    if (!skb->cloned || __atomic_load_n(&old->dataref, __ATOMIC_ACQUIRE) == 1) {
        kfree(skb->head);
    } else {
        // The old buffer stays with the other records: this one takes its
        // own references on what it shares.
        for (unsigned int i = 0; i < old->nr_frags; i++)
            skb_page_get(old->frags[i].page);
        sh->frag_list = nullptr;
        for (sk_buff *l = old->frag_list, **tailp = &sh->frag_list; l; l = l->next) {
            sk_buff *c = skb_clone(l, gfp);
            if (c) {
                *tailp = c;
                tailp = &c->next;
            }
        }
        // Must follow the page gets: if the other holders let go meanwhile, this call drops the
        // last share and puts the old page references. It also needs cloned and head at their old
        // values.
        release_data(skb);
    }
    long off = (data + nhead) - skb->head;
    skb->head = data;
    skb->data += off;
    skb->tail += off;
    skb->end = data + new_end;
    if (skb->mac_header != SKB_OFFSET_UNSET)
        skb->mac_header = (u16)(skb->mac_header + nhead);
    if (skb->transport_header != SKB_OFFSET_UNSET)
        skb->transport_header = (u16)(skb->transport_header + nhead);
    skb->network_header = (u16)(skb->network_header + nhead);
    skb->hdr_len = 0;
    skb->cloned = 0;
    skb->nohdr = 0;
    skb->head_frag = 0;
    sh->dataref = 1;
    sh->meta_len = 0;
    // A packet charged to a socket keeps its true size.
    if (!skb->sk)
        skb->truesize += new_end - osize;
    return 0;
}

skb_page *skb_page_alloc(gfp_t gfp)
{
    skb_page *p = (skb_page *)kmalloc(sizeof *p, gfp);
    if (p)
        p->refs = 1;
    return p;
}

void skb_page_get(skb_page *p) { __atomic_add_fetch(&p->refs, 1, __ATOMIC_RELAXED); }

void skb_page_put(skb_page *p)
{
    if (p && __atomic_sub_fetch(&p->refs, 1, __ATOMIC_ACQ_REL) == 0)
        kfree(p);
}

// Takes over the caller's page reference. Slots must be filled in rising order, as nr_frags
// becomes i + 1; len, data_len and truesize are left to the caller, as in sock_alloc_send_pskb.
void skb_fill_page_desc(sk_buff *skb, int i, skb_page *page, u32 off, u32 size)
{
    skb_shared_info *sh = skb_shinfo(skb);
    sh->frags[i].page = page;
    sh->frags[i].offset = off;
    sh->frags[i].len = size;
    sh->nr_frags = (u8)(i + 1);
}

// ---------------------------------------------------------------------------
// Queues.

void __skb_queue_tail(sk_buff_head *list, sk_buff *newsk)
{
    sk_buff *prev = list->prev;
    // The list head stands in for a record, so both types must keep next and prev at the same
    // offsets. In return an empty list, which points at itself, needs no special case. The caller
    // sees to the locking.
    newsk->next = (sk_buff *)list;
    newsk->prev = prev;
    prev->next = newsk;
    list->prev = newsk;
    list->qlen++;
}

void __skb_queue_head(sk_buff_head *list, sk_buff *newsk)
{
    sk_buff *next = list->next;
    newsk->prev = (sk_buff *)list;
    newsk->next = next;
    next->prev = newsk;
    list->next = newsk;
    list->qlen++;
}

// skb must be on this very list, since qlen falls by one and its neighbours are joined. The links
// are saved before they are cleared.
void __skb_unlink(sk_buff *skb, sk_buff_head *list)
{
    list->qlen--;
    sk_buff *next = skb->next, *prev = skb->prev;
    skb->next = skb->prev = nullptr;
    next->prev = prev;
    prev->next = next;
}

sk_buff *__skb_dequeue(sk_buff_head *list)
{
    sk_buff *skb = skb_peek(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}

void skb_queue_tail(sk_buff_head *list, sk_buff *newsk)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_tail(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_head(sk_buff_head *list, sk_buff *newsk)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_head(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

sk_buff *skb_dequeue(sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    sk_buff *skb = __skb_dequeue(list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

sk_buff *skb_dequeue_tail(sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    sk_buff *skb = skb_peek_tail(list);
    if (skb)
        __skb_unlink(skb, list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

void skb_unlink(sk_buff *skb, sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_unlink(skb, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

// old must already be on list. It may be the last record, as its next is then the list head.
void skb_append(sk_buff *old, sk_buff *newsk, sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    newsk->prev = old;
    newsk->next = old->next;
    old->next->prev = newsk;
    old->next = newsk;
    list->qlen++;
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_purge(sk_buff_head *list)
{
    sk_buff *skb;
    while ((skb = skb_dequeue(list)) != nullptr)
        kfree_skb(skb);
}

// Cuts a segmentation-offload packet into packets of at most gso_size
// bytes of what follows data. Each takes a copy of the headers in front of
// data (from the link header when one is set, else the network header) at
// the same offsets, so the layers above find theirs where they left them,
// and the packet's device, route, protocol, marks and control block. The
// protocols fix their headers afterwards; the original is left as it is.
sk_buff *skb_segment(sk_buff *head_skb, u64 features)
{
    (void)features;
    unsigned int mss = skb_shinfo(head_skb)->gso_size;
    unsigned int doff = skb_headroom(head_skb);
    unsigned int hstart = head_skb->network_header;
    if (skb_mac_header_was_set(head_skb) && head_skb->mac_header < hstart)
        hstart = head_skb->mac_header;
    if (!mss || hstart > doff)
        return (sk_buff *)ERR_PTR(-EINVAL);
    unsigned int hlen = doff - hstart, total = head_skb->len;
    sk_buff *first = nullptr, **link = &first;
    // The !first test forces one pass for an empty payload, giving a single segment of headers
    // only. With a len of 3000 and a gso_size of 1448 the passes cut 1448, 1448 and 104 bytes.
    for (unsigned int off = 0; off < total || !first; off += mss) {
        unsigned int len = total - off < mss ? total - off : mss;
        sk_buff *seg = alloc_skb(doff + len, GFP_ATOMIC);
        if (!seg) {
            kfree_skb_list(first);
            return (sk_buff *)ERR_PTR(-ENOMEM);
        }
        skb_reserve(seg, (int)hstart);
        memcpy(skb_put(seg, hlen), head_skb->head + hstart, hlen);
        // Pulling the copied headers leaves data at doff, as in the original: with headers
        // starting at 2 and a headroom of 56, 54 bytes are copied and data lands at 56.
        __skb_pull(seg, hlen);
        if (len && skb_copy_bits(head_skb, (int)off, skb_put(seg, len), (int)len)) {
            kfree_skb(seg);
            kfree_skb_list(first);
            return (sk_buff *)ERR_PTR(-EFAULT);
        }
        seg->mac_header = head_skb->mac_header;
        seg->network_header = head_skb->network_header;
        seg->transport_header = head_skb->transport_header;
        seg->mac_len = head_skb->mac_len;
        seg->dev = head_skb->dev;
        seg->protocol = head_skb->protocol;
        seg->priority = head_skb->priority;
        seg->mark = head_skb->mark;
        seg->hash = head_skb->hash;
        seg->l4_hash = head_skb->l4_hash;
        seg->sw_hash = head_skb->sw_hash;
        seg->queue_mapping = head_skb->queue_mapping;
        seg->pkt_type = head_skb->pkt_type;
        seg->skb_iif = head_skb->skb_iif;
        seg->tstamp = head_skb->tstamp;
        seg->ip_summed = CHECKSUM_NONE;
        memcpy(seg->cb, head_skb->cb, sizeof seg->cb);
        skb_dst_copy(seg, head_skb);
        *link = seg;
        link = &seg->next;
        if (!len)
            break;
    }
    return first;
}
