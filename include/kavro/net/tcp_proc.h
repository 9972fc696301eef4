// The lines of /proc/net/tcp.
#pragma once

#include <kavro/net/tcp.h>
#include <stddef.h>

// Every line, the header included, is this many characters with its newline.
#define TCP4_PROC_LINE_WIDTH 150

extern const char tcp4_proc_header[];
// Each returns the characters written (the line and its newline) or < 0.
int tcp4_proc_header_line(char *buf, size_t len);
int tcp4_format_sock(char *buf, size_t len, int slot, struct sock *sk, u32 uid, unsigned long inode);
int tcp4_format_req(char *buf, size_t len, int slot, const request_sock *req, u32 uid);
int tcp4_format_tw(char *buf, size_t len, int slot, const tcp_timewait_sock *tw);
