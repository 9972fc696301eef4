// The upper-layer-protocol registry: protocols that take over a TCP
// socket's operations by name (TCP_ULP).
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/net/tcp_fastopen.h>
#include <kavro/spinlock.h>

#include <string.h>

int (*tcp_ulp_request_module)(const char *modname);

namespace {

list_head tcp_ulp_list = LIST_HEAD_INIT(tcp_ulp_list);
spinlock_t tcp_ulp_list_lock;

tcp_ulp_ops *find_locked(const char *name)
{
    tcp_ulp_ops *e;
    list_for_each_entry(e, &tcp_ulp_list, list)
    {
        if (strcmp(e->name, name) == 0)
            return e;
    }
    return nullptr;
}

} // namespace

int tcp_register_ulp(tcp_ulp_ops *type)
{
    int ret = 0;
    spin_lock(&tcp_ulp_list_lock);
    if (find_locked(type->name))
        ret = -EEXIST;
    else
        list_add_tail(&type->list, &tcp_ulp_list);
    spin_unlock(&tcp_ulp_list_lock);
    return ret;
}

void tcp_unregister_ulp(tcp_ulp_ops *type)
{
    spin_lock(&tcp_ulp_list_lock);
    list_del(&type->list);
    spin_unlock(&tcp_ulp_list_lock);
}

void tcp_get_available_ulp(char *buf, unsigned int maxlen)
{
    unsigned int off = 0;
    buf[0] = 0;
    spin_lock(&tcp_ulp_list_lock);
    tcp_ulp_ops *e;
    list_for_each_entry(e, &tcp_ulp_list, list)
    {
        int n = KAVRO_PRINTFN(snprintf)(buf + off, maxlen - off, "%s%s", off ? " " : "", e->name);
        if (n < 0 || off + (unsigned)n >= maxlen)
            break;
        off += (unsigned)n;
    }
    spin_unlock(&tcp_ulp_list_lock);
}

const tcp_ulp_ops *tcp_sk_ulp(const struct sock *sk) { return inet_csk(sk)->icsk_ulp_ops; }

int tcp_set_ulp(struct sock *sk, const char *name, bool net_admin)
{
    spin_lock(&tcp_ulp_list_lock);
    tcp_ulp_ops *ops = find_locked(name);
    spin_unlock(&tcp_ulp_list_lock);
    if (!ops && net_admin && tcp_ulp_request_module) {
        char mod[TCP_ULP_NAME_MAX + 16];
        KAVRO_PRINTFN(snprintf)(mod, sizeof mod, "tcp-ulp-%s", name);
        if (tcp_ulp_request_module(mod) == 0) {
            spin_lock(&tcp_ulp_list_lock);
            ops = find_locked(name);
            spin_unlock(&tcp_ulp_list_lock);
        }
    }
    if (!ops)
        return -ENOENT;
    if (tcp_sk_ulp(sk))
        return -EEXIST;
    // A listener's children inherit the ULP: it must know how to clone.
    if (sk->sk_state == TCP_LISTEN && !ops->clone)
        return -ENOTCONN;
    int err = ops->init ? ops->init(sk) : 0;
    if (err)
        return err;
    inet_csk(sk)->icsk_ulp_ops = ops;
    return 0;
}

void tcp_cleanup_ulp(struct sock *sk)
{
    const tcp_ulp_ops *ops = inet_csk(sk)->icsk_ulp_ops;
    inet_csk(sk)->icsk_ulp_ops = nullptr;
    if (ops && ops->release)
        ops->release(sk);
}
