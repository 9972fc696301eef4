// The state a terminal line keeps while nobody has it open: the flip
// buffers, carrier and open/close bookkeeping, shared by the drivers.
#pragma once

#include <kavro/mutex.h>
#include <kavro/spinlock.h>
#include <kavro/tty.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>

struct tty_buffer;
struct device;

struct tty_port_operations {
    bool (*carrier_raised)(tty_port *port);
    void (*dtr_rts)(tty_port *port, bool active);
    void (*shutdown)(tty_port *port);
    int (*activate)(tty_port *port, tty_struct *tty);
    void (*destruct)(tty_port *port);
};

// Received characters wait here until the worker hands them to the line
// discipline; the buffers are bounded (the flip limit).
struct tty_bufhead {
    tty_buffer *head;
    work_struct work;
    mutex lock;
    int priority;
    tty_buffer *tail;
    void *free_list;
    int mem_used;
    int mem_limit;
    // Guards the chain against the fillers (interrupts, pty writers) and
    // the worker that drains it.
    spinlock_t fill_lock;
};

// Bits of tty_port::iflags.
#define TTY_PORT_INITIALIZED 0
#define TTY_PORT_SUSPENDED 1
#define TTY_PORT_ACTIVE 2
#define TTY_PORT_CTS_FLOW 3
#define TTY_PORT_CHECK_CD 4
#define TTY_PORT_KOPENED 5

struct tty_port {
    tty_bufhead buf;
    tty_struct *tty;
    tty_struct *itty;
    const tty_port_operations *ops;
    spinlock_t lock;
    int blocked_open;
    int count;
    wait_queue_head open_wait;
    wait_queue_head delta_msr_wait;
    unsigned long flags;
    unsigned long iflags;
    unsigned char console : 1;
    mutex mutex_of;
    mutex buf_mutex;
    unsigned char *xmit_buf;
    unsigned int close_delay;
    unsigned int closing_wait;
    int drain_delay;
    kref kref_count;
    void *client_data;
};

extern "C" {
void tty_port_init(tty_port *port);
void tty_port_destroy(tty_port *port);
void tty_port_put(tty_port *port);
void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned int index);
device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned int index, device *dev);
void tty_port_tty_set(tty_port *port, tty_struct *tty);
tty_struct *tty_port_tty_get(tty_port *port); // with a reference, or null
void tty_port_tty_hangup(tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(tty_port *port);
int tty_port_open(tty_port *port, tty_struct *tty, file *f);
void tty_port_close(tty_port *port, tty_struct *tty, file *f);
void tty_port_hangup(tty_port *port);
int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty);
bool tty_port_carrier_raised(tty_port *port);
int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *f);
}
