// The discipline registry, the handle list of visible instances, the
// default discipline and the traffic-control messages of routing netlink:
// showing, adding, replacing, changing and deleting disciplines.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/initcall.h>
#include <kavro/netdevice.h>
#include <kavro/sch_generic.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/spinlock.h>

#include <string.h>

static DEFINE_SPINLOCK(qdisc_mod_lock);
static Qdisc_ops *qdisc_base;

int register_qdisc(Qdisc_ops *qops)
{
    int rc = -EEXIST;
    spin_lock(&qdisc_mod_lock);
    Qdisc_ops **qp;
    for (qp = &qdisc_base; *qp; qp = &(*qp)->next)
        if (!strcmp(qops->id, (*qp)->id))
            goto out;
    rc = -EINVAL;
    if (qops->enqueue == nullptr && qops->dequeue == nullptr && qops != &mq_qdisc_ops && qops->cl_ops == nullptr)
        goto out;
    if (qops->cl_ops && qops->cl_ops != mq_qdisc_ops.cl_ops && !(qops->cl_ops->find && qops->cl_ops->leaf))
        goto out;
    qops->next = nullptr;
    *qp = qops;
    rc = 0;
out:
    spin_unlock(&qdisc_mod_lock);
    return rc;
}

int unregister_qdisc(Qdisc_ops *qops)
{
    int err = -ENOENT;
    spin_lock(&qdisc_mod_lock);
    for (Qdisc_ops **qp = &qdisc_base; *qp; qp = &(*qp)->next) {
        if (*qp == qops) {
            *qp = qops->next;
            qops->next = nullptr;
            err = 0;
            break;
        }
    }
    spin_unlock(&qdisc_mod_lock);
    return err;
}

const Qdisc_ops *qdisc_lookup_ops_name(const char *kind)
{
    const Qdisc_ops *found = nullptr;
    spin_lock(&qdisc_mod_lock);
    for (Qdisc_ops *q = qdisc_base; q; q = q->next) {
        if (!strcmp(kind, q->id)) {
            found = q;
            break;
        }
    }
    spin_unlock(&qdisc_mod_lock);
    return found;
}

// net.core.default_qdisc. No discipline is loadable as a module here, so an
// unknown name stays unknown.
int qdisc_set_default(const char *name)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    const Qdisc_ops *ops = qdisc_lookup_ops_name(name);
    if (!ops)
        return -ENOENT;
    default_qdisc_ops = ops;
    return 0;
}

void qdisc_get_default(char *name, size_t len)
{
    size_t n = strlen(default_qdisc_ops->id);
    if (n >= len)
        n = len ? len - 1 : 0;
    if (len) {
        memcpy(name, default_qdisc_ops->id, n);
        name[n] = 0;
    }
}

// ---------------------------------------------------------------------------
// Visible instances: one list, looked up by device and handle.

LIST_HEAD(qdisc_all);

void qdisc_hash_add(Qdisc *q, bool invisible)
{
    if (q->parent == TC_H_ROOT || (q->flags & TCQ_F_BUILTIN) || !list_empty(&q->list))
        return;
    list_add_tail(&q->list, &qdisc_all);
    if (invisible)
        q->flags |= TCQ_F_INVISIBLE;
}

void qdisc_hash_del(Qdisc *q)
{
    if (!list_empty(&q->list))
        list_del_init(&q->list);
}

static Qdisc *qdisc_match_from_root(Qdisc *root, u32 handle)
{
    if (!root)
        return nullptr;
    if (!(root->flags & TCQ_F_BUILTIN) && root->handle == handle)
        return root;
    net_device *dev = qdisc_dev(root);
    Qdisc *q;
    list_for_each_entry(q, &qdisc_all, list) {
        if (qdisc_dev(q) == dev && q->handle == handle)
            return q;
    }
    return nullptr;
}

Qdisc *qdisc_lookup(net_device *dev, u32 handle)
{
    if (!handle)
        return nullptr;
    Qdisc *q = qdisc_match_from_root(dev->qdisc, handle);
    if (q)
        return q;
    if (dev->ingress_queue)
        q = qdisc_match_from_root(dev->ingress_queue->qdisc_sleeping, handle);
    return q;
}

// Tells the ancestors of sch that n packets and len bytes left it other
// than by dequeue. The built-in classful disciplines queue nothing
// themselves, so the walk stops at the first parent that is a root.
void qdisc_tree_reduce_backlog(Qdisc *sch, int n, int len)
{
    if (n == 0 && len == 0)
        return;
    bool drops = n > 0;
    while (sch->parent && sch->parent != TC_H_ROOT) {
        if (sch->flags & TCQ_F_NOPARENT)
            break;
        net_device *dev = qdisc_dev(sch);
        Qdisc *parent = qdisc_lookup(dev, TC_H_MAJ(sch->parent));
        if (!parent || parent == sch)
            break;
        parent->q.qlen -= (u32)n;
        parent->qstats.backlog -= (u32)len;
        if (drops)
            parent->qstats.drops += (u32)n;
        sch = parent;
    }
}

// A free handle of the form 8000:..ffff: on the device.
u32 qdisc_alloc_handle(net_device *dev)
{
    static u32 autohandle = TC_H_MAKE(0x80000000U, 0);
    for (int i = 0x8000; i > 0; i--) {
        autohandle += TC_H_MAKE(0x10000U, 0);
        if (autohandle == TC_H_MAKE(TC_H_ROOT, 0))
            autohandle = TC_H_MAKE(0x80000000U, 0);
        if (!qdisc_lookup(dev, autohandle))
            return autohandle;
    }
    return 0;
}

// ---------------------------------------------------------------------------

static int pktsched_init()
{
    static Qdisc_ops *const builtins[] = {
        (Qdisc_ops *)&pfifo_fast_ops,       (Qdisc_ops *)&noop_qdisc_ops,  (Qdisc_ops *)&noqueue_qdisc_ops,
        (Qdisc_ops *)&mq_qdisc_ops,         (Qdisc_ops *)&blackhole_qdisc_ops, (Qdisc_ops *)&bfifo_qdisc_ops,
        (Qdisc_ops *)&pfifo_qdisc_ops,      (Qdisc_ops *)&pfifo_head_drop_qdisc_ops,
        (Qdisc_ops *)&fq_codel_qdisc_ops,
    };
    for (Qdisc_ops *ops : builtins)
        register_qdisc(ops);
    return 0;
}
subsys_initcall(pktsched_init);
