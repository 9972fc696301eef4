// Kernel objects: reference-counted, named nodes with a parent, each one a
// directory of sysfs; ksets group them and supply their uevent hooks.
// Uevents tell user space that an object was added, removed or changed.
#pragma once

#include <kavro/compiler.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/kref.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

#include <stdarg.h>

struct kobject;
struct kset;
struct kernfs_node;
struct sysfs_ops;
struct attribute_group;
struct sock;
struct netlink_ext_ack;

// Namespace types of sysfs entries and uevents.
enum kobj_ns_type {
    KOBJ_NS_TYPE_NONE = 0,
    KOBJ_NS_TYPE_NET,
    KOBJ_NS_TYPES
};

struct kobj_ns_type_operations {
    kobj_ns_type type;
    bool (*current_may_mount)();
    void *(*grab_current_ns)();
    const void *(*netlink_ns)(sock *sk);
    const void *(*initial_ns)();
    void (*drop_ns)(void *ns);
};

// 0, -EINVAL for a bad type, -EBUSY when the type is taken.
int kobj_ns_type_register(const kobj_ns_type_operations *ops);
int kobj_ns_type_registered(kobj_ns_type type);
const kobj_ns_type_operations *kobj_child_ns_ops(const kobject *parent);
const kobj_ns_type_operations *kobj_ns_ops(const kobject *kobj);
void *kobj_ns_grab_current(kobj_ns_type type);
void kobj_ns_drop(kobj_ns_type type, void *ns);
bool kobj_ns_current_may_mount(kobj_ns_type type);
const void *kobj_ns_initial(kobj_ns_type type);

// Member names repeat type names; the aliases keep C++ from reading them
// as a change of the type's meaning.
using sysfs_ops_type = sysfs_ops;
using kset_type = kset;
using kref_type = kref;

// The kind of an object (slot order fixed).
struct kobject_type_record {
    void (*release)(kobject *kobj);
    const sysfs_ops_type *sysfs_ops;
    const attribute_group **default_groups;
    const kobj_ns_type_operations *(*child_ns_type)(const kobject *kobj);
    const void *(*namespace_of)(const kobject *kobj);
    // The owner user and group of the object's sysfs entries.
    void (*get_ownership)(const kobject *kobj, u32 *uid, u32 *gid);
};
using kobj_type = kobject_type_record;

struct kobject {
    const char *name;
    list_head entry; // in the kset
    kobject *parent;
    kset_type *kset;
    const kobject_type_record *ktype;
    kernfs_node *sd; // the sysfs directory
    kref_type kref;
    unsigned int state_initialized : 1;
    unsigned int state_in_sysfs : 1;
    unsigned int state_add_uevent_sent : 1;
    unsigned int state_remove_uevent_sent : 1;
    unsigned int uevent_suppress : 1;
};

// ---------------------------------------------------------------------------
// Uevents.

#define UEVENT_HELPER_PATH_LEN 256
#define UEVENT_NUM_ENVP 64
#define UEVENT_BUFFER_SIZE 2048

enum kobject_action {
    KOBJ_ADD = 0,
    KOBJ_REMOVE,
    KOBJ_CHANGE,
    KOBJ_MOVE,
    KOBJ_ONLINE,
    KOBJ_OFFLINE,
    KOBJ_BIND,
    KOBJ_UNBIND,
};

struct kobj_uevent_env {
    char *argv[3];
    char *envp[UEVENT_NUM_ENVP];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};
#if defined(KAVRO_ARM)
static_assert(sizeof(kobj_uevent_env) == 2324, "a uevent environment is 2,324 bytes");
#endif

// The uevent hooks of a kset; each may be absent.
struct uevent_filter_table {
    // 0 drops the event.
    int (*filter)(const kobject *kobj);
    // The subsystem name; by default the kset's own name.
    const char *(*name)(const kobject *kobj);
    // Adds variables; a non-zero result aborts the event.
    int (*uevent)(const kobject *kobj, kobj_uevent_env *env);
};
using kset_uevent_ops = uevent_filter_table;

struct kset {
    list_head list;
    spinlock_t list_lock;
    kobject kobj;
    const uevent_filter_table *uevent_ops;
};

static inline const char *kobject_name(const kobject *kobj) { return kobj->name; }
static inline kset *to_kset(kobject *kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }
static inline const kobject_type_record *get_ktype(const kobject *kobj) { return kobj->ktype; }

void kobject_init(kobject *kobj, const kobject_type_record *ktype);
int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int kobject_init_and_add(kobject *kobj, const kobject_type_record *ktype, kobject *parent, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// A plain object whose release frees it; none on failure.
kobject *kobject_create_and_add(const char *name, kobject *parent);
int kobject_set_name(kobject *kobj, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs);
// "/"-joined names from the root; allocated, none when a name is missing
// or memory is short.
char *kobject_get_path(const kobject *kobj, gfp_t gfp);
int kobject_rename(kobject *kobj, const char *new_name);
int kobject_move(kobject *kobj, kobject *new_parent);
void kobject_del(kobject *kobj);
kobject *kobject_get(kobject *kobj);
kobject *kobject_get_unless_zero(kobject *kobj);
void kobject_put(kobject *kobj);
const void *kobject_namespace(const kobject *kobj);
void kobject_get_ownership(const kobject *kobj, u32 *uid, u32 *gid);

void kset_init(kset *k);
int kset_register(kset *k);
void kset_unregister(kset *k);
kset *kset_create_and_add(const char *name, const uevent_filter_table *uevent_ops, kobject *parent_kobj);
// The member with this name, with a reference taken; none if absent.
kobject *kset_find_obj(kset *k, const char *name);
static inline kset *kset_get(kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(kset *k) { kobject_put(&k->kobj); }

// The global uevent state: the sequence number (never reset) and the
// helper program ("" for none).
extern u64 uevent_seqnum;
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
extern const char *const kobject_actions[8];

int kobject_uevent(kobject *kobj, kobject_action action);
int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp_ext[]);
int add_uevent_var(kobj_uevent_env *env, const char *format, ...) __attribute__((format(printf, 2, 3)));
u64 uevent_next_seqnum();
// What a write to an object's "uevent" file does: an action name,
// optionally a UUID and KEY=VALUE pairs.
int kobject_uevent_synthesize(kobject *kobj, const char *buf, size_t count);

// The sockets that carry uevents to user space: one per network namespace,
// provided by the kernel-object netlink protocol.
struct uevent_creds {
    u32 uid, gid;
    bool uid_valid, gid_valid;
};
struct uevent_sock;
struct uevent_sock_ops {
    bool (*has_listeners)(uevent_sock *us, unsigned int group);
    // Sends a copy of the message to the group; creds none for the
    // kernel's own.
    int (*broadcast)(uevent_sock *us, const void *msg, size_t len, unsigned int group,
                     const uevent_creds *creds);
    // The ids that user 0 and group 0 of the namespace's owning user
    // namespace map to (each valid only when it maps).
    void (*root_creds)(uevent_sock *us, uevent_creds *creds);
};
struct uevent_sock {
    list_head list;
    const void *net; // the network namespace
    const uevent_sock_ops *ops;
};

// Joins the socket that `create` makes for a namespace to the uevent
// sockets; logs and returns -ENODEV when it cannot be created.
int uevent_net_init(const void *net, uevent_sock *(*create)(const void *net));
void uevent_net_exit(uevent_sock *us);
// A message sent by user space on a uevent socket: checked, then sent to
// group 1 of that namespace.
int uevent_net_rcv(uevent_sock *us, const void *msg, size_t len, bool sender_has_cap_sys_admin,
                   netlink_ext_ack *extack);
// Hands a prepared message to every uevent socket with listeners.
int broadcast_uevent(const void *msg, size_t len);

// The directories of the objects, which sysfs installs when it starts.
// Until then (and with a null table) objects exist without directories and
// without the name-clash check that sysfs makes. Every slot is required.
struct kobject_dir_ops {
    int (*create_dir_ns)(kobject *kobj, const void *ns);
    void (*remove_dir)(kobject *kobj);
    int (*rename_dir_ns)(kobject *kobj, const char *new_name, const void *new_ns);
    int (*move_dir_ns)(kobject *kobj, kobject *new_parent_kobj, const void *new_ns);
    int (*create_groups)(kobject *kobj, const attribute_group **groups);
    void (*remove_groups)(kobject *kobj, const attribute_group **groups);
};
void kobject_set_dir_ops(const kobject_dir_ops *ops);

// The starter of the helper program, which the process code installs:
// starts it with the environment's argument vector and variables without
// waiting; on success it owns the environment and frees it with
// kobject_uevent_env_free. Until one is installed (or with null) no helper
// is started.
using uevent_helper_starter = int (*)(kobj_uevent_env *env);
void kobject_uevent_set_helper_starter(uevent_helper_starter start);
void kobject_uevent_env_free(kobj_uevent_env *env);
