// Logging front end: to the kernel log device during early boot, to the
// system log for daemons, to standard error for interactive use.
#pragma once

#include <syslog.h>

enum {
    ULOG_KMSG = (1 << 0),
    ULOG_SYSLOG = (1 << 1),
    ULOG_STDIO = (1 << 2),
};

// channels and facility may be -1: chosen on the first message.
void ulog_open(int channels, int facility, const char *ident);
void ulog_close(void);
void ulog_threshold(int threshold);
void ulog(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The kernel log device; host tests point it at a plain file.
extern const char *ulog_kmsg_path;

#define ULOG_INFO(fmt, ...) ulog(LOG_INFO, fmt, ##__VA_ARGS__)
#define ULOG_NOTE(fmt, ...) ulog(LOG_NOTICE, fmt, ##__VA_ARGS__)
#define ULOG_WARN(fmt, ...) ulog(LOG_WARNING, fmt, ##__VA_ARGS__)
#define ULOG_ERR(fmt, ...) ulog(LOG_ERR, fmt, ##__VA_ARGS__)
