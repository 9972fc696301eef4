// PL011 early output. The register base comes from the device tree; until
// early_pl011_setup has found one, output is dropped.
#include <kavro/early_output.h>
#include <kavro/errno.h>
#include <kavro/string.h>

extern "C" {
#include <libfdt.h>
}

namespace {

constexpr uintptr_t UART_DR = 0x00;
constexpr uintptr_t UART_FR = 0x18;
constexpr uint32_t UART_FR_TXFF = 1u << 5;

// Zero doubles as "not set up", which is what early_putc tests.
uintptr_t pl011_base;

bool node_is_pl011(const void *fdt, int node)
{
    // libfdt returns 0 for a match, 1 for none and a negative value on error.
    return fdt_node_check_compatible(fdt, node, "arm,pl011") == 0;
}

// Reads the first address of a node's "reg", honouring the parent's
// #address-cells. Addresses above 4 GiB cannot be reached with the MMU off.
int node_address(const void *fdt, int node, uint64_t *addr)
{
    int parent = fdt_parent_offset(fdt, node);
    if (parent < 0)
        return -ENODEV;
    // The size of an address is set by the parent node, not by the node itself. libfdt answers 2
    // when the property is absent.
    int ac = fdt_address_cells(fdt, parent);
    if (ac < 1 || ac > 2)
        return -ENODEV;
    int len;
    const fdt32_t *reg = (const fdt32_t *)fdt_getprop(fdt, node, "reg", &len);
    if (!reg || len < ac * 4)
        return -ENODEV;
    uint64_t a = 0;
    // The high cell comes first: cells 0 and 0x09000000 give 0x09000000.
    for (int i = 0; i < ac; i++)
        a = (a << 32) | fdt32_ld(&reg[i]);
    *addr = a;
    return 0;
}

int chosen_stdout(const void *fdt)
{
    int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen < 0)
        return -1;
    int len;
    const char *path = (const char *)fdt_getprop(fdt, chosen, "stdout-path", &len);
    if (!path || len <= 0)
        return -1;
    // "path:options": only the path names the node.
    int n = 0;
    // Stops at len too, so a missing terminator does no harm. "serial0:115200n8" gives n = 7, and
    // libfdt looks "serial0" up as an alias.
    while (n < len && path[n] && path[n] != ':')
        n++;
    return fdt_path_offset_namelen(fdt, path, n);
}

inline void mmio_write32(uintptr_t a, uint32_t v) { *(volatile uint32_t *)a = v; }
inline uint32_t mmio_read32(uintptr_t a) { return *(volatile uint32_t *)a; }

} // namespace

int early_pl011_setup(const void *fdt)
{
    if (!fdt || fdt_check_header(fdt) != 0)
        return -ENODEV;
    // If stdout-path is missing or names another kind of device, the first PL011 in the tree is
    // used. pl011_base changes only on success.
    int node = chosen_stdout(fdt);
    if (node < 0 || !node_is_pl011(fdt, node))
        node = fdt_node_offset_by_compatible(fdt, -1, "arm,pl011");
    if (node < 0)
        return -ENODEV;
    uint64_t addr;
    if (node_address(fdt, node, &addr) != 0 || addr >> 32)
        return -ENODEV;
    pl011_base = (uintptr_t)addr;
    return 0;
}

uintptr_t early_pl011_base() { return pl011_base; }

void early_putc(char c)
{
    if (!pl011_base)
        return;
    // Recurses only once, since '\r' is not '\n'.
    if (c == '\n')
        early_putc('\r');
    // Nothing here enables the UART or sets its speed; both must already be done.
    while (mmio_read32(pl011_base + UART_FR) & UART_FR_TXFF) {
    }
    mmio_write32(pl011_base + UART_DR, (unsigned char)c);
}

void early_write(const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++)
        early_putc(s[i]);
}

void early_puts(const char *s) { early_write(s, strlen(s)); }

void early_puthex(uint32_t v)
{
    static const char digits[] = "0123456789abcdef";
    early_puts("0x");
    // Leading zeros are kept: 0x1f prints as 0x0000001f.
    for (int shift = 28; shift >= 0; shift -= 4)
        early_putc(digits[(v >> shift) & 15]);
}
