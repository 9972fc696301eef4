// The connection tables and their rules: the four-tuple hash, the table
// sizes, the established, time-wait and listener tables, the local-port
// walk of connect, bind-bucket reuse states, the time-wait limit and the
// request-queue pruning and back-off.
#pragma once

#include <kavro/errno.h>
#include <kavro/net_namespace.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

// The hash of a four-tuple (addresses and ports in network order).
u32 inet_ehashfn(const net *n, u32 laddr, u16 lport, u32 faddr, u16 fport);

// Table sizes from the memory size in bytes (0: the boot default).
// Established: one bucket per 128 KiB, a power of two, at most 524288.
unsigned long inet_ehash_size(unsigned long long mem_bytes);
// Bind: as many as the established table, at most 65536.
unsigned long inet_bhash_size(unsigned long ehash);
// Listener by address and port: one bucket per 2 MiB, at most 65536.
unsigned long inet_lhash2_size(unsigned long long mem_bytes);

// The end marker of a lock-free chain: 2 * bucket + 1 (odd, never a
// pointer), so that a reader moved to another chain can tell.
static inline unsigned long inet_nulls_marker(unsigned long bucket) { return (bucket << 1) | 1; }
static inline bool inet_is_a_nulls(unsigned long v) { return v & 1; }
static inline unsigned long inet_get_nulls_value(unsigned long v) { return v >> 1; }

// The number of locks of the established table: enough per processor to
// keep writers of different chains apart (a power of two), never more
// than there are chains.
unsigned long inet_ehash_locks_size(unsigned int ncpus, unsigned long buckets);
// Allocates and initialises the locks for `buckets` chains; -ENOMEM.
int inet_ehash_locks_alloc(spinlock_t **locks, unsigned long *nlocks, unsigned long buckets);

// The answer of a port check during the connect walk.
enum inet_port_check {
    INET_PORT_BUSY = 0,    // in use (bind owner, or the four-tuple established)
    INET_PORT_FREE = 1,    // usable
    INET_PORT_TW_REUSE = 2 // usable by taking over a time-wait socket
};
struct inet_port_walk {
    int low, high;              // ip_local_port_range
    bool (*reserved)(void *ctx, int port);
    enum inet_port_check (*check)(void *ctx, int port);
    void *ctx;
    u32 port_offset;           // from the addresses and destination port
    u32 *perturb;              // the slot of the perturbation table
    u32 (*rand8)(void *ctx);   // a random number in 0..7
};
// Finds a local port: even offsets first, then odd ones, steps of 2 from
// low + offset (wrapping), reserved ports skipped. Returns the port, or
// -EADDRNOTAVAIL. *tw_reuse is set when the port takes over a time-wait
// socket. Advances the perturbation slot by 2 + max(tries, 2 * rand8).
int inet_connect_port_pick(const inet_port_walk *w, bool *tw_reuse);

// Bind-bucket reuse states.
#define FASTREUSE_UNKNOWN -1
#define FASTREUSEPORT_ANY 1
#define FASTREUSEPORT_STRICT 2
struct inet_bind_bucket {
    s8 fastreuse;
    s8 fastreuseport;
    u32 fastuid;
    u32 fast_rcv_saddr;
    bool fast_ipv6_only;
    int owners;
    // Its place in the bind table: the name space and port it stands for,
    // the chain of its slot and the sockets that hold the port.
    net *ib_net;
    unsigned short port;
    hlist_node node;
    list_head owner_list;
    list_head tw_list; // time-wait sockets still holding the port
};
struct inet_bind_owner {
    bool reuse;      // SO_REUSEADDR
    bool reuseport;  // SO_REUSEPORT
    bool listening;
    u32 uid;         // the owner's effective user id
    u32 rcv_saddr;
    bool ipv6_only;
    int bound_dev_if;
};
// Records a new owner's effect on the bucket's fast states.
void inet_csk_update_fastreuse(inet_bind_bucket *tb, const inet_bind_owner *o);
// Whether the fast path lets the owner in without walking the owners.
bool inet_csk_bind_fast(const inet_bind_bucket *tb, const inet_bind_owner *o);
// Whether owner o may not share the port with the existing owner e: they
// overlap in device and address and neither address reuse (both asked,
// e not listening) nor port reuse (both asked, same user) lets them.
bool inet_bind_conflict(const inet_bind_owner *o, const inet_bind_owner *e);

// The bind table of TCP ("TCP bind"): one bucket per (name space, port)
// in use, holding every socket bound to it, connected through it or
// inherited from a listener on it.
struct sock;
#define INET_BHASH_SIZE 1024
// The owner record of a socket as it is now.
inet_bind_owner inet_bind_owner_of(const struct sock *sk);
// Where port 0 looks: the local range, from offset `start`, without the
// reserved ports.
struct inet_bind_range {
    int low, high;
    u32 start;
    bool (*reserved)(const net *n, unsigned short port);
};
// bind's port operation: port 0 picks a free port of the range
// (-EADDRNOTAVAIL when none is), a given one checks the owners of its
// bucket (-EADDRINUSE on a conflict). Sets inet_num and inet_sport.
int inet_csk_get_port(struct sock *sk, unsigned short snum, const inet_bind_range *range);
// listen takes its port again as a listener: a conflict that only a
// listener has (address reuse) gives -EADDRINUSE.
int inet_csk_listen_port(struct sock *sk);
// The port of connect's walk joins (or makes) its bucket; the bucket of
// a port that no bind holds stays open for other connections.
int inet_bind_connect_port(struct sock *sk, unsigned short port);
// Whether connect's walk must skip the port: a bind holds its bucket.
// *exists tells whether the bucket exists at all.
bool inet_bind_port_taken_by_bind(net *n, unsigned short port, bool *exists);
// Drops the socket's hold on its port (the bucket goes with its last owner).
void inet_put_port(struct sock *sk);
// A listener's child holds the listener's port while it lives.
void __inet_inherit_port(const struct sock *listener, struct sock *child);
// The time-wait socket that follows sk holds sk's port (it becomes an
// owner of the bucket, as sk was) until inet_twsk_bind_put.
struct tcp_timewait_sock;
void inet_twsk_bind_hash(tcp_timewait_sock *tw, const struct sock *sk);
void inet_twsk_bind_put(tcp_timewait_sock *tw);
// The owner count of the bucket of (n, port), -1 without one (tests).
int inet_bind_owners(net *n, unsigned short port);

// The member of a reuse-port group of `count` listeners that a
// connection with four-tuple hash `hash` goes to.
static inline unsigned int inet_reuseport_select(u32 hash, unsigned int count)
{
    return (unsigned int)(((u64)hash * count) >> 32);
}

// Time-wait accounting: refuses a new one at the limit (counted).
struct inet_death_row {
    int tw_count;
    int max_tw_buckets;
};
// Half the established buckets.
static inline int inet_default_max_tw(unsigned long ehash) { return (int)(ehash / 2); }
bool inet_twsk_may_alloc(inet_death_row *dr);
// The kill flag of a time-wait socket scheduled for timeo jiffies.
static inline bool inet_twsk_kill_flag(int timeo) { return timeo <= 400; }

// Request queue: the SYN-ACK retry limit after pruning an overfull queue.
int inet_reqsk_prune_thresh(int qlen, int young, int max_backlog, int max_retries);
// Expiry and resend decision (deferred accept included).
void inet_syn_ack_recalc(int num_timeout, int max_syn_ack_retries, int defer_accept, bool acked, int thresh,
                         bool *expire, bool *resend);
// The request's next timeout: timeout << num_timeout, saturating at max.
unsigned long inet_reqsk_timeout(unsigned long timeout, int num_timeout, unsigned long max_timeout);
// The first sequence number of a connection that takes over a time-wait
// socket: its next send sequence + 65537, never 0.
static inline u32 inet_tw_reuse_isn(u32 tw_snd_nxt)
{
    u32 isn = tw_snd_nxt + 65535 + 2;
    return isn ? isn : 1;
}

// ---------------------------------------------------------------------------
// The tables themselves (tcp_hashinfo). The established and time-wait
// chains and the listener chains are lock-free lists for readers (RCU);
// writers take the lock of the chain, with bottom halves off. The bind
// table's buckets each have their own lock.
struct tcp_timewait_sock;

// Sizes the tables from the memory in bytes before the first connection:
// the established (and time-wait) table and its locks, the bind table
// from it, the listener table. 0, -ENOMEM, or -EBUSY when connections
// are in the established table. The bind and listener tables keep their
// size while sockets are in them. A failure to get the locks is fatal.
int inet_hashinfo_init(unsigned long long mem_bytes);
unsigned long inet_ehash_buckets(void);
unsigned long inet_ehash_locks_count(void);
unsigned long inet_bhash_buckets(void);
unsigned long inet_lhash2_buckets(void);

// Established table: insert (the four-tuple as the socket has it now),
// remove (false when it was not in), lookup of a segment from
// saddr:sport to daddr:dport with a reference taken. `dif` is the device
// the segment came in on: a socket bound to another device does not take
// it (0: the segment names no device, as one looped back locally, and any
// socket of the four-tuple does).
void inet_ehash_nolisten(struct sock *sk);
bool inet_ehash_remove(struct sock *sk);
struct sock *__inet_lookup_established(net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif = 0);
// Time-wait chains, beside the established ones (same slots and locks).
void inet_twsk_hash(tcp_timewait_sock *tw);
// The time-wait socket takes sk's place under the slot's lock: it is in
// its chain before sk leaves its own, so a reader finds one of the two.
void inet_twsk_hashdance(struct sock *sk, tcp_timewait_sock *tw);
void inet_twsk_unhash(tcp_timewait_sock *tw);
tcp_timewait_sock *inet_lookup_timewait(net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif = 0);

// Listener table, by (local address, port).
void __inet_hash(struct sock *sk);
bool inet_lhash_remove(struct sock *sk);
struct sock *__inet_lookup_listener(net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);

// Every socket of the tables, listeners first, then the established
// chains, then the time-wait ones; each chain is walked under its lock,
// so fn must not sleep.
void inet_hashinfo_for_each(void (*sock_fn)(struct sock *sk, void *arg),
                            void (*tw_fn)(tcp_timewait_sock *tw, void *arg), void *arg);
// Empties the established and listener tables (tests, namespace exit):
// every socket in them is marked unhashed; time-wait sockets are
// descheduled.
void inet_hashinfo_reset(void);

// Tests: runs for every socket an established lookup steps on.
void inet_ehash_set_walk_hook(void (*hook)(struct sock *sk));
// Tests: the number of established lookups that walked a chain again.
unsigned long inet_ehash_restarts(void);

// connect's check and insert in one step under the slot's lock, so that
// two connects never get one four-tuple: sk (its four-tuple as it is now)
// goes into the established table unless an established socket has the
// four-tuple (-EADDRNOTAVAIL) or a time-wait socket has it that tw_ok
// refuses (the same). A time-wait socket that tw_ok accepts is returned
// in *twp with a reference, for the caller to take over.
int inet_ehash_insert_unique(struct sock *sk, bool (*tw_ok)(const tcp_timewait_sock *tw, void *ctx), void *ctx,
                             tcp_timewait_sock **twp);
