// TCP socket options (level 6, IPPROTO_TCP) and their records.
#pragma once

#include <stdint.h>

// Defines what a program passes to get and set options on a TCP socket. Most of the numbers stand
// alone; the repair options work as a group, with TCP_REPAIR switching the mode, TCP_REPAIR_QUEUE
// choosing a queue, and two small records carrying options and window state. TCP_INFO fills the
// large record at the end, whose field offsets programs depend on.
#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_CORK 3
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_KEEPCNT 6
#define TCP_SYNCNT 7
#define TCP_LINGER2 8
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_INFO 11
#define TCP_QUICKACK 12
#define TCP_CONGESTION 13
#define TCP_MD5SIG 14
#define TCP_THIN_LINEAR_TIMEOUTS 16
#define TCP_THIN_DUPACK 17
#define TCP_USER_TIMEOUT 18
#define TCP_REPAIR 19
#define TCP_REPAIR_QUEUE 20
#define TCP_QUEUE_SEQ 21
#define TCP_REPAIR_OPTIONS 22
#define TCP_FASTOPEN 23
#define TCP_TIMESTAMP 24
#define TCP_NOTSENT_LOWAT 25
#define TCP_CC_INFO 26
#define TCP_SAVE_SYN 27
#define TCP_SAVED_SYN 28
#define TCP_REPAIR_WINDOW 29
#define TCP_FASTOPEN_CONNECT 30
#define TCP_ULP 31
#define TCP_MD5SIG_EXT 32
#define TCP_FASTOPEN_KEY 33
#define TCP_FASTOPEN_NO_COOKIE 34
#define TCP_ZEROCOPY_RECEIVE 35
#define TCP_INQ 36
#define TCP_TX_DELAY 37

#define TCP_MAXWIN 65535
// The largest window is thus 65535 << 14 = 1073725440 bytes, just under 1 GiB.
#define TCP_MAX_WINSHIFT 14

// Repair queues (TCP_REPAIR_QUEUE).
enum { TCP_NO_QUEUE, TCP_RECV_QUEUE, TCP_SEND_QUEUE, TCP_QUEUES_NR };
#define TCP_REPAIR_ON 1
#define TCP_REPAIR_OFF 0
// Leaves repair mode without sending a window probe. The value is negative, so the option has to
// be read as a signed int.
#define TCP_REPAIR_OFF_NO_WP -1

struct tcp_repair_opt {
    uint32_t opt_code;
    uint32_t opt_val;
};

struct tcp_repair_window {
    uint32_t snd_wl1;
    uint32_t snd_wnd;
    uint32_t max_window;
    uint32_t rcv_wnd;
    uint32_t rcv_wup;
};

// TCP_INFO: the connection's state, options and clocks. Times are in µs
// (rto, ato, rtt, rttvar) or in ms since the event (last_*).
#define TCPI_OPT_TIMESTAMPS 1
#define TCPI_OPT_SACK 2
#define TCPI_OPT_WSCALE 4
#define TCPI_OPT_ECN 8
#define TCPI_OPT_ECN_SEEN 16
#define TCPI_OPT_SYN_DATA 32

struct tcp_info {
    uint8_t tcpi_state;
    uint8_t tcpi_ca_state;
    uint8_t tcpi_retransmits;
    uint8_t tcpi_probes;
    uint8_t tcpi_backoff;
    uint8_t tcpi_options;
    // Two 4-bit shifts share the seventh byte, with room for TCP_MAX_WINSHIFT (14). One byte of
    // padding follows, which puts tcpi_rto at offset 8.
    uint8_t tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4;

    uint32_t tcpi_rto;
    uint32_t tcpi_ato;
    uint32_t tcpi_snd_mss;
    uint32_t tcpi_rcv_mss;

    // Check tcpi_state before reading this and the next field, since a listener gives them another
    // meaning.
    uint32_t tcpi_unacked; // listener: children waiting for accept
    uint32_t tcpi_sacked;  // listener: the backlog limit
    uint32_t tcpi_lost;
    uint32_t tcpi_retrans;
    uint32_t tcpi_fackets;

    uint32_t tcpi_last_data_sent;
    uint32_t tcpi_last_ack_sent; // not kept: 0
    uint32_t tcpi_last_data_recv;
    uint32_t tcpi_last_ack_recv;

    uint32_t tcpi_pmtu;
    uint32_t tcpi_rcv_ssthresh;
    uint32_t tcpi_rtt;
    uint32_t tcpi_rttvar;
    uint32_t tcpi_snd_ssthresh;
    uint32_t tcpi_snd_cwnd;
    uint32_t tcpi_advmss;
    uint32_t tcpi_reordering;

    uint32_t tcpi_rcv_rtt;
    uint32_t tcpi_rcv_space;

    // Ends the record at 8 + 24 * 4 = 104 bytes. Further fields belong after it, so that the
    // existing offsets hold.
    uint32_t tcpi_total_retrans;
};
