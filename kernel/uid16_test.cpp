// The 16-bit identity calls (widened arguments, narrowed results) and the
// membarrier commands.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/highuid.h>
#include <kavro/membarrier.h>
#include <kavro/mm_types.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

namespace {
// Holds the arguments of the latest recorded call only, so a test has to check it before making
// the next one.
std::vector<long> seen;
// Nothing resets these counters, so tests compare against a value taken beforehand. They are
// atomic because they may be bumped while a second thread runs.
std::atomic<int> ipis{0}, grace_periods{0};
} // namespace

extern "C" {
// The full-width calls record what they were given.
#define FULL(name)                                                                                                 \
    long name(long a, long b, long c, long, long, long)                                                            \
    {                                                                                                              \
        seen = {a, b, c};                                                                                          \
        return 0;                                                                                                  \
    }
// Three recorded arguments are enough for the widest of these calls, sys_setresgid32. Each returns
// 0, which the 16-bit wrappers pass straight back.
FULL(sys_chown32)
FULL(sys_lchown32)
FULL(sys_fchown32)
FULL(sys_setuid32)
FULL(sys_setgid32)
FULL(sys_setreuid32)
FULL(sys_setregid32)
FULL(sys_setresuid32)
FULL(sys_setresgid32)
long sys_setfsuid32(long, long, long, long, long, long) { return 70000; }
// This value fits in 16 bits and must come back unchanged, while the 70000 from sys_setfsuid32
// must come back as the overflow identity.
long sys_setfsgid32(long, long, long, long, long, long) { return 1000; }
long sys_getuid(long, long, long, long, long, long);
long sys_geteuid(long, long, long, long, long, long);
long sys_getgid(long, long, long, long, long, long);
long sys_getegid(long, long, long, long, long, long);
long sys_getresuid(long, long, long, long, long, long);
long sys_getgroups(long, long, long, long, long, long);
long sys_setuid(long, long, long, long, long, long);
long sys_setresgid(long, long, long, long, long, long);
long sys_chown(long, long, long, long, long, long);
long sys_setfsuid(long, long, long, long, long, long);
long sys_setfsgid(long, long, long, long, long, long);
long sys_setgroups(long, long, long, long, long, long);

// The common setgroups steps record the list the 16-bit call widened.
std::vector<kgid_t> group_list;
// Stands in for the common steps by running fill on a temporary group_info. The list is recorded
// even when fill fails, with zeros for the ids it did not reach.
long set_groups_from_user(long size, const void *list, bool (*fill)(group_info *gi, const void *list))
{
    group_info *gi = (group_info *)calloc(1, sizeof(group_info) + (size_t)size * sizeof(kgid_t));
    // Must precede fill, which loops up to ngroups; left at the zero from calloc, no id would be
    // read.
    gi->ngroups = (unsigned int)size;
    bool ok = fill(gi, list);
    // The ids are copied out here because gi is freed on the next line.
    group_list.assign(gi->gid, gi->gid + size);
    free(gi);
    return ok ? 0 : -EFAULT;
}

// Counts the request and returns at once, without waiting for any grace period.
void synchronize_rcu(void) { grace_periods++; }
void arch_send_call_function_single_ipi(int) { ipis++; }
// Adds one per CPU in the mask, so mask 0x4 counts the same as one single-CPU call and the tests
// need not care which route is taken.
void arch_send_call_function_ipi_mask(unsigned long mask) { ipis += __builtin_popcountl(mask); }
}

namespace {

TEST(Uid16, ResultsAbove65535ReadAsTheOverflowIdentity)
{
    static const kgid_t groups[] = {5, 70000, 65535};
    // Starting from init_cred keeps the fields the test does not set at usable values.
    cred c = init_cred;
    c.uid = 70000;
    c.euid = 1000;
    // 65536 is the smallest id that does not fit; 65535, used for gid below, is the largest that
    // does.
    c.suid = 65536;
    c.gid = 65535;
    c.egid = 100000;
    c.ngroups = 3;
    c.groups = groups;
    // c lives on this test's stack, so the override has to be lifted before the test returns.
    override_creds_all(&c);
    EXPECT_EQ(sys_getuid(0, 0, 0, 0, 0, 0), 65534);
    EXPECT_EQ(sys_geteuid(0, 0, 0, 0, 0, 0), 1000);
    EXPECT_EQ(sys_getgid(0, 0, 0, 0, 0, 0), 65535);
    EXPECT_EQ(sys_getegid(0, 0, 0, 0, 0, 0), 65534);
    old_uid_t r, e, s;
    EXPECT_EQ(sys_getresuid((long)&r, (long)&e, (long)&s, 0, 0, 0), 0);
    EXPECT_EQ(r, 65534);
    EXPECT_EQ(e, 1000);
    EXPECT_EQ(s, 65534);
    // The null second pointer makes the middle write fail, and that alone fails the whole call.
    EXPECT_EQ(sys_getresuid((long)&r, 0, (long)&s, 0, 0, 0), -EFAULT);
    old_gid_t list[3];
    EXPECT_EQ(sys_getgroups(0, 0, 0, 0, 0, 0), 3);
    EXPECT_EQ(sys_getgroups(2, (long)list, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_getgroups(-1, (long)list, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_getgroups(3, (long)list, 0, 0, 0, 0), 3);
    EXPECT_EQ(list[0], 5);
    EXPECT_EQ(list[1], 65534);
    EXPECT_EQ(list[2], 65535);
    // The overflow identity is a setting.
    overflowuid = 99;
    EXPECT_EQ(sys_getuid(0, 0, 0, 0, 0, 0), 99);
    // Put back for the tests that follow: the setfsuid check below expects 65534 again.
    overflowuid = 65534;
    override_creds_all(nullptr);
}

TEST(Uid16, ArgumentsWidenAnd65535MeansUnchanged)
{
    EXPECT_EQ(sys_setuid(1000, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(seen[0], 1000);
    EXPECT_EQ(sys_setuid(65535, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(seen[0], -1);
    // Only the low 16 bits of an argument count.
    EXPECT_EQ(sys_setuid(0x10005, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(seen[0], 5);
    EXPECT_EQ(sys_setresgid(65535, 7, 0xffff, 0, 0, 0), 0);
    EXPECT_EQ(seen, (std::vector<long>{-1, 7, -1}));
    // 0x1234 stands for the path pointer and must arrive as given, with only user and group
    // widened.
    EXPECT_EQ(sys_chown(0x1234, 65535, 20, 0, 0, 0), 0);
    EXPECT_EQ(seen, (std::vector<long>{0x1234, -1, 20}));
    // The previous fs identity is narrowed too.
    EXPECT_EQ(sys_setfsuid(1, 0, 0, 0, 0, 0), 65534);
    EXPECT_EQ(sys_setfsgid(1, 0, 0, 0, 0, 0), 1000);
}

TEST(Uid16, SetgroupsWidensEachId)
{
    // The element type has to match the 16-bit ids the call reads, or the entries would be picked
    // up at the wrong offsets.
    unsigned short list[3] = {5, 65535, 1000};
    EXPECT_EQ(sys_setgroups(3, (long)list, 0, 0, 0, 0), 0);
    // The stub accepts every id, so this shows the widening of 65535 and not its refusal.
    EXPECT_EQ(group_list, (std::vector<kgid_t>{5, INVALID_GID, 1000}));
}

TEST(Membarrier, QueryFlagsAndUnknownCommands)
{
    // 127 is the low seven bits, one for each supported command; 128, the next bit up, is refused
    // below.
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_QUERY, 0, 0, 0, 0, 0), 127);
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_QUERY, 1, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_GLOBAL, 2, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_membarrier(128, 0, 0, 0, 0, 0), -EINVAL);
    // 3 and 5 each combine two command bits, and a call takes exactly one command.
    for (long cmd : {3l, 5l, 256l, -1l})
        EXPECT_EQ(sys_membarrier(cmd, 0, 0, 0, 0, 0), -EINVAL) << cmd;
    // More than one CPU online: the plain command waits for a grace period.
    int before = grace_periods;
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_GLOBAL, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(grace_periods, before + 1);
}

TEST(Membarrier, PrivateExpeditedNeedsRegistrationAndCallsTheCpusOfTheAddressSpace)
{
    // Zero-initialised, so the address space starts with no registration and both expedited
    // commands must fail with -EPERM.
    mm_struct mm{};
    mm_struct *saved = current->mm;
    current->mm = &mm;
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0, 0, 0, 0), -EPERM);
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0, 0, 0, 0), -EPERM);
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(mm.membarrier_state, MEMBARRIER_STATE_PRIVATE_EXPEDITED);
    // The address space ran on CPUs 0 and 2; the caller is CPU 0: one call, to CPU 2.
    mm.cpu_mask = 0x5;
    int before = ipis;
    std::atomic<bool> stop{false};
    // This thread plays CPU 2. The stubbed interrupt only counts, so a function queued for that
    // CPU runs when this loop polls the queue.
    std::thread cpu2([&] {
        set_cpus_allowed_ptr(current, 1ul << 2);
        while (!stop) {
            flush_smp_call_function_queue();
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0, 0, 0, 0), 0);
    // Set only after the membarrier call has returned, so CPU 2 keeps serving its queue for the
    // whole call.
    stop = true;
    cpu2.join();
    // Mask 0x5 without the caller's own bit 0x1 leaves 0x4, a single CPU.
    EXPECT_EQ(ipis, before + 1);
    // Registration is per command: the earlier one does not cover the SYNC_CORE variant.
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0, 0, 0, 0), -EPERM);
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0, 0, 0, 0), 0);
    mm.cpu_mask = 0x1; // only here: nothing to call
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(ipis, before + 1);
    // mm is a local, so current must stop pointing at it before the test ends; the last check also
    // relies on the restored value.
    current->mm = saved;
    // A kernel thread has no address space to register.
    EXPECT_EQ(sys_membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0, 0, 0, 0), -EINVAL);
}

} // namespace
