// CUBIC congestion control: window growth W(t) = C(t - K)^3 + Wmax after a
// reduction to beta * Wmax, a Reno-friendly floor, and HyStart's exit from
// slow start on ACK trains or rising delay.
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_cong.h>

#include <string.h>

#include "tcp_internal.h"

// Grows the window along a cubic curve of time, expressed as cnt, the number of ACKed segments
// that buy one more segment in tcp_cong_avoid_ai. RTT samples arrive through cubictcp_acked, which
// tracks the minimum delay and can end slow start by setting the threshold to the current window.
// A reduction runs cubictcp_recalc_ssthresh, which records the old maximum and zeroes epoch_start,
// so the next bictcp_update begins a new curve. Per-connection state lives in the socket's private
// area, while the parameters and scales are shared and must be derived by cubictcp_register before
// use.
#define BICTCP_BETA_SCALE 1024
#define BICTCP_HZ 10 // time in 1/1024 s
#define HYSTART_ACK_TRAIN 0x1
#define HYSTART_DELAY 0x2
#define HYSTART_MIN_SAMPLES 8

// With these values a reduction keeps 717/1024, about 0.70, of the window, and C is 41 * 10 /
// 1024, about 0.4.
cubic_params cubic_param = {
    .fast_convergence = 1,
    .beta = 717,
    .initial_ssthresh = 0,
    .bic_scale = 41,
    .tcp_friendliness = 1,
    .hystart = 1,
    .hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY,
    .hystart_low_window = 16,
    .hystart_ack_delta_us = 2000,
};
u32 cube_rtt_scale, beta_scale;
u64 cube_factor;

namespace {

// beta is a fraction of 1024 below one and bic_scale a positive factor:
// the scales divide by 1024 - beta and by bic_scale.
int cubic_set_fraction(const char *val, const kernel_param *kp)
{
    // Parsed into a local first, so text that fails to parse or is out of range leaves the
    // parameter unchanged.
    int v;
    int err = kstrtoint(val, 0, &v);
    if (err)
        return err;
    if (v <= 0 || v >= BICTCP_BETA_SCALE)
        return -EINVAL;
    *(int *)kp->arg = v;
    return 0;
}
int cubic_set_positive(const char *val, const kernel_param *kp)
{
    int v;
    int err = kstrtoint(val, 0, &v);
    if (err)
        return err;
    if (v <= 0)
        return -EINVAL;
    *(int *)kp->arg = v;
    return 0;
}
int cubic_get(char *buf, const kernel_param *kp) { return param_ops_int.get(buf, kp); }
const kernel_param_ops cubic_beta_ops = {0, cubic_set_fraction, cubic_get, nullptr};
const kernel_param_ops cubic_scale_ops = {0, cubic_set_positive, cubic_get, nullptr};

} // namespace

// "tcp_cubic.<name>" on the command line and under /sys/module/tcp_cubic/
// parameters; the scales derived from beta and bic_scale are taken at
// registration.
module_param_cb("tcp_cubic", fast_convergence, param_ops_int, &cubic_param.fast_convergence, 0644);
module_param_cb("tcp_cubic", beta, cubic_beta_ops, &cubic_param.beta, 0644);
module_param_cb("tcp_cubic", initial_ssthresh, param_ops_int, &cubic_param.initial_ssthresh, 0644);
// Read-only at run time, because the cube scales built from it are not recomputed after
// registration.
module_param_cb("tcp_cubic", bic_scale, cubic_scale_ops, &cubic_param.bic_scale, 0444);
module_param_cb("tcp_cubic", tcp_friendliness, param_ops_int, &cubic_param.tcp_friendliness, 0644);
module_param_cb("tcp_cubic", hystart, param_ops_int, &cubic_param.hystart, 0644);
module_param_cb("tcp_cubic", hystart_detect, param_ops_int, &cubic_param.hystart_detect, 0644);
module_param_cb("tcp_cubic", hystart_low_window, param_ops_int, &cubic_param.hystart_low_window, 0644);
module_param_cb("tcp_cubic", hystart_ack_delta_us, param_ops_int, &cubic_param.hystart_ack_delta_us, 0644);

// Small arguments come straight from the table: 27 gives (190 + 35) >> 6 = 3.
u32 cubic_root(u64 a)
{
    // First estimate from the table by the argument's top bits, scaled by
    // its bit length; then one Newton-Raphson step.
    static const u8 v[] = {
        0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
        157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
        200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
        231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
    };
    // __builtin_clzll is undefined for 0, so zero gets bit length 0 by hand.
    u32 b = a ? 64 - (u32)__builtin_clzll(a) : 0;
    if (b < 7)
        return ((u32)v[(u32)a] + 35) >> 6;
    // 84/256 approximates one third, and the shift leaves four to six top bits as the table index.
    // For 1000, the bit length 10 gives b = 2, index 1000 >> 6 = 15 and first estimate (166 << 2)
    // >> 6 = 10.
    b = ((b * 84) >> 8) - 1;
    u32 shift = (u32)(a >> (b * 3));
    u32 x = ((u32)(((u32)v[shift] + 10) << b)) >> 6;
    // Newton's (2x + a/x^2) / 3, with 341/1024 standing for one third. For 1000 this is 30 * 341
    // >> 10 = 9, just under the true root.
    x = (u32)((2 * (u64)x + a / ((u64)x * x)) * 341 >> 10);
    return x;
}

namespace {

bictcp *ca_of(struct sock *sk) { return (bictcp *)inet_csk_ca(sk); }
// Microsecond units but jiffy resolution; the value wraps, so users compare signed differences.
u32 clock_us() { return jiffies_to_usecs((u32)jiffies); }

void bictcp_reset(bictcp *ca)
{
    memset(ca, 0, sizeof *ca);
}

// Starts a round that lasts until the data sent so far is acknowledged. The largest possible
// curr_rtt lets the first sample replace it; found and delay_min are kept.
void bictcp_hystart_reset(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = ca_of(sk);
    ca->round_start = ca->last_ack = clock_us();
    ca->end_seq = tp->snd_nxt;
    ca->curr_rtt = ~0u;
    ca->sample_cnt = 0;
}

void cubictcp_init(struct sock *sk)
{
    bictcp *ca = ca_of(sk);
    bictcp_reset(ca);
    if (cubic_param.hystart)
        bictcp_hystart_reset(sk);
    // A fixed starting threshold applies only with HyStart off, since HyStart picks the threshold
    // itself.
    if (!cubic_param.hystart && cubic_param.initial_ssthresh)
        tcp_sk(sk)->snd_ssthresh = (u32)cubic_param.initial_ssthresh;
}

void cubictcp_cwnd_event(struct sock *sk, enum tcp_ca_event event)
{
    if (event != CA_EVENT_TX_START)
        return;
    bictcp *ca = ca_of(sk);
    u32 now = (u32)jiffies;
    s32 delta = (s32)(now - tcp_sk(sk)->lsndtime);
    // The idle time does not count as growth time.
    if (ca->epoch_start && delta > 0) {
        // Keeps the curve where it was when sending stopped: epoch 1000, last send 1500 and now
        // 1800 move the epoch to 1300, so the elapsed time is still 500.
        ca->epoch_start += (u32)delta;
        // An epoch begun after the last send could land in the future and make the elapsed time
        // negative.
        if (after(ca->epoch_start, now))
            ca->epoch_start = now;
    }
}

void bictcp_update(bictcp *ca, u32 cwnd, u32 acked)
{
    ca->ack_cnt += acked;
    u32 now = (u32)jiffies;
    // With the same window, cnt is reused for about 1/32 s to save the cube arithmetic; the ACKs
    // were already counted above.
    if (ca->last_cwnd == cwnd && (s32)(now - ca->last_time) <= HZ / 32)
        return;
    ca->last_cwnd = cwnd;
    ca->last_time = now;
    if (ca->epoch_start == 0) {
        // 0 means that no epoch is running, so a clock reading of 0 is stored as 1.
        ca->epoch_start = now ? now : 1;
        ca->ack_cnt = acked;
        ca->tcp_cwnd = cwnd;
        // Already at or above the old maximum: the curve has no plateau to return to and grows
        // from here.
        if (ca->last_max_cwnd <= cwnd) {
            ca->bic_K = 0;
            ca->bic_origin_point = cwnd;
        } else {
            // K is the time to climb back to the old maximum, in 1/1024 s. With maximum 100 and
            // window 70 it is 4316, about 4.2 s.
            ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
            ca->bic_origin_point = ca->last_max_cwnd;
        }
    }
    // t in 1/1024 s since the epoch, one minimum RTT ahead.
    u64 t = (u64)(s32)(now - ca->epoch_start);
    t += usecs_to_jiffies(ca->delay_min);
    // Shifting before dividing keeps fractions of a second.
    t <<= BICTCP_HZ;
    t /= HZ;
    // The distance from K is kept unsigned; the side of K decides below whether delta is
    // subtracted or added.
    u64 offs = t < ca->bic_K ? ca->bic_K - t : t - ca->bic_K;
    // The shift of 40 removes 10 bits of scale and 30 bits from cubing 1/1024 s. In the example
    // above, t = 0 gives delta 29 and target 71.
    u32 delta = (u32)((cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
    u32 bic_target = t < ca->bic_K ? ca->bic_origin_point - delta : ca->bic_origin_point + delta;
    // Spreads the gap over one window of ACKs: window 100 and target 110 give one segment per 10
    // ACKed.
    if (bic_target > cwnd)
        ca->cnt = cwnd / (bic_target - cwnd);
    else
        ca->cnt = 100 * cwnd; // very slow growth
    // Without a previous maximum, grow at least one segment per 20 ACKed.
    if (ca->last_max_cwnd == 0 && ca->cnt > 20)
        ca->cnt = 20;
    if (cubic_param.tcp_friendliness) {
        // Number of ACKed segments for which Reno with the same beta would add one: window 80
        // gives 80 * 15 / 8 = 150.
        u32 d = (cwnd * beta_scale) >> 3;
        // A zero step would keep the loop below from ending.
        if (d == 0)
            d = 1;
        while (ca->ack_cnt > d) {
            ca->ack_cnt -= d;
            ca->tcp_cwnd++;
        }
        if (ca->tcp_cwnd > cwnd) {
            // If the Reno estimate is ahead, grow fast enough to catch it: 84 against 80 limits
            // cnt to 20.
            u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
            if (ca->cnt > max_cnt)
                ca->cnt = max_cnt;
        }
    }
    // Limits growth to half a segment per segment ACKed, and keeps a zero quotient from reaching
    // the division in tcp_cong_avoid_ai.
    if (ca->cnt < 2)
        ca->cnt = 2;
}

void cubictcp_state(struct sock *sk, u8 new_state)
{
    // After a timeout the path is learned afresh: the old maximum, the minimum delay and found are
    // dropped, so HyStart may act again.
    if (new_state == TCP_CA_Loss) {
        bictcp_reset(ca_of(sk));
        bictcp_hystart_reset(sk);
    }
}

void hystart_update(struct sock *sk, u32 delay)
{
    tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = ca_of(sk);
    if (after(tp->snd_una, ca->end_seq))
        bictcp_hystart_reset(sk);
    if (cubic_param.hystart_detect & HYSTART_ACK_TRAIN) {
        u32 now = clock_us();
        // last_ack moves only while ACKs stay close together, so one longer gap ends the train for
        // the rest of the round.
        if ((s32)(now - ca->last_ack) <= cubic_param.hystart_ack_delta_us) {
            ca->last_ack = now;
            u32 threshold = ca->delay_min >> 1;
            // A train longer than half the minimum RTT is taken as a sign that the path is full.
            if ((s32)(now - ca->round_start) > (s32)threshold) {
                ca->found = 1;
                tcp_inc_stats(sock_net(sk), TCPEXT_TCPHYSTARTTRAINDETECT);
                tcp_add_stats(sock_net(sk), TCPEXT_TCPHYSTARTTRAINCWND, tp->snd_cwnd);
                tp->snd_ssthresh = tp->snd_cwnd;
            }
        }
    }
    if (cubic_param.hystart_detect & HYSTART_DELAY) {
        if (ca->curr_rtt > delay)
            ca->curr_rtt = delay;
        if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
            ca->sample_cnt++;
        } else {
            // An eighth of the minimum RTT, held between 4 and 16 ms: at 40 ms the limit is 45 ms,
            // at 8 ms it is 12 ms.
            u32 thresh = ca->delay_min >> 3;
            if (thresh < 4000)
                thresh = 4000;
            if (thresh > 16000)
                thresh = 16000;
            if (ca->curr_rtt > ca->delay_min + thresh) {
                ca->found = 1;
                tcp_inc_stats(sock_net(sk), TCPEXT_TCPHYSTARTDELAYDETECT);
                tcp_add_stats(sock_net(sk), TCPEXT_TCPHYSTARTDELAYCWND, tp->snd_cwnd);
                tp->snd_ssthresh = tp->snd_cwnd;
            }
        }
    }
}

void cubictcp_acked(struct sock *sk, const ack_sample *sample)
{
    tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = ca_of(sk);
    if (sample->rtt_us < 0)
        return;
    // The first second of an epoch may carry the queue of the old one.
    if (ca->epoch_start && (s32)((u32)jiffies - ca->epoch_start) < HZ)
        return;
    u32 delay = (u32)sample->rtt_us;
    // delay_min uses 0 for "not measured", so a zero sample becomes 1.
    if (delay == 0)
        delay = 1;
    if (ca->delay_min == 0 || ca->delay_min > delay)
        ca->delay_min = delay;
    // found stops further detection once slow start was ended, until a loss resets it.
    if (cubic_param.hystart && tcp_in_slow_start(tp) && !ca->found &&
        tp->snd_cwnd >= (u32)cubic_param.hystart_low_window)
        hystart_update(sk, delay);
}

} // namespace

void cubictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
    tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = ca_of(sk);
    if (!tcp_is_cwnd_limited(sk))
        return;
    if (tcp_in_slow_start(tp)) {
        acked = tcp_slow_start(tp, acked);
        if (!acked)
            return;
    }
    // cnt must be refreshed for the current window before tcp_cong_avoid_ai divides by it.
    bictcp_update(ca, tp->snd_cwnd, acked);
    tcp_cong_avoid_ai(tp, ca->cnt, acked);
}

u32 cubictcp_recalc_ssthresh(struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = ca_of(sk);
    // Makes the next bictcp_update start a new epoch.
    ca->epoch_start = 0;
    // Fast convergence: give up bandwidth sooner to a new flow.
    if (tp->snd_cwnd < ca->last_max_cwnd && cubic_param.fast_convergence)
        ca->last_max_cwnd = (tp->snd_cwnd * (BICTCP_BETA_SCALE + (u32)cubic_param.beta)) / (2 * BICTCP_BETA_SCALE);
    else
        ca->last_max_cwnd = tp->snd_cwnd;
    // With window 80 after a maximum of 100, the remembered maximum becomes 80 * 1741 / 2048 = 68
    // and the threshold 80 * 717 / 1024 = 56.
    return tcp_max((tp->snd_cwnd * (u32)cubic_param.beta) / BICTCP_BETA_SCALE, 2u);
}

// Has no non-restricted flag, so it is open to unprivileged sockets once it is the default or on
// the allowed list.
tcp_congestion_ops cubictcp = {
    .ssthresh = cubictcp_recalc_ssthresh,
    .cong_avoid = cubictcp_cong_avoid,
    .set_state = cubictcp_state,
    .cwnd_event = cubictcp_cwnd_event,
    .pkts_acked = cubictcp_acked,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .name = "cubic",
    .init = cubictcp_init,
};

int cubic_param_set(const char *name, int value)
{
    struct {
        const char *name;
        int *p;
        bool writable;
    } const table[] = {
        {"fast_convergence", &cubic_param.fast_convergence, true},
        {"beta", &cubic_param.beta, true},
        {"initial_ssthresh", &cubic_param.initial_ssthresh, true},
        {"bic_scale", &cubic_param.bic_scale, false},
        {"tcp_friendliness", &cubic_param.tcp_friendliness, true},
        {"hystart", &cubic_param.hystart, true},
        {"hystart_detect", &cubic_param.hystart_detect, true},
        {"hystart_low_window", &cubic_param.hystart_low_window, true},
        {"hystart_ack_delta_us", &cubic_param.hystart_ack_delta_us, true},
    };
    for (const auto &e : table) {
        if (strcmp(e.name, name) == 0) {
            if (!e.writable)
                return -EPERM;
            *e.p = value;
            return 0;
        }
    }
    return -ENOENT;
}

int cubictcp_register(void)
{
    // Derived once from the parameters: 15, 410 and 2^40 / 410.
    beta_scale = 8 * (BICTCP_BETA_SCALE + (u32)cubic_param.beta) / 3 / (BICTCP_BETA_SCALE - (u32)cubic_param.beta);
    cube_rtt_scale = (u32)cubic_param.bic_scale * 10;
    cube_factor = (1ull << (10 + 3 * BICTCP_HZ)) / cube_rtt_scale;
    static_assert(sizeof(bictcp) <= sizeof(((inet_connection_sock *)nullptr)->icsk_ca_priv), "private area");
    // Comes last, because a registered algorithm can be selected at once and needs the scales.
    return tcp_register_congestion_control(&cubictcp);
}
