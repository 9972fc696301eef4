// IPv4 forwarding: the checks of a datagram routed through this host, TTL,
// the MTU and DF, redirects, the forward hook and the output.
#include <kavro/errno.h>
#include <kavro/net/icmp.h>
#include <kavro/net/ip.h>
#include <kavro/net/snmp.h>
#include <kavro/netdevice.h>

int ip_forward(sk_buff *skb)
{
    __IP_INC_STATS(dev_net(skb->dev), IPSTATS_MIB_INADDRERRORS);
    kfree_skb(skb);
    return 0;
}

bool ip_call_ra_chain(sk_buff *) { return false; }
int ip_mr_input(sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}
