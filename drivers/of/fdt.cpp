// Early device-tree services: the scans of the flattened tree that the
// start-up needs before any allocator exists.
#include <kavro/crc.h>
#include <kavro/init.h>
#include <kavro/of_fdt.h>
#include <kavro/string.h>

extern "C" {
#include <libfdt.h>
}

extern "C" {
void *initial_boot_params;
phys_addr_t initial_boot_params_phys;
// CRC-32 of the whole tree, seeded with all ones. It must match the bytes as they now stand, so it
// is computed again after the seed is cut out of the tree.
u32 of_fdt_crc32;

namespace {
// Stays null until a taker is set. A seed met before that is still erased from the tree, so the
// taker has to be set ahead of the /chosen scan.
void (*seed_taker)(const void *buf, size_t len);
} // namespace

void of_fdt_set_seed_taker(void (*take)(const void *buf, size_t len)) { seed_taker = take; }
// Cell counts for addresses and sizes, the same values early_root_scan falls back to when the root
// lacks the properties.
int dt_root_addr_cells = 2, dt_root_size_cells = 1;
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;
unsigned long long elfcorehdr_addr, elfcorehdr_size;
const char *of_machine_name;
}

namespace {

// A property of `cells` 32-bit cells read as one number; false when its
// length is neither one nor two cells.
bool read_cells_prop(const void *fdt, int node, const char *name, u64 *out)
{
    int len;
    const fdt32_t *p = (const fdt32_t *)fdt_getprop(fdt, node, name, &len);
    // Accepting 4 or 8 bytes lets a property be one or two cells wide whatever the root's cell
    // counts say.
    if (!p || (len != 4 && len != 8))
        return false;
    *out = of_read_number((const u32 *)p, len / 4);
    return true;
}

// The end is exclusive: start 0x48000000 and end 0x48200000 give a size of 0x200000. A missing
// bound or an empty or reversed range leaves both globals untouched.
void scan_initrd(const void *fdt, int node)
{
    u64 start, end;
    if (!read_cells_prop(fdt, node, "kavro,initrd-start", &start))
        return;
    if (!read_cells_prop(fdt, node, "kavro,initrd-end", &end))
        return;
    if (end <= start)
        return;
    phys_initrd_start = start;
    phys_initrd_size = (unsigned long)(end - start);
}

void scan_elfcorehdr(const void *fdt, int node)
{
    int len;
    const fdt32_t *p = (const fdt32_t *)fdt_getprop(fdt, node, "kavro,elfcorehdr", &len);
    int cells = dt_root_addr_cells + dt_root_size_cells;
    // The address and size lie back to back in the root's cell widths. With the defaults of 2 and
    // 1 that is 12 bytes at least; anything longer is accepted and its tail ignored.
    if (!p || len < cells * 4)
        return;
    elfcorehdr_addr = of_read_number((const u32 *)p, dt_root_addr_cells);
    elfcorehdr_size = of_read_number((const u32 *)p + dt_root_addr_cells, dt_root_size_cells);
}

// Appends at most up to the buffer's last byte; the result stays
// terminated.
void append_cut(char *cmdline, const char *text, int text_len)
{
    size_t have = strnlen(cmdline, COMMAND_LINE_SIZE - 1);
    size_t room = COMMAND_LINE_SIZE - 1 - have;
    // A property need not end in a zero byte, so the search stops at its length. Nothing is put
    // between joined texts: a separating space has to be part of one of them.
    size_t n = strnlen(text, (size_t)text_len);
    if (n > room)
        n = room;
    memcpy(cmdline + have, text, n);
    cmdline[have + n] = 0;
}

// Visits nodes in tree order, the root at depth 0, until the callback returns nonzero; that value
// is passed on. A full walk gives 0.
int node_depth_walk(const void *fdt,
                    int (*it)(const void *fdt, int node, const char *uname, int depth, void *data),
                    void *data)
{
    int depth = 0;
    for (int node = 0; node >= 0; node = fdt_next_node(fdt, node, &depth)) {
        // Stepping past the root's end takes the depth below zero, possibly with an offset that is
        // not negative, so the loop test alone would not stop there.
        if (depth < 0)
            break;
        const char *name = fdt_get_name(fdt, node, nullptr);
        if (!name)
            continue;
        int r = it(fdt, node, name, depth, data);
        if (r)
            return r;
    }
    return 0;
}

} // namespace

extern "C" {

// Joins big-endian cells, the most significant first: {0x1, 0x80000000} gives 0x180000000. Past
// two cells the upper ones are shifted out.
u64 of_read_number(const u32 *cells, int count)
{
    u64 v = 0;
    for (int i = 0; i < count; i++)
        v = (v << 32) | fdt32_ld((const fdt32_t *)&cells[i]);
    return v;
}

int of_scan_flat_dt(const void *fdt,
                    int (*it)(const void *fdt, int node, const char *uname, int depth, void *data),
                    void *data)
{
    if (!fdt)
        return 0;
    return node_depth_walk(fdt, it, data);
}

// Acts on the root alone and returns 1 there, which ends the walk at its first node.
int early_root_scan(const void *fdt, int node, const char *uname, int depth, void *data)
{
    if (depth != 0)
        return 0;
    int len;
    const fdt32_t *p = (const fdt32_t *)fdt_getprop(fdt, node, "#size-cells", &len);
    dt_root_size_cells = (p && len == 4) ? (int)fdt32_ld(p) : 1;
    p = (const fdt32_t *)fdt_getprop(fdt, node, "#address-cells", &len);
    dt_root_addr_cells = (p && len == 4) ? (int)fdt32_ld(p) : 2;
    return 1;
}

// Returns 0 to keep the walk going until /chosen is met, then 1 to end it. With a null data
// pointer no node matches, so the initrd, crash header and seed are not read either.
int early_chosen_scan(const void *fdt, int node, const char *uname, int depth, void *data)
{
    if (depth != 1 || !data || (strcmp(uname, "chosen") != 0 && strcmp(uname, "chosen@0") != 0))
        return 0;
    char *cmdline = (char *)data;

    scan_initrd(fdt, node);
    scan_elfcorehdr(fdt, node);

    int len;
    const char *args = (const char *)fdt_getprop(fdt, node, "bootargs", &len);
    cmdline[0] = 0;
    if (args && len > 0)
        append_cut(cmdline, args, len);
    const char *extra = (const char *)fdt_getprop(fdt, node, "bootargs-append", &len);
    if (extra && len > 0 && extra[0])
        append_cut(cmdline, extra, len);

    const void *seed = fdt_getprop(fdt, node, "rng-seed", &len);
    if (seed && len > 0) {
        // The taker runs before the property is overwritten, since it is handed a pointer into the
        // tree itself.
        if (seed_taker)
            seed_taker(seed, (size_t)len);
        // The seed must not be found again (by a later kernel, or through
        // the tree exported to user space).
        fdt_nop_property((void *)fdt, node, "rng-seed");
        // Blanking the property changed bytes but not the total size, so the checksum is taken
        // over the same length. The write also means the tree must be mapped writable.
        of_fdt_crc32 = crc32_be(~0u, (const u8 *)fdt, fdt_totalsize(fdt));
    }
    return 1;
}

// The order of the tests matters: the header must fit before it is read, and the total size must
// fit the mapping before the full check walks that far. The globals are set only on success.
bool early_init_dt_verify(void *fdt, phys_addr_t phys, size_t max_size)
{
    // The whole structure is checked once, within what is mapped, so that
    // the scans below can trust the offsets they walk.
    if (!fdt || max_size < sizeof(fdt_header) || fdt_check_header(fdt) != 0 ||
        fdt_totalsize(fdt) > max_size || fdt_check_full(fdt, fdt_totalsize(fdt)) != 0)
        return false;
    initial_boot_params = fdt;
    initial_boot_params_phys = phys;
    of_fdt_crc32 = crc32_be(~0u, (const u8 *)fdt, fdt_totalsize(fdt));
    return true;
}

void early_init_dt_scan_nodes(char *cmdline)
{
    // Without a /chosen node the command line is empty.
    if (cmdline)
        cmdline[0] = 0;
    // The root goes first because the /chosen scan splits the crash header property by the cell
    // counts found here.
    of_scan_flat_dt(initial_boot_params, early_root_scan, nullptr);
    of_scan_flat_dt(initial_boot_params, early_chosen_scan, cmdline);
}

bool early_fdt_machine_setup(void *fdt, phys_addr_t phys, size_t max_size, char *cmdline)
{
    if (!early_init_dt_verify(fdt, phys, max_size))
        return false;
    // One generic machine serves every tree; its name is the model.
    const char *name = (const char *)fdt_getprop(fdt, 0, "model", nullptr);
    if (!name)
        name = (const char *)fdt_getprop(fdt, 0, "compatible", nullptr);
    // The name points into the tree, not to a copy, so it lives only as long as that mapping. For
    // "compatible", a list of strings, it reads as the first entry.
    of_machine_name = name ? name : "<unknown>";
    early_init_dt_scan_nodes(cmdline);
    return true;
}

// Returns a node offset, or a negative value on failure. For "serial0:115200n8" n stops at 7,
// options points at "115200n8", and "serial0" is looked up as an alias.
int of_stdout_node(const void *fdt, const char **options)
{
    if (!fdt)
        return -1;
    int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen < 0)
        return -1;
    int len;
    const char *path = (const char *)fdt_getprop(fdt, chosen, "stdout-path", &len);
    if (!path || len <= 0)
        return -1;
    int n = 0;
    while (n < len && path[n] && path[n] != ':')
        n++;
    // Options point into the property and are null without a colon. They are written before the
    // node is looked up, so they may be set even when the result is negative.
    if (options)
        *options = (n < len && path[n] == ':') ? path + n + 1 : nullptr;
    if (path[0] != '/') {
        // An alias name.
        const char *full = fdt_get_alias_namelen(fdt, path, n);
        if (!full)
            return -1;
        return fdt_path_offset(fdt, full);
    }
    // The path is passed with its length because it may end at a colon rather than a zero byte.
    return fdt_path_offset_namelen(fdt, path, n);
}

} // extern "C"
