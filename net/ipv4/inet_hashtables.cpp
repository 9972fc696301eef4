// The connection tables' rules: the four-tuple hash, table sizing, the
// local-port walk of connect and the bind buckets' reuse states.
#include <kavro/net/inet_hashtables.h>
#include <kavro/random.h>
#include <kavro/siphash.h>

namespace {

siphash_key_t ehash_secret;
bool ehash_ready;

unsigned long rounddown_pow2(unsigned long long v)
{
    unsigned long r = 1;
    while ((unsigned long long)r * 2 <= v && r < (1ul << 30))
        r <<= 1;
    return r;
}

} // namespace

u32 inet_ehashfn(const net *n, u32 laddr, u16 lport, u32 faddr, u16 fport)
{
    if (!__atomic_load_n(&ehash_ready, __ATOMIC_ACQUIRE)) {
        get_random_bytes(&ehash_secret, sizeof ehash_secret);
        __atomic_store_n(&ehash_ready, true, __ATOMIC_RELEASE);
    }
    u32 mix = n ? n->id * 0x9e3779b9u : 0;
    return (u32)siphash_3u32(laddr, faddr, ((u32)lport << 16 | fport) ^ mix, &ehash_secret);
}

unsigned long inet_ehash_size(unsigned long long mem_bytes)
{
    unsigned long v = rounddown_pow2(mem_bytes / (128 * 1024));
    return v > 524288 ? 524288 : v;
}

unsigned long inet_bhash_size(unsigned long ehash) { return ehash > 65536 ? 65536 : ehash; }

unsigned long inet_lhash2_size(unsigned long long mem_bytes)
{
    unsigned long v = rounddown_pow2(mem_bytes / (2 * 1024 * 1024));
    return v > 65536 ? 65536 : v;
}

int inet_connect_port_pick(const inet_port_walk *w, bool *tw_reuse)
{
    int low = w->low, high = w->high;
    u32 remaining = (u32)(high - low) + 1;
    // An even count, so that the even and odd halves have the same length.
    if (remaining > 1)
        remaining &= ~1u;
    u32 offset = (*w->perturb + (w->port_offset >> 16)) % remaining;
    offset &= ~1u; // start on the even half
    *tw_reuse = false;
    u32 tries = 0;
    for (int half = 0; half < 2; half++) {
        for (u32 i = 0; i < remaining; i += 2) {
            int port = low + (int)((offset + i) % remaining);
            if (w->reserved && w->reserved(w->ctx, port))
                continue;
            tries++;
            enum inet_port_check c = w->check(w->ctx, port);
            if (c == INET_PORT_BUSY)
                continue;
            *tw_reuse = c == INET_PORT_TW_REUSE;
            u32 r = w->rand8 ? 2 * (w->rand8(w->ctx) & 7) : 0;
            *w->perturb += 2 + (tries > r ? tries : r);
            return port;
        }
        offset++; // the odd half
    }
    return -EADDRNOTAVAIL;
}

void inet_csk_update_fastreuse(inet_bind_bucket *tb, const inet_bind_owner *o)
{
    if (!tb->owners) {
        tb->fastreuse = o->reuse && !o->listening ? 1 : 0;
        if (o->reuseport) {
            tb->fastreuseport = FASTREUSEPORT_ANY;
            tb->fastuid = o->uid;
            tb->fast_rcv_saddr = o->rcv_saddr;
            tb->fast_ipv6_only = o->ipv6_only;
        } else {
            tb->fastreuseport = 0;
        }
    } else {
        if (!o->reuse || o->listening)
            tb->fastreuse = 0;
        if (o->reuseport) {
            if (tb->fastreuseport == FASTREUSEPORT_ANY || tb->fastreuseport == FASTREUSEPORT_STRICT) {
                // From the second owner on, later owners must match the first.
                tb->fastreuseport = FASTREUSEPORT_STRICT;
            } else if (tb->fastreuseport != 0) {
                tb->fastreuseport = FASTREUSEPORT_ANY;
                tb->fastuid = o->uid;
                tb->fast_rcv_saddr = o->rcv_saddr;
                tb->fast_ipv6_only = o->ipv6_only;
            }
        } else {
            tb->fastreuseport = 0;
        }
    }
    tb->owners++;
}

bool inet_csk_bind_fast(const inet_bind_bucket *tb, const inet_bind_owner *o)
{
    if (!tb->owners)
        return true;
    if (tb->fastreuse > 0 && o->reuse && !o->listening)
        return true;
    if (tb->fastreuseport > 0 && o->reuseport && o->uid == tb->fastuid) {
        if (tb->fastreuseport == FASTREUSEPORT_ANY)
            return true;
        return o->rcv_saddr == tb->fast_rcv_saddr && o->ipv6_only == tb->fast_ipv6_only;
    }
    return false;
}

bool inet_twsk_may_alloc(inet_death_row *dr)
{
    return dr->tw_count < dr->max_tw_buckets;
}

int inet_reqsk_prune_thresh(int qlen, int young, int max_backlog, int max_retries)
{
    int thresh = max_retries;
    if (max_backlog < 8)
        max_backlog = 8;
    // An overfull queue gives old requests fewer SYN-ACKs, never below 2.
    if ((qlen << 1) > max_backlog) {
        long yng = (long)young << 1;
        while (thresh > 2) {
            if (qlen < yng)
                break;
            thresh--;
            yng <<= 1;
        }
    }
    return thresh;
}

void inet_syn_ack_recalc(int num_timeout, int max_syn_ack_retries, int defer_accept, bool acked, int thresh,
                         bool *expire, bool *resend)
{
    if (!defer_accept) {
        *expire = num_timeout >= thresh;
        *resend = true;
        return;
    }
    *expire = num_timeout >= max_syn_ack_retries && (!acked || num_timeout >= defer_accept);
    // With deferred accept an acknowledged request waits quietly until the
    // last retry.
    *resend = !acked || num_timeout >= defer_accept - 1;
}

unsigned long inet_reqsk_timeout(unsigned long timeout, int num_timeout, unsigned long max_timeout)
{
    // The shift saturates: counts up to 255 never shift past the word.
    for (int i = 0; i < num_timeout; i++) {
        if (timeout >= max_timeout)
            break;
        timeout <<= 1;
    }
    return timeout < max_timeout ? timeout : max_timeout;
}
