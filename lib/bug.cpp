// BUG/WARN site reports, the stack-dump header and the build identifier.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/version.h>

extern "C" {
bug_entry *bug_table_begin, *bug_table_end;
const char *dump_stack_arch_desc;
}

namespace {

LIST_HEAD(module_bug_list);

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
    if (is_valid_bugaddr && !is_valid_bugaddr(addr))
        return BUG_TRAP_TYPE_NONE;
    bug_entry *bug = (bug_entry *)find_bug(addr);
    if (!bug)
        return BUG_TRAP_TYPE_NONE;
    bool warning = bug->flags & BUGFLAG_WARNING;
    if (warning && (bug->flags & BUGFLAG_ONCE)) {
        if (bug->flags & BUGFLAG_DONE)
            return BUG_TRAP_TYPE_WARN;
        bug->flags |= BUGFLAG_DONE;
    }
    if (!(bug->flags & BUGFLAG_NO_CUT_HERE))
        printk(KERN_DEFAULT "------------[ cut here ]------------\n");
    if (warning) {
        if (warn_report_details)
            warn_report_details(bug->file, bug->line, addr);
        else
            printk(KERN_WARNING "WARNING: at %s:%u\n", bug->file ? bug->file : "(unknown)", bug->line);
        return BUG_TRAP_TYPE_WARN;
    }
    if (bug->file)
        printk(KERN_DEFAULT "kernel BUG at %s:%u!\n", bug->file, bug->line);
    else
        printk(KERN_DEFAULT "Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)addr);
    return BUG_TRAP_TYPE_BUG;
}

void dump_stack_header_print(const char *log_lvl, int cpu, int pid, const char *comm, const char *taint)
{
    // The build version is the banner's "#..." word.
    const char *version = "";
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
        if (namesz > size || descsz > size)
            return -EINVAL;
        size_t desc_at = name_at + align4(namesz);
        size_t next = desc_at + align4(descsz);
        if (next > size || desc_at > size)
            return -EINVAL;
        if (type == 3 && namesz == 4 && !memcmp(p + name_at, "GNU", 4) && descsz >= 1 && descsz <= 20) {
            memset(build_id, 0, 20);
            memcpy(build_id, p + desc_at, descsz);
            return (int)descsz;
        }
        pos = next;
    }
    return -EINVAL;
}

} // extern "C"
