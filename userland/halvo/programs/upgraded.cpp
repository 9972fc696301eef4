// /sbin/upgraded: process 1 for the last phase of an upgrade. It keeps the
// watchdog fed while /lib/upgrade/stage2 writes the image, then restarts
// the machine whatever came of it.
#include "../src/halvo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

uloop_process stage2;

void stage2_exited(uloop_process *p, int status)
{
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code)
        fprintf(stderr, "sysupgrade aborted with return code: %d\n", code);
    uloop_end();
}

} // namespace

int main(int argc, char **argv)
{
    if (getpid() != 1) {
        fprintf(stderr, "this tool needs to run as pid 1\n");
        return 1;
    }
    int dir = open("/", O_DIRECTORY);
    if (dir < 0) {
        fprintf(stderr, "unable to open prefix directory: %s\n", strerror(errno));
        return 1;
    }
    if (chroot(".")) {
        fprintf(stderr, "failed to chroot: %s\n", strerror(errno));
        return 1;
    }
    if (fchdir(dir)) {
        fprintf(stderr, "failed to chdir to prefix directory: %s\n", strerror(errno));
        return 1;
    }
    close(dir);
    if (argc != 3) {
        fprintf(stderr, "sysupgrade stage 2 failed, invalid command line\n");
        return 1;
    }

    ulog_open(ULOG_KMSG, LOG_DAEMON, "upgraded");
    ulog_threshold(LOG_DEBUG);
    // The watchdog's messages all come at notice level here.
    debug = 4;
    uloop_init();
    watchdog_init();

    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "Failed to fork sysupgrade\n");
    } else if (pid == 0) {
        execl("/lib/upgrade/stage2", "/lib/upgrade/stage2", argv[1], argv[2], (char *)nullptr);
        fprintf(stderr, "Failed to exec sysupgrade\n");
        _exit(EXIT_FAILURE);
    } else {
        stage2.pid = pid;
        stage2.cb = stage2_exited;
        uloop_process_add(&stage2);
        uloop_run();
    }
    uloop_done();
    sync();
    reboot(RB_AUTOBOOT);
    return 0;
}
