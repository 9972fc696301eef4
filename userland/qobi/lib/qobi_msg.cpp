// Bus message codec: status texts, the attribute policy, header checks,
// sending with descriptor passing and incremental receiving.
#include <qobi/qobi_msg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Turns status and type numbers into text, holds the attribute policy for parsing, and moves whole
// messages over a stream socket. A message is a fixed header followed by one blob, whose own
// length field tells the receiver how much to read. Sending loops until both pieces are out and
// attaches a descriptor to the first bytes. Receiving keeps its progress in a qobi_rx, so a
// non-blocking caller can return after QOBI_RX_AGAIN and go on where it stopped. After a finished
// message the caller takes or closes the descriptor and then calls qobi_rx_reset before reading
// again.
const char *const status_text[__QOBI_STATUS_LAST] = {
    "Success",
    "Invalid command",
    "Invalid argument",
    "Method not found",
    "Not found",
    "No response",
    "Permission denied",
    "Request timed out",
    "Operation not supported",
    "Unknown error",
    "Connection failed",
    "Out of memory",
    "Parsing message data failed",
    "System error",
};

// Indexed by message type, so the order must follow the QOBI_MSG_ numbering. An entry left out at
// the end would be a null pointer.
const char *const type_names[__QOBI_MSG_LAST] = {
    "hello", "status", "data", "ping", "lookup", "invoke", "add_object",
    "remove_object", "subscribe", "unsubscribe", "notify", "monitor",
};

} // namespace

// Indexed by attribute id: a new attribute needs its row at the same position as its enum value.
const blob_attr_info qobi_msg_policy[QOBI_ATTR_MAX] = {
    /* UNSPEC */ {},
    /* STATUS */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* OBJPATH */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* OBJID */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* METHOD */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* OBJTYPE */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* SIGNATURE */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* DATA */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* TARGET */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* ACTIVE */ {BLOB_ATTR_INT8, 0, 0, nullptr},
    /* NO_REPLY */ {BLOB_ATTR_INT8, 0, 0, nullptr},
    /* SUBSCRIBERS */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* USER */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* GROUP */ {BLOB_ATTR_STRING, 0, 0, nullptr},
};

const char *qobi_strerror(int status)
{
    // Shared by all unknown codes: the text lasts only until the next call with another unknown
    // status.
    static char unknown[32];
    if (status >= 0 && status < __QOBI_STATUS_LAST)
        return status_text[status];
    snprintf(unknown, sizeof unknown, "Unknown error: %d", status);
    return unknown;
}

const char *qobi_msg_type_name(int type)
{
    if (type < 0 || type >= __QOBI_MSG_LAST)
        return nullptr;
    return type_names[type];
}

// tb needs room for QOBI_ATTR_MAX pointers. Attributes that are absent come out null, so check an
// entry before reading it.
void qobi_parse_msg(blob_attr **tb, blob_attr *msg)
{
    blob_parse(msg, tb, qobi_msg_policy, QOBI_ATTR_MAX);
}

bool qobi_validate_hdr(const qobi_msghdr *hdr, const blob_attr *blob)
{
    if (hdr->version != 0)
        return false;
    // The raw length counts the blob's own head, so anything below sizeof(blob_attr) cannot be a
    // real blob.
    size_t raw = blob_raw_len(blob);
    if (raw < sizeof(blob_attr))
        return false;
    return blob_pad_len(blob) <= QOBI_MAX_MSGLEN;
}

ssize_t qobi_sendmsg(int sock, const iovec *iov, int iovcnt, int fd, int flags)
{
    msghdr mh = {};
    mh.msg_iov = const_cast<iovec *>(iov);
    mh.msg_iovlen = (size_t)iovcnt;
    // The union gives the byte buffer the alignment that a cmsghdr needs.
    union {
        cmsghdr h;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    if (fd >= 0) {
        memset(&control, 0, sizeof control);
        mh.msg_control = control.buf;
        mh.msg_controllen = sizeof control.buf;
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // cmsg_len is the exact length without trailing padding, while msg_controllen above covers
        // the padded space.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    return sendmsg(sock, &mh, flags | MSG_NOSIGNAL);
}

// Takes over fd: it is closed on success and on failure alike, so a caller that still needs it
// passes a duplicate.
int qobi_send_msg_fd(int sock, const qobi_msghdr *hdr, const blob_attr *msg, int fd)
{
    iovec iov[2] = {
        {const_cast<qobi_msghdr *>(hdr), sizeof *hdr},
        {const_cast<blob_attr *>(msg), blob_pad_len(msg)},
    };
    size_t total = iov[0].iov_len + iov[1].iov_len;
    size_t sent = 0;
    int rc = 0;

    while (sent < total) {
        // Skip what has been sent already.
        iovec rest[2];
        int n = 0;
        // With an 8-byte header, a 100-byte blob and 50 bytes sent, skip drops to 42 past the
        // header, and the rest is the blob from offset 42, 58 bytes long.
        size_t skip = sent;
        for (auto &v : iov) {
            if (skip >= v.iov_len) {
                skip -= v.iov_len;
                continue;
            }
            rest[n].iov_base = (char *)v.iov_base + skip;
            rest[n].iov_len = v.iov_len - skip;
            skip = 0;
            n++;
        }
        // The descriptor goes along only until the first bytes are accepted; attaching it again
        // later would deliver it twice.
        ssize_t w = qobi_sendmsg(sock, rest, n, sent == 0 ? fd : -1, 0);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p = {sock, POLLOUT, 0};
                if (poll(&p, 1, 1000) < 0 && errno != EINTR) {
                    rc = -1;
                    break;
                }
                continue;
            }
            rc = -1;
            break;
        }
        sent += (size_t)w;
    }
    if (fd >= 0) {
        // close may change errno, which the caller reads to learn why sending failed.
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return rc;
}

namespace {

// One recvmsg into [dst, dst+len), collecting a passed descriptor.
ssize_t recv_part(int sock, void *dst, size_t len, int *fd)
{
    union {
        cmsghdr h;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    iovec iov = {dst, len};
    msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control.buf;
    mh.msg_controllen = sizeof control.buf;
    ssize_t r;
    do {
        r = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // On 64-bit Linux the padded space for one int has room for two, so a length of 24
            // less the 16-byte head gives two descriptors here.
            int nfd = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            for (int i = 0; i < nfd; i++) {
                int got;
                memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                // One descriptor per message; any extra one is closed.
                if (*fd < 0)
                    *fd = got;
                else
                    close(got);
            }
        }
    }
    return r;
}

} // namespace

qobi_rx_result qobi_rx_read(int sock, qobi_rx *rx)
{
    const size_t head_len = sizeof rx->head;
    for (;;) {
        if (rx->have < head_len) {
            // Asks for no more than the head, so that body bytes stay in the socket until the
            // buffer is known to be large enough.
            ssize_t r = recv_part(sock, rx->head + rx->have, head_len - rx->have, &rx->fd);
            if (r == 0)
                return QOBI_RX_EOF;
            if (r < 0)
                return (errno == EAGAIN || errno == EWOULDBLOCK) ? QOBI_RX_AGAIN : QOBI_RX_ERROR;
            rx->have += (size_t)r;
            if (rx->have < head_len)
                continue;
            memcpy(&rx->hdr, rx->head, sizeof rx->hdr);
            const blob_attr *bh = (const blob_attr *)(rx->head + sizeof rx->hdr);
            if (!qobi_validate_hdr(&rx->hdr, bh))
                return QOBI_RX_PROTOCOL;
            size_t need = blob_pad_len(bh);
            if (need > rx->buf_size) {
                // The buffer grows in 64 KiB steps and is kept for later messages.
                size_t ns = (need + 65535) & ~(size_t)65535;
                uint8_t *nb = (uint8_t *)realloc(rx->buf, ns);
                if (!nb)
                    return QOBI_RX_ERROR;
                rx->buf = nb;
                rx->buf_size = ns;
            }
            memcpy(rx->buf, bh, sizeof(blob_attr));
        }
        size_t need = blob_pad_len((blob_attr *)rx->buf);
        // have counts header and blob together, while buf holds the blob alone, hence the
        // subtraction.
        size_t body_have = rx->have - sizeof(qobi_msghdr);
        // Tested before reading: an empty blob is already complete, and a zero-length read would
        // return 0 and pass for end of stream.
        if (body_have >= need)
            return QOBI_RX_MESSAGE;
        ssize_t r = recv_part(sock, rx->buf + body_have, need - body_have, &rx->fd);
        if (r == 0)
            return QOBI_RX_EOF;
        if (r < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? QOBI_RX_AGAIN : QOBI_RX_ERROR;
        rx->have += (size_t)r;
    }
}

// Forgets the descriptor without closing it, and keeps the buffer for reuse.
void qobi_rx_reset(qobi_rx *rx)
{
    rx->have = 0;
    rx->fd = -1;
}

// Leaves the state empty, so a second call does nothing more.
void qobi_rx_free(qobi_rx *rx)
{
    if (rx->fd >= 0)
        close(rx->fd);
    free(rx->buf);
    rx->buf = nullptr;
    rx->buf_size = 0;
    rx->have = 0;
    rx->fd = -1;
}
