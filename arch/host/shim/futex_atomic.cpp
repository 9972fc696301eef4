// The atomic futex-word steps on the host: the compiler's atomics on the
// host pointer the test passes; a null pointer stands for an unmapped word.
#include <kavro/errno.h>
#include <kavro/futex.h>

extern "C" {

int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval)
{
    if (!access_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    u32 expected = oldval;
    __atomic_compare_exchange_n(uaddr, &expected, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    *uval = expected;
    return 0;
}

int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr)
{
    if (!access_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    u32 old;
    switch (op) {
    case FUTEX_OP_SET: old = __atomic_exchange_n(uaddr, oparg, __ATOMIC_SEQ_CST); break;
    case FUTEX_OP_ADD: old = __atomic_fetch_add(uaddr, oparg, __ATOMIC_SEQ_CST); break;
    case FUTEX_OP_OR: old = __atomic_fetch_or(uaddr, oparg, __ATOMIC_SEQ_CST); break;
    case FUTEX_OP_ANDN: old = __atomic_fetch_and(uaddr, ~oparg, __ATOMIC_SEQ_CST); break;
    case FUTEX_OP_XOR: old = __atomic_fetch_xor(uaddr, oparg, __ATOMIC_SEQ_CST); break;
    default: return -ENOSYS;
    }
    *oval = (int)old;
    return 0;
}

} // extern "C"
