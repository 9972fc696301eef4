// The IPv4 state of a network name space: the net.ipv4 settings (times
// in jiffies), the "all" and "default" interface settings, the counter
// tables, the fragment directory and the local port range.
#pragma once

#include <kavro/inetdevice.h>
#include <kavro/net/snmp.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct net;
struct ctl_table_header;
struct fqdir;
struct sock;

struct netns_ipv4 {
    net *owner;
    ipv4_devconf *devconf_all;
    ipv4_devconf *devconf_dflt;
    netns_mib mib;
    fqdir *frags; // IPv4 fragment queues
    // Per-CPU-like control sockets of ICMP and TCP (set by their owners).
    sock *icmp_sk;
    sock *tcp_sk;

    // ip_local_port_range, under its lock; the parity warning is given once.
    spinlock_t ip_local_ports_lock;
    int ip_local_ports[2];
    bool ip_local_ports_warned;
    // ip_local_reserved_ports: a bitmap of 65536 bits.
    unsigned long *sysctl_local_reserved_ports;
    // ping_group_range: low and high group (an inverted range: nobody).
    spinlock_t ping_group_range_lock;
    u32 ping_group_range[2];
    // Fragments.
    long sysctl_ipfrag_high_thresh;
    long sysctl_ipfrag_low_thresh;
    int sysctl_ipfrag_time; // jiffies
    int sysctl_ipfrag_max_dist;

    int sysctl_tcp_max_orphans;
    int sysctl_inet_peer_threshold;
    int sysctl_inet_peer_minttl; // jiffies
    int sysctl_inet_peer_maxttl; // jiffies
    long sysctl_tcp_mem[3];
    int sysctl_tcp_low_latency;
    int sysctl_icmp_msgs_per_sec;
    int sysctl_icmp_msgs_burst;
    long sysctl_udp_mem[3];
    unsigned int sysctl_fib_sync_mem;
    int sysctl_tcp_rx_skb_cache;
    int sysctl_tcp_tx_skb_cache;
    int sysctl_icmp_echo_ignore_all;
    int sysctl_icmp_echo_enable_probe;
    int sysctl_icmp_echo_ignore_broadcasts;
    int sysctl_icmp_ignore_bogus_error_responses;
    int sysctl_icmp_errors_use_inbound_ifaddr;
    int sysctl_icmp_ratelimit; // jiffies
    int sysctl_icmp_ratemask;
    int sysctl_raw_l3mdev_accept;
    int sysctl_tcp_ecn;
    int sysctl_tcp_ecn_fallback;
    int sysctl_ip_dynaddr;
    int sysctl_ip_early_demux;
    int sysctl_udp_early_demux;
    int sysctl_tcp_early_demux;
    int sysctl_nexthop_compat_mode;
    int sysctl_ip_default_ttl;
    int sysctl_ip_no_pmtu_disc;
    int sysctl_ip_forward_use_pmtu;
    int sysctl_ip_fwd_update_priority;
    int sysctl_ip_nonlocal_bind;
    int sysctl_ip_autobind_reuse;
    int sysctl_fwmark_reflect;
    int sysctl_tcp_fwmark_accept;
    int sysctl_tcp_l3mdev_accept;
    int sysctl_tcp_mtu_probing;
    int sysctl_tcp_base_mss;
    int sysctl_tcp_min_snd_mss;
    int sysctl_tcp_mtu_probe_floor;
    int sysctl_tcp_probe_threshold;
    unsigned int sysctl_tcp_probe_interval; // seconds
    int sysctl_igmp_link_local_mcast_reports;
    int sysctl_igmp_max_memberships;
    int sysctl_igmp_max_msf;
    int sysctl_igmp_qrv;
    char sysctl_tcp_congestion_control[16];
    char sysctl_tcp_allowed_congestion_control[2048];
    int sysctl_tcp_keepalive_time; // jiffies
    int sysctl_tcp_keepalive_probes;
    int sysctl_tcp_keepalive_intvl; // jiffies
    int sysctl_tcp_syn_retries;
    int sysctl_tcp_synack_retries;
    int sysctl_tcp_syncookies;
    int sysctl_tcp_migrate_req;
    int sysctl_tcp_reordering;
    int sysctl_tcp_retries1;
    int sysctl_tcp_retries2;
    int sysctl_tcp_orphan_retries;
    int sysctl_tcp_fin_timeout; // jiffies
    unsigned int sysctl_tcp_notsent_lowat;
    int sysctl_tcp_tw_reuse;
    int sysctl_tcp_max_tw_buckets;
    int sysctl_tcp_max_syn_backlog;
    int sysctl_tcp_fastopen;
    u32 sysctl_tcp_fastopen_key[8]; // primary then backup, four words each
    int sysctl_tcp_fastopen_nkeys;
    int sysctl_tcp_fastopen_blackhole_timeout; // seconds
    int sysctl_fib_multipath_use_neigh;
    int sysctl_fib_multipath_hash_policy;
    int sysctl_fib_multipath_hash_fields;
    int sysctl_ip_prot_sock;
    int sysctl_udp_l3mdev_accept;
    int sysctl_tcp_sack;
    int sysctl_tcp_window_scaling;
    int sysctl_tcp_timestamps;
    int sysctl_tcp_early_retrans;
    int sysctl_tcp_recovery;
    int sysctl_tcp_thin_linear_timeouts;
    int sysctl_tcp_slow_start_after_idle;
    int sysctl_tcp_retrans_collapse;
    int sysctl_tcp_stdurg;
    int sysctl_tcp_rfc1337;
    int sysctl_tcp_abort_on_overflow;
    int sysctl_tcp_fack;
    int sysctl_tcp_max_reordering;
    int sysctl_tcp_dsack;
    int sysctl_tcp_app_win;
    int sysctl_tcp_adv_win_scale;
    int sysctl_tcp_frto;
    int sysctl_tcp_no_metrics_save;
    int sysctl_tcp_no_ssthresh_metrics_save;
    int sysctl_tcp_moderate_rcvbuf;
    int sysctl_tcp_tso_win_divisor;
    int sysctl_tcp_workaround_signed_windows;
    int sysctl_tcp_limit_output_bytes;
    int sysctl_tcp_challenge_ack_limit;
    int sysctl_tcp_min_tso_segs;
    int sysctl_tcp_min_rtt_wlen;
    int sysctl_tcp_autocorking;
    int sysctl_tcp_invalid_ratelimit; // jiffies
    int sysctl_tcp_pacing_ss_ratio;
    int sysctl_tcp_pacing_ca_ratio;
    int sysctl_tcp_wmem[3];
    int sysctl_tcp_rmem[3];
    long sysctl_tcp_comp_sack_delay_ns;
    long sysctl_tcp_comp_sack_slack_ns;
    int sysctl_tcp_comp_sack_nr;
    int sysctl_tcp_reflect_tos;
    int sysctl_udp_rmem_min;
    int sysctl_udp_wmem_min;
    int sysctl_fib_notify_on_flag_change;

    ctl_table_header *sysctl_hdr;
    ctl_table_header *conf_all_hdr;
    ctl_table_header *conf_dflt_hdr;
};

// The IPv4 state of n (null before the IPv4 start-up ran).
netns_ipv4 *net_ipv4(const net *n);
static inline int ip_default_ttl(const net *n)
{
    netns_ipv4 *v = net_ipv4(n);
    return v ? v->sysctl_ip_default_ttl : 64;
}
// Whether the name space forwards (conf/all/forwarding, ip_forward).
bool ipv4_forwarding(const net *n);
// The local port range (low, high), read consistently.
void inet_get_local_port_range(const net *n, int *low, int *high);
bool inet_is_local_reserved_port(const net *n, unsigned short port);
// Whether gid may open unprivileged ICMP echo sockets.
bool ping_group_allowed(const net *n, u32 gid);
