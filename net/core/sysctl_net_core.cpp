// The device core's settings under /proc/sys/net/core (the socket ones,
// wmem_* to somaxconn, are registered with the kernel's base tables).
#include "dev_internal.h"

#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mm_cpu.h>
#include <kavro/mutex.h>
#include <kavro/random.h>
#include <kavro/rcupdate.h>
#include <kavro/sch_generic.h>
#include <kavro/sock.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>

// Publishes networking settings, some defined here and others owned elsewhere, as rows of one
// table registered at net/core. Rows that can be stored as typed go straight to the stock proc_*
// handlers with their bounds. Where text and stored value differ, a handler here copies the row to
// the stack, points the copy at a local buffer, lets the stock routine do the text work, and then
// checks and stores the result. Two mutexes serialise the handlers that change related values
// together. netdev_sysctl_init runs net_dev_init first, then redirects the existing somaxconn row,
// and registers the table last.
extern ratelimit_state net_ratelimit_state;
int backlog_threaded_sysctl(const ctl_table *table, int write, char *buffer, size_t *lenp, loff_t_k *ppos);

// Settings of code that is not built yet (BPF, busy polling, tunnels,
// steering), with their start-up values.
int bpf_jit_enable;
int bpf_jit_harden;
int bpf_jit_kallsyms;
// A long because its row uses proc_doulongvec_minmax; the bounds long_one and long_max have the
// same width. The start value equals long_max, so it already sits at the ceiling a write may
// reach.
long bpf_jit_limit = 0x7fffffff;
int sysctl_tstamp_allow_data = 1;
int rps_sock_flow_entries;
int sysctl_net_busy_poll;
int sysctl_net_busy_read;
int netdev_warnings;
int sysctl_fb_tunnels_only_for_init_net;
int sysctl_devconf_inherit_init_net;
int sysctl_high_order_alloc_disable;

// The receive-hash key, drawn once.
#define NETDEV_RSS_KEY_LEN 52
u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
// Set once the bytes are drawn, so later reads of the setting show the same key instead of a new
// one.
static bool rss_key_ready;

// Covers the parsed input and the two products made from it, so two writers cannot leave
// dev_rx_weight and dev_tx_weight computed from different inputs.
static DEFINE_MUTEX(dev_weight_mutex);
// Shared by the bitmap and the table-length handlers: a new length is provisional until it has
// been checked, and a writer that is creating records must not pick it up before then.
static DEFINE_MUTEX(flow_limit_update_mutex);

// Serves the weight row and both bias rows. A write to one of them recomputes both products:
// weight 64 with biases 2 and 1 gives 128 for receive and 64 for transmit.
static int dev_weight_sysctl(const ctl_table *table, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    mutex_lock(&dev_weight_mutex);
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        // Atomic stores let code that does not hold the mutex read a whole value. Relaxed order
        // promises nothing about which of the two products becomes visible first.
        __atomic_store_n(&dev_rx_weight, weight_p * dev_weight_rx_bias, __ATOMIC_RELAXED);
        __atomic_store_n(&dev_tx_weight, weight_p * dev_weight_tx_bias, __ATOMIC_RELAXED);
    }
    mutex_unlock(&dev_weight_mutex);
    return ret;
}

static int rss_key_sysctl(const ctl_table *table, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    (void)table;
    if (write)
        return -EINVAL;
    if (!rss_key_ready) {
        get_random_bytes(netdev_rss_key, sizeof netdev_rss_key);
        rss_key_ready = true;
    }
    // The first byte takes two characters and the other 51 take three with their colon: 155, plus
    // the terminator. The limit of 4 in each snprintf is a colon, two digits and a terminator,
    // which the next round overwrites.
    char text[NETDEV_RSS_KEY_LEN * 3 + 1];
    char *p = text;
    for (unsigned int i = 0; i < NETDEV_RSS_KEY_LEN; i++)
        p += KAVRO_PRINTFN(snprintf)(p, 4, i ? ":%02x" : "%02x", netdev_rss_key[i]);
    // The row itself has a length of 0 and is shared, so the text and its size go into a private
    // copy.
    ctl_table copy = *table;
    copy.data = text;
    copy.maxlen = sizeof text;
    return proc_dostring(&copy, 0, buffer, lenp, ppos);
}

// message_cost: kept in ticks, shown in seconds.
static int message_cost_sysctl(const ctl_table *table, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // Whole seconds only: an interval that is not a multiple of HZ is shown rounded down.
    int secs = net_ratelimit_state.interval / HZ;
    ctl_table copy = *table;
    copy.data = &secs;
    copy.maxlen = sizeof secs;
    int ret = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
    if (!ret && write) {
        // The row carries no bounds, so the range is checked here. The upper limit keeps secs * HZ
        // within an int; with HZ at 1000 it would be 2147483. A refused value was only in the
        // local, so the interval keeps its old setting.
        if (secs < 0 || secs > 0x7fffffff / HZ)
            return -EINVAL;
        net_ratelimit_state.interval = secs * HZ;
    }
    return ret;
}

// flow_limit_cpu_bitmap: a hexadecimal mask of the CPUs that keep a
// flow-limit record; writing creates and frees the records.
static int flow_limit_cpu_sysctl(const ctl_table *table, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    (void)table;
    if (!write) {
        // Bit n stands for CPU n: records on CPUs 0 and 2 give the text 5.
        unsigned long mask = 0;
        // A writer may be removing a record at this moment, so the pointers are looked at inside a
        // read section. Only their presence is used, and the mask may be out of date once it is
        // printed.
        rcu_read_lock();
        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
            if (rcu_dereference(softnet_data_of(cpu)->flow_limit))
                mask |= 1UL << cpu;
        }
        rcu_read_unlock();
        char text[16];
        KAVRO_PRINTFN(snprintf)(text, sizeof text, "%lx", mask);
        ctl_table copy = *table;
        copy.data = text;
        copy.maxlen = sizeof text;
        return proc_dostring(&copy, 0, buffer, lenp, ppos);
    }
    char text[32] = {};
    ctl_table copy = *table;
    copy.data = text;
    copy.maxlen = sizeof text;
    int ret = proc_dostring(&copy, 1, buffer, lenp, ppos);
    if (ret)
        return ret;
    char *end;
    unsigned long mask = simple_strtoul(text, &end, 16);
    while (*end == '\n' || *end == ' ')
        end++;
    // Other text after the number refuses the write, as in 3x. This happens before the mutex is
    // taken, so no record has been touched.
    if (*end || end == text)
        return -EINVAL;
    mutex_lock(&flow_limit_update_mutex);
    // Read once under the mutex, so records created by one write have the same size.
    unsigned int len = (unsigned int)netdev_flow_limit_table_len;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        softnet_data *sd = softnet_data_of(cpu);
        sd_flow_limit *cur = sd->flow_limit;
        if (mask & (1UL << cpu)) {
            // An existing record stays as it is, with its size and history. A new table length
            // reaches this CPU only after its bit has been cleared and set again.
            if (cur)
                continue;
            // One zeroed block holds the record and len bytes of buckets behind it, so a single
            // kfree releases both.
            sd_flow_limit *fl = (sd_flow_limit *)kzalloc(sizeof(sd_flow_limit) + len, GFP_KERNEL);
            if (!fl) {
                // The loop stops here, but lower-numbered CPUs keep the change this write already
                // made to them.
                ret = -ENOMEM;
                break;
            }
            // Filled in before the pointer is published, so a reader that finds the record also
            // finds its bucket count.
            fl->num_buckets = len;
            rcu_assign_pointer(sd->flow_limit, fl);
        } else if (cur) {
            // Unpublish, wait, free: readers that fetched the old pointer may still be using it
            // until the grace period ends.
            rcu_assign_pointer(sd->flow_limit, (sd_flow_limit *)nullptr);
            synchronize_rcu();
            kfree(cur);
        }
    }
    mutex_unlock(&flow_limit_update_mutex);
    return ret;
}

// flow_limit_table_len: the buckets of records created later (a power of two).
static int flow_limit_len_sysctl(const ctl_table *table, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    mutex_lock(&flow_limit_update_mutex);
    // proc_dointvec stores straight into the variable, so the old value is kept for putting back
    // if the new one is refused.
    int old = netdev_flow_limit_table_len;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        int v = netdev_flow_limit_table_len;
        // v & (v - 1) clears the lowest set bit, leaving 0 only for a power of two: 4096 & 4095 is
        // 0, while 1000 & 999 is 992 and is refused. The largest length is 65536.
        if (v <= 0 || (v & (v - 1)) || v > (1 << 16)) {
            netdev_flow_limit_table_len = old;
            ret = -EINVAL;
        }
    }
    mutex_unlock(&flow_limit_update_mutex);
    return ret;
}

// default_qdisc: the discipline that devices activated from now on get.
// A write names a registered discipline (up to 15 bytes); an unknown name
// leaves the setting as it was.
static int default_qdisc_sysctl(const ctl_table *table, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    char name[16];
    ctl_table copy = *table;
    copy.data = name;
    copy.maxlen = sizeof name;
    if (!write) {
        qdisc_get_default(name, sizeof name);
        return proc_dostring(&copy, 0, buffer, lenp, ppos);
    }
    memset(name, 0, sizeof name);
    // A name that does not fit is no discipline's: refuse it rather than
    // take its first 15 bytes.
    size_t len = 0;
    // Stops at a newline, a terminator or the end of the input, so a newline does not count
    // towards the name: fq_codel with a newline has length 8.
    while (len < *lenp && buffer[len] && buffer[len] != '\n')
        len++;
    if (len >= sizeof name)
        return -EINVAL;
    // A private position makes the name parse from its start, and *ppos advances only once the
    // discipline has been accepted.
    loff_t_k pos = 0;
    int ret = proc_dostring(&copy, 1, buffer, lenp, &pos);
    if (ret)
        return ret;
    ret = qdisc_set_default(name);
    if (!ret)
        *ppos += pos;
    return ret;
}

static int three = 3;
// The bounds are typed for the handler that reads them: unsigned for proc_douintvec_minmax, long
// for proc_doulongvec_minmax. ROW casts them to void *, so the compiler will not notice a
// mismatch.
static unsigned int one_u = 1;
static unsigned int timeout_max = 3600;
static long long_one = 1;
static long long_max = 0x7fffffff;

// Takes the size from the variable itself, so it follows a change of type. lo and hi are pointers
// to bounds, and a null one leaves that side unbounded.
#define ROW(name, var, mode, handler, lo, hi)                                                                      \
    {name, &(var), sizeof(var), mode, nullptr, handler, nullptr, (void *)(lo), (void *)(hi)}
// The null name ends the table; register_sysctl is given no row count.
#define END_ROW {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr}

// Rows with a null data pointer rely on their own handler to supply a buffer, so they cannot be
// switched to a stock handler as they stand.
static ctl_table netdev_core_table[] = {
    ROW("dev_weight", weight_p, 0644, dev_weight_sysctl, SYSCTL_ONE, nullptr),
    ROW("dev_weight_rx_bias", dev_weight_rx_bias, 0644, dev_weight_sysctl, SYSCTL_ONE, nullptr),
    ROW("dev_weight_tx_bias", dev_weight_tx_bias, 0644, dev_weight_sysctl, SYSCTL_ONE, nullptr),
    ROW("netdev_max_backlog", netdev_max_backlog, 0644, proc_dointvec, nullptr, nullptr),
    {"netdev_rss_key", netdev_rss_key, 0, 0444, nullptr, rss_key_sysctl, nullptr, nullptr, nullptr},
    ROW("bpf_jit_enable", bpf_jit_enable, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO),
    ROW("bpf_jit_harden", bpf_jit_harden, 0600, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO),
    ROW("bpf_jit_kallsyms", bpf_jit_kallsyms, 0600, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    ROW("bpf_jit_limit", bpf_jit_limit, 0600, proc_doulongvec_minmax, &long_one, &long_max),
    ROW("netdev_tstamp_prequeue", netdev_tstamp_prequeue, 0644, proc_dointvec, nullptr, nullptr),
    {"message_cost", &net_ratelimit_state.interval, sizeof(int), 0644, nullptr, message_cost_sysctl, nullptr,
     nullptr, nullptr},
    {"message_burst", &net_ratelimit_state.burst, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    ROW("tstamp_allow_data", sysctl_tstamp_allow_data, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    ROW("rps_sock_flow_entries", rps_sock_flow_entries, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    ROW("backlog_threaded", sysctl_backlog_threaded, 0644, backlog_threaded_sysctl, SYSCTL_ZERO, SYSCTL_ONE),
    {"flow_limit_cpu_bitmap", nullptr, 0, 0644, nullptr, flow_limit_cpu_sysctl, nullptr, nullptr, nullptr},
    ROW("flow_limit_table_len", netdev_flow_limit_table_len, 0644, flow_limit_len_sysctl, nullptr, nullptr),
    ROW("busy_poll", sysctl_net_busy_poll, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    ROW("busy_read", sysctl_net_busy_read, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    {"default_qdisc", nullptr, 16, 0644, nullptr, default_qdisc_sysctl, nullptr, nullptr, nullptr},
    ROW("netdev_budget", netdev_budget, 0644, proc_dointvec, nullptr, nullptr),
    ROW("warnings", netdev_warnings, 0644, proc_dointvec, nullptr, nullptr),
    ROW("netdev_budget_usecs", netdev_budget_usecs, 0644, proc_douintvec_minmax, SYSCTL_ZERO, nullptr),
    ROW("fb_tunnels_only_for_init_net", sysctl_fb_tunnels_only_for_init_net, 0644, proc_dointvec_minmax,
        SYSCTL_ZERO, SYSCTL_TWO),
    ROW("devconf_inherit_init_net", sysctl_devconf_inherit_init_net, 0644, proc_dointvec_minmax, SYSCTL_ZERO,
        &three),
    ROW("high_order_alloc_disable", sysctl_high_order_alloc_disable, 0644, proc_dointvec_minmax, SYSCTL_ZERO,
        SYSCTL_ONE),
    ROW("gro_normal_batch", gro_normal_batch, 0644, proc_dointvec_minmax, SYSCTL_ONE, nullptr),
    ROW("netdev_unregister_timeout_secs", netdev_unregister_timeout_secs, 0644, proc_douintvec_minmax, &one_u,
        &timeout_max),
    END_ROW,
};

// somaxconn is the name space's own: a reader or writer acts on the value
// of the name space it is in (the initial one's is the kernel-wide
// sysctl_somaxconn as well, which the listen path of that name space reads).

static int somaxconn_sysctl(const ctl_table *table, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    net *n = sysctl_net(table);
    int ret = net_sysctl_handle(table, &n->core.sysctl_somaxconn, proc_dointvec_minmax, write, buffer, lenp, ppos);
    // Copied only after a successful write in the initial name space; a write in another one must
    // not alter the kernel-wide value.
    if (!ret && write && n == &init_net)
        __atomic_store_n(&sysctl_somaxconn, n->core.sysctl_somaxconn, __ATOMIC_RELAXED);
    return ret;
}

int netdev_sysctl_init(void)
{
    // May be a repeated call: the device tests run net_dev_init themselves before they call this
    // function.
    net_dev_init();
    // The row is the socket table's (registered with the kernel's base
    // tables, in writable storage); only its handler changes.
    ctl_table *row = (ctl_table *)sysctl_lookup("net/core/somaxconn");
    // Without that row only the redirection is skipped; the table below is still registered.
    if (row)
        row->proc_handler = somaxconn_sysctl;
    return register_sysctl("net/core", netdev_core_table) ? 0 : -ENOMEM;
}
fs_initcall(netdev_sysctl_init);
