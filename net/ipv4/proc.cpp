// The IPv4 statistics files: /proc/net/snmp (Ip, Icmp, IcmpMsg, Tcp, Udp,
// UdpLite), /proc/net/netstat (TcpExt, IpExt) and the inet lines of
// /proc/net/sockstat. Each table is a line of names and a line of values.
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net/snmp.h>
#include <kavro/net/tcp.h>
#include <kavro/net_namespace.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <string.h>

#include "ipv4_internal.h"

namespace {

const char *const ip_names[IPSTATS_MIB_SNMP_MAX] = {
    "InReceives", "InHdrErrors", "InAddrErrors", "ForwDatagrams", "InUnknownProtos", "InDiscards",
    "InDelivers", "OutRequests", "OutDiscards", "OutNoRoutes", "ReasmTimeout", "ReasmReqds",
    "ReasmOKs", "ReasmFails", "FragOKs", "FragFails", "FragCreates",
};

// The ICMP types printed by name, in print order.
struct icmp_name {
    const char *name;
    int type;
};
const icmp_name icmp_names[] = {
    {"DestUnreachs", ICMP_DEST_UNREACH}, {"TimeExcds", ICMP_TIME_EXCEEDED}, {"ParmProbs", ICMP_PARAMETERPROB},
    {"SrcQuenchs", ICMP_SOURCE_QUENCH},  {"Redirects", ICMP_REDIRECT},       {"Echos", ICMP_ECHO},
    {"EchoReps", ICMP_ECHOREPLY},        {"Timestamps", ICMP_TIMESTAMP},     {"TimestampReps", ICMP_TIMESTAMPREPLY},
    {"AddrMasks", ICMP_ADDRESS},         {"AddrMaskReps", ICMP_ADDRESSREPLY},
};

const char *const tcp_names[__TCP_MIB_MAX] = {
    "RtoAlgorithm", "RtoMin", "RtoMax", "MaxConn", "ActiveOpens", "PassiveOpens", "AttemptFails", "EstabResets",
    "CurrEstab", "InSegs", "OutSegs", "RetransSegs", "InErrs", "OutRsts", "InCsumErrors",
};

const char *const udp_names[__UDP_MIB_MAX] = {
    "InDatagrams", "NoPorts", "InErrors", "OutDatagrams", "RcvbufErrors", "SndbufErrors", "InCsumErrors",
    "IgnoredMulti", "MemErrors",
};

const char *const ext_names[__TCPEXT_MIB_MAX] = {
    "SyncookiesSent", "SyncookiesRecv", "SyncookiesFailed", "EmbryonicRsts", "PruneCalled", "RcvPruned",
    "OfoPruned", "OutOfWindowIcmps", "LockDroppedIcmps", "ArpFilter", "TW", "TWRecycled", "TWKilled",
    "PAWSActive", "PAWSEstab", "DelayedACKs", "DelayedACKLocked", "DelayedACKLost", "ListenOverflows",
    "ListenDrops", "TCPHPHits", "TCPPureAcks", "TCPHPAcks", "TCPRenoRecovery", "TCPSackRecovery",
    "TCPSACKReneging", "TCPSACKReorder", "TCPRenoReorder", "TCPTSReorder", "TCPFullUndo", "TCPPartialUndo",
    "TCPDSACKUndo", "TCPLossUndo", "TCPLostRetransmit", "TCPRenoFailures", "TCPSackFailures",
    "TCPLossFailures", "TCPFastRetrans", "TCPSlowStartRetrans", "TCPTimeouts", "TCPLossProbes",
    "TCPLossProbeRecovery", "TCPRenoRecoveryFail", "TCPSackRecoveryFail", "TCPRcvCollapsed",
    "TCPBacklogCoalesce", "TCPDSACKOldSent", "TCPDSACKOfoSent", "TCPDSACKRecv", "TCPDSACKOfoRecv",
    "TCPAbortOnData", "TCPAbortOnClose", "TCPAbortOnMemory", "TCPAbortOnTimeout", "TCPAbortOnLinger",
    "TCPAbortFailed", "TCPMemoryPressures", "TCPMemoryPressuresChrono", "TCPSACKDiscard", "TCPDSACKIgnoredOld",
    "TCPDSACKIgnoredNoUndo", "TCPSpuriousRTOs", "TCPMD5NotFound", "TCPMD5Unexpected", "TCPMD5Failure",
    "TCPSackShifted", "TCPSackMerged", "TCPSackShiftFallback", "TCPBacklogDrop", "PFMemallocDrop",
    "TCPMinTTLDrop", "TCPDeferAcceptDrop", "IPReversePathFilter", "TCPTimeWaitOverflow", "TCPReqQFullDoCookies",
    "TCPReqQFullDrop", "TCPRetransFail", "TCPRcvCoalesce", "TCPOFOQueue", "TCPOFODrop", "TCPOFOMerge",
    "TCPChallengeACK", "TCPSYNChallenge", "TCPFastOpenActive", "TCPFastOpenActiveFail", "TCPFastOpenPassive",
    "TCPFastOpenPassiveFail", "TCPFastOpenListenOverflow", "TCPFastOpenCookieReqd", "TCPFastOpenBlackhole",
    "TCPSpuriousRtxHostQueues", "BusyPollRxPackets", "TCPAutoCorking", "TCPFromZeroWindowAdv",
    "TCPToZeroWindowAdv", "TCPWantZeroWindowAdv", "TCPSynRetrans", "TCPOrigDataSent", "TCPHystartTrainDetect",
    "TCPHystartTrainCwnd", "TCPHystartDelayDetect", "TCPHystartDelayCwnd", "TCPACKSkippedSynRecv",
    "TCPACKSkippedPAWS", "TCPACKSkippedSeq", "TCPACKSkippedFinWait2", "TCPACKSkippedTimeWait",
    "TCPACKSkippedChallenge", "TCPWinProbe", "TCPKeepAlive", "TCPMTUPFail", "TCPMTUPSuccess", "TCPDelivered",
    "TCPDeliveredCE", "TCPAckCompressed", "TCPZeroWindowDrop", "TCPRcvQDrop", "TCPWqueueTooBig",
    "TCPFastOpenPassiveAltKey", "TcpTimeoutRehash", "TcpDuplicateDataRehash", "TCPDSACKRecvSegs",
    "TCPDSACKIgnoredDubious", "TCPMigrateReqSuccess", "TCPMigrateReqFailure",
};

const char *const ipext_names[IPSTATS_MIB_EXT_LAST - IPSTATS_MIB_EXT_FIRST + 1] = {
    "InNoRoutes", "InTruncatedPkts", "InMcastPkts", "OutMcastPkts", "InBcastPkts", "OutBcastPkts",
    "InOctets", "OutOctets", "InMcastOctets", "OutMcastOctets", "InBcastOctets", "OutBcastOctets",
    "InCsumErrors", "InNoECTPkts", "InECT1Pkts", "InECT0Pkts", "InCEPkts", "ReasmOverlaps",
};

const netns_mib *mib_of(seq_file *m)
{
    static netns_mib empty;
    netns_mib *mib = net_mib(seq_file_net(m));
    return mib ? mib : &empty;
}

unsigned long get(const unsigned long *t, int i) { return snmp_fold_field(t, i); }

// OutRequests counts every datagram handed to the output path.
unsigned long ip_value(const netns_mib *mib, int i)
{
    if (i == IPSTATS_MIB_OUTREQUESTS)
        return get(mib->ip, IPSTATS_MIB_OUTREQUESTS) + get(mib->ip, IPSTATS_MIB_OUTPKTS);
    return get(mib->ip, i);
}

void show_udp(seq_file *m, const char *label, const unsigned long *t)
{
    seq_printf(m, "\n%s:", label);
    for (int i = 0; i < __UDP_MIB_MAX; i++)
        seq_printf(m, " %s", udp_names[i]);
    seq_printf(m, "\n%s:", label);
    for (int i = 0; i < __UDP_MIB_MAX; i++)
        seq_printf(m, " %lu", get(t, i));
}

} // namespace

int ipv4_snmp_show(seq_file *m, void *v)
{
    (void)v;
    const netns_mib *mib = mib_of(m);
    seq_puts(m, "Ip: Forwarding DefaultTTL");
    for (int i = 0; i < IPSTATS_MIB_SNMP_MAX; i++)
        seq_printf(m, " %s", ip_names[i]);
    net *n = seq_file_net(m);
    seq_printf(m, "\nIp: %d %d", ipv4_forwarding(n) ? 1 : 2, ip_default_ttl(n));
    for (int i = 0; i < IPSTATS_MIB_SNMP_MAX; i++)
        seq_printf(m, " %lu", ip_value(mib, i));

    seq_puts(m, "\nIcmp: InMsgs InErrors InCsumErrors");
    for (const icmp_name &n : icmp_names)
        seq_printf(m, " In%s", n.name);
    seq_puts(m, " OutMsgs OutErrors");
    for (const icmp_name &n : icmp_names)
        seq_printf(m, " Out%s", n.name);
    seq_printf(m, "\nIcmp: %lu %lu %lu", get(mib->icmp, ICMP_MIB_INMSGS), get(mib->icmp, ICMP_MIB_INERRORS),
               get(mib->icmp, ICMP_MIB_CSUMERRORS));
    for (const icmp_name &n : icmp_names)
        seq_printf(m, " %lu", get(mib->icmpmsg, n.type));
    seq_printf(m, " %lu %lu", get(mib->icmp, ICMP_MIB_OUTMSGS), get(mib->icmp, ICMP_MIB_OUTERRORS));
    for (const icmp_name &n : icmp_names)
        seq_printf(m, " %lu", get(mib->icmpmsg, n.type + 256));

    // IcmpMsg: only the types seen, input ones first.
    int seen = 0;
    for (int i = 0; i < ICMPMSG_MIB_MAX; i++)
        if (get(mib->icmpmsg, i))
            seen++;
    if (seen) {
        seq_puts(m, "\nIcmpMsg:");
        for (int i = 0; i < ICMPMSG_MIB_MAX; i++)
            if (get(mib->icmpmsg, i))
                seq_printf(m, " %sType%u", i & 0x100 ? "Out" : "In", (unsigned int)(i & 0xff));
        seq_puts(m, "\nIcmpMsg:");
        for (int i = 0; i < ICMPMSG_MIB_MAX; i++)
            if (get(mib->icmpmsg, i))
                seq_printf(m, " %lu", get(mib->icmpmsg, i));
    }

    seq_puts(m, "\nTcp:");
    for (int i = 0; i < __TCP_MIB_MAX; i++)
        seq_printf(m, " %s", tcp_names[i]);
    seq_puts(m, "\nTcp:");
    unsigned long tcp[__TCP_MIB_MAX];
    tcp_snmp_values(n, tcp);
    for (int i = 0; i < __TCP_MIB_MAX; i++) {
        if (i == TCP_MIB_MAXCONN || i == TCP_MIB_CURRESTAB)
            seq_printf(m, " %ld", (long)tcp[i]);
        else
            seq_printf(m, " %lu", tcp[i]);
    }
    show_udp(m, "Udp", mib->udp);
    show_udp(m, "UdpLite", mib->udplite);
    seq_putc(m, '\n');
    return 0;
}

int ipv4_netstat_show(seq_file *m, void *v)
{
    (void)v;
    const netns_mib *mib = mib_of(m);
    seq_puts(m, "TcpExt:");
    for (int i = 0; i < __TCPEXT_MIB_MAX; i++)
        seq_printf(m, " %s", ext_names[i]);
    seq_puts(m, "\nTcpExt:");
    unsigned long ext[__TCPEXT_MIB_MAX];
    for (int i = 0; i < __TCPEXT_MIB_MAX; i++)
        ext[i] = get(mib->ext, i);
    tcp_netstat_values(seq_file_net(m), ext);
    for (int i = 0; i < __TCPEXT_MIB_MAX; i++)
        seq_printf(m, " %lu", ext[i]);
    seq_puts(m, "\nIpExt:");
    for (int i = IPSTATS_MIB_EXT_FIRST; i <= IPSTATS_MIB_EXT_LAST; i++)
        seq_printf(m, " %s", ipext_names[i - IPSTATS_MIB_EXT_FIRST]);
    seq_puts(m, "\nIpExt:");
    for (int i = IPSTATS_MIB_EXT_FIRST; i <= IPSTATS_MIB_EXT_LAST; i++)
        seq_printf(m, " %lu", get(mib->ip, i));
    seq_putc(m, '\n');
    return 0;
}

namespace {

struct proto_counts {
    int tcp, udp, udplite, raw;
    long tcp_mem, udp_mem;
};

void count_proto(proto *p, void *arg)
{
    proto_counts *c = (proto_counts *)arg;
    int inuse = __atomic_load_n(&p->inuse, __ATOMIC_RELAXED);
    long mem = p->memory_allocated ? __atomic_load_n(p->memory_allocated, __ATOMIC_RELAXED) : 0;
    if (!strcmp(p->name, "TCP")) {
        c->tcp += inuse;
        c->tcp_mem += mem;
    } else if (!strcmp(p->name, "UDP")) {
        c->udp += inuse;
        c->udp_mem += mem;
    } else if (!strcmp(p->name, "UDP-Lite")) {
        c->udplite += inuse;
    } else if (!strcmp(p->name, "RAW")) {
        c->raw += inuse;
    }
}

} // namespace

void ipv4_sockstat_show(seq_file *m)
{
    proto_counts c = {};
    proto_for_each(count_proto, &c);
    seq_printf(m, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", c.tcp, 0, 0, c.tcp, c.tcp_mem);
    seq_printf(m, "UDP: inuse %d mem %ld\n", c.udp, c.udp_mem);
    seq_printf(m, "UDPLITE: inuse %d\n", c.udplite);
    seq_printf(m, "RAW: inuse %d\n", c.raw);
    seq_printf(m, "FRAG: inuse %u memory %lu\n", ip_frag_nqueues(seq_file_net(m)),
               (unsigned long)ip_frag_mem(seq_file_net(m)));
}

int ipv4_proc_init(void)
{
    proc_create_single_data("net/snmp", 0444, nullptr, ipv4_snmp_show, nullptr);
    proc_create_single_data("net/netstat", 0444, nullptr, ipv4_netstat_show, nullptr);
    sock_set_sockstat_show(ipv4_sockstat_show);
    return 0;
}
