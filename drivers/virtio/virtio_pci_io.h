// Register access of the PCI transport: memory BARs and I/O ports (which
// the host maps into memory) alike. In the host tests the BARs are plain
// memory or a test's model.
#pragma once

#include <kavro/types.h>

#ifdef KAVRO_HOST
struct vp_host_model {
    u32 (*read)(const volatile void *addr, unsigned int width);
    void (*write)(volatile void *addr, u32 value, unsigned int width);
};
// Null: the BARs are plain memory.
extern const vp_host_model *vp_host_regs;

static inline u32 vp_read(const volatile void *a, unsigned int w)
{
    if (vp_host_regs)
        return vp_host_regs->read(a, w);
    return w == 1 ? *(const volatile u8 *)a : w == 2 ? *(const volatile u16 *)a : *(const volatile u32 *)a;
}
static inline void vp_write(volatile void *a, u32 v, unsigned int w)
{
    if (vp_host_regs) {
        vp_host_regs->write(a, v, w);
        return;
    }
    if (w == 1)
        *(volatile u8 *)a = (u8)v;
    else if (w == 2)
        *(volatile u16 *)a = (u16)v;
    else
        *(volatile u32 *)a = v;
}
static inline u8 vp_ioread8(const volatile void *a) { return (u8)vp_read(a, 1); }
static inline u16 vp_ioread16(const volatile void *a) { return (u16)vp_read(a, 2); }
static inline u32 vp_ioread32(const volatile void *a) { return vp_read(a, 4); }
static inline void vp_iowrite8(u8 v, volatile void *a) { vp_write(a, v, 1); }
static inline void vp_iowrite16(u16 v, volatile void *a) { vp_write(a, v, 2); }
static inline void vp_iowrite32(u32 v, volatile void *a) { vp_write(a, v, 4); }
#else
#include <asm/mmio.h>

static inline u8 vp_ioread8(const volatile void *a)
{
    u8 v = readb_relaxed(a);
    rmb();
    return v;
}
static inline u16 vp_ioread16(const volatile void *a)
{
    u16 v = *(const volatile u16 *)a;
    rmb();
    return v;
}
static inline u32 vp_ioread32(const volatile void *a) { return readl(a); }
static inline void vp_iowrite8(u8 v, volatile void *a)
{
    wmb();
    writeb_relaxed(v, a);
}
static inline void vp_iowrite16(u16 v, volatile void *a)
{
    wmb();
    *(volatile u16 *)a = v;
}
static inline void vp_iowrite32(u32 v, volatile void *a) { writel(v, a); }
#endif

// A 64-bit register as two 32-bit halves, low first.
static inline void vp_iowrite64_twopart(u64 v, volatile void *lo, volatile void *hi)
{
    vp_iowrite32((u32)v, lo);
    vp_iowrite32((u32)(v >> 32), hi);
}
