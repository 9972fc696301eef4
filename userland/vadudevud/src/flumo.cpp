// Buffer chains of the stream core. The read chain is filled by the
// transport (reserve, then fill) and consumed by the owner; the write chain
// queues what the transport could not take at once.
#include <vadudevud/flumo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Inconsistent accounting is a programming error: stop at once.
[[noreturn]] void flumo_bug(const char *what)
{
    fprintf(stderr, "flumo: %s\n", what);
    abort();
}

// A max_buffers of zero or below means no limit; flumo_init_defaults uses -1 for the write chain.
bool at_limit(const flumo_buf_list *l)
{
    return l->max_buffers > 0 && l->buffers >= l->max_buffers;
}

// Appends one empty buffer to the chain and counts it. Returns -1 at the buffer limit or when
// memory runs out, leaving the chain as it was.
int stock_alloc(flumo *s, flumo_buf_list *l)
{
    if (l->buffer_len <= 0)
        flumo_bug("buffer size 0");
    if (at_limit(l))
        return -1;
    // String streams get one byte beyond end, so a completely filled buffer can still be
    // terminated at *end without giving up capacity.
    size_t extra = s->string_data ? 1 : 0;
    auto *buf = static_cast<flumo_buf *>(malloc(sizeof(flumo_buf) + size_t(l->buffer_len) + extra));
    if (!buf)
        return -1;
    buf->next = nullptr;
    buf->data = buf->tail = buf->head;
    buf->end = buf->head + l->buffer_len;
    buf->head[0] = 0;
    if (l->tail)
        l->tail->next = buf;
    else
        l->head = buf;
    l->tail = buf;
    l->buffers++;
    // data_tail is the buffer being filled. If it already points at an earlier buffer it stays
    // there, and prepare_chain moves it on when that one is full.
    if (!l->data_tail)
        l->data_tail = buf;
    return 0;
}

// Leaves the buffer count alone: release_head uses this to move a buffer that is already counted.
void append_buf(flumo_buf_list *l, flumo_buf *buf)
{
    buf->next = nullptr;
    if (l->tail)
        l->tail->next = buf;
    else
        l->head = buf;
    l->tail = buf;
    if (!l->data_tail)
        l->data_tail = buf;
}

// Drops the (emptied) first buffer; below min_buffers it is kept for reuse.
void release_head(flumo_buf_list *l)
{
    flumo_buf *buf = l->head;
    if (!buf)
        return;
    l->head = buf->next;
    // The fill position must not stay on a buffer that is leaving the front. If there is no next
    // buffer it becomes null, and append_buf or the next allocation sets it again.
    if (l->data_tail == buf)
        l->data_tail = buf->next;
    if (l->tail == buf)
        l->tail = nullptr;
    // With min_buffers 2 and three buffers, the head is freed; with two buffers it is emptied and
    // moved to the end. A chain at its minimum thus stops allocating and freeing.
    if (l->buffers - 1 < l->min_buffers) {
        buf->data = buf->tail = buf->head;
        buf->head[0] = 0;
        append_buf(l, buf);
        return;
    }
    l->buffers--;
    free(buf);
}

void free_chain(flumo_buf_list *l)
{
    flumo_buf *buf = l->head;
    while (buf) {
        flumo_buf *next = buf->next;
        free(buf);
        buf = next;
    }
    // Pointers and counters are reset together, so the chain can be filled again afterwards.
    l->head = l->tail = l->data_tail = nullptr;
    l->buffers = 0;
    l->data_bytes = 0;
}

// Makes room for len more bytes in l's data_tail (or the buffer after it).
bool prepare_chain(flumo *s, flumo_buf_list *l, int len)
{
    flumo_buf *buf = l->data_tail;
    // Consumed bytes at the front are dead space, and the unread part may be moved down to win
    // them back.
    if (buf && buf->data != buf->head) {
        long size = buf->end - buf->head;
        long consumed = buf->data - buf->head;
        long unread = buf->tail - buf->data;
        // When no further buffer may be added and the free tail is shorter than len, the consumed
        // front is the only space left to gain.
        bool last_at_limit = !buf->next && at_limit(l) && (buf->end - buf->tail) < len;
        // For a 4096-byte buffer the move happens once more than 2048 bytes are consumed, or more
        // than 1024 with fewer than 32 unread. This keeps copying small compared with the room
        // won.
        if (consumed > size / 2 || (unread < 32 && consumed > size / 4) || last_at_limit) {
            memmove(buf->head, buf->data, size_t(unread));
            buf->data = buf->head;
            buf->tail = buf->head + unread;
            // The old terminator stayed at the former tail, so the moved text needs a new one.
            if (l == &s->r && s->string_data)
                *buf->tail = 0;
        }
    }
    if (buf && buf->tail < buf->end)
        return true;
    // The current buffer is full, but an empty one, such as a recycled head, already waits behind
    // it; use that before allocating.
    if (buf && buf->next) {
        l->data_tail = buf->next;
        return true;
    }
    if (at_limit(l) || !l->alloc || l->alloc(s, l) < 0)
        return false;
    // The allocator linked its buffer behind a full data_tail without moving data_tail, so step
    // onto the new one here.
    if (l->data_tail && l->data_tail->tail == l->data_tail->end && l->data_tail->next)
        l->data_tail = l->data_tail->next;
    return l->data_tail && l->data_tail->tail < l->data_tail->end;
}

void set_blocked(flumo *s, int bits, bool set)
{
    int old = s->read_blocked;
    if (set)
        s->read_blocked |= bits;
    else
        s->read_blocked &= ~bits;
    // The transport hears about changes between blocked and unblocked, not about single bits.
    // Setting FULL while USER is already set calls nothing, and clearing one of two bits does not
    // resume reading.
    if (!old != !s->read_blocked && s->set_read_blocked)
        s->set_read_blocked(s);
}

void state_change_cb(uloop_timeout *t)
{
    flumo *s = container_of(t, flumo, state_change);
    // The unsent data is dropped here, from the timer, and not in write_error, so the chain stays
    // intact while flumo_write_pending is still walking it.
    if (s->write_error)
        free_chain(&s->w);
    if (s->notify_state)
        s->notify_state(s);
}

void write_error(flumo *s)
{
    bool was = s->write_error;
    s->write_error = true;
    // The owner is told from the event loop and not from inside its own write call. Repeated
    // errors do not arm the timer again.
    if (!was)
        uloop_timeout_set(&s->state_change, 0);
}

// Appends to the write chain as far as buffers can be had.
int queue_write(flumo *s, const char *data, int len)
{
    // The result can be less than len when no more buffers are to be had. With empty 256-byte
    // buffers, 600 bytes are split into 256, 256 and 88.
    int done = 0;
    while (done < len) {
        if (!prepare_chain(s, &s->w, len - done))
            break;
        flumo_buf *buf = s->w.data_tail;
        int cur = int(buf->end - buf->tail);
        if (cur > len - done)
            cur = len - done;
        memcpy(buf->tail, data + done, size_t(cur));
        buf->tail += cur;
        s->w.data_bytes += cur;
        done += cur;
    }
    return done;
}

} // namespace

// Fields set by the caller beforehand are kept, and zero means unset, so the structure must be
// zeroed first. The chain pointers are not touched while the counters are cleared; calling this on
// a stream that holds buffers would lose track of them.
void flumo_init_defaults(flumo *s)
{
    if (!s->r.alloc)
        s->r.alloc = stock_alloc;
    if (!s->w.alloc)
        s->w.alloc = stock_alloc;
    if (!s->r.min_buffers)
        s->r.min_buffers = 1;
    if (!s->r.max_buffers)
        s->r.max_buffers = 1;
    if (!s->r.buffer_len)
        s->r.buffer_len = 4096;
    if (!s->w.min_buffers)
        s->w.min_buffers = 2;
    if (!s->w.max_buffers)
        s->w.max_buffers = -1;
    if (!s->w.buffer_len)
        s->w.buffer_len = 256;
    s->state_change.cb = state_change_cb;
    s->r.data_bytes = s->w.data_bytes = 0;
    s->r.buffers = s->w.buffers = 0;
    s->write_error = false;
    s->eof = false;
    s->eof_write_done = false;
    s->read_blocked = 0;
}

void flumo_free(flumo *s)
{
    // The transport detaches first, while the stream is still whole. The timer must be cancelled
    // because its callback would use s. The stream structure itself is not freed.
    if (s->free)
        s->free(s);
    uloop_timeout_cancel(&s->state_change);
    free_chain(&s->r);
    free_chain(&s->w);
}

char *flumo_reserve(flumo *s, int min, int *maxlen)
{
    if (!prepare_chain(s, &s->r, min)) {
        // The blocked bit tells the transport to stop reading; flumo_consume clears it once data
        // has been taken out.
        set_blocked(s, FLUMO_READ_BLOCKED_FULL, true);
        *maxlen = 0;
        return nullptr;
    }
    flumo_buf *buf = s->r.data_tail;
    *maxlen = int(buf->end - buf->tail);
    return buf->tail;
}

// Accounts for bytes the transport has already placed at the pointer from flumo_reserve. No data
// is copied; len must not exceed the room that was reserved.
void flumo_fill_read(flumo *s, int len)
{
    flumo_buf_list *l = &s->r;
    int left = len;
    l->data_bytes += len;
    while (left > 0) {
        flumo_buf *buf = l->data_tail;
        if (!buf)
            flumo_bug("filled more than was reserved");
        int cur = int(buf->end - buf->tail);
        if (cur > left)
            cur = left;
        buf->tail += cur;
        left -= cur;
        if (s->string_data)
            *buf->tail = 0;
        if (left > 0) {
            if (!buf->next)
                flumo_bug("filled more than was reserved");
            l->data_tail = buf->next;
        }
    }
    // The owner is called last, when tail and data_bytes are final, because it may consume the
    // data from within this callback.
    if (s->notify_read)
        s->notify_read(s, len);
}

// Returns just the unread part of the first buffer, not all buffered data. The pointer stops being
// valid once data is consumed or more is reserved, as the buffer may be freed, reset or compacted.
char *flumo_get_read_buf(flumo *s, int *len)
{
    flumo_buf *buf = s->r.head;
    if (!buf || buf->tail == buf->data) {
        if (len)
            *len = 0;
        return nullptr;
    }
    if (len)
        *len = int(buf->tail - buf->data);
    return buf->data;
}

void flumo_consume(flumo *s, int len)
{
    if (len <= 0)
        return;
    flumo_buf_list *l = &s->r;
    l->data_bytes -= len;
    if (l->data_bytes < 0)
        flumo_bug("consumed more than is buffered");
    while (len > 0) {
        flumo_buf *buf = l->head;
        if (!buf)
            flumo_bug("consumed more than is buffered");
        int cur = int(buf->tail - buf->data);
        if (cur > len)
            cur = len;
        buf->data += cur;
        len -= cur;
        if (buf->data == buf->tail) {
            release_head(l);
            // An empty buffer that was recycled straight back to the head means no progress is
            // possible, and the loop would never end.
            if (cur == 0 && l->head == buf)
                flumo_bug("consumed more than is buffered");
        }
    }
    // Consuming even one byte lifts the FULL block. If that was the last reason, the transport is
    // told to read again.
    set_blocked(s, FLUMO_READ_BLOCKED_FULL, false);
}

int flumo_read(flumo *s, char *out, int buflen)
{
    int done = 0;
    while (done < buflen) {
        int len;
        char *data = flumo_get_read_buf(s, &len);
        if (!data)
            break;
        // Takes part of a buffer when out is nearly full; the rest stays for the next call.
        if (len > buflen - done)
            len = buflen - done;
        memcpy(out + done, data, size_t(len));
        flumo_consume(s, len);
        done += len;
    }
    return done;
}

void flumo_set_read_blocked(flumo *s, bool set)
{
    set_blocked(s, FLUMO_READ_BLOCKED_USER, set);
}

// Returns the number of bytes sent or queued, the negative transport result on an error, and 0
// once an error has been recorded.
int flumo_write(flumo *s, const char *data, int len, bool more)
{
    if (s->write_error)
        return 0;
    if (len <= 0)
        return 0;
    int done = 0;
    // Writing directly is allowed only with an empty queue, otherwise new bytes would overtake
    // older ones. If the transport takes 300 of 1000 bytes, the other 700 are queued and the
    // result is 1000.
    if (!s->w.data_bytes) {
        int cur = s->write(s, data, len, more);
        if (cur < 0) {
            write_error(s);
            return cur;
        }
        if (cur >= len)
            return len;
        done = cur;
    }
    return done + queue_write(s, data + done, len - done);
}

bool flumo_write_pending(flumo *s)
{
    if (s->write_error)
        return false;
    flumo_buf_list *l = &s->w;
    int total = 0;
    flumo_buf *buf;
    while ((buf = l->head) && buf->data < buf->tail) {
        int len = int(buf->tail - buf->data);
        // Tells the transport whether another filled buffer follows this one.
        bool more = buf->next && buf->next->data < buf->next->tail;
        int cur = s->write(s, buf->data, len, more);
        if (cur < 0) {
            write_error(s);
            break;
        }
        if (cur == 0)
            break;
        if (cur > len)
            cur = len;
        total += cur;
        l->data_bytes -= cur;
        buf->data += cur;
        // A short write means the transport is full for now; the rest of this buffer stays at the
        // head for the next call.
        if (cur < len)
            break;
        // The emptied buffer may return to the end of the chain as a spare, where the loop's data
        // < tail test stops at it.
        release_head(l);
    }
    if (total > 0 && s->notify_write)
        s->notify_write(s, total);
    // Input has already ended and the last output has just gone out, so the owner gets another
    // state notification.
    if (total > 0 && s->eof && !l->data_bytes)
        uloop_timeout_set(&s->state_change, 0);
    return !s->write_error && !l->data_bytes;
}

int flumo_vprintf(flumo *s, const char *format, va_list arg)
{
    if (s->write_error)
        return 0;
    va_list arg2;
    if (!s->w.data_bytes) {
        char local[256];
        // The first pass works on a copy because a va_list cannot be walked twice, and arg is
        // needed again when the text does not fit.
        va_copy(arg2, arg);
        int len = vsnprintf(local, sizeof(local), format, arg2);
        va_end(arg2);
        if (len < 0)
            return -1;
        // vsnprintf returns the full length without the NUL, so up to 255 characters fit into
        // local.
        if (len < int(sizeof(local)))
            return flumo_write(s, local, len, false);
        char *heap = static_cast<char *>(malloc(size_t(len) + 1));
        if (!heap)
            return -1;
        vsnprintf(heap, size_t(len) + 1, format, arg);
        int ret = flumo_write(s, heap, len, false);
        free(heap);
        return ret;
    }

    // Output is queued: format straight into the free room of the chain.
    if (!prepare_chain(s, &s->w, 1))
        return 0;
    flumo_buf *buf = s->w.data_tail;
    int room = int(buf->end - buf->tail);
    va_copy(arg2, arg);
    int len = vsnprintf(buf->tail, size_t(room), format, arg2);
    va_end(arg2);
    if (len < 0)
        return -1;
    // A length equal to room does not fit, as the NUL takes the last byte. With room 10 and a
    // 10-character text, nine characters stay in the buffer and the tenth is queued from the heap
    // copy.
    if (len < room) {
        buf->tail += len;
        s->w.data_bytes += len;
        return len;
    }
    // Keep what fit (all but the terminating NUL), queue the rest.
    int fit = room - 1;
    buf->tail += fit;
    s->w.data_bytes += fit;
    char *heap = static_cast<char *>(malloc(size_t(len) + 1));
    // The first part is already in the chain and counted, so it is reported as written even though
    // the rest is lost.
    if (!heap)
        return fit;
    vsnprintf(heap, size_t(len) + 1, format, arg);
    int ret = fit + queue_write(s, heap + fit, len - fit);
    free(heap);
    return ret;
}

int flumo_printf(flumo *s, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = flumo_vprintf(s, format, ap);
    va_end(ap);
    return ret;
}
