// The connection tables: the four-tuple hash, table sizing, the
// local-port walk of connect, the bind buckets' reuse states, the bind
// table, and the lock-free established, time-wait and listener tables.
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/list_nulls.h>
#include <kavro/mm_cpu.h>
#include <kavro/gfp.h>
#include <kavro/net.h>
#include <kavro/net/inet_hashtables.h>
#include <kavro/net/tcp.h>
#include <kavro/random.h>
#include <kavro/rcupdate.h>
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

unsigned long inet_ehash_locks_size(unsigned int ncpus, unsigned long buckets)
{
    // Two cache lines of locks per processor.
    unsigned long per_cpu = 2 * 64 / sizeof(spinlock_t);
    unsigned long n = 1;
    while (n < (unsigned long)(ncpus ? ncpus : 1) * per_cpu)
        n <<= 1;
    return n < buckets ? n : buckets;
}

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
// Locks of the tables. Every table is reached from the receive softirq, so
// process context holds a chain's lock with bottom halves off.

namespace {

void lock_bh(spinlock_t *l)
{
    local_bh_disable();
    spin_lock(l);
}
void unlock_bh(spinlock_t *l)
{
    spin_unlock(l);
    local_bh_enable();
}

// A reference only while the count has not dropped to zero: a socket
// whose last reference is gone is on its way out, even if a reader still
// sees it in a chain.
bool refcount_inc_not_zero(int *r)
{
    int v = __atomic_load_n(r, __ATOMIC_RELAXED);
    do {
        if (!v)
            return false;
    } while (!__atomic_compare_exchange_n(r, &v, v + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    return true;
}

// The tables a start-up sizing replaced. A writer may still be spinning
// on one of their locks (it finds the table changed once it has the lock,
// and goes to the new one), so they are never freed; sizing happens once
// at start-up, and again only in tests.
struct retired_table {
    retired_table *next;
    void *mem[3];
};
retired_table *retired;

void retire(void *a, void *b = nullptr, void *c = nullptr)
{
    retired_table *r = (retired_table *)kzalloc(sizeof *r, GFP_KERNEL);
    if (!r)
        return; // kept by nobody: the memory stays allocated all the same
    r->mem[0] = a;
    r->mem[1] = b;
    r->mem[2] = c;
    r->next = retired;
    retired = r;
}

} // namespace

// ---------------------------------------------------------------------------
// The bind table.

namespace {

struct bhash_bucket {
    spinlock_t lock;
    hlist_head chain;
};
struct bhash_table {
    unsigned long size; // a power of two
    bhash_bucket *b;
};

bhash_bucket bhash_boot[INET_BHASH_SIZE];
bhash_table bhash_boot_table = {INET_BHASH_SIZE, bhash_boot};
bhash_table *bhash_tbl = &bhash_boot_table;

unsigned int bhash_slot(const net *n, unsigned short port, unsigned long size)
{
    return (port + (n ? n->id * 0x9e37u : 0)) & (unsigned int)(size - 1);
}

// Holds the lock of the bucket of (n, port) in the table in use.
class bhash_guard {
public:
    bhash_guard(const net *n, unsigned short port)
    {
        for (;;) {
            bhash_table *t = __atomic_load_n(&bhash_tbl, __ATOMIC_ACQUIRE);
            b_ = &t->b[bhash_slot(n, port, t->size)];
            lock_bh(&b_->lock);
            if (t == __atomic_load_n(&bhash_tbl, __ATOMIC_ACQUIRE))
                return;
            unlock_bh(&b_->lock);
        }
    }
    ~bhash_guard() { unlock_bh(&b_->lock); }
    bhash_bucket *bucket() const { return b_; }
    bhash_guard(const bhash_guard &) = delete;
    bhash_guard &operator=(const bhash_guard &) = delete;

private:
    bhash_bucket *b_;
};

inet_bind_bucket *bucket_find(bhash_bucket *b, const net *n, unsigned short port)
{
    inet_bind_bucket *tb;
    hlist_for_each_entry(tb, &b->chain, node)
    {
        if (tb->ib_net == n && tb->port == port)
            return tb;
    }
    return nullptr;
}

inet_bind_bucket *bucket_create(bhash_bucket *b, net *n, unsigned short port)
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
    hlist_add_head(&tb->node, &b->chain);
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
        for (u32 i = 0; i < span; i++) {
            unsigned short port = (unsigned short)(range->low + (int)((range->start + i) % span));
            if (range->reserved && range->reserved(n, port))
                continue;
            bhash_guard g(n, port);
            if (bucket_find(g.bucket(), n, port))
                continue;
            inet_bind_bucket *tb = bucket_create(g.bucket(), n, port);
            if (!tb)
                return -ENOMEM;
            return bind_take(sk, tb, &me);
        }
        return -EADDRNOTAVAIL;
    }
    bhash_guard g(n, snum);
    inet_bind_bucket *tb = bucket_find(g.bucket(), n, snum);
    if (tb && inet_csk(sk)->icsk_bind_hash == tb)
        return 0;
    bool fresh = !tb;
    if (!tb && !(tb = bucket_create(g.bucket(), n, snum)))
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
    inet_bind_bucket *tb = (inet_bind_bucket *)inet_csk(sk)->icsk_bind_hash;
    // The bucket of a socket's own port stays while the socket holds it.
    net *n = tb ? tb->ib_net : sock_net(sk);
    unsigned short port = tb ? tb->port : inet_sk(sk)->inet_num;
    bhash_guard g(n, port);
    if (!tb) {
        tb = bucket_find(g.bucket(), n, port);
        bool fresh = !tb;
        if (!tb && !(tb = bucket_create(g.bucket(), n, port)))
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
    bhash_guard g(sock_net(sk), port);
    inet_bind_bucket *tb = bucket_find(g.bucket(), sock_net(sk), port);
    if (!tb) {
        tb = bucket_create(g.bucket(), sock_net(sk), port);
        if (!tb)
            return -ENOMEM;
    }
    tb->owners++;
    bucket_join(tb, sk);
    return 0;
}

bool inet_bind_port_taken_by_bind(net *n, unsigned short port, bool *exists)
{
    bhash_guard g(n, port);
    inet_bind_bucket *tb = bucket_find(g.bucket(), n, port);
    *exists = tb != nullptr;
    return tb && !connect_only(tb);
}

void inet_put_port(struct sock *sk)
{
    inet_bind_bucket *tb = (inet_bind_bucket *)inet_csk(sk)->icsk_bind_hash;
    if (!tb)
        return;
    bhash_guard g(tb->ib_net, tb->port);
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
    inet_bind_bucket *tb = (inet_bind_bucket *)inet_csk(sk)->icsk_bind_hash;
    if (!tb || tw->tw_tb)
        return;
    bhash_guard g(tb->ib_net, tb->port);
    tb->owners++;
    list_add_tail(&tw->tw_bind_node, &tb->tw_list);
    tw->tw_tb = tb;
}

void inet_twsk_bind_put(tcp_timewait_sock *tw)
{
    inet_bind_bucket *tb = (inet_bind_bucket *)tw->tw_tb;
    if (!tb)
        return;
    bhash_guard g(tb->ib_net, tb->port);
    list_del_init(&tw->tw_bind_node);
    tw->tw_tb = nullptr;
    bucket_put(tb);
}

void __inet_inherit_port(const struct sock *listener, struct sock *child)
{
    inet_bind_bucket *tb = (inet_bind_bucket *)inet_csk(listener)->icsk_bind_hash;
    if (!tb || inet_csk(child)->icsk_bind_hash)
        return;
    bhash_guard g(tb->ib_net, tb->port);
    tb->owners++;
    bucket_join(tb, child);
}

int inet_bind_owners(net *n, unsigned short port)
{
    bhash_guard g(n, port);
    inet_bind_bucket *tb = bucket_find(g.bucket(), n, port);
    return tb ? tb->owners : -1;
}

// ---------------------------------------------------------------------------
// The established and time-wait chains, the listener table and their
// sizing.

namespace {

struct ehash_table {
    unsigned long mask;       // chains - 1
    unsigned long locks_mask; // locks - 1
    hlist_nulls_head *chains;    // full sockets
    hlist_nulls_head *tw_chains; // time-wait sockets: the same slots and locks
    spinlock_t *locks;
};

struct lhash_bucket {
    spinlock_t lock;
    u32 count;
    hlist_nulls_head head;
};
struct lhash_table {
    unsigned long mask;
    lhash_bucket *b;
};

// Until the start-up sizes them from the memory (and in tests that never
// do): fixed tables, their chains' end markers set on first use.
#define EHASH_BOOT 1024
#define LHASH_BOOT 32
hlist_nulls_head ehash_boot_chains[EHASH_BOOT];
hlist_nulls_head ehash_boot_tw[EHASH_BOOT];
spinlock_t ehash_boot_locks[EHASH_BOOT];
ehash_table ehash_boot;
lhash_bucket lhash_boot_b[LHASH_BOOT];
lhash_table lhash_boot;

ehash_table *ehash_tbl;
lhash_table *lhash_tbl;
int boot_state; // 0 not set up, 1 being set up, 2 ready
spinlock_t sizing_lock;

void (*walk_hook)(struct sock *sk);
unsigned long restarts;

void boot_tables()
{
    int want = 0;
    if (__atomic_compare_exchange_n(&boot_state, &want, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        for (unsigned long i = 0; i < EHASH_BOOT; i++) {
            INIT_HLIST_NULLS_HEAD(&ehash_boot_chains[i], i);
            INIT_HLIST_NULLS_HEAD(&ehash_boot_tw[i], i);
        }
        ehash_boot.mask = EHASH_BOOT - 1;
        ehash_boot.locks_mask = inet_ehash_locks_size(nr_cpu_ids, EHASH_BOOT) - 1;
        ehash_boot.chains = ehash_boot_chains;
        ehash_boot.tw_chains = ehash_boot_tw;
        ehash_boot.locks = ehash_boot_locks;
        for (unsigned long i = 0; i < LHASH_BOOT; i++)
            INIT_HLIST_NULLS_HEAD(&lhash_boot_b[i].head, i);
        lhash_boot.mask = LHASH_BOOT - 1;
        lhash_boot.b = lhash_boot_b;
        __atomic_store_n(&ehash_tbl, &ehash_boot, __ATOMIC_RELEASE);
        __atomic_store_n(&lhash_tbl, &lhash_boot, __ATOMIC_RELEASE);
        __atomic_store_n(&boot_state, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&boot_state, __ATOMIC_ACQUIRE) != 2)
        cpu_relax();
}

ehash_table *ehash_cur()
{
    ehash_table *t = __atomic_load_n(&ehash_tbl, __ATOMIC_ACQUIRE);
    if (t)
        return t;
    boot_tables();
    return __atomic_load_n(&ehash_tbl, __ATOMIC_ACQUIRE);
}

lhash_table *lhash_cur()
{
    lhash_table *t = __atomic_load_n(&lhash_tbl, __ATOMIC_ACQUIRE);
    if (t)
        return t;
    boot_tables();
    return __atomic_load_n(&lhash_tbl, __ATOMIC_ACQUIRE);
}

// Holds the lock of the slot of `hash` in the established table in use;
// slot() is where the hash goes in it.
class ehash_guard {
public:
    explicit ehash_guard(u32 hash)
    {
        for (;;) {
            t_ = ehash_cur();
            slot_ = hash & t_->mask;
            l_ = &t_->locks[slot_ & t_->locks_mask];
            lock_bh(l_);
            if (t_ == __atomic_load_n(&ehash_tbl, __ATOMIC_ACQUIRE))
                return;
            unlock_bh(l_);
        }
    }
    ~ehash_guard() { unlock_bh(l_); }
    ehash_table *table() const { return t_; }
    unsigned long slot() const { return slot_; }
    ehash_guard(const ehash_guard &) = delete;
    ehash_guard &operator=(const ehash_guard &) = delete;

private:
    ehash_table *t_;
    unsigned long slot_;
    spinlock_t *l_;
};

u32 lhash_hash(const net *n, u32 addr, unsigned short port)
{
    u32 h = (addr ^ (n ? n->id * 0x9e3779b9u : 0)) * 0x61c88647u;
    return (h ^ (h >> 16)) ^ port;
}

class lhash_guard {
public:
    explicit lhash_guard(u32 hash)
    {
        for (;;) {
            lhash_table *t = lhash_cur();
            slot_ = hash & t->mask;
            b_ = &t->b[slot_];
            lock_bh(&b_->lock);
            if (t == __atomic_load_n(&lhash_tbl, __ATOMIC_ACQUIRE))
                return;
            unlock_bh(&b_->lock);
        }
    }
    ~lhash_guard() { unlock_bh(&b_->lock); }
    lhash_bucket *bucket() const { return b_; }
    unsigned long slot() const { return slot_; }
    lhash_guard(const lhash_guard &) = delete;
    lhash_guard &operator=(const lhash_guard &) = delete;

private:
    lhash_bucket *b_;
    unsigned long slot_;
};

struct sock *sk_of(tcp_sock *tp) { return &tp->inet_conn.icsk_inet.sk; }

u32 sk_ehash(const struct sock *sk)
{
    const inet_sock *inet = inet_sk(sk);
    return inet_ehashfn(sk->sk_net, inet->inet_saddr, inet->inet_sport, inet->inet_daddr, inet->inet_dport);
}

// A segment from saddr:sport to daddr:dport belongs to sk.
// A socket bound to a device takes only what came in on it.
bool dev_match(int bound, int dif) { return !bound || !dif || bound == dif; }

bool est_match(const struct sock *sk, const net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    const inet_sock *inet = inet_sk(sk);
    return sk->sk_net == n && inet->inet_daddr == saddr && inet->inet_dport == sport && inet->inet_sport == dport &&
           (inet->inet_saddr == daddr || !inet->inet_saddr) && dev_match(sk->sk_bound_dev_if, dif);
}

bool tw_match(const tcp_timewait_sock *tw, const net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    return tw->tw_net == n && tw->tw_daddr == saddr && tw->tw_dport == sport && tw->tw_sport == dport &&
           tw->tw_saddr == daddr && dev_match(tw->tw_bound_dev_if, dif);
}

// Takes the locks of every slot in order (the sizing's view of a table).
void ehash_lock_all(ehash_table *t)
{
    local_bh_disable();
    for (unsigned long i = 0; i <= t->locks_mask; i++)
        spin_lock(&t->locks[i]);
}
void ehash_unlock_all(ehash_table *t)
{
    for (unsigned long i = t->locks_mask + 1; i-- > 0;)
        spin_unlock(&t->locks[i]);
    local_bh_enable();
}

bool ehash_empty(const ehash_table *t)
{
    for (unsigned long i = 0; i <= t->mask; i++)
        if (!hlist_nulls_empty(&t->chains[i]) || !hlist_nulls_empty(&t->tw_chains[i]))
            return false;
    return true;
}

} // namespace

int inet_ehash_locks_alloc(spinlock_t **locks, unsigned long *nlocks, unsigned long buckets)
{
    unsigned long n = inet_ehash_locks_size(nr_cpu_ids, buckets);
    spinlock_t *l = (spinlock_t *)kmalloc(sizeof(spinlock_t) * n, GFP_KERNEL);
    if (!l)
        return -ENOMEM;
    for (unsigned long i = 0; i < n; i++)
        spin_lock_init(&l[i]);
    *locks = l;
    *nlocks = n;
    return 0;
}

namespace {

int ehash_resize(unsigned long size)
{
    ehash_table *old = ehash_cur();
    if (size == old->mask + 1)
        return 0;
    ehash_table *t = (ehash_table *)kzalloc(sizeof *t, GFP_KERNEL);
    hlist_nulls_head *c = (hlist_nulls_head *)kmalloc(sizeof(hlist_nulls_head) * size, GFP_KERNEL);
    hlist_nulls_head *w = (hlist_nulls_head *)kmalloc(sizeof(hlist_nulls_head) * size, GFP_KERNEL);
    if (!t || !c || !w) {
        kfree(t);
        kfree(c);
        kfree(w);
        return -ENOMEM;
    }
    unsigned long nlocks;
    if (inet_ehash_locks_alloc(&t->locks, &nlocks, size))
        panic("TCP: failed to alloc ehash_locks");
    for (unsigned long i = 0; i < size; i++) {
        INIT_HLIST_NULLS_HEAD(&c[i], i);
        INIT_HLIST_NULLS_HEAD(&w[i], i);
    }
    t->mask = size - 1;
    t->locks_mask = nlocks - 1;
    t->chains = c;
    t->tw_chains = w;
    // Nothing is moved: only a table without connections is replaced.
    ehash_lock_all(old);
    if (!ehash_empty(old)) {
        ehash_unlock_all(old);
        kfree(t->locks);
        kfree(t);
        kfree(c);
        kfree(w);
        return -EBUSY;
    }
    __atomic_store_n(&ehash_tbl, t, __ATOMIC_RELEASE);
    ehash_unlock_all(old);
    if (old != &ehash_boot)
    {
        retire(old, old->chains, old->tw_chains);
        retire(old->locks);
    }
    return 0;
}

void bhash_resize(unsigned long size)
{
    bhash_table *old = __atomic_load_n(&bhash_tbl, __ATOMIC_ACQUIRE);
    if (size == old->size)
        return;
    bhash_table *t = (bhash_table *)kzalloc(sizeof *t, GFP_KERNEL);
    bhash_bucket *b = (bhash_bucket *)kzalloc(sizeof(bhash_bucket) * size, GFP_KERNEL);
    if (!t || !b) {
        kfree(t);
        kfree(b);
        return;
    }
    for (unsigned long i = 0; i < size; i++)
        spin_lock_init(&b[i].lock);
    t->size = size;
    t->b = b;
    local_bh_disable();
    for (unsigned long i = 0; i < old->size; i++)
        spin_lock(&old->b[i].lock);
    bool empty = true;
    for (unsigned long i = 0; i < old->size && empty; i++)
        empty = hlist_empty(&old->b[i].chain);
    if (empty)
        __atomic_store_n(&bhash_tbl, t, __ATOMIC_RELEASE);
    for (unsigned long i = old->size; i-- > 0;)
        spin_unlock(&old->b[i].lock);
    local_bh_enable();
    if (!empty) {
        // Ports are bound already: the table keeps its size.
        kfree(t);
        kfree(b);
    } else if (old != &bhash_boot_table) {
        retire(old, old->b);
    }
}

void lhash_resize(unsigned long size)
{
    lhash_table *old = lhash_cur();
    if (size == old->mask + 1)
        return;
    lhash_table *t = (lhash_table *)kzalloc(sizeof *t, GFP_KERNEL);
    lhash_bucket *b = (lhash_bucket *)kzalloc(sizeof(lhash_bucket) * size, GFP_KERNEL);
    if (!t || !b) {
        kfree(t);
        kfree(b);
        return;
    }
    for (unsigned long i = 0; i < size; i++) {
        spin_lock_init(&b[i].lock);
        INIT_HLIST_NULLS_HEAD(&b[i].head, i);
    }
    t->mask = size - 1;
    t->b = b;
    local_bh_disable();
    for (unsigned long i = 0; i <= old->mask; i++)
        spin_lock(&old->b[i].lock);
    bool empty = true;
    for (unsigned long i = 0; i <= old->mask && empty; i++)
        empty = !old->b[i].count;
    if (empty)
        __atomic_store_n(&lhash_tbl, t, __ATOMIC_RELEASE);
    for (unsigned long i = old->mask + 1; i-- > 0;)
        spin_unlock(&old->b[i].lock);
    local_bh_enable();
    if (!empty) {
        kfree(t);
        kfree(b);
    } else if (old != &lhash_boot) {
        retire(old, old->b);
    }
}

} // namespace

int inet_hashinfo_init(unsigned long long mem_bytes)
{
    if (!mem_bytes)
        return 0;
    spin_guard g(&sizing_lock);
    unsigned long ehash = inet_ehash_size(mem_bytes);
    int err = ehash_resize(ehash);
    if (err)
        return err;
    bhash_resize(inet_bhash_size(ehash));
    lhash_resize(inet_lhash2_size(mem_bytes));
    return 0;
}

unsigned long inet_ehash_buckets(void) { return ehash_cur()->mask + 1; }
unsigned long inet_ehash_locks_count(void) { return ehash_cur()->locks_mask + 1; }
unsigned long inet_bhash_buckets(void) { return __atomic_load_n(&bhash_tbl, __ATOMIC_ACQUIRE)->size; }
unsigned long inet_lhash2_buckets(void) { return lhash_cur()->mask + 1; }

void inet_ehash_set_walk_hook(void (*hook)(struct sock *sk)) { walk_hook = hook; }
unsigned long inet_ehash_restarts(void) { return __atomic_load_n(&restarts, __ATOMIC_RELAXED); }

// ---------------------------------------------------------------------------
// Established sockets.

void inet_ehash_nolisten(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    // Readers find it without a lock from now on: its memory must outlive
    // the last reference by a grace period.
    sk->sk_rcu_free = true;
    ehash_guard g(sk_ehash(sk));
    if (tp->ehashed)
        return;
    tp->ehash_slot = (u32)g.slot();
    hlist_nulls_add_head_rcu(&tp->ehash_node, &g.table()->chains[g.slot()]);
    __atomic_store_n(&tp->ehashed, 1, __ATOMIC_RELEASE);
}

bool inet_ehash_remove(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!__atomic_load_n(&tp->ehashed, __ATOMIC_ACQUIRE))
        return false;
    ehash_guard g(tp->ehash_slot);
    if (!tp->ehashed)
        return false;
    hlist_nulls_del_init_rcu(&tp->ehash_node);
    __atomic_store_n(&tp->ehashed, 0, __ATOMIC_RELEASE);
    return true;
}

namespace {

// A lookup's walk of the chain of `slot`: a match gets a reference only
// while its count is not zero, and its keys are compared again once it
// has one (it may have been moved and given other keys meanwhile); a walk
// that ended on another chain's marker was moved off its chain and may
// have missed entries of this one, so it goes again.
template <class T, class Entry, class Match, class Ref, class Put>
T *nulls_lookup(hlist_nulls_head *chain, unsigned long slot, Entry entry, Match match, Ref ref, Put put)
{
begin:
    hlist_nulls_node *node;
    for (node = hlist_nulls_first_rcu(chain); !is_a_nulls(node); node = hlist_nulls_next_rcu(node)) {
        T *e = entry(node);
        if (!match(e))
            continue;
        if (!refcount_inc_not_zero(ref(e)))
            return nullptr; // closing: nothing for the segment
        if (!match(e)) {
            put(e);
            goto begin;
        }
        return e;
    }
    if (get_nulls_value(node) != slot) {
        __atomic_add_fetch(&restarts, 1, __ATOMIC_RELAXED);
        goto begin;
    }
    return nullptr;
}

} // namespace

struct sock *__inet_lookup_established(net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    u32 hash = inet_ehashfn(n, daddr, dport, saddr, sport);
    rcu_read_lock();
    ehash_table *t = ehash_cur();
    unsigned long slot = hash & t->mask;
    struct sock *found = nulls_lookup<struct sock>(
        &t->chains[slot], slot, [](hlist_nulls_node *p) { return sk_of(hlist_nulls_entry(p, tcp_sock, ehash_node)); },
        [&](struct sock *sk) {
            if (walk_hook)
                walk_hook(sk);
            return est_match(sk, n, saddr, sport, daddr, dport, dif);
        },
        [](struct sock *sk) { return &sk->sk_refcnt; }, [](struct sock *sk) { sock_put(sk); });
    rcu_read_unlock();
    return found;
}

int inet_ehash_insert_unique(struct sock *sk, bool (*tw_ok)(const tcp_timewait_sock *tw, void *ctx), void *ctx,
                             tcp_timewait_sock **twp)
{
    tcp_sock *tp = tcp_sk(sk);
    const inet_sock *inet = inet_sk(sk);
    const net *n = sk->sk_net;
    *twp = nullptr;
    sk->sk_rcu_free = true;
    ehash_guard g(sk_ehash(sk));
    if (tp->ehashed)
        return 0;
    hlist_nulls_node *node;
    tcp_sock *e;
    hlist_nulls_for_each_entry(e, node, &g.table()->chains[g.slot()], ehash_node)
    {
        if (est_match(sk_of(e), n, inet->inet_daddr, inet->inet_dport, inet->inet_saddr, inet->inet_sport,
                      sk->sk_bound_dev_if))
            return -EADDRNOTAVAIL;
    }
    tcp_timewait_sock *tw;
    hlist_nulls_for_each_entry(tw, node, &g.table()->tw_chains[g.slot()], tw_node)
    {
        if (!tw_match(tw, n, inet->inet_daddr, inet->inet_dport, inet->inet_saddr, inet->inet_sport,
                      sk->sk_bound_dev_if))
            continue;
        if (!tw_ok || !tw_ok(tw, ctx) || !refcount_inc_not_zero(&tw->tw_refcnt))
            return -EADDRNOTAVAIL;
        *twp = tw;
        break;
    }
    tp->ehash_slot = (u32)g.slot();
    hlist_nulls_add_head_rcu(&tp->ehash_node, &g.table()->chains[g.slot()]);
    __atomic_store_n(&tp->ehashed, 1, __ATOMIC_RELEASE);
    return 0;
}

// ---------------------------------------------------------------------------
// Time-wait sockets.

void inet_twsk_hash(tcp_timewait_sock *tw)
{
    ehash_guard g(inet_ehashfn(tw->tw_net, tw->tw_saddr, tw->tw_sport, tw->tw_daddr, tw->tw_dport));
    if (!hlist_nulls_unhashed(&tw->tw_node))
        return;
    tw->tw_slot = (u32)g.slot();
    hlist_nulls_add_head_rcu(&tw->tw_node, &g.table()->tw_chains[g.slot()]);
}

void inet_twsk_hashdance(struct sock *sk, tcp_timewait_sock *tw)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 hash = inet_ehashfn(tw->tw_net, tw->tw_saddr, tw->tw_sport, tw->tw_daddr, tw->tw_dport);
    bool moved = false;
    {
        ehash_guard g(hash);
        tw->tw_slot = (u32)g.slot();
        // First in, then the full socket out: a reader that misses the
        // one finds the other.
        hlist_nulls_add_head_rcu(&tw->tw_node, &g.table()->tw_chains[g.slot()]);
        if (tp->ehashed && tp->ehash_slot == g.slot()) {
            hlist_nulls_del_init_rcu(&tp->ehash_node);
            __atomic_store_n(&tp->ehashed, 0, __ATOMIC_RELEASE);
            moved = true;
        }
    }
    if (!moved)
        inet_ehash_remove(sk); // hashed under other keys, or not at all
}

void inet_twsk_unhash(tcp_timewait_sock *tw)
{
    if (hlist_nulls_unhashed(&tw->tw_node))
        return;
    ehash_guard g(tw->tw_slot);
    hlist_nulls_del_init_rcu(&tw->tw_node);
}

tcp_timewait_sock *inet_lookup_timewait(net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    u32 hash = inet_ehashfn(n, daddr, dport, saddr, sport);
    rcu_read_lock();
    ehash_table *t = ehash_cur();
    unsigned long slot = hash & t->mask;
    tcp_timewait_sock *found = nulls_lookup<tcp_timewait_sock>(
        &t->tw_chains[slot], slot, [](hlist_nulls_node *p) { return hlist_nulls_entry(p, tcp_timewait_sock, tw_node); },
        [&](tcp_timewait_sock *tw) { return tw_match(tw, n, saddr, sport, daddr, dport, dif); },
        [](tcp_timewait_sock *tw) { return &tw->tw_refcnt; }, [](tcp_timewait_sock *tw) { inet_twsk_put(tw); });
    rcu_read_unlock();
    return found;
}

// ---------------------------------------------------------------------------
// Listeners.

void __inet_hash(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    const inet_sock *inet = inet_sk(sk);
    sk->sk_rcu_free = true;
    lhash_guard g(lhash_hash(sk->sk_net, inet->inet_rcv_saddr, be16_to_cpu(inet->inet_sport)));
    if (tp->lhashed)
        return;
    tp->lhash_slot = (u32)g.slot();
    // At the end: the members of a reuse-port group keep the order in
    // which they started listening.
    hlist_nulls_add_tail_rcu(&tp->lhash_node, &g.bucket()->head);
    g.bucket()->count++;
    __atomic_store_n(&tp->lhashed, 1, __ATOMIC_RELEASE);
}

bool inet_lhash_remove(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!__atomic_load_n(&tp->lhashed, __ATOMIC_ACQUIRE))
        return false;
    lhash_guard g(tp->lhash_slot);
    if (!tp->lhashed)
        return false;
    hlist_nulls_del_init_rcu(&tp->lhash_node);
    g.bucket()->count--;
    __atomic_store_n(&tp->lhashed, 0, __ATOMIC_RELEASE);
    return true;
}

namespace {

// Listeners of one reuse-port group: the same name space, port, address
// and device, all asking for port reuse (bind let in one user's only).
bool same_reuseport_group(const struct sock *a, const struct sock *b)
{
    const inet_sock *x = inet_sk(a), *y = inet_sk(b);
    return a->sk_net == b->sk_net && x->inet_sport == y->inet_sport && x->inet_rcv_saddr == y->inet_rcv_saddr &&
           a->sk_bound_dev_if == b->sk_bound_dev_if && sock_flag(a, SOCK_REUSEPORT) && sock_flag(b, SOCK_REUSEPORT);
}

// The score of listener sk for a segment to addr:port (network order)
// that came in on dif, or -1 when it does not take it.
int listener_score(struct sock *sk, const net *n, u32 addr, u16 port, int dif)
{
    const inet_sock *inet = inet_sk(sk);
    if (sk->sk_net != n || inet->inet_sport != port || inet->inet_rcv_saddr != addr)
        return -1;
    int score;
    if (!sk->sk_bound_dev_if)
        score = 1;
    else if (sk->sk_bound_dev_if == dif)
        score = 2;
    else
        return -1;
    if (sk->sk_family == 2)
        score++;
    if (__atomic_load_n(&tcp_sk(sk)->incoming_cpu, __ATOMIC_RELAXED) == (int)smp_processor_id())
        score++;
    return score;
}

// The member of best's reuse-port group in bucket b that the four-tuple's
// hash selects; nullptr when the group changed under the walk.
struct sock *reuseport_pick(lhash_bucket *b, struct sock *best, u32 hash)
{
    unsigned int count = 0;
    tcp_sock *tp;
    hlist_nulls_node *node;
    hlist_nulls_for_each_entry_rcu(tp, node, &b->head, lhash_node)
    {
        if (same_reuseport_group(sk_of(tp), best))
            count++;
    }
    if (!count)
        return nullptr;
    unsigned int pick = inet_reuseport_select(hash, count);
    hlist_nulls_for_each_entry_rcu(tp, node, &b->head, lhash_node)
    {
        if (same_reuseport_group(sk_of(tp), best) && pick-- == 0)
            return sk_of(tp);
    }
    return nullptr;
}

// The best listener of the bucket of (addr, port).
struct sock *lhash_lookup(lhash_table *t, net *n, u32 addr, u16 port, int dif, u32 hash4)
{
    unsigned long slot = lhash_hash(n, addr, be16_to_cpu(port)) & t->mask;
    lhash_bucket *b = &t->b[slot];
begin:
    struct sock *best = nullptr;
    int best_score = 0;
    tcp_sock *tp;
    hlist_nulls_node *node;
    hlist_nulls_for_each_entry_rcu(tp, node, &b->head, lhash_node)
    {
        struct sock *sk = sk_of(tp);
        int score = listener_score(sk, n, addr, port, dif);
        if (score <= best_score)
            continue;
        best = sk;
        best_score = score;
        if (sock_flag(sk, SOCK_REUSEPORT)) {
            struct sock *r = reuseport_pick(b, sk, hash4);
            return r ? r : sk;
        }
    }
    if (get_nulls_value(node) != slot)
        goto begin;
    return best;
}

} // namespace

// The listener for a segment from saddr:sport to daddr:dport that came in
// on dif: the bucket of the address is searched before the one of any
// address; a listener bound to no device scores 1, to the incoming one 2
// (others do not match), +1 for the IPv4 family, +1 when the listener's
// last segment came in on this processor; only a higher score
// replaces the best. When the best is in a reuse-port group, the group's
// member for the four-tuple's hash takes the connection, so that the
// connections spread over the group.
struct sock *__inet_lookup_listener(net *n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    u32 hash4 = inet_ehashfn(n, daddr, dport, saddr, sport);
    struct sock *res = nullptr;
    rcu_read_lock();
    // A listener whose count reached zero is leaving the table: look again.
    for (int tries = 0; tries < 4 && !res; tries++) {
        lhash_table *t = lhash_cur();
        res = lhash_lookup(t, n, daddr, dport, dif, hash4);
        if (!res && daddr)
            res = lhash_lookup(t, n, 0, dport, dif, hash4);
        if (!res)
            break;
        if (!refcount_inc_not_zero(&res->sk_refcnt))
            res = nullptr;
    }
    rcu_read_unlock();
    return res;
}

// ---------------------------------------------------------------------------
// Walkers.

void inet_hashinfo_for_each(void (*sock_fn)(struct sock *sk, void *arg),
                            void (*tw_fn)(tcp_timewait_sock *tw, void *arg), void *arg)
{
    lhash_table *lt = lhash_cur();
    for (unsigned long i = 0; i <= lt->mask; i++) {
        lhash_bucket *b = &lt->b[i];
        if (hlist_nulls_empty(&b->head))
            continue;
        lock_bh(&b->lock);
        tcp_sock *tp;
        hlist_nulls_node *node;
        hlist_nulls_for_each_entry(tp, node, &b->head, lhash_node) sock_fn(sk_of(tp), arg);
        unlock_bh(&b->lock);
    }
    ehash_table *t = ehash_cur();
    for (int pass = 0; pass < 2; pass++) {
        hlist_nulls_head *chains = pass == 0 ? t->chains : t->tw_chains;
        for (unsigned long i = 0; i <= t->mask; i++) {
            if (hlist_nulls_empty(&chains[i]))
                continue;
            spinlock_t *l = &t->locks[i & t->locks_mask];
            lock_bh(l);
            hlist_nulls_node *node;
            if (pass == 0) {
                tcp_sock *tp;
                hlist_nulls_for_each_entry(tp, node, &chains[i], ehash_node) sock_fn(sk_of(tp), arg);
            } else {
                tcp_timewait_sock *tw;
                hlist_nulls_for_each_entry(tw, node, &chains[i], tw_node) tw_fn(tw, arg);
            }
            unlock_bh(l);
        }
    }
}

void inet_hashinfo_reset(void)
{
    ehash_table *t = ehash_cur();
    for (unsigned long i = 0; i <= t->mask; i++) {
        for (;;) {
            hlist_nulls_node *first = hlist_nulls_first_rcu(&t->tw_chains[i]);
            if (is_a_nulls(first))
                break;
            tcp_timewait_sock *tw = hlist_nulls_entry(first, tcp_timewait_sock, tw_node);
            inet_twsk_deschedule_put(tw);
            if (hlist_nulls_first_rcu(&t->tw_chains[i]) == first)
                inet_twsk_unhash(tw); // not scheduled: out all the same
        }
    }
    for (unsigned long i = 0; i <= t->mask; i++) {
        spinlock_t *l = &t->locks[i & t->locks_mask];
        lock_bh(l);
        for (;;) {
            hlist_nulls_node *first = t->chains[i].first;
            if (is_a_nulls(first))
                break;
            tcp_sock *tp = hlist_nulls_entry(first, tcp_sock, ehash_node);
            hlist_nulls_del_init_rcu(&tp->ehash_node);
            __atomic_store_n(&tp->ehashed, 0, __ATOMIC_RELEASE);
        }
        unlock_bh(l);
    }
    lhash_table *lt = lhash_cur();
    for (unsigned long i = 0; i <= lt->mask; i++) {
        lhash_bucket *b = &lt->b[i];
        lock_bh(&b->lock);
        for (;;) {
            hlist_nulls_node *first = b->head.first;
            if (is_a_nulls(first))
                break;
            tcp_sock *tp = hlist_nulls_entry(first, tcp_sock, lhash_node);
            hlist_nulls_del_init_rcu(&tp->lhash_node);
            __atomic_store_n(&tp->lhashed, 0, __ATOMIC_RELEASE);
        }
        b->count = 0;
        unlock_bh(&b->lock);
    }
}
