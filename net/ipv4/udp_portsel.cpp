// UDP port search, table sizing and header checks.
#include "udp_portsel.h"

#include <kavro/byteorder.h>
#include <kavro/errno.h>
#include <kavro/string.h>

static bool map_test(const unsigned long *map, unsigned int bit)
{
    const unsigned int w = 8 * sizeof(unsigned long);
    return (map[bit / w] >> (bit % w)) & 1;
}

int udp_port_search(const udp_port_search_ops *ops, int low, int high, unsigned int log, u32 mix, u32 r)
{
    if (low > high || low < 0 || high > 65535 || log > 16)
        return -EADDRINUSE;
    u32 remaining = (u32)(high - low) + 1;
    u32 size = 1u << log;
    // first = low + r scaled into the range; the step keeps the slot (a
    // multiple of the table size) and, being odd times it, visits every
    // port of the slot before coming back.
    u16 first = (u16)(low + (u32)(((u64)r * remaining) >> 32));
    u16 step = (u16)((r | 1u) * size);
    u16 last = (u16)(first + size);
    unsigned long map[UDP_PORT_MAP_LONGS];
    do {
        unsigned int slot = udp_port_slot(first, mix, log);
        memset(map, 0, sizeof(map));
        ops->collect(ops->ctx, slot, map);
        u16 snum = first;
        do {
            if (low <= snum && snum <= high && !map_test(map, (unsigned int)snum >> log) &&
                !(ops->reserved && ops->reserved(ops->ctx, snum))) {
                if (!ops->take(ops->ctx, snum)) {
                    ops->release(ops->ctx, slot);
                    return snum;
                }
            }
            snum = (u16)(snum + step);
        } while (snum != first);
        ops->release(ops->ctx, slot);
        if (ops->yield)
            ops->yield(ops->ctx);
    } while (++first != last);
    return -EADDRINUSE;
}

unsigned int udp_table_log(u64 mem_bytes, unsigned long uhash_entries)
{
    u64 want = uhash_entries ? (u64)uhash_entries : mem_bytes >> 21;
    unsigned int log = 8;
    while (log < 16 && (1ull << log) < want)
        log++;
    return log;
}

unsigned long udp_mem_base(unsigned long buffer_pages)
{
    unsigned long l = buffer_pages / 8;
    return l < 128 ? 128 : l;
}

int udp_hdr_check(const u8 *uh, unsigned int len, bool lite, unsigned int *ulen, unsigned int *cov)
{
    if (!uh || len < 8)
        return -EINVAL;
    unsigned int field = get_unaligned_be16(uh + 4);
    if (lite) {
        if (field == 0)
            field = len;
        else if (field < 8 || field > len)
            return -EINVAL;
        *ulen = len;
        *cov = field;
        return 0;
    }
    if (field < 8 || field > len)
        return -EINVAL;
    *ulen = field;
    *cov = field;
    return 0;
}
