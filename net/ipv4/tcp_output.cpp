// The send side of TCP: option writing, segment building and transmission
// through the socket's address-family operations, window selection, ACKs
// (immediate and delayed), SYN/SYN-ACK/FIN/RST and retransmission.
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/net/dst.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_fastopen.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/softirq.h>
#include <kavro/spinlock.h>

#include "tcp_internal.h"

// Room kept in front of a segment for the network and link headers.
#define TCP_MAX_HEADER 128

u32 tcp_time_stamp(void) { return (u32)jiffies * (1000 / HZ); }

u64 (*tcp_clock_us_hook)(void);

u64 tcp_clock_us(void)
{
    // One second in, so that 0 stays "never", and never the same value
    // twice: what is sent after something else is later. A source that
    // went back (a test's clock set anew) starts over.
    static DEFINE_SPINLOCK(clock_lock);
    static u64 last_src, last;
    u64 t = tcp_clock_us_hook ? tcp_clock_us_hook()
                              : (u64)(jiffies_64 - INITIAL_JIFFIES) * (USEC_PER_SEC / HZ);
    t += USEC_PER_SEC;
    unsigned long flags;
    spin_lock_irqsave(&clock_lock, flags);
    if (t < last_src)
        last = 0;
    last_src = t;
    if (t <= last)
        t = last + 1;
    last = t;
    spin_unlock_irqrestore(&clock_lock, flags);
    return t;
}

unsigned int tcp_options_size(const tcp_out_options *o)
{
    unsigned int size = 0;
    if (o->options & OPTION_MSS)
        size += 4;
    if (o->options & OPTION_TS)
        size += 12; // with two NOPs or SACK-permitted in front
    else if (o->options & OPTION_SACK_ADVERTISE)
        size += 4;
    if (o->options & OPTION_WSCALE)
        size += 4;
    if (o->options & OPTION_FAST_OPEN_COOKIE && o->foc && o->foc->len >= 0)
        size += (2u + (unsigned)o->foc->len + 3u) & ~3u;
    if (o->num_sack_blocks)
        size += 4 + 8u * o->num_sack_blocks;
    return size;
}

unsigned int tcp_options_write(u8 *p, const tcp_out_options *o)
{
    u8 *start = p;
    if (o->options & OPTION_MSS) {
        *p++ = TCPOPT_MSS;
        *p++ = TCPOLEN_MSS;
        put_unaligned_be16(o->mss, p);
        p += 2;
    }
    if (o->options & OPTION_TS) {
        if (o->options & OPTION_SACK_ADVERTISE) {
            *p++ = TCPOPT_SACK_PERM;
            *p++ = TCPOLEN_SACK_PERM;
        } else {
            *p++ = TCPOPT_NOP;
            *p++ = TCPOPT_NOP;
        }
        *p++ = TCPOPT_TIMESTAMP;
        *p++ = TCPOLEN_TIMESTAMP;
        put_unaligned_be32(o->tsval, p);
        put_unaligned_be32(o->tsecr, p + 4);
        p += 8;
    } else if (o->options & OPTION_SACK_ADVERTISE) {
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_SACK_PERM;
        *p++ = TCPOLEN_SACK_PERM;
    }
    if (o->options & OPTION_WSCALE) {
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_WINDOW;
        *p++ = TCPOLEN_WINDOW;
        *p++ = o->ws;
    }
    if (o->options & OPTION_FAST_OPEN_COOKIE && o->foc && o->foc->len >= 0) {
        unsigned int len = 2u + (unsigned)o->foc->len;
        *p++ = TCPOPT_FASTOPEN;
        *p++ = (u8)len;
        memcpy(p, o->foc->val, (size_t)o->foc->len);
        p += o->foc->len;
        while ((p - start) & 3)
            *p++ = TCPOPT_NOP;
    }
    if (o->num_sack_blocks) {
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_SACK;
        *p++ = (u8)(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK * o->num_sack_blocks);
        for (unsigned i = 0; i < o->num_sack_blocks; i++) {
            put_unaligned_be32(o->sacks[i].start_seq, p);
            put_unaligned_be32(o->sacks[i].end_seq, p + 4);
            p += 8;
        }
    }
    return (unsigned int)(p - start);
}

void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
                               u8 *rcv_wscale, u32 init_rcv_wnd, int workaround_signed_windows, int rmem2,
                               int rmem_max)
{
    if (*window_clamp == 0)
        *window_clamp = 65535u << TCP_MAX_WSCALE;
    u32 sp = space < 0 ? 0 : (u32)space;
    if (sp > *window_clamp)
        sp = *window_clamp;
    if (sp > mss)
        sp = (sp / mss) * mss;
    *rcv_wnd = tcp_min(sp, workaround_signed_windows ? 32767u : 65535u);
    if (init_rcv_wnd)
        *rcv_wnd = tcp_min(*rcv_wnd, init_rcv_wnd * mss);
    *rcv_wscale = 0;
    if (wscale_ok) {
        u32 big = tcp_max((u32)rmem2, tcp_max((u32)rmem_max, sp));
        sp = tcp_min(*window_clamp, big);
        int fls = sp ? 32 - __builtin_clz(sp) : 0;
        int ws = fls - 15;
        if (ws < 0)
            ws = 0;
        if (ws > TCP_MAX_WSCALE)
            ws = TCP_MAX_WSCALE;
        *rcv_wscale = (u8)ws;
    }
    *window_clamp = tcp_min(65535u << *rcv_wscale, *window_clamp);
}

u16 tcp_select_window(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    // The advertised window never shrinks: what was offered stays offered.
    u32 cur = tcp_receive_window(tp);
    int free_space = sk->sk_rcvbuf - sk_rmem_alloc_get(sk);
    u32 space = free_space > 0 ? (u32)free_space / 2 : 0;
    if (space > tp->window_clamp)
        space = tp->window_clamp;
    // Under memory pressure the offer grows no further than four segments.
    if (tcp_under_memory_pressure())
        space = tcp_min(space, 4u * tp->advmss);
    u32 new_win = space < cur ? cur : space;
    u32 scale = tp->rx_opt.rcv_wscale;
    // Round down to what the scale can express.
    new_win = (new_win >> scale) << scale;
    if ((new_win >> scale) > 65535)
        new_win = 65535u << scale;
    if (new_win < cur && ((cur + (1u << scale) - 1) >> scale) << scale > cur)
        new_win = ((cur + (1u << scale) - 1) >> scale) << scale;
    tp->rcv_wnd = new_win;
    tp->rcv_wup = tp->rcv_nxt;
    return (u16)(new_win >> scale);
}

// A peer with a tiny window gains nothing from segments of a full MSS:
// segments are cut to half its largest window seen (all of it when that
// is no more than the default MSS), but never below 68 bytes of IP
// datagram less our headers.
u32 tcp_bound_to_half_wnd(const tcp_sock *tp, u32 pktsize)
{
    u32 cutoff = tp->max_window > TCP_MSS_DEFAULT ? tp->max_window >> 1 : tp->max_window;
    if (!cutoff || pktsize <= cutoff)
        return pktsize;
    u32 hdr = (u32)sizeof(tcphdr) + (tp->rx_opt.tstamp_ok ? 12u : 0u);
    return tcp_max(cutoff, 68u - hdr);
}

u32 tcp_current_mss(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 mss = tp->mss_cache;
    if (tp->rx_opt.tstamp_ok)
        mss -= 12;
    return tcp_bound_to_half_wnd(tp, mss);
}

u32 tcp_mtu_to_mss(const struct sock *sk, u32 mtu)
{
    const inet_connection_sock *icsk = inet_csk(sk);
    u32 hdrs = (icsk->icsk_af_ops ? icsk->icsk_af_ops->net_header_len : 20) + (u32)sizeof(tcphdr);
    return mtu > hdrs ? mtu - hdrs : 0;
}

u32 tcp_mss_to_mtu(const struct sock *sk, u32 mss)
{
    const inet_connection_sock *icsk = inet_csk(sk);
    return mss + (icsk->icsk_af_ops ? icsk->icsk_af_ops->net_header_len : 20) + (u32)sizeof(tcphdr);
}

void tcp_sync_mss(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    const netns_ipv4 *nt = tcp_settings(sk->sk_net);
    if (!tp->mtup_search_low) {
        // Black-hole detection starts from tcp_base_mss; with
        // tcp_mtu_probing 2 it is on from the start.
        tp->mtup_enabled = nt->sysctl_tcp_mtu_probing > 1;
        tp->mtup_search_low = tcp_mss_to_mtu(sk, (u32)nt->sysctl_tcp_base_mss);
    }
    u32 mss = tp->advmss;
    if (tp->rx_opt.mss_clamp && tp->rx_opt.mss_clamp < mss)
        mss = tp->rx_opt.mss_clamp;
    if (tp->mtup_enabled)
        mss = tcp_min(mss, tcp_mtu_to_mss(sk, tp->mtup_search_low));
    if (mss < (u32)tcp_settings(sk->sk_net)->sysctl_tcp_min_snd_mss)
        mss = (u32)tcp_settings(sk->sk_net)->sysctl_tcp_min_snd_mss;
    tp->mss_cache = mss;
}

namespace {

// The SACK blocks to report: a pending D-SACK first, then the runs of the
// out-of-order queue from the newest; at most 4, 3 beside timestamps.
unsigned int tcp_build_sacks(tcp_sock *tp, tcp_sack_block *out)
{
    unsigned int max = tp->rx_opt.tstamp_ok ? 3 : 4;
    unsigned int n = 0;
    if (!tp->rx_opt.sack_ok)
        return 0;
    if (tp->rx_opt.dsack) {
        out[n++] = tp->duplicate_sack[0];
        tp->rx_opt.dsack = 0;
    }
    tcp_sack_block runs[TCP_NUM_SACKS * 4];
    unsigned int nruns = 0;
    sk_buff_head *q = &tp->out_of_order_queue;
    for (sk_buff *s = skb_peek(q); s; s = skb_peek_next(s, q)) {
        tcp_skb_cb *cb = TCP_SKB_CB(s);
        if (nruns && !before(runs[nruns - 1].end_seq, cb->seq)) {
            if (after(cb->end_seq, runs[nruns - 1].end_seq))
                runs[nruns - 1].end_seq = cb->end_seq;
        } else if (nruns < sizeof runs / sizeof runs[0]) {
            runs[nruns].start_seq = cb->seq;
            runs[nruns].end_seq = cb->end_seq;
            nruns++;
        }
    }
    // The newest runs are the most useful to the sender: report from the top.
    while (nruns && n < max)
        out[n++] = runs[--nruns];
    tp->rx_opt.num_sacks = (u8)n;
    return n;
}

sk_buff *tcp_alloc_ctl_skb(unsigned int payload)
{
    sk_buff *skb = alloc_skb(TCP_MAX_HEADER + MAX_TCP_OPTION_SPACE + sizeof(tcphdr) + payload, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, TCP_MAX_HEADER + MAX_TCP_OPTION_SPACE + sizeof(tcphdr));
    return skb;
}

} // namespace

// ECN on an outgoing segment (RFC 3168): new data of an ECN connection
// goes out ECT(0), through the socket's IP TOS field, and carries a CWR
// that is due; retransmissions, pure ACKs and control segments are not
// ECT. While the peer's CE mark is unanswered every ACK echoes ECE.
void tcp_ecn_send(struct sock *sk, const sk_buff *skb, tcphdr *th)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    const tcp_skb_cb *cb = TCP_SKB_CB(skb);
    bool ect = false;
    if ((tp->ecn_flags & TCP_ECN_OK) && !(cb->tcp_flags & (TCPHDR_SYN | TCPHDR_RST))) {
        if (skb->len && !before(cb->seq, tp->snd_nxt)) {
            ect = true;
            if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
                tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
                th->flags |= TCPHDR_CWR;
            }
        }
        if ((tp->ecn_flags & TCP_ECN_DEMAND_CWR) && (th->flags & TCPHDR_ACK))
            th->flags |= TCPHDR_ECE;
    }
    inet->tos = (u8)((inet->tos & ~INET_ECN_MASK) | (ect ? INET_ECN_ECT_0 : INET_ECN_NOT_ECT));
}

// Pacing by the socket: each data packet moves the earliest departure
// time of the next one on by its length at the pacing rate; the send path
// stops while that time is ahead and the pacing timer resumes it.
u64 (*tcp_clock_ns_hook)(void);
void (*tcp_pacing_timer_hook)(struct sock *sk, u64 delay_ns);

u64 tcp_clock_ns(void)
{
    return tcp_clock_ns_hook ? tcp_clock_ns_hook() : (u64)(jiffies_64 - INITIAL_JIFFIES) * TICK_NSEC;
}

namespace {

// After a data packet of `bytes` in `segs` segments went out. The first
// window is not paced (nothing is known of the path yet); a packet sent
// late (timer or scheduling delay) earns back up to half of its own time.
void tcp_pacing_sent(struct sock *sk, u64 bytes, unsigned int segs)
{
    tcp_sock *tp = tcp_sk(sk);
    tp->data_segs_out += segs;
    if (!tp->pacing_internal)
        return;
    u64 now = tcp_clock_ns();
    u64 prior = tp->tcp_wstamp_ns;
    if (tp->tcp_wstamp_ns < now)
        tp->tcp_wstamp_ns = now;
    unsigned long rate = __atomic_load_n(&sk->sk_pacing_rate, __ATOMIC_RELAXED);
    if (!rate || rate == ~0UL || tp->data_segs_out < 10)
        return;
    u64 len_ns = bytes * NSEC_PER_SEC / rate;
    u64 late = tp->tcp_wstamp_ns - prior;
    len_ns -= tcp_min(len_ns / 2, late);
    tp->tcp_wstamp_ns += len_ns;
}

// True while the next departure is ahead: the send path stops and the
// pacing timer is set for the departure. Without a timer to resume it
// nothing waits.
bool tcp_pacing_check(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->pacing_internal || !tcp_pacing_timer_hook)
        return false;
    u64 now = tcp_clock_ns();
    if (tp->tcp_wstamp_ns <= now)
        return false;
    tcp_pacing_timer_hook(sk, tp->tcp_wstamp_ns - now);
    return true;
}

// Throttled sockets whose transmissions completed, per CPU: the CPU's
// tasklet sends again for each of them at once. Only that CPU touches its
// list, with interrupts off (completions come from any context).
struct tsq_cpu {
    list_head head;
    tasklet_struct tasklet;
};
tsq_cpu tsq_cpus[NR_CPUS];
bool tsq_ready;

void tcp_tasklet_func(tasklet_struct *t)
{
    tsq_cpu *q = container_of(t, tsq_cpu, tasklet);
    LIST_HEAD(list);
    unsigned long flags;
    local_irq_save(flags);
    list_splice_init(&q->head, &list);
    local_irq_restore(flags);
    while (!list_empty(&list)) {
        tcp_sock *tp = list_first_entry(&list, tcp_sock, tsq_node);
        list_del(&tp->tsq_node);
        struct sock *sk = (struct sock *)tp;
        // Cleared first: a completion during the run queues it again.
        __atomic_fetch_and(&tp->tsq_flags, ~TCP_TSQ_QUEUED, __ATOMIC_SEQ_CST);
        tcp_tsq_kick(sk);
        sock_put(sk);
    }
}

// Queues sk for its CPU's tasklet (once; the list holds a reference).
// Before the tasklets exist the connection's clock takes it at its next
// jiffy.
void tcp_tsq_queue(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tsq_ready) {
        __atomic_fetch_or(&tp->tsq_flags, TCP_TSQ_DEFERRED, __ATOMIC_SEQ_CST);
        if (tcp_timer_arm_hook)
            tcp_timer_arm_hook(sk);
        return;
    }
    if (__atomic_fetch_or(&tp->tsq_flags, TCP_TSQ_QUEUED, __ATOMIC_SEQ_CST) & TCP_TSQ_QUEUED)
        return;
    sock_hold(sk);
    unsigned long flags;
    local_irq_save(flags);
    tsq_cpu *q = &tsq_cpus[smp_processor_id()];
    list_add_tail(&tp->tsq_node, &q->head);
    tasklet_schedule(&q->tasklet);
    local_irq_restore(flags);
}

} // namespace

void tcp_tasklet_init(void)
{
    if (tsq_ready)
        return;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        INIT_LIST_HEAD(&tsq_cpus[cpu].head);
        tasklet_setup(&tsq_cpus[cpu].tasklet, tcp_tasklet_func);
    }
    tsq_ready = true;
}

// The flag goes up before the lock is tried: a holder that lets go after
// the try sees it in tcp_release_sock, one that let go before lost the
// lock to this try. For a holder that lets go otherwise the connection's
// clock comes back a jiffy later.
void tcp_tsq_kick(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    __atomic_fetch_or(&tp->tsq_flags, TCP_TSQ_DEFERRED, __ATOMIC_SEQ_CST);
    if (!mutex_trylock(&sk->sk_lock)) {
        if (tcp_timer_soon_hook)
            tcp_timer_soon_hook(sk);
        return;
    }
    tcp_tsq_handler(sk);
    tcp_release_sock(sk);
    if (tcp_timer_arm_hook)
        tcp_timer_arm_hook(sk);
}

namespace {

// A packet below the socket: its memory counts against the socket until
// the device is done with it; a completion wakes a throttled sender.
void tcp_wfree(sk_buff *skb)
{
    struct sock *sk = skb->sk;
    tcp_sock *tp = tcp_sk(sk);
    // The socket record stays while this buffer still counts.
    __atomic_sub_fetch(&sk->sk_wmem_alloc, (int)skb->truesize - 1, __ATOMIC_ACQ_REL);
    if ((__atomic_fetch_and(&tp->tsq_flags, ~TCP_TSQ_THROTTLED, __ATOMIC_ACQ_REL) & TCP_TSQ_THROTTLED) &&
        !sock_flag(sk, SOCK_DEAD))
        tcp_tsq_queue(sk);
    if (__atomic_sub_fetch(&sk->sk_wmem_alloc, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_add_fetch(&sk->sk_wmem_alloc, 1, __ATOMIC_RELAXED);
        sk_free(sk);
    }
}

// Builds and sends one packet of the nsegs segments from skb on in the
// write queue (every one but the last a full mss of payload): the header
// from the first, PSH and FIN from the last; more than one goes as one
// segmentation-offload packet that the device (or the core) cuts again.
int tcp_transmit_segs(struct sock *sk, sk_buff *skb, unsigned int nsegs)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    inet_sock *inet = inet_sk(sk);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    tcp_out_options opts = {};
    tcp_sack_block sacks[TCP_NUM_SACKS];
    bool syn = cb->tcp_flags & TCPHDR_SYN;

    if (syn) {
        opts.options |= OPTION_MSS;
        opts.mss = tp->advmss;
        if (tcp_settings(sk->sk_net)->sysctl_tcp_timestamps) {
            opts.options |= OPTION_TS;
            opts.tsval = tcp_time_stamp();
            opts.tsecr = tp->rx_opt.ts_recent;
        }
        if (tcp_settings(sk->sk_net)->sysctl_tcp_window_scaling) {
            opts.options |= OPTION_WSCALE;
            opts.ws = tp->rx_opt.rcv_wscale;
        }
        if (tcp_settings(sk->sk_net)->sysctl_tcp_sack)
            opts.options |= OPTION_SACK_ADVERTISE;
        tcp_fastopen_syn_options(sk, &opts);
    } else {
        if (tp->rx_opt.tstamp_ok) {
            opts.options |= OPTION_TS;
            opts.tsval = tcp_time_stamp();
            opts.tsecr = tp->rx_opt.ts_recent;
        }
        opts.num_sack_blocks = (u8)tcp_build_sacks(tp, sacks);
        opts.sacks = sacks;
    }
    unsigned int optlen = tcp_options_size(&opts);
    unsigned int hlen = sizeof(tcphdr) + optlen;

    unsigned int payload = 0, mss = skb->len;
    sk_buff *last = skb;
    for (unsigned int i = 0; i < nsegs; i++, last = skb_peek_next(last, &tp->write_queue)) {
        payload += last->len;
        if (i + 1 == nsegs)
            break;
    }
    sk_buff *out = alloc_skb(TCP_MAX_HEADER + hlen + payload, GFP_ATOMIC);
    if (!out)
        return -ENOBUFS;
    skb_reserve(out, (int)(TCP_MAX_HEADER + hlen));
    for (sk_buff *s = skb;; s = skb_peek_next(s, &tp->write_queue)) {
        if (s->len)
            skb_put_data(out, s->data, s->len);
        if (s == last)
            break;
    }
    memcpy(out->cb, skb->cb, sizeof out->cb);
    if (nsegs > 1) {
        const u8 tail = TCPHDR_PSH | TCPHDR_FIN;
        TCP_SKB_CB(out)->tcp_flags = (u8)((cb->tcp_flags & ~tail) | (TCP_SKB_CB(last)->tcp_flags & tail));
        TCP_SKB_CB(out)->end_seq = TCP_SKB_CB(last)->end_seq;
        skb_shared_info *sh = skb_shinfo(out);
        sh->gso_size = (u16)mss;
        sh->gso_segs = (u16)nsegs;
        sh->gso_type = icsk->icsk_af_ops && icsk->icsk_af_ops->net_header_len != 20 ? SKB_GSO_TCPV6 : SKB_GSO_TCPV4;
    }
    tcphdr *th = (tcphdr *)skb_push(out, hlen);
    skb_reset_transport_header(out);
    th->source = inet->inet_sport;
    th->dest = inet->inet_dport;
    th->seq = cpu_to_be32(cb->seq);
    th->ack_seq = cpu_to_be32((cb->tcp_flags & TCPHDR_ACK) ? tp->rcv_nxt : 0);
    th->res1 = 0;
    th->doff = (u8)(hlen / 4);
    th->flags = TCP_SKB_CB(out)->tcp_flags;
    tcp_ecn_send(sk, skb, th);
    if (syn)
        th->window = cpu_to_be16((u16)tcp_min(tp->rcv_wnd, 65535));
    else
        th->window = cpu_to_be16(tcp_select_window(sk));
    th->check = 0;
    th->urg_ptr = 0;
    tcp_options_write((u8 *)(th + 1), &opts);
    // Data segments count against the socket while they are below it.
    if (payload) {
        out->sk = sk;
        out->destructor = tcp_wfree;
        __atomic_add_fetch(&sk->sk_wmem_alloc, (int)out->truesize, __ATOMIC_RELAXED);
    }

    if (cb->tcp_flags & TCPHDR_ACK) {
        // This segment carries the ACK: nothing is owed any more; the ACKs
        // held back by SACK compression were saved.
        if (tp->compressed_ack)
            tcp_add_stats(sock_net(sk), TCPEXT_TCPACKCOMPRESSED, tp->compressed_ack);
        tp->compressed_ack = 0;
        tp->compressed_ack_deadline_us = 0;
        icsk->icsk_ack.pending &= (u8)~(ICSK_ACK_SCHED | ICSK_ACK_TIMER | ICSK_ACK_NOW);
        if (icsk->icsk_ack.quick)
            icsk->icsk_ack.quick--;
    }
    tcp_add_stats(sock_net(sk), TCPMIB_OUTSEGS, nsegs);
    if (!icsk->icsk_af_ops || !icsk->icsk_af_ops->queue_xmit) {
        kfree_skb(out);
        return -ENETUNREACH;
    }
    if (icsk->icsk_af_ops->send_check)
        icsk->icsk_af_ops->send_check(sk, out);
    int err = icsk->icsk_af_ops->queue_xmit(sk, out);
    return err > 0 ? 0 : err;
}

} // namespace

// Builds the header in front of a copy of skb's payload and hands it to the
// family. skb stays in the write queue (when queued) untouched.
int tcp_transmit_skb(struct sock *sk, sk_buff *skb, int clone_it)
{
    (void)clone_it;
    return tcp_transmit_segs(sk, skb, 1);
}

void tcp_send_ack(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    sk_buff *skb = tcp_alloc_ctl_skb(0);
    if (!skb) {
        // Try again from the delayed-ACK timer.
        tcp_schedule_ack(sk);
        inet_csk_reset_xmit_timer(sk, -1, TCP_DELACK_MAX, TCP_RTO_MAX);
        return;
    }
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof *cb);
    cb->seq = cb->end_seq = tcp_sk(sk)->snd_nxt;
    cb->tcp_flags = TCPHDR_ACK;
    tcp_transmit_skb(sk, skb, 0);
    kfree_skb(skb);
}

// Compressed SACK: while out-of-order data keeps arriving, the ACKs that
// would each carry a slightly larger SACK are held back, at most
// tcp_comp_sack_nr of them and for at most tcp_comp_sack_delay_ns plus
// tcp_comp_sack_slack_ns; the first ACK of a new hole goes at once, so
// the sender learns of the loss without delay.
void tcp_send_sack_compressed(struct sock *sk, bool new_hole)
{
    tcp_sock *tp = tcp_sk(sk);
    const netns_ipv4 *nt = tcp_settings(sk->sk_net);
    u32 nr = (u32)(nt->sysctl_tcp_comp_sack_nr > 0 ? nt->sysctl_tcp_comp_sack_nr : 0);
    if (new_hole || !tp->rx_opt.sack_ok || tp->compressed_ack >= nr) {
        tcp_send_ack(sk);
        return;
    }
    tp->compressed_ack++;
    if (!tp->compressed_ack_deadline_us) {
        u64 delay = nt->sysctl_tcp_comp_sack_delay_ns > 0 ? (u64)nt->sysctl_tcp_comp_sack_delay_ns : 0;
        u64 slack = nt->sysctl_tcp_comp_sack_slack_ns > 0 ? (u64)nt->sysctl_tcp_comp_sack_slack_ns : 0;
        tp->compressed_ack_deadline_us = tcp_clock_us() + tcp_max((u32)tcp_min((u32)(delay / 1000), 0x7fffffff), 1);
        if (tcp_comp_sack_timer_hook)
            tcp_comp_sack_timer_hook(sk, delay, slack);
    }
}

void (*tcp_comp_sack_timer_hook)(struct sock *sk, u64 delay_ns, u64 slack_ns);

void tcp_comp_sack_run_due(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->compressed_ack_deadline_us || tcp_clock_us() < tp->compressed_ack_deadline_us)
        return;
    // The ACK that goes now is one of those held back, not one saved.
    if (tp->compressed_ack)
        tp->compressed_ack--;
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        tcp_send_ack(sk);
    tp->compressed_ack = 0;
    tp->compressed_ack_deadline_us = 0;
}

bool tcp_comp_sack_when(const struct sock *sk, unsigned long *when)
{
    const tcp_sock *tp = tcp_sk(sk);
    if (!tp->compressed_ack_deadline_us)
        return false;
    u64 now = tcp_clock_us();
    u64 left = tp->compressed_ack_deadline_us > now ? tp->compressed_ack_deadline_us - now : 0;
    u64 tick = USEC_PER_SEC / HZ;
    *when = jiffies + (unsigned long)tcp_max((u32)((left + tick - 1) / tick), 1);
    return true;
}

void tcp_send_delayed_ack(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    u32 ato = icsk->icsk_ack.ato;
    if (ato > TCP_DELACK_MAX)
        ato = TCP_DELACK_MAX;
    if (ato < TCP_ATO_MIN)
        ato = TCP_ATO_MIN;
    unsigned long timeout = jiffies + ato;
    if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
        // An earlier deadline already set stands.
        if (time_before_eq(icsk->icsk_ack.timeout, timeout))
            return;
    }
    icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->icsk_ack.timeout = timeout;
}

// After input: an ACK now (quick mode, more than one full segment unacked,
// holes) or later from the delayed-ACK timer.
void tcp_ack_snd_check(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    if (!(icsk->icsk_ack.pending & ICSK_ACK_SCHED))
        return;
    bool two_full = tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss;
    if ((icsk->icsk_ack.pending & ICSK_ACK_NOW) || (two_full && tcp_select_window_would_open(sk)) ||
        (icsk->icsk_ack.quick && !icsk->icsk_ack.pingpong) ||
        !skb_queue_empty(&tp->out_of_order_queue))
        tcp_send_ack(sk);
    else
        tcp_send_delayed_ack(sk);
}

bool tcp_select_window_would_open(struct sock *sk) { return sk->sk_rcvbuf - sk_rmem_alloc_get(sk) > 0; }

// Each received data segment: the ACK clock (ato) and quick-ack mode.
void tcp_event_data_recv(struct sock *sk, u32 len)
{
    inet_connection_sock *icsk = inet_csk(sk);
    u32 now = (u32)jiffies;
    tcp_schedule_ack(sk);
    if (len > icsk->icsk_ack.rcv_mss)
        icsk->icsk_ack.rcv_mss = (u16)tcp_min(len, 65535);
    if (!icsk->icsk_ack.ato) {
        // The first data: acknowledge at once for a while.
        tcp_enter_quickack(sk);
    } else {
        s32 m = (s32)(now - icsk->icsk_ack.lrcvtime);
        if (m <= TCP_ATO_MIN / 2) {
            icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
        } else if ((u32)m < icsk->icsk_ack.ato) {
            icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + (u32)m;
            if (icsk->icsk_ack.ato > icsk->icsk_rto)
                icsk->icsk_ack.ato = icsk->icsk_rto;
        } else if ((u32)m > icsk->icsk_rto) {
            // After idle: quick ACKs again.
            tcp_enter_quickack(sk);
        }
    }
    icsk->icsk_ack.lrcvtime = now;
}

namespace {

bool tcp_snd_wnd_test(const tcp_sock *tp, const sk_buff *skb)
{
    u32 end = TCP_SKB_CB(skb)->end_seq;
    if (skb->len > tp->mss_cache)
        end = TCP_SKB_CB(skb)->seq + tp->mss_cache;
    return !after(end, tp->snd_una + tp->snd_wnd);
}

void tcp_event_new_data_sent(struct sock *sk, sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 prior = tp->packets_out;
    tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    tp->send_head = skb_peek_next(skb, &tp->write_queue);
    tp->packets_out++;
    tp->prr_out++;
    if (!prior || inet_csk(sk)->icsk_pending == ICSK_TIME_PROBE0)
        tcp_rearm_rto(sk);
}

// The first transmission of nsegs segments from the send head on, as one
// packet.
int tcp_write_xmit_segs(struct sock *sk, sk_buff *skb, unsigned int nsegs)
{
    tcp_sock *tp = tcp_sk(sk);
    u64 now = tcp_clock_us(), bytes = 0;
    sk_buff *s = skb;
    for (unsigned int i = 0; i < nsegs; i++, s = skb_peek_next(s, &tp->write_queue)) {
        TCP_SKB_CB(s)->tx_time = (u32)jiffies;
        TCP_SKB_CB(s)->tcp_flags |= TCPHDR_ACK;
        tcp_rate_skb_sent_sk(sk, s, now);
        bytes += s->len;
    }
    int err = tcp_transmit_segs(sk, skb, nsegs);
    if (err)
        return err;
    tcp_pacing_sent(sk, bytes, nsegs);
    for (unsigned int i = 0; i < nsegs; i++) {
        sk_buff *next = skb_peek_next(skb, &tp->write_queue);
        tcp_event_new_data_sent(sk, skb);
        skb = next;
    }
    tp->lsndtime = (u32)jiffies;
    return 0;
}

int tcp_write_xmit_one(struct sock *sk, sk_buff *skb) { return tcp_write_xmit_segs(sk, skb, 1); }

// The device the connection's route goes out of, when one is cached.
const net_device *tcp_route_dev(const struct sock *sk)
{
    const dst_entry *dst = __sk_dst_get(sk);
    return dst ? dst->dev : nullptr;
}

// Segments per offload packet: what the pacing rate allows below the
// socket (about a millisecond's worth), at least tcp_min_tso_segs, within
// the device's largest packet; 1 when the device cannot segment.
unsigned int tcp_tso_segs(const struct sock *sk, u32 mss)
{
    const net_device *dev = tcp_route_dev(sk);
    if (!dev || !(dev->features & NETIF_F_TSO) || !mss)
        return 1;
    u64 bytes = sk->sk_pacing_rate >> sk->sk_pacing_shift;
    u32 room = dev->gso_max_size > TCP_MAX_HEADER + 61 ? dev->gso_max_size - 1 - TCP_MAX_HEADER - 60 : 0;
    if (bytes > room)
        bytes = room;
    u32 segs = (u32)(bytes / mss);
    int min_tso = tcp_settings(sk->sk_net)->sysctl_tcp_min_tso_segs;
    u32 min_segs = min_tso > 1 ? (u32)min_tso : 1;
    if (segs < min_segs)
        segs = min_segs;
    u32 cap = tcp_min(dev->gso_max_segs, room / mss);
    if (segs > cap)
        segs = cap;
    return segs ? segs : 1;
}

// Waiting for more window makes a fuller packet: while ACKs are due
// (something in flight), a packet smaller than its goal is held back
// unless the windows allow a tcp_tso_win_divisor share of the smaller of
// them, or all that waits already fits.
bool tcp_tso_should_defer(struct sock *sk, sk_buff *skb, u32 mss, unsigned int goal, unsigned int nsegs)
{
    tcp_sock *tp = tcp_sk(sk);
    int divisor = tcp_settings(sk->sk_net)->sysctl_tcp_tso_win_divisor;
    if (nsegs >= goal || !tp->packets_out || !divisor || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
        return false;
    u32 in_flight = tcp_packets_in_flight(tp);
    u32 cong_win = (tp->snd_cwnd > in_flight ? tp->snd_cwnd - in_flight : 0) * mss;
    u32 send_win = tp->snd_una + tp->snd_wnd - TCP_SKB_CB(skb)->seq;
    u32 limit = tcp_min(cong_win, send_win);
    if (tp->write_seq - TCP_SKB_CB(skb)->seq <= limit)
        return false;
    u32 chunk = tcp_min(tp->snd_wnd, tp->snd_cwnd * mss) / (u32)divisor;
    return limit < chunk;
}

// The small-queue limit: bytes below the socket (queues and devices) are
// held to max(2 packets, the pacing rate >> the pacing shift), and to
// tcp_limit_output_bytes, doubled for retransmissions (factor 1). Over it,
// with more than one packet unacknowledged, the socket is throttled until
// a transmit completion wakes it; with one or none it sends anyway.
bool tcp_small_queue_check(struct sock *sk, unsigned int truesize, unsigned int factor)
{
    tcp_sock *tp = tcp_sk(sk);
    u64 limit = 2ULL * truesize, paced = (u64)(sk->sk_pacing_rate >> sk->sk_pacing_shift);
    if (paced > limit)
        limit = paced;
    int lob = tcp_settings(sk->sk_net)->sysctl_tcp_limit_output_bytes;
    u64 cap = lob > 0 ? (u64)lob : 0;
    if (limit > cap)
        limit = cap;
    limit <<= factor;
    if ((u64)sk_wmem_alloc_get(sk) <= limit)
        return false;
    if (tp->packets_out <= 1)
        return false;
    __atomic_fetch_or(&tp->tsq_flags, TCP_TSQ_THROTTLED, __ATOMIC_ACQ_REL);
    // A completion between the test and the mark has seen no mark: test again.
    if ((u64)sk_wmem_alloc_get(sk) > limit)
        return true;
    __atomic_fetch_and(&tp->tsq_flags, ~TCP_TSQ_THROTTLED, __ATOMIC_ACQ_REL);
    return false;
}

} // namespace

// Tail loss probe (tcp_early_retrans 3 and up): while nothing is known
// lost, two smoothed RTTs after the last transmission (plus the peer's
// delayed-ACK time when a single segment is out) and before the
// retransmission timer, a probe draws an ACK that RACK can act on.
bool tcp_schedule_loss_probe(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    if (tcp_settings(sk->sk_net)->sysctl_tcp_early_retrans < 3 || tp->tlp_high_seq || !tp->packets_out ||
        !tp->srtt_us || !tp->rx_opt.sack_ok || icsk->icsk_ca_state != TCP_CA_Open ||
        icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT || icsk->icsk_pending == ICSK_TIME_PROBE0)
        return false;
    u32 timeout = (u32)usecs_to_jiffies(tp->srtt_us >> 2);
    if (tp->packets_out == 1)
        timeout += TCP_DELACK_MAX;
    if (!timeout)
        timeout = 1;
    if (timeout >= icsk->icsk_rto)
        return false;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, TCP_RTO_MAX);
    return true;
}

void tcp_send_loss_probe(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    // New data when the windows take a segment, else the last one again.
    sk_buff *skb = tp->send_head;
    bool probed = skb && tcp_snd_wnd_test(tp, skb) && !tcp_write_xmit_one(sk, skb);
    if (!probed) {
        sk_buff *last = nullptr;
        for (sk_buff *s = skb_peek(&tp->write_queue); s && s != tp->send_head; s = skb_peek_next(s, &tp->write_queue))
            last = s;
        // One the peer holds already says nothing new.
        probed = last && !(TCP_SKB_CB(last)->sacked & TCPCB_SACKED_ACKED) && !tcp_retransmit_skb(sk, last);
    }
    if (probed)
        tp->tlp_high_seq = tp->snd_nxt;
    // The retransmission timer runs from the head's transmission.
    inet_csk(sk)->icsk_pending = ICSK_TIME_LOSS_PROBE;
    tcp_rearm_rto(sk);
}

// Sends what the congestion and receive windows allow (Nagle: a short
// segment waits while data is unacknowledged unless no-delay is set).
void tcp_push_pending_frames(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if ((1u << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN) | TCPF_STATE(TCP_SYN_SENT) |
                                TCPF_STATE(TCP_SYN_RECV)))
        return;
    sk_buff *skb;
    bool sent = false, paced = false;
    s64 raw = (s64)tp->packets_out - tp->sacked_out - tp->lost_out + tp->retrans_out;
    if (raw < 0 && !tp->inflight_warned) {
        tp->inflight_warned = 1;
        pr_warn("invalid inflight: %u state %u cwnd %u mss %d\n", (u32)raw, sk->sk_state, tp->snd_cwnd,
                (int)tp->mss_cache);
    }
    tcp_update_pacing_rate(sk);
    u32 mss = tcp_current_mss(sk);
    unsigned int goal = tcp_tso_segs(sk, mss);
    while ((skb = tp->send_head)) {
        u32 in_flight = tcp_packets_in_flight(tp);
        if (in_flight >= tp->snd_cwnd)
            break;
        if (!tcp_snd_wnd_test(tp, skb))
            break;
        if (skb->len < mss && tp->packets_out && !(tp->nonagle & 1) && !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) &&
            skb_peek_next(skb, &tp->write_queue) == nullptr)
            break;
        // Full segments that follow go along in one offload packet, as far
        // as the goal, the congestion window and the peer's window allow.
        unsigned int nsegs = 1, truesize = skb->truesize;
        u32 cwnd_room = tp->snd_cwnd - in_flight;
        for (sk_buff *last = skb, *next; nsegs < goal && nsegs < cwnd_room && last->len == mss; last = next) {
            next = skb_peek_next(last, &tp->write_queue);
            if (!next || !next->len || next->len > mss || skb_is_nonlinear(next) ||
                (TCP_SKB_CB(next)->tcp_flags & TCPHDR_SYN) ||
                after(TCP_SKB_CB(next)->end_seq, tp->snd_una + tp->snd_wnd))
                break;
            nsegs++;
            truesize += next->truesize;
        }
        if (goal > 1 && tcp_tso_should_defer(sk, skb, mss, goal, nsegs))
            break;
        if ((paced = tcp_pacing_check(sk)))
            break;
        if (tcp_small_queue_check(sk, truesize, 0))
            break;
        if (tcp_write_xmit_segs(sk, skb, nsegs))
            break;
        sent = true;
    }
    if (sent)
        tcp_schedule_loss_probe(sk);
    tp->is_cwnd_limited = tcp_packets_in_flight(tp) >= tp->snd_cwnd;
    // A closed peer window with data waiting: probe it.
    if (!sent && !paced && tp->send_head && !tp->packets_out && !inet_csk(sk)->icsk_pending)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, tcp_probe0_when(sk, TCP_RTO_MAX), TCP_RTO_MAX);
}

void tcp_tsq_handler(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!(__atomic_fetch_and(&tp->tsq_flags, ~TCP_TSQ_DEFERRED, __ATOMIC_ACQ_REL) & TCP_TSQ_DEFERRED))
        return;
    if (!((1u << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT) |
                                  TCPF_STATE(TCP_FIN_WAIT1) | TCPF_STATE(TCP_CLOSING) | TCPF_STATE(TCP_LAST_ACK))))
        return;
    if (tp->lost_out)
        tcp_xmit_retransmit_queue(sk);
    tcp_push_pending_frames(sk);
}

// Pacing: the congestion window's worth of bytes per smoothed RTT, times
// tcp_pacing_ss_ratio per cent in slow start (the window grows within the
// RTT) or tcp_pacing_ca_ratio per cent after, within the socket's cap.
void tcp_update_pacing_rate(struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    const netns_ipv4 *nt = tcp_settings(sk->sk_net);
    int ratio = tcp_in_slow_start(tp) ? nt->sysctl_tcp_pacing_ss_ratio : nt->sysctl_tcp_pacing_ca_ratio;
    // srtt_us is kept in eighths of a microsecond.
    u64 rate = (u64)tp->mss_cache * ((USEC_PER_SEC / 100) << 3);
    rate *= ratio > 0 ? (u64)ratio : 0;
    rate *= tcp_max(tp->snd_cwnd, tp->packets_out);
    if (tp->srtt_us)
        rate /= tp->srtt_us;
    unsigned long r = rate > ~0UL ? ~0UL : (unsigned long)rate;
    if (r > sk->sk_max_pacing_rate)
        r = sk->sk_max_pacing_rate;
    __atomic_store_n(&sk->sk_pacing_rate, r, __ATOMIC_RELAXED);
}

namespace {

// PSH marks where a write ends: the peer's receiver hands what it has to
// the reader there and stops merging segments.
void tcp_mark_push(tcp_sock *tp, sk_buff *skb)
{
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
    tp->pushed_seq = tp->write_seq;
}

// A long write still pushes once half the peer's largest window went
// unmarked.
bool tcp_forced_push(const tcp_sock *tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1)); }

// A write-queue buffer for up to size bytes, charged to protocol memory
// (the first of an empty queue whatever the memory, so that a connection
// always moves); null when refused or out of memory.
sk_buff *tcp_stream_alloc_skb(struct sock *sk, unsigned int size)
{
    tcp_sock *tp = tcp_sk(sk);
    sk_buff *skb = alloc_skb(size, GFP_KERNEL);
    if (!skb)
        return nullptr;
    if (!tcp_wmem_charge_skb(sk, skb, skb_queue_empty(&tp->write_queue))) {
        kfree_skb(skb);
        // The writer waits for acknowledgements to free memory.
        tp->snd_mem_wait = 1;
        tp->snd_mem_wait_una = tp->snd_una;
        return nullptr;
    }
    tp->snd_mem_wait = 0;
    return skb;
}

} // namespace

int tcp_send_data(struct sock *sk, const void *data, unsigned int len) { return tcp_send_data_more(sk, data, len, false); }

int tcp_send_data_more(struct sock *sk, const void *data, unsigned int len, bool more)
{
    tcp_sock *tp = tcp_sk(sk);
    if (sk->sk_err)
        return -sk->sk_err;
    if (sk->sk_shutdown & SEND_SHUTDOWN)
        return -EPIPE;
    if (!((1u << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT))))
        return -ENOTCONN;
    const u8 *p = (const u8 *)data;
    unsigned int copied = 0;
    u32 mss = tcp_current_mss(sk);
    // Rate samples taken while the application has too little to send say
    // nothing about the path.
    tcp_rate_check_app_limited(&tp->rate, tp->write_seq - tp->snd_nxt, mss, tp->write_seq - tp->snd_una,
                               tcp_packets_in_flight(tp), tp->snd_cwnd, tp->lost_out, tp->retrans_out);
    // What is queued and not yet acknowledged stays within the send buffer.
    u32 queued = tp->write_seq - tp->snd_una;
    u32 room = (u32)sk->sk_sndbuf > queued ? (u32)sk->sk_sndbuf - queued : 0;
    if (!room)
        return -EAGAIN;
    if (len > room) {
        len = room;
        more = false; // the writer waits next: what it wrote goes out
    }
    // A short unsent segment at the tail is filled first: writes smaller
    // than a segment do not go out as a train of small segments. The
    // write continues it, so its PSH moves to the write's end.
    sk_buff *last = nullptr;
    sk_buff *tail = skb_peek_tail(&tp->write_queue);
    if (tp->send_head && tail && !(TCP_SKB_CB(tail)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) && tail->len < mss) {
        unsigned int room = (unsigned int)skb_tailroom(tail);
        unsigned int chunk = tcp_min(tcp_min(len, mss - tail->len), room);
        if (chunk) {
            skb_put_data(tail, p, chunk);
            TCP_SKB_CB(tail)->end_seq += chunk;
            TCP_SKB_CB(tail)->tcp_flags &= (u8)~TCPHDR_PSH;
            tp->write_seq += chunk;
            copied += chunk;
            last = tail;
        }
    }
    int err = 0;
    while (copied < len) {
        unsigned int chunk = len - copied < mss ? len - copied : mss;
        sk_buff *skb = tcp_stream_alloc_skb(sk, mss);
        if (!skb) {
            err = tp->snd_mem_wait ? -EAGAIN : -ENOMEM;
            more = false;
            break;
        }
        skb_put_data(skb, p + copied, chunk);
        tcp_skb_cb *cb = TCP_SKB_CB(skb);
        memset(cb, 0, sizeof *cb);
        cb->seq = tp->write_seq;
        cb->end_seq = tp->write_seq + chunk;
        cb->tcp_flags = TCPHDR_ACK;
        tp->write_seq += chunk;
        __skb_queue_tail(&tp->write_queue, skb);
        if (!tp->send_head)
            tp->send_head = skb;
        copied += chunk;
        last = skb;
        if (tcp_forced_push(tp)) {
            tcp_mark_push(tp, skb);
            tcp_push_pending_frames(sk);
        }
    }
    if (last && (!more || tcp_forced_push(tp)))
        tcp_mark_push(tp, last);
    tcp_push_pending_frames(sk);
    return copied ? (int)copied : err;
}

void tcp_send_fin(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    sk_buff *tail = skb_peek_tail(&tp->write_queue);
    if (tail && tp->send_head && !(TCP_SKB_CB(tail)->tcp_flags & TCPHDR_FIN) && TCP_SKB_CB(tail)->seq != TCP_SKB_CB(tail)->end_seq) {
        // Ride on the last unsent segment.
        TCP_SKB_CB(tail)->tcp_flags |= TCPHDR_FIN;
        TCP_SKB_CB(tail)->end_seq++;
    } else {
        sk_buff *skb = alloc_skb(0, GFP_KERNEL);
        if (!skb)
            return;
        tcp_wmem_charge_skb(sk, skb, true);
        tcp_skb_cb *cb = TCP_SKB_CB(skb);
        memset(cb, 0, sizeof *cb);
        cb->seq = tp->write_seq;
        cb->end_seq = tp->write_seq + 1;
        cb->tcp_flags = TCPHDR_ACK | TCPHDR_FIN;
        __skb_queue_tail(&tp->write_queue, skb);
        if (!tp->send_head)
            tp->send_head = skb;
    }
    tp->write_seq++;
    tcp_push_pending_frames(sk);
}

void tcp_send_active_reset(struct sock *sk)
{
    sk_buff *skb = tcp_alloc_ctl_skb(0);
    if (!skb)
        return;
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof *cb);
    cb->seq = cb->end_seq = tcp_sk(sk)->snd_nxt;
    cb->tcp_flags = TCPHDR_ACK | TCPHDR_RST;
    tcp_transmit_skb(sk, skb, 0);
    kfree_skb(skb);
    tcp_inc_stats(sock_net(sk), TCPMIB_OUTRSTS);
}

// Our SYN (active open) or SYN-ACK (simultaneous open) from the socket.
static int tcp_send_syn_common(struct sock *sk, u8 flags)
{
    tcp_sock *tp = tcp_sk(sk);
    sk_buff *skb = alloc_skb(0, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof *cb);
    cb->seq = tp->snd_una;
    cb->end_seq = tp->snd_una + 1;
    cb->tcp_flags = flags;
    cb->tx_time = (u32)jiffies;
    cb->tx_us = (u32)tcp_clock_us();
    if (flags == TCPHDR_SYN) {
        // tcp_ecn 1 (or a congestion control that needs it) asks for ECN.
        tp->ecn_flags = 0;
        if (tcp_settings(sk->sk_net)->sysctl_tcp_ecn == 1 || tcp_ca_needs_ecn(sk)) {
            cb->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
            tp->ecn_flags = TCP_ECN_OK;
        }
        cb = TCP_SKB_CB(skb = tcp_fastopen_syn_data(sk, skb));
    }
    skb_queue_purge(&tp->write_queue);
    tcp_wmem_charge_skb(sk, skb, true);
    __skb_queue_tail(&tp->write_queue, skb);
    tp->send_head = nullptr;
    tp->snd_nxt = cb->end_seq;
    tp->write_seq = tp->pushed_seq = cb->end_seq;
    tp->packets_out = 1;
    tcp_transmit_skb(sk, skb, 1);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    return 0;
}

void tcp_send_synack_sk(struct sock *sk) { tcp_send_syn_common(sk, TCPHDR_SYN | TCPHDR_ACK); }

int tcp_connect(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    if (sk->sk_state != TCP_CLOSE)
        return -EISCONN;
    if (!tp->snd_una)
        tp->snd_una = tcp_v4_init_seq(inet->inet_saddr, inet->inet_daddr, inet->inet_sport, inet->inet_dport);
    tcp_sync_mss(sk);
    u8 rcv_wscale;
    tcp_select_initial_window(sk->sk_rcvbuf / 2 > 0 ? sk->sk_rcvbuf / 2 : 65535, tp->advmss, &tp->rcv_wnd,
                              &tp->window_clamp, tcp_settings(sk->sk_net)->sysctl_tcp_window_scaling, &rcv_wscale, 0,
                              tcp_settings(sk->sk_net)->sysctl_tcp_workaround_signed_windows,
                              tcp_settings(sk->sk_net)->sysctl_tcp_rmem[2], sysctl_rmem_max);
    tp->rx_opt.rcv_wscale = rcv_wscale & 15;
    tp->rcv_nxt = 0;
    tp->rcv_wup = 0;
    tp->snd_wl1 = 0;
    inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
    inet_csk(sk)->icsk_retransmits = 0;
    tcp_set_state(sk, TCP_SYN_SENT);
    tcp_v4_hash_established(sk);
    tcp_inc_stats(sock_net(sk), TCPMIB_ACTIVEOPENS);
    return tcp_send_syn_common(sk, TCPHDR_SYN);
}

namespace {

// Splits a segment after len bytes (a sent one because the segment size
// shrank since it was built, an unsent one to fit the peer's window); the
// second part inherits its marks and, when sent, its counts.
int tcp_fragment(struct sock *sk, sk_buff *skb, u32 len)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    bool sent = before(cb->seq, tp->snd_nxt);
    u32 rest = skb->len - len;
    sk_buff *n = alloc_skb(rest, GFP_ATOMIC);
    if (!n)
        return -ENOMEM;
    tcp_wmem_charge_skb(sk, n, true);
    skb_put_data(n, skb->data + len, rest);
    memcpy(n->cb, skb->cb, sizeof n->cb);
    TCP_SKB_CB(n)->seq = cb->seq + len;
    cb->end_seq = cb->seq + len;
    cb->tcp_flags &= (u8)~(TCPHDR_FIN | TCPHDR_PSH);
    __skb_trim(skb, len);
    n->next = skb->next;
    n->prev = skb;
    skb->next->prev = n;
    skb->next = n;
    tp->write_queue.qlen++;
    if (!sent)
        return 0;
    tp->packets_out++;
    if (cb->sacked & TCPCB_LOST)
        tp->lost_out++;
    if (cb->sacked & TCPCB_SACKED_RETRANS)
        tp->retrans_out++;
    if (cb->sacked & TCPCB_SACKED_ACKED)
        tp->sacked_out++;
    return 0;
}

} // namespace

int tcp_retransmit_skb(struct sock *sk, sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    // What the peer already acknowledged is not sent again.
    if (before(cb->seq, tp->snd_una) && skb->len && !(cb->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN))) {
        u32 n = tp->snd_una - cb->seq;
        skb_pull(skb, n > skb->len ? skb->len : n);
        cb->seq = tp->snd_una;
    }
    // A segment larger than the current size (black-hole detection shrank
    // it) goes again in pieces of that size.
    u32 mss = tcp_current_mss(sk);
    if (skb->len > mss && !(cb->tcp_flags & TCPHDR_SYN) && !skb_is_nonlinear(skb)) {
        int err = tcp_fragment(sk, skb, mss);
        if (err)
            return err;
    }
    // A SYN that asked for ECN and went unanswered may have met a box that
    // drops such SYNs: it goes again without (tcp_ecn_fallback).
    if ((cb->tcp_flags & TCPHDR_SYN) && !(cb->tcp_flags & TCPHDR_ACK) && (cb->tcp_flags & TCPHDR_ECE) &&
        tcp_settings(sk->sk_net)->sysctl_tcp_ecn_fallback) {
        cb->tcp_flags &= (u8)~(TCPHDR_ECE | TCPHDR_CWR);
        tp->ecn_flags = 0;
    }
    tcp_rate_skb_sent_sk(sk, skb, tcp_clock_us());
    int err = tcp_transmit_skb(sk, skb, 1);
    if (err)
        return err;
    tcp_pacing_sent(sk, skb->len, 1);
    tp->prr_out++;
    if (tp->undo_marker)
        tp->undo_retrans++;
    if (!(cb->sacked & TCPCB_SACKED_RETRANS))
        tp->retrans_out++;
    cb->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
    if (!tp->retrans_stamp)
        tp->retrans_stamp = cb->tx_time * (1000 / HZ);
    tp->total_retrans++;
    tcp_inc_stats(sock_net(sk), TCPMIB_RETRANSSEGS);
    return 0;
}

void tcp_xmit_retransmit_queue(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    for (sk_buff *skb = skb_peek(&tp->write_queue); skb && skb != tp->send_head;
         skb = skb_peek_next(skb, &tp->write_queue)) {
        if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
            break;
        if ((TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)) != TCPCB_LOST)
            continue;
        if (tcp_pacing_check(sk))
            break;
        if (tcp_small_queue_check(sk, skb->truesize, 1))
            break;
        if (tcp_retransmit_skb(sk, skb))
            break;
    }
}

// A window probe (or keepalive): an ACK whose sequence the peer has seen,
// so that it answers with its current window. When the peer's window is
// open, if only by less than a segment, what fits of the next segment goes
// instead: a window that never grows to a full segment still moves data.
int tcp_write_wakeup(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (sk->sk_state == TCP_CLOSE)
        return -1;
    sk_buff *head = tp->send_head;
    u32 wnd_end = tp->snd_una + tp->snd_wnd;
    if (head && before(TCP_SKB_CB(head)->seq, wnd_end) && !skb_is_nonlinear(head)) {
        u32 fits = tcp_min(wnd_end - TCP_SKB_CB(head)->seq, tcp_current_mss(sk));
        if ((head->len <= fits && !after(TCP_SKB_CB(head)->end_seq, wnd_end)) ||
            !tcp_fragment(sk, head, tcp_min(fits, head->len))) {
            // The probe's data is for the reader at once.
            TCP_SKB_CB(head)->tcp_flags |= TCPHDR_PSH;
            if (before(tp->pushed_seq, TCP_SKB_CB(head)->end_seq))
                tp->pushed_seq = TCP_SKB_CB(head)->end_seq;
            return tcp_write_xmit_one(sk, head);
        }
    }
    sk_buff *skb = tcp_alloc_ctl_skb(0);
    if (!skb)
        return -1;
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof *cb);
    cb->seq = cb->end_seq = tp->snd_una - 1;
    cb->tcp_flags = TCPHDR_ACK;
    int err = tcp_transmit_skb(sk, skb, 0);
    kfree_skb(skb);
    return err;
}

// Replies from no socket: RST for a segment without a connection, ACK for
// time-wait and request sockets. Built here, sent by the family's reply
// path (null: dropped).
const tcp_reply_ops *tcp_v4_reply_ops;

static void tcp_v4_send_reply(net *n, const sk_buff *in, u32 seq, u32 ack, u8 flags, u32 win, bool ts, u32 tsval,
                              u32 tsecr)
{
    const tcphdr *ith = tcp_hdr(in);
    tcp_out_options opts = {};
    if (ts) {
        opts.options = OPTION_TS;
        opts.tsval = tsval;
        opts.tsecr = tsecr;
    }
    unsigned int hlen = sizeof(tcphdr) + tcp_options_size(&opts);
    sk_buff *skb = alloc_skb(TCP_MAX_HEADER + hlen, GFP_ATOMIC);
    if (!skb)
        return;
    skb_reserve(skb, (int)(TCP_MAX_HEADER + hlen));
    tcphdr *th = (tcphdr *)skb_push(skb, hlen);
    skb_reset_transport_header(skb);
    memset(th, 0, sizeof *th);
    th->source = ith->dest;
    th->dest = ith->source;
    th->seq = cpu_to_be32(seq);
    th->ack_seq = cpu_to_be32(ack);
    th->doff = (u8)(hlen / 4);
    th->flags = flags;
    th->window = cpu_to_be16((u16)win);
    tcp_options_write((u8 *)(th + 1), &opts);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof *cb);
    cb->seq = seq;
    cb->end_seq = seq;
    cb->ack_seq = ack;
    cb->tcp_flags = flags;
    tcp_inc_stats(n, TCPMIB_OUTSEGS);
    if (flags & TCPHDR_RST)
        tcp_inc_stats(n, TCPMIB_OUTRSTS);
    if (tcp_v4_reply_ops && tcp_v4_reply_ops->send_reply)
        tcp_v4_reply_ops->send_reply(n, in, skb);
    else
        kfree_skb(skb);
}

void tcp_v4_send_reset(const struct sock *sk, sk_buff *skb)
{
    const tcphdr *th = tcp_hdr(skb);
    const tcp_skb_cb *cb = TCP_SKB_CB(skb);
    if (cb->tcp_flags & TCPHDR_RST)
        return; // never answer a reset
    net *n = sk ? sk->sk_net : (skb->dev ? nullptr : nullptr);
    if (!n)
        n = sk ? sk->sk_net : &init_net;
    if (cb->tcp_flags & TCPHDR_ACK)
        tcp_v4_send_reply(n, skb, be32_to_cpu(th->ack_seq), 0, TCPHDR_RST, 0, false, 0, 0);
    else
        tcp_v4_send_reply(n, skb, 0, cb->end_seq, TCPHDR_RST | TCPHDR_ACK, 0, false, 0, 0);
}

void tcp_v4_send_ack_raw(net *n, const sk_buff *in, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr)
{
    tcp_v4_send_reply(n, in, seq, ack, TCPHDR_ACK, win, tsval || tsecr, tsval, tsecr);
}

// The SYN-ACK of a request (listener side, no full socket yet).
int tcp_send_synack(const struct sock *listener, request_sock *req, u32 tsval)
{
    tcp_out_options opts = {};
    opts.options = OPTION_MSS;
    opts.mss = req->mss;
    if (req->tstamp_ok) {
        opts.options |= OPTION_TS;
        opts.tsval = tsval;
        opts.tsecr = req->ts_recent;
    }
    if (req->wscale_ok) {
        opts.options |= OPTION_WSCALE;
        opts.ws = req->rcv_wscale;
    }
    if (req->sack_ok)
        opts.options |= OPTION_SACK_ADVERTISE;
    if (req->foc_reply.len > 0) {
        opts.options |= OPTION_FAST_OPEN_COOKIE;
        opts.foc = &req->foc_reply;
    }
    unsigned int hlen = sizeof(tcphdr) + tcp_options_size(&opts);
    sk_buff *skb = alloc_skb(TCP_MAX_HEADER + hlen, GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    skb_reserve(skb, (int)(TCP_MAX_HEADER + hlen));
    tcphdr *th = (tcphdr *)skb_push(skb, hlen);
    skb_reset_transport_header(skb);
    memset(th, 0, sizeof *th);
    th->source = req->loc_port;
    th->dest = req->rmt_port;
    th->seq = cpu_to_be32(req->snt_isn);
    th->ack_seq = cpu_to_be32(req->rcv_isn + 1);
    th->doff = (u8)(hlen / 4);
    th->flags = TCPHDR_SYN | TCPHDR_ACK;
    // ECN agreed: ECE alone.
    if (req->ecn_ok)
        th->flags |= TCPHDR_ECE;
    th->window = cpu_to_be16((u16)tcp_min(req->rcv_wnd, 65535));
    tcp_options_write((u8 *)(th + 1), &opts);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof *cb);
    cb->seq = req->snt_isn;
    cb->end_seq = req->snt_isn + 1;
    cb->ack_seq = req->rcv_isn + 1;
    cb->tcp_flags = TCPHDR_SYN | TCPHDR_ACK;
    tcp_inc_stats(sock_net(listener), TCPMIB_OUTSEGS);
    const inet_connection_sock *icsk = inet_csk(listener);
    if (!icsk->icsk_af_ops || !icsk->icsk_af_ops->send_synack) {
        kfree_skb(skb);
        return -ENETUNREACH;
    }
    return icsk->icsk_af_ops->send_synack(listener, req, skb);
}
