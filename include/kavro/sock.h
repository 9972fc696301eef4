// The protocol side of sockets: the `sock` record every family extends, its
// memory accounting in true size, its wake-ups and the socket-level options.
#pragma once

#include <kavro/cred.h>
#include <kavro/mutex.h>
#include <kavro/sched.h>
#include <kavro/net.h>
#include <kavro/skbuff.h>
#include <kavro/spinlock.h>

// Generic protocol states.
enum {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT = 2,
    TCP_CLOSE = 7,
    TCP_LISTEN = 10,
};

// sk_shutdown bits.
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3

// sk_flags bits.
enum sock_flag_bit {
    SOCK_DEAD,
    SOCK_DONE,
    SOCK_URGINLINE,
    SOCK_KEEPOPEN,
    SOCK_LINGER,
    SOCK_DESTROY,
    SOCK_BROADCAST,
    SOCK_DBG,
    SOCK_LOCALROUTE,
    SOCK_NOCHECK,
    SOCK_PASSCRED,
    SOCK_REUSEADDR,
    SOCK_REUSEPORT,
};

// sk_userlocks bits: sizes set by the user are not tuned automatically.
#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2

#define SOCK_MIN_SNDBUF 4480
#define SOCK_MIN_RCVBUF 2240


// The net.core settings the sockets read.
extern "C" {
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_optmem_max;
extern int sysctl_max_skb_frags;
extern int sysctl_somaxconn;
extern int sysctl_unix_max_dgram_qlen;
}

struct pid;

struct sock {
    unsigned short sk_family;
    unsigned short sk_type;
    int sk_protocol;
    volatile unsigned char sk_state;
    unsigned char sk_shutdown;
    unsigned char sk_userlocks;
    int sk_refcnt;
    int sk_err;
    int sk_err_soft;
    int sk_sndbuf;
    int sk_rcvbuf;
    int sk_rcvlowat;
    long sk_rcvtimeo;
    long sk_sndtimeo;
    u32 sk_priority;
    u32 sk_mark;
    unsigned long sk_flags;
    int sk_wmem_alloc; // starts at 1 while the socket lives
    // Pacing: the rate (bytes per second) the transport wants, its cap
    // (SO_MAX_PACING_RATE, ~0 none) and the queue the rate allows below the
    // socket (rate >> shift bytes).
    unsigned long sk_pacing_rate;
    unsigned long sk_max_pacing_rate;
    u8 sk_pacing_shift;
    int sk_rmem_alloc;
    int sk_omem_alloc;
    int sk_peek_off;
    u32 sk_ack_backlog;
    u32 sk_max_ack_backlog;
    unsigned long sk_lingertime;
    sk_buff_head sk_receive_queue;
    sk_buff_head sk_error_queue;
    mutex sk_lock;
    socket *sk_socket;
    socket_wq *sk_wq;
    net *sk_net;
    bool sk_net_refcnt; // a user's socket: it holds a reference on sk_net
    // Set by a protocol whose tables are searched without locks: the
    // record outlives its last reference by a grace period, so that a
    // reader that found it there may still look at it.
    bool sk_rcu_free;
    rcu_head sk_rcu;
    // SO_BINDTODEVICE: the index of the device the socket is bound to,
    // 0 when none.
    int sk_bound_dev_if;
    // Credentials of the peer as of connect (or socketpair).
    int sk_peer_pid;
    const cred *sk_peer_cred;
    // The protocol's hooks.
    void (*sk_state_change)(struct sock *sk);
    void (*sk_data_ready)(struct sock *sk);
    void (*sk_write_space)(struct sock *sk);
    void (*sk_destruct)(struct sock *sk);
    unsigned int obj_size;
};

static inline bool sock_flag(const struct sock *sk, sock_flag_bit f) { return (sk->sk_flags >> f) & 1; }
static inline void sock_set_flag(struct sock *sk, sock_flag_bit f) { sk->sk_flags |= 1ul << f; }
static inline void sock_reset_flag(struct sock *sk, sock_flag_bit f) { sk->sk_flags &= ~(1ul << f); }
static inline void sock_valbool_flag(struct sock *sk, sock_flag_bit f, int v)
{
    if (v)
        sock_set_flag(sk, f);
    else
        sock_reset_flag(sk, f);
}

static inline void sock_hold(struct sock *sk) { __atomic_add_fetch(&sk->sk_refcnt, 1, __ATOMIC_RELAXED); }
void sk_free(struct sock *sk);
static inline void sock_put(struct sock *sk)
{
    if (__atomic_sub_fetch(&sk->sk_refcnt, 1, __ATOMIC_ACQ_REL) == 0)
        sk_free(sk);
}
static inline void lock_sock(struct sock *sk) { mutex_lock(&sk->sk_lock); }
static inline void release_sock(struct sock *sk) { mutex_unlock(&sk->sk_lock); }
static inline wait_queue_head *sk_sleep(struct sock *sk) { return &sk->sk_wq->wait; }

static inline int sk_wmem_alloc_get(const struct sock *sk)
{
    return __atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) - 1;
}
static inline int sk_rmem_alloc_get(const struct sock *sk) { return __atomic_load_n(&sk->sk_rmem_alloc, __ATOMIC_RELAXED); }
static inline bool sock_writeable(const struct sock *sk) { return sk_wmem_alloc_get(sk) < (sk->sk_sndbuf >> 1); }

// Allocates the record of `size` bytes (a family's extension of sock).
struct sock *sk_alloc(net *n, int family, gfp_t gfp, unsigned int size);
// Joins sk to sock (or to none) with the default settings and hooks.
void sock_init_data(socket *sock, struct sock *sk);
void sock_orphan(struct sock *sk);
void sock_graft(struct sock *sk, socket *parent);

// Charges skb to sk for sending (its destructor returns the memory).
void skb_set_owner_w(sk_buff *skb, struct sock *sk);
void skb_set_owner_r(sk_buff *skb, struct sock *sk);
void sock_wfree(sk_buff *skb);
void sock_rfree(sk_buff *skb);
// A send buffer of `size` linear bytes and `data_len` paged ones, waiting
// for room unless `noblock`; *err as for sendmsg.
sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock, int *errcode);

static inline long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
static inline long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }
int sock_error(struct sock *sk);
static inline int sock_rcvlowat(const struct sock *sk, int waitall, int len)
{
    int v = waitall ? len : sk->sk_rcvlowat;
    return v < len ? (v ? v : 1) : len;
}

// Wakes those on the socket's queue, if it still has one (mode
// interruptible; nr_exclusive 0 wakes all).
void sk_wake_up(struct sock *sk, int nr_exclusive, void *key);
void sock_def_readable(struct sock *sk);
void sk_state_change_default(struct sock *sk);

// The socket-level option rules (level 1); *in_range for the tests.
int sock_setsockopt(socket *sock, int level, int optname, const void *optval, unsigned int optlen);
int sock_getsockopt(socket *sock, int level, int optname, void *optval, int *optlen);
// The same rules with kernel values (the option table, host-testable).
int sock_setsockopt_value(struct sock *sk, int optname, const void *val, unsigned int optlen, bool net_admin);
int sock_getsockopt_value(struct sock *sk, int optname, void *val, unsigned int *len);
