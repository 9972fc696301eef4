// The random device. Input is hashed into a BLAKE2s pool; the generator
// is ChaCha20 keyed from that pool. Every request first replaces the key
// with the first half of a fresh block, so output already handed out
// cannot be recomputed from a later state. The generator counts as ready
// once 256 bits of input have been credited: the boot loader's seed, or
// timer jitter gathered while someone waits (a bit a tick).
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/lib_crypto.h>
#include <kavro/poll.h>
#include <kavro/random.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <kavro/wait.h>

namespace {

constexpr unsigned int POOL_READY_BITS = 256;
constexpr int CHACHA_ROUNDS = 20;
// A reseed from the pool at most this often once ready.
constexpr unsigned long RESEED_INTERVAL = 60 * HZ;

DEFINE_SPINLOCK(pool_lock);
blake2s_state input_pool;
bool pool_started;
unsigned int pool_bits; // credited, capped at POOL_READY_BITS

DEFINE_SPINLOCK(crng_lock);
u32 crng_key[8];
u64 crng_generation;
bool crng_is_ready;
unsigned long crng_birth;
bool crng_seeded;
DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);

// Clears secrets in a way the compiler keeps.
void memzero_explicit(void *p, size_t n)
{
    volatile u8 *v = (volatile u8 *)p;
    while (n--)
        *v++ = 0;
}

void pool_start_locked()
{
    if (pool_started)
        return;
    blake2s_init(&input_pool, 32);
    pool_started = true;
}

void mix_pool_locked(const void *buf, size_t len)
{
    pool_start_locked();
    blake2s_update(&input_pool, (const u8 *)buf, len);
}

void chacha_block_with_key(const u32 key[8], u64 nonce, u32 counter, u8 out[64])
{
    u32 state[16];
    chacha_init_consts(state);
    memcpy(state + 4, key, 32);
    state[12] = counter;
    state[13] = 0;
    state[14] = (u32)nonce;
    state[15] = (u32)(nonce >> 32);
    chacha_block_generic(state, out, CHACHA_ROUNDS);
    memzero_explicit(state, sizeof state);
}

// 32 bytes out of the pool; the pool goes on keyed with material that
// the output does not show.
void extract_entropy(u8 out[32])
{
    u8 h[32], block[64];
    unsigned long flags;
    spin_lock_irqsave(&pool_lock, flags);
    pool_start_locked();
    u64 t = random_get_entropy_fallback();
    blake2s_update(&input_pool, (const u8 *)&t, sizeof t);
    blake2s_final(&input_pool, h);
    u32 key[8];
    memcpy(key, h, sizeof key);
    chacha_block_with_key(key, 0, 0, block);
    blake2s_init_key(&input_pool, 32, block, 32);
    spin_unlock_irqrestore(&pool_lock, flags);
    memcpy(out, block + 32, 32);
    memzero_explicit(h, sizeof h);
    memzero_explicit(block, sizeof block);
    memzero_explicit(key, sizeof key);
}

void crng_reseed()
{
    u8 seed[32];
    extract_entropy(seed);
    unsigned long flags;
    spin_lock_irqsave(&crng_lock, flags);
    for (int i = 0; i < 8; i++) {
        u32 w;
        memcpy(&w, seed + 4 * i, 4);
        crng_key[i] ^= w;
    }
    crng_generation++;
    crng_birth = jiffies;
    spin_unlock_irqrestore(&crng_lock, flags);
    memzero_explicit(seed, sizeof seed);
}

void crng_fill(void *buf, size_t len);

void credit_entropy_bits(unsigned int bits)
{
    unsigned long flags;
    spin_lock_irqsave(&pool_lock, flags);
    unsigned int before = pool_bits;
    pool_bits = before + bits > POOL_READY_BITS ? POOL_READY_BITS : before + bits;
    bool now_ready = before < POOL_READY_BITS && pool_bits >= POOL_READY_BITS;
    spin_unlock_irqrestore(&pool_lock, flags);
    if (now_ready && !__atomic_load_n(&crng_is_ready, __ATOMIC_ACQUIRE)) {
        crng_reseed();
        __atomic_store_n(&crng_is_ready, true, __ATOMIC_RELEASE);
        wake_up_all(&crng_init_wait);
        // Printed pointers are hashed from now on instead of "(ptrval)".
        u8 key[16];
        crng_fill(key, sizeof key);
        ptr_hash_set_key(key);
        memzero_explicit(key, sizeof key);
    }
}

void maybe_reseed()
{
    if (__atomic_load_n(&crng_is_ready, __ATOMIC_ACQUIRE) && time_after(jiffies, crng_birth + RESEED_INTERVAL))
        crng_reseed();
}

// Output of the generator: a new key first, then the stream.
void crng_fill(void *buf, size_t len)
{
    if (!__atomic_load_n(&crng_seeded, __ATOMIC_ACQUIRE))
        rand_initialize();
    maybe_reseed();
    u8 block[64];
    u32 key[8];
    u64 nonce;
    unsigned long flags;
    spin_lock_irqsave(&crng_lock, flags);
    nonce = ++crng_generation;
    chacha_block_with_key(crng_key, nonce, 0, block);
    memcpy(key, crng_key, sizeof key);
    memcpy(crng_key, block, 32);
    spin_unlock_irqrestore(&crng_lock, flags);
    u8 *out = (u8 *)buf;
    size_t first = len < 32 ? len : 32;
    memcpy(out, block + 32, first);
    out += first;
    len -= first;
    for (u32 counter = 1; len; counter++) {
        chacha_block_with_key(key, nonce, counter, block);
        size_t n = len < 64 ? len : 64;
        memcpy(out, block, n);
        out += n;
        len -= n;
    }
    memzero_explicit(block, sizeof block);
    memzero_explicit(key, sizeof key);
}

ssize_t_k random_copy_out(iov_iter *to)
{
    size_t total = 0;
    u8 block[256];
    while (iov_iter_count(to)) {
        size_t want = iov_iter_count(to) < sizeof block ? iov_iter_count(to) : sizeof block;
        crng_fill(block, want);
        size_t n = copy_to_iter(block, want, to);
        total += n;
        if (n < want) {
            memzero_explicit(block, sizeof block);
            return total ? (ssize_t_k)total : -EFAULT;
        }
        if (iov_iter_count(to) && signal_pending(current))
            break;
    }
    memzero_explicit(block, sizeof block);
    return (ssize_t_k)total;
}

ssize_t_k urandom_read_iter(kiocb *, iov_iter *to) { return random_copy_out(to); }

ssize_t_k random_read_iter(kiocb *iocb, iov_iter *to)
{
    if (!crng_ready()) {
        if (iocb->ki_filp && (iocb->ki_filp->f_flags & O_NONBLOCK))
            return -EAGAIN;
        int err = wait_for_random_bytes();
        if (err)
            return err;
    }
    return random_copy_out(to);
}

// Writes mix into the pool without credit.
ssize_t_k random_write_iter(kiocb *, iov_iter *from)
{
    size_t total = 0;
    u8 block[256];
    while (iov_iter_count(from)) {
        size_t want = iov_iter_count(from) < sizeof block ? iov_iter_count(from) : sizeof block;
        size_t n = copy_from_iter(block, want, from);
        if (n)
            add_device_randomness(block, n);
        total += n;
        if (n < want)
            return total ? (ssize_t_k)total : -EFAULT;
    }
    memzero_explicit(block, sizeof block);
    return (ssize_t_k)total;
}

unsigned int random_poll(file *f, poll_table *wait)
{
    poll_wait(f, &crng_init_wait, wait);
    return crng_ready() ? POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM : POLLOUT | POLLWRNORM;
}

} // namespace

extern "C" {

const file_ops_table random_fops = {
    .llseek = noop_llseek,
    .read_iter = random_read_iter,
    .write_iter = random_write_iter,
    .poll = random_poll,
};

const file_ops_table urandom_fops = {
    .llseek = noop_llseek,
    .read_iter = urandom_read_iter,
    .write_iter = random_write_iter,
    .poll = random_poll,
};

bool crng_ready(void) { return __atomic_load_n(&crng_is_ready, __ATOMIC_ACQUIRE); }

void get_random_bytes(void *buf, size_t len) { crng_fill(buf, len); }

u32 get_random_u32(void)
{
    u32 v;
    crng_fill(&v, sizeof v);
    return v;
}

u64 get_random_u64(void)
{
    u64 v;
    crng_fill(&v, sizeof v);
    return v;
}

void add_device_randomness(const void *buf, size_t len)
{
    unsigned long flags;
    spin_lock_irqsave(&pool_lock, flags);
    u64 t = random_get_entropy_fallback();
    mix_pool_locked(&t, sizeof t);
    mix_pool_locked(buf, len);
    spin_unlock_irqrestore(&pool_lock, flags);
}

// The boot loader's seed counts in full (up to what readiness needs): it
// is the one input that is meant to be secret from the start.
void add_bootloader_randomness(const void *buf, size_t len)
{
    add_device_randomness(buf, len);
    if (len)
        credit_entropy_bits(len * 8 > POOL_READY_BITS ? POOL_READY_BITS : (unsigned int)len * 8);
}

int wait_for_random_bytes(void)
{
    while (!crng_ready()) {
        if (signal_pending(current))
            return -ERESTARTSYS;
        // Timer jitter around a sleep of one tick: one bit for each.
        u64 a = random_get_entropy_fallback();
        schedule_timeout_interruptible(1);
        u64 b = random_get_entropy_fallback();
        u64 d[2] = {a, b};
        add_device_randomness(d, sizeof d);
        credit_entropy_bits(1);
    }
    return 0;
}

// The first key, from whatever the pool holds by then (called at the
// first use).
int rand_initialize(void)
{
    u64 t[2] = {random_get_entropy_fallback(), (u64)jiffies};
    add_device_randomness(t, sizeof t);
    crng_reseed();
    __atomic_store_n(&crng_seeded, true, __ATOMIC_RELEASE);
    return 0;
}

int getrandom_check_flags(unsigned int flags)
{
    if (flags & ~(unsigned int)(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
        return -EINVAL;
    // The insecure read and the blocking pool exclude each other.
    if ((flags & (GRND_INSECURE | GRND_RANDOM)) == (GRND_INSECURE | GRND_RANDOM))
        return -EINVAL;
    return 0;
}

long sys_getrandom(long ubuf, long len, long flags, long, long, long)
{
    int err = getrandom_check_flags((unsigned int)flags);
    if (err)
        return err;
    size_t count = (size_t)(unsigned long)len;
    if (count > 0x7ffff000u)
        count = 0x7ffff000u;
    if (!crng_ready() && !(flags & GRND_INSECURE)) {
        if (flags & GRND_NONBLOCK)
            return -EAGAIN;
        err = wait_for_random_bytes();
        if (err)
            return err;
    }
    size_t done = 0;
    u8 block[256];
    while (done < count) {
        size_t n = count - done < sizeof block ? count - done : sizeof block;
        crng_fill(block, n);
        if (copy_to_user((char __user *)ubuf + done, block, n)) {
            memzero_explicit(block, sizeof block);
            return done ? (long)done : -EFAULT;
        }
        done += n;
        if (done < count && signal_pending(current))
            break;
    }
    memzero_explicit(block, sizeof block);
    return (long)done;
}

} // extern "C"
