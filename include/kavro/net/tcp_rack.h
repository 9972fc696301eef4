// RACK loss detection (time-based, with a reordering window that adapts to
// D-SACKs) and delivery-rate sampling, on the records of sent packets.
#pragma once

#include <kavro/net/tcp_seq.h>
#include <kavro/types.h>

// tcp_recovery bits.
#define TCP_RACK_LOSS_DETECTION 0x1
#define TCP_RACK_STATIC_REO_WND 0x2
#define TCP_RACK_NO_DUPTHRESH 0x4

// One sent packet as loss detection and rate sampling see it.
struct tcp_sent_pkt {
    u64 tx_us;     // transmit time
    u32 end_seq;
    bool lost;
    bool retrans;      // retransmitted and not yet acknowledged
    bool ever_retrans;
    bool sacked;
    // Rate-sampling record taken at send time.
    u64 first_tx_us;
    u64 delivered_us;
    u32 delivered;
    bool is_app_limited;
    bool in_list; // still in the transmit-order list
};

struct tcp_rack_state {
    u64 mstamp;      // transmit time of the newest delivered packet
    u32 rtt_us;
    u32 end_seq;
    u32 last_delivered;
    u8 reo_wnd_steps;
    u8 reo_wnd_persist : 5, dsack_seen : 1, advanced : 1;
};

// What RACK reads from the connection.
struct tcp_rack_conn {
    int sysctl_recovery;
    u32 min_rtt_us;
    u32 srtt_us;     // << 3
    u32 sacked_out;
    u32 reordering;
    bool reord_seen;
    bool in_recovery_or_loss;
    u32 delivered;
};

u32 tcp_rack_reo_wnd(const tcp_rack_state *r, const tcp_rack_conn *c);
void tcp_rack_advance(tcp_rack_state *r, const tcp_rack_conn *c, bool ever_retrans, u32 end_seq, u64 xmit_us,
                      u64 now_us);
// Whether a packet sent at tx_us ending at end_seq left before the newest
// delivered one (ties: the lower end sequence).
bool tcp_rack_sent_before(const tcp_rack_state *r, u64 tx_us, u32 end_seq);
// The time a packet sent before the reference has left before it counts
// as lost (<= 0: lost now).
static inline s64 tcp_rack_remaining(const tcp_rack_state *r, u32 reo_wnd, u64 tx_us, u64 now_us)
{
    return (s64)r->rtt_us + reo_wnd - (s64)(now_us - tx_us);
}
// The reordering timer for the largest time left: that plus 2000 µs, in
// jiffies (at least 1), bounded by the RTO.
unsigned int tcp_rack_timer_jiffies(u64 timeout_us, unsigned int rto);
// Walks pkts (in transmit order) and marks losses; returns how many were
// newly marked and sets *reo_timeout_us to the largest time still left (0
// with none).
unsigned int tcp_rack_detect_loss(tcp_rack_state *r, const tcp_rack_conn *c, tcp_sent_pkt *pkts, unsigned int n,
                                  u64 now_us, u64 *reo_timeout_us);
// On an ACK that advanced RACK: the reordering timer to arm, in jiffies
// (0: none), bounded by the RTO.
unsigned int tcp_rack_mark_lost(tcp_rack_state *r, const tcp_rack_conn *c, tcp_sent_pkt *pkts, unsigned int n,
                                u64 now_us, unsigned int rto, unsigned int *newly_lost);
// Per ACK with a rate sample: D-SACK driven growth of the window steps.
// *last_change_us: when the window last grew, moved on by a change.
void tcp_rack_update_reo_wnd(tcp_rack_state *r, const tcp_rack_conn *c, bool have_prior_delivered, bool dsack,
                             u32 srtt_us_x8, u64 now_us, u64 *last_change_us);

// Rate sampling.
struct tcp_rate_sock {
    u32 delivered;
    u64 first_tx_us;
    u64 delivered_us;
    u32 app_limited; // 0: not limited
    u32 rate_delivered;
    u32 rate_interval_us;
    bool rate_app_limited;
    u32 packets_out;
};
struct rate_sample {
    u32 prior_delivered;
    u64 prior_us;
    long interval_us;
    u32 snd_interval_us;
    u32 rcv_interval_us;
    int delivered;
    int acked_sacked;
    u32 losses;
    bool is_app_limited;
    bool is_retrans;
    u32 last_end_seq;
    u64 prior_first_tx_us;
};
void tcp_rate_skb_sent(tcp_rate_sock *s, tcp_sent_pkt *p, u64 tx_us);
void tcp_rate_skb_delivered(tcp_rate_sock *s, tcp_sent_pkt *p, rate_sample *rs);
void tcp_rate_gen(tcp_rate_sock *s, u32 delivered, u32 lost, bool is_sack_reneg, u32 min_rtt_us, u64 now_us,
                  rate_sample *rs);
// The send path's check: < 1 MSS unsent, < 449 bytes charged, in flight
// below cwnd, nothing lost awaiting retransmission.
void tcp_rate_check_app_limited(tcp_rate_sock *s, u32 unsent_bytes, u32 mss, u32 wmem_queued, u32 in_flight,
                                u32 cwnd, u32 lost_out, u32 retrans_out);
#define TCP_RATE_APP_LIMITED_WMEM 449
