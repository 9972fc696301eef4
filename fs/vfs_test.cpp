// The file-system core on the host: name hashing against an independent
// model, path lookup on ramfs, open-flag rules, descriptors, mount lines,
// option parsing and the cpio unpacker.
#include <gtest/gtest.h>
#include <host_shim.h>

#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/initramfs.h>
#include <kavro/slab.h>
#include <kavro/mount.h>
#include <uapi/kavro/mount.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../mm/test_arena.h"

namespace {

// File data lives in page-cache pages: the page allocator runs over a
// block of host memory for the whole program.
struct PageArena : ::testing::Environment {
    void SetUp() override { arena.boot(64 << 20); }
    mmtest::Arena arena;
};
// GoogleTest takes ownership of the environment and runs its SetUp before the first test, so no
// test has to boot the page allocator itself. The initializer runs before main. The pointer is not
// read again, hence maybe_unused.
[[maybe_unused]] ::testing::Environment *const page_arena = ::testing::AddGlobalTestEnvironment(new PageArena);

// Without the variable the tests expect to be started from the top of the source tree. The null
// check comes first because a std::string must not be built from a null pointer.
std::string src_dir() { return getenv("QUENDAY_SOURCE_DIR") ? getenv("QUENDAY_SOURCE_DIR") : "."; }

// Fixture that gives a test a directory of its own on one file system shared by the whole program.
// Nothing removes that directory afterwards, so names are built with p() to keep tests apart.
// Settings, credentials and open descriptors are global too, and a test that changes one has to
// put it back.
class Vfs : public ::testing::Test {
protected:
    // GoogleTest calls this once for each suite, and the fixtures derived from this class inherit
    // it. vfs_init_small() therefore runs several times in one program and has to return 0 each
    // time.
    static void SetUpTestSuite() { ASSERT_EQ(vfs_init_small(), 0); }
    void SetUp() override
    {
        // One counter serves the derived fixtures as well, because they all come through this
        // function. The first test gets "/t1", the next "/t2", whatever suite they belong to.
        static int n;
        dir = "/t" + std::to_string(++n);
        ASSERT_EQ(do_mkdirat(AT_FDCWD, getname_kernel(dir.c_str()), 0755), 0);
    }
    std::string p(const std::string &rel) { return dir + "/" + rel; }
    int mkdir(const std::string &rel) { return do_mkdirat(AT_FDCWD, getname_kernel(p(rel).c_str()), 0755); }
    // Only the link's own name is put below the test directory. The target is stored as given, so
    // a caller who wants an absolute body passes p(...) and one who wants a relative body passes
    // the bare text.
    int symlink(const std::string &target, const std::string &rel)
    {
        return do_symlinkat(getname_kernel(target.c_str()), AT_FDCWD, getname_kernel(p(rel).c_str()));
    }
    // Takes a full path, unlike mkdir() and symlink(), which add the directory themselves. Returns
    // 0 or a negative error from the open or the write, so callers can compare it with values such
    // as -EROFS.
    int write_file(const std::string &path, const std::string &data)
    {
        file *f = filp_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (IS_ERR(f))
            return (int)PTR_ERR(f);
        loff_t_k pos = 0;
        ssize_t_k n = kernel_write(f, data.data(), data.size(), &pos);
        filp_close(f, nullptr);
        return n < 0 ? (int)n : 0;
    }
    // An open failure comes back as text, so one string comparison covers both outcomes: error -2
    // gives "ERR-2". One read of at most 256 bytes is done, which bounds the content a test can
    // check this way.
    std::string read_file(const std::string &path)
    {
        file *f = filp_open(path.c_str(), O_RDONLY, 0);
        if (IS_ERR(f))
            return "ERR" + std::to_string(PTR_ERR(f));
        char buf[256];
        loff_t_k pos = 0;
        ssize_t_k n = kernel_read(f, buf, sizeof buf, &pos);
        filp_close(f, nullptr);
        // A negative count must not reach the size_t cast, where it would become a huge length. A
        // failed read therefore gives an empty string.
        return std::string(buf, n > 0 ? (size_t)n : 0);
    }
    // Reports only whether the path resolves. A successful kern_path() hands over a reference,
    // which is dropped at once; a reference left behind could keep a later unmount busy. Passing 0
    // as flags leaves a symlink at the end of the path unfollowed.
    int lookup(const std::string &path, unsigned int flags = LOOKUP_FOLLOW)
    {
        struct path r;
        int err = kern_path(path.c_str(), flags, &r);
        if (!err)
            path_put(&r);
        return err;
    }
    std::string dir;
};

// Each line of the script's output holds a salt, the name in hexadecimal and the expected hash.
// The name is hex-coded so that blanks and unprintable bytes survive the whitespace-separated
// reading.
TEST(NameHash, MatchesTheIndependentModel)
{
    std::string cmd = std::string(QUENDAY_PYTHON) + " " + src_dir() + "/fs/name_hash_vectors.py";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    int n = 0;
    while (fgets(line, sizeof line, f)) {
        std::istringstream in(line);
        unsigned long long salt, want;
        std::string hex, name;
        ASSERT_TRUE(in >> salt >> hex >> want) << line;
        // Two digits make one byte: "62696e" gives 0x62, 0x69, 0x6e, which is "bin". A lone "-"
        // stands for the empty name, since the stream extraction above cannot return an empty
        // field.
        for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
            name += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
        EXPECT_EQ(full_name_hash((void *)(uintptr_t)salt, name.data(), (unsigned int)name.size()), want)
            << salt << " '" << name << "'";
        // This variant finds the length itself and returns both results in one word: the hash in
        // the low 32 bits and the length in the high 32. For "bin" the upper half is 3.
        u64 hl = hashlen_string((void *)(uintptr_t)salt, name.c_str());
        EXPECT_EQ((u32)hl, want);
        EXPECT_EQ(hl >> 32, name.size());
        n++;
    }
    pclose(f);
    // Without a fixed count the test would pass when the script fails to start or prints nothing,
    // because the loop would then check no line at all.
    EXPECT_EQ(n, 42);
    // A component ends at '/', and the hash of "bin/sh" is that of "bin".
    EXPECT_EQ(hash_name(nullptr, "bin/sh"), hashlen_string(nullptr, "bin"));
}

// l1 points to the target, l2 to l1 and so on, so resolving lN follows exactly N links. That puts
// l40 on the limit and l41 one past it.
TEST_F(Vfs, SymlinkChainOf40ResolvesAnd41IsELOOP)
{
    ASSERT_EQ(write_file(p("target"), "x"), 0);
    std::string prev = p("target");
    for (int i = 1; i <= 41; i++) {
        std::string name = "l" + std::to_string(i);
        ASSERT_EQ(symlink(prev, name), 0);
        prev = p(name);
    }
    EXPECT_EQ(lookup(p("l40")), 0);
    EXPECT_EQ(lookup(p("l41")), -ELOOP);
    EXPECT_EQ(lookup(p("l41"), 0), 0); // not followed at the end
    EXPECT_EQ(read_file(p("l40")), "x");
}

TEST_F(Vfs, NameLengthAndComponents)
{
    // 4095 characters and the terminating null make 4096 bytes, the longest name accepted here.
    // One more character is refused, and so is the empty string, with a different error.
    std::string long_name(4095, 'a');
    filename *f = getname_kernel(long_name.c_str());
    ASSERT_FALSE(IS_ERR(f));
    // No path call takes this filename, so the test releases it itself.
    putname(f);
    std::string too_long(4096, 'a');
    EXPECT_EQ(PTR_ERR(getname_kernel(too_long.c_str())), -ENAMETOOLONG);
    EXPECT_EQ(PTR_ERR(getname_kernel("")), -ENOENT);
    ASSERT_EQ(write_file(p("file"), "data"), 0);
    // A trailing slash demands a directory. The file exists, so the answer is -ENOTDIR and not
    // -ENOENT, the same as for a component below a file.
    EXPECT_EQ(lookup(p("file/")), -ENOTDIR);
    EXPECT_EQ(lookup(p("file/x")), -ENOTDIR);
    EXPECT_EQ(lookup(p("missing")), -ENOENT);
    ASSERT_EQ(mkdir("d"), 0);
    EXPECT_EQ(lookup(p("d/../file")), 0);
    // substr(1) drops the leading slash: for "/t7" the path becomes "/../../t7/file".
    EXPECT_EQ(lookup("/../../" + dir.substr(1) + "/file"), 0); // ".." at the root stays
    EXPECT_EQ(mkdir("d"), -EEXIST);
}

// A relative body starts from the directory that holds the link, an absolute one from the root.
// Through "root", which points to "/", the path "/t7/root/t7/d/f" starts again at the top and ends
// at "/t7/d/f".
TEST_F(Vfs, RelativeAndAbsoluteLinkBodies)
{
    ASSERT_EQ(mkdir("d"), 0);
    ASSERT_EQ(write_file(p("d/f"), "hello"), 0);
    ASSERT_EQ(symlink("d/f", "rel"), 0);
    ASSERT_EQ(symlink(p("d"), "abs"), 0);
    ASSERT_EQ(symlink("/", "root"), 0);
    EXPECT_EQ(read_file(p("rel")), "hello");
    EXPECT_EQ(read_file(p("abs/f")), "hello");
    EXPECT_EQ(lookup(p("root") + dir + "/d/f"), 0);
    char buf[64];
    // readlink does not terminate its result, so the string is built from the returned count. The
    // body must come back as stored, "d/f", and not as the resolved path.
    int n = do_readlinkat(AT_FDCWD, p("rel").c_str(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "d/f");
}

TEST_F(Vfs, ProtectedSymlinksInStickyWorldWritableDirectory)
{
    // The four protections have to start switched off. Other tests rely on that, and the ones that
    // turn a protection on turn it off again.
    EXPECT_EQ(sysctl_protected_symlinks, 0);
    EXPECT_EQ(sysctl_protected_hardlinks, 0);
    EXPECT_EQ(sysctl_protected_fifos, 0);
    EXPECT_EQ(sysctl_protected_regular, 0);
    ASSERT_EQ(mkdir("tmp"), 0);
    ASSERT_EQ(do_fchmodat(AT_FDCWD, p("tmp").c_str(), 01777), 0);
    ASSERT_EQ(write_file(p("f"), "x"), 0);
    ASSERT_EQ(symlink(p("f"), "tmp/link"), 0);
    // AT_SYMLINK_NOFOLLOW changes the owner of the link and not of the file behind it. The rule
    // under test compares the link's owner with the directory's owner and with the user who
    // follows it.
    ASSERT_EQ(do_fchownat(AT_FDCWD, p("tmp/link").c_str(), 1000, 1000, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(symlink(p("tmp"), "tmp/dirlink"), 0);
    ASSERT_EQ(do_fchownat(AT_FDCWD, p("tmp/dirlink").c_str(), 1000, 1000, AT_SYMLINK_NOFOLLOW), 0);
    // Up to the reset below the checks are EXPECT and not ASSERT. A failing ASSERT would leave the
    // function at once and the protection on for the tests that follow.
    sysctl_protected_symlinks = 1;
    EXPECT_EQ(lookup(p("tmp/link")), -EACCES);
    // Flags of 0 leave the last "link" unfollowed, so "dirlink" is the one link followed here. It
    // too belongs to user 1000 in the sticky directory, yet as a middle component it passes.
    EXPECT_EQ(lookup(p("tmp/dirlink/link"), 0), 0); // in the middle it is followed
    sysctl_protected_symlinks = 0;
    EXPECT_EQ(lookup(p("tmp/link")), 0);
}

TEST_F(Vfs, OpenCreatesTruncatesAndRefuses)
{
    EXPECT_EQ(read_file(p("nofile")), "ERR-2");
    ASSERT_EQ(write_file(p("f"), "abcdef"), 0);
    EXPECT_EQ(read_file(p("f")), "abcdef");
    // The second text is shorter on purpose. Without truncation the file would read "xycdef".
    ASSERT_EQ(write_file(p("f"), "xy"), 0);
    EXPECT_EQ(read_file(p("f")), "xy");
    file *f = filp_open(p("f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_EQ(PTR_ERR(f), -EEXIST);
    // O_CREAT|O_EXCL does not follow a symlink, even a dangling one.
    ASSERT_EQ(symlink(p("dangling-target"), "dl"), 0);
    f = filp_open(p("dl").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_EQ(PTR_ERR(f), -EEXIST);
    // The refused exclusive open must not have created the file behind the link either.
    EXPECT_EQ(lookup(p("dangling-target")), -ENOENT);
    // With O_NOFOLLOW a symlink at the end is reported as -ELOOP, the error an overlong chain also
    // gives.
    f = filp_open(p("dl").c_str(), O_RDONLY | O_NOFOLLOW, 0);
    EXPECT_EQ(PTR_ERR(f), -ELOOP);
    f = filp_open(dir.c_str(), O_WRONLY, 0);
    EXPECT_EQ(PTR_ERR(f), -EISDIR);
    f = filp_open(p("f").c_str(), O_RDONLY | O_DIRECTORY, 0);
    EXPECT_EQ(PTR_ERR(f), -ENOTDIR);
}

TEST(OpenFlags, BuildRules)
{
    open_flags op;
    // One row is a call of build_open_flags() and its result. With RESOLVE_CACHED, the rows that
    // hold O_TRUNC, O_CREAT or the tmpfile bit expect -EAGAIN, even where another rule would say
    // -EINVAL. O_PATH | O_RDWR has none of these bits and stays at -EINVAL, which fixes the order
    // of the checks.
    struct Case {
        u64 flags, mode, resolve;
        int err;
    } cases[] = {
        {O_RDONLY, 0, 0, 0},
        {O_TMPFILE | O_RDWR, 0600, 0, 0},
        {__O_TMPFILE | O_RDWR, 0600, 0, -EINVAL},      // without O_DIRECTORY
        {O_TMPFILE | O_RDONLY, 0600, 0, -EINVAL},      // without write access
        {O_PATH | O_RDWR, 0, 0, -EINVAL},              // openat2 checks O_PATH's company
        {O_PATH | O_CLOEXEC | O_NOFOLLOW, 0, 0, 0},
        {O_RDONLY, 0644, 0, -EINVAL},                  // a mode without O_CREAT
        {O_CREAT, 010000, 0, -EINVAL},                 // a mode above 0xfff
        {0x1ull << 32, 0, 0, -EINVAL},                 // upper flag word
        {0x4, 0, 0, -EINVAL},                          // outside 0x7fffc3
        {O_RDONLY, 0, 0x40, -EINVAL},                  // resolve outside 0x3f
        {O_RDONLY, 0, RESOLVE_BENEATH | RESOLVE_IN_ROOT, -EINVAL},
        {O_TRUNC, 0, RESOLVE_CACHED, -EAGAIN},
        {O_CREAT, 0600, RESOLVE_CACHED, -EAGAIN},
        {O_RDONLY, 0, RESOLVE_CACHED, 0},
        // Cached-only is decided before the rules of tmpfile and O_PATH.
        {O_TMPFILE | O_RDONLY, 0600, RESOLVE_CACHED, -EAGAIN},
        {__O_TMPFILE | O_RDWR, 0600, RESOLVE_CACHED, -EAGAIN},
        {O_PATH | O_CREAT, 0600, RESOLVE_CACHED, -EAGAIN},
        {O_PATH | O_RDWR, 0, RESOLVE_CACHED, -EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(build_open_flags(c.flags, c.mode, c.resolve, &op), c.err) << std::hex << c.flags;

    // O_CREAT with O_EXCL turns following off although O_NOFOLLOW is not given. The exclusive open
    // of a dangling link relies on this to end in -EEXIST.
    ASSERT_EQ(build_open_flags(O_CREAT | O_EXCL | O_WRONLY, 0644, 0, &op), 0);
    EXPECT_EQ(op.lookup_flags & LOOKUP_FOLLOW, 0);
    // The regular-file type is added to the permission bits: 0100000 | 0644 is 0100644.
    EXPECT_EQ(op.mode, 0100644);
    EXPECT_EQ(op.acc_mode, MAY_WRITE);
    // O_TRUNC changes the file, so write access is demanded even with O_RDONLY, and O_APPEND adds
    // its own bit. The resolve flag is translated into a lookup flag next to the default
    // LOOKUP_FOLLOW.
    ASSERT_EQ(build_open_flags(O_RDONLY | O_TRUNC | O_APPEND, 0, RESOLVE_NO_XDEV, &op), 0);
    EXPECT_EQ(op.acc_mode, MAY_READ | MAY_WRITE | MAY_APPEND);
    EXPECT_EQ(op.lookup_flags, LOOKUP_FOLLOW | LOOKUP_NO_XDEV);
    ASSERT_EQ(build_open_flags(O_SYNC, 0, 0, &op), 0);
    EXPECT_TRUE(op.open_flag & O_DSYNC);

    // The older calls silently drop what O_PATH does not allow.
    int flags = O_PATH | O_RDWR;
    // build_open_flags() refuses this same pair of flags in the table above, so a caller with
    // old-style flags has to run the filter first.
    umode_t mode = 0644;
    open_filter_old_flags(&flags, &mode);
    EXPECT_EQ(flags, O_PATH);
    EXPECT_EQ(mode, 0);

    // The structure is three 64-bit words, 24 bytes. A size of 23 is too short and 4097 is above
    // the upper bound. The array has 4097 bytes so that the largest size passed is really there.
    unsigned char how[4097] = {};
    open_how out;
    EXPECT_EQ(copy_open_how(how, 23, &out), -EINVAL);
    EXPECT_EQ(copy_open_how(how, 4097, &out), -E2BIG);
    EXPECT_EQ(copy_open_how(how, 32, &out), 0);
    // A caller with a longer structure is accepted while the bytes past the 24 known ones are
    // zero. Byte 30 is one of these, so setting it means a field that is not understood, and the
    // copy is refused.
    how[30] = 1;
    EXPECT_EQ(copy_open_how(how, 32, &out), -E2BIG);
}

// The argument is the descriptor number that has to fit, not a count. The smallest grown table has
// 256 slots. Number 255 still fits in it, while 256 needs the next power of two, 512.
TEST(FdTable, GrowthSizes)
{
    EXPECT_EQ(fdtable_new_size(32), 256u);
    EXPECT_EQ(fdtable_new_size(255), 256u);
    EXPECT_EQ(fdtable_new_size(256), 512u);
    EXPECT_EQ(fdtable_new_size(511), 512u);
    EXPECT_EQ(fdtable_new_size(512), 1024u);
    EXPECT_EQ(fdtable_new_size(1024), 2048u);
}

TEST_F(Vfs, DescriptorsGrowAndStopAtTheLimit)
{
    ASSERT_EQ(write_file(p("f"), "x"), 0);
    std::vector<int> fds;
    for (int i = 0; i < 40; i++) {
        // The descriptors stay open on purpose, so the numbers climb from 0 to 39 and leave the
        // first table behind.
        long fd = do_sys_open(AT_FDCWD, p("f").c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        fds.push_back((int)fd);
    }
    // This holds only if the table is empty at the start. Tests that use descriptors close them
    // before they end.
    EXPECT_EQ(fds[0], 0);
    EXPECT_EQ(fds[39], 39); // the 33rd grew the table
    EXPECT_EQ(current_files()->fdt->max_fds, 256u);
    char c;
    // Reading through the highest number shows that the grown table leads to the right file.
    EXPECT_EQ(ksys_read(39, &c, 1), 1);
    EXPECT_EQ(close_fd(5), 0);
    EXPECT_EQ(close_fd(5), -EBADF);
    EXPECT_EQ(do_sys_open(AT_FDCWD, p("f").c_str(), O_RDONLY, 0), 5); // the lowest free number
    // The last argument is the origin of the seek, and 5 is not a valid one.
    EXPECT_EQ(ksys_lseek(5, 0, 5), -EINVAL);
    // A first number above the last is refused, and so is the unknown flag 8 on the next line.
    // Neither call may close anything, as the checks below still use these descriptors.
    EXPECT_EQ(ksys_close_range(10, 5, 0), -EINVAL);
    EXPECT_EQ(ksys_close_range(0, 5, 8), -EINVAL);
    // With this flag the range is marked close-on-exec and stays open, which the test reads back
    // on descriptor 3.
    EXPECT_EQ(ksys_close_range(0, 20, CLOSE_RANGE_CLOEXEC), 0);
    EXPECT_TRUE(fd_is_cloexec(3));
    // ~0u as the end covers the whole table. It has to be emptied here because the limit check
    // below expects numbering to begin at 0 again.
    EXPECT_EQ(ksys_close_range(0, ~0u, 0), 0);
    // The limit bounds the numbers, not a separate count: with 3 the numbers 0, 1 and 2 are
    // allowed and the fourth open gets -EMFILE.
    set_nofile_limit_for_test(3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(do_sys_open(AT_FDCWD, p("f").c_str(), O_RDONLY, 0), i);
    EXPECT_EQ(do_sys_open(AT_FDCWD, p("f").c_str(), O_RDONLY, 0), -EMFILE);
    // Later tests open more than three descriptors; the one that fills the table up to
    // sysctl_nr_open needs over 300.
    set_nofile_limit_for_test(1024);
    EXPECT_EQ(ksys_close_range(0, ~0u, 0), 0);
}

TEST_F(Vfs, ReadWriteAreaChecks)
{
    ASSERT_EQ(write_file(p("f"), "x"), 0);
    file *f = filp_open(p("f").c_str(), O_RDWR, 0);
    ASSERT_FALSE(IS_ERR(f));
    // Three ways to leave the range of a signed 64-bit offset: a negative start, a start at the
    // maximum plus 2 bytes, which overflows, and a count that is negative when read as signed.
    loff_t_k pos = -1;
    EXPECT_EQ(rw_verify_area(0, f, &pos, 1), -EINVAL);
    pos = 0x7fffffffffffffffll;
    EXPECT_EQ(rw_verify_area(0, f, &pos, 2), -EINVAL);
    pos = 0;
    EXPECT_EQ(rw_verify_area(0, f, &pos, (size_t)-1), -EINVAL);
    filp_close(f, nullptr);
    f = filp_open(p("f").c_str(), O_RDONLY, 0);
    pos = 0;
    // The mode of the open decides, not the permissions of the file: this one was opened read-only
    // and the write is refused with -EBADF.
    EXPECT_EQ(kernel_write(f, "a", 1, &pos), -EBADF);
    filp_close(f, nullptr);
}

// The lines of every mount: the mounts and mountstats lines, or with
// `info` the mountinfo line.
struct line_collector {
    std::string text;
    bool info = false;
};

// Callback for iterate_mounts(). It appends the lines of one mount to the collector and returns
// true each time, so that a single walk gathers the lines of the whole namespace in one string.
bool collect(mount *m, void *arg)
{
    // The buffer is fresh for each mount, and at most its 512 bytes are taken over even if the
    // recorded count were larger.
    char buf[512];
    seq_file sf;
    seq_init_buffer(&sf, buf, sizeof buf);
    path root;
    // Mount points are printed relative to the root passed in. get_fs_root() takes a reference on
    // it, which path_put() returns after the lines are written.
    get_fs_root(current_fs(), &root);
    if (((line_collector *)arg)->info) {
        show_mountinfo_line(&sf, m, &root);
    } else {
        show_vfsmnt(&sf, m, &root);
        show_vfsstat(&sf, m, &root);
    }
    path_put(&root);
    ((line_collector *)arg)->text += std::string(buf, sf.count < sizeof buf ? sf.count : sizeof buf);
    return true;
}

TEST_F(Vfs, MountsBindMoveAndTheirLines)
{
    ASSERT_EQ(mkdir("a b"), 0);
    ASSERT_EQ(mkdir("c"), 0);
    char opts[PATH_MAX] = "mode=700";
    // The device name holds a tab and the mount point a blank, both of which separate fields or
    // could be taken for separators in the mounts line. The mode differs from the default so that
    // it is printed.
    ASSERT_EQ(do_mount("my\tdev", p("a b").c_str(), "ramfs", MS_NOSUID, opts), 0);
    ASSERT_EQ(write_file(p("a b/inside"), "in"), 0);
    line_collector lc;
    iterate_mounts(init_mnt_ns(), collect, &lc);
    // The blanks have to appear as octal escapes: the tab as \011 and the space as \040. The
    // doubled backslashes in the literals stand for single ones in the output.
    std::string want = "my\\011dev " + dir + "/a\\040b ramfs rw,nosuid,relatime,mode=700 0 0\n"
                       "device my\\011dev mounted on " + dir + "/a\\040b with fstype ramfs\n";
    // The text is searched and not compared as a whole, because the table also holds the root and
    // whatever else is mounted.
    EXPECT_NE(lc.text.find(want), std::string::npos) << lc.text;
    EXPECT_NE(lc.text.find("rootfs / rootfs rw 0 0\n"), std::string::npos) << lc.text;
    // Bind, then move onto another directory; ".." crosses back out.
    ASSERT_EQ(do_mount(p("a b").c_str(), p("c").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(read_file(p("c/inside")), "in");
    EXPECT_EQ(lookup(p("c/../a b/inside")), 0);
    ASSERT_EQ(mkdir("m"), 0);
    ASSERT_EQ(do_mount(p("c").c_str(), p("m").c_str(), nullptr, MS_MOVE, nullptr), 0);
    EXPECT_EQ(read_file(p("m/inside")), "in");
    EXPECT_EQ(lookup(p("c/inside")), -ENOENT);
    // "m/" names the root of the very mount that is to be moved. A mount cannot be placed on
    // itself, hence -ELOOP.
    EXPECT_EQ(do_mount(p("m").c_str(), p("m/").c_str(), nullptr, MS_MOVE, nullptr), -ELOOP);
    // The bind made a second mount of the same file system, so removing the original leaves the
    // moved one in place and it needs an unmount of its own.
    EXPECT_EQ(ksys_umount(p("a b").c_str(), 0), 0);
    EXPECT_EQ(ksys_umount(p("m").c_str(), 0), 0);
    EXPECT_EQ(lookup(p("m/inside")), -ENOENT);
    // The directory is still there but nothing is mounted on it any more, so the path is valid and
    // the request is not.
    EXPECT_EQ(ksys_umount(p("m").c_str(), 0), -EINVAL);
}

TEST_F(Vfs, RamfsModeShownOnlyOffDefault)
{
    ASSERT_EQ(mkdir("r"), 0);
    // No data is passed, and the line below must then end without a mode. The mount with mode=700
    // in the test before shows the other case.
    ASSERT_EQ(do_mount("none", p("r").c_str(), "ramfs", 0, nullptr), 0);
    line_collector lc;
    iterate_mounts(init_mnt_ns(), collect, &lc);
    EXPECT_NE(lc.text.find("none " + dir + "/r ramfs rw,relatime 0 0\n"), std::string::npos) << lc.text;
    EXPECT_EQ(ksys_umount(p("r").c_str(), 0), 0);
}

TEST(FsParse, TablesAndLegacyRules)
{
    // This is a plain TEST without the fixture, so it sets the file system up itself. Otherwise it
    // would depend on another suite having run first.
    ASSERT_EQ(vfs_init_small(), 0);
    static const constant_table colours[] = {{"red", 1}, {"blue", 2}, {nullptr, 0}};
    // The number in each entry is what __fs_parse() returns when the key matches. An empty entry
    // ends the table, as the null name ends the list of colours.
    static const fs_parameter_spec spec[] = {
        fsparam_flag_no("acl", 1), fsparam_bool("b", 2), fsparam_u32oct("mode", 3),
        fsparam_enum("colour", 4, colours), fsparam_string("s", 5), {"old", nullptr, 6, fs_param_deprecated, nullptr},
        {},
    };
    p_log log = {"t", nullptr};
    // A null value makes the parameter a bare flag, and any other value a string with its length.
    // The cast is needed because the parameter's string is not const.
    auto parse = [&](const char *key, const char *val, fs_parse_result *r) {
        fs_parameter param = {};
        param.key = key;
        param.type = val ? fs_value_is_string : fs_value_is_flag;
        param.string = (char *)val;
        param.size = val ? strlen(val) : 0;
        return __fs_parse(&log, spec, &param, r);
    };
    fs_parse_result r;
    host_printk_clear();
    // "acl" and "noacl" return the same number. Only r.negated tells them apart, so a caller has
    // to look at it too.
    EXPECT_EQ(parse("acl", nullptr, &r), 1);
    EXPECT_FALSE(r.negated);
    EXPECT_EQ(parse("noacl", nullptr, &r), 1);
    EXPECT_TRUE(r.negated);
    EXPECT_EQ(parse("b", "yes", &r), 2);
    EXPECT_TRUE(r.boolean);
    EXPECT_EQ(parse("b", "on", &r), -EINVAL);
    EXPECT_NE(host_printk_output().find("Bad value for 'b'"), std::string::npos);
    EXPECT_EQ(parse("mode", "755", &r), 3);
    // The text is read as octal: "755" gives 0755, which is 493 in decimal.
    EXPECT_EQ(r.uint_32, 0755u);
    EXPECT_EQ(parse("colour", "blue", &r), 4);
    EXPECT_EQ(r.uint_32, 2u);
    EXPECT_EQ(parse("colour", "green", &r), -EINVAL);
    EXPECT_EQ(parse("acl", "x", &r), -EINVAL);
    EXPECT_NE(host_printk_output().find("Unexpected value for 'acl'"), std::string::npos);
    // An unknown key has an error of its own, distinct from the -EINVAL of a known key with a bad
    // value. A caller can therefore offer the key to someone else before refusing it.
    EXPECT_EQ(parse("unknown", nullptr, &r), -ENOPARAM);
    // A deprecated key still returns its number; it only adds a warning to the log.
    EXPECT_EQ(parse("old", nullptr, &r), 6);
    EXPECT_NE(host_printk_output().find("Deprecated parameter 'old'"), std::string::npos);

    // The common flags and the message ring.
    fs_context *fc = fs_context_for_mount(get_fs_type("ramfs"), 0);
    ASSERT_FALSE(IS_ERR(fc));
    ASSERT_EQ(fs_context_alloc_log(fc), 0);
    // The flag is set beforehand so that "nomand" has something to clear. The mask must have the
    // bit set all the same: it records that the flag was named, which a cleared bit in sb_flags
    // alone cannot show.
    fc->sb_flags = SB_MANDLOCK;
    EXPECT_EQ(vfs_parse_fs_string(fc, "nomand", nullptr, 0), 0);
    EXPECT_EQ(fc->sb_flags & SB_MANDLOCK, 0u);
    EXPECT_EQ(fc->sb_flags_mask & SB_MANDLOCK, (unsigned)SB_MANDLOCK);
    for (int i = 0; i < 9; i++)
        logfc(fc->log.log, "p", 'e', "msg %d", i);
    // The text handed out may or may not belong to the caller. Only when this is set may, and
    // must, the caller free it.
    bool owned;
    char *first = fc_log_take(fc->log.log, &owned);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "e p: msg 1\n"); // the ninth dropped the first
    if (owned)
        kfree(first);
    put_fs_context(fc);

    // The legacy context: a monolithic string, commas, the size limit.
    static fs_type_record legacy = {.name = "legacytest", .mount = [](fs_type_record *, int, const char *, void *) {
        // The tests only build contexts for this type and feed them options. None of them mounts
        // it, so the callback just has to exist.
        return (dentry *)ERR_PTR(-ENODEV);
    }};
    EXPECT_EQ(register_filesystem(&legacy), 0);
    EXPECT_EQ(register_filesystem(&legacy), -EBUSY);
    // The type has no init_fs_context, so it gets the legacy context, which joins the options into
    // one comma-separated string.
    fc = fs_context_for_mount(&legacy, 0);
    ASSERT_FALSE(IS_ERR(fc));
    EXPECT_EQ(vfs_parse_fs_string(fc, "a", "1", 1), 0);
    EXPECT_EQ(vfs_parse_fs_string(fc, "b", nullptr, 0), 0);
    host_printk_clear();
    // A comma inside a value cannot be kept in that string: "c=x,y" would later read as two
    // options.
    EXPECT_EQ(vfs_parse_fs_string(fc, "c", "x,y", 3), -EINVAL);
    EXPECT_NE(host_printk_output().find("VFS: Legacy: Option 'c' contained comma"), std::string::npos);
    // "a=1,b" already takes 5 bytes. Adding ",d=" and 4090 characters makes 4098, above the limit
    // of 4096.
    std::string big(4090, 'v');
    EXPECT_EQ(vfs_parse_fs_string(fc, "d", big.c_str(), big.size()), -EINVAL);
    EXPECT_NE(host_printk_output().find("VFS: Legacy: Cumulative options too large"), std::string::npos);
    char mono[] = "x";
    // The context already holds options given one by one, and a whole option string cannot be
    // combined with them.
    EXPECT_EQ(parse_monolithic_mount_data(fc, mono), -EINVAL);
    put_fs_context(fc);
    // The list below is compared as a whole, so this type has to be gone first. For the same
    // reason, tests that register a type remove it again.
    EXPECT_EQ(unregister_filesystem(&legacy), 0);
    char list[256];
    size_t n = filesystems_show(list, sizeof list);
    ASSERT_LT(n, sizeof list);
    EXPECT_EQ(std::string(list, n), "nodev\tramfs\nnodev\trootfs\n");
    EXPECT_EQ(get_fs_type("ramfs.sub"), nullptr); // no subtype flag
}

// ---- the cpio unpacker ----

std::string run(const std::string &cmd)
{
    FILE *f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // fread() and append() with a count keep the null bytes of an archive, which line-based or
    // null-terminated reading would lose. A command that fails shows as short or empty output,
    // which callers test by size.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// Adds a scratch directory on the host, where the system's cpio builds real archives. They are
// then unpacked into the file system under test.
class Cpio : public Vfs {
protected:
    void SetUp() override
    {
        Vfs::SetUp();
        char tmpl[] = "/tmp/vfs_cpio_XXXXXX";
        // mkdtemp() writes the chosen name into its argument, so the template has to be a writable
        // array. The result is copied into the string before the array goes away.
        work = mkdtemp(tmpl);
        // The tree has one of each kind the unpacker handles: a file, a second hard link to it, a
        // symlink, a fifo and a directory with a file. printf writes no newline, so the contents
        // read back as exactly "hello" and "two".
        ASSERT_EQ(system(("cd " + work + " && mkdir -p tree/sub && printf hello > tree/file && "
                          "ln tree/file tree/hard && ln -s file tree/link && mkfifo tree/fifo && "
                          "printf two > tree/sub/f2")
                             .c_str()),
                  0);
    }
    void TearDown() override { system(("rm -rf " + work).c_str()); }
    std::string archive(const std::string &format, const std::string &prefix = "")
    {
        // The list passed to cpio loses the leading "./" and the entry for the top itself:
        // "./sub/f2" becomes "sub/f2".
        return run("cd " + work + "/tree && find . | sed 's|^\\./||' | grep -v '^\\.$' | sed 's|^|" + prefix +
                   "|' | cpio -o -H " + format + " --quiet 2>/dev/null");
    }
    // Null means success. Otherwise the result is the text of the error, which the tests compare
    // word for word.
    const char *unpack(const std::string &data) { return unpack_to_rootfs(data.data(), data.size()); }
    std::string work;
};

std::string with_prefix_dir(const std::string &dir) { return dir.substr(1) + "/"; }

TEST_F(Cpio, GnuNewcArchiveWithLinksNodesAndSymlinks)
{
    // GNU cpio writes the names relative to the current directory: unpack
    // below our directory by naming the entries with its path.
    std::string a = run("cd " + work + "/tree && mkdir -p x" + dir + " && cd x && ln -s ../../.. . 2>/dev/null; true");
    // For the directory "/t7" the tree is copied to root/t7 and archived from root, so the entries
    // are called "t7/file" and land in this test's directory when unpacked. cp -a keeps the hard
    // link, the symlink and the fifo as they are.
    std::string data = run("cd " + work + " && mkdir -p root" + dir + " && cp -a tree/. root" + dir +
                           "/ && cd root && find " + dir.substr(1) + " | cpio -o -H newc --quiet");
    // cpio fills its output up to 512-byte blocks, and an archive with nothing but its trailer
    // takes one block. A larger size means that entries are in it.
    ASSERT_GT(data.size(), 512u);
    EXPECT_EQ(unpack(data), nullptr);
    EXPECT_EQ(read_file(p("file")), "hello");
    EXPECT_EQ(read_file(p("hard")), "hello");
    EXPECT_EQ(read_file(p("link")), "hello");
    EXPECT_EQ(read_file(p("sub/f2")), "two");
    struct path fp, hp, fifo;
    ASSERT_EQ(kern_path(p("file").c_str(), 0, &fp), 0);
    ASSERT_EQ(kern_path(p("hard").c_str(), 0, &hp), 0);
    // Equal content would also come from two separate files. The shared inode and the link count
    // of 2 prove that the second name was linked and not copied.
    EXPECT_EQ(fp.dentry->d_inode, hp.dentry->d_inode); // a hard link
    EXPECT_EQ(fp.dentry->d_inode->i_nlink, 2u);
    ASSERT_EQ(kern_path(p("fifo").c_str(), 0, &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.dentry->d_inode->i_mode));
    path_put(&fp);
    path_put(&hp);
    path_put(&fifo);
    // A second archive joined with padding replaces the file; a directory stays.
    std::string again = data + std::string(512, '\0') + data;
    ASSERT_EQ(write_file(p("sub/extra"), "stays"), 0);
    EXPECT_EQ(unpack(again), nullptr);
    EXPECT_EQ(read_file(p("sub/extra")), "stays");
    EXPECT_EQ(read_file(p("file")), "hello");
}

TEST_F(Cpio, RefusedAndTruncatedArchives)
{
    std::string odc = archive("odc");
    ASSERT_FALSE(odc.empty());
    EXPECT_STREQ(unpack(odc), "incorrect cpio method used: use -H newc option");
    std::string newc = archive("newc");
    // A newc header has 110 bytes: 1 and 50 end inside the first one, and 111 ends just after it,
    // in the name. The padding after the trailer is at most 511 bytes, so taking 600 off the end
    // always reaches into the trailer or further.
    for (size_t cut : {size_t(1), size_t(50), size_t(111), newc.size() / 2, newc.size() - 600})
        EXPECT_STREQ(unpack(newc.substr(0, cut)), "malformed archive") << cut;
    // The explicit length keeps the two null bytes, at which a plain literal would end. The next
    // cases differ in that they begin with data of a wrong kind straight away. The gzip header
    // below needs its length for the same reason.
    EXPECT_STREQ(unpack(std::string("\0\0x", 3) + newc), "broken padding");
    EXPECT_STREQ(unpack("garbage!" + newc), "no cpio magic");
    std::string gz("\x1f\x8b\x08\x00", 4);
    EXPECT_STREQ(unpack(gz), "compression method gzip not configured");
}

TEST_F(Cpio, XzCompressedAndRandomizedInput)
{
    // The integrity check is named because xz uses a different one by default.
    std::string data = run("cd " + work + " && mkdir -p root" + dir + " && printf zz > root" + dir +
                           "/z && cd root && find " + dir.substr(1) + " | cpio -o -H newc --quiet | xz --check=crc32");
    ASSERT_GT(data.size(), 32u);
    EXPECT_EQ(unpack(data), nullptr);
    EXPECT_EQ(read_file(p("z")), "zz");
    // Mutated copies never read past the buffer (ASan watches).
    std::string base = archive("newc", with_prefix_dir(dir) + "fz/");
    // The fixed seed gives the same 300 inputs on each run, so a failure can be repeated.
    std::mt19937 rng(1);
    for (int i = 0; i < 300; i++) {
        // The + 1 lets the length run from 0 up to the full size, so both the empty and the uncut
        // archive can come up.
        std::string m = base.substr(0, rng() % (base.size() + 1));
        // Up to seven bytes are overwritten. The test for an empty string comes before the modulo
        // by its size.
        for (int k = rng() % 8; k > 0 && !m.empty(); k--)
            m[rng() % m.size()] = (char)rng();
        // The copy is exactly as long as the data, so the byte after it is already out of bounds
        // for the sanitizer. A std::string has a terminating null there that would hide a read one
        // too far. The size of 1 avoids malloc(0), which may return null.
        char *copy = (char *)malloc(m.size() ? m.size() : 1);
        memcpy(copy, m.data(), m.size());
        // The result is ignored, since a mutated archive may be accepted or refused.
        unpack_to_rootfs(copy, m.size());
        free(copy);
    }
}

} // namespace

extern "C" int mount_options_fuzz_one(const unsigned char *data, size_t size);

namespace {

TEST(MountOptionsFuzz, RandomizedCorpus)
{
    // The seeds mix valid options with awkward ones: 4294967296 is one more than fits in 32 bits,
    // and there are empty items, an item with no key, repeated keys and a value with a second "=".
    static const char *const seeds[] = {"mode=0700,ro,nomand", "f,acl,noacl,b=yes,u=4294967296,e=two",
                                        "str=,s=-1,l=0x10,fd=3,dep,source=x,source=y", "a=b=c,,=,x=1,y"};
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; i++) {
        std::string m = seeds[rng() % 4];
        // Up to four steps, each of which either overwrites one character or appends another seed.
        // The replacement characters are those with a meaning to the parser: the separators and
        // the letters of "no" and "0x".
        for (int k = rng() % 5; k > 0; k--) {
            if (!m.empty() && rng() % 2)
                m[rng() % m.size()] = ",=no0x"[rng() % 6];
            else
                m += seeds[rng() % 4];
        }
        if (rng() % 50 == 0)
            m.append(4100, 'v'); // past the legacy limit
        // Nothing is compared here; the run passes if the call returns without a crash or a
        // sanitizer report.
        mount_options_fuzz_one((const unsigned char *)m.data(), m.size());
    }
}

} // namespace

namespace {

// Adds nothing to the base. GoogleTest names a suite after its class, so this starts a new suite
// with the same set-up and the same directory counter.
class Vfs2 : public Vfs {};

TEST_F(Vfs2, ScopedLookupsOfOpenat2)
{
    ASSERT_EQ(mkdir("base"), 0);
    ASSERT_EQ(mkdir("base/sub"), 0);
    ASSERT_EQ(write_file(p("base/sub/f"), "in"), 0);
    ASSERT_EQ(write_file(p("outside"), "out"), 0);
    // "/sub/f" does not exist from the real root, only with "base" as the root. The link therefore
    // opens exactly when the lookup is confined there. The link "up" is the opposite: its target
    // exists, but outside "base".
    ASSERT_EQ(symlink("/sub/f", "base/abs"), 0);
    ASSERT_EQ(symlink("../outside", "base/up"), 0);
    // An O_PATH descriptor is enough as a starting point for the lookups.
    long dfd = do_sys_open(AT_FDCWD, p("base").c_str(), O_PATH | O_DIRECTORY, 0);
    ASSERT_GE(dfd, 0);
    // Turns the outcome into 0 or the error. The descriptor is closed at once, so the checks do
    // not use up numbers.
    auto open2 = [&](const char *name, u64 resolve) {
        open_how how = {O_RDONLY, 0, resolve};
        long fd = do_sys_openat2((int)dfd, name, &how, sizeof how);
        if (fd >= 0)
            close_fd((unsigned int)fd);
        return fd >= 0 ? 0 : fd;
    };
    EXPECT_EQ(open2("sub/f", RESOLVE_BENEATH), 0);
    // ".." is allowed as long as the walk stays below the starting directory. The refusals that
    // follow come from a step that leaves it or from an absolute name, even one that would lead
    // back inside.
    EXPECT_EQ(open2("sub/../sub/f", RESOLVE_BENEATH), 0);
    EXPECT_EQ(open2("../outside", RESOLVE_BENEATH), -EXDEV);
    EXPECT_EQ(open2("up", RESOLVE_BENEATH), -EXDEV);
    EXPECT_EQ(open2("abs", RESOLVE_BENEATH), -EXDEV);
    EXPECT_EQ(open2("/sub/f", RESOLVE_BENEATH), -EXDEV);
    // In-root: absolute names and ".." stay inside.
    EXPECT_EQ(open2("abs", RESOLVE_IN_ROOT), 0);
    EXPECT_EQ(open2("/sub/f", RESOLVE_IN_ROOT), 0);
    // At the confined root ".." stays where it is, so both leading steps do nothing and "sub/f" is
    // left.
    EXPECT_EQ(open2("../../sub/f", RESOLVE_IN_ROOT), 0);
    EXPECT_EQ(open2("up", RESOLVE_IN_ROOT), -ENOENT); // "outside" is not inside
    EXPECT_EQ(open2("abs", RESOLVE_NO_SYMLINKS), -ELOOP);
    EXPECT_EQ(open2("sub/f", RESOLVE_BENEATH | RESOLVE_IN_ROOT), -EINVAL);
    // Cached only: ramfs keeps every name it has, and none it lacks.
    EXPECT_EQ(open2("sub/f", RESOLVE_CACHED), 0);
    // The name does not exist, but a cached-only lookup may not say so; it asks for a retry. The
    // same name without the flag gets -ENOENT on the next line.
    EXPECT_EQ(open2("sub/none", RESOLVE_CACHED), -EAGAIN);
    EXPECT_EQ(open2("sub/none", 0), -ENOENT);
    // The mount on a directory is not crossed with RESOLVE_NO_XDEV.
    ASSERT_EQ(do_mount("none", p("base/sub").c_str(), "ramfs", 0, nullptr), 0);
    ASSERT_EQ(write_file(p("base/sub/g"), "g"), 0);
    EXPECT_EQ(open2("sub/g", 0), 0);
    EXPECT_EQ(open2("sub/g", RESOLVE_NO_XDEV), -EXDEV);
    EXPECT_EQ(ksys_umount(p("base/sub").c_str(), 0), 0);
    close_fd((unsigned int)dfd);
}

TEST_F(Vfs2, UnlinkRmdirRenameAndReaddir)
{
    ASSERT_EQ(mkdir("d"), 0);
    ASSERT_EQ(write_file(p("d/a"), "A"), 0);
    ASSERT_EQ(write_file(p("b"), "B"), 0);
    EXPECT_EQ(do_rmdir(AT_FDCWD, getname_kernel(p("d").c_str())), -ENOTEMPTY);
    EXPECT_EQ(do_unlinkat(AT_FDCWD, getname_kernel(p("d").c_str())), -EISDIR);
    EXPECT_EQ(do_rmdir(AT_FDCWD, getname_kernel(p("b").c_str())), -ENOTDIR);
    // The target exists and flags are 0, so the rename replaces it: "d/a" now reads "B" and the
    // old name is gone.
    EXPECT_EQ(do_renameat2(AT_FDCWD, getname_kernel(p("b").c_str()), AT_FDCWD, getname_kernel(p("d/a").c_str()), 0),
              0);
    EXPECT_EQ(read_file(p("d/a")), "B");
    EXPECT_EQ(lookup(p("b")), -ENOENT);
    EXPECT_EQ(do_renameat2(AT_FDCWD, getname_kernel(p("d").c_str()), AT_FDCWD, getname_kernel(p("d/x").c_str()), 0),
              -EINVAL); // into its own subtree
    ASSERT_EQ(write_file(p("c"), "C"), 0);
    EXPECT_EQ(do_renameat2(AT_FDCWD, getname_kernel(p("c").c_str()), AT_FDCWD, getname_kernel(p("d/a").c_str()), 1),
              -EEXIST); // RENAME_NOREPLACE
    // Reading the directory: ".", ".." and the names.
    file *f = filp_open(p("d").c_str(), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_FALSE(IS_ERR(f));
    // The callback receives only the base class pointer. Deriving from it lets the callback cast
    // back and reach the list, as a lambda turned into a function pointer cannot capture anything.
    struct names : dir_context {
        std::vector<std::string> seen;
    } ctx;
    ctx.actor = [](dir_context *c, const char *name, int len, loff_t_k, u64, unsigned int) {
        // The name comes with its length, and the string is built from that without relying on a
        // terminating null.
        static_cast<names *>(c)->seen.emplace_back(name, (size_t)len);
        return true;
    };
    EXPECT_EQ(iterate_dir(f, &ctx), 0);
    std::vector<std::string> want = {".", "..", "a"};
    EXPECT_EQ(ctx.seen, want);
    filp_close(f, nullptr);
    // With its last name removed the directory is empty, and the rmdir refused at the start now
    // succeeds.
    EXPECT_EQ(do_unlinkat(AT_FDCWD, getname_kernel(p("d/a").c_str())), 0);
    EXPECT_EQ(do_rmdir(AT_FDCWD, getname_kernel(p("d").c_str())), 0);
    EXPECT_EQ(lookup(p("d")), -ENOENT);
}

TEST_F(Vfs2, InlineNamesHardLinkProtectionAndCreateInSticky)
{
    // 35 characters and the terminating null fill 36 bytes, the longest name kept inside the
    // dentry. One character more has to be stored outside.
    std::string n35(35, 'n'), n36(36, 'n');
    ASSERT_EQ(write_file(p(n35), "a"), 0);
    ASSERT_EQ(write_file(p(n36), "b"), 0);
    struct path a, b;
    ASSERT_EQ(kern_path(p(n35).c_str(), 0, &a), 0);
    ASSERT_EQ(kern_path(p(n36).c_str(), 0, &b), 0);
    EXPECT_TRUE(d_name_inline(a.dentry));
    EXPECT_FALSE(d_name_inline(b.dentry));
    path_put(&a);
    path_put(&b);

    // Another user's file: linking needs the protection off, or rights.
    ASSERT_EQ(write_file(p("theirs"), "t"), 0);
    ASSERT_EQ(do_fchownat(AT_FDCWD, p("theirs").c_str(), 2000, 2000, 0), 0);
    ASSERT_EQ(do_fchmodat(AT_FDCWD, p("theirs").c_str(), 0600), 0);
    // The mode lets user 1000 create names here, and sticky together with world-writable is what
    // the protections of new files look for.
    ASSERT_EQ(do_fchmodat(AT_FDCWD, dir.c_str(), 01777), 0);
    // A user numbered 1000 throughout, who is neither the owner of the file, 2000, nor the
    // administrator. The record lives on the stack and stays in force until the override is taken
    // back with null below.
    cred user = {1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, nullptr};
    sysctl_protected_hardlinks = 1;
    override_creds_all(&user);
    EXPECT_EQ(do_linkat(AT_FDCWD, getname_kernel(p("theirs").c_str()), AT_FDCWD, getname_kernel(p("mine").c_str()), 0),
              -EPERM);
    sysctl_protected_hardlinks = 0;
    EXPECT_EQ(do_linkat(AT_FDCWD, getname_kernel(p("theirs").c_str()), AT_FDCWD, getname_kernel(p("mine").c_str()), 0),
              0);
    // O_CREAT on another user's file in the sticky directory.
    sysctl_protected_regular = 1;
    file *f = filp_open(p("theirs").c_str(), O_CREAT | O_RDONLY, 0600);
    EXPECT_EQ(PTR_ERR(f), -EACCES);
    sysctl_protected_regular = 0;
    f = filp_open(p("theirs").c_str(), O_CREAT | O_RDONLY, 0600);
    EXPECT_EQ(PTR_ERR(f), -EACCES); // mode 0600 of another user
    // The administrator's rights have to return before the chmod, since user 1000 does not own the
    // directory. It also keeps the user from leaking into the next test.
    override_creds_all(nullptr);
    ASSERT_EQ(do_fchmodat(AT_FDCWD, dir.c_str(), 0755), 0);
}

// Kernel buffers go through the iterator slots: the count it was given.
ssize_t_k record_write(kiocb *, iov_iter *from) { return (ssize_t_k)iov_iter_count(from); }

TEST_F(Vfs2, WriteCountIsClampedAndSeeksChecked)
{
    ASSERT_EQ(write_file(p("f"), "0123456789"), 0);
    // A table with a write function only. record_write() returns the count it was given and does
    // not touch the data, which is why one byte can stand in for a buffer of 2 GiB.
    static const file_ops_table fops = {.write_iter = record_write};
    struct path fp;
    ASSERT_EQ(kern_path(p("f").c_str(), 0, &fp), 0);
    file *f = dentry_open(&fp, O_RDWR, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    loff_t_k pos = 0;
    // The seeks and the close further down need the file's own operations, so the real table is
    // kept and put back right after the write.
    const file_ops_table *real = f->f_op;
    f->f_op = &fops;
    static char big[1];
    // 0x80000000 is 2147483648, one above the largest signed 32-bit value. The write function must
    // see the clamped count.
    EXPECT_EQ(kernel_write(f, big, 0x80000000ul, &pos), MAX_RW_COUNT);
    f->f_op = real;
    // The file has 10 bytes and no holes. Any offset inside it is data, offset 10 has none left,
    // and the first hole is the end of the file, 10. From the end, -2 gives 8, while -20 would
    // give -10 and is refused.
    EXPECT_EQ(vfs_llseek(f, 3, SEEK_DATA), 3);
    EXPECT_EQ(vfs_llseek(f, 10, SEEK_DATA), -ENXIO);
    EXPECT_EQ(vfs_llseek(f, 2, SEEK_HOLE), 10);
    EXPECT_EQ(vfs_llseek(f, -20, SEEK_END), -EINVAL);
    EXPECT_EQ(vfs_llseek(f, -2, SEEK_END), 8);
    filp_close(f, nullptr);
    path_put(&fp);
}

} // namespace

// It changes the root of every lookup, and restores it at the end.
TEST(SwitchRoot, MoveOntoRootAndChroot)
{
    ASSERT_EQ(vfs_init_small(), 0);
    ASSERT_EQ(do_mkdirat(AT_FDCWD, getname_kernel("/newroot"), 0755), 0);
    ASSERT_EQ(do_mount("newroot", "/newroot", "ramfs", 0, nullptr), 0);
    ASSERT_EQ(do_mkdirat(AT_FDCWD, getname_kernel("/newroot/etc"), 0755), 0);
    path old_root;
    // Keeps a reference to the present root, so that it can be made the root again at the end.
    get_fs_root(current_fs(), &old_root);
    // The sequence of switch_root: chdir, move ".", chroot ".".
    ASSERT_EQ(ksys_chdir("/newroot"), 0);
    ASSERT_EQ(do_mount(".", "/", nullptr, MS_MOVE, nullptr), 0);
    ASSERT_EQ(ksys_chroot("."), 0);
    path p;
    ASSERT_EQ(kern_path("/etc", LOOKUP_FOLLOW, &p), 0);
    path_put(&p);
    ASSERT_EQ(kern_path("/../etc", LOOKUP_FOLLOW, &p), 0); // ".." stays at the new root
    path_put(&p);
    // This directory belongs to the old root file system, which can no longer be reached by name.
    EXPECT_EQ(kern_path("/newroot", LOOKUP_FOLLOW, &p), -ENOENT);
    // The mounts file as seen from the new root.
    seq_file sf;
    char buf[256];
    seq_init_buffer(&sf, buf, sizeof buf);
    path root;
    get_fs_root(current_fs(), &root);
    // The mount is the root it is printed against, so its mount point is "/". The name in front is
    // the device given to do_mount().
    EXPECT_TRUE(show_vfsmnt(&sf, real_mount(root.mnt), &root));
    EXPECT_EQ(std::string(buf, sf.count), "newroot / ramfs rw,relatime 0 0\n");
    path_put(&root);
    // Root and working directory both point into the new mount and have to go back together. The
    // reference is dropped only after both calls have used it.
    set_fs_root(current_fs(), &old_root);
    set_fs_pwd(current_fs(), &old_root);
    path_put(&old_root);
}

namespace {

// Stands in for a file system whose flush is interrupted by a signal.
int flush_restart(file *, void *) { return -ERESTARTSYS; }

class Vfs3 : public Vfs {};

TEST_F(Vfs3, CloseReportsRestartAsEINTRAndTheTableStopsAtNrOpen)
{
    ASSERT_EQ(write_file(p("f"), "x"), 0);
    struct path fp;
    ASSERT_EQ(kern_path(p("f").c_str(), 0, &fp), 0);
    file *f = dentry_open(&fp, O_RDONLY, current_cred());
    path_put(&fp);
    ASSERT_FALSE(IS_ERR(f));
    static file_ops_table fops;
    // The whole table is copied so that only flush differs. It is static because the file points
    // to it until it is released.
    fops = *f->f_op;
    fops.flush = flush_restart;
    f->f_op = &fops;
    // A number is reserved first and the file put into it afterwards, the same two steps as an
    // ordinary open.
    int fd = get_unused_fd_flags(0);
    ASSERT_GE(fd, 0);
    fd_install((unsigned int)fd, f);
    // The number is given up even though flush failed. Restarting the call could close a file that
    // has since taken the same number, so the restart code is reported as a plain interruption.
    EXPECT_EQ(close_fd((unsigned int)fd), -EINTR);
    EXPECT_EQ(close_fd((unsigned int)fd), -EBADF); // gone all the same

    unsigned int saved = sysctl_nr_open;
    // 299 | 31 is 319, and one more makes 320. The step from 256 slots would otherwise go to 512.
    sysctl_nr_open = 300; // a grown table is capped at ((300 - 1) | 31) + 1 slots
    std::vector<long> fds;
    long r;
    // The loop ends at the first error and r keeps it. That 320 descriptors fit requires an empty
    // table at the start and a descriptor limit above 320.
    while ((r = do_sys_open(AT_FDCWD, p("f").c_str(), O_RDONLY, 0)) >= 0)
        fds.push_back(r);
    EXPECT_EQ(r, -EMFILE);
    EXPECT_EQ(fds.size(), 320u);
    EXPECT_EQ(current_files()->fdt->max_fds, 320u);
    EXPECT_EQ(ksys_close_range(0, ~0u, 0), 0);
    sysctl_nr_open = saved;
}

} // namespace

namespace {

TEST(Inode, TimestampGranularity)
{
    // The structures are zeroed, and only the time limits, the granularity and the link from inode
    // to super block are filled in.
    super_block sb = {};
    sb.s_time_min = -100;
    sb.s_time_max = 1000;
    inode i = {};
    i.i_sb = &sb;
    // The granularity is in nanoseconds, and the part below it is cut off, not rounded: with 1000,
    // 123456789 becomes 123456000. A time outside the limits takes the limit's second with no
    // nanoseconds.
    struct Case {
        u32 gran;
        timespec64 in, out;
    } cases[] = {
        {1, {5, 123456789}, {5, 123456789}},
        {1000000000, {5, 123456789}, {5, 0}},
        {1000, {5, 123456789}, {5, 123456000}},
        {1, {5000, 7}, {1000, 0}},   // clamped to the latest time
        {1, {-500, 7}, {-100, 0}},   // and to the earliest
    };
    for (const Case &c : cases) {
        sb.s_time_gran = c.gran;
        timespec64 r = timestamp_truncate(c.in, &i);
        EXPECT_EQ(r.tv_sec, c.out.tv_sec) << c.gran;
        EXPECT_EQ(r.tv_nsec, c.out.tv_nsec) << c.gran;
    }
    host_printk_clear();
    sb.s_time_gran = 0;
    timestamp_truncate({1, 1}, &i);
    EXPECT_NE(host_printk_output().find("invalid file time granularity: 0"), std::string::npos);
}

class Vfs4 : public Vfs {};

TEST_F(Vfs4, BusyMountsAndTheMountLimit)
{
    ASSERT_EQ(mkdir("m"), 0);
    ASSERT_EQ(do_mount("none", p("m").c_str(), "ramfs", 0, nullptr), 0);
    ASSERT_EQ(write_file(p("m/f"), "x"), 0);
    file *f = filp_open(p("m/f").c_str(), O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(ksys_umount(p("m").c_str(), 0), -EBUSY); // an open file
    filp_close(f, nullptr);
    ASSERT_EQ(mkdir("m/d"), 0);
    ASSERT_EQ(do_mount("none", p("m/d").c_str(), "ramfs", 0, nullptr), 0);
    EXPECT_EQ(ksys_umount(p("m").c_str(), 0), -EBUSY); // a mount below
    // The two refusals above came from an open file and from a mount below. Detaching accepts the
    // second case and removes "m/d" together with "m".
    EXPECT_EQ(ksys_umount(p("m").c_str(), MNT_DETACH), 0); // lazily, with it
    EXPECT_EQ(lookup(p("m/f")), -ENOENT);

    unsigned int saved = sysctl_mount_max;
    // The limit is set to the present number of mounts, so one more is already too many.
    sysctl_mount_max = (unsigned int)mount_count(init_mnt_ns());
    EXPECT_EQ(do_mount("none", p("m").c_str(), "ramfs", 0, nullptr), -ENOSPC);
    sysctl_mount_max = saved;
    EXPECT_EQ(do_mount("none", p("m").c_str(), "nosuchfs", 0, nullptr), -ENODEV);
    EXPECT_EQ(do_mount("none", p("m").c_str(), "ramfs", MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(write_file(p("m/g"), "x"), -EROFS);
    EXPECT_EQ(ksys_umount(p("m").c_str(), 0), 0);
}

} // namespace

namespace {

class Vfs5 : public Vfs {};

// Every message a context holds, oldest first.
std::vector<std::string> take_log(fs_context *fc)
{
    std::vector<std::string> out;
    bool owned;
    // fc_log_take() returns null when the log is empty, which ends the loop. The text is copied
    // before it may be freed.
    while (char *m = fc_log_take(fc->log.log, &owned)) {
        out.emplace_back(m);
        if (owned)
            kfree(m);
    }
    return out;
}

TEST_F(Vfs5, LegacyOptionsUpToTheLimitAndNoFurther)
{
    static fs_type_record legacy = {.name = "legacylimit", .mount = [](fs_type_record *, int, const char *, void *) {
        return (dentry *)ERR_PTR(-ENODEV);
    }};
    ASSERT_EQ(register_filesystem(&legacy), 0);
    // Each row: the items given one by one (key, value or null), and the
    // result of the last one. The text of the items and their commas may
    // be 4096 bytes, not more.
    struct Row {
        std::vector<std::pair<std::string, std::string>> items; // value "-" means a bare key
        int last;
    } rows[] = {
        {{{"k", std::string(4094, 'v')}}, 0},        // "k=" + 4094: exactly 4096
        {{{"k", std::string(4095, 'v')}}, -EINVAL},  // 4097
        {{{std::string(4096, 'f'), "-"}}, 0},        // a bare key of 4096
        {{{std::string(4097, 'f'), "-"}}, -EINVAL},
        {{{"a", "1"}, {"b", std::string(4090, 'v')}}, 0},       // "a=1," + "b=" + 4090
        {{{"a", "1"}, {"b", std::string(4091, 'v')}}, -EINVAL}, // the comma counts
    };
    for (const Row &r : rows) {
        // Options add up within a context, so each row needs a new one for its byte count to be
        // exact.
        fs_context *fc = fs_context_for_mount(&legacy, 0);
        ASSERT_FALSE(IS_ERR(fc));
        int err = 0;
        // err is overwritten by each item, so the comparison below sees the result of the last
        // one.
        for (const auto &it : r.items)
            err = it.second == "-" ? vfs_parse_fs_string(fc, it.first.c_str(), nullptr, 0)
                                   : vfs_parse_fs_string(fc, it.first.c_str(), it.second.c_str(), it.second.size());
        EXPECT_EQ(err, r.last) << r.items.back().first.size() << "+" << r.items.back().second.size();
        put_fs_context(fc);
    }
    EXPECT_EQ(unregister_filesystem(&legacy), 0);
}

TEST_F(Vfs5, TypesAreRegisteredOnceAndMissingOnesAskForTheirModule)
{
    static fs_type_record ext4 = {.name = "ext4", .fs_flags = 0x21, .mount = [](fs_type_record *, int, const char *,
                                                                              void *) {
        return (dentry *)ERR_PTR(-ENODEV);
    }};
    // A second record at another address with the same name, to tell a repeated record from a
    // clash of names.
    static fs_type_record ext4_again = ext4;
    // The loader is a plain function pointer, so its lambda cannot capture anything. What it
    // shares with the test has to be static, and is therefore cleared and set explicitly.
    static std::vector<std::string> asked;
    static bool provide;
    asked.clear();
    fs_set_module_loader([](const char *name) {
        asked.emplace_back(name);
        if (provide)
            register_filesystem(&ext4);
        return 0; // "loaded"
    });
    host_printk_clear();
    // A type with a subtype: the module of the main type alone.
    provide = false;
    EXPECT_EQ(get_fs_type("ext4.sub"), nullptr);
    EXPECT_EQ(get_fs_type("ext4"), nullptr);
    EXPECT_EQ(asked, (std::vector<std::string>{"fs-ext4", "fs-ext4"}));
    std::string log = host_printk_output();
    std::string warn = "request_module fs-ext4 succeeded, but still no fs?";
    ASSERT_NE(log.find(warn), std::string::npos) << log;
    // Two lookups failed after the loader claimed success, but the search from just past the first
    // warning must find no second one.
    EXPECT_EQ(log.find(warn, log.find(warn) + 1), std::string::npos) << "logged once: " << log;
    // A loader that brings the type: the second lookup finds it.
    provide = true;
    // The loader registers the type while the lookup waits for it, and the lookup then searches
    // again and returns that very record.
    EXPECT_EQ(get_fs_type("ext4"), &ext4);
    // Takes the loader out again, so that the lookups below and in other tests do not call it.
    fs_set_module_loader(nullptr);
    EXPECT_EQ(register_filesystem(&ext4), -EBUSY);       // the same record
    EXPECT_EQ(register_filesystem(&ext4_again), -EBUSY); // the same name
    EXPECT_EQ(get_fs_type("ext4.sub"), nullptr);          // no subtype flag
    EXPECT_EQ(unregister_filesystem(&ext4), 0);
}

TEST_F(Vfs5, PathParametersAreLookedUp)
{
    fs_context *fc = fs_context_for_mount(get_fs_type("ramfs"), 0);
    ASSERT_FALSE(IS_ERR(fc));
    ASSERT_EQ(fs_context_alloc_log(fc), 0);
    ASSERT_EQ(write_file(p("f"), "x"), 0);
    // The value is copied because the parameter wants writable text. The copy lives until the
    // lookup returns, and a path found is released at once.
    auto lookup_param = [&](fs_value_type type, const std::string &value, bool bdev) {
        std::string v = value;
        fs_parameter param = {};
        param.key = "src";
        param.type = type;
        param.string = v.data();
        param.size = v.size();
        path res = {};
        int err = fs_lookup_param(fc, &param, bdev, LOOKUP_FOLLOW, &res);
        if (!err)
            path_put(&res);
        return err;
    };
    EXPECT_EQ(lookup_param(fs_value_is_string, p("f"), false), 0);
    EXPECT_EQ(lookup_param(fs_value_is_string, p("none"), false), -ENOENT);
    // The path exists, but the caller asks for a block device and this is a regular file.
    EXPECT_EQ(lookup_param(fs_value_is_string, p("f"), true), -ENOTBLK);
    EXPECT_EQ(lookup_param(fs_value_is_blob, "x", false), -EINVAL);
    std::vector<std::string> want = {
        "e ramfs: src: Lookup failure for '" + p("none") + "'\n",
        "e ramfs: src: Non-blockdev passed as '" + p("f") + "'\n",
        "e ramfs: src: not usable as path\n",
    };
    // The one successful lookup leaves no message, so the three failures appear alone and in their
    // order.
    EXPECT_EQ(take_log(fc), want);
    put_fs_context(fc);
}

// A ramfs whose times end early in 1987.
fs_context_operations short_time_ops;
// Holds ramfs's own function while the copied table points to short_time_get_tree(), which calls
// it through this pointer.
int (*ramfs_get_tree)(fs_context *);
int short_time_get_tree(fs_context *fc)
{
    // The real function runs first, because it creates the root whose super block is changed. On
    // failure there is none to touch.
    int err = ramfs_get_tree(fc);
    if (!err)
        fc->root->d_sb->s_time_max = 0x1fffffff;
    return err;
}

TEST_F(Vfs5, MountsOfFileSystemsWhoseTimesEndSoonAreNamedOnce)
{
    static fs_type_record shorttime = {
        .name = "shorttime",
        .init_fs_context =
            [](fs_context *fc) {
                // The context is set up as for ramfs and its operations are copied, with get_tree
                // replaced. The original pointer is saved before fc->ops is switched to the copy.
                int err = get_fs_type("ramfs")->init_fs_context(fc);
                if (!err) {
                    short_time_ops = *fc->ops;
                    ramfs_get_tree = fc->ops->get_tree;
                    short_time_ops.get_tree = short_time_get_tree;
                    fc->ops = &short_time_ops;
                }
                return err;
            },
    };
    // The super blocks are made by ramfs, so they have to be torn down by it as well.
    shorttime.kill_sb = get_fs_type("ramfs")->kill_sb;
    ASSERT_EQ(register_filesystem(&shorttime), 0);
    ASSERT_EQ(mkdir("a"), 0);
    ASSERT_EQ(mkdir("b"), 0);
    ASSERT_EQ(mkdir("c"), 0);
    std::string until = " supports timestamps until 1987-01-05 (0x1fffffff)\n";
    host_printk_clear();
    ASSERT_EQ(do_mount("none", p("a").c_str(), "shorttime", 0, nullptr), 0);
    EXPECT_NE(host_printk_output().find("shorttime filesystem being mounted at " + p("a") + until), std::string::npos)
        << host_printk_output();
    // Once per super block: not again at its remount.
    host_printk_clear();
    ASSERT_EQ(do_mount(nullptr, p("a").c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_EQ(host_printk_output().find("supports timestamps"), std::string::npos) << host_printk_output();
    // Read-only: nothing; made writable: named at the remount.
    ASSERT_EQ(do_mount("none", p("b").c_str(), "shorttime", MS_RDONLY, nullptr), 0);
    EXPECT_EQ(host_printk_output().find("supports timestamps"), std::string::npos) << host_printk_output();
    ASSERT_EQ(do_mount(nullptr, p("b").c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_NE(host_printk_output().find("shorttime filesystem being remounted at " + p("b") + until),
              std::string::npos)
        << host_printk_output();
    // A file system whose times do not end is never named.
    host_printk_clear();
    ASSERT_EQ(do_mount("none", p("c").c_str(), "ramfs", 0, nullptr), 0);
    EXPECT_EQ(host_printk_output().find("supports timestamps"), std::string::npos) << host_printk_output();
    // The mounts go first, then the type they belong to.
    for (const char *d : {"a", "b", "c"})
        EXPECT_EQ(ksys_umount(p(d).c_str(), 0), 0);
    EXPECT_EQ(unregister_filesystem(&shorttime), 0);
}

TEST_F(Vfs5, MountLinesEscapeBlanksAndBackslashes)
{
    // The name is five characters long: "x", a backslash, "y", a newline and "z".
    ASSERT_EQ(mkdir("x\\y\nz"), 0);
    ASSERT_EQ(do_mount("dev\\ice name", p("x\\y\nz").c_str(), "ramfs", 0, nullptr), 0);
    line_collector lc;
    iterate_mounts(init_mnt_ns(), collect, &lc);
    // The backslash itself is escaped as \134. Otherwise a name containing the four characters
    // \040 could not be told from one with a blank.
    std::string want = "dev\\134ice\\040name " + dir + "/x\\134y\\012z ramfs rw,relatime 0 0\n"
                       "device dev\\134ice\\040name mounted on " + dir + "/x\\134y\\012z with fstype ramfs\n";
    EXPECT_NE(lc.text.find(want), std::string::npos) << lc.text;
    EXPECT_EQ(ksys_umount(p("x\\y\nz").c_str(), 0), 0);
}

} // namespace

namespace {

class Vfs6 : public Vfs {};

TEST_F(Vfs6, FileMaxRefusesOthersThanTheAdministratorAndSaysSoOncePerGrowth)
{
    ASSERT_EQ(write_file(p("f"), "x"), 0);
    // User 1000 does not own the file and must be able to read it, so that a refusal can only come
    // from the limit.
    ASSERT_EQ(do_fchmodat(AT_FDCWD, p("f").c_str(), 0644), 0);
    unsigned long nr, max;
    files_stat(&nr, &max);
    unsigned long saved = files_stat_max_files;
    // The limit is set relative to the files open now, which leaves room for exactly two more.
    files_stat_max_files = nr + 2;
    cred user = {1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, nullptr};
    override_creds_all(&user);
    host_printk_clear();
    std::vector<file *> open_files;
    for (int i = 0; i < 2; i++) {
        file *f = filp_open(p("f").c_str(), O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f)) << i;
        open_files.push_back(f);
    }
    std::string said = "VFS: file-max limit " + std::to_string(nr + 2) + " reached";
    EXPECT_EQ(PTR_ERR(filp_open(p("f").c_str(), O_RDONLY, 0)), -ENFILE);
    EXPECT_NE(host_printk_output().find(said), std::string::npos) << host_printk_output();
    // The same count again: no second report.
    host_printk_clear();
    EXPECT_EQ(PTR_ERR(filp_open(p("f").c_str(), O_RDONLY, 0)), -ENFILE);
    EXPECT_EQ(host_printk_output().find("file-max limit"), std::string::npos) << host_printk_output();
    // The administrator may go beyond; the next refusal, at a higher
    // count, is reported again.
    override_creds_all(nullptr);
    // Raises the count to one above the limit. The message names the limit and not the count, so
    // its text is the same as before.
    file *admin = filp_open(p("f").c_str(), O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(admin));
    open_files.push_back(admin);
    override_creds_all(&user);
    EXPECT_EQ(PTR_ERR(filp_open(p("f").c_str(), O_RDONLY, 0)), -ENFILE);
    EXPECT_NE(host_printk_output().find(said), std::string::npos) << host_printk_output();
    override_creds_all(nullptr);
    for (file *f : open_files)
        filp_close(f, nullptr);
    files_stat_max_files = saved;
}

} // namespace

namespace {

class Vfs7 : public Vfs {};

TEST_F(Vfs7, AccessTimesFollowTheMountsRules)
{
    // The first two rows turn on one comparison. The file was changed 3600 seconds ago: an access
    // 7200 seconds ago is older than that and gets updated, one 60 seconds ago is newer and stays.
    struct Row {
        const char *what;
        unsigned long mount_flags;
        int open_flags;
        bool dir;     // read the directory instead of the file
        long atime;   // seconds before now; mtime and ctime are an hour ago
        bool updated;
    } rows[] = {
        {"relatime, atime before mtime", 0, O_RDONLY, false, 7200, true},
        {"relatime, atime after mtime", 0, O_RDONLY, false, 60, false},
        {"relatime, atime a day old", 0, O_RDONLY, false, 86400 + 3700, true},
        {"strictatime", MS_STRICTATIME, O_RDONLY, false, 60, true},
        {"noatime", MS_NOATIME, O_RDONLY, false, 7200, false},
        {"O_NOATIME", 0, O_RDONLY | O_NOATIME, false, 7200, false},
        {"read-only", MS_RDONLY, O_RDONLY, false, 7200, false},
        {"directory", 0, O_RDONLY | O_DIRECTORY, true, 7200, true},
        {"nodiratime, directory", MS_NODIRATIME, O_RDONLY | O_DIRECTORY, true, 7200, false},
        {"nodiratime, file", MS_NODIRATIME, O_RDONLY, false, 7200, true},
    };
    ASSERT_EQ(mkdir("m"), 0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(do_mount("none", p("m").c_str(), "ramfs", 0, nullptr), 0);
        ASSERT_EQ(write_file(p("m/f"), "data"), 0);
        // The file is written before this remount, since the read-only row could not create it
        // afterwards. The remount then brings in the flags under test.
        ASSERT_EQ(do_mount(nullptr, p("m").c_str(), nullptr, MS_REMOUNT | r.mount_flags, nullptr), 0);
        std::string target = r.dir ? p("m") : p("m/f");
        struct path fp;
        ASSERT_EQ(kern_path(target.c_str(), 0, &fp), 0);
        inode *ino = fp.dentry->d_inode;
        timespec64 now = current_time(ino);
        // The times are set directly in the inode, because the write has just stamped them with
        // the present.
        ino->i_mtime = ino->i_ctime = {now.tv_sec - 3600, 0};
        ino->i_atime = {now.tv_sec - r.atime, 0};
        timespec64 before = ino->i_atime;
        file *f = filp_open(target.c_str(), r.open_flags, 0);
        ASSERT_FALSE(IS_ERR(f));
        if (r.dir) {
            struct names : dir_context {
            } ctx;
            ctx.actor = [](dir_context *, const char *, int, loff_t_k, u64, unsigned int) { return true; };
            EXPECT_EQ(iterate_dir(f, &ctx), 0);
        } else {
            char buf[8];
            loff_t_k pos = 0;
            EXPECT_EQ(kernel_read(f, buf, sizeof buf, &pos), 4);
        }
        filp_close(f, nullptr);
        bool changed = ino->i_atime.tv_sec != before.tv_sec || ino->i_atime.tv_nsec != before.tv_nsec;
        EXPECT_EQ(changed, r.updated);
        if (changed) {
            EXPECT_GE(ino->i_atime.tv_sec, now.tv_sec);
        }
        // The reference has to go before the unmount, which would otherwise find the mount busy.
        path_put(&fp);
        ASSERT_EQ(ksys_umount(p("m").c_str(), 0), 0);
    }
    // Following a symbolic link is an access of the link.
    ASSERT_EQ(write_file(p("t"), "x"), 0);
    ASSERT_EQ(symlink(p("t"), "l"), 0);
    struct path lp;
    // Flags of 0 stop at the link, so this is the link's inode and not that of "t". Its time is
    // then compared after a read that went through the link.
    ASSERT_EQ(kern_path(p("l").c_str(), 0, &lp), 0);
    inode *li = lp.dentry->d_inode;
    timespec64 now = current_time(li);
    li->i_mtime = li->i_ctime = {now.tv_sec - 3600, 0};
    li->i_atime = {now.tv_sec - 7200, 0};
    EXPECT_EQ(read_file(p("l")), "x");
    EXPECT_GE(li->i_atime.tv_sec, now.tv_sec);
    path_put(&lp);
}

} // namespace

namespace {

class Vfs8 : public Vfs {};

// The rows build on each other, so their order counts. MS_RDONLY and 0 name no access-time rule
// and keep noatime, while read-only itself is not kept. MS_NODIRATIME does name one, which
// replaces the strict rule before it by relatime; MS_RELATIME likewise drops nodiratime.
TEST_F(Vfs8, RemountsKeepTheAccessTimeRuleUnlessTheyNameOne)
{
    ASSERT_EQ(mkdir("m"), 0);
    ASSERT_EQ(do_mount("none", p("m").c_str(), "ramfs", MS_NOATIME, nullptr), 0);
    // Each remount in turn, and the options its mounts line shows.
    struct Row {
        unsigned long flags;
        const char *options;
    } rows[] = {
        {MS_RDONLY, "ro,noatime"},                       // none named: kept
        {0, "rw,noatime"},
        {MS_NOATIME | MS_STRICTATIME, "rw"},             // strict wins
        {MS_NODIRATIME, "rw,nodiratime,relatime"},
        {MS_RDONLY, "ro,nodiratime,relatime"},
        {MS_RELATIME, "rw,relatime"},
    };
    for (const Row &r : rows) {
        ASSERT_EQ(do_mount(nullptr, p("m").c_str(), nullptr, MS_REMOUNT | r.flags, nullptr), 0) << r.options;
        line_collector lc;
        iterate_mounts(init_mnt_ns(), collect, &lc);
        EXPECT_NE(lc.text.find("none " + p("m") + " ramfs " + r.options + " 0 0\n"), std::string::npos)
            << r.options << "\n" << lc.text;
    }
    EXPECT_EQ(ksys_umount(p("m").c_str(), 0), 0);
}

} // namespace

namespace {

class Vfs9 : public Vfs {};

TEST_F(Vfs9, SuperBlockFlagsInBothTablesAndTheMandWarning)
{
    ASSERT_EQ(mkdir("s"), 0);
    host_printk_clear();
    // Four of these flags belong to the super block and MS_NODEV to the mount. The mounts line
    // merges them into one list; the mountinfo line shows the mount's options before the "-" and
    // the super block's at the end.
    ASSERT_EQ(do_mount("none", p("s").c_str(), "ramfs", MS_SYNCHRONOUS | MS_DIRSYNC | MS_MANDLOCK | MS_LAZYTIME | MS_NODEV,
                       nullptr),
              0);
    std::string log = host_printk_output();
    EXPECT_NE(log.find("the mand mount option has been deprecated"), std::string::npos) << log;
    EXPECT_NE(log.find("======="), std::string::npos) << log;
    line_collector mounts, info;
    info.info = true;
    iterate_mounts(init_mnt_ns(), collect, &mounts);
    iterate_mounts(init_mnt_ns(), collect, &info);
    EXPECT_NE(mounts.text.find("none " + p("s") + " ramfs rw,sync,dirsync,mand,lazytime,nodev,relatime 0 0\n"),
              std::string::npos)
        << mounts.text;
    // The search starts at " / " because the numbers in front of it depend on what was mounted
    // before.
    EXPECT_NE(info.text.find(" / " + p("s") + " rw,nodev,relatime - ramfs none rw,sync,dirsync,mand,lazytime\n"),
              std::string::npos)
        << info.text;
    EXPECT_EQ(ksys_umount(p("s").c_str(), 0), 0);
}

} // namespace
