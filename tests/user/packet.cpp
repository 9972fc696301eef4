// Packet sockets on the running kernel, on the loopback device: the right
// to open one, the options of level 263 and their lengths, the header
// lengths, the receive packet-type mask, ring geometry, mapped receive
// rings of the three versions and the transmit ring, statistics read and
// reset, the copies a frame sent on lo gives, sends under the link header
// and above the MTU, fanout, /proc/net/packet. Prints "N passed, N failed".
#include "check.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <uapi/kavro/if_packet.h>

namespace {

constexpr int kEthPAll = 0x0003;
constexpr int kLoIndex = 1;
constexpr int kLoMtu = 65536;
constexpr int kEthHlen = 14;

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
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int raw_socket(int type = SOCK_RAW, int proto = htons(kEthPAll))
{
    return socket(AF_PACKET, type, proto);
}

long setint(int fd, int opt, int v, socklen_t len = sizeof(int))
{
    return RAW(setsockopt(fd, SOL_PACKET, opt, &v, len));
}

long getint(int fd, int opt, int *v)
{
    socklen_t l = sizeof(int);
    return RAW(getsockopt(fd, SOL_PACKET, opt, v, &l));
}

int bind_lo(int fd, int proto = kEthPAll)
{
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(proto);
    a.sll_ifindex = kLoIndex;
    return bind(fd, (sockaddr *)&a, sizeof a);
}

// A frame to nobody on lo with a private EtherType.
std::vector<unsigned char> frame(size_t len, unsigned char tag)
{
    std::vector<unsigned char> f(len, tag);
    memset(f.data(), 0, 12);
    f[12] = 0x88;
    f[13] = 0xb5;
    return f;
}

long send_lo(int fd, const std::vector<unsigned char> &f)
{
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = kLoIndex;
    a.sll_protocol = htons(0x88b5);
    return RAW(sendto(fd, f.data(), f.size(), 0, (sockaddr *)&a, sizeof a));
}

// Frames with our tag that arrive within a short wait, and their types.
std::vector<int> drain(int fd, unsigned char tag)
{
    std::vector<int> types;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            break;
        unsigned char buf[2048];
        sockaddr_ll from{};
        socklen_t fl = sizeof from;
        long n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
        if (n < 0)
            break;
        if (n > 14 && buf[12] == 0x88 && buf[13] == 0xb5 && buf[14] == tag)
            types.push_back(from.sll_pkttype);
    }
    return types;
}

void test_rights()
{
    int fd = raw_socket();
    CHECK_EQ("root opens a packet socket", fd >= 0, 1);
    close(fd);
    CHECK_EQ("nobody may not open a packet socket", as_nobody([] { return raw_socket() < 0 && errno == EPERM ? 0 : 1; }),
             0);
    CHECK_EQ("nobody may not open a datagram packet socket",
             as_nobody([] { return raw_socket(SOCK_DGRAM) < 0 && errno == EPERM ? 0 : 1; }), 0);
    CHECK_EQ("nobody may not open the historic kind through family 2",
             as_nobody([] { return socket(AF_INET, SOCK_PACKET, htons(kEthPAll)) < 0 && errno == EPERM ? 0 : 1; }), 0);
    CHECK_EQ("a stream kind is not offered", RAW(raw_socket(SOCK_STREAM)), -ESOCKTNOSUPPORT);
}

void test_options()
{
    int fd = raw_socket();
    int v = 0;
    CHECK_EQ("mask read", getint(fd, PACKET_RECV_TYPE, &v), 0);
    CHECK_EQ("a new socket's mask", (unsigned int)v, 0xFFFFFFDFu);
    CHECK_EQ("mask set to all", setint(fd, PACKET_RECV_TYPE, -1), 0);
    getint(fd, PACKET_RECV_TYPE, &v);
    CHECK_EQ("bit 5 stays clear", (unsigned int)v, 0xFFFFFFDFu);
    CHECK_EQ("mask set to host only", setint(fd, PACKET_RECV_TYPE, 1), 0);
    getint(fd, PACKET_RECV_TYPE, &v);
    CHECK_EQ("host only read back", v, 1);
    long long big = 1;
    CHECK_EQ("mask of 8 bytes", RAW(setsockopt(fd, SOL_PACKET, PACKET_RECV_TYPE, &big, sizeof big)), -EINVAL);
    CHECK_EQ("mask of 2 bytes", setint(fd, PACKET_RECV_TYPE, 1, 2), -EINVAL);

    const int want[] = {24, 32, 48};
    for (int ver = 0; ver < 3; ver++) {
        int x = ver;
        socklen_t l = sizeof x;
        CHECK_EQ("header length call", RAW(getsockopt(fd, SOL_PACKET, PACKET_HDRLEN, &x, &l)), 0);
        CHECK_EQ("header length of a version", x, want[ver]);
    }
    int x = 3;
    socklen_t l = sizeof x;
    CHECK_EQ("header length of version 3", RAW(getsockopt(fd, SOL_PACKET, PACKET_HDRLEN, &x, &l)), -EINVAL);

    // Options that do not exist, or only one way.
    const int none[] = {3, 4, 16, 25, 99};
    for (int o : none) {
        CHECK_EQ("unknown option set", setint(fd, o, 0), -ENOPROTOOPT);
        CHECK_EQ("unknown option get", getint(fd, o, &v), -ENOPROTOOPT);
    }
    const int get_only[] = {PACKET_STATISTICS, PACKET_HDRLEN, PACKET_ROLLOVER_STATS};
    for (int o : get_only)
        CHECK_EQ("get-only option set", setint(fd, o, 0), -ENOPROTOOPT);
    const int set_only[] = {PACKET_ADD_MEMBERSHIP, PACKET_DROP_MEMBERSHIP, PACKET_RX_RING, PACKET_COPY_THRESH,
                            PACKET_TX_RING, PACKET_FANOUT_DATA};
    for (int o : set_only)
        CHECK_EQ("set-only option get", getint(fd, o, &v), -ENOPROTOOPT);

    const int flags[] = {PACKET_AUXDATA, PACKET_ORIGDEV, PACKET_LOSS, PACKET_TX_HAS_OFF, PACKET_QDISC_BYPASS,
                         PACKET_IGNORE_OUTGOING};
    for (int o : flags) {
        CHECK_EQ("flag set", setint(fd, o, 1), 0);
        v = 0;
        CHECK_EQ("flag get", getint(fd, o, &v), 0);
        CHECK_EQ("flag reads 1", v, 1);
        CHECK_EQ("flag short", setint(fd, o, 1, 2), -EINVAL);
    }
    CHECK_EQ("version 2", setint(fd, PACKET_VERSION, TPACKET_V2), 0);
    getint(fd, PACKET_VERSION, &v);
    CHECK_EQ("version reads back", v, TPACKET_V2);
    CHECK_EQ("version 3 does not exist", setint(fd, PACKET_VERSION, 3), -EINVAL);
    CHECK_EQ("reserve", setint(fd, PACKET_RESERVE, 12), 0);
    getint(fd, PACKET_RESERVE, &v);
    CHECK_EQ("reserve reads 12", v, 12);
    CHECK_EQ("wrong level", RAW(setsockopt(fd, SOL_SOCKET + 1000, PACKET_VERSION, &v, sizeof v)), -ENOPROTOOPT);
    close(fd);
}

void test_rings()
{
    int fd = raw_socket();
    setint(fd, PACKET_VERSION, TPACKET_V2);
    struct Case {
        const char *what;
        tpacket_req req;
        long result;
    } cases[] = {
        {"frame count not blocks times frames", {4096, 4, 2048, 7}, -EINVAL},
        {"block not a page multiple", {5000, 1, 2048, 2}, -EINVAL},
        {"frame not a multiple of 16", {4096, 1, 2056, 1}, -EINVAL},
        {"frame under the header", {4096, 1, 32, 128}, -EINVAL},
        {"no blocks but frames", {0, 0, 2048, 1}, -EINVAL},
        {"a good ring", {4096, 4, 2048, 8}, 0},
        {"a second ring while one exists", {4096, 4, 2048, 8}, -EBUSY},
    };
    for (auto &c : cases)
        CHECK_EQ(c.what, RAW(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &c.req, sizeof c.req)), c.result);
    CHECK_EQ("version change under a ring", setint(fd, PACKET_VERSION, TPACKET_V1), -EBUSY);
    CHECK_EQ("reserve change under a ring", setint(fd, PACKET_RESERVE, 0), -EBUSY);
    tpacket_req none{};
    CHECK_EQ("freeing the ring", RAW(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof none)), 0);
    CHECK_EQ("version change after", setint(fd, PACKET_VERSION, TPACKET_V3), 0);
    tpacket_req3 r3{};
    r3 = {4096, 2, 2048, 4, 60, 0, 0};
    CHECK_EQ("a version 3 ring", RAW(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &r3, sizeof r3)), 0);
    close(fd);
    fd = raw_socket();
    setint(fd, PACKET_VERSION, TPACKET_V3);
    r3 = {4096, 1, 2048, 2, 60, 4000, 0};
    CHECK_EQ("version 3 private area too big", RAW(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &r3, sizeof r3)),
             -EINVAL);
    CHECK_EQ("version 3 request too short", RAW(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &r3, sizeof(tpacket_req))),
             -EINVAL);
    close(fd);
}

tpacket_stats stats(int fd)
{
    tpacket_stats st{99, 99};
    socklen_t l = sizeof st;
    getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &l);
    return st;
}

// The loop-back device's tests need the device; without it they are
// reported as skipped (the device core may be built without it).
bool have_lo()
{
    unsigned int idx = if_nametoindex("lo");
    if (!idx) {
        std::printf("SKIP no lo: loop-back copies, sends and fanout\n");
        return false;
    }
    CHECK_EQ("lo has index 1", (long)idx, kLoIndex);
    // lo starts down: it is brought up for the copies and sends.
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    ifreq ifr = {};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    CHECK_EQ("lo brought up", RAW(ioctl(s, SIOCSIFFLAGS, &ifr)), 0);
    close(s);
    return true;
}

void test_loopback()
{
    int rx = raw_socket(), host = raw_socket(), noout = raw_socket(), dgram = raw_socket(SOCK_DGRAM);
    int tx = raw_socket(SOCK_RAW, 0);
    CHECK_EQ("bind to lo", RAW(bind_lo(rx)), 0);
    bind_lo(host);
    bind_lo(noout);
    bind_lo(dgram);
    setint(host, PACKET_RECV_TYPE, 1);
    setint(noout, PACKET_IGNORE_OUTGOING, 1);
    stats(rx);
    CHECK_EQ("send a frame on lo", send_lo(tx, frame(60, 0x41)), 60);
    std::vector<int> all = drain(rx, 0x41);
    CHECK_EQ("lo gives two copies", (long)all.size(), 2);
    if (all.size() == 2) {
        CHECK_EQ("the outgoing copy", all[0], PACKET_OUTGOING);
        CHECK_EQ("the received copy", all[1], PACKET_HOST);
    }
    std::vector<int> h = drain(host, 0x41);
    CHECK_EQ("a host-only mask sees one copy", (long)h.size(), 1);
    CHECK_EQ("and it is for this host", h.empty() ? -1 : h[0], PACKET_HOST);
    CHECK_EQ("ignoring outgoing leaves one copy", (long)drain(noout, 0x41).size(), 1);
    // A datagram socket starts after the link header.
    unsigned char buf[256];
    long n = recv(dgram, buf, sizeof buf, MSG_DONTWAIT);
    CHECK_EQ("datagram copy length", n, 60 - kEthHlen);
    tpacket_stats st = stats(rx);
    CHECK_EQ("statistics count the copies", (long)st.tp_packets, 2);
    CHECK_EQ("no drops", (long)st.tp_drops, 0);
    st = stats(rx);
    CHECK_EQ("statistics reset on read", (long)st.tp_packets + st.tp_drops, 0);

    // Auxiliary data with the lengths.
    setint(rx, PACKET_AUXDATA, 1);
    send_lo(tx, frame(80, 0x42));
    char ctl[128];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    pollfd p{rx, POLLIN, 0};
    poll(&p, 1, 500);
    n = recvmsg(rx, &m, MSG_DONTWAIT);
    CHECK_EQ("frame with auxiliary data", n, 80);
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    CHECK_EQ("auxiliary data present", c && c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA, 1);
    if (c) {
        tpacket_auxdata aux;
        memcpy(&aux, CMSG_DATA(c), sizeof aux);
        CHECK_EQ("auxiliary length", (long)aux.tp_len, 80);
        CHECK_EQ("auxiliary captured length", (long)aux.tp_snaplen, 80);
        CHECK_EQ("auxiliary status user", aux.tp_status & TP_STATUS_USER, TP_STATUS_USER);
    }
    // The frame's other copy on lo goes first. A short buffer cuts the
    // frame.
    drain(rx, 0x42);
    send_lo(tx, frame(100, 0x43));
    poll(&p, 1, 500);
    n = recv(rx, buf, 50, MSG_TRUNC | MSG_DONTWAIT);
    CHECK_EQ("truncating receive reports the whole length", n, 100);

    // Sends below the link header and above MTU + header.
    CHECK_EQ("send under the link header", send_lo(tx, frame(13, 0x44)), -EINVAL);
    CHECK_EQ("send above MTU plus header", send_lo(tx, frame(kLoMtu + kEthHlen + 1, 0x44)), -EMSGSIZE);
    CHECK_EQ("send of exactly MTU plus header", send_lo(tx, frame(kLoMtu + kEthHlen, 0x44)), kLoMtu + kEthHlen);
    CHECK_EQ("datagram send above the MTU", RAW([&] {
                 sockaddr_ll a{};
                 a.sll_family = AF_PACKET;
                 a.sll_ifindex = kLoIndex;
                 a.sll_protocol = htons(0x88b5);
                 a.sll_halen = 6;
                 std::vector<unsigned char> d(kLoMtu + 1);
                 return sendto(dgram, d.data(), d.size(), 0, (sockaddr *)&a, sizeof a);
             }()),
             -EMSGSIZE);
    sockaddr_ll bad{};
    bad.sll_family = AF_PACKET;
    bad.sll_ifindex = 9999;
    CHECK_EQ("send to a missing device", RAW(sendto(tx, buf, 60, 0, (sockaddr *)&bad, sizeof bad)), -ENXIO);
    for (int fd : {rx, host, noout, dgram, tx})
        close(fd);
}

void test_fanout_and_proc()
{
    int a = raw_socket(), b = raw_socket();
    bind_lo(a);
    bind_lo(b);
    int arg = 77 | (PACKET_FANOUT_LB << 16);
    CHECK_EQ("join a group", setint(a, PACKET_FANOUT, arg), 0);
    CHECK_EQ("join it again", setint(a, PACKET_FANOUT, arg), -EALREADY);
    CHECK_EQ("second member", setint(b, PACKET_FANOUT, arg), 0);
    int v = 0;
    getint(a, PACKET_FANOUT, &v);
    CHECK_EQ("group read back", v, arg);
    CHECK_EQ("a program mode without a program", setint(raw_socket(), PACKET_FANOUT, 78 | (6 << 16)), -EINVAL);
    // Round robin spreads the eight copies lo makes of four frames (each
    // goes out and comes back) over both members.
    int tx = raw_socket(SOCK_RAW, 0);
    for (int i = 0; i < 4; i++)
        send_lo(tx, frame(60, 0x50));
    size_t na = drain(a, 0x50).size(), nb = drain(b, 0x50).size();
    CHECK_EQ("the group got every frame", (long)(na + nb) >= 4, 1);
    CHECK_EQ("both members got some", na > 0 && nb > 0, 1);

    close(a);
    close(b);
    close(tx);
}

void test_proc()
{
    // Two sockets taking every protocol on every device.
    int a = raw_socket(), b = raw_socket(SOCK_DGRAM);
    FILE *f = fopen("/proc/net/packet", "r");
    CHECK_EQ("/proc/net/packet opens", f != nullptr, 1);
    if (f) {
        char line[256];
        std::string head = fgets(line, sizeof line, f) ? line : "";
        CHECK_EQ("header", head == "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n", 1);
        int lines = 0, bound = 0;
        while (fgets(line, sizeof line, f)) {
            lines++;
            unsigned long sk;
            int ref, type, iface, running;
            unsigned int proto;
            if (sscanf(line, "%lx %d %d %x %d %d", &sk, &ref, &type, &proto, &iface, &running) == 6 && proto == 3 &&
                iface == 0 && running == 1 && (type == SOCK_RAW || type == SOCK_DGRAM))
                bound++;
        }
        fclose(f);
        CHECK_EQ("a line per socket", lines >= 2, 1);
        CHECK_EQ("the unbound running sockets show", bound >= 2, 1);
    }
    close(a);
    close(b);
}

// ---- mapped rings on lo ----

struct Ring {
    int fd = -1;
    unsigned char *map = nullptr;
    size_t size = 0;
    ~Ring()
    {
        if (map)
            munmap(map, size);
        if (fd >= 0)
            close(fd);
    }
};

// A raw socket on lo with a receive ring of the version; the frames of
// tag 0x50.. are ours.
bool open_rx_ring(Ring &r, int version, const tpacket_req3 &req)
{
    r.fd = raw_socket(SOCK_RAW, htons(0x88b5));
    setint(r.fd, PACKET_VERSION, version);
    long rc = RAW(setsockopt(r.fd, SOL_PACKET, PACKET_RX_RING, &req,
                             version == TPACKET_V3 ? sizeof req : sizeof(tpacket_req)));
    CHECK_EQ("receive ring", rc, 0);
    if (rc)
        return false;
    r.size = (size_t)req.tp_block_size * req.tp_block_nr;
    CHECK_EQ("mapping a size that is not the ring's", (long)(mmap(nullptr, r.size + 4096, PROT_READ | PROT_WRITE,
                                                                  MAP_SHARED, r.fd, 0) == MAP_FAILED ? -errno : 0),
             -EINVAL);
    CHECK_EQ("mapping from another offset", (long)(mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd,
                                                        4096) == MAP_FAILED ? -errno : 0),
             -EINVAL);
    void *m = mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0);
    CHECK_EQ("mapping the ring", m != MAP_FAILED, 1);
    if (m == MAP_FAILED)
        return false;
    r.map = (unsigned char *)m;
    bind_lo(r.fd, 0x88b5);
    CHECK_EQ("ring change while mapped", RAW(setsockopt(r.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req)), -EBUSY);
    return true;
}

bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1 && (p.revents & POLLIN);
}

void test_rx_ring_v1_v2(int version)
{
    const char *v = version == TPACKET_V1 ? "v1" : "v2";
    std::string what;
    Ring r;
    tpacket_req3 req{4096, 2, 2048, 4, 0, 0, 0};
    if (!open_rx_ring(r, version, req))
        return;
    int tx = raw_socket(SOCK_RAW, 0);
    // Six frames into four slots (a socket of one protocol sees the
    // received copy only): the ring fills and the rest are counted as
    // dropped.
    for (int i = 0; i < 6; i++)
        send_lo(tx, frame(100 + (size_t)i, (unsigned char)(0x50 + i)));
    CHECK_EQ((what = std::string(v) + " ring readable").c_str(), wait_readable(r.fd), 1);
    int seen = 0;
    for (unsigned int slot = 0; slot < 4; slot++) {
        unsigned char *h = r.map + slot * 2048;
        unsigned int status, len, snaplen, mac;
        if (version == TPACKET_V1) {
            tpacket_hdr *t = (tpacket_hdr *)h;
            status = (unsigned int)__atomic_load_n(&t->tp_status, __ATOMIC_ACQUIRE);
            len = t->tp_len, snaplen = t->tp_snaplen, mac = t->tp_mac;
        } else {
            tpacket2_hdr *t = (tpacket2_hdr *)h;
            status = __atomic_load_n(&t->tp_status, __ATOMIC_ACQUIRE);
            len = t->tp_len, snaplen = t->tp_snaplen, mac = t->tp_mac;
        }
        if (!(status & TP_STATUS_USER))
            continue;
        seen++;
        unsigned int want = 100 + slot;
        CHECK_EQ((what = std::string(v) + " frame length").c_str(), len, want);
        CHECK_EQ((what = std::string(v) + " whole frame captured").c_str(), snaplen, want);
        CHECK_EQ((what = std::string(v) + " tag at the link header").c_str(), h[mac + 14], 0x50 + slot);
        CHECK_EQ((what = std::string(v) + " type at the link header").c_str(), h[mac + 12] << 8 | h[mac + 13],
                 0x88b5);
        sockaddr_ll *sll = (sockaddr_ll *)(h + TPACKET_ALIGN(version == TPACKET_V1 ? sizeof(tpacket_hdr)
                                                                                     : sizeof(tpacket2_hdr)));
        CHECK_EQ((what = std::string(v) + " address record").c_str(),
                 sll->sll_family == AF_PACKET && sll->sll_ifindex == kLoIndex, 1);
        CHECK_EQ((what = std::string(v) + " the received copy").c_str(), sll->sll_pkttype, PACKET_HOST);
    }
    CHECK_EQ((what = std::string(v) + " four slots filled").c_str(), seen, 4);
    tpacket_stats st = stats(r.fd);
    CHECK_EQ((what = std::string(v) + " statistics count all six").c_str(), (long)st.tp_packets, 6);
    CHECK_EQ((what = std::string(v) + " and two dropped on a full ring").c_str(), (long)st.tp_drops, 2);
    // Slots given back take the next frames, flagged as after a loss.
    for (unsigned int slot = 0; slot < 4; slot++) {
        if (version == TPACKET_V1)
            __atomic_store_n(&((tpacket_hdr *)(r.map + slot * 2048))->tp_status, 0ul, __ATOMIC_RELEASE);
        else
            __atomic_store_n(&((tpacket2_hdr *)(r.map + slot * 2048))->tp_status, 0u, __ATOMIC_RELEASE);
    }
    send_lo(tx, frame(90, 0x5f));
    CHECK_EQ((what = std::string(v) + " readable again").c_str(), wait_readable(r.fd), 1);
    unsigned int status = version == TPACKET_V1 ? (unsigned int)((tpacket_hdr *)r.map)->tp_status
                                                : ((tpacket2_hdr *)r.map)->tp_status;
    CHECK_EQ((what = std::string(v) + " the next frame marks the loss").c_str(), status,
             TP_STATUS_USER | TP_STATUS_LOSING);
    close(tx);
}

void test_rx_ring_v3()
{
    Ring r;
    // Two blocks, a short retire timeout so that a partly filled block
    // comes to the user.
    tpacket_req3 req{8192, 2, 2048, 8, 20, 16, 0};
    if (!open_rx_ring(r, TPACKET_V3, req))
        return;
    int tx = raw_socket(SOCK_RAW, 0);
    send_lo(tx, frame(120, 0x60));
    send_lo(tx, frame(130, 0x61));
    CHECK_EQ("v3 block readable after the timeout", wait_readable(r.fd), 1);
    tpacket_block_desc *d = (tpacket_block_desc *)r.map;
    CHECK_EQ("v3 block is the user's", __atomic_load_n(&d->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER,
             TP_STATUS_USER);
    CHECK_EQ("v3 two packets in the block", (long)d->hdr.bh1.num_pkts, 2);
    CHECK_EQ("v3 closed by the timeout", d->hdr.bh1.block_status & TP_STATUS_BLK_TMO, TP_STATUS_BLK_TMO);
    CHECK_EQ("v3 first packet after the private area", d->hdr.bh1.offset_to_first_pkt >= sizeof(*d) + 16, 1);
    CHECK_EQ("v3 first sequence number", (long)d->hdr.bh1.seq_num, 1);
    unsigned char *p = r.map + d->hdr.bh1.offset_to_first_pkt;
    const unsigned int lens[] = {120, 130};
    for (unsigned int i = 0; i < d->hdr.bh1.num_pkts && i < 2; i++) {
        tpacket3_hdr *t = (tpacket3_hdr *)p;
        CHECK_EQ("v3 packet length", t->tp_len, lens[i]);
        CHECK_EQ("v3 packet tag", p[t->tp_mac + 14], 0x60 + i);
        CHECK_EQ("v3 last packet links nowhere", t->tp_next_offset == 0, i == 1);
        if (!t->tp_next_offset)
            break;
        p += t->tp_next_offset;
    }
    // Returning the block: the next packets go to the second block, whose
    // sequence number follows.
    __atomic_store_n(&d->hdr.bh1.block_status, 0u, __ATOMIC_RELEASE);
    send_lo(tx, frame(70, 0x62));
    CHECK_EQ("v3 second block readable", wait_readable(r.fd), 1);
    tpacket_block_desc *d2 = (tpacket_block_desc *)(r.map + 8192);
    CHECK_EQ("v3 second block's packets", (long)d2->hdr.bh1.num_pkts, 1);
    CHECK_EQ("v3 second sequence number", (long)d2->hdr.bh1.seq_num, 2);
    tpacket_stats_v3 st{};
    socklen_t l = sizeof st;
    getsockopt(r.fd, SOL_PACKET, PACKET_STATISTICS, &st, &l);
    CHECK_EQ("v3 statistics length", (long)l, (long)sizeof st);
    CHECK_EQ("v3 statistics count three", (long)st.tp_packets, 3);
    CHECK_EQ("v3 nothing dropped", (long)st.tp_drops, 0);
    close(tx);
}

void test_tx_ring()
{
    int rx = raw_socket(SOCK_RAW, htons(0x88b5));
    bind_lo(rx, 0x88b5);
    setint(rx, PACKET_IGNORE_OUTGOING, 1);
    Ring r;
    r.fd = raw_socket(SOCK_RAW, 0);
    setint(r.fd, PACKET_VERSION, TPACKET_V2);
    tpacket_req req{4096, 1, 2048, 2};
    CHECK_EQ("transmit ring", RAW(setsockopt(r.fd, SOL_PACKET, PACKET_TX_RING, &req, sizeof req)), 0);
    r.size = 4096;
    void *m = mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0);
    CHECK_EQ("mapping the transmit ring", m != MAP_FAILED, 1);
    if (m == MAP_FAILED)
        return;
    r.map = (unsigned char *)m;
    pollfd p{r.fd, POLLOUT, 0};
    CHECK_EQ("transmit ring writable", poll(&p, 1, 0) == 1 && (p.revents & POLLOUT), 1);
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = kLoIndex;
    a.sll_protocol = htons(0x88b5);
    CHECK_EQ("unbound, no address: no device", RAW(send(r.fd, nullptr, 0, 0)), -ENXIO);
    CHECK_EQ("nothing marked: nothing sent", RAW(sendto(r.fd, nullptr, 0, 0, (sockaddr *)&a, sizeof a)), 0);
    const size_t data = TPACKET2_HDRLEN - sizeof(sockaddr_ll);
    for (unsigned int slot = 0; slot < 2; slot++) {
        tpacket2_hdr *t = (tpacket2_hdr *)(r.map + slot * 2048);
        std::vector<unsigned char> f = frame(64 + slot, 0x70);
        memcpy(r.map + slot * 2048 + data, f.data(), f.size());
        t->tp_len = (unsigned int)f.size();
        __atomic_store_n(&t->tp_status, (unsigned int)TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
    }
    CHECK_EQ("sending the marked frames", RAW(sendto(r.fd, nullptr, 0, 0, (sockaddr *)&a, sizeof a)), 64 + 65);
    CHECK_EQ("first slot available again", ((tpacket2_hdr *)r.map)->tp_status, TP_STATUS_AVAILABLE);
    CHECK_EQ("both frames arrived", (long)drain(rx, 0x70).size(), 2);
    // A frame too long for its slot is marked and not sent.
    tpacket2_hdr *t = (tpacket2_hdr *)r.map;
    t->tp_len = 4000;
    __atomic_store_n(&t->tp_status, (unsigned int)TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
    CHECK_EQ("an oversized frame", RAW(sendto(r.fd, nullptr, 0, 0, (sockaddr *)&a, sizeof a)), -EINVAL);
    CHECK_EQ("marked wrong format", t->tp_status, TP_STATUS_WRONG_FORMAT);
    close(rx);
}

} // namespace

int main()
{
    test_rights();
    test_options();
    test_rings();
    test_proc();
    if (have_lo()) {
        test_loopback();
        test_fanout_and_proc();
        test_rx_ring_v1_v2(TPACKET_V1);
        test_rx_ring_v1_v2(TPACKET_V2);
        test_rx_ring_v3();
        test_tx_ring();
    }
    return check::finish();
}
