// The kernel's random numbers: an input pool that gathers what is
// unpredictable (the boot loader's seed, the timer counter and its jitter),
// and a ChaCha20 generator keyed from it that erases its key as
// it goes.
#pragma once

#include <kavro/fs.h>
#include <kavro/types.h>

#define GRND_NONBLOCK 0x0001
#define GRND_RANDOM 0x0002
#define GRND_INSECURE 0x0004

extern "C" {
void get_random_bytes(void *buf, size_t len);
u32 get_random_u32(void);
u64 get_random_u64(void);
// Whether the generator has had 256 bits of credited input.
bool crng_ready(void);
// Waits until it has (gathering timer jitter meanwhile): 0 or -ERESTARTSYS.
int wait_for_random_bytes(void);
// Input: mixed in, and credited with `bits` of entropy.
void add_device_randomness(const void *buf, size_t len);
void add_bootloader_randomness(const void *buf, size_t len);
int rand_initialize(void);
// The getrandom(2) checks: 0 or -EINVAL.
int getrandom_check_flags(unsigned int flags);
long sys_getrandom(long ubuf, long len, long flags, long, long, long);
extern const file_ops_table random_fops;
extern const file_ops_table urandom_fops;
}
