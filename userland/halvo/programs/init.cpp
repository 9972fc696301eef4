// /sbin/init: the first program of the real root. Kernel file systems, /dev,
// the console and /tmp; the watchdog; boot modules; preinit with the early
// hotplug daemon; then the process manager or the upgrade daemon.
#include "../src/halvo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Brings the system up in a fixed order and ends by replacing itself through exec. The two process
// records here tie the middle phase together: main starts the hotplug daemon and the preinit
// script, then runs the event loop until preinit_exited kills the daemon and ends the loop.
// handover then picks the next program: a complete /tmp/sysupgrade leads to the upgrade daemon,
// anything else to /sbin/halvo. The watchdog descriptor and the debug level travel to the next
// program in environment variables.
uloop_process plugd_proc, preinit_proc;

// Never returns to the interrupted code: if the reboot call fails, the process sleeps on, because
// the kernel panics when process 1 exits.
[[noreturn]] void signal_reboot(int sig)
{
    fputs("reboot\n", stderr);
    fflush(stderr);
    sync();
    sleep(2);
    reboot(RB_AUTOBOOT);
    for (;;)
        sleep(1);
}

// /sys has to be mounted before /dev is filled, since mkdev reads its links. Mount results are
// ignored, so a kernel without efivarfs, for example, still boots.
void early_mounts()
{
    const unsigned long kflags = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME;
    mount("proc", "/proc", "proc", kflags, nullptr);
    mount("sysfs", "/sys", "sysfs", kflags, nullptr);
    mount("efivars", "/sys/firmware/efi/efivars", "efivarfs", kflags, nullptr);
    mount("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RELATIME,
          "nsdelegate");
    // MS_NODEV is left out here and for devpts, unlike the mounts above: device nodes on these two
    // must be usable.
    mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC | MS_NOATIME, "mode=0755,size=512K");
    // The target does not exist yet; early_tmp creates it once /tmp is mounted.
    symlink("/tmp/shm", "/dev/shm");
    mkdir("/dev/pts", 0755);
    mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC | MS_NOATIME, nullptr);

    // mkdev creates its nodes in the working directory, so this must be /dev while it runs.
    if (!chdir("/dev")) {
        mkdev("/sys/dev/block", true, 0600);
        mkdev("/sys/dev/char", false, 0600);
        if (chdir("/")) {
        }
    }
    // Later redirections fall back to /dev/null, so it is made by hand when the scan of /sys
    // produced none.
    if (access("/dev/null", F_OK))
        mknod("/dev/null", 0666 | S_IFCHR, makedev(1, 3));
}

void early_console()
{
    struct stat st;
    if (stat("/dev/console", &st)) {
        ULOG_ERR("Failed to stat %s: %m\n", "/dev/console");
        return;
    }
    if (patch_stdio("/dev/console")) {
        ULOG_ERR("Failed to setup i/o redirection\n");
        return;
    }
    // A console that stops taking output must not block init when it writes an error.
    fcntl(STDERR_FILENO, F_SETFL, fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
}

void early_tmp()
{
    mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOATIME, "mode=01777");
    mkdir("/tmp/shm", 01777);
    mkdir("/tmp/run", 0755);
    mkdir("/tmp/lock", 0755);
    mkdir("/tmp/state", 0755);
}

// Takes the level from init_debug= on the kernel command line; for example init_debug=3 sets debug
// to 3. Without the word, or when the number is out of range, the level is unchanged.
void cmdline_debug()
{
    std::string value;
    if (!cmdline_get("init_debug", 19, value))
        return;
    errno = 0;
    long level = strtol(value.c_str(), nullptr, 10);
    if (errno != ERANGE)
        debug = int(level);
}

void load_modules()
{
    pid_t pid = halvo_fork();
    if (pid < 0) {
        ULOG_ERR("Failed to start dozozirera instance: %m\n");
        return;
    }
    if (pid == 0) {
        // The loader's output is shown only from debug level 3 up.
        if (debug < 3)
            patch_stdio("/dev/null");
        execl("/sbin/dozozirera", "/sbin/dozozirera", "/etc/modules-boot.d/", (char *)nullptr);
        ULOG_ERR("Failed to start dozozirera: %m\n");
        _exit(EXIT_FAILURE);
    }
    // Waits at most 1200 rounds of 10 ms, about 12 seconds, then lets the boot go on. The event
    // loop is not running yet, so the watchdog has to be pinged by hand in each round.
    for (int i = 0; i < 1200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) > 0)
            break;
        usleep(10 * 1000);
        watchdog_ping();
    }
}

// Both format strings take one %s, the error text. The parent gets the pid, or -1 when the fork
// failed; a failed exec shows up only as the child's exit with EXIT_FAILURE.
pid_t start_child(const char *const argv[], const char *child_fail, const char *fork_fail)
{
    pid_t pid = halvo_fork();
    if (pid < 0) {
        ULOG_ERR(fork_fail, strerror(errno));
        return -1;
    }
    if (pid == 0) {
        execvp(argv[0], const_cast<char **>(argv));
        ULOG_ERR(child_fail, strerror(errno));
        _exit(EXIT_FAILURE);
    }
    return pid;
}

void plugd_exited(uloop_process *p, int ret)
{
    p->pid = 0;
}

// The upgrade file: three NUL-terminated strings. False when incomplete.
bool read_sysupgrade(std::string out[3])
{
    FILE *f = fopen("/tmp/sysupgrade", "r");
    if (!f)
        return false;
    int n = 0;
    std::string cur;
    int c;
    // A string counts only once its NUL is read: "a\0b\0c\0" yields three, while "a\0b\0c" stops
    // at two and is reported as incomplete.
    while (n < 3 && (c = getc(f)) != EOF) {
        if (c == '\0') {
            out[n++] = cur;
            cur.clear();
        } else {
            cur += char(c);
        }
    }
    fclose(f);
    return n == 3;
}

[[noreturn]] void idle_forever()
{
    for (;;)
        sleep(1);
}

// Runs as the loop's callback, and is also called directly by main when preinit never started, so
// the clean-up is the same on both paths. The early hotplug daemon is killed because its work ends
// with preinit.
void preinit_exited(uloop_process *p, int ret)
{
    if (plugd_proc.pending)
        kill(plugd_proc.pid, SIGKILL);
    unsetenv("PREINIT");
    unlink("/tmp/.preinit");
    uloop_end();
}

// Does not return to main: it execs, exits, or idles forever, so that process 1 stays alive when
// no program can be started.
void handover()
{
    if (chdir("/")) {
    }
    std::string up[3];
    if (read_sysupgrade(up)) {
        // The first string is the new root, so /sbin/upgraded is looked up inside it; the other
        // two become its arguments.
        if (chroot(up[0].c_str())) {
            fputs("Failed to chroot for upgraded exec.\n", stderr);
            idle_forever();
        }
        // The descriptor must stay open across exec, and WDTFD tells the new program its number,
        // so that it can take over the same watchdog.
        watchdog_set_cloexec(false);
        if (watchdog_fd() >= 0)
            setenv("WDTFD", std::to_string(watchdog_fd()).c_str(), 1);
        execl("/sbin/upgraded", "/sbin/upgraded", up[1].c_str(), up[2].c_str(), (char *)nullptr);
        fputs("Failed to exec upgraded.\n", stderr);
        unsetenv("WDTFD");
        watchdog_set_cloexec(true);
        if (chroot(".")) {
            fputs("Failed to reset chroot, exiting.\n", stderr);
            exit(EXIT_FAILURE);
        }
        idle_forever();
    }

    DEBUG(2, "Exec to real halvo now\n");
    if (watchdog_fd() >= 0) {
        watchdog_set_cloexec(false);
        setenv("WDTFD", std::to_string(watchdog_fd()).c_str(), 1);
    }
    FILE *f = fopen("/tmp/debug_level", "r");
    if (f) {
        int level;
        if (fscanf(f, "%d", &level) != 1)
            ULOG_ERR("failed to read debug level: %m\n");
        else if (level >= 1 && level <= 4)
            debug = level;
        fclose(f);
        unlink("/tmp/debug_level");
    }
    // Only the last decimal digit is passed on, so level 12 arrives as 2.
    if (debug > 0)
        setenv("DBGLVL", std::to_string(debug % 10).c_str(), 1);
    execl("/sbin/halvo", "/sbin/halvo", (char *)nullptr);
    ULOG_ERR("Failed to exec %s: %m\n", "/sbin/halvo");
    idle_forever();
}

} // namespace

int main(int argc, char **argv)
{
    ulog_open(ULOG_KMSG, LOG_DAEMON, "init");
    // Set before anything else is started, so a shutdown request reboots the machine even this
    // early.
    for (int sig : {SIGTERM, SIGUSR1, SIGUSR2, SIGPWR})
        signal(sig, signal_reboot);

    if (getpid() == 1) {
        // With the mask cleared, the modes given to mkdir and mknod apply exactly, such as 01777
        // for /tmp/shm.
        mode_t old = umask(0);
        if (!halvo_in_container())
            early_mounts();
        early_console();
        early_tmp();
        umask(old);
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        ULOG_INFO("Console is alive\n");
    }

    cmdline_debug();
    watchdog_init();
    load_modules();

    uloop_init();
    // Our own handlers stay: the loop only takes signals left at default.
    for (int sig : {SIGTERM, SIGUSR1, SIGUSR2, SIGPWR})
        signal(sig, signal_reboot);
    ULOG_INFO("- preinit -\n");
    static const char *const plugd_argv[] = {"/sbin/halvo", "-h", "/etc/hotplug-preinit.json",
                                             nullptr};
    static const char *const preinit_argv[] = {"/bin/sh", "/etc/preinit", nullptr};
    pid_t plugd = start_child(plugd_argv, "Failed to start plugd: %s\n",
                              "Failed to start new plugd instance: %s\n");
    // PREINIT is set after the hotplug daemon was forked, so only preinit inherits it. The
    // sentinel file likewise exists before preinit starts, and preinit_exited removes both.
    if (plugd > 0) {
        plugd_proc.pid = plugd;
        plugd_proc.cb = plugd_exited;
        uloop_process_add(&plugd_proc);
        setenv("PREINIT", "1", 1);
        int fd = creat("/tmp/.preinit", 0600);
        if (fd < 0)
            ULOG_ERR("Failed to create sentinel file: %m\n");
        else
            close(fd);
        pid_t preinit = start_child(preinit_argv, "Failed to start preinit: %s\n",
                                    "Failed to start new preinit instance: %s\n");
        if (preinit > 0) {
            preinit_proc.pid = preinit;
            preinit_proc.cb = preinit_exited;
            uloop_process_add(&preinit_proc);
            DEBUG(4, "Launched preinit instance, pid=%d\n", int(preinit));
        }
    }
    // A plugd or preinit that could not be started must not hang the boot
    // with the watchdog still fed: go on to the hand-over.
    if (preinit_proc.pending)
        uloop_run();
    else
        preinit_exited(&preinit_proc, -1);
    uloop_done();
    handover();
    return 1;
}
