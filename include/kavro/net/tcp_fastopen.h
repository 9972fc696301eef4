// TCP Fast Open: keys and cookies of the server, the listener's queue,
// the client's black-hole pause; and the upper-layer-protocol registry.
#pragma once

#include <kavro/list.h>
#include <kavro/net/tcp.h>
#include <kavro/siphash.h>

// tcp_fastopen bits.
#define TFO_CLIENT_ENABLE 1
#define TFO_SERVER_ENABLE 2
#define TFO_CLIENT_NO_COOKIE 4
#define TFO_SERVER_COOKIE_NOT_REQD 0x200

#define TCP_FASTOPEN_KEY_LENGTH 16
#define TCP_FASTOPEN_KEY_MAX 2

struct tcp_fastopen_context {
    siphash_key_t key[TCP_FASTOPEN_KEY_MAX];
    int num;
};

// Namespace keys (primary, optional backup), the ones that the
// tcp_fastopen_key setting shows; ENOMEM on failure.
int tcp_fastopen_reset_cipher(net *n, const void *primary, const void *backup);
void tcp_fastopen_init_key_once(net *n);
// The keys a socket may read: its own, else the namespace's for a caller
// with CAP_NET_ADMIN (-EPERM otherwise). Returns the byte count (16/32).
int tcp_fastopen_get_keys(struct sock *sk, u8 *out, bool net_admin);
// The namespace's keys for the administrator's setting file.
int tcp_fastopen_get_net_keys(net *n, u8 *out);

// The 8-byte cookie of a client address pair under one key.
void tcp_fastopen_cookie_gen_v4(const siphash_key_t *key, u32 saddr, u32 daddr, tcp_fastopen_cookie *foc);

// The server's decision for a SYN on a listener.
struct tcp_fastopen_server_in {
    int sysctl_fastopen;       // the namespace's tcp_fastopen
    bool listener_no_cookie;   // TCP_FASTOPEN_NO_COOKIE on the listener
    bool route_no_cookie;      // the route's no-cookie metric
    bool syn_has_data;
    u32 saddr, daddr;          // the SYN's source and destination
    const tcp_fastopen_cookie *foc; // the SYN's cookie option (len < 0: none)
};
struct tcp_fastopen_queue {
    int qlen;
    int max_qlen;
    bool oldest_expired; // the oldest queued request's timer has run out
    bool evicted;        // set when the check made room by removing it
};
// Returns true when a child is to be created; *reply is the cookie for the
// SYN-ACK (len -1: none, 0: none but asked for).
// The listener's own keys (TCP_FASTOPEN_KEY), when it has some, take the
// place of the namespace's.
bool tcp_try_fastopen_decide(net *n, const tcp_fastopen_server_in *in, tcp_fastopen_queue *q,
                             tcp_fastopen_cookie *reply, const struct sock *listener = nullptr);
bool tcp_fastopen_queue_check(net *n, tcp_fastopen_queue *q);

// Client black-hole pause.
struct tcp_fastopen_blackhole {
    int timeout_sec;          // tcp_fastopen_blackhole_timeout_sec
    unsigned long last_event; // jiffies
    int disable_count;
};
// True while Fast Open is paused; *mark_check when the socket should check.
bool tcp_fastopen_active_should_disable(const tcp_fastopen_blackhole *bh, bool *mark_check);
void tcp_fastopen_active_disable(net *n, tcp_fastopen_blackhole *bh);
// On a retransmission time-out of a socket that used Fast Open.
void tcp_fastopen_active_detect_blackhole(net *n, tcp_fastopen_blackhole *bh, int retransmits, bool expired);
// The pause length for the current count, in seconds.
unsigned long tcp_fastopen_pause_secs(const tcp_fastopen_blackhole *bh);

// The client's pending request: the cookie its SYN shows (len 0 asks
// for one, < 0 none) and the data of the first send. A Fast Open child
// keeps the cookie of its SYN-ACK here.
struct tcp_fastopen_request {
    tcp_fastopen_cookie cookie;
    bool data_on_syn;  // the data goes on the SYN (a cookie, or none needed)
    unsigned int size; // bytes in data
    u8 data[];
};
// The most the SYN carries: one segment of the smallest MSS.
#define TCP_FASTOPEN_SYN_DATA_MAX TCP_MSS_DEFAULT

// Client: what the SYN of sk may do, from the cookie cache, the
// tcp_fastopen bits, the socket's no-cookie option and the namespace's
// black-hole pause. Fills foc (len -1: no Fast Open) and returns whether
// data may ride on the SYN.
bool tcp_fastopen_cookie_check(struct sock *sk, tcp_fastopen_cookie *foc);
// Client: the first send of a socket with MSG_FASTOPEN (or Fast Open
// connect): keeps up to TCP_FASTOPEN_SYN_DATA_MAX bytes for the SYN.
// Returns the bytes taken, or -EOPNOTSUPP when client Fast Open is off.
int tcp_fastopen_request_data(struct sock *sk, const void *data, unsigned int len);
void tcp_fastopen_request_free(struct sock *sk);
// Client, at connect of a socket with Fast Open connect on: with a usable
// cookie the connect waits for the first send (*defer true); otherwise a
// request without data makes the SYN ask for a cookie.
int tcp_fastopen_defer_connect(struct sock *sk, bool *defer);
// Output hooks: the SYN's cookie option, and the SYN's data (returns the
// segment to queue in place of skb).
void tcp_fastopen_syn_options(struct sock *sk, tcp_out_options *opts);
sk_buff *tcp_fastopen_syn_data(struct sock *sk, sk_buff *skb);
// Input hook, once the SYN-ACK has established the connection: the cookie
// goes to the cache; SYN data the peer did not take is sent again as
// ordinary data, and data that did not ride on the SYN goes out now.
void tcp_fastopen_synack(struct sock *sk, const tcp_parsed_options *extra);
// Timer hook, on a retransmission time-out of a SYN that used Fast Open:
// the black-hole check, and the SYN goes again without its data (which
// then follows the handshake).
void tcp_fastopen_syn_timeout(struct sock *sk, bool expired);
// At close or shutdown of a client that used Fast Open: nothing but an
// out-of-order FIN came back (a middle box that eats the data) is a
// black-hole event; data that came back after the pause clears the count
// (not over the loop-back network, which proves nothing).
void tcp_fastopen_active_disable_ofo_check(struct sock *sk);
// The Fast Open cookie cache of the destination metrics.
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, tcp_fastopen_cookie *cookie);
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, const tcp_fastopen_cookie *cookie, bool syn_lost, u8 try_exp);
// Server: the listener's Fast Open queue, counted while a child is not
// yet established. A child reset before its handshake ended keeps its
// place for TCP_FASTOPEN_RST_HOLD jiffies, oldest first in the eviction
// list, so that a client cannot empty the queue by resetting its
// children; the rest give their place back at once.
#define TCP_FASTOPEN_RST_HOLD (60 * HZ)
void tcp_fastopen_child_done(struct sock *child);
// Whether the oldest request of the listener's eviction list has
// expired, and its removal (the queue count drops).
bool tcp_fastopen_oldest_expired(struct sock *listener);
void tcp_fastopen_evict_oldest(struct sock *listener);
// Empties the eviction list (listener stop and destruction).
void tcp_fastopen_queue_purge(struct sock *listener);

// Upper-layer protocols.
#define TCP_ULP_NAME_MAX 16
struct tcp_ulp_ops {
    list_head list;
    int (*init)(struct sock *sk);
    void (*update)(struct sock *sk, void *p, void (*write_space)(struct sock *sk));
    void (*release)(struct sock *sk);
    int (*get_info)(struct sock *sk, void *skb);
    unsigned int (*get_info_size)(const struct sock *sk);
    void (*clone)(const void *req, struct sock *newsk, gfp_t priority);
    char name[TCP_ULP_NAME_MAX];
    void *owner;
};
int tcp_register_ulp(tcp_ulp_ops *type);
void tcp_unregister_ulp(tcp_ulp_ops *type);
int tcp_set_ulp(struct sock *sk, const char *name, bool net_admin);
void tcp_cleanup_ulp(struct sock *sk);
const tcp_ulp_ops *tcp_sk_ulp(const struct sock *sk);
void tcp_get_available_ulp(char *buf, unsigned int maxlen);
// Where the registry asks for a module ("tcp-ulp-%s"); null: none.
extern int (*tcp_ulp_request_module)(const char *modname);
