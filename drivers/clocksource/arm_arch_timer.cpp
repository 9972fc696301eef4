// The ARM generic timer: the system counter as clock source and
// sched_clock, the per-CPU timers as clock event devices.
#include <kavro/clockchips.h>
#include <kavro/clocksource.h>
#include <kavro/cpuhotplug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/of_irq.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/timekeeping.h>

#include <asm/arch_timer.h>
#include <asm/procinfo.h>
#include <asm/ptrace.h>

// Drives the ARM generic timer in two roles: a free-running counter for timekeeping and a one-shot
// event timer on each CPU. arch_timer_of_init reads the interrupts and the rate, settles on the
// virtual or the physical timer, and registers the counter before any event device. The counter
// callbacks and register accesses follow that one choice, so it must not change afterwards. Each
// CPU then sets up its own timer through arch_timer_starting_cpu. From there set_next_event arms
// the timer and timer_handler masks it and passes the event on.
extern "C" int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int),
                                   int (*teardown)(unsigned int), bool multi_instance);

namespace {

// The values are also the positions of the interrupts in the device tree node, because
// arch_timer_of_init maps entry i into slot i. Reordering them would pick the wrong interrupt.
enum { PHYS_SECURE_PPI, PHYS_NONSECURE_PPI, VIRT_PPI, HYP_PPI, MAX_TIMER_PPI };

u32 arch_timer_rate;
unsigned int arch_timer_ppi[MAX_TIMER_PPI];
int arch_timer_uses_ppi = VIRT_PPI;
bool evtstrm_enable = true;
// Per-CPU storage, to be reached through per_cpu_ptr. Null until arch_timer_of_init allocates it,
// which arch_timer_evt_irq uses as the sign that the driver is not set up.
clock_event_device *arch_timer_evt;
constexpr u32 ARCH_TIMER_EVT_STREAM_FREQ = 10000;

u64 read_counter_virt(clocksource_record *) { return arch_counter_get_cntvct(); }
u64 read_counter_phys(clocksource_record *) { return arch_counter_get_cntpct(); }
u64 sched_read_virt() { return arch_counter_get_cntvct(); }
u64 sched_read_phys() { return arch_counter_get_cntpct(); }

clocksource_record clocksource_counter = {
    .read = read_counter_virt,
    .mask = CLOCKSOURCE_MASK(56),
    .name = "arch_sys_counter",
    .rating = 400,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES,
};

bool uses_virt() { return arch_timer_uses_ppi == VIRT_PPI; }

void write_ctrl(u32 v)
{
    if (uses_virt())
        arch_timer_virt_write_ctrl(v);
    else
        arch_timer_phys_write_ctrl(v);
}
u32 read_ctrl() { return uses_virt() ? arch_timer_virt_read_ctrl() : arch_timer_phys_read_ctrl(); }

int set_next_event(unsigned long evt, clock_event_device *)
{
    // The new countdown is written before the control register unmasks the timer. The other way
    // round, the old expiry would still hold and could raise an interrupt at once.
    u32 ctrl = read_ctrl();
    ctrl |= ARCH_TIMER_CTRL_ENABLE;
    ctrl &= ~ARCH_TIMER_CTRL_IT_MASK;
    if (uses_virt())
        arch_timer_virt_write_tval((u32)evt);
    else
        arch_timer_phys_write_tval((u32)evt);
    write_ctrl(ctrl);
    return 0;
}

int shutdown(clock_event_device *)
{
    write_ctrl(read_ctrl() & ~ARCH_TIMER_CTRL_ENABLE);
    return 0;
}

irqreturn_t timer_handler(int, void *dev_id)
{
    clock_event_device *evt = (clock_event_device *)dev_id;
    u32 ctrl = read_ctrl();
    if (!(ctrl & ARCH_TIMER_CTRL_IT_STAT))
        return IRQ_NONE;
    // Masked until the next programming.
    write_ctrl(ctrl | ARCH_TIMER_CTRL_IT_MASK);
    // Called after masking, because the handler may program the next event, which unmasks the
    // timer again. Masking afterwards would lose that event.
    if (evt->event_handler)
        evt->event_handler(evt);
    return IRQ_HANDLED;
}

void evtstrm_setup()
{
    if (!evtstrm_enable)
        return;
    // The event stream at about 10 kHz: the counter bit that toggles at
    // that rate.
    u32 cntkctl = arch_timer_get_cntkctl();
    // At 24 MHz the divider is 2400. Its highest bit is 11 (2048) and bit 10 is clear, so pos
    // stays 11. At 62.5 MHz it is 6250: bit 12 with bit 11 set, so pos is rounded up to 13.
    u32 evt_stream_div = arch_timer_rate / ARCH_TIMER_EVT_STREAM_FREQ;
    // The test for 0 is needed because __builtin_clz is undefined for 0.
    int pos = evt_stream_div ? 31 - __builtin_clz(evt_stream_div) : 0;
    if (pos && (evt_stream_div & (1u << (pos - 1))))
        pos++;
    // The trigger field is four bits wide; a larger value would spill into the neighbouring bits.
    if (pos > 15)
        pos = 15;
    cntkctl &= ~(0xfu << ARCH_TIMER_EVT_TRIGGER_SHIFT);
    cntkctl |= ((u32)pos << ARCH_TIMER_EVT_TRIGGER_SHIFT) | ARCH_TIMER_VIRT_EVT_EN;
    arch_timer_set_cntkctl(cntkctl);
}

// Must run on the CPU it sets up, since the timer registers it writes are those of the running
// CPU.
int arch_timer_starting_cpu(unsigned int cpu)
{
    clock_event_device *clk = per_cpu_ptr(arch_timer_evt, cpu);
    *clk = clock_event_device{};
    clk->features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_PERCPU;
    clk->name = "arch_sys_timer";
    clk->rating = 450;
    clk->cpumask = 1UL << cpu;
    clk->irq = (int)arch_timer_ppi[arch_timer_uses_ppi];
    clk->set_state_shutdown = shutdown;
    clk->set_state_oneshot_stopped = shutdown;
    clk->set_next_event = set_next_event;
    clk->state_use_accessors = CLOCK_EVT_STATE_DETACHED;
    // Stops whatever was left running in the timer before the event device is registered and its
    // interrupt enabled.
    shutdown(clk);
    // The longest delay is 0x7fffffff ticks because the countdown register is a signed 32-bit
    // value; anything larger would count as already expired.
    clockevents_config_and_register(clk, arch_timer_rate, 0xf, 0x7fffffff);
    enable_percpu_irq(arch_timer_ppi[arch_timer_uses_ppi], 0);
    // User space may read the virtual counter.
    arch_timer_set_cntkctl((arch_timer_get_cntkctl() & ~0x3u) | ARCH_TIMER_USR_VCT_ACCESS_EN);
    evtstrm_setup();
    return 0;
}

// A CPU going down: its timer stops and its interrupt is masked there.
int arch_timer_dying_cpu(unsigned int cpu)
{
    clock_event_device *clk = per_cpu_ptr(arch_timer_evt, cpu);
    disable_percpu_irq(arch_timer_ppi[arch_timer_uses_ppi]);
    shutdown(clk);
    return 0;
}

int evtstrm_cfg(char *str)
{
    evtstrm_enable = !(str && (*str == '0' || *str == 'n' || *str == 'N'));
    return 1;
}

} // namespace

__setup("clocksource.arm_arch_timer.evtstrm=", evtstrm_cfg);

// The per-CPU timer interrupt (for statistics and self-tests); -1 before
// the driver is set up.
extern "C" int arch_timer_evt_irq(void)
{
    unsigned int irq = arch_timer_evt ? arch_timer_ppi[arch_timer_uses_ppi] : 0;
    return irq ? (int)irq : -1;
}

int arch_timer_of_init(int node)
{
    for (int i = 0; i < MAX_TIMER_PPI; i++)
        arch_timer_ppi[i] = irq_of_parse_and_map(node, i);
    u32 freq = 0;
    if (!of_property_read_u32(node, "clock-frequency", &freq) || !freq)
        freq = arch_timer_get_cntfrq();
    // Nothing has been registered up to here, so the caller can go on to another timer.
    if (!freq)
        return -EINVAL;
    arch_timer_rate = freq;
    // Entered in hypervisor mode the kernel owns the physical timer.
    if ((__boot_cpu_mode & MODE_MASK) == HYP_MODE || !arch_timer_ppi[VIRT_PPI])
        arch_timer_uses_ppi = PHYS_NONSECURE_PPI;
    unsigned int ppi = arch_timer_ppi[arch_timer_uses_ppi];
    if (!ppi)
        return -EINVAL;
    // Has to come before the registration, which may start reading the counter.
    if (!uses_virt())
        clocksource_counter.read = read_counter_phys;
    __clocksource_register_scale(&clocksource_counter, 1, arch_timer_rate);
    sched_clock_register(uses_virt() ? sched_read_virt : sched_read_phys, 56, arch_timer_rate);

    arch_timer_evt = alloc_percpu(clock_event_device);
    if (!arch_timer_evt)
        return -ENOMEM;
    int err = __request_percpu_irq(ppi, timer_handler, IRQF_TIMER, "arch_timer", arch_timer_evt);
    if (err)
        return err;
    // The boot CPU is already running and the state below is installed with invoke false, so its
    // timer is started by hand.
    arch_timer_starting_cpu(smp_processor_id());
    // Each secondary registers its own timer as it comes up.
    __cpuhp_setup_state(CPUHP_AP_ARM_ARCH_TIMER_STARTING, "clockevents/arm/arch_timer:starting", false,
                        arch_timer_starting_cpu, arch_timer_dying_cpu, false);
    return 0;
}
