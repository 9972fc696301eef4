// The socket-level option rules on a socket record: buffer sizes, the
// privileged options, linger, the low-water mark, time-outs and the bound
// device.
#include <gtest/gtest.h>

#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/netdevice.h>
#include <kavro/sock.h>

#include <cstring>

// One device, "eth7" at index 7, in place of the device core.
namespace {
// These tests call the option setter and getter straight on a bare socket record, so values and
// lengths arrive as plain kernel pointers and privilege is an argument. One static device replaces
// the device lookups used when binding. The fixture gives each test a new record, but inside a
// test the settings build up, so the order of the calls matters.
net_device *fake_dev()
{
    static net_device *d = [] {
        static net_device dev;
        std::strcpy(dev.name, "eth7");
        dev.ifindex = 7;
        return &dev;
    }();
    return d;
}
} // namespace
// The whole name must match, so a longer name that merely starts with "eth7" finds nothing.
net_device *dev_get_by_name_rcu(net *, const char *name)
{
    return std::strcmp(name, "eth7") ? nullptr : fake_dev();
}
net_device *dev_get_by_index_rcu(net *, int ifindex) { return ifindex == 7 ? fake_dev() : nullptr; }

namespace {

// Holds one record without a socket attached. TearDown marks it dead before dropping the reference
// from sk_alloc, because no release call does so here.
struct SockFixture : ::testing::Test {
    sock *sk = nullptr;
    void SetUp() override
    {
        sk = sk_alloc(&init_net, AF_UNIX, GFP_KERNEL, sizeof(sock));
        sock_init_data(nullptr, sk);
        sk->sk_type = SOCK_STREAM;
    }
    void TearDown() override
    {
        sock_set_flag(sk, SOCK_DEAD);
        sock_put(sk);
    }
    // A caller can pass a smaller len to test the size check while v stays a full int.
    int set(int opt, int v, bool admin = false, unsigned int len = sizeof(int))
    {
        return sock_setsockopt_value(sk, opt, &v, len, admin);
    }
    int get(int opt)
    {
        // An unlikely start value, so a getter that succeeds without writing is noticed.
        int v = -12345;
        unsigned int len = sizeof v;
        EXPECT_EQ(sock_getsockopt_value(sk, opt, &v, &len), 0);
        return v;
    }
};

// A size is capped at 180224, doubled, then raised to a minimum of 4480 for sending or 2240 for
// receiving. So 5000 gives 10000 and 1000 gives the minimum. The value -1 counts as a huge
// unsigned number and gets the cap. The forced forms skip the 180224 cap but stop at 0x3fffffff,
// whose double still fits an int.
TEST_F(SockFixture, BufferSizes)
{
    struct Case {
        int opt, value;
        bool admin;
        int ret, want;
    };
    const Case cases[] = {
        {SO_SNDBUF, 1000, false, 0, 4480},
        {SO_SNDBUF, 100000, false, 0, 200000},
        {SO_SNDBUF, 1 << 30, false, 0, 180224 * 2},
        {SO_SNDBUF, -1, false, 0, 180224 * 2},
        {SO_RCVBUF, 1000, false, 0, 2240},
        {SO_RCVBUF, 5000, false, 0, 10000},
        {SO_SNDBUFFORCE, 1 << 30, true, 0, 0x3fffffff * 2},
        {SO_RCVBUFFORCE, 100, true, 0, 2240},
        {SO_SNDBUFFORCE, 1000, false, -EPERM, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(set(c.opt, c.value, c.admin), c.ret) << c.opt << " " << c.value;
        // A refused row has no value to compare.
        if (!c.ret) {
            int which = (c.opt == SO_SNDBUF || c.opt == SO_SNDBUFFORCE) ? SO_SNDBUF : SO_RCVBUF;
            EXPECT_EQ(get(which), c.want) << c.opt << " " << c.value;
        }
    }
    EXPECT_EQ(sk->sk_userlocks, SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK);
}

TEST_F(SockFixture, PrivilegedAndSmallValues)
{
    EXPECT_EQ(set(SO_PRIORITY, 6), 0);
    // Priorities up to 6 are open to anyone; 7 needs the privilege.
    EXPECT_EQ(set(SO_PRIORITY, 7), -EPERM);
    EXPECT_EQ(set(SO_PRIORITY, 7, true), 0);
    EXPECT_EQ(get(SO_PRIORITY), 7);
    // Turning debugging on is refused with EACCES, not EPERM, while turning it off is allowed.
    EXPECT_EQ(set(SO_DEBUG, 1), -EACCES);
    EXPECT_EQ(set(SO_DEBUG, 0), 0);
    EXPECT_EQ(set(SO_MARK, 5), -EPERM);
    EXPECT_EQ(set(SO_BUSY_POLL, -1, true), -EINVAL);
    EXPECT_EQ(set(SO_KEEPALIVE, 1, false, 3), -EINVAL) << "under 4 bytes";
    // A low-water mark of 0 would mean never waiting, so it is stored as 1; a negative one becomes
    // the largest int.
    EXPECT_EQ(set(SO_RCVLOWAT, 0), 0);
    EXPECT_EQ(get(SO_RCVLOWAT), 1);
    EXPECT_EQ(set(SO_RCVLOWAT, -5), 0);
    EXPECT_EQ(get(SO_RCVLOWAT), 0x7fffffff);
    EXPECT_EQ(set(SO_PASSCRED, 1), 0);
    EXPECT_EQ(get(SO_PASSCRED), 1);
    EXPECT_EQ(get(SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(get(SO_DOMAIN), AF_UNIX);
    EXPECT_EQ(set(9999, 1), -ENOPROTOOPT);
    // Set by hand, since a bare record has no traffic that could fail. Reading the option takes
    // the error and clears it.
    sk->sk_err = 32;
    EXPECT_EQ(get(SO_ERROR), 32);
    EXPECT_EQ(get(SO_ERROR), 0) << "taken once";
}

TEST_F(SockFixture, LingerAndTimeouts)
{
    // So many seconds are stored as the endless time-out instead of being multiplied by HZ.
    linger l = {1, 21474836};
    EXPECT_EQ(sock_setsockopt_value(sk, SO_LINGER, &l, sizeof l, false), 0);
    EXPECT_EQ(sk->sk_lingertime, (unsigned long)MAX_SCHEDULE_TIMEOUT);
    l = {1, 3};
    // Four bytes cover only the first of the two ints in linger.
    EXPECT_EQ(sock_setsockopt_value(sk, SO_LINGER, &l, 4, false), -EINVAL);
    EXPECT_EQ(sock_setsockopt_value(sk, SO_LINGER, &l, sizeof l, false), 0);
    EXPECT_EQ(sk->sk_lingertime, 3ul * HZ);
    s32 tv[2] = {1, 500000};
    EXPECT_EQ(sock_setsockopt_value(sk, SO_RCVTIMEO_OLD, tv, sizeof tv, false), 0);
    // One second and 500000 microseconds make one and a half HZ.
    EXPECT_EQ(sk->sk_rcvtimeo, (long)(HZ + HZ / 2));
    // A zero time-out means waiting without end, not returning at once.
    s64 tv64[2] = {0, 0};
    EXPECT_EQ(sock_setsockopt_value(sk, SO_SNDTIMEO_NEW, tv64, sizeof tv64, false), 0);
    EXPECT_EQ(sk->sk_sndtimeo, MAX_SCHEDULE_TIMEOUT);
    // Microseconds must stay below 1000000. The read-back below shows that the refused call kept
    // the earlier 1.5 seconds.
    tv[1] = 1000000;
    EXPECT_EQ(sock_setsockopt_value(sk, SO_RCVTIMEO_OLD, tv, sizeof tv, false), -EDOM);
    s32 back[2] = {};
    unsigned int len = sizeof back;
    EXPECT_EQ(sock_getsockopt_value(sk, SO_RCVTIMEO_OLD, back, &len), 0);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], 500000);
}

TEST_F(SockFixture, BindToDevice)
{
    // The name is passed with its length and need not end in a zero.
    auto bind_name = [&](const char *name, unsigned int len) { return sock_setsockopt_value(sk, SO_BINDTODEVICE, name, len, false); };
    auto bound_name = [&](unsigned int len, std::string *name) {
        char buf[IFNAMSIZ] = {};
        int r = sock_getsockopt_value(sk, SO_BINDTODEVICE, buf, &len);
        *name = r ? "" : std::string(buf, len);
        return r ? r : (int)len;
    };
    std::string name;
    EXPECT_EQ(bound_name(IFNAMSIZ, &name), 0); // not bound: length 0
    EXPECT_EQ(bound_name(IFNAMSIZ - 1, &name), -EINVAL);
    // The rows run in order on one socket, and index is the binding expected after the call. A
    // failed bind keeps the earlier one, which is why the ENODEV rows still expect 7.
    const struct {
        const char *what, *value;
        unsigned int len;
        int want, index;
    } cases[] = {
        {"a device", "eth7", 5, 0, 7},
        {"no such device", "eth8", 5, -ENODEV, 7},
        {"without the final zero", "eth7", 4, 0, 7},
        {"cut at 15 bytes", "eth7xxxxxxxxxxxxxxxx", 20, -ENODEV, 7},
        {"empty unbinds", "", 1, 0, 0},
        {"again", "eth7", 5, 0, 7},
        {"zero length unbinds", "eth7", 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bind_name(c.value, c.len), c.want) << c.what;
        EXPECT_EQ(get(SO_BINDTOIFINDEX), c.index) << c.what;
    }
    // The last row left the socket unbound.
    ASSERT_EQ(bind_name("eth7", 5), 0);
    // The length counts the final zero: four letters and one more.
    EXPECT_EQ(bound_name(IFNAMSIZ, &name), 5);
    EXPECT_EQ(name, std::string("eth7\0", 5));
    // By index: no check of the device, negative refused, 0 unbinds.
    EXPECT_EQ(set(SO_BINDTOIFINDEX, -1), -EINVAL);
    EXPECT_EQ(set(SO_BINDTOIFINDEX, 7, false, 2), -EINVAL);
    EXPECT_EQ(set(SO_BINDTOIFINDEX, 0), 0);
    EXPECT_EQ(get(SO_BINDTOIFINDEX), 0);
    EXPECT_EQ(set(SO_BINDTOIFINDEX, 7), 0);
    EXPECT_EQ(bound_name(IFNAMSIZ, &name), 5);
    // Choosing the device needs CAP_NET_RAW, unbinding too.
    cred user = {1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, nullptr};
    // The credentials replace those of the running task, so they must be put back before the test
    // ends, or later tests would run without privilege.
    override_creds_all(&user);
    EXPECT_EQ(bind_name("eth7", 5), -EPERM);
    EXPECT_EQ(bind_name("", 1), -EPERM);
    EXPECT_EQ(set(SO_BINDTOIFINDEX, 0), -EPERM);
    override_creds_all(nullptr);
    // None of the three refused calls changed the binding.
    EXPECT_EQ(get(SO_BINDTOIFINDEX), 7);
}

} // namespace
