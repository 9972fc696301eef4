// The NTP discipline: parameter clamps, the PLL, the old adjtime and the
// leap-second state machine.
#include <gtest/gtest.h>
#include <host_shim.h>
#include <kavro/timex.h>

namespace {

// Drives the NTP code by hand: adj passes a kernel_timex to __do_adjtimex at a chosen second, and
// second_overflow is called directly in place of real seconds passing. Results are checked both in
// the returned kernel_timex and in the live state behind ntp_get_state. That state is global, so
// each test starts with ntp_init to drop what the one before left. Without a tai_io, adj uses a
// throwaway TAI offset that starts at 0.
int adj(kernel_timex &tx, s64 now = 1000, s32 *tai_io = nullptr)
{
    s32 tai = 0;
    return __do_adjtimex(&tx, now, 0, tai_io ? tai_io : &tai);
}

} // namespace

TEST(NtpTest, BootState)
{
    ntp_init();
    const ntp_state *s = ntp_get_state();
    EXPECT_EQ(s->tick_usec, 10000u);
    EXPECT_EQ(s->time_state, TIME_OK);
    EXPECT_EQ(s->time_status, STA_UNSYNC);
    EXPECT_EQ(s->time_constant, 2);
    EXPECT_EQ(s->time_maxerror, 16000000);
    // 10^9 ns spread over HZ = 100 ticks is 10^7 ns per tick, held with 32 fraction bits.
    EXPECT_EQ(s->tick_length, (u64)10000000 << 32);
    kernel_timex tx{};
    EXPECT_EQ(adj(tx), TIME_ERROR); // unsynchronised
    EXPECT_EQ(tx.precision, 1);
    EXPECT_EQ(tx.tolerance, 500 << 16);
    EXPECT_EQ(tx.tick, 10000);
}

TEST(NtpTest, Clamps)
{
    struct Case {
        unsigned modes;
        s64 value;
        int status;
        long want;
        int field; // 0 freq(ppm<<16), 1 constant, 2 maxerror, 3 tai
    } cases[] = {
        {ADJ_FREQUENCY, 600LL << 16, 0, 500L << 16, 0},
        {ADJ_FREQUENCY, -(600LL << 16), 0, -(500L << 16), 0},
        {ADJ_FREQUENCY, 100LL << 16, 0, 100L << 16, 0},
        {ADJ_TIMECONST, 12, STA_NANO, 10, 1},
        {ADJ_TIMECONST, 3, STA_NANO, 3, 1},
        {ADJ_TIMECONST, 3, 0, 7, 1}, // microsecond mode adds 4
        {ADJ_MAXERROR, 20000000, 0, 16000000, 2},
        {ADJ_TAI, 100001, 0, 0, 3},
        {ADJ_TAI, 37, 0, 37, 3},
    };
    for (const auto &c : cases) {
        ntp_init();
        kernel_timex tx{};
        // The unit is set by a call of its own and stays in time_status, so the call under test
        // carries just the mode of its case.
        if (c.status & STA_NANO) {
            tx.modes = ADJ_NANO;
            adj(tx);
        }
        tx = kernel_timex{};
        tx.modes = c.modes;
        // The same value goes into all three fields; modes decides which one is read.
        // ADJ_TIMECONST and ADJ_TAI both read constant.
        tx.freq = c.value;
        tx.constant = c.value;
        tx.maxerror = c.value;
        s32 tai = 0;
        adj(tx, 1000, &tai);
        long got = c.field == 0 ? (long)tx.freq : c.field == 1 ? (long)tx.constant : c.field == 2 ? (long)tx.maxerror : tai;
        EXPECT_EQ(got, c.want) << c.modes << " " << c.value;
    }
}

TEST(NtpTest, OldAdjtimeSlewsAtMostHalfAMillisecondPerSecond)
{
    ntp_init();
    kernel_timex tx{};
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    tx.offset = 1200; // us
    adj(tx);
    EXPECT_EQ(tx.offset, 0); // the old adjustment
    const u64 base = (u64)10000000 << 32;
    second_overflow(1);
    // 500 us over 100 ticks is 5000 ns per tick. The 1200 us thus take three seconds: 500, 500 and
    // 200.
    EXPECT_EQ(ntp_tick_length(), base + ((u64)5000 << 32));
    second_overflow(2);
    second_overflow(3); // the remaining 200 us, spread over the ticks of this second
    EXPECT_EQ(ntp_tick_length(), base + ((u64)2000 << 32));
    second_overflow(4);
    EXPECT_EQ(ntp_tick_length(), base);
    tx = kernel_timex{};
    tx.modes = ADJ_OFFSET_SS_READ;
    adj(tx);
    EXPECT_EQ(tx.offset, 0);
}

// Enabling the PLL at second 1000 sets the reference time, so the offset given at 1016 covers 16
// s. The frequency term, 8 * 10^9 << 20, is above the limit, so time_freq ends at 500 ppm.
TEST(NtpTest, PllOffsetMovesFrequencyAndPhase)
{
    ntp_init();
    kernel_timex tx{};
    tx.modes = ADJ_STATUS | ADJ_NANO;
    tx.status = STA_PLL;
    adj(tx, 1000);
    tx = kernel_timex{};
    tx.modes = ADJ_OFFSET;
    tx.offset = 2000000000; // clamped to 0.5 s
    adj(tx, 1016);
    const ntp_state *s = ntp_get_state();
    EXPECT_EQ(s->time_offset, (500000000LL << 32) / 100);
    // secs = 16 capped at 2^(2+3) = 32: freq += (off * 16) << (32 - 2*(2+4))
    EXPECT_EQ(s->time_freq, (500000000LL * 16) << 20 > (500000LL << 32) ? (500000LL << 32) : (500000000LL * 16) << 20);
    EXPECT_EQ(tx.offset, 500000000);
}

TEST(NtpTest, LeapSecondInsertAndCancel)
{
    ntp_init();
    host_printk_clear();
    kernel_timex tx{};
    tx.modes = ADJ_STATUS;
    tx.status = STA_INS;
    adj(tx);
    // A multiple of 86400, as the leap code finds midnight by the remainder.
    const s64 midnight = 86400LL * 20000;
    EXPECT_EQ(second_overflow(midnight - 10), 0);
    EXPECT_EQ(ntp_get_state()->time_state, TIME_INS);
    EXPECT_EQ(ntp_get_state()->ntp_next_leap_sec, midnight);
    kernel_timex q{};
    s32 tai = 36;
    // Asks at midnight before second_overflow has seen it, which is the case __do_adjtimex
    // corrects in its report.
    EXPECT_EQ(__do_adjtimex(&q, midnight, 0, &tai), TIME_OOP);
    EXPECT_EQ(q.time_sec, midnight - 1); // 23:59:60
    EXPECT_EQ(q.tai, 37);
    EXPECT_EQ(second_overflow(midnight), -1);
    EXPECT_EQ(ntp_get_state()->time_state, TIME_OOP);
    EXPECT_NE(host_printk_output().find("Clock: inserting leap second 23:59:60 UTC\n"), std::string::npos);
    second_overflow(midnight + 1);
    EXPECT_EQ(ntp_get_state()->time_state, TIME_WAIT);
    // TIME_WAIT ends only after STA_INS is cleared.
    tx = kernel_timex{};
    tx.modes = ADJ_STATUS;
    tx.status = 0;
    adj(tx);
    second_overflow(midnight + 2);
    EXPECT_EQ(ntp_get_state()->time_state, TIME_OK);

    // Clearing the bit before midnight cancels it.
    ntp_init();
    tx = kernel_timex{};
    tx.modes = ADJ_STATUS;
    tx.status = STA_INS;
    adj(tx);
    second_overflow(midnight - 5);
    // adj fills in the results but leaves modes alone, so tx still carries ADJ_STATUS.
    tx.status = 0;
    adj(tx);
    EXPECT_EQ(second_overflow(midnight - 4), 0);
    EXPECT_EQ(ntp_get_state()->time_state, TIME_OK);
    EXPECT_EQ(second_overflow(midnight), 0);
}

TEST(NtpTest, LeapSecondDelete)
{
    ntp_init();
    host_printk_clear();
    kernel_timex tx{};
    tx.modes = ADJ_STATUS;
    tx.status = STA_DEL;
    adj(tx);
    const s64 midnight = 86400LL * 20000;
    second_overflow(midnight - 100);
    EXPECT_EQ(ntp_get_state()->time_state, TIME_DEL);
    // A deletion drops 23:59:59, so it is due one second before midnight, not at it.
    EXPECT_EQ(ntp_get_state()->ntp_next_leap_sec, midnight - 1);
    EXPECT_EQ(second_overflow(midnight - 1), 1);
    EXPECT_EQ(ntp_get_state()->time_state, TIME_WAIT);
    EXPECT_NE(host_printk_output().find("Clock: deleting leap second 23:59:59 UTC\n"), std::string::npos);
}
