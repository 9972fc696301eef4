// The system-request table: the help line, the enable masks, the log
// level keys, run-time registration; and /dev/console without a terminal
// behind it.
#include <gtest/gtest.h>
#include <string>


#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/printk.h>
#include <kavro/sysrq.h>


#include "sysrq_internal.h"
#include "tty_internal.h"
#include "tty_test_fakes.h"

namespace {

// A console whose write method appends to out, so the tests can read what printk sent. The data
// pointer leads the static method back to the object, which therefore must not move once it is
// registered.
struct Capture {
    console con{};
    std::string out;
    static void write(console *c, const char *s, unsigned n) { ((Capture *)c->data)->out.append(s, n); }
};

// One capture serves the whole test program: the inner static registers the console on the first
// call only. It has to be static because the console list goes on pointing at it after a test
// ends.
Capture &capture()
{
    static Capture cap;
    static bool registered = [] {
        snprintf(cap.con.name, sizeof cap.con.name, "cap");
        cap.con.write = Capture::write;
        cap.con.data = &cap;
        register_console(&cap.con);
        cap.con.flags |= CON_ENABLED;
        return true;
    }();
    (void)registered;
    return cap;
}

// The settings are saved when gtest builds the object for each test and put back in TearDown, so a
// test may change them freely. The always-enabled switch is not saved; it is simply set back to
// false.
class Sysrq : public ::testing::Test {
protected:
    int saved_setting = sysctl_sysrq;
    int saved_level = console_loglevel;
    void SetUp() override
    {
        fake = fake_record{};
        capture().out.clear();
    }
    void TearDown() override
    {
        sysctl_sysrq = saved_setting;
        sysrq_always_enabled = false;
        console_loglevel = saved_level;
    }
    // Flushes first, because text may still wait in the log when the key handler returns.
    std::string log()
    {
        console_flush();
        return capture().out;
    }
};

// The literal fixes the order of the entries and the blank before the newline. It holds only while
// no other key is registered, so tests that add a key must remove it again.
TEST_F(Sysrq, HelpLineListsEveryActionOnce)
{
    char buf[1024];
    sysrq_help_line(buf, sizeof buf);
    EXPECT_STREQ(buf, "sysrq: HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) "
                      "memory-full-oom-kill(f) kill-all-tasks(i) thaw-filesystems(j) sak(k) "
                      "show-backtrace-all-active-cpus(l) show-memory-usage(m) nice-all-RT-tasks(n) "
                      "show-registers(p) show-all-timers(q) unraw(r) sync(s) show-task-states(t) unmount(u) "
                      "show-blocked-tasks(w) \n");
    // A key without an action prints it.
    sysctl_sysrq = 1;
    handle_sysrq('x');
    EXPECT_NE(log().find("sysrq: HELP : loglevel(0-9) reboot(b)"), std::string::npos);
    EXPECT_EQ(fake.actions, "");
}

TEST_F(Sysrq, EnableMasks)
{
    // setting goes to sysctl_sysrq as a bit mask, with 0 for nothing and 1 for everything. For
    // example 0x10 lets 's' run but refuses 'b', which runs with 0x80. With check_mask false the
    // mask is not consulted.
    struct Case {
        int setting;
        bool always;
        char key;
        bool check_mask;
        bool runs;
    } cases[] = {
        {0, false, 's', true, false},   // off: nothing at all
        {0, true, 's', true, true},     // the always-enabled switch
        {1, false, 'b', true, true},    // 1: everything
        {0x10, false, 's', true, true}, // the sync bit
        {0x10, false, 'b', true, false},
        {0x80, false, 'b', true, true},
        {0x40, false, 'e', true, true},
        {0x40, false, 'i', true, true},
        {0x8, false, 't', true, true},
        {0x4, false, 'k', true, true},
        {0x2, false, 'k', true, false},
        {0x100, false, 'n', true, true},
        {0, false, 'u', false, true},   // the trigger file ignores the setting
        {SYSRQ_DEFAULT_ENABLE, false, 'b', true, true},
        {SYSRQ_DEFAULT_ENABLE, false, 'u', true, true},
        {SYSRQ_DEFAULT_ENABLE, false, 'e', true, false},
        {SYSRQ_DEFAULT_ENABLE, false, 't', true, false},
    };
    for (const Case &c : cases) {
        fake.actions.clear();
        capture().out.clear();
        sysctl_sysrq = c.setting;
        sysrq_always_enabled = c.always;
        __handle_sysrq((u8)c.key, c.check_mask);
        EXPECT_EQ(!fake.actions.empty(), c.runs) << c.key << " with " << c.setting;
        std::string l = log();
        // A key that runs logs no refusal, a key outside a nonzero mask logs the "disabled" line,
        // and with the setting at 0 nothing is logged.
        if (c.runs)
            EXPECT_EQ(l.find("This sysrq operation is disabled"), std::string::npos) << c.key;
        else if (c.setting || c.always)
            EXPECT_NE(l.find("sysrq: This sysrq operation is disabled.\n"), std::string::npos) << c.key;
        else
            EXPECT_EQ(l, "") << c.key;
    }
}

TEST_F(Sysrq, MessagesAndLogLevel)
{
    sysctl_sysrq = 1;
    handle_sysrq('s');
    EXPECT_EQ(fake.actions, "sync(s) ");
    EXPECT_NE(log().find("sysrq: Emergency Sync\n"), std::string::npos);
    handle_sysrq('5');
    EXPECT_EQ(console_loglevel, 5);
    EXPECT_NE(log().find("sysrq: Changing Loglevel\n"), std::string::npos);
    EXPECT_NE(log().find("sysrq: Loglevel set to 5\n"), std::string::npos);
    // The level is raised while the key runs and then restored.
    console_loglevel = 1;
    // With the level at 1, the key's own output needs a higher level for a moment; afterwards the
    // 1 must be back.
    handle_sysrq('t');
    EXPECT_EQ(console_loglevel, 1);
    EXPECT_EQ(sysrq_mask(), 1);
    EXPECT_EQ(sysrq_toggle_support(0x10), 0);
    EXPECT_EQ(sysrq_mask(), 0x10);
}

void probe_action(u8 key) { fake.actions += std::string("probe(") + (char)key + ") "; }
// Its enable bit is 0x2, but the test runs with the setting at 1, which admits every key.
const sysrq_key_op probe_op = {probe_action, "probe(x)", "Probe", 0x2};

// A taken slot gives -EBUSY even for the same operation, a character without a slot gives -EINVAL,
// and removing an operation that is not the one in the slot is refused. The table outlives the
// test, so 'x' and 'Q' are unregistered again.
TEST_F(Sysrq, RegisterAndUnregister)
{
    sysctl_sysrq = 1;
    EXPECT_EQ(register_sysrq_key('x', &probe_op), 0);
    EXPECT_EQ(register_sysrq_key('x', &probe_op), -EBUSY);
    EXPECT_EQ(register_sysrq_key('s', &probe_op), -EBUSY);
    EXPECT_EQ(register_sysrq_key('!', &probe_op), -EINVAL);
    handle_sysrq('x');
    EXPECT_EQ(fake.actions, "probe(x) ");
    char buf[1024];
    sysrq_help_line(buf, sizeof buf);
    EXPECT_NE(std::string(buf).find("show-blocked-tasks(w) probe(x) \n"), std::string::npos);
    EXPECT_EQ(unregister_sysrq_key('s', &probe_op), -EBUSY);
    EXPECT_EQ(unregister_sysrq_key('x', &probe_op), 0);
    // The upper-case slots take actions too.
    EXPECT_EQ(register_sysrq_key('Q', &probe_op), 0);
    fake.actions.clear();
    handle_sysrq('Q');
    EXPECT_EQ(fake.actions, "probe(Q) ");
    EXPECT_EQ(unregister_sysrq_key('Q', &probe_op), 0);
}

// The system calls take their pointer arguments as long.
#define L(x) ((long)(x))

TEST(ConsoleDevice, WithoutATerminalWritesTextAndReadsEndOfFile)
{
    // Done once per process, since the devices and nodes can be registered only once. The node
    // number (5 << 8) | 1 is major 5, minor 1, the console.
    static bool setup = [] {
        EXPECT_EQ(vfs_init_small(), 0);
        EXPECT_EQ(tty_init(), 0);
        EXPECT_EQ(sys_mkdir(L("/dev"), 0755), 0);
        EXPECT_EQ(sys_mknod(L("/dev/console"), S_IFCHR | 0600, (5 << 8) | 1), 0);
        EXPECT_EQ(sys_mknod(L("/dev/tty"), S_IFCHR | 0666, (5 << 8) | 0), 0);
        return true;
    }();
    (void)setup;
    Capture &cap = capture();
    cap.out.clear();
    // The capture console was zeroed and has no device method, so no terminal is found and
    // tty_open falls back to the text console.
    EXPECT_EQ(console_device(nullptr), nullptr);
    long fd = sys_open(L("/dev/console"), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    const char text[] = "to the console\n";
    EXPECT_EQ(sys_write(fd, L(text), sizeof text - 1), (long)sizeof text - 1);
    EXPECT_NE(cap.out.find("to the console\n"), std::string::npos);
    char buf[8];
    // Zero is end of file, not an error; the seek and pread below fail because the open made the
    // file a stream.
    EXPECT_EQ(sys_read(fd, L(buf), sizeof buf), 0);
    EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), -ESPIPE);
    EXPECT_EQ(sys_pread64(fd, L(buf), 1, 0, 0, 0), -ESPIPE);
    EXPECT_EQ(sys_ioctl(fd, 0x5401, 0), -ENOTTY);
    EXPECT_EQ(sys_write(fd, 0, 4), -EFAULT);
    sys_close(fd);
    // Without a controlling terminal /dev/tty is no device.
    EXPECT_EQ(sys_open(L("/dev/tty"), O_RDWR, 0), -ENXIO);
}

} // namespace
