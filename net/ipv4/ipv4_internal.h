// Shared between the files of the IPv4 layer only.
#pragma once

#include <kavro/inetdevice.h>
#include <kavro/net/netns_ipv4.h>

struct net;
struct sk_buff;

// The name-space state (sysctl_net_ipv4.cpp).
int ipv4_net_state_init(void);
void ipv4_net_set_defaults(netns_ipv4 *v);
void ipv4_devconf_set_defaults(ipv4_devconf *c, bool all);
const char *ipv4_devconf_name(int i);
unsigned short ipv4_devconf_mode(int i);
// The net.ipv4 files of a name space, and those of a device's settings.
int ipv4_sysctl_net_register(net *n, netns_ipv4 *v);
void ipv4_sysctl_net_unregister(netns_ipv4 *v);
void ipv4_conf_register(in_device *in_dev);
void ipv4_conf_unregister(in_device *in_dev);
// Writes a value to entry i of conf (as the file would), spreading from
// "all"/"default" to the devices that kept theirs.
void ipv4_devconf_write(net *n, ipv4_devconf *conf, int i, int value);

// The /proc/net statistics files (proc.cpp).
int ipv4_proc_init(void);
void ipv4_sockstat_show(struct seq_file *m);
int ipv4_snmp_show(struct seq_file *m, void *v);
int ipv4_netstat_show(struct seq_file *m, void *v);

// Fragments (ip_fragment.cpp).
int ipfrag_init(void);
int ipfrag_net_init(net *n);
void ipfrag_net_exit(net *n);
// Expires every queue of n now, as its timer would.
void ip_frag_expire_all(net *n);

// Receive (ip_input.cpp).
void ip_input_init(void);
// Makes the whole packet linear; cuts it to len keeping the checksum state.
int ip_skb_linearize(sk_buff *skb);
int ip_skb_trim_rcsum(sk_buff *skb, unsigned int len);
// The validation of a received header: the packet, or null when dropped.
sk_buff *ip_rcv_core(sk_buff *skb, net *n);
