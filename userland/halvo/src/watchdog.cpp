// The hardware watchdog: taken over from WDTFD or opened, set to its timeout
// (30 s) and pinged with "X" every frequency seconds (5) from the event loop.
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
int wdt_frequency = 5;
bool wdt_magicclose = false;
uloop_timeout wdt_timer;

void ping_cb(uloop_timeout *t)
{
    watchdog_ping();
    uloop_timeout_set(t, wdt_frequency * 1000);
}

// Sets the driver's timeout and starts the pings.
void watchdog_arm()
{
    int timeout = wdt_timeout;
    ioctl(wdt_fd, WDIOC_SETTIMEOUT, &timeout);
    wdt_timer.cb = ping_cb;
    ping_cb(&wdt_timer);
    DEBUG(4, "Opened watchdog with timeout %ds\n", timeout);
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
    watchdog_arm();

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

void watchdog_set(const int *frequency, const int *timeout, const bool *magicclose,
                  const bool *stop)
{
    if (frequency) {
        int f = *frequency;
        if (timeout && *timeout / 2 < f)
            f = *timeout / 2;
        if (f > 0) {
            wdt_frequency = f;
            DEBUG(4, "Set watchdog frequency: %ds\n", f);
            if (wdt_timer.pending)
                uloop_timeout_set(&wdt_timer, f * 1000);
        }
    }
    if (timeout) {
        int t = *timeout;
        if (t <= wdt_frequency)
            t = 2 * wdt_frequency;
        wdt_timeout = t;
        DEBUG(4, "Set watchdog timeout: %ds\n", t);
        if (wdt_fd >= 0)
            ioctl(wdt_fd, WDIOC_SETTIMEOUT, &t);
    }
    if (magicclose)
        wdt_magicclose = *magicclose;
    if (stop && *stop) {
        uloop_timeout_cancel(&wdt_timer);
        if (wdt_fd >= 0) {
            if (wdt_magicclose && write(wdt_fd, "V", 1) < 0)
                ULOG_ERR("WDT failed to write release: %m\n");
            if (close(wdt_fd))
                ULOG_ERR("WDT failed to close watchdog: %m\n");
            wdt_fd = -1;
        }
    } else if (stop && wdt_fd < 0) {
        wdt_fd = open(watchdog_path, O_WRONLY | O_CLOEXEC);
        if (wdt_fd >= 0)
            watchdog_arm();
    }
}

const char *watchdog_status(void)
{
    if (wdt_fd < 0)
        return "offline";
    return wdt_timer.pending ? "running" : "stopped";
}

int watchdog_timeout(void)
{
    return wdt_timeout;
}

int watchdog_frequency(void)
{
    return wdt_frequency;
}

bool watchdog_magicclose(void)
{
    return wdt_magicclose;
}
