// Atomic steps on a user futex word with exclusive loads and stores. The
// range is checked against the user limit first; a word that is not
// mapped is caught there only, until user accesses get fault fix-ups.
#include <kavro/errno.h>
#include <kavro/futex.h>
#include <kavro/uaccess.h>

extern "C" {

// Performs atomic read-modify-write steps on a user word: check the range, then repeat an
// exclusive load and store between two full barriers until the store succeeds. Both functions hand
// the previous value back through a pointer and write it only when they return 0. For the
// compare-and-exchange, 0 does not mean the word was changed; the caller learns that by comparing
// *uval with oldval.
int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval)
{
    if (!access_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    u32 cur, fail;
    // strex leaves 0 in the result register when it stored and 1 when the reservation was lost,
    // which restarts from the load with a fresh comparison. A mismatch skips the store but still
    // passes the closing barrier. The early-clobber outputs keep cur and fail out of the input
    // registers, which are read again on each retry.
    __asm__ __volatile__("dmb ish\n"
                         "1: ldrex %0, [%2]\n"
                         "   mov %1, #0\n"
                         "   cmp %0, %3\n"
                         "   bne 2f\n"
                         "   strex %1, %4, [%2]\n"
                         "   cmp %1, #0\n"
                         "   bne 1b\n"
                         "2: dmb ish\n"
                         : "=&r"(cur), "=&r"(fail)
                         : "r"(uaddr), "r"(oldval), "r"(newval)
                         : "cc", "memory");
    *uval = cur;
    return 0;
}

// One exclusive load/store loop per operation: the new value is computed
// between the two from the old one.
#define FUTEX_OP_LOOP(insn)                                                                                       \
    __asm__ __volatile__("dmb ish\n"                                                                              \
                         "1: ldrex %0, [%3]\n"                                                                    \
                         "   " insn " %1, %0, %4\n"                                                               \
                         "   strex %2, %1, [%3]\n"                                                                \
                         "   cmp %2, #0\n"                                                                        \
                         "   bne 1b\n"                                                                            \
                         "   dmb ish\n"                                                                           \
                         : "=&r"(old), "=&r"(tmp), "=&r"(fail)                                                    \
                         : "r"(uaddr), "r"(oparg)                                                                 \
                         : "cc", "memory")

int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr)
{
    if (!access_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    // FUTEX_OP_LOOP refers to these three variables, uaddr and oparg by name, so renaming one
    // breaks the macro.
    u32 old, tmp, fail;
    switch (op) {
    case FUTEX_OP_SET:
        // Written out because mov takes a single source, while the macro passes the old value as
        // well.
        __asm__ __volatile__("dmb ish\n"
                             "1: ldrex %0, [%3]\n"
                             "   mov %1, %4\n"
                             "   strex %2, %1, [%3]\n"
                             "   cmp %2, #0\n"
                             "   bne 1b\n"
                             "   dmb ish\n"
                             : "=&r"(old), "=&r"(tmp), "=&r"(fail)
                             : "r"(uaddr), "r"(oparg)
                             : "cc", "memory");
        break;
    // With 5 in the word and oparg 3, 8 is stored and *oval becomes 5; the sum wraps at 32 bits.
    case FUTEX_OP_ADD:
        FUTEX_OP_LOOP("add");
        break;
    case FUTEX_OP_OR:
        FUTEX_OP_LOOP("orr");
        break;
    // bic clears the bits set in oparg, so the caller passes the mask uninverted: 0xe with oparg
    // 0x6 leaves 0x8.
    case FUTEX_OP_ANDN:
        FUTEX_OP_LOOP("bic");
        break;
    case FUTEX_OP_XOR:
        FUTEX_OP_LOOP("eor");
        break;
    default:
        // An unknown operation leaves both the user word and *oval untouched.
        return -ENOSYS;
    }
    *oval = (int)old;
    return 0;
}

} // extern "C"
