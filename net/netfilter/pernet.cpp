// Where the hook core keeps its blobs: per name space the arrays of the
// IPv4, ARP, bridge and IPv6 points, and per device the ingress blob.
#include <kavro/errno.h>
#include <kavro/initcall.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/netfilter.h>
#include <kavro/slab.h>

// The name space's record: the arrays, and one ingress slot per device
// that has or had an ingress hook.
struct nf_ingress_slot {
    list_head list;
    net_device *dev;
    nf_hook_entries *hooks;
};

struct nf_pernet {
    netns_nf hooks;
    list_head ingress;
};

static unsigned int nf_pernet_id;

static int nf_pernet_init(net *n)
{
    nf_pernet *p = (nf_pernet *)net_generic(n, nf_pernet_id);
    INIT_LIST_HEAD(&p->ingress);
    return 0;
}

static void nf_pernet_exit(net *n)
{
    nf_pernet *p = (nf_pernet *)net_generic(n, nf_pernet_id);
    nf_ingress_slot *s, *tmp;
    list_for_each_entry_safe(s, tmp, &p->ingress, list) {
        list_del(&s->list);
        kfree(s);
    }
}

static pernet_ops_record nf_pernet_ops = {
    {nullptr, nullptr}, nf_pernet_init, nullptr, nf_pernet_exit, nullptr, &nf_pernet_id, sizeof(nf_pernet),
};

netns_nf *nf_net_hooks(net *n)
{
    nf_pernet *p = (nf_pernet *)net_generic(n, nf_pernet_id);
    return p ? &p->hooks : nullptr;
}

net *nf_dev_net(net_device *dev) { return dev_net(dev); }

// Called under the hook mutex by the registration path; the slot lives as
// long as the name space.
nf_hook_entries **nf_dev_ingress_slot(net_device *dev)
{
    nf_pernet *p = (nf_pernet *)net_generic(dev_net(dev), nf_pernet_id);
    if (!p)
        return nullptr;
    nf_ingress_slot *s;
    list_for_each_entry(s, &p->ingress, list)
        if (s->dev == dev)
            return &s->hooks;
    s = (nf_ingress_slot *)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s)
        return nullptr;
    s->dev = dev;
    list_add_tail(&s->list, &p->ingress);
    return &s->hooks;
}

static int netfilter_init() { return register_pernet_subsys(&nf_pernet_ops); }
subsys_initcall(netfilter_init);
