// The packet-filter hook core. Every hook point holds a blob of entries in
// run order; writers build a whole new blob under one mutex and publish it,
// readers walk the blob they loaded under RCU. Removal first turns the entry
// into an accept-all placeholder in place, so a reader never sees a hole.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/netfilter.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

#include <string.h>

static DEFINE_MUTEX(nf_hook_mutex);

static unsigned int accept_all(void *priv, sk_buff *skb, const nf_hook_state *state) { return NF_ACCEPT; }

// The record of every dead entry.
static const nf_hook_ops dummy_ops = {accept_all, nullptr, nullptr, NFPROTO_UNSPEC, 0, 0, 0};

static nf_hook_entries *allocate_hook_entries_size(unsigned int num)
{
    if (num == 0)
        return nullptr;
    nf_hook_entries *e = (nf_hook_entries *)kzalloc(nf_hook_entries_size(num), GFP_KERNEL);
    if (e)
        e->num_hook_entries = (u16)num;
    return e;
}

static void __nf_hook_entries_free(rcu_head *h)
{
    nf_hook_entries_rcu_head *head = container_of(h, nf_hook_entries_rcu_head, head);
    kfree(head->allocation);
}

static void nf_hook_entries_free(nf_hook_entries *e)
{
    if (!e)
        return;
    unsigned int num = e->num_hook_entries;
    nf_hook_ops **ops = nf_hook_entries_get_hook_ops(e);
    nf_hook_entries_rcu_head *head = (nf_hook_entries_rcu_head *)(void *)&ops[num];
    head->allocation = e;
    call_rcu(&head->head, __nf_hook_entries_free);
}

// A new blob with the live entries of `old` and `reg` inserted before the
// first entry of greater or equal priority.
static nf_hook_entries *nf_hook_entries_grow(const nf_hook_entries *old, const nf_hook_ops *reg)
{
    unsigned int alloc_entries = 1, old_entries = old ? old->num_hook_entries : 0;
    nf_hook_ops **orig_ops = nullptr;
    if (old) {
        orig_ops = nf_hook_entries_get_hook_ops(old);
        for (unsigned int i = 0; i < old_entries; i++)
            if (orig_ops[i] != &dummy_ops)
                alloc_entries++;
    }
    if (alloc_entries > NF_MAX_HOOKS)
        return (nf_hook_entries *)ERR_PTR(-E2BIG);

    nf_hook_entries *n = allocate_hook_entries_size(alloc_entries);
    if (!n)
        return (nf_hook_entries *)ERR_PTR(-ENOMEM);
    nf_hook_ops **new_ops = nf_hook_entries_get_hook_ops(n);

    unsigned int i = 0, nhooks = 0;
    bool inserted = false;
    while (i < old_entries) {
        if (orig_ops[i] == &dummy_ops) {
            ++i;
            continue;
        }
        if (inserted || reg->priority > orig_ops[i]->priority) {
            new_ops[nhooks] = orig_ops[i];
            n->hooks[nhooks] = old->hooks[i];
            i++;
        } else {
            new_ops[nhooks] = (nf_hook_ops *)reg;
            n->hooks[nhooks].hook = reg->hook;
            n->hooks[nhooks].priv = reg->priv;
            inserted = true;
        }
        nhooks++;
    }
    if (!inserted) {
        new_ops[nhooks] = (nf_hook_ops *)reg;
        n->hooks[nhooks].hook = reg->hook;
        n->hooks[nhooks].priv = reg->priv;
    }
    return n;
}

// The live entries of `old` in a new blob (null when none are left), or
// `old` itself when the allocation fails: its placeholders keep working.
static nf_hook_entries *__nf_hook_entries_try_shrink(nf_hook_entries *old, nf_hook_entries **pp)
{
    if (!old)
        return nullptr;
    unsigned int skip = 0, hook_entries = old->num_hook_entries;
    nf_hook_ops **orig_ops = nf_hook_entries_get_hook_ops(old);
    for (unsigned int i = 0; i < hook_entries; i++)
        if (orig_ops[i] == &dummy_ops)
            skip++;
    if (skip == 0)
        return nullptr;

    nf_hook_entries *n = nullptr;
    if (skip < hook_entries) {
        n = allocate_hook_entries_size(hook_entries - skip);
        if (!n)
            return nullptr;
        nf_hook_ops **new_ops = nf_hook_entries_get_hook_ops(n);
        for (unsigned int i = 0, j = 0; i < hook_entries; i++) {
            if (orig_ops[i] == &dummy_ops)
                continue;
            n->hooks[j] = old->hooks[i];
            new_ops[j] = orig_ops[i];
            j++;
        }
    }
    rcu_assign_pointer(*pp, n);
    return old;
}

static nf_hook_entries **nf_hook_entry_head(net *n, int pf, unsigned int hooknum, net_device *dev)
{
    netns_nf *nf = nf_net_hooks(n);
    if (!nf)
        return nullptr;
    switch (pf) {
    case NFPROTO_NETDEV:
        if (hooknum == NF_NETDEV_INGRESS && dev && nf_dev_net(dev) == n)
            return nf_dev_ingress_slot(dev);
        return nullptr;
    case NFPROTO_ARP:
        return hooknum < NF_ARP_NUMHOOKS ? &nf->hooks_arp[hooknum] : nullptr;
    case NFPROTO_BRIDGE:
        return hooknum < NF_INET_NUMHOOKS ? &nf->hooks_bridge[hooknum] : nullptr;
    case NFPROTO_IPV4:
        return hooknum < NF_INET_NUMHOOKS ? &nf->hooks_ipv4[hooknum] : nullptr;
    case NFPROTO_IPV6:
        return hooknum < NF_INET_NUMHOOKS ? &nf->hooks_ipv6[hooknum] : nullptr;
    default:
        WARN_ON_ONCE(1);
        return nullptr;
    }
}

static bool nf_ingress_hook(const nf_hook_ops *reg, int pf)
{
    return (pf == NFPROTO_NETDEV && reg->hooknum == NF_NETDEV_INGRESS) ||
           (pf == NFPROTO_INET && reg->hooknum == NF_INET_INGRESS);
}

static int nf_ingress_check(net *n, const nf_hook_ops *reg, int hooknum)
{
    if (!reg->dev || nf_dev_net(reg->dev) != n)
        return -EINVAL;
    return 0;
}

static int __nf_register_net_hook(net *n, int pf, const nf_hook_ops *reg)
{
    if (pf == NFPROTO_NETDEV || (pf == NFPROTO_INET && reg->hooknum == NF_INET_INGRESS)) {
        if (!nf_ingress_hook(reg, pf))
            return -EINVAL;
        int err = nf_ingress_check(n, reg, (int)reg->hooknum);
        if (err < 0)
            return err;
        pf = NFPROTO_NETDEV;
    }
    nf_hook_entries **pp = nf_hook_entry_head(n, pf, pf == NFPROTO_NETDEV ? (unsigned int)NF_NETDEV_INGRESS : reg->hooknum,
                                              reg->dev);
    if (!pp)
        return -EINVAL;

    mutex_lock(&nf_hook_mutex);
    nf_hook_entries *p = *pp;
    nf_hook_entries *new_hooks = nf_hook_entries_grow(p, reg);
    if (!IS_ERR(new_hooks)) {
        // The placeholders left in the old blob go with it.
        rcu_assign_pointer(*pp, new_hooks);
    }
    mutex_unlock(&nf_hook_mutex);
    if (IS_ERR(new_hooks))
        return (int)PTR_ERR(new_hooks);
    nf_hook_entries_free(p);
    return 0;
}

// Turns reg's entry into a placeholder; false when it is not there.
static bool nf_remove_net_hook(nf_hook_entries *old, const nf_hook_ops *unreg)
{
    if (!old)
        return false;
    nf_hook_ops **orig_ops = nf_hook_entries_get_hook_ops(old);
    for (unsigned int i = 0; i < old->num_hook_entries; i++) {
        if (orig_ops[i] != unreg)
            continue;
        __atomic_store_n(&old->hooks[i].hook, &accept_all, __ATOMIC_RELEASE);
        __atomic_store_n(&orig_ops[i], (nf_hook_ops *)&dummy_ops, __ATOMIC_RELEASE);
        return true;
    }
    return false;
}

static void __nf_unregister_net_hook(net *n, int pf, const nf_hook_ops *reg)
{
    if (nf_ingress_hook(reg, pf))
        pf = NFPROTO_NETDEV;
    nf_hook_entries **pp = nf_hook_entry_head(n, pf, pf == NFPROTO_NETDEV ? (unsigned int)NF_NETDEV_INGRESS : reg->hooknum,
                                              reg->dev);
    if (WARN_ON_ONCE(!pp))
        return;

    mutex_lock(&nf_hook_mutex);
    nf_hook_entries *p = *pp;
    if (!nf_remove_net_hook(p, reg)) {
        mutex_unlock(&nf_hook_mutex);
        WARN(1, "hook not found, pf %d num %d", pf, reg->hooknum);
        return;
    }
    p = __nf_hook_entries_try_shrink(p, pp);
    mutex_unlock(&nf_hook_mutex);
    if (!p)
        return;
    nf_queue_nf_hook_drop(n);
    nf_hook_entries_free(p);
}

int nf_register_net_hook(net *n, const nf_hook_ops *reg)
{
    if (reg->pf == NFPROTO_INET && reg->hooknum != NF_INET_INGRESS) {
        int err = __nf_register_net_hook(n, NFPROTO_IPV4, reg);
        if (err < 0)
            return err;
        err = __nf_register_net_hook(n, NFPROTO_IPV6, reg);
        if (err < 0) {
            __nf_unregister_net_hook(n, NFPROTO_IPV4, reg);
            return err;
        }
        return 0;
    }
    return __nf_register_net_hook(n, reg->pf, reg);
}

void nf_unregister_net_hook(net *n, const nf_hook_ops *reg)
{
    if (reg->pf == NFPROTO_INET && reg->hooknum != NF_INET_INGRESS) {
        __nf_unregister_net_hook(n, NFPROTO_IPV4, reg);
        __nf_unregister_net_hook(n, NFPROTO_IPV6, reg);
    } else {
        __nf_unregister_net_hook(n, reg->pf, reg);
    }
}

int nf_register_net_hooks(net *n, const nf_hook_ops *reg, unsigned int n_ops)
{
    for (unsigned int i = 0; i < n_ops; i++) {
        int err = nf_register_net_hook(n, &reg[i]);
        if (err) {
            if (i > 0)
                nf_unregister_net_hooks(n, reg, i);
            return err;
        }
    }
    return 0;
}

void nf_unregister_net_hooks(net *n, const nf_hook_ops *reg, unsigned int n_ops)
{
    for (unsigned int i = 0; i < n_ops; i++)
        nf_unregister_net_hook(n, &reg[i]);
}

int nf_hook_entries_insert_raw(nf_hook_entries **pp, const nf_hook_ops *reg)
{
    nf_hook_entries *p = *pp;
    nf_hook_entries *new_hooks = nf_hook_entries_grow(p, reg);
    if (IS_ERR(new_hooks))
        return (int)PTR_ERR(new_hooks);
    rcu_assign_pointer(*pp, new_hooks);
    nf_hook_entries_free(p);
    return 0;
}

void nf_hook_entries_delete_raw(nf_hook_entries **pp, const nf_hook_ops *reg)
{
    nf_hook_entries *p = *pp;
    if (nf_remove_net_hook(p, reg)) {
        p = __nf_hook_entries_try_shrink(p, pp);
        nf_hook_entries_free(p);
    } else {
        WARN_ON_ONCE(1);
    }
}

int nf_hook_slow(sk_buff *skb, nf_hook_state *state, const nf_hook_entries *e, unsigned int s)
{
    for (; s < e->num_hook_entries; s++) {
        nf_hookfn *fn = __atomic_load_n(&e->hooks[s].hook, __ATOMIC_ACQUIRE);
        unsigned int verdict = fn(e->hooks[s].priv, skb, state);
        switch (verdict & NF_VERDICT_MASK) {
        case NF_ACCEPT:
            break;
        case NF_DROP: {
            kfree_skb_reason(skb, 0);
            int ret = NF_DROP_GETERR(verdict);
            return ret == 0 ? -EPERM : ret;
        }
        case NF_QUEUE: {
            int ret = nf_queue(skb, state, s, verdict);
            if (ret == 1)
                continue;
            return ret;
        }
        default:
            // Stolen, or a verdict the hook keeps the packet with.
            return 0;
        }
    }
    return 1;
}

void nf_hook_slow_list(sk_buff_head *head, nf_hook_state *state, const nf_hook_entries *e)
{
    sk_buff_head kept;
    skb_queue_head_init(&kept);
    while (sk_buff *skb = __skb_dequeue(head)) {
        if (nf_hook_slow(skb, state, e, 0) == 1)
            __skb_queue_tail(&kept, skb);
    }
    while (sk_buff *skb = __skb_dequeue(&kept))
        __skb_queue_tail(head, skb);
}

// ---------------------------------------------------------------------------
// The queue hand-off: one handler, installed by the queueing module.

static const nf_queue_handler *nf_queue_handler_ptr;

void nf_register_queue_handler(const nf_queue_handler *qh) { rcu_assign_pointer(nf_queue_handler_ptr, qh); }

void nf_unregister_queue_handler()
{
    rcu_assign_pointer(nf_queue_handler_ptr, (const nf_queue_handler *)nullptr);
    synchronize_rcu();
}

bool nf_queue_entry_get_refs(nf_queue_entry *entry) { return true; }

void nf_queue_entry_free(nf_queue_entry *entry)
{
    kfree(entry);
}

void nf_queue_nf_hook_drop(net *n)
{
    rcu_read_lock();
    const nf_queue_handler *qh = rcu_dereference(nf_queue_handler_ptr);
    if (qh && qh->nf_hook_drop)
        qh->nf_hook_drop(n);
    rcu_read_unlock();
}

// 1 to go on with the next hook, 0 when the packet was queued or freed, or
// a negative error.
int nf_queue(sk_buff *skb, nf_hook_state *state, unsigned int index, unsigned int verdict)
{
    rcu_read_lock();
    const nf_queue_handler *qh = rcu_dereference(nf_queue_handler_ptr);
    int ret = -ESRCH;
    if (qh) {
        nf_queue_entry *entry = (nf_queue_entry *)kmalloc(sizeof(*entry), GFP_ATOMIC);
        if (!entry) {
            ret = -ENOMEM;
        } else {
            entry->skb = skb;
            entry->id = 0;
            entry->hook_index = index;
            entry->state = *state;
            entry->size = sizeof(*entry);
            ret = qh->outfn(entry, verdict >> NF_VERDICT_QBITS);
            if (ret < 0)
                kfree(entry);
        }
    }
    rcu_read_unlock();
    if (ret < 0) {
        if (ret == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS))
            return 1;
        kfree_skb(skb);
        return 0;
    }
    return 0;
}

void nf_reinject(nf_queue_entry *entry, unsigned int verdict)
{
    sk_buff *skb = entry->skb;
    nf_hook_state *state = &entry->state;
    rcu_read_lock();
    nf_hook_entries **pp = nf_hook_entry_head(state->net, state->pf, state->hook, state->in);
    const nf_hook_entries *hooks = pp ? rcu_dereference(*pp) : nullptr;
    unsigned int i = entry->hook_index;
    // The hooks changed while the packet was out: it ends here.
    if (!hooks || i >= hooks->num_hook_entries)
        verdict = NF_DROP;
    if ((verdict & NF_VERDICT_MASK) == NF_REPEAT)
        verdict = NF_ACCEPT, i--;
    int ret = 0;
    switch (verdict & NF_VERDICT_MASK) {
    case NF_ACCEPT:
    case NF_STOP:
        ret = (verdict & NF_VERDICT_MASK) == NF_STOP || i + 1 >= hooks->num_hook_entries
                  ? 1
                  : nf_hook_slow(skb, state, hooks, i + 1);
        if (ret == 1 && state->okfn)
            state->okfn(state->net, state->sk, skb);
        else if (ret == 1)
            kfree_skb(skb);
        break;
    case NF_STOLEN:
        break;
    default:
        kfree_skb(skb);
        break;
    }
    rcu_read_unlock();
    nf_queue_entry_free(entry);
}
