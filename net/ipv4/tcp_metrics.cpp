// Per-destination TCP metrics. RTT and its variance are kept in the
// socket estimators' unit, eighths of a microsecond, whether learned from
// a socket or refilled from a route (whose metrics are milliseconds, so
// ms x 8000); reports divide by 8 (µs) and by 8000 (ms).
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/net/dst.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/net/tcp_metrics.h>
#include <kavro/kernel.h>
#include <kavro/net_namespace.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

#include <string.h>
#include <uapi/rtnetlink.h>

#include "tcp_internal.h"

// Keeps what connections learned about a path, keyed by namespace, source and destination address,
// and seeds later connections with it. The entries hang in one chained hash table guarded by
// tcp_metrics_lock, with the bucket picked from namespace and destination alone. tcp_init_metrics
// and tcp_update_metrics turn the socket's route into a tcp_metrics_route, and tcp_get_metrics_v4
// then finds, refreshes or creates the entry to be read or updated. tcp_metrics_init must run
// first: without a table, lookups return null and nothing is stored.
#define TCP_METRICS_TIMEOUT (60 * 60 * HZ)
// A miss that has walked this many entries reuses one of them, so a chain stops growing at five.
#define TCP_METRICS_RECLAIM_DEPTH 5
#define USEC_PER_MSEC_X8 8000u

// When set, tcp_update_metrics_route stores nothing, while entries already present still seed new
// sockets.
int sysctl_tcp_no_metrics_save;
// Set by default: sockets then neither write ssthresh back to an entry nor take it from one,
// though a route's value is still copied in by tcpm_suck_dst.
int sysctl_tcp_no_ssthresh_metrics_save = 1;

namespace {

tcp_metrics_block **tcp_metrics_hash_table;
// Base-2 logarithm of the bucket count. It must always describe the current table, since hashing
// and full walks both take their bounds from it.
unsigned int tcp_metrics_log;
spinlock_t tcp_metrics_lock;

// The bits are numbered by the cache's own TCP_METRIC_ indices, not by route metric numbers. A
// locked metric is dictated by the route, so what a socket learned must not overwrite it.
bool tcp_metric_locked(const tcp_metrics_block *tm, int idx) { return tm->tcpm_lock & (1u << idx); }

void v4_addr(tcpm_addr *a, u32 addr)
{
    // Clears the bytes beyond the four used by IPv4, so the whole struct can be copied into an
    // entry with defined contents.
    memset(a, 0, sizeof *a);
    memcpy(a->addr, &addr, 4);
    a->family = 2; // AF_INET
}

bool addr_eq(const tcpm_addr *a, const tcpm_addr *b)
{
    // Only the bytes that belong to the family are compared: 4 for IPv4, 16 otherwise.
    return a->family == b->family && memcmp(a->addr, b->addr, a->family == 2 ? 4 : 16) == 0;
}

// Refill from the route; Fast Open data cleared when asked.
void tcpm_suck_dst(tcp_metrics_block *tm, const tcp_metrics_route *rt, bool fastopen_clear)
{
    // The stamp restarts the one-hour lifetime and also decides which entry of a full chain is the
    // oldest.
    tm->tcpm_stamp = jiffies;
    tcp_metrics_route none = {};
    // Without a route everything is refilled from zeros, which clears the locks as well as the
    // values.
    if (!rt)
        rt = &none;
    // Keeps bits 0 to 4, the five metrics copied below.
    tm->tcpm_lock = rt->locks & 0x1f;
    // A route RTT of 100 ms becomes 800000 eighths of a microsecond.
    tm->tcpm_vals[TCP_METRIC_RTT] = rt->rtt_ms * USEC_PER_MSEC_X8;
    tm->tcpm_vals[TCP_METRIC_RTTVAR] = rt->rttvar_ms * USEC_PER_MSEC_X8;
    tm->tcpm_vals[TCP_METRIC_SSTHRESH] = rt->ssthresh;
    tm->tcpm_vals[TCP_METRIC_CWND] = rt->cwnd;
    tm->tcpm_vals[TCP_METRIC_REORDERING] = rt->reordering;
    if (fastopen_clear) {
        tm->tcpm_fastopen.mss = 0;
        tm->tcpm_fastopen.syn_loss = 0;
        tm->tcpm_fastopen.try_exp = 0;
        tm->tcpm_fastopen.cookie.exp = false;
        tm->tcpm_fastopen.cookie.len = 0;
    }
}

tcp_metrics_block *lookup_locked(net *n, const tcpm_addr *s, const tcpm_addr *d, unsigned int hash, int *depth)
{
    *depth = 0;
    // On a miss the walk reaches the end, so depth is then the full chain length, which
    // tcp_get_metrics_v4 compares with the reclaim limit. On a hit it is only the number of
    // entries passed.
    for (tcp_metrics_block *tm = tcp_metrics_hash_table[hash]; tm; tm = tm->tcpm_next) {
        if (addr_eq(&tm->tcpm_saddr, s) && addr_eq(&tm->tcpm_daddr, d) && tm->tcpm_net == n)
            return tm;
        (*depth)++;
    }
    return nullptr;
}

} // namespace

// Chooses the table size as a power of two. A non-empty boot string wins over the memory size:
// "1000" gives 10, that is 1024 buckets.
int tcp_metrics_hash_log(unsigned long ram_pages, const char *boot_entries)
{
    if (boot_entries && *boot_entries) {
        unsigned long v = 0;
        // Parsing stops at the first character that is not a digit, so "8k" counts as 8 and gives
        // 3. A string without leading digits leaves v at 0 and gives a single bucket.
        for (const char *p = boot_entries; *p >= '0' && *p <= '9'; p++)
            v = v * 10 + (unsigned long)(*p - '0');
        // The next power of two at or above the value.
        int log = 0;
        // The limit of 30 ends the loop for very large values and keeps the shift in range.
        while ((1ul << log) < v && log < 30)
            log++;
        return log;
    }
    // 16384 buckets from 131072 pages of memory upward, 8192 below that.
    return ram_pages >= 128 * 1024 ? 14 : 13;
}

int tcp_metrics_init(unsigned int log)
{
    // Has to come before the table and its log are replaced, because the flush walks the old table
    // with the old log.
    tcp_metrics_flush_all();
    kfree(tcp_metrics_hash_table);
    tcp_metrics_hash_table = (tcp_metrics_block **)kzalloc(sizeof(void *) << log, GFP_KERNEL);
    if (!tcp_metrics_hash_table) {
        panic("Could not allocate the tcp_metrics hash table\n");
        return -ENOMEM;
    }
    // Set only once the new table exists. After a failed allocation the table pointer is null, and
    // the walkers test that before they use the log.
    tcp_metrics_log = log;
    return 0;
}

// The source address is left out on purpose of the key, so tcp_metrics_find_v4 can search for a
// destination with any source in a single chain. The log passed in must be that of the table being
// indexed.
u32 tcp_metrics_hash(const net *n, const tcpm_addr *daddr, unsigned int log)
{
    u32 h;
    if (daddr->family == 2) {
        memcpy(&h, daddr->addr, 4);
    } else {
        u32 w[4];
        memcpy(w, daddr->addr, 16);
        // Folds the sixteen address bytes into one word, so each of them affects the bucket.
        h = w[0] ^ w[1] ^ w[2] ^ w[3];
    }
    // Mixes in the namespace id, so the same destination in two namespaces usually lands in
    // different buckets.
    h ^= n ? n->id * 0x9e3779b9u : 0;
    // A one-bucket table needs its own case, as shifting a 32-bit value by 32 is undefined.
    if (!log)
        return 0;
    // The multiplication pushes the mixing into the high bits, so the top log bits are taken. With
    // log 13 the shift is 19 and the result lies in 0 to 8191.
    return (h * 0x61C88647u) >> (32 - log);
}

void tcp_metrics_flush_all(void)
{
    if (!tcp_metrics_hash_table)
        return;
    spin_lock(&tcp_metrics_lock);
    for (unsigned long i = 0; i < (1ul << tcp_metrics_log); i++) {
        tcp_metrics_block *tm = tcp_metrics_hash_table[i];
        tcp_metrics_hash_table[i] = nullptr;
        while (tm) {
            // The successor must be read before the block that holds it is freed.
            tcp_metrics_block *next = tm->tcpm_next;
            kfree(tm);
            tm = next;
        }
    }
    spin_unlock(&tcp_metrics_lock);
}

// Finds the entry for an address pair, or makes one when create is set. Returns null when there is
// no table, on a miss without create, and when the allocation fails. The entry still belongs to
// the table, so callers must not free it.
tcp_metrics_block *tcp_get_metrics_v4(net *n, u32 saddr, u32 daddr, const tcp_metrics_route *rt, bool create)
{
    if (!tcp_metrics_hash_table)
        return nullptr;
    tcpm_addr s, d;
    v4_addr(&s, saddr);
    v4_addr(&d, daddr);
    unsigned int hash = tcp_metrics_hash(n, &d, tcp_metrics_log);
    spin_lock(&tcp_metrics_lock);
    int depth;
    tcp_metrics_block *tm = lookup_locked(n, &s, &d, hash, &depth);
    bool reclaim = !tm && depth >= TCP_METRICS_RECLAIM_DEPTH;
    if (tm) {
        // An hour old: refresh from the route, Fast Open data kept.
        if (time_after(jiffies, tm->tcpm_stamp + TCP_METRICS_TIMEOUT))
            tcpm_suck_dst(tm, rt, false);
    } else if (create) {
        // The new key hashes to this same bucket, so a reused block stays linked where it is and
        // only its key and values change. Stamps are compared by signed difference, which keeps
        // their order when jiffies wraps.
        if (reclaim) {
            // The chain is full: the oldest entry is reused.
            tcp_metrics_block *oldest = tcp_metrics_hash_table[hash];
            for (tcp_metrics_block *p = oldest->tcpm_next; p; p = p->tcpm_next)
                if ((long)(p->tcpm_stamp - oldest->tcpm_stamp) < 0)
                    oldest = p;
            tm = oldest;
        } else {
            // GFP_ATOMIC because the spinlock is held and the allocation must not sleep.
            tm = (tcp_metrics_block *)kzalloc(sizeof *tm, GFP_ATOMIC);
            if (tm) {
                tm->tcpm_next = tcp_metrics_hash_table[hash];
                tcp_metrics_hash_table[hash] = tm;
            }
        }
        if (tm) {
            tm->tcpm_net = n;
            tm->tcpm_saddr = s;
            tm->tcpm_daddr = d;
            // A new or reused entry also drops its Fast Open data, which would otherwise belong to
            // the previous address pair.
            tcpm_suck_dst(tm, rt, true);
        }
    }
    spin_unlock(&tcp_metrics_lock);
    return tm;
}

bool tcp_peer_is_proven(net *n, u32 saddr, u32 daddr)
{
    // Passes no route and no create, so asking never adds an entry. An entry over an hour old is
    // refilled with zeros by this lookup and then reads as unproven.
    tcp_metrics_block *tm = tcp_get_metrics_v4(n, saddr, daddr, nullptr, false);
    return tm && tm->tcpm_vals[TCP_METRIC_RTT];
}

// Folds the socket's estimates into the entry for its address pair. Each metric is skipped if the
// route locks it, and the congestion state decides how ssthresh, cwnd and reordering are merged.
void tcp_update_metrics_route(struct sock *sk, const tcp_metrics_route *rt)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    net *n = sk->sk_net;
    if (sysctl_tcp_no_metrics_save || !rt)
        return;
    tcp_metrics_block *tm;
    // Looks up without creating: there is no usable sample to store, so only an existing entry is
    // changed.
    if (inet_csk(sk)->icsk_backoff || !tp->srtt_us) {
        // A connection that backed off says nothing good about the RTT.
        tm = tcp_get_metrics_v4(n, inet->inet_saddr, inet->inet_daddr, rt, false);
        if (tm && !tcp_metric_locked(tm, TCP_METRIC_RTT))
            tm->tcpm_vals[TCP_METRIC_RTT] = 0;
        return;
    }
    tm = tcp_get_metrics_v4(n, inet->inet_saddr, inet->inet_daddr, rt, true);
    if (!tm)
        return;
    u32 rtt = tm->tcpm_vals[TCP_METRIC_RTT];
    // Positive when the stored RTT is above the socket's. A higher or equal sample replaces the
    // stored value at once, a lower one pulls it down by an eighth of the gap: stored 80000 and
    // measured 40000 give m = 40000 and a new value of 75000.
    long m = (long)rtt - (long)tp->srtt_us;
    if (!tcp_metric_locked(tm, TCP_METRIC_RTT)) {
        if (m <= 0)
            rtt = tp->srtt_us;
        else
            rtt -= (u32)(m >> 3);
        tm->tcpm_vals[TCP_METRIC_RTT] = rtt;
    }
    // m still holds the gap to the RTT as it was before the update above. Half of its size, or
    // mdev_us if larger, is the new deviation. It replaces a smaller stored value and moves a
    // larger one a quarter of the way: 20000 against 40000 gives 35000.
    if (!tcp_metric_locked(tm, TCP_METRIC_RTTVAR)) {
        if (m < 0)
            m = -m;
        m >>= 1;
        if (m < (long)tp->mdev_us)
            m = (long)tp->mdev_us;
        u32 var = tm->tcpm_vals[TCP_METRIC_RTTVAR];
        if ((u32)m >= var)
            var = (u32)m;
        else
            var -= (var - (u32)m) >> 2;
        tm->tcpm_vals[TCP_METRIC_RTTVAR] = var;
    }
    u32 *v = tm->tcpm_vals;
    if (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH) {
        // Still in the first slow start.
        if (!sysctl_tcp_no_ssthresh_metrics_save && !tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            // Only a value already present is raised: 10 with a window of 40 becomes 20, while 0
            // stays 0.
            if (v[TCP_METRIC_SSTHRESH] && v[TCP_METRIC_SSTHRESH] < (tp->snd_cwnd >> 1))
                v[TCP_METRIC_SSTHRESH] = tp->snd_cwnd >> 1;
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND) && v[TCP_METRIC_CWND] < tp->snd_cwnd)
            v[TCP_METRIC_CWND] = tp->snd_cwnd;
    } else if (!tcp_in_slow_start(tp) && inet_csk(sk)->icsk_ca_state == TCP_CA_Open) {
        if (!sysctl_tcp_no_ssthresh_metrics_save && !tcp_metric_locked(tm, TCP_METRIC_SSTHRESH))
            v[TCP_METRIC_SSTHRESH] = tcp_max(tp->snd_cwnd >> 1, tp->snd_ssthresh);
        // Past slow start and with no loss being handled the window is trusted, so the stored one
        // moves halfway to it: 10 and 30 give 20.
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
            v[TCP_METRIC_CWND] = (v[TCP_METRIC_CWND] + tp->snd_cwnd) >> 1;
    } else {
        // In the remaining states the current window may be reduced, so ssthresh is averaged in
        // instead.
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
            v[TCP_METRIC_CWND] = (v[TCP_METRIC_CWND] + tp->snd_ssthresh) >> 1;
        if (!sysctl_tcp_no_ssthresh_metrics_save && !tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            if (v[TCP_METRIC_SSTHRESH] && v[TCP_METRIC_SSTHRESH] < tp->snd_ssthresh)
                v[TCP_METRIC_SSTHRESH] = tp->snd_ssthresh;
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_REORDERING)) {
            // A value equal to the namespace's default says nothing about this path and is not
            // recorded.
            if (v[TCP_METRIC_REORDERING] < tp->reordering &&
                tp->reordering != (u32)tcp_settings(n)->sysctl_tcp_reordering)
                v[TCP_METRIC_REORDERING] = tp->reordering;
        }
    }
    // Learning counts as a refresh, so an entry in use is not refilled from the route an hour
    // after its creation.
    tm->tcpm_stamp = jiffies;
}

// Seeds a socket's ssthresh, reordering and retransmission timeout from the cache. With no route
// or no entry it leaves ssthresh infinite and falls through to the default timeout.
void tcp_init_metrics_route(struct sock *sk, const tcp_metrics_route *rt)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    inet_sock *inet = inet_sk(sk);
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tcp_metrics_block *tm = rt ? tcp_get_metrics_v4(sk->sk_net, inet->inet_saddr, inet->inet_daddr, rt, true) : nullptr;
    if (tm) {
        // A cached window is only applied as a ceiling, and only if the route locks it. It must be
        // set before ssthresh, which is cut to the clamp below.
        if (tcp_metric_locked(tm, TCP_METRIC_CWND))
            tp->snd_cwnd_clamp = tm->tcpm_vals[TCP_METRIC_CWND];
        u32 val = sysctl_tcp_no_ssthresh_metrics_save ? 0 : tm->tcpm_vals[TCP_METRIC_SSTHRESH];
        if (val) {
            tp->snd_ssthresh = val;
            if (tp->snd_ssthresh > tp->snd_cwnd_clamp)
                tp->snd_ssthresh = tp->snd_cwnd_clamp;
        }
        if (tm->tcpm_vals[TCP_METRIC_REORDERING])
            tp->reordering = tm->tcpm_vals[TCP_METRIC_REORDERING];
        u32 crtt = tm->tcpm_vals[TCP_METRIC_RTT];
        // The cached RTT is used only if it exceeds the socket's own estimate, so an unset 0 never
        // qualifies.
        if (crtt > tp->srtt_us) {
            // Eighths of a microsecond to jiffies: / 80000 at 100 Hz.
            crtt /= 8 * (1000000 / HZ);
            u32 rto_min = rt->rto_min_locked ? (u32)msecs_to_jiffies(rt->rto_min_ms) : icsk->icsk_rto_min;
            // At 100 Hz a cached 800000 is 10 jiffies, and with a minimum of 20 the timeout
            // becomes 10 + 20 = 30. An RTT below one jiffy divides to 0 and leaves just the
            // minimum.
            icsk->icsk_rto = crtt + tcp_max(2 * crtt, rto_min);
            return;
        }
    }
    if (!tp->srtt_us) {
        // No sample at all: the conservative 3 s of RFC 6298.
        tp->rttvar_us = tp->mdev_us = tp->mdev_max_us = jiffies_to_usecs(3 * HZ);
        icsk->icsk_rto = 3 * HZ;
    }
}

void tcp_metrics_route_of_dst(const dst_entry *dst, tcp_metrics_route *rt)
{
    *rt = {};
    rt->rtt_ms = dst_metric(dst, RTAX_RTT);
    rt->rttvar_ms = dst_metric(dst, RTAX_RTTVAR);
    rt->ssthresh = dst_metric(dst, RTAX_SSTHRESH);
    rt->cwnd = dst_metric(dst, RTAX_CWND);
    rt->reordering = dst_metric(dst, RTAX_REORDERING);
    // The route locks its metrics by their route numbers, the cache by its
    // own indices.
    static const int rtax[TCP_METRIC_MAX_KERNEL] = {RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND,
                                                    RTAX_REORDERING};
    for (int i = 0; i < TCP_METRIC_MAX_KERNEL; i++)
        if (dst_metric_locked(dst, rtax[i]))
            rt->locks |= 1u << i;
    rt->rto_min_ms = dst_metric(dst, RTAX_RTO_MIN);
    rt->rto_min_locked = dst_metric_locked(dst, RTAX_RTO_MIN);
}

// The socket's own route: a connection without one (it never sent)
// neither learns from the cache nor teaches it.
void tcp_init_metrics(struct sock *sk)
{
    const dst_entry *dst = __sk_dst_get(sk);
    if (!dst)
        return;
    tcp_metrics_route rt;
    tcp_metrics_route_of_dst(dst, &rt);
    tcp_init_metrics_route(sk, &rt);
}

void tcp_update_metrics(struct sock *sk)
{
    const dst_entry *dst = __sk_dst_get(sk);
    if (!dst)
        return;
    tcp_metrics_route rt;
    tcp_metrics_route_of_dst(dst, &rt);
    tcp_update_metrics_route(sk, &rt);
}

// Lists the non-zero metrics as attributes and returns how many there are. The count keeps rising
// past max although nothing more is written, so a result above max means the list was cut short.
unsigned int tcp_metrics_fill_vals(const tcp_metrics_block *tm, tcp_metrics_attr *out, unsigned int max)
{
    unsigned int n = 0;
    auto put = [&](u16 type, u32 value) {
        if (n < max)
            out[n] = {type, value};
        n++;
    };
    for (int i = 0; i < TCP_METRIC_MAX_KERNEL; i++) {
        u32 val = tm->tcpm_vals[i];
        if (!val)
            continue;
        if (i == TCP_METRIC_RTT) {
            put(TCP_METRIC_ATTR_RTT_US, val >> 3);
            u32 ms = val / USEC_PER_MSEC_X8;
            // A non-zero value under a millisecond is reported as 1, so it is not mistaken for
            // unset: 4000 gives 500 µs and 1 ms.
            put(TCP_METRIC_ATTR_RTT_MS, ms ? ms : 1);
        } else if (i == TCP_METRIC_RTTVAR) {
            put(TCP_METRIC_ATTR_RTTVAR_US, val >> 3);
            u32 ms = val / USEC_PER_MSEC_X8;
            put(TCP_METRIC_ATTR_RTTVAR_MS, ms ? ms : 1);
        } else {
            // Attribute types start at 1, one above the cache index.
            put((u16)(i + 1), val);
        }
    }
    return n;
}

// Deletes the namespace's entries that match the given addresses, where a null address matches
// everything. Finding nothing is an error only if a destination was named.
int tcp_metrics_del_v4(net *n, const u32 *daddr, const u32 *saddr)
{
    if (!tcp_metrics_hash_table)
        return daddr ? -ESRCH : 0;
    int found = 0;
    spin_lock(&tcp_metrics_lock);
    tcpm_addr d, s;
    if (daddr)
        v4_addr(&d, *daddr);
    if (saddr)
        v4_addr(&s, *saddr);
    for (unsigned long i = 0; i < (1ul << tcp_metrics_log); i++) {
        // pp points at the link that leads to the current entry, so the head of a chain and its
        // middle are unlinked the same way. After a removal pp stays put, as it already leads to
        // the next entry.
        for (tcp_metrics_block **pp = &tcp_metrics_hash_table[i]; *pp;) {
            tcp_metrics_block *tm = *pp;
            bool match = tm->tcpm_net == n && (!daddr || addr_eq(&tm->tcpm_daddr, &d)) &&
                         (!saddr || addr_eq(&tm->tcpm_saddr, &s));
            if (match) {
                *pp = tm->tcpm_next;
                kfree(tm);
                found++;
            } else {
                pp = &tm->tcpm_next;
            }
        }
    }
    spin_unlock(&tcp_metrics_lock);
    if (daddr && !found)
        return -ESRCH;
    return 0;
}

int tcp_metrics_count(net *n)
{
    int c = 0;
    if (!tcp_metrics_hash_table)
        return 0;
    spin_lock(&tcp_metrics_lock);
    for (unsigned long i = 0; i < (1ul << tcp_metrics_log); i++)
        for (tcp_metrics_block *tm = tcp_metrics_hash_table[i]; tm; tm = tm->tcpm_next)
            c += tm->tcpm_net == n;
    spin_unlock(&tcp_metrics_lock);
    return c;
}

// With a null saddr the first entry in the chain for that destination is returned, whatever its
// source. Unlike tcp_get_metrics_v4 it neither refreshes nor creates.
const tcp_metrics_block *tcp_metrics_find_v4(net *n, u32 daddr, const u32 *saddr)
{
    if (!tcp_metrics_hash_table)
        return nullptr;
    tcpm_addr d;
    v4_addr(&d, daddr);
    unsigned int hash = tcp_metrics_hash(n, &d, tcp_metrics_log);
    spin_lock(&tcp_metrics_lock);
    const tcp_metrics_block *found = nullptr;
    for (tcp_metrics_block *tm = tcp_metrics_hash_table[hash]; tm; tm = tm->tcpm_next) {
        if (tm->tcpm_net != n || !addr_eq(&tm->tcpm_daddr, &d))
            continue;
        if (saddr) {
            tcpm_addr s;
            v4_addr(&s, *saddr);
            if (!addr_eq(&tm->tcpm_saddr, &s))
                continue;
        }
        found = tm;
        break;
    }
    spin_unlock(&tcp_metrics_lock);
    return found;
}

void tcp_metrics_for_each(net *n, void (*fn)(const tcp_metrics_block *tm, void *arg), void *arg)
{
    if (!tcp_metrics_hash_table)
        return;
    // A copy taken under the lock, so that fn may sleep.
    spin_lock(&tcp_metrics_lock);
    // Counts first to size the copy. The lock is held through both passes, so the count still fits
    // when the entries are copied.
    unsigned int count = 0;
    for (unsigned long i = 0; i < (1ul << tcp_metrics_log); i++)
        for (tcp_metrics_block *tm = tcp_metrics_hash_table[i]; tm; tm = tm->tcpm_next)
            count += tm->tcpm_net == n;
    // Allocated under the spinlock, hence GFP_ATOMIC. With no entries, or if this fails, fn is not
    // called at all.
    tcp_metrics_block *copy = count ? (tcp_metrics_block *)kmalloc(sizeof *copy * count, GFP_ATOMIC) : nullptr;
    unsigned int k = 0;
    if (copy)
        for (unsigned long i = 0; i < (1ul << tcp_metrics_log); i++)
            for (tcp_metrics_block *tm = tcp_metrics_hash_table[i]; tm && k < count; tm = tm->tcpm_next)
                if (tm->tcpm_net == n)
                    copy[k++] = *tm;
    spin_unlock(&tcp_metrics_lock);
    // fn sees snapshots that live only until the loop ends, so it must not keep the pointer or
    // follow tcpm_next.
    for (unsigned int i = 0; i < k; i++)
        fn(&copy[i], arg);
    kfree(copy);
}
