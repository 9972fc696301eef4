// The arithmetic of the CPU-time interval timers (see cpu_itimer.h).
#include <kavro/cpu_itimer.h>

extern "C" {

bool itimerval32_valid(const itimerval32 *v)
{
    return v->interval_sec >= 0 && v->value_sec >= 0 && v->interval_usec >= 0 && v->interval_usec < 1000000 &&
           v->value_usec >= 0 && v->value_usec < 1000000;
}

// Needs the non-negative fields itimerval32_valid checks for; the u32 cast would turn -1 seconds
// into 4294967295.
u64 timeval32_to_ns(s32 sec, s32 usec) { return (u64)(u32)sec * 1000000000ull + (u64)(u32)usec * 1000ull; }

void ns_to_timeval32(u64 ns, s32 *sec, s32 *usec)
{
    // Rounds up, so a timer with 1 ns left reads as 1 us, not as the zero that means disarmed.
    u64 us = (ns + 999) / 1000;
    u64 s = us / 1000000;
    *sec = s > 0x7fffffffull ? 0x7fffffff : (s32)s;
    *usec = (s32)(us % 1000000);
}

void cpu_itimer_set(cpu_itimer *t, const itimerval32 *v)
{
    t->left = timeval32_to_ns(v->value_sec, v->value_usec);
    t->incr = timeval32_to_ns(v->interval_sec, v->interval_usec);
}

void cpu_itimer_get(const cpu_itimer *t, itimerval32 *v)
{
    ns_to_timeval32(t->incr, &v->interval_sec, &v->interval_usec);
    ns_to_timeval32(t->left, &v->value_sec, &v->value_usec);
}

bool cpu_itimer_charge(cpu_itimer *t, u64 ns)
{
    if (!t->left || !ns)
        return false;
    if (ns < t->left) {
        t->left -= ns;
        return false;
    }
    u64 late = ns - t->left;
    if (!t->incr) {
        t->left = 0;
        return true;
    }
    // Periods missed within one charge give a single expiry: with left 5, incr 10 and ns 28, late
    // is 23, over 3 and the new left 7. As over stays below incr, left cannot become zero here and
    // disarm the timer.
    u64 over = late % t->incr;
    t->left = t->incr - over;
    return true;
}

} // extern "C"
