// What the TCP files share among themselves.
#pragma once

#include <kavro/jiffies.h>
#include <kavro/net/tcp.h>
#include <uapi/kavro/tcp.h>

static inline u32 tcp_seconds() { return (u32)(jiffies_64 / HZ); }

// The part of the advertised window still open.
static inline u32 tcp_receive_window(const tcp_sock *tp)
{
    s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
    return win < 0 ? 0 : (u32)win;
}

static inline void tcp_schedule_ack(struct sock *sk) { inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED; }
static inline void tcp_enter_quickack(struct sock *sk)
{
    inet_csk(sk)->icsk_ack.quick = 16;
    inet_csk(sk)->icsk_ack.pingpong = 0;
    inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;
}
static inline u32 tcp_min(u32 a, u32 b) { return a < b ? a : b; }
static inline u32 tcp_max(u32 a, u32 b) { return a > b ? a : b; }

// Sockets closed by their users and not yet gone (orphans), for the
// tcp_max_orphans limit.
extern long tcp_orphans;

void tcp_reset(struct sock *sk);
void tcp_event_data_recv(struct sock *sk, u32 len);
void tcp_set_ca_state(struct sock *sk, u8 state);
void tcp_sync_mss(struct sock *sk);
void tcp_init_transfer(struct sock *sk);
void tcp_send_synack_sk(struct sock *sk);
void tcp_child_established(struct sock *child);
void tcp_update_metrics(struct sock *sk);
void tcp_ack_snd_check(struct sock *sk);
void tcp_write_err(struct sock *sk);
void tcp_enter_loss(struct sock *sk);
u32 tcp_v4_init_seq(u32 saddr, u32 daddr, u16 sport, u16 dport);
// A listener's handling of a segment; 1 asks the caller for a reset.
int tcp_v4_listen_rcv(struct sock *sk, sk_buff *skb);
void tcp_v4_tw_unhash(tcp_timewait_sock *tw);
void tcp_v4_tw_hash(tcp_timewait_sock *tw);
// Puts tw in sk's place: it joins sk's bind bucket, and the established
// chain swaps sk for tw under the table lock. sk keeps its own hold on
// the port until it is unhashed.
void tcp_v4_tw_hashdance(struct sock *sk, tcp_timewait_sock *tw);
void inet_csk_destroy_sock(struct sock *sk);
bool tcp_select_window_would_open(struct sock *sk);
// Informational messages: at most 10 per 5 s (the network stack's rule).
bool tcp_msg_ratelimit(void);
void tcp_write_queue_purge(struct sock *sk);
void tcp_v4_listen_hash(struct sock *sk);
void inet_csk_reqsk_timers_run(struct sock *sk);
sk_buff *tcp_first_unsacked(tcp_sock *tp);

// The microsecond clock of RTT samples, RACK and the rate samples
// (without a source it follows jiffies, never standing still between two
// readings).
u64 tcp_clock_us(void);
// The full clock value of a stamp that kept its low 32 bits.
static inline u64 tcp_stamp_us(u64 now, u32 stamp) { return now - (u32)((u32)now - stamp); }

// Sent and not acknowledged, less what the peer holds or what left the
// network, plus what was sent again.
static inline u32 tcp_packets_in_flight(const tcp_sock *tp)
{
    s64 n = (s64)tp->packets_out - tp->sacked_out - tp->lost_out + tp->retrans_out;
    return n > 0 ? (u32)n : 0;
}
void tcp_mark_skb_lost(struct sock *sk, sk_buff *skb);
void tcp_enter_recovery(struct sock *sk);
// Retransmits the packets marked lost, oldest first, as cwnd allows.
void tcp_xmit_retransmit_queue(struct sock *sk);
// Arms the tail loss probe in place of the retransmission timer when it
// applies; false when it does not.
bool tcp_schedule_loss_probe(struct sock *sk);
void tcp_send_loss_probe(struct sock *sk);
void tcp_update_min_rtt(struct sock *sk, u32 rtt_us);
// After the reader took data: the receive buffer follows what it takes per
// RTT (tcp_moderate_rcvbuf).
void tcp_rcv_space_adjust(struct sock *sk);

// RACK on the socket's retransmission queue.
void tcp_rack_advance_skb(struct sock *sk, const sk_buff *skb, u64 now_us);
// On an ACK: marks what RACK finds lost and arms the reordering timer.
void tcp_rack_mark_lost_sk(struct sock *sk, u64 now_us);
void tcp_rack_reo_timeout(struct sock *sk);
void tcp_rack_update_reo_wnd_sk(struct sock *sk, const rate_sample *rs, bool dsack, u64 now_us);
// Without SACK information: the head is lost after enough duplicate ACKs,
// or in Recovery when the unacknowledged edge moved.
void tcp_newreno_mark_lost(struct sock *sk, bool snd_una_advanced);

// Rate samples on the socket's packets.
void tcp_rate_skb_sent_sk(struct sock *sk, sk_buff *skb, u64 now_us);
void tcp_rate_skb_delivered_sk(struct sock *sk, sk_buff *skb, rate_sample *rs, u64 now_us);
void tcp_rate_gen_sk(struct sock *sk, u32 delivered, u32 lost, rate_sample *rs, u64 now_us);

// ECN (RFC 3168). Whether a listener agrees to ECN for this SYN (it asks
// with ECE and CWR; tcp_ecn 1 or 2, or a congestion control that needs it).
bool tcp_ecn_syn_ok(const struct sock *listener, const sk_buff *syn);
// Whether the listener's name space takes ECN at all (a cookie's ECN bit).
bool tcp_ecn_accepted(const struct sock *listener);
// The peer echoed congestion: one reduction per window, CWR to the peer.
void tcp_enter_cwr(struct sock *sk);
// The TCP_INFO option bits of the connection's ECN state (8 agreed, 16
// ECT or CE seen from the peer).
u8 tcp_info_ecn_options(const struct sock *sk);
// The receive space the first measurement starts from: the window, at
// most ten segments.
u32 tcp_rcv_space_initial(const struct sock *sk);
// The ACK for out-of-order data: at once for a new hole (or without
// SACK), else held back as compressed SACK.
void tcp_send_sack_compressed(struct sock *sk, bool new_hole);
// The ACK held back by SACK compression, when its time has come.
void tcp_comp_sack_run_due(struct sock *sk);
// The jiffy by which a held-back ACK is due (false: none held).
bool tcp_comp_sack_when(const struct sock *sk, unsigned long *when);

// A segment size cut to half the peer's largest window seen (the whole
// window when that is at most the default MSS), never below 68 bytes of
// datagram less our headers; unchanged while no window was seen.
u32 tcp_bound_to_half_wnd(const tcp_sock *tp, u32 pktsize);

// Segment size and path MTU of the connection's headers.
u32 tcp_mtu_to_mss(const struct sock *sk, u32 mtu);
u32 tcp_mss_to_mtu(const struct sock *sk, u32 mss);
