// The device-tree MAC rules over any tree: what they read and change.
#pragma once

#include <kavro/types.h>

struct of_mac_tree {
    void *ctx;
    // The property's value and length, or null when absent.
    const void *(*get_prop)(void *ctx, int node, const char *name, int *len);
    bool (*read_u32)(void *ctx, int node, const char *name, u32 *out);
    void (*remove_prop)(void *ctx, int node, const char *name);
    // Adds or replaces a property.
    int (*set_prop)(void *ctx, int node, const char *name, const void *val, int len);
    // The node's non-volatile cell of that name: 0, -ENOENT, -EPROBE_DEFER...
    int (*nvmem_cell)(void *ctx, int node, const char *cell, const u8 **buf, size_t *len);
};

int of_get_mac_address_in(const of_mac_tree *t, int np, u8 *addr);
// A non-volatile cell's bytes as an address: "mac-address" (6 bytes) or
// "mac-address-ascii" (17 bytes of text).
int nvmem_mac_from_cell(const char *cell_name, const u8 *cell, size_t len, u8 *addr);
