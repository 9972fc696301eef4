// The 8250 port code on register models of the family: the probe tells
// the types apart, the settings reach the divisor latch and the FIFO
// control register, received characters and errors reach the flip buffer.
#include <cstring>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "../fake_tty_test.h"
#include "8250.h"

namespace {

// Simulates a UART at register level and runs the driver's probe, settings, receive and transmit
// code on it. Port wires a UartModel to a uart_8250_port through the serial_in and serial_out
// hooks, so each driver access ends in in() or out(). Tests that need a chosen type's settings
// probe first, then queue input or fill the transmit buffer, and check the model, the counters and
// the shared fake_tty. That object keeps its contents between tests, so those that look at
// received characters reset it first.
enum class Chip { None, U8250, U16450, U16550, U16550A, TI16750 };

// The registers of one UART as its data sheet describes them.
struct UartModel {
    Chip chip;
    u8 ier = 0, lcr = 0, mcr = 0, scr = 0, dll = 0, dlm = 0, fcr = 0;
    // fifo64 can be set only while fifo is; switching the FIFO off clears both.
    bool fifo = false, fifo64 = false;
    std::deque<std::pair<u8, u8>> rx; // character, error bits of LSR
    std::vector<u8> tx;
    // FCR is write-only, as reads of its address return IIR, so the writes are logged for the
    // tests to inspect.
    std::vector<u8> fcr_writes;
    u8 pending_lsr = 0;

    explicit UartModel(Chip c) : chip(c) {}

    // Mirrors the side effects the driver depends on: reading RX consumes a character, and the
    // open latch hides RX and IER behind the divisor bytes.
    unsigned int in(int reg)
    {
        // All ones, like a bus with nothing on it; the IER test of the probe then fails.
        if (chip == Chip::None)
            return 0xff;
        bool dlab = lcr & UART_LCR_DLAB;
        switch (reg) {
        case UART_RX:
            if (dlab)
                return dll;
            if (rx.empty())
                return 0;
            {
                u8 ch = rx.front().first;
                rx.pop_front();
                return ch;
            }
        case UART_IER:
            return dlab ? dlm : ier;
        // The probe shifts this right by 6: 0x80 gives 2 for a 16550, 0xc0 gives 3 for a 16550A or
        // 16750, and a chip without a FIFO gives 0.
        case UART_IIR: {
            unsigned v = UART_IIR_NO_INT;
            if (fifo && chip == Chip::U16550)
                v |= 0x80;
            if (fifo && (chip == Chip::U16550A || chip == Chip::TI16750))
                v |= 0xc0;
            if (fifo64)
                v |= UART_IIR_64BYTE_FIFO;
            return v;
        }
        case UART_LCR:
            return lcr;
        case UART_MCR:
            return mcr;
        case UART_LSR: {
            // The transmitter always reports empty, because the model takes each written character
            // at once.
            unsigned v = UART_LSR_THRE | UART_LSR_TEMT | pending_lsr;
            // Error bits belong to the character at the front and stay visible until RX is read,
            // so a second LSR read before that shows them again.
            if (!rx.empty())
                v |= UART_LSR_DR | rx.front().second;
            pending_lsr = 0;
            return v;
        }
        case UART_MSR:
            if (mcr & UART_MCR_LOOP) {
                // Loopback: OUT2->DCD, OUT1->RI, DTR->DSR, RTS->CTS.
                unsigned v = 0;
                if (mcr & UART_MCR_OUT2)
                    v |= UART_MSR_DCD;
                if (mcr & UART_MCR_OUT1)
                    v |= UART_MSR_RI;
                if (mcr & UART_MCR_DTR)
                    v |= UART_MSR_DSR;
                if (mcr & UART_MCR_RTS)
                    v |= UART_MSR_CTS;
                return v;
            }
            // Outside loopback no modem line is active and no change is reported.
            return 0;
        case UART_SCR:
            // An 8250 has no scratch register, so the pattern 0xa5 does not read back.
            return chip == Chip::U8250 ? 0xff : scr;
        }
        return 0;
    }

    // Takes the low eight bits of the value; writes to registers without a case, such as LSR and
    // MSR, have no effect.
    void out(int reg, int value)
    {
        u8 v = (u8)value;
        if (chip == Chip::None)
            return;
        bool dlab = lcr & UART_LCR_DLAB;
        switch (reg) {
        case UART_TX:
            if (dlab)
                dll = v;
            else
                tx.push_back(v);
            break;
        case UART_IER:
            if (dlab)
                dlm = v;
            else
                ier = v & 0x0f;
            // Only four enable bits exist, which is what the probe expects when it writes 0x0f.
            break;
        case UART_FCR:
            fcr_writes.push_back(v);
            fcr = v;
            // The 8250 and 16450 ignore this write, so their fifo stays false and IIR keeps its
            // top bits clear.
            if (chip == Chip::U16550 || chip == Chip::U16550A || chip == Chip::TI16750)
                fifo = v & UART_FCR_ENABLE_FIFO;
            // The 16750's 64-byte mode only takes with the latch open.
            if (chip == Chip::TI16750 && dlab)
                fifo64 = (v & UART_FCR7_64BYTE) && fifo;
            // Losing the FIFO also ends the 64-byte mode, whether the latch is open or not.
            if (!fifo)
                fifo64 = false;
            break;
        case UART_LCR:
            lcr = v;
            break;
        case UART_MCR:
            mcr = v & 0x1f;
            break;
        case UART_SCR:
            scr = v;
            break;
        }
    }
};

UartModel *model_of(uart_port *port) { return (UartModel *)port->private_data; }
unsigned int model_in(uart_port *port, int reg) { return model_of(port)->in(reg); }
void model_out(uart_port *port, int reg, int value) { model_of(port)->out(reg, value); }

// Holds everything a port needs for one test. up points at model and state inside the same object,
// so a Port must not be copied or moved.
struct Port {
    UartModel model;
    uart_8250_port up{};
    uart_state state{};
    explicit Port(Chip c) : model(c)
    {
        up.port.private_data = &model;
        // Setting serial_in before the probe keeps serial8250_autoconfig() from installing memory
        // accessors.
        up.port.serial_in = model_in;
        up.port.serial_out = model_out;
        // Divided by 16 this gives a base rate of 115200, from which the divisors in the tests
        // follow.
        up.port.uartclk = 1843200;
        up.port.state = &state;
        state.uport = &up.port;
        spin_lock_init(&up.port.lock);
    }
};

// One chip and what the probe should make of it. fcr is the value kept in the port for later, not
// the register contents after the probe, and has_fifo refers to the UART_CAP_FIFO flag.
struct ProbeCase {
    Chip chip;
    unsigned int type;
    const char *name;
    unsigned int fifosize;
    unsigned int fcr;
    bool has_fifo;
};

// The 16550 row expects size 1 and no FIFO although the model reports one in IIR, since the
// driver's table lists that chip as unbuffered.
const ProbeCase probe_cases[] = {
    {Chip::None, PORT_UNKNOWN, "unknown", 1, 0x00, false},
    {Chip::U8250, PORT_8250, "8250", 1, 0x00, false},
    {Chip::U16450, PORT_16450, "16450", 1, 0x00, false},
    {Chip::U16550, PORT_16550, "16550", 1, 0x00, false},
    {Chip::U16550A, PORT_16550A, "16550A", 16, 0x81, true},
    {Chip::TI16750, PORT_16750, "TI16750", 64, 0xa1, true},
};

TEST(Serial8250, AutoconfigTellsTheTypesApart)
{
    for (const ProbeCase &c : probe_cases) {
        Port p(c.chip);
        serial8250_autoconfig(&p.up);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p.up.port.type, c.type);
        EXPECT_STREQ(serial8250_type(&p.up.port), c.name);
        // With no chip the probe returns before it reads the table, so fifosize stays 0 and not
        // the 1 of the "unknown" row.
        if (c.chip != Chip::None) {
            EXPECT_EQ(p.up.port.fifosize, c.fifosize);
        }
        EXPECT_EQ(p.up.fcr, c.fcr);
        EXPECT_EQ((p.up.capabilities & UART_CAP_FIFO) != 0, c.has_fifo);
        // The probe leaves the UART quiet, in normal (not loopback) mode.
        if (c.chip != Chip::None) {
            EXPECT_EQ(p.model.ier, 0);
            EXPECT_EQ(p.model.mcr & UART_MCR_LOOP, 0);
            // The model starts with LCR at 0, so this shows that the probe restored it and closed
            // the latch.
            EXPECT_EQ(p.model.lcr, 0);
        }
    }
}

TEST(Serial8250, AutoconfigNeedsTheLoopbackUnlessSkipped)
{
    // A 16550A whose modem-status register never answers the loopback.
    Port p(Chip::U16550A);
    // Only MSR reads are replaced; all else still reaches the model. The 0 differs from the
    // expected DCD | CTS, so the loopback test fails.
    p.up.port.serial_in = [](uart_port *port, int reg) -> unsigned {
        return reg == UART_MSR ? 0 : model_of(port)->in(reg);
    };
    serial8250_autoconfig(&p.up);
    EXPECT_EQ(p.up.port.type, (unsigned)PORT_UNKNOWN);
    // The same port is probed again, which also shows that the failed attempt left nothing behind
    // that spoils the next one.
    p.up.port.flags = UPF_SKIP_TEST;
    serial8250_autoconfig(&p.up);
    EXPECT_EQ(p.up.port.type, (unsigned)PORT_16550A);
}

TEST(Serial8250, SettingsReachTheDivisorLatchAndFifo)
{
    // The divisors are 115200 / 115200 = 1, 115200 / 9600 = 12 and 115200 / 300 = 384, which is
    // 0x180 and splits into 0x80 and 1. The first case expects the even-parity bit although parity
    // is off.
    struct {
        unsigned int cflag;
        speed_t baud;
        u8 dll, dlm, lcr;
    } cases[] = {
        {CS8 | CREAD, 115200, 1, 0, UART_LCR_WLEN8 | UART_LCR_EPAR},
        {CS8 | CREAD | PARENB | PARODD, 9600, 12, 0, UART_LCR_WLEN8 | UART_LCR_PARITY},
        {CS7 | CREAD | PARENB | CSTOPB, 300, 0x80, 1, UART_LCR_WLEN7 | UART_LCR_PARITY | UART_LCR_EPAR | UART_LCR_STOP},
    };
    for (auto &c : cases) {
        Port p(Chip::U16550A);
        serial8250_autoconfig(&p.up);
        // Forget the probe's FCR writes, so the check below sees only what the settings code
        // wrote.
        p.model.fcr_writes.clear();
        ktermios t{};
        t.c_cflag = c.cflag;
        tty_termios_encode_baud_rate(&t, c.baud, c.baud);
        serial8250_do_set_termios(&p.up.port, &t, nullptr);
        EXPECT_EQ(p.model.dll, c.dll) << c.baud;
        EXPECT_EQ(p.model.dlm, c.dlm) << c.baud;
        EXPECT_EQ(p.model.lcr, c.lcr) << c.baud;
        // An assertion that stops the test, because back() on an empty vector is undefined.
        ASSERT_FALSE(p.model.fcr_writes.empty());
        EXPECT_EQ(p.model.fcr_writes.back(), 0x81);
    }
}

TEST(Serial8250, ReceiveWithErrorsAndOverrun)
{
    fake_tty.reset();
    Port p(Chip::U16550A);
    serial8250_autoconfig(&p.up);
    ktermios t{};
    t.c_cflag = CS8 | CREAD;
    // Without INPCK the parity and framing errors would still be counted, but 'b' and 'd' would
    // arrive as TTY_NORMAL.
    t.c_iflag = INPCK;
    tty_termios_encode_baud_rate(&t, 9600, 9600);
    serial8250_do_set_termios(&p.up.port, &t, nullptr);
    // Queued after the probe, which reads RX once and would take the 'a'.
    p.model.rx = {{'a', 0}, {'b', UART_LSR_PE}, {'c', UART_LSR_OE}, {'d', UART_LSR_FE}};
    // The first status is read here, as the interrupt handler does before it calls the function.
    unsigned lsr = serial8250_rx_chars(&p.up, p.model.in(UART_LSR));
    EXPECT_FALSE(lsr & UART_LSR_DR);
    // The overrun leaves 'c' itself intact and adds a 0 flagged TTY_OVERRUN behind it. That makes
    // five entries in the buffer but only four received characters.
    EXPECT_EQ(fake_tty.chars, (std::vector<u8>{'a', 'b', 'c', 0, 'd'}));
    EXPECT_EQ(fake_tty.flags, (std::vector<u8>{TTY_NORMAL, TTY_PARITY, TTY_NORMAL, TTY_OVERRUN, TTY_FRAME}));
    EXPECT_EQ(p.up.port.icount.rx, 4u);
    EXPECT_EQ(p.up.port.icount.parity, 1u);
    EXPECT_EQ(p.up.port.icount.overrun, 1u);
    EXPECT_EQ(p.up.port.icount.frame, 1u);
}

TEST(Serial8250, FloodIsBoundedPerCallAndCountedBeyondTheFlipLimit)
{
    fake_tty.reset();
    // The fake buffer takes 64 characters, fewer than the 256 that one call may read.
    fake_tty.limit = 64;
    Port p(Chip::U16550A);
    serial8250_autoconfig(&p.up);
    for (int i = 0; i < 1000; i++)
        p.model.rx.push_back({(u8)i, 0});
    serial8250_rx_chars(&p.up, p.model.in(UART_LSR));
    // One call reads a bounded burst; what found no room is counted.
    EXPECT_EQ(p.up.port.icount.rx, 256u);
    EXPECT_EQ(fake_tty.chars.size(), 64u);
    EXPECT_EQ(p.up.port.icount.buf_overrun, 256u - 64u);
    // The other 744 characters stay in the model for a later call.
    EXPECT_EQ(p.model.rx.size(), 1000u - 256u);
}

TEST(Serial8250, TransmitLoadsOneFifoPerInterrupt)
{
    fake_tty.reset();
    Port p(Chip::U16550A);
    serial8250_autoconfig(&p.up);
    char buf[UART_XMIT_SIZE];
    // The buffer lives on the stack and must outlast the transmit calls; tail starts at 0 because
    // state is zeroed.
    p.state.xmit.buf = buf;
    const char *msg = "0123456789abcdefghijklmnopqrstuvwxyz";
    size_t n = strlen(msg);
    memcpy(buf, msg, n);
    p.state.xmit.head = (int)n;
    // Set by hand, since no start-transmit call runs here; the last part of the test needs the bit
    // set to see it cleared.
    p.up.ier = UART_IER_THRI;
    serial8250_tx_chars(&p.up);
    // The 36 characters go out as 16, 16 and 4; the third call empties the buffer and masks the
    // interrupt itself.
    EXPECT_EQ(p.model.tx.size(), 16u);
    serial8250_tx_chars(&p.up);
    serial8250_tx_chars(&p.up);
    EXPECT_EQ(std::string(p.model.tx.begin(), p.model.tx.end()), msg);
    // Empty: the transmit interrupt is switched off.
    EXPECT_EQ(p.up.ier & UART_IER_THRI, 0);
    EXPECT_EQ(p.up.port.icount.tx, n);
}

// Type numbers are written as plain literals, so a changed PORT_ constant that moves a row shows
// up as a failure.
TEST(Serial8250, PortTypeTable)
{
    struct Row {
        unsigned no;
        const char *name;
        unsigned fifo, tx, fcr;
        unsigned char trig[4];
        unsigned flags;
    };
    const Row rows[] = {
        {0, "unknown", 1, 1, 0x00, {0, 0, 0, 0}, 0x0},
        {4, "16550A", 16, 16, 0x81, {1, 4, 8, 14}, 0x100},
        {7, "ST16650V2", 32, 16, 0x41, {8, 16, 24, 28}, 0x700},
        {8, "TI16750", 64, 64, 0xa1, {1, 16, 32, 56}, 0xd00},
        {13, "RSA", 2048, 2048, 0xc1, {0, 0, 0, 0}, 0x100},
        {14, "NS16550A", 16, 16, 0x81, {0, 0, 0, 0}, 0x108},
        {23, "CIR port", 0, 0, 0x00, {0, 0, 0, 0}, 0x0},
        {25, "TruManage", 1, 1024, 0x00, {0, 0, 0, 0}, 0x4000},
        {30, "16550A_FSL64", 64, 63, 0xa1, {0, 0, 0, 0}, 0x100},
        {40, "Nuvoton 16550", 16, 16, 0x87, {1, 4, 8, 14}, 0x100},
        {42, "ASPEED VUART", 16, 16, 0x01, {1, 4, 8, 14}, 0x100},
        {95, "TI DA8xx/66AK2x", 16, 16, 0x89, {1, 4, 8, 14}, 0x900},
        {117, "MediaTek BTIF", 16, 16, 0x07, {0, 0, 0, 0}, 0x100},
        {121, "Sunix", 128, 128, 0x81, {1, 32, 64, 112}, 0x500},
    };
    for (const Row &r : rows) {
        const serial8250_config &c = uart_config[r.no];
        SCOPED_TRACE(r.no);
        EXPECT_STREQ(c.name, r.name);
        EXPECT_EQ(c.fifo_size, r.fifo);
        EXPECT_EQ(c.tx_loadsz, r.tx);
        EXPECT_EQ(c.fcr, r.fcr);
        EXPECT_EQ(0, memcmp(c.rxtrig_bytes, r.trig, 4));
        EXPECT_EQ(c.flags, r.flags);
    }
    // 122 slots; the numbers without a type are empty.
    EXPECT_EQ(sizeof(uart_config) / sizeof(uart_config[0]), 122u);
    // Mostly the edges of the empty runs, where a row shifted by one would land.
    const unsigned empty[] = {16, 31, 39, 41, 43, 94, 96, 116, 118, 120};
    for (unsigned no : empty)
        EXPECT_EQ(uart_config[no].name, nullptr) << no;
    unsigned named = 0;
    for (const auto &c : uart_config)
        named += c.name != nullptr;
    EXPECT_EQ(named, 35u);
    // An empty slot reads as "unknown".
    uart_port port{};
    // 16 is an empty slot inside the table, while 500 lies beyond its 122 entries and checks the
    // range test.
    port.type = 16;
    EXPECT_STREQ(serial8250_type(&port), "unknown");
    port.type = 500;
    EXPECT_STREQ(serial8250_type(&port), "unknown");
}

} // namespace
