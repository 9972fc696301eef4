// Futexes on the host shim: the key hash against an independent model, the
// operation-word and wake-op rules, key selection, waits and wakes between
// host threads, priority inheritance through the rt-mutex, and the
// robust-list walk at exit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <host_eventually.h>
#include <host_shim.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/futex.h>
#include <kavro/mm_types.h>
#include <kavro/page.h>
#include <kavro/rtmutex.h>
#include <kavro/sched.h>
#include <kavro/syscalls.h>
#include <kavro/timekeeping.h>

// The system call entries take six longs as the trap handler would pass them, so the tests cast
// host pointers and values to long and hand them straight in.
extern "C" long sys_futex(long, long, long, long, long, long);
extern "C" long sys_set_robust_list(long, long, long, long, long, long);
extern "C" long sys_get_robust_list(long, long, long, long, long, long);
extern "C" long sys_futex_time64(long, long, long, long, long, long);

namespace {

// One table serves the whole test program. A thread left waiting by one test would still be
// counted in its bucket when a later test reads that bucket's waiter count.
alignas(64) futex_hash_bucket table[1024];
// Runs during static initialisation, so the futex code has its bucket table before the first test
// body starts.
struct table_setup {
    table_setup() { futex_hash_setup(table, 1024); }
} setup_once;

// Guards the registry, which test threads fill and clear while the futex code looks up owners from
// other threads.
std::mutex registry_lock;
// Stands in for the PID table. It holds plain pointers without a reference, so a thread takes its
// entry out with forget() before its task goes away.
std::map<pid_t_k, task_struct *> registry;
// The answer of ptrace_may_access() for all tasks. A test that turns it off has to turn it on
// again, since the later tests share it.
std::atomic<bool> ptrace_allowed{true};

// The calling host thread's task, findable by its thread id.
task_struct *me()
{
    // A PI futex word names its owner by thread id alone. A thread that will own such a word
    // therefore calls this first, or a waiter looking up that id would get null.
    task_struct *t = current;
    std::lock_guard<std::mutex> g(registry_lock);
    registry[t->pid] = t;
    return t;
}
void forget(task_struct *t)
{
    std::lock_guard<std::mutex> g(registry_lock);
    registry.erase(t->pid);
}

// The zero point of the shim clocks below.
std::chrono::steady_clock::time_point boot = std::chrono::steady_clock::now();

} // namespace

extern "C" {
task_struct *find_get_task_by_vpid(pid_t_k nr)
{
    // The reference is taken while the registry lock is still held, so forget() on another thread
    // cannot remove the entry between the lookup and get_task_struct().
    std::lock_guard<std::mutex> g(registry_lock);
    auto it = registry.find(nr);
    if (it == registry.end())
        return nullptr;
    get_task_struct(it->second);
    return it->second;
}
bool ptrace_may_access(task_struct *, unsigned int) { return ptrace_allowed; }
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
    // Gives the first area that ends above the address, which may also start above it. With areas
    // on pages 0 and 4, an address in page 2 yields the area on page 4, so a caller still has to
    // compare vm_start. The result is right only because fake_mm::map() keeps the list in address
    // order.
    vm_area_struct *vma;
    list_for_each_entry(vma, &mm->mmap_list, vm_list)
        if (vma->vm_end > addr)
            return vma;
    return nullptr;
}
}
ktime_t ktime_get()
{
    // The clock starts at one second instead of zero, so an absolute time of {1, 0} is already
    // past in any test that uses it.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - boot).count() +
           1000000000;
}
// Puts the other clocks 5000 seconds ahead of the monotonic one, whichever offset is asked for. A
// deadline measured against the wrong clock is then far off instead of nearly right.
ktime_t ktime_get_with_offset(tk_offsets) { return ktime_get() + 5000000000000ll; }

namespace {

// The fourth argument is a time-out for the waiting commands but a plain count for the wake-op and
// requeue commands, which is why tests pass values such as (void *)1 there. The last one is a
// bitset, an expected value or an encoded operation, depending on the command.
long futex(u32 *uaddr, int op, u32 val, const void *utime = nullptr, u32 *uaddr2 = nullptr, u32 val3 = 0)
{
    return sys_futex((long)uaddr, op, (long)val, (long)utime, (long)uaddr2, (long)val3);
}

int bucket_waiters(u32 *uaddr, bool shared)
{
    // The count belongs to the bucket, not to the word, so waiters on another word that hashes to
    // the same bucket are included. A shared key depends on current->mm, so the calling thread
    // must have the right address space set. Returns -1 when no key can be made.
    futex_key key;
    if (get_futex_key(uaddr, shared, &key, false))
        return -1;
    return __atomic_load_n(&futex_hash(&key)->waiters, __ATOMIC_SEQ_CST);
}

// An address space with areas over host memory, made current for the
// calling thread.
struct fake_mm {
    mm_struct mm{};
    // Owns the areas. The list inside mm only links them, so they stay valid exactly as long as
    // this object does.
    std::vector<vm_area_struct *> areas;
    fake_mm()
    {
        // The list head has to point to itself before map() or find_vma() walks it, as both end
        // their walk on reaching the head again.
        INIT_LIST_HEAD(&mm.mmap_list);
        init_rwsem(&mm.mmap_lock);
    }
    ~fake_mm()
    {
        for (auto *a : areas)
            delete a;
    }
    vm_area_struct *map(void *start, size_t len, unsigned long flags, file *f = nullptr, unsigned long pgoff = 0)
    {
        // Rounds the start down and the end up to whole pages, so mapping a few bytes covers the
        // page around them. Overlaps are not checked: the caller picks ranges that lie apart. The
        // returned area stays owned by this object.
        auto *v = new vm_area_struct{};
        v->vm_start = (unsigned long)start & PAGE_MASK;
        v->vm_end = PAGE_ALIGN((unsigned long)start + len);
        v->vm_mm = &mm;
        v->vm_flags = flags;
        v->vm_file = f;
        v->vm_pgoff = pgoff;
        // Kept in address order.
        list_head *pos = mm.mmap_list.next;
        // Stops at the first area that starts above the new one, or at the list head when there is
        // none.
        for (; pos != &mm.mmap_list; pos = pos->next)
            if (list_entry(pos, vm_area_struct, vm_list)->vm_start > v->vm_start)
                break;
        // Adding at the tail relative to pos links the new area just before pos. When pos is the
        // list head this appends at the end, which also covers the empty list.
        list_add_tail(&v->vm_list, pos);
        areas.push_back(v);
        return v;
    }
};

// A page-aligned buffer of host memory standing for user pages.
struct user_pages {
    void *mem;
    size_t len;
    // The length is a whole number of pages, as aligned_alloc() wants a multiple of the alignment.
    // The memory is cleared so that each futex word starts at 0, the value most waits in the tests
    // expect.
    explicit user_pages(size_t pages) : len(pages * PAGE_SIZE) { mem = aligned_alloc(PAGE_SIZE, len); memset(mem, 0, len); }
    ~user_pages() { free(mem); }
    // The offset counts bytes, not words, which lets a test place a word at a chosen page and
    // offset.
    u32 *word(size_t off) { return (u32 *)((char *)mem + off); }
};

TEST(FutexHash, MatchesTheIndependentModel)
{
    // The script is looked up under the source directory from the environment, or under the
    // working directory when that is unset.
    std::string src = getenv("QUENDAY_SOURCE_DIR") ? getenv("QUENDAY_SOURCE_DIR") : ".";
    std::string cmd = std::string(QUENDAY_PYTHON) + " " + src + "/kernel/futex/futex_hash_vectors.py";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    int n = 0;
    // Each line of the script's output holds four 32-bit key words and the hash expected for them.
    while (fgets(line, sizeof line, f)) {
        std::istringstream in(line);
        unsigned long long w[4], want;
        in >> w[0] >> w[1] >> w[2] >> w[3] >> want;
        futex_key key;
        // The first two words are the low and high halves of the 64-bit object, in that order.
        // Swapping them would change the hash.
        key.both.object = w[0] | (w[1] << 32);
        key.both.word = (u32)w[2];
        key.both.offset = (u32)w[3];
        EXPECT_EQ(futex_hash_key(&key), want) << line;
        n++;
    }
    pclose(f);
    // popen() succeeds even if the script then fails to run, and the loop would simply see no
    // lines. Checking the count keeps that from passing as a match.
    EXPECT_EQ(n, 6);
    // The table: 256 buckets per possible CPU, 64 bytes each.
    EXPECT_EQ(sizeof(futex_hash_bucket), 64u);
}

TEST(FutexOp, RealtimeClockFlagOnlyWithTheCommandsThatTakeAClock)
{
    // Walks each command number from 0 to 13, with the clock flag alone, with the private flag
    // added, and bare. The private flag must not change the verdict.
    for (int cmd = 0; cmd <= 13; cmd++) {
        bool ok = cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI || cmd == FUTEX_LOCK_PI2;
        EXPECT_EQ(futex_check_op(cmd | FUTEX_CLOCK_REALTIME), ok ? 0 : -ENOSYS) << cmd;
        EXPECT_EQ(futex_check_op(cmd | FUTEX_CLOCK_REALTIME | FUTEX_PRIVATE_FLAG), ok ? 0 : -ENOSYS) << cmd;
        // Without the clock flag this check lets each number in the range through. Refusing a
        // command that is not provided, such as FUTEX_FD below, is left to the system call itself.
        EXPECT_EQ(futex_check_op(cmd), 0) << cmd;
    }
    u32 word = 0;
    EXPECT_EQ(futex(&word, FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1), -ENOSYS);
    EXPECT_EQ(futex(&word, FUTEX_FD, 0), -ENOSYS);
    // 14 is the first number past the range walked above.
    EXPECT_EQ(futex(&word, 14 | FUTEX_PRIVATE_FLAG, 0), -ENOSYS);
    // Flag accepted: the wait with a bitset sees another value at once.
    EXPECT_EQ(futex(&word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, ~0u),
              -EAGAIN);
}

u32 encode_op(int op, bool shift, int cmp, int oparg, int cmparg)
{
    // Bit 31 is the shift flag, bits 28 to 30 the operation, 24 to 27 the comparison, 12 to 23 the
    // operand and 0 to 11 the value compared with. So encode_op(6, false, 0, 1, 0) is 0x60001000.
    // The masks cut negative arguments to twelve bits: -1 becomes 0xfff.
    return (shift ? 0x80000000u : 0) | (u32)(op & 7) << 28 | (u32)(cmp & 15) << 24 | ((u32)oparg & 0xfff) << 12 |
           ((u32)cmparg & 0xfff);
}

TEST(FutexWakeOp, DecodesSignExtendedTwelveBitFields)
{
    // Expected results of decoding. A twelve-bit 0x800 has its top bit set and comes out as -2048.
    // With the shift flag the operand becomes 1 << oparg: 3 gives 8. Counts outside 0 to 31 keep
    // their low five bits and set shift_masked: 33 becomes 1 and gives 2, and -1 becomes 31 and
    // gives 1 << 31.
    struct row {
        u32 encoded;
        int op, cmp, oparg, cmparg;
        bool masked;
    } rows[] = {
        {encode_op(FUTEX_OP_SET, false, FUTEX_OP_CMP_EQ, 1, 0), FUTEX_OP_SET, FUTEX_OP_CMP_EQ, 1, 0, false},
        {encode_op(FUTEX_OP_ADD, false, FUTEX_OP_CMP_NE, 2047, -1), FUTEX_OP_ADD, FUTEX_OP_CMP_NE, 2047, -1, false},
        {encode_op(FUTEX_OP_OR, false, FUTEX_OP_CMP_LT, -2048, 2047), FUTEX_OP_OR, FUTEX_OP_CMP_LT, -2048, 2047, false},
        {encode_op(FUTEX_OP_ANDN, false, FUTEX_OP_CMP_LE, -1, -2048), FUTEX_OP_ANDN, FUTEX_OP_CMP_LE, -1, -2048, false},
        {encode_op(FUTEX_OP_XOR, false, FUTEX_OP_CMP_GT, 0x800, 0x7ff), FUTEX_OP_XOR, FUTEX_OP_CMP_GT, -2048, 2047, false},
        {encode_op(FUTEX_OP_SET, true, FUTEX_OP_CMP_GE, 31, 5), FUTEX_OP_SET, FUTEX_OP_CMP_GE, (int)(1u << 31), 5, false},
        {encode_op(FUTEX_OP_ADD, true, FUTEX_OP_CMP_EQ, 3, 0), FUTEX_OP_ADD, FUTEX_OP_CMP_EQ, 8, 0, false},
        {encode_op(FUTEX_OP_OR, true, FUTEX_OP_CMP_EQ, 33, 0), FUTEX_OP_OR, FUTEX_OP_CMP_EQ, 2, 0, true},
        {encode_op(FUTEX_OP_OR, true, FUTEX_OP_CMP_EQ, -1, 0), FUTEX_OP_OR, FUTEX_OP_CMP_EQ, (int)(1u << 31), 0, true},
    };
    for (const row &r : rows) {
        futex_wake_op_args d;
        ASSERT_EQ(futex_decode_wake_op(r.encoded, &d), 0) << std::hex << r.encoded;
        EXPECT_EQ(d.op, r.op);
        EXPECT_EQ(d.cmp, r.cmp);
        EXPECT_EQ(d.oparg, r.oparg) << std::hex << r.encoded;
        EXPECT_EQ(d.cmparg, r.cmparg) << std::hex << r.encoded;
        EXPECT_EQ(d.shift_masked, r.masked);
    }
    // Operation 5 and comparison 6 are the first numbers past the defined ones, and either alone
    // makes the decoding fail.
    futex_wake_op_args d;
    EXPECT_EQ(futex_decode_wake_op(encode_op(5, false, 0, 0, 0), &d), -ENOSYS);
    EXPECT_EQ(futex_decode_wake_op(encode_op(0, false, 6, 0, 0), &d), -ENOSYS);
}

TEST(FutexWakeOp, EveryComparisonOnSignedOldValues)
{
    // The old value stands on the left of the comparison. The rows with 0 against -1 tell signed
    // from unsigned: 0 > -1 holds for signed numbers, while as unsigned the -1 would be 0xffffffff
    // and the result would flip.
    struct row {
        int cmp, oldval, cmparg;
        bool holds;
    } rows[] = {
        {FUTEX_OP_CMP_EQ, 5, 5, true},  {FUTEX_OP_CMP_EQ, 5, 4, false}, {FUTEX_OP_CMP_NE, 5, 4, true},
        {FUTEX_OP_CMP_NE, -1, -1, false}, {FUTEX_OP_CMP_LT, -2, -1, true}, {FUTEX_OP_CMP_LT, -1, -1, false},
        {FUTEX_OP_CMP_LE, -1, -1, true}, {FUTEX_OP_CMP_LE, 0, -1, false}, {FUTEX_OP_CMP_GT, 0, -1, true},
        {FUTEX_OP_CMP_GT, -1, -1, false}, {FUTEX_OP_CMP_GE, -1, -1, true}, {FUTEX_OP_CMP_GE, -2048, -1, false},
    };
    for (const row &r : rows) {
        futex_wake_op_args d;
        ASSERT_EQ(futex_decode_wake_op(encode_op(FUTEX_OP_SET, false, r.cmp, 0, r.cmparg), &d), 0);
        EXPECT_EQ(futex_wake_op_cmp(d, r.oldval), r.holds) << r.cmp << " " << r.oldval << " " << r.cmparg;
    }
}

TEST(FutexWakeOp, AppliesEachOperationAndWakesTheSecondWordOnlyWhenTheComparisonHolds)
{
    // Each row's starting value is 7. The operand is sign-extended, so adding -1 gives 6, and ANDN
    // clears the operand's bits: 7 & ~3 is 4.
    struct row {
        int op;
        int oparg;
        u32 before, after;
    } rows[] = {
        {FUTEX_OP_SET, -5, 7, (u32)-5}, {FUTEX_OP_ADD, -1, 7, 6},       {FUTEX_OP_OR, 0x10, 7, 0x17},
        {FUTEX_OP_ANDN, 3, 7, 4},       {FUTEX_OP_XOR, -1, 7, ~7u},
    };
    for (const row &r : rows) {
        u32 w1 = 0, w2 = r.before;
        // Nobody waits on either word, so the return value is 0 although the comparison with 7
        // holds. The second word must be changed all the same.
        EXPECT_EQ(futex(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, (void *)1, &w2,
                        encode_op(r.op, false, FUTEX_OP_CMP_EQ, r.oparg, 7)),
                  0);
        EXPECT_EQ(w2, r.after) << r.op;
    }
    // A shift count beyond 31 is masked and reported.
    host_printk_clear();
    // The warning checked below names the calling program, so the name has to be set first.
    host_set_comm("prog");
    set_task_comm(current, "prog");
    u32 w1 = 0, w2 = 0;
    // 34 keeps its low five bits, 2, so the word is set to 1 << 2 = 4. The message still reports
    // the 34 that was passed in.
    EXPECT_EQ(futex(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, (void *)1, &w2,
                    encode_op(FUTEX_OP_SET, true, FUTEX_OP_CMP_EQ, 34, 0)),
              0);
    EXPECT_EQ(w2, 4u);
    EXPECT_NE(host_printk_output().find("futex_wake_op: prog tries to shift op by 34; fix this program\n"),
              std::string::npos)
        << host_printk_output();
    // An unknown operation leaves the word alone.
    w2 = 9;
    EXPECT_EQ(futex(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, (void *)1, &w2, encode_op(6, false, 0, 1, 0)),
              -ENOSYS);
    EXPECT_EQ(w2, 9u);
    EXPECT_EQ(futex(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, (void *)1, nullptr, 0), -EFAULT);

    // Waiters on both words: the second is woken only when the old value compares.
    u32 a = 0, b = 0;
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (u32 *w : {&a, &b})
        ts.emplace_back([w, &done] {
            EXPECT_EQ(futex(w, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0), 0);
            done++;
        });
    // The two words may hash to the same bucket, where both reads would give 2, so the test asks
    // for at least one instead of exactly one.
    ASSERT_TRUE(eventually([&] { return bucket_waiters(&a, false) >= 1 && bucket_waiters(&b, false) >= 1; }));
    // b is 0: "old == 1" fails, only a's waiter goes.
    EXPECT_EQ(futex(&a, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, (void *)1, &b,
                    encode_op(FUTEX_OP_ADD, false, FUTEX_OP_CMP_EQ, 1, 1)),
              1);
    ASSERT_TRUE(eventually([&] { return done == 1; }));
    // b is 1 now: "old == 1" holds.
    EXPECT_EQ(futex(&a, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, (void *)1, &b,
                    encode_op(FUTEX_OP_ADD, false, FUTEX_OP_CMP_EQ, 1, 1)),
              1);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(b, 2u);
}

// Gives the key tests two address spaces, one buffer whose pages they map as they like, and a file
// with its inode. The tests play two processes by switching current->mm between the address
// spaces.
class FutexKeys : public ::testing::Test {
protected:
    fake_mm mm1, mm2;
    user_pages pages{8};
    // Cleared memory means i_sequence starts at 0, so a nonzero value seen later was assigned
    // while a key was being made.
    inode *ino = (inode *)calloc(1, sizeof(inode));
    file *fl = (file *)calloc(1, sizeof(file));
    mm_struct *saved = nullptr;
    void SetUp() override
    {
        fl->f_inode = ino;
        saved = current->mm;
    }
    void TearDown() override
    {
        // The test thread's task outlives the fixture, so it must stop pointing at mm1 or mm2
        // before those members are destroyed.
        current->mm = saved;
        free(ino);
        free(fl);
    }
    int key_in(mm_struct *mm, u32 *uaddr, bool shared, futex_key *k)
    {
        // Leaves the given address space current afterwards. TearDown() puts the saved one back.
        current->mm = mm;
        return get_futex_key(uaddr, shared, k, false);
    }
};

TEST_F(FutexKeys, PrivateAnonymousMemoryTakesTheAddressSpaceKey)
{
    char *base = (char *)pages.mem;
    mm1.map(base, 2 * PAGE_SIZE, VM_READ | VM_WRITE);
    u32 *w = pages.word(PAGE_SIZE + 8);
    futex_key k;
    ASSERT_EQ(key_in(&mm1.mm, w, false, &k), 0);
    // The key of private memory is the mm's address, the low 32 bits of the page address and the
    // offset within the page.
    EXPECT_EQ(k.both.object, (u64)(unsigned long)&mm1.mm);
    EXPECT_EQ(k.both.word, (u32)(unsigned long)(base + PAGE_SIZE));
    EXPECT_EQ(k.both.offset, 8u);
    ASSERT_EQ(key_in(&mm1.mm, w, true, &k), 0);
    EXPECT_EQ(k.both.object, (u64)(unsigned long)&mm1.mm);
    EXPECT_EQ(k.both.word, (u32)(unsigned long)(base + PAGE_SIZE));
    // The same word asked for as shared differs from the private key by this flag in the offset,
    // so a private wake does not match a shared wait. Words are aligned to four bytes, which
    // leaves the two low bits of the offset free for such flags.
    EXPECT_EQ(k.both.offset, 8u | FUT_OFF_MMSHARED);
    // A writable private file mapping holds private copies: the same.
    mm1.map(base + 4 * PAGE_SIZE, PAGE_SIZE, VM_READ | VM_WRITE, fl, 3);
    ASSERT_EQ(key_in(&mm1.mm, pages.word(4 * PAGE_SIZE), true, &k), 0);
    EXPECT_EQ(k.both.offset & 3, (u32)FUT_OFF_MMSHARED);
}

TEST_F(FutexKeys, SharedFileAndTmpfsPagesTakeTheFileKeyInEveryProcess)
{
    // The same tmpfs ("dev/zero") file mapped shared in two processes at
    // different addresses and file offsets: one key, so a waker in either
    // reaches a waiter in the other.
    char *base = (char *)pages.mem;
    // Both words lie on page 1 of the file: here it is file offset 0 plus the second page of the
    // area, in mm2 file offset 1 plus the first page.
    mm1.map(base, 2 * PAGE_SIZE, VM_READ | VM_WRITE | VM_SHARED | VM_MAYSHARE, fl, 0);
    mm2.map(base + 3 * PAGE_SIZE, PAGE_SIZE, VM_READ | VM_WRITE | VM_SHARED | VM_MAYSHARE, fl, 1);
    futex_key k1, k2;
    ASSERT_EQ(key_in(&mm1.mm, pages.word(PAGE_SIZE + 12), true, &k1), 0);
    ASSERT_EQ(key_in(&mm2.mm, pages.word(3 * PAGE_SIZE + 12), true, &k2), 0);
    EXPECT_TRUE(futex_match(&k1, &k2));
    EXPECT_EQ(k1.both.offset, 12u | FUT_OFF_INODE);
    EXPECT_EQ(k1.both.word, 1u); // page index in the file
    EXPECT_NE(k1.both.object, 0u);
    // The inode is identified by its sequence number and not by its address.
    EXPECT_EQ(k1.both.object, ino->i_sequence);
    // A read-only private file mapping sees the file's own pages too.
    mm2.map(base + 5 * PAGE_SIZE, PAGE_SIZE, VM_READ, fl, 1);
    ASSERT_EQ(key_in(&mm2.mm, pages.word(5 * PAGE_SIZE + 12), true, &k2), 0);
    EXPECT_TRUE(futex_match(&k1, &k2));
    // Another inode: another key.
    inode *other = (inode *)calloc(1, sizeof(inode));
    file *of = (file *)calloc(1, sizeof(file));
    of->f_inode = other;
    // Page index and offset equal those of k1, so the object part alone has to keep the two keys
    // apart.
    mm2.map(base + 6 * PAGE_SIZE, PAGE_SIZE, VM_READ | VM_SHARED, of, 1);
    ASSERT_EQ(key_in(&mm2.mm, pages.word(6 * PAGE_SIZE + 12), true, &k2), 0);
    EXPECT_FALSE(futex_match(&k1, &k2));
    free(other);
    free(of);
}

TEST_F(FutexKeys, SharedWaitInOneProcessIsWokenFromTheOther)
{
    char *base = (char *)pages.mem;
    mm1.map(base, PAGE_SIZE, VM_READ | VM_WRITE | VM_SHARED, fl, 0);
    mm2.map(base + 2 * PAGE_SIZE, PAGE_SIZE, VM_READ | VM_WRITE | VM_SHARED, fl, 0);
    // Each process sees the shared page at its own address; the host has
    // one buffer per address, so both words start equal.
    std::atomic<long> got{1};
    // current belongs to the host thread, so setting mm here leaves the main thread's address
    // space as it was.
    std::thread waiter([&] {
        current->mm = &mm1.mm;
        got = futex(pages.word(16), FUTEX_WAIT, 0);
        current->mm = nullptr;
    });
    // The main thread first takes the waiter's address space so that bucket_waiters() builds the
    // same key, and then switches to mm2 to act as the other process.
    current->mm = &mm1.mm;
    ASSERT_TRUE(eventually([&] { return bucket_waiters(pages.word(16), true) == 1; }));
    current->mm = &mm2.mm;
    EXPECT_EQ(futex(pages.word(2 * PAGE_SIZE + 16), FUTEX_WAKE, 1), 1);
    waiter.join();
    EXPECT_EQ(got, 0);
}

TEST_F(FutexKeys, MisalignedAndUnmappedWords)
{
    char *base = (char *)pages.mem;
    mm1.map(base, PAGE_SIZE, VM_READ | VM_WRITE);
    current->mm = &mm1.mm;
    futex_key k;
    // A word must be aligned to four bytes, and this is refused for private and shared keys alike,
    // before the word is read.
    EXPECT_EQ(get_futex_key((u32 *)(base + 2), false, &k, false), -EINVAL);
    EXPECT_EQ(futex((u32 *)(base + 2), FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0), -EINVAL);
    EXPECT_EQ(futex((u32 *)(base + 1), FUTEX_WAKE, 1), -EINVAL);
    // No area under the address.
    EXPECT_EQ(futex(pages.word(3 * PAGE_SIZE), FUTEX_WAIT, 0), -EFAULT);
    EXPECT_EQ(futex(pages.word(3 * PAGE_SIZE), FUTEX_WAKE, 1), -EFAULT);
    // A word that cannot be read (null stands for unmapped on the host).
    EXPECT_EQ(futex(nullptr, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0), -EFAULT);
    EXPECT_EQ(futex(nullptr, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0), -EFAULT);
    // A kernel thread has no address space for a shared key.
    current->mm = nullptr;
    // Without the private flag the key needs a lookup in current->mm, which is null here.
    EXPECT_EQ(futex(pages.word(0), FUTEX_WAKE, 1), -EFAULT);
}

TEST(FutexWait, ValueMismatchTimeoutAndBadTimeSpecifications)
{
    u32 w = 3;
    EXPECT_EQ(futex(&w, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 4), -EAGAIN);
    // sys_futex() reads seconds and nanoseconds as 32-bit fields, while sys_futex_time64() further
    // down takes 64-bit ones.
    struct {
        s32 sec, nsec;
    } ts{0, 20000000};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(futex(&w, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 3, &ts), -ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    // A waiter that times out must take itself off the bucket and lower the count again, or later
    // wakes would keep finding the bucket in use.
    EXPECT_EQ(bucket_waiters(&w, false), 0);
    // Nanoseconds run up to 999999999, so a full 1000000000 is refused.
    ts = {0, 1000000000};
    EXPECT_EQ(futex(&w, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 3, &ts), -EINVAL);
    ts = {-1, 0};
    EXPECT_EQ(futex(&w, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 3, &ts), -EINVAL);
    // An absolute time already past (wait with a bitset).
    ts = {1, 0};
    EXPECT_EQ(futex(&w, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 3, &ts, nullptr, ~0u), -ETIMEDOUT);
    // An empty bitset could not match a wake, so it is refused instead of waiting.
    EXPECT_EQ(futex(&w, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 3, nullptr, nullptr, 0), -EINVAL);
    // 64-bit seconds beyond the clock's range mean "never": the value
    // check still answers at once.
    struct {
        s64 sec, nsec;
    } ts64{0x7fffffffffffffffll, 0};
    EXPECT_EQ(sys_futex_time64((long)&w, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 4, (long)&ts64, 0, 0), -EAGAIN);
}

TEST(FutexWake, NoWaitersReturnsZeroWithoutTakingTheBucketLock)
{
    u32 w = 0;
    futex_key key;
    ASSERT_EQ(get_futex_key(&w, false, &key, false), 0);
    futex_hash_bucket *hb = futex_hash(&key);
    ASSERT_EQ(hb->waiters, 0);
    // The main thread holds the bucket lock while the other thread wakes. If the wake needed that
    // lock it would spin until the two seconds are up.
    spin_lock(&hb->lock);
    std::atomic<long> r{-1};
    std::thread t([&] { r = futex(&w, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1); });
    bool done = eventually([&] { return r != -1; }, std::chrono::milliseconds(2000));
    // The lock is dropped before the join and before the result is checked, so that the thread can
    // end even if it was stuck on the lock.
    spin_unlock(&hb->lock);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(r, 0);
}

TEST(FutexWake, WakesUpToTheCountAndOnlyMatchingBitsets)
{
    u32 w = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    // One waiter has bit 0 and two have bit 1, so a wake with bitset 4 finds none and one with
    // bitset 1 finds exactly one, however high its count is.
    for (u32 bits : {1u, 2u, 2u})
        ts.emplace_back([&, bits] {
            EXPECT_EQ(futex(&w, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, bits), 0);
            woken++;
        });
    ASSERT_TRUE(eventually([&] { return bucket_waiters(&w, false) == 3; }));
    EXPECT_EQ(futex(&w, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 10, nullptr, nullptr, 4), 0);
    EXPECT_EQ(futex(&w, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 10, nullptr, nullptr, 1), 1);
    EXPECT_EQ(futex(&w, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0), -EINVAL);
    ASSERT_TRUE(eventually([&] { return woken == 1; }));
    // A plain wake matches whatever bitset a waiter gave. Two are left, so a count of 1 wakes one
    // and a count of 5 then wakes the one remaining.
    EXPECT_EQ(futex(&w, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1), 1);
    EXPECT_EQ(futex(&w, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 5), 1);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(bucket_waiters(&w, false), 0);
}

TEST(FutexRequeue, WakesSomeAndMovesTheRestToTheSecondWord)
{
    u32 a = 0, b = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            EXPECT_EQ(futex(&a, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0), 0);
            woken++;
        });
    ASSERT_TRUE(eventually([&] { return bucket_waiters(&a, false) == 4; }));
    // The word is 0 and the expected value 1, so nothing is woken or moved. The negative count on
    // the next line is refused as well, which leaves all four waiters on a.
    EXPECT_EQ(futex(&a, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, (void *)2, &b, 1), -EAGAIN);
    EXPECT_EQ(futex(&a, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, (void *)-1l, &b, 0), -EINVAL);
    // The result counts the woken and the moved together: 1 + 2 = 3.
    EXPECT_EQ(futex(&a, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, (void *)2, &b, 0), 3);
    ASSERT_TRUE(eventually([&] { return woken == 1; }));
    // Two on b now, one still on a.
    EXPECT_EQ(futex(&a, FUTEX_REQUEUE | FUTEX_PRIVATE_FLAG, 0, (void *)0, &b), 0);
    // Waiters that were moved are found under b's key now, and their original wait on a still
    // returns 0.
    EXPECT_EQ(futex(&b, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 10), 2);
    EXPECT_EQ(futex(&a, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 10), 1);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(woken, 4);
}

// ---- priority inheritance -------------------------------------------------

void set_prio(int prio)
{
    // All three fields start equal, so a boost shows as prio dropping below the set value and its
    // end as prio returning to it. A lower number is more urgent: 90 outranks 110.
    current->normal_prio = current->prio = current->static_prio = prio;
}

TEST(RtMutex, OwnerInheritsTheTopWaiterAlongTheChain)
{
    rt_mutex l1, l2;
    rt_mutex_init(&l1);
    rt_mutex_init(&l2);
    task_struct *t1 = current;
    set_prio(120);
    rt_mutex_lock(&l1);
    std::atomic<task_struct *> t2{nullptr};
    std::atomic<bool> t2_has_l1{false}, release2{false};
    std::thread th2([&] {
        set_prio(110);
        t2 = current;
        // l2 is taken before blocking on l1. Once t1 shows priority 110, t2 is therefore known to
        // hold l2, and th3 is sure to block behind it.
        rt_mutex_lock(&l2);
        rt_mutex_lock(&l1); // blocks behind t1
        t2_has_l1 = true;
        while (!release2)
            std::this_thread::yield();
        rt_mutex_unlock(&l1);
        rt_mutex_unlock(&l2);
    });
    ASSERT_TRUE(eventually([&] { return t1->prio == 110; }));
    std::thread th3([&] {
        set_prio(90);
        rt_mutex_lock(&l2); // blocks behind t2, which is blocked behind t1
        rt_mutex_unlock(&l2);
    });
    // The boost travels: t3 -> t2 -> t1.
    ASSERT_TRUE(eventually([&] { return t2.load()->prio == 90 && t1->prio == 90; }));
    rt_mutex_unlock(&l1);
    // t1 holds nothing any more and falls back to its own priority at once.
    EXPECT_EQ(t1->prio, 120);
    ASSERT_TRUE(eventually([&] { return t2_has_l1.load(); }));
    EXPECT_EQ(t2.load()->prio, 90); // still holds l2 with t3 waiting
    release2 = true;
    th2.join();
    th3.join();
    EXPECT_FALSE(rt_mutex_base_is_locked(&l1.rtmutex));
    EXPECT_FALSE(rt_mutex_base_is_locked(&l2.rtmutex));
    set_prio(DEFAULT_PRIO);
}

TEST(RtMutex, ACycleIsReportedAndTheWaiterFails)
{
    host_printk_clear();
    rt_mutex a, b;
    rt_mutex_init(&a);
    rt_mutex_init(&b);
    rt_mutex_lock(&a);
    std::atomic<bool> blocked{false};
    std::atomic<int> other_ret{1};
    std::thread t([&] {
        rt_mutex_lock(&b);
        blocked = true;
        other_ret = rt_mutex_lock_interruptible(&a); // waits for the main thread
        if (!other_ret)
            rt_mutex_unlock(&a);
        rt_mutex_unlock(&b);
    });
    // The flag is set before the thread tries to take a, so it does not prove that the thread is
    // blocked yet. The waiter check does.
    ASSERT_TRUE(eventually([&] { return blocked && rt_mutex_has_waiters(&a.rtmutex); }));
    // Main now waits for b, whose owner waits for a, which main holds.
    rt_mutex_waiter w;
    rt_mutex_init_waiter(&w);
    // The chain runs from this thread to b, to its owner, to a and back to this thread. The
    // attempt has to fail at once, because waiting would never end.
    EXPECT_EQ(rt_mutex_start_proxy_lock(&b.rtmutex, &w, current), -EDEADLK);
    EXPECT_NE(host_printk_output().find("rtmutex deadlock detected\n"), std::string::npos);
    // Giving up a lets the other thread finish. Its 0 shows that the cycle cost the thread that
    // was waiting first nothing.
    rt_mutex_unlock(&a);
    t.join();
    EXPECT_EQ(other_ret, 0);
}

TEST(FutexPi, LockBoostsTheOwnerAndUnlockHandsTheWordToTheWaiter)
{
    u32 w = 0;
    task_struct *owner = me();
    set_prio(120);
    ASSERT_EQ(futex(&w, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
    // Without waiters the word is just the owner's thread id, with no flag set.
    EXPECT_EQ(w, (u32)owner->pid);
    EXPECT_EQ(futex(&w, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0), -EDEADLK);
    std::atomic<pid_t_k> waiter_tid{0};
    std::atomic<int> state{0};
    std::thread t([&] {
        task_struct *self = me();
        set_prio(95);
        waiter_tid = self->pid;
        // The try gives up instead of waiting, and a thread that is not the owner may not unlock.
        // Neither attempt may disturb the owner.
        EXPECT_EQ(futex(&w, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE_FLAG, 0), -EWOULDBLOCK);
        EXPECT_EQ(futex(&w, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0), -EPERM);
        state = 1;
        EXPECT_EQ(futex(&w, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
        EXPECT_EQ(w & FUTEX_TID_MASK, (u32)self->pid);
        state = 2;
        EXPECT_EQ(futex(&w, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
        forget(self);
    });
    // The boost appears once the waiter is queued on the rt-mutex, so this is a surer sign than
    // the state variable, which is set before the call.
    ASSERT_TRUE(eventually([&] { return owner->prio == 95; }));
    // The waiters flag in the word tells user space that it may not release the lock by clearing
    // the word itself.
    EXPECT_EQ(w, FUTEX_WAITERS | (u32)owner->pid);
    // The lock goes directly to the waiter, and the word already holds the waiter's id when its
    // call returns.
    EXPECT_EQ(futex(&w, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
    EXPECT_EQ(owner->prio, 120);
    t.join();
    EXPECT_EQ(state, 2);
    EXPECT_EQ(w, 0u);
    forget(owner);
    set_prio(DEFAULT_PRIO);
}

TEST(FutexPi, TimedLockGivesUpAndUndoesTheBoost)
{
    u32 w = 0;
    task_struct *owner = me();
    set_prio(120);
    ASSERT_EQ(futex(&w, FUTEX_LOCK_PI2 | FUTEX_PRIVATE_FLAG, 0), 0);
    std::thread t([&] {
        me();
        set_prio(100);
        struct {
            s32 sec, nsec;
        } ts;
        s64 now = ktime_get() + 30000000; // 30 ms on the monotonic clock
        // The deadline is absolute and split into seconds and nanoseconds: 1030000000 becomes 1
        // and 30000000.
        ts.sec = (s32)(now / 1000000000);
        ts.nsec = (s32)(now % 1000000000);
        EXPECT_EQ(futex(&w, FUTEX_LOCK_PI2 | FUTEX_PRIVATE_FLAG, 0, &ts), -ETIMEDOUT);
        forget(current);
    });
    t.join();
    EXPECT_EQ(owner->prio, 120);
    // The waiters flag may stay behind when a waiter gives up, so only the id is compared. The
    // unlock below must clear the word completely either way.
    EXPECT_EQ(w & FUTEX_TID_MASK, (u32)owner->pid);
    EXPECT_EQ(futex(&w, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
    EXPECT_EQ(w, 0u);
    forget(owner);
    set_prio(DEFAULT_PRIO);
}

TEST(FutexPi, PlainWakeRefusesPiWaiters)
{
    u32 w = 0;
    me();
    ASSERT_EQ(futex(&w, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
    std::thread t([&] {
        me();
        EXPECT_EQ(futex(&w, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
        EXPECT_EQ(futex(&w, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
        forget(current);
    });
    ASSERT_TRUE(eventually([&] { return bucket_waiters(&w, false) == 1; }));
    // The waiter expects to be made owner of the lock, which a plain wake cannot do, so the wake
    // is refused and the waiter stays queued.
    EXPECT_EQ(futex(&w, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1), -EINVAL);
    EXPECT_EQ(futex(&w, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
    t.join();
    forget(current);
}

TEST(FutexPi, RequeueToPiGivesTheLockToTheTopWaiterAndQueuesTheRest)
{
    u32 cond = 0, lock = 0;
    std::atomic<int> owners{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++)
        ts.emplace_back([&] {
            me();
            EXPECT_EQ(futex(&cond, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 0, nullptr, &lock, ~0u), 0);
            EXPECT_EQ(lock & FUTEX_TID_MASK, (u32)current->pid);
            owners++;
            EXPECT_EQ(futex(&lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
            forget(current);
        });
    ASSERT_TRUE(eventually([&] { return bucket_waiters(&cond, false) == 3; }));
    // A plain requeue of requeue-to-PI waiters is refused.
    u32 other = 0;
    EXPECT_EQ(futex(&cond, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 0, (void *)1, &other, 0), -EINVAL);
    // Requeueing to a PI word must wake exactly one, as one thread can own the lock, so a count of
    // 2 is refused.
    EXPECT_EQ(futex(&cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 2, (void *)5, &lock, 0), -EINVAL);
    // The lock is free, so the top waiter gets it and the other two are queued on its rt-mutex: 1
    // + 2 = 3. Each owner's unlock then passes the lock to the next, which is how all three
    // finish.
    EXPECT_EQ(futex(&cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, (void *)5, &lock, 0), 3);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(owners, 3);
    EXPECT_EQ(lock, 0u);
}

TEST(FutexPi, AnOwnerThatEndsHandsTheLockToItsWaiterMarkedOwnerDied)
{
    // The owner: a thread holding a PI futex listed (PI bit) on its robust list.
    struct {
        robust_list next;
        u32 futex;
    } entry{};
    robust_list_head head{};
    head.futex_offset = offsetof(decltype(entry), futex);
    // Robust list nodes are aligned, so bit 0 of a pointer is free to mark the entry it leads to
    // as a PI futex. The walk has to strip it before following the pointer.
    head.list.next = (robust_list *)((unsigned long)&entry.next | 1);
    // The list is circular and ends where it reaches its head again.
    entry.next.next = &head.list;
    std::atomic<int> stage{0};
    std::atomic<task_struct *> owner{nullptr};
    std::thread owner_thread([&] {
        task_struct *self = me();
        owner = self;
        self->robust_list = &head;
        EXPECT_EQ(futex(&entry.futex, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
        stage = 1;
        while (stage != 2)
            std::this_thread::yield();
        futex_exit_release(self); // the thread ends
        forget(self);
        stage = 3;
    });
    ASSERT_TRUE(eventually([&] { return stage == 1; }));
    task_struct *waiter = me();
    // The main thread is about to block in the lock call, so another thread has to notice the
    // waiter and only then let the owner end.
    std::thread ender([&] {
        ASSERT_TRUE(eventually([&] { return bucket_waiters(&entry.futex, false) == 1; }));
        stage = 2;
    });
    EXPECT_EQ(futex(&entry.futex, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
    // The new owner's id is in the word together with the owner-died mark, which tells it that the
    // data under the lock may be half changed.
    EXPECT_EQ(entry.futex, FUTEX_OWNER_DIED | FUTEX_WAITERS | (u32)waiter->pid);
    ender.join();
    owner_thread.join();
    EXPECT_EQ(stage, 3);
    EXPECT_EQ(futex(&entry.futex, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
    EXPECT_EQ(entry.futex, 0u);
    forget(waiter);
}

// ---- robust lists -----------------------------------------------------------

struct robust_entry {
    robust_list next;
    u32 futex;
};

// Builds a robust list of n entries and a bare task that owns them, with no thread behind it. The
// entries and the head point to each other by address, so the fixture must not be copied and the
// vector must not grow.
struct robust_fixture {
    std::vector<robust_entry> entries;
    robust_list_head head{};
    task_struct *task = (task_struct *)calloc(1, sizeof(task_struct));
    explicit robust_fixture(size_t n, pid_t_k tid) : entries(n)
    {
        task->pid = tid;
        task->usage = 1;
        head.futex_offset = offsetof(robust_entry, futex);
        // An empty list is a head that points to itself.
        head.list.next = n ? &entries[0].next : &head.list;
        for (size_t i = 0; i < n; i++) {
            entries[i].next.next = i + 1 < n ? &entries[i + 1].next : &head.list;
            entries[i].futex = (u32)tid;
        }
        task->robust_list = &head;
    }
    ~robust_fixture() { free(task); }
    size_t marked() const
    {
        size_t n = 0;
        // Counts words that are exactly the owner-died mark. One that also keeps the waiters flag
        // is not counted.
        for (const auto &e : entries)
            n += e.futex == FUTEX_OWNER_DIED;
        return n;
    }
};

TEST(RobustList, AListOf3000EntriesReleasesOnlyTheFirst2048)
{
    robust_fixture f(3000, 4242);
    futex_exit_release(f.task);
    // The walk is cut off at 2048 entries so that a user-made list cannot hold up the exit for
    // good. Indexes 0 to 2047 are released and the rest keep the id 4242.
    EXPECT_EQ(f.marked(), 2048u);
    for (size_t i = 0; i < 3000; i++)
        ASSERT_EQ(f.entries[i].futex, i < 2048 ? FUTEX_OWNER_DIED : 4242u) << i;
    EXPECT_EQ(f.task->futex_state, (unsigned)FUTEX_STATE_DEAD);
    EXPECT_EQ(f.task->robust_list, nullptr);
}

TEST(RobustList, ALoopingListEndsAndOtherOwnersAndThePendingEntryAreHandled)
{
    robust_fixture f(4, 77);
    // The head is never reached again, so the limit on the number of entries is what ends the
    // walk. Entries met again no longer carry the id 77 and are left as they are.
    f.entries[3].next.next = &f.entries[1].next; // 1 -> 2 -> 3 -> 1 ...
    f.entries[2].futex = 78 | FUTEX_WAITERS;     // another thread's lock: left alone
    f.entries[0].futex = 77 | FUTEX_OWNER_DIED;
    robust_entry pending{};
    pending.futex = 77;
    // An entry being added or removed when the thread ended may not be on the list, so it is
    // recorded apart and has to be released as well.
    f.head.list_op_pending = &pending.next;
    exit_robust_list(f.task);
    EXPECT_EQ(f.entries[0].futex, FUTEX_OWNER_DIED);
    EXPECT_EQ(f.entries[1].futex, FUTEX_OWNER_DIED);
    EXPECT_EQ(f.entries[2].futex, 78 | FUTEX_WAITERS);
    EXPECT_EQ(f.entries[3].futex, FUTEX_OWNER_DIED);
    EXPECT_EQ(pending.futex, FUTEX_OWNER_DIED);
}

TEST(RobustList, AnUnreadableOrMisalignedEntryStopsTheWalk)
{
    robust_fixture f(3, 50);
    f.entries[1].next.next = nullptr; // the walk stops after entry 1
    f.head.futex_offset = offsetof(robust_entry, futex);
    exit_robust_list(f.task);
    EXPECT_EQ(f.marked(), 2u);
    robust_fixture g(2, 51);
    // One byte more puts each word off its four-byte alignment, so the walk stops at the first
    // entry with nothing marked.
    g.head.futex_offset = offsetof(robust_entry, futex) + 1;
    exit_robust_list(g.task);
    EXPECT_EQ(g.marked(), 0u);
    robust_fixture h(0, 52);
    h.task->robust_list = (robust_list_head *)nullptr;
    exit_robust_list(h.task);
}

TEST(RobustList, TheDeadOwnersWaiterIsWoken)
{
    fake_mm mm;
    robust_fixture f(1, 0);
    f.task->pid = 9000;
    f.entries[0].futex = 9000 | FUTEX_WAITERS;
    // The exit wakes through a shared key, which needs an area under the word in current->mm. The
    // waiter therefore waits without the private flag, in the same address space.
    mm.map(f.entries.data(), sizeof(robust_entry), VM_READ | VM_WRITE);
    std::atomic<long> r{1};
    std::thread t([&] {
        current->mm = &mm.mm;
        r = futex(&f.entries[0].futex, FUTEX_WAIT, 9000 | FUTEX_WAITERS);
        current->mm = nullptr;
    });
    current->mm = &mm.mm;
    ASSERT_TRUE(eventually([&] { return bucket_waiters(&f.entries[0].futex, true) == 1; }));
    futex_exit_release(f.task);
    t.join();
    current->mm = nullptr;
    EXPECT_EQ(r, 0);
    // The waiters flag survives the owner's death, so the next owner still knows that others may
    // be waiting.
    EXPECT_EQ(f.entries[0].futex, FUTEX_OWNER_DIED | FUTEX_WAITERS);
}

TEST(RobustList, SetAndGet)
{
    robust_list_head head{};
    // The length has to be exactly that of the head structure.
    EXPECT_EQ(sys_set_robust_list((long)&head, 16, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_set_robust_list((long)&head, sizeof head, 0, 0, 0, 0), 0);
    EXPECT_EQ(current->robust_list, &head);
    unsigned long got_head = 0, got_len = 0;
    // A pid of 0 means the caller itself, so no lookup in the registry is needed.
    EXPECT_EQ(sys_get_robust_list(0, (long)&got_head, (long)&got_len, 0, 0, 0), 0);
    EXPECT_EQ(got_head, (unsigned long)&head);
    EXPECT_EQ(got_len, sizeof head);
    EXPECT_EQ(sys_get_robust_list(0, 0, (long)&got_len, 0, 0, 0), -EFAULT);
    EXPECT_EQ(sys_get_robust_list(0, (long)&got_head, 0, 0, 0, 0), -EFAULT);
    EXPECT_EQ(sys_get_robust_list(999999, (long)&got_head, (long)&got_len, 0, 0, 0), -ESRCH);
    task_struct *self = me();
    ptrace_allowed = false;
    EXPECT_EQ(sys_get_robust_list(self->pid, (long)&got_head, (long)&got_len, 0, 0, 0), -EPERM);
    ptrace_allowed = true;
    // Cleared so that the check below proves that this call wrote the pointer.
    got_head = 0;
    EXPECT_EQ(sys_get_robust_list(self->pid, (long)&got_head, (long)&got_len, 0, 0, 0), 0);
    EXPECT_EQ(got_head, (unsigned long)&head);
    forget(self);
    // The head is a local variable, so the task must not keep its address after the test returns.
    current->robust_list = nullptr;
}

} // namespace
