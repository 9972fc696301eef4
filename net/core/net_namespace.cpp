// Network name spaces: the initial one, the per-name-space set-up records
// (subsystems first, then devices), creation for clone and unshare, and
// teardown when the last reference goes.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/net_namespace.h>
#include <kavro/nsproxy.h>
#include <kavro/nsfs.h>
#include <kavro/fdtable.h>
#include <kavro/sched.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/workqueue.h>

static hlist_head init_net_name_head[NETDEV_HASHENTRIES];
static hlist_head init_net_index_head[NETDEV_HASHENTRIES];

net init_net = {
    .id = 0,
    .ns_count = 1,
    .passive = 1,
    .list = LIST_HEAD_INIT(init_net.list),
    .exit_list = LIST_HEAD_INIT(init_net.exit_list),
    .user_ns = nullptr,
    .ifindex = 0,
    .dev_base_seq = 1,
    .dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
    .dev_name_head = init_net_name_head,
    .dev_index_head = init_net_index_head,
    .core = {.sysctl_somaxconn = 4096, .sysctl_hdr = nullptr},
};

LIST_HEAD(net_namespace_list);
DEFINE_MUTEX(pernet_ops_mutex);
static bool pernet_ready;

// All records in one list: subsystems before first_device, devices from it.
static LIST_HEAD(pernet_list);
static list_head *first_device = &pernet_list;
static unsigned int next_generic_id = 1; // 0 stays unused: "no slot"
static unsigned int next_net_id = 1;

// The settings of a name space's devices are seen from inside it only.
static bool sysctl_owner_is_current_net(const void *owner) { return owner == current_net(); }

static void pernet_setup(void)
{
    if (pernet_ready)
        return;
    pernet_ready = true;
    sysctl_set_owner_check(sysctl_owner_is_current_net);
    spin_lock_init(&init_net.nsid_lock);
    idr_init(&init_net.netns_ids);
    init_net.ns_inum = ns_alloc_inum();
    list_add_tail(&init_net.list, &net_namespace_list);
}

void net_ns_init(void) { pernet_setup(); }

static int ops_init(const pernet_ops_record *ops, net *n)
{
    void *data = nullptr;
    if (ops->id && ops->size) {
        data = kzalloc(ops->size, GFP_KERNEL);
        if (!data)
            return -ENOMEM;
        n->gen[*ops->id] = data;
    }
    int err = ops->init ? ops->init(n) : 0;
    if (err && data) {
        n->gen[*ops->id] = nullptr;
        kfree(data);
    }
    return err;
}

static void ops_free(const pernet_ops_record *ops, net *n)
{
    if (ops->id && ops->size) {
        kfree(n->gen[*ops->id]);
        n->gen[*ops->id] = nullptr;
    }
}

// Runs the exits of one record for one name space.
static void ops_exit_one(const pernet_ops_record *ops, net *n)
{
    if (ops->pre_exit)
        ops->pre_exit(n);
    if (ops->exit)
        ops->exit(n);
    if (ops->exit_batch) {
        LIST_HEAD(one);
        list_add(&n->exit_list, &one);
        ops->exit_batch(&one);
        list_del_init(&n->exit_list);
    }
    ops_free(ops, n);
}

static int register_pernet_operations(list_head *list, pernet_ops_record *ops)
{
    if (ops->id) {
        if (!*ops->id) {
            if (next_generic_id >= NET_GENERIC_SLOTS)
                return -ENOSPC;
            *ops->id = next_generic_id++;
        }
    }
    list_add_tail(&ops->list, list);
    // The record's init runs for every name space that exists; a failure
    // undoes it for those done so far.
    net *n;
    for_each_net(n) {
        int err = ops_init(ops, n);
        if (err) {
            net *u;
            for_each_net(u) {
                if (u == n)
                    break;
                ops_exit_one(ops, u);
            }
            list_del(&ops->list);
            return err;
        }
    }
    return 0;
}

static void unregister_pernet_operations(pernet_ops_record *ops)
{
    list_del(&ops->list);
    net *n;
    for_each_net(n)
        ops_exit_one(ops, n);
}

int register_pernet_subsys(pernet_ops_record *ops)
{
    pernet_setup();
    mutex_lock(&pernet_ops_mutex);
    int err = register_pernet_operations(first_device, ops);
    mutex_unlock(&pernet_ops_mutex);
    return err;
}

void unregister_pernet_subsys(pernet_ops_record *ops)
{
    mutex_lock(&pernet_ops_mutex);
    unregister_pernet_operations(ops);
    mutex_unlock(&pernet_ops_mutex);
}

int register_pernet_device(pernet_ops_record *ops)
{
    pernet_setup();
    mutex_lock(&pernet_ops_mutex);
    int err = register_pernet_operations(&pernet_list, ops);
    if (!err && first_device == &pernet_list)
        first_device = &ops->list;
    mutex_unlock(&pernet_ops_mutex);
    return err;
}

void unregister_pernet_device(pernet_ops_record *ops)
{
    mutex_lock(&pernet_ops_mutex);
    if (&ops->list == first_device)
        first_device = first_device->next;
    unregister_pernet_operations(ops);
    mutex_unlock(&pernet_ops_mutex);
}

static net *net_alloc(void)
{
    net *n = (net *)kzalloc(sizeof(net), GFP_KERNEL);
    if (!n)
        return nullptr;
    n->dev_name_head = (hlist_head *)kcalloc(NETDEV_HASHENTRIES, sizeof(hlist_head), GFP_KERNEL);
    n->dev_index_head = (hlist_head *)kcalloc(NETDEV_HASHENTRIES, sizeof(hlist_head), GFP_KERNEL);
    if (!n->dev_name_head || !n->dev_index_head) {
        kfree(n->dev_name_head);
        kfree(n->dev_index_head);
        kfree(n);
        return nullptr;
    }
    n->ns_count = 1;
    n->passive = 1;
    INIT_LIST_HEAD(&n->list);
    INIT_LIST_HEAD(&n->exit_list);
    INIT_LIST_HEAD(&n->dev_base_head);
    n->dev_base_seq = 1;
    n->core.sysctl_somaxconn = 4096;
    idr_init(&n->netns_ids);
    spin_lock_init(&n->nsid_lock);
    return n;
}

static void net_free(net *n)
{
    idr_destroy(&n->netns_ids);
    kfree(n->dev_name_head);
    kfree(n->dev_index_head);
    kfree(n);
}

// Runs every record's init in order; on failure the ones done are undone
// in reverse order.
static int setup_net(net *n)
{
    pernet_ops_record *ops;
    int err = 0;
    list_for_each_entry(ops, &pernet_list, list) {
        err = ops_init(ops, n);
        if (err)
            break;
    }
    if (!err)
        return 0;
    for (list_head *p = ops->list.prev; p != &pernet_list; p = p->prev)
        ops_exit_one(list_entry(p, pernet_ops_record, list), n);
    return err;
}

net *copy_net_ns(unsigned long flags, user_namespace *user_ns, net *old)
{
    if (!(flags & CLONE_NEWNET))
        return get_net(old);
    // A new name space is a new set of devices, addresses and routes: the
    // caller must administer its user name space.
    if (!capable(CAP_SYS_ADMIN))
        return (net *)ERR_PTR(-EPERM);
    pernet_setup();
    net *n = net_alloc();
    if (!n)
        return (net *)ERR_PTR(-ENOMEM);
    n->user_ns = user_ns;
    n->ns_inum = ns_alloc_inum();
    mutex_lock(&pernet_ops_mutex);
    n->id = next_net_id++;
    int err = setup_net(n);
    if (!err)
        list_add_tail_rcu(&n->list, &net_namespace_list);
    mutex_unlock(&pernet_ops_mutex);
    if (err) {
        net_free(n);
        return (net *)ERR_PTR(err);
    }
    return n;
}

net *netns_copy_for_clone(unsigned long flags, net *old) { return copy_net_ns(flags, old->user_ns, old); }

net *maybe_get_net(net *n)
{
    int c = __atomic_load_n(&n->ns_count, __ATOMIC_RELAXED);
    while (c) {
        if (__atomic_compare_exchange_n(&n->ns_count, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return n;
    }
    return nullptr;
}

net *get_net_ns(net *n) { return get_net(n); }

// The last user went: the exits run in reverse registration order
// (devices before subsystems), then the record goes after a grace period.
void __put_net(net *n)
{
    if (n == &init_net) {
        printk(KERN_ERR "net: the initial name space lost its last reference\n");
        return;
    }
    mutex_lock(&pernet_ops_mutex);
    list_del_rcu(&n->list);
    // Other name spaces forget their ids for this one.
    net *peer;
    for_each_net(peer) {
        spin_lock(&peer->nsid_lock);
        int id = peernet2id(peer, n);
        if (id >= 0)
            idr_remove(&peer->netns_ids, (unsigned long)id);
        spin_unlock(&peer->nsid_lock);
    }
    pernet_ops_record *ops;
    list_for_each_entry(ops, &pernet_list, list) {
        if (ops->pre_exit)
            ops->pre_exit(n);
    }
    for (list_head *p = pernet_list.prev; p != &pernet_list; p = p->prev) {
        ops = list_entry(p, pernet_ops_record, list);
        if (ops->exit)
            ops->exit(n);
    }
    for (list_head *p = pernet_list.prev; p != &pernet_list; p = p->prev) {
        ops = list_entry(p, pernet_ops_record, list);
        if (ops->exit_batch) {
            LIST_HEAD(one);
            list_add(&n->exit_list, &one);
            ops->exit_batch(&one);
            list_del_init(&n->exit_list);
        }
        ops_free(ops, n);
    }
    mutex_unlock(&pernet_ops_mutex);
    synchronize_rcu();
    if (__atomic_sub_fetch(&n->passive, 1, __ATOMIC_ACQ_REL) == 0)
        net_free(n);
}

// Name spaces whose last reference went where sleeping is not allowed.
static DEFINE_SPINLOCK(cleanup_list_lock);
static net *cleanup_list;

static void cleanup_net(work_struct *)
{
    for (;;) {
        spin_lock(&cleanup_list_lock);
        net *n = cleanup_list;
        if (n)
            cleanup_list = n->cleanup_next;
        spin_unlock(&cleanup_list_lock);
        if (!n)
            return;
        __put_net(n);
    }
}
static DECLARE_WORK(net_cleanup_work, cleanup_net);

void put_net_async(net *n)
{
    if (__atomic_sub_fetch(&n->ns_count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    spin_lock(&cleanup_list_lock);
    n->cleanup_next = cleanup_list;
    cleanup_list = n;
    spin_unlock(&cleanup_list_lock);
    schedule_work(&net_cleanup_work);
}

void net_ns_barrier(void)
{
    mutex_lock(&pernet_ops_mutex);
    mutex_unlock(&pernet_ops_mutex);
}

// The name space of the calling task's new sockets and devices.
net *current_net(void)
{
    task_struct *t = current;
    nsproxy *ns = t ? t->nsproxy : nullptr;
    return ns ? ns->net_ns : &init_net;
}

// The name space of an open file of /proc/<pid>/ns/net (or of a bind of
// one), with a reference.
net *get_net_ns_by_fd(int fd)
{
    file *f = fget((unsigned int)fd);
    if (!f)
        return (net *)ERR_PTR(-EBADF);
    void *ns = nullptr;
    const proc_ns_operations *ops = ns_file_ops(f, &ns);
    net *n = ops && ops->type == (int)CLONE_NEWNET ? get_net((net *)ns) : (net *)ERR_PTR(-EINVAL);
    fput(f);
    return n;
}

void net_ns_get_ownership(const net *n, u32 *uid, u32 *gid)
{
    (void)n;
    *uid = 0;
    *gid = 0;
}

// ---------------------------------------------------------------------------
// Peer ids.

struct nsid_find {
    const net *peer;
    int id;
};

static int nsid_match(int id, void *p, void *data)
{
    nsid_find *f = (nsid_find *)data;
    if (p == f->peer) {
        f->id = id;
        return 1;
    }
    return 0;
}

static int __peernet2id(const net *n, const net *peer)
{
    nsid_find f = {peer, NETNSA_NSID_NOT_ASSIGNED};
    idr_for_each(&n->netns_ids, nsid_match, &f);
    return f.id;
}

int peernet2id(const net *n, net *peer)
{
    if (n == peer)
        return NETNSA_NSID_NOT_ASSIGNED;
    return __peernet2id(n, peer);
}

bool peernet_has_id(const net *n, net *peer) { return peernet2id(n, peer) >= 0; }

int peernet2id_alloc(net *n, net *peer, gfp_t gfp)
{
    if (!check_net(n) || !check_net(peer))
        return NETNSA_NSID_NOT_ASSIGNED;
    spin_lock(&n->nsid_lock);
    int id = __peernet2id(n, peer);
    if (id < 0) {
        id = idr_alloc(&n->netns_ids, peer, 0, 0, gfp);
        if (id < 0)
            id = NETNSA_NSID_NOT_ASSIGNED;
    }
    spin_unlock(&n->nsid_lock);
    return id;
}

// Gives peer the id nsid in n (any free one when nsid is negative):
// the id, -EEXIST when peer has one already, -ENOSPC when nsid is taken.
int peernet2id_assign(net *n, net *peer, int nsid)
{
    if (!check_net(n) || !check_net(peer))
        return -EINVAL;
    spin_lock(&n->nsid_lock);
    int id = __peernet2id(n, peer);
    if (id >= 0) {
        spin_unlock(&n->nsid_lock);
        return -EEXIST;
    }
    id = nsid >= 0 ? idr_alloc(&n->netns_ids, peer, nsid, nsid + 1, GFP_ATOMIC)
                   : idr_alloc(&n->netns_ids, peer, 0, 0, GFP_ATOMIC);
    spin_unlock(&n->nsid_lock);
    return id;
}

net *get_net_ns_by_id(const net *n, int id)
{
    if (id < 0)
        return nullptr;
    net *peer = (net *)idr_find(&n->netns_ids, (unsigned long)id);
    return peer ? maybe_get_net(peer) : nullptr;
}

// ---------------------------------------------------------------------------
// Which name space a /proc/net file or a /proc/sys/net setting is about.

// The process file system's magic: only its inodes carry a name space.
#define PROC_FS_MAGIC 0x9fa0

net *proc_net_of(const file *f)
{
    const inode *i = f ? f->f_inode : nullptr;
    // The inodes below a /proc/<pid>/net directory hold a reference to
    // the name space in i_private (no other proc inode sets it).
    if (i && i->i_sb && i->i_sb->s_magic == PROC_FS_MAGIC && i->i_private)
        return (net *)i->i_private;
    return &init_net;
}

net *seq_file_net(const seq_file *m) { return proc_net_of(m ? m->file_of : nullptr); }

net *sysctl_net(const ctl_table *table)
{
    (void)table;
    return current_net();
}

int net_sysctl_handle(const ctl_table *table, void *data, proc_handler_t *handler, int write, char *buffer,
                      size_t *lenp, loff_t_k *ppos)
{
    ctl_table copy = *table;
    copy.data = data;
    return handler(&copy, write, buffer, lenp, ppos);
}
