// The MAC address of a device from its device-tree node: the address
// properties, then the node's non-volatile cells, then an optional
// increment of the low three bytes, which is applied once: the increment
// properties go and the final address is recorded in the node.
//
// The flattened tree is read-only here; the changes live in a small
// overlay of per-node properties that lookups consult first.
#include <kavro/byteorder.h>
#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/kernel.h>
#include <kavro/of_irq.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

#include "eth_of.h"

#include <kavro/of_fdt.h>
#include <libfdt.h>

int nvmem_mac_from_cell(const char *cell_name, const u8 *cell, size_t len, u8 *addr)
{
    if (!strcmp(cell_name, "mac-address")) {
        if (len != ETH_ALEN)
            return -EINVAL;
        memcpy(addr, cell, ETH_ALEN);
        return 0;
    }
    if (!strcmp(cell_name, "mac-address-ascii")) {
        if (len != 17)
            return -EINVAL;
        char text[18];
        memcpy(text, cell, 17);
        text[17] = 0;
        unsigned char v[ETH_ALEN];
        int n = KAVRO_PRINTFN(sscanf)(text, "%2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx", &v[0], &v[1], &v[2], &v[3],
                                      &v[4], &v[5]);
        if (n != ETH_ALEN)
            return -EINVAL;
        memcpy(addr, v, ETH_ALEN);
        return 0;
    }
    return -EINVAL;
}

static bool usable(const void *p, int len)
{
    return p && len == ETH_ALEN && is_valid_ether_addr((const u8 *)p);
}

int of_get_mac_address_in(const of_mac_tree *t, int np, u8 *addr)
{
    u32 inc_byte = 5, inc = 0;
    bool has_inc_byte = t->read_u32(t->ctx, np, "mac-address-increment-byte", &inc_byte);
    if (has_inc_byte && (inc_byte < 3 || inc_byte > 5))
        return -EINVAL;
    if (np < 0)
        return -ENODEV;
    static const char *const props[] = {"mac-address", "local-mac-address", "address"};
    bool found = false;
    for (const char *name : props) {
        int len;
        const void *p = t->get_prop(t->ctx, np, name, &len);
        if (usable(p, len)) {
            memcpy(addr, p, ETH_ALEN);
            found = true;
            break;
        }
    }
    if (!found) {
        // The node's own cells, binary first, then text.
        static const char *const cells[] = {"mac-address", "mac-address-ascii"};
        int err = -ENOENT;
        for (const char *cell : cells) {
            const u8 *buf;
            size_t len;
            err = t->nvmem_cell(t->ctx, np, cell, &buf, &len);
            if (err == -EPROBE_DEFER)
                return err;
            if (err)
                continue;
            u8 mac[ETH_ALEN];
            err = nvmem_mac_from_cell(cell, buf, len, mac);
            if (err)
                continue;
            if (!is_valid_ether_addr(mac))
                return -EINVAL;
            memcpy(addr, mac, ETH_ALEN);
            found = true;
            break;
        }
        if (!found)
            return err;
    }
    if (t->read_u32(t->ctx, np, "mac-address-increment", &inc)) {
        // Bytes 3..5 as one 24-bit number; a carry out of byte 3 is lost.
        u32 low = (u32)addr[3] << 16 | (u32)addr[4] << 8 | addr[5];
        low += inc << (8 * (5 - inc_byte));
        addr[3] = (u8)(low >> 16);
        addr[4] = (u8)(low >> 8);
        addr[5] = (u8)low;
        t->remove_prop(t->ctx, np, "mac-address-increment");
        t->remove_prop(t->ctx, np, "mac-address-increment-byte");
    }
    // The final address is what the node says from now on, so a later
    // lookup gives the same address (failures to record it are ignored).
    t->set_prop(t->ctx, np, "mac-address", addr, ETH_ALEN);
    return 0;
}

// ---------------------------------------------------------------------------
// The running system's tree: the flattened one under an overlay.

struct of_overlay_prop {
    of_overlay_prop *next;
    int node;
    char name[32];
    bool removed;
    int len;
    u8 value[ETH_ALEN];
};

static of_overlay_prop *overlay;
static DEFINE_SPINLOCK(overlay_lock);

static of_overlay_prop *overlay_find(int node, const char *name)
{
    for (of_overlay_prop *p = overlay; p; p = p->next) {
        if (p->node == node && !strcmp(p->name, name))
            return p;
    }
    return nullptr;
}

static of_overlay_prop *overlay_get(int node, const char *name)
{
    of_overlay_prop *p = overlay_find(node, name);
    if (p)
        return p;
    if (strlen(name) >= sizeof p->name)
        return nullptr;
    p = (of_overlay_prop *)kzalloc(sizeof *p, GFP_ATOMIC);
    if (!p)
        return nullptr;
    p->node = node;
    strcpy(p->name, name);
    p->next = overlay;
    overlay = p;
    return p;
}

static const void *fdt_getprop_raw(int node, const char *name, int *len)
{
    if (!initial_boot_params || node < 0)
        return nullptr;
    return fdt_getprop(initial_boot_params, node, name, len);
}

static const void *live_get_prop(void *, int node, const char *name, int *len)
{
    spin_lock(&overlay_lock);
    of_overlay_prop *p = overlay_find(node, name);
    spin_unlock(&overlay_lock);
    if (p) {
        if (p->removed)
            return nullptr;
        *len = p->len;
        return p->value;
    }
    return fdt_getprop_raw(node, name, len);
}

static bool live_read_u32(void *ctx, int node, const char *name, u32 *out)
{
    int len;
    const void *p = live_get_prop(ctx, node, name, &len);
    if (!p || len != 4)
        return false;
    *out = get_unaligned_be32(p);
    return true;
}

static void live_remove_prop(void *, int node, const char *name)
{
    spin_lock(&overlay_lock);
    of_overlay_prop *p = overlay_get(node, name);
    if (p)
        p->removed = true;
    spin_unlock(&overlay_lock);
}

static int live_set_prop(void *, int node, const char *name, const void *val, int len)
{
    if (len > ETH_ALEN)
        return -EINVAL;
    spin_lock(&overlay_lock);
    of_overlay_prop *p = overlay_get(node, name);
    if (p) {
        p->removed = false;
        p->len = len;
        memcpy(p->value, val, (size_t)len);
    }
    spin_unlock(&overlay_lock);
    return p ? 0 : -ENOMEM;
}

// No non-volatile memory providers exist in this system.
static int live_nvmem_cell(void *, int, const char *, const u8 **, size_t *) { return -ENOENT; }

static const of_mac_tree live_tree = {
    nullptr, live_get_prop, live_read_u32, live_remove_prop, live_set_prop, live_nvmem_cell,
};

int of_get_mac_address(int np, u8 *addr) { return of_get_mac_address_in(&live_tree, np, addr); }

int of_get_ethdev_address(int np, net_device *dev)
{
    u8 addr[ETH_ALEN];
    int ret = of_get_mac_address(np, addr);
    if (!ret)
        eth_hw_addr_set(dev, addr);
    return ret;
}

int eth_platform_get_mac_address(device *dev, u8 *mac_addr)
{
    if (dev && dev->of_node >= 0 && !of_get_mac_address(dev->of_node, mac_addr))
        return 0;
    // No platform-level address source here.
    return -ENODEV;
}

int nvmem_get_mac_address(device *dev, void *addrbuf)
{
    // The device's "mac-address" cell: no provider holds one here.
    (void)dev;
    (void)addrbuf;
    return -ENOENT;
}
