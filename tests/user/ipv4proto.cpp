// The IPv4 transports below the tools: raw sends (65536 bytes, MSG_OOB,
// addresses, caller-built headers too short or with header lengths under
// 5 or past the data), a ping socket's echo-only rule, UDP binds and a
// refused port, the ARP ioctls' rights (set refused to nobody, get open,
// a permanent entry) and the membership limits when the IP options are
// there. Run as root after ping_group_range is widened and 10.0.2.2 is in
// the ARP table.

#include "check.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <time.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Makes socket calls with good and bad arguments and compares each result with a byte count, zero
// or a negative errno. Each test function opens and closes its own sockets, so they share no
// descriptors, only the helpers for addresses and for running a call as another user. Some kernel
// state outlasts the calls: arp_rights() leaves a permanent ARP entry, and igmp_retransmits()
// changes igmp_qrv and sets it to 2 at the end. That last test also captures eth0's own traffic,
// since the reports it counts cannot be seen from the joining socket.
sockaddr_in sin_of(const char *addr, int port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr, &s.sin_addr);
    return s;
}

// Runs fn in a child with user and group 65534 and returns its result as an exit status, so fn
// should keep to small values; 99 means the ids could not be changed and 100 that the child did
// not exit normally. The group goes first, because after setuid() the process may no longer change
// it. _exit() keeps the child from flushing output buffered by the parent a second time.
template <typename F> int as_nobody(F fn)
{
    pid_t p = fork();
    if (p == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(99);
        _exit(fn());
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

void raw_sends()
{
    int s = socket(AF_INET, SOCK_RAW, 253);
    CHECK_EQ("raw socket", s >= 0, 1);
    static char big[65536];
    sockaddr_in lo = sin_of("127.0.0.1", 0);
    // The total length field has 16 bits, so 65535 is the most a datagram can hold, even before
    // the header is added.
    CHECK_EQ("raw 65536", RAW(sendto(s, big, sizeof big, 0, (sockaddr *)&lo, sizeof lo)), -EMSGSIZE);
    CHECK_EQ("raw oob", RAW(sendto(s, big, 8, MSG_OOB, (sockaddr *)&lo, sizeof lo)), -EOPNOTSUPP);
    CHECK_EQ("raw no address", RAW(send(s, big, 8, 0)), -EDESTADDRREQ);
    // 8 bytes are fewer than the 16 of a sockaddr_in. The IPv6 address below is long enough, so
    // there it is the family that is refused.
    CHECK_EQ("raw short address", RAW(sendto(s, big, 8, 0, (sockaddr *)&lo, 8)), -EINVAL);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    CHECK_EQ("raw inet6 address", RAW(sendto(s, big, 8, 0, (sockaddr *)&six, sizeof six)), -EAFNOSUPPORT);
    CHECK_EQ("raw send", RAW(sendto(s, big, 8, 0, (sockaddr *)&lo, sizeof lo)), 8);
    close(s);

    // Caller-built headers.
    int h = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    // IPPROTO_RAW implies that the caller supplies the IP header, so the lengths below include it.
    CHECK_EQ("hdrincl socket", h >= 0, 1);
    struct Case {
        const char *what;
        unsigned int len;
        uint8_t vihl;
        long want;
    } cases[] = {
        {"hdrincl 19 bytes", 19, 0x45, -EINVAL}, {"hdrincl ihl 4", 40, 0x44, -EINVAL},
        {"hdrincl ihl 0", 40, 0x40, -EINVAL},    {"hdrincl ihl 6 past", 23, 0x46, -EINVAL},
        {"hdrincl ihl 15 past", 59, 0x4f, -EINVAL}, {"hdrincl good", 28, 0x45, 28},
    };
    // A header length counts 4-byte words: 4 means 16 bytes, under the minimum of 20; 6 means 24,
    // one more than the 23 sent; 15 means 60, one more than 59. The good case is 20 bytes of
    // header and 8 of data.
    for (const Case &c : cases) {
        // Total length, checksum and source address stay zero because the kernel fills them in on
        // such a socket.
        uint8_t pkt[64] = {};
        pkt[0] = c.vihl;
        pkt[8] = 64;
        pkt[9] = 253;
        inet_pton(AF_INET, "127.0.0.1", pkt + 16);
        CHECK_EQ(c.what, RAW(sendto(h, pkt, c.len, 0, (sockaddr *)&lo, sizeof lo)), c.want);
    }
    close(h);
}

void ping_socket()
{
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    CHECK_EQ("ping socket", s >= 0, 1);
    sockaddr_in lo = sin_of("127.0.0.1", 0);
    // Type 13 is a timestamp request; a ping socket sends only echo requests, type 8.
    uint8_t stamp[20] = {13, 0};
    CHECK_EQ("ping timestamp", RAW(sendto(s, stamp, sizeof stamp, 0, (sockaddr *)&lo, sizeof lo)), -EINVAL);
    // The type is right, but 4 bytes cannot hold the 8-byte ICMP header.
    uint8_t short_echo[4] = {8, 0};
    CHECK_EQ("ping short", RAW(sendto(s, short_echo, sizeof short_echo, 0, (sockaddr *)&lo, sizeof lo)), -EINVAL);
    // Eight bytes of header with sequence number 1, then "probe" and three zeros. The kernel sets
    // the identifier and the checksum.
    uint8_t echo[16] = {8, 0, 0, 0, 0, 0, 0, 1, 'p', 'r', 'o', 'b', 'e'};
    CHECK_EQ("ping echo", RAW(sendto(s, echo, sizeof echo, 0, (sockaddr *)&lo, sizeof lo)), 16);
    uint8_t reply[64];
    // A lost reply then shows as a failed check after two seconds and not as a hang.
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    long n = RAW(recv(s, reply, sizeof reply, 0));
    CHECK_EQ("ping reply length", n, 16);
    CHECK_EQ("ping reply type", n > 0 ? reply[0] : -1, 0);
    // The data starts at byte 8, as no IP header is delivered, and "probe" ends at byte 12, so
    // fewer than 13 bytes are not compared.
    CHECK_EQ("ping reply data", n > 12 ? memcmp(reply + 8, "probe", 5) : -1, 0);
    close(s);
}

void udp()
{
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = sin_of("0.0.0.0", 40123);
    CHECK_EQ("udp bind", RAW(bind(a, (sockaddr *)&any, sizeof any)), 0);
    CHECK_EQ("udp bind again", RAW(bind(b, (sockaddr *)&any, sizeof any)), -EADDRINUSE);
    sockaddr_in lo = sin_of("127.0.0.1", 40123);
    // The failed bind left b unbound, so it can try again; the wildcard address held by a
    // conflicts with every local address on that port.
    CHECK_EQ("udp bind local address", RAW(bind(b, (sockaddr *)&lo, sizeof lo)), -EADDRINUSE);
    close(a);
    close(b);
    int r1 = socket(AF_INET, SOCK_DGRAM, 0), r2 = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // Both sockets need the option before they bind, and a and b had to be closed first to free
    // the port.
    setsockopt(r1, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(r2, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    CHECK_EQ("udp reuse first", RAW(bind(r1, (sockaddr *)&any, sizeof any)), 0);
    CHECK_EQ("udp reuse second", RAW(bind(r2, (sockaddr *)&any, sizeof any)), 0);
    close(r1);
    close(r2);

    // A connected socket hears that nobody listens.
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in closed = sin_of("127.0.0.1", 40999);
    // Connecting a UDP socket sends nothing but records the peer, which lets the ICMP port
    // unreachable caused by the next send come back as an error from recv().
    CHECK_EQ("udp connect", RAW(connect(c, (sockaddr *)&closed, sizeof closed)), 0);
    CHECK_EQ("udp send", RAW(send(c, "x", 1, 0)), 1);
    char buf[8];
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    CHECK_EQ("udp refused", RAW(recv(c, buf, sizeof buf, 0)), -ECONNREFUSED);
    close(c);

    // Sends: an unconnected socket needs an address, port 0 is refused.
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK_EQ("udp no address", RAW(send(u, "x", 1, 0)), -EDESTADDRREQ);
    sockaddr_in zero = sin_of("127.0.0.1", 0);
    CHECK_EQ("udp port 0", RAW(sendto(u, "x", 1, 0, (sockaddr *)&zero, sizeof zero)), -EINVAL);
    static char big[65536];
    // 65528 bytes and the 8-byte UDP header make 65536, one more than a 16-bit length can express.
    CHECK_EQ("udp too long", RAW(sendto(u, big, 65528, 0, (sockaddr *)&closed, sizeof closed)), -EMSGSIZE);
    close(u);
}

void arp_rights()
{
    arpreq r{};
    sockaddr_in gw = sin_of("10.0.2.2", 0);
    memcpy(&r.arp_pa, &gw, sizeof gw);
    strcpy(r.arp_dev, "eth0");
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK_EQ("SIOCGARP", RAW(ioctl(s, SIOCGARP, &r)), 0);
    // ATF_COM marks a completed entry, one whose hardware address is valid.
    CHECK_EQ("SIOCGARP flags", r.arp_flags & ATF_COM, ATF_COM);
    CHECK_EQ("SIOCGARP address", (uint8_t)r.arp_ha.sa_data[0] == 0x52 && (uint8_t)r.arp_ha.sa_data[5] == 0x02, 1);
    CHECK_EQ("SIOCGARP as nobody", as_nobody([&] {
                 int t = socket(AF_INET, SOCK_DGRAM, 0);
                 arpreq q = r;
                 return ioctl(t, SIOCGARP, &q) == 0 ? 0 : 1;
             }),
             0);
    arpreq set{};
    sockaddr_in peer = sin_of("10.0.2.50", 0);
    memcpy(&set.arp_pa, &peer, sizeof peer);
    set.arp_ha.sa_family = ARPHRD_ETHER;
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
    memcpy(set.arp_ha.sa_data, mac, 6);
    set.arp_flags = ATF_PERM | ATF_COM;
    strcpy(set.arp_dev, "eth0");
    CHECK_EQ("SIOCSARP as nobody", as_nobody([&] {
                 int t = socket(AF_INET, SOCK_DGRAM, 0);
                 arpreq q = set;
                 return ioctl(t, SIOCSARP, &q) == -1 && errno == EPERM ? 0 : 1;
             }),
             0);
    CHECK_EQ("SIOCDARP as nobody", as_nobody([&] {
                 int t = socket(AF_INET, SOCK_DGRAM, 0);
                 arpreq q = r;
                 return ioctl(t, SIOCDARP, &q) == -1 && errno == EPERM ? 0 : 1;
             }),
             0);
    CHECK_EQ("SIOCSARP", RAW(ioctl(s, SIOCSARP, &set)), 0);
    // A fresh request, so the flags checked below come from the kernel and not from set.
    arpreq got{};
    memcpy(&got.arp_pa, &peer, sizeof peer);
    strcpy(got.arp_dev, "eth0");
    CHECK_EQ("SIOCGARP permanent", RAW(ioctl(s, SIOCGARP, &got)), 0);
    CHECK_EQ("SIOCGARP permanent flags", got.arp_flags, ATF_PERM | ATF_COM);
    arpreq pub = set;
    pub.arp_flags = ATF_PUBL | ATF_NETMASK;
    sockaddr_in mask = sin_of("255.255.0.0", 0);
    memcpy(&pub.arp_netmask, &mask, sizeof mask);
    CHECK_EQ("SIOCSARP proxy netmask", RAW(ioctl(s, SIOCSARP, &pub)), -EINVAL);
    close(s);
}

void memberships()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ip_mreqn m{};
    m.imr_ifindex = (int)if_nametoindex("eth0");
    inet_pton(AF_INET, "239.1.1.1", &m.imr_multiaddr);
    // The first join is also the probe: ENOPROTOOPT means the option is not there, and the rest is
    // skipped without a failure.
    long first = RAW(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m));
    if (first == -ENOPROTOOPT) {
        std::printf("memberships: no IP options yet\n");
        close(s);
        return;
    }
    CHECK_EQ("join 1", first, 0);
    CHECK_EQ("join again", RAW(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m)), -EADDRINUSE);
    // With the join above this makes 20 groups on one socket, the default limit, so the next one
    // must get ENOBUFS.
    for (int i = 2; i <= 20; i++) {
        char g[16];
        std::snprintf(g, sizeof g, "239.1.1.%d", i);
        inet_pton(AF_INET, g, &m.imr_multiaddr);
        CHECK_EQ("join 2..20", RAW(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m)), 0);
    }
    inet_pton(AF_INET, "239.1.1.21", &m.imr_multiaddr);
    CHECK_EQ("join 21", RAW(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m)), -ENOBUFS);
    close(s);

    // The limit on sources is separate: one group with ten sources is a single membership with a
    // full filter, and the eleventh source is refused. The new socket starts with neither.
    int t = socket(AF_INET, SOCK_DGRAM, 0);
    ip_mreq_source ms{};
    inet_pton(AF_INET, "239.2.2.2", &ms.imr_multiaddr);
    inet_pton(AF_INET, "10.0.2.15", &ms.imr_interface);
    for (int i = 1; i <= 10; i++) {
        char a[16];
        std::snprintf(a, sizeof a, "10.9.9.%d", i);
        inet_pton(AF_INET, a, &ms.imr_sourceaddr);
        CHECK_EQ("source 1..10", RAW(setsockopt(t, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof ms)), 0);
    }
    inet_pton(AF_INET, "10.9.9.11", &ms.imr_sourceaddr);
    CHECK_EQ("source 11", RAW(setsockopt(t, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof ms)), -ENOBUFS);
    close(t);
}

// The monotonic clock keeps the deadline in join_reports() right if the system time is set
// meanwhile.
double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Failure is not reported; it would show only as a wrong number of reports in igmp_retransmits().
void write_setting(const char *path, const char *value)
{
    FILE *f = std::fopen(path, "w");
    if (f) {
        std::fputs(value, f);
        std::fclose(f);
    }
}

// The version 3 reports eth0 sends about group within seconds of joining
// it: igmp_qrv of them, the first at once, the rest within the unsolicited
// report interval (1 s) of each other.
int join_reports(const char *group, double seconds)
{
    // Every protocol: what the device sends is seen only that way.
    int cap = socket(AF_PACKET, SOCK_DGRAM, htons(0x0003));
    // The capture is bound before the join because the first report leaves at once. If it cannot
    // be set up, -1 is returned, which matches no expected count.
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x0003);
    ll.sll_ifindex = (int)if_nametoindex("eth0");
    if (cap < 0 || bind(cap, (sockaddr *)&ll, sizeof ll) < 0)
        return -1;
    in_addr want{};
    inet_pton(AF_INET, group, &want);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ip_mreqn m{};
    m.imr_ifindex = ll.sll_ifindex;
    m.imr_multiaddr = want;
    int reports = 0;
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) {
        double end = now_s() + seconds;
        for (double left; (left = end - now_s()) > 0;) {
            pollfd p = {cap, POLLIN, 0};
            // The wait is worked out anew from the deadline on each pass, so other traffic cannot
            // prolong it. Adding 1 keeps the last fraction of a millisecond from becoming a zero
            // timeout and a busy loop.
            if (poll(&p, 1, (int)(left * 1000) + 1) <= 0)
                continue;
            unsigned char b[256];
            sockaddr_ll from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(cap, b, sizeof b, 0, (sockaddr *)&from, &flen);
            // Only IPv4 frames that this host sends count. In those, IGMP starts at byte 24; after
            // 8 bytes of report header and 4 of record header the group lies at bytes 36 to 39,
            // hence the minimum of 40.
            if (from.sll_protocol != htons(0x0800) || from.sll_pkttype != PACKET_OUTGOING)
                continue;
            // IHL 6 (Router Alert), IGMP, to 224.0.0.22, a v3 report whose
            // first record names the group.
            if (n >= 24 + 16 && (b[0] & 15) == 6 && b[9] == 2 && b[16] == 224 && b[19] == 22 && b[24] == 0x22 &&
                !std::memcmp(b + 24 + 8 + 4, &want, 4))
                reports++;
        }
    }
    // Closing the socket leaves the group, and whatever that sends comes after the counting.
    close(s);
    close(cap);
    return reports;
}

// The first check relies on igmp_qrv already being 2. Each run uses its own group, so late reports
// about the first are not counted in the second. With gaps of at most 1 s, three reports take up
// to 2 s; the 4.5 s window leaves time for a surplus one to show.
void igmp_retransmits()
{
    CHECK_EQ("join reports, robustness 2", join_reports("239.3.3.1", 3.5), 2);
    write_setting("/proc/sys/net/ipv4/igmp_qrv", "3");
    CHECK_EQ("join reports, robustness 3", join_reports("239.3.3.2", 4.5), 3);
    write_setting("/proc/sys/net/ipv4/igmp_qrv", "2");
}

} // namespace

int main()
{
    raw_sends();
    ping_socket();
    udp();
    arp_rights();
    memberships();
    igmp_retransmits();
    return check::finish();
}
