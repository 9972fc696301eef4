// mirrad plug-in: the bus object "velmor-rpc", the network devices, host
// hints, DHCP leases and board description that the web interface's
// network and status views show.
//
// Every file lies below the daemon's root; the interfaces' addresses come
// from the kernel's interface list (a route-netlink dump). Values a file does not give
// are null. Everything is read when asked and nothing is cached; the
// wireless state is asked of the bus without blocking the daemon.
//
//   getNetworkDevices  {name: device} for every entry of /sys/class/net
//   getWirelessDevices {radio: status} from the network daemon's wireless
//                      status, each interface with the live values of
//                      the wireless information object under "info"
//   getHostHints       {MAC: {ipaddrs, ip6addrs, name}} from the neighbour
//                      table, the DHCP leases, /etc/ethers and the
//                      interfaces' own addresses
//   getDUIDHints       {DUID: {ip6addr, hostname}} from the DHCPv6 leases
//   getBoardJSON       /etc/board.json as it is
//   getDHCPLeases      {family 4, 6 or 0 (both)}: {dhcp_leases,
//                      dhcp6_leases}; the IPv4 lease file is option
//                      leasefile of the first dnsmasq section of package
//                      dhcp (default /tmp/dhcp.leases), the IPv6 one
//                      /tmp/hosts/fennicd
#include <mirrad/plugin.h>
#include <qobi/libqobi.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/blobmsg_json.h>
#include <vadudevud/uloop.h>
#include <vek/vek.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

// Collects network, lease and board information and returns it as blobmsg tables. Most methods
// build their reply in one pass from files below g_root, and the device and host views add
// addresses obtained through nl_dump. getWirelessDevices instead defers its request: wireless_step
// starts one bus call at a time, wireless_complete or wireless_timeout brings control back to it,
// and wireless_finish replies and frees the query. g_wireless lists the queries in progress so
// that velmor_rpc_done can drop them.
std::string g_root;

// Plain concatenation, so `path` has to start with a slash.
std::string rooted(const std::string &path) { return g_root + path; }

// A file's content, at most `max` bytes; false when it cannot be read.
bool read_file(const std::string &path, std::string *out, size_t max = 1 << 20)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    out->clear();
    char buf[4096];
    size_t n;
    // Reads until fread gives nothing instead of asking for the size, which files in /proc and
    // /sys do not report usefully. A longer file is cut at `max` and still counts as read.
    while (out->size() < max && (n = fread(buf, 1, std::min(sizeof buf, max - out->size()), f)) > 0)
        out->append(buf, n);
    // The error flag has to be fetched before fclose. It catches files that open but fail on
    // reading, as some sysfs attributes do.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    // The cast is needed because isspace is undefined for negative char values. Text made up of
    // blanks gives an empty string.
    while (b < e && isspace((unsigned char)s[b]))
        b++;
    while (e > b && isspace((unsigned char)s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

// A trimmed one-line value of a sysfs-style file.
bool read_trim(const std::string &path, std::string *out)
{
    if (!read_file(path, out, 4096))
        return false;
    *out = trim(*out);
    return true;
}

// A decimal integer file; false when it is missing or holds no integer
// (sysfs answers EINVAL for the speed of a link that is down).
bool read_int(const std::string &path, long long *out)
{
    std::string s;
    // Empty text needs its own check: strtoll would return 0 for it and leave `*end` at the
    // terminator, as if a zero had been read.
    if (!read_trim(path, &s) || s.empty())
        return false;
    char *end;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    // Refuses trailing text as well as values out of range. `*out` is left untouched then, which
    // callers with a preset value depend on.
    if (*end || errno)
        return false;
    *out = v;
    return true;
}

std::vector<std::string> split_blanks(const std::string &line)
{
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
        // Runs of blanks count as one separator, so no field is empty: "a  b" gives two fields.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            j++;
        if (j > i)
            f.push_back(line.substr(i, j - i));
        i = j;
    }
    return f;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t i = 0;
    // A newline at the end adds no empty line, while empty lines in between are kept: "a\nb\n"
    // gives two lines.
    while (i < text.size()) {
        size_t e = text.find('\n', i);
        if (e == std::string::npos)
            e = text.size();
        out.push_back(text.substr(i, e - i));
        i = e + 1;
    }
    return out;
}

// Names in a directory, sorted; none when it cannot be read.
std::vector<std::string> dir_names(const std::string &dir, const char *prefix = "")
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        // Leaves out "." and ".." along with other hidden names. The names returned still carry
        // the prefix.
        if (e->d_name[0] == '.' || strncmp(e->d_name, prefix, strlen(prefix)))
            continue;
        out.push_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

bool is_address(const std::string &s)
{
    unsigned char a[16];
    return inet_pton(AF_INET, s.c_str(), a) == 1 || inet_pton(AF_INET6, s.c_str(), a) == 1;
}

// A field of unspecified type and no data is what stands for null in the reply.
void add_null(blob_buf *b, const char *name) { blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0); }

void add_int(blob_buf *b, const char *name, long long v)
{
    // A speed of -1 stays a 32-bit value, while a byte counter of 3000000000 exceeds 2147483647
    // and goes out with 64 bits.
    if (v >= INT32_MIN && v <= INT32_MAX)
        blobmsg_add_u32(b, name, (uint32_t)(int32_t)v);
    else
        blobmsg_add_u64(b, name, (uint64_t)v);
}

void add_int_file(blob_buf *b, const char *name, const std::string &path)
{
    long long v;
    if (read_int(path, &v))
        add_int(b, name, v);
    else
        add_null(b, name);
}

void add_string_file(blob_buf *b, const char *name, const std::string &path)
{
    std::string s;
    if (read_trim(path, &s))
        blobmsg_add_string(b, name, s.c_str());
    else
        add_null(b, name);
}

// ---- interface addresses ----

struct address {
    std::string local;
    // The number of leading network bits, such as 24, not a dotted mask.
    int prefix = 0;
    // Both are empty when the kernel gives none; add_address_list then leaves the fields out.
    std::string broadcast, remote;
};

struct if_addresses {
    std::vector<address> v4, v6;
};

// The route-netlink messages of the two dumps: links (for their names) and
// addresses.
struct nl_hdr {
    // These structs are copied byte for byte from and to kernel messages, so their field order and
    // sizes must not change. `len` counts the 16-byte header as well.
    uint32_t len;
    uint16_t type, flags;
    uint32_t seq, pid;
};
struct nl_attr {
    // `len` includes these four bytes but not the padding before the next attribute.
    uint16_t len, type;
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
constexpr int NETLINK_ROUTE_PROTOCOL = 0;
constexpr uint16_t MSG_ERROR = 2, MSG_DONE = 3, GETLINK = 18, NEWLINK = 16, GETADDR = 22, NEWADDR = 20;
constexpr uint16_t F_REQUEST = 1, F_DUMP = 0x300;
constexpr uint16_t LINK_IFNAME = 3;
constexpr uint16_t ADDR_ADDRESS = 1, ADDR_LOCAL = 2, ADDR_BROADCAST = 4;

// Netlink starts messages and attributes at multiples of four: 5 becomes 8, and 8 stays 8.
size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// Runs one dump request, handing each message of `want` type to `cb`
// (header, body, body length); false when the kernel cannot be asked or
// does not answer within a second.
template <class F>
bool nl_dump(uint16_t type, uint8_t family, uint16_t want, F cb)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE_PROTOCOL);
    if (fd < 0)
        return false;
    // The limit applies to each receive, so a dump that keeps delivering may take longer in total.
    timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct {
        nl_hdr h;
        link_msg body; // the larger of the two request bodies, zeroed
    } req{};
    req.h.len = sizeof req;
    req.h.type = type;
    req.h.flags = F_REQUEST | F_DUMP;
    req.h.seq = 1;
    // One body serves both requests because the family is the first byte of link_msg and of
    // addr_msg alike.
    req.body.family = family;
    bool ok = send(fd, &req, sizeof req, 0) == (ssize_t)sizeof req;
    std::vector<char> buf(32768);
    bool done = false;
    while (ok && !done) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        // Covers errors, the timeout and an empty read. Messages handed to `cb` before that are
        // not taken back.
        if (n <= 0) {
            ok = false;
            break;
        }
        size_t off = 0;
        // One datagram usually carries several messages, so it is walked by their lengths.
        while (off + sizeof(nl_hdr) <= (size_t)n) {
            nl_hdr h;
            memcpy(&h, buf.data() + off, sizeof h);
            // A length below the header size could keep `off` from advancing, and one beyond the
            // data would read past it; both drop the rest of this datagram.
            if (h.len < sizeof h || off + h.len > (size_t)n)
                break;
            if (h.type == MSG_DONE || h.type == MSG_ERROR) {
                done = true;
                // Both types end the dump, but only the done message means that it is complete.
                ok = h.type == MSG_DONE;
                break;
            }
            if (h.type == want)
                cb(buf.data() + off + sizeof h, h.len - sizeof h);
            // The next message starts at the padded length: one of 45 bytes is followed by the
            // next at 48.
            off += align4(h.len);
        }
    }
    close(fd);
    return ok;
}

// Calls cb(type, data, len) for each attribute after a body of `skip` bytes.
template <class F>
void each_attr(const char *body, size_t len, size_t skip, F cb)
{
    // The attributes follow the fixed body, padded to four bytes.
    size_t off = align4(skip);
    while (off + sizeof(nl_attr) <= len) {
        nl_attr a;
        memcpy(&a, body + off, sizeof a);
        // Stops at a damaged length, which could otherwise stall the loop or read beyond the
        // message.
        if (a.len < sizeof a || off + a.len > len)
            break;
        cb(a.type, body + off + sizeof a, size_t(a.len - sizeof a));
        off += align4(a.len);
    }
}

std::string addr_text(int family, const char *data, size_t len)
{
    // Starts out empty, so a family and length that do not fit together give "", which the caller
    // takes as no address.
    char buf[INET6_ADDRSTRLEN] = "";
    if ((family == AF_INET && len == 4) || (family == AF_INET6 && len == 16))
        inet_ntop(family, data, buf, sizeof buf);
    return buf;
}

// The addresses of every interface, by device name, as the kernel lists
// them: the local address, its prefix, the broadcast address and the peer
// of a point-to-point address where it has them.
std::map<std::string, if_addresses> addresses()
{
    std::map<std::string, if_addresses> res;
    std::map<int32_t, std::string> names;
    // The links have to come first: address messages carry just the interface index, and `names`
    // turns that into the device name.
    nl_dump(GETLINK, AF_UNSPEC, NEWLINK, [&](const char *body, size_t len) {
        if (len < sizeof(link_msg))
            return;
        link_msg m;
        memcpy(&m, body, sizeof m);
        each_attr(body, len, sizeof m, [&](uint16_t t, const char *d, size_t l) {
            // The name normally includes its terminator; strnlen drops it without depending on it
            // being there.
            if (t == LINK_IFNAME && l > 0)
                names[m.index] = std::string(d, strnlen(d, l));
        });
    });
    nl_dump(GETADDR, AF_UNSPEC, NEWADDR, [&](const char *body, size_t len) {
        if (len < sizeof(addr_msg))
            return;
        addr_msg m;
        memcpy(&m, body, sizeof m);
        // An interface that is missing from the first dump, for instance because it appeared in
        // between, is skipped along with its addresses.
        auto name = names.find(int32_t(m.index));
        if ((m.family != AF_INET && m.family != AF_INET6) || name == names.end())
            return;
        std::string addr, local, brd;
        each_attr(body, len, sizeof m, [&](uint16_t t, const char *d, size_t l) {
            if (t == ADDR_ADDRESS)
                addr = addr_text(m.family, d, l);
            else if (t == ADDR_LOCAL)
                local = addr_text(m.family, d, l);
            else if (t == ADDR_BROADCAST)
                brd = addr_text(m.family, d, l);
        });
        address e;
        // IPv6 entries often carry just ADDR_ADDRESS, which then is the interface's own address.
        e.local = local.empty() ? addr : local;
        if (e.local.empty())
            return;
        if (!local.empty() && !addr.empty() && addr != local)
            e.remote = addr;
        e.broadcast = brd;
        e.prefix = m.prefixlen;
        auto &slot = res[name->second];
        (m.family == AF_INET6 ? slot.v6 : slot.v4).push_back(e);
    });
    return res;
}

void add_address_list(blob_buf *b, const char *name, const std::vector<address> &list)
{
    // Array members have no name, hence the null. An empty list still produces an empty array.
    void *arr = blobmsg_open_array(b, name);
    for (const address &a : list) {
        void *t = blobmsg_open_table(b, nullptr);
        blobmsg_add_string(b, "address", a.local.c_str());
        add_int(b, "netmask", a.prefix);
        if (!a.broadcast.empty())
            blobmsg_add_string(b, "broadcast", a.broadcast.c_str());
        if (!a.remote.empty())
            blobmsg_add_string(b, "remote", a.remote.c_str());
        blobmsg_close_table(b, t);
    }
    blobmsg_close_array(b, arr);
}

// ---- getNetworkDevices ----

constexpr unsigned IFF_BITS_UP = 0x1, IFF_BITS_LOOPBACK = 0x8, IFF_BITS_PTP = 0x10, IFF_BITS_NOARP = 0x80,
                   IFF_BITS_PROMISC = 0x100, IFF_BITS_MULTICAST = 0x1000;

// Each name is both the file below statistics/ and the key in the reply.
const char *const STATS[] = {"rx_bytes",   "tx_bytes",   "rx_packets", "tx_packets", "rx_errors",
                             "tx_errors",  "rx_dropped", "tx_dropped", "collisions"};

std::string base_name(const std::string &path)
{
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

void add_device(blob_buf *b, const std::string &dir, const std::string &name,
                const std::map<std::string, if_addresses> &addrs)
{
    void *dev = blobmsg_open_table(b, name.c_str());
    blobmsg_add_string(b, "name", name.c_str());
    add_int_file(b, "type", dir + "/type");
    std::string flags_text;
    unsigned long flags = 0;
    // The file holds hexadecimal text such as 0x1003, which base 16 accepts with its prefix; the
    // bits 0x1 and 0x1000 in it mean up and multicast. An unreadable file leaves all flags at 0.
    if (read_trim(dir + "/flags", &flags_text))
        flags = strtoul(flags_text.c_str(), nullptr, 16);
    blobmsg_add_bool(b, "up", flags & IFF_BITS_UP);
    void *t = blobmsg_open_table(b, "flags");
    blobmsg_add_bool(b, "promisc", flags & IFF_BITS_PROMISC);
    blobmsg_add_bool(b, "loopback", flags & IFF_BITS_LOOPBACK);
    blobmsg_add_bool(b, "noarp", flags & IFF_BITS_NOARP);
    blobmsg_add_bool(b, "multicast", flags & IFF_BITS_MULTICAST);
    blobmsg_add_bool(b, "pointtopoint", flags & IFF_BITS_PTP);
    blobmsg_close_table(b, t);
    add_int_file(b, "ifindex", dir + "/ifindex");
    add_int_file(b, "mtu", dir + "/mtu");
    add_int_file(b, "qlen", dir + "/tx_queue_len");
    add_string_file(b, "operstate", dir + "/operstate");
    add_string_file(b, "mac", dir + "/address");
    t = blobmsg_open_table(b, "stats");
    for (const char *s : STATS) {
        // Counters differ from the other numbers: one that cannot be read is reported as 0, not
        // null, because read_int leaves the preset value alone.
        long long v = 0;
        read_int(dir + "/statistics/" + s, &v);
        add_int(b, s, v);
    }
    blobmsg_close_table(b, t);
    t = blobmsg_open_table(b, "link");
    add_int_file(b, "speed", dir + "/speed");
    add_string_file(b, "duplex", dir + "/duplex");
    long long carrier = 0;
    // The kernel refuses to read this file while the interface is down, which counts as no
    // carrier.
    blobmsg_add_bool(b, "carrier", read_int(dir + "/carrier", &carrier) && carrier == 1);
    add_int_file(b, "changes", dir + "/carrier_changes");
    add_int_file(b, "up_count", dir + "/carrier_up_count");
    add_int_file(b, "down_count", dir + "/carrier_down_count");
    blobmsg_close_table(b, t);
    auto a = addrs.find(name);
    // Devices without addresses get two empty arrays. A static list lets both branches refer to an
    // existing object.
    static const std::vector<address> none;
    add_address_list(b, "ipaddrs", a != addrs.end() ? a->second.v4 : none);
    add_address_list(b, "ip6addrs", a != addrs.end() ? a->second.v6 : none);

    std::string devtype;
    std::string uevent;
    if (read_file(dir + "/uevent", &uevent, 16384))
        for (const std::string &line : lines_of(uevent))
            if (!line.compare(0, 8, "DEVTYPE="))
                devtype = line.substr(8);
    char link[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it. A link to ../br-lan gives
    // the master br-lan.
    ssize_t n = readlink((dir + "/master").c_str(), link, sizeof link - 1);
    if (n > 0) {
        link[n] = 0;
        blobmsg_add_string(b, "master", base_name(link).c_str());
    }
    // The kernel links a stacked device to those beneath it as lower_<name>; a VLAN on eth0 has
    // lower_eth0, and dropping 6 characters leaves eth0. With several, the first in sorted order
    // is taken.
    std::vector<std::string> lower = dir_names(dir, "lower_");
    if (!lower.empty())
        blobmsg_add_string(b, "parent", lower[0].substr(6).c_str());
    struct stat st;
    // The existence of this directory marks a bridge, and it overrides whatever the uevent file
    // said.
    bool bridge = stat((dir + "/bridge").c_str(), &st) == 0;
    if (bridge)
        devtype = "bridge";
    if (!devtype.empty())
        blobmsg_add_string(b, "devtype", devtype.c_str());
    if (bridge) {
        t = blobmsg_open_table(b, "bridge");
        blobmsg_add_string(b, "name", name.c_str());
        add_string_file(b, "id", dir + "/bridge/bridge_id");
        long long stp = 0;
        blobmsg_add_bool(b, "stp", read_int(dir + "/bridge/stp_state", &stp) && stp != 0);
        blobmsg_close_table(b, t);
        void *ports = blobmsg_open_array(b, "ports");
        // The directory has one entry per bridge port.
        for (const std::string &p : dir_names(dir + "/brif"))
            blobmsg_add_string(b, nullptr, p.c_str());
        blobmsg_close_array(b, ports);
    }
    long long phy;
    // The file exists only for wireless devices, so others get no "wireless" table.
    if (read_int(dir + "/phy80211/index", &phy)) {
        t = blobmsg_open_table(b, "wireless");
        add_int(b, "phy", phy);
        blobmsg_close_table(b, t);
    }
    blobmsg_close_table(b, dev);
}

int get_network_devices(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *, blob_attr *)
{
    // Fetched once for the whole reply, so that all devices share two netlink dumps instead of
    // causing two each.
    auto addrs = addresses();
    std::string base = rooted("/sys/class/net");
    blob_buf b = {};
    blob_buf_init(&b, 0);
    for (const std::string &name : dir_names(base))
        add_device(&b, base + "/" + name, name, addrs);
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return QOBI_STATUS_OK;
}

// ---- getWirelessDevices ----
//
// The network daemon's `network.wireless` `status` (radio name -> {up,
// config, interfaces: [{section, ifname, config}]}), each interface with an
// interface name given the radio's live values under "info" from the
// wireless information object (`plenko` `info`), and each radio the values
// of its first such interface. The calls run one after the other without
// blocking the daemon; one that fails or stays unanswered leaves its part
// out (no status: no radios).

struct wireless_query {
    qobi_request_data req{}; // the deferred getWirelessDevices call
    qobi_request call{};     // the bus call in flight
    bool calling = false;
    uloop_timeout timer{};
    std::vector<char> status;                 // the status reply, a blob
    std::vector<std::string> ifnames;         // to ask, in order
    // `reply` points at a value inside this map while a call is running. Map entries stay in place
    // when others are added, which a vector would not promise.
    std::map<std::string, std::vector<char>> info; // ifname -> its reply
    // Index of the next name in `ifnames`; it moves on when a call is attempted, whatever becomes
    // of it.
    size_t next = 0;
    std::vector<char> *reply = nullptr;       // where the current answer goes
};

qobi_context *g_ctx;
std::vector<wireless_query *> g_wireless;
// Applies to one bus call, not to the whole query: with three interfaces up to four calls can each
// use it up.
constexpr int WIRELESS_CALL_TIMEOUT_MS = 10000;

const blob_attr *as_blob(const std::vector<char> &v)
{
    // An empty buffer means that no reply arrived, which callers see as null. The pointer is valid
    // as long as the vector is unchanged.
    return v.empty() ? nullptr : reinterpret_cast<const blob_attr *>(v.data());
}

// A table member by name, or null.
const blob_attr *member(const blob_attr *table, const char *name, int type)
{
    if (!table)
        return nullptr;
    const blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, table, rem)
    {
        // Name and type both have to match, so a field of an unexpected type counts as missing.
        // The result points into `table` and is not a copy.
        if (blobmsg_type(cur) == type && !strcmp(blobmsg_name(cur), name))
            return cur;
    }
    return nullptr;
}

void copy_field(blob_buf *b, const blob_attr *a)
{
    blobmsg_add_field(b, blobmsg_type(a), blobmsg_name(a), blobmsg_data(a), (unsigned)blobmsg_data_len(a));
}

void add_info(blob_buf *b, const blob_attr *info)
{
    // The stored reply is a bare blob without a name; its payload is wrapped again as a table
    // called "info". Null adds nothing.
    if (info)
        blobmsg_add_field(b, BLOBMSG_TYPE_TABLE, "info", blob_data(info), (unsigned)blob_len(info));
}

// The status reply's interface tables of one radio, each ifname once.
template <typename F> void each_interface(const blob_attr *radio, F cb)
{
    const blob_attr *list = member(radio, "interfaces", BLOBMSG_TYPE_ARRAY);
    if (!list)
        return;
    const blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, list, rem)
    {
        if (blobmsg_type(cur) == BLOBMSG_TYPE_TABLE)
            cb(cur);
    }
}

std::string ifname_of(const blob_attr *iface)
{
    const blob_attr *n = member(iface, "ifname", BLOBMSG_TYPE_STRING);
    // An empty result means that the interface has no device name yet, and wireless_step does not
    // ask for it.
    return n ? blobmsg_get_string(const_cast<blob_attr *>(n)) : "";
}

void wireless_finish(wireless_query *q)
{
    // The end of a query: it stops the timer, leaves g_wireless, replies and deletes `q`, which
    // must not be used afterwards.
    uloop_timeout_cancel(&q->timer);
    if (q->calling)
        qobi_abort_request(g_ctx, &q->call);
    for (size_t i = 0; i < g_wireless.size(); i++)
        if (g_wireless[i] == q)
            g_wireless.erase(g_wireless.begin() + (long)i);
    auto info_of = [q](const std::string &ifname) -> const blob_attr * {
        // Null for a name that was not asked as well as for a call that ended without data.
        auto it = q->info.find(ifname);
        return it == q->info.end() ? nullptr : as_blob(it->second);
    };
    blob_buf b = {};
    blob_buf_init(&b, 0);
    // Without a status reply the loop is skipped and the answer is an empty object.
    if (const blob_attr *status = as_blob(q->status)) {
        const blob_attr *radio;
        size_t rem;
        blob_for_each_attr(radio, const_cast<blob_attr *>(status), rem)
        {
            if (blobmsg_type(radio) != BLOBMSG_TYPE_TABLE)
                continue;
            void *r = blobmsg_open_table(&b, blobmsg_name(radio));
            const blob_attr *cur;
            size_t rrem;
            blobmsg_for_each_attr(cur, radio, rrem)
            {
                // These two are written again below; copying them as well would put the same key
                // into the table twice.
                if (strcmp(blobmsg_name(cur), "interfaces") && strcmp(blobmsg_name(cur), "info"))
                    copy_field(&b, cur);
            }
            const blob_attr *first = nullptr;
            void *list = blobmsg_open_array(&b, "interfaces");
            each_interface(radio, [&](const blob_attr *iface) {
                void *t = blobmsg_open_table(&b, nullptr);
                const blob_attr *f;
                size_t frem;
                blobmsg_for_each_attr(f, iface, frem)
                {
                    // An "info" already present in the status gives way to the live one added
                    // below.
                    if (strcmp(blobmsg_name(f), "info"))
                        copy_field(&b, f);
                }
                const blob_attr *info = info_of(ifname_of(iface));
                add_info(&b, info);
                // Stays null until an interface has values, so the radio gets those of its first
                // interface that answered.
                if (!first)
                    first = info;
                blobmsg_close_table(&b, t);
            });
            blobmsg_close_array(&b, list);
            add_info(&b, first);
            blobmsg_close_table(&b, r);
        }
    }
    qobi_send_reply(g_ctx, &q->req, b.head);
    qobi_complete_deferred_request(g_ctx, &q->req, QOBI_STATUS_OK);
    blob_buf_free(&b);
    delete q;
}

void wireless_step(wireless_query *q);

void wireless_data(qobi_request *req, int, blob_attr *msg)
{
    auto *q = static_cast<wireless_query *>(req->priv);
    // Copies the message with its padding so that it outlives this callback. A further message of
    // the same call would replace the earlier one.
    if (q->reply && msg)
        q->reply->assign(reinterpret_cast<char *>(msg), reinterpret_cast<char *>(msg) + blob_pad_len(msg));
}

void wireless_complete(qobi_request *req, int)
{
    auto *q = static_cast<wireless_query *>(req->priv);
    // The flag and the timer are dealt with before wireless_step, which may start the next call
    // and set both again, or free `q`. The status is not looked at: a failed call shows as an
    // empty reply buffer.
    q->calling = false;
    uloop_timeout_cancel(&q->timer);
    wireless_step(q);
}

void wireless_timeout(uloop_timeout *t)
{
    wireless_query *q = nullptr;
    // Finds the query by comparing timer addresses, so it has to be in g_wireless before its first
    // call starts.
    for (wireless_query *w : g_wireless)
        if (&w->timer == t)
            q = w;
    if (!q)
        return;
    if (q->calling) {
        // Aborting keeps the late answer from arriving after the query has moved on. The buffer of
        // this call stays empty and the next interface is tried.
        qobi_abort_request(g_ctx, &q->call);
        q->calling = false;
    }
    wireless_step(q);
}

// Starts `method` of `object` with the answer into `*reply`; false when
// the object is missing or the call cannot start.
bool wireless_call(wireless_query *q, const char *object, const char *method, blob_attr *msg,
                   std::vector<char> *reply)
{
    uint32_t id;
    if (qobi_lookup_id(g_ctx, object, &id))
        return false;
    // The request structure is reused for each call, so what the previous one left in it is
    // cleared.
    q->call = {};
    if (qobi_invoke_async(g_ctx, id, method, msg, &q->call))
        return false;
    // The target and the callbacks have to be in place before qobi_complete_request_async lets the
    // answer be delivered.
    q->reply = reply;
    q->call.priv = q;
    q->call.data_cb = wireless_data;
    q->call.complete_cb = wireless_complete;
    q->calling = true;
    qobi_complete_request_async(g_ctx, &q->call);
    uloop_timeout_set(&q->timer, WIRELESS_CALL_TIMEOUT_MS);
    return true;
}

// The next call, or the answer once none is left.
void wireless_step(wireless_query *q)
{
    // No names and no progress means that the status call has just ended. If it listed no
    // interfaces, the loop below does not run and the query finishes at once.
    if (q->ifnames.empty() && q->next == 0) {
        // The status just came (or did not): the interfaces to ask.
        if (const blob_attr *status = as_blob(q->status)) {
            const blob_attr *radio;
            size_t rem;
            blob_for_each_attr(radio, const_cast<blob_attr *>(status), rem)
            {
                if (blobmsg_type(radio) != BLOBMSG_TYPE_TABLE)
                    continue;
                each_interface(radio, [q](const blob_attr *iface) {
                    std::string n = ifname_of(iface);
                    // A device name that occurs more than once is asked once; wireless_finish
                    // gives the one answer to all interfaces with that name.
                    if (!n.empty() && std::find(q->ifnames.begin(), q->ifnames.end(), n) == q->ifnames.end())
                        q->ifnames.push_back(n);
                });
            }
        }
    }
    while (q->next < q->ifnames.size()) {
        const std::string &ifname = q->ifnames[q->next++];
        blob_buf b = {};
        blobmsg_buf_init(&b);
        blobmsg_add_string(&b, "device", ifname.c_str());
        // The index creates an empty buffer for the answer. If the call cannot start, the entry is
        // erased and the loop goes straight on to the next name.
        bool started = wireless_call(q, "plenko", "info", b.head, &q->info[ifname]);
        blob_buf_free(&b);
        // Leaves with one call in flight; its completion or timeout enters this function again.
        if (started)
            return;
        q->info.erase(ifname);
    }
    wireless_finish(q);
}

int get_wireless_devices(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *, blob_attr *)
{
    auto *q = new wireless_query;
    q->timer.cb = wireless_timeout;
    qobi_defer_request(ctx, req, &q->req);
    // Comes before the call, so that the timeout handler can find the query.
    g_wireless.push_back(q);
    blob_buf b = {};
    blobmsg_buf_init(&b);
    bool started = wireless_call(q, "network.wireless", "status", b.head, &q->status);
    blob_buf_free(&b);
    // Without the status object there is nothing to wait for, so the deferred request is answered
    // at once with an empty object.
    if (!started)
        wireless_finish(q);
    return QOBI_STATUS_OK;
}

// ---- leases ----

struct lease4 {
    long long expires; // seconds left; < 0: never (written as false)
    // Decides over `expires`, whose number has no meaning when this is set.
    bool forever;
    std::string macaddr, ipaddr, hostname;
};

struct lease6 {
    std::string duid, iaid, hostname;
    long long expires;
    bool forever;
    std::vector<std::string> addrs;
};

// The IPv4 lease file: the first dnsmasq section's leasefile in package
// dhcp, else the default.
std::string lease_file()
{
    // The path returned has no root in front; leases4 adds it.
    std::string path = "/tmp/dhcp.leases";
    vek_context *vc = vek_alloc_context();
    if (!vc)
        return path;
    // Both directories are placed below the root, so that the configuration belongs to the same
    // tree as the other files.
    vek_set_confdir(vc, rooted("/etc/config").c_str());
    vek_set_savedir(vc, rooted("/tmp/.vek").c_str());
    vek_package *p = nullptr;
    if (vek_load(vc, "dhcp", &p) == VEK_OK && p) {
        for (vek_section *s : vek_each<vek_section>(p->sections)) {
            if (s->type_name != "dnsmasq")
                continue;
            vek_option *o = vek_lookup_option(vc, s, "leasefile");
            // Only an absolute path given as a single string replaces the default.
            if (o && o->kind == VEK_TYPE_STRING && !o->value.empty() && o->value[0] == '/')
                path = o->value;
            // The first dnsmasq section decides even when it has no usable leasefile; later ones
            // are not consulted.
            break;
        }
    }
    vek_free_context(vc);
    return path;
}

bool parse_number(const std::string &s, long long *out)
{
    if (s.empty())
        return false;
    char *end;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    // The same rules as in read_int: the whole text must be a number in range, otherwise `*out` is
    // left alone.
    if (*end || errno)
        return false;
    *out = v;
    return true;
}

// "<expiry epoch> <MAC> <address> <name or *> <client id>" per line; an
// expiry of 0 never ends.
std::vector<lease4> leases4()
{
    std::vector<lease4> res;
    std::string text;
    if (!read_file(rooted(lease_file()), &text))
        return res;
    long long now = time(nullptr);
    for (const std::string &line : lines_of(text)) {
        std::vector<std::string> f = split_blanks(line);
        long long expiry;
        // Lines with fewer than four fields or without a leading number are skipped. The client id
        // is not needed, so it may be missing.
        if (f.size() < 4 || !parse_number(f[0], &expiry))
            continue;
        lease4 l;
        l.forever = expiry == 0;
        // The file has a point in time, the reply the seconds left: an expiry of 1700003600 read
        // at 1700000000 gives 3600.
        l.expires = expiry - now;
        l.macaddr = f[1];
        l.ipaddr = f[2];
        if (f[3] != "*")
            l.hostname = f[3];
        res.push_back(l);
    }
    return res;
}

bool is_hex(const std::string &s)
{
    // all_of is true for an empty range, so the empty string has to be refused separately.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isxdigit((unsigned char)c); });
}

bool is_digits(const std::string &s, bool sign)
{
    // A sign moves the start by one, and the length check then refuses a lone "-".
    size_t i = sign && !s.empty() && s[0] == '-' ? 1 : 0;
    return i < s.size() && std::all_of(s.begin() + (long)i, s.end(), [](char c) { return isdigit((unsigned char)c); });
}

// "# <interface> <DUID> <IAID> <name or -> <expiry> <hex> <digits> <address/len>..."
std::vector<lease6> leases6()
{
    std::vector<lease6> res;
    std::string text;
    if (!read_file(rooted("/tmp/hosts/fennicd"), &text))
        return res;
    long long now = time(nullptr);
    for (const std::string &line : lines_of(text)) {
        if (line.compare(0, 2, "# "))
            continue;
        std::vector<std::string> f;
        // Starts behind the "# " that the line was just tested for.
        size_t i = 2;
        // Fields are separated by single blanks; the addresses are the rest.
        while (f.size() < 7) {
            // A field counts only when a blank follows it, so a line that breaks off within the
            // first seven is dropped by the check below.
            size_t sp = line.find(' ', i);
            if (sp == std::string::npos)
                break;
            f.push_back(line.substr(i, sp - i));
            i = sp + 1;
        }
        // In order: interface, DUID, IAID, name, expiry, a hexadecimal field and a decimal one.
        // The expiry alone may be negative.
        if (f.size() < 7 || f[0].empty() || !is_hex(f[1]) || !is_hex(f[2]) || f[3].empty() ||
            !is_digits(f[4], true) || !is_hex(f[5]) || !is_digits(f[6], false))
            continue;
        lease6 l;
        l.duid = f[1];
        l.iaid = f[2];
        if (f[3] != "-")
            l.hostname = f[3];
        long long expiry = 0;
        parse_number(f[4], &expiry);
        // Here zero and negative values both mean no end, unlike in the IPv4 file where zero alone
        // does.
        l.forever = expiry <= 0;
        l.expires = expiry - now;
        // The rest holds any number of addresses; fd00::5/128 is stored as fd00::5, and one
        // without a length is kept whole.
        for (const std::string &a : split_blanks(line.substr(i)))
            l.addrs.push_back(a.substr(0, a.find('/')));
        res.push_back(l);
    }
    return res;
}

void add_expires(blob_buf *b, long long expires, bool forever)
{
    // The reader tells the two cases apart by type: the boolean false for a lease without end,
    // otherwise a number.
    if (forever)
        blobmsg_add_bool(b, "expires", false);
    else
        add_int(b, "expires", expires);
}

void add_string_or_null(blob_buf *b, const char *name, const std::string &s)
{
    if (s.empty())
        add_null(b, name);
    else
        blobmsg_add_string(b, name, s.c_str());
}

enum { D_FAMILY, D_MAX };
const blobmsg_policy dhcp_policy[D_MAX] = {{"family", BLOBMSG_TYPE_INT32}};

int get_dhcp_leases(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[D_MAX];
    blobmsg_parse(dhcp_policy, D_MAX, tb, blob_data(msg), blob_len(msg));
    int family = tb[D_FAMILY] ? (int)blobmsg_get_u32(tb[D_FAMILY]) : 0;
    // Checked before a reply buffer exists, so the early return has nothing to free. A missing
    // family counts as 0 and passes.
    if (family != 0 && family != 4 && family != 6)
        return QOBI_STATUS_INVALID_ARGUMENT;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    // Written as "not the other family" so that 0 selects both lists here and below.
    if (family != 6) {
        void *arr = blobmsg_open_array(&b, "dhcp_leases");
        for (const lease4 &l : leases4()) {
            void *t = blobmsg_open_table(&b, nullptr);
            add_expires(&b, l.expires, l.forever);
            blobmsg_add_string(&b, "macaddr", l.macaddr.c_str());
            blobmsg_add_string(&b, "ipaddr", l.ipaddr.c_str());
            // An unknown name leaves the field out for IPv4, while the IPv6 entries below carry it
            // as null.
            if (!l.hostname.empty())
                blobmsg_add_string(&b, "hostname", l.hostname.c_str());
            blobmsg_close_table(&b, t);
        }
        blobmsg_close_array(&b, arr);
    }
    if (family != 4) {
        void *arr = blobmsg_open_array(&b, "dhcp6_leases");
        for (const lease6 &l : leases6()) {
            void *t = blobmsg_open_table(&b, nullptr);
            blobmsg_add_string(&b, "duid", l.duid.c_str());
            blobmsg_add_string(&b, "iaid", l.iaid.c_str());
            add_string_or_null(&b, "hostname", l.hostname);
            add_expires(&b, l.expires, l.forever);
            void *a = blobmsg_open_array(&b, "ip6addrs");
            for (const std::string &s : l.addrs)
                blobmsg_add_string(&b, nullptr, s.c_str());
            blobmsg_close_array(&b, a);
            // The first address is repeated on its own next to the full list, or null when there
            // is none.
            add_string_or_null(&b, "ip6addr", l.addrs.empty() ? "" : l.addrs[0]);
            blobmsg_close_table(&b, t);
        }
        blobmsg_close_array(&b, arr);
    }
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return QOBI_STATUS_OK;
}

int get_duid_hints(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *, blob_attr *)
{
    // The last lease of a DUID wins, as a table keyed by it would have it.
    std::vector<lease6> leases = leases6();
    // Holds pointers into `leases`, which must not change as long as they are used.
    std::vector<const lease6 *> last;
    for (const lease6 &l : leases) {
        auto it = std::find_if(last.begin(), last.end(), [&](const lease6 *o) { return o->duid == l.duid; });
        // A later lease takes the place of the earlier one, so the DUIDs keep the order in which
        // they first appeared.
        if (it != last.end())
            *it = &l;
        else
            last.push_back(&l);
    }
    blob_buf b = {};
    blob_buf_init(&b, 0);
    for (const lease6 *l : last) {
        void *t = blobmsg_open_table(&b, l->duid.c_str());
        add_string_or_null(&b, "ip6addr", l->addrs.empty() ? "" : l->addrs[0]);
        add_string_or_null(&b, "hostname", l->hostname);
        blobmsg_close_table(&b, t);
    }
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return QOBI_STATUS_OK;
}

// ---- getHostHints ----

struct hint {
    std::string mac;
    std::vector<std::string> v4, v6;
    std::string name;
};

struct hints {
    std::vector<hint> list; // in the order first met

    // Finds or creates the entry of a MAC. The reference is valid until the next call, which may
    // append to the vector and move its entries; callers therefore fetch a new one for each MAC.
    hint &of(std::string mac)
    {
        // Upper case makes the spellings of the different sources meet in one entry:
        // aa:bb:cc:00:11:22 and AA:BB:CC:00:11:22 are the same host.
        for (char &c : mac)
            c = (char)toupper((unsigned char)c);
        for (hint &h : list)
            if (h.mac == mac)
                return h;
        list.push_back(hint{});
        list.back().mac = mac;
        return list.back();
    }
};

void add_unique(std::vector<std::string> *list, const std::string &v)
{
    // Several sources may report the same address; it is listed once, at the place where it was
    // first seen. Empty strings are ignored.
    if (!v.empty() && std::find(list->begin(), list->end(), v) == list->end())
        list->push_back(v);
}

bool is_mac(const std::string &s)
{
    // Tests the length and the characters, not the positions of the colons; it is meant to weed
    // out comments and other lines that are no entries.
    return s.size() == 17 && std::all_of(s.begin(), s.end(), [](char c) { return isxdigit((unsigned char)c) || c == ':'; });
}

int get_host_hints(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *, blob_attr *)
{
    hints h;
    std::string text;
    if (read_file(rooted("/proc/net/arp"), &text)) {
        std::vector<std::string> lines = lines_of(text);
        // Begins at 1 because the first line of the table is its heading.
        for (size_t i = 1; i < lines.size(); i++) {
            std::vector<std::string> f = split_blanks(lines[i]);
            // The first field is the IP address and the fourth the MAC. The kernel shows zeros for
            // a neighbour that it could not resolve.
            if (f.size() >= 4 && f[3] != "00:00:00:00:00:00")
                add_unique(&h.of(f[3]).v4, f[0]);
        }
    }
    for (const lease4 &l : leases4()) {
        hint &e = h.of(l.macaddr);
        add_unique(&e.v4, l.ipaddr);
        // A lease name replaces an earlier one, so the last lease with a name decides. Names from
        // ethers below only fill the gap when there is none.
        if (!l.hostname.empty())
            e.name = l.hostname;
    }
    if (read_file(rooted("/etc/ethers"), &text)) {
        for (const std::string &line : lines_of(text)) {
            std::vector<std::string> f = split_blanks(line);
            if (f.size() < 2 || !is_mac(f[0]))
                continue;
            hint &e = h.of(f[0]);
            if (is_address(f[1]))
                add_unique(&e.v4, f[1]);
            else if (e.name.empty())
                e.name = f[1];
        }
    }
    auto addrs = addresses();
    std::string base = rooted("/sys/class/net");
    for (const std::string &name : dir_names(base)) {
        std::string mac;
        auto a = addrs.find(name);
        // Interfaces without a MAC, with the zero MAC of the loopback device or without addresses
        // add no entry.
        if (!read_trim(base + "/" + name + "/address", &mac) || mac.empty() || mac == "00:00:00:00:00:00" ||
            a == addrs.end())
            continue;
        hint &e = h.of(mac);
        // The router's own addresses join the entry for its MAC, which may already exist from the
        // files above.
        for (const address &x : a->second.v4)
            add_unique(&e.v4, x.local);
        for (const address &x : a->second.v6)
            add_unique(&e.v6, x.local);
    }
    blob_buf b = {};
    blob_buf_init(&b, 0);
    for (const hint &e : h.list) {
        void *t = blobmsg_open_table(&b, e.mac.c_str());
        void *arr = blobmsg_open_array(&b, "ipaddrs");
        for (const std::string &s : e.v4)
            blobmsg_add_string(&b, nullptr, s.c_str());
        blobmsg_close_array(&b, arr);
        arr = blobmsg_open_array(&b, "ip6addrs");
        for (const std::string &s : e.v6)
            blobmsg_add_string(&b, nullptr, s.c_str());
        blobmsg_close_array(&b, arr);
        if (!e.name.empty())
            blobmsg_add_string(&b, "name", e.name.c_str());
        blobmsg_close_table(&b, t);
    }
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return QOBI_STATUS_OK;
}

// ---- getBoardJSON ----

int get_board_json(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *, blob_attr *)
{
    blob_buf b = {};
    blob_buf_init(&b, 0);
    std::string text;
    if (!read_file(rooted("/etc/board.json"), &text)) {
        blobmsg_add_string(&b, "error", "No board description");
    } else {
        // Only an object is a description; anything that does not parse as
        // one is answered as such.
        size_t i = text.find_first_not_of(" \t\r\n");
        bool object = i != std::string::npos && text[i] == '{';
        // The parsed members go straight into the top level of the reply. The test for `object`
        // comes first, so other text is not parsed at all.
        if (!object || !blobmsg_add_json_from_string(&b, text.c_str())) {
            // Starts the buffer again, because a failed parse may have left some members in it.
            blob_buf_init(&b, 0);
            blobmsg_add_string(&b, "error", object ? "No board description" : "Invalid board description");
        }
    }
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return QOBI_STATUS_OK;
}

const qobi_method methods[] = {
    {"getNetworkDevices", get_network_devices, 0, 0, nullptr, 0},
    {"getWirelessDevices", get_wireless_devices, 0, 0, nullptr, 0},
    {"getHostHints", get_host_hints, 0, 0, nullptr, 0},
    {"getDUIDHints", get_duid_hints, 0, 0, nullptr, 0},
    {"getBoardJSON", get_board_json, 0, 0, nullptr, 0},
    {"getDHCPLeases", get_dhcp_leases, 0, 0, dhcp_policy, D_MAX},
};
qobi_object_type object_type = {"velmor-rpc", 0, methods, sizeof methods / sizeof methods[0]};
qobi_object object = {"velmor-rpc", 0, nullptr, &object_type, nullptr, false, methods,
                      sizeof methods / sizeof methods[0]};

int velmor_rpc_init(const mirrad_plugin_ops *ops, qobi_context *ctx)
{
    // Keeps a copy of the root and the connection before the object is published, as the handlers
    // use both.
    g_root = ops->root;
    g_ctx = ctx;
    return qobi_add_object(ctx, &object);
}

void velmor_rpc_done(qobi_context *ctx)
{
    // Wireless queries still waiting end unanswered with the daemon.
    while (!g_wireless.empty()) {
        wireless_query *q = g_wireless.back();
        // Taken off the list first, then the timer and the running call are cancelled, so that no
        // callback can reach the query once it is deleted.
        g_wireless.pop_back();
        uloop_timeout_cancel(&q->timer);
        if (q->calling)
            qobi_abort_request(ctx, &q->call);
        delete q;
    }
    qobi_remove_object(ctx, &object);
}

} // namespace

extern "C" {
// C linkage gives the symbol the plain name that the daemon looks up after loading the library.
mirrad_plugin mirrad_plugin_entry = {MIRRAD_PLUGIN_VERSION, velmor_rpc_init, velmor_rpc_done};
}
