// Fast user-space mutexes: sleeping on and waking a 32-bit word of user
// memory, with priority-inheriting variants and the robust-list clean-up
// of a task that ends while holding such locks.
#pragma once

#include <kavro/ktime.h>
#include <kavro/list.h>
#include <kavro/rtmutex.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>

struct mm_struct;
struct task_struct;

// Operation word.
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_LOCK_PI2 13
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))
#define FUTEX_BITSET_MATCH_ANY 0xffffffffu

// The word of a PI or robust futex.
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_TID_MASK 0x3fffffffu

// Robust lists: the walk gives up after this many entries.
#define ROBUST_LIST_LIMIT 2048

// Wake-op encoding in value3.
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8 // in the 4-bit operation field: the operand is a shift count
#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5

// Key flags in the offset word.
#define FUT_OFF_INODE 1    // file or tmpfs page: object = inode sequence, word = page index
#define FUT_OFF_MMSHARED 2 // shared futex in private anonymous memory: object = address space

// Exit states of a task's futex bookkeeping.
#define FUTEX_STATE_OK 0
#define FUTEX_STATE_EXITING 1
#define FUTEX_STATE_DEAD 2

// Four 32-bit words compared whole.
union futex_key {
    struct {
        u64 object;          // address space or inode sequence number
        u32 word;            // page-aligned address, or page index in the file
        u32 offset;          // byte offset in the page | FUT_OFF_*
    } both;
    u32 words[4];
};
static_assert(sizeof(futex_key) == 16, "four words");
static inline bool futex_match(const futex_key *a, const futex_key *b)
{
    return a->both.object == b->both.object && a->both.word == b->both.word && a->both.offset == b->both.offset;
}

// One hash bucket: 64 bytes.
struct alignas(64) futex_hash_bucket {
    int waiters;
    spinlock_t lock;
    list_head chain; // futex_q by priority
};
static_assert(sizeof(futex_hash_bucket) == 64, "a bucket fills 64 bytes");

struct futex_pi_state {
    list_head list;           // in the owner's pi_state_list
    rt_mutex_base pi_mutex;   // stands for the user-space lock
    task_struct *owner;
    int refcount;
    futex_key key;
};

// A waiter, on its own stack.
struct futex_q {
    list_head list;            // in the bucket, by priority
    int prio;
    task_struct *task;
    spinlock_t *lock_ptr;      // its bucket's lock while queued; null once woken
    futex_key key;
    futex_pi_state *pi_state;
    rt_mutex_waiter *rt_waiter; // requeue-to-PI: the waiter prepared for the PI futex
    futex_key *requeue_pi_key;  // requeue-to-PI: the only target it accepts
    u32 bitset;
    int requeue_state;          // requeue-to-PI progress (see requeue.cpp)
};

// The robust-list head and entries in user memory. Bit 0 of an entry
// pointer marks a priority-inheriting futex.
struct robust_list {
    robust_list __user *next;
};
struct robust_list_head {
    robust_list list;
    long futex_offset; // from an entry to its futex word
    robust_list __user *list_op_pending;
};
static_assert(sizeof(void *) != 4 || sizeof(robust_list_head) == 12, "the 12-byte head of the 32-bit ABI");

// A decoded wake-op.
struct futex_wake_op_args {
    int op;       // FUTEX_OP_SET..XOR
    int cmp;      // FUTEX_OP_CMP_*
    int oparg;    // sign-extended, or 1 << (shift & 31)
    int cmparg;   // sign-extended
    bool shift;   // the operand was a shift count
    bool shift_masked; // the count lay outside 0..31
};

extern "C" {
// The full call: 0 or a count, or a negative error. `timeout` is the
// time-out already read for the commands that take one (null: none),
// `val2` the fourth argument of the others.
long do_futex(u32 __user *uaddr, int op, u32 val, const timespec64 *timeout, u32 __user *uaddr2, u32 val2,
              u32 val3);

// The exit and exec hooks (called by process exit and exec).
void futex_exit_release(task_struct *tsk);
void futex_exec_release(task_struct *tsk);
void exit_robust_list(task_struct *tsk);
void exit_pi_state_list(task_struct *tsk);
// A new task's fields (fork).
void futex_init_task(task_struct *tsk);
// The wake of CLONE_CHILD_CLEARTID when a thread ends: the caller stored 0
// at `addr`; one waiter of that word (a shared futex) is woken.
void futex_wake_tid(u32 __user *addr);

// The architecture's atomic steps on a user word: 0 or -EFAULT.
// *uval receives the value found (the exchange took place iff it equals oldval).
int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval);
// Applies FUTEX_OP_SET..XOR with oparg; *oval receives the old value.
// -ENOSYS for an unknown op.
int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr);

// Start-up: the hash table (the table is given, for tests).
void futex_hash_setup(futex_hash_bucket *table, unsigned int nbuckets);
}

// Pieces of the machinery shared by its files and the tests.
// -ENOSYS when the real-time clock flag goes with a command that takes no
// clock, else 0.
int futex_check_op(int op);
// Decodes value3 of a wake-op; -ENOSYS for an unknown operation.
int futex_decode_wake_op(u32 encoded, futex_wake_op_args *out);
// Whether the comparison of a wake-op holds for the old value.
bool futex_wake_op_cmp(const futex_wake_op_args &d, int oldval);
// The Jenkins lookup3 hash of the key's first three words seeded with the
// fourth.
u32 futex_hash_key(const futex_key *key);
u32 jhash2(const u32 *k, u32 length, u32 initval);
// The key of a user word. `fshared`: look the page up (a shared futex);
// `rw`: the caller will write the word. 0, -EINVAL (misaligned) or -EFAULT.
int get_futex_key(u32 __user *uaddr, bool fshared, futex_key *key, bool rw);
// A number unique to the inode for the whole run, given on first use.
u64 get_inode_sequence_number(struct inode *inode);
futex_hash_bucket *futex_hash(const futex_key *key);
unsigned int futex_hash_size();
