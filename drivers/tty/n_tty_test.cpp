// n_tty on a fake line: canonical editing and its echoes, signals, flow
// control, input mapping, MIN and TIME, the output rules, flagged input,
// the flip buffer's limit, the discipline table, and random input under
// random settings.
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>


#include <kavro/errno.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/tty.h>
#include <kavro/tty_flip.h>
#include <uapi/kavro/ioctls.h>


#include "../../kernel/kthread_test_env.h"
#include "tty_internal.h"
#include "tty_test_fakes.h"

namespace {

// One fake terminal and what the driver saw of it: out collects the bytes that n_tty sends down,
// echoes and written data alike, in the order they arrive.
struct Line {
    tty_driver *driver = nullptr;
    tty_port port;
    tty_struct *tty = nullptr;
    std::string out;
    // A budget, not a constant: fake_write uses it up. The default is far more than a test here
    // sends, so a write comes up short just where a test lowers it.
    unsigned int room = 1u << 20;
};

// The driver callbacks below get a tty but ignore it and reach the test's Line through this
// pointer. SetUp points it at the current fixture, so two of these tests can't run at once in one
// process.
Line *cur;

// Takes what fits and returns that count, as a driver with a full buffer would. With room 2 and
// "abcd" it appends "ab", returns 2 and leaves room 0; the caller has to keep the rest.
ssize_t_k fake_write(tty_struct *, const u8 *b, size_t n)
{
    size_t k = n < cur->room ? n : cur->room;
    cur->out.append((const char *)b, k);
    cur->room -= (unsigned)k;
    if (cur->room > (1u << 30))
        cur->room = 0;
    return (ssize_t_k)k;
}
unsigned int fake_room(tty_struct *) { return cur->room; }
int fake_open(tty_struct *, file *) { return 0; }

const tty_operations fake_ops = {
    .open = fake_open,
    .write = fake_write,
    .write_room = fake_room,
};

// Each test drives the discipline's ops directly on a tty assembled by hand, so the results can be
// checked as soon as the call returns. The tests with a flip buffer flush it themselves for the
// same reason.
class NTty : public ::testing::Test {
protected:
    Line line;
    file nb{}; // a non-blocking reader
    // Its f_flags stay 0, so a read that MIN and TIME don't satisfy sleeps. Use it just where the
    // data or a timer is sure to end the read, or the test hangs.
    file bl{}; // a blocking reader

    // Runs once for the suite, before the first SetUp: tty_ldisc_setup there needs n_tty
    // registered already.
    static void SetUpTestSuite()
    {
        start_workqueues();
        n_tty_init();
    }

    // Table tests also call this by hand after TearDown, in the middle of a test. So it has to
    // reset everything a case may have changed, including the fake's record, the output and the
    // room, and not rely on a new fixture object.
    void SetUp() override
    {
        cur = &line;
        line.out.clear();
        line.room = 1u << 20;
        fake = fake_record{};
        line.driver = tty_alloc_driver(1, TTY_DRIVER_DYNAMIC_DEV);
        ASSERT_FALSE(IS_ERR(line.driver));
        line.driver->driver_name = "fake";
        line.driver->name = "ttyF";
        line.driver->init_termios = tty_std_termios;
        tty_set_operations(line.driver, &fake_ops);
        line.tty = alloc_tty_struct(line.driver, 0);
        ASSERT_NE(line.tty, nullptr);
        tty_port_init(&line.port);
        // No open path runs here, so the tty and its port are linked by hand, in both directions,
        // before the discipline is set up.
        line.tty->port = &line.port;
        line.port.itty = line.tty;
        tty_init_termios(line.tty);
        ASSERT_EQ(tty_ldisc_setup(line.tty, nullptr), 0);
        nb.f_flags = O_NONBLOCK;
    }

    // The order matters. The flip work is cancelled first so that it can't deliver into a
    // discipline being released, and the driver reference goes last because the tty still points
    // at the driver.
    void TearDown() override
    {
        tty_buffer_cancel_work(&line.port);
        tty_ldisc_release(line.tty);
        tty_buffer_free_all(&line.port);
        free_tty_struct(line.tty);
        tty_driver_kref_put(line.driver);
    }

    tty_struct *tty() { return line.tty; }

    // Changes flags on top of the current ones, so calls within a test add up. The bits are set
    // first and cleared second: a bit given in both masks ends up clear. The change goes through
    // tty_set_termios, not straight into tty->termios, so that the discipline hears of it.
    void set(tcflag_t iset, tcflag_t iclr, tcflag_t lset, tcflag_t lclr, tcflag_t oset = 0, tcflag_t oclr = 0)
    {
        ktermios k = tty()->termios;
        k.c_iflag = (k.c_iflag | iset) & ~iclr;
        k.c_lflag = (k.c_lflag | lset) & ~lclr;
        k.c_oflag = (k.c_oflag | oset) & ~oclr;
        tty_set_termios(tty(), &k);
    }

    void set_cc(int slot, cc_t v)
    {
        ktermios k = tty()->termios;
        k.c_cc[slot] = v;
        tty_set_termios(tty(), &k);
    }

    // The null flag pointer marks all the characters as normal. This path goes round the flip
    // buffer. A plain literal passed here ends at its first NUL, so input with a zero byte needs a
    // std::string with a length.
    void input(const std::string &s)
    {
        tty()->ldisc->ops->receive_buf(tty(), (const u8 *)s.data(), nullptr, s.size());
    }

    // Appends to *into and doesn't clear it, so a caller that reuses the string clears it first.
    // On 0 or an error *into is unchanged and the raw result is returned.
    ssize_t_k read_once(file *f, std::string *into, size_t nr = 4096)
    {
        std::string buf(nr, '\0');
        ssize_t_k r = tty()->ldisc->ops->read(tty(), f, (u8 *)buf.data(), nr);
        if (r > 0)
            into->append(buf.data(), (size_t)r);
        return r;
    }

    // Every read until there is nothing: each read's bytes and a '|';
    // an end of file shows as "<EOF>|".
    std::string read_all()
    {
        std::string all;
        // The bound keeps a discipline that goes on reporting end of file from looping here for
        // ever.
        for (int i = 0; i < 20; i++) {
            std::string got;
            ssize_t_k r = read_once(&nb, &got);
            if (r == -EAGAIN)
                break;
            if (r == 0) {
                // A read of 0 has two meanings: in canonical mode it is an end of file, and more
                // lines may follow it; otherwise it means no data, as with MIN 0, and reading
                // stops.
                if (!(tty()->termios.c_lflag & ICANON))
                    break;
                all += "<EOF>|";
                continue;
            }
            EXPECT_GT(r, 0);
            if (r < 0)
                break;
            all += got + "|";
        }
        return all;
    }
};

// The rows of canon_cases with four zero masks run on exactly these settings, so a changed default
// shows up there too.
TEST_F(NTty, DefaultsOfAFreshTerminal)
{
    const ktermios &t = tty()->termios;
    EXPECT_EQ(t.c_iflag, 0x500u);
    EXPECT_EQ(t.c_oflag, 0x5u);
    EXPECT_EQ(t.c_cflag, 0x4BFu);
    EXPECT_EQ(t.c_lflag, 0x8A3Bu);
    EXPECT_EQ(t.c_line, 0);
    // The other tests type these bytes as literals: \x03, \x1c and \x1a for signals, \x7f, \x17
    // and \x15 to erase, \x04 for end of file, \x13 and \x11 to stop and start.
    const cc_t cc[NCCS] = {0x03, 0x1C, 0x7F, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1A, 0, 0x12, 0x0F, 0x17, 0x16, 0, 0, 0};
    EXPECT_EQ(memcmp(t.c_cc, cc, NCCS), 0);
    EXPECT_EQ(tty_termios_baud_rate(&t), 38400u);
    EXPECT_EQ(tty_termios_input_baud_rate(&t), 38400u);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
}

struct CanonCase {
    const char *name;
    // The local flags come first here, while NTty::set takes the input flags first. The rows are
    // positional, so a swap compiles and tests the wrong bits.
    tcflag_t lset, lclr, iset, iclr;
    const char *in;
    const char *echo;
    // In the format of read_all: a '|' after each read. An empty string means that no line was
    // complete, so the first read gave -EAGAIN.
    const char *read;
};

// An erased column echoes as "\b \b". Word erase on "one two " removes "two ", four columns, so
// four of them; ^A takes two columns and so two. The tab after "ab" runs from column 2 to 8 and
// goes back with six plain \b. Literal next shows '^' and steps back, so that the "^?" of the
// quoted character overwrites it. Literals are split after a hex escape where the next letter
// would be read as another hex digit.
const CanonCase canon_cases[] = {
    {"erase", 0, 0, 0, 0, "abX\x7f" "c\r", "abX\b \bc\r\n", "abc\n|"},
    {"erase past the line start does nothing", 0, 0, 0, 0, "\x7f\x7f" "a\n", "a\r\n", "a\n|"},
    {"kill with ECHOKE", 0, 0, 0, 0, "abc\x15" "d\n", "abc\b \b\b \b\b \bd\r\n", "d\n|"},
    {"kill with ECHOK only", 0, ECHOKE, 0, 0, "abc\x15" "d\n", "abc^U\r\nd\r\n", "d\n|"},
    {"kill without ECHOK", 0, ECHOKE | ECHOK, 0, 0, "abc\x15" "d\n", "abc^Ud\r\n", "d\n|"},
    {"word erase", 0, 0, 0, 0, "one two \x17" "x\n", "one two \b \b\b \b\b \b\b \bx\r\n", "one x\n|"},
    {"erase of a control character", 0, 0, 0, 0, "a\x01\x7f\n", "a^A\b \b\b \b\r\n", "a\n|"},
    {"erase of a tab", 0, 0, 0, 0, "ab\t\x7f\n", "ab\t\b\b\b\b\b\b\r\n", "ab\n|"},
    {"erase without ECHOE echoes the character", 0, ECHOE, 0, 0, "ab\x7f\n", "ab^?\r\n", "a\n|"},
    {"ECHOPRT", ECHOPRT, ECHOE, 0, 0, "abc\x7f\x7f\n", "abc\\cb/\r\n", "a\n|"},
    {"end of file ends a line without itself", 0, 0, 0, 0, "ab\x04", "ab", "ab|"},
    {"end of file alone", 0, 0, 0, 0, "\x04", "", "<EOF>|"},
    {"two lines", 0, 0, 0, 0, "a\nb\n", "a\r\nb\r\n", "a\n|b\n|"},
    {"no echo", 0, ECHO, 0, 0, "secret\n", "", "secret\n|"},
    {"ECHONL", ECHONL, ECHO, 0, 0, "pw\n", "\r\n", "pw\n|"},
    {"literal next", 0, 0, 0, 0, "\x16\x7f\n", "^\b^?\r\n", "\x7f\n|"},
    {"reprint", 0, 0, 0, 0, "ab\x12" "\n", "ab^R\r\nab\r\n", "ab\n|"},
    {"CR without ICRNL is data", 0, 0, 0, ICRNL, "a\r", "a^M", ""},
    {"IGNCR", 0, 0, IGNCR, 0, "a\r\n", "a\r\n", "a\n|"},
    {"INLCR turns NL into CR", 0, 0, INLCR, ICRNL, "a\nb\x04", "a^Mb", "a\rb|"},
    {"ISTRIP", 0, 0, ISTRIP, 0, "\xe1\n", "a\r\n", "a\n|"},
    {"interrupt flushes the line", 0, 0, 0, 0, "ab\x03" "c\n", "ab^Cc\r\n", "c\n|"},
    {"NOFLSH keeps it", NOFLSH, 0, 0, 0, "ab\x03" "c\n", "ab^Cc\r\n", "abc\n|"},
    {"without ISIG ^C is data", 0, ISIG, 0, 0, "\x03\n", "^C\r\n", "\x03\n|"},
    {"without ECHOCTL control characters echo as they are", 0, ECHOCTL, 0, 0, "a\x01\n", "a\x01\r\n", "a\x01\n|"},
};

TEST_F(NTty, CanonicalTable)
{
    for (const CanonCase &c : canon_cases) {
        // A new terminal for each row, so that flags, unread input and the column don't carry
        // over. The pairs stay balanced: the framework's own SetUp is undone by the first row and
        // its TearDown undoes the last.
        TearDown();
        SetUp();
        set(c.iset, c.iclr, c.lset, c.lclr);
        input(c.in);
        EXPECT_EQ(line.out, c.echo) << c.name;
        EXPECT_EQ(read_all(), c.read) << c.name;
    }
}

TEST_F(NTty, EndOfLineCharacters)
{
    set_cc(VEOL, ';');
    input("a;b");
    // Unlike the end of file character, an end of line character is delivered with its line. The
    // 'b' after it is an unfinished line and stays, which is why the next read starts with it.
    EXPECT_EQ(read_all(), "a;|");
    set_cc(VEOL2, '#');
    input("c#");
    EXPECT_EQ(read_all(), "bc#|");
    // EOL2 needs IEXTEN.
    set(0, 0, 0, IEXTEN);
    input("d#\n");
    EXPECT_EQ(read_all(), "d#\n|");
}

TEST_F(NTty, SignalsGoToTheForegroundGroup)
{
    input("\x03\x1c\x1a");
    // An ASSERT, because the lines below index the vector.
    ASSERT_EQ(fake.signals.size(), 3u);
    EXPECT_EQ(fake.signals[0], 2);  // SIGINT
    EXPECT_EQ(fake.signals[1], 3);  // SIGQUIT
    EXPECT_EQ(fake.signals[2], 20); // SIGTSTP
    EXPECT_EQ(line.out, "^C^\\^Z");
    set(0, 0, 0, ISIG);
    input("\x03");
    EXPECT_EQ(fake.signals.size(), 3u);
}

TEST_F(NTty, StopAndStartUnderIXON)
{
    input("\x13");
    EXPECT_TRUE(tty()->stopped);
    // A stopped terminal takes no output.
    file wf{};
    wf.f_flags = O_NONBLOCK;
    // Non-blocking, since a blocking write to a stopped terminal would sleep with nobody to
    // restart it.
    EXPECT_EQ(tty()->ldisc->ops->write(tty(), &wf, (const u8 *)"x", 1), -EAGAIN);
    input("\x11");
    EXPECT_FALSE(tty()->stopped);
    EXPECT_EQ(tty()->ldisc->ops->write(tty(), &wf, (const u8 *)"x", 1), 1);
    EXPECT_EQ(read_all(), ""); // neither is input
    // IXANY: any character restarts.
    set(IXANY, 0, 0, 0);
    input("\x13" "a");
    EXPECT_FALSE(tty()->stopped);
    // Without IXON they are data.
    set(0, IXON, 0, ICANON);
    input("\x13\x11");
    EXPECT_FALSE(tty()->stopped);
    // The 'a' typed above was never ended by a newline. Turning ICANON off makes it readable,
    // ahead of the two characters that are now data.
    EXPECT_EQ(read_all(), "a\x13\x11|");
}

TEST_F(NTty, NonCanonicalMinAndTime)
{
    set(0, 0, 0, ICANON | ECHO);
    // MIN 1, TIME 0: what is there.
    input("xyz");
    std::string got;
    // Can't hang: three bytes are there and MIN is 1.
    EXPECT_EQ(read_once(&bl, &got), 3);
    EXPECT_EQ(got, "xyz");
    // MIN 0, TIME 0: a poll, 0 without data.
    set_cc(VMIN, 0);
    got.clear();
    EXPECT_EQ(read_once(&bl, &got), 0);
    input("q");
    EXPECT_EQ(read_once(&bl, &got), 1);
    // MIN 5 without blocking: the bytes there are.
    set_cc(VMIN, 5);
    input("abc");
    got.clear();
    EXPECT_EQ(read_once(&nb, &got), 3);
    // MIN above the buffer: the buffer's size is enough.
    input("de");
    got.clear();
    // MIN is still 5, but a two-byte buffer can't hold more than 2, so 2 bytes end the read. If
    // MIN were taken as it is, this blocking read would never return.
    EXPECT_EQ(read_once(&bl, &got, 2), 2);
    EXPECT_EQ(got, "de");
    EXPECT_EQ(read_once(&nb, &got, 4), -EAGAIN);
}

TEST_F(NTty, NonCanonicalTimeOuts)
{
    set(0, 0, 0, ICANON | ECHO);
    // MIN 0, TIME 1: 0 after a tenth of a second without data.
    set_cc(VMIN, 0);
    set_cc(VTIME, 1);
    std::string got;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_once(&bl, &got), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // TIME 1 is 100 ms. The bound is half of that to allow for coarse timers, and there is no
    // upper bound because a busy machine may wake the reader late.
    EXPECT_GE(ms, 50);
    // MIN 3, TIME 1: the inter-byte timer ends the read with fewer.
    set_cc(VMIN, 3);
    input("a");
    // TIME is still 1. The byte already there starts the timer; with TIME 0 the read would wait
    // for two more bytes that never come.
    EXPECT_EQ(read_once(&bl, &got), 1);
    EXPECT_EQ(got, "a");
}

TEST_F(NTty, RawEchoAndOutputRules)
{
    set(0, 0, 0, ICANON);
    input("ab\n");
    // Echoes pass through the output rules too: NL comes out as CR NL even though the input is no
    // longer canonical.
    EXPECT_EQ(line.out, "ab\r\n");
    file wf{};
    // The column decides two of the cases. After 'b' at column 0 the tab runs from column 1 to 8,
    // seven spaces. In "\rx\r" ONOCR drops the first CR, at column 0, and keeps the second, at
    // column 1.
    struct OutCase {
        tcflag_t oset, oclr;
        const char *in, *out;
    } cases[] = {
        {0, 0, "a\nb", "a\r\nb"},
        {TAB3, 0, "b\tc", "b       c"},
        {OCRNL, ONLCR, "a\rb", "a\nb"},
        {ONOCR, 0, "\rx\r", "x\r"},
        {OLCUC, 0, "abc", "ABC"},
        {0, OPOST, "a\n\t", "a\n\t"},
    };
    for (auto &c : cases) {
        // The column outlives a write, so a case has to start on a new terminal at column 0.
        TearDown();
        SetUp();
        set(0, 0, 0, ICANON, c.oset, c.oclr);
        line.out.clear();
        // The result counts the caller's bytes, not those sent: "a\nb" returns 3 while four bytes
        // reach the driver.
        EXPECT_EQ(tty()->ldisc->ops->write(tty(), &wf, (const u8 *)c.in, strlen(c.in)), (ssize_t_k)strlen(c.in));
        EXPECT_EQ(line.out, c.out) << c.in;
    }
}

TEST_F(NTty, EchoesWaitForRoom)
{
    // Two bytes of echo go out and the rest is held back. More room alone moves nothing; the
    // write_wakeup call below, which a driver makes when it has drained, sends the remainder.
    line.room = 2;
    input("abcd\n");
    EXPECT_EQ(line.out, "ab");
    line.room = 100;
    tty()->ldisc->ops->write_wakeup(tty());
    EXPECT_EQ(line.out, "abcd\r\n");
    EXPECT_EQ(read_all(), "abcd\n|");
}

TEST_F(NTty, FlaggedInput)
{
    set(INPCK | PARMRK, IXON, 0, ICANON | ECHO);
    const u8 chars[] = {'x', 'y', 0xff, 0};
    const u8 flags[] = {TTY_PARITY, TTY_NORMAL, TTY_NORMAL, TTY_BREAK};
    tty()->ldisc->ops->receive_buf(tty(), chars, flags, 4);
    // Ten bytes, and the length is given because of the zeros: ff 00 'x' for the parity error,
    // 'y', ff ff for a real 0xff, which is doubled so it can't pass for a mark, ff 00 00 for the
    // break, and the '|' of read_all.
    EXPECT_EQ(read_all(), std::string("\xff\0x" "y\xff\xff\xff\0\0|", 10));
    // BRKINT: a break is an interrupt.
    set(BRKINT | IGNPAR, PARMRK, 0, 0);
    tty()->ldisc->ops->receive_buf(tty(), chars, flags, 4);
    // One signal for two passes: in the first BRKINT was off and the break was marked in the data
    // instead.
    ASSERT_EQ(fake.signals.size(), 1u);
    EXPECT_EQ(fake.signals[0], 2);
    EXPECT_EQ(read_all(), ""); // the parity error is ignored, the rest flushed
    // An unknown flag is logged and the character dropped.
    const u8 odd_flag = 9;
    // The count is 1 because the flag array must be as long as the input, and here it is a single
    // byte.
    tty()->ldisc->ops->receive_buf(tty(), chars, &odd_flag, 1);
    EXPECT_EQ(read_all(), "");
}

TEST_F(NTty, CanonicalRingKeepsRoomForTheLineEnd)
{
    set(0, 0, 0, ECHO);
    std::string big(5000, 'a');
    // receive_buf has no way to hand characters back, so what doesn't fit of an endless line is
    // lost. The newline sent afterwards must still find a place, or the line could never be read.
    input(big);
    input("\n");
    std::string got;
    // The read buffer is larger than the limit checked below, so the length found is the ring's
    // and not the buffer's.
    ssize_t_k r = read_once(&nb, &got, 8192);
    ASSERT_GT(r, 4000);
    EXPECT_LE(r, 4096);
    EXPECT_EQ(got.back(), '\n');
}

TEST_F(NTty, CanonicalLinesWaitForTheReaderInsteadOfBeingCut)
{
    set(0, 0, 0, ECHO);
    std::string lines;
    for (int i = 0; i < 1000; i++)
        lines += "abcdefgh\n";
    // receive_buf2 returns how many characters it took, and the caller offers the rest again
    // later. That may split a line in two; its tail then arrives in the next round, and the reader
    // still sees whole lines.
    size_t taken = tty()->ldisc->ops->receive_buf2(tty(), (const u8 *)lines.data(), nullptr, lines.size());
    EXPECT_LT(taken, lines.size()); // the rest waits in the flip buffer
    size_t done = taken, got_lines = 0;
    // Each round empties the ring and then refills it. The bound of ten stops the test if no
    // progress is made.
    for (int round = 0; round < 10 && got_lines < 1000; round++) {
        for (;;) {
            std::string got;
            // A canonical read ends at the line end: 9 bytes come back although 100 are asked for
            // and more lines are waiting.
            ssize_t_k r = read_once(&nb, &got, 100);
            if (r <= 0)
                break;
            EXPECT_EQ(got, "abcdefgh\n");
            got_lines++;
        }
        done += tty()->ldisc->ops->receive_buf2(tty(), (const u8 *)lines.data() + done, nullptr, lines.size() - done);
    }
    EXPECT_EQ(done, lines.size());
    EXPECT_EQ(got_lines, 1000u);
}

TEST_F(NTty, FlipBufferLimitAndDrain)
{
    set(0, 0, 0, ICANON | ECHO);
    ASSERT_EQ(tty_buffer_set_limit(&line.port, 8192), 0);
    std::string data(20000, 'z');
    // The port takes part of the 20000 bytes and says how many; the total read back at the end
    // must equal this n.
    int n = tty_insert_flip_string(&line.port, (const u8 *)data.data(), data.size());
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 4096);
    EXPECT_EQ(tty_insert_flip_char(&line.port, 'z', TTY_NORMAL), 0); // full: the caller counts an overrun
    tty_flip_flush_now(&line.port);
    std::string got;
    size_t total = 0;
    for (;;) {
        got.clear();
        ssize_t_k r = read_once(&nb, &got, 1000);
        if (r <= 0)
            break;
        total += (size_t)r;
        // The ring may be too full to take everything in one flush. Reading makes room, and this
        // moves the next part across; without it the bytes left in the flip buffer would be
        // missing from the total.
        tty_flip_flush_now(&line.port);
    }
    EXPECT_EQ(total, (size_t)n);
    // Drained buffers no longer count against the limit, so the port takes input again.
    EXPECT_GT(tty_insert_flip_string(&line.port, (const u8 *)data.data(), 10), 0);
    EXPECT_EQ(tty_buffer_set_limit(&line.port, 10), -EINVAL);
}

TEST_F(NTty, DisciplineTable)
{
    EXPECT_EQ(tty_set_ldisc(tty(), N_NULL), 0);
    EXPECT_EQ(tty()->ldisc->ops->num, 27);
    EXPECT_STREQ(tty()->ldisc->ops->name, "n_null");
    EXPECT_EQ(tty()->termios.c_line, 27);
    // Unregistered numbers and numbers outside the table.
    tty_ldisc_autoload = 0;
    EXPECT_EQ(tty_set_ldisc(tty(), 5), -EINVAL);
    tty_ldisc_autoload = 1;
    // Loading on demand makes no difference, as nothing provides number 5. The flag is global and
    // stays 1 for later tests.
    EXPECT_EQ(tty_set_ldisc(tty(), 5), -EINVAL);
    EXPECT_EQ(tty_set_ldisc(tty(), 30), -EINVAL);
    EXPECT_EQ(tty_set_ldisc(tty(), -1), -EINVAL);
    // The failed switches left the current discipline in place.
    EXPECT_EQ(tty()->ldisc->ops->num, 27);
    EXPECT_EQ(tty_set_ldisc(tty(), N_TTY), 0);
    input("ok\n");
    EXPECT_EQ(read_all(), "ok\n|");
    char buf[64];
    size_t len = tty_ldiscs_show(buf, sizeof buf);
    // The whole text is compared, so a third discipline registered in this process would fail the
    // test.
    EXPECT_EQ(std::string(buf, len), "n_tty       0\nn_null     27\n");
}

// /proc/tty/drivers: the fixed nodes of major 5 first, then the newest
// driver first, a range that runs past its major split at the boundary.
TEST_F(NTty, DriversListing)
{
    struct driver_case {
        const char *driver_name, *name;
        int major, minor_start;
        unsigned int num;
        // The cases cover the listing's forms: a range of minors, a missing driver name shown as
        // "unknown" with a single minor, and a range over the end of a major. The last starts at
        // MINORMASK - 1 with 3 minors: 1048574 and 1048575 on major 232, then 0 on 233.
        short type, subtype;
    } cases[] = {
        {"kt_serial", "ttyKT", 230, 64, 4, TTY_DRIVER_TYPE_SERIAL, SERIAL_TYPE_NORMAL},
        {nullptr, "kt1", 231, 7, 1, TTY_DRIVER_TYPE_CONSOLE, 0},
        {"kt_pty", "ktp", 232, (int)MINORMASK - 1, 3, TTY_DRIVER_TYPE_PTY, PTY_TYPE_SLAVE},
    };
    std::vector<tty_driver *> drivers;
    for (const driver_case &sp : cases) {
        tty_driver *d = tty_alloc_driver(sp.num, TTY_DRIVER_DYNAMIC_DEV);
        ASSERT_FALSE(IS_ERR(d));
        d->driver_name = sp.driver_name;
        d->name = sp.name;
        d->major = sp.major;
        d->minor_start = sp.minor_start;
        d->type = sp.type;
        d->subtype = sp.subtype;
        d->init_termios = tty_std_termios;
        tty_set_operations(d, &fake_ops);
        ASSERT_EQ(tty_register_driver(d), 0) << sp.name;
        drivers.push_back(d);
    }
    static char buf[4096];
    seq_file m{};
    seq_init_buffer(&m, buf, sizeof buf);
    tty_drivers_show(&m);
    // Built from m.count, the length written, and not from a terminating NUL.
    std::string text(buf, m.count);
    const std::string want = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
                             "/dev/console         /dev/console    5       1 system:console\n"
                             "/dev/ptmx            /dev/ptmx       5       2 system\n"
                             "kt_pty               /dev/ktp      232 1048574-1048575 pty:slave\n"
                             "kt_pty               /dev/ktp      233 0-0 pty:slave\n"
                             "unknown              /dev/kt1      231       7 console\n"
                             "kt_serial            /dev/ttyKT    230 64-67 serial\n";
    // Other tests' drivers may follow; these lead, newest first.
    EXPECT_EQ(text.substr(0, want.size()), want);
    // Unregistered first, then the reference from tty_alloc_driver is dropped. A driver left
    // registered would lead the listing for later tests.
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) {
        tty_unregister_driver(*it);
        tty_driver_kref_put(*it);
    }
}

TEST_F(NTty, FionreadCountsReadableBytes)
{
    input("ab\ncd");
    // Starts at -1 so that an ioctl that returns 0 without storing a count is noticed.
    int n = -1;
    EXPECT_EQ(tty()->ldisc->ops->ioctl(tty(), FIONREAD, (unsigned long)&n), 0);
    // "ab\n" is 3 bytes. The "cd" after it isn't a finished line, so a canonical read couldn't
    // return it yet.
    EXPECT_EQ(n, 3);
    EXPECT_EQ(tty()->ldisc->ops->ioctl(tty(), FIONREAD, 0), -EFAULT);
}

TEST_F(NTty, RandomInputUnderRandomSettings)
{
    // A fixed seed, so a failing round can be repeated. Adding or removing a call to rng() changes
    // all that follows it.
    std::mt19937 rng(20261231);
    const tcflag_t imask = 0x7fff, omask = 0xffff, lmask = 0x1ffff;
    for (int round = 0; round < 300; round++) {
        ktermios k = tty()->termios;
        // About one round in three gets new settings. The others keep the last ones, so state
        // builds up under a setting and is then carried into the next.
        if (rng() % 3 == 0) {
            k.c_iflag = rng() & imask;
            k.c_oflag = rng() & omask;
            k.c_lflag = rng() & lmask;
            for (int i = 0; i < NCCS; i++)
                k.c_cc[i] = rng() % 4 ? (cc_t)(rng() % 32) : (cc_t)rng();
            tty_set_termios(tty(), &k);
        }
        u8 chars[64], flags[64];
        // 0 to 63, so empty input is covered and the arrays are never overrun.
        size_t n = rng() % 64;
        for (size_t i = 0; i < n; i++) {
            chars[i] = (u8)rng();
            flags[i] = rng() % 8 ? TTY_NORMAL : (u8)(rng() % 6);
        }
        // One time in four the driver has room for 0 to 7 bytes, so that echoes and output back
        // up.
        line.room = rng() % 4 ? 1u << 20 : rng() % 8;
        if (rng() % 2)
            tty()->ldisc->ops->receive_buf(tty(), chars, flags, n);
        else
            tty()->ldisc->ops->receive_buf2(tty(), chars, flags, n);
        std::string got;
        size_t want = 1 + rng() % 100;
        ssize_t_k r = read_once(&nb, &got, want);
        // Just an upper bound: under random settings an error or 0 is a valid result too. The
        // reader is non-blocking because a random MIN could otherwise wait for ever.
        EXPECT_LE(r, (ssize_t_k)want);
        if (rng() % 5 == 0) {
            file wf{};
            wf.f_flags = O_NONBLOCK;
            tty()->ldisc->ops->write(tty(), &wf, chars, n);
        }
        if (rng() % 50 == 0)
            tty()->ldisc->ops->flush_buffer(tty());
    }
}

} // namespace
