// ELF programs: 32-bit little-endian ARM executables, fixed or
// position-independent, static or with a program interpreter. Every check
// runs before the point of no return (a bad file gets ENOEXEC, EIO,
// ELIBBAD or EINVAL and the next format may try); after it a failure kills
// the process.
#include <kavro/binfmts.h>
#include <kavro/random.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/elf.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/ktime.h>
#include <kavro/mm_types.h>
#include <kavro/mount.h>
#include <kavro/page.h>
#include <kavro/sched.h>
#include <kavro/siphash.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <kavro/vfp_state.h>
#include <uapi/kavro/personality.h>


extern "C" {
// The processor capability words (the floating-point code fills them).
extern unsigned long elf_hwcap, elf_hwcap2;
pt_regs *task_pt_regs(task_struct *tsk);
void start_thread(pt_regs *regs, unsigned long pc, unsigned long sp);
}

#ifndef MAP_PRIVATE
#define MAP_PRIVATE 0x02
#define MAP_FIXED 0x10
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace {

const char ELF_PLATFORM[] = "v7l";

// The top 4095 values of an unsigned long stand for negated error codes, so one return value can
// carry either an address or an error. -EINVAL cast to unsigned long lands in that range.
bool is_err_addr(unsigned long a) { return a >= (unsigned long)-4095; }
unsigned long page_down(unsigned long v) { return v & PAGE_MASK; }
// With 4 KiB pages 0x1001 becomes 0x2000, while 0x2000 stays as it is.
unsigned long page_up(unsigned long v) { return (v + PAGE_SIZE - 1) & PAGE_MASK; }

// Reads exactly len bytes at pos: 0, or -EIO for a short read.
int read_exact(file *f, void *buf, size_t len, loff_t_k pos)
{
    ssize_t_k n = kernel_read(f, buf, len, &pos);
    if (n < 0)
        return (int)n;
    // kernel_read may return fewer bytes than asked for at the end of the file, and a partly
    // filled header or table must not be used.
    return (size_t)n == len ? 0 : -EIO;
}

// The program-header table of a checked header: a kmalloc'd copy.
elf32_phdr *load_phdrs(const elf32_hdr *hdr, file *f, int *err)
{
    u32 size;
    *err = elf_phdr_table_size(hdr, i_size_read(f->f_inode), &size);
    if (*err)
        return nullptr;
    // The caller owns the table and frees it. On failure nothing stays allocated, null is returned
    // and *err holds the reason.
    elf32_phdr *ph = (elf32_phdr *)kmalloc(size, GFP_KERNEL);
    if (!ph) {
        *err = -ENOMEM;
        return nullptr;
    }
    *err = read_exact(f, ph, size, hdr->e_phoff);
    if (*err) {
        kfree(ph);
        return nullptr;
    }
    return ph;
}

// Maps the PT_LOAD segments after the layout check: the image's bias, or
// an error address.
unsigned long map_segments(file *f, const elf32_phdr *ph, int n, elf_layout *lay)
{
    unsigned long bias = lay->load_bias;
    bool first = true;
    // The first PT_LOAD settles the bias, and the later ones are placed relative to it, so the
    // segments keep the distances they were linked with.
    for (int i = 0; i < n; i++) {
        const elf32_phdr *p = &ph[i];
        if (p->p_type != PT_LOAD)
            continue;
        unsigned long prot = elf_segment_prot(p->p_flags);
        // Mappings start on page boundaries, so the segment's offset within its page is added to
        // the length and taken off the file offset. With 4 KiB pages, p_vaddr 0x10f00, p_offset
        // 0xf00 and p_filesz 0x300 give a map_len of 0x2000 from file offset 0. This relies on
        // p_vaddr and p_offset agreeing within a page.
        unsigned long off_in_page = p->p_vaddr & (PAGE_SIZE - 1);
        unsigned long map_len = page_up(p->p_filesz + off_in_page);
        unsigned long map_off = p->p_offset - off_in_page;
        unsigned long addr;
        if (first && !lay->fixed) {
            // The whole image reserved at once where the address space has
            // room; what lies beyond the first segment goes again.
            addr = vm_mmap(f, 0, lay->total_size, prot, MAP_PRIVATE, map_off);
            if (is_err_addr(addr))
                return addr;
            // The bias is what must be added to a linked address to get the run-time one. It is
            // taken from the page start, because addr is the page that holds p_vaddr and not
            // p_vaddr itself.
            bias = addr - page_down(p->p_vaddr);
            if (lay->total_size > map_len)
                vm_munmap(addr + map_len, lay->total_size - map_len);
            lay->load_bias = (u32)bias;
        } else if (map_len) {
            unsigned long want = page_down(bias + p->p_vaddr);
            // The first segment of a fixed image must not replace a mapping that is already there.
            // Later ones may use MAP_FIXED, since they go into the range the image itself takes
            // up.
            addr = vm_mmap(f, want, map_len, prot, MAP_PRIVATE | (first ? MAP_FIXED_NOREPLACE : MAP_FIXED), map_off);
            if (is_err_addr(addr))
                return addr;
            // A segment anywhere else would no longer fit the one bias used for the whole image.
            if (addr != want)
                return (unsigned long)-EINVAL;
        }
        first = false;
        // Memory beyond the file's bytes: the rest of the last file page
        // cleared, whole pages after it anonymous.
        if (p->p_memsz > p->p_filesz) {
            // With 4 KiB pages and no bias, p_vaddr 0x20000, p_filesz 0x1234 and p_memsz 0x3000
            // give file_end 0x21234 and zero_end 0x22000. The 0xdcc bytes between them are
            // cleared, and one anonymous page follows at 0x22000.
            unsigned long file_end = bias + p->p_vaddr + p->p_filesz;
            unsigned long mem_end = bias + p->p_vaddr + p->p_memsz;
            unsigned long zero_end = page_up(file_end);
            // The clearing writes through the user mapping, so it is done just for writable
            // segments; on a read-only page clear_user would fail and with it the whole exec.
            if (p->p_filesz && (file_end & (PAGE_SIZE - 1)) && (p->p_flags & PF_W)) {
                if (clear_user((void *)file_end, zero_end - file_end))
                    return (unsigned long)-EFAULT;
            }
            // With no file bytes the anonymous memory has to start at the segment's own first
            // page. For p_vaddr 0x20100 rounding up would begin at 0x21000 and leave out the page
            // at 0x20000.
            if (!p->p_filesz)
                zero_end = page_down(bias + p->p_vaddr);
            if (page_up(mem_end) > zero_end) {
                int err = vm_brk_flags(zero_end, page_up(mem_end) - zero_end, (p->p_flags & PF_X) ? VM_EXEC : 0);
                if (err)
                    return (unsigned long)(long)err;
            }
        }
    }
    return bias;
}

// The 16 bytes of AT_RANDOM, from the kernel's generator.
void exec_random_bytes(u8 out[16]) { get_random_bytes(out, 16); }

// The new stack, from bprm->p down: the platform string, the random
// bytes, then (16-byte aligned) argc, argv, envp and the auxiliary vector.
int create_elf_tables(binprm *bprm, const elf32_hdr *hdr, unsigned long entry,
                      unsigned long interp_base, unsigned long phdr_addr)
{
    mm_struct *mm = current->mm;
    // bprm->p is the lowest address of the strings already on the new stack. It is kept here
    // because bprm->p is overwritten below, while the argument walk still needs the old value.
    unsigned long strings = bprm->p;
    unsigned long p = strings;
    p -= sizeof ELF_PLATFORM;
    unsigned long u_platform = p;
    if (copy_to_user((void *)u_platform, ELF_PLATFORM, sizeof ELF_PLATFORM))
        return -EFAULT;
    u8 rnd[16];
    exec_random_bytes(rnd);
    // The subtraction comes before the rounding, so the 16 bytes fit below the platform string.
    // With p at 0xbefffe08 they go to 0xbefffdf0.
    p = (p - sizeof rnd) & ~15ul;
    unsigned long u_rand = p;
    if (copy_to_user((void *)u_rand, rnd, sizeof rnd))
        return -EFAULT;

    const cred *c = current_cred();
    elf_aux_info ai = {};
    ai.hwcap = (u32)elf_hwcap;
    ai.hwcap2 = (u32)elf_hwcap2;
    ai.phdr = (u32)phdr_addr;
    ai.phnum = hdr->e_phnum;
    ai.base = (u32)interp_base;
    ai.flags = bprm->preserve_argv0 ? 1 : 0;
    // This is the program's own entry point even when an interpreter runs first; the interpreter
    // reads it from the vector to know where to jump when it has finished.
    ai.entry = (u32)entry;
    ai.uid = c->uid;
    ai.euid = c->euid;
    ai.gid = c->gid;
    ai.egid = c->egid;
    ai.secure = bprm->secureexec;
    ai.random = (u32)u_rand;
    ai.execfn = (u32)bprm->exec;
    ai.platform = (u32)u_platform;
    // -1 means that no open descriptor for the program is handed over.
    ai.execfd = bprm->have_execfd ? bprm->execfd : -1;
    u32 auxv[2 * AT_VECTOR_PAIRS];
    int auxwords = elf_build_auxv(auxv, &ai);
    // The copy in the mm is what elf_core_dump writes out later. Clearing it first puts zeros
    // after the last pair, and the dump's scan stops at a zero type.
    memset(mm->saved_auxv, 0, sizeof mm->saved_auxv);
    for (int i = 0; i < auxwords && i < (int)(sizeof mm->saved_auxv / sizeof mm->saved_auxv[0]); i++)
        mm->saved_auxv[i] = auxv[i];

    // One word for argc, the argv pointers and their null, then the envp pointers and their null.
    // For argc 2 and envc 3 that is 8 words.
    unsigned long items = 1 + (unsigned long)bprm->argc + 1 + (unsigned long)bprm->envc + 1;
    // The whole block is sized before anything is written, so it can be filled upwards from an
    // aligned sp. With 8 items and 38 auxiliary words, 46 words take 184 bytes and sp ends 192
    // below p; the 8 spare bytes lie above the vector.
    unsigned long sp = (p - (items + (unsigned long)auxwords) * 4) & ~15ul;
    bprm->p = sp;
    u32 *words = (u32 *)sp;
    if (put_user((u32)bprm->argc, words++))
        return -EFAULT;
    // The strings lie from the start of the string area upwards: the
    // arguments, then the environment.
    unsigned long q = strings;
    mm->arg_start = q;
    for (int i = 0; i < bprm->argc; i++) {
        if (put_user((u32)q, words++))
            return -EFAULT;
        // The length includes the NUL, so adding it to q gives the next string. Zero means the
        // string could not be read, and a value above the limit means no NUL was found within it.
        long len = strnlen_user((const char *)q, (long)MAX_ARG_STRLEN);
        if (!len || len > (long)MAX_ARG_STRLEN)
            return -EINVAL;
        q += (unsigned long)len;
    }
    if (put_user((u32)0, words++))
        return -EFAULT;
    // The environment starts right where the arguments end, so q simply runs on. The arg_start to
    // arg_end range is also what the core dump reads for the command line.
    mm->arg_end = mm->env_start = q;
    for (int i = 0; i < bprm->envc; i++) {
        if (put_user((u32)q, words++))
            return -EFAULT;
        long len = strnlen_user((const char *)q, (long)MAX_ARG_STRLEN);
        if (!len || len > (long)MAX_ARG_STRLEN)
            return -EINVAL;
        q += (unsigned long)len;
    }
    if (put_user((u32)0, words++))
        return -EFAULT;
    mm->env_end = q;
    if (copy_to_user(words, auxv, (unsigned long)auxwords * 4))
        return -EFAULT;
    return 0;
}


// ---- core dumps ----

// The per-thread status and process information of this processor's ELF
// core files.
struct elf_prstatus {
    s32 si_signo, si_code, si_errno;
    s16 pr_cursig;
    u16 pad;
    u32 pr_sigpend, pr_sighold;
    s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    u32 pr_utime[2], pr_stime[2], pr_cutime[2], pr_cstime[2];
    u32 pr_reg[18];
    s32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 148, "prstatus is 148 bytes");

struct elf_prpsinfo {
    char pr_state, pr_sname, pr_zomb, pr_nice;
    u32 pr_flag;
    u16 pr_uid, pr_gid;
    s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    char pr_fname[16];
    char pr_psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 124, "prpsinfo is 124 bytes");

struct elf_siginfo_note {
    s32 si_signo, si_errno, si_code;
    u32 fill[29];
};

constexpr u32 NT_PRSTATUS = 1, NT_PRFPREG = 2, NT_PRPSINFO = 3, NT_AUXV = 6, NT_SIGINFO = 0x53494749,
              NT_FILE = 0x46494c45, NT_VFP = 0x400;

// The floating-point register note of this processor's core files: the
// old floating-point accelerator's layout, which no program here uses, so
// it is written empty.
struct elf_fpregset {
    u32 fpregs[8 * 3];
    u32 fpsr, fpcr;
    u8 ftype[8];
    u32 init_flag;
};
static_assert(sizeof(elf_fpregset) == 116, "the floating-point register note is 116 bytes");

// The VFP/NEON registers: d0..d31 and FPSCR, as the tracer's register set.
struct __attribute__((packed)) elf_vfpregset {
    u64 fpregs[32];
    u32 fpscr;
};
static_assert(sizeof(elf_vfpregset) == 260, "the VFP register note is 260 bytes");

// Gives the bytes write_note will emit for the same name and length, with name and contents each
// padded to 4. For "CORE" and 148 bytes that is 12 + 8 + 148 = 168. The two functions must change
// together, because the total goes into the file before the notes do.
u32 note_size(const char *name, u32 descsz)
{
    u32 namesz = (u32)strlen(name) + 1;
    return (u32)sizeof(elf32_note) + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
}

bool write_note(coredump_params *cprm, const char *name, u32 type, const void *desc, u32 descsz)
{
    // The lengths in the header are the unpadded ones, and the name's includes its NUL; a reader
    // works out the padding itself.
    elf32_note n = {(u32)strlen(name) + 1, descsz, type};
    return dump_emit(cprm, &n, sizeof n) && dump_emit(cprm, name, (int)n.n_namesz) && dump_align(cprm, 4) &&
           dump_emit(cprm, desc, (int)descsz) && dump_align(cprm, 4);
}

// The mapped-files note: the count and the page size, then (start, end,
// offset in pages) of each file-backed mapping, then their path names, each
// with its NUL. Null when memory is short (the note then lists none).
u32 *build_file_note(mm_struct *mm, u32 *size_out)
{
    char *path_buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!path_buf)
        return nullptr;
    // The first pass counts and measures, the second fills. Two mappings with 6-character paths
    // need 8 + 2 * 12 + 14 = 46 bytes, and the names begin at byte 32.
    u32 count = 0, names = 0;
    vm_area_struct *v;
    list_for_each_entry(v, &mm->mmap_list, vm_list) {
        if (!v->vm_file)
            continue;
        char *p = d_path(&v->vm_file->f_path, path_buf, PATH_MAX);
        count++;
        // A path that cannot be formed takes one byte, the NUL of an empty name, which matches
        // what the second pass writes for it.
        names += IS_ERR(p) ? 1 : (u32)strlen(p) + 1;
    }
    u32 size = 8 + count * 12 + names;
    // A note beyond 4 MiB is not written.
    u32 *note = size <= (4u << 20) ? (u32 *)kmalloc(size, GFP_KERNEL) : nullptr;
    if (!note) {
        kfree(path_buf);
        return nullptr;
    }
    note[0] = count;
    note[1] = (u32)PAGE_SIZE;
    u32 i = 0;
    char *name = (char *)(note + 2 + count * 3);
    list_for_each_entry(v, &mm->mmap_list, vm_list) {
        // The table has room for count rows, so a mapping beyond that number is left out and
        // cannot run into the names.
        if (!v->vm_file || i == count)
            continue;
        note[2 + i * 3] = (u32)v->vm_start;
        note[3 + i * 3] = (u32)v->vm_end;
        note[4 + i * 3] = (u32)v->vm_pgoff;
        char *p = d_path(&v->vm_file->f_path, path_buf, PATH_MAX);
        size_t len = IS_ERR(p) ? 0 : strlen(p);
        // The names were measured above; one that grew is cut.
        size_t room = (size_t)((char *)note + size - name) - 1;
        if (len > room)
            len = room;
        if (len)
            memcpy(name, p, len);
        name[len] = 0;
        name += len + 1;
        i++;
    }
    kfree(path_buf);
    *size_out = (u32)(name - (char *)note);
    return note;
}

// Used twice by elf_core_dump: for the file size in a mapping's program header and for the choice
// of which contents to write. Both must give the same answer, or the later segments would no
// longer lie at their recorded offsets.
bool vma_dumpable(const vm_area_struct *v)
{
    return !(v->vm_flags & (VM_DONTDUMP | VM_IO | VM_PFNMAP)) && (v->vm_flags & VM_READ);
}

} // namespace

// The ELF core: the header, a note segment and a load segment for each
// dumpable mapping, the notes, then the contents page by page (pages that
// cannot be read are skipped as holes).
extern "C" int elf_core_dump(coredump_params *cprm)
{
    task_struct *t = current;
    mm_struct *mm = t->mm;
    if (!mm || !cprm->file)
        return 0;
    // The mappings are counted first because the ELF header, which goes out before anything else,
    // holds the number of program headers.
    int segs = 0;
    vm_area_struct *v;
    list_for_each_entry(v, &mm->mmap_list, vm_list)
        segs++;

    elf_prstatus prs = {};
    prs.si_signo = prs.pr_cursig = (s16)cprm->signr;
    prs.pr_pid = t->pid;
    prs.pr_pgrp = prs.pr_sid = t->tgid;
    // Without saved registers the note still goes out, with the register words left zero.
    if (cprm->regs)
        memcpy(prs.pr_reg, cprm->regs, sizeof prs.pr_reg);
    prs.pr_fpvalid = 1;
    elf_fpregset fpr = {};
    elf_vfpregset vfp = {};
    {
        // The registers are fetched into an aligned local array and then copied, since a member of
        // a packed struct need not have the alignment a u64 pointer requires.
        u64 regs[32];
        u32 fpscr = 0;
        vfp_get_task_state(t, regs, &fpscr);
        memcpy(vfp.fpregs, regs, sizeof regs);
        vfp.fpscr = fpscr;
    }
    elf_prpsinfo psi = {};
    psi.pr_state = 0;
    psi.pr_sname = 'R';
    psi.pr_pid = t->tgid;
    psi.pr_uid = (u16)current_cred()->uid;
    psi.pr_gid = (u16)current_cred()->gid;
    strncpy(psi.pr_fname, t->comm, sizeof psi.pr_fname);
    {
        unsigned long len = mm->arg_end - mm->arg_start;
        // At most 79 bytes are taken, so the zeroed array keeps a NUL at its end.
        if (len >= sizeof psi.pr_psargs)
            len = sizeof psi.pr_psargs - 1;
        if (len && access_remote_vm(mm, mm->arg_start, psi.pr_psargs, (int)len, FOLL_FORCE) == (int)len)
            for (unsigned long i = 0; i + 1 < len; i++)
                if (!psi.pr_psargs[i])
                    psi.pr_psargs[i] = ' ';
    }
    elf_siginfo_note si = {};
    si.si_signo = cprm->signr;
    u32 auxv_words = 0;
    // The vector is type and value pairs ended by a zero type, so the scan steps by two and looks
    // at the types. The end pair is added to the count afterwards.
    while (auxv_words + 2 <= sizeof mm->saved_auxv / sizeof mm->saved_auxv[0] && mm->saved_auxv[auxv_words])
        auxv_words += 2;
    auxv_words += 2; // AT_NULL
    u32 auxv[2 * AT_VECTOR_PAIRS] = {};
    for (u32 i = 0; i < auxv_words && i < 2 * AT_VECTOR_PAIRS; i++)
        auxv[i] = (u32)mm->saved_auxv[i];
    // Stands in for the mapped-files note when build_file_note returns null: no entries, and the
    // page size.
    u32 no_files[2] = {0, (u32)PAGE_SIZE};
    u32 nt_file_size = sizeof no_files;
    u32 *nt_file = build_file_note(mm, &nt_file_size);
    if (!nt_file)
        nt_file_size = sizeof no_files;
    const void *nt_file_desc = nt_file ? (const void *)nt_file : (const void *)no_files;
    // The many early returns below would each have to free the note; the destructor does it on
    // whichever way the function is left.
    struct freed_at_return {
        void *p;
        ~freed_at_return() { kfree(p); }
    } nt_file_guard{nt_file};

    // This sum must name the same notes, with the same sizes, as the write_note calls below. It
    // fixes both the note segment's length and where the memory contents start.
    u32 notes = note_size("CORE", sizeof prs) + note_size("CORE", sizeof psi) + note_size("CORE", sizeof si) +
                note_size("CORE", auxv_words * 4) + note_size("CORE", nt_file_size) +
                note_size("CORE", sizeof fpr) + note_size("KAVRO", sizeof vfp);
    elf32_hdr eh = {};
    // The string is split after \x7f because E is a hexadecimal digit and would otherwise be read
    // as part of the escape. The bytes after the magic say 32-bit, little-endian, version 1.
    memcpy(eh.e_ident, "\x7f" "ELF\x01\x01\x01", 7);
    eh.e_type = ET_CORE;
    eh.e_machine = EM_ARM;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof eh;
    eh.e_flags = 0x05000000;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(elf32_phdr);
    // One more than the mappings, for the note segment.
    eh.e_phnum = (u16)(segs + 1);
    if (!dump_emit(cprm, &eh, sizeof eh))
        return 0;
    // The notes follow directly after the program headers. With 10 mappings that is 52 + 11 * 32 =
    // 404.
    u32 offset = (u32)sizeof eh + (u32)(segs + 1) * sizeof(elf32_phdr);
    elf32_phdr note = {};
    note.p_type = PT_NOTE;
    note.p_offset = offset;
    note.p_filesz = notes;
    if (!dump_emit(cprm, &note, sizeof note))
        return 0;
    // Contents start on the next page boundary after the notes; the dump_align call below moves
    // the file to this same place.
    u32 data = (offset + notes + PAGE_SIZE - 1) & ~(u32)(PAGE_SIZE - 1);
    list_for_each_entry(v, &mm->mmap_list, vm_list) {
        elf32_phdr ph = {};
        ph.p_type = PT_LOAD;
        ph.p_offset = data;
        ph.p_vaddr = (u32)v->vm_start;
        ph.p_memsz = (u32)(v->vm_end - v->vm_start);
        // A mapping that is not dumped still gets its header with its real memory size, so a
        // reader knows it existed, but takes up no room in the file.
        ph.p_filesz = vma_dumpable(v) ? ph.p_memsz : 0;
        ph.p_flags = ((v->vm_flags & VM_READ) ? PF_R : 0) | ((v->vm_flags & VM_WRITE) ? PF_W : 0) |
                     ((v->vm_flags & VM_EXEC) ? PF_X : 0);
        ph.p_align = PAGE_SIZE;
        data += ph.p_filesz;
        if (!dump_emit(cprm, &ph, sizeof ph))
            return 0;
    }
    if (!write_note(cprm, "CORE", NT_PRSTATUS, &prs, sizeof prs) ||
        !write_note(cprm, "CORE", NT_PRPSINFO, &psi, sizeof psi) ||
        !write_note(cprm, "CORE", NT_SIGINFO, &si, sizeof si) ||
        !write_note(cprm, "CORE", NT_AUXV, auxv, auxv_words * 4) ||
        !write_note(cprm, "CORE", NT_FILE, nt_file_desc, nt_file_size) ||
        !write_note(cprm, "CORE", NT_PRFPREG, &fpr, sizeof fpr) ||
        !write_note(cprm, "KAVRO", NT_VFP, &vfp, sizeof vfp))
        return 0;
    if (!dump_align(cprm, (int)PAGE_SIZE))
        return 0;
    char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!page)
        return 0;
    int ok = 1;
    list_for_each_entry(v, &mm->mmap_list, vm_list) {
        if (!vma_dumpable(v))
            continue;
        for (unsigned long a = v->vm_start; a < v->vm_end && ok; a += PAGE_SIZE) {
            // A page that cannot be read in full is skipped by its whole size, which keeps the
            // pages after it at the offsets promised by the headers.
            if (access_remote_vm(mm, a, page, (int)PAGE_SIZE, FOLL_FORCE) == (int)PAGE_SIZE)
                ok = dump_emit(cprm, page, (int)PAGE_SIZE);
            else
                ok = dump_skip(cprm, PAGE_SIZE);
        }
        if (!ok)
            break;
    }
    kfree(page);
    // 1 means the core was written to its end. A failed write, missing memory or nothing to dump
    // gives 0.
    return ok;
}

namespace {

int load_elf_binary(binprm *bprm);

binfmt_handler_record elf_format = {
    .lh = LIST_HEAD_INIT(elf_format.lh),
    .module = nullptr,
    .load_binary = load_elf_binary,
    .load_shlib = nullptr,
    .core_dump = elf_core_dump,
    .min_coredump = ELF_MIN_ALIGN,
};

// Works in two halves around begin_new_exec. The first reads and checks the program and its
// interpreter and plans both layouts without touching the running image; the second maps them,
// builds the stack and sets the registers. New checks that can refuse a file belong in the first
// half.
int load_elf_binary(binprm *bprm)
{
    elf32_hdr hdr;
    memcpy(&hdr, bprm->buf, sizeof hdr);
    int ret = elf_check_header(&hdr, (u32)elf_hwcap);
    if (ret)
        return ret;
    if (!bprm->file->f_op || !bprm->file->f_op->mmap)
        return -ENOEXEC;
    loff_t_k fsize = i_size_read(bprm->file->f_inode);
    elf32_phdr *ph = load_phdrs(&hdr, bprm->file, &ret);
    if (!ph)
        return ret;
    // What the exit path releases is declared and cleared before the first goto, so it can run
    // from any of them. The inner blocks further down exist for the same jumps: C++ does not allow
    // a goto past an initialised variable in the same scope.
    file *interp = nullptr;
    elf32_hdr ihdr;
    elf32_phdr *iph = nullptr;
    elf_layout lay = {}, ilay = {};
    int stack_exec;
    char *ipath = nullptr;
    for (int i = 0; i < hdr.e_phnum; i++) {
        if (ph[i].p_type != PT_INTERP)
            continue;
        ret = elf_check_interp_phdr(&ph[i], fsize);
        if (ret)
            goto out;
        ipath = (char *)kmalloc(ph[i].p_filesz, GFP_KERNEL);
        ret = -ENOMEM;
        if (!ipath)
            goto out;
        ret = read_exact(bprm->file, ipath, ph[i].p_filesz, ph[i].p_offset);
        if (ret)
            goto out;
        ret = elf_check_interp_path(ipath, ph[i].p_filesz);
        if (ret)
            goto out;
        interp = open_exec(ipath);
        if (IS_ERR(interp)) {
            ret = (int)PTR_ERR(interp);
            // The exit path drops the file when the pointer is not null, so the error pointer must
            // not stay in it.
            interp = nullptr;
            goto out;
        }
        would_dump(bprm, interp);
        ret = read_exact(interp, &ihdr, sizeof ihdr, 0);
        if (ret)
            goto out;
        // Just the first PT_INTERP counts; later ones are ignored.
        break;
    }
    // Three-valued: negative when the program has no PT_GNU_STACK header, otherwise whether the
    // stack is to be executable. The negative case is handled twice below, for the personality and
    // for the stack itself.
    stack_exec = elf_stack_exec(ph, hdr.e_phnum);
    if (interp) {
        // The interpreter's refusals say the library is bad.
        ret = -ELIBBAD;
        if (elf_check_header(&ihdr, (u32)elf_hwcap) || !interp->f_op || !interp->f_op->mmap)
            goto out;
        int err;
        iph = load_phdrs(&ihdr, interp, &err);
        if (!iph) {
            // A shortage of memory says nothing about the library, so it is passed on unchanged.
            ret = err == -ENOMEM ? err : -ELIBBAD;
            goto out;
        }
        ret = elf_plan_layout(&ihdr, iph, ihdr.e_phnum, i_size_read(interp->f_inode), false, TASK_SIZE, &ilay);
        if (ret == -ENOEXEC)
            ret = -ELIBBAD;
        if (ret)
            goto out;
    }
    {
        // A position-independent program with an interpreter goes at the
        // base, moved up by the mmap randomisation when randomising.
        u32 dyn_base = ELF_ET_DYN_BASE;
        // The offset is a whole number of pages. With mmap_rnd_bits at 8 and 4 KiB pages the base
        // moves up by at most 0xff000. The layout is planned with the moved base, so its limits
        // are checked for the address really used.
        if (exec_will_randomize(bprm))
            dyn_base += (get_random_u32() & ((1u << mmap_rnd_bits) - 1)) << PAGE_SHIFT;
        ret = elf_plan_layout_at(&hdr, ph, hdr.e_phnum, fsize, interp != nullptr, TASK_SIZE, dyn_base, &lay);
    }
    if (ret)
        goto out;

    // The point of no return.
    ret = begin_new_exec(bprm);
    if (ret)
        goto out;
    {
        // The execution domain resets; the address space is a 32-bit one
        // (26-bit programs are refused by the header checks). A program
        // without PT_GNU_STACK may expect readable memory to be
        // executable.
        unsigned int pers = (current->personality & ~(unsigned int)PER_MASK) | ADDR_LIMIT_32BIT;
        if (stack_exec < 0)
            pers |= READ_IMPLIES_EXEC;
        current->personality = pers;
    }
    setup_new_exec(bprm);
    // Without PT_GNU_STACK the program may expect an executable stack.
    ret = setup_arg_pages(bprm, TASK_SIZE, stack_exec < 0 ? 1 : stack_exec);
    if (ret)
        goto out;
    {
        // The program is mapped before its interpreter, so an interpreter without a fixed address
        // is placed around it.
        unsigned long bias = map_segments(bprm->file, ph, hdr.e_phnum, &lay);
        if (is_err_addr(bias)) {
            ret = (int)(long)bias;
            goto out;
        }
        unsigned long entry = bias + hdr.e_entry;
        unsigned long interp_base = 0;
        if (interp) {
            unsigned long ibias = map_segments(interp, iph, ihdr.e_phnum, &ilay);
            if (is_err_addr(ibias)) {
                ret = (int)(long)ibias;
                goto out;
            }
            interp_base = ibias + ilay.first_vaddr;
            // With an interpreter the first instruction run is the interpreter's; the program's
            // own entry point goes into the auxiliary vector instead.
            entry = ibias + ihdr.e_entry;
            if (entry >= TASK_SIZE) {
                ret = -EINVAL;
                goto out;
            }
        }
        // Where the program headers are in the new image.
        unsigned long phdr_addr = 0;
        for (int i = 0; i < hdr.e_phnum; i++)
            if (ph[i].p_type == PT_PHDR)
                phdr_addr = bias + ph[i].p_vaddr;
        // Without a PT_PHDR header the table is looked for inside a segment that holds all of it.
        // With e_phoff 52 and a segment from file offset 0 at 0x10000, it is at bias + 0x10034. If
        // no segment holds it the address stays 0.
        if (!phdr_addr)
            for (int i = 0; i < hdr.e_phnum; i++)
                if (ph[i].p_type == PT_LOAD && hdr.e_phoff >= ph[i].p_offset &&
                    (u64)hdr.e_phoff + hdr.e_phnum * sizeof(elf32_phdr) <= (u64)ph[i].p_offset + ph[i].p_filesz) {
                    phdr_addr = bias + ph[i].p_vaddr + (hdr.e_phoff - ph[i].p_offset);
                    break;
                }
        mm_struct *mm = current->mm;
        // The starting value is above any address, so the first executable segment replaces it; if
        // there is none, start_code is stored as 0.
        unsigned long start_code = ~0ul, end_code = 0, start_data = 0, end_data = 0;
        for (int i = 0; i < hdr.e_phnum; i++) {
            if (ph[i].p_type != PT_LOAD)
                continue;
            unsigned long a = bias + ph[i].p_vaddr;
            if ((ph[i].p_flags & PF_X) && a < start_code)
                start_code = a;
            if ((ph[i].p_flags & PF_X) && a + ph[i].p_filesz > end_code)
                end_code = a + ph[i].p_filesz;
            // The data start is the last segment's (the data follows the
            // text and any read-only segments).
            if (a > start_data)
                start_data = a;
            if (a + ph[i].p_filesz > end_data)
                end_data = a + ph[i].p_filesz;
        }
        mm->start_code = start_code == ~0ul ? 0 : start_code;
        mm->end_code = end_code;
        mm->start_data = start_data;
        mm->end_data = end_data;
        mm->start_brk = mm->brk = exec_heap_start(page_up(bias + lay.end_vaddr));
        // Needs the stack that setup_arg_pages put in place, and leaves bprm->p pointing at argc,
        // which start_thread then takes as the stack pointer.
        ret = create_elf_tables(bprm, &hdr, bias + hdr.e_entry, interp_base, phdr_addr);
        if (ret)
            goto out;
        finalize_exec(bprm);
        start_thread(task_pt_regs(current), entry, bprm->p);
        ret = 0;
    }
out:
    // Success passes through here as well, since the interpreter's file reference and the tables
    // are needed just for loading.
    if (interp)
        fput(interp);
    kfree(ipath);
    kfree(iph);
    kfree(ph);
    return ret;
}

int init_elf_binfmt()
{
    register_binfmt(&elf_format);
    return 0;
}

} // namespace

core_initcall(init_elf_binfmt);
