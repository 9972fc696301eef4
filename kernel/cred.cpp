// Credentials: the initial ones (root with every capability), per-task
// copies changed through prepare_creds/commit_creds, supplementary group
// lists and the per-user process counts.
#include <kavro/capability.h>
#include <kavro/clone.h>
#include <kavro/dumpable.h>
#include <kavro/errno.h>
#include <kavro/proc.h>
#include <kavro/resource.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

extern "C" {

// fs.suid_dumpable, from the sysctl tables when they are linked.
extern int suid_dumpable __attribute__((weak));

// The first initializer is a count of one, and the code shown never frees this object: free_uid
// only lowers the count for it. It stays off uid_list, because alloc_uid answers uid 0 before it
// looks at the list.
user_struct root_user = {1, 0, 0, nullptr, 0, 0, 0, 0, 0};

cred init_cred = {
    .usage = 4,
    .uid = 0, .euid = 0, .suid = 0, .fsuid = 0,
    .gid = 0, .egid = 0, .sgid = 0, .fsgid = 0,
    .cap_effective = CAP_VALID_MASK,
    .ngroups = 0,
    .groups = nullptr,
    .cap_inheritable = 0,
    .cap_permitted = CAP_VALID_MASK,
    .cap_bset = CAP_VALID_MASK,
    .cap_ambient = 0,
    .securebits = 0,
    .group_info = nullptr,
    .user = &root_user,
};

namespace {
// Holds a bare pointer with no reference taken, so whoever sets it must keep the cred alive while
// it is in place.
const cred *override_cred;
// Guards uid_list: both the search and the link or unlink of an entry happen under it, with
// interrupts off.
spinlock_t uid_lock = __SPIN_LOCK_UNLOCKED(uid_lock);
user_struct *uid_list;
} // namespace

// A task's own subjective credentials win. The override counts only when there is no current task
// or the task has no cred yet, and init_cred is the last resort, so the result is never null. No
// reference is taken; a caller that keeps the pointer needs get_cred.
const cred *current_cred()
{
    task_struct *t = current;
    if (t && t->cred)
        return t->cred;
    const cred *c = __atomic_load_n(&override_cred, __ATOMIC_ACQUIRE);
    return c ? c : &init_cred;
}

// Passing null removes the override and brings back init_cred as the fallback. The release store
// pairs with the acquire load in current_cred, so a reader that sees the pointer also sees the
// contents written before it.
void override_creds_all(const cred *c) { __atomic_store_n(&override_cred, c, __ATOMIC_RELEASE); }

// The range test must come first, since shifting a 64-bit value by a negative count or by 64 and
// more is undefined.
bool has_capability_cred(const cred *c, int cap) { return cap >= 0 && cap < 64 && (c->cap_effective >> cap) & 1; }

bool capable(int cap) { return has_capability_cred(current_cred(), cap); }

// Relies on set_groups having sorted the list. With ngroups 0 the loop never runs, so a null
// groups pointer is not touched.
bool groups_search(const cred *c, kgid_t gid)
{
    // The list is sorted.
    unsigned int lo = 0, hi = c->ngroups;
    while (lo < hi) {
        // Halving the distance instead of the sum keeps the midpoint from overflowing for large
        // indexes.
        unsigned int mid = lo + (hi - lo) / 2;
        if (c->groups[mid] == gid)
            return true;
        if (c->groups[mid] < gid)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

bool in_group_p(kgid_t gid)
{
    const cred *c = current_cred();
    return c->fsgid == gid || groups_search(c, gid);
}

// Header and ids share one block. The caller gets the single reference and must fill gid[0] to
// gid[n-1], which are not initialised here.
group_info *groups_alloc(unsigned int n)
{
    group_info *gi = (group_info *)kmalloc(sizeof(group_info) + (size_t)n * sizeof(kgid_t), GFP_KERNEL);
    if (!gi)
        return nullptr;
    gi->usage = 1;
    gi->ngroups = n;
    return gi;
}

void put_group_info(group_info *gi)
{
    if (gi && __atomic_sub_fetch(&gi->usage, 1, __ATOMIC_ACQ_REL) == 0)
        kfree(gi);
}

// Sorts gi in place and takes a reference of its own, so the caller still has to drop the one it
// holds. For example 30, 10, 20 becomes 10, 20, 30.
void set_groups(cred *c, group_info *gi)
{
    // Insertion sort: the lists are short, and the search wants order.
    for (unsigned int i = 1; i < gi->ngroups; i++) {
        kgid_t v = gi->gid[i];
        unsigned int j = i;
        for (; j > 0 && gi->gid[j - 1] > v; j--)
            gi->gid[j] = gi->gid[j - 1];
        gi->gid[j] = v;
    }
    // The new reference is taken before the old list is put. If gi is already the cred's list, the
    // opposite order could free it while it is being installed.
    __atomic_add_fetch(&gi->usage, 1, __ATOMIC_RELAXED);
    put_group_info(c->group_info);
    c->group_info = gi;
    // ngroups and groups mirror fields of group_info so that searches skip one pointer. They must
    // change together with it.
    c->ngroups = gi->ngroups;
    c->groups = gi->gid;
}

// Returns the one shared record for a uid with a reference for the caller. Null comes back only
// when the uid has no record yet and the allocation failed.
user_struct *alloc_uid(kuid_t uid)
{
    if (uid == 0) {
        __atomic_add_fetch(&root_user.count, 1, __ATOMIC_RELAXED);
        return &root_user;
    }
    // Allocated before the lock is taken, because a GFP_KERNEL allocation may sleep and that is
    // not allowed under a spinlock. If the uid turns out to be listed, the spare is freed again.
    user_struct *fresh = (user_struct *)kzalloc(sizeof *fresh, GFP_KERNEL);
    unsigned long flags;
    spin_lock_irqsave(&uid_lock, flags);
    for (user_struct *u = uid_list; u; u = u->next)
        if (u->uid == uid) {
            u->count++;
            spin_unlock_irqrestore(&uid_lock, flags);
            kfree(fresh);
            return u;
        }
    if (fresh) {
        fresh->uid = uid;
        fresh->count = 1;
        fresh->next = uid_list;
        uid_list = fresh;
    }
    spin_unlock_irqrestore(&uid_lock, flags);
    return fresh;
}

void free_uid(user_struct *u)
{
    if (!u || u == &root_user) {
        if (u)
            __atomic_sub_fetch(&root_user.count, 1, __ATOMIC_RELAXED);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&uid_lock, flags);
    // Unlinking under the same lock as the count's last drop means alloc_uid cannot find a record
    // that is about to be freed.
    if (--u->count == 0) {
        for (user_struct **pp = &uid_list; *pp; pp = &(*pp)->next)
            if (*pp == u) {
                *pp = u->next;
                break;
            }
    } else {
        // Other holders remain, so clearing u turns the kfree below into a no-op.
        u = nullptr;
    }
    spin_unlock_irqrestore(&uid_lock, flags);
    kfree(u);
}

const cred *get_cred(const cred *c)
{
    __atomic_add_fetch(&const_cast<cred *>(c)->usage, 1, __ATOMIC_RELAXED);
    return c;
}

void put_cred(const cred *c)
{
    cred *m = const_cast<cred *>(c);
    // init_cred is static storage and must never reach kfree, even if its count falls to zero.
    if (__atomic_sub_fetch(&m->usage, 1, __ATOMIC_ACQ_REL) != 0 || m == &init_cred)
        return;
    put_group_info(m->group_info);
    free_uid(m->user);
    kfree(m);
}

// The struct copy also copies pointers, so the group list and the user each need another
// reference; otherwise dropping one copy would free what the other still uses. The result has
// usage 1, owned by the caller.
static cred *dup_cred(const cred *old)
{
    cred *n = (cred *)kmalloc(sizeof *n, GFP_KERNEL);
    if (!n)
        return nullptr;
    *n = *old;
    n->usage = 1;
    if (n->group_info)
        __atomic_add_fetch(&n->group_info->usage, 1, __ATOMIC_RELAXED);
    // A source without a user is given root_user here, so the copy always has a non-null user.
    if (n->user == &root_user || !n->user)
        n->user = alloc_uid(0);
    else
        __atomic_add_fetch(&n->user->count, 1, __ATOMIC_RELAXED);
    return n;
}

// The copy is private until commit_creds installs it. A caller that gives up passes it to
// abort_creds, which drops the sole reference.
cred *prepare_creds(void) { return dup_cred(current_cred()); }

cred *prepare_exec_creds(void)
{
    cred *n = prepare_creds();
    if (n)
        n->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
    return n;
}

// Takes over the caller's reference to n and returns 0 in every case. Moving to another user
// shifts one process from the old count to the new one. Gaining a permitted capability resets the
// dumpable mode, while only losing some does not.
int commit_creds(cred *n)
{
    task_struct *t = current;
    const cred *old = t->real_cred;
    const cred *old_subj = t->cred;
    // The per-user process count follows the real uid.
    if (old && n->uid != old->uid) {
        // If no record can be had, n keeps the user it was copied with and the process count below
        // does not move.
        user_struct *u = alloc_uid(n->uid);
        if (u) {
            free_uid(n->user);
            n->user = u;
        }
    }
    if (old && n->user != old->user) {
        // A process that joins a user already over its process limit may
        // not start a program until the user is back within it.
        if (n->user != &root_user && t->signal &&
            (unsigned long)__atomic_load_n(&n->user->processes, __ATOMIC_RELAXED) >
                __atomic_load_n(&t->signal->rlim[RLIMIT_NPROC].rlim_cur, __ATOMIC_RELAXED))
            t->flags |= PF_NPROC_EXCEEDED;
        else
            t->flags &= ~PF_NPROC_EXCEEDED;
        // The limit was compared before this increment: with a limit of 10, a count of 11 sets the
        // flag, while 10 clears it and then becomes 11.
        __atomic_add_fetch(&n->user->processes, 1, __ATOMIC_RELAXED);
        if (old->user)
            __atomic_sub_fetch(&old->user->processes, 1, __ATOMIC_RELAXED);
    }
    // A process whose identity or capabilities change is no longer its old
    // user's to dump or trace: it takes the mode of fs.suid_dumpable.
    if (old && t->mm &&
        (n->euid != old->euid || n->egid != old->egid || n->fsuid != old->fsuid || n->fsgid != old->fsgid ||
         (n->cap_permitted & ~old->cap_permitted)))
        set_dumpable(t->mm, &suid_dumpable ? suid_dumpable : SUID_DUMP_DISABLE);
    // One reference for each view.
    get_cred(n);
    // Both pointers move before the old references are dropped, because either put below may free
    // the old cred.
    __atomic_store_n(&t->real_cred, n, __ATOMIC_RELEASE);
    __atomic_store_n(&t->cred, n, __ATOMIC_RELEASE);
    if (old)
        put_cred(old);
    if (old_subj)
        put_cred(old_subj);
    return 0;
}

void abort_creds(cred *c) { put_cred(c); }

int copy_creds(task_struct *p, unsigned long long clone_flags)
{
    const cred *parent = current_cred();
    // A thread shares the parent's cred, with one reference for each of its two pointers, and
    // still adds one to the user's process count.
    if (clone_flags & CLONE_THREAD) {
        p->real_cred = get_cred(parent);
        p->cred = get_cred(parent);
        __atomic_add_fetch(&parent->user->processes, 1, __ATOMIC_RELAXED);
        return 0;
    }
    cred *n = dup_cred(parent);
    if (!n)
        return -ENOMEM;
    __atomic_add_fetch(&n->user->processes, 1, __ATOMIC_RELAXED);
    // dup_cred's initial reference goes to cred, and the extra one taken here goes to real_cred.
    p->real_cred = get_cred(n);
    p->cred = n;
    return 0;
}

void exit_creds(task_struct *p)
{
    const cred *real = p->real_cred, *subj = p->cred;
    // Cleared first so the task no longer points at creds that the puts below may free.
    p->real_cred = p->cred = nullptr;
    if (real) {
        // The count must be lowered before put_cred, which may free the user along with the cred.
        if (real->user)
            __atomic_sub_fetch(&real->user->processes, 1, __ATOMIC_RELAXED);
        put_cred(real);
    }
    if (subj)
        put_cred(subj);
}

} // extern "C"
