// SYN cookies: the initial sequence number of a SYN-ACK that encodes the
// client's MSS and the minute it was made, checked on the ACK that returns
// it; the timestamp value that carries the other options.
#pragma once

#include <kavro/types.h>

#define COOKIEBITS 24
#define COOKIEMASK ((1u << COOKIEBITS) - 1)
#define MAX_SYNCOOKIE_AGE 2
#define TSBITS 6
#define TSMASK ((1u << TSBITS) - 1)

extern const u16 msstab[4];

// The minute counter: jiffies / 6000, in 8 bits' worth of the cookie.
u32 tcp_cookie_time(void);
// The two hashes of a four-tuple (c = 0 or 1 selects the secret).
u32 cookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c);
// Makes a cookie for a client ISN and the MSS table index.
u32 secure_tcp_syn_cookie(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 data);
// The MSS index of a valid cookie, or (u32)-1. count is the current minute.
u32 check_tcp_syn_cookie(u32 cookie, u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 count);
// Lowers *mssp to a table entry and returns the cookie (ports and
// addresses in network order, as in the headers).
u32 __cookie_v4_init_sequence(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 isn, u16 *mssp);
// The MSS of a valid cookie (from ack_seq - 1 and seq - 1), else 0.
int __cookie_v4_check(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 seq, u32 ack_seq);
// Timestamp option bits: window scale (0..14, 15 none) in bits 0..3, SACK
// in bit 4, ECN in bit 5.
u32 cookie_init_timestamp_bits(int wscale_ok, u8 rcv_wscale, int sack_ok, int ecn_ok);
// Decodes them; false when the bits are not a valid set.
bool cookie_timestamp_decode(u32 tsecr, int *wscale_ok, u8 *snd_wscale, int *sack_ok, int *ecn_ok);
// Replaces the secrets (tests; otherwise drawn on first use).
void syncookie_set_secrets(const u8 key0[16], const u8 key1[16]);
