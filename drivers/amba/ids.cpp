// Reading a PrimeCell's id registers from its memory block.
#include <asm/io.h>

#include "amba_internal.h"

u32 amba_read_ids(amba_device *dev, u32 *cid)
{
    size_t size = (size_t)(dev->res.end - dev->res.start + 1);
    if (size < 0x1000)
        return 0;
    // Only the last 4 KiB of the block are mapped: 0x3000 bytes at 0x9000 are mapped from 0xb000.
    volatile u32 *base = (volatile u32 *)ioremap(dev->res.start + size - 0x1000, 0x1000);
    if (!base)
        return 0;
    u32 pid = 0, c = 0;
    // Each register gives one byte, lowest first: 0x11, 0x10, 0x04, 0x00 make 0x00041011.
    for (int i = 0; i < 4; i++) {
        pid |= (base[(0xfe0 >> 2) + i] & 0xff) << (i * 8);
        c |= (base[(0xff0 >> 2) + i] & 0xff) << (i * 8);
    }
    iounmap(base);
    *cid = c;
    return pid;
}
