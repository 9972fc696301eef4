// Scatter lists: a request's data as a chain of (address, length) pieces.
//
// Until the page allocator gives the kernel page frames, an entry names its
// piece by kernel virtual address. A chain entry points at the next array;
// the last entry of a list carries the end mark.
#pragma once

#include <kavro/types.h>
#include <kavro/string.h>

struct scatterlist {
    void *addr;
    unsigned int length;
    unsigned int flags;
};

#define SG_CHAIN 0x1u
#define SG_END 0x2u

static inline bool sg_is_chain(const scatterlist *sg) { return sg->flags & SG_CHAIN; }
static inline bool sg_is_last(const scatterlist *sg) { return sg->flags & SG_END; }
static inline void *sg_virt(const scatterlist *sg) { return sg->addr; }

static inline void sg_mark_end(scatterlist *sg)
{
    sg->flags = (sg->flags & ~SG_CHAIN) | SG_END;
}
static inline void sg_unmark_end(scatterlist *sg) { sg->flags &= ~SG_END; }

static inline void sg_init_table(scatterlist *sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}

static inline void sg_set_buf(scatterlist *sg, const void *buf, unsigned int len)
{
    sg->addr = const_cast<void *>(buf);
    sg->length = len;
}

static inline void sg_init_one(scatterlist *sg, const void *buf, unsigned int len)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, len);
}

// Turns the last entry of `prv` (prv_nents entries) into a link to `sgl`.
static inline void sg_chain(scatterlist *prv, unsigned int prv_nents, scatterlist *sgl)
{
    scatterlist *c = &prv[prv_nents - 1];
    c->addr = sgl;
    c->length = 0;
    c->flags = SG_CHAIN;
}

// The entry after `sg`, following chain links; nullptr after the last one.
static inline scatterlist *sg_next(scatterlist *sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    while (sg_is_chain(sg))
        sg = (scatterlist *)sg->addr;
    return sg;
}

// Number of data entries of the list.
int sg_nents(scatterlist *sg);

// Copies between a linear buffer and the list, starting `skip` bytes into
// the list; returns the number of bytes copied (short when the list ends).
size_t sg_pcopy_to_buffer(scatterlist *sgl, void *buf, size_t buflen, size_t skip);
size_t sg_pcopy_from_buffer(scatterlist *sgl, const void *buf, size_t buflen, size_t skip);
static inline size_t sg_copy_to_buffer(scatterlist *sgl, void *buf, size_t buflen)
{
    return sg_pcopy_to_buffer(sgl, buf, buflen, 0);
}
static inline size_t sg_copy_from_buffer(scatterlist *sgl, const void *buf, size_t buflen)
{
    return sg_pcopy_from_buffer(sgl, buf, buflen, 0);
}
