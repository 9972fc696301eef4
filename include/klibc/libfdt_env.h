/* The environment the flattened-tree library's header expects, for the
 * kernel side: the fixed-size types (the compiler's <stdint.h>), the
 * big-endian cell types and their conversions, and the string routines
 * (our <string.h>). ARM build only. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <limits.h>

typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define FDT_BE16(x) __builtin_bswap16(x)
#define FDT_BE32(x) __builtin_bswap32(x)
#define FDT_BE64(x) __builtin_bswap64(x)
#else
#define FDT_BE16(x) (x)
#define FDT_BE32(x) (x)
#define FDT_BE64(x) (x)
#endif

static inline uint16_t fdt16_to_cpu(fdt16_t x) { return FDT_BE16(x); }
static inline fdt16_t cpu_to_fdt16(uint16_t x) { return FDT_BE16(x); }
static inline uint32_t fdt32_to_cpu(fdt32_t x) { return FDT_BE32(x); }
static inline fdt32_t cpu_to_fdt32(uint32_t x) { return FDT_BE32(x); }
static inline uint64_t fdt64_to_cpu(fdt64_t x) { return FDT_BE64(x); }
static inline fdt64_t cpu_to_fdt64(uint64_t x) { return FDT_BE64(x); }

#undef FDT_BE16
#undef FDT_BE32
#undef FDT_BE64
