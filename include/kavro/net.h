// The descriptor side of sockets: the `socket` behind a socket file, the
// per-family and per-kind operation tables, the family table and the calls
// the rest of the kernel makes on sockets.
#pragma once

#include <kavro/fs.h>
#include <kavro/types.h>
#include <kavro/wait.h>
#include <uapi/kavro/socket.h>

struct sock;
struct socket;
struct msghdr_k;
struct poll_table_struct;
struct seq_file;
struct module;
struct net;

// Generic socket states (descriptor side).
enum socket_state {
    SS_FREE = 0,
    SS_UNCONNECTED,
    SS_CONNECTING,
    SS_CONNECTED,
    SS_DISCONNECTING,
};

// A message as the protocols see it: the name, the data iterator and the
// control buffer (a user pointer on receive; on send it has been copied in).
struct msghdr_k {
    void *msg_name; // kernel copy of the address
    int msg_namelen;
    iov_iter msg_iter;
    void *msg_control; // receive: user pointer; send: kernel copy
    size_t msg_controllen;
    unsigned int msg_flags;
    bool msg_control_is_user;
};

// The operations of a family and kind, in slot order.
struct socket_proto_ops_table {
    int family;
    module *owner;
    int (*release)(socket *sock);
    int (*bind)(socket *sock, void *addr, int addrlen);
    int (*connect)(socket *sock, void *addr, int addrlen, int flags);
    int (*socketpair)(socket *a, socket *b);
    int (*accept)(socket *sock, socket *newsock, int flags, bool kern);
    int (*getname)(socket *sock, void *addr, int peer);
    unsigned int (*poll)(file *f, socket *sock, poll_table_struct *wait);
    int (*ioctl)(socket *sock, unsigned int cmd, unsigned long arg);
    int (*gettstamp)(socket *sock, void *userstamp, bool timeval, bool time32);
    int (*listen)(socket *sock, int len);
    int (*shutdown)(socket *sock, int flags);
    int (*setsockopt)(socket *sock, int level, int optname, const void *optval, unsigned int optlen);
    int (*getsockopt)(socket *sock, int level, int optname, void *optval, int *optlen);
    void (*show_fdinfo)(seq_file *m, socket *sock);
    int (*sendmsg)(socket *sock, msghdr_k *m, size_t total_len);
    int (*recvmsg)(socket *sock, msghdr_k *m, size_t total_len, int flags);
    int (*mmap)(file *f, socket *sock, void *vma);
    ssize_t_k (*sendpage)(socket *sock, void *page, int offset, size_t size, int flags);
    ssize_t_k (*splice_read)(socket *sock, loff_t_k *ppos, void *pipe, size_t len, unsigned int flags);
    int (*set_peek_off)(struct sock *sk, int val);
    int (*peek_len)(socket *sock);
    int (*read_sock)(struct sock *sk, void *desc, void *recv_actor);
    int (*sendpage_locked)(struct sock *sk, void *page, int offset, size_t size, int flags);
    int (*sendmsg_locked)(struct sock *sk, msghdr_k *m, size_t size);
    int (*set_rcvlowat)(struct sock *sk, int val);
};

struct socket_wq {
    wait_queue_head wait;
};

struct socket {
    socket_state state;
    short type;
    unsigned long flags;
    socket_wq wq;
    struct file *file;
    struct sock *sk;
    const socket_proto_ops_table *ops;
};

struct proto_family_record {
    int family;
    int (*create)(net *n, socket *sock, int protocol, int kern);
    module *owner;
};

// The network name space (net_namespace.h).
extern net init_net;

int sock_register(const proto_family_record *ops);
void sock_unregister(int family);

socket *sock_alloc();
void sock_release(socket *sock);
int __sock_create(net *n, int family, int type, int protocol, socket **res, int kern);
int sock_create(int family, int type, int protocol, socket **res);
int sock_create_kern(net *n, int family, int type, int protocol, socket **res);
int sock_create_lite(int family, int type, int protocol, socket **res);
file *sock_alloc_file(socket *sock, int flags, const char *dname);
socket *sock_from_file(file *f);
socket *sockfd_lookup(int fd, int *err);
int sock_sendmsg(socket *sock, msghdr_k *m);
int sock_recvmsg(socket *sock, msghdr_k *m, int flags);
void sock_wake_async(socket_wq *wq, int how, int band);
// The socket's inode (its number names it in /proc/net/unix).
inode *SOCK_INODE(socket *sock);

// The device ioctls (0x89xx) that no family took: the network device core
// registers its dispatcher here once it runs.
void sock_set_dev_ioctl(long (*fn)(net *n, unsigned int cmd, void *arg));

// Socket files count, for /proc/net/sockstat; the lines of the families
// that follow it (the inet family installs them at its start-up).
int sockets_in_use();
void sock_set_sockstat_show(void (*fn)(seq_file *m));
