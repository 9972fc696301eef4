// Virtqueues: the split and the packed ring shared with a device.
//
// The driver never trusts what the device can write: the chain of a
// buffer, its length and its mapping are kept in driver-private arrays
// (the "extra" and "state" records), and the device's only inputs, the used
// ids and lengths and its event and flag fields, are checked before use.
// A used id out of range or naming no buffer breaks the queue; a used
// length beyond the buffer's writable part is refused (the buffer comes
// back with length 0).
#include <kavro/virtio_config.h>
#include <kavro/virtio_ring.h>

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

namespace {

// Per-descriptor driver state of a split ring, kept by the head.
struct desc_state_split {
    void *data;              // the token; null when the descriptor is no head
    vring_desc *indir_desc;  // indirect table, or the context when no table
    u32 in_len;              // bytes the device may write
};

// Per-descriptor copy of what the driver put in the ring.
struct desc_extra {
    dma_addr_t addr;
    u32 len;
    u16 flags;
    u16 next;
};

// Driver state of one buffer in a packed ring, found by the id of its first piece. num serves both
// to give ids back and to step last_used_idx over the slots of the buffer.
struct desc_state_packed {
    void *data;
    u16 num;   // descriptors of the buffer
    u16 last;  // its last buffer id
    u32 in_len;
    void *ctx;
};

// A queue of either layout. Callers see only the embedded vq, and to_vvq gets back from it to this
// record. No method here takes a lock around the ring state, so callers must serialize adding,
// getting and kicking on one queue.
struct vring_virtqueue {
    virtqueue vq;
    // Says which member of the union below is live. It is set at creation and does not change, and
    // every access to split or packed must follow it.
    bool packed_ring;
    // Fixed at creation, so a buffer is unmapped by the same rule it was mapped with.
    bool use_dma_api;
    bool weak_barriers;
    // Once set, adding fails with -EIO, getting returns null and no notification is sent, until
    // __virtqueue_unbreak clears it.
    bool broken;
    bool indirect;
    bool event;
    // True when the ring memory was allocated here. vring_del_virtqueue then frees it; otherwise
    // it stays with whoever supplied it.
    bool we_own_ring;
    // Set by the interrupt when event indexes are in use and cleared when callbacks are enabled
    // again. While it is set, disabling callbacks can skip the write to shared memory.
    bool event_triggered;
    bool warned_len;
    // First entry of the free chain through extra: a descriptor index in a split ring, a buffer id
    // in a packed one. It is meaningful only while num_free is above zero.
    unsigned int free_head;
    // Added since the last kick: buffers in a split ring, descriptors in a packed one. Each
    // matches the unit of the index from which kick_prepare subtracts it.
    unsigned int num_added;
    // Split: a free-running 16-bit count, masked to find the slot. Packed: the slot itself, below
    // num, paired with used_wrap_counter.
    u16 last_used_idx;
    bool (*notify)(virtqueue *vq);
    union {
        struct {
            vring vr;
            // The driver's own copies of the fields it publishes. Decisions are made from these,
            // so the shared ring need not be read back.
            u16 avail_flags_shadow;
            u16 avail_idx_shadow;
            desc_state_split *desc_state;
            desc_extra *extra;
            dma_addr_t queue_dma_addr;
            size_t queue_size_in_bytes;
            u32 vring_align;
            bool may_reduce_num;
        } split;
        struct {
            unsigned int num;
            vring_packed_desc *desc;
            vring_packed_desc_event *driver;
            vring_packed_desc_event *device;
            // The lap parity on the adding side, flipped each time next_avail_idx passes the end
            // of the ring. used_wrap_counter does the same for last_used_idx.
            bool avail_wrap_counter;
            bool used_wrap_counter;
            // The AVAIL and USED bits that mark a descriptor available in the current lap. Both
            // bits flip at each wrap, so what an earlier lap left behind does not read as new.
            u16 avail_used_flags;
            u16 next_avail_idx;
            u16 event_flags_shadow;
            // Indexed by buffer id, not by ring slot. Ids and slots part ways as soon as buffers
            // come back in another order than they were added.
            desc_state_packed *desc_state;
            desc_extra *extra;
            dma_addr_t ring_dma_addr, driver_event_dma_addr, device_event_dma_addr;
            size_t ring_size_in_bytes, event_size_in_bytes;
        } packed;
    };
};

vring_virtqueue *to_vvq(virtqueue *vq) { return container_of(vq, vring_virtqueue, vq); }
const vring_virtqueue *to_vvq(const virtqueue *vq) { return container_of(vq, vring_virtqueue, vq); }

// Ordering between the driver's ring writes and the device: a full fence
// either way (with weak barriers the device is another CPU as far as
// ordering goes; without, the fence orders against the bus as well on the
// processors this runs on).
inline void virtio_mb(bool) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// Keeps the load that showed a used entry ahead of the loads of its id and length, which could
// otherwise be stale.
inline void virtio_rmb(bool) { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
// Keeps the writes that fill descriptors ahead of the write that makes them visible.
inline void virtio_wmb(bool) { __atomic_thread_fence(__ATOMIC_RELEASE); }

#define BAD_RING(vvq, fmt, ...)                                                       \
    do {                                                                              \
        dev_err(&(vvq)->vq.vdev->dev, "%s:" fmt, (vvq)->vq.name, ##__VA_ARGS__);      \
        (vvq)->broken = true;                                                         \
    } while (0)

// Both the accepted feature and a DMA device are needed. The answer must be the same when memory
// is allocated and when it is freed, since both paths ask again.
bool vring_use_dma_api(const virtio_device *vdev)
{
    return __virtio_test_bit(vdev, VIRTIO_F_ACCESS_PLATFORM) && vdev->dma;
}

// Ring memory: from the DMA allocator when the device goes through the
// platform's DMA translation, else whole pages of the direct map, whose
// physical address the device uses.
void *vring_alloc_queue(virtio_device *vdev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    if (vring_use_dma_api(vdev))
        return dma_alloc_coherent(vdev->dma, size, dma_handle, gfp);
    void *queue = alloc_pages_exact(size, gfp | __GFP_ZERO);
    if (queue) {
        memset(queue, 0, size);
        *dma_handle = (dma_addr_t)virt_to_phys(queue);
    }
    return queue;
}

// size must be the one passed to vring_alloc_queue, as neither allocator is asked for it here.
void vring_free_queue(virtio_device *vdev, size_t size, void *queue, dma_addr_t dma_handle)
{
    if (vring_use_dma_api(vdev))
        dma_free_coherent(vdev->dma, size, queue, dma_handle);
    else
        free_pages_exact(queue, size);
}

// The device address of a piece of a buffer; DMA_MAPPING_ERROR when it
// cannot be given to the device.
dma_addr_t vring_map_one_sg(const vring_virtqueue *vq, const scatterlist *sg, dma_data_direction dir)
{
    // Vmalloc memory is contiguous only in virtual addresses, so one address and length could not
    // describe it to the device. The add then fails with -ENOMEM.
    if (is_vmalloc_addr(sg->addr)) {
        dev_printk(KERN_WARNING, &vq->vq.vdev->dev, "rejecting DMA map of vmalloc memory\n");
        return DMA_MAPPING_ERROR;
    }
    if (!vq->use_dma_api)
        return (dma_addr_t)virt_to_phys(sg->addr);
    return dma_map_single_attrs(vq->vq.vdev->dma, sg->addr, sg->length, dir, 0);
}

// Used for an indirect table, which comes from kcalloc, so the vmalloc test of vring_map_one_sg is
// not needed.
dma_addr_t vring_map_single(const vring_virtqueue *vq, void *cpu_addr, size_t size, dma_data_direction dir)
{
    if (!vq->use_dma_api)
        return (dma_addr_t)virt_to_phys(cpu_addr);
    return dma_map_single_attrs(vq->vq.vdev->dma, cpu_addr, size, dir, 0);
}

// The direction comes from the recorded WRITE flag and so matches the one used for mapping. An
// indirect table has no WRITE flag and is unmapped as DMA_TO_DEVICE.
void vring_unmap_one(const vring_virtqueue *vq, const desc_extra *extra)
{
    if (!vq->use_dma_api)
        return;
    dma_unmap_single_attrs(vq->vq.vdev->dma, extra->addr, extra->len,
                           (extra->flags & VRING_DESC_F_WRITE) ? DMA_FROM_DEVICE : DMA_TO_DEVICE, 0);
}

// The free list of descriptors (split) or buffer ids (packed): a chain
// through the extra records.
desc_extra *alloc_desc_extra(unsigned int num)
{
    desc_extra *extra = (desc_extra *)kcalloc(num, sizeof(desc_extra), GFP_KERNEL);
    if (!extra)
        return nullptr;
    // With num 4 the chain is 0, 1, 2, 3. The last next stays 0 from kcalloc and ends nothing by
    // itself: num_free is what stops a walk past the end.
    for (unsigned int i = 0; i + 1 < num; i++)
        extra[i].next = (u16)(i + 1);
    return extra;
}

// Counts the pieces and sums the lengths of those the device may write. One out list of two pieces
// and one in list with pieces of 512 and 1 bytes give a total of 3 and an in_len of 513.
unsigned int total_entries(scatterlist *sgs[], unsigned int nsgs, u32 *in_len, unsigned int out_sgs)
{
    unsigned int total = 0;
    *in_len = 0;
    for (unsigned int i = 0; i < nsgs; i++)
        for (scatterlist *sg = sgs[i]; sg; sg = sg_next(sg)) {
            total++;
            if (i >= out_sgs)
                *in_len += sg->length;
        }
    return total;
}

void virtqueue_list_add(vring_virtqueue *vq)
{
    // The list belongs to the device and is shared by its queues, hence the lock.
    virtio_device *vdev = vq->vq.vdev;
    spin_lock(&vdev->vqs_list_lock);
    list_add_tail(&vq->vq.list, &vdev->vqs);
    spin_unlock(&vdev->vqs_list_lock);
}

// Queue flags that follow from the accepted features.
void vring_init_flags(vring_virtqueue *vq, virtio_device *vdev, bool weak_barriers, bool context)
{
    vq->use_dma_api = vring_use_dma_api(vdev);
    vq->weak_barriers = weak_barriers && !__virtio_test_bit(vdev, VIRTIO_F_ORDER_PLATFORM);
    // A queue created with per-buffer contexts gives up indirect tables, because the split state
    // keeps the table and the context in the same field.
    vq->indirect = __virtio_test_bit(vdev, VIRTIO_RING_F_INDIRECT_DESC) && !context;
    vq->event = __virtio_test_bit(vdev, VIRTIO_RING_F_EVENT_IDX);
    vq->broken = false;
    vq->event_triggered = false;
    vq->warned_len = false;
    vq->num_added = 0;
    vq->last_used_idx = 0;
    vq->free_head = 0;
}

// A used length the device may not give: report it once per queue.
u32 checked_used_len(vring_virtqueue *vq, u32 len, u32 in_len)
{
    if (len <= in_len)
        return len;
    if (!vq->warned_len) {
        vq->warned_len = true;
        dev_err(&vq->vq.vdev->dev, "%s: used len %u is larger than in buflen %u\n", vq->vq.name, len, in_len);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The split ring.

vring_desc *alloc_indirect_split(unsigned int total_sg, gfp_t gfp)
{
    // A null result is no failure of the add: the caller falls back to one ring descriptor for
    // each piece.
    vring_desc *desc = (vring_desc *)kcalloc(total_sg, sizeof(vring_desc), gfp);
    if (!desc)
        return nullptr;
    for (unsigned int i = 0; i < total_sg; i++)
        desc[i].next = (u16)(i + 1);
    return desc;
}

// Maps every piece, writes the chain and only then takes the descriptors and publishes the head.
// Until that point free_head, num_free and the available ring are unchanged, so a failure has only
// mappings and the table to undo.
int virtqueue_add_split(vring_virtqueue *vq, scatterlist *sgs[], unsigned int total_sg, unsigned int out_sgs,
                        unsigned int in_sgs, u32 in_len, void *data, void *ctx, gfp_t gfp)
{
    if (vq->broken)
        return -EIO;
    unsigned int head = vq->free_head;
    vring_desc *desc = nullptr;
    // Several pieces take one ring descriptor through an indirect table
    // when the device supports it.
    if (vq->indirect && total_sg > 1 && vq->vq.num_free)
        desc = alloc_indirect_split(total_sg, gfp);
    bool indirect = desc != nullptr;
    // Three pieces cost one ring descriptor with a table and three without, so a nearly full ring
    // may still accept a buffer through a table.
    unsigned int descs_used = indirect ? 1 : total_sg;
    if (vq->vq.num_free < descs_used) {
        kfree(desc);
        return -ENOSPC;
    }

    vring_desc *table = indirect ? desc : vq->split.vr.desc;
    desc_extra *extra = vq->split.extra;
    // In a table the pieces fill slots 0, 1, 2 and so on. In the ring they follow the free chain
    // from head, whose links can jump about after buffers return out of order.
    unsigned int i = indirect ? 0 : head, prev = i, n = 0;
    for (unsigned int s = 0; s < out_sgs + in_sgs; s++) {
        dma_data_direction dir = s < out_sgs ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
        u16 flags = (u16)(VRING_DESC_F_NEXT | (s < out_sgs ? 0 : VRING_DESC_F_WRITE));
        for (scatterlist *sg = sgs[s]; sg; sg = sg_next(sg)) {
            dma_addr_t addr = vring_map_one_sg(vq, sg, dir);
            if (addr == DMA_MAPPING_ERROR)
                goto unmap;
            table[i].addr = addr;
            table[i].len = sg->length;
            table[i].flags = flags;
            if (indirect) {
                table[i].next = (u16)(i + 1);
            } else {
                // The existing next is kept: the link of the free chain becomes the link of the
                // buffer. detach_buf_split later walks it to find the pieces again.
                extra[i] = {addr, sg->length, flags, extra[i].next};
                table[i].next = extra[i].next;
            }
            prev = i;
            i = indirect ? i + 1 : extra[i].next;
            n++;
        }
    }
    // The last piece ends the chain.
    table[prev].flags &= (u16)~VRING_DESC_F_NEXT;
    if (!indirect)
        extra[prev].flags &= (u16)~VRING_DESC_F_NEXT;

    if (indirect) {
        // The table is mapped after it is filled, since a device-bound mapping is what hands its
        // contents over. From here the driver must not change it.
        dma_addr_t addr = vring_map_single(vq, desc, total_sg * sizeof(vring_desc), DMA_TO_DEVICE);
        if (addr == DMA_MAPPING_ERROR)
            goto unmap;
        vring_desc *d = &vq->split.vr.desc[head];
        d->flags = VRING_DESC_F_INDIRECT;
        d->addr = addr;
        // The length also records the number of pieces: three 16-byte descriptors give 48, and
        // detach_buf_split divides to get 3 back.
        d->len = total_sg * (u32)sizeof(vring_desc);
        extra[head].addr = addr;
        extra[head].len = d->len;
        extra[head].flags = VRING_DESC_F_INDIRECT;
        d->next = extra[head].next;
        vq->free_head = extra[head].next;
    } else {
        // After the loop i is the free descriptor that follows the last piece, which becomes the
        // new start of the free chain.
        vq->free_head = i;
    }
    vq->vq.num_free -= descs_used;
    // The second field holds the table or the caller's context. The INDIRECT flag in extra[head]
    // tells which when the buffer comes back.
    vq->split.desc_state[head] = {data, indirect ? desc : (vring_desc *)ctx, in_len};

    {
        // Publish the head, then the index that makes it visible.
        u16 avail = (u16)(vq->split.avail_idx_shadow & (vq->split.vr.num - 1));
        vq->split.vr.avail->ring[avail] = (u16)head;
        virtio_wmb(vq->weak_barriers);
        vq->split.avail_idx_shadow++;
        WRITE_ONCE(vq->split.vr.avail->idx, vq->split.avail_idx_shadow);
        vq->num_added++;
    }
    // The device's event index is 16 bits: never let unannounced entries
    // reach that range.
    if (vq->num_added == 0xffff)
        virtqueue_kick(&vq->vq);
    return 0;

unmap:
    // Undo the mappings made so far (n pieces, in chain order).
    if (vq->use_dma_api) {
        unsigned int j = indirect ? 0 : head;
        for (unsigned int k = 0; k < n; k++) {
            desc_extra e = {table[j].addr, table[j].len, table[j].flags, 0};
            vring_unmap_one(vq, &e);
            j = indirect ? j + 1 : extra[j].next;
        }
    }
    // Null when no table was made, which kfree ignores. Nothing of the buffer was published, so
    // the caller may try again with the same pieces.
    kfree(desc);
    return -ENOMEM;
}

// Both indexes wrap at 16 bits, so they are compared for being different, not for order.
bool more_used_split(const vring_virtqueue *vq)
{
    return vq->last_used_idx != READ_ONCE(vq->split.vr.used->idx);
}

// Takes a returned buffer apart: unmaps its pieces and puts its descriptors at the front of the
// free chain. The caller must have checked that head is in range and holds a token.
void detach_buf_split(vring_virtqueue *vq, unsigned int head, void **ctx)
{
    desc_state_split *state = &vq->split.desc_state[head];
    desc_extra *extra = vq->split.extra;
    vring_desc *indir = nullptr;
    bool indirect = extra[head].flags & VRING_DESC_F_INDIRECT;
    if (indirect)
        indir = state->indir_desc;
    else if (ctx)
        *ctx = state->indir_desc;
    // A null token marks the descriptor as no head, so a second return of the same id is caught by
    // virtqueue_get_buf_ctx_split.
    state->data = nullptr;
    state->indir_desc = nullptr;

    // The chain as the driver built it; bounded by the ring size.
    unsigned int i = head, freed = 1;
    while ((extra[i].flags & VRING_DESC_F_NEXT) && freed <= vq->split.vr.num) {
        vring_unmap_one(vq, &extra[i]);
        i = extra[i].next;
        freed++;
    }
    vring_unmap_one(vq, &extra[i]);
    // Only the tail link needs rewriting, since the pieces are chained already. With chain 2, 3, 4
    // and free_head 5, entry 4 now points to 5, free_head becomes 2 and num_free grows by 3.
    extra[i].next = (u16)vq->free_head;
    vq->free_head = head;
    vq->vq.num_free += freed;

    if (indir) {
        if (vq->use_dma_api) {
            unsigned int len = extra[head].len / sizeof(vring_desc);
            for (unsigned int j = 0; j < len; j++) {
                desc_extra e = {indir[j].addr, indir[j].len, indir[j].flags, 0};
                vring_unmap_one(vq, &e);
            }
        }
        kfree(indir);
    }
    // Clears INDIRECT as well, so a later direct buffer at this head is not taken for one with a
    // table. It comes last because the walk and the table branch rely on the old record.
    extra[head].flags = 0;
}

// Returns the token of the next used buffer, or null when there is none or the queue is broken.
// len must not be null, and it is written only when a token is returned.
void *virtqueue_get_buf_ctx_split(vring_virtqueue *vq, unsigned int *len, void **ctx)
{
    if (vq->broken || !more_used_split(vq))
        return nullptr;
    // The index before the entry it covers.
    virtio_rmb(vq->weak_barriers);
    u16 last_used = (u16)(vq->last_used_idx & (vq->split.vr.num - 1));
    u32 id = READ_ONCE(vq->split.vr.used->ring[last_used].id);
    u32 used_len = READ_ONCE(vq->split.vr.used->ring[last_used].len);
    // The id is checked against num before it indexes desc_state, and not masked, so a bad id
    // cannot pass for another buffer.
    if (id >= vq->split.vr.num) {
        BAD_RING(vq, "id %u out of range\n", id);
        return nullptr;
    }
    void *ret = vq->split.desc_state[id].data;
    if (!ret) {
        BAD_RING(vq, "id %u is not a head!\n", id);
        return nullptr;
    }
    *len = checked_used_len(vq, used_len, vq->split.desc_state[id].in_len);
    detach_buf_split(vq, id, ctx);
    vq->last_used_idx++;
    // Unless callbacks are off, move the used event along so the device
    // interrupts for the next entry.
    if (!(vq->split.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT))
        WRITE_ONCE(*vring_used_event(&vq->split.vr), vq->last_used_idx);
    return ret;
}

// Tells whether the device wants to hear of what was added since the last kick. It also starts a
// new count, so a caller that gets true must follow with virtqueue_notify.
bool virtqueue_kick_prepare_split(vring_virtqueue *vq)
{
    // New available entries before the device's event and flags.
    virtio_mb(vq->weak_barriers);
    u16 new_idx = vq->split.avail_idx_shadow;
    u16 old = (u16)(new_idx - vq->num_added);
    vq->num_added = 0;
    // Notify only if the device's event index was passed. With new_idx 12 and three added, old is
    // 9: event 10 gives 12 - 10 - 1 = 1, below 3, so notify; event 12 gives 0xffff, so stay quiet.
    if (vq->event)
        return vring_need_event(READ_ONCE(*vring_avail_event(&vq->split.vr)), new_idx, old);
    return !(READ_ONCE(vq->split.vr.used->flags) & VRING_USED_F_NO_NOTIFY);
}

// The shadow flag is set in both modes, because virtqueue_get_buf_ctx_split tests it to decide
// whether to move the used event. Only without event indexes is it written to the ring.
void virtqueue_disable_cb_split(vring_virtqueue *vq)
{
    if (vq->split.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT)
        return;
    vq->split.avail_flags_shadow |= VRING_AVAIL_F_NO_INTERRUPT;
    if (vq->event) {
        // An interrupt already taken moved no event forward: the device
        // stays quiet. Otherwise put the event out of reach.
        if (!vq->event_triggered)
            WRITE_ONCE(*vring_used_event(&vq->split.vr), (u16)(vq->last_used_idx + 0x8000));
    } else {
        WRITE_ONCE(vq->split.vr.avail->flags, vq->split.avail_flags_shadow);
    }
}

// Asks for an interrupt at the next used entry and returns the position it was armed at. Entries
// may have arrived meanwhile, so the result has to go to virtqueue_poll, as virtqueue_enable_cb
// does.
unsigned int virtqueue_enable_cb_prepare_split(vring_virtqueue *vq)
{
    u16 last = vq->last_used_idx;
    if (vq->split.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT) {
        vq->split.avail_flags_shadow &= (u16)~VRING_AVAIL_F_NO_INTERRUPT;
        if (!vq->event)
            WRITE_ONCE(vq->split.vr.avail->flags, vq->split.avail_flags_shadow);
    }
    WRITE_ONCE(*vring_used_event(&vq->split.vr), last);
    return last;
}

// True when the device has used something since last_used_idx was taken. The cast brings the
// caller's value back to the 16 bits of the index.
bool virtqueue_poll_split(vring_virtqueue *vq, unsigned int last_used_idx)
{
    return (u16)last_used_idx != READ_ONCE(vq->split.vr.used->idx);
}

bool virtqueue_enable_cb_delayed_split(vring_virtqueue *vq)
{
    if (vq->split.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT) {
        vq->split.avail_flags_shadow &= (u16)~VRING_AVAIL_F_NO_INTERRUPT;
        if (!vq->event)
            WRITE_ONCE(vq->split.vr.avail->flags, vq->split.avail_flags_shadow);
    }
    // Interrupt once three quarters of what is outstanding came back.
    u16 bufs = (u16)((u16)(vq->split.avail_idx_shadow - vq->last_used_idx) * 3 / 4);
    WRITE_ONCE(*vring_used_event(&vq->split.vr), (u16)(vq->last_used_idx + bufs));
    // The new event must be visible before the used index is read. Otherwise the device could pass
    // the old event while the driver still sees an old index, and no interrupt would come.
    virtio_mb(vq->weak_barriers);
    // False means more than bufs entries are already waiting: the event may have been passed
    // before it was set, so the caller must process them itself.
    if ((u16)(READ_ONCE(vq->split.vr.used->idx) - vq->last_used_idx) > bufs)
        return false;
    return true;
}

// Hands back one buffer the device never returned, in descriptor order, and null when none is
// left. The device must have stopped using the queue, because the buffer is unmapped here.
void *virtqueue_detach_unused_buf_split(vring_virtqueue *vq)
{
    for (unsigned int i = 0; i < vq->split.vr.num; i++) {
        void *buf = vq->split.desc_state[i].data;
        if (!buf)
            continue;
        detach_buf_split(vq, i, nullptr);
        vq->split.avail_idx_shadow--;
        WRITE_ONCE(vq->split.vr.avail->idx, vq->split.avail_idx_shadow);
        return buf;
    }
    return nullptr;
}

// Builds the driver side around ring memory that already exists. On failure it frees its own
// records but not that memory, which is still the caller's.
vring_virtqueue *new_split(unsigned int index, vring *vr, virtio_device *vdev, bool weak_barriers, bool context,
                           vq_notify_t notify, vq_callback_t callback, const char *name)
{
    vring_virtqueue *vq = (vring_virtqueue *)kzalloc(sizeof(*vq), GFP_KERNEL);
    if (!vq)
        return nullptr;
    vq->packed_ring = false;
    vq->vq.callback = callback;
    vq->vq.vdev = vdev;
    vq->vq.name = name;
    vq->vq.index = index;
    vq->vq.num_free = vr->num;
    vq->vq.num_max = vr->num;
    vq->notify = notify;
    vring_init_flags(vq, vdev, weak_barriers, context);
    vq->split.vr = *vr;
    vq->split.avail_flags_shadow = 0;
    vq->split.avail_idx_shadow = 0;
    // A queue nobody listens to asks for no interrupts.
    if (!callback) {
        vq->split.avail_flags_shadow |= VRING_AVAIL_F_NO_INTERRUPT;
        if (!vq->event)
            vq->split.vr.avail->flags = vq->split.avail_flags_shadow;
    }
    vq->split.desc_state = (desc_state_split *)kcalloc(vr->num, sizeof(desc_state_split), GFP_KERNEL);
    vq->split.extra = alloc_desc_extra(vr->num);
    if (!vq->split.desc_state || !vq->split.extra) {
        kfree(vq->split.desc_state);
        kfree(vq->split.extra);
        kfree(vq);
        return nullptr;
    }
    // Gives the ring descriptors the same links as the private chain.
    for (unsigned int i = 0; i < vr->num; i++)
        vr->desc[i].next = vq->split.extra[i].next;
    // Linked in last, once nothing can fail, so the device's list does not see a half-built queue.
    virtqueue_list_add(vq);
    return vq;
}

vring_virtqueue *create_split(unsigned int index, unsigned int num, unsigned int vring_align, virtio_device *vdev,
                              bool weak_barriers, bool may_reduce_num, bool context, vq_notify_t notify,
                              vq_callback_t callback, const char *name)
{
    // Slots are found by masking with num - 1, which works only for powers of two. Zero is refused
    // first because it would pass the bit test.
    if (num == 0 || (num & (num - 1))) {
        dev_warn(&vdev->dev, "Bad virtqueue length %u\n", num);
        return nullptr;
    }
    void *queue = nullptr;
    dma_addr_t dma_addr = 0;
    // Large rings are tried without warning; a smaller one may do when
    // memory is short and the transport allows it.
    for (; num && vring_size(num, vring_align) > PAGE_SIZE; num /= 2) {
        queue = vring_alloc_queue(vdev, vring_size(num, vring_align), &dma_addr,
                                  GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
        if (queue)
            break;
        if (!may_reduce_num)
            return nullptr;
    }
    if (!num)
        return nullptr;
    // Reached for rings of at most a page, asked for directly or after halving. This attempt uses
    // the ordinary flags.
    if (!queue)
        queue = vring_alloc_queue(vdev, vring_size(num, vring_align), &dma_addr, GFP_KERNEL);
    if (!queue)
        return nullptr;
    size_t size = vring_size(num, vring_align);
    vring vr;
    vring_init(&vr, num, queue, vring_align);
    vring_virtqueue *vq = new_split(index, &vr, vdev, weak_barriers, context, notify, callback, name);
    if (!vq) {
        vring_free_queue(vdev, size, queue, dma_addr);
        return nullptr;
    }
    vq->split.queue_dma_addr = dma_addr;
    vq->split.queue_size_in_bytes = size;
    vq->split.vring_align = vring_align;
    vq->split.may_reduce_num = may_reduce_num;
    // Set only after new_split succeeded; on the failure path above the ring is freed by hand.
    vq->we_own_ring = true;
    return vq;
}

// ---------------------------------------------------------------------------
// The packed ring.

constexpr u16 packed_avail = 1u << VRING_PACKED_DESC_F_AVAIL;
constexpr u16 packed_used = 1u << VRING_PACKED_DESC_F_USED;

// Writes the pieces into consecutive slots from next_avail_idx, all carrying the id of the first
// piece. The queue's own indexes and counters move only after all mappings succeeded, so the
// failure path just unmaps.
int virtqueue_add_packed(vring_virtqueue *vq, scatterlist *sgs[], unsigned int total_sg, unsigned int out_sgs,
                         unsigned int in_sgs, u32 in_len, void *data, void *ctx, gfp_t)
{
    if (vq->broken)
        return -EIO;
    if (vq->vq.num_free < total_sg)
        return -ENOSPC;
    unsigned int num = vq->packed.num;
    u16 head = vq->packed.next_avail_idx;
    // Ids come from the free chain while slots come from the ring position. curr takes one id for
    // each piece, though only the first is given to the device, and prev ends as the last one.
    u16 id = (u16)vq->free_head, curr = id, prev = id;
    u16 avail_used_flags = vq->packed.avail_used_flags;
    u16 head_flags = 0;
    unsigned int i = head, n = 0;
    desc_extra *extra = vq->packed.extra;
    bool wrap = vq->packed.avail_wrap_counter;

    for (unsigned int s = 0; s < out_sgs + in_sgs; s++) {
        dma_data_direction dir = s < out_sgs ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
        for (scatterlist *sg = sgs[s]; sg; sg = sg_next(sg)) {
            dma_addr_t addr = vring_map_one_sg(vq, sg, dir);
            if (addr == DMA_MAPPING_ERROR)
                goto unmap;
            u16 flags = (u16)((n + 1 < total_sg ? VRING_DESC_F_NEXT : 0) |
                              (s < out_sgs ? 0 : VRING_DESC_F_WRITE));
            vring_packed_desc *d = &vq->packed.desc[i];
            d->addr = addr;
            d->len = sg->length;
            d->id = id;
            // The head becomes available last, when the chain is complete.
            if (i == head)
                head_flags = (u16)(flags | avail_used_flags);
            else
                d->flags = (u16)(flags | avail_used_flags);
            // The private record is filed under the piece's id, so it stays valid even when the
            // slot is reused before this buffer returns.
            extra[curr].addr = addr;
            extra[curr].len = sg->length;
            extra[curr].flags = flags;
            prev = curr;
            curr = extra[curr].next;
            n++;
            // With num 8 and next_avail_idx 6, three pieces take slots 6, 7 and 0. The third
            // carries the flipped bits of the new lap, and next_avail_idx becomes 1.
            if (++i >= num) {
                i = 0;
                avail_used_flags ^= packed_avail | packed_used;
                wrap = !wrap;
            }
        }
    }
    vq->packed.avail_used_flags = avail_used_flags;
    vq->packed.avail_wrap_counter = wrap;
    vq->packed.next_avail_idx = (u16)i;
    vq->vq.num_free -= total_sg;
    vq->free_head = curr;
    vq->packed.desc_state[id] = {data, (u16)total_sg, prev, in_len, ctx};
    virtio_wmb(vq->weak_barriers);
    // This single write hands over the whole chain. The device stops at the head slot until its
    // flags turn available, so the later slots may be filled early, but they must be complete
    // before this.
    WRITE_ONCE(vq->packed.desc[head].flags, head_flags);
    vq->num_added += total_sg;
    return 0;

unmap:
    {
        // The next links were not altered, so the n mapped pieces are found again from the first
        // id.
        u16 c = id;
        for (unsigned int k = 0; k < n; k++) {
            vring_unmap_one(vq, &extra[c]);
            c = extra[c].next;
        }
    }
    return -ENOMEM;
}

// A used descriptor has both bits equal to the lap parity. In the first lap the driver writes
// AVAIL 1 and USED 0 and the device sets both to 1; in the second it writes 0 and 1 and the device
// clears both. Unequal bits mean the device still has it.
bool is_used_desc_packed(const vring_virtqueue *vq, u16 idx, bool used_wrap_counter)
{
    u16 flags = READ_ONCE(vq->packed.desc[idx].flags);
    bool avail = flags & packed_avail;
    bool used = flags & packed_used;
    return avail == used && used == used_wrap_counter;
}

bool more_used_packed(const vring_virtqueue *vq)
{
    return is_used_desc_packed(vq, vq->last_used_idx, vq->packed.used_wrap_counter);
}

// Frees the ids of a buffer and unmaps its pieces from the private records. The piece count comes
// from state->num, not from the ring. The caller must have checked id and its token.
void detach_buf_packed(vring_virtqueue *vq, unsigned int id, void **ctx)
{
    desc_state_packed *state = &vq->packed.desc_state[id];
    desc_extra *extra = vq->packed.extra;
    // The ids of the buffer go back to the free list, in chain order.
    unsigned int curr = id;
    for (unsigned int k = 0; k < state->num; k++) {
        vring_unmap_one(vq, &extra[curr]);
        curr = extra[curr].next;
    }
    // state->last is the tail of the buffer's ids, so one link joins the whole run to the front of
    // the free chain.
    extra[state->last].next = (u16)vq->free_head;
    vq->free_head = id;
    vq->vq.num_free += state->num;
    if (ctx)
        *ctx = state->ctx;
    state->data = nullptr;
}

// Looks only at the slot at last_used_idx, where the next used entry appears. The id found there
// names the buffer, which need not be the one added at that slot.
void *virtqueue_get_buf_ctx_packed(vring_virtqueue *vq, unsigned int *len, void **ctx)
{
    if (vq->broken || !more_used_packed(vq))
        return nullptr;
    virtio_rmb(vq->weak_barriers);
    u16 last_used = vq->last_used_idx;
    u32 id = READ_ONCE(vq->packed.desc[last_used].id);
    u32 used_len = READ_ONCE(vq->packed.desc[last_used].len);
    if (id >= vq->packed.num) {
        BAD_RING(vq, "id %u out of range\n", id);
        return nullptr;
    }
    void *ret = vq->packed.desc_state[id].data;
    if (!ret) {
        BAD_RING(vq, "id %u is not a head!\n", id);
        return nullptr;
    }
    *len = checked_used_len(vq, used_len, vq->packed.desc_state[id].in_len);
    // Read before detaching. The device writes one used descriptor for the whole buffer, so the
    // position must skip as many slots as the buffer had pieces.
    unsigned int count = vq->packed.desc_state[id].num;
    detach_buf_packed(vq, id, ctx);
    unsigned int next = last_used + count;
    // With num 8, last_used 6 and count 3, next is 9 and becomes 1, and the expected parity flips
    // with it.
    if (next >= vq->packed.num) {
        next -= vq->packed.num;
        vq->packed.used_wrap_counter = !vq->packed.used_wrap_counter;
    }
    vq->last_used_idx = (u16)next;
    // With per-descriptor events, ask for the next one.
    if (vq->packed.event_flags_shadow == VRING_PACKED_EVENT_FLAG_DESC) {
        WRITE_ONCE(vq->packed.driver->off_wrap,
                   (u16)(vq->last_used_idx | ((u16)vq->packed.used_wrap_counter << VRING_PACKED_EVENT_F_WRAP_CTR)));
        // The new event must be out before the caller looks for more used entries, or one arriving
        // in between would give neither an interrupt nor a visible entry.
        virtio_mb(vq->weak_barriers);
    }
    return ret;
}

// Here the indexes are ring slots, so old can lie before slot 0. Its 16-bit wraparound is intended
// and matches the adjustment of event_idx below.
bool virtqueue_kick_prepare_packed(vring_virtqueue *vq)
{
    virtio_mb(vq->weak_barriers);
    u16 new_idx = vq->packed.next_avail_idx;
    u16 old = (u16)(new_idx - vq->num_added);
    vq->num_added = 0;
    // One read of the whole event area, so its two halves agree.
    u32 snap = READ_ONCE(*(const u32 *)(const void *)vq->packed.device);
    u16 off_wrap = (u16)snap, flags = (u16)(snap >> 16);
    if (flags != VRING_PACKED_EVENT_FLAG_DESC)
        return flags != VRING_PACKED_EVENT_FLAG_DISABLE;
    bool wrap_counter = off_wrap >> VRING_PACKED_EVENT_F_WRAP_CTR;
    u16 event_idx = (u16)(off_wrap & ~(1u << VRING_PACKED_EVENT_F_WRAP_CTR));
    // The event belongs to the lap before, so it is moved back by one ring. With num 8, new_idx 1,
    // three added and event slot 7, event_idx becomes 0xffff and old 0xfffe; 1 - 0xffff - 1 is 1,
    // below 3, so notify.
    if (wrap_counter != vq->packed.avail_wrap_counter)
        event_idx = (u16)(event_idx - vq->packed.num);
    return vring_need_event(event_idx, new_idx, old);
}

// The shadow changes even when the shared write is skipped. The next enable relies on it to write
// the flags again, and virtqueue_get_buf_ctx_packed to stop moving the event.
void virtqueue_disable_cb_packed(vring_virtqueue *vq)
{
    if (vq->packed.event_flags_shadow == VRING_PACKED_EVENT_FLAG_DISABLE)
        return;
    vq->packed.event_flags_shadow = VRING_PACKED_EVENT_FLAG_DISABLE;
    if (!vq->event_triggered)
        WRITE_ONCE(vq->packed.driver->flags, vq->packed.event_flags_shadow);
}

unsigned int virtqueue_enable_cb_prepare_packed(vring_virtqueue *vq)
{
    // Slot and lap parity packed into one value: it is both the event position for the device and
    // the token virtqueue_poll_packed takes apart again.
    u16 off_wrap = (u16)(vq->last_used_idx | ((u16)vq->packed.used_wrap_counter << VRING_PACKED_EVENT_F_WRAP_CTR));
    if (vq->event) {
        WRITE_ONCE(vq->packed.driver->off_wrap, off_wrap);
        // The position must be visible before the flags tell the device to use it, or it could act
        // on an old one.
        virtio_wmb(vq->weak_barriers);
    }
    if (vq->packed.event_flags_shadow == VRING_PACKED_EVENT_FLAG_DISABLE) {
        vq->packed.event_flags_shadow = vq->event ? VRING_PACKED_EVENT_FLAG_DESC : VRING_PACKED_EVENT_FLAG_ENABLE;
        WRITE_ONCE(vq->packed.driver->flags, vq->packed.event_flags_shadow);
    }
    return off_wrap;
}

bool virtqueue_poll_packed(vring_virtqueue *vq, unsigned int off_wrap)
{
    bool wrap_counter = (off_wrap >> VRING_PACKED_EVENT_F_WRAP_CTR) & 1;
    u16 idx = (u16)(off_wrap & ~(1u << VRING_PACKED_EVENT_F_WRAP_CTR));
    // The token comes from the caller; a slot outside the ring would index past the descriptors.
    if (idx >= vq->packed.num)
        return false;
    return is_used_desc_packed(vq, idx, wrap_counter);
}

bool virtqueue_enable_cb_delayed_packed(vring_virtqueue *vq)
{
    if (vq->event) {
        // Outstanding descriptors are counted here, not buffers. With num 8 and 2 free, 6 are out
        // and bufs is 4; from slot 6 the event lands on slot 10 - 8 = 2 of the next lap.
        u16 bufs = (u16)((vq->packed.num - vq->vq.num_free) * 3 / 4);
        unsigned int used_idx = vq->last_used_idx + bufs;
        bool wrap_counter = vq->packed.used_wrap_counter;
        if (used_idx >= vq->packed.num) {
            used_idx -= vq->packed.num;
            wrap_counter = !wrap_counter;
        }
        WRITE_ONCE(vq->packed.driver->off_wrap,
                   (u16)(used_idx | ((u16)wrap_counter << VRING_PACKED_EVENT_F_WRAP_CTR)));
        virtio_wmb(vq->weak_barriers);
    }
    if (vq->packed.event_flags_shadow == VRING_PACKED_EVENT_FLAG_DISABLE) {
        vq->packed.event_flags_shadow = vq->event ? VRING_PACKED_EVENT_FLAG_DESC : VRING_PACKED_EVENT_FLAG_ENABLE;
        WRITE_ONCE(vq->packed.driver->flags, vq->packed.event_flags_shadow);
    }
    virtio_mb(vq->weak_barriers);
    // True means nothing is waiting. Unlike the split version, a single used entry is enough to
    // return false.
    return !is_used_desc_packed(vq, vq->last_used_idx, vq->packed.used_wrap_counter);
}

// Returns one leftover buffer for each call, in id order, then null. The ring position is not
// moved back, so this is for a queue being shut down.
void *virtqueue_detach_unused_buf_packed(vring_virtqueue *vq)
{
    for (unsigned int i = 0; i < vq->packed.num; i++) {
        void *buf = vq->packed.desc_state[i].data;
        if (!buf)
            continue;
        detach_buf_packed(vq, i, nullptr);
        return buf;
    }
    return nullptr;
}

vring_virtqueue *create_packed(unsigned int index, unsigned int num, virtio_device *vdev, bool weak_barriers,
                               bool context, vq_notify_t notify, vq_callback_t callback, const char *name)
{
    // Slots share a 16-bit field with the wrap bit, so 15 bits are left for them: at most 0x8000
    // slots, numbered up to 0x7fff. No mask is used, so num need not be a power of two.
    if (num == 0 || num > 0x8000) {
        dev_warn(&vdev->dev, "Bad virtqueue length %u\n", num);
        return nullptr;
    }
    size_t ring_size = num * sizeof(vring_packed_desc);
    size_t event_size = PAGE_SIZE;
    dma_addr_t ring_dma = 0, driver_dma = 0, device_dma_addr = 0;
    vring_virtqueue *vq = nullptr;
    void *ring = vring_alloc_queue(vdev, ring_size, &ring_dma, GFP_KERNEL);
    void *driver = vring_alloc_queue(vdev, event_size, &driver_dma, GFP_KERNEL);
    void *devev = vring_alloc_queue(vdev, event_size, &device_dma_addr, GFP_KERNEL);
    // All three are tried before the check; the failure path frees those that were obtained.
    if (!ring || !driver || !devev)
        goto fail;
    vq = (vring_virtqueue *)kzalloc(sizeof(*vq), GFP_KERNEL);
    if (!vq)
        goto fail;
    vq->packed_ring = true;
    vq->vq.callback = callback;
    vq->vq.vdev = vdev;
    vq->vq.name = name;
    vq->vq.index = index;
    vq->vq.num_free = num;
    vq->vq.num_max = num;
    vq->notify = notify;
    vq->we_own_ring = true;
    vring_init_flags(vq, vdev, weak_barriers, context);
    // Packed rings use direct descriptors only.
    vq->indirect = false;
    vq->packed.num = num;
    vq->packed.desc = (vring_packed_desc *)ring;
    vq->packed.driver = (vring_packed_desc_event *)driver;
    vq->packed.device = (vring_packed_desc_event *)devev;
    vq->packed.ring_dma_addr = ring_dma;
    vq->packed.driver_event_dma_addr = driver_dma;
    vq->packed.device_event_dma_addr = device_dma_addr;
    vq->packed.ring_size_in_bytes = ring_size;
    vq->packed.event_size_in_bytes = event_size;
    // Both sides start in the lap with parity 1. The zeroed ring then reads as neither available
    // nor used, since a used descriptor would need both bits set.
    vq->packed.avail_wrap_counter = true;
    vq->packed.used_wrap_counter = true;
    vq->packed.avail_used_flags = packed_avail;
    vq->packed.next_avail_idx = 0;
    vq->packed.event_flags_shadow = 0;
    vq->packed.desc_state = (desc_state_packed *)kcalloc(num, sizeof(desc_state_packed), GFP_KERNEL);
    vq->packed.extra = alloc_desc_extra(num);
    if (!vq->packed.desc_state || !vq->packed.extra)
        goto fail;
    if (!callback) {
        vq->packed.event_flags_shadow = VRING_PACKED_EVENT_FLAG_DISABLE;
        vq->packed.driver->flags = VRING_PACKED_EVENT_FLAG_DISABLE;
    }
    virtqueue_list_add(vq);
    return vq;

fail:
    // vq was zeroed when allocated, so an array not yet allocated is null here and kfree ignores
    // it.
    if (vq) {
        kfree(vq->packed.desc_state);
        kfree(vq->packed.extra);
        kfree(vq);
    }
    if (ring)
        vring_free_queue(vdev, ring_size, ring, ring_dma);
    if (driver)
        vring_free_queue(vdev, event_size, driver, driver_dma);
    if (devev)
        vring_free_queue(vdev, event_size, devev, device_dma_addr);
    return nullptr;
}

// Common entry of all add calls. The lists are out_sgs device-readable ones followed by in_sgs
// writable ones, each ended by its own end mark. It returns 0, -EINVAL, -EIO, -ENOSPC when the
// ring is full, or -ENOMEM when mapping fails.
int virtqueue_add(virtqueue *_vq, scatterlist *sgs[], unsigned int out_sgs, unsigned int in_sgs, void *data,
                  void *ctx, gfp_t gfp)
{
    vring_virtqueue *vq = to_vvq(_vq);
    // A null token cannot be accepted, because null in the state arrays means that no buffer
    // starts there.
    if (!data)
        return -EINVAL;
    u32 in_len;
    unsigned int total = total_entries(sgs, out_sgs + in_sgs, &in_len, out_sgs);
    if (total == 0)
        return -EINVAL;
    if (vq->broken)
        return -EIO;
    return vq->packed_ring ? virtqueue_add_packed(vq, sgs, total, out_sgs, in_sgs, in_len, data, ctx, gfp)
                           : virtqueue_add_split(vq, sgs, total, out_sgs, in_sgs, in_len, data, ctx, gfp);
}

} // namespace

// Drops the transport features this code does not handle, so they are not accepted by accident.
// Bits outside the transport range are left alone.
void vring_transport_features(virtio_device *vdev)
{
    for (unsigned int i = VIRTIO_TRANSPORT_F_START; i < VIRTIO_TRANSPORT_F_END; i++) {
        switch (i) {
        case VIRTIO_RING_F_INDIRECT_DESC:
        case VIRTIO_RING_F_EVENT_IDX:
        case VIRTIO_F_VERSION_1:
        case VIRTIO_F_ACCESS_PLATFORM:
        case VIRTIO_F_RING_PACKED:
        case VIRTIO_F_ORDER_PLATFORM:
            break;
        default:
            __virtio_clear_bit(vdev, i);
        }
    }
}

// The layout follows from the accepted features, so these must be settled before. A packed ring
// ignores vring_align and may_reduce_num.
virtqueue *vring_create_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align, virtio_device *vdev,
                                  bool weak_barriers, bool may_reduce_num, bool context, vq_notify_t notify,
                                  vq_callback_t callback, const char *name)
{
    vring_virtqueue *vq;
    if (__virtio_test_bit(vdev, VIRTIO_F_RING_PACKED))
        vq = create_packed(index, num, vdev, weak_barriers, context, notify, callback, name);
    else
        vq = create_split(index, num, vring_align, vdev, weak_barriers, may_reduce_num, context, notify, callback,
                          name);
    return vq ? &vq->vq : nullptr;
}

// Wraps a split ring the caller has laid out and still owns. Packed rings have extra event areas
// that vring cannot describe, so they are refused.
virtqueue *__vring_new_virtqueue(unsigned int index, vring *vr, virtio_device *vdev, bool weak_barriers, bool context,
                                 vq_notify_t notify, vq_callback_t callback, const char *name)
{
    if (__virtio_test_bit(vdev, VIRTIO_F_RING_PACKED))
        return nullptr;
    vring_virtqueue *vq = new_split(index, vr, vdev, weak_barriers, context, notify, callback, name);
    return vq ? &vq->vq : nullptr;
}

virtqueue *vring_new_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align, virtio_device *vdev,
                               bool weak_barriers, bool context, void *pages, vq_notify_t notify,
                               vq_callback_t callback, const char *name)
{
    if (num == 0 || (num & (num - 1))) {
        dev_warn(&vdev->dev, "Bad virtqueue length %u\n", num);
        return nullptr;
    }
    vring vr;
    vring_init(&vr, num, pages, vring_align);
    return __vring_new_virtqueue(index, &vr, vdev, weak_barriers, context, notify, callback, name);
}

// The device must have stopped using the ring and the interrupt must be quiet, since everything is
// freed here without waiting. Tokens still in the queue are lost, so take them out first with
// virtqueue_detach_unused_buf.
void vring_del_virtqueue(virtqueue *_vq)
{
    vring_virtqueue *vq = to_vvq(_vq);
    virtio_device *vdev = _vq->vdev;
    spin_lock(&vdev->vqs_list_lock);
    list_del(&_vq->list);
    spin_unlock(&vdev->vqs_list_lock);
    if (vq->packed_ring) {
        if (vq->we_own_ring) {
            vring_free_queue(vdev, vq->packed.ring_size_in_bytes, vq->packed.desc, vq->packed.ring_dma_addr);
            vring_free_queue(vdev, vq->packed.event_size_in_bytes, vq->packed.driver,
                             vq->packed.driver_event_dma_addr);
            vring_free_queue(vdev, vq->packed.event_size_in_bytes, vq->packed.device,
                             vq->packed.device_event_dma_addr);
        }
        kfree(vq->packed.desc_state);
        kfree(vq->packed.extra);
    } else {
        if (vq->we_own_ring)
            vring_free_queue(vdev, vq->split.queue_size_in_bytes, vq->split.vr.desc, vq->split.queue_dma_addr);
        // Indirect tables of buffers never returned go with the queue.
        for (unsigned int i = 0; i < vq->split.vr.num; i++)
            if (vq->split.desc_state[i].data && (vq->split.extra[i].flags & VRING_DESC_F_INDIRECT))
                kfree(vq->split.desc_state[i].indir_desc);
        kfree(vq->split.desc_state);
        kfree(vq->split.extra);
    }
    kfree(vq);
}

// The caller must have ended every list itself; the single-list calls below set the end mark for
// theirs.
int virtqueue_add_sgs(virtqueue *vq, scatterlist *sgs[], unsigned int out_sgs, unsigned int in_sgs, void *data,
                      gfp_t gfp)
{
    return virtqueue_add(vq, sgs, out_sgs, in_sgs, data, nullptr, gfp);
}

int virtqueue_add_outbuf(virtqueue *vq, scatterlist sg[], unsigned int num, void *data, gfp_t gfp)
{
    if (num == 0)
        return -EINVAL;
    // The walk over the pieces stops at this mark, not at num. It stays set in the caller's array.
    sg_mark_end(&sg[num - 1]);
    scatterlist *sgs[] = {sg};
    return virtqueue_add(vq, sgs, 1, 0, data, nullptr, gfp);
}

int virtqueue_add_inbuf(virtqueue *vq, scatterlist sg[], unsigned int num, void *data, gfp_t gfp)
{
    return virtqueue_add_inbuf_ctx(vq, sg, num, data, nullptr, gfp);
}

int virtqueue_add_inbuf_ctx(virtqueue *vq, scatterlist sg[], unsigned int num, void *data, void *ctx, gfp_t gfp)
{
    if (num == 0)
        return -EINVAL;
    sg_mark_end(&sg[num - 1]);
    scatterlist *sgs[] = {sg};
    return virtqueue_add(vq, sgs, 0, 1, data, ctx, gfp);
}

// Reads and resets num_added, so it must be serialized with the add calls. virtqueue_notify does
// not touch that count.
bool virtqueue_kick_prepare(virtqueue *_vq)
{
    vring_virtqueue *vq = to_vvq(_vq);
    return vq->packed_ring ? virtqueue_kick_prepare_packed(vq) : virtqueue_kick_prepare_split(vq);
}

bool virtqueue_notify(virtqueue *_vq)
{
    vring_virtqueue *vq = to_vvq(_vq);
    if (vq->broken)
        return false;
    // A failed notification breaks the queue, as the device can no longer be told about buffers.
    if (!vq->notify(_vq)) {
        vq->broken = true;
        return false;
    }
    return true;
}

// True also when no notification was wanted; false only when the queue is broken or notifying
// failed.
bool virtqueue_kick(virtqueue *vq)
{
    if (virtqueue_kick_prepare(vq))
        return virtqueue_notify(vq);
    return true;
}

void *virtqueue_get_buf_ctx(virtqueue *_vq, unsigned int *len, void **ctx)
{
    vring_virtqueue *vq = to_vvq(_vq);
    return vq->packed_ring ? virtqueue_get_buf_ctx_packed(vq, len, ctx) : virtqueue_get_buf_ctx_split(vq, len, ctx);
}

void *virtqueue_get_buf(virtqueue *vq, unsigned int *len)
{
    return virtqueue_get_buf_ctx(vq, len, nullptr);
}

void virtqueue_disable_cb(virtqueue *_vq)
{
    vring_virtqueue *vq = to_vvq(_vq);
    if (vq->packed_ring)
        virtqueue_disable_cb_packed(vq);
    else
        virtqueue_disable_cb_split(vq);
}

unsigned int virtqueue_enable_cb_prepare(virtqueue *_vq)
{
    vring_virtqueue *vq = to_vvq(_vq);
    // A new event position is about to be set, so the device may interrupt again and a later
    // disable must write to the ring.
    vq->event_triggered = false;
    return vq->packed_ring ? virtqueue_enable_cb_prepare_packed(vq) : virtqueue_enable_cb_prepare_split(vq);
}

// Takes the value virtqueue_enable_cb_prepare returned. A broken queue reports nothing new, so a
// caller does not keep polling it.
bool virtqueue_poll(virtqueue *_vq, unsigned int last_used_idx)
{
    vring_virtqueue *vq = to_vvq(_vq);
    if (vq->broken)
        return false;
    // Orders the event written by the prepare step before the read of the device's progress. One
    // of the two sides is then sure to notice a buffer used in between.
    virtio_mb(vq->weak_barriers);
    return vq->packed_ring ? virtqueue_poll_packed(vq, last_used_idx) : virtqueue_poll_split(vq, last_used_idx);
}

// True means callbacks are on and nothing was waiting. On false they are on as well, but buffers
// have arrived that may bring no interrupt, so the caller should go on getting them.
bool virtqueue_enable_cb(virtqueue *vq)
{
    unsigned int last = virtqueue_enable_cb_prepare(vq);
    return !virtqueue_poll(vq, last);
}

bool virtqueue_enable_cb_delayed(virtqueue *_vq)
{
    vring_virtqueue *vq = to_vvq(_vq);
    vq->event_triggered = false;
    return vq->packed_ring ? virtqueue_enable_cb_delayed_packed(vq) : virtqueue_enable_cb_delayed_split(vq);
}

void *virtqueue_detach_unused_buf(virtqueue *_vq)
{
    vring_virtqueue *vq = to_vvq(_vq);
    return vq->packed_ring ? virtqueue_detach_unused_buf_packed(vq) : virtqueue_detach_unused_buf_split(vq);
}

irqreturn_t vring_interrupt(int, void *_vq)
{
    vring_virtqueue *vq = to_vvq((virtqueue *)_vq);
    // Nothing used means the interrupt was not for this queue, which matters on a shared line.
    bool more = vq->packed_ring ? more_used_packed(vq) : more_used_split(vq);
    if (!more)
        return IRQ_NONE;
    if (vq->broken)
        return IRQ_HANDLED;
    // The device moved past the event: it sends no other interrupt until
    // the driver sets a new one.
    if (vq->event)
        vq->event_triggered = true;
    if (vq->vq.callback)
        vq->vq.callback(&vq->vq);
    return IRQ_HANDLED;
}

unsigned int virtqueue_get_vring_size(const virtqueue *_vq)
{
    const vring_virtqueue *vq = to_vvq(_vq);
    return vq->packed_ring ? vq->packed.num : vq->split.vr.num;
}

bool virtqueue_is_broken(const virtqueue *vq)
{
    return READ_ONCE(to_vvq(vq)->broken);
}

void __virtqueue_break(virtqueue *vq)
{
    WRITE_ONCE(to_vvq(vq)->broken, true);
}

// Clears only the flag. Indexes, counters and outstanding buffers stay as they were when the queue
// broke.
void __virtqueue_unbreak(virtqueue *vq)
{
    WRITE_ONCE(to_vvq(vq)->broken, false);
}

const vring *virtqueue_get_vring(const virtqueue *_vq)
{
    const vring_virtqueue *vq = to_vvq(_vq);
    return vq->packed_ring ? nullptr : &vq->split.vr;
}

dma_addr_t virtqueue_get_desc_addr(const virtqueue *_vq)
{
    const vring_virtqueue *vq = to_vvq(_vq);
    if (vq->packed_ring)
        return vq->packed.ring_dma_addr;
    // A ring supplied from outside has no recorded DMA address, so its physical address is used.
    return vq->we_own_ring ? vq->split.queue_dma_addr : (dma_addr_t)virt_to_phys(vq->split.vr.desc);
}

dma_addr_t virtqueue_get_avail_addr(const virtqueue *_vq)
{
    const vring_virtqueue *vq = to_vvq(_vq);
    if (vq->packed_ring)
        return vq->packed.driver_event_dma_addr;
    // All parts of a split ring lie in one block, so the distance in driver memory is the same for
    // the device. With 256 descriptors of 16 bytes the available ring starts 4096 bytes in.
    return virtqueue_get_desc_addr(_vq) + (dma_addr_t)((u8 *)vq->split.vr.avail - (u8 *)vq->split.vr.desc);
}

dma_addr_t virtqueue_get_used_addr(const virtqueue *_vq)
{
    const vring_virtqueue *vq = to_vvq(_vq);
    if (vq->packed_ring)
        return vq->packed.device_event_dma_addr;
    return virtqueue_get_desc_addr(_vq) + (dma_addr_t)((u8 *)vq->split.vr.used - (u8 *)vq->split.vr.desc);
}
