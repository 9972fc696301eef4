// Link-layer device types.
#pragma once

#define ARPHRD_NETROM 0
#define ARPHRD_ETHER 1
#define ARPHRD_IEEE802 6
#define ARPHRD_PPP 512
#define ARPHRD_CAN 280
#define ARPHRD_TUNNEL 768
#define ARPHRD_LOOPBACK 772
#define ARPHRD_SIT 776
#define ARPHRD_IPGRE 778
#define ARPHRD_IEEE80211 801
#define ARPHRD_NONE 0xFFFE
#define ARPHRD_VOID 0xFFFF
#define ARPHRD_AX25 3
#define ARPHRD_IEEE1394 24
#define ARPHRD_FDDI 774

// ARP operations.
#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

// Entry flags of the ARP ioctls and /proc/net/arp.
#define ATF_COM 0x02        // completed: the hardware address is known
#define ATF_PERM 0x04       // permanent
#define ATF_PUBL 0x08       // published (proxy)
#define ATF_USETRAILERS 0x10
#define ATF_NETMASK 0x20    // the netmask field is used
#define ATF_DONTPUB 0x40

// The request of SIOCSARP, SIOCDARP and SIOCGARP (68 bytes): protocol
// address, hardware address, flags, netmask and device name; the socket
// addresses are the generic 16-byte form.
struct arpreq_sockaddr {
    unsigned short sa_family;
    char sa_data[14];
};
struct arpreq {
    struct arpreq_sockaddr arp_pa;
    struct arpreq_sockaddr arp_ha;
    int arp_flags;
    struct arpreq_sockaddr arp_netmask;
    char arp_dev[16];
};
