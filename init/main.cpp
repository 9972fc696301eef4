#include <asm/early_io.h>
#include <kavro/types.h>
extern "C" [[noreturn]] void start_kernel()
{
    volatile u32 *uart = (volatile u32 *)early_io_map(0x09000000, 0x1000);
    const char *s = "hello from virtual\n";
    while (*s) *uart = *s++;
    for (;;) {}
}
