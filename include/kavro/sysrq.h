// The magic system-request key: one keystroke (after a break on a serial
// line, or written to /proc/sysrq-trigger) runs a kernel action.
#pragma once

#include <kavro/types.h>

struct tty_struct;

extern "C" {
// Runs the action of key if the mask allows it (the /proc trigger and
// root's writes always do).
void handle_sysrq(u8 key);
// Is sysrq enabled at all (kernel.sysrq non-zero)?
bool sysrq_on(void);
}
