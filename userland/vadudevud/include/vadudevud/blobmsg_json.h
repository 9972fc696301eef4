// Conversion between JSON text and blobmsg tables. Reading goes through
// json-c; writing is our own compact or tab-indented formatter.
#pragma once

#include <vadudevud/blobmsg.h>

struct json_object;

// Per-attribute hook of the formatter: returns text to print in place of the
// attribute's value, or null to format it normally. The text belongs to the
// hook and must stay valid until the hook is called again or formatting ends.
typedef const char *(*blobmsg_json_format_t)(void *priv, blob_attr *attr);

bool blobmsg_add_json_element(blob_buf *b, const char *name, json_object *obj);
bool blobmsg_add_object(blob_buf *b, json_object *obj);
bool blobmsg_add_json_from_string(blob_buf *b, const char *str);
bool blobmsg_add_json_from_file(blob_buf *b, const char *file);

// With list false the attribute is printed as a member (name, then value);
// with list true its members are printed as an object, or as an array when
// the attribute is an array. indent < 0: compact; >= 0: indented from that
// level. The result is malloc'd (caller frees); null when memory runs out.
char *blobmsg_format_json_with_cb(blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv,
                                  int indent);
char *blobmsg_format_json_value_with_cb(blob_attr *attr, blobmsg_json_format_t cb, void *priv, int indent);

static inline char *blobmsg_format_json(blob_attr *attr, bool list)
{
    return blobmsg_format_json_with_cb(attr, list, nullptr, nullptr, -1);
}

static inline char *blobmsg_format_json_indent(blob_attr *attr, bool list, int indent)
{
    return blobmsg_format_json_with_cb(attr, list, nullptr, nullptr, indent);
}

static inline char *blobmsg_format_json_value(blob_attr *attr)
{
    return blobmsg_format_json_value_with_cb(attr, nullptr, nullptr, -1);
}

static inline char *blobmsg_format_json_value_indent(blob_attr *attr, int indent)
{
    return blobmsg_format_json_value_with_cb(attr, nullptr, nullptr, indent);
}
