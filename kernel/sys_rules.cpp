// The argument rules of reboot and of the prctl options the capability code
// does not own.
#include <kavro/errno.h>
#include <kavro/string.h>
#include <kavro/sys_rules.h>
#include <kavro/uaccess.h>

extern "C" {

// Checks the arguments of reboot and carries out prctl options on a state record that the caller
// passes in. The reboot half only judges: it returns 0 or -EINVAL and restarts or halts nothing
// itself. The prctl half is one switch over the option, and an option that can refuse its
// arguments does so before it changes a field, so a refused call leaves the record as it was.
// Neither half looks up the current task or takes a lock.
int reboot_check(u32 magic1, u32 magic2, u32 cmd)
{
    if (magic1 != REBOOT_MAGIC1)
        return -EINVAL;
    if (magic2 != REBOOT_MAGIC2 && magic2 != REBOOT_MAGIC2A && magic2 != REBOOT_MAGIC2B &&
        magic2 != REBOOT_MAGIC2C)
        return -EINVAL;
    switch (cmd) {
    case REBOOT_CMD_RESTART:
    case REBOOT_CMD_RESTART2:
    case REBOOT_CMD_HALT:
    case REBOOT_CMD_POWER_OFF:
    case REBOOT_CMD_CAD_ON:
    case REBOOT_CMD_CAD_OFF:
        return 0;
    default:
        return -EINVAL;
    }
}

// Getters answer in two ways. The death signal, the name and the subreaper flag are written
// through the user pointer in arg2, while options such as PR_GET_DUMPABLE return the value itself,
// where it must not be mistaken for a negative error.
long prctl_apply(prctl_state *st, int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                 unsigned long arg5)
{
    switch (option) {
    case PR_SET_PDEATHSIG:
        // Zero passes and clears the signal. arg2 is unsigned, so a negative int from the caller
        // arrives as a huge number and is refused too.
        if (arg2 > 64)
            return -EINVAL;
        st->pdeath_signal = (int)arg2;
        return 0;
    case PR_GET_PDEATHSIG:
        return put_user(st->pdeath_signal, (int __user *)arg2);
    case PR_GET_DUMPABLE:
        return st->dumpable & 3;
    case PR_SET_DUMPABLE:
        // Only 0 and 1 can be set here, while the getter's mask also lets 2 and 3 through.
        if (arg2 != 0 && arg2 != 1)
            return -EINVAL;
        st->dumpable = (int)arg2;
        return 0;
    case PR_GET_TIMING:
        return 0;
    case PR_SET_TIMING:
        return arg2 != 0 ? -EINVAL : 0;
    case PR_SET_NAME: {
        // The zero fill matters because all 16 bytes are stored and PR_GET_NAME copies all 16 out:
        // a short name must not carry stack bytes along. Working on a local also keeps the old
        // name when the copy faults.
        char name[16] = {};
        // Up to 15 bytes; the copy stops at a zero or a fault.
        long n = strncpy_from_user(name, (const char __user *)arg2, 15);
        if (n < 0)
            return -EFAULT;
        name[15] = 0;
        memcpy(st->comm, name, sizeof name);
        return 0;
    }
    case PR_GET_NAME:
        return copy_to_user((void __user *)arg2, st->comm, sizeof st->comm) ? -EFAULT : 0;
    case PR_GET_SECCOMP:
        return st->seccomp_mode;
    case PR_SET_SECCOMP:
        if (arg2 == 1) {
            if (arg3)
                return -EINVAL;
            st->seccomp_mode = 1;
            return 0;
        }
        // Filters are not built.
        return -EINVAL;
    case PR_SET_TIMERSLACK:
        st->timer_slack_ns = arg2 ? arg2 : st->default_timer_slack_ns;
        return 0;
    case PR_GET_TIMERSLACK:
        return st->timer_slack_ns > 0xffffffffull ? -1l : (long)st->timer_slack_ns;
    case PR_MCE_KILL:
        if (arg4 | arg5)
            return -EINVAL;
        if (arg2 == 0) {
            if (arg3)
                return -EINVAL;
            // -1 records that no policy is chosen. The getter turns it into 2, the same number
            // that selects it below: arg2 1 with arg3 2 stores -1 and reads back as 2.
            st->mce_kill = -1;
            return 0;
        }
        if (arg2 == 1) {
            if (arg3 == 2)
                st->mce_kill = -1;
            else if (arg3 == 0 || arg3 == 1)
                st->mce_kill = (int)arg3;
            else
                return -EINVAL;
            return 0;
        }
        return -EINVAL;
    case PR_MCE_KILL_GET:
        if (arg2 | arg3 | arg4 | arg5)
            return -EINVAL;
        return st->mce_kill < 0 ? 2 : st->mce_kill;
    case PR_SET_MM:
        if (arg5)
            return -EINVAL;
        // The address-space layout fields are the memory code's; none can
        // be set yet.
        return -EINVAL;
    case PR_SET_CHILD_SUBREAPER:
        st->child_subreaper = arg2 != 0;
        return 0;
    case PR_GET_CHILD_SUBREAPER:
        return put_user((int)st->child_subreaper, (int __user *)arg2);
    case PR_SET_NO_NEW_PRIVS:
        // A one-way switch: only 1 is accepted, and no option here sets the flag back to false.
        if (arg2 != 1 || arg3 || arg4 || arg5)
            return -EINVAL;
        st->no_new_privs = true;
        return 0;
    case PR_GET_NO_NEW_PRIVS:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return st->no_new_privs ? 1 : 0;
    case PR_SET_THP_DISABLE:
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        st->thp_disable = arg2 != 0;
        return 0;
    case PR_GET_THP_DISABLE:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return st->thp_disable ? 1 : 0;
    case PR_GET_SPECULATION_CTRL:
    case PR_SET_SPECULATION_CTRL:
        return -EINVAL;
    case PR_SET_IO_FLUSHER:
        // The capability is tested first, so a caller without it gets -EPERM even when the
        // arguments are bad as well.
        if (!st->cap_sys_resource)
            return -EPERM;
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        if (arg2 > 1)
            return -EINVAL;
        st->io_flusher = arg2 == 1;
        return 0;
    case PR_GET_IO_FLUSHER:
        if (!st->cap_sys_resource)
            return -EPERM;
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return st->io_flusher ? 1 : 0;
    default:
        return -EINVAL;
    }
}

} // extern "C"
