// The rules of local names and of the sizes of stream buffers (pure).
#include <kavro/errno.h>

#include "af_unix.h"

int unix_validate_addr(sockaddr_un *a, int len)
{
    if (len <= (int)offsetof(sockaddr_un, sun_path) || len > (int)sizeof(sockaddr_un))
        return -EINVAL;
    if (a->sun_family != AF_UNIX)
        return -EINVAL;
    if (a->sun_path[0] == 0)
        return len; // abstract: the whole length counts, zeros included
    // A path: the bytes up to its first zero. One without a zero inside
    // the given length gets one when it fits the record.
    int plen = len - (int)offsetof(sockaddr_un, sun_path);
    int n = 0;
    while (n < plen && a->sun_path[n])
        n++;
    if (n == plen) {
        if (plen >= (int)sizeof a->sun_path)
            return -EINVAL;
        a->sun_path[plen] = 0;
    }
    return (int)offsetof(sockaddr_un, sun_path) + n + 1;
}

unsigned int unix_abstract_hash(const sockaddr_un *a, int len, int type)
{
    // The Internet checksum of the address bytes as 16-bit words in memory
    // order, folded.
    const u8 *p = (const u8 *)a;
    u32 sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2)
        sum += (u32)p[i] | ((u32)p[i + 1] << 8);
    if (i < len)
        sum += p[i];
    u32 s = sum + ((sum >> 16) | (sum << 16));
    unsigned int h = ((s >> 16) ^ (s >> 24)) & 0xff;
    return (h ^ (unsigned int)type) & (UNIX_HASH_SIZE - 1);
}

void unix_autobind_name(sockaddr_un *a, unsigned int ordernum)
{
    // "%05x" of the 20-bit counter.
    static const char hex[] = "0123456789abcdef";
    unsigned int v = ordernum & 0xfffff;
    a->sun_family = AF_UNIX;
    a->sun_path[0] = 0;
    for (int i = 5; i >= 1; i--, v >>= 4)
        a->sun_path[i] = hex[v & 0xf];
}

unsigned int unix_stream_chunk(unsigned int remaining, int sndbuf)
{
    int half = (sndbuf >> 1) - 64;
    unsigned int size = half > 0 ? (unsigned int)half : 0;
    if (size > UNIX_STREAM_MAX_CHUNK)
        size = UNIX_STREAM_MAX_CHUNK;
    return remaining < size ? remaining : size;
}

unsigned int unix_paged_part(unsigned int size)
{
    if (size <= UNIX_LINEAR_MAX)
        return 0;
    unsigned int pages = (size - UNIX_LINEAR_MAX + SKB_FRAG_PAGE_SIZE - 1) & ~(SKB_FRAG_PAGE_SIZE - 1);
    return pages < size ? pages : size;
}
