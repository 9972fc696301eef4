// The socket layer: the family table, socket creation, the socket file
// system and socket files, and the socket system calls with the message
// calls and their batched forms.
#include <kavro/capability.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/mount.h>
#include <kavro/net_namespace.h>
#include <kavro/poll.h>
#include <kavro/proc.h>
#include <kavro/proc_fs.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/uaccess.h>
#include <kavro/vsprintf_ext.h>
#include <kavro/kernel.h>

#include "../fs/internal.h"

#ifndef CAP_NET_ADMIN
#define CAP_NET_ADMIN 12
#endif
#define SIGPIPE_NR 13


namespace {

// Serialises writers of net_families. Socket creation reads the table without this lock, through
// an acquire load.
DEFINE_SPINLOCK(net_family_lock);
// Indexed by address family. A null slot means the family is not registered, and creating a socket
// of it fails with -EAFNOSUPPORT.
const proto_family_record *net_families[AF_MAX];
// Counts sockets from sock_alloc until release_socket, whether or not they have a file. It is
// changed and read with relaxed atomics, as it only feeds statistics and orders nothing.
int sockets_used;

void release_socket(socket *sock, bool had_file);

// A socket and its inode come together.
struct socket_alloc {
    // Must stay the first member: SOCK_INODE and release_socket cast a socket pointer straight to
    // its socket_alloc.
    socket sock;
    inode *ino;
    // The record goes a grace period after its release: a waker that read
    // the protocol side's sk_wq just before the release still holds the
    // queue inside it.
    rcu_head rcu;
};

// Null until sockfs_mount has succeeded. sock_alloc takes the superblock for its inodes from here,
// and sock_alloc_file the mount for its files.
vfsmount *sock_mnt;

// A socket's link text under /proc/<pid>/fd.
char *sockfs_dname(dentry *d, char *buf, int buflen)
{
    return dynamic_dname(buf, buflen, "socket:[%lu]", d->d_inode->i_ino);
}

// Link names are built when asked for, so the text comes from the inode number and not from a
// stored path.
const dentry_ops_table sockfs_dentry_operations = {
    .dname = sockfs_dname,
};

int sockfs_init_fs_context(fs_context *fc)
{
    pseudo_fs_context *ctx = init_pseudo(fc, 0x534F434B);
    if (!ctx)
        return -ENOMEM;
    ctx->dops = &sockfs_dentry_operations;
    return 0;
}
fs_type_record sock_fs_type = {
    .name = "sockfs",
    .fs_flags = 0,
    .init_fs_context = sockfs_init_fs_context,
    .parameters = nullptr,
    .mount = nullptr,
    .kill_sb = kill_anon_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
    .lock_keys = nullptr,
};

// Can be called repeatedly: once sock_mnt is set it returns 0 at once. Both sock_init and
// sock_alloc call it, so a socket created before the initcall has run still finds a mount.
int sockfs_mount()
{
    if (sock_mnt)
        return 0;
    int err = register_filesystem(&sock_fs_type);
    if (err)
        return err;
    vfsmount *m = kern_mount(&sock_fs_type);
    if (IS_ERR(m))
        return (int)PTR_ERR(m);
    // Published only after kern_mount succeeded, so an error pointer never lands in sock_mnt.
    sock_mnt = m;
    return 0;
}

// ---- socket files ----

ssize_t_k sock_read_iter(kiocb *iocb, iov_iter *to)
{
    // private_data is the socket that sock_alloc_file stored. The file operations below all find
    // their socket this way.
    socket *sock = (socket *)iocb->ki_filp->private_data;
    // An empty read returns here without reaching the protocol, whose receive could otherwise wait
    // for data or consume a message. sock_write_iter has no such shortcut, so an empty write does
    // reach sendmsg.
    if (!to->count)
        return 0;
    msghdr_k msg = {};
    // The protocol works on a copy of the iterator inside msg. It is copied back after the call so
    // that the caller sees how far the transfer advanced.
    msg.msg_iter = *to;
    int flags = (iocb->ki_filp->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    int r = sock_recvmsg(sock, &msg, flags);
    *to = msg.msg_iter;
    return r;
}

ssize_t_k sock_write_iter(kiocb *iocb, iov_iter *from)
{
    socket *sock = (socket *)iocb->ki_filp->private_data;
    msghdr_k msg = {};
    msg.msg_iter = *from;
    if (iocb->ki_filp->f_flags & O_NONBLOCK)
        msg.msg_flags = MSG_DONTWAIT;
    int r = sock_sendmsg(sock, &msg);
    *from = msg.msg_iter;
    return r;
}

unsigned int sock_poll(file *f, poll_table_struct *wait)
{
    // A family without a poll handler reports no events at all.
    socket *sock = (socket *)f->private_data;
    if (!sock->ops->poll)
        return 0;
    return sock->ops->poll(f, sock, wait);
}

// Runs as the file's release operation, so the last fput of a socket file is what ends the socket.
// private_data is cleared first, and a file that no longer carries a socket is skipped.
int sock_close(inode *ino, file *f)
{
    socket *sock = (socket *)f->private_data;
    if (sock) {
        f->private_data = nullptr;
        release_socket(sock, true);
    }
    return 0;
}

void sock_show_fdinfo(seq_file *m, file *f)
{
    socket *sock = (socket *)f->private_data;
    if (sock->ops->show_fdinfo)
        sock->ops->show_fdinfo(m, sock);
}

// Hook for device requests, null until sock_set_dev_ioctl stores one. It is stored with release
// and loaded with acquire, so whoever sees the pointer also sees what was written before it was
// set.
long (*sock_dev_ioctl)(net *n, unsigned int cmd, void *arg);

long sock_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    socket *sock = (socket *)f->private_data;
    // A missing family handler counts the same as one that does not know the command: both give
    // -ENOIOCTLCMD and so reach the device hook. Any other result, errors included, is final.
    long err = sock->ops->ioctl ? sock->ops->ioctl(sock, cmd, arg) : -ENOIOCTLCMD;
    // What the family does not know may be a device request.
    long (*dev_ioctl)(net *, unsigned int, void *) = __atomic_load_n(&sock_dev_ioctl, __ATOMIC_ACQUIRE);
    // A socket with no protocol side has no name space of its own, so its request is made in the
    // initial one.
    if (err == -ENOIOCTLCMD && dev_ioctl)
        err = dev_ioctl(sock->sk ? sock->sk->sk_net : &init_net, cmd, (void *)arg);
    return err;
}

int sock_mmap(file *f, vm_area_struct *vma)
{
    socket *sock = (socket *)f->private_data;
    return sock->ops->mmap ? sock->ops->mmap(f, sock, vma) : -ENODEV;
}

// The address of this table is also the mark of a socket file: sock_from_file compares f_op with
// it. A socket file given another table would no longer be recognised.
const file_ops_table socket_file_ops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read_iter = sock_read_iter,
    .write_iter = sock_write_iter,
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .release = sock_close,
    .show_fdinfo = sock_show_fdinfo,
};

} // namespace

void sock_set_dev_ioctl(long (*fn)(net *n, unsigned int cmd, void *arg))
{
    __atomic_store_n(&sock_dev_ioctl, fn, __ATOMIC_RELEASE);
}

int sockets_in_use() { return __atomic_load_n(&sockets_used, __ATOMIC_RELAXED); }

// Valid only for a socket that came from sock_alloc, because it relies on the enclosing
// socket_alloc.
inode *SOCK_INODE(socket *sock) { return ((socket_alloc *)sock)->ino; }

// Claims the slot for ops->family. The table keeps the pointer itself, so the record must stay
// valid for as long as it is registered. A family number outside the table gives -ENOBUFS, and a
// taken slot gives -EEXIST and keeps its first owner.
int sock_register(const proto_family_record *ops)
{
    if (ops->family < 0 || ops->family >= AF_MAX)
        return -ENOBUFS;
    spin_guard g(&net_family_lock);
    if (net_families[ops->family])
        return -EEXIST;
    // The release store pairs with the acquire load in __sock_create, so a creator that sees the
    // pointer also sees the filled-in record.
    __atomic_store_n(&net_families[ops->family], ops, __ATOMIC_RELEASE);
    printk(KERN_INFO "NET: Registered %s protocol family\n", ops->family == AF_UNIX      ? "PF_UNIX/PF_LOCAL"
                                                             : ops->family == AF_NETLINK ? "PF_NETLINK"
                                                                                          : "unknown");
    return 0;
}

// Empties the slot without looking at who registered it. A number outside the table is ignored.
void sock_unregister(int family)
{
    if (family < 0 || family >= AF_MAX)
        return;
    spin_lock(&net_family_lock);
    __atomic_store_n(&net_families[family], nullptr, __ATOMIC_RELEASE);
    spin_unlock(&net_family_lock);
    synchronize_rcu();
}

// Makes a bare socket: zeroed, unconnected, with an inode but no ops, no protocol side and no
// file. The caller must fill in ops before anything is sent or received through it. Null covers
// every failure, and each caller picks its own error code for that.
socket *sock_alloc()
{
    if (sockfs_mount())
        return nullptr;
    socket_alloc *sa = (socket_alloc *)kzalloc(sizeof *sa, GFP_KERNEL);
    if (!sa)
        return nullptr;
    inode *ino = new_inode(sock_mnt->mnt_sb);
    if (!ino) {
        kfree(sa);
        return nullptr;
    }
    // This number is what appears between the brackets of "socket:[N]" in the link text.
    ino->i_ino = get_next_ino();
    ino->i_mode = S_IFSOCK | 0777;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_private = sa;
    sa->ino = ino;
    init_waitqueue_head(&sa->sock.wq.wait);
    sa->sock.state = SS_UNCONNECTED;
    // Counted only once nothing more can fail, so the early returns above have nothing to take
    // back.
    __atomic_add_fetch(&sockets_used, 1, __ATOMIC_RELAXED);
    return &sa->sock;
}

namespace {
// A socket with a file leaves its inode to the file's dentry.
void release_socket(socket *sock, bool had_file)
{
    // ops is null for a socket that never got a family, or whose creator cleared it after a
    // failure, and then the protocol is not called. Otherwise the protocol lets go first, while
    // the socket and its inode still exist, and the pointers are cleared afterwards.
    if (sock->ops) {
        sock->ops->release(sock);
        sock->sk = nullptr;
        sock->ops = nullptr;
    }
    socket_alloc *sa = (socket_alloc *)sock;
    __atomic_sub_fetch(&sockets_used, 1, __ATOMIC_RELAXED);
    // Without a file this socket holds the inode reference and drops it here. With a file the
    // inode lives on until the dentry goes, so only its back pointer is cut, because the record it
    // points to is about to be freed.
    if (!had_file)
        iput(sa->ino);
    else
        sa->ino->i_private = nullptr;
    kfree_rcu(sa, rcu);
}
} // namespace

// Whether a file exists decides who drops the inode. sock_close passes true directly, as it is
// called by the file itself.
void sock_release(socket *sock) { release_socket(sock, sock->file != nullptr); }

// Takes over the socket. On success the file owns it, and the last fput releases it; on failure it
// has already been released here. Callers must therefore not release it again after an error
// pointer. Of flags only O_NONBLOCK is used; close-on-exec belongs to the descriptor and is dealt
// with by the callers.
file *sock_alloc_file(socket *sock, int flags, const char *dname)
{
    char name[32];
    snprintf(name, sizeof name, "socket:[%lu]", SOCK_INODE(sock)->i_ino);
    file *f = alloc_file_pseudo(SOCK_INODE(sock), sock_mnt, dname ? dname : name,
                                O_RDWR | (flags & O_NONBLOCK), &socket_file_ops);
    if (IS_ERR(f)) {
        sock_release(sock);
        return f;
    }
    // Marks the file as having no position, in line with the no_llseek entry in its operations.
    f->f_mode |= FMODE_STREAM;
    // The link goes both ways: sockfd_put needs sock->file, while the file operations need
    // private_data.
    sock->file = f;
    f->private_data = sock;
    return f;
}

// Takes no reference. The result is valid only while the caller keeps the file alive, and null
// means that the file is not a socket.
socket *sock_from_file(file *f)
{
    if (f->f_op == &socket_file_ops)
        return (socket *)f->private_data;
    return nullptr;
}

// On success the caller holds a file reference and must end with sockfd_put on every path. On
// null, *err is set and nothing is held. An unused or negative descriptor gives -EBADF, a file of
// another kind gives -ENOTSOCK.
socket *sockfd_lookup(int fd, int *err)
{
    file *f = fd < 0 ? nullptr : fget((unsigned int)fd);
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    socket *sock = sock_from_file(f);
    if (!sock) {
        *err = -ENOTSOCK;
        fput(f);
    }
    return sock;
}

namespace {
// Undoes sockfd_lookup. If another thread closed the descriptor meanwhile, this may be the last
// reference and so release the socket, which must not be touched afterwards.
void sockfd_put(socket *sock) { fput(sock->file); }
bool obsolete_logged;
} // namespace

int __sock_create(net *n, int family, int type, int protocol, socket **res, int kern)
{
    // A family outside the table (negative ones too) is not supported.
    if (family < 0 || family >= AF_MAX)
        return -EAFNOSUPPORT;
    if (type < 0 || type >= SOCK_MAX)
        return -EINVAL;
    // This old combination is served by the packet family instead. The atomic exchange lets only
    // the first caller print the notice, even when several arrive together.
    if (family == AF_INET && type == SOCK_PACKET) {
        if (!__atomic_exchange_n(&obsolete_logged, true, __ATOMIC_RELAXED))
            printk(KERN_INFO "%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        family = AF_PACKET;
    }
    socket *sock = sock_alloc();
    if (!sock) {
        printk(KERN_WARNING "socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = (short)type;
    rcu_read_lock();
    const proto_family_record *pf = __atomic_load_n(&net_families[family], __ATOMIC_ACQUIRE);
    rcu_read_unlock();
    if (!pf) {
        sock_release(sock);
        return -EAFNOSUPPORT;
    }
    // The family's create is expected to set sock->ops and usually sock->sk. The kern flag is
    // passed on to it.
    int err = pf->create(n, sock, protocol, kern);
    if (err < 0) {
        // With ops cleared, sock_release skips the protocol's release. A create that fails must
        // therefore undo its own work, and only the bare socket is freed here.
        sock->ops = nullptr;
        sock_release(sock);
        return err;
    }
    // A user's socket keeps its name space; the kernel's own must not.
    if (!kern && sock->sk) {
        sock->sk->sk_net_refcnt = true;
        get_net(n);
    }
    *res = sock;
    return 0;
}

int sock_create(int family, int type, int protocol, socket **res)
{
    return __sock_create(current_net(), family, type, protocol, res, 0);
}
int sock_create_kern(net *n, int family, int type, int protocol, socket **res)
{
    return __sock_create(n, family, type, protocol, res, 1);
}
// Gives a socket of the wanted type without asking any family: family and protocol are not looked
// at, and ops stays null for the caller to set.
int sock_create_lite(int family, int type, int protocol, socket **res)
{
    socket *sock = sock_alloc();
    if (!sock)
        return -ENOMEM;
    sock->type = (short)type;
    *res = sock;
    return 0;
}

int sock_sendmsg(socket *sock, msghdr_k *m)
{
    // The length handed to the protocol is what remains in the iterator. ops is used unchecked, so
    // the socket must have been given its family first.
    return sock->ops->sendmsg(sock, m, m->msg_iter.count);
}

int sock_recvmsg(socket *sock, msghdr_k *m, int flags)
{
    return sock->ops->recvmsg(sock, m, m->msg_iter.count, flags);
}

void sock_wake_async(socket_wq *wq, int how, int band) {}

// ---------------------------------------------------------------------------
// System calls.

namespace {

// Size of the kernel-side address buffers in the calls below, and the longest address accepted
// from a user.
constexpr int kSockaddrMax = 128;

// A length of 0 succeeds and leaves kaddr untouched, so the buffer means something only together
// with its length. The range check must come before the copy because the callers' buffers hold
// kSockaddrMax bytes.
int move_addr_to_kernel(const void __user *uaddr, int ulen, void *kaddr)
{
    if (ulen < 0 || ulen > kSockaddrMax)
        return -EINVAL;
    if (ulen == 0)
        return 0;
    if (copy_from_user(kaddr, uaddr, (unsigned long)ulen))
        return -EFAULT;
    return 0;
}

// Writes the address and its length back; the length the caller gave
// bounds the copy, the true length is reported.
int move_addr_to_user(const void *kaddr, int klen, void __user *uaddr, int __user *ulen)
{
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    // With a 110-byte address and room for 16, 16 bytes are copied and 110 is reported, from which
    // the caller can tell that the address was cut. With room for 128, only the 110 real bytes are
    // copied.
    if (len > klen)
        len = klen;
    if (len && copy_to_user(uaddr, kaddr, (unsigned long)len))
        return -EFAULT;
    return put_user(klen, ulen) ? -EFAULT : 0;
}

// Turns a created socket into an installed descriptor and consumes the socket either way: every
// failure path has released it by the time the error is returned.
int sock_map_fd(socket *sock, int flags)
{
    // The number is reserved before the file is made, since a reservation can still be given back.
    // Installing comes last because other threads can use the descriptor from then on.
    int fd = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
    if (fd < 0) {
        sock_release(sock);
        return fd;
    }
    file *f = sock_alloc_file(sock, flags, nullptr);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned int)fd);
        return (int)PTR_ERR(f);
    }
    fd_install((unsigned int)fd, f);
    return fd;
}

// Splits the extra bits off the type argument. SOCK_STREAM | SOCK_CLOEXEC leaves SOCK_CLOEXEC in
// *flags, while a bit that is neither type nor one of the two flags gives -EINVAL. type itself is
// not changed, so callers mask it themselves.
int check_type_flags(int type, int *flags)
{
    *flags = type & ~SOCK_TYPE_MASK;
    if (*flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    return 0;
}

} // namespace

extern "C" {

long sys_socket(long family, long type, long protocol, long, long, long)
{
    int flags;
    if (check_type_flags((int)type, &flags))
        return -EINVAL;
    socket *sock;
    int err = sock_create((int)family, (int)type & SOCK_TYPE_MASK, (int)protocol, &sock);
    if (err < 0)
        return err;
    // The SOCK_ flags are used directly as O_ flags here, which relies on both pairs having equal
    // values. The same holds in sys_socketpair and sys_accept4.
    return sock_map_fd(sock, flags & (O_CLOEXEC | O_NONBLOCK));
}

long sys_socketpair(long family, long type, long protocol, long usockvec, long, long)
{
    int flags;
    if (check_type_flags((int)type, &flags))
        return -EINVAL;
    type &= SOCK_TYPE_MASK;
    // Both numbers are reserved before any socket exists, so every later failure can share out_fds
    // to give them back. What happens to the sockets differs by stage and is settled before each
    // jump.
    int fd1 = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
    if (fd1 < 0)
        return fd1;
    int fd2 = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
    if (fd2 < 0) {
        put_unused_fd((unsigned int)fd1);
        return fd2;
    }
    int fds[2] = {fd1, fd2};
    socket *s1, *s2;
    int err = sock_create((int)family, (int)type, (int)protocol, &s1);
    if (err < 0)
        goto out_fds;
    err = sock_create((int)family, (int)type, (int)protocol, &s2);
    if (err < 0) {
        sock_release(s1);
        goto out_fds;
    }
    // Joins the two sockets while neither has a file, so on failure both can be released directly.
    err = s1->ops->socketpair ? s1->ops->socketpair(s1, s2) : -EOPNOTSUPP;
    if (err < 0) {
        sock_release(s2);
        sock_release(s1);
        goto out_fds;
    }
    {
        file *f1 = sock_alloc_file(s1, flags & O_NONBLOCK, nullptr);
        if (IS_ERR(f1)) {
            // sock_alloc_file has already released s1, which leaves only s2 to release.
            sock_release(s2);
            err = (int)PTR_ERR(f1);
            goto out_fds;
        }
        file *f2 = sock_alloc_file(s2, flags & O_NONBLOCK, nullptr);
        if (IS_ERR(f2)) {
            // s2 is gone through the failed sock_alloc_file, and s1 now belongs to f1, so dropping
            // the file releases it.
            fput(f1);
            err = (int)PTR_ERR(f2);
            goto out_fds;
        }
        // The numbers are written out before they are installed. A fault can then still be undone
        // by dropping both files, which would not be possible once other threads could see the
        // descriptors.
        if (copy_to_user((void *)usockvec, fds, sizeof fds)) {
            fput(f1);
            fput(f2);
            err = -EFAULT;
            goto out_fds;
        }
        fd_install((unsigned int)fd1, f1);
        fd_install((unsigned int)fd2, f2);
        return 0;
    }
out_fds:
    put_unused_fd((unsigned int)fd1);
    put_unused_fd((unsigned int)fd2);
    return err;
}

long sys_bind(long fd, long umyaddr, long addrlen, long, long, long)
{
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    char addr[kSockaddrMax];
    err = move_addr_to_kernel((const void *)umyaddr, (int)addrlen, addr);
    if (!err)
        err = sock->ops->bind ? sock->ops->bind(sock, addr, (int)addrlen) : -EOPNOTSUPP;
    sockfd_put(sock);
    return err;
}

long sys_listen(long fd, long backlog, long, long, long, long)
{
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    // The limit of the socket's name space (the kernel-wide value is the
    // initial one's).
    net *n = sock->sk ? sock->sk->sk_net : nullptr;
    // Read once into a local, so the comparison and the clamp below use the same limit even if it
    // is changed meanwhile.
    unsigned int somaxconn = (unsigned int)(n && n != &init_net
                                                ? __atomic_load_n(&n->core.sysctl_somaxconn, __ATOMIC_RELAXED)
                                                : __atomic_load_n(&sysctl_somaxconn, __ATOMIC_RELAXED));
    // Compared unsigned: a negative backlog is the maximum.
    if ((unsigned int)backlog > somaxconn)
        backlog = (long)somaxconn;
    err = sock->ops->listen ? sock->ops->listen(sock, (int)backlog) : -EOPNOTSUPP;
    sockfd_put(sock);
    return err;
}

long sys_accept4(long fd, long upeer_sockaddr, long upeer_addrlen, long flags, long, long)
{
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    // The new socket, its descriptor number and its file are all prepared before accept is called.
    // Running out of any of them thus fails without taking a connection off the listener.
    socket *newsock = sock_alloc();
    if (!newsock) {
        sockfd_put(sock);
        return -ENFILE;
    }
    // No family create runs for an accepted socket. It borrows type and ops from the listener, and
    // the protocol's accept is left to supply the protocol side.
    newsock->type = sock->type;
    newsock->ops = sock->ops;
    int newfd = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
    if (newfd < 0) {
        // No protocol side is attached yet, so ops is cleared to keep sock_release from calling
        // the protocol.
        newsock->ops = nullptr;
        sock_release(newsock);
        sockfd_put(sock);
        return newfd;
    }
    file *nf = sock_alloc_file(newsock, (int)flags & O_NONBLOCK, nullptr);
    if (IS_ERR(nf)) {
        put_unused_fd((unsigned int)newfd);
        sockfd_put(sock);
        return PTR_ERR(nf);
    }
    // The listener's file flags are merged with those of the call, so a non-blocking listener
    // makes the accept non-blocking. The new file takes O_NONBLOCK from the call's flags alone and
    // does not inherit it from the listener.
    err = sock->ops->accept ? sock->ops->accept(sock, newsock, (int)(sock->file->f_flags | flags), false)
                            : -EOPNOTSUPP;
    if (err < 0)
        goto out_fd;
    // The accepted socket holds its listener's name space as the listener
    // does, so that the name space outlives neither of them.
    if (newsock->sk && sock->sk && sock->sk->sk_net_refcnt && !newsock->sk->sk_net_refcnt) {
        newsock->sk->sk_net_refcnt = true;
        get_net(newsock->sk->sk_net);
    }
    // The peer's address is optional. If it cannot be fetched or written, the connection already
    // accepted is dropped with the new file, and the caller gets the error instead of a
    // descriptor.
    if (upeer_sockaddr) {
        char addr[kSockaddrMax];
        int len = newsock->ops->getname(newsock, addr, 2);
        if (len < 0) {
            err = -ECONNABORTED;
            goto out_fd;
        }
        err = move_addr_to_user(addr, len, (void *)upeer_sockaddr, (int *)upeer_addrlen);
        if (err < 0)
            goto out_fd;
    }
    fd_install((unsigned int)newfd, nf);
    sockfd_put(sock);
    return newfd;
out_fd:
    // The new socket had no protocol side if accept failed early.
    fput(nf);
    put_unused_fd((unsigned int)newfd);
    sockfd_put(sock);
    return err;
}

long sys_accept(long fd, long upeer_sockaddr, long upeer_addrlen, long, long, long)
{
    return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0, 0, 0);
}

long sys_connect(long fd, long uservaddr, long addrlen, long, long, long)
{
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    char addr[kSockaddrMax];
    err = move_addr_to_kernel((const void *)uservaddr, (int)addrlen, addr);
    if (!err)
        err = sock->ops->connect ? sock->ops->connect(sock, addr, (int)addrlen, (int)sock->file->f_flags)
                                 : -EOPNOTSUPP;
    sockfd_put(sock);
    return err;
}

// Shared by both name calls; peer is 0 for the socket's own address and 1 for the other end. A
// negative getname result is the error, otherwise it is the address length.
static long getname_common(long fd, long usockaddr, long usockaddr_len, int peer)
{
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    char addr[kSockaddrMax];
    int len = sock->ops->getname(sock, addr, peer);
    if (len < 0)
        err = len;
    else
        err = move_addr_to_user(addr, len, (void *)usockaddr, (int *)usockaddr_len);
    sockfd_put(sock);
    return err;
}

long sys_getsockname(long fd, long a, long l, long, long, long) { return getname_common(fd, a, l, 0); }
long sys_getpeername(long fd, long a, long l, long, long, long) { return getname_common(fd, a, l, 1); }

long sys_setsockopt(long fd, long level, long optname, long optval, long optlen, long)
{
    // Checked before optlen is narrowed to unsigned, where a negative value would turn into a huge
    // length.
    if (optlen < 0)
        return -EINVAL;
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    err = sock_setsockopt(sock, (int)level, (int)optname, (const void *)optval, (unsigned int)optlen);
    sockfd_put(sock);
    return err;
}

long sys_getsockopt(long fd, long level, long optname, long optval, long optlen, long)
{
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    err = sock_getsockopt(sock, (int)level, (int)optname, (void *)optval, (int *)optlen);
    sockfd_put(sock);
    return err;
}

long sys_shutdown(long fd, long how, long, long, long, long)
{
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    err = sock->ops->shutdown ? sock->ops->shutdown(sock, (int)how) : -EOPNOTSUPP;
    sockfd_put(sock);
    return err;
}

} // extern "C"

// Options at SOL_SOCKET are handled generically, while any other level belongs to the protocol,
// with -ENOPROTOOPT if it has no handler. The protocol's handler gets the user pointer as it is
// and does its own copying.
int sock_setsockopt(socket *sock, int level, int optname, const void *uval, unsigned int optlen)
{
    if (level != SOL_SOCKET) {
        if (sock->ops->setsockopt)
            return sock->ops->setsockopt(sock, level, optname, uval, optlen);
        return -ENOPROTOOPT;
    }
    char buf[16] = {};
    // At most 16 bytes are copied, but the value function is told the caller's full length. With
    // optlen 4, four bytes are filled and the rest stay zero; with optlen 20, sixteen are filled
    // and 20 is passed on. The value function must not read past the 16 bytes.
    unsigned int n = optlen < sizeof buf ? optlen : (unsigned int)sizeof buf;
    if (n && copy_from_user(buf, uval, n))
        return -EFAULT;
    return sock_setsockopt_value(sock->sk, optname, buf, optlen, capable(CAP_NET_ADMIN));
}

int sock_getsockopt(socket *sock, int level, int optname, void *uval, int *ulen)
{
    if (level != SOL_SOCKET) {
        if (sock->ops->getsockopt)
            return sock->ops->getsockopt(sock, level, optname, uval, ulen);
        return -ENOPROTOOPT;
    }
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    char buf[16];
    // Goes in as the room the caller offers and comes back as the number of bytes to copy out.
    // sock_getsockopt_value must keep it within the 16 bytes of buf and within what it filled.
    unsigned int l = (unsigned int)len;
    int err = sock_getsockopt_value(sock->sk, optname, buf, &l);
    if (err)
        return err;
    if (copy_to_user(uval, buf, l))
        return -EFAULT;
    return put_user((int)l, ulen) ? -EFAULT : 0;
}

// ---------------------------------------------------------------------------
// The message calls.

namespace {

// Working state for one message. msg points into addr, and iov may point into fast, so the struct
// must not be copied or moved once filled. iov can also be an allocated array, for messages with
// more segments than fast holds.
struct msg_state {
    msghdr_k msg;
    user_iovec fast[8];
    user_iovec *iov;
    char addr[kSockaddrMax];
    void *kcontrol;
    user_msghdr umsg;
};

// Frees what the struct owns, not the struct itself. fast is part of the struct and must not go to
// kfree, hence the comparison.
void msg_state_free(msg_state *s)
{
    if (s->iov && s->iov != s->fast)
        kfree(s->iov);
    kfree(s->kcontrol);
    s->iov = nullptr;
    s->kcontrol = nullptr;
}

// Copies the user's message header in: the iovec, the name (send: its
// bytes; receive: only room), and on send the control buffer.
int copy_msghdr_in(msg_state *s, const user_msghdr __user *umsg, bool send)
{
    *s = {};
    // The whole state was cleared just above, so msg_state_free works after any of the error
    // returns below: pointers not yet set are null. This function frees nothing itself and leaves
    // that to the caller.
    if (copy_from_user(&s->umsg, umsg, sizeof s->umsg))
        return -EFAULT;
    msghdr_k *m = &s->msg;
    if (s->umsg.msg_name && send) {
        if (s->umsg.msg_namelen < 0 || s->umsg.msg_namelen > kSockaddrMax)
            return -EINVAL;
        int err = move_addr_to_kernel((void *)(unsigned long)s->umsg.msg_name, s->umsg.msg_namelen, s->addr);
        if (err)
            return err;
        m->msg_name = s->addr;
        m->msg_namelen = s->umsg.msg_namelen;
    } else if (s->umsg.msg_name) {
        if (s->umsg.msg_namelen < 0)
            return -EINVAL;
        // The protocol fills in the length on receive, so it starts at 0. The room the caller
        // offered stays in umsg and limits the copy back in recvmsg_one.
        m->msg_name = s->addr;
        m->msg_namelen = 0;
    }
    ssize_t_k total = import_iovec((void *)(unsigned long)s->umsg.msg_iov, s->umsg.msg_iovlen, s->fast, 8, &s->iov);
    if (total < 0)
        return (int)total;
    // ITER_SOURCE means that data is read from the user's segments, ITER_DEST that it is written
    // to them.
    iov_iter_init(&m->msg_iter, send ? ITER_SOURCE : ITER_DEST, s->iov, s->umsg.msg_iovlen, (size_t)total);
    if (send) {
        // A length of 0 means no control data. Otherwise it must hold at least one cmsghdr and
        // stay within sysctl_optmem_max, and these checks come before the allocation so that a
        // user cannot ask for an arbitrary amount of kernel memory.
        size_t clen = s->umsg.msg_controllen;
        if (clen > 0x7fffffffu)
            return -ENOBUFS;
        if (clen) {
            if (clen < sizeof(cmsghdr))
                return -EINVAL;
            if (clen > (size_t)sysctl_optmem_max)
                return -ENOBUFS;
            s->kcontrol = kmalloc(clen, GFP_KERNEL);
            if (!s->kcontrol)
                return -ENOBUFS;
            if (copy_from_user(s->kcontrol, (void *)(unsigned long)s->umsg.msg_control, clen))
                return -EFAULT;
            m->msg_control = s->kcontrol;
            m->msg_controllen = clen;
        }
    } else {
        // On receive the control buffer is not copied in. The protocol gets the user's own
        // address, and the flag tells it that this is a user pointer to be written with user
        // copies.
        m->msg_control = (void *)(unsigned long)s->umsg.msg_control;
        m->msg_controllen = s->umsg.msg_controllen;
        m->msg_control_is_user = true;
    }
    return 0;
}

long sendmsg_one(socket *sock, const user_msghdr __user *umsg, unsigned int flags, unsigned int allowed)
{
    msg_state *s = (msg_state *)kmalloc(sizeof *s, GFP_KERNEL);
    if (!s)
        return -ENOMEM;
    int err = copy_msghdr_in(s, umsg, true);
    if (!err) {
        // The flags come from the call's argument; the msg_flags field in the user's header is
        // ignored on send. Both callers allow everything but MSG_CMSG_CLOEXEC.
        s->msg.msg_flags = flags & allowed;
        if (sock->file->f_flags & O_NONBLOCK)
            s->msg.msg_flags |= MSG_DONTWAIT;
        err = sock_sendmsg(sock, &s->msg);
    }
    msg_state_free(s);
    kfree(s);
    return err;
}

long recvmsg_one(socket *sock, user_msghdr __user *umsg, unsigned int flags)
{
    msg_state *s = (msg_state *)kmalloc(sizeof *s, GFP_KERNEL);
    if (!s)
        return -ENOMEM;
    int err = copy_msghdr_in(s, umsg, false);
    if (err) {
        msg_state_free(s);
        kfree(s);
        return err;
    }
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    // msg_flags doubles as the field in which the protocol reports results, so only these two
    // request bits are put in beforehand, and they are masked out again before the field goes to
    // the user. The full request travels in the flags argument.
    s->msg.msg_flags = flags & (MSG_CMSG_CLOEXEC | MSG_ERRQUEUE);
    // The protocol moves msg_control forward as it writes control messages, so the start is kept
    // to work out how much was used.
    unsigned long ctl_start = s->umsg.msg_control;
    int len = sock_recvmsg(sock, &s->msg, (int)flags);
    err = len;
    if (len >= 0) {
        // The flags, the name's length and the used control length go back.
        u32 oflags = s->msg.msg_flags & ~(MSG_CMSG_CLOEXEC | MSG_ERRQUEUE);
        // For example, a buffer at 0x1000 whose pointer ends at 0x1018 had 24 bytes used.
        u32 used = (u32)((unsigned long)s->msg.msg_control - ctl_start);
        if (!s->umsg.msg_control)
            used = 0;
        if (s->umsg.msg_name && s->msg.msg_namelen) {
            // Only what fits is copied, while the full length is reported below: room for 16 and a
            // 110-byte name give 16 bytes and a length of 110.
            int ulen = s->umsg.msg_namelen < s->msg.msg_namelen ? s->umsg.msg_namelen : s->msg.msg_namelen;
            if (copy_to_user((void *)(unsigned long)s->umsg.msg_name, s->addr, (unsigned long)ulen))
                err = -EFAULT;
        }
        s32 nl = s->umsg.msg_name ? s->msg.msg_namelen : 0;
        // The message has already been received here, so a fault replaces its byte count with
        // -EFAULT but does not put it back in the queue.
        if (put_user(oflags, &umsg->msg_flags) || put_user(nl, &umsg->msg_namelen) ||
            put_user(used, &umsg->msg_controllen))
            err = -EFAULT;
    }
    msg_state_free(s);
    kfree(s);
    return err;
}

} // namespace

extern "C" {

long sys_sendmsg(long fd, long umsg, long flags, long, long, long)
{
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    // The mask allows every flag except MSG_CMSG_CLOEXEC, which only has a meaning on receive.
    long r = sendmsg_one(sock, (const user_msghdr *)umsg, (unsigned int)flags, ~0u & ~(unsigned)MSG_CMSG_CLOEXEC);
    sockfd_put(sock);
    return r;
}

long sys_sendmmsg(long fd, long mmsg, long vlen, long flags, long, long)
{
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    unsigned int n = (unsigned int)vlen;
    // A longer vector is cut to this many entries without an error. The return value tells the
    // caller how many were sent.
    if (n > UIO_MAXIOV)
        n = UIO_MAXIOV;
    user_mmsghdr *entry = (user_mmsghdr *)mmsg;
    unsigned int sent = 0;
    long r = 0;
    for (; sent < n; sent++, entry++) {
        unsigned int f = (unsigned int)flags;
        // Tells the protocol that more messages follow. With three entries the first two carry
        // MSG_BATCH and the last does not.
        if (sent + 1 < n)
            f |= MSG_BATCH;
        r = sendmsg_one(sock, &entry->msg_hdr, f, ~0u & ~(unsigned)MSG_CMSG_CLOEXEC);
        if (r < 0)
            break;
        if (put_user((u32)r, &entry->msg_len)) {
            r = -EFAULT;
            break;
        }
    }
    sockfd_put(sock);
    // Once at least one message has gone out, the count is returned and the error that stopped the
    // loop is dropped. The error itself is seen only when the first entry fails.
    return sent ? (long)sent : r;
}

long sys_sendto(long fd, long buff, long len, long flags, long addr, long addrlen)
{
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    // A single segment on the stack is enough here, since the iterator that points to it is not
    // used after sock_sendmsg returns.
    user_iovec iov = {(void *)buff, (size_t)len};
    msghdr_k msg = {};
    iov_iter_init(&msg.msg_iter, ITER_SOURCE, &iov, 1, (size_t)len);
    char kaddr[kSockaddrMax];
    // Without an address msg_name stays null, and the protocol has to use the socket's connected
    // peer or refuse. sys_send relies on this.
    if (addr) {
        err = move_addr_to_kernel((const void *)addr, (int)addrlen, kaddr);
        if (err) {
            sockfd_put(sock);
            return err;
        }
        msg.msg_name = kaddr;
        msg.msg_namelen = (int)addrlen;
    }
    msg.msg_flags = (unsigned int)flags;
    if (sock->file->f_flags & O_NONBLOCK)
        msg.msg_flags |= MSG_DONTWAIT;
    err = sock_sendmsg(sock, &msg);
    sockfd_put(sock);
    return err;
}

long sys_send(long fd, long buff, long len, long flags, long, long) { return sys_sendto(fd, buff, len, flags, 0, 0); }

long sys_recvfrom(long fd, long ubuf, long size, long flags, long addr, long addr_len)
{
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    user_iovec iov = {(void *)ubuf, (size_t)size};
    msghdr_k msg = {};
    iov_iter_init(&msg.msg_iter, ITER_DEST, &iov, 1, (size_t)size);
    char kaddr[kSockaddrMax];
    // Only room for the sender's address is offered. msg_namelen starts at 0 and stays so if the
    // protocol has no address to give, in which case the caller's length is set to 0 further down.
    msg.msg_name = addr ? kaddr : nullptr;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    err = sock_recvmsg(sock, &msg, (int)flags);
    if (err >= 0 && addr && msg.msg_namelen) {
        int e2 = move_addr_to_user(kaddr, msg.msg_namelen, (void *)addr, (int *)addr_len);
        if (e2 < 0)
            err = e2;
    } else if (err >= 0 && addr && addr_len) {
        if (put_user(0, (int *)addr_len))
            err = -EFAULT;
    }
    sockfd_put(sock);
    return err;
}

long sys_recv(long fd, long ubuf, long size, long flags, long, long) { return sys_recvfrom(fd, ubuf, size, flags, 0, 0); }

long sys_recvmsg(long fd, long umsg, long flags, long, long, long)
{
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    long r = recvmsg_one(sock, (user_msghdr *)umsg, (unsigned int)flags);
    sockfd_put(sock);
    return r;
}

static long do_recvmmsg(long fd, long mmsg, long vlen, long flags, long timeout, bool ts64)
{
    // -1 means that no time-out was given, and the socket's own receive time-out then applies. It
    // is kept apart from 0, which is a time-out that has run out.
    long timeo_j = -1;
    s64 end_ns = 0;
    if (timeout) {
        s64 sec, nsec;
        // The two entry points differ only in the layout of the time-out: two 64-bit fields here,
        // two 32-bit ones below.
        if (ts64) {
            s64 t[2];
            if (copy_from_user(t, (void *)timeout, sizeof t))
                return -EFAULT;
            sec = t[0];
            nsec = t[1];
        } else {
            s32 t[2];
            if (copy_from_user(t, (void *)timeout, sizeof t))
                return -EFAULT;
            sec = t[0];
            nsec = t[1];
        }
        if (sec < 0 || nsec < 0 || nsec >= 1000000000)
            return -EINVAL;
        // The deadline is in nanoseconds on the jiffies clock, the same clock that is read again
        // after each message.
        end_ns = (s64)get_jiffies_64() * (1000000000 / HZ) + sec * 1000000000 + nsec;
        // Rounded up to whole ticks, so that a short time-out does not become 0. If HZ were 100, a
        // tick would be 10,000,000 ns: 1 ns gives 1 tick, and 1.5 s gives 100 + 50 = 150.
        timeo_j = (long)(sec * HZ + (nsec + (1000000000 / HZ) - 1) / (1000000000 / HZ));
    }
    int err;
    socket *sock = sockfd_lookup((int)fd, &err);
    if (!sock)
        return err;
    // An error already pending on the socket is reported before anything is received. It does not
    // block a caller who is reading the error queue.
    if (!(flags & MSG_ERRQUEUE)) {
        err = sock_error(sock->sk);
        if (err) {
            sockfd_put(sock);
            return err;
        }
    }
    unsigned int n = (unsigned int)vlen;
    user_mmsghdr *entry = (user_mmsghdr *)mmsg;
    unsigned int got = 0;
    long r = 0;
    long saved_timeo = sock->sk->sk_rcvtimeo;
    while (got < n) {
        // MSG_WAITFORONE is handled by this loop and is not passed down to the protocol.
        unsigned int f = (unsigned int)flags & ~(unsigned)MSG_WAITFORONE;
        if (timeo_j >= 0) {
            // The socket's own time-out is replaced by what is left.
            sock->sk->sk_rcvtimeo = timeo_j ? timeo_j : 1;
        }
        r = recvmsg_one(sock, &entry->msg_hdr, f);
        // Put back after each message, so that the time-out borrowed for this call does not stay
        // on the socket, whichever way the loop ends.
        if (timeo_j >= 0)
            sock->sk->sk_rcvtimeo = saved_timeo;
        if (r < 0)
            break;
        if (put_user((u32)r, &entry->msg_len)) {
            r = -EFAULT;
            break;
        }
        got++;
        entry++;
        // The first message may be waited for; from the second on the calls do not block, so the
        // batch ends when the queue is empty.
        if (flags & MSG_WAITFORONE)
            flags |= MSG_DONTWAIT;
        // The deadline is checked only after a message has arrived. The wait inside a receive is
        // bounded by sk_rcvtimeo, set above.
        if (timeo_j >= 0) {
            s64 now = (s64)get_jiffies_64() * (1000000000 / HZ);
            if (now >= end_ns)
                break;
            // Rounded down this time, so less than one whole tick left counts as expired and ends
            // the batch.
            timeo_j = (long)((end_ns - now) / (1000000000 / HZ));
            if (!timeo_j)
                break;
        }
        u32 oflags;
        // Reads back the flags that recvmsg_one has just written to the user's header; entry has
        // already moved on, hence the -1. Out-of-band data ends the batch so that the caller can
        // deal with it at once. If the read fails, the loop simply goes on.
        if (get_user(oflags, &(entry - 1)->msg_hdr.msg_flags) == 0 && (oflags & MSG_OOB))
            break;
    }
    if (got) {
        // A later error waits for the next call.
        if (r < 0 && r != -EAGAIN)
            sock->sk->sk_err = (int)-r;
        sockfd_put(sock);
        // Messages already delivered take precedence over an error. -EAGAIN is not kept for later,
        // as it only says that the queue ran dry.
        return got;
    }
    sockfd_put(sock);
    return r;
}

long sys_recvmmsg(long fd, long mmsg, long vlen, long flags, long timeout, long)
{
    return do_recvmmsg(fd, mmsg, vlen, flags, timeout, false);
}
long sys_recvmmsg_time64(long fd, long mmsg, long vlen, long flags, long timeout, long)
{
    return do_recvmmsg(fd, mmsg, vlen, flags, timeout, true);
}

} // extern "C"

// Raises SIGPIPE at the caller unless MSG_NOSIGNAL was given.
void sock_raise_sigpipe(unsigned int flags)
{
    if (!(flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE_NR, current, 0);
}

namespace {

// /proc/net/sockstat: one record.
void *sockstat_start(seq_file *m, loff_t_k *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
// There is a single record. Moving the position on makes the following start call return null,
// which ends the file.
void *sockstat_next(seq_file *m, void *v, loff_t_k *pos)
{
    ++*pos;
    return nullptr;
}
void sockstat_stop(seq_file *m, void *v) {}
// Null until a family sets it through sock_set_sockstat_show; the file then shows only the total
// line.
void (*sockstat_family_show)(seq_file *m); // the inet family's lines
int sockstat_show(seq_file *m, void *v)
{
    seq_printf(m, "sockets: used %d\n", sockets_in_use());
    if (void (*show)(seq_file *) = __atomic_load_n(&sockstat_family_show, __ATOMIC_ACQUIRE))
        show(m);
    return 0;
}
// The initialisers are positional, in the order start, stop, next, show.
const seq_operations sockstat_ops = {sockstat_start, sockstat_stop, sockstat_next, sockstat_show};

} // namespace

void sock_set_sockstat_show(void (*fn)(seq_file *m)) { __atomic_store_n(&sockstat_family_show, fn, __ATOMIC_RELEASE); }

namespace {

// Creates the statistics file and mounts the socket file system ahead of the later initcall
// levels. The result is that of the mount.
int sock_init()
{
    proc_create_seq("net/sockstat", 0444, nullptr, &sockstat_ops);
    return sockfs_mount();
}
} // namespace
core_initcall(sock_init);
