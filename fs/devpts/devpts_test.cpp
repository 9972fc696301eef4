// devpts mounts: the options and how they are shown, the refused ones,
// the ptmx node, numbers up to max, and the slave nodes.
#include <gtest/gtest.h>

#include <string>

#include <kavro/dcache.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/mount.h>
#include <kavro/seq_file.h>

#include "../../drivers/tty/tty_internal.h"

namespace {

#define L(x) ((long)(x))

class Devpts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(vfs_init_small(), 0);
        ASSERT_EQ(devpts_init(), 0);
    }

    // The mount's line as the mounts file shows it.
    std::string line(const char *dir)
    {
        path p;
        EXPECT_EQ(kern_path(dir, LOOKUP_FOLLOW, &p), 0);
        char buf[256];
        seq_file sf;
        seq_init_buffer(&sf, buf, sizeof buf);
        path root;
        get_fs_root(current_fs(), &root);
        show_vfsmnt(&sf, real_mount(p.mnt), &root);
        path_put(&root);
        path_put(&p);
        return std::string(buf, sf.count < sizeof buf ? sf.count : sizeof buf);
    }

    long mount(const char *dir, const char *opts)
    {
        sys_mkdir(L(dir), 0755);
        return sys_mount(L("devpts"), L(dir), L("devpts"), 0, L(opts));
    }
};

TEST_F(Devpts, OptionsAndTheirLine)
{
    ASSERT_EQ(mount("/d1", nullptr), 0);
    EXPECT_EQ(line("/d1"), "devpts /d1 devpts rw,relatime,mode=600,ptmxmode=000 0 0\n");
    ASSERT_EQ(mount("/d2", "uid=5,gid=7,mode=0620,ptmxmode=0666,max=10,newinstance"), 0);
    EXPECT_EQ(line("/d2"), "devpts /d2 devpts rw,relatime,uid=5,gid=7,mode=620,ptmxmode=666,max=10 0 0\n");
    ASSERT_EQ(mount("/d3", "max=1048576,mode=017777"), 0);
    EXPECT_EQ(line("/d3"), "devpts /d3 devpts rw,relatime,mode=7777,ptmxmode=000 0 0\n");
    const char *bad[] = {"bogus", "max=1048577", "max=-1", "max=x", "uid=4294967295", "gid=-1", "mode=9"};
    for (const char *o : bad)
        EXPECT_EQ(mount("/d4", o), -EINVAL) << o;
}

TEST_F(Devpts, PtmxNodeNumbersAndSlaves)
{
    ASSERT_EQ(mount("/d5", "ptmxmode=0666,max=2,mode=0620,gid=5"), 0);
    path p;
    ASSERT_EQ(kern_path("/d5/ptmx", LOOKUP_FOLLOW, &p), 0);
    inode *ptmx = p.dentry->d_inode;
    EXPECT_EQ(ptmx->i_mode, (umode_t)(S_IFCHR | 0666));
    EXPECT_EQ(ptmx->i_rdev, MKDEV(5, 2));
    file f{};
    f.f_path = p;
    f.f_inode = ptmx;
    path devpts;
    pts_fs_info *fsi = devpts_acquire(&f, &devpts);
    ASSERT_FALSE(IS_ERR(fsi));
    EXPECT_EQ(devpts_new_index(fsi), 0);
    EXPECT_EQ(devpts_new_index(fsi), 1);
    EXPECT_EQ(devpts_new_index(fsi), -ENOSPC); // max=2
    int marker;
    dentry *d = devpts_pty_new(fsi, 1, &marker);
    ASSERT_FALSE(IS_ERR(d));
    path s;
    ASSERT_EQ(kern_path("/d5/1", LOOKUP_FOLLOW, &s), 0);
    EXPECT_EQ(s.dentry->d_inode->i_mode, (umode_t)(S_IFCHR | 0620));
    EXPECT_EQ(s.dentry->d_inode->i_rdev, MKDEV(136, 1));
    EXPECT_EQ(s.dentry->d_inode->i_gid, (kgid_t)5);
    EXPECT_EQ(devpts_get_priv(s.dentry), &marker);
    path_put(&s);
    devpts_pty_kill(d);
    EXPECT_EQ(kern_path("/d5/1", LOOKUP_FOLLOW, &s), -ENOENT);
    devpts_kill_index(fsi, 1);
    EXPECT_EQ(devpts_new_index(fsi), 1);
    devpts_kill_index(fsi, 0);
    devpts_kill_index(fsi, 1);
    devpts_release(&devpts);
    // Not a devpts node and no "pts" beside it: no instance.
    sys_mkdir(L("/e"), 0755);
    ASSERT_EQ(sys_mknod(L("/e/ptmx"), S_IFCHR | 0666, (5 << 8) | 2), 0);
    path q;
    ASSERT_EQ(kern_path("/e/ptmx", LOOKUP_FOLLOW, &q), 0);
    file g{};
    g.f_path = q;
    g.f_inode = q.dentry->d_inode;
    EXPECT_EQ(PTR_ERR(devpts_acquire(&g, &devpts)), -ENODEV);
    // With devpts mounted at "pts" beside it, that instance.
    ASSERT_EQ(mount("/e/pts", nullptr), 0);
    fsi = devpts_acquire(&g, &devpts);
    ASSERT_FALSE(IS_ERR(fsi));
    EXPECT_EQ(devpts.dentry, devpts.dentry->d_sb->s_root);
    devpts_release(&devpts);
    path_put(&q);
    path_put(&p);
}

} // namespace
