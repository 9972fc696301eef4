/*
 * Exercises the log store, its text formats, console output, writes from user space, dumpers and
 * the move to a larger store. Messages go in through printk, printk_emit or devkmsg_store_write,
 * then are checked as stored records, as formatted lines or as text caught by a fake console. The
 * log, console list and settings are globals shared by the tests, so the fixture resets the log
 * before each one. Several checks rely on sequence numbers starting again at 0 after that reset,
 * which makes a record's number equal its loop index.
 */
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Record {
    log_record_info info;
    std::string text;
};

// Copies the stored log, oldest first, by walking sequence numbers from the first kept record up
// to, but not including, the next one to be written. A failed read ends the walk early, so a test
// sees a short vector instead of an error.
std::vector<Record> records()
{
    std::vector<Record> out;
    for (u64 seq = printk_first_seq(); seq < printk_next_seq(); seq++) {
        Record r;
        char text[2048];
        u64 found;
        if (!printk_read_record(seq, &found, &r.info, text, sizeof text))
            break;
        r.text = text;
        out.push_back(r);
    }
    return out;
}

// Builds the string from the returned length, not from a terminator, so stray or missing bytes at
// the end show up in comparisons.
std::string kmsg_line(const Record &r)
{
    char buf[8192];
    size_t n = kmsg_format_record(&r.info, r.text.c_str(), buf, sizeof buf);
    return std::string(buf, n);
}

// Collects what the log prints to a console. The callback gets only the console pointer, so
// con.data leads back to the owning object. It holds this object's address, so a copied or moved
// CaptureConsole would still write into the original.
struct CaptureConsole {
    console con{};
    std::string out;
    static void write(console *c, const char *s, unsigned n)
    {
        CaptureConsole *self = (CaptureConsole *)c->data;
        self->out.append(s, n);
    }
    CaptureConsole(const char *name, short index, short flags)
    {
        snprintf(con.name, sizeof con.name, "%s", name);
        con.index = index;
        con.flags = flags;
        con.write = write;
        con.data = this;
    }
};

class PrintkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        printk_reset_for_test();
        // Without time stamps the expected console text can be compared exactly.
        printk_time = false;
    }
};

TEST_F(PrintkTest, LevelsComeFromThePrefixOrTheDefault)
{
    printk(KERN_ERR "error %d\n", 1);
    printk("plain\n");
    printk(KERN_DEBUG "debug");
    // The continuation is stored as a record of its own, marked LOG_CONT, not merged into "debug";
    // hence four records below.
    printk(KERN_CONT " more\n");
    auto r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].text, "error 1");
    EXPECT_EQ(r[0].info.level, 3);
    EXPECT_EQ(r[1].info.level, 4); // the default message level
    EXPECT_EQ(r[2].info.level, 7);
    EXPECT_TRUE(r[3].info.flags & LOG_CONT);
    EXPECT_EQ(r[0].info.seq + 1, r[1].info.seq);
}

TEST_F(PrintkTest, KmsgHeaderEscapingAndDeviceLines)
{
    printk_emit(0, 6, nullptr, "tab\there back\\slash \x7f\n");
    dev_printk_info dev{};
    snprintf(dev.subsystem, sizeof dev.subsystem, "net");
    snprintf(dev.device, sizeof dev.device, "n2");
    printk_emit(3, 4, &dev, "link up\n");
    printk(KERN_INFO "start");
    printk(KERN_CONT " end\n");
    auto r = records();
    ASSERT_EQ(r.size(), 4u);
    // The header is priority, sequence number, time and a continuation flag. Priority is facility
    // * 8 + level, here 0 * 8 + 6 = 6. Tab, backslash and 0x7f come out as \x escapes, so a
    // backslash in the output can only start an escape.
    EXPECT_EQ(kmsg_line(r[0]), "6,0,0,-;tab\\x09here back\\x5cslash \\x7f\n");
    // Facility 3 and level 4 give 3 * 8 + 4 = 28. The device fields follow on lines that start
    // with a space, which sets them apart from a new record.
    EXPECT_EQ(kmsg_line(r[1]), "28,1,0,-;link up\n SUBSYSTEM=net\n DEVICE=n2\n");
    EXPECT_EQ(kmsg_line(r[3]).substr(0, 9), "6,3,0,c; "); // the level of the line it continues
}

TEST_F(PrintkTest, SyslogAndTimePrefixes)
{
    log_record_info info{};
    info.facility = 1;
    info.level = 6;
    // 12345678901 ns is 12 s and 345678 us, the last 901 ns being cut off. Seconds are padded to
    // five columns. With facility 1 and level 6 the syslog number is 1 * 8 + 6 = 14.
    info.ts_nsec = 12345678901ull;
    char buf[64];
    size_t n = syslog_format_prefix(&info, true, true, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "<14>[   12.345678] ");
    n = syslog_format_prefix(&info, false, true, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "[   12.345678] ");
    n = syslog_format_prefix(&info, false, false, buf, sizeof buf);
    EXPECT_EQ(n, 0u);
}

TEST_F(PrintkTest, OverlongLinesAreCutAndMarked)
{
    std::string big(1500, 'x');
    printk("%s\n", big.c_str());
    // A text of exactly the maximum length must survive whole, so the trailing newline does not
    // count towards the limit.
    std::string exact(LOG_LINE_MAX, 'y');
    printk("%s\n", exact.c_str());
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text.size(), (size_t)LOG_LINE_MAX);
    // The 11-character marker replaces the end of the text, so the cut line is still exactly
    // LOG_LINE_MAX long.
    EXPECT_EQ(r[0].text.substr(LOG_LINE_MAX - 11), "<truncated>");
    EXPECT_EQ(r[1].text, exact);
}

TEST_F(PrintkTest, FullRingDropsTheOldestAndConsolesSayHowMany)
{
    // 5000 records: more than the 4096 descriptors.
    for (int i = 0; i < 5000; i++)
        printk("line %d\n", i);
    EXPECT_EQ(printk_next_seq(), 5000u);
    // With 4096 descriptors the oldest record left can be no older than 5000 - 4096 = 904.
    EXPECT_GE(printk_first_seq(), 5000u - LOG_DESC_COUNT);
    Record first = records().front();
    EXPECT_EQ(first.text, "line " + std::to_string(first.info.seq));

    // A console that starts at the beginning learns of the dropped ones.
    CaptureConsole cc("late", 0, 0);
    // The console is linked in by hand because register_console would log messages of its own. Its
    // position 0 lies before the oldest record, so the flush must report exactly
    // printk_first_seq() lost messages before printing the rest.
    cc.con.seq = 0;
    cc.con.flags = CON_ENABLED;
    cc.con.next = nullptr;
    console_drivers = &cc.con;
    console_flush();
    char want[64];
    snprintf(want, sizeof want, "** %lu printk messages dropped **\n", (unsigned long)printk_first_seq());
    EXPECT_EQ(cc.out.substr(0, strlen(want)), want);
    EXPECT_NE(cc.out.find("line 4999\n"), std::string::npos);
    // The list must let go of cc before it goes out of scope, or later output would use a dead
    // object.
    console_drivers = nullptr;
}

TEST_F(PrintkTest, BigTextsOverwriteByTextSpace)
{
    std::string chunk(900, 'z');
    // 400 records are far fewer than the descriptors, but at about 904 bytes each they need some
    // 360000 bytes of text, so here it is text space that pushes out old records.
    for (int i = 0; i < 400; i++)
        printk("%d %s\n", i, chunk.c_str());
    auto r = records();
    ASSERT_FALSE(r.empty());
    // About 131072 / 904 records fit.
    EXPECT_LT(r.size(), 150u);
    EXPECT_GT(r.size(), 130u);
    // Each surviving record must still hold its own text, which shows that reused space did not
    // leak into a record that counts as valid.
    for (auto &rec : r)
        EXPECT_EQ(rec.text, std::to_string(rec.info.seq) + " " + chunk);
}

TEST_F(PrintkTest, BootConsoleReplaysAndRealConsoleTakesOver)
{
    printk(KERN_NOTICE "banner\n");
    printk(KERN_DEBUG "hidden at level 7\n");
    CaptureConsole boot("pl", 11, CON_PRINTBUFFER | CON_BOOT);
    register_console(&boot.con);
    EXPECT_EQ(boot.out, "banner\nprintk: bootconsole [pl11] enabled\n");

    CaptureConsole real("ttyAMA", 0, CON_PRINTBUFFER);
    register_console(&real.con);
    // Although it asks for the old messages, the real console does not get "banner" again, because
    // the boot console has already shown it. Its output starts with its own enabling message.
    EXPECT_EQ(real.out, "printk: console [ttyAMA0] enabled\nprintk: bootconsole [pl11] disabled\n");
    // The boot console still receives both handover messages before it is switched off.
    EXPECT_NE(boot.out.find("printk: console [ttyAMA0] enabled\n"), std::string::npos);
    EXPECT_NE(boot.out.find("printk: bootconsole [pl11] disabled\n"), std::string::npos);
    boot.out.clear();
    printk("after\n");
    EXPECT_EQ(boot.out, "");
    EXPECT_NE(real.out.find("after\n"), std::string::npos);

    // Too late for another boot console; a second registration is refused.
    CaptureConsole late("uart", 0, CON_BOOT);
    register_console(&late.con);
    register_console(&real.con);
    auto r = records();
    // The two refused registrations each log one line, so they are the last two records, in call
    // order.
    EXPECT_EQ(r[r.size() - 2].text, "printk: Too late to register bootconsole uart0");
    EXPECT_EQ(r.back().text, "console 'ttyAMA0' already registered");
}

TEST_F(PrintkTest, ConsoleLevelFiltersAndContinuationJoins)
{
    CaptureConsole c("c", 0, CON_BOOT);
    register_console(&c.con);
    // Drops the console's own enabling message, so that only the lines below are compared.
    c.out.clear();
    console_loglevel = 4;
    printk(KERN_WARNING "shown\n");
    printk(KERN_ERR "err");
    printk(KERN_CONT " joined\n");
    printk(KERN_INFO "hidden\n");
    // A message is printed only if its level number is below console_loglevel: 4 is not below 4,
    // so the warning stays out, while the error at 3 passes. The continuation takes the level of
    // the line it continues and is printed on that same line, though it is a separate record.
    EXPECT_EQ(c.out, "err joined\n");
    ignore_loglevel = true;
    printk(KERN_DEBUG "everything\n");
    EXPECT_EQ(c.out, "err joined\neverything\n");
}

TEST_F(PrintkTest, KeepBootconKeepsTheBootConsole)
{
    keep_bootcon = true;
    CaptureConsole boot("pl", 11, CON_BOOT);
    register_console(&boot.con);
    CaptureConsole real("ttyAMA", 0, 0);
    register_console(&real.con);
    boot.out.clear();
    printk("both\n");
    EXPECT_EQ(boot.out, "both\n");
    EXPECT_EQ(real.out.substr(real.out.size() - 5), "both\n");
    EXPECT_NE(real.out.find("printk: debug: skip boot console de-registration.\n"), std::string::npos);
}

TEST_F(PrintkTest, PreferredConsoleChoosesAmongRealOnes)
{
    // Once a preference is set, a console is enabled only if it matches: ttyAMA0 stays off and
    // ttyS1 comes on.
    add_preferred_console("ttyS", 1, nullptr);
    CaptureConsole a("ttyAMA", 0, 0);
    register_console(&a.con);
    EXPECT_FALSE(a.con.flags & CON_ENABLED);
    CaptureConsole b("ttyS", 1, 0);
    register_console(&b.con);
    EXPECT_TRUE(b.con.flags & CON_ENABLED);
}

TEST_F(PrintkTest, DevkmsgWritesFollowTheirRules)
{
    devkmsg_user user;
    devkmsg_user_init(&user);
    printk_devkmsg = DEVKMSG_ON;
    // The return value counts all bytes given, prefix included. 14 splits into facility 1 (14 / 8)
    // and level 6 (14 % 8).
    EXPECT_EQ(devkmsg_store_write(&user, "<14>hello", 9), 9);
    EXPECT_EQ(devkmsg_store_write(&user, "<6>kernel-facility", 18), 18);
    EXPECT_EQ(devkmsg_store_write(&user, "no prefix", 9), 9);
    EXPECT_EQ(devkmsg_store_write(&user, "<abc>x", 6), 6);
    auto r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].text, "hello");
    EXPECT_EQ(r[0].info.facility, 1);
    EXPECT_EQ(r[0].info.level, 6);
    // The prefix <6> asks for facility 0, the kernel's own; it is stored as 1, so a user's line
    // cannot pass for a kernel message.
    EXPECT_EQ(r[1].info.facility, 1);
    EXPECT_EQ(r[1].info.level, 6);
    EXPECT_EQ(r[2].info.facility, 1);
    EXPECT_EQ(r[2].info.level, 4);
    // A prefix that is not a number is kept as part of the text.
    EXPECT_EQ(r[3].text, "<abc>x");

    std::string max(LOG_LINE_MAX, 'm');
    EXPECT_EQ(devkmsg_store_write(&user, max.c_str(), max.size()), (long)max.size());
    std::string over(LOG_LINE_MAX + 1, 'm');
    // Unlike printk, which cuts long lines, this path refuses a text even one byte over the limit.
    EXPECT_EQ(devkmsg_store_write(&user, over.c_str(), over.size()), -EINVAL);
    EXPECT_EQ(devkmsg_store_write(nullptr, "x", 1), -EINVAL);

    u64 before = printk_next_seq();
    printk_devkmsg = DEVKMSG_OFF;
    // When switched off, a write still reports full success but stores nothing, so writers do not
    // fail or retry.
    EXPECT_EQ(devkmsg_store_write(&user, "dropped", 7), 7);
    EXPECT_EQ(printk_next_seq(), before);
}

TEST_F(PrintkTest, DevkmsgRatelimitCountsAndReportsOnClose)
{
    devkmsg_user user;
    devkmsg_user_init(&user);
    u64 before = printk_next_seq();
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(devkmsg_store_write(&user, "spam", 4), 4);
    // Ten of the 15 writes are stored. The other five also return 4, so the loss shows only in the
    // count logged on release.
    EXPECT_EQ(printk_next_seq() - before, 10u);
    devkmsg_user_release(&user, "logger");
    EXPECT_EQ(records().back().text, "printk: logger: 5 output lines suppressed due to ratelimiting");
}

// The timed limit follows the tick counter: a second message within the
// interval is refused, one after it is let through.
TEST_F(PrintkTest, TimedRatelimitFollowsTheTicks)
{
    u64 saved = jiffies_64;
    unsigned long last = 0;
    EXPECT_TRUE(printk_timed_ratelimit(&last, 1000));
    jiffies_64 = jiffies_64 + 50;
    EXPECT_FALSE(printk_timed_ratelimit(&last, 1000));
    jiffies_64 = jiffies_64 + 50;
    EXPECT_TRUE(printk_timed_ratelimit(&last, 1000));
    EXPECT_FALSE(printk_timed_ratelimit(&last, 1000));
    // The tick counter is global. The checks above do not abort the test, so this restore is
    // reached even if one fails.
    jiffies_64 = saved;
}

} // namespace

namespace {

// -1 means that no dump has been made since it was last set.
int dumped_reason = -1;
void record_dump(kmsg_dumper *, int reason) { dumped_reason = reason; }

TEST_F(PrintkTest, DumpersCopyTheLog)
{
    for (int i = 0; i < 5; i++)
        printk(KERN_INFO "dump line %d\n", i);
    kmsg_dump_iter it;
    kmsg_dump_rewind(&it);
    char line[256];
    size_t len;
    ASSERT_TRUE(kmsg_dump_get_line(&it, true, line, sizeof line, &len));
    EXPECT_EQ(std::string(line, len), "<6>dump line 0\n");
    // Reading a line moved the iterator on, so it is set back to cover the whole log again.
    kmsg_dump_rewind(&it);
    char buf[64];
    // The limit passed is 40, not the size of buf: three lines take 36 bytes and a fourth would
    // make 48.
    ASSERT_TRUE(kmsg_dump_get_buffer(&it, false, buf, 40, &len));
    // The newest lines that fit in 40 bytes: the last three (12 bytes each).
    EXPECT_EQ(std::string(buf, len), "dump line 2\ndump line 3\ndump line 4\n");

    kmsg_dumper d{};
    d.dump = record_dump;
    EXPECT_EQ(kmsg_dump_register(&d), 0);
    EXPECT_EQ(kmsg_dump_register(&d), -EBUSY);
    kmsg_dump(KMSG_DUMP_OOPS);
    EXPECT_EQ(dumped_reason, KMSG_DUMP_OOPS);
    dumped_reason = -1;
    kmsg_dump(KMSG_DUMP_SHUTDOWN); // beyond oops: only with always_kmsg_dump
    EXPECT_EQ(dumped_reason, -1);
    EXPECT_EQ(kmsg_dump_unregister(&d), 0);
    EXPECT_EQ(kmsg_dump_unregister(&d), -EINVAL);
    EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_PANIC), "Panic");
    EXPECT_STREQ(kmsg_dump_reason_str(99), "Unknown");
}

} // namespace

// Boot memory for the larger store: malloc here, failing on request.
static int boot_alloc_fail_at = -1; // which allocation fails (0-based), -1 none
static int boot_alloc_count;
static std::vector<void *> boot_allocs;
// Counts calls so that a chosen one can fail, and remembers each successful block so the tests can
// free it. The alignment and address limits are ignored; the memory is zeroed.
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t, phys_addr_t, int)
{
    if (boot_alloc_count++ == boot_alloc_fail_at)
        return nullptr;
    void *p = calloc(1, size);
    boot_allocs.push_back(p);
    return p;
}

namespace {

TEST_F(PrintkTest, LargerStoreKeepsEveryRecord)
{
    for (int i = 0; i < 3000; i++)
        printk("early %d\n", i);
    u64 first = printk_first_seq();
    new_log_buf_len = 1u << 18;
    boot_alloc_count = 0;
    boot_alloc_fail_at = -1;
    // Moving to the larger store must keep the early records and their numbers. It then logs two
    // lines of its own, which become 3000 and 3001.
    setup_log_buf(0);
    auto r = records();
    ASSERT_GE(r.size(), 3002u);
    EXPECT_EQ(r.front().info.seq, first);
    EXPECT_EQ(r.front().text, "early " + std::to_string(first));
    // Numbers have no gaps, so the index in the vector is the sequence number minus the first one.
    EXPECT_EQ(r[2999 - first].text, "early 2999");
    EXPECT_EQ(r[3000 - first].text, "printk: log_buf_len: 262144 bytes");
    EXPECT_EQ(r[3001 - first].text.substr(0, 27), "printk: early log buf free:");
    // 8192 descriptors now: 6000 more records all stay.
    for (int i = 0; i < 6000; i++)
        printk("late %d\n", i);
    // 3002 + 6000 = 9002 records minus 8192 descriptors leaves 810 as the oldest; the limit allows
    // one more.
    EXPECT_LE(printk_first_seq(), 3002u + 6000 - 8192 + 1);
    EXPECT_EQ(records().back().text, "late 5999");
    // The reset comes before the frees because the log lives in these blocks until then.
    printk_reset_for_test();
    for (void *p : boot_allocs)
        free(p);
    boot_allocs.clear();
}

TEST_F(PrintkTest, LargerStoreWithoutMemoryKeepsTheDefault)
{
    // The text buffer is allocated first and the descriptors second, so 0 and 1 fail one each.
    // Case 1 also covers giving up after the first block was obtained.
    struct Case {
        int fail_at;
        const char *msg;
    } cases[] = {
        {0, "printk: log_buf_len: 262144 text bytes not available"},
        {1, "printk: log_buf_len: 65536 desc bytes not available"},
    };
    for (auto &c : cases) {
        // SetUp runs once per test, not per case, so each case resets the log itself.
        printk_reset_for_test();
        printk("kept\n");
        new_log_buf_len = 1u << 18;
        boot_alloc_count = 0;
        boot_alloc_fail_at = c.fail_at;
        setup_log_buf(0);
        auto r = records();
        // Just the early record and the failure message: the default store stays in use and
        // nothing reports a new size.
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].text, "kept");
        EXPECT_EQ(r[1].text, c.msg);
    }
    boot_alloc_fail_at = -1;
    for (void *p : boot_allocs)
        free(p);
    boot_allocs.clear();
}

} // namespace
