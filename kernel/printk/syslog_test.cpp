/*
 * Checks the syslog call from its callers' side: text is logged with printk, do_syslog is run, and
 * the returned bytes, counts and error codes are compared. The reader position, clear point and
 * saved console level live in file-scope state of the syslog code, so the fixture resets the
 * record store and that state before a test body runs. The cases cover reading without consuming,
 * the destructive read, argument checks, console levels and rights. Expected sizes are counted on
 * lines of the form "<N>text\n" with the time stamp switched off, unless a test turns it on.
 */
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>
#include <kavro/syslog.h>

#include <gtest/gtest.h>

#include <string>

// The sysctl table owns it in the kernel.
extern "C" {
// The syslog code declares this extern, so the test program has to define it. It starts
// restricted, and the fixture puts 1 back around a test that lowers it.
int dmesg_restrict = 1;
}
void override_creds_all(const cred *c);

namespace {

class SyslogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store and the positions into it are reset together: a clear point or reader position
        // left from an earlier test would lie beyond the new records and hide them.
        printk_reset_for_test();
        syslog_reset_for_test();
        printk_time = false;
        dmesg_restrict = 1;
    }
    void TearDown() override
    {
        override_creds_all(nullptr);
        dmesg_restrict = 1;
    }
    // A length of 0 or less goes with a null buffer. Errors and an empty read both come back as an
    // empty string, so a test that must tell them apart passes `ret`.
    static std::string call(int type, int len, int source = SYSLOG_FROM_READER, int *ret = nullptr)
    {
        std::string buf((size_t)(len > 0 ? len : 0), '\0');
        int r = do_syslog(type, len > 0 ? buf.data() : nullptr, len, source);
        if (ret)
            *ret = r;
        return r > 0 ? buf.substr(0, (size_t)r) : std::string();
    }
};

TEST_F(SyslogTest, ReadAllGivesPlainLinesNewestThatFit)
{
    printk(KERN_INFO "first\n");
    printk(KERN_ERR "second\n");
    printk(KERN_WARNING "third\n");
    EXPECT_EQ(call(SYSLOG_ACTION_READ_ALL, 4096), "<6>first\n<3>second\n<4>third\n");
    // 20 bytes hold the last two lines only (11 + 10), oldest first.
    EXPECT_EQ(call(SYSLOG_ACTION_READ_ALL, 21), "<3>second\n<4>third\n");
    // The lines are 9, 10 and 9 bytes long. The total of 28 falls to 19 and then to 9 as the
    // oldest are dropped, and 9 still fits because a total equal to the size is accepted.
    EXPECT_EQ(call(SYSLOG_ACTION_READ_ALL, 9), "<4>third\n");
    int r = -1;
    EXPECT_EQ(call(SYSLOG_ACTION_READ_ALL, 8, SYSLOG_FROM_READER, &r), "");
    // When even the newest line is too long the result is 0 bytes, not an error and not a cut
    // line.
    EXPECT_EQ(r, 0);
    // Reading all takes nothing away; a clear does.
    EXPECT_EQ(call(SYSLOG_ACTION_READ_CLEAR, 4096), "<6>first\n<3>second\n<4>third\n");
    EXPECT_EQ(call(SYSLOG_ACTION_READ_ALL, 4096), "");
    printk(KERN_INFO "fourth\n");
    EXPECT_EQ(call(SYSLOG_ACTION_READ_ALL, 4096), "<6>fourth\n");
    // Clearing needs no buffer; it moves the clear point to the next record and leaves the records
    // in the store.
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(call(SYSLOG_ACTION_READ_ALL, 4096), "");
}

TEST_F(SyslogTest, TimePrefixFollowsThePrintkSetting)
{
    printk(KERN_INFO "stamped\n");
    // Switched on after the record was logged: the prefix is built when the record is read, so an
    // old record gets a stamp too.
    printk_time = true;
    std::string all = call(SYSLOG_ACTION_READ_ALL, 4096);
    // The stamp's digits depend on when the record was made, so just the length and the two ends
    // are compared.
    ASSERT_EQ(all.size(), std::string("<6>[    0.000000] stamped\n").size()) << all;
    EXPECT_EQ(all.substr(0, 4), "<6>[");
    EXPECT_EQ(all.substr(all.size() - 10), "] stamped\n");
}

TEST_F(SyslogTest, DestructiveReadKeepsItsPlaceInsideALine)
{
    printk(KERN_INFO "abcdef\n");
    printk(KERN_INFO "xyz\n");
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 10 + 7);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2); // records, for poll
    // The 10-byte line does not fit in 4 and nothing has been copied yet, so the line is split and
    // the place 4 is remembered.
    EXPECT_EQ(call(SYSLOG_ACTION_READ, 4), "<6>a");
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 6 + 7);
    // The rest of the line, then no more than whole lines.
    EXPECT_EQ(call(SYSLOG_ACTION_READ, 10), "bcdef\n");
    // The read of 10 before this one stopped after 6 bytes: the 4 left could not hold the 7-byte
    // line, and a line is split just when nothing has been copied.
    EXPECT_EQ(call(SYSLOG_ACTION_READ, 100), "<6>xyz\n");
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);
    // Reading all still sees everything.
    EXPECT_EQ(call(SYSLOG_ACTION_READ_ALL, 100), "<6>abcdef\n<6>xyz\n");
}

TEST_F(SyslogTest, ArgumentsAndSizes)
{
    struct row {
        int type, len;
        bool null_buf;
        int want;
    } rows[] = {
        {SYSLOG_ACTION_READ, 10, true, -EINVAL},      {SYSLOG_ACTION_READ, -1, false, -EINVAL},
        {SYSLOG_ACTION_READ, 0, false, 0},            {SYSLOG_ACTION_READ_ALL, 10, true, -EINVAL},
        {SYSLOG_ACTION_READ_ALL, -5, false, -EINVAL}, {SYSLOG_ACTION_READ_CLEAR, 0, false, 0},
        {SYSLOG_ACTION_CONSOLE_LEVEL, 0, true, -EINVAL}, {SYSLOG_ACTION_CONSOLE_LEVEL, 9, true, -EINVAL},
        {SYSLOG_ACTION_SIZE_BUFFER, 0, true, (int)LOG_BUF_LEN_DEFAULT},
        {SYSLOG_ACTION_OPEN, 0, true, 0},             {SYSLOG_ACTION_CLOSE, 0, true, 0},
        {11, 0, true, -EINVAL},                       {-1, 0, true, -EINVAL},
    };
    // Never written to: the rows that pass it have a length of 0 or less and return before a copy
    // or a wait.
    char buf[16];
    for (const auto &r : rows)
        EXPECT_EQ(do_syslog(r.type, r.null_buf ? nullptr : buf, r.len, SYSLOG_FROM_READER), r.want)
            << "type " << r.type << " len " << r.len;
}

TEST_F(SyslogTest, ConsoleLevelOffOnAndSet)
{
    console_loglevel = 7;
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, minimum_console_loglevel);
    // The saved level is taken while it is -1, so a second off does not overwrite 7 with the
    // minimum.
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0); // twice keeps 7
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, 7);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 3, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, 3);
    // An explicit level ends an earlier off: on changes nothing then.
    do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER);
    do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 5, SYSLOG_FROM_READER);
    do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER);
    EXPECT_EQ(console_loglevel, 5);
    // syslog_reset_for_test forgets the saved level but does not write console_loglevel, so it is
    // put back by hand.
    console_loglevel = 7;
}

TEST_F(SyslogTest, RightsFollowDmesgRestrict)
{
    printk(KERN_INFO "secret\n");
    cred user = init_cred;
    user.uid = user.euid = user.fsuid = 1000;
    user.cap_effective = 0;
    override_creds_all(&user);
    char buf[512];
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, buf, 512, SYSLOG_FROM_READER), -EPERM);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), -EPERM);
    // An opened proc file reads without a check of its own.
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 1);
    dmesg_restrict = 0;
    EXPECT_GT(do_syslog(SYSLOG_ACTION_READ_ALL, buf, 512, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), (int)LOG_BUF_LEN_DEFAULT);
    // Lifting the restriction opens READ_ALL and SIZE_BUFFER; an action that changes state still
    // needs the right.
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 3, SYSLOG_FROM_READER), -EPERM);
    dmesg_restrict = 1;
    // The syslog right alone suffices; the administrator's is taken with a
    // warning, once.
    user.cap_effective = 1ull << CAP_SYSLOG;
    override_creds_all(&user);
    EXPECT_GT(do_syslog(SYSLOG_ACTION_READ_ALL, buf, 512, SYSLOG_FROM_READER), 0);
    user.cap_effective = 1ull << CAP_SYS_ADMIN;
    override_creds_all(&user);
    u64 before = printk_next_seq();
    EXPECT_GT(do_syslog(SYSLOG_ACTION_READ_ALL, buf, 512, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), (int)LOG_BUF_LEN_DEFAULT);
    // Two calls passed on the administrator's right, yet the log grew by one record, the warning
    // itself.
    EXPECT_EQ(printk_next_seq(), before + 1);
    std::string all = call(SYSLOG_ACTION_READ_ALL, 4096);
    EXPECT_NE(all.find("<4>printk: "), std::string::npos) << all;
    EXPECT_NE(all.find("Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n"),
              std::string::npos)
        << all;
}

} // namespace
