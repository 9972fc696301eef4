// The receive side of TCP: option parsing, PAWS and the window checks, the
// RST and SYN defences, ACK processing with RTT sampling and congestion
// control, in-order and out-of-order data, FIN and the state machine.
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_fastopen.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/printk.h>

#include "tcp_internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "TCP: " fmt


void tcp_parse_options(net *n, const tcphdr *th, tcp_options_received *opt_rx, int estab,
                       tcp_parsed_options *extra)
{
    const u8 *ptr = (const u8 *)(th + 1);
    int length = th->doff * 4 - (int)sizeof(tcphdr);
    const netns_ipv4 *nt = tcp_settings(n);
    bool syn = th->flags & TCPHDR_SYN;

    opt_rx->saw_tstamp = 0;
    opt_rx->saw_unknown = 0;
    if (extra) {
        extra->nr_sacks = 0;
        extra->md5_seen = false;
        extra->foc.len = -1;
        extra->foc.exp = false;
    }
    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == TCPOPT_EOL)
            return;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        // Every other option has a length byte that keeps it inside the header.
        if (length < 2)
            return;
        int opsize = *ptr++;
        if (opsize < 2 || opsize > length)
            return;
        switch (opcode) {
        case TCPOPT_MSS:
            if (opsize == TCPOLEN_MSS && syn && !estab) {
                u16 in_mss = get_unaligned_be16(ptr);
                if (in_mss) {
                    if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
                        in_mss = opt_rx->user_mss;
                    opt_rx->mss_clamp = in_mss;
                }
            }
            break;
        case TCPOPT_WINDOW:
            if (opsize == TCPOLEN_WINDOW && syn && !estab && nt->sysctl_tcp_window_scaling) {
                u8 snd_wscale = *ptr;
                opt_rx->wscale_ok = 1;
                if (snd_wscale > TCP_MAX_WSCALE) {
                    if (tcp_msg_ratelimit())
                        pr_info("%s: Illegal window scaling value %d > %u received\n", __func__, snd_wscale,
                                TCP_MAX_WSCALE);
                    snd_wscale = TCP_MAX_WSCALE;
                }
                opt_rx->snd_wscale = snd_wscale;
            }
            break;
        case TCPOPT_TIMESTAMP:
            if (opsize == TCPOLEN_TIMESTAMP &&
                ((estab && opt_rx->tstamp_ok) || (!estab && nt->sysctl_tcp_timestamps))) {
                opt_rx->saw_tstamp = 1;
                opt_rx->rcv_tsval = get_unaligned_be32(ptr);
                opt_rx->rcv_tsecr = get_unaligned_be32(ptr + 4);
            }
            break;
        case TCPOPT_SACK_PERM:
            if (opsize == TCPOLEN_SACK_PERM && syn && !estab && nt->sysctl_tcp_sack)
                opt_rx->sack_ok = 1;
            break;
        case TCPOPT_SACK:
            if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
                !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok && extra) {
                int nblocks = (opsize - TCPOLEN_SACK_BASE) / TCPOLEN_SACK_PERBLOCK;
                for (int i = 0; i < nblocks && extra->nr_sacks < TCP_NUM_SACKS; i++) {
                    extra->sacks[extra->nr_sacks].start_seq = get_unaligned_be32(ptr + 8 * i);
                    extra->sacks[extra->nr_sacks].end_seq = get_unaligned_be32(ptr + 8 * i + 4);
                    extra->nr_sacks++;
                }
            }
            break;
        case TCPOPT_MD5SIG:
            if (opsize == TCPOLEN_MD5SIG && extra)
                extra->md5_seen = true;
            break;
        case TCPOPT_FASTOPEN:
        case TCPOPT_EXP: {
            int base = 0;
            if (opcode == TCPOPT_EXP) {
                if (opsize < TCPOLEN_EXP_FASTOPEN_BASE || get_unaligned_be16(ptr) != TCPOPT_FASTOPEN_MAGIC) {
                    opt_rx->saw_unknown = 1;
                    break;
                }
                base = 2;
            }
            int len = opsize - 2 - base;
            // A cookie is 4..16 bytes of even length; none at all asks for one.
            if (!syn || !extra || (len != 0 && (len < TCP_FASTOPEN_COOKIE_MIN || len > TCP_FASTOPEN_COOKIE_MAX ||
                                                (len & 1))))
                break;
            extra->foc.len = (s8)len;
            extra->foc.exp = opcode == TCPOPT_EXP;
            memcpy(extra->foc.val, ptr + base, (size_t)len);
            break;
        }
        default:
            opt_rx->saw_unknown = 1;
            break;
        }
        ptr += opsize - 2;
        length -= opsize;
    }
}

// PAWS (RFC 7323): the segment's timestamp must not be older than the one
// recorded, by the signed 32-bit difference; a recorded value idle for 24
// days is forgotten.
bool tcp_paws_check(const tcp_options_received *rx_opt, int paws_win)
{
    if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
        return true;
    if ((s32)(tcp_seconds() - (u32)rx_opt->ts_recent_stamp) >= TCP_PAWS_24DAYS)
        return true;
    // Zero means never recorded (a peer that began at zero is accepted).
    if (!rx_opt->ts_recent)
        return true;
    return false;
}

bool tcp_paws_reject(const tcp_options_received *rx_opt, int rst)
{
    if (tcp_paws_check(rx_opt, 0))
        return false;
    // A reset after a quiet period of over a minute is let through (the peer
    // may have restarted its clock).
    if (rst && (s32)(tcp_seconds() - (u32)rx_opt->ts_recent_stamp) >= 60)
        return false;
    return true;
}

bool tcp_sequence_ok(const tcp_sock *tp, u32 seq, u32 end_seq)
{
    return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

void tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
    tcp_sock *tp = tcp_sk(sk);
    long m = mrtt_us;
    u32 srtt = tp->srtt_us;
    u32 rto_min_us = jiffies_to_usecs(inet_csk(sk)->icsk_rto_min);

    if (m <= 0)
        m = 1;
    if (srtt != 0) {
        m -= (long)(srtt >> 3); // m is now the error
        srtt += (u32)m;         // rtt = 7/8 rtt + 1/8 new
        if (m < 0) {
            m = -m;
            m -= (long)(tp->mdev_us >> 2);
            // A falling RTT does not inflate the deviation as much.
            if (m > 0)
                m >>= 3;
        } else {
            m -= (long)(tp->mdev_us >> 2);
        }
        tp->mdev_us += (u32)m; // mdev = 3/4 mdev + 1/4 new
    } else {
        srtt = (u32)m << 3;
        tp->mdev_us = (u32)m << 1;
    }
    tp->rttvar_us = tp->mdev_us > rto_min_us ? tp->mdev_us : rto_min_us;
    if (tp->rttvar_us > tp->mdev_max_us)
        tp->mdev_max_us = tp->rttvar_us;
    tp->srtt_us = srtt ? srtt : 1;
}

// The minimum RTT over the last tcp_min_rtt_wlen seconds: a sample that
// is lower, or one after the window has passed, takes its place.
void tcp_update_min_rtt(struct sock *sk, u32 rtt_us)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 now = tcp_seconds();
    u32 wlen = (u32)tcp_settings(sk->sk_net)->sysctl_tcp_min_rtt_wlen;
    if (!tp->min_rtt_us || rtt_us <= tp->min_rtt_us || now - tp->min_rtt_stamp > wlen) {
        tp->min_rtt_us = rtt_us;
        tp->min_rtt_stamp = now;
    }
}

u32 tcp_rcv_space_initial(const struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    return tcp_min(tp->rcv_wnd, 10u * tp->advmss);
}

void tcp_rcv_space_adjust(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 now = (u32)jiffies;
    if (!tp->rcvq_space.time) {
        tp->rcvq_space.time = now ? now : 1;
        tp->rcvq_space.seq = tp->copied_seq;
        tp->rcvq_space.space = tcp_rcv_space_initial(sk);
        return;
    }
    u32 rtt = tp->srtt_us ? (u32)usecs_to_jiffies(tp->srtt_us >> 3) : 0;
    if ((s32)(now - tp->rcvq_space.time) < (s32)(rtt ? rtt : 1))
        return;
    u32 copied = tp->copied_seq - tp->rcvq_space.seq;
    if (copied > tp->rcvq_space.space) {
        const netns_ipv4 *nt = tcp_settings(sk->sk_net);
        if (nt->sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
            !tcp_under_memory_pressure()) {
            // A window of twice what the reader took in an RTT (room for
            // the sender to grow) plus some segments; the window is half
            // the buffer.
            u64 rcvwin = (u64)copied * 2 + 16u * tp->advmss;
            u64 rcvbuf = rcvwin * 2;
            if (rcvbuf > (u64)nt->sysctl_tcp_rmem[2])
                rcvbuf = (u64)nt->sysctl_tcp_rmem[2];
            if (rcvbuf > (u64)sk->sk_rcvbuf)
                sk->sk_rcvbuf = (int)rcvbuf;
        }
        tp->rcvq_space.space = copied;
    }
    tp->rcvq_space.seq = tp->copied_seq;
    tp->rcvq_space.time = now ? now : 1;
}

u32 __tcp_set_rto(const tcp_sock *tp)
{
    return (u32)usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
}

void tcp_set_rto(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    u32 rto = __tcp_set_rto(tcp_sk(sk));
    if (rto < icsk->icsk_rto_min)
        rto = icsk->icsk_rto_min;
    if (rto > TCP_RTO_MAX)
        rto = TCP_RTO_MAX;
    icsk->icsk_rto = rto;
}

// RFC 5961 section 7: at most tcp_challenge_ack_limit challenge ACKs per
// second in a namespace.
void tcp_send_challenge_ack(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    netns_tcp *nt = tcp_net(sk->sk_net);
    u32 now = (u32)(jiffies / HZ);

    // Also no more than one per invalid-rate-limit period per socket.
    if (tcp_oow_rate_limited(sk->sk_net, nullptr, &tp->last_oow_ack_time))
        return;
    if (nt->challenge_timestamp != now) {
        nt->challenge_timestamp = now;
        nt->challenge_count = 0;
    }
    if (++nt->challenge_count <= (u32)tcp_settings(sk->sk_net)->sysctl_tcp_challenge_ack_limit) {
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPCHALLENGEACK);
        tcp_send_ack(sk);
    }
}

bool tcp_oow_rate_limited(net *n, const sk_buff *skb, u32 *last_oow_ack_time)
{
    // Data segments are answered: the peer needs the ACK to make progress.
    if (skb && TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq && !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN))
        return false;
    u32 now = (u32)jiffies;
    if (*last_oow_ack_time) {
        s32 elapsed = (s32)(now - *last_oow_ack_time);
        if (elapsed >= 0 && elapsed < tcp_settings(n)->sysctl_tcp_invalid_ratelimit) {
            tcp_inc_stats(n, TCPEXT_TCPACKSKIPPEDSEQ);
            return true;
        }
    }
    *last_oow_ack_time = now ? now : 1;
    return false;
}

namespace {

void tcp_send_dupack(struct sock *sk, const sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    const tcp_skb_cb *cb = TCP_SKB_CB(skb);
    if (cb->end_seq != cb->seq && before(cb->seq, tp->rcv_nxt)) {
        // A duplicate of data we have: report it as a D-SACK.
        tp->rx_opt.dsack = 1;
        tp->duplicate_sack[0].start_seq = cb->seq;
        tp->duplicate_sack[0].end_seq = after(cb->end_seq, tp->rcv_nxt) ? tp->rcv_nxt : cb->end_seq;
    }
    if (!tcp_oow_rate_limited(sk->sk_net, skb, &tp->last_oow_ack_time))
        tcp_send_ack(sk);
}

void tcp_store_ts_recent(tcp_sock *tp)
{
    tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
    tp->rx_opt.ts_recent_stamp = (int)tcp_seconds();
}

void tcp_replace_ts_recent(tcp_sock *tp, u32 seq)
{
    if (tp->rx_opt.saw_tstamp && !after(seq, tp->rcv_wup)) {
        if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) >= 0 || !tcp_paws_check(&tp->rx_opt, 0))
            tcp_store_ts_recent(tp);
    }
}

} // namespace

void tcp_reset(struct sock *sk)
{
    int err;
    switch (sk->sk_state) {
    case TCP_SYN_SENT:
        err = ECONNREFUSED;
        break;
    case TCP_CLOSE_WAIT:
        err = EPIPE;
        break;
    case TCP_CLOSE:
        return;
    default:
        err = ECONNRESET;
    }
    tcp_done_with_error(sk, err);
}

namespace {

void tcp_fin(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    sk->sk_shutdown |= RCV_SHUTDOWN;
    sock_set_flag(sk, SOCK_DONE);
    switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_set_state(sk, TCP_CLOSE_WAIT);
        inet_csk(sk)->icsk_ack.pingpong = 1;
        // The peer learns at once that its FIN arrived.
        inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_NOW;
        break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // A retransmitted FIN: nothing new.
        break;
    case TCP_FIN_WAIT1:
        // Simultaneous close: our FIN is not acknowledged yet.
        tcp_send_ack(sk);
        tcp_set_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_send_ack(sk);
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        return;
    default:
        pr_err("%s: Impossible, sk->sk_state=%d\n", __func__, sk->sk_state);
        break;
    }
    skb_queue_purge(&tp->out_of_order_queue);
    if (!sock_flag(sk, SOCK_DEAD) && sk->sk_state_change)
        sk->sk_state_change(sk);
}

// The buffer size collapsed data is copied into: one allocation of a page
// with the shared block, so that the true size stays close to the data.
#define TCP_COLLAPSE_SIZE SKB_WITH_OVERHEAD(4096u)

// Copies from's payload onto the end of to when to has the room and from
// continues it: a small segment then costs no buffer of its own.
bool tcp_try_coalesce(sk_buff *to, const sk_buff *from)
{
    const tcp_skb_cb *fc = TCP_SKB_CB(from);
    tcp_skb_cb *tc = TCP_SKB_CB(to);
    if (!from->len || skb_is_nonlinear(to) || skb_is_nonlinear(from) || skb_cloned(to) ||
        (tc->tcp_flags & TCPHDR_FIN) || tc->end_seq != fc->seq || skb_tailroom(to) < (int)from->len)
        return false;
    skb_put_data(to, from->data, from->len);
    tc->end_seq = fc->end_seq;
    tc->tcp_flags |= fc->tcp_flags;
    return true;
}

// Takes skb's payload into the receive queue (its header already pulled).
void tcp_queue_rcv(struct sock *sk, sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    sk_buff *tail = skb_peek_tail(&sk->sk_receive_queue);
    if (skb->len && !(tail && tcp_try_coalesce(tail, skb))) {
        tcp_skb_set_owner_r(skb, sk);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
    } else {
        kfree_skb(skb);
    }
}

// Puts skb in front of pos in q.
void tcp_queue_before(sk_buff_head *q, sk_buff *pos, sk_buff *skb)
{
    skb->next = pos;
    skb->prev = pos->prev;
    pos->prev->next = skb;
    pos->prev = skb;
    q->qlen++;
}

// The bytes of the run of q that starts at skb: what one collapse copies.
unsigned int tcp_run_bytes(const sk_buff_head *q, sk_buff *skb, bool in_order)
{
    unsigned int n = 0;
    u32 end = TCP_SKB_CB(skb)->seq;
    for (; skb; skb = skb_peek_next(skb, q)) {
        const tcp_skb_cb *cb = TCP_SKB_CB(skb);
        if ((cb->tcp_flags & TCPHDR_FIN) || skb_is_nonlinear(skb) || (!in_order && cb->seq != end))
            break;
        n += skb->len;
        end = cb->end_seq;
        if (n >= TCP_COLLAPSE_SIZE)
            break;
    }
    return n;
}

// Copies the data of q into as few dense buffers as it needs, in place of
// the originals. The receive queue (in_order) is one run; the out-of-order
// queue is collapsed run by run, a run being segments that continue each
// other. A segment with FIN stays as it is, and so do dense buffers at the
// start of a run (what an earlier collapse left). Without memory the rest
// is left as it was: nothing is lost, only less is gained.
void tcp_collapse_queue(struct sock *sk, sk_buff_head *q, bool in_order)
{
    sk_buff_head fresh;
    skb_queue_head_init(&fresh);
    sk_buff *t = nullptr; // the buffer being filled
    sk_buff *skb;
    while ((skb = skb_peek(q))) {
        tcp_skb_cb *cb = TCP_SKB_CB(skb);
        if (!in_order && t && before(cb->seq, TCP_SKB_CB(t)->end_seq)) {
            // Overlaps the run: only the part beyond it is new.
            if (!after(cb->end_seq, TCP_SKB_CB(t)->end_seq)) {
                __skb_unlink(skb, q);
                kfree_skb(skb);
                continue;
            }
            u32 dup = TCP_SKB_CB(t)->end_seq - cb->seq;
            skb_pull(skb, dup < skb->len ? dup : skb->len);
            cb->seq += dup;
        }
        if (t && !in_order && cb->seq != TCP_SKB_CB(t)->end_seq)
            t = nullptr; // a new run
        bool dense = skb->len * 4u >= skb->truesize * 3u;
        if ((cb->tcp_flags & TCPHDR_FIN) || skb_is_nonlinear(skb) || !skb->len || (!t && dense)) {
            __skb_unlink(skb, q);
            __skb_queue_tail(&fresh, skb);
            t = nullptr;
            continue;
        }
        while (skb->len) {
            if (!t || !skb_tailroom(t)) {
                // Sized to what is left of the run: a buffer larger than
                // its data would cost more than it saves.
                unsigned int want = tcp_run_bytes(q, skb, in_order);
                sk_buff *n = alloc_skb(want < TCP_COLLAPSE_SIZE ? want : TCP_COLLAPSE_SIZE, GFP_ATOMIC);
                if (!n)
                    goto out;
                memset(n->cb, 0, sizeof n->cb);
                TCP_SKB_CB(n)->seq = TCP_SKB_CB(n)->end_seq = cb->seq;
                tcp_skb_set_owner_r(n, sk);
                __skb_queue_tail(&fresh, n);
                t = n;
            }
            unsigned int room = (unsigned int)skb_tailroom(t);
            unsigned int n = skb->len < room ? skb->len : room;
            skb_put_data(t, skb->data, n);
            skb_pull(skb, n);
            cb->seq += n;
            TCP_SKB_CB(t)->end_seq += n;
        }
        __skb_unlink(skb, q);
        kfree_skb(skb);
    }
out:
    // What could not be copied follows what was.
    while ((skb = __skb_dequeue(q)))
        __skb_queue_tail(&fresh, skb);
    while ((skb = __skb_dequeue(&fresh)))
        __skb_queue_tail(q, skb);
}

// Room for skb in the receive buffer and in protocol memory (reserved
// then, charged when skb is queued).
bool tcp_rmem_fits(struct sock *sk, const sk_buff *skb)
{
    return sk_rmem_alloc_get(sk) + (int)skb->truesize <= sk->sk_rcvbuf &&
           tcp_mem_schedule(sk, (int)skb->truesize);
}

// Room in the receive buffer for skb. When short, both queues are
// collapsed into dense buffers (what the window offered was reckoned on
// the data, not on the buffers small segments arrive in); then the
// out-of-order queue is given up from its end, but never a segment in
// front of skb, which would only trade one hole for another.
bool tcp_try_rmem_schedule(struct sock *sk, const sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    if (tcp_rmem_fits(sk, skb))
        return true;
    // Short of memory: the window offered stops growing.
    if (tcp_under_memory_pressure())
        tp->rcv_ssthresh = tcp_min(tp->rcv_ssthresh, 4u * tp->advmss);
    tcp_collapse_queue(sk, &sk->sk_receive_queue, true);
    tcp_collapse_queue(sk, &tp->out_of_order_queue, false);
    while (!tcp_rmem_fits(sk, skb)) {
        sk_buff *last = skb_peek_tail(&tp->out_of_order_queue);
        if (!last || !after(TCP_SKB_CB(last)->seq, TCP_SKB_CB(skb)->seq))
            return false;
        __skb_unlink(last, &tp->out_of_order_queue);
        kfree_skb(last);
        tcp_inc_stats(sock_net(sk), TCPEXT_OFOPRUNED);
    }
    return true;
}

// Moves segments that now continue rcv_nxt from the out-of-order queue.
void tcp_ofo_queue(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    sk_buff *skb;
    while ((skb = skb_peek(&tp->out_of_order_queue)) && !after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
        __skb_unlink(skb, &tp->out_of_order_queue);
        tcp_skb_cb *cb = TCP_SKB_CB(skb);
        if (!after(cb->end_seq, tp->rcv_nxt)) {
            kfree_skb(skb);
            continue;
        }
        u32 skip = tp->rcv_nxt - cb->seq;
        if (skip)
            skb_pull(skb, skip);
        cb->seq = tp->rcv_nxt;
        bool fin = cb->tcp_flags & TCPHDR_FIN;
        tcp_queue_rcv(sk, skb);
        if (fin) {
            tcp_fin(sk);
            return;
        }
    }
}

// A segment beyond rcv_nxt: sorted into the out-of-order queue. One that
// the queue holds already is reported as D-SACK; queued segments that the
// new one covers are dropped.
void tcp_data_queue_ofo(struct sock *sk, sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    sk_buff_head *q = &tp->out_of_order_queue;
    for (sk_buff *p = skb_peek(q); p; p = skb_peek_next(p, q)) {
        tcp_skb_cb *pc = TCP_SKB_CB(p);
        if (!before(cb->seq, pc->seq) && !after(cb->end_seq, pc->end_seq)) {
            tp->rx_opt.dsack = 1;
            tp->duplicate_sack[0].start_seq = cb->seq;
            tp->duplicate_sack[0].end_seq = cb->end_seq;
            kfree_skb(skb);
            tcp_send_ack(sk);
            return;
        }
    }
    if (!tcp_try_rmem_schedule(sk, skb)) {
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPRCVQDROP);
        kfree_skb(skb);
        tcp_send_ack(sk);
        return;
    }
    sk_buff *p = skb_peek(q);
    while (p && !before(cb->seq, TCP_SKB_CB(p)->seq))
        p = skb_peek_next(p, q);
    // Drop what the new segment covers from its position on.
    while (p && !after(TCP_SKB_CB(p)->end_seq, cb->end_seq) &&
           (!(TCP_SKB_CB(p)->tcp_flags & TCPHDR_FIN) || (cb->tcp_flags & TCPHDR_FIN))) {
        sk_buff *next = skb_peek_next(p, q);
        __skb_unlink(p, q);
        kfree_skb(p);
        p = next;
    }
    bool new_hole = skb_queue_empty(q);
    tcp_skb_set_owner_r(skb, sk);
    if (p)
        tcp_queue_before(q, p, skb);
    else
        __skb_queue_tail(q, skb);
    tcp_send_sack_compressed(sk, new_hole);
}

// In-order data (from rcv_nxt) into the receive queue, then what of the
// out-of-order queue it joins up with.
void tcp_data_queue_in_order(struct sock *sk, sk_buff *skb, bool fin)
{
    tcp_sock *tp = tcp_sk(sk);
    bool had_ofo = !skb_queue_empty(&tp->out_of_order_queue);
    // A merged packet is the segments it holds: its segment size counts.
    u32 len = skb_is_gso(skb) ? skb_shinfo(skb)->gso_size : skb->len;
    tcp_queue_rcv(sk, skb);
    if (len)
        tcp_event_data_recv(sk, len);
    if (fin)
        tcp_fin(sk);
    if (had_ofo) {
        tcp_ofo_queue(sk);
        // Holes filled: the peer learns at once.
        inet_csk(sk)->icsk_ack.quick = 1;
    }
    if (!sock_flag(sk, SOCK_DEAD) && sk->sk_data_ready && len)
        sk->sk_data_ready(sk);
}

// In-order data where there is memory for it; otherwise dropped, and the
// peer hears the (smaller) window again.
void tcp_data_queue_at_rcv_nxt(struct sock *sk, sk_buff *skb, bool fin)
{
    if (skb->len && !tcp_try_rmem_schedule(sk, skb)) {
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPRCVQDROP);
        kfree_skb(skb);
        tcp_send_ack(sk);
        return;
    }
    tcp_data_queue_in_order(sk, skb, fin);
}

// The payload of an acceptable segment (header still in front of it).
// Segments are dropped only for lack of memory that neither collapsing
// nor pruning could find, or when they lie outside the window.
void tcp_data_queue(struct sock *sk, sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    const tcphdr *th = tcp_hdr(skb);
    skb_pull(skb, th->doff * 4u);
    u32 fin = cb->tcp_flags & TCPHDR_FIN ? 1 : 0;

    if (cb->seq == cb->end_seq) {
        kfree_skb(skb);
        return;
    }
    if (cb->seq == tp->rcv_nxt) {
        if (tcp_receive_window(tp) == 0 && skb->len) {
            // Zero window: the segment cannot be taken; tell the peer.
            kfree_skb(skb);
            tcp_send_ack(sk);
            return;
        }
        tcp_data_queue_at_rcv_nxt(sk, skb, fin);
        return;
    }
    if (!after(cb->end_seq, tp->rcv_nxt)) {
        // A retransmission of what we have: D-SACK and an immediate ACK.
        tp->rx_opt.dsack = 1;
        tp->duplicate_sack[0].start_seq = cb->seq;
        tp->duplicate_sack[0].end_seq = cb->end_seq;
        kfree_skb(skb);
        tcp_enter_quickack(sk);
        tcp_send_ack(sk);
        return;
    }
    if (!before(cb->seq, tp->rcv_nxt + tcp_receive_window(tp))) {
        kfree_skb(skb);
        tcp_send_ack(sk);
        return;
    }
    if (before(cb->seq, tp->rcv_nxt)) {
        // Partly new: keep the new part.
        u32 skip = tp->rcv_nxt - cb->seq;
        skb_pull(skb, skip > skb->len ? skb->len : skip);
        cb->seq = tp->rcv_nxt;
        tcp_data_queue_at_rcv_nxt(sk, skb, fin);
        return;
    }
    tcp_data_queue_ofo(sk, skb);
}

// A never-retransmitted packet delivered below the highest SACKed one
// arrived out of order: the path reorders, by about this many packets.
void tcp_check_reordering(struct sock *sk, const sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    const tcp_skb_cb *cb = TCP_SKB_CB(skb);
    if (!tp->sacked_out || (cb->sacked & TCPCB_EVER_RETRANS) || !before(cb->end_seq, tp->highest_sack))
        return;
    u32 mss = tp->mss_cache ? tp->mss_cache : 1;
    u32 pkts = (tp->highest_sack - cb->seq + mss - 1) / mss;
    u32 limit = (u32)tcp_settings(sk->sk_net)->sysctl_tcp_max_reordering;
    tp->reord_seen = 1;
    if (pkts > tp->reordering)
        tp->reordering = tcp_min(pkts, limit ? limit : TCP_MAX_REORDERING);
}

// Frees acknowledged data from the retransmission queue; returns the
// segments freed and takes an RTT sample from the newest one never
// retransmitted. Each delivered packet feeds RACK and the rate sample.
u32 tcp_clean_rtx_queue(struct sock *sk, u32 ack, long *rtt_us, rate_sample *rs = nullptr, u64 now_us = 0)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 acked = 0;
    long seq_rtt = -1;
    sk_buff *skb;
    if (!now_us)
        now_us = tcp_clock_us();
    while ((skb = skb_peek(&tp->write_queue)) && skb != tp->send_head) {
        tcp_skb_cb *cb = TCP_SKB_CB(skb);
        if (after(cb->end_seq, ack)) {
            // Partly acknowledged: keep the rest (never split a SYN or FIN).
            if (after(ack, cb->seq) && !(cb->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) && skb->len) {
                u32 n = ack - cb->seq;
                skb_pull(skb, n > skb->len ? skb->len : n);
                cb->seq = ack;
            }
            break;
        }
        u8 sacked = cb->sacked;
        if (!(sacked & TCPCB_EVER_RETRANS))
            seq_rtt = (long)(now_us - tcp_stamp_us(now_us, cb->tx_us));
        if (sacked & TCPCB_SACKED_RETRANS)
            tp->retrans_out--;
        if (sacked & TCPCB_LOST)
            tp->lost_out--;
        if (sacked & TCPCB_SACKED_ACKED) {
            tp->sacked_out--;
        } else {
            tcp_check_reordering(sk, skb);
            tp->delivered++;
            tcp_rack_advance_skb(sk, skb, now_us);
        }
        if (rs)
            tcp_rate_skb_delivered_sk(sk, skb, rs, now_us);
        __skb_unlink(skb, &tp->write_queue);
        kfree_skb(skb);
        tp->packets_out--;
        acked++;
    }
    skb = skb_peek(&tp->write_queue);
    if ((!skb || skb == tp->send_head) && (tp->packets_out || tp->sacked_out || tp->lost_out || tp->retrans_out)) {
        if (!tp->rtx_warned) {
            tp->rtx_warned = 1;
            pr_warn("rtx queue emtpy: out:%u sacked:%u lost:%u retrans:%u tlp_high_seq:%u sk_state:%u "
                    "ca_state:%u advmss:%u mss_cache:%u pmtu:%u\n",
                    tp->packets_out, tp->sacked_out, tp->lost_out, tp->retrans_out, tp->tlp_high_seq, sk->sk_state,
                    inet_csk(sk)->icsk_ca_state, tp->advmss, tp->mss_cache, 0u);
        }
        tp->packets_out = tp->sacked_out = tp->lost_out = tp->retrans_out = 0;
    }
    *rtt_us = seq_rtt;
    return acked;
}

// Marks the sent segments that the peer's SACK blocks cover. A first
// block below the cumulative ACK (or inside the second) is a D-SACK: a
// needless retransmission, i.e. reordering, raised up to the limit.
void tcp_sacktag(struct sock *sk, u32 ack, const tcp_parsed_options *extra, rate_sample *rs, u64 now_us,
                 bool *dsack)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->rx_opt.sack_ok || !extra->nr_sacks)
        return;
    unsigned int first = 0;
    const tcp_sack_block *b = extra->sacks;
    if (before(b[0].start_seq, ack) ||
        (extra->nr_sacks > 1 && !before(b[0].start_seq, b[1].start_seq) && !after(b[0].end_seq, b[1].end_seq))) {
        first = 1;
        *dsack = true;
        tp->reord_seen = 1;
        // A duplicate of what this episode sent again: one retransmission
        // fewer that may have been needed.
        if (tp->undo_marker && tp->undo_retrans > 0 && !before(b[0].start_seq, tp->undo_marker))
            tp->undo_retrans--;
        u32 limit = (u32)tcp_settings(sk->sk_net)->sysctl_tcp_max_reordering;
        if (tp->reordering < (limit ? limit : TCP_MAX_REORDERING))
            tp->reordering++;
    }
    for (unsigned int i = first; i < extra->nr_sacks; i++) {
        u32 start = b[i].start_seq, end = b[i].end_seq;
        // Only blocks within what is outstanding count.
        if (!before(start, end) || before(start, tp->snd_una) || after(end, tp->snd_nxt))
            continue;
        for (sk_buff *skb = skb_peek(&tp->write_queue); skb && skb != tp->send_head;
             skb = skb_peek_next(skb, &tp->write_queue)) {
            tcp_skb_cb *cb = TCP_SKB_CB(skb);
            if (before(cb->seq, start) || after(cb->end_seq, end) || (cb->sacked & TCPCB_SACKED_ACKED))
                continue;
            if (cb->sacked & TCPCB_SACKED_RETRANS) {
                cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
                tp->retrans_out--;
            }
            if (cb->sacked & TCPCB_LOST) {
                cb->sacked &= (u8)~TCPCB_LOST;
                tp->lost_out--;
            }
            tcp_check_reordering(sk, skb);
            cb->sacked |= TCPCB_SACKED_ACKED;
            if (!tp->sacked_out || after(cb->end_seq, tp->highest_sack))
                tp->highest_sack = cb->end_seq;
            tp->sacked_out++;
            tp->delivered++;
            tcp_rack_advance_skb(sk, skb, now_us);
            tcp_rate_skb_delivered_sk(sk, skb, rs, now_us);
        }
    }
}

} // namespace

// The first sent segment the peer has not selectively acknowledged.
sk_buff *tcp_first_unsacked(tcp_sock *tp)
{
    for (sk_buff *skb = skb_peek(&tp->write_queue); skb && skb != tp->send_head;
         skb = skb_peek_next(skb, &tp->write_queue))
        if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
            return skb;
    return nullptr;
}

void tcp_mark_skb_lost(struct sock *sk, sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    if (cb->sacked & TCPCB_SACKED_ACKED)
        return;
    // A lost retransmission leaves the network too: it is due again.
    if (cb->sacked & TCPCB_SACKED_RETRANS) {
        cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
        tp->retrans_out--;
    }
    if (!(cb->sacked & TCPCB_LOST)) {
        cb->sacked |= TCPCB_LOST;
        tp->lost_out++;
    }
}

namespace {

// The start of a window reduction (fast recovery or CWR): the congestion
// control's threshold, and the counts that proportional rate reduction
// spreads the reduction over. The peer hears of it by CWR.
void tcp_init_cwnd_reduction(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    tp->high_seq = tp->snd_nxt;
    tp->tlp_high_seq = 0;
    tp->snd_cwnd_cnt = 0;
    tp->prior_cwnd = tp->snd_cwnd;
    tp->prr_delivered = 0;
    tp->prr_out = 0;
    tp->prr_recover_fs = tcp_max(tp->packets_out, 1);
    if (icsk->icsk_ca_ops)
        tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
    if (tp->ecn_flags & TCP_ECN_OK)
        tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

// Proportional rate reduction (RFC 6937) on each ACK of a reduction:
// while more is in flight than the threshold, sending follows the
// delivered data in the proportion ssthresh / flight at the start; below
// it, the slow-start reduction bound lets the flight grow back towards
// the threshold by at most one segment more than was delivered.
void tcp_cwnd_reduction(struct sock *sk, u32 newly_acked_sacked, bool entering)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->prr_recover_fs || (inet_csk(sk)->icsk_ca_ops && inet_csk(sk)->icsk_ca_ops->cong_control))
        return;
    if (!newly_acked_sacked && !entering)
        return;
    tp->prr_delivered += newly_acked_sacked;
    u32 pipe = tcp_packets_in_flight(tp);
    s64 sndcnt;
    if (pipe > tp->snd_ssthresh) {
        u64 num = (u64)tp->prr_delivered * tp->snd_ssthresh + tp->prr_recover_fs - 1;
        sndcnt = (s64)(num / tp->prr_recover_fs) - tp->prr_out;
    } else {
        s64 limit = (s64)tp->prr_delivered - tp->prr_out;
        if (limit < (s64)newly_acked_sacked)
            limit = newly_acked_sacked;
        limit += 1;
        sndcnt = (s64)tp->snd_ssthresh - pipe;
        if (sndcnt > limit)
            sndcnt = limit;
    }
    if (sndcnt < 0)
        sndcnt = 0;
    // The fast retransmission goes out whatever the counts say.
    if (entering && !tp->prr_out && sndcnt < 1)
        sndcnt = 1;
    tp->snd_cwnd = tcp_max(pipe + (u32)sndcnt, 1);
}

// The end of a reduction: the window is the threshold (unless undone).
void tcp_end_cwnd_reduction(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (tp->prr_recover_fs && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH &&
        !(inet_csk(sk)->icsk_ca_ops && inet_csk(sk)->icsk_ca_ops->cong_control)) {
        tp->snd_cwnd = tcp_max(tp->snd_ssthresh, 1);
        tp->snd_cwnd_cnt = 0;
    }
    tp->prr_recover_fs = 0;
}

// The reduction was needless (the retransmissions were duplicates, or
// the peer's timestamps show the originals arrived): the window and
// threshold from before it, as the congestion control gives them back.
void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    if (unmark_loss) {
        for (sk_buff *skb = skb_peek(&tp->write_queue); skb && skb != tp->send_head;
             skb = skb_peek_next(skb, &tp->write_queue))
            TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
        tp->lost_out = 0;
    }
    if (tp->prior_ssthresh) {
        if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->undo_cwnd)
            tp->snd_cwnd = icsk->icsk_ca_ops->undo_cwnd(sk);
        else
            tp->snd_cwnd = tcp_max(tp->snd_cwnd, tp->prior_cwnd);
        if (tp->prior_ssthresh > tp->snd_ssthresh)
            tp->snd_ssthresh = tp->prior_ssthresh;
    }
    tp->undo_marker = 0;
    tp->prr_recover_fs = 0;
    tp->frto = 0;
}

} // namespace

// The peer echoed a congestion mark: one reduction per window of data
// (nothing while one runs), CWR on our next new segment. Not undone.
void tcp_enter_cwr(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    tp->prior_ssthresh = 0;
    if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
        tp->undo_marker = 0;
        tcp_init_cwnd_reduction(sk);
        tcp_set_ca_state(sk, TCP_CA_CWR);
    }
}

// Fast recovery: the window comes down to the congestion control's
// threshold by proportional rate reduction (a CWR reduction already
// running goes on: one per window), recovery until everything sent so far
// is acknowledged. What was before is kept for an undo.
void tcp_enter_recovery(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    tcp_inc_stats(sock_net(sk), tp->rx_opt.sack_ok ? TCPEXT_TCPSACKRECOVERY : TCPEXT_TCPRENORECOVERY);
    tp->undo_marker = tp->snd_una;
    tp->undo_retrans = (int)tp->retrans_out;
    tp->undo_tsval = tcp_time_stamp();
    if (icsk->icsk_ca_state < TCP_CA_CWR) {
        tp->prior_ssthresh = tp->snd_ssthresh;
        tcp_init_cwnd_reduction(sk);
    } else {
        tp->prior_ssthresh = 0;
        tp->high_seq = tp->snd_nxt;
    }
    // A reordering window grown by D-SACKs lasts for so many recoveries.
    if (tp->rack.reo_wnd_persist)
        tp->rack.reo_wnd_persist--;
    tcp_set_ca_state(sk, TCP_CA_Recovery);
}

u8 tcp_info_ecn_options(const struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    return (u8)(((tp->ecn_flags & TCP_ECN_OK) ? TCPI_OPT_ECN : 0) | ((tp->ecn_flags & TCP_ECN_SEEN) ? TCPI_OPT_ECN_SEEN : 0));
}

bool tcp_ecn_accepted(const struct sock *listener)
{
    return tcp_settings(listener->sk_net)->sysctl_tcp_ecn || tcp_ca_needs_ecn(listener);
}

bool tcp_ecn_syn_ok(const struct sock *listener, const sk_buff *syn)
{
    u8 fl = TCP_SKB_CB(syn)->tcp_flags;
    return (fl & (TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_ECE | TCPHDR_CWR) && tcp_ecn_accepted(listener);
}

namespace {

bool tcp_lost_awaiting_retransmit(tcp_sock *tp)
{
    if (!tp->lost_out)
        return false;
    for (sk_buff *skb = skb_peek(&tp->write_queue); skb && skb != tp->send_head;
         skb = skb_peek_next(skb, &tp->write_queue))
        if ((TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)) == TCPCB_LOST)
            return true;
    return false;
}

// ECN marks on a received segment (RFC 3168): the peer's CWR ends our
// echo; a CE mark starts it (and is acknowledged at once) until the
// peer's next CWR. A mark on the segment that carries the CWR counts.
void tcp_ecn_check_ce(struct sock *sk, const sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!(tp->ecn_flags & TCP_ECN_OK))
        return;
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_CWR)
        tp->ecn_flags &= (u8)~TCP_ECN_DEMAND_CWR;
    switch (ip_hdr(skb)->tos & INET_ECN_MASK) {
    case INET_ECN_NOT_ECT:
        break;
    case INET_ECN_CE:
        if (!(tp->ecn_flags & TCP_ECN_DEMAND_CWR)) {
            tcp_enter_quickack(sk);
            inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_NOW;
        }
        tp->ecn_flags |= TCP_ECN_DEMAND_CWR | TCP_ECN_SEEN;
        break;
    default:
        tp->ecn_flags |= TCP_ECN_SEEN;
        break;
    }
}

// Whether the peer's timestamp echo shows that what it acknowledges was
// sent before the episode's retransmissions (RFC 3522): the originals
// arrived after all.
bool tcp_ts_shows_spurious(const tcp_sock *tp)
{
    return tp->undo_tsval && tp->rx_opt.tstamp_ok && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
           before(tp->rx_opt.rcv_tsecr, tp->undo_tsval);
}

// F-RTO (RFC 5682) on the ACKs after a retransmission timeout. The first:
// a duplicate, or one covering everything sent, keeps the usual recovery;
// one that advances lets up to two new segments out instead of further
// retransmissions. The second: an advance means the originals were only
// late (the timeout was spurious, undone); a duplicate goes back to the
// usual recovery with at most three segments in the window. Returns true
// when the ACK is F-RTO's alone: nothing marked lost, retransmitted or
// grown on it.
bool tcp_process_frto(struct sock *sk, bool advanced)
{
    tcp_sock *tp = tcp_sk(sk);
    if (tp->frto == 1) {
        sk_buff *head = tp->send_head;
        bool can_send_new = head && !after(TCP_SKB_CB(head)->seq + tcp_min(head->len, tp->mss_cache),
                                            tp->snd_una + tp->snd_wnd);
        if (!advanced || !before(tp->snd_una, tp->high_seq) || !can_send_new) {
            tp->frto = 0;
            return false;
        }
        tp->frto = 2;
        tp->snd_cwnd = tcp_packets_in_flight(tp) + 2;
        return true;
    }
    if (advanced) {
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPSPURIOUSRTOS);
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPLOSSUNDO);
        tcp_undo_cwnd_reduction(sk, true);
        tcp_set_ca_state(sk, TCP_CA_Open);
        return true;
    }
    tp->frto = 0;
    tp->snd_cwnd = tcp_max(tcp_min(tp->snd_cwnd, 3), tcp_packets_in_flight(tp) + 1);
    return false;
}

// RFC 5961 section 5 with RFC 9293: an ACK beyond what we sent is dropped
// with a rate-limited ACK; one older than the largest window the peer
// could have seen gets a challenge ACK. Returns 1 to go on, 0 for an old
// ACK to ignore (data still processed), -1 to drop the segment.
int tcp_ack(struct sock *sk, const sk_buff *skb, const tcp_parsed_options *extra)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    const tcp_skb_cb *cb = TCP_SKB_CB(skb);
    const tcphdr *th = tcp_hdr(skb);
    u32 ack = cb->ack_seq;
    u32 prior_snd_una = tp->snd_una;

    if (before(ack, prior_snd_una)) {
        if (before(ack, prior_snd_una - tp->max_window)) {
            if (!(cb->tcp_flags & TCPHDR_SYN))
                tcp_send_challenge_ack(sk);
            return -1;
        }
        return 0;
    }
    if (after(ack, tp->snd_nxt)) {
        tcp_send_dupack(sk, skb);
        return -1;
    }

    // Window update (RFC 9293 SND.WL1/WL2).
    u32 nwin = be16_to_cpu(th->window);
    if (!(cb->tcp_flags & TCPHDR_SYN))
        nwin <<= tp->rx_opt.snd_wscale;
    // A segment that moves the window is an update, not a duplicate ACK
    // (RFC 5681).
    bool same_window = nwin == tp->snd_wnd;
    if (after(ack, tp->snd_una) || after(cb->seq, tp->snd_wl1) ||
        (cb->seq == tp->snd_wl1 && (nwin > tp->snd_wnd || !nwin))) {
        tp->snd_wl1 = cb->seq;
        if (tp->snd_wnd != nwin) {
            tp->snd_wnd = nwin;
            if (nwin > tp->max_window)
                tp->max_window = nwin;
        }
    }

    // The peer answered: no probe is unanswered any more.
    tp->rcv_tstamp = (u32)jiffies;
    icsk->icsk_probes_out = 0;
    u64 now_us = tcp_clock_us();
    rate_sample rs = {};
    u32 prior_delivered = tp->delivered;
    u32 prior_packets = tp->packets_out;
    u8 prior_state = icsk->icsk_ca_state;
    bool dupack = false;
    bool dsack = false;
    int prior_undo_retrans = tp->undo_retrans;
    tcp_sacktag(sk, ack, extra, &rs, now_us, &dsack);
    bool advanced = after(ack, prior_snd_una);
    u32 acked = 0;
    long rtt_us = -1;
    if (!advanced) {
        // A duplicate ACK: counts towards fast retransmit when data is out
        // and the segment is a pure ACK with the same window.
        if (tp->packets_out && cb->seq == cb->end_seq && same_window) {
            tp->dup_acks++;
            dupack = true;
        }
    } else {
        tp->snd_una = ack;
        tp->dup_acks = 0;
        acked = tcp_clean_rtx_queue(sk, ack, &rtt_us, &rs, now_us);
        if (rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr) {
            // Timestamps give a sample even for retransmitted data (RFC 7323).
            s32 ms = (s32)(tcp_time_stamp() - tp->rx_opt.rcv_tsecr);
            if (ms >= 0)
                rtt_us = (long)ms * 1000;
        }
        if (rtt_us >= 0) {
            tcp_rtt_estimator(sk, rtt_us);
            tcp_update_min_rtt(sk, (u32)(rtt_us > 0 ? rtt_us : 1));
            tcp_set_rto(sk);
            icsk->icsk_backoff = 0;
        }
        if (acked) {
            icsk->icsk_retransmits = 0;
            icsk->icsk_probes_out = 0;
            tp->retrans_stamp = 0;
        }
    }
    tcp_rate_gen_sk(sk, tp->delivered - prior_delivered, 0, &rs, now_us);
    tcp_rack_update_reo_wnd_sk(sk, &rs, dsack, now_us);

    // What left the network with this ACK: newly acknowledged or SACKed
    // segments; without SACK a duplicate ACK stands for one.
    u32 newly_acked_sacked = tp->delivered - prior_delivered;
    if (dupack && !tp->rx_opt.sack_ok)
        newly_acked_sacked++;
    if ((tp->ecn_flags & TCP_ECN_OK) && (cb->tcp_flags & TCPHDR_ECE) && !(cb->tcp_flags & TCPHDR_SYN)) {
        tcp_add_stats(sock_net(sk), TCPEXT_TCPDELIVEREDCE, tp->delivered - prior_delivered);
        tcp_enter_cwr(sk);
    }

    u8 state = icsk->icsk_ca_state;
    bool hold_retransmits = false;
    if (state == TCP_CA_Loss && tp->frto) {
        hold_retransmits = tcp_process_frto(sk, advanced);
        state = icsk->icsk_ca_state;
    }
    // Every retransmission of the episode came back as a duplicate: none
    // was needed.
    if ((state == TCP_CA_Recovery || state == TCP_CA_Loss) && tp->undo_marker && prior_undo_retrans > 0 &&
        !tp->undo_retrans && !tp->retrans_out) {
        tcp_inc_stats(sock_net(sk), state == TCP_CA_Loss ? TCPEXT_TCPLOSSUNDO : TCPEXT_TCPDSACKUNDO);
        tcp_undo_cwnd_reduction(sk, true);
        if (!before(tp->snd_una, tp->high_seq) || !tp->lost_out) {
            tcp_set_ca_state(sk, TCP_CA_Open);
            state = TCP_CA_Open;
        }
    }
    if (state >= TCP_CA_CWR && !before(tp->snd_una, tp->high_seq)) {
        if (state != TCP_CA_CWR && tp->undo_marker && tcp_ts_shows_spurious(tp)) {
            tcp_inc_stats(sock_net(sk), state == TCP_CA_Loss ? TCPEXT_TCPLOSSUNDO : TCPEXT_TCPFULLUNDO);
            tcp_undo_cwnd_reduction(sk, false);
        } else if (state != TCP_CA_Loss) {
            tcp_end_cwnd_reduction(sk);
        }
        tp->undo_marker = 0;
        tp->frto = 0;
        tcp_set_ca_state(sk, TCP_CA_Open);
        tp->sack_reneg = 0;
        state = TCP_CA_Open;
    }
    // A loss probe's episode ends when what it covered is acknowledged.
    if (tp->tlp_high_seq && !before(tp->snd_una, tp->tlp_high_seq))
        tp->tlp_high_seq = 0;
    if ((advanced || !icsk->icsk_pending || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) &&
        !tcp_schedule_loss_probe(sk))
        tcp_rearm_rto(sk);

    // Loss detection: by time (RACK) while the peer reports what it holds,
    // else by counting duplicate ACKs.
    bool sack_info = tp->rx_opt.sack_ok && (extra->nr_sacks || tp->sacked_out);
    // (F-RTO waits for the next ACK before calling anything lost.)
    if (!hold_retransmits) {
        if ((tcp_settings(sk->sk_net)->sysctl_tcp_recovery & TCP_RACK_LOSS_DETECTION) && sack_info)
            tcp_rack_mark_lost_sk(sk, now_us);
        else
            tcp_newreno_mark_lost(sk, advanced);
    }
    bool entering = false;
    if (state < TCP_CA_Recovery && tcp_lost_awaiting_retransmit(tp)) {
        tcp_enter_recovery(sk);
        state = TCP_CA_Recovery;
        entering = true;
    }
    if (state == TCP_CA_Recovery || state == TCP_CA_CWR)
        tcp_cwnd_reduction(sk, newly_acked_sacked, entering);

    if (acked) {
        // The window grows outside reductions, not on the ACK ending one.
        bool reducing = state == TCP_CA_Recovery || state == TCP_CA_CWR || prior_state == TCP_CA_Recovery ||
                        prior_state == TCP_CA_CWR;
        if (!reducing && !hold_retransmits && tcp_is_cwnd_limited(sk))
            icsk->icsk_ca_ops->cong_avoid(sk, ack, acked);
        if (icsk->icsk_ca_ops->pkts_acked) {
            ack_sample s = {acked, rtt_us >= 0 ? (s32)rtt_us : -1, tp->packets_out};
            icsk->icsk_ca_ops->pkts_acked(sk, &s);
        }
    }
    if (!hold_retransmits)
        tcp_xmit_retransmit_queue(sk);

    // The cumulative ACK stopped at a packet the peer had SACKed: it threw
    // that data away. Unless a later ACK moves past it soon, the
    // retransmission timer treats the SACKs as void.
    sk_buff *head = skb_peek(&tp->write_queue);
    if (advanced && head && head != tp->send_head && (TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED)) {
        u32 delay = (u32)usecs_to_jiffies(tp->srtt_us >> 4);
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, tcp_min(tcp_max(delay, 1), icsk->icsk_rto), TCP_RTO_MAX);
    }
    if (tp->packets_out == 0 && tp->send_head && tp->snd_wnd == 0 && icsk->icsk_pending != ICSK_TIME_PROBE0)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, tcp_probe0_when(sk, TCP_RTO_MAX), TCP_RTO_MAX);
    else if (tp->snd_wnd && icsk->icsk_pending == ICSK_TIME_PROBE0) {
        icsk->icsk_backoff = 0;
        icsk->icsk_probes_out = 0;
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
    }
    if (acked || tp->packets_out != prior_packets) {
        // Room freed: the send buffer follows the window before the
        // writer is told.
        tcp_sndbuf_expand(sk);
        if (sk->sk_write_space)
            sk->sk_write_space(sk);
    }
    return 1;
}

void tcp_finish_connect(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_set_state(sk, TCP_ESTABLISHED);
    inet_csk(sk)->icsk_ack.lrcvtime = (u32)jiffies;
    tp->lsndtime = (u32)jiffies;
    tcp_init_transfer(sk);
    if (sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
    if (!sock_flag(sk, SOCK_DEAD) && sk->sk_state_change)
        sk->sk_state_change(sk);
}

// SYN_SENT: the answer to our SYN.
int tcp_rcv_synsent_state_process(struct sock *sk, sk_buff *skb, const tcphdr *th)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    u8 fl = cb->tcp_flags;
    tcp_parsed_options extra;
    u16 saved_clamp = tp->rx_opt.mss_clamp;

    tcp_parse_options(sk->sk_net, th, &tp->rx_opt, 0, &extra);
    if (fl & TCPHDR_ACK) {
        // The ACK must cover our SYN and nothing we did not send.
        if (!after(cb->ack_seq, tp->snd_una) || after(cb->ack_seq, tp->snd_nxt)) {
            if (fl & TCPHDR_RST)
                goto discard;
            return 1; // answered with a reset by the caller
        }
        if (fl & TCPHDR_RST) {
            tcp_reset(sk);
            goto discard;
        }
        if (!(fl & TCPHDR_SYN))
            goto discard;
        // SYN-ACK. ECN holds when the answer to our ECN-setup SYN has
        // ECE without CWR (RFC 3168).
        if ((fl & (TCPHDR_ECE | TCPHDR_CWR)) != TCPHDR_ECE)
            tp->ecn_flags = 0;
        tp->snd_wl1 = cb->seq;
        tp->rcv_nxt = cb->seq + 1;
        tp->rcv_wup = tp->rcv_nxt;
        tp->copied_seq = tp->rcv_nxt;
        tp->snd_wnd = be16_to_cpu(th->window); // never scaled on a SYN
        tp->max_window = tp->snd_wnd;
        if (!tp->rx_opt.wscale_ok) {
            tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
            if (tp->window_clamp > 65535)
                tp->window_clamp = 65535;
        }
        if (tp->rx_opt.saw_tstamp) {
            tp->rx_opt.tstamp_ok = 1;
            tcp_store_ts_recent(tp);
        } else {
            tp->rx_opt.tstamp_ok = 0;
        }
        if (!tp->rx_opt.mss_clamp)
            tp->rx_opt.mss_clamp = saved_clamp ? saved_clamp : TCP_MSS_DEFAULT;
        tcp_sync_mss(sk);
        // The RTT of the handshake seeds the estimator.
        {
            long rtt_us;
            tp->snd_una = cb->ack_seq;
            tcp_clean_rtx_queue(sk, cb->ack_seq, &rtt_us);
            if (rtt_us >= 0) {
                tcp_rtt_estimator(sk, rtt_us);
                tcp_set_rto(sk);
            } else {
                inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
            }
            inet_csk(sk)->icsk_retransmits = 0;
            inet_csk(sk)->icsk_backoff = 0;
            tp->retrans_stamp = 0;
            inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
        }
        tcp_finish_connect(sk);
        tcp_fastopen_synack(sk, &extra);
        // Data on the SYN-ACK is taken like any other.
        cb->seq++;
        if (cb->end_seq != cb->seq)
            tcp_data_queue(sk, skb);
        else
            kfree_skb(skb);
        tcp_send_ack(sk);
        return -1;
    }
    // No ACK: a RST is ignored (it cannot be for our SYN).
    if (fl & TCPHDR_RST)
        goto discard;
    if (fl & TCPHDR_SYN) {
        // Simultaneous open (without ECN).
        tp->ecn_flags = 0;
        tcp_set_state(sk, TCP_SYN_RECV);
        if (tp->rx_opt.saw_tstamp) {
            tp->rx_opt.tstamp_ok = 1;
            tcp_store_ts_recent(tp);
        }
        tp->rcv_nxt = cb->seq + 1;
        tp->rcv_wup = tp->rcv_nxt;
        tp->copied_seq = tp->rcv_nxt;
        tp->snd_wnd = be16_to_cpu(th->window);
        tp->snd_wl1 = cb->seq;
        tp->max_window = tp->snd_wnd;
        tcp_send_synack_sk(sk);
        goto discard;
    }
discard:
    kfree_skb(skb);
    return -1;
}

} // namespace

// Returns 0 when the segment was consumed, 1 when the caller must answer
// with a reset (and free it), -1 when consumed here.
int tcp_rcv_state_process(struct sock *sk, sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    const tcphdr *th = tcp_hdr(skb);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    u8 fl = cb->tcp_flags;

    switch (sk->sk_state) {
    case TCP_CLOSE:
        return 1;
    case TCP_LISTEN:
        // Listeners are served by the request code.
        return 1;
    case TCP_SYN_SENT:
        return tcp_rcv_synsent_state_process(sk, skb, th);
    default:
        break;
    }

    tcp_parsed_options extra;
    tcp_parse_options(sk->sk_net, th, &tp->rx_opt, 1, &extra);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.tstamp_ok && tcp_paws_reject(&tp->rx_opt, fl & TCPHDR_RST)) {
        if (!(fl & TCPHDR_RST)) {
            tcp_inc_stats(sock_net(sk), TCPEXT_PAWSESTABREJECTED);
            tcp_send_dupack(sk, skb);
        }
        goto discard;
    }
    if (!tcp_sequence_ok(tp, cb->seq, cb->end_seq)) {
        // Out of window: a rate-limited duplicate ACK, never one for a RST.
        if (!(fl & TCPHDR_RST)) {
            if (fl & TCPHDR_SYN)
                goto syn_challenge;
            tcp_send_dupack(sk, skb);
        }
        goto discard;
    }
    if (fl & TCPHDR_RST) {
        // RFC 5961 section 3: only the exact next sequence resets.
        if (cb->seq == tp->rcv_nxt)
            tcp_reset(sk);
        else
            tcp_send_challenge_ack(sk);
        goto discard;
    }
    tcp_replace_ts_recent(tp, cb->seq);
    if (fl & TCPHDR_SYN) {
    syn_challenge:
        // RFC 5961 section 4: a SYN in a synchronized state never resets.
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPSYNCHALLENGE);
        tcp_send_challenge_ack(sk);
        goto discard;
    }
    if (!(fl & TCPHDR_ACK))
        goto discard;
    tcp_ecn_check_ce(sk, skb);

    {
        int r = tcp_ack(sk, skb, &extra);
        if (sk->sk_state == TCP_SYN_RECV) {
            if (r <= 0 || cb->ack_seq != tp->snd_nxt)
                return 1;
            tp->snd_una = cb->ack_seq;
            tp->snd_wnd = (u32)be16_to_cpu(th->window) << tp->rx_opt.snd_wscale;
            tp->snd_wl1 = cb->seq;
            tcp_finish_connect(sk);
            tcp_child_established(sk);
        } else if (r < 0) {
            goto discard;
        }
    }

    switch (sk->sk_state) {
    case TCP_FIN_WAIT1:
        if (tp->snd_una != tp->write_seq)
            break;
        tcp_set_state(sk, TCP_FIN_WAIT2);
        sk->sk_shutdown |= SEND_SHUTDOWN;
        if (!sock_flag(sk, SOCK_DEAD)) {
            if (sk->sk_state_change)
                sk->sk_state_change(sk);
            break;
        }
        if (tp->linger2 < 0) {
            tcp_inc_stats(sock_net(sk), TCPEXT_TCPABORTONLINGER);
            tcp_done(sk);
            goto discard_nofree_check;
        }
        if (cb->end_seq != cb->seq && after(cb->end_seq - ((fl & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt)) {
            // Data for an orphan that will never read it.
            tcp_inc_stats(sock_net(sk), TCPEXT_TCPABORTONDATA);
            tcp_done(sk);
            goto discard_nofree_check;
        }
        {
            u32 tmo = tcp_fin_time(sk);
            if (tmo > TCP_TIMEWAIT_LEN) {
                inet_csk_reset_keepalive_timer(sk, tmo - TCP_TIMEWAIT_LEN);
            } else if (fl & TCPHDR_FIN) {
                // The FIN comes with it: keep the full socket to take it.
                inet_csk_reset_keepalive_timer(sk, tmo);
            } else {
                tcp_time_wait(sk, TCP_FIN_WAIT2, (int)tmo);
                goto discard_nofree_check;
            }
        }
        break;
    case TCP_CLOSING:
        if (tp->snd_una == tp->write_seq) {
            tcp_time_wait(sk, TCP_TIME_WAIT, 0);
            goto discard_nofree_check;
        }
        break;
    case TCP_LAST_ACK:
        if (tp->snd_una == tp->write_seq) {
            tcp_update_metrics(sk);
            tcp_done(sk);
            goto discard_nofree_check;
        }
        break;
    }

    switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // Only what lies before rcv_nxt (retransmissions) is looked at;
        // the ACK it carried was taken, and what it let out still goes.
        if (!before(cb->seq, tp->rcv_nxt))
            break;
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        if ((sk->sk_state == TCP_FIN_WAIT1 || sk->sk_state == TCP_FIN_WAIT2) && (sk->sk_shutdown & RCV_SHUTDOWN) &&
            cb->end_seq != cb->seq && after(cb->end_seq - ((fl & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt)) {
            tcp_inc_stats(sock_net(sk), TCPEXT_TCPABORTONDATA);
            tcp_reset(sk);
            return 1;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        tcp_data_queue(sk, skb);
        skb = nullptr;
        break;
    default:
        break;
    }
    if (sk->sk_state != TCP_CLOSE) {
        tcp_push_pending_frames(sk);
        tcp_ack_snd_check(sk);
    }
    (void)icsk;
    if (skb)
        kfree_skb(skb);
    return -1;

discard_nofree_check:
discard:
    kfree_skb(skb);
    return -1;
}
