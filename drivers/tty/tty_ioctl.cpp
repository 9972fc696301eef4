// Terminal settings: the defaults, speeds, and the ioctls that read and
// change the termios record, flush the queues and control the flow.
#include <kavro/errno.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/ioctls.h>

#include "tty_internal.h"

// Changes to the settings travel as a ktermios copy that set_termios builds and tty_set_termios
// installs. A setting ioctl enters tty_mode_ioctl, which picks the terminal and the option bits;
// set_termios then merges the user's record into a copy of the current one, derives the speeds,
// flushes or drains as asked, and hands the copy on. tty_set_termios swaps it in with
// termios_rwsem held for writing and tells the driver first, then the discipline. The baud helpers
// translate between the coded rates in c_cflag and the plain numbers in c_ispeed and c_ospeed.
const ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {0x03, 0x1C, 0x7F, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1A, 0, 0x12, 0x0F, 0x17, 0x16, 0, 0, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

namespace {

// Entry i here and entry i of baud_bits stand for the same rate, so a new rate needs the same
// position in both. Entries 0 to 15 are the plain codes and those from 16 on are the CBAUDEX
// codes; speed_of_bits relies on that split.
const speed_t baud_table[] = {0,      50,     75,     110,    134,     150,     200,     300,
                              600,    1200,   1800,   2400,   4800,    9600,    19200,   38400,
                              57600,  115200, 230400, 460800, 500000,  576000,  921600,  1000000,
                              1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
const tcflag_t baud_bits[] = {B0,      B50,     B75,     B110,    B134,     B150,     B200,     B300,
                              B600,    B1200,   B1800,   B2400,   B4800,    B9600,    B19200,   B38400,
                              B57600,  B115200, B230400, B460800, B500000,  B576000,  B921600,  B1000000,
                              B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000};
constexpr int n_baud = sizeof baud_table / sizeof baud_table[0];

// Expects a code already masked with CBAUD, as the plain lookup has no bounds check. An extended
// code numbers its rates from 1, so number 1 goes to index 16, which is 57600. With 31 entries the
// last usable number is 15 (index 30, 4000000); 0 or a larger number gives speed 0.
speed_t speed_of_bits(tcflag_t cbaud)
{
    if (cbaud & CBAUDEX) {
        cbaud &= ~CBAUDEX;
        if (cbaud < 1 || cbaud + 15 >= (tcflag_t)n_baud)
            return 0;
        return baud_table[cbaud + 15];
    }
    return baud_table[cbaud];
}

// Works on a record that set_termios has already brought into kernel memory. The speeds are not
// touched, so k keeps the c_ispeed and c_ospeed it came with.
void copy_termios_from_user(ktermios *k, const termios *t)
{
    k->c_iflag = t->c_iflag;
    k->c_oflag = t->c_oflag;
    k->c_cflag = t->c_cflag;
    k->c_lflag = t->c_lflag;
    k->c_line = t->c_line;
    memcpy(k->c_cc, t->c_cc, NCCS);
}

void copy_termios_to_user(termios *t, const ktermios *k)
{
    // Clearing first means a byte that is not assigned below goes out as zero. Only
    // sizeof(termios) bytes are covered, so TCGETS2 clears its larger record itself and fills in
    // the speeds afterwards.
    memset(t, 0, sizeof *t);
    t->c_iflag = k->c_iflag;
    t->c_oflag = k->c_oflag;
    t->c_cflag = k->c_cflag;
    t->c_lflag = k->c_lflag;
    t->c_line = k->c_line;
    memcpy(t->c_cc, k->c_cc, NCCS);
}

// The old termio record (TCGETA and friends): 16-bit flags, 8 characters.
struct termio {
    unsigned short c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line;
    unsigned char c_cc[8];
};

// Option bits of set_termios. The first two ask for work before the new settings take effect; the
// last two name the layout of the user's record, and with neither of them set it is a termios2.
#define TERMIOS_FLUSH 1
#define TERMIOS_WAIT 2
#define TERMIOS_TERMIO 4
#define TERMIOS_OLD 8

// Returns a negative error before anything is changed if the caller may not alter the terminal or
// its record can't be read. The caller passes the real terminal, already resolved from a pty
// master.
int set_termios(tty_struct *tty, unsigned long arg, int opt)
{
    int r = tty_check_change(tty);
    if (r < 0)
        return r;
    down_read(&tty->termios_rwsem);
    // Starting from the current settings lets the shorter layouts leave alone what they can't
    // express. The lock must be dropped again here, because tty_set_termios takes it for writing.
    ktermios tmp = tty->termios;
    up_read(&tty->termios_rwsem);
    if (opt & TERMIOS_TERMIO) {
        termio t;
        if (copy_from_user(&t, (const void *)arg, sizeof t))
            return -EFAULT;
        // A termio carries only the low 16 bits, so the high half stays as it was: current
        // 0x00010005 with 0x0003 from the user gives 0x00010003. Likewise only the first 8 control
        // characters are replaced.
        tmp.c_iflag = (tmp.c_iflag & 0xffff0000u) | t.c_iflag;
        tmp.c_oflag = (tmp.c_oflag & 0xffff0000u) | t.c_oflag;
        tmp.c_cflag = (tmp.c_cflag & 0xffff0000u) | t.c_cflag;
        tmp.c_lflag = (tmp.c_lflag & 0xffff0000u) | t.c_lflag;
        tmp.c_line = t.c_line;
        memcpy(tmp.c_cc, t.c_cc, 8);
    } else if (opt & TERMIOS_OLD) {
        termios t;
        if (copy_from_user(&t, (const void *)arg, sizeof t))
            return -EFAULT;
        copy_termios_from_user(&tmp, &t);
    } else {
        termios2 t;
        if (copy_from_user(&t, (const void *)arg, sizeof t))
            return -EFAULT;
        copy_termios_from_user(&tmp, (const termios *)&t);
        tmp.c_ispeed = t.c_ispeed;
        tmp.c_ospeed = t.c_ospeed;
    }
    // The speeds follow the flags unless BOTHER asks for the numbers.
    if ((tmp.c_cflag & CBAUD) != BOTHER)
        tmp.c_ospeed = tty_termios_baud_rate(&tmp);
    if ((tmp.c_cflag & CIBAUD) >> IBSHIFT != BOTHER)
        tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
    // Pending input is discarded before the wait for output. tty_ldisc_ref does not block, so
    // while the discipline is being switched there is no reference and this flush is skipped.
    if (opt & TERMIOS_FLUSH) {
        tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->flush_buffer)
                ld->ops->flush_buffer(tty);
            tty_ldisc_deref(ld);
        }
    }
    // Output already queued has to leave under the old settings, so the wait comes before
    // tty_set_termios.
    if (opt & TERMIOS_WAIT) {
        if (tty->ops->wait_until_sent)
            tty->ops->wait_until_sent(tty, 0);
    }
    tty_set_termios(tty, &tmp);
    return 0;
}

} // namespace

extern "C" {

speed_t tty_termios_baud_rate(const ktermios *termios)
{
    tcflag_t cbaud = termios->c_cflag & CBAUD;
    if (cbaud == BOTHER)
        return termios->c_ospeed;
    return speed_of_bits(cbaud);
}

speed_t tty_termios_input_baud_rate(const ktermios *termios)
{
    tcflag_t cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
    // B0 in the input field means the input runs at the output rate, which may itself come from
    // c_ospeed.
    if (cbaud == B0)
        return tty_termios_baud_rate(termios);
    if (cbaud == BOTHER)
        return termios->c_ispeed;
    return speed_of_bits(cbaud);
}

// Stores the exact numbers and also the nearest standard code, if there is one. A request for
// 38000 lies in 37632 to 39168 (38400 with a margin of 768) and gets B38400, while 250000 fits no
// entry and stays BOTHER.
void tty_termios_encode_baud_rate(ktermios *termios, speed_t ibaud, speed_t obaud)
{
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;
    termios->c_cflag &= ~CBAUD;
    termios->c_cflag &= ~CIBAUD;
    tcflag_t obits = BOTHER, ibits = BOTHER;
    for (int i = 0; i < n_baud; i++) {
        // Within 2% counts as the standard speed.
        speed_t b = baud_table[i];
        speed_t margin = b / 50;
        // The test against BOTHER makes the first match win. Rate 0 has a margin of 0, so only an
        // exact 0 becomes B0.
        if (obaud >= b - margin && obaud <= b + margin && obits == BOTHER)
            obits = baud_bits[i];
        if (ibaud >= b - margin && ibaud <= b + margin && ibits == BOTHER)
            ibits = baud_bits[i];
    }
    termios->c_cflag |= obits;
    // With equal rates the input field stays cleared, which tty_termios_input_baud_rate reads as
    // "same as output".
    if (ibaud != obaud)
        termios->c_cflag |= ibits << IBSHIFT;
}

// Takes no lock itself. A driver's set_termios callback runs with termios_rwsem already held for
// writing, so taking it here would deadlock such a caller.
void tty_encode_baud_rate(tty_struct *tty, speed_t ibaud, speed_t obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

// For a driver without a set_termios callback: HUPCL, CREAD and CLOCAL follow the new record,
// while the other control flags and both speeds go back to the old ones, as no driver code has
// applied them.
void tty_termios_copy_hw(ktermios *new_termios, const ktermios *old)
{
    new_termios->c_cflag &= HUPCL | CREAD | CLOCAL;
    new_termios->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
    new_termios->c_ispeed = old->c_ispeed;
    new_termios->c_ospeed = old->c_ospeed;
}

// Installs new settings: the locked bits kept, then the driver and the
// discipline told.
void tty_set_termios(tty_struct *tty, ktermios *new_termios)
{
    down_write(&tty->termios_rwsem);
    ktermios old = tty->termios;
    // The new record is in place before the callbacks run, so the driver can adjust tty->termios
    // and the discipline then sees the result. Both get the old record for comparison and must not
    // take termios_rwsem.
    tty->termios = *new_termios;
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    else
        tty_termios_copy_hw(&tty->termios, &old);
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->set_termios)
            ld->ops->set_termios(tty, &old);
        tty_ldisc_deref(ld);
    }
    up_write(&tty->termios_rwsem);
}

int tty_perform_flush(tty_struct *tty, unsigned long arg)
{
    int r = tty_check_change(tty);
    if (r)
        return r;
    // Unlike the flush in set_termios, this waits for a discipline change to finish. The result
    // may still be null, in which case only the driver's queue can be flushed.
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    switch (arg) {
    case TCIFLUSH:
        if (ld && ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        break;
    case TCIOFLUSH:
        if (ld && ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        break;
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        break;
    default:
        // Leaves through the common exit, since the discipline reference has to be released on
        // this path too.
        r = -EINVAL;
    }
    if (ld)
        tty_ldisc_deref(ld);
    return r;
}

int tty_mode_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    // A pty master's settings are those of its slave.
    tty_struct *real_tty = tty;
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER && tty->link)
        real_tty = tty->link;
    void *p = (void *)arg;
    switch (cmd) {
    case TCGETS: {
        termios t;
        down_read(&real_tty->termios_rwsem);
        copy_termios_to_user(&t, &real_tty->termios);
        up_read(&real_tty->termios_rwsem);
        // The user copy is made from the local record after the lock is released, so a page fault
        // doesn't hold up writers of the settings.
        return copy_to_user(p, &t, sizeof t) ? -EFAULT : 0;
    }
    case TCGETS2: {
        termios2 t;
        memset(&t, 0, sizeof t);
        down_read(&real_tty->termios_rwsem);
        copy_termios_to_user((termios *)&t, &real_tty->termios);
        t.c_ispeed = real_tty->termios.c_ispeed;
        t.c_ospeed = real_tty->termios.c_ospeed;
        up_read(&real_tty->termios_rwsem);
        return copy_to_user(p, &t, sizeof t) ? -EFAULT : 0;
    }
    case TCSETSF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
        return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
        return set_termios(real_tty, arg, TERMIOS_OLD);
    case TCSETSF2:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
        return set_termios(real_tty, arg, TERMIOS_WAIT);
    case TCSETS2:
        return set_termios(real_tty, arg, 0);
    case TCGETA: {
        termio t;
        // The fields take 17 bytes and the record is padded to 18; clearing it keeps a stray stack
        // byte from reaching the user.
        memset(&t, 0, sizeof t);
        down_read(&real_tty->termios_rwsem);
        t.c_iflag = (unsigned short)real_tty->termios.c_iflag;
        t.c_oflag = (unsigned short)real_tty->termios.c_oflag;
        t.c_cflag = (unsigned short)real_tty->termios.c_cflag;
        t.c_lflag = (unsigned short)real_tty->termios.c_lflag;
        t.c_line = real_tty->termios.c_line;
        memcpy(t.c_cc, real_tty->termios.c_cc, 8);
        up_read(&real_tty->termios_rwsem);
        return copy_to_user(p, &t, sizeof t) ? -EFAULT : 0;
    }
    case TCSETAF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
        return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
        return set_termios(real_tty, arg, TERMIOS_TERMIO);
    case TIOCGSOFTCAR: {
        int v = (real_tty->termios.c_cflag & CLOCAL) ? 1 : 0;
        return put_user(v, (int *)p) ? -EFAULT : 0;
    }
    case TIOCSSOFTCAR: {
        int v;
        if (get_user(v, (int *)p))
            return -EFAULT;
        down_read(&real_tty->termios_rwsem);
        ktermios k = real_tty->termios;
        up_read(&real_tty->termios_rwsem);
        // Any nonzero value sets CLOCAL. The change goes through tty_set_termios so that the
        // driver and the discipline hear of it.
        k.c_cflag = (k.c_cflag & ~CLOCAL) | (v ? CLOCAL : 0);
        tty_set_termios(real_tty, &k);
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int n_tty_ioctl_helper(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TCXONC: {
        int r = tty_check_change(tty);
        if (r)
            return r;
        switch (arg) {
        case TCOOFF:
            stop_tty(tty);
            return 0;
        case TCOON:
            start_tty(tty);
            return 0;
        case TCIOFF:
            // A control character of 0 means it is disabled, so nothing is sent and the call still
            // succeeds.
            if (tty->termios.c_cc[VSTOP])
                return tty_send_xchar(tty, (char)tty->termios.c_cc[VSTOP]);
            return 0;
        case TCION:
            if (tty->termios.c_cc[VSTART])
                return tty_send_xchar(tty, (char)tty->termios.c_cc[VSTART]);
            return 0;
        default:
            return -EINVAL;
        }
    }
    case TCFLSH:
        return tty_perform_flush(tty, arg);
    default:
        // Commands that are not about flow or flushing fall through to the settings, whose
        // -ENOIOCTLCMD reports an unknown one.
        return tty_mode_ioctl(tty, cmd, arg);
    }
}

} // extern "C"
