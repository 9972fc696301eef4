// Builder and parsers of the tagged attribute format.
#include <vadudevud/blob.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Builds and parses buffers of attributes, each a big-endian word with id and length followed by a
// padded payload. blob_buf_init writes the root attribute and must precede any append; head then
// marks the open attribute that blob_new and its callers extend, and nesting works by moving head
// down and back up. Growing may move the buffer, so positions are carried over as offsets and
// attribute pointers obtained earlier go stale. The parsers check attributes and fill a table
// indexed by id with pointers into the parsed data, not copies.
constexpr uintptr_t kCookieBias = 0x1234567;

// Default growth: at least 256 bytes and strictly more than asked for, so a
// run of small appends costs one realloc per 256 bytes.
bool blob_buffer_grow(blob_buf *buf, int minlen)
{
    int delta = ((minlen / 256) + 1) * 256;
    void *n = realloc(buf->buf, size_t(buf->buflen) + size_t(delta));
    if (!n)
        return false;
    buf->buf = n;
    // realloc leaves the added part undefined, so it is zeroed here.
    memset(static_cast<char *>(n) + buf->buflen, 0, size_t(delta));
    buf->buflen += delta;
    return true;
}

void blob_init(blob_attr *attr, int id, unsigned int len)
{
    // Bits of id or len outside their masks are dropped without an error.
    uint32_t v = (len & BLOB_ATTR_LEN_MASK) | ((uint32_t(id) << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK);
    blob_store_be32(&attr->id_len, v);
}

// Writes a new attribute header at pos (inside or at the end of the buffer),
// growing the buffer when the attribute does not fit.
blob_attr *blob_add(blob_buf *buf, blob_attr *pos, int id, int payload)
{
    if (payload < 0)
        return nullptr;
    size_t offset = size_t(reinterpret_cast<char *>(pos) - static_cast<char *>(buf->buf));
    // Counts the bytes missing at the end: with buflen 256, offset 252 and payload 4 the result is
    // 4, so the buffer grows. The sum is done in long long so that a large payload cannot overflow
    // int.
    long long required = (long long)offset + (long long)sizeof(blob_attr) + payload - buf->buflen;
    blob_attr *attr;

    if (required > 0) {
        if (required >= BLOB_BUF_MAX_LEN || !blob_buf_grow(buf, int(required)))
            return nullptr;
        // pos may point into the old block after growing, so the address is rebuilt from the
        // offset.
        attr = reinterpret_cast<blob_attr *>(static_cast<char *>(buf->buf) + offset);
    } else {
        attr = pos;
    }
    blob_init(attr, id, unsigned(payload) + sizeof(blob_attr));
    blob_fill_pad(attr);
    return attr;
}

void *attr_to_cookie(blob_buf *buf, blob_attr *attr)
{
    uintptr_t off = uintptr_t(reinterpret_cast<char *>(attr) - static_cast<char *>(buf->buf));
    // The root lies at offset 0; the bias keeps its cookie from being null, which stands for
    // failure. An offset also survives a move of the buffer, unlike a pointer.
    return reinterpret_cast<void *>(off + kCookieBias);
}

blob_attr *cookie_to_attr(blob_buf *buf, void *cookie)
{
    uintptr_t off = reinterpret_cast<uintptr_t>(cookie) - kCookieBias;
    return reinterpret_cast<blob_attr *>(static_cast<char *>(buf->buf) + off);
}

bool blob_parse_attr(blob_attr *attr, size_t attr_len, blob_attr **data,
                     const blob_attr_info *info, int max)
{
    size_t len = blob_raw_len(attr);
    if (len < sizeof(blob_attr) || len > attr_len)
        return false;
    unsigned int id = blob_id(attr);
    // data and info have max entries, so this test has to come before either is indexed.
    if (int(id) >= max)
        return false;
    if (info) {
        const blob_attr_info *i = &info[id];
        if (i->type < BLOB_ATTR_LAST && !blob_check_type(blob_data(attr), unsigned(blob_len(attr)), int(i->type)))
            return false;
        // Both limits are compared with the raw length, so they include the attribute header.
        if (i->minlen && len < i->minlen)
            return false;
        if (i->maxlen && len > i->maxlen)
            return false;
        if (i->validate && !i->validate(i, attr))
            return false;
    }
    data[id] = attr;
    return true;
}

} // namespace

void blob_fill_pad(blob_attr *attr)
{
    char *buf = reinterpret_cast<char *>(attr);
    size_t len = blob_pad_len(attr);
    // A raw length of 13 pads to 16, so the three bytes 13 to 15 are cleared.
    size_t delta = len - blob_raw_len(attr);
    if (delta > 0)
        memset(buf + len - delta, 0, delta);
}

void blob_set_raw_len(blob_attr *attr, unsigned int len)
{
    uint32_t v = blob_id_len(attr);
    // Only the length bits are replaced; the id and the extended flag survive.
    v &= ~BLOB_ATTR_LEN_MASK;
    v |= len & BLOB_ATTR_LEN_MASK;
    blob_store_be32(&attr->id_len, v);
}

bool blob_check_type(const void *ptr, unsigned int len, int type)
{
    const char *data = static_cast<const char *>(ptr);
    switch (type) {
    case BLOB_ATTR_UNSPEC:
    case BLOB_ATTR_NESTED:
    case BLOB_ATTR_BINARY:
        return true;
    case BLOB_ATTR_STRING:
        // The terminator is part of the payload, so even an empty string has length 1.
        return len >= 1 && data[len - 1] == 0;
    case BLOB_ATTR_INT8:
        return len == 1;
    case BLOB_ATTR_INT16:
        return len == 2;
    case BLOB_ATTR_INT32:
        return len == 4;
    case BLOB_ATTR_INT64:
        return len == 8;
    case BLOB_ATTR_DOUBLE:
        return len >= 8;
    default:
        return false;
    }
}

bool blob_buf_grow(blob_buf *buf, int required)
{
    if (required < 0 || (long long)buf->buflen + required >= BLOB_BUF_MAX_LEN || !buf->grow)
        return false;
    // head is saved as an offset because the grow callback may replace buf->buf.
    size_t offset = buf->head ? size_t(reinterpret_cast<char *>(buf->head) - static_cast<char *>(buf->buf)) : 0;
    if (!buf->grow(buf, required))
        return false;
    buf->head = reinterpret_cast<blob_attr *>(static_cast<char *>(buf->buf) + offset);
    return true;
}

int blob_buf_init(blob_buf *buf, int id)
{
    if (!buf->grow)
        buf->grow = blob_buffer_grow;
    // Restarts at the front of whatever memory is already there, so a buffer can be initialised
    // again without being freed.
    buf->head = static_cast<blob_attr *>(buf->buf);
    if (!blob_add(buf, static_cast<blob_attr *>(buf->buf), id, 0))
        return -ENOMEM;
    return 0;
}

void blob_buf_free(blob_buf *buf)
{
    free(buf->buf);
    buf->buf = nullptr;
    buf->head = nullptr;
    buf->buflen = 0;
}

blob_attr *blob_new(blob_buf *buf, int id, int payload)
{
    if (!buf->head)
        return nullptr;
    blob_attr *attr = blob_add(buf, blob_next(buf->head), id, payload);
    if (!attr)
        return nullptr;
    // The parent grows by the padded size: an empty head of 4 bytes that gets a payload of 5 (raw
    // 9, padded 12) becomes 16. head is read again here because blob_add may have moved it.
    blob_set_raw_len(buf->head, unsigned(blob_pad_len(buf->head) + blob_pad_len(attr)));
    return attr;
}

blob_attr *blob_put(blob_buf *buf, int id, const void *ptr, unsigned int len)
{
    if (len >= BLOB_BUF_MAX_LEN)
        return nullptr;
    blob_attr *attr = blob_new(buf, id, int(len));
    if (!attr)
        return nullptr;
    if (len)
        memcpy(blob_data(attr), ptr, len);
    return attr;
}

blob_attr *blob_put_raw(blob_buf *buf, const void *ptr, unsigned int len)
{
    if (!ptr || len < sizeof(blob_attr) || len >= BLOB_BUF_MAX_LEN || !buf->head)
        return nullptr;
    // ptr holds a complete attribute, so the header written here with id 0 is only a placeholder
    // that the copy below overwrites.
    blob_attr *attr = blob_add(buf, blob_next(buf->head), 0, int(len - sizeof(blob_attr)));
    if (!attr)
        return nullptr;
    blob_set_raw_len(buf->head, unsigned(blob_pad_len(buf->head) + len));
    memcpy(attr, ptr, len);
    return attr;
}

void *blob_nest_start(blob_buf *buf, int id)
{
    if (!buf->head)
        return nullptr;
    void *cookie = attr_to_cookie(buf, buf->head);
    blob_attr *attr = blob_new(buf, id, 0);
    if (!attr)
        return nullptr;
    buf->head = attr;
    return cookie;
}

// Nests must be closed innermost first, since the current head's payload is added to the attribute
// the cookie names. Opening already counted the child's header: a root at 8 whose child holds one
// 8-byte attribute ends at 16.
void blob_nest_end(blob_buf *buf, void *cookie)
{
    if (!cookie)
        return;
    blob_attr *attr = cookie_to_attr(buf, cookie);
    blob_set_raw_len(attr, unsigned(blob_pad_len(attr) + blob_len(buf->head)));
    buf->head = attr;
}

int blob_parse_untrusted(blob_attr *attr, size_t attr_len, blob_attr **data,
                         const blob_attr_info *info, int max)
{
    // Cleared before any check, so the early returns leave an empty table rather than stale
    // pointers.
    if (max > 0)
        memset(data, 0, sizeof(blob_attr *) * size_t(max));
    if (!attr || attr_len < sizeof(blob_attr))
        return 0;
    if (blob_raw_len(attr) > attr_len)
        return 0;
    return blob_parse(attr, data, info, max);
}

// Relies on the length in attr's own header; blob_parse_untrusted is the entry that checks it
// against the real size first.
int blob_parse(blob_attr *attr, blob_attr **data, const blob_attr_info *info, int max)
{
    int found = 0;
    if (max > 0)
        memset(data, 0, sizeof(blob_attr *) * size_t(max));
    if (!attr)
        return 0;
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, attr, rem) {
        unsigned int id = blob_id(pos);
        // A repeated id replaces the earlier pointer but is counted once: ids 1, 1, 2 give 2, with
        // data[1] at the second attribute.
        blob_attr *prev = int(id) < max ? data[id] : nullptr;
        if (blob_parse_attr(pos, rem, data, info, max) && !prev)
            found++;
    }
    return found;
}

bool blob_attr_equal(const blob_attr *a1, const blob_attr *a2)
{
    if (!a1 && !a2)
        return true;
    if (!a1 || !a2)
        return false;
    if (blob_pad_len(a1) != blob_pad_len(a2))
        return false;
    // Header and padding are compared too, so equal payloads match only if their padding bytes
    // agree, which blob_fill_pad ensures by zeroing them.
    return !memcmp(a1, a2, blob_pad_len(a1));
}

// The copy is one malloc block that the caller has to free.
blob_attr *blob_memdup(const blob_attr *attr)
{
    size_t size = blob_pad_len(attr);
    void *ret = malloc(size ? size : 1);
    if (!ret)
        return nullptr;
    memcpy(ret, attr, size);
    return static_cast<blob_attr *>(ret);
}
