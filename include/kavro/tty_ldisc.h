// Line disciplines: the layer between a terminal driver's received
// characters and the reader, chosen per terminal by number (TIOCSETD).
#pragma once

#include <kavro/tty.h>

struct poll_table_struct;
struct module;

#define NR_LDISCS 30
#define N_TTY 0
#define N_NULL 27

struct tty_ldisc_ops_record {
    const char *name;
    int num;
    int (*open)(tty_struct *tty);
    void (*close)(tty_struct *tty);
    void (*flush_buffer)(tty_struct *tty);
    // Reads into a kernel buffer: the bytes, 0 at end of file, or an error.
    ssize_t_k (*read)(tty_struct *tty, file *f, u8 *buf, size_t nr);
    ssize_t_k (*write)(tty_struct *tty, file *f, const u8 *buf, size_t nr);
    int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    int (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct *tty, const ktermios *old);
    unsigned int (*poll)(tty_struct *tty, file *f, poll_table_struct *wait);
    void (*hangup)(tty_struct *tty);
    void (*receive_buf)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
    void (*write_wakeup)(tty_struct *tty);
    void (*dcd_change)(tty_struct *tty, bool active);
    // Takes what fits; the count taken (the rest stays in the flip buffer).
    size_t (*receive_buf2)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
    module *owner;
};

struct tty_ldisc {
    tty_ldisc_ops_record *ops;
    tty_struct *tty;
};

extern "C" {
// The ldisc_autoload setting: an unregistered number asks for the
// module "tty-ldisc-N" through the loader, once one is installed.
extern int tty_ldisc_autoload;
extern int (*tty_ldisc_module_loader)(const char *name);
int tty_register_ldisc(tty_ldisc_ops_record *new_ldisc);
void tty_unregister_ldisc(tty_ldisc_ops_record *ldisc);
// Sets the terminal's discipline; the old one comes back when the new
// one fails to open.
int tty_set_ldisc(tty_struct *tty, int disc);
// References the terminal's discipline for I/O (null while it changes or
// after a hang-up); the reference is dropped with tty_ldisc_deref.
tty_ldisc *tty_ldisc_ref(tty_struct *tty);
tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty);
void tty_ldisc_deref(tty_ldisc *ld);
// The "tty/ldiscs" lines ("%-10s %2d\n"), for the proc file.
size_t tty_ldiscs_show(char *buf, size_t size);
// The built-in disciplines.
extern tty_ldisc_ops_record n_tty_ops;
extern tty_ldisc_ops_record n_null_ops;
void n_tty_init(void);
}
