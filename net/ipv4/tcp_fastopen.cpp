// TCP Fast Open: key contexts, cookies (SipHash-2-4 of the client address
// pair), the server's decision on a SYN, the listener queue check and the
// client's black-hole pause.
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/jiffies.h>
#include <kavro/net/tcp_fastopen.h>
#include <kavro/random.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

#include <string.h>

#include "tcp_internal.h"

namespace {

// Namespace key contexts (the initial namespace and a few others).
struct net_ctx {
    net *n;
    tcp_fastopen_context *ctx;
} net_ctxs[8];
spinlock_t fastopen_lock;

tcp_fastopen_context **ctx_slot(net *n)
{
    for (auto &e : net_ctxs) {
        if (e.n == n)
            return &e.ctx;
        if (!e.n) {
            e.n = n;
            return &e.ctx;
        }
    }
    return nullptr;
}

} // namespace

int tcp_fastopen_reset_cipher(net *n, const void *primary, const void *backup)
{
    tcp_fastopen_context *ctx = (tcp_fastopen_context *)kzalloc(sizeof *ctx, GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    memcpy(&ctx->key[0], primary, TCP_FASTOPEN_KEY_LENGTH);
    ctx->num = 1;
    if (backup) {
        memcpy(&ctx->key[1], backup, TCP_FASTOPEN_KEY_LENGTH);
        ctx->num = 2;
    }
    spin_lock(&fastopen_lock);
    tcp_fastopen_context **slot = ctx_slot(n);
    tcp_fastopen_context *old = nullptr;
    if (slot) {
        old = *slot;
        *slot = ctx;
    }
    spin_unlock(&fastopen_lock);
    if (!slot) {
        memset(ctx, 0, sizeof *ctx);
        kfree(ctx);
        return -ENOMEM;
    }
    if (old) {
        // Keys are secrets: wiped before the memory goes back.
        memset(old, 0, sizeof *old);
        kfree(old);
    }
    return 0;
}

void tcp_fastopen_init_key_once(net *n)
{
    spin_lock(&fastopen_lock);
    tcp_fastopen_context **slot = ctx_slot(n);
    bool have = slot && *slot;
    spin_unlock(&fastopen_lock);
    if (have)
        return;
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    get_random_bytes(key, sizeof key);
    tcp_fastopen_reset_cipher(n, key, nullptr);
    memset(key, 0, sizeof key);
}

int tcp_fastopen_get_net_keys(net *n, u8 *out)
{
    spin_lock(&fastopen_lock);
    tcp_fastopen_context **slot = ctx_slot(n);
    int len = 0;
    if (slot && *slot) {
        len = (*slot)->num * TCP_FASTOPEN_KEY_LENGTH;
        memcpy(out, (*slot)->key, (size_t)len);
    }
    spin_unlock(&fastopen_lock);
    return len;
}

int tcp_fastopen_get_keys(struct sock *sk, u8 *out, bool net_admin)
{
    tcp_sock *tp = tcp_sk(sk);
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

void tcp_fastopen_cookie_gen_v4(const siphash_key_t *key, u32 saddr, u32 daddr, tcp_fastopen_cookie *foc)
{
    u32 addrs[2] = {saddr, daddr};
    u64 h = __siphash_unaligned(addrs, sizeof addrs, key);
    memcpy(foc->val, &h, TCP_FASTOPEN_COOKIE_SIZE);
    foc->len = TCP_FASTOPEN_COOKIE_SIZE;
    foc->exp = false;
}

bool tcp_fastopen_queue_check(tcp_fastopen_queue *q)
{
    if (q->max_qlen == 0)
        return false;
    if (q->qlen >= q->max_qlen) {
        if (!q->oldest_expired) {
            tcp_inc_stats(TCPEXT_TCPFASTOPENLISTENOVERFLOW);
            return false;
        }
        // The oldest request's time is up: it makes room.
        q->qlen--;
        q->oldest_expired = false;
    }
    return true;
}

bool tcp_try_fastopen_decide(net *n, const tcp_fastopen_server_in *in, tcp_fastopen_queue *q,
                             tcp_fastopen_cookie *reply)
{
    const tcp_fastopen_cookie *foc = in->foc;
    reply->len = -1;
    if (foc->len == 0)
        tcp_inc_stats(TCPEXT_TCPFASTOPENCOOKIEREQD);
    if (!(in->sysctl_fastopen & TFO_SERVER_ENABLE) || (!in->syn_has_data && foc->len < 0) ||
        !tcp_fastopen_queue_check(q))
        return false;
    bool no_cookie = (in->sysctl_fastopen & TFO_SERVER_COOKIE_NOT_REQD) || in->listener_no_cookie || in->route_no_cookie;
    if (no_cookie && in->syn_has_data) {
        q->qlen++;
        return true;
    }
    spin_lock(&fastopen_lock);
    tcp_fastopen_context ctx = {};
    tcp_fastopen_context **slot = ctx_slot(n);
    if (slot && *slot)
        ctx = **slot;
    spin_unlock(&fastopen_lock);
    if (!ctx.num)
        return false;
    if (foc->len == 0) {
        // Asked for a cookie: the primary key's.
        tcp_fastopen_cookie_gen_v4(&ctx.key[0], in->saddr, in->daddr, reply);
        return false;
    }
    if (foc->len == TCP_FASTOPEN_COOKIE_SIZE) {
        for (int i = 0; i < ctx.num; i++) {
            tcp_fastopen_cookie valid;
            tcp_fastopen_cookie_gen_v4(&ctx.key[i], in->saddr, in->daddr, &valid);
            if (memcmp(valid.val, foc->val, TCP_FASTOPEN_COOKIE_SIZE) != 0)
                continue;
            if (!in->syn_has_data)
                break;
            tcp_inc_stats(TCPEXT_TCPFASTOPENPASSIVE);
            if (i > 0) {
                // Matched the backup key: hand out the current one.
                tcp_fastopen_cookie_gen_v4(&ctx.key[0], in->saddr, in->daddr, reply);
                tcp_inc_stats(TCPEXT_TCPFASTOPENPASSIVEALTKEY);
            }
            q->qlen++;
            memset(&ctx, 0, sizeof ctx);
            return true;
        }
    }
    tcp_inc_stats(TCPEXT_TCPFASTOPENPASSIVEFAIL);
    tcp_fastopen_cookie_gen_v4(&ctx.key[0], in->saddr, in->daddr, reply);
    memset(&ctx, 0, sizeof ctx);
    return false;
}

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
    if (!bh->timeout_sec || !bh->disable_count)
        return false;
    unsigned long until = bh->last_event + tcp_fastopen_pause_secs(bh) * HZ;
    if (time_before(jiffies, until))
        return true;
    // The pause is over: the next connection checks whether it still holds.
    *mark_check = true;
    return false;
}

void tcp_fastopen_active_disable(tcp_fastopen_blackhole *bh)
{
    if (!bh->timeout_sec)
        return;
    bh->last_event = jiffies;
    bh->disable_count++;
    tcp_inc_stats(TCPEXT_TCPFASTOPENBLACKHOLE);
}

void tcp_fastopen_active_detect_blackhole(tcp_fastopen_blackhole *bh, int retransmits, bool expired)
{
    if (retransmits == 2 || (retransmits < 2 && expired)) {
        tcp_fastopen_active_disable(bh);
        tcp_inc_stats(TCPEXT_TCPFASTOPENACTIVEFAIL);
    }
}
