// Flip buffers: received characters, each with a flag byte, wait in a
// chain of chunks until the worker hands them to the line discipline.
// Drivers fill the tail (in interrupt context too); the worker drains the
// head. The memory a port holds is bounded by its limit: past it the
// fillers are told there is no room and the driver counts an overrun.
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/tty_flip.h>
#include <kavro/workqueue.h>

#include "tty_internal.h"

// A chunk of the chain: size characters, then size flag bytes.
struct tty_buffer {
    tty_buffer *next;
    int size;
    int used;
    int read;
    u8 data[];
};

namespace {

constexpr int CHUNK = 256;

u8 *char_buf(tty_buffer *b) { return b->data; }
u8 *flag_buf(tty_buffer *b) { return b->data + b->size; }

tty_buffer *buffer_alloc(tty_port *port, int size)
{
    // Called with the fill lock held.
    int bytes = (int)sizeof(tty_buffer) + 2 * size;
    if (port->buf.mem_used + 2 * size > port->buf.mem_limit)
        return nullptr;
    tty_buffer *b = (tty_buffer *)kmalloc((size_t)bytes, GFP_ATOMIC);
    if (!b)
        return nullptr;
    b->next = nullptr;
    b->size = size;
    b->used = 0;
    b->read = 0;
    port->buf.mem_used += 2 * size;
    return b;
}

void buffer_free(tty_port *port, tty_buffer *b)
{
    port->buf.mem_used -= 2 * b->size;
    kfree(b);
}

// The chunk with room for at least one more character, growing the chain;
// null at the limit. With the fill lock.
tty_buffer *tail_with_room(tty_port *port, size_t want)
{
    tty_bufhead *buf = &port->buf;
    tty_buffer *t = buf->tail;
    if (t && t->used < t->size)
        return t;
    int size = want > (size_t)CHUNK ? (int)((want + CHUNK - 1) / CHUNK * CHUNK) : CHUNK;
    if (size > 8 * CHUNK)
        size = 8 * CHUNK;
    tty_buffer *n = buffer_alloc(port, size);
    if (!n && size > CHUNK)
        n = buffer_alloc(port, CHUNK);
    if (!n)
        return nullptr;
    if (t)
        t->next = n;
    else
        buf->head = n;
    buf->tail = n;
    return n;
}

int insert(tty_port *port, const u8 *chars, const u8 *flags, u8 fixed, size_t size)
{
    unsigned long irq;
    spin_lock_irqsave(&port->buf.fill_lock, irq);
    size_t done = 0;
    while (done < size) {
        tty_buffer *t = tail_with_room(port, size - done);
        if (!t)
            break;
        size_t n = (size_t)(t->size - t->used);
        if (n > size - done)
            n = size - done;
        memcpy(char_buf(t) + t->used, chars + done, n);
        if (flags)
            memcpy(flag_buf(t) + t->used, flags + done, n);
        else
            memset(flag_buf(t) + t->used, fixed, n);
        t->used += (int)n;
        done += n;
    }
    spin_unlock_irqrestore(&port->buf.fill_lock, irq);
    return (int)done;
}

void flush_to_ldisc(work_struct *work)
{
    tty_port *port = container_of(work, tty_port, buf.work);
    tty_flip_flush_now(port);
}

} // namespace

extern "C" {

void tty_buffer_init(tty_port *port)
{
    tty_bufhead *buf = &port->buf;
    mutex_init(&buf->lock);
    spin_lock_init(&buf->fill_lock);
    buf->head = buf->tail = nullptr;
    buf->free_list = nullptr;
    buf->mem_used = 0;
    buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
    buf->priority = 0;
    INIT_WORK(&buf->work, flush_to_ldisc);
}

void tty_buffer_free_all(tty_port *port)
{
    tty_bufhead *buf = &port->buf;
    unsigned long irq;
    spin_lock_irqsave(&buf->fill_lock, irq);
    tty_buffer *b = buf->head;
    while (b) {
        tty_buffer *next = b->next;
        buffer_free(port, b);
        b = next;
    }
    buf->head = buf->tail = nullptr;
    int left = buf->mem_used;
    buf->mem_used = 0;
    spin_unlock_irqrestore(&buf->fill_lock, irq);
    if (left)
        printk(KERN_WARNING "we still have not freed %d bytes!\n", left);
}

int tty_buffer_request_room(tty_port *port, size_t size)
{
    unsigned long irq;
    spin_lock_irqsave(&port->buf.fill_lock, irq);
    tty_buffer *t = port->buf.tail;
    size_t room = t ? (size_t)(t->size - t->used) : 0;
    if (room < size) {
        int limit_room = port->buf.mem_limit - port->buf.mem_used;
        size_t more = limit_room > 0 ? (size_t)limit_room / 2 : 0;
        room += more;
    }
    spin_unlock_irqrestore(&port->buf.fill_lock, irq);
    return (int)(room < size ? room : size);
}

int tty_buffer_space_avail(tty_port *port)
{
    unsigned long irq;
    spin_lock_irqsave(&port->buf.fill_lock, irq);
    int queued = 0;
    for (tty_buffer *b = port->buf.head; b; b = b->next)
        queued += b->used - b->read;
    int room = (port->buf.mem_limit - port->buf.mem_used) / 2;
    tty_buffer *t = port->buf.tail;
    if (t)
        room += t->size - t->used;
    spin_unlock_irqrestore(&port->buf.fill_lock, irq);
    (void)queued;
    return room < 0 ? 0 : room;
}

int tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size)
{
    return insert(port, chars, nullptr, flag, size);
}

int tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t size)
{
    return insert(port, chars, flags, TTY_NORMAL, size);
}

void tty_flip_buffer_push(tty_port *port) { queue_work(system_unbound_wq, &port->buf.work); }

void tty_buffer_restart_work(tty_port *port) { queue_work(system_unbound_wq, &port->buf.work); }

int tty_buffer_set_limit(tty_port *port, int limit)
{
    if (limit < 2 * CHUNK)
        return -EINVAL;
    port->buf.mem_limit = limit;
    return 0;
}

void tty_buffer_cancel_work(tty_port *port) { cancel_work_sync(&port->buf.work); }

void tty_buffer_flush_work(tty_port *port) { flush_work(&port->buf.work); }

// Hands the queued characters to the discipline of the port's terminal
// until it takes no more; what it leaves stays queued until it asks again.
void tty_flip_flush_now(tty_port *port)
{
    tty_bufhead *buf = &port->buf;
    tty_struct *tty = port->itty;
    if (!tty) {
        printk(KERN_WARNING "scheduling with invalid itty\n");
        return;
    }
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (!ld)
        return;
    mutex_lock(&buf->lock);
    bool took = false;
    for (;;) {
        unsigned long irq;
        spin_lock_irqsave(&buf->fill_lock, irq);
        tty_buffer *h = buf->head;
        while (h && h->read == h->used && h != buf->tail) {
            buf->head = h->next;
            buffer_free(port, h);
            h = buf->head;
        }
        if (!h || h->read == h->used) {
            if (h && h == buf->tail && h->used == h->size) {
                // A full, drained last chunk: start again empty.
                buf->head = buf->tail = nullptr;
                buffer_free(port, h);
            }
            spin_unlock_irqrestore(&buf->fill_lock, irq);
            break;
        }
        int start = h->read;
        int count = h->used - start;
        spin_unlock_irqrestore(&buf->fill_lock, irq);
        size_t n;
        if (ld->ops->receive_buf2)
            n = ld->ops->receive_buf2(tty, char_buf(h) + start, flag_buf(h) + start, (size_t)count);
        else if (ld->ops->receive_buf) {
            ld->ops->receive_buf(tty, char_buf(h) + start, flag_buf(h) + start, (size_t)count);
            n = (size_t)count;
        } else
            n = (size_t)count;
        spin_lock_irqsave(&buf->fill_lock, irq);
        h->read += (int)n;
        spin_unlock_irqrestore(&buf->fill_lock, irq);
        if (n)
            took = true;
        if (!n)
            break;
    }
    mutex_unlock(&buf->lock);
    tty_ldisc_deref(ld);
    // A pty writer may wait for the room that just appeared.
    if (took && tty->link)
        tty_wakeup(tty->link);
}

// Throws away what is queued (TCIFLUSH) and the discipline's own input.
void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld)
{
    tty_port *port = tty->port;
    tty_bufhead *buf = &port->buf;
    mutex_lock(&buf->lock);
    unsigned long irq;
    spin_lock_irqsave(&buf->fill_lock, irq);
    for (tty_buffer *b = buf->head; b; b = b->next)
        b->read = b->used;
    spin_unlock_irqrestore(&buf->fill_lock, irq);
    if (ld && ld->ops->flush_buffer)
        ld->ops->flush_buffer(tty);
    mutex_unlock(&buf->lock);
    if (tty->link)
        tty_wakeup(tty->link);
}

} // extern "C"
