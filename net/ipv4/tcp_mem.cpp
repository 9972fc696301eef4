// Protocol memory of TCP (tcp_mem): the page counter every socket's queues
// are charged to, the per-socket reserve in front of it, and the pressure
// state with its two counters.
#include <kavro/jiffies.h>
#include <kavro/net/tcp.h>
#include <kavro/page.h>

#include "tcp_internal.h"

long tcp_memory_allocated;
unsigned long tcp_memory_pressure;

namespace {

long tcp_mem_limit(const struct sock *sk, int i) { return tcp_settings(sock_net(sk))->sysctl_tcp_mem[i]; }

long tcp_mem_pages(long bytes) { return (bytes + (long)PAGE_SIZE - 1) / (long)PAGE_SIZE; }

// The counter after a change of pages, and what it means for the pressure
// state: at or below tcp_mem[0] it ends, above tcp_mem[1] it begins.
long tcp_mem_raise(struct sock *sk, long pages)
{
    long allocated = __atomic_add_fetch(&tcp_memory_allocated, pages, __ATOMIC_RELAXED);
    if (allocated <= tcp_mem_limit(sk, 0))
        tcp_leave_memory_pressure(sk);
    else if (allocated > tcp_mem_limit(sk, 1))
        tcp_enter_memory_pressure(sk);
    return allocated;
}

// A write-queue buffer freed: its memory goes back to the reserve.
void tcp_wmem_free(sk_buff *skb)
{
    struct sock *sk = skb->sk;
    tcp_sk(sk)->sk_wmem_queued -= (int)skb->truesize;
    tcp_mem_uncharge(sk, (int)skb->truesize);
}

// A receive buffer freed.
void tcp_rfree(sk_buff *skb)
{
    struct sock *sk = skb->sk;
    sock_rfree(skb);
    tcp_mem_uncharge(sk, (int)skb->truesize);
}

// What the reserve may keep without giving pages back: a little while
// memory is plentiful, nothing under pressure.
constexpr int TCP_MEM_KEEP = 16 * (int)PAGE_SIZE;

} // namespace

void tcp_enter_memory_pressure(struct sock *sk)
{
    if (tcp_under_memory_pressure())
        return;
    unsigned long now = jiffies;
    if (!now)
        now--;
    unsigned long none = 0;
    if (__atomic_compare_exchange_n(&tcp_memory_pressure, &none, now, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        tcp_inc_stats(sock_net(sk), TCPEXT_TCPMEMORYPRESSURES);
}

void tcp_leave_memory_pressure(struct sock *sk)
{
    if (!tcp_under_memory_pressure())
        return;
    unsigned long began = __atomic_exchange_n(&tcp_memory_pressure, 0UL, __ATOMIC_ACQ_REL);
    if (began)
        tcp_add_stats(sock_net(sk), TCPEXT_TCPMEMORYPRESSURESCHRONO, jiffies_to_msecs(jiffies - began));
}

bool tcp_mem_schedule(struct sock *sk, int size)
{
    inet_sock *inet = inet_sk(sk);
    if (size <= inet->sk_forward_alloc)
        return true;
    long pages = tcp_mem_pages(size - inet->sk_forward_alloc);
    long allocated = tcp_mem_raise(sk, pages);
    if (allocated > tcp_mem_limit(sk, 2)) {
        __atomic_sub_fetch(&tcp_memory_allocated, pages, __ATOMIC_RELAXED);
        return false;
    }
    inet->sk_forward_alloc += (int)(pages * (long)PAGE_SIZE);
    return true;
}

void tcp_mem_charge(struct sock *sk, int size)
{
    inet_sock *inet = inet_sk(sk);
    if (size > inet->sk_forward_alloc) {
        long pages = tcp_mem_pages(size - inet->sk_forward_alloc);
        tcp_mem_raise(sk, pages);
        inet->sk_forward_alloc += (int)(pages * (long)PAGE_SIZE);
    }
    inet->sk_forward_alloc -= size;
}

void tcp_mem_uncharge(struct sock *sk, int size)
{
    inet_sock *inet = inet_sk(sk);
    inet->sk_forward_alloc += size;
    if (inet->sk_forward_alloc >= TCP_MEM_KEEP || tcp_under_memory_pressure())
        tcp_mem_reclaim(sk);
}

void tcp_mem_reclaim(struct sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    long pages = inet->sk_forward_alloc / (long)PAGE_SIZE;
    if (pages <= 0)
        return;
    inet->sk_forward_alloc -= (int)(pages * (long)PAGE_SIZE);
    long allocated = __atomic_sub_fetch(&tcp_memory_allocated, pages, __ATOMIC_RELAXED);
    if (allocated <= tcp_mem_limit(sk, 0))
        tcp_leave_memory_pressure(sk);
}

bool tcp_wmem_charge_skb(struct sock *sk, sk_buff *skb, bool force)
{
    int size = (int)skb->truesize;
    if (force)
        tcp_mem_charge(sk, size);
    else if (tcp_mem_schedule(sk, size))
        tcp_mem_charge(sk, size);
    else
        return false;
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = tcp_wmem_free;
    tcp_sk(sk)->sk_wmem_queued += size;
    return true;
}

void tcp_skb_set_owner_r(sk_buff *skb, struct sock *sk)
{
    skb_set_owner_r(skb, sk);
    tcp_mem_charge(sk, (int)skb->truesize);
    skb->destructor = tcp_rfree;
}

bool tcp_out_of_memory(const struct sock *sk)
{
    return tcp_sk(sk)->sk_wmem_queued > SOCK_MIN_SNDBUF && tcp_memory_allocated_get() > tcp_mem_limit(sk, 2);
}
