// Congestion control: the pluggable algorithm record, its registry and the
// two built-in algorithms ("reno" and "cubic").
#pragma once

#include <kavro/list.h>
#include <kavro/net/tcp.h>

#define TCP_CA_NAME_MAX 16
#define TCP_CONG_NON_RESTRICTED 0x1
// The algorithm works on ECN marks: connections using it ask for ECN.
#define TCP_CONG_NEEDS_ECN 0x2

// Congestion events passed to cwnd_event.
enum tcp_ca_event { CA_EVENT_TX_START, CA_EVENT_CWND_RESTART, CA_EVENT_COMPLETE_CWR, CA_EVENT_LOSS };

struct ack_sample {
    u32 pkts_acked;
    s32 rtt_us;
    u32 in_flight;
};
struct rate_sample;

struct tcp_congestion_ops {
    u32 (*ssthresh)(struct sock *sk);
    void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
    void (*set_state)(struct sock *sk, u8 new_state);
    void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
    void (*in_ack_event)(struct sock *sk, u32 flags);
    void (*pkts_acked)(struct sock *sk, const ack_sample *sample);
    u32 (*min_tso_segs)(struct sock *sk);
    void (*cong_control)(struct sock *sk, const rate_sample *rs);
    u32 (*undo_cwnd)(struct sock *sk);
    u32 (*sndbuf_expand)(struct sock *sk);
    unsigned int (*get_info)(struct sock *sk, u32 ext, int *attr, void *info);
    char name[TCP_CA_NAME_MAX];
    void *owner;
    list_head list;
    u32 key;
    u32 flags;
    void (*init)(struct sock *sk);
    void (*release)(struct sock *sk);
};

int tcp_register_congestion_control(tcp_congestion_ops *ca);
void tcp_unregister_congestion_control(tcp_congestion_ops *ca);
const tcp_congestion_ops *tcp_ca_find(const char *name);
u32 tcp_ca_get_key_by_name(const char *name);
int tcp_cong_default_set(const char *name);
void tcp_cong_default_name_get(char *name);
const tcp_congestion_ops *tcp_cong_default(void);
int tcp_cong_allowed_set(const char *list);
void tcp_cong_allowed_list(char *buf, unsigned int maxlen);
void tcp_cong_available_list(char *buf, unsigned int maxlen);
// Socket choice by name. may_load: the caller may load modules;
// net_admin: CAP_NET_ADMIN. Unknown names would load "tcp_%s".
int tcp_cong_socket_select(struct sock *sk, const char *name, bool may_load, bool net_admin);
// Where the registry asks for a module ("tcp_%s"); null: nothing to load.
extern int (*tcp_cong_request_module)(const char *modname);
void tcp_init_congestion_control(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
void tcp_cong_registry_init(void);

// Reno, shared by the others.
u32 tcp_reno_ssthresh(struct sock *sk);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
u32 tcp_reno_undo_cwnd(struct sock *sk);
u32 tcp_slow_start(tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(tcp_sock *tp, u32 w, u32 acked);
extern tcp_congestion_ops tcp_reno;
bool tcp_is_cwnd_limited(const struct sock *sk);
static inline bool tcp_in_slow_start(const tcp_sock *tp) { return tp->snd_cwnd < tp->snd_ssthresh; }
static inline bool tcp_ca_needs_ecn(const struct sock *sk)
{
    const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
    return ca && (ca->flags & TCP_CONG_NEEDS_ECN);
}

// CUBIC.
extern tcp_congestion_ops cubictcp;
int cubictcp_register(void);
struct bictcp {
    u32 cnt;
    u32 last_max_cwnd;
    u32 last_cwnd;
    u32 last_time;
    u32 bic_origin_point;
    u32 bic_K;
    u32 delay_min;
    u32 epoch_start;
    u32 ack_cnt;
    u32 tcp_cwnd;
    u16 unused;
    u8 sample_cnt;
    u8 found;
    u32 round_start;
    u32 end_seq;
    u32 last_ack;
    u32 curr_rtt;
};
static_assert(sizeof(bictcp) <= 104, "CUBIC state fits the private area");
struct cubic_params {
    int fast_convergence;
    int beta;
    int initial_ssthresh;
    int bic_scale;
    int tcp_friendliness;
    int hystart;
    int hystart_detect;
    int hystart_low_window;
    int hystart_ack_delta_us;
};
extern cubic_params cubic_param;
extern u32 cube_rtt_scale, beta_scale;
extern u64 cube_factor;
// The integer cube root of the algorithm (table estimate plus one step).
u32 cubic_root(u64 a);
// Writing a CUBIC parameter by name: -EPERM for the read-only bic_scale.
int cubic_param_set(const char *name, int value);
u32 cubictcp_recalc_ssthresh(struct sock *sk);
void cubictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked);
