// The generic timer's registers through CP15: the virtual and physical
// counters and the per-CPU timers.
#pragma once

#include <kavro/types.h>

// Reads the system counters and programs the virtual and physical timers through their control and
// timer-value registers. Control, timer-value and CNTKCTL writes are followed by an isb so that
// later instructions see their effect, while counter reads put the isb first. The timer registers
// belong to the executing CPU, so a read-modify-write must not migrate halfway.
#define ARCH_TIMER_CTRL_ENABLE (1u << 0)
#define ARCH_TIMER_CTRL_IT_MASK (1u << 1)
// Read-only status: the timer condition is met, shown even while IT_MASK holds the interrupt back.
#define ARCH_TIMER_CTRL_IT_STAT (1u << 2)

#define ARCH_TIMER_EVT_STREAM_EN (1u << 2)
#define ARCH_TIMER_EVT_TRIGGER_SHIFT 4
#define ARCH_TIMER_USR_VCT_ACCESS_EN (1u << 1)
#define ARCH_TIMER_USR_PCT_ACCESS_EN (1u << 0)
#define ARCH_TIMER_VIRT_EVT_EN (1u << 2)

static inline u32 arch_timer_get_cntfrq()
{
    u32 v;
    asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(v));
    return v;
}
static inline u64 arch_counter_get_cntvct()
{
    u64 v;
    // Without the isb the processor could sample the counter ahead of earlier instructions.
    asm volatile("isb\n\tmrrc p15, 1, %Q0, %R0, c14" : "=r"(v) : : "memory");
    return v;
}
static inline u64 arch_counter_get_cntpct()
{
    u64 v;
    asm volatile("isb\n\tmrrc p15, 0, %Q0, %R0, c14" : "=r"(v) : : "memory");
    return v;
}
static inline void arch_timer_virt_write_ctrl(u32 v)
{
    asm volatile("mcr p15, 0, %0, c14, c3, 1\n\tisb" : : "r"(v) : "memory");
}
static inline u32 arch_timer_virt_read_ctrl()
{
    u32 v;
    asm volatile("mrc p15, 0, %0, c14, c3, 1" : "=r"(v));
    return v;
}
static inline void arch_timer_virt_write_tval(u32 v)
{
    // The hardware takes this as a signed 32-bit distance from the current count, so the longest
    // delay is 0x7fffffff ticks.
    asm volatile("mcr p15, 0, %0, c14, c3, 0\n\tisb" : : "r"(v) : "memory");
}
static inline void arch_timer_phys_write_ctrl(u32 v)
{
    asm volatile("mcr p15, 0, %0, c14, c2, 1\n\tisb" : : "r"(v) : "memory");
}
static inline u32 arch_timer_phys_read_ctrl()
{
    u32 v;
    asm volatile("mrc p15, 0, %0, c14, c2, 1" : "=r"(v));
    return v;
}
static inline void arch_timer_phys_write_tval(u32 v)
{
    asm volatile("mcr p15, 0, %0, c14, c2, 0\n\tisb" : : "r"(v) : "memory");
}
static inline u32 arch_timer_get_cntkctl()
{
    u32 v;
    asm volatile("mrc p15, 0, %0, c14, c1, 0" : "=r"(v));
    return v;
}
static inline void arch_timer_set_cntkctl(u32 v)
{
    asm volatile("mcr p15, 0, %0, c14, c1, 0\n\tisb" : : "r"(v) : "memory");
}
