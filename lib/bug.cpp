// BUG/WARN site reports, the stack-dump header and the build identifier.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/version.h>

extern "C" {
// The kernel's own table is the half-open range from bug_table_begin to bug_table_end. While both
// are null the searches find nothing in it.
bug_entry *bug_table_begin, *bug_table_end;
const char *dump_stack_arch_desc;
int panic_on_warn;
int warn_limit;
int warn_count;
unsigned long panic_on_taint;
}

namespace {

// Links nodes embedded in the callers' module_bug_table objects, so a table must stay alive from
// module_bug_finalize until module_bug_cleanup.
LIST_HEAD(module_bug_list);

unsigned long tainted_mask;

// Per bit: the letter when set, the letter when clear.
const char taint_letters[TAINT_FLAGS_COUNT][2] = {
    {'P', 'G'}, {'F', ' '}, {'S', ' '}, {'R', ' '}, {'M', ' '}, {'B', ' '}, {'U', ' '}, {'D', ' '}, {'A', ' '},
    {'W', ' '}, {'C', ' '}, {'I', ' '}, {'O', ' '}, {'E', ' '}, {'L', ' '}, {'K', ' '}, {'X', ' '}, {'T', ' '},
};

void (*report_task_fn)(report_task_info *info);

// The source position from the top of the tree: a compiler cache may hand
// the compiler the file relative to the build directory.
const char *source_path(const char *file)
{
    while (file[0] == '.' && file[1] == '.' && file[2] == '/')
        file += 3;
    return file;
}

// Common end of __warn, __warn_printf and bug_report_trap. args is read only with a non-null fmt,
// so callers without a message pass null for both. Without a task hook the report names CPU 0, PID
// 0 and swapper.
void warn_report(const char *file, int line, unsigned int taint, void *caller, bool cut_here, const char *fmt,
                 va_list *args)
{
    report_task_info who{0, 0, "swapper"};
    if (report_task_fn)
        report_task_fn(&who);
    int cpu = who.cpu;
    if (cut_here)
        printk(KERN_WARNING "------------[ cut here ]------------\n");
    if (file)
        printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS\n", cpu, who.pid, source_path(file), line,
               caller);
    else
        printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %pS\n", cpu, who.pid, caller);
    if (fmt)
        vprintk(fmt, *args);
    // The header comes before add_taint so that it shows the taint as it was before this warning.
    // The two steps that can panic, add_taint and check_panic_on_warn, come after the printing, so
    // the report is already logged if they do.
    dump_stack_header_print(KERN_WARNING, cpu, who.pid, who.comm, print_tainted());
    printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ull);
    add_taint(taint, LOCKDEP_STILL_OK);
    check_panic_on_warn("kernel");
}

const bug_entry *search(const bug_entry *begin, const bug_entry *end, unsigned long addr)
{
    for (const bug_entry *b = begin; b < end; b++)
        if (b->bug_addr == addr)
            return b;
    return nullptr;
}

} // namespace

extern "C" {

void module_bug_finalize(module_bug_table *mod) { list_add_tail(&mod->list, &module_bug_list); }

void module_bug_cleanup(module_bug_table *mod) { list_del(&mod->list); }

void bug_once_flags_reset()
{
    for (bug_entry *b = bug_table_begin; b < bug_table_end; b++)
        b->flags &= ~BUGFLAG_DONE;
    for (list_head *l = module_bug_list.next; l != &module_bug_list; l = l->next) {
        module_bug_table *m = container_of(l, module_bug_table, list);
        for (bug_entry *b = m->begin; b < m->end; b++)
            b->flags &= ~BUGFLAG_DONE;
    }
}

// The kernel table goes first, then the module tables in the order they were added; the first
// match wins.
const bug_entry *find_bug(unsigned long addr)
{
    const bug_entry *b = search(bug_table_begin, bug_table_end, addr);
    if (b)
        return b;
    for (list_head *l = module_bug_list.next; l != &module_bug_list; l = l->next) {
        module_bug_table *m = container_of(l, module_bug_table, list);
        if ((b = search(m->begin, m->end, addr)))
            return b;
    }
    return nullptr;
}

bug_trap_type bug_report_trap(unsigned long addr)
{
    bug_entry *bug = (bug_entry *)find_bug(addr);
    if (!bug)
        return BUG_TRAP_TYPE_NONE;
    bool warning = bug->flags & BUGFLAG_WARNING;
    // A once-only site is marked done before it reports. Later traps there still return
    // BUG_TRAP_TYPE_WARN but print nothing and leave the taint and warn_count alone, until
    // bug_once_flags_reset clears the mark.
    if (warning && (bug->flags & BUGFLAG_ONCE)) {
        if (bug->flags & BUGFLAG_DONE)
            return BUG_TRAP_TYPE_WARN;
        bug->flags |= BUGFLAG_DONE;
    }
    bool cut_here = !(bug->flags & BUGFLAG_NO_CUT_HERE);
    if (warning) {
        warn_report(bug->file, bug->line, TAINT_WARN, (void *)addr, cut_here, nullptr, nullptr);
        return BUG_TRAP_TYPE_WARN;
    }
    if (cut_here)
        printk(KERN_DEFAULT "------------[ cut here ]------------\n");
    if (bug->file)
        printk(KERN_DEFAULT "kernel BUG at %s:%u!\n", bug->file, bug->line);
    else
        printk(KERN_DEFAULT "Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)addr);
    return BUG_TRAP_TYPE_BUG;
}

void add_taint(unsigned int flag, bool)
{
    // No lock debugging to switch off in this kernel.
    if (flag >= TAINT_FLAGS_COUNT)
        return;
    // The atomic OR keeps bits that other CPUs set at the same time.
    __atomic_fetch_or(&tainted_mask, 1ul << flag, __ATOMIC_RELAXED);
    unsigned long mask = __atomic_load_n(&panic_on_taint, __ATOMIC_RELAXED);
    if (mask & (1ul << flag)) {
        // Cleared first: the panic path must not come back here.
        __atomic_store_n(&panic_on_taint, 0ul, __ATOMIC_RELAXED);
        panic("panic_on_taint set ...");
    }
}

bool test_taint(unsigned int flag)
{
    // The range test must come first: shifting by the width of the word or more is undefined.
    return flag < TAINT_FLAGS_COUNT && (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1;
}

unsigned long get_taint(void) { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

// A tainted result sits in one static buffer that the next such call rewrites, so use or copy it
// before calling again. Each flag takes one character whether set or clear, so the columns are
// fixed.
const char *print_tainted(void)
{
    static char buf[sizeof "Tainted: " + TAINT_FLAGS_COUNT];
    unsigned long mask = get_taint();
    if (!mask)
        return "Not tainted";
    char *s = buf + sizeof "Tainted: " - 1;
    memcpy(buf, "Tainted: ", sizeof "Tainted: " - 1);
    for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
        *s++ = taint_letters[i][(mask >> i) & 1 ? 0 : 1];
    *s = 0;
    return buf;
}

void check_panic_on_warn(const char *origin)
{
    if (__atomic_load_n(&panic_on_warn, __ATOMIC_RELAXED))
        panic("%s: panic_on_warn set ...\n", origin);
    // With no limit (0) the comparison is against the largest count.
    unsigned int limit = (unsigned int)__atomic_load_n(&warn_limit, __ATOMIC_RELAXED);
    unsigned int count = (unsigned int)__atomic_add_fetch(&warn_count, 1, __ATOMIC_RELAXED);
    // With a limit of 3, counts 1 and 2 pass and the third warning panics, as 3 > 2. For limit 0
    // the unsigned subtraction wraps to 4294967295, which no count exceeds.
    if (count > limit - 1u)
        panic("%s: system warned too often (kernel.warn_limit is %d)", origin, (int)limit);
}

void report_task_info_set(void (*fn)(report_task_info *info)) { report_task_fn = fn; }

// noinline keeps this a real call, so return address 0 is the place that warned.
__attribute__((noinline)) void __warn_printf(const char *file, int line, unsigned int taint, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    warn_report(file, line, taint, __builtin_extract_return_addr(__builtin_return_address(0)), true, fmt,
                &ap);
    va_end(ap);
}

__attribute__((noinline)) void __warn(const char *file, int line, unsigned int taint)
{
    warn_report(file, line, taint, __builtin_extract_return_addr(__builtin_return_address(0)), true,
                nullptr, nullptr);
}

void dump_stack_header_print(const char *log_lvl, int cpu, int pid, const char *comm, const char *taint)
{
    // The build version is the banner's "#..." word.
    const char *version = "";
    // In a banner containing " #1 SMP" this finds "#1 SMP", and the loop below cuts it to "#1" at
    // the next blank or newline. With no such word the version stays empty.
    for (const char *c = kavro_banner; c[0] && c[1]; c++)
        if (c[0] == ' ' && c[1] == '#') {
            version = c + 1;
            break;
        }
    int vlen = 0;
    while (version[vlen] && version[vlen] != ' ' && version[vlen] != '\n')
        vlen++;
    printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s%s\n", log_lvl, cpu, pid, comm, "", taint,
           kavro_release, vlen, version, "");
    if (dump_stack_arch_desc)
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc);
}

// Walks the notes for the first one of type 3 named GNU with 1 to 20 bytes of data and returns
// that length. build_id needs room for 20 bytes. Finding none, or first meeting a note that runs
// past size, gives -EINVAL.
int build_id_note_read(const void *notes, size_t size, u8 *build_id)
{
    const u8 *p = (const u8 *)notes;
    size_t pos = 0;
    auto get32 = [&](size_t at) {
        u32 v;
        memcpy(&v, p + at, 4);
        return v;
    };
    auto align4 = [](size_t v) { return (v + 3) & ~(size_t)3; };
    while (pos + 12 <= size) {
        u32 namesz = get32(pos), descsz = get32(pos + 4), type = get32(pos + 8);
        size_t name_at = pos + 12;
        // Sizes read from the data are bounded before they enter the offsets. At pos 0, a 4-byte
        // name and a 20-byte descriptor give desc_at 16 and next 36.
        if (namesz > size || descsz > size)
            return -EINVAL;
        size_t desc_at = name_at + align4(namesz);
        size_t next = desc_at + align4(descsz);
        if (next > size || desc_at > size)
            return -EINVAL;
        // The 4 compared bytes include the name's closing zero.
        if (type == 3 && namesz == 4 && !memcmp(p + name_at, "GNU", 4) && descsz >= 1 && descsz <= 20) {
            // A shorter id is padded with zeros to 20 bytes.
            memset(build_id, 0, 20);
            memcpy(build_id, p + desc_at, descsz);
            return (int)descsz;
        }
        pos = next;
    }
    return -EINVAL;
}

} // extern "C"
