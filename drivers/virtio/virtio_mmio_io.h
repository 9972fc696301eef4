// Register access of the memory-mapped transport. In the kernel these are
// the device accessors of the window the probe mapped; in the host tests a
// register model stands behind the window (it needs the side effects of
// selector registers, which plain memory cannot give).
#pragma once

#include <kavro/types.h>

#ifdef KAVRO_HOST
struct vm_host_model {
    void *(*map)(phys_addr_t start, size_t size);
    u32 (*read)(const volatile void *addr, unsigned int width);
    void (*write)(volatile void *addr, u32 value, unsigned int width);
};
// Installed by the test before it registers a device.
extern const vm_host_model *vm_host_regs;

static inline u32 vm_readl(const volatile void *a) { return vm_host_regs->read(a, 4); }
static inline u16 vm_readw(const volatile void *a) { return (u16)vm_host_regs->read(a, 2); }
static inline u8 vm_readb(const volatile void *a) { return (u8)vm_host_regs->read(a, 1); }
static inline void vm_writel(u32 v, volatile void *a) { vm_host_regs->write(a, v, 4); }
static inline void vm_writew(u16 v, volatile void *a) { vm_host_regs->write(a, v, 2); }
static inline void vm_writeb(u8 v, volatile void *a) { vm_host_regs->write(a, v, 1); }
#else
#include <asm/mmio.h>

static inline u32 vm_readl(const volatile void *a) { return readl(a); }
static inline u8 vm_readb(const volatile void *a)
{
    u8 v = readb_relaxed(a);
    rmb();
    return v;
}
static inline void vm_writel(u32 v, volatile void *a) { writel(v, a); }
static inline void vm_writeb(u8 v, volatile void *a)
{
    wmb();
    writeb_relaxed(v, a);
}
// Half-word registers of the configuration space: one 16-bit access.
static inline u16 vm_readw(const volatile void *a)
{
    u16 v = *(const volatile u16 *)a;
    rmb();
    return v;
}
static inline void vm_writew(u16 v, volatile void *a)
{
    wmb();
    *(volatile u16 *)a = v;
}
#endif
