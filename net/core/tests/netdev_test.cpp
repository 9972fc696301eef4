// The network device core on the host: naming, registration, the backlog
// and its flow limiter, NAPI states and ids, the receive softirq's budget,
// transmit straight to the driver with its recursion limit, the loop-back
// device in every name space, and the core's proc files and settings.
#include <gtest/gtest.h>

#include <string>

#include <host_shim.h>
#include <kavro/printk_ring.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/hrtimer.h>
#include <kavro/etherdevice.h>
#include <kavro/gro.h>
#include <kavro/mm_cpu.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/sch_generic.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>
#include <kavro/sysctl.h>
#include <uapi/kavro/sockios.h>

#include "../../../kernel/kthread_test_env.h"
#include <host_eventually.h>

// The inter-processor interrupts of the cross-CPU calls: counted, so the
// tests see the kicks of other CPUs' backlogs.
int ipis_sent;
// Both versions add one per call, however many CPUs a mask names, so tests compare ipis_sent with
// an earlier reading rather than with a fixed number.
void arch_send_call_function_single_ipi(int) { ipis_sent++; }
void arch_send_call_function_ipi_mask(unsigned long) { ipis_sent++; }

// The socket layer's settings (the kernel's base tables are not linked).
int sysctl_wmem_max = 180224, sysctl_rmem_max = 180224, sysctl_wmem_default = 180224, sysctl_rmem_default = 180224;
int sysctl_optmem_max = 10240, sysctl_somaxconn = 4096;

// Declared by hand because the tests call these core functions directly. Keep the signatures in
// step with the definitions: the linker may not notice a changed return type.
int loopback_init(void);
int netdev_sysctl_init(void);
int dev_proc_init(void);
int backlog_enqueue(sk_buff *skb, int cpu, unsigned int *qtail);
int napi_poll_one(napi_context *n, bool *repoll);
void net_rx_action(softirq_action *);
bool backlog_threaded_state(void);
extern const seq_operations dev_seq_ops, softnet_seq_ops, ptype_seq_ops, dev_mc_seq_ops;

namespace {

// The kernel log since the last log_clear, one record per line.
u64 log_mark;
void log_clear() { log_mark = printk_next_seq(); }
// Reading does not move the mark, so a second call in the same test returns the earlier records
// again. Tests that expect a message exactly once compare find with rfind on this text.
std::string log_text()
{
    std::string out;
    u64 seq = log_mark, found;
    log_record_info info;
    char text[1024];
    while (seq < printk_next_seq() && printk_read_record(seq, &found, &info, text, sizeof text)) {
        out += text;
        out += '\n';
        // The record found may be later than the one asked for, so go on from there.
        seq = found + 1;
    }
    return out;
}

// A device whose driver counts what it is given and can refuse or loop.
struct TestPriv {
    // Up on open and down on stop, so 0 after use shows that the two calls were balanced.
    int opened;
    // Counts packets the driver accepted; a busy answer adds nothing.
    int sent;
    int busy; // answer NETDEV_TX_BUSY
    bool loop; // send every packet again on the same device
};

// The private area exists because make passes sizeof(TestPriv) to alloc_netdev. Do not use this on
// a device allocated in another way, such as the loop-back one.
TestPriv *priv(net_device *dev) { return (TestPriv *)netdev_priv(dev); }

int test_open(net_device *dev)
{
    priv(dev)->opened++;
    return 0;
}
int test_stop(net_device *dev)
{
    priv(dev)->opened--;
    return 0;
}
// Follows the driver contract on ownership: after NETDEV_TX_BUSY the packet still belongs to the
// caller, and after NETDEV_TX_OK the driver has consumed it.
netdev_tx_t test_xmit(sk_buff *skb, net_device *dev)
{
    TestPriv *p = priv(dev);
    if (p->busy)
        return NETDEV_TX_BUSY;
    p->sent++;
    if (p->loop) {
        // A clone, because the original is freed below. It is sent from inside this call, so each
        // packet nests one transmit deeper until the core refuses to go on.
        sk_buff *again = skb_clone(skb, GFP_ATOMIC);
        again->dev = dev;
        dev_queue_xmit(again);
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
// Which operations are absent matters too: with no receive-mode operation, the multicast request
// in the ioctl test must fail.
const net_device_ops test_ops = {
    .ndo_open = test_open,
    .ndo_stop = test_stop,
    .ndo_start_xmit = test_xmit,
    .ndo_set_mac_address = eth_mac_addr,
};

// ether_setup supplies the Ethernet defaults that tests rely on, such as the 1500-byte MTU; the
// operations are added afterwards.
void test_setup(net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &test_ops;
}
// No queue of its own: transmit goes straight to the driver.
void virtual_setup(net_device *dev)
{
    test_setup(dev);
    dev->priv_flags |= IFF_NO_QUEUE;
    dev->features |= NETIF_F_LLTX;
    dev->tx_queue_len = 0;
}

// Walks the records as a read of the proc file would: start, then show and next until null, then
// stop. stop is called even when start returned nothing, since start may have taken a lock.
std::string seq_text(const seq_operations *ops)
{
    static char buf[16384];
    seq_file m = {};
    seq_init_buffer(&m, buf, sizeof buf);
    loff_t_k pos = 0;
    void *v = ops->start(&m, &pos);
    while (v) {
        ops->show(&m, v);
        v = ops->next(&m, v, &pos);
    }
    ops->stop(&m, v);
    return std::string(buf, m.count);
}

// A failure becomes text with its code, so a comparison with the expected value fails and shows
// the reason.
std::string rd(const char *path)
{
    char buf[512];
    loff_t_k pos = 0;
    long n = sysctl_read(path, buf, sizeof buf, &pos);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, (size_t)n);
}
// Returns the number of bytes taken, newline included, or a negative error: writing fq_codel with
// a newline gives 9.
long wr(const char *path, const char *text)
{
    loff_t_k pos = 0;
    return sysctl_write(path, text, strlen(text), &pos);
}

class NetDev : public ::testing::Test {
protected:
    // The order matters: the thread, timer and softirq machinery must be running before the device
    // core that uses it, and the core before the first device is registered.
    static void SetUpTestSuite()
    {
        start_kthreadd();
        hrtimers_init();
        softirq_init();
        net_dev_init();
        // lo first: it takes index 1.
        static bool once = [] {
            // Runs inside the initialiser of a static, so repeating the suite in one process does
            // not register lo or the settings a second time.
            loopback_init();
            netdev_sysctl_init();
            return true;
        }();
        (void)once;
    }
    // Each test sees only the messages it caused itself.
    void SetUp() override { log_clear(); }
    // The device is allocated but not registered. A test that never registers it, or whose
    // registration is refused, releases it with free_netdev; a registered one goes through drop.
    net_device *make(const char *name, void (*setup)(net_device *) = test_setup)
    {
        net_device *dev = alloc_netdev(sizeof(TestPriv), name, NET_NAME_USER, setup);
        EXPECT_NE(dev, nullptr);
        return dev;
    }
    // register_netdev takes the routing lock itself, so it is called without it, while dev_open
    // expects the caller to hold it.
    net_device *make_up(const char *name, void (*setup)(net_device *) = test_setup)
    {
        net_device *dev = make(name, setup);
        EXPECT_EQ(register_netdev(dev), 0);
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        return dev;
    }
    // Unregistering comes first: it takes the device out of the lists and waits for its users,
    // after which the memory may go.
    void drop(net_device *dev)
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

TEST_F(NetDev, ValidNames)
{
    // The length limit leaves room for a terminator: 15 bytes pass and 16 do not. A slash would
    // break paths and a colon introduces an alias suffix, while three dots are an ordinary name.
    // Bytes outside ASCII are accepted.
    struct {
        const char *name;
        bool ok;
    } cases[] = {
        {"eth0", true}, {"a", true}, {"123456789012345", true}, {"1234567890123456", false}, {"", false},
        {".", false},   {"..", false}, {"...", true}, {"a/b", false}, {"a:0", false}, {"a b", false},
        {"a\tb", false}, {"a\nb", false}, {"ä", true},
    };
    for (auto &c : cases)
        EXPECT_EQ(dev_valid_name(c.name), c.ok) << '"' << c.name << '"';
}

TEST_F(NetDev, NameTemplates)
{
    // Numbers 0 and 2 are taken, so 1 is the lowest free one. dev01 checks that a name counts as
    // taken only if the template would print it in exactly that form.
    net_device *d0 = make("dev0"), *d2 = make("dev2"), *d01 = make("dev01");
    ASSERT_EQ(register_netdev(d0), 0);
    ASSERT_EQ(register_netdev(d2), 0);
    ASSERT_EQ(register_netdev(d01), 0); // does not print back as "dev1"
    // Stays unregistered, so the names it is given are not reserved and the cases do not affect
    // one another.
    net_device *probe = make("x");
    struct {
        const char *tmpl;
        int result;
        const char *name;
    } cases[] = {
        {"dev%d", 1, "dev1"},   {"dev%d%d", -EINVAL, nullptr}, {"dev%s", -EINVAL, nullptr},
        {"dev%", -EINVAL, nullptr}, {"%d", 0, "0"},          {"dev0", -EEXIST, nullptr},
        {"other", 0, "other"},
    };
    for (auto &c : cases) {
        memset(probe->name, 0, IFNAMSIZ);
        // The result is the number chosen for a template and 0 for a plain name. More than one
        // conversion, a conversion other than %d, or a lone percent sign is refused.
        EXPECT_EQ(dev_alloc_name(probe, c.tmpl), c.result) << c.tmpl;
        if (c.name) {
            EXPECT_STREQ(probe->name, c.name) << c.tmpl;
        }
    }
    // Registering resolves the template the same way; an alternative name
    // counts as taken.
    net_device *d = make("dev%d");
    ASSERT_EQ(register_netdev(d), 0);
    EXPECT_STREQ(d->name, "dev1");
    // Never registered, so it is freed directly; the others must be unregistered first.
    free_netdev(probe);
    for (net_device *x : {d, d0, d2, d01})
        drop(x);
}

TEST_F(NetDev, NameTemplateRunsOutWithENFILE)
{
    // Thirteen bytes of prefix leave room for two digits: after 0..99 the
    // next name would be cut to an existing one.
    std::vector<net_device *> devs;
    // These names have 14 or 15 characters, all within the limit. Number 100 would need 16.
    for (int i = 0; i < 100; i++) {
        net_device *d = make("abcdefghijklm%d");
        ASSERT_EQ(register_netdev(d), 0);
        devs.push_back(d);
    }
    EXPECT_STREQ(devs[99]->name, "abcdefghijklm99");
    net_device *d = make("abcdefghijklm%d");
    // A refused registration leaves the device with the caller, which is why free_netdev is used
    // here and not drop.
    EXPECT_EQ(register_netdev(d), -ENFILE);
    free_netdev(d);
    for (net_device *x : devs)
        drop(x);
}

TEST_F(NetDev, RegistrationGivesFreshIndexesAndRefusesDuplicates)
{
    // Two devices may carry the same name as long as they are not registered; the clash appears
    // when dup is registered.
    net_device *a = make("ra"), *b = make("rb"), *dup = make("ra"), *bad = make("bad/name");
    ASSERT_EQ(register_netdev(a), 0);
    ASSERT_EQ(register_netdev(b), 0);
    // lo holds index 1 in this name space, so other devices start above it.
    EXPECT_GT(a->ifindex, 1);
    EXPECT_EQ(b->ifindex, a->ifindex + 1);
    EXPECT_EQ(register_netdev(dup), -EEXIST);
    EXPECT_EQ(register_netdev(bad), -EINVAL);
    EXPECT_EQ(dev_get_by_index_rcu(&init_net, b->ifindex), b);
    // This lookup takes a reference, unlike the rcu variant above. It has to be returned before
    // drop, because unregistering waits for outstanding references.
    net_device *held = dev_get_by_name(&init_net, "ra");
    EXPECT_EQ(held, a);
    dev_put(held);
    free_netdev(dup);
    free_netdev(bad);
    drop(a);
    drop(b);
    EXPECT_EQ(dev_get_by_name_rcu(&init_net, "ra"), nullptr);
}

TEST_F(NetDev, RenameKeepsTheOldNameOnFailureAndLogs)
{
    net_device *a = make_up("na");
    net_device *b = make("nb");
    ASSERT_EQ(register_netdev(b), 0);
    rtnl_lock();
    // a was opened by make_up, so it cannot be renamed; b is registered but down, which leaves the
    // name itself as the only obstacle.
    EXPECT_EQ(dev_change_name(a, "nc"), -EBUSY); // running
    EXPECT_EQ(dev_change_name(b, "na"), -EEXIST);
    EXPECT_EQ(dev_change_name(b, "bad name"), -EINVAL);
    EXPECT_STREQ(b->name, "nb");
    EXPECT_EQ(dev_change_name(b, "nd"), 0);
    rtnl_unlock();
    EXPECT_EQ(dev_get_by_name_rcu(&init_net, "nd"), b);
    // The old name must stop resolving, or a lookup would find the device under both names.
    EXPECT_EQ(dev_get_by_name_rcu(&init_net, "nb"), nullptr);
    EXPECT_NE(log_text().find("nd: renamed from nb\n"), std::string::npos) << log_text();
    drop(a);
    drop(b);
}

TEST_F(NetDev, MtuLimitsAndFlags)
{
    net_device *dev = make("mt0");
    ASSERT_EQ(register_netdev(dev), 0);
    rtnl_lock();
    netlink_ext_ack ack = {};
    // 67 and 1501 lie one step outside the Ethernet range of 68 to 1500, so an off-by-one error in
    // either limit shows up.
    EXPECT_EQ(dev_set_mtu_ext(dev, 67, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "mtu less than device minimum");
    EXPECT_EQ(dev_set_mtu_ext(dev, 1501, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "mtu greater than device maximum");
    EXPECT_EQ(dev_set_mtu(dev, 68), 0);
    EXPECT_EQ(dev->mtu, 68u);
    EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
    EXPECT_TRUE(netif_running(dev));
    EXPECT_EQ(dev_get_flags(dev) & (IFF_UP | IFF_RUNNING | IFF_LOWER_UP), (unsigned)(IFF_UP | IFF_RUNNING | IFF_LOWER_UP));
    // Losing the carrier clears the running and lower-layer flags and moves the operational state,
    // although the device has not been closed.
    netif_carrier_off(dev);
    EXPECT_EQ(dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP), 0u);
    EXPECT_EQ(dev->operstate, IF_OPER_DOWN);
    netif_carrier_on(dev);
    EXPECT_EQ(dev->operstate, IF_OPER_UP);
    EXPECT_EQ(dev_change_flags(dev, dev->flags & ~IFF_UP, nullptr), 0);
    EXPECT_FALSE(netif_running(dev));
    // One open and one stop, so the driver was called once in each direction.
    EXPECT_EQ(priv(dev)->opened, 0);
    rtnl_unlock();
    drop(dev);
}

TEST_F(NetDev, AddressChangeRules)
{
    net_device *dev = make("ma0");
    ASSERT_EQ(register_netdev(dev), 0);
    // The first byte, 0x02, marks a locally administered address of a single station, which a
    // device may take.
    sockaddr_k sa = {ARPHRD_ETHER, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    rtnl_lock();
    EXPECT_EQ(dev_set_mac_address(dev, &sa, nullptr), 0);
    EXPECT_EQ(memcmp(dev->dev_addr, sa.sa_data, 6), 0);
    // The lowest bit of the first byte marks a group address. Neither that nor the all-zero
    // address can belong to a device.
    sockaddr_k mc = {ARPHRD_ETHER, {0x01, 0, 0, 0, 0, 1}};
    sockaddr_k zero = {ARPHRD_ETHER, {}};
    EXPECT_EQ(dev_set_mac_address(dev, &mc, nullptr), -EADDRNOTAVAIL);
    EXPECT_EQ(dev_set_mac_address(dev, &zero, nullptr), -EADDRNOTAVAIL);
    // The address is usable; only its hardware family does not match the device, hence the
    // different error.
    sockaddr_k wrong = {ARPHRD_LOOPBACK, {0x02, 1, 2, 3, 4, 5}};
    EXPECT_EQ(dev_set_mac_address(dev, &wrong, nullptr), -EINVAL);
    dev_open(dev, nullptr);
    EXPECT_EQ(dev_set_mac_address(dev, &sa, nullptr), -EBUSY); // running, no live change
    // The flag is the driver's statement that it can change address while running; the same
    // request then succeeds.
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
    EXPECT_EQ(dev_set_mac_address(dev, &sa, nullptr), 0);
    rtnl_unlock();
    drop(dev);
}

// Delivery to a handler for one protocol.
int delivered;
// A handler owns the packet it receives, so it frees it. The leak check at the end of a test
// depends on this.
int count_rx(sk_buff *skb, net_device *, packet_type_record *, net_device *)
{
    delivered++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// Builds a 60-byte frame addressed to the device itself. Only the first type byte is written,
// since the zero fill already supplies the second byte of the IP type. eth_type_trans then removes
// the link header.
sk_buff *ip_packet(net_device *dev, u32 hash = 0)
{
    sk_buff *skb = alloc_skb(128, GFP_ATOMIC);
    skb_reserve(skb, 16);
    u8 *f = (u8 *)skb_put_zero(skb, 60);
    memcpy(f, dev->dev_addr, 6);
    f[12] = 0x08;
    skb->protocol = eth_type_trans(skb, dev);
    // Presets the flow hash and marks it as computed, so packets built with the same number count
    // as one flow for the limiter.
    if (hash) {
        skb->hash = hash;
        skb->sw_hash = 1;
    }
    return skb;
}

TEST_F(NetDev, BacklogAcceptsAtExactlyTheLimit)
{
    net_device *dev = make_up("bl0");
    packet_type_record pt = {};
    pt.type = cpu_to_be16(ETH_P_IP);
    pt.func = count_rx;
    dev_add_pack(&pt);
    // The tests run as CPU 0 unless they switch, so this is the queue that netif_rx fills.
    softnet_data *sd = softnet_data_of(0);
    int saved = netdev_max_backlog;
    netdev_max_backlog = 4;
    unsigned int dropped = sd->dropped;
    delivered = 0;
    // Holds back the receive softirq. Otherwise packets could be delivered while the queue is
    // still being filled, and the limit would not be reached.
    local_bh_disable();
    int accepted = 0;
    // The length is checked before the packet is added: lengths 0 to 4 pass against a limit of 4,
    // and the sixth packet finds 5 and is dropped.
    for (int i = 0; i < 6; i++)
        accepted += netif_rx(ip_packet(dev)) == NET_RX_SUCCESS;
    EXPECT_EQ(accepted, 5) << "a queue of exactly 4 still takes one";
    EXPECT_EQ(skb_queue_len(&sd->input_pkt_queue), 5u);
    EXPECT_EQ(sd->dropped, dropped + 1);
    EXPECT_EQ(delivered, 0);
    local_bh_enable(); // the receive softirq runs the backlog
    EXPECT_EQ(delivered, 5);
    EXPECT_EQ(softnet_backlog_len(sd), 0u);
    EXPECT_EQ(sd->backlog.state & NAPIF_STATE_SCHED, 0ul);
    rtnl_link_stats64 st;
    // The drop is charged to the receiving device as well as to the CPU's own counter.
    EXPECT_EQ(dev_get_stats(dev, &st)->rx_dropped, 1u);
    netdev_max_backlog = saved;
    dev_remove_pack(&pt);
    drop(dev);
    // Five delivered and one dropped: each path has to free its packet, or a record would remain
    // in use.
    EXPECT_EQ(skb_records_in_use(), 0);
}

TEST_F(NetDev, FlowLimitDropsAFlowHoldingMoreThanHalfTheHistory)
{
    net_device *dev = make_up("fl0");
    packet_type_record pt = {};
    pt.type = cpu_to_be16(ETH_P_IP);
    pt.func = count_rx;
    dev_add_pack(&pt);
    int saved = netdev_max_backlog;
    netdev_max_backlog = 200;
    // Creates the record for CPU 0, since bit 0 is set. The return value is the one byte written.
    EXPECT_EQ(wr("net/core/flow_limit_cpu_bitmap", "1"), 1);
    EXPECT_EQ(rd("net/core/flow_limit_cpu_bitmap"), "1\n");
    softnet_data *sd = softnet_data_of(0);
    ASSERT_NE(sd->flow_limit, nullptr);
    // The table length in force when the record was created.
    EXPECT_EQ(sd->flow_limit->num_buckets, 4096u);
    delivered = 0;
    local_bh_disable();
    int accepted = 0;
    // Below half the limit the limiter does not look.
    for (int i = 0; i < 100; i++)
        accepted += netif_rx(ip_packet(dev, 7)) == NET_RX_SUCCESS;
    EXPECT_EQ(accepted, 100);
    // From there one flow may hold 64 of the last 128.
    for (int i = 0; i < 70; i++)
        accepted += netif_rx(ip_packet(dev, 7)) == NET_RX_SUCCESS;
    EXPECT_EQ(accepted, 164);
    EXPECT_EQ(sd->flow_limit->count, 6u);
    EXPECT_EQ(netif_rx(ip_packet(dev, 8)), NET_RX_SUCCESS) << "another flow passes";
    // Taken before the softirq runs, while the 165 packets are still queued.
    std::string stat = seq_text(&softnet_seq_ops);
    local_bh_enable();
    EXPECT_EQ(delivered, 165);
    // Field 11 counts the limiter's drops, 12 the backlog, 13 is the CPU.
    char want[64];
    // The fields are hexadecimal, so 165 appears as 000000a5.
    snprintf(want, sizeof want, "%08x %08x 00000000", 6u, 165u);
    EXPECT_NE(stat.find(want), std::string::npos) << stat;
    EXPECT_EQ(wr("net/core/flow_limit_cpu_bitmap", "0"), 1);
    EXPECT_EQ(sd->flow_limit, nullptr);
    EXPECT_EQ(wr("net/core/flow_limit_table_len", "1000"), -EINVAL) << "a power of two";
    // The refused length was put back, so the old value is still shown.
    EXPECT_EQ(rd("net/core/flow_limit_table_len"), "4096\n");
    netdev_max_backlog = saved;
    dev_remove_pack(&pt);
    drop(dev);
}

TEST_F(NetDev, SoftnetStatHasThirteenFieldsPerOnlineCpu)
{
    std::string s = seq_text(&softnet_seq_ops);
    unsigned int lines = 0;
    for (size_t at = 0; at < s.size(); lines++) {
        size_t nl = s.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        std::string line = s.substr(at, nl - at);
        // Thirteen fields of eight digits with a space between them make 116 characters.
        ASSERT_EQ(line.size(), 13u * 9 - 1) << line;
        // Fields repeat every nine characters, so the ninth of each group is the separator.
        for (size_t i = 0; i < line.size(); i++)
            EXPECT_TRUE(i % 9 == 8 ? line[i] == ' ' : isxdigit((unsigned char)line[i])) << line;
        // Fields 4..9 are zeros, the last is the CPU.
        EXPECT_EQ(line.substr(27, 6 * 9 - 1), "00000000 00000000 00000000 00000000 00000000 00000000");
        at = nl + 1;
    }
    EXPECT_EQ(lines, mm_num_online_cpus());
}

int polls;
int poll_result;
// Keeps the poll contract: with less work than its weight it completes and leaves the list, while
// a full or larger result keeps it scheduled for another poll. Tests choose the case through
// poll_result.
int fake_poll(napi_context *n, int budget)
{
    (void)budget;
    polls++;
    if (poll_result < n->weight)
        napi_complete_done(n, poll_result);
    return poll_result;
}

TEST_F(NetDev, NapiStates)
{
    net_device *dev = make("np0");
    napi_context napi = {};
    netif_napi_add(dev, &napi, fake_poll, 64);
    // A new NAPI holds its own scheduled bit, so it cannot be scheduled until napi_enable clears
    // it.
    EXPECT_EQ(napi.state, NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC | NAPIF_STATE_LISTED) << "created disabled";
    EXPECT_GE(napi.napi_id, (unsigned)MIN_NAPI_ID);
    napi_enable(&napi);
    EXPECT_EQ(napi.state, NAPIF_STATE_LISTED);
    local_bh_disable();
    // Success makes the caller the owner; while the scheduled bit is set, a second caller is
    // turned away.
    EXPECT_TRUE(napi_schedule_prep(&napi));
    EXPECT_EQ(napi.state & (NAPIF_STATE_SCHED | NAPIF_STATE_MISSED), NAPIF_STATE_SCHED);
    EXPECT_FALSE(napi_schedule_prep(&napi));
    EXPECT_TRUE(napi.state & NAPIF_STATE_MISSED) << "a second request is remembered";
    // Completion with a missed request keeps the ownership and polls again.
    EXPECT_FALSE(napi_complete_done(&napi, 0));
    EXPECT_EQ(napi.state & (NAPIF_STATE_SCHED | NAPIF_STATE_MISSED), NAPIF_STATE_SCHED);
    EXPECT_FALSE(list_empty(&napi.poll_list));
    polls = 0;
    // Below the weight of 64, so this poll completes and releases the scheduled bit.
    poll_result = 3;
    local_bh_enable();
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(napi.state & NAPIF_STATE_SCHED, 0ul);
    // A pending disable refuses new owners.
    napi.state |= NAPIF_STATE_DISABLE;
    // The bit is set by hand to imitate a disable in progress on another CPU.
    EXPECT_FALSE(napi_schedule_prep(&napi));
    napi.state &= ~NAPIF_STATE_DISABLE;
    napi_disable(&napi);
    // Disabling works by taking the scheduled bit and keeping it, which leaves the NAPI as it was
    // when first added.
    EXPECT_EQ(napi.state & (NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC), NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC);
    // Adding it twice is a warning and no change.
    netif_napi_add(dev, &napi, fake_poll, 64);
    EXPECT_NE(log_text().find("the NAPI is listed already"), std::string::npos);
    netif_napi_del(&napi);
    EXPECT_EQ(napi.state & NAPIF_STATE_LISTED, 0ul);
    free_netdev(dev);
}

// ---- receive offload ----

// A protocol's offload for the tests: the first payload byte names the
// flow, a second byte 0xff asks for a flush, and two bytes of header stay
// in front of each packet's data.
struct GroFlow {
    static int completes;
    static unsigned int completed_count;
    static sk_buff *receive(sk_buff_head *head, sk_buff *skb)
    {
        // Tells the core how many leading bytes of a later packet to skip on merging, so its two
        // header bytes do not end up in the middle of the payload.
        NAPI_GRO_CB(skb)->data_offset = 2;
        sk_buff *p;
        skb_queue_walk(head, p) {
            // The core has already cleared same_flow for packets it could rule out. This adds the
            // protocol's own test and clears the mark on packets of another flow.
            if (!NAPI_GRO_CB(p)->same_flow || p->data[0] != skb->data[0]) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            if (skb->data[1] == 0xff) {
                // Returning p sends the held packet on, and the flush mark keeps the new one from
                // being held in its place, so the order within the flow is preserved.
                NAPI_GRO_CB(skb)->flush = 1;
                return p;
            }
            if (skb_gro_receive(p, skb))
                return p; // full: p goes, this one is held instead
            // Null means that no held packet has to leave now: the new one was merged.
            return nullptr;
        }
        return nullptr;
    }
    static int complete(sk_buff *skb, int)
    {
        // Runs as a merged packet leaves; count is the number of packets it was built from.
        completes++;
        completed_count = NAPI_GRO_CB(skb)->count;
        return 0;
    }
};
int GroFlow::completes;
unsigned int GroFlow::completed_count;

std::vector<std::string> gro_delivered;
int gro_rcv(sk_buff *skb, net_device *, packet_type_record *, net_device *)
{
    // Keeps the exact bytes, including the two header bytes in front of the payload, so the tests
    // can check what was joined and in what order.
    gro_delivered.push_back(std::string((const char *)skb->data, skb->len));
    kfree_skb(skb);
    return 0;
}

// Lays out 14 bytes of link header, the flow byte, the mark and the payload from byte 16. The type
// bytes must match the type under which the test registers its offload and its handler.
sk_buff *gro_frame(net_device *dev, char flow, unsigned char mark, const char *payload)
{
    size_t n = strlen(payload);
    sk_buff *skb = alloc_skb(256, GFP_KERNEL);
    u8 *h = (u8 *)skb_put(skb, ETH_HLEN + 2 + n);
    memcpy(h, dev->dev_addr, 6);
    memset(h + 6, 0x02, 6);
    h[12] = 0x88;
    h[13] = 0xb5;
    h[14] = (u8)flow;
    h[15] = mark;
    memcpy(h + 16, payload, n);
    skb->dev = dev;
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

TEST_F(NetDev, GroMergesHeldPacketsOfOneFlow)
{
    net_device *dev = make_up("gro0");
    // Switched on by hand, since the core holds packets only for a device with this feature.
    dev->features |= NETIF_F_GRO;
    packet_offload off = {};
    off.type = cpu_to_be16(0x88b5);
    off.callbacks.gro_receive = GroFlow::receive;
    off.callbacks.gro_complete = GroFlow::complete;
    dev_add_offload(&off);
    packet_type_record pt = {};
    pt.type = cpu_to_be16(0x88b5);
    pt.func = gro_rcv;
    dev_add_pack(&pt);
    int batch = gro_normal_batch;
    // Otherwise finished packets could wait for a batch to fill, and the checks straight after
    // each call would miss them.
    gro_normal_batch = 1; // each delivery at once
    napi_context napi = {};
    netif_napi_add(dev, &napi, fake_poll, 64);
    gro_delivered.clear();
    GroFlow::completes = 0;

    local_bh_disable();
    EXPECT_EQ(napi_gro_receive(&napi, gro_frame(dev, 'A', 0, "aa")), GRO_HELD);
    EXPECT_EQ(napi_gro_receive(&napi, gro_frame(dev, 'B', 0, "bb")), GRO_HELD);
    // The third frame finds A held behind B's arrival and joins it; its own packet record is then
    // freed.
    EXPECT_EQ(napi_gro_receive(&napi, gro_frame(dev, 'A', 0, "cc")), GRO_MERGED_FREE);
    EXPECT_EQ(napi_gro_receive(&napi, gro_frame(dev, 'A', 0, "dd")), GRO_MERGED_FREE);
    EXPECT_TRUE(gro_delivered.empty()) << "held until the flush";
    // One bit per bucket with held packets. The frames carry no distinguishing hash, so both flows
    // share bucket 0.
    EXPECT_EQ(napi.gro_bitmask, 1ul);
    napi_gro_flush(&napi, false);
    ASSERT_EQ(gro_delivered.size(), 2u);
    // Built with an explicit length because the mark byte is 0, which would end an ordinary C
    // string after one character.
    EXPECT_EQ(gro_delivered[0], std::string("A\0aaccdd", 8)) << "one packet, the payloads in order";
    EXPECT_EQ(gro_delivered[1], std::string("B\0bb", 4));
    EXPECT_EQ(GroFlow::completes, 1) << "only a merged packet is completed";
    // The first packet and the two merged into it. B was never merged, so it caused no completion.
    EXPECT_EQ(GroFlow::completed_count, 3u);
    EXPECT_EQ(napi.gro_bitmask, 0ul);

    // A flush request delivers the held packet of its flow, then itself.
    gro_delivered.clear();
    napi_gro_receive(&napi, gro_frame(dev, 'C', 0, "x1"));
    EXPECT_EQ(napi_gro_receive(&napi, gro_frame(dev, 'C', 0xff, "x2")), GRO_NORMAL);
    ASSERT_EQ(gro_delivered.size(), 2u);
    EXPECT_EQ(gro_delivered[0], std::string("C\0x1", 4));
    // The payload starts with x, which is not a hexadecimal digit; a digit or a letter up to f
    // there would become part of the \xff escape.
    EXPECT_EQ(gro_delivered[1], std::string("C\xffx2", 4));

    // At most 8 held per bucket: the ninth flow pushes the oldest out.
    gro_delivered.clear();
    // Nine different flows, so nothing merges and the bucket has to overflow.
    for (char f = 'a'; f < 'a' + MAX_GRO_SKBS + 1; f++)
        napi_gro_receive(&napi, gro_frame(dev, f, 0, "p"));
    ASSERT_EQ(gro_delivered.size(), 1u);
    EXPECT_EQ(gro_delivered[0][0], 'a');
    EXPECT_EQ(napi.gro_hash[0].count, MAX_GRO_SKBS);
    // An old-only flush keeps what came this tick.
    napi_gro_flush(&napi, true);
    EXPECT_EQ(napi.gro_hash[0].count, MAX_GRO_SKBS);
    napi_gro_flush(&napi, false);
    // The one pushed out earlier plus the eight released by the full flush.
    EXPECT_EQ(gro_delivered.size(), 1u + MAX_GRO_SKBS);

    // Without the feature, or for a protocol with no offload: at once.
    gro_delivered.clear();
    dev->features &= ~NETIF_F_GRO;
    EXPECT_EQ(napi_gro_receive(&napi, gro_frame(dev, 'A', 0, "n1")), GRO_NORMAL);
    dev->features |= NETIF_F_GRO;
    // The feature is on again, so from here the missing protocol offload is the only reason for
    // not holding the packet.
    dev_remove_offload(&off);
    EXPECT_EQ(napi_gro_receive(&napi, gro_frame(dev, 'A', 0, "n2")), GRO_NORMAL);
    EXPECT_EQ(gro_delivered.size(), 2u);
    local_bh_enable();

    // The batch size is global; leaving it at 1 would affect later tests.
    gro_normal_batch = batch;
    netif_napi_del(&napi);
    dev_remove_pack(&pt);
    drop(dev);
}

TEST_F(NetDev, NapiIdsStartAtFiveAndStayUnique)
{
    net_device *dev = make("id0");
    napi_context n[3] = {};
    for (auto &x : n)
        netif_napi_add(dev, &x, fake_poll, 16);
    for (auto &x : n)
        EXPECT_GE(x.napi_id, (unsigned)MIN_NAPI_ID);
    EXPECT_NE(n[0].napi_id, n[1].napi_id);
    // Ids are handed out in sequence, and the lookup by id must lead back to the same object.
    EXPECT_EQ(n[1].napi_id, n[0].napi_id + 1);
    EXPECT_EQ(napi_by_id(n[2].napi_id), &n[2]);
    // A heavy weight is reported once per device.
    napi_context heavy[2] = {};
    netif_napi_add(dev, &heavy[0], fake_poll, 128);
    netif_napi_add(dev, &heavy[1], fake_poll, 128);
    std::string log = log_text();
    EXPECT_NE(log.find("id0: netif_napi_add() called with weight 128\n"), std::string::npos) << log;
    // The first and the last match are the same position, so the second heavy NAPI added no
    // message.
    EXPECT_EQ(log.find("called with weight"), log.rfind("called with weight"));
    // The NAPIs live on the stack, so they have to be unlinked from the id table while they still
    // exist.
    free_netdev(dev); // deletes its NAPIs
    EXPECT_EQ(napi_by_id(n[2].napi_id), nullptr);
}

TEST_F(NetDev, ReceiveSoftirqStopsAtTheBudgetAndCountsTheSqueeze)
{
    net_device *dev = make("sq0");
    napi_context napi[6] = {};
    for (auto &n : napi) {
        netif_napi_add(dev, &n, fake_poll, 64);
        // Needed because a new NAPI starts disabled and would refuse to be scheduled.
        napi_enable(&n);
    }
    softnet_data *sd = softnet_data_of(0);
    unsigned int squeezed = sd->time_squeeze;
    polls = 0;
    poll_result = 64; // always the full weight: each asks to be polled again
    local_bh_disable();
    for (auto &n : napi)
        napi_schedule(&n);
    // One run polls each NAPI once until the 300 are spent: five polls.
    net_rx_action(nullptr);
    // Each poll uses 64: four make 256, still under 300, and the fifth brings the total to 320 and
    // ends the run. The sixth NAPI is not reached.
    EXPECT_EQ(polls, 5);
    EXPECT_EQ(sd->time_squeeze, squeezed + 1);
    // The one not reached comes first next time, then the repolled ones.
    EXPECT_EQ(list_first_entry(&sd->poll_list, napi_context, poll_list), &napi[5]);
    EXPECT_EQ(list_last_entry(&sd->poll_list, napi_context, poll_list), &napi[4]);
    poll_result = 0;
    net_rx_action(nullptr);
    EXPECT_TRUE(list_empty(&sd->poll_list));
    // All six are polled once and complete, so 5 + 6 = 11.
    EXPECT_EQ(polls, 11);
    local_bh_enable();
    for (auto &n : napi)
        napi_disable(&n);
    free_netdev(dev);
}

TEST_F(NetDev, PollOverItsBudgetIsReportedOnce)
{
    net_device *dev = make("ob0");
    napi_context napi = {};
    netif_napi_add(dev, &napi, fake_poll, 8);
    napi_enable(&napi);
    bool repoll;
    poll_result = 9;
    // Takes ownership without putting the NAPI on a CPU's list, so the test can poll it directly.
    ASSERT_TRUE(napi_schedule_prep(&napi));
    // Called twice with the same excess to show that the warning is given only the first time.
    napi_poll_one(&napi, &repoll);
    napi_poll_one(&napi, &repoll);
    std::string log = log_text();
    size_t at = log.find("returned 9, exceeding its budget of 8.\n");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("exceeding its budget"), log.rfind("exceeding its budget"));
    EXPECT_TRUE(repoll);
    // Lets the NAPI complete; napi_disable waits for the scheduled bit to clear and would
    // otherwise not return.
    poll_result = 0;
    napi_poll_one(&napi, &repoll);
    napi_disable(&napi);
    free_netdev(dev);
}

TEST_F(NetDev, VirtualDeviceTransmitStopsAtRecursionDepthEight)
{
    net_device *dev = make_up("vl0", virtual_setup);
    EXPECT_TRUE(dev->priv_flags & IFF_NO_QUEUE);
    // The driver now sends a clone of each packet from inside its own transmit, so the nesting
    // ends only when the core steps in.
    priv(dev)->loop = true;
    sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    skb_put_zero(skb, 60);
    skb->dev = dev;
    // The outermost send still succeeds; the refusal happens to the clone at the innermost level.
    EXPECT_EQ(dev_queue_xmit(skb), 0);
    EXPECT_EQ(priv(dev)->sent, 9) << "depths 0 to 8 reach the driver";
    EXPECT_NE(log_text().find("Dead loop on virtual device vl0, fix it urgently!\n"), std::string::npos);
    rtnl_link_stats64 st;
    // The tenth packet, refused before it reached the driver, is the one drop.
    EXPECT_EQ(dev_get_stats(dev, &st)->tx_dropped, 1u);
    // A driver that asks to queue loses the packet.
    priv(dev)->loop = false;
    priv(dev)->busy = 1;
    skb = alloc_skb(64, GFP_KERNEL);
    skb_put_zero(skb, 60);
    skb->dev = dev;
    // There is no queue to keep the packet in, so a busy answer becomes an error and the core
    // frees the packet, which the driver did not take.
    EXPECT_EQ(dev_queue_xmit(skb), -ENETDOWN);
    EXPECT_NE(log_text().find("Virtual device vl0 asks to queue packet!\n"), std::string::npos);
    EXPECT_EQ(dev_get_stats(dev, &st)->tx_dropped, 2u);
    // A device that is down takes nothing and says nothing: its no-op
    // discipline drops the packet as congestion.
    priv(dev)->busy = 0;
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    // The earlier warnings are still in the log, so the check for silence needs a new mark.
    log_clear();
    skb = alloc_skb(64, GFP_KERNEL);
    skb_put_zero(skb, 60);
    skb->dev = dev;
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_CN);
    EXPECT_EQ(log_text(), "");
    drop(dev);
    // Covers the loop, the busy driver and the closed device: each must have freed its packets.
    EXPECT_EQ(skb_records_in_use(), 0);
}

TEST_F(NetDev, LoopbackIsIndexOneAndLoopsPackets)
{
    net_device *lo = init_net.loopback_dev;
    ASSERT_NE(lo, nullptr);
    EXPECT_STREQ(lo->name, "lo");
    // Holds because the suite's setup registers lo before a test creates a device.
    EXPECT_EQ(lo->ifindex, 1);
    EXPECT_EQ(lo->type, ARPHRD_LOOPBACK);
    EXPECT_EQ(lo->mtu, 65536u);
    EXPECT_EQ(lo->flags & IFF_LOOPBACK, (unsigned)IFF_LOOPBACK);
    EXPECT_TRUE(lo->priv_flags & IFF_NO_QUEUE);
    rtnl_lock();
    dev_open(lo, nullptr);
    rtnl_unlock();
    packet_type_record pt = {};
    pt.type = cpu_to_be16(ETH_P_IP);
    pt.func = count_rx;
    dev_add_pack(&pt);
    delivered = 0;
    sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    // Leaves headroom for the 14-byte link header that dev_hard_header puts in front of the data.
    skb_reserve(skb, 16);
    skb_put_zero(skb, 40);
    skb->dev = lo;
    u8 dst[6] = {};
    ASSERT_EQ(dev_hard_header(skb, lo, ETH_P_IP, dst, nullptr, skb->len), ETH_HLEN);
    EXPECT_EQ(dev_queue_xmit(skb), 0);
    // Delivered by the time the send returns, since the receive softirq runs when bottom halves
    // are enabled again.
    EXPECT_EQ(delivered, 1);
    rtnl_link_stats64 st;
    dev_get_stats(lo, &st);
    // An exact count, so no other test may send through the initial name space's lo before this
    // one.
    EXPECT_EQ(st.tx_packets, 1u);
    EXPECT_EQ(st.rx_packets, 1u);
    // 40 bytes of data: the 14 of the link header are not included.
    EXPECT_EQ(st.rx_bytes, 40u) << "counted after the link header is pulled";
    dev_remove_pack(&pt);
    std::string devs = seq_text(&dev_seq_ops);
    // Everything before the lo line is the heading, so lo must be the first device listed.
    EXPECT_EQ(devs.substr(0, devs.find("\n    lo:")),
              "Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
              "colls carrier compressed");
    EXPECT_NE(devs.find("\n    lo:      40       1    0    0    0     0          0         0       40       1    0 "
                        "   0    0     0       0          0\n"),
              std::string::npos)
        << devs;
}

// default_qdisc names a registered discipline; devices activated after a
// change get it, and a refused write changes nothing.
TEST_F(NetDev, DefaultQdiscAppliesToDevicesActivatedLater)
{
    // The registry links its records: writable copies of the built-ins.
    static Qdisc_ops pfifo_fast_copy = pfifo_fast_ops, fq_codel_copy = fq_codel_qdisc_ops;
    register_qdisc(&pfifo_fast_copy);
    register_qdisc(&fq_codel_copy);
    EXPECT_EQ(rd("net/core/default_qdisc"), "pfifo_fast\n");
    const struct {
        const char *text;
        long result;
    } refused[] = {
        {"nosuch\n", -ENOENT},
        {"\n", -ENOENT},
        {"fq_codel_and_more\n", -EINVAL}, // longer than a discipline's name can be
    };
    // An unknown name, an empty one and one that is too long; each must leave the previous setting
    // readable.
    for (const auto &c : refused) {
        EXPECT_EQ(wr("net/core/default_qdisc", c.text), c.result) << c.text;
        EXPECT_EQ(rd("net/core/default_qdisc"), "pfifo_fast\n") << c.text;
    }
    net_device *before = make_up("dq0");
    // Nine bytes: the eight of the name and the newline, which is consumed but is not part of the
    // name.
    EXPECT_EQ(wr("net/core/default_qdisc", "fq_codel\n"), 9);
    EXPECT_EQ(rd("net/core/default_qdisc"), "fq_codel\n");
    net_device *after = make_up("dq1");
    EXPECT_STREQ(after->qdisc->ops->id, "fq_codel");
    // The discipline is chosen when a device is activated, so dq0 is not affected by the later
    // write.
    EXPECT_STREQ(before->qdisc->ops->id, "pfifo_fast") << "a running device keeps its discipline";
    // A copy of the initial credentials with no effective capabilities: the caller is still root
    // by user id, so the refusal comes from the missing right.
    cred weak = init_cred;
    weak.cap_effective = 0;
    override_creds_all(&weak);
    EXPECT_EQ(wr("net/core/default_qdisc", "pfifo_fast\n"), -EPERM);
    override_creds_all(nullptr);
    EXPECT_EQ(rd("net/core/default_qdisc"), "fq_codel\n");
    EXPECT_EQ(wr("net/core/default_qdisc", "pfifo_fast"), 10);
    // The setting points at the record that was registered, which is the test's copy, and not at
    // the built-in one.
    EXPECT_EQ(default_qdisc_ops, &pfifo_fast_copy);
    // Puts the built-in record back so that later tests start from the usual default.
    default_qdisc_ops = &pfifo_fast_ops;
    drop(before);
    drop(after);
}

TEST_F(NetDev, EveryNameSpaceHasItsOwnLoopback)
{
    cred weak = init_cred;
    weak.cap_effective = 0;
    override_creds_all(&weak);
    EXPECT_EQ(PTR_ERR(copy_net_ns(CLONE_NEWNET, nullptr, &init_net)), -EPERM);
    override_creds_all(nullptr);
    EXPECT_EQ(copy_net_ns(0, nullptr, &init_net), &init_net) << "without the flag: the same one";
    // Returning the same name space also took a reference, which has to be given back.
    put_net(&init_net);
    net *n = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
    ASSERT_FALSE(IS_ERR(n));
    ASSERT_NE(n->loopback_dev, nullptr);
    // Each name space numbers its devices on its own, so both loop-back devices have index 1.
    EXPECT_EQ(n->loopback_dev->ifindex, 1);
    EXPECT_NE(n->loopback_dev, init_net.loopback_dev);
    EXPECT_EQ(dev_get_by_name_rcu(n, "lo"), n->loopback_dev);
    // A device of the new name space goes back to the initial one when it dies.
    net_device *d = make("mv0");
    // Must come before the registration, which enters the device in the lists of the name space it
    // belongs to at that time.
    dev_net_set(d, n);
    ASSERT_EQ(register_netdev(d), 0);
    EXPECT_EQ(d->ifindex, 2);
    EXPECT_EQ(dev_get_by_name_rcu(&init_net, "mv0"), nullptr);
    // Drops the last reference, so the name space is torn down while mv0 is still registered in
    // it.
    put_net(n);
    EXPECT_EQ(dev_get_by_name_rcu(&init_net, "mv0"), d);
    EXPECT_EQ(dev_net(d), &init_net);
    drop(d);
}

TEST_F(NetDev, ThreadedBacklogWakesThreadsInsteadOfKicks)
{
    // The row accepts 0 and 1 only, and a refused write must not start threads.
    EXPECT_EQ(wr("net/core/backlog_threaded", "2"), -EINVAL);
    EXPECT_EQ(rd("net/core/backlog_threaded"), "0\n");
    net_device *dev = make_up("th0");
    softnet_data *sd1 = softnet_data_of(1);
    // Not threaded: a packet for CPU 1 is a kick sent at the end of this
    // CPU's softirq; CPU 1 then schedules its backlog itself.
    mm_set_cpu_online(1, true);
    local_bh_disable();
    EXPECT_EQ(backlog_enqueue(ip_packet(dev), 1, nullptr), NET_RX_SUCCESS);
    // The kick is not sent at once: CPU 1's record is linked to CPU 0's list, where one interrupt
    // can later cover several packets.
    EXPECT_EQ(softnet_data_of(0)->rps_ipi_list, sd1);
    // Read after the packet is queued but before bottom halves are enabled, so the rise by one
    // below belongs to the kick sent at that moment.
    int ipis = ipis_sent;
    unsigned int steered = sd1->received_rps;
    local_bh_enable();
    EXPECT_EQ(ipis_sent, ipis + 1);
    EXPECT_EQ(softnet_data_of(0)->rps_ipi_list, nullptr);
    // The host has no second processor to take the interrupt, so the test acts as CPU 1 and runs
    // the queued call. Enabling bottom halves there drains its backlog.
    host_set_cpu(1);
    local_bh_disable();
    flush_smp_call_function_queue();
    local_bh_enable();
    host_set_cpu(0);
    mm_set_cpu_online(1, false);
    EXPECT_EQ(sd1->received_rps, steered + 1);
    EXPECT_EQ(softnet_backlog_len(sd1), 0u);
    // Threaded: CPU 1's backlog thread is woken and drains the queue.
    nr_cpu_ids = 2;
    // nr_cpu_ids was raised first, so that the write also covers CPU 1 and creates its thread.
    EXPECT_EQ(wr("net/core/backlog_threaded", "1"), 1);
    EXPECT_TRUE(backlog_threaded_state());
    ASSERT_NE(sd1->backlog.thread, nullptr);
    EXPECT_STREQ(sd1->backlog.thread->comm, "napi/backlog-1");
    EXPECT_TRUE(sd1->backlog.state & NAPIF_STATE_THREADED);
    task_struct *t1 = sd1->backlog.thread;
    EXPECT_EQ(wr("net/core/backlog_threaded", "1"), 1);
    EXPECT_EQ(sd1->backlog.thread, t1) << "writing 1 again changes nothing";
    ipis = ipis_sent;
    local_bh_disable();
    EXPECT_EQ(backlog_enqueue(ip_packet(dev), 1, nullptr), NET_RX_SUCCESS);
    EXPECT_EQ(softnet_data_of(0)->rps_ipi_list, nullptr) << "no kick";
    local_bh_enable();
    EXPECT_EQ(ipis_sent, ipis);
    // The thread runs in its own time, so the test polls for the empty queue; the check after it
    // reports a failure if that never happens.
    eventually([&] { return softnet_backlog_len(sd1) == 0; });
    EXPECT_EQ(softnet_backlog_len(sd1), 0u);
    // Back to 0: the threads stay, idle.
    EXPECT_EQ(wr("net/core/backlog_threaded", "0"), 1);
    EXPECT_FALSE(backlog_threaded_state());
    EXPECT_EQ(sd1->backlog.thread, t1);
    EXPECT_FALSE(sd1->backlog.state & NAPIF_STATE_THREADED);
    // The CPU count is global, and other tests expect a single CPU.
    nr_cpu_ids = 1;
    drop(dev);
}

// Clears the whole request first, so that an answer found in it was written by the call and not
// left over from the previous request.
ifreq req(const char *name)
{
    ifreq r = {};
    strncpy(r.ifr_name, name, IFNAMSIZ);
    return r;
}

TEST_F(NetDev, IoctlQueriesAndTheirAnswers)
{
    net_device *dev = make_up("io0");
    dev->mem_start = 0x1000;
    dev->irq = 5;
    // Receives whether the request has an answer to copy back to the caller: true for queries and
    // false for changes.
    bool out;
    ifreq r = req("io0");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFINDEX, &r, nullptr, &out), 0);
    EXPECT_EQ(r.ifr_ifindex, dev->ifindex);
    EXPECT_TRUE(out);
    r = req("io0");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFFLAGS, &r, nullptr, &out), 0);
    // ifr_flags is a signed short, so the cast keeps a set top bit from turning into a negative
    // number in the comparison.
    EXPECT_EQ((unsigned short)r.ifr_flags, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST);
    r = req("io0");
    // A value other than 0 on entry proves that the call writes the answer.
    r.ifr_metric = 7;
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFMETRIC, &r, nullptr, &out), 0);
    EXPECT_EQ(r.ifr_metric, 0) << "always 0";
    r = req("io0");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFMETRIC, &r, nullptr, &out), -EOPNOTSUPP);
    r = req("io0");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFMTU, &r, nullptr, &out), 0);
    EXPECT_EQ(r.ifr_mtu, 1500);
    r = req("io0");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFTXQLEN, &r, nullptr, &out), 0);
    EXPECT_EQ(r.ifr_qlen, 1000);
    r = req("io0");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFMAP, &r, nullptr, &out), 0);
    EXPECT_EQ(r.ifr_map.mem_start, 0x1000u);
    EXPECT_EQ(r.ifr_map.irq, 5);
    r = req("io0");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFSLAVE, &r, nullptr, &out), -EINVAL);
    // An alias suffix is cut for the lookup and put back.
    r = req("io0:1");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFHWADDR, &r, nullptr, &out), 0);
    // The caller gets its own spelling back, although the lookup used the part before the colon.
    EXPECT_STREQ(r.ifr_name, "io0:1");
    EXPECT_EQ(r.ifr_hwaddr.sa_family, ARPHRD_ETHER);
    r = {};
    // This query runs the other way round: the index goes in and the name comes out.
    r.ifr_ifindex = dev->ifindex;
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFNAME, &r, nullptr, &out), 0);
    EXPECT_STREQ(r.ifr_name, "io0");
    r.ifr_ifindex = 9999;
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFNAME, &r, nullptr, &out), -ENODEV);
    r = req("nosuch");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFMTU, &r, nullptr, &out), -ENODEV);
    r = req("io0");
    EXPECT_EQ(dev_ioctl(&init_net, 0x89fe, &r, nullptr, &out), -EOPNOTSUPP) << "no private operation";
    EXPECT_EQ(dev_ioctl(&init_net, 0x8950, &r, nullptr, &out), -ENOTTY);
    EXPECT_EQ(dev_ioctl(&init_net, SIOCETHTOOL, &r, nullptr, &out), -EFAULT) << "no command buffer";
    drop(dev);
}

TEST_F(NetDev, IoctlChangesNeedTheAdministrator)
{
    net_device *dev = make_up("io1");
    bool out;
    cred weak = init_cred;
    weak.cap_effective = 0;
    // A list of requests that change something or reach the driver. The right is checked before
    // the device or its operations, so each gives -EPERM even where the device could not carry it
    // out.
    unsigned int admin_cmds[] = {SIOCSIFFLAGS,  SIOCSIFMTU,   SIOCSIFHWADDR, SIOCADDMULTI, SIOCSIFTXQLEN,
                                 SIOCSIFMAP,    SIOCSIFNAME,  SIOCGMIIPHY,   SIOCSMIIREG,  SIOCBRADDIF,
                                 SIOCSHWTSTAMP, SIOCBONDENSLAVE};
    override_creds_all(&weak);
    for (unsigned int cmd : admin_cmds) {
        ifreq r = req("io1");
        EXPECT_EQ(dev_ioctl(&init_net, cmd, &r, nullptr, &out), -EPERM) << std::hex << cmd;
    }
    // Queries and the routing-lock-only requests need no right.
    ifreq r = req("io1");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFMTU, &r, nullptr, &out), 0);
    r = req("io1");
    // Without the right this gets as far as the driver's missing operation, hence -EOPNOTSUPP and
    // not -EPERM.
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGHWTSTAMP, &r, nullptr, &out), -EOPNOTSUPP);
    r = req("io1");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCBONDINFOQUERY, &r, nullptr, &out), -EOPNOTSUPP);
    override_creds_all(nullptr);
    r = req("io1");
    r.ifr_mtu = 1400;
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFMTU, &r, nullptr, &out), 0);
    EXPECT_FALSE(out);
    EXPECT_EQ(dev->mtu, 1400u);
    r = req("io1");
    // The field is signed but the device's queue length is not, so without the check -1 would
    // become a huge length.
    r.ifr_qlen = -1;
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFTXQLEN, &r, nullptr, &out), -EINVAL);
    r = req("io1");
    r.ifr_qlen = 50;
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFTXQLEN, &r, nullptr, &out), 0);
    EXPECT_EQ(dev->tx_queue_len, 50u);
    // Multicast: the device needs a receive-mode operation.
    r = req("io1");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCADDMULTI, &r, nullptr, &out), -EINVAL);
    r = req("io1");
    // The family must match the device's own type, as for the ordinary address.
    r.ifr_hwaddr.sa_family = ARPHRD_LOOPBACK;
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFHWBROADCAST, &r, nullptr, &out), -EINVAL);
    r = req("io1");
    // Clearing the up flag closes the device, which the rename below needs: a running device would
    // answer -EBUSY.
    r.ifr_flags = 0; // down
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFFLAGS, &r, nullptr, &out), 0);
    EXPECT_FALSE(netif_running(dev));
    r = req("io1");
    strcpy(r.ifr_newname, "io9");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFNAME, &r, nullptr, &out), 0);
    EXPECT_STREQ(dev->name, "io9");
    drop(dev);
}

} // namespace
