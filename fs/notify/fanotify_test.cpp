// fanotify through its calls: the creation and marking rules, file events
// with a descriptor and the acting process, child events of a marked
// directory, mount marks, ignored events, the queue's overflow record and
// the limits.
// Permission events are answered here from the test's own thread while a
// second host thread (a task of its own) acts; the armhf test program
// covers them between processes.
#include <gtest/gtest.h>

#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/exportfs.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/fsnotify.h>
#include <kavro/mount.h>
#include <kavro/seq_file.h>
#include <kavro/poll.h>
#include <kavro/sched.h>
#include <kavro/stat.h>
#include <uapi/kavro/fanotify.h>
#include <uapi/kavro/mount.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" int vfs_init_small();

namespace {

#define L(x) ((long)(x))

struct Event {
    u64 mask;
    int fd, pid;
};

struct pollfd_rec {
    int fd;
    short events, revents;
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
        {"a name without its directory", FAN_REPORT_FID | FAN_REPORT_NAME, O_RDONLY, -EINVAL},
        {"handles with permission events", FAN_REPORT_FID | FAN_CLASS_CONTENT, O_RDONLY, -EINVAL},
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
        {"mount and file system at once", group, FAN_MARK_ADD | FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM, FAN_OPEN, file,
         -EINVAL},
        {"entry events need handles", group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE, file, -EINVAL},
        {"attributes need handles", group, FAN_MARK_ADD, FAN_ATTRIB, file, -EINVAL},
        {"nothing to add", group, FAN_MARK_ADD, 0, file, -EINVAL},
        {"permission events in a notification group", group, FAN_MARK_ADD, FAN_OPEN_PERM, file, -EINVAL},
        {"unknown event", group, FAN_MARK_ADD, 0x1000, file, -EINVAL},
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
    // The open, write and close of one file by one process merge into
    // one record; its descriptor names the file, and reading through it
    // reports nothing.
    fanotify_event_metadata rec[4];
    long n = sys_read(group, L(rec), sizeof rec);
    ASSERT_EQ(n, (long)sizeof rec[0]);
    alignas(8) unsigned char st1[104], st2[104];
    ASSERT_EQ(sys_stat64(L(file.c_str()), L(st1)), 0);
    EXPECT_EQ(rec[0].mask, (u64)(FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE));
    EXPECT_EQ(rec[0].pid, current->tgid);
    ASSERT_GE(rec[0].fd, 0);
    EXPECT_EQ(sys_fstat64(rec[0].fd, L(st2)), 0);
    EXPECT_EQ(memcmp(st1 + 88, st2 + 88, 8), 0) << "the same inode";
    EXPECT_EQ(sys_read(rec[0].fd, L(&c), 1), 1);
    sys_close(rec[0].fd);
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
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].mask, (u64)(FAN_OPEN | FAN_CLOSE_NOWRITE));
    // Flushing the inode marks leaves the mount's; flushing mount marks
    // takes it.
    EXPECT_EQ(sys_fanotify_mark(group, FAN_MARK_FLUSH, 0, 0, AT_FDCWD, 0), 0);
    fd = sys_openat(AT_FDCWD, L(inside.c_str()), O_RDONLY, 0);
    sys_close(fd);
    EXPECT_EQ(drain().size(), 1u);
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

// An event merges into the latest queued one about the same path from the
// same process, looking back 128 events; a directory's own events stay
// apart from its children's, and a read event takes no more merges.
TEST_F(Fanotify, EventsMergeIntoTheQueuedOneOfTheSameObject)
{
    ASSERT_EQ(mark(FAN_MARK_ADD, FAN_OPEN | FAN_CLOSE_NOWRITE | FAN_EVENT_ON_CHILD | FAN_ONDIR, dir), 0);
    auto open_close = [&](const std::string &path, int extra) {
        long fd = sys_openat(AT_FDCWD, L(path.c_str()), O_RDONLY | extra, 0644);
        ASSERT_GE(fd, 0) << path;
        sys_close(fd);
    };
    const std::string g = dir + "/g";
    open_close(g, O_CREAT);
    open_close(file, 0);
    open_close(g, 0);
    open_close(dir, O_DIRECTORY);
    std::vector<Event> ev = drain();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].mask, (u64)(FAN_OPEN | FAN_CLOSE_NOWRITE)) << "g twice";
    EXPECT_EQ(ev[1].mask, (u64)(FAN_OPEN | FAN_CLOSE_NOWRITE)) << "f";
    EXPECT_EQ(ev[2].mask, (u64)(FAN_OPEN | FAN_CLOSE_NOWRITE | FAN_ONDIR)) << "the directory";
    open_close(g, 0);
    EXPECT_EQ(drain().size(), 1u) << "after a read: a record of its own";
    // 130 files' events, then two old ones again: the 128th from the end
    // merges, the 129th does not.
    ASSERT_EQ(mark(FAN_MARK_REMOVE, FAN_CLOSE_NOWRITE, dir), 0);
    for (int i = 0; i < 130; i++)
        open_close(dir + "/m" + std::to_string(i), O_CREAT);
    open_close(dir + "/m2", 0);
    open_close(dir + "/m1", 0);
    EXPECT_EQ(drain().size(), 131u);
}

TEST_F(Fanotify, FullQueueEndsWithOneOverflowRecord)
{
    int saved = fanotify_max_queued_events;
    fanotify_max_queued_events = 2;
    long small = sys_fanotify_init(FAN_NONBLOCK, O_RDONLY, 0, 0, 0, 0);
    fanotify_max_queued_events = saved;
    ASSERT_GE(small, 0);
    // Five files, so that no event merges into another.
    ASSERT_EQ(sys_fanotify_mark(small, FAN_MARK_ADD, FAN_OPEN | FAN_EVENT_ON_CHILD, 0, AT_FDCWD, L(dir.c_str())), 0);
    for (int i = 0; i < 5; i++) {
        long fd = sys_openat(AT_FDCWD, L((dir + "/q" + std::to_string(i)).c_str()), O_CREAT | O_RDONLY, 0644);
        ASSERT_GE(fd, 0);
        sys_close(fd);
    }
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

// The descriptor's information lines: the group's flags, then one line per
// mark in the order they were made, each in its kind's form.
TEST_F(Fanotify, FdinfoLines)
{
    ASSERT_EQ(mark(FAN_MARK_ADD, FAN_OPEN | FAN_MODIFY, file), 0);
    ASSERT_EQ(mark(FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY, FAN_ACCESS, file), 0);
    ASSERT_EQ(mark(FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CLOSE_WRITE, dir), 0);
    long fd = sys_openat(AT_FDCWD, L(file.c_str()), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct file *f = fget((unsigned int)fd);
    ASSERT_NE(f, nullptr);
    inode *ino = f->f_inode;
    inode_fid handle = inode_encode_fid(ino);
    int mnt_id = real_mount(f->f_path.mnt)->mnt_id;
    fput(f);
    char want[512];
    int n = snprintf(want, sizeof want,
                     "fanotify flags:%x event-flags:%x\n"
                     "fanotify ino:%lx sdev:%x mflags:1 mask:%x ignored_mask:%x "
                     "fhandle-bytes:%x fhandle-type:%x f_handle:",
                     (unsigned int)FAN_NONBLOCK, (unsigned int)O_RDONLY, ino->i_ino, (unsigned int)ino->i_sb->s_dev,
                     (unsigned int)(FAN_OPEN | FAN_MODIFY), (unsigned int)FAN_ACCESS, (unsigned int)sizeof handle,
                     (unsigned int)FILEID_INO32_GEN);
    std::string w(want, (size_t)n);
    for (size_t i = 0; i < sizeof handle; i++) {
        snprintf(want, sizeof want, "%02x", ((const unsigned char *)&handle)[i]);
        w += want;
    }
    snprintf(want, sizeof want, "\nfanotify mnt_id:%x mflags:0 mask:%x ignored_mask:0\n", (unsigned int)mnt_id,
             (unsigned int)FAN_CLOSE_WRITE);
    w += want;
    struct file *gf = fget((unsigned int)group);
    ASSERT_NE(gf, nullptr);
    static char buf[1024];
    seq_file m{};
    seq_init_buffer(&m, buf, sizeof buf);
    gf->f_op->show_fdinfo(&m, gf);
    fput(gf);
    EXPECT_EQ(std::string(buf, m.count), w);
    sys_close(fd);
}

// The marks limit at start-up: 4096 marks of 816 bytes per hundred
// low-memory pages, clamped to 8192..1048576.
TEST(FanotifyLimits, MarksFromMemory)
{
    EXPECT_EQ(fanotify_default_max_user_marks(0), 8192);
    EXPECT_EQ(fanotify_default_max_user_marks(65536), 8192); // 256 MiB
    EXPECT_EQ(fanotify_default_max_user_marks(1000000), (int)(10000ull * 4096 / 816));
    EXPECT_EQ(fanotify_default_max_user_marks(~0ul), 1048576);
}

// A permission event stands alone in the queue: nothing merges into it
// while it waits to be read, and it merges into nothing queued before it,
// even from the same process about the same file. Merging either way would
// hand the listener a mask it cannot answer or leave the actor waiting on
// an event that is gone.
TEST_F(Fanotify, PermissionEventsNeverMerge)
{
    int saved = fanotify_max_queued_events;
    fanotify_max_queued_events = 2;
    long g = sys_fanotify_init(FAN_CLASS_CONTENT | FAN_NONBLOCK, O_RDONLY, 0, 0, 0, 0);
    fanotify_max_queued_events = saved;
    ASSERT_GE(g, 0);
    long mine = sys_openat(AT_FDCWD, L(file.c_str()), O_RDONLY, 0); // opened before the mark
    ASSERT_GE(mine, 0);
    ASSERT_EQ(sys_fanotify_mark(g, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_CLOSE_NOWRITE, 0, AT_FDCWD, L(file.c_str())),
              0);
    // Reads every record that arrives within the wait, until one of `until`.
    auto take = [&](u64 until) {
        std::vector<fanotify_event_metadata> out;
        for (;;) {
            pollfd_rec p = {(int)g, POLLIN, 0};
            if (sys_poll(L(&p), 1, 10000) != 1)
                break;
            fanotify_event_metadata rec[4];
            long n = sys_read(g, L(rec), sizeof rec);
            for (long i = 0; i < n / (long)sizeof rec[0]; i++)
                out.push_back(rec[i]);
            if (!out.empty() && out.back().mask == until)
                break;
        }
        return out;
    };
    auto answer = [&](const fanotify_event_metadata &rec) {
        fanotify_response r = {rec.fd, FAN_ALLOW};
        EXPECT_EQ(sys_write(g, L(&r), sizeof r), (long)sizeof r);
        sys_close(rec.fd);
    };
    // The actor is a task of its own that reports this thread's process.
    const int tgid = current->tgid;
    std::atomic<int> opened{0};
    std::thread actor([&] {
        current->tgid = tgid;
        for (int i = 0; i < 2; i++) {
            long fd = sys_openat(AT_FDCWD, L(file.c_str()), O_RDONLY, 0);
            if (fd >= 0) {
                opened++;
                sys_close(fd);
            }
        }
    });
    // The actor waits in its first open; this process closes its own
    // descriptor of the file meanwhile.
    pollfd_rec p = {(int)g, POLLIN, 0};
    ASSERT_EQ(sys_poll(L(&p), 1, 10000), 1);
    sys_close(mine);
    std::vector<fanotify_event_metadata> ev = take(FAN_CLOSE_NOWRITE);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].mask, (u64)FAN_OPEN_PERM) << "the close was folded into the waiting event";
    EXPECT_EQ(ev[1].mask, (u64)FAN_CLOSE_NOWRITE);
    EXPECT_EQ(ev[0].pid, tgid);
    EXPECT_EQ(ev[1].pid, tgid);
    sys_close(ev[1].fd);
    answer(ev[0]);
    // The actor's close, then its second open: the open's event after the
    // close's, the two filling the queue.
    ev = take(FAN_OPEN_PERM);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].mask, (u64)FAN_CLOSE_NOWRITE);
    EXPECT_EQ(ev[1].mask, (u64)FAN_OPEN_PERM) << "the open was folded into the queued close";
    sys_close(ev[0].fd);
    if (ev.size() == 2)
        answer(ev[1]);
    actor.join();
    EXPECT_EQ(opened.load(), 2);
    ev = take(FAN_CLOSE_NOWRITE);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].mask, (u64)FAN_CLOSE_NOWRITE);
    sys_close(ev[0].fd);
    sys_close(g);
}

// The overflow record takes no merges and is given once per overflow:
// events after it are records of their own, and a queue that fills again
// after it was read gets a new one.
TEST_F(Fanotify, OverflowRecordStandsAlone)
{
    int saved = fanotify_max_queued_events;
    fanotify_max_queued_events = 2;
    long small = sys_fanotify_init(FAN_NONBLOCK, O_RDONLY, 0, 0, 0, 0);
    fanotify_max_queued_events = saved;
    ASSERT_GE(small, 0);
    ASSERT_EQ(sys_fanotify_mark(small, FAN_MARK_ADD, FAN_OPEN | FAN_CLOSE_NOWRITE | FAN_EVENT_ON_CHILD, 0, AT_FDCWD,
                                L(dir.c_str())),
              0);
    auto open_close = [&](int i) {
        long fd = sys_openat(AT_FDCWD, L((dir + "/o" + std::to_string(i)).c_str()), O_CREAT | O_RDONLY, 0644);
        ASSERT_GE(fd, 0);
        sys_close(fd);
    };
    auto read_one = [&] {
        fanotify_event_metadata rec;
        long n = sys_read(small, L(&rec), sizeof rec);
        if (n != (long)sizeof rec)
            return (u64)0;
        if (rec.fd >= 0)
            sys_close(rec.fd);
        return rec.mask;
    };
    for (int i = 0; i < 4; i++)
        open_close(i);
    // o0, o1's open, then the overflow at o1's close; reading both files'
    // records leaves it last in the queue, and o9's events come behind it.
    EXPECT_EQ(read_one(), (u64)(FAN_OPEN | FAN_CLOSE_NOWRITE));
    EXPECT_EQ(read_one(), (u64)FAN_OPEN);
    open_close(9);
    open_close(9);
    EXPECT_EQ(read_one(), (u64)FAN_Q_OVERFLOW);
    EXPECT_EQ(read_one(), (u64)(FAN_OPEN | FAN_CLOSE_NOWRITE)) << "o9's events, merged with each other only";
    EXPECT_EQ(read_one(), 0u);
    // A second overflow after the first was read.
    for (int i = 4; i < 8; i++)
        open_close(i);
    EXPECT_EQ(read_one(), (u64)(FAN_OPEN | FAN_CLOSE_NOWRITE));
    EXPECT_EQ(read_one(), (u64)FAN_OPEN);
    EXPECT_EQ(read_one(), (u64)FAN_Q_OVERFLOW);
    EXPECT_EQ(read_one(), 0u);
    sys_close(small);
}

// ---- groups that report file handles ----

struct Info {
    int type;
    s32 fsid[2];
    u32 bytes;
    s32 htype;
    inode_fid fid;
    std::string name;
};

struct FidEvent {
    u64 mask;
    int fd;
    std::vector<Info> info;
};

// The records of one read, checked for their lengths and padding.
std::vector<FidEvent> parse(const unsigned char *buf, long n)
{
    std::vector<FidEvent> out;
    long off = 0;
    while (off < n) {
        fanotify_event_metadata md;
        memcpy(&md, buf + off, sizeof md);
        EXPECT_EQ(md.metadata_len, FAN_EVENT_METADATA_LEN);
        EXPECT_LE(off + (long)md.event_len, n);
        FidEvent e = {md.mask, md.fd, {}};
        size_t at = sizeof md;
        while (at < md.event_len) {
            const unsigned char *r = buf + off + at;
            fanotify_event_info_header h;
            memcpy(&h, r, sizeof h);
            EXPECT_EQ(h.len % 4, 0u);
            Info in = {h.info_type, {}, 0, 0, {}, ""};
            memcpy(in.fsid, r + 4, 8);
            memcpy(&in.bytes, r + 12, 4);
            memcpy(&in.htype, r + 16, 4);
            memcpy(&in.fid, r + 20, sizeof in.fid);
            if (h.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME)
                in.name = (const char *)r + 20 + in.bytes;
            e.info.push_back(in);
            if (!h.len)
                break;
            at += h.len;
        }
        EXPECT_EQ(at, md.event_len);
        out.push_back(e);
        off += md.event_len;
    }
    return out;
}

// The handle name_to_handle_at gives for a path, and its mount's id.
inode_fid handle_of(const std::string &path, int *mnt_id = nullptr)
{
    alignas(8) unsigned char h[8 + MAX_HANDLE_SZ];
    u32 room = MAX_HANDLE_SZ;
    memcpy(h, &room, 4);
    int id = -1;
    EXPECT_EQ(sys_name_to_handle_at(AT_FDCWD, L(path.c_str()), L(h), L(&id), 0, 0), 0) << path;
    u32 bytes;
    s32 type;
    memcpy(&bytes, h, 4);
    memcpy(&type, h + 4, 4);
    EXPECT_EQ(bytes, FID_HANDLE_BYTES);
    EXPECT_EQ(type, FILEID_INO32_GEN);
    inode_fid fid;
    memcpy(&fid, h + 8, sizeof fid);
    if (mnt_id)
        *mnt_id = id;
    return fid;
}

bool same(const inode_fid &a, const inode_fid &b) { return a.ino == b.ino && a.gen == b.gen; }

class FanotifyFid : public Fanotify {
protected:
    void SetUp() override
    {
        Fanotify::SetUp();
        m = dir + "/m";
        ASSERT_EQ(sys_mkdir(L(m.c_str()), 0755), 0);
        ASSERT_EQ(sys_mount(L("fid"), L(m.c_str()), L("ramfs"), 0, 0), 0);
    }
    void TearDown() override
    {
        if (fg >= 0)
            sys_close(fg);
        EXPECT_EQ(sys_umount2(L(m.c_str()), 0), 0);
        Fanotify::TearDown();
    }
    std::vector<FidEvent> read_all()
    {
        std::vector<FidEvent> out;
        alignas(8) unsigned char buf[4096];
        for (;;) {
            long n = sys_read(fg, L(buf), sizeof buf);
            if (n <= 0)
                break;
            for (auto &e : parse(buf, n))
                out.push_back(e);
        }
        return out;
    }
    std::string m;
    long fg = -1;
};

TEST_F(FanotifyFid, MarkRulesOfHandleGroups)
{
    fg = sys_fanotify_init(FAN_REPORT_FID | FAN_NONBLOCK, O_RDONLY, 0, 0, 0, 0);
    ASSERT_GE(fg, 0);
    const struct {
        const char *what;
        unsigned int flags;
        u64 mask;
        long want;
    } cases[] = {
        {"entry events through a mount", FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CREATE, -EINVAL},
        {"self events through a mount", FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_DELETE_SELF, -EINVAL},
        {"permission events", FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, -EINVAL},
        {"file events through a mount", FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, 0},
        {"the whole file system", FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE | FAN_DELETE | FAN_ATTRIB, 0},
        {"an inode", FAN_MARK_ADD, FAN_MOVE_SELF | FAN_DELETE_SELF, 0},
        {"removing from the file system", FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, FAN_ATTRIB, 0},
        {"flush with both kinds", FAN_MARK_FLUSH | FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM, 0, -EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sys_fanotify_mark(fg, c.flags, (long)(u32)c.mask, (long)(u32)(c.mask >> 32), AT_FDCWD, L(m.c_str())),
                  c.want)
            << c.what;
    EXPECT_EQ(__atomic_load_n(&fanotify_marks_total, __ATOMIC_RELAXED), 3);
    // Flushing the file-system marks leaves the others.
    EXPECT_EQ(sys_fanotify_mark(fg, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, 0, AT_FDCWD, 0), 0);
    EXPECT_EQ(__atomic_load_n(&fanotify_marks_total, __ATOMIC_RELAXED), 2);
}

// A file-system mark with directory handles and names: every entry event
// names its directory by handle and the entry by name; a file's own events
// name its directory and name, then the file; a directory's own event is
// its handle with ".".
TEST_F(FanotifyFid, FileSystemMarkReportsEntriesByDirectoryAndName)
{
    fg = sys_fanotify_init(FAN_REPORT_FID | FAN_REPORT_DFID_NAME | FAN_NONBLOCK, O_RDONLY, 0, 0, 0, 0);
    ASSERT_GE(fg, 0);
    const std::string sub = m + "/d";
    ASSERT_EQ(sys_mkdir(L(sub.c_str()), 0755), 0);
    const u64 mask = FAN_CREATE | FAN_DELETE | FAN_MOVE | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_DELETE_SELF | FAN_ONDIR;
    ASSERT_EQ(sys_fanotify_mark(fg, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, (long)(u32)mask, 0, AT_FDCWD, L(sub.c_str())),
              0);
    int root_mnt = -1;
    const inode_fid root = handle_of(m, &root_mnt), d = handle_of(sub);
    long fd = sys_openat(AT_FDCWD, L((m + "/a").c_str()), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const inode_fid a = handle_of(m + "/a");
    sys_close(fd);
    ASSERT_EQ(sys_renameat(AT_FDCWD, L((m + "/a").c_str()), AT_FDCWD, L((sub + "/b").c_str())), 0);
    ASSERT_EQ(sys_chmod(L(sub.c_str()), 0700), 0);
    ASSERT_EQ(sys_unlink(L((sub + "/b").c_str())), 0);
    touch_file(true); // outside the marked file system: not seen
    std::vector<FidEvent> ev = read_all();
    const struct {
        u64 mask;
        inode_fid dir;
        const char *name;
        bool object; // a FID record of `a` follows
    } want[] = {
        // The entry events of one name in one directory merge, even
        // with another event of the same file queued between them.
        {FAN_CREATE | FAN_MOVED_FROM, root, "a", false},
        {FAN_CLOSE_WRITE, root, "a", true},
        {FAN_MOVED_TO | FAN_DELETE, d, "b", false},
        {FAN_ATTRIB | FAN_ONDIR, d, ".", false},
        {FAN_DELETE_SELF, {}, nullptr, true},
    };
    ASSERT_EQ(ev.size(), sizeof want / sizeof want[0]);
    s32 fsid[2];
    {
        kstatfs st;
        path p;
        ASSERT_EQ(kern_path(m.c_str(), LOOKUP_FOLLOW, &p), 0);
        ASSERT_EQ(vfs_statfs(&p, &st), 0);
        path_put(&p);
        memcpy(fsid, st.f_fsid, sizeof fsid);
        EXPECT_TRUE(fsid[0] || fsid[1]);
    }
    for (size_t i = 0; i < ev.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i].mask, want[i].mask);
        EXPECT_EQ(ev[i].fd, FAN_NOFD);
        size_t records = (want[i].name ? 1 : 0) + (want[i].object ? 1 : 0);
        ASSERT_EQ(ev[i].info.size(), records);
        for (const Info &in : ev[i].info)
            EXPECT_EQ(memcmp(in.fsid, fsid, sizeof fsid), 0) << "statfs's f_fsid";
        if (want[i].name) {
            EXPECT_EQ(ev[i].info[0].type, FAN_EVENT_INFO_TYPE_DFID_NAME);
            EXPECT_TRUE(same(ev[i].info[0].fid, want[i].dir));
            EXPECT_EQ(ev[i].info[0].name, want[i].name);
        }
        if (want[i].object) {
            EXPECT_EQ(ev[i].info.back().type, FAN_EVENT_INFO_TYPE_FID);
            EXPECT_TRUE(same(ev[i].info.back().fid, a));
        }
    }
    // The directory's handle opens it again; the removed file's is stale.
    long mfd = sys_openat(AT_FDCWD, L(m.c_str()), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(mfd, 0);
    alignas(8) unsigned char h[16];
    u32 bytes = FID_HANDLE_BYTES;
    s32 type = FILEID_INO32_GEN;
    memcpy(h, &bytes, 4);
    memcpy(h + 4, &type, 4);
    memcpy(h + 8, &d, 8);
    long dfd = sys_open_by_handle_at(mfd, L(h), O_RDONLY | O_DIRECTORY, 0, 0, 0);
    ASSERT_GE(dfd, 0);
    alignas(8) unsigned char st1[104], st2[104];
    EXPECT_EQ(sys_fstat64(dfd, L(st1)), 0);
    EXPECT_EQ(sys_stat64(L(sub.c_str()), L(st2)), 0);
    EXPECT_EQ(memcmp(st1 + 88, st2 + 88, 8), 0) << "the same inode";
    sys_close(dfd);
    memcpy(h + 8, &a, 8);
    EXPECT_EQ(sys_open_by_handle_at(mfd, L(h), O_RDONLY, 0, 0, 0), -ESTALE);
    sys_close(mfd);
    // The file system's end takes its mark.
    EXPECT_EQ(sys_umount2(L(m.c_str()), 0), 0);
    EXPECT_EQ(__atomic_load_n(&fanotify_marks_total, __ATOMIC_RELAXED), 0);
    ASSERT_EQ(sys_mount(L("fid"), L(m.c_str()), L("ramfs"), 0, 0), 0);
    (void)root_mnt;
}

// The records each kind of handle group gives for a file's event and for
// a directory's: only the object's handle (FID), only the directory's
// (DIR_FID), the directory's before the object's (both).
TEST_F(FanotifyFid, RecordsByGroupKind)
{
    const std::string f = m + "/f";
    long fd = sys_openat(AT_FDCWD, L(f.c_str()), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    sys_close(fd);
    const inode_fid root = handle_of(m), fid = handle_of(f);
    const struct {
        unsigned int flags;
        std::vector<int> file_records, dir_records;
    } cases[] = {
        {FAN_REPORT_FID, {FAN_EVENT_INFO_TYPE_FID}, {FAN_EVENT_INFO_TYPE_FID}},
        {FAN_REPORT_DIR_FID, {FAN_EVENT_INFO_TYPE_DFID}, {FAN_EVENT_INFO_TYPE_DFID}},
        {FAN_REPORT_FID | FAN_REPORT_DIR_FID, {FAN_EVENT_INFO_TYPE_DFID, FAN_EVENT_INFO_TYPE_FID},
         {FAN_EVENT_INFO_TYPE_DFID}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        fg = sys_fanotify_init(c.flags | FAN_NONBLOCK, O_RDONLY, 0, 0, 0, 0);
        ASSERT_GE(fg, 0);
        ASSERT_EQ(sys_fanotify_mark(fg, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN | FAN_ONDIR, 0, AT_FDCWD,
                                    L(m.c_str())),
                  0);
        fd = sys_openat(AT_FDCWD, L(f.c_str()), O_RDONLY, 0);
        sys_close(fd);
        fd = sys_openat(AT_FDCWD, L(m.c_str()), O_RDONLY | O_DIRECTORY, 0);
        sys_close(fd);
        std::vector<FidEvent> ev = read_all();
        ASSERT_EQ(ev.size(), 2u);
        for (int k = 0; k < 2; k++) {
            const std::vector<int> &want = k ? c.dir_records : c.file_records;
            ASSERT_EQ(ev[k].info.size(), want.size());
            for (size_t r = 0; r < want.size(); r++) {
                EXPECT_EQ(ev[k].info[r].type, want[r]);
                bool dir_record = want[r] == FAN_EVENT_INFO_TYPE_DFID || k == 1;
                EXPECT_TRUE(same(ev[k].info[r].fid, dir_record ? root : fid));
                EXPECT_EQ(ev[k].info[r].bytes, FID_HANDLE_BYTES);
                EXPECT_EQ(ev[k].info[r].htype, FILEID_INO32_GEN);
            }
        }
        EXPECT_EQ(ev[1].mask, (u64)(FAN_OPEN | FAN_ONDIR));
        sys_close(fg);
        fg = -1;
    }
}

TEST_F(FanotifyFid, HandleCallRules)
{
    alignas(8) unsigned char h[8 + MAX_HANDLE_SZ + 8] = {};
    int id = -1;
    // Too small: the size needed comes back.
    EXPECT_EQ(sys_name_to_handle_at(AT_FDCWD, L(m.c_str()), L(h), L(&id), 0, 0), -EOVERFLOW);
    u32 bytes;
    memcpy(&bytes, h, 4);
    EXPECT_EQ(bytes, FID_HANDLE_BYTES);
    EXPECT_GE(id, 0);
    bytes = MAX_HANDLE_SZ + 1;
    memcpy(h, &bytes, 4);
    EXPECT_EQ(sys_name_to_handle_at(AT_FDCWD, L(m.c_str()), L(h), L(&id), 0, 0), -EINVAL);
    bytes = MAX_HANDLE_SZ;
    memcpy(h, &bytes, 4);
    EXPECT_EQ(sys_name_to_handle_at(AT_FDCWD, L(m.c_str()), L(h), L(&id), 0x1, 0), -EINVAL) << "unknown flag";
    EXPECT_EQ(sys_name_to_handle_at(AT_FDCWD, L(""), L(h), L(&id), 0, 0), -ENOENT);
    long mfd = sys_openat(AT_FDCWD, L(m.c_str()), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(mfd, 0);
    EXPECT_EQ(sys_name_to_handle_at(mfd, L(""), L(h), L(&id), AT_EMPTY_PATH, 0), 0);
    EXPECT_EQ(sys_open_by_handle_at(mfd, L(h), O_RDONLY | O_CREAT, 0, 0, 0), -EINVAL);
    long again = sys_open_by_handle_at(mfd, L(h), O_RDONLY, 0, 0, 0);
    EXPECT_GE(again, 0);
    sys_close(again);
    // As with open(2), O_PATH drops the flags it has no use for.
    again = sys_open_by_handle_at(mfd, L(h), O_PATH | O_NONBLOCK | O_LARGEFILE | O_CLOEXEC, 0, 0, 0);
    EXPECT_GE(again, 0);
    sys_close(again);
    // Bad sizes and types; finding files by handle is the privileged
    // reader's.
    const struct {
        u32 bytes;
        s32 type;
        long want;
    } bad[] = {{0, FILEID_INO32_GEN, -EINVAL}, {MAX_HANDLE_SZ + 1, FILEID_INO32_GEN, -EINVAL},
               {FID_HANDLE_BYTES, 7, -ESTALE}, {4, FILEID_INO32_GEN, -ESTALE}};
    for (const auto &b : bad) {
        alignas(8) unsigned char c[sizeof h];
        memcpy(c, h, sizeof h);
        memcpy(c, &b.bytes, 4);
        memcpy(c + 4, &b.type, 4);
        EXPECT_EQ(sys_open_by_handle_at(mfd, L(c), O_RDONLY, 0, 0, 0), b.want) << b.bytes << " " << b.type;
    }
    cred user = {1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, nullptr};
    override_creds_all(&user);
    EXPECT_EQ(sys_open_by_handle_at(mfd, L(h), O_RDONLY, 0, 0, 0), -EPERM);
    override_creds_all(nullptr);
    EXPECT_EQ(sys_open_by_handle_at(999, L(h), O_RDONLY, 0, 0, 0), -EBADF);
    sys_close(mfd);
}

// A handle names an inode of the descriptor's file system: through a
// bind mount of a subdirectory, a privileged caller opens inodes outside
// that mount's root too (the search rights it has make the root no
// boundary); another file system's descriptor finds nothing; callers
// without CAP_DAC_READ_SEARCH are refused before any lookup.
TEST_F(FanotifyFid, HandlesResolveInTheDescriptorsFileSystem)
{
    const std::string sub = m + "/sub", out = m + "/out", in = sub + "/in", bnd = dir + "/bnd";
    ASSERT_EQ(sys_mkdir(L(sub.c_str()), 0755), 0);
    ASSERT_EQ(sys_mkdir(L(bnd.c_str()), 0755), 0);
    for (const std::string &f : {out, in}) {
        long fd = sys_openat(AT_FDCWD, L(f.c_str()), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        sys_close(fd);
    }
    ASSERT_EQ(sys_mount(L(sub.c_str()), L(bnd.c_str()), 0, MS_BIND, 0), 0);
    auto handle = [&](const std::string &path, unsigned char *h) {
        u32 room = MAX_HANDLE_SZ;
        memcpy(h, &room, 4);
        int id = -1;
        ASSERT_EQ(sys_name_to_handle_at(AT_FDCWD, L(path.c_str()), L(h), L(&id), 0, 0), 0) << path;
    };
    alignas(8) unsigned char h_out[8 + MAX_HANDLE_SZ], h_in[8 + MAX_HANDLE_SZ];
    handle(out, h_out);
    handle(in, h_in);
    long bfd = sys_openat(AT_FDCWD, L(bnd.c_str()), O_RDONLY | O_DIRECTORY, 0);
    long other = sys_openat(AT_FDCWD, L(dir.c_str()), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(bfd, 0);
    ASSERT_GE(other, 0);
    alignas(8) unsigned char st1[104], st2[104];
    for (auto [h, path] : {std::pair{h_in, in}, std::pair{h_out, out}}) {
        long fd = sys_open_by_handle_at(bfd, L(h), O_RDONLY, 0, 0, 0);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(sys_fstat64(fd, L(st1)), 0);
        EXPECT_EQ(sys_stat64(L(path.c_str()), L(st2)), 0);
        EXPECT_EQ(memcmp(st1 + 88, st2 + 88, 8), 0) << path << ": the same inode";
        sys_close(fd);
        EXPECT_EQ(sys_open_by_handle_at(other, L(h), O_RDONLY, 0, 0, 0), -ESTALE) << path;
    }
    cred user = {1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, nullptr};
    override_creds_all(&user);
    EXPECT_EQ(sys_open_by_handle_at(bfd, L(h_in), O_RDONLY, 0, 0, 0), -EPERM);
    EXPECT_EQ(sys_open_by_handle_at(bfd, L(h_out), O_RDONLY, 0, 0, 0), -EPERM);
    override_creds_all(nullptr);
    sys_close(bfd);
    sys_close(other);
    EXPECT_EQ(sys_umount2(L(bnd.c_str()), 0), 0);
}

} // namespace
