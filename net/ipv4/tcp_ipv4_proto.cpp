// TCP in the inet family: the transport record behind SOCK_STREAM sockets
// (connect, listen, accept, send, receive, shutdown, close, options), the
// IPv4 receive entry for protocol 6, the address-family operations through
// which segments leave, the replies from the namespace's control socket,
// and the kernel timers that drive the connection clocks.
#include <kavro/cred.h>
#include <kavro/capability.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/timekeeping.h>
#include <kavro/mm.h>
#include <kavro/poll.h>
#include <kavro/random.h>
#include <uapi/kavro/fcntl.h>
#include <uapi/kavro/socket.h>
#include <kavro/net/inet_hashtables.h>
#include <kavro/net/ipv4_glue.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/siphash.h>
#include <kavro/net/route.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/net/tcp_fastopen.h>
#include <kavro/net/tcp_metrics.h>
#include <kavro/net/tcp_proc.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>
#include <kavro/slab.h>
#include <kavro/timer.h>
#include <kavro/uaccess.h>
#include <kavro/wait.h>

#include <stddef.h>

#include "tcp_internal.h"

namespace {

int tcp_v4_queue_xmit(struct sock *sk, sk_buff *skb) { return ip_queue_xmit(sk, skb, &inet_sk(sk)->cork.fl); }

void tcp_v4_send_check(struct sock *sk, sk_buff *skb)
{
    inet_sock *inet = inet_sk(sk);
    tcphdr *th = tcp_hdr(skb);
    th->check = 0;
    th->check = inet_tcp_csum(inet->inet_saddr, inet->inet_daddr, skb->data, skb->len);
}

int tcp_v4_send_synack(const struct sock *listener, const request_sock *req, sk_buff *skb)
{
    net *n = sock_net(listener);
    flowi4 fl4;
    rtable *rt = ip_route_output_ports(n, &fl4, listener, req->rmt_addr, req->loc_addr, req->rmt_port,
                                       req->loc_port, IPPROTO_TCP, inet_sk(listener)->tos,
                                       inet_sk(listener)->sk.sk_bound_dev_if);
    if (IS_ERR(rt)) {
        kfree_skb(skb);
        return (int)PTR_ERR(rt);
    }
    skb_dst_set(skb, &rt->dst);
    tcphdr *th = (tcphdr *)skb->data;
    skb_reset_transport_header(skb);
    th->check = 0;
    th->check = inet_tcp_csum(req->loc_addr, req->rmt_addr, skb->data, skb->len);
    return ip_build_and_send_pkt(skb, listener, req->loc_addr, req->rmt_addr, nullptr, inet_sk(listener)->tos);
}

const inet_connection_sock_af_ops ipv4_specific = {
    .queue_xmit = tcp_v4_queue_xmit,
    .send_check = tcp_v4_send_check,
    .net_header_len = sizeof(iphdr),
    .syn_recv_sock = nullptr, // the generic child
    .send_synack = tcp_v4_send_synack,
};

// Replies for segments without a full socket go out from the namespace's
// TCP control socket.
int tcp_v4_send_reply_skb(net *n, const sk_buff *in, sk_buff *reply)
{
    netns_ipv4 *v = net_ipv4(n);
    if (!v || !v->tcp_sk) {
        kfree_skb(reply);
        return -ENETUNREACH;
    }
    const iphdr *iph = ip_hdr(in);
    ip_reply_arg arg = {};
    tcphdr *th = (tcphdr *)reply->data;
    th->check = 0;
    arg.data = reply->data;
    arg.len = reply->len;
    arg.csum = csum_partial(reply->data, (int)reply->len, 0);
    arg.csumoffset = (int)(offsetof(tcphdr, check) / 2);
    arg.bound_dev_if = in->skb_iif;
    ip_unicast_reply_send(v->tcp_sk, const_cast<sk_buff *>(in), &IPCB(const_cast<sk_buff *>(in))->opt, iph->saddr, iph->daddr, &arg);
    kfree_skb(reply);
    return 0;
}

const tcp_reply_ops ipv4_reply_ops = {tcp_v4_send_reply_skb};

// The connection clocks on the timer wheel: one timer per socket, armed at
// its earliest deadline; a held socket is tried again a jiffy later.
struct tcp_wheel {
    wheel_timer timer;
    struct sock *sk;
    hrtimer_record comp_sack; // the finer clock of compressed SACK
    hrtimer_record pacing;    // the next departure of a paced socket
};

void tcp_wheel_fire(wheel_timer *t);

void tcp_timer_arm(struct sock *sk)
{
    unsigned long when;
    tcp_wheel *w = (tcp_wheel *)tcp_sk(sk)->timer_ctx;
    if (!w || !tcp_next_timer(sk, &when))
        return;
    // The softirq and the user arm it side by side: the pending timer's
    // reference is taken once, by whoever queued it (timer_reduce says 0).
    sock_hold(sk);
    if (timer_reduce(&w->timer, when))
        sock_put(sk);
}

void tcp_timer_soon(struct sock *sk)
{
    tcp_wheel *w = (tcp_wheel *)tcp_sk(sk)->timer_ctx;
    if (!w)
        return;
    sock_hold(sk);
    if (timer_reduce(&w->timer, jiffies + 1))
        sock_put(sk);
}

void tcp_wheel_fire_sk(struct sock *sk)
{
    if (mutex_trylock(&sk->sk_lock)) {
        tcp_run_due_timers(sk);
        tcp_release_sock(sk);
        tcp_timer_arm(sk);
    } else {
        tcp_timer_soon(sk);
    }
}

void tcp_wheel_fire(wheel_timer *t)
{
    tcp_wheel *w = container_of(t, tcp_wheel, timer);
    struct sock *sk = w->sk;
    tcp_wheel_fire_sk(sk);
    sock_put(sk);
}

// The ACK held back by SACK compression is due within a jiffy: a soft
// high-resolution timer runs the socket's clocks then. A queued timer
// holds one reference (arming is serialised by the socket's owner).
hrtimer_restart tcp_comp_sack_fire(hrtimer_record *t)
{
    tcp_wheel *w = container_of(t, tcp_wheel, comp_sack);
    tcp_wheel_fire_sk(w->sk);
    sock_put(w->sk);
    return HRTIMER_NORESTART;
}

void tcp_comp_sack_arm(struct sock *sk, u64 delay_ns, u64 slack_ns)
{
    tcp_wheel *w = (tcp_wheel *)tcp_sk(sk)->timer_ctx;
    if (!w)
        return;
    if (hrtimer_try_to_cancel(&w->comp_sack) != 1)
        sock_hold(sk);
    hrtimer_start_range_ns(&w->comp_sack, ns_to_ktime(delay_ns), slack_ns, HRTIMER_MODE_REL_SOFT);
}

// The departure time of a paced socket came: its send path runs again
// (from this softirq when no one holds the socket, else when the holder
// lets go). A queued timer holds one reference.
hrtimer_restart tcp_pace_fire(hrtimer_record *t)
{
    tcp_wheel *w = container_of(t, tcp_wheel, pacing);
    struct sock *sk = w->sk;
    tcp_tsq_kick(sk);
    sock_put(sk);
    return HRTIMER_NORESTART;
}

// Called by the socket's owner; a timer already queued is for the same
// departure (nothing is sent while it waits).
void tcp_pacing_arm(struct sock *sk, u64 delay_ns)
{
    tcp_wheel *w = (tcp_wheel *)tcp_sk(sk)->timer_ctx;
    if (!w || hrtimer_is_queued(&w->pacing))
        return;
    sock_hold(sk);
    hrtimer_start(&w->pacing, ns_to_ktime(delay_ns), HRTIMER_MODE_REL_SOFT);
}

// Time-wait sockets are reaped by one timer each second.
wheel_timer tw_reaper;
void tw_reaper_fire(wheel_timer *t)
{
    inet_twsk_run_due(nullptr);
    mod_timer(t, jiffies + HZ / 10);
}

// ---------------------------------------------------------------------------
// The transport record.

int tcp_v4_init_sock(struct sock *sk)
{
    tcp_init_sock(sk);
    inet_csk(sk)->icsk_af_ops = &ipv4_specific;
    inet_sk(sk)->is_icsk = 1;
    tcp_wheel *w = (tcp_wheel *)kzalloc(sizeof *w, GFP_KERNEL);
    if (!w)
        return -ENOBUFS;
    w->sk = sk;
    timer_setup(&w->timer, tcp_wheel_fire, 0);
    hrtimer_init(&w->comp_sack, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
    w->comp_sack.function = tcp_comp_sack_fire;
    hrtimer_init(&w->pacing, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
    w->pacing.function = tcp_pace_fire;
    tcp_sk(sk)->timer_ctx = w;
    // No queueing discipline here paces: the socket does.
    tcp_sk(sk)->pacing_internal = 1;
    return 0;
}

void tcp_v4_destroy_sock(struct sock *sk)
{
    tcp_fastopen_request_free(sk);
    tcp_wheel *w = (tcp_wheel *)tcp_sk(sk)->timer_ctx;
    if (w) {
        del_timer(&w->timer);
        // A queued high-resolution timer holds a reference, so neither is
        // queued now; one that runs is this very call (its expiry dropped
        // the last reference), which waiting for would never end.
        hrtimer_try_to_cancel(&w->comp_sack);
        hrtimer_try_to_cancel(&w->pacing);
        kfree(w);
        tcp_sk(sk)->timer_ctx = nullptr;
    }
}

int tcp_v4_get_port(struct sock *sk, unsigned short snum);

// The local port of a connect: the walk over the range with the
// perturbation table, a time-wait holder taken over when the rules allow.
u32 port_perturb[65536];
siphash_key_t port_offset_key;
bool port_offset_ready;

struct connect_walk {
    net *n;
    struct sock *sk;
    int tw_reuse;
    tcp_timewait_sock *tw; // the time-wait socket the port takes over
};

// tcp_tw_reuse 1: any destination; 2: loop-back ones only; and only with
// timestamps last seen more than a second ago, so that PAWS tells the old
// connection's segments from the new one's.
bool connect_tw_ok(const tcp_timewait_sock *tw, void *ctx)
{
    const connect_walk *w = (const connect_walk *)ctx;
    bool loopback = (be32_to_cpu(tw->tw_daddr) >> 24) == 127;
    bool ts_old = tw->tw_tstamp_ok && tw->tw_ts_recent_stamp && (s32)(tcp_seconds() - tw->tw_ts_recent_stamp) > 1;
    return (w->tw_reuse == 1 || (w->tw_reuse == 2 && loopback)) && ts_old;
}

// Whether the four-tuple with the socket's local port is free: not
// established, and not in time-wait unless tcp_tw_reuse lets the new
// connection take the time-wait socket over. A free one is the socket's
// at once: it is in the established table when this returns.
enum inet_port_check connect_tuple_take(connect_walk *w)
{
    tcp_timewait_sock *tw;
    if (inet_ehash_insert_unique(w->sk, connect_tw_ok, w, &tw))
        return INET_PORT_BUSY;
    w->tw = tw;
    return tw ? INET_PORT_TW_REUSE : INET_PORT_FREE;
}

enum inet_port_check connect_port_check(void *ctx, int port)
{
    connect_walk *w = (connect_walk *)ctx;
    // A port that a bind holds is left to it; a free one gets a bucket.
    bool exists;
    if (inet_bind_port_taken_by_bind(w->n, (unsigned short)port, &exists))
        return INET_PORT_BUSY;
    inet_sk(w->sk)->inet_sport = cpu_to_be16((u16)port);
    return connect_tuple_take(w);
}

// Takes over the time-wait socket of the connection's four-tuple: the new
// connection starts beyond the old one's sequence space.
void connect_tw_takeover(struct sock *sk, tcp_timewait_sock *tw)
{
    tcp_sk(sk)->snd_una = inet_tw_reuse_isn(tw->tw_snd_nxt);
    inet_twsk_deschedule_put(tw);
    inet_twsk_put(tw);
}

// connect of a socket bound to its port: the four-tuple must be free.
int tcp_v4_connect_bound(struct sock *sk)
{
    net *n = sock_net(sk);
    connect_walk cw = {n, sk, tcp_settings(n)->sysctl_tcp_tw_reuse, nullptr};
    enum inet_port_check c = connect_tuple_take(&cw);
    if (c == INET_PORT_BUSY)
        return -EADDRNOTAVAIL;
    if (cw.tw)
        connect_tw_takeover(sk, cw.tw);
    return 0;
}

bool connect_port_reserved(void *ctx, int port)
{
    return inet_is_local_reserved_port(((connect_walk *)ctx)->n, (unsigned short)port);
}

u32 connect_rand8(void *) { return get_random_u32() & 7; }

int tcp_v4_connect_port(struct sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    if (!__atomic_load_n(&port_offset_ready, __ATOMIC_ACQUIRE)) {
        get_random_bytes(&port_offset_key, sizeof port_offset_key);
        __atomic_store_n(&port_offset_ready, true, __ATOMIC_RELEASE);
    }
    connect_walk cw = {n, sk, tcp_settings(n)->sysctl_tcp_tw_reuse, nullptr};
    inet_port_walk w = {};
    inet_get_local_port_range(n, &w.low, &w.high);
    w.reserved = connect_port_reserved;
    w.check = connect_port_check;
    w.ctx = &cw;
    w.port_offset = (u32)siphash_3u32(inet->inet_saddr, inet->inet_daddr, inet->inet_dport, &port_offset_key);
    w.perturb = &port_perturb[w.port_offset & 0xffff];
    w.rand8 = connect_rand8;
    bool tw_reuse;
    int port = inet_connect_port_pick(&w, &tw_reuse);
    if (port < 0) {
        inet->inet_sport = 0;
        return port;
    }
    if (cw.tw)
        connect_tw_takeover(sk, cw.tw);
    int err = inet_bind_connect_port(sk, (unsigned short)port);
    if (err) {
        inet_ehash_remove(sk);
        inet->inet_sport = 0;
    }
    return err;
}

int tcp_v4_connect(struct sock *sk, void *uaddr, int addr_len)
{
    sockaddr_in *usin = (sockaddr_in *)uaddr;
    inet_sock *inet = inet_sk(sk);
    if (addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    flowi4 fl4;
    rtable *rt = ip_route_output_ports(sock_net(sk), &fl4, sk, usin->sin_addr.s_addr, inet->inet_saddr,
                                       usin->sin_port, inet->inet_sport, IPPROTO_TCP, inet->tos,
                                       inet->sk.sk_bound_dev_if);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
        ip_rt_put(rt);
        return -ENETUNREACH;
    }
    if (!inet->inet_saddr)
        inet->inet_saddr = fl4.saddr;
    inet->inet_rcv_saddr = inet->inet_saddr;
    inet->inet_daddr = usin->sin_addr.s_addr;
    inet->inet_dport = usin->sin_port;
    inet->cork.fl = fl4;
    sk_dst_set(sk, &rt->dst);
    int err = 0;
    bool bound = inet->inet_num != 0;
    if (!inet->inet_num)
        err = tcp_v4_connect_port(sk);
    else if (!inet_csk(sk)->icsk_bind_hash)
        err = inet_csk_get_port(sk, inet->inet_num, nullptr); // bound before, released since
    if (!err && !tcp_sk(sk)->ehashed && bound)
        err = tcp_v4_connect_bound(sk);
    if (err) {
        sk_dst_reset(sk);
        return err;
    }
    tcp_sk(sk)->advmss = (u16)(dst_mtu(&rt->dst) > 40 ? dst_mtu(&rt->dst) - 40 : TCP_MSS_DEFAULT);
    bool defer;
    err = tcp_fastopen_defer_connect(sk, &defer);
    if (err || defer)
        return err ? err : 1;
    err = tcp_connect(sk);
    tcp_timer_arm(sk);
    return err;
}

int tcp_v4_get_port(struct sock *sk, unsigned short snum)
{
    inet_bind_range r = {};
    if (!snum) {
        inet_get_local_port_range(sock_net(sk), &r.low, &r.high);
        r.start = r.high >= r.low ? get_random_u32() % ((u32)(r.high - r.low) + 1) : 0;
        r.reserved = inet_is_local_reserved_port;
    }
    return inet_csk_get_port(sk, snum, &r);
}

int tcp_v4_listen(struct sock *sk, int backlog)
{
    lock_sock(sk);
    int err = 0;
    if (!inet_sk(sk)->inet_num)
        err = tcp_v4_get_port(sk, 0);
    // The port is taken again as a listener's.
    if (!err && sk->sk_state != TCP_LISTEN)
        err = inet_csk_listen_port(sk);
    if (!err)
        err = tcp_listen_start(sk, backlog);
    tcp_release_sock(sk);
    return err;
}

struct sock *tcp_v4_accept(struct sock *sk, int flags, int *err, bool kern)
{
    lock_sock(sk);
    struct sock *child = tcp_accept(sk, err);
    while (!child && *err == -EAGAIN && !(flags & O_NONBLOCK)) {
        tcp_release_sock(sk);
        long r = wait_event_interruptible(*sk_sleep(sk), !list_empty(&inet_csk(sk)->icsk_accept_list) ||
                                                             sk->sk_state != TCP_LISTEN);
        lock_sock(sk);
        if (r < 0) {
            *err = -ERESTARTSYS;
            break;
        }
        child = tcp_accept(sk, err);
    }
    tcp_release_sock(sk);
    return child;
}

void tcp_v4_close(struct sock *sk, long timeout)
{
    lock_sock(sk);
    sock_hold(sk);
    tcp_close(sk, timeout);
    tcp_release_sock(sk);
    tcp_timer_arm(sk);
    sock_put(sk);
}

// The family passes the directions as a mask (RCV_SHUTDOWN, SEND_SHUTDOWN),
// already held; tcp_shutdown takes shutdown(2)'s numbering.
void tcp_v4_shutdown(struct sock *sk, int how)
{
    tcp_shutdown(sk, how - 1);
    tcp_release_cb(sk);
    tcp_timer_arm(sk);
}

int tcp_v4_setsockopt(struct sock *sk, int level, int optname, const void *uval, unsigned int optlen)
{
    if (level != IPPROTO_TCP)
        return ip_setsockopt(sk, level, optname, uval, optlen);
    u8 buf[64];
    if (optlen > sizeof buf)
        optlen = sizeof buf;
    if (copy_from_user(buf, uval, optlen))
        return -EFAULT;
    lock_sock(sk);
    int err = tcp_setsockopt_value(sk, optname, buf, optlen, capable(CAP_NET_ADMIN));
    tcp_release_sock(sk);
    tcp_timer_arm(sk);
    return err;
}

int tcp_v4_getsockopt(struct sock *sk, int level, int optname, void *uval, int *ulen)
{
    if (level != IPPROTO_TCP)
        return ip_getsockopt(sk, level, optname, uval, ulen);
    int len;
    if (copy_from_user(&len, ulen, sizeof len))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    // Big enough for the largest record read back (TCP_INFO).
    u8 buf[128];
    static_assert(sizeof(tcp_info) <= sizeof buf, "the TCP_INFO record fits the option buffer");
    unsigned int n = (unsigned int)len < sizeof buf ? (unsigned int)len : sizeof buf;
    lock_sock(sk);
    int err = tcp_getsockopt_value(sk, optname, buf, &n, capable(CAP_NET_ADMIN));
    tcp_release_sock(sk);
    if (err)
        return err;
    len = (int)n;
    if (copy_to_user(uval, buf, n) || copy_to_user(ulen, &len, sizeof len))
        return -EFAULT;
    return 0;
}

// The first send of a closed socket with MSG_FASTOPEN connects to the
// message's address: its first bytes ride on the SYN when the cookie
// cache (or the no-cookie setting) allows, else they wait for the
// handshake while the SYN asks for a cookie.
int tcp_sendmsg_fastopen(struct sock *sk, msghdr_k *msg, size_t size)
{
    bool deferred = tcp_sk(sk)->fastopen_deferred;
    if (!deferred && (!msg->msg_name || msg->msg_namelen < (int)sizeof(sockaddr_in)))
        return -EDESTADDRREQ;
    u8 data[TCP_FASTOPEN_SYN_DATA_MAX];
    size_t n = size < sizeof data ? size : sizeof data;
    if (n && copy_from_iter(data, n, &msg->msg_iter) != n)
        return -EFAULT;
    int taken = tcp_fastopen_request_data(sk, data, (unsigned int)n);
    if (taken < 0)
        return taken;
    // A deferred connect has its addresses and port: the SYN goes now.
    tcp_sk(sk)->fastopen_deferred = 0;
    int err = deferred ? tcp_connect(sk) : tcp_v4_connect(sk, msg->msg_name, msg->msg_namelen);
    if (err) {
        tcp_fastopen_request_free(sk);
        return err;
    }
    if (sk->sk_socket)
        sk->sk_socket->state = deferred ? SS_CONNECTED : SS_CONNECTING;
    return taken;
}

int tcp_v4_sendmsg(struct sock *sk, msghdr_k *msg, size_t size)
{
    u8 chunk[2048];
    size_t sent = 0;
    int err = 0;
    bool nonblock = (msg->msg_flags & MSG_DONTWAIT) || !sk->sk_sndtimeo;
    lock_sock(sk);
    if (((msg->msg_flags & MSG_FASTOPEN) || tcp_sk(sk)->fastopen_deferred) && sk->sk_state == TCP_CLOSE) {
        int r = tcp_sendmsg_fastopen(sk, msg, size);
        tcp_release_sock(sk);
        tcp_timer_arm(sk);
        return r;
    }
    while (sent < size && !err) {
        size_t n = size - sent < sizeof chunk ? size - sent : sizeof chunk;
        size_t got = copy_from_iter(chunk, n, &msg->msg_iter);
        if (!got) {
            err = -EFAULT;
            break;
        }
        size_t off = 0;
        while (off < got) {
            tcp_sndbuf_expand(sk);
            // PSH on the write's last segment only (none with MSG_MORE).
            bool more = sent + got < size || (msg->msg_flags & MSG_MORE);
            int r = tcp_send_data_more(sk, chunk + off, (unsigned int)(got - off), more);
            if (r > 0) {
                off += (size_t)r;
                continue;
            }
            // A Fast Open child accepted before its handshake ended, or a
            // client whose Fast Open send began the handshake, sends once
            // the handshake has ended.
            bool handshake = r == -ENOTCONN && (sk->sk_state == TCP_SYN_RECV || sk->sk_state == TCP_SYN_SENT);
            if ((r != -EAGAIN && !handshake) || nonblock) {
                err = handshake ? -EAGAIN : r;
                break;
            }
            // The send buffer is full: wait for acknowledgements.
            tcp_release_sock(sk);
            tcp_timer_arm(sk);
            long w = wait_event_interruptible(*sk_sleep(sk), (sk->sk_state != TCP_SYN_RECV &&
                                                              sk->sk_state != TCP_SYN_SENT &&
                                                              tcp_stream_memory_free(sk)) ||
                                                                 sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN) ||
                                                                 sk->sk_state == TCP_CLOSE);
            lock_sock(sk);
            if (w < 0) {
                err = -ERESTARTSYS;
                break;
            }
        }
        sent += off;
    }
    tcp_release_sock(sk);
    tcp_timer_arm(sk);
    // What was accepted counts; an error only when nothing was.
    return sent ? (int)sent : err;
}

int tcp_v4_recvmsg(struct sock *sk, msghdr_k *msg, size_t len, int flags, int *addr_len)
{
    u8 chunk[2048];
    bool peek = flags & MSG_PEEK;
    lock_sock(sk);
    int r;
    for (;;) {
        r = tcp_recv_data(sk, chunk, (unsigned int)(len < sizeof chunk ? len : sizeof chunk), peek);
        if (r != -EAGAIN || (flags & MSG_DONTWAIT) || !sk->sk_rcvtimeo)
            break;
        tcp_release_sock(sk);
        long w = wait_event_interruptible(*sk_sleep(sk), !skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err ||
                                                             (sk->sk_shutdown & RCV_SHUTDOWN) ||
                                                             (sk->sk_state == TCP_CLOSE &&
                                                              !tcp_sk(sk)->fastopen_deferred));
        lock_sock(sk);
        if (w < 0) {
            r = -ERESTARTSYS;
            break;
        }
    }
    tcp_release_sock(sk);
    tcp_timer_arm(sk);
    if (r > 0 && copy_to_iter(chunk, (size_t)r, &msg->msg_iter) != (size_t)r)
        return -EFAULT;
    return r;
}

unsigned int tcp_v4_poll(file *f, socket *sock, poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    poll_wait(f, sk_sleep(sk), wait);
    tcp_sndbuf_expand(sk);
    return tcp_poll_mask(sk);
}

int tcp_v4_disconnect(struct sock *sk, int flags) { return tcp_disconnect(sk, flags); }

int tcp_v4_backlog_rcv(struct sock *sk, sk_buff *skb)
{
    int r = sk->sk_state == TCP_LISTEN ? tcp_v4_listen_rcv(sk, skb) : tcp_rcv_state_process(sk, skb);
    if (r == 1) {
        tcp_v4_send_reset(sk, skb);
        kfree_skb(skb);
    }
    return 0;
}

void tcp_v4_unhash_op(struct sock *sk) { tcp_v4_unhash(sk); }

int tcp_v4_err(sk_buff *skb, u32 info)
{
    // An ICMP error about one of our segments: a soft error the next
    // time-out reports.
    const iphdr *iph = (const iphdr *)skb->data;
    if (skb->len < iph->ihl * 4u + 8)
        return 0;
    const tcphdr *th = (const tcphdr *)(skb->data + iph->ihl * 4);
    struct sock *sk = tcp_v4_lookup_established(skb->dev ? dev_net(skb->dev) : &init_net, iph->daddr, th->dest,
                                                iph->saddr, th->source, tcp_v4_dif(skb));
    if (!sk)
        return 0;
    sk->sk_err_soft = EHOSTUNREACH;
    sock_put(sk);
    return 0;
}

} // namespace

proto tcp_prot = {
    .name = "TCP",
    .obj_size = sizeof(tcp_sock),
    .init = tcp_v4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .close = tcp_v4_close,
    .connect = tcp_v4_connect,
    .disconnect = tcp_v4_disconnect,
    .accept = tcp_v4_accept,
    .listen = tcp_v4_listen,
    .shutdown = tcp_v4_shutdown,
    .setsockopt = tcp_v4_setsockopt,
    .getsockopt = tcp_v4_getsockopt,
    .sendmsg = tcp_v4_sendmsg,
    .recvmsg = tcp_v4_recvmsg,
    .backlog_rcv = tcp_v4_backlog_rcv,
    .release_cb = tcp_release_cb,
    .release_sock = tcp_release_sock,
    .unhash = tcp_v4_unhash_op,
    .get_port = tcp_v4_get_port,
    .poll = tcp_v4_poll,
    .memory_allocated = &tcp_memory_allocated,
};

namespace {

const net_protocol tcp_protocol = {
    .early_demux = nullptr,
    .handler = tcp_v4_rcv,
    .err_handler = tcp_v4_err,
    .no_policy = 1,
    .icmp_strict_tag_validation = 1,
};

inet_protosw tcp_protosw = {
    .type = SOCK_STREAM,
    .protocol = IPPROTO_TCP,
    .prot = &tcp_prot,
    .ops = &inet_stream_ops,
    .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

} // namespace

namespace {

// "tcpmhash_entries=": the size of the metrics table.
char tcpmhash_entries[16];
int set_tcpmhash_entries(char *arg)
{
    if (arg) {
        strncpy(tcpmhash_entries, arg, sizeof tcpmhash_entries - 1);
        tcpmhash_entries[sizeof tcpmhash_entries - 1] = 0;
    }
    return 0;
}
__setup("tcpmhash_entries=", set_tcpmhash_entries);

} // namespace

// The start-up of TCP over IPv4 (from the inet family's start-up): the
// algorithms (cubic the default), the metrics table, the control socket,
// the protocol and the socket type.
int tcp_v4_init(void)
{
    int nerr = tcp_net_state_init();
    if (nerr)
        return nerr;
    tcp_v4_ehash_init((unsigned long long)totalram_pages() * PAGE_SIZE);
    tcp_cong_registry_init();
    cubictcp_register();
    tcp_cong_default_set("cubic");
    tcp_metrics_init((unsigned)tcp_metrics_hash_log(totalram_pages(), tcpmhash_entries));
    tcp_metrics_nl_init();
    tcp_v4_reply_ops = &ipv4_reply_ops;
    tcp_settings_lookup = net_ipv4;
    tcp_net_init(&init_net);
    tcp_timer_arm_hook = tcp_timer_arm;
    tcp_timer_soon_hook = tcp_timer_soon;
    tcp_comp_sack_timer_hook = tcp_comp_sack_arm;
    tcp_clock_us_hook = [] { return local_clock() / 1000; };
    tcp_clock_ns_hook = local_clock;
    tcp_pacing_timer_hook = tcp_pacing_arm;
    tcp_tasklet_init();
    tcp_dst_negative_advice_hook = sk_dst_reset;
    tcp_bpf_init(&tcp_prot);
    xfrm4_protocol_init();
    netns_ipv4 *v = net_ipv4(&init_net);
    if (v && !v->tcp_sk) {
        struct sock *ctl;
        if (inet_ctl_sock_create(&ctl, AF_INET, SOCK_RAW, IPPROTO_TCP, &init_net) == 0)
            v->tcp_sk = ctl;
    }
    timer_setup(&tw_reaper, tw_reaper_fire, 0);
    mod_timer(&tw_reaper, jiffies + HZ / 10);
    int err = proto_register(&tcp_prot);
    if (err)
        return err;
    if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0) {
        pr_crit("%s: Cannot add TCP protocol\n", __func__);
        return -EAGAIN;
    }
    inet_register_protosw(&tcp_protosw);
    return 0;
}

namespace {

struct tcp4_seq_walk {
    seq_file *m;
    net *n;
    int slot;
};

void tcp4_seq_line(seq_file *m, int len, const char *buf)
{
    // The formatters pad each line to its width and end it.
    if (len > 0)
        seq_write(m, buf, (size_t)len);
}

void tcp4_seq_sock(struct sock *sk, void *arg)
{
    auto *w = static_cast<tcp4_seq_walk *>(arg);
    if (sk->sk_net != w->n)
        return;
    char buf[TCP4_PROC_LINE_WIDTH + 64];
    u32 uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : 0;
    unsigned long ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
    int len = tcp4_format_sock(buf, sizeof buf, w->slot++, sk, uid, ino);
    tcp4_seq_line(w->m, len, buf);
}

void tcp4_seq_tw(tcp_timewait_sock *tw, void *arg)
{
    auto *w = static_cast<tcp4_seq_walk *>(arg);
    if (tw->tw_net != w->n)
        return;
    char buf[TCP4_PROC_LINE_WIDTH + 64];
    int len = tcp4_format_tw(buf, sizeof buf, w->slot++, tw);
    tcp4_seq_line(w->m, len, buf);
}

int tcp4_seq_show(seq_file *m, void *)
{
    char buf[TCP4_PROC_LINE_WIDTH + 64];
    int len = tcp4_proc_header_line(buf, sizeof buf);
    tcp4_seq_line(m, len, buf);
    tcp4_seq_walk w = {m, current_net(), 0};
    tcp_v4_for_each(tcp4_seq_sock, tcp4_seq_tw, &w);
    return 0;
}

// In the kernel TCP starts after the datagram transports, whose raw
// sockets its control socket is made of.
int tcp_v4_initcall()
{
    int err = tcp_v4_init();
    if (!err)
        proc_create_single_data("net/tcp", 0444, nullptr, tcp4_seq_show, nullptr);
    return err;
}
device_initcall(tcp_v4_initcall);

} // namespace
