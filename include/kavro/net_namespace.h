// Network name spaces: the per-name-space record of the network stack
// (its devices, their name and index hashes, the per-subsystem pointer
// slots, settings), the per-name-space set-up records and the calls that
// create, find and release name spaces.
#pragma once

#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/idr.h>

struct net_device;
struct proc_dir_entry;
struct ctl_table_header;
struct sock;
struct user_namespace;
struct task_struct;
struct file;
struct seq_file;
struct sysctl_entry_record;

// Buckets of the per-name-space device name and index hashes.
#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

// The flag of clone and unshare that asks for a new network name space.
#ifndef CLONE_NEWNET
#define CLONE_NEWNET 0x40000000ull
#endif

// The per-subsystem pointer slots of a name space (ids from the pernet
// records' id pointers).
#define NET_GENERIC_SLOTS 32

struct netns_core {
    int sysctl_somaxconn;
    ctl_table_header *sysctl_hdr;
};

struct net {
    unsigned int id;  // a small number of its own (0 for the initial one)
    unsigned int ns_inum; // its inode number in the name-space file system
    int ns_count;     // active references: users of the name space
    int passive;      // references that keep only the record
    list_head list;   // all name spaces (net_namespace_list)
    list_head exit_list;
    user_namespace *user_ns; // null: the initial user name space
    unsigned int ifindex;     // the last interface index handed out
    unsigned int dev_base_seq;
    list_head dev_base_head;  // devices in registration order
    hlist_head *dev_name_head;
    hlist_head *dev_index_head;
    net_device *loopback_dev;
    proc_dir_entry *proc_net;  // null: the initial /proc/net
    sock *rtnl;                // the kernel's routing netlink socket
    sock *genl_sock;
    sock *uevent_sock;
    netns_core core;
    // Peer name space ids (NSIDs), under nsid_lock.
    idr netns_ids;
    spinlock_t nsid_lock;
    // Subsystem slots: net_generic(net, id).
    void *gen[NET_GENERIC_SLOTS];
    net *cleanup_next; // on the list of name spaces a worker tears down
};

extern net init_net;
// All name spaces, under net_rwsem-like protection of pernet_ops_mutex
// for changes (RCU for readers).
extern list_head net_namespace_list;
extern mutex pernet_ops_mutex;

// The per-name-space set-up record: init in registration order on
// creation (subsystems before devices), pre_exit, exit and exit_batch on
// destruction. With id and size set, size bytes are allocated per name
// space and reached through net_generic(net, *id).
struct pernet_ops_record {
    list_head list;
    int (*init)(net *n);
    void (*pre_exit)(net *n);
    void (*exit)(net *n);
    void (*exit_batch)(list_head *net_exit_list);
    unsigned int *id;
    size_t size;
};
using pernet_operations = pernet_ops_record;

int register_pernet_subsys(pernet_ops_record *ops);
void unregister_pernet_subsys(pernet_ops_record *ops);
int register_pernet_device(pernet_ops_record *ops);
void unregister_pernet_device(pernet_ops_record *ops);

static inline void *net_generic(const net *n, unsigned int id) { return id < NET_GENERIC_SLOTS ? n->gen[id] : nullptr; }

static inline net *get_net(net *n)
{
    __atomic_add_fetch(&n->ns_count, 1, __ATOMIC_RELAXED);
    return n;
}
// Takes a reference unless the name space is already dying.
net *maybe_get_net(net *n);
void __put_net(net *n);
static inline void put_net(net *n)
{
    if (__atomic_sub_fetch(&n->ns_count, 1, __ATOMIC_ACQ_REL) == 0)
        __put_net(n);
}
// put_net for callers that may not sleep (a socket freed from a softirq,
// a task freed after a grace period): the teardown runs on a worker.
void put_net_async(net *n);
static inline bool net_eq(const net *a, const net *b) { return a == b; }
static inline bool check_net(const net *n) { return __atomic_load_n(&n->ns_count, __ATOMIC_RELAXED) != 0; }

// A name space for a new task: with CLONE_NEWNET a new one (the caller
// needs CAP_SYS_ADMIN, else -EPERM), otherwise old with one more
// reference. An ERR_PTR on failure.
net *copy_net_ns(unsigned long flags, user_namespace *user_ns, net *old);
net *netns_copy_for_clone(unsigned long flags, net *old);
// The name space of the calling task (the initial one until tasks carry
// their own).
net *current_net(void);
// get_net_ns_by_pid: <kavro/nsproxy.h>.
net *get_net_ns_by_fd(int fd);
net *get_net_ns(net *n);
void net_ns_barrier(void);
void net_ns_get_ownership(const net *n, u32 *uid, u32 *gid);

// Peer name-space ids: -1 (NETNSA_NSID_NOT_ASSIGNED) when none.
#ifndef NETNSA_NSID_NOT_ASSIGNED
#define NETNSA_NSID_NOT_ASSIGNED (-1)
#endif
int peernet2id(const net *n, net *peer);
int peernet2id_alloc(net *n, net *peer, gfp_t gfp);
bool peernet_has_id(const net *n, net *peer);
net *get_net_ns_by_id(const net *n, int id);
int peernet2id_assign(net *n, net *peer, int nsid);

#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)

// The name space an open file of /proc/<pid>/net (or /proc/net, which is
// /proc/self/net) shows: the one the task <pid> was in when the directory
// was looked up. The initial name space for any other file, and for null.
net *proc_net_of(const file *f);
// The same for the show routines of sequence files under /proc/net.
net *seq_file_net(const seq_file *m);
// The name space a read or write of a /proc/sys/net setting acts on: the
// calling task's. Per-name-space settings keep their value in a field of
// the name space (its record or a net_generic slot) and hand it to
// net_sysctl_handle, which runs handler on a copy of table whose data
// points at that field (sized as table->maxlen).
net *sysctl_net(const sysctl_entry_record *table);
int net_sysctl_handle(const sysctl_entry_record *table, void *data,
                      int (*handler)(const sysctl_entry_record *, int, char *, size_t *, loff_t_k *), int write,
                      char *buffer, size_t *lenp, loff_t_k *ppos);

// Start-up of the name-space machinery (the initial name space's pernet
// records run as they register).
void net_ns_init(void);
