// tmpfs on the host, through the file-system core: the option table and
// its texts, size rounding, the block and inode limits, remount refusals,
// the mount-line options, extended attributes and the kernel mount's files.
#include <gtest/gtest.h>
#include <host_shim.h>

#include <kavro/err.h>
#include <kavro/fs_context.h>
#include <kavro/mount.h>
#include <kavro/seq_file.h>
#include <kavro/shmem_fs.h>
#include <kavro/slab.h>
#include <uapi/kavro/mount.h>

#include <string>
#include <vector>

#include "test_arena.h"

namespace {

class Tmpfs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        arena.boot(64 << 20);
        ASSERT_EQ(vfs_init_small(), 0);
        ASSERT_EQ(shmem_init(), 0);
    }
    void SetUp() override
    {
        // The machine of the examples: 256 MiB of RAM.
        saved_ram = totalram_pages_count;
        totalram_pages_count = 65536;
        static int n;
        dir = "/tmpfs" + std::to_string(++n);
        ASSERT_EQ(do_mkdirat(AT_FDCWD, getname_kernel(dir.c_str()), 0755), 0);
        host_printk_clear();
    }
    void TearDown() override
    {
        if (mounted) {
            EXPECT_EQ(ksys_umount(dir.c_str(), 0), 0);
        }
        totalram_pages_count = saved_ram;
    }
    // The options go in a page, as the mount call copies them: the call
    // ends the page with a zero.
    long do_tmpfs_mount(const char *opts)
    {
        char buf[PATH_MAX] = "";
        if (opts)
            snprintf(buf, sizeof buf, "%s", opts);
        long err = do_mount("tmpfs", dir.c_str(), "tmpfs", 0, opts ? buf : nullptr);
        mounted = err == 0;
        return err;
    }
    long remount(const char *opts)
    {
        char buf[PATH_MAX];
        snprintf(buf, sizeof buf, "%s", opts);
        return do_mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, buf);
    }
    // This mount's line of the mount table.
    std::string line()
    {
        std::string text;
        iterate_mounts(init_mnt_ns(), collect, &text);
        std::string want = "tmpfs " + dir + " ";
        size_t at = text.find(want);
        if (at == std::string::npos)
            return "";
        return text.substr(at, text.find('\n', at) - at);
    }
    static bool collect(struct mount *m, void *arg)
    {
        char buf[512];
        seq_file sf;
        seq_init_buffer(&sf, buf, sizeof buf);
        path root;
        get_fs_root(current_fs(), &root);
        show_vfsmnt(&sf, m, &root);
        path_put(&root);
        *(std::string *)arg += std::string(buf, sf.count < sizeof buf ? sf.count : sizeof buf);
        return true;
    }
    std::string p(const std::string &rel) { return dir + "/" + rel; }
    int create(const std::string &rel)
    {
        file *f = filp_open(p(rel).c_str(), O_WRONLY | O_CREAT, 0644);
        if (IS_ERR(f))
            return (int)PTR_ERR(f);
        filp_close(f, nullptr);
        return 0;
    }
    ssize_t_k write(const std::string &rel, loff_t_k pos, const std::string &data)
    {
        file *f = filp_open(p(rel).c_str(), O_WRONLY | O_CREAT | O_LARGEFILE, 0644);
        if (IS_ERR(f))
            return PTR_ERR(f);
        ssize_t_k n = kernel_write(f, data.data(), data.size(), &pos);
        filp_close(f, nullptr);
        return n;
    }
    std::string read(const std::string &rel, loff_t_k pos, size_t len)
    {
        file *f = filp_open(p(rel).c_str(), O_RDONLY | O_LARGEFILE, 0);
        if (IS_ERR(f))
            return "ERR";
        std::string buf(len, '?');
        ssize_t_k n = kernel_read(f, buf.data(), len, &pos);
        filp_close(f, nullptr);
        buf.resize(n > 0 ? (size_t)n : 0);
        return buf;
    }
    shmem_sb_info *sbi()
    {
        path r;
        if (kern_path(dir.c_str(), 0, &r))
            return nullptr;
        shmem_sb_info *s = SHMEM_SB(r.dentry->d_sb);
        path_put(&r);
        return s;
    }

    static mmtest::Arena arena;
    unsigned long saved_ram = 0;
    std::string dir;
    bool mounted = false;
};
mmtest::Arena Tmpfs::arena;

TEST_F(Tmpfs, OptionTableTextsAndSizes)
{
    struct Case {
        const char *key, *value; // value null: a flag
        int err;
        const char *message;     // what the context's log says, if anything
        u64 blocks, inodes;      // when the value is taken
    };
    const std::vector<Case> cases = {
        {"size", "50%", 0, nullptr, 32768, 0},
        {"size", "1%", 0, nullptr, 656, 0}, // 2684354 bytes round up to pages
        {"size", "1", 0, nullptr, 1, 0},
        {"size", "4097", 0, nullptr, 2, 0},
        {"size", "64m", 0, nullptr, 16384, 0},
        {"size", "10%x", -EINVAL, "e tmpfs: Bad value for 'size'\n", 0, 0},
        {"size", "12q", -EINVAL, "e tmpfs: Bad value for 'size'\n", 0, 0},
        // The largest sizes: more pages than a block count holds is a bad
        // value, never a rounding that wraps to 0 (unlimited).
        {"size", "18446744073709551615", -EINVAL, "e tmpfs: Bad value for 'size'\n", 0, 0},
        {"size", "17592186040320", 0, nullptr, 0xffffffffull, 0},
        {"size", "17592186040321", -EINVAL, "e tmpfs: Bad value for 'size'\n", 0, 0},
        {"nr_blocks", "10", 0, nullptr, 10, 0},
        {"nr_blocks", "10x", -EINVAL, "e tmpfs: Bad value for 'nr_blocks'\n", 0, 0},
        {"nr_inodes", "5k", 0, nullptr, 0, 5120},
        {"nr_inodes", "5%", -EINVAL, "e tmpfs: Bad value for 'nr_inodes'\n", 0, 0},
        {"nr_blocks", "4294967295", 0, nullptr, 0xffffffffull, 0},
        {"nr_blocks", "4294967296", -EINVAL, "e tmpfs: Bad value for 'nr_blocks'\n", 0, 0},
        {"nr_inodes", "4g", -EINVAL, "e tmpfs: Bad value for 'nr_inodes'\n", 0, 0},
        {"huge", "never", 0, nullptr, 0, 0},
        {"huge", "within_size", -EINVAL, "e tmpfs: Unsupported parameter 'huge'\n", 0, 0},
        {"huge", "always", -EINVAL, "e tmpfs: Unsupported parameter 'huge'\n", 0, 0},
        {"mpol", "default", -EINVAL, "e tmpfs: Unsupported parameter 'mpol'\n", 0, 0},
        {"inode64", nullptr, -EINVAL, "e tmpfs: Cannot use inode64 with <64bit inums in kernel\n\n", 0, 0},
        {"inode32", nullptr, 0, nullptr, 0, 0},
        {"uid", "4294967295", -EINVAL, "e tmpfs: Bad value for 'uid'\n", 0, 0},
        {"gid", "4294967295", -EINVAL, "e tmpfs: Bad value for 'gid'\n", 0, 0},
        {"nosuchoption", "1", -EINVAL, "*", 0, 0}, // the common parser's text
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(flag)"));
        fs_context *fc = fs_context_for_mount(get_fs_type("tmpfs"), 0);
        ASSERT_FALSE(IS_ERR(fc));
        ASSERT_EQ(fs_context_alloc_log(fc), 0);
        int err = vfs_parse_fs_string(fc, c.key, c.value, c.value ? strlen(c.value) : 0);
        EXPECT_EQ(err, c.err);
        bool owned = false;
        char *msg = fc_log_take(fc->log.log, &owned);
        if (!c.message || strcmp(c.message, "*") != 0) {
            EXPECT_EQ(std::string(msg ? msg : ""), std::string(c.message ? c.message : ""));
        }
        if (owned)
            kfree(msg);
        auto *ctx = (shmem_options *)fc->fs_private;
        if (!c.err && c.blocks) {
            EXPECT_EQ(ctx->blocks, c.blocks);
            EXPECT_TRUE(ctx->seen & SHMEM_SEEN_BLOCKS);
        }
        if (!c.err && c.inodes) {
            EXPECT_EQ(ctx->inodes, c.inodes);
        }
        put_fs_context(fc);
    }
}

TEST_F(Tmpfs, MountLineShowsOnlyWhatDiffersFromTheDefaults)
{
    struct Case {
        const char *opts;
        const char *shown;
    };
    const std::vector<Case> cases = {
        {nullptr, "rw,relatime"},
        {"size=50%", "rw,relatime"}, // 128 MiB of 256: the default
        {"size=64m", "rw,relatime,size=65536k"},
        {"mode=1777", "rw,relatime"},
        {"mode=755", "rw,relatime,mode=755"},
        {"nr_inodes=100,uid=5,gid=6", "rw,relatime,nr_inodes=100,uid=5,gid=6"},
        {"nr_blocks=0,nr_inodes=0", "rw,relatime,size=0k,nr_inodes=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts ? c.opts : "(none)");
        ASSERT_EQ(do_tmpfs_mount(c.opts), 0);
        EXPECT_EQ(line(), "tmpfs " + dir + " tmpfs " + c.shown + " 0 0");
        EXPECT_EQ(ksys_umount(dir.c_str(), 0), 0);
        mounted = false;
    }
    // The root directory takes the mode and owners.
    ASSERT_EQ(do_tmpfs_mount("mode=700,uid=7,gid=8"), 0);
    path r;
    ASSERT_EQ(kern_path(dir.c_str(), 0, &r), 0);
    EXPECT_EQ(r.dentry->d_inode->i_mode, S_IFDIR | 0700);
    EXPECT_EQ(r.dentry->d_inode->i_uid, 7u);
    EXPECT_EQ(r.dentry->d_inode->i_gid, 8u);
    EXPECT_EQ(r.dentry->d_sb->s_magic, (unsigned long)TMPFS_MAGIC);
    EXPECT_EQ(r.dentry->d_sb->s_maxbytes, 0xFFFFFFFF000ll);
    path_put(&r);
}

TEST_F(Tmpfs, BlockAndInodeLimitsGiveENOSPC)
{
    ASSERT_EQ(do_tmpfs_mount("nr_blocks=2,nr_inodes=4"), 0);
    // Three pages into a two-page mount: two are written.
    EXPECT_EQ(write("f", 0, std::string(3 * PAGE_SIZE, 'a')), (ssize_t_k)(2 * PAGE_SIZE));
    EXPECT_EQ(sbi()->used_blocks, 2u);
    EXPECT_EQ(write("f", 2 * PAGE_SIZE, "b"), -ENOSPC);
    // Overwriting what is there needs no block.
    EXPECT_EQ(write("f", 10, "zz"), 2);
    EXPECT_EQ(read("f", 8, 6), "aazzaa");
    // Truncation gives the blocks back.
    path fp;
    ASSERT_EQ(kern_path(p("f").c_str(), 0, &fp), 0);
    EXPECT_EQ(fp.dentry->d_inode->i_blocks, 16u);
    EXPECT_EQ(vfs_truncate(&fp, 100), 0);
    EXPECT_EQ(fp.dentry->d_inode->i_blocks, 8u);
    EXPECT_EQ(sbi()->used_blocks, 1u);
    // Holes read as zeros without taking blocks.
    ASSERT_EQ(vfs_truncate(&fp, 1 << 20), 0);
    path_put(&fp);
    EXPECT_EQ(read("f", 5 * PAGE_SIZE, 3), std::string(3, '\0'));
    EXPECT_EQ(sbi()->used_blocks, 1u);
    // Inodes: the root, f, then two more; a fourth file is one too many.
    EXPECT_EQ(create("g"), 0);
    EXPECT_EQ(create("h"), 0);
    EXPECT_EQ(create("i"), -ENOSPC);
    // A further name takes an inode too; removing one gives it back.
    EXPECT_EQ(do_linkat(AT_FDCWD, getname_kernel(p("g").c_str()), AT_FDCWD, getname_kernel(p("g2").c_str()), 0),
              -ENOSPC);
    EXPECT_EQ(do_unlinkat(AT_FDCWD, getname_kernel(p("h").c_str())), 0);
    EXPECT_EQ(do_linkat(AT_FDCWD, getname_kernel(p("g").c_str()), AT_FDCWD, getname_kernel(p("g2").c_str()), 0), 0);
    EXPECT_EQ(sbi()->free_inodes, 0u);
    EXPECT_EQ(do_unlinkat(AT_FDCWD, getname_kernel(p("g2").c_str())), 0);
    EXPECT_EQ(sbi()->free_inodes, 1u);
    // Removing the file frees its blocks and its inode.
    EXPECT_EQ(do_unlinkat(AT_FDCWD, getname_kernel(p("f").c_str())), 0);
    EXPECT_EQ(sbi()->used_blocks, 0u);
    EXPECT_EQ(sbi()->free_inodes, 2u);
    // A rename onto one of two names of an inode gives that name's back.
    EXPECT_EQ(create("a"), 0);
    EXPECT_EQ(do_linkat(AT_FDCWD, getname_kernel(p("a").c_str()), AT_FDCWD, getname_kernel(p("b").c_str()), 0), 0);
    EXPECT_EQ(sbi()->free_inodes, 0u);
    EXPECT_EQ(do_renameat2(AT_FDCWD, getname_kernel(p("g").c_str()), AT_FDCWD, getname_kernel(p("b").c_str()), 0), 0);
    EXPECT_EQ(sbi()->free_inodes, 1u);
}

// A directory's size: 20 for each entry, "." and ".." included, following
// creations, links, removals and renames in and between directories.
TEST_F(Tmpfs, DirectorySizesFollowTheEntries)
{
    ASSERT_EQ(do_tmpfs_mount(""), 0);
    auto size = [&](const std::string &rel) {
        path fp;
        if (kern_path(p(rel).c_str(), 0, &fp))
            return (loff_t_k)-1;
        loff_t_k n = fp.dentry->d_inode->i_size;
        path_put(&fp);
        return n;
    };
    EXPECT_EQ(size(""), 40);
    ASSERT_EQ(do_mkdirat(AT_FDCWD, getname_kernel(p("d").c_str()), 0755), 0);
    EXPECT_EQ(size("d"), 40);
    EXPECT_EQ(size(""), 60);
    ASSERT_EQ(create("d/f"), 0);
    ASSERT_EQ(create("g"), 0);
    ASSERT_EQ(do_linkat(AT_FDCWD, getname_kernel(p("g").c_str()), AT_FDCWD, getname_kernel(p("d/g2").c_str()), 0), 0);
    EXPECT_EQ(size("d"), 80);
    EXPECT_EQ(size(""), 80);
    // Moved to another directory, renamed in place, and over an entry.
    ASSERT_EQ(do_renameat2(AT_FDCWD, getname_kernel(p("g").c_str()), AT_FDCWD, getname_kernel(p("d/g").c_str()), 0), 0);
    EXPECT_EQ(size(""), 60);
    EXPECT_EQ(size("d"), 100);
    ASSERT_EQ(do_renameat2(AT_FDCWD, getname_kernel(p("d/g").c_str()), AT_FDCWD, getname_kernel(p("d/h").c_str()), 0), 0);
    EXPECT_EQ(size("d"), 100);
    ASSERT_EQ(do_renameat2(AT_FDCWD, getname_kernel(p("d/h").c_str()), AT_FDCWD, getname_kernel(p("d/f").c_str()), 0), 0);
    EXPECT_EQ(size("d"), 80);
    ASSERT_EQ(do_unlinkat(AT_FDCWD, getname_kernel(p("d/f").c_str())), 0);
    ASSERT_EQ(do_unlinkat(AT_FDCWD, getname_kernel(p("d/g2").c_str())), 0);
    EXPECT_EQ(size("d"), 40);
}

// A punched hole gives the whole pages back and reads as zeros, partial
// pages at its ends zeroed in place; the size stays. Growing reserves.
TEST_F(Tmpfs, PunchingAHoleFreesItsPagesAndKeepsTheSize)
{
    ASSERT_EQ(do_tmpfs_mount(""), 0);
    ASSERT_EQ(write("f", 0, std::string(4 * PAGE_SIZE, 'a')), (ssize_t_k)(4 * PAGE_SIZE));
    EXPECT_EQ(sbi()->used_blocks, 4u);
    file *f = filp_open(p("f").c_str(), O_RDWR | O_LARGEFILE, 0);
    ASSERT_FALSE(IS_ERR(f));
    // Without keeping the size a punch is refused.
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE, 0, 10), -EOPNOTSUPP);
    // From the middle of page 0 to the middle of page 3: pages 1 and 2 go.
    ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 100, 3 * PAGE_SIZE), 0);
    EXPECT_EQ(sbi()->used_blocks, 2u);
    EXPECT_EQ(file_inode(f)->i_size, (loff_t_k)(4 * PAGE_SIZE));
    EXPECT_EQ(file_inode(f)->i_blocks, (unsigned long)(2 * PAGE_SIZE / 512));
    EXPECT_EQ(read("f", 98, 4), std::string("aa") + std::string(2, '\0'));
    EXPECT_EQ(read("f", 2 * PAGE_SIZE, 4), std::string(4, '\0'));
    EXPECT_EQ(read("f", 3 * PAGE_SIZE + 98, 4), std::string(2, '\0') + "aa");
    // Within one page: only the bytes.
    ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 3 * PAGE_SIZE + 200, 10), 0);
    EXPECT_EQ(read("f", 3 * PAGE_SIZE + 199, 12), "a" + std::string(10, '\0') + "a");
    EXPECT_EQ(sbi()->used_blocks, 2u);
    // Reserving makes the missing pages; past the end it grows the size,
    // unless asked to keep it.
    ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, 0, 6 * PAGE_SIZE), 0);
    EXPECT_EQ(sbi()->used_blocks, 6u);
    EXPECT_EQ(file_inode(f)->i_size, (loff_t_k)(4 * PAGE_SIZE));
    EXPECT_EQ(read("f", 0, 2), "aa");
    ASSERT_EQ(vfs_fallocate(f, 0, 0, 7 * PAGE_SIZE), 0);
    EXPECT_EQ(file_inode(f)->i_size, (loff_t_k)(7 * PAGE_SIZE));
    EXPECT_EQ(file_inode(f)->i_blocks, (unsigned long)(7 * PAGE_SIZE / 512));
    filp_close(f, nullptr);
    // A reservation beyond the mount's blocks is ENOSPC.
    ASSERT_EQ(ksys_umount(dir.c_str(), 0), 0);
    mounted = false;
    ASSERT_EQ(do_tmpfs_mount("nr_blocks=2"), 0);
    ASSERT_EQ(create("g"), 0);
    f = filp_open(p("g").c_str(), O_RDWR | O_LARGEFILE, 0);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(vfs_fallocate(f, 0, 0, 3 * PAGE_SIZE), -ENOSPC);
    EXPECT_EQ(file_inode(f)->i_size, 0);
    // The failed call took no blocks: two pages still fit.
    EXPECT_EQ(sbi()->used_blocks, 0u);
    EXPECT_EQ(vfs_fallocate(f, 0, 0, 2 * PAGE_SIZE), 0);
    EXPECT_EQ(file_inode(f)->i_size, (loff_t_k)(2 * PAGE_SIZE));
    // Pages there already need no blocks: the same range again fits.
    EXPECT_EQ(vfs_fallocate(f, 0, 0, 2 * PAGE_SIZE), 0);
    EXPECT_EQ(vfs_fallocate(f, 0, PAGE_SIZE, 2 * PAGE_SIZE), -ENOSPC);
    EXPECT_EQ(sbi()->used_blocks, 2u);
    filp_close(f, nullptr);
}

TEST_F(Tmpfs, RemountRefusals)
{
    struct Case {
        const char *mount, *prepare_file; // a file of this many 'x' bytes first
        size_t file_bytes;
        const char *remount;
        long err;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"size=0", nullptr, 0, "size=1m", -EINVAL, "tmpfs: Cannot retroactively limit size"},
        {"nr_blocks=4", "f", 3 * PAGE_SIZE, "nr_blocks=2", -EINVAL, "tmpfs: Too small a size for current use"},
        {"nr_inodes=0", nullptr, 0, "nr_inodes=10", -EINVAL, "tmpfs: Cannot retroactively limit inodes"},
        {"nr_inodes=10", "f", 1, "nr_inodes=1", -EINVAL, "tmpfs: Too few inodes for current use"},
        {"size=0", nullptr, 0, "size=0", 0, nullptr},
        {"nr_blocks=4", "f", 3 * PAGE_SIZE, "nr_blocks=3", 0, nullptr},
        {"nr_blocks=4", nullptr, 0, "size=0", 0, nullptr}, // limited to unlimited
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mount) + " -> " + c.remount);
        ASSERT_EQ(do_tmpfs_mount(c.mount), 0);
        if (c.prepare_file) {
            ASSERT_EQ(write(c.prepare_file, 0, std::string(c.file_bytes, 'x')), (ssize_t_k)c.file_bytes);
        }
        host_printk_clear();
        EXPECT_EQ(remount(c.remount), c.err);
        std::string log = host_printk_output();
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        EXPECT_EQ(ksys_umount(dir.c_str(), 0), 0);
        mounted = false;
    }
    // An accepted change shows in the line, and the inode count follows.
    ASSERT_EQ(do_tmpfs_mount("nr_blocks=4,nr_inodes=10"), 0);
    ASSERT_EQ(create("a"), 0);
    ASSERT_EQ(remount("nr_blocks=8,nr_inodes=20"), 0);
    EXPECT_EQ(line(), "tmpfs " + dir + " tmpfs rw,relatime,size=32k,nr_inodes=20 0 0");
    EXPECT_EQ(sbi()->free_inodes, 18u);
}

TEST_F(Tmpfs, ExtendedAttributesKeepOnlyTrustedAndSecurityNames)
{
    ASSERT_EQ(do_tmpfs_mount(nullptr), 0);
    ASSERT_EQ(create("f"), 0);
    path fp;
    ASSERT_EQ(kern_path(p("f").c_str(), 0, &fp), 0);
    dentry *d = fp.dentry;
    inode *ino = d->d_inode;
    const xattr_handler *const *handlers = d->d_sb->s_xattr;
    struct NameCase {
        const char *name;
        long err; // 0: a handler, with the rest of the name
        const char *rest;
    };
    for (const NameCase &c : std::vector<NameCase>{{"security.capability", 0, "capability"},
                                                   {"trusted.overlay", 0, "overlay"},
                                                   {"user.mime", -EOPNOTSUPP, nullptr},
                                                   {"system.posix_acl_access", -EOPNOTSUPP, nullptr},
                                                   {"security.", -EINVAL, nullptr},
                                                   {"securityx", -EOPNOTSUPP, nullptr}}) {
        SCOPED_TRACE(c.name);
        const char *name = c.name;
        const xattr_handler *h = xattr_resolve_name(handlers, &name);
        if (c.err) {
            EXPECT_EQ(PTR_ERR(h), c.err);
        } else {
            ASSERT_FALSE(IS_ERR(h));
            EXPECT_STREQ(name, c.rest);
        }
    }
    const char *name = "security.capability";
    const xattr_handler *sec = xattr_resolve_name(handlers, &name);
    const char *tname = "trusted.t";
    const xattr_handler *tr = xattr_resolve_name(handlers, &tname);
    char buf[64];
    EXPECT_EQ(sec->get(sec, d, ino, "capability", buf, sizeof buf), -ENODATA);
    EXPECT_EQ(sec->set(sec, d, ino, "capability", "abcd", 4, XATTR_REPLACE), -ENODATA);
    EXPECT_EQ(sec->set(sec, d, ino, "capability", "abcd", 4, XATTR_CREATE), 0);
    EXPECT_EQ(sec->set(sec, d, ino, "capability", "abcd", 4, XATTR_CREATE), -EEXIST);
    EXPECT_EQ(sec->get(sec, d, ino, "capability", nullptr, 0), 4);
    EXPECT_EQ(sec->get(sec, d, ino, "capability", buf, 3), -ERANGE);
    EXPECT_EQ(sec->get(sec, d, ino, "capability", buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(sec->set(sec, d, ino, "capability", "xy", 2, XATTR_REPLACE), 0);
    EXPECT_EQ(sec->get(sec, d, ino, "capability", buf, sizeof buf), 2);
    EXPECT_EQ(tr->set(tr, d, ino, "t", "", 0, 0), 0);
    // Listing: every name with its zero byte.
    const std::string names = std::string("security.capability") + '\0' + "trusted.t" + '\0';
    ASSERT_NE(ino->i_op->listxattr, nullptr);
    EXPECT_EQ(ino->i_op->listxattr(d, nullptr, 0), (ssize_t_k)names.size());
    EXPECT_EQ(ino->i_op->listxattr(d, buf, 5), -ERANGE);
    ssize_t_k n = ino->i_op->listxattr(d, buf, sizeof buf);
    ASSERT_EQ(n, (ssize_t_k)names.size());
    EXPECT_EQ(std::string(buf, (size_t)n), names);
    // Removal.
    EXPECT_EQ(sec->set(sec, d, ino, "capability", nullptr, 0, 0), 0);
    EXPECT_EQ(sec->set(sec, d, ino, "capability", nullptr, 0, 0), -ENODATA);
    EXPECT_EQ(ino->i_op->listxattr(d, nullptr, 0), (ssize_t_k)sizeof("trusted.t"));
    path_put(&fp);
}

TEST_F(Tmpfs, SharedAnonymousAreasGetADevZeroFileOfTheKernelMount)
{
    vm_area_struct vma = {};
    vma.vm_start = 0x40000;
    vma.vm_end = 0x40000 + 3 * PAGE_SIZE;
    vma.vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYSHARE;
    ASSERT_EQ(shmem_zero_setup(&vma), 0);
    ASSERT_NE(vma.vm_file, nullptr);
    EXPECT_EQ(vma.vm_ops, &shmem_vm_ops);
    EXPECT_TRUE(vma_is_shmem(&vma));
    file *f = vma.vm_file;
    EXPECT_EQ(std::string((const char *)f->f_path.dentry->d_name.name), "dev/zero");
    EXPECT_EQ(f->f_path.mnt, shm_mnt);
    inode *ino = file_inode(f);
    EXPECT_EQ(ino->i_size, (loff_t_k)(3 * PAGE_SIZE));
    EXPECT_EQ(ino->i_nlink, 0u);
    EXPECT_TRUE(shmem_mapping(ino->i_mapping));
    EXPECT_TRUE(shm_mnt->mnt_sb->s_flags & SB_NOUSER);
    EXPECT_EQ(SHMEM_SB(shm_mnt->mnt_sb)->max_blocks, 0u); // unlimited
    // A fault makes a zeroed page, locked, with a reference.
    vm_fault vmf = {};
    vmf.vma = &vma;
    vmf.pgoff = 1;
    ASSERT_EQ(vma.vm_ops->fault(&vmf), VM_FAULT_LOCKED);
    ASSERT_NE(vmf.page, nullptr);
    EXPECT_TRUE(PageLocked(vmf.page));
    EXPECT_TRUE(PageUptodate(vmf.page));
    EXPECT_EQ(page_ref_count(vmf.page), 2);
    EXPECT_EQ(((unsigned char *)page_address(vmf.page))[100], 0);
    ((char *)page_address(vmf.page))[100] = 'q';
    unlock_page(vmf.page);
    put_page(vmf.page);
    // Shared: the same page again, holding what was written.
    vmf.page = nullptr;
    ASSERT_EQ(vma.vm_ops->fault(&vmf), VM_FAULT_LOCKED);
    EXPECT_EQ(((char *)page_address(vmf.page))[100], 'q');
    unlock_page(vmf.page);
    put_page(vmf.page);
    vmf.pgoff = 3;
    EXPECT_EQ(vma.vm_ops->fault(&vmf), VM_FAULT_SIGBUS);
    fput(f);

    // A file of the kernel mount for other users.
    f = shmem_file_setup("name", 10, 0);
    ASSERT_FALSE(IS_ERR(f));
    loff_t_k pos = 0;
    EXPECT_EQ(kernel_write(f, "hello", 5, &pos), 5);
    char buf[16] = {};
    pos = 0;
    EXPECT_EQ(kernel_read(f, buf, sizeof buf, &pos), 10);
    EXPECT_EQ(std::string(buf, 10), std::string("hello") + std::string(5, '\0'));
    fput(f);
    EXPECT_TRUE(IS_ERR(shmem_file_setup("big", -1, 0)));
}

} // namespace
