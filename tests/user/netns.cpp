// Network name spaces from processes: clone and unshare with CLONE_NEWNET
// give the caller a name space of its own holding only a loop-back device
// at index 1, sockets opened before stay where they were, the parent's
// devices are out of sight, the right to make one is checked, setns
// refuses a file that is no name space, and a child's name space gets an
// id that goes with it. Run as root, with eth0 present
// when the machine has one.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"

namespace {

constexpr int af_netlink = 16, netlink_route = 0;
constexpr unsigned short rtm_newlink = 16, rtm_getlink = 18, nlmsg_error = 2, nlmsg_done = 3;
constexpr unsigned short nlm_f_request = 1, nlm_f_ack = 4, nlm_f_dump = 0x300;
constexpr unsigned short ifla_ifname = 3;
constexpr unsigned short rtm_newnsid = 88, rtm_getnsid = 90;
constexpr unsigned short netnsa_nsid = 1, netnsa_pid = 2;
constexpr unsigned long clone_newnet = 0x40000000;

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

// The names and indexes a routing-netlink link dump gives, "lo:1 eth0:2".
std::string link_dump(int nl)
{
    struct {
        nl_hdr h;
        if_info i;
    } req = {};
    req.h.len = sizeof req;
    req.h.type = rtm_getlink;
    req.h.flags = nlm_f_request | nlm_f_dump;
    req.h.seq = 1;
    if (send(nl, &req, sizeof req, 0) != (ssize_t)sizeof req)
        return "send failed";
    std::string out;
    for (;;) {
        alignas(4) char buf[16384];
        ssize_t n = recv(nl, buf, sizeof buf, 0);
        if (n <= 0)
            return out + " recv failed";
        for (char *p = buf; p + sizeof(nl_hdr) <= buf + n;) {
            nl_hdr *h = (nl_hdr *)p;
            if (h->len < sizeof(nl_hdr) || p + h->len > buf + n)
                return out + " bad message";
            if (h->type == nlmsg_done)
                return out;
            if (h->type == nlmsg_error)
                return out + " error";
            if (h->type == rtm_newlink) {
                if_info *ifi = (if_info *)(h + 1);
                std::string name;
                char *a = (char *)(ifi + 1);
                while (a + sizeof(rt_attr) <= p + h->len) {
                    rt_attr *at = (rt_attr *)a;
                    if (at->len < sizeof(rt_attr))
                        break;
                    if (at->type == ifla_ifname)
                        name = std::string(a + sizeof(rt_attr));
                    a += (at->len + 3) & ~3u;
                }
                if (!out.empty())
                    out += " ";
                out += name + ":" + std::to_string(ifi->index);
            }
            p += (h->len + 3) & ~3u;
        }
    }
}

int open_rtnl() { return socket(af_netlink, SOCK_RAW | SOCK_CLOEXEC, netlink_route); }

std::string links()
{
    int nl = open_rtnl();
    if (nl < 0)
        return "no socket";
    std::string s = link_dump(nl);
    close(nl);
    return s;
}

// Sets lo up in the caller's name space: 0 or -errno from the ack.
int lo_up(int nl)
{
    struct {
        nl_hdr h;
        if_info i;
    } req = {};
    req.h.len = sizeof req;
    req.h.type = rtm_newlink;
    req.h.flags = nlm_f_request | nlm_f_ack;
    req.h.seq = 2;
    req.i.index = 1;
    req.i.flags = IFF_UP;
    req.i.change = IFF_UP;
    if (send(nl, &req, sizeof req, 0) != (ssize_t)sizeof req)
        return -errno;
    alignas(4) char buf[4096];
    ssize_t n = recv(nl, buf, sizeof buf, 0);
    if (n < (ssize_t)(sizeof(nl_hdr) + sizeof(int)))
        return -EIO;
    nl_hdr *h = (nl_hdr *)buf;
    return h->type == nlmsg_error ? *(int *)(h + 1) : -EIO;
}

unsigned int lo_flags()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        s = socket(AF_UNIX, SOCK_DGRAM, 0);
    ifreq ifr = {};
    std::strcpy(ifr.ifr_name, "lo");
    int r = ioctl(s, SIOCGIFFLAGS, &ifr);
    close(s);
    return r ? 0xffffffffu : (unsigned short)ifr.ifr_flags;
}

// A datagram socket bound to the abstract name (-1 on failure).
int bind_abstract(const char *name)
{
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    size_t n = strlen(name);
    memcpy(a.sun_path + 1, name, n);
    if (s < 0 || bind(s, (sockaddr *)&a, (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

// Whether /proc/net/unix lists "@name".
bool unix_listed(const char *name)
{
    FILE *f = fopen("/proc/net/unix", "r");
    if (!f)
        return false;
    std::string want = std::string(" @") + name + "\n";
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        found = n >= want.size() && line + n - want.size() == want;
    }
    fclose(f);
    return found;
}

bool exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Runs fn in a child and gives its exit status (its checks count there and
// are reported through the status: the number failed).
template <typename F> int in_child(F fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        check::passed = check::failed = 0;
        fn();
        _exit(check::failed > 100 ? 100 : check::failed);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// A name-space id request with u32 attributes; the answer's NSID (or
// -errno from the acknowledgement, or 1000 when there was none). A dump
// gives the ids it listed, comma-separated, in *list.
long nsid_request(unsigned short type, unsigned short flags, std::vector<std::pair<unsigned short, unsigned int>> attrs,
                  std::string *list = nullptr)
{
    int nl = open_rtnl();
    alignas(4) char req[64] = {};
    nl_hdr *h = (nl_hdr *)req;
    unsigned int len = sizeof(nl_hdr) + 4;
    for (auto &a : attrs) {
        rt_attr at = {8, a.first};
        std::memcpy(req + len, &at, 4);
        std::memcpy(req + len + 4, &a.second, 4);
        len += 8;
    }
    h->len = len;
    h->type = type;
    h->flags = (unsigned short)(nlm_f_request | nlm_f_ack | flags);
    h->seq = 9;
    send(nl, req, len, 0);
    long result = 1000;
    for (bool more = true; more;) {
        alignas(4) char buf[8192];
        ssize_t n = recv(nl, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        for (char *p = buf; p + sizeof(nl_hdr) <= buf + n;) {
            nl_hdr *m = (nl_hdr *)p;
            if (m->len < sizeof(nl_hdr))
                break;
            if (m->type == nlmsg_error) {
                int err = *(int *)(m + 1);
                if (err || result == 1000)
                    result = err;
                more = false;
            } else if (m->type == nlmsg_done) {
                more = false;
            } else if (m->type == rtm_newnsid) {
                rt_attr *at = (rt_attr *)(p + sizeof(nl_hdr) + 4);
                if (at->type == netnsa_nsid) {
                    int id;
                    std::memcpy(&id, at + 1, 4);
                    result = id;
                    if (list)
                        *list += (list->empty() ? "" : ",") + std::to_string(id);
                }
            }
            p += (m->len + 3) & ~3u;
        }
    }
    close(nl);
    return result;
}

void test_nsids()
{
    int go[2], ready[2];
    if (pipe(go) || pipe(ready))
        return;
    pid_t child = fork();
    if (child == 0) {
        char c = unshare(clone_newnet) == 0 ? 'y' : 'n';
        write(ready[1], &c, 1);
        read(go[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    read(ready[0], &c, 1);
    CHECK_EQ("the child has its name space", c, 'y');
    unsigned int pid = (unsigned int)child;
    CHECK_EQ("an id for the child's name space", nsid_request(rtm_newnsid, 0, {{netnsa_nsid, 5}, {netnsa_pid, pid}}),
             0);
    CHECK_EQ("read back by process", nsid_request(rtm_getnsid, 0, {{netnsa_pid, pid}}), 5);
    CHECK_EQ("read back by id", nsid_request(rtm_getnsid, 0, {{netnsa_nsid, 5}}), 5);
    CHECK_EQ("a second id refused", nsid_request(rtm_newnsid, 0, {{netnsa_nsid, 6}, {netnsa_pid, pid}}), -EEXIST);
    CHECK_EQ("our own name space has none", nsid_request(rtm_getnsid, 0, {{netnsa_pid, (unsigned int)getpid()}}), -1);
    CHECK_EQ("no such process", nsid_request(rtm_getnsid, 0, {{netnsa_pid, 999999}}), -ESRCH);
    std::string ids;
    nsid_request(rtm_getnsid, nlm_f_dump, {}, &ids);
    CHECK_EQ("the dump lists it", ids == "5", 1);
    write(go[1], "x", 1);
    waitpid(child, nullptr, 0);
    // The name space goes once its last user did (from a worker): its id
    // goes with it.
    for (int i = 0; i < 50; i++) {
        ids.clear();
        nsid_request(rtm_getnsid, nlm_f_dump, {}, &ids);
        if (ids.empty())
            break;
        usleep(20000);
    }
    CHECK_EQ("the id went with the name space", ids.empty(), 1);
    close(go[0]), close(go[1]), close(ready[0]), close(ready[1]);
}

} // namespace

int main()
{
    const std::string outside = links();
    const bool has_eth0 = outside.find("eth0:") != std::string::npos;
    std::printf("outside: %s\n", outside.c_str());
    CHECK_EQ("the initial name space lists lo at 1", outside.rfind("lo:1", 0), 0);

    // unshare: a name space of its own with lo at 1 and nothing else; a
    // socket opened before stays in the old one.
    CHECK_EQ("unshare in a child", in_child([&] {
                 int before = open_rtnl();
                 CHECK_EQ("unshare(CLONE_NEWNET)", RAW(unshare(clone_newnet)), 0);
                 std::string inside = links();
                 std::printf("inside: %s\n", inside.c_str());
                 CHECK_EQ("only lo, at index 1", inside == "lo:1", 1);
                 CHECK_EQ("if_nametoindex(lo)", if_nametoindex("lo"), 1);
                 CHECK_EQ("the parent's eth0 is out of sight", if_nametoindex("eth0"), 0);
                 CHECK_EQ("the old socket still sees the old name space", link_dump(before) == outside, 1);
                 close(before);
                 // lo of the new name space starts down and comes up alone.
                 CHECK_EQ("new lo is down", lo_flags() & IFF_UP, 0);
                 int nl = open_rtnl();
                 CHECK_EQ("lo up", lo_up(nl), 0);
                 close(nl);
                 CHECK_EQ("new lo is up", lo_flags() & IFF_UP, IFF_UP);
                 // A second unshare gives yet another one.
                 CHECK_EQ("a second unshare", RAW(unshare(clone_newnet)), 0);
                 CHECK_EQ("its lo is down again", lo_flags() & IFF_UP, 0);
             }),
             0);
    CHECK_EQ("the parent's lo is untouched by the child's", links() == outside, 1);

    // /proc/net/unix and the device settings directories are the reader's
    // name space's: a socket kept from before is not listed in the new
    // one, its own is; the new lo has its directories, the parent's eth0
    // has none there.
    int probe = bind_abstract("netns-probe-outside");
    CHECK_EQ("a socket of the first name space", probe >= 0, 1);
    CHECK_EQ("listed there", unix_listed("netns-probe-outside"), 1);
    CHECK_EQ("name space files", in_child([&] {
                 CHECK_EQ("unshare", RAW(unshare(clone_newnet)), 0);
                 int mine = bind_abstract("netns-probe-inside");
                 CHECK_EQ("a socket of the new one", mine >= 0, 1);
                 CHECK_EQ("its own socket listed", unix_listed("netns-probe-inside"), 1);
                 CHECK_EQ("the kept socket not listed", unix_listed("netns-probe-outside"), 0);
                 CHECK_EQ("conf of the new lo", exists("/proc/sys/net/ipv4/conf/lo/forwarding"), 1);
                 CHECK_EQ("neigh of the new lo", exists("/proc/sys/net/ipv4/neigh/lo/locktime"), 1);
                 CHECK_EQ("no conf of the parent's eth0", exists("/proc/sys/net/ipv4/conf/eth0"), 0);
                 CHECK_EQ("no neigh of the parent's eth0", exists("/proc/sys/net/ipv4/neigh/eth0"), 0);
                 close(mine);
             }),
             0);
    CHECK_EQ("the child's socket is not listed here", unix_listed("netns-probe-inside"), 0);
    if (has_eth0)
        CHECK_EQ("conf of eth0 here", exists("/proc/sys/net/ipv4/conf/eth0/forwarding"), 1);
    close(probe);

    // clone with the flag: the child is in a new name space, the parent
    // stays.
    {
        long pid = syscall(SYS_clone, clone_newnet | SIGCHLD, 0, 0, 0, 0);
        if (pid == 0) {
            _exit(links() == "lo:1" ? 0 : 1);
        }
        CHECK_EQ("clone(CLONE_NEWNET)", pid > 0, 1);
        int status = -1;
        waitpid((pid_t)pid, &status, 0);
        CHECK_EQ("the clone child saw only its lo", status, 0);
        CHECK_EQ("the clone parent stayed", links() == outside, 1);
    }

    // No other kind of new name space is built.
    CHECK_EQ("CLONE_NEWNET with CLONE_NEWUTS", RAW(unshare(clone_newnet | 0x04000000)), -EINVAL);

    // The right: CAP_SYS_ADMIN.
    CHECK_EQ("unprivileged", in_child([] {
                 CHECK_EQ("setuid nobody", RAW(setuid(65534)), 0);
                 CHECK_EQ("unshare refused", RAW(unshare(clone_newnet)), -EPERM);
                 long pid = syscall(SYS_clone, clone_newnet | SIGCHLD, 0, 0, 0, 0);
                 if (pid == 0)
                     _exit(0);
                 CHECK_EQ("clone refused", pid == -1 && errno == EPERM, 1);
             }),
             0);

    // setns needs a name-space file.
    int fd = open("/", O_RDONLY | O_DIRECTORY);
    CHECK_EQ("setns with a directory", RAW(setns(fd, clone_newnet)), -EINVAL);
    close(fd);
    CHECK_EQ("setns with a closed descriptor", RAW(setns(fd, clone_newnet)), -EBADF);

    // Many name spaces made and dropped: each has its lo at index 1 and
    // the machine keeps going.
    for (int i = 0; i < 20; i++) {
        int status = in_child([] {
            if (unshare(clone_newnet) != 0 || if_nametoindex("lo") != 1)
                check::failed++;
        });
        if (status) {
            CHECK_EQ("name space round", i, -1);
            break;
        }
    }
    CHECK_EQ("twenty name spaces came and went", links() == outside, 1);
    test_nsids();
    if (!has_eth0)
        std::printf("no eth0 here\n");
    return check::finish();
}
