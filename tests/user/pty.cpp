// Pseudo-terminals from a user program: the slave's default settings,
// canonical echo and editing, SIGINT to the foreground group, MIN and
// TIME, discipline 27, window sizes, bad pointers, EIO once the master
// is gone, and packet mode. Prints "N passed, N failed".
#include "check.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/kavro/ioctls.h>
#include <uapi/kavro/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace {

// Milliseconds of the monotonic clock; -1 when the kernel has no clock
// call.
long now_ms()
{
    timespec ts;
    if (syscall(NR_clock_gettime, CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Reads from fd until want bytes came or a second passed without any.
std::size_t read_for(int fd, char *buf, std::size_t want)
{
    std::size_t got = 0;
    while (got < want) {
        pollfd p = {fd, POLLIN, 0};
        // The second starts again for each chunk, so a slow trickle can take longer in total. A
        // timeout, a poll error, end of file and a read error all end the loop alike; the caller
        // sees them as a count below want.
        if (poll(&p, 1, 1000) <= 0)
            break;
        // Asks for no more than is still wanted, so bytes beyond want stay queued for the next
        // read. A test that leaves echo undrained therefore upsets the byte counts of a later one.
        ssize_t n = read(fd, buf + got, want - got);
        if (n <= 0)
            break;
        got += (std::size_t)n;
    }
    return got;
}

// Plain descriptor numbers without a destructor: a copy refers to the same open files, and
// hang_up() and packet_mode() close them by hand. A descriptor left negative means that its open
// failed, which callers of open_pair() test before using the pair.
struct Pair {
    int master = -1, slave = -1;
    unsigned int index = 0;
};

// The master comes first, since its index gives the slave's name, and the slave opens only after
// the unlock. O_NOCTTY keeps this process from gaining the terminal, so that children forked later
// can take it for their own sessions.
Pair open_pair()
{
    Pair p;
    p.master = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    CHECK_EQ("open /dev/ptmx", p.master >= 0, 1);
    CHECK_EQ("TIOCGPTN", RAW(ioctl(p.master, TIOCGPTN, &p.index)), 0);
    char name[32];
    std::snprintf(name, sizeof name, "/dev/pts/%u", p.index);
    // Locked until the master unlocks it.
    CHECK_EQ("a locked slave", RAW(open(name, O_RDWR | O_NOCTTY)), -EIO);
    int zero = 0;
    CHECK_EQ("TIOCSPTLCK 0", RAW(ioctl(p.master, TIOCSPTLCK, &zero)), 0);
    p.slave = open(name, O_RDWR | O_NOCTTY);
    CHECK_EQ("open the slave", p.slave >= 0, 1);
    return p;
}

void defaults(const Pair &p)
{
    termios t;
    CHECK_EQ("TCGETS", RAW(ioctl(p.slave, TCGETS, &t)), 0);
    CHECK_EQ("input flags", t.c_iflag, 0x500);
    CHECK_EQ("output flags", t.c_oflag, 0x5);
    CHECK_EQ("control flags", t.c_cflag, 0x4BF);
    CHECK_EQ("local flags", t.c_lflag, 0x8A3B);
    CHECK_EQ("line", t.c_line, 0);
    const cc_t cc[NCCS] = {0x03, 0x1C, 0x7F, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1A, 0, 0x12, 0x0F, 0x17, 0x16, 0, 0, 0};
    CHECK_EQ("control characters", std::memcmp(t.c_cc, cc, NCCS), 0);
    termios2 t2;
    CHECK_EQ("TCGETS2", RAW(ioctl(p.slave, TCGETS2, &t2)), 0);
    CHECK_EQ("output speed", t2.c_ospeed, 38400);
    CHECK_EQ("input speed", t2.c_ispeed, 38400);
    int disc = -1;
    CHECK_EQ("TIOCGETD", RAW(ioctl(p.slave, TIOCGETD, &disc)), 0);
    CHECK_EQ("n_tty", disc, 0);
}

void echo_and_editing(const Pair &p)
{
    // Split into two literals because a hex escape takes every hex digit that follows: in one
    // literal, \x7f would swallow the c. Without the closing NUL six bytes go out: a, b, X, DEL,
    // c, CR.
    const char in[] = "abX\x7f" "c\r";
    CHECK_EQ("write to the master", write(p.master, in, sizeof in - 1), (long)sizeof in - 1);
    // DEL rubs out the X as backspace, space, backspace, and the CR, turned into NL on input, is
    // echoed as CR NL. That makes 3 + 3 + 1 + 2 = 9 bytes.
    const char want_echo[] = "abX\b \bc\r\n";
    char buf[64] = {};
    std::size_t n = read_for(p.master, buf, sizeof want_echo - 1);
    CHECK_EQ("echo length", (long)n, (long)sizeof want_echo - 1);
    CHECK_EQ("echo", std::memcmp(buf, want_echo, sizeof want_echo - 1), 0);
    std::memset(buf, 0, sizeof buf);
    // In canonical mode one read gives one line, whatever the size of the buffer: the erased X is
    // gone and the CR has become NL, which leaves 4 bytes. The buffer was zeroed, so strcmp finds
    // an end after them.
    CHECK_EQ("the line", read(p.slave, buf, sizeof buf), 4);
    CHECK_EQ("the line's bytes", std::strcmp(buf, "abc\n"), 0);
    // Output processing on the way back: NL becomes CR NL.
    CHECK_EQ("write to the slave", write(p.slave, "ok\n", 3), 3);
    std::memset(buf, 0, sizeof buf);
    CHECK_EQ("output length", (long)read_for(p.master, buf, 4), 4);
    CHECK_EQ("output", std::strcmp(buf, "ok\r\n"), 0);
    int avail = -1;
    // Without a line end these two bytes are echoed but do not count as readable. The flush below
    // discards them; otherwise they would head the next line typed at the master.
    write(p.master, "xy", 2);
    read_for(p.master, buf, 2); // its echo
    CHECK_EQ("FIONREAD of a partial line", RAW(ioctl(p.slave, FIONREAD, &avail)), 0);
    CHECK_EQ("no completed line", avail, 0);
    int q = TCIFLUSH;
    CHECK_EQ("TCFLSH", RAW(ioctl(p.slave, TCFLSH, q)), 0);
}

// The first child takes the terminal and waits for ^C, the second takes it over, and the third has
// none. The first is reaped before the second starts, because the terminal is free only after its
// session's leader has ended.
void interrupt_to_the_foreground_group(const Pair &p)
{
    // The pipe holds the parent back until the child owns the terminal; a ^C written earlier would
    // find no foreground group to signal.
    int ready[2];
    pipe(ready);
    pid_t child = fork();
    if (child == 0) {
        // Only a session leader without a controlling terminal can acquire one. A freshly forked
        // child leads no process group, so setsid() succeeds.
        setsid();
        char name[32];
        std::snprintf(name, sizeof name, "/dev/pts/%u", p.index);
        // A session leader opening a terminal without O_NOCTTY gets it as
        // its controlling terminal.
        int fd = open(name, O_RDWR);
        int pgrp = -1, sid = -1;
        ioctl(fd, TIOCGPGRP, &pgrp);
        ioctl(fd, TIOCGSID, &sid);
        char ok = (fd >= 0 && pgrp == getpid() && sid == getpid()) ? 'y' : 'n';
        write(ready[1], &ok, 1);
        for (;;)
            pause();
    }
    char ok = 0;
    read(ready[0], &ok, 1);
    CHECK_EQ("the child's controlling terminal and group", ok, 'y');
    int other = -1;
    CHECK_EQ("TIOCGPGRP of another session's terminal", RAW(ioctl(p.slave, TIOCGPGRP, &other)), -ENOTTY);
    write(p.master, "\x03", 1);
    int status = 0;
    CHECK_EQ("wait", waitpid(child, &status, 0), child);
    CHECK_EQ("killed by SIGINT", WIFSIGNALED(status) && WTERMSIG(status) == SIGINT, 1);
    char buf[8] = {};
    CHECK_EQ("^C echoed", (long)read_for(p.master, buf, 2), 2);
    CHECK_EQ("^C", std::strcmp(buf, "^C"), 0);
    close(ready[0]);
    close(ready[1]);
    // With that session gone, a new session leader may take the terminal;
    // /dev/tty is then that terminal, and before it there was none.
    child = fork();
    if (child == 0) {
        setsid();
        char name[32];
        std::snprintf(name, sizeof name, "/dev/pts/%u", p.index);
        // O_NOCTTY leaves the terminal untaken here, so TIOCSCTTY alone is what acquires it. Exit
        // status 1 means that this failed, 3 that /dev/tty could not be opened or written.
        int fd = open(name, O_RDWR | O_NOCTTY);
        if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0)
            _exit(1);
        int tty = open("/dev/tty", O_RDWR);
        _exit(tty >= 0 && write(tty, "T", 1) == 1 ? 0 : 3);
    }
    CHECK_EQ("wait", waitpid(child, &status, 0), child);
    CHECK_EQ("TIOCSCTTY after the old session ended, /dev/tty written", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
             0);
    CHECK_EQ("what /dev/tty wrote", (long)read_for(p.master, buf, 1) == 1 && buf[0] == 'T', 1);
    child = fork();
    if (child == 0) {
        setsid();
        _exit(open("/dev/tty", O_RDWR) < 0 && errno == ENXIO ? 0 : 1);
    }
    CHECK_EQ("wait", waitpid(child, &status, 0), child);
    CHECK_EQ("/dev/tty without a controlling terminal", WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// A background group of the terminal's session: reading stops it with
// SIGTTIN (EIO when it ignores the signal); writing with TOSTOP stops it
// with SIGTTOU; TIOCSPGRP makes it the foreground group.
void background_groups(const Pair &p)
{
    int report[2];
    pipe(report);
    pid_t leader = fork();
    if (leader == 0) {
        setsid();
        char name[32];
        std::snprintf(name, sizeof name, "/dev/pts/%u", p.index);
        int fd = open(name, O_RDWR);
        char results[4] = {'?', '?', '?', '?'};
        // 0: a background read stops with SIGTTIN.
        pid_t bg = fork();
        if (bg == 0) {
            // Parent and child both call setpgid(), so the child is in its own group whichever of
            // them runs first. The leader's group stays in the foreground, which makes the child's
            // a background group.
            setpgid(0, 0);
            char c;
            read(fd, &c, 1);
            _exit(0);
        }
        setpgid(bg, bg);
        int st = 0;
        // WUNTRACED makes the wait return for a stopped child too; without it the leader would
        // wait for an exit that a stopped process cannot reach. SIGKILL then ends the child even
        // while stopped, and the second wait reaps it.
        waitpid(bg, &st, WUNTRACED);
        results[0] = WIFSTOPPED(st) && WSTOPSIG(st) == SIGTTIN ? 'y' : 'n';
        kill(bg, SIGKILL);
        waitpid(bg, &st, 0);
        // 1: ignoring SIGTTIN makes the read fail with EIO.
        bg = fork();
        if (bg == 0) {
            setpgid(0, 0);
            signal(SIGTTIN, SIG_IGN);
            char c;
            _exit(read(fd, &c, 1) < 0 && errno == EIO ? 0 : 1);
        }
        setpgid(bg, bg);
        waitpid(bg, &st, 0);
        results[1] = WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 'y' : 'n';
        // 2: a background write with TOSTOP stops with SIGTTOU.
        termios t;
        ioctl(fd, TCGETS, &t);
        t.c_lflag |= TOSTOP;
        ioctl(fd, TCSETS, &t);
        bg = fork();
        if (bg == 0) {
            setpgid(0, 0);
            // main() ignores SIGTTOU and forked children inherit that, so the default action has
            // to come back before the write can stop this child.
            signal(SIGTTOU, SIG_DFL);
            write(fd, "x", 1);
            _exit(0);
        }
        setpgid(bg, bg);
        waitpid(bg, &st, WUNTRACED);
        results[2] = WIFSTOPPED(st) && WSTOPSIG(st) == SIGTTOU ? 'y' : 'n';
        // 3: made the foreground group, it writes.
        int pg = bg;
        int r = ioctl(fd, TIOCSPGRP, &pg);
        // The group is in the foreground by now, so the continued child's write goes through and
        // it exits with 0. Continued before TIOCSPGRP, it would be stopped again.
        kill(bg, SIGCONT);
        waitpid(bg, &st, 0);
        results[3] = r == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 'y' : 'n';
        t.c_lflag &= ~TOSTOP;
        // The leader's own group is in the background since TIOCSPGRP. Changing settings from
        // there would raise SIGTTOU, but the ignored signal inherited from main() lets the call
        // proceed.
        ioctl(fd, TCSETS, &t);
        write(report[1], results, 4);
        _exit(0);
    }
    char results[4] = {};
    read(report[0], results, 4);
    int st;
    waitpid(leader, &st, 0);
    CHECK_EQ("a background read stops with SIGTTIN", results[0], 'y');
    CHECK_EQ("a background read ignoring SIGTTIN gets EIO", results[1], 'y');
    CHECK_EQ("a background write with TOSTOP stops with SIGTTOU", results[2], 'y');
    CHECK_EQ("TIOCSPGRP lets the group write", results[3], 'y');
    char buf[8];
    read_for(p.master, buf, 1); // the foreground write's "x"
    close(report[0]);
    close(report[1]);
}

void min_and_time(const Pair &p)
{
    termios t;
    ioctl(p.slave, TCGETS, &t);
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 2;
    CHECK_EQ("TCSETS raw", RAW(ioctl(p.slave, TCSETS, &t)), 0);
    char buf[16];
    long t0 = now_ms();
    CHECK_EQ("MIN 0 TIME 2 without data", read(p.slave, buf, sizeof buf), 0);
    long t1 = now_ms();
    if (t0 >= 0 && t1 >= 0) {
        long waited = t1 - t0;
        // TIME counts tenths of a second, so 2 means 200 ms. The lower bound of 150 leaves room
        // for coarse timer ticks, the upper one for a busy machine.
        if (waited < 150 || waited >= 2000)
            std::printf("FAIL MIN 0 TIME 2 waited %ld ms\n", waited);
        CHECK_EQ("waited about 0.2 s", waited >= 150 && waited < 2000, 1);
    }
    t.c_cc[VMIN] = 3;
    t.c_cc[VTIME] = 0;
    ioctl(p.slave, TCSETS, &t);
    write(p.master, "abcd", 4);
    usleep(50000);
    CHECK_EQ("MIN 3 TIME 0", read(p.slave, buf, 3), 3);
    t.c_cc[VMIN] = 5;
    t.c_cc[VTIME] = 1;
    ioctl(p.slave, TCSETS, &t);
    t0 = now_ms();
    // The timer between bytes starts with the first one. The d is already there, nothing follows
    // it, and after 0.1 s the read returns 1 byte although MIN is 5.
    CHECK_EQ("MIN 5 TIME 1 ends with the inter-byte timer", read(p.slave, buf, sizeof buf), 1);
    CHECK_EQ("the byte left", buf[0], 'd');
    // The peer test in disciplines_and_sizes() needs lines and echo again. MIN and TIME keep their
    // last values, which canonical mode ignores.
    t.c_lflag |= ICANON | ECHO;
    ioctl(p.slave, TCSETS, &t);
}

void disciplines_and_sizes(const Pair &p)
{
    int disc = 27;
    CHECK_EQ("TIOCSETD 27", RAW(ioctl(p.slave, TIOCSETD, &disc)), 0);
    disc = -1;
    ioctl(p.slave, TIOCGETD, &disc);
    CHECK_EQ("n_null", disc, 27);
    disc = 5;
    CHECK_EQ("TIOCSETD of an unregistered one", RAW(ioctl(p.slave, TIOCSETD, &disc)), -EINVAL);
    disc = 30;
    CHECK_EQ("TIOCSETD outside the table", RAW(ioctl(p.slave, TIOCSETD, &disc)), -EINVAL);
    disc = 0;
    CHECK_EQ("TIOCSETD 0", RAW(ioctl(p.slave, TIOCSETD, &disc)), 0);
    winsize ws = {24, 80, 0, 0}, got = {};
    CHECK_EQ("TIOCSWINSZ on the master", RAW(ioctl(p.master, TIOCSWINSZ, &ws)), 0);
    CHECK_EQ("TIOCGWINSZ on the slave", RAW(ioctl(p.slave, TIOCGWINSZ, &got)), 0);
    CHECK_EQ("rows and columns", got.ws_row == 24 && got.ws_col == 80, 1);
    void *bad = (void *)8;
    CHECK_EQ("TCGETS to a bad pointer", RAW(ioctl(p.slave, TCGETS, bad)), -EFAULT);
    CHECK_EQ("TCSETS from a bad pointer", RAW(ioctl(p.slave, TCSETS, bad)), -EFAULT);
    CHECK_EQ("TIOCGWINSZ to a bad pointer", RAW(ioctl(p.slave, TIOCGWINSZ, bad)), -EFAULT);
    CHECK_EQ("TIOCSETD from a bad pointer", RAW(ioctl(p.slave, TIOCSETD, bad)), -EFAULT);
    CHECK_EQ("TIOCGPTN to a bad pointer", RAW(ioctl(p.master, TIOCGPTN, bad)), -EFAULT);
    int peer = RAW(ioctl(p.master, TIOCGPTPEER, O_RDWR | O_NOCTTY));
    CHECK_EQ("TIOCGPTPEER", peer >= 0, 1);
    if (peer >= 0) {
        write(p.master, "z\n", 2);
        char buf[8] = {};
        CHECK_EQ("read through the peer", read(peer, buf, sizeof buf), 2);
        read_for(p.master, buf, 3); // the echo
        close(peer);
    }
    // The master's file information names its index.
    char path[64], info[256] = {};
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", p.master);
    int fd = open(path, O_RDONLY);
    if (fd >= 0) {
        read(fd, info, sizeof info - 1);
        close(fd);
        char want[32];
        std::snprintf(want, sizeof want, "tty-index:\t%u\n", p.index);
        CHECK_EQ("fdinfo tty-index", std::strstr(info, want) != nullptr, 1);
    }
}

void hang_up(Pair &p)
{
    close(p.master);
    char buf[8];
    CHECK_EQ("read after the master closed", RAW(read(p.slave, buf, sizeof buf)), -EIO);
    CHECK_EQ("write after the master closed", RAW(write(p.slave, "x", 1)), -EIO);
    close(p.slave);
    char name[32];
    std::snprintf(name, sizeof name, "/dev/pts/%u", p.index);
    CHECK_EQ("the slave node is gone", RAW(open(name, O_RDWR | O_NOCTTY)), -ENOENT);
}

// Packet mode on a master: data after a TIOCPKT_DATA byte, and the
// slave's flushes, stops, starts and flow-control changes as one status
// byte each, flagged by POLLPRI.
void packet_mode()
{
    Pair p = open_pair();
    if (p.master < 0 || p.slave < 0)
        return;
    int on = 1, off = 0, got = -1;
    CHECK_EQ("TIOCGPKT off", RAW(ioctl(p.master, TIOCGPKT, &got)) == 0 && got == 0, 1);
    CHECK_EQ("TIOCPKT", RAW(ioctl(p.master, TIOCPKT, &on)), 0);
    CHECK_EQ("TIOCGPKT on", RAW(ioctl(p.master, TIOCGPKT, &got)) == 0 && got == 1, 1);
    CHECK_EQ("TIOCPKT bad pointer", RAW(ioctl(p.master, TIOCPKT, (int *)8)), -EFAULT);
    unsigned char buf[64];
    write(p.slave, "hi", 2);
    CHECK_EQ("data read", read_for(p.master, (char *)buf, 3), 3);
    CHECK_EQ("data byte first", buf[0] == TIOCPKT_DATA && !std::memcmp(buf + 1, "hi", 2), 1);
    // Each step of the slave gives its status byte, read alone.
    termios t, plain;
    ioctl(p.slave, TCGETS, &t);
    // Two settings that differ in IXON alone: going to plain reports NOSTOP, and going back to t
    // reports DOSTOP. Setting the same value twice would change nothing to report.
    plain = t;
    plain.c_iflag &= ~IXON;
    const struct {
        const char *what;
        unsigned long request;
        const void *arg;
        int want;
    } steps[] = {
        {"input flushed", TCFLSH, (const void *)TCIFLUSH, TIOCPKT_FLUSHREAD},
        {"output flushed", TCFLSH, (const void *)TCOFLUSH, TIOCPKT_FLUSHWRITE},
        {"both flushed", TCFLSH, (const void *)TCIOFLUSH, TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE},
        {"output stopped", TCXONC, (const void *)TCOOFF, TIOCPKT_STOP},
        {"output started", TCXONC, (const void *)TCOON, TIOCPKT_START},
        {"no ^S/^Q flow control", TCSETS, &plain, TIOCPKT_NOSTOP},
        {"^S/^Q again", TCSETS, &t, TIOCPKT_DOSTOP},
    };
    // The order of the rows matters: a start needs a stop before it, and DOSTOP needs the NOSTOP
    // before it. Status bits gather until read, so each is read before the next step.
    for (const auto &st : steps) {
        CHECK_EQ(st.what, RAW(ioctl(p.slave, st.request, st.arg)), 0);
        pollfd pf = {p.master, POLLPRI, 0};
        CHECK_EQ(st.what, poll(&pf, 1, 1000) == 1 && (pf.revents & POLLPRI), 1);
        CHECK_EQ(st.what, read(p.master, buf, sizeof buf), 1);
        CHECK_EQ(st.what, buf[0], st.want);
    }
    // A start cancels the stop not yet read; data waits behind a status.
    ioctl(p.slave, TCXONC, TCOOFF);
    ioctl(p.slave, TCXONC, TCOON);
    write(p.slave, "z", 1);
    CHECK_EQ("start replaces stop", read(p.master, buf, sizeof buf) == 1 && buf[0] == TIOCPKT_START, 1);
    // A one-byte read has room for the data byte alone.
    CHECK_EQ("one-byte read", read(p.master, buf, 1) == 1 && buf[0] == TIOCPKT_DATA, 1);
    // The one-byte read took none of the data, so this one gets the data byte again with the z
    // behind it: 2 bytes.
    CHECK_EQ("then the data", read(p.master, buf, sizeof buf) == 2 && buf[1] == 'z', 1);
    // Off again: plain data, and flushes say nothing.
    CHECK_EQ("TIOCPKT 0", RAW(ioctl(p.master, TIOCPKT, &off)), 0);
    ioctl(p.slave, TCFLSH, TCIFLUSH);
    write(p.slave, "ok", 2);
    CHECK_EQ("plain data", read_for(p.master, (char *)buf, 2) == 2 && !std::memcmp(buf, "ok", 2), 1);
    close(p.slave);
    close(p.master);
}

// The trigger file's actions crash, reboot and kill: root's alone.
void sysrq_trigger_is_roots()
{
    if (access("/proc/sysrq-trigger", F_OK) != 0)
        return; // no /proc here
    // Giving up root cannot be undone, so a child does it. The file is only opened, not written,
    // so no action is triggered even if the open succeeds.
    pid_t child = fork();
    if (child == 0) {
        if (setuid(65534) != 0)
            _exit(2);
        int fd = open("/proc/sysrq-trigger", O_WRONLY);
        _exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    CHECK_EQ("sysrq-trigger refused to others", WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

} // namespace

int main()
{
    // Line by line even when the output is no terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGTTOU, SIG_IGN);
    Pair p = open_pair();
    if (p.master < 0 || p.slave < 0)
        return check::finish();
    // defaults() needs the untouched pair and hang_up() closes it, so these two stay first and
    // last; the tests between put back what the next one needs.
    defaults(p);
    echo_and_editing(p);
    interrupt_to_the_foreground_group(p);
    background_groups(p);
    min_and_time(p);
    disciplines_and_sizes(p);
    hang_up(p);
    packet_mode();
    sysrq_trigger_is_roots();
    return check::finish();
}
