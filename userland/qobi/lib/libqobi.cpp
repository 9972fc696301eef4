// The bus client library: connection and hello, objects, calls with their
// replies, incoming calls, events, notifications, subscriptions and the
// automatic reconnection, all driven from the caller's event loop.
#include <qobi/libqobi.h>
#include <vadudevud/usock.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Runs the client side of the bus on one stream socket: it connects and takes the hello, registers
// objects, makes calls and answers incoming ones. Outgoing messages pass through send_msg, most of
// them built in the shared g_b, so one must be sent before the next is begun. Received ones go
// from qobi_handle_data to process_msg, which matches replies to entries in ctx->requests and
// hands calls to object methods. A synchronous call polls the socket itself inside
// qobi_complete_request; stack_depth then marks the wait, and incoming calls are held in
// ctx->pending until it is over. An automatic connection wraps the same steps in a one-second
// retry timer.
std::vector<qobi_acl_entry> acl_objects;

namespace {

// Receive buffers are sized in whole steps of this many bytes.
constexpr size_t kBufStep = 65536;
// How many handled messages must have fitted a smaller buffer before the large one is given up.
constexpr int kShrinkAfter = 16;

// The builder every outgoing message is put together in.
blob_buf g_b;

// A received message kept for later: a queued data reply of a blocked
// request, or an incoming call held back while a synchronous wait runs.
struct queued_msg {
    // Links the copy into a request's or the context's pending list; zeroed and unusable until the
    // caller adds it to one.
    list_head list;
    qobi_msghdr hdr;
    int fd;
    blob_attr msg[];
};

// Copies the header and the padded blob into one allocation, so the copy outlives the receive
// buffer. The copy owns `fd` only on success; on null the caller still has to close it.
queued_msg *queue_copy(const qobi_msghdr *hdr, const blob_attr *msg, int fd)
{
    size_t len = blob_pad_len(msg);
    auto *q = (queued_msg *)calloc(1, sizeof(queued_msg) + len);
    if (!q)
        return nullptr;
    q->hdr = *hdr;
    q->fd = fd;
    memcpy(q->msg, msg, len);
    return q;
}

// Unlinks, closes and frees, so the entry must still be on a list. Code that has already unlinked
// an entry frees it by hand instead.
void queue_free(queued_msg *q)
{
    list_del(&q->list);
    if (q->fd >= 0)
        close(q->fd);
    free(q);
}

// Monotonic time, so that setting the system clock neither shortens nor stretches a deadline. For
// example, 2 s and 500000000 ns give 2500.
int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Rounds up to a multiple of kBufStep: 1 gives 65536 and 65537 gives 131072.
size_t round_buf(size_t n) { return (n + kBufStep - 1) / kBufStep * kBufStep; }

// Sends one message; a failure other than EINTR/EAGAIN marks the
// connection broken.
int send_msg(qobi_context *ctx, uint16_t seq, const blob_attr *msg, int type, uint32_t peer, int fd)
{
    // An oversized message is refused before anything is written, so the connection stays usable.
    // The descriptor is closed here as well, because callers hand it over whatever the outcome.
    if (blob_pad_len(msg) > QOBI_MAX_MSGLEN) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (ctx->sock.fd < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    qobi_msghdr hdr;
    qobi_hdr_set(&hdr, type, seq, peer);
    if (qobi_send_msg_fd(ctx->sock.fd, &hdr, msg, fd) < 0) {
        // The stream may have stopped in the middle of a message, so nothing more can follow it. A
        // synchronous wait sees this flag and ends with QOBI_STATUS_CONNECTION_FAILED.
        ctx->sock.eof = true;
        return -1;
    }
    return 0;
}

// Wipes the whole request, so callbacks, priv and the notify fields must be set after the request
// is started, not before. The 16-bit sequence number wraps from 65535 to 0.
void req_init(qobi_context *ctx, qobi_request *req, uint32_t peer)
{
    memset((void *)req, 0, sizeof *req);
    INIT_LIST_HEAD(&req->list);
    INIT_LIST_HEAD(&req->pending);
    req->fd = -1;
    req->ctx = ctx;
    req->peer = peer;
    req->seq = ++ctx->request_seq;
}

// Starts a request built in g_b; returns 0 or -1 when it could not be sent.
int start_request(qobi_context *ctx, qobi_request *req, int type, uint32_t peer, int fd = -1)
{
    // `peer` is remembered as the sender the reply will carry, while the header goes out with peer
    // 0; the target itself is named inside the blob. Setting callbacks after this returns is early
    // enough, as replies are read only by the event loop or a synchronous wait.
    req_init(ctx, req, peer);
    return send_msg(ctx, req->seq, blob_buf_head(&g_b), type, 0, fd);
}

// The raw callback gets the whole message blob, the plain one just its DATA attribute. A reply
// without DATA therefore never reaches data_cb.
void deliver_data(qobi_request *req, const qobi_msghdr *hdr, blob_attr *msg)
{
    (void)hdr;
    if (req->raw_data_cb)
        req->raw_data_cb(req, QOBI_MSG_DATA, msg);
    if (req->data_cb) {
        blob_attr *tb[QOBI_ATTR_MAX];
        qobi_parse_msg(tb, msg);
        if (tb[QOBI_ATTR_DATA])
            req->data_cb(req, QOBI_MSG_DATA, tb[QOBI_ATTR_DATA]);
    }
}

// Takes a finished request off the list, hands out its queued data in
// arrival order and runs its completion callback.
void req_complete(qobi_context *ctx, qobi_request *req)
{
    (void)ctx;
    // Unlinking comes first, so a callback may free or reuse the request's list state without
    // leaving a dangling entry in ctx->requests.
    if (!list_empty(&req->list))
        list_del_init(&req->list);
    // The list and the cancelled flag are looked at afresh on each round, because a data callback
    // may abort the request. The entry in hand is already unlinked, so such an abort frees the
    // remaining ones but not this one, and the completion callback is then skipped.
    while (!list_empty(&req->pending)) {
        queued_msg *q = list_first_entry(&req->pending, queued_msg, list);
        list_del_init(&q->list);
        if (!req->cancelled)
            deliver_data(req, &q->hdr, q->msg);
        if (q->fd >= 0)
            close(q->fd);
        free(q);
    }
    if (req->complete_cb && !req->cancelled)
        req->complete_cb(req, req->status_code);
}

// Matches a reply by sequence number and sender. Only requests put on ctx->requests are found, so
// a reply to a request that was never completed, has been aborted or has timed out is dropped by
// process_reply.
qobi_request *find_request(qobi_context *ctx, const qobi_msghdr *hdr)
{
    uint16_t seq = qobi_hdr_seq(hdr);
    uint32_t peer = qobi_hdr_peer(hdr);
    qobi_request *req;
    list_for_each_entry(req, &ctx->requests, list) {
        if (req->seq != seq || req->cancelled)
            continue;
        // The subscribers of a notification answer with their own ids.
        if (req->peer == peer || (req->notify && req->notify_pending > 0))
            return req;
    }
    return nullptr;
}

// Counts the members of the SUBSCRIBERS attribute; a missing attribute counts as 0.
int count_subscribers(blob_attr *subs)
{
    int n = 0;
    if (!subs)
        return 0;
    blob_attr *cur;
    size_t rem;
    blob_for_each_attr(cur, subs, rem)
        n++;
    return n;
}

// Applies one status message and decides whether the request is finished. An ordinary call ends
// with its first status. A notification starts with notify_pending at -1 for the daemon's answer
// and then counts the subscribers down: with three of them it goes from -1 to 3, then 2, 1 and 0,
// and the last answer finishes it.
void process_status(qobi_context *ctx, qobi_request *req, const qobi_msghdr *hdr, blob_attr **tb)
{
    int status = tb[QOBI_ATTR_STATUS] ? blob_get_int32(tb[QOBI_ATTR_STATUS]) : QOBI_STATUS_INVALID_ARGUMENT;
    if (req->notify) {
        if (req->notify_pending < 0) {
            // The daemon's answer: whom the notification reached.
            int n = count_subscribers(tb[QOBI_ATTR_SUBSCRIBERS]);
            // A refusal, or a notification that reached nobody, falls through and finishes the
            // request with this status.
            req->status_code = status;
            if (status == QOBI_STATUS_OK && n > 0) {
                req->notify_pending = n;
                return;
            }
        } else {
            // One subscriber's answer.
            if (qobi_hdr_peer(hdr) != req->peer && status != QOBI_STATUS_OK)
                req->status_code = status;
            // A failing subscriber does not end the wait for the others; if several fail, the last
            // failure received is what the caller gets.
            if (--req->notify_pending > 0)
                return;
        }
    } else {
        req->status_code = status;
    }
    // Ends the loop in qobi_complete_request and keeps qobi_complete_request_async from listing
    // the request again.
    req->status_msg = true;
    list_del_init(&req->list);
    if (req->blocked) {
        // The synchronous wait collecting this request finishes it.
        ctx->cancel_poll = true;
        return;
    }
    req_complete(ctx, req);
}

// Handles STATUS and DATA messages. `fd` is in and out: it is set to -1 when a callback takes the
// descriptor over, otherwise process_msg closes it.
void process_reply(qobi_context *ctx, const qobi_msghdr *hdr, blob_attr *msg, int *fd)
{
    qobi_request *req = find_request(ctx, hdr);
    if (!req)
        return;
    blob_attr *tb[QOBI_ATTR_MAX];
    qobi_parse_msg(tb, msg);
    // The descriptor is passed on at once, even for a blocked request, so fd_cb can run inside a
    // synchronous wait, unlike the data callbacks.
    if (*fd >= 0 && req->fd_cb) {
        int f = *fd;
        *fd = -1;
        req->fd_cb(req, f);
    }
    if (hdr->type == QOBI_MSG_STATUS) {
        process_status(ctx, req, hdr, tb);
        return;
    }
    if (!req->data_cb && !req->raw_data_cb)
        return;
    if (req->blocked) {
        // While the request is blocked its data is only stored; req_complete delivers it once the
        // wait is over, when a callback may start calls of its own. The copy carries no
        // descriptor, since that was dealt with above. If memory runs out, this piece of data is
        // lost.
        queued_msg *q = queue_copy(hdr, msg, -1);
        if (q)
            list_add_tail(&q->list, &req->pending);
        return;
    }
    deliver_data(req, hdr, msg);
}

// Sends the status that ends an incoming call. The caller's sequence number and peer are echoed,
// as the other side matches its request by them.
void send_status_msg(qobi_context *ctx, uint16_t seq, uint32_t peer, uint32_t objid, int status)
{
    blob_buf_init(&g_b, 0);
    blob_put_int32(&g_b, QOBI_ATTR_STATUS, (uint32_t)status);
    blob_put_int32(&g_b, QOBI_ATTR_OBJID, objid);
    send_msg(ctx, seq, blob_buf_head(&g_b), QOBI_MSG_STATUS, peer, -1);
}

// Null for an id this context has not registered.
qobi_object *find_object(qobi_context *ctx, uint32_t id)
{
    auto it = ctx->objects->find(id);
    return it == ctx->objects->end() ? nullptr : it->second;
}

// Works only for an object embedded in a qobi_subscriber, which container_of steps back to.
// Without a callback the call is answered with status 0.
int subscriber_cb(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                  blob_attr *msg)
{
    auto *sub = container_of(obj, qobi_subscriber, obj);
    if (sub->cb)
        return sub->cb(ctx, obj, req, method, msg);
    return 0;
}

// The event's name arrives as the method name. The event callback has no result, so the answer is
// status 0 in every case.
int event_cb(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
             blob_attr *msg)
{
    (void)req;
    auto *ev = container_of(obj, qobi_event_handler, obj);
    if (ev->cb)
        ev->cb(ctx, ev, method, msg);
    return 0;
}

// The null name lets one entry take any method name. The address of this table also serves as a
// mark: process_incoming compares against it to tell whether an object lies inside a
// qobi_subscriber.
const qobi_method subscriber_method = {nullptr, subscriber_cb, 0, 0, nullptr, 0};
const qobi_method event_method = {nullptr, event_cb, 0, 0, nullptr, 0};

// Runs one incoming call and answers it with the handler's return value as status. Lookup failures
// are answered the same way, with the matching status code, and a call that names no object id is
// answered with id 0.
void process_invoke(qobi_context *ctx, const qobi_msghdr *hdr, blob_attr **tb, int *fd)
{
    qobi_request_data req = {};
    req.peer = qobi_hdr_peer(hdr);
    req.seq = qobi_hdr_seq(hdr);
    // The descriptor moves into the request. A handler that wants it resets req.fd to -1; whatever
    // is left there afterwards is closed below.
    req.fd = *fd;
    *fd = -1;
    // Names longer than 63 characters are cut to fit, always with a terminating zero.
    if (tb[QOBI_ATTR_USER])
        snprintf(req.acl_user, sizeof req.acl_user, "%s", blob_get_string(tb[QOBI_ATTR_USER]));
    if (tb[QOBI_ATTR_GROUP])
        snprintf(req.acl_group, sizeof req.acl_group, "%s", blob_get_string(tb[QOBI_ATTR_GROUP]));
    req.no_reply = tb[QOBI_ATTR_NO_REPLY] && blob_get_int8(tb[QOBI_ATTR_NO_REPLY]);

    int ret;
    qobi_object *obj = nullptr;
    if (tb[QOBI_ATTR_OBJID]) {
        req.object = blob_get_u32(tb[QOBI_ATTR_OBJID]);
        obj = find_object(ctx, req.object);
    }
    if (!obj) {
        ret = QOBI_STATUS_NOT_FOUND;
    } else if (!tb[QOBI_ATTR_METHOD]) {
        ret = QOBI_STATUS_INVALID_ARGUMENT;
    } else {
        const char *method = blob_get_string(tb[QOBI_ATTR_METHOD]);
        const qobi_method *m = nullptr;
        // The first match wins, so an entry with a null name hides the entries that follow it and
        // belongs at the end of a table.
        for (int i = 0; i < obj->n_methods; i++) {
            if (!obj->methods[i].name || !strcmp(obj->methods[i].name, method)) {
                m = &obj->methods[i];
                break;
            }
        }
        if (!m)
            ret = QOBI_STATUS_METHOD_NOT_FOUND;
        else if (!tb[QOBI_ATTR_DATA])
            ret = QOBI_STATUS_INVALID_ARGUMENT;
        else
            ret = m->handler(ctx, obj, &req, method, tb[QOBI_ATTR_DATA]);
    }
    if (req.fd >= 0)
        close(req.fd);
    // A deferred call gets its status later, from qobi_complete_deferred_request working on the
    // handler's copy of the request.
    if (req.no_reply || req.deferred)
        return;
    send_status_msg(ctx, req.seq, req.peer, req.object, ret);
}

// Dispatches a message that was not a reply, either straight from the socket or from the pending
// queue. Messages that lack a needed attribute or name an unknown object are dropped without an
// answer, except for calls, which process_invoke answers itself.
void process_incoming(qobi_context *ctx, const qobi_msghdr *hdr, blob_attr *msg, int *fd)
{
    blob_attr *tb[QOBI_ATTR_MAX];
    qobi_parse_msg(tb, msg);
    switch (hdr->type) {
    case QOBI_MSG_INVOKE:
        process_invoke(ctx, hdr, tb, fd);
        break;
    case QOBI_MSG_NOTIFY: {
        if (!tb[QOBI_ATTR_OBJID] || !tb[QOBI_ATTR_ACTIVE])
            break;
        qobi_object *obj = find_object(ctx, blob_get_u32(tb[QOBI_ATTR_OBJID]));
        if (!obj)
            break;
        // The flag is updated before the callback, so the callback can read the new state from the
        // object.
        obj->has_subscribers = blob_get_int8(tb[QOBI_ATTR_ACTIVE]) != 0;
        if (obj->subscribe_cb)
            obj->subscribe_cb(ctx, obj);
        break;
    }
    case QOBI_MSG_UNSUBSCRIBE: {
        if (!tb[QOBI_ATTR_OBJID] || !tb[QOBI_ATTR_TARGET])
            break;
        qobi_object *obj = find_object(ctx, blob_get_u32(tb[QOBI_ATTR_OBJID]));
        // container_of would yield a wrong pointer for any other kind of object, so the method
        // table is checked first.
        if (!obj || obj->methods != &subscriber_method)
            break;
        auto *sub = container_of(obj, qobi_subscriber, obj);
        if (sub->remove_cb)
            sub->remove_cb(ctx, sub, blob_get_u32(tb[QOBI_ATTR_TARGET]));
        break;
    }
    default:
        break;
    }
}

// Replays held-back messages in arrival order. Each is unlinked before it is handled, because its
// handler may make a synchronous call whose end runs this function again on the rest of the queue.
void process_pending(qobi_context *ctx)
{
    while (!list_empty(&ctx->pending) && ctx->stack_depth == 0) {
        queued_msg *q = list_first_entry(&ctx->pending, queued_msg, list);
        list_del_init(&q->list);
        int fd = q->fd;
        q->fd = -1;
        process_incoming(ctx, &q->hdr, q->msg, &fd);
        if (fd >= 0)
            close(fd);
        free(q);
    }
}

// Runs from the event loop shortly after a synchronous wait has ended. If a wait is still in
// progress, process_pending leaves the queue alone and the end of that wait sets the timer anew.
void pending_timer_cb(uloop_timeout *t)
{
    auto *ctx = container_of(t, qobi_context, pending_timer);
    process_pending(ctx);
}

// Routes one received message and owns `fd`: a branch that passes it on sets it to -1, and what
// remains is closed at the end.
void process_msg(qobi_context *ctx, const qobi_msghdr *hdr, blob_attr *msg, int fd)
{
    switch (hdr->type) {
    case QOBI_MSG_STATUS:
    case QOBI_MSG_DATA:
        process_reply(ctx, hdr, msg, &fd);
        break;
    case QOBI_MSG_INVOKE:
    case QOBI_MSG_UNSUBSCRIBE:
    case QOBI_MSG_NOTIFY:
        if (ctx->stack_depth > 0) {
            // Never run handlers inside a synchronous wait.
            queued_msg *q = queue_copy(hdr, msg, fd);
            if (q) {
                // The queued copy owns the descriptor now. If the copy failed, the message is
                // dropped and the descriptor closed below.
                fd = -1;
                list_add_tail(&q->list, &ctx->pending);
                // Outside the event loop the timer would never fire; qobi_complete_request then
                // empties the queue directly.
                if (ctx->sock.registered)
                    uloop_timeout_set(&ctx->pending_timer, 1);
            }
            break;
        }
        process_incoming(ctx, hdr, msg, &fd);
        break;
    case QOBI_MSG_MONITOR:
        if (ctx->monitor_cb)
            ctx->monitor_cb(ctx, qobi_hdr_seq(hdr), msg);
        break;
    default:
        break;
    }
    if (fd >= 0)
        close(fd);
}

// Keeps the receive buffer sized to the traffic: it grows at once for a
// large message and shrinks after a run of smaller ones.
void resize_buffer(qobi_context *ctx, size_t need)
{
    // `need` is the size of the message just handled. With a buffer of 131072 bytes, sixteen
    // messages in a row of up to 65536 bytes bring it down to 65536; one larger message in between
    // starts the count again.
    size_t want = round_buf(need < 1 ? 1 : need);
    if (want < ctx->rx.buf_size) {
        // Never shrink under a message that is half read.
        if (++ctx->msgbuf_reduction_counter >= kShrinkAfter && ctx->rx.have == 0) {
            // A failed realloc leaves the old buffer valid, so it is simply kept.
            uint8_t *nb = (uint8_t *)realloc(ctx->rx.buf, want);
            if (nb) {
                ctx->rx.buf = nb;
                ctx->rx.buf_size = want;
            }
            ctx->msgbuf_reduction_counter = 0;
        }
    } else {
        ctx->msgbuf_reduction_counter = 0;
    }
    ctx->msgbuf = ctx->rx.buf;
    ctx->msgbuf_size = ctx->rx.buf_size;
}

// Ends the event loop, but only when the loop watches this socket; a caller using synchronous
// calls alone learns of the loss from their status.
void default_connection_lost(qobi_context *ctx)
{
    if (ctx->sock.registered)
        uloop_end();
}

// Waits for `events` on `fd` (-1: only sleeps `slice` ms) until `deadline`
// (0: none). 1 when ready, 0 at the deadline or when a cancelling signal
// (SIGTERM, SIGINT) ended the wait, -1 on a poll error.
int wait_until(int fd, short events, int64_t deadline, int slice = -1)
{
    for (;;) {
        // The time left is worked out on each round, so an interrupted or early wake-up does not
        // prolong the wait. With a slice of 10 and 4 ms left the poll lasts 4 ms.
        int wait = slice;
        if (deadline) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                return 0;
            if (wait < 0 || left < wait)
                wait = (int)left;
        }
        pollfd p = {fd, events, 0};
        int r = poll(&p, fd >= 0 ? 1 : 0, wait);
        if (r < 0 && errno != EINTR)
            return -1;
        if (r < 0 && uloop_cancelled)
            return 0;
        // Without a descriptor, a poll that ran its full time counts as ready: the sleep is done
        // and the caller may try again.
        if (r > 0 || (r == 0 && fd < 0))
            return 1;
    }
}

// Connects without blocking: a listener with a full backlog is tried again
// until the deadline.
int connect_socket(const char *path, int64_t deadline)
{
    for (;;) {
        int fd = usock(USOCK_UNIX | USOCK_NONBLOCK, path, nullptr);
        // Any error but EAGAIN is final and returned at once.
        if (fd >= 0 || errno != EAGAIN)
            return fd;
        if (wait_until(-1, 0, deadline, 10) <= 0)
            return -1;
    }
}

} // namespace

// Reads and handles messages until the socket has no more, a blocked request is finished, the loop
// is cancelled or the socket is closed. It is re-entered when a handler makes a synchronous call,
// so no receive state may be held in ctx->rx while a message is being handled.
void qobi_handle_data(uloop_fd *u, unsigned events)
{
    (void)events;
    auto *ctx = container_of(u, qobi_context, sock);
    for (;;) {
        qobi_rx_result r = qobi_rx_read(u->fd, &ctx->rx);
        if (r == QOBI_RX_AGAIN)
            break;
        if (r != QOBI_RX_MESSAGE) {
            u->eof = true;
            break;
        }
        // A handler may wait for a reply and so read from the socket again:
        // the message keeps its buffer, and the reader starts afresh.
        uint8_t *mbuf = ctx->rx.buf;
        size_t mbuf_size = ctx->rx.buf_size;
        blob_attr *msg = (blob_attr *)mbuf;
        qobi_msghdr hdr = ctx->rx.hdr;
        int fd = ctx->rx.fd;
        size_t need = blob_pad_len(msg);
        // Detaches the buffer from the reader; otherwise a nested read would overwrite the message
        // the handler is still using.
        ctx->rx.buf = nullptr;
        ctx->rx.buf_size = 0;
        qobi_rx_reset(&ctx->rx);
        process_msg(ctx, &hdr, msg, fd);
        if (ctx->rx.buf) {
            // Nested reads made their own buffer, which may hold the start
            // of the next message.
            free(mbuf);
        } else {
            ctx->rx.buf = mbuf;
            ctx->rx.buf_size = mbuf_size;
        }
        resize_buffer(ctx, need);
        // A handler may have closed the connection, which shows as a negative descriptor. Data
        // left unread stays in the socket for the next call.
        if (uloop_cancelled || ctx->cancel_poll || u->fd < 0)
            break;
    }
    // Runs after the loop, so messages received ahead of the end of the stream are handled first.
    if (u->eof && ctx->connection_lost)
        ctx->connection_lost(ctx);
}

// Drops the old socket, connects, takes the hello and registers the known objects again. The
// caller has to add the socket to the event loop afterwards, since it is removed here. Returns 0
// or a status code; on failure the object map is kept for the next attempt.
int qobi_reconnect(qobi_context *ctx, const char *path)
{
    if (!path)
        path = QOBI_DEFAULT_SOCKET;
    if (ctx->sock.fd >= 0) {
        if (ctx->sock.registered)
            uloop_fd_delete(&ctx->sock);
        close(ctx->sock.fd);
        ctx->sock.fd = -1;
    }
    ctx->sock.eof = false;
    ctx->sock.error = false;
    // A message half read from the old stream must not be continued with bytes of the new one.
    ctx->rx.have = 0;
    if (ctx->rx.fd >= 0)
        close(ctx->rx.fd);
    ctx->rx.fd = -1;

    // Connecting and the hello keep to the context's time-out, and a
    // cancelling signal ends the wait.
    int64_t deadline = ctx->connect_timeout > 0 ? now_ms() + ctx->connect_timeout : 0;
    int fd = connect_socket(path, deadline);
    if (fd < 0)
        return QOBI_STATUS_CONNECTION_FAILED;

    qobi_rx_result r;
    while ((r = qobi_rx_read(fd, &ctx->rx)) == QOBI_RX_AGAIN)
        if (wait_until(fd, POLLIN, deadline) <= 0)
            break;
    // The first message has to be a hello, and its peer field is this client's id, for which 0 is
    // not valid. A wait that ended early lands here too, with the result still at QOBI_RX_AGAIN.
    if (r != QOBI_RX_MESSAGE || ctx->rx.hdr.type != QOBI_MSG_HELLO ||
        qobi_hdr_peer(&ctx->rx.hdr) == 0) {
        if (ctx->rx.fd >= 0)
            close(ctx->rx.fd);
        qobi_rx_reset(&ctx->rx);
        close(fd);
        return QOBI_STATUS_UNKNOWN_ERROR;
    }
    ctx->local_id = qobi_hdr_peer(&ctx->rx.hdr);
    if (ctx->rx.fd >= 0)
        close(ctx->rx.fd);
    qobi_rx_reset(&ctx->rx);
    ctx->msgbuf = ctx->rx.buf;
    ctx->msgbuf_size = ctx->rx.buf_size;

    // Set before the objects are added, because that sends through ctx->sock.
    ctx->sock.fd = fd;

    // Register every known object again: the daemon hands out new ids.
    std::vector<qobi_object *> objs;
    // The pointers are copied out first, as qobi_add_object inserts into the same map.
    for (auto &[id, obj] : *ctx->objects)
        objs.push_back(obj);
    ctx->objects->clear();
    // Ids are cleared in a pass of their own. Of several objects sharing a type, the first then
    // sends the signature and receives the type id, and the later ones send just that id; clearing
    // in the loop below would wipe it each time.
    for (qobi_object *obj : objs) {
        obj->id = 0;
        if (obj->type)
            obj->type->id = 0;
    }
    for (qobi_object *obj : objs)
        qobi_add_object(ctx, obj);
    return 0;
}

// Sets up a context in memory the caller provides and connects it. The old contents are
// overwritten without being released, so a context in use must go through qobi_shutdown first. On
// -1 what was allocated stays in the context.
int qobi_connect_ctx_timeout(qobi_context *ctx, const char *path, int timeout_ms)
{
    uloop_init();
    memset((void *)ctx, 0, sizeof *ctx);
    ctx->connect_timeout = timeout_ms;
    ctx->objects = new std::map<uint32_t, qobi_object *>;
    INIT_LIST_HEAD(&ctx->requests);
    INIT_LIST_HEAD(&ctx->pending);
    ctx->sock.fd = -1;
    ctx->sock.cb = qobi_handle_data;
    ctx->pending_timer.cb = pending_timer_cb;
    ctx->rx.fd = -1;
    ctx->rx.buf = (uint8_t *)malloc(kBufStep);
    if (!ctx->rx.buf)
        return -1;
    ctx->rx.buf_size = kBufStep;
    ctx->msgbuf = ctx->rx.buf;
    ctx->msgbuf_size = kBufStep;
    ctx->connection_lost = default_connection_lost;
    if (qobi_reconnect(ctx, path) != 0)
        return -1;
    return 0;
}

int qobi_connect_ctx(qobi_context *ctx, const char *path)
{
    return qobi_connect_ctx_timeout(ctx, path, 0);
}

// Allocates the context as well; on failure it is released here and null is returned, otherwise it
// is the caller's to free with qobi_free.
qobi_context *qobi_connect_timeout(const char *path, int timeout_ms)
{
    auto *ctx = (qobi_context *)calloc(1, sizeof(qobi_context));
    if (!ctx)
        return nullptr;
    if (qobi_connect_ctx_timeout(ctx, path, timeout_ms) != 0) {
        qobi_free(ctx);
        return nullptr;
    }
    return ctx;
}

qobi_context *qobi_connect(const char *path) { return qobi_connect_timeout(path, 0); }

namespace {

// Tries once per second until the connection is back. The connect callback is not run again, as
// qobi_reconnect restores the objects by itself.
void auto_reconnect_cb(uloop_timeout *t)
{
    auto *conn = container_of(t, qobi_auto_conn, timer);
    if (qobi_reconnect(&conn->ctx, conn->path) != 0) {
        uloop_timeout_set(&conn->timer, 1000);
        return;
    }
    qobi_add_uloop(&conn->ctx);
}

// Leaves the loop before closing the descriptor, then starts the retry timer. The negative
// descriptor also tells a synchronous wait further up the stack that the link is gone.
void auto_connection_lost(qobi_context *ctx)
{
    auto *conn = container_of(ctx, qobi_auto_conn, ctx);
    if (ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
    if (ctx->sock.fd >= 0) {
        close(ctx->sock.fd);
        ctx->sock.fd = -1;
    }
    uloop_timeout_set(&conn->timer, 1000);
}

// Once connected: losing the link starts the reconnect timer, and the
// caller's callback runs before the context joins the loop.
void auto_connected(qobi_auto_conn *conn)
{
    // From here on the timer means reconnecting rather than the first connection, so the callback
    // runs once in the life of `conn`.
    conn->ctx.connection_lost = auto_connection_lost;
    conn->timer.cb = auto_reconnect_cb;
    if (conn->cb)
        conn->cb(&conn->ctx);
    qobi_add_uloop(&conn->ctx);
}

// Repeats the first connection attempt each second until it succeeds.
void auto_connect_cb(uloop_timeout *t)
{
    auto *conn = container_of(t, qobi_auto_conn, timer);
    if (qobi_reconnect(&conn->ctx, conn->path) != 0) {
        fprintf(stderr, "failed to connect to qobi\n");
        uloop_timeout_set(&conn->timer, 1000);
        return;
    }
    auto_connected(conn);
}

} // namespace

void qobi_auto_connect(qobi_auto_conn *conn)
{
    // Set before connecting, so the timer has its callback ready if the attempt fails. `conn` must
    // stay in place afterwards, as the timer and the socket callbacks find it through
    // container_of.
    conn->timer.cb = auto_connect_cb;
    if (qobi_connect_ctx(&conn->ctx, conn->path) != 0) {
        fprintf(stderr, "failed to connect to qobi\n");
        // Keep the initialised context; later attempts reconnect it.
        conn->ctx.connection_lost = default_connection_lost;
        uloop_timeout_set(&conn->timer, 1000);
        return;
    }
    auto_connected(conn);
}

// Closes the connection and releases what the context holds, but not the context itself.
// Registered objects and requests belong to the caller and are not freed. The object map is gone
// afterwards, so the context must be set up anew before it is used again.
void qobi_shutdown(qobi_context *ctx)
{
    blob_buf_free(&g_b);
    if (ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
    if (ctx->sock.fd >= 0)
        close(ctx->sock.fd);
    ctx->sock.fd = -1;
    uloop_timeout_cancel(&ctx->pending_timer);
    if (ctx->pending.next) {
        while (!list_empty(&ctx->pending))
            queue_free(list_first_entry(&ctx->pending, queued_msg, list));
    }
    qobi_rx_free(&ctx->rx);
    ctx->msgbuf = nullptr;
    ctx->msgbuf_size = 0;
    delete ctx->objects;
    ctx->objects = nullptr;
}

void qobi_free(qobi_context *ctx)
{
    if (!ctx)
        return;
    qobi_shutdown(ctx);
    free(ctx);
}

// ---------------------------------------------------------------------------
// Requests

void qobi_complete_request_async(qobi_context *ctx, qobi_request *req)
{
    if (!list_empty(&req->list) || req->status_msg)
        return;
    list_add(&req->list, &ctx->requests);
}

// Forgets the request without running its completion callback and discards its queued data.
// Nothing is sent to the other side; a late reply just finds no match. The request's memory may be
// reused afterwards.
void qobi_abort_request(qobi_context *ctx, qobi_request *req)
{
    (void)ctx;
    req->cancelled = true;
    while (!list_empty(&req->pending))
        queue_free(list_first_entry(&req->pending, queued_msg, list));
    if (!list_empty(&req->list))
        list_del_init(&req->list);
}

// Waits for the request's status with its own poll, not the event loop, so timers and other
// descriptors stand still meanwhile. A timeout of 0 waits without limit. The request is unlinked
// before this returns, also on a time-out, which is what lets callers keep it on their stack.
int qobi_complete_request(qobi_context *ctx, qobi_request *req, int timeout)
{
    int64_t deadline = now_ms() + timeout;
    int ret = -1;
    qobi_complete_request_async(ctx, req);
    qobi_complete_handler_t saved = req->complete_cb;
    req->complete_cb = nullptr;
    req->blocked = true;
    ctx->stack_depth++;

    while (!req->status_msg) {
        int wait = -1;
        if (timeout) {
            int64_t left = deadline - now_ms();
            if (left <= 0) {
                ret = QOBI_STATUS_TIMEOUT;
                break;
            }
            wait = (int)left;
        }
        if (ctx->sock.fd < 0 || ctx->sock.eof) {
            ret = QOBI_STATUS_CONNECTION_FAILED;
            break;
        }
        pollfd p = {ctx->sock.fd, POLLIN | POLLERR | POLLHUP, 0};
        int pr = poll(&p, 1, wait);
        if (pr < 0 && errno != EINTR) {
            ret = QOBI_STATUS_CONNECTION_FAILED;
            break;
        }
        if (pr <= 0)
            continue;
        // Cleared before reading so an old stop request does not cut it short, and again
        // afterwards so that an outer qobi_handle_data, whose handler made this call, goes on with
        // its own messages.
        ctx->cancel_poll = false;
        qobi_handle_data(&ctx->sock, ULOOP_READ);
        ctx->cancel_poll = false;
        // A status that arrived just before the connection closed still counts as the result.
        if (!req->status_msg && (ctx->sock.eof || ctx->sock.fd < 0)) {
            ret = QOBI_STATUS_CONNECTION_FAILED;
            break;
        }
    }
    if (req->status_msg)
        ret = req->status_code;
    else
        req->status_code = ret;
    // Also set after a failure, so the request cannot be listed again.
    req->status_msg = true;

    // The depth is lowered before the callbacks run, so they are treated as being outside this
    // wait and may make calls themselves.
    ctx->stack_depth--;
    req->blocked = false;
    req->complete_cb = saved;
    req_complete(ctx, req);
    if (ctx->stack_depth == 0 && !list_empty(&ctx->pending)) {
        // Without the event loop there is no timer to rely on, so the held-back calls are handled
        // here; with it they run 1 ms later, after the caller has had its result.
        if (!ctx->sock.registered)
            process_pending(ctx);
        else
            uloop_timeout_set(&ctx->pending_timer, 1);
    }
    return ret;
}

// Sends the call but does not list the request: the caller sets its callbacks and then uses
// qobi_complete_request or its asynchronous form. The payload of `msg` is copied into g_b, so
// `msg` can be released on return. Any send failure is reported as QOBI_STATUS_INVALID_ARGUMENT.
int qobi_invoke_async_fd(qobi_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                         qobi_request *req, int fd)
{
    blob_buf_init(&g_b, 0);
    blob_put_int32(&g_b, QOBI_ATTR_OBJID, obj);
    blob_put_string(&g_b, QOBI_ATTR_METHOD, method);
    if (msg)
        blob_put(&g_b, QOBI_ATTR_DATA, blob_data(msg), (unsigned)blob_len(msg));
    if (start_request(ctx, req, QOBI_MSG_INVOKE, obj, fd) < 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    return 0;
}

int qobi_invoke_fd(qobi_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                   qobi_data_handler_t cb, void *priv, int timeout, int fd)
{
    qobi_request req;
    int ret = qobi_invoke_async_fd(ctx, obj, method, msg, &req, fd);
    if (ret)
        return ret;
    req.data_cb = cb;
    req.priv = priv;
    return qobi_complete_request(ctx, &req, timeout);
}

// ---------------------------------------------------------------------------
// Objects

namespace {

// Takes over the ids the daemon assigned. It is used as a raw callback because they are attributes
// of the message itself, not of its DATA. Storing the type id spares later objects of this type
// the signature.
void add_object_cb(qobi_request *req, int type, blob_attr *msg)
{
    (void)type;
    auto *obj = (qobi_object *)req->priv;
    blob_attr *tb[QOBI_ATTR_MAX];
    qobi_parse_msg(tb, msg);
    if (!tb[QOBI_ATTR_OBJID])
        return;
    obj->id = blob_get_u32(tb[QOBI_ATTR_OBJID]);
    if (tb[QOBI_ATTR_OBJTYPE] && obj->type)
        obj->type->id = blob_get_u32(tb[QOBI_ATTR_OBJTYPE]);
}

void remove_object_cb(qobi_request *req, int type, blob_attr *msg)
{
    (void)type;
    auto *obj = (qobi_object *)req->priv;
    blob_attr *tb[QOBI_ATTR_MAX];
    qobi_parse_msg(tb, msg);
    if (!tb[QOBI_ATTR_OBJID])
        return;
    // The map is keyed by the id, so the entry has to go before the id is cleared.
    req->ctx->objects->erase(obj->id);
    obj->id = 0;
    if (tb[QOBI_ATTR_OBJTYPE] && obj->type)
        obj->type->id = 0;
}

// Writes one table per named method, mapping argument names to their blobmsg types. Entries
// without a name cannot be published and are skipped.
void put_signature(const qobi_object_type *type)
{
    void *sig = blob_nest_start(&g_b, QOBI_ATTR_SIGNATURE);
    for (int i = 0; i < type->n_methods; i++) {
        const qobi_method *m = &type->methods[i];
        if (!m->name)
            continue;
        void *t = blobmsg_open_table(&g_b, m->name);
        for (int j = 0; j < m->n_policy; j++) {
            // For example, mask 5 publishes entries 0 and 2 and leaves out entry 1, while mask 0
            // publishes all of them.
            if (m->mask && !(m->mask & (1u << j)))
                continue;
            if (!m->policy[j].name)
                continue;
            blobmsg_add_u32(&g_b, m->policy[j].name, (uint32_t)m->policy[j].type);
        }
        blobmsg_close_table(&g_b, t);
    }
    blob_nest_end(&g_b, sig);
}

} // namespace

// Registers the object and waits for its id. The map keeps the pointer, so the object must stay
// alive until it is removed. The signature comes from obj->type, but calls are dispatched through
// obj->methods, so both have to be filled in. An object without a name or type is announced by an
// empty message.
int qobi_add_object(qobi_context *ctx, qobi_object *obj)
{
    blob_buf_init(&g_b, 0);
    if (obj->name && obj->type) {
        blob_put_string(&g_b, QOBI_ATTR_OBJPATH, obj->name);
        if (obj->type->id)
            blob_put_int32(&g_b, QOBI_ATTR_OBJTYPE, obj->type->id);
        else
            put_signature(obj->type);
    }
    qobi_request req;
    if (start_request(ctx, &req, QOBI_MSG_ADD_OBJECT, 0) < 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    req.raw_data_cb = add_object_cb;
    req.priv = obj;
    int ret = qobi_complete_request(ctx, &req, 0);
    if (ret)
        return ret;
    // The daemon reported success but sent no id, so the object could not be reached by calls.
    if (!obj->id)
        return QOBI_STATUS_NO_DATA;
    (*ctx->objects)[obj->id] = obj;
    return 0;
}

// remove_object_cb takes the object out of the map and clears its id. An id that is still set
// after a successful status means no confirmation came, and the object stays registered here.
int qobi_remove_object(qobi_context *ctx, qobi_object *obj)
{
    blob_buf_init(&g_b, 0);
    blob_put_int32(&g_b, QOBI_ATTR_OBJID, obj->id);
    qobi_request req;
    if (start_request(ctx, &req, QOBI_MSG_REMOVE_OBJECT, 0) < 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    req.raw_data_cb = remove_object_cb;
    req.priv = obj;
    int ret = qobi_complete_request(ctx, &req, 0);
    if (ret)
        return ret;
    if (obj->id)
        return QOBI_STATUS_NO_DATA;
    return 0;
}

// Must precede qobi_subscribe, which sends the object id obtained here.
int qobi_register_subscriber(qobi_context *ctx, qobi_subscriber *sub)
{
    sub->obj.methods = &subscriber_method;
    sub->obj.n_methods = 1;
    return qobi_add_object(ctx, &sub->obj);
}

namespace {

int subscribe_msg(qobi_context *ctx, qobi_subscriber *sub, uint32_t id, int type)
{
    blob_buf_init(&g_b, 0);
    blob_put_int32(&g_b, QOBI_ATTR_OBJID, sub->obj.id);
    blob_put_int32(&g_b, QOBI_ATTR_TARGET, id);
    qobi_request req;
    if (start_request(ctx, &req, type, 0) < 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    return qobi_complete_request(ctx, &req, 0);
}

// Carries a lookup's target through req->priv: either a callback with its argument, or `id` when
// just the number is wanted.
struct lookup_priv {
    qobi_lookup_handler_t cb;
    void *priv;
    uint32_t *id;
};

// Runs once per object reported. The path and signature point into the message, which is freed
// after the callback, so a handler has to copy what it wants to keep.
void lookup_cb(qobi_request *req, int type, blob_attr *msg)
{
    (void)type;
    auto *lp = (lookup_priv *)req->priv;
    blob_attr *tb[QOBI_ATTR_MAX];
    qobi_parse_msg(tb, msg);
    if (!tb[QOBI_ATTR_OBJID] || !tb[QOBI_ATTR_OBJPATH])
        return;
    qobi_object_data d = {};
    d.id = blob_get_u32(tb[QOBI_ATTR_OBJID]);
    d.type_id = tb[QOBI_ATTR_OBJTYPE] ? blob_get_u32(tb[QOBI_ATTR_OBJTYPE]) : 0;
    d.path = blob_get_string(tb[QOBI_ATTR_OBJPATH]);
    d.signature = tb[QOBI_ATTR_SIGNATURE];
    if (lp->id) {
        // Keeps the first id if several objects answer.
        if (!*lp->id)
            *lp->id = d.id;
        return;
    }
    if (lp->cb)
        lp->cb(req->ctx, &d, lp->priv);
}

// Without a path no name is sent with the request. `lp` may live on the caller's stack because the
// call is completed before this returns.
int do_lookup(qobi_context *ctx, const char *path, lookup_priv *lp)
{
    blob_buf_init(&g_b, 0);
    if (path)
        blob_put_string(&g_b, QOBI_ATTR_OBJPATH, path);
    qobi_request req;
    if (start_request(ctx, &req, QOBI_MSG_LOOKUP, 0) < 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    req.raw_data_cb = lookup_cb;
    req.priv = lp;
    return qobi_complete_request(ctx, &req, 0);
}

} // namespace

int qobi_subscribe(qobi_context *ctx, qobi_subscriber *sub, uint32_t id)
{
    return subscribe_msg(ctx, sub, id, QOBI_MSG_SUBSCRIBE);
}

int qobi_unsubscribe(qobi_context *ctx, qobi_subscriber *sub, uint32_t id)
{
    return subscribe_msg(ctx, sub, id, QOBI_MSG_UNSUBSCRIBE);
}

int qobi_lookup(qobi_context *ctx, const char *path, qobi_lookup_handler_t cb, void *priv)
{
    lookup_priv lp = {cb, priv, nullptr};
    return do_lookup(ctx, path, &lp);
}

// Zero marks "nothing found yet", so a successful lookup that delivered no object becomes
// QOBI_STATUS_NOT_FOUND.
int qobi_lookup_id(qobi_context *ctx, const char *path, uint32_t *id)
{
    if (!path || !id)
        return QOBI_STATUS_INVALID_ARGUMENT;
    *id = 0;
    lookup_priv lp = {nullptr, nullptr, id};
    int ret = do_lookup(ctx, path, &lp);
    if (ret == 0 && !*id)
        return QOBI_STATUS_NOT_FOUND;
    return ret;
}

// ---------------------------------------------------------------------------
// Events, notifications, replies

int qobi_send_event(qobi_context *ctx, const char *id, blob_attr *data)
{
    // A builder of its own is needed: qobi_invoke_async starts g_b afresh before it copies the
    // payload.
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "id", id);
    if (data)
        blobmsg_add_field(&b, BLOBMSG_TYPE_TABLE, "data", blob_data(data), (unsigned)blob_len(data));
    else
        blobmsg_close_table(&b, blobmsg_open_table(&b, "data"));
    qobi_request req;
    int ret = qobi_invoke_async(ctx, QOBI_SYSTEM_OBJECT_EVENT, "send", blob_buf_head(&b), &req);
    blob_buf_free(&b);
    if (ret)
        return ret;
    return qobi_complete_request(ctx, &req, 0);
}

// The object is added only on the first call, so calling again with another pattern registers that
// one for the same object. A name and a type must be given together or not at all.
int qobi_register_event_handler(qobi_context *ctx, qobi_event_handler *ev, const char *pattern)
{
    qobi_object *obj = &ev->obj;
    if (!obj->id) {
        if (!!obj->name != !!obj->type)
            return QOBI_STATUS_INVALID_ARGUMENT;
        obj->methods = &event_method;
        obj->n_methods = 1;
        int ret = qobi_add_object(ctx, obj);
        if (ret)
            return ret;
    }
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "object", obj->id);
    if (pattern)
        blobmsg_add_string(&b, "pattern", pattern);
    int ret = qobi_invoke(ctx, QOBI_SYSTEM_OBJECT_EVENT, "register", blob_buf_head(&b), nullptr,
                          nullptr, 0);
    blob_buf_free(&b);
    return ret;
}

int qobi_notify_async(qobi_context *ctx, qobi_object *obj, const char *type, blob_attr *msg,
                      qobi_request *req)
{
    blob_buf_init(&g_b, 0);
    blob_put_int32(&g_b, QOBI_ATTR_OBJID, obj->id);
    blob_put_string(&g_b, QOBI_ATTR_METHOD, type);
    if (msg)
        blob_put(&g_b, QOBI_ATTR_DATA, blob_data(msg), (unsigned)blob_len(msg));
    if (start_request(ctx, req, QOBI_MSG_NOTIFY, obj->id) < 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    // Set after sending, as starting the request clears these fields; -1 stands for the daemon's
    // answer still being awaited.
    req->notify = true;
    req->notify_pending = -1;
    return 0;
}

int qobi_notify(qobi_context *ctx, qobi_object *obj, const char *type, blob_attr *msg, int timeout)
{
    // A negative timeout sends the notification without waiting for anyone: no request exists, and
    // NO_REPLY is set in the message. A timeout of 0 waits without limit.
    if (timeout < 0) {
        blob_buf_init(&g_b, 0);
        blob_put_int32(&g_b, QOBI_ATTR_OBJID, obj->id);
        blob_put_string(&g_b, QOBI_ATTR_METHOD, type);
        if (msg)
            blob_put(&g_b, QOBI_ATTR_DATA, blob_data(msg), (unsigned)blob_len(msg));
        blob_put_int8(&g_b, QOBI_ATTR_NO_REPLY, 1);
        if (send_msg(ctx, ++ctx->request_seq, blob_buf_head(&g_b), QOBI_MSG_NOTIFY, 0, -1) < 0)
            return QOBI_STATUS_INVALID_ARGUMENT;
        return 0;
    }
    qobi_request req;
    int ret = qobi_notify_async(ctx, obj, type, msg, &req);
    if (ret)
        return ret;
    return qobi_complete_request(ctx, &req, timeout);
}

// Sends one piece of data and leaves the call open; the status sent afterwards ends it. Without a
// message an empty DATA attribute is still sent, since the receiving data_cb is run only when
// there is one.
int qobi_send_reply(qobi_context *ctx, qobi_request_data *req, blob_attr *msg)
{
    blob_buf_init(&g_b, 0);
    blob_put_int32(&g_b, QOBI_ATTR_OBJID, req->object);
    if (msg)
        blob_put(&g_b, QOBI_ATTR_DATA, blob_data(msg), (unsigned)blob_len(msg));
    else
        blob_put(&g_b, QOBI_ATTR_DATA, nullptr, 0);
    if (send_msg(ctx, req->seq, blob_buf_head(&g_b), QOBI_MSG_DATA, req->peer, -1) < 0)
        return QOBI_STATUS_NO_DATA;
    return 0;
}

// Sends the status left out for a deferred call. `req` is the copy made when deferring, and a
// descriptor still in it is closed here.
void qobi_complete_deferred_request(qobi_context *ctx, qobi_request_data *req, int ret)
{
    if (req->fd >= 0) {
        close(req->fd);
        req->fd = -1;
    }
    send_status_msg(ctx, req->seq, req->peer, req->object, ret);
}

// Waits at most 1000 ms for the daemon's answer.
int __qobi_monitor(qobi_context *ctx, const char *method)
{
    blob_buf b = {};
    blob_buf_init(&b, 0);
    int ret = qobi_invoke(ctx, QOBI_SYSTEM_OBJECT_MONITOR, method, blob_buf_head(&b), nullptr,
                          nullptr, 1000);
    blob_buf_free(&b);
    return ret;
}

// ---------------------------------------------------------------------------
// Access lists

namespace {

qobi_event_handler acl_event;
qobi_request acl_req;
// True while acl_req is in flight, which is when reusing it would corrupt ctx->requests.
bool acl_req_active;

// Adds one entry per reply. A reply without "obj" is skipped, other missing members stay empty or
// 0, and the method names are the names of the members of "acl".
void acl_data_cb(qobi_request *req, int type, blob_attr *msg)
{
    (void)req;
    (void)type;
    enum { A_OBJ, A_USER, A_GROUP, A_ACL, A_SEQ, A_MAX };
    static const blobmsg_policy policy[A_MAX] = {
        {"obj", BLOBMSG_TYPE_STRING}, {"user", BLOBMSG_TYPE_STRING},
        {"group", BLOBMSG_TYPE_STRING}, {"acl", BLOBMSG_TYPE_TABLE},
        {"seq", BLOBMSG_TYPE_INT32},
    };
    blob_attr *tb[A_MAX] = {};
    blobmsg_parse(policy, A_MAX, tb, blob_data(msg), (unsigned)blob_len(msg));
    if (!tb[A_OBJ])
        return;
    qobi_acl_entry e;
    e.obj = blobmsg_get_string(tb[A_OBJ]);
    if (tb[A_USER])
        e.user = blobmsg_get_string(tb[A_USER]);
    if (tb[A_GROUP])
        e.group = blobmsg_get_string(tb[A_GROUP]);
    e.seq = tb[A_SEQ] ? blobmsg_get_u32(tb[A_SEQ]) : 0;
    if (tb[A_ACL]) {
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, tb[A_ACL], rem)
            e.methods.push_back(blobmsg_name(cur));
    }
    acl_objects.push_back(std::move(e));
}

void acl_complete_cb(qobi_request *req, int ret)
{
    (void)req;
    (void)ret;
    acl_req_active = false;
}

// Starts a fresh query and empties the list at once; entries come in one by one from the event
// loop, so the list is incomplete until acl_complete_cb has run. An earlier query is aborted
// first, so its late replies do not mix with the new ones.
void acl_query(qobi_context *ctx)
{
    if (acl_req_active)
        qobi_abort_request(ctx, &acl_req);
    acl_objects.clear();
    blob_buf b = {};
    blob_buf_init(&b, 0);
    if (qobi_invoke_async(ctx, QOBI_SYSTEM_OBJECT_ACL, "query", blob_buf_head(&b), &acl_req) == 0) {
        acl_req.data_cb = acl_data_cb;
        acl_req.complete_cb = acl_complete_cb;
        acl_req_active = true;
        qobi_complete_request_async(ctx, &acl_req);
    }
    blob_buf_free(&b);
}

// The event only signals a change; its contents are ignored and the whole list is fetched again.
// The query is asynchronous, so the handler does not block.
void acl_event_cb(qobi_context *ctx, qobi_event_handler *ev, const char *type, blob_attr *msg)
{
    (void)ev;
    (void)type;
    (void)msg;
    acl_query(ctx);
}

} // namespace

// Registers for changes before the first query, so a change made in between leads to another
// query. The list is still empty when this returns and fills as the loop runs.
int qobi_register_acl(qobi_context *ctx)
{
    acl_event.cb = acl_event_cb;
    int ret = qobi_register_event_handler(ctx, &acl_event, "qobi.acl.sequence");
    if (ret)
        return ret;
    acl_query(ctx);
    return 0;
}
