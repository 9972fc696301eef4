// TCP Fast Open: key contexts, cookies (SipHash-2-4 of the client address
// pair), the server's decision on a SYN, the listener queue check and the
// client's black-hole pause.
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/jiffies.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/tcp_fastopen.h>
#include <kavro/net/tcp_metrics.h>
#include <kavro/random.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>
#include <kavro/spinlock.h>

#include <string.h>

#include "tcp_internal.h"

namespace {

// Handles both ends of a Fast Open connection. The server recomputes the cookie from the address
// pair, so it stores none, then takes the SYN's data or replies with a cookie; a child occupies a
// place in its listener's queue until tcp_fastopen_child_done. The client keeps a request whose
// cookie is looked up when the SYN is built, and the SYN-ACK decides whether the data arrived or
// must be sent again. Suspected black holes are counted per namespace and pause the client for
// growing periods. fastopen_lock guards the namespace keys, the cached cookies and the listeners'
// hold lists.
spinlock_t fastopen_lock;

// The cookie of a request not yet looked up.
constexpr s8 FASTOPEN_COOKIE_UNCHECKED = -2;

// The namespace's keys live in its tcp_fastopen_key setting, so that the
// setting shows and replaces the keys the cookies are made with.
void net_keys(net *n, tcp_fastopen_context *ctx)
{
    netns_ipv4 *v = tcp_settings(n);
    spin_lock(&fastopen_lock);
    // The context is used with at most two keys, so a setting outside 0 to 2 is clamped. Count and
    // keys are copied under one lock hold, so they match even while tcp_fastopen_reset_cipher
    // replaces them.
    ctx->num = v->sysctl_tcp_fastopen_nkeys < 0 ? 0 : v->sysctl_tcp_fastopen_nkeys > 2 ? 2 : v->sysctl_tcp_fastopen_nkeys;
    memcpy(ctx->key, v->sysctl_tcp_fastopen_key, sizeof ctx->key);
    spin_unlock(&fastopen_lock);
}

// The keys a listener's cookies are made with: its own, else the
// namespace's.
void listener_keys(net *n, const struct sock *listener, tcp_fastopen_context *ctx)
{
    const tcp_sock *tp = listener ? tcp_sk(listener) : nullptr;
    if (tp && tp->fastopen_key_len) {
        // The stored length gives the count: one key length means a primary, two mean a primary
        // and a backup.
        ctx->num = (int)(tp->fastopen_key_len / TCP_FASTOPEN_KEY_LENGTH);
        memcpy(ctx->key, tp->fastopen_key, tp->fastopen_key_len);
        return;
    }
    net_keys(n, ctx);
}

} // namespace

int tcp_fastopen_reset_cipher(net *n, const void *primary, const void *backup)
{
    netns_ipv4 *v = tcp_settings(n);
    spin_lock(&fastopen_lock);
    // Without this, a backup from an earlier call would remain when none is given now.
    memset(v->sysctl_tcp_fastopen_key, 0, sizeof v->sysctl_tcp_fastopen_key);
    memcpy(v->sysctl_tcp_fastopen_key, primary, TCP_FASTOPEN_KEY_LENGTH);
    // Element 4 lies directly behind the primary, where the flat copy in net_keys turns it into
    // key[1].
    if (backup)
        memcpy(&v->sysctl_tcp_fastopen_key[4], backup, TCP_FASTOPEN_KEY_LENGTH);
    v->sysctl_tcp_fastopen_nkeys = backup ? 2 : 1;
    spin_unlock(&fastopen_lock);
    return 0;
}

void tcp_fastopen_init_key_once(net *n)
{
    netns_ipv4 *v = tcp_settings(n);
    spin_lock(&fastopen_lock);
    bool have = v->sysctl_tcp_fastopen_nkeys > 0;
    // Released here because tcp_fastopen_reset_cipher takes the same lock.
    spin_unlock(&fastopen_lock);
    if (have)
        return;
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    get_random_bytes(key, sizeof key);
    tcp_fastopen_reset_cipher(n, key, nullptr);
    memset(key, 0, sizeof key);
}

// Returns the length in bytes, 0 if no key is set; out needs room for two keys.
int tcp_fastopen_get_net_keys(net *n, u8 *out)
{
    tcp_fastopen_context ctx = {};
    net_keys(n, &ctx);
    int len = ctx.num * TCP_FASTOPEN_KEY_LENGTH;
    memcpy(out, ctx.key, (size_t)len);
    memset(&ctx, 0, sizeof ctx);
    return len;
}

int tcp_fastopen_get_keys(struct sock *sk, u8 *out, bool net_admin)
{
    tcp_sock *tp = tcp_sk(sk);
    // A key set on the socket itself is readable without privilege.
    if (tp->fastopen_key_len) {
        memcpy(out, tp->fastopen_key, tp->fastopen_key_len);
        return (int)tp->fastopen_key_len;
    }
    // The namespace's key serves every listener: only its administrator
    // may read it.
    if (!net_admin)
        return -EPERM;
    return tcp_fastopen_get_net_keys(sk->sk_net, out);
}

// A pure function of key and addresses, which is how the server can check a returning cookie
// without having kept it. The order of the two addresses matters.
void tcp_fastopen_cookie_gen_v4(const siphash_key_t *key, u32 saddr, u32 daddr, tcp_fastopen_cookie *foc)
{
    u32 addrs[2] = {saddr, daddr};
    u64 h = __siphash_unaligned(addrs, sizeof addrs, key);
    memcpy(foc->val, &h, TCP_FASTOPEN_COOKIE_SIZE);
    foc->len = TCP_FASTOPEN_COOKIE_SIZE;
    foc->exp = false;
}

// Says whether one more request fits. A max_qlen of 0 turns Fast Open off for the listener; a full
// queue still admits one if its oldest held place has expired.
bool tcp_fastopen_queue_check(net *n, tcp_fastopen_queue *q)
{
    if (q->max_qlen == 0)
        return false;
    if (q->qlen >= q->max_qlen) {
        if (!q->oldest_expired) {
            tcp_inc_stats(n, TCPEXT_TCPFASTOPENLISTENOVERFLOW);
            return false;
        }
        // The oldest request's time is up: it makes room.
        q->qlen--;
        q->oldest_expired = false;
        // Only the numbers in q change here; tcp_fastopen_evict_oldest is what unlinks a hold and
        // lowers the listener's own count.
        q->evicted = true;
    }
    return true;
}

// True means that the SYN's data is accepted and a place in q was taken. The reply is separate: it
// can carry a cookie in either case, and its length of -1 means there is none to send. In the
// SYN's option, length 0 asks for a cookie and a negative length means there was no option.
bool tcp_try_fastopen_decide(net *n, const tcp_fastopen_server_in *in, tcp_fastopen_queue *q,
                             tcp_fastopen_cookie *reply, const struct sock *listener)
{
    const tcp_fastopen_cookie *foc = in->foc;
    reply->len = -1;
    if (foc->len == 0)
        tcp_inc_stats(n, TCPEXT_TCPFASTOPENCOOKIEREQD);
    // The queue check stands last because it can count an overflow or evict an entry, which must
    // not happen for a SYN already ruled out.
    if (!(in->sysctl_fastopen & TFO_SERVER_ENABLE) || (!in->syn_has_data && foc->len < 0) ||
        !tcp_fastopen_queue_check(n, q))
        return false;
    bool no_cookie = (in->sysctl_fastopen & TFO_SERVER_COOKIE_NOT_REQD) || in->listener_no_cookie || in->route_no_cookie;
    // With cookies waived, data is taken whatever the option holds, and no keys are needed.
    if (no_cookie && in->syn_has_data) {
        q->qlen++;
        return true;
    }
    tcp_fastopen_context ctx = {};
    listener_keys(n, listener, &ctx);
    // Without a key no cookie can be made or checked, so the reply stays empty.
    if (!ctx.num)
        return false;
    if (foc->len == 0) {
        // Asked for a cookie: the primary key's.
        tcp_fastopen_cookie_gen_v4(&ctx.key[0], in->saddr, in->daddr, reply);
        return false;
    }
    if (foc->len == TCP_FASTOPEN_COOKIE_SIZE) {
        // The primary is tried first, then the backup, so cookies issued before a key change still
        // work.
        for (int i = 0; i < ctx.num; i++) {
            tcp_fastopen_cookie valid;
            tcp_fastopen_cookie_gen_v4(&ctx.key[i], in->saddr, in->daddr, &valid);
            if (memcmp(valid.val, foc->val, TCP_FASTOPEN_COOKIE_SIZE) != 0)
                continue;
            // A valid cookie without data gives nothing to accept; the code after the loop then
            // answers with a cookie and returns false.
            if (!in->syn_has_data)
                break;
            tcp_inc_stats(n, TCPEXT_TCPFASTOPENPASSIVE);
            if (i > 0) {
                // Matched the backup key: hand out the current one.
                tcp_fastopen_cookie_gen_v4(&ctx.key[0], in->saddr, in->daddr, reply);
                tcp_inc_stats(n, TCPEXT_TCPFASTOPENPASSIVEALTKEY);
            }
            q->qlen++;
            memset(&ctx, 0, sizeof ctx);
            return true;
        }
    }
    tcp_inc_stats(n, TCPEXT_TCPFASTOPENPASSIVEFAIL);
    // A wrong or outdated cookie is answered with the current one, so the client can use it on a
    // later connection.
    tcp_fastopen_cookie_gen_v4(&ctx.key[0], in->saddr, in->daddr, reply);
    memset(&ctx, 0, sizeof ctx);
    return false;
}

// The pause doubles with each event up to 64 times the base: with a base of 3600 s, one event
// gives 3600, two give 7200, and seven or more give 230400.
unsigned long tcp_fastopen_pause_secs(const tcp_fastopen_blackhole *bh)
{
    int n = bh->disable_count;
    if (n <= 0)
        return 0;
    int shift = n - 1 < 6 ? n - 1 : 6;
    return (unsigned long)bh->timeout_sec << shift;
}

bool tcp_fastopen_active_should_disable(const tcp_fastopen_blackhole *bh, bool *mark_check)
{
    *mark_check = false;
    // A timeout of 0 switches the pause off, whatever was counted.
    if (!bh->timeout_sec || !bh->disable_count)
        return false;
    unsigned long until = bh->last_event + tcp_fastopen_pause_secs(bh) * HZ;
    // time_before compares correctly across a wrap of jiffies.
    if (time_before(jiffies, until))
        return true;
    // The pause is over: the next connection checks whether it still holds.
    *mark_check = true;
    return false;
}

void tcp_fastopen_active_disable(net *n, tcp_fastopen_blackhole *bh)
{
    if (!bh->timeout_sec)
        return;
    bh->last_event = jiffies;
    bh->disable_count++;
    tcp_inc_stats(n, TCPEXT_TCPFASTOPENBLACKHOLE);
}

void tcp_fastopen_active_detect_blackhole(net *n, tcp_fastopen_blackhole *bh, int retransmits, bool expired)
{
    // Testing for exactly 2 counts a connection once, not again at its third or fourth
    // retransmission; one that expires earlier is counted at expiry.
    if (retransmits == 2 || (retransmits < 2 && expired)) {
        tcp_fastopen_active_disable(n, bh);
        tcp_inc_stats(n, TCPEXT_TCPFASTOPENACTIVEFAIL);
    }
}

// ---------------------------------------------------------------------------
// The client.

namespace {

// Returns a snapshot. Callers that change it must store last_event and disable_count back
// themselves.
tcp_fastopen_blackhole net_blackhole(net *n)
{
    netns_tcp *t = tcp_net(n);
    tcp_fastopen_blackhole bh = {};
    bh.timeout_sec = tcp_settings(n)->sysctl_tcp_fastopen_blackhole_timeout;
    bh.last_event = __atomic_load_n(&t->tfo_last_event, __ATOMIC_RELAXED);
    bh.disable_count = __atomic_load_n(&t->tfo_disable_count, __ATOMIC_RELAXED);
    return bh;
}

} // namespace

// True means that data may go on the SYN. The cookie length then picks the option: positive sends
// the cookie, 0 asks for one and -1 leaves the option out.
bool tcp_fastopen_cookie_check(struct sock *sk, tcp_fastopen_cookie *foc)
{
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    foc->len = -1;
    foc->exp = false;
    bool mark_check = false;
    tcp_fastopen_blackhole bh = net_blackhole(n);
    // During a pause the length stays -1, so the SYN is an ordinary one.
    if (tcp_fastopen_active_should_disable(&bh, &mark_check))
        return false;
    // Remembered for tcp_fastopen_active_disable_ofo_check, which ends the pause history if this
    // connection proves the path works.
    tp->fastopen_check_blackhole = mark_check;
    u16 mss = 0;
    tcp_fastopen_cache_get(sk, &mss, foc);
    // Data goes without any option here, even if a cookie was cached.
    if ((tcp_settings(n)->sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE) || tp->fastopen_no_cookie) {
        foc->len = -1;
        return true;
    }
    if (foc->len > 0)
        return true;
    // No cookie yet: the SYN asks for one and the data waits.
    tp->fastopen_client_fail = 1;
    foc->len = 0;
    return false;
}

int tcp_fastopen_request_data(struct sock *sk, const void *data, unsigned int len)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!(tcp_settings(sock_net(sk))->sysctl_tcp_fastopen & TFO_CLIENT_ENABLE))
        return -EOPNOTSUPP;
    // A socket holds one request at a time.
    if (tp->fastopen_req)
        return -EALREADY;
    // Data beyond the limit is not taken; the return value tells the caller how much was.
    if (len > TCP_FASTOPEN_SYN_DATA_MAX)
        len = TCP_FASTOPEN_SYN_DATA_MAX;
    // Header and data share one zeroed allocation, so a single kfree releases both and data_on_syn
    // starts out false.
    auto *req = (tcp_fastopen_request *)kzalloc(sizeof(tcp_fastopen_request) + len, GFP_KERNEL);
    if (!req)
        return -ENOBUFS;
    if (len)
        memcpy(req->data, data, len);
    req->size = len;
    // The cookie is looked up when the SYN is made: only then are the
    // addresses known.
    req->cookie.len = FASTOPEN_COOKIE_UNCHECKED;
    tp->fastopen_req = req;
    return (int)len;
}

// With a usable cookie, the connect is put off so that the first write can ride on the SYN.
// Otherwise an empty request makes the SYN ask for a cookie.
int tcp_fastopen_defer_connect(struct sock *sk, bool *defer)
{
    tcp_sock *tp = tcp_sk(sk);
    *defer = false;
    if (!tp->fastopen_connect || tp->fastopen_req)
        return 0;
    tcp_fastopen_cookie foc;
    if (tcp_fastopen_cookie_check(sk, &foc)) {
        tp->fastopen_deferred = 1;
        *defer = true;
        return 0;
    }
    int r = tcp_fastopen_request_data(sk, nullptr, 0);
    // Fast Open being switched off is no error here: the connect simply goes on without it.
    return r < 0 && r != -EOPNOTSUPP ? -ENOBUFS : 0;
}

void tcp_fastopen_request_free(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    kfree(tp->fastopen_req);
    // Later code takes a null pointer to mean that there is no request.
    tp->fastopen_req = nullptr;
}

namespace {

tcp_fastopen_request *syn_request(struct sock *sk)
{
    tcp_fastopen_request *req = tcp_sk(sk)->fastopen_req;
    // The lookup leaves -1, 0 or a positive length, which replaces the unchecked mark. It
    // therefore runs once per request, whichever of the two SYN builders below calls first.
    if (req && req->cookie.len == FASTOPEN_COOKIE_UNCHECKED)
        req->data_on_syn = tcp_fastopen_cookie_check(sk, &req->cookie);
    return req;
}

} // namespace

void tcp_fastopen_syn_options(struct sock *sk, tcp_out_options *opts)
{
    const tcp_fastopen_request *req = syn_request(sk);
    if (!req || req->cookie.len < 0)
        return;
    opts->options |= OPTION_FAST_OPEN_COOKIE;
    // Points into the request, which must stay allocated until the options have been written.
    opts->foc = &req->cookie;
    tcp_sk(sk)->syn_fastopen = 1;
}

// Returns the buffer to send: either the one passed in or a larger replacement, in which case the
// old one is freed and must not be used again.
sk_buff *tcp_fastopen_syn_data(struct sock *sk, sk_buff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    const tcp_fastopen_request *req = syn_request(sk);
    // Only the client's own SYN, and only once.
    if (!req || !req->data_on_syn || !req->size || sk->sk_state != TCP_SYN_SENT || tp->syn_data)
        return skb;
    sk_buff *d = alloc_skb(req->size, GFP_KERNEL);
    // Out of memory is not fatal: the plain SYN goes out and the data follows after the handshake.
    if (!d)
        return skb;
    skb_put_data(d, req->data, req->size);
    memcpy(d->cb, skb->cb, sizeof d->cb);
    // The copied control block covers just the SYN; 500 bytes on a SYN at 1000 move the end from
    // 1001 to 1501.
    TCP_SKB_CB(d)->end_seq += req->size;
    kfree_skb(skb);
    tp->syn_data = 1;
    return d;
}

void tcp_fastopen_synack(struct sock *sk, const tcp_parsed_options *extra)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_fastopen_request *req = tp->fastopen_req;
    if (!req)
        return;
    // Baseline from which tcp_fastopen_active_disable_ofo_check measures whether data arrived.
    tp->fastopen_rcv_start = tp->rcv_nxt;
    if (extra && extra->foc.len > 0)
        tcp_fastopen_cache_set(sk, tp->rx_opt.mss_clamp, &extra->foc, false, 0);
    if (tp->syn_data) {
        // Nothing sent remains unacknowledged, so the peer took the data along with the SYN.
        if (!after(tp->snd_nxt, tp->snd_una)) {
            tp->syn_data_acked = 1;
            tcp_inc_stats(sock_net(sk), TCPEXT_TCPFASTOPENACTIVE);
        } else {
            // The peer took the SYN only: the data goes again as data.
            sk_buff *head = skb_peek(&tp->write_queue);
            if (head && (TCP_SKB_CB(head)->tcp_flags & TCPHDR_SYN)) {
                tcp_skb_cb *cb = TCP_SKB_CB(head);
                cb->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
                // Steps over the number used by the SYN: a segment 1000 to 1501 becomes 500 bytes
                // of data from 1001, and snd_nxt goes back to 1001.
                cb->seq++;
                cb->sacked = 0;
                tp->send_head = head;
                tp->snd_nxt = cb->seq;
                // The segment counts as unsent again and will be counted anew when it goes out.
                if (tp->packets_out)
                    tp->packets_out--;
            }
            tcp_inc_stats(sock_net(sk), TCPEXT_TCPFASTOPENACTIVEFAIL);
        }
        // The write queue holds its own copy of the data, so the request can go before the push.
        tcp_fastopen_request_free(sk);
        tcp_push_pending_frames(sk);
        return;
    }
    // The data waited for the handshake.
    unsigned int off = 0;
    while (off < req->size) {
        // May accept only part of the data, so off advances by what was taken and the loop offers
        // the rest.
        int r = tcp_send_data(sk, req->data + off, req->size - off);
        if (r <= 0)
            break;
        off += (unsigned int)r;
    }
    tcp_fastopen_request_free(sk);
}

void tcp_fastopen_syn_timeout(struct sock *sk, bool expired)
{
    tcp_sock *tp = tcp_sk(sk);
    // Applies to a client still waiting for its SYN-ACK whose SYN carried the option or data.
    if (sk->sk_state != TCP_SYN_SENT || !(tp->syn_fastopen || tp->syn_data))
        return;
    net *n = sock_net(sk);
    netns_tcp *t = tcp_net(n);
    tcp_fastopen_blackhole bh = net_blackhole(n);
    tcp_fastopen_active_detect_blackhole(n, &bh, inet_csk(sk)->icsk_retransmits, expired);
    // Writes the snapshot back, including any event just counted.
    __atomic_store_n(&t->tfo_last_event, bh.last_event, __ATOMIC_RELAXED);
    __atomic_store_n(&t->tfo_disable_count, bh.disable_count, __ATOMIC_RELAXED);
    sk_buff *head = skb_peek(&tp->write_queue);
    if (!tp->syn_data || !head || !(TCP_SKB_CB(head)->tcp_flags & TCPHDR_SYN))
        return;
    // A SYN with data that got no answer may be dropped for its data.
    skb_trim(head, 0);
    // A bare SYN uses one sequence number: with seq 1000 the end and both send positions return to
    // 1001.
    TCP_SKB_CB(head)->end_seq = TCP_SKB_CB(head)->seq + 1;
    tp->snd_nxt = tp->write_seq = TCP_SKB_CB(head)->end_seq;
    // With this cleared, tcp_fastopen_synack takes its other path and sends the data from the
    // request, where it is still kept.
    tp->syn_data = 0;
    if (tp->fastopen_req)
        tp->fastopen_req->data_on_syn = false;
}

// Looks for a path that lets the handshake through but loses the data after it, and clears the
// pause history when data did arrive.
void tcp_fastopen_active_disable_ofo_check(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->syn_fastopen || sk->sk_state == TCP_SYN_SENT)
        return;
    net *n = sock_net(sk);
    netns_tcp *t = tcp_net(n);
    // A FIN uses a sequence number too, so an advance of 1 with the receive side shut down is not
    // data.
    u32 fin = (sk->sk_shutdown & RCV_SHUTDOWN) ? 1 : 0;
    bool data_in = tp->rcv_nxt - tp->fastopen_rcv_start > fin;
    if (!data_in) {
        sk_buff *only = skb_peek(&tp->out_of_order_queue);
        // A lone FIN waiting out of order, with no data before it, means that the segments in
        // between went missing.
        if (only && skb_queue_len(&tp->out_of_order_queue) == 1 && (TCP_SKB_CB(only)->tcp_flags & TCPHDR_FIN)) {
            tcp_fastopen_blackhole bh = net_blackhole(n);
            tcp_fastopen_active_disable(n, &bh);
            __atomic_store_n(&t->tfo_last_event, bh.last_event, __ATOMIC_RELAXED);
            __atomic_store_n(&t->tfo_disable_count, bh.disable_count, __ATOMIC_RELAXED);
        }
    } else if (tp->fastopen_check_blackhole && (be32_to_cpu(inet_sk(sk)->inet_daddr) >> 24) != 127) {
        // Data arrived on a connection made to test the path, so the count restarts. Loopback
        // addresses (127/8) are left out, as they say nothing about the network.
        __atomic_store_n(&t->tfo_disable_count, 0, __ATOMIC_RELAXED);
    }
    // Makes the check run once per connection.
    tp->syn_fastopen = 0;
}

// Without an entry for the address pair the cookie length is -1 and *mss is untouched, so callers
// set it beforehand.
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, tcp_fastopen_cookie *cookie)
{
    inet_sock *inet = inet_sk(sk);
    cookie->len = -1;
    const tcp_metrics_block *tm = tcp_metrics_find_v4(sock_net(sk), inet->inet_daddr, &inet->inet_saddr);
    if (!tm)
        return;
    spin_lock(&fastopen_lock);
    *mss = tm->tcpm_fastopen.mss;
    if (tm->tcpm_fastopen.cookie.len > 0)
        *cookie = tm->tcpm_fastopen.cookie;
    spin_unlock(&fastopen_lock);
}

// Updates only what the caller supplies: an mss of 0 or a missing or empty cookie leaves the
// stored value alone.
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, const tcp_fastopen_cookie *cookie, bool syn_lost, u8 try_exp)
{
    inet_sock *inet = inet_sk(sk);
    tcp_metrics_block *tm = tcp_get_metrics_v4(sock_net(sk), inet->inet_saddr, inet->inet_daddr, nullptr, true);
    if (!tm)
        return;
    spin_lock(&fastopen_lock);
    tcp_fastopen_metrics *f = &tm->tcpm_fastopen;
    if (mss)
        f->mss = mss;
    if (cookie && cookie->len > 0)
        f->cookie = *cookie;
    else if (try_exp > f->try_exp && f->cookie.len <= 0 && !f->cookie.exp)
        f->try_exp = try_exp & 3;
    // Counts consecutive losses: a call without a loss sets the count back to 0.
    if (syn_lost) {
        f->syn_loss++;
        f->last_syn_loss = jiffies;
    } else {
        f->syn_loss = 0;
    }
    spin_unlock(&fastopen_lock);
}

// ---------------------------------------------------------------------------
// The server's children.

namespace {

// A place in the listener's queue still taken by a child that was reset, until expires.
struct fastopen_hold {
    list_head list;
    unsigned long expires;
};

// The eviction lists are reached from the receive softirq and from
// process context (a child's close).
void fastopen_bh_lock()
{
    // Softirqs go off before the lock is taken; otherwise one on this CPU could spin forever on a
    // lock held by the code it interrupted.
    local_bh_disable();
    spin_lock(&fastopen_lock);
}
void fastopen_bh_unlock()
{
    spin_unlock(&fastopen_lock);
    local_bh_enable();
}

} // namespace

void tcp_fastopen_child_done(struct sock *child)
{
    tcp_sock *tp = tcp_sk(child);
    struct sock *l = tp->fastopen_listener;
    if (!l)
        return;
    // Cleared first, so a second call returns early and the place and the reference are given back
    // once.
    tp->fastopen_listener = nullptr;
    tcp_fastopen_request_free(child);
    // Reset before the handshake ended: the place stays taken a while.
    fastopen_hold *h = child->sk_err == ECONNRESET ? (fastopen_hold *)kmalloc(sizeof *h, GFP_ATOMIC) : nullptr;
    // Other endings, and a failed allocation, free the place at once; with a hold, qlen stays
    // raised until the hold is evicted.
    if (h) {
        h->expires = jiffies + TCP_FASTOPEN_RST_HOLD;
        fastopen_bh_lock();
        list_add_tail(&h->list, &tcp_sk(l)->fastopen_holds);
        fastopen_bh_unlock();
    } else {
        __atomic_sub_fetch(&tcp_sk(l)->fastopen_qlen, 1, __ATOMIC_RELAXED);
    }
    // Comes last because the listener's list and count are used above.
    sock_put(l);
}

// Only the head needs checking: holds are appended in order and last equally long, so the first
// expires first. Nothing is removed.
bool tcp_fastopen_oldest_expired(struct sock *listener)
{
    tcp_sock *tp = tcp_sk(listener);
    fastopen_bh_lock();
    bool expired = !list_empty(&tp->fastopen_holds) &&
                   !time_before(jiffies, list_first_entry(&tp->fastopen_holds, fastopen_hold, list)->expires);
    fastopen_bh_unlock();
    return expired;
}

// Unlinks the oldest hold without looking at its expiry; that is for the caller to check.
void tcp_fastopen_evict_oldest(struct sock *listener)
{
    tcp_sock *tp = tcp_sk(listener);
    fastopen_hold *h = nullptr;
    fastopen_bh_lock();
    if (!list_empty(&tp->fastopen_holds)) {
        h = list_first_entry(&tp->fastopen_holds, fastopen_hold, list);
        list_del(&h->list);
    }
    fastopen_bh_unlock();
    if (h) {
        // Gives back the place that tcp_fastopen_child_done left taken, and only if a hold was
        // really unlinked.
        __atomic_sub_fetch(&tp->fastopen_qlen, 1, __ATOMIC_RELAXED);
        kfree(h);
    }
}

// Drops the holds without waiting for them to expire, lowering qlen for each.
void tcp_fastopen_queue_purge(struct sock *listener)
{
    tcp_sock *tp = tcp_sk(listener);
    for (;;) {
        fastopen_bh_lock();
        bool empty = list_empty(&tp->fastopen_holds);
        // Released on every pass, because tcp_fastopen_evict_oldest takes the lock itself.
        fastopen_bh_unlock();
        if (empty)
            return;
        tcp_fastopen_evict_oldest(listener);
    }
}
