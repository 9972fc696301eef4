// The system-request actions that reach into the rest of the kernel
// (sysrq_actions.cpp); the table in sysrq.cpp names them.
#pragma once

#include <kavro/types.h>

extern "C" {
void sysrq_action_reboot(u8 key);
void sysrq_action_term(u8 key);
void sysrq_action_moom(u8 key);
void sysrq_action_kill(u8 key);
void sysrq_action_thaw(u8 key);
void sysrq_action_sak(u8 key);
void sysrq_action_showallcpus(u8 key);
void sysrq_action_showmem(u8 key);
void sysrq_action_unrt(u8 key);
void sysrq_action_showregs(u8 key);
void sysrq_action_show_timers(u8 key);
void sysrq_action_unraw(u8 key);
void sysrq_action_sync(u8 key);
void sysrq_action_showstate(u8 key);
void sysrq_action_mountro(u8 key);
void sysrq_action_showstate_blocked(u8 key);
// The help line into buf; its length.
size_t sysrq_help_line(char *buf, size_t size);
}
