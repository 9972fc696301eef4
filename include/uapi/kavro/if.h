// Interface names, flags, operational states and the interface request of
// the device ioctls.
#pragma once

#include <stdint.h>

#define IFNAMSIZ 16
#define IFALIASZ 256
#define ALTIFNAMSIZ 128

// Interface flags (the low 16 bits travel in the ioctls; the rest only in
// routing netlink).
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MASTER 0x400
#define IFF_SLAVE 0x800
#define IFF_MULTICAST 0x1000
#define IFF_PORTSEL 0x2000
#define IFF_AUTOMEDIA 0x4000
#define IFF_DYNAMIC 0x8000
#define IFF_LOWER_UP 0x10000
#define IFF_DORMANT 0x20000
#define IFF_ECHO 0x40000
#define IFF_VOLATILE (IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | IFF_SLAVE | \
                      IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)

// Operational states (RFC 2863) and link modes.
enum {
    IF_OPER_UNKNOWN = 0,
    IF_OPER_NOTPRESENT = 1,
    IF_OPER_DOWN = 2,
    IF_OPER_LOWERLAYERDOWN = 3,
    IF_OPER_TESTING = 4,
    IF_OPER_DORMANT = 5,
    IF_OPER_UP = 6,
};
enum {
    IF_LINK_MODE_DEFAULT = 0,
    IF_LINK_MODE_DORMANT = 1,
    IF_LINK_MODE_TESTING = 2,
};

// The device map of SIOCGIFMAP/SIOCSIFMAP (16 bytes).
struct ifmap {
    uint32_t mem_start;
    uint32_t mem_end;
    uint16_t base_addr;
    uint8_t irq;
    uint8_t dma;
    uint8_t port;
    uint8_t pad[3];
};

struct sockaddr_k {
    uint16_t sa_family;
    char sa_data[14];
};

// The request of the device ioctls: a 16-byte name and a 16-byte union.
struct ifreq {
    char ifr_name[IFNAMSIZ];
    union {
        struct sockaddr_k ifr_addr;
        struct sockaddr_k ifr_dstaddr;
        struct sockaddr_k ifr_broadaddr;
        struct sockaddr_k ifr_netmask;
        struct sockaddr_k ifr_hwaddr;
        short ifr_flags;
        int ifr_ifindex;
        int ifr_metric;
        int ifr_mtu;
        int ifr_qlen;
        struct ifmap ifr_map;
        char ifr_slave[IFNAMSIZ];
        char ifr_newname[IFNAMSIZ];
        uint32_t ifr_data; // a user address on this machine
    };
};
#ifdef __cplusplus
static_assert(sizeof(struct ifreq) == 32, "the interface request is 32 bytes");
#endif
