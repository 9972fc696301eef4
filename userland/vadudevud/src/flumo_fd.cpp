// The descriptor transport of streams: an edge-triggered watcher that reads
// into the read chain until the descriptor runs dry and sends the write
// chain whenever the descriptor becomes writable.
#include <vadudevud/flumo.h>

#include <cerrno>
#include <unistd.h>

namespace {

flumo_fd *fd_of(flumo *s) { return container_of(s, flumo_fd, stream); }

// Recomputes the watched events from the stream's state, so it has to be called after a change to
// eof, read_blocked or the write queue that affects them.
void fd_update(flumo_fd *sf, bool want_write = false)
{
    flumo *s = &sf->stream;
    unsigned int flags = ULOOP_EDGE_TRIGGER | ULOOP_ERROR_CB;
    if (!s->eof && !s->read_blocked)
        flags |= ULOOP_READ;
    if ((s->w.data_bytes && !s->write_error) || want_write)
        flags |= ULOOP_WRITE;
    // With neither reading nor writing wanted, the watcher is removed; the mode flags alone do not
    // keep it registered.
    if (!(flags & ULOOP_EVENT_MASK))
        uloop_fd_delete(&sf->fd);
    else
        uloop_fd_add(&sf->fd, flags);
}

void read_pending(flumo_fd *sf)
{
    flumo *s = &sf->stream;
    // An edge-triggered watcher does not report old data again, so reading goes on until the
    // descriptor has nothing left or the stream is blocked.
    while (!s->read_blocked) {
        int maxlen;
        char *buf = flumo_reserve(s, 1, &maxlen);
        if (!buf)
            break;
        ssize_t len = read(sf->fd.fd, buf, size_t(maxlen));
        if (len < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)
                return;
            // Other read errors are handled like the end of input.
            len = 0;
        }
        if (len == 0) {
            if (!s->eof)
                uloop_timeout_set(&s->state_change, 0);
            // eof must be set before fd_update, which then drops the read event.
            s->eof = true;
            fd_update(sf);
            return;
        }
        flumo_fill_read(s, int(len));
    }
}

bool write_pending(flumo_fd *sf)
{
    flumo *s = &sf->stream;
    bool done = flumo_write_pending(s);
    // Once the queue is empty the write event is no longer needed.
    if (done)
        fd_update(sf);
    return done;
}

void fd_cb(uloop_fd *fd, unsigned int events)
{
    flumo_fd *sf = container_of(fd, flumo_fd, fd);
    flumo *s = &sf->stream;
    if (events & ULOOP_READ)
        read_pending(sf);
    if (events & ULOOP_WRITE)
        write_pending(sf);
    if (fd->error && !s->write_error) {
        s->write_error = true;
        uloop_timeout_set(&s->state_change, 0);
        fd_update(sf);
    }
}

// Moves data both ways without waiting for an event; the result says whether the write queue is
// empty.
bool fd_poll(flumo *s)
{
    flumo_fd *sf = fd_of(s);
    read_pending(sf);
    return write_pending(sf);
}

int fd_write(flumo *s, const char *buf, int len, bool more)
{
    flumo_fd *sf = fd_of(s);
    int done = 0;
    while (done < len) {
        ssize_t n = write(sf->fd.fd, buf + done, size_t(len - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN) {
                // The write event is requested explicitly: flumo_write calls this before it queues
                // the remainder, so data_bytes can still be 0 here.
                fd_update(sf, true);
                return done;
            }
            return -1;
        }
        done += int(n);
    }
    return done;
}

void fd_set_read_blocked(flumo *s)
{
    fd_update(fd_of(s));
}

void fd_free(flumo *s)
{
    // Only the watcher is removed; the descriptor stays open and remains the caller's to close.
    uloop_fd_delete(&fd_of(s)->fd);
}

} // namespace

void flumo_fd_init(flumo_fd *sf, int fd)
{
    flumo *s = &sf->stream;
    // Defaults come first, because fd_update reads eof, read_blocked and write_error.
    flumo_init_defaults(s);
    sf->fd.fd = fd;
    sf->fd.cb = fd_cb;
    s->write = fd_write;
    s->free = fd_free;
    s->set_read_blocked = fd_set_read_blocked;
    s->poll = fd_poll;
    fd_update(sf);
}
