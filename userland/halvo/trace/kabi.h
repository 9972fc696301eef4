// Kernel interface values the tracer and the jail launcher use that the C
// library does not declare: secure computing filters (classic BPF programs
// over the system-call record), process-control requests and capability
// sets. Numbers as the seccomp(2), prctl(2) and capabilities(7) manual
// pages give them.
#pragma once

#include <cstdint>

// Classic BPF instructions, the program format of secure computing.
struct sock_filter {
    uint16_t code;
    uint8_t jt;
    uint8_t jf;
    uint32_t k;
};

struct sock_fprog {
    unsigned short len;
    sock_filter *filter;
};

enum : uint16_t {
    BPF_LD = 0x00,
    BPF_ALU = 0x04,
    BPF_JMP = 0x05,
    BPF_RET = 0x06,
    BPF_W = 0x00,
    BPF_ABS = 0x20,
    BPF_K = 0x00,
    BPF_AND = 0x50,
    BPF_JEQ = 0x10,
    BPF_JGT = 0x20,
    BPF_JGE = 0x30,
};

// The record a filter inspects.
struct seccomp_data {
    int32_t nr;
    uint32_t arch;
    uint64_t instruction_pointer;
    uint64_t args[6];
};

constexpr uint32_t SECCOMP_DATA_NR = 0;
constexpr uint32_t SECCOMP_DATA_ARCH = 4;
constexpr uint32_t SECCOMP_DATA_ARG = 16; // + 8 * index; the low word first

constexpr int SECCOMP_MODE_FILTER = 2;
constexpr uint32_t SECCOMP_RET_KILL_PROCESS = 0x80000000u;
constexpr uint32_t SECCOMP_RET_KILL_THREAD = 0x00000000u;
constexpr uint32_t SECCOMP_RET_TRAP = 0x00030000u;
constexpr uint32_t SECCOMP_RET_ERRNO = 0x00050000u;
constexpr uint32_t SECCOMP_RET_TRACE = 0x7ff00000u;
constexpr uint32_t SECCOMP_RET_LOG = 0x7ffc0000u;
constexpr uint32_t SECCOMP_RET_ALLOW = 0x7fff0000u;
constexpr uint32_t SECCOMP_RET_DATA = 0x0000ffffu;

// Longest program the kernel accepts.
constexpr unsigned BPF_MAXINSNS = 4096;

// Architecture tokens of the system-call record.
constexpr uint32_t AUDIT_ARCH_ARM = 0x40000028u;
constexpr uint32_t AUDIT_ARCH_X86_64 = 0xc000003eu;
// x86-64 numbers with this bit set belong to the x32 ABI.
constexpr uint32_t X32_SYSCALL_BIT = 0x40000000u;

// Process-control requests and the calls the C library exports without
// declaring them.
constexpr int PR_SET_PDEATHSIG = 1;
constexpr int PR_SET_KEEPCAPS = 8;
constexpr int PR_SET_SECCOMP = 22;
constexpr int PR_CAPBSET_READ = 23;
constexpr int PR_CAPBSET_DROP = 24;
constexpr int PR_SET_NO_NEW_PRIVS = 38;
constexpr int PR_CAP_AMBIENT = 47;
constexpr int PR_CAP_AMBIENT_IS_SET = 1;
constexpr int PR_CAP_AMBIENT_RAISE = 2;
constexpr int PR_CAP_AMBIENT_LOWER = 3;

// Capability sets through capget/capset, version 3 (two 32-bit words).
constexpr uint32_t CAPABILITY_VERSION_3 = 0x20080522u;
struct cap_user_header {
    uint32_t version;
    int pid;
};
struct cap_user_data {
    uint32_t effective;
    uint32_t permitted;
    uint32_t inheritable;
};

extern "C" {
int prctl(int option, ...) noexcept; // as the C library declares it
int capget(cap_user_header *hdr, cap_user_data *data);
int capset(cap_user_header *hdr, const cap_user_data *data);
int pivot_root(const char *new_root, const char *put_old);
}
