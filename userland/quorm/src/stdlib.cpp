// The standard library: the global functions every script sees.
#include "internal.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <ctime>
#include <dlfcn.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Native functions that scripts call as globals, along with the loaders that compile or dlopen
// more code. A native receives the VM and an argument count, reads borrowed arguments through ARG
// and returns an owned value; null is both an ordinary result and what follows a raised exception.
// Callbacks go through the VM stack: values are pushed, qm_vm_call runs them and the result is
// popped on success. Functions that swap VM state, such as the globals, the output stream or the
// current sort context, put the old value back before returning. The table near the end maps
// script names to these functions, and qm_stdlib_load copies it into a scope.
extern char **environ;

namespace {

// Relies on variables called vm and nargs in the enclosing function. The value it yields is
// borrowed, so code that returns or stores an argument takes a reference with qmv_get first.
#define ARG(n) qm_vm_arg(vm, nargs, (n))

// Gives a string for a value of whatever type, where sval needs a real string.
std::string str_of(qm_vm *vm, qmv_t *v) {
    std::string s;
    qmv_to_stringbuf(vm, s, v, false);
    return s;
}

bool is_str(qmv_t *v) { return qmv_type(v) == QMV_STRING; }
bool is_arr(qmv_t *v) { return qmv_type(v) == QMV_ARRAY; }
bool is_obj(qmv_t *v) { return qmv_type(v) == QMV_OBJECT; }

// Precondition: v is a string, so callers test is_str first. The length is passed explicitly,
// which keeps embedded NUL bytes.
std::string sval(qmv_t *v) { return std::string(qmv_string_get(&v), qmv_string_length(v)); }

qmv_t *mkstr(const std::string &s) { return qmv_string_new_length(s.data(), s.size()); }

// Raises a type error and returns false for a constant value. The functions that change a
// container in place call this before touching it and return null at once when it fails.
bool frozen_check(qm_vm *vm, qmv_t *v) {
    if (qmv_is_constant(v)) {
        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "%s value is immutable", qmv_typename(v));
        return false;
    }
    return true;
}

// Calls fn with the given arguments (borrowed); returns the owned result or
// null with *ok false when it raised.
qmv_t *callfn(qm_vm *vm, qmv_t *fn, std::initializer_list<qmv_t *> args, bool *ok, qmv_t *self = nullptr, bool method = false) {
    // The stack layout is the receiver, then the function, then the arguments in order. The
    // receiver slot exists just for method calls, so this push must agree with the method flag
    // given to qm_vm_call.
    if (method) qm_vm_stack_push(vm, qmv_get(self));
    qm_vm_stack_push(vm, qmv_get(fn));
    for (qmv_t *a : args) qm_vm_stack_push(vm, qmv_get(a));
    // The pushed references are handed over to the call, so nothing is released here. The count
    // covers the arguments alone, not the function or the receiver.
    qm_status st = qm_vm_call(vm, method, args.size());
    *ok = st == STATUS_OK;
    // A result is popped only after success. A null return is therefore ambiguous, as a function
    // may return null, and callers have to test ok.
    return *ok ? qm_vm_stack_pop(vm) : nullptr;
}

// The default applies to a missing or null argument. Other types go through qmv_to_int64, and the
// unsigned flag it reports is dropped.
int64_t int_arg(qmv_t *v, int64_t dflt) {
    if (!v) return dflt;
    bool uns;
    return qmv_to_int64(v, &uns);
}

// ---------------------------------------------------------------- basics
qmv_t *f_chr(qm_vm *vm, size_t nargs) {
    std::string s;
    for (size_t i = 0; i < nargs; i++) {
        int64_t n = int_arg(ARG(i), 0);
        // Out-of-range numbers are clamped to one byte rather than wrapped: -5 gives byte 0 and
        // 300 gives byte 255.
        s += (char)(n < 0 ? 0 : n > 255 ? 255 : n);
    }
    return mkstr(s);
}

qmv_t *f_die(qm_vm *vm, size_t nargs) {
    qmv_t *m = ARG(0);
    std::string s = m ? str_of(vm, m) : "Died";
    // The message is passed as data for "%s", so percent signs in script text are not read as
    // format directives.
    qm_vm_raise_exception(vm, EXCEPTION_USER, "%s", s.c_str());
    return nullptr;
}

qmv_t *f_exists(qm_vm *vm, size_t nargs) {
    qmv_t *o = ARG(0), *k = ARG(1);
    if (!is_obj(o)) return qmv_boolean_new(false);
    std::string key = str_of(vm, k);
    bool found;
    // The found flag decides the answer, not the returned value, so a key that holds null still
    // counts as existing.
    qmv_object_get(o, key.c_str(), &found);
    return qmv_boolean_new(found);
}

qmv_t *f_exit(qm_vm *vm, size_t nargs) {
    // The exit code is stored before the exception is raised. Leaving the script is done by
    // unwinding with EXCEPTION_EXIT, not by calling exit() here.
    vm->arg_exit_code = (int)int_arg(ARG(0), 0);
    qm_vm_raise_exception(vm, EXCEPTION_EXIT, "Terminated");
    return nullptr;
}

// Shared body of filter and map. The callback gets the element, its index and the array. If it
// raises, the partial result is dropped and null is returned.
qmv_t *f_filter_map(qm_vm *vm, size_t nargs, bool filter) {
    qmv_t *arr = ARG(0), *fn = ARG(1);
    if (!is_arr(arr) || !qmv_is_callable(fn)) return nullptr;
    qmv_t *out = qmv_array_new(vm);
    // The callback can run script code that changes or lets go of the array, so a reference is
    // held for the whole loop. The length is also read again on each pass.
    qmv_get(arr);
    for (size_t i = 0; i < qmv_array_length(arr); i++) {
        // The element gets its own reference because the callback may remove it from the array,
        // while filter still needs it after the call.
        qmv_t *e = qmv_get(qmv_array_get(arr, i));
        qmv_t *idx = qmv_int64_new((int64_t)i);
        bool ok;
        qmv_t *r = callfn(vm, fn, {e, idx, arr}, &ok);
        qmv_put(idx);
        if (!ok) {
            qmv_put(e);
            qmv_put(out);
            qmv_put(arr);
            return nullptr;
        }
        if (filter) {
            // Filter keeps the original element and releases the callback's verdict. Map, in the
            // other branch, hands the callback's result to the array without taking another
            // reference.
            if (qmv_is_truish(r)) qmv_array_push(out, qmv_get(e));
            qmv_put(r);
        } else {
            qmv_array_push(out, r);
        }
        qmv_put(e);
    }
    qmv_put(arr);
    return out;
}
qmv_t *f_filter(qm_vm *vm, size_t nargs) { return f_filter_map(vm, nargs, true); }
qmv_t *f_map(qm_vm *vm, size_t nargs) { return f_filter_map(vm, nargs, false); }

qmv_t *f_getenv(qm_vm *vm, size_t nargs) {
    qmv_t *n = ARG(0);
    // Without a name the whole environment is returned as an object, one key per variable.
    if (!n) {
        qmv_t *o = qmv_object_new(vm);
        for (char **e = environ; e && *e; e++) {
            // The split is at the first equals sign, so "A=b=c" gives key "A" and value "b=c".
            // Entries with no equals sign are left out.
            const char *eq = strchr(*e, '=');
            if (!eq) continue;
            std::string k(*e, eq - *e);
            qmv_object_add(o, k.c_str(), qmv_string_new(eq + 1));
        }
        return o;
    }
    if (!is_str(n)) return nullptr;
    const char *v = getenv(sval(n).c_str());
    return v ? qmv_string_new(v) : nullptr;
}

qmv_t *f_hex(qm_vm *vm, size_t nargs) {
    qmv_t *s = ARG(0);
    if (!is_str(s)) return qmv_double_new(NAN);
    std::string t = sval(s);
    const char *p = t.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    char *end;
    errno = 0;
    unsigned long long n = strtoull(p, &end, 16);
    // The whole string has to be used up, so "1fz" is NaN, while "0x1f" is 31 because strtoull
    // accepts the prefix in base 16. The minus test is needed because strtoull would accept "-1"
    // and wrap it to a huge unsigned number.
    if (end == p || *end || t.find('-') != std::string::npos) return qmv_double_new(NAN);
    // Results above INT64_MAX are returned as unsigned values, since the signed cast would turn
    // them negative.
    if (n > INT64_MAX) return qmv_uint64_new(n);
    return qmv_int64_new((int64_t)n);
}

// Shared body of index and rindex. Strings are searched for a substring and arrays for a strictly
// equal element; -1 means not found, and null means the argument types do not fit.
qmv_t *index_common(qm_vm *vm, size_t nargs, bool right) {
    qmv_t *h = ARG(0), *n = ARG(1);
    if (is_str(h) && is_str(n)) {
        std::string hs = sval(h), ns = sval(n);
        // An empty needle matches: in "abc" the forward search gives 0 and the backward search
        // gives 3.
        size_t p = right ? hs.rfind(ns) : hs.find(ns);
        return qmv_int64_new(p == std::string::npos ? -1 : (int64_t)p);
    }
    if (is_arr(h)) {
        size_t len = qmv_array_length(h);
        for (size_t k = 0; k < len; k++) {
            size_t i = right ? len - 1 - k : k;
            if (qmv_is_strict_equal(qmv_array_get(h, i), n, false)) return qmv_int64_new((int64_t)i);
        }
        return qmv_int64_new(-1);
    }
    return nullptr;
}
qmv_t *f_index(qm_vm *vm, size_t nargs) { return index_common(vm, nargs, false); }
qmv_t *f_rindex(qm_vm *vm, size_t nargs) { return index_common(vm, nargs, true); }

// Strings are parsed in the given base, 10 by default, and other values go through qm_num_of.
// Parsing stops at the first character that is not a digit, so "12abc" gives 12, while a string
// with no leading digits gives NaN.
qmv_t *f_int(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0), *b = ARG(1);
    if (is_str(v)) {
        std::string s = sval(v);
        int base = b ? (int)int_arg(b, 10) : 10;
        // Base 0 is let through and makes strtoull choose from the prefix: "0x10" gives 16 and
        // "010" gives 8.
        if (base != 0 && (base < 2 || base > 36)) return qmv_double_new(NAN);
        const char *p = s.c_str();
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
        bool neg = false;
        // The sign is taken off here so that the digits are parsed as an unsigned magnitude, which
        // leaves room for values between INT64_MAX and UINT64_MAX.
        if (*p == '-' || *p == '+') neg = *p++ == '-';
        char *end;
        errno = 0;
        unsigned long long n = strtoull(p, &end, base);
        if (end == p) return qmv_double_new(NAN);
        if (neg) {
            // The negative range reaches one further than the positive one: a magnitude of
            // 9223372036854775808 is still exact as INT64_MIN, and larger ones are clamped to it.
            if (errno == ERANGE || n > (unsigned long long)INT64_MAX + 1) return qmv_int64_new(INT64_MIN);
            // The negation is done in unsigned arithmetic, where it is well defined for the
            // largest magnitude too; negating INT64_MIN as a signed number would overflow.
            return qmv_int64_new((int64_t)(0 - n));
        }
        if (errno == ERANGE) return qmv_uint64_new(UINT64_MAX);
        return n > INT64_MAX ? qmv_uint64_new(n) : qmv_int64_new((int64_t)n);
    }
    qm_num n = qm_num_of(v);
    if (n.kind == qm_num::NONE) return qmv_double_new(NAN);
    if (n.kind == qm_num::INT) return qm_num_value(n);
    if (std::isnan(n.d)) return qmv_double_new(NAN);
    // The two constants are 2^63 and 2^64. Converting a double that does not fit the target
    // integer type is undefined in C++, so the ranges are checked before the casts.
    if (n.d >= 9223372036854775808.0) return qmv_uint64_new(n.d >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)n.d);
    if (n.d < -9223372036854775808.0) return qmv_int64_new(INT64_MIN);
    return qmv_int64_new((int64_t)n.d);
}

qmv_t *f_join(qm_vm *vm, size_t nargs) {
    qmv_t *sep = ARG(0), *arr = ARG(1);
    if (!is_arr(arr)) return nullptr;
    std::string s, sp = str_of(vm, sep);
    for (size_t i = 0; i < qmv_array_length(arr); i++) {
        // The separator goes in front of each element but the first, so an empty array gives an
        // empty string and a single element has no separator.
        if (i) s += sp;
        // The string form of every element, "null" for null.
        qmv_to_stringbuf(vm, s, qmv_array_get(arr, i), false);
    }
    return mkstr(s);
}

qmv_t *f_keys_values(qm_vm *vm, size_t nargs, bool keys) {
    qmv_t *o = ARG(0);
    if (!is_obj(o)) return nullptr;
    qmv_t *a = qmv_array_new(vm);
    uint32_t n;
    // The entry table can contain slots without a key. Code that walks it has to skip them, which
    // is why n is a number of slots and not the object's length.
    qm_objentry *e = qmv_object_entries(o, &n);
    for (uint32_t i = 0; i < n; i++)
        if (e[i].key) qmv_array_push(a, qmv_get(keys ? e[i].key : e[i].value));
    return a;
}
qmv_t *f_keys(qm_vm *vm, size_t nargs) { return f_keys_values(vm, nargs, true); }
qmv_t *f_values(qm_vm *vm, size_t nargs) { return f_keys_values(vm, nargs, false); }

qmv_t *f_lc_uc(qm_vm *vm, size_t nargs, bool upper) {
    qmv_t *v = ARG(0);
    if (!v) return nullptr;
    std::string s = str_of(vm, v);
    // The cast to unsigned char matters: toupper and tolower are undefined for negative values,
    // which bytes above 127 have where char is signed. Conversion is byte by byte, so multi-byte
    // characters are not treated as units.
    for (char &c : s) c = upper ? (char)toupper((unsigned char)c) : (char)tolower((unsigned char)c);
    return mkstr(s);
}
qmv_t *f_lc(qm_vm *vm, size_t nargs) { return f_lc_uc(vm, nargs, false); }
qmv_t *f_uc(qm_vm *vm, size_t nargs) { return f_lc_uc(vm, nargs, true); }

qmv_t *f_length(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0);
    // Strings are measured in bytes, not characters. Values without a length give null instead of
    // 0.
    switch (qmv_type(v)) {
    case QMV_STRING: return qmv_int64_new((int64_t)qmv_string_length(v));
    case QMV_ARRAY: return qmv_int64_new((int64_t)qmv_array_length(v));
    case QMV_OBJECT: return qmv_int64_new((int64_t)qmv_object_length(v));
    default: return nullptr;
    }
}

// Shared body of the three trim functions. The second argument is a set of characters to strip,
// not a prefix or suffix; without a string there, space, tab and newline are used.
qmv_t *trim_common(qm_vm *vm, size_t nargs, bool left, bool right) {
    qmv_t *v = ARG(0), *c = ARG(1);
    if (!v) return nullptr;
    std::string s = str_of(vm, v);
    std::string chars = c && is_str(c) ? sval(c) : std::string(" \t\n");
    // The text between b and e is kept. Both loops stop when the two meet, so a string made up of
    // strippable characters ends as an empty one.
    size_t b = 0, e = s.size();
    if (left)
        while (b < e && chars.find(s[b]) != std::string::npos) b++;
    if (right)
        while (e > b && chars.find(s[e - 1]) != std::string::npos) e--;
    return mkstr(s.substr(b, e - b));
}
qmv_t *f_ltrim(qm_vm *vm, size_t nargs) { return trim_common(vm, nargs, true, false); }
qmv_t *f_rtrim(qm_vm *vm, size_t nargs) { return trim_common(vm, nargs, false, true); }
qmv_t *f_trim(qm_vm *vm, size_t nargs) { return trim_common(vm, nargs, true, true); }

qmv_t *f_ord(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0);
    if (!is_str(v)) return nullptr;
    int64_t off = int_arg(ARG(1), 0), len = (int64_t)qmv_string_length(v);
    // Negative offsets count from the end: for "abc", -1 becomes 2 and gives 99, the code of "c".
    // Offsets still outside the string give null.
    if (off < 0) off += len;
    if (off < 0 || off >= len) return nullptr;
    return qmv_int64_new((uint8_t)qmv_string_get(&v)[off]);
}

qmv_t *f_pop(qm_vm *vm, size_t nargs) {
    qmv_t *a = ARG(0);
    if (!is_arr(a) || !frozen_check(vm, a)) return nullptr;
    return qmv_array_pop(a);
}

qmv_t *f_shift(qm_vm *vm, size_t nargs) {
    qmv_t *a = ARG(0);
    if (!is_arr(a) || !frozen_check(vm, a)) return nullptr;
    return qmv_array_shift(a);
}

qmv_t *f_push(qm_vm *vm, size_t nargs) {
    qmv_t *a = ARG(0);
    if (!is_arr(a) || !frozen_check(vm, a)) return nullptr;
    // The array takes over a reference for each pushed value, while the arguments are borrowed,
    // hence the qmv_get.
    for (size_t i = 1; i < nargs; i++) qmv_array_push(a, qmv_get(ARG(i)));
    return nargs > 1 ? qmv_get(ARG(nargs - 1)) : nullptr;
}

qmv_t *f_unshift(qm_vm *vm, size_t nargs) {
    qmv_t *a = ARG(0);
    if (!is_arr(a) || !frozen_check(vm, a)) return nullptr;
    // Going from the last argument to the first keeps their order: unshift(a, 1, 2) puts 2 in
    // front, then 1 in front of that, so the array starts with 1, 2.
    for (size_t i = nargs; i > 1; i--) qmv_array_unshift(a, qmv_get(ARG(i - 1)));
    return nargs > 1 ? qmv_get(ARG(nargs - 1)) : nullptr;
}

// Null arguments print nothing. The total adds up what fwrite reports, so a short write shows in
// the count that print and warn return.
size_t print_values(qm_vm *vm, size_t nargs, FILE *out) {
    size_t total = 0;
    for (size_t i = 0; i < nargs; i++) {
        qmv_t *v = ARG(i);
        if (!v) continue;
        std::string s;
        qmv_to_stringbuf(vm, s, v, false);
        total += fwrite(s.data(), 1, s.size(), out);
    }
    return total;
}

qmv_t *f_print(qm_vm *vm, size_t nargs) { return qmv_int64_new((int64_t)print_values(vm, nargs, vm->output)); }

qmv_t *f_warn(qm_vm *vm, size_t nargs) {
    size_t n = print_values(vm, nargs, stderr);
    fflush(stderr);
    return qmv_int64_new((int64_t)n);
}

qmv_t *f_reverse(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0);
    if (is_arr(v)) {
        qmv_t *r = qmv_array_new(vm);
        // Elements are shared with the source array, not cloned; the result just holds another
        // reference to them.
        for (size_t i = qmv_array_length(v); i > 0; i--) qmv_array_push(r, qmv_get(qmv_array_get(v, i - 1)));
        return r;
    }
    if (is_str(v)) {
        std::string s = sval(v);
        std::reverse(s.begin(), s.end());
        return mkstr(s);
    }
    return nullptr;
}

// ---------------------------------------------------------------- sorting
struct sort_ctx {
    qm_vm *vm;
    qmv_t *fn;
    bool failed;
};
// Points to the context of the innermost running sort on this thread. A comparison callback may
// sort something itself, so f_sort saves the old pointer and restores it on each way out.
thread_local sort_ctx *g_sort;

// Reduces a comparator's result to its sign. An integer flagged as unsigned counts as positive.
// Values that are not numbers give 1 or 0, which the sort reads as "not less".
int sort_result(qmv_t *r) {
    qm_num n = qm_num_of(r);
    if (n.kind == qm_num::INT) return n.uns ? 1 : (n.i < 0 ? -1 : n.i > 0);
    if (n.kind == qm_num::DBL) return n.d < 0 ? -1 : n.d > 0;
    return qmv_is_truish(r) ? 1 : 0;
}

// Comparison for arrays. Without a callback it uses the VM's own less-than; with one, a negative
// result means that a goes before b.
bool sort_less_vals(qmv_t *a, qmv_t *b) {
    sort_ctx *c = g_sort;
    if (c->failed) return false;
    if (!c->fn) return qmv_compare(QM_CMP_LT, a, b);
    bool ok;
    qmv_t *r = callfn(c->vm, c->fn, {a, b}, &ok);
    if (!ok) {
        c->failed = true;
        return false;
    }
    int x = sort_result(r);
    qmv_put(r);
    return x < 0;
}

// Sorts an array by value or an object by key, in place, and returns the same container. A second
// argument that is not callable is ignored, which gives the default order.
qmv_t *f_sort(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0), *fn = ARG(1);
    if (fn && !qmv_is_callable(fn)) fn = nullptr;
    sort_ctx ctx{vm, fn, false};
    sort_ctx *saved = g_sort;
    g_sort = &ctx;
    qmv_t *result = nullptr;
    if (is_arr(v)) {
        if (!frozen_check(vm, v)) {
            g_sort = saved;
            return nullptr;
        }
        qmv_array *a = (qmv_array *)v;
        // The sort runs on a copy of the entry pointers, so the array's own order stays as it was
        // while callbacks run and when one of them raises.
        std::vector<qmv_t *> items(a->entries, a->entries + a->count);
        std::stable_sort(items.begin(), items.end(), sort_less_vals);
        // The new order is written back only if no comparison raised and the array still has as
        // many entries as were copied.
        if (!ctx.failed && items.size() == a->count) std::copy(items.begin(), items.end(), a->entries);
        result = ctx.failed ? nullptr : qmv_get(v);
    } else if (is_obj(v)) {
        if (!frozen_check(vm, v)) {
            g_sort = saved;
            return nullptr;
        }
        uint32_t n;
        qm_objentry *e = qmv_object_entries(v, &n);
        std::vector<qm_objentry> items;
        for (uint32_t i = 0; i < n; i++)
            if (e[i].key) items.push_back(e[i]);
        // Keys and values get references of their own here. The rebuild below deletes the entries
        // from the object, which may drop its references while the vector still needs them.
        for (auto &it : items) qmv_get(it.key), qmv_get(it.value);
        std::stable_sort(items.begin(), items.end(), [&](const qm_objentry &x, const qm_objentry &y) {
            if (ctx.failed) return false;
            if (!fn) {
                size_t lx = qmv_string_length(x.key), ly = qmv_string_length(y.key);
                qmv_t *kx = x.key, *ky = y.key;
                // Keys are compared as raw bytes over the shorter length, and on a tie the shorter
                // one goes first, so "ab" sorts before "abc".
                int c = memcmp(qmv_string_get(&kx), qmv_string_get(&ky), std::min(lx, ly));
                return c < 0 || (c == 0 && lx < ly);
            }
            bool ok;
            // For objects the callback gets both keys first and then both values, so a sort by
            // value has to look at the third and fourth arguments.
            qmv_t *r = callfn(vm, fn, {x.key, y.key, x.value, y.value}, &ok);
            if (!ok) {
                ctx.failed = true;
                return false;
            }
            int c = sort_result(r);
            qmv_put(r);
            return c < 0;
        });
        if (!ctx.failed) {
            // Rebuild the object in the new key order.
            std::vector<std::pair<qmv_t *, qmv_t *>> kv;
            for (auto &it : items) kv.emplace_back(it.key, it.value);
            // The first loop removes the keys and the second adds them back in sorted order.
            // Adding a key that is still present would not move it, so the two loops cannot be
            // merged.
            for (auto &p : kv) qmv_object_delete(v, std::string(qmv_string_get(&p.first), qmv_string_length(p.first)).c_str());
            for (auto &p : kv) qmv_object_add_key(v, p.first, qmv_get(p.second));
        }
        for (auto &it : items) qmv_put(it.key), qmv_put(it.value);
        result = ctx.failed ? nullptr : qmv_get(v);
    }
    g_sort = saved;
    return result;
}

// Removes a range, inserts the arguments from the fourth on in its place and returns the same
// array. Example: [1, 2, 3, 4] with offset 1, count 2 and the value 9 becomes [1, 9, 4].
qmv_t *f_splice(qm_vm *vm, size_t nargs) {
    qmv_t *a = ARG(0);
    if (!is_arr(a) || !frozen_check(vm, a)) return nullptr;
    int64_t len = (int64_t)qmv_array_length(a);
    int64_t off = int_arg(ARG(1), 0);
    // A negative offset counts from the end and stops at 0. With 5 elements, -2 becomes 3 and -9
    // becomes 0.
    if (off < 0) off = std::max<int64_t>(0, off + len);
    if (off > len) off = len;
    int64_t cnt = nargs > 2 ? int_arg(ARG(2), 0) : len - off;
    // A negative count leaves that many elements at the end. With 5 elements, offset 1 and count
    // -1 give 5 - 1 - 1 = 3 removed.
    if (cnt < 0) cnt = std::max<int64_t>(0, len - off + cnt);
    if (off + cnt > len) cnt = len - off;
    qmv_array_delete(a, (size_t)off, (size_t)cnt);
    qmv_array *arr = (qmv_array *)a;
    // The entries behind the gap are moved out by pointer. Lowering count gives up the array's
    // claim on them without releasing them, and pushing them back later passes the same references
    // in again, so no qmv_get belongs there.
    std::vector<qmv_t *> tail(arr->entries + off, arr->entries + arr->count);
    arr->count = (size_t)off;
    for (size_t i = 3; i < nargs; i++) qmv_array_push(a, qmv_get(ARG(i)));
    for (qmv_t *t : tail) qmv_array_push(a, t);
    return qmv_get(a);
}

// Returns a new array and leaves the source alone, so constant arrays are accepted. Start and end
// are positions, the end excluded: for 5 elements, -3 and -1 select indexes 2 and 3. A start at or
// past the end gives an empty array.
qmv_t *f_slice(qm_vm *vm, size_t nargs) {
    qmv_t *a = ARG(0);
    if (!is_arr(a)) return nullptr;
    int64_t len = (int64_t)qmv_array_length(a);
    int64_t s = int_arg(ARG(1), 0), e = nargs > 2 && ARG(2) ? int_arg(ARG(2), len) : len;
    if (s < 0) s = std::max<int64_t>(0, s + len);
    if (e < 0) e = std::max<int64_t>(0, e + len);
    if (s > len) s = len;
    if (e > len) e = len;
    qmv_t *r = qmv_array_new(vm);
    for (int64_t i = s; i < e; i++) qmv_array_push(r, qmv_get(qmv_array_get(a, (size_t)i)));
    return r;
}

// ---------------------------------------------------------------- regular expressions
qmv_regexp *as_re(qmv_t *v) { return qmv_type(v) == QMV_REGEXP ? (qmv_regexp *)v : nullptr; }

qmv_t *f_split(qm_vm *vm, size_t nargs) {
    qmv_t *s = ARG(0), *sep = ARG(1), *lim = ARG(2);
    if (!is_str(s)) return nullptr;
    std::string str = sval(s);
    int64_t limit = lim ? int_arg(lim, 0) : 0;
    qmv_t *out = qmv_array_new(vm);
    // True when one more piece would reach the limit; the rest of the text then becomes the last
    // piece. Splitting "a,b,c" with limit 2 gives "a" and "b,c". A limit of 0 or less means no
    // limit.
    auto full = [&]() { return limit > 0 && (int64_t)qmv_array_length(out) + 1 >= limit; };
    if (qmv_regexp *re = as_re(sep)) {
        size_t pos = 0;
        regmatch_t m;
        const char *base = str.c_str();
        int flags = 0;
        while (pos <= str.size() && !full() && regexec(&re->re, base + pos, 1, &m, flags) == 0) {
            // A match that ends where it began would leave pos unchanged and loop without end, so
            // one character is consumed instead.
            if (m.rm_eo == 0) {
                // An empty match splits off one character.
                if (pos >= str.size()) break;
                qmv_array_push(out, mkstr(str.substr(pos, 1)));
                pos++;
            } else {
                // Match offsets are relative to the position the search started from, not to the
                // whole string, hence substr from pos with rm_so as a length.
                qmv_array_push(out, mkstr(str.substr(pos, m.rm_so)));
                pos += m.rm_eo;
            }
            // Later searches start in the middle of the text. Without REG_NOTBOL, "^" would match
            // again at each new start.
            flags = REG_NOTBOL;
        }
        qmv_array_push(out, mkstr(pos <= str.size() ? str.substr(pos) : ""));
        return out;
    }
    if (!is_str(sep)) {
        qmv_put(out);
        return nullptr;
    }
    std::string sp = sval(sep);
    // An empty separator splits into single bytes. It needs its own branch, because find would
    // match an empty string at the same place again and again.
    if (sp.empty()) {
        for (size_t i = 0; i < str.size(); i++) {
            if (full()) {
                qmv_array_push(out, mkstr(str.substr(i)));
                return out;
            }
            qmv_array_push(out, mkstr(str.substr(i, 1)));
        }
        return out;
    }
    size_t pos = 0;
    for (;;) {
        size_t f = str.find(sp, pos);
        if (f == std::string::npos || full()) break;
        qmv_array_push(out, mkstr(str.substr(pos, f - pos)));
        pos = f + sp.size();
    }
    qmv_array_push(out, mkstr(str.substr(pos)));
    return out;
}

qmv_t *f_substr(qm_vm *vm, size_t nargs) {
    qmv_t *s = ARG(0);
    if (!is_str(s)) return nullptr;
    std::string str = sval(s);
    int64_t len = (int64_t)str.size();
    int64_t off = int_arg(ARG(1), 0);
    // Offset and length follow the same rules as in splice: for "hello", offset -3 and length 2
    // give "ll", while offset 1 and length -1 give "ell".
    if (off < 0) off = std::max<int64_t>(0, off + len);
    if (off > len) off = len;
    int64_t n = nargs > 2 && ARG(2) ? int_arg(ARG(2), 0) : len - off;
    if (n < 0) n = std::max<int64_t>(0, len - off + n);
    if (off + n > len) n = len - off;
    return mkstr(str.substr((size_t)off, (size_t)n));
}

qmv_t *f_time(qm_vm *vm, size_t nargs) { return qmv_int64_new((int64_t)::time(nullptr)); }

qmv_t *f_type(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0);
    // Null has no type name and gives null. Native functions and script closures both report
    // "function", so scripts cannot tell them apart here.
    switch (qmv_type(v)) {
    case QMV_NULL: return nullptr;
    case QMV_INTEGER: return qmv_string_new("int");
    case QMV_BOOLEAN: return qmv_string_new("bool");
    case QMV_CFUNCTION: case QMV_CLOSURE: return qmv_string_new("function");
    default: return qmv_string_new(qmv_typename(v));
    }
}

// Appends one code point as one to four UTF-8 bytes. Negative numbers, surrogates and values above
// 0x10FFFF cannot be encoded and become U+FFFD. Example: 0x20AC takes the three-byte form and
// gives E2 82 AC.
void utf8_encode(std::string &s, int64_t cp) {
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) s += (char)cp;
    else if (cp < 0x800) s += (char)(0xC0 | cp >> 6), s += (char)(0x80 | (cp & 0x3F));
    else if (cp < 0x10000)
        s += (char)(0xE0 | cp >> 12), s += (char)(0x80 | ((cp >> 6) & 0x3F)), s += (char)(0x80 | (cp & 0x3F));
    else
        s += (char)(0xF0 | cp >> 18), s += (char)(0x80 | ((cp >> 12) & 0x3F)), s += (char)(0x80 | ((cp >> 6) & 0x3F)),
            s += (char)(0x80 | (cp & 0x3F));
}

qmv_t *f_uchr(qm_vm *vm, size_t nargs) {
    std::string s;
    for (size_t i = 0; i < nargs; i++) utf8_encode(s, int_arg(ARG(i), 0xFFFD));
    return mkstr(s);
}

// ---------------------------------------------------------------- sprintf
// One C conversion into a string of whatever length it needs.
template <typename T> std::string cfmt(const std::string &f, T v) {
    char small[128];
    // snprintf returns the full length needed even when the buffer is too small. Short results are
    // thus done in one pass, and longer ones are formatted again into a string of exactly that
    // size.
    int n = snprintf(small, sizeof(small), f.c_str(), v);
    if (n < 0) return "";
    if ((size_t)n < sizeof(small)) return std::string(small, (size_t)n);
    std::string r((size_t)n, '\0');
    snprintf(&r[0], (size_t)n + 1, f.c_str(), v);
    return r;
}

// Expands the format held in argument number first, using the arguments after it in order. Each
// directive is rebuilt in spec from checked parts, so only flags, a width and a precision seen
// here reach snprintf. Arguments that are missing are treated as null.
std::string format(qm_vm *vm, size_t nargs, size_t first) {
    qmv_t *fv = ARG(first);
    std::string fmt = fv ? str_of(vm, fv) : "";
    std::string out;
    size_t argi = first + 1;
    for (size_t i = 0; i < fmt.size(); i++) {
        if (fmt[i] != '%') {
            out += fmt[i];
            continue;
        }
        // Remembers where the directive starts, so that an unfinished or unknown one can be copied
        // to the output as written.
        size_t st = i++;
        std::string spec = "%";
        while (i < fmt.size() && strchr("#0- +", fmt[i])) spec += fmt[i++];
        // Widths and precisions are kept to a sane size.
        auto number = [&]() {
            std::string p;
            while (i < fmt.size() && isdigit((unsigned char)fmt[i])) p += fmt[i++];
            if (p.size() > 5 || (!p.empty() && atoi(p.c_str()) > 10000)) p = "10000";
            return p;
        };
        spec += number();
        // -1 means that no precision was given. A dot without digits counts as 0, and both %s and
        // %J treat the two cases differently.
        int prec = -1;
        if (i < fmt.size() && fmt[i] == '.') {
            spec += fmt[i++];
            std::string p = number();
            spec += p;
            prec = p.empty() ? 0 : atoi(p.c_str());
        }
        // The format ended inside a directive, as in "50%", so the text is output as it stands.
        if (i >= fmt.size()) {
            out += fmt.substr(st);
            break;
        }
        char conv = fmt[i];
        // "%%" takes no argument. The others look at the next one here, but argi moves on only in
        // the cases that use it, so an unknown directive leaves it for the next.
        qmv_t *a = strchr("%", conv) ? nullptr : (argi < nargs ? ARG(argi) : nullptr);
        switch (conv) {
        case '%': out += '%'; continue;
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
            argi++;
            bool uns;
            int64_t n = qmv_to_int64(a, &uns);
            qm_num num = qm_num_of(a);
            // Doubles are cut towards zero: "%d" with 3.9 prints 3.
            if (num.kind == qm_num::DBL) n = (int64_t)num.d;
            // The value is passed as a long long, so the "ll" modifier has to be added; a mismatch
            // between format and argument is undefined behaviour.
            std::string f = spec + "ll" + (conv == 'i' ? 'd' : conv);
            out += cfmt(f, (long long)n);
            continue;
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
            argi++;
            double d;
            // A value that cannot be read as a double is printed as NaN instead of raising an
            // error.
            if (!qmv_as_double(a, &d)) d = NAN;
            std::string f = spec + conv;
            out += cfmt(f, d);
            continue;
        }
        case 'c': {
            argi++;
            std::string f = spec + 'c';
            out += cfmt(f, (int)(unsigned char)int_arg(a, 0));
            continue;
        }
        case 's': {
            argi++;
            std::string s = str_of(vm, a);
            // Strings may hold NUL bytes: pad and cut by hand.
            bool left = spec.find('-') != std::string::npos;
            size_t dot = spec.find('.');
            std::string wdigits;
            // Collects the digits in front of the dot. A "0" flag lands in the same string, so
            // "%05s" reads "05" and gives width 5, padded with spaces.
            for (size_t k = 1; k < (dot == std::string::npos ? spec.size() : dot); k++)
                if (isdigit((unsigned char)spec[k])) wdigits += spec[k];
            size_t width = wdigits.empty() ? 0 : (size_t)atoi(wdigits.c_str());
            // The cut comes before the padding: "%-6.2s" with "abc" gives "ab" followed by four
            // spaces.
            if (prec >= 0 && (size_t)prec < s.size()) s.resize((size_t)prec);
            if (s.size() < width) {
                if (left) s.append(width - s.size(), ' ');
                else s.insert(0, width - s.size(), ' ');
            }
            out += s;
            continue;
        }
        case 'J': {
            argi++;
            std::string s;
            // The precision selects the JSON layout: "%J" is compact, "%.J" indents with one tab,
            // and "%.2J" indents with two spaces.
            if (prec >= 0) qmv_to_jsonstring_formatted(vm, s, a, prec > 0 ? ' ' : '\t', prec > 0 ? prec : 1);
            else qmv_to_jsonstring_formatted(vm, s, a, 0, 0);
            out += s;
            continue;
        }
        default: out += fmt.substr(st, i - st + 1); continue;
        }
    }
    return out;
}

// Argument 0 is the format string, so the values to print start at argument 1.
qmv_t *f_sprintf(qm_vm *vm, size_t nargs) { return mkstr(format(vm, nargs, 0)); }

qmv_t *f_printf(qm_vm *vm, size_t nargs) {
    std::string s = format(vm, nargs, 0);
    return qmv_int64_new((int64_t)fwrite(s.data(), 1, s.size(), vm->output));
}

// ---------------------------------------------------------------- addresses
qmv_t *f_iptoarr(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0);
    if (!is_str(v)) return nullptr;
    std::string s = sval(v);
    unsigned char b[16];
    int n = 0;
    // The two parsers accept different notations, so trying them in turn finds the address family.
    // The array has 16 numbers for IPv6 and 4 for IPv4, in network byte order.
    if (inet_pton(AF_INET6, s.c_str(), b) == 1) n = 16;
    else if (inet_pton(AF_INET, s.c_str(), b) == 1) n = 4;
    else return nullptr;
    qmv_t *a = qmv_array_new(vm);
    for (int i = 0; i < n; i++) qmv_array_push(a, qmv_int64_new(b[i]));
    return a;
}

qmv_t *f_arrtoip(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0);
    if (!is_arr(v)) return nullptr;
    size_t n = qmv_array_length(v);
    // The inverse of f_iptoarr: the length alone decides the family. Elements must be integers
    // from 0 to 255, otherwise the result is null.
    if (n != 4 && n != 16) return nullptr;
    unsigned char b[16];
    for (size_t i = 0; i < n; i++) {
        qmv_t *e = qmv_array_get(v, i);
        if (qmv_type(e) != QMV_INTEGER) return nullptr;
        int64_t x = qmv_int64_get(e);
        if (x < 0 || x > 255) return nullptr;
        b[i] = (unsigned char)x;
    }
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(n == 4 ? AF_INET : AF_INET6, b, buf, sizeof(buf))) return nullptr;
    return qmv_string_new(buf);
}

// Without the global flag the result is an array with the whole match followed by its groups. With
// it, the result is an array of such arrays. No match gives null in both cases.
qmv_t *f_match(qm_vm *vm, size_t nargs) {
    qmv_t *s = ARG(0);
    qmv_regexp *re = as_re(ARG(1));
    if (!re || !s) return nullptr;
    std::string str = str_of(vm, s);
    // Slot 0 holds the whole match, so one more slot than the number of groups is needed.
    size_t ng = re->re.re_nsub + 1;
    std::vector<regmatch_t> m(ng);
    auto groups = [&](size_t base) {
        qmv_t *a = qmv_array_new(vm);
        for (size_t i = 0; i < ng; i++) {
            // A group that took no part in the match has offset -1. It becomes null, which keeps
            // it distinct from a group that matched an empty string.
            if (m[i].rm_so < 0) qmv_array_push(a, nullptr);
            else qmv_array_push(a, mkstr(str.substr(base + m[i].rm_so, m[i].rm_eo - m[i].rm_so)));
        }
        return a;
    };
    if (!re->global) {
        if (regexec(&re->re, str.c_str(), ng, m.data(), 0) != 0) return nullptr;
        return groups(0);
    }
    qmv_t *all = qmv_array_new(vm);
    size_t pos = 0;
    int flags = 0;
    while (pos <= str.size() && regexec(&re->re, str.c_str() + pos, ng, m.data(), flags) == 0) {
        qmv_array_push(all, groups(pos));
        // An empty match at the current position moves on by one character; otherwise the same
        // match would be found forever.
        pos += m[0].rm_eo > 0 ? m[0].rm_eo : 1;
        flags = REG_NOTBOL;
    }
    if (!qmv_array_length(all)) {
        qmv_put(all);
        return nullptr;
    }
    return all;
}

// Copies rep to out and expands "$$", "$&", "$0" to "$9", and the text before and after the match.
// A dollar sign followed by something else is copied as it is. The offsets in m are relative to
// base, which is where the search began in str.
void expand_replacement(std::string &out, const std::string &rep, const std::string &str, size_t base,
                        const std::vector<regmatch_t> &m) {
    for (size_t i = 0; i < rep.size(); i++) {
        char c = rep[i];
        if (c == '$' && i + 1 < rep.size()) {
            char d = rep[i + 1];
            if (d == '$') {
                out += '$';
                i++;
                continue;
            }
            if (d == '&' || isdigit((unsigned char)d)) {
                // One digit is read, so "$12" means group 1 followed by the character "2". A group
                // that does not exist or did not match expands to nothing.
                size_t g = d == '&' ? 0 : (size_t)(d - '0');
                if (g < m.size() && m[g].rm_so >= 0) out += str.substr(base + m[g].rm_so, m[g].rm_eo - m[g].rm_so);
                i++;
                continue;
            }
            if (d == '`') {
                out += str.substr(0, base + m[0].rm_so);
                i++;
                continue;
            }
            if (d == '\'') {
                out += str.substr(base + m[0].rm_eo);
                i++;
                continue;
            }
        }
        out += c;
    }
}

qmv_t *f_replace(qm_vm *vm, size_t nargs) {
    qmv_t *s = ARG(0), *pat = ARG(1), *rep = ARG(2);
    if (!s) return nullptr;
    std::string str = str_of(vm, s), out;
    qmv_regexp *re = as_re(pat);
    // Appends the replacement for one match to out. A callable gets the whole match and the groups
    // as arguments, with null for groups that did not match; a null result adds nothing. False
    // means that the callback raised.
    auto apply = [&](size_t base, const std::vector<regmatch_t> &m) -> bool {
        if (qmv_is_callable(rep)) {
            qm_vm_stack_push(vm, qmv_get(rep));
            for (auto &g : m)
                qm_vm_stack_push(vm, g.rm_so < 0 ? nullptr : mkstr(str.substr(base + g.rm_so, g.rm_eo - g.rm_so)));
            if (qm_vm_call(vm, false, m.size()) != STATUS_OK) return false;
            qmv_t *r = qm_vm_stack_pop(vm);
            if (r) qmv_to_stringbuf(vm, out, r, false);
            qmv_put(r);
        } else {
            expand_replacement(out, rep ? str_of(vm, rep) : "", str, base, m);
        }
        return true;
    };
    if (re) {
        size_t ng = re->re.re_nsub + 1;
        std::vector<regmatch_t> m(ng);
        size_t pos = 0;
        int flags = 0;
        while (pos <= str.size() && regexec(&re->re, str.c_str() + pos, ng, m.data(), flags) == 0) {
            out += str.substr(pos, m[0].rm_so);
            if (!apply(pos, m)) return nullptr;
            if (m[0].rm_eo == 0) {
                if (pos < str.size()) out += str[pos];
                pos++;
            } else {
                pos += m[0].rm_eo;
            }
            flags = REG_NOTBOL;
            if (!re->global) break;
        }
        if (pos < str.size()) out += str.substr(pos);
        return mkstr(out);
    }
    std::string p = str_of(vm, pat);
    // The limit applies to plain patterns alone. 0 or no argument replaces each occurrence,
    // whereas a regular expression follows its global flag.
    size_t limit = nargs > 3 ? (size_t)int_arg(ARG(3), 0) : 0, count = 0;
    size_t pos = 0;
    for (;;) {
        // An empty pattern matches before each character and once at the end, so "ab" with "-"
        // gives "-a-b-". When pos passes the end, npos stops the loop.
        size_t f = p.empty() ? (pos <= str.size() ? pos : std::string::npos) : str.find(p, pos);
        if (f == std::string::npos || (limit && count >= limit)) break;
        out += str.substr(pos, f - pos);
        // A plain match is dressed up as a regular expression match with no groups, starting at
        // offset 0 from f, so that apply and the "$" sequences work the same way for both.
        std::vector<regmatch_t> m(1);
        m[0].rm_so = 0;
        m[0].rm_eo = (regoff_t)p.size();
        if (!apply(f, m)) return nullptr;
        count++;
        if (p.empty()) {
            if (f < str.size()) out += str[f];
            pos = f + 1;
        } else {
            pos = f + p.size();
        }
    }
    if (pos < str.size()) out += str.substr(pos);
    return mkstr(out);
}

// ---------------------------------------------------------------- json
qmv_t *f_json(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0);
    std::string text;
    if (is_str(v)) {
        text = sval(v);
    } else if (is_obj(v) || qmv_type(v) == QMV_RESOURCE) {
        // For an object read is looked up on the value itself, while for a resource it is looked
        // up on its prototype.
        qmv_t *rd = qmv_property_get(qmv_type(v) == QMV_OBJECT ? v : qmv_prototype_get(v), "read");
        if (!qmv_is_callable(rd)) {
            qm_vm_raise_exception(vm, EXCEPTION_TYPE, "Input object does not implement read() method");
            return nullptr;
        }
        // Calls read until it returns an empty string or something that is not a string. The text
        // is collected completely before parsing starts.
        for (;;) {
            bool ok;
            qmv_t *chunk = callfn(vm, rd, {}, &ok, v, true);
            if (!ok) return nullptr;
            if (!is_str(chunk) || !qmv_string_length(chunk)) {
                qmv_put(chunk);
                break;
            }
            text += sval(chunk);
            qmv_put(chunk);
        }
    } else {
        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "Passed value is neither a string nor an object");
        return nullptr;
    }
    std::string err;
    int kind = 0;
    qmv_t *r = qmv_from_json(vm, text.data(), text.size(), &err, &kind);
    // A null result alone is no error, since the JSON text "null" also gives null. The kind code
    // tells the two apart.
    if (!r && kind) {
        if (kind == 1) qm_vm_raise_exception(vm, EXCEPTION_SYNTAX, "Unexpected end of string in JSON data");
        else if (kind == 3) qm_vm_raise_exception(vm, EXCEPTION_SYNTAX, "Trailing garbage after JSON data");
        else qm_vm_raise_exception(vm, EXCEPTION_SYNTAX, "Failed to parse JSON string: %s", err.c_str());
    }
    return r;
}

// ---------------------------------------------------------------- compiling and running files
std::string caller_file(qm_vm *vm) {
    for (size_t i = vm->callframes.size(); i > 0; i--) {
        qm_callframe &f = vm->callframes[i - 1];
        if (!f.closure) continue;
        qm_source *s = qm_program_function_source(f.closure->fn);
        if (s) return s->runpath.empty() ? s->filename : s->runpath;
        break;
    }
    return "";
}

bool config_from_options(qm_vm *vm, qmv_t *opts, qm_parse_config *cfg) {
    *cfg = vm->config;
    // Without an options object the VM's own settings are used unchanged. With one, options that
    // are absent keep the VM's value.
    if (!is_obj(opts)) return true;
    auto flag = [&](const char *k, bool *dst) {
        bool found;
        qmv_t *v = qmv_object_get(opts, k, &found);
        if (found) *dst = qmv_is_truish(v);
    };
    flag("lstrip_blocks", &cfg->lstrip_blocks);
    flag("trim_blocks", &cfg->trim_blocks);
    flag("strict_declarations", &cfg->strict_declarations);
    flag("raw_mode", &cfg->raw_mode);
    auto list = [&](const char *k, std::vector<std::string> *dst) {
        qmv_t *v = qmv_object_get(opts, k, nullptr);
        if (!is_arr(v)) return;
        // A list given by the caller replaces the inherited one instead of adding to it. Elements
        // that are not strings are dropped.
        dst->clear();
        for (size_t i = 0; i < qmv_array_length(v); i++)
            if (is_str(qmv_array_get(v, i))) dst->push_back(sval(qmv_array_get(v, i)));
    };
    list("module_search_path", &cfg->module_search_path);
    list("force_dynlink_list", &cfg->force_dynlink_list);
    return true;
}

// Consumes the caller's reference to p, so callers must not use or release the program afterwards.
qmv_t *closure_of(qm_vm *vm, qm_program *p) {
    qmv_t *c = qm_vm_closure_from(vm, p);
    qm_program_put(p); // the closure holds its own reference
    return c;
}

qmv_t *f_loadstring(qm_vm *vm, size_t nargs) {
    qmv_t *code = ARG(0);
    if (!is_str(code)) return nullptr;
    qm_parse_config cfg;
    config_from_options(vm, ARG(1), &cfg);
    // Code loaded without an options object is compiled in raw mode. With an options object, raw
    // mode stays at the VM's setting unless the object sets it.
    if (!is_obj(ARG(1))) cfg.raw_mode = true;
    std::string text = sval(code);
    qm_source *src = qm_source_new_buffer("[loadstring argument]", text.data(), text.size());
    std::string err;
    qm_program *p = qm_compile(&cfg, src, &err);
    // Our reference to the source is no longer needed after compiling, so it is dropped before the
    // result is tested; that way success and failure both release it.
    qm_source_put(src);
    if (!p) {
        qm_vm_raise_exception(vm, EXCEPTION_SYNTAX, "Unable to compile source string:\n\n%s", err.c_str());
        return nullptr;
    }
    return closure_of(vm, p);
}

// Compiles a file without running it and returns the function. The path is used as given, so a
// relative one depends on the working directory, unlike in include.
qmv_t *f_loadfile(qm_vm *vm, size_t nargs) {
    qmv_t *path = ARG(0);
    if (!is_str(path)) return nullptr;
    qm_parse_config cfg;
    config_from_options(vm, ARG(1), &cfg);
    if (!is_obj(ARG(1))) cfg.raw_mode = true;
    std::string p = sval(path), err;
    qm_source *src = qm_source_new_file(p.c_str(), &err);
    if (!src) {
        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "Unable to open source file %s: %s", p.c_str(), err.c_str());
        return nullptr;
    }
    qm_program *prog = qm_compile(&cfg, src, &err);
    qm_source_put(src);
    if (!prog) {
        qm_vm_raise_exception(vm, EXCEPTION_SYNTAX, "Unable to compile source file '%s':\n\n%s", p.c_str(), err.c_str());
        return nullptr;
    }
    return closure_of(vm, prog);
}

// Runs a compiled closure with the given scope as globals.
qmv_t *run_with_scope(qm_vm *vm, qmv_t *closure, qmv_t *scope, bool *ok) {
    // The old globals are kept alive by this reference while the other scope is in place. They are
    // restored whether or not the call raised, or the caller would go on running with the wrong
    // globals.
    qmv_t *saved = qmv_get(vm->globals);
    if (scope) qm_vm_scope_set(vm, scope);
    qmv_t *r = callfn(vm, closure, {}, ok);
    qm_vm_scope_set(vm, saved);
    qmv_put(saved);
    return r;
}

// Relative paths are taken from the directory of the calling script: "x.qm" used in "/a/b/main.qm"
// becomes "/a/b/x.qm". If the caller's path has no slash, the path is left alone.
std::string resolve_relative(qm_vm *vm, const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cf = caller_file(vm);
    size_t sl = cf.rfind('/');
    if (sl == std::string::npos) return path;
    return cf.substr(0, sl + 1) + path;
}

// Shared by include and by the file form of render. It compiles the file anew on each call, runs
// it and returns its result; ok stays false on each early return, where an exception has been
// raised.
qmv_t *include_common(qm_vm *vm, size_t nargs, bool *ok) {
    *ok = false;
    qmv_t *path = ARG(0), *scope = ARG(1);
    if (!is_str(path)) {
        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "Passed filename is not a string");
        return nullptr;
    }
    if (scope && !is_obj(scope)) {
        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "Passed scope value is not an object");
        return nullptr;
    }
    std::string p = resolve_relative(vm, sval(path)), err;
    qm_source *src = qm_source_new_file(p.c_str(), &err);
    if (!src) {
        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "Include file not found");
        return nullptr;
    }
    // Script files (".qm", or starting with an interpreter line) are
    // compiled as scripts, everything else as templates.
    qm_parse_config cfg = vm->config;
    bool script = (p.size() > 3 && p.compare(p.size() - 3, 3, ".qm") == 0) || src->buffer.compare(0, 2, "#!") == 0;
    cfg.raw_mode = script;
    // Templates get both block trimming options whatever the VM's settings are. Scripts keep the
    // configured values.
    if (!script) cfg.lstrip_blocks = cfg.trim_blocks = true;
    qm_program *prog = qm_compile(&cfg, src, &err);
    qm_source_put(src);
    if (!prog) {
        qm_vm_raise_exception(vm, EXCEPTION_SYNTAX, "Unable to compile source file '%s':\n\n%s", p.c_str(), err.c_str());
        return nullptr;
    }
    qmv_t *cl = closure_of(vm, prog);
    qmv_t *sc = nullptr;
    if (scope) {
        // The scope extends the current globals unless it has its own prototype.
        if (qmv_prototype_get(scope)) {
            sc = qmv_get(scope);
        } else {
            // The entries are copied to a new object so that setting the prototype does not alter
            // the caller's own scope. Variables the included file creates then end up in the copy,
            // not in the object that was passed.
            sc = qmv_object_new(vm);
            uint32_t n;
            qm_objentry *e = qmv_object_entries(scope, &n);
            for (uint32_t i = 0; i < n; i++)
                if (e[i].key) qmv_object_add_key(sc, e[i].key, qmv_get(e[i].value));
            // Names not found in the copy are looked up in the current globals, so the included
            // file can still use the standard functions.
            qmv_prototype_set(sc, vm->globals);
        }
    }
    qmv_t *r = run_with_scope(vm, cl, sc, ok);
    qmv_put(sc);
    qmv_put(cl);
    return r;
}

qmv_t *f_include(qm_vm *vm, size_t nargs) {
    bool ok;
    qmv_t *r = include_common(vm, nargs, &ok);
    // The file's own result is discarded; include is run for its effects and returns null.
    qmv_put(r);
    return nullptr;
}

// Runs a function or an include with vm->output pointing to a memory stream, and returns what was
// printed as a string. The old stream is saved locally, so nested renders work.
qmv_t *f_render(qm_vm *vm, size_t nargs) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    if (!mem) {
        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "Unable to initialize output memory: %s", strerror(errno));
        return nullptr;
    }
    FILE *saved = vm->output;
    vm->output = mem;
    bool ok = false;
    qmv_t *fn = ARG(0);
    if (qmv_is_callable(fn)) {
        std::vector<qmv_t *> args;
        // The arguments are read into a vector before the first push, so no ARG lookup takes place
        // while the stack is growing.
        for (size_t i = 1; i < nargs; i++) args.push_back(ARG(i));
        qm_vm_stack_push(vm, qmv_get(fn));
        for (qmv_t *a : args) qm_vm_stack_push(vm, qmv_get(a));
        ok = qm_vm_call(vm, false, nargs - 1) == STATUS_OK;
        if (ok) qmv_put(qm_vm_stack_pop(vm));
    } else {
        qmv_t *r = include_common(vm, nargs, &ok);
        qmv_put(r);
    }
    vm->output = saved;
    // buf and len are up to date only after the stream has been flushed or closed, so the close
    // has to come before the string is made. The buffer belongs to us afterwards and is freed in
    // both cases.
    fclose(mem);
    qmv_t *res = ok ? qmv_string_new_length(buf, len) : nullptr;
    free(buf);
    return res;
}

// ---------------------------------------------------------------- processes
qmv_t *f_system(qm_vm *vm, size_t nargs) {
    qmv_t *cmd = ARG(0), *to = ARG(1);
    std::vector<std::string> argv;
    if (is_str(cmd)) {
        argv = {"/bin/sh", "-c", sval(cmd)};
    } else if (is_arr(cmd)) {
        if (!qmv_array_length(cmd)) {
            qm_vm_raise_exception(vm, EXCEPTION_TYPE, "Passed command array is empty");
            return nullptr;
        }
        for (size_t i = 0; i < qmv_array_length(cmd); i++) argv.push_back(str_of(vm, qmv_array_get(cmd, i)));
    } else {
        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "Passed command is neither string nor array");
        return nullptr;
    }
    int64_t timeout = 0;
    if (to) {
        qm_num n = qm_num_of(to);
        // The timeout is a number of milliseconds that must be a non-negative signed integer. 0 or
        // none means waiting without a limit.
        if (n.kind != qm_num::INT || n.uns || n.i < 0) {
            qm_vm_raise_exception(vm, EXCEPTION_TYPE, "Invalid timeout specified");
            return nullptr;
        }
        timeout = n.i;
    }
    // Output still in the buffer is written before the child starts, so the script's earlier text
    // appears ahead of the command's.
    fflush(vm->output);
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    // SIGCHLD has to be blocked before the fork. If the child ends between waitpid and
    // sigtimedwait, the signal then stays pending and wakes the wait instead of being lost.
    if (sigprocmask(SIG_BLOCK, &mask, &old) < 0) {
        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "%s(): %s", "sigprocmask", strerror(errno));
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        // errno is saved first because the calls before the message is built may change it.
        int e = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "%s(): %s", "fork", strerror(e));
        return nullptr;
    }
    if (pid == 0) {
        // A blocked signal mask survives execvp, so the child must undo it or the command would
        // start with SIGCHLD blocked.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        std::vector<char *> av;
        for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers inherited
        // from the parent, and 127 is the shell's usual code for a command that could not be run.
        _exit(127);
    }
    int status = 0;
    if (timeout > 0) {
        // Milliseconds are split for timespec: 1500 becomes 1 second and 500000000 nanoseconds.
        struct timespec ts{(time_t)(timeout / 1000), (long)(timeout % 1000) * 1000000L};
        for (;;) {
            // The child's state is checked before waiting, so a child that has already finished is
            // collected at once.
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (r < 0 && errno != EINTR) {
                int e = errno;
                sigprocmask(SIG_SETMASK, &old, nullptr);
                qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "%s(): %s", "waitpid", strerror(e));
                return nullptr;
            }
            int s = sigtimedwait(&mask, nullptr, &ts);
            // EAGAIN means that the time ran out. The child is killed and then waited for, so that
            // it does not stay behind as a zombie; the script gets -9.
            if (s < 0 && errno == EAGAIN) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                sigprocmask(SIG_SETMASK, &old, nullptr);
                return qmv_int64_new(-SIGKILL);
            }
            if (s < 0 && errno != EINTR) {
                int e = errno;
                sigprocmask(SIG_SETMASK, &old, nullptr);
                qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "%s(): %s", "sigtimedwait", strerror(e));
                return nullptr;
            }
        }
    } else {
        // A signal handled during the wait makes waitpid fail with EINTR, which is no reason to
        // give up on the child.
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                int e = errno;
                sigprocmask(SIG_SETMASK, &old, nullptr);
                qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "%s(): %s", "waitpid", strerror(e));
                return nullptr;
            }
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (WIFEXITED(status)) return qmv_int64_new(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return qmv_int64_new(-WTERMSIG(status));
    return nullptr;
}

qmv_t *f_trace(qm_vm *vm, size_t nargs) {
    // The old level is read before the new one is set, so a script can restore it later.
    int prev = qm_vm_trace_get(vm);
    qm_vm_trace_set(vm, (int)int_arg(ARG(0), 0));
    return qmv_int64_new(prev);
}

qmv_t *f_proto(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0);
    // With one argument this reads the prototype; with two it sets it and returns the value
    // itself. The argument count decides, so an explicit null as second argument is a set.
    if (nargs < 2) return qmv_get(qmv_prototype_get(v));
    qmv_t *p = ARG(1);
    if (!qmv_prototype_set(v, p)) {
        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "Passed value is neither a prototype, resource or object");
        return nullptr;
    }
    return qmv_get(v);
}

qmv_t *f_sleep(qm_vm *vm, size_t nargs) {
    qm_num n = qm_num_of(ARG(0));
    int64_t ms = n.kind == qm_num::INT ? (n.uns ? INT64_MAX : n.i) : n.kind == qm_num::DBL ? (int64_t)n.d : 0;
    if (n.kind == qm_num::NONE || ms <= 0) return qmv_boolean_new(false);
    struct timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into ts, so the
    // loop goes on with the rest and does not start over.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
    return qmv_boolean_new(true);
}

qmv_t *f_assert(qm_vm *vm, size_t nargs) {
    qmv_t *c = ARG(0);
    if (!qmv_is_truish(c)) {
        std::string m = nargs > 1 && ARG(1) ? str_of(vm, ARG(1)) : "Assertion failed";
        qm_vm_raise_exception(vm, EXCEPTION_USER, "%s", m.c_str());
        return nullptr;
    }
    // The tested value is returned, so an assertion can be used inside an expression.
    return qmv_get(c);
}

qmv_t *f_regexp(qm_vm *vm, size_t nargs) {
    qmv_t *src = ARG(0), *fl = ARG(1);
    // Flags may be left out, but if present they must be a string made up of "g", "i" and "s".
    // Their order does not matter, and repeating one has no effect.
    if (fl && !is_str(fl)) {
        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "Given flags argument is not a string");
        return nullptr;
    }
    bool g = false, i = false, s = false;
    if (fl)
        for (char c : sval(fl)) {
            if (c == 'g') g = true;
            else if (c == 'i') i = true;
            else if (c == 's') s = true;
            else {
                qm_vm_raise_exception(vm, EXCEPTION_TYPE, "Unrecognized flag character '%c'", c);
                return nullptr;
            }
        }
    std::string pat = str_of(vm, src);
    char *err = nullptr;
    qmv_t *re = qmv_regexp_new(pat.c_str(), i, s, g, &err);
    if (!re) {
        // On failure err may hold an allocated message. It is used for the exception first and
        // freed afterwards.
        qm_vm_raise_exception(vm, EXCEPTION_SYNTAX, "%s", err ? err : "Invalid regular expression");
        free(err);
        return nullptr;
    }
    return re;
}

qmv_t *f_wildcard(qm_vm *vm, size_t nargs) {
    qmv_t *subj = ARG(0), *pat = ARG(1);
    if (!subj || !is_str(pat)) return nullptr;
    std::string s = str_of(vm, subj);
    // No path flags are passed, so "*" also matches slashes, and a leading dot needs no special
    // treatment.
    int flags = qmv_is_truish(ARG(2)) ? FNM_CASEFOLD : 0;
    return qmv_boolean_new(fnmatch(sval(pat).c_str(), s.c_str(), flags) == 0);
}

qmv_t *f_sourcepath(qm_vm *vm, size_t nargs) {
    int64_t depth = int_arg(ARG(0), 0);
    bool dironly = qmv_is_truish(ARG(1));
    for (size_t i = vm->callframes.size(); i > 0; i--) {
        qm_callframe &f = vm->callframes[i - 1];
        if (!f.closure) continue;
        // Depth counts script frames alone: 0 is the innermost script function and 1 is its
        // caller. Native frames were skipped above without lowering it.
        if (depth-- > 0) continue;
        qm_source *s = qm_program_function_source(f.closure->fn);
        if (!s) return nullptr;
        // Resolves links and relative parts to an absolute path. A source whose name is not an
        // existing file gives null here.
        char *rp = realpath(s->filename.c_str(), nullptr);
        if (!rp) return nullptr;
        std::string p = rp;
        free(rp);
        if (dironly) {
            size_t sl = p.rfind('/');
            // A file directly under the root has its slash at position 0, where the plain cut
            // would leave an empty string.
            p = sl == 0 ? "/" : p.substr(0, sl);
        }
        return mkstr(p);
    }
    return nullptr;
}

qmv_t *minmax(qm_vm *vm, size_t nargs, bool max) {
    qmv_t *best = nullptr;
    for (size_t i = 0; i < nargs; i++) {
        qmv_t *v = ARG(i);
        // The comparison is strict, so the first of several equal values is kept. The first
        // argument is taken without a comparison, since best is still null.
        if (i == 0 || qmv_compare(max ? QM_CMP_GT : QM_CMP_LT, v, best)) best = v;
    }
    return qmv_get(best);
}
qmv_t *f_min(qm_vm *vm, size_t nargs) { return minmax(vm, nargs, false); }
qmv_t *f_max(qm_vm *vm, size_t nargs) { return minmax(vm, nargs, true); }

const char b64chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

qmv_t *f_b64enc(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0);
    if (!is_str(v)) return nullptr;
    std::string s = sval(v), o;
    // Three bytes are packed into 24 bits and written as four 6-bit digits. Example: "Ma" packs to
    // 0x4D6100 and gives the indexes 19, 22 and 4, so the output is "TWE=".
    for (size_t i = 0; i < s.size(); i += 3) {
        uint32_t n = (uint8_t)s[i] << 16;
        if (i + 1 < s.size()) n |= (uint8_t)s[i + 1] << 8;
        if (i + 2 < s.size()) n |= (uint8_t)s[i + 2];
        o += b64chars[n >> 18 & 63];
        o += b64chars[n >> 12 & 63];
        // "=" replaces the digits that would have no input byte behind them, which keeps the
        // output length a multiple of four.
        o += i + 1 < s.size() ? b64chars[n >> 6 & 63] : '=';
        o += i + 2 < s.size() ? b64chars[n & 63] : '=';
    }
    return mkstr(o);
}

qmv_t *f_b64dec(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0);
    if (!is_str(v)) return nullptr;
    std::string s = sval(v), o;
    // Decoding is strict: the length must be a multiple of four, and characters outside the
    // alphabet, including whitespace, make the result null.
    if (s.size() % 4) return nullptr;
    for (size_t i = 0; i < s.size(); i += 4) {
        uint32_t n = 0;
        int pad = 0;
        for (int j = 0; j < 4; j++) {
            char c = s[i + j];
            // The test for NUL is needed because strchr also finds the terminator and would give
            // an index past the last digit.
            const char *p = c ? strchr(b64chars, c) : nullptr;
            // Padding is accepted only in the last two places of the final group. Once a "=" was
            // seen, a digit after it is rejected by the pad test below.
            if (c == '=' && i + 4 == s.size() && j >= 2) {
                pad++;
                n <<= 6;
                continue;
            }
            if (!p || pad) return nullptr;
            n = n << 6 | (uint32_t)(p - b64chars);
        }
        o += (char)(n >> 16);
        // Each "=" means one byte less: "TWE=" gives two bytes and a group ending in "==" gives
        // one.
        if (pad < 2) o += (char)(n >> 8 & 0xff);
        if (pad < 1) o += (char)(n & 0xff);
    }
    return mkstr(o);
}

qmv_t *f_uniq(qm_vm *vm, size_t nargs) {
    qmv_t *a = ARG(0);
    if (!is_arr(a)) return nullptr;
    qmv_t *r = qmv_array_new(vm);
    for (size_t i = 0; i < qmv_array_length(a); i++) {
        qmv_t *e = qmv_array_get(a, i);
        bool seen = false;
        // Compares with the elements already kept, so the first occurrence stays and the order is
        // preserved. The cost grows with the square of the number of distinct values.
        for (size_t j = 0; j < qmv_array_length(r) && !seen; j++) seen = qmv_is_strict_equal(qmv_array_get(r, j), e, false);
        if (!seen) qmv_array_push(r, qmv_get(e));
    }
    return r;
}

// ---------------------------------------------------------------- time
qmv_t *broken_down(qm_vm *vm, size_t nargs, bool local) {
    time_t t = nargs && ARG(0) ? (time_t)int_arg(ARG(0), 0) : ::time(nullptr);
    struct tm tm;
    if (!(local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm))) return nullptr;
    qmv_t *o = qmv_object_new(vm);
    qmv_object_add(o, "sec", qmv_int64_new(tm.tm_sec));
    qmv_object_add(o, "min", qmv_int64_new(tm.tm_min));
    qmv_object_add(o, "hour", qmv_int64_new(tm.tm_hour));
    qmv_object_add(o, "mday", qmv_int64_new(tm.tm_mday));
    // The C fields are shifted to everyday numbers: months run from 1 to 12, the year is complete,
    // Sunday is weekday 7 instead of 0, and days of the year start at 1. to_epoch undoes the month
    // and year shifts.
    qmv_object_add(o, "mon", qmv_int64_new(tm.tm_mon + 1));
    qmv_object_add(o, "year", qmv_int64_new(tm.tm_year + 1900));
    qmv_object_add(o, "wday", qmv_int64_new(tm.tm_wday ? tm.tm_wday : 7));
    qmv_object_add(o, "yday", qmv_int64_new(tm.tm_yday + 1));
    qmv_object_add(o, "isdst", qmv_int64_new(tm.tm_isdst));
    return o;
}
qmv_t *f_localtime(qm_vm *vm, size_t nargs) { return broken_down(vm, nargs, true); }
qmv_t *f_gmtime(qm_vm *vm, size_t nargs) { return broken_down(vm, nargs, false); }

// The reverse of broken_down. Day, month and year are required; the other fields it reads count as
// 0 when absent. The weekday and the day of the year are not read.
qmv_t *to_epoch(qm_vm *vm, size_t nargs, bool local) {
    qmv_t *o = ARG(0);
    if (!is_obj(o)) return nullptr;
    struct tm tm{};
    auto field = [&](const char *k, int *dst, bool required) {
        bool found;
        qmv_t *v = qmv_object_get(o, k, &found);
        if (!found || !v) return !required;
        *dst = (int)int_arg(v, 0);
        return true;
    };
    if (!field("mday", &tm.tm_mday, true) || !field("mon", &tm.tm_mon, true) || !field("year", &tm.tm_year, true))
        return nullptr;
    field("sec", &tm.tm_sec, false);
    field("min", &tm.tm_min, false);
    field("hour", &tm.tm_hour, false);
    field("isdst", &tm.tm_isdst, false);
    // Turns 1 to 12 back into the 0 to 11 that struct tm uses.
    if (tm.tm_mon > 0) tm.tm_mon--;
    // Full years are turned into an offset from 1900, so 2024 becomes 124. Smaller numbers are
    // taken to be such an offset already, so 124 means the same year.
    if (tm.tm_year > 1899) tm.tm_year -= 1900;
    errno = 0;
    time_t t = local ? mktime(&tm) : timegm(&tm);
    // -1 is also a valid time, one second before the epoch, so it counts as a failure only if
    // errno was set. That is why errno is cleared before the call.
    if (t == (time_t)-1 && errno) return nullptr;
    return qmv_int64_new((int64_t)t);
}
qmv_t *f_timelocal(qm_vm *vm, size_t nargs) { return to_epoch(vm, nargs, true); }
qmv_t *f_timegm(qm_vm *vm, size_t nargs) { return to_epoch(vm, nargs, false); }

qmv_t *f_clock(qm_vm *vm, size_t nargs) {
    struct timespec ts;
    // The default clock gives wall time, which can be set back or forward. A true argument selects
    // the monotonic clock, which suits measuring intervals. The result is a pair of seconds and
    // nanoseconds.
    if (clock_gettime(qmv_is_truish(ARG(0)) ? CLOCK_MONOTONIC : CLOCK_REALTIME, &ts) < 0) return nullptr;
    qmv_t *a = qmv_array_new(vm);
    qmv_array_push(a, qmv_int64_new((int64_t)ts.tv_sec));
    qmv_array_push(a, qmv_int64_new((int64_t)ts.tv_nsec));
    return a;
}

qmv_t *f_hexdec(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0), *skip = ARG(1);
    if (!is_str(v)) return nullptr;
    std::string s = sval(v), sk = is_str(skip) ? sval(skip) : std::string(" \t\n"), o;
    // Holds the first digit of a pair, with -1 meaning none is waiting. With the default skip set,
    // "4a 4B" decodes to "JK".
    int hi = -1;
    for (char c : s) {
        if (sk.find(c) != std::string::npos) continue;
        int d = isdigit((unsigned char)c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return nullptr;
        if (hi < 0) hi = d;
        else {
            o += (char)(hi << 4 | d);
            hi = -1;
        }
    }
    // A digit left over means an odd number of digits, and the whole input is refused.
    if (hi >= 0) return nullptr;
    return mkstr(o);
}

qmv_t *f_hexenc(qm_vm *vm, size_t nargs) {
    qmv_t *v = ARG(0);
    if (!v) return nullptr;
    std::string s = str_of(vm, v), o;
    static const char hx[] = "0123456789abcdef";
    // The loop variable is unsigned so that both table indexes stay between 0 and 15 for bytes
    // above 127 as well.
    for (unsigned char c : s) o += hx[c >> 4], o += hx[c & 15];
    return mkstr(o);
}

qmv_t *f_gc(qm_vm *vm, size_t nargs) {
    qmv_t *op = ARG(0);
    std::string o = is_str(op) ? sval(op) : "collect";
    if (o == "collect") {
        qmv_gc_collect(vm);
        return qmv_boolean_new(true);
    }
    if (o == "start") {
        int64_t iv = ARG(1) ? int_arg(ARG(1), 0) : 1000;
        // The range check comes before the cast to 16 bits, which would otherwise silently wrap
        // larger intervals.
        if (iv < 1 || iv > 65535) return nullptr;
        return qmv_boolean_new(qm_vm_gc_start(vm, (uint16_t)iv));
    }
    if (o == "stop") return qmv_boolean_new(qm_vm_gc_stop(vm));
    return nullptr;
}

// Calls a function with a chosen receiver and, if given, another scope as globals. The arguments
// for the function itself start at the fourth position.
qmv_t *f_call(qm_vm *vm, size_t nargs) {
    qmv_t *fn = ARG(0), *self = ARG(1), *scope = ARG(2);
    if (!qmv_is_callable(fn)) return nullptr;
    if (scope && !is_obj(scope)) return nullptr;
    qmv_t *saved = qmv_get(vm->globals);
    if (scope) qm_vm_scope_set(vm, scope);
    std::vector<qmv_t *> args;
    for (size_t i = 3; i < nargs; i++) args.push_back(ARG(i));
    // The receiver is pushed even when it is null, because qm_vm_call is told that this is a
    // method call and expects the slot.
    qm_vm_stack_push(vm, qmv_get(self));
    qm_vm_stack_push(vm, qmv_get(fn));
    for (qmv_t *a : args) qm_vm_stack_push(vm, qmv_get(a));
    qm_status st = qm_vm_call(vm, true, nargs > 3 ? nargs - 3 : 0);
    // The globals are restored before the status is looked at, so a call that raised leaves them
    // as they were too.
    qm_vm_scope_set(vm, saved);
    qmv_put(saved);
    return st == STATUS_OK ? qm_vm_stack_pop(vm) : nullptr;
}

// ---------------------------------------------------------------- signals
const struct {
    const char *name;
    int num;
} signames[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},     {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT}, {"BUS", SIGBUS},     {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"USR1", SIGUSR1},
    {"SEGV", SIGSEGV}, {"USR2", SIGUSR2},   {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM},
    {"CHLD", SIGCHLD}, {"CONT", SIGCONT},   {"STOP", SIGSTOP}, {"TSTP", SIGTSTP}, {"TTIN", SIGTTIN},
    {"TTOU", SIGTTOU}, {"URG", SIGURG},     {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM},
    {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO},     {"PWR", SIGPWR},   {"SYS", SIGSYS},
};

// A C signal handler gets no user pointer, so the VM has to be reachable through a global. It is
// shared by the process: the VM that last installed a function handler receives the signals.
qm_vm *g_signal_vm;
void signal_trampoline(int signo) {
    // Runs in signal context, so it does nothing beyond passing the number on to
    // qm_vm_signal_raise.
    if (g_signal_vm) qm_vm_signal_raise(g_signal_vm, signo);
}

qmv_t *f_signal(qm_vm *vm, size_t nargs) {
    qmv_t *s = ARG(0), *h = ARG(1);
    int signo = 0;
    if (qmv_type(s) == QMV_INTEGER) signo = (int)qmv_int64_get(s);
    else if (is_str(s)) {
        std::string n = sval(s);
        if (n.compare(0, 3, "SIG") == 0) n = n.substr(3);
        for (auto &e : signames)
            if (n == e.name) signo = e.num;
    }
    // 0 stands for an unknown name or a wrong argument type. SIGKILL and SIGSTOP are refused
    // because the system does not allow handlers for them.
    if (signo < 1 || signo > 64 || signo == SIGKILL || signo == SIGSTOP) return nullptr;
    if (!vm->signal_handlers) {
        vm->signal_handlers = qmv_array_new(vm);
        // The list has 65 slots, so signal numbers from 1 to 64 can be used as indexes directly;
        // slot 0 is not used by the code here.
        for (size_t i = 0; i < 65; i++) qmv_array_push(vm->signal_handlers, nullptr);
    }
    // With the signal alone this is a query: it returns the script handler if there is one,
    // otherwise "ignore" or "default" from the process's current setting.
    if (nargs < 2) {
        qmv_t *cur = qmv_array_get(vm->signal_handlers, signo);
        if (cur) return qmv_get(cur);
        struct sigaction sa;
        sigaction(signo, nullptr, &sa);
        return qmv_string_new(sa.sa_handler == SIG_IGN ? "ignore" : "default");
    }
    // The flags stay zero, so SA_RESTART is not set and a handled signal can interrupt blocking
    // calls with EINTR. The wait loops in f_system and f_sleep allow for this.
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    if (qmv_is_callable(h)) {
        g_signal_vm = vm;
        sa.sa_handler = signal_trampoline;
        // The handler is stored before sigaction switches the trampoline on, so a signal that
        // arrives right away finds it in place.
        qmv_array_set(vm->signal_handlers, signo, qmv_get(h));
    } else if (is_str(h) && (sval(h) == "ignore" || sval(h) == "default")) {
        sa.sa_handler = sval(h) == "ignore" ? SIG_IGN : SIG_DFL;
        qmv_array_set(vm->signal_handlers, signo, nullptr);
    } else {
        return nullptr;
    }
    if (sigaction(signo, &sa, nullptr) < 0) return nullptr;
    return qmv_get(h);
}

// ---------------------------------------------------------------- modules
qmv_t *f_require(qm_vm *vm, size_t nargs) {
    qmv_t *n = ARG(0);
    if (!is_str(n)) return nullptr;
    return qm_require(vm, sval(n).c_str(), false);
}

} // namespace

// Loads a native module: a shared object whose entry registers functions
// into a fresh scope object.
qmv_t *qm_load_native_module(qm_vm *vm, const char *path) {
    // RTLD_NOW makes missing symbols fail here and not at some later call. RTLD_LOCAL keeps the
    // symbols of one module from being used to resolve those of the next.
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *e = dlerror();
        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "Unable to dlopen file '%s': %s", path, e ? e : "unknown error");
        return nullptr;
    }
    typedef void (*entry_t)(qm_vm *, qmv_t *);
    entry_t entry = (entry_t)dlsym(h, "qm_module_entry");
    if (!entry) {
        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "Module '%s' provides no 'qm_module_entry' function", path);
        dlclose(h);
        return nullptr;
    }
    // The handle stays open after success, because the function pointers that the entry registers
    // lead into the library's code; closing it here would leave them dangling.
    vm->dlhandles.push_back(h);
    qmv_t *scope = qmv_object_new(vm);
    entry(vm, scope);
    return scope;
}

// Loads a module by name, or returns the one already loaded. Candidates are tried in search path
// order. Once a file has been picked, a failure to load it raises and ends the search instead of
// moving on to the next pattern.
qmv_t *qm_require(qm_vm *vm, const char *name, bool so_only) {
    qmv_t *modules = qmv_object_get(vm->globals, "modules", nullptr);
    bool found;
    qmv_t *cached = qmv_object_get(modules, name, &found);
    // The found flag is tested, not the value, so a module whose result was null is not run a
    // second time.
    if (found) return qmv_get(cached);
    qmv_t *sp = qmv_property_get(vm->globals, "REQUIRE_SEARCH_PATH");
    if (!is_arr(sp)) {
        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "Global require search path not set");
        return nullptr;
    }
    std::string rel = name;
    std::replace(rel.begin(), rel.end(), '.', '/');
    for (size_t i = 0; i < qmv_array_length(sp); i++) {
        qmv_t *pat = qmv_array_get(sp, i);
        if (!is_str(pat)) continue;
        std::string p = sval(pat);
        size_t star = p.find('*');
        // A pattern without "*" has no place for the name, so it is skipped. Only the first star
        // is replaced.
        if (star == std::string::npos) continue;
        std::string path = p.substr(0, star) + rel + p.substr(star + 1);
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        bool so = path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0;
        qmv_t *mod = nullptr;
        if (so) {
            mod = qm_load_native_module(vm, path.c_str());
            if (!mod) return nullptr;
        } else {
            // With so_only set, script files are passed over and the search goes on, so a native
            // module further down the path can still be found.
            if (so_only) continue;
            std::string err;
            qm_source *src = qm_source_new_file(path.c_str(), &err);
            if (!src) {
                qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "Unable to open source file %s: %s", path.c_str(), err.c_str());
                return nullptr;
            }
            qm_parse_config cfg = vm->config;
            // Modules are compiled as scripts even if the VM is set up for templates. The value
            // the script returns becomes the module.
            cfg.raw_mode = true;
            qm_program *prog = qm_compile(&cfg, src, &err);
            qm_source_put(src);
            if (!prog) {
                qm_vm_raise_exception(vm, EXCEPTION_SYNTAX, "Unable to compile source file '%s':\n\n%s", path.c_str(), err.c_str());
                return nullptr;
            }
            qmv_t *cl = closure_of(vm, prog);
            bool ok;
            mod = callfn(vm, cl, {}, &ok);
            qmv_put(cl);
            if (!ok) return nullptr;
        }
        // Stored only after a successful load, so a failed one can be tried again. The cache takes
        // one reference and the caller gets the other.
        qmv_object_add(modules, name, qmv_get(mod));
        return mod;
    }
    qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "No module named '%s' could be found", name);
    return nullptr;
}

void qm_function_register(qmv_t *scope, const char *name, qm_cfn_t fn) {
    qmv_object_add(scope, name, qmv_cfunction_new(name, fn));
}

// Pairs script names with native functions. A new function needs an entry here to be visible, both
// in scopes filled by qm_stdlib_load and in lookups by qm_stdlib_function.
const qm_function_entry qm_stdlib_functions[] = {
    {"chr", f_chr},         {"die", f_die},           {"exists", f_exists},     {"exit", f_exit},
    {"filter", f_filter},   {"getenv", f_getenv},     {"hex", f_hex},           {"index", f_index},
    {"int", f_int},         {"join", f_join},         {"keys", f_keys},         {"lc", f_lc},
    {"length", f_length},   {"ltrim", f_ltrim},       {"map", f_map},           {"ord", f_ord},
    {"pop", f_pop},         {"print", f_print},       {"push", f_push},         {"reverse", f_reverse},
    {"rindex", f_rindex},   {"rtrim", f_rtrim},       {"shift", f_shift},       {"sort", f_sort},
    {"splice", f_splice},   {"slice", f_slice},       {"split", f_split},       {"substr", f_substr},
    {"time", f_time},       {"trim", f_trim},         {"type", f_type},         {"uchr", f_uchr},
    {"uc", f_uc},           {"unshift", f_unshift},   {"values", f_values},     {"sprintf", f_sprintf},
    {"printf", f_printf},   {"require", f_require},   {"iptoarr", f_iptoarr},   {"arrtoip", f_arrtoip},
    {"match", f_match},     {"replace", f_replace},   {"json", f_json},         {"include", f_include},
    {"warn", f_warn},       {"system", f_system},     {"trace", f_trace},       {"proto", f_proto},
    {"sleep", f_sleep},     {"assert", f_assert},     {"render", f_render},     {"regexp", f_regexp},
    {"wildcard", f_wildcard}, {"sourcepath", f_sourcepath}, {"min", f_min},     {"max", f_max},
    {"b64dec", f_b64dec},   {"b64enc", f_b64enc},     {"uniq", f_uniq},         {"localtime", f_localtime},
    {"gmtime", f_gmtime},   {"timelocal", f_timelocal}, {"timegm", f_timegm},   {"clock", f_clock},
    {"hexdec", f_hexdec},   {"hexenc", f_hexenc},     {"gc", f_gc},             {"loadstring", f_loadstring},
    {"loadfile", f_loadfile}, {"call", f_call},       {"signal", f_signal},
};
// Computed from the table, so it follows when entries are added or removed.
const size_t qm_stdlib_function_count = sizeof(qm_stdlib_functions) / sizeof(qm_stdlib_functions[0]);

void qm_stdlib_load(qmv_t *scope) {
    for (size_t i = 0; i < qm_stdlib_function_count; i++)
        qm_function_register(scope, qm_stdlib_functions[i].name, qm_stdlib_functions[i].fn);
}

// Searches the table from the start and returns null for an unknown name. It reads the built-in
// table, so functions that scripts have replaced in their scope are not seen.
qm_cfn_t qm_stdlib_function(const char *name) {
    for (size_t i = 0; i < qm_stdlib_function_count; i++)
        if (!strcmp(qm_stdlib_functions[i].name, name)) return qm_stdlib_functions[i].fn;
    return nullptr;
}
