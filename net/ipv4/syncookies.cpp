// SYN cookies. cookie = H0 + client ISN + (minute << 24) +
// ((H1(minute) + MSS index) & 0xffffff); H0 and H1 are SipHash over the
// four-tuple (H1 also over the minute) with two secrets. The minute comes
// back out as the top byte of cookie - H0 - ISN (the hash sum carries
// into the top byte, so the cookie's own top byte is not the minute).
#include <kavro/jiffies.h>
#include <kavro/net/tcp_syncookies.h>
#include <kavro/random.h>
#include <kavro/siphash.h>

#include <string.h>

const u16 msstab[4] = {536, 1300, 1440, 1460};

namespace {

siphash_key_t syncookie_secret[2];
bool secret_ready;

void ensure_secret()
{
    if (!__atomic_load_n(&secret_ready, __ATOMIC_ACQUIRE)) {
        get_random_bytes(syncookie_secret, sizeof syncookie_secret);
        __atomic_store_n(&secret_ready, true, __ATOMIC_RELEASE);
    }
}

} // namespace

void syncookie_set_secrets(const u8 key0[16], const u8 key1[16])
{
    memcpy(&syncookie_secret[0], key0, 16);
    memcpy(&syncookie_secret[1], key1, 16);
    __atomic_store_n(&secret_ready, true, __ATOMIC_RELEASE);
}

u32 tcp_cookie_time(void) { return (u32)(jiffies_64 / (60 * HZ)); }

u32 cookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c)
{
    ensure_secret();
    return (u32)siphash_4u64((u64)saddr << 32 | daddr, (u64)sport << 16 | dport, count, 0, &syncookie_secret[c]);
}

u32 secure_tcp_syn_cookie(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 data)
{
    u32 count = tcp_cookie_time();
    return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
           ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

u32 check_tcp_syn_cookie(u32 cookie, u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 count)
{
    // Undo the first hash and the ISN: the minute is the top byte of what
    // remains.
    cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
    u32 minute = cookie >> COOKIEBITS;
    // Age in minutes, modulo the 8 bits kept: the current or the previous.
    u32 diff = (count - minute) & ((1u << (32 - COOKIEBITS)) - 1);
    if (diff >= MAX_SYNCOOKIE_AGE)
        return (u32)-1;
    // The second hash was taken over the whole counter of that minute.
    return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

u32 __cookie_v4_init_sequence(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 isn, u16 *mssp)
{
    int mssind;
    const u16 mss = *mssp;
    for (mssind = 3; mssind > 0; mssind--)
        if (mss >= msstab[mssind])
            break;
    *mssp = msstab[mssind];
    return secure_tcp_syn_cookie(saddr, daddr, sport, dport, isn, (u32)mssind);
}

int __cookie_v4_check(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 seq, u32 ack_seq)
{
    u32 cookie = ack_seq - 1;
    u32 mssind = check_tcp_syn_cookie(cookie, saddr, daddr, sport, dport, seq - 1, tcp_cookie_time());
    return mssind < 4 ? msstab[mssind] : 0;
}

u32 cookie_init_timestamp_bits(int wscale_ok, u8 rcv_wscale, int sack_ok, int ecn_ok)
{
    u32 options = wscale_ok ? (rcv_wscale & 0xf) : 0xf;
    if (sack_ok)
        options |= 1u << 4;
    if (ecn_ok)
        options |= 1u << 5;
    return options;
}

bool cookie_timestamp_decode(u32 tsecr, int *wscale_ok, u8 *snd_wscale, int *sack_ok, int *ecn_ok)
{
    u32 options = tsecr & TSMASK;
    *sack_ok = (options >> 4) & 1;
    *ecn_ok = (options >> 5) & 1;
    u8 ws = options & 0xf;
    if (ws == 0xf) {
        *wscale_ok = 0;
        *snd_wscale = 0;
        return true;
    }
    if (ws > 14)
        return false;
    *wscale_ok = 1;
    *snd_wscale = ws;
    return true;
}
