// Kernel messages: one record per call in the log buffer, with a level from
// the prefix (the byte 0x01 and a digit) or the default message level.
#pragma once

#include <stdarg.h>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

extern "C" {
int _printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args);
}

#define printk(...) _printk(__VA_ARGS__)

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) do { } while (0)

// The log store and its levels.
struct dev_printk_info {
    char subsystem[16];
    char device[48];
};

extern "C" {
int vprintk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
                 va_list args);
int printk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// console_printk[0] console level, [1] default message level, [2] minimum
// console level, [3] default console level.
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])
#define CONSOLE_LOGLEVEL_QUIET 4
#define CONSOLE_LOGLEVEL_DEBUG 10
#define LOGLEVEL_DEFAULT (-1)
#define LOGLEVEL_DEBUG 7

// Rate limits: at most `burst` reports per `interval` ticks.
struct ratelimit_state {
    int interval;
    int burst;
    int printed;
    int missed;
    unsigned long begin;
};
#define DEFAULT_RATELIMIT_INTERVAL 500
#define DEFAULT_RATELIMIT_BURST 10
#define RATELIMIT_STATE_INIT(interval_init, burst_init) {interval_init, burst_init, 0, 0, 0}
// True when the caller may print; counts the suppressed ones.
int ___ratelimit(ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
int __printk_ratelimit(const char *func);
#define printk_ratelimit() __printk_ratelimit(__func__)
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);
extern ratelimit_state printk_ratelimit_state;
}
