// The boot wrapper's run time: unpacking, the bump heap, character output
// and halting. It runs with the MMU off or on a 1:1 map, on the wrapper's
// own 4 KiB stack, before anything else of the system exists.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Unpacks the payload to `output`. The decoder may write at most
// `output_limit` bytes there (the RAM the caller set aside for the kernel);
// a stream whose stored or real size exceeds that halts as corrupt data.
void unpack_kernel(uintptr_t output, uintptr_t heap_start, uintptr_t heap_end,
                   uint32_t machine, size_t output_limit);

// Decodes one XZ stream in[0, in_size) (the stream followed by its 4-byte
// little-endian size word) into out. Returns 0 on success, otherwise the
// message naming the failure. The output may never grow past out_limit bytes,
// and must come out exactly as long as the size word says.
const char *wrapper_decompress(const uint8_t *in, size_t in_size, uint8_t *out,
                               size_t out_limit, size_t *out_len);

void heap_init(uintptr_t start, uintptr_t end);
void *heap_alloc(long size);
void heap_free(void *p);
// State of the bump heap, for its tests.
uintptr_t heap_next_free();
unsigned heap_live_count();

// The board's character output.
void wrapper_putc(char c);
void wrapper_puts(const char *s);
[[noreturn]] void wrapper_halt(const char *message);

// Buffer-checked copies: each halts with "detected buffer overflow" when the
// request does not fit the destination's known size.
size_t wrapper_strnlen_chk(const char *s, size_t max, size_t buf_size);
void *wrapper_memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size);
char *wrapper_strcpy_chk(char *dst, const char *src, size_t dst_size);

// The lowest usable RAM address near `guess`, read from the memory nodes of
// the flattened device tree at `fdt` (see ram_start.cpp).
uintptr_t check_ram_start(uintptr_t guess, const void *fdt);

// The payload as linked into the wrapper: the XZ stream, then the size word.
extern const uint8_t input_data[];
extern const uint8_t input_data_end[];
// Where unpack_kernel finds the payload (the host tests supply their own).
const uint8_t *wrapper_payload(size_t *len);

} // extern "C"
