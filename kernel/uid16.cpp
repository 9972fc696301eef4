// The system calls with 16-bit identities: each widens its arguments and
// calls the full-width call, or narrows what it reports.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/highuid.h>
#include <kavro/uaccess.h>

extern "C" {

// The full-width calls.
long sys_chown32(long, long, long, long, long, long);
long sys_lchown32(long, long, long, long, long, long);
long sys_fchown32(long, long, long, long, long, long);
long sys_setuid32(long, long, long, long, long, long);
long sys_setgid32(long, long, long, long, long, long);
long sys_setreuid32(long, long, long, long, long, long);
long sys_setregid32(long, long, long, long, long, long);
long sys_setresuid32(long, long, long, long, long, long);
long sys_setresgid32(long, long, long, long, long, long);
long sys_setfsuid32(long, long, long, long, long, long);
long sys_setfsgid32(long, long, long, long, long, long);
// The fill callback copies the user's list into gi in whatever id width the caller uses, and
// returns false when a read fails. It has no context argument, so only a captureless lambda or
// plain function fits.
long set_groups_from_user(long size, const void __user *list, bool (*fill)(group_info *gi, const void __user *list));

// The old_uid_t cast drops everything above the low 16 bits, so 0x10005 becomes 5. low2highuid
// then turns 65535 into the 32-bit "no id", and the step through int sign-extends that to -1 in
// the long handed on.
#define U(x) (long)(int)low2highuid((old_uid_t)(x))
#define G(x) (long)(int)low2highgid((old_gid_t)(x))

// The path or descriptor passes through untouched; only the two ids are widened, so 65535 for
// either arrives as -1.
long sys_chown(long path, long user, long group, long, long, long) { return sys_chown32(path, U(user), G(group), 0, 0, 0); }
long sys_lchown(long path, long user, long group, long, long, long) { return sys_lchown32(path, U(user), G(group), 0, 0, 0); }
long sys_fchown(long fd, long user, long group, long, long, long) { return sys_fchown32(fd, U(user), G(group), 0, 0, 0); }
long sys_setuid(long uid, long, long, long, long, long) { return sys_setuid32(U(uid), 0, 0, 0, 0, 0); }
long sys_setgid(long gid, long, long, long, long, long) { return sys_setgid32(G(gid), 0, 0, 0, 0, 0); }
long sys_setreuid(long r, long e, long, long, long, long) { return sys_setreuid32(U(r), U(e), 0, 0, 0, 0); }
long sys_setregid(long r, long e, long, long, long, long) { return sys_setregid32(G(r), G(e), 0, 0, 0, 0); }
long sys_setresuid(long r, long e, long s, long, long, long) { return sys_setresuid32(U(r), U(e), U(s), 0, 0, 0); }
long sys_setresgid(long r, long e, long s, long, long, long) { return sys_setresgid32(G(r), G(e), G(s), 0, 0, 0); }
// The previous fs identity, narrowed.
long sys_setfsuid(long uid, long, long, long, long, long) { return high2lowuid((u32)sys_setfsuid32(U(uid), 0, 0, 0, 0, 0)); }
long sys_setfsgid(long gid, long, long, long, long, long) { return high2lowgid((u32)sys_setfsgid32(G(gid), 0, 0, 0, 0, 0)); }

// An id too large for 16 bits is reported as the overflow identity: 70000 reads as 65534 unless
// that setting is changed.
long sys_getuid(long, long, long, long, long, long) { return high2lowuid(current_cred()->uid); }
long sys_geteuid(long, long, long, long, long, long) { return high2lowuid(current_cred()->euid); }
long sys_getgid(long, long, long, long, long, long) { return high2lowgid(current_cred()->gid); }
long sys_getegid(long, long, long, long, long, long) { return high2lowgid(current_cred()->egid); }

long sys_getresuid(long ruid, long euid, long suid, long, long, long)
{
    const cred *c = current_cred();
    // The chain stops at the first failing write, so -EFAULT can come back with earlier ids
    // already stored in user memory.
    if (put_user(high2lowuid(c->uid), (old_uid_t __user *)ruid) ||
        put_user(high2lowuid(c->euid), (old_uid_t __user *)euid) ||
        put_user(high2lowuid(c->suid), (old_uid_t __user *)suid))
        return -EFAULT;
    return 0;
}

long sys_getresgid(long rgid, long egid, long sgid, long, long, long)
{
    const cred *c = current_cred();
    if (put_user(high2lowgid(c->gid), (old_gid_t __user *)rgid) ||
        put_user(high2lowgid(c->egid), (old_gid_t __user *)egid) ||
        put_user(high2lowgid(c->sgid), (old_gid_t __user *)sgid))
        return -EFAULT;
    return 0;
}

long sys_getgroups(long gidsetsize, long grouplist, long, long, long, long)
{
    if (gidsetsize < 0)
        return -EINVAL;
    const cred *c = current_cred();
    long n = (long)c->ngroups;
    // Size 0 asks for the count alone; grouplist is not touched and may be null.
    if (!gidsetsize)
        return n;
    // The list is never truncated: with three groups, a size of 2 fails before anything is
    // written. A larger size is fine and still stores just n entries.
    if (gidsetsize < n)
        return -EINVAL;
    auto *out = (old_gid_t __user *)grouplist;
    // A fault midway returns -EFAULT and leaves the entries before i written.
    for (long i = 0; i < n; i++)
        if (put_user(high2lowgid(c->groups[i]), out + i))
            return -EFAULT;
    return n;
}

// The list in 16-bit ids, each widened (65535 stays "no id" and is refused).
long sys_setgroups(long gidsetsize, long grouplist, long, long, long, long)
{
    return set_groups_from_user(gidsetsize, (const void __user *)grouplist, [](group_info *gi, const void __user *from) {
        auto *in = (const old_gid_t __user *)from;
        // ngroups must be set before this runs, since it is the loop's only bound, and gi->gid
        // must have room for that many ids.
        for (unsigned int i = 0; i < gi->ngroups; i++) {
            old_gid_t g;
            // A failed read gives up at once, leaving gi->gid filled only up to i.
            if (get_user(g, in + i))
                return false;
            gi->gid[i] = low2highgid(g);
        }
        return true;
    });
}

} // extern "C"
