// lock: shell scripts' file locks.
//   lock [-n] <file>   takes the lock (-n: fails at once when it is held);
//                      a background process holds it until it is released
//   lock -u <file>     releases it
//   lock -w <file>     waits until nobody holds it
//   lock [-n] -d <fd>  locks the file open as descriptor fd of the caller
//                      (the shell's: the lock lasts while it keeps it open)
// The holder's process id is the content of the file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

int usage(const char *prog)
{
    fprintf(stderr, "Usage: %s [-n|-u|-w] <filename> | [-n] -d <fd>\n", prog);
    return 1;
}

int do_wait(const char *file)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : 1;
    while (flock(fd, LOCK_EX) < 0 && errno == EINTR) {
    }
    close(fd);
    return 0;
}

int do_unlock(const char *file)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[32] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    char *end;
    long pid = strtol(buf, &end, 10);
    if (pid <= 1 || (*end && *end != '\n'))
        return 1;
    if (kill(pid_t(pid), SIGTERM) && errno != ESRCH)
        return 1;
    return 0;
}

int do_lock(const char *file, bool try_only)
{
    int fd = open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "Can't open %s: %s\n", file, strerror(errno));
        return 1;
    }
    int op = LOCK_EX | (try_only ? LOCK_NB : 0);
    while (flock(fd, op) < 0) {
        if (errno == EINTR)
            continue;
        if (try_only && errno == EWOULDBLOCK)
            return 1;
        fprintf(stderr, "Can't lock %s: %s\n", file, strerror(errno));
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "Can't fork: %s\n", strerror(errno));
        return 1;
    }
    if (pid > 0) {
        // The holder owns the lock now (the descriptor is shared); the
        // caller goes on once it has written its id.
        std::string text = std::to_string(pid) + "\n";
        if (ftruncate(fd, 0) || pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size())) {
            kill(pid, SIGTERM);
            return 1;
        }
        close(fd);
        return 0;
    }
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            close(null);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig;
    sigwait(&set, &sig);
    flock(fd, LOCK_UN);
    _exit(0);
}

// The lock belongs to the open file the descriptor shares with the caller,
// so it stays taken after this program has ended.
int do_lock_fd(const char *fdtext, bool try_only)
{
    char *end;
    long fd = strtol(fdtext, &end, 10);
    if (*end || fd < 0 || fd > 65535 || fcntl(int(fd), F_GETFD) < 0) {
        fprintf(stderr, "Bad descriptor %s\n", fdtext);
        return 1;
    }
    while (flock(int(fd), LOCK_EX | (try_only ? LOCK_NB : 0)) < 0) {
        if (errno == EINTR)
            continue;
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "-d"))
        return do_lock_fd(argv[2], false);
    if (argc == 4 && !strcmp(argv[1], "-n") && !strcmp(argv[2], "-d"))
        return do_lock_fd(argv[3], true);
    if (argc == 2 && argv[1][0] != '-')
        return do_lock(argv[1], false);
    if (argc != 3)
        return usage(argv[0]);
    if (!strcmp(argv[1], "-n"))
        return do_lock(argv[2], true);
    if (!strcmp(argv[1], "-u"))
        return do_unlock(argv[2]);
    if (!strcmp(argv[1], "-w"))
        return do_wait(argv[2]);
    return usage(argv[0]);
}
