// The receive loop's walk over the requests of a buffer (pure).
#include <kavro/errno.h>
#include <kavro/netlink.h>

int netlink_walk_requests(u8 *data, unsigned int len,
                          int (*handle)(void *ctx, nlmsghdr *nlh, netlink_ext_ack *extack),
                          void (*ack)(void *ctx, nlmsghdr *nlh, int err, const netlink_ext_ack *extack), void *ctx)
{
    unsigned int off = 0;
    while (len - off >= (unsigned int)NLMSG_HDRLEN) {
        nlmsghdr *nlh = (nlmsghdr *)(data + off);
        // A message shorter than its header or longer than what is left
        // ends the loop silently.
        if (nlh->nlmsg_len < (unsigned int)NLMSG_HDRLEN || nlh->nlmsg_len > len - off)
            return 0;
        int err = 0;
        netlink_ext_ack extack = {};
        if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
            err = handle(ctx, nlh, &extack);
            if (err == -EINTR)
                goto skip;
        }
        if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
            ack(ctx, nlh, err, &extack);
    skip : {
        unsigned int step = NLMSG_ALIGN(nlh->nlmsg_len);
        if (step > len - off)
            step = len - off;
        off += step;
    }
    }
    return 0;
}
