// Named, typed attributes on top of blob: every extended attribute starts
// with a name header (16-bit length, name, NUL, zero pad to 4 bytes) and uses
// its id as the value type. Nested values are tables (named members) or
// arrays (unnamed members).
#pragma once

#include <vadudevud/blob.h>

#include <cstdarg>

enum blobmsg_type {
    BLOBMSG_TYPE_UNSPEC,
    BLOBMSG_TYPE_ARRAY,
    BLOBMSG_TYPE_TABLE,
    BLOBMSG_TYPE_STRING,
    BLOBMSG_TYPE_INT64,
    BLOBMSG_TYPE_INT32,
    BLOBMSG_TYPE_INT16,
    BLOBMSG_TYPE_INT8,
    BLOBMSG_TYPE_DOUBLE,
    __BLOBMSG_TYPE_LAST,
    BLOBMSG_TYPE_LAST = __BLOBMSG_TYPE_LAST - 1,
    BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
    // Policy-only: accepts any of the integer types.
    BLOBMSG_CAST_INT64 = __BLOBMSG_TYPE_LAST,
};

struct blobmsg_hdr {
    uint16_t namelen;
    uint8_t name[];
} __attribute__((packed));

struct blobmsg_policy {
    const char *name;
    enum blobmsg_type type;
};

static inline int blobmsg_hdrlen(unsigned int namelen)
{
    return int((sizeof(blobmsg_hdr) + namelen + 1 + BLOB_ATTR_ALIGN - 1) & ~unsigned(BLOB_ATTR_ALIGN - 1));
}

static inline void blobmsg_clear_name(blob_attr *attr)
{
    blobmsg_hdr *hdr = static_cast<blobmsg_hdr *>(blob_data(attr));
    hdr->name[0] = 0;
}

static inline unsigned int blobmsg_namelen(const blobmsg_hdr *hdr)
{
    return blob_load_be16(&hdr->namelen);
}

static inline const char *blobmsg_name(const blob_attr *attr)
{
    if (!blob_is_extended(attr))
        return "";
    const blobmsg_hdr *hdr = static_cast<const blobmsg_hdr *>(blob_data(attr));
    return reinterpret_cast<const char *>(hdr->name);
}

static inline int blobmsg_type(const blob_attr *attr)
{
    return int(blob_id(attr));
}

static inline uint16_t blobmsg_name_length(const blob_attr *attr)
{
    if (!blob_is_extended(attr))
        return 0;
    return uint16_t(blobmsg_namelen(static_cast<const blobmsg_hdr *>(blob_data(attr))));
}

static inline void *blobmsg_data(const blob_attr *attr)
{
    char *data = static_cast<char *>(blob_data(attr));
    if (blob_is_extended(attr))
        data += blobmsg_hdrlen(blobmsg_namelen(reinterpret_cast<const blobmsg_hdr *>(data)));
    return data;
}

static inline size_t blobmsg_data_len(const blob_attr *attr)
{
    if (!attr)
        return 0;
    char *start = static_cast<char *>(blob_data(attr));
    char *end = static_cast<char *>(blobmsg_data(attr));
    size_t skip = size_t(end - start);
    size_t len = blob_len(attr);
    return len > skip ? len - skip : 0;
}

static inline size_t blobmsg_len(const blob_attr *attr)
{
    return blobmsg_data_len(attr);
}

bool blobmsg_check_attr(const blob_attr *attr, bool name);
bool blobmsg_check_attr_len(const blob_attr *attr, bool name, size_t len);
int blobmsg_check_array(const blob_attr *attr, int type);
int blobmsg_check_array_len(const blob_attr *attr, int type, size_t len);
bool blobmsg_check_attr_list(const blob_attr *attr, int type);
bool blobmsg_check_attr_list_len(const blob_attr *attr, int type, size_t len);

int blobmsg_parse(const blobmsg_policy *policy, int policy_len, blob_attr **tb, void *data, unsigned int len);
int blobmsg_parse_array(const blobmsg_policy *policy, int policy_len, blob_attr **tb, void *data, unsigned int len);

static inline int blobmsg_parse_attr(const blobmsg_policy *policy, int policy_len, blob_attr **tb, blob_attr *data)
{
    if (!data) {
        for (int i = 0; i < policy_len; i++)
            tb[i] = nullptr;
        return -22;
    }
    return blobmsg_parse(policy, policy_len, tb, blobmsg_data(data), unsigned(blobmsg_len(data)));
}

int blobmsg_add_field(blob_buf *buf, int type, const char *name, const void *data, unsigned int len);

void *blobmsg_open_nested(blob_buf *buf, const char *name, bool array);
static inline void *blobmsg_open_array(blob_buf *buf, const char *name) { return blobmsg_open_nested(buf, name, true); }
static inline void *blobmsg_open_table(blob_buf *buf, const char *name) { return blobmsg_open_nested(buf, name, false); }
static inline void blobmsg_close_array(blob_buf *buf, void *cookie) { blob_nest_end(buf, cookie); }
static inline void blobmsg_close_table(blob_buf *buf, void *cookie) { blob_nest_end(buf, cookie); }

void *blobmsg_alloc_string_buffer(blob_buf *buf, const char *name, unsigned int maxlen);
void *blobmsg_realloc_string_buffer(blob_buf *buf, unsigned int maxlen);
void blobmsg_add_string_buffer(blob_buf *buf);

int blobmsg_vprintf(blob_buf *buf, const char *name, const char *format, va_list arg)
    __attribute__((format(printf, 3, 0)));
int blobmsg_printf(blob_buf *buf, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

static inline int blobmsg_buf_init(blob_buf *buf) { return blob_buf_init(buf, BLOBMSG_TYPE_TABLE); }

static inline int blobmsg_add_double(blob_buf *buf, const char *name, double val)
{
    uint8_t b[8];
    uint64_t v;
    memcpy(&v, &val, 8);
    blob_store_be64(b, v);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, b, 8);
}
static inline int blobmsg_add_u8(blob_buf *buf, const char *name, uint8_t val)
{
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, 1);
}
static inline int blobmsg_add_u16(blob_buf *buf, const char *name, uint16_t val)
{
    uint8_t b[2];
    blob_store_be16(b, val);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, b, 2);
}
static inline int blobmsg_add_u32(blob_buf *buf, const char *name, uint32_t val)
{
    uint8_t b[4];
    blob_store_be32(b, val);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, b, 4);
}
static inline int blobmsg_add_u64(blob_buf *buf, const char *name, uint64_t val)
{
    uint8_t b[8];
    blob_store_be64(b, val);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, b, 8);
}
static inline int blobmsg_add_bool(blob_buf *buf, const char *name, bool val) { return blobmsg_add_u8(buf, name, val ? 1 : 0); }
static inline int blobmsg_add_string(blob_buf *buf, const char *name, const char *string)
{
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string, unsigned(strlen(string) + 1));
}
// Copies an attribute's value under its own name.
static inline int blobmsg_add_blob(blob_buf *buf, const blob_attr *attr)
{
    return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr), blobmsg_data(attr), unsigned(blobmsg_data_len(attr)));
}

static inline uint8_t blobmsg_get_u8(const blob_attr *attr) { return *static_cast<uint8_t *>(blobmsg_data(attr)); }
static inline bool blobmsg_get_bool(const blob_attr *attr) { return blobmsg_get_u8(attr) != 0; }
static inline uint16_t blobmsg_get_u16(const blob_attr *attr) { return blob_load_be16(blobmsg_data(attr)); }
static inline uint32_t blobmsg_get_u32(const blob_attr *attr) { return blob_load_be32(blobmsg_data(attr)); }
static inline uint64_t blobmsg_get_u64(const blob_attr *attr) { return blob_load_be64(blobmsg_data(attr)); }
static inline double blobmsg_get_double(const blob_attr *attr)
{
    uint64_t v = blobmsg_get_u64(attr);
    double d;
    memcpy(&d, &v, 8);
    return d;
}
static inline const char *blobmsg_get_string(const blob_attr *attr)
{
    return attr ? static_cast<const char *>(blobmsg_data(attr)) : nullptr;
}
#define blobmsg_get_int8(a) int8_t(blobmsg_get_u8(a))
#define blobmsg_get_int16(a) int16_t(blobmsg_get_u16(a))
#define blobmsg_get_int32(a) int32_t(blobmsg_get_u32(a))
#define blobmsg_get_int64(a) int64_t(blobmsg_get_u64(a))

// Reads any integer type (int8 .. int64) as a 64-bit value, sign-extended.
static inline int64_t blobmsg_cast_s64(const blob_attr *attr)
{
    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_INT64: return int64_t(blobmsg_get_u64(attr));
    case BLOBMSG_TYPE_INT32: return int32_t(blobmsg_get_u32(attr));
    case BLOBMSG_TYPE_INT16: return int16_t(blobmsg_get_u16(attr));
    case BLOBMSG_TYPE_INT8: return int8_t(blobmsg_get_u8(attr));
    default: return 0;
    }
}
static inline uint64_t blobmsg_cast_u64(const blob_attr *attr)
{
    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_INT64: return blobmsg_get_u64(attr);
    case BLOBMSG_TYPE_INT32: return blobmsg_get_u32(attr);
    case BLOBMSG_TYPE_INT16: return blobmsg_get_u16(attr);
    case BLOBMSG_TYPE_INT8: return blobmsg_get_u8(attr);
    default: return 0;
    }
}

#define blobmsg_for_each_attr(pos, attr, rem) \
    for (rem = (attr) ? blobmsg_data_len(attr) : 0, \
         pos = (blob_attr *)((attr) ? blobmsg_data(attr) : nullptr); \
         rem >= sizeof(blob_attr) && blob_pad_len(pos) >= sizeof(blob_attr) && \
         blob_pad_len(pos) <= rem; \
         rem -= blob_pad_len(pos), pos = blob_next(pos))

#define __blobmsg_for_each_attr(pos, attr, rem) __blob_for_each_attr(pos, attr, rem)
