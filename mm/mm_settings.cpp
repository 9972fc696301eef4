// The settings of user address spaces (the vm sysctl values and the boot
// parameters), with setters that keep their rules. Apart from the area code
// so that the sysctl tables can name them without pulling it in.
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mm_types.h>
#include <kavro/page.h>

extern "C" {

int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
unsigned long mmap_min_addr = 4096;
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 131072;
unsigned long sysctl_admin_reserve_kbytes = 8192;
int mmap_rnd_bits = 8;
int sysctl_legacy_va_layout;
unsigned long stack_guard_gap = 256ul << PAGE_SHIFT; // 1 MiB
unsigned long fault_around_bytes = 65536;
bool ignore_rlimit_data;

int mm_set_max_map_count(long v)
{
    if (v < 0 || v > 0x7fffffff)
        return -EINVAL;
    sysctl_max_map_count = (int)v;
    return 0;
}

int mm_set_mmap_min_addr(unsigned long v)
{
    if (v >= TASK_SIZE)
        return -EINVAL;
    mmap_min_addr = v;
    return 0;
}

int mm_set_overcommit_memory(long v)
{
    if (v < 0 || v > 2)
        return -EINVAL;
    sysctl_overcommit_memory = (int)v;
    return 0;
}

int mm_set_overcommit_ratio(long v)
{
    if (v < 0 || v > 0x7fffffff)
        return -EINVAL;
    sysctl_overcommit_ratio = (int)v;
    sysctl_overcommit_kbytes = 0;
    return 0;
}

int mm_set_overcommit_kbytes(unsigned long v)
{
    sysctl_overcommit_kbytes = v;
    sysctl_overcommit_ratio = 0;
    return 0;
}

int mm_set_user_reserve_kbytes(unsigned long v)
{
    sysctl_user_reserve_kbytes = v;
    return 0;
}

int mm_set_admin_reserve_kbytes(unsigned long v)
{
    sysctl_admin_reserve_kbytes = v;
    return 0;
}

int mm_set_mmap_rnd_bits(long v)
{
    if (v < 8 || v > 16)
        return -EINVAL;
    mmap_rnd_bits = (int)v;
    return 0;
}

int mm_set_legacy_va_layout(long v)
{
    if (v < 0)
        return -EINVAL;
    sysctl_legacy_va_layout = v != 0;
    return 0;
}

int mm_set_fault_around_bytes(unsigned long v)
{
    // A power-of-two number of pages, at least one, at most a page table
    // (512 entries): more is refused.
    if (v / PAGE_SIZE > 512)
        return -EINVAL;
    unsigned long pages = v / PAGE_SIZE;
    unsigned long p = 1;
    while (p * 2 <= pages)
        p *= 2;
    fault_around_bytes = p * PAGE_SIZE;
    return 0;
}

} // extern "C"

namespace {

// Both handlers take their word (non-zero): it is not passed on to the
// first program.
int early_stack_guard_gap(char *arg)
{
    if (!arg)
        return 0;
    unsigned long v = 0;
    for (const char *s = arg; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (unsigned long)(*s - '0');
    stack_guard_gap = v << PAGE_SHIFT;
    return 1;
}
__setup("stack_guard_gap=", early_stack_guard_gap);

int early_ignore_rlimit_data(char *)
{
    ignore_rlimit_data = true;
    return 1;
}
__setup("ignore_rlimit_data", early_ignore_rlimit_data);

} // namespace
