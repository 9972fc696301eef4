// Exec on the host: the ELF checks on cross-built programs and mutated
// copies, the layout and auxiliary vector, script lines, the argument
// limits and string copies (onto a fake address space), core-dump names,
// and the pipe ring through real pipe files.
#include <gtest/gtest.h>
#include <host_shim.h>

#include <kavro/binfmts.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/elf.h>
#include <kavro/stat.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/mm_types.h>
#include <kavro/pipe_fs_i.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" int script_fuzz_one(const unsigned char *data, size_t size);
extern "C" int elf_fuzz_one(const unsigned char *data, size_t size);
extern "C" int vfs_init_small();

// The pipe tunables at their defaults (the sysctl tables keep them in the
// kernel).
extern "C" {
unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_soft = 16384;
unsigned long pipe_user_pages_hard;
}

// ---- a fake address space: the top 8 MiB below the user limit ----
namespace {
constexpr unsigned long kFakeBase = TASK_SIZE - (8ul << 20);
std::vector<unsigned char> fake_stack(8ul << 20);
mm_struct fake_mm;

int fake_stack_access(binprm *bprm, unsigned long addr, void *buf, int len, bool write)
{
    if (bprm->mm != &fake_mm || addr < kFakeBase || addr + (unsigned long)len > TASK_SIZE)
        return 0;
    unsigned char *at = fake_stack.data() + (addr - kFakeBase);
    if (write)
        memcpy(at, buf, (size_t)len);
    else
        memcpy(buf, at, (size_t)len);
    return len;
}
} // namespace

namespace {

std::vector<unsigned char> read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

const u32 kHwcap = HWCAP_SWP | HWCAP_HALF | HWCAP_THUMB | HWCAP_VFP | HWCAP_NEON | HWCAP_TLS;

// Runs every check the loader makes before the point of no return on an
// image held in memory: 0 or the error it would give.
int check_image(const std::vector<unsigned char> &img, bool *has_interp = nullptr, elf_layout *lay_out = nullptr)
{
    if (img.size() < sizeof(elf32_hdr))
        return -ENOEXEC;
    elf32_hdr h;
    memcpy(&h, img.data(), sizeof h);
    int err = elf_check_header(&h, kHwcap);
    if (err)
        return err;
    u32 size;
    err = elf_phdr_table_size(&h, (loff_t_k)img.size(), &size);
    if (err)
        return err;
    std::vector<elf32_phdr> ph(h.e_phnum);
    memcpy(ph.data(), img.data() + h.e_phoff, size);
    bool interp = false;
    for (auto &p : ph) {
        if (p.p_type != PT_INTERP)
            continue;
        err = elf_check_interp_phdr(&p, (loff_t_k)img.size());
        if (err)
            return err;
        err = elf_check_interp_path((const char *)img.data() + p.p_offset, p.p_filesz);
        if (err)
            return err;
        interp = true;
    }
    if (has_interp)
        *has_interp = interp;
    elf_layout lay;
    err = elf_plan_layout(&h, ph.data(), h.e_phnum, (loff_t_k)img.size(), interp, TASK_SIZE, &lay);
    if (!err && lay_out)
        *lay_out = lay;
    return err;
}

elf32_hdr *hdr_of(std::vector<unsigned char> &img) { return (elf32_hdr *)img.data(); }
elf32_phdr *phdr_of(std::vector<unsigned char> &img, u32 type)
{
    elf32_hdr *h = hdr_of(img);
    for (int i = 0; i < h->e_phnum; i++) {
        auto *p = (elf32_phdr *)(img.data() + h->e_phoff) + i;
        if (p->p_type == type)
            return p;
    }
    return nullptr;
}

class CrossBuilt : public ::testing::Test {
protected:
    void SetUp() override
    {
        static_img = read_all(EXEC_FIXTURE_STATIC);
        pie_img = read_all(EXEC_FIXTURE_PIE);
        ASSERT_GT(static_img.size(), 1000u) << EXEC_FIXTURE_STATIC;
        ASSERT_GT(pie_img.size(), 1000u) << EXEC_FIXTURE_PIE;
    }
    std::vector<unsigned char> static_img, pie_img;
};

TEST_F(CrossBuilt, StaticAndPieProgramsPass)
{
    bool interp;
    elf_layout lay;
    ASSERT_EQ(check_image(static_img, &interp, &lay), 0);
    EXPECT_FALSE(interp);
    EXPECT_TRUE(lay.fixed);
    EXPECT_EQ(lay.load_bias, 0u);
    EXPECT_EQ(hdr_of(static_img)->e_type, ET_EXEC);

    ASSERT_EQ(check_image(pie_img, &interp, &lay), 0);
    EXPECT_TRUE(interp);
    EXPECT_EQ(hdr_of(pie_img)->e_type, ET_DYN);
    // A position-independent program with an interpreter goes at 0x400000.
    EXPECT_TRUE(lay.fixed);
    EXPECT_EQ(lay.load_bias + lay.first_vaddr, ELF_ET_DYN_BASE);
    elf32_phdr *ip = phdr_of(pie_img, PT_INTERP);
    ASSERT_NE(ip, nullptr);
    // The interpreter is an absolute path that fills the segment with its
    // final zero.
    const char *interp_path = (const char *)pie_img.data() + ip->p_offset;
    EXPECT_EQ(interp_path[0], '/');
    EXPECT_EQ(strlen(interp_path) + 1, ip->p_filesz);
    EXPECT_EQ(elf_stack_exec((elf32_phdr *)(pie_img.data() + hdr_of(pie_img)->e_phoff), hdr_of(pie_img)->e_phnum), 0);
}

TEST(ElfLayout, ARandomisedPieBaseIsAlignedDownToTheLargestSegmentAlignment)
{
    // Two PT_LOAD headers of a position-independent program with an
    // interpreter; the second's alignment is the largest.
    elf32_hdr h = {};
    h.e_type = ET_DYN;
    elf32_phdr ph[2] = {};
    ph[0].p_type = ph[1].p_type = PT_LOAD;
    ph[0].p_filesz = ph[0].p_memsz = 0x3000;
    ph[0].p_align = 0x1000;
    ph[1].p_offset = 0x3000;
    ph[1].p_vaddr = 0x13000;
    ph[1].p_filesz = ph[1].p_memsz = 0x1000;
    const struct {
        u32 first_vaddr, align, base, bias;
        int err;
    } cases[] = {
        {0, 0x1000, ELF_ET_DYN_BASE, ELF_ET_DYN_BASE, 0},
        // The randomised base moves by whole pages, then goes down to the
        // alignment.
        {0, 0x1000, ELF_ET_DYN_BASE + 0x5000, ELF_ET_DYN_BASE + 0x5000, 0},
        {0, 0x10000, ELF_ET_DYN_BASE + 0x5000, ELF_ET_DYN_BASE, 0},
        {0, 0x10000, ELF_ET_DYN_BASE + 0x1f000, ELF_ET_DYN_BASE + 0x10000, 0},
        {0, 0x100000, ELF_ET_DYN_BASE + 0xff000, ELF_ET_DYN_BASE, 0},
        // A non-power-of-two alignment is ignored.
        {0, 0x3000, ELF_ET_DYN_BASE + 0x5000, ELF_ET_DYN_BASE + 0x5000, 0},
        // An image linked above the base is moved down to it.
        {0x800000, 0x1000, ELF_ET_DYN_BASE, ELF_ET_DYN_BASE - 0x800000, 0},
        // A base that leaves no room below the user limit.
        {0, 0x1000, 0xbeff0000u, 0, -EINVAL},
    };
    for (const auto &c : cases) {
        ph[0].p_vaddr = c.first_vaddr;
        ph[1].p_vaddr = c.first_vaddr + 0x13000;
        ph[1].p_align = c.align;
        elf_layout lay = {};
        int err = elf_plan_layout_at(&h, ph, 2, 0x4000, true, TASK_SIZE, c.base, &lay);
        EXPECT_EQ(err, c.err) << std::hex << c.base << " " << c.align;
        if (err)
            continue;
        EXPECT_TRUE(lay.fixed);
        EXPECT_EQ(lay.load_bias, c.bias) << std::hex << c.base << " " << c.align;
        // The image starts at the (aligned) base.
        EXPECT_EQ((u32)(lay.load_bias + lay.first_vaddr), c.bias + c.first_vaddr);
    }
}

TEST_F(CrossBuilt, TheLoaderRunAsAProgramIsPlacedByItsFirstMapping)
{
    // The same position-independent image without an interpreter, as the
    // loader itself is: bias 0, a non-fixed first mapping.
    std::vector<unsigned char> img = pie_img;
    phdr_of(img, PT_INTERP)->p_type = PT_NULL;
    elf_layout lay;
    ASSERT_EQ(check_image(img, nullptr, &lay), 0);
    EXPECT_FALSE(lay.fixed);
    EXPECT_EQ(lay.load_bias, 0u);
    EXPECT_GT(lay.total_size, 0u);
}

struct Mutation {
    const char *what;
    bool pie;
    std::function<void(std::vector<unsigned char> &)> apply;
    int expected;
};

TEST_F(CrossBuilt, MutatedCopiesGetTheirErrors)
{
    const Mutation table[] = {
        {"bad magic", false, [](auto &i) { i[1] = 'X'; }, -ENOEXEC},
        {"64-bit class", false, [](auto &i) { i[EI_CLASS] = 2; }, -ENOEXEC},
        {"big endian", false, [](auto &i) { i[EI_DATA] = 2; }, -ENOEXEC},
        {"relocatable object", false, [](auto &i) { hdr_of(i)->e_type = 1; }, -ENOEXEC},
        {"core file", false, [](auto &i) { hdr_of(i)->e_type = ET_CORE; }, -ENOEXEC},
        {"x86 machine", false, [](auto &i) { hdr_of(i)->e_machine = 3; }, -ENOEXEC},
        {"misaligned ARM entry", false, [](auto &i) { hdr_of(i)->e_entry = (hdr_of(i)->e_entry & ~3u) | 2; }, -ENOEXEC},
        {"FDPIC OS ABI", false, [](auto &i) { i[EI_OSABI] = 'A'; }, -ENOEXEC},
        {"old 26-bit flags", false, [](auto &i) { hdr_of(i)->e_flags = EF_ARM_APCS_26; }, -ENOEXEC},
        {"program header size 33", false, [](auto &i) { hdr_of(i)->e_phentsize = 33; }, -ENOEXEC},
        {"no program headers", false, [](auto &i) { hdr_of(i)->e_phnum = 0; }, -ENOEXEC},
        {"129 program headers", false, [](auto &i) { hdr_of(i)->e_phnum = 129; }, -ENOEXEC},
        {"table past the file", false, [](auto &i) { hdr_of(i)->e_phoff = (u32)i.size() - 16; }, -ENOEXEC},
        {"table offset wraps", false, [](auto &i) { hdr_of(i)->e_phoff = 0xfffffff0u; }, -ENOEXEC},
        {"file size over memory size", false,
         [](auto &i) { auto *p = phdr_of(i, PT_LOAD); p->p_memsz = p->p_filesz - 1; }, -EINVAL},
        {"offset and address disagree in the page", false,
         [](auto &i) { phdr_of(i, PT_LOAD)->p_offset += 4; }, -EINVAL},
        {"segment at the user limit", false,
         [](auto &i) { auto *p = phdr_of(i, PT_LOAD); p->p_vaddr = TASK_SIZE; p->p_offset = 0; }, -EINVAL},
        {"segment wraps the address space", false,
         [](auto &i) { phdr_of(i, PT_LOAD)->p_memsz = 0xfffff000u; }, -EINVAL},
        {"segment past the end of the file", false,
         [](auto &i) { phdr_of(i, PT_LOAD)->p_filesz = phdr_of(i, PT_LOAD)->p_memsz = (u32)i.size() + 4096; }, -EIO},
        {"no loadable segment", false,
         [](auto &i) {
             for (int k = 0; k < hdr_of(i)->e_phnum; k++) {
                 auto *p = (elf32_phdr *)(i.data() + hdr_of(i)->e_phoff) + k;
                 if (p->p_type == PT_LOAD)
                     p->p_type = PT_NULL;
             }
         },
         -ENOEXEC},
        {"interpreter name of 1 byte", true, [](auto &i) { phdr_of(i, PT_INTERP)->p_filesz = 1; }, -ENOEXEC},
        {"interpreter name of 4097 bytes", true, [](auto &i) { phdr_of(i, PT_INTERP)->p_filesz = 4097; }, -ENOEXEC},
        {"interpreter name without its NUL", true,
         [](auto &i) { auto *p = phdr_of(i, PT_INTERP); i[p->p_offset + p->p_filesz - 1] = 'x'; }, -ENOEXEC},
        {"interpreter name past the file", true,
         [](auto &i) { phdr_of(i, PT_INTERP)->p_offset = (u32)i.size() - 4; }, -EIO},
    };
    for (const Mutation &m : table) {
        std::vector<unsigned char> img = m.pie ? pie_img : static_img;
        m.apply(img);
        EXPECT_EQ(check_image(img), m.expected) << m.what;
    }
}

TEST(ElfHeader, ThumbEntriesNeedTheThumbCapabilityAndVfpFlagsNeedVfp)
{
    elf32_hdr h = {};
    memcpy(h.e_ident, "\x7f" "ELF\x01\x01\x01", 7);
    h.e_type = ET_EXEC;
    h.e_machine = EM_ARM;
    h.e_entry = 0x10001;
    h.e_flags = 0x05000400; // EABI 5, hard float
    EXPECT_EQ(elf_check_header(&h, HWCAP_THUMB), 0);
    EXPECT_EQ(elf_check_header(&h, 0), -ENOEXEC);
    h.e_entry = 0x10000;
    h.e_flags = EF_ARM_VFP_FLOAT; // an old object asking for VFP
    EXPECT_EQ(elf_check_header(&h, 0), -ENOEXEC);
    EXPECT_EQ(elf_check_header(&h, HWCAP_VFP), 0);
}

TEST(ElfStack, GnuStackDecidesAndItsAbsenceIsReported)
{
    elf32_phdr ph[2] = {};
    ph[0].p_type = PT_LOAD;
    EXPECT_EQ(elf_stack_exec(ph, 1), -1);
    ph[1].p_type = PT_GNU_STACK;
    ph[1].p_flags = PF_R | PF_W;
    EXPECT_EQ(elf_stack_exec(ph, 2), 0);
    ph[1].p_flags |= PF_X;
    EXPECT_EQ(elf_stack_exec(ph, 2), 1);
    EXPECT_EQ(elf_segment_prot(PF_R | PF_X), 5u);
    EXPECT_EQ(elf_segment_prot(PF_R | PF_W), 3u);
}

TEST(ElfAuxv, TheTableOrder)
{
    elf_aux_info ai = {};
    ai.hwcap = 0x1234;
    ai.phdr = 0x10034;
    ai.phnum = 9;
    ai.entry = 0x10400;
    ai.uid = 1;
    ai.euid = 2;
    ai.gid = 3;
    ai.egid = 4;
    ai.random = 0xbefffff0;
    ai.execfn = 0xbefffff8;
    ai.platform = 0xbefffff4;
    ai.execfd = -1;
    u32 v[2 * AT_VECTOR_PAIRS];
    int n = elf_build_auxv(v, &ai);
    const u32 want_types[] = {AT_HWCAP, AT_PAGESZ, AT_CLKTCK, AT_PHDR, AT_PHENT, AT_PHNUM, AT_BASE, AT_FLAGS,
                              AT_ENTRY, AT_UID, AT_EUID, AT_GID, AT_EGID, AT_SECURE, AT_RANDOM, AT_HWCAP2,
                              AT_EXECFN, AT_PLATFORM, AT_NULL};
    ASSERT_EQ(n, (int)(2 * std::size(want_types)));
    for (size_t i = 0; i < std::size(want_types); i++)
        EXPECT_EQ(v[2 * i], want_types[i]) << i;
    EXPECT_EQ(v[3], 4096u);
    EXPECT_EQ(v[5], 100u);
    EXPECT_EQ(v[9], 32u);
    EXPECT_EQ(v[2 * 14 + 1], 0xbefffff0u);
    // No vDSO: no AT_SYSINFO_EHDR. An exec descriptor comes last before
    // the end.
    ai.execfd = 3;
    ai.platform = 0;
    n = elf_build_auxv(v, &ai);
    EXPECT_EQ(v[n - 4], (u32)AT_EXECFD);
    EXPECT_EQ(v[n - 3], 3u);
    for (int i = 0; i < n; i += 2)
        EXPECT_NE(v[i], (u32)AT_SYSINFO_EHDR);
}

// ---- script lines ----

struct ScriptCase {
    std::string line;
    int err;
    const char *interp;
    const char *arg;
};

TEST(ScriptLine, Table)
{
    std::string long_arg = "#!/bin/sh " + std::string(300, 'a');
    std::string long_name = "#!/" + std::string(298, 'n');
    std::string name_ends_at_last = "#!/" + std::string(252, 'n') + " x" + std::string(50, 'y');
    const ScriptCase cases[] = {
        {"#!/bin/sh\necho hi\n", 0, "/bin/sh", nullptr},
        {"#! /bin/sh -e\n", 0, "/bin/sh", "-e"},
        {"#!/usr/bin/env  python3 -u  \t\n", 0, "/usr/bin/env", "python3 -u"},
        {"#!\t/bin/busybox sh\r\n", 0, "/bin/busybox", "sh\r"},
        {"#!   \n", -ENOEXEC, nullptr, nullptr},
        {"#!", -ENOEXEC, nullptr, nullptr},
        {"#/bin/sh\n", -ENOEXEC, nullptr, nullptr},
        {"\x7f" "ELF", -ENOEXEC, nullptr, nullptr},
        {long_name, -ENOEXEC, nullptr, nullptr},
        {long_arg, 0, "/bin/sh", nullptr},
        {name_ends_at_last, 0, nullptr, nullptr},
    };
    for (const ScriptCase &c : cases) {
        char buf[BINPRM_BUF_SIZE] = {};
        memcpy(buf, c.line.data(), std::min(c.line.size(), sizeof buf));
        script_line sl;
        int err = script_parse_line(buf, &sl);
        EXPECT_EQ(err, c.err) << c.line.substr(0, 40);
        if (err || !c.interp)
            continue;
        EXPECT_STREQ(sl.interp, c.interp) << c.line.substr(0, 40);
        if (c.arg) {
            EXPECT_STREQ(sl.arg, c.arg);
        }
    }
    // A short name with a long argument: the argument is one string, cut
    // at the buffer.
    char buf[BINPRM_BUF_SIZE];
    memcpy(buf, long_arg.data(), sizeof buf);
    script_line sl;
    ASSERT_EQ(script_parse_line(buf, &sl), 0);
    EXPECT_EQ(strlen(sl.arg), (size_t)BINPRM_BUF_SIZE - 1 - strlen("#!/bin/sh "));
    // A name that fills the buffer to its last byte is refused; ending one
    // byte earlier is accepted.
    std::string fill = "#!/" + std::string(BINPRM_BUF_SIZE - 3, 'n');
    memcpy(buf, fill.data(), sizeof buf);
    EXPECT_EQ(script_parse_line(buf, &sl), -ENOEXEC);
    fill[BINPRM_BUF_SIZE - 1] = ' ';
    memcpy(buf, fill.data(), sizeof buf);
    ASSERT_EQ(script_parse_line(buf, &sl), 0);
    EXPECT_EQ(strlen(sl.interp), (size_t)BINPRM_BUF_SIZE - 3);
    EXPECT_EQ(sl.arg, nullptr);
}

// ---- argument limits and string copies ----

TEST(ExecArgs, StringRoomFollowsAQuarterOfTheStackLimitWithinItsBounds)
{
    EXPECT_EQ(exec_string_room(8ul << 20, 1, 0), (long)((2ul << 20) - 4));
    EXPECT_EQ(exec_string_room(64ul << 10, 0, 0), (long)(0x20000 - 4)); // at least 128 KiB; argc 0 counts 1
    EXPECT_EQ(exec_string_room(1ul << 30, 2, 3), (long)(0x600000 - 20)); // at most 6 MiB
    EXPECT_EQ(exec_string_room(8ul << 20, 0x80000, 0), -E2BIG);          // pointers alone fill it
}

class ExecStrings : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&bprm, 0, sizeof bprm);
        memset(&vma, 0, sizeof vma);
        bprm.mm = &fake_mm;
        bprm.stack_access = fake_stack_access;
        vma.vm_start = TASK_SIZE - 4096;
        vma.vm_end = TASK_SIZE;
        bprm.vma = &vma;
        bprm.p = TASK_SIZE - sizeof(void *);
        bprm.rlim_stack = EXEC_DEFAULT_STACK_LIMIT;
    }
    std::string at(unsigned long addr) { return std::string((const char *)fake_stack.data() + (addr - kFakeBase)); }
    binprm bprm;
    vm_area_struct vma;
};

TEST_F(ExecStrings, A131072ByteArgumentFitsAndOneMoreIsE2BIG)
{
    std::string ok(MAX_ARG_STRLEN - 1, 'a');
    std::string big(MAX_ARG_STRLEN, 'b');
    const char *argv_ok[] = {ok.c_str(), "x", nullptr};
    const char *argv_big[] = {big.c_str(), nullptr};
    bprm.argc = 2;
    ASSERT_EQ(bprm_stack_limits(&bprm), 0);
    ASSERT_EQ(count_strings(argv_ok, MAX_ARG_STRINGS), 2);
    ASSERT_EQ(copy_strings(2, argv_ok, &bprm), 0);
    // argv[0] is lowest.
    EXPECT_EQ(at(bprm.p), ok);
    EXPECT_EQ(at(bprm.p + ok.size() + 1), "x");
    SetUp();
    bprm.argc = 1;
    ASSERT_EQ(bprm_stack_limits(&bprm), 0);
    EXPECT_EQ(copy_strings(1, argv_big, &bprm), -E2BIG);
}

TEST_F(ExecStrings, TheAreaLimitAndFaults)
{
    // A 512 KiB stack limit leaves 128 KiB: two strings of 100 KiB do not
    // fit together.
    bprm.rlim_stack = 512ul << 10;
    std::string s(100 << 10, 's');
    const char *argv[] = {s.c_str(), s.c_str(), nullptr};
    bprm.argc = 2;
    ASSERT_EQ(bprm_stack_limits(&bprm), 0);
    EXPECT_EQ(copy_strings(2, argv, &bprm), -E2BIG);
    SetUp();
    const char *bad[] = {nullptr};
    bprm.argc = 1;
    ASSERT_EQ(bprm_stack_limits(&bprm), 0);
    // A string pointer that faults (the host's null) is EFAULT.
    const char *const *faulting = (const char *const *)bad;
    const char *one_bad[] = {(const char *)nullptr};
    (void)faulting;
    EXPECT_EQ(copy_strings(1, one_bad, &bprm), -EFAULT);
    EXPECT_EQ(count_strings(nullptr, MAX_ARG_STRINGS), 0);
}

TEST_F(ExecStrings, ScriptRewriteDropsArgvZeroAndPushesThreeStrings)
{
    const char *argv[] = {"./s.sh", "one", nullptr};
    bprm.argc = 2;
    ASSERT_EQ(bprm_stack_limits(&bprm), 0);
    ASSERT_EQ(copy_strings(2, argv, &bprm), 0);
    ASSERT_EQ(remove_arg_zero(&bprm), 0);
    EXPECT_EQ(bprm.argc, 1);
    EXPECT_EQ(at(bprm.p), "one");
    ASSERT_EQ(copy_string_kernel("./s.sh", &bprm), 0);
    ASSERT_EQ(copy_string_kernel("-e", &bprm), 0);
    ASSERT_EQ(copy_string_kernel("/bin/sh", &bprm), 0);
    EXPECT_EQ(at(bprm.p), "/bin/sh");
    EXPECT_EQ(at(bprm.p + 8), "-e");
    EXPECT_EQ(at(bprm.p + 11), "./s.sh");
    EXPECT_EQ(at(bprm.p + 18), "one");
}

TEST(ExecSetId, SetIdBitsRaiseTheIdsUnlessNosuidOrUnsafe)
{
    struct Case {
        unsigned short mode;
        bool nosuid;
        unsigned int unsafe;
        u32 euid, egid;
    } cases[] = {
        {0755, false, 0, 1000, 1000},
        {04755, false, 0, 0, 1000},
        {02755, false, 0, 1000, 50},
        {02745, false, 0, 1000, 1000}, // group bit without group execute
        {06755, true, 0, 1000, 1000},
        {06755, false, LSM_UNSAFE_SHARE, 1000, 1000},
        {06755, false, LSM_UNSAFE_NO_NEW_PRIVS, 1000, 1000},
        {06755, false, LSM_UNSAFE_PTRACE, 1000, 1000},
    };
    for (const Case &c : cases) {
        cred cr = {};
        cr.uid = cr.euid = cr.suid = cr.fsuid = 1000;
        cr.gid = cr.egid = cr.sgid = cr.fsgid = 1000;
        bprm_apply_setid(&cr, (unsigned short)(S_IFREG | c.mode), 0, 50, c.nosuid, c.unsafe);
        EXPECT_EQ(cr.euid, c.euid) << std::oct << c.mode;
        EXPECT_EQ(cr.egid, c.egid) << std::oct << c.mode;
        EXPECT_EQ(cr.uid, 1000u);
        EXPECT_EQ(cr.fsuid, cr.euid);
    }
}

// ---- core-dump names ----

core_name_info sample_info()
{
    core_name_info in = {};
    in.pid = 42;
    in.global_pid = 4242;
    in.tid = 43;
    in.global_tid = 4343;
    in.uid = 1000;
    in.gid = 100;
    in.dump_mode = 1;
    in.signr = 11;
    in.time = 1700000000;
    in.hostname = "router";
    in.comm = "evil -x /etc";
    in.exe_path = "/usr/bin/my prog";
    in.core_limit = 0xffffffff;
    in.pipe_F = 7;
    return in;
}

TEST(CoreName, FileTemplatesExpand)
{
    core_name_info in = sample_info();
    in.comm = "sleep";
    struct Case {
        const char *pattern;
        bool uses_pid;
        const char *want;
    } cases[] = {
        {"core", false, "core"},
        {"core", true, "core.42"},
        {"core.%e.%p", true, "core.sleep.42"},
        {"%%%P-%i-%I-%u-%g-%d-%s-%t-%h-%c", false, "%4242-43-4343-1000-100-1-11-1700000000-router-4294967295"},
        {"/tmp/%E", false, "/tmp/!usr!bin!my prog"},
        {"%f.%F.%q", false, "my prog.."},
        {"core%", false, "core"},
    };
    for (const Case &c : cases) {
        core_name cn;
        ASSERT_EQ(format_corename(c.pattern, &in, c.uses_pid, &cn), 0) << c.pattern;
        EXPECT_FALSE(cn.is_pipe);
        EXPECT_STREQ(cn.buf, c.want) << c.pattern;
        core_name_free(&cn);
    }
}

TEST(CoreName, ValuesNamingADirectoryAreEscaped)
{
    // A command name, host name or file name of "." or ".." cannot climb
    // out of the template's directory; longer names keep their dots.
    struct Case {
        const char *comm, *host, *pattern, *want;
    } cases[] = {
        {"..", "h", "/var/core/%e/core", "/var/core/!./core"},
        {".", "h", "/var/core/%e/core", "/var/core/!/core"},
        {"...", "h", "/var/core/%e/core", "/var/core/.../core"},
        {"..x", "h", "/var/core/%e", "/var/core/..x"},
        {"a", "..", "/var/core/%h/%e", "/var/core/!./a"},
        {"../..", "h", "/c/%e", "/c/..!.."},
        // Dots the template itself writes stay.
        {"a", "h", "/c/../%e", "/c/../a"},
    };
    core_name_info in = sample_info();
    for (const Case &c : cases) {
        in.comm = c.comm;
        in.hostname = c.host;
        core_name cn;
        ASSERT_EQ(format_corename(c.pattern, &in, false, &cn), 0) << c.pattern;
        EXPECT_STREQ(cn.buf, c.want) << c.comm << " " << c.host;
        core_name_free(&cn);
    }
}

TEST(CoreName, APipeTemplateIsSplitBeforeExpansion)
{
    core_name_info in = sample_info();
    core_name cn;
    ASSERT_EQ(format_corename("|/sbin/dumper %s %e %E %F", &in, true, &cn), 0);
    ASSERT_TRUE(cn.is_pipe);
    // A command name with blanks stays one argument; no ".pid" for pipes.
    ASSERT_EQ(cn.argc, 5);
    EXPECT_STREQ(cn.argv[0], "/sbin/dumper");
    EXPECT_STREQ(cn.argv[1], "11");
    EXPECT_STREQ(cn.argv[2], "evil -x !etc");
    EXPECT_STREQ(cn.argv[3], "!usr!bin!my prog");
    EXPECT_STREQ(cn.argv[4], "7");
    EXPECT_EQ(cn.argv[5], nullptr);
    core_name_free(&cn);
    EXPECT_EQ(format_corename("|", &in, false, &cn), -EINVAL);
    EXPECT_EQ(format_corename("|   ", &in, false, &cn), -EINVAL);
}

TEST(CoreName, ExpansionIsBounded)
{
    // 40 copies of a 100-byte command name fit; 60 exceed the limit of the
    // expanded name and fail as an allocation would.
    std::string name(100, 'c');
    core_name_info in = sample_info();
    in.comm = name.c_str();
    std::string pat;
    for (int i = 0; i < 40; i++)
        pat += "%e";
    core_name cn;
    ASSERT_EQ(format_corename(pat.c_str(), &in, false, &cn), 0);
    EXPECT_EQ(strlen(cn.buf), 4000u);
    core_name_free(&cn);
    for (int i = 0; i < 20; i++)
        pat += "%e";
    EXPECT_EQ(format_corename(pat.c_str(), &in, false, &cn), -ENOMEM);
    EXPECT_EQ(cn.buf, nullptr);
}

// ---- pipes ----

class Pipes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(vfs_init_small(), 0); }
    void open_pipe(int flags)
    {
        int fd[2];
        ASSERT_EQ(do_pipe2_kernel(fd, flags | O_NONBLOCK), 0);
        r = fget((unsigned int)fd[0]);
        w = fget((unsigned int)fd[1]);
        ASSERT_TRUE(r && w);
        close_fd((unsigned int)fd[0]);
        close_fd((unsigned int)fd[1]);
    }
    void TearDown() override
    {
        if (r)
            fput(r);
        if (w)
            fput(w);
    }
    ssize_t_k put(const std::string &s) { return kernel_write(w, s.data(), s.size(), nullptr); }
    std::string get(size_t n)
    {
        std::string out(n, 0);
        ssize_t_k got = kernel_read(r, out.data(), n, nullptr);
        return got < 0 ? "ERR" + std::to_string(got) : out.substr(0, (size_t)got);
    }
    unsigned int used() { pipe_inode_info *p = get_pipe_info(r); return p->head - p->tail; }
    file *r = nullptr, *w = nullptr;
};

TEST_F(Pipes, FlagsAreChecked)
{
    const struct {
        int flags, want;
    } cases[] = {
        {O_NOTIFICATION_PIPE, -ENOPKG},
        {O_NOTIFICATION_PIPE | O_CLOEXEC | O_NONBLOCK | O_DIRECT, -ENOPKG},
        {0x40, -EINVAL},
        // An unknown bit is refused first, even beside the notification bit.
        {O_NOTIFICATION_PIPE | 0x40, -EINVAL},
        {O_NOTIFICATION_PIPE | O_APPEND, -EINVAL},
        {O_APPEND, -EINVAL},
        {O_CLOEXEC | O_NONBLOCK | O_DIRECT, 0},
        {0, 0},
    };
    for (const auto &c : cases) {
        int fd[2];
        EXPECT_EQ(do_pipe2_kernel(fd, c.flags), c.want) << std::hex << c.flags;
        if (c.want == 0) {
            close_fd((unsigned int)fd[0]);
            close_fd((unsigned int)fd[1]);
        }
    }
}

TEST_F(Pipes, APipeIsAFifoOfItsCreatorOnPipefs)
{
    open_pipe(0);
    inode *ino = r->f_inode;
    EXPECT_EQ(ino->i_mode, 0x1180u);
    EXPECT_EQ(ino->i_uid, current_fsuid());
    EXPECT_EQ(ino->i_gid, current_fsgid());
    kstatfs sf;
    ASSERT_EQ(vfs_statfs(&r->f_path, &sf), 0);
    EXPECT_EQ((unsigned long)sf.f_type, 0x50495045ul);
    EXPECT_EQ(r->f_path.dentry, w->f_path.dentry);
}

TEST_F(Pipes, ShortWritesMergeInNormalModeAndNotInPacketMode)
{
    open_pipe(0);
    ASSERT_EQ(put(std::string(100, 'a')), 100);
    ASSERT_EQ(put(std::string(100, 'b')), 100);
    EXPECT_EQ(used(), 1u);
    EXPECT_EQ(get(300), std::string(100, 'a') + std::string(100, 'b'));
    EXPECT_EQ(get(1), "ERR" + std::to_string(-EAGAIN));
}

TEST_F(Pipes, PacketModeKeepsWriteBoundaries)
{
    open_pipe(O_DIRECT);
    ASSERT_EQ(put(std::string(100, 'a')), 100);
    ASSERT_EQ(put(std::string(100, 'b')), 100);
    EXPECT_EQ(used(), 2u);
    // A read takes one packet; a short read drops the packet's rest.
    EXPECT_EQ(get(300), std::string(100, 'a'));
    EXPECT_EQ(get(10), std::string(10, 'b'));
    EXPECT_EQ(used(), 0u);
}

TEST_F(Pipes, RingFillsAndResizes)
{
    open_pipe(0);
    EXPECT_EQ(pipe_fcntl(w, F_GETPIPE_SZ, 0), 65536);
    std::string page(4096, 'p');
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(put(page), 4096);
    // Shrinking below the occupancy is EBUSY; sizes round to powers of two.
    EXPECT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, 4096), -EBUSY);
    EXPECT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, 12289), 16384);
    EXPECT_EQ(pipe_fcntl(w, F_GETPIPE_SZ, 0), 16384);
    // The buffers moved in order; one slot is left.
    ASSERT_EQ(put(page), 4096);
    EXPECT_EQ(put("x"), -EAGAIN);
    EXPECT_EQ(get(4096), page);
    EXPECT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, 0x80000001ul), -EINVAL);
    EXPECT_EQ(round_pipe_size(1), 4096u);
    EXPECT_EQ(round_pipe_size(4097), 8192u);
    EXPECT_EQ(round_pipe_size((1ul << 31) + 1), 0u);
}

TEST_F(Pipes, NoReaderIsEPIPEAndNoWriterIsEndOfFile)
{
    open_pipe(0);
    ASSERT_EQ(put("left"), 4);
    fput(w);
    w = nullptr;
    EXPECT_EQ(get(10), "left");
    EXPECT_EQ(get(10), "");
    TearDown();
    r = w = nullptr;
    open_pipe(0);
    fput(r);
    r = nullptr;
    host_last_signal_clear();
    EXPECT_EQ(put("x"), -EPIPE);
    EXPECT_EQ(host_last_signal(), 13); // SIGPIPE
}

// Both ends closing at once on two CPUs: the first release wakes the
// readers and writers left, and the last one frees the pipe. A reader's
// wake function holds the first release inside its wake-ups while the other
// end's close runs; that close must wait for the lock the wake-ups are done
// under, not free the pipe under them (the address sanitizer fails the
// freed case).
namespace {

struct held_wake {
    wait_queue_entry e;
    std::atomic<int> stage{0}; // 1: wake-up entered, 2: the other close done
    int calls = 0;
};

int hold_in_wake(wait_queue_entry *e, unsigned, int, void *)
{
    held_wake *h = container_of(e, held_wake, e);
    h->calls++;
    list_del_init(&e->entry);
    h->stage = 1;
    // Long enough for the other close to free the pipe if it is not held
    // off; it is held off until this returns, so the wait runs out.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (h->stage.load() != 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    return 0;
}

} // namespace

TEST_F(Pipes, TheLastCloseFreesThePipeOnlyAfterTheOtherEndsWakeUps)
{
    open_pipe(0);
    pipe_inode_info *p = get_pipe_info(r);
    held_wake h;
    init_waitqueue_func_entry(&h.e, hold_in_wake);
    add_wait_queue(&p->rd_wait, &h.e);
    file *reader = r;
    r = nullptr;
    std::thread other([&] {
        while (h.stage.load() != 1)
            std::this_thread::yield();
        fput(reader);
        h.stage = 2;
    });
    fput(w); // not the last end: wakes those left
    w = nullptr;
    other.join();
    EXPECT_EQ(h.calls, 1);
}

// An open of a pipe's own inode (what /proc/<pid>/fd/N leads to) joins
// that pipe: a shell's process substitution reads through it.
TEST_F(Pipes, OpeningThePipesInodeJoinsThePipe)
{
    open_pipe(0);
    file *again = dentry_open(&r->f_path, O_RDONLY | O_NONBLOCK, current_cred());
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(get_pipe_info(again), get_pipe_info(r));
    ASSERT_EQ(put("through"), 7);
    char buf[16] = {};
    EXPECT_EQ(kernel_read(again, buf, sizeof buf, nullptr), 7);
    EXPECT_STREQ(buf, "through");
    // The original ends close; the joined reader still sees the writer go.
    fput(r);
    r = nullptr;
    fput(w);
    w = nullptr;
    EXPECT_EQ(kernel_read(again, buf, sizeof buf, nullptr), 0);
    fput(again);
}

TEST_F(Pipes, FifoNodesOpenAsPipesThroughThePathName)
{
    int fd[2];
    ASSERT_EQ(do_pipe2_kernel(fd, 0), 0); // the pipe code is up
    close_fd((unsigned int)fd[0]);
    close_fd((unsigned int)fd[1]);
    ASSERT_EQ(do_mknodat(AT_FDCWD, getname_kernel("/fifo_exec_test"), S_IFIFO | 0644, 0), 0);
    // A writer without a reader: ENXIO when it may not wait.
    file *wr = filp_open("/fifo_exec_test", O_WRONLY | O_NONBLOCK, 0);
    ASSERT_TRUE(IS_ERR(wr));
    EXPECT_EQ(PTR_ERR(wr), -ENXIO);
    // A reader that may not wait opens at once; then the writer can.
    file *rd = filp_open("/fifo_exec_test", O_RDONLY | O_NONBLOCK, 0);
    ASSERT_FALSE(IS_ERR(rd));
    wr = filp_open("/fifo_exec_test", O_WRONLY | O_NONBLOCK, 0);
    ASSERT_FALSE(IS_ERR(wr));
    EXPECT_EQ(get_pipe_info(rd), get_pipe_info(wr));
    EXPECT_EQ(kernel_write(wr, "fifo", 4, nullptr), 4);
    char buf[8] = {};
    EXPECT_EQ(kernel_read(rd, buf, sizeof buf, nullptr), 4);
    EXPECT_STREQ(buf, "fifo");
    // Read-write never waits; the pipe lives while any end is open.
    file *rw = filp_open("/fifo_exec_test", O_RDWR, 0);
    ASSERT_FALSE(IS_ERR(rw));
    EXPECT_EQ(get_pipe_info(rw), get_pipe_info(rd));
    filp_close(rd, nullptr);
    filp_close(wr, nullptr);
    filp_close(rw, nullptr);
    // All ends closed: the next open gets a fresh pipe.
    rw = filp_open("/fifo_exec_test", O_RDWR | O_NONBLOCK, 0);
    ASSERT_FALSE(IS_ERR(rw));
    EXPECT_EQ(kernel_read(rw, buf, sizeof buf, nullptr), -EAGAIN);
    filp_close(rw, nullptr);
}

TEST(ExecFuzz, RandomizedScriptLinesAndElfImages)
{
    unsigned int seed = 1;
    auto next = [&]() { seed = seed * 1103515245u + 12345u; return seed >> 16; };
    std::vector<unsigned char> elf = read_all(EXEC_FIXTURE_PIE);
    for (int i = 0; i < 3000; i++) {
        std::vector<unsigned char> m(next() % 300);
        for (auto &b : m)
            b = (unsigned char)(next() % 4 ? "#! \t\n/ab"[next() % 8] : next());
        script_fuzz_one(m.data(), m.size());
        std::vector<unsigned char> e(elf.begin(), elf.begin() + std::min<size_t>(elf.size(), 1 + next() % 2048));
        for (int k = 0; k < 4; k++)
            e[next() % e.size()] = (unsigned char)next();
        elf_fuzz_one(e.data(), e.size());
    }
}

} // namespace
