// Per-destination TCP metrics: what connections learned about a peer
// (RTT, variance, threshold, window, reordering, Fast Open data), kept in
// one hash table for all namespaces.
#pragma once

#include <kavro/net/tcp.h>
#include <kavro/types.h>

enum tcp_metric_index {
    TCP_METRIC_RTT,    // eighths of a microsecond
    TCP_METRIC_RTTVAR, // eighths of a microsecond
    TCP_METRIC_SSTHRESH,
    TCP_METRIC_CWND,
    TCP_METRIC_REORDERING,
    TCP_METRIC_MAX_KERNEL
};
#define TCP_METRIC_MAX 5

struct tcpm_addr {
    u8 addr[16];
    u16 family;
};

struct tcp_fastopen_metrics {
    u16 mss;
    u16 syn_loss : 10, try_exp : 2;
    unsigned long last_syn_loss;
    tcp_fastopen_cookie cookie;
};

struct tcp_metrics_block {
    tcp_metrics_block *tcpm_next;
    net *tcpm_net;
    tcpm_addr tcpm_saddr;
    tcpm_addr tcpm_daddr;
    unsigned long tcpm_stamp;
    u32 tcpm_lock;
    u32 tcpm_vals[TCP_METRIC_MAX_KERNEL];
    tcp_fastopen_metrics tcpm_fastopen;
};

// What a route says about its destination (metrics in milliseconds for the
// RTTs, with their lock bits, and the locked minimum RTO).
struct tcp_metrics_route {
    u32 rtt_ms;
    u32 rttvar_ms;
    u32 ssthresh;
    u32 cwnd;
    u32 reordering;
    u32 locks; // bit i: metric i locked
    u32 rto_min_ms;
    bool rto_min_locked;
};

// The hash table: 2^log chains; tcpmhash_entries= overrides the size.
int tcp_metrics_hash_log(unsigned long ram_pages, const char *boot_entries);
int tcp_metrics_init(unsigned int log);
void tcp_metrics_flush_all(void);
u32 tcp_metrics_hash(const net *n, const tcpm_addr *daddr, unsigned int log);

tcp_metrics_block *tcp_get_metrics_v4(net *n, u32 saddr, u32 daddr, const tcp_metrics_route *rt, bool create);
// Connection end and start, for a socket and its route (null: none).
void tcp_update_metrics_route(struct sock *sk, const tcp_metrics_route *rt);
void tcp_init_metrics_route(struct sock *sk, const tcp_metrics_route *rt);
// The metrics of a route entry (RTT and variance in ms, the locks by the
// cache's indices).
struct dst_entry;
void tcp_metrics_route_of_dst(const dst_entry *dst, tcp_metrics_route *rt);
bool tcp_peer_is_proven(net *n, u32 saddr, u32 daddr);
void tcp_init_metrics(struct sock *sk);
void tcp_update_metrics(struct sock *sk);
// Settings the metrics code reads.
extern int sysctl_tcp_no_metrics_save;
extern int sysctl_tcp_no_ssthresh_metrics_save;

// The values nest of a netlink reply: (attribute, value) pairs in order.
struct tcp_metrics_attr {
    u16 type;
    u32 value;
};
unsigned int tcp_metrics_fill_vals(const tcp_metrics_block *tm, tcp_metrics_attr *out, unsigned int max);
// DEL: without an address every entry of the namespace; with one, every
// entry of that destination (and source when given); -ESRCH when none.
int tcp_metrics_del_v4(net *n, const u32 *daddr, const u32 *saddr);
int tcp_metrics_count(net *n);

// The generic netlink attributes.
enum {
    TCP_METRICS_ATTR_UNSPEC,
    TCP_METRICS_ATTR_ADDR_IPV4,
    TCP_METRICS_ATTR_ADDR_IPV6,
    TCP_METRICS_ATTR_AGE,
    TCP_METRICS_ATTR_TW_TSVAL,
    TCP_METRICS_ATTR_TW_TS_STAMP,
    TCP_METRICS_ATTR_VALS,
    TCP_METRICS_ATTR_FOPEN_MSS,
    TCP_METRICS_ATTR_FOPEN_SYN_DROPS,
    TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
    TCP_METRICS_ATTR_FOPEN_COOKIE,
    TCP_METRICS_ATTR_SADDR_IPV4,
    TCP_METRICS_ATTR_SADDR_IPV6,
    TCP_METRICS_ATTR_PAD,
};
// Inside the values nest.
enum {
    TCP_METRIC_ATTR_RTT_MS = 1,
    TCP_METRIC_ATTR_RTTVAR_MS = 2,
    TCP_METRIC_ATTR_SSTHRESH = 3,
    TCP_METRIC_ATTR_CWND = 4,
    TCP_METRIC_ATTR_REORDERING = 5,
    TCP_METRIC_ATTR_RTT_US = 6,
    TCP_METRIC_ATTR_RTTVAR_US = 7,
};

const tcp_metrics_block *tcp_metrics_find_v4(net *n, u32 daddr, const u32 *saddr);
void tcp_metrics_for_each(net *n, void (*fn)(const tcp_metrics_block *tm, void *arg), void *arg);

// The generic netlink family.
struct nlattr;
int tcp_metrics_fill_info(sk_buff *msg, const tcp_metrics_block *tm);
int tcp_metrics_nl_addrs(nlattr **attrs, u32 *daddr, u32 *saddr, bool *have_saddr);
// GET with an address: the reply message, or null with *err.
sk_buff *tcp_metrics_nl_get_reply(net *n, nlattr **attrs, u32 portid, u32 seq, int *err);
int tcp_metrics_nl_del(net *n, nlattr **attrs);
void tcp_metrics_nl_init(void);
