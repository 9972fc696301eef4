// TCP's clocks: the write timer (retransmission, zero-window probes), the
// delayed ACK, keepalive and the FIN-WAIT-2 wait of orphans, with the
// time-out arithmetic they share.
#include <kavro/errno.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_fastopen.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/printk.h>

#include "tcp_internal.h"

unsigned int tcp_model_timeout(unsigned int boundary, unsigned int rto_base)
{
    unsigned int linear_backoff_thresh = rto_base == TCP_TIMEOUT_INIT ? 6 : 9;
    // rto_base doubles up to TCP_RTO_MAX: 2^(thresh+1) - 1 bases, then
    // TCP_RTO_MAX per further retransmission.
    if (boundary <= linear_backoff_thresh)
        return ((2u << boundary) - 1) * rto_base;
    return ((2u << linear_backoff_thresh) - 1) * rto_base + (boundary - linear_backoff_thresh) * TCP_RTO_MAX;
}

bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout)
{
    if (!inet_csk(sk)->icsk_retransmits)
        return false;
    u32 start_ts = tcp_sk(sk)->retrans_stamp;
    if (!timeout) {
        unsigned int rto_base = TCP_RTO_MIN;
        if ((1u << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV)))
            rto_base = TCP_TIMEOUT_INIT;
        timeout = jiffies_to_msecs(tcp_model_timeout(boundary, rto_base));
    }
    return (s32)(tcp_time_stamp() - start_ts - timeout) >= 0;
}

int tcp_orphan_retries(struct sock *sk, bool alive)
{
    int retries = tcp_settings(sk->sk_net)->sysctl_tcp_orphan_retries;
    // A reported error ends an orphan at once.
    if (sk->sk_err_soft && !alive)
        retries = 0;
    // 0 means 8 while the RTO has not reached its ceiling.
    if (retries == 0 && alive)
        retries = 8;
    return retries;
}

unsigned long tcp_probe0_base(const struct sock *sk)
{
    u32 rto = inet_csk(sk)->icsk_rto;
    return rto > TCP_RTO_MIN ? rto : TCP_RTO_MIN;
}

unsigned long tcp_probe0_when(const struct sock *sk, unsigned long max_when)
{
    u8 backoff = inet_csk(sk)->icsk_backoff;
    if (backoff > TCP_BACKOFF_MAX)
        backoff = TCP_BACKOFF_MAX;
    unsigned long when = tcp_probe0_base(sk) << backoff;
    return when < max_when ? when : max_when;
}

u32 keepalive_time_when(const tcp_sock *tp)
{
    return tp->keepalive_time ? tp->keepalive_time
                              : (u32)tcp_settings(((sock *)tp)->sk_net)->sysctl_tcp_keepalive_time;
}
u32 keepalive_intvl_when(const tcp_sock *tp)
{
    return tp->keepalive_intvl ? tp->keepalive_intvl
                               : (u32)tcp_settings(((sock *)tp)->sk_net)->sysctl_tcp_keepalive_intvl;
}
int keepalive_probes(const tcp_sock *tp)
{
    return tp->keepalive_probes ? tp->keepalive_probes : tcp_settings(((sock *)tp)->sk_net)->sysctl_tcp_keepalive_probes;
}

// FIN-WAIT-2 time of an orphan: the socket's lifetime or the namespace's,
// but at least 3.5 RTO.
u32 tcp_fin_time(const struct sock *sk)
{
    int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : tcp_settings(sk->sk_net)->sysctl_tcp_fin_timeout;
    u32 rto = inet_csk(sk)->icsk_rto;
    u32 floor = (rto << 2) - (rto >> 1);
    return (u32)fin_timeout > floor ? (u32)fin_timeout : floor;
}

void inet_csk_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when)
{
    inet_connection_sock *icsk = inet_csk(sk);
    if (when > max_when)
        when = max_when;
    if (what == -1) {
        // The delayed-ACK timer.
        icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
        icsk->icsk_ack.timeout = jiffies + when;
        return;
    }
    icsk->icsk_pending = (u8)what;
    icsk->icsk_timeout = jiffies + when;
}

void inet_csk_clear_xmit_timer(struct sock *sk, int what)
{
    inet_connection_sock *icsk = inet_csk(sk);
    if (what == -1)
        icsk->icsk_ack.pending = 0;
    else if (!what || icsk->icsk_pending == what)
        icsk->icsk_pending = 0;
}

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
    inet_csk(sk)->icsk_keepalive_pending = true;
    inet_csk(sk)->icsk_keepalive_timeout = jiffies + len;
}

void inet_csk_delete_keepalive_timer(struct sock *sk) { inet_csk(sk)->icsk_keepalive_pending = false; }

void tcp_rearm_rto(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    if (!tp->packets_out) {
        // Nothing out: no clock of sent data is left either (a loss probe
        // or reordering timer would stand in the way of the window probe).
        if (icsk->icsk_pending != ICSK_TIME_PROBE0)
            inet_csk_clear_xmit_timer(sk, 0);
        return;
    }
    u32 rto = icsk->icsk_rto;
    sk_buff *head = skb_peek(&tp->write_queue);
    if ((icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) && head &&
        head != tp->send_head) {
        // In place of a reordering timer or a loss probe: the time-out
        // still runs from the head's transmission.
        u64 now = tcp_clock_us();
        u64 age = now - tcp_stamp_us(now, TCP_SKB_CB(head)->tx_us);
        u64 rto_us = (u64)jiffies_to_usecs(rto);
        rto = age < rto_us ? (u32)usecs_to_jiffies((unsigned int)(rto_us - age)) : 1;
        if (!rto)
            rto = 1;
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
}

void tcp_write_err(struct sock *sk)
{
    tcp_inc_stats(sock_net(sk), TCPEXT_TCPABORTONTIMEOUT);
    tcp_done_with_error(sk, sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT);
}

void (*tcp_dst_negative_advice_hook)(struct sock *sk);

namespace {

// Path-MTU black-hole detection after tcp_retries1 retransmissions: the
// first time it only turns probing on (the segment size then follows the
// probe floor); each later time the floor drops to half the segment it
// allows, never above tcp_base_mss nor below the probe and send minimums.
void tcp_mtu_probing(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    const netns_ipv4 *nt = tcp_settings(sk->sk_net);
    if (!nt->sysctl_tcp_mtu_probing)
        return;
    if (!tp->mtup_enabled) {
        tp->mtup_enabled = 1;
    } else {
        u32 mss = tcp_mtu_to_mss(sk, tp->mtup_search_low) >> 1;
        mss = tcp_min(mss, (u32)nt->sysctl_tcp_base_mss);
        mss = tcp_max(mss, (u32)nt->sysctl_tcp_mtu_probe_floor);
        mss = tcp_max(mss, (u32)nt->sysctl_tcp_min_snd_mss);
        tp->mtup_search_low = tcp_mss_to_mtu(sk, mss);
    }
    tcp_sync_mss(sk);
}

// An orphan that cannot be kept (too many, or no memory) is reset.
bool tcp_out_of_resources(struct sock *sk, bool do_reset) { return tcp_orphan_out_of_resources(sk, do_reset); }

// Returns true when the connection was ended.
bool tcp_write_timeout(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    netns_ipv4 *nt = tcp_settings(sk->sk_net);
    int retry_until;
    bool expired;

    if ((1u << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV))) {
        retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : nt->sysctl_tcp_syn_retries;
        expired = retransmits_timed_out(sk, (unsigned)retry_until, icsk->icsk_user_timeout);
        tcp_fastopen_syn_timeout(sk, expired);
    } else {
        if (retransmits_timed_out(sk, (unsigned)nt->sysctl_tcp_retries1, 0)) {
            // Long unanswered: perhaps the path drops our segment size, or
            // the route went; the next segment looks the route up again.
            tcp_mtu_probing(sk);
            if (tcp_dst_negative_advice_hook)
                tcp_dst_negative_advice_hook(sk);
        }
        retry_until = nt->sysctl_tcp_retries2;
        if (sock_flag(sk, SOCK_DEAD)) {
            bool alive = icsk->icsk_rto < TCP_RTO_MAX;
            retry_until = tcp_orphan_retries(sk, alive);
            bool do_reset = alive || !retransmits_timed_out(sk, (unsigned)retry_until, 0);
            if (tcp_out_of_resources(sk, do_reset))
                return true;
        }
        expired = retransmits_timed_out(sk, (unsigned)retry_until, icsk->icsk_user_timeout);
    }
    if (expired) {
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPTIMEOUTS);
        tcp_write_err(sk);
        return true;
    }
    return false;
}

void tcp_retransmit_timer(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    if (!tp->packets_out)
        return;
    sk_buff *head = skb_peek(&tp->write_queue);
    if (!head)
        return;
    if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) &&
        !((1u << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV)))) {
        // The peer closed its window on data we sent: probe it, giving up
        // only when it has been silent for longer than the longest RTO.
        if ((s32)((u32)jiffies - tp->rcv_tstamp) > TCP_RTO_MAX) {
            tcp_write_err(sk);
            return;
        }
        tcp_enter_loss(sk);
        tcp_retransmit_skb(sk, head);
        goto out_reset_timer;
    }
    if (tcp_write_timeout(sk))
        return;
    {
        // F-RTO looks for a spurious timeout on the first one of a
        // connection not already recovering from a loss.
        bool frto = tcp_settings(sk->sk_net)->sysctl_tcp_frto && !icsk->icsk_retransmits &&
                    icsk->icsk_ca_state < TCP_CA_Recovery && !tp->sack_reneg &&
                    ((1u << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT) |
                                             TCPF_STATE(TCP_FIN_WAIT1) | TCPF_STATE(TCP_LAST_ACK) |
                                             TCPF_STATE(TCP_CLOSING)));
        tcp_enter_loss(sk);
        tp->frto = frto ? 1 : 0;
    }
    // What the peer holds already (SACKed) is not sent again.
    if (sk_buff *unsacked = tcp_first_unsacked(tp))
        head = unsacked;
    if (tcp_retransmit_skb(sk, head)) {
        // A local failure: try again soon, without backing off.
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, tcp_min(icsk->icsk_rto, TCP_RESOURCE_PROBE_INTERVAL),
                                  TCP_RTO_MAX);
        return;
    }
    icsk->icsk_backoff++;
    icsk->icsk_retransmits++;
out_reset_timer:
    if (sk->sk_state == TCP_ESTABLISHED &&
        (tp->thin_lto || tcp_settings(sk->sk_net)->sysctl_tcp_thin_linear_timeouts) && tp->packets_out < 4 &&
        !tcp_in_slow_start(tp) && icsk->icsk_retransmits <= TCP_THIN_LINEAR_RETRIES) {
        // Thin streams keep a linear timeout.
        icsk->icsk_backoff = 0;
        icsk->icsk_rto = tcp_min(__tcp_set_rto(tp), TCP_RTO_MAX);
    } else {
        icsk->icsk_rto = tcp_min(icsk->icsk_rto << 1, TCP_RTO_MAX);
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
}

void tcp_send_probe0(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    int err = tcp_write_wakeup(sk);
    if (tp->packets_out || !tp->send_head) {
        icsk->icsk_probes_out = 0;
        icsk->icsk_backoff = 0;
        return;
    }
    icsk->icsk_probes_out++;
    unsigned long timeout;
    if (err <= 0) {
        if (icsk->icsk_backoff < tcp_settings(sk->sk_net)->sysctl_tcp_retries2)
            icsk->icsk_backoff++;
        timeout = tcp_probe0_when(sk, TCP_RTO_MAX);
    } else {
        timeout = TCP_RESOURCE_PROBE_INTERVAL;
    }
    if (icsk->icsk_user_timeout) {
        // Never wait past the user's time-out.
        u32 elapsed = jiffies_to_msecs((u32)jiffies - tp->rcv_tstamp);
        u32 left = elapsed < icsk->icsk_user_timeout ? icsk->icsk_user_timeout - elapsed : 0;
        unsigned long lj = msecs_to_jiffies(left);
        if (lj < timeout)
            timeout = lj ? lj : TCP_TIMEOUT_MIN;
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, timeout, TCP_RTO_MAX);
}

void tcp_probe_timer(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    if (tp->packets_out || !tp->send_head) {
        icsk->icsk_probes_out = 0;
        icsk->icsk_backoff = 0;
        return;
    }
    if (icsk->icsk_user_timeout && icsk->icsk_probes_out &&
        jiffies_to_msecs((u32)jiffies - tp->rcv_tstamp) >= icsk->icsk_user_timeout) {
        tcp_write_err(sk);
        return;
    }
    int max_probes = tcp_settings(sk->sk_net)->sysctl_tcp_retries2;
    if (sock_flag(sk, SOCK_DEAD)) {
        bool alive = inet_csk(sk)->icsk_rto < TCP_RTO_MAX && (tcp_probe0_base(sk) << icsk->icsk_backoff) < TCP_RTO_MAX;
        max_probes = tcp_orphan_retries(sk, alive);
        if (!alive && icsk->icsk_backoff >= max_probes) {
            tcp_write_err(sk);
            return;
        }
        if (tcp_out_of_resources(sk, true))
            return;
    }
    if (icsk->icsk_probes_out >= max_probes) {
        tcp_write_err(sk);
        return;
    }
    tcp_send_probe0(sk);
}

} // namespace

void tcp_enter_loss(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    // A new episode: the threshold comes down (once; a timeout inside a
    // reduction keeps the one it made) and what was before is kept for an
    // undo when it was not reduced yet.
    if (icsk->icsk_ca_state <= TCP_CA_Disorder || !before(tp->snd_una, tp->high_seq) ||
        icsk->icsk_ca_state != TCP_CA_Loss) {
        tp->prior_ssthresh = icsk->icsk_ca_state < TCP_CA_CWR ? tp->snd_ssthresh : 0;
        tp->prior_cwnd = icsk->icsk_ca_state < TCP_CA_CWR ? tp->snd_cwnd : tp->prior_cwnd;
        if (icsk->icsk_ca_ops && sk->sk_state != TCP_SYN_SENT)
            tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
        tp->undo_marker = tp->snd_una;
        tp->undo_retrans = 0;
        tp->undo_tsval = tcp_time_stamp();
        if (tp->ecn_flags & TCP_ECN_OK)
            tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
    }
    tp->prr_recover_fs = 0;
    tp->frto = 0;
    tp->snd_cwnd = 1;
    tp->snd_cwnd_cnt = 0;
    tp->high_seq = tp->snd_nxt;
    tp->dup_acks = 0;
    tp->tlp_high_seq = 0;
    // Everything not known to be held by the peer is lost. When the head
    // is SACKed the peer threw SACKed data away (reneging): its SACKs no
    // longer count.
    sk_buff *head = skb_peek(&tp->write_queue);
    bool reneg = head && head != tp->send_head && (TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED);
    if (reneg) {
        tp->sacked_out = 0;
        tp->sack_reneg = 1;
    }
    for (sk_buff *skb = head; skb && skb != tp->send_head; skb = skb_peek_next(skb, &tp->write_queue)) {
        tcp_skb_cb *cb = TCP_SKB_CB(skb);
        if (reneg)
            cb->sacked &= (u8)~TCPCB_SACKED_ACKED;
        cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
        if (!(cb->sacked & (TCPCB_SACKED_ACKED | TCPCB_LOST))) {
            cb->sacked |= TCPCB_LOST;
            tp->lost_out++;
        }
    }
    tp->retrans_out = 0;
    tcp_set_ca_state(sk, TCP_CA_Loss);
}

void tcp_write_timer_handler(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    if (((1u << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN))) || !icsk->icsk_pending)
        return;
    if (time_after(icsk->icsk_timeout, jiffies))
        return; // early: the deadline stands
    int event = icsk->icsk_pending;
    icsk->icsk_pending = 0;
    switch (event) {
    case ICSK_TIME_REO_TIMEOUT:
        tcp_rack_reo_timeout(sk);
        break;
    case ICSK_TIME_LOSS_PROBE:
        tcp_send_loss_probe(sk);
        break;
    case ICSK_TIME_RETRANS:
        tcp_retransmit_timer(sk);
        break;
    case ICSK_TIME_PROBE0:
        tcp_probe_timer(sk);
        break;
    }
}

void tcp_delack_timer_handler(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    if (((1u << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN))) ||
        !(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
        return;
    if (time_after(icsk->icsk_ack.timeout, jiffies))
        return;
    icsk->icsk_ack.pending &= (u8)~ICSK_ACK_TIMER;
    if (icsk->icsk_ack.pending & ICSK_ACK_SCHED) {
        if (!icsk->icsk_ack.pingpong) {
            // Late ACKs: be slower to delay the next ones.
            icsk->icsk_ack.ato = tcp_min(icsk->icsk_ack.ato << 1, icsk->icsk_rto);
        } else {
            icsk->icsk_ack.pingpong = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        }
        tcp_send_ack(sk);
        tcp_inc_stats(sock_net(sk), TCPEXT_DELAYEDACKS);
    }
}

void tcp_set_keepalive(struct sock *sk, int val)
{
    if ((1u << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN)))
        return;
    if (val && !sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
    else if (!val)
        inet_csk_delete_keepalive_timer(sk);
}

void tcp_keepalive_timer(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    if (!icsk->icsk_keepalive_pending || time_after(icsk->icsk_keepalive_timeout, jiffies))
        return;
    icsk->icsk_keepalive_pending = false;
    if (sk->sk_state == TCP_LISTEN) {
        pr_err("Hmm... keepalive on a LISTEN ???\n");
        return;
    }
    if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
        // The part of an orphan's FIN-WAIT-2 beyond the time-wait length.
        if (tp->linger2 >= 0) {
            int tmo = (int)tcp_fin_time(sk) - TCP_TIMEWAIT_LEN;
            if (tmo > 0) {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                return;
            }
        }
        tcp_send_active_reset(sk);
        tcp_done(sk);
        return;
    }
    if (!sock_flag(sk, SOCK_KEEPOPEN) ||
        ((1u << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_SYN_SENT))))
        return;
    u32 elapsed = keepalive_time_when(tp);
    if (!tp->packets_out && !tp->send_head) {
        u32 last = tp->rcv_tstamp;
        if ((s32)(icsk->icsk_ack.lrcvtime - last) > 0)
            last = icsk->icsk_ack.lrcvtime;
        elapsed = (u32)jiffies - last;
        if (elapsed >= keepalive_time_when(tp)) {
            u32 ut = icsk->icsk_user_timeout;
            if ((ut && jiffies_to_msecs(elapsed) >= ut && icsk->icsk_probes_out > 0) ||
                (!ut && icsk->icsk_probes_out >= keepalive_probes(tp))) {
                tcp_send_active_reset(sk);
                tcp_write_err(sk);
                return;
            }
            if (tcp_write_wakeup(sk) <= 0) {
                icsk->icsk_probes_out++;
                elapsed = keepalive_intvl_when(tp);
            } else {
                elapsed = TCP_RESOURCE_PROBE_INTERVAL;
            }
        } else {
            elapsed = keepalive_time_when(tp) - elapsed;
        }
    }
    inet_csk_reset_keepalive_timer(sk, elapsed);
}

bool tcp_next_timer(const struct sock *sk, unsigned long *when)
{
    const inet_connection_sock *icsk = inet_csk(sk);
    bool any = false;
    auto take = [&](unsigned long t) {
        if (!any || time_before(t, *when))
            *when = t;
        any = true;
    };
    if (icsk->icsk_pending)
        take(icsk->icsk_timeout);
    if (icsk->icsk_ack.pending & ICSK_ACK_TIMER)
        take(icsk->icsk_ack.timeout);
    if (icsk->icsk_keepalive_pending)
        take(icsk->icsk_keepalive_timeout);
    unsigned long comp_sack;
    if (tcp_comp_sack_when(sk, &comp_sack))
        take(comp_sack);
    // Segments held back while the socket was busy: the next tick runs them
    // if no one else has.
    if (!skb_queue_empty(&tcp_sk(sk)->backlog) || tcp_tsq_pending(sk))
        take(jiffies + 1);
    if (sk->sk_state == TCP_LISTEN) {
        // A listener's clock is its requests' SYN-ACK schedule.
        const request_sock *req;
        list_for_each_entry(req, &icsk->icsk_syn_queue, list) take(req->expires);
    }
    return any;
}

void tcp_run_due_timers(struct sock *sk)
{
    sock_hold(sk);
    // What arrived while the socket was held comes before the timers.
    tcp_release_cb(sk);
    const inet_connection_sock *icsk = inet_csk(sk);
    if (sk->sk_state == TCP_LISTEN)
        inet_csk_reqsk_timers_run(sk);
    if (icsk->icsk_pending && !time_after(icsk->icsk_timeout, jiffies))
        tcp_write_timer_handler(sk);
    if ((icsk->icsk_ack.pending & ICSK_ACK_TIMER) && !time_after(icsk->icsk_ack.timeout, jiffies))
        tcp_delack_timer_handler(sk);
    tcp_comp_sack_run_due(sk);
    tcp_tsq_handler(sk);
    if (icsk->icsk_keepalive_pending && !time_after(icsk->icsk_keepalive_timeout, jiffies))
        tcp_keepalive_timer(sk);
    sock_put(sk);
}
