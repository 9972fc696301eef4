// IP options: compiling a received header's options (or a socket's
// block), echoing them in replies, writing them into built headers,
// blanking the ones fragments do not copy, stepping received source routes
// and updating forwarded ones.
//
// Offsets in the options record count from the start of the IP header;
// an option's pointer byte (its third) counts from the option's start,
// 1-based, as on the wire.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/timekeeping.h>
#include <string.h>

namespace {

// Milliseconds since midnight UT, network order (RFC 791 timestamps).
u32 current_timestamp()
{
    // The modulus is 86,400,000, the milliseconds in a day, so the result fits a u32 and starts
    // again from 0 at midnight.
    u64 ns = ktime_get_real_fast_ns();
    u64 ms = (ns / 1000000u) % (24u * 60 * 60 * 1000);
    return cpu_to_be32((u32)ms);
}

// The address this host records for a received packet.
u32 spec_dst_of(const sk_buff *skb)
{
    if (!skb || !skb->dev)
        return 0;
    rtable *rt = skb_rtable(skb);
    // A packet routed to this host records the address the sender used. Otherwise an address of
    // the receiving device is selected with the sender as the target.
    if (rt && (rt->rt_flags & RTCF_LOCAL))
        return ip_hdr(skb)->daddr;
    return inet_select_addr(skb->dev, ip_hdr(skb)->saddr, RT_SCOPE_UNIVERSE);
}

} // namespace

// Walks the option bytes once, checking lengths and pointers and storing the offset of each option
// found. With an skb the record-route and timestamp slots are filled in place; with a null skb the
// pointers still advance but the slots wait for ip_options_build. The caller must set opt->optlen
// and zero the other fields first, as ip_rcv_core and ip_options_get do, because a nonzero srr, rr
// or ts is taken as a duplicate option.
int __ip_options_compile(net *n, ip_options *opt, sk_buff *skb, u32 *info)
{
    u8 *iph;
    u8 *optptr;
    if (skb) {
        iph = skb_network_header(skb);
        optptr = iph + sizeof(iphdr);
    } else {
        // A socket's block: offsets count as if a 20-byte header came first.
        optptr = ip_options_bytes(opt);
        // The biased base gives the first option of a block offset 20, the same as in a real
        // header, so an offset of 0 can mean that the option is absent.
        iph = optptr - sizeof(iphdr);
    }
    u8 *pp_ptr = nullptr;
    int l;
    for (l = opt->optlen; l > 0;) {
        if (*optptr == IPOPT_END) {
            // Whatever follows the end of the list is blanked.
            for (optptr++, l--; l > 0; optptr++, l--) {
                // Bytes that are already zeroed out as end-of-list are left alone, so is_changed
                // is raised only for a real edit; ip_forward_options recomputes the header
                // checksum on that flag.
                if (*optptr != IPOPT_END) {
                    *optptr = IPOPT_END;
                    opt->is_changed = 1;
                }
            }
            break;
        }
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        // Options other than end and no-op carry a length byte, so one must remain before it is
        // read.
        if (l < 2) {
            pp_ptr = optptr;
            goto error;
        }
        int optlen = optptr[1];
        // A length of 0 or 1 could not cover the type and length bytes, and 0 would keep the walk
        // in place. A length above l would run past the option area.
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            goto error;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // Three bytes precede the first address, so the smallest 1-based pointer is 4.
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            // One source route per datagram.
            if (opt->srr) {
                pp_ptr = optptr;
                goto error;
            }
            if (!skb) {
                // Sent: the first hop leaves the list, which must hold
                // whole addresses.
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    pp_ptr = optptr + 1;
                    goto error;
                }
                // The first hop becomes faddr and the later hops move down one place. With length
                // 11 the second hop moves from byte 7 to byte 3, and the freed last slot at byte 7
                // is where ip_options_build puts the final destination.
                memcpy(&opt->faddr, &optptr[3], 4);
                if (optlen > 7)
                    memmove(&optptr[3], &optptr[7], (size_t)(optlen - 7));
            }
            opt->is_strictroute = (*optptr == IPOPT_SSRR);
            opt->srr = (u8)(optptr - iph);
            break;
        case IPOPT_RR:
            if (opt->rr) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            // A pointer beyond the length means the list is full, which is not an error. With
            // length 7, pointer 4 has room for one address, and the advance to 8 marks the option
            // full.
            if (optptr[2] <= optlen) {
                // Some room is left but less than a whole address: length 8 with pointer 8 would
                // need bytes up to 11.
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                if (skb) {
                    u32 spec = spec_dst_of(skb);
                    memcpy(&optptr[optptr[2] - 1], &spec, 4);
                    opt->is_changed = 1;
                }
                // The pointer now lies past the slot just claimed, so later code finds that slot
                // at pointer - 5: 4 for the address and 1 for the 1-based count. Pointer 8 leads
                // to byte 3.
                optptr[2] += 4;
                opt->rr_needaddr = 1;
            }
            opt->rr = (u8)(optptr - iph);
            break;
        case IPOPT_TIMESTAMP:
            if (opt->ts) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // A timestamp option has a fourth header byte for overflow count and flag, so its
            // slots start at pointer 5 rather than 4.
            if (optptr[2] < 5) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[2] <= optlen) {
                u8 *timeptr = nullptr;
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                switch (optptr[3] & 0xF) {
                case IPOPT_TS_TSONLY:
                    if (skb)
                        timeptr = &optptr[optptr[2] - 1];
                    opt->ts_needtime = 1;
                    optptr[2] += 4;
                    break;
                case IPOPT_TS_TSANDADDR:
                    // Address and time together take 8 bytes, so the 4-byte check above is not
                    // enough here.
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    if (skb) {
                        u32 spec = spec_dst_of(skb);
                        memcpy(&optptr[optptr[2] - 1], &spec, 4);
                        timeptr = &optptr[optptr[2] + 3];
                    }
                    // Both flags are set even when the slot was filled here: ip_forward_options
                    // and __ip_options_echo use them to tell which halves the pointer has moved
                    // over.
                    opt->ts_needaddr = opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                case IPOPT_TS_PRESPEC:
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    {
                        u32 addr;
                        // The sender wrote this address beforehand. If it is a unicast address
                        // that is not local, the break leaves timeptr null and the pointer
                        // unmoved, so the slot stays for the host it names.
                        memcpy(&addr, &optptr[optptr[2] - 1], 4);
                        // Only the named host stamps the slot.
                        if (inet_addr_type(n, addr) == RTN_UNICAST)
                            break;
                        if (skb)
                            timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                default:
                    pp_ptr = optptr + 3;
                    goto error;
                }
                // timeptr stays null for a socket's block, whose time is written when the header
                // is built.
                if (timeptr) {
                    u32 midtime = current_timestamp();
                    memcpy(timeptr, &midtime, 4);
                    opt->is_changed = 1;
                }
            } else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                // Full: count the hop in the overflow nibble.
                unsigned int overflow = optptr[3] >> 4;
                // The count has four bits, so one more hop would wrap it to 0; the packet is
                // rejected instead.
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    goto error;
                }
                if (skb) {
                    // The flag in the low nibble is kept while the high one goes up by one: 0x21
                    // becomes 0x31.
                    optptr[3] = (u8)((optptr[3] & 0xF) | ((overflow + 1) << 4));
                    opt->is_changed = 1;
                }
            }
            opt->ts = (u8)(optptr - iph);
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // Only an alert value of zero is recorded; other values are skipped without an error.
            if (optptr[2] == 0 && optptr[3] == 0)
                opt->router_alert = (u8)(optptr - iph);
            break;
        case IPOPT_CIPSO:
            opt->cipso = (u8)(optptr - iph);
            break;
        // These options are stepped over by their length and stay in the header unchanged.
        case IPOPT_SEC:
        default:
            break;
        }
        l -= optlen;
        optptr += optlen;
    }
    return 0;

// pp_ptr was set before each jump here. The offset counts from the IP header: a bad pointer byte
// in the first option gives 20 + 2 = 22.
error:
    if (info)
        *info = (u32)(pp_ptr - iph);
    return -EINVAL;
}

int ip_options_compile(net *n, ip_options *opt, sk_buff *skb)
{
    u32 info = 0;
    int ret = __ip_options_compile(n, opt, skb, &info);
    // The offset goes into the top byte of the ICMP word, so 22 is passed as 0x16000000. A
    // socket's block has no sender to notify. The skb is not freed here; on the receive path
    // ip_rcv_finish does that.
    if (ret && skb)
        icmp_send(skb, ICMP_PARAMETERPROB, 0, info << 24);
    return ret;
}

// Builds reply options in dopt from the received header. The offsets in sopt index into the skb's
// network header, so they must come from compiling that same header. Options are written in a
// fixed order (record route, timestamp, source route, CIPSO), whatever order they arrived in, and
// dopt needs room for their bytes behind it.
int __ip_options_echo(net *n, ip_options *dopt, sk_buff *skb, const ip_options *sopt)
{
    memset(dopt, 0, sizeof *dopt);
    if (!sopt->optlen)
        return 0;
    const u8 *sptr = skb_network_header(skb);
    u8 *dptr = ip_options_bytes(dopt);
    unsigned int optlen, soffset;

    if (sopt->rr) {
        optlen = sptr[sopt->rr + 1];
        soffset = sptr[sopt->rr + 2];
        dopt->rr = (u8)(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->rr, optlen);
        // Claims the next slot for the reply's own address. With length 11 and pointer 8 the new
        // pointer is 12, and ip_options_build writes at byte 12 - 5 = 7. A full list is copied as
        // it is, with rr_needaddr left at 0.
        if (sopt->rr_needaddr && soffset <= optlen) {
            if (soffset + 3 > optlen)
                return -EINVAL;
            dptr[2] = (u8)(soffset + 4);
            dopt->rr_needaddr = 1;
        }
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    if (sopt->ts) {
        optlen = sptr[sopt->ts + 1];
        soffset = sptr[sopt->ts + 2];
        dopt->ts = (u8)(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->ts, optlen);
        if (soffset <= optlen) {
            // soffset moves 4 for the address and 4 for the time. With length 20 and pointer 13 it
            // ends at 21, so ip_options_build puts the address at byte 12 and the time at byte 16.
            if (sopt->ts_needaddr) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                dopt->ts_needaddr = 1;
                soffset += 4;
            }
            if (sopt->ts_needtime) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                    dopt->ts_needtime = 1;
                    soffset += 4;
                } else {
                    dopt->ts_needtime = 0;
                    // A prespecified slot is claimed only if it fits whole and does not name
                    // another host; otherwise the pointer is kept and no time is requested.
                    if (soffset + 7 <= optlen) {
                        u32 addr;
                        memcpy(&addr, dptr + soffset - 1, 4);
                        if (inet_addr_type(n, addr) != RTN_UNICAST) {
                            dopt->ts_needtime = 1;
                            soffset += 8;
                        }
                    }
                }
            }
            dptr[2] = (u8)soffset;
        }
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    if (sopt->srr) {
        // The route back: the recorded hops in reverse order, the first of
        // them as the first hop, without the sender's own address.
        const u8 *start = sptr + sopt->srr;
        u32 faddr = 0;
        optlen = start[1];
        soffset = start[2];
        unsigned int doffset = 0;
        // A used-up route is normalised to one past its end, so that stepping back 4 lands on the
        // last recorded hop.
        if (soffset > optlen)
            soffset = optlen + 1;
        soffset -= 4;
        if (soffset > 3) {
            memcpy(&faddr, &start[soffset - 1], 4);
            // Copies the remaining hops backwards. For hops A, B, C with length 15 and pointer 16,
            // faddr is C, the list gets B then A, and doffset ends at 12.
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
            // soffset + 3 now indexes the earliest hop. If that is the sender, dropping it
            // shortens the example to doffset 8 and length 11: B, then a last slot that
            // ip_options_build fills with the destination.
            if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
                doffset -= 4;
        }
        // With no hop left the reply carries no source route, and dopt->srr stays 0.
        if (doffset > 3) {
            dopt->faddr = faddr;
            dptr[0] = start[0];
            dptr[1] = (u8)(doffset + 3);
            dptr[2] = 4;
            dptr += doffset + 3;
            dopt->srr = (u8)(dopt->optlen + sizeof(iphdr));
            dopt->optlen = (u8)(dopt->optlen + doffset + 3);
            dopt->is_strictroute = sopt->is_strictroute;
        }
    }
    if (sopt->cipso) {
        optlen = sptr[sopt->cipso + 1];
        dopt->cipso = (u8)(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->cipso, optlen);
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    // The header length is counted in 32-bit words, so 11 bytes of options are padded to 12.
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}

// Writes the options behind the 20-byte header, which must already have room for src->optlen
// bytes, and copies the record into the skb's control block. The first packet gets its pending
// slots filled; for a later fragment, record route and timestamp are blanked.
void ip_options_build(sk_buff *skb, ip_options *src, u32 daddr, rtable *rt, int is_frag)
{
    u8 *iph = skb_network_header(skb);
    ip_options *opt = &IPCB(skb)->opt;
    memcpy(iph + sizeof(iphdr), ip_options_bytes(src), src->optlen);
    *opt = *src;
    // The final destination goes into the last address slot, since the packet itself is first sent
    // to faddr.
    if (opt->srr)
        memcpy(iph + opt->srr + iph[opt->srr + 1] - 4, &daddr, 4);
    if (!is_frag) {
        if (opt->rr_needaddr)
            ip_rt_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, skb, rt);
        // The slot is 8 bytes with the address first, hence pointer - 9, while the time sits at
        // pointer - 5. Pointer 13 gives bytes 4 and 8.
        if (opt->ts_needaddr)
            ip_rt_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, skb, rt);
        if (opt->ts_needtime) {
            u32 midtime = current_timestamp();
            memcpy(iph + opt->ts + iph[opt->ts + 2] - 5, &midtime, 4);
        }
        return;
    }
    if (opt->rr) {
        // No-ops keep the header length and the other options' offsets valid. Clearing rr keeps
        // later code from treating the blanked bytes as an option.
        memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + 1]);
        opt->rr = 0;
        opt->rr_needaddr = 0;
    }
    if (opt->ts) {
        memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + 1]);
        opt->ts = 0;
        opt->ts_needaddr = opt->ts_needtime = 0;
    }
}

void ip_options_fragment(sk_buff *skb)
{
    u8 *optptr = skb_network_header(skb) + sizeof(iphdr);
    ip_options *opt = &IPCB(skb)->opt;
    int l = opt->optlen;
    // If the control block holds no option length, it is taken from the header: an ihl of 7 gives
    // 28 - 20 = 8 bytes.
    if (!l && ip_hdr(skb)->ihl > 5)
        l = (int)(ip_hdr(skb)->ihl * 4 - sizeof(iphdr));
    while (l > 0) {
        if (*optptr == IPOPT_END)
            return;
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        if (l < 2)
            return;
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l)
            return;
        // The copied flag is part of the type byte. Blanking in place, rather than removing,
        // leaves the header size the same for the following fragments.
        if (!IPOPT_COPIED(*optptr))
            memset(optptr, IPOPT_NOOP, (size_t)optlen);
        l -= optlen;
        optptr += optlen;
    }
    opt->ts = 0;
    opt->rr = 0;
    opt->rr_needaddr = 0;
    opt->ts_needaddr = 0;
    opt->ts_needtime = 0;
}

// Advances a received source route when this host is the current destination. It needs compiled
// options and an input route on the skb. A return of 0 means carry on, possibly with a new route
// attached; -EINVAL makes the receive path drop the packet.
int ip_options_rcv_srr(sk_buff *skb, net_device *dev)
{
    ip_options *opt = &IPCB(skb)->opt;
    rtable *rt = skb_rtable(skb);
    if (!opt->srr || !rt || !rt_is_input_route(rt))
        return 0;
    if (skb->pkt_type != PACKET_HOST)
        return -EINVAL;
    // A unicast route means the current destination is another host. A loose route may pass
    // through here, but a strict one may not; the error points at byte 16, the header's
    // destination address.
    if (rt->rt_type == RTN_UNICAST) {
        if (!opt->is_strictroute)
            return 0;
        icmp_send(skb, ICMP_PARAMETERPROB, 0, 16u << 24);
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL)
        return -EINVAL;
    iphdr *iph = ip_hdr(skb);
    u8 *optptr = skb_network_header(skb) + opt->srr;
    unsigned int srrptr, srrspace = optptr[1];
    u32 nexthop = 0;
    for (srrptr = optptr[2]; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            icmp_send(skb, ICMP_PARAMETERPROB, 0, (u32)(opt->srr + 2) << 24);
            return -EINVAL;
        }
        memcpy(&nexthop, &optptr[srrptr - 1], 4);
        // The old route is set aside and the field cleared so that the lookup attaches a fresh one
        // while the old can still be put back.
        unsigned long orefdst = skb->_skb_refdst;
        skb->_skb_refdst = 0;
        int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, dev);
        rtable *rt2 = skb_rtable(skb);
        if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            // The route found for a refused hop is dropped before the original goes back, so the
            // skb leaves with the reference it came with.
            skb_dst_drop(skb);
            skb->_skb_refdst = orefdst;
            return -EINVAL;
        }
        // An entry marked noref holds no reference, so only a counted one is released.
        if (orefdst && !(orefdst & SKB_DST_NOREF))
            dst_release((dst_entry *)(orefdst & SKB_DST_PTRMASK));
        if (rt2->rt_type != RTN_LOCAL)
            break;
        // The next hop is this host too: go on along the list.
        iph->daddr = nexthop;
        opt->is_changed = 1;
    }
    // True when the loop stopped at a remote hop. With length 11 and pointer 4, two local hops
    // take srrptr to 12, past the end, so the packet is delivered here instead.
    if (srrptr <= srrspace) {
        opt->srr_is_hit = 1;
        opt->nexthop = nexthop;
        opt->is_changed = 1;
    }
    return 0;
}

// Rewrites the options of a packet being forwarded, once its output route is known. The addresses
// that compiling put in the slots are replaced by the source address for that route.
void ip_forward_options(sk_buff *skb)
{
    ip_options *opt = &IPCB(skb)->opt;
    rtable *rt = skb_rtable(skb);
    u8 *raw = skb_network_header(skb);
    if (opt->rr_needaddr) {
        u8 *optptr = raw + opt->rr;
        ip_rt_get_source(&optptr[optptr[2] - 5], skb, rt);
        opt->is_changed = 1;
    }
    if (opt->srr_is_hit) {
        u8 *optptr = raw + opt->srr;
        unsigned int srrptr, srrspace = optptr[1];
        // Local hops may have been skipped without moving the option's pointer, so the chosen hop
        // is searched for from there.
        for (srrptr = optptr[2]; srrptr <= srrspace; srrptr += 4) {
            if (srrptr + 3 > srrspace)
                break;
            if (memcmp(&opt->nexthop, &optptr[srrptr - 1], 4) == 0)
                break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->is_changed = 1;
            ip_hdr(skb)->daddr = opt->nexthop;
            // The hop's slot is overwritten with this host's address, which leaves a record of the
            // path taken, and the pointer moves past it. The hop itself must go into daddr before
            // its slot is reused.
            ip_rt_get_source(&optptr[srrptr - 1], skb, rt);
            optptr[2] = (u8)(srrptr + 4);
        } else if (net_ratelimit()) {
            printk(KERN_CRIT "IPv4: %s(): Argh! Destination lost!\n", __func__);
        }
        if (opt->ts_needaddr) {
            optptr = raw + opt->ts;
            ip_rt_get_source(&optptr[optptr[2] - 9], skb, rt);
            opt->is_changed = 1;
        }
    }
    // One recomputation covers the edits made here and while receiving; clearing the flag prevents
    // a repeat.
    if (opt->is_changed) {
        opt->is_changed = 0;
        ip_send_check(ip_hdr(skb));
    }
}

// Makes a socket's option block from caller data. On success the caller owns the block in *optp;
// on failure *optp is not touched. A length of 0 gives a valid empty block.
int ip_options_get(net *n, ip_options_rcu **optp, const u8 *data, int optlen)
{
    if (optlen < 0 || optlen > MAX_IPOPTLEN)
        return -EINVAL;
    // Zeroed memory matters because compiling reads the offsets to detect duplicates. GFP_KERNEL
    // may sleep, so this must not be called from atomic context.
    ip_options_rcu *opt = (ip_options_rcu *)kzalloc(sizeof *opt, GFP_KERNEL);
    if (!opt)
        return -ENOMEM;
    if (optlen)
        memcpy(opt->data, data, (size_t)optlen);
    // Padded to whole words with end-of-list bytes.
    while (optlen & 3)
        opt->data[optlen++] = IPOPT_END;
    // Set after the padding and before compiling, which takes its byte count from this field: 5
    // bytes of data are stored as 8.
    opt->opt.optlen = (u8)optlen;
    if (optlen && __ip_options_compile(n, &opt->opt, nullptr, nullptr)) {
        kfree(opt);
        return -EINVAL;
    }
    *optp = opt;
    return 0;
}
