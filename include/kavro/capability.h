// The capability rules: what a set-ID change, a capset, a program's file
// capabilities and the capability prctl options do to a set of credentials.
// Pure functions over credential records.
#pragma once

#include <kavro/cred.h>

#define CAPABILITY_VERSION_1 0x19980330u
#define CAPABILITY_VERSION_2 0x20071026u
#define CAPABILITY_VERSION_3 0x20080522u

// "security.capability" values.
#define VFS_CAP_REVISION_2 0x02000000u
#define VFS_CAP_REVISION_3 0x03000000u
#define VFS_CAP_REVISION_MASK 0xff000000u
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001u
#define XATTR_CAPS_SZ_2 20
#define XATTR_CAPS_SZ_3 24

// Which ids a set-ID call changed (cap_task_fix_setuid).
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

// prctl options the capability code owns.
#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_IS_SET 1
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_LOWER 3
#define PR_CAP_AMBIENT_CLEAR_ALL 4

// The file-system capabilities cleared from the effective set when the
// file-system uid leaves 0.
#define CAP_FS_MASK                                                                                                    \
    (CAP_TO_MASK(CAP_CHOWN) | CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH) |                       \
     CAP_TO_MASK(CAP_FOWNER) | CAP_TO_MASK(CAP_FSETID) | CAP_TO_MASK(CAP_IMMUTABLE) |                            \
     CAP_TO_MASK(CAP_MAC_OVERRIDE) | CAP_TO_MASK(CAP_MKNOD))

struct inode;

extern "C" {
// The root rules after a set-ID call: `new_cred` holds the new ids, `old`
// the previous ones; the capability sets of `new_cred` are adjusted.
void cap_task_fix_setuid(cred *new_cred, const cred *old, int flags);
// capset's rules: 0 with the sets stored in `new_cred`, or -EPERM.
int cap_capset(cred *new_cred, const cred *old, kernel_cap_t effective, kernel_cap_t inheritable,
               kernel_cap_t permitted);
// The exec credentials: the set-ID bits of `ino` (unless nosuid), then the
// file capabilities in `xattr` (null: none) and the root rules; sets
// *secureexec when the program gains privileges. 0 or a negative error.
int cap_bprm_creds_from_file(cred *new_cred, const cred *old, const inode *ino, const void *xattr, int xattr_len,
                             bool nosuid, bool no_new_privs, bool *secureexec);
// The capability prctl options on a copy of the caller's credentials:
// -ENOSYS for other options; *commit is set when `new_cred` must be
// installed. The result otherwise is the call's answer.
long cap_task_prctl(cred *new_cred, const cred *old, int option, unsigned long arg2, unsigned long arg3,
                    unsigned long arg4, unsigned long arg5, bool *commit);
}
