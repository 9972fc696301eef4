// TCP over IPv4: the receive entry (header checks, demultiplexing to
// established, time-wait and listening sockets), TCP's names for the
// connection tables' operations, the listener's SYN and handshake-ACK
// handling, and the keyed initial sequence numbers.
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/net/inet_hashtables.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/net/tcp_fastopen.h>
#include <kavro/net/tcp_metrics.h>
#include <kavro/net/tcp_syncookies.h>
#include <kavro/mm_cpu.h>
#include <kavro/netdevice.h>
#include <kavro/page.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/siphash.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>

#include "tcp_internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "TCP: " fmt

void (*tcp_timer_arm_hook)(struct sock *sk);
void (*tcp_timer_soon_hook)(struct sock *sk);

namespace {

// TCP's own state of the initial name space, and of every name space
// while the per-name-space records are not set up.
netns_tcp init_net_tcp;
unsigned int tcp_net_id;
bool tcp_net_ready;
spinlock_t netns_tcp_lock;

pernet_ops_record tcp_net_ops = {{}, tcp_net_init, nullptr, nullptr, nullptr, &tcp_net_id, sizeof(netns_tcp)};

siphash_key_t isn_secret;
bool isn_ready;

} // namespace

bool tcp_msg_ratelimit(void)
{
    static unsigned long begin;
    static int printed;
    spin_lock(&netns_tcp_lock);
    if (!begin || time_after(jiffies, begin + 5 * HZ)) {
        begin = jiffies;
        printed = 0;
    }
    bool ok = printed < 10;
    if (ok)
        printed++;
    spin_unlock(&netns_tcp_lock);
    return ok;
}

netns_ipv4 *(*tcp_settings_lookup)(const net *n);

namespace {
netns_ipv4 tcp_default_settings;
bool tcp_defaults_ready;
} // namespace

void tcp_size_limits(netns_ipv4 *v)
{
    unsigned long buckets = inet_ehash_buckets();
    v->sysctl_tcp_max_tw_buckets = (int)(buckets / 2);
    v->sysctl_tcp_max_syn_backlog = (int)(buckets / 128 > 128 ? buckets / 128 : 128);
}

// A new namespace's time-wait and request limits follow the table.
int tcp_net_init(net *n)
{
    netns_ipv4 *v = tcp_settings_lookup ? tcp_settings_lookup(n) : nullptr;
    if (v)
        tcp_size_limits(v);
    return 0;
}

void tcp_settings_defaults(netns_ipv4 *v)
{
    v->sysctl_tcp_syncookies = 1;
    v->sysctl_tcp_timestamps = 1;
    v->sysctl_tcp_window_scaling = 1;
    v->sysctl_tcp_sack = 1;
    v->sysctl_tcp_retries1 = 3;
    v->sysctl_tcp_retries2 = 15;
    v->sysctl_tcp_orphan_retries = 0;
    v->sysctl_tcp_syn_retries = 6;
    v->sysctl_tcp_synack_retries = 5;
    v->sysctl_tcp_keepalive_time = TCP_KEEPALIVE_TIME;
    v->sysctl_tcp_keepalive_intvl = TCP_KEEPALIVE_INTVL;
    v->sysctl_tcp_keepalive_probes = TCP_KEEPALIVE_PROBES;
    v->sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
    v->sysctl_tcp_rfc1337 = 0;
    v->sysctl_tcp_tw_reuse = 2;
    tcp_size_limits(v);
    v->sysctl_tcp_max_orphans = 4096;
    v->sysctl_tcp_abort_on_overflow = 0;
    v->sysctl_tcp_invalid_ratelimit = 50;
    v->sysctl_tcp_challenge_ack_limit = 1000;
    v->sysctl_tcp_reordering = 3;
    v->sysctl_tcp_max_reordering = 300;
    v->sysctl_tcp_recovery = 1;
    v->sysctl_tcp_min_rtt_wlen = 300;
    v->sysctl_tcp_base_mss = 1024;
    v->sysctl_tcp_mtu_probe_floor = 48;
    v->sysctl_tcp_moderate_rcvbuf = 1;
    v->sysctl_tcp_early_retrans = 3;
    v->sysctl_tcp_workaround_signed_windows = 0;
    v->sysctl_tcp_thin_linear_timeouts = 0;
    v->sysctl_tcp_min_snd_mss = 48;
    v->sysctl_tcp_rmem[0] = 4096;
    v->sysctl_tcp_rmem[1] = 131072;
    v->sysctl_tcp_rmem[2] = 6291456;
    v->sysctl_tcp_wmem[0] = 4096;
    v->sysctl_tcp_wmem[1] = 16384;
    v->sysctl_tcp_wmem[2] = 4194304;
    v->sysctl_tcp_fastopen = 1;
    v->sysctl_tcp_fastopen_blackhole_timeout = 0;
    v->sysctl_tcp_ecn = 2;
    v->sysctl_tcp_ecn_fallback = 1;
    v->sysctl_tcp_frto = 2;
    v->sysctl_tcp_comp_sack_delay_ns = 1000000;
    v->sysctl_tcp_comp_sack_slack_ns = 100000;
    v->sysctl_tcp_comp_sack_nr = 44;
    v->sysctl_tcp_tso_win_divisor = 3;
    v->sysctl_tcp_min_tso_segs = 2;
    v->sysctl_tcp_limit_output_bytes = 1048576;
    v->sysctl_tcp_pacing_ss_ratio = 200;
    v->sysctl_tcp_pacing_ca_ratio = 120;
    // tcp_mem as for 1 GiB of buffer pages (L = a sixteenth of them): the
    // IPv4 layer's table has the machine's own.
    long l = (long)((1ul << 30) / PAGE_SIZE / 16);
    v->sysctl_tcp_mem[0] = l / 4 * 3;
    v->sysctl_tcp_mem[1] = l;
    v->sysctl_tcp_mem[2] = l / 2 * 3;
}

netns_ipv4 *tcp_settings(net *n)
{
    netns_ipv4 *v = tcp_settings_lookup ? tcp_settings_lookup(n) : nullptr;
    if (v)
        return v;
    if (!tcp_defaults_ready) {
        tcp_settings_defaults(&tcp_default_settings);
        tcp_defaults_ready = true;
    }
    return &tcp_default_settings;
}

netns_tcp *tcp_net(const net *n)
{
    if (!n || !__atomic_load_n(&tcp_net_ready, __ATOMIC_ACQUIRE))
        return &init_net_tcp;
    netns_tcp *t = (netns_tcp *)net_generic(n, tcp_net_id);
    return t ? t : &init_net_tcp;
}

int tcp_net_state_init(void)
{
    if (tcp_net_ready)
        return 0;
    int err = register_pernet_subsys(&tcp_net_ops);
    if (!err)
        __atomic_store_n(&tcp_net_ready, true, __ATOMIC_RELEASE);
    return err;
}

// Keyed initial sequence numbers (RFC 6528): a hash of the four-tuple
// plus a clock that ticks every 4 µs.
u32 tcp_v4_init_seq(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
    if (!__atomic_load_n(&isn_ready, __ATOMIC_ACQUIRE)) {
        get_random_bytes(&isn_secret, sizeof isn_secret);
        __atomic_store_n(&isn_ready, true, __ATOMIC_RELEASE);
    }
    u32 h = (u32)siphash_3u32(saddr, daddr, (u32)sport << 16 | dport, &isn_secret);
    return h + (u32)(jiffies_64 * (1000000 / HZ) / 4);
}

// The tables themselves are the connection tables' (inet_hashtables):
// TCP's names for their operations.
void tcp_v4_hash_established(struct sock *sk) { inet_ehash_nolisten(sk); }

void tcp_v4_unhash(struct sock *sk)
{
    inet_ehash_remove(sk);
    inet_lhash_remove(sk);
    inet_put_port(sk);
    tcp_fastopen_child_done(sk);
}

void tcp_v4_tw_hash(tcp_timewait_sock *tw) { inet_twsk_hash(tw); }

void tcp_v4_tw_hashdance(struct sock *sk, tcp_timewait_sock *tw)
{
    inet_twsk_bind_hash(tw, sk);
    inet_twsk_hashdance(sk, tw);
}

void tcp_v4_tw_unhash(tcp_timewait_sock *tw) { inet_twsk_unhash(tw); }

int tcp_v4_ehash_init(unsigned long long mem_bytes) { return inet_hashinfo_init(mem_bytes); }

unsigned long tcp_v4_ehash_buckets(void) { return inet_ehash_buckets(); }

struct sock *tcp_v4_lookup_established(net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    return __inet_lookup_established(n, saddr, sport, daddr, dport, dif);
}

// A segment looped back here was sent by a socket of this host, whose own
// route chose the device: the receiver's binding is not checked against
// the loop-back device it comes in on.
int tcp_v4_dif(const sk_buff *skb)
{
    if (skb->dev && (skb->dev->flags & IFF_LOOPBACK))
        return 0;
    return skb->skb_iif;
}

tcp_timewait_sock *tcp_v4_lookup_timewait(net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    return inet_lookup_timewait(n, saddr, sport, daddr, dport, dif);
}

struct sock *tcp_v4_lookup_listener_dev(net *n, u32 daddr, u16 dport, int dif)
{
    return __inet_lookup_listener(n, 0, 0, daddr, dport, dif);
}

struct sock *tcp_v4_lookup_listener(net *n, u32 daddr, u16 dport) { return tcp_v4_lookup_listener_dev(n, daddr, dport, 0); }

bool tcp_v4_lookup_listener_port(net *n, u16 port) { return inet_bind_owners(n, be16_to_cpu(port)) > 0; }

void tcp_v4_listen_hash(struct sock *sk) { __inet_hash(sk); }

// Every socket of the tables in /proc/net/tcp order: listeners, then
// the established chains, then time-wait; fn runs under the chain's lock.
void tcp_v4_for_each(void (*sock_fn)(struct sock *sk, void *arg), void (*tw_fn)(tcp_timewait_sock *tw, void *arg),
                     void *arg)
{
    inet_hashinfo_for_each(sock_fn, tw_fn, arg);
}

void tcp_v4_tables_reset(void)
{
    inet_hashinfo_reset();
    *tcp_net(&init_net) = netns_tcp{};
    tcp_orphans = 0;
    __atomic_store_n(&tcp_memory_pressure, 0UL, __ATOMIC_RELAXED);
    tcp_settings_defaults(&tcp_default_settings);
    tcp_defaults_ready = true;
}

namespace {

// The listener's flood action: cookies when allowed, else a drop, with one
// message per listener (none when cookies are always on).
bool tcp_syn_flood_action(struct sock *sk)
{
    netns_ipv4 *nt = tcp_settings(sk->sk_net);
    const char *msg = "Dropping request";
    bool want_cookie = false;
    if (nt->sysctl_tcp_syncookies) {
        msg = "Sending cookies";
        want_cookie = true;
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPREQQFULLDOCOOKIES);
    } else {
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPREQQFULLDROP);
    }
    inet_connection_sock *icsk = inet_csk(sk);
    if (!icsk->icsk_syn_flood_warned && nt->sysctl_tcp_syncookies != 2) {
        icsk->icsk_syn_flood_warned = 1;
        if (tcp_msg_ratelimit())
            pr_info("%s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", "TCP",
                be16_to_cpu(inet_sk(sk)->inet_sport), msg);
    }
    return want_cookie;
}

request_sock *tcp_find_request(struct sock *sk, u32 raddr, u16 rport)
{
    inet_connection_sock *icsk = inet_csk(sk);
    request_sock *req;
    list_for_each_entry(req, &icsk->icsk_syn_queue, list)
    {
        if (req->rmt_addr == raddr && req->rmt_port == rport)
            return req;
    }
    return nullptr;
}

} // namespace

void reqsk_unlink(struct sock *listener, request_sock *req)
{
    inet_connection_sock *icsk = inet_csk(listener);
    list_del(&req->list);
    icsk->icsk_syn_qlen--;
    if (req->num_timeout == 0)
        icsk->icsk_syn_young--;
    kfree(req);
}

namespace {

// The child of a completed handshake, in SYN_RECV until the ACK is taken.
struct sock *tcp_v4_syn_recv_sock(const struct sock *listener, sk_buff *skb, request_sock *req)
{
    struct sock *child = tcp_sock_alloc(listener->sk_net);
    if (!child)
        return nullptr;
    // The child is the listener's kind of socket.
    inet_sk(child)->sk_prot = inet_sk(listener)->sk_prot;
    if (inet_sk(child)->sk_prot && inet_sk(child)->sk_prot->init && inet_sk(child)->sk_prot->init(child)) {
        sock_put(child);
        return nullptr;
    }
    tcp_sock *tp = tcp_sk(child);
    const tcp_sock *ltp = tcp_sk(listener);
    inet_sock *inet = inet_sk(child);
    inet->inet_saddr = inet->inet_rcv_saddr = req->loc_addr;
    inet->inet_daddr = req->rmt_addr;
    inet->inet_sport = req->loc_port;
    inet->inet_dport = req->rmt_port;
    inet->inet_num = be16_to_cpu(req->loc_port);
    // The IP-level settings are the listener's: a zeroed record would send
    // with TTL 0, which the first router answers with time-exceeded.
    const inet_sock *linet = inet_sk(listener);
    inet->is_icsk = linet->is_icsk;
    inet->sk_reuse = linet->sk_reuse;
    child->sk_bound_dev_if = listener->sk_bound_dev_if;
    inet->uc_ttl = linet->uc_ttl;
    inet->tos = linet->tos;
    inet->min_ttl = linet->min_ttl;
    inet->mc_ttl = linet->mc_ttl;
    inet->mc_loop = linet->mc_loop;
    inet->mc_all = linet->mc_all;
    inet->pmtudisc = linet->pmtudisc;
    inet->recverr = linet->recverr;
    inet->freebind = linet->freebind;
    inet->transparent = linet->transparent;
    inet->nodefrag = linet->nodefrag;
    inet->cmsg_flags = linet->cmsg_flags;
    inet->uc_index = linet->uc_index;
    inet->inet_id = (u16)(jiffies ^ (unsigned long)child);
    skb_queue_head_init(&inet->sk_write_queue);
    child->sk_priority = listener->sk_priority;
    child->sk_mark = listener->sk_mark;
    inet_csk(child)->icsk_af_ops = inet_csk(listener)->icsk_af_ops;
    tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = req->rcv_isn + 1;
    tp->snd_una = req->snt_isn;
    tp->snd_nxt = tp->write_seq = tp->pushed_seq = req->snt_isn + 1;
    tp->snd_wl1 = req->rcv_isn;
    tp->rx_opt.tstamp_ok = req->tstamp_ok;
    tp->rx_opt.ts_recent = req->ts_recent;
    tp->rx_opt.ts_recent_stamp = (int)tcp_seconds();
    tp->rx_opt.sack_ok = req->sack_ok;
    tp->ecn_flags = req->ecn_ok ? TCP_ECN_OK : 0;
    tp->rx_opt.wscale_ok = req->wscale_ok;
    tp->rx_opt.snd_wscale = req->wscale_ok ? req->snd_wscale : 0;
    tp->rx_opt.rcv_wscale = req->wscale_ok ? req->rcv_wscale : 0;
    tp->rx_opt.mss_clamp = req->mss;
    tp->rcv_wnd = req->rcv_wnd;
    tp->window_clamp = req->window_clamp;
    tp->advmss = ltp->advmss;
    tp->nonagle = ltp->nonagle;
    tp->linger2 = ltp->linger2;
    tp->keepalive_time = ltp->keepalive_time;
    tp->keepalive_intvl = ltp->keepalive_intvl;
    tp->keepalive_probes = ltp->keepalive_probes;
    inet_csk(child)->icsk_user_timeout = inet_csk(listener)->icsk_user_timeout;
    child->sk_flags = listener->sk_flags & ((1ul << SOCK_KEEPOPEN) | (1ul << SOCK_REUSEADDR) | (1ul << SOCK_REUSEPORT));
    child->sk_rcvbuf = listener->sk_rcvbuf;
    child->sk_sndbuf = listener->sk_sndbuf;
    child->sk_userlocks = listener->sk_userlocks;
    tcp_sync_mss(child);
    if (req->snt_synack && !req->num_retrans) {
        // The handshake's RTT seeds the estimator.
        u32 rtt = (u32)jiffies - req->snt_synack;
        tcp_rtt_estimator(child, (long)jiffies_to_usecs(rtt ? rtt : 1));
        tcp_set_rto(child);
    }
    tcp_set_state(child, TCP_SYN_RECV);
    return child;
}

// The ACK that completes a handshake (request or cookie): make the child,
// let it take the segment and queue it for accept.
int tcp_complete_handshake(struct sock *sk, request_sock *req, sk_buff *skb)
{
    inet_connection_sock *icsk = inet_csk(sk);
    if ((u32)icsk->icsk_accept_qlen >= sk->sk_max_ack_backlog) {
        tcp_inc_stats(sock_net(sk), TCPEXT_LISTENOVERFLOWS);
        tcp_inc_stats(sock_net(sk), TCPEXT_LISTENDROPS);
        if (tcp_settings(sk->sk_net)->sysctl_tcp_abort_on_overflow)
            return 1;
        kfree_skb(skb);
        return -1;
    }
    struct sock *child = icsk->icsk_af_ops && icsk->icsk_af_ops->syn_recv_sock
                             ? icsk->icsk_af_ops->syn_recv_sock(sk, skb, req)
                             : tcp_v4_syn_recv_sock(sk, skb, req);
    if (!child) {
        tcp_inc_stats(sock_net(sk), TCPEXT_LISTENDROPS);
        kfree_skb(skb);
        return -1;
    }
    tcp_sk(child)->parent = sk;
    __inet_inherit_port(sk, child);
    tcp_v4_hash_established(child);
    tcp_inc_stats(sock_net(sk), TCPMIB_PASSIVEOPENS);
    int r = tcp_rcv_state_process(child, skb);
    if (r == 1) {
        tcp_v4_send_reset(child, skb);
        kfree_skb(skb);
    }
    if (tcp_timer_arm_hook)
        tcp_timer_arm_hook(child);
    if (child->sk_state == TCP_SYN_RECV) {
        // The ACK was not good enough after all.
        tcp_v4_unhash(child);
        tcp_sk(child)->parent = nullptr;
        tcp_sock_free(child);
    }
    return -1;
}

// A Fast Open child: made from the SYN, its data queued for reading, its
// SYN-ACK (acknowledging the data) sent and timed by the child itself, and
// in the accept queue before the handshake ends.
bool tcp_fastopen_create_child(struct sock *sk, sk_buff *skb, request_sock *req)
{
    inet_connection_sock *icsk = inet_csk(sk);
    if ((u32)icsk->icsk_accept_qlen >= sk->sk_max_ack_backlog)
        return false;
    tcp_fastopen_request *fo = nullptr;
    if (req->foc_reply.len > 0) {
        fo = (tcp_fastopen_request *)kzalloc(sizeof *fo, GFP_ATOMIC);
        if (!fo)
            return false;
        fo->cookie = req->foc_reply;
    }
    struct sock *child = icsk->icsk_af_ops && icsk->icsk_af_ops->syn_recv_sock
                             ? icsk->icsk_af_ops->syn_recv_sock(sk, skb, req)
                             : tcp_v4_syn_recv_sock(sk, skb, req);
    if (!child) {
        kfree(fo);
        return false;
    }
    tcp_sock *tp = tcp_sk(child);
    const tcphdr *th = tcp_hdr(skb);
    tp->fastopen_req = fo;
    tp->snd_wnd = be16_to_cpu(th->window); // never scaled on a SYN
    tp->max_window = tp->snd_wnd;
    tp->snd_wl1 = req->rcv_isn;
    tp->parent = sk;
    __inet_inherit_port(sk, child);
    tcp_v4_hash_established(child);
    tcp_inc_stats(sock_net(sk), TCPMIB_PASSIVEOPENS);
    sock_hold(sk);
    tp->fastopen_listener = sk;
    __atomic_add_fetch(&tcp_sk(sk)->fastopen_qlen, 1, __ATOMIC_RELAXED);

    unsigned int len = skb->len - th->doff * 4u;
    if (len) {
        skb_pull(skb, th->doff * 4u);
        tcp_skb_cb *cb = TCP_SKB_CB(skb);
        cb->seq = req->rcv_isn + 1;
        cb->end_seq = cb->seq + len;
        cb->tcp_flags &= (u8)~TCPHDR_SYN;
        tcp_skb_set_owner_r(skb, child);
        __skb_queue_tail(&child->sk_receive_queue, skb);
        tp->rcv_nxt += len;
    } else {
        kfree_skb(skb);
    }
    inet_csk(child)->icsk_rto = TCP_TIMEOUT_INIT;
    tcp_send_synack_sk(child);
    list_add_tail(&tp->accept_link, &icsk->icsk_accept_list);
    icsk->icsk_accept_qlen++;
    sk->sk_ack_backlog++;
    if (sk->sk_data_ready)
        sk->sk_data_ready(sk);
    if (tcp_timer_arm_hook)
        tcp_timer_arm_hook(child);
    return true;
}

int tcp_check_req(struct sock *sk, request_sock *req, sk_buff *skb)
{
    const tcphdr *th = tcp_hdr(skb);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    u8 fl = cb->tcp_flags;
    tcp_options_received tmp = {};
    tmp.tstamp_ok = req->tstamp_ok;
    tmp.ts_recent = req->ts_recent;
    tmp.ts_recent_stamp = (int)(tcp_seconds() - ((req->num_timeout ? 2u : 0u) << req->num_timeout));
    bool paws_reject = false;
    if (th->doff > 5) {
        tcp_parse_options(sk->sk_net, th, &tmp, 1, nullptr);
        if (tmp.saw_tstamp)
            paws_reject = tcp_paws_reject(&tmp, fl & TCPHDR_RST);
    }
    // A retransmitted SYN: the SYN-ACK again (rate limited).
    if (cb->seq == req->rcv_isn && (fl & TCPHDR_SYN) && !(fl & TCPHDR_RST) && !paws_reject) {
        u32 last = req->timeout;
        if (!tcp_oow_rate_limited(sk->sk_net, skb, &last))
            tcp_send_synack(sk, req, tcp_time_stamp());
        req->timeout = last;
        kfree_skb(skb);
        return -1;
    }
    if ((fl & TCPHDR_ACK) && cb->ack_seq != req->snt_isn + 1)
        return 1;
    if (paws_reject ||
        !(!before(cb->end_seq, req->rcv_isn + 1) && !after(cb->seq, req->rcv_isn + 1 + req->rcv_wnd))) {
        if (!(fl & TCPHDR_RST))
            tcp_v4_send_ack_raw(sk->sk_net, skb, req->snt_isn + 1, req->rcv_isn + 1, req->rcv_wnd >> req->rcv_wscale,
                                req->tstamp_ok ? tcp_time_stamp() : 0, req->tstamp_ok ? req->ts_recent : 0);
        kfree_skb(skb);
        return -1;
    }
    if (fl & (TCPHDR_RST | TCPHDR_SYN)) {
        reqsk_unlink(sk, req);
        kfree_skb(skb);
        return -1;
    }
    if (!(fl & TCPHDR_ACK)) {
        kfree_skb(skb);
        return -1;
    }
    if (tmp.saw_tstamp)
        req->ts_recent = tmp.rcv_tsval;
    // A deferred accept waits for data: a bare ACK only marks the request
    // (its timer keeps it for the defer period).
    if (tcp_sk(sk)->defer_accept && cb->end_seq == req->rcv_isn + 1 && req->num_timeout < tcp_sk(sk)->defer_accept) {
        req->acked = 1;
        kfree_skb(skb);
        return -1;
    }
    request_sock copy = *req;
    reqsk_unlink(sk, req);
    return tcp_complete_handshake(sk, &copy, skb);
}

int tcp_conn_request(struct sock *sk, sk_buff *skb)
{
    netns_ipv4 *nt = tcp_settings(sk->sk_net);
    inet_connection_sock *icsk = inet_csk(sk);
    const iphdr *iph = ip_hdr(skb);
    const tcphdr *th = tcp_hdr(skb);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    u32 tw_isn = cb->tw_isn;
    bool want_cookie = false;

    if ((nt->sysctl_tcp_syncookies == 2 || (u32)icsk->icsk_syn_qlen >= sk->sk_max_ack_backlog) && !tw_isn) {
        want_cookie = tcp_syn_flood_action(sk);
        if (!want_cookie)
            goto drop;
    }
    if ((u32)icsk->icsk_accept_qlen >= sk->sk_max_ack_backlog) {
        tcp_inc_stats(sock_net(sk), TCPEXT_LISTENOVERFLOWS);
        goto drop;
    }
    {
        tcp_options_received tmp = {};
        tmp.user_mss = tcp_sk(sk)->rx_opt.user_mss;
        tmp.mss_clamp = TCP_MSS_DEFAULT;
        tcp_parsed_options extra;
        tcp_parse_options(sk->sk_net, th, &tmp, 0, &extra);
        if (want_cookie && !tmp.saw_tstamp)
            tmp.wscale_ok = tmp.sack_ok = 0; // no room to remember them
        if (!want_cookie && !nt->sysctl_tcp_syncookies &&
            nt->sysctl_tcp_max_syn_backlog - icsk->icsk_syn_qlen < (nt->sysctl_tcp_max_syn_backlog >> 2) &&
            !tcp_peer_is_proven(sk->sk_net, iph->saddr, iph->daddr)) {
            // Under pressure only peers we have talked to before get a slot.
            tcp_inc_stats(sock_net(sk), TCPEXT_LISTENDROPS);
            goto drop;
        }
        request_sock r = {};
        r.rsk_listener = sk;
        r.rmt_addr = iph->saddr;
        r.loc_addr = iph->daddr;
        r.rmt_port = th->source;
        r.loc_port = th->dest;
        r.rcv_isn = cb->seq;
        r.tstamp_ok = tmp.saw_tstamp;
        r.ts_recent = tmp.saw_tstamp ? tmp.rcv_tsval : 0;
        r.sack_ok = tmp.sack_ok;
        r.wscale_ok = tmp.wscale_ok;
        r.snd_wscale = tmp.snd_wscale;
        r.ecn_ok = tcp_ecn_syn_ok(sk, skb);
        u16 mss = tmp.mss_clamp;
        if (tcp_sk(sk)->advmss && mss > tcp_sk(sk)->advmss)
            mss = tcp_sk(sk)->advmss;
        u32 tsval = tcp_time_stamp();
        if (want_cookie) {
            r.snt_isn = __cookie_v4_init_sequence(iph->saddr, iph->daddr, th->source, th->dest, cb->seq, &mss);
            r.cookie = 1;
            tcp_inc_stats(sock_net(sk), TCPEXT_SYNCOOKIESSENT);
        } else if (tw_isn) {
            r.snt_isn = tw_isn;
        } else {
            r.snt_isn = tcp_v4_init_seq(iph->daddr, iph->saddr, th->dest, th->source);
        }
        r.mss = mss;
        r.foc_reply.len = -1;
        bool fastopen_child = false;
        unsigned int syn_data = skb->len - th->doff * 4u;
        if (!want_cookie && tcp_sk(sk)->fastopen_qlen_max > 0 && (extra.foc.len >= 0 || syn_data)) {
            // A Fast Open listener: a cookie for a client that asks, and
            // with a valid one (or none needed) the data of the SYN is
            // taken before the handshake ends.
            tcp_fastopen_server_in in = {};
            in.sysctl_fastopen = nt->sysctl_tcp_fastopen;
            in.listener_no_cookie = tcp_sk(sk)->fastopen_no_cookie;
            in.syn_has_data = syn_data > 0;
            in.saddr = iph->saddr;
            in.daddr = iph->daddr;
            in.foc = &extra.foc;
            tcp_fastopen_queue q = {__atomic_load_n(&tcp_sk(sk)->fastopen_qlen, __ATOMIC_RELAXED),
                                    tcp_sk(sk)->fastopen_qlen_max, tcp_fastopen_oldest_expired(sk), false};
            fastopen_child = tcp_try_fastopen_decide(sk->sk_net, &in, &q, &r.foc_reply, sk);
            if (q.evicted)
                tcp_fastopen_evict_oldest(sk);
        }
        u8 rcv_wscale = 0;
        r.window_clamp = tcp_sk(sk)->window_clamp;
        tcp_select_initial_window(sk->sk_rcvbuf / 2 > 0 ? sk->sk_rcvbuf / 2 : 65535, mss, &r.rcv_wnd,
                                  &r.window_clamp, r.wscale_ok, &rcv_wscale, 0,
                                  nt->sysctl_tcp_workaround_signed_windows, nt->sysctl_tcp_rmem[2], sysctl_rmem_max);
        r.rcv_wscale = rcv_wscale & 15;
        if (want_cookie && r.tstamp_ok) {
            // The options travel in the low bits of our timestamp.
            u32 now = tsval;
            tsval = (now & ~TSMASK) | cookie_init_timestamp_bits(r.wscale_ok, r.rcv_wscale, r.sack_ok, r.ecn_ok);
            // Never ahead of the clock: the connection's later timestamps
            // would look older to the peer, whose PAWS drops them.
            if ((s32)(tsval - now) > 0)
                tsval -= TSMASK + 1;
        }
        r.snt_synack = (u32)jiffies;
        if (fastopen_child && tcp_fastopen_create_child(sk, skb, &r))
            return -1; // the child took the segment
        tcp_send_synack(sk, &r, tsval);
        if (want_cookie)
            goto drop; // nothing kept
        request_sock *req = (request_sock *)kmalloc(sizeof *req, GFP_ATOMIC);
        if (!req)
            goto drop;
        *req = r;
        req->timeout = TCP_TIMEOUT_INIT;
        req->expires = jiffies + TCP_TIMEOUT_INIT;
        list_add_tail(&req->list, &icsk->icsk_syn_queue);
        icsk->icsk_syn_qlen++;
        icsk->icsk_syn_young++;
    }
drop:
    kfree_skb(skb);
    return -1;
}

// An ACK to a listener with no request: a SYN cookie, if it is one.
int tcp_v4_cookie_check(struct sock *sk, sk_buff *skb)
{
    netns_ipv4 *nt = tcp_settings(sk->sk_net);
    const iphdr *iph = ip_hdr(skb);
    const tcphdr *th = tcp_hdr(skb);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    if (!nt->sysctl_tcp_syncookies || (cb->tcp_flags & (TCPHDR_RST | TCPHDR_SYN)))
        return 1;
    int mss = __cookie_v4_check(iph->saddr, iph->daddr, th->source, th->dest, cb->seq, cb->ack_seq);
    if (!mss) {
        tcp_inc_stats(sock_net(sk), TCPEXT_SYNCOOKIESFAILED);
        return 1;
    }
    tcp_inc_stats(sock_net(sk), TCPEXT_SYNCOOKIESRECV);
    tcp_options_received tmp = {};
    tcp_parse_options(sk->sk_net, th, &tmp, 0, nullptr);
    request_sock r = {};
    r.rsk_listener = sk;
    r.rmt_addr = iph->saddr;
    r.loc_addr = iph->daddr;
    r.rmt_port = th->source;
    r.loc_port = th->dest;
    r.rcv_isn = cb->seq - 1;
    r.snt_isn = cb->ack_seq - 1;
    r.mss = (u16)mss;
    r.cookie = 1;
    if (tmp.saw_tstamp) {
        int wscale_ok, sack_ok, ecn_ok;
        u8 snd_wscale;
        if (!cookie_timestamp_decode(tmp.rcv_tsecr, &wscale_ok, &snd_wscale, &sack_ok, &ecn_ok))
            return 1;
        r.tstamp_ok = 1;
        r.ts_recent = tmp.rcv_tsval;
        r.sack_ok = sack_ok;
        r.wscale_ok = wscale_ok;
        r.snd_wscale = snd_wscale;
        r.ecn_ok = ecn_ok && tcp_ecn_accepted(sk);
    }
    u8 rcv_wscale = 0;
    r.window_clamp = tcp_sk(sk)->window_clamp;
    tcp_select_initial_window(sk->sk_rcvbuf / 2 > 0 ? sk->sk_rcvbuf / 2 : 65535, r.mss, &r.rcv_wnd, &r.window_clamp,
                              r.wscale_ok, &rcv_wscale, 0, nt->sysctl_tcp_workaround_signed_windows,
                              nt->sysctl_tcp_rmem[2], sysctl_rmem_max);
    // The scale we announced is the one encoded; the window follows it.
    if (tmp.saw_tstamp && r.wscale_ok)
        r.rcv_wscale = (u8)(tmp.rcv_tsecr & 0xf);
    else
        r.rcv_wscale = rcv_wscale & 15;
    return tcp_complete_handshake(sk, &r, skb);
}

} // namespace

// The request timers of a listener: SYN-ACKs again on the back-off
// schedule, fewer for old requests while the queue is overfull, expiry
// when the limit is reached.
void inet_csk_reqsk_timers_run(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    netns_ipv4 *nt = tcp_settings(sk->sk_net);
    int max_syn_ack_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : nt->sysctl_tcp_synack_retries;
    request_sock *req, *tmp;
    list_for_each_entry_safe(req, tmp, &icsk->icsk_syn_queue, list)
    {
        if (time_after(req->expires, jiffies))
            continue;
        int thresh = inet_reqsk_prune_thresh(icsk->icsk_syn_qlen, icsk->icsk_syn_young, (int)sk->sk_max_ack_backlog,
                                             max_syn_ack_retries);
        bool expire, resend;
        inet_syn_ack_recalc(req->num_timeout, max_syn_ack_retries, tcp_sk(sk)->defer_accept, req->acked, thresh,
                            &expire, &resend);
        if (expire) {
            reqsk_unlink(sk, req);
            continue;
        }
        if (resend) {
            tcp_send_synack(sk, req, tcp_time_stamp());
            req->num_retrans++;
        }
        if (req->num_timeout++ == 0)
            icsk->icsk_syn_young--;
        req->expires = jiffies + inet_reqsk_timeout(TCP_TIMEOUT_INIT, req->num_timeout, TCP_RTO_MAX);
    }
}

int tcp_v4_listen_rcv(struct sock *sk, sk_buff *skb)
{
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    u8 fl = cb->tcp_flags;
    if (fl & TCPHDR_RST) {
        kfree_skb(skb);
        return -1;
    }
    if (fl & TCPHDR_ACK) {
        request_sock *req = tcp_find_request(sk, ip_hdr(skb)->saddr, tcp_hdr(skb)->source);
        if (req)
            return tcp_check_req(sk, req, skb);
        return tcp_v4_cookie_check(sk, skb);
    }
    if (fl & TCPHDR_SYN) {
        request_sock *req = tcp_find_request(sk, ip_hdr(skb)->saddr, tcp_hdr(skb)->source);
        if (req)
            return tcp_check_req(sk, req, skb);
        return tcp_conn_request(sk, skb);
    }
    kfree_skb(skb);
    return -1;
}

void tcp_child_established(struct sock *child)
{
    tcp_sock *tp = tcp_sk(child);
    if (tp->fastopen_listener) {
        // A Fast Open child is in the accept queue already.
        tcp_fastopen_child_done(child);
        return;
    }
    struct sock *parent = tp->parent;
    if (!parent)
        return;
    list_add_tail(&tp->accept_link, &inet_csk(parent)->icsk_accept_list);
    inet_csk(parent)->icsk_accept_qlen++;
    parent->sk_ack_backlog++;
    if (parent->sk_data_ready)
        parent->sk_data_ready(parent);
}

namespace {

bool tcp_v4_timewait_rcv(net *n, sk_buff *skb);

int tcp_v4_do_rcv(struct sock *sk, sk_buff *skb)
{
    // The connection was closed after the lookup found it (it moved into
    // time-wait, or ended): its time-wait socket takes the segment, and
    // without one the segment goes; no reset from a socket that is gone.
    if (sk->sk_state == TCP_CLOSE) {
        if (!tcp_v4_timewait_rcv(sock_net(sk), skb))
            kfree_skb(skb);
        return 0;
    }
    int r = sk->sk_state == TCP_LISTEN ? tcp_v4_listen_rcv(sk, skb) : tcp_rcv_state_process(sk, skb);
    if (r == 1) {
        tcp_v4_send_reset(sk, skb);
        kfree_skb(skb);
    }
    return 0;
}

} // namespace

namespace {

// The backlog and its byte count change together under the queue's lock:
// the softirq adds while the holder takes.
sk_buff *tcp_backlog_take(tcp_sock *tp)
{
    unsigned long flags;
    spin_lock_irqsave(&tp->backlog.lock, flags);
    sk_buff *skb = __skb_dequeue(&tp->backlog);
    if (skb)
        tp->backlog_bytes -= skb->truesize;
    spin_unlock_irqrestore(&tp->backlog.lock, flags);
    return skb;
}

bool tcp_backlog_add(tcp_sock *tp, sk_buff *skb, u32 limit)
{
    unsigned long flags;
    spin_lock_irqsave(&tp->backlog.lock, flags);
    bool fits = tp->backlog_bytes + skb->truesize <= limit;
    if (fits) {
        tp->backlog_bytes += skb->truesize;
        __skb_queue_tail(&tp->backlog, skb);
    }
    spin_unlock_irqrestore(&tp->backlog.lock, flags);
    return fits;
}

} // namespace

void tcp_release_cb(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    sk_buff *skb;
    while ((skb = tcp_backlog_take(tp)))
        tcp_v4_do_rcv(sk, skb);
    // A completion or the pacing timer found the socket held.
    if (tcp_tsq_pending(sk))
        tcp_tsq_handler(sk);
}

void tcp_release_sock(struct sock *sk)
{
    for (;;) {
        tcp_release_cb(sk);
        release_sock(sk);
        // A segment that found the socket held after the last run sits in
        // the backlog, a send that did sets the deferred flag; the softirq
        // that left them will not come back for them.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if ((skb_queue_empty(&tcp_sk(sk)->backlog) && !tcp_tsq_pending(sk)) || !mutex_trylock(&sk->sk_lock))
            return;
    }
}

namespace {

// A segment for a time-wait socket of its four-tuple, if there is one:
// true when that socket took it (the buffer is consumed).
bool tcp_v4_timewait_rcv(net *n, sk_buff *skb)
{
    const iphdr *iph = ip_hdr(skb);
    const tcphdr *th = tcp_hdr(skb);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    tcp_timewait_sock *tw = tcp_v4_lookup_timewait(n, iph->saddr, th->source, iph->daddr, th->dest, tcp_v4_dif(skb));
    if (!tw)
        return false;
    u32 isn = 0;
    enum tcp_tw_status st = tcp_timewait_state_process(tw, skb, th, &isn);
    switch (st) {
    case TCP_TW_SYN: {
        struct sock *l = __inet_lookup_listener(n, iph->saddr, th->source, iph->daddr, th->dest, skb->skb_iif);
        if (l) {
            inet_twsk_deschedule_put(tw);
            inet_twsk_put(tw);
            cb->tw_isn = isn;
            tcp_v4_do_rcv(l, skb);
            sock_put(l);
            return true;
        }
        tcp_v4_send_ack_raw(n, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tw->tw_rcv_wnd >> tw->tw_rcv_wscale, 0, 0);
        break;
    }
    case TCP_TW_ACK:
        // Stray segments get rate-limited answers; a FIN always one.
        if (!tcp_oow_rate_limited(n, skb, &tw->tw_last_oow_ack_time))
            tcp_v4_send_ack_raw(n, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                                tw->tw_tstamp_ok ? tcp_time_stamp() + tw->tw_ts_offset : 0,
                                tw->tw_tstamp_ok ? tw->tw_ts_recent : 0);
        break;
    case TCP_TW_RST:
        tcp_v4_send_reset(nullptr, skb);
        break;
    case TCP_TW_SUCCESS:
        break;
    }
    inet_twsk_put(tw);
    kfree_skb(skb);
    return true;
}

} // namespace

int tcp_v4_rcv(sk_buff *skb)
{
    net *n = skb->dev ? dev_net(skb->dev) : &init_net;
    // A merged packet counts as the segments it holds.
    tcp_add_stats(n, TCPMIB_INSEGS, skb_is_gso(skb) && skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1);
    if (skb_is_nonlinear(skb)) {
        // The segment is read in one piece: a paged one is copied linear.
        sk_buff *lin = skb_copy(skb, GFP_ATOMIC);
        if (!lin) {
            kfree_skb(skb);
            return 0;
        }
        // The copy starts at data: the IPv4 header in front comes along too.
        memcpy(lin->head, skb->head, skb_headroom(skb));
        kfree_skb(skb);
        skb = lin;
    }
    skb_reset_transport_header(skb);
    if (skb->len < sizeof(tcphdr) || !pskb_may_pull(skb, skb->len))
        goto bad_packet;
    {
        const iphdr *iph = ip_hdr(skb);
        tcphdr *th = tcp_hdr(skb);
        // The checksum first: nothing else in a damaged header is believed.
        if (skb->ip_summed != CHECKSUM_UNNECESSARY) {
            u16 check = th->check;
            th->check = 0;
            u16 want = inet_tcp_csum(iph->saddr, iph->daddr, skb->data, skb->len);
            th->check = check;
            if (want != check && !(want == 0 && check == 0xffff) && !(want == 0xffff && check == 0)) {
                tcp_inc_stats(n, TCPMIB_CSUMERRORS);
                goto bad_packet;
            }
        }
        // Then the header length: at least the fixed header, within the segment.
        if (th->doff < sizeof(tcphdr) / 4 || th->doff * 4u > skb->len)
            goto bad_packet;
        tcp_skb_cb *cb = TCP_SKB_CB(skb);
        memset(cb, 0, sizeof *cb);
        cb->seq = be32_to_cpu(th->seq);
        cb->tcp_flags = th->flags;
        cb->end_seq = cb->seq + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
                      th->doff * 4u;
        cb->ack_seq = be32_to_cpu(th->ack_seq);

        struct sock *sk = tcp_v4_lookup_established(n, iph->saddr, th->source, iph->daddr, th->dest, tcp_v4_dif(skb));
        if (!sk) {
            if (tcp_v4_timewait_rcv(n, skb))
                return 0;
            sk = __inet_lookup_listener(n, iph->saddr, th->source, iph->daddr, th->dest, skb->skb_iif);
        }
        if (!sk) {
            // No socket: a reset, unless this is one.
            tcp_v4_send_reset(nullptr, skb);
            kfree_skb(skb);
            return 0;
        }
        __atomic_store_n(&tcp_sk(sk)->incoming_cpu, (int)smp_processor_id(), __ATOMIC_RELAXED);
        if (mutex_trylock(&sk->sk_lock)) {
            // Segments held back while the socket was busy come first.
            tcp_release_cb(sk);
            tcp_v4_do_rcv(sk, skb);
            tcp_release_sock(sk);
            if (tcp_timer_arm_hook)
                tcp_timer_arm_hook(sk);
        } else {
            // The user holds the socket: the segment waits for its call to
            // end, within the buffer sizes.
            u32 limit = (u32)sk->sk_rcvbuf + (u32)sk->sk_sndbuf;
            if (!tcp_backlog_add(tcp_sk(sk), skb, limit)) {
                tcp_inc_stats(sock_net(sk), TCPEXT_TCPBACKLOGDROP);
                kfree_skb(skb);
            } else if (mutex_trylock(&sk->sk_lock)) {
                // The holder let go before the segment was queued.
                tcp_release_sock(sk);
                if (tcp_timer_arm_hook)
                    tcp_timer_arm_hook(sk);
            } else if (tcp_timer_soon_hook) {
                // Still held: a holder that lets go through tcp_release_sock
                // sees the segment; for one that does not, the socket's clock
                // comes back for it a jiffy later.
                tcp_timer_soon_hook(sk);
            }
        }
        sock_put(sk);
        return 0;
    }
bad_packet:
    tcp_inc_stats(n, TCPMIB_INERRS);
    kfree_skb(skb);
    return 0;
}
