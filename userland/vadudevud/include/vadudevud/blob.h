// Tagged binary attributes: a 4-byte big-endian header (extended flag, 7-bit
// id, 24-bit raw length counting the header) followed by the payload, padded
// with zeros to a multiple of 4 bytes. Containers hold further attributes.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <endian.h>

enum {
    BLOB_ATTR_UNSPEC,
    BLOB_ATTR_NESTED,
    BLOB_ATTR_BINARY,
    BLOB_ATTR_STRING,
    BLOB_ATTR_INT8,
    BLOB_ATTR_INT16,
    BLOB_ATTR_INT32,
    BLOB_ATTR_INT64,
    BLOB_ATTR_DOUBLE,
    BLOB_ATTR_LAST
};

#define BLOB_ATTR_ID_MASK 0x7f000000u
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffffu
#define BLOB_ATTR_ALIGN 4
#define BLOB_ATTR_EXTENDED 0x80000000u

// Builders refuse to grow a buffer to this size, so no length overflows 24 bits.
#define BLOB_BUF_MAX_LEN 0x1000000

struct blob_attr {
    uint32_t id_len;
    char data[];
} __attribute__((packed));

struct blob_attr_info {
    unsigned int type;
    unsigned int minlen;
    unsigned int maxlen;
    bool (*validate)(const blob_attr_info *, blob_attr *);
};

struct blob_buf {
    blob_attr *head;
    bool (*grow)(blob_buf *buf, int minlen);
    int buflen;
    void *buf;
};

// Unaligned big-endian loads and stores: attributes are only 4-byte aligned
// and messages may be parsed in place from any address.
static inline uint16_t blob_load_be16(const void *p) { uint16_t v; memcpy(&v, p, 2); return be16toh(v); }
static inline uint32_t blob_load_be32(const void *p) { uint32_t v; memcpy(&v, p, 4); return be32toh(v); }
static inline uint64_t blob_load_be64(const void *p) { uint64_t v; memcpy(&v, p, 8); return be64toh(v); }
static inline void blob_store_be16(void *p, uint16_t v) { v = htobe16(v); memcpy(p, &v, 2); }
static inline void blob_store_be32(void *p, uint32_t v) { v = htobe32(v); memcpy(p, &v, 4); }
static inline void blob_store_be64(void *p, uint64_t v) { v = htobe64(v); memcpy(p, &v, 8); }

static inline uint32_t blob_id_len(const blob_attr *attr) { return blob_load_be32(&attr->id_len); }

static inline void *blob_data(const blob_attr *attr)
{
    return const_cast<char *>(attr->data);
}

static inline unsigned int blob_id(const blob_attr *attr)
{
    return (blob_id_len(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

static inline bool blob_is_extended(const blob_attr *attr)
{
    return (blob_id_len(attr) & BLOB_ATTR_EXTENDED) != 0;
}

// Header plus payload, without padding.
static inline size_t blob_raw_len(const blob_attr *attr)
{
    return blob_id_len(attr) & BLOB_ATTR_LEN_MASK;
}

// Payload length; 0 for a malformed header shorter than itself.
static inline size_t blob_len(const blob_attr *attr)
{
    size_t raw = blob_raw_len(attr);
    return raw < sizeof(blob_attr) ? 0 : raw - sizeof(blob_attr);
}

// Raw length rounded up to the 4-byte alignment.
static inline size_t blob_pad_len(const blob_attr *attr)
{
    return (blob_raw_len(attr) + BLOB_ATTR_ALIGN - 1) & ~size_t(BLOB_ATTR_ALIGN - 1);
}

static inline blob_attr *blob_next(const blob_attr *attr)
{
    return reinterpret_cast<blob_attr *>(reinterpret_cast<char *>(const_cast<blob_attr *>(attr)) + blob_pad_len(attr));
}

static inline uint8_t blob_get_u8(const blob_attr *attr) { return *static_cast<uint8_t *>(blob_data(attr)); }
static inline uint16_t blob_get_u16(const blob_attr *attr) { return blob_load_be16(blob_data(attr)); }
static inline uint32_t blob_get_u32(const blob_attr *attr) { return blob_load_be32(blob_data(attr)); }
static inline uint64_t blob_get_u64(const blob_attr *attr) { return blob_load_be64(blob_data(attr)); }
static inline int8_t blob_get_int8(const blob_attr *attr) { return int8_t(blob_get_u8(attr)); }
static inline int16_t blob_get_int16(const blob_attr *attr) { return int16_t(blob_get_u16(attr)); }
static inline int32_t blob_get_int32(const blob_attr *attr) { return int32_t(blob_get_u32(attr)); }
static inline int64_t blob_get_int64(const blob_attr *attr) { return int64_t(blob_get_u64(attr)); }
static inline double blob_get_double(const blob_attr *attr)
{
    uint64_t v = blob_get_u64(attr);
    double d;
    memcpy(&d, &v, sizeof(d));
    return d;
}
static inline const char *blob_get_string(const blob_attr *attr) { return static_cast<const char *>(blob_data(attr)); }

void blob_fill_pad(blob_attr *attr);
void blob_set_raw_len(blob_attr *attr, unsigned int len);
bool blob_check_type(const void *ptr, unsigned int len, int type);

int blob_buf_init(blob_buf *buf, int id);
void blob_buf_free(blob_buf *buf);
bool blob_buf_grow(blob_buf *buf, int required);
blob_attr *blob_new(blob_buf *buf, int id, int payload);
blob_attr *blob_put(blob_buf *buf, int id, const void *ptr, unsigned int len);
blob_attr *blob_put_raw(blob_buf *buf, const void *ptr, unsigned int len);
void *blob_nest_start(blob_buf *buf, int id);
void blob_nest_end(blob_buf *buf, void *cookie);

int blob_parse(blob_attr *attr, blob_attr **data, const blob_attr_info *info, int max);
int blob_parse_untrusted(blob_attr *attr, size_t attr_len, blob_attr **data,
                         const blob_attr_info *info, int max);
bool blob_attr_equal(const blob_attr *a1, const blob_attr *a2);
blob_attr *blob_memdup(const blob_attr *attr);

// The root attribute of a builder.
static inline blob_attr *blob_buf_head(const blob_buf *buf) { return static_cast<blob_attr *>(buf->buf); }

static inline blob_attr *blob_put_string(blob_buf *buf, int id, const char *str)
{
    return blob_put(buf, id, str, strlen(str) + 1);
}
static inline blob_attr *blob_put_u8(blob_buf *buf, int id, uint8_t val) { return blob_put(buf, id, &val, 1); }
static inline blob_attr *blob_put_u16(blob_buf *buf, int id, uint16_t val)
{
    uint8_t b[2];
    blob_store_be16(b, val);
    return blob_put(buf, id, b, 2);
}
static inline blob_attr *blob_put_u32(blob_buf *buf, int id, uint32_t val)
{
    uint8_t b[4];
    blob_store_be32(b, val);
    return blob_put(buf, id, b, 4);
}
static inline blob_attr *blob_put_u64(blob_buf *buf, int id, uint64_t val)
{
    uint8_t b[8];
    blob_store_be64(b, val);
    return blob_put(buf, id, b, 8);
}
#define blob_put_int8 blob_put_u8
#define blob_put_int16 blob_put_u16
#define blob_put_int32 blob_put_u32
#define blob_put_int64 blob_put_u64
static inline blob_attr *blob_put_double(blob_buf *buf, int id, double val)
{
    uint64_t v;
    memcpy(&v, &val, sizeof(v));
    return blob_put_u64(buf, id, v);
}

// Walks the members of a container; stops at the first member whose padded
// length is below the header size or beyond the remaining bytes.
#define __blob_for_each_attr(pos, attr, rem) \
    for (pos = (blob_attr *)(attr); \
         rem >= sizeof(blob_attr) && blob_pad_len(pos) >= sizeof(blob_attr) && \
         blob_pad_len(pos) <= rem; \
         rem -= blob_pad_len(pos), pos = blob_next(pos))

#define blob_for_each_attr(pos, attr, rem) \
    for (rem = (attr) ? blob_len(attr) : 0, \
         pos = (blob_attr *)((attr) ? blob_data(attr) : nullptr); \
         rem >= sizeof(blob_attr) && blob_pad_len(pos) >= sizeof(blob_attr) && \
         blob_pad_len(pos) <= rem; \
         rem -= blob_pad_len(pos), pos = blob_next(pos))
