// Routing netlink and ethtool on the running kernel, below the tools:
// acknowledgements on the routing socket (type 120, a bare header, a cut
// second message), rights (set refused to nobody, get open, the
// multicast-routing groups), the link dump with lo at index 1 and its
// strict checks, the "ethtool" family's operations and rights, and the
// ethtool ioctl's rights.

#include "check.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kNetlink = 16, kRoute = 0, kGeneric = 16;
constexpr int kSolNetlink = 270, kExtAck = 11, kStrict = 12, kAddMembership = 1;

// The status tells who failed: fn's own number, 99 when the identity could not be dropped, or 100
// plus the signal that killed the child, so 111 for signal 11. fn's numbers must stay below 99 to
// remain distinct.
template <typename F> int as_nobody(F fn)
{
    pid_t p = fork();
    if (p == 0) {
        // The group goes first: once the user is no longer root, setgid() would be refused.
        if (setgid(65534) || setuid(65534))
            _exit(99);
        _exit(fn());
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

struct Hdr {
    uint32_t len;
    uint16_t type, flags;
    uint32_t seq, pid;
};

// Sent as raw bytes, so the layout must stay free of padding: 16 bytes of header and 16 of link
// data. That is also why attributes are sought from offset 32 in link messages.
struct LinkReq {
    Hdr h;
    uint8_t family, pad;
    uint16_t type;
    int32_t index;
    uint32_t flags, change;
};

int route_socket()
{
    int s = socket(kNetlink, SOCK_RAW, kRoute);
    int one = 1;
    setsockopt(s, kSolNetlink, kExtAck, &one, sizeof one);
    return s;
}

// The error of the next acknowledgement (1 when the next message is none).
long next_ack(int s, long *len = nullptr)
{
    char buf[4096];
    // Does not wait: the kernel handles a request within send(), so its answer is already queued.
    long n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (len)
        *len = n;
    // Header and error take 16 + 4 bytes. A failed receive is scaled by 1000, so no answer at all
    // (EAGAIN, 11, gives -11000) cannot be mistaken for an acknowledgement carrying -11.
    if (n < 20)
        return n < 0 ? -errno * 1000 : 1;
    Hdr h;
    memcpy(&h, buf, sizeof h);
    if (h.type != 2)
        return 1;
    int32_t err;
    memcpy(&err, buf + 16, 4);
    return err;
}

// Returns a pointer into the caller's buffer, good as long as that is, and the payload length
// without the 4-byte attribute header. When nothing matches, alen is left alone.
const char *find_attr(const char *p, long n, uint16_t type, uint16_t *alen)
{
    for (long off = 0; off + 4 <= n;) {
        uint16_t l, t;
        memcpy(&l, p + off, 2);
        memcpy(&t, p + off + 2, 2);
        // A length below 4 would not move the walk on properly, and one past the end would lead
        // outside the buffer.
        if (l < 4 || off + l > n)
            break;
        if ((t & 0x3fff) == type) {
            *alen = (uint16_t)(l - 4);
            return p + off + 4;
        }
        // Attributes start at multiples of 4: a length of 7 advances by 8.
        off += (l + 3) & ~3;
    }
    return nullptr;
}

void test_acks()
{
    int s = route_socket();
    CHECK_EQ("routing socket", s >= 0, 1);
    LinkReq r = {{sizeof r, 120, 0x1 | 0x4, 1, 0}, 0, 0, 0, 0, 0, 0};
    send(s, &r, sizeof r, 0);
    CHECK_EQ("type 120", next_ack(s), -EOPNOTSUPP);
    Hdr bare = {16, 18, 0x1 | 0x4, 2, 0};
    send(s, &bare, sizeof bare, 0);
    long len = 0;
    CHECK_EQ("a bare header is acknowledged", next_ack(s, &len), 0);
    // The acknowledgement quotes the request's header: 16 + 4 + 16 = 36.
    CHECK_EQ("ack of 36 bytes", len, 36);
    // Two requests, the second claiming more than is left: one answer.
    char two[64] = {};
    LinkReq g = {{sizeof g, 18, 0x1 | 0x4, 3, 0}, 0, 0, 0, 1, 0, 0};
    memcpy(two, &g, sizeof g);
    Hdr cut = {200, 18, 0x1 | 0x4, 4, 0};
    // Claims 200 bytes where 16 are left. The whole buffer must yield the first request's two
    // answers and nothing for this one.
    memcpy(two + sizeof g, &cut, sizeof cut);
    send(s, two, sizeof g + sizeof cut, 0);
    char buf[8192];
    long n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
    Hdr h;
    memcpy(&h, buf, sizeof h);
    CHECK_EQ("the first gets lo's link message", n > 32 && h.type == 16 && h.seq == 3, 1);
    CHECK_EQ("then its acknowledgement", next_ack(s), 0);
    CHECK_EQ("the cut second one: nothing", RAW(recv(s, buf, sizeof buf, MSG_DONTWAIT)), -EAGAIN);
    CHECK_EQ("protocol 32", RAW(socket(kNetlink, SOCK_RAW, 32)), -EPROTONOSUPPORT);
    close(s);
}

void test_link_dump()
{
    int s = route_socket();
    LinkReq d = {{sizeof d, 18, 0x1 | 0x300, 5, 0}, 0, 0, 0, 0, 0, 0};
    send(s, &d, sizeof d, 0);
    bool lo_first = false, done = false;
    int links = 0;
    char buf[16384];
    // A dump may come in several datagrams with several messages each; the bound of 50 stops one
    // that keeps sending without its closing message.
    for (int i = 0; i < 50 && !done; i++) {
        long n = recv(s, buf, sizeof buf, 0);
        for (long off = 0; off + 16 <= n;) {
            Hdr h;
            memcpy(&h, buf + off, sizeof h);
            if (h.type == 3) {
                done = true;
                break;
            }
            if (h.type == 16) {
                int32_t index;
                memcpy(&index, buf + off + 20, 4);
                uint16_t alen = 0;
                const char *name = find_attr(buf + off + 32, (long)h.len - 32, 3, &alen);
                if (links == 0)
                    lo_first = index == 1 && name && !strcmp(name, "lo");
                links++;
            }
            off += (h.len + 3) & ~3u;
        }
    }
    CHECK_EQ("the dump ends", done, 1);
    CHECK_EQ("lo comes first at index 1", lo_first, 1);
    // Strict checking: a link dump cannot filter by index.
    int one = 1;
    CHECK_EQ("strict checking on", RAW(setsockopt(s, kSolNetlink, kStrict, &one, sizeof one)), 0);
    // With index 1 the same request turns into a filter, which strict checking refuses. The
    // refusal comes as a dump-end message with the error after the header and the text as an
    // attribute from offset 20.
    d.index = 1;
    d.h.seq = 6;
    send(s, &d, sizeof d, 0);
    long n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
    Hdr h;
    memcpy(&h, buf, sizeof h);
    int32_t err = 0;
    memcpy(&err, buf + 16, 4);
    uint16_t alen = 0;
    const char *msg = n > 20 ? find_attr(buf + 20, n - 20, 1, &alen) : nullptr;
    CHECK_EQ("strict dump by index: done with -EINVAL", h.type == 3 && err == -EINVAL, 1);
    CHECK_EQ("and its text", msg && !strcmp(msg, "Filter by device index not supported for link dumps"), 1);
    close(s);
}

void test_rights()
{
    // The number returned names the first step that went wrong, from 1 to 5.
    int rc = as_nobody([] {
        int s = route_socket();
        // Setting lo up needs the right; getting it does not.
        LinkReq up = {{sizeof up, 16, 0x1 | 0x4, 7, 0}, 0, 0, 0, 1, 1, 1};
        send(s, &up, sizeof up, 0);
        if (next_ack(s) != -EPERM)
            return 1;
        LinkReq get = {{sizeof get, 18, 0x1 | 0x4, 8, 0}, 0, 0, 0, 1, 0, 0};
        send(s, &get, sizeof get, 0);
        char buf[4096];
        long n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        Hdr h;
        memcpy(&h, buf, sizeof h);
        if (n < 32 || h.type != 16)
            return 2;
        if (next_ack(s) != 0)
            return 3;
        // The multicast-routing report groups are for administrators.
        int g = 30;
        if (setsockopt(s, kSolNetlink, kAddMembership, &g, sizeof g) == 0 || errno != EPERM)
            return 4;
        g = 1;
        if (setsockopt(s, kSolNetlink, kAddMembership, &g, sizeof g) != 0)
            return 5;
        return 0;
    });
    CHECK_EQ("nobody: set refused, get answered, group 30 refused", rc, 0);
}

// The "ethtool" family: its id, 33 operations, "monitor", and rights.
void test_ethtool_family()
{
    int s = socket(kNetlink, SOCK_RAW, kGeneric);
    // Laid out without padding: 16 header bytes, 4 of command data, a 4-byte attribute header and
    // 8 for the name with its NUL, so the attribute's length is 12 and the message's 32.
    struct {
        Hdr h;
        uint8_t cmd, version;
        uint16_t reserved;
        uint16_t alen, atype;
        char name[8];
    } req = {{sizeof req, 16, 0x1, 9, 0}, 3, 1, 0, 4 + 8, 2, "ethtool"};
    send(s, &req, sizeof req, 0);
    char buf[8192];
    long n = recv(s, buf, sizeof buf, 0);
    uint16_t alen = 0;
    const char *ops = n > 20 ? find_attr(buf + 20, n - 20, 6, &alen) : nullptr;
    int count = 0, admin_ok = 0;
    // Each entry is an attribute that itself holds attributes, hence the inner search over l - 4
    // bytes. A missing list leaves both counters at 0, which fails the checks.
    for (long off = 0; ops && off + 4 <= alen;) {
        uint16_t l;
        memcpy(&l, ops + off, 2);
        if (l < 4)
            break;
        uint16_t il = 0, fl = 0;
        const char *id = find_attr(ops + off + 4, l - 4, 1, &il);
        const char *fp = find_attr(ops + off + 4, l - 4, 2, &fl);
        if (id && fp) {
            uint32_t cmd, flags;
            memcpy(&cmd, id, 4);
            memcpy(&flags, fp, 4);
            // Of the three commands looked at, 11 has to lack this bit and 9 and 12 have to carry
            // it, each adding one to admin_ok.
            bool admin = flags & 0x10;
            // Features get is open, set is not; wake-on-LAN get is not.
            if ((cmd == 11 && !admin) || (cmd == 12 && admin) || (cmd == 9 && admin))
                admin_ok++;
        }
        count++;
        off += (l + 3) & ~3;
    }
    CHECK_EQ("ethtool has 33 operations", count, 33);
    CHECK_EQ("their rights", admin_ok, 3);
    const char *groups = n > 20 ? find_attr(buf + 20, n - 20, 7, &alen) : nullptr;
    CHECK_EQ("the monitor group", groups && memmem(groups, alen, "monitor", 8) != nullptr, 1);
    close(s);

    // The ioctl: reading is open, changing is not, an unknown device is none.
    int rc = as_nobody([] {
        int fd = socket(kNetlink, SOCK_RAW, kGeneric);
        struct ifreq ifr = {};
        strcpy(ifr.ifr_name, "lo");
        uint32_t cmd[2] = {0x3b /* set features */, 0};
        ifr.ifr_data = (char *)cmd;
        if (ioctl(fd, 0x8946, &ifr) == 0 || errno != EPERM)
            return 1;
        uint32_t feat[2 + 8] = {0x3a /* get features */, 2};
        ifr.ifr_data = (char *)feat;
        if (ioctl(fd, 0x8946, &ifr) != 0 || feat[1] != 2)
            return 2;
        strcpy(ifr.ifr_name, "nosuch0");
        if (ioctl(fd, 0x8946, &ifr) == 0 || errno != ENODEV)
            return 3;
        return 0;
    });
    CHECK_EQ("nobody: ethtool set refused, get answered, unknown device", rc, 0);
}

} // namespace

int main()
{
    // Each test opens its own sockets, so their order is free. Started as an ordinary user,
    // as_nobody() could not change identity and would answer 99.
    std::printf("rtnl: acknowledgements\n");
    test_acks();
    std::printf("rtnl: link dump\n");
    test_link_dump();
    std::printf("rtnl: rights\n");
    test_rights();
    std::printf("rtnl: ethtool\n");
    test_ethtool_family();
    return check::finish();
}
