// A terminal core for the serial tests: the flip buffer is a bounded
// record of what the drivers inserted, the speed functions follow the
// termios encoding, system requests are recorded.
#include "fake_tty_test.h"
#include <kavro/device.h>
#include <kavro/errno.h>
#include <kavro/tty_driver.h>

// Stands in for the terminal core so that serial code can run without one. Calls from the drivers
// end in this one shared object: inserted characters with their flags, pushes, wake-ups, system
// requests and registered lines are recorded, while limit, fail_alloc and register_result steer
// what the calls return. Nothing clears it between tests but reset(), so a test must call that
// first to start from a known state.
FakeTty fake_tty;

const ktermios tty_std_termios = {
    0x500, 0x5, 0x4BF, 0x8A3B, 0,
    {0x03, 0x1c, 0x7f, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 0, 0, 0},
    38400, 38400};

extern "C" {

// Returns how many characters fitted. With limit 3 and 2 already held, a call for 2 stores one and
// returns 1. chars and flags grow together, so equal indexes belong together.
int tty_insert_flip_string_fixed_flag(tty_port *, const u8 *chars, u8 flag, size_t size)
{
    size_t n = 0;
    for (; n < size && fake_tty.chars.size() < fake_tty.limit; n++) {
        fake_tty.chars.push_back(chars[n]);
        fake_tty.flags.push_back(flag);
    }
    return (int)n;
}
void tty_flip_buffer_push(tty_port *) { fake_tty.pushes++; }
void handle_sysrq(u8 key) { fake_tty.sysrq_keys.push_back(key); }

static const speed_t baud_table[] = {0,     50,     75,     110,    134,    150,    200,    300,
                                     600,   1200,   1800,   2400,   4800,   9600,   19200,  38400,
                                     57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000,
                                     1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

speed_t tty_termios_baud_rate(const ktermios *termios)
{
    unsigned int cbaud = termios->c_cflag & CBAUD;
    if (cbaud == BOTHER)
        return termios->c_ospeed;
    // The extended codes continue the table after index 15 (38400): CBAUDEX | 1 becomes 16, which
    // is 57600. BOTHER is tested first because its speed is in c_ospeed, not in the table.
    if (cbaud & CBAUDEX)
        cbaud = (cbaud & ~CBAUDEX) + 15;
    return cbaud < sizeof(baud_table) / sizeof(baud_table[0]) ? baud_table[cbaud] : 0;
}
void tty_termios_encode_baud_rate(ktermios *termios, speed_t ibaud, speed_t obaud)
{
    // Encodes every speed as BOTHER, so tty_termios_baud_rate gives back exactly the obaud stored
    // here, without rounding to a table entry.
    termios->c_cflag &= ~CBAUD;
    termios->c_cflag |= BOTHER;
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;
}

tty_driver *__tty_alloc_driver(unsigned int, module *, unsigned long)
{
    // Hands out the one embedded driver, which is why the release function below frees nothing.
    return fake_tty.fail_alloc ? nullptr : &fake_tty.driver;
}
void tty_driver_kref_put(tty_driver *) {}
int tty_register_driver(tty_driver *) { return fake_tty.register_result; }
void tty_unregister_driver(tty_driver *) {}
void tty_unregister_device(tty_driver *, unsigned int) {}
void tty_port_init(tty_port *) {}
void tty_port_destroy(tty_port *) {}
int tty_port_install(tty_port *, tty_driver *, tty_struct *) { return 0; }
int tty_port_open(tty_port *, tty_struct *, file *) { return 0; }
void tty_port_close(tty_port *, tty_struct *, file *) {}
void tty_port_hangup(tty_port *) {}
void tty_port_tty_wakeup(tty_port *) { fake_tty.wakeups++; }
void tty_port_tty_hangup(tty_port *, bool) {}
// No terminal is ever attached, so uart_tx_wakeup_work returns before it wakes anybody.
tty_struct *tty_port_tty_get(tty_port *) { return nullptr; }
device *tty_port_register_device(tty_port *, tty_driver *, unsigned int index, device *)
{
    fake_tty.registered_lines.push_back(index);
    // Null is not an error pointer, so uart_add_one_port takes this as success.
    return nullptr;
}
void tty_kref_put(tty_struct *) {}
void tty_wakeup(tty_struct *) { fake_tty.wakeups++; }
void do_SAK(tty_struct *) {}
const char *dev_name(const device *) { return "fake"; }
}

void FakeTty::reset()
{
    chars.clear();
    flags.clear();
    sysrq_keys.clear();
    registered_lines.clear();
    limit = 1u << 20;
    pushes = wakeups = 0;
    fail_alloc = false;
    register_result = 0;
    // uart_register_driver writes into this driver, so it is reset too.
    driver = tty_driver{};
}
