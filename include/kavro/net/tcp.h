// TCP: the segment header and its options, the connection socket, the
// protocol entries (segment in: tcp_v4_rcv; segment out: the socket's
// address-family operations), the timers and the per-namespace settings.
#pragma once

#include <kavro/byteorder.h>
#include <kavro/list.h>
#include <kavro/list_nulls.h>
#include <kavro/net/tcp_rack.h>
#include <kavro/net/tcp_seq.h>
#include <kavro/skbuff.h>
#include <kavro/sock.h>
#include <kavro/types.h>

#include <kavro/net/checksum.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>

// The TCP checksum field of a segment of len bytes (network order).
static inline u16 inet_tcp_csum(u32 saddr, u32 daddr, const void *seg, unsigned int len)
{
    return csum_tcpudp_magic(saddr, daddr, len, 6, csum_partial(seg, (int)len, 0));
}

// Connection states beyond the generic ones of sock.h.
enum {
    TCP_SYN_RECV = 3,
    TCP_FIN_WAIT1 = 4,
    TCP_FIN_WAIT2 = 5,
    TCP_TIME_WAIT = 6,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_CLOSING = 11,
    TCP_NEW_SYN_RECV = 12,
};
#define TCPF_STATE(s) (1u << (s))

struct tcphdr {
    u16 source;
    u16 dest;
    u32 seq;
    u32 ack_seq;
    u8 res1 : 4, doff : 4;
    u8 flags;
    u16 window;
    u16 check;
    u16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20, "TCP header");
static inline tcphdr *tcp_hdr(const sk_buff *skb) { return (tcphdr *)skb_transport_header(skb); }

#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

// Option kinds and lengths.
#define TCPOPT_EOL 0
#define TCPOPT_NOP 1
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_SACK 5
#define TCPOPT_TIMESTAMP 8
#define TCPOPT_MD5SIG 19
#define TCPOPT_FASTOPEN 34
#define TCPOPT_EXP 254
#define TCPOPT_FASTOPEN_MAGIC 0xF989
#define TCPOLEN_MSS 4
#define TCPOLEN_WINDOW 3
#define TCPOLEN_SACK_PERM 2
#define TCPOLEN_TIMESTAMP 10
#define TCPOLEN_SACK_BASE 2
#define TCPOLEN_SACK_PERBLOCK 8
#define TCPOLEN_MD5SIG 18
#define TCPOLEN_EXP_FASTOPEN_BASE 4
#define TCP_FASTOPEN_COOKIE_MIN 4
#define TCP_FASTOPEN_COOKIE_MAX 16
#define TCP_FASTOPEN_COOKIE_SIZE 8
#define TCP_MAX_WSCALE 14
#define TCP_NUM_SACKS 4
#define MAX_TCP_OPTION_SPACE 40
#define TCP_MSS_DEFAULT 536
#define TCP_MIN_MSS 88
#define TCP_MAX_WINDOW 65535

// Time constants (jiffies at 100 Hz).
#define TCP_RTO_MIN 20
#define TCP_RTO_MAX 12000
#define TCP_TIMEOUT_INIT 100
#define TCP_TIMEOUT_MIN 2
#define TCP_RESOURCE_PROBE_INTERVAL 50
#define TCP_TIMEWAIT_LEN 6000
#define TCP_FIN_TIMEOUT 6000
#define TCP_ATO_MIN 4
#define TCP_DELACK_MAX 20
#define TCP_KEEPALIVE_TIME 720000
#define TCP_KEEPALIVE_INTVL 7500
#define TCP_KEEPALIVE_PROBES 9
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
#define TCP_PAWS_WINDOW 1
#define TCP_BACKOFF_MAX 10
#define TCP_THIN_LINEAR_RETRIES 6
#define TCP_MAX_REORDERING 300
#define TCP_INFINITE_SSTHRESH 0x7fffffff

// Write-timer events.
#define ICSK_TIME_RETRANS 1
#define ICSK_TIME_PROBE0 3
#define ICSK_TIME_LOSS_PROBE 5
#define ICSK_TIME_REO_TIMEOUT 6
// Delayed-ACK pending bits.
#define ICSK_ACK_SCHED 1
#define ICSK_ACK_TIMER 2
#define ICSK_ACK_NOW 4

// The connection's ECN state (ecn_flags): agreed; a CWR is to go out on
// the next new data; the peer saw CE, so our ACKs echo it until its CWR;
// ECT or CE was seen on data from the peer.
#define TCP_ECN_OK 1
#define TCP_ECN_QUEUE_CWR 2
#define TCP_ECN_DEMAND_CWR 4
#define TCP_ECN_SEEN 8

// Congestion-avoidance states.
enum { TCP_CA_Open, TCP_CA_Disorder, TCP_CA_CWR, TCP_CA_Recovery, TCP_CA_Loss };

// Options seen on a received segment (and agreed for the connection).
struct tcp_options_received {
    int ts_recent_stamp; // seconds when ts_recent was taken
    u32 ts_recent;
    u32 rcv_tsval;
    u32 rcv_tsecr;
    u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 1, smc_ok : 1, snd_wscale : 4,
        rcv_wscale : 4;
    u8 saw_unknown : 1, unused : 7;
    u8 num_sacks;
    u16 user_mss;
    u16 mss_clamp;
};
struct tcp_sack_block {
    u32 start_seq;
    u32 end_seq;
};
struct tcp_fastopen_cookie {
    s8 len; // < 0: none
    u8 val[TCP_FASTOPEN_COOKIE_MAX];
    bool exp;
};

// The parsed extras of one segment that do not go into the socket.
struct tcp_parsed_options {
    tcp_sack_block sacks[TCP_NUM_SACKS];
    u8 nr_sacks;
    bool md5_seen;
    tcp_fastopen_cookie foc;
};

// The control block of a segment (skb->cb).
struct tcp_skb_cb {
    u32 seq;
    u32 end_seq;
    u32 ack_seq;
    u8 tcp_flags;
    u8 sacked; // bit 0 SACKed, bit 1 retransmitted, bit 2 lost, bit 4 ever retransmitted
    u8 app_limited; // the socket was application-limited when this was sent
    u8 unused;
    u32 tx_time; // transmit time in jiffies (retransmission queue)
    u32 tw_isn;  // ISN chosen by a time-wait reopen
    // The microsecond clock's low 32 bits at the last transmission, and
    // the delivery-rate record taken then (delivered_us 0: used up).
    u32 tx_us;
    u32 first_tx_us;
    u32 delivered_us;
    u32 delivered;
};
static_assert(sizeof(tcp_skb_cb) <= sizeof(((sk_buff *)nullptr)->cb), "TCP control block");
#define TCP_SKB_CB(skb) ((tcp_skb_cb *)(skb)->cb)
#define TCPCB_SACKED_ACKED 0x01
#define TCPCB_SACKED_RETRANS 0x02
#define TCPCB_LOST 0x04
#define TCPCB_EVER_RETRANS 0x10

struct tcp_sock;
struct request_sock;
struct tcp_congestion_ops;
struct tcp_ulp_ops;

// The address family's side of a connection: how segments leave and how
// the family-specific header is checked. The IP layer fills it.
struct inet_connection_sock_af_ops {
    // Hands a built segment (data at the TCP header) to the network layer.
    int (*queue_xmit)(struct sock *sk, sk_buff *skb);
    // Fills the checksum of a built segment.
    void (*send_check)(struct sock *sk, sk_buff *skb);
    // Bytes of the network header in front of TCP (for the MSS).
    u16 net_header_len;
    // Makes the child socket of a completed handshake (null on failure).
    struct sock *(*syn_recv_sock)(const struct sock *listener, sk_buff *skb, request_sock *req);
    // Sends a request's SYN-ACK (built at skb->data) to its peer.
    int (*send_synack)(const struct sock *listener, const request_sock *req, sk_buff *skb);
};

// Replies sent without a full socket (RST, ACK from a time-wait or
// request): the family's reply path (to the source of `in`, with the given
// segment built at skb->data).
struct tcp_reply_ops {
    int (*send_reply)(net *n, const sk_buff *in, sk_buff *reply);
};
extern const tcp_reply_ops *tcp_v4_reply_ops;

struct request_sock {
    list_head list;   // in the listener's request list
    struct sock *rsk_listener;
    u32 rmt_addr, loc_addr; // network order
    u16 rmt_port, loc_port; // network order
    u32 rcv_isn;
    u32 snt_isn;
    u32 ts_recent;
    u32 snt_synack; // jiffies of the first SYN-ACK
    u16 mss;
    u8 num_retrans;
    u8 num_timeout;
    u8 snd_wscale : 4, rcv_wscale : 4;
    u8 tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, acked : 1, cookie : 1, ecn_ok : 1;
    u32 rcv_wnd;
    u32 window_clamp;
    unsigned long expires; // jiffies of the next SYN-ACK retransmission
    unsigned long timeout;
    tcp_fastopen_cookie foc_reply; // a Fast Open cookie for the SYN-ACK (len > 0)
};

struct inet_connection_sock {
    inet_sock icsk_inet;
    const inet_connection_sock_af_ops *icsk_af_ops;
    const tcp_congestion_ops *icsk_ca_ops;
    const tcp_ulp_ops *icsk_ulp_ops;
    void *icsk_bind_hash;
    // The write timer: one pending event at a time.
    u8 icsk_pending;
    u8 icsk_retransmits;
    u8 icsk_backoff;
    u8 icsk_syn_retries;
    u8 icsk_probes_out;
    u8 icsk_ca_state;
    u8 icsk_ca_initialized;
    unsigned long icsk_timeout;
    u32 icsk_rto;
    u32 icsk_rto_min;
    u32 icsk_user_timeout; // ms
    struct {
        u8 pending;
        u8 quick;
        u8 pingpong;
        u32 ato;
        unsigned long timeout;
        u32 lrcvtime;
        u16 last_seg_size;
        u16 rcv_mss;
    } icsk_ack;
    // The keepalive timer (also the FIN-WAIT-2 and listener clocks).
    bool icsk_keepalive_pending;
    unsigned long icsk_keepalive_timeout;
    // Listener: pending requests and children waiting for accept.
    list_head icsk_syn_queue;
    int icsk_syn_qlen;
    int icsk_syn_young;
    sk_buff_head icsk_accept_queue; // unused for children, which use the list below
    list_head icsk_accept_list;
    int icsk_accept_qlen;
    u8 icsk_syn_flood_warned;
    u64 icsk_ca_priv[104 / 8];
};
static inline inet_connection_sock *inet_csk(const struct sock *sk) { return (inet_connection_sock *)sk; }
static inline void *inet_csk_ca(const struct sock *sk) { return (void *)inet_csk(sk)->icsk_ca_priv; }

struct tcp_sock {
    inet_connection_sock inet_conn;
    hlist_nulls_node ehash_node; // in the established table
    hlist_nulls_node lhash_node; // in the listener table
    list_head bind_node;         // among the owners of its port's bind bucket
    // Whether it is in those tables (each changed under its own bucket
    // lock, so not bits of one byte), and the slots it is in.
    u8 ehashed, lhashed;
    u32 ehash_slot, lhash_slot;
    // The processor that took the last segment for the socket (-1: none);
    // a listener on the current one scores higher.
    int incoming_cpu;
    list_head accept_link; // in the listener's accept list
    struct sock *parent;   // listener, while waiting for accept
    u32 rcv_nxt;
    u32 copied_seq;
    u32 rcv_wup;
    u32 snd_nxt;
    u32 snd_una;
    u32 snd_sml;
    u32 snd_up;
    u32 snd_wl1;
    u32 snd_wnd;
    u32 max_window;
    u32 write_seq;
    u32 pushed_seq;
    u32 rcv_wnd;
    u32 window_clamp;
    u32 rcv_ssthresh;
    u32 mss_cache;
    u16 advmss;
    u32 srtt_us;   // smoothed RTT << 3 (µs)
    u32 mdev_us;   // mean deviation << 2 (µs)
    u32 mdev_max_us;
    u32 rttvar_us;
    u32 rtt_seq;
    u32 snd_cwnd;
    u32 snd_cwnd_cnt;
    u32 snd_cwnd_clamp;
    u32 snd_ssthresh;
    u32 prior_cwnd;
    u32 packets_out;
    u32 retrans_out;
    u32 sacked_out;
    u32 lost_out;
    u32 reordering;
    u32 delivered;
    u32 dup_acks;
    u32 high_seq;
    u32 tcp_mstamp; // now, µs
    u32 lsndtime;   // jiffies of the last data sent
    u32 rcv_tstamp; // jiffies of the last ACK received
    u32 retrans_stamp; // jiffies of the first retransmission (0: none)
    u32 total_retrans;
    tcp_options_received rx_opt;
    tcp_sack_block duplicate_sack[1];
    tcp_sack_block selective_acks[TCP_NUM_SACKS];
    u8 nonagle;
    u8 ecn_flags;
    u8 thin_lto : 1, repair : 1, fastopen_connect : 1, syn_data : 1, is_cwnd_limited : 1;
    u8 repair_queue;
    int linger2;
    u8 keepalive_probes;
    u32 keepalive_time;
    u32 keepalive_intvl;
    u8 defer_accept;
    u8 save_syn;
    u32 notsent_lowat;
    u32 tcp_tx_delay;
    u8 recvmsg_inq;
    u8 thin_dupack;
    u32 urg_data;
    sk_buff_head out_of_order_queue; // sorted by sequence
    sk_buff_head write_queue;        // unsent and sent-but-unacknowledged, in order
    sk_buff *send_head;              // first unsent in write_queue
    u32 fastopen_key_len;            // 0, 16 or 32: the listener's own keys
    u8 fastopen_key[32];
    int fastopen_qlen_max;
    int fastopen_qlen;               // listener: Fast Open children not yet established
    list_head fastopen_holds;        // listener: places kept by reset children, oldest first
    u8 fastopen_no_cookie;
    u8 syn_fastopen : 1, syn_data_acked : 1, fastopen_client_fail : 2, fastopen_deferred : 1,
        fastopen_check_blackhole : 1;
    u32 fastopen_rcv_start; // rcv_nxt once a Fast Open SYN was answered
    struct tcp_fastopen_request *fastopen_req; // client: the SYN's cookie and data
    struct sock *fastopen_listener; // a Fast Open child counted in this listener's queue
    u32 last_oow_ack_time; // jiffies of the last rate-limited out-of-window reply
    // Loss detection by time (RACK) and the delivery-rate samples it uses.
    tcp_rack_state rack;
    u64 rack_reo_wnd_change_us; // when the reordering window last grew
    tcp_rate_sock rate;
    u32 min_rtt_us;    // the windowed minimum RTT (0: no sample yet)
    u32 min_rtt_stamp; // seconds when it was taken
    u32 highest_sack;  // end of the highest SACKed segment
    u8 reord_seen : 1, sack_reneg : 1, rtx_warned : 1, inflight_warned : 1;
    u32 tlp_high_seq; // snd_nxt when a loss probe went out (0: none out)
    // Small-queue limit: bit 0 throttled (waits for transmit completions),
    // bit 1 a completion asked for the send path to run again.
    unsigned long tsq_flags;
    // Window reduction (recovery and CWR) by proportional rate reduction:
    // what was delivered and sent since it began, and the flight then.
    u32 prr_delivered;
    u32 prr_out;
    u32 prr_recover_fs;
    // Undoing a reduction found needless: the threshold before it, the
    // unacknowledged edge when it began (0: nothing to undo) and the
    // retransmissions of the episode not yet reported as duplicates.
    u32 prior_ssthresh;
    u32 undo_marker;
    int undo_retrans;
    u32 undo_tsval; // our timestamp clock when the episode began
    // F-RTO after a retransmission timeout: 1 waits for the first ACK,
    // 2 for the second after new data went out (0: not running).
    u8 frto;
    // Compressed SACK: ACKs held back while out-of-order data arrives,
    // until the deadline (the microsecond clock, 0: none held).
    u8 compressed_ack;
    u64 compressed_ack_deadline_us;
    // Path-MTU black-hole detection: probing enabled, and the MTU the
    // segment size may not exceed while it is.
    u8 mtup_enabled;
    u32 mtup_search_low;
    // Receive-buffer tuning: what the reader took in the last measured
    // RTT, from which sequence and since when (jiffies, 0: not started).
    struct {
        u32 space;
        u32 seq;
        u32 time;
    } rcvq_space;
    // Segments that arrived while a user held the socket, bounded by the
    // buffer sizes; taken when the user's call ends (tcp_release_cb).
    sk_buff_head backlog;
    u32 backlog_bytes;
    void *timer_ctx; // the kernel timer of the connection clocks
    // Protocol memory: the true size of the write queue's buffers, and a
    // writer stopped because tcp_mem refused a buffer (it may go on once
    // snd_una has moved past snd_mem_wait_una).
    int sk_wmem_queued;
    u8 snd_mem_wait;
    u32 snd_mem_wait_una;
    // Pacing by the socket itself (no queueing discipline below paces):
    // whether it applies, the earliest departure time of the next packet
    // (nanoseconds of tcp_clock_ns) and the data segments sent so far
    // (the first window goes unpaced).
    u8 pacing_internal;
    u64 tcp_wstamp_ns;
    u32 data_segs_out;
    // On its CPU's small-queue list while TCP_TSQ_QUEUED is set.
    list_head tsq_node;
};
static inline tcp_sock *tcp_sk(const struct sock *sk) { return (tcp_sock *)sk; }

// Time-wait socket: what is left of a closed connection.
struct tcp_timewait_sock {
    hlist_nulls_node tw_node; // in the time-wait chain of its slot
    u32 tw_slot;
    rcu_head tw_rcu; // freed a grace period after the last reference
    net *tw_net;
    u32 tw_saddr, tw_daddr; // network order: local, remote
    u16 tw_sport, tw_dport; // network order
    u8 tw_substate;          // TCP_TIME_WAIT or TCP_FIN_WAIT2
    u8 tw_kill;
    int tw_refcnt;
    unsigned long tw_timeout; // jiffies when the timer fires
    bool tw_timer_armed;
    u32 tw_rcv_nxt;
    u32 tw_snd_nxt;
    u32 tw_rcv_wnd;
    u32 tw_ts_recent;
    u32 tw_ts_recent_stamp;
    u32 tw_ts_offset;
    u8 tw_tstamp_ok;
    u8 tw_rcv_wscale;
    u32 tw_last_oow_ack_time; // jiffies of the last rate-limited reply
    // The port stays bound while the time-wait socket lives: its place
    // among the owners of the closed socket's bind bucket, and what the
    // bind conflict rules read of that socket (reuse flags, user,
    // address, device).
    list_head tw_bind_node;
    void *tw_tb;
    u8 tw_reuse : 1, tw_reuseport : 1;
    u32 tw_uid;
    u32 tw_rcv_saddr;
    int tw_bound_dev_if;
};

// The per-namespace state of TCP itself (not settings): the challenge-ACK
// budget of the current second, the time-wait count, the counters of the
// statistics files and the CurrEstab gauge.
struct netns_tcp {
    u32 challenge_timestamp = 0;
    u32 challenge_count = 0;
    int tw_count = 0;
    long curr_estab = 0; // connections in ESTABLISHED or CLOSE_WAIT now
    unsigned long mib[64] = {};
    // The Fast Open clients' black-hole pause: the last event (jiffies)
    // and the count of consecutive ones.
    unsigned long tfo_last_event = 0;
    int tfo_disable_count = 0;
};
netns_tcp *tcp_net(const net *n);
// Gives every name space its own TCP state (the kernel's start-up; before
// it, and in host tests that do not call it, all share the initial one).
int tcp_net_state_init(void);
// The namespace's net.ipv4 settings TCP reads: the IPv4 layer's, once the
// family's start-up has set tcp_settings_lookup, else TCP's defaults (one
// set, the host tests change them).
netns_ipv4 *tcp_settings(net *n);
extern netns_ipv4 *(*tcp_settings_lookup)(const net *n);
void tcp_settings_defaults(netns_ipv4 *v);
// tcp_max_tw_buckets (half the established buckets) and
// tcp_max_syn_backlog (max(128, buckets/128)) from the table's size.
void tcp_size_limits(netns_ipv4 *v);
int tcp_net_init(net *n);

// MIB counters this code raises (names as the statistics files print them).
enum tcp_mib_id {
    TCPMIB_INSEGS,
    TCPMIB_OUTSEGS,
    TCPMIB_RETRANSSEGS,
    TCPMIB_INERRS,
    TCPMIB_OUTRSTS,
    TCPMIB_CSUMERRORS,
    TCPMIB_ACTIVEOPENS,
    TCPMIB_PASSIVEOPENS,
    TCPMIB_ATTEMPTFAILS,
    TCPMIB_ESTABRESETS,
    TCPEXT_TCPCHALLENGEACK,
    TCPEXT_TCPSYNCHALLENGE,
    TCPEXT_PAWSESTABREJECTED,
    TCPEXT_TCPACKSKIPPEDSEQ,
    TCPEXT_TCPACKSKIPPEDCHALLENGE,
    TCPEXT_TCPTIMEWAITOVERFLOW,
    TCPEXT_TCPTIMEOUTS,
    TCPEXT_TCPABORTONDATA,
    TCPEXT_TCPABORTONCLOSE,
    TCPEXT_TCPABORTONTIMEOUT,
    TCPEXT_TCPABORTONLINGER,
    TCPEXT_TCPABORTONMEMORY,
    TCPEXT_TIMEWAITED,
    TCPEXT_TIMEWAITKILLED,
    TCPEXT_DELAYEDACKS,
    TCPEXT_TCPREQQFULLDOCOOKIES,
    TCPEXT_TCPREQQFULLDROP,
    TCPEXT_LISTENOVERFLOWS,
    TCPEXT_LISTENDROPS,
    TCPEXT_SYNCOOKIESSENT,
    TCPEXT_SYNCOOKIESRECV,
    TCPEXT_SYNCOOKIESFAILED,
    TCPEXT_TCPHYSTARTTRAINDETECT,
    TCPEXT_TCPHYSTARTTRAINCWND,
    TCPEXT_TCPHYSTARTDELAYDETECT,
    TCPEXT_TCPHYSTARTDELAYCWND,
    TCPEXT_TCPFASTOPENCOOKIEREQD,
    TCPEXT_TCPFASTOPENPASSIVE,
    TCPEXT_TCPFASTOPENPASSIVEALTKEY,
    TCPEXT_TCPFASTOPENPASSIVEFAIL,
    TCPEXT_TCPFASTOPENLISTENOVERFLOW,
    TCPEXT_TCPFASTOPENBLACKHOLE,
    TCPEXT_TCPFASTOPENACTIVEFAIL,
    TCPEXT_TCPFASTOPENACTIVE,
    TCPEXT_TCPBACKLOGDROP,
    TCPEXT_OFOPRUNED,
    TCPEXT_TCPRCVQDROP,
    TCPEXT_TCPDELIVEREDCE,
    TCPEXT_TCPSPURIOUSRTOS,
    TCPEXT_TCPLOSSUNDO,
    TCPEXT_TCPFULLUNDO,
    TCPEXT_TCPDSACKUNDO,
    TCPEXT_TCPACKCOMPRESSED,
    TCPEXT_TCPSACKRECOVERY,
    TCPEXT_TCPRENORECOVERY,
    TCPEXT_TCPMEMORYPRESSURES,
    TCPEXT_TCPMEMORYPRESSURESCHRONO,
    TCPMIB_MAX
};
static_assert(TCPMIB_MAX <= sizeof(netns_tcp::mib) / sizeof(netns_tcp::mib[0]), "netns_tcp counters");
// The counters are the name space's: /proc/<pid>/net/snmp shows those of
// the name space of <pid>.
static inline void tcp_add_stats(net *n, int id, unsigned long v)
{
    __atomic_add_fetch(&tcp_net(n)->mib[id], v, __ATOMIC_RELAXED);
}
static inline void tcp_inc_stats(net *n, int id) { tcp_add_stats(n, id, 1); }

// The statistics files' TCP values for name space n (the tables' order of
// <kavro/net/snmp.h>). The Tcp: row of /proc/net/snmp: the RTO algorithm
// (1, other), its bounds in ms, MaxConn -1 (no limit; print it and
// CurrEstab signed), the counters and the CurrEstab gauge.
void tcp_snmp_values(const net *n, unsigned long vals[__TCP_MIB_MAX]);
// The TcpExt counters TCP raises, added into ext (/proc/net/netstat).
void tcp_netstat_values(const net *n, unsigned long ext[__TCPEXT_MIB_MAX]);

// Option parsing and writing.
// Parses the options of th (doff already checked against the segment) into
// opt_rx; `estab` skips the SYN-only kinds. Never reads past the header.
void tcp_parse_options(net *n, const tcphdr *th, tcp_options_received *opt_rx, int estab,
                       tcp_parsed_options *extra);
// What the output side puts in a segment's options.
struct tcp_out_options {
    u16 options; // OPTION_* bits
    u16 mss;
    u8 ws;
    u8 num_sack_blocks;
    u32 tsval, tsecr;
    const tcp_sack_block *sacks;
    const tcp_fastopen_cookie *foc;
};
#define OPTION_SACK_ADVERTISE 0x01
#define OPTION_TS 0x02
#define OPTION_WSCALE 0x08
#define OPTION_MSS 0x10
#define OPTION_FAST_OPEN_COOKIE 0x100
// Writes opts at ptr (a multiple of 4 bytes); returns the bytes written.
unsigned int tcp_options_write(u8 *ptr, const tcp_out_options *opts);
unsigned int tcp_options_size(const tcp_out_options *opts);

// The receive entry of the IPv4 layer: skb->data at the TCP header, the
// network header set. Always consumes the buffer; returns 0.
int tcp_v4_rcv(sk_buff *skb);
// The state machine of a full socket for one validated segment.
int tcp_rcv_state_process(struct sock *sk, sk_buff *skb);

// Re-arms the kernel timer of a socket after its deadlines changed (set
// by the family's start-up; null in the host tests, which run the clocks
// themselves).
extern void (*tcp_timer_arm_hook)(struct sock *sk);

// Small-queue limit flags (tcp_sock tsq_flags).
#define TCP_TSQ_THROTTLED 1UL
#define TCP_TSQ_DEFERRED 2UL
#define TCP_TSQ_QUEUED 4UL
// From the connection clocks, with the socket held: sends what a transmit
// completion of a throttled socket let through.
void tcp_tsq_handler(struct sock *sk);
// Sets up the per-CPU lists and tasklets that resume throttled sockets
// (from the family's start-up, after the softirqs).
void tcp_tasklet_init(void);
// In softirq context: sends again for sk now when no one holds it, else
// leaves TCP_TSQ_DEFERRED for the holder's tcp_release_sock.
void tcp_tsq_kick(struct sock *sk);
// The pacing clock in nanoseconds (set by the family's start-up; null:
// jiffies).
extern u64 (*tcp_clock_ns_hook)(void);
u64 tcp_clock_ns(void);
// Arms the socket's pacing timer to expire delay_ns from now, where it
// calls tcp_tsq_kick (set by the family; null: sockets do not pace).
extern void (*tcp_pacing_timer_hook)(struct sock *sk, u64 delay_ns);
// Whether a completion asked for tcp_tsq_handler.
static inline bool tcp_tsq_pending(const struct sock *sk)
{
    return __atomic_load_n(&((const tcp_sock *)sk)->tsq_flags, __ATOMIC_ACQUIRE) & TCP_TSQ_DEFERRED;
}
// The pacing rate from the congestion window and the smoothed RTT.
void tcp_update_pacing_rate(struct sock *sk);
// Brings the connection's clock to the next jiffy without reading the
// socket's state (for a socket another context holds).
extern void (*tcp_timer_soon_hook)(struct sock *sk);
// Arms a fine clock for the ACK held back by SACK compression: due after
// delay_ns, at the latest slack_ns later (set by the family; null: the
// connection's clock takes it at its next jiffy).
extern void (*tcp_comp_sack_timer_hook)(struct sock *sk, u64 delay_ns, u64 slack_ns);
// The microsecond clock TCP reads (set by the family's start-up).
extern u64 (*tcp_clock_us_hook)(void);
// Drops the socket's cached route so that the next segment looks it up
// again (set by the family; null: no cached route).
extern void (*tcp_dst_negative_advice_hook)(struct sock *sk);
// Whether a socket holds local port `port` (network order) in the bind table.
bool tcp_v4_lookup_listener_port(net *n, u16 port);
// The transport record and start-up of TCP in the inet family.
extern proto tcp_prot;
int tcp_v4_init(void);
// Runs the segments queued while the socket was held (the caller holds it).
void tcp_release_cb(struct sock *sk);
// Runs the held segments and lets the socket go; a segment queued after the
// last run but before the unlock is taken by this caller, not left waiting.
void tcp_release_sock(struct sock *sk);

// Socket life.
struct sock *tcp_sock_alloc(net *n);
void tcp_init_sock(struct sock *sk);
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);
void tcp_done_with_error(struct sock *sk, int err);
int tcp_connect(struct sock *sk);
int tcp_listen_start(struct sock *sk, int backlog);
struct sock *tcp_accept(struct sock *sk, int *err);
void tcp_close(struct sock *sk, long timeout);
void tcp_shutdown(struct sock *sk, int how);
int tcp_disconnect(struct sock *sk, int flags);
void tcp_sock_free(struct sock *sk);
// Grows the send buffer (unless SO_SNDBUF fixed it) to two congestion
// windows of data, within tcp_wmem[2]; a connection starts at tcp_wmem[1].
void tcp_sndbuf_expand(struct sock *sk);
// Whether a writer has room: the queued, unacknowledged data is below the
// send buffer and, after protocol memory refused a buffer, an ACK has
// freed some since (what send waits for).
bool tcp_stream_memory_free(const struct sock *sk);
// The socket's write-space callback: wakes writers by that room.
void tcp_write_space(struct sock *sk);
// Queues len bytes for sending and pushes what the windows allow; the
// last segment of the write carries PSH. -EAGAIN: the send buffer is full
// or protocol memory refused a buffer (tcp_stream_memory_free says when
// to try again).
int tcp_send_data(struct sock *sk, const void *data, unsigned int len);
// The same for one piece of a longer write: with `more` the piece's end
// is not the write's end and gets no PSH (unless a push is forced).
int tcp_send_data_more(struct sock *sk, const void *data, unsigned int len, bool more);
// Copies up to len received bytes (peek leaves them queued).
int tcp_recv_data(struct sock *sk, void *buf, unsigned int len, bool peek);
// The poll(2) readiness of a socket: a listener readable with a child to
// accept, a connection readable with data or the peer's FIN, writable with
// send-buffer room once connected.
unsigned int tcp_poll_mask(const struct sock *sk);

// Output.
int tcp_transmit_skb(struct sock *sk, sk_buff *skb, int clone_it);
void tcp_send_ack(struct sock *sk);
void tcp_send_delayed_ack(struct sock *sk);
void tcp_send_fin(struct sock *sk);
void tcp_send_active_reset(struct sock *sk);
int tcp_send_synack(const struct sock *listener, request_sock *req, u32 tsval);
int tcp_write_wakeup(struct sock *sk);
void tcp_push_pending_frames(struct sock *sk);
int tcp_retransmit_skb(struct sock *sk, sk_buff *skb);
void tcp_v4_send_reset(const struct sock *sk, sk_buff *skb);
void tcp_v4_send_ack_raw(net *n, const sk_buff *in, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr);
u32 tcp_current_mss(struct sock *sk);
// The initial receive window and its scale.
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
                               u8 *rcv_wscale, u32 init_rcv_wnd, int workaround_signed_windows, int rmem2,
                               int rmem_max);
u16 tcp_select_window(struct sock *sk);
// The timestamp clock (ms) that segments carry.
u32 tcp_time_stamp(void);

// RTT, RTO and the timers' arithmetic.
void tcp_rtt_estimator(struct sock *sk, long mrtt_us);
void tcp_set_rto(struct sock *sk);
u32 __tcp_set_rto(const tcp_sock *tp);
// The time-out of `boundary` retransmissions from rto_base, in jiffies.
unsigned int tcp_model_timeout(unsigned int boundary, unsigned int rto_base);
bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout);
unsigned long tcp_probe0_when(const struct sock *sk, unsigned long max_when);
unsigned long tcp_probe0_base(const struct sock *sk);
int tcp_orphan_retries(struct sock *sk, bool alive);
// Orphans: sockets their users closed that still finish their connection.
long tcp_orphan_count(void);
// Whether the orphans (the count shifted left by shift) are above
// tcp_max_orphans. tcp_check_oom: that, or the orphan's memory while the
// protocol is over tcp_mem[2] (tcp_out_of_memory), each said rate limited.
bool tcp_too_many_orphans(struct sock *sk, int shift);
bool tcp_check_oom(struct sock *sk, int shift);
// Protocol memory (tcp_mem, pages): every TCP socket charges the buffers
// of its write, receive and out-of-order queues to one page counter,
// through a per-socket reserve (sk_forward_alloc, bytes) taken and given
// back in whole pages. Above tcp_mem[1] the protocol is under pressure
// until it falls to tcp_mem[0] or below; above tcp_mem[2] charges fail.
extern long tcp_memory_allocated;
// jiffies when the pressure began (never 0), 0 when there is none.
extern unsigned long tcp_memory_pressure;
static inline long tcp_memory_allocated_get(void) { return __atomic_load_n(&tcp_memory_allocated, __ATOMIC_RELAXED); }
static inline bool tcp_under_memory_pressure(void)
{
    return __atomic_load_n(&tcp_memory_pressure, __ATOMIC_RELAXED) != 0;
}
void tcp_enter_memory_pressure(struct sock *sk);
void tcp_leave_memory_pressure(struct sock *sk);
// Makes room for size bytes in the socket's reserve, taking pages from
// the counter: false (nothing taken) when tcp_mem[2] would be passed.
bool tcp_mem_schedule(struct sock *sk, int size);
// Takes size bytes from the reserve, or pages beyond the limits when the
// reserve is short (what must be queued whatever the memory: a FIN, the
// first segment of an empty queue, a split).
void tcp_mem_charge(struct sock *sk, int size);
void tcp_mem_uncharge(struct sock *sk, int size);
// Gives the reserve's whole pages back to the counter.
void tcp_mem_reclaim(struct sock *sk);
// Queues skb's memory on the write queue's account (freeing skb gives it
// back); force charges past the limits. False: refused, skb untouched.
bool tcp_wmem_charge_skb(struct sock *sk, sk_buff *skb, bool force);
// The receive side's skb_set_owner_r: the buffer counts in sk_rmem_alloc
// and in protocol memory until it is freed.
void tcp_skb_set_owner_r(sk_buff *skb, struct sock *sk);
// Whether an orphan holds memory while the protocol is over tcp_mem[2].
bool tcp_out_of_memory(const struct sock *sk);

// The timers' resource check of an orphan: when there are too many, it is
// reset (do_reset) and ends; true then.
bool tcp_orphan_out_of_resources(struct sock *sk, bool do_reset);
u32 keepalive_time_when(const tcp_sock *tp);
u32 keepalive_intvl_when(const tcp_sock *tp);
int keepalive_probes(const tcp_sock *tp);
u32 tcp_fin_time(const struct sock *sk);
void inet_csk_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when);
void inet_csk_clear_xmit_timer(struct sock *sk, int what);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);
void inet_csk_delete_keepalive_timer(struct sock *sk);
void tcp_rearm_rto(struct sock *sk);
// Timer handlers (called when their deadlines pass).
void tcp_write_timer_handler(struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);
void tcp_keepalive_timer(struct sock *sk);
void tcp_set_keepalive(struct sock *sk, int val);
// Runs whichever of the socket's timers are due at jiffies.
void tcp_run_due_timers(struct sock *sk);
// The earliest pending deadline of the socket (0 with none).
bool tcp_next_timer(const struct sock *sk, unsigned long *when);

// Sequence checks used by the input path and the time-wait code.
bool tcp_paws_check(const tcp_options_received *rx_opt, int paws_win);
bool tcp_paws_reject(const tcp_options_received *rx_opt, int rst);
bool tcp_sequence_ok(const tcp_sock *tp, u32 seq, u32 end_seq);
void tcp_send_challenge_ack(struct sock *sk);
bool tcp_oow_rate_limited(net *n, const sk_buff *skb, u32 *last_oow_ack_time);

// Time-wait.
tcp_timewait_sock *tcp_time_wait(struct sock *sk, int state, int timeo);
enum tcp_tw_status { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };
enum tcp_tw_status tcp_timewait_state_process(tcp_timewait_sock *tw, sk_buff *skb, const tcphdr *th,
                                              u32 *tw_isn);
void inet_twsk_deschedule_put(tcp_timewait_sock *tw);
void inet_twsk_put(tcp_timewait_sock *tw);
// Runs the time-wait timers due at jiffies.
void inet_twsk_run_due(net *n);
int inet_twsk_count(net *n);

// Socket options (level 6) on kernel values.
int tcp_setsockopt_value(struct sock *sk, int optname, const void *val, unsigned int optlen, bool net_admin);
int tcp_getsockopt_value(struct sock *sk, int optname, void *val, unsigned int *len, bool net_admin);
struct tcp_info;
// Fills the TCP_INFO record of the socket (called with its lock held).
void tcp_get_info(const struct sock *sk, struct tcp_info *info);
// The SYN-ACK retransmissions that cover a deferred accept of `seconds`.
u8 secs_to_retrans(int seconds, int timeout, int rto_max);
int retrans_to_secs(u8 retrans, int timeout, int rto_max);

// Lookup tables shared with the hash-table code.
// Sizes the established and time-wait tables from the memory (one bucket
// per 128 KiB, at most 524288), before the first connection: 0, -ENOMEM,
// or -EBUSY when connections are already in them.
int tcp_v4_ehash_init(unsigned long long mem_bytes);
unsigned long tcp_v4_ehash_buckets(void);
struct sock *tcp_v4_lookup_established(net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif = 0);
struct sock *tcp_v4_lookup_listener(net *n, u32 daddr, u16 dport);
struct sock *tcp_v4_lookup_listener_dev(net *n, u32 daddr, u16 dport, int dif);
// The listener for a segment from saddr:sport (reuse-port groups spread
// connections by the four-tuple).
struct sock *__inet_lookup_listener(net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
tcp_timewait_sock *tcp_v4_lookup_timewait(net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif = 0);
// The device a received segment is matched against (0 for one looped back).
int tcp_v4_dif(const sk_buff *skb);
void tcp_v4_hash_established(struct sock *sk);
void tcp_v4_unhash(struct sock *sk);
// Drops every socket and time-wait record of the tables (tests, namespace exit).
void tcp_v4_tables_reset(void);
void tcp_v4_for_each(void (*sock_fn)(struct sock *sk, void *arg), void (*tw_fn)(tcp_timewait_sock *tw, void *arg),
                     void *arg);
