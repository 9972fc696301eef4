// The magic system-request key: one keystroke (after a break on a serial
// line, or written to /proc/sysrq-trigger) runs a kernel action.
#pragma once

#include <kavro/types.h>

struct tty_struct;

// Enable-mask bits of the actions (the kernel.sysrq setting).
#define SYSRQ_ENABLE_LOG 0x0002
#define SYSRQ_ENABLE_KEYBOARD 0x0004
#define SYSRQ_ENABLE_DUMP 0x0008
#define SYSRQ_ENABLE_SYNC 0x0010
#define SYSRQ_ENABLE_REMOUNT 0x0020
#define SYSRQ_ENABLE_SIGNAL 0x0040
#define SYSRQ_ENABLE_BOOT 0x0080
#define SYSRQ_ENABLE_RTNICE 0x0100
// The setting the kernel starts with: log level, sync, read-only remount
// and reboot (docs/sysrq.md).
#define SYSRQ_DEFAULT_ENABLE 0x00b2

struct sysrq_key_op {
    void (*handler)(u8 key);
    const char *help_msg;
    const char *action_msg;
    int enable_mask;
};

extern "C" {
// kernel.sysrq: 0 off, 1 everything, else a mask of the bits above (kept
// with the sysctl tables).
extern int sysctl_sysrq;
// The always-enabled switch ("sysrq_always_enabled" on the command line).
extern bool sysrq_always_enabled;
// Runs the action of key if the setting allows it.
void handle_sysrq(u8 key);
// The same; check_mask false runs it whatever the setting (the root-only
// /proc/sysrq-trigger).
void __handle_sysrq(u8 key, bool check_mask);
// Is sysrq enabled at all (kernel.sysrq non-zero or always enabled)?
bool sysrq_on(void);
int sysrq_mask(void);
int sysrq_toggle_support(int enable_mask);
// Adds an action to a free slot, or removes it from its slot (-EINVAL for
// a key without a slot, -EBUSY when the slot holds another action).
int register_sysrq_key(u8 key, const sysrq_key_op *op);
int unregister_sysrq_key(u8 key, const sysrq_key_op *op);
// The terminal SAK acts on (the console's), set by the console's driver.
extern tty_struct *sysrq_sak_tty;
}
