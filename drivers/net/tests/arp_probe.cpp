// Frames through an interface: brings it up and reads its state over
// routing netlink (as ip does), waits for its carrier, sends an ARP request
// for an address through a packet socket and waits for the answer, then
// prints what moved. For the system test of the virtio network driver on
// QEMU's user network, whose gateway answers ARP.
//
//   arp_probe IFNAME OUR-IP TARGET-IP
//
// Prints "arp: <target> is at <mac>", "arp: tx <n> rx <n>" (the
// interface's packet counters before and after) and exits 0; "arp: ..."
// with the reason and exits 2 when something it needs is missing, 1 when
// no answer came.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned short eth_p_arp = 0x0806;

// Routing netlink as programs send it: message header, link header,
// attributes.
constexpr int af_netlink = 16, netlink_route = 0;
constexpr unsigned short rtm_newlink = 16, rtm_getlink = 18, nlmsg_error = 2;
constexpr unsigned short nlm_f_request = 1, nlm_f_ack = 4;
constexpr unsigned short ifla_address = 1, ifla_ifname = 3, ifla_stats = 7, ifla_operstate = 16,
                         ifla_stats64 = 23, ifla_carrier = 33;

struct nl_hdr {
    unsigned int len;
    unsigned short type, flags;
    unsigned int seq, pid;
};
struct if_info {
    unsigned char family, pad;
    unsigned short type;
    int index;
    unsigned int flags, change;
};
struct rt_attr {
    unsigned short len, type;
};

struct link_state {
    int index = 0;
    unsigned int flags = 0;
    unsigned char mac[6] = {};
    int carrier = -1, operstate = -1;
    long rx_packets = -1, tx_packets = -1;
};

unsigned int seq;

// Sends one request and reads the answer: the link (GETLINK) or the
// acknowledgement's error (SETLINK). 0 or -errno.
int link_request(int nl, unsigned short type, unsigned short flags, int index, unsigned int if_flags,
                 unsigned int change, const char *name, link_state *out)
{
    struct {
        nl_hdr h;
        if_info i;
        unsigned char attrs[32];
    } req = {};
    req.h.type = type;
    req.h.flags = flags;
    req.h.seq = ++seq;
    req.i.index = index;
    req.i.flags = if_flags;
    req.i.change = change;
    unsigned int len = sizeof(nl_hdr) + sizeof(if_info);
    if (name) {
        rt_attr a = {(unsigned short)(4 + std::strlen(name) + 1), ifla_ifname};
        std::memcpy(req.attrs, &a, 4);
        std::memcpy(req.attrs + 4, name, std::strlen(name) + 1);
        len += (a.len + 3u) & ~3u;
    }
    req.h.len = len;
    if (send(nl, &req, len, 0) != (ssize_t)len)
        return -errno;
    alignas(4) unsigned char buf[8192];
    ssize_t n = recv(nl, buf, sizeof buf, 0);
    if (n < (ssize_t)sizeof(nl_hdr))
        return n < 0 ? -errno : -EPROTO;
    nl_hdr *h = (nl_hdr *)buf;
    if (h->type == nlmsg_error)
        return *(int *)(buf + sizeof(nl_hdr));
    if (h->type != rtm_newlink || !out)
        return -EPROTO;
    if_info *i = (if_info *)(buf + sizeof(nl_hdr));
    out->index = i->index;
    out->flags = i->flags;
    for (unsigned int off = sizeof(nl_hdr) + sizeof(if_info); off + 4 <= h->len && off + 4 <= (unsigned)n;) {
        rt_attr *a = (rt_attr *)(buf + off);
        if (a->len < 4 || off + a->len > h->len)
            break;
        unsigned char *v = buf + off + 4;
        unsigned int vlen = a->len - 4u;
        if (a->type == ifla_address && vlen == 6)
            std::memcpy(out->mac, v, 6);
        else if (a->type == ifla_carrier && vlen >= 1)
            out->carrier = v[0];
        else if (a->type == ifla_operstate && vlen >= 1)
            out->operstate = v[0];
        else if (a->type == ifla_stats64 && vlen >= 16) {
            unsigned long long c[2];
            std::memcpy(c, v, 16);
            out->rx_packets = (long)c[0];
            out->tx_packets = (long)c[1];
        } else if (a->type == ifla_stats && vlen >= 8 && out->rx_packets < 0) {
            unsigned int c[2];
            std::memcpy(c, v, 8);
            out->rx_packets = c[0];
            out->tx_packets = c[1];
        }
        off += (a->len + 3u) & ~3u;
    }
    return 0;
}

int get_link(int nl, const char *name, link_state *out)
{
    return link_request(nl, rtm_getlink, nlm_f_request, 0, 0, 0, name, out);
}

struct __attribute__((packed)) arp_frame {
    unsigned char dst[6], src[6];
    unsigned short type;
    unsigned short htype, ptype;
    unsigned char hlen, plen;
    unsigned short op;
    unsigned char sha[6];
    unsigned char spa[4];
    unsigned char tha[6];
    unsigned char tpa[4];
    unsigned char pad[18];
};
static_assert(sizeof(arp_frame) == 60, "a minimal Ethernet frame");

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 4) {
        std::printf("usage: arp_probe IFNAME OUR-IP TARGET-IP\n");
        return 2;
    }
    const char *ifname = argv[1];
    in_addr ours, target;
    if (!inet_aton(argv[2], &ours) || !inet_aton(argv[3], &target)) {
        std::printf("arp: bad address\n");
        return 2;
    }
    int nl = socket(af_netlink, SOCK_RAW, netlink_route);
    if (nl < 0) {
        std::printf("arp: no routing netlink: %s\n", std::strerror(errno));
        return 2;
    }
    link_state link;
    int err = get_link(nl, ifname, &link);
    if (err) {
        std::printf("arp: RTM_GETLINK %s: %s\n", ifname, std::strerror(-err));
        return 2;
    }
    int ifindex = link.index;
    unsigned char mac[6];
    std::memcpy(mac, link.mac, 6);
    if (!(link.flags & IFF_UP)) {
        err = link_request(nl, rtm_newlink, nlm_f_request | nlm_f_ack, ifindex, IFF_UP, IFF_UP, nullptr, nullptr);
        if (err) {
            std::printf("arp: RTM_NEWLINK up: %s\n", std::strerror(-err));
            return 2;
        }
    }
    // The carrier comes from the device's status, a moment after up.
    for (int i = 0; i < 100; i++) {
        if (get_link(nl, ifname, &link) == 0 && link.carrier == 1 && link.operstate == 6)
            break;
        usleep(50000);
    }
    std::printf("arp: %s up %d, carrier %d, operstate %d\n", ifname, (link.flags & IFF_UP) != 0, link.carrier,
                link.operstate);
    long tx0 = link.tx_packets, rx0 = link.rx_packets;
    int s = socket(AF_PACKET, SOCK_RAW, htons(eth_p_arp));
    if (s < 0) {
        std::printf("arp: no packet socket: %s\n", std::strerror(errno));
        return 2;
    }

    arp_frame req = {};
    std::memset(req.dst, 0xff, 6);
    std::memcpy(req.src, mac, 6);
    req.type = htons(eth_p_arp);
    req.htype = htons(1);
    req.ptype = htons(0x0800);
    req.hlen = 6;
    req.plen = 4;
    req.op = htons(1);
    std::memcpy(req.sha, mac, 6);
    std::memcpy(req.spa, &ours, 4);
    std::memcpy(req.tpa, &target, 4);
    sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(eth_p_arp);
    to.sll_ifindex = ifindex;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);

    // A request a second, for at most five seconds.
    int sent = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        if (sendto(s, &req, sizeof req, 0, (sockaddr *)&to, sizeof to) != (ssize_t)sizeof req) {
            std::printf("arp: sendto: %s\n", std::strerror(errno));
            return 2;
        }
        sent++;
        pollfd p = {s, POLLIN, 0};
        while (poll(&p, 1, 1000) > 0) {
            unsigned char buf[1600];
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n < (ssize_t)offsetof(arp_frame, pad))
                continue;
            arp_frame *a = (arp_frame *)buf;
            if (ntohs(a->type) != eth_p_arp || ntohs(a->op) != 2 || std::memcmp(a->spa, &target, 4) != 0)
                continue;
            std::printf("arp: %s is at %02x:%02x:%02x:%02x:%02x:%02x after %d request(s)\n", argv[3], a->sha[0],
                        a->sha[1], a->sha[2], a->sha[3], a->sha[4], a->sha[5], sent);
            // The counters catch up with the transmit completion.
            long tx1 = tx0, rx1 = rx0;
            for (int i = 0; i < 40; i++) {
                if (get_link(nl, ifname, &link) == 0) {
                    tx1 = link.tx_packets;
                    rx1 = link.rx_packets;
                }
                if (tx1 - tx0 >= sent && rx1 - rx0 >= 1)
                    break;
                usleep(50000);
            }
            std::printf("arp: tx %ld rx %ld\n", tx1 - tx0, rx1 - rx0);
            return 0;
        }
    }
    std::printf("arp: no answer from %s\n", argv[3]);
    return 1;
}
