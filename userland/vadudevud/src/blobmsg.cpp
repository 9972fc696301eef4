// Builders, checks and policy parsers of named attributes.
#include <vadudevud/blobmsg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Blob payload type that each value type is checked as; arrays and tables
// are not checked here.
constexpr int blob_type_of[__BLOBMSG_TYPE_LAST] = {
    BLOB_ATTR_BINARY,   // unspec
    BLOB_ATTR_UNSPEC,   // array
    BLOB_ATTR_UNSPEC,   // table
    BLOB_ATTR_STRING,   // string
    BLOB_ATTR_INT64,    // int64
    BLOB_ATTR_INT32,    // int32
    BLOB_ATTR_INT16,    // int16
    BLOB_ATTR_INT8,     // int8
    BLOB_ATTR_DOUBLE,   // double
};

// The cast type accepts an integer of any width. The range test relies on the integer types being
// numbered consecutively from INT64 to INT8, the order blob_type_of also follows.
bool policy_accepts(int ptype, int id)
{
    if (ptype == BLOBMSG_TYPE_UNSPEC)
        return true;
    if (ptype == BLOBMSG_CAST_INT64)
        return id >= BLOBMSG_TYPE_INT64 && id <= BLOBMSG_TYPE_INT8;
    return ptype == id;
}

blob_attr *blobmsg_new(blob_buf *buf, int type, const char *name, int payload_len, void **data)
{
    if (!name)
        name = "";
    size_t namelen = strlen(name);
    // The name length is stored in 16 bits, so a longer name could not be represented.
    if (namelen > 0xffff || payload_len < 0)
        return nullptr;
    int hdrlen = blobmsg_hdrlen(unsigned(namelen));
    blob_attr *attr = blob_new(buf, type, hdrlen + payload_len);
    if (!attr)
        return nullptr;
    // blob_new writes a plain header; the extended flag tells readers that a name header precedes
    // the value. Later length updates leave the flag alone.
    blob_store_be32(&attr->id_len, blob_id_len(attr) | BLOB_ATTR_EXTENDED);
    auto *hdr = static_cast<blobmsg_hdr *>(blob_data(attr));
    // The buffer is reused across inits: the name's terminating NUL and the
    // pad after it must be written. They lie in the header's last four bytes
    // (the header is the length, the name and one to four more bytes, a
    // multiple of four), which are cleared before the name goes in.
    static_assert(BLOB_ATTR_ALIGN == 4);
    memset(reinterpret_cast<char *>(hdr) + hdrlen - 4, 0, 4);
    // The length must be stored after the clearing. For a name of one byte the header is 4 bytes
    // in all, so the cleared range includes the length field itself.
    blob_store_be16(&hdr->namelen, uint16_t(namelen));
    memcpy(hdr->name, name, namelen);
    // The returned pointer goes into the buffer and holds only until the buffer next grows.
    if (data)
        *data = blobmsg_data(attr);
    return attr;
}

} // namespace

bool blobmsg_check_attr_len(const blob_attr *attr, bool name, size_t len)
{
    // The header may be read only once len is known to cover it; every later check builds on the
    // one before.
    if (len < sizeof(blob_attr))
        return false;
    size_t raw = blob_raw_len(attr);
    if (raw < sizeof(blob_attr) || raw > len)
        return false;

    const char *data;
    size_t data_len;
    if (!blob_is_extended(attr)) {
        if (name)
            return false;
        data = static_cast<const char *>(blob_data(attr));
        data_len = blob_len(attr);
    } else {
        // The name length sits in the payload, so the payload must hold the fixed part of the name
        // header before it is read.
        if (blob_len(attr) < sizeof(blobmsg_hdr))
            return false;
        const auto *hdr = static_cast<const blobmsg_hdr *>(blob_data(attr));
        unsigned int namelen = blobmsg_namelen(hdr);
        if (name && !namelen)
            return false;
        size_t hdrlen = size_t(blobmsg_hdrlen(namelen));
        if (blob_len(attr) < hdrlen)
            return false;
        // hdrlen includes the terminator, so the check above has already placed this byte inside
        // the attribute.
        if (hdr->name[namelen] != 0)
            return false;
        data = static_cast<const char *>(blob_data(attr)) + hdrlen;
        data_len = blob_len(attr) - hdrlen;
    }

    int id = int(blob_id(attr));
    // id indexes blob_type_of further down, so unknown types must be turned away first.
    if (id > BLOBMSG_TYPE_LAST)
        return false;
    // Only the container's own frame has been checked at this point; its elements are left to
    // blobmsg_check_array_len or to a later parse.
    if (id == BLOBMSG_TYPE_ARRAY || id == BLOBMSG_TYPE_TABLE)
        return true;
    return blob_check_type(data, unsigned(data_len), blob_type_of[id]);
}

bool blobmsg_check_attr(const blob_attr *attr, bool name)
{
    // The attribute's own length serves as the limit, so the caller must already know that this
    // many bytes are readable.
    return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

// Returns the number of elements, or -1 if the container or an element fails. UNSPEC as type
// accepts mixed elements.
int blobmsg_check_array_len(const blob_attr *attr, int type, size_t blob_len_limit)
{
    if (type < 0 || type > BLOBMSG_TYPE_LAST)
        return -1;
    if (!blobmsg_check_attr_len(attr, false, blob_len_limit))
        return -1;

    bool name;
    switch (blobmsg_type(attr)) {
    // Table entries need a non-empty name, array elements do not.
    case BLOBMSG_TYPE_TABLE: name = true; break;
    case BLOBMSG_TYPE_ARRAY: name = false; break;
    default: return -1;
    }

    int size = 0;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, attr, rem) {
        if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
            return -1;
        if (!blobmsg_check_attr_len(cur, name, rem))
            return -1;
        size++;
    }
    return size;
}

int blobmsg_check_array(const blob_attr *attr, int type)
{
    return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

bool blobmsg_check_attr_list(const blob_attr *attr, int type)
{
    // An empty container yields 0 and is still valid, hence the comparison with zero.
    return blobmsg_check_array(attr, type) >= 0;
}

bool blobmsg_check_attr_list_len(const blob_attr *attr, int type, size_t len)
{
    return blobmsg_check_array_len(attr, type, len) >= 0;
}

// Assigns elements to policy slots by position. Unlike blobmsg_parse, it accepts null data with
// length 0 as an empty array.
int blobmsg_parse_array(const blobmsg_policy *policy, int policy_len, blob_attr **tb, void *data, unsigned int len)
{
    if (policy_len > 0)
        memset(tb, 0, sizeof(*tb) * size_t(policy_len));
    if (!data)
        return len ? -EINVAL : 0;

    int i = 0;
    blob_attr *attr;
    size_t rem = len;
    __blob_for_each_attr(attr, data, rem) {
        // Once all slots are filled the walk ends, so any further elements are neither checked nor
        // reported.
        if (i >= policy_len)
            break;
        if (!blobmsg_check_attr_len(attr, false, rem))
            return -1;
        // An element of the wrong type is skipped without using up the slot: for a policy of
        // string, int32 and the elements string, table, int32, tb[1] receives the int32.
        if (!policy_accepts(policy[i].type, blob_id(attr)))
            continue;
        tb[i++] = attr;
    }
    return 0;
}

// Matches attributes to policy entries by name and type. On a malformed attribute it returns -1,
// but tb keeps the entries found until then, so callers must look at the result first.
int blobmsg_parse(const blobmsg_policy *policy, int policy_len, blob_attr **tb, void *data, unsigned int len)
{
    if (policy_len > 0)
        memset(tb, 0, sizeof(*tb) * size_t(policy_len));
    if (!data || !len)
        return -EINVAL;

    // Policy name lengths, measured once; names over 255 bytes never match.
    constexpr int kStack = 64;
    uint16_t stack_len[kStack];
    uint16_t *pslen = stack_len;
    uint16_t *heap = nullptr;
    // Up to 64 entries use the stack array; only longer policies allocate, and only then is heap
    // non-null.
    if (policy_len > kStack) {
        heap = static_cast<uint16_t *>(calloc(size_t(policy_len), sizeof(uint16_t)));
        if (!heap)
            return -ENOMEM;
        pslen = heap;
    }
    for (int i = 0; i < policy_len; i++) {
        size_t l = policy[i].name ? strlen(policy[i].name) : 0;
        pslen[i] = l > 255 ? 0xffff : uint16_t(l);
    }

    int ret = 0;
    blob_attr *attr;
    size_t rem = len;
    __blob_for_each_attr(attr, data, rem) {
        if (!blobmsg_check_attr_len(attr, false, rem)) {
            ret = -1;
            break;
        }
        // An attribute without a name header cannot match by name, so it is passed over without an
        // error.
        if (!blob_is_extended(attr))
            continue;
        const auto *hdr = static_cast<const blobmsg_hdr *>(blob_data(attr));
        unsigned int namelen = blobmsg_namelen(hdr);
        int id = int(blob_id(attr));
        for (int i = 0; i < policy_len; i++) {
            if (!policy[i].name || pslen[i] == 0xffff)
                continue;
            if (!policy_accepts(policy[i].type, id))
                continue;
            // Comparing lengths first is cheap, and it keeps memcmp within both names.
            if (pslen[i] != namelen)
                continue;
            if (memcmp(policy[i].name, hdr->name, namelen) != 0)
                continue;
            // The first matching attribute wins, whereas blob_parse keeps the last. The loop goes
            // on after a match, so one attribute can fill several slots that share a name.
            if (tb[i])
                continue;
            tb[i] = attr;
        }
    }
    free(heap);
    return ret;
}

int blobmsg_add_field(blob_buf *buf, int type, const char *name, const void *data, unsigned int len)
{
    if (len >= BLOB_BUF_MAX_LEN)
        return -1;
    void *data_dest;
    blob_attr *attr = blobmsg_new(buf, type, name, int(len), &data_dest);
    if (!attr)
        return -1;
    if (len > 0)
        memcpy(data_dest, data, len);
    return 0;
}

void *blobmsg_open_nested(blob_buf *buf, const char *name, bool array)
{
    if (!buf->head)
        return nullptr;
    if (!name)
        name = "";
    int type = array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE;
    // Taken before blobmsg_new, which may move the buffer; the offset stays valid.
    uintptr_t offset = uintptr_t(reinterpret_cast<char *>(buf->head) - static_cast<char *>(buf->buf));
    blob_attr *head = blobmsg_new(buf, type, name, 0, nullptr);
    if (!head)
        return nullptr;
    // blob_nest_end adds the nested payload (name header included) to the
    // parent; take the name header back out so it is counted once.
    blob_set_raw_len(buf->head, unsigned(blob_pad_len(buf->head) - size_t(blobmsg_hdrlen(unsigned(strlen(name))))));
    // From here on new fields land inside the nested attribute, until blob_nest_end restores the
    // parent from the cookie.
    buf->head = head;
    // The constant must equal kCookieBias in blob.cpp, because blob_nest_end decodes this cookie.
    return reinterpret_cast<void *>(offset + 0x1234567);
}

// Reserves space for a string that the caller fills in directly. Until blobmsg_add_string_buffer
// is called nothing else may be appended, as a new attribute would start at the same place.
void *blobmsg_alloc_string_buffer(blob_buf *buf, const char *name, unsigned int maxlen)
{
    if (maxlen >= BLOB_BUF_MAX_LEN)
        return nullptr;
    // One extra byte for the terminator, which maxlen does not count.
    unsigned int room = maxlen + 1;
    void *data_dest;
    blob_attr *attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, int(room), &data_dest);
    if (!attr)
        return nullptr;
    // Not counted in the parent until blobmsg_add_string_buffer.
    blob_set_raw_len(buf->head, unsigned(blob_pad_len(buf->head) - blob_pad_len(attr)));
    // The attribute shrinks to its headers, so its raw length marks where the text begins; the two
    // functions below depend on that.
    blob_set_raw_len(attr, unsigned(blob_raw_len(attr) - room));
    return data_dest;
}

void *blobmsg_realloc_string_buffer(blob_buf *buf, unsigned int maxlen)
{
    if (maxlen >= BLOB_BUF_MAX_LEN)
        return nullptr;
    blob_attr *attr = blob_next(buf->head);
    long long offset = (reinterpret_cast<char *>(attr) - static_cast<char *>(buf->buf)) + (long long)blob_raw_len(attr);
    // With buflen 256, text starting at offset 100 and maxlen 200, 201 bytes are needed and 156
    // are there, so 45 are missing.
    long long required = (long long)maxlen + 1 - (buf->buflen - offset);
    if (required > 0) {
        if (!blob_buf_grow(buf, int(required)))
            return nullptr;
        // Growing may have moved the buffer, so attr is looked up again through head. The caller
        // must likewise switch to the returned pointer.
        attr = blob_next(buf->head);
    }
    return blobmsg_data(attr);
}

void blobmsg_add_string_buffer(blob_buf *buf)
{
    blob_attr *attr = blob_next(buf->head);
    char *data = static_cast<char *>(blobmsg_data(attr));
    char *end = static_cast<char *>(buf->buf) + buf->buflen;
    size_t avail = size_t(end - data);
    // The length comes from the text itself, and the search is bounded by the end of the buffer.
    size_t len = strnlen(data, avail);
    if (len == avail) {
        // No terminator inside the buffer: cut the text so that it has one.
        if (!avail)
            return;
        len = avail - 1;
        data[len] = 0;
    }
    len += 1;
    // Adds the text and its terminator to the headers. For "hello" and a one-letter name that is 8
    // + 6 = 14, padded to 16, and the parent then grows by 16.
    blob_set_raw_len(attr, unsigned(blob_raw_len(attr) + len));
    blob_fill_pad(attr);
    blob_set_raw_len(buf->head, unsigned(blob_pad_len(buf->head) + blob_pad_len(attr)));
}

int blobmsg_vprintf(blob_buf *buf, const char *name, const char *format, va_list arg)
{
    va_list arg2;
    char cbuf;
    // The text is formatted twice, and the first pass uses up its argument list, so it works on a
    // copy.
    va_copy(arg2, arg);
    // A one-byte buffer is enough for measuring: vsnprintf returns the full length without the
    // terminator even when it cuts the output.
    int len = vsnprintf(&cbuf, sizeof(cbuf), format, arg2);
    va_end(arg2);
    if (len < 0)
        return -1;
    char *sbuf = static_cast<char *>(blobmsg_alloc_string_buffer(buf, name, unsigned(len)));
    if (!sbuf)
        return -1;
    int ret = vsnprintf(sbuf, size_t(len) + 1, format, arg);
    // The pending string is not yet counted in the parent, so leaving here adds no attribute.
    if (ret < 0)
        return -1;
    blobmsg_add_string_buffer(buf);
    return ret;
}

int blobmsg_printf(blob_buf *buf, const char *name, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = blobmsg_vprintf(buf, name, format, ap);
    va_end(ap);
    return ret;
}
