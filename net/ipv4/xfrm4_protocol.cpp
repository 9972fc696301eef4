// The IPv4 side of IPsec receive: one handler list per protocol (ESP, AH,
// IPComp) in descending priority, their dispatch (plain and from
// ESP-in-UDP), and ESP-in-UDP classification.
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/net/ipv4_glue.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>

#include <string.h>

const xfrm4_proto_table_ops *xfrm4_table_ops;

namespace {

xfrm4_protocol *esp4_handlers;
xfrm4_protocol *ah4_handlers;
xfrm4_protocol *ipcomp4_handlers;
DEFINE_MUTEX(xfrm4_protocol_mutex);

xfrm4_protocol **proto_handlers(unsigned char protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp4_handlers;
    case IPPROTO_AH:
        return &ah4_handlers;
    case IPPROTO_COMP:
        return &ipcomp4_handlers;
    }
    return nullptr;
}

} // namespace

int xfrm4_protocol_register(xfrm4_protocol *handler, unsigned char protocol)
{
    xfrm4_protocol **pprev = proto_handlers(protocol);
    if (!pprev)
        return -EINVAL;
    mutex_lock(&xfrm4_protocol_mutex);
    int ret = 0;
    if (!*pprev && xfrm4_table_ops && xfrm4_table_ops->add && xfrm4_table_ops->add(protocol) < 0) {
        pr_err("%s: can't add protocol\n", __func__);
        mutex_unlock(&xfrm4_protocol_mutex);
        return -EAGAIN;
    }
    xfrm4_protocol *t;
    for (; (t = *pprev) != nullptr; pprev = &t->next) {
        if (t->priority < handler->priority)
            break;
        if (t->priority == handler->priority) {
            ret = -EEXIST;
            break;
        }
    }
    if (!ret) {
        handler->next = *pprev;
        __atomic_store_n(pprev, handler, __ATOMIC_RELEASE);
    }
    mutex_unlock(&xfrm4_protocol_mutex);
    return ret;
}

int xfrm4_protocol_deregister(xfrm4_protocol *handler, unsigned char protocol)
{
    xfrm4_protocol **pprev = proto_handlers(protocol);
    if (!pprev)
        return -EINVAL;
    xfrm4_protocol **head = pprev;
    int ret = -ENOENT;
    mutex_lock(&xfrm4_protocol_mutex);
    for (xfrm4_protocol *t; (t = *pprev) != nullptr; pprev = &t->next) {
        if (t == handler) {
            *pprev = handler->next;
            ret = 0;
            break;
        }
    }
    if (!ret && !*head && xfrm4_table_ops && xfrm4_table_ops->del && xfrm4_table_ops->del(protocol) < 0) {
        pr_err("%s: can't remove protocol\n", __func__);
        ret = -EAGAIN;
    }
    mutex_unlock(&xfrm4_protocol_mutex);
    // Readers walk the list under RCU: the handler may go once they are done.
    synchronize_rcu();
    return ret;
}

namespace {

// Hands skb to the protocol's handlers in priority order until one takes
// it (a result other than -EINVAL); when all decline, the sender learns
// that nothing listens and the packet goes.
template <typename Call> int xfrm4_dispatch(sk_buff *skb, unsigned char protocol, Call call)
{
    xfrm4_protocol **head = proto_handlers(protocol);
    if (head) {
        rcu_read_lock();
        for (xfrm4_protocol *h = __atomic_load_n(head, __ATOMIC_ACQUIRE); h;
             h = __atomic_load_n(&h->next, __ATOMIC_ACQUIRE)) {
            int ret = call(h);
            if (ret != -EINVAL) {
                rcu_read_unlock();
                return ret;
            }
        }
        rcu_read_unlock();
    }
    if (xfrm4_table_ops && xfrm4_table_ops->port_unreachable)
        xfrm4_table_ops->port_unreachable(skb);
    kfree_skb(skb);
    return 0;
}

} // namespace

int xfrm4_protocol_rcv(sk_buff *skb, unsigned char protocol)
{
    return xfrm4_dispatch(skb, protocol, [skb](xfrm4_protocol *h) { return h->handler(skb); });
}

int xfrm4_rcv_encap(sk_buff *skb, int nexthdr, u32 spi, int encap_type)
{
    return xfrm4_dispatch(skb, (unsigned char)nexthdr, [=](xfrm4_protocol *h) {
        return h->input_handler ? h->input_handler(skb, nexthdr, spi, encap_type) : -EINVAL;
    });
}

int xfrm4_protocol_err(sk_buff *skb, unsigned char protocol, u32 info)
{
    xfrm4_protocol **head = proto_handlers(protocol);
    if (!head)
        return 0;
    rcu_read_lock();
    int ret = 0;
    for (xfrm4_protocol *h = __atomic_load_n(head, __ATOMIC_ACQUIRE); h;
         h = __atomic_load_n(&h->next, __ATOMIC_ACQUIRE)) {
        int r = h->err_handler ? h->err_handler(skb, info) : -EINVAL;
        if (r != -EINVAL) {
            ret = r;
            break;
        }
    }
    rcu_read_unlock();
    return ret;
}

enum xfrm4_encap_verdict xfrm4_udp_encap_classify(int encap_type, const u8 *payload, unsigned int len,
                                                  unsigned int *strip)
{
    *strip = 0;
    if (encap_type == 0)
        return XFRM4_ENCAP_UDP;
    // A lone 0xFF is a NAT keep-alive.
    if (len == 1 && payload[0] == 0xff)
        return XFRM4_ENCAP_DROP;
    static const u8 zeros[8] = {};
    switch (encap_type) {
    case UDP_ENCAP_ESPINUDP_NON_IKE:
        // ESP behind an 8-byte zero marker; anything else is IKE or data.
        if (len <= 2 * sizeof(u32) + 8 || memcmp(payload, zeros, 8) != 0)
            return XFRM4_ENCAP_UDP;
        *strip = 8 + 8;
        return XFRM4_ENCAP_ESP;
    case UDP_ENCAP_ESPINUDP:
        // A zero first word is the non-ESP marker of IKE.
        if (len <= 8 || memcmp(payload, zeros, 4) == 0)
            return XFRM4_ENCAP_UDP;
        *strip = 8;
        return XFRM4_ENCAP_ESP;
    }
    return XFRM4_ENCAP_UDP;
}
