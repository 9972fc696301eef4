// The kernel log: one store of records (a ring of descriptors beside a ring
// of text), the consoles that print them in order, and the line formats
// of its readers.
//
// Writers reserve and fill a record under a short spinlock taken with
// interrupts masked, so that any context may log; the text is formatted
// before the lock is taken. When the rings are full the oldest records are
// overwritten; a reader that falls behind skips to the oldest one left.
#define pr_fmt(fmt) "printk: " fmt
#include <kavro/cmdline.h>
#include <kavro/compiler.h>
#include <kavro/list.h>
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

extern "C" {
// Carries a message from formatting to output. vprintk_emit formats the text, strips its level
// marks, stores it through store_record and calls console_flush, which prints in the writer's own
// context if the console lock is free. Sequence numbers tie the parts together: consoles and dump
// iterators keep the number they want next, and printk_read_record turns it into a copy made under
// logbuf_lock. logbuf_lock is taken while console_lock is held, so the opposite nesting must not
// be introduced. setup_log_buf can swap in larger rings without renumbering the records.
int console_printk[4] = {7, 4, 1, 7};
bool printk_time = true;
bool ignore_loglevel;
int console_msg_format_syslog;
int printk_devkmsg = DEVKMSG_RATELIMIT;
unsigned long new_log_buf_len;
console *console_drivers;
bool keep_bootcon;
bool console_suspend_enabled = true;
// Ten messages per 500 ticks, which is five seconds at 100 ticks per second.
ratelimit_state printk_ratelimit_state = RATELIMIT_STATE_INIT(5 * 100, 10);
}
// Boot memory (the allocators), for a larger store.
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                             int nid);

namespace {

// The default store lives in the image; "log_buf_len" may replace it with
// a larger one from boot memory. The descriptor ring has one descriptor
// (text position and record information) per 32 bytes of text.
char default_text[LOG_BUF_LEN_DEFAULT] __attribute__((aligned(8)));
u64 default_begins[LOG_DESC_COUNT];
log_record_info default_infos[LOG_DESC_COUNT];

char *log_text = default_text;
// Indexed by sequence number modulo desc_count, like desc_infos; the two entries of a slot belong
// to the same record.
u64 *desc_begins = default_begins; // logical position of each record's text
log_record_info *desc_infos = default_infos;
u32 text_size = LOG_BUF_LEN_DEFAULT;
u32 desc_count = LOG_DESC_COUNT;
// Both only grow, apart from the test reset. Equal values mean an empty store, and the slot of a
// record is its number modulo desc_count.
u64 head_seq, tail_seq; // [tail_seq, head_seq) are stored
// Logical positions keep growing and are reduced modulo text_size only to address the text, so the
// distance between two of them shows whether the ring has lapped.
u64 head_lpos;          // logical end of the newest text
DEFINE_SPINLOCK(logbuf_lock);
// Serializes console output and guards the static buffers and line state used for it. Writers only
// try it, so logging from within a console's write routine does not wait for itself.
DEFINE_SPINLOCK(console_lock);

unsigned long now_ticks() { return jiffies; }

// Frees the oldest record.
void drop_tail()
{
    // Moving the tail is enough: the text and descriptor stay in place until a new record takes
    // their room.
    tail_seq++;
}

// Reserves `len` bytes of text (not crossing the end of the ring) and a
// descriptor; returns the descriptor's index. Called with logbuf_lock held.
u32 reserve(u32 len, u64 *begin_out)
{
    // Example with a text_size of 64, head_lpos 56 and len 16: 56 + 16 passes the end, so begin
    // moves to 64 and end becomes 80. The 8 skipped bytes stay unused in this lap. The caller must
    // keep len within text_size.
    u64 begin = head_lpos;
    if ((begin % text_size) + len > text_size)
        begin += text_size - (begin % text_size); // wrap: the text stays contiguous
    u64 end = begin + len;
    // Evict records whose text the new one overlaps, and the record whose
    // descriptor slot it takes.
    while (tail_seq < head_seq) {
        // The ring holds the last text_size logical bytes before end. With end 80 and 64 bytes of
        // ring, a record that begins at 15 is evicted and one that begins at 16 stays.
        bool text_overlap = end - desc_begins[tail_seq % desc_count] > text_size;
        bool slot_taken = head_seq - tail_seq >= desc_count;
        if (!text_overlap && !slot_taken)
            break;
        drop_tail();
    }
    head_lpos = end;
    *begin_out = begin;
    return (u32)(head_seq % desc_count);
}

u64 store_record(int facility, int level, u8 flags, const dev_printk_info *dev_info, const char *text,
                 u16 len)
{
    unsigned long irq;
    spin_lock_irqsave(&logbuf_lock, irq);
    u64 begin;
    u32 slot = reserve(len, &begin);
    memcpy(log_text + (begin % text_size), text, len);
    desc_begins[slot] = begin;
    log_record_info &info = desc_infos[slot];
    // Slots are reused, so the whole entry is cleared; otherwise a record without device
    // information would show that of an older one.
    memset(&info, 0, sizeof(info));
    info.seq = head_seq;
    info.ts_nsec = local_clock();
    info.text_len = len;
    info.facility = (u8)facility;
    info.flags = flags & 0x1f;
    info.level = (u8)(level & 7);
    if (dev_info)
        info.dev_info = *dev_info;
    // Advanced only after text and descriptor are filled, because console code compares head_seq
    // without taking logbuf_lock.
    u64 seq = head_seq++;
    spin_unlock_irqrestore(&logbuf_lock, irq);
    return seq;
}

// Formats a plain (console) line into buf.
size_t format_console_line(const log_record_info &info, const char *text, bool prefix, char *buf,
                           size_t size)
{
    size_t n = 0;
    if (prefix)
        n = syslog_format_prefix(&info, console_msg_format_syslog != 0, printk_time, buf, size);
    size_t len = info.text_len;
    // Keeps two bytes free: one for the terminator and one for the newline that
    // console_emit_pending may put in its place.
    if (n + len + 2 > size)
        len = size - n - 2;
    memcpy(buf + n, text, len);
    n += len;
    buf[n] = 0;
    return n;
}

// Whether the consoles' output ended without a newline.
bool console_line_open;
// The newest record's level and whether its line is still open.
int last_level;
bool last_line_open;

void call_console(console *con, const char *s, size_t len)
{
    if (con->write && len)
        con->write(con, s, (unsigned)len);
}

bool console_wants(const console *con) { return (con->flags & CON_ENABLED) && con->write; }

// Prints the pending records of one console. Called with console_lock.
void console_emit_pending(console *con)
{
    // Static to keep two line-sized buffers off the stack of whatever context is logging;
    // console_lock makes sharing them possible.
    static char text[LOG_LINE_MAX + 32];
    static char line[LOG_LINE_MAX + 64];
    // head_seq is read again on each pass, so records stored while this console is printing are
    // printed too.
    while (con->seq < head_seq) {
        log_record_info info;
        u64 found;
        if (!printk_read_record(con->seq, &found, &info, text, sizeof(text)))
            break;
        // The reader moved ahead because older records were overwritten. A console waiting for 10
        // when 15 is the oldest left prints a count of 5 and goes on at 15.
        if (found != con->seq) {
            size_t n = (size_t)KAVRO_PRINTFN(snprintf)(line, sizeof(line), "** %lu printk messages dropped **\n",
                                                       (unsigned long)(found - con->seq));
            call_console(con, line, n);
            con->seq = found;
        }
        // Counted as consumed before the level test, so a record too unimportant for the console
        // is passed over and not met again.
        con->seq++;
        if (!ignore_loglevel && info.level >= console_loglevel)
            continue;
        // A continuation joins the line only if one is still open. Otherwise it is printed like a
        // new record, with its prefix; and a new record that meets an open line ends that line
        // first.
        bool cont = (info.flags & LOG_CONT) && console_line_open;
        if (console_line_open && !cont)
            call_console(con, "\n", 1);
        size_t n = format_console_line(info, text, !cont, line, sizeof(line));
        if (info.flags & LOG_NEWLINE)
            line[n++] = '\n';
        call_console(con, line, n);
        console_line_open = !(info.flags & LOG_NEWLINE);
    }
}

// The "console=" choices.
struct preferred_console {
    char name[16];
    int index;
    // The pointer is kept, not the text, so the string must outlive the table.
    char *options;
};
preferred_console preferred[8];
int preferred_count;

// Looks through the table in the order the choices were added and hands back the options of the
// first match. On no match, *options is left alone.
bool matches_preferred(const console *con, char **options)
{
    for (int i = 0; i < preferred_count; i++) {
        if (!strcmp(preferred[i].name, con->name) &&
            (con->index < 0 || preferred[i].index == con->index)) {
            *options = preferred[i].options;
            return true;
        }
    }
    return false;
}

bool has_real_console()
{
    for (console *c = console_drivers; c; c = c->next)
        if (!(c->flags & CON_BOOT))
            return true;
    return false;
}

// Goes through printk like any other message, so it is stored in the log and reaches the consoles
// linked at that moment.
void announce(const console *con, bool enabled)
{
    printk(KERN_INFO pr_fmt("%sconsole [%s%d] %s\n"), (con->flags & CON_BOOT) ? "boot" : "", con->name,
           con->index, enabled ? "enabled" : "disabled");
}

void unlink_console(console *con)
{
    // Walks the links themselves, not the consoles, so that removing the first entry needs no
    // special case.
    for (console **p = &console_drivers; *p; p = &(*p)->next) {
        if (*p == con) {
            *p = con->next;
            con->next = nullptr;
            return;
        }
    }
}

// Splits "name<digits>" into the console name and index, as "console="
// gives them.
void split_name_index(const char *in, char *name, size_t size, int *index)
{
    size_t len = strlen(in);
    // Steps back over trailing digits: "ttyS12" gives "ttyS" and 12, and "tty" gives "tty" and 0.
    // A name made only of digits is kept whole, with index 0, since a console needs a name.
    size_t cut = len;
    while (cut > 0 && in[cut - 1] >= '0' && in[cut - 1] <= '9')
        cut--;
    if (cut == 0)
        cut = len;
    if (cut >= size)
        cut = size - 1;
    memcpy(name, in, cut);
    name[cut] = 0;
    *index = cut < len ? (int)simple_strtoul(in + cut, nullptr, 10) : 0;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Readers of the store.

u64 printk_first_seq() { return tail_seq; }
u64 printk_next_seq() { return head_seq; }
// Numbering starts at 0 and the tail moves by one for each evicted record, so the oldest number
// left is also the count of those lost.
u64 printk_dropped_total() { return tail_seq; }
u32 printk_log_buf_len() { return text_size; }

// Finds the record seq or, if that was overwritten, the oldest one left, and reports its number in
// seq_found. Returns false when seq has not been written yet. Text and descriptor are copied under
// the lock, as a writer could otherwise reuse the slot halfway through. A null text or seq_found
// skips that output.
bool printk_read_record(u64 seq, u64 *seq_found, log_record_info *info, char *text, size_t size)
{
    unsigned long irq;
    spin_lock_irqsave(&logbuf_lock, irq);
    if (seq < tail_seq)
        seq = tail_seq;
    if (seq >= head_seq) {
        spin_unlock_irqrestore(&logbuf_lock, irq);
        return false;
    }
    u32 slot = (u32)(seq % desc_count);
    *info = desc_infos[slot];
    if (text && size) {
        // A small buffer cuts the text, but info->text_len keeps the full length. Callers that go
        // on to use text_len must therefore pass a buffer large enough for a whole line.
        size_t n = info->text_len < size - 1 ? info->text_len : size - 1;
        memcpy(text, log_text + (desc_begins[slot] % text_size), n);
        text[n] = 0;
    }
    if (seq_found)
        *seq_found = seq;
    spin_unlock_irqrestore(&logbuf_lock, irq);
    return true;
}

size_t kmsg_format_record(const log_record_info *info, const char *text, char *buf, size_t size)
{
    if (!size)
        return 0;
    // The first number packs facility and level: facility 1 with level 6 gives 1 * 8 + 6 = 14. The
    // time is in microseconds, so 5000000 ns is written as 5000.
    size_t n = (size_t)KAVRO_PRINTFN(scnprintf)(buf, size, "%u,%llu,%llu,%c%s;",
                                                 (unsigned)((info->facility << 3) | info->level),
                                                 (unsigned long long)info->seq,
                                                 (unsigned long long)(info->ts_nsec / 1000),
                                                 (info->flags & LOG_CONT) ? 'c' : '-', "");
    // Drops what does not fit, without an error, and keeps one byte back for the terminator.
    auto put = [&](const char *s, size_t len) {
        for (size_t i = 0; i < len && n + 1 < size; i++)
            buf[n++] = s[i];
    };
    for (size_t i = 0; i < info->text_len; i++) {
        unsigned char c = (unsigned char)text[i];
        // The backslash is escaped too, so that escapes can be told from text. A newline byte
        // becomes the four characters \x0a, which keeps the message on one line.
        if (c < 0x20 || c > 0x7e || c == '\\') {
            char esc[5];
            KAVRO_PRINTFN(snprintf)(esc, sizeof(esc), "\\x%02x", c);
            put(esc, 4);
        } else {
            put((const char *)&c, 1);
        }
    }
    put("\n", 1);
    if (info->dev_info.subsystem[0]) {
        put(" SUBSYSTEM=", 11);
        // The length is bounded by the field size, so a value that fills its field without a
        // terminator is not read past its end.
        put(info->dev_info.subsystem, strnlen(info->dev_info.subsystem, sizeof(info->dev_info.subsystem)));
        put("\n", 1);
        put(" DEVICE=", 8);
        put(info->dev_info.device, strnlen(info->dev_info.device, sizeof(info->dev_info.device)));
        put("\n", 1);
    }
    buf[n] = 0;
    return n;
}

size_t syslog_format_prefix(const log_record_info *info, bool syslog, bool time, char *buf, size_t size)
{
    // Builds the two optional parts one after the other. A time stamp of 1500000000 ns gives "[
    // 1.500000] ", the seconds padded to five places. With both switched off it returns 0 and
    // leaves buf untouched, not even terminated.
    size_t n = 0;
    if (syslog)
        n += (size_t)KAVRO_PRINTFN(scnprintf)(buf + n, size - n, "<%u>",
                                               (unsigned)((info->facility << 3) | info->level));
    if (time) {
        u64 ts = info->ts_nsec;
        n += (size_t)KAVRO_PRINTFN(scnprintf)(buf + n, size - n, "[%5lu.%06lu] ",
                                               (unsigned long)(ts / 1000000000ull),
                                               (unsigned long)(ts % 1000000000ull / 1000));
    }
    return n;
}

// ---------------------------------------------------------------------------
// Writers.

int vprintk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt, va_list args)
{
    // Larger than a line by 16 bytes, which leaves room for level marks and lets a text that is
    // too long be noticed below instead of being cut unseen.
    char text[LOG_LINE_MAX + 16];
    int len = KAVRO_PRINTFN(vscnprintf)(text, sizeof(text), fmt, args);
    const char *p = text;
    u8 flags = 0;
    // Level prefixes: the byte 0x01 and a digit, or 'c' for a continuation.
    while (p[0] == KERN_SOH[0] && p[1]) {
        char c = p[1];
        if (c >= '0' && c <= '7') {
            // A level given by the caller wins over a mark in the text, and the first of several
            // marks wins over later ones.
            if (level == LOGLEVEL_DEFAULT)
                level = c - '0';
        } else if (c == 'c') {
            flags |= LOG_CONT;
        } else if (c != 'd') {
            break;
        }
        p += 2;
        len -= 2;
    }
    // A continuation keeps the level of the line it continues.
    if (level == LOGLEVEL_DEFAULT && (flags & LOG_CONT) && last_line_open)
        level = last_level;
    if (level == LOGLEVEL_DEFAULT)
        level = default_message_loglevel;
    // The newline is kept as a flag, not as text; the readers put it back when they format the
    // record.
    if (len > 0 && p[len - 1] == '\n') {
        len--;
        flags |= LOG_NEWLINE;
    }
    if (len > LOG_LINE_MAX) {
        // Too long for one line: cut, and say so.
        static const char mark[] = "<truncated>";
        // The 11 characters of the mark replace the end of the text, so the stored length is
        // exactly LOG_LINE_MAX.
        len = LOG_LINE_MAX - (int)(sizeof(mark) - 1);
        memcpy(text + (p - text) + len, mark, sizeof(mark) - 1);
        len = LOG_LINE_MAX;
    }
    store_record(facility, level, flags, dev_info, p, (u16)len);
    last_level = level;
    last_line_open = !(flags & LOG_NEWLINE);
    console_flush();
    // The returned length leaves out level marks and the final newline.
    return len;
}

int printk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk_emit(facility, level, dev_info, fmt, ap);
    va_end(ap);
    return n;
}

int vprintk(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args); }

int _printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

// ---------------------------------------------------------------------------
// Consoles.

void console_write_text(const char *s, size_t len)
{
    // Pending records first, so that the text follows what was logged
    // before it.
    console_flush();
    spin_lock(&console_lock);
    for (console *c = console_drivers; c; c = c->next)
        if (console_wants(c))
            call_console(c, s, len);
    // This text is not in the store, so the line state must be noted here; the next record then
    // knows whether it has to end an open line first.
    if (len)
        console_line_open = s[len - 1] != '\n';
    spin_unlock(&console_lock);
}

void console_flush()
{
    // Whoever holds the console lock prints everything pending, including
    // what others stored meanwhile.
    for (;;) {
        // Failing is fine: the record is already stored, and the holder of the lock will print it.
        if (!spin_trylock(&console_lock))
            return;
        for (console *c = console_drivers; c; c = c->next)
            if (console_wants(c))
                console_emit_pending(c);
        spin_unlock(&console_lock);
        bool more = false;
        // Looks again after the unlock. A writer may have stored a record after the last pass and
        // failed to get the lock just before it was freed; without this check its record would
        // wait for the next message.
        for (console *c = console_drivers; c; c = c->next)
            if (console_wants(c) && c->seq < READ_ONCE(head_seq))
                more = true;
        if (!more)
            return;
    }
}

int add_preferred_console(const char *name, int idx, char *options)
{
    for (int i = 0; i < preferred_count; i++)
        if (!strcmp(preferred[i].name, name) && preferred[i].index == idx) {
            // A repeated choice takes no second entry. It can supply options that were missing but
            // does not replace earlier ones.
            if (!preferred[i].options)
                preferred[i].options = options;
            return 0;
        }
    if (preferred_count == (int)ARRAY_SIZE(preferred))
        return -E2BIG;
    preferred_console &p = preferred[preferred_count++];
    size_t n = strlen(name);
    if (n >= sizeof(p.name))
        n = sizeof(p.name) - 1;
    memcpy(p.name, name, n);
    p.name[n] = 0;
    p.index = idx;
    p.options = options;
    return 0;
}

// Enables, sets up and links a console, then retires the boot consoles once a real one has taken
// over. A console that is not chosen, or whose setup fails, is not linked and gets no message.
void register_console(console *con)
{
    for (console *c = console_drivers; c; c = c->next) {
        if (c == con) {
            printk(KERN_WARNING "console '%s%d' already registered\n", con->name, con->index);
            return;
        }
    }
    bool boot = con->flags & CON_BOOT;
    // Boot consoles serve only until a real one exists.
    if (boot && has_real_console()) {
        printk(KERN_INFO pr_fmt("Too late to register bootconsole %s%d\n"), con->name, con->index);
        return;
    }
    char *options = nullptr;
    if (boot) {
        // A boot console is always enabled. With "console=" choices a real console has to match
        // one of them, and with none the first real console is taken by default.
        con->flags |= CON_ENABLED;
    } else if (preferred_count) {
        if (matches_preferred(con, &options))
            con->flags |= CON_ENABLED | CON_CONSDEV;
    } else if (!has_real_console()) {
        con->flags |= CON_ENABLED | CON_CONSDEV;
    }
    if (!(con->flags & CON_ENABLED))
        return;
    if (con->index < 0)
        con->index = 0;
    if (con->setup && con->setup(con, options) != 0) {
        con->flags &= ~CON_ENABLED;
        return;
    }
    // A real console after a boot console starts where the boot console
    // is, so that nothing is printed twice on the same wire.
    bool had_boot = false;
    // Looked up before con is linked, so a new boot console does not count itself.
    for (console *c = console_drivers; c; c = c->next)
        if (c->flags & CON_BOOT)
            had_boot = true;
    // CON_PRINTBUFFER asks for the whole stored log. It is not honoured when a boot console has
    // been printing, and the console then starts with the next record.
    if ((con->flags & CON_PRINTBUFFER) && !(had_boot && !boot))
        con->seq = tail_seq;
    else
        con->seq = head_seq;
    con->next = console_drivers;
    console_drivers = con;
    // The position was fixed and the console linked beforehand, so this message is the first new
    // record it prints.
    announce(con, true);

    if (!boot && had_boot) {
        if (keep_bootcon) {
            printk(KERN_INFO pr_fmt("debug: skip boot console de-registration.\n"));
        } else {
            console *c = console_drivers;
            while (c) {
                // The successor is read first, because unregistering clears c->next.
                console *next = c->next;
                if (c->flags & CON_BOOT)
                    unregister_console(c);
                c = next;
            }
        }
    }
}

// The terminal behind /dev/console: the preferred console's if it has one,
// else the first enabled console with a terminal.
struct tty_driver *console_device(int *index)
{
    struct tty_driver *driver = nullptr;
    spin_lock(&console_lock);
    // The first pass accepts only CON_CONSDEV consoles, the second any enabled one. A console
    // whose device callback returns null is passed over, and if all do the result is null.
    for (int pass = 0; pass < 2 && !driver; pass++)
        for (console *c = console_drivers; c; c = c->next) {
            if (!c->device || !(c->flags & CON_ENABLED))
                continue;
            if (pass == 0 && !(c->flags & CON_CONSDEV))
                continue;
            driver = c->device(c, index);
            if (driver)
                break;
        }
    spin_unlock(&console_lock);
    return driver;
}

// The terminal names of the enabled consoles that have one, for the
// console device's "active" attribute: space-separated, the one
// /dev/console opens last. Returns the length written (with a newline).
int console_active_names(char *buf, int size)
{
    const char *names[16];
    int idx[16], n = 0;
    spin_lock(&console_lock);
    for (console *c = console_drivers; c && n < 16; c = c->next) {
        if (!c->device || !(c->flags & CON_ENABLED))
            continue;
        // The console /dev/console opens goes last.
        int at = (c->flags & CON_CONSDEV) ? n : 0;
        // Others are inserted at the front. The list runs from newest to oldest, so they come out
        // in order of registration: with A, B and C registered in turn and B preferred, the result
        // is A, C, B.
        for (int i = n; i > at; i--) {
            names[i] = names[i - 1];
            idx[i] = idx[i - 1];
        }
        names[at] = c->name;
        idx[at] = c->index;
        n++;
    }
    int len = 0;
    // snprintf returns the length it would have needed, so len can pass size; the loop then stops
    // and the result is limited at the end.
    for (int i = 0; i < n && len < size; i++)
        len += KAVRO_PRINTFN(snprintf)(buf + len, (size_t)(size - len), "%s%s%d", i ? " " : "", names[i], idx[i]);
    spin_unlock(&console_lock);
    if (len < size)
        len += KAVRO_PRINTFN(snprintf)(buf + len, (size_t)(size - len), "\n");
    return len < size ? len : size;
}

int unregister_console(console *con)
{
    bool found = false;
    for (console *c = console_drivers; c; c = c->next)
        if (c == con)
            found = true;
    if (!found)
        return -ENODEV;
    // Announced while still registered, so that it sees its own farewell.
    announce(con, false);
    // Prints what is still pending while the console is linked; after the unlink nothing would
    // reach it.
    console_flush();
    unlink_console(con);
    con->flags &= ~CON_ENABLED;
    return 0;
}

void printk_drop_init_consoles(uintptr_t begin, uintptr_t end)
{
    console *c = console_drivers;
    while (c) {
        console *next = c->next;
        uintptr_t code = (uintptr_t)c->write;
        // Judged by where the write routine lies: code in [begin, end) is about to go away, and a
        // later message would call into it.
        if ((c->flags & CON_BOOT) && code >= begin && code < end) {
            printk(KERN_INFO pr_fmt("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n"),
                   c->name, c->index);
            unregister_console(c);
        }
        c = next;
    }
}

// ---------------------------------------------------------------------------
// Rate limits.

int ___ratelimit(ratelimit_state *rs, const char *func)
{
    // An interval of zero switches the limit off.
    if (!rs->interval)
        return 1;
    unsigned long now = now_ticks();
    // Zero in begin means that no window has started, so a tick count of zero is stored as 1.
    if (!rs->begin)
        rs->begin = now ? now : 1;
    if (now - rs->begin >= (unsigned long)rs->interval && now >= rs->begin) {
        // Suppressed calls are reported by the first call after the window ends, not when they
        // happen. With a burst of 10, thirteen calls in one window let ten through, and the next
        // window opens with a report of 3.
        if (rs->missed)
            printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
        rs->begin = now ? now : 1;
        rs->printed = 0;
        rs->missed = 0;
    }
    if (rs->burst && rs->burst > rs->printed) {
        rs->printed++;
        return 1;
    }
    rs->missed++;
    return 0;
}

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
    unsigned long now = now_ticks();
    unsigned long ticks = interval_msecs / 10; // 100 ticks per second
    // Unsigned subtraction keeps the distance right when the tick counter wraps. An interval of
    // 5000 ms is 500 ticks; one below 10 ms rounds down to 0 and lets every call through.
    if (*caller_jiffies == 0 || now - *caller_jiffies >= ticks) {
        *caller_jiffies = now ? now : 1;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// /dev/kmsg writers.

void devkmsg_user_init(devkmsg_user *user)
{
    memset(user, 0, sizeof(*user));
    user->rs.interval = DEFAULT_RATELIMIT_INTERVAL;
    user->rs.burst = DEFAULT_RATELIMIT_BURST;
    // A new user starts at the oldest stored record, not at the next one written.
    user->seq = tail_seq;
}

long devkmsg_store_write(devkmsg_user *user, const char *buf, size_t len)
{
    if (!user || len > LOG_LINE_MAX)
        return -EINVAL;
    // Dropped text is reported as fully written, here and when the rate limit applies, so the
    // writing program sees no error.
    if (printk_devkmsg == DEVKMSG_OFF)
        return (long)len;
    if (printk_devkmsg == DEVKMSG_RATELIMIT && !___ratelimit(&user->rs, "devkmsg"))
        return (long)len;
    char text[LOG_LINE_MAX + 1];
    memcpy(text, buf, len);
    text[len] = 0;
    int level = default_message_loglevel;
    int facility = LOG_FACILITY_USER;
    const char *line = text;
    if (text[0] == '<') {
        char *end;
        unsigned long u = simple_strtoul(text + 1, &end, 10);
        // Accepted only with at least one digit and a closing bracket; otherwise the text is
        // logged as it stands. "<14>hello" gives 14 & 7 = 6 as level and 14 >> 3 = 1 as facility.
        if (end > text + 1 && *end == '>') {
            level = (int)(u & 7);
            facility = (int)((u >> 3) & 0xff);
            // Facility 0 is what the kernel's own messages carry, so user text may not claim it.
            if (facility == 0)
                facility = LOG_FACILITY_USER;
            line = end + 1;
        }
    }
    // Passed as an argument, not as the format, so percent signs in user text are not interpreted.
    printk_emit(facility, level, nullptr, "%s", line);
    return (long)len;
}

void devkmsg_user_release(devkmsg_user *user, const char *task_name)
{
    // ___ratelimit reports only when a later call opens a new window, so the count of the last
    // window has to be reported here.
    if (user->rs.missed)
        printk(KERN_WARNING pr_fmt("%s: %d output lines suppressed due to ratelimiting\n"), task_name,
               user->rs.missed);
}

// ---------------------------------------------------------------------------
// Log buffer size.

void setup_log_buf(int early)
{
    // The store only grows; a request no larger than the present text ring is ignored.
    if (!new_log_buf_len || new_log_buf_len <= text_size)
        return;
    unsigned long new_size = new_log_buf_len;
    new_log_buf_len = 0;
    u32 new_count = (u32)(new_size / 32);
    size_t begins_size = sizeof(u64) * new_count;
    size_t infos_size = sizeof(log_record_info) * new_count;
    auto alloc = [](size_t n) -> void * {
        return memblock_alloc_try_nid(n, 8, 0, 0, -1);
    };
    char *new_text = (char *)alloc(new_size);
    // Allocation and its error messages come before the lock is taken, since printk needs
    // logbuf_lock itself. On failure the present rings stay in use.
    if (!new_text) {
        printk(KERN_ERR pr_fmt("log_buf_len: %lu text bytes not available\n"), new_size);
        return;
    }
    u64 *new_begins = (u64 *)alloc(begins_size);
    if (!new_begins) {
        printk(KERN_ERR pr_fmt("log_buf_len: %zu desc bytes not available\n"), begins_size);
        return;
    }
    log_record_info *new_infos = (log_record_info *)alloc(infos_size);
    if (!new_infos) {
        printk(KERN_ERR pr_fmt("log_buf_len: %zu info bytes not available\n"), infos_size);
        return;
    }

    // Copy every record into the new rings, in order, under the lock.
    unsigned long irq;
    spin_lock_irqsave(&logbuf_lock, irq);
    // The span from the oldest text to the head, including bytes skipped at a wrap; zero for an
    // empty store.
    u64 used = head_lpos - (tail_seq < head_seq ? desc_begins[tail_seq % desc_count] : head_lpos);
    u32 old_size = text_size;
    u64 seq_before = head_seq;
    u64 lpos = 0;
    for (u64 seq = tail_seq; seq < head_seq; seq++) {
        u32 old_slot = (u32)(seq % desc_count);
        // Records keep their sequence numbers and only their slots change, so positions held by
        // consoles and other readers stay valid.
        u32 new_slot = (u32)(seq % new_count);
        u32 len = desc_infos[old_slot].text_len;
        if ((lpos % new_size) + len > new_size)
            lpos += new_size - (lpos % new_size);
        memcpy(new_text + (lpos % new_size), log_text + (desc_begins[old_slot] % text_size), len);
        new_begins[new_slot] = lpos;
        new_infos[new_slot] = desc_infos[old_slot];
        lpos += len;
    }
    // Pointers, sizes and head position change together under the lock; a reader that saw only
    // some of them would compute offsets for the wrong ring.
    log_text = new_text;
    desc_begins = new_begins;
    desc_infos = new_infos;
    text_size = (u32)new_size;
    desc_count = new_count;
    head_lpos = lpos;
    // Records stored meanwhile would have been lost; none can be here, as
    // the copy holds the lock.
    u64 dropped = head_seq - seq_before;
    spin_unlock_irqrestore(&logbuf_lock, irq);

    printk(KERN_INFO pr_fmt("log_buf_len: %u bytes\n"), text_size);
    u32 free_bytes = used < old_size ? old_size - (u32)used : 0;
    printk(KERN_INFO pr_fmt("early log buf free: %u(%u%%)\n"), free_bytes, free_bytes * 100 / old_size);
    if (dropped)
        printk(KERN_WARNING pr_fmt("dropped %llu messages\n"), (unsigned long long)dropped);
}

// Returns to the built-in rings and the starting settings without taking a lock, so nothing else
// may be logging or printing. Consoles are dropped from the list without being unregistered.
void printk_reset_for_test()
{
    log_text = default_text;
    desc_begins = default_begins;
    desc_infos = default_infos;
    text_size = LOG_BUF_LEN_DEFAULT;
    desc_count = LOG_DESC_COUNT;
    new_log_buf_len = 0;
    head_seq = tail_seq = 0;
    head_lpos = 0;
    console_drivers = nullptr;
    preferred_count = 0;
    console_line_open = false;
    last_line_open = false;
    console_printk[0] = 7;
    console_printk[1] = 4;
    console_printk[2] = 1;
    console_printk[3] = 7;
    ignore_loglevel = false;
    keep_bootcon = false;
    printk_devkmsg = DEVKMSG_RATELIMIT;
    console_msg_format_syslog = 0;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Boot parameters owned here.

namespace {

int quiet_kernel(char *)
{
    console_loglevel = CONSOLE_LOGLEVEL_QUIET;
    return 0;
}
int debug_kernel(char *)
{
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
    return 0;
}
int loglevel(char *str)
{
    int v;
    // Base 0 lets the number be written in decimal, octal or hexadecimal. Bad input leaves the
    // level as it was.
    if (!str || kstrtoint(str, 0, &v))
        return -EINVAL;
    console_loglevel = v;
    return 0;
}
int ignore_loglevel_setup(char *)
{
    ignore_loglevel = true;
    printk(KERN_INFO pr_fmt("debug: ignoring loglevel setting.\n"));
    return 0;
}
int keep_bootcon_setup(char *)
{
    keep_bootcon = true;
    printk(KERN_INFO pr_fmt("debug: skip boot console de-registration.\n"));
    return 0;
}
int log_buf_len_setup(char *str)
{
    if (!str)
        return -EINVAL;
    // Accepts a size suffix, so "1M" means 1048576. This only records the wish; setup_log_buf acts
    // on it once called.
    unsigned long long size = memparse(str, nullptr);
    if (size >= (1ull << 31)) {
        printk(KERN_ERR pr_fmt("log_buf over 2G is not supported.\n"));
        return 0;
    }
    if (size < 32) {
        printk(KERN_ERR pr_fmt("new_log_buf_len: %lu too small\n"), (unsigned long)size);
        return 0;
    }
    // A power of two, as the rings need.
    unsigned long v = 1;
    // Rounds up: 100000 becomes 131072. As size is below 2 GiB, the result is at most 2 GiB, which
    // still fits the 32-bit text_size.
    while (v < size)
        v <<= 1;
    new_log_buf_len = v;
    return 0;
}
int console_msg_format_setup(char *str)
{
    if (!strcmp(str, "syslog"))
        console_msg_format_syslog = 1;
    else if (!strcmp(str, "default"))
        console_msg_format_syslog = 0;
    else
        printk(KERN_ERR "Unrecognized console_msg_format=%s\n", str);
    return 1;
}
int devkmsg_setup(char *str)
{
    if (!strcmp(str, "on"))
        printk_devkmsg = DEVKMSG_ON;
    else if (!strcmp(str, "off"))
        printk_devkmsg = DEVKMSG_OFF;
    else if (!strcmp(str, "ratelimit"))
        printk_devkmsg = DEVKMSG_RATELIMIT;
    else
        printk(KERN_WARNING pr_fmt("printk.devkmsg: bad option string '%s'\n"), str);
    return 1;
}
int no_console_suspend_setup(char *)
{
    console_suspend_enabled = false;
    return 1;
}

// "console=name[index][,options]": a preferred console. "null" and
// "ttynull" choose the null console.
int console_setup(char *str)
{
    // Splits the parameter in place, so options points into str and is kept by the table.
    // "ttyS0,115200n8" gives the name "ttyS", index 0 and the options "115200n8". The cut comes
    // first so that the name comparisons below see no options.
    char *options = strchr(str, ',');
    if (options)
        *options++ = 0;
    char name[16];
    int index;
    if (!strcmp(str, "null") || !strcmp(str, "ttynull")) {
        add_preferred_console("ttynull", 0, options);
        return 1;
    }
    split_name_index(str, name, sizeof(name), &index);
    add_preferred_console(name, index, options);
    return 1;
}

} // namespace

early_param("quiet", quiet_kernel);
early_param("debug", debug_kernel);
early_param("loglevel", loglevel);
early_param("ignore_loglevel", ignore_loglevel_setup);
early_param("keep_bootcon", keep_bootcon_setup);
early_param("log_buf_len", log_buf_len_setup);
__setup("console_msg_format=", console_msg_format_setup);
__setup("printk.devkmsg=", devkmsg_setup);
__setup("no_console_suspend", no_console_suspend_setup);
__setup("console=", console_setup);

// Module parameters of the log.
namespace {
bool console_no_auto_verbose;
// When set, dumpers that name no max_reason are also called for reasons above an oops.
bool always_kmsg_dump;
} // namespace
module_param_cb("printk", time, param_ops_bool, &printk_time, 0644);
module_param_cb("printk", ignore_loglevel, param_ops_bool, &ignore_loglevel, 0644);
module_param_cb("printk", console_suspend, param_ops_bool, &console_suspend_enabled, 0644);
module_param_cb("printk", console_no_auto_verbose, param_ops_bool, &console_no_auto_verbose, 0644);
module_param_cb("printk", always_kmsg_dump, param_ops_bool, &always_kmsg_dump, 0644);

// ---------------------------------------------------------------------------
// Dumpers: copies of the log taken at an oops or a panic.

namespace {
LIST_HEAD(dump_list);
} // namespace

extern "C" {

// Links the caller's own node into the list, so the dumper must stay in memory until it is
// unregistered. A second registration is refused, as adding a linked node again would damage the
// list.
int kmsg_dump_register(kmsg_dumper *dumper)
{
    if (!dumper->dump)
        return -EINVAL;
    for (list_head *l = dump_list.next; l != &dump_list; l = l->next)
        if (l == &dumper->list)
            return -EBUSY;
    list_add_tail(&dumper->list, &dump_list);
    return 0;
}

int kmsg_dump_unregister(kmsg_dumper *dumper)
{
    // Searches first, because list_del on a node that was never linked would follow pointers that
    // are not valid.
    for (list_head *l = dump_list.next; l != &dump_list; l = l->next)
        if (l == &dumper->list) {
            list_del(&dumper->list);
            return 0;
        }
    return -EINVAL;
}

const char *kmsg_dump_reason_str(int reason)
{
    switch (reason) {
    case KMSG_DUMP_PANIC: return "Panic";
    case KMSG_DUMP_OOPS: return "Oops";
    case KMSG_DUMP_EMERG: return "Emergency";
    case KMSG_DUMP_SHUTDOWN: return "Shutdown";
    default: return "Unknown";
    }
}

void kmsg_dump_rewind(kmsg_dump_iter *iter)
{
    // Fixes the window [cur_seq, next_seq), so records logged during the dump are not part of it.
    iter->cur_seq = printk_first_seq();
    iter->next_seq = printk_next_seq();
}

bool kmsg_dump_get_line(kmsg_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len)
{
    log_record_info info;
    static char text[LOG_LINE_MAX + 1];
    u64 found;
    *len = 0;
    if (iter->cur_seq >= iter->next_seq || !printk_read_record(iter->cur_seq, &found, &info, text, sizeof(text)))
        return false;
    // Continues after the record actually found, which may be later than the one asked for if that
    // was overwritten.
    iter->cur_seq = found + 1;
    size_t n = syslog_format_prefix(&info, syslog, printk_time, line, size);
    size_t tl = info.text_len;
    // Cuts the text to leave room for the newline. The line is not terminated, so callers must go
    // by *len.
    if (n + tl + 1 >= size)
        tl = size > n + 2 ? size - n - 2 : 0;
    memcpy(line + n, text, tl);
    n += tl;
    if (n + 1 < size)
        line[n++] = '\n';
    *len = n;
    return true;
}

bool kmsg_dump_get_buffer(kmsg_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len_out)
{
    // The newest records that fit, oldest first: measured from the end.
    size_t total = 0;
    char line[LOG_LINE_MAX + 64];
    size_t l;
    u64 first = iter->next_seq;
    size_t sum = 0;
    // Walks back from the newest record, formatting each through a one-record window just to learn
    // its length. With lines of 30, 40 and 50 bytes and room for 100, the last two fit with 90 and
    // the first would make 120.
    for (u64 seq = iter->next_seq; seq > iter->cur_seq && seq > printk_first_seq(); seq--) {
        kmsg_dump_iter one = {seq - 1, seq};
        if (!kmsg_dump_get_line(&one, syslog, line, sizeof(line), &l) || sum + l > size)
            break;
        sum += l;
        first = seq - 1;
    }
    kmsg_dump_iter t = {first, iter->next_seq};
    // The second pass writes the chosen records forward, so the output reads in order though it
    // was measured backwards.
    while (kmsg_dump_get_line(&t, syslog, line, sizeof(line), &l) && total + l <= size) {
        memcpy(buf + total, line, l);
        total += l;
    }
    *len_out = total;
    // The window's end moves back to the oldest record delivered, so the next call returns the
    // part of the log before it. When nothing fits or is left, the result is false.
    iter->next_seq = first;
    return total > 0;
}

void kmsg_dump(int reason)
{
    for (list_head *l = dump_list.next; l != &dump_list; l = l->next) {
        kmsg_dumper *d = container_of(l, kmsg_dumper, list);
        // A max_reason of zero stands for the default, which covers reasons up to an oops. A
        // dumper with its own limit is judged by the next test alone.
        if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump && d->max_reason == 0)
            continue;
        if (d->max_reason && reason > d->max_reason)
            continue;
        d->dump(d, reason);
    }
}

} // extern "C"
