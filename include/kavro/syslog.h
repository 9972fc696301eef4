// The syslog call's actions and its entry for /proc/kmsg.
#pragma once

#include <kavro/uaccess.h>

#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_READ_CLEAR 4
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_ACTION_SIZE_BUFFER 10

#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

extern "C" {
// The right to an action: the proc file is checked at its open only.
int check_syslog_permissions(int type, int source);
// One action; `buf` is user memory.
int do_syslog(int type, char __user *buf, int len, int source);
// Forgets the reader positions and the saved console level (unit tests).
void syslog_reset_for_test();
}
