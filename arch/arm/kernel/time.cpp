// The clock-event step of the start-up sequence: the timers of the device
// tree, the refined tick source and sched_clock's epoch timer.
#include <kavro/clocksource.h>
#include <kavro/jiffies.h>
#include <kavro/of_irq.h>
#include <kavro/timekeeping.h>

extern "C" void time_init()
{
    timer_probe();
    register_refined_jiffies(HZ);
    generic_sched_clock_init();
}
