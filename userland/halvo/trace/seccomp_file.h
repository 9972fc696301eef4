// Seccomp filter files: the JSON format of the container runtime
// specification's "seccomp" section, which the tracer writes and the jail
// launcher and its preload library read. A file becomes a classic BPF
// program for the running machine: calls of another architecture are
// killed, then the rules are tried in file order, the first rule whose call
// and argument conditions match gives the action, else the default action.
#pragma once

#include "kabi.h"
#include "syscall_table.h"

#include <cstdint>
#include <vector>

struct blob_attr;

enum seccomp_op {
    SECCOMP_CMP_NE,
    SECCOMP_CMP_LT,
    SECCOMP_CMP_LE,
    SECCOMP_CMP_EQ,
    SECCOMP_CMP_GE,
    SECCOMP_CMP_GT,
    SECCOMP_CMP_MASKED_EQ,
};

struct seccomp_arg {
    unsigned index;
    uint64_t value;
    uint64_t value_two;
    seccomp_op op;
};

struct seccomp_rule {
    std::vector<long> nrs;
    uint32_t action;
    std::vector<seccomp_arg> args;
};

struct seccomp_policy {
    uint32_t default_action = SECCOMP_RET_KILL_PROCESS;
    std::vector<seccomp_rule> rules;
};

// What the program is compiled for.
struct seccomp_target {
    uint32_t audit_arch;
    bool wide_args; // 64-bit argument words
    bool x32_check; // refuse the x32 numbers of x86-64
};
seccomp_target seccomp_target_native();

// Action value of an "SCMP_ACT_..." name with its errno; false when unknown.
bool seccomp_action_parse(const char *name, int errno_ret, uint32_t &action);

// Parse a filter object; names not in the table are skipped. Bad input is
// logged ("jail: unknown seccomp action %s" and the like) and gives false.
bool seccomp_policy_parse(blob_attr *obj, const syscall_table &table, seccomp_policy &policy);
bool seccomp_policy_load(const char *file, const syscall_table &table, seccomp_policy &policy);

// Under the tracer the refusals of the default action become trace events.
void seccomp_policy_trace_refused(seccomp_policy &policy);

bool seccomp_policy_compile(const seccomp_policy &policy, const seccomp_target &target,
                            std::vector<sock_filter> &prog);

// Install a program on the calling thread; sets no_new_privs when the
// caller lacks the right to install without it. 0 or -1 with errno.
int seccomp_install(std::vector<sock_filter> &prog);

// Load, compile and install a file for this machine ("jail: " messages on
// failure); with trace_refused the default refusals go to the tracer.
bool seccomp_install_file(const char *file, bool trace_refused);

// True while a tracer is attached to this process.
bool seccomp_process_traced();
