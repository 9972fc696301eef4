// The flattened device tree as the boot loader passed it, and the early
// scans of the start-up.
#pragma once

#include <kavro/types.h>

extern "C" {
// The tree (mapped at its fixed virtual address), null when none.
extern void *initial_boot_params;
extern phys_addr_t initial_boot_params_phys;
// CRC32 (big-endian, seed ~0, over the total size) kept after the scan.
extern u32 of_fdt_crc32;
// Root cells, for "reg" and "kavro,elfcorehdr".
extern int dt_root_addr_cells, dt_root_size_cells;
// The initial RAM disk and the crash-dump header found in /chosen.
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
extern unsigned long long elfcorehdr_addr, elfcorehdr_size;
// The machine name (root "model", else its first "compatible").
extern const char *of_machine_name;

// Calls `it` for every node in tree order until it returns non-zero;
// returns that value or 0.
int of_scan_flat_dt(const void *fdt,
                    int (*it)(const void *fdt, int node, const char *uname, int depth, void *data),
                    void *data);
// Acts on /chosen (named "chosen" or "chosen@0", depth 1) only: command
// line, initial RAM disk, crash-dump header, random seed. Returns 1 there,
// else 0. `data` is the command-line buffer (COMMAND_LINE_SIZE bytes).
int early_chosen_scan(const void *fdt, int node, const char *uname, int depth, void *data);
// The root's #address-cells and #size-cells.
int early_root_scan(const void *fdt, int node, const char *uname, int depth, void *data);
// Checks the tree (within the `max_size` bytes mapped there) and records
// it; false when `fdt` is no valid tree. `fdt` must stay mapped.
bool early_init_dt_verify(void *fdt, phys_addr_t phys, size_t max_size);
void early_init_dt_scan_nodes(char *cmdline);
// Selects the machine from the tree's root; false without a usable tree.
bool early_fdt_machine_setup(void *fdt, phys_addr_t phys, size_t max_size, char *cmdline);
// Reads `cells` big-endian 32-bit cells as one number.
u64 of_read_number(const u32 *cells, int count);
// The path named by /chosen "stdout-path" (options after ':' cut off)
// as a node offset, and the options; negative when absent.
int of_stdout_node(const void *fdt, const char **options);

// Where the random seed of /chosen goes: the random pool installs its
// taker before the tree is scanned; without one the seed is only removed.
void of_fdt_set_seed_taker(void (*take)(const void *buf, size_t len));
}
