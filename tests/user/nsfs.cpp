// Name-space files and mount name spaces from processes: the files of
// /proc/self/ns open read-only, stat gives the inode number their link
// names, NS_GET_NSTYPE their kind; setns checks the kind, the rights and
// (for mount name spaces) that the caller shares its root with no other
// thread; unshare and clone with CLONE_NEWNS give a copy of the mounts
// that changes apart from the original; a bound mount name-space file
// keeps the name space after its last task, but only in an older name
// space; setns on a process descriptor joins the kinds it names, all or
// none; move_mount slides a mount beneath the top one of a place and
// gives a private mount another's peer group. Run as root with a writable
// /tmp.
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "check.h"

namespace {

constexpr unsigned long ns_get_userns = 0xb701, ns_get_parent = 0xb702, ns_get_nstype = 0xb703,
                        ns_get_owner_uid = 0xb704;

std::string link_of(const char *path)
{
    char buf[64] = {};
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// Whether mountinfo of the caller lists a mount at `where`.
bool mounted(const char *where)
{
    FILE *f = std::fopen("/proc/self/mountinfo", "r");
    if (!f)
        return false;
    char line[512];
    std::string want = std::string(" ") + where + " ";
    bool found = false;
    while (std::fgets(line, sizeof line, f))
        found |= std::string(line).find(want) != std::string::npos;
    std::fclose(f);
    return found;
}

// Runs fn in a child and returns its exit status (fn's result).
template <typename F> int in_child(F fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

void *idle(void *) { pause(); return nullptr; }

constexpr unsigned int move_mount_set_group = 0x100, move_mount_beneath = 0x200;

long move_mount(const char *from, const char *to, unsigned int flags)
{
    return RAW(syscall(NR_move_mount, AT_FDCWD, from, AT_FDCWD, to, flags));
}

bool exists(const char *path) { return access(path, F_OK) == 0; }

void touch(const char *path) { close(open(path, O_CREAT | O_WRONLY, 0644)); }

// Moves beneath the top mount of a place and the sharing of a peer group,
// in a mount name space of their own; each failed check prints its line.
// The number of failures.
int move_mount_checks()
{
    if (RAW(unshare(CLONE_NEWNS)) != 0 || RAW(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) != 0)
        return 100;
    mkdir("/tmp/mm", 0755);
    CHECK_EQ("mm tmpfs", RAW(mount("none", "/tmp/mm", "tmpfs", 0, nullptr)), 0);
    for (const char *d : {"/tmp/mm/x", "/tmp/mm/p", "/tmp/mm/s", "/tmp/mm/t"})
        mkdir(d, 0755);
    CHECK_EQ("top tmpfs", RAW(mount("none", "/tmp/mm/x", "tmpfs", 0, nullptr)), 0);
    touch("/tmp/mm/x/top");
    CHECK_EQ("source tmpfs", RAW(mount("none", "/tmp/mm/p", "tmpfs", 0, nullptr)), 0);
    touch("/tmp/mm/p/below");
    CHECK_EQ("beneath a mount on the first one", move_mount("/tmp/mm/p", "/tmp/mm", move_mount_beneath), -EINVAL);
    CHECK_EQ("beneath no mount's root", move_mount("/tmp/mm/p", "/tmp/mm/s", move_mount_beneath), -EINVAL);
    CHECK_EQ("beneath and set group", move_mount("/tmp/mm/p", "/tmp/mm/x", move_mount_beneath | move_mount_set_group),
             -EINVAL);
    CHECK_EQ("move beneath", move_mount("/tmp/mm/p", "/tmp/mm/x", move_mount_beneath), 0);
    CHECK_EQ("top still shows", exists("/tmp/mm/x/top"), 1);
    CHECK_EQ("source moved away", exists("/tmp/mm/p/below"), 0);
    CHECK_EQ("umount the top", RAW(umount("/tmp/mm/x")), 0);
    CHECK_EQ("moved mount uncovered", exists("/tmp/mm/x/below"), 1);

    // /tmp/mm/x shared; a private bind of it joins its group, then hears
    // of its mounts.
    CHECK_EQ("make x shared", RAW(mount("none", "/tmp/mm/x", nullptr, MS_SHARED, nullptr)), 0);
    CHECK_EQ("bind x on s", RAW(mount("/tmp/mm/x", "/tmp/mm/s", nullptr, MS_BIND, nullptr)), 0);
    CHECK_EQ("make s private", RAW(mount("none", "/tmp/mm/s", nullptr, MS_PRIVATE, nullptr)), 0);
    CHECK_EQ("set group from a private mount", move_mount("/tmp/mm/s", "/tmp/mm/x", move_mount_set_group), -EINVAL);
    CHECK_EQ("set group", move_mount("/tmp/mm/x", "/tmp/mm/s", move_mount_set_group), 0);
    CHECK_EQ("set group onto a shared mount", move_mount("/tmp/mm/x", "/tmp/mm/s", move_mount_set_group), -EINVAL);
    CHECK_EQ("t tmpfs", RAW(mount("none", "/tmp/mm/t", "tmpfs", 0, nullptr)), 0);
    CHECK_EQ("set group across file systems", move_mount("/tmp/mm/x", "/tmp/mm/t", move_mount_set_group), -EINVAL);
    mkdir("/tmp/mm/x/d", 0755);
    CHECK_EQ("mount in x", RAW(mount("none", "/tmp/mm/x/d", "tmpfs", 0, nullptr)), 0);
    CHECK_EQ("the peer got it", mounted("/tmp/mm/s/d"), 1);
    // A mount moved onto the shared place reaches the peer too.
    mkdir("/tmp/mm/x/e", 0755);
    mkdir("/tmp/mm/m", 0755);
    CHECK_EQ("m tmpfs", RAW(mount("none", "/tmp/mm/m", "tmpfs", 0, nullptr)), 0);
    CHECK_EQ("move m into x", RAW(mount("/tmp/mm/m", "/tmp/mm/x/e", nullptr, MS_MOVE, nullptr)), 0);
    CHECK_EQ("the peer got the moved mount", mounted("/tmp/mm/s/e"), 1);
    return check::failed;
}

} // namespace

int main()
{
    // The files and their numbers.
    int netfd = open("/proc/self/ns/net", O_RDONLY);
    int mntfd = open("/proc/self/ns/mnt", O_RDONLY);
    CHECK_EQ("open net file", netfd >= 0, 1);
    CHECK_EQ("open mnt file", mntfd >= 0, 1);
    struct stat st;
    CHECK_EQ("fstat net file", RAW(fstat(netfd, &st)), 0);
    std::string text = link_of("/proc/self/ns/net");
    CHECK_EQ("link text names the inode", text == "net:[" + std::to_string(st.st_ino) + "]", 1);
    CHECK_EQ("net file is a regular file", S_ISREG(st.st_mode), 1);
    CHECK_EQ("NS_GET_NSTYPE net", RAW(ioctl(netfd, ns_get_nstype)), CLONE_NEWNET);
    CHECK_EQ("NS_GET_NSTYPE mnt", RAW(ioctl(mntfd, ns_get_nstype)), CLONE_NEWNS);
    CHECK_EQ("NS_GET_NSTYPE elsewhere", RAW(ioctl(0, ns_get_nstype)), -ENOTTY);
    // Listing tools ask for the owner and the parent: the owner is the
    // initial user name space, out of reach; net and mnt have no parent
    // and no owner id.
    CHECK_EQ("NS_GET_USERNS", RAW(ioctl(netfd, ns_get_userns)), -EPERM);
    CHECK_EQ("NS_GET_PARENT", RAW(ioctl(mntfd, ns_get_parent)), -EINVAL);
    CHECK_EQ("NS_GET_OWNER_UID", RAW(ioctl(netfd, ns_get_owner_uid)), -EINVAL);
    CHECK_EQ("ns directory lists two", RAW(access("/proc/self/ns/uts", F_OK)), -ENOENT);

    // setns checks the kind.
    CHECK_EQ("setns net as mnt", RAW(setns(netfd, CLONE_NEWNS)), -EINVAL);
    CHECK_EQ("setns mnt as net", RAW(setns(mntfd, CLONE_NEWNET)), -EINVAL);
    CHECK_EQ("setns net, own", RAW(setns(netfd, CLONE_NEWNET)), 0);
    CHECK_EQ("setns any kind", RAW(setns(netfd, 0)), 0);
    // A process descriptor names the kinds to join, at least one of the
    // two built.
    int pidfd = (int)syscall(NR_pidfd_open, getpid(), 0);
    CHECK_EQ("setns own pidfd, net", RAW(setns(pidfd, CLONE_NEWNET)), 0);
    CHECK_EQ("setns pidfd, no kind", RAW(setns(pidfd, 0)), -EINVAL);
    CHECK_EQ("setns pidfd, a kind not built", RAW(setns(pidfd, CLONE_NEWUTS)), -EINVAL);
    CHECK_EQ("setns pidfd, net and uts", RAW(setns(pidfd, CLONE_NEWNET | CLONE_NEWUTS)), -EINVAL);
    close(pidfd);
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    pidfd = (int)syscall(NR_pidfd_open, gone, 0);
    waitpid(gone, nullptr, 0);
    CHECK_EQ("setns pidfd of a reaped process", RAW(setns(pidfd, CLONE_NEWNET)), -ESRCH);
    close(pidfd);
    CHECK_EQ("clone NEWNS with FS", RAW(syscall(NR_clone, CLONE_NEWNS | CLONE_FS | SIGCHLD, 0, 0, 0, 0)), -EINVAL);

    // Rights: an unprivileged caller makes and joins nothing.
    CHECK_EQ("unprivileged", in_child([&] {
                 if (setuid(65534))
                     return 1;
                 if (RAW(unshare(CLONE_NEWNS)) != -EPERM || RAW(setns(mntfd, CLONE_NEWNS)) != -EPERM ||
                     RAW(setns(netfd, CLONE_NEWNET)) != -EPERM)
                     return 2;
                 return 0;
             }),
             0);

    // A copy changes apart from the original, and a mount name space's
    // file bound in the older name space keeps the copy alive.
    mkdir("/tmp/nsfs-a", 0755);
    int keep = open("/tmp/nsfs-keep", O_CREAT | O_RDONLY, 0600);
    close(keep);
    std::string own_mnt = link_of("/proc/self/ns/mnt");
    int pipefd[2];
    if (pipe(pipefd))
        return 1;
    pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        int r = 0;
        if (RAW(unshare(CLONE_NEWNS)) != 0)
            r = 1;
        else if (link_of("/proc/self/ns/mnt") == own_mnt)
            r = 2;
        else if (RAW(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) != 0)
            r = 3;
        else if (RAW(mount("none", "/tmp/nsfs-a", "tmpfs", 0, nullptr)) != 0)
            r = 4;
        else if (RAW(mount("/proc/self/ns/mnt", "/tmp/nsfs-keep", nullptr, MS_BIND, nullptr)) != -EINVAL)
            r = 5; // its own file, in itself: refused
        char c = (char)('0' + r);
        (void)!write(pipefd[1], &c, 1);
        pause();
        _exit(0);
    }
    close(pipefd[1]);
    char c = 0;
    (void)!read(pipefd[0], &c, 1);
    CHECK_EQ("child set up", c - '0', 0);
    CHECK_EQ("copy's mount not here", mounted("/tmp/nsfs-a"), 0);
    std::string child_ns = "/proc/" + std::to_string(child) + "/ns/mnt";
    CHECK_EQ("bind the child's file here",
             RAW(mount(child_ns.c_str(), "/tmp/nsfs-keep", nullptr, MS_BIND, nullptr)), 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    // setns on a process descriptor: a child in a name space of each kind
    // of its own, with a mount there.
    mkdir("/tmp/nsfs-p", 0755);
    int ready[2];
    if (pipe(ready))
        return 1;
    pid_t other = fork();
    if (other == 0) {
        close(ready[0]);
        char r = '0';
        if (RAW(unshare(CLONE_NEWNS | CLONE_NEWNET)) != 0)
            r = '1';
        else if (RAW(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) != 0 ||
                 RAW(mount("none", "/tmp/nsfs-p", "tmpfs", 0, nullptr)) != 0)
            r = '2';
        (void)!write(ready[1], &r, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    c = 0;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    CHECK_EQ("pidfd target set up", c - '0', 0);
    std::string other_dir = "/proc/" + std::to_string(other) + "/ns/";
    std::string other_net = link_of((other_dir + "net").c_str()), other_mnt = link_of((other_dir + "mnt").c_str());
    int other_fd = (int)syscall(NR_pidfd_open, other, 0);
    CHECK_EQ("pidfd_open target", other_fd >= 0, 1);
    CHECK_EQ("setns pidfd, both kinds", in_child([&] {
                 if (RAW(setns(other_fd, CLONE_NEWNET | CLONE_NEWNS)) != 0)
                     return 1;
                 if (link_of("/proc/self/ns/net") != other_net || link_of("/proc/self/ns/mnt") != other_mnt)
                     return 2;
                 return mounted("/tmp/nsfs-p") ? 0 : 3;
             }),
             0);
    CHECK_EQ("setns pidfd, net alone", in_child([&] {
                 if (RAW(setns(other_fd, CLONE_NEWNET)) != 0)
                     return 1;
                 return link_of("/proc/self/ns/net") == other_net && link_of("/proc/self/ns/mnt") == own_mnt ? 0 : 2;
             }),
             0);
    CHECK_EQ("setns pidfd, unprivileged", in_child([&] {
                 if (setuid(65534))
                     return 1;
                 return RAW(setns(other_fd, CLONE_NEWNET)) == -EPERM ? 0 : 2;
             }),
             0);

    // A caller with another thread may not change its mount name space
    // (its network one it may).
    pthread_t th;
    pthread_create(&th, nullptr, idle, nullptr);
    int kept = open("/tmp/nsfs-keep", O_RDONLY);
    CHECK_EQ("open the bound file", kept >= 0, 1);
    CHECK_EQ("setns mnt, two threads", RAW(setns(kept, CLONE_NEWNS)), -EINVAL);
    CHECK_EQ("setns net, two threads", RAW(setns(netfd, CLONE_NEWNET)), 0);
    // Both kinds or neither: the mount name space refuses, the network
    // one stays.
    std::string net_before = link_of("/proc/self/ns/net");
    CHECK_EQ("setns pidfd both, two threads", RAW(setns(other_fd, CLONE_NEWNET | CLONE_NEWNS)), -EINVAL);
    CHECK_EQ("network name space kept", link_of("/proc/self/ns/net") == net_before, 1);
    close(other_fd);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);

    // A child joins the kept name space: the copy's mount is there.
    CHECK_EQ("join the kept name space", in_child([&] {
                 if (RAW(setns(kept, CLONE_NEWNS)) != 0)
                     return 1;
                 if (!mounted("/tmp/nsfs-a"))
                     return 2;
                 char cwd[64] = {};
                 if (!getcwd(cwd, sizeof cwd) || std::string(cwd) != "/")
                     return 3;
                 return 0;
             }),
             0);
    close(kept);
    CHECK_EQ("drop the kept name space", RAW(umount2("/tmp/nsfs-keep", MNT_DETACH)), 0);

    // clone with CLONE_NEWNS gives the child a copy too.
    CHECK_EQ("clone NEWNS", in_child([&] {
                 pid_t p = (pid_t)syscall(NR_clone, CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0);
                 if (p == 0)
                     _exit(link_of("/proc/self/ns/mnt") != own_mnt && !mounted("/tmp/nsfs-a") ? 0 : 1);
                 int status = 0;
                 waitpid(p, &status, 0);
                 return WIFEXITED(status) ? WEXITSTATUS(status) : 9;
             }),
             0);
    CHECK_EQ("move_mount beneath and set group", in_child(move_mount_checks), 0);
    return check::finish();
}
