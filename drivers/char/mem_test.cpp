// The memory devices through the system calls: what each reads and
// writes, their readiness under poll and select, and the log device's
// records.
#include <gtest/gtest.h>

#include <kavro/cdev.h>
#include <kavro/console.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/random.h>
#include <kavro/fs_syscalls.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>

#include <cstring>
#include <string>

// Checks the null, zero, full, kmsg and random devices by making nodes for them and calling the
// sys_ functions directly, then comparing counts, error codes and buffers. The Mem tests share one
// file system and one set of nodes, built before the first of them runs. The log, the entropy pool
// and the table of device numbers belong to the whole process, so a generator once seeded stays
// seeded for later tests. The CharDev test needs no nodes and calls the registration functions
// themselves.
extern "C" int chr_dev_init(void);

namespace {

#define L(x) ((long)(x))

// Must keep the layout that sys_poll expects: a 4-byte descriptor and two shorts, 8 bytes in all.
// It is passed as a bare long, so the compiler cannot notice a mismatch.
struct pollfd_rec {
    int fd;
    short events, revents;
};

class Mem : public ::testing::Test {
protected:
    // Runs once for the suite, not once per test. The order matters: the file system must be up
    // before /dev can be made, and /dev must exist before its nodes.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(vfs_init_small(), 0);
        ASSERT_EQ(chr_dev_init(), 0);
        ASSERT_EQ(sys_mkdir(L("/dev"), 0755), 0);
        // The numbers of mem10 and none have no driver behind them. Making such a node still
        // succeeds; the lack shows only when it is opened.
        struct Node {
            const char *name;
            int major, minor;
        } nodes[] = {{"/dev/null", 1, 3}, {"/dev/zero", 1, 5}, {"/dev/full", 1, 7},
                     {"/dev/kmsg", 1, 11}, {"/dev/console", 5, 1}, {"/dev/mem10", 1, 10}, {"/dev/random", 1, 8}, {"/dev/urandom", 1, 9}, {"/dev/none", 42, 0}};
        // The device number is packed as major << 8 | minor, so /dev/zero (1, 5) becomes 0x105,
        // the value that NullZeroFull reads back through fstat64.
        for (auto &n : nodes)
            ASSERT_EQ(sys_mknod(L(n.name), S_IFCHR | 0666, (n.major << 8) | n.minor), 0) << n.name;
    }
    long open(const char *name, int flags) { return sys_open(L(name), flags, 0); }
};

TEST_F(Mem, NullZeroFull)
{
    long null = open("/dev/null", O_RDWR), zero = open("/dev/zero", O_RDWR), full = open("/dev/full", O_RDWR);
    ASSERT_GE(null, 0);
    ASSERT_GE(zero, 0);
    ASSERT_GE(full, 0);
    char buf[600];
    // Filled with a non-zero byte so that the zeros found later must have come from the read.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(sys_read(null, L(buf), sizeof buf), 0);
    EXPECT_EQ(sys_write(null, L(buf), sizeof buf), (long)sizeof buf);
    // A write of 2 GiB is carried out as the largest transfer.
    EXPECT_EQ(sys_write(null, L(buf), (long)0x80000000ul), 0x7ffff000l);
    EXPECT_EQ(sys_read(zero, L(buf), sizeof buf), (long)sizeof buf);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
    EXPECT_EQ(sys_write(zero, L(buf), 10), 10);
    EXPECT_EQ(sys_read(zero, 0, 10), -EFAULT);
    EXPECT_EQ(sys_write(full, L(buf), 1), -ENOSPC);
    // Refilled because the read of /dev/zero left zeros behind, with which the check of buf[7]
    // would pass even if nothing were copied.
    memset(buf, 'x', 8);
    EXPECT_EQ(sys_read(full, L(buf), 8), 8);
    EXPECT_EQ(buf[7], 0);
    // Seeks always land at 0; positioned transfers are allowed.
    EXPECT_EQ(sys_lseek(null, 100, SEEK_SET), 0);
    EXPECT_EQ(sys_pread64(zero, L(buf), 4, 0, 1000, 0), 4);
    alignas(8) unsigned char st[104];
    ASSERT_EQ(sys_fstat64(zero, L(st)), 0);
    // The device number lies at byte 32 of the 104-byte stat record. It is copied out because the
    // record is a plain byte array here.
    u64 rdev;
    memcpy(&rdev, st + 32, 8);
    EXPECT_EQ(rdev, 0x105u);
    for (long fd : {null, zero, full})
        sys_close(fd);
    // Numbers without a driver.
    EXPECT_EQ(open("/dev/mem10", O_RDONLY), -ENXIO);
    EXPECT_EQ(open("/dev/none", O_RDONLY), -ENXIO);
}

TEST_F(Mem, PollAndSelectReadiness)
{
    long null = open("/dev/null", O_RDWR), zero = open("/dev/zero", O_RDONLY);
    // The 0x7f in revents is a marker: poll has to overwrite it, even with 0 for the entry whose
    // descriptor is -1.
    pollfd_rec fds[4] = {{(int)null, POLLIN | POLLOUT, 0x7f}, {(int)zero, POLLIN, 0}, {-1, POLLIN, 0x7f},
                         {900, POLLIN, 0}};
    // The count is of entries with non-zero revents: null, zero and the unopened 900, whose
    // POLLNVAL counts as a result too.
    EXPECT_EQ(sys_poll(L(fds), 4, -1), 3); // ready at once: no wait even without a timeout
    EXPECT_EQ(fds[0].revents, POLLIN | POLLOUT);
    EXPECT_EQ(fds[1].revents, POLLIN);
    EXPECT_EQ(fds[2].revents, 0); // negative descriptors are skipped
    EXPECT_EQ(fds[3].revents, POLLNVAL);
    EXPECT_EQ(sys_poll(0, 1, 0), -EFAULT);
    EXPECT_EQ(sys_poll(L(fds), 0x7fffffff, 0), -EINVAL);
    EXPECT_EQ(sys_poll(L(fds), 0, 0), 0);
    // ppoll with a timeout writes back what is left; a bad mask size is refused.
    struct {
        s32 sec, nsec;
    } ts = {5, 0};
    u64 mask = 0;
    EXPECT_EQ(sys_ppoll(L(fds), 2, L(&ts), L(&mask), 8), 2);
    EXPECT_EQ(sys_ppoll(L(fds), 2, L(&ts), L(&mask), 4), -EINVAL);
    // One more than the largest valid nanosecond value, 999999999. The next call passes no mask,
    // so its -EINVAL can only be about the time.
    ts.nsec = 1000000000;
    EXPECT_EQ(sys_ppoll(L(fds), 2, L(&ts), 0, 0), -EINVAL);
    struct {
        s64 sec, nsec;
    } ts64 = {0, 0};
    EXPECT_EQ(sys_ppoll_time64(L(fds), 2, L(&ts64), 0, 0), 2);
    // select: bits of descriptors as 32-bit words.
    u32 in[2] = {}, out[2] = {};
    // The shifts work only while both descriptors are below 32, that is, within the first word of
    // the set.
    in[0] = (1u << null) | (1u << zero);
    out[0] = 1u << null;
    struct {
        s32 sec, usec;
    } tv = {0, 0};
    // The result counts bits, not descriptors: null and zero in the read set plus null again in
    // the write set make 3. The first argument is the highest descriptor plus one.
    EXPECT_EQ(sys__newselect(zero + 1, L(in), L(out), 0, L(&tv)), 3);
    EXPECT_EQ(in[0], (1u << null) | (1u << zero));
    EXPECT_EQ(out[0], 1u << null);
    u32 closed[2] = {0, 0};
    // Descriptor 30 is taken to be unopened. The call passes 31 so that its bit is within the
    // range looked at.
    closed[0] = 1u << 30;
    EXPECT_EQ(sys__newselect(31, L(closed), 0, 0, L(&tv)), -EBADF);
    EXPECT_EQ(sys__newselect(-1, 0, 0, 0, L(&tv)), -EINVAL);
    // Nothing asked for and no time to wait: nothing ready.
    EXPECT_EQ(sys__newselect(0, 0, 0, 0, L(&tv)), 0);
    u32 ex[1] = {1u << (unsigned)null};
    EXPECT_EQ(sys__newselect(null + 1, 0, 0, L(ex), L(&tv)), 0); // no exceptional state
    EXPECT_EQ(ex[0], 0u);
    in[0] = 1u << zero;
    struct {
        s32 sec, nsec;
    } pts = {0, 0};
    EXPECT_EQ(sys_pselect6(zero + 1, L(in), 0, 0, L(&pts), 0), 1);
    sys_close(null);
    sys_close(zero);
}

TEST_F(Mem, KmsgRecordsInAndOut)
{
    printk_devkmsg = DEVKMSG_ON;
    long w = open("/dev/kmsg", O_WRONLY);
    ASSERT_GE(w, 0);
    const char line[] = "<5>from user space";
    EXPECT_EQ(sys_write(w, L(line), sizeof line - 1), (long)sizeof line - 1);
    std::string big(LOG_LINE_MAX + 1, 'b');
    EXPECT_EQ(sys_write(w, L(big.data()), L(big.size())), -EINVAL);
    sys_close(w);
    // O_NONBLOCK lets the loop below end with -EAGAIN once the log is drained; a blocking read
    // would wait there for the next record.
    long r = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(r, 0);
    pollfd_rec pfd = {(int)r, POLLIN, 0};
    EXPECT_EQ(sys_poll(L(&pfd), 1, 0), 1);
    char buf[2048];
    char tiny[4];
    EXPECT_EQ(sys_read(r, L(tiny), sizeof tiny), -EINVAL); // a record does not fit
    std::string found;
    for (;;) {
        long n = sys_read(r, L(buf), sizeof buf);
        if (n == -EAGAIN)
            break;
        ASSERT_GT(n, 0);
        std::string rec(buf, (size_t)n);
        EXPECT_EQ(rec.back(), '\n');
        // The semicolon and the newline around the text show that the "<5>" prefix was taken off
        // and nothing else was added to the message.
        if (rec.find(";from user space\n") != std::string::npos)
            found = rec;
    }
    // Priority 13: facility user (1) and level 5.
    EXPECT_EQ(found.substr(0, 3), "13,");
    // The loop has read every record, so the same descriptor that polled ready above no longer
    // does.
    EXPECT_EQ(sys_poll(L(&pfd), 1, 0), 0);
    // From the start again; SEEK_END skips everything stored.
    EXPECT_EQ(sys_lseek(r, 0, SEEK_SET), 0);
    EXPECT_GT(sys_read(r, L(buf), sizeof buf), 0);
    EXPECT_EQ(sys_lseek(r, 0, SEEK_END), 0);
    EXPECT_EQ(sys_read(r, L(buf), sizeof buf), -EAGAIN);
    EXPECT_EQ(sys_lseek(r, 1, SEEK_SET), -ESPIPE);
    sys_close(r);
}

TEST(CharDev, RegionsAndDynamicMajors)
{
    static const file_ops_table fops = {};
    EXPECT_EQ(register_chrdev_region(MKDEV(200, 0), 4, "a"), 0);
    // Region a holds minors 0 to 3 and this one asks for 2 to 5, so 2 and 3 collide. The next
    // request starts at 4 and only touches a, which is allowed.
    EXPECT_EQ(register_chrdev_region(MKDEV(200, 2), 4, "b"), -EBUSY); // overlaps
    EXPECT_EQ(register_chrdev_region(MKDEV(200, 4), 4, "c"), 0);
    kdev_t dyn;
    ASSERT_EQ(alloc_chrdev_region(&dyn, 0, 1, "dyn"), 0);
    EXPECT_EQ(MAJOR(dyn), 234u); // the highest free dynamic major
    int m = __register_chrdev(0, 0, 256, "dyn2", &fops);
    EXPECT_EQ(m, 233);
    char buf[512];
    size_t n = chrdev_show(buf, sizeof buf);
    std::string s(buf, n);
    EXPECT_NE(s.find("200 a\n"), std::string::npos);
    EXPECT_NE(s.find("233 dyn2\n"), std::string::npos);
    // Majors are padded to three columns. This test does not register major 1 itself, so the entry
    // has to be there from earlier set-up in the same process.
    EXPECT_NE(s.find("  1 mem\n"), std::string::npos);
    unregister_chrdev_region(MKDEV(200, 0), 4);
    unregister_chrdev_region(MKDEV(200, 4), 4);
    unregister_chrdev_region(dyn, 1);
    __unregister_chrdev(233, 0, 256, "dyn2");
    // The range that was busy before succeeds now, which shows that both neighbouring regions were
    // really given back.
    EXPECT_EQ(register_chrdev_region(MKDEV(200, 2), 4, "b"), 0);
    unregister_chrdev_region(MKDEV(200, 2), 4);
}

} // namespace

namespace {

TEST_F(Mem, RandomDevicesAndGetrandom)
{
    // The flag rules come before anything else.
    char a[300] = {}, b[300] = {};
    EXPECT_EQ(getrandom_check_flags(0), 0);
    EXPECT_EQ(getrandom_check_flags(GRND_NONBLOCK | GRND_RANDOM), 0);
    EXPECT_EQ(getrandom_check_flags(GRND_NONBLOCK | GRND_INSECURE), 0);
    EXPECT_EQ(sys_getrandom(L(a), 16, 8, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_getrandom(L(a), 16, GRND_INSECURE | GRND_RANDOM, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_getrandom(L(a), 16, -1, 0, 0, 0), -EINVAL);
    // Not seeded yet: the insecure read works, the non-blocking one waits for nobody.
    if (!crng_ready()) {
        // Reached only if nothing in this process has seeded the generator before, since readiness
        // is never taken back.
        EXPECT_EQ(sys_getrandom(L(a), 16, GRND_NONBLOCK, 0, 0, 0), -EAGAIN);
        long r = open("/dev/random", O_RDONLY | O_NONBLOCK);
        ASSERT_GE(r, 0);
        EXPECT_EQ(sys_read(r, L(a), 16), -EAGAIN);
        sys_close(r);
    }
    EXPECT_EQ(sys_getrandom(L(a), 16, GRND_INSECURE, 0, 0, 0), 16);
    // The boot loader's seed makes it ready.
    unsigned char seed[32];
    for (int i = 0; i < 32; i++)
        seed[i] = (unsigned char)(i * 37 + 1);
    // 32 bytes are credited as 256 bits, exactly the amount needed, so this single call makes the
    // generator ready.
    add_bootloader_randomness(seed, sizeof seed);
    EXPECT_TRUE(crng_ready());
    // 300 bytes are more than the 256-byte block that sys_getrandom copies through, so the request
    // takes two rounds, 256 and 44 bytes.
    EXPECT_EQ(sys_getrandom(L(a), sizeof a, 0, 0, 0, 0), (long)sizeof a);
    EXPECT_EQ(sys_getrandom(L(b), sizeof b, GRND_RANDOM, 0, 0, 0), (long)sizeof b);
    // The key is replaced on every fill, so two requests in a row must differ although both flags
    // lead to the same generator.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(sys_getrandom(0, 16, 0, 0, 0, 0), -EFAULT);
    EXPECT_EQ(sys_getrandom(L(a), 0, 0, 0, 0, 0), 0);
    // Output looks like noise: every byte value turns up in 64 KiB.
    static unsigned char big[65536];
    get_random_bytes(big, sizeof big);
    int seen[256] = {};
    for (unsigned char c : big)
        seen[c]++;
    // 65536 bytes over 256 values give about 256 of each with a deviation of about 16, so a fair
    // generator practically never falls to 100.
    for (int v = 0; v < 256; v++)
        EXPECT_GT(seen[v], 100) << v;
    // The devices: reads of any size, writes mix in.
    long u = open("/dev/urandom", O_RDWR), r = open("/dev/random", O_RDONLY);
    ASSERT_GE(u, 0);
    ASSERT_GE(r, 0);
    EXPECT_EQ(sys_read(u, L(a), sizeof a), (long)sizeof a);
    EXPECT_EQ(sys_read(r, L(b), 7), 7);
    EXPECT_EQ(sys_write(u, L("more"), 4), 4);
    EXPECT_EQ(sys_read(u, 0, 4), -EFAULT);
    sys_close(u);
    sys_close(r);
}

} // namespace
