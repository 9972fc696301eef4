// Socket openers: TCP/UDP over IPv4/IPv6 (with an IPv6-first dual-stack
// connect under a time-out) and Unix domain sockets.
#pragma once

#include <sys/socket.h>

#define USOCK_TCP 0
#define USOCK_UDP 1
#define USOCK_SERVER 0x0100
#define USOCK_NOCLOEXEC 0x0200
#define USOCK_NONBLOCK 0x0400
#define USOCK_NUMERIC 0x0800
#define USOCK_IPV6ONLY 0x2000
#define USOCK_IPV4ONLY 0x4000
#define USOCK_UNIX 0x8000

int usock(int type, const char *host, const char *service);
// addr, when given, receives the address connected to or bound (room for a
// sockaddr_storage).
int usock_inet_timeout(int type, const char *host, const char *service, void *addr, int timeout);
static inline int usock_inet(int type, const char *host, const char *service, void *addr)
{
    return usock_inet_timeout(type, host, service, addr, -1);
}
// The decimal text of a port below 65536 (static buffer), or null.
const char *usock_port(int port);
// 0 when connected, the pending socket error, -110 on time-out, or errno.
int usock_wait_ready(int fd, int msecs);
