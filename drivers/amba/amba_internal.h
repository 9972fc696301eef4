// What the AMBA bus's files share: reading a block's id registers.
#pragma once

#include <kavro/amba/bus.h>

// The cell id every PrimeCell shows in 0xFF0..0xFFC.
#define AMBA_CID 0xb105f00du

// Reads the peripheral id (0xFE0..0xFEC) and the cell id (0xFF0..0xFFC),
// one byte from each register; the hardware reader maps the block.
u32 amba_read_ids(amba_device *dev, u32 *cid);
// Replaces the reader (the host tests' model of a block).
void amba_set_id_reader(u32 (*reader)(amba_device *dev, u32 *cid));
int amba_bus_init(void);
