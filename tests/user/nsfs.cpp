// Name-space files and mount name spaces from processes: the files of
// /proc/self/ns open read-only, stat gives the inode number their link
// names, NS_GET_NSTYPE their kind; setns checks the kind, the rights and
// (for mount name spaces) that the caller shares its root with no other
// thread; unshare and clone with CLONE_NEWNS give a copy of the mounts
// that changes apart from the original; a bound mount name-space file
// keeps the name space after its last task, but only in an older name
// space. Run as root with a writable /tmp.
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

constexpr unsigned long ns_get_nstype = 0xb703;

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
    CHECK_EQ("ns directory lists two", RAW(access("/proc/self/ns/uts", F_OK)), -ENOENT);

    // setns checks the kind.
    CHECK_EQ("setns net as mnt", RAW(setns(netfd, CLONE_NEWNS)), -EINVAL);
    CHECK_EQ("setns mnt as net", RAW(setns(mntfd, CLONE_NEWNET)), -EINVAL);
    CHECK_EQ("setns net, own", RAW(setns(netfd, CLONE_NEWNET)), 0);
    CHECK_EQ("setns any kind", RAW(setns(netfd, 0)), 0);
    int pidfd = (int)syscall(NR_pidfd_open, getpid(), 0);
    CHECK_EQ("setns pidfd", RAW(setns(pidfd, CLONE_NEWNET)), -EINVAL);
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

    // A caller with another thread may not change its mount name space
    // (its network one it may).
    pthread_t th;
    pthread_create(&th, nullptr, idle, nullptr);
    int kept = open("/tmp/nsfs-keep", O_RDONLY);
    CHECK_EQ("open the bound file", kept >= 0, 1);
    CHECK_EQ("setns mnt, two threads", RAW(setns(kept, CLONE_NEWNS)), -EINVAL);
    CHECK_EQ("setns net, two threads", RAW(setns(netfd, CLONE_NEWNET)), 0);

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
    return check::finish();
}
