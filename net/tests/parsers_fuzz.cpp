// One input through the control-message parser, the local-address check
// and hash, and the netlink request walk; run by libFuzzer and, on a fixed
// corpus, by the unit tests.
#include <kavro/errno.h>
#include <kavro/netlink.h>
#include <kavro/scm.h>

#include <string.h>

#include "../unix/af_unix.h"

namespace {

int count_rights(void *ctx, const int *, unsigned int n)
{
    *(unsigned int *)ctx += n;
    return 0;
}
int count_creds(void *, const ucred *) { return 0; }
int walk_handle(void *ctx, nlmsghdr *nlh, netlink_ext_ack *)
{
    *(unsigned int *)ctx += nlh->nlmsg_len;
    return nlh->nlmsg_seq & 1 ? -EINVAL : 0;
}
void walk_ack(void *, nlmsghdr *, int, const netlink_ext_ack *) {}

} // namespace

int net_parsers_fuzz_one(const u8 *data, size_t size)
{
    // An exact-size copy so that any read past the end is caught.
    u8 *buf = new u8[size ? size : 1];
    if (size)
        memcpy(buf, data, size);
    const scm_parse_ops ops = {count_rights, count_creds};
    unsigned int fds = 0;
    int r = scm_parse(buf, size, &ops, &fds);
    if (r != 0 && r != -EINVAL)
        __builtin_trap();

    char abuf[128] = {};
    size_t n = size < sizeof abuf ? size : sizeof abuf;
    if (n)
        memcpy(abuf, buf, n);
    int len = size ? (int)buf[0] - 8 : 0;
    int v = unix_validate_addr((sockaddr_un *)abuf, len);
    if (v >= 0 && (v < 3 || v > (int)sizeof(sockaddr_un) ||
                   unix_abstract_hash((sockaddr_un *)abuf, v, SOCK_DGRAM) >= UNIX_HASH_SIZE))
        __builtin_trap();

    unsigned int seen = 0;
    netlink_walk_requests(buf, (unsigned int)size, walk_handle, walk_ack, &seen);
    if (seen > size)
        __builtin_trap();
    delete[] buf;
    return 0;
}

#ifdef NET_PARSERS_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) { return net_parsers_fuzz_one(data, size); }
#endif
