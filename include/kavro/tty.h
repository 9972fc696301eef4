// Terminals: the tty record, kernel termios, and the calls drivers and the
// line disciplines make into the terminal core.
#pragma once

#include <kavro/fs.h>
#include <kavro/kref.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/rwsem.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>
#include <uapi/kavro/termbits.h>

struct tty_driver;
struct tty_operations;
struct tty_port;
struct tty_ldisc;
struct pid;
struct file;

// Flags of received characters (the flip buffer's flag bytes).
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

// The kernel's termios: the user record plus both speeds.
struct ktermios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[NCCS];
    speed_t c_ispeed;
    speed_t c_ospeed;
};

// The defaults every new terminal gets.
extern const ktermios tty_std_termios;

// Bits of tty_struct::flags.
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_LDISC_OPEN 11
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
#define TTY_HUPPING 19
#define TTY_LDISC_CHANGING 20
#define TTY_LDISC_HALTED 22

struct tty_struct {
    kref kref_count;
    int index;
    tty_driver *driver;
    const tty_operations *ops;
    tty_port *port;
    void *driver_data;
    tty_struct *link; // the other end of a pty
    unsigned long flags;
    int count; // opens
    char name[64];
    rw_semaphore termios_rwsem;
    mutex winsize_mutex;
    ktermios termios;
    ktermios termios_locked;
    winsize winsize_of;
    spinlock_t ctrl_lock;
    spinlock_t flow_lock;
    bool stopped;
    bool flow_stopped;
    bool hw_stopped;
    // Packet mode: set on a pty master, whose reads then start with a
    // status byte; the status gathers on the slave (under ctrl_lock).
    bool packet;
    u8 pktstatus;
    pid *pgrp;    // the foreground process group
    pid *session; // the controlling session
    mutex legacy_mutex;
    mutex atomic_write_lock;
    mutex throttle_mutex;
    rw_semaphore ldisc_sem;
    tty_ldisc *ldisc;
    wait_queue_head write_wait;
    wait_queue_head read_wait;
    work_struct hangup_work;
    work_struct SAK_work;
    void *disc_data;
    unsigned char *write_buf;
    int write_cnt;
    list_head tty_files;
    unsigned int receive_room;
    int closing;
};

static inline speed_t tty_get_baud_rate(const tty_struct *tty);

extern "C" {
// Speeds from termios (BOTHER honoured) and back.
speed_t tty_termios_baud_rate(const ktermios *termios);
speed_t tty_termios_input_baud_rate(const ktermios *termios);
void tty_termios_encode_baud_rate(ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(tty_struct *tty, speed_t ibaud, speed_t obaud);
// Copies the hardware bits of old into termios (a driver that cannot
// change them).
void tty_termios_copy_hw(ktermios *new_termios, const ktermios *old);

tty_struct *tty_kref_get(tty_struct *tty);
void tty_kref_put(tty_struct *tty);
// Wakes writers (and the discipline's write_wakeup) when room appeared.
void tty_wakeup(tty_struct *tty);
void tty_hangup(tty_struct *tty);  // deferred
void tty_vhangup(tty_struct *tty); // now
int tty_hung_up_p(file *f);
void stop_tty(tty_struct *tty);
void start_tty(tty_struct *tty);
// Packet mode: adds status bits for the master of the pty whose slave is
// `tty` (when the master is in packet mode) and wakes its readers. `clear`
// goes first (a stop cancels a pending start and the other way round).
void tty_packet_status(tty_struct *tty, u8 clear, u8 set);
unsigned int tty_write_room(tty_struct *tty);
unsigned int tty_chars_in_buffer(tty_struct *tty);
void tty_driver_flush_buffer(tty_struct *tty);
int tty_put_char(tty_struct *tty, unsigned char c);
const char *tty_name(const tty_struct *tty);
// A new window size: stored, and SIGWINCH to the foreground group when it
// changed.
int tty_do_resize(tty_struct *tty, winsize *ws);
void tty_throttle(tty_struct *tty);
void tty_unthrottle(tty_struct *tty);
// The secure-attention key: kills everything that has the terminal open.
void do_SAK(tty_struct *tty);
}

static inline speed_t tty_get_baud_rate(const tty_struct *tty) { return tty_termios_baud_rate(&tty->termios); }
