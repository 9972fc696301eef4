// UDP's packet-free rules: the automatic port search over the port table's
// slots and the checks of a received datagram's header.
#pragma once

#include <kavro/types.h>

// The search sees the table through these: collect(slot, map) sets bit
// (port >> log) of the 256-bit map for every port in use in the slot (the
// slot stays locked until release(slot)); take(port) claims a free
// candidate while its slot is still locked (0, or an error to go on with
// the next slot); reserved(port) answers ip_local_reserved_ports; yield()
// lets the processor go between slots.
struct udp_port_search_ops {
    void *ctx;
    void (*collect)(void *ctx, unsigned int slot, unsigned long *map);
    int (*take)(void *ctx, u16 port);
    void (*release)(void *ctx, unsigned int slot);
    bool (*reserved)(void *ctx, u16 port);
    void (*yield)(void *ctx);
};
#define UDP_PORT_MAP_LONGS (256 / (8 * sizeof(unsigned long)))

// Ports low..high; the table has 2^log slots (256..65536); r is the random
// value of this search; mix the namespace's hash mix added to a port before
// masking. The port taken, or -EADDRINUSE.
int udp_port_search(const udp_port_search_ops *ops, int low, int high, unsigned int log, u32 mix, u32 r);

// The slot of a port.
static inline unsigned int udp_port_slot(u16 port, u32 mix, unsigned int log)
{
    return (port + mix) & ((1u << log) - 1);
}
// Slots for the memory size (bytes): one per 2 MiB, 256..65536, a power of
// two; a non-zero boot value overrides (rounded to a power of two, bounded).
unsigned int udp_table_log(u64 mem_bytes, unsigned long uhash_entries);
// udp_mem's middle value in pages: max(free buffer pages / 8, 128).
unsigned long udp_mem_base(unsigned long buffer_pages);

// A received datagram's header against the bytes that arrived (len, from
// the UDP header on). 0: good, with *ulen the datagram's own length (the
// packet is trimmed to it); -EINVAL: length under 8 or past the packet
// (InErrors). UDP-Lite's length field is its checksum coverage instead:
// 0 means all, else at least 8 and within the packet; its datagram is the
// whole packet. *cov: the bytes the sum covers.
int udp_hdr_check(const u8 *uh, unsigned int len, bool lite, unsigned int *ulen, unsigned int *cov);
