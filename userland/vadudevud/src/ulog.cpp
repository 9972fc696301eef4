// Logging front end. Nothing is opened until the first message, so a daemon
// can call ulog_open before it knows whether it runs under PID 1's preinit.
#include <vadudevud/ulog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const char *ulog_kmsg_path = "/dev/kmsg";

namespace {

int channels = -1;
int facility = -1;
const char *ident = nullptr;
int threshold = LOG_DEBUG;
bool opened = false;
char ident_buf[64];

bool preinit() {
    const char *p = getenv("PREINIT");
    return p && !strcmp(p, "1");
}

// The process name from the "Name:" line of our status file.
const char *ident_from_proc()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return nullptr;
    const char *res = nullptr;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, "Name:", 5) != 0)
            continue;
        char *save = nullptr;
        strtok_r(line, "\t\n", &save);
        char *name = strtok_r(nullptr, "\t\n", &save);
        if (name) {
            snprintf(ident_buf, sizeof(ident_buf), "%s", name);
            res = ident_buf;
        }
        break;
    }
    fclose(f);
    return res;
}

void open_once()
{
    if (opened)
        return;
    if (channels < 0) {
        if (preinit())
            channels = ULOG_KMSG;
        else if (isatty(STDOUT_FILENO))
            channels = ULOG_STDIO;
        else
            channels = ULOG_SYSLOG;
    }
    if (facility < 0) {
        if (preinit() || !isatty(STDOUT_FILENO))
            facility = LOG_DAEMON;
        else
            facility = LOG_USER;
    }
    if (!ident && channels != ULOG_STDIO)
        ident = ident_from_proc();
    if (channels & ULOG_SYSLOG)
        openlog(ident, 0, facility);
    opened = true;
}

// One write per record: the kernel log device takes each write as a line.
void to_kmsg(int priority, const char *msg)
{
    int fd = open(ulog_kmsg_path, O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    char *line = nullptr;
    int len = ident ? asprintf(&line, "<%u>%s: %s", unsigned(LOG_PRI(priority)), ident, msg)
                    : asprintf(&line, "<%u>%s", unsigned(LOG_PRI(priority)), msg);
    if (len >= 0) {
        ssize_t w;
        do
            w = write(fd, line, size_t(len));
        while (w < 0 && errno == EINTR);
        free(line);
    }
    close(fd);
}

} // namespace

void ulog_open(int ch, int fac, const char *id)
{
    ulog_close();
    channels = ch;
    facility = fac;
    ident = id;
}

void ulog_close(void)
{
    if (!opened)
        return;
    if (channels & ULOG_SYSLOG)
        closelog();
    opened = false;
}

void ulog_threshold(int t)
{
    threshold = t;
}

void ulog(int priority, const char *fmt, ...)
{
    if (LOG_PRI(priority) > threshold)
        return;
    open_once();

    va_list ap;
    va_start(ap, fmt);
    char *msg = nullptr;
    int len = vasprintf(&msg, fmt, ap);
    va_end(ap);
    if (len < 0)
        return;

    if (channels & ULOG_KMSG)
        to_kmsg(priority, msg);
    if (channels & ULOG_STDIO) {
        if (ident)
            fprintf(stderr, "%s: ", ident);
        fputs(msg, stderr);
    }
    if (channels & ULOG_SYSLOG)
        syslog(priority, "%s", msg);
    free(msg);
}
