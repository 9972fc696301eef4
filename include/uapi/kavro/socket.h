/* Sockets as this processor's programs see them: families, kinds, message
 * flags, socket-level options, control messages and the user records of
 * the message calls (32-bit layout). Plain C so user-space code can use it. */
#pragma once

#include <stdint.h>

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_NETLINK 16
#define AF_PACKET 17
#define AF_MAX 46

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
#define SOCK_MAX 11
#define SOCK_TYPE_MASK 0xf
#define SOCK_CLOEXEC 0x80000
#define SOCK_NONBLOCK 0x800

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_CTRUNC 0x8
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_NOSIGNAL 0x4000
#define MSG_ERRQUEUE 0x2000
#define MSG_MORE 0x8000
#define MSG_WAITFORONE 0x10000
#define MSG_BATCH 0x40000
#define MSG_FASTOPEN 0x20000000
#define MSG_CMSG_CLOEXEC 0x40000000

#define SOL_SOCKET 1
#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_REUSEPORT 15
#define SO_PASSCRED 16
#define SO_PEERCRED 17
#define SO_RCVLOWAT 18
#define SO_SNDLOWAT 19
#define SO_RCVTIMEO_OLD 20
#define SO_SNDTIMEO_OLD 21
#define SO_BINDTODEVICE 25
#define SO_ACCEPTCONN 30
#define SO_SNDBUFFORCE 32
#define SO_RCVBUFFORCE 33
#define SO_PROTOCOL 38
#define SO_DOMAIN 39
#define SO_MARK 36
#define SO_PEEK_OFF 42
#define SO_BUSY_POLL 46
#define SO_MAX_PACING_RATE 47
#define SO_BINDTOIFINDEX 62
#define SO_RCVTIMEO_NEW 66
#define SO_SNDTIMEO_NEW 67

#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
/* The most descriptors one control message may carry. */
#define SCM_MAX_FD 253

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

/* The message header of sendmsg/recvmsg (28 bytes) and its batched entry
 * (32 bytes) as 32-bit programs lay them out. */
struct user_msghdr {
    uint32_t msg_name;
    int32_t msg_namelen;
    uint32_t msg_iov;
    uint32_t msg_iovlen;
    uint32_t msg_control;
    uint32_t msg_controllen;
    uint32_t msg_flags;
};
struct user_mmsghdr {
    struct user_msghdr msg_hdr;
    uint32_t msg_len;
};

/* A control message header: length (header included), level, type; the
 * data follows aligned to 4 bytes. */
struct cmsghdr {
    uint32_t cmsg_len;
    int32_t cmsg_level;
    int32_t cmsg_type;
};
#define CMSG_ALIGN(len) (((len) + 3u) & ~3u)
#define CMSG_HDRLEN CMSG_ALIGN(sizeof(struct cmsghdr))
#define CMSG_LEN(len) (CMSG_HDRLEN + (len))
#define CMSG_SPACE(len) (CMSG_HDRLEN + CMSG_ALIGN(len))

struct ucred {
    int32_t pid;
    uint32_t uid;
    uint32_t gid;
};

struct linger {
    int32_t l_onoff;
    int32_t l_linger;
};

/* A local address: the family, then up to 108 bytes of path or (first byte
 * zero) abstract name. */
#define UNIX_PATH_MAX 108
struct sockaddr_un {
    uint16_t sun_family;
    char sun_path[UNIX_PATH_MAX];
};

/* A netlink address. */
struct sockaddr_nl {
    uint16_t nl_family;
    uint16_t nl_pad;
    uint32_t nl_pid;
    uint32_t nl_groups;
};

#ifdef __cplusplus
static_assert(sizeof(struct user_msghdr) == 28, "message header is 28 bytes");
static_assert(sizeof(struct user_mmsghdr) == 32, "batched entry is 32 bytes");
static_assert(sizeof(struct cmsghdr) == 12, "control header is 12 bytes");
static_assert(sizeof(struct sockaddr_un) == 110, "local address is 110 bytes");
static_assert(sizeof(struct sockaddr_nl) == 12, "netlink address is 12 bytes");
#endif
