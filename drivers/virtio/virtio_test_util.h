// Host-test helpers of the virtio tests: RAM from the page allocator over a
// host arena, a transport whose status byte and feature words are plain
// variables, and device models that play the other side of the rings with
// whatever ids and lengths a test tells them to.
#pragma once

#include <gtest/gtest.h>
#include <host_shim.h>

#include <kavro/mm.h>
#include <kavro/virtio_config.h>
#include <kavro/virtio_ring.h>

#include <string>
#include <vector>

#include "../../mm/test_arena.h"

#include <kavro/fs.h>
#include <kavro/mount.h>

extern "C" int vfs_init_small();

namespace vtest {

// The file systems, the driver core with sysfs on /sys, and the virtio
// bus: once per test program.
inline void core_up()
{
    static bool done;
    if (done)
        return;
    done = true;
    ASSERT_EQ(vfs_init_small(), 0);
    ASSERT_EQ(driver_init(), 0);
    do_mkdirat(AT_FDCWD, getname_kernel("/sys"), 0755);
    ASSERT_EQ(do_mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    ASSERT_EQ(virtio_init(), 0);
}

inline bool logged(const std::string &s) { return host_printk_output().find(s) != std::string::npos; }

// A transport without registers: the device's status and features as
// variables, with a record of every status written.
struct FakeTransport {
    virtio_device vdev{};
    u8 status = 0;
    u64 device_features = 0;
    std::vector<u8> status_log;
    bool refuse_features_ok = false;
    int finalize_calls = 0;
    u64 finalized = 0;

    FakeTransport()
    {
        vdev.config = &ops;
        spin_lock_init(&vdev.config_lock);
        spin_lock_init(&vdev.vqs_list_lock);
        INIT_LIST_HEAD(&vdev.vqs);
        vdev.dev.of_node = -1;
    }

    static FakeTransport *of(virtio_device *v) { return container_of(v, FakeTransport, vdev); }

    static inline const virtio_config_ops ops = {
        .get = [](virtio_device *, unsigned int, void *buf, unsigned int len) { memset(buf, 0, len); },
        .set = [](virtio_device *, unsigned int, const void *, unsigned int) {},
        .generation = [](virtio_device *) -> u32 { return 0; },
        .get_status = [](virtio_device *v) -> u8 { return of(v)->status; },
        .set_status =
            [](virtio_device *v, u8 s) {
                FakeTransport *t = of(v);
                if (t->refuse_features_ok)
                    s &= (u8)~VIRTIO_CONFIG_S_FEATURES_OK;
                t->status = s;
                t->status_log.push_back(s);
            },
        .reset =
            [](virtio_device *v) {
                of(v)->status = 0;
                of(v)->status_log.push_back(0);
            },
        .find_vqs = nullptr,
        .del_vqs = nullptr,
        .get_features = [](virtio_device *v) -> u64 { return of(v)->device_features; },
        .finalize_features =
            [](virtio_device *v) -> int {
                vring_transport_features(v);
                of(v)->finalize_calls++;
                of(v)->finalized = v->features;
                return 0;
            },
        .bus_name = nullptr,
        .set_vq_affinity = nullptr,
        .get_vq_affinity = nullptr,
        .get_shm_region = nullptr,
    };
};

// The device side of a split ring: takes available heads in order, walks
// their chains through the descriptor table (and indirect tables), and
// writes used entries.
struct SplitDevice {
    vring vr;
    u16 next_avail = 0;
    u16 used_idx = 0;

    explicit SplitDevice(const vring *r) : vr(*r) {}

    bool has_avail() const { return next_avail != __atomic_load_n(&vr.avail->idx, __ATOMIC_ACQUIRE); }

    struct Piece {
        void *addr;
        u32 len;
        bool write;
    };
    // The next available head and its pieces.
    u16 take(std::vector<Piece> *pieces = nullptr)
    {
        u16 head = vr.avail->ring[next_avail % vr.num];
        next_avail++;
        if (pieces) {
            pieces->clear();
            const vring_desc *table = vr.desc;
            unsigned int i = head, limit = vr.num;
            if (vr.desc[head].flags & VRING_DESC_F_INDIRECT) {
                table = (const vring_desc *)phys_to_virt(vr.desc[head].addr);
                limit = vr.desc[head].len / 16;
                i = 0;
            }
            for (unsigned int n = 0; n < limit; n++) {
                pieces->push_back({phys_to_virt(table[i].addr), table[i].len,
                                   (table[i].flags & VRING_DESC_F_WRITE) != 0});
                if (!(table[i].flags & VRING_DESC_F_NEXT))
                    break;
                i = table[i].next;
            }
        }
        return head;
    }
    // Completes `id` with `len` bytes written (whatever the test wants).
    void put(u32 id, u32 len)
    {
        vr.used->ring[used_idx % vr.num] = {id, len};
        used_idx++;
        __atomic_store_n(&vr.used->idx, used_idx, __ATOMIC_RELEASE);
    }
    u16 used_event() const { return *vring_used_event(&vr); }
    void set_avail_event(u16 v) { *vring_avail_event(&vr) = v; }
};

// The device side of a packed ring.
struct PackedDevice {
    vring_packed_desc *desc;
    vring_packed_desc_event *driver, *device;
    unsigned int num;
    u16 next = 0;      // next descriptor the device reads
    bool wrap = true;  // the device's wrap counter for reading
    u16 used_next = 0;
    bool used_wrap = true;

    bool avail_at(u16 i, bool w) const
    {
        u16 f = __atomic_load_n(&desc[i].flags, __ATOMIC_ACQUIRE);
        bool a = f & (1u << 7), u = f & (1u << 15);
        return a == w && u != w;
    }
    bool has_avail() const { return avail_at(next, wrap); }
    // Takes the next buffer: its id and the number of descriptors.
    u16 take(unsigned int *count)
    {
        unsigned int n = 0;
        u16 id;
        for (;;) {
            id = desc[next].id;
            u16 f = desc[next].flags;
            n++;
            if (++next >= num) {
                next = 0;
                wrap = !wrap;
            }
            if (!(f & VRING_DESC_F_NEXT))
                break;
        }
        *count = n;
        return id;
    }
    // Writes one used element for `id` covering `count` descriptors.
    void put(u16 id, u32 len, unsigned int count)
    {
        vring_packed_desc *d = &desc[used_next];
        d->id = id;
        d->len = len;
        u16 flags = used_wrap ? (u16)((1u << 7) | (1u << 15)) : 0;
        __atomic_store_n(&d->flags, flags, __ATOMIC_RELEASE);
        used_next = (u16)(used_next + count);
        if (used_next >= num) {
            used_next = (u16)(used_next - num);
            used_wrap = !used_wrap;
        }
    }
};

} // namespace vtest
