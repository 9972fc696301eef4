// Section to blobmsg conversion and table comparison.
#include <vek/vek_blob.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns the options of a section into blobmsg attributes selected by a parameter list, and
// compares two such messages slot by slot. For output, each option is matched by name against the
// parameters, its text is converted to the wanted type, and nested parameter lists are then
// applied to the same section and buffer. Text that does not convert is left out quietly, while a
// buffer that cannot grow sets a shared failed flag that travels up through the recursion and
// becomes -1. For comparison, both messages are parsed with the same policy into tables whose
// slots follow the parameter order.
bool parse_int(const char *text, long long min, long long max, long long *out)
{
    if (!*text)
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" gives 16 and "010" gives 8. errno is cleared
    // first because strtoll sets it on overflow but never resets it.
    long long v = strtoll(text, &end, 0);
    if (errno || !end || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Adds one value under name converted to type; false when the text does not
// convert (nothing is added) or the buffer cannot grow (*failed set).
bool put_value(blob_buf *buf, int type, const char *name, const char *value, bool *failed)
{
    int rc;
    long long v;
    switch (type) {
    case BLOBMSG_TYPE_STRING:
        rc = blobmsg_add_string(buf, name, value);
        break;
    case BLOBMSG_TYPE_INT64:
        if (!parse_int(value, LLONG_MIN, LLONG_MAX, &v))
            return false;
        rc = blobmsg_add_u64(buf, name, (uint64_t)v);
        break;
    case BLOBMSG_TYPE_INT32:
        // The range is the signed one: "-1" is stored as 0xffffffff, while "4294967295" is
        // refused.
        if (!parse_int(value, INT32_MIN, INT32_MAX, &v))
            return false;
        rc = blobmsg_add_u32(buf, name, (uint32_t)v);
        break;
    case BLOBMSG_TYPE_BOOL:
        // The match is exact and case-sensitive, so "yes" or "True" adds nothing.
        if (!strcmp(value, "true") || !strcmp(value, "1"))
            rc = blobmsg_add_u8(buf, name, 1);
        else if (!strcmp(value, "false") || !strcmp(value, "0"))
            rc = blobmsg_add_u8(buf, name, 0);
        else
            return false;
        break;
    default:
        return false;
    }
    if (rc < 0) {
        *failed = true;
        return false;
    }
    return true;
}

// Adds one array for the option and counts it as one entry, whatever the number of elements. An
// option without words still gives an empty array, and elements that do not convert are left out.
int put_array(blob_buf *buf, vek_option *o, const blobmsg_policy &param, int elem_type,
              bool *failed)
{
    void *c = blobmsg_open_array(buf, param.name);
    if (!c) {
        *failed = true;
        return 0;
    }
    if (o->kind == VEK_TYPE_LIST) {
        for (const std::string &item : o->items)
            put_value(buf, elem_type, nullptr, item.c_str(), failed);
    } else {
        // A plain string is split at spaces and tabs, and runs of them count as one separator: "a
        // b" gives the elements "a" and "b".
        const std::string &v = o->value;
        size_t i = 0;
        while (i < v.size()) {
            while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
                i++;
            size_t j = i;
            while (j < v.size() && v[j] != ' ' && v[j] != '\t')
                j++;
            // False only when blanks end the text: after "a " the first loop runs to the end and
            // no word is left.
            if (j > i) {
                std::string word(v, i, j - i);
                put_value(buf, elem_type, nullptr, word.c_str(), failed);
            }
            i = j;
        }
    }
    blobmsg_close_array(buf, c);
    return 1;
}

int to_blob(blob_buf *buf, vek_section *s, const vek_blob_param_list *p, bool *failed)
{
    int count = 0;
    for (vek_option *o : vek_each<vek_option>(s->options)) {
        // One bit per type. Two parameters with the same name but different types both produce an
        // entry; a second one of the same type is skipped.
        unsigned used = 0;   // types already emitted for this option
        for (int i = 0; i < p->n_params; i++) {
            const blobmsg_policy &param = p->params[i];
            if (!param.name || o->name != param.name)
                continue;
            int type = param.type;
            // The range check also keeps the shift count valid, so it must stand before the use of
            // the bit mask.
            if (type < 0 || type >= __BLOBMSG_TYPE_LAST || (used & (1u << type)))
                continue;
            used |= 1u << type;
            if (type == BLOBMSG_TYPE_ARRAY) {
                // info runs parallel to params and gives the element type for the same index;
                // without it the elements are strings.
                int elem = p->info ? p->info[i].type : BLOBMSG_TYPE_STRING;
                count += put_array(buf, o, param, elem, failed);
                continue;
            }
            // A list option can only fill an array parameter; scalar parameters skip it.
            if (o->kind != VEK_TYPE_STRING)
                continue;
            if (put_value(buf, type, param.name, o->value.c_str(), failed))
                count++;
        }
    }
    for (int i = 0; i < p->n_next; i++)
        if (p->next && p->next[i])
            count += to_blob(buf, s, p->next[i], failed);
    return count;
}

bool slot_differs(blob_attr *a, blob_attr *b)
{
    // True when exactly one of the two is missing.
    if (!a != !b)
        return true;
    if (!a)
        return false;
    // Lengths are compared first so that memcmp never reads past the shorter attribute. The raw
    // length includes the header, so type and name take part in the comparison as well as the
    // value.
    if (blob_raw_len(a) != blob_raw_len(b))
        return true;
    return memcmp(a, b, blob_raw_len(a)) != 0;
}

} // namespace

// Returns the number of entries added, 0 for a null argument, or -1 when the buffer could not
// grow. After -1 the buffer may still hold the entries added before the failure.
int vek_to_blob(blob_buf *buf, vek_section *s, const vek_blob_param_list *params)
{
    if (!buf || !s || !params)
        return 0;
    bool failed = false;
    int n = to_blob(buf, s, params, &failed);
    return failed ? -1 : n;
}

// Without diff_bits the first difference ends the search. With it, all slots are checked and one
// bit is set for each that differs.
bool vek_blob_diff(blob_attr **tb1, blob_attr **tb2, const vek_blob_param_list *params,
                   unsigned long *diff_bits)
{
    constexpr int bits = (int)(sizeof(unsigned long) * CHAR_BIT);
    bool any = false;
    for (int i = 0; i < params->n_params; i++) {
        if (!slot_differs(tb1[i], tb2[i]))
            continue;
        if (!diff_bits)
            return true;
        // With a 64-bit long, parameter 70 is bit 6 of word 1. Bits are only set, never cleared,
        // so the caller provides zeroed words, enough for n_params bits.
        diff_bits[i / bits] |= 1ul << (i % bits);
        any = true;
    }
    return any;
}

bool vek_blob_check_equal(blob_attr *a, blob_attr *b, const vek_blob_param_list *params)
{
    if (!a && !b)
        return true;
    if (!a || !b)
        return false;
    int n = params->n_params;
    // At least one slot is allocated, so data() points to real storage even for a list without
    // parameters.
    std::vector<blob_attr *> tb1((size_t)(n > 0 ? n : 1)), tb2((size_t)(n > 0 ? n : 1));
    blobmsg_parse(params->params, n, tb1.data(), blobmsg_data(a), (unsigned)blobmsg_len(a));
    blobmsg_parse(params->params, n, tb2.data(), blobmsg_data(b), (unsigned)blobmsg_len(b));
    if (vek_blob_diff(tb1.data(), tb2.data(), params, nullptr))
        return false;
    // The nested lists parse the same two messages again with their own policies. Attributes that
    // no list names have no influence on the result.
    for (int i = 0; i < params->n_next; i++)
        if (params->next && params->next[i] &&
            !vek_blob_check_equal(a, b, params->next[i]))
            return false;
    return true;
}
