// Boot configuration appended to the initial RAM disk is not supported; it
// is only cut off so that the RAM disk's contents end where they should.
#include <kavro/bootconfig.h>
#include <kavro/printk.h>
#include <kavro/string.h>

extern "C" unsigned long bootconfig_trim(const u8 *data, unsigned long size)
{
    static const char magic[] = "#BOOTCONFIG\n";
    const unsigned long magic_len = sizeof(magic) - 1;
    if (size < magic_len + 8)
        return size;
    // Loaders may pad the RAM disk to 4 bytes: look up to 3 bytes earlier.
    for (unsigned long pad = 0; pad < 4 && magic_len + 8 + pad <= size; pad++) {
        unsigned long at = size - magic_len - pad;
        if (memcmp(data + at, magic, magic_len))
            continue;
        const u8 *hdr = data + at - 8;
        u32 cfg = (u32)hdr[0] | (u32)hdr[1] << 8 | (u32)hdr[2] << 16 | (u32)hdr[3] << 24;
        unsigned long hdr_off = at - 8;
        if (cfg > hdr_off) {
            printk(KERN_ERR "bootconfig size %d is greater than initrd size %ld\n", (int)cfg, (long)size);
            return size;
        }
        return hdr_off - cfg;
    }
    return size;
}
