// Socket openers. A client with a time-out connects IPv6 first and, when
// that has not completed after 300 ms, races an IPv4 connect against it.
#include <vadudevud/usock.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A time-out of 300 ms or less skips this head start and races both families at once.
constexpr int kV6Head = 300;  // ms the IPv6 connect runs alone

// A nonzero low byte of type selects a datagram socket, whatever the higher flag bits say.
int sock_type(int type)
{
    return (type & 0xff) ? SOCK_DGRAM : SOCK_STREAM;
}

void set_blocking(int fd, bool nonblock)
{
    // The flags are read first so that the others survive; F_SETFL replaces the whole set.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return;
    fcntl(fd, F_SETFL, nonblock ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// Opens, configures and binds or connects one socket; -1 on any failure.
int open_one(int type, int family, const sockaddr *addr, socklen_t len, bool nonblock)
{
    int stype = sock_type(type);
    // Close-on-exec is the default and USOCK_NOCLOEXEC opts out. Passing it to socket() leaves no
    // gap in which another thread could fork and exec with the descriptor open.
    if (!(type & USOCK_NOCLOEXEC))
        stype |= SOCK_CLOEXEC;
    if (nonblock)
        stype |= SOCK_NONBLOCK;
    int fd = socket(family, stype, 0);
    if (fd < 0)
        return -1;
    if (type & USOCK_SERVER) {
        int yes = 1;
        // An IPv6-only server leaves the IPv4 addresses to a server of their
        // own: [::]:80 beside 0.0.0.0:80.
        if (family == AF_INET6 && (type & USOCK_IPV6ONLY) &&
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes)) < 0) {
            close(fd);
            return -1;
        }
        // SO_REUSEADDR has to be set before bind to have an effect on it. A datagram socket has no
        // listen step.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) < 0 || bind(fd, addr, len) < 0 ||
            (sock_type(type) == SOCK_STREAM && listen(fd, 128) < 0)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // EINPROGRESS counts as success: the descriptor comes back still connecting, and its outcome
    // is learned later from poll and SO_ERROR.
    if (connect(fd, addr, len) < 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

int usock_unix(int type, const char *path)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_un sun{};
    // The test is >= because the terminator needs a byte too, and it is what bounds the strcpy
    // below.
    if (strlen(path) >= sizeof(sun.sun_path)) {
        errno = EINVAL;
        return -1;
    }
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, path);
    return open_one(type, AF_UNIX, reinterpret_cast<sockaddr *>(&sun), sizeof(sun), type & USOCK_NONBLOCK);
}

// A caller that passes out must provide room for the larger family, a sockaddr_in6, unless it
// restricts the lookup.
void copy_addr(void *out, const addrinfo *ai)
{
    if (out)
        memcpy(out, ai->ai_addr, ai->ai_addrlen);
}

// The monotonic clock keeps a deadline right when the wall clock is set.
long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Returns 0 for no error, otherwise an errno value. Reading SO_ERROR also clears it, so ask once
// per event.
int pending_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return errno;
    return err;
}

// Races the IPv6 socket (already connecting) against a new IPv4 one; the
// first that connects wins. Returns the descriptor or -1.
int race(int type, int fd6, const addrinfo *a6, const addrinfo *a4, int timeout, void *addr)
{
    int fd4 = a4 ? open_one(type, a4->ai_family, a4->ai_addr, a4->ai_addrlen, true) : -1;
    int fds[2] = {fd6, fd4};
    const addrinfo *ais[2] = {a6, a4};
    // One fixed deadline: neither a signal nor the loss of one socket prolongs the wait.
    long deadline = now_ms() + timeout;
    for (;;) {
        pollfd p[2];
        int n = 0;
        // p holds only the open sockets, so idx leads from a poll slot back to the family: with
        // IPv6 gone, slot 0 is fds[1].
        int idx[2];
        for (int i = 0; i < 2; i++) {
            if (fds[i] < 0)
                continue;
            p[n] = {fds[i], POLLOUT, 0};
            idx[n++] = i;
        }
        if (!n)
            return -1;
        // A negative time-out would make poll wait for ever, hence the clamp to 0, which still
        // looks once.
        long left = deadline - now_ms();
        if (left < 0)
            left = 0;
        int r = poll(p, nfds_t(n), int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        // IPv6 comes first in p, so it wins when both are ready in the same round.
        for (int k = 0; k < n; k++) {
            if (!p[k].revents)
                continue;
            int i = idx[k];
            // Writable may also mean refused: only a connected one wins.
            if (pending_error(fds[i]) == 0) {
                int win = fds[i];
                if (fds[1 - i] >= 0)
                    close(fds[1 - i]);
                copy_addr(addr, ais[i]);
                return win;
            }
            // This family failed; the loop goes on with the other one, if it is still open.
            close(fds[i]);
            fds[i] = -1;
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    // Set after the closes, which could change errno.
    errno = ETIMEDOUT;
    return -1;
}

} // namespace

const char *usock_port(int port)
{
    // Shared by all calls: the next call overwrites the string returned by the last.
    static char buf[7];
    if (port < 0 || port > 65535)
        return nullptr;
    snprintf(buf, sizeof(buf), "%d", port);
    return buf;
}

// Returns 0 once connected, a positive errno when the connect failed, and the negative -ETIMEDOUT
// when msecs ran out, so the caller can tell its own time-out from an ETIMEDOUT of the connection.
int usock_wait_ready(int fd, int msecs)
{
    pollfd p = {fd, POLLOUT, 0};
    int r;
    do
        r = poll(&p, 1, msecs);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return errno;
    if (r == 0)
        return -ETIMEDOUT;
    return pending_error(fd);
}

int usock_inet_timeout(int type, const char *host, const char *service, void *addr, int timeout)
{
    addrinfo hints{};
    // A client asks only for the families the machine has addresses of; a
    // server binds whatever it is given, also before any interface has an
    // address (the wildcard address at boot).
    hints.ai_flags = (type & USOCK_SERVER) ? AI_PASSIVE : AI_ADDRCONFIG;
    if (type & USOCK_NUMERIC)
        hints.ai_flags |= AI_NUMERICHOST;
    if (type & USOCK_IPV6ONLY)
        hints.ai_family = AF_INET6;
    else if (type & USOCK_IPV4ONLY)
        hints.ai_family = AF_INET;
    else
        hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = sock_type(type);

    addrinfo *result;
    int rc = getaddrinfo(host, service, &hints, &result);
    if (rc != 0) {
        // With EAI_SYSTEM errno already holds the cause; other resolver codes are not errno values
        // and are mapped.
        if (rc != EAI_SYSTEM)
            errno = rc == EAI_MEMORY ? ENOMEM : EADDRNOTAVAIL;
        return -1;
    }

    bool nonblock = type & USOCK_NONBLOCK;
    int fd = -1;
    // Addresses are tried in resolver order and the first that opens is kept. The plain usock()
    // passes -1 to take this path.
    if ((type & USOCK_SERVER) || timeout < 1) {
        for (addrinfo *ai = result; ai; ai = ai->ai_next) {
            fd = open_one(type, ai->ai_family, ai->ai_addr, ai->ai_addrlen, nonblock);
            if (fd >= 0) {
                copy_addr(addr, ai);
                break;
            }
        }
        freeaddrinfo(result);
        return fd;
    }

    const addrinfo *a6 = nullptr, *a4 = nullptr;
    for (addrinfo *ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6 && !a6)
            a6 = ai;
        else if (ai->ai_family == AF_INET && !a4)
            a4 = ai;
    }
    // Opened non-blocking even for a blocking caller, or connect itself could outlast the
    // time-out. The mode is put back before returning.
    int fd6 = a6 ? open_one(type, AF_INET6, a6->ai_addr, a6->ai_addrlen, true) : -1;
    int left = timeout;
    if (fd6 >= 0 && timeout > kV6Head) {
        int r = usock_wait_ready(fd6, kV6Head);
        if (r == 0) {
            fd = fd6;
            copy_addr(addr, a6);
        } else if (r != -ETIMEDOUT) {
            close(fd6);  // refused or unreachable: IPv4 alone
            fd6 = -1;
        }
        // The head start is taken off the total: of 1000 ms, 700 remain for the race.
        left = timeout - kV6Head;
    }
    if (fd < 0)
        fd = race(type, fd6, a6, a4, left, addr);
    // a6 and a4 point into this list, so it must outlive the race.
    freeaddrinfo(result);
    if (fd >= 0 && !nonblock)
        set_blocking(fd, false);
    return fd;
}

int usock(int type, const char *host, const char *service)
{
    // For a UNIX socket host is the path and service is ignored.
    if (type & USOCK_UNIX)
        return usock_unix(type, host);
    return usock_inet_timeout(type, host, service, nullptr, -1);
}
