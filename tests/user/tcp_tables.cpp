// TCP's connection tables and Fast Open on the loop-back device: two
// listeners of one reuse-port group both get connections while a socket
// without port reuse, or of another user, is refused the port; connect's
// walk over a four-port range takes the even port first, then the odd
// ones, skips a reserved port and runs out with EADDRNOTAVAIL; Fast Open
// learns a cookie on the first connection and carries the data on the
// SYN of the second one (MSG_FASTOPEN) and of a third (Fast Open connect,
// whose connect waits for the first write), the TcpExt counters moving; the Fast Open key is
// readable by the administrator only; and a second network name space
// counts its own TCP opens in /proc/<pid>/net/snmp and has its own TCP
// settings. A port in TIME_WAIT stays bound (bind refuses it unless both
// sockets asked for address reuse; connect from it to the same peer
// finds the four-tuple taken); new sockets start with tcp_rmem[1]; and files sent with sendfile by a client that closes at
// once always reach the reader whole, ending with EOF, never an error.
// TCP_INFO tells a listener's queue and a connection's options, segment
// size and RTT, and fills a short buffer with the record's first bytes.
// Run as root.

#include "check.h"
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

long bind_to(int s, int port)
{
    sockaddr_in a = lo_port(port);
    return RAW(bind(s, (sockaddr *)&a, sizeof a));
}

int tcp_socket(int opt = 0)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    if (opt)
        setsockopt(s, SOL_SOCKET, opt, &one, sizeof one);
    return s;
}

int connect_to(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = lo_port(port);
    if (connect(s, (sockaddr *)&a, sizeof a)) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

int local_port(int s)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

bool write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return ok;
}

std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

// The named row of a statistics file ("Tcp", "TcpExt") as name -> value.
std::map<std::string, long> stats_row(const std::string &file, const std::string &row)
{
    std::map<std::string, long> m;
    std::string text = read_file(file), prefix = row + ":";
    size_t a = text.find(prefix + " ");
    if (a == std::string::npos)
        return m;
    size_t b = text.find(prefix + " ", a + 1);
    if (b == std::string::npos)
        return m;
    std::string names = text.substr(a + prefix.size(), text.find('\n', a) - a - prefix.size());
    std::string values = text.substr(b + prefix.size(), text.find('\n', b) - b - prefix.size());
    size_t i = 0, j = 0;
    while (true) {
        while (i < names.size() && names[i] == ' ')
            i++;
        while (j < values.size() && values[j] == ' ')
            j++;
        if (i >= names.size() || j >= values.size())
            break;
        size_t ie = names.find(' ', i), je = values.find(' ', j);
        m[names.substr(i, ie - i)] = std::strtol(values.substr(j, je - j).c_str(), nullptr, 10);
        if (ie == std::string::npos || je == std::string::npos)
            break;
        i = ie;
        j = je;
    }
    return m;
}

// The state column (hex) of /proc/net/tcp for the given local port, -1
// when no line has it.
int tcp_state_of(int port)
{
    std::string text = read_file("/proc/net/tcp");
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    size_t at = 0;
    while ((at = text.find('\n', at)) != std::string::npos) {
        at++;
        // "  sl  local_address rem_address   st ..."
        size_t colon = text.find(':', text.find(':', at) + 1);
        if (colon == std::string::npos || text.compare(colon, 5, want) != 0)
            continue;
        size_t st = text.find(' ', text.find(' ', colon) + 1);
        if (st == std::string::npos)
            return -1;
        return (int)std::strtol(text.substr(st + 1, 2).c_str(), nullptr, 16);
    }
    return -1;
}

// Runs fn in a child with user id uid; its exit status.
template <typename F> int as_user(uid_t uid, F fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(uid, uid, uid) || setresuid(uid, uid, uid))
            _exit(99);
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 98;
}

void reuseport_group()
{
    int l1 = tcp_socket(SO_REUSEPORT), l2 = tcp_socket(SO_REUSEPORT), plain = tcp_socket();
    CHECK_EQ("first member binds", bind_to(l1, 7100), 0);
    CHECK_EQ("first member listens", RAW(listen(l1, 64)), 0);
    CHECK_EQ("second member binds", bind_to(l2, 7100), 0);
    CHECK_EQ("second member listens", RAW(listen(l2, 64)), 0);
    CHECK_EQ("bind without port reuse", bind_to(plain, 7100), -EADDRINUSE);
    CHECK_EQ("another user's port reuse", as_user(1000, [] {
                 int s = tcp_socket(SO_REUSEPORT);
                 return bind_to(s, 7100) == -EADDRINUSE ? 0 : 1;
             }),
             0);

    const int N = 32;
    int c[N];
    for (int i = 0; i < N; i++)
        c[i] = connect_to(7100);
    int got[2] = {0, 0}, total = 0;
    for (int round = 0; round < 200 && total < N; round++) {
        pollfd p[2] = {{l1, POLLIN, 0}, {l2, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0)
            continue;
        for (int k = 0; k < 2; k++) {
            if (!(p[k].revents & POLLIN))
                continue;
            int a = accept(p[k].fd, nullptr, nullptr);
            if (a >= 0) {
                got[k]++;
                total++;
                close(a);
            }
        }
    }
    std::printf("reuseport: %d and %d\n", got[0], got[1]);
    CHECK_EQ("every connection accepted", total, N);
    CHECK_EQ("the first member got some", got[0] > 0, 1);
    CHECK_EQ("the second member got some", got[1] > 0, 1);
    for (int i = 0; i < N; i++)
        close(c[i]);
    close(l1);
    close(l2);
    // The accepted ends closed first and wait in TIME_WAIT, still holding
    // the port: a new group of the same user may bind it.
    int again = tcp_socket(SO_REUSEPORT);
    CHECK_EQ("the port is free for a new group once the old one is gone", bind_to(again, 7100), 0);
    close(again);
    close(plain);
}

void connect_walk()
{
    const char *range = "/proc/sys/net/ipv4/ip_local_port_range";
    const char *reserved = "/proc/sys/net/ipv4/ip_local_reserved_ports";
    std::string old_range = read_file(range);
    CHECK_EQ("small range", write_file(range, "40000 40003"), 1);
    CHECK_EQ("reserved port", write_file(reserved, "40002"), 1);
    int l = tcp_socket(SO_REUSEADDR);
    bind_to(l, 7101);
    listen(l, 16);
    int c1 = connect_to(7101), c2 = connect_to(7101), c3 = connect_to(7101);
    int c4 = connect_to(7101);
    int err4 = errno;
    std::printf("walk: %d %d %d\n", local_port(c1), local_port(c2), local_port(c3));
    CHECK_EQ("the even port first", local_port(c1), 40000);
    std::set<int> odd = {local_port(c2), local_port(c3)};
    CHECK_EQ("then the odd ones, the reserved one skipped", odd == std::set<int>({40001, 40003}), 1);
    CHECK_EQ("the range is used up", c4, -1);
    CHECK_EQ("with EADDRNOTAVAIL", err4, EADDRNOTAVAIL);
    for (int s : {c1, c2, c3, l})
        close(s);
    write_file(reserved, "");
    write_file(range, old_range.empty() ? "32768 60999" : old_range.c_str());
}

void fast_open()
{
    const char *sysctl = "/proc/sys/net/ipv4/tcp_fastopen";
    std::string old = read_file(sysctl);
    CHECK_EQ("client and server on", write_file(sysctl, "3"), 1);
    auto before = stats_row("/proc/net/netstat", "TcpExt");
    int l = tcp_socket(SO_REUSEADDR);
    bind_to(l, 7102);
    int qlen = 8;
    CHECK_EQ("Fast Open queue", RAW(setsockopt(l, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen)), 0);
    listen(l, 16);
    sockaddr_in a = lo_port(7102);
    for (const char *msg : {"first", "second"}) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        timeval five = {5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
        CHECK_EQ(msg, RAW(sendto(c, msg, strlen(msg), MSG_FASTOPEN, (sockaddr *)&a, sizeof a)), (long)strlen(msg));
        CHECK_EQ("a write right after it waits for the handshake", RAW(write(c, "+", 1)), 1);
        int s = accept(l, nullptr, nullptr);
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
        std::string want = std::string(msg) + "+", got;
        while (s >= 0 && got.size() < want.size()) {
            char buf[32];
            ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        CHECK_EQ("the server reads what was sent", got == want, 1);
        CHECK_EQ("the server answers", RAW(write(s, "ok", 2)), 2);
        char back[4] = {};
        CHECK_EQ("the answer arrives", RAW(read(c, back, 2)), 2);
        close(s);
        close(c);
    }
    // Fast Open connect: connect returns at once, the first write sends
    // the SYN with the data.
    {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        CHECK_EQ("Fast Open connect", RAW(setsockopt(c, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one)), 0);
        CHECK_EQ("connect is deferred", RAW(connect(c, (sockaddr *)&a, sizeof a)), 0);
        // Before the first write the connection is under way, not closed.
        pollfd pf = {c, POLLIN | POLLOUT, 0};
        CHECK_EQ("poll before the first write", RAW(poll(&pf, 1, 0)), 1);
        CHECK_EQ("writable, not hung up nor readable", pf.revents, POLLOUT);
        char none;
        CHECK_EQ("recv does not read an end", RAW(recv(c, &none, 1, MSG_DONTWAIT)), -EAGAIN);
        CHECK_EQ("the first write", RAW(write(c, "third", 5)), 5);
        int s = accept(l, nullptr, nullptr);
        char buf[16] = {};
        CHECK_EQ("the server reads the SYN's data", s >= 0 ? RAW(read(s, buf, sizeof buf - 1)) : -1, 5);
        CHECK_EQ("the same bytes", strcmp(buf, "third"), 0);
        close(s);
        close(c);
    }
    auto after = stats_row("/proc/net/netstat", "TcpExt");
    auto moved = [&](const char *k) { return after[k] - before[k]; };
    std::printf("fastopen: CookieReqd %ld Passive %ld Active %ld\n", moved("TCPFastOpenCookieReqd"),
                moved("TCPFastOpenPassive"), moved("TCPFastOpenActive"));
    CHECK_EQ("the first connection asked for a cookie", moved("TCPFastOpenCookieReqd"), 1);
    CHECK_EQ("the later ones' SYN data was taken", moved("TCPFastOpenPassive"), 2);
    CHECK_EQ("and acknowledged", moved("TCPFastOpenActive"), 2);

    unsigned char key[32];
    socklen_t klen = sizeof key;
    CHECK_EQ("the administrator reads the name space's key",
             RAW(getsockopt(l, IPPROTO_TCP, TCP_FASTOPEN_KEY, key, &klen)), 0);
    CHECK_EQ("one key", klen, 16);
    CHECK_EQ("another user may not", as_user(1000, [] {
                 int s = tcp_socket();
                 unsigned char k[32];
                 socklen_t n = sizeof k;
                 return RAW(getsockopt(s, IPPROTO_TCP, TCP_FASTOPEN_KEY, k, &n)) == -EPERM ? 0 : 1;
             }),
             0);
    close(l);
    write_file(sysctl, old.empty() ? "1" : old.c_str());
}

void name_space_counters()
{
    auto mine_before = stats_row("/proc/self/net/snmp", "Tcp");
    std::string tw_limit = read_file("/proc/sys/net/ipv4/tcp_max_tw_buckets");
    std::printf("limits: tw %s", tw_limit.c_str());
    std::printf("limits: backlog %s", read_file("/proc/sys/net/ipv4/tcp_max_syn_backlog").c_str());
    int to_child[2], to_parent[2];
    if (pipe(to_child) || pipe(to_parent))
        return;
    pid_t pid = fork();
    if (pid == 0) {
        char r = 'x';
        if (unshare(CLONE_NEWNET) == 0 &&
            system("/bin/ip link set lo up && /bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null; true") == 0) {
            int l = tcp_socket(SO_REUSEADDR);
            bind_to(l, 7103);
            listen(l, 4);
            int c = connect_to(7103);
            int s = accept(l, nullptr, nullptr);
            r = c >= 0 && s >= 0 ? 'y' : 'n';
            // The name space's own TCP settings.
            if (r == 'y' && !(write_file("/proc/sys/net/ipv4/tcp_fastopen", "0") &&
                              read_file("/proc/sys/net/ipv4/tcp_fastopen") == "0\n"))
                r = 's';
            // Its limits follow the same established table.
            if (r == 'y' && read_file("/proc/sys/net/ipv4/tcp_max_tw_buckets") != tw_limit)
                r = 't';
        }
        write(to_parent[1], &r, 1);
        read(to_child[0], &r, 1);
        _exit(0);
    }
    char r = 0;
    read(to_parent[0], &r, 1);
    CHECK_EQ("a connection and a setting inside the new name space", r, 'y');
    CHECK_EQ("the first name space keeps its tcp_fastopen", read_file("/proc/sys/net/ipv4/tcp_fastopen") != "0\n", 1);
    std::string theirs = "/proc/" + std::to_string(pid) + "/net/snmp";
    auto inside = stats_row(theirs, "Tcp");
    auto mine = stats_row("/proc/self/net/snmp", "Tcp");
    std::printf("netns: inside ActiveOpens %ld PassiveOpens %ld, outside %ld -> %ld\n", inside["ActiveOpens"],
                inside["PassiveOpens"], mine_before["ActiveOpens"], mine["ActiveOpens"]);
    CHECK_EQ("the name space counts its own open", inside["ActiveOpens"], 1);
    CHECK_EQ("and its own accept", inside["PassiveOpens"], 1);
    CHECK_EQ("and its own connection", inside["CurrEstab"], 2);
    CHECK_EQ("the first name space saw nothing of it", mine["ActiveOpens"], mine_before["ActiveOpens"]);
    CHECK_EQ("its TcpExt row is there", stats_row("/proc/" + std::to_string(pid) + "/net/netstat", "TcpExt").size() > 10,
             1);
    write(to_child[1], &r, 1);
    waitpid(pid, nullptr, 0);
}

void time_wait_port()
{
    // A connection from a bound port, closed by the client first: its
    // port goes into TIME_WAIT.
    int l = tcp_socket(SO_REUSEADDR);
    bind_to(l, 7104);
    listen(l, 4);
    int c = tcp_socket(SO_REUSEADDR);
    CHECK_EQ("the client binds its port", bind_to(c, 7105), 0);
    sockaddr_in a = lo_port(7104);
    CHECK_EQ("and connects", RAW(connect(c, (sockaddr *)&a, sizeof a)), 0);
    int s = accept(l, nullptr, nullptr);
    close(c);
    char buf[8];
    CHECK_EQ("the server sees the end", s >= 0 ? RAW(read(s, buf, sizeof buf)) : -1, 0);
    close(s);
    int st = -1;
    for (int i = 0; i < 500 && (st = tcp_state_of(7105)) != 6; i++)
        usleep(10000);
    CHECK_EQ("the client's port is in TIME_WAIT", st, 6);

    int plain = tcp_socket();
    CHECK_EQ("bind to a port in TIME_WAIT", bind_to(plain, 7105), -EADDRINUSE);
    close(plain);
    int reuse = tcp_socket(SO_REUSEADDR);
    CHECK_EQ("with address reuse on both sides", bind_to(reuse, 7105), 0);
    // The four-tuple itself is taken while tcp_tw_reuse forbids taking
    // the time-wait socket over.
    const char *twr = "/proc/sys/net/ipv4/tcp_tw_reuse";
    std::string old = read_file(twr);
    CHECK_EQ("tcp_tw_reuse 0", write_file(twr, "0"), 1);
    CHECK_EQ("connect to the same peer", RAW(connect(reuse, (sockaddr *)&a, sizeof a)), -EADDRNOTAVAIL);
    write_file(twr, old.empty() ? "2" : old.c_str());
    close(reuse);
    close(l);
}

void buffer_defaults()
{
    std::string rmem = read_file("/proc/sys/net/ipv4/tcp_rmem"), wmem = read_file("/proc/sys/net/ipv4/tcp_wmem");
    long r1 = 0, w1 = 0;
    std::sscanf(rmem.c_str(), "%*d %ld", &r1);
    std::sscanf(wmem.c_str(), "%*d %ld", &w1);
    int s = tcp_socket();
    int rcv = 0, snd = 0;
    socklen_t len = sizeof rcv;
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    len = sizeof snd;
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, &len);
    std::printf("buffers: rcv %d snd %d (tcp_rmem[1] %ld tcp_wmem[1] %ld)\n", rcv, snd, r1, w1);
    CHECK_EQ("the receive buffer starts at tcp_rmem[1]", rcv, r1);
    close(s);
}

// The sender sends a file with sendfile and closes at once while the
// reader is still reading; the reader must get every byte and then EOF.
void sendfile_then_close()
{
    const char *path = "/tmp/tcp_tables_file";
    const int size = 300007, rounds = 40;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::string block(4096, 'x');
    for (int off = 0; off < size; off += (int)block.size())
        write(fd, block.data(), std::min<size_t>(block.size(), (size_t)(size - off)));
    close(fd);
    int l = tcp_socket(SO_REUSEADDR);
    bind_to(l, 7106);
    listen(l, 8);
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < rounds; i++) {
            int c = connect_to(7106);
            int f = open(path, O_RDONLY);
            off_t off = 0;
            long left = size;
            while (c >= 0 && f >= 0 && left > 0) {
                ssize_t n = sendfile(c, f, &off, (size_t)left);
                if (n <= 0)
                    break;
                left -= n;
            }
            close(f);
            close(c);
        }
        _exit(0);
    }
    int whole = 0, errors = 0, last_errno = 0, stuck = 0;
    // Every wait is bounded, so that a lost connection shows as a failure
    // rather than a hang.
    auto wait_in = [](int fd) {
        pollfd pf = {fd, POLLIN, 0};
        return poll(&pf, 1, 20000) == 1;
    };
    for (int i = 0; i < rounds; i++) {
        if (!wait_in(l)) {
            std::printf("sendfile: round %d: no connection\n", i);
            stuck++;
            break;
        }
        int s = accept(l, nullptr, nullptr);
        if (s < 0)
            break;
        long got = 0;
        char buf[8192];
        ssize_t n = -1;
        while (wait_in(s) && (n = read(s, buf, sizeof buf)) > 0)
            got += n;
        if (n < 0) {
            errors++;
            last_errno = errno;
            std::printf("sendfile: round %d: %ld bytes, then errno %d\n", i, got, errno);
        }
        whole += got == size;
        close(s);
    }
    if (stuck)
        kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(l);
    unlink(path);
    std::printf("sendfile: %d of %d whole, %d errors (last errno %d), %d stuck\n", whole, rounds, errors, last_errno,
                stuck);
    CHECK_EQ("every file arrives whole", whole, rounds);
    CHECK_EQ("and the reader never sees an error", errors, 0);
}

// TCP_INFO over the loop-back device: a listener tells its accept queue
// and backlog, an established connection its state, the options agreed
// (timestamps, SACK and window scaling are on by default), its segment
// size, a measured RTT and its receive space; a short buffer gets the
// record's first bytes and a long one the record's size.
void tcp_info_record()
{
    int l = tcp_socket(SO_REUSEADDR);
    bind_to(l, 7107);
    listen(l, 3);
    int c = connect_to(7107);
    // The handshake's last ACK may still be on its way: the listener is
    // readable once the child waits in its queue.
    pollfd pf = {l, POLLIN, 0};
    CHECK_EQ("the child reaches the accept queue", poll(&pf, 1, 20000), 1);
    tcp_info li{};
    socklen_t len = sizeof li;
    CHECK_EQ("TCP_INFO of a listener", RAW(getsockopt(l, IPPROTO_TCP, TCP_INFO, &li, &len)), 0);
    CHECK_EQ("a listener's state is LISTEN", li.tcpi_state, 10);
    CHECK_EQ("its unacked is the accept queue", li.tcpi_unacked, 1);
    CHECK_EQ("its sacked is the backlog", li.tcpi_sacked, 3);
    int s = accept(l, nullptr, nullptr);
    char buf[16];
    CHECK_EQ("the client writes", RAW(write(c, "ping", 4)), 4);
    CHECK_EQ("the server reads", RAW(read(s, buf, sizeof buf)), 4);
    CHECK_EQ("the server answers", RAW(write(s, "pong", 4)), 4);
    CHECK_EQ("the client reads", RAW(read(c, buf, sizeof buf)), 4);
    tcp_info ti{};
    len = sizeof ti;
    CHECK_EQ("TCP_INFO of a connection", RAW(getsockopt(c, IPPROTO_TCP, TCP_INFO, &ti, &len)), 0);
    CHECK_EQ("the record's size comes back", len, std::min<size_t>(sizeof ti, 104));
    std::printf("tcp_info: state %u options %#x wscale %u/%u mss %u rtt %u rcv_space %u cwnd %u\n", ti.tcpi_state,
                ti.tcpi_options, ti.tcpi_snd_wscale, ti.tcpi_rcv_wscale, ti.tcpi_snd_mss, ti.tcpi_rtt,
                ti.tcpi_rcv_space, ti.tcpi_snd_cwnd);
    CHECK_EQ("an established state", ti.tcpi_state, 1);
    const int want = TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE;
    CHECK_EQ("timestamps, SACK and window scaling agreed", ti.tcpi_options & want, want);
    CHECK_EQ("a segment size", ti.tcpi_snd_mss > 0, 1);
    CHECK_EQ("a measured RTT", ti.tcpi_rtt > 0, 1);
    CHECK_EQ("a receive space", ti.tcpi_rcv_space > 0, 1);
    CHECK_EQ("a congestion window", ti.tcpi_snd_cwnd > 0, 1);
    unsigned char prefix[sizeof ti];
    memset(prefix, 0xa5, sizeof prefix);
    len = 8;
    CHECK_EQ("TCP_INFO into 8 bytes", RAW(getsockopt(c, IPPROTO_TCP, TCP_INFO, prefix, &len)), 0);
    CHECK_EQ("8 bytes come back", len, 8);
    CHECK_EQ("they are the record's first 8", memcmp(prefix, &ti, 8), 0);
    CHECK_EQ("nothing past them", prefix[8], 0xa5);
    close(s);
    close(c);
    close(l);
}

} // namespace

int main()
{
    reuseport_group();
    connect_walk();
    fast_open();
    time_wait_port();
    buffer_defaults();
    sendfile_then_close();
    tcp_info_record();
    name_space_counters();
    return check::finish();
}
