// The IPv4 receive path on the running kernel, below any transport:
// datagrams built here are sent to lo through a packet socket, and the
// counters of /proc/net/snmp and /proc/net/netstat show what the receiver
// made of them (good ones to an unknown protocol, bad headers, bad sums,
// truncation, fragments reassembled, overlapping and ragged fragments, a
// source route refused until "all" allows it); netlink protocol 4 is
// refused; the net.ipv4 settings keep their bounds.

#include "check.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <vector>

namespace {

// Builds IPv4 datagrams byte by byte, puts them on lo and judges the kernel's verdict by how far
// one named counter moves. Each receive case follows the same path: counters() takes a snapshot,
// send_ip() sends, and delta() polls fresh snapshots against the first. tx and to_lo are shared
// state that test_receive() fills before the first send. The netlink and settings tests need
// neither and only compare call results and values read back. main() runs the three groups in turn
// and exits with what check::finish() returns.
constexpr unsigned short kEthIp = 0x0800;

// name -> value for every "Tag:" pair of lines of a statistics file.
std::map<std::string, long> counters()
{
    std::map<std::string, long> out;
    for (const char *path : {"/proc/net/snmp", "/proc/net/netstat"}) {
        FILE *f = std::fopen(path, "r");
        if (!f)
            continue;
        // A line longer than the buffer would come back in two pieces and put name lines and value
        // lines out of step for the rest of the file.
        char names[8192], values[8192];
        while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
            // The tag is taken before strtok_r cuts the line up. The first token of both lines is
            // the tag itself and is dropped, so "Ip: Forwarding DefaultTTL" over "Ip: 2 64" gives
            // Ip.Forwarding = 2 and Ip.DefaultTTL = 64.
            std::string tag = std::string(names).substr(0, std::string(names).find(':'));
            char *sn, *sv;
            char *n = strtok_r(names, " \n", &sn);
            char *v = strtok_r(values, " \n", &sv);
            while ((n = strtok_r(nullptr, " \n", &sn)) && (v = strtok_r(nullptr, " \n", &sv)))
                out[tag + "." + n] = std::strtol(v, nullptr, 10);
        }
        std::fclose(f);
    }
    return out;
}

// The Internet checksum over big-endian 16-bit words; an odd last byte counts as the high half of
// a word. Carries are folded back until none is left: 0x8000 + 0x8001 = 0x10001 folds to 0x0002,
// and the result is 0xfffd.
uint16_t sum16(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (uint32_t)p[n - 1] << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

// A datagram of proto with payload bytes, offset/MF, and options.
std::vector<uint8_t> datagram(uint8_t proto, size_t payload, uint16_t id, uint16_t frag,
                              const std::vector<uint8_t> &opts = {})
{
    // The options must come in multiples of 4 bytes, since the header length is stored in 32-bit
    // words: 8 bytes of options give 28, stored as 7, and a first byte of 0x47.
    size_t hl = 20 + opts.size();
    std::vector<uint8_t> p(hl + payload, 0x5a);
    p[0] = (uint8_t)(0x40 | (hl / 4));
    p[1] = 0;
    p[2] = (uint8_t)(p.size() >> 8);
    p[3] = (uint8_t)p.size();
    p[4] = (uint8_t)(id >> 8);
    p[5] = (uint8_t)id;
    // frag goes in as it is: 0x2000 is "more fragments", and the low 13 bits are the offset in
    // units of 8 bytes.
    p[6] = (uint8_t)(frag >> 8);
    p[7] = (uint8_t)frag;
    p[8] = 64;
    p[9] = proto;
    // The sum covers its own field, so that must be zero while summing.
    p[10] = p[11] = 0;
    uint32_t lo = htonl(0x7f000001);
    memcpy(&p[12], &lo, 4);
    memcpy(&p[16], &lo, 4);
    memcpy(&p[20], opts.data(), opts.size());
    uint16_t c = sum16(p.data(), hl);
    p[10] = (uint8_t)(c >> 8);
    p[11] = (uint8_t)c;
    return p;
}

// Makes the sum right again after a test has altered the header, so that the altered field is what
// the kernel objects to and not the checksum. The length comes from the low half of the first
// byte, which must still be right.
void reseal(std::vector<uint8_t> &p)
{
    size_t hl = (p[0] & 15u) * 4;
    p[10] = p[11] = 0;
    uint16_t c = sum16(p.data(), hl);
    p[10] = (uint8_t)(c >> 8);
    p[11] = (uint8_t)c;
}

int tx = -1;
sockaddr_ll to_lo;

// A failed send is only printed here; the case then fails because its counter does not move.
void send_ip(const std::vector<uint8_t> &p)
{
    if (sendto(tx, p.data(), p.size(), 0, (sockaddr *)&to_lo, sizeof to_lo) < 0)
        std::printf("send failed: %s\n", strerror(errno));
}

// Waits until counter key moved by want from before (the receive runs
// behind the send), at most a second.
long delta(const std::map<std::string, long> &before, const char *key, long want)
{
    // The last difference is returned even if want was never reached, and it may be larger than
    // want. A want of 0 is met by the first reading, so delta() cannot show that nothing happened.
    long d = 0;
    for (int i = 0; i < 100; i++) {
        auto now = counters();
        d = now[key] - (before.count(key) ? before.at(key) : 0);
        if (d >= want)
            break;
        usleep(10000);
    }
    return d;
}

void test_receive()
{
    // With SOCK_DGRAM the kernel writes the link header from to_lo, so the buffers start at the IP
    // header.
    tx = socket(AF_PACKET, SOCK_DGRAM, htons(kEthIp));
    CHECK_EQ("packet socket", tx >= 0, 1);
    if (tx < 0)
        return;
    memset(&to_lo, 0, sizeof to_lo);
    to_lo.sll_family = AF_PACKET;
    to_lo.sll_protocol = htons(kEthIp);
    to_lo.sll_ifindex = (int)if_nametoindex("lo");
    // The address bytes stay zero, which is lo's own hardware address; frames to another address
    // would be dropped before the IP checks.
    to_lo.sll_halen = 6;

    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> packets;
        const char *counter;
        long want;
    };
    std::vector<Case> cases;
    // No handler exists for protocol 253, so this counter moves only for a datagram that passed
    // every header check. The source route cases below use it as their sign of acceptance too.
    cases.push_back({"unknown protocol", {datagram(253, 8, 1, 0)}, "Ip.InUnknownProtos", 1});
    {
        auto p = datagram(253, 8, 2, 0);
        p[12] ^= 1; // the sum no longer matches
        cases.push_back({"bad sum", {p}, "IpExt.InCsumErrors", 1});
    }
    {
        auto p = datagram(253, 8, 3, 0);
        p[0] = 0x65;
        reseal(p);
        cases.push_back({"version 6", {p}, "Ip.InHdrErrors", 1});
    }
    {
        auto p = datagram(253, 8, 4, 0);
        // The packet is really 28 bytes long, 20 of header and 8 of payload.
        p[3] = 200; // total length past the packet
        reseal(p);
        cases.push_back({"truncated", {p}, "IpExt.InTruncatedPkts", 1});
    }
    // The first fragment covers bytes 0 to 15; the second has offset 2 * 8 = 16 and no "more
    // fragments" bit, so it completes the datagram. The shared id 5 ties them together.
    cases.push_back({"fragments reassembled",
                     {datagram(253, 16, 5, 0x2000), datagram(253, 8, 5, 2)}, "Ip.ReasmOKs", 1});
    // Offset 1 starts at byte 8, so bytes 8 to 15 arrive twice.
    cases.push_back({"overlapping fragments",
                     {datagram(253, 16, 6, 0x2000), datagram(253, 16, 6, 0x2001)}, "IpExt.ReasmOverlaps", 1});
    // Every fragment but the last must carry a multiple of 8 bytes, and 12 is not one.
    cases.push_back({"ragged fragment", {datagram(253, 12, 7, 0x2000)}, "Ip.ReasmFails", 1});
    for (const Case &c : cases) {
        auto before = counters();
        for (const auto &p : c.packets)
            send_ip(p);
        CHECK_EQ(c.what, delta(before, c.counter, c.want), c.want);
    }

    // A loose source route through this host: refused while "all" says no,
    // taken once it says yes (lo kept "default"'s yes).
    std::vector<uint8_t> lsrr = {131, 7, 4, 127, 0, 0, 1, 0};
    auto before = counters();
    send_ip(datagram(253, 8, 8, 0, lsrr));
    // A fixed wait, because the check is that the counter stays still.
    usleep(200000);
    CHECK_EQ("source route refused", counters()["Ip.InUnknownProtos"] - before["Ip.InUnknownProtos"], 0);
    int fd = open("/proc/sys/net/ipv4/conf/all/accept_source_route", O_WRONLY);
    CHECK_EQ("all/accept_source_route writable", fd >= 0, 1);
    if (fd >= 0) {
        CHECK_EQ("all/accept_source_route 1", write(fd, "1", 1), 1);
        close(fd);
    }
    before = counters();
    send_ip(datagram(253, 8, 9, 0, lsrr));
    CHECK_EQ("source route taken", delta(before, "Ip.InUnknownProtos", 1), 1);
    // The setting outlives the process, so it is turned off again.
    fd = open("/proc/sys/net/ipv4/conf/all/accept_source_route", O_WRONLY);
    if (fd >= 0) {
        CHECK_EQ("all/accept_source_route 0", write(fd, "0", 1), 1);
        close(fd);
    }
    close(tx);
}

void test_netlink_diag()
{
    errno = 0;
    CHECK_EQ("netlink protocol 4 refused", RAW(socket(16, SOCK_RAW, 4)), -EPROTONOSUPPORT);
}

// Gives the number of bytes written or a negative errno, whether the open or the write failed. The
// result is kept before close() can change errno.
long write_setting(const char *name, const char *value)
{
    std::string path = std::string("/proc/sys/net/ipv4/") + name;
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return -errno;
    long r = RAW(write(fd, value, strlen(value)));
    close(fd);
    return r;
}

// A failure gives an empty string, which equals no expected value in test_settings().
std::string read_setting(const char *name)
{
    std::string path = std::string("/proc/sys/net/ipv4/") + name;
    char buf[128] = {};
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "";
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return std::string(buf, n > 0 ? (size_t)n : 0);
}

// The rows depend on their order and on the settings' starting values. A refused write must leave
// the old value, so the two bad port ranges come before 1024 2048 is accepted, and the next row
// puts 32768 60999 back. An accepted write returns the length of its text, as 9 for "1024 2048".
// ping_group_range is left at "1 0", an empty range.
void test_settings()
{
    struct Case {
        const char *name;
        const char *value;
        long result;
        const char *after;
    };
    const Case cases[] = {
        {"ip_default_ttl", "0", -EINVAL, "64\n"},
        {"ip_default_ttl", "256", -EINVAL, "64\n"},
        {"tcp_min_snd_mss", "47", -EINVAL, "48\n"},
        {"tcp_min_snd_mss", "48", 2, "48\n"},
        {"ip_local_port_range", "2000 1000", -EINVAL, "32768\t60999\n"},
        {"ip_local_port_range", "1000 2000", -EINVAL, "32768\t60999\n"},
        {"ip_local_port_range", "1024 2048", 9, "1024\t2048\n"},
        {"ip_local_port_range", "32768 60999", 11, "32768\t60999\n"},
        {"ip_forward", "2", -EINVAL, "0\n"},
        {"ping_group_range", "0 2147483647", 12, "0\t2147483647\n"},
        {"ping_group_range", "1 0", 3, "1\t0\n"},
    };
    for (const Case &c : cases) {
        std::string what = std::string(c.name) + " <- " + c.value;
        CHECK_EQ(what.c_str(), write_setting(c.name, c.value), c.result);
        CHECK_EQ((what + " reads back").c_str(), read_setting(c.name) == c.after, 1);
    }
}

} // namespace

int main()
{
    std::printf("ipv4: receive\n");
    test_receive();
    std::printf("ipv4: netlink\n");
    test_netlink_diag();
    std::printf("ipv4: settings\n");
    test_settings();
    return check::finish();
}
