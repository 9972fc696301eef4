// The futex hash table, sized at start-up: 256 buckets per possible CPU,
// rounded up to a power of two.
#include <kavro/futex.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/mm_cpu.h>

namespace {

int futex_init()
{
    unsigned long size = 1;
    while (size < 256ul * NR_CPUS)
        size <<= 1;
    unsigned int shift;
    auto *table = (futex_hash_bucket *)alloc_large_system_hash("futex", sizeof(futex_hash_bucket), size, 0, 0,
                                                               &shift, nullptr, size, size);
    futex_hash_setup(table, 1u << shift);
    return 0;
}

} // namespace

core_initcall(futex_init);
