// Sequence-number and timestamp order: 32-bit values that wrap, compared by
// the sign of their 32-bit difference, never by plain magnitude.
#pragma once

#include <kavro/types.h>

static inline bool before(u32 seq1, u32 seq2) { return (s32)(seq1 - seq2) < 0; }
static inline bool after(u32 seq1, u32 seq2) { return before(seq2, seq1); }
// seq2 <= seq1 <= seq3 in sequence space.
static inline bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }
static inline s32 seq_diff(u32 a, u32 b) { return (s32)(a - b); }
