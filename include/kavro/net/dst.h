// The destination cache entry: the result of a route lookup attached to
// packets and sockets. The routing code owns the entries and their
// bodies; the rest of the stack reads them and holds references.
#pragma once

#include <kavro/rcupdate.h>
#include <kavro/skbuff.h>
#include <kavro/types.h>
#include <uapi/rtnetlink.h>

struct net;
struct net_device;
struct sock;
struct dst_ops;

// dst_entry flags.
#define DST_NOXFRM 0x0002
#define DST_NOPOLICY 0x0004
#define DST_NOCOUNT 0x0008
#define DST_FAKE_RTABLE 0x0010
#define DST_XFRM_TUNNEL 0x0020
#define DST_XFRM_QUEUE 0x0040
#define DST_METADATA 0x0080
// dst_entry obsolete values: 0 valid; the others make dst_check consult
// the route code.
#define DST_OBSOLETE_NONE 0
#define DST_OBSOLETE_DEAD 2
#define DST_OBSOLETE_FORCE_CHK (-1)
#define DST_OBSOLETE_KILL (-2)

struct dst_entry {
    net_device *dev;
    const dst_ops *ops;
    // Receive: deliver, forward or drop; send: the output path.
    int (*input)(sk_buff *skb);
    int (*output)(net *n, sock *sk, sk_buff *skb);
    int __refcnt; // atomic
    int __use;
    unsigned long lastuse;
    unsigned long expires; // jiffies; 0 never
    short obsolete;
    short error;  // negative error of a reject route
    unsigned short flags;
    unsigned short header_len; // extra room transforms need
    u32 metrics[RTAX_MAX]; // RTAX_x at index x - 1
    rcu_head rcu;
};

// The route family's operations on its entries.
struct dst_ops {
    unsigned short family;
    dst_entry *(*check)(dst_entry *dst, u32 cookie);
    unsigned int (*mtu)(const dst_entry *dst);
    unsigned int (*default_advmss)(const dst_entry *dst);
    void (*destroy)(dst_entry *dst);
    void (*update_pmtu)(dst_entry *dst, sock *sk, sk_buff *skb, u32 mtu, bool confirm_neigh);
    void (*redirect)(dst_entry *dst, sock *sk, sk_buff *skb);
    void (*negative_advice)(sock *sk, dst_entry *dst);
};

static inline void dst_hold(dst_entry *dst) { __atomic_add_fetch(&dst->__refcnt, 1, __ATOMIC_RELAXED); }
static inline void dst_use_noref(dst_entry *dst, unsigned long now)
{
    dst->__use++;
    dst->lastuse = now;
}
static inline dst_entry *dst_clone(dst_entry *dst)
{
    if (dst)
        dst_hold(dst);
    return dst;
}
// Drops a reference (the route code frees the entry after a grace period).
void dst_release(dst_entry *dst);

static inline u32 dst_metric_raw(const dst_entry *dst, int metric) { return dst->metrics[metric - 1]; }
static inline u32 dst_metric(const dst_entry *dst, int metric) { return dst_metric_raw(dst, metric); }
static inline bool dst_metric_locked(const dst_entry *dst, int metric)
{
    return dst_metric_raw(dst, RTAX_LOCK) & (1u << metric);
}
static inline void dst_metric_set(dst_entry *dst, int metric, u32 val) { dst->metrics[metric - 1] = val; }
// The path MTU of the entry (route code: exceptions, locked metrics).
unsigned int dst_mtu(const dst_entry *dst);
// The entry when still valid for the cookie, else null (the caller drops it).
static inline dst_entry *dst_check(dst_entry *dst, u32 cookie)
{
    if (dst->obsolete && dst->ops && dst->ops->check)
        dst = dst->ops->check(dst, cookie);
    return dst;
}

// ---------------------------------------------------------------------------
// The entry of a packet: bit 0 of _skb_refdst set means no reference held
// (valid only under RCU in the receive path).
#define SKB_DST_NOREF 1ul
#define SKB_DST_PTRMASK ~(SKB_DST_NOREF)

static inline dst_entry *skb_dst(const sk_buff *skb) { return (dst_entry *)(skb->_skb_refdst & SKB_DST_PTRMASK); }
static inline void skb_dst_set(sk_buff *skb, dst_entry *dst) { skb->_skb_refdst = (unsigned long)dst; }
static inline void skb_dst_set_noref(sk_buff *skb, dst_entry *dst)
{
    skb->_skb_refdst = (unsigned long)dst | SKB_DST_NOREF;
}
static inline bool skb_dst_is_noref(const sk_buff *skb) { return (skb->_skb_refdst & SKB_DST_NOREF) && skb_dst(skb); }
static inline void skb_dst_drop(sk_buff *skb)
{
    if (skb->_skb_refdst) {
        if (!(skb->_skb_refdst & SKB_DST_NOREF))
            dst_release(skb_dst(skb));
        skb->_skb_refdst = 0;
    }
}
// Turns a borrowed entry into a held one (before the packet leaves RCU).
static inline void skb_dst_force(sk_buff *skb)
{
    if (skb_dst_is_noref(skb)) {
        dst_entry *dst = skb_dst(skb);
        dst_hold(dst);
        skb->_skb_refdst = (unsigned long)dst;
    }
}
static inline void skb_dst_copy(sk_buff *nskb, const sk_buff *oskb)
{
    nskb->_skb_refdst = oskb->_skb_refdst;
    if (!(nskb->_skb_refdst & SKB_DST_NOREF) && skb_dst(nskb))
        dst_hold(skb_dst(nskb));
}

static inline int dst_input(sk_buff *skb) { return skb_dst(skb)->input(skb); }
static inline int dst_output(net *n, sock *sk, sk_buff *skb) { return skb_dst(skb)->output(n, sk, skb); }
