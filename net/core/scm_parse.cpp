// The pure rules of control messages: the framing of the sender's control
// buffer, the credentials a sender may claim, and how many descriptors fit
// a receive buffer.
#include <kavro/errno.h>
#include <kavro/scm.h>

#include <string.h>

// Walks a sender's control buffer message by message and hands each payload to the matching
// callback in ops, stopping at the first bad header or callback error; callbacks that already ran
// are not undone here. Two separate checks judge claimed credentials and work out the descriptor
// count for a receive buffer, and share no state with the walk.
int scm_parse(const void *control, size_t controllen, const scm_parse_ops *ops, void *ctx)
{
    const u8 *p = (const u8 *)control;
    size_t left = controllen;
    // A trailing piece shorter than a header ends the walk, as the
    // published iteration does.
    while (left >= sizeof(cmsghdr)) {
        cmsghdr h;
        memcpy(&h, p, sizeof h);
        if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > left)
            return -EINVAL;
        if (h.cmsg_level != SOL_SOCKET)
            return -EINVAL;
        unsigned int dlen = h.cmsg_len - (unsigned int)CMSG_HDRLEN;
        const u8 *data = p + CMSG_HDRLEN;
        int err;
        switch (h.cmsg_type) {
        case SCM_RIGHTS: {
            if (dlen % sizeof(int))
                return -EINVAL;
            unsigned int n = dlen / sizeof(int);
            int fds[SCM_MAX_FD];
            if (n > SCM_MAX_FD)
                return -EINVAL;
            memcpy(fds, data, n * sizeof(int));
            // An empty payload is accepted and reaches the callback with n of 0; a missing
            // callback makes the message an error.
            err = ops->rights ? ops->rights(ctx, fds, n) : -EINVAL;
            break;
        }
        case SCM_CREDENTIALS: {
            if (dlen != sizeof(ucred))
                return -EINVAL;
            ucred c;
            memcpy(&c, data, sizeof c);
            err = ops->creds ? ops->creds(ctx, &c) : -EINVAL;
            break;
        }
        default:
            return -EINVAL;
        }
        if (err)
            return err;
        size_t step = CMSG_ALIGN(h.cmsg_len);
        // The last message may lack its padding, so the aligned step can pass the end; stopping
        // here keeps left from wrapping.
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    return 0;
}

// Each id is judged alone, and its capability excuses that id only.
bool scm_creds_allowed(const cred *c, int own_tgid, const ucred *claim, bool cap_sys_admin, bool cap_setuid,
                       bool cap_setgid)
{
    if (claim->pid != own_tgid && !cap_sys_admin)
        return false;
    kuid_t u = claim->uid;
    if (u != c->uid && u != c->euid && u != c->suid && !cap_setuid)
        return false;
    kgid_t g = claim->gid;
    if (g != c->gid && g != c->egid && g != c->sgid && !cap_setgid)
        return false;
    return true;
}

unsigned int scm_fds_that_fit(size_t room, unsigned int count)
{
    // Tested first so the subtraction cannot wrap. With 10 bytes past the header, 2 four-byte
    // descriptors fit.
    if (room <= CMSG_HDRLEN)
        return 0;
    size_t n = (room - CMSG_HDRLEN) / sizeof(int);
    return n < count ? (unsigned int)n : count;
}
