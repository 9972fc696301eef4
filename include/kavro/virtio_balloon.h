// The memory balloon device: its feature bits, configuration fields and
// statistics records.
#pragma once

#include <kavro/virtio_config.h>

// Bit numbers, not masks: virtio_has_feature shifts 1 by them, so bit 2 tests 0x4. All lie below
// 28, so testing one the driver did not list draws a warning.
#define VIRTIO_BALLOON_F_MUST_TELL_HOST 0
#define VIRTIO_BALLOON_F_STATS_VQ 1
#define VIRTIO_BALLOON_F_DEFLATE_ON_OOM 2
#define VIRTIO_BALLOON_F_FREE_PAGE_HINT 3
#define VIRTIO_BALLOON_F_PAGE_POISON 4
#define VIRTIO_BALLOON_F_REPORTING 5

// Configuration offsets.
#define VIRTIO_BALLOON_CONFIG_NUM_PAGES 0
#define VIRTIO_BALLOON_CONFIG_ACTUAL 4
#define VIRTIO_BALLOON_CONFIG_FREE_PAGE_HINT_CMD_ID 8
#define VIRTIO_BALLOON_CONFIG_POISON_VAL 12

// Statistics tags.
#define VIRTIO_BALLOON_S_SWAP_IN 0
#define VIRTIO_BALLOON_S_SWAP_OUT 1
#define VIRTIO_BALLOON_S_MAJFLT 2
#define VIRTIO_BALLOON_S_MINFLT 3
#define VIRTIO_BALLOON_S_MEMFREE 4
#define VIRTIO_BALLOON_S_MEMTOT 5
#define VIRTIO_BALLOON_S_AVAIL 6
#define VIRTIO_BALLOON_S_CACHES 7
#define VIRTIO_BALLOON_S_HTLB_PGALLOC 8
#define VIRTIO_BALLOON_S_HTLB_PGFAIL 9
// One past the highest tag, 9; one record per tag takes 10 * 10 = 100 bytes.
#define VIRTIO_BALLOON_S_NR 10

// Packing puts val at offset 2, right after tag; natural 8-byte alignment would move it to 8 and
// grow the record to 16 bytes.
struct __attribute__((packed)) virtio_balloon_stat {
    u16 tag;
    u64 val;
};
static_assert(sizeof(virtio_balloon_stat) == 10, "a statistics record is 10 bytes");

// Registers the driver "virtio_balloon".
int virtio_balloon_init(void);
