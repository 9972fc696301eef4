// Time-wait sockets: what remains of a closed connection, the segments
// that reach it, its timer and the namespace's limit on how many there are.
#include <kavro/gfp.h>
#include <kavro/net/inet_hashtables.h>
#include <kavro/net/tcp.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>

#include "tcp_internal.h"

namespace {

// Every time-wait socket, for the timer walk.
struct tw_link {
    tw_link *next;
    tcp_timewait_sock *tw;
};
tw_link *tw_all;
spinlock_t tw_lock;

// The list is walked by the reaper's timer (a softirq) and changed from
// process context too (a close, or the backlog run at the end of a user's
// call, can end in time-wait): bottom halves stay off while it is held.
void tw_lock_bh()
{
    local_bh_disable();
    spin_lock(&tw_lock);
}
void tw_unlock_bh()
{
    spin_unlock(&tw_lock);
    local_bh_enable();
}

void tw_track(tcp_timewait_sock *tw)
{
    tw_link *l = (tw_link *)kmalloc(sizeof *l, GFP_ATOMIC);
    if (!l)
        return;
    l->tw = tw;
    tw_lock_bh();
    l->next = tw_all;
    tw_all = l;
    tw_unlock_bh();
}

void tw_untrack(tcp_timewait_sock *tw)
{
    tw_lock_bh();
    for (tw_link **p = &tw_all; *p; p = &(*p)->next) {
        if ((*p)->tw == tw) {
            tw_link *l = *p;
            *p = l->next;
            kfree(l);
            break;
        }
    }
    tw_unlock_bh();
}

void inet_twsk_schedule(tcp_timewait_sock *tw, int timeo)
{
    // A short wait (at most 4 s) may be cut by the reaper.
    tw->tw_kill = inet_twsk_kill_flag(timeo);
    tw->tw_timeout = jiffies + (unsigned long)timeo;
    if (!tw->tw_timer_armed) {
        tw->tw_timer_armed = true;
        tcp_net(tw->tw_net)->tw_count++;
    }
}

} // namespace

int inet_twsk_count(net *n) { return tcp_net(n)->tw_count; }

namespace {
void inet_twsk_free_rcu(rcu_head *h) { kfree(container_of(h, tcp_timewait_sock, tw_rcu)); }
} // namespace

// Readers find time-wait sockets without a lock: the record outlives its
// last reference by a grace period.
void inet_twsk_put(tcp_timewait_sock *tw)
{
    if (__atomic_sub_fetch(&tw->tw_refcnt, 1, __ATOMIC_ACQ_REL) == 0)
        call_rcu(&tw->tw_rcu, inet_twsk_free_rcu);
}

// Unhashes a time-wait socket and drops the tables' reference, once: the
// timer and a segment (or a connect taking the port over) may both try.
void inet_twsk_deschedule_put(tcp_timewait_sock *tw)
{
    if (!__atomic_exchange_n(&tw->tw_timer_armed, false, __ATOMIC_ACQ_REL))
        return;
    tcp_net(tw->tw_net)->tw_count--;
    tcp_v4_tw_unhash(tw);
    inet_twsk_bind_put(tw);
    tw_untrack(tw);
    inet_twsk_put(tw);
}

void inet_twsk_run_due(net *n)
{
    for (;;) {
        tcp_timewait_sock *due = nullptr;
        tw_lock_bh();
        for (tw_link *l = tw_all; l; l = l->next) {
            if ((!n || l->tw->tw_net == n) && !time_after(l->tw->tw_timeout, jiffies)) {
                due = l->tw;
                break;
            }
        }
        tw_unlock_bh();
        if (!due)
            return;
        tcp_inc_stats(due->tw_net, due->tw_kill ? TCPEXT_TIMEWAITKILLED : TCPEXT_TIMEWAITED);
        inet_twsk_deschedule_put(due);
    }
}

// Moves a closing socket into a time-wait socket (TIME_WAIT, or an orphan's
// FIN_WAIT2 wait of timeo jiffies) and ends the full socket. At the
// namespace's limit no time-wait socket is made and the overflow counted.
tcp_timewait_sock *tcp_time_wait(struct sock *sk, int state, int timeo)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_death_row dr = {tcp_net(sk->sk_net)->tw_count, tcp_settings(sk->sk_net)->sysctl_tcp_max_tw_buckets};
    tcp_timewait_sock *tw = nullptr;
    if (inet_twsk_may_alloc(&dr))
        tw = (tcp_timewait_sock *)kzalloc(sizeof *tw, GFP_ATOMIC);
    if (!tw) {
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPTIMEWAITOVERFLOW);
        tcp_done(sk);
        return nullptr;
    }
    inet_sock *inet = inet_sk(sk);
    tw->tw_net = sk->sk_net;
    tw->tw_saddr = inet->inet_saddr;
    tw->tw_daddr = inet->inet_daddr;
    tw->tw_sport = inet->inet_sport;
    tw->tw_dport = inet->inet_dport;
    tw->tw_substate = (u8)state;
    tw->tw_refcnt = 1;
    tw->tw_rcv_nxt = tp->rcv_nxt;
    tw->tw_snd_nxt = tp->snd_nxt;
    tw->tw_rcv_wnd = tcp_receive_window(tp);
    tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
    tw->tw_tstamp_ok = tp->rx_opt.tstamp_ok;
    tw->tw_ts_recent = tp->rx_opt.ts_recent;
    tw->tw_ts_recent_stamp = (u32)tp->rx_opt.ts_recent_stamp;
    INIT_HLIST_NULLS_NODE(&tw->tw_node);
    INIT_LIST_HEAD(&tw->tw_bind_node);
    if (state == TCP_TIME_WAIT || timeo <= 0)
        timeo = TCP_TIMEWAIT_LEN;
    tcp_update_metrics(sk);
    // The time-wait socket takes the connection's place in the table and
    // its port in the bind table, in one step: a segment of the
    // connection always finds one of the two.
    tcp_v4_tw_hashdance(sk, tw);
    tw_track(tw);
    inet_twsk_schedule(tw, timeo);
    tcp_done(sk);
    return tw;
}

enum tcp_tw_status tcp_timewait_state_process(tcp_timewait_sock *tw, sk_buff *skb, const tcphdr *th,
                                              u32 *tw_isn)
{
    const tcp_skb_cb *cb = TCP_SKB_CB(skb);
    u8 fl = cb->tcp_flags;
    netns_ipv4 *nt = tcp_settings(tw->tw_net);
    tcp_options_received tmp = {};
    bool paws_reject = false;

    if (th->doff > 5 && tw->tw_tstamp_ok) {
        tmp.tstamp_ok = 1;
        tcp_parse_options(tw->tw_net, th, &tmp, 1, nullptr);
        if (tmp.saw_tstamp) {
            tmp.rcv_tsecr -= tw->tw_ts_offset;
            tmp.ts_recent = tw->tw_ts_recent;
            tmp.ts_recent_stamp = (int)tw->tw_ts_recent_stamp;
            paws_reject = tcp_paws_reject(&tmp, fl & TCPHDR_RST);
        }
    }

    if (tw->tw_substate == TCP_FIN_WAIT2) {
        // The full socket's checks, on what is left of it.
        bool in_window = !before(cb->end_seq, tw->tw_rcv_nxt) && !after(cb->seq, tw->tw_rcv_nxt + tw->tw_rcv_wnd);
        if (paws_reject || !in_window)
            return (fl & TCPHDR_RST) ? TCP_TW_SUCCESS : TCP_TW_ACK;
        if (fl & TCPHDR_RST) {
            if (cb->seq == tw->tw_rcv_nxt)
                inet_twsk_deschedule_put(tw);
            return TCP_TW_SUCCESS;
        }
        if ((fl & TCPHDR_SYN) && !before(cb->seq, tw->tw_rcv_nxt)) {
            inet_twsk_deschedule_put(tw);
            return TCP_TW_RST;
        }
        if (!(fl & TCPHDR_ACK) || !after(cb->end_seq, tw->tw_rcv_nxt) || cb->end_seq == cb->seq)
            return TCP_TW_SUCCESS;
        if (!(fl & TCPHDR_FIN) || cb->end_seq != tw->tw_rcv_nxt + 1) {
            // New data for a connection nobody reads.
            inet_twsk_deschedule_put(tw);
            return TCP_TW_RST;
        }
        // The peer's FIN: a real TIME_WAIT now.
        tw->tw_substate = TCP_TIME_WAIT;
        tw->tw_rcv_nxt = cb->end_seq;
        if (tmp.saw_tstamp) {
            tw->tw_ts_recent_stamp = tcp_seconds();
            tw->tw_ts_recent = tmp.rcv_tsval;
        }
        inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }

    // TIME_WAIT proper.
    if (!paws_reject && cb->seq == tw->tw_rcv_nxt && (cb->seq == cb->end_seq || (fl & TCPHDR_RST))) {
        // An in-window bare ACK or a RST at exactly rcv_nxt.
        if (fl & TCPHDR_RST) {
            // RFC 1337: with tcp_rfc1337 set, time-wait assassination is refused.
            if (!nt->sysctl_tcp_rfc1337) {
                inet_twsk_deschedule_put(tw);
                return TCP_TW_SUCCESS;
            }
        } else {
            inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
        }
        if (tmp.saw_tstamp) {
            tw->tw_ts_recent = tmp.rcv_tsval;
            tw->tw_ts_recent_stamp = tcp_seconds();
        }
        return TCP_TW_SUCCESS;
    }
    // Any other RST (old, out of window or failing PAWS) is ignored.
    if (fl & TCPHDR_RST)
        return TCP_TW_SUCCESS;

    // A new SYN beyond the old connection (or with a newer timestamp) may
    // open a new one.
    if ((fl & TCPHDR_SYN) && !(fl & TCPHDR_ACK) && !paws_reject &&
        (after(cb->seq, tw->tw_rcv_nxt) || (tmp.saw_tstamp && (s32)(tw->tw_ts_recent - tmp.rcv_tsval) < 0))) {
        *tw_isn = inet_tw_reuse_isn(tw->tw_snd_nxt);
        return TCP_TW_SYN;
    }
    if (paws_reject)
        tcp_inc_stats(tw->tw_net, TCPEXT_PAWSESTABREJECTED);
    // A retransmitted FIN (or another stray segment): acknowledge again and
    // restart the wait.
    if (paws_reject || (fl & TCPHDR_ACK))
        inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
    return TCP_TW_ACK;
}
