// What the terminal core's host tests put in place of the process code
// (job control, ptys) and of the kernel-wide system-request actions: each
// records what it was asked to do.
#include <string>
#include <kavro/errno.h>
#include <kavro/sysrq.h>
#include <kavro/tty.h>


#include "tty_internal.h"
#include "tty_test_fakes.h"

fake_record fake;

extern "C" {

// The sysctl tables keep the setting in the kernel.
int sysctl_sysrq = SYSRQ_DEFAULT_ENABLE;

int __tty_check_change(tty_struct *, int sig) { return fake.background ? (sig == 22 ? -EIO : -ERESTARTSYS) : 0; }
int tty_check_change(tty_struct *tty) { return __tty_check_change(tty, 22); }
void tty_signal_pgrp(tty_struct *, int sig) { fake.signals.push_back(sig); }
int tty_jobctrl_ioctl(tty_struct *, tty_struct *, file *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }
void tty_open_proc_set_tty(file *, tty_struct *) {}
int tty_signal_session_leader(tty_struct *, int) { return 0; }
tty_struct *get_current_tty(void) { return nullptr; }
void proc_clear_tty(task_struct *) {}
void tty_jobctrl_release(tty_struct *) {}
void do_SAK(tty_struct *) { fake.actions += "SAK "; }
int ptmx_open(inode *, file *) { return -ENODEV; }
long ptmx_peer_ioctl(file *, tty_struct *, unsigned long) { return -ENOTTY; }

#define ACTION(name)                                                                                               \
    void sysrq_action_##name(u8 key)                                                                               \
    {                                                                                                              \
        fake.actions += std::string(#name) + "(" + (char)key + ") ";                                              \
    }
ACTION(reboot)
ACTION(term)
ACTION(moom)
ACTION(kill)
ACTION(thaw)
ACTION(sak)
ACTION(showallcpus)
ACTION(showmem)
ACTION(unrt)
ACTION(showregs)
ACTION(show_timers)
ACTION(unraw)
ACTION(sync)
ACTION(showstate)
ACTION(mountro)
ACTION(showstate_blocked)

} // extern "C"
