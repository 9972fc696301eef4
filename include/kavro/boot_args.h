// The command-line passes of the start-up and what they leave for the
// first user program.
#pragma once

#include <kavro/init.h>
#include <kavro/types.h>

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

extern "C" {
// The first user program's argument vector and environment (null-ended).
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
// Set when a table overflowed: "env" or "init", and the parameter.
extern const char *panic_later, *panic_param;
extern char *ramdisk_execute_command; // "rdinit=", default "/init"
extern char *execute_command;         // "init=", none by default

// Early pass: every word against the early records (and "console" also
// against "earlycon"), on a copy of `cmdline`.
void parse_early_options(char *cmdline);
void parse_early_param();
// The unknown-parameter rule of the main pass.
int unknown_bootoption(char *param, char *val, const char *doing, void *arg);
// Words after "--": arguments of the first user program.
int set_init_arg(char *param, char *val, const char *doing, void *arg);
// "Unknown kernel command line parameters ..." once, when there are any.
void print_unknown_bootoptions();
// The main pass over the working copy, then the init arguments.
void parse_boot_args(char *cmdline);

// The boot-parameter records the passes use; the linker's table unless a
// test sets another.
extern const boot_param_record *boot_params_begin, *boot_params_end;
// Restores the defaults (unit tests only).
void boot_args_reset_for_test();
}
