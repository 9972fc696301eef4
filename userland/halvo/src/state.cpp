// The state sequence of PID 1: early, bus, init, running, shutdown, halt;
// and the signals that request a shutdown.
#include "halvo.h"

#include <vadudevud/utils.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int state = STATE_NONE;
int reboot_event = RB_AUTOBOOT;

uloop_process coldplug_proc;
uloop_timeout coldplug_timer;

void coldplug_complete(uloop_timeout *t)
{
    DEBUG(4, "Coldplug complete\n");
    halvo_state_next();
}

// While the quiet time after cold-plug runs, every device event starts it
// again.
void coldplug_event()
{
    if (coldplug_timer.pending)
        uloop_timeout_set(&coldplug_timer, 500);
}

void coldplug_exited(uloop_process *p, int ret)
{
    DEBUG(4, "Finished udevtrigger\n");
    coldplug_timer.cb = coldplug_complete;
    uloop_timeout_set(&coldplug_timer, 500);
}

void halvo_coldplug()
{
    if (!halvo_in_container()) {
        mode_t old = umask(0);
        umount2("/dev/pts", MNT_DETACH);
        umount2("/dev", MNT_DETACH);
        mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC | MS_NOATIME, "mode=0755,size=512K");
        mkdir("/dev/pts", 0755);
        mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC | MS_NOATIME, nullptr);
        umask(old);
    }
    mode_t old = umask(0);
    symlink("/tmp/shm", "/dev/shm");
    umask(old);

    pid_t pid = halvo_fork();
    if (pid < 0) {
        ULOG_ERR("Failed to start new coldplug instance: %m\n");
        // Without cold-plug the boot goes on once the quiet time is over.
        coldplug_exited(&coldplug_proc, -1);
        return;
    }
    if (pid == 0) {
        execlp("udevtrigger", "udevtrigger", (char *)nullptr);
        ULOG_ERR("Failed to start coldplug: %m\n");
        _exit(EXIT_FAILURE);
    }
    coldplug_proc.pid = pid;
    coldplug_proc.cb = coldplug_exited;
    uloop_process_add(&coldplug_proc);
    DEBUG(4, "Launched coldplug instance, pid=%d\n", int(pid));
}

void register_qobi_service(bool as_user)
{
    blob_buf b{};
    blobmsg_buf_init(&b);
    void *instances = blobmsg_open_table(&b, "instances");
    void *inst = blobmsg_open_table(&b, "instance1");
    void *cmd = blobmsg_open_array(&b, "command");
    blobmsg_add_string(&b, nullptr, "/sbin/qobid");
    blobmsg_close_array(&b, cmd);
    void *respawn = blobmsg_open_array(&b, "respawn");
    blobmsg_add_string(&b, nullptr, "3600");
    blobmsg_add_string(&b, nullptr, "1");
    blobmsg_add_string(&b, nullptr, "0");
    blobmsg_close_array(&b, respawn);
    if (as_user) {
        blobmsg_add_string(&b, "user", "qobi");
        blobmsg_add_string(&b, "group", "qobi");
    }
    blobmsg_close_table(&b, inst);
    blobmsg_close_table(&b, instances);

    static const blobmsg_policy policy = {"instances", BLOBMSG_TYPE_TABLE};
    blob_attr *tb;
    blobmsg_parse(&policy, 1, &tb, blob_data(b.head), blob_len(b.head));
    if (tb)
        service_set("qobi", tb);
    blob_buf_free(&b);
}

void state_qobi()
{
    watchdog_init();
    set_stdio("console");
    passwd *pw = getpwnam("qobi");
    if (pw) {
        ULOG_INFO("- qobi -\n");
        if (pw->pw_dir && *pw->pw_dir) {
            std::string home = pw->pw_dir;
            mkdir_p(home.data(), 0755);
            if (chown(home.c_str(), pw->pw_uid, pw->pw_gid))
                ULOG_ERR("- qobi - failed to chown(%s)\n", home.c_str());
        }
    } else {
        ULOG_INFO("- qobi (running as root!) -\n");
    }
    halvo_connect_qobi();
    register_qobi_service(pw != nullptr);
}

// The terminal for the shutdown messages.
void shutdown_console()
{
    std::string tty;
    if (cmdline_get("console", 19, tty)) {
        size_t comma = tty.find(',');
        if (comma != std::string::npos)
            tty.resize(comma);
    } else {
        for (const char *name : {"tty0", "console"}) {
            int fd = open((std::string("/dev/") + name).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                tty = name;
                break;
            }
        }
    }
    if (!tty.empty())
        set_stdio(tty.c_str());
}

bool has_action(const char *name)
{
    for (init_action *a : inittab)
        if (!strcmp(init_action_name(a), name))
            return true;
    return false;
}

[[noreturn]] void state_halt()
{
    signal(SIGCHLD, SIG_IGN);
    ULOG_INFO("- SIGTERM processes -\n");
    kill(-1, SIGTERM);
    sync();
    sleep(1);
    ULOG_INFO("- SIGKILL processes -\n");
    kill(-1, SIGKILL);
    sync();
    sleep(1);
    if (reboot_event == int(RB_POWER_OFF))
        ULOG_INFO("- power down -\n");
    else
        ULOG_INFO("- reboot -\n");
    sleep(1);
    if (halvo_in_container()) {
        reboot(reboot_event);
        exit(EXIT_SUCCESS);
    }
    pid_t pid = fork();
    if (pid == 0) {
        reboot(reboot_event);
        _exit(EXIT_SUCCESS);
    }
    for (;;)
        sleep(1);
}

void state_enter()
{
    switch (state) {
    case STATE_EARLY:
        ULOG_INFO("- early -\n");
        watchdog_init();
        // Without the event socket PID 1 boots on: only the stand-alone
        // daemon ends on it.
        hotplug("/etc/hotplug.json");
        hotplug_set_event_hook(coldplug_event);
        halvo_coldplug();
        break;
    case STATE_QOBI:
        state_qobi();
        break;
    case STATE_INIT:
        ULOG_INFO("- init -\n");
        inittab_parse("/etc/inittab", inittab);
        inittab_run(inittab, "respawn");
        inittab_run(inittab, "askconsole");
        inittab_run(inittab, "askfirst");
        inittab_run(inittab, "sysinit");
        ulog_open(ULOG_SYSLOG, LOG_DAEMON, "halvo");
        break;
    case STATE_RUNNING:
        ULOG_INFO("- init complete -\n");
        inittab_run(inittab, "respawnlate");
        inittab_run(inittab, "askconsolelate");
        break;
    case STATE_SHUTDOWN:
        shutdown_console();
        ULOG_INFO("- shutdown -\n");
        inittab_run(inittab, "shutdown");
        sync();
        // Without a shutdown entry there are no scripts to wait for.
        if (!has_action("shutdown"))
            halvo_state_next();
        break;
    case STATE_HALT:
        state_halt();
    default:
        ULOG_ERR("Unhandled state %d\n", state);
        break;
    }
}

// Signals reach the event loop through a pipe.
int signal_pipe[2] = {-1, -1};
uloop_fd signal_fd;

void signal_forward(int sig)
{
    int saved = errno;
    unsigned char c = (unsigned char)sig;
    if (write(signal_pipe[1], &c, 1) < 0) {
    }
    errno = saved;
}

void signal_crash(int sig)
{
    ULOG_ERR("Rebooting as halvo has crashed\n");
    ULOG_ERR("reboot\n");
    fflush(stderr);
    sync();
    sleep(2);
    reboot(RB_AUTOBOOT);
    for (;;)
        sleep(1);
}

void signal_read(uloop_fd *u, unsigned int events)
{
    unsigned char c;
    while (read(u->fd, &c, 1) == 1) {
        int sig = c;
        switch (sig) {
        case SIGTERM:
        case SIGINT:
            DEBUG(1, "Triggering %s\n", "reboot");
            halvo_shutdown(RB_AUTOBOOT);
            break;
        case SIGUSR1:
        case SIGUSR2:
        case SIGPWR:
            DEBUG(1, "Triggering %s\n", "poweroff");
            halvo_shutdown(RB_POWER_OFF);
            break;
        default:
            ULOG_ERR("Got unexpected signal %d\n", sig);
            break;
        }
    }
}

} // namespace

int halvo_state(void)
{
    return state;
}

void halvo_state_next(void)
{
    DEBUG(4, "Change state %d -> %d\n", state, state + 1);
    state++;
    state_enter();
}

void halvo_shutdown(int event)
{
    // Only PID 1 has states: a test run never ends every process.
    if (getpid() != 1 || state >= STATE_SHUTDOWN)
        return;
    DEBUG(2, "Shutting down system with event %x\n", event);
    reboot_event = event;
    state = STATE_SHUTDOWN;
    state_enter();
}

void halvo_signal(void)
{
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        signal_fd.fd = signal_pipe[0];
        signal_fd.cb = signal_read;
        uloop_fd_add(&signal_fd, ULOOP_READ);
    }
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = signal_forward;
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPWR, SIGHUP})
        sigaction(sig, &sa, nullptr);
    sa.sa_handler = signal_crash;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    // The three-finger key sends a signal instead of rebooting.
    reboot(RB_DISABLE_CAD);
}
