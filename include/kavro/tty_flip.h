// Handing received characters to the terminal core. Callable from
// interrupt context; the data reach the line discipline from a worker.
#pragma once

#include <kavro/tty_port.h>

extern "C" {
// Room for size more characters; fewer (or 0) when the flip limit is hit.
int tty_buffer_request_room(tty_port *port, size_t size);
int tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size);
int tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t size);
void tty_flip_buffer_push(tty_port *port);
// The limit of buffered bytes per port.
int tty_buffer_set_limit(tty_port *port, int limit);
}

// 1 when stored, 0 when the buffer is full (the character is dropped and
// counted as an overrun by the caller).
static inline int tty_insert_flip_char(tty_port *port, u8 ch, u8 flag)
{
    return tty_insert_flip_string_fixed_flag(port, &ch, flag, 1);
}
static inline int tty_insert_flip_string(tty_port *port, const u8 *chars, size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
