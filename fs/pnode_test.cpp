// Mount propagation as mount(2) and umount2(2) give it: a table of trees
// built step by step (tmpfs mounts, binds, propagation types, copies of
// the name space) and the mounts each name space shows afterwards with the
// propagation fields of mountinfo; plus the refusals (binding an
// unbindable mount, more than one type at once, a move from below a
// shared parent).
#include <gtest/gtest.h>

#include <host_shim.h>

#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/mount.h>
#include <kavro/sched.h>
#include <kavro/shmem_fs.h>
#include <uapi/kavro/mount.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" int vfs_init_small();

namespace {

#define L(x) ((long)(x))

struct Case {
    const char *name;
    std::vector<const char *> steps; // "<op> <args>", "@copy <op> <args>" runs in the copy
    const char *want;                // "<path> <fields>;..." of the first name space
    const char *want_copy;           // the same of the copy (null: no copy made)
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Group ids are global: the expectations name them A, B, C... in the
// order they first appear in the two listings together.
const Case kCases[] = {
    {"BindOfSharedIsPeer", {"tmpfs a", "shared a", "bind a b"}, "a shared:A;b shared:A", nullptr},
    {"MountPropagatesToPeers",
     {"tmpfs a", "shared a", "bind a b", "mkdir a/x", "tmpfs a/x"},
     "a shared:A;a/x shared:B;b shared:A;b/x shared:B",
     nullptr},
    {"SlaveReceivesButDoesNotSend",
     {"tmpfs a", "shared a", "bind a b", "slave b", "mkdir a/x", "tmpfs a/x", "mkdir b/y", "tmpfs b/y"},
     "a shared:A;a/x shared:B;b master:A;b/x master:B;b/y",
     nullptr},
    {"PrivateReceivesNothing",
     {"tmpfs a", "shared a", "bind a b", "private b", "mkdir a/x", "tmpfs a/x"},
     "a shared:A;a/x shared:B;b",
     nullptr},
    {"UmountPropagates",
     {"tmpfs a", "shared a", "bind a b", "slave b", "mkdir a/x", "tmpfs a/x", "umount a/x"},
     "a shared:A;b master:A",
     nullptr},
    // A shared mount bound below itself: the bind's own copy lies inside
    // it, and goes with it.
    {"BindBelowItself",
     {"tmpfs a", "shared a", "mkdir a/sub", "bind a a/sub"},
     "a shared:A;a/sub shared:A;a/sub/sub shared:A",
     nullptr},
    {"BindBelowItselfDetached",
     {"tmpfs a", "shared a", "mkdir a/sub", "bind a a/sub", "lazy a/sub"},
     "a shared:A",
     nullptr},
    {"RecursiveBindSkipsUnbindable",
     {"tmpfs a", "mkdir a/u", "mkdir a/v", "tmpfs a/u", "tmpfs a/v", "unbindable a/u", "rbind a b"},
     "a;a/u unbindable;a/v;b;b/v",
     nullptr},
    {"RecursiveTypeChange",
     {"tmpfs a", "mkdir a/x", "tmpfs a/x", "rshared a", "bind a b", "rslave b"},
     "a shared:A;a/x shared:B;b master:A",
     nullptr},
    {"SharedSlaveKeepsOwnGroup",
     {"tmpfs a", "shared a", "bind a b", "slave b", "shared b", "bind b c", "mkdir a/x", "tmpfs a/x"},
     "a shared:A;a/x shared:B;b shared:C master:A;b/x shared:D master:B;c shared:C master:A;c/x shared:D master:B",
     nullptr},
    {"MakePrivateHandsSlavesToPeer",
     {"tmpfs a", "shared a", "bind a b", "bind a c", "slave c", "private a", "mkdir b/x", "tmpfs b/x"},
     "a;b shared:A;b/x shared:B;c master:A;c/x master:B",
     nullptr},
    {"CopyOfSharedIsPeer",
     {"tmpfs a", "shared a", "tmpfs p", "copy", "mkdir a/x", "tmpfs a/x", "@copy umount a/x"},
     "a shared:A;p",
     "a shared:A;p"},
    {"CopyReceivesAndIsPrivateElsewhere",
     {"tmpfs a", "shared a", "tmpfs p", "copy", "mkdir a/x", "tmpfs a/x", "mkdir p/y", "tmpfs p/y"},
     "a shared:A;a/x shared:B;p;p/y",
     "a shared:A;a/x shared:B;p"},
    {"CopySlaveOfCopy",
     {"tmpfs a", "shared a", "copy", "@copy slave a", "mkdir a/x", "tmpfs a/x", "@copy mkdir a/y", "@copy tmpfs a/y"},
     "a shared:A;a/x shared:B",
     "a master:A;a/x master:B;a/y"},
    {"UmountInCopyStaysThere",
     {"tmpfs a", "shared a", "bind a b", "slave b", "shared b", "bind b c", "slave c", "shared c", "copy",
      "@copy umount c", "@copy umount b"},
     "a shared:A;b shared:B master:A;c shared:C master:B",
     "a shared:A"},
    // A move onto a shared place reaches its peers like a new mount.
    {"MoveOntoSharedPropagates",
     {"tmpfs a", "shared a", "bind a b", "mkdir a/y", "tmpfs p", "move p a/y"},
     "a shared:A;a/y shared:B;b shared:A;b/y shared:B",
     nullptr},
    // Beneath the top mount of a shared place: the peers' copies go
    // beneath their copies of the top, and unmounting the top uncovers
    // them all.
    {"BeneathOnSharedGoesBeneathTheCopies",
     {"tmpfs a", "shared a", "bind a b", "mkdir a/x", "tmpfs a/x", "tmpfs p", "beneath p a/x", "umount a/x"},
     "a shared:A;a/x shared:B;b shared:A;b/x shared:B",
     nullptr},
    {"PropagateFromShown",
     {"tmpfs a", "shared a", "bind a b", "slave b", "shared b", "bind b c", "slave c", "shared c", "copy",
      "@copy umount b"},
     "a shared:A;b shared:B master:A;c shared:C master:B",
     "a shared:A;c shared:C master:B propagate_from:A"},
};

class Propagation : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(vfs_init_small(), 0);
        ASSERT_EQ(shmem_init(), 0);
    }
    void SetUp() override
    {
        static int n;
        dir = "/prop" + std::to_string(++n);
        ASSERT_EQ(sys_mkdir(L(dir.c_str()), 0755), 0);
        for (const char *d : {"a", "b", "c", "p"})
            ASSERT_EQ(sys_mkdir(L((dir + "/" + d).c_str()), 0755), 0);
        orig = current->fs;
        home = current_fs();
    }
    // The mount points alone, deepest last.
    std::vector<std::string> points(mnt_namespace *ns)
    {
        std::vector<std::string> out;
        for (const std::string &l : mounts_below(ns))
            out.push_back(l.substr(0, l.find(' ')));
        return out;
    }
    void TearDown() override
    {
        current->fs = orig;
        // Everything mounted below the case's directory goes (the copies
        // go with the copy's name space).
        for (int round = 0; round < 8; round++) {
            std::vector<std::string> mine = points(current_mnt_ns());
            for (auto it = mine.rbegin(); it != mine.rend(); ++it)
                sys_umount2(L((dir + "/" + *it).c_str()), MNT_DETACH);
        }
        if (copy)
            free_fs_struct(copy);
    }

    // Runs one step; its result.
    long step(const std::string &s)
    {
        std::istringstream in(s);
        std::string op, a, b;
        in >> op;
        bool in_copy = op == "@copy";
        if (in_copy)
            in >> op;
        in >> a >> b;
        std::string pa = dir + "/" + a, pb = dir + "/" + b;
        if (op == "copy") {
            copy = copy_fs_struct(home);
            return copy ? copy_mnt_ns_into(copy) : -ENOMEM;
        }
        if (in_copy)
            current->fs = copy;
        long r = -EINVAL;
        static const std::map<std::string, unsigned long> types = {
            {"shared", MS_SHARED},   {"slave", MS_SLAVE},   {"private", MS_PRIVATE},
            {"unbindable", MS_UNBINDABLE}, {"rshared", MS_SHARED | MS_REC}, {"rslave", MS_SLAVE | MS_REC}};
        if (op == "tmpfs")
            r = sys_mount(L("none"), L(pa.c_str()), L("tmpfs"), 0, 0);
        else if (op == "mkdir")
            r = sys_mkdir(L(pa.c_str()), 0755);
        else if (op == "bind" || op == "rbind")
            r = sys_mount(L(pa.c_str()), L(pb.c_str()), 0, L(MS_BIND | (op == "rbind" ? MS_REC : 0)), 0);
        else if (op == "umount" || op == "lazy")
            r = sys_umount2(L(pa.c_str()), op == "lazy" ? MNT_DETACH : 0);
        else if (op == "move")
            r = sys_mount(L(pa.c_str()), L(pb.c_str()), 0, L(MS_MOVE), 0);
        else if (op == "setgroup" || op == "beneath")
            r = sys_move_mount(AT_FDCWD, L(pa.c_str()), AT_FDCWD, L(pb.c_str()),
                               op == "setgroup" ? MOVE_MOUNT_SET_GROUP : MOVE_MOUNT_BENEATH);
        else if (types.count(op))
            r = sys_mount(0, L(pa.c_str()), 0, L(types.at(op)), 0);
        current->fs = orig;
        return r;
    }

    // The mount points below the case's directory in ns, relative to it,
    // each with its propagation fields.
    std::vector<std::string> mounts_below(mnt_namespace *ns)
    {
        struct Walk {
            std::string prefix;
            std::vector<std::string> out;
            path root;
        } w;
        w.prefix = dir + "/";
        get_fs_root(ns != current_mnt_ns() && copy ? copy : home, &w.root);
        iterate_mounts(ns,
                       [](mount *m, void *arg) {
                           Walk *w = (Walk *)arg;
                           char buf[1024];
                           seq_file sf = {};
                           seq_init_buffer(&sf, buf, sizeof buf);
                           if (!show_mountinfo_line(&sf, m, &w->root))
                               return true;
                           std::istringstream in(std::string(buf, sf.count < sizeof buf ? sf.count : 0));
                           std::string id, parent, dev, root, mp, opts, f;
                           in >> id >> parent >> dev >> root >> mp >> opts;
                           if (mp.compare(0, w->prefix.size(), w->prefix))
                               return true;
                           std::string line = mp.substr(w->prefix.size());
                           while (in >> f && f != "-")
                               line += " " + f;
                           w->out.push_back(line);
                           return true;
                       },
                       &w);
        path_put(&w.root);
        std::sort(w.out.begin(), w.out.end());
        return w.out;
    }

    std::string dir;
    fs_struct *orig = nullptr, *home = nullptr, *copy = nullptr;
};

// Joins the listing with ';', the group numbers renamed A, B, ... in order.
std::string normalise(const std::vector<std::string> &lines, std::map<std::string, char> &names)
{
    std::string out;
    for (const std::string &line : lines) {
        std::istringstream in(line);
        std::string word, text;
        while (in >> word) {
            size_t colon = word.find(':');
            if (colon != std::string::npos) {
                std::string num = word.substr(colon + 1);
                if (!names.count(num))
                    names[num] = (char)('A' + names.size());
                word = word.substr(0, colon + 1) + names[num];
            }
            text += (text.empty() ? "" : " ") + word;
        }
        out += (out.empty() ? "" : ";") + text;
    }
    return out;
}

TEST_P(Propagation, TreeAfterSteps)
{
    const Case &c = GetParam();
    for (const char *s : c.steps)
        ASSERT_EQ(step(s), 0) << s;
    std::map<std::string, char> names;
    EXPECT_EQ(normalise(mounts_below(current_mnt_ns()), names), c.want);
    if (c.want_copy) {
        ASSERT_TRUE(copy);
        EXPECT_EQ(normalise(mounts_below(copy->mnt_ns), names), c.want_copy);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Propagation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

class PropagationErrors : public Propagation {};

TEST_F(PropagationErrors, Refusals)
{
    ASSERT_EQ(step("tmpfs a"), 0);
    ASSERT_EQ(step("unbindable a"), 0);
    // An unbindable mount cannot be bound, alone or as the top of a tree.
    EXPECT_EQ(step("bind a b"), -EINVAL);
    EXPECT_EQ(step("rbind a b"), -EINVAL);
    // One type at a time, and only at the root of a mount.
    std::string pa = dir + "/a", pb = dir + "/b";
    EXPECT_EQ(sys_mount(0, L(pa.c_str()), 0, L(MS_SHARED | MS_SLAVE), 0), -EINVAL);
    ASSERT_EQ(step("mkdir a/x"), 0);
    EXPECT_EQ(sys_mount(0, L((pa + "/x").c_str()), 0, L(MS_SHARED), 0), -EINVAL);
    // A mount whose parent is shared does not move.
    ASSERT_EQ(step("shared a"), 0);
    ASSERT_EQ(step("tmpfs a/x"), 0);
    EXPECT_EQ(sys_mount(L((pa + "/x").c_str()), L(pb.c_str()), 0, L(MS_MOVE), 0), -EINVAL);
    // The same through mount_setattr's propagation field.
    mount_attr attr = {};
    attr.propagation = MS_PRIVATE;
    EXPECT_EQ(sys_mount_setattr(AT_FDCWD, L(pa.c_str()), 0, L(&attr), sizeof attr), 0);
    attr.propagation = MS_SHARED | MS_PRIVATE;
    EXPECT_EQ(sys_mount_setattr(AT_FDCWD, L(pa.c_str()), 0, L(&attr), sizeof attr), -EINVAL);
    std::map<std::string, char> names;
    EXPECT_EQ(normalise(mounts_below(current_mnt_ns()), names), "a;a/x shared:A");
}

TEST_F(PropagationErrors, SetattrGivesTypesRecursively)
{
    ASSERT_EQ(step("tmpfs a"), 0);
    ASSERT_EQ(step("mkdir a/x"), 0);
    ASSERT_EQ(step("tmpfs a/x"), 0);
    mount_attr attr = {};
    attr.propagation = MS_SHARED;
    std::string pa = dir + "/a";
    ASSERT_EQ(sys_mount_setattr(AT_FDCWD, L(pa.c_str()), AT_RECURSIVE, L(&attr), sizeof attr), 0);
    std::map<std::string, char> names;
    EXPECT_EQ(normalise(mounts_below(current_mnt_ns()), names), "a shared:A;a/x shared:B");
    attr.propagation = MS_UNBINDABLE;
    ASSERT_EQ(sys_mount_setattr(AT_FDCWD, L(pa.c_str()), AT_RECURSIVE, L(&attr), sizeof attr), 0);
    names.clear();
    EXPECT_EQ(normalise(mounts_below(current_mnt_ns()), names), "a unbindable;a/x unbindable");
}

// A group larger than any fixed batch: a mount and its unmount reach
// every one of 150 peers and 150 slaves.
TEST_F(PropagationErrors, LargeGroupsGetEveryCopy)
{
    ASSERT_EQ(step("tmpfs a"), 0);
    ASSERT_EQ(step("shared a"), 0);
    const int kPeers = 150;
    for (int i = 0; i < kPeers; i++) {
        std::string b = "bind a p" + std::to_string(i), s = "bind a s" + std::to_string(i);
        ASSERT_EQ(step(("mkdir p" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(step(("mkdir s" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(step(b.c_str()), 0) << b;
        ASSERT_EQ(step(s.c_str()), 0) << s;
        std::string slave = "slave s" + std::to_string(i);
        ASSERT_EQ(step(slave.c_str()), 0) << slave;
    }
    ASSERT_EQ(step("mkdir a/x"), 0);
    ASSERT_EQ(step("tmpfs a/x"), 0);
    auto count_x = [&] {
        int n = 0;
        for (const std::string &line : mounts_below(current_mnt_ns()))
            n += line.compare(0, 2, "a/") && line.find("/x ") != std::string::npos;
        return n;
    };
    EXPECT_EQ(count_x(), 2 * kPeers);
    ASSERT_EQ(step("umount a/x"), 0);
    EXPECT_EQ(count_x(), 0);
}

// A bind whose copies run out of memory part way fails as a whole: every
// copy made goes again, and the tree is as it was; with enough memory all
// of them are made.
TEST_F(PropagationErrors, OutOfMemoryFailsTheMountAndUndoesItsCopies)
{
    for (const char *s : {"tmpfs a", "shared a", "bind a b", "bind a c", "slave c", "mkdir a/x", "tmpfs p"})
        ASSERT_EQ(step(s), 0) << s;
    std::map<std::string, char> names;
    const std::string before = normalise(mounts_below(current_mnt_ns()), names);
    bool made = false;
    for (long n = 0; n < 1000 && !made; n++) {
        host_kmalloc_fail_after(n);
        long r = step("bind p a/x");
        host_kmalloc_fail_after(-1);
        names.clear();
        std::string now = normalise(mounts_below(current_mnt_ns()), names);
        if (r == 0) {
            made = true;
            EXPECT_EQ(now, "a shared:A;a/x shared:B;b shared:A;b/x shared:B;c master:A;c/x master:B;p") << n;
        } else {
            EXPECT_EQ(r, -ENOMEM) << n;
            EXPECT_EQ(now, before) << n;
        }
    }
    EXPECT_TRUE(made);
    // The same for a move onto the shared place: a failed one leaves the
    // mount where it was, without a peer group.
    ASSERT_EQ(step("mkdir a/y"), 0);
    ASSERT_EQ(step("mkdir p/q"), 0);
    ASSERT_EQ(step("tmpfs p/q"), 0);
    names.clear();
    const std::string before_move = normalise(mounts_below(current_mnt_ns()), names);
    made = false;
    for (long n = 0; n < 1000 && !made; n++) {
        host_kmalloc_fail_after(n);
        long r = step("move p/q a/y");
        host_kmalloc_fail_after(-1);
        names.clear();
        std::string now = normalise(mounts_below(current_mnt_ns()), names);
        if (r == 0) {
            made = true;
            EXPECT_EQ(now, "a shared:A;a/x shared:B;a/y shared:C;b shared:A;b/x shared:B;b/y shared:C;c master:A;"
                           "c/x master:B;c/y master:C;p")
                << n;
        } else {
            EXPECT_EQ(r, -ENOMEM) << n;
            EXPECT_EQ(now, before_move) << n;
        }
    }
    EXPECT_TRUE(made);
}

// The mount limit counts the copies propagation would make, in each name
// space they land in: past it the mount, bind or move fails with ENOSPC
// and nothing is attached, neither the tree nor any copy.
TEST_F(PropagationErrors, MountLimitCountsThePropagatedCopies)
{
    for (const char *s : {"tmpfs a", "shared a", "bind a b", "bind a c", "slave c", "mkdir a/x", "mkdir a/y", "tmpfs p",
                          "mkdir p/q", "tmpfs p/q", "copy"})
        ASSERT_EQ(step(s), 0) << s;
    mnt_namespace *mine = current_mnt_ns(), *other = copy->mnt_ns;
    std::map<std::string, char> names;
    const std::string before = normalise(mounts_below(mine), names), before_copy = normalise(mounts_below(other), names);
    const int n = mount_count(mine);
    ASSERT_EQ(mount_count(other), n);
    const unsigned int saved = sysctl_mount_max;
    // A mount at a/x would be three more in each name space (itself or
    // a's copy, b's and c's); the move of p/q two more here (it is
    // counted already) and three in the copy.
    sysctl_mount_max = (unsigned int)n + 2;
    EXPECT_EQ(step("tmpfs a/x"), -ENOSPC);
    EXPECT_EQ(step("bind p a/x"), -ENOSPC);
    EXPECT_EQ(step("move p/q a/y"), -ENOSPC);
    EXPECT_EQ(mount_count(mine), n);
    EXPECT_EQ(mount_count(other), n);
    names.clear();
    EXPECT_EQ(normalise(mounts_below(mine), names), before);
    EXPECT_EQ(normalise(mounts_below(other), names), before_copy);
    sysctl_mount_max = (unsigned int)n + 3;
    EXPECT_EQ(step("move p/q a/y"), 0);
    EXPECT_EQ(mount_count(mine), n + 2);
    EXPECT_EQ(mount_count(other), n + 3);
    EXPECT_EQ(step("tmpfs a/x"), -ENOSPC);
    sysctl_mount_max = (unsigned int)n + 6;
    EXPECT_EQ(step("tmpfs a/x"), 0);
    EXPECT_EQ(mount_count(mine), n + 5);
    EXPECT_EQ(mount_count(other), n + 6);
    sysctl_mount_max = saved;
}

// MOVE_MOUNT_SET_GROUP gives a private mount the peer group (or master)
// of another mount of the same file system whose root holds its own.
TEST_F(PropagationErrors, SetGroup)
{
    for (const char *s : {"tmpfs a", "shared a", "mkdir a/s", "bind a b", "private b", "bind a/s c", "private c",
                          "tmpfs p"})
        ASSERT_EQ(step(s), 0) << s;
    std::map<std::string, char> names;
    EXPECT_EQ(step("setgroup a b"), 0);
    EXPECT_EQ(step("setgroup a c"), 0) << "a root inside the group's";
    ASSERT_EQ(step("mkdir a/x"), 0);
    ASSERT_EQ(step("tmpfs a/x"), 0);
    EXPECT_EQ(normalise(mounts_below(current_mnt_ns()), names),
              "a shared:A;a/x shared:B;b shared:A;b/x shared:B;c shared:A;p");
    const struct {
        const char *step, *why;
    } refused[] = {
        {"setgroup a b", "the target is shared already"},
        {"setgroup p b", "a private source"},
        {"setgroup a p", "another file system"},
        {"setgroup a a/s", "not a mount's root"},
        {"setgroup c a/x", "the target's root outside the source's"},
    };
    for (const auto &c : refused)
        EXPECT_EQ(step(c.step), -EINVAL) << c.why;
    // A slave source passes on its master.
    ASSERT_EQ(step("mkdir p/y"), 0);
    ASSERT_EQ(step("umount a/x"), 0);
    ASSERT_EQ(step("bind a p/y"), 0);
    ASSERT_EQ(step("slave p/y"), 0);
    ASSERT_EQ(step("mkdir p/z"), 0);
    ASSERT_EQ(step("bind a p/z"), 0);
    ASSERT_EQ(step("private p/z"), 0);
    EXPECT_EQ(step("setgroup p/y p/z"), 0);
    names.clear();
    EXPECT_EQ(normalise(mounts_below(current_mnt_ns()), names),
              "a shared:A;b shared:A;c shared:A;p;p/y master:A;p/z master:A");
}

// MOVE_MOUNT_BENEATH puts a mount where the topmost mount of a place was
// and that mount onto the new one's root: unmounting the top uncovers it.
TEST_F(PropagationErrors, MoveBeneath)
{
    for (const char *s : {"tmpfs a", "mkdir a/x", "tmpfs a/x", "tmpfs p", "tmpfs c"})
        ASSERT_EQ(step(s), 0) << s;
    const std::string top_file = dir + "/a/x/top", below_file = dir + "/p/below";
    for (const std::string &f : {top_file, below_file}) {
        long fd = sys_openat(AT_FDCWD, L(f.c_str()), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        sys_close(fd);
    }
    ASSERT_EQ(step("mkdir a/x/in"), 0);
    ASSERT_EQ(step("tmpfs a/x/in"), 0);
    ASSERT_EQ(step("mkdir c/d"), 0);
    ASSERT_EQ(step("tmpfs c/d"), 0);
    const std::string covered = dir + "/c/d";
    long cfd = sys_openat(AT_FDCWD, L(covered.c_str()), O_PATH, 0);
    ASSERT_GE(cfd, 0);
    ASSERT_EQ(step("tmpfs c/d"), 0); // on the first one's root
    ASSERT_EQ(step("mkdir p/sub"), 0);
    const struct {
        const char *step, *why;
    } refused[] = {
        {"beneath p a", "beneath a mount on the name space's first mount"},
        {"beneath a/x/in a/x", "the source lies on the top mount"},
        {"beneath p/sub a/x", "the source is no mount's root"},
        {"beneath a/x p/sub", "the target is no mount's root"},
    };
    for (const auto &c : refused)
        EXPECT_EQ(step(c.step), -EINVAL) << c.why;
    EXPECT_EQ(sys_move_mount(cfd, L(""), AT_FDCWD, L((dir + "/a/x").c_str()),
                             MOVE_MOUNT_BENEATH | MOVE_MOUNT_F_EMPTY_PATH),
              -EINVAL)
        << "a covered source";
    sys_close(cfd);
    EXPECT_EQ(sys_move_mount(AT_FDCWD, L((dir + "/p").c_str()), AT_FDCWD, L((dir + "/a/x").c_str()),
                             MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP),
              -EINVAL)
        << "both at once";
    ASSERT_EQ(step("umount a/x/in"), 0);
    ASSERT_EQ(step("beneath p a/x"), 0);
    std::map<std::string, char> names;
    EXPECT_EQ(normalise(mounts_below(current_mnt_ns()), names), "a;a/x;a/x;c;c/d;c/d");
    alignas(8) unsigned char st[104];
    EXPECT_EQ(sys_stat64(L(top_file.c_str()), L(st)), 0) << "the top mount still shows";
    EXPECT_EQ(sys_stat64(L(below_file.c_str()), L(st)), -ENOENT) << "the source is no more at p";
    ASSERT_EQ(step("umount a/x"), 0);
    EXPECT_EQ(sys_stat64(L((dir + "/a/x/below").c_str()), L(st)), 0) << "the moved mount, uncovered";
    EXPECT_EQ(sys_stat64(L(top_file.c_str()), L(st)), -ENOENT);
}

} // namespace
