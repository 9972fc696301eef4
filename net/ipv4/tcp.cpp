// The user-facing side of a TCP socket: creation, state changes, listen,
// accept, send, receive, shutdown and close, and the level-6 options.
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/poll.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/net/tcp_fastopen.h>
#include <kavro/net/tcp_metrics.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/wait.h>
#include <uapi/kavro/tcp.h>

#include "tcp_internal.h"

#undef pr_fmt
// Carries a TCP socket from allocation to its last reference. tcp_sock_alloc builds it through
// tcp_init_sock, later state changes go through tcp_set_state so that the established count stays
// right, and tcp_done is the common end of a connection. A socket closed by its user becomes an
// orphan: it is counted in tcp_orphans and lives on until inet_csk_destroy_sock takes back the
// count and the reference. Send room is the distance from snd_una to write_seq, which both polling
// and writer wake-ups use. The read side moves copied_seq through sk_receive_queue. The option
// functions at the end mostly store values in the socket that other code acts on.
#define pr_fmt(fmt) "TCP: " fmt

namespace {

// Runs as the sk_destruct hook that tcp_init_sock installs, so it relies on the queue and list
// heads set up there. What the socket still holds is released first, and the memory accounting is
// settled last.
void tcp_destruct(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_fastopen_request_free(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&tp->out_of_order_queue);
    skb_queue_purge(&tp->write_queue);
    skb_queue_purge(&tp->backlog);
    inet_connection_sock *icsk = inet_csk(sk);
    // The head is taken afresh on each turn, so no cursor is left pointing into a request that has
    // just been freed.
    while (!list_empty(&icsk->icsk_syn_queue)) {
        request_sock *req = list_first_entry(&icsk->icsk_syn_queue, request_sock, list);
        list_del(&req->list);
        kfree(req);
    }
    tcp_fastopen_queue_purge(sk);
    tcp_cleanup_congestion_control(sk);
    tcp_cleanup_ulp(sk);
    const proto *prot = inet_sk(sk)->sk_prot;
    // The hook is optional. It runs while sk is still valid, after the queues and the congestion
    // control state are gone.
    if (prot && prot->destroy)
        prot->destroy(sk);
    // Every queue is empty: the reserve's pages go back whole.
    tcp_mem_reclaim(sk);
}

// One latch for the whole system, not per socket: the first socket to set a nonzero TCP_TX_DELAY
// flips it and prints the message, and later ones stay quiet.
bool tx_delay_announced;

} // namespace

// Expects sk_net to be set already, because the reordering and buffer defaults come from the
// namespace. tcp_sock_alloc calls it after sock_init_data so that the values here win over the
// generic ones.
void tcp_init_sock(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    tp->incoming_cpu = -1;
    skb_queue_head_init(&tp->out_of_order_queue);
    skb_queue_head_init(&tp->write_queue);
    skb_queue_head_init(&tp->backlog);
    // The links and heads start out pointing at themselves, so that list_empty gives a true answer
    // before anything has been queued.
    INIT_LIST_HEAD(&tp->accept_link);
    INIT_HLIST_NULLS_NODE(&tp->lhash_node);
    INIT_LIST_HEAD(&tp->bind_node);
    INIT_LIST_HEAD(&tp->fastopen_holds);
    INIT_LIST_HEAD(&icsk->icsk_syn_queue);
    INIT_LIST_HEAD(&icsk->icsk_accept_list);
    INIT_HLIST_NULLS_NODE(&tp->ehash_node);
    icsk->icsk_rto = TCP_TIMEOUT_INIT;
    icsk->icsk_rto_min = TCP_RTO_MIN;
    // No round trip has been measured yet, so the deviation starts as large as the initial
    // timeout, converted from jiffies to microseconds.
    tp->mdev_us = jiffies_to_usecs(TCP_TIMEOUT_INIT);
    tp->snd_cwnd = 10;
    // A threshold no window reaches keeps the connection in slow start until a loss, or stored
    // metrics, give a real one.
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_clamp = ~0u;
    tp->mss_cache = TCP_MSS_DEFAULT;
    tp->advmss = 1460;
    tp->reordering = (u32)tcp_settings(sk->sk_net)->sysctl_tcp_reordering;
    tp->rack.reo_wnd_steps = 1;
    // The largest u32, so no amount of unsent data can exceed it: in effect there is no low-water
    // limit until TCP_NOTSENT_LOWAT sets one.
    tp->notsent_lowat = 0xffffffffu;
    tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;
    icsk->icsk_ack.rcv_mss = TCP_MSS_DEFAULT;
    // Written directly and not through tcp_set_state: a new socket has no earlier state whose
    // statistics would need adjusting.
    sk->sk_state = TCP_CLOSE;
    sk->sk_destruct = tcp_destruct;
    // TCP's own buffer defaults, not the core's; the send buffer grows
    // from tcp_wmem[1] with the congestion window (tcp_sndbuf_expand).
    const netns_ipv4 *v = tcp_settings(sk->sk_net);
    sk->sk_sndbuf = v->sysctl_tcp_wmem[1];
    sk->sk_rcvbuf = v->sysctl_tcp_rmem[1];
    sk->sk_write_space = tcp_write_space;
    // Comes after the window and threshold are set, so the algorithm starts from those values.
    // tcp_init_transfer repeats the call if icsk_ca_initialized is still unset by then.
    tcp_init_congestion_control(sk);
}

// Tells whether a writer may queue more. tcp_write_space uses it to decide on a wake-up and
// tcp_poll_mask to report writability, so the two must keep agreeing or a poller could sleep
// through its wake-up.
bool tcp_stream_memory_free(const struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    // While snd_mem_wait is set the answer is no, even with room in the buffer. The hold ends once
    // an acknowledgement moves snd_una off the recorded value or the write queue runs empty.
    if (tp->snd_mem_wait && tp->snd_una == tp->snd_mem_wait_una && !skb_queue_empty(&tp->write_queue))
        return false;
    // The unsigned difference stays right when sequence numbers wrap: write_seq 0x100 and snd_una
    // 0xFFFFFF00 give 0x200, so 512 bytes are queued.
    return tp->write_seq - tp->snd_una < (u32)sk->sk_sndbuf;
}

// A writer waits for room in TCP's send queue: what is queued and not yet
// acknowledged against the send buffer. The memory charged to the socket
// below it (segments held by a device queue, or on the loop-back device
// sitting in the peer's receive queue) is not that room, and waking by it,
// as datagram sockets do, would leave a writer asleep with its queue
// emptied once that memory reaches half a small send buffer.
void tcp_write_space(struct sock *sk)
{
    // A socket without a wait queue has nobody to wake. The poll key names the output events, so
    // that waiters interested only in input can be passed over.
    if (sk->sk_wq && tcp_stream_memory_free(sk))
        __wake_up(&sk->sk_wq->wait, TASK_INTERRUPTIBLE, 1, poll_to_key(POLLOUT | POLLWRNORM | POLLWRBAND));
}

// Raises sk_sndbuf as the congestion window grows and never lowers it. A size the user fixed
// (SOCK_SNDBUF_LOCK) is left alone.
void tcp_sndbuf_expand(struct sock *sk)
{
    if (sk->sk_userlocks & SOCK_SNDBUF_LOCK)
        return;
    // Under memory pressure buffers stop growing.
    if (tcp_under_memory_pressure())
        return;
    // Only the two states in which the user can still send new data on a synchronised connection
    // gain from a larger buffer.
    if (!((1u << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT))))
        return;
    const tcp_sock *tp = tcp_sk(sk);
    // Room for two congestion windows of data: one in flight, one queued
    // behind it, within tcp_wmem[2].
    u64 segs = tp->snd_cwnd > tp->reordering + 1 ? tp->snd_cwnd : tp->reordering + 1;
    // The floor keeps a small window from giving a tiny buffer. With snd_cwnd 4, reordering 3 and
    // an MSS of 1460, segs goes from 4 to 10 and want becomes 2 * 10 * 1460 = 29200 bytes.
    if (segs < 10)
        segs = 10;
    // Computed in 64 bits, since a very large window times the MSS would overflow 32 bits before
    // the limit below is applied.
    u64 want = 2 * segs * (tp->mss_cache ? tp->mss_cache : TCP_MSS_DEFAULT);
    u64 max = (u64)tcp_settings(sk->sk_net)->sysctl_tcp_wmem[2];
    if (want > max)
        want = max;
    if (want > (u64)sk->sk_sndbuf)
        sk->sk_sndbuf = (int)want;
}

// Makes a TCP socket with no struct socket attached, or returns null when memory is short.
// GFP_ATOMIC means the allocation does not sleep, so callers that must not block can use it.
struct sock *tcp_sock_alloc(net *n)
{
    struct sock *sk = sk_alloc(n, 2 /* AF_INET */, GFP_ATOMIC, sizeof(tcp_sock));
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    sk->sk_type = 1; // SOCK_STREAM
    sk->sk_protocol = 6;
    tcp_init_sock(sk);
    return sk;
}

// Keeps two statistics in step with the state. ESTABLISHED to CLOSE_WAIT changes neither.
// ESTABLISHED to FIN_WAIT1 lowers curr_estab by one. ESTABLISHED straight to CLOSE lowers it and
// also counts a reset. Writing sk_state directly would make curr_estab drift.
void tcp_set_state(struct sock *sk, int state)
{
    int old = sk->sk_state;
    auto estab = [](int s) { return s == TCP_ESTABLISHED || s == TCP_CLOSE_WAIT; };
    if (state == TCP_CLOSE && estab(old))
        tcp_inc_stats(sock_net(sk), TCPMIB_ESTABRESETS);
    // Only crossing the border of the two-state group moves the counter. Relaxed order is enough
    // because nothing else is synchronised through it.
    if (estab(state) != estab(old))
        __atomic_add_fetch(&tcp_net(sock_net(sk))->curr_estab, estab(state) ? 1 : -1, __ATOMIC_RELAXED);
    sk->sk_state = (unsigned char)state;
}

// Prepares a connection for carrying data. The metrics are applied first, then whatever is still
// unset gets a default.
void tcp_init_transfer(struct sock *sk)
{
    tcp_init_metrics(sk);
    tcp_sock *tp = tcp_sk(sk);
    // With a window of zero nothing could be sent, so nothing would be acknowledged and the window
    // could not grow.
    if (!tp->snd_cwnd)
        tp->snd_cwnd = 10;
    // Both clocks start now. tcp_get_info reports the time since them, and a value left at zero
    // would show up as a long idle period on a new connection.
    tp->lsndtime = (u32)jiffies;
    tp->rcv_tstamp = (u32)jiffies;
    if (!inet_csk(sk)->icsk_ca_initialized)
        tcp_init_congestion_control(sk);
}

// The number of sockets that no user holds any more but that still exist. It is one count for the
// whole system, while the limit it is compared with belongs to a namespace.
long tcp_orphans;

long tcp_orphan_count(void) { return __atomic_load_n(&tcp_orphans, __ATOMIC_RELAXED); }

// The shift weights the count against the limit: 5000 orphans with shift 1 count as 10000, over a
// limit of 8192, while with shift 0 they are under it.
bool tcp_too_many_orphans(struct sock *sk, int shift)
{
    long limit = tcp_settings(sock_net(sk))->sysctl_tcp_max_orphans;
    return (tcp_orphan_count() << shift) > limit;
}

// Both limits are tested before either is reported, so that when both are exceeded each can be
// logged. It only gives an answer; ending the socket is up to the caller.
bool tcp_check_oom(struct sock *sk, int shift)
{
    bool too_many = tcp_too_many_orphans(sk, shift);
    bool no_memory = tcp_out_of_memory(sk);
    if (too_many && tcp_msg_ratelimit())
        pr_info("too many orphaned sockets\n");
    if (no_memory && tcp_msg_ratelimit())
        pr_info("out of memory -- consider tuning tcp_mem\n");
    return too_many || no_memory;
}

// Ends an orphan when the limits are exceeded. True means the socket has been closed and the
// caller must stop working on it; false means nothing was changed. With do_reset false the peer is
// not told.
bool tcp_orphan_out_of_resources(struct sock *sk, bool do_reset)
{
    // An orphan whose connection already reported an error counts double.
    int shift = sk->sk_err_soft ? 1 : 0;
    if (!tcp_check_oom(sk, shift))
        return false;
    if (do_reset)
        tcp_send_active_reset(sk);
    tcp_done(sk);
    tcp_inc_stats(sock_net(sk), TCPEXT_TCPABORTONMEMORY);
    return true;
}

// Undoes what tcp_close did when it orphaned the socket, so it must run exactly once per orphan.
// The final put may free sk, and callers must not use it afterwards.
void inet_csk_destroy_sock(struct sock *sk)
{
    __atomic_sub_fetch(&tcp_orphans, 1, __ATOMIC_RELAXED);
    // Taken out of the hash tables before the reference goes, so that a lookup cannot find a
    // socket about to be freed. Coming from tcp_done this is the second call, so tcp_v4_unhash has
    // to accept a socket already removed.
    tcp_v4_unhash(sk);
    // The orphan's reference, held since close.
    sock_put(sk);
}

// Ends a connection whatever led to it: timers stopped, both directions shut, socket unhashed.
// What follows depends on whether a user still holds it. If it is an orphan, sk may be gone on
// return.
void tcp_done(struct sock *sk)
{
    // Looks at the old state, so it has to come before tcp_set_state overwrites it. An end during
    // the handshake counts as a failed attempt.
    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
        tcp_inc_stats(sock_net(sk), TCPMIB_ATTEMPTFAILS);
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_clear_xmit_timer(sk, 0);
    inet_csk_clear_xmit_timer(sk, -1);
    inet_csk_delete_keepalive_timer(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    tcp_v4_unhash(sk);
    // With a user still attached, the callback wakes whoever sleeps on the socket and the later
    // close drops the reference. A dead socket has nobody to tell and is destroyed here.
    if (!sock_flag(sk, SOCK_DEAD)) {
        if (sk->sk_state_change)
            sk->sk_state_change(sk);
    } else {
        inet_csk_destroy_sock(sk);
    }
}

// The error is stored before tcp_done so that a task woken by the state change already finds it.
// The receive queue is kept, so data that arrived earlier can still be read before the error is
// reported.
void tcp_done_with_error(struct sock *sk, int err)
{
    sk->sk_err = err;
    tcp_write_queue_purge(sk);
    tcp_done(sk);
}

// send_head points into the queue and the counters describe its segments, so they are cleared
// together with it. Otherwise send_head would refer to freed memory and the flight counts to
// segments that no longer exist.
void tcp_write_queue_purge(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    skb_queue_purge(&tp->write_queue);
    tp->send_head = nullptr;
    tp->packets_out = 0;
    tp->retrans_out = 0;
    tp->sacked_out = 0;
    tp->lost_out = 0;
}

// Calling it again on a listener only changes the backlog, and a negative backlog is taken as
// zero. A socket in any state but closed or listening is refused.
int tcp_listen_start(struct sock *sk, int backlog)
{
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        return -EINVAL;
    sk->sk_max_ack_backlog = backlog < 0 ? 0 : (u32)backlog;
    // Already in the listening hash: adding it a second time would corrupt the chain.
    if (sk->sk_state == TCP_LISTEN)
        return 0;
    // The state is set before hashing, so that a lookup which finds the socket sees a listener.
    tcp_set_state(sk, TCP_LISTEN);
    tcp_v4_listen_hash(sk);
    return 0;
}

// Takes the first finished connection off the listener. It does not wait: an empty list gives null
// and -EAGAIN, and sleeping is left to the caller.
struct sock *tcp_accept(struct sock *sk, int *err)
{
    inet_connection_sock *icsk = inet_csk(sk);
    if (sk->sk_state != TCP_LISTEN) {
        *err = -EINVAL;
        return nullptr;
    }
    if (list_empty(&icsk->icsk_accept_list)) {
        *err = -EAGAIN;
        return nullptr;
    }
    tcp_sock *child = list_first_entry(&icsk->icsk_accept_list, tcp_sock, accept_link);
    list_del_init(&child->accept_link);
    // Both counters follow the length of the accept list and must change with it. sk_ack_backlog
    // is the one tcp_get_info reports for a listener.
    icsk->icsk_accept_qlen--;
    sk->sk_ack_backlog--;
    // From here on the child stands alone. A pointer left behind could outlive the listener.
    child->parent = nullptr;
    *err = 0;
    return (struct sock *)child;
}

namespace {

// Stops a listener: pending requests dropped, children not yet accepted
// reset.
void inet_csk_listen_stop(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    while (!list_empty(&icsk->icsk_syn_queue)) {
        request_sock *req = list_first_entry(&icsk->icsk_syn_queue, request_sock, list);
        list_del(&req->list);
        kfree(req);
    }
    // The request list was emptied above, so its two counters go back to zero with it.
    icsk->icsk_syn_qlen = icsk->icsk_syn_young = 0;
    tcp_fastopen_queue_purge(sk);
    int err;
    struct sock *child;
    while ((child = tcp_accept(sk, &err))) {
        sock_set_flag(child, SOCK_DEAD);
        __atomic_add_fetch(&tcp_orphans, 1, __ATOMIC_RELAXED);
        tcp_send_active_reset(child);
        tcp_done(child);
    }
}

} // namespace

// Detaches the user and chooses how the connection ends: a reset when data would be lost or
// lingering is off, otherwise a FIN if none has been sent. A connection that still has to finish
// stays as an orphan, and a later tcp_done releases it.
void tcp_close(struct sock *sk, long timeout)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_fastopen_active_disable_ofo_check(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
        tcp_v4_unhash(sk);
        sock_put(sk);
        return;
    }
    // Unread data is lost: tell the peer with a reset instead of a FIN.
    u32 unread = 0;
    // Counted before the purge, because afterwards nothing would show that the user left data
    // behind.
    for (sk_buff *skb = skb_peek(&sk->sk_receive_queue); skb; skb = skb_peek_next(skb, &sk->sk_receive_queue))
        unread += skb->len;
    skb_queue_purge(&sk->sk_receive_queue);
    tcp_mem_reclaim(sk);
    // Marks the socket dead, so from here a tcp_done leads to inet_csk_destroy_sock and no longer
    // to the user's callback. The orphan count raised next is the one that function takes back.
    sock_orphan(sk);
    __atomic_add_fetch(&tcp_orphans, 1, __ATOMIC_RELAXED);
    // No connection is left to wind down, so the orphan is destroyed at once and its count is
    // balanced immediately.
    if (sk->sk_state == TCP_CLOSE) {
        inet_csk_destroy_sock(sk);
        return;
    }
    if (unread) {
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPABORTONCLOSE);
        // Leaving an established state straight for TCP_CLOSE also makes tcp_set_state count a
        // reset, besides the abort counted above.
        tcp_set_state(sk, TCP_CLOSE);
        tcp_send_active_reset(sk);
    } else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
        // SO_LINGER with time 0: abort.
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPABORTONLINGER);
        tcp_send_active_reset(sk);
        tcp_set_state(sk, TCP_CLOSE);
    } else if (sk->sk_state == TCP_ESTABLISHED) {
        // Only ESTABLISHED and CLOSE_WAIT send a FIN. After an earlier tcp_shutdown the socket is
        // already in FIN_WAIT1, FIN_WAIT2 or LAST_ACK, matches none of these branches and sends no
        // second one.
        tcp_set_state(sk, TCP_FIN_WAIT1);
        tcp_send_fin(sk);
    } else if (sk->sk_state == TCP_CLOSE_WAIT) {
        tcp_set_state(sk, TCP_LAST_ACK);
        tcp_send_fin(sk);
    } else if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) {
        tcp_set_state(sk, TCP_CLOSE);
    }
    (void)timeout;
    // One orphan too many is not kept: it is reset and goes.
    if (sk->sk_state != TCP_CLOSE && tcp_check_oom(sk, 0)) {
        // This socket is already part of the count just checked, since tcp_orphans was raised
        // above.
        tcp_set_state(sk, TCP_CLOSE);
        tcp_send_active_reset(sk);
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPABORTONMEMORY);
    }
    if (sk->sk_state == TCP_FIN_WAIT2) {
        if (tp->linger2 < 0) {
            tcp_send_active_reset(sk);
            tcp_inc_stats(sock_net(sk), TCPEXT_TCPABORTONLINGER);
        } else {
            // The wait for the peer's FIN is split when it is longer than TCP_TIMEWAIT_LEN. If
            // tcp_fin_time gives 90 s and that length is 60 s, the full socket stays for 30 s on
            // the keepalive timer.
            u32 tmo = tcp_fin_time(sk);
            if (tmo > TCP_TIMEWAIT_LEN) {
                inet_csk_reset_keepalive_timer(sk, tmo - TCP_TIMEWAIT_LEN);
            } else {
                // A short wait needs no full socket. tcp_time_wait takes over, and sk is not
                // touched again after the call.
                tcp_time_wait(sk, TCP_FIN_WAIT2, (int)tmo);
                return;
            }
        }
    }
    // The branches above that set TCP_CLOSE meet here. The socket is dead by now, so tcp_done also
    // drops the orphan's count and reference.
    if (sk->sk_state == TCP_CLOSE)
        tcp_done(sk);
}

// Adding one turns 0, 1 and 2 into the masks 1, 2 and 3, in which bit 2 stands for sending.
// Shutting down only the read side therefore returns without changing anything.
void tcp_shutdown(struct sock *sk, int how)
{
    // how: 0 read, 1 write, 2 both (as shutdown(2) numbers them).
    if (!((how + 1) & SEND_SHUTDOWN))
        return;
    tcp_fastopen_active_disable_ofo_check(sk);
    sk->sk_shutdown |= SEND_SHUTDOWN;
    // In other states only the flag is set. A second call finds FIN_WAIT1 or LAST_ACK and so sends
    // no further FIN.
    if (sk->sk_state == TCP_ESTABLISHED) {
        tcp_set_state(sk, TCP_FIN_WAIT1);
        tcp_send_fin(sk);
    } else if (sk->sk_state == TCP_CLOSE_WAIT) {
        tcp_set_state(sk, TCP_LAST_ACK);
        tcp_send_fin(sk);
    }
}

// Drops the connection but keeps the socket with its user: unlike tcp_close it neither orphans it
// nor gives up a reference.
int tcp_disconnect(struct sock *sk, int flags)
{
    // A closed socket or a listener has no peer to reset. The test needs the old state, so it
    // comes before the change to TCP_CLOSE.
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        tcp_send_active_reset(sk);
    tcp_write_queue_purge(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&tcp_sk(sk)->out_of_order_queue);
    tcp_v4_unhash(sk);
    tcp_set_state(sk, TCP_CLOSE);
    // Left set, this flag would make tcp_recv_data report the end of the stream on the next
    // connection too.
    sock_reset_flag(sk, SOCK_DONE);
    // Left set, it would make tcp_poll_mask report the socket as writable and nothing else.
    tcp_sk(sk)->fastopen_deferred = 0;
    return 0;
}

// For a socket that was never orphaned: tcp_orphans is not touched, which is the difference from
// inet_csk_destroy_sock.
void tcp_sock_free(struct sock *sk)
{
    tcp_v4_unhash(sk);
    sock_put(sk);
}

// Works out readiness from the current state and changes nothing. Listeners and deferred Fast Open
// connects return early, because the tests for connected sockets would give wrong answers for
// them.
unsigned int tcp_poll_mask(const struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    int state = sk->sk_state;
    if (state == TCP_LISTEN)
        return list_empty(&inet_csk(sk)->icsk_accept_list) ? 0 : POLLIN | POLLRDNORM;
    // A deferred Fast Open connect is a connection under way whose SYN
    // waits for the first write: writable, so that the write comes.
    if (tp->fastopen_deferred)
        return POLLOUT | POLLWRNORM;
    unsigned int mask = 0;
    if (sk->sk_shutdown == SHUTDOWN_MASK || state == TCP_CLOSE)
        mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLIN | POLLRDNORM | POLLRDHUP;
    // A Fast Open child has the data of its SYN to read before the
    // handshake ends.
    if (state == TCP_SYN_RECV && !skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    // A connection under way is neither readable nor writable yet.
    if (state != TCP_SYN_SENT && state != TCP_SYN_RECV) {
        // Data still queued is readable in any state reached here, even after the connection has
        // closed.
        if (!skb_queue_empty(&sk->sk_receive_queue))
            mask |= POLLIN | POLLRDNORM;
        if (sk->sk_shutdown & SEND_SHUTDOWN) {
            // A write fails at once (EPIPE): it does not block.
            mask |= POLLOUT | POLLWRNORM;
        } else {
            // Writable while the room left is at least half of what waits
            // for acknowledgement, so that a writer wakes for a good chunk.
            u32 queued = tp->write_seq - tp->snd_una;
            // The queue can be larger than the buffer, for instance after the buffer was made
            // smaller. The comparison keeps the unsigned subtraction from wrapping to a huge room.
            u32 room = (u32)sk->sk_sndbuf > queued ? (u32)sk->sk_sndbuf - queued : 0;
            // With a buffer of 16384, 10000 queued leaves 6384, at least 5000, so writable; 12000
            // leaves 4384, less than 6000, so not. The test for room being nonzero matters when
            // queued is 0 or 1, as half of that is 0. The last call adds the snd_mem_wait hold.
            if (room && room >= queued / 2 && tcp_stream_memory_free(sk))
                mask |= POLLOUT | POLLWRNORM;
        }
    }
    // The error is only looked at here. It stays pending until a call such as tcp_recv_data
    // collects it.
    if (sk->sk_err)
        mask |= POLLERR;
    return mask;
}

// Copies what is queued and does not wait. It returns the byte count, 0 at the end of the stream,
// or a negative error. Bytes already copied take precedence, so an error shows up on the next
// call. With peek the queue and copied_seq stay as they are.
int tcp_recv_data(struct sock *sk, void *buf, unsigned int len, bool peek)
{
    tcp_sock *tp = tcp_sk(sk);
    u8 *out = (u8 *)buf;
    unsigned int copied = 0;
    sk_buff *skb = skb_peek(&sk->sk_receive_queue);
    while (skb && copied < len) {
        // Each queued segment starts where the reader is: its first byte
        // is the next to copy (the queue holds data only, a SYN's data
        // without the SYN). Anything else is a broken queue; the read
        // stops there.
        tcp_skb_cb *cb = TCP_SKB_CB(skb);
        // copied_seq moves only after the loop, so the bytes copied in this call are added to find
        // the reader's place. That also lets a peek walk over several segments.
        u32 pos = tp->copied_seq + copied;
        unsigned int fl = peek ? MSG_PEEK : 0;
        if (before(pos, cb->seq)) {
            printk(KERN_WARNING "TCP recvmsg seq # bug: copied %X, seq %X, rcvnxt %X, fl %X\n", pos, cb->seq,
                   tp->rcv_nxt, fl);
            break;
        }
        if (pos != cb->seq) {
            printk(KERN_WARNING "TCP recvmsg seq # bug 2: copied %X, seq %X, rcvnxt %X, fl %X\n", pos, cb->seq,
                   tp->rcv_nxt, fl);
            break;
        }
        unsigned int n = skb->len;
        if (n > len - copied)
            n = len - copied;
        memcpy(out + copied, skb->data, n);
        copied += n;
        if (peek) {
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
            continue;
        }
        if (n == skb->len) {
            // The successor is fetched first, because unlinking and freeing skb makes its links
            // unusable.
            sk_buff *next = skb_peek_next(skb, &sk->sk_receive_queue);
            __skb_unlink(skb, &sk->sk_receive_queue);
            kfree_skb(skb);
            skb = next;
        } else {
            // The rest of the segment now starts at the reader's place.
            skb_pull(skb, n);
            // The sequence number has to move with the data or the next read would stop at the
            // check above. A read of 200 from a segment at 1000 with 500 bytes leaves 300 bytes
            // starting at 1200, which is also the new copied_seq.
            cb->seq = pos + n;
        }
    }
    if (!peek) {
        tp->copied_seq += copied;
        sk_buff *head = skb_peek(&sk->sk_receive_queue);
        // A consistency check that only warns: a segment wholly behind the reader should have been
        // unlinked already.
        if (head && after(tp->copied_seq, TCP_SKB_CB(head)->end_seq))
            printk(KERN_WARNING "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->copied_seq,
                   TCP_SKB_CB(head)->seq, tp->rcv_nxt);
        tcp_rcv_space_adjust(sk);
        // The read freed room: say so when the window could grow by at
        // least a segment, or double.
        int free_space = (sk->sk_rcvbuf - sk_rmem_alloc_get(sk)) / 2;
        // The window the peer currently believes in. With 15000 here and free_space 40000, the
        // double, 30000, is reached and an ACK goes out. With 39000 and an MSS of 1460 neither
        // 78000 nor 40460 is reached, and none is sent. free_space may be negative, so its sign is
        // tested before the casts.
        u32 cur = tcp_receive_window(tp);
        if (copied && sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN && sk->sk_state != TCP_SYN_RECV &&
            free_space > 0 &&
            ((u32)free_space >= 2 * cur || (u32)free_space >= cur + tp->mss_cache))
            tcp_send_ack(sk);
    }
    if (!copied) {
        // A deferred Fast Open connect has not begun: nothing to read yet.
        if (tp->fastopen_deferred)
            return -EAGAIN;
        // After the peer's FIN the stream has ended: a later reset (or an
        // error of the sending side) does not turn the end into an error.
        if (sock_flag(sk, SOCK_DONE))
            return 0;
        // An error is reported once.
        if (sk->sk_err)
            return sock_error(sk);
        // Reached when the user or tcp_done shut the read side without a FIN having marked the
        // stream as done.
        if (sk->sk_shutdown & RCV_SHUTDOWN)
            return 0;
        // Closed with no end of stream, error or shutdown recorded, as on a socket that was never
        // connected.
        if (sk->sk_state == TCP_CLOSE)
            return -ENOTCONN;
        return -EAGAIN;
    }
    return (int)copied;
}

// Turns a time into the number of timeouts, doubling up to rto_max, needed to cover it. For 10
// seconds with timeout 1 and rto_max 120 the sums are 1, 3, 7, 15, so the result is 4. Zero or
// negative seconds give 0.
u8 secs_to_retrans(int seconds, int timeout, int rto_max)
{
    u8 res = 0;
    if (seconds > 0) {
        int period = timeout;
        res = 1;
        // The bound at 255 keeps the u8 from wrapping round to a small count when the time asked
        // for is very long.
        while (seconds > period && res < 255) {
            res++;
            timeout <<= 1;
            if (timeout > rto_max)
                timeout = rto_max;
            period += timeout;
        }
    }
    return res;
}

// The reverse of secs_to_retrans, but it returns the full period covered: 4 gives 1 + 2 + 4 + 8 =
// 15, so 10 seconds set comes back as 15.
int retrans_to_secs(u8 retrans, int timeout, int rto_max)
{
    int period = 0;
    if (retrans > 0) {
        period = timeout;
        // Decrements before testing, so a count of 1 adds nothing to the first timeout. The check
        // for zero above is needed, since a u8 of 0 would wrap to 255 here.
        while (--retrans) {
            timeout <<= 1;
            if (timeout > rto_max)
                timeout = rto_max;
            period += timeout;
        }
    }
    return period;
}

// Options with their own length rules are handled and returned from in the first switch; the rest
// share the int read between the two. optval is read directly with memcpy, so it must already be
// kernel memory. net_admin carries the caller's privilege.
int tcp_setsockopt_value(struct sock *sk, int optname, const void *optval, unsigned int optlen, bool net_admin)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);

    // The options that take strings or records.
    switch (optname) {
    case TCP_CONGESTION: {
        char name[TCP_CA_NAME_MAX];
        if (optlen < 1)
            return -EINVAL;
        // A longer name is cut rather than refused, and one byte is kept back for the terminator,
        // as optval need not be terminated.
        unsigned int n = optlen < sizeof name - 1 ? optlen : sizeof name - 1;
        memcpy(name, optval, n);
        name[n] = 0;
        return tcp_cong_socket_select(sk, name, net_admin, net_admin);
    }
    case TCP_ULP: {
        char name[TCP_ULP_NAME_MAX];
        if (optlen < 1)
            return -EINVAL;
        unsigned int n = optlen < sizeof name - 1 ? optlen : sizeof name - 1;
        memcpy(name, optval, n);
        name[n] = 0;
        return tcp_set_ulp(sk, name, net_admin);
    }
    case TCP_FASTOPEN_KEY: {
        if (optlen != 16 && optlen != 32)
            return -EINVAL;
        // The socket's own keys: a listener's override of the namespace's.
        memcpy(tp->fastopen_key, optval, optlen);
        // The length tells later readers how many bytes of the key array are valid, 16 or 32.
        tp->fastopen_key_len = optlen;
        return 0;
    }
    case TCP_REPAIR_OPTIONS: {
        if (!tp->repair)
            return -EINVAL;
        if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_SYN_SENT && sk->sk_state != TCP_ESTABLISHED)
            return -EINVAL;
        const tcp_repair_opt *o = (const tcp_repair_opt *)optval;
        // A trailing piece shorter than one record is ignored, and so are unknown codes. Records
        // take effect as they are met, so an error in a later one leaves the earlier ones applied.
        for (unsigned int i = 0; i + sizeof *o <= optlen; i += sizeof *o, o++) {
            tcp_repair_opt opt;
            // Copied out first because the caller's buffer need not be aligned for the record
            // type.
            memcpy(&opt, o, sizeof opt);
            switch (opt.opt_code) {
            case TCPOPT_MSS:
                tp->rx_opt.mss_clamp = (u16)opt.opt_val;
                // The clamp alone does not change the segment size in use; it has to be worked out
                // again from it.
                tcp_sync_mss(sk);
                break;
            case TCPOPT_WINDOW: {
                // The low half holds the send scale and the high half the receive scale:
                // 0x00070008 means send 8, receive 7. Both are checked before either is stored.
                u16 snd_wscale = opt.opt_val & 0xFFFF;
                u16 rcv_wscale = (u16)(opt.opt_val >> 16);
                if (snd_wscale > TCP_MAX_WSCALE || rcv_wscale > TCP_MAX_WSCALE)
                    return -EFBIG;
                tp->rx_opt.snd_wscale = snd_wscale & 15;
                tp->rx_opt.rcv_wscale = rcv_wscale & 15;
                tp->rx_opt.wscale_ok = 1;
                break;
            }
            case TCPOPT_SACK_PERM:
                // These options are either agreed or not and carry no value, so anything but zero
                // is refused.
                if (opt.opt_val != 0)
                    return -EINVAL;
                tp->rx_opt.sack_ok = 1;
                break;
            case TCPOPT_TIMESTAMP:
                if (opt.opt_val != 0)
                    return -EINVAL;
                tp->rx_opt.tstamp_ok = 1;
                break;
            }
        }
        return 0;
    }
    case TCP_REPAIR_WINDOW: {
        if (!tp->repair)
            return -EPERM;
        if (optlen != sizeof(tcp_repair_window))
            return -EINVAL;
        tcp_repair_window w;
        memcpy(&w, optval, sizeof w);
        // Both checks use the current rcv_nxt, so the receive sequence must be restored before the
        // window. The last window update may not lie beyond the right edge of the receive window,
        // nor rcv_wup past what was received. Nothing is stored until both hold.
        if (after(w.snd_wl1, tp->rcv_nxt + w.rcv_wnd))
            return -EINVAL;
        if (after(w.rcv_wup, tp->rcv_nxt))
            return -EINVAL;
        tp->snd_wl1 = w.snd_wl1;
        tp->snd_wnd = w.snd_wnd;
        tp->max_window = w.max_window;
        tp->rcv_wnd = w.rcv_wnd;
        tp->rcv_wup = w.rcv_wup;
        return 0;
    }
    }

    // A longer buffer is accepted and only its first int is used. An unknown option with a short
    // buffer gets -EINVAL here, before the switch could answer -ENOPROTOOPT.
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    memcpy(&val, optval, sizeof val);

    switch (optname) {
    case TCP_NODELAY:
        if (val) {
            // Bit 1 is what TCP_NODELAY reads back, and bit 4 belongs to TCP_CORK, so the two
            // options can be set independently. The push sends small segments that were being held
            // back.
            tp->nonagle |= 1 | 2;
            tcp_push_pending_frames(sk);
        } else {
            tp->nonagle &= (u8)~1;
        }
        return 0;
    case TCP_MAXSEG:
        // Zero is allowed and removes the user's limit; TCP_MAXSEG then reads back the current
        // mss_cache.
        if (val && (val < TCP_MIN_MSS || val > 32767))
            return -EINVAL;
        tp->rx_opt.user_mss = (u16)val;
        return 0;
    case TCP_CORK:
        if (val) {
            tp->nonagle |= 4;
        } else {
            tp->nonagle &= (u8)~4;
            // Releasing the cork sends the partial segment it was holding; without the push it
            // would wait for some other event.
            tcp_push_pending_frames(sk);
        }
        return 0;
    case TCP_KEEPIDLE:
        if (val < 1 || val > 32767)
            return -EINVAL;
        tp->keepalive_time = (u32)val * HZ;
        // A timer already running was set with the old idle time, so it is restarted for the new
        // one to count at once. Closed sockets and listeners have no peer to probe.
        if (sock_flag(sk, SOCK_KEEPOPEN) &&
            !((1u << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN))))
            inet_csk_reset_keepalive_timer(sk, tp->keepalive_time);
        return 0;
    case TCP_KEEPINTVL:
        if (val < 1 || val > 32767)
            return -EINVAL;
        tp->keepalive_intvl = (u32)val * HZ;
        return 0;
    case TCP_KEEPCNT:
        if (val < 1 || val > 127)
            return -EINVAL;
        tp->keepalive_probes = (u8)val;
        return 0;
    case TCP_SYNCNT:
        if (val < 1 || val > 127)
            return -EINVAL;
        icsk->icsk_syn_retries = (u8)val;
        return 0;
    // Stored in jiffies, with negative values folded to -1 and zero kept as a request for the
    // namespace's setting. The limit is compared in seconds, before multiplying, so val * HZ
    // cannot overflow.
    case TCP_LINGER2:
        if (val < 0)
            tp->linger2 = -1;
        else if (val > TCP_FIN_TIMEOUT / HZ * 2)
            tp->linger2 = TCP_FIN_TIMEOUT * 2; // at most 120 s
        else
            tp->linger2 = val * HZ;
        return 0;
    case TCP_DEFER_ACCEPT:
        // Stored as a number of timeouts and not as seconds, so reading the option back can give a
        // larger value than was set.
        tp->defer_accept = secs_to_retrans(val, TCP_TIMEOUT_INIT / HZ, TCP_RTO_MAX / HZ);
        return 0;
    case TCP_WINDOW_CLAMP:
        // Zero removes the clamp, which is allowed only while closed. Other values are raised to
        // at least half of SOCK_MIN_RCVBUF, so that the window cannot be clamped to almost
        // nothing.
        if (!val) {
            if (sk->sk_state != TCP_CLOSE)
                return -EINVAL;
            tp->window_clamp = 0;
        } else {
            u32 clamp = (u32)val < SOCK_MIN_RCVBUF / 2 ? SOCK_MIN_RCVBUF / 2 : (u32)val;
            tp->window_clamp = clamp;
            // A threshold above the new clamp comes down with it, but a larger clamp does not
            // raise it.
            if (tp->rcv_ssthresh > clamp)
                tp->rcv_ssthresh = clamp;
        }
        return 0;
    case TCP_QUICKACK:
        if (val) {
            // Leaving pingpong mode affects later ACKs. One already scheduled would still wait for
            // its timer, so it is sent now.
            icsk->icsk_ack.pingpong = 0;
            if ((1u << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT)) &&
                (icsk->icsk_ack.pending & ICSK_ACK_SCHED))
                tcp_send_ack(sk);
        } else {
            icsk->icsk_ack.pingpong = 1;
        }
        return 0;
    case TCP_THIN_LINEAR_TIMEOUTS:
        if (val < 0 || val > 1)
            return -EINVAL;
        tp->thin_lto = val & 1;
        return 0;
    case TCP_THIN_DUPACK:
        if (val < 0 || val > 1)
            return -EINVAL;
        tp->thin_dupack = (u8)val;
        return 0;
    case TCP_USER_TIMEOUT:
        if (val < 0)
            return -EINVAL;
        icsk->icsk_user_timeout = (u32)val;
        return 0;
    case TCP_REPAIR:
        if (!net_admin)
            return -EPERM;
        if (sk->sk_state == TCP_LISTEN)
            return -EPERM;
        if (val == TCP_REPAIR_ON) {
            tp->repair = 1;
            // No queue is chosen at first, so TCP_QUEUE_SEQ is refused until TCP_REPAIR_QUEUE
            // picks one.
            tp->repair_queue = TCP_NO_QUEUE;
        } else if (val == TCP_REPAIR_OFF) {
            tp->repair = 0;
            if (sk->sk_state == TCP_ESTABLISHED)
                tcp_send_ack(sk); // the window probe
        } else if (val == TCP_REPAIR_OFF_NO_WP) {
            tp->repair = 0;
        } else {
            return -EINVAL;
        }
        return 0;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair)
            return -EPERM;
        if ((unsigned)val >= TCP_QUEUES_NR)
            return -EINVAL;
        tp->repair_queue = (u8)val;
        return 0;
    case TCP_QUEUE_SEQ:
        if (sk->sk_state != TCP_CLOSE)
            return -EPERM;
        if (tp->repair_queue == TCP_SEND_QUEUE) {
            // All four are made equal, so that nothing counts as queued, in flight or waiting to
            // be pushed: write_seq - snd_una is 0.
            tp->write_seq = tp->snd_una = tp->snd_nxt = tp->pushed_seq = (u32)val;
            return 0;
        }
        if (tp->repair_queue == TCP_RECV_QUEUE) {
            // With copied_seq equal to rcv_nxt there is nothing unread, so the next byte received
            // is the next one read.
            tp->rcv_nxt = tp->copied_seq = tp->rcv_wup = (u32)val;
            return 0;
        }
        return -EINVAL;
    case TCP_FASTOPEN:
        if (val < 0)
            return -EINVAL;
        if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
            return -EINVAL;
        // The namespace needs a key before this listener can issue cookies; the call makes sure
        // one exists.
        tcp_fastopen_init_key_once(sk->sk_net);
        // The pending Fast Open queue is held to the same system limit as listen backlogs; a
        // larger request is cut without an error.
        tp->fastopen_qlen_max = val < sysctl_somaxconn ? val : sysctl_somaxconn;
        return 0;
    case TCP_TIMESTAMP:
        if (!tp->repair)
            return -EPERM;
        return 0;
    case TCP_NOTSENT_LOWAT:
        tp->notsent_lowat = (u32)val;
        if (sk->sk_write_space)
            sk->sk_write_space(sk);
        return 0;
    case TCP_SAVE_SYN:
        if (val < 0 || val > 2)
            return -EINVAL;
        tp->save_syn = (u8)val;
        return 0;
    case TCP_FASTOPEN_CONNECT:
        if (val < 0 || val > 1)
            return -EINVAL;
        // The socket option cannot go beyond the namespace: client Fast Open has to be enabled
        // there first.
        if (!(tcp_settings(sk->sk_net)->sysctl_tcp_fastopen & TFO_CLIENT_ENABLE))
            return -EOPNOTSUPP;
        if (sk->sk_state != TCP_CLOSE)
            return -EINVAL;
        tp->fastopen_connect = val & 1;
        return 0;
    case TCP_FASTOPEN_NO_COOKIE:
        if (val < 0 || val > 1)
            return -EINVAL;
        if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
            return -EINVAL;
        tp->fastopen_no_cookie = (u8)val;
        return 0;
    case TCP_INQ:
        if (val < 0 || val > 1)
            return -EINVAL;
        tp->recvmsg_inq = (u8)val;
        return 0;
    case TCP_TX_DELAY:
        // The exchange both tests and sets the latch, so of several sockets racing here just one
        // prints. A value of zero stops at the first test and leaves the latch alone.
        if (val && !__atomic_exchange_n(&tx_delay_announced, true, __ATOMIC_RELAXED))
            pr_info("TCP_TX_DELAY enabled\n");
        tp->tcp_tx_delay = (u32)val;
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

// The TCP_INFO record of a connection or listener: its state, the
// options agreed, the clocks (jiffies to µs or to ms since) and the
// flight counters. A listener tells its accept queue and backlog limit
// in unacked and sacked.
void tcp_get_info(const struct sock *sk, tcp_info *info)
{
    const tcp_sock *tp = tcp_sk(sk);
    const inet_connection_sock *icsk = inet_csk(sk);
    u32 now = (u32)jiffies;
    // Cleared as a whole because the record is copied out raw: fields not filled in below, and
    // padding, then read as zero and not as old stack contents.
    memset(info, 0, sizeof *info);
    info->tcpi_state = sk->sk_state;
    info->tcpi_ca_state = icsk->icsk_ca_state;
    info->tcpi_retransmits = icsk->icsk_retransmits;
    info->tcpi_probes = icsk->icsk_probes_out;
    info->tcpi_backoff = icsk->icsk_backoff;
    if (tp->rx_opt.tstamp_ok)
        info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
    if (tp->rx_opt.sack_ok)
        info->tcpi_options |= TCPI_OPT_SACK;
    // The scales mean something only when scaling was agreed; otherwise they stay zero.
    if (tp->rx_opt.wscale_ok) {
        info->tcpi_options |= TCPI_OPT_WSCALE;
        info->tcpi_snd_wscale = tp->rx_opt.snd_wscale;
        info->tcpi_rcv_wscale = tp->rx_opt.rcv_wscale;
    }
    info->tcpi_options |= tcp_info_ecn_options(sk);
    if (tp->syn_data_acked)
        info->tcpi_options |= TCPI_OPT_SYN_DATA;
    info->tcpi_rto = jiffies_to_usecs(icsk->icsk_rto);
    info->tcpi_ato = jiffies_to_usecs(icsk->icsk_ack.ato);
    info->tcpi_snd_mss = tp->mss_cache;
    info->tcpi_rcv_mss = icsk->icsk_ack.rcv_mss;
    if (sk->sk_state == TCP_LISTEN) {
        info->tcpi_unacked = sk->sk_ack_backlog;
        info->tcpi_sacked = sk->sk_max_ack_backlog;
    } else {
        info->tcpi_unacked = tp->packets_out;
        info->tcpi_sacked = tp->sacked_out;
    }
    info->tcpi_lost = tp->lost_out;
    info->tcpi_retrans = tp->retrans_out;
    // The u32 subtraction gives the right elapsed time even if jiffies has wrapped since the stamp
    // was taken.
    info->tcpi_last_data_sent = jiffies_to_msecs(now - tp->lsndtime);
    info->tcpi_last_data_recv = jiffies_to_msecs(now - icsk->icsk_ack.lrcvtime);
    info->tcpi_last_ack_recv = jiffies_to_msecs(now - tp->rcv_tstamp);
    // Segments are sized from the route's MTU less the headers.
    info->tcpi_pmtu = tp->advmss ? tcp_mss_to_mtu(sk, tp->advmss) : 0;
    info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
    // srtt_us holds eight times the smoothed round trip and mdev_us four times the deviation, so
    // the shifts give plain microseconds: a stored 80000 is reported as 10000, or 10 ms.
    info->tcpi_rtt = tp->srtt_us >> 3;
    info->tcpi_rttvar = tp->mdev_us >> 2;
    info->tcpi_snd_ssthresh = tp->snd_ssthresh;
    info->tcpi_snd_cwnd = tp->snd_cwnd;
    info->tcpi_advmss = tp->advmss;
    info->tcpi_reordering = tp->reordering;
    // Measured from the first read on; until then, where it starts.
    info->tcpi_rcv_space = tp->rcvq_space.time ? tp->rcvq_space.space : tcp_rcv_space_initial(sk);
    info->tcpi_total_retrans = tp->total_retrans;
}

// *len is the buffer size on entry and the bytes written on success; on an error it is left as it
// was. Strings and records are cut to fit, while ints need room for a whole one.
int tcp_getsockopt_value(struct sock *sk, int optname, void *optval, unsigned int *len, bool net_admin)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    int val;
    switch (optname) {
    case TCP_CONGESTION: {
        const char *name = icsk->icsk_ca_ops ? icsk->icsk_ca_ops->name : "";
        unsigned int n = *len < TCP_CA_NAME_MAX ? *len : TCP_CA_NAME_MAX;
        // The name is padded with zeros up to n. If n is no longer than the name, the result has
        // no terminator.
        memset(optval, 0, n);
        strncpy((char *)optval, name, n);
        *len = n;
        return 0;
    }
    case TCP_INFO: {
        tcp_info info;
        tcp_get_info(sk, &info);
        // A caller built with a shorter record gets the leading part of it and learns its size
        // through *len.
        unsigned int n = *len < sizeof info ? *len : (unsigned int)sizeof info;
        memcpy(optval, &info, n);
        *len = n;
        return 0;
    }
    case TCP_FASTOPEN_KEY: {
        u8 keys[32];
        // Returns the number of key bytes or a negative error, so the sign is checked before n is
        // used as a length.
        int n = tcp_fastopen_get_keys(sk, keys, net_admin);
        if (n < 0)
            return n;
        unsigned int k = *len < (unsigned)n ? *len : (unsigned)n;
        memcpy(optval, keys, k);
        *len = k;
        return 0;
    }
    case TCP_NODELAY:
        val = tp->nonagle & 1;
        break;
    case TCP_MAXSEG:
        val = tp->rx_opt.user_mss ? tp->rx_opt.user_mss : (int)tp->mss_cache;
        break;
    case TCP_CORK:
        val = (tp->nonagle & 4) ? 1 : 0;
        break;
    case TCP_KEEPIDLE:
        val = (int)(keepalive_time_when(tp) / HZ);
        break;
    case TCP_KEEPINTVL:
        val = (int)(keepalive_intvl_when(tp) / HZ);
        break;
    case TCP_KEEPCNT:
        val = keepalive_probes(tp);
        break;
    case TCP_SYNCNT:
        // Zero means the socket has no count of its own, and the namespace's setting is reported
        // in its place.
        val = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : tcp_settings(sk->sk_net)->sysctl_tcp_syn_retries;
        break;
    case TCP_LINGER2:
        val = tp->linger2;
        // A negative value is returned unchanged. Zero stands for the namespace's timeout. Both
        // that and a value of the socket's own are in jiffies, hence the division.
        if (val >= 0)
            val = (val ? val : tcp_settings(sk->sk_net)->sysctl_tcp_fin_timeout) / HZ;
        break;
    case TCP_DEFER_ACCEPT:
        val = retrans_to_secs(tp->defer_accept, TCP_TIMEOUT_INIT / HZ, TCP_RTO_MAX / HZ);
        break;
    case TCP_WINDOW_CLAMP:
        val = (int)tp->window_clamp;
        break;
    case TCP_QUICKACK:
        // Inverted, because pingpong set means that ACKs are being delayed.
        val = !icsk->icsk_ack.pingpong;
        break;
    case TCP_THIN_LINEAR_TIMEOUTS:
        val = tp->thin_lto;
        break;
    case TCP_THIN_DUPACK:
        val = tp->thin_dupack;
        break;
    case TCP_USER_TIMEOUT:
        val = (int)icsk->icsk_user_timeout;
        break;
    case TCP_REPAIR:
        val = tp->repair;
        break;
    case TCP_REPAIR_QUEUE:
        // Outside repair mode the chosen queue has no meaning, so the read is refused just as the
        // write is.
        if (!tp->repair)
            return -EPERM;
        val = tp->repair_queue;
        break;
    case TCP_QUEUE_SEQ:
        if (tp->repair_queue == TCP_SEND_QUEUE)
            val = (int)tp->write_seq;
        else if (tp->repair_queue == TCP_RECV_QUEUE)
            val = (int)tp->rcv_nxt;
        else
            return -EINVAL;
        break;
    case TCP_FASTOPEN:
        val = tp->fastopen_qlen_max;
        break;
    case TCP_NOTSENT_LOWAT:
        val = (int)tp->notsent_lowat;
        break;
    case TCP_SAVE_SYN:
        val = tp->save_syn;
        break;
    case TCP_FASTOPEN_CONNECT:
        val = tp->fastopen_connect;
        break;
    case TCP_FASTOPEN_NO_COOKIE:
        val = tp->fastopen_no_cookie;
        break;
    case TCP_INQ:
        val = tp->recvmsg_inq;
        break;
    case TCP_TX_DELAY:
        val = (int)tp->tcp_tx_delay;
        break;
    default:
        return -ENOPROTOOPT;
    }
    // Tested after the switch, so an unknown option gives -ENOPROTOOPT whatever the buffer size,
    // the opposite order to tcp_setsockopt_value.
    if (*len < sizeof(int))
        return -EINVAL;
    memcpy(optval, &val, sizeof val);
    *len = sizeof val;
    return 0;
}
