// Boot parameters and init calls of time keeping.
#include <kavro/clocksource.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/timex.h>

namespace {
// These wrappers only forward the argument and hand back the callee's result.
int highres_setup(char *str) { return setup_hrtimer_hres(str); }
int clocksource_setup(char *str) { return boot_override_clocksource(str); }
int clock_setup(char *str) { return boot_override_clock(str); }
int ntp_adj_setup(char *str) { return ntp_tick_adj_setup(str); }
int jiffies_cs_init() { return init_jiffies_clocksource(); }
int cs_done_booting() { return clocksource_done_booting(); }
} // namespace

__setup("highres=", highres_setup);
__setup("clocksource=", clocksource_setup);
__setup("clock=", clock_setup);
__setup("ntp_tick_adj=", ntp_adj_setup);
// In the usual initcall order the core level runs before the fs level, so init_jiffies_clocksource
// is called before clocksource_done_booting.
core_initcall(jiffies_cs_init);
fs_initcall(cs_done_booting);
