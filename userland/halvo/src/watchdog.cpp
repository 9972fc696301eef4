// The hardware watchdog: taken over from WDTFD or opened, set to 30 s and
// pinged with "X" every 5000 ms from the event loop.
#include "halvo.h"

#include <kavro/watchdog.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

const char *watchdog_path = "/dev/watchdog";

namespace {

int wdt_fd = -1;
int wdt_timeout = 30;
uloop_timeout wdt_timer;

void ping_cb(uloop_timeout *t)
{
    watchdog_ping();
    uloop_timeout_set(t, 5000);
}

} // namespace

int watchdog_fd(void)
{
    return wdt_fd;
}

void watchdog_ping(void)
{
    if (wdt_fd < 0)
        return;
    DEBUG(4, "Ping\n");
    if (write(wdt_fd, "X", 1) < 0)
        ULOG_ERR("WDT failed to write: %m\n");
}

void watchdog_set_cloexec(bool cloexec)
{
    if (wdt_fd < 0)
        return;
    int flags = fcntl(wdt_fd, F_GETFD);
    if (flags < 0)
        return;
    fcntl(wdt_fd, F_SETFD, cloexec ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

void watchdog_init(void)
{
    // A descriptor already held is kept.
    if (wdt_fd >= 0)
        return;
    const char *env = getenv("WDTFD");
    if (env) {
        long fd;
        DEBUG(2, "Watchdog handover: fd=%s\n", env);
        // Only a number that names an open descriptor is taken.
        if (parse_int(env, fd) && fd >= 0 && fd < 65536 && fcntl(int(fd), F_GETFD) >= 0)
            wdt_fd = int(fd);
        unsetenv("WDTFD");
    } else {
        wdt_fd = open(watchdog_path, O_WRONLY);
    }
    if (wdt_fd < 0)
        return;
    watchdog_set_cloexec(true);
    ULOG_INFO("- watchdog -\n");
    int timeout = wdt_timeout;
    ioctl(wdt_fd, WDIOC_SETTIMEOUT, &timeout);
    wdt_timer.cb = ping_cb;
    ping_cb(&wdt_timer);
    DEBUG(4, "Opened watchdog with timeout %ds\n", timeout);

    watchdog_info info{};
    if (ioctl(wdt_fd, WDIOC_GETSUPPORT, &info)) {
        DEBUG(2, "Watchdog GETSUPPORT failed\n");
        return;
    }
    if (!(info.options & WDIOF_CARDRESET)) {
        DEBUG(2, "Watchdog does not have CARDRESET support\n");
        return;
    }
    int status = 0;
    if (ioctl(wdt_fd, WDIOC_GETBOOTSTATUS, &status))
        DEBUG(2, "Watchdog GETBOOTSTATUS failed\n");
    else if (status & WDIOF_CARDRESET)
        ULOG_INFO("Watchdog has previously reset the system\n");
    else
        DEBUG(2, "Watchdog did not previously reset the system\n");
}
