// The virtio network driver: one receive and one transmit queue, each
// served by a NAPI context; the MAC address and the link state from the
// device's configuration (a configuration-change interrupt reports a new
// link state); interfaces named "eth%d".
//
// Every receive buffer holds the virtio header and one full frame. What
// the device returns is checked before the stack sees it: a buffer shorter
// than the header and an Ethernet header (a runt, or a length the ring
// refused as past the buffer) and a frame longer than the largest one the
// interface takes are dropped and counted as length errors.
#include <kavro/etherdevice.h>
#include <kavro/ethtool.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/virtio_config.h>
#include <kavro/virtio_net.h>

#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>

namespace {

// The largest frame: an MTU of 1500 with the Ethernet and a VLAN header.
constexpr unsigned int good_packet_len = ETH_HLEN + 4 + ETH_DATA_LEN;
constexpr int napi_weight = 64;

struct virtnet_info {
    virtio_device *vdev;
    net_device *dev;
    virtqueue *rvq, *svq;
    napi_context rx_napi, tx_napi;
    unsigned int hdr_len;
    bool has_status;
    work_struct config_work;
    work_struct refill;
    // Refills may be scheduled only while the interface is up: the work
    // stops the receive NAPI to fill the ring, which a closed interface
    // has stopped already.
    spinlock_t refill_lock;
    bool refill_enabled;
};

virtnet_info *vi_of(net_device *dev) { return (virtnet_info *)netdev_priv(dev); }

// ---- receive ----

// Posts one buffer for the device to fill: the header, then the frame.
int add_recvbuf(virtnet_info *vi, gfp_t gfp)
{
    sk_buff *skb = __netdev_alloc_skb(vi->dev, vi->hdr_len + good_packet_len, gfp);
    if (!skb)
        return -ENOMEM;
    scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], skb->data, vi->hdr_len);
    sg_set_buf(&sg[1], skb->data + vi->hdr_len, good_packet_len);
    int err = virtqueue_add_inbuf(vi->rvq, sg, 2, skb, gfp);
    if (err)
        kfree_skb(skb);
    return err;
}

// Fills the receive ring; false when memory ran out before it was full.
bool try_fill_recv(virtnet_info *vi, gfp_t gfp)
{
    int err;
    bool added = false;
    do {
        err = add_recvbuf(vi, gfp);
        if (err)
            break;
        added = true;
    } while (vi->rvq->num_free);
    if (added)
        virtqueue_kick(vi->rvq);
    return err != -ENOMEM;
}

void schedule_refill(virtnet_info *vi)
{
    unsigned long flags;
    spin_lock_irqsave(&vi->refill_lock, flags);
    if (vi->refill_enabled)
        schedule_work(&vi->refill);
    spin_unlock_irqrestore(&vi->refill_lock, flags);
}

void set_refill(virtnet_info *vi, bool enabled)
{
    unsigned long flags;
    spin_lock_irqsave(&vi->refill_lock, flags);
    vi->refill_enabled = enabled;
    spin_unlock_irqrestore(&vi->refill_lock, flags);
}

void refill_work(work_struct *work)
{
    virtnet_info *vi = container_of(work, virtnet_info, refill);
    napi_disable(&vi->rx_napi);
    bool ok = try_fill_recv(vi, GFP_KERNEL);
    napi_enable(&vi->rx_napi);
    // Still short: the next poll tries again.
    if (!ok)
        napi_schedule(&vi->rx_napi);
}

void receive_buf(virtnet_info *vi, sk_buff *skb, unsigned int len)
{
    net_device *dev = vi->dev;
    int frame = virtnet_rx_frame_len(len, vi->hdr_len, good_packet_len);
    if (frame < 0) {
        dev->stats.rx_length_errors++;
        dev->stats.rx_errors++;
        kfree_skb(skb);
        return;
    }
    skb_put(skb, len);
    skb_pull(skb, vi->hdr_len);
    skb->protocol = eth_type_trans(skb, dev);
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += (unsigned long)frame;
    napi_gro_receive(&vi->rx_napi, skb);
}

int virtnet_poll(napi_context *napi, int budget)
{
    virtnet_info *vi = container_of(napi, virtnet_info, rx_napi);
    int received = 0;
    unsigned int len;
    sk_buff *skb;
    while (received < budget && (skb = (sk_buff *)virtqueue_get_buf(vi->rvq, &len))) {
        receive_buf(vi, skb, len);
        received++;
    }
    if (vi->rvq->num_free > virtqueue_get_vring_size(vi->rvq) / 2 && !try_fill_recv(vi, GFP_ATOMIC))
        schedule_refill(vi);
    if (received < budget && napi_complete_done(napi, received)) {
        // Buffers that came after the last look are not lost: poll again.
        unsigned int opaque = virtqueue_enable_cb_prepare(vi->rvq);
        if (virtqueue_poll(vi->rvq, opaque) && napi_schedule_prep(napi)) {
            virtqueue_disable_cb(vi->rvq);
            __napi_schedule(napi);
        }
    }
    return received;
}

void skb_recv_done(virtqueue *rvq)
{
    virtnet_info *vi = (virtnet_info *)rvq->vdev->priv;
    virtqueue_disable_cb(rvq);
    napi_schedule(&vi->rx_napi);
}

// ---- transmit ----

// Frees what the device sent, counting it.
void free_old_xmit_skbs(virtnet_info *vi)
{
    unsigned int len;
    sk_buff *skb;
    while ((skb = (sk_buff *)virtqueue_get_buf(vi->svq, &len))) {
        vi->dev->stats.tx_packets++;
        vi->dev->stats.tx_bytes += skb->len - vi->hdr_len;
        dev_consume_skb_any(skb);
    }
}

int virtnet_poll_tx(napi_context *napi, int budget)
{
    virtnet_info *vi = container_of(napi, virtnet_info, tx_napi);
    netif_tx_lock(vi->dev);
    free_old_xmit_skbs(vi);
    if (netif_queue_stopped(vi->dev) && vi->svq->num_free >= 2 + MAX_SKB_FRAGS)
        netif_wake_queue(vi->dev);
    netif_tx_unlock(vi->dev);
    if (napi_complete_done(napi, 0)) {
        unsigned int opaque = virtqueue_enable_cb_prepare(vi->svq);
        if (virtqueue_poll(vi->svq, opaque) && napi_schedule_prep(napi)) {
            virtqueue_disable_cb(vi->svq);
            __napi_schedule(napi);
        }
    }
    return 0;
}

void skb_xmit_done(virtqueue *svq)
{
    virtnet_info *vi = (virtnet_info *)svq->vdev->priv;
    virtqueue_disable_cb(svq);
    napi_schedule(&vi->tx_napi);
}

int xmit_skb(virtnet_info *vi, sk_buff *skb)
{
    // The header goes in front of the frame; no offloads, so it is zero.
    void *hdr = skb_push(skb, vi->hdr_len);
    memset(hdr, 0, vi->hdr_len);
    scatterlist sg[2 + MAX_SKB_FRAGS];
    unsigned int n = skb_shinfo(skb)->nr_frags;
    sg_init_table(sg, 2 + n);
    sg_set_buf(&sg[0], skb->data, vi->hdr_len);
    sg_set_buf(&sg[1], skb->data + vi->hdr_len, skb_headlen(skb) - vi->hdr_len);
    for (unsigned int i = 0; i < n; i++) {
        skb_frag *f = &skb_shinfo(skb)->frags[i];
        sg_set_buf(&sg[2 + i], f->page->data + f->offset, f->len);
    }
    return virtqueue_add_outbuf(vi->svq, sg, 2 + n, skb, GFP_ATOMIC);
}

netdev_tx_t start_xmit(sk_buff *skb, net_device *dev)
{
    virtnet_info *vi = vi_of(dev);
    free_old_xmit_skbs(vi);
    // Completions are reaped late (at the next transmission, or when the
    // ring fills): the sending socket's memory is given back now, so that
    // its small-queue limit counts what waits in the queues above.
    skb_orphan(skb);
    // Room for the header, and no clone's data is written into.
    if ((skb_headroom(skb) < vi->hdr_len || skb_cloned(skb)) &&
        pskb_expand_head(skb, (int)vi->hdr_len, 0, GFP_ATOMIC)) {
        dev->stats.tx_dropped++;
        dev_kfree_skb_any(skb);
        return NETDEV_TX_OK;
    }
    int err = xmit_skb(vi, skb);
    if (err) {
        dev->stats.tx_fifo_errors++;
        dev->stats.tx_dropped++;
        dev_kfree_skb_any(skb);
        return NETDEV_TX_OK;
    }
    virtqueue_kick(vi->svq);
    // Stop before the ring is too full for the next frame; completions
    // wake the queue again.
    if (vi->svq->num_free < 2 + MAX_SKB_FRAGS) {
        netif_stop_queue(dev);
        if (!virtqueue_enable_cb_delayed(vi->svq)) {
            free_old_xmit_skbs(vi);
            if (vi->svq->num_free >= 2 + MAX_SKB_FRAGS) {
                netif_start_queue(dev);
                virtqueue_disable_cb(vi->svq);
            }
        }
    }
    return NETDEV_TX_OK;
}

// The transmit watchdog found the queue stopped too long: the device may
// have sent without telling (a lost notification). What it finished is
// taken back, the device is told of the ring again, and the queue goes on
// once there is room.
void virtnet_tx_timeout(net_device *dev, unsigned int txqueue)
{
    virtnet_info *vi = vi_of(dev);
    dev->stats.tx_errors++;
    free_old_xmit_skbs(vi);
    virtqueue_kick(vi->svq);
    if (vi->svq->num_free >= 2 + MAX_SKB_FRAGS)
        netif_tx_wake_queue(netdev_get_tx_queue(dev, txqueue));
}

// ---- link state ----

void virtnet_config_changed_work(work_struct *work)
{
    virtnet_info *vi = container_of(work, virtnet_info, config_work);
    u16 status = virtio_cread16(vi->vdev, VIRTIO_NET_CONFIG_STATUS);
    if (status & VIRTIO_NET_S_LINK_UP) {
        netif_carrier_on(vi->dev);
        netif_tx_wake_all_queues(vi->dev);
    } else {
        netif_carrier_off(vi->dev);
        netif_tx_stop_all_queues(vi->dev);
    }
}

void virtnet_config_changed(virtio_device *vdev)
{
    virtnet_info *vi = (virtnet_info *)vdev->priv;
    if (vi->has_status)
        schedule_work(&vi->config_work);
}

// ---- interface operations ----

int virtnet_open(net_device *dev)
{
    virtnet_info *vi = vi_of(dev);
    // Filled before the NAPI runs: nothing else touches the ring yet.
    bool filled = try_fill_recv(vi, GFP_KERNEL);
    napi_enable(&vi->rx_napi);
    napi_enable(&vi->tx_napi);
    set_refill(vi, true);
    if (!filled)
        schedule_refill(vi);
    // Buffers may have come while the interface was down.
    napi_schedule(&vi->rx_napi);
    return 0;
}

int virtnet_close(net_device *dev)
{
    virtnet_info *vi = vi_of(dev);
    set_refill(vi, false);
    cancel_work_sync(&vi->refill);
    napi_disable(&vi->rx_napi);
    napi_disable(&vi->tx_napi);
    return 0;
}

const net_device_ops virtnet_netdev = {
    .ndo_open = virtnet_open,
    .ndo_stop = virtnet_close,
    .ndo_start_xmit = start_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = virtnet_tx_timeout,
};

// ethtool: the ring sizes are the queues' (fixed by the device), one
// combined channel, and the link state from the carrier; the driver
// information is the core's (the bound driver and its device).
void virtnet_get_ringparam(net_device *dev, ethtool_ringparam *ring)
{
    virtnet_info *vi = vi_of(dev);
    ring->rx_max_pending = ring->rx_pending = virtqueue_get_vring_size(vi->rvq);
    ring->tx_max_pending = ring->tx_pending = virtqueue_get_vring_size(vi->svq);
}

void virtnet_get_channels(net_device *, ethtool_channels *ch)
{
    ch->max_combined = 1;
    ch->combined_count = 1;
}

const ethtool_ops virtnet_ethtool_ops = {
    .get_link = ethtool_op_get_link,
    .get_ringparam = virtnet_get_ringparam,
    .get_channels = virtnet_get_channels,
};

void free_unused_bufs(virtnet_info *vi)
{
    while (void *buf = virtqueue_detach_unused_buf(vi->svq))
        dev_kfree_skb_any((sk_buff *)buf);
    while (void *buf = virtqueue_detach_unused_buf(vi->rvq))
        kfree_skb((sk_buff *)buf);
}

int virtnet_find_vqs(virtnet_info *vi)
{
    virtqueue *vqs[2];
    vq_callback_t callbacks[] = {skb_recv_done, skb_xmit_done};
    const char *names[] = {"input.0", "output.0"};
    int err = virtio_find_vqs(vi->vdev, 2, vqs, callbacks, names, nullptr);
    if (err)
        return err;
    vi->rvq = vqs[0];
    vi->svq = vqs[1];
    return 0;
}

int virtnet_probe(virtio_device *vdev)
{
    if (!vdev->config->get) {
        dev_err(&vdev->dev, "%s failure: config access disabled\n", __func__);
        return -EINVAL;
    }
    net_device *dev = alloc_etherdev_mqs(sizeof(virtnet_info), 1, 1);
    if (!dev)
        return -ENOMEM;
    dev->netdev_ops = &virtnet_netdev;
    dev->ethtool_ops = &virtnet_ethtool_ops;
    SET_NETDEV_DEV(dev, &vdev->dev);
    dev->min_mtu = 68;
    dev->max_mtu = ETH_DATA_LEN;
    // No offloads are negotiated: the core merges what arrives and cuts
    // offload packets before they reach the queue.
    dev->features |= NETIF_F_GRO;
    dev->hw_features |= NETIF_F_GRO;

    if (virtio_has_feature(vdev, VIRTIO_NET_F_MAC)) {
        u8 mac[ETH_ALEN];
        for (unsigned int i = 0; i < ETH_ALEN; i++)
            mac[i] = virtio_cread8(vdev, VIRTIO_NET_CONFIG_MAC + i);
        eth_hw_addr_set(dev, mac);
    } else {
        eth_hw_addr_random(dev);
    }

    virtnet_info *vi = vi_of(dev);
    vi->vdev = vdev;
    vi->dev = dev;
    vdev->priv = vi;
    INIT_WORK(&vi->config_work, virtnet_config_changed_work);
    INIT_WORK(&vi->refill, refill_work);
    spin_lock_init(&vi->refill_lock);
    vi->hdr_len = __virtio_test_bit(vdev, VIRTIO_F_VERSION_1) ? sizeof(virtio_net_hdr_mrg_rxbuf)
                                                               : sizeof(virtio_net_hdr);
    vi->has_status = virtio_has_feature(vdev, VIRTIO_NET_F_STATUS);

    int err = virtnet_find_vqs(vi);
    if (err)
        goto free;
    netif_napi_add(dev, &vi->rx_napi, virtnet_poll, napi_weight);
    netif_napi_add(dev, &vi->tx_napi, virtnet_poll_tx, napi_weight);

    // The device may use the queues once the driver is ready; the
    // interface is registered after that.
    virtio_device_ready(vdev);
    err = register_netdev(dev);
    if (err) {
        dev_err(&vdev->dev, "virtio_net: registering device failed\n");
        goto reset;
    }
    // The link is down until the device's status says otherwise.
    if (vi->has_status) {
        netif_carrier_off(dev);
        schedule_work(&vi->config_work);
    } else {
        netif_carrier_on(dev);
    }
    dev_info(&vdev->dev, "%s: MAC %pM\n", dev->name, dev->dev_addr);
    return 0;

reset:
    virtio_reset_device(vdev);
    free_unused_bufs(vi);
    netif_napi_del(&vi->rx_napi);
    netif_napi_del(&vi->tx_napi);
    vdev->config->del_vqs(vdev);
free:
    vdev->priv = nullptr;
    free_netdev(dev);
    return err;
}

void virtnet_remove(virtio_device *vdev)
{
    virtnet_info *vi = (virtnet_info *)vdev->priv;
    vi->has_status = false;
    cancel_work_sync(&vi->config_work);
    unregister_netdev(vi->dev);
    virtio_reset_device(vdev);
    free_unused_bufs(vi);
    netif_napi_del(&vi->rx_napi);
    netif_napi_del(&vi->tx_napi);
    vdev->config->del_vqs(vdev);
    free_netdev(vi->dev);
}

const unsigned int features[] = {VIRTIO_NET_F_MAC, VIRTIO_NET_F_STATUS, VIRTIO_F_VERSION_1};
const unsigned int features_legacy[] = {VIRTIO_NET_F_MAC, VIRTIO_NET_F_STATUS};
const virtio_device_id id_table[] = {{VIRTIO_ID_NET, VIRTIO_DEV_ANY_ID}, {0, 0}};

virtio_driver virtio_net_driver = {
    .driver = {.name = "virtio_net"},
    .id_table = id_table,
    .feature_table = features,
    .feature_table_size = ARRAY_SIZE(features),
    .feature_table_legacy = features_legacy,
    .feature_table_size_legacy = ARRAY_SIZE(features_legacy),
    .probe = virtnet_probe,
    .remove = virtnet_remove,
    .config_changed = virtnet_config_changed,
};

} // namespace

int virtio_net_driver_init(void)
{
    return register_virtio_driver(&virtio_net_driver);
}

module_init(virtio_net_driver_init);
