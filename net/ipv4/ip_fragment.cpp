// IPv4 reassembly. Fragment queues of a name space are keyed by source,
// destination, identifier, protocol and reassembly user; each keeps its
// fragments ordered by offset, the received length, the total once the
// last fragment is in, and an expiry time. Memory is counted per name
// space in true size: no queue is made above ipfrag_high_thresh.
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/net/icmp.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net/snmp.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/timer.h>
#include <string.h>

#include "ipv4_internal.h"

namespace {

constexpr unsigned int kBuckets = 64;

#define INET_FRAG_FIRST_IN 0x01
#define INET_FRAG_LAST_IN 0x02
#define INET_FRAG_COMPLETE 0x04

// What a queued fragment remembers (the IPv4 block stays first).
struct ipfrag_cb {
    inet_skb_parm h;
    int offset; // of its payload in the datagram
    int len;    // payload bytes
    int ihl;    // its header bytes
};
static_assert(sizeof(ipfrag_cb) <= 48, "fits the control buffer");
ipfrag_cb *FRAG_CB(sk_buff *skb) { return skb_cb<ipfrag_cb>(skb); }

struct ipq_key {
    u32 saddr;
    u32 daddr;
    u16 id;
    u8 protocol;
    u32 user;
    int vif;
};

struct ipq {
    ipq *next; // hash chain
    ipq_key key;
    sk_buff *fragments; // ordered by offset, linked through next
    int len;            // total length once the last fragment is in
    int meat;           // payload bytes received
    u8 flags;
    u16 max_size;       // largest fragment (for frag_max_size)
    bool df_seen;
    int iif;
    unsigned long expires;
    wheel_timer timer;
    inet_peer *peer;
    u32 rid;
    net *n;
    int refs;  // the hash's and a pending timer's (under the lock)
    bool dead; // unhashed
};

} // namespace

// A name space's fragment queues.
struct fqdir {
    ipq *hash[kBuckets];
    spinlock_t lock;
    long mem;
    unsigned int nqueues;
    net *n;
};

namespace {

fqdir *fqdir_of(const net *n)
{
    netns_ipv4 *v = net_ipv4(n);
    return v ? v->frags : nullptr;
}

unsigned int ipq_hash(const ipq_key &k)
{
    u32 h = k.saddr ^ (k.daddr * 2654435761u) ^ ((u32)k.id << 16) ^ k.protocol ^ (k.user * 40503u);
    return (h ^ (h >> 16)) % kBuckets;
}

void frag_free(fqdir *d, sk_buff *skb)
{
    d->mem -= (long)skb->truesize;
    kfree_skb(skb);
}

void purge_fragments(fqdir *d, ipq *q)
{
    sk_buff *f = q->fragments;
    while (f) {
        sk_buff *next = f->next;
        f->next = nullptr;
        frag_free(d, f);
        f = next;
    }
    q->fragments = nullptr;
    q->meat = 0;
    q->len = 0;
    q->flags = 0;
    q->max_size = 0;
    q->df_seen = false;
}

void ipq_put(ipq *q)
{
    if (--q->refs == 0)
        kfree(q);
}

// Unhashes q and drops its fragments (under the directory lock); the
// record goes when a running timer has let go of it too.
void ipq_kill(fqdir *d, ipq *q)
{
    if (q->dead)
        return;
    q->dead = true;
    ipq **pp = &d->hash[ipq_hash(q->key)];
    while (*pp && *pp != q)
        pp = &(*pp)->next;
    if (*pp)
        *pp = q->next;
    purge_fragments(d, q);
    if (q->peer)
        inet_putpeer(q->peer);
    q->peer = nullptr;
    d->mem -= (long)sizeof(ipq);
    d->nqueues--;
    if (del_timer(&q->timer))
        ipq_put(q);
    ipq_put(q);
}

void ipq_expire_locked(fqdir *d, ipq *q)
{
    net *n = d->n;
    __IP_INC_STATS(n, IPSTATS_MIB_REASMFAILS);
    __IP_INC_STATS(n, IPSTATS_MIB_REASMTIMEOUT);
    // Tell the source when its first fragment had come: only for local
    // delivery (connection tracking and packet sockets see traffic that is
    // not theirs).
    sk_buff *head = q->fragments;
    if ((q->flags & INET_FRAG_FIRST_IN) && head && FRAG_CB(head)->offset == 0 &&
        q->key.user == IP_DEFRAG_LOCAL_DELIVER) {
        net_device *dev = __dev_get_by_index(n, q->iif);
        if (dev) {
            q->fragments = head->next;
            head->next = nullptr;
            d->mem -= (long)head->truesize;
            head->dev = dev;
            const iphdr *iph = ip_hdr(head);
            if (!ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, dev))
                icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
            kfree_skb(head);
        }
    }
    ipq_kill(d, q);
}

void ipq_timer(wheel_timer *t)
{
    ipq *q = container_of(t, ipq, timer);
    fqdir *d = fqdir_of(q->n);
    if (!d)
        return;
    spin_lock(&d->lock);
    q->refs++; // held across the expiry
    if (!q->dead)
        ipq_expire_locked(d, q);
    ipq_put(q); // ours
    ipq_put(q); // the timer's
    spin_unlock(&d->lock);
}

ipq *ipq_find(fqdir *d, const ipq_key &k, bool *over_limit)
{
    for (ipq *q = d->hash[ipq_hash(k)]; q; q = q->next)
        if (!memcmp(&q->key, &k, sizeof k))
            return q;
    netns_ipv4 *v = net_ipv4(d->n);
    if (d->mem > v->sysctl_ipfrag_high_thresh || !v->sysctl_ipfrag_high_thresh) {
        *over_limit = true;
        return nullptr;
    }
    ipq *q = (ipq *)kzalloc(sizeof *q, GFP_ATOMIC);
    if (!q)
        return nullptr;
    q->key = k;
    q->n = d->n;
    if (v->sysctl_ipfrag_max_dist)
        q->peer = inet_getpeer_v4(d->n, k.saddr, 1);
    if (q->peer)
        q->rid = inet_peer_next_rid(q->peer) - 1;
    q->refs = 2; // the hash and the timer
    timer_setup(&q->timer, ipq_timer, 0);
    q->expires = jiffies + (unsigned long)v->sysctl_ipfrag_time;
    mod_timer(&q->timer, q->expires);
    unsigned int b = ipq_hash(k);
    q->next = d->hash[b];
    d->hash[b] = q;
    d->mem += (long)sizeof(ipq);
    d->nqueues++;
    return q;
}

// Too many fragments of other datagrams from this source since our last
// one: the queue starts over.
bool ipq_too_far(ipq *q)
{
    if (!q->peer)
        return false;
    netns_ipv4 *v = net_ipv4(q->n);
    unsigned int max = (unsigned int)v->sysctl_ipfrag_max_dist;
    u32 start = q->rid;
    u32 end = inet_peer_next_rid(q->peer);
    q->rid = end;
    return q->fragments && max && end - start - 1 > max;
}

// Builds the datagram into skb (the fragment that completed it). 0, or a
// negative error with skb freed.
int ipq_reasm(fqdir *d, ipq *q, sk_buff *skb)
{
    net *n = d->n;
    sk_buff *head = q->fragments;
    int ihl = FRAG_CB(head)->ihl;
    unsigned int total = (unsigned int)(ihl + q->len);
    if (total > 65535) {
        if (net_ratelimit())
            printk(KERN_INFO "IPv4: Oversized IP packet from %pI4\n", &q->key.saddr);
        return -E2BIG;
    }
    u8 *buf = (u8 *)kmalloc(total, GFP_ATOMIC);
    if (!buf)
        return -ENOMEM;
    memcpy(buf, skb_network_header(head), (size_t)ihl);
    for (sk_buff *f = head; f; f = f->next) {
        ipfrag_cb *cb = FRAG_CB(f);
        if (skb_copy_bits(f, (int)(skb_network_offset(f) + cb->ihl), buf + ihl + cb->offset, cb->len) < 0) {
            kfree(buf);
            return -EFAULT;
        }
    }
    inet_skb_parm saved = FRAG_CB(head)->h;
    // skb becomes the datagram: linear, header at data.
    unsigned int have = skb_end_offset(skb) - skb_headroom(skb);
    if (have < total && pskb_expand_head(skb, 0, (int)(total - have), GFP_ATOMIC)) {
        kfree(buf);
        return -ENOMEM;
    }
    if (skb_network_offset(skb) != 0)
        skb->data = skb_network_header(skb);
    skb->len = 0;
    skb->data_len = 0;
    skb->tail = skb->data;
    memcpy(skb_put(skb, total), buf, total);
    kfree(buf);
    skb_reset_network_header(skb);
    skb->transport_header = (u16)(skb->network_header + ihl);
    iphdr *iph = ip_hdr(skb);
    iph->tot_len = cpu_to_be16((u16)total);
    iph->frag_off = q->df_seen ? cpu_to_be16(IP_DF) : 0;
    ip_send_check(iph);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
    memset(IPCB(skb), 0, sizeof(inet_skb_parm));
    IPCB(skb)->opt = saved.opt;
    IPCB(skb)->iif = saved.iif;
    IPCB(skb)->flags = saved.flags | IPSKB_FRAG_COMPLETE;
    IPCB(skb)->frag_max_size = q->max_size;
    __IP_INC_STATS(n, IPSTATS_MIB_REASMOKS);
    return 0;
}

// Adds skb to q; 0 when q completed (skb holds the datagram),
// -EINPROGRESS when kept, another error when dropped.
int ipq_queue(fqdir *d, ipq *q, sk_buff *skb, bool *kill)
{
    net *n = d->n;
    if (q->flags & INET_FRAG_COMPLETE)
        return -EINVAL;
    if (ipq_too_far(q)) {
        __IP_INC_STATS(n, IPSTATS_MIB_REASMFAILS);
        purge_fragments(d, q);
    }
    const iphdr *iph = ip_hdr(skb);
    u16 fo = be16_to_cpu(iph->frag_off);
    int ihl = iph->ihl * 4;
    int offset = (fo & IP_OFFSET) << 3;
    int len = (int)skb->len - skb_network_offset(skb) - ihl;
    int end = offset + len;
    bool last = !(fo & IP_MF);

    // A fragment past 64 KiB or disagreeing with the known total fails
    // the datagram; so does a non-last fragment whose end is not on an
    // eight-byte boundary (the next offset could not follow it).
    if (end > 65535) {
        *kill = true;
        return -EINVAL;
    }
    if (last) {
        if (end < q->len || ((q->flags & INET_FRAG_LAST_IN) && end != q->len)) {
            *kill = true;
            return -EINVAL;
        }
        q->flags |= INET_FRAG_LAST_IN;
        q->len = end;
    } else {
        if (end & 7) {
            *kill = true;
            return -EINVAL;
        }
        if (end > q->len) {
            if (q->flags & INET_FRAG_LAST_IN) {
                *kill = true;
                return -EINVAL;
            }
            q->len = end;
        }
    }
    if (end == offset) {
        *kill = true;
        return -EINVAL;
    }

    // Insert in offset order: an exact duplicate is dropped alone, any
    // other overlap fails the datagram.
    sk_buff **pp = &q->fragments;
    while (*pp && FRAG_CB(*pp)->offset < offset)
        pp = &(*pp)->next;
    sk_buff *prev = nullptr;
    for (sk_buff *f = q->fragments; f && f != *pp; f = f->next)
        prev = f;
    sk_buff *nextf = *pp;
    if (nextf && FRAG_CB(nextf)->offset == offset && FRAG_CB(nextf)->len == len)
        return -EEXIST;
    if ((prev && FRAG_CB(prev)->offset + FRAG_CB(prev)->len > offset) || (nextf && FRAG_CB(nextf)->offset < end)) {
        __IP_INC_STATS(n, IPSTATS_MIB_REASM_OVERLAPS);
        *kill = true;
        return -EINVAL;
    }
    ipfrag_cb *cb = FRAG_CB(skb);
    cb->offset = offset;
    cb->len = len;
    cb->ihl = ihl;
    skb_dst_drop(skb); // a borrowed route does not outlive the receive
    skb->next = nextf;
    *pp = skb;
    d->mem += (long)skb->truesize;
    q->meat += len;
    q->iif = skb->skb_iif ? skb->skb_iif : (skb->dev ? skb->dev->ifindex : 0);
    if (offset == 0)
        q->flags |= INET_FRAG_FIRST_IN;
    unsigned int fragsize = skb->len - (unsigned int)skb_network_offset(skb);
    if (fragsize > q->max_size)
        q->max_size = (u16)fragsize;
    if (fo & IP_DF)
        q->df_seen = true;

    if (q->flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && q->meat == q->len) {
        // Take skb out of the list: it becomes the datagram.
        for (sk_buff **r = &q->fragments; *r; r = &(*r)->next)
            if (*r == skb) {
                *r = skb->next;
                break;
            }
        // Its own piece is copied from it in place: put it back first.
        skb->next = q->fragments;
        q->fragments = skb;
        // Order again by offset for the copy (skb may not be first).
        sk_buff *sorted = nullptr;
        while (q->fragments) {
            sk_buff *f = q->fragments;
            q->fragments = f->next;
            sk_buff **s = &sorted;
            while (*s && FRAG_CB(*s)->offset < FRAG_CB(f)->offset)
                s = &(*s)->next;
            f->next = *s;
            *s = f;
        }
        q->fragments = sorted;
        int err = ipq_reasm(d, q, skb);
        // skb leaves the list whatever happened.
        for (sk_buff **r = &q->fragments; *r; r = &(*r)->next)
            if (*r == skb) {
                *r = skb->next;
                break;
            }
        skb->next = nullptr;
        d->mem -= (long)skb->truesize;
        q->flags |= INET_FRAG_COMPLETE;
        *kill = true;
        return err ? err : 0;
    }
    return -EINPROGRESS;
}

} // namespace

int ip_defrag(net *n, sk_buff *skb, u32 user)
{
    __IP_INC_STATS(n, IPSTATS_MIB_REASMREQDS);
    fqdir *d = fqdir_of(n);
    if (!d || ip_skb_linearize(skb)) {
        __IP_INC_STATS(n, IPSTATS_MIB_REASMFAILS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    const iphdr *iph = ip_hdr(skb);
    ipq_key k = {iph->saddr, iph->daddr, iph->id, iph->protocol, user, 0};
    spin_lock(&d->lock);
    bool over = false;
    ipq *q = ipq_find(d, k, &over);
    if (!q) {
        spin_unlock(&d->lock);
        __IP_INC_STATS(n, IPSTATS_MIB_REASMFAILS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    bool kill = false;
    int ret = ipq_queue(d, q, skb, &kill);
    if (kill)
        ipq_kill(d, q);
    spin_unlock(&d->lock);
    if (ret == 0)
        return 0;
    if (ret == -EINPROGRESS)
        return ret;
    if (ret != -EEXIST)
        __IP_INC_STATS(n, IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return ret;
}

sk_buff *ip_check_defrag(net *n, sk_buff *skb, u32 user)
{
    if (skb->len < sizeof(iphdr))
        return skb;
    const iphdr *iph = ip_hdr(skb);
    if (iph->version != 4 || iph->ihl < 5 || !ip_is_fragment(iph))
        return skb;
    sk_buff *mine = skb_shared(skb) ? skb_clone(skb, GFP_ATOMIC) : skb;
    if (mine != skb)
        kfree_skb(skb);
    if (!mine)
        return nullptr;
    return ip_defrag(n, mine, user) ? nullptr : mine;
}

long ip_frag_mem(const net *n)
{
    fqdir *d = fqdir_of(n);
    return d ? d->mem : 0;
}

unsigned int ip_frag_nqueues(const net *n)
{
    fqdir *d = fqdir_of(n);
    return d ? d->nqueues : 0;
}

void ip_frag_expire_all(net *n)
{
    fqdir *d = fqdir_of(n);
    if (!d)
        return;
    spin_lock(&d->lock);
    for (unsigned int b = 0; b < kBuckets; b++)
        while (d->hash[b])
            ipq_expire_locked(d, d->hash[b]);
    spin_unlock(&d->lock);
}

int ipfrag_net_init(net *n)
{
    netns_ipv4 *v = net_ipv4(n);
    if (!v)
        return -ENOENT;
    if (v->frags)
        return 0;
    fqdir *d = (fqdir *)kzalloc(sizeof *d, GFP_KERNEL);
    if (!d)
        return -ENOMEM;
    spin_lock_init(&d->lock);
    d->n = n;
    v->frags = d;
    return 0;
}

void ipfrag_net_exit(net *n)
{
    netns_ipv4 *v = net_ipv4(n);
    fqdir *d = v ? v->frags : nullptr;
    if (!d)
        return;
    spin_lock(&d->lock);
    for (unsigned int b = 0; b < kBuckets; b++)
        while (d->hash[b])
            ipq_kill(d, d->hash[b]);
    spin_unlock(&d->lock);
    v->frags = nullptr;
    kfree(d);
}

int ipfrag_init(void) { return 0; }
