// Shared internals of the quorm library.
#pragma once
#include "quorm/quorm.h"
#include <cstring>
#include <cstdlib>
#include <string>


static inline uintptr_t qm_bits(qmv_t *v) { return (uintptr_t)v; }
static inline bool qm_is_heap(qmv_t *v) { return v && (qm_bits(v) & 3) == 0; }
static inline qmv_t *qm_tag(uintptr_t b) { return (qmv_t *)b; }

// Small integers are immediates: magnitude << 3, bit 2 the sign, low bits 01.
constexpr uint64_t QM_IMM_MAX = (uint64_t)(UINTPTR_MAX >> 3);

// qmv_int64_new with the immediate case inline.
static inline qmv_t *qm_int_new(int64_t n) {
    uint64_t mag = n < 0 ? (uint64_t)0 - (uint64_t)n : (uint64_t)n;
    if (mag <= QM_IMM_MAX) return qm_tag((uintptr_t)(mag << 3) | (n < 0 ? 4 : 0) | 1);
    return qmv_int64_new(n);
}

// qmv_is_truish with null, booleans and small integers inline.
static inline bool qm_truish(qmv_t *v) {
    switch (qm_bits(v) & 3) {
    case 1: return (qm_bits(v) >> 3) != 0;
    case 2: return (qm_bits(v) >> 2) & 1;
    default: return v && qmv_is_truish(v);
    }
}

static inline void *qm_xalloc(size_t n) {
    void *p = calloc(1, n);
    if (!p) qm_oom();
    return p;
}
static inline void *qm_xrealloc(void *p, size_t n) {
    void *r = realloc(p, n ? n : 1);
    if (!r) qm_oom();
    return r;
}

// A number in the VM's arithmetic: a double, or a 64-bit integer that is
// signed or unsigned.
struct qm_num {
    enum { NONE, INT, DBL } kind = NONE;
    bool uns = false;
    int64_t i = 0; // bit pattern; unsigned when uns
    double d = 0;
};
// qmv_object_get with the key as a string value (its hash is kept).
qmv_t *qm_object_get_key(qmv_t *obj, qmv_t *key, bool *found);
qm_num qm_num_of(qmv_t *v);
qmv_t *qm_num_value(const qm_num &n);

void qm_gc_link(qm_vm *vm, qmv_gcnode *n);
std::string qm_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string qm_vfmt(const char *fmt, va_list ap);
void qmv_escape_json(std::string &out, const char *s, size_t len);
void qm_double_str(std::string &out, double d, bool json);
std::string qm_function_signature(qmv_closure *c);
qmv_t *qm_program_make_constant(qm_constant &c);
std::vector<qmv_t *> &qm_vm_exports(qm_vm *vm, qm_program *p);
