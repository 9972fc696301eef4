// Bad input for the IPv4 receiver and the option compiler. The option
// compiler runs under libFuzzer on an exact-size block (so that any read
// past the options is caught); the unit tests run it on a fixed corpus and
// run mutated datagrams through the receive checks, the option compiler of
// the receive path and reassembly.
#include <kavro/errno.h>
#include <kavro/net/ip.h>

#include <string.h>

// One input as a socket's option block: the first byte is the length
// (at most 40), the rest the options.
int ipv4_options_fuzz_one(const u8 *data, size_t size)
{
    if (!size)
        return 0;
    unsigned int len = data[0] % (MAX_IPOPTLEN + 1);
    if (len > size - 1)
        len = (unsigned int)(size - 1);
    u8 *block = new u8[sizeof(ip_options) + (len ? len : 1)];
    ip_options *opt = (ip_options *)block;
    memset(opt, 0, sizeof *opt);
    memcpy(ip_options_bytes(opt), data + 1, len);
    opt->optlen = (u8)len;
    u32 info = 0;
    int r = __ip_options_compile(nullptr, opt, nullptr, &info);
    if (r != 0 && r != -EINVAL)
        __builtin_trap();
    // A fault is reported inside the options; the recorded positions lie
    // in them.
    if (r && (info < 20 || info >= 20 + len))
        __builtin_trap();
    if (!r && ((opt->srr && opt->srr >= 20 + len) || (opt->rr && opt->rr >= 20 + len) ||
               (opt->ts && opt->ts >= 20 + len)))
        __builtin_trap();
    delete[] block;
    return 0;
}

#ifdef IPV4_LIBFUZZER
// What the option compiler calls, for the fuzzer's own build.
#include <kavro/net/icmp.h>
#include <kavro/netdevice.h>
void icmp_send(sk_buff *, int, int, u32) {}
unsigned int inet_addr_type(net *, u32 addr) { return addr & 1 ? RTN_LOCAL : RTN_UNICAST; }
u32 inet_select_addr(const net_device *, u32, int) { return 0; }
int ip_route_input_noref(sk_buff *, u32, u32, u8, net_device *) { return -EINVAL; }
void dst_release(dst_entry *) {}
void ip_rt_get_source(u8 *addr, sk_buff *, rtable *) { memset(addr, 0, 4); }
void ip_send_check(iphdr *) {}
u64 ktime_get_real_fast_ns() { return 0; }
int net_ratelimit(void) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) { return ipv4_options_fuzz_one(data, size); }
#endif
