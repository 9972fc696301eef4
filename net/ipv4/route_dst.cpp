// IPv4 route entries: built from the lookup decisions for packets and
// sockets, valid while the name space's generation id is unchanged, with
// the path MTU and redirects learned per next hop in exception tables,
// the unreachable answers and redirects rate limited per source, and the
// datagram identifiers.
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/inetpeer.h>
#include <kavro/net/ip.h>
#include <kavro/net/ip_fib.h>
#include <kavro/net/route.h>
#include <kavro/net/route_core.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <kavro/mm.h>
#include <kavro/mm_cpu.h>
#include <kavro/random.h>
#include <kavro/siphash.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/sysctl.h>
#include <uapi/kavro/if.h>
#include <uapi/kavro/socket.h>

// The floor is 552 bytes, and pmtu_learn clamps smaller reported MTUs to it. It is the fallback
// used by min_pmtu_of for a name space without tables; otherwise the per-name-space value applies.
const int ip_rt_min_pmtu = 512 + 20 + 20;
const int ip_rt_mtu_expires = 10 * 60 * HZ;
// Besides being a sysctl, this is the lifetime in jiffies that ipv4_redirect gives to a learned
// gateway.
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_min_advmss = 256;

namespace {

// The generation id of each name space's routes (kept with its tables).
int *genid_of(const net *n)
{
    netns_fib *f = net_fib(n);
    return f ? &f->rt_genid : nullptr;
}

// Acquire pairs with the increment in rt_cache_flush. A name space without tables reads as
// generation 0.
int rt_genid(const net *n)
{
    int *g = genid_of(n);
    return g ? __atomic_load_n(g, __ATOMIC_ACQUIRE) : 0;
}

// Invalidates routes without walking them: entries carry the generation they were built under, so
// one increment makes them fail ipv4_dst_check and rt_cache_valid. The memory goes later, when the
// last reference is dropped.
void rt_cache_flush(net *n)
{
    int *g = genid_of(n);
    if (g)
        __atomic_add_fetch(g, 1, __ATOMIC_ACQ_REL);
}

// Returns nullptr when the holder of the route must look it up again. Failing the check drops no
// reference here.
dst_entry *ipv4_dst_check(dst_entry *dst, u32)
{
    // The cast relies on dst being at the start of rtable. The other casts between the two types,
    // and the kfree in rt_free_rcu, need the same layout.
    rtable *rt = (rtable *)dst;
    if (!dst->dev || rt->rt_genid != rt_genid(dev_net(dst->dev)) || dst->obsolete == DST_OBSOLETE_DEAD)
        return nullptr;
    return dst;
}

unsigned int ipv4_mtu(const dst_entry *dst) { return dst_mtu(dst); }

// The advertised segment size is the MTU less 40 bytes for the IPv4 and TCP headers, kept between
// ip_rt_min_advmss and 65495. An MTU of 1500 gives 1460; an MTU of 200 gives 160, which the
// default minimum raises to 256.
unsigned int ipv4_default_advmss(const dst_entry *dst)
{
    unsigned int mtu = dst_mtu(dst);
    unsigned int advmss = mtu > 40 ? mtu - 40 : 0;
    if (advmss < (unsigned)ip_rt_min_advmss)
        advmss = (unsigned)ip_rt_min_advmss;
    return advmss > 65535 - 40 ? 65535 - 40 : advmss;
}

int rt_entries; // route entries alive

// Runs after the grace period started by dst_release, so a reader in rt_cache_get can still look
// at the reference count of an entry that has just lost its last reference.
void rt_free_rcu(rcu_head *h)
{
    __atomic_sub_fetch(&rt_entries, 1, __ATOMIC_RELAXED);
    kfree(container_of(h, dst_entry, rcu));
}

void ipv4_update_pmtu_dst(dst_entry *dst, sock *, sk_buff *, u32 mtu, bool);
void ipv4_redirect_dst(dst_entry *, sock *, sk_buff *) {}

// Shared by the entries that rt_dst_alloc makes. The initializer is positional, so its order must
// follow the members of dst_ops.
const dst_ops ipv4_dst_ops = {AF_INET, ipv4_dst_check, ipv4_mtu, ipv4_default_advmss, nullptr,
                              ipv4_update_pmtu_dst, ipv4_redirect_dst, nullptr};

// Default input handler for entries that are not local. ip_route_input_noref replaces it with
// ip_forward or ip_error where a packet is to be forwarded or answered with an error.
int dst_discard(sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

// ---- next-hop exceptions ----

constexpr int FNHE_HASH_SHIFT = 11;
constexpr int FNHE_HASH_SIZE = 1 << FNHE_HASH_SHIFT;
constexpr int FNHE_RECLAIM_DEPTH = 5;

} // namespace

// What was learned about one destination through one next hop. A gw or pmtu of 0 means that part
// was not learned, so one entry can carry a redirect, a path MTU or both. Entries are read and
// changed under fnhe_lock.
struct fib_nh_exception {
    fib_nh_exception *next;
    int genid;
    u32 daddr;
    u32 gw;
    u32 pmtu;
    bool mtu_locked;
    // Both learned parts share this one deadline in jiffies; 0 would mean no deadline.
    unsigned long expires;
    // Time of creation or of the last route built from the entry; the smallest stamp is evicted
    // first.
    unsigned long stamp;
};

struct fnhe_hash_bucket {
    fib_nh_exception *chain;
};

namespace {

// One lock covers the exception tables of all next hops, and also the first-use setup of fnhe_key,
// since fnhe_hashfun is called with it held.
DEFINE_SPINLOCK(fnhe_lock);
siphash_key_t fnhe_key;
bool fnhe_key_set;

// Maps an address to a bucket from 0 to 2047. The random key keeps outsiders from choosing
// addresses that land in one chain. The key must not change once set, or existing entries could no
// longer be found.
u32 fnhe_hashfun(u32 daddr)
{
    if (!fnhe_key_set) {
        get_random_bytes(&fnhe_key, sizeof fnhe_key);
        fnhe_key_set = true;
    }
    u64 hval = siphash_1u32(daddr, &fnhe_key);
    // Fold to 11 bits with the golden-ratio multiplier.
    u32 folded = (u32)(hval ^ (hval >> 32));
    // Multiplication mixes best into the high bits, so the top 11 of the 32 are kept by shifting
    // right by 21.
    return (folded * 0x61C88647u) >> (32 - FNHE_HASH_SHIFT);
}

// Returns the live entry for daddr, or nullptr. Call it with fnhe_lock held even for a plain read,
// because it may unlink and free an expired entry; the result may be used only until the lock is
// dropped.
fib_nh_exception *find_exception(fib_nh *nh, u32 daddr)
{
    fnhe_hash_bucket *hash = nh->nh_exceptions;
    if (!hash)
        return nullptr;
    fib_nh_exception **pp = &hash[fnhe_hashfun(daddr)].chain;
    // pp trails the walk and points at the link leading to e, so the head of the chain and a
    // middle entry are unlinked the same way.
    for (fib_nh_exception *e = *pp; e; pp = &e->next, e = *pp) {
        if (e->daddr != daddr)
            continue;
        // time_after compares by signed difference and so survives a wrap of jiffies. An expired
        // entry for some other address in the chain is left until it is looked up or evicted.
        if (e->expires && time_after(jiffies, e->expires)) {
            // Expired: removed on lookup.
            *pp = e->next;
            kfree(e);
            return nullptr;
        }
        return e;
    }
    return nullptr;
}

} // namespace

// Records a learned gateway or path MTU for daddr on nh.
void fib_nexthop_exception_update(fib_nh *nh, u32 daddr, u32 gw, u32 pmtu, bool lock, unsigned long expires)
{
    // find_exception reads 0 as no deadline, so a computed time that happens to wrap to 0 is moved
    // to 1.
    if (!expires)
        expires = 1;
    spin_lock(&fnhe_lock);
    // The table is made on the first exception, so next hops that never learn anything cost no
    // memory. The allocation is atomic because a spinlock is held; on failure the information is
    // simply not recorded.
    if (!nh->nh_exceptions) {
        nh->nh_exceptions = (fnhe_hash_bucket *)kzalloc(sizeof(fnhe_hash_bucket) * FNHE_HASH_SIZE, GFP_ATOMIC);
        if (!nh->nh_exceptions) {
            spin_unlock(&fnhe_lock);
            return;
        }
    }
    fnhe_hash_bucket *b = &nh->nh_exceptions[fnhe_hashfun(daddr)];
    // If no entry matches, the walk reaches the end and depth is the full length of the chain.
    int depth = 0;
    fib_nh_exception *e;
    for (e = b->chain; e; e = e->next) {
        if (e->daddr == daddr)
            break;
        depth++;
    }
    net *n = nh->nh_dev ? dev_net(nh->nh_dev) : &init_net;
    // Zero arguments leave the stored part alone: a redirect passes pmtu 0 and keeps the learned
    // MTU, a path MTU update passes gw 0 and keeps the gateway. The deadline is renewed for both.
    if (e) {
        e->genid = rt_genid(n);
        if (gw)
            e->gw = gw;
        if (pmtu) {
            e->pmtu = pmtu;
            e->mtu_locked = lock;
        }
        e->expires = expires;
    } else {
        // Long chains lose their oldest entries.
        int bound = FNHE_RECLAIM_DEPTH + (int)(get_random_u32() % FNHE_RECLAIM_DEPTH);
        while (depth > bound) {
            // oldest holds the address of a link rather than an entry, so the victim can be cut
            // out without a second walk.
            fib_nh_exception **oldest = &b->chain;
            for (fib_nh_exception **pp = &b->chain; *pp; pp = &(*pp)->next)
                if (time_before((*pp)->stamp, (*oldest)->stamp))
                    oldest = pp;
            fib_nh_exception *victim = *oldest;
            *oldest = victim->next;
            kfree(victim);
            depth--;
        }
        e = (fib_nh_exception *)kzalloc(sizeof *e, GFP_ATOMIC);
        if (e) {
            e->genid = rt_genid(n);
            e->daddr = daddr;
            e->gw = gw;
            e->pmtu = pmtu;
            e->mtu_locked = lock;
            e->expires = expires;
            e->stamp = jiffies;
            e->next = b->chain;
            b->chain = e;
        }
    }
    spin_unlock(&fnhe_lock);
    // Routes already handed out see the change at their next check.
    rt_cache_flush(n);
}

// Drops the cached routes of nh first, then its exceptions. It takes no lock while freeing the
// chains, so the caller must make sure that nothing else still uses nh.
void fib_nexthop_exceptions_free(fib_nh *nh)
{
    rt_cache_release(nh);
    if (!nh->nh_exceptions)
        return;
    for (int i = 0; i < FNHE_HASH_SIZE; i++) {
        fib_nh_exception *e = nh->nh_exceptions[i].chain;
        while (e) {
            // The link must be read before the entry holding it is freed.
            fib_nh_exception *next = e->next;
            kfree(e);
            e = next;
        }
    }
    kfree(nh->nh_exceptions);
    nh->nh_exceptions = nullptr;
}

// ---- the route cache of each next hop ----

namespace {

// A cached entry is good while nothing made it obsolete and the name
// space's generation id is the one it was made under.
bool rt_cache_valid(const rtable *rt)
{
    return rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && rt->dst.dev &&
           rt->rt_genid == rt_genid(dev_net(rt->dst.dev));
}

// The slot's entry with a reference for the caller, or nullptr when the
// slot is empty, stale or its entry is on its way out.
rtable *rt_cache_get(rtable **slot)
{
    // The read section keeps the entry's memory valid between loading the slot and taking a
    // reference, since another processor may replace and release it meanwhile.
    rcu_read_lock();
    rtable *rt = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (rt && rt_cache_valid(rt)) {
        int ref = __atomic_load_n(&rt->dst.__refcnt, __ATOMIC_RELAXED);
        // The count is raised only from a positive value. At 0 the entry is already queued for
        // freeing and must not be revived. A failed exchange reloads ref, so the loop tests the
        // current value again.
        while (ref > 0 && !__atomic_compare_exchange_n(&rt->dst.__refcnt, &ref, ref + 1, true, __ATOMIC_ACQ_REL,
                                                       __ATOMIC_RELAXED)) {
        }
        if (ref <= 0)
            rt = nullptr;
    } else {
        rt = nullptr;
    }
    rcu_read_unlock();
    return rt;
}

// Puts rt in the slot (the slot holds a reference of its own) and lets the
// entry it replaces go.
void rt_cache_put(rtable **slot, rtable *rt)
{
    // The slot's reference is taken before the entry is published. Otherwise another processor
    // could replace it at once and release a reference that belongs to the caller.
    dst_hold(&rt->dst);
    rtable *old = __atomic_exchange_n(slot, rt, __ATOMIC_ACQ_REL);
    if (old)
        dst_release(&old->dst);
}

// This processor's output slot of nh, made on first use.
rtable **rt_cache_output_slot(fib_nh *nh)
{
    rtable **slots = __atomic_load_n(&nh->nh_pcpu_rth_output, __ATOMIC_ACQUIRE);
    if (!slots) {
        rtable **fresh = (rtable **)kzalloc(sizeof(rtable *) * NR_CPUS, GFP_ATOMIC);
        if (!fresh)
            return nullptr;
        // Two processors may both find no array. The exchange lets one install its own; the loser
        // frees its copy and finds the winner's pointer in none, where the failed exchange stored
        // it.
        rtable **none = nullptr;
        if (__atomic_compare_exchange_n(&nh->nh_pcpu_rth_output, &none, fresh, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            slots = fresh;
        } else {
            kfree(fresh);
            slots = none;
        }
    }
    unsigned int cpu = smp_processor_id();
    // A processor number outside the array falls back to slot 0. Sharing a slot works because
    // slots are read and replaced atomically.
    return &slots[cpu < NR_CPUS ? cpu : 0];
}

// Whether daddr has a learned gateway or path MTU on nh: such routes are
// made for the destination and not cached.
bool nh_has_exception(fib_nh *nh, u32 daddr)
{
    // Next hops without a table are answered without touching the global lock, which keeps the
    // usual packet path cheap.
    if (!__atomic_load_n(&nh->nh_exceptions, __ATOMIC_ACQUIRE))
        return false;
    spin_lock(&fnhe_lock);
    bool found = find_exception(nh, daddr) != nullptr;
    spin_unlock(&fnhe_lock);
    return found;
}

} // namespace

// Detaches each cache before releasing it, so a second call finds nothing. Only the slots' own
// references are dropped; packets and sockets still holding an entry keep it alive.
void rt_cache_release(fib_nh *nh)
{
    rtable *in = __atomic_exchange_n(&nh->nh_rth_input, (rtable *)nullptr, __ATOMIC_ACQ_REL);
    if (in)
        dst_release(&in->dst);
    rtable **slots = __atomic_exchange_n(&nh->nh_pcpu_rth_output, (rtable **)nullptr, __ATOMIC_ACQ_REL);
    if (!slots)
        return;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        if (slots[cpu])
            dst_release(&slots[cpu]->dst);
    kfree(slots);
}

// Returns 0 when nothing is learned, and also when the entry for daddr holds only a path MTU. The
// value is copied out under the lock because the entry may be freed afterwards.
u32 route_learned_gateway(const fib_nh *nh, u32 daddr)
{
    if (!nh)
        return 0;
    spin_lock(&fnhe_lock);
    fib_nh_exception *e = find_exception((fib_nh *)nh, daddr);
    u32 gw = e ? e->gw : 0;
    spin_unlock(&fnhe_lock);
    return gw;
}

// Same scheme as route_learned_gateway; 0 also covers an entry that holds only a gateway.
u32 route_learned_mtu(net *n, u32 daddr, const fib_nh *nh)
{
    (void)n;
    if (!nh)
        return 0;
    spin_lock(&fnhe_lock);
    fib_nh_exception *e = find_exception((fib_nh *)nh, daddr);
    u32 mtu = e ? e->pmtu : 0;
    spin_unlock(&fnhe_lock);
    return mtu;
}

// ---- building entries ----

namespace {

// Whether a and (when given) b both lie in a primary subnet of in_dev.
bool inet_addr_onlink(in_device *in_dev, u32 a, u32 b)
{
    in_ifaddr *ifa;
    in_dev_for_each_ifa_rcu(ifa, in_dev) {
        if (ifa->ifa_flags & IFA_F_SECONDARY)
            continue;
        if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa)))
            return true;
    }
    return false;
}

// Returns an entry with one reference, owned by the caller, or nullptr. dev must not be null, as
// its name space supplies the generation id. Members not set here are zero: no gateway, no learned
// MTU, no error.
rtable *rt_dst_alloc(net_device *dev, unsigned int flags, u16 type)
{
    rtable *rt = (rtable *)kzalloc(sizeof *rt, GFP_ATOMIC);
    if (!rt)
        return nullptr;
    rt->dst.dev = dev;
    rt->dst.ops = &ipv4_dst_ops;
    rt->dst.__refcnt = 1;
    __atomic_add_fetch(&rt_entries, 1, __ATOMIC_RELAXED);
    // rt_cache_valid accepts entries in this state alone, and the check function compares the
    // generation id each time.
    rt->dst.obsolete = DST_OBSOLETE_FORCE_CHK;
    rt->dst.lastuse = jiffies;
    rt->rt_genid = rt_genid(dev_net(dev));
    rt->rt_flags = flags;
    rt->rt_type = type;
    rt->dst.output = ip_output;
    if (flags & RTCF_LOCAL)
        rt->dst.input = ip_local_deliver;
    else
        rt->dst.input = dst_discard;
    return rt;
}

// Fills in metrics, gateway and learned values, in that order. Without fib information the entry
// stays as rt_dst_alloc made it.
void rt_set_nexthop(rtable *rt, u32 daddr, const fib_result *res)
{
    if (!res || !res->fi)
        return;
    const fib_info *fi = res->fi;
    if (fi->fib_metrics && fi->fib_metrics != &dst_default_metrics)
        memcpy(rt->dst.metrics, fi->fib_metrics->metrics, sizeof rt->dst.metrics);
    fib_nh *nh = res->nhc;
    if (!nh)
        return;
    // The gateway is used only when it is directly reachable, that is, when the next hop has link
    // scope. Otherwise the destination itself is the next hop.
    if (nh->nh_gw4 && nh->nh_scope == RT_SCOPE_LINK) {
        rt->rt_gw_family = AF_INET;
        rt->rt_gw4 = nh->nh_gw4;
        rt->rt_uses_gateway = 1;
    }
    spin_lock(&fnhe_lock);
    fib_nh_exception *e = find_exception(nh, daddr);
    // Applied after the configured gateway so that a redirect overrides it. The MTU keeps its
    // deadline in dst.expires, after which dst_mtu ignores it even if the route is still in use.
    if (e) {
        if (e->gw) {
            rt->rt_gw_family = AF_INET;
            rt->rt_gw4 = e->gw;
            rt->rt_uses_gateway = 1;
        }
        if (e->pmtu) {
            rt->rt_pmtu = e->pmtu;
            rt->rt_mtu_locked = e->mtu_locked;
            rt->dst.expires = e->expires;
        }
        // Marks the exception as recently used, which protects it from eviction in a long chain.
        e->stamp = jiffies;
    }
    spin_unlock(&fnhe_lock);
}

// Input handler of unreachable routes: turns the stored error into an ICMP code, sends it if the
// source's rate limit allows, and frees the packet on every path.
int ip_error(sk_buff *skb)
{
    rtable *rt = skb_rtable(skb);
    net_device *dev = skb->dev;
    int code;
    switch (rt->dst.error) {
    case -EHOSTUNREACH:
        code = ICMP_HOST_UNREACH;
        break;
    case -ENETUNREACH:
        code = ICMP_NET_UNREACH;
        break;
    case -EACCES:
        code = ICMP_PKT_FILTERED;
        break;
    // Other errors are dropped silently.
    default:
        kfree_skb(skb);
        return 0;
    }
    net *n = dev ? dev_net(dev) : &init_net;
    inet_peer *peer = inet_getpeer_v4(n, ip_hdr(skb)->saddr, 1);
    // Without a peer record, for instance when none could be made, there is nothing to count
    // against and the answer is sent.
    bool send = !peer || ip_rt_error_allow(peer, jiffies);
    inet_putpeer(peer);
    if (send)
        icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
    kfree_skb(skb);
    return 0;
}

} // namespace

// Accepts nullptr. The entry is freed through RCU rather than at once because lockless readers of
// the cache slots may still be looking at it.
void dst_release(dst_entry *dst)
{
    if (!dst)
        return;
    if (__atomic_sub_fetch(&dst->__refcnt, 1, __ATOMIC_ACQ_REL) == 0)
        call_rcu(&dst->rcu, rt_free_rcu);
}

// Takes the first value that is set: the learned MTU while it is fresh, the route's metric, the
// device's MTU, then 576. A learned 1400 on a 1500 device gives 1400 until it expires and 1500
// afterwards, if no metric is set.
unsigned int dst_mtu(const dst_entry *dst)
{
    const rtable *rt = (const rtable *)dst;
    unsigned int mtu = 0;
    if (rt->rt_pmtu && (!dst->expires || time_before(jiffies, dst->expires)))
        mtu = rt->rt_pmtu;
    if (!mtu)
        mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu)
        mtu = dst->dev ? dst->dev->mtu : 576;
    // A locked MTU metric turns off path MTU learning in pmtu_learn, so a route through a gateway
    // is held to 576 bytes, the size every IPv4 host must accept.
    if (dst_metric_locked(dst, RTAX_MTU) && rt->rt_uses_gateway && mtu > 576)
        mtu = 576;
    return mtu > 65535 ? 65535 : mtu;
}

// Attaches a route to skb and returns 0, or returns a negative error and leaves the packet's old
// route in place. An unreachable destination can also return 0: its route then carries the error,
// and ip_error answers when the packet is delivered.
int ip_route_input_noref(sk_buff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev)
{
    net *n = dev_net(dev);
    rt_in in;
    rcu_read_lock();
    int err = route_input_resolve(n, daddr, saddr, tos, dev, skb->protocol == cpu_to_be16(0x0800), &in);
    rcu_read_unlock();
    rt_cache_stat.in_slow_tot++;
    if (err)
        return err;
    rtable *rt;
    // Forwarding and local results of a next hop share one cached entry,
    // unless the destination has an exception there or (forwarding) the
    // sender is to be told of a better hop.
    fib_nh *nh = in.res.fi && !in.error ? in.res.nhc : nullptr;
    bool cache = nh && !nh_has_exception(nh, daddr);
    if (cache && (rt = rt_cache_get(&nh->nh_rth_input)) != nullptr) {
        // The old route is released before the new one is set, or its reference would be lost. The
        // reference taken by rt_cache_get passes to the packet.
        skb_dst_drop(skb);
        skb_dst_set(skb, &rt->dst);
        return 0;
    }
    if (in.forward) {
        rt = rt_dst_alloc(in.dev_out, 0, RTN_UNICAST);
        if (!rt)
            return -ENOBUFS;
        rt->dst.input = ip_forward;
        rt->dst.output = ip_output;
        rt_set_nexthop(rt, daddr, &in.res);
        // Out the way it came: the sender may be told of a better hop.
        in_device *in_dev = __in_dev_get_rcu(dev);
        // A redirect makes sense only if the sender could reach the better hop directly: the
        // destination itself is the hop, the medium is shared, or sender and gateway lie in one
        // subnet of this interface.
        if (in.dev_out == dev && in_dev && IN_DEV_TX_REDIRECTS(in_dev) &&
            (!rt->rt_gw4 || IN_DEV_SHARED_MEDIA(in_dev) || inet_addr_onlink(in_dev, saddr, rt->rt_gw4))) {
            rt->rt_flags |= RTCF_DOREDIRECT;
            // The flag depends on this packet's sender and interface, so the entry must not be
            // shared with others.
            cache = false;
        }
    } else {
        // Local and error entries are bound to the loopback device when there is one.
        net_device *out = n->loopback_dev ? n->loopback_dev : dev;
        unsigned int flags = RTCF_LOCAL;
        if (in.res.type == RTN_BROADCAST)
            flags |= RTCF_BROADCAST;
        // Clearing the flag keeps rt_dst_alloc from choosing local delivery; ip_error is installed
        // below.
        if (in.error)
            flags &= ~RTCF_LOCAL;
        rt = rt_dst_alloc(out, flags, in.res.type);
        if (!rt)
            return -ENOBUFS;
        if (in.error) {
            rt->dst.input = ip_error;
            rt->dst.error = (short)in.error;
        }
    }
    rt->rt_is_input = 1;
    // A shared entry names no input interface: the packet's own says it.
    if (cache)
        rt_cache_put(&nh->nh_rth_input, rt);
    else
        rt->rt_iif = dev->ifindex;
    // The packet holds the entry; freeing it gives it back.
    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->dst);
    return 0;
}

// Returns a route with a reference the caller must drop, or an ERR_PTR code, never nullptr. Test
// it with IS_ERR.
rtable *ip_route_output_key(net *n, flowi4 *fl4)
{
    rt_out out;
    rcu_read_lock();
    int err = route_output_resolve(n, fl4, &out);
    rcu_read_unlock();
    rt_cache_stat.out_slow_tot++;
    if (err)
        return (rtable *)ERR_PTR(err);
    unsigned int flags = 0;
    if (out.flags & RTCF_LOCAL_FLAG)
        flags |= RTCF_LOCAL;
    if (out.flags & RTCF_BROADCAST_FLAG)
        flags |= RTCF_BROADCAST;
    if (out.flags & RTCF_MULTICAST_FLAG) {
        flags |= RTCF_MULTICAST;
        rt_cache_stat.out_slow_mc++;
    }
    // Unicast results of a next hop come from its per-processor cache,
    // unless the destination has an exception there or the caller named
    // the next hop itself.
    fib_nh *nh = out.res.fi && out.res.type == RTN_UNICAST ? out.res.nhc : nullptr;
    rtable **slot = nullptr;
    if (nh && !(fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) && !nh_has_exception(nh, fl4->daddr)) {
        slot = rt_cache_output_slot(nh);
        // If the slot array cannot be allocated, the route is still built below and just not
        // cached.
        rtable *cached = slot ? rt_cache_get(slot) : nullptr;
        if (cached)
            return cached;
    }
    rtable *rt = rt_dst_alloc(out.dev, flags, out.res.type);
    if (!rt)
        return (rtable *)ERR_PTR(-ENOBUFS);
    if (flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        rt->dst.output = ip_mc_output;
    // A next hop named by the caller skips the cache but still gets its gateway, metrics and
    // learned values here.
    if (nh)
        rt_set_nexthop(rt, fl4->daddr, &out.res);
    // rt_cache_put takes a reference of its own, so the one from rt_dst_alloc remains the
    // caller's.
    if (slot)
        rt_cache_put(slot, rt);
    return rt;
}

rtable *ip_route_output_flow(net *n, flowi4 *fl4, const sock *sk)
{
    (void)sk;
    return ip_route_output_key(n, fl4);
}

// Fills in fl4 completely, so earlier contents are lost, and then looks it up. A null sk gives
// mark 0.
rtable *ip_route_output_ports(net *n, flowi4 *fl4, const sock *sk, u32 daddr, u32 saddr, u16 dport, u16 sport,
                              u8 proto, u8 tos, int oif)
{
    flowi4_init_output(fl4, oif, sk ? sk->sk_mark : 0, tos, RT_SCOPE_UNIVERSE, proto, 0, daddr, saddr, dport, sport,
                       0);
    return ip_route_output_flow(n, fl4, sk);
}

// ---- learned path MTUs and redirects ----

namespace {

// Rebuilds the flow of a sent packet from its own header. Ports stay 0, so rules that match on
// ports do not see them.
void flow_of_inner(flowi4 *fl4, const iphdr *iph, int oif, u8 protocol, u32 mark)
{
    flowi4_init_output(fl4, oif, mark, (u8)(iph->tos & IPTOS_RT_MASK), RT_SCOPE_UNIVERSE, protocol, 0, iph->daddr,
                       iph->saddr, 0, 0, 0);
}

// The name space's path-MTU settings.
u32 min_pmtu_of(const net *n)
{
    netns_fib *f = net_fib(n);
    return (u32)(f ? f->min_pmtu : ip_rt_min_pmtu);
}
unsigned long mtu_expires_of(const net *n)
{
    netns_fib *f = net_fib(n);
    return (unsigned long)(f ? f->mtu_expires : ip_rt_mtu_expires);
}

// Algorithm of the learned MTU on the next hop of the flow.
void pmtu_learn(net *n, rtable *rt, const flowi4 *fl4, u32 mtu)
{
    const u32 min_pmtu = min_pmtu_of(n);
    const unsigned long expires = mtu_expires_of(n);
    // An MTU locked by the administrator or by an earlier too-small report is not changed.
    if (rt->rt_mtu_locked || dst_metric_locked(&rt->dst, RTAX_MTU))
        return;
    unsigned int old = dst_mtu(&rt->dst);
    // An equal value passes on purpose, so that a repeated report can extend the deadline.
    if (old < mtu)
        return;
    bool lock = false;
    // A report below the minimum is not believed literally: the stored value is clamped and
    // locked. With a minimum of 552, a report of 300 on a 1500 route stores 552; on a route
    // already at 500 it stores 500.
    if (mtu < min_pmtu) {
        lock = true;
        mtu = old < min_pmtu ? old : min_pmtu;
    }
    // Skips the update while over half of the lifetime is left, since each update takes the global
    // lock and invalidates the name space's routes. With 10 minutes, a repeat is ignored during
    // the first five.
    if (rt->rt_pmtu == mtu && !lock && rt->dst.expires &&
        time_before(jiffies, rt->dst.expires - expires / 2))
        return;
    flowi4 fl = *fl4;
    fib_result res = {};
    rcu_read_lock();
    // rt does not record which next hop it came from, so the lookup is repeated to find where to
    // store the value.
    if (!fib_lookup(n, &fl, &res, 0) && res.fi) {
        fib_info *fi = res.fi;
        // With several next hops each one learns the value, because a later lookup may pick a
        // different one.
        if (fi->fib_nhs > 1 && !fi->nh) {
            for (int i = 0; i < fi->fib_nhs; i++)
                fib_nexthop_exception_update(&fi->nhv[i], fl4->daddr, 0, mtu, lock, jiffies + expires);
        } else if (res.nhc) {
            fib_nexthop_exception_update(res.nhc, fl4->daddr, 0, mtu, lock, jiffies + expires);
        }
    }
    rcu_read_unlock();
}

// The form reached through dst_ops. It needs skb, whose IP header describes the flow; without it
// nothing is learned.
void ipv4_update_pmtu_dst(dst_entry *dst, sock *, sk_buff *skb, u32 mtu, bool)
{
    rtable *rt = (rtable *)dst;
    if (!dst->dev || !skb)
        return;
    flowi4 fl4;
    flow_of_inner(&fl4, ip_hdr(skb), 0, ip_hdr(skb)->protocol, 0);
    pmtu_learn(dev_net(dst->dev), rt, &fl4, mtu);
}

} // namespace

// Expects skb->data at the IP header quoted inside the ICMP error, not at the outer one. The route
// is looked up only to learn from it and is released again.
void ipv4_update_pmtu(sk_buff *skb, net *n, u32 mtu, int oif, u8 protocol)
{
    const iphdr *iph = (const iphdr *)skb->data;
    flowi4 fl4;
    flow_of_inner(&fl4, iph, oif, protocol, 0);
    rtable *rt = ip_route_output_key(n, &fl4);
    if (IS_ERR(rt))
        return;
    pmtu_learn(n, rt, &fl4, mtu);
    ip_rt_put(rt);
}

void ipv4_sk_update_pmtu(sk_buff *skb, sock *sk, u32 mtu)
{
    const iphdr *iph = (const iphdr *)skb->data;
    ipv4_update_pmtu(skb, sock_net(sk), mtu, 0, iph->protocol);
}

// Handles a received ICMP redirect. skb->data must point at the quoted inner IP header, with the
// 8-byte ICMP header directly before it in the buffer.
void ipv4_redirect(sk_buff *skb, net *n, int oif, u8 protocol)
{
    const iphdr *iph = (const iphdr *)skb->data;
    flowi4 fl4;
    flow_of_inner(&fl4, iph, oif, protocol, 0);
    rtable *rt = ip_route_output_key(n, &fl4);
    if (IS_ERR(rt))
        return;
    // The ICMP header before the inner one carries the new gateway.
    const u8 *icmph = (const u8 *)iph - 8;
    u32 new_gw;
    // The advised gateway is bytes 4 to 7 of the ICMP header; memcpy avoids depending on its
    // alignment.
    memcpy(&new_gw, icmph + 4, 4);
    u32 old_gw = rt->rt_gw4;
    in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
    // The redirect counts only for a route that already uses an IPv4 gateway, on an interface that
    // accepts redirects, and if it names a different, plausible unicast address.
    bool ok = rt->rt_gw_family == AF_INET && in_dev && IN_DEV_RX_REDIRECTS(in_dev) && new_gw != old_gw &&
              !ipv4_is_multicast(new_gw) && !ipv4_is_lbcast(new_gw) && !ipv4_is_zeronet(new_gw);
    // Unless the medium is shared, the new gateway must lie in the same primary subnet as the old
    // one.
    if (ok && !IN_DEV_SHARED_MEDIA(in_dev) && !inet_addr_onlink(in_dev, new_gw, old_gw))
        ok = false;
    if (ok && IN_DEV_SEC_REDIRECTS(in_dev) && inet_addr_type(n, new_gw) != RTN_UNICAST)
        ok = false;
    if (ok) {
        fib_result res = {};
        rcu_read_lock();
        // The pmtu of 0 keeps any MTU already learned for this destination, though its deadline is
        // replaced as well.
        if (!fib_lookup(n, &fl4, &res, 0) && res.nhc)
            fib_nexthop_exception_update(res.nhc, fl4.daddr, new_gw, 0, false, jiffies + (unsigned long)ip_rt_gc_timeout);
        rcu_read_unlock();
    } else if (in_dev && IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit()) {
        u32 saddr = iph->saddr, daddr = iph->daddr;
        printk(KERN_INFO "Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n", &old_gw,
               rt->dst.dev->name, &new_gw, &saddr, &daddr);
    }
    ip_rt_put(rt);
}

void ipv4_sk_redirect(sk_buff *skb, sock *sk)
{
    const iphdr *iph = (const iphdr *)skb->data;
    ipv4_redirect(skb, sock_net(sk), 0, iph->protocol);
}

// Tells the packet's source about the better next hop. It does not consume skb, which continues on
// its way.
void ip_rt_send_redirect(sk_buff *skb)
{
    rtable *rt = skb_rtable(skb);
    in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
    if (!in_dev || !IN_DEV_TX_REDIRECTS(in_dev))
        return;
    net *n = dev_net(rt->dst.dev);
    inet_peer *peer = inet_getpeer_v4(n, ip_hdr(skb)->saddr, 1);
    // Without a peer record there is no rate limiting, and the redirect is sent unconditionally.
    if (!peer) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, rt_nexthop(rt, ip_hdr(skb)->daddr));
        return;
    }
    bool silenced;
    if (ip_rt_redirect_allow(peer, jiffies, &silenced)) {
        u32 gw = rt_nexthop(rt, ip_hdr(skb)->daddr);
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        if (silenced && IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit()) {
            u32 s = ip_hdr(skb)->saddr, d = ip_hdr(skb)->daddr;
            printk(KERN_WARNING "host %pI4/if%d ignores redirects for %pI4 to %pI4\n", &s, rt->rt_iif, &d, &gw);
        }
    }
    inet_putpeer(peer);
}

// Writes four bytes to addr, which need not be aligned. Locally sent packets use the source in
// their header; for others an address of the outgoing device suited to the next hop is chosen, or
// 0 without a device.
void ip_rt_get_source(u8 *addr, sk_buff *skb, rtable *rt)
{
    u32 src = 0;
    if (rt_is_output_route(rt))
        src = ip_hdr(skb)->saddr;
    else if (rt->dst.dev)
        src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, ip_hdr(skb)->daddr), RT_SCOPE_UNIVERSE);
    memcpy(addr, &src, 4);
}

// Returns a negative error for a refused source, otherwise the on-link result as 1 or 0. Callers
// should therefore test for less than zero, not for nonzero.
int fib_validate_source(sk_buff *skb, u32 src, u32 dst, u8 tos, int oif, net_device *dev, in_device *idev, u32 *itag)
{
    (void)skb;
    (void)idev;
    if (itag)
        *itag = 0;
    bool on_link;
    int err = fib_validate_source_res(dev_net(dev), src, dst, tos, oif, dev, &on_link);
    return err < 0 ? err : on_link;
}

// ---- identifiers and peers ----

namespace {
// Must remain a power of two, because the bucket is chosen by masking the hash.
constexpr u32 kIdents = 2048;
u32 ip_idents[kIdents];
u32 ip_tstamps[kIdents];
siphash_key_t ident_key;
bool ident_key_set;
bool idents_seeded;
} // namespace

// Reserves segs consecutive identifiers and returns the first. With a counter of 1000, a delta of
// 7 and 3 segments, it stores 1010 and returns 1007, covering 1007 to 1009.
u32 ip_idents_reserve(u32 hash, int segs)
{
    if (!idents_seeded) {
        get_random_bytes(ip_idents, sizeof ip_idents);
        idents_seeded = true;
    }
    u32 bucket = hash & (kIdents - 1);
    u32 now = (u32)jiffies;
    u32 old = __atomic_load_n(&ip_tstamps[bucket], __ATOMIC_RELAXED);
    // After idle ticks the counter skips a random amount below the elapsed time, hiding how many
    // packets were sent to others in the bucket. The exchange lets one processor add it per tick.
    // Scaling by the high 32 bits avoids a division: a random 2^31 with 100 ticks gives 50.
    u32 delta = 0;
    if (old != now && __atomic_compare_exchange_n(&ip_tstamps[bucket], &old, now, false, __ATOMIC_RELAXED,
                                                  __ATOMIC_RELAXED))
        delta = (u32)(((u64)get_random_u32() * (u64)(now - old)) >> 32);
    return __atomic_add_fetch(&ip_idents[bucket], (u32)segs + delta, __ATOMIC_RELAXED) - (u32)segs;
}

void __ip_select_ident(net *n, iphdr *iph, int segs)
{
    (void)n;
    if (!ident_key_set) {
        get_random_bytes(&ident_key, sizeof ident_key);
        ident_key_set = true;
    }
    // Keyed with a random secret, so the bucket shared by a given address pair and protocol cannot
    // be worked out from outside.
    u32 hash = (u32)siphash_3u32(iph->daddr, iph->saddr, iph->protocol, &ident_key);
    u32 id = ip_idents_reserve(hash, segs);
    // Only the low 16 bits fit in the header, so identifiers repeat after 65536 in a bucket.
    iph->id = cpu_to_be16((u16)id);
}

// May return nullptr, as when the name space has no tables; the callers here then work without
// rate limits. A returned record must be given back with inet_putpeer.
inet_peer *inet_getpeer_v4(net *n, u32 saddr, int create)
{
    netns_fib *f = net_fib(n);
    return f ? inet_getpeer(&f->peers, saddr, 0, create) : nullptr;
}

u32 inet_peer_next_rid(inet_peer *peer) { return __atomic_add_fetch(&peer->rid, 1, __ATOMIC_RELAXED); }

namespace {

// Prints just the column header, padded to 127 characters plus the newline, so that readers of the
// old table format still find a valid, empty table.
int rt_cache_show(seq_file *m, void *)
{
    char head[160];
    KAVRO_PRINTFN(snprintf)(head, sizeof head, "%s",
                            "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS"
                            "\tHHRef\tHHUptod\tSpecDst");
    seq_printf(m, "%-127s\n", head);
    return 0;
}

int rt_cache_stat_show(seq_file *m, void *)
{
    seq_puts(m, "entries  in_hit   in_slow_tot in_slow_mc in_no_route in_brd   in_martian_dst in_martian_src out_hit  "
                "out_slow_tot out_slow_mc gc_total gc_ignored gc_goal_miss gc_dst_overflow in_hlist_search "
                "out_hlist_search\n");
    // One line per processor; the counters are kept once for all of them.
    unsigned int entries = (unsigned int)__atomic_load_n(&rt_entries, __ATOMIC_RELAXED);
    const rt_cache_stat_counters &s = rt_cache_stat;
    for (unsigned int cpu = 0; cpu < (mm_num_online_cpus() ? mm_num_online_cpus() : 1u); cpu++) {
        // The shared counters appear in the first row and zeros in the rest, so a reader that sums
        // the rows gets correct totals. The entry count is repeated in each row and must not be
        // summed.
        bool first = cpu == 0;
        seq_printf(m,
                   "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
                   entries, 0u, first ? (unsigned)s.in_slow_tot : 0u, first ? (unsigned)s.in_slow_mc : 0u,
                   first ? (unsigned)s.in_no_route : 0u, first ? (unsigned)s.in_brd : 0u,
                   first ? (unsigned)s.in_martian_dst : 0u, first ? (unsigned)s.in_martian_src : 0u, 0u,
                   first ? (unsigned)s.out_slow_tot : 0u, first ? (unsigned)s.out_slow_mc : 0u, 0u, 0u, 0u, 0u, 0u, 0u);
    }
    return 0;
}

} // namespace

// ---- net.ipv4.route ----

namespace {

int ip_rt_gc_thresh = -1;
int ip_rt_max_size = 2147483647;
// One variable behind two sysctls. With HZ at 1000 the default 500 jiffies reads as 500 in
// gc_min_interval_ms but as 0 in gc_min_interval, because whole seconds are rounded down.
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_gc_elasticity = 8;
// Lower bound for writes to min_pmtu, passed through the table; 68 is the smallest MTU IPv4
// allows.
const int kMinPmtuFloor = 68;

// Seconds (or milliseconds) shown, jiffies kept.
int route_jiffies(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos, int unit)
{
    int *store = (int *)t->data;
    int val = (int)((long long)__atomic_load_n(store, __ATOMIC_RELAXED) * unit / HZ);
    ctl_table copy = *t;
    copy.data = &val;
    copy.maxlen = sizeof val;
    copy.extra1 = SYSCTL_ZERO;
    copy.extra2 = nullptr;
    int err = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    // Rounds up so that a small nonzero setting does not become 0 jiffies. With HZ at 100, writing
    // 15 ms gives (1500 + 999) / 1000 = 2 jiffies, which reads back as 20.
    long long j = ((long long)val * HZ + unit - 1) / unit;
    if (j > 0x7fffffffll)
        return -EINVAL;
    __atomic_store_n(store, (int)j, __ATOMIC_RELAXED);
    return 0;
}
int route_secs(const ctl_table *t, int w, char *b, size_t *l, loff_t_k *p) { return route_jiffies(t, w, b, l, p, 1); }
int route_msecs(const ctl_table *t, int w, char *b, size_t *l, loff_t_k *p) { return route_jiffies(t, w, b, l, p, 1000); }

// min_pmtu and mtu_expires of the caller's name space.
int route_min_pmtu(const ctl_table *t, int w, char *b, size_t *l, loff_t_k *p)
{
    netns_fib *f = net_fib(sysctl_net(t));
    return f ? net_sysctl_handle(t, &f->min_pmtu, proc_dointvec_minmax, w, b, l, p) : -ENOENT;
}
int route_mtu_expires(const ctl_table *t, int w, char *b, size_t *l, loff_t_k *p)
{
    netns_fib *f = net_fib(sysctl_net(t));
    return f ? net_sysctl_handle(t, &f->mtu_expires, route_secs, w, b, l, p) : -ENOENT;
}

// Any write makes every route handed out obsolete.
int route_flush(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    (void)buffer;
    // There is nothing to read. On a write the content is ignored and the whole length is reported
    // as consumed.
    if (!write)
        return -EINVAL;
    // The routes of the writer's name space.
    rt_cache_flush(sysctl_net(t));
    *ppos += (loff_t_k)*lenp;
    return 0;
}

// Entries with a null data pointer depend on their own handlers to find the value. The empty entry
// at the end terminates the table.
ctl_table route_table[] = {
    {"gc_thresh", &ip_rt_gc_thresh, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_size", &ip_rt_max_size, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval", &ip_rt_gc_min_interval, sizeof(int), 0644, nullptr, route_secs, nullptr, nullptr, nullptr},
    {"gc_min_interval_ms", &ip_rt_gc_min_interval, sizeof(int), 0644, nullptr, route_msecs, nullptr, nullptr,
     nullptr},
    {"gc_timeout", &ip_rt_gc_timeout, sizeof(int), 0644, nullptr, route_secs, nullptr, nullptr, nullptr},
    {"gc_interval", &ip_rt_gc_interval, sizeof(int), 0644, nullptr, route_secs, nullptr, nullptr, nullptr},
    {"redirect_load", &ip_rt_redirect.redirect_load, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"redirect_number", &ip_rt_redirect.redirect_number, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"redirect_silence", &ip_rt_redirect.redirect_silence, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"error_cost", &ip_rt_error_cost, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"error_burst", &ip_rt_error_burst, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_elasticity", &ip_rt_gc_elasticity, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"min_adv_mss", &ip_rt_min_advmss, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"flush", nullptr, sizeof(int), 0200, nullptr, route_flush, nullptr, nullptr, nullptr},
    {"min_pmtu", nullptr, sizeof(int), 0644, nullptr, route_min_pmtu, nullptr, (void *)&kMinPmtuFloor,
     nullptr},
    {"mtu_expires", nullptr, sizeof(int), 0644, nullptr, route_mtu_expires, nullptr, nullptr, nullptr},
    {},
};

} // namespace

void route_dst_start(void)
{
    // Lets changes to the fib tables invalidate the routes built from them through the same
    // generation id.
    fib_cache_flush_hook = rt_cache_flush;
    register_sysctl("net/ipv4/route", route_table);
    // One percent of memory in peer records.
    inet_peer_set_threshold(totalram_pages() * PAGE_SIZE);
    // The first failure skips the remaining entries. It is only logged, since routing does not
    // depend on these files.
    if (!proc_create_single_data("net/rt_cache", 0444, nullptr, rt_cache_show, nullptr) ||
        !proc_mkdir("net/stat", nullptr) ||
        !proc_create_single_data("net/stat/rt_cache", 0444, nullptr, rt_cache_stat_show, nullptr))
        printk(KERN_ERR "IPv4: Unable to create route proc files\n");
}
