// Per-remote-address records: token buckets for ICMP errors and
// unreachable answers, the redirect back-off, and the fragment counter.
// Kept in a tree per name space keyed by (address, layer-3 domain).
#pragma once

#include <kavro/rbtree.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct inet_peer {
    rb_node node;
    u32 addr; // network order
    int l3mdev;
    int refcnt;
    unsigned long dtime; // last release (jiffies)
    u32 rate_tokens;
    u32 n_redirects;
    unsigned long rate_last;
    u32 rid; // fragment arrivals
};

struct inet_peer_base {
    rb_root peers;
    spinlock_t lock;
    int total;
};

// The store's size limit and the lifetime range of unused records.
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;
// The clock of the store and its limiters (jiffies; tests replace it).
extern unsigned long (*inet_peer_clock)(void);

void inet_peer_base_init(inet_peer_base *base);
// The record of addr (held), created when create is set; null otherwise
// or when memory runs out.
inet_peer *inet_getpeer(inet_peer_base *base, u32 addr, int l3mdev, int create);
void inet_putpeer(inet_peer *peer);
void inetpeer_invalidate_tree(inet_peer_base *base);
// Token bucket of timeout jiffies per event, bursts of six.
bool inet_peer_xrlim_allow(inet_peer *peer, int timeout);
// Sets the limit from the memory size (one percent in 128-byte records).
void inet_peer_set_threshold(unsigned long mem_bytes);

// The redirect back-off of a forwarded packet's source: whether to send
// one now (updates the record). *just_silenced tells that the count has
// just reached redirect_number.
struct ip_rt_redirect_params {
    int redirect_load;    // 2
    int redirect_number;  // 9
    int redirect_silence; // 2048
};
extern ip_rt_redirect_params ip_rt_redirect;
bool ip_rt_redirect_allow(inet_peer *peer, unsigned long now, bool *just_silenced);
// The unreachable answers of unroutable input: tokens of error_cost each,
// at most error_burst (100 and 500 jiffies).
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
bool ip_rt_error_allow(inet_peer *peer, unsigned long now);
