// Internals shared by the pieces of the XZ decoder.
#pragma once

#include <kavro/xz.h>
#include <stddef.h>
#include <stdint.h>

namespace xz {

// Probabilities of the LZMA model, 11-bit, all starting at one half.
struct len_probs {
    uint16_t choice;
    uint16_t choice2;
    uint16_t low[16][8];
    uint16_t mid[16][8];
    uint16_t high[256];
};

struct lzma_probs {
    uint16_t is_match[12][16];
    uint16_t is_rep[12];
    uint16_t is_rep0[12];
    uint16_t is_rep1[12];
    uint16_t is_rep2[12];
    uint16_t is_rep0_long[12][16];
    uint16_t dist_slot[4][64];
    // Reverse bit trees of the distance slots 4..13, indexed from 1 at
    // (base distance - slot).
    uint16_t dist_special[115];
    uint16_t dist_align[16];
    len_probs match_len;
    len_probs rep_len;
    // lc + lp <= 4 in LZMA2, so at most 16 literal coders.
    uint16_t literal[16][0x300];
};

// The LZMA2 decoder of one block, working on a flat output buffer that is
// also the dictionary (single-call mode).
struct lzma2_dec {
    lzma_probs probs;
    uint32_t state;
    uint32_t rep0, rep1, rep2, rep3;
    uint32_t lc, lp, pb;
};

// Decodes LZMA2 chunks from in[*in_pos, in_end) into out[*out_pos, out_end)
// up to and including the end-of-data control byte. On success the
// positions move past what was consumed and produced.
xz_ret lzma2_decode(lzma2_dec *s, const uint8_t *in, size_t *in_pos, size_t in_end,
                    uint8_t *out, size_t *out_pos, size_t out_end);

// The ARM branch converter in the decoding direction over buf[0, size),
// whose first byte sits at stream position start.
void bcj_arm_decode(uint8_t *buf, size_t size, uint32_t start);

uint64_t crc64(const uint8_t *buf, size_t size, uint64_t crc);

} // namespace xz
