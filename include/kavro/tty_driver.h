// Terminal drivers: the operations a driver gives the terminal core, and
// the registration of its lines (/dev nodes, sysfs class "tty").
#pragma once

#include <kavro/kref.h>
#include <kavro/list.h>
#include <kavro/tty.h>
#include <kavro/types.h>

// Connects terminal drivers to the terminal core through two records: a table of callbacks and a
// driver record that points to it. A driver allocates the record for a number of lines, attaches
// its table with tty_set_operations and registers the result. The record is reference counted, and
// its flags decide, among other things, whether the lines get their device nodes from the core or
// from the driver itself.
struct device;
struct seq_file;
struct serial_icounter_struct;
struct serial_struct;
struct module;
struct cdev;
struct proc_dir_entry;

struct tty_operations {
    // Takes the driver and a line index because it has to find the terminal; most later callbacks
    // start from the tty_struct itself.
    tty_struct *(*lookup)(tty_driver *driver, file *f, int idx);
    int (*install)(tty_driver *driver, tty_struct *tty);
    void (*remove)(tty_driver *driver, tty_struct *tty);
    int (*open)(tty_struct *tty, file *f);
    void (*close)(tty_struct *tty, file *f);
    void (*shutdown)(tty_struct *tty);
    void (*cleanup)(tty_struct *tty);
    ssize_t_k (*write)(tty_struct *tty, const u8 *buf, size_t count);
    int (*put_char)(tty_struct *tty, u8 ch);
    void (*flush_chars)(tty_struct *tty);
    // The result is unsigned, so a driver cannot report an error here, only a lack of room as 0;
    // write returns a signed count and can.
    unsigned int (*write_room)(tty_struct *tty);
    unsigned int (*chars_in_buffer)(tty_struct *tty);
    int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    // Only the previous settings are passed; the current ones are in tty->termios, so a driver can
    // compare the two.
    void (*set_termios)(tty_struct *tty, const ktermios *old);
    void (*throttle)(tty_struct *tty);
    void (*unthrottle)(tty_struct *tty);
    void (*stop)(tty_struct *tty);
    void (*start)(tty_struct *tty);
    void (*hangup)(tty_struct *tty);
    int (*break_ctl)(tty_struct *tty, int state);
    void (*flush_buffer)(tty_struct *tty);
    void (*set_ldisc)(tty_struct *tty);
    void (*wait_until_sent)(tty_struct *tty, int timeout);
    void (*send_xchar)(tty_struct *tty, char ch);
    int (*tiocmget)(tty_struct *tty);
    int (*tiocmset)(tty_struct *tty, unsigned int set, unsigned int clear);
    int (*resize)(tty_struct *tty, winsize *ws);
    int (*get_icount)(tty_struct *tty, serial_icounter_struct *icount);
    int (*get_serial)(tty_struct *tty, serial_struct *p);
    int (*set_serial)(tty_struct *tty, serial_struct *p);
    void (*show_fdinfo)(tty_struct *tty, seq_file *m);
    int (*proc_show)(seq_file *m, void *driver);
};

// Driver types and subtypes.
#define TTY_DRIVER_TYPE_SYSTEM 0x0001
// Types are plain numbers, not bits: 3 (serial) equals 1 | 2, so compare with ==, never with a
// mask. Subtypes reuse the same values, so 1 means a system tty or a pty master depending on the
// type.
#define TTY_DRIVER_TYPE_CONSOLE 0x0002
#define TTY_DRIVER_TYPE_SERIAL 0x0003
#define TTY_DRIVER_TYPE_PTY 0x0004
#define SYSTEM_TYPE_TTY 0x0001
#define SYSTEM_TYPE_CONSOLE 0x0002
#define SYSTEM_TYPE_SYSCONS 0x0003
#define SYSTEM_TYPE_SYSPTMX 0x0004
#define PTY_TYPE_MASTER 0x0001
#define PTY_TYPE_SLAVE 0x0002
#define SERIAL_TYPE_NORMAL 1

// Driver flags.
#define TTY_DRIVER_INSTALLED 0x0001
// Unlike the types, these are single bits and combine with |: 0x0004 | 0x0008 gives 0x000c.
#define TTY_DRIVER_RESET_TERMIOS 0x0002
#define TTY_DRIVER_REAL_RAW 0x0004
#define TTY_DRIVER_DYNAMIC_DEV 0x0008
#define TTY_DRIVER_DEVPTS_MEM 0x0010
#define TTY_DRIVER_HARDWARE_BREAK 0x0020
#define TTY_DRIVER_DYNAMIC_ALLOC 0x0040
#define TTY_DRIVER_UNNUMBERED_NODE 0x0080

struct tty_driver {
    kref kref_count;
    cdev *cdevs;
    const char *driver_name; // "serial", "pty_master"...
    const char *name;        // the node prefix: "ttyAMA", "pts"...
    int name_base;
    int major;
    int minor_start;
    unsigned int num;
    short type;
    short subtype;
    ktermios init_termios;
    unsigned long flags;
    proc_dir_entry *proc_entry;
    tty_driver *other; // the pty's other side
    tty_struct **ttys;
    tty_port **ports;
    ktermios **termios;
    void *driver_state;
    const tty_operations *ops;
    list_head tty_drivers;
};

extern "C" {
tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags);
static inline tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags)
{
    // The owner is passed as null, so a driver living in a module that needs one recorded calls
    // __tty_alloc_driver directly.
    return __tty_alloc_driver(lines, nullptr, flags);
}
void tty_driver_kref_get(tty_driver *driver);
void tty_driver_kref_put(tty_driver *driver);
// Stores the pointer without copying the table, so the table must outlive the driver's use of it.
static inline void tty_set_operations(tty_driver *driver, const tty_operations *op) { driver->ops = op; }
int tty_register_driver(tty_driver *driver);
void tty_unregister_driver(tty_driver *driver);
// The line's /dev node and sysfs entry (class "tty"), unless the driver
// registers its lines itself (TTY_DRIVER_DYNAMIC_DEV).
device *tty_register_device(tty_driver *driver, unsigned int index, device *dev);
// The line is named by driver and index, so a caller need not keep the device pointer that
// registration returned.
void tty_unregister_device(tty_driver *driver, unsigned int index);
// The text of /proc/tty/drivers: the three fixed nodes of major 5, then
// every registered driver, one line per major its range covers.
void tty_drivers_show(seq_file *m);
}
