// The file-system system calls as user space calls them: user buffers
// (host pointers here; null stands for an unmapped address), the open and
// openat2 rules, directory records, the stat layouts, descriptor
// operations, per-task tables, mounts and the name copy limits.
#include <gtest/gtest.h>

#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/mount.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/stat.h>
#include <uapi/kavro/mount.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

#define L(x) ((long)(x))

class Sys : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(vfs_init_small(), 0); }
    void SetUp() override
    {
        static int n;
        dir = "/s" + std::to_string(++n);
        ASSERT_EQ(sys_mkdir(L(dir.c_str()), 0755), 0);
    }
    std::string p(const std::string &rel) { return dir + "/" + rel; }
    long open(const std::string &rel, int flags, int mode = 0644)
    {
        return sys_openat(AT_FDCWD, L(p(rel).c_str()), flags, mode);
    }
    void put(const std::string &rel, const std::string &data)
    {
        long fd = open(rel, O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(sys_write(fd, L(data.data()), L(data.size())), (long)data.size());
        ASSERT_EQ(sys_close(fd), 0);
    }
    std::string dir;
};

TEST_F(Sys, ReadWriteThroughUserBuffers)
{
    put("f", "hello world");
    long fd = open("f", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[32] = {};
    EXPECT_EQ(sys_read(fd, L(buf), 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(sys_read(fd, 0, 5), -EFAULT);           // an unmapped buffer
    // The user memory is checked before the count: a range that wraps past
    // the top is EFAULT, a negative count within memory EINVAL.
    EXPECT_EQ(sys_read(fd, L(buf), -1), -EFAULT);
    EXPECT_EQ(sys_read(fd, L(buf), (long)((~0ul >> 1) + 1)), -EINVAL);
    EXPECT_EQ(sys_write(fd, L(buf), -1), -EFAULT);
    EXPECT_EQ(sys_write(fd, L(buf), (long)((~0ul >> 1) + 1)), -EINVAL);
    EXPECT_EQ(sys_pread64(fd, 0, -1, 0, -1, -1), -EINVAL); // the position first
    EXPECT_EQ(sys_read(999, L(buf), 1), -EBADF);
    // Positioned reads leave the position alone; 64-bit positions come as
    // two words.
    EXPECT_EQ(sys_pread64(fd, L(buf), 5, 0, 6, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(sys_pread64(fd, L(buf), 5, 0, -1, -1), -EINVAL);
    EXPECT_EQ(sys_read(fd, L(buf), 1), 1);
    EXPECT_EQ(buf[0], ' ');
    // Vectored: the segments are filled in order.
    char a[3], b[4];
    user_iovec iov[2] = {{a, sizeof a}, {b, sizeof b}};
    EXPECT_EQ(sys_preadv(fd, L(iov), 2, 0, 0), 7);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 4), "hello w");
    user_iovec bad[2] = {{a, sizeof a}, {b, (size_t)-1}};
    EXPECT_EQ(sys_readv(fd, L(bad), 2), -EINVAL);
    EXPECT_EQ(sys_readv(fd, L(iov), 1025), -EINVAL);
    EXPECT_EQ(sys_readv(fd, 0, 1), -EFAULT);
    const char w1[] = "HE", w2[] = "LLO";
    user_iovec wv[2] = {{(void *)w1, 2}, {(void *)w2, 3}};
    EXPECT_EQ(sys_pwritev(fd, L(wv), 2, 0, 0), 5);
    EXPECT_EQ(sys_pread64(fd, L(buf), 11, 0, 0, 0), 11);
    EXPECT_EQ(std::string(buf, 11), "HELLO world");
    // v2: a position of -1 is the file position; unknown flags refused.
    EXPECT_EQ(sys_preadv2(fd, L(iov), 1, -1, -1, 0x20), -EOPNOTSUPP);
    EXPECT_EQ(sys_preadv2(fd, L(iov), 1, -1, -1, 0x8), -EOPNOTSUPP); // no-wait unsupported here
    // Seeks: whence above 4, and the 64-bit result through a pointer.
    EXPECT_EQ(sys_lseek(fd, 0, 5), -EINVAL);
    loff_t_k res = -1;
    EXPECT_EQ(sys__llseek(fd, 0, 3, L(&res), SEEK_SET), 0);
    EXPECT_EQ(res, 3);
    EXPECT_EQ(sys__llseek(fd, 0, 0, 0, SEEK_END), -EFAULT);
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(sys_close(fd), -EBADF);
}

TEST_F(Sys, OpenFlagsAndOpenat2Checks)
{
    put("f", "x");
    std::string f = p("f");
    struct Case {
        size_t size;
        open_how how;
        u8 trailing;
        long want;
    };
    const Case cases[] = {
        {23, {O_RDONLY, 0, 0}, 0, -EINVAL},
        {4097, {O_RDONLY, 0, 0}, 0, -E2BIG},
        {32, {O_RDONLY, 0, 0}, 1, -E2BIG},                        // non-zero bytes past the record
        {32, {O_RDONLY, 0, 0}, 0, 0},                             // zero bytes past it are fine
        {24, {O_PATH | O_RDWR, 0, 0}, 0, -EINVAL},                // O_PATH takes no access mode here
        {24, {(u64)1 << 32, 0, 0}, 0, -EINVAL},                   // upper flag word
        {24, {0x800000, 0, 0}, 0, -EINVAL},                       // outside the valid set
        {24, {O_RDONLY, 0, 0x40}, 0, -EINVAL},                    // unknown resolve bit
        {24, {O_RDONLY, 0, RESOLVE_BENEATH | RESOLVE_IN_ROOT}, 0, -EINVAL},
        {24, {O_RDONLY, 0644, 0}, 0, -EINVAL},                    // a mode without O_CREAT
        {24, {O_CREAT | O_WRONLY, 010000, 0}, 0, -EINVAL},        // a mode above 07777
        {24, {O_TMPFILE & ~O_DIRECTORY, 0600, 0}, 0, -EINVAL},
        {24, {O_TMPFILE | O_RDONLY, 0600, 0}, 0, -EINVAL},
        {24, {O_RDWR | O_TRUNC, 0, RESOLVE_CACHED}, 0, -EAGAIN},
        {24, {O_RDONLY | O_CLOEXEC, 0, 0}, 0, 0},
    };
    std::vector<u8> buf(8192);
    for (const Case &c : cases) {
        std::fill(buf.begin(), buf.end(), 0);
        memcpy(buf.data(), &c.how, sizeof c.how);
        if (c.trailing)
            buf[c.size - 1] = c.trailing;
        long fd = sys_openat2(AT_FDCWD, L(f.c_str()), L(buf.data()), (long)c.size);
        if (c.want == 0) {
            EXPECT_GE(fd, 0) << c.size << " " << c.how.flags;
            if (fd >= 0)
                sys_close(fd);
        } else {
            EXPECT_EQ(fd, c.want) << c.size << " " << std::hex << c.how.flags << " " << c.how.resolve;
        }
    }
    EXPECT_EQ(sys_openat2(AT_FDCWD, L(f.c_str()), 0, 24), -EFAULT);
    open_how how = {O_RDONLY, 0, 0};
    EXPECT_EQ(sys_openat2(AT_FDCWD, 0, L(&how), 24), -EFAULT);
    // The older calls drop what openat2 refuses: O_PATH with an access
    // mode opens a path descriptor.
    long fd = open("f", O_PATH | O_RDWR);
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_EQ(sys_read(fd, L(&c), 1), -EBADF);
    EXPECT_EQ(sys_fcntl64(fd, 3 /* F_GETFL */, 0), O_PATH);
    sys_close(fd);
    // O_CREAT|O_EXCL does not follow a final symlink.
    ASSERT_EQ(sys_symlink(L("target"), L(p("link").c_str())), 0);
    EXPECT_EQ(open("link", O_CREAT | O_EXCL | O_WRONLY), -EEXIST);
    EXPECT_EQ(sys_faccessat(AT_FDCWD, L(p("target").c_str()), 0), -ENOENT);
    // creat is O_CREAT|O_WRONLY|O_TRUNC.
    fd = sys_creat(L(p("c").c_str()), 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_fcntl64(fd, 3, 0) & O_ACCMODE, O_WRONLY);
    sys_close(fd);
}

struct dirent_rec {
    u64 ino;
    s64 off;
    u16 reclen;
    u8 type;
    std::string name;
};

// Parses one buffer of getdents64 records, checking each length.
std::vector<dirent_rec> parse64(const char *buf, long n)
{
    std::vector<dirent_rec> out;
    for (long pos = 0; pos < n;) {
        dirent_rec r;
        memcpy(&r.ino, buf + pos, 8);
        memcpy(&r.off, buf + pos + 8, 8);
        memcpy(&r.reclen, buf + pos + 16, 2);
        r.type = (u8)buf[pos + 18];
        r.name = buf + pos + 19;
        EXPECT_EQ(r.reclen % 8, 0) << r.name;
        EXPECT_EQ(r.reclen, ((19 + r.name.size() + 1) + 7) & ~7ul) << r.name;
        out.push_back(r);
        pos += r.reclen;
    }
    return out;
}

TEST_F(Sys, Getdents64RecordsAcrossCalls)
{
    ASSERT_EQ(sys_mkdir(L(p("d").c_str()), 0755), 0);
    std::set<std::string> want = {".", ".."};
    for (int i = 0; i < 300; i++) {
        // Names of 1 to 40 bytes, so that the padding varies.
        std::string name = "n" + std::to_string(i) + std::string((size_t)(i % 37), 'x');
        long fd = open("d/" + name, O_CREAT | O_WRONLY);
        ASSERT_GE(fd, 0);
        sys_close(fd);
        want.insert(name);
    }
    ASSERT_EQ(sys_mkdir(L(p("d/sub").c_str()), 0755), 0);
    want.insert("sub");
    long fd = open("d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    char tiny[16];
    EXPECT_EQ(sys_getdents64(fd, L(tiny), sizeof tiny), -EINVAL); // not even one record fits
    EXPECT_EQ(sys_getdents64(fd, 0, 512), -EFAULT);
    std::multiset<std::string> seen;
    std::map<std::string, u8> types;
    std::vector<s64> offsets;
    alignas(8) char buf[512];
    int calls = 0;
    for (;;) {
        long n = sys_getdents64(fd, L(buf), sizeof buf);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        calls++;
        for (auto &r : parse64(buf, n)) {
            seen.insert(r.name);
            types[r.name] = r.type;
            offsets.push_back(r.off);
        }
    }
    EXPECT_GT(calls, 10); // the directory really took many calls
    EXPECT_EQ(seen.size(), want.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want);
    EXPECT_EQ(types["sub"], DT_DIR);
    EXPECT_EQ(types["n1x"], DT_REG);
    // Each offset is where the next entry starts: seeking to one goes on
    // with the entry after it.
    ASSERT_GE(offsets.size(), 3u);
    EXPECT_EQ(sys_lseek(fd, (long)offsets[0], SEEK_SET), offsets[0]);
    long n = sys_getdents64(fd, L(buf), sizeof buf);
    ASSERT_GT(n, 0);
    auto again = parse64(buf, n);
    EXPECT_EQ(again[0].off, offsets[1]);
    EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), 0);
    n = sys_getdents64(fd, L(buf), sizeof buf);
    EXPECT_EQ(parse64(buf, n)[0].name, ".");
    // The older records: 32-bit numbers, 4-byte lengths, the type last.
    EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), 0);
    n = sys_getdents(fd, L(buf), sizeof buf);
    ASSERT_GT(n, 0);
    u16 reclen;
    memcpy(&reclen, buf + 8, 2);
    EXPECT_EQ(reclen, ((10 + 1 + 2) + 3) & ~3); // "."
    EXPECT_EQ(buf[reclen - 1], DT_DIR);
    EXPECT_EQ(sys_read(fd, L(buf), sizeof buf), -EISDIR); // directories are not read
    sys_close(fd);
    // A regular file is not a directory.
    fd = open("d/n1x", O_RDONLY);
    EXPECT_EQ(sys_getdents64(fd, L(buf), sizeof buf), -ENOTDIR);
    sys_close(fd);
}

template <typename T> T at(const unsigned char *b, size_t off)
{
    T v;
    memcpy(&v, b + off, sizeof v);
    return v;
}

TEST_F(Sys, Stat64AndStatxLayouts)
{
    put("f", "0123456789");
    ASSERT_EQ(sys_mknod(L(p("null").c_str()), S_IFCHR | 0666, (1 << 8) | 3), 0);
    ASSERT_EQ(sys_mknod(L(p("big").c_str()), S_IFCHR | 0600, (300 << 8) | 0x12 | (0x345 << 20)), 0);
    alignas(8) unsigned char st[104];
    memset(st, 0xee, sizeof st);
    ASSERT_EQ(sys_stat64(L(p("f").c_str()), L(st)), 0);
    // Offsets of this processor's record, read as raw bytes.
    EXPECT_EQ(at<u32>(st, 16), S_IFREG | 0644u);   // st_mode
    EXPECT_EQ(at<u32>(st, 20), 1u);                // st_nlink
    EXPECT_EQ(at<s64>(st, 48), 10);                // st_size
    EXPECT_EQ(at<u32>(st, 56), 4096u);             // st_blksize
    EXPECT_EQ(at<u64>(st, 64), 1u);                // st_blocks of 512 bytes
    u64 ino = at<u64>(st, 96);
    EXPECT_NE(ino, 0u);
    EXPECT_EQ(at<u32>(st, 12), (u32)ino);          // the short inode number
    EXPECT_EQ(at<u32>(st, 8), 0u);                 // padding cleared
    ASSERT_EQ(sys_stat64(L(p("null").c_str()), L(st)), 0);
    EXPECT_EQ(at<u64>(st, 32), 0x103u); // st_rdev in the user's encoding
    EXPECT_EQ(at<u32>(st, 16), S_IFCHR | 0644u); // less the umask
    ASSERT_EQ(sys_stat64(L(p("big").c_str()), L(st)), 0);
    EXPECT_EQ(at<u64>(st, 32), (u64)((300 << 8) | 0x12 | (0x345 << 20)));
    // fstat64 of a descriptor, fstatat64 of a link and of the descriptor
    // itself by an empty name.
    ASSERT_EQ(sys_symlink(L("f"), L(p("l").c_str())), 0);
    ASSERT_EQ(sys_fstatat64(AT_FDCWD, L(p("l").c_str()), L(st), AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(at<u32>(st, 16) & S_IFMT, (u32)S_IFLNK);
    EXPECT_EQ(at<s64>(st, 48), 1);
    ASSERT_EQ(sys_lstat64(L(p("l").c_str()), L(st)), 0);
    EXPECT_EQ(at<u32>(st, 16) & S_IFMT, (u32)S_IFLNK);
    long fd = open("f", O_RDONLY);
    ASSERT_EQ(sys_fstat64(fd, L(st)), 0);
    EXPECT_EQ(at<u64>(st, 96), ino);
    ASSERT_EQ(sys_fstatat64(fd, L(""), L(st), AT_EMPTY_PATH), 0);
    EXPECT_EQ(at<u64>(st, 96), ino);
    EXPECT_EQ(sys_fstatat64(fd, L(""), L(st), 0), -ENOENT);
    EXPECT_EQ(sys_fstatat64(AT_FDCWD, L(p("f").c_str()), L(st), 0x1), -EINVAL);
    EXPECT_EQ(sys_fstat64(fd, 0), -EFAULT);
    // statx: 256 bytes, the basic mask, times as 64-bit seconds.
    alignas(8) unsigned char sx[256];
    ASSERT_EQ(sys_statx(AT_FDCWD, L(p("f").c_str()), 0, STATX_BASIC_STATS, L(sx)), 0);
    EXPECT_EQ(at<u32>(sx, 0) & STATX_BASIC_STATS, STATX_BASIC_STATS);
    EXPECT_EQ(at<u16>(sx, 28), S_IFREG | 0644);
    EXPECT_EQ(at<u64>(sx, 32), ino);
    EXPECT_EQ(at<u64>(sx, 40), 10u);
    ASSERT_EQ(sys_statx(AT_FDCWD, L(p("null").c_str()), 0, STATX_BASIC_STATS, L(sx)), 0);
    EXPECT_EQ(at<u32>(sx, 128), 1u); // rdev major
    EXPECT_EQ(at<u32>(sx, 132), 3u); // rdev minor
    EXPECT_EQ(sys_statx(AT_FDCWD, L(p("f").c_str()), 0, (long)0x80000000u, L(sx)), -EINVAL);
    EXPECT_EQ(sys_statx(AT_FDCWD, L(p("f").c_str()), 0x6000, STATX_BASIC_STATS, L(sx)), -EINVAL);
    // The old record refuses nothing that fits.
    unsigned char old[64];
    ASSERT_EQ(sys_fstat(fd, L(old)), 0);
    EXPECT_EQ(at<u16>(old, 8), S_IFREG | 0644);
    EXPECT_EQ(at<u32>(old, 20), 10u);
    sys_close(fd);
    // statfs64: the record is 84 bytes; the library's 88 is accepted too.
    unsigned char sf[88];
    EXPECT_EQ(sys_statfs64(L(p("f").c_str()), 84, L(sf)), 0);
    EXPECT_EQ(sys_statfs64(L(p("f").c_str()), 88, L(sf)), 0);
    EXPECT_EQ(sys_statfs64(L(p("f").c_str()), 64, L(sf)), -EINVAL);
    EXPECT_EQ(at<u32>(sf, 0), 0x858458f6u); // the ramfs magic
    EXPECT_EQ(at<u32>(sf, 56), 255u);       // f_namelen
    EXPECT_EQ(at<u32>(sf, 64) & 0x20, 0x20u); // f_flags: valid
}

TEST_F(Sys, NameCopyLimits)
{
    // Slashes alone name the root: the length is all that matters.
    for (size_t len : {(size_t)EMBEDDED_NAME_MAX - 1, (size_t)EMBEDDED_NAME_MAX, (size_t)EMBEDDED_NAME_MAX + 1,
                       (size_t)4095}) {
        std::string name(len, '/');
        alignas(8) unsigned char st[104];
        EXPECT_EQ(sys_stat64(L(name.c_str()), L(st)), 0) << len;
    }
    std::string too_long(4096, '/');
    alignas(8) unsigned char st[104];
    EXPECT_EQ(sys_stat64(L(too_long.c_str()), L(st)), -ENAMETOOLONG);
    EXPECT_EQ(sys_mkdir(L(too_long.c_str()), 0755), -ENAMETOOLONG);
    EXPECT_EQ(sys_stat64(0, L(st)), -EFAULT);
    EXPECT_EQ(sys_stat64(L(""), L(st)), -ENOENT);
    EXPECT_EQ(sys_open(0, O_RDONLY, 0), -EFAULT);
    EXPECT_EQ(sys_unlink(0), -EFAULT);
    // A 4095-byte path to a real file: components joined by single slashes.
    std::string deep = p("");
    while (deep.size() < 4095 - 2)
        deep += "/";
    deep += "/f";
    put("f", "x");
    ASSERT_EQ(deep.size(), 4095u);
    EXPECT_EQ(sys_stat64(L(deep.c_str()), L(st)), 0);
    EXPECT_EQ(sys_stat64(L((deep.substr(0, deep.size() - 2) + "//f").c_str()), L(st)), -ENAMETOOLONG);
}

TEST_F(Sys, NameCalls)
{
    ASSERT_EQ(sys_mkdirat(AT_FDCWD, L(p("a").c_str()), 0755), 0);
    EXPECT_EQ(sys_mkdir(L(p("a").c_str()), 0755), -EEXIST);
    put("a/f", "data");
    ASSERT_EQ(sys_link(L(p("a/f").c_str()), L(p("a/g").c_str())), 0);
    alignas(8) unsigned char st[104];
    ASSERT_EQ(sys_stat64(L(p("a/f").c_str()), L(st)), 0);
    EXPECT_EQ(at<u32>(st, 20), 2u);
    ASSERT_EQ(sys_symlinkat(L("f"), AT_FDCWD, L(p("a/s").c_str())), 0);
    char buf[16] = {};
    EXPECT_EQ(sys_readlink(L(p("a/s").c_str()), L(buf), sizeof buf), 1);
    EXPECT_EQ(buf[0], 'f');
    EXPECT_EQ(sys_readlink(L(p("a/s").c_str()), L(buf), 0), -EINVAL);
    EXPECT_EQ(sys_readlink(L(p("a/f").c_str()), L(buf), sizeof buf), -EINVAL);
    EXPECT_EQ(sys_readlink(L(p("a/s").c_str()), 0, sizeof buf), -EFAULT);
    ASSERT_EQ(sys_renameat2(AT_FDCWD, L(p("a/g").c_str()), AT_FDCWD, L(p("a/h").c_str()), 0), 0);
    EXPECT_EQ(sys_renameat2(AT_FDCWD, L(p("a/h").c_str()), AT_FDCWD, L(p("a/f").c_str()), 1), -EEXIST);
    EXPECT_EQ(sys_renameat2(AT_FDCWD, L(p("a/h").c_str()), AT_FDCWD, L(p("a/f").c_str()), 8), -EINVAL);
    EXPECT_EQ(sys_unlinkat(AT_FDCWD, L(p("a").c_str()), 0), -EISDIR);
    EXPECT_EQ(sys_unlinkat(AT_FDCWD, L(p("a").c_str()), AT_REMOVEDIR), -ENOTEMPTY);
    EXPECT_EQ(sys_unlinkat(AT_FDCWD, L(p("a/h").c_str()), 1), -EINVAL);
    for (const char *n : {"a/f", "a/h", "a/s"})
        EXPECT_EQ(sys_unlink(L(p(n).c_str())), 0) << n;
    EXPECT_EQ(sys_rmdir(L(p("a").c_str())), 0);
    // Directory descriptors as the base of relative names.
    ASSERT_EQ(sys_mkdir(L(p("b").c_str()), 0700), 0);
    long dfd = open("b", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    long fd = sys_openat(dfd, L("rel"), O_CREAT | O_RDWR, 0640);
    ASSERT_GE(fd, 0);
    sys_close(fd);
    EXPECT_EQ(sys_faccessat(dfd, L("rel"), 4 | 2), 0);
    EXPECT_EQ(sys_faccessat(dfd, L("rel"), 8), -EINVAL);
    EXPECT_EQ(sys_faccessat2(dfd, L("rel"), 0, 0x1), -EINVAL);
    EXPECT_EQ(sys_fchmodat(dfd, L("rel"), 0600), 0);
    ASSERT_EQ(sys_fstatat64(dfd, L("rel"), L(st), 0), 0);
    EXPECT_EQ(at<u32>(st, 16), S_IFREG | 0600u);
    EXPECT_EQ(sys_fchownat(dfd, L("rel"), 12, 34, 0), 0);
    ASSERT_EQ(sys_fstatat64(dfd, L("rel"), L(st), 0), 0);
    EXPECT_EQ(at<u32>(st, 24), 12u);
    EXPECT_EQ(at<u32>(st, 28), 34u);
    // -1 keeps the owner.
    EXPECT_EQ(sys_chown32(L(p("b/rel").c_str()), -1, 56), 0);
    ASSERT_EQ(sys_fstatat64(dfd, L("rel"), L(st), 0), 0);
    EXPECT_EQ(at<u32>(st, 24), 12u);
    EXPECT_EQ(at<u32>(st, 28), 56u);
    // Times: given, omitted, now.
    struct {
        s32 sec, nsec;
    } t[2] = {{1000, 5}, {2000, (1 << 30) - 2}};
    EXPECT_EQ(sys_utimensat(dfd, L("rel"), L(t), 0), 0);
    ASSERT_EQ(sys_fstatat64(dfd, L("rel"), L(st), 0), 0);
    EXPECT_EQ(at<u32>(st, 72), 1000u);
    EXPECT_EQ(at<u32>(st, 76), 5u);
    EXPECT_NE(at<u32>(st, 80), 2000u);
    t[0].nsec = 1000000000;
    EXPECT_EQ(sys_utimensat(dfd, L("rel"), L(t), 0), -EINVAL);
    struct {
        s64 sec, nsec;
    } t64[2] = {{(s64)1 << 33, 0}, {7, 8}};
    EXPECT_EQ(sys_utimensat_time64(dfd, L("rel"), L(t64), 0), 0);
    alignas(8) unsigned char sx[256];
    ASSERT_EQ(sys_statx(dfd, L("rel"), 0, STATX_BASIC_STATS, L(sx)), 0);
    EXPECT_EQ(at<s64>(sx, 64), (s64)1 << 33); // statx carries 64-bit seconds
    EXPECT_EQ(at<s64>(sx, 112), 7);
    // Truncation by name and descriptor, 64-bit lengths in two words.
    EXPECT_EQ(sys_truncate64(L(p("b/rel").c_str()), 0, 100, 0), 0);
    ASSERT_EQ(sys_fstatat64(dfd, L("rel"), L(st), 0), 0);
    EXPECT_EQ(at<s64>(st, 48), 100);
    fd = sys_openat(dfd, L("rel"), O_RDWR, 0);
    EXPECT_EQ(sys_ftruncate64(fd, 0, 7, 0), 0);
    EXPECT_EQ(sys_ftruncate64(fd, 0, 0, (long)0x80000000u), -EINVAL); // negative
    EXPECT_EQ(sys_fallocate(fd, 0, 0, 0, 50, 0), 0);
    ASSERT_EQ(sys_fstat64(fd, L(st)), 0);
    EXPECT_EQ(at<s64>(st, 48), 50);
    EXPECT_EQ(sys_fallocate(fd, 1, 0, 0, 80, 0), 0); // keep size
    ASSERT_EQ(sys_fstat64(fd, L(st)), 0);
    EXPECT_EQ(at<s64>(st, 48), 50);
    EXPECT_EQ(sys_fallocate(fd, 3, 0, 0, 10, 0), -EOPNOTSUPP); // no holes to punch
    EXPECT_EQ(sys_fallocate(fd, 0, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_fsync(fd), 0);
    EXPECT_EQ(sys_fdatasync(fd), 0);
    EXPECT_EQ(sys_syncfs(fd), 0);
    EXPECT_EQ(sys_fsync(999), -EBADF);
    sys_close(fd);
    fd = sys_openat(dfd, L("rel"), O_RDONLY, 0);
    EXPECT_EQ(sys_ftruncate(fd, 0), -EINVAL); // not open for writing
    EXPECT_EQ(sys_fallocate(fd, 0, 0, 0, 1, 0), -EBADF);
    sys_close(fd);
    sys_close(dfd);
}

TEST_F(Sys, DupAndFcntl)
{
    put("f", "abc");
    long fd = open("f", O_RDWR | O_APPEND | O_CREAT);
    ASSERT_GE(fd, 0);
    const unsigned long lim = current_nofile_limit();
    struct Case {
        const char *what;
        long got, want;
    } cases[] = {
        {"dup3 same", sys_dup3(fd, fd, 0), -EINVAL},
        {"dup3 flags", sys_dup3(fd, 100, 1), -EINVAL},
        {"dup3 closed old", sys_dup3(900, 100, 0), -EBADF},
        {"dup3 beyond limit", sys_dup3(fd, (long)lim, 0), -EBADF},
        {"dup2 same", sys_dup2(fd, fd), fd},
        {"dup2 same closed", sys_dup2(900, 900), -EBADF},
        {"dup closed", sys_dup(900), -EBADF},
        {"F_DUPFD beyond limit", sys_fcntl(fd, 0, (long)lim), -EINVAL},
        {"unknown command", sys_fcntl(fd, 4242, 0), -EINVAL},
        {"closed", sys_fcntl(900, 1, 0), -EBADF},
        {"F_GETFD", sys_fcntl(fd, 1, 0), 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // F_GETFL: the access mode and status flags, not the open-only bits.
    EXPECT_EQ(sys_fcntl64(fd, 3, 0) & ~O_LARGEFILE, O_RDWR | O_APPEND);
    // F_SETFL changes only the status flags.
    EXPECT_EQ(sys_fcntl64(fd, 4, O_NONBLOCK | O_WRONLY), 0);
    EXPECT_EQ(sys_fcntl64(fd, 3, 0) & ~O_LARGEFILE, O_RDWR | O_NONBLOCK);
    // dup3 with close-on-exec onto a chosen number, replacing what was there.
    long other = open("f", O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(sys_dup3(fd, other, O_CLOEXEC), other);
    EXPECT_EQ(sys_fcntl(other, 1, 0), 1);
    EXPECT_EQ(sys_fcntl64(other, 3, 0) & O_ACCMODE, O_RDWR); // now the same file as fd
    EXPECT_EQ(sys_fcntl(other, 2, 0), 0);
    EXPECT_EQ(sys_fcntl(other, 1, 0), 0);
    // F_DUPFD takes the lowest free number at or above the argument.
    long d = sys_fcntl(fd, 1030 /* F_DUPFD_CLOEXEC */, 20);
    EXPECT_GE(d, 20);
    EXPECT_EQ(sys_fcntl(d, 1, 0), 1);
    long d2 = sys_dup(fd);
    EXPECT_GE(d2, 0);
    EXPECT_EQ(sys_fcntl(d2, 1, 0), 0);
    // The ioctls every descriptor answers.
    EXPECT_EQ(sys_ioctl(d2, 0x5451 /* FIOCLEX */, 0), 0);
    EXPECT_EQ(sys_fcntl(d2, 1, 0), 1);
    EXPECT_EQ(sys_ioctl(d2, 0x5450 /* FIONCLEX */, 0), 0);
    EXPECT_EQ(sys_fcntl(d2, 1, 0), 0);
    int on = 0;
    EXPECT_EQ(sys_ioctl(d2, 0x5421 /* FIONBIO */, L(&on)), 0);
    EXPECT_EQ(sys_fcntl64(d2, 3, 0) & O_NONBLOCK, 0);
    EXPECT_EQ(sys_ioctl(d2, 0x5421, 0), -EFAULT);
    EXPECT_EQ(sys_lseek(d2, 1, SEEK_SET), 1);
    int avail = -1;
    EXPECT_EQ(sys_ioctl(d2, 0x541B /* FIONREAD */, L(&avail)), 0);
    EXPECT_EQ(avail, 2);
    EXPECT_EQ(sys_ioctl(d2, 0x5401 /* a terminal request */, 0), -ENOTTY);
    on = 1;
    EXPECT_EQ(sys_ioctl(d2, 0x5452 /* FIOASYNC */, L(&on)), -ENOTTY); // no way to signal
    // A path descriptor: some commands only.
    long pfd = open("f", O_PATH);
    EXPECT_EQ(sys_fcntl64(pfd, 3, 0), O_PATH);
    EXPECT_EQ(sys_fcntl64(pfd, 4, O_NONBLOCK), -EBADF);
    EXPECT_EQ(sys_ioctl(pfd, 0x5451, 0), -EBADF);
    for (long x : {fd, other, d, d2, pfd})
        EXPECT_EQ(sys_close(x), 0);
}

// The lock record of 64-bit positions: 32 bytes.
struct flock64_rec {
    s16 l_type, l_whence;
    s64 l_start __attribute__((aligned(8)));
    s64 l_len;
    s32 l_pid;
};

TEST_F(Sys, RecordLocksBetweenOwners)
{
    put("f", "0123456789");
    long a = open("f", O_RDWR), b = open("f", O_RDWR), r = open("f", O_RDONLY);
    ASSERT_GE(a, 0);
    // Description locks: each open file owns its own.
    flock64_rec l = {1 /* F_WRLCK */, SEEK_SET, 2, 4, 0};
    EXPECT_EQ(sys_fcntl64(a, 37 /* F_OFD_SETLK */, L(&l)), 0);
    flock64_rec q = {0 /* F_RDLCK */, SEEK_SET, 0, 0, 0};
    EXPECT_EQ(sys_fcntl64(b, 37, L(&q)), -EAGAIN);
    EXPECT_EQ(sys_fcntl64(b, 36 /* F_OFD_GETLK */, L(&q)), 0);
    EXPECT_EQ(q.l_type, 1);
    EXPECT_EQ(q.l_start, 2);
    EXPECT_EQ(q.l_len, 4);
    EXPECT_EQ(q.l_pid, -1);
    flock64_rec past = {0, SEEK_SET, 6, 0, 0};
    EXPECT_EQ(sys_fcntl64(b, 37, L(&past)), 0); // [6, end) is free
    flock64_rec w = {1, SEEK_SET, 0, 0, 0};
    EXPECT_EQ(sys_fcntl64(r, 37, L(&w)), -EBADF); // a write lock needs writing
    flock64_rec bad_type = {7, SEEK_SET, 0, 0, 0};
    EXPECT_EQ(sys_fcntl64(a, 37, L(&bad_type)), -EINVAL);
    // Unlocking the middle of a's lock leaves two pieces.
    flock64_rec un = {2 /* F_UNLCK */, SEEK_SET, 3, 2, 0};
    EXPECT_EQ(sys_fcntl64(a, 37, L(&un)), 0);
    flock64_rec mid = {1, SEEK_SET, 3, 2, 0};
    EXPECT_EQ(sys_fcntl64(b, 36, L(&mid)), 0);
    EXPECT_EQ(mid.l_type, 2);
    flock64_rec edge = {0, SEEK_SET, 5, 1, 0};
    EXPECT_EQ(sys_fcntl64(b, 36, L(&edge)), 0);
    EXPECT_EQ(edge.l_type, 1);
    EXPECT_EQ(edge.l_start, 5);
    EXPECT_EQ(edge.l_len, 1);
    // Closing a's last reference drops its locks.
    sys_close(a);
    flock64_rec all = {1, SEEK_SET, 0, 6, 0};
    EXPECT_EQ(sys_fcntl64(b, 37, L(&all)), 0);
    // Process locks: the descriptor table is the owner; another table (a
    // copy, as a forked child has) conflicts, and any close of the file by
    // the owner drops them.
    sys_close(b);
    long c = open("f", O_RDWR);
    flock64_rec pl = {1, SEEK_SET, 0, 0, 0};
    EXPECT_EQ(sys_fcntl64(c, 13 /* F_SETLK64 */, L(&pl)), 0);
    task_struct child = {};
    ASSERT_EQ(copy_files(0, &child), 0);
    files_struct *mine = current->files;
    current->files = child.files;
    flock64_rec test = {0, SEEK_SET, 0, 1, 0};
    EXPECT_EQ(sys_fcntl64(c, 13, L(&test)), -EAGAIN);
    EXPECT_EQ(sys_fcntl64(c, 12 /* F_GETLK64 */, L(&test)), 0);
    EXPECT_EQ(test.l_type, 1);
    EXPECT_EQ(test.l_pid, current->tgid);
    current->files = mine;
    long c2 = open("f", O_RDONLY);
    sys_close(c2); // any close of the file by the owner
    current->files = child.files;
    flock64_rec again = {0, SEEK_SET, 0, 1, 0};
    EXPECT_EQ(sys_fcntl64(c, 13, L(&again)), 0);
    current->files = mine;
    exit_files(&child);
    // The 32-bit record through fcntl.
    struct {
        s16 type, whence;
        s32 start, len, pid;
    } l32 = {0, SEEK_SET, 0, 0, 0};
    EXPECT_EQ(sys_fcntl(c, 5 /* F_GETLK */, L(&l32)), 0);
    EXPECT_EQ(l32.type, 2);
    // Whole-file locks are separate from record locks.
    EXPECT_EQ(sys_flock(c, 2 /* LOCK_EX */), 0);
    long e = open("f", O_RDONLY);
    EXPECT_EQ(sys_flock(e, 1 | 4 /* LOCK_SH|LOCK_NB */), -EWOULDBLOCK);
    EXPECT_EQ(sys_flock(c, 8 /* LOCK_UN */), 0);
    EXPECT_EQ(sys_flock(e, 1 | 4), 0);
    EXPECT_EQ(sys_flock(e, 3), -EINVAL);
    sys_close(c);
    sys_close(e);
    sys_close(r);
}

// /proc/locks: a line per lock in the order they were taken, with the
// kind, type, owner, file and range.
TEST_F(Sys, LockListLines)
{
    put("g", "0123456789");
    long a = open("g", O_RDWR), o = open("g", O_RDWR), fl = open("g", O_RDONLY);
    ASSERT_GE(a, 0);
    file *f = fget((unsigned int)a);
    inode *ino = file_inode(f);
    char id[64];
    snprintf(id, sizeof id, "%02x:%02x:%lu", MAJOR(ino->i_sb->s_dev), MINOR(ino->i_sb->s_dev), ino->i_ino);
    fput(f);
    auto render = [] {
        char buf[4096];
        seq_file m = {};
        seq_init_buffer(&m, buf, sizeof buf);
        locks_show_all(&m, nullptr);
        return std::string(buf, m.count < sizeof buf ? m.count : sizeof buf);
    };
    std::string before = render();
    flock64_rec whole = {1 /* F_WRLCK */, SEEK_SET, 0, 0, 0};
    ASSERT_EQ(sys_fcntl64(a, 13 /* F_SETLK64 */, L(&whole)), 0);
    flock64_rec range = {1, SEEK_SET, 100, 28, 0};
    ASSERT_EQ(sys_fcntl64(o, 37 /* F_OFD_SETLK */, L(&range)), -EAGAIN); // under the whole-file lock
    flock64_rec un = {2 /* F_UNLCK */, SEEK_SET, 64, 0, 0};
    ASSERT_EQ(sys_fcntl64(a, 13, L(&un)), 0); // keeps [0, 63]
    flock64_rec rd = {0 /* F_RDLCK */, SEEK_SET, 100, 28, 0};
    ASSERT_EQ(sys_fcntl64(o, 37, L(&rd)), 0);
    ASSERT_EQ(sys_flock(fl, 1 /* LOCK_SH */), 0);
    std::string pid = std::to_string(current->tgid);
    int n = (int)std::count(before.begin(), before.end(), '\n');
    std::string want = before + std::to_string(n + 1) + ": POSIX  ADVISORY  WRITE " + pid + " " + id + " 0 63\n" +
                       std::to_string(n + 2) + ": OFDLCK ADVISORY  READ  -1 " + id + " 100 127\n" +
                       std::to_string(n + 3) + ": FLOCK  ADVISORY  READ  " + pid + " " + id + " 0 EOF\n";
    EXPECT_EQ(render(), want);
    // Each lock's line goes with it: closing o ends its description's
    // lock and, as a close of the file by the table, the process lock.
    sys_close(o);
    EXPECT_EQ(render(), before + std::to_string(n + 1) + ": FLOCK  ADVISORY  READ  " + pid + " " + id + " 0 EOF\n");
    sys_close(fl);
    EXPECT_EQ(render(), before);
    sys_close(a);
}

TEST_F(Sys, DescriptorTablesOfNewTasks)
{
    put("f", "x");
    long keep = open("f", O_RDONLY);
    long cloexec = open("f", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    ASSERT_GE(cloexec, 0);
    files_struct *mine = current_files();
    // Without CLONE_FILES the child gets a copy: the same files, its own
    // numbers.
    task_struct child = {};
    ASSERT_EQ(copy_files(0, &child), 0);
    ASSERT_NE(child.files, mine);
    EXPECT_EQ(files_lookup_fd(child.files, (unsigned int)keep), files_lookup_fd(mine, (unsigned int)keep));
    file *f = files_lookup_fd(mine, (unsigned int)keep);
    EXPECT_EQ(f->f_count, 2);
    sys_close(keep);
    EXPECT_EQ(f->f_count, 1); // the child's reference keeps it
    EXPECT_NE(files_lookup_fd(child.files, (unsigned int)keep), nullptr);
    // Close-on-exec survives the copy and closes at exec.
    EXPECT_NE(files_lookup_fd(child.files, (unsigned int)cloexec), nullptr);
    do_close_on_exec(child.files);
    EXPECT_EQ(files_lookup_fd(child.files, (unsigned int)cloexec), nullptr);
    EXPECT_NE(files_lookup_fd(child.files, (unsigned int)keep), nullptr);
    EXPECT_NE(files_lookup_fd(mine, (unsigned int)cloexec), nullptr);
    // New numbers in the child come from its own table.
    files_struct *saved = current->files;
    current->files = child.files;
    long n = open("f", O_RDONLY);
    EXPECT_EQ(n, cloexec); // the lowest free number in the child
    EXPECT_EQ(files_lookup_fd(mine, (unsigned int)n), files_lookup_fd(mine, (unsigned int)cloexec));
    current->files = saved;
    exit_files(&child);
    EXPECT_EQ(child.files, nullptr);
    // CLONE_FILES shares the table.
    task_struct thread = {};
    ASSERT_EQ(copy_files(0x400, &thread), 0);
    EXPECT_EQ(thread.files, mine);
    EXPECT_EQ(mine->count, 2);
    // close_range with unsharing gives the caller a private copy.
    task_struct *me = current;
    files_struct *before = me->files;
    me->files = mine;
    long extra = open("f", O_RDONLY);
    EXPECT_EQ(sys_close_range(extra, extra, 0x2 /* CLOSE_RANGE_UNSHARE */), 0);
    EXPECT_NE(me->files, mine);
    EXPECT_EQ(files_lookup_fd(me->files, (unsigned int)extra), nullptr);
    EXPECT_NE(files_lookup_fd(mine, (unsigned int)extra), nullptr); // the thread's still has it
    EXPECT_EQ(mine->count, 1);
    exit_files(me);
    me->files = before;
    exit_files(&thread);
    EXPECT_EQ(sys_close(extra), 0);
    EXPECT_EQ(sys_close(cloexec), 0);
    EXPECT_EQ(sys_close_range(5, 4, 0), -EINVAL);
    EXPECT_EQ(sys_close_range(0, 10, 0x1), -EINVAL);
    // The root and working directory: CLONE_FS shares, otherwise a copy.
    task_struct t1 = {}, t2 = {};
    ASSERT_EQ(copy_fs(0x200, &t1), 0);
    EXPECT_EQ(t1.fs, current_fs());
    ASSERT_EQ(copy_fs(0, &t2), 0);
    EXPECT_NE(t2.fs, current_fs());
    fs_struct *saved_fs = me->fs;
    me->fs = t2.fs;
    ASSERT_EQ(sys_chdir(L(dir.c_str())), 0);
    char cwd[64];
    EXPECT_EQ(sys_getcwd(L(cwd), sizeof cwd), (long)dir.size() + 1);
    EXPECT_EQ(std::string(cwd), dir);
    EXPECT_EQ(sys_getcwd(L(cwd), 2), -ERANGE);
    long rel = sys_open(L("f"), O_RDONLY, 0);
    EXPECT_GE(rel, 0);
    sys_close(rel);
    me->fs = saved_fs;
    EXPECT_EQ(sys_getcwd(L(cwd), sizeof cwd), 2);
    EXPECT_EQ(std::string(cwd), "/");
    EXPECT_EQ(sys_open(L("f"), O_RDONLY, 0), -ENOENT); // the caller stayed at "/"
    exit_fs(&t2);
    exit_fs(&t1);
    // fchdir onto a directory descriptor.
    long dfd = sys_open(L(dir.c_str()), O_RDONLY | O_DIRECTORY, 0);
    fs_struct *mine_fs = copy_fs_struct(current_fs());
    me->fs = mine_fs;
    EXPECT_EQ(sys_fchdir(dfd), 0);
    EXPECT_EQ(sys_getcwd(L(cwd), sizeof cwd), (long)dir.size() + 1);
    long ffd = sys_open(L("f"), O_RDONLY, 0);
    EXPECT_EQ(sys_fchdir(ffd), -ENOTDIR);
    sys_close(ffd);
    me->fs = saved_fs;
    free_fs_struct(mine_fs);
    sys_close(dfd);
}

TEST_F(Sys, MountCalls)
{
    ASSERT_EQ(sys_mkdir(L(p("m").c_str()), 0755), 0);
    ASSERT_EQ(sys_mkdir(L(p("b").c_str()), 0755), 0);
    ASSERT_EQ(sys_mkdir(L(p("moved").c_str()), 0755), 0);
    EXPECT_EQ(sys_mount(L("x"), L(p("m").c_str()), L("nosuchfs"), 0, 0), -ENODEV);
    EXPECT_EQ(sys_mount(L("x"), L(p("m").c_str()), 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_mount(L("x"), 0, L("ramfs"), 0, 0), -EFAULT);
    ASSERT_EQ(sys_mount(L("mine"), L(p("m").c_str()), L("ramfs"), MS_NOSUID, L("mode=700")), 0);
    ASSERT_EQ(sys_mkdir(L(p("m/inside").c_str()), 0755), 0);
    alignas(8) unsigned char st[104];
    ASSERT_EQ(sys_stat64(L(p("m").c_str()), L(st)), 0);
    EXPECT_EQ(at<u32>(st, 16), S_IFDIR | 0700u); // the option reached the file system
    // A bind mount shows the same tree elsewhere.
    ASSERT_EQ(sys_mount(L(p("m").c_str()), L(p("b").c_str()), 0, MS_BIND, 0), 0);
    EXPECT_EQ(sys_stat64(L(p("b/inside").c_str()), L(st)), 0);
    // Busy while a file on it is open, free after.
    long fd = sys_open(L(p("b/inside").c_str()), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_umount2(L(p("b").c_str()), 0), -EBUSY);
    EXPECT_EQ(sys_umount2(L(p("b").c_str()), 0x10), -EINVAL);
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(sys_umount2(L(p("b").c_str()), 0), 0);
    EXPECT_EQ(sys_stat64(L(p("b/inside").c_str()), L(st)), -ENOENT);
    EXPECT_EQ(sys_umount2(L(p("b").c_str()), 0), -EINVAL); // not a mount any more
    // A move takes the mount to its new place.
    ASSERT_EQ(sys_mount(L(p("m").c_str()), L(p("moved").c_str()), 0, MS_MOVE, 0), 0);
    EXPECT_EQ(sys_stat64(L(p("moved/inside").c_str()), L(st)), 0);
    EXPECT_EQ(sys_stat64(L(p("m/inside").c_str()), L(st)), -ENOENT);
    EXPECT_EQ(sys_umount2(L(p("moved").c_str()), 0), 0);
    // pivot_root: a new root on the current root's mount is busy; the
    // first root of the name space cannot be moved.
    EXPECT_EQ(sys_pivot_root(L(p("m").c_str()), L(p("m").c_str())), -EBUSY);
    ASSERT_EQ(sys_mount(L("nr"), L(p("m").c_str()), L("ramfs"), 0, 0), 0);
    ASSERT_EQ(sys_mkdir(L(p("m/old").c_str()), 0755), 0);
    EXPECT_EQ(sys_pivot_root(L(p("m").c_str()), L(p("m/old").c_str())), -EINVAL);
    EXPECT_EQ(sys_umount2(L(p("m").c_str()), 0), 0);
}

// It changes the root of every lookup, and restores it at the end.
TEST(SysSwitchRoot, MoveOntoRootAndChrootThroughTheCalls)
{
    ASSERT_EQ(vfs_init_small(), 0);
    ASSERT_EQ(sys_mkdir(L("/sysroot"), 0755), 0);
    ASSERT_EQ(sys_mount(L("sysroot"), L("/sysroot"), L("ramfs"), 0, 0), 0);
    ASSERT_EQ(sys_mkdir(L("/sysroot/bin"), 0755), 0);
    path old_root, old_pwd;
    get_fs_root(current_fs(), &old_root);
    get_fs_pwd(current_fs(), &old_pwd);
    ASSERT_EQ(sys_chdir(L("/sysroot")), 0);
    ASSERT_EQ(sys_mount(L("."), L("/"), 0, MS_MOVE, 0), 0);
    ASSERT_EQ(sys_chroot(L(".")), 0);
    char cwd[32];
    EXPECT_EQ(sys_getcwd(L(cwd), sizeof cwd), 2);
    EXPECT_EQ(std::string(cwd), "/");
    alignas(8) unsigned char st[104];
    EXPECT_EQ(sys_stat64(L("/bin"), L(st)), 0);
    EXPECT_EQ(sys_stat64(L("/../bin"), L(st)), 0);
    EXPECT_EQ(sys_stat64(L("/sysroot"), L(st)), -ENOENT);
    set_fs_root(current_fs(), &old_root);
    set_fs_pwd(current_fs(), &old_pwd);
    path_put(&old_root);
    path_put(&old_pwd);
}

TEST_F(Sys, ExtendedAttributesWithoutHandlers)
{
    put("f", "x");
    std::string f = p("f");
    std::string long_name(256, 'a');
    struct Case {
        const char *what;
        long got, want;
    } cases[] = {
        {"no handlers", sys_setxattr(L(f.c_str()), L("user.x"), L("v"), 1, 0), -EOPNOTSUPP},
        {"bad flags", sys_setxattr(L(f.c_str()), L("user.x"), L("v"), 1, 4), -EINVAL},
        {"name too long", sys_setxattr(L(f.c_str()), L(long_name.c_str()), L("v"), 1, 0), -ERANGE},
        {"empty name", sys_getxattr(L(f.c_str()), L(""), 0, 0), -ERANGE},
        {"value too big", sys_setxattr(L(f.c_str()), L("user.x"), L("v"), 65537, 0), -E2BIG},
        {"get", sys_getxattr(L(f.c_str()), L("trusted.x"), 0, 0), -EOPNOTSUPP},
        {"list", sys_listxattr(L(f.c_str()), 0, 0), 0},
        {"remove", sys_removexattr(L(f.c_str()), L("security.x")), -EOPNOTSUPP},
        {"bad fd", sys_fgetxattr(900, L("user.x"), 0, 0), -EBADF},
        {"unknown prefix", sys_getxattr(L(f.c_str()), L("other.x"), 0, 0), -EOPNOTSUPP},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

} // namespace

#include <kavro/poll.h>
#include <kavro/shmem_fs.h>
#include <kavro/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

DECLARE_WAIT_QUEUE_HEAD(test_wq);
std::atomic<bool> test_ready;

unsigned int test_poll(file *f, poll_table *pt)
{
    poll_wait(f, &test_wq, pt);
    return test_ready ? (POLLIN | POLLRDNORM) : 0;
}

struct pollfd_rec {
    int fd;
    short events, revents;
};

TEST_F(Sys, PollSleepsUntilWokenOrTimedOut)
{
    test_ready = false;
    long fd = sys_open(L(p("w").c_str()), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    static const file_ops_table fops = {.poll = test_poll};
    file *f = fget((unsigned int)fd);
    const file_ops_table *real = f->f_op;
    f->f_op = &fops;
    fput(f);
    pollfd_rec pfd = {(int)fd, POLLIN, 0};
    // Not ready: a timeout of 30 ms passes (at least 3 ticks of 10 ms).
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sys_poll(L(&pfd), 1, 30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    EXPECT_EQ(test_wq.head.next, &test_wq.head); // the entries left the queue
    // Woken by another thread: poll returns the new state.
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        test_ready = true;
        wake_up_all(&test_wq);
    });
    EXPECT_EQ(sys_poll(L(&pfd), 1, 10000), 1);
    EXPECT_EQ(pfd.revents, POLLIN);
    waker.join();
    // select on the same descriptor: ready now.
    u32 in[1] = {1u << (unsigned)fd};
    EXPECT_EQ(sys__newselect(fd + 1, L(in), 0, 0, 0), 1);
    test_ready = false;
    std::thread waker2([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        test_ready = true;
        wake_up_all(&test_wq);
    });
    in[0] = 1u << (unsigned)fd;
    EXPECT_EQ(sys__newselect(fd + 1, L(in), 0, 0, 0), 1); // no timeout: sleeps until woken
    waker2.join();
    f = fget((unsigned int)fd);
    f->f_op = real;
    fput(f);
    sys_close(fd);
}

} // namespace

namespace {

TEST_F(Sys, SendfileAndCopyFileRange)
{
    put("src", "0123456789abcdef");
    long in = open("src", O_RDONLY), out = open("dst", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    // With an offset pointer the input position stays; the pointer moves.
    loff_t_k off = 4;
    EXPECT_EQ(sys_sendfile64(out, in, L(&off), 6), 6);
    EXPECT_EQ(off, 10);
    EXPECT_EQ(sys_lseek(in, 0, SEEK_CUR), 0);
    // Without one the input position moves.
    EXPECT_EQ(sys_sendfile64(out, in, 0, 2), 2);
    EXPECT_EQ(sys_lseek(in, 0, SEEK_CUR), 2);
    s32 off32 = 14;
    EXPECT_EQ(sys_sendfile(out, in, L(&off32), 100), 2); // up to the end of the input
    EXPECT_EQ(off32, 16);
    EXPECT_EQ(sys_sendfile64(in, out, 0, 1), -EBADF); // the wrong directions
    sys_close(out);
    char buf[32] = {};
    long d = open("dst", O_RDWR);
    EXPECT_EQ(sys_read(d, L(buf), sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "45678901ef");
    // copy_file_range between positions of two files.
    loff_t_k from = 0, to = 10;
    EXPECT_EQ(sys_copy_file_range(in, L(&from), d, L(&to), 3, 0), 3);
    EXPECT_EQ(from, 3);
    EXPECT_EQ(to, 13);
    EXPECT_EQ(sys_pread64(d, L(buf), 32, 0, 0, 0), 13);
    EXPECT_EQ(std::string(buf, 13), "45678901ef012");
    EXPECT_EQ(sys_copy_file_range(in, 0, d, 0, 3, 1), -EINVAL);
    sys_close(d);
    sys_close(in);
}

// A stream that hands out one short chunk per read, as a terminal in
// canonical mode hands out a line: its second read would be the next line
// (or, for a terminal, an end of file the caller must see).
int stream_reads;
ssize_t_k line_read_iter(kiocb *, iov_iter *to)
{
    static const char *const chunks[] = {"abc\n", ""};
    const char *c = chunks[stream_reads < 1 ? stream_reads : 1];
    stream_reads++;
    return (ssize_t_k)copy_to_iter(c, strlen(c), to);
}

TEST_F(Sys, SendfileEndsAtAShortReadOfAStream)
{
    put("line", "");
    long in = open("line", O_RDONLY);
    long out = open("copy", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    static const file_ops_table fops = {.read_iter = line_read_iter};
    file *f = fget((unsigned int)in);
    const file_ops_table *real = f->f_op;
    f->f_op = &fops;
    fput(f);
    stream_reads = 0;
    // One line, then back to the caller: the next call gets the end of file.
    EXPECT_EQ(sys_sendfile64(out, in, 0, 65536), 4);
    EXPECT_EQ(stream_reads, 1);
    EXPECT_EQ(sys_sendfile64(out, in, 0, 65536), 0);
    EXPECT_EQ(stream_reads, 2);
    f = fget((unsigned int)in);
    f->f_op = real;
    fput(f);
    sys_close(in);
    sys_close(out);
    char buf[8] = {};
    long d = open("copy", O_RDONLY);
    EXPECT_EQ(sys_read(d, L(buf), sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "abc\n");
    sys_close(d);
}

} // namespace

namespace {

TEST_F(Sys, CopiesOfGrownTablesAndUnsharing)
{
    put("f", "x");
    std::vector<long> fds;
    for (int i = 0; i < 70; i++) {
        long fd = open("f", O_RDONLY | (i % 3 == 0 ? O_CLOEXEC : 0));
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    ASSERT_GT(fds.back(), 64); // past the embedded 32 slots
    files_struct *mine = current_files();
    task_struct child = {};
    ASSERT_EQ(copy_files(0, &child), 0);
    EXPECT_GE(child.files->fdt->max_fds, (unsigned int)fds.back() + 1);
    for (size_t i = 0; i < fds.size(); i++) {
        unsigned int fd = (unsigned int)fds[i];
        EXPECT_EQ(files_lookup_fd(child.files, fd), files_lookup_fd(mine, fd)) << fd;
    }
    // Close-on-exec bits came along: exec in the child closes exactly those.
    do_close_on_exec(child.files);
    for (size_t i = 0; i < fds.size(); i++)
        EXPECT_EQ(files_lookup_fd(child.files, (unsigned int)fds[i]) == nullptr, i % 3 == 0) << fds[i];
    // unshare_files gives a task sharing its table a private one.
    task_struct *me = current;
    files_struct *saved = me->files;
    me->files = child.files;
    __atomic_add_fetch(&child.files->count, 1, __ATOMIC_RELAXED); // a thread shares it
    ASSERT_EQ(unshare_files(), 0);
    EXPECT_NE(me->files, child.files);
    EXPECT_EQ(child.files->count, 1);
    EXPECT_EQ(files_lookup_fd(me->files, (unsigned int)fds[1]), files_lookup_fd(child.files, (unsigned int)fds[1]));
    exit_files(me);
    me->files = saved;
    exit_files(&child);
    for (long fd : fds)
        EXPECT_EQ(sys_close(fd), 0);
}

} // namespace

namespace {

TEST_F(Sys, ExtendedAttributesOnTmpfs)
{
    ASSERT_EQ(shmem_init(), 0);
    ASSERT_EQ(sys_mkdir(L(p("t").c_str()), 0755), 0);
    ASSERT_EQ(sys_mount(L("tmpfs"), L(p("t").c_str()), L("tmpfs"), 0, 0), 0);
    std::string f = p("t/f");
    long fd = sys_open(L(f.c_str()), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_setxattr(L(f.c_str()), L("trusted.k"), L("value"), 5, 0), 0);
    EXPECT_EQ(sys_setxattr(L(f.c_str()), L("trusted.k"), L("v"), 1, 1 /* XATTR_CREATE */), -EEXIST);
    EXPECT_EQ(sys_setxattr(L(f.c_str()), L("trusted.new"), L("v"), 1, 2 /* XATTR_REPLACE */), -ENODATA);
    EXPECT_EQ(sys_fsetxattr(fd, L("security.s"), L(""), 0, 0), 0); // an empty value is a value
    EXPECT_EQ(sys_setxattr(L(f.c_str()), L("user.u"), L("v"), 1, 0), -EOPNOTSUPP);
    char buf[64] = {};
    EXPECT_EQ(sys_getxattr(L(f.c_str()), L("trusted.k"), 0, 0), 5); // the size only
    EXPECT_EQ(sys_getxattr(L(f.c_str()), L("trusted.k"), L(buf), 2), -ERANGE);
    EXPECT_EQ(sys_fgetxattr(fd, L("trusted.k"), L(buf), sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "value");
    EXPECT_EQ(sys_getxattr(L(f.c_str()), L("security.s"), L(buf), sizeof buf), 0);
    long n = sys_listxattr(L(f.c_str()), L(buf), sizeof buf);
    ASSERT_GT(n, 0);
    std::string names(buf, (size_t)n);
    EXPECT_NE(names.find(std::string("trusted.k\0", 10)), std::string::npos);
    EXPECT_NE(names.find(std::string("security.s\0", 11)), std::string::npos);
    EXPECT_EQ(sys_listxattr(L(f.c_str()), 0, 0), n);
    EXPECT_EQ(sys_removexattr(L(f.c_str()), L("trusted.k")), 0);
    EXPECT_EQ(sys_getxattr(L(f.c_str()), L("trusted.k"), L(buf), sizeof buf), -ENODATA);
    EXPECT_EQ(sys_removexattr(L(f.c_str()), L("trusted.k")), -ENODATA);
    sys_close(fd);
    EXPECT_EQ(sys_umount2(L(p("t").c_str()), 0), 0);
}

} // namespace
