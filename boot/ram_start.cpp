// Finding the start of RAM from the device tree's memory nodes.
//
// This runs before the wrapper has rebased its global-offset table, so it
// touches no global data and calls nothing that might: it walks the
// flattened tree itself, reading every field byte by byte (the MMU may be
// off, where unaligned loads fault).
#include "runtime.h"

namespace {

constexpr uint32_t FDT_MAGIC = 0xD00DFEED;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;

inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline bool same(const uint8_t *a, uint32_t alen, const char *b)
{
    // a is a property value or name of at most alen bytes; b a terminated
    // literal. Equal when a holds b and its terminator within alen.
    for (uint32_t i = 0;; i++) {
        if (i >= alen)
            return false;
        if (a[i] != (uint8_t)b[i])
            return false;
        if (!b[i])
            return true;
    }
}

struct range {
    const uint8_t *p = nullptr;
    uint32_t len = 0;
};

struct walk_state {
    uintptr_t guess;
    uint32_t addr_cells, size_cells;
    bool seen = false;
    uint64_t lowest = ~0ull;
    bool hit = false;
};

void consider(walk_state &w, const range &r)
{
    const uint32_t ac = w.addr_cells, sc = w.size_cells;
    const uint32_t tuple = 4 * (ac + sc);
    for (uint32_t off = 0; off + tuple <= r.len; off += tuple) {
        const uint8_t *t = r.p + off;
        if (ac == 2 && be32(t) != 0)
            continue; // above 4 GiB: out of reach without the MMU
        uint64_t base = be32(t + 4 * (ac - 1));
        uint64_t size = be32(t + 4 * ac);
        if (sc == 2)
            size = size << 32 | be32(t + 4 * ac + 4);
        if (size == 0)
            continue;
        if ((uint64_t)w.guess >= base && (uint64_t)w.guess < base + size) {
            w.hit = true;
            return;
        }
        if (base < w.lowest)
            w.lowest = base;
        w.seen = true;
    }
}

} // namespace

extern "C" __attribute__((no_stack_protector)) uintptr_t check_ram_start(uintptr_t guess, const void *fdt)
{
    const uint8_t *h = (const uint8_t *)fdt;
    if (!h || be32(h) != FDT_MAGIC)
        return guess;
    const uint32_t total = be32(h + 4);
    const uint32_t off_struct = be32(h + 8), off_strings = be32(h + 12);
    const uint32_t size_strings = be32(h + 32), size_struct = be32(h + 36);
    if (total < 40 || off_struct > total || off_strings > total ||
        size_strings > total - off_strings)
        return guess;
    uint32_t end = total;
    // Version 17 trees give the structure size; older ones run to the end.
    if (be32(h + 20) >= 17 && size_struct <= total - off_struct)
        end = off_struct + size_struct;

    walk_state w{guess, 1, 1};
    // Properties of the node being read; it is judged once they are all in,
    // that is at its first child or at its end.
    bool is_memory = false, pending = false;
    range reg, usable;
    int depth = 0;
    uint32_t pos = off_struct;
    bool cells_checked = false;

    auto judge = [&]() {
        if (pending && is_memory && !w.hit)
            consider(w, usable.p ? usable : reg);
        pending = is_memory = false;
        reg = usable = range{};
    };

    while (pos + 4 <= end && !w.hit) {
        uint32_t tag = be32(h + pos);
        pos += 4;
        if (tag == FDT_BEGIN_NODE) {
            judge();
            if (depth == 1 && !cells_checked) {
                if (w.addr_cells == 0 || w.addr_cells > 2 || w.size_cells == 0 || w.size_cells > 2)
                    return guess;
                cells_checked = true;
            }
            while (pos < end && h[pos])
                pos++;
            pos = (pos + 1 + 3) & ~3u;
            depth++;
            pending = true;
        } else if (tag == FDT_END_NODE) {
            judge();
            if (--depth <= 0)
                break;
        } else if (tag == FDT_PROP) {
            if (pos + 8 > end)
                break;
            uint32_t len = be32(h + pos), nameoff = be32(h + pos + 4);
            pos += 8;
            if (len > end - pos || nameoff >= size_strings)
                break;
            const uint8_t *name = h + off_strings + nameoff;
            uint32_t name_room = size_strings - nameoff;
            const uint8_t *val = h + pos;
            if (depth == 1) {
                if (same(name, name_room, "#address-cells"))
                    w.addr_cells = len >= 4 ? be32(val) : 1;
                else if (same(name, name_room, "#size-cells"))
                    w.size_cells = len >= 4 ? be32(val) : 1;
            } else if (same(name, name_room, "device_type")) {
                is_memory = same(val, len, "memory");
            } else if (same(name, name_room, "kavro,usable-memory")) {
                usable = range{val, len};
            } else if (same(name, name_room, "reg")) {
                reg = range{val, len};
            }
            pos = (pos + len + 3) & ~3u;
        } else if (tag == FDT_NOP) {
            continue;
        } else {
            break; // FDT_END or garbage
        }
    }
    if (w.hit)
        return guess;
    if (!cells_checked && (w.addr_cells == 0 || w.addr_cells > 2 || w.size_cells == 0 || w.size_cells > 2))
        return guess;
    if (w.seen)
        return (uintptr_t)((w.lowest + 0x1FFFFF) & ~(uint64_t)0x1FFFFF);
    return guess;
}
