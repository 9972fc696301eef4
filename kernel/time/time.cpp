// Tick counter conversions, calendar arithmetic and time-record helpers.
#include <kavro/jiffies.h>
#include <kavro/mm_cpu.h>

extern "C" {
// do_timer adds the elapsed ticks here; volatile makes the paired reads in get_jiffies_64 two real
// loads.
volatile u64 jiffies_64 = INITIAL_JIFFIES;
}

u64 get_jiffies_64()
{
    // On a 32-bit machine the two halves are read until they agree.
    u64 a, b;
    do {
        a = jiffies_64;
        b = jiffies_64;
    } while (a != b);
    return a;
}

// Saturates at KTIME_MAX instead of wrapping. A negative term is added as it stands, so -10 and 3
// give -7. The limit is tested as KTIME_MAX - rhs because forming lhs + rhs first would already
// overflow.
ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
    // Only two non-negative terms can overflow; negative ones count as 0.
    if (lhs >= 0 && rhs >= 0 && lhs > KTIME_MAX - rhs)
        return KTIME_MAX;
    return lhs + rhs;
}

// Brings nsec into 0 to 999999999, one loop step per second of excess: 0 s and -2000000001 ns take
// three steps to -3 s and 999999999 ns.
void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec)
{
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++sec;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (long)nsec;
}

timespec64 ns_to_timespec64(s64 nsec)
{
    timespec64 ts{0, 0};
    if (!nsec)
        return ts;
    s64 sec = nsec / NSEC_PER_SEC;
    s64 rem = nsec % NSEC_PER_SEC;
    // Division truncates toward zero, so a negative remainder borrows a second: -1 ns becomes -1 s
    // and 999999999 ns.
    if (rem < 0) {
        sec--;
        rem += NSEC_PER_SEC;
    }
    ts.tv_sec = sec;
    ts.tv_nsec = (long)rem;
    return ts;
}

kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
    timespec64 ts = ns_to_timespec64(nsec);
    return kernel_old_timeval{(long)ts.tv_sec, ts.tv_nsec / 1000};
}

unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (MSEC_PER_SEC / HZ)); }
unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * (USEC_PER_SEC / HZ)); }

// Rounds up so that a wait is not cut short: at 10 ms a tick, 10 gives 1 and 11 gives 2. A value
// with the top bit set becomes MAX_JIFFY_OFFSET.
unsigned long __msecs_to_jiffies(unsigned int m)
{
    if ((int)m < 0)
        return MAX_JIFFY_OFFSET;
    return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
    if (u > (unsigned int)jiffies_to_usecs(MAX_JIFFY_OFFSET))
        return MAX_JIFFY_OFFSET;
    return (u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

// Rounds down, unlike the millisecond and microsecond conversions: at 10 ms a tick, 29999999 ns is
// 2.
u64 nsecs_to_jiffies64(u64 n) { return n / (NSEC_PER_SEC / HZ); }
unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)nsecs_to_jiffies64(n); }
u64 jiffies64_to_nsecs(u64 j) { return j * (NSEC_PER_SEC / HZ); }
u64 jiffies64_to_msecs(u64 j) { return j * (MSEC_PER_SEC / HZ); }

void jiffies_to_timespec64(unsigned long j, timespec64 *value)
{
    u64 ns = (u64)j * TICK_NSEC;
    value->tv_sec = (s64)(ns / NSEC_PER_SEC);
    value->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

unsigned long timespec64_to_jiffies(const timespec64 *value)
{
    s64 sec = value->tv_sec;
    if (sec < 0)
        return 0;
    // Capped before the multiplication, so that sec * HZ below stays in range.
    if (sec >= MAX_JIFFY_OFFSET / HZ)
        return MAX_JIFFY_OFFSET;
    // Adding a tick less one nanosecond rounds up: at 100 ticks a second, 2 s and 5 ns give 200 +
    // 1.
    u64 ns = (u64)value->tv_nsec + TICK_NSEC - 1;
    return (unsigned long)(sec * HZ + ns / TICK_NSEC);
}

// User clock ticks run at the kernel's tick rate.
long jiffies_to_clock_t(unsigned long x) { return (long)x; }
unsigned long clock_t_to_jiffies(unsigned long x) { return x; }
u64 jiffies_64_to_clock_t(u64 x) { return x; }

s64 mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour,
             unsigned int min, unsigned int sec)
{
    unsigned int mon = mon0, year = year0;
    // March is month 1 so that the leap day comes last.
    if (0 >= (int)(mon -= 2)) {
        mon += 12;
        year -= 1;
    }
    // 1 January 1970 arrives here as month 11 of 1969: 492 - 19 + 4 leap days, 367 * 11 / 12 = 336
    // and day 1 make 814; with 1969 * 365 = 718685 that is 719499, so days is 0.
    s64 days = (s64)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + (s64)year * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

static bool is_leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void time64_to_tm(s64 totalsecs, int offset, tm_k *r)
{
    static const unsigned short ydays[2][13] = {
        {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
        {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};
    s64 t = totalsecs + offset;
    s64 days = t / 86400;
    s64 rem = t % 86400;
    // Floors the split for times before 1970: -1 becomes day -1 and second 86399.
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    r->tm_hour = (int)(rem / 3600);
    rem %= 3600;
    r->tm_min = (int)(rem / 60);
    r->tm_sec = (int)(rem % 60);
    // Day 0 was a Thursday, hence the 4. The remainder keeps its sign, so earlier days need the
    // correction below.
    r->tm_wday = (int)((4 + days) % 7);
    if (r->tm_wday < 0)
        r->tm_wday += 7;
    // Civil date from the day count (eras of 400 years, March-based years).
    s64 z = days + 719468;
    // Taking off 146096 first makes the division floor for negative z. Day 0 gives era 4, doe
    // 135080, yoe 369, doy 306 and mp 10, which is 1 January; the year then steps from 1969 to
    // 1970.
    s64 era = (z >= 0 ? z : z - 146096) / 146097;
    s64 doe = z - era * 146097;
    s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    s64 y = yoe + era * 400;
    s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    s64 mp = (5 * doy + 2) / 153;
    s64 d = doy - (153 * mp + 2) / 5 + 1;
    s64 m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        y++;
    r->tm_year = (long)(y - 1900);
    r->tm_mon = (int)m - 1;
    r->tm_mday = (int)d;
    r->tm_yday = ydays[is_leap((long)y)][m - 1] + (int)d - 1;
}

// Rounds to the full second (25 ticks or less of remainder round down),
// with a per-CPU skew so that CPUs do not all fire in the same tick.
static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
    unsigned long original = j;
    j += (unsigned long)cpu * 3;
    // At 100 ticks a second a remainder of 24 rounds down and 25 rounds up. For CPU 2, 1218
    // becomes 1224, then 1200, and 1194 once the skew is taken off.
    unsigned long rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j = j - rem;
    else
        j = j - rem + HZ;
    j -= (unsigned long)cpu * 3;
    // A result that is not in the future is dropped, so rounding cannot turn a pending wait into
    // an expired one.
    return time_after(j, (unsigned long)jiffies) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
    // One reading of jiffies serves both the addition and the subtraction; a tick between two
    // readings would shift the result.
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, (int)smp_processor_id()); }
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, (int)smp_processor_id()); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return __round_jiffies_up(j, (int)smp_processor_id()); }
unsigned long round_jiffies_up_relative(unsigned long j) { return __round_jiffies_up_relative(j, (int)smp_processor_id()); }
