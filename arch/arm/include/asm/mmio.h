// Device register access: relaxed accessors and the ordered forms that
// order against normal memory (barrier before a write, after a read).
#pragma once

#include <kavro/types.h>

// Wraps the barrier instructions and builds device accessors on them in two layers. The relaxed
// accessors issue one load or store of fixed width and no barrier; readl and writel add the
// barrier that orders them against normal memory. The memory clobbers also stop the compiler from
// moving accesses across a barrier.
#define dsb(opt) asm volatile("dsb " #opt : : : "memory")
#define dmb(opt) asm volatile("dmb " #opt : : : "memory")
#define isb() asm volatile("isb" : : : "memory")
#define wmb() dsb(st)
#define rmb() dsb(sy)
#define mb() dsb(sy)

static inline u32 readl_relaxed(const volatile void *addr)
{
    u32 v;
    asm volatile("ldr %0, %1" : "=r"(v) : "Qo"(*(const volatile u32 *)addr));
    return v;
}
static inline void writel_relaxed(u32 v, volatile void *addr)
{
    asm volatile("str %1, %0" : "+Qo"(*(volatile u32 *)addr) : "r"(v));
}
static inline u8 readb_relaxed(const volatile void *addr)
{
    u8 v;
    asm volatile("ldrb %0, %1" : "=r"(v) : "Qo"(*(const volatile u8 *)addr));
    return v;
}
static inline void writeb_relaxed(u8 v, volatile void *addr)
{
    asm volatile("strb %1, %0" : "+Qo"(*(volatile u8 *)addr) : "r"(v));
}
static inline u32 readl(const volatile void *addr)
{
    u32 v = readl_relaxed(addr);
    // Keeps later reads, such as of a buffer the device reports complete, from running before the
    // register read.
    rmb();
    return v;
}
static inline void writel(u32 v, volatile void *addr)
{
    // Makes earlier stores, such as a descriptor, complete before the device is told to use them.
    wmb();
    writel_relaxed(v, addr);
}
// 64-bit registers as two word accesses, low word first.
static inline void writeq_relaxed_lohi(u64 v, volatile void *addr)
{
    writel_relaxed((u32)v, addr);
    writel_relaxed((u32)(v >> 32), (volatile u8 *)addr + 4);
}
static inline u64 readq_relaxed_lohi(const volatile void *addr)
{
    // Two separate loads, not one atomic read, so the halves match only if the register holds
    // still between them.
    u64 lo = readl_relaxed(addr);
    u64 hi = readl_relaxed((const volatile u8 *)addr + 4);
    return lo | (hi << 32);
}
// A pending interrupt ends the wait even while interrupts are masked.
static inline void cpu_wfi() { asm volatile("wfi" : : : "memory"); }
