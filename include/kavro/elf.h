// The 32-bit ELF records the program loader reads and the core dumper
// writes, and the checks and tables that need no address space (host-tested).
#pragma once

#include <kavro/types.h>

#define EI_NIDENT 16
#define EI_CLASS 4
#define EI_DATA 5
#define EI_VERSION 6
#define EI_OSABI 7
#define ELFCLASS32 1
#define ELFDATA2LSB 1
#define EV_CURRENT 1
#define ELFOSABI_ARM_FDPIC 65 // 'A'

#define ET_EXEC 2
#define ET_DYN 3
#define ET_CORE 4
#define EM_ARM 40

#define PT_NULL 0
#define PT_LOAD 1
#define PT_INTERP 3
#define PT_NOTE 4
#define PT_PHDR 6
#define PT_GNU_STACK 0x6474e551u

#define PF_X 1u
#define PF_W 2u
#define PF_R 4u

// e_flags: the EABI version in the top byte; for version 0 (old) objects
// the 26-bit and float flags below mean something.
#define EF_ARM_EABI_MASK 0xff000000u
#define EF_ARM_APCS_26 0x08u
#define EF_ARM_FLOAT_MASK 0x600u
#define EF_ARM_VFP_FLOAT 0x400u

// Auxiliary vector types.
#define AT_NULL 0
#define AT_IGNORE 1
#define AT_EXECFD 2
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_UID 11
#define AT_EUID 12
#define AT_GID 13
#define AT_EGID 14
#define AT_PLATFORM 15
#define AT_HWCAP 16
#define AT_CLKTCK 17
#define AT_SECURE 23
#define AT_RANDOM 25
#define AT_HWCAP2 26
#define AT_EXECFN 31
#define AT_SYSINFO_EHDR 33

// The processor capability bits the checks look at (AT_HWCAP).
#define HWCAP_SWP (1u << 0)
#define HWCAP_HALF (1u << 1)
#define HWCAP_THUMB (1u << 2)
#define HWCAP_26BIT (1u << 3)
#define HWCAP_FAST_MULT (1u << 4)
#define HWCAP_FPA (1u << 5)
#define HWCAP_VFP (1u << 6)
#define HWCAP_EDSP (1u << 7)
#define HWCAP_JAVA (1u << 8)
#define HWCAP_IWMMXT (1u << 9)
#define HWCAP_CRUNCH (1u << 10)
#define HWCAP_THUMBEE (1u << 11)
#define HWCAP_NEON (1u << 12)
#define HWCAP_VFPv3 (1u << 13)
#define HWCAP_VFPv3D16 (1u << 14)
#define HWCAP_TLS (1u << 15)
#define HWCAP_VFPv4 (1u << 16)
#define HWCAP_IDIVA (1u << 17)
#define HWCAP_IDIVT (1u << 18)
#define HWCAP_VFPD32 (1u << 19)
#define HWCAP_LPAE (1u << 20)
#define HWCAP_EVTSTRM (1u << 21)

struct elf32_hdr {
    u8 e_ident[EI_NIDENT];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u32 e_entry;
    u32 e_phoff;
    u32 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52, "the ELF header is 52 bytes");

struct elf32_phdr {
    u32 p_type;
    u32 p_offset;
    u32 p_vaddr;
    u32 p_paddr;
    u32 p_filesz;
    u32 p_memsz;
    u32 p_flags;
    u32 p_align;
};
static_assert(sizeof(elf32_phdr) == 32, "a program header is 32 bytes");

struct elf32_note {
    u32 n_namesz;
    u32 n_descsz;
    u32 n_type;
};

// The layout of the loadable segments, computed before anything is mapped.
struct elf_layout {
    u32 first_vaddr;   // page-aligned start of the lowest PT_LOAD
    u32 end_vaddr;     // end (memsz) of the highest PT_LOAD
    u32 total_size;    // end_vaddr - first_vaddr, page aligned
    u32 max_align;     // the largest power-of-two p_align (at least a page)
    u32 load_bias;     // what every p_vaddr is moved by (0 until mapped for a non-fixed image)
    bool fixed;        // each segment at bias + p_vaddr (else the first mapping chooses)
    int nr_loads;
};

// What the auxiliary vector carries; the builder writes the table's order.
struct elf_aux_info {
    u32 hwcap, hwcap2;
    u32 phdr, phnum, base, flags, entry;
    u32 uid, euid, gid, egid, secure;
    u32 random, execfn;
    u32 platform;      // 0: no platform string
    int execfd;        // -1: none
    u32 sysinfo_ehdr;  // 0: no vDSO
};

#define ELF_ET_DYN_BASE 0x400000u
#define ELF_MIN_ALIGN 4096u
// The longest auxiliary vector, in (type, value) pairs with AT_NULL.
#define AT_VECTOR_PAIRS 24

extern "C" {
// The header checks of a program (err) or of its interpreter (the caller
// turns a refusal into ELIBBAD): 0 or -ENOEXEC.
int elf_check_header(const elf32_hdr *hdr, u32 hwcap);
// The size of the program-header table: 0 with *size set, or -ENOEXEC
// (entry size not 32, or the table empty or above 4096 bytes). The table
// must also lie within the file of `file_size` bytes (-ENOEXEC otherwise;
// the caller reads it in full).
int elf_phdr_table_size(const elf32_hdr *hdr, loff_t_k file_size, u32 *size);
// A PT_INTERP entry's length and place: 0 or -ENOEXEC (2..4096 bytes) or
// -EIO (past the end of the file). `path` after the read: its last byte
// must be a NUL.
int elf_check_interp_phdr(const elf32_phdr *ph, loff_t_k file_size);
int elf_check_interp_path(const char *path, u32 len);
// Whether PT_GNU_STACK asks for an executable stack: 1, 0, or -1 when
// absent.
int elf_stack_exec(const elf32_phdr *ph, int n);
// Checks every PT_LOAD (page-aligned offsets, file size within memory size
// and within the file, nothing at or beyond the user limit, sums without
// wrap-around) and computes the layout. `fixed_base`: a position-independent
// program with an interpreter goes at ELF_ET_DYN_BASE; otherwise it is
// placed by the first mapping. 0, -EINVAL (a bad segment), -EIO (beyond the
// file) or -ENOEXEC (no loadable segment).
int elf_plan_layout(const elf32_hdr *hdr, const elf32_phdr *ph, int n, loff_t_k file_size,
                    bool interp_present, u32 task_size, elf_layout *out);
// The same with the base a position-independent program with an
// interpreter goes at (ELF_ET_DYN_BASE moved up by the mmap randomisation
// when the layout is randomised; aligned down to the largest p_align).
int elf_plan_layout_at(const elf32_hdr *hdr, const elf32_phdr *ph, int n, loff_t_k file_size,
                       bool interp_present, u32 task_size, u32 dyn_base, elf_layout *out);
// The page protection of a segment: read 1, write 2, exec 4.
static inline unsigned long elf_segment_prot(u32 p_flags)
{
    return ((p_flags & PF_R) ? 1u : 0u) | ((p_flags & PF_W) ? 2u : 0u) | ((p_flags & PF_X) ? 4u : 0u);
}
// The auxiliary vector in the order of the table, into out (at most
// AT_VECTOR_PAIRS pairs); the number of words written, AT_NULL included.
int elf_build_auxv(u32 *out, const elf_aux_info *info);
}
