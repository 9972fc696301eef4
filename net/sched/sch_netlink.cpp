// The traffic-control messages of routing netlink: showing, adding,
// replacing, changing and deleting disciplines.
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/initcall.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/sch_generic.h>
#include <kavro/slab.h>
#include <kavro/sock.h>

#include <string.h>

// The visible instances (sch_api.cpp).
extern list_head qdisc_all;

static const Qdisc_ops *qdisc_lookup_ops(const nlattr *kind)
{
    if (!kind)
        return nullptr;
    char name[16];
    // A kind that doesn't fit in 16 bytes with its terminator counts as unknown, instead of being
    // cut short and perhaps matching another name.
    if (nla_strscpy(name, kind, sizeof(name)) < 0)
        return nullptr;
    return qdisc_lookup_ops_name(name);
}



static u32 qdisc_qlen_sum(const Qdisc *q)
{
    // Adds the discipline's own count, the packets held on gso_skb and the per-CPU counts. With 2,
    // 1 and per-CPU counts of 3 and 0 the result is 6. A discipline without per-CPU statistics
    // skips the loop, because cpu_qstats is null.
    u32 qlen = q->q.qlen + (u32)skb_queue_len(&q->gso_skb);
    for (unsigned int cpu = 0; q->cpu_qstats && cpu < NR_CPUS; cpu++)
        qlen += q->cpu_qstats[cpu].qlen;
    return qlen;
}

// Overwrites b and s with the discipline's own counters plus the per-CPU ones; it doesn't add to
// what the caller had there. The discipline itself is left unchanged, so repeated calls don't
// accumulate.
void qdisc_stats_sum(const Qdisc *q, gnet_stats_basic_sync *b, gnet_stats_queue_k *s)
{
    *b = q->bstats;
    *s = q->qstats;
    for (unsigned int cpu = 0; q->cpu_qstats && cpu < NR_CPUS; cpu++) {
        b->bytes += q->cpu_bstats[cpu].bytes;
        b->packets += q->cpu_bstats[cpu].packets;
        s->backlog += q->cpu_qstats[cpu].backlog;
        s->drops += q->cpu_qstats[cpu].drops;
        s->requeues += q->cpu_qstats[cpu].requeues;
        s->overlimits += q->cpu_qstats[cpu].overlimits;
    }
    // Has to follow the copy of qstats above, which would otherwise overwrite the computed length.
    s->qlen = qdisc_qlen_sum(q);
}

// One qdisc message. The device is given: the built-in no-op discipline
// of a device never activated belongs to no queue of it.
static int tc_fill_qdisc(sk_buff *skb, net_device *dev, Qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags,
                         int event)
{
    // Remembers where this message starts. The buffer may already hold earlier messages, and a
    // failure must remove this one alone.
    u8 *b = skb_tail_pointer(skb);
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tcmsg), flags);
    if (!nlh)
        return -1;
    tcmsg *tcm = (tcmsg *)nlmsg_data(nlh);
    // The reserved header space is cleared first, so that padding and fields not set below don't
    // carry old memory to the receiver.
    memset(tcm, 0, sizeof(*tcm));
    tcm->tcm_ifindex = dev->ifindex;
    tcm->tcm_parent = clid;
    tcm->tcm_handle = q->handle;
    tcm->tcm_info = (u32)__atomic_load_n(&q->refcnt, __ATOMIC_RELAXED);
    if (nla_put_string(skb, TCA_KIND, q->ops->id))
        goto nla_put_failure;
    // The dump callback has to run before the statistics are summed: mq_dump, for one, refreshes
    // sch->q, qstats and bstats from its children, and qdisc_stats_sum below reads exactly those
    // fields.
    if (q->ops->dump && q->ops->dump(q, skb) < 0)
        goto nla_put_failure;
    {
        gnet_stats_basic_sync bs;
        gnet_stats_queue_k qs;
        qdisc_stats_sum(q, &bs, &qs);
        gnet_dump d;
        if (gnet_stats_start_copy(skb, &d) || gnet_stats_copy_basic(&d, &bs) || gnet_stats_copy_queue(&d, &qs))
            goto nla_put_failure;
        if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
            goto nla_put_failure;
        if (gnet_stats_finish_copy(&d))
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    // Returns the length of the whole buffer, not of this message, so a success is positive and
    // the dump code can treat zero or less as failure.
    return (int)skb->len;

nla_put_failure:
    // Cuts the buffer back to the remembered start. Complete messages before it survive, which
    // lets a dump send what fitted and repeat this discipline in the next part.
    __skb_trim(skb, (unsigned int)(b - skb->data));
    return -1;
}

static bool tc_qdisc_dump_ignore(const Qdisc *q, bool dump_invisible)
{
    // Built-in disciplines are hidden even when the request asks for invisible ones; that flag
    // only reveals those marked TCQ_F_INVISIBLE. tc_dump_qdisc_root makes its own exception for a
    // built-in root.
    if (q->flags & TCQ_F_BUILTIN)
        return true;
    if ((q->flags & TCQ_F_INVISIBLE) && !dump_invisible)
        return true;
    return false;
}

static int qdisc_notify(net *n, sk_buff *oskb, nlmsghdr *nlh, u32 clid, Qdisc *old, Qdisc *newq)
{
    // Without a request buffer the port is 0. nlh is read without a test, so a message header is
    // needed even then.
    u32 portid = oskb ? NETLINK_CB(oskb)->portid : 0;
    sk_buff *skb = nlmsg_new(4096, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // One buffer can carry two messages, the deletion of the old discipline and then the arrival
    // of the new one. The second is marked NLM_F_REPLACE whenever old was given, even if old
    // itself was hidden. If either can't be written, neither is sent.
    if (old && !tc_qdisc_dump_ignore(old, false)) {
        if (tc_fill_qdisc(skb, qdisc_dev(old), old, clid, portid, nlh->nlmsg_seq, 0, RTM_DELQDISC) < 0)
            goto err_out;
    }
    if (newq && !tc_qdisc_dump_ignore(newq, false)) {
        if (tc_fill_qdisc(skb, qdisc_dev(newq), newq, clid, portid, nlh->nlmsg_seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
            goto err_out;
    }
    // An empty buffer means that both disciplines were hidden or absent. It is then freed and
    // -EINVAL returned, a result the callers here ignore.
    if (skb->len)
        return rtnetlink_send(skb, n, portid, RTNLGRP_TC, nlh->nlmsg_flags & NLM_F_ECHO);
err_out:
    kfree_skb(skb);
    return -EINVAL;
}

static void notify_and_destroy(net *n, sk_buff *skb, nlmsghdr *nlh, u32 clid, Qdisc *old, Qdisc *newq)
{
    // The notification comes first because it reads old's handle, name and counters; the put may
    // drop the last reference.
    if (newq || old)
        qdisc_notify(n, skb, nlh, clid, old, newq);
    if (old)
        qdisc_put(old);
}

// Puts newq in place of old at parent (a root: every transmit queue).
static int qdisc_graft(net_device *dev, Qdisc *parent, sk_buff *skb, nlmsghdr *nlh, u32 classid, Qdisc *newq,
                       Qdisc *old, netlink_ext_ack *extack)
{
    net *n = dev_net(dev);
    // No parent means the device's root. In this branch the change is complete once the pointers
    // are swapped, and it returns 0 whatever becomes of the notification.
    if (parent == nullptr) {
        bool up = (dev->flags & IFF_UP) != 0;
        // The notification below still describes the old root (the
        // built-in ones are not counted).
        bool hold = old && !(old->flags & TCQ_F_BUILTIN);
        if (hold)
            __atomic_add_fetch(&old->refcnt, 1, __ATOMIC_RELAXED);
        // Traffic is stopped before any queue pointer changes and started again only when
        // dev->qdisc and the queues agree. A device that was down stays down.
        if (up)
            dev_deactivate(dev);
        // Drops the reference held through dev->qdisc. The references held by the individual
        // queues are dropped separately, in the loop below or in the attach callback.
        qdisc_put(dev->qdisc);
        if (newq && newq->ops->attach && !(newq->flags & TCQ_F_INGRESS)) {
            // mq and its kind attach their own children.
            newq->ops->attach(newq);
        } else {
            for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
                netdev_queue *dev_queue = netdev_get_tx_queue(dev, i);
                Qdisc *o = dev_queue->qdisc_sleeping;
                dev_queue->qdisc_sleeping = newq ? newq : &noop_qdisc;
                rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
                // Each queue holds its own reference to a shared root. The first takes over the
                // one the caller brought, so a device with 4 queues adds 3 here.
                if (newq && i > 0)
                    __atomic_add_fetch(&newq->refcnt, 1, __ATOMIC_RELAXED);
                if (o && o != &noop_qdisc)
                    qdisc_put(o);
            }
        }
        Qdisc *notify_old = old;
        dev->qdisc = newq ? newq : &noop_qdisc;
        if (newq) {
            __atomic_add_fetch(&newq->refcnt, 1, __ATOMIC_RELAXED);
            qdisc_hash_add(newq, false);
        }
        if (up)
            dev_activate(dev);
        if (notify_old || newq)
            qdisc_notify(n, skb, nlh, classid, notify_old, newq);
        if (hold)
            qdisc_put(old);
        return 0;
    }
    const Qdisc_class_ops *cops = parent->ops->cl_ops;
    if (!cops || !cops->graft) {
        NL_SET_ERR_MSG(extack, "Parent qdisc is not classful");
        return -EOPNOTSUPP;
    }
    // From here on a class of the parent receives the discipline. find turns the class id into the
    // parent's own number, and 0 means that there is no such class.
    unsigned long cl = cops->find(parent, classid);
    if (!cl) {
        NL_SET_ERR_MSG(extack, "Specified class not found");
        return -ENOENT;
    }
    // The callback overwrites old with what really sat in the class, so the value passed in by the
    // caller no longer matters. An error returns before newq is listed, and the caller still owns
    // it.
    int err = cops->graft(parent, cl, newq, &old, extack);
    if (err)
        return err;
    if (newq) {
        newq->parent = classid;
        qdisc_hash_add(newq, false);
    }
    // old is put only now, after the parent has stopped pointing at it.
    notify_and_destroy(n, skb, nlh, classid, old, newq);
    return 0;
}

// Indexed by attribute type and one entry longer than TCA_MAX, the highest index, just like the
// tca arrays that are parsed against it.
static const nla_policy rtm_tca_policy[TCA_MAX + 1] = {
    [TCA_UNSPEC] = {},
    [TCA_KIND] = {NLA_STRING},
    [TCA_OPTIONS] = {NLA_NESTED},
    [TCA_STATS] = {},
    [TCA_XSTATS] = {},
    [TCA_RATE] = {NLA_BINARY},
    [TCA_FCNT] = {},
    [TCA_STATS2] = {},
    [TCA_STAB] = {NLA_NESTED},
    [TCA_PAD] = {},
    [TCA_DUMP_INVISIBLE] = {NLA_FLAG},
    [TCA_CHAIN] = {NLA_U32},
    [TCA_HW_OFFLOAD] = {},
    [TCA_INGRESS_BLOCK] = {NLA_U32},
    [TCA_EGRESS_BLOCK] = {NLA_U32},
    [TCA_DUMP_FLAGS] = {NLA_BITFIELD32},
};

// Returns a discipline that is initialised but not yet attached, whose reference the caller must
// pass to qdisc_graft or put. On failure it returns null with the reason in errp; on success errp
// is left untouched.
static Qdisc *qdisc_create(net_device *dev, netdev_queue *dev_queue, u32 parent, u32 handle, nlattr **tca,
                           int *errp, netlink_ext_ack *extack)
{
    // A request without a kind ends here too, because the lookup gives null for a missing
    // attribute.
    const Qdisc_ops *ops = qdisc_lookup_ops(tca[TCA_KIND]);
    if (!ops) {
        NL_SET_ERR_MSG(extack, "Specified qdisc kind is unknown");
        *errp = -ENOENT;
        return nullptr;
    }
    Qdisc *sch = qdisc_alloc(dev_queue, ops, extack);
    if (IS_ERR(sch)) {
        *errp = (int)PTR_ERR(sch);
        return nullptr;
    }
    // Parent and handle must both be in place before ops->init: mq_init refuses to run unless the
    // parent is TC_H_ROOT, and it derives its children's parent ids from the handle.
    sch->parent = parent;
    if (handle == TC_H_INGRESS) {
        NL_SET_ERR_MSG(extack, "Ingress qdisc kind is not built");
        *errp = -EINVAL;
        goto err_out;
    }
    // Zero asks for a handle to be picked on this device; zero coming back from the allocator
    // means that none is left.
    if (handle == 0) {
        handle = qdisc_alloc_handle(dev);
        if (handle == 0) {
            NL_SET_ERR_MSG(extack, "Maximum number of qdisc handles was exceeded");
            *errp = -ENOSPC;
            goto err_out;
        }
    }
    sch->handle = handle;
    if (ops->init) {
        int err = ops->init(sch, tca[TCA_OPTIONS], extack);
        if (err) {
            *errp = err;
            goto err_out;
        }
    }
    return sch;
err_out:
    // From qdisc_alloc onwards each failure leaves through this put, so an init callback that
    // gives up halfway can leave its partial state to the destroy callback, as mq_init does.
    qdisc_put(sch);
    return nullptr;
}

static int qdisc_change(Qdisc *sch, nlattr **tca, netlink_ext_ack *extack)
{
    // A request without options changes nothing and succeeds, even for a discipline that has no
    // change callback. The callers then still send a notification.
    if (tca[TCA_OPTIONS]) {
        if (!sch->ops->change) {
            NL_SET_ERR_MSG(extack, "Change operation not supported by specified qdisc");
            return -EINVAL;
        }
        int err = sch->ops->change(sch, tca[TCA_OPTIONS], extack);
        if (err)
            return err;
    }
    return 0;
}

static net_device *tc_dev(net *n, const tcmsg *tcm) { return __dev_get_by_index(n, tcm->tcm_ifindex); }

// RTM_GETQDISC and RTM_DELQDISC.
static int tc_get_qdisc(sk_buff *skb, nlmsghdr *n, netlink_ext_ack *extack)
{
    net *nt = rtnl_request_net(skb);
    // The length is checked before the tcmsg is read, since a shorter message would be read past
    // its end. The attributes follow at the aligned end of that structure.
    if ((int)n->nlmsg_len < NLMSG_HDRLEN + (int)sizeof(tcmsg))
        return -EINVAL;
    tcmsg *tcm = (tcmsg *)nlmsg_data(n);
    nlattr *tca[TCA_MAX + 1];
    int err = __nla_parse(tca, TCA_MAX, (nlattr *)((u8 *)tcm + NLMSG_ALIGN(sizeof(tcmsg))),
                          nlmsg_len(n) - (int)NLMSG_ALIGN(sizeof(tcmsg)), rtm_tca_policy, NLV_LIBERAL, extack);
    if (err < 0)
        return err;
    net_device *dev = tc_dev(nt, tcm);
    if (!dev)
        return -ENODEV;
    u32 clid = tcm->tcm_parent;
    Qdisc *q = nullptr, *p = nullptr;
    // A parent id selects by place: the root, the ingress queue or a class of another discipline.
    // Without one, the handle alone selects. p stays null unless the place is a class, and
    // qdisc_graft takes a null parent to mean the root.
    if (clid) {
        if (clid != TC_H_ROOT) {
            if (TC_H_MAJ(clid) != TC_H_MAJ(TC_H_INGRESS)) {
                p = qdisc_lookup(dev, TC_H_MAJ(clid));
                if (!p) {
                    NL_SET_ERR_MSG(extack, "Failed to find qdisc with specified classid");
                    return -ENOENT;
                }
                // The minor is passed as the class number itself. For mq, parent 8001:3 therefore
                // means class 3, the child on queue index 2.
                q = p->ops->cl_ops && p->ops->cl_ops->leaf ? p->ops->cl_ops->leaf(p, TC_H_MIN(clid)) : nullptr;
            } else if (dev->ingress_queue) {
                q = dev->ingress_queue->qdisc_sleeping;
            }
        } else {
            q = dev->qdisc;
        }
        if (!q) {
            NL_SET_ERR_MSG(extack, "Cannot find specified qdisc on specified device");
            return -ENOENT;
        }
        // When both a place and a handle are given they must agree, so a deletion can't hit a
        // discipline that has meanwhile taken that place.
        if (tcm->tcm_handle && q->handle != tcm->tcm_handle) {
            NL_SET_ERR_MSG(extack, "Invalid handle");
            return -EINVAL;
        }
    } else {
        q = qdisc_lookup(dev, tcm->tcm_handle);
        if (!q) {
            NL_SET_ERR_MSG(extack, "Failed to find qdisc with specified handle");
            return -ENOENT;
        }
    }
    if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id)) {
        NL_SET_ERR_MSG(extack, "Invalid qdisc name");
        return -EINVAL;
    }

    if (n->nlmsg_type == RTM_DELQDISC) {
        // Deletion needs the place, because that is where qdisc_graft puts the replacement; a
        // handle alone is enough only for showing.
        if (!clid) {
            NL_SET_ERR_MSG(extack, "Classid cannot be zero");
            return -EINVAL;
        }
        // Handle zero marks built-in and default disciplines. They weren't set up by a request and
        // can't be deleted by one.
        if (q->handle == 0) {
            NL_SET_ERR_MSG(extack, "Cannot delete qdisc with handle of zero");
            return -ENOENT;
        }
        // Deleting is a graft of nothing: a null newq leaves the no-op discipline at the root, or
        // lets the parent decide what its class falls back to.
        return qdisc_graft(dev, p, skb, n, clid, nullptr, q, extack);
    }
    sk_buff *out = nlmsg_new(4096, GFP_KERNEL);
    if (!out)
        return -ENOBUFS;
    if (tc_fill_qdisc(out, dev, q, clid, NETLINK_CB(skb)->portid, n->nlmsg_seq, 0, RTM_NEWQDISC) < 0) {
        kfree_skb(out);
        return -EINVAL;
    }
    return rtnl_unicast(out, nt, NETLINK_CB(skb)->portid);
}

// RTM_NEWQDISC: create, replace or change.
static int tc_modify_qdisc(sk_buff *skb, nlmsghdr *n, netlink_ext_ack *extack)
{
    net *nt = rtnl_request_net(skb);
    if ((int)n->nlmsg_len < NLMSG_HDRLEN + (int)sizeof(tcmsg))
        return -EINVAL;
    tcmsg *tcm = (tcmsg *)nlmsg_data(n);
    nlattr *tca[TCA_MAX + 1];
    int err = __nla_parse(tca, TCA_MAX, (nlattr *)((u8 *)tcm + NLMSG_ALIGN(sizeof(tcmsg))),
                          nlmsg_len(n) - (int)NLMSG_ALIGN(sizeof(tcmsg)), rtm_tca_policy, NLV_LIBERAL, extack);
    if (err < 0)
        return err;
    net_device *dev = tc_dev(nt, tcm);
    if (!dev)
        return -ENODEV;
    u32 clid = tcm->tcm_parent;
    Qdisc *q = nullptr, *p = nullptr;

    // With a parent id this block either picks a discipline to change or jumps to one of the
    // labels below. It falls through to the change code only if the handle given is that of the
    // discipline already in place.
    if (clid) {
        if (clid != TC_H_ROOT) {
            if (clid == TC_H_INGRESS) {
                NL_SET_ERR_MSG(extack, "Ingress qdisc kind is not built");
                return -EINVAL;
            }
            p = qdisc_lookup(dev, TC_H_MAJ(clid));
            if (!p) {
                NL_SET_ERR_MSG(extack, "Failed to find specified qdisc");
                return -ENOENT;
            }
            q = p->ops->cl_ops && p->ops->cl_ops->leaf ? p->ops->cl_ops->leaf(p, TC_H_MIN(clid)) : nullptr;
        } else {
            q = dev->qdisc;
        }
        // A built-in placeholder or a handle-less default is replaced.
        if (q && q->handle == 0)
            q = nullptr;
        if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
            if (tcm->tcm_handle) {
                // A different handle at an occupied place means replacement and has to be asked
                // for: with 8001: in place, a request for 1: fails unless NLM_F_REPLACE is set.
                if (q && !(n->nlmsg_flags & NLM_F_REPLACE)) {
                    NL_SET_ERR_MSG(extack, "NLM_F_REPLACE needed to override");
                    return -EEXIST;
                }
                // Minor numbers belong to classes, so a discipline's handle must end in zero: 1:0
                // is accepted and 1:5 is refused.
                if (TC_H_MIN(tcm->tcm_handle)) {
                    NL_SET_ERR_MSG(extack, "Invalid minor handle");
                    return -EINVAL;
                }
                // The handle may already be in use elsewhere on the device. Such a discipline is
                // never created twice; the request goes to graft_existing, which accepts it only
                // for the same place.
                Qdisc *h = qdisc_lookup(dev, tcm->tcm_handle);
                if (h) {
                    if (n->nlmsg_flags & NLM_F_EXCL) {
                        NL_SET_ERR_MSG(extack, "Exclusivity flag on, cannot override");
                        return -EEXIST;
                    }
                    if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], h->ops->id)) {
                        NL_SET_ERR_MSG(extack, "Invalid qdisc name");
                        return -EINVAL;
                    }
                    q = h;
                    goto graft_existing;
                }
            }
            // An empty place and no handle leave nothing to compare; the label itself checks
            // NLM_F_CREATE.
            if (!tcm->tcm_handle && q == nullptr)
                goto create_n_graft;
            if (!(n->nlmsg_flags & NLM_F_CREATE)) {
                NL_SET_ERR_MSG(extack, "Qdisc not found. To create specify NLM_F_CREATE flag");
                return -ENOENT;
            }
            // Reached with an occupied place only when no handle was given or replacing was
            // allowed. An exclusive request without NLM_F_REPLACE then stops here instead of
            // pushing out the current discipline.
            if (q && (n->nlmsg_flags & NLM_F_EXCL) && !(n->nlmsg_flags & NLM_F_REPLACE)) {
                NL_SET_ERR_MSG(extack, "Exclusivity flag on, cannot override");
                return -EEXIST;
            }
            goto create_n_graft;
        }
    } else {
        if (!tcm->tcm_handle) {
            NL_SET_ERR_MSG(extack, "Handle cannot be zero");
            return -EINVAL;
        }
        q = qdisc_lookup(dev, tcm->tcm_handle);
    }

    // Change an existing discipline.
    if (!q) {
        NL_SET_ERR_MSG(extack, "Specified qdisc not found");
        return -ENOENT;
    }
    // The discipline exists, so a strict create must fail. NLM_F_CREATE without NLM_F_EXCL goes on
    // and changes it in place.
    if ((n->nlmsg_flags & NLM_F_CREATE) && (n->nlmsg_flags & NLM_F_EXCL)) {
        NL_SET_ERR_MSG(extack, "Exclusivity flag on, cannot modify");
        return -EEXIST;
    }
    // A change can't switch the kind, as the options would be handed to a different discipline's
    // change callback.
    if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id)) {
        NL_SET_ERR_MSG(extack, "Invalid qdisc name");
        return -EINVAL;
    }
    err = qdisc_change(q, tca, extack);
    // There is no old discipline in this notification, so it goes out as a plain RTM_NEWQDISC
    // without the replace flag.
    if (err == 0)
        qdisc_notify(nt, skb, n, clid, nullptr, q);
    return err;

graft_existing:
    // Moving a discipline between parents is not built; asking for the
    // same place changes it.
    if (q == (p ? (p->ops->cl_ops->leaf ? p->ops->cl_ops->leaf(p, TC_H_MIN(clid)) : nullptr) : dev->qdisc)) {
        err = qdisc_change(q, tca, extack);
        if (err == 0)
            qdisc_notify(nt, skb, n, clid, nullptr, q);
        return err;
    }
    NL_SET_ERR_MSG(extack, "Invalid qdisc move");
    return -EINVAL;

create_n_graft:
    if (!(n->nlmsg_flags & NLM_F_CREATE)) {
        NL_SET_ERR_MSG(extack, "Qdisc not found. To create specify NLM_F_CREATE flag");
        return -ENOENT;
    }
    {
        netdev_queue *dev_queue;
        // The parent chooses the transmit queue if it can. mq maps the minor to a queue and
        // returns null beyond the last one, which fails here before anything is allocated. Other
        // parents share their own queue, and a new root is created on queue 0.
        if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue)
            dev_queue = p->ops->cl_ops->select_queue(p, tcm);
        else if (p)
            dev_queue = p->dev_queue;
        else
            dev_queue = netdev_get_tx_queue(dev, 0);
        if (!dev_queue)
            return -EINVAL;
        Qdisc *newq = qdisc_create(dev, dev_queue, p ? clid : TC_H_ROOT, tcm->tcm_handle, tca, &err, extack);
        if (!newq)
            return err ? err : -ENOENT;
        Qdisc *old = p ? nullptr : dev->qdisc;
        if (old == &noop_qdisc || (old && old->handle == 0 && old->parent == TC_H_ROOT && false))
            old = nullptr;
        err = qdisc_graft(dev, p, skb, n, clid, newq, p ? q : (dev->qdisc != &noop_qdisc ? dev->qdisc : nullptr),
                          extack);
        if (err) {
            // The graft failed before taking newq over, so the reference from qdisc_create is
            // still ours to drop.
            qdisc_put(newq);
            return err;
        }
    }
    return 0;
}

// One message per visible discipline of each device: the root (the
// built-in no-op or no-queue one too), the children in the handle list,
// the ingress one when there is one.
static int tc_dump_qdisc_root(net_device *dev, Qdisc *root, sk_buff *skb, netlink_callback *cb, int *q_idx_p,
                              int s_q_idx, bool recur, bool dump_invisible)
{
    // Counts positions on this device, hidden disciplines included, so that the numbers stay
    // comparable between parts. If the buffer fills at position 3, args[1] becomes 3 and the next
    // part passes over 0 to 2.
    int q_idx = *q_idx_p;
    int ret = 0;
    if (!root)
        return 0;
    if (q_idx < s_q_idx) {
        q_idx++;
    } else {
        // A built-in root is shown on the main pass only, so a device without a configured
        // discipline still yields a message. Its parent is given as TC_H_ROOT instead of being
        // read from the shared object.
        if (!tc_qdisc_dump_ignore(root, dump_invisible) || (recur && (root->flags & TCQ_F_BUILTIN))) {
            if (tc_fill_qdisc(skb, dev, root, recur ? TC_H_ROOT : root->parent, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq,
                              NLM_F_MULTI, RTM_NEWQDISC) <= 0) {
                ret = -1;
                goto done;
            }
        }
        q_idx++;
    }
    // The ingress call wants just the one discipline; walking the list again would repeat the
    // children.
    if (!recur)
        goto done;
    {
        Qdisc *q;
        list_for_each_entry(q, &qdisc_all, list) {
            // The list spans devices, and it may contain the root, which was already counted
            // above.
            if (qdisc_dev(q) != dev || q == root)
                continue;
            if (q_idx < s_q_idx) {
                q_idx++;
                continue;
            }
            if (!tc_qdisc_dump_ignore(q, dump_invisible) &&
                tc_fill_qdisc(skb, dev, q, q->parent, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                              RTM_NEWQDISC) <= 0) {
                // q_idx isn't advanced for the discipline that didn't fit, so the next part starts
                // with it.
                ret = -1;
                goto done;
            }
            q_idx++;
        }
    }
done:
    *q_idx_p = q_idx;
    return ret;
}

static int tc_dump_qdisc(sk_buff *skb, netlink_callback *cb)
{
    net *nt = rtnl_request_net(cb->skb);
    // args[0] holds the device position and args[1] the position within that device, both saved at
    // the end of the previous part.
    int s_idx = (int)cb->args[0], s_q_idx = (int)cb->args[1], idx = 0, q_idx = 0;
    bool dump_invisible = false;
    const nlmsghdr *nlh = cb->nlh;
    // A request too short for the header, or with attributes that don't parse, isn't refused; it
    // only loses the option to show invisible disciplines.
    if ((int)nlh->nlmsg_len >= NLMSG_HDRLEN + (int)sizeof(tcmsg)) {
        nlattr *tca[TCA_MAX + 1];
        if (__nla_parse(tca, TCA_MAX, (nlattr *)((u8 *)nlmsg_data(nlh) + NLMSG_ALIGN(sizeof(tcmsg))),
                        nlmsg_len(nlh) - (int)NLMSG_ALIGN(sizeof(tcmsg)), rtm_tca_policy, NLV_LIBERAL,
                        nullptr) == 0)
            dump_invisible = tca[TCA_DUMP_INVISIBLE] != nullptr;
    }
    net_device *dev;
    for_each_netdev(nt, dev) {
        if (idx < s_idx)
            goto cont;
        // The saved inner position belongs to the device where the last part stopped; later
        // devices start from their first discipline.
        if (idx > s_idx)
            s_q_idx = 0;
        q_idx = 0;
        if (tc_dump_qdisc_root(dev, dev->qdisc, skb, cb, &q_idx, s_q_idx, true, dump_invisible) < 0)
            goto done;
        if (dev->ingress_queue &&
            tc_dump_qdisc_root(dev, dev->ingress_queue->qdisc_sleeping, skb, cb, &q_idx, s_q_idx, false,
                               dump_invisible) < 0)
            goto done;
    cont:
        idx++;
    }
done:
    // After a full pass idx equals the number of devices, so the next call skips them all and
    // returns an empty buffer, which ends the dump.
    cb->args[0] = idx;
    cb->args[1] = q_idx;
    return (int)skb->len;
}

// ---------------------------------------------------------------------------
// Classes: the classful built-ins name theirs (mq one per transmit queue,
// fq_codel one per flow holding packets); none can be added, changed or
// deleted.

static int tc_fill_tclass(sk_buff *skb, Qdisc *q, unsigned long cl, u32 portid, u32 seq, u16 flags, int event)
{
    // The callers have already made sure that cl_ops isn't null.
    const Qdisc_class_ops *cl_ops = q->ops->cl_ops;
    u8 *b = skb_tail_pointer(skb);
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tcmsg), flags);
    if (!nlh)
        return -1;
    tcmsg *tcm = (tcmsg *)nlmsg_data(nlh);
    memset(tcm, 0, sizeof(*tcm));
    tcm->tcm_family = AF_UNSPEC;
    tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
    tcm->tcm_parent = q->handle;
    // Preset to the discipline's handle so that the class dump callback only has to add the minor;
    // it may also replace tcm_parent, as mq_dump_class does.
    tcm->tcm_handle = q->handle;
    tcm->tcm_info = 0;
    if (nla_put_string(skb, TCA_KIND, q->ops->id))
        goto nla_put_failure;
    if (cl_ops->dump && cl_ops->dump(q, cl, skb, tcm) < 0)
        goto nla_put_failure;
    {
        gnet_dump d;
        if (gnet_stats_start_copy(skb, &d))
            goto nla_put_failure;
        if (cl_ops->dump_stats && cl_ops->dump_stats(q, cl, &d) < 0)
            goto nla_put_failure;
        if (gnet_stats_finish_copy(&d))
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return (int)skb->len;

nla_put_failure:
    __skb_trim(skb, (unsigned int)(b - skb->data));
    return -1;
}

// RTM_NEWTCLASS, RTM_DELTCLASS and RTM_GETTCLASS for one class.
static int tc_ctl_tclass(sk_buff *skb, nlmsghdr *n, netlink_ext_ack *extack)
{
    net *nt = rtnl_request_net(skb);
    if ((int)n->nlmsg_len < NLMSG_HDRLEN + (int)sizeof(tcmsg))
        return -EINVAL;
    tcmsg *tcm = (tcmsg *)nlmsg_data(n);
    nlattr *tca[TCA_MAX + 1];
    int err = __nla_parse(tca, TCA_MAX, (nlattr *)((u8 *)tcm + NLMSG_ALIGN(sizeof(tcmsg))),
                          nlmsg_len(n) - (int)NLMSG_ALIGN(sizeof(tcmsg)), rtm_tca_policy, NLV_LIBERAL, extack);
    if (err < 0)
        return err;
    net_device *dev = tc_dev(nt, tcm);
    if (!dev)
        return -ENODEV;
    // The class is named by its handle; the parent, when given, names the
    // discipline (its major number), else the root is meant.
    u32 portid = tcm->tcm_parent;
    u32 clid = tcm->tcm_handle;
    u32 qid = TC_H_MAJ(clid);
    // Finds the major number of the discipline. Two nonzero majors must match, one alone is used,
    // and with neither the root's handle is taken. Class 1:2 with parent 0 gives 1:0, while class
    // 1:2 with parent 2:0 is refused.
    if (portid != TC_H_ROOT) {
        u32 qid1 = TC_H_MAJ(portid);
        if (qid && qid1) {
            if (qid != qid1)
                return -EINVAL;
        } else if (qid1) {
            qid = qid1;
        } else if (qid == 0) {
            qid = dev->qdisc->handle;
        }
    } else if (qid == 0) {
        qid = dev->qdisc->handle;
    }
    Qdisc *q = qdisc_lookup(dev, qid);
    if (!q)
        return -ENOENT;
    const Qdisc_class_ops *cops = q->ops->cl_ops;
    if (!cops)
        return -EINVAL;
    if (clid == 0) {
        if (portid == TC_H_ROOT)
            clid = qid;
    } else {
        // Fills in a missing major: class 0:3 on a root with handle 8001:0 becomes 8001:3.
        clid = TC_H_MAKE(qid, clid);
    }
    unsigned long cl = clid && cops->find ? cops->find(q, clid) : 0;
    // Only a create request for an unknown class learns that adding is unsupported; any other
    // request is told that the class doesn't exist.
    if (cl == 0) {
        if (n->nlmsg_type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
        NL_SET_ERR_MSG(extack, "Qdisc does not support classes being added");
        return -EOPNOTSUPP;
    }
    switch (n->nlmsg_type) {
    case RTM_NEWTCLASS:
        if (n->nlmsg_flags & NLM_F_EXCL)
            return -EEXIST;
        NL_SET_ERR_MSG(extack, "Qdisc does not support classes being changed");
        return -EOPNOTSUPP;
    case RTM_DELTCLASS:
        NL_SET_ERR_MSG(extack, "Qdisc does not support classes being deleted");
        return -EOPNOTSUPP;
    default: {
        sk_buff *out = nlmsg_new(4096, GFP_KERNEL);
        if (!out)
            return -ENOBUFS;
        if (tc_fill_tclass(out, q, cl, NETLINK_CB(skb)->portid, n->nlmsg_seq, 0, RTM_NEWTCLASS) < 0) {
            kfree_skb(out);
            return -EINVAL;
        }
        return rtnl_unicast(out, nt, NETLINK_CB(skb)->portid);
    }
    }
}

struct qdisc_dump_args {
    // Must stay the first member, because qdisc_class_dump casts the walker pointer it receives
    // back to this structure.
    qdisc_walker w;
    sk_buff *skb;
    netlink_callback *cb;
};

static int qdisc_class_dump(Qdisc *q, unsigned long cl, qdisc_walker *arg)
{
    qdisc_dump_args *a = (qdisc_dump_args *)arg;
    return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb)->portid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
                          RTM_NEWTCLASS);
}

// Walks the classes of one discipline, resuming where the last part of
// the dump stopped (args[1] classes into the args[0]-th discipline).
static int tc_dump_tclass_qdisc(Qdisc *q, sk_buff *skb, tcmsg *tcm, netlink_callback *cb, int *t_p, int s_t)
{
    // Disciplines with nothing to list still advance the counter, so that a position means the
    // same discipline in each part. A parent id in the request limits the dump to the discipline
    // with that major.
    if ((q->flags & TCQ_F_BUILTIN) || *t_p < s_t || !q->ops->cl_ops || !q->ops->cl_ops->walk ||
        (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
        (*t_p)++;
        return 0;
    }
    // The saved class count applies only to the discipline where the dump stopped; without this
    // reset the next one would lose its first classes.
    if (*t_p > s_t)
        cb->args[1] = 0;
    qdisc_dump_args arg{};
    arg.w.fn = qdisc_class_dump;
    arg.skb = skb;
    arg.cb = cb;
    arg.w.skip = (int)cb->args[1];
    q->ops->cl_ops->walk(q, &arg.w);
    cb->args[1] = (long)arg.w.count;
    // The counter stays on this discipline when the walk was stopped, so the next part returns to
    // it and skips the classes counted in args[1].
    if (arg.w.stop)
        return -1;
    (*t_p)++;
    return 0;
}

static int tc_dump_tclass(sk_buff *skb, netlink_callback *cb)
{
    net *nt = rtnl_request_net(cb->skb);
    const nlmsghdr *nlh = cb->nlh;
    if ((int)nlh->nlmsg_len < NLMSG_HDRLEN + (int)sizeof(tcmsg))
        return 0;
    tcmsg *tcm = (tcmsg *)nlmsg_data(nlh);
    net_device *dev = __dev_get_by_index(nt, tcm->tcm_ifindex);
    // An unknown device ends the dump with no messages instead of an error.
    if (!dev)
        return 0;
    int s_t = (int)cb->args[0], t = 0;
    // The root goes first and is left out of the list walk below, which would otherwise show its
    // classes twice.
    if (tc_dump_tclass_qdisc(dev->qdisc, skb, tcm, cb, &t, s_t) < 0)
        goto done;
    {
        Qdisc *q;
        list_for_each_entry(q, &qdisc_all, list) {
            if (qdisc_dev(q) != dev || q == dev->qdisc)
                continue;
            if (tc_dump_tclass_qdisc(q, skb, tcm, cb, &t, s_t) < 0)
                goto done;
        }
    }
done:
    // After a complete pass t lies beyond the last discipline, so the next call skips them all and
    // adds nothing.
    cb->args[0] = t;
    return (int)skb->len;
}

static int tc_netlink_init()
{
    rtnl_register(AF_UNSPEC, RTM_NEWQDISC, tc_modify_qdisc, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_DELQDISC, tc_get_qdisc, nullptr, 0);
    // Showing has two handlers, one for a single discipline and one for a dump; the class messages
    // below are split in the same way.
    rtnl_register(AF_UNSPEC, RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc, 0);
    rtnl_register(AF_UNSPEC, RTM_NEWTCLASS, tc_ctl_tclass, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_DELTCLASS, tc_ctl_tclass, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_GETTCLASS, tc_ctl_tclass, tc_dump_tclass, 0);
    return 0;
}
subsys_initcall(tc_netlink_init);
