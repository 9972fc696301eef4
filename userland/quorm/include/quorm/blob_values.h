// Conversion between script values and blobmsg messages, shared by the
// qobi module and the programs that publish script objects on the bus
// themselves.
#pragma once

#include "quorm/quorm.h"
#include <vadudevud/blobmsg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qm_blob {

// Values nested deeper than this (a structure that contains itself, say)
// are sent as null, and deeper message levels are read as null.
inline constexpr int kMaxDepth = 128;
// Both count the containers being converted at the moment and return to zero when the outermost
// call ends. Being inline variables, they are one pair for the whole program, so conversions must
// not run on several threads at once.
inline int put_depth, read_depth;

inline void put_value(qm_vm *vm, blob_buf *b, const char *name, qmv_t *v);

inline void put_members(qm_vm *vm, blob_buf *b, qmv_t *obj) {
    uint32_t n;
    qm_objentry *e = qmv_object_entries(obj, &n);
    for (uint32_t i = 0; i < n; i++) {
        if (!e[i].key) continue;
        // A key of up to two bytes has its text inside the value word, so the pointer from
        // qmv_string_get may point into k itself. The std::string copy adds the terminator that a
        // C string name needs.
        qmv_t *k = e[i].key;
        std::string key(qmv_string_get(&k), qmv_string_length(k));
        put_value(vm, b, key.c_str(), e[i].value);
    }
}

inline void put_value(qm_vm *vm, blob_buf *b, const char *name, qmv_t *v) {
    qmv_type_t t = qmv_type(v);
    // Containers at depths 0 to 127 are written and one at depth 128 becomes null, which ends the
    // recursion for an object that contains itself.
    if ((t == QMV_ARRAY || t == QMV_OBJECT) && put_depth >= kMaxDepth) t = QMV_NULL;
    // Scalars raise the counter too, so that the single decrement at the end fits each case. A
    // case that returned instead of breaking would leave the depth raised for later messages.
    put_depth++;
    switch (t) {
    case QMV_NULL: blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0); break;
    case QMV_BOOLEAN: blobmsg_add_bool(b, name, qmv_boolean_get(v)); break;
    case QMV_INTEGER: {
        if (qmv_is_unsigned(v)) {
            blobmsg_add_u64(b, name, qmv_uint64_get(v));
            break;
        }
        int64_t n = qmv_int64_get(v);
        // 2147483647 still goes out as 32 bits, 2147483648 as 64. A negative number such as -1
        // travels as 0xffffffff, and attr_value casts it back to a signed type.
        if (n >= INT32_MIN && n <= INT32_MAX) blobmsg_add_u32(b, name, (uint32_t)(int32_t)n);
        else blobmsg_add_u64(b, name, (uint64_t)n);
        break;
    }
    case QMV_DOUBLE: blobmsg_add_double(b, name, qmv_double_get(v)); break;
    case QMV_STRING: {
        std::string s(qmv_string_get(&v), qmv_string_length(v));
        // The length includes the terminator, so "hello" is sent as six bytes.
        blobmsg_add_field(b, BLOBMSG_TYPE_STRING, name, s.c_str(), (unsigned)s.size() + 1);
        break;
    }
    case QMV_ARRAY: {
        void *c = blobmsg_open_array(b, name);
        for (size_t i = 0; i < qmv_array_length(v); i++) put_value(vm, b, nullptr, qmv_array_get(v, i));
        blobmsg_close_array(b, c);
        break;
    }
    case QMV_OBJECT: {
        void *c = blobmsg_open_table(b, name);
        put_members(vm, b, v);
        blobmsg_close_table(b, c);
        break;
    }
    default: {
        char *s = qmv_to_string(vm, v);
        blobmsg_add_string(b, name, s);
        free(s);
        break;
    }
    }
    put_depth--;
}

inline qmv_t *attr_value(qm_vm *vm, blob_attr *a);

// The members of a table or array attribute list.
inline qmv_t *members_value(qm_vm *vm, blob_attr *first, size_t len, bool array) {
    qmv_t *res = array ? qmv_array_new(vm) : qmv_object_new(vm);
    blob_attr *pos = first;
    size_t rem = len;
    // The order of the tests matters: there must be room for a header before its length is read.
    // The length must then cover at least that header, or the loop would not advance, and must fit
    // in rem, or the unsigned subtraction would wrap.
    for (; rem >= sizeof(blob_attr) && blob_pad_len(pos) >= sizeof(blob_attr) && blob_pad_len(pos) <= rem;
         rem -= blob_pad_len(pos), pos = blob_next(pos)) {
        // A malformed attribute is skipped, not fatal, so an array can come out shorter than it
        // was sent. Table members must have a name, array elements need none.
        if (!blobmsg_check_attr(pos, !array)) continue;
        qmv_t *v = attr_value(vm, pos);
        if (array) qmv_array_push(res, v);
        else qmv_object_add(res, blobmsg_name(pos), v);
    }
    return res;
}

inline qmv_t *nested_value(qm_vm *vm, blob_attr *a, bool array) {
    if (read_depth >= kMaxDepth) return nullptr;
    read_depth++;
    qmv_t *v = members_value(vm, (blob_attr *)blobmsg_data(a), blobmsg_data_len(a), array);
    read_depth--;
    return v;
}

inline qmv_t *attr_value(qm_vm *vm, blob_attr *a) {
    size_t len = blobmsg_data_len(a);
    switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_TABLE: return nested_value(vm, a, false);
    case BLOBMSG_TYPE_ARRAY: return nested_value(vm, a, true);
    case BLOBMSG_TYPE_STRING: {
        const char *s = (const char *)blobmsg_data(a);
        // The search for the terminator stops at the payload's end, so a string sent without one
        // is not read past its attribute.
        return qmv_string_new_length(s, len ? strnlen(s, len) : 0);
    }
    case BLOBMSG_TYPE_INT64: return qmv_int64_new((int64_t)blobmsg_get_u64(a));
    // The cast to a signed 32-bit type comes before widening: 0xffffffff becomes -1, not
    // 4294967295.
    case BLOBMSG_TYPE_INT32: return qmv_int64_new((int32_t)blobmsg_get_u32(a));
    case BLOBMSG_TYPE_INT16: return qmv_int64_new((int16_t)blobmsg_get_u16(a));
    case BLOBMSG_TYPE_INT8: return qmv_boolean_new(blobmsg_get_u8(a) != 0);
    case BLOBMSG_TYPE_DOUBLE: return qmv_double_new(blobmsg_get_double(a));
    default: return nullptr;
    }
}

// A whole message (a list of named attributes) as an object.
inline qmv_t *msg_value(qm_vm *vm, blob_attr *msg) {
    if (!msg) return qmv_object_new(vm);
    return members_value(vm, (blob_attr *)blob_data(msg), blob_len(msg), false);
}

// The blobmsg type that an argument's example value stands for; false for
// values that have none.
inline bool hint_type(qmv_t *v, int *type) {
    switch (qmv_type(v)) {
    // The condition groups as (unsigned or above INT32_MAX), so 5 hints at INT32, while 3000000000
    // and an unsigned 5 hint at INT64.
    case QMV_INTEGER: *type = qmv_is_unsigned(v) || qmv_int64_get(v) > INT32_MAX ? BLOBMSG_TYPE_INT64 : BLOBMSG_TYPE_INT32; return true;
    case QMV_BOOLEAN: *type = BLOBMSG_TYPE_BOOL; return true;
    case QMV_STRING: *type = BLOBMSG_TYPE_STRING; return true;
    case QMV_DOUBLE: *type = BLOBMSG_TYPE_DOUBLE; return true;
    case QMV_ARRAY: *type = BLOBMSG_TYPE_ARRAY; return true;
    case QMV_OBJECT: *type = BLOBMSG_TYPE_TABLE; return true;
    default: return false;
    }
}

} // namespace qm_blob
