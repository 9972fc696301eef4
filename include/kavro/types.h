// Basic kernel types.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef unsigned int gfp_t;
// Physical addresses are 64-bit: LPAE reaches memory above 4 GiB.
typedef u64 phys_addr_t;
typedef u64 dma_addr_t;
typedef long ssize_t_k;
typedef int pid_t_k;
typedef long long loff_t_k;

// The record an object embeds to be freed after a read-side grace period.
struct rcu_head {
    rcu_head *next;
    void (*func)(rcu_head *head);
};
