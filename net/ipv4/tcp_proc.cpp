// The lines of /proc/net/tcp: the header and one line per full socket,
// pending request or time-wait socket, each padded to one fixed width.
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_proc.h>

#include <string.h>

// Turns socket state into text records of equal length. Each formatter prints its columns into the
// caller's buffer with snprintf and passes the returned length to pad_line, which adds the padding
// and newline and returns the final length, or a negative value on failure. The three socket
// formatters share their leading columns, so requests and time-wait sockets put zeros where they
// have no value. Timer columns count from jiffies at the time of the call.
const char tcp4_proc_header[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";

namespace {

// Pads buf (holding n characters) with spaces to the line width and ends it.
int pad_line(char *buf, size_t len, int n)
{
    if (n < 0)
        return n;
    // The buffer needs at least two bytes more than the line width, even for short text. Text
    // shorter than the width comes out exactly that wide, newline included, with the terminating
    // zero behind it.
    if ((size_t)TCP4_PROC_LINE_WIDTH + 1 >= len)
        return -1;
    while (n < TCP4_PROC_LINE_WIDTH - 1)
        buf[n++] = ' ';
    buf[n++] = '\n';
    buf[n] = 0;
    return n;
}

long clock_t_left(unsigned long when)
{
    // The signed difference survives a wrap of jiffies. A deadline 10 ticks in the past gives -10
    // and is shown as 0, not as a huge unsigned time.
    long left = (long)(when - jiffies);
    return jiffies_to_clock_t(left > 0 ? (unsigned long)left : 0);
}

} // namespace

int tcp4_proc_header_line(char *buf, size_t len)
{
    int n = KAVRO_PRINTFN(snprintf)(buf, len, "%s", tcp4_proc_header);
    return pad_line(buf, len, n);
}

int tcp4_format_sock(char *buf, size_t len, int slot, struct sock *sk, u32 uid, unsigned long inode)
{
    const tcp_sock *tp = tcp_sk(sk);
    const inet_connection_sock *icsk = inet_csk(sk);
    const inet_sock *inet = inet_sk(sk);
    int timer_active = 0;
    unsigned long timer_expires = jiffies;
    // A pending transmit timer hides keepalive, which is reported only when none of these events
    // is pending. With no timer at all, timer_expires stays at jiffies and the time left prints as
    // 0.
    if (icsk->icsk_pending == ICSK_TIME_RETRANS || icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT ||
        icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        timer_active = 1;
        timer_expires = icsk->icsk_timeout;
    } else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
        timer_active = 4;
        timer_expires = icsk->icsk_timeout;
    } else if (icsk->icsk_keepalive_pending) {
        timer_active = 2;
        timer_expires = icsk->icsk_keepalive_timeout;
    }
    // A listener has no byte stream, so its column shows the accept backlog instead. The clamp
    // below keeps a negative difference from printing as a huge hex number.
    int rx_queue = sk->sk_state == TCP_LISTEN ? (int)sk->sk_ack_backlog : (int)(tp->rcv_nxt - tp->copied_seq);
    if (rx_queue < 0)
        rx_queue = 0;
    // Unsigned subtraction stays correct across sequence wrap: write_seq 5 with snd_una 0xFFFFFFFB
    // gives 10 bytes.
    u32 tx_queue = tp->write_seq - tp->snd_una;
    int ssthresh = tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh;
    // Ports are converted to host order, but addresses are printed as stored. The delayed-ACK
    // column packs two values: quick 3 with pingpong 1 prints 7.
    int n = KAVRO_PRINTFN(snprintf)(
        buf, len, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d",
        slot, inet->inet_rcv_saddr, be16_to_cpu(inet->inet_sport), inet->inet_daddr, be16_to_cpu(inet->inet_dport),
        sk->sk_state, tx_queue, (u32)rx_queue, timer_active, (unsigned long)clock_t_left(timer_expires),
        icsk->icsk_retransmits, uid, icsk->icsk_probes_out, inode, sk->sk_refcnt, sk,
        (unsigned long)jiffies_to_clock_t(icsk->icsk_rto), (unsigned long)jiffies_to_clock_t(icsk->icsk_ack.ato),
        (unsigned)((icsk->icsk_ack.quick << 1) | icsk->icsk_ack.pingpong), tp->snd_cwnd, ssthresh);
    return pad_line(buf, len, n);
}

int tcp4_format_req(char *buf, size_t len, int slot, const request_sock *req, u32 uid)
{
    long ttd = (long)(req->expires - jiffies);
    if (ttd < 0)
        ttd = 0;
    // The timer code is 1, as for a retransmission, because expires is when the SYN-ACK is next
    // due.
    int n = KAVRO_PRINTFN(snprintf)(buf, len, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK",
                                    slot, req->loc_addr, be16_to_cpu(req->loc_port), req->rmt_addr,
                                    be16_to_cpu(req->rmt_port), TCP_SYN_RECV, 0u, 0u, 1,
                                    (unsigned long)jiffies_to_clock_t((unsigned long)ttd), req->num_timeout, uid, 0,
                                    0u, 0, req);
    return pad_line(buf, len, n);
}

int tcp4_format_tw(char *buf, size_t len, int slot, const tcp_timewait_sock *tw)
{
    long delta = (long)(tw->tw_timeout - jiffies);
    if (delta < 0)
        delta = 0;
    // Timer code 3 is used only here, and the state column shows the substate held in the
    // time-wait socket.
    int n = KAVRO_PRINTFN(snprintf)(buf, len, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK",
                                    slot, tw->tw_saddr, be16_to_cpu(tw->tw_sport), tw->tw_daddr,
                                    be16_to_cpu(tw->tw_dport), tw->tw_substate, 0u, 0u, 3,
                                    (unsigned long)jiffies_to_clock_t((unsigned long)delta), 0u, 0, 0, 0,
                                    tw->tw_refcnt, tw);
    return pad_line(buf, len, n);
}
