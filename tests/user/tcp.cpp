// TCP on the loop-back device: a half close carries the answer after the
// client's FIN, SO_LINGER 0 resets and the peer reads ECONNRESET, 1000
// connections open at once each carry their own bytes, and SYN floods
// (raw SYNs from ports nobody listens on) meet cookies: with
// tcp_syncookies 1 on a full queue, and with 2 on every SYN, while real
// connections still complete. Between "== netstat" and "== ss" markers it
// runs the listing tools with a listener and a connection open. Writers
// on small send buffers keep going, also after the peer's FIN. Run as
// root; prints the SNMP and netstat rows it read.

#include "check.h"
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int listener(int port, int backlog)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = lo_port(port);
    if (bind(s, (sockaddr *)&a, sizeof a) || listen(s, backlog)) {
        std::printf("listener %d: %s\n", port, std::strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

int connect_to(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = lo_port(port);
    if (connect(s, (sockaddr *)&a, sizeof a)) {
        close(s);
        return -1;
    }
    return s;
}

// Reads until n bytes or the end; the count or -errno.
long read_full(int fd, char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0)
            return got ? (long)got : -(long)errno;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (long)got;
}

void write_setting(const char *path, const char *value)
{
    FILE *f = std::fopen(path, "w");
    if (!f) {
        std::printf("cannot write %s\n", path);
        return;
    }
    std::fputs(value, f);
    std::fclose(f);
}

// One value of a two-line table (names, values) of a statistics file.
long stat_value(const char *file, const char *table, const char *name)
{
    FILE *f = std::fopen(file, "r");
    if (!f)
        return -1;
    char names[8192], values[8192];
    long v = -1;
    size_t tl = std::strlen(table);
    while (std::fgets(names, sizeof names, f)) {
        if (std::strncmp(names, table, tl) || names[tl] != ':')
            continue;
        if (!std::fgets(values, sizeof values, f))
            break;
        char *ns = nullptr, *vs = nullptr;
        char *n = strtok_r(names + tl + 1, " \n", &ns);
        char *val = strtok_r(values + tl + 1, " \n", &vs);
        while (n && val) {
            if (!std::strcmp(n, name)) {
                v = std::strtol(val, nullptr, 10);
                break;
            }
            n = strtok_r(nullptr, " \n", &ns);
            val = strtok_r(nullptr, " \n", &vs);
        }
        break;
    }
    std::fclose(f);
    return v;
}

void half_close()
{
    int l = listener(7101, 4);
    int c = connect_to(7101);
    int a = accept(l, nullptr, nullptr);
    CHECK_EQ("half close: connected", c >= 0 && a >= 0, 1);
    CHECK_EQ("half close: request", write(c, "ping", 4), 4);
    CHECK_EQ("half close: client shuts writing", shutdown(c, SHUT_WR), 0);
    char buf[16] = {};
    CHECK_EQ("half close: server reads request then end", read_full(a, buf, sizeof buf), 4);
    // The server still sends after the client's FIN.
    CHECK_EQ("half close: answer after FIN", write(a, "pong", 4), 4);
    close(a);
    std::memset(buf, 0, sizeof buf);
    CHECK_EQ("half close: client reads answer", read_full(c, buf, sizeof buf), 4);
    CHECK_EQ("half close: answer intact", std::strcmp(buf, "pong"), 0);
    close(c);
    close(l);
}

void linger_zero_resets()
{
    int l = listener(7102, 4);
    int c = connect_to(7102);
    int a = accept(l, nullptr, nullptr);
    CHECK_EQ("linger: connected", c >= 0 && a >= 0, 1);
    long before = stat_value("/proc/net/netstat", "TcpExt", "TCPAbortOnLinger");
    linger lg{1, 0};
    CHECK_EQ("linger: SO_LINGER 0", setsockopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    CHECK_EQ("linger: close", close(a), 0);
    char buf[8];
    pollfd p{c, POLLIN, 0};
    poll(&p, 1, 10000);
    CHECK_EQ("linger: peer reads ECONNRESET", RAW(read(c, buf, sizeof buf)), -ECONNRESET);
    CHECK_EQ("linger: counted", stat_value("/proc/net/netstat", "TcpExt", "TCPAbortOnLinger") > before, 1);
    close(c);
    close(l);
}

void thousand_connections()
{
    constexpr int n = 1000;
    rlimit r{4096, 4096};
    setrlimit(RLIMIT_NOFILE, &r);
    int l = listener(7103, 1024);
    std::vector<int> cs, as;
    for (int i = 0; i < n; i++) {
        int c = connect_to(7103);
        if (c < 0) {
            std::printf("connection %d: %s\n", i, std::strerror(errno));
            break;
        }
        cs.push_back(c);
        // Accepted as they come so the queue never fills.
        int a = accept(l, nullptr, nullptr);
        if (a < 0)
            break;
        as.push_back(a);
    }
    CHECK_EQ("1000: connected", (long)cs.size(), n);
    CHECK_EQ("1000: accepted", (long)as.size(), n);
    long estab = stat_value("/proc/net/snmp", "Tcp", "CurrEstab");
    CHECK_EQ("1000: CurrEstab counts both ends", estab >= 2 * n, 1);
    std::printf("CurrEstab with 1000 open: %ld\n", estab);
    // Every connection carries its own number, both ways.
    int bad = 0;
    for (size_t i = 0; i < as.size(); i++) {
        uint32_t v = (uint32_t)i * 2654435761u, got = 0;
        if (write(cs[i], &v, 4) != 4 || read_full(as[i], (char *)&got, 4) != 4 || got != v)
            bad++;
        v = ~v;
        if (write(as[i], &v, 4) != 4 || read_full(cs[i], (char *)&got, 4) != 4 || got != v)
            bad++;
    }
    CHECK_EQ("1000: bytes on their own connection", bad, 0);
    for (int fd : cs)
        close(fd);
    for (int fd : as)
        close(fd);
    close(l);
}

uint16_t csum_fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

uint32_t sum16(const unsigned char *p, size_t n, uint32_t sum)
{
    for (size_t k = 0; k + 1 < n; k += 2)
        sum += (uint32_t)(p[k] << 8 | p[k + 1]);
    return sum;
}

// Sends count bare SYNs to 127.0.0.1:port from 10.0.2.200 (a host that is
// not there) through a raw socket with our own IP header: the SYN-ACKs go
// out to nobody, so every request stays half open as in a real flood.
int syn_flood(int port, int count)
{
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (s < 0) {
        std::printf("raw socket: %s\n", std::strerror(errno));
        return 0;
    }
    sockaddr_in dst = lo_port(0);
    const uint32_t saddr = ntohl(inet_addr("10.0.2.200")), daddr = INADDR_LOOPBACK;
    int sent = 0;
    for (int i = 0; i < count; i++) {
        unsigned char pkt[44] = {};
        unsigned char *ip = pkt, *seg = pkt + 20;
        ip[0] = 0x45;
        ip[3] = sizeof pkt;
        ip[8] = 64;
        ip[9] = IPPROTO_TCP;
        for (int k = 0; k < 4; k++) {
            ip[12 + k] = (unsigned char)(saddr >> (24 - 8 * k));
            ip[16 + k] = (unsigned char)(daddr >> (24 - 8 * k));
        }
        uint16_t ic = csum_fold(sum16(ip, 20, 0));
        ip[10] = (unsigned char)(ic >> 8);
        ip[11] = (unsigned char)ic;
        uint16_t sport = (uint16_t)(20000 + i);
        seg[0] = (unsigned char)(sport >> 8);
        seg[1] = (unsigned char)sport;
        seg[2] = (unsigned char)(port >> 8);
        seg[3] = (unsigned char)port;
        uint32_t seq = 0x10000u * (uint32_t)i + 7;
        std::memcpy(seg + 4, &seq, 4);
        seg[12] = 6 << 4; // 24 bytes: the MSS option
        seg[13] = 0x02;   // SYN
        seg[14] = 0xff;
        seg[15] = 0xff;
        seg[20] = 2;
        seg[21] = 4;
        seg[22] = 0x05;
        seg[23] = 0xb4; // 1460
        uint32_t sum = (saddr >> 16) + (saddr & 0xffff) + (daddr >> 16) + (daddr & 0xffff) + IPPROTO_TCP + 24;
        uint16_t c = csum_fold(sum16(seg, 24, sum));
        seg[16] = (unsigned char)(c >> 8);
        seg[17] = (unsigned char)c;
        if (sendto(s, pkt, sizeof pkt, 0, (sockaddr *)&dst, sizeof dst) == (ssize_t)sizeof pkt)
            sent++;
    }
    close(s);
    return sent;
}

void flood(const char *mode, int port)
{
    write_setting("/proc/sys/net/ipv4/tcp_syncookies", mode);
    int l = listener(port, 8);
    long sent0 = stat_value("/proc/net/netstat", "TcpExt", "SyncookiesSent");
    long recv0 = stat_value("/proc/net/netstat", "TcpExt", "SyncookiesRecv");
    std::string what = std::string("flood ") + mode + ": ";
    CHECK_EQ((what + "SYNs sent").c_str(), syn_flood(port, 300), 300);
    // Real clients still get through, one accepted at a time.
    int ok = 0;
    for (int i = 0; i < 20; i++) {
        int c = connect_to(port);
        int a = c >= 0 ? accept(l, nullptr, nullptr) : -1;
        char b = 0;
        if (c >= 0 && a >= 0 && write(c, "x", 1) == 1 && read(a, &b, 1) == 1 && b == 'x')
            ok++;
        if (a >= 0)
            close(a);
        if (c >= 0)
            close(c);
    }
    CHECK_EQ((what + "connections complete").c_str(), ok, 20);
    long sent = stat_value("/proc/net/netstat", "TcpExt", "SyncookiesSent") - sent0;
    long recv = stat_value("/proc/net/netstat", "TcpExt", "SyncookiesRecv") - recv0;
    std::printf("%scookies sent %ld, received %ld\n", what.c_str(), sent, recv);
    // Mode 2 answers every SYN with a cookie; mode 1 once the queue of 8 is full.
    CHECK_EQ((what + "cookies answered the flood").c_str(), sent >= (mode[0] == '2' ? 320 : 250), 1);
    if (mode[0] == '2')
        CHECK_EQ((what + "cookies completed the connections").c_str(), recv >= 20, 1);
    close(l);
}

// Writers on small send buffers keep going to the end: one blocking in
// write, one waiting in poll for POLLOUT, and one on the automatic size;
// the reader on the other end sleeps first (the window closes and the
// writer waits) and, for two of them, shuts its own side before it reads,
// so that the writer sends everything after the peer's FIN. A writer that
// stops is reported by the alarm. A new socket's SO_SNDBUF reads
// tcp_wmem[1]; SO_SNDBUF doubles the value and fixes it, the automatic
// size grows within tcp_wmem[2].
int writer_stage = -1;
long writer_done = 0;
void writer_stalled(int)
{
    char line[128];
    int n = std::snprintf(line, sizeof line, "FAIL small buffer writer %d: stalled after %ld bytes\n", writer_stage,
                          writer_done);
    if (write(1, line, (size_t)n) < 0)
        _exit(2);
    _exit(1);
}

void small_buffer_writers()
{
    long wmem[3] = {};
    FILE *f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld %ld", &wmem[0], &wmem[1], &wmem[2]) != 3)
            wmem[1] = -1;
        std::fclose(f);
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int v = 0;
    socklen_t vl = sizeof v;
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, &vl);
    CHECK_EQ("sndbuf: a new socket starts at tcp_wmem[1]", v, wmem[1]);
    close(s);
    struct Stage {
        int sndbuf; // 0: automatic
        bool poll_writer, peer_shuts_first;
    };
    const Stage stages[] = {{4096, false, true}, {4096, true, false}, {0, false, true}};
    const long total = 1 << 20;
    signal(SIGALRM, writer_stalled);
    for (int i = 0; i < 3; i++) {
        const Stage &st = stages[i];
        writer_stage = i;
        writer_done = 0;
        int l = listener(7110 + i, 4);
        int c = connect_to(7110 + i);
        int a = accept(l, nullptr, nullptr);
        CHECK_EQ("sndbuf: connected", c >= 0 && a >= 0, 1);
        if (st.sndbuf) {
            v = st.sndbuf;
            setsockopt(a, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
        }
        int report[2];
        if (pipe(report))
            return;
        pid_t pid = fork();
        if (pid == 0) {
            // The reader: it shuts its side first when asked, sleeps, then
            // reads to the end and reports the count and the sum.
            close(a);
            if (st.peer_shuts_first)
                shutdown(c, SHUT_WR);
            usleep(300000);
            long got = 0;
            uint32_t sum = 0;
            char buf[4096];
            ssize_t r;
            while ((r = read(c, buf, sizeof buf)) > 0) {
                for (ssize_t k = 0; k < r; k++)
                    sum += (unsigned char)buf[k] * (uint32_t)((got + k) % 251 + 1);
                got += r;
            }
            long out[2] = {got, (long)sum};
            if (write(report[1], out, sizeof out) != sizeof out)
                _exit(1);
            _exit(0);
        }
        close(c);
        close(report[1]);
        if (st.poll_writer)
            fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
        alarm(60);
        uint32_t sum = 0;
        char buf[3000];
        while (writer_done < total) {
            long n = total - writer_done < (long)sizeof buf ? total - writer_done : (long)sizeof buf;
            for (long k = 0; k < n; k++) {
                long off = writer_done + k;
                buf[k] = (char)(off * 131 + (off >> 9));
            }
            ssize_t w = write(a, buf, (size_t)n);
            if (w < 0 && errno == EAGAIN && st.poll_writer) {
                pollfd p{a, POLLOUT, 0};
                poll(&p, 1, -1);
                continue;
            }
            if (w <= 0) {
                std::printf("FAIL small buffer writer %d: write: %s\n", i, std::strerror(errno));
                break;
            }
            for (ssize_t k = 0; k < w; k++)
                sum += (unsigned char)buf[k] * (uint32_t)((writer_done + k) % 251 + 1);
            writer_done += w;
        }
        shutdown(a, SHUT_WR);
        long got[2] = {-1, -1};
        if (read_full(report[0], (char *)got, sizeof got) != (long)sizeof got)
            got[0] = -1;
        alarm(0);
        CHECK_EQ("sndbuf: the reader got every byte", got[0], total);
        CHECK_EQ("sndbuf: and the same bytes", got[1], (long)sum);
        vl = sizeof v;
        getsockopt(a, SOL_SOCKET, SO_SNDBUF, &v, &vl);
        if (st.sndbuf) {
            CHECK_EQ("sndbuf: SO_SNDBUF is doubled and stays", v, 2 * st.sndbuf);
        } else {
            CHECK_EQ("sndbuf: the automatic size grew", v > wmem[1], 1);
            CHECK_EQ("sndbuf: within tcp_wmem[2]", v <= wmem[2], 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(report[0]);
        close(a);
        close(l);
    }
    signal(SIGALRM, SIG_DFL);
}

void listings()
{
    int l = listener(7105, 4);
    int c = connect_to(7105);
    int a = accept(l, nullptr, nullptr);
    CHECK_EQ("listings: connected", c >= 0 && a >= 0, 1);
    std::printf("== netstat\n");
    std::fflush(stdout);
    std::system("netstat -tan 2>&1");
    std::printf("== ss\n");
    std::fflush(stdout);
    std::system("ss -t -a -n 2>&1");
    std::printf("== end-listings\n");
    close(a);
    close(c);
    close(l);
}

} // namespace

int main()
{
    half_close();
    linger_zero_resets();
    thousand_connections();
    // The thousand connections leave their time-wait sockets behind. At
    // the table's limit a closed connection leaves no trace, and a late
    // retransmission of its last data would pass as a cookie's ACK and
    // open a second connection that the next accept takes: the floods
    // run with room to spare.
    write_setting("/proc/sys/net/ipv4/tcp_max_tw_buckets", "65536");
    flood("1", 7106);
    flood("2", 7107);
    write_setting("/proc/sys/net/ipv4/tcp_syncookies", "1");
    small_buffer_writers();
    listings();
    return check::finish();
}
