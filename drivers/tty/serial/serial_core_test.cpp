// The serial core's computations and receive accounting, against the fake
// terminal core.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fake_tty_test.h"

#include <kavro/jiffies.h>
#include <kavro/serial_core.h>

namespace {

// Ports, state and console are plain members, and gtest builds a new fixture object for every
// test, so each one starts from zeroed structures. The fake terminal core, the tick counter and
// the capture globals further down live outside the fixture, so they need resetting or relative
// use.
class SerialCore : public ::testing::Test {
protected:
    uart_state state{};
    uart_port port{};
    console cons{};
    void SetUp() override
    {
        // The fake is shared by the whole program, so characters, keys and failure switches left
        // by an earlier test have to go before this one looks at them.
        fake_tty.reset();
        // Port and state point at each other here by hand, because most tests call the core
        // directly without uart_add_one_port() to link them.
        port.state = &state;
        state.uport = &port;
        spin_lock_init(&port.lock);
    }
    // The port as its driver's console (line 0, console enabled).
    void make_console()
    {
        // The break tests rely on these fields agreeing: cons.index equals port.line, the console
        // is enabled and has_sysrq is set. They spoil one at a time to show that a break then
        // counts as data.
        strcpy(cons.name, "ttyAMA");
        cons.index = 0;
        cons.flags = CON_ENABLED;
        port.cons = &cons;
        port.line = 0;
        port.has_sysrq = true;
    }
};

// The result has no parity, one stop bit and no CLOCAL, and c_ospeed stays zero, so the speed sits
// in the c_cflag bits alone.
ktermios termios_with(unsigned int cbaud)
{
    ktermios t{};
    t.c_cflag = cbaud | CS8 | CREAD;
    return t;
}

// expect is the rate returned for programming the port, while expect_termios is what user space
// would read back. They differ for B0 (9600 against 0) and for the SPD flags (57600 against
// 38400), and a changed termios shows up as 1499999 or 111.
struct BaudCase {
    const char *what;
    unsigned int cflag_baud;
    bool with_old;
    unsigned int old_baud;
    unsigned int port_flags;
    unsigned int min, max;
    unsigned int expect;
    unsigned int expect_termios; // the speed termios shows afterwards
};

const BaudCase baud_cases[] = {
    {"in range", B115200, false, 0, 0, 0, 1500000, 115200, 115200},
    {"B0 hangs up at 9600, termios untouched", B0, false, 0, 0, 0, 1500000, 9600, 0},
    {"above max falls back to old", B4000000, true, B9600, 0, 0, 1500000, 9600, 9600},
    {"above max without old: just below max", B4000000, false, 0, 0, 0, 1500000, 1499999, 1499999},
    {"below min: just above min", B50, false, 0, 0, 110, 1500000, 111, 111},
    {"38400 means 57600 with SPD_HI", B38400, false, 0, UPF_SPD_HI, 0, 1500000, 57600, 38400},
    {"38400 means 115200 with SPD_VHI", B38400, false, 0, UPF_SPD_VHI, 0, 1500000, 115200, 38400},
    {"38400 plain", B38400, false, 0, 0, 0, 1500000, 38400, 38400},
};

TEST_F(SerialCore, BaudRateSelection)
{
    for (const BaudCase &c : baud_cases) {
        SCOPED_TRACE(c.what);
        port.flags = c.port_flags;
        // Both termios are rebuilt for each row because uart_get_baud_rate() may rewrite the one
        // it is given, as the fallback rows show.
        ktermios t = termios_with(c.cflag_baud);
        ktermios old = termios_with(c.old_baud);
        EXPECT_EQ(uart_get_baud_rate(&port, &t, c.with_old ? &old : nullptr, c.min, c.max), c.expect);
        EXPECT_EQ(tty_termios_baud_rate(&t), c.expect_termios);
    }
}

TEST_F(SerialCore, NoSpeedFitsGivesZero)
{
    // Old speed out of range too, and the limits leave no room: 0.
    ktermios t = termios_with(B4000000);
    // The fallback to the old speed cannot help, since 4000000 is outside the limits as well. With
    // min and max both 100, one above min and one below max are also out of range, so zero is the
    // result that callers must be ready for.
    ktermios old = termios_with(B4000000);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, &old, 100, 100), 0u);
}

TEST_F(SerialCore, DivisorRoundsToNearest)
{
    // The divisor is the clock over 16 times the rate: 1843200 / (16 * 9600) = 12, and 24000000 /
    // (16 * 9600) = 156.25, which gives 156.
    struct {
        unsigned int clk, baud, div;
    } cases[] = {
        {1843200, 115200, 1}, {1843200, 9600, 12}, {1843200, 38400, 3},
        {24000000, 115200, 13}, // 13.02
        {24000000, 9600, 156},  // 156.25
        {48000000, 3000000, 1},
    };
    for (auto &c : cases) {
        port.uartclk = c.clk;
        EXPECT_EQ(uart_get_divisor(&port, c.baud), c.div) << c.clk << " / " << c.baud;
    }
    // The clock is still 48000000 from the last row, which would give 78 for 38400 baud (78.125),
    // so 77 can only come from custom_divisor.
    port.flags = UPF_SPD_CUST;
    port.custom_divisor = 77;
    EXPECT_EQ(uart_get_divisor(&port, 38400), 77u);
}

TEST_F(SerialCore, FrameSizeAndTimeout)
{
    // A frame is a start bit, the data bits, an optional parity bit and the stop bits: 1 + 8 + 1 =
    // 10 for CS8, and 1 + 7 + 1 + 2 = 11 for the last case.
    EXPECT_EQ(tty_get_frame_size(CS8), 10u);
    EXPECT_EQ(tty_get_frame_size(CS5), 7u);
    EXPECT_EQ(tty_get_frame_size(CS7 | PARENB | CSTOPB), 11u);
    port.fifosize = 16;
    // 16 frames of 10 bits at 9600: 17 ms -> 2 ticks, plus 2 ticks of margin.
    uart_update_timeout(&port, CS8, 9600);
    EXPECT_EQ(port.timeout, 4u);
    // The same 160 bits take about 1.4 ms at this speed, which rounds up to one tick; with the
    // margin of two that makes 3.
    uart_update_timeout(&port, CS8, 115200);
    EXPECT_EQ(port.timeout, 3u);
}

TEST_F(SerialCore, InsertCharFlagsAndOverrun)
{
    // These status bits belong to the test. The core learns which one means overrun from the third
    // argument, so a driver can pass its own register layout.
    const unsigned OE = 0x800, PE = 0x200;
    uart_insert_char(&port, 0, OE, 'a', TTY_NORMAL);
    // A hardware overrun adds an empty TTY_OVERRUN character.
    uart_insert_char(&port, OE, OE, 'b', TTY_NORMAL);
    uart_insert_char(&port, PE, OE, 'c', TTY_PARITY);
    // The marker follows 'b', the character that arrived with the overrun status, and 'b' itself
    // is kept as normal data.
    ASSERT_EQ(fake_tty.chars, (std::vector<u8>{'a', 'b', 0, 'c'}));
    EXPECT_EQ(fake_tty.flags, (std::vector<u8>{TTY_NORMAL, TTY_NORMAL, TTY_OVERRUN, TTY_PARITY}));
    // Ignored statuses drop the character, and an ignored overrun adds none.
    port.ignore_status_mask = PE | OE;
    // 'd' is dropped because its parity status is ignored. 'e' carries only the overrun status,
    // and ignoring that suppresses the marker but not the character, so the count goes from 4 to
    // 5.
    uart_insert_char(&port, PE, OE, 'd', TTY_PARITY);
    uart_insert_char(&port, OE, OE, 'e', TTY_NORMAL);
    EXPECT_EQ(fake_tty.chars.size(), 5u);
    EXPECT_EQ(fake_tty.chars.back(), 'e');
    // buf_overrun counts characters that found no room in the buffer; neither hardware overruns
    // nor ignored characters belong in it.
    EXPECT_EQ(port.icount.buf_overrun, 0u);
}

TEST_F(SerialCore, FloodBeyondTheFlipLimitIsCountedNotStored)
{
    const unsigned OE = 0x800;
    // With room for 100 characters, 900 of the 1000 must be refused and each one counted.
    fake_tty.limit = 100;
    for (int i = 0; i < 1000; i++)
        uart_insert_char(&port, 0, OE, 'x', TTY_NORMAL);
    EXPECT_EQ(fake_tty.chars.size(), 100u);
    EXPECT_EQ(port.icount.buf_overrun, 900u);
    // The overrun marker that finds no room is counted too.
    uart_insert_char(&port, OE, OE, 'y', TTY_NORMAL);
    // Both 'y' and its marker are refused, so this one call adds two.
    EXPECT_EQ(port.icount.buf_overrun, 902u);
}

TEST_F(SerialCore, BreakThenKeyIsASystemRequest)
{
    make_console();
    // A break opens the window; the next key runs the request.
    EXPECT_EQ(uart_handle_break(&port), 1);
    // A return of 1 means the key was consumed, so the driver must not pass it on as input; 0
    // means it is ordinary data.
    EXPECT_EQ(uart_handle_sysrq_char(&port, 'h'), 1);
    EXPECT_EQ(fake_tty.sysrq_keys, std::vector<u8>{'h'});
    // The key after that is data again.
    EXPECT_EQ(uart_handle_sysrq_char(&port, 'h'), 0);
    EXPECT_EQ(fake_tty.sysrq_keys.size(), 1u);
}

TEST_F(SerialCore, SystemRequestWindowCloses)
{
    make_console();
    EXPECT_EQ(uart_handle_break(&port), 1);
    // One tick beyond five seconds is past the window. The step is relative because the tick
    // counter is not reset between tests.
    jiffies_64 = jiffies_64 + 5 * HZ + 1;
    // The late key also leaves no window open, which is why the next break returns 1 again as a
    // first break rather than 0 as a second.
    EXPECT_EQ(uart_handle_sysrq_char(&port, 'b'), 0);
    EXPECT_TRUE(fake_tty.sysrq_keys.empty());
    // A second break while the window is open closes it (a real break).
    EXPECT_EQ(uart_handle_break(&port), 1);
    EXPECT_EQ(uart_handle_break(&port), 0);
    EXPECT_EQ(uart_handle_sysrq_char(&port, 'b'), 0);
    EXPECT_TRUE(fake_tty.sysrq_keys.empty());
}

TEST_F(SerialCore, BreakOnAPortThatIsNotTheConsoleIsData)
{
    make_console();
    // The mismatch with cons.index alone must stop the break from opening a window, since
    // everything else still describes a console.
    port.line = 1; // the console prints on line 0
    EXPECT_EQ(uart_handle_break(&port), 0);
    EXPECT_EQ(uart_handle_sysrq_char(&port, 'h'), 0);
    // Putting the line back leaves has_sysrq as the only reason for the refusal below.
    port.line = 0;
    port.has_sysrq = false;
    EXPECT_EQ(uart_handle_break(&port), 0);
}

TEST_F(SerialCore, PreparedSysrqRunsAfterTheLockIsDropped)
{
    make_console();
    unsigned long flags;
    EXPECT_EQ(uart_handle_break(&port), 1);
    // The request is only noted while the port lock is held. A handler run at this point could
    // print to this same console and need the lock again, so the key list must stay empty until
    // the unlock call runs it.
    uart_port_lock_irqsave(&port, &flags);
    EXPECT_EQ(uart_prepare_sysrq_char(&port, 't'), 1);
    EXPECT_TRUE(fake_tty.sysrq_keys.empty());
    uart_unlock_and_check_sysrq_irqrestore(&port, flags);
    EXPECT_EQ(fake_tty.sysrq_keys, std::vector<u8>{'t'});
    // Taking the lock shows that the unlock helper released it; it is then given back so the port
    // is left unlocked.
    EXPECT_TRUE(spin_trylock(&port.lock));
    spin_unlock(&port.lock);
}

// The putchar callback receives only the port and a character, so the output is gathered in a
// global that the test clears first.
std::string console_out;
void capture_putchar(uart_port *, unsigned char ch) { console_out += (char)ch; }

TEST_F(SerialCore, ConsoleWriteEndsLinesWithCrLf)
{
    console_out.clear();
    const char text[] = "one\ntwo\n\nx";
    // The length leaves out the terminating NUL, which would otherwise be written as a character.
    // An empty line still gets its own carriage return, as "\n\n" shows.
    uart_console_write(&port, text, sizeof(text) - 1, capture_putchar);
    EXPECT_EQ(console_out, "one\r\ntwo\r\n\r\nx");
}

TEST_F(SerialCore, ConsoleOptions)
{
    struct {
        const char *opt;
        int baud, parity, bits, flow;
    } cases[] = {
        {"115200n8", 115200, 'n', 8, 'n'},
        {"9600e7", 9600, 'e', 7, 'n'},
        {"57600o8r", 57600, 'o', 8, 'r'},
        {"", 38400, 'n', 8, 'n'},
        {"19200", 19200, 'n', 8, 'n'},
    };
    for (auto &c : cases) {
        // The defaults are set anew for every case because the parser writes through the pointers.
        // "19200" names only a speed, so parity, bits and flow are expected to end as 'n', 8 and
        // 'n'.
        int baud = 38400, parity = 'n', bits = 8, flow = 'n';
        uart_parse_options(c.opt, &baud, &parity, &bits, &flow);
        EXPECT_EQ(baud, c.baud) << c.opt;
        EXPECT_EQ(parity, c.parity) << c.opt;
        EXPECT_EQ(bits, c.bits) << c.opt;
        EXPECT_EQ(flow, c.flow) << c.opt;
    }
}

// A driver whose set_termios records what the core asked for.
ktermios last_termios;
int config_calls;
// The termios is copied, since the core's own one need not outlive the call.
void rec_set_termios(uart_port *, ktermios *t, const ktermios *) { last_termios = *t; }
// Type 99 is a marker value: finding it in the port proves that the core asked for the type and
// kept the answer.
void rec_config_port(uart_port *p, int flags)
{
    config_calls++;
    if (flags & UART_CONFIG_TYPE)
        p->type = 99;
}
void nop_mctrl(uart_port *, unsigned int) {}
const char *rec_type(uart_port *) { return "REC"; }

// Callbacks not named here are null, so the tests that use this table exercise only paths that
// need these four.
const uart_ops rec_ops = {
    .set_mctrl = nop_mctrl,
    .set_termios = rec_set_termios,
    .type = rec_type,
    .config_port = rec_config_port,
};

TEST_F(SerialCore, ConsoleSettingsReachTheHardware)
{
    port.ops = &rec_ops;
    // 'e' must set PARENB without PARODD, and 'r' must turn on CRTSCTS.
    uart_set_options(&port, &cons, 115200, 'e', 7, 'r');
    EXPECT_EQ(tty_termios_baud_rate(&last_termios), 115200u);
    EXPECT_EQ(last_termios.c_cflag & CSIZE, (unsigned)CS7);
    EXPECT_TRUE(last_termios.c_cflag & PARENB);
    EXPECT_FALSE(last_termios.c_cflag & PARODD);
    EXPECT_TRUE(last_termios.c_cflag & CRTSCTS);
    EXPECT_TRUE(last_termios.c_cflag & CLOCAL);
    // The line opens later with the console's settings.
    EXPECT_EQ(port.cons_cflag, last_termios.c_cflag);
    EXPECT_EQ(port.cons_ospeed, 115200u);
}

TEST_F(SerialCore, RegisterDriverAndPorts)
{
    uart_driver drv{};
    drv.driver_name = "rec";
    drv.dev_name = "ttyREC";
    drv.nr = 4;
    ASSERT_EQ(uart_register_driver(&drv), 0);
    EXPECT_EQ(drv.tty_drv, &fake_tty.driver);
    EXPECT_STREQ(fake_tty.driver.name, "ttyREC");
    EXPECT_EQ(fake_tty.driver.type, TTY_DRIVER_TYPE_SERIAL);
    EXPECT_EQ(fake_tty.driver.init_termios.c_cflag, (unsigned)(B9600 | CS8 | CREAD | HUPCL | CLOCAL));
    EXPECT_EQ(fake_tty.driver.init_termios.c_lflag, tty_std_termios.c_lflag);
    // A driver that is already registered must be refused without disturbing its first
    // registration, which the rest of the test goes on using.
    EXPECT_EQ(uart_register_driver(&drv), -EBUSY);

    uart_port p{};
    p.ops = &rec_ops;
    p.mapbase = 0x1000;
    p.flags = UPF_BOOT_AUTOCONF;
    p.line = 2;
    // The counter is global, so it is cleared to show that UPF_BOOT_AUTOCONF leads to exactly one
    // config_port call.
    config_calls = 0;
    ASSERT_EQ(uart_add_one_port(&drv, &p), 0);
    EXPECT_EQ(config_calls, 1);
    EXPECT_EQ(p.type, 99u);
    EXPECT_EQ(p.state, &drv.state[2]);
    EXPECT_EQ(fake_tty.registered_lines, std::vector<unsigned>{2});
    // A line holds one port; lines beyond the driver's are refused.
    uart_port q{};
    q.ops = &rec_ops;
    q.line = 2;
    EXPECT_EQ(uart_add_one_port(&drv, &q), -EINVAL);
    q.line = 4;
    EXPECT_EQ(uart_add_one_port(&drv, &q), -EINVAL);
    EXPECT_EQ(uart_remove_one_port(&drv, &q), -EINVAL);
    // Ports are detached before the driver goes, since p.state points into the drv.state array
    // that unregistering gives up.
    EXPECT_EQ(uart_remove_one_port(&drv, &p), 0);
    EXPECT_EQ(p.state, nullptr);
    uart_unregister_driver(&drv);
    EXPECT_EQ(drv.state, nullptr);
}

TEST_F(SerialCore, RegisterDriverFailuresLeaveNothing)
{
    // The same driver is reused for all three failures, so each must leave it fit for another
    // attempt; a leftover state would show in the null checks.
    uart_driver drv{};
    drv.nr = 2;
    fake_tty.fail_alloc = true;
    EXPECT_EQ(uart_register_driver(&drv), -ENOMEM);
    EXPECT_EQ(drv.state, nullptr);
    // The allocation failure is switched off first so that the next error comes from the
    // registration step, after the allocations have succeeded and must be undone.
    fake_tty.fail_alloc = false;
    fake_tty.register_result = -EBUSY;
    EXPECT_EQ(uart_register_driver(&drv), -EBUSY);
    EXPECT_EQ(drv.state, nullptr);
    EXPECT_EQ(drv.tty_drv, nullptr);
    drv.nr = 0;
    EXPECT_EQ(uart_register_driver(&drv), -EINVAL);
}

} // namespace
