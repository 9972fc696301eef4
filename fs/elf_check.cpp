// The program loader's checks and tables that need no address space: the
// header, the program-header table, the interpreter entry, the layout of the
// loadable segments and the auxiliary vector. Every sum is done in 64 bits
// so that nothing wraps, and every file range is checked against the file
// size, so that the loader never reads past the file.
#include <kavro/elf.h>
#include <kavro/errno.h>

namespace {

constexpr u32 kPage = ELF_MIN_ALIGN;

bool elf_magic(const elf32_hdr *h)
{
    return h->e_ident[0] == 0x7f && h->e_ident[1] == 'E' && h->e_ident[2] == 'L' && h->e_ident[3] == 'F';
}

u64 page_down(u64 v) { return v & ~(u64)(kPage - 1); }
u64 page_up(u64 v) { return (v + kPage - 1) & ~(u64)(kPage - 1); }

} // namespace

extern "C" {

int elf_check_header(const elf32_hdr *h, u32 hwcap)
{
    if (!elf_magic(h))
        return -ENOEXEC;
    if (h->e_ident[EI_CLASS] != ELFCLASS32 || h->e_ident[EI_DATA] != ELFDATA2LSB)
        return -ENOEXEC;
    if (h->e_type != ET_EXEC && h->e_type != ET_DYN)
        return -ENOEXEC;
    if (h->e_machine != EM_ARM)
        return -ENOEXEC;
    if (h->e_entry & 1) {
        if (!(hwcap & HWCAP_THUMB))
            return -ENOEXEC;
    } else if (h->e_entry & 3) {
        return -ENOEXEC;
    }
    if ((h->e_flags & EF_ARM_EABI_MASK) == 0) {
        if ((h->e_flags & EF_ARM_APCS_26) && !(hwcap & HWCAP_26BIT))
            return -ENOEXEC;
        if ((h->e_flags & EF_ARM_FLOAT_MASK) == EF_ARM_VFP_FLOAT && !(hwcap & HWCAP_VFP))
            return -ENOEXEC;
    }
    if (h->e_ident[EI_OSABI] == ELFOSABI_ARM_FDPIC)
        return -ENOEXEC;
    return 0;
}

int elf_phdr_table_size(const elf32_hdr *h, loff_t_k file_size, u32 *size)
{
    if (h->e_phentsize != sizeof(elf32_phdr))
        return -ENOEXEC;
    u32 n = (u32)h->e_phnum * sizeof(elf32_phdr);
    if (n == 0 || n > 4096)
        return -ENOEXEC;
    if (file_size < 0 || (u64)h->e_phoff + n > (u64)file_size)
        return -ENOEXEC;
    *size = n;
    return 0;
}

int elf_check_interp_phdr(const elf32_phdr *ph, loff_t_k file_size)
{
    if (ph->p_filesz < 2 || ph->p_filesz > 4096)
        return -ENOEXEC;
    if (file_size < 0 || (u64)ph->p_offset + ph->p_filesz > (u64)file_size)
        return -EIO;
    return 0;
}

int elf_check_interp_path(const char *path, u32 len)
{
    if (len < 2 || path[len - 1] != 0)
        return -ENOEXEC;
    return 0;
}

int elf_stack_exec(const elf32_phdr *ph, int n)
{
    for (int i = 0; i < n; i++)
        if (ph[i].p_type == PT_GNU_STACK)
            return (ph[i].p_flags & PF_X) ? 1 : 0;
    return -1;
}

int elf_plan_layout(const elf32_hdr *h, const elf32_phdr *ph, int n, loff_t_k file_size,
                    bool interp_present, u32 task_size, elf_layout *out)
{
    return elf_plan_layout_at(h, ph, n, file_size, interp_present, task_size, ELF_ET_DYN_BASE, out);
}

int elf_plan_layout_at(const elf32_hdr *h, const elf32_phdr *ph, int n, loff_t_k file_size,
                       bool interp_present, u32 task_size, u32 dyn_base, elf_layout *out)
{
    u64 lo = ~(u64)0, hi = 0;
    u32 align = kPage;
    int loads = 0;
    for (int i = 0; i < n; i++) {
        const elf32_phdr *p = &ph[i];
        if (p->p_type != PT_LOAD)
            continue;
        loads++;
        // The file offset and the address must agree within a page for the
        // page-aligned mapping.
        if ((p->p_offset & (kPage - 1)) != (p->p_vaddr & (kPage - 1)))
            return -EINVAL;
        if (p->p_filesz > p->p_memsz)
            return -EINVAL;
        u64 end = (u64)p->p_vaddr + p->p_memsz;
        if (p->p_vaddr >= task_size || end > task_size)
            return -EINVAL;
        if (file_size < 0 || (u64)p->p_offset + p->p_filesz > (u64)file_size)
            return -EIO;
        if (p->p_align > align && (p->p_align & (p->p_align - 1)) == 0)
            align = p->p_align;
        if (p->p_vaddr < lo)
            lo = p->p_vaddr;
        if (end > hi)
            hi = end;
    }
    if (!loads)
        return -ENOEXEC;
    u64 first = page_down(lo);
    u64 total = page_up(hi) - first;
    out->first_vaddr = (u32)first;
    out->end_vaddr = (u32)hi;
    out->max_align = align;
    out->nr_loads = loads;
    out->load_bias = 0;
    out->fixed = true;
    if (h->e_type == ET_DYN) {
        if (interp_present) {
            // A position-independent program goes at the base, aligned down
            // to its largest segment alignment.
            // The bias is taken modulo 2^32: an image linked above the
            // base moves down to it.
            u64 base = page_down((u64)dyn_base & ~(u64)(align - 1));
            if (base + (hi - first) > task_size)
                return -EINVAL;
            out->load_bias = (u32)(base - first);
        } else {
            // A loader run as a program: the first mapping chooses.
            out->fixed = false;
        }
    }
    if (total > task_size)
        return -EINVAL;
    out->total_size = (u32)total;
    return 0;
}

int elf_build_auxv(u32 *out, const elf_aux_info *in)
{
    int i = 0;
    auto put = [&](u32 type, u32 value) {
        out[i++] = type;
        out[i++] = value;
    };
    if (in->sysinfo_ehdr)
        put(AT_SYSINFO_EHDR, in->sysinfo_ehdr);
    put(AT_HWCAP, in->hwcap);
    put(AT_PAGESZ, 4096);
    put(AT_CLKTCK, 100);
    put(AT_PHDR, in->phdr);
    put(AT_PHENT, sizeof(elf32_phdr));
    put(AT_PHNUM, in->phnum);
    put(AT_BASE, in->base);
    put(AT_FLAGS, in->flags);
    put(AT_ENTRY, in->entry);
    put(AT_UID, in->uid);
    put(AT_EUID, in->euid);
    put(AT_GID, in->gid);
    put(AT_EGID, in->egid);
    put(AT_SECURE, in->secure);
    put(AT_RANDOM, in->random);
    put(AT_HWCAP2, in->hwcap2);
    put(AT_EXECFN, in->execfn);
    if (in->platform)
        put(AT_PLATFORM, in->platform);
    if (in->execfd >= 0)
        put(AT_EXECFD, (u32)in->execfd);
    put(AT_NULL, 0);
    return i;
}

} // extern "C"
