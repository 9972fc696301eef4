// The memory layout of virtqueues shared with the device: the split ring
// (descriptor table, available ring, used ring) and the packed ring
// (descriptor ring and two event areas). Modern devices read every field
// little-endian, legacy ones in the CPU's order; both are the same here.
#pragma once

#include <kavro/types.h>

// Descriptor flags (both ring kinds).
#define VRING_DESC_F_NEXT 1
#define VRING_DESC_F_WRITE 2
#define VRING_DESC_F_INDIRECT 4
// Packed-ring descriptor flags.
#define VRING_PACKED_DESC_F_AVAIL 7
#define VRING_PACKED_DESC_F_USED 15

// Available flags: the driver wants no interrupt; used flags: the device
// wants no notification.
#define VRING_AVAIL_F_NO_INTERRUPT 1
#define VRING_USED_F_NO_NOTIFY 1

// Packed-ring event flags.
#define VRING_PACKED_EVENT_FLAG_ENABLE 0x0
#define VRING_PACKED_EVENT_FLAG_DISABLE 0x1
#define VRING_PACKED_EVENT_FLAG_DESC 0x2
// Bit 15 of an event's off_wrap is the wrap counter.
#define VRING_PACKED_EVENT_F_WRAP_CTR 15

struct vring_desc {
    u64 addr;
    u32 len;
    u16 flags;
    u16 next;
};
static_assert(sizeof(vring_desc) == 16, "a split descriptor is 16 bytes");

struct vring_avail {
    u16 flags;
    u16 idx;
    u16 ring[];
};

struct vring_used_elem {
    u32 id;
    u32 len;
};
static_assert(sizeof(vring_used_elem) == 8, "a used element is 8 bytes");

struct vring_used {
    u16 flags;
    u16 idx;
    vring_used_elem ring[];
};

// One split ring in memory.
struct vring {
    unsigned int num;
    vring_desc *desc;
    vring_avail *avail;
    vring_used *used;
};

struct vring_packed_desc_event {
    u16 off_wrap;
    u16 flags;
};
static_assert(sizeof(vring_packed_desc_event) == 4, "an event area is 4 bytes");

struct vring_packed_desc {
    u64 addr;
    u32 len;
    u16 id;
    u16 flags;
};
static_assert(sizeof(vring_packed_desc) == 16, "a packed descriptor is 16 bytes");

// The used-event field trails the available ring; the avail-event field
// trails the used ring.
static inline u16 *vring_used_event(const vring *vr) { return &vr->avail->ring[vr->num]; }
static inline u16 *vring_avail_event(const vring *vr) { return (u16 *)&vr->used->ring[vr->num]; }

// Lays out a split ring of `num` entries at `p` with the used ring aligned
// to `align` (a power of two).
static inline void vring_init(vring *vr, unsigned int num, void *p, unsigned long align)
{
    vr->num = num;
    vr->desc = (vring_desc *)p;
    vr->avail = (vring_avail *)((u8 *)p + num * sizeof(vring_desc));
    uintptr_t used = (uintptr_t)&vr->avail->ring[num] + sizeof(u16);
    vr->used = (vring_used *)((used + align - 1) & ~(uintptr_t)(align - 1));
}

// Bytes of a split ring: descriptors and available ring (with its used
// event) rounded up to `align`, then the used ring with its avail event.
static inline unsigned int vring_size(unsigned int num, unsigned long align)
{
    return (unsigned int)(((sizeof(vring_desc) * num + sizeof(u16) * (3 + num) + align - 1) & ~(align - 1)) +
                          sizeof(u16) * 3 + sizeof(vring_used_elem) * num);
}

// Whether moving an index from `old` to `new_idx` passes `event_idx`: the
// other side asked to be told once entry `event_idx` is reached.
static inline bool vring_need_event(u16 event_idx, u16 new_idx, u16 old)
{
    return (u16)(new_idx - event_idx - 1) < (u16)(new_idx - old);
}
