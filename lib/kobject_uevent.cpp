// Uevents: the environment of KEY=VALUE variables built for an object's
// add, remove or change, its delivery to the uevent sockets of the network
// namespaces and to the helper program, and the synthetic events written
// to an object's "uevent" file.
//
// One lock orders sequence numbers and sends, so listeners see sequence
// numbers in increasing order; the socket list changes under it too. It is
// a spin lock until the sleeping locks exist; the socket operations must
// not sleep meanwhile.
#include <kavro/kobject.h>
#include <kavro/netlink.h>
#include <kavro/slab.h>

#include "klib_internal.h"

#include <string.h>

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";

namespace {
uevent_helper_starter helper_starter;
} // namespace

void kobject_uevent_set_helper_starter(uevent_helper_starter start)
{
    __atomic_store_n(&helper_starter, start, __ATOMIC_RELEASE);
}

const char *const kobject_actions[8] = {
    "add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};

namespace {

DEFINE_SPINLOCK(uevent_sock_mutex);
LIST_HEAD(uevent_sock_list);

constexpr unsigned int uevent_group = 1;
constexpr size_t uuid_string_len = 36;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool uuid_is_valid(const char *s)
{
    for (size_t i = 0; i < uuid_string_len; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-')
                return false;
        } else if (!is_hex(s[i])) {
            return false;
        }
    }
    return true;
}

size_t copy_bounded(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size) {
        size_t n = len >= size ? size - 1 : len;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

// Removes every MODALIAS= variable; the later ones move down.
void zap_modalias_env(kobj_uevent_env *env)
{
    static const char modalias_prefix[] = "MODALIAS=";
    for (int i = 0; i < env->envp_idx;) {
        if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
            i++;
            continue;
        }
        size_t len = strlen(env->envp[i]) + 1;
        if (i != env->envp_idx - 1) {
            char *next = env->envp[i + 1];
            memmove(env->envp[i], next, (size_t)(env->buf + env->buflen - next));
            for (int j = i; j < env->envp_idx - 1; j++)
                env->envp[j] = env->envp[j + 1] - len;
        }
        env->envp_idx--;
        env->envp[env->envp_idx] = nullptr;
        env->buflen -= (int)len;
    }
}

int init_uevent_argv(kobj_uevent_env *env, const char *subsystem)
{
    int buffer_size = (int)sizeof(env->buf) - env->buflen;
    int len = (int)copy_bounded(&env->buf[env->buflen], subsystem, (size_t)buffer_size);
    if (len >= buffer_size) {
        printk(KERN_WARNING "init_uevent_argv: buffer size of %d too small, needed %d\n", buffer_size, len);
        return -ENOMEM;
    }
    env->argv[0] = uevent_helper;
    env->argv[1] = &env->buf[env->buflen];
    env->argv[2] = nullptr;
    env->buflen += len + 1;
    return 0;
}

// "action@devpath", its NUL, then the variables.
char *build_message(const kobj_uevent_env *env, const char *action_string, const char *devpath, size_t *len)
{
    size_t head = strlen(action_string) + 1 + strlen(devpath) + 1;
    char *msg = (char *)kmalloc(head + (size_t)env->buflen, GFP_KERNEL);
    if (!msg)
        return nullptr;
    snprintf(msg, head, "%s@%s", action_string, devpath);
    memcpy(msg + head, env->buf, (size_t)env->buflen);
    *len = head + (size_t)env->buflen;
    return msg;
}

inline int delivered(int r) { return (r == -ENOBUFS || r == -ESRCH) ? 0 : r; }

int broadcast_untagged(const kobj_uevent_env *env, const char *action_string, const char *devpath)
{
    int retval = 0;
    char *msg = nullptr;
    size_t len = 0;
    uevent_sock *us;
    list_for_each_entry(us, &uevent_sock_list, list) {
        if (!us->ops->has_listeners || !us->ops->has_listeners(us, uevent_group))
            continue;
        // Built once and shared by every socket.
        if (!msg) {
            msg = build_message(env, action_string, devpath, &len);
            if (!msg)
                return -ENOMEM;
        }
        retval = delivered(us->ops->broadcast(us, msg, len, uevent_group, nullptr));
    }
    kfree(msg);
    return retval;
}

int broadcast_tagged(const void *net, const kobj_uevent_env *env, const char *action_string, const char *devpath)
{
    uevent_sock *us, *found = nullptr;
    list_for_each_entry(us, &uevent_sock_list, list) {
        if (us->net == net) {
            found = us;
            break;
        }
    }
    if (!found)
        return 0;
    size_t len;
    char *msg = build_message(env, action_string, devpath, &len);
    if (!msg)
        return -ENOMEM;
    uevent_creds creds = {0, 0, false, false};
    if (found->ops->root_creds)
        found->ops->root_creds(found, &creds);
    int r = delivered(found->ops->broadcast(found, msg, len, uevent_group, &creds));
    kfree(msg);
    return r;
}

int kobject_uevent_net_broadcast(kobject *kobj, const kobj_uevent_env *env, const char *action_string,
                                 const char *devpath)
{
    const void *net = nullptr;
    const kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
    if (!ops && kobj->kset) {
        kobject *ksobj = &kobj->kset->kobj;
        if (ksobj->parent)
            ops = kobj_ns_ops(ksobj->parent);
    }
    // Objects carry network namespace tags only; they choose the socket.
    if (ops && ops->type == KOBJ_NS_TYPE_NET && kobj->ktype && kobj->ktype->namespace_of)
        net = kobj->ktype->namespace_of(kobj);
    if (!net)
        return broadcast_untagged(env, action_string, devpath);
    return broadcast_tagged(net, env, action_string, devpath);
}

// Objects of a namespace other than the initial one stay away from the
// helper, which runs in the initial namespaces.
bool kobj_usermode_filter(const kobject *kobj)
{
    const kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
    if (!ops)
        return false;
    const void *ns = kobj->ktype && kobj->ktype->namespace_of ? kobj->ktype->namespace_of(kobj) : nullptr;
    const void *init_ns = ops->initial_ns ? ops->initial_ns() : nullptr;
    return ns && ns != init_ns;
}

int kobject_action_type(const char *buf, size_t count, kobject_action *type, const char **args, size_t *args_count)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return -EINVAL;
    const char *blank = (const char *)memchr(buf, ' ', count);
    size_t count_first;
    if (blank) {
        count_first = (size_t)(blank - buf);
        *args = blank + 1;
        *args_count = count - count_first - 1;
    } else {
        count_first = count;
        *args = nullptr;
        *args_count = 0;
    }
    // Lengths first: a NUL inside the written action must not end the
    // comparison early (nor let it run past the name).
    for (unsigned int a = 0; a < ARRAY_SIZE(kobject_actions); a++) {
        if (strlen(kobject_actions[a]) != count_first || memcmp(kobject_actions[a], buf, count_first) != 0)
            continue;
        *type = (kobject_action)a;
        return 0;
    }
    return -EINVAL;
}

// A UUID, then " KEY=VALUE" pairs of letters and digits.
int kobject_action_args(const char *buf, size_t count, kobj_uevent_env **ret_env)
{
    if (count < uuid_string_len || !uuid_is_valid(buf) || (count > uuid_string_len && buf[uuid_string_len] != ' '))
        return -EINVAL;
    kobj_uevent_env *env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
    if (!env)
        return -ENOMEM;
    int r = add_uevent_var(env, "SYNTH_UUID=%.*s", (int)uuid_string_len, buf);
    if (r)
        goto fail;
    buf += uuid_string_len;
    count -= uuid_string_len;
    while (count > 0) {
        if (*buf != ' ') {
            r = -EINVAL;
            goto fail;
        }
        buf++;
        count--;
        const char *key = buf;
        size_t key_len = 0;
        while (count && is_alnum(*buf)) {
            buf++;
            count--;
            key_len++;
        }
        if (!key_len || !count || *buf != '=') {
            r = -EINVAL;
            goto fail;
        }
        buf++;
        count--;
        const char *value = buf;
        size_t value_len = 0;
        while (count && is_alnum(*buf)) {
            buf++;
            count--;
            value_len++;
        }
        if (!value_len) {
            r = -EINVAL;
            goto fail;
        }
        r = add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", (int)key_len, key, (int)value_len, value);
        if (r)
            goto fail;
    }
    // The list handed on must end in a null pointer.
    if (env->envp_idx >= UEVENT_NUM_ENVP) {
        r = -ENOMEM;
        goto fail;
    }
    *ret_env = env;
    return 0;
fail:
    kfree(env);
    return r;
}

} // namespace

int add_uevent_var(kobj_uevent_env *env, const char *format, ...)
{
    if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
        printk(KERN_WARNING "add_uevent_var: too many keys\n");
        klib::stack_dump();
        return -ENOMEM;
    }
    int room = (int)sizeof(env->buf) - env->buflen;
    va_list args;
    va_start(args, format);
    int len = vsnprintf(&env->buf[env->buflen], (size_t)room, format, args);
    va_end(args);
    if (len < 0 || len >= room) {
        printk(KERN_WARNING "add_uevent_var: buffer size too small\n");
        klib::stack_dump();
        return -ENOMEM;
    }
    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += len + 1;
    return 0;
}

void kobject_uevent_env_free(kobj_uevent_env *env) { kfree(env); }

u64 uevent_next_seqnum()
{
    spin_guard g(&uevent_sock_mutex);
    return ++uevent_seqnum;
}

int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp_ext[])
{
    if ((unsigned int)action >= ARRAY_SIZE(kobject_actions))
        return -EINVAL;
    const char *action_string = kobject_actions[action];

    // Marked before anything can fail, so that the final put does not send
    // another remove.
    if (action == KOBJ_REMOVE)
        kobj->state_remove_uevent_sent = 1;

    kobject *top_kobj = kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return -EINVAL;
    kset *kset = top_kobj->kset;
    const uevent_filter_table *uevent_ops = kset->uevent_ops;

    if (kobj->uevent_suppress)
        return 0;
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kobj))
        return 0;
    const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kobj) : kobject_name(&kset->kobj);
    if (!subsystem)
        return 0;

    int retval = 0;
    char *devpath = nullptr;
    kobj_uevent_env *env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
    if (!env)
        return -ENOMEM;
    devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        retval = -ENOENT;
        goto exit;
    }

    retval = add_uevent_var(env, "ACTION=%s", action_string);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    if (retval)
        goto exit;
    for (int i = 0; envp_ext && envp_ext[i]; i++) {
        retval = add_uevent_var(env, "%s", envp_ext[i]);
        if (retval)
            goto exit;
    }
    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(kobj, env);
        if (retval)
            goto exit;
    }

    if (action == KOBJ_ADD)
        kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_UNBIND)
        zap_modalias_env(env);

    spin_lock(&uevent_sock_mutex);
    retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
    if (retval) {
        spin_unlock(&uevent_sock_mutex);
        goto exit;
    }
    retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);
    spin_unlock(&uevent_sock_mutex);

    if (uevent_helper[0] && !kobj_usermode_filter(kobj)) {
        retval = add_uevent_var(env, "HOME=/");
        if (retval)
            goto exit;
        retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
        if (retval)
            goto exit;
        retval = init_uevent_argv(env, subsystem);
        if (retval)
            goto exit;
        // Until the process code can start programs there is no helper
        // to hand the environment to.
        if (uevent_helper_starter start = __atomic_load_n(&helper_starter, __ATOMIC_ACQUIRE)) {
            retval = start(env);
            if (!retval)
                env = nullptr;
        }
    }

exit:
    kfree(devpath);
    kfree(env);
    return retval;
}

int kobject_uevent(kobject *kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

int kobject_uevent_synthesize(kobject *kobj, const char *buf, size_t count)
{
    const char *msg = nullptr;
    kobject_action action;
    const char *action_args;
    size_t args_count;
    int r = kobject_action_type(buf, count, &action, &action_args, &args_count);
    if (r) {
        msg = "unknown uevent action string";
        goto out;
    }
    if (!action_args) {
        char no_uuid[] = "SYNTH_UUID=0";
        char *envp[] = {no_uuid, nullptr};
        r = kobject_uevent_env(kobj, action, envp);
        goto out;
    }
    {
        kobj_uevent_env *env = nullptr;
        r = kobject_action_args(action_args, args_count, &env);
        if (r == -EINVAL) {
            msg = "incorrect uevent action arguments";
            goto out;
        }
        if (r)
            goto out;
        r = kobject_uevent_env(kobj, action, env->envp);
        kfree(env);
    }
out:
    if (r) {
        char *devpath = kobject_get_path(kobj, GFP_KERNEL);
        printk(KERN_WARNING "synth uevent: %s: %s\n", devpath ? devpath : "unknown device",
               msg ? msg : "failed to send uevent");
        kfree(devpath);
    }
    return r;
}

int broadcast_uevent(const void *msg, size_t len)
{
    spin_guard g(&uevent_sock_mutex);
    int retval = -ESRCH;
    uevent_sock *us;
    list_for_each_entry(us, &uevent_sock_list, list) {
        if (!us->ops->has_listeners || !us->ops->has_listeners(us, uevent_group))
            continue;
        int r = us->ops->broadcast(us, msg, len, uevent_group, nullptr);
        if (r == 0 || retval != 0)
            retval = r;
    }
    return retval;
}

int uevent_net_init(const void *net, uevent_sock *(*create)(const void *net))
{
    uevent_sock *us = create ? create(net) : nullptr;
    if (!us || IS_ERR(us)) {
        printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
        return -ENODEV;
    }
    us->net = net;
    spin_guard g(&uevent_sock_mutex);
    list_add_tail(&us->list, &uevent_sock_list);
    return 0;
}

void uevent_net_exit(uevent_sock *us)
{
    spin_guard g(&uevent_sock_mutex);
    list_del_init(&us->list);
}

int uevent_net_rcv(uevent_sock *us, const void *msg, size_t len, bool sender_has_cap_sys_admin,
                   netlink_ext_ack *extack)
{
    if (!sender_has_cap_sys_admin) {
        NL_SET_ERR_MSG(extack, "missing CAP_SYS_ADMIN capability");
        return -EPERM;
    }
    if (len > UEVENT_BUFFER_SIZE) {
        NL_SET_ERR_MSG(extack, "uevent message too big");
        return -EINVAL;
    }
    spin_guard g(&uevent_sock_mutex);
    return delivered(us->ops->broadcast(us, msg, len, uevent_group, nullptr));
}
