// n_tty, the default line discipline: the general terminal interface's
// input rules (signals, flow control, CR/NL mapping), canonical line
// editing with echo, non-canonical reads by MIN and TIME, and the output
// rules for writes and echoes.
//
// The read ring (4 KiB) is indexed by free-running counters masked to 12
// bits: read_tail is the next byte for the reader, canon_head the end of
// the last completed line, read_head the next byte to fill. A line's end
// is marked in the canonical bitmap; an end-of-file keystroke is stored
// as a NUL with the mark (a NUL can end a line no other way, since a
// control-character slot of 0 is disabled) and is not returned.
// Echoes go into the echo ring first and leave through the output rules
// as the driver has room.
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/signal_defs.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/ioctls.h>

#include "tty_internal.h"

// The ring size must stay a power of two: the free-running counters are reduced with N_TTY_MASK,
// and 4096 divides the counter range, so indexes stay continuous when a counter wraps.
#define N_TTY_BUF_SIZE 4096
#define N_TTY_MASK (N_TTY_BUF_SIZE - 1)

namespace {

// State of one terminal, allocated by n_tty_open and freed by n_tty_close. In counter order
// read_tail comes first, then canon_head, then read_head; bytes between canon_head and read_head
// are the line still being edited. In non-canonical mode canon_head simply follows read_head.
struct n_tty_data {
    size_t read_head;
    size_t canon_head;
    size_t read_tail;
    size_t echo_head;
    size_t echo_tail;
    // Output column as the output rules track it; it decides how far a tab reaches and whether
    // ONOCR drops a carriage return.
    unsigned int column;
    // Set by the newline and carriage return cases of do_output_char; line_columns starts counting
    // from it.
    unsigned int canon_column;
    // The previous character was VLNEXT, so the next one is stored without being interpreted.
    bool lnext;
    // An ECHOPRT erase has echoed its opening backslash and still owes the closing slash, which
    // finish_erasing supplies.
    bool erasing;
    // Copy of ICANON from the last n_tty_set_termios, kept apart from termios so that a change of
    // mode can be noticed there.
    bool icanon;
    bool no_room; // input was refused: restart the flip worker after a read
    // Overruns since the last warning; overrun_time is the jiffies value of that warning, 0 before
    // the first.
    size_t num_overrun;
    unsigned long overrun_time;
    // Held for a whole read, sleeps included, so that two readers cannot interleave their bytes.
    mutex atomic_read_lock;
    // Serializes draining the echo ring with OPOST writes, since both advance column.
    mutex output_lock;
    u8 read_buf[N_TTY_BUF_SIZE];
    u8 echo_buf[N_TTY_BUF_SIZE];
    // The canonical bitmap, one bit for each slot of read_buf.
    unsigned long read_flags[N_TTY_BUF_SIZE / (8 * sizeof(unsigned long))];
};

constexpr unsigned BPL = 8 * sizeof(unsigned long);

n_tty_data *ldata_of(tty_struct *tty) { return (n_tty_data *)tty->disc_data; }

// Bytes from 128 up do not count as control characters, so UTF-8 text passes as printing
// characters.
bool iscntrl_c(u8 c) { return c < 32 || c == 127; }
bool isblank_c(u8 c) { return c == ' ' || c == '\t'; }

// The termios tests, as the rules name them.
#define I_(f) (tty->termios.c_iflag & (f))
// These macros read a variable named tty, so a function that uses them must have one in scope.
#define O_(f) (tty->termios.c_oflag & (f))
#define L_(f) (tty->termios.c_lflag & (f))
#define CC(s) (tty->termios.c_cc[s])
// A slot that holds 0 is disabled.
#define IS_CC(c, s) (CC(s) != 0 && (c) == CC(s))

// The index is a free-running counter: 4100 masks to slot 4, which is bit 4 of the first word.
void set_mark(n_tty_data *l, size_t i) { l->read_flags[(i & N_TTY_MASK) / BPL] |= 1ul << ((i & N_TTY_MASK) % BPL); }
void clear_mark(n_tty_data *l, size_t i) { l->read_flags[(i & N_TTY_MASK) / BPL] &= ~(1ul << ((i & N_TTY_MASK) % BPL)); }
bool test_mark(n_tty_data *l, size_t i) { return (l->read_flags[(i & N_TTY_MASK) / BPL] >> ((i & N_TTY_MASK) % BPL)) & 1; }

// Unsigned subtraction keeps this right after the counters pass the ring's size or wrap: head 4100
// and tail 4090 give 10.
size_t read_cnt(n_tty_data *l) { return l->read_head - l->read_tail; }
u8 read_at(n_tty_data *l, size_t i) { return l->read_buf[i & N_TTY_MASK]; }

// Does not check for room; the callers must have done so. The mark is cleared because raw_copy
// consumes bytes without clearing marks, and a stale one would end a later line in the wrong
// place.
void put_tty_queue(n_tty_data *l, u8 c)
{
    clear_mark(l, l->read_head);
    l->read_buf[l->read_head & N_TTY_MASK] = c;
    l->read_head++;
}

// Empties both rings and cancels a pending quote or erase. The output columns are kept, since
// dropping queued bytes does not move the cursor.
void reset_buffer_flags(n_tty_data *l)
{
    l->read_head = l->canon_head = l->read_tail = 0;
    l->echo_head = l->echo_tail = 0;
    l->erasing = false;
    l->lnext = false;
    memset(l->read_flags, 0, sizeof l->read_flags);
}

// ---- output ----

// One character through the output rules; false when the driver has no
// room for what it turns into.
bool do_output_char(tty_struct *tty, u8 c)
{
    // Expansions check that all their bytes fit before writing any of them, so after a refusal for
    // lack of room the caller can offer the same character again. Callers hold output_lock,
    // because the columns change here.
    n_tty_data *l = ldata_of(tty);
    unsigned int room = tty_write_room(tty);
    if (!room)
        return false;
    // Without OPOST the byte goes out untouched and the column is not tracked.
    if (!O_(OPOST))
        return tty->ops->write(tty, &c, 1) == 1;
    switch (c) {
    case '\n':
        if (O_(ONLRET))
            l->column = 0;
        // The newline becomes two bytes, so a single free byte is not enough.
        if (O_(ONLCR)) {
            if (room < 2)
                return false;
            l->canon_column = l->column = 0;
            return tty->ops->write(tty, (const u8 *)"\r\n", 2) == 2;
        }
        // A newline without a carriage return moves down but keeps the column, so the new line
        // starts where the old one stopped.
        l->canon_column = l->column;
        break;
    case '\r':
        // A carriage return at column 0 is dropped, and true tells the caller that it has been
        // dealt with.
        if (O_(ONOCR) && l->column == 0)
            return true;
        // The character leaves as a newline, so the column goes back to 0 only if ONLRET says that
        // a newline also returns the carriage.
        if (O_(OCRNL)) {
            c = '\n';
            if (O_(ONLRET))
                l->canon_column = l->column = 0;
            break;
        }
        l->canon_column = l->column = 0;
        break;
    case '\t': {
        // Distance to the next multiple of 8: at column 10, 10 & 7 is 2, so 6 spaces lead to
        // column 16. At a multiple of 8 the tab is a full 8 wide, which is the length of the
        // string of spaces below.
        unsigned int spaces = 8 - (l->column & 7);
        if ((tty->termios.c_oflag & TABDLY) == XTABS) {
            if (room < spaces)
                return false;
            l->column += spaces;
            return tty->ops->write(tty, (const u8 *)"        ", spaces) == (ssize_t_k)spaces;
        }
        l->column += spaces;
        break;
    }
    case '\b':
        if (l->column > 0)
            l->column--;
        break;
    default:
        if (!iscntrl_c(c)) {
            if (O_(OLCUC) && c >= 'a' && c <= 'z')
                c = (u8)(c - 'a' + 'A');
            // UTF-8 continuation bytes (10xxxxxx) take no column of their own, so a multi-byte
            // character counts once, at its lead byte.
            if (!I_(IUTF8) || (c & 0xc0) != 0x80)
                l->column++;
        }
        break;
    }
    return tty->ops->write(tty, &c, 1) == 1;
}

// The longest run that needs no output rule, written at once; the count
// written (may be 0).
size_t process_output_block(tty_struct *tty, const u8 *buf, size_t nr)
{
    n_tty_data *l = ldata_of(tty);
    // The run is cut to the driver's room first, so the column advances only over bytes that are
    // about to be offered.
    unsigned int room = tty_write_room(tty);
    if (nr > room)
        nr = room;
    size_t i = 0;
    for (; i < nr; i++) {
        u8 c = buf[i];
        // Control characters and letters that OLCUC must convert end the run; the caller passes
        // the stopping byte to do_output_char.
        if (iscntrl_c(c) || (O_(OLCUC) && c >= 'a' && c <= 'z'))
            break;
        if (!I_(IUTF8) || (c & 0xc0) != 0x80)
            l->column++;
    }
    if (!i)
        return 0;
    ssize_t_k n = tty->ops->write(tty, buf, i);
    // A driver error counts as no progress here.
    return n < 0 ? 0 : (size_t)n;
}

// Only queues the byte. It meets the output rules in flush_echoes, where a newline may still
// become CR and LF.
void echo_raw(n_tty_data *l, u8 c)
{
    if (l->echo_head - l->echo_tail >= N_TTY_BUF_SIZE)
        return; // the echo ring is full: the echo is lost, not the input
    l->echo_buf[l->echo_head & N_TTY_MASK] = c;
    l->echo_head++;
}

// A character as echo shows it: control characters as ^X under ECHOCTL.
void echo_char(tty_struct *tty, u8 c)
{
    n_tty_data *l = ldata_of(tty);
    // Flipping bit 6 gives the letter: 3 becomes 'C', shown as ^C, and 127 becomes '?', shown as
    // ^?. Tab and newline are left alone so that they still move the cursor.
    if (L_(ECHOCTL) && iscntrl_c(c) && c != '\t' && c != '\n') {
        echo_raw(l, '^');
        echo_raw(l, (u8)(c ^ 0100));
    } else {
        echo_raw(l, c);
    }
}

// Closes an ECHOPRT sequence. Other echoes call this first so that they do not land between the
// backslash and the slash.
void finish_erasing(tty_struct *tty)
{
    n_tty_data *l = ldata_of(tty);
    if (l->erasing) {
        echo_raw(l, '/');
        l->erasing = false;
    }
}

void flush_echoes(tty_struct *tty)
{
    n_tty_data *l = ldata_of(tty);
    if (l->echo_head == l->echo_tail)
        return;
    mutex_lock(&l->output_lock);
    // Stops at the first character the driver cannot take. The tail moves only after a character
    // is out, so the next call, from a write, more input or the driver's wakeup, goes on with that
    // same character.
    while (l->echo_tail != l->echo_head) {
        if (!do_output_char(tty, l->echo_buf[l->echo_tail & N_TTY_MASK]))
            break;
        l->echo_tail++;
    }
    mutex_unlock(&l->output_lock);
    if (tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

// ---- input ----

void n_tty_flush_input(tty_struct *tty)
{
    // Unlike reset_buffer_flags this leaves the echo ring alone, so echoes queued before a signal
    // character are still shown.
    n_tty_data *l = ldata_of(tty);
    l->read_head = l->canon_head = l->read_tail = 0;
    l->lnext = l->erasing = false;
    memset(l->read_flags, 0, sizeof l->read_flags);
}

void isig(tty_struct *tty, int sig, u8 c)
{
    // The flush comes before the echo; the other way round, the driver flush could discard the
    // echo of the signal character itself.
    if (!L_(NOFLSH)) {
        n_tty_flush_input(tty);
        tty_driver_flush_buffer(tty);
    }
    if (L_(ECHO))
        echo_char(tty, c);
    tty_signal_pgrp(tty, sig);
}

// Ends a line with c: the mark goes on the slot c is about to fill, and canon_head then moves past
// it, which makes the line visible to readers. Callers pass 0 for an end of file.
void line_end(tty_struct *tty, u8 c)
{
    n_tty_data *l = ldata_of(tty);
    set_mark(l, l->read_head);
    l->read_buf[l->read_head & N_TTY_MASK] = c;
    l->read_head++;
    l->canon_head = l->read_head;
}

// Echoed columns of the line from its start to (not including) end.
unsigned int line_columns(tty_struct *tty, size_t end)
{
    // A tab moves to the next multiple of 8. From column 0, "a", tab, "b" gives 1, then (1 | 7) +
    // 1 = 8, then 9.
    n_tty_data *l = ldata_of(tty);
    unsigned int col = l->canon_column;
    for (size_t i = l->canon_head; i != end; i++) {
        u8 c = read_at(l, i);
        if (c == '\t')
            col = (col | 7) + 1;
        else if (iscntrl_c(c)) {
            if (L_(ECHOCTL))
                col += 2;
        } else if (!I_(IUTF8) || (c & 0xc0) != 0x80)
            col++;
    }
    return col;
}

enum { ERASE, WERASE, KILL };

// Edits only the bytes from canon_head to read_head, so a completed line can no longer be changed.
// Erasing means moving read_head back, plus whatever echo makes the screen agree.
void eraser(tty_struct *tty, u8 c)
{
    n_tty_data *l = ldata_of(tty);
    if (l->read_head == l->canon_head)
        return; // nothing on this line
    int kind = IS_CC(c, VERASE) ? ERASE : IS_CC(c, VWERASE) ? WERASE : KILL;
    if (kind == KILL) {
        // With no echo there is nothing on the screen to undo, so the line is dropped in one step.
        if (!L_(ECHO)) {
            l->read_head = l->canon_head;
            return;
        }
        // Wiping the line from the screen needs ECHOK, ECHOKE and ECHOE together. Otherwise the
        // kill character is echoed, followed by a newline under ECHOK, and the old text stays
        // visible.
        if (!L_(ECHOK) || !L_(ECHOKE) || !L_(ECHOE)) {
            l->read_head = l->canon_head;
            finish_erasing(tty);
            echo_char(tty, c);
            if (L_(ECHOK))
                echo_raw(l, '\n');
            return;
        }
    }
    bool seen_word = false;
    while (l->read_head != l->canon_head) {
        // With IUTF8 the loop below steps back from continuation bytes to the lead byte: for 0xc3
        // 0xa9, ch ends as 0xc3. The tests that follow thus see one character and echo one erasure
        // for it.
        size_t head = l->read_head - 1;
        u8 ch = read_at(l, head);
        // A multi-byte character goes as a whole.
        if (I_(IUTF8))
            while (head != l->canon_head && (ch & 0xc0) == 0x80) {
                head--;
                ch = read_at(l, head);
            }
        // Word erase takes trailing blanks, then the word, and stops before the blank in front of
        // it, which is kept: "ls foo  " becomes "ls ".
        if (kind == WERASE) {
            if (isblank_c(ch)) {
                if (seen_word)
                    break;
            } else
                seen_word = true;
        }
        size_t old_head = l->read_head;
        // Moving the head back does not overwrite anything, so the removed bytes can still be read
        // from the ring up to old_head for the ECHOPRT echo.
        l->read_head = head;
        if (L_(ECHO)) {
            // Printing-terminal style: removed characters are shown in the order they go. Erasing
            // twice from "abc" echoes "\cb", and finish_erasing adds the "/" later.
            if (L_(ECHOPRT)) {
                if (!l->erasing) {
                    echo_raw(l, '\\');
                    l->erasing = true;
                }
                for (size_t i = head; i != old_head; i++)
                    echo_char(tty, read_at(l, i));
            } else if (kind == ERASE && !L_(ECHOE)) {
                // Without ECHOE the screen is not corrected; the erase character itself is shown.
                echo_char(tty, CC(VERASE));
            } else if (ch == '\t') {
                // A tab left nothing visible, so backspaces alone undo it. If line_columns gives 2
                // for the text before it, the tab reached 8 and 6 backspaces are sent.
                unsigned int before = line_columns(tty, head);
                unsigned int after = (before | 7) + 1;
                for (unsigned int i = before; i < after; i++)
                    echo_raw(l, '\b');
            } else {
                // Columns the character took when echoed: two for a control character shown as ^X,
                // none for one echoed raw, otherwise one. Each is blanked by backspace, space,
                // backspace.
                int n = iscntrl_c(ch) ? (L_(ECHOCTL) ? 2 : 0) : 1;
                for (int i = 0; i < n; i++) {
                    echo_raw(l, '\b');
                    echo_raw(l, ' ');
                    echo_raw(l, '\b');
                }
            }
        }
        if (kind == ERASE)
            break;
    }
    // The line is empty, so no further erase can extend the ECHOPRT sequence.
    if (l->read_head == l->canon_head && L_(ECHO))
        finish_erasing(tty);
}

// Shows the unfinished line again on a fresh line, for when other output has garbled it; the read
// ring is not changed.
void reprint(tty_struct *tty, u8 c)
{
    n_tty_data *l = ldata_of(tty);
    finish_erasing(tty);
    echo_char(tty, c);
    echo_raw(l, '\n');
    for (size_t i = l->canon_head; i != l->read_head; i++)
        echo_char(tty, read_at(l, i));
}

// Takes a character the driver flagged as a break or an error. It may store three bytes, so the
// caller must have checked for that much room.
void receive_flagged(tty_struct *tty, u8 c, u8 flag)
{
    n_tty_data *l = ldata_of(tty);
    switch (flag) {
    case TTY_BREAK:
        if (I_(IGNBRK))
            return;
        if (I_(BRKINT)) {
            isig(tty, SIGINT, 0);
            return;
        }
        // Under PARMRK a break reads as 0xff 0 0, otherwise as a single 0. These NULs carry no
        // line mark, so canonical reads do not mistake them for an end of file.
        if (I_(PARMRK)) {
            put_tty_queue(l, 0xff);
            put_tty_queue(l, 0);
        }
        put_tty_queue(l, 0);
        break;
    case TTY_PARITY:
    case TTY_FRAME:
        if (I_(IGNPAR))
            return;
        // A bad 'A' reads as 0xff 0 'A' with PARMRK and as 0 without it. If INPCK is off, the
        // character is stored as though it were good.
        if (I_(INPCK) && I_(PARMRK)) {
            put_tty_queue(l, 0xff);
            put_tty_queue(l, 0);
            put_tty_queue(l, c);
        } else if (I_(INPCK))
            put_tty_queue(l, 0);
        else
            put_tty_queue(l, c);
        break;
    default:
        printk(KERN_WARNING "%s %s: unknown flag %d\n", tty->driver && tty->driver->driver_name ? tty->driver->driver_name : "",
               tty_name(tty), flag);
        break;
    }
    if (!l->icanon)
        l->canon_head = l->read_head;
}

// One character of input. room is what the ring can still take.
void receive_char(tty_struct *tty, u8 c, size_t room)
{
    n_tty_data *l = ldata_of(tty);
    // Stripping and case mapping come first, so the tests below compare control characters with
    // the converted byte.
    if (I_(ISTRIP))
        c &= 0x7f;
    if (I_(IUCLC) && L_(IEXTEN) && c >= 'A' && c <= 'Z')
        c = (u8)(c - 'A' + 'a');
    // A quoted character skips flow control, signals, CR/NL mapping and line editing. A quoted
    // interrupt character is plain data, and a quoted newline is stored without a mark, so it does
    // not end the line.
    if (l->lnext) {
        l->lnext = false;
        if (l->icanon && room <= 3)
            return;
        if (L_(ECHO)) {
            finish_erasing(tty);
            echo_char(tty, c);
        }
        // A real 0xff is doubled so that the reader can tell it from the 0xff 0 prefix that marks
        // an error.
        if (I_(PARMRK) && c == 0xff)
            put_tty_queue(l, c);
        put_tty_queue(l, c);
        if (!l->icanon)
            l->canon_head = l->read_head;
        return;
    }
    // The start and stop characters are consumed here. A character that restarts output only
    // through IXANY goes on to be processed as input.
    if (I_(IXON)) {
        if (IS_CC(c, VSTART)) {
            start_tty(tty);
            return;
        }
        if (IS_CC(c, VSTOP)) {
            stop_tty(tty);
            return;
        }
        if (tty->stopped && I_(IXANY))
            start_tty(tty);
    }
    if (L_(ISIG)) {
        // The first match wins if two slots hold the same character.
        int sig = IS_CC(c, VINTR) ? SIGINT : IS_CC(c, VQUIT) ? SIGQUIT : IS_CC(c, VSUSP) ? SIGTSTP : 0;
        if (sig) {
            // Output that was stopped resumes, so the echo of the signal character and what the
            // program prints next are not held back.
            if (I_(IXON))
                start_tty(tty);
            isig(tty, sig, c);
            return;
        }
    }
    // The mapping comes before the canonical tests, so with ICRNL a carriage return ends the line
    // through the newline case below.
    if (c == '\r') {
        if (I_(IGNCR))
            return;
        if (I_(ICRNL))
            c = '\n';
    } else if (c == '\n' && I_(INLCR))
        c = '\r';
    if (l->icanon) {
        if (IS_CC(c, VERASE) || IS_CC(c, VKILL) || (IS_CC(c, VWERASE) && L_(IEXTEN))) {
            eraser(tty, c);
            return;
        }
        if (IS_CC(c, VLNEXT) && L_(IEXTEN)) {
            l->lnext = true;
            if (L_(ECHO)) {
                finish_erasing(tty);
                // The backspace leaves the cursor on the caret, so the echo of the quoted
                // character overwrites it.
                if (L_(ECHOCTL)) {
                    echo_raw(l, '^');
                    echo_raw(l, '\b');
                }
            }
            return;
        }
        if (IS_CC(c, VREPRINT) && L_(ECHO) && L_(IEXTEN)) {
            reprint(tty, c);
            return;
        }
        if (c == '\n') {
            // ECHONL shows the newline even when ECHO is off.
            if (L_(ECHO) || L_(ECHONL)) {
                finish_erasing(tty);
                echo_raw(l, '\n');
            }
            line_end(tty, c);
            return;
        }
        // The character is not echoed. On an empty line the reader gets 0 bytes, which means end
        // of file; after "ab" it gets those two bytes at once, with no newline.
        if (IS_CC(c, VEOF)) {
            finish_erasing(tty);
            line_end(tty, 0);
            return;
        }
        // Unlike the end-of-file character, these line ends are stored as themselves and handed to
        // the reader.
        if (IS_CC(c, VEOL) || (IS_CC(c, VEOL2) && L_(IEXTEN))) {
            if (L_(ECHO)) {
                finish_erasing(tty);
                echo_char(tty, c);
            }
            line_end(tty, c);
            return;
        }
        // The last bytes of the ring are kept for a line's end, so that
        // a full ring can still be read.
        if (room <= 3)
            return;
        if (L_(ECHO)) {
            finish_erasing(tty);
            echo_char(tty, c);
        }
        if (I_(PARMRK) && c == 0xff)
            put_tty_queue(l, c);
        put_tty_queue(l, c);
        return;
    }
    if (L_(ECHO)) {
        finish_erasing(tty);
        if (c == '\n')
            echo_raw(l, '\n');
        else
            echo_char(tty, c);
    }
    if (I_(PARMRK) && c == 0xff)
        put_tty_queue(l, c);
    put_tty_queue(l, c);
    // Without canonical mode a byte can be read at once, so no unfinished part is left behind
    // canon_head.
    l->canon_head = l->read_head;
}

bool input_available(tty_struct *tty, bool poll)
{
    n_tty_data *l = ldata_of(tty);
    // In canonical mode a partial line does not count, however long it is.
    if (l->icanon && !L_(EXTPROC))
        return l->canon_head != l->read_tail;
    // Poll waits for the full VMIN only when no timer is set: VMIN 5 with VTIME 0 needs 5 bytes,
    // with VTIME 1 a single byte. Other callers ask only whether something is there.
    size_t amt = poll && CC(VTIME) == 0 && CC(VMIN) ? CC(VMIN) : 1;
    return read_cnt(l) >= amt;
}

// No input rule, no echo and no canonical mode: the characters go to the
// ring as they are.
bool real_raw(tty_struct *tty)
{
    // The output flags are not tested, as they do not affect what is stored.
    return !L_(ICANON | ISIG | ECHO | ECHONL | IEXTEN) &&
           !I_(ISTRIP | IUCLC | IXON | IXOFF | INLCR | IGNCR | ICRNL | PARMRK | INPCK | IGNBRK | BRKINT | IGNPAR);
}

// The raw fast path: normal characters copied in runs; the count taken.
size_t receive_raw_run(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    n_tty_data *l = ldata_of(tty);
    size_t room = N_TTY_BUF_SIZE - read_cnt(l);
    size_t n = 0;
    // Stops at the first flagged character and leaves it to the caller's slower loop. Since fp[n]
    // was tested here, the run below is at least one byte long and the loop advances.
    while (n < count && n < room && (!fp || fp[n] == TTY_NORMAL)) {
        size_t head = l->read_head & N_TTY_MASK;
        // memcpy cannot wrap, so a copy that crosses the end takes two passes: with head at slot
        // 4090, 10 bytes go as 6 and then 4.
        size_t run = N_TTY_BUF_SIZE - head; // to the ring's end
        size_t want = count - n < room - n ? count - n : room - n;
        if (run > want)
            run = want;
        if (fp) {
            size_t k = 0;
            while (k < run && fp[n + k] == TTY_NORMAL)
                k++;
            run = k;
        }
        memcpy(l->read_buf + head, cp + n, run);
        for (size_t i = 0; i < run; i++)
            clear_mark(l, l->read_head + i);
        l->read_head += run;
        n += run;
    }
    l->canon_head = l->read_head;
    return n;
}

size_t receive_common(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count, bool flow)
{
    n_tty_data *l = ldata_of(tty);
    // Held shared for the whole batch, so n_tty_flush_buffer, which takes it exclusively, cannot
    // reset the ring halfway through.
    down_read(&tty->termios_rwsem);
    size_t taken = 0;
    if (!l->icanon && real_raw(tty)) {
        taken = receive_raw_run(tty, cp, fp, count);
        if (taken < count && N_TTY_BUF_SIZE - read_cnt(l) == 0) {
            if (flow)
                l->no_room = true;
            else
                taken = count; // without flow control the rest is lost
        }
    }
    size_t overruns = 0;
    while (taken < count) {
        // Measured again for every character, since one may store several bytes, erase some or
        // flush the ring, and a reader may be draining it meanwhile.
        size_t room = N_TTY_BUF_SIZE - read_cnt(l);
        // Without canonical mode a full ring stops the input: with flow
        // control the rest waits in the flip buffer, else it is lost.
        // Canonical mode keeps a reserve for line ends and drops the
        // other characters of an overlong line instead.
        if (!l->icanon && room < 3) {
            if (flow) {
                l->no_room = true;
                break;
            }
            taken = count;
            break;
        }
        // A canonical ring near full with a completed line in it waits
        // for the reader too; only a line longer than the ring loses
        // characters.
        if (l->icanon && flow && room <= 3 && l->canon_head != l->read_tail) {
            l->no_room = true;
            break;
        }
        u8 flag = fp ? fp[taken] : TTY_NORMAL;
        u8 c = cp[taken];
        // The overrun is only counted; the byte that came with it is handled as normal input.
        if (flag == TTY_OVERRUN) {
            overruns++;
            flag = TTY_NORMAL;
        }
        if (flag == TTY_NORMAL)
            receive_char(tty, c, room);
        else if (!l->icanon || room > 3)
            receive_flagged(tty, c, flag);
        taken++;
    }
    up_read(&tty->termios_rwsem);
    if (overruns) {
        l->num_overrun += overruns;
        // At most about one warning a second. Overruns in between add up in num_overrun and are
        // reported by the next warning.
        if (time_after(jiffies, l->overrun_time + HZ) || !l->overrun_time) {
            printk(KERN_WARNING "%s %s: %d input overrun(s)\n",
                   tty->driver && tty->driver->driver_name ? tty->driver->driver_name : "", tty_name(tty),
                   (int)l->num_overrun);
            l->overrun_time = jiffies;
            l->num_overrun = 0;
        }
    }
    // Echoes go out once for the batch, after the termios lock is dropped.
    flush_echoes(tty);
    if (input_available(tty, false))
        wake_up_interruptible_all(&tty->read_wait);
    return taken;
}

// ---- the discipline's slots ----

void n_tty_receive_buf(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    // No count goes back to the caller, so input that does not fit is dropped rather than held.
    receive_common(tty, cp, fp, count, false);
}

size_t n_tty_receive_buf2(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    // A count below the one given means the rest was not taken. no_room is then set, and a later
    // read restarts the flip worker.
    return receive_common(tty, cp, fp, count, true);
}

void n_tty_flush_buffer(tty_struct *tty)
{
    // Exclusive, because input and reads work on the ring under the shared lock.
    down_write(&tty->termios_rwsem);
    n_tty_data *l = ldata_of(tty);
    reset_buffer_flags(l);
    l->no_room = false;
    up_write(&tty->termios_rwsem);
    // The other end of a pty may be asleep waiting for the space just freed.
    if (tty->link) {
        wake_up_interruptible_all(&tty->link->write_wait);
        tty_packet_status(tty, 0, TIOCPKT_FLUSHREAD);
    }
}

void n_tty_set_termios(tty_struct *tty, const ktermios *old)
{
    n_tty_data *l = ldata_of(tty);
    bool icanon = L_(ICANON) != 0;
    // A null old comes from n_tty_open and forces the mode to be set up. Otherwise the ring is
    // adjusted only when canonical mode really changes, so other settings can change in the middle
    // of a line.
    if (!old || icanon != l->icanon) {
        if (!icanon) {
            // Everything queued is readable now.
            l->canon_head = l->read_head;
        } else if (l->read_head != l->canon_head) {
            // What was typed without canonical mode is a line of its own.
            set_mark(l, l->read_head - 1);
            l->canon_head = l->read_head;
        }
        l->erasing = false;
        l->lnext = false;
    }
    l->icanon = icanon;
        // With IXON off the start character is no longer recognized, so output stopped by it would
        // have no key to resume it.
        if (old && (old->c_iflag & IXON) && !I_(IXON) && tty->stopped)
        start_tty(tty);
    // Sleepers must look again: a reader reloads icanon on each pass, and a writer tests stopped
    // again.
    wake_up_interruptible_all(&tty->write_wait);
    wake_up_interruptible_all(&tty->read_wait);
}

// On failure nothing is attached to the terminal. disc_data must be set before n_tty_set_termios
// runs, since that reads it.
int n_tty_open(tty_struct *tty)
{
    n_tty_data *l = (n_tty_data *)kzalloc(sizeof *l, GFP_KERNEL);
    if (!l)
        return -ENOMEM;
    mutex_init(&l->atomic_read_lock);
    mutex_init(&l->output_lock);
    tty->disc_data = l;
    reset_buffer_flags(l);
    tty->closing = 0;
    __atomic_fetch_and(&tty->flags, ~(1ul << TTY_LDISC_HALTED), __ATOMIC_RELAXED);
    n_tty_set_termios(tty, nullptr);
    return 0;
}

void n_tty_close(tty_struct *tty)
{
    kfree(tty->disc_data);
    tty->disc_data = nullptr;
}

// True once the other end has closed, the terminal was hung up or it is in error; reads and writes
// then end with -EIO, unless they have bytes to return.
bool hung_or_closed(tty_struct *tty)
{
    return (tty->flags & ((1ul << TTY_OTHER_CLOSED) | (1ul << TTY_HUPPED) | (1ul << TTY_IO_ERROR))) != 0;
}

// A completed line to buf; returns the bytes given (0 for an end of file).
size_t canon_copy(tty_struct *tty, u8 *buf, size_t nr)
{
    n_tty_data *l = ldata_of(tty);
    size_t tail = l->read_tail;
    size_t end = tail;
    while (end != l->canon_head && !test_mark(l, end))
        end++;
    if (end == l->canon_head)
        return 0; // no completed line (cannot happen with canon_head ahead)
    bool eof = read_at(l, end) == 0;
    // The stored NUL of an end of file is left out of the size, so a lone one gives 0.
    size_t size = end - tail + (eof ? 0 : 1);
    size_t n = size < nr ? size : nr;
    for (size_t i = 0; i < n; i++)
        buf[i] = read_at(l, tail + i);
    // The end marker is consumed together with the last byte. With "ab" and an end of file, a
    // 2-byte read takes both, so the next read does not report a false end of file. When "ab\n"
    // meets a 2-byte buffer, the newline keeps its mark for the next read.
    if (n == size) {
        clear_mark(l, end);
        l->read_tail = end + 1;
    } else {
        l->read_tail = tail + n;
    }
    return n;
}

// Ignores line marks and leaves them set; they are cleared when the slot is filled again.
size_t raw_copy(tty_struct *tty, u8 *buf, size_t nr)
{
    n_tty_data *l = ldata_of(tty);
    size_t n = read_cnt(l);
    if (n > nr)
        n = nr;
    for (size_t i = 0; i < n; i++)
        buf[i] = read_at(l, l->read_tail + i);
    l->read_tail += n;
    return n;
}

bool is_pty_master(tty_struct *tty)
{
    return tty->driver && tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

// A packet-mode master's pending status, taken (0 when none).
u8 take_packet_status(tty_struct *tty)
{
    if (!tty->packet || !tty->link)
        return 0;
    tty_struct *slave = tty->link;
    unsigned long irq;
    // Read and cleared under one lock, so a status bit set in between is not lost.
    spin_lock_irqsave(&slave->ctrl_lock, irq);
    u8 cs = slave->pktstatus;
    slave->pktstatus = 0;
    spin_unlock_irqrestore(&slave->ctrl_lock, irq);
    return cs;
}

bool packet_status_pending(tty_struct *tty)
{
    // Only looks, so that poll does not consume the status the next read must return.
    return tty->packet && tty->link && __atomic_load_n(&tty->link->pktstatus, __ATOMIC_RELAXED);
}

ssize_t_k n_tty_read(tty_struct *tty, file *f, u8 *buf, size_t nr)
{
    n_tty_data *l = ldata_of(tty);
    if (!nr)
        return 0;
    if (!is_pty_master(tty)) {
        // Job control: a background reader is stopped or refused here. A pty master is exempt.
        int r = __tty_check_change(tty, SIGTTIN);
        if (r)
            return r;
    }
    bool nonblock = f && (f->f_flags & O_NONBLOCK);
    // A non-blocking read does not wait for another reader to finish either.
    if (nonblock) {
        if (!mutex_trylock(&l->atomic_read_lock))
            return -EAGAIN;
    } else if (mutex_lock_interruptible(&l->atomic_read_lock))
        return -ERESTARTSYS;

    // A packet-mode master's data comes after a TIOCPKT_DATA byte; a
    // pending status is read alone instead.
    bool packet = tty->packet;
    // Offset of the data in buf, leaving the first byte free for TIOCPKT_DATA.
    size_t lead = packet ? 1 : 0;
    down_read(&tty->termios_rwsem);
    size_t minimum = 1, time_ticks = 0;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    bool icanon = l->icanon;
    if (!icanon) {
        minimum = CC(VMIN);
        // VTIME counts tenths of a second: 5 with HZ at 100 makes 50 ticks.
        time_ticks = (size_t)CC(VTIME) * HZ / 10;
        // A read cannot wait for more than its buffer holds: VMIN 20 with room for 10 becomes 10.
        if (minimum > nr - lead && nr > lead)
            minimum = nr - lead;
        if (time_ticks)
            timeout = minimum ? MAX_SCHEDULE_TIMEOUT : (long)time_ticks;
    }
    up_read(&tty->termios_rwsem);

    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    // Queued before the first test for input, so a wakeup between a test and the sleep is not
    // missed.
    add_wait_queue(&tty->read_wait, &wait);
    size_t copied = 0;
    ssize_t_k ret = 0;
    bool lone_data = false;
    for (;;) {
        if (packet) {
            u8 cs = take_packet_status(tty);
            if (cs) {
                buf[0] = cs;
                copied = 1;
                lead = 0;
                break;
            }
            if (nr == 1 && input_available(tty, false)) {
                lone_data = true; // room for the data byte alone
                break;
            }
        }
        // A one-byte read of a packet-mode master waits for a status or
        // for data (its byte alone) and copies nothing itself.
        bool room = nr > lead;
        // Taken anew on each pass and released before sleeping, so that a flush needing it
        // exclusively can get in.
        down_read(&tty->termios_rwsem);
        icanon = l->icanon;
        if (!room) {
        } else if (icanon) {
            if (l->canon_head != l->read_tail) {
                // For an end of file this is 0, and with ret still 0 the read returns 0.
                copied = canon_copy(tty, buf + lead, nr - lead);
                up_read(&tty->termios_rwsem);
                break;
            }
        } else {
            size_t n = raw_copy(tty, buf + lead + copied, nr - lead - copied);
            if (n && time_ticks && minimum)
                timeout = (long)time_ticks; // the timer runs between bytes
            copied += n;
        }
        up_read(&tty->termios_rwsem);
        // Input that was refused is asked for again once the ring is less than half full. This has
        // to happen before sleeping, or a reader waiting for VMIN could wait for bytes that are
        // still held back.
        if (l->no_room && read_cnt(l) < N_TTY_BUF_SIZE / 2) {
            l->no_room = false;
            if (tty->port)
                tty_buffer_restart_work(tty->port);
        }
        if (!icanon && room) {
            // Ends when the buffer is full, or at once when VMIN and VTIME are both 0, even with
            // nothing copied.
            if (copied == nr - lead || (!minimum && !time_ticks))
                break;
            if (minimum ? copied >= minimum : copied > 0)
                break;
        }
        // Queued input is still delivered after a hangup; -EIO comes only when none is left.
        if (hung_or_closed(tty) && !input_available(tty, false)) {
            if (!copied)
                ret = -EIO;
            break;
        }
        if (nonblock) {
            if (!copied)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!copied)
                ret = -ERESTARTSYS;
            break;
        }
        timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
        // The timer ran out: the read returns what it has, possibly 0.
        if (!timeout)
            break;
    }
    remove_wait_queue(&tty->read_wait, &wait);
    // Repeated because a canonical read leaves the loop before it reaches the same test there.
    if (l->no_room && read_cnt(l) < N_TTY_BUF_SIZE / 2) {
        l->no_room = false;
        if (tty->port)
            tty_buffer_restart_work(tty->port);
    }
    mutex_unlock(&l->atomic_read_lock);
    // Only data gets the prefix. A status byte has set lead to 0, and an end of file copies
    // nothing, so both pass unchanged. With lone_data the prefix is the whole result, 1 byte.
    if ((copied || lone_data) && lead) {
        buf[0] = TIOCPKT_DATA;
        copied += lead;
    }
    return copied ? (ssize_t_k)copied : ret;
}

ssize_t_k n_tty_write(tty_struct *tty, file *f, const u8 *buf, size_t nr)
{
    n_tty_data *l = ldata_of(tty);
    // Background output is restricted only when TOSTOP asks for it.
    if (L_(TOSTOP) && !is_pty_master(tty)) {
        int r = __tty_check_change(tty, SIGTTOU);
        if (r)
            return r;
    }
    down_read(&tty->termios_rwsem);
    // Pending echoes go first so that they appear ahead of this output. It must be called before
    // output_lock is taken, as flush_echoes takes that lock itself.
    flush_echoes(tty);
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(&tty->write_wait, &wait);
    size_t done = 0;
    ssize_t_k ret = 0;
    for (;;) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (hung_or_closed(tty)) {
            ret = -EIO;
            break;
        }
        if (!tty->stopped) {
            if (O_(OPOST)) {
                mutex_lock(&l->output_lock);
                while (done < nr) {
                    // Plain runs and single ruled characters alternate: "hi\n" under ONLCR goes
                    // out as "hi" in one write, then CR and LF in another.
                    size_t n = process_output_block(tty, buf + done, nr - done);
                    done += n;
                    if (done == nr)
                        break;
                    // No room for this character. done still points at it, so it is tried again
                    // after the wait.
                    if (!do_output_char(tty, buf[done]))
                        break;
                    done++;
                }
                mutex_unlock(&l->output_lock);
                if (tty->ops->flush_chars)
                    tty->ops->flush_chars(tty);
            } else {
                while (done < nr) {
                    ssize_t_k n = tty->ops->write(tty, buf + done, nr - done);
                    if (n < 0) {
                        ret = n;
                        break;
                    }
                    if (!n)
                        break;
                    done += (size_t)n;
                }
                if (ret < 0)
                    break;
            }
        }
        if (done == nr)
            break;
        if (f && (f->f_flags & O_NONBLOCK)) {
            ret = -EAGAIN;
            break;
        }
        // Released while asleep, so that a flush needing it exclusively is not blocked by a writer
        // that waits for room.
        up_read(&tty->termios_rwsem);
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
        down_read(&tty->termios_rwsem);
    }
    remove_wait_queue(&tty->write_wait, &wait);
    up_read(&tty->termios_rwsem);
    // Bytes already written take precedence over an error or a signal, so the caller knows where
    // to go on.
    return done ? (ssize_t_k)done : ret;
}

unsigned int n_tty_poll(tty_struct *tty, file *f, poll_table_struct *wait)
{
    // Both queues are registered before the state is tested, so a change after the tests still
    // wakes the poller.
    poll_wait(f, &tty->read_wait, wait);
    poll_wait(f, &tty->write_wait, wait);
    unsigned int mask = 0;
    if (input_available(tty, true))
        mask |= POLLIN | POLLRDNORM;
    if (packet_status_pending(tty))
        mask |= POLLPRI | POLLIN | POLLRDNORM;
    if (hung_or_closed(tty))
        mask |= POLLHUP;
    if (tty->ops->write && !tty->stopped && tty_write_room(tty) > 0)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

int n_tty_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    n_tty_data *l = ldata_of(tty);
    if (cmd == 0x541B) { // FIONREAD, TIOCINQ
        down_read(&tty->termios_rwsem);
        int n;
        if (l->icanon) {
            n = 0;
            // Counts completed lines only and skips end-of-file marks, since a read does not
            // return them: "ab\n" followed by an end of file gives 3.
            for (size_t i = l->read_tail; i != l->canon_head; i++)
                if (!(test_mark(l, i) && read_at(l, i) == 0))
                    n++;
        } else
            n = (int)read_cnt(l);
        up_read(&tty->termios_rwsem);
        return put_user(n, (int *)arg) ? -EFAULT : 0;
    }
    return n_tty_ioctl_helper(tty, cmd, arg);
}

// Goes on with echoes that flush_echoes left in the ring when the driver was full.
void n_tty_write_wakeup(tty_struct *tty) { flush_echoes(tty); }

} // namespace

extern "C" {

// The slots through which the terminal core drives this discipline; the functions themselves are
// local to this file.
tty_ldisc_ops_record n_tty_ops = {
    .name = "n_tty",
    .num = N_TTY,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .receive_buf2 = n_tty_receive_buf2,
};

void n_tty_init(void)
{
    tty_register_ldisc(&n_tty_ops);
    tty_register_ldisc(&n_null_ops);
}

} // extern "C"
