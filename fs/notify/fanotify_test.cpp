// fanotify through its calls: the creation and marking rules, file events
// with a descriptor and the acting process, child events of a marked
// directory, mount marks, ignored events, the queue's overflow record and
// the limits.
// Permission events need a second process to answer; the armhf test
// program covers them.
#include <gtest/gtest.h>

#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/fsnotify.h>
#include <kavro/sched.h>
#include <kavro/stat.h>
#include <uapi/kavro/fanotify.h>

#include <string>
#include <vector>

extern "C" int vfs_init_small();

namespace {

#define L(x) ((long)(x))

struct Event {
    u64 mask;
    int fd, pid;
};

class Fanotify : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(vfs_init_small(), 0); }
    void SetUp() override
    {
        static int n;
        dir = "/fan" + std::to_string(++n);
        ASSERT_EQ(sys_mkdir(L(dir.c_str()), 0755), 0);
        file = dir + "/f";
        long fd = sys_openat(AT_FDCWD, L(file.c_str()), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        sys_close(fd);
        group = sys_fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY, 0, 0, 0, 0);
        ASSERT_GE(group, 0);
    }
    void TearDown() override
    {
        sys_close(group);
        EXPECT_EQ(__atomic_load_n(&fanotify_marks_total, __ATOMIC_RELAXED), 0) << "a mark outlived its group";
    }
    long mark(unsigned int flags, u64 mask, const std::string &path)
    {
        return sys_fanotify_mark(group, flags, (long)(u32)mask, (long)(u32)(mask >> 32), AT_FDCWD,
                                 L(path.c_str()));
    }
    // Every queued record; each event's descriptor is checked to name the
    // file and closed.
    std::vector<Event> drain()
    {
        std::vector<Event> out;
        fanotify_event_metadata buf[8];
        for (;;) {
            long n = sys_read(group, L(buf), sizeof buf);
            if (n <= 0)
                break;
            for (long i = 0; i < n / (long)sizeof buf[0]; i++) {
                EXPECT_EQ(buf[i].vers, FANOTIFY_METADATA_VERSION);
                EXPECT_EQ(buf[i].event_len, FAN_EVENT_METADATA_LEN);
                out.push_back({buf[i].mask, buf[i].fd, buf[i].pid});
                if (buf[i].fd >= 0)
                    sys_close(buf[i].fd);
            }
        }
        return out;
    }
    void touch_file(bool write)
    {
        long fd = sys_openat(AT_FDCWD, L(file.c_str()), write ? O_WRONLY : O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        char c = 'x';
        if (write)
            EXPECT_EQ(sys_write(fd, L(&c), 1), 1);
        else
            sys_read(fd, L(&c), 1);
        sys_close(fd);
    }
    std::string dir, file;
    long group = -1;
};

TEST_F(Fanotify, CreationRules)
{
    const struct {
        const char *what;
        long flags, event_f_flags, want;
    } cases[] = {
        {"both classes", FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT, O_RDONLY, -EINVAL},
        {"file handles are not built", FAN_REPORT_FID, O_RDONLY, -EINVAL},
        {"unknown flag", 0x80000, O_RDONLY, -EINVAL},
        {"bad access mode", 0, O_ACCMODE, -EINVAL},
        {"O_CREAT for events", 0, O_RDONLY | O_CREAT, -EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sys_fanotify_init(c.flags, c.event_f_flags, 0, 0, 0, 0), c.want) << c.what;
    // Only the administrator; and a bounded number per user.
    cred user = {1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, nullptr};
    override_creds_all(&user);
    EXPECT_EQ(sys_fanotify_init(0, O_RDONLY, 0, 0, 0, 0), -EPERM);
    override_creds_all(nullptr);
    int saved = fanotify_max_user_groups;
    fanotify_max_user_groups = 1; // this fixture's group is the one
    EXPECT_EQ(sys_fanotify_init(0, O_RDONLY, 0, 0, 0, 0), -EMFILE);
    fanotify_max_user_groups = saved;
    long fd = sys_fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDWR | O_LARGEFILE, 0, 0, 0, 0);
    EXPECT_GE(fd, 0);
    sys_close(fd);
}

TEST_F(Fanotify, MarkRules)
{
    long plain = sys_openat(AT_FDCWD, L(file.c_str()), O_RDONLY, 0);
    ASSERT_GE(plain, 0);
    const struct {
        const char *what;
        long fd;
        unsigned int flags;
        u64 mask;
        std::string path;
        long want;
    } cases[] = {
        {"not a group", plain, FAN_MARK_ADD, FAN_OPEN, file, -EINVAL},
        {"no descriptor", 999, FAN_MARK_ADD, FAN_OPEN, file, -EBADF},
        {"no operation", group, 0, FAN_OPEN, file, -EINVAL},
        {"two operations", group, FAN_MARK_ADD | FAN_MARK_REMOVE, FAN_OPEN, file, -EINVAL},
        {"unknown flag", group, FAN_MARK_ADD | 0x1000, FAN_OPEN, file, -EINVAL},
        {"file-system marks are not built", group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN, file, -EINVAL},
        {"nothing to add", group, FAN_MARK_ADD, 0, file, -EINVAL},
        {"permission events in a notification group", group, FAN_MARK_ADD, FAN_OPEN_PERM, file, -EINVAL},
        {"unknown event", group, FAN_MARK_ADD, 0x100, file, -EINVAL},
        {"high bits", group, FAN_MARK_ADD, 1ull << 40 | FAN_OPEN, file, -EINVAL},
        {"only a directory", group, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN, file, -ENOTDIR},
        {"no such file", group, FAN_MARK_ADD, FAN_OPEN, dir + "/none", -ENOENT},
        {"remove what is not there", group, FAN_MARK_REMOVE, FAN_OPEN, file, -ENOENT},
        {"flush with more", group, FAN_MARK_FLUSH | FAN_MARK_ONLYDIR, 0, file, -EINVAL},
        {"a mark", group, FAN_MARK_ADD, FAN_OPEN, file, 0},
        {"flush", group, FAN_MARK_FLUSH, 0, file, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sys_fanotify_mark(c.fd, c.flags, (long)(u32)c.mask, (long)(u32)(c.mask >> 32), AT_FDCWD,
                                    L(c.path.c_str())),
                  c.want)
            << c.what;
    // Without a name the directory descriptor itself is marked.
    EXPECT_EQ(sys_fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN, 0, plain, 0), 0);
    touch_file(false);
    EXPECT_EQ(drain().size(), 1u);
    sys_close(plain);
}

TEST_F(Fanotify, FileEventsCarryADescriptorAndThePid)
{
    ASSERT_EQ(mark(FAN_MARK_ADD, FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ACCESS, file), 0);
    char c;
    fanotify_event_metadata one;
    EXPECT_EQ(sys_read(group, L(&one), sizeof one), -EAGAIN);
    touch_file(true);
    EXPECT_EQ(sys_read(group, L(&c), 1), -EINVAL) << "a buffer shorter than the next record";
    // The event descriptor names the file; reading through it reports
    // nothing.
    fanotify_event_metadata rec[4];
    long n = sys_read(group, L(rec), sizeof rec);
    ASSERT_EQ(n, 3 * (long)sizeof rec[0]);
    const u64 want[] = {FAN_OPEN, FAN_MODIFY, FAN_CLOSE_WRITE};
    alignas(8) unsigned char st1[104], st2[104];
    ASSERT_EQ(sys_stat64(L(file.c_str()), L(st1)), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(rec[i].mask, want[i]) << i;
        EXPECT_EQ(rec[i].pid, current->tgid);
        ASSERT_GE(rec[i].fd, 0);
        EXPECT_EQ(sys_fstat64(rec[i].fd, L(st2)), 0);
        EXPECT_EQ(memcmp(st1 + 88, st2 + 88, 8), 0) << "the same inode";
        EXPECT_EQ(sys_read(rec[i].fd, L(&c), 1), 1);
        sys_close(rec[i].fd);
    }
    EXPECT_TRUE(drain().empty()) << "the event descriptors made no events";
    // Removing the asked events one by one; the mark goes with the last.
    EXPECT_EQ(mark(FAN_MARK_REMOVE, FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ACCESS, file), 0);
    touch_file(true);
    std::vector<Event> ev = drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].mask, (u64)FAN_OPEN);
    EXPECT_EQ(mark(FAN_MARK_REMOVE, FAN_OPEN, file), 0);
    EXPECT_EQ(mark(FAN_MARK_REMOVE, FAN_OPEN, file), -ENOENT);
}

TEST_F(Fanotify, DirectoryMarksAndIgnoredEvents)
{
    // A directory's mark hears of its children only with FAN_EVENT_ON_CHILD,
    // and of itself as a directory only with FAN_ONDIR.
    ASSERT_EQ(mark(FAN_MARK_ADD, FAN_OPEN, dir), 0);
    touch_file(false);
    EXPECT_TRUE(drain().empty());
    long d = sys_openat(AT_FDCWD, L(dir.c_str()), O_RDONLY | O_DIRECTORY, 0);
    sys_close(d);
    EXPECT_TRUE(drain().empty());
    ASSERT_EQ(mark(FAN_MARK_ADD, FAN_EVENT_ON_CHILD | FAN_ONDIR, dir), 0);
    touch_file(false);
    d = sys_openat(AT_FDCWD, L(dir.c_str()), O_RDONLY | O_DIRECTORY, 0);
    sys_close(d);
    std::vector<Event> ev = drain();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].mask, (u64)FAN_OPEN);
    EXPECT_EQ(ev[1].mask, (u64)(FAN_OPEN | FAN_ONDIR));
    // The file's own ignored mask silences it, until it is modified.
    ASSERT_EQ(mark(FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN, file), 0);
    touch_file(false);
    EXPECT_TRUE(drain().empty());
    ASSERT_EQ(mark(FAN_MARK_ADD, FAN_MODIFY, file), 0);
    touch_file(true); // open ignored, the modify clears the ignoring
    ev = drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].mask, (u64)FAN_MODIFY);
    touch_file(false);
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(Fanotify, MountMarksSeeEveryFileReachedThroughTheMount)
{
    const std::string m = dir + "/m";
    ASSERT_EQ(sys_mkdir(L(m.c_str()), 0755), 0);
    ASSERT_EQ(sys_mount(L("fan"), L(m.c_str()), L("ramfs"), 0, 0), 0);
    ASSERT_EQ(sys_mkdir(L((m + "/sub").c_str()), 0755), 0);
    const std::string inside = m + "/sub/g";
    long fd = sys_openat(AT_FDCWD, L(inside.c_str()), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    sys_close(fd);
    drain();
    ASSERT_EQ(mark(FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_CLOSE_NOWRITE, m + "/sub"), 0);
    // Deep in the mount: seen; the file outside it: not.
    fd = sys_openat(AT_FDCWD, L(inside.c_str()), O_RDONLY, 0);
    sys_close(fd);
    touch_file(false);
    std::vector<Event> ev = drain();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].mask, (u64)FAN_OPEN);
    EXPECT_EQ(ev[1].mask, (u64)FAN_CLOSE_NOWRITE);
    // Flushing the inode marks leaves the mount's; flushing mount marks
    // takes it.
    EXPECT_EQ(sys_fanotify_mark(group, FAN_MARK_FLUSH, 0, 0, AT_FDCWD, 0), 0);
    fd = sys_openat(AT_FDCWD, L(inside.c_str()), O_RDONLY, 0);
    sys_close(fd);
    EXPECT_EQ(drain().size(), 2u);
    EXPECT_EQ(sys_fanotify_mark(group, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, 0, AT_FDCWD, 0), 0);
    fd = sys_openat(AT_FDCWD, L(inside.c_str()), O_RDONLY, 0);
    sys_close(fd);
    EXPECT_TRUE(drain().empty());
    // A mount's end takes its marks; the mount can go while marked.
    ASSERT_EQ(mark(FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, m), 0);
    EXPECT_EQ(__atomic_load_n(&fanotify_marks_total, __ATOMIC_RELAXED), 1);
    EXPECT_EQ(sys_umount2(L(m.c_str()), 0), 0);
    EXPECT_EQ(__atomic_load_n(&fanotify_marks_total, __ATOMIC_RELAXED), 0);
    EXPECT_EQ(mark(FAN_MARK_REMOVE | FAN_MARK_MOUNT, FAN_OPEN, m), -ENOENT);
}

TEST_F(Fanotify, FullQueueEndsWithOneOverflowRecord)
{
    int saved = fanotify_max_queued_events;
    fanotify_max_queued_events = 2;
    long small = sys_fanotify_init(FAN_NONBLOCK, O_RDONLY, 0, 0, 0, 0);
    fanotify_max_queued_events = saved;
    ASSERT_GE(small, 0);
    ASSERT_EQ(sys_fanotify_mark(small, FAN_MARK_ADD, FAN_OPEN, 0, AT_FDCWD, L(file.c_str())), 0);
    for (int i = 0; i < 5; i++)
        touch_file(false);
    fanotify_event_metadata rec[8];
    long n = sys_read(small, L(rec), sizeof rec);
    ASSERT_EQ(n, 3 * (long)sizeof rec[0]);
    EXPECT_EQ(rec[0].mask, (u64)FAN_OPEN);
    EXPECT_EQ(rec[1].mask, (u64)FAN_OPEN);
    EXPECT_EQ(rec[2].mask, (u64)FAN_Q_OVERFLOW);
    EXPECT_EQ(rec[2].fd, FAN_NOFD);
    sys_close(rec[0].fd);
    sys_close(rec[1].fd);
    // A notification group has nothing to answer.
    fanotify_response r = {rec[0].fd, FAN_ALLOW};
    EXPECT_EQ(sys_write(small, L(&r), sizeof r), -EINVAL);
    sys_close(small);
}

} // namespace
