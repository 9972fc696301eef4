// The congestion-control registry (names, keys, the default, the list
// open to unprivileged users), the per-socket choice and Reno.
#include <kavro/errno.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/printk.h>
#include <kavro/siphash.h>
#include <kavro/spinlock.h>
#include <kavro/kernel.h>

#include <string.h>

#include "tcp_internal.h"

#undef pr_fmt
// Keeps a spinlock-guarded list of congestion-control algorithms and resolves names to entries for
// the system default, for the list open to unprivileged users and for a single socket. A socket
// holds a pointer to its algorithm and a private area that tcp_init_congestion_control zeroes
// before the algorithm's own init runs. Changing algorithm goes through release of the old one,
// then the new pointer, then init. The window functions at the end make up Reno, the fallback
// default, and CUBIC also calls several of them.
#define pr_fmt(fmt) "TCP: " fmt

// Optional hook. Callers test it for null, and a return of 0 means the name is worth looking up
// once more.
int (*tcp_cong_request_module)(const char *modname);

namespace {

list_head tcp_cong_list = LIST_HEAD_INIT(tcp_cong_list);
spinlock_t tcp_cong_list_lock;
// Stays null until a default is set; tcp_cong_default reads null as Reno.
const tcp_congestion_ops *default_ca;

// The caller must hold tcp_cong_list_lock for the walk.
tcp_congestion_ops *find_locked(const char *name)
{
    tcp_congestion_ops *e;
    list_for_each_entry(e, &tcp_cong_list, list)
    {
        if (strcmp(e->name, name) == 0)
            return e;
    }
    return nullptr;
}

u32 name_key(const char *name)
{
    // A fixed key: the value must be the same on every boot.
    static const siphash_key_t k = {{0x6e6f6974736567ull, 0x6c6f72746e6f63ull}};
    return (u32)__siphash_unaligned(name, strlen(name), &k);
}

} // namespace

int tcp_register_congestion_control(tcp_congestion_ops *ca)
{
    // Every algorithm needs a threshold and undo, and a way to grow.
    if (!ca->ssthresh || !ca->undo_cwnd || !(ca->cong_avoid || ca->cong_control)) {
        pr_err("%s does not implement required ops\n", ca->name);
        return -EINVAL;
    }
    // Depends on the name alone, so it can be computed before taking the lock.
    ca->key = name_key(ca->name);
    spin_lock(&tcp_cong_list_lock);
    int ret = 0;
    // Key 0 is refused because tcp_ca_get_key_by_name returns 0 for an unknown name. Search and
    // insertion share one lock hold, so two registrations of the same name cannot both succeed.
    if (ca->key == 0 || find_locked(ca->name)) {
        pr_notice("%s already registered or non-unique key\n", ca->name);
        ret = -EEXIST;
    } else {
        // Links the caller's own structure, which must therefore stay valid until it is
        // unregistered.
        list_add_tail(&ca->list, &tcp_cong_list);
        pr_debug("%s registered\n", ca->name);
    }
    spin_unlock(&tcp_cong_list_lock);
    return ret;
}

void tcp_unregister_congestion_control(tcp_congestion_ops *ca)
{
    spin_lock(&tcp_cong_list_lock);
    list_del(&ca->list);
    // The default must not keep pointing at an entry that has left the list.
    if (default_ca == ca)
        default_ca = &tcp_reno;
    spin_unlock(&tcp_cong_list_lock);
}

// Takes the lock itself, so code already holding it must call find_locked instead.
const tcp_congestion_ops *tcp_ca_find(const char *name)
{
    spin_lock(&tcp_cong_list_lock);
    const tcp_congestion_ops *ca = find_locked(name);
    spin_unlock(&tcp_cong_list_lock);
    return ca;
}

u32 tcp_ca_get_key_by_name(const char *name)
{
    const tcp_congestion_ops *ca = tcp_ca_find(name);
    return ca ? ca->key : 0;
}

const tcp_congestion_ops *tcp_cong_default(void) { return default_ca ? default_ca : &tcp_reno; }

int tcp_cong_default_set(const char *name)
{
    const tcp_congestion_ops *ca = tcp_ca_find(name);
    // The hook is called without the list lock: a module that registers itself takes that lock and
    // would otherwise deadlock.
    if (!ca && tcp_cong_request_module) {
        char mod[TCP_CA_NAME_MAX + 8];
        KAVRO_PRINTFN(snprintf)(mod, sizeof mod, "tcp_%s", name);
        if (tcp_cong_request_module(mod) == 0)
            ca = tcp_ca_find(name);
    }
    if (!ca)
        return -ENOENT;
    spin_lock(&tcp_cong_list_lock);
    // Default and flag change under one lock hold, so a reader of the allowed list does not find
    // the new default missing.
    default_ca = ca;
    // The default is always open to everyone.
    ((tcp_congestion_ops *)ca)->flags |= TCP_CONG_NON_RESTRICTED;
    spin_unlock(&tcp_cong_list_lock);
    return 0;
}

void tcp_cong_default_name_get(char *name)
{
    strncpy(name, tcp_cong_default()->name, TCP_CA_NAME_MAX);
}

namespace {

void join_names(char *buf, unsigned int maxlen, bool only_allowed)
{
    unsigned int off = 0;
    buf[0] = 0;
    spin_lock(&tcp_cong_list_lock);
    tcp_congestion_ops *ca;
    list_for_each_entry(ca, &tcp_cong_list, list)
    {
        if (only_allowed && !(ca->flags & TCP_CONG_NON_RESTRICTED))
            continue;
        // The separator appears once something is written: "reno" gives off 4, then " cubic" adds
        // 6 for off 10.
        int n = KAVRO_PRINTFN(snprintf)(buf + off, maxlen - off, "%s%s", off ? " " : "", ca->name);
        // snprintf returns the length it wanted, so reaching maxlen means the text was cut.
        // Stopping here keeps maxlen - off from wrapping below zero.
        if (n < 0 || off + (unsigned)n >= maxlen)
            break;
        off += (unsigned)n;
    }
    spin_unlock(&tcp_cong_list_lock);
}

} // namespace

void tcp_cong_available_list(char *buf, unsigned int maxlen) { join_names(buf, maxlen, false); }
void tcp_cong_allowed_list(char *buf, unsigned int maxlen) { join_names(buf, maxlen, true); }

int tcp_cong_allowed_set(const char *list)
{
    // A private copy is needed because splitting writes terminators into the string.
    char names[256];
    strncpy(names, list, sizeof names - 1);
    names[sizeof names - 1] = 0;
    // Every name must exist before anything changes.
    for (char *p = names, *tok; (tok = p);) {
        char *sp = strchr(p, ' ');
        if (sp)
            *sp = 0;
        // A null p ends the loop after the last name. Two spaces in a row give an empty token,
        // which is skipped.
        p = sp ? sp + 1 : nullptr;
        if (*tok && !tcp_ca_find(tok))
            return -ENOENT;
        // Puts the space back so that the second pass can split the same copy again.
        if (sp)
            *sp = ' ';
    }
    spin_lock(&tcp_cong_list_lock);
    tcp_congestion_ops *ca;
    list_for_each_entry(ca, &tcp_cong_list, list) ca->flags &= ~TCP_CONG_NON_RESTRICTED;
    for (char *p = names, *tok; (tok = p);) {
        char *sp = strchr(p, ' ');
        if (sp)
            *sp = 0;
        p = sp ? sp + 1 : nullptr;
        if (*tok) {
            // The lock is held, hence find_locked; an entry may have been unregistered since the
            // first pass, hence the null test.
            tcp_congestion_ops *e = find_locked(tok);
            if (e)
                e->flags |= TCP_CONG_NON_RESTRICTED;
        }
    }
    if (default_ca)
        ((tcp_congestion_ops *)default_ca)->flags |= TCP_CONG_NON_RESTRICTED;
    spin_unlock(&tcp_cong_list_lock);
    return 0;
}

void tcp_init_congestion_control(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    if (!icsk->icsk_ca_ops)
        icsk->icsk_ca_ops = tcp_cong_default();
    // Algorithms share this area, so the new one must not read what the previous one left.
    memset(icsk->icsk_ca_priv, 0, sizeof icsk->icsk_ca_priv);
    if (icsk->icsk_ca_ops->init)
        icsk->icsk_ca_ops->init(sk);
    icsk->icsk_ca_initialized = 1;
}

void tcp_cleanup_congestion_control(struct sock *sk)
{
    inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->release)
        icsk->icsk_ca_ops->release(sk);
}

int tcp_cong_socket_select(struct sock *sk, const char *name, bool may_load, bool net_admin)
{
    inet_connection_sock *icsk = inet_csk(sk);
    const tcp_congestion_ops *ca = tcp_ca_find(name);
    if (!ca && may_load && tcp_cong_request_module) {
        char mod[TCP_CA_NAME_MAX + 8];
        KAVRO_PRINTFN(snprintf)(mod, sizeof mod, "tcp_%s", name);
        if (tcp_cong_request_module(mod) == 0)
            ca = tcp_ca_find(name);
    }
    if (!ca)
        return -ENOENT;
    // Tested before the privilege check, so a socket may name its current algorithm again even if
    // that one is restricted.
    if (ca == icsk->icsk_ca_ops)
        return 0;
    if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !net_admin)
        return -EPERM;
    // Release is reached through the old pointer and may use the old private state, so it comes
    // before both are replaced.
    tcp_cleanup_congestion_control(sk);
    icsk->icsk_ca_ops = ca;
    if (sk->sk_state != TCP_CLOSE)
        tcp_init_congestion_control(sk);
    else
        icsk->icsk_ca_initialized = 0;
    return 0;
}

void tcp_set_ca_state(struct sock *sk, u8 state)
{
    inet_connection_sock *icsk = inet_csk(sk);
    // Runs before the new state is stored, so the hook can still read the old one.
    if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
        icsk->icsk_ca_ops->set_state(sk, state);
    icsk->icsk_ca_state = state;
}

// In slow start a window of 10 with 5 packets out counts as limited (10 < 12); with 4 out the flag
// decides (10 < 10 fails).
bool tcp_is_cwnd_limited(const struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    // In slow start any use of the window lets it grow.
    if (tcp_in_slow_start(tp))
        return tp->snd_cwnd < 2 * tp->packets_out + 2 || tp->is_cwnd_limited;
    return tp->is_cwnd_limited;
}

// Returns the ACKs left over at the threshold: window 10, threshold 12 and 5 acked give window 12
// and return 3.
u32 tcp_slow_start(tcp_sock *tp, u32 acked)
{
    u32 cwnd = tcp_min(tp->snd_cwnd + acked, tp->snd_ssthresh);
    acked -= cwnd - tp->snd_cwnd;
    tp->snd_cwnd = tcp_min(cwnd, tp->snd_cwnd_clamp);
    return acked;
}

// One segment per w acknowledged segments; the count carries over.
void tcp_cong_avoid_ai(tcp_sock *tp, u32 w, u32 acked)
{
    // w may have shrunk since the last call. Old credit then buys one segment, not a burst: count
    // 30 with w now 10 adds 1, not 3.
    if (tp->snd_cwnd_cnt >= w) {
        tp->snd_cwnd_cnt = 0;
        tp->snd_cwnd++;
    }
    tp->snd_cwnd_cnt += acked;
    // With w 10, a count of 7 and 15 acked make 22: the window grows by 2 and 2 carry over. w must
    // not be zero.
    if (tp->snd_cwnd_cnt >= w) {
        u32 delta = tp->snd_cwnd_cnt / w;
        tp->snd_cwnd_cnt -= delta * w;
        tp->snd_cwnd += delta;
    }
    tp->snd_cwnd = tcp_min(tp->snd_cwnd, tp->snd_cwnd_clamp);
}

void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tcp_is_cwnd_limited(sk))
        return;
    if (tcp_in_slow_start(tp)) {
        acked = tcp_slow_start(tp, acked);
        if (!acked)
            return;
    }
    tcp_cong_avoid_ai(tp, tp->snd_cwnd, acked);
}

// The floor of 2 matters for small windows: 9 gives 4, but 1 would give 0.
u32 tcp_reno_ssthresh(struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    return tcp_max(tp->snd_cwnd >> 1u, 2u);
}

u32 tcp_reno_undo_cwnd(struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    return tcp_max(tp->snd_cwnd, tp->prior_cwnd);
}

tcp_congestion_ops tcp_reno = {
    .ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .name = "reno",
    .flags = TCP_CONG_NON_RESTRICTED,
};

void tcp_cong_registry_init(void)
{
    // Searching first lets this run again without a duplicate notice; the lock is dropped before
    // registration takes it.
    spin_lock(&tcp_cong_list_lock);
    bool have = false;
    tcp_congestion_ops *e;
    list_for_each_entry(e, &tcp_cong_list, list) have |= e == &tcp_reno;
    spin_unlock(&tcp_cong_list_lock);
    if (!have)
        tcp_register_congestion_control(&tcp_reno);
}
