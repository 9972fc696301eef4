// Values: representation, containers, conversions, comparison, printing.
#include "internal.h"
#include <cerrno>
#include <cmath>
#include <climits>
#include <algorithm>
#include <new>

// Ends the process instead of returning, so code that allocates through a path ending here needs
// no branch for a failed allocation.
[[noreturn]] void qm_oom() {
    fputs("Out of memory\n", stderr);
    abort();
}

// Formats in two passes: the first call with a null buffer measures the text, the second writes
// it. A va_list is used up by one pass, so the measuring pass runs on a copy and ap stays fresh
// for the second.
std::string qm_vfmt(const char *fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    // vsnprintf returns a negative number on a format error; that case and empty output both give
    // an empty string and skip the second pass.
    std::string s(n > 0 ? n : 0, '\0');
    // The size passed is n + 1 because vsnprintf counts the terminating zero, which lands on the
    // terminator the std::string already keeps after its n characters.
    if (n > 0) vsnprintf(&s[0], n + 1, fmt, ap);
    return s;
}

std::string qm_fmt(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = qm_vfmt(fmt, ap);
    va_end(ap);
    return s;
}

// Indexed directly by qmv_type_t, so the order here must match the enum. A new type added after
// QMV_SOURCE also needs the bound in qmv_typename_of moved, or it is reported as "unknown".
static const char *typenames[] = {"null", "integer", "boolean", "string", "double", "array", "object",
                                  "regexp", "cfunction", "closure", "upvalue", "resource", "program",
                                  "source"};

const char *qmv_typename_of(qmv_type_t t) { return t <= QMV_SOURCE ? typenames[t] : "unknown"; }
const char *qmv_typename(qmv_t *v) { return qmv_typename_of(qmv_type(v)); }

// Creates a heap value with one reference, which belongs to the caller. Constructors below leave
// fields such as an array's count and proto unset, so they depend on qm_xalloc returning zeroed
// memory. Assigning tf whole clears the flag bits, so flags must be set after this call.
static inline qmv_t *heap_new(size_t size, qmv_type_t t) {
    qmv *v = (qmv *)qm_xalloc(size);
    v->tf = t;
    v->refcount = 1;
    return v;
}

// Inserts the node right after the list head, making it visible to qmv_gc_collect. The list is
// circular with vm->gchead as its sentinel, so gchead must already point at itself when the first
// value is linked.
void qm_gc_link(qm_vm *vm, qmv_gcnode *n) {
    n->vm = vm;
    // A value created without a vm stays outside the collector. Its null gcprev is the mark for
    // that: gc_unlink and is_gc_type both test it, so such a value is freed by reference count
    // alone.
    if (!vm) {
        n->gcprev = n->gcnext = nullptr;
        return;
    }
    n->gcnext = vm->gchead.gcnext;
    n->gcprev = &vm->gchead;
    vm->gchead.gcnext->gcprev = n;
    vm->gchead.gcnext = n;
    vm->alloc_count++;
}

// Clearing both pointers makes a second call harmless and leaves the node looking like one that
// was never linked.
static void gc_unlink(qmv_gcnode *n) {
    if (n->gcprev) {
        n->gcprev->gcnext = n->gcnext;
        n->gcnext->gcprev = n->gcprev;
        n->gcprev = n->gcnext = nullptr;
    }
}

static void table_free(qm_table *t);

static void free_one(qmv_t *v);

// Values freed while another value is being freed are queued instead of
// freed recursively, so that releasing a deeply nested structure does not
// exhaust the C stack.
static thread_local std::vector<qmv_t *> *free_queue;

// Runs when a value is to be destroyed. The outermost call owns the queue on its own stack and
// publishes it through free_queue; calls made while it is draining just append and return.
// Releasing a list nested 100,000 deep therefore uses a queue and constant C stack.
void qmv_free_heap(qmv_t *v) {
    if (free_queue) {
        free_queue->push_back(v);
        return;
    }
    std::vector<qmv_t *> queue;
    free_queue = &queue;
    free_one(v);
    // free_one may append more values while this loop runs, so emptiness is tested again on each
    // round. Taking from the back means the value queued last is freed first.
    while (!queue.empty()) {
        qmv_t *x = queue.back();
        queue.pop_back();
        free_one(x);
    }
    // The queue is a local variable, so the pointer must be cleared before returning; otherwise
    // the next release on this thread would append to a dead vector.
    free_queue = nullptr;
}

// Releases what one value owns and then its memory. The low four bits of tf hold the type and the
// flags sit above them, hence the mask. Collectable types leave the collector's list first, so the
// list holds no node that is half torn down.
static void free_one(qmv_t *v) {
    switch (v->tf & 0x0f) {
    case QMV_ARRAY: {
        qmv_array *a = (qmv_array *)v;
        gc_unlink(a);
        for (size_t i = 0; i < a->count; i++) qmv_put(a->entries[i]);
        free(a->entries);
        qmv_put(a->proto);
        break;
    }
    case QMV_OBJECT: {
        qmv_object *o = (qmv_object *)v;
        gc_unlink(o);
        table_free(&o->tab);
        qmv_put(o->proto);
        break;
    }
    case QMV_REGEXP: regfree(&((qmv_regexp *)v)->re); break;
    case QMV_CLOSURE: {
        qmv_closure *c = (qmv_closure *)v;
        gc_unlink(c);
        // Captured slots may be null here, either because they were not filled yet or because the
        // collector emptied them, so qmv_put has to accept null.
        for (size_t i = 0; i < c->nupvals; i++) qmv_put(c->upvals[i]);
        free(c->upvals);
        qmv_put(c->ctx);
        qmv_put(c->program);
        break;
    }
    case QMV_UPVALUE: {
        qmv_upval *u = (qmv_upval *)v;
        gc_unlink(u);
        // An open upvalue refers to its variable by slot and owns nothing; the value field holds a
        // reference just when closed is set.
        if (u->closed) qmv_put(u->value);
        break;
    }
    case QMV_RESOURCE: {
        qmv_resource *r = (qmv_resource *)v;
        gc_unlink(r);
        // The callback is skipped for null data, so native code that has already closed its handle
        // can store null through qmv_resource_dataptr to prevent a second release.
        if (r->type && r->type->free && r->data) r->type->free(r->data);
        break;
    }
    case QMV_PROGRAM: qm_program_put(((qmv_program *)v)->prog); break;
    case QMV_SOURCE: qm_source_put(((qmv_source *)v)->src); break;
    default: break;
    }
    free(v);
}

// ---------------------------------------------------------------- scalars
qmv_t *qmv_boolean_new(bool b) { return qm_tag(((uintptr_t)b << 2) | 2); }

bool qmv_boolean_get(qmv_t *v) {
    return qmv_type(v) == QMV_BOOLEAN && (qm_bits(v) >> 2) & 1;
}

// Small integers are packed into the pointer as sign and magnitude: bits 0 and 1 hold the tag 1,
// bit 2 the sign, and the magnitude starts at bit 3. So 5 becomes 5 * 8 + 1 = 41 and -5 becomes
// 45. Larger magnitudes get a heap value.
qmv_t *qmv_int64_new(int64_t n) {
    // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN, whose negation
    // does not fit in int64_t.
    uint64_t mag = n < 0 ? (uint64_t)0 - (uint64_t)n : (uint64_t)n;
    if (mag <= QM_IMM_MAX) return qm_tag((uintptr_t)(mag << 3) | (n < 0 ? 4 : 0) | 1);
    qmv_int64 *v = (qmv_int64 *)heap_new(sizeof(qmv_int64), QMV_INTEGER);
    v->s = n;
    return v;
}

// Sets the unsigned flag just for numbers above INT64_MAX; smaller ones go through the signed
// constructor. Each number thus has one representation, and qmv_is_strict_equal and key_index
// depend on that.
qmv_t *qmv_uint64_new(uint64_t n) {
    if (n <= (uint64_t)INT64_MAX) return qmv_int64_new((int64_t)n);
    qmv_int64 *v = (qmv_int64 *)heap_new(sizeof(qmv_int64), QMV_INTEGER);
    v->tf |= QMV_F_UNSIGNED;
    v->u = n;
    return v;
}

bool qmv_is_unsigned(qmv_t *v) {
    return qm_is_heap(v) && (v->tf & 0x0f) == QMV_INTEGER && (v->tf & QMV_F_UNSIGNED);
}

// Raw integer value: bit pattern and whether it is unsigned.
static int64_t int_raw(qmv_t *v, bool *uns) {
    if ((qm_bits(v) & 3) == 1) {
        uint64_t mag = qm_bits(v) >> 3;
        *uns = false;
        // The sign bit is applied to the magnitude in unsigned arithmetic, mirroring
        // qmv_int64_new: 45 has magnitude 5 and bit 4 set, so it yields -5.
        return (qm_bits(v) & 4) ? (int64_t)((uint64_t)0 - mag) : (int64_t)mag;
    }
    qmv_int64 *h = (qmv_int64 *)v;
    *uns = h->tf & QMV_F_UNSIGNED;
    // Returns the bit pattern as signed even when the flag says unsigned; callers must look at uns
    // before comparing or printing, since UINT64_MAX comes back as -1.
    return h->s;
}

// Reports trouble through errno, which is cleared first so that a caller can test it afterwards.
// Out of range numbers are clamped with ERANGE; NaN and types without a number give 0 with EINVAL.
// Strings are not parsed here; qm_num_of does that.
int64_t qmv_int64_get(qmv_t *v) {
    errno = 0;
    switch (qmv_type(v)) {
    case QMV_INTEGER: {
        bool uns;
        int64_t n = int_raw(v, &uns);
        if (uns && (uint64_t)n > (uint64_t)INT64_MAX) {
            errno = ERANGE;
            return INT64_MAX;
        }
        return n;
    }
    case QMV_DOUBLE: {
        double d = ((qmv_double *)v)->d;
        if (std::isnan(d)) {
            errno = EINVAL;
            return 0;
        }
        // The bound is 2^63, not INT64_MAX, because INT64_MAX has no exact double. 2^63 itself
        // must be clamped, while -2^63 is a valid int64_t, so the lower test is strict.
        if (d >= 9223372036854775808.0) {
            errno = ERANGE;
            return INT64_MAX;
        }
        if (d < -9223372036854775808.0) {
            errno = ERANGE;
            return INT64_MIN;
        }
        return (int64_t)d;
    }
    case QMV_BOOLEAN: return qmv_boolean_get(v);
    default: errno = EINVAL; return 0;
    }
}

// The unsigned counterpart of qmv_int64_get with the same errno rules; negative numbers clamp to 0
// with ERANGE, so -1 does not turn into a huge count.
uint64_t qmv_uint64_get(qmv_t *v) {
    errno = 0;
    switch (qmv_type(v)) {
    case QMV_INTEGER: {
        bool uns;
        int64_t n = int_raw(v, &uns);
        if (!uns && n < 0) {
            errno = ERANGE;
            return 0;
        }
        return (uint64_t)n;
    }
    case QMV_DOUBLE: {
        double d = ((qmv_double *)v)->d;
        if (std::isnan(d)) {
            errno = EINVAL;
            return 0;
        }
        // 2^64 is the first double past the range; checking it before the cast matters because
        // converting an out of range double is undefined in C++.
        if (d >= 18446744073709551616.0) {
            errno = ERANGE;
            return UINT64_MAX;
        }
        if (d < 0) {
            errno = ERANGE;
            return 0;
        }
        return (uint64_t)d;
    }
    case QMV_BOOLEAN: return qmv_boolean_get(v);
    default: errno = EINVAL; return 0;
    }
}

qmv_t *qmv_double_new(double d) {
    qmv_double *v = (qmv_double *)heap_new(sizeof(qmv_double), QMV_DOUBLE);
    v->d = d;
    return v;
}

double qmv_double_get(qmv_t *v) {
    errno = 0;
    switch (qmv_type(v)) {
    case QMV_DOUBLE: return ((qmv_double *)v)->d;
    case QMV_INTEGER: {
        bool uns;
        int64_t n = int_raw(v, &uns);
        // An unsigned value must be widened from uint64_t; converting the signed pattern would
        // turn 2^64 - 1 into -1.
        return uns ? (double)(uint64_t)n : (double)n;
    }
    case QMV_BOOLEAN: return qmv_boolean_get(v);
    default: errno = EINVAL; return NAN;
    }
}

// ---------------------------------------------------------------- strings
qmv_t *qmv_string_new_length(const char *s, size_t len) {
    // Strings of up to two bytes are packed into the pointer: the low byte holds the length above
    // the tag 3, the text follows from the second byte. "hi" becomes 0x69680b: 0x0b is 2 * 4 + 3,
    // then 0x68 and 0x69. The byte after the text is zero, so it is also terminated.
    if (len <= 2) {
        uintptr_t b = (len << 2) | 3;
        for (size_t i = 0; i < len; i++) b |= (uintptr_t)(uint8_t)s[i] << (8 * (i + 1));
        return qm_tag(b);
    }
    qmv_string *v = (qmv_string *)heap_new(sizeof(qmv_string) + len, QMV_STRING);
    // The length is stored separately, so strings may contain zero bytes; the terminator written
    // below serves C callers that expect one.
    v->len = len;
    memcpy(v->str, s, len);
    v->str[len] = 0;
    return v;
}

qmv_t *qmv_string_new(const char *s) { return qmv_string_new_length(s, strlen(s)); }

// The text and length of a value known to be a string.
static inline const char *str_ptr(qmv_t **v) {
    // A packed string's text lies inside the pointer variable, one byte past its start on a
    // little-endian machine. The caller passes the address of that variable, and the result is
    // valid just as long as the variable lives and is not changed.
    return (qm_bits(*v) & 3) == 3 ? (const char *)v + 1 : ((qmv_string *)*v)->str;
}
static inline size_t str_len(qmv_t *v) {
    return (qm_bits(v) & 3) == 3 ? (qm_bits(v) & 0xff) >> 2 : ((qmv_string *)v)->len;
}

// Takes the address of the value because a short string's text is inside the variable itself. Do
// not return the result from a function whose own local or parameter was passed in. Gives null for
// values that are not strings.
const char *qmv_string_get(qmv_t **v) {
    if ((qm_bits(*v) & 3) == 3) return (const char *)v + 1;
    if (qmv_type(*v) == QMV_STRING) return ((qmv_string *)*v)->str;
    return nullptr;
}

size_t qmv_string_length(qmv_t *v) {
    if ((qm_bits(v) & 3) == 3) return (qm_bits(v) & 0xff) >> 2;
    if (qmv_type(v) == QMV_STRING) return ((qmv_string *)v)->len;
    return 0;
}

qmv_stringbuf *qmv_stringbuf_new() { return new qmv_stringbuf(); }
void _qmv_stringbuf_append(qmv_stringbuf *sb, const char *s, size_t len) { sb->s.append(s, len); }
// Consumes the buffer: the text is copied into a new string value and sb is deleted, so the
// pointer must not be used afterwards.
qmv_t *qmv_stringbuf_finish(qmv_stringbuf *sb) {
    qmv_t *v = qmv_string_new_length(sb->s.data(), sb->s.size());
    delete sb;
    return v;
}

// ---------------------------------------------------------------- arrays
qmv_t *qmv_array_new_length(qm_vm *vm, size_t n) {
    qmv_array *a = (qmv_array *)heap_new(sizeof(qmv_array), QMV_ARRAY);
    if (n) {
        a->entries = (qmv_t **)qm_xalloc(n * sizeof(qmv_t *));
        a->cap = n;
    }
    qm_gc_link(vm, a);
    return a;
}
qmv_t *qmv_array_new(qm_vm *vm) { return qmv_array_new_length(vm, 0); }

static bool is_array(qmv_t *v) { return qmv_type(v) == QMV_ARRAY; }

// Doubles the capacity, starting at 4, or jumps straight to n when doubling is not enough: with
// capacity 4, a need of 5 gives 8 and a need of 20 gives 20.
static void array_reserve(qmv_array *a, size_t n) {
    if (n <= a->cap) return;
    size_t nc = a->cap ? a->cap * 2 : 4;
    if (nc < n) nc = n;
    a->entries = (qmv_t **)qm_xrealloc(a->entries, nc * sizeof(qmv_t *));
    // Slots from count up to cap are kept null. qmv_array_set relies on this when it raises count
    // past slots that nobody has written.
    memset(a->entries + a->cap, 0, (nc - a->cap) * sizeof(qmv_t *));
    a->cap = nc;
}

// Takes over the caller's reference to v, also on failure, where it is released. The caller must
// not release v after either result.
bool qmv_array_push(qmv_t *arr, qmv_t *v) {
    if (!is_array(arr)) {
        qmv_put(v);
        return false;
    }
    qmv_array *a = (qmv_array *)arr;
    array_reserve(a, a->count + 1);
    a->entries[a->count++] = v;
    return true;
}

// Hands the array's reference to the caller, who must release it. A null result can mean an empty
// array, a value that is not an array, or a stored null.
qmv_t *qmv_array_pop(qmv_t *arr) {
    if (!is_array(arr)) return nullptr;
    qmv_array *a = (qmv_array *)arr;
    if (!a->count) return nullptr;
    qmv_t *v = a->entries[--a->count];
    // Clears the vacated slot to keep the unused part of the buffer null.
    a->entries[a->count] = nullptr;
    return v;
}

qmv_t *qmv_array_shift(qmv_t *arr) {
    if (!is_array(arr)) return nullptr;
    qmv_array *a = (qmv_array *)arr;
    if (!a->count) return nullptr;
    qmv_t *v = a->entries[0];
    // Moves the remaining pointers down without touching their counts, so removing the first
    // element costs time proportional to the length.
    memmove(a->entries, a->entries + 1, (a->count - 1) * sizeof(qmv_t *));
    a->entries[--a->count] = nullptr;
    return v;
}

// Same ownership rule as qmv_array_push: v is consumed whether or not the call succeeds.
bool qmv_array_unshift(qmv_t *arr, qmv_t *v) {
    if (!is_array(arr)) {
        qmv_put(v);
        return false;
    }
    qmv_array *a = (qmv_array *)arr;
    array_reserve(a, a->count + 1);
    memmove(a->entries + 1, a->entries, a->count * sizeof(qmv_t *));
    a->entries[0] = v;
    a->count++;
    return true;
}

bool qmv_array_delete(qmv_t *arr, size_t off, size_t count) {
    if (!is_array(arr)) return false;
    qmv_array *a = (qmv_array *)arr;
    if (off >= a->count) return false;
    // Clamps by comparing with the elements left after off, which cannot overflow as off + count
    // could. Deleting 10 from offset 3 of a 5-element array removes 2.
    if (count > a->count - off) count = a->count - off;
    for (size_t i = off; i < off + count; i++) qmv_put(a->entries[i]);
    memmove(a->entries + off, a->entries + off + count, (a->count - off - count) * sizeof(qmv_t *));
    a->count -= count;
    // The tail still holds copies of pointers that were moved down or released; nulling it keeps
    // later growth through qmv_array_set from bringing them back.
    memset(a->entries + a->count, 0, count * sizeof(qmv_t *));
    return true;
}

// Consumes v in every case. An index past the end extends the array: setting index 5 in an array
// of 2 makes the length 6, with 2 to 4 reading as null.
bool qmv_array_set(qmv_t *arr, size_t idx, qmv_t *v) {
    if (!is_array(arr)) {
        qmv_put(v);
        return false;
    }
    qmv_array *a = (qmv_array *)arr;
    if (idx >= a->count) {
        // Caps growth by index at 2^28 slots, so that one assignment with a huge index fails
        // instead of asking for an enormous buffer. Replacing an existing element does not reach
        // this test.
        if (idx >= ((size_t)1 << 28)) {
            qmv_put(v);
            return false;
        }
        array_reserve(a, idx + 1);
        a->count = idx + 1;
    }
    qmv_t *old = a->entries[idx];
    a->entries[idx] = v;
    // The old element is released after the new one is in place, so whatever its release triggers
    // finds the array in a consistent state.
    qmv_put(old);
    return true;
}

// Returns a borrowed pointer; a caller that keeps it beyond the array's next change must take its
// own reference with qmv_get.
qmv_t *qmv_array_get(qmv_t *arr, size_t idx) {
    if (!is_array(arr)) return nullptr;
    qmv_array *a = (qmv_array *)arr;
    return idx < a->count ? a->entries[idx] : nullptr;
}

size_t qmv_array_length(qmv_t *arr) { return is_array(arr) ? ((qmv_array *)arr)->count : 0; }

void qmv_array_sort(qmv_t *arr, int (*cmp)(const void *, const void *)) {
    if (!is_array(arr)) return;
    qmv_array *a = (qmv_array *)arr;
    // qsort passes pointers to the slots, so cmp receives qmv_t ** disguised as const void *. The
    // order of elements that compare equal is unspecified.
    if (a->count > 1) qsort(a->entries, a->count, sizeof(qmv_t *), cmp);
}

// ---------------------------------------------------------------- objects
static uint32_t hash_bytes(const char *s, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) h = (h ^ (uint8_t)s[i]) * 16777619u;
    return h ? h : 1; // 0 marks a string whose hash is not known yet
}

// The hash of a string value as a key; a heap string keeps it.
static inline uint32_t key_hash(qmv_t *key) {
    if ((qm_bits(key) & 3) == 3) return hash_bytes(str_ptr(&key), str_len(key));
    qmv_string *s = (qmv_string *)key;
    // Computed on first use and kept in the string, which works because a string's bytes stay the
    // same while it serves as a key.
    if (!s->hash) s->hash = hash_bytes(s->str, s->len);
    return s->hash;
}

// Entries with a null key were deleted and have had their references dropped already. Resetting
// the table at the end makes it a valid empty one.
static void table_free(qm_table *t) {
    for (uint32_t i = 0; i < t->nents; i++) {
        if (t->ents[i].key) {
            qmv_put(t->ents[i].key);
            qmv_put(t->ents[i].value);
        }
    }
    free(t->ents);
    free(t->index);
    *t = qm_table();
}

// Tables of up to SMALL_TABLE entries have no index: finding a key scans
// the entries, which is quicker than hashing into an index for so few.
constexpr uint32_t SMALL_TABLE = 8;

// Builds the open-addressed index from scratch. Each slot holds an entry number or -1, and size
// must be a power of two because size - 1 is used as the mask. Size 0 means a small table without
// an index, and nothing happens.
static void table_reindex(qm_table *t, uint32_t size) {
    if (!size) return;
    free(t->index);
    t->idxsize = size;
    t->index = (int32_t *)qm_xalloc(size * sizeof(int32_t));
    for (uint32_t i = 0; i < size; i++) t->index[i] = -1;
    for (uint32_t i = 0; i < t->nents; i++) {
        // Deleted entries are left out, so the index contains live keys alone and probing needs no
        // marker for removed slots.
        if (!t->ents[i].key) continue;
        uint32_t j = t->ents[i].hash & (size - 1);
        while (t->index[j] >= 0) j = (j + 1) & (size - 1);
        t->index[j] = (int32_t)i;
    }
}

// Slides live entries over the holes left by deletions, keeping insertion order. Entry numbers
// change, so the index is rebuilt, and callers in object_set avoid this while the object is being
// iterated.
static void table_compact(qm_table *t) {
    uint32_t w = 0;
    for (uint32_t i = 0; i < t->nents; i++)
        if (t->ents[i].key) t->ents[w++] = t->ents[i];
    t->nents = w;
    table_reindex(t, t->idxsize);
}

static inline bool entry_is(qm_objentry *e, const char *k, size_t klen, uint32_t h) {
    // The hash is compared first because it rejects nearly all other keys without reading their
    // text; length and bytes then settle collisions.
    return e->hash == h && e->key && str_len(e->key) == klen && !memcmp(str_ptr(&e->key), k, klen);
}

// Entry number of the key, or -1.
static int32_t table_find(qm_table *t, const char *k, size_t klen, uint32_t h) {
    // Without an index the entries are scanned in order; holes are skipped by the key test inside
    // entry_is.
    if (!t->idxsize) {
        for (uint32_t i = 0; i < t->nents; i++)
            if (entry_is(&t->ents[i], k, klen, h)) return (int32_t)i;
        return -1;
    }
    uint32_t j = h & (t->idxsize - 1);
    // Linear probing ends at the first empty slot. object_set keeps at least half of the index
    // free, and that is what guarantees this loop stops for a missing key.
    while (t->index[j] >= 0) {
        if (entry_is(&t->ents[t->index[j]], k, klen, h)) return t->index[j];
        j = (j + 1) & (t->idxsize - 1);
    }
    return -1;
}

qmv_t *qmv_object_new(qm_vm *vm) {
    qmv_object *o = (qmv_object *)heap_new(sizeof(qmv_object), QMV_OBJECT);
    // The allocation is raw memory, so the table is constructed in place to give it its default
    // members.
    new (&o->tab) qm_table();
    qm_gc_link(vm, o);
    return o;
}

static bool is_object(qmv_t *v) { return qmv_type(v) == QMV_OBJECT; }

// Add or replace; borrows the key value when keyv is given.
static bool object_set(qmv_object *o, const char *k, size_t klen, qmv_t *keyv, qmv_t *v) {
    qm_table *t = &o->tab;
    uint32_t h = keyv ? key_hash(keyv) : hash_bytes(k, klen);
    int32_t at = table_find(t, k, klen, h);
    // Replacing a value keeps the entry where it is, so a key set again retains its place in
    // insertion order. The value passed in is consumed.
    if (at >= 0) {
        qm_objentry *e = &t->ents[at];
        qmv_t *old = e->value;
        e->value = v;
        qmv_put(old);
        return true;
    }
    // The index is kept at most half full: with 32 slots the 17th key gives 17 * 2 = 34 > 32 and
    // triggers growth. Without an index, the limit is the number of entry slots used, holes
    // included.
    if (t->idxsize ? (t->live + 1) * 2 > t->idxsize : t->nents >= SMALL_TABLE) {
        // Holes are squeezed out first, and this may bring a small table back under the limit so
        // that it needs no index. During iteration entries must not move, so the holes stay.
        if (t->nents > t->live && !o->iterating) table_compact(t);
        // The first index has 4 * 8 = 32 slots and later ones double, so the size remains a power
        // of two as table_reindex requires.
        if (t->idxsize || t->nents >= SMALL_TABLE) table_reindex(t, t->idxsize ? t->idxsize * 2 : 4 * SMALL_TABLE);
    }
    if (t->nents == t->capents) {
        // When the entry array is full but more than half of it is holes, compacting frees room
        // without growing. With 3 live keys that takes over 14 used slots. The margin of 8 avoids
        // compacting small tables again and again.
        if (t->nents > t->live * 2 + 8 && !o->iterating) {
            table_compact(t);
        } else {
            t->capents = t->capents ? t->capents * 2 : 8;
            t->ents = (qm_objentry *)qm_xrealloc(t->ents, t->capents * sizeof(qm_objentry));
        }
    }
    qm_objentry *e = &t->ents[t->nents];
    // A key passed as a value is shared by taking a reference, which also shares its stored hash;
    // a key passed as bytes is copied into a new string.
    e->key = keyv ? qmv_get(keyv) : qmv_string_new_length(k, klen);
    e->value = v;
    e->hash = h;
    if (t->idxsize) {
        uint32_t j = h & (t->idxsize - 1);
        while (t->index[j] >= 0) j = (j + 1) & (t->idxsize - 1);
        t->index[j] = (int32_t)t->nents;
    }
    t->nents++;
    t->live++;
    return true;
}

bool qmv_object_add(qmv_t *obj, const char *key, qmv_t *v) {
    if (!is_object(obj)) {
        qmv_put(v);
        return false;
    }
    return object_set((qmv_object *)obj, key, strlen(key), nullptr, v);
}

// Borrows key but consumes v, also when it fails because obj is not an object or key is not a
// string.
bool qmv_object_add_key(qmv_t *obj, qmv_t *key, qmv_t *v) {
    if (!is_object(obj) || qmv_type(key) != QMV_STRING) {
        qmv_put(v);
        return false;
    }
    return object_set((qmv_object *)obj, str_ptr(&key), str_len(key), key, v);
}

static bool object_del(qmv_object *o, const char *k, size_t klen) {
    qm_table *t = &o->tab;
    uint32_t h = hash_bytes(k, klen);
    int32_t at = table_find(t, k, klen, h);
    if (at < 0) return false;
    qm_objentry *e = &t->ents[at];
    qmv_t *key = e->key, *val = e->value;
    // The entry becomes a hole and nents stays as it is, so other entries keep their numbers and a
    // loop over them can continue across the deletion.
    e->key = nullptr;
    e->value = nullptr;
    t->live--;
    // Rebuild the probe sequence so later keys stay reachable.
    table_reindex(t, t->idxsize);
    // Key and value are released after the table is consistent again, since releasing them can
    // free further values.
    qmv_put(key);
    qmv_put(val);
    return true;
}

bool qmv_object_delete(qmv_t *obj, const char *key) {
    if (!is_object(obj)) return false;
    return object_del((qmv_object *)obj, key, strlen(key));
}

// Borrows keyv, the key as a string value, when given.
static qmv_t *object_lookup(qmv_object *o, const char *k, size_t klen, bool *found, qmv_t *keyv = nullptr) {
    int32_t at = table_find(&o->tab, k, klen, keyv ? key_hash(keyv) : hash_bytes(k, klen));
    if (found) *found = at >= 0;
    return at >= 0 ? o->tab.ents[at].value : nullptr;
}

qmv_t *qmv_object_get(qmv_t *obj, const char *key, bool *found) {
    if (!is_object(obj)) {
        if (found) *found = false;
        return nullptr;
    }
    return object_lookup((qmv_object *)obj, key, strlen(key), found);
}

qmv_t *qm_object_get_key(qmv_t *obj, qmv_t *key, bool *found) {
    if (!is_object(obj)) {
        *found = false;
        return nullptr;
    }
    return object_lookup((qmv_object *)obj, str_ptr(&key), str_len(key), found, key);
}

size_t qmv_object_length(qmv_t *obj) { return is_object(obj) ? ((qmv_object *)obj)->tab.live : 0; }

// Exposes the raw entry array in insertion order. n counts slots, holes included, so callers must
// skip entries whose key is null; the pointer goes stale when a later addition reallocates the
// array.
qm_objentry *qmv_object_entries(qmv_t *obj, uint32_t *n) {
    if (!is_object(obj)) {
        *n = 0;
        return nullptr;
    }
    *n = ((qmv_object *)obj)->tab.nents;
    return ((qmv_object *)obj)->tab.ents;
}

void qmv_object_sort(qmv_t *obj, int (*cmp)(const void *, const void *)) {
    if (!is_object(obj)) return;
    qm_table *t = &((qmv_object *)obj)->tab;
    // Compacting first means cmp is not handed entries with a null key. It receives pointers to
    // qm_objentry, so it can order by key or by value.
    table_compact(t);
    if (t->nents > 1) qsort(t->ents, t->nents, sizeof(qm_objentry), cmp);
    // Sorting moves entries, so the numbers stored in the index must be rebuilt before the next
    // lookup.
    table_reindex(t, t->idxsize);
}

// ---------------------------------------------------------------- others
namespace {

// The C library compiles a bounded or "+" repetition by copying the
// repeated expression, so stacked or nested repetitions ("(a+)+++",
// "((a{100}){100}){100}") grow exponentially. This estimates the compiled
// size the way it grows: an atom counts 1, "+" doubles what it repeats,
// "{n,m}" multiplies it by its larger bound, and a group is the sum of its
// parts. Returns false past the limit.
constexpr double kRegexSizeLimit = 100000;

// Makes one pass with a running total per open group: sum is the size so far and last the size of
// the most recent item, which a following quantifier multiplies. For "(a+)+++" the group is worth
// 2 and the outer signs make it 4, 8 and 16. For "((a{100}){100}){100}" it reaches 101, 10201,
// then 1030301 and is refused.
bool regexp_size_ok(const char *p) {
    double sum[64] = {0}, last[64] = {0};
    int depth = 0;
    auto repeat = [&](double factor) {
        double grown = last[depth] * factor;
        // Adds just the growth, because the item's previous size is already part of sum.
        sum[depth] += grown - last[depth];
        last[depth] = grown;
    };
    for (; *p; p++) {
        char c = *p;
        // An escaped character is one atom, so an escaped bracket or plus is not taken for an
        // operator.
        if (c == '\\' && p[1]) {
            p++;
            sum[depth] += 1;
            last[depth] = 1;
        } else if (c == '[') {
            const char *q = p + 1;
            // A closing bracket right after "[" or "[^" is an ordinary member of the set, so it is
            // stepped over before the search for the real end.
            if (*q == '^') q++;
            if (*q == ']') q++;
            while (*q && *q != ']') {
                // Classes such as [:alpha:] contain a closing bracket of their own; skipping them
                // whole keeps it from ending the set too early.
                if (*q == '[' && (q[1] == ':' || q[1] == '.' || q[1] == '=')) {
                    char end = q[1];
                    q += 2;
                    while (*q && !(*q == end && q[1] == ']')) q++;
                    if (*q) q++;
                }
                if (*q) q++;
            }
            // The loop's own p++ moves past the closing bracket. For an unterminated set p is
            // placed one before the final zero, so that the same step lands on the terminator and
            // the loop ends.
            p = *q ? q : q - 1;
            sum[depth] += 1;
            last[depth] = 1;
        } else if (c == '(') {
            // Both arrays have 64 levels, with level 0 for the top, so a 64th nested group is
            // refused before it could index past them.
            if (depth == 63) return false;
            depth++;
            sum[depth] = last[depth] = 0;
        } else if (c == ')' && depth > 0) {
            // An empty group still counts as one atom, which gives a quantifier after it something
            // to multiply.
            double g = sum[depth] > 0 ? sum[depth] : 1;
            depth--;
            sum[depth] += g;
            last[depth] = g;
        } else if (c == '|') {
            // A new alternative has no preceding item, so a quantifier directly after the bar adds
            // nothing.
            last[depth] = 0;
        } else if (c == '+') {
            repeat(2);
        } else if (c == '*' || c == '?') {
            repeat(1);
        } else if (c == '{') {
            // A missing upper bound leaves hi at -1, so the lower bound decides: {2,} multiplies
            // by 3. The counts are doubles, so a long run of digits does not wrap round to a small
            // number.
            double lo = 0, hi = -1;
            const char *q = p + 1;
            while (*q >= '0' && *q <= '9') lo = lo * 10 + (*q++ - '0');
            if (*q == ',') {
                q++;
                if (*q >= '0' && *q <= '9') {
                    hi = 0;
                    while (*q >= '0' && *q <= '9') hi = hi * 10 + (*q++ - '0');
                }
            } else {
                hi = lo;
            }
            if (*q == '}') {
                // The added one keeps {0} from shrinking the estimate to nothing: a{0} stays at 1
                // and a{3} becomes 4.
                repeat((hi > lo ? hi : lo) + 1);
                p = q;
            } else {
                // A brace that does not form a complete bound counts as one literal atom; p is not
                // moved, so the characters after it are counted by the normal loop.
                sum[depth] += 1;
                last[depth] = 1;
            }
        } else {
            sum[depth] += 1;
            last[depth] = 1;
        }
        if (sum[depth] > kRegexSizeLimit) return false;
    }
    // Groups left open at the end still hold their sizes at deeper levels, so the levels are added
    // together.
    double total = 0;
    for (int i = 0; i <= depth; i++) total += sum[i];
    return total <= kRegexSizeLimit;
}

} // namespace

// Returns null on failure and, when err is given, stores a message allocated with strdup that the
// caller must free. The pattern text is kept after the struct for printing.
qmv_t *qmv_regexp_new(const char *pattern, bool icase, bool newline, bool global, char **err) {
    size_t len = strlen(pattern);
    qmv_regexp *r = (qmv_regexp *)heap_new(sizeof(qmv_regexp) + len, QMV_REGEXP);
    memcpy(r->source, pattern, len + 1);
    r->global = global;
    r->icase = icase;
    r->newline = newline;
    int flags = REG_EXTENDED | (icase ? REG_ICASE : 0) | (newline ? REG_NEWLINE : 0);
    // Too large to compile: refused as the library refuses a pattern that
    // exhausts its memory, before it tries.
    int rc = regexp_size_ok(pattern) ? regcomp(&r->re, pattern, flags) : REG_ESPACE;
    if (rc) {
        if (err) {
            char buf[256];
            regerror(rc, &r->re, buf, sizeof(buf));
            *err = strdup(buf);
        }
        // Freed directly rather than with qmv_put, because free_one would call regfree on an
        // expression that was not compiled.
        free(r);
        return nullptr;
    }
    return r;
}

qmv_t *qmv_cfunction_new(const char *name, qm_cfn_t fn) {
    size_t len = strlen(name);
    qmv_cfunction *f = (qmv_cfunction *)heap_new(sizeof(qmv_cfunction) + len, QMV_CFUNCTION);
    f->fn = fn;
    memcpy(f->name, name, len + 1);
    return f;
}

qmv_t *qmv_closure_new(qm_vm *vm, qm_function *fn, bool arrow) {
    qmv_closure *c = (qmv_closure *)heap_new(sizeof(qmv_closure), QMV_CLOSURE);
    c->fn = fn;
    c->arrow = arrow;
    // Upvalue slots begin as null and are filled in by whoever creates the closure; the collector
    // and free_one both walk nupvals slots, so the count and the array must agree.
    c->nupvals = fn->nupvals;
    if (c->nupvals) c->upvals = (qmv_upval **)qm_xalloc(c->nupvals * sizeof(qmv_upval *));
    // The closure needs its program alive because fn belongs to it. qmv_program_new takes over a
    // reference without adding one, so one is taken here first.
    qm_program_get(fn->program);
    c->program = qmv_program_new(fn->program);
    qm_gc_link(vm, c);
    return c;
}

qmv_t *qmv_upvalref_new(qm_vm *vm, size_t slot) {
    qmv_upval *u = (qmv_upval *)heap_new(sizeof(qmv_upval), QMV_UPVALUE);
    // The new upvalue is open: it names a variable by slot and its value field is not used until
    // it is closed.
    u->slot = slot;
    qm_gc_link(vm, u);
    return u;
}

// Takes over the caller's reference to p, which free_one later drops. qmv_source_new differs: it
// takes a reference of its own.
qmv_t *qmv_program_new(qm_program *p) {
    qmv_program *v = (qmv_program *)heap_new(sizeof(qmv_program), QMV_PROGRAM);
    v->prog = p;
    return v;
}

qmv_t *qmv_source_new(qm_source *s) {
    qmv_source *v = (qmv_source *)heap_new(sizeof(qmv_source), QMV_SOURCE);
    v->src = qm_source_get(s);
    return v;
}

qm_restype *qmv_resource_type_lookup(qm_vm *vm, const char *name) {
    for (qm_restype *t : vm->restypes)
        if (t->name == name) return t;
    return nullptr;
}

qm_restype *qmv_resource_type_add(qm_vm *vm, const char *name, qmv_t *proto, void (*freefn)(void *)) {
    qm_restype *t = qmv_resource_type_lookup(vm, name);
    // Type names are unique within a vm. Registering a name again returns the existing type
    // unchanged and releases the new prototype; freefn is ignored then.
    if (t) {
        qmv_put(proto);
        return t;
    }
    t = new qm_restype{name, proto, freefn};
    vm->restypes.push_back(t);
    // The prototype lives in the registry so that the collector sees it.
    qm_vm_registry_set(vm, (std::string("restype.") + name).c_str(), qmv_get(proto));
    return t;
}

qmv_t *qmv_resource_new(qm_vm *vm, qm_restype *type, void *data) {
    qmv_resource *r = (qmv_resource *)heap_new(sizeof(qmv_resource), QMV_RESOURCE);
    r->type = type;
    r->data = data;
    qm_gc_link(vm, r);
    return r;
}

// Returns the address of the data pointer so that the caller can replace or clear it. A given name
// must match the resource's type, which guards against casting the data to the wrong struct; a
// null name accepts any type.
void **qmv_resource_dataptr(qmv_t *v, const char *name) {
    if (qmv_type(v) != QMV_RESOURCE) return nullptr;
    qmv_resource *r = (qmv_resource *)v;
    if (name && (!r->type || r->type->name != name)) return nullptr;
    return &r->data;
}

void *qmv_resource_data(qmv_t *v, const char *name) {
    void **p = qmv_resource_dataptr(v, name);
    return p ? *p : nullptr;
}

// Returns a borrowed prototype. Resources share the one of their type, whereas arrays and objects
// each have their own.
qmv_t *qmv_prototype_get(qmv_t *v) {
    switch (qmv_type(v)) {
    case QMV_ARRAY: return ((qmv_array *)v)->proto;
    case QMV_OBJECT: return ((qmv_object *)v)->proto;
    case QMV_RESOURCE: {
        qmv_resource *r = (qmv_resource *)v;
        return r->type ? r->type->proto : nullptr;
    }
    default: return nullptr;
    }
}

// Borrows proto and takes its own reference. Null removes the prototype; something other than an
// object is refused, as is a target that is neither array nor object.
bool qmv_prototype_set(qmv_t *v, qmv_t *proto) {
    if (proto && !is_object(proto)) return false;
    qmv_t **slot;
    switch (qmv_type(v)) {
    case QMV_ARRAY: slot = &((qmv_array *)v)->proto; break;
    case QMV_OBJECT: slot = &((qmv_object *)v)->proto; break;
    default: return false;
    }
    // Refuse prototype chains that lead back to the value itself.
    for (qmv_t *p = proto; p; p = qmv_prototype_get(p))
        if (p == v) return false;
    qmv_t *old = *slot;
    *slot = qmv_get(proto);
    qmv_put(old);
    return true;
}

// Searches the value and then its prototypes. Arrays and resources hold no named properties
// themselves, so for them the search effectively starts at the prototype. The result is borrowed,
// and a stored null ends the search just as another value would.
qmv_t *qmv_property_get(qmv_t *v, const char *key) {
    size_t klen = strlen(key);
    for (qmv_t *o = v; o; o = qmv_prototype_get(o)) {
        if (is_object(o)) {
            bool found;
            qmv_t *r = object_lookup((qmv_object *)o, key, klen, &found);
            if (found) return r;
        }
    }
    return nullptr;
}

bool qmv_is_callable(qmv_t *v) {
    qmv_type_t t = qmv_type(v);
    return t == QMV_CFUNCTION || t == QMV_CLOSURE;
}

bool qmv_is_arrowfn(qmv_t *v) { return qmv_type(v) == QMV_CLOSURE && ((qmv_closure *)v)->arrow; }

void qmv_set_constant(qmv_t *v, bool c) {
    // Packed values have no header to hold the flag, so they are left alone and qmv_is_constant
    // reports false for them.
    if (!qm_is_heap(v)) return;
    if (c) v->tf |= QMV_F_CONSTANT;
    else v->tf &= ~QMV_F_CONSTANT;
}

bool qmv_is_constant(qmv_t *v) { return qm_is_heap(v) && (v->tf & QMV_F_CONSTANT); }

// Null, zero, false, the empty string and NaN count as false. Containers are true even when empty,
// and so is a string like "0", since strings are judged by length.
bool qmv_is_truish(qmv_t *v) {
    switch (qmv_type(v)) {
    case QMV_NULL: return false;
    case QMV_INTEGER: {
        bool uns;
        return int_raw(v, &uns) != 0;
    }
    case QMV_BOOLEAN: return qmv_boolean_get(v);
    case QMV_STRING: return qmv_string_length(v) > 0;
    case QMV_DOUBLE: {
        double d = ((qmv_double *)v)->d;
        return d != 0 && !std::isnan(d);
    }
    default: return true;
    }
}

// ---------------------------------------------------------------- numbers
static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Failure returns null with ok false. Blanks at both ends are ignored and an empty text is 0. With
// source_mode a leading zero means octal, so "0755" is 493; without it the same text is 755.
qmv_t *qmv_number_parse(const char *s, size_t len, bool source_mode, bool *ok) {
    const char *p = s, *e = s + len;
    *ok = false;
    while (p < e && is_space(*p)) p++;
    const char *q = e;
    while (q > p && is_space(q[-1])) q--;
    if (p == q) {
        *ok = true;
        return qmv_int64_new(0);
    }
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        p++;
    }
    if (p == q) return nullptr;
    int base = 10;
    if (q - p > 1 && p[0] == '0') {
        char c = p[1];
        if (c == 'x' || c == 'X') base = 16, p += 2;
        else if (c == 'o' || c == 'O') base = 8, p += 2;
        else if (c == 'b' || c == 'B') base = 2, p += 2;
        else if (source_mode && c >= '0' && c <= '7') base = 8, p += 1;
    }
    if (p == q) return nullptr;
    bool isdbl = false;
    if (base == 10) {
        for (const char *r = p; r < q; r++)
            if (*r == '.' || *r == 'e' || *r == 'E') isdbl = true;
    } else if (base == 8 && p > s && p[-1] == '0' && source_mode) {
        // A leading zero followed by a point or exponent is a decimal double.
        for (const char *r = p; r < q; r++)
            if (*r == '.' || *r == 'e' || *r == 'E') isdbl = true;
        if (isdbl) base = 10;
    }
    if (isdbl) {
        std::string t(p, q - p);
        // strtod also accepts words such as "inf" and "nan" as well as hexadecimal floats;
        // requiring a digit or a point with a digit first, then limiting the characters, shuts
        // those out.
        if (!isdigit((unsigned char)t[0]) && !(t[0] == '.' && t.size() > 1 && isdigit((unsigned char)t[1])))
            return nullptr;
        for (char c : t)
            if (!(isdigit((unsigned char)c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
                return nullptr;
        char *end;
        errno = 0;
        double d = strtod(t.c_str(), &end);
        // Text left over after the number, as in "1.2.3", makes the whole parse fail.
        if (*end) return nullptr;
        *ok = true;
        return qmv_double_new(neg ? -d : d);
    }
    uint64_t n = 0;
    bool overflow = false;
    for (const char *r = p; r < q; r++) {
        int dv;
        char c = *r;
        if (c >= '0' && c <= '9') dv = c - '0';
        else if (c >= 'a' && c <= 'f') dv = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') dv = c - 'A' + 10;
        else return nullptr;
        if (dv >= base) return nullptr;
        // Checks before multiplying whether n * base + dv would pass UINT64_MAX. The loop goes on
        // after an overflow because the remaining characters must still be validated.
        if (n > (UINT64_MAX - dv) / base) overflow = true;
        n = n * base + dv;
    }
    *ok = true;
    if (overflow) {
        // A decimal number too large for 64 bits becomes a double, losing precision but keeping
        // its size; in the other bases it is clamped to UINT64_MAX.
        if (base == 10) {
            std::string t(p, q - p);
            double d = strtod(t.c_str(), nullptr);
            return qmv_double_new(neg ? -d : d);
        }
        n = UINT64_MAX;
    }
    if (neg) {
        // A magnitude of exactly 2^63 is allowed, as it is INT64_MIN. Anything larger that still
        // fits in 64 bits is clamped there, so "-9223372036854775809" gives INT64_MIN.
        if (n > (uint64_t)INT64_MAX + 1) return qmv_int64_new(INT64_MIN);
        return qmv_int64_new((int64_t)((uint64_t)0 - n));
    }
    return qmv_uint64_new(n);
}

// The common numeric view behind arithmetic and comparison. Null is 0, booleans are 0 or 1,
// strings are parsed with qmv_number_parse, and NaN counts as no number, like containers and
// functions.
qm_num qm_num_of(qmv_t *v) {
    qm_num n;
    switch (qmv_type(v)) {
    case QMV_NULL: n.kind = qm_num::INT; break;
    case QMV_BOOLEAN: n.kind = qm_num::INT; n.i = qmv_boolean_get(v); break;
    case QMV_INTEGER: n.kind = qm_num::INT; n.i = int_raw(v, &n.uns); break;
    case QMV_DOUBLE:
        n.d = ((qmv_double *)v)->d;
        n.kind = std::isnan(n.d) ? qm_num::NONE : qm_num::DBL;
        break;
    case QMV_STRING: {
        bool ok;
        qmv_t *r = qmv_number_parse(qmv_string_get(&v), qmv_string_length(v), false, &ok);
        // The parser returns an integer or a double, so this recursion is one level deep.
        if (ok) n = qm_num_of(r);
        qmv_put(r);
        break;
    }
    default: break;
    }
    return n;
}

qmv_t *qm_num_value(const qm_num &n) {
    switch (n.kind) {
    case qm_num::INT: return n.uns ? qmv_uint64_new((uint64_t)n.i) : qmv_int64_new(n.i);
    case qm_num::DBL: return qmv_double_new(n.d);
    default: return qmv_double_new(NAN);
    }
}

// A null result means that v has no numeric value; a v that is itself null gives the integer 0
// instead.
qmv_t *qmv_to_number(qmv_t *v) {
    qm_num n = qm_num_of(v);
    return n.kind == qm_num::NONE ? nullptr : qm_num_value(n);
}

static double num_dbl(const qm_num &n) {
    if (n.kind == qm_num::DBL) return n.d;
    return n.uns ? (double)(uint64_t)n.i : (double)n.i;
}

bool qmv_as_double(qmv_t *v, double *out) {
    qm_num n = qm_num_of(v);
    if (n.kind == qm_num::NONE) return false;
    *out = num_dbl(n);
    return true;
}

// 64-bit integer conversion for bitwise operations: no number counts as 0,
// doubles are truncated.
int64_t qmv_to_int64(qmv_t *v, bool *is_unsigned) {
    qm_num n = qm_num_of(v);
    *is_unsigned = false;
    if (n.kind == qm_num::INT) {
        *is_unsigned = n.uns;
        return n.i;
    }
    if (n.kind == qm_num::DBL) {
        double d = n.d;
        // Doubles are clamped at both ends: 2^64 and above, infinity included, become UINT64_MAX,
        // and those below -2^63 become INT64_MIN. Between 2^63 and 2^64 the result is marked
        // unsigned so that the caller reads the pattern correctly.
        if (d >= 18446744073709551616.0) {
            *is_unsigned = true;
            return (int64_t)UINT64_MAX;
        }
        if (d >= 9223372036854775808.0) {
            *is_unsigned = true;
            return (int64_t)(uint64_t)d;
        }
        if (d < -9223372036854775808.0) return INT64_MIN;
        return (int64_t)d;
    }
    return 0;
}

// Sign-magnitude helpers for the wrapping integer rules.
struct smag {
    bool neg;
    uint64_t mag;
};
// Gives signed and unsigned integers one common form, so that -1 and 2^64 - 1, which share a bit
// pattern, are told apart in arithmetic and comparison.
static smag to_smag(const qm_num &n) {
    if (n.uns || n.i >= 0) return {false, (uint64_t)n.i};
    return {true, (uint64_t)0 - (uint64_t)n.i};
}
// Turns sign and magnitude back into a number. Negative zero becomes plain 0, and a positive
// magnitude above INT64_MAX is marked unsigned. A negative magnitude beyond 2^63 wraps: -(2^63 +
// 1) comes out as INT64_MAX.
static qm_num from_smag(bool neg, uint64_t mag) {
    qm_num r;
    r.kind = qm_num::INT;
    if (!neg || mag == 0) {
        r.uns = mag > (uint64_t)INT64_MAX;
        r.i = (int64_t)mag;
    } else {
        r.i = (int64_t)((uint64_t)0 - mag);
    }
    return r;
}

static qm_num int_add(smag a, smag b) {
    // Equal signs add their magnitudes modulo 2^64, so UINT64_MAX + 1 gives 0. Otherwise the
    // smaller magnitude is taken from the larger, whose sign wins: 3 and -5 give -2.
    if (a.neg == b.neg) return from_smag(a.neg, a.mag + b.mag);
    if (a.mag >= b.mag) return from_smag(a.neg, a.mag - b.mag);
    return from_smag(b.neg, b.mag - a.mag);
}

static qmv_t *arith_string_concat(qm_vm *vm, qmv_t *a, qmv_t *b) {
    std::string s;
    qmv_to_stringbuf(vm, s, a, false);
    qmv_to_stringbuf(vm, s, b, false);
    return qmv_string_new_length(s.data(), s.size());
}

// Returns a new value and borrows both operands. The checks are ordered: string concatenation
// first, then the bitwise operators with their own conversion, then doubles if either side is one,
// and integers last.
qmv_t *qmv_arith(qm_vm *vm, int op, qmv_t *a, qmv_t *b) {
    if (op == I_ADD && (qmv_type(a) == QMV_STRING || qmv_type(b) == QMV_STRING))
        return arith_string_concat(vm, a, b);
    if (op == I_BOR || op == I_BXOR || op == I_BAND || op == I_LSHIFT || op == I_RSHIFT) {
        bool ua, ub;
        int64_t x = qmv_to_int64(a, &ua), y = qmv_to_int64(b, &ub);
        // With both operands non-negative the work is done unsigned, so results use the full 64
        // bits. If one is negative the signed form is used, where -8 >> 1 gives -4.
        bool nonneg = (ua || x >= 0) && (ub || y >= 0);
        if (nonneg) {
            uint64_t ux = (uint64_t)x, uy = (uint64_t)y, r = 0;
            switch (op) {
            case I_BOR: r = ux | uy; break;
            case I_BXOR: r = ux ^ uy; break;
            case I_BAND: r = ux & uy; break;
            // The shift count is reduced to 0 to 63, because shifting a 64-bit integer by 64 or
            // more is undefined. A shift by 65 therefore acts like a shift by 1.
            case I_LSHIFT: r = ux << (uy & 63); break;
            default: r = ux >> (uy & 63); break;
            }
            return qmv_uint64_new(r);
        }
        int64_t r = 0;
        switch (op) {
        case I_BOR: r = x | y; break;
        case I_BXOR: r = x ^ y; break;
        case I_BAND: r = x & y; break;
        case I_LSHIFT: r = (int64_t)((uint64_t)x << ((uint64_t)y & 63)); break;
        default: r = x >> ((uint64_t)y & 63); break;
        }
        return qmv_int64_new(r);
    }
    qm_num x = qm_num_of(a), y = qm_num_of(b);
    if (x.kind == qm_num::NONE || y.kind == qm_num::NONE) return qmv_double_new(NAN);
    if (x.kind == qm_num::DBL || y.kind == qm_num::DBL) {
        double dx = num_dbl(x), dy = num_dbl(y), r;
        switch (op) {
        case I_ADD: r = dx + dy; break;
        case I_SUB: r = dx - dy; break;
        case I_MUL: r = dx * dy; break;
        case I_DIV:
            // Division by zero gives positive infinity whatever the sign of dx, matching the
            // integer case below. A finite number divided by an infinity is plain 0, without a
            // negative zero.
            if (dy == 0) r = INFINITY;
            else if (std::isinf(dy)) r = std::isfinite(dx) ? 0 : NAN;
            else r = dx / dy;
            break;
        case I_MOD: r = fmod(dx, dy); break;
        case I_EXP: r = pow(dx, dy); break;
        default: r = NAN; break;
        }
        return qmv_double_new(r);
    }
    smag sa = to_smag(x), sb = to_smag(y);
    switch (op) {
    case I_ADD: return qm_num_value(int_add(sa, sb));
    // Subtraction is addition with the sign of b flipped; zero keeps its non-negative form.
    case I_SUB: sb.neg = !sb.neg && sb.mag; return qm_num_value(int_add(sa, sb));
    case I_MUL: return qm_num_value(from_smag(sa.neg != sb.neg, sa.mag * sb.mag));
    case I_DIV:
        if (!sb.mag) return qmv_double_new(INFINITY);
        // Integer division stays integer and drops the fraction towards zero: 7 / 2 is 3 and -7 /
        // 2 is -3.
        return qm_num_value(from_smag(sa.neg != sb.neg, sa.mag / sb.mag));
    case I_MOD:
        if (!sb.mag) return qmv_double_new(NAN);
        // The remainder takes the sign of the left operand, so -7 % 3 is -1.
        return qm_num_value(from_smag(sa.neg, sa.mag % sb.mag));
    case I_EXP: {
        // A negative exponent has a fractional result, so it goes through pow: 2 to the power -1
        // is 0.5.
        if (sb.neg) return qmv_double_new(pow(num_dbl(x), num_dbl(y)));
        uint64_t base = sa.mag, e = sb.mag, r = 1;
        // The result is negative just when a negative base has an odd exponent, so the loop can
        // work on magnitudes alone.
        bool neg = sa.neg && (e & 1);
        // Exponentiation by squaring, modulo 2^64. For 3 to the power 5: r becomes 3, base goes to
        // 9 and then 81, and r * 81 gives 243.
        while (e) {
            if (e & 1) r *= base;
            base *= base;
            e >>= 1;
        }
        return qm_num_value(from_smag(neg, r));
    }
    default: return qmv_double_new(NAN);
    }
}

// ---------------------------------------------------------------- comparison
static bool is_scalar_type(qmv_type_t t) {
    return t == QMV_NULL || t == QMV_INTEGER || t == QMV_BOOLEAN || t == QMV_STRING || t == QMV_DOUBLE;
}

static bool cmp_result(qm_cmp_op op, int c) {
    switch (op) {
    case QM_CMP_EQ: return c == 0;
    case QM_CMP_NE: return c != 0;
    case QM_CMP_LT: return c < 0;
    case QM_CMP_LE: return c <= 0;
    case QM_CMP_GT: return c > 0;
    default: return c >= 0;
    }
}

// Null equals nothing but null, yet in the ordering operators it counts as 0. Two strings compare
// by bytes, and two containers or functions of the same type by identity. Other pairs compare as
// numbers, so the string "10" equals 10.
bool qmv_compare(qm_cmp_op op, qmv_t *a, qmv_t *b) {
    qmv_type_t ta = qmv_type(a), tb = qmv_type(b);
    if ((op == QM_CMP_EQ || op == QM_CMP_NE) && (ta == QMV_NULL || tb == QMV_NULL))
        return (ta == tb) == (op == QM_CMP_EQ);
    if (ta == QMV_STRING && tb == QMV_STRING) {
        size_t la = qmv_string_length(a), lb = qmv_string_length(b);
        int c = memcmp(qmv_string_get(&a), qmv_string_get(&b), la < lb ? la : lb);
        // When the common part is equal the shorter string sorts first, so "ab" comes before
        // "abc".
        if (!c) c = la < lb ? -1 : la > lb ? 1 : 0;
        return cmp_result(op, c);
    }
    if (ta == tb && !is_scalar_type(ta)) {
        // Address order has no meaning to a script but stays consistent while both values live,
        // which is what a sort needs.
        int c = a == b ? 0 : ((uintptr_t)a < (uintptr_t)b ? -1 : 1);
        return cmp_result(op, c);
    }
    qm_num x = qm_num_of(a), y = qm_num_of(b);
    // If one side has no number, the single operator that holds is "not equal"; the ordering tests
    // are false in both directions.
    if (x.kind == qm_num::NONE || y.kind == qm_num::NONE) return op == QM_CMP_NE;
    int c;
    if (x.kind == qm_num::DBL || y.kind == qm_num::DBL) {
        double dx = num_dbl(x), dy = num_dbl(y);
        c = dx < dy ? -1 : dx > dy ? 1 : 0;
    } else {
        smag sa = to_smag(x), sb = to_smag(y);
        if (sa.neg != sb.neg) c = sa.neg ? -1 : 1;
        else if (sa.mag == sb.mag) c = 0;
        else c = ((sa.mag < sb.mag) != sa.neg) ? -1 : 1;
    }
    return cmp_result(op, c);
}

bool qmv_is_strict_equal(qmv_t *a, qmv_t *b, bool nan_equal) {
    qmv_type_t ta = qmv_type(a), tb = qmv_type(b);
    if (ta != tb) return false;
    switch (ta) {
    case QMV_NULL: return true;
    case QMV_INTEGER: {
        bool ua, ub;
        int64_t x = int_raw(a, &ua), y = int_raw(b, &ub);
        // Comparing the flags as well keeps 2^64 - 1 apart from -1, whose bits are the same.
        return x == y && ua == ub;
    }
    case QMV_BOOLEAN: return qmv_boolean_get(a) == qmv_boolean_get(b);
    case QMV_STRING:
        return qmv_string_length(a) == qmv_string_length(b) &&
               !memcmp(qmv_string_get(&a), qmv_string_get(&b), qmv_string_length(a));
    case QMV_DOUBLE: {
        double x = ((qmv_double *)a)->d, y = ((qmv_double *)b)->d;
        if (std::isnan(x) && std::isnan(y)) return nan_equal;
        return x == y;
    }
    default: return a == b;
    }
}

// Compares arrays and objects by content and everything else strictly, so 1 and 1.0 differ and a
// NaN makes its container unequal even to itself.
bool qmv_is_equal(qmv_t *a, qmv_t *b) {
    qmv_type_t ta = qmv_type(a), tb = qmv_type(b);
    if (ta != tb) return false;
    if (ta == QMV_ARRAY) {
        size_t n = qmv_array_length(a);
        if (n != qmv_array_length(b)) return false;
        for (size_t i = 0; i < n; i++)
            if (!qmv_is_equal(qmv_array_get(a, i), qmv_array_get(b, i))) return false;
        return true;
    }
    if (ta == QMV_OBJECT) {
        // With equal key counts, finding each key of a in b is enough; b can then have no extra
        // key. The order of keys does not matter.
        if (qmv_object_length(a) != qmv_object_length(b)) return false;
        uint32_t n;
        qm_objentry *e = qmv_object_entries(a, &n);
        for (uint32_t i = 0; i < n; i++) {
            if (!e[i].key) continue;
            bool found;
            qmv_t *ov = object_lookup((qmv_object *)b, qmv_string_get(&e[i].key),
                                      qmv_string_length(e[i].key), &found);
            if (!found || !qmv_is_equal(e[i].value, ov)) return false;
        }
        return true;
    }
    return qmv_is_strict_equal(a, b, false);
}

// ---------------------------------------------------------------- printing
void qm_double_str(std::string &out, double d, bool json) {
    if (std::isnan(d)) {
        // JSON has no NaN, so it is written as a string. Infinity is written as 1e309, a valid
        // JSON number that overflows a double and therefore reads back as infinity.
        out += json ? "\"NaN\"" : "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += json ? (d > 0 ? "1e309" : "-1e309") : (d > 0 ? "Infinity" : "-Infinity");
        return;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "%.14g", d);
    out += buf;
    // Keeps a whole double recognisable: 3 is written as 3.0, which qmv_from_json reads back as a
    // double and not as an integer.
    if (json && !strpbrk(buf, ".e")) out += ".0";
}

void qmv_escape_json(std::string &out, const char *s, size_t len) {
    out += '"';
    for (size_t i = 0; i < len; i++) {
        unsigned char c = s[i];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
}

std::string qm_function_signature(qmv_closure *c) {
    qm_function *fn = c->fn;
    std::string s = c->arrow ? "(" : "function";
    if (!c->arrow) {
        if (!fn->name.empty()) s += " " + fn->name;
        s += "(";
    }
    for (size_t i = 0; i < fn->nargs; i++) {
        if (i) s += ", ";
        if (i + 1 == fn->nargs && (fn->flags & QM_FN_VARIADIC)) s += "...";
        const char *name = nullptr;
        for (auto &v : fn->vars)
            if (v.slot == i && v.from == 0 && v.nameidx < fn->program->varnames.size()) {
                name = fn->program->varnames[v.nameidx].c_str();
                break;
            }
        if (name) s += name;
        else s += qm_fmt("[arg%zu]", i);
    }
    s += ")";
    return s;
}

static void indent(std::string &out, char pad, size_t width, size_t level) {
    out += '\n';
    out.append(width * level, pad);
}

static void tostr(qm_vm *vm, std::string &out, qmv_t *v, bool json, char pad, size_t width, size_t level);

bool qm_vm_call_tostring(qm_vm *vm, qmv_t *v, std::string &out);

// The shared printer behind the conversion functions below. json applies to this value alone:
// elements of containers are printed with json set, so a string prints bare at the top but quoted
// inside an array. A width of 0 puts everything on one line.
static void tostr(qm_vm *vm, std::string &out, qmv_t *v, bool json, char pad, size_t width, size_t level) {
    qmv_type_t t = qmv_type(v);
    const char *q = json ? "\"" : "";
    switch (t) {
    case QMV_NULL: out += "null"; return;
    case QMV_BOOLEAN: out += qmv_boolean_get(v) ? "true" : "false"; return;
    case QMV_INTEGER: {
        bool uns;
        int64_t n = int_raw(v, &uns);
        char buf[32];
        if (uns) snprintf(buf, sizeof(buf), "%llu", (unsigned long long)(uint64_t)n);
        else snprintf(buf, sizeof(buf), "%lld", (long long)n);
        out += buf;
        return;
    }
    case QMV_DOUBLE: qm_double_str(out, ((qmv_double *)v)->d, json); return;
    case QMV_STRING:
        if (json) qmv_escape_json(out, qmv_string_get(&v), qmv_string_length(v));
        else out.append(qmv_string_get(&v), qmv_string_length(v));
        return;
    default: break;
    }
    if ((t == QMV_OBJECT || t == QMV_ARRAY || t == QMV_RESOURCE) && vm) {
        std::string r;
        // Gives the value's own string conversion first say; its text replaces the built-in form
        // and is escaped as a JSON string in json mode.
        if (qm_vm_call_tostring(vm, v, r)) {
            if (json) qmv_escape_json(out, r.data(), r.size());
            else out += r;
            return;
        }
    }
    // Structures nested deeper than this print as null rather than
    // recursing without bound.
    if ((t == QMV_ARRAY || t == QMV_OBJECT) && level > 1000) {
        out += "null";
        return;
    }
    switch (t) {
    case QMV_ARRAY: {
        // The flag marks containers now being printed, so one that contains itself prints null at
        // the inner occurrence. It is cleared on the way out, so a value that merely appears twice
        // is printed twice.
        if (v->tf & QMV_F_PRINTING) {
            out += "null";
            return;
        }
        v->tf |= QMV_F_PRINTING;
        qmv_array *a = (qmv_array *)v;
        out += '[';
        for (size_t i = 0; i < a->count; i++) {
            if (i) out += ',';
            if (width) indent(out, pad, width, level + 1);
            tostr(vm, out, a->entries[i], true, pad, width, level + 1);
        }
        if (width && a->count) indent(out, pad, width, level);
        out += ']';
        v->tf &= ~QMV_F_PRINTING;
        return;
    }
    case QMV_OBJECT: {
        if (v->tf & QMV_F_PRINTING) {
            out += "null";
            return;
        }
        v->tf |= QMV_F_PRINTING;
        qmv_object *o = (qmv_object *)v;
        out += '{';
        bool first = true;
        for (uint32_t i = 0; i < o->tab.nents; i++) {
            qm_objentry *e = &o->tab.ents[i];
            if (!e->key) continue;
            // Deleted entries are skipped, so the comma depends on whether something has been
            // printed and not on i.
            if (!first) out += ',';
            first = false;
            if (width) indent(out, pad, width, level + 1);
            qmv_escape_json(out, qmv_string_get(&e->key), qmv_string_length(e->key));
            out += ": ";
            tostr(vm, out, e->value, true, pad, width, level + 1);
        }
        if (width && !first) indent(out, pad, width, level);
        out += '}';
        v->tf &= ~QMV_F_PRINTING;
        return;
    }
    case QMV_REGEXP: {
        qmv_regexp *r = (qmv_regexp *)v;
        std::string s = "/";
        s += r->source;
        s += "/";
        if (r->global) s += 'g';
        if (r->icase) s += 'i';
        if (r->newline) s += 's';
        if (json) qmv_escape_json(out, s.data(), s.size());
        else out += s;
        return;
    }
    case QMV_CFUNCTION: {
        qmv_cfunction *f = (qmv_cfunction *)v;
        out += qm_fmt("%sfunction%s%s(...) { [native code] }%s", q, f->name[0] ? " " : "", f->name, q);
        return;
    }
    case QMV_CLOSURE: {
        qmv_closure *c = (qmv_closure *)v;
        std::string s = qm_function_signature(c);
        if (c->arrow) s += " =>";
        s += " { ... }";
        if (json) qmv_escape_json(out, s.data(), s.size());
        else out += s;
        return;
    }
    case QMV_RESOURCE: {
        qmv_resource *r = (qmv_resource *)v;
        out += qm_fmt("%s<%s %p>%s", q, r->type ? r->type->name.c_str() : "resource", r->data, q);
        return;
    }
    case QMV_UPVALUE: out += qm_fmt("%s<upvalref %p>%s", q, (void *)v, q); return;
    case QMV_PROGRAM: out += qm_fmt("%s<program %p>%s", q, (void *)v, q); return;
    case QMV_SOURCE: out += qm_fmt("%s<source %p>%s", q, (void *)v, q); return;
    default: out += "null"; return;
    }
}

void qmv_to_stringbuf(qm_vm *vm, std::string &out, qmv_t *v, bool json) { tostr(vm, out, v, json, 0, 0, 0); }

void qmv_to_stringbuf_formatted(qm_vm *vm, std::string &out, qmv_t *v, char pad, size_t width) {
    tostr(vm, out, v, false, pad, width, 0);
}

void qmv_to_jsonstring_formatted(qm_vm *vm, std::string &out, qmv_t *v, char pad, size_t width) {
    tostr(vm, out, v, true, pad, width, 0);
}

char *qmv_to_string(qm_vm *vm, qmv_t *v) {
    std::string s;
    tostr(vm, s, v, false, 0, 0, 0);
    // The result is allocated with strdup and belongs to the caller, who must free it. As a C
    // string it ends at the first zero byte; qmv_to_string_value keeps the full length.
    return strdup(s.c_str());
}

qmv_t *qmv_to_string_value(qm_vm *vm, qmv_t *v) {
    // A string is shared by taking a reference; either way the caller owns the result.
    if (qmv_type(v) == QMV_STRING) return qmv_get(v);
    std::string s;
    tostr(vm, s, v, false, 0, 0, 0);
    return qmv_string_new_length(s.data(), s.size());
}

// ---------------------------------------------------------------- key access
// Array index of a key: integers, integral doubles and integer strings.
static bool key_index(qmv_t *key, int64_t *idx) {
    switch (qmv_type(key)) {
    case QMV_INTEGER: {
        bool uns;
        int64_t n = int_raw(key, &uns);
        *idx = uns ? INT64_MAX : n;
        return true;
    }
    case QMV_DOUBLE: {
        double d = ((qmv_double *)key)->d;
        if (std::isnan(d) || std::isinf(d)) return false;
        *idx = (int64_t)d;
        return true;
    }
    case QMV_STRING: {
        bool ok;
        const char *s = qmv_string_get(&key);
        size_t n = qmv_string_length(key);
        // Needed because qmv_number_parse reads empty text as 0, which would make an empty key
        // address the first element.
        if (!n) return false;
        qmv_t *r = qmv_number_parse(s, n, false, &ok);
        bool res = ok && qmv_type(r) == QMV_INTEGER;
        if (res) {
            bool uns;
            int64_t x = int_raw(r, &uns);
            *idx = uns ? INT64_MAX : x;
        }
        qmv_put(r);
        return res;
    }
    default: return false;
    }
}

// Returns a new reference that the caller must release, unlike qmv_array_get. An array first tries
// the key as an index; other keys, such as method names, fall through to the prototype chain.
qmv_t *qmv_key_get(qm_vm *vm, qmv_t *scope, qmv_t *key) {
    if (qmv_type(scope) == QMV_ARRAY) {
        int64_t idx;
        if (key_index(key, &idx)) {
            qmv_array *a = (qmv_array *)scope;
            // Negative indexes count from the end: in an array of 3, -1 becomes 2, while -4 stays
            // negative and gives null.
            if (idx < 0) idx += (int64_t)a->count;
            if (idx < 0 || (uint64_t)idx >= a->count) return nullptr;
            return qmv_get(a->entries[idx]);
        }
    }
    if (qmv_type(key) == QMV_STRING) {
        const char *k = str_ptr(&key);
        size_t kl = str_len(key);
        for (qmv_t *o = scope; o; o = qmv_prototype_get(o)) {
            if (qmv_type(o) == QMV_OBJECT) {
                bool found;
                qmv_t *r = object_lookup((qmv_object *)o, k, kl, &found, key);
                if (found) return qmv_get(r);
            }
        }
        return nullptr;
    }
    // Other key types are turned into their string form. The recursion goes one level deep, since
    // the key is a string the second time.
    qmv_t *ks = qmv_to_string_value(vm, key);
    qmv_t *r = qmv_key_get(vm, scope, ks);
    qmv_put(ks);
    return r;
}

// Borrows val and passes on a new reference, which the callee consumes even if it refuses the
// value; so nothing needs releasing here on failure.
bool qmv_key_set(qm_vm *vm, qmv_t *scope, qmv_t *key, qmv_t *val) {
    if (qmv_type(scope) == QMV_ARRAY) {
        int64_t idx;
        if (!key_index(key, &idx)) return false;
        qmv_array *a = (qmv_array *)scope;
        if (idx < 0) idx += (int64_t)a->count;
        // A negative index reaching before the first element fails, whereas one past the end
        // extends the array through qmv_array_set.
        if (idx < 0) return false;
        return qmv_array_set(scope, (size_t)idx, qmv_get(val));
    }
    if (qmv_type(scope) != QMV_OBJECT) return false;
    if (qmv_type(key) == QMV_STRING) return qmv_object_add_key(scope, key, qmv_get(val));
    qmv_t *ks = qmv_to_string_value(vm, key);
    bool r = qmv_object_add_key(scope, ks, qmv_get(val));
    qmv_put(ks);
    return r;
}

bool qmv_key_delete(qm_vm *vm, qmv_t *scope, qmv_t *key) {
    if (qmv_type(scope) != QMV_OBJECT) return false;
    // The conversion yields an owned reference for string keys too, so one release below covers
    // both cases.
    qmv_t *ks = qmv_to_string_value(vm, key);
    bool r = object_del((qmv_object *)scope, qmv_string_get(&ks), qmv_string_length(ks));
    qmv_put(ks);
    return r;
}

// ---------------------------------------------------------------- JSON parsing
namespace {
struct jparser {
    qm_vm *vm;
    const char *p, *e;
    std::string err;
    int kind = 0; // 1 end of input, 2 syntax
    int depth = 0;

    void ws() {
        while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    }
    // Keeps the first error and ignores later ones. The kind depends on whether input remained,
    // which lets a caller tell truncated data from malformed data.
    bool fail(const char *m) {
        if (!kind) {
            kind = p >= e ? 1 : 2;
            err = m;
        }
        return false;
    }
    static int hexv(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(unsigned *out) {
        unsigned v = 0;
        for (int i = 0; i < 4; i++) {
            if (p >= e) return fail("unexpected end of data");
            int h = hexv(*p++);
            if (h < 0) return fail("invalid unicode escape");
            v = v * 16 + h;
        }
        *out = v;
        return true;
    }
    // Appends one code point as one to four bytes of UTF-8: 0xe9 needs two and becomes 0xc3 0xa9.
    static void utf8(std::string &s, unsigned cp) {
        if (cp < 0x80) s += (char)cp;
        else if (cp < 0x800) s += (char)(0xc0 | cp >> 6), s += (char)(0x80 | (cp & 0x3f));
        else if (cp < 0x10000)
            s += (char)(0xe0 | cp >> 12), s += (char)(0x80 | ((cp >> 6) & 0x3f)), s += (char)(0x80 | (cp & 0x3f));
        else
            s += (char)(0xf0 | cp >> 18), s += (char)(0x80 | ((cp >> 12) & 0x3f)),
                s += (char)(0x80 | ((cp >> 6) & 0x3f)), s += (char)(0x80 | (cp & 0x3f));
    }
    // Expects p at the opening quote and leaves it after the closing one. Runs of ordinary
    // characters are appended in one piece, and the loop stops for quotes, escapes and control
    // characters.
    bool str(std::string &s) {
        p++;
        for (;;) {
            const char *st = p;
            while (p < e && *p != '"' && *p != '\\' && (unsigned char)*p >= 0x20) p++;
            s.append(st, p - st);
            if (p >= e) return fail("unexpected end of data");
            char c = *p++;
            if (c == '"') return true;
            if (c != '\\') return fail("control character in string");
            if (p >= e) return fail("unexpected end of data");
            c = *p++;
            switch (c) {
            case '"': s += '"'; break;
            case '\\': s += '\\'; break;
            case '/': s += '/'; break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case 'n': s += '\n'; break;
            case 'r': s += '\r'; break;
            case 't': s += '\t'; break;
            case 'u': {
                unsigned cp;
                if (!hex4(&cp)) return false;
                // Characters above 0xffff arrive as two escapes. For d83d and de00 the sum is
                // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
                if (cp >= 0xd800 && cp < 0xdc00 && e - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                    const char *save = p;
                    p += 2;
                    unsigned lo;
                    if (!hex4(&lo)) return false;
                    if (lo >= 0xdc00 && lo < 0xe000) cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                    else p = save, cp = 0xfffd;
                } else if (cp >= 0xd800 && cp < 0xe000) {
                    cp = 0xfffd;
                }
                utf8(s, cp);
                break;
            }
            // Steps back onto the bad character, so that fail reports a syntax error even when it
            // was the last byte of input.
            default: p--; return fail("invalid escape sequence");
            }
        }
    }
    bool lit(const char *w) {
        size_t n = strlen(w);
        for (size_t i = 0; i < n; i++) {
            if (p >= e) return fail("unexpected end of data");
            if (*p != w[i]) return fail("unexpected character");
            p++;
        }
        return true;
    }
    // Wraps value2 with the checks common to each value. The limit of 1000 levels bounds the
    // recursion, as the two functions call each other for nested containers.
    bool value(qmv_t **out) {
        ws();
        if (p >= e) return fail("unexpected end of data");
        if (++depth > 1000) return fail("nesting too deep");
        bool ok = value2(out);
        depth--;
        return ok;
    }
    bool value2(qmv_t **out) {
        char c = *p;
        if (c == '{') {
            p++;
            qmv_t *o = qmv_object_new(vm);
            *out = o;
            ws();
            if (p < e && *p == '}') {
                p++;
                return true;
            }
            for (;;) {
                ws();
                if (p >= e) return fail("unexpected end of data");
                if (*p != '"') return fail("expected object key");
                std::string k;
                if (!str(k)) return false;
                ws();
                if (p >= e) return fail("unexpected end of data");
                if (*p != ':') return fail("expected ':' after object key");
                p++;
                qmv_t *v = nullptr;
                if (!value(&v)) {
                    qmv_put(v);
                    return false;
                }
                qmv_t *kv = qmv_string_new_length(k.data(), k.size());
                // Takes over v but borrows the key, hence the release of kv alone. A repeated key
                // replaces the earlier value.
                qmv_object_add_key(o, kv, v);
                qmv_put(kv);
                ws();
                if (p >= e) return fail("unexpected end of data");
                if (*p == ',') {
                    // Another member must follow a comma, so a trailing comma before the closing
                    // brace fails at the key check.
                    p++;
                    continue;
                }
                if (*p == '}') {
                    p++;
                    return true;
                }
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            p++;
            qmv_t *a = qmv_array_new(vm);
            *out = a;
            ws();
            if (p < e && *p == ']') {
                p++;
                return true;
            }
            for (;;) {
                qmv_t *v = nullptr;
                if (!value(&v)) {
                    qmv_put(v);
                    return false;
                }
                qmv_array_push(a, v);
                ws();
                if (p >= e) return fail("unexpected end of data");
                if (*p == ',') {
                    p++;
                    continue;
                }
                if (*p == ']') {
                    p++;
                    return true;
                }
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            std::string s;
            if (!str(s)) return false;
            *out = qmv_string_new_length(s.data(), s.size());
            return true;
        }
        if (c == 't') {
            if (!lit("true")) return false;
            *out = qmv_boolean_new(true);
            return true;
        }
        if (c == 'f') {
            if (!lit("false")) return false;
            *out = qmv_boolean_new(false);
            return true;
        }
        if (c == 'n') {
            if (!lit("null")) return false;
            *out = nullptr;
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const char *st = p;
            if (*p == '-') p++;
            if (p >= e) return fail("unexpected end of data");
            if (!isdigit((unsigned char)*p)) return fail("invalid number");
            while (p < e && isdigit((unsigned char)*p)) p++;
            bool dbl = false;
            if (p < e && *p == '.') {
                dbl = true;
                p++;
                if (p >= e) return fail("unexpected end of data");
                if (!isdigit((unsigned char)*p)) return fail("invalid number");
                while (p < e && isdigit((unsigned char)*p)) p++;
            }
            if (p < e && (*p == 'e' || *p == 'E')) {
                dbl = true;
                p++;
                if (p < e && (*p == '+' || *p == '-')) p++;
                if (p >= e) return fail("unexpected end of data");
                if (!isdigit((unsigned char)*p)) return fail("invalid number");
                while (p < e && isdigit((unsigned char)*p)) p++;
            }
            std::string t(st, p - st);
            if (!dbl) {
                // strtoll and strtoull set errno just on failure, so it must be cleared to
                // recognise an overflow.
                errno = 0;
                if (t[0] == '-') {
                    long long n = strtoll(t.c_str(), nullptr, 10);
                    if (!errno) {
                        *out = qmv_int64_new(n);
                        return true;
                    }
                } else {
                    // Non-negative numbers are read unsigned, so integers up to
                    // 18446744073709551615 stay exact. Larger ones, and negatives below INT64_MIN,
                    // fall through to a double.
                    unsigned long long n = strtoull(t.c_str(), nullptr, 10);
                    if (!errno) {
                        *out = qmv_uint64_new(n);
                        return true;
                    }
                }
            }
            *out = qmv_double_new(strtod(t.c_str(), nullptr));
            return true;
        }
        return fail("unexpected character");
    }
};
} // namespace

// Returns an owned value. JSON null also comes back as a null pointer, so callers must use errkind
// to recognise failure: 0 is success, 1 input that ended early, 2 a syntax error and 3 extra text
// after the value.
qmv_t *qmv_from_json(qm_vm *vm, const char *s, size_t len, std::string *err, int *errkind) {
    jparser jp{vm, s, s + len, {}, 0, 0};
    qmv_t *v = nullptr;
    if (!jp.value(&v)) {
        qmv_put(v);
        if (err) *err = jp.err;
        if (errkind) *errkind = jp.kind;
        return nullptr;
    }
    jp.ws();
    if (jp.p < jp.e) {
        qmv_put(v);
        if (err) *err = "trailing garbage";
        if (errkind) *errkind = 3;
        return nullptr;
    }
    if (errkind) *errkind = 0;
    return v;
}

// ---------------------------------------------------------------- cycle collector
// Trial deletion: references held by collectable values are subtracted from
// each value's count; what keeps a positive count is referenced from outside
// (the stack, frames, globals, native code) and, with everything reachable
// from it, survives. The rest is cyclic garbage.
template <typename F> static void each_child(qmv_gcnode *n, F f) {
    switch (n->tf & 0x0f) {
    case QMV_ARRAY: {
        qmv_array *a = (qmv_array *)n;
        for (size_t i = 0; i < a->count; i++) f(a->entries[i]);
        f(a->proto);
        break;
    }
    case QMV_OBJECT: {
        qmv_object *o = (qmv_object *)n;
        for (uint32_t i = 0; i < o->tab.nents; i++)
            if (o->tab.ents[i].key) f(o->tab.ents[i].value);
        f(o->proto);
        break;
    }
    case QMV_CLOSURE: {
        qmv_closure *c = (qmv_closure *)n;
        for (size_t i = 0; i < c->nupvals; i++) f(c->upvals[i]);
        f(c->ctx);
        break;
    }
    case QMV_UPVALUE: {
        qmv_upval *u = (qmv_upval *)n;
        if (u->closed) f(u->value);
        break;
    }
    default: break;
    }
}

// Values that are not on the collector's list, such as those created without a vm, have no valid
// gcrefs and must be left out; the null gcprev reveals them.
static bool is_gc_type(qmv_t *v) {
    if (!qm_is_heap(v)) return false;
    switch (v->tf & 0x0f) {
    case QMV_ARRAY: case QMV_OBJECT: case QMV_CLOSURE: case QMV_UPVALUE: case QMV_RESOURCE:
        return ((qmv_gcnode *)v)->gcprev != nullptr;
    default: return false;
    }
}

// Returns the number of values found to be garbage. Two objects that refer to each other with no
// outside user have count 1 each, drop to 0 and are collected. If a variable holds one, it keeps
// 1, gets marked, and the marking reaches the other.
size_t qmv_gc_collect(qm_vm *vm) {
    qmv_gcnode *head = &vm->gchead;
    // Works on a copy of each count, so the real counts stay valid for the releases at the end.
    // Old marks are cleared in the same pass, before any subtraction.
    for (qmv_gcnode *n = head->gcnext; n != head; n = n->gcnext) {
        n->gcrefs = n->refcount;
        n->tf &= ~QMV_F_MARK;
    }
    for (qmv_gcnode *n = head->gcnext; n != head; n = n->gcnext)
        each_child(n, [](qmv_t *c) {
            if (is_gc_type(c)) ((qmv_gcnode *)c)->gcrefs--;
        });
    std::vector<qmv_gcnode *> work;
    for (qmv_gcnode *n = head->gcnext; n != head; n = n->gcnext)
        if (n->gcrefs > 0) {
            n->tf |= QMV_F_MARK;
            work.push_back(n);
        }
    // An explicit work list instead of recursion, so long chains of values do not use up the C
    // stack. Marking before pushing means each node is queued at most once.
    while (!work.empty()) {
        qmv_gcnode *n = work.back();
        work.pop_back();
        each_child(n, [&](qmv_t *c) {
            if (is_gc_type(c) && !(c->tf & QMV_F_MARK)) {
                c->tf |= QMV_F_MARK;
                work.push_back((qmv_gcnode *)c);
            }
        });
    }
    std::vector<qmv_gcnode *> garbage;
    for (qmv_gcnode *n = head->gcnext; n != head; n = n->gcnext)
        if (!(n->tf & QMV_F_MARK)) garbage.push_back(n);
    // The extra reference keeps each garbage node allocated while its neighbours let go of it in
    // the next loop; otherwise that loop could meet pointers already freed.
    for (qmv_gcnode *n : garbage) n->refcount++;
    // Empty every garbage container, then drop the extra references.
    for (qmv_gcnode *n : garbage) {
        switch (n->tf & 0x0f) {
        case QMV_ARRAY: {
            qmv_array *a = (qmv_array *)n;
            size_t cnt = a->count;
            qmv_t **ents = a->entries;
            qmv_t *proto = a->proto;
            // The fields are detached before anything is released, so a release that leads back to
            // this node finds an empty array. The other cases follow the same order.
            a->count = a->cap = 0;
            a->entries = nullptr;
            a->proto = nullptr;
            for (size_t i = 0; i < cnt; i++) qmv_put(ents[i]);
            free(ents);
            qmv_put(proto);
            break;
        }
        case QMV_OBJECT: {
            qmv_object *o = (qmv_object *)n;
            qm_table t = o->tab;
            qmv_t *proto = o->proto;
            o->tab = qm_table();
            o->proto = nullptr;
            table_free(&t);
            qmv_put(proto);
            break;
        }
        case QMV_CLOSURE: {
            qmv_closure *c = (qmv_closure *)n;
            for (size_t i = 0; i < c->nupvals; i++) {
                qmv_t *u = c->upvals[i];
                // nupvals stays unchanged, so free_one later walks the same slots and finds them
                // null.
                c->upvals[i] = nullptr;
                qmv_put(u);
            }
            qmv_t *ctx = c->ctx;
            c->ctx = nullptr;
            qmv_put(ctx);
            break;
        }
        case QMV_UPVALUE: {
            qmv_upval *u = (qmv_upval *)n;
            if (u->closed) {
                qmv_t *v = u->value;
                u->value = nullptr;
                qmv_put(v);
            }
            break;
        }
        default: break;
        }
    }
    // With the links gone, the extra reference is the last one, so this frees the nodes, takes
    // them off the list and runs the release callbacks of resources.
    for (qmv_gcnode *n : garbage) qmv_put(n);
    return garbage.size();
}

void qmv_gc(qm_vm *vm) { qmv_gc_collect(vm); }
