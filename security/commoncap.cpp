// The capability rules of set-ID calls, capset, exec and the capability
// prctl options. Everything works on credential records the caller passes,
// so that the rules are tested without tasks.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/string.h>
#include <uapi/kavro/stat.h>

namespace {

bool has_cap(const cred *c, int cap) { return (c->cap_effective >> cap) & 1; }

bool ambient_invariant_ok(const cred *c)
{
    return !(c->cap_ambient & ~(c->cap_permitted & c->cap_inheritable));
}

u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// The file capabilities of a "security.capability" value: 0, or -EINVAL
// for a value of the wrong size or revision.
int parse_file_caps(const void *xattr, int len, kernel_cap_t *fp, kernel_cap_t *fi, bool *fe)
{
    const u8 *b = (const u8 *)xattr;
    if (len < 4)
        return -EINVAL;
    u32 magic = le32(b);
    switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_2:
        if (len != XATTR_CAPS_SZ_2)
            return -EINVAL;
        break;
    case VFS_CAP_REVISION_3:
        if (len != XATTR_CAPS_SZ_3)
            return -EINVAL;
        // Capabilities written for the root of another user name space do
        // not apply: only the initial one exists, whose root is uid 0.
        if (le32(b + 20) != 0) {
            *fp = *fi = 0;
            *fe = false;
            return 1;
        }
        break;
    default:
        return -EINVAL;
    }
    *fe = magic & VFS_CAP_FLAGS_EFFECTIVE;
    *fp = ((u64)le32(b + 12) << 32 | le32(b + 4)) & CAP_VALID_MASK;
    *fi = ((u64)le32(b + 16) << 32 | le32(b + 8)) & CAP_VALID_MASK;
    return 0;
}

} // namespace

extern "C" {

void cap_task_fix_setuid(cred *n, const cred *old, int flags)
{
    if (n->securebits & issecure_mask(SECURE_NO_SETUID_FIXUP))
        return;
    switch (flags) {
    case LSM_SETID_RE:
    case LSM_SETID_ID:
    case LSM_SETID_RES: {
        bool had_root = old->uid == 0 || old->euid == 0 || old->suid == 0;
        bool has_root = n->uid == 0 || n->euid == 0 || n->suid == 0;
        // Leaving root altogether: no capabilities left unless asked to
        // keep the permitted set; the ambient set goes in any case.
        if (had_root && !has_root) {
            if (!(n->securebits & issecure_mask(SECURE_KEEP_CAPS))) {
                n->cap_permitted = 0;
                n->cap_effective = 0;
            }
            n->cap_ambient = 0;
        }
        if (old->euid == 0 && n->euid != 0)
            n->cap_effective = 0;
        if (old->euid != 0 && n->euid == 0)
            n->cap_effective = n->cap_permitted;
        break;
    }
    case LSM_SETID_FS:
        if (old->fsuid == 0 && n->fsuid != 0)
            n->cap_effective &= ~CAP_FS_MASK;
        if (old->fsuid != 0 && n->fsuid == 0)
            n->cap_effective |= n->cap_permitted & CAP_FS_MASK;
        break;
    default:
        break;
    }
}

int cap_capset(cred *n, const cred *old, kernel_cap_t effective, kernel_cap_t inheritable, kernel_cap_t permitted)
{
    effective &= CAP_VALID_MASK;
    inheritable &= CAP_VALID_MASK;
    permitted &= CAP_VALID_MASK;
    // The inheritable set grows only within the permitted set, unless the
    // caller may set capabilities, and never beyond the bounding set.
    if (!has_cap(old, CAP_SETPCAP) && (inheritable & ~(old->cap_inheritable | old->cap_permitted)))
        return -EPERM;
    if (inheritable & ~(old->cap_inheritable | old->cap_bset))
        return -EPERM;
    if (permitted & ~old->cap_permitted)
        return -EPERM;
    if (effective & ~permitted)
        return -EPERM;
    n->cap_effective = effective;
    n->cap_inheritable = inheritable;
    n->cap_permitted = permitted;
    n->cap_ambient &= permitted & inheritable;
    return 0;
}

int cap_bprm_creds_from_file(cred *n, const cred *old, const inode *ino, const void *xattr, int xattr_len,
                             bool nosuid, bool no_new_privs, bool *secureexec)
{
    *secureexec = false;
    // The set-ID bits of the program.
    if (ino && !nosuid) {
        if (ino->i_mode & S_ISUID)
            n->euid = ino->i_uid;
        if ((ino->i_mode & (S_ISGID | 0010)) == (S_ISGID | 0010))
            n->egid = ino->i_gid;
    }

    kernel_cap_t fp = 0, fi = 0;
    bool fe = false, has_fcap = false;
    if (xattr && !nosuid) {
        int r = parse_file_caps(xattr, xattr_len, &fp, &fi, &fe);
        if (r < 0)
            return r;
        has_fcap = r == 0;
    }

    bool root_rules = !(n->securebits & issecure_mask(SECURE_NOROOT));
    // A set-uid-root program with file capabilities run by another user
    // gets its file capabilities, not all of them.
    bool suid_root_with_fcaps = has_fcap && n->euid == 0 && n->uid != 0;
    if (root_rules && !suid_root_with_fcaps && (n->uid == 0 || n->euid == 0)) {
        fp = fi = CAP_VALID_MASK;
        if (n->euid == 0)
            fe = true;
        has_fcap = true;
    }

    bool is_setid = n->euid != old->uid || n->egid != old->gid;
    // A privileged program (file capabilities or set-ID) starts without
    // ambient capabilities.
    kernel_cap_t ambient = (has_fcap || is_setid) ? 0 : old->cap_ambient;
    kernel_cap_t permitted = (old->cap_inheritable & fi) | (fp & old->cap_bset);

    bool gained = permitted & ~old->cap_permitted;
    if ((is_setid || gained) && no_new_privs) {
        // Nothing beyond what the caller had.
        n->euid = n->uid;
        n->egid = n->gid;
        permitted &= old->cap_permitted;
        is_setid = false;
    }
    permitted |= ambient;

    n->suid = n->fsuid = n->euid;
    n->sgid = n->fsgid = n->egid;
    n->cap_ambient = ambient;
    n->cap_permitted = permitted;
    n->cap_effective = fe ? permitted : ambient;
    n->cap_inheritable = old->cap_inheritable;
    n->cap_bset = old->cap_bset;
    n->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
    if (!ambient_invariant_ok(n))
        return -EPERM;

    // The program runs with more than its real user would: secure mode.
    bool grew = permitted & ~(old->cap_permitted | old->cap_ambient);
    if (n->euid != n->uid || n->egid != n->gid || (n->uid != 0 && ((fe && permitted) || grew)))
        *secureexec = true;
    return 0;
}

long cap_task_prctl(cred *n, const cred *old, int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                    unsigned long arg5, bool *commit)
{
    *commit = false;
    switch (option) {
    case PR_CAPBSET_READ:
        if (!cap_valid((long)arg2))
            return -EINVAL;
        return (long)((old->cap_bset >> arg2) & 1);
    case PR_CAPBSET_DROP:
        if (!has_cap(old, CAP_SETPCAP))
            return -EPERM;
        if (!cap_valid((long)arg2))
            return -EINVAL;
        n->cap_bset &= ~CAP_TO_MASK(arg2);
        *commit = true;
        return 0;
    case PR_GET_KEEPCAPS:
        return (old->securebits & issecure_mask(SECURE_KEEP_CAPS)) ? 1 : 0;
    case PR_SET_KEEPCAPS:
        if (arg2 > 1)
            return -EINVAL;
        if (old->securebits & issecure_mask(SECURE_KEEP_CAPS_LOCKED))
            return -EPERM;
        if (arg2)
            n->securebits |= issecure_mask(SECURE_KEEP_CAPS);
        else
            n->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
        *commit = true;
        return 0;
    case PR_GET_SECUREBITS:
        return (long)old->securebits;
    case PR_SET_SECUREBITS: {
        unsigned long locked = (old->securebits & SECURE_ALL_LOCKS) >> 1;
        // A locked bit keeps its value, the locks stay, unknown bits fail.
        if (((old->securebits ^ arg2) & locked) || ((old->securebits & SECURE_ALL_LOCKS) & ~arg2) ||
            (arg2 & ~(unsigned long)(SECURE_ALL_BITS | SECURE_ALL_LOCKS)) || !has_cap(old, CAP_SETPCAP))
            return -EPERM;
        n->securebits = (unsigned int)arg2;
        *commit = true;
        return 0;
    }
    case PR_CAP_AMBIENT:
        if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
            if (arg3 | arg4 | arg5)
                return -EINVAL;
            n->cap_ambient = 0;
            *commit = true;
            return 0;
        }
        if (((!cap_valid((long)arg3)) | arg4 | arg5))
            return -EINVAL;
        if (arg2 == PR_CAP_AMBIENT_IS_SET)
            return (long)((old->cap_ambient >> arg3) & 1);
        if (arg2 == PR_CAP_AMBIENT_RAISE) {
            if (!((old->cap_permitted >> arg3) & 1) || !((old->cap_inheritable >> arg3) & 1) ||
                (old->securebits & issecure_mask(SECURE_NO_CAP_AMBIENT_RAISE)))
                return -EPERM;
            n->cap_ambient |= CAP_TO_MASK(arg3);
            *commit = true;
            return 0;
        }
        if (arg2 == PR_CAP_AMBIENT_LOWER) {
            n->cap_ambient &= ~CAP_TO_MASK(arg3);
            *commit = true;
            return 0;
        }
        return -EINVAL;
    default:
        return -ENOSYS;
    }
}

} // extern "C"
