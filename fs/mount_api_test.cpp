// The descriptor-based mount calls as user space makes them: a context
// from fsopen loaded by fsconfig, made into a detached tree by fsmount and
// attached by move_mount; fspick reconfiguring a mounted super block;
// open_tree with and without a clone; mount_setattr; the context's
// messages read from its descriptor; and the argument, phase and right
// checks of each call.
#include <gtest/gtest.h>

#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/fs_syscalls.h>
#include <kavro/mount.h>
#include <kavro/shmem_fs.h>
#include <uapi/kavro/mount.h>

#include <string>

// Runs the mount system calls directly against a small in-process VFS and compares their results,
// mostly exact error codes, with what is expected. The fixture gives a test its own directory with
// the mount points a, b and c, and checks afterwards that the name space holds as many mounts as
// before. Its helpers wrap the steps the tests share: creating a context, reading a message,
// creating a file, looking for a path. Two small file system types serve the tests that need a
// shared super block or must see one end. Calls on one context descriptor depend on its phase, so
// the order of lines within a test matters.
extern "C" int vfs_init_small();

namespace {

// The system calls take plain longs, so pointers and numbers both go through this cast. A
// temporary such as p("a").c_str() lives until the end of the full expression, which covers the
// call; a pointer kept in a table needs a string that outlives the table.
#define L(x) ((long)(x))

// Tests share one VFS and one mount name space for the whole process, so a test has to unmount
// what it attaches. The directories stay behind; only mounts are counted.
class MountApi : public ::testing::Test {
protected:
    // Runs once for the suite, before the first SetUp, which already needs a working sys_mkdir.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(vfs_init_small(), 0);
        ASSERT_EQ(shmem_init(), 0);
    }
    void SetUp() override
    {
        // Static because gtest builds a new fixture object for each test: the first gets /mapi1,
        // the next /mapi2, so files left by one test cannot meet the names of another.
        static int n;
        dir = "/mapi" + std::to_string(++n);
        ASSERT_EQ(sys_mkdir(L(dir.c_str()), 0755), 0);
        // p() reads dir, so dir must be set before this loop.
        for (const char *d : {"a", "b", "c"})
            ASSERT_EQ(sys_mkdir(L(p(d).c_str()), 0755), 0);
        // The baseline for TearDown and for the tests that count mounts. It is taken anew for each
        // test, so a mount left behind is charged to the test that left it and not to the ones
        // after.
        mounts_before = mount_count(init_mnt_ns());
    }
    void TearDown() override { EXPECT_EQ(mount_count(init_mnt_ns()), mounts_before) << "a mount was left behind"; }
    std::string p(const std::string &rel) { return dir + "/" + rel; }
    // A fresh context of `type`, created and ready for fsmount.
    long created(const char *type)
    {
        // The checks here are EXPECT because ASSERT cannot be used in a function that returns a
        // value. After a failure the descriptor is still returned, and the caller's ASSERT on the
        // result of fsmount ends the test.
        long fd = sys_fsopen(L(type), FSOPEN_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(sys_fsconfig(fd, FSCONFIG_CMD_CREATE, 0, 0, 0), 0);
        return fd;
    }
    // The next message of a context, or "" when there is none.
    std::string message(long fd)
    {
        // An error and an empty read both come back as "", so tests that must tell -ENODATA from
        // -EMSGSIZE call sys_read themselves.
        char buf[512];
        long n = sys_read(fd, L(buf), sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    // Gives 0 or the negative error of the open, so one call can be compared with 0, -EROFS or
    // -ENOSPC. dfd may be a mount descriptor with a relative name, or AT_FDCWD with a full path.
    // Without O_EXCL an existing file also counts as success. The file is closed at once and so is
    // not open when the test unmounts.
    long create_in(long dfd, const char *name)
    {
        long fd = sys_openat(dfd, L(name), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0)
            sys_close(fd);
        return fd < 0 ? fd : 0;
    }
    // Any error of the stat counts as absence, not just -ENOENT. The record is only a place for
    // the call to write to; its contents are not looked at.
    bool exists(const std::string &path)
    {
        alignas(8) unsigned char st[104];
        return sys_stat64(L(path.c_str()), L(st)) == 0;
    }
    std::string dir;
    int mounts_before = 0;
};

TEST_F(MountApi, NewTreeMountedThroughTheDescriptors)
{
    long fsfd = sys_fsopen(L("tmpfs"), 0);
    ASSERT_GE(fsfd, 0);
    EXPECT_EQ(sys_fsconfig(fsfd, FSCONFIG_SET_STRING, L("source"), L("mine"), 0), 0);
    EXPECT_EQ(sys_fsconfig(fsfd, FSCONFIG_SET_STRING, L("mode"), L("0710"), 0), 0);
    // Values are passed as text even for numbers. The limit of 3 is set here and used up step by
    // step below.
    EXPECT_EQ(sys_fsconfig(fsfd, FSCONFIG_SET_STRING, L("nr_inodes"), L("3"), 0), 0);
    ASSERT_EQ(sys_fsconfig(fsfd, FSCONFIG_CMD_CREATE, 0, 0, 0), 0);
    // The two last arguments concern different things: FSMOUNT_CLOEXEC applies to the new
    // descriptor, MOUNT_ATTR_NODEV to the mount.
    long mfd = sys_fsmount(fsfd, FSMOUNT_CLOEXEC, MOUNT_ATTR_NODEV);
    ASSERT_GE(mfd, 0);
    // The detached tree is reachable through its descriptor only.
    EXPECT_EQ(mount_count(init_mnt_ns()), mounts_before);
    // The mount descriptor serves as the directory for a relative name, which is how a file gets
    // into a tree that has no path yet.
    EXPECT_EQ(create_in(mfd, "early"), 0);
    EXPECT_FALSE(exists(p("a/early")));
    // The empty source path together with MOVE_MOUNT_F_EMPTY_PATH makes mfd itself the thing to
    // move; without the flag an empty path is -ENOENT, as MoveMountChecks shows.
    ASSERT_EQ(sys_move_mount(mfd, L(""), AT_FDCWD, L(p("a").c_str()), MOVE_MOUNT_F_EMPTY_PATH), 0);
    EXPECT_EQ(mount_count(init_mnt_ns()), mounts_before + 1);
    EXPECT_TRUE(exists(p("a/early")));
    alignas(8) unsigned char st[104];
    ASSERT_EQ(sys_stat64(L(p("a").c_str()), L(st)), 0);
    u32 mode;
    // The mode is copied out of the raw stat record, 16 bytes in. The comparison below covers the
    // file type as well as the permission bits, so a root that is not a directory would fail too.
    memcpy(&mode, st + 16, 4);
    EXPECT_EQ(mode, S_IFDIR | 0710u); // the option reached tmpfs
    // nr_inodes=3: the root and "early" leave one.
    EXPECT_EQ(create_in(AT_FDCWD, p("a/second").c_str()), 0);
    // The root is inode 1, "early" 2 and "second" 3, so this one would be the fourth.
    EXPECT_EQ(create_in(AT_FDCWD, p("a/third").c_str()), -ENOSPC);
    // Attached, the descriptor names a mount like any other: moving it
    // again takes it elsewhere, and it outlives both descriptors.
    ASSERT_EQ(sys_move_mount(mfd, L(""), AT_FDCWD, L(p("b").c_str()), MOVE_MOUNT_F_EMPTY_PATH), 0);
    // The path a now leads to the empty directory that the mount had covered.
    EXPECT_FALSE(exists(p("a/early")));
    EXPECT_EQ(sys_close(mfd), 0);
    EXPECT_EQ(sys_close(fsfd), 0);
    EXPECT_TRUE(exists(p("b/early")));
    EXPECT_EQ(sys_umount2(L(p("b").c_str()), 0), 0);
    EXPECT_FALSE(exists(p("b/early")));
}

// A type of one super block for all its mounts, as sysfs and debugfs are.
int single_fill(super_block *sb, fs_context *)
{
    // Fills a super block with nothing but an empty root directory; both test types use it.
    // Success depends on s_root being set, so a failed d_make_root is reported as -ENOMEM.
    inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    root->i_op = &simple_dir_inode_operations;
    root->i_fop = &simple_dir_operations;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}
// get_tree_single hands every context of the type the same super block while it lives, which is
// what CMD_CREATE_EXCL has to refuse.
int single_get_tree(fs_context *fc) { return get_tree_single(fc, single_fill); }
const fs_context_operations single_ops = {.get_tree = single_get_tree};
int single_init(fs_context *fc)
{
    fc->ops = &single_ops;
    return 0;
}
fs_type_record single_type = {.name = "mapisingle", .init_fs_context = single_init, .kill_sb = kill_anon_super};

// A type that counts the super blocks it has ended, to see when a tree
// let go of its last reference.
int killed;
// get_tree_nodev makes a new super block for each context, so one kill belongs to one created tree
// and the count can be followed exactly.
int counted_get_tree(fs_context *fc) { return get_tree_nodev(fc, single_fill); }
const fs_context_operations counted_ops = {.get_tree = counted_get_tree};
int counted_init(fs_context *fc)
{
    fc->ops = &counted_ops;
    return 0;
}
// Called when the last reference to a super block goes. It only counts and then leaves the real
// work to kill_anon_super.
void counted_kill(super_block *sb)
{
    killed++;
    kill_anon_super(sb);
}
fs_type_record counted_type = {.name = "mapicounted", .init_fs_context = counted_init, .kill_sb = counted_kill};

TEST_F(MountApi, DetachedTreeGoesWithItsLastDescriptor)
{
    // A static local registers the type once per process and keeps the result, so running the test
    // again in the same process does not register the same record twice. The counter is reset
    // below for the same reason.
    static const int registered = register_filesystem(&counted_type);
    ASSERT_EQ(registered, 0);
    killed = 0;
    long fsfd = created("mapicounted");
    long mfd = sys_fsmount(fsfd, 0, 0);
    ASSERT_GE(mfd, 0);
    // The context holds the super block as well, so it must be closed first; otherwise the kill
    // expected further down would wait for it.
    EXPECT_EQ(sys_close(fsfd), 0);
    // A duplicate shares the open file of mfd, so closing mfd below is not yet the last close of
    // the tree.
    long dup = sys_dup(mfd);
    ASSERT_GE(dup, 0);
    EXPECT_EQ(sys_close(mfd), 0);
    // An ordinary open and not an O_PATH one: it holds the directory and through it the super
    // block, but does not keep the detached tree together.
    long dfd = sys_openat(dup, L("."), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(dfd, 0);
    EXPECT_EQ(sys_close(dup), 0);
    // The tree went with the last O_PATH descriptor; a directory open in
    // it keeps only its super block.
    EXPECT_EQ(killed, 0);
    EXPECT_EQ(sys_close(dfd), 0);
    EXPECT_EQ(killed, 1);
    // A clone holds the super block after the original mount went, and
    // lets go of it when its descriptor closes unattached.
    ASSERT_EQ(sys_mount(L("c"), L(p("a").c_str()), L("mapicounted"), 0, 0), 0);
    long clone = sys_open_tree(AT_FDCWD, L(p("a").c_str()), OPEN_TREE_CLONE);
    ASSERT_GE(clone, 0);
    // The clone is a mount of its own, so the original can be unmounted while the clone's
    // descriptor is open.
    EXPECT_EQ(sys_umount2(L(p("a").c_str()), 0), 0);
    EXPECT_EQ(killed, 1);
    EXPECT_EQ(sys_close(clone), 0);
    EXPECT_EQ(killed, 2);
    // Once attached, closing the descriptor changes nothing.
    fsfd = created("mapicounted");
    mfd = sys_fsmount(fsfd, 0, 0);
    ASSERT_GE(mfd, 0);
    EXPECT_EQ(sys_close(fsfd), 0);
    ASSERT_EQ(sys_move_mount(mfd, L(""), AT_FDCWD, L(p("a").c_str()), MOVE_MOUNT_F_EMPTY_PATH), 0);
    EXPECT_EQ(sys_close(mfd), 0);
    EXPECT_EQ(killed, 2);
    // After the attach the name space holds the tree, so it takes the unmount to bring the third
    // kill.
    EXPECT_EQ(sys_umount2(L(p("a").c_str()), 0), 0);
    EXPECT_EQ(killed, 3);
}

TEST_F(MountApi, FsconfigArgumentChecks)
{
    long fsfd = sys_fsopen(L("tmpfs"), 0);
    ASSERT_GE(fsfd, 0);
    // An open descriptor of the wrong sort, for the -EINVAL case; the number 999, which is not
    // open, gives -EBADF instead.
    long other = sys_openat(AT_FDCWD, L(dir.c_str()), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(other, 0);
    // Only 4 bytes long, yet one case claims 1048577 bytes for it: that size has to be refused
    // before anything is copied.
    char blob[4] = {1, 2, 3, 4};
    std::string long_key(256, 'k');
    // The columns after the label follow the argument order of sys_fsconfig, then the expected
    // result. Most cases run on the same context in this order. The two that succeed stand last
    // and so also show that the refusals before them did not put the context into its failed
    // state.
    const struct {
        const char *what;
        long fd, cmd, key, value, aux, want;
    } cases[] = {
        {"negative descriptor", -1, FSCONFIG_SET_FLAG, L("ro"), 0, 0, -EINVAL},
        {"unknown command", fsfd, 9, 0, 0, 0, -EOPNOTSUPP},
        {"flag without key", fsfd, FSCONFIG_SET_FLAG, 0, 0, 0, -EINVAL},
        {"flag with value", fsfd, FSCONFIG_SET_FLAG, L("ro"), L("x"), 0, -EINVAL},
        {"flag with aux", fsfd, FSCONFIG_SET_FLAG, L("ro"), 0, 1, -EINVAL},
        {"string without value", fsfd, FSCONFIG_SET_STRING, L("size"), 0, 0, -EINVAL},
        {"string with aux", fsfd, FSCONFIG_SET_STRING, L("size"), L("1M"), 1, -EINVAL},
        {"binary of 0 bytes", fsfd, FSCONFIG_SET_BINARY, L("k"), L(blob), 0, -EINVAL},
        {"binary over 1 MiB", fsfd, FSCONFIG_SET_BINARY, L("k"), L(blob), (1 << 20) + 1, -EINVAL},
        {"path with bad dirfd", fsfd, FSCONFIG_SET_PATH, L("k"), L("/"), -5, -EINVAL},
        {"fd with value", fsfd, FSCONFIG_SET_FD, L("k"), L("x"), 0, -EINVAL},
        {"fd negative", fsfd, FSCONFIG_SET_FD, L("k"), 0, -1, -EINVAL},
        {"create with key", fsfd, FSCONFIG_CMD_CREATE, L("k"), 0, 0, -EINVAL},
        {"reconfigure with aux", fsfd, FSCONFIG_CMD_RECONFIGURE, 0, 0, 3, -EINVAL},
        {"closed descriptor", 999, FSCONFIG_SET_FLAG, L("ro"), 0, 0, -EBADF},
        {"not a context", other, FSCONFIG_SET_FLAG, L("ro"), 0, 0, -EINVAL},
        {"key too long", fsfd, FSCONFIG_SET_FLAG, L(long_key.c_str()), 0, 0, -EINVAL},
        {"fd not open", fsfd, FSCONFIG_SET_FD, L("k"), 0, 999, -EBADF},
        {"unknown parameter", fsfd, FSCONFIG_SET_STRING, L("bogus"), L("1"), 0, -EINVAL},
        {"binary to tmpfs", fsfd, FSCONFIG_SET_BINARY, L("size"), L(blob), 4, -EINVAL},
        {"reconfigure of a new context", fsfd, FSCONFIG_CMD_RECONFIGURE, 0, 0, 0, -EBUSY},
        {"common flag", fsfd, FSCONFIG_SET_FLAG, L("ro"), 0, 0, 0},
        {"tmpfs size", fsfd, FSCONFIG_SET_STRING, L("size"), L("1M"), 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sys_fsconfig(c.fd, c.cmd, c.key, c.value, c.aux), c.want) << c.what;
    sys_close(other);
    sys_close(fsfd);
}

TEST_F(MountApi, PhasesAndMessages)
{
    long fsfd = sys_fsopen(L("tmpfs"), 0);
    ASSERT_GE(fsfd, 0);
    // Nothing logged yet.
    char buf[8];
    // An empty log is an error and not a read of 0 bytes.
    EXPECT_EQ(sys_read(fsfd, L(buf), sizeof buf), -ENODATA);
    EXPECT_EQ(sys_fsmount(fsfd, 0, 0), -EBUSY); // no tree yet
    EXPECT_EQ(sys_fsconfig(fsfd, FSCONFIG_SET_STRING, L("bogus"), L("1"), 0), -EINVAL);
    // The parameter is known but its value is no number. This queues the second message, which the
    // short read below is aimed at.
    EXPECT_EQ(sys_fsconfig(fsfd, FSCONFIG_SET_STRING, L("nr_inodes"), L("x"), 0), -EINVAL);
    // The messages in order; a short buffer loses the one it was too
    // short for.
    std::string first = message(fsfd);
    // The letter before the space gives the severity, here an error.
    EXPECT_EQ(first.substr(0, 2), "e ");
    EXPECT_NE(first.find("Unknown parameter 'bogus'"), std::string::npos) << first;
    EXPECT_EQ(first.back(), '\n');
    EXPECT_EQ(sys_read(fsfd, L(buf), 4), -EMSGSIZE);
    // Two messages were queued: the first was read whole, the second was dropped by the read of 4
    // bytes, so nothing is left.
    EXPECT_EQ(sys_read(fsfd, L(buf), sizeof buf), -ENODATA);
    // A refused parameter leaves the context usable.
    ASSERT_EQ(sys_fsconfig(fsfd, FSCONFIG_CMD_CREATE, 0, 0, 0), 0);
    // Creating is a one-time step. Once the tree exists, parameters and a reconfigure are refused
    // too, until fsmount has taken the tree.
    EXPECT_EQ(sys_fsconfig(fsfd, FSCONFIG_CMD_CREATE, 0, 0, 0), -EBUSY);
    EXPECT_EQ(sys_fsconfig(fsfd, FSCONFIG_SET_STRING, L("size"), L("1M"), 0), -EBUSY);
    EXPECT_EQ(sys_fsconfig(fsfd, FSCONFIG_CMD_RECONFIGURE, 0, 0, 0), -EBUSY);
    // fsmount's own checks come before the context's.
    EXPECT_EQ(sys_fsmount(fsfd, 2, 0), -EINVAL);
    EXPECT_EQ(sys_fsmount(fsfd, 0, 0x40000000), -EINVAL);
    // The atime modes are values of one field and not independent flags, so two of them together
    // name no mode.
    EXPECT_EQ(sys_fsmount(fsfd, 0, MOUNT_ATTR_NOATIME | MOUNT_ATTR_STRICTATIME), -EINVAL);
    EXPECT_EQ(sys_fsmount(999, 0, 0), -EBADF);
    // The refused calls above did not use up the tree, so fsmount still succeeds here.
    long mfd = sys_fsmount(fsfd, 0, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOATIME);
    ASSERT_GE(mfd, 0);
    // Compare the directory descriptor in FsconfigArgumentChecks: open for reading but no context,
    // it gives -EINVAL.
    EXPECT_EQ(sys_fsmount(mfd, 0, 0), -EBADF); // an O_PATH descriptor reads nothing
    // Read-only comes from the mount's attribute here; the context was never given "ro".
    EXPECT_EQ(create_in(mfd, "f"), -EROFS);
    sys_close(mfd);
    sys_close(fsfd);
    // The type must exist; the flags are checked.
    EXPECT_EQ(sys_fsopen(L("nosuchfs"), 0), -ENODEV);
    EXPECT_EQ(sys_fsopen(L("tmpfs"), 2), -EINVAL);
    EXPECT_EQ(sys_fsopen(0, 0), -EFAULT);
}

TEST_F(MountApi, CreateExclusiveRefusesASharedSuperBlock)
{
    static const int registered = register_filesystem(&single_type);
    ASSERT_EQ(registered, 0);
    long first = sys_fsopen(L("mapisingle"), 0);
    ASSERT_GE(first, 0);
    // The first context finds no super block of the type yet, so an exclusive create succeeds. It
    // stays open to the end of the test, which keeps that super block there for the other two to
    // meet.
    ASSERT_EQ(sys_fsconfig(first, FSCONFIG_CMD_CREATE_EXCL, 0, 0, 0), 0);
    long second = sys_fsopen(L("mapisingle"), 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(sys_fsconfig(second, FSCONFIG_CMD_CREATE_EXCL, 0, 0, 0), -EBUSY);
    EXPECT_NE(message(second).find("reusing"), std::string::npos);
    // Failed: nothing but close is left.
    EXPECT_EQ(sys_fsconfig(second, FSCONFIG_CMD_CREATE, 0, 0, 0), -EBUSY);
    long third = sys_fsopen(L("mapisingle"), 0);
    EXPECT_EQ(sys_fsconfig(third, FSCONFIG_CMD_CREATE, 0, 0, 0), 0);
    for (long fd : {first, second, third})
        sys_close(fd);
}

TEST_F(MountApi, FspickReconfiguresAMountedSuperBlock)
{
    ASSERT_EQ(sys_mount(L("t"), L(p("a").c_str()), L("tmpfs"), 0, L("nr_inodes=10")), 0);
    EXPECT_EQ(sys_mkdir(L(p("a/sub").c_str()), 0755), 0);
    EXPECT_EQ(sys_fspick(AT_FDCWD, L(p("a/sub").c_str()), 0), -EINVAL); // not a mount's root
    EXPECT_EQ(sys_fspick(AT_FDCWD, L(p("a").c_str()), 0x10), -EINVAL);
    EXPECT_EQ(sys_fspick(AT_FDCWD, L(p("nowhere").c_str()), 0), -ENOENT);
    long dfd = sys_openat(AT_FDCWD, L(p("a").c_str()), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(dfd, 0);
    // An empty path needs FSPICK_EMPTY_PATH even when the directory descriptor is good.
    EXPECT_EQ(sys_fspick(dfd, L(""), 0), -ENOENT);
    long fd = sys_fspick(dfd, L(""), FSPICK_EMPTY_PATH | FSPICK_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The context keeps hold of the super block by itself, so the directory it was picked through
    // can go.
    sys_close(dfd);
    // A picked context starts in the reconfigure phase: it has a super block already, so there is
    // nothing to create and no new tree for fsmount.
    EXPECT_EQ(sys_fsconfig(fd, FSCONFIG_CMD_CREATE, 0, 0, 0), -EBUSY);
    EXPECT_EQ(sys_fsmount(fd, 0, 0), -EBUSY);
    // Setting the flag only records it; the mounted super block changes with CMD_RECONFIGURE.
    EXPECT_EQ(sys_fsconfig(fd, FSCONFIG_SET_FLAG, L("ro"), 0, 0), 0);
    EXPECT_EQ(sys_fsconfig(fd, FSCONFIG_CMD_RECONFIGURE, 0, 0, 0), 0);
    EXPECT_EQ(create_in(AT_FDCWD, p("a/f").c_str()), -EROFS);
    // The same descriptor takes another round, which changes only what
    // it names: the super block stays read-only without a flag.
    EXPECT_EQ(sys_fsconfig(fd, FSCONFIG_SET_STRING, L("nr_inodes"), L("20"), 0), 0);
    EXPECT_EQ(sys_fsconfig(fd, FSCONFIG_CMD_RECONFIGURE, 0, 0, 0), 0);
    EXPECT_EQ(create_in(AT_FDCWD, p("a/f").c_str()), -EROFS);
    EXPECT_EQ(sys_fsconfig(fd, FSCONFIG_SET_FLAG, L("rw"), 0, 0), 0);
    EXPECT_EQ(sys_fsconfig(fd, FSCONFIG_CMD_RECONFIGURE, 0, 0, 0), 0);
    EXPECT_EQ(create_in(AT_FDCWD, p("a/f").c_str()), 0);
    // tmpfs refuses fewer inodes than are in use; the context has failed.
    EXPECT_EQ(sys_fsconfig(fd, FSCONFIG_SET_STRING, L("nr_inodes"), L("1"), 0), 0);
    // The root, "sub" and "f" use 3 inodes. The value 1 is a valid number, so setting it passed,
    // and the conflict shows only when it is applied.
    EXPECT_EQ(sys_fsconfig(fd, FSCONFIG_CMD_RECONFIGURE, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_fsconfig(fd, FSCONFIG_SET_FLAG, L("ro"), 0, 0), -EBUSY);
    sys_close(fd);
    EXPECT_EQ(sys_umount2(L(p("a").c_str()), 0), 0);
}

TEST_F(MountApi, OpenTreeAndClones)
{
    ASSERT_EQ(sys_mount(L("top"), L(p("a").c_str()), L("ramfs"), 0, 0), 0);
    ASSERT_EQ(sys_mkdir(L(p("a/sub").c_str()), 0755), 0);
    ASSERT_EQ(sys_mkdir(L(p("a/sub/inner").c_str()), 0755), 0);
    ASSERT_EQ(sys_mount(L("below"), L(p("a/sub/inner").c_str()), L("ramfs"), 0, 0), 0);
    // This file lands in the lower mount, so its presence tells later whether a clone brought that
    // mount along.
    ASSERT_EQ(create_in(AT_FDCWD, p("a/sub/inner/deep").c_str()), 0);
    // AT_RECURSIVE has a meaning only together with OPEN_TREE_CLONE.
    EXPECT_EQ(sys_open_tree(AT_FDCWD, L(p("a").c_str()), AT_RECURSIVE), -EINVAL);
    EXPECT_EQ(sys_open_tree(AT_FDCWD, L(p("a").c_str()), 0x2), -EINVAL);
    // Without a clone: the place itself, as O_PATH opens it.
    long fd = sys_open_tree(AT_FDCWD, L(p("a").c_str()), OPEN_TREE_CLOEXEC);
    ASSERT_GE(fd, 0);
    char c;
    // The descriptor names a place but cannot be read, which tells it from an ordinary open.
    EXPECT_EQ(sys_read(fd, L(&c), 1), -EBADF);
    // An attached mount moves through such a descriptor too, and back.
    ASSERT_EQ(sys_move_mount(fd, L(""), AT_FDCWD, L(p("b").c_str()), MOVE_MOUNT_F_EMPTY_PATH), 0);
    EXPECT_TRUE(exists(p("b/sub/inner/deep")));
    // The descriptor follows its mount and not the path it was opened by, so it still names the
    // mount now at b. The lower mount travels along both times.
    ASSERT_EQ(sys_move_mount(fd, L(""), AT_FDCWD, L(p("a").c_str()), MOVE_MOUNT_F_EMPTY_PATH), 0);
    sys_close(fd);
    // A clone of a subdirectory, without and with the mounts below it.
    long flat = sys_open_tree(AT_FDCWD, L(p("a/sub").c_str()), OPEN_TREE_CLONE);
    long rec = sys_open_tree(AT_FDCWD, L(p("a/sub").c_str()), OPEN_TREE_CLONE | AT_RECURSIVE);
    ASSERT_GE(flat, 0);
    ASSERT_GE(rec, 0);
    // Only the two mounts made by sys_mount count; the clones are still detached.
    EXPECT_EQ(mount_count(init_mnt_ns()), mounts_before + 2);
    ASSERT_EQ(sys_move_mount(flat, L(""), AT_FDCWD, L(p("b").c_str()), MOVE_MOUNT_F_EMPTY_PATH), 0);
    ASSERT_EQ(sys_move_mount(rec, L(""), AT_FDCWD, L(p("c").c_str()), MOVE_MOUNT_F_EMPTY_PATH), 0);
    // The two original mounts, 1 for the flat clone and 2 for the recursive one: 5 above the
    // baseline.
    EXPECT_EQ(mount_count(init_mnt_ns()), mounts_before + 2 + 1 + 2);
    EXPECT_TRUE(exists(p("b/inner")));
    // The flat clone shows the bare directory that the lower mount covers in the original.
    EXPECT_FALSE(exists(p("b/inner/deep")));
    EXPECT_TRUE(exists(p("c/inner/deep")));
    // The clone shows the same files.
    ASSERT_EQ(create_in(AT_FDCWD, p("b/shared").c_str()), 0);
    EXPECT_TRUE(exists(p("a/sub/shared")));
    sys_close(flat);
    sys_close(rec);
    EXPECT_TRUE(exists(p("c/inner/deep")));
    // The lower mount goes first, since a mount with another on top of its tree is busy.
    EXPECT_EQ(sys_umount2(L(p("c/inner").c_str()), 0), 0);
    EXPECT_EQ(sys_umount2(L(p("c").c_str()), 0), 0);
    EXPECT_EQ(sys_umount2(L(p("b").c_str()), 0), 0);
    // A clone never attached goes with its descriptor, submounts too.
    long gone = sys_open_tree(AT_FDCWD, L(p("a").c_str()), OPEN_TREE_CLONE | AT_RECURSIVE);
    ASSERT_GE(gone, 0);
    EXPECT_EQ(sys_close(gone), 0);
    EXPECT_EQ(sys_umount2(L(p("a/sub/inner").c_str()), 0), 0);
    EXPECT_EQ(sys_umount2(L(p("a").c_str()), 0), 0);
}

TEST_F(MountApi, MoveMountChecks)
{
    ASSERT_EQ(sys_mount(L("m"), L(p("a").c_str()), L("ramfs"), 0, 0), 0);
    ASSERT_EQ(sys_mkdir(L(p("a/in").c_str()), 0755), 0);
    ASSERT_EQ(create_in(AT_FDCWD, p("a/file").c_str()), 0);
    const std::string a = p("a"), b = p("b"), in = p("a/in"), file = p("a/file");
    // The paths are std::string members because p() returns temporaries. Every case is refused, so
    // the mount is still at a for the real move below. The file lies inside the mount being moved,
    // like "in", yet gives -EINVAL and not -ELOOP: the mismatch of directory and file is found
    // first.
    const struct {
        const char *what;
        std::string from, to;
        long flags, want;
    } cases[] = {
        {"unknown flag", a, b, 0x8, -EINVAL},
        {"beneath with a group", a, b, MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP, -EINVAL},
        {"group", a, b, MOVE_MOUNT_SET_GROUP, -EINVAL},
        {"not a mount's root", in, b, 0, -EINVAL},
        {"into itself", a, in, 0, -ELOOP},
        {"directory onto a file", a, file, 0, -EINVAL},
        {"from nowhere", p("none"), b, 0, -ENOENT},
        {"to nowhere", a, p("none"), 0, -ENOENT},
        {"the name space's root", "/", b, 0, -EINVAL},
        {"empty without the flag", "", b, 0, -ENOENT},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sys_move_mount(AT_FDCWD, L(c.from.c_str()), AT_FDCWD, L(c.to.c_str()), c.flags), c.want) << c.what;
    // An attached mount moves like MS_MOVE.
    ASSERT_EQ(sys_move_mount(AT_FDCWD, L(a.c_str()), AT_FDCWD, L(b.c_str()), 0), 0);
    EXPECT_TRUE(exists(p("b/file")));
    EXPECT_FALSE(exists(p("a/file")));
    EXPECT_EQ(sys_umount2(L(b.c_str()), 0), 0);
}

TEST_F(MountApi, MountSetattr)
{
    ASSERT_EQ(sys_mount(L("m"), L(p("a").c_str()), L("ramfs"), 0, 0), 0);
    ASSERT_EQ(sys_mkdir(L(p("a/in").c_str()), 0755), 0);
    ASSERT_EQ(sys_mount(L("n"), L(p("a/in").c_str()), L("ramfs"), 0, 0), 0);
    ASSERT_EQ(sys_mkdir(L(p("a/plain").c_str()), 0755), 0);
    // A structure longer than the 32 bytes of mount_attr, as a newer caller might pass. All cases
    // use it, with the tail at zero. The size of 4097 is far more than the buffer holds, so it
    // must be refused by its number alone.
    struct {
        mount_attr attr;
        unsigned char tail[8];
    } big = {};
    const std::string a = p("a");
    // The first three numbers of an attribute are the bits to set, the bits to clear and the
    // propagation; the fourth is a descriptor for the idmap. Cases that succeed act on the mount
    // at a, so "private" at the end undoes "shared". The descriptor 1ull << 32 would become 0 if
    // it were cut to 32 bits.
    const struct {
        const char *what;
        mount_attr attr;
        long flags, size, want;
    } cases[] = {
        {"unknown flag", {MOUNT_ATTR_RDONLY, 0, 0, 0}, 0x1, 32, -EINVAL},
        {"short", {MOUNT_ATTR_RDONLY, 0, 0, 0}, 0, 24, -EINVAL},
        {"over a page", {MOUNT_ATTR_RDONLY, 0, 0, 0}, 0, 4097, -E2BIG},
        {"nothing to do", {}, 0, 32, 0},
        {"unknown attribute", {0x400, 0, 0, 0}, 0, 32, -EINVAL},
        {"two propagations", {0, 0, MS_PRIVATE | MS_SHARED, 0}, 0, 32, -EINVAL},
        {"unknown propagation", {0, 0, MS_RDONLY, 0}, 0, 32, -EINVAL},
        {"shared", {0, 0, MS_SHARED, 0}, 0, 32, 0},
        {"part of the atime mode cleared", {MOUNT_ATTR_NOATIME, MOUNT_ATTR_NOATIME, 0, 0}, 0, 32, -EINVAL},
        {"atime set without clearing", {MOUNT_ATTR_NOATIME, 0, 0, 0}, 0, 32, -EINVAL},
        {"bad atime value", {0x30, MOUNT_ATTR__ATIME, 0, 0}, 0, 32, -EINVAL},
        {"idmap cleared", {0, MOUNT_ATTR_IDMAP, 0, 0}, 0, 32, -EINVAL},
        {"idmap without a descriptor", {MOUNT_ATTR_IDMAP, 0, 0, 999}, 0, 32, -EBADF},
        {"idmap of a huge descriptor", {MOUNT_ATTR_IDMAP, 0, 0, 1ull << 32}, 0, 32, -EBADF},
        {"private", {0, 0, MS_PRIVATE, 0}, 0, 32, 0},
    };
    for (const auto &c : cases) {
        big.attr = c.attr;
        EXPECT_EQ(sys_mount_setattr(AT_FDCWD, L(a.c_str()), c.flags, L(&big), c.size), c.want) << c.what;
    }
    // A longer structure is fine while its tail is zero.
    big.attr = {MOUNT_ATTR_NOEXEC, 0, 0, 0};
    // The size is 40 here: the 32 known bytes and 8 more that are zero.
    EXPECT_EQ(sys_mount_setattr(AT_FDCWD, L(a.c_str()), 0, L(&big), sizeof big), 0);
    // The very last byte is set, so the check has to reach the end of the tail.
    big.tail[7] = 1;
    EXPECT_EQ(sys_mount_setattr(AT_FDCWD, L(a.c_str()), 0, L(&big), sizeof big), -E2BIG);
    mount_attr ro = {MOUNT_ATTR_RDONLY, 0, 0, 0};
    // A plain directory inside the mount is not a mount's root.
    EXPECT_EQ(sys_mount_setattr(AT_FDCWD, L(p("a/plain").c_str()), 0, L(&ro), 32), -EINVAL);
    EXPECT_EQ(sys_mount_setattr(AT_FDCWD, L(0), 0, L(&ro), 32), -EFAULT);
    // Read-only on the top alone, then on the whole tree.
    ASSERT_EQ(sys_mount_setattr(AT_FDCWD, L(a.c_str()), 0, L(&ro), 32), 0);
    EXPECT_EQ(create_in(AT_FDCWD, p("a/f").c_str()), -EROFS);
    // The mount at a/in has attributes of its own, which a change without AT_RECURSIVE leaves
    // alone.
    EXPECT_EQ(create_in(AT_FDCWD, p("a/in/f").c_str()), 0);
    ASSERT_EQ(sys_mount_setattr(AT_FDCWD, L(a.c_str()), AT_RECURSIVE, L(&ro), 32), 0);
    EXPECT_EQ(create_in(AT_FDCWD, p("a/in/g").c_str()), -EROFS);
    // The bit stands in the second place, the bits to clear; zero in the first would on its own
    // change nothing.
    mount_attr rw = {0, MOUNT_ATTR_RDONLY, 0, 0};
    ASSERT_EQ(sys_mount_setattr(AT_FDCWD, L(a.c_str()), AT_RECURSIVE, L(&rw), 32), 0);
    EXPECT_EQ(create_in(AT_FDCWD, p("a/g").c_str()), 0);
    EXPECT_EQ(create_in(AT_FDCWD, p("a/in/g").c_str()), 0);
    // A detached tree may be changed before it is attached.
    long fsfd = created("ramfs");
    long mfd = sys_fsmount(fsfd, 0, 0);
    ASSERT_GE(mfd, 0);
    // The detached tree has no path, so it is named by its descriptor and an empty path, which
    // needs AT_EMPTY_PATH.
    ASSERT_EQ(sys_mount_setattr(mfd, L(""), AT_EMPTY_PATH, L(&ro), 32), 0);
    EXPECT_EQ(create_in(mfd, "f"), -EROFS);
    sys_close(mfd);
    sys_close(fsfd);
    EXPECT_EQ(sys_umount2(L(p("a/in").c_str()), 0), 0);
    EXPECT_EQ(sys_umount2(L(a.c_str()), 0), 0);
}

TEST_F(MountApi, EveryCallNeedsTheAdministratorRight)
{
    ASSERT_EQ(sys_mount(L("m"), L(p("a").c_str()), L("ramfs"), 0, 0), 0);
    // A context that is ready for fsmount, so the -EPERM below can only come from the right of the
    // caller at that moment, not of the one who made the context.
    long fsfd = created("ramfs"); // made while privileged
    cred user = {1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, nullptr};
    // From here to the restoring call the checks are EXPECT: an ASSERT would return early and
    // leave the following tests running with these credentials, which live on this function's
    // stack.
    override_creds_all(&user);
    mount_attr ro = {MOUNT_ATTR_RDONLY, 0, 0, 0};
    EXPECT_EQ(sys_fsopen(L("ramfs"), 0), -EPERM);
    EXPECT_EQ(sys_fspick(AT_FDCWD, L(p("a").c_str()), 0), -EPERM);
    EXPECT_EQ(sys_fsmount(fsfd, 0, 0), -EPERM);
    // The clone makes a new mount and needs the right; the same call without the flag succeeds
    // below.
    EXPECT_EQ(sys_open_tree(AT_FDCWD, L(p("a").c_str()), OPEN_TREE_CLONE), -EPERM);
    EXPECT_EQ(sys_move_mount(AT_FDCWD, L(p("a").c_str()), AT_FDCWD, L(p("b").c_str()), 0), -EPERM);
    EXPECT_EQ(sys_mount_setattr(AT_FDCWD, L(p("a").c_str()), 0, L(&ro), 32), -EPERM);
    // Looking at a place needs no right.
    long fd = sys_open_tree(AT_FDCWD, L(p("a").c_str()), 0);
    EXPECT_GE(fd, 0);
    // The former rights must be back before the unmount at the end.
    override_creds_all(nullptr);
    sys_close(fd);
    sys_close(fsfd);
    EXPECT_EQ(sys_umount2(L(p("a").c_str()), 0), 0);
}

} // namespace
