// Credentials: the identities and capabilities a task acts with. Until
// processes exist every caller acts with the initial credentials.
#pragma once

#include <kavro/types.h>

typedef u32 kuid_t;
typedef u32 kgid_t;
#define GLOBAL_ROOT_UID ((kuid_t)0)
#define GLOBAL_ROOT_GID ((kgid_t)0)
#define INVALID_UID ((kuid_t)-1)
#define INVALID_GID ((kgid_t)-1)

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_SYS_CHROOT 18
#define CAP_SYS_ADMIN 21
#define CAP_MKNOD 27

struct cred {
    int usage;
    kuid_t uid, euid, suid, fsuid;
    kgid_t gid, egid, sgid, fsgid;
    u64 cap_effective;
    unsigned int ngroups;
    const kgid_t *groups;
};

extern "C" {
extern cred init_cred;
// The running task's credentials.
const cred *current_cred();
// Makes `c` the credentials of every caller (until tasks carry their own);
// null goes back to the initial ones. For kernel threads and tests.
void override_creds_all(const cred *c);
bool capable(int cap);
bool in_group_p(kgid_t gid);
}

static inline kuid_t current_fsuid() { return current_cred()->fsuid; }
static inline kgid_t current_fsgid() { return current_cred()->fsgid; }
static inline bool uid_valid(kuid_t u) { return u != INVALID_UID; }
static inline bool gid_valid(kgid_t g) { return g != INVALID_GID; }
