// Route-netlink messages built by hand: the header, the link, address and
// route records and the attributes, with the numbers of rtnetlink(7).
#include "netlink.h"

#include <vadudevud/ulog.h>

#include <cerrno>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tovrad {

unsigned long nl_requests_sent;
bool nl_debug;

namespace {

// These records are copied byte for byte into and out of messages, so field order and widths are
// the wire format. This header takes 16 bytes.
struct nl_hdr {
    uint32_t len;
    uint16_t type, flags;
    uint32_t seq, pid;
};
struct nl_error {
    int32_t error;
    nl_hdr orig;
};
struct link_msg {
    uint8_t family, pad;
    uint16_t type;
    int32_t index;
    uint32_t flags, change;
};
struct addr_msg {
    uint8_t family, prefixlen, flags, scope;
    uint32_t index;
};
struct route_msg {
    uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
    uint32_t flags;
};
// `len` counts these 4 bytes and the value, but not the padding after it.
struct nl_attr {
    uint16_t len, type;
};
struct addr_cacheinfo {
    uint32_t preferred, valid, cstamp, tstamp;
};

constexpr int ROUTE_PROTOCOL = 0;
constexpr uint16_t MSG_ERROR = 2;
constexpr uint16_t F_REQUEST = 1, F_ACK = 4, F_REPLACE = 0x100, F_EXCL = 0x200, F_CREATE = 0x400;
constexpr uint16_t MSG_DONE = 3;
constexpr uint16_t F_DUMP = 0x300;
constexpr uint16_t NEWLINK = 16, DELLINK = 17, GETLINK = 18, NEWADDR = 20, DELADDR = 21,
                   NEWROUTE = 24, DELROUTE = 25, NEWNEIGH = 28, DELNEIGH = 29;
constexpr uint16_t LINK_ADDRESS = 1, LINK_IFNAME = 3, LINK_MTU = 4, LINK_LINK = 5,
                   LINK_MASTER = 10, LINK_TXQLEN = 13, LINK_LINKINFO = 18, LINK_NET_NS_FD = 28;
constexpr uint16_t INFO_KIND = 1, INFO_DATA = 2, VLAN_ID = 1, VLAN_PROTOCOL = 5,
                   MACVLAN_MODE = 1, VETH_PEER = 1;
constexpr uint16_t NEIGH_DST = 1, NEIGH_LLADDR = 2;
constexpr uint16_t NUD_PERMANENT = 0x80;
constexpr uint8_t NTF_PROXY = 0x08, NTF_ROUTER = 0x80;
constexpr uint32_t GROUP_LINK = 1;

struct neigh_msg {
    uint8_t family, pad1;
    uint16_t pad2;
    int32_t index;
    uint16_t state;
    uint8_t flags, type;
};
// The netlink socket address: family, padding, port id, group mask.
struct nl_sockaddr {
    sa_family_t family;
    unsigned short pad;
    uint32_t pid, groups;
};
constexpr uint16_t ADDR_ADDRESS = 1, ADDR_LOCAL = 2, ADDR_BROADCAST = 4, ADDR_CACHEINFO = 6;
constexpr uint16_t RT_DST = 1, RT_OIF = 4, RT_GATEWAY = 5, RT_PRIORITY = 6, RT_PREFSRC = 7,
                   RT_TABLE = 15;
constexpr uint8_t PROT_STATIC = 4, SCOPE_UNIVERSE = 0, SCOPE_LINK = 253, TYPE_UNICAST = 1;
constexpr uint16_t NESTED = 0x8000;

// The request socket, or -1 while closed. Between nl_enter and nl_leave it is the other
// namespace's socket, and the daemon's own waits in g_home_fd.
int g_fd = -1;
// Shared by transact and nl_monitor_dump. It goes up before each send, so the first request
// carries 1.
uint32_t g_seq;

// Rounds up to a multiple of 4, on which headers and attributes must start: 9 becomes 12, and 12
// stays 12.
size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// A request under construction: the header, the fixed record of its type, then attributes. The
// header's length and sequence number stay zero until the message is sent, because the length is
// known just then.
struct message {
    std::vector<uint8_t> buf;
    message(uint16_t type, uint16_t flags, const void *body, size_t len)
    {
        buf.resize(align4(sizeof(nl_hdr)));
        hdr()->type = type;
        hdr()->flags = flags;
        append(body, len);
    }
    // Fetched anew on each use, since growing `buf` may move its bytes and leave an older pointer
    // dangling.
    nl_hdr *hdr() { return reinterpret_cast<nl_hdr *>(buf.data()); }
    void append(const void *p, size_t len)
    {
        size_t at = buf.size();
        buf.resize(at + align4(len));
        memcpy(buf.data() + at, p, len);
    }
    // The stated length leaves out the padding, while the buffer grows by the padded size. The
    // string "eth0" has 5 bytes with its zero, so `len` is 9 and the buffer grows by 12; resize
    // has zeroed the 3 spare bytes.
    void attr(uint16_t type, const void *p, size_t len)
    {
        nl_attr a = {uint16_t(sizeof(nl_attr) + len), type};
        size_t at = buf.size();
        buf.resize(at + align4(a.len));
        memcpy(buf.data() + at, &a, sizeof a);
        memcpy(buf.data() + at + sizeof a, p, len);
    }
    void attr_u32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
    void attr_str(uint16_t type, const std::string &s) { attr(type, s.c_str(), s.size() + 1); }
    // Opens an attribute that holds other attributes and returns its offset for nest_end. An
    // offset stays valid when later appends move the buffer, which a pointer would not.
    size_t nest_start(uint16_t type)
    {
        size_t at = buf.size();
        nl_attr a = {0, uint16_t(type | NESTED)};
        append(&a, sizeof a);
        return at;
    }
    // Sets the length to everything appended since nest_start, so an inner nest must be ended
    // before the outer one.
    void nest_end(size_t at)
    {
        reinterpret_cast<nl_attr *>(buf.data() + at)->len = uint16_t(buf.size() - at);
    }
};

// Sends the request and waits for its acknowledgement.
int transact(message &m, const char *what)
{
    // The socket is opened on first use, and again after nl_close.
    if (g_fd < 0 && nl_open() < 0)
        return -errno;
    m.hdr()->len = uint32_t(m.buf.size());
    m.hdr()->seq = ++g_seq;
    nl_requests_sent++;
    if (nl_debug)
        ULOG_INFO("netlink request: %s\n", what);
    if (send(g_fd, m.buf.data(), m.buf.size(), 0) < 0) {
        int e = errno;
        ULOG_ERR("netlink %s: %s\n", what, strerror(e));
        return -e;
    }
    // The answer is awaited on a blocking socket. Records that are not an error record with this
    // request's number are stepped over, such as a late answer to an earlier request.
    std::vector<uint8_t> rx(65536);
    for (;;) {
        ssize_t n = recv(g_fd, rx.data(), rx.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ULOG_ERR("netlink %s: %s\n", what, strerror(e));
            return -e;
        }
        size_t off = 0;
        while (off + sizeof(nl_hdr) <= size_t(n)) {
            nl_hdr h;
            memcpy(&h, rx.data() + off, sizeof h);
            // A length shorter than the header or past the received bytes ends the walk through
            // this datagram. It also guarantees that `off` moves forward.
            if (h.len < sizeof h || off + h.len > size_t(n))
                break;
            // An acknowledgement is an error record whose code is 0, so success and failure both
            // arrive here; the kernel's code is already a negative errno.
            if (h.type == MSG_ERROR && h.seq == g_seq && h.len >= sizeof h + sizeof(int32_t)) {
                int32_t err;
                memcpy(&err, rx.data() + off + sizeof h, sizeof err);
                if (err)
                    ULOG_ERR("netlink %s: %s\n", what, strerror(-err));
                return err;
            }
            off += align4(h.len);
        }
    }
}

// The family decides how many bytes of the address go out: 4 for IPv4, 16 otherwise.
void put_addr(message &m, uint16_t type, const ip_addr &a)
{
    m.attr(type, a.bytes, a.family == AF_INET ? 4 : 16);
}

} // namespace

// Does nothing when the socket is already open, so callers may repeat it.
int nl_open()
{
    if (g_fd >= 0)
        return 0;
    g_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, ROUTE_PROTOCOL);
    if (g_fd < 0) {
        ULOG_ERR("netlink socket: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

namespace {
// While the process is in another network namespace: its own namespace and
// the daemon's socket, restored by nl_leave.
int g_home_ns = -1;
int g_home_fd = -1;
} // namespace

// Switches the process to the namespace of `nsfd` and replaces the request socket. The globals
// change only after every step has worked, so a failure leaves g_fd as the daemon's socket. A
// second call before nl_leave gets -EBUSY, because there is one slot for the way home.
int nl_enter(int nsfd)
{
    if (g_home_ns >= 0)
        return -EBUSY;
    // The daemon's socket must exist before the switch: a netlink socket belongs to the namespace
    // it was opened in, and this one has to serve the daemon again after nl_leave.
    if (g_fd < 0 && nl_open() < 0)
        return -errno;
    // A descriptor of the present namespace is taken first, as it is the way back after setns.
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0)
        return -errno;
    if (setns(nsfd, CLONE_NEWNET) < 0) {
        int e = errno;
        close(home);
        ULOG_ERR("Failed to enter a network namespace: %s\n", strerror(e));
        return -e;
    }
    // The old socket would go on talking to the daemon's namespace, so requests need one opened on
    // this side.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, ROUTE_PROTOCOL);
    if (fd < 0) {
        int e = errno;
        // The error that caused the return is kept in `e`, since setns and close may change errno.
        if (setns(home, CLONE_NEWNET) < 0)
            ULOG_ERR("Failed to return to the daemon's network namespace: %s\n", strerror(errno));
        close(home);
        return -e;
    }
    g_home_ns = home;
    g_home_fd = g_fd;
    g_fd = fd;
    return 0;
}

void nl_leave()
{
    if (g_home_ns < 0)
        return;
    // This is the socket opened by nl_enter; the daemon's own was set aside and is put back next,
    // even if the return below fails.
    close(g_fd);
    g_fd = g_home_fd;
    if (setns(g_home_ns, CLONE_NEWNET) < 0)
        ULOG_ERR("Failed to return to the daemon's network namespace: %s\n", strerror(errno));
    close(g_home_ns);
    g_home_ns = -1;
    g_home_fd = -1;
}

// Looks the device up in the present namespace; `nsfd` names the destination and stays open, as
// the caller's.
int nl_move_link(const std::string &name, int nsfd, const std::string &newname)
{
    link_msg l = {};
    l.index = nl_link_index(name);
    if (!l.index)
        return -ENODEV;
    message m(NEWLINK, F_REQUEST | F_ACK, &l, sizeof l);
    m.attr_u32(LINK_NET_NS_FD, uint32_t(nsfd));
    // Move and rename travel in one request, so the device need not first appear there under its
    // old name.
    if (!newname.empty() && newname != name)
        m.attr_str(LINK_IFNAME, newname);
    return transact(m, "move link");
}

// Safe to repeat: the -1 marks the socket closed, and the next transact opens a new one.
void nl_close()
{
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
}

// Gives 0 when the name is not found, which the callers turn into -ENODEV. The lookup runs in the
// namespace the process is in at that moment.
int nl_link_index(const std::string &name) { return int(if_nametoindex(name.c_str())); }

int nl_set_link_up(const std::string &name, bool up)
{
    link_msg l = {};
    l.index = nl_link_index(name);
    if (!l.index)
        return -ENODEV;
    l.flags = up ? IFF_UP : 0;
    // `change` is the mask of flags to touch; without it the other flags, zero in this record,
    // would be at stake too.
    l.change = IFF_UP;
    message m(NEWLINK, F_REQUEST | F_ACK, &l, sizeof l);
    return transact(m, "set link");
}

int nl_set_link(const std::string &name, const link_settings &s)
{
    link_msg l = {};
    l.index = nl_link_index(name);
    if (!l.index)
        return -ENODEV;
    // Each flag that is given goes into `change`, and into `flags` only when it is to be on. With
    // promisc 0 the mask has the bit and the value does not, which switches it off.
    if (s.promisc >= 0) {
        l.change |= LINK_FLAG_PROMISC;
        l.flags |= s.promisc ? LINK_FLAG_PROMISC : 0;
    }
    if (s.multicast >= 0) {
        l.change |= LINK_FLAG_MULTICAST;
        l.flags |= s.multicast ? LINK_FLAG_MULTICAST : 0;
    }
    message m(NEWLINK, F_REQUEST | F_ACK, &l, sizeof l);
    // An MTU of 0 counts as unset, like -1, while a queue length of 0 is sent.
    if (s.mtu > 0)
        m.attr_u32(LINK_MTU, uint32_t(s.mtu));
    if (s.txqueuelen >= 0)
        m.attr_u32(LINK_TXQLEN, uint32_t(s.txqueuelen));
    uint8_t mac[6];
    if (!s.macaddr.empty()) {
        if (!parse_mac(s.macaddr, mac))
            return -EINVAL;
        m.attr(LINK_ADDRESS, mac, sizeof mac);
    }
    // With nothing to set, the message is still its 16-byte header and 16-byte link record, 32
    // bytes, and the flag mask is empty. No request goes out then, so nl_requests_sent stays as it
    // was.
    if (m.buf.size() == align4(sizeof(nl_hdr)) + sizeof l && !l.change)
        return 0;
    return transact(m, "set link attributes");
}

// Builds the whole request before sending, so an unknown lower device or a malformed MAC returns
// with nothing created. The kind goes in a nested block, and the kinds with options add a data
// block inside it; any other kind is sent by name alone.
int nl_create_link(const std::string &name, const link_spec &spec)
{
    link_msg l = {};
    // F_EXCL makes the request fail when the name is taken, instead of changing the existing
    // device.
    message m(NEWLINK, F_REQUEST | F_ACK | F_CREATE | F_EXCL, &l, sizeof l);
    m.attr_str(LINK_IFNAME, name);
    if (!spec.link.empty()) {
        int idx = nl_link_index(spec.link);
        if (!idx)
            return -ENODEV;
        m.attr_u32(LINK_LINK, uint32_t(idx));
    }
    uint8_t mac[6];
    if (!spec.macaddr.empty()) {
        if (!parse_mac(spec.macaddr, mac))
            return -EINVAL;
        m.attr(LINK_ADDRESS, mac, sizeof mac);
    }
    size_t info = m.nest_start(LINK_LINKINFO);
    m.attr_str(INFO_KIND, spec.kind);
    if (spec.kind == "vlan") {
        size_t data = m.nest_start(INFO_DATA);
        uint16_t v = uint16_t(spec.vid);
        m.attr(VLAN_ID, &v, sizeof v);
        // The tag protocol in network order: 802.1ad or 802.1Q.
        uint16_t proto = htons(spec.ad ? 0x88a8 : 0x8100);
        m.attr(VLAN_PROTOCOL, &proto, sizeof proto);
        m.nest_end(data);
    } else if (spec.kind == "macvlan") {
        size_t data = m.nest_start(INFO_DATA);
        m.attr_u32(MACVLAN_MODE, spec.macvlan_mode);
        m.nest_end(data);
    } else if (spec.kind == "veth" && !spec.peer_name.empty()) {
        size_t data = m.nest_start(INFO_DATA);
        // The peer is described like a link of its own: a link record first, then its attributes.
        // The empty record must come before the name, because the kernel skips its size to find
        // them.
        size_t peer = m.nest_start(VETH_PEER);
        link_msg pl = {};
        m.append(&pl, sizeof pl);
        m.attr_str(LINK_IFNAME, spec.peer_name);
        if (!spec.peer_macaddr.empty()) {
            if (!parse_mac(spec.peer_macaddr, mac))
                return -EINVAL;
            m.attr(LINK_ADDRESS, mac, sizeof mac);
        }
        m.nest_end(peer);
        m.nest_end(data);
    }
    m.nest_end(info);
    return transact(m, "create link");
}

int nl_delete_link(const std::string &name)
{
    link_msg l = {};
    l.index = nl_link_index(name);
    if (!l.index)
        return -ENODEV;
    message m(DELLINK, F_REQUEST | F_ACK, &l, sizeof l);
    return transact(m, "delete link");
}

int nl_set_master(const std::string &name, const std::string &master)
{
    link_msg l = {};
    l.index = nl_link_index(name);
    if (!l.index)
        return -ENODEV;
    // Index 0 as master detaches the device, which is what an empty `master` asks for. A master
    // that is named but not found is an error, so that a misspelt name does not detach it.
    int midx = master.empty() ? 0 : nl_link_index(master);
    if (!master.empty() && !midx)
        return -ENODEV;
    message m(NEWLINK, F_REQUEST | F_ACK, &l, sizeof l);
    m.attr_u32(LINK_MASTER, uint32_t(midx));
    return transact(m, "set master");
}

int nl_address(const std::string &dev, const addr_entry &a, bool add)
{
    addr_msg am = {};
    am.family = uint8_t(a.addr.family);
    am.prefixlen = uint8_t(a.mask);
    am.scope = SCOPE_UNIVERSE;
    am.index = uint32_t(nl_link_index(dev));
    if (!am.index)
        return -ENODEV;
    // Replace together with create lets an add that meets the same address update it, lifetimes
    // included, rather than fail.
    message m(add ? NEWADDR : DELADDR, add ? F_REQUEST | F_ACK | F_CREATE | F_REPLACE : F_REQUEST | F_ACK,
              &am, sizeof am);
    // The local attribute is the device's own address. The other one is the far end of a
    // point-to-point link and repeats the own address when there is none.
    put_addr(m, ADDR_LOCAL, a.addr);
    put_addr(m, ADDR_ADDRESS, a.has_ptp ? a.ptp : a.addr);
    ip_addr bcast;
    if (add && ipv4_broadcast(a, &bcast))
        put_addr(m, ADDR_BROADCAST, bcast);
    // One lifetime given is enough to send both; the missing one becomes all ones, which means
    // unlimited. With valid 600 and preferred -1, the record holds 600 and 0xffffffff.
    if (add && (a.preferred >= 0 || a.valid >= 0)) {
        addr_cacheinfo ci = {};
        ci.preferred = a.preferred >= 0 ? uint32_t(a.preferred) : 0xffffffffu;
        ci.valid = a.valid >= 0 ? uint32_t(a.valid) : 0xffffffffu;
        m.attr(ADDR_CACHEINFO, &ci, sizeof ci);
    }
    return transact(m, add ? "add address" : "delete address");
}

int nl_route(const std::string &dev, const route_entry &r, bool add)
{
    route_msg rm = {};
    rm.family = uint8_t(r.target.family);
    rm.dst_len = uint8_t(r.mask);
    rm.protocol = PROT_STATIC;
    // Without a next hop the destination is on the link itself, and the scope says so.
    rm.scope = r.has_nexthop ? SCOPE_UNIVERSE : SCOPE_LINK;
    rm.type = TYPE_UNICAST;
    // The header field has 8 bits. Table 0 means none was given and becomes 254, the main table;
    // 100 stays 100; 1000 does not fit, so the field is 0 and the RT_TABLE attribute below carries
    // the number.
    rm.table = !r.table ? 254 : r.table < 256 ? uint8_t(r.table) : 0;
    int idx = nl_link_index(dev);
    if (!idx)
        return -ENODEV;
    message m(add ? NEWROUTE : DELROUTE, add ? F_REQUEST | F_ACK | F_CREATE | F_REPLACE : F_REQUEST | F_ACK,
              &rm, sizeof rm);
    // A default route has length 0 and goes without a destination attribute.
    if (r.mask)
        put_addr(m, RT_DST, r.target);
    if (r.has_nexthop)
        put_addr(m, RT_GATEWAY, r.nexthop);
    m.attr_u32(RT_OIF, uint32_t(idx));
    if (r.metric)
        m.attr_u32(RT_PRIORITY, uint32_t(r.metric));
    if (r.has_source)
        put_addr(m, RT_PREFSRC, r.source);
    if (r.table)
        m.attr_u32(RT_TABLE, r.table);
    return transact(m, add ? "add route" : "delete route");
}

int nl_neigh(const std::string &dev, const neigh_entry &n, bool add)
{
    neigh_msg nm = {};
    nm.family = uint8_t(n.addr.family);
    nm.index = nl_link_index(dev);
    if (!nm.index)
        return -ENODEV;
    // A permanent entry does not age and is not probed by the kernel.
    nm.state = NUD_PERMANENT;
    nm.flags = uint8_t((n.proxy ? NTF_PROXY : 0) | (n.router ? NTF_ROUTER : 0));
    message m(add ? NEWNEIGH : DELNEIGH, add ? F_REQUEST | F_ACK | F_CREATE | F_REPLACE : F_REQUEST | F_ACK,
              &nm, sizeof nm);
    put_addr(m, NEIGH_DST, n.addr);
    // The MAC is left out on deletion, where the address and device name the entry.
    if (n.has_mac && add)
        m.attr(NEIGH_LLADDR, n.mac, sizeof n.mac);
    return transact(m, add ? "add neighbor" : "delete neighbor");
}

int nl_monitor_open()
{
    // Non-blocking, because nl_monitor_read drains the socket until recv has nothing more to give.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, ROUTE_PROTOCOL);
    if (fd < 0) {
        ULOG_ERR("netlink monitor socket: %s\n", strerror(errno));
        return -1;
    }
    nl_sockaddr sa = {};
    sa.family = AF_NETLINK;
    sa.groups = GROUP_LINK;
    // Link dumps of a few devices fit easily; a burst of notifications
    // must not overflow while the daemon is busy.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The bind joins the link group; the port id is left 0 for the kernel to assign.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        ULOG_ERR("netlink monitor bind: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Asks without waiting: the links arrive on `fd` and come out through nl_monitor_read. No
// acknowledgement is requested, and this does not count in nl_requests_sent.
int nl_monitor_dump(int fd)
{
    link_msg l = {};
    message m(GETLINK, F_REQUEST | F_DUMP, &l, sizeof l);
    m.hdr()->len = uint32_t(m.buf.size());
    m.hdr()->seq = ++g_seq;
    return send(fd, m.buf.data(), m.buf.size(), 0) < 0 ? -errno : 0;
}

// Drains the socket, so one call may run the callback many times or not at all. It runs inside the
// loop, and the name it gets lasts for that call.
void nl_monitor_read(int fd, const std::function<void(int, const std::string &, uint32_t, bool)> &cb)
{
    std::vector<uint8_t> rx(65536);
    for (;;) {
        ssize_t n = recv(fd, rx.data(), rx.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                // Notifications were lost: ask for the whole picture again.
                nl_monitor_dump(fd);
                continue;
            }
            return;
        }
        if (n == 0)
            return;
        size_t off = 0;
        while (off + sizeof(nl_hdr) <= size_t(n)) {
            nl_hdr h;
            memcpy(&h, rx.data() + off, sizeof h);
            if (h.len < sizeof h || off + h.len > size_t(n))
                break;
            // The link record follows the padded header, and the attributes follow the padded link
            // record.
            size_t body = off + align4(sizeof h);
            // Other types, such as the record that ends a dump, are skipped by their length.
            if ((h.type == NEWLINK || h.type == DELLINK) && h.len >= align4(sizeof h) + sizeof(link_msg)) {
                link_msg l;
                memcpy(&l, rx.data() + body, sizeof l);
                std::string name;
                size_t a = body + align4(sizeof l), end = off + h.len;
                while (a + sizeof(nl_attr) <= end) {
                    nl_attr at;
                    memcpy(&at, rx.data() + a, sizeof at);
                    if (at.len < sizeof at || a + at.len > end)
                        break;
                    // The top two bits of the type are flags, so they are masked off before
                    // comparing. strnlen stops at the terminator or at the attribute's end,
                    // whichever comes first, so a name without a zero is not read past its record.
                    if ((at.type & 0x3fff) == LINK_IFNAME && at.len > sizeof at)
                        name.assign(reinterpret_cast<const char *>(rx.data() + a + sizeof at),
                                    strnlen(reinterpret_cast<const char *>(rx.data() + a + sizeof at),
                                            at.len - sizeof at));
                    a += align4(at.len);
                }
                // A record without a name is not reported.
                if (!name.empty())
                    cb(l.index, name, l.flags, h.type == NEWLINK);
            }
            (void)MSG_DONE;
            off += align4(h.len);
        }
    }
}

} // namespace tovrad
