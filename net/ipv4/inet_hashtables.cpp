// The connection tables' rules: the four-tuple hash, table sizing, the
// local-port walk of connect, the bind buckets' reuse states and the
// bind table itself.
#include <kavro/fs.h>
#include <kavro/gfp.h>
#include <kavro/net.h>
#include <kavro/net/inet_hashtables.h>
#include <kavro/net/tcp.h>
#include <kavro/random.h>
#include <kavro/siphash.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>
#include <kavro/spinlock.h>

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

bool inet_bind_conflict(const inet_bind_owner *o, const inet_bind_owner *e)
{
    if (o->bound_dev_if && e->bound_dev_if && o->bound_dev_if != e->bound_dev_if)
        return false;
    if (o->rcv_saddr && e->rcv_saddr && o->rcv_saddr != e->rcv_saddr)
        return false;
    // Address reuse never lets a second socket in beside a listener.
    if (o->reuse && e->reuse && !e->listening)
        return false;
    // Port reuse is for the sockets of one user only.
    if (o->reuseport && e->reuseport && o->uid == e->uid)
        return false;
    return true;
}

// ---------------------------------------------------------------------------
// The bind table.

namespace {

hlist_head bhash[INET_BHASH_SIZE];
spinlock_t bhash_lock;

// The table is reached from the receive softirq (children inherit their
// listener's port), so process context takes it with bottom halves off.
struct bhash_guard {
    bhash_guard()
    {
        local_bh_disable();
        spin_lock(&bhash_lock);
    }
    ~bhash_guard()
    {
        spin_unlock(&bhash_lock);
        local_bh_enable();
    }
};

unsigned int bhash_slot(const net *n, unsigned short port)
{
    return (port + (n ? n->id * 0x9e37u : 0)) & (INET_BHASH_SIZE - 1);
}

inet_bind_bucket *bucket_find(const net *n, unsigned short port)
{
    inet_bind_bucket *tb;
    hlist_for_each_entry(tb, &bhash[bhash_slot(n, port)], node)
    {
        if (tb->ib_net == n && tb->port == port)
            return tb;
    }
    return nullptr;
}

inet_bind_bucket *bucket_create(net *n, unsigned short port)
{
    inet_bind_bucket *tb = (inet_bind_bucket *)kzalloc(sizeof *tb, GFP_ATOMIC);
    if (!tb)
        return nullptr;
    tb->ib_net = n;
    tb->port = port;
    tb->fastreuse = FASTREUSE_UNKNOWN;
    tb->fastreuseport = FASTREUSE_UNKNOWN;
    INIT_LIST_HEAD(&tb->owner_list);
    INIT_LIST_HEAD(&tb->tw_list);
    hlist_add_head(&tb->node, &bhash[bhash_slot(n, port)]);
    return tb;
}

void bucket_join(inet_bind_bucket *tb, struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    list_add_tail(&tp->bind_node, &tb->owner_list);
    inet_csk(sk)->icsk_bind_hash = tb;
    inet_sk(sk)->inet_num = tb->port;
    inet_sk(sk)->inet_sport = cpu_to_be16(tb->port);
}

// Whether sk may join tb beside its owners (sk itself excluded).
bool bucket_conflict(const inet_bind_bucket *tb, const struct sock *sk, const inet_bind_owner *me)
{
    tcp_sock *tp;
    list_for_each_entry(tp, &tb->owner_list, bind_node)
    {
        const struct sock *o = &tp->inet_conn.icsk_inet.sk;
        if (o == sk)
            continue;
        inet_bind_owner e = inet_bind_owner_of(o);
        if (inet_bind_conflict(me, &e))
            return true;
    }
    // A port in TIME_WAIT is still bound: the closed socket's flags decide.
    tcp_timewait_sock *tw;
    list_for_each_entry(tw, &tb->tw_list, tw_bind_node)
    {
        inet_bind_owner e = {};
        e.reuse = tw->tw_reuse;
        e.reuseport = tw->tw_reuseport;
        e.uid = tw->tw_uid;
        e.rcv_saddr = tw->tw_rcv_saddr;
        e.bound_dev_if = tw->tw_bound_dev_if;
        if (inet_bind_conflict(me, &e))
            return true;
    }
    return false;
}

void bucket_put(inet_bind_bucket *tb)
{
    if (--tb->owners <= 0) {
        hlist_del_init(&tb->node);
        kfree(tb);
    }
}

// A bucket made by connect's walk: no bind has ever held it.
bool connect_only(const inet_bind_bucket *tb)
{
    return tb->owners && tb->fastreuse == FASTREUSE_UNKNOWN && tb->fastreuseport == FASTREUSE_UNKNOWN;
}

int bind_take(struct sock *sk, inet_bind_bucket *tb, const inet_bind_owner *me)
{
    if (tb->owners && !inet_csk_bind_fast(tb, me) && bucket_conflict(tb, sk, me))
        return -EADDRINUSE;
    bool was_connect_only = connect_only(tb);
    inet_csk_update_fastreuse(tb, me);
    // Sockets of connect and of bind share a bucket: every later bind
    // walks the owners, and connect's walk leaves the port alone.
    if (was_connect_only)
        tb->fastreuse = tb->fastreuseport = 0;
    bucket_join(tb, sk);
    return 0;
}

} // namespace

inet_bind_owner inet_bind_owner_of(const struct sock *sk)
{
    const inet_sock *inet = inet_sk(sk);
    inet_bind_owner o = {};
    o.reuse = sock_flag(sk, SOCK_REUSEADDR) || inet->sk_reuse;
    o.reuseport = sock_flag(sk, SOCK_REUSEPORT);
    o.listening = sk->sk_state == TCP_LISTEN;
    o.uid = sk->sk_socket ? (u32)SOCK_INODE(sk->sk_socket)->i_uid : 0;
    o.rcv_saddr = inet->inet_rcv_saddr;
    o.bound_dev_if = sk->sk_bound_dev_if;
    return o;
}

int inet_csk_get_port(struct sock *sk, unsigned short snum, const inet_bind_range *range)
{
    net *n = sock_net(sk);
    inet_bind_owner me = inet_bind_owner_of(sk);
    if (!snum) {
        // A free port of the local range from the given start: one without
        // a bucket, so that nobody else's binding is touched.
        if (!range || range->high < range->low)
            return -EADDRNOTAVAIL;
        u32 span = (u32)(range->high - range->low) + 1;
        bhash_guard g;
        for (u32 i = 0; i < span; i++) {
            unsigned short port = (unsigned short)(range->low + (int)((range->start + i) % span));
            if ((range->reserved && range->reserved(n, port)) || bucket_find(n, port))
                continue;
            inet_bind_bucket *tb = bucket_create(n, port);
            if (!tb)
                return -ENOMEM;
            return bind_take(sk, tb, &me);
        }
        return -EADDRNOTAVAIL;
    }
    bhash_guard g;
    inet_bind_bucket *tb = bucket_find(n, snum);
    if (tb && inet_csk(sk)->icsk_bind_hash == tb)
        return 0;
    bool fresh = !tb;
    if (!tb && !(tb = bucket_create(n, snum)))
        return -ENOMEM;
    int err = bind_take(sk, tb, &me);
    if (err && fresh) {
        hlist_del_init(&tb->node);
        kfree(tb);
    }
    return err;
}

int inet_csk_listen_port(struct sock *sk)
{
    inet_bind_owner me = inet_bind_owner_of(sk);
    me.listening = true;
    bhash_guard g;
    inet_bind_bucket *tb = (inet_bind_bucket *)inet_csk(sk)->icsk_bind_hash;
    if (!tb) {
        unsigned short port = inet_sk(sk)->inet_num;
        tb = bucket_find(sock_net(sk), port);
        bool fresh = !tb;
        if (!tb && !(tb = bucket_create(sock_net(sk), port)))
            return -ENOMEM;
        int err = bind_take(sk, tb, &me);
        if (err && fresh) {
            hlist_del_init(&tb->node);
            kfree(tb);
        }
        if (err)
            return err;
    } else if (bucket_conflict(tb, sk, &me)) {
        return -EADDRINUSE;
    }
    // A listener among the owners ends the address-reuse fast path.
    tb->fastreuse = 0;
    if (!me.reuseport)
        tb->fastreuseport = 0;
    return 0;
}

int inet_bind_connect_port(struct sock *sk, unsigned short port)
{
    bhash_guard g;
    inet_bind_bucket *tb = bucket_find(sock_net(sk), port);
    if (!tb) {
        tb = bucket_create(sock_net(sk), port);
        if (!tb)
            return -ENOMEM;
    }
    tb->owners++;
    bucket_join(tb, sk);
    return 0;
}

bool inet_bind_port_taken_by_bind(net *n, unsigned short port, bool *exists)
{
    bhash_guard g;
    inet_bind_bucket *tb = bucket_find(n, port);
    *exists = tb != nullptr;
    return tb && !connect_only(tb);
}

void inet_put_port(struct sock *sk)
{
    bhash_guard g;
    inet_bind_bucket *tb = (inet_bind_bucket *)inet_csk(sk)->icsk_bind_hash;
    if (!tb)
        return;
    list_del_init(&tcp_sk(sk)->bind_node);
    inet_csk(sk)->icsk_bind_hash = nullptr;
    bucket_put(tb);
}

void inet_twsk_bind_hash(tcp_timewait_sock *tw, const struct sock *sk)
{
    inet_bind_owner o = inet_bind_owner_of(sk);
    tw->tw_reuse = o.reuse;
    tw->tw_reuseport = o.reuseport;
    tw->tw_uid = o.uid;
    tw->tw_rcv_saddr = o.rcv_saddr;
    tw->tw_bound_dev_if = o.bound_dev_if;
    bhash_guard g;
    inet_bind_bucket *tb = (inet_bind_bucket *)inet_csk(sk)->icsk_bind_hash;
    if (!tb || tw->tw_tb)
        return;
    tb->owners++;
    list_add_tail(&tw->tw_bind_node, &tb->tw_list);
    tw->tw_tb = tb;
}

void inet_twsk_bind_put(tcp_timewait_sock *tw)
{
    bhash_guard g;
    inet_bind_bucket *tb = (inet_bind_bucket *)tw->tw_tb;
    if (!tb)
        return;
    list_del_init(&tw->tw_bind_node);
    tw->tw_tb = nullptr;
    bucket_put(tb);
}

void __inet_inherit_port(const struct sock *listener, struct sock *child)
{
    bhash_guard g;
    inet_bind_bucket *tb = (inet_bind_bucket *)inet_csk(listener)->icsk_bind_hash;
    if (!tb || inet_csk(child)->icsk_bind_hash)
        return;
    tb->owners++;
    bucket_join(tb, child);
}

int inet_bind_owners(net *n, unsigned short port)
{
    bhash_guard g;
    inet_bind_bucket *tb = bucket_find(n, port);
    return tb ? tb->owners : -1;
}
