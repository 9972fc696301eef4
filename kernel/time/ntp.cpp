// The NTP frequency and phase discipline and the leap-second state machine.
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/timex.h>

namespace {

// Steers the length of the tick so that the clock follows an outside reference. Settings enter
// through __do_adjtimex, which hands them to process_adjtimex_modes and then reports the resulting
// state. ntp_update_frequency turns tick size and frequency into tick_length_base; once a second,
// second_overflow adds that second's share of the phase offset and of the old adjtime amount to
// get tick_length, and moves the leap-second state on. All of it works on the one ntp object
// without taking a lock, so callers must serialise their calls.
constexpr s64 MAXPHASE = 500000000LL; // ns
constexpr s64 MAXFREQ = 500000LL;     // ns per s
constexpr s64 MAXFREQ_SCALED = MAXFREQ << 32;
constexpr long MAXTC = 10;
constexpr long MINSEC = 256;
constexpr long MAXSEC = 2048;
constexpr long NTP_PHASE_LIMIT = 16000000L; // us
constexpr long MAXTIME_TC = 10;
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
constexpr int NTP_SCALE_SHIFT = 32;
constexpr long MAX_TICKADJ = 500; // us per second
constexpr s64 MAX_TICKADJ_SCALED = ((s64)MAX_TICKADJ * NSEC_PER_USEC << NTP_SCALE_SHIFT) / HZ;
constexpr s64 TIME64_MAX = 0x7fffffffffffffffLL;

ntp_state ntp;
// Kept outside ntp because ntp_init clears that whole object and then copies this value back in.
s64 boot_tick_adj;

s64 clamp64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

// Shift of a signed value by its magnitude (so that -x >> n == -(x >> n)).
s64 shift_right(s64 x, int n) { return x < 0 ? -((-x) >> n) : x >> n; }

void ntp_update_frequency()
{
    // One second in ns with 32 fraction bits: 10000 us * 1000 * 100 is 10^9 ns. The signed
    // corrections below are added modulo 2^64, so a negative one still subtracts.
    u64 second_length = (u64)(ntp.tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;
    second_length += (u64)ntp.ntp_tick_adj;
    second_length += (u64)ntp.time_freq;
    u64 new_base = second_length / HZ;
    // Adding only the change makes a new frequency count at once and keeps the phase slew already
    // in tick_length for this second.
    ntp.tick_length += new_base - ntp.tick_length_base;
    ntp.tick_length_base = new_base;
}

// Frequency correction from an offset built up over a long interval. Under 256 s it gives 0, which
// also keeps the division away from zero; up to 2048 s it needs STA_FLL; beyond that it applies by
// itself. STA_MODE records whether it was used.
s64 ntp_update_offset_fll(s64 offset64, long secs)
{
    ntp.time_status &= ~STA_MODE;
    if (secs < MINSEC)
        return 0;
    if (!(ntp.time_status & STA_FLL) && secs <= MAXSEC)
        return 0;
    ntp.time_status |= STA_MODE;
    return (offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

void ntp_update_offset(long offset, s64 now_sec)
{
    if (!(ntp.time_status & STA_PLL))
        return;
    s64 off = offset;
    if (!(ntp.time_status & STA_NANO)) {
        off = clamp64(off, -USEC_PER_SEC, USEC_PER_SEC);
        off *= NSEC_PER_USEC;
    }
    off = clamp64(off, -MAXPHASE, MAXPHASE);
    s64 secs = now_sec - ntp.time_reftime;
    if (ntp.time_status & STA_FREQHOLD)
        secs = 0;
    ntp.time_reftime = now_sec;
    s64 freq_adj = ntp_update_offset_fll(off, (long)secs);
    // The cap follows the time constant, 2^(2 + 3) = 32 s for a constant of 2, so a long gap
    // between updates can't inflate the frequency step.
    if (secs > (1LL << (ntp.time_constant + 3)))
        secs = 1LL << (ntp.time_constant + 3);
    freq_adj += (off * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + (int)ntp.time_constant));
    freq_adj = clamp64(freq_adj + ntp.time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    ntp.time_freq = freq_adj;
    ntp.time_offset = (off << NTP_SCALE_SHIFT) / HZ;
}

void process_adj_status(const kernel_timex *txc, s64 now_sec)
{
    if ((ntp.time_status & STA_PLL) && !(txc->status & STA_PLL)) {
        ntp.time_state = TIME_OK;
        ntp.time_status = STA_UNSYNC;
        ntp.ntp_next_leap_sec = TIME64_MAX;
    }
    // The interval starts when the PLL is enabled; otherwise the first offset would be measured
    // against an old reference time.
    if (!(ntp.time_status & STA_PLL) && (txc->status & STA_PLL))
        ntp.time_reftime = now_sec;
    ntp.time_status &= STA_RONLY;
    ntp.time_status |= txc->status & ~STA_RONLY;
}

// The order matters: status and units are settled first because the time constant and the offset
// below are read according to STA_NANO and STA_PLL. If both ADJ_NANO and ADJ_MICRO are set,
// microseconds win.
void process_adjtimex_modes(const kernel_timex *txc, s64 now_sec, s32 *tai)
{
    if (txc->modes & ADJ_STATUS)
        process_adj_status(txc, now_sec);
    if (txc->modes & ADJ_NANO)
        ntp.time_status |= STA_NANO;
    if (txc->modes & ADJ_MICRO)
        ntp.time_status &= ~STA_NANO;
    if (txc->modes & ADJ_FREQUENCY) {
        ntp.time_freq = txc->freq * 1000 * 65536; // ppm << 16 into ns << 32 per s
        ntp.time_freq = clamp64(ntp.time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    }
    if (txc->modes & ADJ_MAXERROR)
        ntp.time_maxerror = (long)clamp64(txc->maxerror, 0, NTP_PHASE_LIMIT);
    if (txc->modes & ADJ_ESTERROR)
        ntp.time_esterror = (long)clamp64(txc->esterror, 0, NTP_PHASE_LIMIT);
    if (txc->modes & ADJ_TIMECONST) {
        // Without STA_NANO the constant is raised by 4 and capped again: 3 becomes 7, 8 becomes 12
        // and then 10.
        ntp.time_constant = (long)clamp64(txc->constant, 0, MAXTC);
        if (!(ntp.time_status & STA_NANO))
            ntp.time_constant += 4;
        if (ntp.time_constant > MAXTC)
            ntp.time_constant = MAXTC;
    }
    // Shares the constant field with ADJ_TIMECONST. A value out of range is ignored, not clamped.
    if ((txc->modes & ADJ_TAI) && txc->constant >= 0 && txc->constant <= 100000)
        *tai = (s32)txc->constant;
    if (txc->modes & ADJ_OFFSET)
        ntp_update_offset((long)txc->offset, now_sec);
    if (txc->modes & ADJ_TICK)
        ntp.tick_usec = (unsigned long)txc->tick;
    if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
        ntp_update_frequency();
}

} // namespace

void ntp_init()
{
    ntp = ntp_state{};
    ntp.tick_usec = USEC_PER_SEC / USER_HZ;
    ntp.time_state = TIME_OK;
    ntp.time_status = STA_UNSYNC;
    ntp.time_constant = 2;
    ntp.time_maxerror = NTP_PHASE_LIMIT;
    ntp.time_esterror = NTP_PHASE_LIMIT;
    ntp.ntp_next_leap_sec = TIME64_MAX;
    ntp.tick_length = 0;
    ntp.tick_length_base = 0;
    ntp.ntp_tick_adj = boot_tick_adj;
    ntp_update_frequency();
    ntp.tick_length = ntp.tick_length_base;
}

const ntp_state *ntp_get_state() { return &ntp; }
u64 ntp_tick_length() { return ntp.tick_length; }

int ntp_tick_adj_setup(const char *str)
{
    if (!str)
        return -EINVAL;
    char *end;
    boot_tick_adj = simple_strtoll(str, &end, 0);
    ntp.ntp_tick_adj = boot_tick_adj;
    ntp_update_frequency();
    return 1;
}

// Returns -1 when a leap second is inserted, 1 when one is deleted, otherwise 0. A leap fires only
// in the call whose secs equals ntp_next_leap_sec, so the caller must not skip a second.
int second_overflow(s64 secs)
{
    int leap = 0;
    switch (ntp.time_state) {
    case TIME_OK:
        if (ntp.time_status & STA_INS) {
            ntp.time_state = TIME_INS;
            // The coming midnight: 10 s before it, secs % 86400 is 86390, which leaves 10 to add.
            ntp.ntp_next_leap_sec = secs + 86400 - (secs % 86400);
        } else if (ntp.time_status & STA_DEL) {
            ntp.time_state = TIME_DEL;
            ntp.ntp_next_leap_sec = secs + 86400 - ((secs + 1) % 86400);
        }
        break;
    case TIME_INS:
        if (!(ntp.time_status & STA_INS)) {
            ntp.ntp_next_leap_sec = TIME64_MAX;
            ntp.time_state = TIME_OK;
        } else if (secs == ntp.ntp_next_leap_sec) {
            leap = -1;
            // ntp_next_leap_sec stays set for now, as __do_adjtimex still compares against it in
            // TIME_OOP.
            ntp.time_state = TIME_OOP;
            printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(ntp.time_status & STA_DEL)) {
            ntp.ntp_next_leap_sec = TIME64_MAX;
            ntp.time_state = TIME_OK;
        } else if (secs == ntp.ntp_next_leap_sec) {
            leap = 1;
            ntp.ntp_next_leap_sec = TIME64_MAX;
            ntp.time_state = TIME_WAIT;
            printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        ntp.ntp_next_leap_sec = TIME64_MAX;
        ntp.time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        // Both request bits must be cleared first; a bit left set would otherwise arm another leap
        // for the next midnight.
        if (!(ntp.time_status & (STA_INS | STA_DEL)))
            ntp.time_state = TIME_OK;
        break;
    }

    // The error bound grows by 500 us a second until ADJ_MAXERROR sets it again. From 0 it passes
    // the limit on call 32001, and the clock then counts as unsynchronised.
    ntp.time_maxerror += MAX_TICKADJ;
    if (ntp.time_maxerror > NTP_PHASE_LIMIT) {
        ntp.time_maxerror = NTP_PHASE_LIMIT;
        ntp.time_status |= STA_UNSYNC;
    }

    ntp.tick_length = ntp.tick_length_base;
    // Takes a fixed fraction of what is left, so the offset dies away gradually. With a constant
    // of 2 that is 1/16: 0.5 s gives 312500 ns per tick, or 31.25 ms in the first second at HZ =
    // 100.
    s64 delta = shift_right(ntp.time_offset, SHIFT_PLL + (int)ntp.time_constant);
    ntp.time_offset -= delta;
    ntp.tick_length += (u64)delta;

    if (!ntp.time_adjust)
        return leap;
    if (ntp.time_adjust > MAX_TICKADJ) {
        ntp.time_adjust -= MAX_TICKADJ;
        ntp.tick_length += (u64)MAX_TICKADJ_SCALED;
        return leap;
    }
    if (ntp.time_adjust < -MAX_TICKADJ) {
        ntp.time_adjust += MAX_TICKADJ;
        ntp.tick_length -= (u64)MAX_TICKADJ_SCALED;
        return leap;
    }
    ntp.tick_length += (u64)(((s64)ntp.time_adjust * NSEC_PER_USEC / HZ) << NTP_SCALE_SHIFT);
    ntp.time_adjust = 0;
    return leap;
}

int __do_adjtimex(kernel_timex *txc, s64 now_sec, long now_nsec, s32 *tai)
{
    int result;
    if ((txc->modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT) {
        long save_adjust = ntp.time_adjust;
        // With the ADJ_NANO bit also set, the pending amount is only read.
        if (!(txc->modes & ADJ_NANO))
            ntp.time_adjust = (long)txc->offset;
        txc->offset = save_adjust;
    } else {
        if (txc->modes)
            process_adjtimex_modes(txc, now_sec, tai);
        txc->offset = shift_right(ntp.time_offset * HZ, NTP_SCALE_SHIFT);
        if (!(ntp.time_status & STA_NANO))
            txc->offset = txc->offset / NSEC_PER_USEC;
    }

    result = ntp.time_state;
    if (ntp.time_status & (STA_UNSYNC | STA_CLOCKERR))
        result = TIME_ERROR;

    txc->freq = ntp.time_freq / 65536000;
    txc->maxerror = ntp.time_maxerror;
    txc->esterror = ntp.time_esterror;
    txc->status = ntp.time_status;
    txc->constant = ntp.time_constant;
    txc->precision = 1;
    txc->tolerance = 500 << 16;
    txc->tick = (s64)ntp.tick_usec;
    txc->tai = *tai;
    txc->ppsfreq = txc->jitter = txc->stabil = txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
    txc->shift = 0;
    txc->time_sec = now_sec;
    txc->time_usec = now_nsec;
    if (!(ntp.time_status & STA_NANO))
        txc->time_usec = now_nsec / NSEC_PER_USEC;

    // Around the leap second the reported time names 23:59:60.
    if (now_sec == ntp.ntp_next_leap_sec) {
        // second_overflow has not handled this second yet, so the report is corrected here: the
        // second before is named again and TAI is already one higher.
        if (ntp.time_state == TIME_INS && (ntp.time_status & STA_INS)) {
            result = TIME_OOP;
            txc->tai++;
            txc->time_sec--;
        }
        if (ntp.time_state == TIME_DEL && (ntp.time_status & STA_DEL)) {
            result = TIME_WAIT;
            txc->tai--;
            txc->time_sec++;
        }
        if (ntp.time_state == TIME_OOP && now_sec == ntp.ntp_next_leap_sec)
            result = TIME_WAIT;
    }
    return result;
}
