// Clock sources: conversion factors, the list sorted by rating and the
// selection of the current source.
#include <kavro/bug.h>
#include <kavro/clocksource.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>

// Keeps the registered clock sources in a list with the highest rating first and picks the one
// timekeeping uses. Registration computes a source's conversion factors and safe idle time,
// inserts it by rating and runs the selection; rating changes, overrides and the end of boot run
// the same selection. List changes and selection happen under clocksource_lock, and loops with
// this macro expect the caller to hold it. Until clocksource_done_booting sets its flag, sources
// are queued but selection picks none. A switch counts only once timekeeping_notify has returned
// 0.
#define for_each_cs(pos)                                                                          \
    for (clocksource_record *pos = list_first_entry(&clocksource_list, clocksource_record, list);            \
         &pos->list != &clocksource_list; pos = list_next_entry(pos, list))

namespace {

LIST_HEAD(clocksource_list);
DEFINE_SPINLOCK(clocksource_lock); // the list's mutex (no sleeping locks yet)
clocksource_record *curr_clocksource;
bool finished_booting;
// While set, sources without CLOCK_SOURCE_VALID_FOR_HRES are passed over in selection.
bool hres_active;
// Name of the preferred source; a zero first byte means no preference. It holds up to 31
// characters and the terminator.
char override_name[32];
// Shared by all sources, so the overflow warning appears once in total, not once per source.
bool warned_overflow;


// A zero divisor gives 0 instead of a fault.
u64 div_u64_k(u64 a, u64 b) { return b ? a / b : 0; }

bool usable(const clocksource_record *cs)
{
    if (hres_active && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
        return false;
    return true;
}

// The list is sorted by falling rating, so the first usable entry is the best one.
clocksource_record *find_best()
{
    if (!finished_booting || list_empty(&clocksource_list))
        return nullptr;
    for_each_cs(cs) {
        if (usable(cs))
            return cs;
    }
    return nullptr;
}

// Call with clocksource_lock held. It starts from the best-rated source, lets a matching override
// replace it, and then asks timekeeping to switch. When find_best yields nothing, the override is
// not looked at either.
void select_locked(bool skipcur)
{
    clocksource_record *best = find_best();
    if (!best)
        return;
    if (override_name[0]) {
        for_each_cs(cs) {
            if (skipcur && cs == curr_clocksource)
                continue;
            if (strcmp(cs->name, override_name) != 0)
                continue;
            if (hres_active && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) {
                if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
                    pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - "
                            "cannot switch while in HRT/NOHZ mode\n",
                            cs->name);
                    // Forgetting the name stops later selections from trying this source again. In
                    // the other branch the name stays, so the override can still take effect once
                    // the source qualifies.
                    override_name[0] = 0;
                } else {
                    pr_info("clocksource: Override clocksource %s is not currently HRT compatible - "
                            "deferring\n",
                            cs->name);
                }
            } else {
                best = cs;
            }
            break;
        }
    }
    // If timekeeping refuses, curr_clocksource stays as it was and a later selection tries again.
    if (curr_clocksource != best && !timekeeping_notify(best)) {
        pr_info("clocksource: Switched to clocksource %s\n", best->name);
        curr_clocksource = best;
    }
}

// Inserts after the last entry whose rating is not lower, so among equal ratings the source added
// first stays ahead. Adding a 200 to 300, 200, 100 puts it behind the existing 200.
void enqueue(clocksource_record *cs)
{
    list_head *entry = &clocksource_list;
    for_each_cs(tmp) {
        if (tmp->rating < cs->rating)
            break;
        entry = &tmp->list;
    }
    list_add(&cs->list, entry);
}

} // namespace

// Finds the largest shift, and so the finest precision, whose factor still leaves room for maxsec
// seconds of cycles. For from = 1000000, to = 1000000000 and maxsec = 600, the cycle count fits in
// 32 bits and sftacc stays 32. Shifts 32 down to 23 give factors above 32 bits; 22 gives 1000 *
// 2^22 = 4194304000, which fits.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    // The shift that keeps (maxsec * from) cycles within 64 bits after
    // multiplying by the factor.
    u64 tmp = ((u64)maxsec * from) >> 32;
    u32 sftacc = 32;
    // Each bit the cycle count needs beyond 32 takes one bit away from the factor.
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        tmp = (u64)to << sft;
        // Adding half the divisor rounds the quotient to nearest.
        tmp += from / 2;
        tmp = div_u64_k(tmp, from);
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = (u32)tmp;
    *shift = sft;
}

// Uses the largest possible multiplier to bound the cycles, so the 64-bit product cannot overflow,
// but the smallest one to convert them, so the time returned is not overstated. The counter's mask
// limits the cycles too. max_cyc may be null.
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
    u64 max_cycles = ~0ULL / ((u64)mult + maxadj);
    if (max_cycles > mask)
        max_cycles = mask;
    u64 max_nsecs = (u64)clocksource_cyc2ns(max_cycles, mult - maxadj, shift);
    if (max_cyc)
        *max_cyc = max_cycles;
    return max_nsecs;
}

// The source runs at freq * scale Hz. With freq 0 the mult and shift already in the record are
// kept, and just the margin, adjustment room and limits are worked out.
void __clocksource_update_freq_scale(clocksource_record *cs, u32 scale, u32 freq)
{
    if (freq) {
        u64 sec = cs->mask;
        sec = div_u64_k(sec, freq);
        sec = div_u64_k(sec, scale);
        if (!sec)
            sec = 1;
        else if (sec > 600 && cs->mask > 0xffffffffULL)
            sec = 600;
        clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, (u32)(NSEC_PER_SEC / scale), (u32)(sec * scale));
    }
    if (scale && freq && !cs->uncertainty_margin) {
        // One counter period in nanoseconds, but at least 200 us: 1 MHz gives 1000 ns and is
        // raised to 200000, while 100 Hz keeps 10000000.
        u64 margin = NSEC_PER_SEC / ((u64)scale * freq);
        cs->uncertainty_margin = (u32)(margin < 200000 ? 200000 : margin);
    } else if (!cs->uncertainty_margin) {
        cs->uncertainty_margin = 31250000;
    }
    WARN_ONCE(cs->uncertainty_margin < 200000, "clock source uncertainty margin below 200 us\n");

    // Room for an 11% NTP adjustment either way.
    cs->maxadj = (u32)((u64)cs->mult * 11 / 100);
    // Halving mult and lowering shift by one keeps the ratio, at the cost of one bit of precision.
    // A mult of 4194304000 with shift 22 plus 11% exceeds 32 bits; one pass gives 2097152000 with
    // shift 21, which fits. Sources with freq 0 skip this, so the check below concerns their fixed
    // factors.
    while (freq && (((u64)cs->mult + cs->maxadj < cs->mult) || (cs->mult - cs->maxadj > cs->mult) ||
                    (u64)cs->mult + cs->maxadj > 0xffffffffULL)) {
        cs->mult >>= 1;
        cs->shift--;
        cs->maxadj = (u32)((u64)cs->mult * 11 / 100);
    }
    if ((u64)cs->mult + cs->maxadj > 0xffffffffULL) {
        if (!warned_overflow) {
            warned_overflow = true;
            pr_warn("timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
        }
    }
    u64 ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
    // Keeps one eighth in reserve, so the counter is read well before the conversion reaches its
    // limit.
    cs->max_idle_ns = ns - (ns >> 3);
    pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
            (unsigned long long)cs->mask, (unsigned long long)cs->max_cycles, (long long)cs->max_idle_ns);
}

int __clocksource_register_scale(clocksource_record *cs, u32 scale, u32 freq)
{
    if (cs->vdso_clock_mode < 0 || cs->vdso_clock_mode >= VDSO_CLOCKMODE_MAX) {
        pr_warn("clocksource: clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n",
                cs->name, cs->vdso_clock_mode);
        cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
    }
    // The factors must be ready before the source enters the list, since the selection below may
    // switch to it at once.
    __clocksource_update_freq_scale(cs, scale, freq);
    if ((cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP) && (cs->suspend || cs->resume))
        pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
    unsigned long flags;
    spin_lock_irqsave(&clocksource_lock, flags);
    enqueue(cs);
    select_locked(false);
    spin_unlock_irqrestore(&clocksource_lock, flags);
    return 0;
}

// A source not in use is simply unlinked. The current one goes only if another usable source takes
// over; otherwise -EBUSY is returned and it stays both listed and current.
int clocksource_unregister(clocksource_record *cs)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&clocksource_lock, flags);
    if (cs == curr_clocksource) {
        // Another source must take over first.
        clocksource_record *other = nullptr;
        for_each_cs(c) {
            // Searches here instead of calling find_best, which could return the very source being
            // removed.
            if (c != cs && usable(c)) {
                other = c;
                break;
            }
        }
        if (!other || timekeeping_notify(other)) {
            ret = -EBUSY;
        } else {
            pr_info("clocksource: Switched to clocksource %s\n", other->name);
            curr_clocksource = other;
        }
    }
    if (!ret)
        list_del_init(&cs->list);
    spin_unlock_irqrestore(&clocksource_lock, flags);
    return ret;
}

void clocksource_change_rating(clocksource_record *cs, int rating)
{
    unsigned long flags;
    spin_lock_irqsave(&clocksource_lock, flags);
    // The entry must leave the list before its rating changes and then be inserted again, or the
    // order that find_best relies on would break.
    list_del(&cs->list);
    cs->rating = rating;
    enqueue(cs);
    select_locked(false);
    spin_unlock_irqrestore(&clocksource_lock, flags);
}

const char *clocksource_current_name() { return curr_clocksource ? curr_clocksource->name : nullptr; }

// Returns 0 once the name is stored, even if no registered source has it; a source registered
// later under that name can still match.
int clocksource_override(const char *name)
{
    size_t len = strnlen(name, sizeof override_name);
    // Trailing newlines go before the length check, so 31 characters plus a newline are accepted.
    while (len && name[len - 1] == '\n')
        len--;
    if (!len || len >= sizeof override_name)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&clocksource_lock, flags);
    memcpy(override_name, name, len);
    override_name[len] = 0;
    select_locked(false);
    spin_unlock_irqrestore(&clocksource_lock, flags);
    return 0;
}

// Just stores the name, without lock or selection; it takes effect at the next selection. Returns
// 0 for a null string and 1 otherwise.
int boot_override_clocksource(const char *str)
{
    if (!str)
        return 0;
    // At most 31 characters are kept.
    size_t len = strnlen(str, sizeof override_name - 1);
    memcpy(override_name, str, len);
    override_name[len] = 0;
    return 1;
}

int boot_override_clock(const char *str)
{
    // The old name pmtmr is translated to acpi_pm; other values pass through unchanged, and null
    // ends in the 0 returned by boot_override_clocksource.
    if (str && !strcmp(str, "pmtmr")) {
        pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
        return boot_override_clocksource("acpi_pm");
    }
    pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
    return boot_override_clocksource(str);
}

// Changes the flag alone. The current source stays until something runs the selection, for example
// clocksource_select_now.
void clocksource_set_hres_active(bool on)
{
    hres_active = on;
}

void clocksource_select_now()
{
    unsigned long flags;
    spin_lock_irqsave(&clocksource_lock, flags);
    select_locked(false);
    spin_unlock_irqrestore(&clocksource_lock, flags);
}

int clocksource_done_booting()
{
    // Must be set before the selection, which would otherwise find no source.
    finished_booting = true;
    clocksource_select_now();
    return 0;
}

int clocksource_available(char *buf, int len)
{
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&clocksource_lock, flags);
    for_each_cs(cs) {
        int w = KAVRO_PRINTFN(snprintf)(buf + n, (size_t)(len - n), "%s ", cs->name);
        // snprintf returns the full length even when it cut the text. Stopping without advancing n
        // lets the newline overwrite a partial name: with len 20, "refined-jiffies " takes 16,
        // "jiffies " no longer fits, and 17 is returned.
        if (w < 0 || n + w >= len - 1)
            break;
        n += w;
    }
    spin_unlock_irqrestore(&clocksource_lock, flags);
    if (n < len - 1)
        n += KAVRO_PRINTFN(snprintf)(buf + n, (size_t)(len - n), "\n");
    return n;
}

// The tick counter as a clock source: 10 ms per count.
static u64 jiffies_read(clocksource_record *) { return (u64)jiffies; }

// Shifting the tick length left by 8 and using 8 as the shift makes one count exactly one tick. At
// 10 ms the factor is 2560000000, and it still fits in 32 bits with 11% added.
clocksource_record clocksource_jiffies = {
    jiffies_read, CLOCKSOURCE_MASK(32), (u32)(TICK_NSEC << 8), 8, 0, 0, 32 * NSEC_PER_MSEC, 10, "jiffies",
    {nullptr, nullptr}, 1, 0, VDSO_CLOCKMODE_NONE, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

static clocksource_record refined_jiffies;

clocksource_record *clocksource_default_clock() { return &clocksource_jiffies; }

int init_jiffies_clocksource()
{
    // A frequency of 0 keeps the factors from the initializer.
    return __clocksource_register_scale(&clocksource_jiffies, 1, 0);
}

int register_refined_jiffies(long)
{
    refined_jiffies = clocksource_jiffies;
    refined_jiffies.name = "refined-jiffies";
    // One point more than the plain tick source places this copy ahead of it in the list.
    refined_jiffies.rating++;
    // The copy also took over the original's list links, which must be cleared before this record
    // is inserted itself.
    refined_jiffies.list = list_head{};
    return __clocksource_register_scale(&refined_jiffies, 1, 0);
}
