// Credentials: the identities and capabilities a task acts with. Each task
// points at its own (`cred`, the subjective ones, and `real_cred`, the
// objective ones); a change is made on a private copy (prepare_creds) and
// installed at once (commit_creds).
#pragma once

#include <kavro/types.h>

typedef u32 kuid_t;
typedef u32 kgid_t;
typedef u64 kernel_cap_t;
#define GLOBAL_ROOT_UID ((kuid_t)0)
#define GLOBAL_ROOT_GID ((kgid_t)0)
#define INVALID_UID ((kuid_t)-1)
#define INVALID_GID ((kgid_t)-1)
// What an id without a mapping reads as.
#define OVERFLOW_UID 65534u
#define OVERFLOW_GID 65534u

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_MKNOD 27
#define CAP_AUDIT_CONTROL 30
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_SYSLOG 34
#define CAP_CHECKPOINT_RESTORE 40
#define CAP_LAST_CAP 40
#define CAP_VALID_MASK ((1ull << (CAP_LAST_CAP + 1)) - 1)
#define CAP_TO_MASK(c) (1ull << (c))
static inline bool cap_valid(long cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

// Secure bits (prctl PR_SET_SECUREBITS): each bit, and its lock one above.
#define SECURE_NOROOT 0
#define SECURE_NOROOT_LOCKED 1
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_NO_SETUID_FIXUP_LOCKED 3
#define SECURE_KEEP_CAPS 4
#define SECURE_KEEP_CAPS_LOCKED 5
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECURE_NO_CAP_AMBIENT_RAISE_LOCKED 7
#define issecure_mask(x) (1u << (x))
#define SECURE_ALL_BITS                                                                                                \
    (issecure_mask(SECURE_NOROOT) | issecure_mask(SECURE_NO_SETUID_FIXUP) | issecure_mask(SECURE_KEEP_CAPS) |          \
     issecure_mask(SECURE_NO_CAP_AMBIENT_RAISE))
#define SECURE_ALL_LOCKS (SECURE_ALL_BITS << 1)

// A supplementary group list, shared between credentials.
struct group_info {
    int usage;
    unsigned int ngroups;
    kgid_t gid[];
};

// The processes of one user (RLIMIT_NPROC counts them).
struct user_struct {
    int count;
    int processes;
    kuid_t uid;
    user_struct *next;
    // The event descriptors' per-user counts (fs/eventpoll.cpp, fs/notify).
    int epoll_watches;
    int inotify_instances;
    int inotify_watches;
    int fanotify_groups;
    int fanotify_marks;
};

struct cred {
    int usage;
    kuid_t uid, euid, suid, fsuid;
    kgid_t gid, egid, sgid, fsgid;
    kernel_cap_t cap_effective;
    unsigned int ngroups;
    const kgid_t *groups; // group_info's list
    // The other capability sets and the secure bits; records written with
    // the fields above only get none of them.
    kernel_cap_t cap_inheritable = 0;
    kernel_cap_t cap_permitted = 0;
    kernel_cap_t cap_bset = 0;
    kernel_cap_t cap_ambient = 0;
    unsigned int securebits = 0;
    struct group_info *group_info = nullptr;
    user_struct *user = nullptr;
};

struct task_struct;

extern "C" {
extern cred init_cred;
extern user_struct root_user;
// The running task's credentials.
const cred *current_cred();
// Makes `c` the credentials of every caller that has none of its own (the
// host tests' tasks); null goes back to the initial ones.
void override_creds_all(const cred *c);
bool capable(int cap);
// Whether `c` has `cap` in its effective set.
bool has_capability_cred(const cred *c, int cap);
bool in_group_p(kgid_t gid);
bool groups_search(const cred *c, kgid_t gid);

// A private copy of the caller's credentials to change, or null.
cred *prepare_creds(void);
// A copy for a program about to be run (the keep-capabilities bit goes).
cred *prepare_exec_creds(void);
// Installs `new_cred` as the caller's credentials (both views); 0.
int commit_creds(cred *new_cred);
// Drops a copy that was not committed.
void abort_creds(cred *c);
const cred *get_cred(const cred *c);
void put_cred(const cred *c);
// The child's credentials at fork: shared (threads) or a copy; 0 or -ENOMEM.
int copy_creds(task_struct *p, unsigned long long clone_flags);
void exit_creds(task_struct *p);

group_info *groups_alloc(unsigned int n);
void put_group_info(group_info *gi);
// Installs a sorted copy of `gi` in `c`.
void set_groups(cred *c, group_info *gi);

user_struct *alloc_uid(kuid_t uid);
void free_uid(user_struct *u);
}

static inline kuid_t current_uid() { return current_cred()->uid; }
static inline kuid_t current_euid() { return current_cred()->euid; }
static inline kgid_t current_gid() { return current_cred()->gid; }
static inline kuid_t current_fsuid() { return current_cred()->fsuid; }
static inline kgid_t current_fsgid() { return current_cred()->fsgid; }
static inline bool uid_valid(kuid_t u) { return u != INVALID_UID; }
static inline bool gid_valid(kgid_t g) { return g != INVALID_GID; }
