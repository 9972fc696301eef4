// The printf family, number parsers and the panic entry.
#pragma once

#include <kavro/types.h>
#include <stdarg.h>

// In the host build the C library owns the plain names: our routines are
// compiled as host_vsnprintf and so on (the unit tests call those), and
// code that needs the kernel's extensions on both sides names them through
// KAVRO_PRINTFN.
#ifdef KAVRO_HOST
#include <stdio.h>
#define KAVRO_PRINTFN(name) host_##name
#else
#define KAVRO_PRINTFN(name) name
#endif

extern "C" {
int KAVRO_PRINTFN(vsnprintf)(char *buf, size_t size, const char *fmt, va_list args);
int KAVRO_PRINTFN(snprintf)(char *buf, size_t size, const char *fmt, ...);
int KAVRO_PRINTFN(vscnprintf)(char *buf, size_t size, const char *fmt, va_list args);
int KAVRO_PRINTFN(scnprintf)(char *buf, size_t size, const char *fmt, ...);
int KAVRO_PRINTFN(vsprintf)(char *buf, const char *fmt, va_list args);
int KAVRO_PRINTFN(sprintf)(char *buf, const char *fmt, ...);
int KAVRO_PRINTFN(vsscanf)(const char *buf, const char *fmt, va_list args);
int KAVRO_PRINTFN(sscanf)(const char *buf, const char *fmt, ...);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtobool(const char *s, bool *res);

// Binary-argument printing: vbin_printf packs the arguments into `bin`
// (size in 32-bit words); bstr_printf prints them later.
int vbin_printf(u32 *bin, size_t size, const char *fmt, va_list args);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin);
int bprintf(u32 *bin, size_t size, const char *fmt, ...);

[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
}

// The record behind %pV: a nested format and its arguments.
struct va_format {
    const char *fmt;
    va_list *va;
};

// Pointer-printing settings (boot options and the address restriction).
extern "C" {
extern int kptr_restrict;
extern bool no_hash_pointers;
extern bool debug_boot_weak_hash;
// Fills the pointer-hash key once the random generator is ready.
void ptr_hash_set_key(const u8 key[16]);
}
