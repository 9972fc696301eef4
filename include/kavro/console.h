// Consoles: the outputs that print the log records in order.
#pragma once

#include <kavro/types.h>

#define CON_PRINTBUFFER 0x01 // print the whole log when registered
#define CON_CONSDEV 0x02     // the preferred console (/dev/console)
#define CON_ENABLED 0x04
#define CON_BOOT 0x08        // an early console, replaced by the real one
#define CON_ANYTIME 0x10

struct console {
    char name[16];
    void (*write)(console *con, const char *s, unsigned int len);
    int (*setup)(console *con, char *options);
    // The terminal behind the console (what /dev/console opens), if any.
    struct tty_driver *(*device)(console *con, int *index);
    short flags;
    short index;
    void *data;
    // Printing state: the next record this console prints.
    u64 seq;
    console *next;
};

extern "C" {
void register_console(console *con);
int unregister_console(console *con);
// "console=" entries: name, index, options.
int add_preferred_console(const char *name, int idx, char *options);
// Prints every pending record on the consoles.
void console_flush();
// Writes text (not a log record) to every enabled console: the console
// device's output.
void console_write_text(const char *s, size_t len);
// Boot consoles whose code lies in [begin, end) are removed before that
// memory is freed.
void printk_drop_init_consoles(uintptr_t begin, uintptr_t end);
// The terminal driver and line of the first console that has one (the
// preferred one first), for /dev/console; null when none has.
struct tty_driver *console_device(int *index);
// The enabled consoles' terminal names, space-separated, the one
// /dev/console opens last, and a newline; the length written.
int console_active_names(char *buf, int size);
extern console *console_drivers;
extern bool keep_bootcon;
extern bool console_suspend_enabled;
}
