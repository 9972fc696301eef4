// The memory balloon ("virtio_balloon"): the host asks for a number of
// pages in the configuration; the driver takes that many pages from the
// page allocator and hands their frame numbers to the device on the
// inflate queue (or gives pages back to the allocator after telling the
// device on the deflate queue), then reports the actual count. With
// STATS_VQ it also answers the host's requests for memory statistics.
#include <kavro/virtio_balloon.h>

#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>

namespace {

// Page-frame numbers per inflate or deflate step.
constexpr unsigned int pfns_per_step = 256;
// The device counts pages of 4 KiB.
constexpr unsigned int balloon_pfn_shift = 12;

struct virtio_balloon {
    virtio_device *vdev;
    virtqueue *inflate_vq, *deflate_vq, *stats_vq;
    work_struct update_balloon_size_work;
    work_struct update_balloon_stats_work;
    spinlock_t stop_update_lock;
    bool stop_update;
    completion acked;
    mutex balloon_lock;
    // Pages held by the balloon.
    list_head pages;
    unsigned int num_pages;
    u32 pfns[pfns_per_step];
    unsigned int num_pfns;
    virtio_balloon_stat stats[VIRTIO_BALLOON_S_NR];
};

void balloon_ack(virtqueue *vq)
{
    virtio_balloon *vb = (virtio_balloon *)vq->vdev->priv;
    complete(&vb->acked);
}

// Hands the frame numbers gathered to the device and waits until it took
// them.
void tell_host(virtio_balloon *vb, virtqueue *vq)
{
    scatterlist sg;
    sg_init_one(&sg, vb->pfns, (unsigned int)(sizeof(vb->pfns[0]) * vb->num_pfns));
    reinit_completion(&vb->acked);
    if (virtqueue_add_outbuf(vq, &sg, 1, vb, GFP_KERNEL))
        return;
    virtqueue_kick(vq);
    wait_for_completion(&vb->acked);
    unsigned int len;
    while (virtqueue_get_buf(vq, &len))
        ;
}

void set_page_pfn(virtio_balloon *vb, page *pg)
{
    vb->pfns[vb->num_pfns++] = (u32)(page_to_phys(pg) >> balloon_pfn_shift);
}

unsigned int fill_balloon(virtio_balloon *vb, unsigned int num)
{
    num = num < pfns_per_step ? num : pfns_per_step;
    mutex_lock(&vb->balloon_lock);
    vb->num_pfns = 0;
    list_head taken;
    INIT_LIST_HEAD(&taken);
    for (unsigned int i = 0; i < num; i++) {
        page *pg = alloc_page(GFP_HIGHUSER | __GFP_NOWARN | __GFP_NORETRY);
        if (!pg) {
            dev_info(&vb->vdev->dev, "Out of puff! Can't get %u pages\n", num - i);
            break;
        }
        set_page_pfn(vb, pg);
        list_add_tail(&pg->lru, &taken);
    }
    unsigned int got = vb->num_pfns;
    if (got) {
        tell_host(vb, vb->inflate_vq);
        list_splice_tail_init(&taken, &vb->pages);
        vb->num_pages += got;
    }
    mutex_unlock(&vb->balloon_lock);
    return got;
}

unsigned int leak_balloon(virtio_balloon *vb, unsigned int num)
{
    num = num < pfns_per_step ? num : pfns_per_step;
    mutex_lock(&vb->balloon_lock);
    vb->num_pfns = 0;
    list_head released;
    INIT_LIST_HEAD(&released);
    while (vb->num_pfns < num && !list_empty(&vb->pages)) {
        page *pg = list_first_entry(&vb->pages, page, lru);
        list_del(&pg->lru);
        set_page_pfn(vb, pg);
        list_add_tail(&pg->lru, &released);
    }
    unsigned int n = vb->num_pfns;
    // The device hears of the pages before the allocator gets them back.
    if (n)
        tell_host(vb, vb->deflate_vq);
    vb->num_pages -= n;
    while (!list_empty(&released)) {
        page *pg = list_first_entry(&released, page, lru);
        list_del(&pg->lru);
        __free_page(pg);
    }
    mutex_unlock(&vb->balloon_lock);
    return n;
}

// Pages still to take (positive) or to give back (negative).
long towards_target(virtio_balloon *vb)
{
    u32 num_pages = virtio_cread32(vb->vdev, VIRTIO_BALLOON_CONFIG_NUM_PAGES);
    return (long)num_pages - (long)vb->num_pages;
}

void update_balloon_size(virtio_balloon *vb)
{
    virtio_cwrite32(vb->vdev, VIRTIO_BALLOON_CONFIG_ACTUAL, vb->num_pages);
}

void update_balloon_size_func(work_struct *work)
{
    virtio_balloon *vb = container_of(work, virtio_balloon, update_balloon_size_work);
    for (;;) {
        long diff = towards_target(vb);
        if (!diff)
            break;
        unsigned int done = diff > 0 ? fill_balloon(vb, (unsigned int)diff) : leak_balloon(vb, (unsigned int)-diff);
        update_balloon_size(vb);
        // Nothing more to take now: try again at the next change.
        if (!done)
            break;
    }
}

void update_stats(virtio_balloon *vb)
{
    unsigned int i = 0;
    vb->stats[i++] = {VIRTIO_BALLOON_S_MEMFREE, (u64)global_free_pages() << 12};
    vb->stats[i++] = {VIRTIO_BALLOON_S_MEMTOT, (u64)totalram_pages() << 12};
}

void stats_handle_request(virtio_balloon *vb)
{
    update_stats(vb);
    unsigned int len;
    if (!virtqueue_get_buf(vb->stats_vq, &len))
        return;
    scatterlist sg;
    sg_init_one(&sg, vb->stats, sizeof(vb->stats[0]) * 2);
    virtqueue_add_outbuf(vb->stats_vq, &sg, 1, vb, GFP_KERNEL);
    virtqueue_kick(vb->stats_vq);
}

void update_balloon_stats_func(work_struct *work)
{
    stats_handle_request(container_of(work, virtio_balloon, update_balloon_stats_work));
}

void stats_request(virtqueue *vq)
{
    virtio_balloon *vb = (virtio_balloon *)vq->vdev->priv;
    unsigned long flags;
    spin_lock_irqsave(&vb->stop_update_lock, flags);
    if (!vb->stop_update)
        queue_work(system_freezable_wq, &vb->update_balloon_stats_work);
    spin_unlock_irqrestore(&vb->stop_update_lock, flags);
}

int init_vqs(virtio_balloon *vb)
{
    virtqueue *vqs[3] = {};
    vq_callback_t callbacks[3] = {balloon_ack, balloon_ack, stats_request};
    const char *names[3] = {"inflate", "deflate", nullptr};
    bool stats = virtio_has_feature(vb->vdev, VIRTIO_BALLOON_F_STATS_VQ);
    if (stats)
        names[2] = "stats";
    int err = virtio_find_vqs(vb->vdev, 3, vqs, callbacks, names, nullptr);
    if (err)
        return err;
    vb->inflate_vq = vqs[0];
    vb->deflate_vq = vqs[1];
    if (stats) {
        vb->stats_vq = vqs[2];
        // The first statistics buffer goes out at once: the device returns
        // it when it wants fresh figures.
        update_stats(vb);
        scatterlist sg;
        sg_init_one(&sg, vb->stats, sizeof(vb->stats[0]) * 2);
        err = virtqueue_add_outbuf(vb->stats_vq, &sg, 1, vb, GFP_KERNEL);
        if (err) {
            dev_warn(&vb->vdev->dev, "%s: add stat_vq failed\n", __func__);
            return err;
        }
        virtqueue_kick(vb->stats_vq);
    }
    return 0;
}

void virtballoon_changed(virtio_device *vdev)
{
    virtio_balloon *vb = (virtio_balloon *)vdev->priv;
    unsigned long flags;
    spin_lock_irqsave(&vb->stop_update_lock, flags);
    if (!vb->stop_update)
        queue_work(system_freezable_wq, &vb->update_balloon_size_work);
    spin_unlock_irqrestore(&vb->stop_update_lock, flags);
}

int virtballoon_probe(virtio_device *vdev)
{
    if (!vdev->config->get) {
        dev_err(&vdev->dev, "%s failure: config access disabled\n", __func__);
        return -EINVAL;
    }
    virtio_balloon *vb = (virtio_balloon *)kzalloc(sizeof(*vb), GFP_KERNEL);
    if (!vb)
        return -ENOMEM;
    vdev->priv = vb;
    vb->vdev = vdev;
    INIT_WORK(&vb->update_balloon_size_work, update_balloon_size_func);
    INIT_WORK(&vb->update_balloon_stats_work, update_balloon_stats_func);
    spin_lock_init(&vb->stop_update_lock);
    mutex_init(&vb->balloon_lock);
    init_completion(&vb->acked);
    INIT_LIST_HEAD(&vb->pages);
    int err = init_vqs(vb);
    if (err) {
        if (vb->inflate_vq)
            vdev->config->del_vqs(vdev);
        vdev->priv = nullptr;
        kfree(vb);
        return err;
    }
    virtio_device_ready(vdev);
    // A size asked for before the driver came.
    if (towards_target(vb))
        virtballoon_changed(vdev);
    return 0;
}

void virtballoon_remove(virtio_device *vdev)
{
    virtio_balloon *vb = (virtio_balloon *)vdev->priv;
    unsigned long flags;
    spin_lock_irqsave(&vb->stop_update_lock, flags);
    vb->stop_update = true;
    spin_unlock_irqrestore(&vb->stop_update_lock, flags);
    cancel_work_sync(&vb->update_balloon_size_work);
    cancel_work_sync(&vb->update_balloon_stats_work);
    // Every page goes back, the device told first.
    while (vb->num_pages && leak_balloon(vb, vb->num_pages))
        ;
    update_balloon_size(vb);
    vdev->config->reset(vdev);
    vdev->config->del_vqs(vdev);
    // Pages the device never released (the queue broke) stay with it.
    kfree(vb);
}

const unsigned int features[] = {VIRTIO_BALLOON_F_STATS_VQ};
const virtio_device_id id_table[] = {{VIRTIO_ID_BALLOON, VIRTIO_DEV_ANY_ID}, {0, 0}};

virtio_driver virtio_balloon_driver = {
    .driver = {.name = "virtio_balloon"},
    .id_table = id_table,
    .feature_table = features,
    .feature_table_size = 1,
    .probe = virtballoon_probe,
    .remove = virtballoon_remove,
    .config_changed = virtballoon_changed,
};

} // namespace

int virtio_balloon_init(void)
{
    return register_virtio_driver(&virtio_balloon_driver);
}
