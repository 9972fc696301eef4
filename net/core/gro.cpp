// Receive offload: the entries drivers call from their poll functions.
// A packet whose link-level protocol has an offload record is offered to
// it together with the packets held in its bucket (8 buckets by packet
// hash, at most MAX_GRO_SKBS each); it is merged into one of them, held
// itself, or delivered at once. Held packets are completed (their headers
// fixed by the protocol) and delivered when the NAPI completes or its poll
// ends with the budget used. Delivery goes through the received-normal
// list, in batches of gro_normal_batch.
#include "dev_internal.h"

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/gro.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

static LIST_HEAD(offload_base);
static DEFINE_SPINLOCK(offload_lock);

// Kept in priority order (lower first); readers walk it under RCU.
void dev_add_offload(packet_offload *po)
{
    spin_lock(&offload_lock);
    list_head *at = &offload_base;
    packet_offload *e;
    list_for_each_entry(e, &offload_base, list) {
        if (po->priority < e->priority) {
            at = &e->list;
            break;
        }
    }
    list_add_tail_rcu(&po->list, at);
    spin_unlock(&offload_lock);
}

void dev_remove_offload(packet_offload *po)
{
    spin_lock(&offload_lock);
    list_del_rcu(&po->list);
    spin_unlock(&offload_lock);
    synchronize_rcu();
}

const packet_offload *gro_find_receive_by_type(u16 type)
{
    packet_offload *e;
    list_for_each_entry_rcu(e, &offload_base, list) {
        if (e->type == type && e->callbacks.gro_receive)
            return e;
    }
    return nullptr;
}

static const packet_offload *gro_find_complete_by_type(u16 type)
{
    packet_offload *e;
    list_for_each_entry_rcu(e, &offload_base, list) {
        if (e->type == type && e->callbacks.gro_complete)
            return e;
    }
    return nullptr;
}

int skb_gro_receive(sk_buff *p, sk_buff *skb)
{
    unsigned int offset = NAPI_GRO_CB(skb)->data_offset;
    if (offset > skb->len)
        return -EINVAL;
    unsigned int len = skb->len - offset;
    if (p->len + len >= 65536)
        return -E2BIG;
    skb_shared_info *ps = skb_shinfo(p), *ss = skb_shinfo(skb);
    unsigned int headlen = skb_headlen(skb);
    if (offset >= headlen) {
        // The payload is in page fragments: p takes references to them.
        unsigned int skip = offset - headlen, need = 0;
        for (unsigned int i = 0, k = skip; i < ss->nr_frags; i++) {
            if (k >= ss->frags[i].len) {
                k -= ss->frags[i].len;
                continue;
            }
            need++;
            k = 0;
        }
        if (ps->nr_frags + need > MAX_SKB_FRAGS)
            return -E2BIG;
        for (unsigned int i = 0; i < ss->nr_frags; i++) {
            skb_frag f = ss->frags[i];
            if (skip >= f.len) {
                skip -= f.len;
                continue;
            }
            f.offset += skip;
            f.len -= skip;
            skip = 0;
            skb_page_get(f.page);
            ps->frags[ps->nr_frags++] = f;
        }
        p->len += len;
        p->data_len += len;
        p->truesize += len;
    } else if (!ps->nr_frags && !ss->nr_frags) {
        // Both linear: the payload is copied behind p's, whose room grows
        // by doubling (at most to the largest packet) when it runs out.
        if (skb_tailroom(p) < (int)len) {
            unsigned int grow = p->len > len ? p->len : len;
            if (p->len + grow > 65535)
                grow = 65535 - p->len;
            if (skb_cloned(p) || pskb_expand_head(p, 0, (int)grow, GFP_ATOMIC))
                return -E2BIG;
        }
        memcpy(skb_put(p, len), skb->data + offset, len);
    } else {
        return -E2BIG;
    }
    NAPI_GRO_CB(p)->count++;
    NAPI_GRO_CB(skb)->same_flow = 1;
    NAPI_GRO_CB(skb)->free = 1;
    return 0;
}

static void gro_normal_one(napi_context *napi, sk_buff *skb)
{
    __skb_queue_tail(&napi->rx_list, skb);
    if (++napi->rx_count >= gro_normal_batch) {
        netif_receive_skb_list(&napi->rx_list);
        napi->rx_count = 0;
    }
}

// A held packet leaves: the protocol fixes a merged one's headers first.
static void napi_gro_complete(napi_context *napi, sk_buff *skb)
{
    if (NAPI_GRO_CB(skb)->count > 1) {
        rcu_read_lock();
        const packet_offload *po = gro_find_complete_by_type(NAPI_GRO_CB(skb)->proto);
        int err = po ? po->callbacks.gro_complete(skb, 0) : -ENOENT;
        rcu_read_unlock();
        if (err) {
            kfree_skb(skb);
            return;
        }
    }
    gro_normal_one(napi, skb);
}

// The held packets of one bucket, oldest first; with flush_old only those
// held since an earlier tick.
static void gro_flush_bucket(napi_context *napi, unsigned int index, bool flush_old)
{
    gro_list *b = &napi->gro_hash[index];
    while (sk_buff *skb = skb_peek(&b->list)) {
        if (flush_old && NAPI_GRO_CB(skb)->age == jiffies)
            break;
        __skb_unlink(skb, &b->list);
        b->count--;
        napi_gro_complete(napi, skb);
    }
    if (!b->count)
        napi->gro_bitmask &= ~(1UL << index);
}

// Whether two packets share device and link header (the protocols decide
// the rest of "same flow").
static bool gro_same_link(const sk_buff *p, const sk_buff *skb)
{
    if (p->dev != skb->dev)
        return false;
    if (!skb_mac_header_was_set(p) || !skb_mac_header_was_set(skb))
        return !skb_mac_header_was_set(p) && !skb_mac_header_was_set(skb);
    unsigned int maclen = skb->dev ? skb->dev->hard_header_len : 0;
    return !memcmp(skb_mac_header(p), skb_mac_header(skb), maclen);
}

static gro_result_t dev_gro_receive(napi_context *napi, sk_buff *skb)
{
    if (!skb->dev || !(skb->dev->features & NETIF_F_GRO) || skb_shinfo(skb)->frag_list)
        goto normal;
    {
        unsigned int index = skb->hash & (GRO_HASH_BUCKETS - 1);
        gro_list *b = &napi->gro_hash[index];
        rcu_read_lock();
        const packet_offload *po = gro_find_receive_by_type(skb->protocol);
        if (!po) {
            rcu_read_unlock();
            goto normal;
        }
        sk_buff *p;
        skb_queue_walk(&b->list, p) {
            NAPI_GRO_CB(p)->same_flow = gro_same_link(p, skb);
            NAPI_GRO_CB(p)->flush = 0;
        }
        napi_gro_cb *cb = NAPI_GRO_CB(skb);
        memset(cb, 0, sizeof *cb);
        cb->count = 1;
        cb->age = jiffies;
        cb->proto = skb->protocol;
        sk_buff *pp = po->callbacks.gro_receive(&b->list, skb);
        rcu_read_unlock();
        if (pp) {
            __skb_unlink(pp, &b->list);
            b->count--;
            napi_gro_complete(napi, pp);
        }
        gro_result_t ret;
        if (cb->same_flow) {
            // Merged into a held packet: its payload is there now.
            consume_skb(skb);
            ret = GRO_MERGED_FREE;
        } else if (cb->flush) {
            if (!b->count)
                napi->gro_bitmask &= ~(1UL << index);
            goto normal;
        } else {
            if (b->count >= MAX_GRO_SKBS) {
                sk_buff *oldest = __skb_dequeue(&b->list);
                b->count--;
                napi_gro_complete(napi, oldest);
            }
            __skb_queue_tail(&b->list, skb);
            b->count++;
            ret = GRO_HELD;
        }
        if (b->count)
            napi->gro_bitmask |= 1UL << index;
        else
            napi->gro_bitmask &= ~(1UL << index);
        return ret;
    }
normal:
    gro_normal_one(napi, skb);
    return GRO_NORMAL;
}

gro_result_t napi_gro_receive(napi_context *napi, sk_buff *skb)
{
    skb->napi_id = napi->napi_id;
    return dev_gro_receive(napi, skb);
}

sk_buff *skb_gso_segment(sk_buff *skb, netdev_features_t features)
{
    int noff = skb_network_offset(skb);
    if (noff < 0 || (unsigned int)noff > skb_headlen(skb))
        return (sk_buff *)ERR_PTR(-EINVAL);
    rcu_read_lock();
    const packet_offload *po = nullptr, *e;
    list_for_each_entry_rcu(e, &offload_base, list) {
        if (e->type == skb->protocol && e->callbacks.gso_segment) {
            po = e;
            break;
        }
    }
    sk_buff *segs = (sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
    if (po) {
        __skb_pull(skb, (unsigned int)noff);
        segs = po->callbacks.gso_segment(skb, features);
        skb_push(skb, (unsigned int)noff);
    }
    rcu_read_unlock();
    if (IS_ERR(segs))
        return segs;
    for (sk_buff *s = segs; s; s = s->next)
        skb_push(s, (unsigned int)noff);
    return segs;
}

sk_buff *napi_get_frags(napi_context *napi)
{
    if (!napi->skb)
        napi->skb = __napi_alloc_skb(napi->dev, 128, GFP_ATOMIC);
    return napi->skb;
}

gro_result_t napi_gro_frags(napi_context *napi)
{
    sk_buff *skb = napi->skb;
    if (!skb)
        return GRO_CONSUMED;
    napi->skb = nullptr;
    return napi_gro_receive(napi, skb);
}

void napi_gro_flush(napi_context *napi, bool flush_old)
{
    unsigned long bits = napi->gro_bitmask;
    for (unsigned int i = 0; i < GRO_HASH_BUCKETS; i++) {
        if (bits & (1UL << i))
            gro_flush_bucket(napi, i, flush_old);
    }
}

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
                    bool prefer_busy_poll, u16 budget)
{
    (void)napi_id;
    (void)loop_end;
    (void)loop_end_arg;
    (void)prefer_busy_poll;
    (void)budget;
}
