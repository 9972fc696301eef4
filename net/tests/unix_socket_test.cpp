// Local sockets through their calls on the host: pairs of each kind, the
// queue limit, names, descriptors in flight and the collector.
#include <gtest/gtest.h>

#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sock.h>

#include <kavro/cred.h>
#include <kavro/scm.h>

#include <cstring>

#include "sock_test_env.h"

#define L(x) ((long)(x))

void sock_test_setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    // A released socket is freed after a grace period.
    rcu_init();
    ASSERT_EQ(vfs_init_small(), 0);
    ASSERT_EQ(af_unix_init(), 0);
}

namespace {

class Unix : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sock_test_setup(); }
    int pair(int type, int sv[2]) { return (int)sys_socketpair(AF_UNIX, type, 0, L(sv), 0, 0); }
    long send(int fd, const void *p, size_t n, int flags = MSG_DONTWAIT)
    {
        return sys_sendto(fd, L(p), L(n), flags, 0, 0);
    }
    long recv(int fd, void *p, size_t n, int flags = MSG_DONTWAIT)
    {
        return sys_recvfrom(fd, L(p), L(n), flags, 0, 0);
    }
};

TEST_F(Unix, StreamPairCarriesBytes)
{
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    EXPECT_EQ(send(sv[0], "hello", 5), 5);
    EXPECT_EQ(send(sv[0], "world", 5), 5);
    char buf[32] = {};
    EXPECT_EQ(recv(sv[1], buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "helloworld");
    EXPECT_EQ(recv(sv[1], buf, sizeof buf), -EAGAIN);
    EXPECT_EQ(sys_close(sv[0]), 0);
    EXPECT_EQ(recv(sv[1], buf, sizeof buf), 0);
    EXPECT_EQ(sys_close(sv[1]), 0);
}

TEST_F(Unix, BlockingCallsWithDataPeeksAndShutdown)
{
    int sv[2];
    ASSERT_EQ(pair(SOCK_STREAM, sv), 0);
    EXPECT_EQ(sys_write(sv[0], L("hello"), 5), 5);
    EXPECT_EQ(sys_write(sv[0], L("world"), 5), 5);
    char buf[64] = {};
    EXPECT_EQ(sys_read(sv[1], L(buf), sizeof buf), 10);
    EXPECT_EQ(sys_write(sv[0], L("abcdef"), 6), 6);
    int off = 0;
    EXPECT_EQ(sys_setsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, L(&off), sizeof off, 0), 0);
    EXPECT_EQ(recv(sv[1], buf, 2, MSG_PEEK), 2);
    EXPECT_EQ(recv(sv[1], buf + 2, 2, MSG_PEEK), 2);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(sys_read(sv[1], L(buf), 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(sys_read(sv[1], L(buf), 10), 3);
    EXPECT_EQ(sys_shutdown(sv[0], SHUT_WR, 0, 0, 0, 0), 0);
    EXPECT_EQ(sys_read(sv[1], L(buf), 1), 0);
    sys_close(sv[0]);
    sys_close(sv[1]);
}

TEST_F(Unix, DatagramsKeepBoundariesAndTheQueueFillsAtEleven)
{
    int sv[2];
    ASSERT_EQ(pair(SOCK_DGRAM, sv), 0);
    char buf[64];
    EXPECT_EQ(send(sv[0], "one", 3), 3);
    EXPECT_EQ(send(sv[0], "three", 5), 5);
    EXPECT_EQ(recv(sv[1], buf, sizeof buf), 3);
    EXPECT_EQ(recv(sv[1], buf, 2, MSG_TRUNC | MSG_DONTWAIT), 5);
    int sent = 0;
    long last = 0;
    for (int i = 0; i < 20; i++) {
        last = send(sv[0], "d", 1);
        if (last < 0)
            break;
        sent++;
    }
    EXPECT_EQ(sent, 11);
    EXPECT_EQ(last, -EAGAIN);
    sys_close(sv[0]);
    sys_close(sv[1]);
}

TEST_F(Unix, SeqpacketEndsAfterThePeer)
{
    int sv[2];
    ASSERT_EQ(pair(SOCK_SEQPACKET, sv), 0);
    char buf[16];
    EXPECT_EQ(send(sv[0], "ab", 2), 2);
    EXPECT_EQ(send(sv[0], "cde", 3), 3);
    EXPECT_EQ(recv(sv[1], buf, sizeof buf), 2);
    EXPECT_EQ(recv(sv[1], buf, sizeof buf), 3);
    sys_close(sv[0]);
    EXPECT_EQ(recv(sv[1], buf, sizeof buf), 0);
    EXPECT_EQ(send(sv[1], "x", 1, MSG_NOSIGNAL), -EPIPE);
    sys_close(sv[1]);
}

// A peer's send wakes the receiver's queue after dropping its lock, and
// the receiver may close in between: the waker read the queue's address,
// the close orphans the protocol side and frees the socket holding the
// queue. The queue must stay valid until the waker's read-side section
// ends (under the address sanitizer a freed queue fails here), and a
// later wake-up of the orphan finds no queue.
TEST_F(Unix, QueueSeenByAWakerOutlivesTheClose)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET}) {
        int sv[2];
        ASSERT_EQ(pair(type, sv), 0);
        int err = 0;
        socket *sock = sockfd_lookup(sv[1], &err);
        ASSERT_NE(sock, nullptr) << err;
        struct sock *sk = sock->sk;
        sock_hold(sk);
        fput(sock->file);
        rcu_read_lock();
        socket_wq *wq = rcu_dereference(sk->sk_wq);
        ASSERT_NE(wq, nullptr);
        EXPECT_EQ(sys_close(sv[1]), 0);
        EXPECT_EQ(rcu_access_pointer(sk->sk_wq), nullptr) << type;
        wake_up_interruptible_all(&wq->wait);
        rcu_read_unlock();
        sk->sk_data_ready(sk);
        sk->sk_write_space(sk);
        sk->sk_state_change(sk);
        sock_put(sk);
        EXPECT_EQ(sys_close(sv[0]), 0);
    }
}

// Sends one byte with descriptors through the kernel entry (the control
// buffer is a kernel copy on the send side).
int send_rights(int fd, const int *fds, int n)
{
    int err;
    socket *sock = sockfd_lookup(fd, &err);
    if (!sock)
        return err;
    u8 control[CMSG_SPACE(sizeof(int) * 8)] = {};
    cmsghdr *h = (cmsghdr *)control;
    h->cmsg_len = (u32)CMSG_LEN(sizeof(int) * (size_t)n);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    memcpy(control + CMSG_HDRLEN, fds, sizeof(int) * (size_t)n);
    char byte = 'x';
    kvec v = {&byte, 1};
    msghdr_k msg = {};
    iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &v, 1, 1);
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)n);
    msg.msg_flags = MSG_DONTWAIT;
    int r = sock_sendmsg(sock, &msg);
    fput(sock->file);
    return r;
}

bool reads_eof(int fd)
{
    char c;
    return sys_read(fd, L(&c), 1) == 0;
}

TEST_F(Unix, CollectorFreesAnUnreachableCycleAndKeepsOneOpenElsewhere)
{
    int a[2], p[2];
    ASSERT_EQ(pair(SOCK_DGRAM, a), 0);
    ASSERT_EQ(sys_pipe2(L(p), O_NONBLOCK, 0, 0, 0, 0), 0);
    int carry[2] = {a[0], p[1]};
    ASSERT_EQ(send_rights(a[0], carry, 2), 1);
    ASSERT_EQ(send_rights(a[1], &a[1], 1), 1);
    EXPECT_EQ(unix_inflight_total(), 2u);
    sys_close(p[1]);
    int keep = (int)sys_dup(a[0]);
    sys_close(a[0]);
    sys_close(a[1]);
    unix_gc();
    EXPECT_FALSE(reads_eof(p[0])) << "a socket open elsewhere keeps the cycle";
    EXPECT_EQ(unix_inflight_total(), 2u);
    sys_close(keep);
    EXPECT_EQ(unix_inflight_total(), 2u) << "only the collector frees a cycle";
    unix_gc();
    EXPECT_TRUE(reads_eof(p[0]));
    EXPECT_EQ(unix_inflight_total(), 0u);
    EXPECT_EQ(unix_user_inflight(0), 0u);
    sys_close(p[0]);
}

TEST_F(Unix, CollectorLeavesChildrenOfReachableSockets)
{
    // a carries b (and the pipe end); a itself is reachable through c's
    // queue, whose socket stays open: nothing is collected.
    int ab[2], c[2], p[2];
    ASSERT_EQ(pair(SOCK_DGRAM, ab), 0);
    ASSERT_EQ(pair(SOCK_DGRAM, c), 0);
    ASSERT_EQ(sys_pipe2(L(p), O_NONBLOCK, 0, 0, 0, 0), 0);
    int carry[2] = {ab[1], p[1]};
    ASSERT_EQ(send_rights(ab[1], carry, 2), 1); // into ab[0]'s queue
    ASSERT_EQ(send_rights(c[0], &ab[0], 1), 1); // ab[0] into c[1]'s queue
    sys_close(p[1]);
    sys_close(ab[0]);
    sys_close(ab[1]);
    unix_gc();
    EXPECT_FALSE(reads_eof(p[0]));
    EXPECT_EQ(unix_inflight_total(), 2u);
    // Closing c frees its queue, then a and b go with theirs.
    sys_close(c[0]);
    sys_close(c[1]);
    unix_gc();
    EXPECT_TRUE(reads_eof(p[0]));
    EXPECT_EQ(unix_inflight_total(), 0u);
    sys_close(p[0]);
}

TEST_F(Unix, CollectorScansTheEmbryosOfListeners)
{
    // A listener whose only reference waits in the queue of a connection
    // it has not accepted yet: a cycle through the embryo.
    long l = sys_socket(AF_UNIX, SOCK_STREAM, 0, 0, 0, 0);
    long c = sys_socket(AF_UNIX, SOCK_STREAM, 0, 0, 0, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, "\0gc-listener", 12);
    int alen = 2 + 12;
    ASSERT_EQ(sys_bind(l, L(&a), alen, 0, 0, 0), 0);
    ASSERT_EQ(sys_listen(l, 4, 0, 0, 0, 0), 0);
    ASSERT_EQ(sys_connect(c, L(&a), alen, 0, 0, 0), 0);
    int p[2];
    ASSERT_EQ(sys_pipe2(L(p), O_NONBLOCK, 0, 0, 0, 0), 0);
    int carry[2] = {(int)l, p[1]};
    ASSERT_EQ(send_rights((int)c, carry, 2), 1); // into the embryo's queue
    sys_close(p[1]);
    sys_close(l);
    sys_close(c);
    EXPECT_EQ(unix_inflight_total(), 1u);
    EXPECT_FALSE(reads_eof(p[0]));
    unix_gc();
    EXPECT_TRUE(reads_eof(p[0]));
    EXPECT_EQ(unix_inflight_total(), 0u);
    sys_close(p[0]);
    // The name is free again.
    long again = sys_socket(AF_UNIX, SOCK_STREAM, 0, 0, 0, 0);
    EXPECT_EQ(sys_bind(again, L(&a), alen, 0, 0, 0), 0);
    sys_close(again);
}

TEST_F(Unix, DescriptorsInFlightArePerUserAndLimited)
{
    int sv[2], p[2];
    ASSERT_EQ(pair(SOCK_DGRAM, sv), 0);
    ASSERT_EQ(sys_pipe2(L(p), 0, 0, 0, 0, 0), 0);
    int three[3] = {p[0], p[1], p[0]};
    ASSERT_EQ(send_rights(sv[0], three, 3), 1);
    EXPECT_EQ(unix_user_inflight(current_uid()), 3u);
    EXPECT_EQ(unix_inflight_total(), 0u) << "pipes are not sockets";
    EXPECT_TRUE(unix_too_many_inflight(current_uid(), 2, false));
    EXPECT_FALSE(unix_too_many_inflight(current_uid(), 2, true)) << "privileged";
    EXPECT_FALSE(unix_too_many_inflight(current_uid(), 3, false));
    EXPECT_EQ(send_rights(sv[0], &sv[1], 1), 1);
    EXPECT_EQ(unix_inflight_total(), 1u);
    // A socket carried in its own queue outlives its last descriptor.
    sys_close(sv[1]);
    EXPECT_EQ(unix_user_inflight(current_uid()), 4u) << "sv[1] lives on in its own queue";
    unix_gc();
    EXPECT_EQ(unix_user_inflight(current_uid()), 0u);
    EXPECT_EQ(unix_inflight_total(), 0u);
    sys_close(sv[0]);
    sys_close(p[0]);
    sys_close(p[1]);
}

} // namespace

// The net.* settings live with the sysctl tables in the kernel.
extern "C" {
int sysctl_wmem_max = 180224;
int sysctl_rmem_max = 180224;
int sysctl_wmem_default = 180224;
int sysctl_rmem_default = 180224;
int sysctl_optmem_max = 10240;
int sysctl_max_skb_frags = 17;
int sysctl_somaxconn = 4096;
int sysctl_unix_max_dgram_qlen = 10;
}
unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = 16384;
