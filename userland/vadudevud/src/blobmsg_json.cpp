// JSON text to blobmsg through json-c, and blobmsg to JSON text through our
// own formatter (compact or tab-indented, with a per-attribute hook).
#include <vadudevud/blobmsg_json.h>

#include <json-c/json.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- reading ---------------------------------------------------------------

bool blobmsg_add_object(blob_buf *b, json_object *obj)
{
    // Arrays, scalars and a JSON null at this level are refused before anything is written to b.
    if (!obj || json_object_get_type(obj) != json_type_object)
        return false;
    json_object_object_foreach(obj, key, val) {
        // The walk stops at the first member that cannot be added. Members written before it stay
        // in b, so a caller that gets false holds a partial result.
        if (!blobmsg_add_json_element(b, key, val))
            return false;
    }
    return true;
}

static bool add_array(blob_buf *b, json_object *arr)
{
    bool ok = true;
    size_t n = json_object_array_length(arr);
    for (size_t i = 0; i < n; i++) {
        // Array members carry no name. json-c hands out a JSON null inside an array as a null
        // pointer, which blobmsg_add_json_element stores as a value instead of failing.
        if (!blobmsg_add_json_element(b, nullptr, json_object_array_get_idx(arr, i))) {
            ok = false;
            break;
        }
    }
    return ok;
}

// Nested values recurse: a table goes back through blobmsg_add_object and an array through
// add_array, and both call this function for their members. Depth is therefore bounded by the
// parsed input, not by a counter here.
bool blobmsg_add_json_element(blob_buf *b, const char *name, json_object *obj)
{
    // json-c represents JSON null as a null pointer, so this is a legal value and not a failed
    // lookup.
    if (!obj)
        return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0) == 0;

    switch (json_object_get_type(obj)) {
    case json_type_null:
        return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0) == 0;
    case json_type_boolean:
        // Booleans travel as one byte. format_element prints that 8-bit type as true or false, so
        // a boolean survives the way there and back.
        return blobmsg_add_u8(b, name, json_object_get_boolean(obj) ? 1 : 0) == 0;
    case json_type_double:
        return blobmsg_add_double(b, name, json_object_get_double(obj)) == 0;
    case json_type_int: {
        int64_t v = json_object_get_int64(obj);
        // The range picks the width: 2147483647 is stored in 32 bits, 2147483648 in 64. The cast
        // through int32_t keeps the sign pattern, so -1 is stored as 0xffffffff and format_element
        // reads it back as -1.
        if (v >= INT32_MIN && v <= INT32_MAX)
            return blobmsg_add_u32(b, name, uint32_t(int32_t(v))) == 0;
        return blobmsg_add_u64(b, name, uint64_t(v)) == 0;
    }
    case json_type_string: {
        // The parser knows the length; a string with a NUL inside ("\u0000")
        // ends at the NUL, as a C string does.
        const char *str = json_object_get_string(obj);
        size_t len = size_t(json_object_get_string_len(obj));
        if (memchr(str, 0, len))
            len = strlen(str);
        // The stored length counts the terminator, so "ab" takes three bytes. Readers here use the
        // payload directly as a C string and depend on that NUL.
        return blobmsg_add_field(b, BLOBMSG_TYPE_STRING, name, str, unsigned(len + 1)) == 0;
    }
    case json_type_object: {
        void *c = blobmsg_open_table(b, name);
        if (!c)
            return false;
        bool ok = blobmsg_add_object(b, obj);
        // The table is closed even when a member failed, which keeps the nesting in b balanced
        // while the false result travels up.
        blobmsg_close_table(b, c);
        return ok;
    }
    case json_type_array: {
        void *c = blobmsg_open_array(b, name);
        if (!c)
            return false;
        bool ok = add_array(b, obj);
        blobmsg_close_array(b, c);
        return ok;
    }
    }
    return false;
}

// Takes over the caller's reference to obj and releases it on success and failure alike. A null
// obj, as left by a failed parse, gives false, and json_object_put accepts null.
static bool add_top_object(blob_buf *b, json_object *obj)
{
    bool ok = false;
    if (obj && json_object_get_type(obj) == json_type_object)
        ok = blobmsg_add_object(b, obj);
    json_object_put(obj);
    return ok;
}

bool blobmsg_add_json_from_string(blob_buf *b, const char *str)
{
    if (!str)
        return false;
    // A syntax error yields null, and so does the plain text "null"; both end as false in
    // add_top_object.
    return add_top_object(b, json_tokener_parse(str));
}

bool blobmsg_add_json_from_file(blob_buf *b, const char *file)
{
    if (!file)
        return false;
    return add_top_object(b, json_object_from_file(file));
}

// ---- writing ---------------------------------------------------------------

namespace {

// Growing output text with its formatting options. Once buf is allocated, len excludes the
// terminating NUL and len < size holds, so the text is a valid C string between calls.
struct strbuf {
    char *buf = nullptr;
    size_t len = 0;
    size_t size = 0;
    bool failed = false;
    blobmsg_json_format_t cb = nullptr;
    void *priv = nullptr;
    bool indent = false;
    int indent_level = 0;
};

void put(strbuf *s, const char *text, size_t len)
{
    // A failed allocation is sticky: later calls do nothing, so the formatters need no checks of
    // their own and finish reports the failure once.
    if (s->failed)
        return;
    // Grow whenever the text would reach the end, so a NUL always fits.
    if (s->len + len >= s->size) {
        // With size 10 and len 8, two more bytes would leave no place for the NUL, so the buffer
        // grows to 10 + 16 + 2 = 28.
        size_t nsize = s->size + 16 + len;
        char *n = static_cast<char *>(realloc(s->buf, nsize));
        if (!n) {
            // realloc leaves the old block valid when it fails; s->buf still owns it and finish
            // frees it.
            s->failed = true;
            return;
        }
        s->buf = n;
        s->size = nsize;
    }
    memcpy(s->buf + s->len, text, len);
    s->len += len;
    s->buf[s->len] = 0;
}

void puts_(strbuf *s, const char *text) { put(s, text, strlen(text)); }

// Starts a new line at the current depth. In compact mode it writes nothing, so callers can use it
// unconditionally.
void separator(strbuf *s)
{
    if (!s->indent)
        return;
    put(s, "\n", 1);
    for (int i = 0; i < s->indent_level; i++)
        put(s, "\t", 1);
}

// Copies unescaped stretches in one piece: run marks the first byte not yet written. For a"b it
// writes a, then the escaped quote, and the final b after the loop.
void put_string(strbuf *s, const char *str)
{
    static const char hex[] = "0123456789abcdef";
    put(s, "\"", 1);
    const char *run = str;
    for (const char *p = str; *p; p++) {
        // Unsigned matters for the comparison with 0x20: a signed UTF-8 byte would be negative and
        // be escaped as a control character. As it is, bytes from 0x80 up pass unchanged.
        unsigned char c = static_cast<unsigned char>(*p);
        char esc[7];
        size_t elen = 0;
        switch (c) {
        case '"': memcpy(esc, "\\\"", 2); elen = 2; break;
        case '\\': memcpy(esc, "\\\\", 2); elen = 2; break;
        case '\b': memcpy(esc, "\\b", 2); elen = 2; break;
        case '\t': memcpy(esc, "\\t", 2); elen = 2; break;
        case '\n': memcpy(esc, "\\n", 2); elen = 2; break;
        case '\r': memcpy(esc, "\\r", 2); elen = 2; break;
        default:
            if (c < 0x20) {
                memcpy(esc, "\\u00", 4);
                esc[4] = hex[c >> 4];
                esc[5] = hex[c & 15];
                elen = 6;
            }
            break;
        }
        if (!elen)
            continue;
        put(s, run, size_t(p - run));
        put(s, esc, elen);
        run = p + 1;
    }
    puts_(s, run);
    put(s, "\"", 1);
}

enum name_mode {
    NAME_NONE,      // array members and bare values
    NAME_IF_SET,    // a single attribute printed as a member
    NAME_ALWAYS,    // table members: an empty key is still a key
};

void format_element(strbuf *s, blob_attr *attr, name_mode names);

void format_list(strbuf *s, blob_attr *attr, size_t len, bool array)
{
    put(s, array ? "[" : "{", 1);
    // The level is raised before the first separator and lowered before the last, so members sit
    // one tab deeper than the brackets. An empty list still gets both separators when indenting.
    s->indent_level++;
    separator(s);
    bool first = true;
    blob_attr *pos;
    size_t rem = len;
    __blob_for_each_attr(pos, attr, rem) {
        // A malformed member is left out with its separator, so the text
        // stays valid JSON.
        if (!blobmsg_check_attr(pos, false))
            continue;
        if (!first) {
            // The comma goes in front of a member once another was printed, so skipping the last
            // one leaves no trailing comma.
            put(s, ",", 1);
            separator(s);
        }
        format_element(s, pos, array ? NAME_NONE : NAME_ALWAYS);
        first = false;
    }
    s->indent_level--;
    separator(s);
    put(s, array ? "]" : "}", 1);
}

void format_element(strbuf *s, blob_attr *attr, name_mode names)
{
    // format_list has checked its members already, but the two public entry points pass their
    // attribute straight in, so the check is needed here too.
    if (!blobmsg_check_attr(attr, false))
        return;

    if (names == NAME_ALWAYS || (names == NAME_IF_SET && blobmsg_name(attr)[0])) {
        put_string(s, blobmsg_name(attr));
        put(s, ": ", 2);
    }

    if (s->cb) {
        // The hook also sees nested attributes, since format_list comes back here for its members.
        // Its text is inserted as it stands, without quoting or escaping, so it must be valid JSON
        // by itself. Null selects the normal formatting; the name has already been written either
        // way.
        const char *text = s->cb(s->priv, attr);
        if (text) {
            puts_(s, text);
            return;
        }
    }

    void *data = blobmsg_data(attr);
    size_t len = blobmsg_data_len(attr);
    // Room for the longest "%lf" text: a sign, 309 digits, the point, six
    // decimals and the NUL.
    char buf[320];
    const char *out = buf;
    buf[0] = 0;

    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_UNSPEC:
        out = "null";
        break;
    case BLOBMSG_TYPE_STRING:
        put_string(s, static_cast<const char *>(data));
        return;
    case BLOBMSG_TYPE_INT64:
        // Integers are stored big-endian and printed as signed, so a 64-bit value with its top bit
        // set comes out negative.
        snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(int64_t(blob_load_be64(data))));
        break;
    case BLOBMSG_TYPE_INT32:
        snprintf(buf, sizeof(buf), "%d", int32_t(blob_load_be32(data)));
        break;
    case BLOBMSG_TYPE_INT16:
        snprintf(buf, sizeof(buf), "%d", int(int16_t(blob_load_be16(data))));
        break;
    case BLOBMSG_TYPE_INT8:
        out = *static_cast<uint8_t *>(data) ? "true" : "false";
        break;
    case BLOBMSG_TYPE_DOUBLE: {
        // The double is fetched as an integer to undo the byte order, then copied with memcpy,
        // since reading it through a cast pointer would break the aliasing rules.
        uint64_t bits = blob_load_be64(data);
        double d;
        memcpy(&d, &bits, sizeof(d));
        // Six decimals are printed: 0.5 becomes 0.500000, and smaller fractions are rounded away.
        snprintf(buf, sizeof(buf), "%lf", d);
        break;
    }
    case BLOBMSG_TYPE_TABLE:
    case BLOBMSG_TYPE_ARRAY:
        format_list(s, static_cast<blob_attr *>(data), len, blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY);
        return;
    default:
        return;
    }
    puts_(s, out);
}

// Hands the buffer over to the caller, who releases it with free. After a failure the partial text
// is dropped and null is returned.
char *finish(strbuf *s)
{
    if (s->failed) {
        free(s->buf);
        return nullptr;
    }
    // Nothing was written and no buffer exists. An empty string is returned so that null keeps
    // meaning failure.
    if (!s->buf)
        return static_cast<char *>(calloc(1, 1));
    return s->buf;
}

void setup(strbuf *s, blob_attr *attr, blobmsg_json_format_t cb, void *priv, int indent)
{
    s->cb = cb;
    s->priv = priv;
    // A negative indent selects compact output; zero or more turns indenting on and is the
    // starting depth.
    s->indent = indent >= 0;
    s->indent_level = indent >= 0 ? indent : 0;
    // The payload length serves as a first guess for the text size, and put grows it from there.
    // Zero skips the allocation, because malloc(0) may return null and would look like a failure.
    size_t start = blob_len(attr);
    if (start) {
        s->buf = static_cast<char *>(malloc(start));
        if (!s->buf)
            s->failed = true;
        else {
            s->size = start;
            s->buf[0] = 0;
        }
    }
}

} // namespace

char *blobmsg_format_json_with_cb(blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv, int indent)
{
    if (!attr)
        return nullptr;
    strbuf s;
    setup(&s, attr, cb, priv, indent);
    if (s.failed)
        return nullptr;
    // With list set, the payload of attr is printed as one bracketed list and attr's own name is
    // left out. Otherwise attr is printed as a single element, preceded by its name if it has one.
    if (list)
        format_list(&s, static_cast<blob_attr *>(blobmsg_data(attr)), blobmsg_data_len(attr),
                    blob_id(attr) == BLOBMSG_TYPE_ARRAY);
    else
        format_element(&s, attr, NAME_IF_SET);
    return finish(&s);
}

char *blobmsg_format_json_value_with_cb(blob_attr *attr, blobmsg_json_format_t cb, void *priv, int indent)
{
    if (!attr)
        return nullptr;
    strbuf s;
    setup(&s, attr, cb, priv, indent);
    if (s.failed)
        return nullptr;
    // NAME_NONE drops the name even when it is set, so the result is a bare value.
    format_element(&s, attr, NAME_NONE);
    return finish(&s);
}
