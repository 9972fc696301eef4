// Exec's argument and environment strings and its identity rule: the parts
// that need no running process (host-tested). The strings go onto the new
// address space's stack from the top down; the stack area is one page at
// first and grows down as the strings are written, within the limit set by
// bprm_stack_limits.
#include <kavro/binfmts.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/gfp.h>
#include <kavro/mm_types.h>
#include <kavro/page.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {

long exec_string_room(unsigned long rlim_stack, unsigned long argc, unsigned long envc)
{
    unsigned long limit = rlim_stack / 4;
    if (limit > ARG_AREA_MAX)
        limit = ARG_AREA_MAX;
    if (limit < ARG_AREA_MIN)
        limit = ARG_AREA_MIN;
    // An empty argv still gets one (empty) string.
    unsigned long ptrs = ((argc ? argc : 1) + envc) * sizeof(u32);
    if (ptrs >= limit)
        return -E2BIG;
    return (long)(limit - ptrs);
}

int bprm_stack_limits(binprm *bprm)
{
    long room = exec_string_room(bprm->rlim_stack, (unsigned long)bprm->argc, (unsigned long)bprm->envc);
    if (room < 0)
        return (int)room;
    bprm->argmin = (unsigned long)room <= bprm->p ? bprm->p - (unsigned long)room : 0;
    return 0;
}

int bprm_write_stack(binprm *bprm, unsigned long addr, const void *src, unsigned long len)
{
    if (!len)
        return 0;
    // The stack area grows down over what the strings take (the remote
    // access expands a growing-down area as a fault would).
    int done = bprm->stack_access(bprm, addr, (void *)src, (int)len, true);
    return done == (int)len ? 0 : -EFAULT;
}

int bprm_read_stack(binprm *bprm, unsigned long addr, void *dst, unsigned long len)
{
    if (!len)
        return 0;
    int done = bprm->stack_access(bprm, addr, dst, (int)len, false);
    return done == (int)len ? 0 : -EFAULT;
}

int copy_string_kernel(const char *arg, binprm *bprm)
{
    unsigned long len = strlen(arg) + 1;
    if (!exec_arg_fits(bprm, len))
        return -E2BIG;
    unsigned long pos = bprm->p - len;
    int err = bprm_write_stack(bprm, pos, arg, len);
    if (err)
        return err;
    bprm->p = pos;
    return 0;
}

int count_strings(const char *const *user_array, int max)
{
    if (!user_array)
        return 0;
    int i = 0;
    for (;;) {
        const char *p;
        if (get_user(p, user_array + i))
            return -EFAULT;
        if (!p)
            return i;
        if (i >= max)
            return -E2BIG;
        i++;
    }
}

int copy_strings(int count, const char *const *user_array, binprm *bprm)
{
    char *chunk = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!chunk)
        return -ENOMEM;
    int ret = 0;
    while (count-- > 0) {
        const char *str;
        if (get_user(str, user_array + count)) {
            ret = -EFAULT;
            break;
        }
        long len = strnlen_user(str, (long)MAX_ARG_STRLEN);
        if (!len) {
            ret = -EFAULT;
            break;
        }
        if (!exec_arg_fits(bprm, (unsigned long)len)) {
            ret = -E2BIG;
            break;
        }
        // From the end of the string down, a page at a time, so that the
        // copies meet page boundaries of the new stack.
        unsigned long pos = bprm->p - (unsigned long)len;
        unsigned long left = (unsigned long)len;
        while (left) {
            unsigned long end = pos + left;
            unsigned long n = end & (PAGE_SIZE - 1);
            if (!n)
                n = PAGE_SIZE;
            if (n > left)
                n = left;
            if (copy_from_user(chunk, str + (left - n), n)) {
                ret = -EFAULT;
                break;
            }
            ret = bprm_write_stack(bprm, end - n, chunk, n);
            if (ret)
                break;
            left -= n;
        }
        if (ret)
            break;
        // The string changed under us: its terminator must still be there.
        char last;
        if (bprm_read_stack(bprm, pos + (unsigned long)len - 1, &last, 1) || last) {
            ret = -EFAULT;
            break;
        }
        bprm->p = pos;
    }
    kfree(chunk);
    return ret;
}

int remove_arg_zero(binprm *bprm)
{
    if (!bprm->argc)
        return 0;
    // argv[0] is the lowest string: step over it and its NUL.
    for (;;) {
        char c;
        if (bprm->p >= TASK_SIZE || bprm_read_stack(bprm, bprm->p, &c, 1))
            return -EFAULT;
        bprm->p++;
        if (!c)
            break;
    }
    bprm->argc--;
    return 0;
}

void bprm_apply_setid(cred *new_cred, unsigned short mode, u32 file_uid, u32 file_gid, bool nosuid,
                      unsigned int unsafe)
{
    if (nosuid || (unsafe & (LSM_UNSAFE_SHARE | LSM_UNSAFE_PTRACE | LSM_UNSAFE_NO_NEW_PRIVS)))
        return;
    if (!(mode & (S_ISUID | S_ISGID)))
        return;
    if (mode & S_ISUID)
        new_cred->euid = new_cred->suid = new_cred->fsuid = file_uid;
    // A set-group-ID bit without group execute marks mandatory locking,
    // not a group change.
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        new_cred->egid = new_cred->sgid = new_cred->fsgid = file_gid;
}

} // extern "C"
