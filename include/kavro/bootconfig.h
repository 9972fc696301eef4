// Cutting a boot configuration off the end of the initial RAM disk.
#pragma once

#include <kavro/types.h>

extern "C" {
// The RAM disk's size without a trailing boot configuration (size, then
// the configuration, its size and checksum words and "#BOOTCONFIG\n");
// unchanged when there is none or it would pass the start.
unsigned long bootconfig_trim(const u8 *data, unsigned long size);
}
