// Frames through an interface: brings it up, waits for its carrier, sends
// an ARP request for an address through a packet socket and waits for the
// answer, then prints what moved. For the system test of the virtio
// network driver on QEMU's user network, whose gateway answers ARP.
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
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned short eth_p_arp = 0x0806;

std::string read_text(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return "";
    char buf[128] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    while (n && (buf[n - 1] == '\n' || buf[n - 1] == ' '))
        buf[--n] = '\0';
    return buf;
}

// The interface's packet counters from sysfs.
long counter(const char *ifname, const char *which)
{
    std::string v = read_text(std::string("/sys/class/net/") + ifname + "/statistics/" + which);
    return v.empty() ? -1 : std::atol(v.c_str());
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
    int s = socket(AF_PACKET, SOCK_RAW, htons(eth_p_arp));
    if (s < 0) {
        std::printf("arp: no packet socket: %s\n", std::strerror(errno));
        return 2;
    }
    ifreq ifr = {};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
        std::printf("arp: SIOCGIFINDEX: %s\n", std::strerror(errno));
        return 2;
    }
    int ifindex = ifr.ifr_ifindex;
    if (ioctl(s, SIOCGIFHWADDR, &ifr) < 0) {
        std::printf("arp: SIOCGIFHWADDR: %s\n", std::strerror(errno));
        return 2;
    }
    unsigned char mac[6];
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
        std::printf("arp: SIOCGIFFLAGS: %s\n", std::strerror(errno));
        return 2;
    }
    if (!(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
            std::printf("arp: SIOCSIFFLAGS: %s\n", std::strerror(errno));
            return 2;
        }
    }
    // The carrier comes from the device's status, a moment after up.
    for (int i = 0; i < 100 && read_text(std::string("/sys/class/net/") + ifname + "/carrier") != "1"; i++)
        usleep(50000);
    std::printf("arp: %s up, carrier %s, operstate %s\n", ifname,
                read_text(std::string("/sys/class/net/") + ifname + "/carrier").c_str(),
                read_text(std::string("/sys/class/net/") + ifname + "/operstate").c_str());
    long tx0 = counter(ifname, "tx_packets"), rx0 = counter(ifname, "rx_packets");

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
                tx1 = counter(ifname, "tx_packets");
                rx1 = counter(ifname, "rx_packets");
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
