// Watchdog device interface: the ioctls on /dev/watchdog and their bits.
#pragma once

#include <stdint.h>

struct watchdog_info {
    uint32_t options;          // WDIOF_* capabilities
    uint32_t firmware_version;
    uint8_t identity[32];
};

// Request numbers: direction in bits 30-31 (1 write, 2 read), size in bits
// 16-29, type 'W' in bits 8-15, number in bits 0-7.
#define WDIOC_IOC(dir, nr, size) \
    ((unsigned long)(((dir) << 30) | ((size) << 16) | ('W' << 8) | (nr)))

#define WDIOC_GETSUPPORT WDIOC_IOC(2u, 0, sizeof(struct watchdog_info))
#define WDIOC_GETSTATUS WDIOC_IOC(2u, 1, sizeof(int))
#define WDIOC_GETBOOTSTATUS WDIOC_IOC(2u, 2, sizeof(int))
#define WDIOC_KEEPALIVE WDIOC_IOC(2u, 5, sizeof(int))
#define WDIOC_SETTIMEOUT WDIOC_IOC(3u, 6, sizeof(int))
#define WDIOC_GETTIMEOUT WDIOC_IOC(2u, 7, sizeof(int))

// The last reset came from the watchdog / the driver can tell.
#define WDIOF_CARDRESET 0x0020
