// Raw and ping sockets' packet-free rules: the checks of a caller-built
// IP header, of a raw send's arguments and of a ping message.

#pragma once

#include <kavro/types.h>

// A caller-built header of len bytes (the whole datagram): at least 20
// bytes, a header length of at least 5 words that lies within the data.
// 0 or -EINVAL; nothing past len is read.
int raw_hdrincl_check(const u8 *data, unsigned int len);

// A raw send's arguments, in the order they fail: length over 65535
// EMSGSIZE, MSG_OOB EOPNOTSUPP, an address under 16 bytes EINVAL, a
// family that is not AF_INET EAFNOSUPPORT, no address on an unconnected
// socket EDESTADDRREQ. addr_len < 0: no address given.
int raw_send_check(unsigned long len, unsigned int flags, int addr_family, int addr_len, bool connected);

// A ping socket's message: the 8-byte ICMP header must be there and be an
// echo request (type 8, code 0). 0, -EINVAL.
int ping_msg_check(const u8 *icmp, unsigned long len);
