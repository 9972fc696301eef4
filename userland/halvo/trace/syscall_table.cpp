/*
 * Maps system-call numbers to names and to a gapless index, and back. syscall_table_index and
 * syscall_table_number_at are inverses, and the name functions are built on them.
 */
#include "syscall_table.h"

#include <cstring>

const syscall_table &syscall_table_native()
{
#ifdef __arm__
    return syscall_table_arm;
#else
    return syscall_table_host;
#endif
}

int syscall_table_size(const syscall_table &t)
{
    return t.count + t.private_count;
}

int syscall_table_index(const syscall_table &t, long nr)
{
    if (nr >= 0 && nr < t.count)
        return int(nr);
    // On ARM 0xf0006 gives 447 + 5 = 452, the last index.
    if (t.private_count && nr >= t.private_base && nr < t.private_base + t.private_count)
        return t.count + int(nr - t.private_base);
    return -1;
}

long syscall_table_number_at(const syscall_table &t, int index)
{
    // The index must be within 0 and the table size; it is not checked.
    return index < t.count ? index : t.private_base + (index - t.count);
}

const char *syscall_table_name(const syscall_table &t, long nr)
{
    int i = syscall_table_index(t, nr);
    if (i < 0)
        return nullptr;
    return i < t.count ? t.names[i] : t.private_names[i - t.count];
}

long syscall_table_lookup(const syscall_table &t, const char *name)
{
    for (int i = 0; i < syscall_table_size(t); i++) {
        long nr = syscall_table_number_at(t, i);
        // Unused numbers have a null name and are passed over.
        const char *n = syscall_table_name(t, nr);
        if (n && !strcmp(n, name))
            return nr;
    }
    return -1;
}
