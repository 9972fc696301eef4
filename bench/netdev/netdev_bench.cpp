// Network-device rates for bench/netdev/run.py:
//
//   netdev_bench tx IFNAME SECONDS   60-byte frames a packet socket sends
//                                    through the interface, per second
//   netdev_bench dump SECONDS        routing-netlink link dumps (what
//                                    `ip -o link` asks for), per second
//
// Prints "tx IFNAME frames/s N (sent N)" or "dump dumps/s N (links N)".
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Sets IFF_UP only when it is missing, keeping the other flags as read. If the socket cannot be
// opened, the ioctl on -1 fails and the result is false.
bool bring_up(const char *ifname)
{
    int s = socket(AF_PACKET, SOCK_DGRAM, 0);
    ifreq ifr = {};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags |= IFF_UP;
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return ok;
}

int tx(const char *ifname, double seconds)
{
    unsigned int idx = if_nametoindex(ifname);
    if (!idx || !bring_up(ifname)) {
        std::printf("tx %s: no such interface\n", ifname);
        return 2;
    }
    usleep(300000); // the carrier comes a moment after up
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    if (s < 0) {
        std::printf("tx: no packet socket: %s\n", std::strerror(errno));
        return 2;
    }
    // An Ethernet header and zero padding: bytes 0 to 5 are the broadcast destination, 6 to 11 the
    // source, 12 and 13 the type.
    unsigned char frame[60] = {};
    std::memset(frame, 0xff, 6);
    frame[6] = 0x02;
    frame[12] = 0x88;
    frame[13] = 0xb5;
    sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = (int)idx;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);
    long sent = 0, refused = 0;
    double t0 = now(), t = t0;
    while (t - t0 < seconds) {
        // The clock is read once per 256 sends to keep its cost out of the rate. The run can
        // therefore overshoot, which is why the rate divides by t - t0 and not by the seconds
        // asked for.
        for (int i = 0; i < 256; i++) {
            if (sendto(s, frame, sizeof frame, 0, (sockaddr *)&to, sizeof to) == (ssize_t)sizeof frame)
                sent++;
            else
                refused++;
        }
        t = now();
    }
    std::printf("tx %s frames/s %.0f (sent %ld, refused %ld)\n", ifname, (double)sent / (t - t0), sent, refused);
    close(s);
    return 0;
}

// The netlink message header, 16 bytes; the field order and sizes must match what the kernel sends
// and expects.
struct nl_hdr {
    unsigned int len;
    unsigned short type, flags;
    unsigned int seq, pid;
};

int dump(double seconds)
{
    int nl = socket(16, SOCK_RAW, 0);
    if (nl < 0) {
        std::printf("dump: no routing netlink: %s\n", std::strerror(errno));
        return 2;
    }
    // The header is followed by the 16-byte link record, so len is 32. The three pad bytes cover
    // that record's own pad byte and its 16-bit device type.
    struct {
        nl_hdr h;
        unsigned char family, pad[3];
        int index;
        unsigned int flags, change;
    } req = {};
    req.h.len = sizeof req;
    req.h.type = 18; // RTM_GETLINK
    req.h.flags = 1 | 0x300;
    long dumps = 0, links = 0;
    double t0 = now(), t = t0;
    static char buf[65536];
    while (t - t0 < seconds) {
        req.h.seq++;
        if (send(nl, &req, sizeof req, 0) < 0)
            return 1;
        // One dump can span several datagrams. They are read up to the closing message, or the
        // rest would be counted in the next dump.
        for (bool done = false; !done;) {
            ssize_t n = recv(nl, buf, sizeof buf, 0);
            if (n <= 0)
                return 1;
            for (char *p = buf; p + sizeof(nl_hdr) <= buf + n;) {
                nl_hdr *h = (nl_hdr *)p;
                // A length below the header size would not move p past this message, and a zero
                // would loop here for good.
                if (h->len < sizeof(nl_hdr))
                    break;
                if (h->type == 3 || h->type == 2) { // done or error
                    done = true;
                    break;
                }
                links++;
                // Messages start on 4-byte boundaries, so a length of 45 advances p by 48.
                p += (h->len + 3) & ~3u;
            }
        }
        dumps++;
        t = now();
    }
    // Prints the links per dump, not the total: 30 links over 10 dumps give 3. With no dumps it
    // prints 0 and avoids the division.
    std::printf("dump dumps/s %.0f (links %ld)\n", (double)dumps / (t - t0), dumps ? links / dumps : 0);
    close(nl);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && !std::strcmp(argv[1], "tx"))
        return tx(argv[2], std::atof(argv[3]));
    if (argc == 3 && !std::strcmp(argv[1], "dump"))
        return dump(std::atof(argv[2]));
    std::fprintf(stderr, "usage: netdev_bench tx IFNAME SECONDS | dump SECONDS\n");
    return 2;
}
