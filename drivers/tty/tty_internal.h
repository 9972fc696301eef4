// What the files of the terminal core share among themselves.
#pragma once

#include <kavro/tty.h>
#include <kavro/tty_driver.h>
#include <kavro/tty_ldisc.h>
#include <kavro/tty_port.h>

struct seq_file;

// Major numbers of the terminal devices.
#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5
#define UNIX98_PTY_MASTER_MAJOR 128
#define UNIX98_PTY_SLAVE_MAJOR 136
// Flip-buffer memory a port may hold before fillers are refused.
#define TTYB_DEFAULT_MEM_LIMIT 65536

// A file open on a terminal: the link from the file to its tty.
struct tty_file_private {
    tty_struct *tty;
    file *f;
    list_head list;
};

extern "C" {
// Flip buffers (tty_buffer.cpp).
void tty_buffer_init(tty_port *port);
void tty_buffer_free_all(tty_port *port);
void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld);
void tty_buffer_cancel_work(tty_port *port);
void tty_buffer_flush_work(tty_port *port);
// Drains the port to its discipline now (the worker's body).
void tty_flip_flush_now(tty_port *port);
// Queued bytes not taken by the discipline yet.
int tty_buffer_space_avail(tty_port *port);
// The worker is needed again: the discipline has room now.
void tty_buffer_restart_work(tty_port *port);

// Disciplines (tty_ldisc.cpp).
int tty_ldisc_init(tty_struct *tty);
void tty_ldisc_deinit(tty_struct *tty);
int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty);
void tty_ldisc_release(tty_struct *tty);
void tty_ldisc_hangup(tty_struct *tty, bool reinit);
void tty_ldisc_flush(tty_struct *tty);

// Settings (tty_ioctl.cpp).
int tty_mode_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg);
int tty_perform_flush(tty_struct *tty, unsigned long arg);
void tty_set_termios(tty_struct *tty, ktermios *new_termios);
int n_tty_ioctl_helper(tty_struct *tty, unsigned int cmd, unsigned long arg);

// Job control (tty_jobctrl.cpp).
// 0 when the caller may read (sig SIGTTIN) or change/write (SIGTTOU) the
// terminal; -ERESTARTSYS once the signal went to its group; -EIO when the
// group cannot be stopped.
int __tty_check_change(tty_struct *tty, int sig);
int tty_check_change(tty_struct *tty);
// Sends sig to the foreground group (the discipline's INTR, QUIT, SUSP).
void tty_signal_pgrp(tty_struct *tty, int sig);
int tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, file *f, unsigned int cmd, unsigned long arg);
// Makes tty the caller's controlling terminal when it is a session leader
// without one (an open without O_NOCTTY).
void tty_open_proc_set_tty(file *f, tty_struct *tty);
// Drops the terminal from every session that has it (a hang-up); the
// number of the session leader that was signalled, or 0.
int tty_signal_session_leader(tty_struct *tty, int exit_session);
// The caller's controlling terminal with a reference, or null.
tty_struct *get_current_tty(void);
void proc_clear_tty(task_struct *p);
void tty_jobctrl_release(tty_struct *tty);

// The core (tty_io.cpp).
tty_struct *alloc_tty_struct(tty_driver *driver, int idx);
void free_tty_struct(tty_struct *tty);
tty_struct *tty_init_dev(tty_driver *driver, int idx);
void tty_add_file(tty_struct *tty, file *f);
void tty_del_file(file *f);
tty_struct *file_tty(file *f);
int tty_paranoia_check(tty_struct *tty, inode *ino, const char *routine);
tty_driver *tty_lookup_driver_by_dev(kdev_t device, int *index);
// The console's terminal with a reference, or null when its line is not
// open.
tty_struct *tty_console_tty(void);
int tty_release(inode *ino, file *f);
int tty_open_by_driver(kdev_t device, file *f, tty_struct **out);
extern const file_ops_table tty_fops;
void tty_release_struct(tty_struct *tty, int idx);
void __tty_hangup(tty_struct *tty, int exit_session);
void tty_init_termios(tty_struct *tty);
int tty_standard_install(tty_driver *driver, tty_struct *tty);
void tty_write_message(tty_struct *tty, const char *msg);
int tty_send_xchar(tty_struct *tty, char ch);

// Unix98 ptys (pty.cpp) and their file system (fs/devpts).
int tty_init(void);
device *tty_class_device(kdev_t devt, const char *name);
int ptmx_open(inode *ino, file *f);
// TIOCGPTPEER: the slave opened as a new descriptor.
long ptmx_peer_ioctl(file *f, tty_struct *tty, unsigned long arg);
void pty_init(void);
}

// devpts: one instance per mount.
struct pts_fs_info;
struct dentry;
struct path;
extern "C" {
// The instance of a ptmx open: the node's own when it is devpts's "ptmx",
// else the devpts mounted at "pts" beside the node. out keeps it mounted.
pts_fs_info *devpts_acquire(file *f, path *out);
void devpts_release(path *p);
int devpts_new_index(pts_fs_info *fsi);
void devpts_kill_index(pts_fs_info *fsi, int idx);
// The slave's node, whose private pointer is priv.
dentry *devpts_pty_new(pts_fs_info *fsi, int index, void *priv);
void *devpts_get_priv(dentry *d);
void devpts_pty_kill(dentry *d);
// Opens a slave node (TIOCGPTPEER).
file *devpts_open_peer(path *devpts, dentry *d, int flags);
int devpts_init(void);
}
