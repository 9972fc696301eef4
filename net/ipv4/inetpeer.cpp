// The peer store: one record per remote address (and layer-3 domain) in a
// tree, created on demand, released to an idle state and collected when
// the store grows past its limit: unused records older than a lifetime
// that shrinks from 600 s to 120 s as the store fills. The limiters built
// on the records: a token bucket (ICMP), the redirect back-off and the
// unreachable answers.
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/net/inetpeer.h>
#include <kavro/slab.h>

// Keeps the records in a red-black tree ordered by address and then l3mdev; lookup, insertion and
// collection run under the base's lock. A lookup takes a reference that inet_putpeer gives back,
// and an unused record stays in the tree until a creating lookup that misses finds the store at
// least half full and sweeps it. The three limiters keep their state in the record and share
// rate_tokens and rate_last, so a check by one changes what the next one sees.
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;

namespace {
unsigned long jiffies_clock() { return jiffies; }

int key_cmp(u32 a, int da, const inet_peer *p)
{
    u32 ha = __builtin_bswap32(a), hb = __builtin_bswap32(p->addr);
    if (ha != hb)
        return ha < hb ? -1 : 1;
    if (da != p->l3mdev)
        return da < p->l3mdev ? -1 : 1;
    return 0;
}

// Removes unused records past their lifetime; the lifetime shortens as
// the store fills.
void peer_gc(inet_peer_base *base, unsigned long now)
{
    // Worked out once, so removals during the sweep do not lengthen it. With 32832 of 65664
    // records it is 600 - 480 / 2 = 360 s; at the limit, 0 removes any unused record released
    // before this tick.
    long ttl;
    if (base->total >= inet_peer_threshold)
        ttl = 0;
    else
        ttl = inet_peer_maxttl - (long)(inet_peer_maxttl - inet_peer_minttl) * base->total / inet_peer_threshold;
    rb_node *n = rb_first(&base->peers);
    while (n) {
        // Fetched first, because the erase and kfree below end the use of n.
        rb_node *next = rb_next(n);
        inet_peer *p = rb_entry(n, inet_peer, node);
        if (!p->refcnt && (long)(now - p->dtime) > ttl) {
            rb_erase(n, &base->peers);
            base->total--;
            kfree(p);
        }
        n = next;
    }
}
} // namespace

// The limiters that take now from their caller compare it with times stamped from this clock, so
// both must count the same jiffies.
unsigned long (*inet_peer_clock)(void) = jiffies_clock;

void inet_peer_set_threshold(unsigned long mem_bytes)
{
    // One record per 12800 bytes: 128 MiB gives 10485, while anything under 50 MiB is raised to
    // 4096.
    unsigned long t = mem_bytes / 12800;
    if (t < 4096)
        t = 4096;
    if (t > 65664)
        t = 65664;
    inet_peer_threshold = (int)t;
}

void inet_peer_base_init(inet_peer_base *base)
{
    base->peers = RB_ROOT;
    spin_lock_init(&base->lock);
    base->total = 0;
}

// Returns the record with a reference added, or null when it is absent and create is 0, or when
// the allocation fails.
inet_peer *inet_getpeer(inet_peer_base *base, u32 addr, int l3mdev, int create)
{
    unsigned long now = inet_peer_clock();
    spin_lock(&base->lock);
    rb_node **link = &base->peers.rb_node, *parent = nullptr;
    while (*link) {
        inet_peer *p = rb_entry(*link, inet_peer, node);
        int c = key_cmp(addr, l3mdev, p);
        if (!c) {
            p->refcnt++;
            spin_unlock(&base->lock);
            return p;
        }
        parent = *link;
        link = c < 0 ? &(*link)->rb_left : &(*link)->rb_right;
    }
    inet_peer *p = nullptr;
    if (create) {
        if (base->total >= inet_peer_threshold / 2) {
            peer_gc(base, now);
            // The tree may have changed shape: find the place again.
            link = &base->peers.rb_node;
            parent = nullptr;
            while (*link) {
                inet_peer *q = rb_entry(*link, inet_peer, node);
                // No test for equality: the first walk found no match under this same lock, and
                // the sweep only removes.
                parent = *link;
                link = key_cmp(addr, l3mdev, q) < 0 ? &(*link)->rb_left : &(*link)->rb_right;
            }
        }
        p = (inet_peer *)kzalloc(sizeof *p, GFP_ATOMIC);
        if (p) {
            p->addr = addr;
            p->l3mdev = l3mdev;
            p->refcnt = 1;
            p->dtime = now;
            // Far enough back that the first limiter check finds a full bucket.
            p->rate_last = now - 60 * HZ;
            p->rid = 0;
            rb_link_node(&p->node, parent, link);
            rb_insert_color(&p->node, &base->peers);
            base->total++;
        }
    }
    spin_unlock(&base->lock);
    return p;
}

void inet_putpeer(inet_peer *p)
{
    if (!p)
        return;
    // Stamped before the count drops, so a record reaching zero already carries the start of its
    // idle time for peer_gc.
    p->dtime = inet_peer_clock();
    __atomic_sub_fetch(&p->refcnt, 1, __ATOMIC_RELEASE);
}

void inetpeer_invalidate_tree(inet_peer_base *base)
{
    spin_lock(&base->lock);
    // Postorder reaches children before their parent, so nodes are freed without rebalancing. The
    // refcnt is not consulted: pointers from earlier lookups end here.
    rb_node *n = rb_first_postorder(&base->peers);
    while (n) {
        rb_node *next = rb_next_postorder(n);
        kfree(rb_entry(n, inet_peer, node));
        n = next;
    }
    base->peers = RB_ROOT;
    base->total = 0;
    spin_unlock(&base->lock);
}

bool inet_peer_xrlim_allow(inet_peer *peer, int timeout)
{
    constexpr int kBurstFactor = 6;
    if (!peer)
        return true;
    unsigned long now = inet_peer_clock();
    // Tokens are elapsed jiffies. With a timeout of HZ, a full bucket of 6 * HZ passes six calls
    // at once, then one a second.
    unsigned long token = peer->rate_tokens + (now - peer->rate_last);
    peer->rate_last = now;
    if (token > (unsigned long)(kBurstFactor * timeout))
        token = (unsigned long)(kBurstFactor * timeout);
    bool ok = false;
    if (token >= (unsigned long)timeout) {
        token -= (unsigned long)timeout;
        ok = true;
    }
    peer->rate_tokens = (u32)token;
    return ok;
}

ip_rt_redirect_params ip_rt_redirect = {2, 9, 2048};
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;

bool ip_rt_redirect_allow(inet_peer *peer, unsigned long now, bool *just_silenced)
{
    *just_silenced = false;
    // A quiet spell resets the back-off.
    if (time_after(now, peer->rate_last + (unsigned long)ip_rt_redirect.redirect_silence)) {
        peer->rate_tokens = 0;
        peer->n_redirects = 0;
    }
    if (peer->n_redirects >= (u32)ip_rt_redirect.redirect_number) {
        // A refused attempt also restarts the quiet spell, so a source that keeps triggering
        // redirects stays silenced.
        peer->rate_last = now;
        return false;
    }
    // The first goes out at once; after 1, 2 or 3 sent, the wait must exceed 2, 4 or 8 times
    // redirect_load.
    if (peer->n_redirects == 0 ||
        time_after(now, peer->rate_last + ((unsigned long)ip_rt_redirect.redirect_load << peer->n_redirects))) {
        peer->rate_last = now;
        peer->n_redirects++;
        *just_silenced = peer->n_redirects == (u32)ip_rt_redirect.redirect_number;
        return true;
    }
    return false;
}

bool ip_rt_error_allow(inet_peer *peer, unsigned long now)
{
    // A new record, backdated 60 s, is capped to 5 * HZ here and so allows five answers in a row.
    unsigned long tokens = peer->rate_tokens + (now - peer->rate_last);
    if (tokens > (unsigned long)ip_rt_error_burst)
        tokens = (unsigned long)ip_rt_error_burst;
    peer->rate_last = now;
    bool send = false;
    if (tokens >= (unsigned long)ip_rt_error_cost) {
        tokens -= (unsigned long)ip_rt_error_cost;
        send = true;
    }
    peer->rate_tokens = (u32)tokens;
    return send;
}
