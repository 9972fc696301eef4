// Helpers of the early boot: the container test, the kernel command line,
// the standard descriptors and device nodes from /sys/dev.
#include "halvo.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Small helpers for the stage before services exist, built on plain system calls and reporting
// trouble through the log. The debug level here is what the DEBUG macro tests, and the command
// line path is a variable so that another file can be read instead. Two helpers depend on the
// working directory: mkdev creates nodes wherever the caller stands, and set_stdio moves to /dev
// and leaves the process in /.
int debug;
const char *halvo_cmdline_path = "/proc/cmdline";

bool halvo_in_container(void)
{
    return !access("/.dockerenv", F_OK) || !access("/pantavisor", F_OK) || getenv("container");
}

// The child inherits the parent's handlers until it execs. Blocking everything around fork keeps a
// signal from running one of them in the child, where init's handler, for instance, would reboot
// the machine.
pid_t halvo_fork(void)
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        // The defaults must be in place before the mask is opened, since pending signals are
        // delivered at that moment.
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        return 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

bool parse_int(const char *s, long &out)
{
    // strtol alone would accept leading blanks and a plus sign, so " 5" and "+5" are refused here;
    // "-5" passes. The later test rejects "12x" and overflow, and out is written only on success.
    if (!s || !(isdigit((unsigned char)s[0]) || (s[0] == '-' && isdigit((unsigned char)s[1]))))
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno || *end)
        return false;
    out = v;
    return true;
}

bool cmdline_get(const char *name, size_t maxlen, std::string &value)
{
    int fd = open(halvo_cmdline_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // At most 2048 bytes of the command line are searched.
    char buf[2049];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    size_t nlen = strlen(name);
    char *save = nullptr;
    for (char *w = strtok_r(buf, " \t\n", &save); w; w = strtok_r(nullptr, " \t\n", &save)) {
        char *eq = strchr(w, '=');
        // Comparing the length first makes the match exact: the name "debug" does not match the
        // word "init_debug=3". The first matching word wins.
        if (!eq || size_t(eq - w) != nlen || strncmp(w, name, nlen))
            continue;
        value.assign(eq + 1, strnlen(eq + 1, maxlen));
        return true;
    }
    return false;
}

int patch_stdio(const char *path)
{
    static const char *names[] = {"stdin", "stdout", "stderr"};
    int rv = 0;
    std::string full = path[0] == '/' ? path : std::string("/dev/") + path;
    for (int fd = 0; fd <= 2; fd++) {
        int flags = fd == 0 ? O_RDONLY : O_WRONLY;
        int f = open(full.c_str(), flags);
        // Falling back to /dev/null counts as success; -1 is returned only if that fails too.
        if (f < 0 && full != "/dev/null")
            f = open("/dev/null", flags);
        // open returns the lowest free number, so when the target descriptor was closed, f may
        // already be it and needs no dup2. For the same reason only numbers above 2 are closed.
        if (f < 0 || (f != fd && dup2(f, fd) < 0)) {
            ULOG_ERR("Failed to redirect %s to %s: %m\n", names[fd], path);
            rv = -1;
        }
        if (f > 2)
            close(f);
    }
    return rv;
}

void set_stdio(const char *name)
{
    if (chdir("/dev")) {
        ULOG_ERR("failed to change dir to /dev: %m\n");
        return;
    }
    bool ok = freopen(name, "r", stdin) && freopen(name, "w", stdout) &&
              freopen(name, "w", stderr);
    if (!ok)
        ULOG_ERR("failed to set stdio: %m\n");
    if (chdir("/"))
        ULOG_ERR("failed to change dir to /: %m\n");
    // The three streams were opened separately, so the flag affects stderr alone.
    if (ok)
        fcntl(STDERR_FILENO, F_SETFL, fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
}

void mkdev(const char *dir, bool block, mode_t mode)
{
    DIR *d = opendir(dir);
    if (!d)
        return;
    mode_t old = umask(0);
    while (dirent *e = readdir(d)) {
        unsigned maj, min;
        char tail;
        // The trailing %c catches extra text: "8:0" converts two fields and passes, "8:0x"
        // converts three and is skipped.
        if (sscanf(e->d_name, "%u:%u%c", &maj, &min, &tail) != 2)
            continue;
        std::string entry = std::string(dir) + "/" + e->d_name;
        struct stat st;
        if (lstat(entry.c_str(), &st) || !S_ISLNK(st.st_mode))
            continue;
        char target[PATH_MAX];
        ssize_t n = readlink(entry.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        // Every target path matches the only pattern "**".
        if (fnmatch("**", target, 0))
            continue;
        // The node is named after the last part of the link's target, so a link 1:3 to
        // ../../devices/virtual/mem/null creates "null".
        const char *node = strrchr(target, '/');
        node = node ? node + 1 : target;
        if (!*node || !strcmp(node, ".") || !strcmp(node, ".."))
            continue;
        DEBUG(4, "Creating %s device %s(%d,%d)\n", block ? "block" : "character", node, int(maj),
              int(min));
        mknod(node, mode | (block ? S_IFBLK : S_IFCHR), makedev(maj, min));
    }
    umask(old);
    closedir(d);
}
