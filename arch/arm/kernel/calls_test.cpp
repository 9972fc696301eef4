// The system-call table against the numbering user space uses.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/syscalls.h>

#include <set>
#include <string>

// Checks the names, the unimplemented slots and the dispatch of the system-call table against
// numbers gathered in another translation unit and against literals written here. The struct must
// stay identical to the one beside the array's definition, as both describe the same object. The
// strong sys_getpid in this program gives the dispatch test one handler with a recognisable
// result.
struct uapi_number {
    const char *name;
    unsigned int nr;
};
extern const uapi_number uapi_numbers[];

// A subsystem's handler overrides the weak default.
extern "C" long sys_getpid(long, long, long, long, long, long) { return 4242; }

namespace {

TEST(SyscallTable, FirstSlotsAndSize)
{
    static_assert(sizeof(sys_call_table) / sizeof(sys_call_table[0]) == 452);
    const char *first[] = {"restart_syscall", "exit", "fork", "read", "write", "open", "close"};
    for (unsigned int i = 0; i < 7; i++)
        EXPECT_STREQ(syscall_name(i), first[i]);
    // 452 is the first number past the table, where the lookup must give null and not read on.
    EXPECT_EQ(syscall_name(452), nullptr);
}

TEST(SyscallTable, UserNumbersMatchTheTable)
{
    // The array carries no length; the entry with a null name ends it.
    for (const uapi_number *u = uapi_numbers; u->name; u++) {
        std::string n = u->name;
        // Two entries have no slot of that name: the table size and an ARM-private number far
        // above the range. They are compared as plain values.
        if (n == "__NR_syscalls")
            EXPECT_EQ(u->nr, 452u);
        else if (n == "__ARM_NR_set_tls")
            EXPECT_EQ(u->nr, 0xf0005u);
        else
            EXPECT_STREQ(syscall_name(u->nr), u->name) << u->nr;
    }
    struct Case {
        unsigned int nr;
        const char *name;
    };
    // Literal pairs also catch a mistake that the table and the user header share.
    const Case fixed[] = {{0, "restart_syscall"}, {6, "close"}, {11, "execve"}, {54, "ioctl"}, {120, "clone"},
                          {192, "mmap2"}, {240, "futex"}, {248, "exit_group"}, {270, "arm_fadvise64_64"},
                          {281, "socket"}, {322, "openat"}, {341, "arm_sync_file_range"}, {359, "pipe2"},
                          {384, "getrandom"}, {397, "statx"}, {403, "clock_gettime64"}, {435, "clone3"},
                          {448, "process_mrelease"}, {451, "cachestat"}};
    for (const Case &c : fixed)
        EXPECT_STREQ(syscall_name(c.nr), c.name) << c.nr;
}

TEST(SyscallTable, NotImplementedNumbers)
{
    const std::set<unsigned int> ni = {
        7,   13,  17,  18,  22,  25,  27,  28,  30,  31,  32,  35,  44,  48,  51,  53,  56,
        58,  59,  68,  69,  76,  82,  84,  86,  89,  90,  98,  101, 102, 109, 110, 112, 113,
        117, 123, 127, 130, 131, 134, 135, 137, 149, 166, 167, 169, 188, 189, 222, 223, 249,
        254, 255, 271, 313, 319, 320, 321, 344, 347, 364, 378, 388, 394, 395, 396,
        398, 400, 401, 402, 415, 425, 426, 427, 443, 444, 445, 446, 447, 449, 450, 451};
    // A set drops duplicates, so a number typed twice above would show up here as a smaller count.
    ASSERT_EQ(ni.size(), 82u);
    for (unsigned int nr = 0; nr < NR_syscalls; nr++) {
        EXPECT_EQ(syscall_is_ni_slot(nr), ni.count(nr) == 1) << nr;
        // The handler address is compared only for listed numbers, because an implemented call
        // without a strong definition is a weak alias of the same function.
        if (ni.count(nr)) {
            EXPECT_EQ(sys_call_table[nr], &sys_ni_syscall) << nr;
        } else {
            EXPECT_STRNE(syscall_name(nr), "") << nr;
        }
    }
}

TEST(SyscallTable, NamesAreUnique)
{
    std::set<std::string> seen;
    // Unnamed slots are skipped, since several may be nameless; for the rest, a failed insert
    // reveals a repeated name.
    for (unsigned int nr = 0; nr < NR_syscalls; nr++)
        if (*syscall_name(nr)) {
            EXPECT_TRUE(seen.insert(syscall_name(nr)).second) << syscall_name(nr);
        }
}

TEST(SyscallTable, Dispatch)
{
    struct Case {
        unsigned long nr;
        long want;
    };
    const Case cases[] = {
        {20, 4242},                 // getpid: overridden by a strong definition
        {3, -ENOSYS},               // read: subsystem not linked, the weak default
        {451, -ENOSYS},             // not implemented
        {452, -ENOSYS},             // out of range
        {0xffffffffu, -ENOSYS},
    };
    for (const Case &c : cases)
        EXPECT_EQ(syscall_dispatch(c.nr, 1, 2, 3, 4, 5, 6), c.want) << c.nr;
    // Pins the number user space sees, which the cases above would not notice changing.
    EXPECT_EQ(-ENOSYS, -38);
}

} // namespace
