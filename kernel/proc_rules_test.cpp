// The process rules without tasks: clone requests, wait status words and
// options, signal default actions, and the capability transitions of
// set-ID calls, capset, exec and the capability prctl options.
// The kernel's own definitions come first: the C library's headers that
// the test framework pulls in define some of the same names.
#include <kavro/capability.h>
#include <kavro/clone.h>
#include <kavro/errno.h>
#include <kavro/exit_status.h>
#include <kavro/signal_defs.h>
#include <uapi/kavro/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <kavro/fs.h>

namespace {

// A caller with none of the special conditions set, so a refusal comes from the flags or the
// signal alone.
const clone_caller_view plain_caller = {};

// Runs the flag rules on an otherwise zeroed request. The two made-up destinations differ on
// purpose: with equal ones, asking for both the pidfd and the parent ID would be refused, as the
// legacy test below shows.
int check(u64 flags, int exit_signal = SIGCHLD, const clone_caller_view &v = plain_caller)
{
    kernel_clone_args a;
    memset(&a, 0, sizeof a);
    a.flags = flags;
    a.exit_signal = exit_signal;
    a.pidfd = (int *)0x1000;
    a.parent_tid = (int *)0x2000;
    return clone_check_flags(&a, &v);
}

TEST(CloneFlags, Table)
{
    // The sharing flags form a chain: CLONE_THREAD needs CLONE_SIGHAND, which needs CLONE_VM. That
    // is why CLONE_THREAD with CLONE_VM still fails while CLONE_SIGHAND with CLONE_VM passes.
    struct row {
        u64 flags;
        int want;
    } rows[] = {
        {0, 0},
        {CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SETTLS, 0},
        {CLONE_THREAD, -EINVAL},                        // threads share the handlers
        {CLONE_THREAD | CLONE_VM, -EINVAL},
        {CLONE_SIGHAND, -EINVAL},                       // handlers need the address space
        {CLONE_SIGHAND | CLONE_VM, 0},
        {CLONE_NEWNS | CLONE_FS, -EINVAL},
        {CLONE_NEWUSER | CLONE_FS, -EINVAL},
        {CLONE_NEWPID, -EINVAL},                        // no new name spaces but the network one
        {CLONE_NEWUTS, -EINVAL},
        {CLONE_NEWNET, 0},
        {CLONE_NEWNET | CLONE_NEWUTS, -EINVAL},
        {CLONE_NEWNET | CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD, 0},
        {CLONE_NEWTIME, -EINVAL},
        {CLONE_PIDFD | CLONE_DETACHED, -EINVAL},
        {CLONE_PIDFD | CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, -EINVAL},
        {CLONE_PIDFD, 0},
        {CLONE_PIDFD | CLONE_PARENT_SETTID, 0},         // different destinations
        {CLONE_PARENT, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(check(r.flags), r.want) << std::hex << r.flags;
}

TEST(CloneFlags, CallerState)
{
    clone_caller_view init = {};
    init.unkillable = true;
    EXPECT_EQ(check(CLONE_PARENT, SIGCHLD, init), -EINVAL); // init may not make siblings
    EXPECT_EQ(check(0, SIGCHLD, init), 0);
    // Children would go to another pid name space, so a thread, which has to stay with its group,
    // is refused while an ordinary child is allowed.
    clone_caller_view pidns = {};
    pidns.pid_ns_for_children_differs = true;
    EXPECT_EQ(check(CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, SIGCHLD, pidns), -EINVAL);
    EXPECT_EQ(check(0, SIGCHLD, pidns), 0);
    // The same idea for time: sharing the address space with a child in another time name space is
    // refused, a separate one is fine.
    clone_caller_view timens = {};
    timens.time_ns_for_children_differs = true;
    EXPECT_EQ(check(CLONE_VM, SIGCHLD, timens), -EINVAL);
    EXPECT_EQ(check(0, SIGCHLD, timens), 0);
}

TEST(CloneLegacy, ArgumentOrderAndSharedPidfdPointer)
{
    kernel_clone_args k;
    // The old call packs the exit signal into the low byte of the flags. The conversion has to
    // split them, so SIGUSR1 must be gone from `flags` and appear in `exit_signal`.
    ASSERT_EQ(clone_args_from_legacy(&k, CLONE_VM | CLONE_SETTLS | SIGUSR1, 0x5000, 0x6000, 0x7000, 0x8000), 0);
    EXPECT_EQ(k.flags, CLONE_VM | CLONE_SETTLS);
    EXPECT_EQ(k.exit_signal, SIGUSR1);
    EXPECT_EQ(k.stack, 0x5000u);
    EXPECT_EQ((uintptr_t)k.parent_tid, 0x6000u);
    EXPECT_EQ((uintptr_t)k.pidfd, 0x6000u);
    EXPECT_EQ(k.tls, 0x7000u);
    EXPECT_EQ((uintptr_t)k.child_tid, 0x8000u);
    // One pointer for both: the pidfd and the parent ID cannot both be asked.
    ASSERT_EQ(clone_args_from_legacy(&k, CLONE_PIDFD | CLONE_PARENT_SETTID | SIGCHLD, 0, 0x6000, 0, 0), 0);
    // The conversion itself succeeds and stores 0x6000 in both pointers; it is the later flag
    // check that sees the clash. Callers therefore need both steps, in this order.
    EXPECT_EQ(clone_check_flags(&k, &plain_caller), -EINVAL);
    // A signal number beyond 64 in the low byte.
    EXPECT_EQ(clone_args_from_legacy(&k, 65, 0, 0, 0, 0), -EINVAL);
}

// Lays a clone_args block over a raw byte buffer, so a test can set named fields and also poke
// bytes past the end of the structure. The buffer is larger than 4097 bytes, the longest size
// tried, so no run claims more memory than there is.
struct Clone3 : ::testing::Test {
    u8 buf[4200];
    clone_args *a = (clone_args *)buf;
    kernel_clone_args k;
    void SetUp() override
    {
        memset(buf, 0, sizeof buf);
        // The zeroed block plus this signal is a valid plain request; the tests change one thing
        // from there.
        a->exit_signal = SIGCHLD;
    }
    // The buffer's ordinary address plays the user pointer, and the converted request is left in
    // `k`.
    int run(unsigned long size) { return clone3_args_from_user(&k, buf, size); }
};

TEST_F(Clone3, Sizes)
{
    // 64 bytes is the smallest block accepted and 88 the full known one. Longer blocks pass up to
    // 4096 as long as the tail is zero, so a newer program can run here if it uses no newer field.
    EXPECT_EQ(run(63), -EINVAL);
    EXPECT_EQ(run(64), 0);
    EXPECT_EQ(run(88), 0);
    EXPECT_EQ(run(4096), 0);
    // Too long by one byte, and refused although the whole block is zero in the tail.
    EXPECT_EQ(run(4097), -E2BIG);
    buf[95] = 1; // a non-zero byte in the tail past 88
    EXPECT_EQ(run(96), -E2BIG);
    // The byte at 95 is still set, but a size of 88 ends before it, so it must not be looked at.
    EXPECT_EQ(run(88), 0);
    buf[95] = 0;
    // The last byte of the largest block: the tail check has to run to the very end.
    buf[4095] = 1;
    EXPECT_EQ(run(4096), -E2BIG);
    EXPECT_EQ(clone3_args_from_user(&k, nullptr, 64), -EFAULT);
}

TEST_F(Clone3, VersionZeroLeavesTheRestZero)
{
    a->set_tid = 0x1234; // beyond the 64 bytes given: ignored
    a->set_tid_size = 1;
    EXPECT_EQ(run(64), 0);
    // The fixture does not initialise `k`, so this zero has to be written by the conversion.
    EXPECT_EQ(k.set_tid_size, 0u);
}

TEST_F(Clone3, FieldChecks)
{
    // The signal is 64 bits wide here, so bits above the low byte are refused instead of being cut
    // off. A thread must have no exit signal, nor may CLONE_PARENT carry one. Stack and size go
    // together: one without the other fails. For the range rows, 0xbeff0000 + 0x10000 ends at
    // 0xbf000000 and passes, while + 0x20000 ends at 0xbf010000 and does not.
    struct row {
        u64 flags, exit_signal, stack, stack_size;
        int want;
    } rows[] = {
        {0, 65, 0, 0, -EINVAL},
        {0, 0x100 | SIGCHLD, 0, 0, -EINVAL},
        {1ull << 34, SIGCHLD, 0, 0, -EINVAL},
        {CLONE_CLEAR_SIGHAND, SIGCHLD, 0, 0, 0},
        {CLONE_CLEAR_SIGHAND | CLONE_SIGHAND | CLONE_VM, SIGCHLD, 0, 0, -EINVAL},
        {CLONE_DETACHED, SIGCHLD, 0, 0, -EINVAL},
        {0x10, SIGCHLD, 0, 0, -EINVAL}, // the signal bits of clone
        {CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, SIGCHLD, 0, 0, -EINVAL},
        {CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, 0, 0, 0, 0},
        {CLONE_PARENT, SIGCHLD, 0, 0, -EINVAL},
        {0, SIGCHLD, 0, 4096, -EINVAL},
        {0, SIGCHLD, 0x10000, 0, -EINVAL},
        {0, SIGCHLD, 0x10000, 0x1000, 0},
        {0, SIGCHLD, 0xbeff0000, 0x20000, -EINVAL}, // beyond the user range
        {0, SIGCHLD, 0xbeff0000, 0x10000, 0},
    };
    for (const auto &r : rows) {
        // Called by hand so that no field of the previous row leaks into this one.
        SetUp();
        a->flags = r.flags;
        a->exit_signal = r.exit_signal;
        a->stack = r.stack;
        a->stack_size = r.stack_size;
        EXPECT_EQ(run(88), r.want) << std::hex << r.flags << " " << r.exit_signal << " " << r.stack;
    }
    SetUp();
    // Here the caller gives the lowest address and a length, and the conversion adds them. The
    // legacy call hands over the stack pointer itself, which is why 0x5000 came through unchanged
    // there.
    a->stack = 0x10000;
    a->stack_size = 0x1000;
    ASSERT_EQ(run(88), 0);
    EXPECT_EQ(k.stack, 0x11000u); // the top of the stack
}

TEST_F(Clone3, SetTid)
{
    pid_t_k tids[2] = {42, 43};
    // The cast through uintptr_t widens the address without sign extension on a 32-bit build.
    a->set_tid = (u64)(uintptr_t)tids;
    a->set_tid_size = 0;
    EXPECT_EQ(run(88), -EINVAL); // an array without a length
    a->set_tid = 0;
    a->set_tid_size = 1;
    EXPECT_EQ(run(88), -EINVAL); // a length without an array
    a->set_tid = (u64)(uintptr_t)tids;
    // One more than 32, the limit on nested pid name spaces. The array holds just two entries, so
    // the count has to be refused on its own.
    a->set_tid_size = 33;
    EXPECT_EQ(run(88), -EINVAL);
    a->set_tid_size = 1;
    ASSERT_EQ(run(88), 0);
    EXPECT_EQ(k.set_tid[0], 42);
    a->flags = CLONE_INTO_CGROUP;
    // One above the largest int, so it cannot be a file descriptor.
    a->cgroup = 0x80000000ull;
    EXPECT_EQ(run(88), -EINVAL);
    a->cgroup = 3;
    // With 80 bytes the block ends just where `cgroup` begins. The flag would then ask for a field
    // the caller did not pass, which is an error and not a descriptor of 0.
    EXPECT_EQ(run(80), -EINVAL); // the cgroup field needs the full block
    EXPECT_EQ(run(88), 0);
}

TEST(WaitStatus, Words)
{
    EXPECT_EQ(status_exited(0), 0);
    // The exit code sits in bits 8 to 15, so 3 becomes 0x300. Codes are cut to a byte first: 0x1ff
    // and -1 both leave 0xff.
    EXPECT_EQ(status_exited(3), 0x300);
    EXPECT_EQ(status_exited(0x1ff), 0xff00); // the low byte counts
    EXPECT_EQ(status_exited(-1), 0xff00);
    EXPECT_EQ(status_signaled(SIGKILL, false), 9);
    // SIGSEGV is 11, 0x0b, and a core dump adds 0x80, giving 0x8b. Without a dump the word is the
    // bare signal number.
    EXPECT_EQ(status_signaled(SIGSEGV, true), 0x8b);
    // A stop puts 0x7f in the low byte and the signal above it: SIGTSTP is 20, 0x14, hence 0x147f.
    EXPECT_EQ(status_stopped(SIGTSTP), 0x147f);
    EXPECT_EQ(status_continued(), 0xffff);
}

TEST(WaitStatus, Wait4Options)
{
    // Tries the option bits one at a time, so a bit accepted by mistake shows up as well as one
    // wrongly refused.
    for (unsigned bit = 0; bit < 32; bit++) {
        unsigned o = 1u << bit;
        bool ok = o == WNOHANG || o == WUNTRACED || o == WCONTINUED || o == __WNOTHREAD || o == __WALL || o == __WCLONE;
        // __WCLONE is bit 31; an accepted word with it set must not come out negative, or it would
        // read as an error.
        EXPECT_EQ(wait4_options(o) < 0, !ok) << bit;
        if (ok) {
            // wait4 waits for exited children without being asked, so the converted word carries
            // WEXITED.
            EXPECT_TRUE(wait4_options(o) & WEXITED);
        }
    }
    EXPECT_EQ(wait4_options(WEXITED), -EINVAL); // wait4 adds it; it does not take it
    EXPECT_EQ(waitid_options(0), -EINVAL);      // one of the states is needed
    // WNOHANG says how to wait, not what for, so it does not count as a state.
    EXPECT_EQ(waitid_options(WNOHANG), -EINVAL);
    EXPECT_EQ(waitid_options(WEXITED | WNOWAIT), (long)(WEXITED | WNOWAIT));
    EXPECT_EQ(waitid_options(WSTOPPED | 0x100), -EINVAL);
}

TEST(Signals, DefaultActions)
{
    struct row {
        int sig;
        sig_default want;
    } rows[] = {
        {SIGHUP, sig_default::terminate}, {SIGINT, sig_default::terminate}, {SIGQUIT, sig_default::core},
        {SIGILL, sig_default::core},      {SIGTRAP, sig_default::core},     {SIGABRT, sig_default::core},
        {SIGBUS, sig_default::core},      {SIGFPE, sig_default::core},      {SIGKILL, sig_default::terminate},
        {SIGUSR1, sig_default::terminate}, {SIGSEGV, sig_default::core},    {SIGPIPE, sig_default::terminate},
        {SIGALRM, sig_default::terminate}, {SIGTERM, sig_default::terminate}, {SIGSTKFLT, sig_default::terminate},
        {SIGCHLD, sig_default::ignore},   {SIGCONT, sig_default::cont},     {SIGSTOP, sig_default::stop},
        {SIGTSTP, sig_default::stop},     {SIGTTIN, sig_default::stop},     {SIGTTOU, sig_default::stop},
        {SIGURG, sig_default::ignore},    {SIGXCPU, sig_default::core},     {SIGXFSZ, sig_default::core},
        {SIGVTALRM, sig_default::terminate}, {SIGPROF, sig_default::terminate}, {SIGWINCH, sig_default::ignore},
        {SIGIO, sig_default::terminate},  {SIGPWR, sig_default::terminate}, {SIGSYS, sig_default::core},
        {SIGRTMIN, sig_default::terminate}, {64, sig_default::terminate},
    };
    // The enum values are cast to int so that the test framework can compare and print them.
    for (const auto &r : rows)
        EXPECT_EQ((int)sig_default_action(r.sig), (int)r.want) << r.sig;
    // The two signals a process cannot catch, block or ignore.
    EXPECT_TRUE(sig_kernel_only(SIGKILL));
    EXPECT_TRUE(sig_kernel_only(SIGSTOP));
    EXPECT_FALSE(sig_kernel_only(SIGTERM));
    EXPECT_TRUE(valid_signal(64));
    EXPECT_FALSE(valid_signal(65));
    // Signal n is bit n - 1, as there is no signal 0 in a set: 64 gives the top bit and 1 the
    // lowest.
    sigset_k s = 0;
    sigaddset(&s, 64);
    sigaddset(&s, 1);
    EXPECT_EQ(s, 0x8000000000000001ull);
}

TEST(Signals, SiginfoLayout)
{
    EXPECT_EQ(sizeof(kernel_siginfo), 128u);
    // The part that depends on the kind of signal starts right after three 4-byte integers, as in
    // the 32-bit ABI. An 8-byte pointer in that part would be aligned to 16 and move the fields
    // programs read.
    EXPECT_EQ(offsetof(kernel_siginfo, proc.pid), 12u);
    EXPECT_EQ(offsetof(kernel_siginfo, proc.uid), 16u);
    EXPECT_EQ(offsetof(kernel_siginfo, proc.status), 20u);
    // The same offset as `proc.pid`: the variants overlay one another, so which one is meaningful
    // depends on the signal.
    EXPECT_EQ(offsetof(kernel_siginfo, fault.addr), 12u);
}

// User and group IDs are 0 from the initialiser, and the inheritable and ambient sets stay empty.
cred root()
{
    cred c = {};
    c.cap_effective = c.cap_permitted = c.cap_bset = CAP_VALID_MASK;
    return c;
}

// An ordinary user, with group IDs equal to the user ID. It holds no capability, but its full
// bounding set lets an exec grant one.
cred user(kuid_t uid)
{
    cred c = {};
    c.uid = c.euid = c.suid = c.fsuid = uid;
    c.gid = c.egid = c.sgid = c.fsgid = uid;
    c.cap_bset = CAP_VALID_MASK;
    return c;
}

TEST(Capabilities, SetuidDropsByTheRootRules)
{
    cred old = root();
    cred n = old;
    // Before the call at least one of real, effective and saved uid was 0 and afterwards none is;
    // that is the condition for losing the permitted set.
    n.uid = n.euid = n.suid = n.fsuid = 1000;
    cap_task_fix_setuid(&n, &old, LSM_SETID_RES);
    EXPECT_EQ(n.cap_permitted, 0u);
    EXPECT_EQ(n.cap_effective, 0u);

    // Keep-capabilities keeps the permitted set, not the effective one.
    n = old;
    // Without this bit the same change empties both sets, as above. The program can raise the
    // effective set again itself from what it kept.
    n.securebits = issecure_mask(SECURE_KEEP_CAPS);
    n.uid = n.euid = n.suid = 1000;
    cap_task_fix_setuid(&n, &old, LSM_SETID_RES);
    EXPECT_EQ(n.cap_permitted, CAP_VALID_MASK);
    EXPECT_EQ(n.cap_effective, 0u);

    // Only the effective uid leaves 0: the effective set goes, and comes
    // back from the permitted one when it returns to 0.
    n = old;
    // The real and saved uid are still 0, so the permitted set survives and the step can be
    // undone.
    n.euid = 1000;
    cap_task_fix_setuid(&n, &old, LSM_SETID_RE);
    EXPECT_EQ(n.cap_effective, 0u);
    EXPECT_EQ(n.cap_permitted, CAP_VALID_MASK);
    cred back = n;
    back.euid = 0;
    // The state after the first change serves as the old credentials here, since the rule compares
    // the two effective uids.
    cap_task_fix_setuid(&back, &n, LSM_SETID_RE);
    EXPECT_EQ(back.cap_effective, CAP_VALID_MASK);

    // The file-system uid drops the file-system capabilities only.
    n = old;
    n.fsuid = 1000;
    cap_task_fix_setuid(&n, &old, LSM_SETID_FS);
    EXPECT_EQ(n.cap_effective, CAP_VALID_MASK & ~CAP_FS_MASK);
    // Changing owners belongs to the file-system group of capabilities, sending signals does not,
    // so one goes and the other stays.
    EXPECT_FALSE(n.cap_effective & CAP_TO_MASK(CAP_CHOWN));
    EXPECT_TRUE(n.cap_effective & CAP_TO_MASK(CAP_KILL));

    // No fix-up asked for.
    n = old;
    n.securebits = issecure_mask(SECURE_NO_SETUID_FIXUP);
    n.uid = n.euid = n.suid = 1000;
    cap_task_fix_setuid(&n, &old, LSM_SETID_RES);
    EXPECT_EQ(n.cap_effective, CAP_VALID_MASK);
}

TEST(Capabilities, Capset)
{
    cred old = user(1000);
    // Two capabilities are permitted and none is effective or inheritable, so what a call below
    // accepts comes from the permitted set.
    old.cap_permitted = CAP_TO_MASK(CAP_KILL) | CAP_TO_MASK(CAP_NET_RAW);
    cred n = old;
    // The sets are passed in the order effective, inheritable, permitted.
    EXPECT_EQ(cap_capset(&n, &old, CAP_TO_MASK(CAP_KILL), 0, old.cap_permitted), 0);
    EXPECT_EQ(n.cap_effective, CAP_TO_MASK(CAP_KILL));
    n = old;
    EXPECT_EQ(cap_capset(&n, &old, 0, 0, old.cap_permitted | CAP_TO_MASK(CAP_SYS_ADMIN)), -EPERM); // no growth
    EXPECT_EQ(cap_capset(&n, &old, CAP_TO_MASK(CAP_SYS_ADMIN), 0, old.cap_permitted), -EPERM);    // E within P
    EXPECT_EQ(cap_capset(&n, &old, 0, CAP_TO_MASK(CAP_SYS_ADMIN), old.cap_permitted), -EPERM);    // I within P
    EXPECT_EQ(cap_capset(&n, &old, 0, CAP_TO_MASK(CAP_NET_RAW), old.cap_permitted), 0);
    // CAP_NET_RAW is still permitted and was accepted as inheritable one call earlier; emptying
    // the bounding set alone turns the same request into a refusal.
    old.cap_bset = 0;
    EXPECT_EQ(cap_capset(&n, &old, 0, CAP_TO_MASK(CAP_NET_RAW), old.cap_permitted), -EPERM); // I within the bound
}

// Builds the bytes of a file-capability attribute: a word with revision and flag, the low halves
// of the permitted and inheritable sets, then their high halves. Five words make 20 bytes;
// revision 3 adds the root ID for 24.
std::vector<u8> vfs_caps(u32 rev, bool effective, u64 permitted, u64 inheritable, u32 rootid = 0)
{
    std::vector<u8> v;
    // Appends a word lowest byte first, the order of the stored format, whatever the byte order of
    // the machine running the test.
    auto put = [&](u32 x) {
        for (int i = 0; i < 4; i++)
            v.push_back((u8)(x >> (8 * i)));
    };
    // On a file, effective is a single flag for the whole permitted set, not a set of its own.
    put(rev | (effective ? VFS_CAP_FLAGS_EFFECTIVE : 0));
    put((u32)permitted);
    put((u32)inheritable);
    put((u32)(permitted >> 32));
    put((u32)(inheritable >> 32));
    if (rev == VFS_CAP_REVISION_3)
        put(rootid);
    return v;
}

TEST(Capabilities, ExecPlainProgramByUserAndRoot)
{
    // Starts true, so the false expected below has to be written by the call.
    bool secure = true;
    cred old = user(1000), n = old;
    inode ino = {};
    ino.i_mode = S_IFREG | 0755;
    // The null pointer and 0 mean a file without a capability attribute. The two flags after them
    // stand for a nosuid mount and for no_new_privs.
    ASSERT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, nullptr, 0, false, false, &secure), 0);
    EXPECT_EQ(n.cap_permitted, 0u);
    EXPECT_FALSE(secure);

    old = root();
    n = old;
    // Root gets the full sets from a plain file, yet the exec is not marked secure because it
    // gains nothing it did not hold.
    ASSERT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, nullptr, 0, false, false, &secure), 0);
    EXPECT_EQ(n.cap_permitted, CAP_VALID_MASK);
    EXPECT_EQ(n.cap_effective, CAP_VALID_MASK);
    EXPECT_FALSE(secure);
}

TEST(Capabilities, ExecSetuidRoot)
{
    bool secure = false;
    cred old = user(1000), n = old;
    inode ino = {};
    ino.i_mode = S_IFREG | S_ISUID | 0755;
    ino.i_uid = 0;
    // Effective and saved uid become the file's owner while the real uid stays 1000. Since the
    // effective uid is now 0, the root rule fills the capability sets too.
    ASSERT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, nullptr, 0, false, false, &secure), 0);
    EXPECT_EQ(n.euid, 0u);
    EXPECT_EQ(n.suid, 0u);
    EXPECT_EQ(n.uid, 1000u);
    EXPECT_EQ(n.cap_effective, CAP_VALID_MASK);
    EXPECT_TRUE(secure);

    // On a nosuid mount, or with no_new_privs, nothing changes.
    n = old;
    // The call still succeeds: the set-ID bit is passed over and the program runs with the
    // caller's own rights.
    ASSERT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, nullptr, 0, true, false, &secure), 0);
    EXPECT_EQ(n.euid, 1000u);
    EXPECT_EQ(n.cap_effective, 0u);
    EXPECT_FALSE(secure);
    n = old;
    ASSERT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, nullptr, 0, false, true, &secure), 0);
    EXPECT_EQ(n.euid, 1000u);
    EXPECT_EQ(n.cap_permitted, 0u);
    EXPECT_FALSE(secure);
}

TEST(Capabilities, ExecFileCapabilities)
{
    bool secure = false;
    cred old = user(1000), n = old;
    inode ino = {};
    ino.i_mode = S_IFREG | 0755;
    auto x = vfs_caps(VFS_CAP_REVISION_2, true, CAP_TO_MASK(CAP_NET_RAW), 0);
    ASSERT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, x.data(), (int)x.size(), false, false, &secure), 0);
    EXPECT_EQ(n.cap_permitted, CAP_TO_MASK(CAP_NET_RAW));
    EXPECT_EQ(n.cap_effective, CAP_TO_MASK(CAP_NET_RAW));
    // No uid changed here; gaining a capability from the file is enough to mark the exec secure.
    EXPECT_TRUE(secure);

    // Without the effective bit the capability is permitted only.
    n = old;
    x = vfs_caps(VFS_CAP_REVISION_2, false, CAP_TO_MASK(CAP_NET_RAW), 0);
    ASSERT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, x.data(), (int)x.size(), false, false, &secure), 0);
    EXPECT_EQ(n.cap_permitted, CAP_TO_MASK(CAP_NET_RAW));
    EXPECT_EQ(n.cap_effective, 0u);

    // The bounding set limits the file's permitted set; a high capability
    // in the second word counts.
    n = old;
    old.cap_bset = CAP_TO_MASK(CAP_CHECKPOINT_RESTORE);
    // Set in both credentials, so the result does not depend on which of them the rule reads.
    n.cap_bset = old.cap_bset;
    // CAP_NET_RAW lies outside the bounding set and is dropped without failing the exec.
    // CAP_CHECKPOINT_RESTORE is number 40, bit 8 of the high word, so it is lost if just the low
    // words are read.
    x = vfs_caps(VFS_CAP_REVISION_3, true, CAP_TO_MASK(CAP_NET_RAW) | CAP_TO_MASK(CAP_CHECKPOINT_RESTORE), 0);
    ASSERT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, x.data(), (int)x.size(), false, false, &secure), 0);
    EXPECT_EQ(n.cap_permitted, CAP_TO_MASK(CAP_CHECKPOINT_RESTORE));
    // The next step copies `old`, so the narrowed bound has to be undone first.
    old.cap_bset = CAP_VALID_MASK;

    // v3 for another name space's root: ignored.
    n = old;
    // Root ID 100000 is not this name space's root. The exec goes on with no capability granted,
    // unlike the malformed attributes below, which stop it.
    x = vfs_caps(VFS_CAP_REVISION_3, true, CAP_TO_MASK(CAP_NET_RAW), 0, 100000);
    ASSERT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, x.data(), (int)x.size(), false, false, &secure), 0);
    EXPECT_EQ(n.cap_permitted, 0u);

    // Bad sizes and revisions fail the exec.
    n = old;
    x = vfs_caps(VFS_CAP_REVISION_2, true, 1, 0);
    // 21 bytes, where revision 2 requires exactly 20.
    x.push_back(0);
    EXPECT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, x.data(), (int)x.size(), false, false, &secure), -EINVAL);
    x = vfs_caps(0x04000000, true, 1, 0);
    EXPECT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, x.data(), (int)x.size(), false, false, &secure), -EINVAL);
}

TEST(Capabilities, ExecAmbient)
{
    bool secure = true;
    cred old = user(1000);
    // A capability may be ambient only while it is both permitted and inheritable, so the three
    // sets are filled together.
    old.cap_permitted = old.cap_inheritable = old.cap_ambient = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    cred n = old;
    inode ino = {};
    ino.i_mode = S_IFREG | 0755;
    // With an empty ambient set this file would leave the user nothing, as the plain-program test
    // shows. The ambient set carries the capability over, and since it was held before, the exec
    // is not secure.
    ASSERT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, nullptr, 0, false, false, &secure), 0);
    EXPECT_EQ(n.cap_ambient, CAP_TO_MASK(CAP_NET_BIND_SERVICE));
    EXPECT_EQ(n.cap_permitted, CAP_TO_MASK(CAP_NET_BIND_SERVICE));
    EXPECT_EQ(n.cap_effective, CAP_TO_MASK(CAP_NET_BIND_SERVICE));
    EXPECT_FALSE(secure);
    // A set-ID program clears the ambient set.
    n = old;
    ino.i_mode = S_IFREG | S_ISUID | 0755;
    // The owner is not root, so no root rule refills the sets: the ambient capability is lost and
    // nothing takes its place.
    ino.i_uid = 2000;
    ASSERT_EQ(cap_bprm_creds_from_file(&n, &old, &ino, nullptr, 0, false, false, &secure), 0);
    EXPECT_EQ(n.cap_ambient, 0u);
    EXPECT_EQ(n.cap_permitted, 0u);
    EXPECT_EQ(n.euid, 2000u);
    EXPECT_TRUE(secure);
}

TEST(Capabilities, Prctl)
{
    // Set by the call when the new credentials were changed and are to be put into effect.
    bool commit = false;
    cred old = root(), n = old;
    EXPECT_EQ(cap_task_prctl(&n, &old, PR_CAPBSET_READ, CAP_KILL, 0, 0, 0, &commit), 1);
    EXPECT_EQ(cap_task_prctl(&n, &old, PR_CAPBSET_READ, CAP_LAST_CAP + 1, 0, 0, 0, &commit), -EINVAL);
    // Dropping from the bounding set takes a capability of its own: root passes, and the plain
    // user below gets -EPERM for the same request.
    EXPECT_EQ(cap_task_prctl(&n, &old, PR_CAPBSET_DROP, CAP_KILL, 0, 0, 0, &commit), 0);
    EXPECT_TRUE(commit);
    EXPECT_FALSE(n.cap_bset & CAP_TO_MASK(CAP_KILL));
    cred u = user(1000), un = u;
    EXPECT_EQ(cap_task_prctl(&un, &u, PR_CAPBSET_DROP, CAP_KILL, 0, 0, 0, &commit), -EPERM);
    EXPECT_EQ(cap_task_prctl(&un, &u, PR_SET_KEEPCAPS, 2, 0, 0, 0, &commit), -EINVAL);
    EXPECT_EQ(cap_task_prctl(&un, &u, PR_SET_KEEPCAPS, 1, 0, 0, 0, &commit), 0);
    EXPECT_TRUE(un.securebits & issecure_mask(SECURE_KEEP_CAPS));
    EXPECT_EQ(cap_task_prctl(&un, &u, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_KILL, 0, 0, &commit), -EPERM);
    // Raising needs the capability in both sets; with neither, the same call failed just before.
    u.cap_permitted = u.cap_inheritable = CAP_TO_MASK(CAP_KILL);
    un = u;
    EXPECT_EQ(cap_task_prctl(&un, &u, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_KILL, 0, 0, &commit), 0);
    EXPECT_EQ(un.cap_ambient, CAP_TO_MASK(CAP_KILL));
    // Clearing the ambient set names no capability, so a non-zero argument is refused instead of
    // being ignored.
    EXPECT_EQ(cap_task_prctl(&un, &u, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 1, 0, 0, &commit), -EINVAL);
    EXPECT_EQ(cap_task_prctl(&un, &u, PR_CAP_AMBIENT, 9, CAP_KILL, 0, 0, &commit), -EINVAL);
    EXPECT_EQ(cap_task_prctl(&un, &u, 1, 0, 0, 0, 0, &commit), -ENOSYS); // not a capability option
    // Locked secure bits stay.
    old.securebits = issecure_mask(SECURE_NOROOT) | issecure_mask(SECURE_NOROOT_LOCKED);
    n = old;
    // The request keeps the lock but leaves out the bit it guards. Even root cannot do that.
    EXPECT_EQ(cap_task_prctl(&n, &old, PR_SET_SECUREBITS, issecure_mask(SECURE_NOROOT_LOCKED), 0, 0, 0, &commit),
              -EPERM);
    // Keeping the locked pair as it is and adding an unrelated bit is allowed, so the lock covers
    // its own bit and not the whole word.
    EXPECT_EQ(cap_task_prctl(&n, &old, PR_SET_SECUREBITS, old.securebits | issecure_mask(SECURE_KEEP_CAPS), 0, 0, 0,
                             &commit),
              0);
}

} // namespace

#include <kavro/sys_rules.h>

namespace {

TEST(Reboot, MagicAndCommands)
{
    // Any of these four values is accepted as the second magic number; the first has a single
    // valid value.
    const u32 m2[] = {0x28121969, 0x05121996, 0x16041998, 0x20112000};
    for (u32 m : m2)
        EXPECT_EQ(reboot_check(0xfee1dead, m, REBOOT_CMD_RESTART), 0) << std::hex << m;
    // One below a valid second number, then one above the valid first: near misses must fail even
    // with a good command.
    EXPECT_EQ(reboot_check(0xfee1dead, 0x28121968, REBOOT_CMD_RESTART), -EINVAL);
    EXPECT_EQ(reboot_check(0xfee1deae, 0x28121969, REBOOT_CMD_RESTART), -EINVAL);
    const u32 good[] = {0x01234567, 0xa1b2c3d4, 0xcdef0123, 0x4321fedc, 0x89abcdef, 0};
    for (u32 c : good)
        EXPECT_EQ(reboot_check(0xfee1dead, 0x28121969, c), 0) << std::hex << c;
    // Suspend to disk, kexec and anything else.
    const u32 bad[] = {0xd000fce2, 0x45584543, 1, 0xffffffff};
    for (u32 c : bad)
        EXPECT_EQ(reboot_check(0xfee1dead, 0x28121969, c), -EINVAL) << std::hex << c;
}

// Holds the task state the prctl options work on as a plain structure, so the rules run without a
// task. The tests read and set its fields directly to reach cases the calls cannot produce.
struct Prctl : ::testing::Test {
    prctl_state st = {};
    void SetUp() override
    {
        // Current and default slack start equal; the default is what a later request for 0 goes
        // back to.
        st.default_timer_slack_ns = st.timer_slack_ns = 50000;
        // -1 stands for no policy chosen, which the getter reports as 2.
        st.mce_kill = -1;
        st.dumpable = 1;
        strcpy(st.comm, "init");
    }
    // Unused arguments default to 0 because several options refuse a call whose spare arguments
    // are not zero.
    long call(int opt, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
    {
        return prctl_apply(&st, opt, a2, a3, a4, a5);
    }
};

TEST_F(Prctl, Rows)
{
    EXPECT_EQ(call(PR_SET_PDEATHSIG, 65), -EINVAL);
    // 64 is the highest signal number and still valid.
    EXPECT_EQ(call(PR_SET_PDEATHSIG, 64), 0);
    int sig = 0;
    // The signal is delivered through the pointer and the return value is just a status, unlike
    // PR_GET_DUMPABLE, which returns its value.
    EXPECT_EQ(call(PR_GET_PDEATHSIG, (unsigned long)&sig), 0);
    EXPECT_EQ(sig, 64);
    EXPECT_EQ(call(PR_GET_PDEATHSIG, 0), -EFAULT);
    // The setter takes 0 or 1 and no other value.
    EXPECT_EQ(call(PR_SET_DUMPABLE, 2), -EINVAL);
    EXPECT_EQ(call(PR_SET_DUMPABLE, 0), 0);
    EXPECT_EQ(call(PR_GET_DUMPABLE), 0);
    EXPECT_EQ(call(PR_GET_TIMING), 0);
    EXPECT_EQ(call(PR_SET_TIMING, 1), -EINVAL);
    EXPECT_EQ(call(PR_SET_TIMING, 0), 0);
    EXPECT_EQ(call(PR_SET_SECCOMP, 1, 1), -EINVAL);
    EXPECT_EQ(call(PR_SET_SECCOMP, 3), -EINVAL);
    EXPECT_EQ(call(PR_SET_SECCOMP, 1, 0), 0);
    EXPECT_EQ(call(PR_GET_SECCOMP), 1);
    // With no argument, and below with zeros, speculation control is refused.
    EXPECT_EQ(call(PR_GET_SPECULATION_CTRL), -EINVAL);
    EXPECT_EQ(call(PR_SET_SPECULATION_CTRL, 0, 0), -EINVAL);
    EXPECT_EQ(call(PR_SET_MM, 1, 0, 0, 1), -EINVAL);
    EXPECT_EQ(call(9999), -EINVAL);
    EXPECT_EQ(call(5), -EINVAL); // an option number without a row
}

TEST_F(Prctl, Name)
{
    char buf[32] = "abcdefghijklmnopqrst"; // 20 bytes: only 15 are taken
    EXPECT_EQ(call(PR_SET_NAME, (unsigned long)buf), 0);
    EXPECT_STREQ(st.comm, "abcdefghijklmno");
    char out[16];
    // Filled with a non-zero byte so that the comparison of 16 bytes, 15 letters and the
    // terminator, proves the terminator was written.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(call(PR_GET_NAME, (unsigned long)out), 0);
    EXPECT_EQ(memcmp(out, "abcdefghijklmno", 16), 0);
    EXPECT_EQ(call(PR_SET_NAME, 0), -EFAULT);
    EXPECT_STREQ(st.comm, "abcdefghijklmno"); // unchanged by the fault
}

TEST_F(Prctl, TimerSlackAndMemoryErrorPolicy)
{
    EXPECT_EQ(call(PR_SET_TIMERSLACK, 1234), 0);
    EXPECT_EQ(call(PR_GET_TIMERSLACK), 1234);
    EXPECT_EQ(call(PR_SET_TIMERSLACK, 0), 0); // back to the default
    EXPECT_EQ(call(PR_GET_TIMERSLACK), 50000);
    // Stored directly in the state. 2 to the 33rd does not fit a 32-bit result, and its low half
    // is 0, so the getter answers -1 instead of a cut value.
    st.timer_slack_ns = 1ull << 33;
    EXPECT_EQ(call(PR_GET_TIMERSLACK), -1);

    EXPECT_EQ(call(PR_MCE_KILL_GET), 2);
    // The first argument chooses between setting and clearing, the second gives the policy.
    EXPECT_EQ(call(PR_MCE_KILL, 1, 1), 0);
    EXPECT_EQ(call(PR_MCE_KILL_GET), 1);
    EXPECT_EQ(call(PR_MCE_KILL, 1, 0), 0);
    EXPECT_EQ(call(PR_MCE_KILL_GET), 0);
    EXPECT_EQ(call(PR_MCE_KILL, 1, 3), -EINVAL);
    EXPECT_EQ(call(PR_MCE_KILL, 1, 1, 1), -EINVAL);
    // Clearing takes no policy, so a 1 there is an error; with 0 the state returns to unset and
    // the getter to 2.
    EXPECT_EQ(call(PR_MCE_KILL, 0, 1), -EINVAL);
    EXPECT_EQ(call(PR_MCE_KILL, 0, 0), 0);
    EXPECT_EQ(call(PR_MCE_KILL_GET), 2);
    EXPECT_EQ(call(PR_MCE_KILL_GET, 1), -EINVAL);
    EXPECT_EQ(call(PR_MCE_KILL, 2), -EINVAL);
}

TEST_F(Prctl, NoNewPrivsSubreaperThpIoFlusher)
{
    EXPECT_EQ(call(PR_SET_NO_NEW_PRIVS, 1, 1), -EINVAL);
    EXPECT_FALSE(st.no_new_privs); // left clear
    // The flag is one-way: 1 is the sole value accepted, so a task cannot clear it again.
    EXPECT_EQ(call(PR_SET_NO_NEW_PRIVS, 0), -EINVAL);
    EXPECT_EQ(call(PR_SET_NO_NEW_PRIVS, 1), 0);
    EXPECT_EQ(call(PR_GET_NO_NEW_PRIVS), 1);
    EXPECT_EQ(call(PR_GET_NO_NEW_PRIVS, 1), -EINVAL);

    int v = -1;
    // Any non-zero value counts as on and is stored as 1. The answer comes through the pointer, so
    // `v` starts at -1 to show that it was written.
    EXPECT_EQ(call(PR_SET_CHILD_SUBREAPER, 5), 0);
    EXPECT_EQ(call(PR_GET_CHILD_SUBREAPER, (unsigned long)&v), 0);
    EXPECT_EQ(v, 1);

    EXPECT_EQ(call(PR_SET_THP_DISABLE, 1, 0, 1), -EINVAL);
    // Also reduced to 1, but here the getter returns the state directly.
    EXPECT_EQ(call(PR_SET_THP_DISABLE, 7), 0);
    EXPECT_EQ(call(PR_GET_THP_DISABLE), 1);

    EXPECT_EQ(call(PR_SET_IO_FLUSHER, 1), -EPERM);
    // Reading needs the resource right as well as setting, so both fail until it is granted below.
    EXPECT_EQ(call(PR_GET_IO_FLUSHER), -EPERM);
    st.cap_sys_resource = true;
    // With the right in place the value itself is checked: 0 or 1, not any non-zero number as with
    // the subreaper option.
    EXPECT_EQ(call(PR_SET_IO_FLUSHER, 2), -EINVAL);
    EXPECT_EQ(call(PR_SET_IO_FLUSHER, 1), 0);
    EXPECT_EQ(call(PR_GET_IO_FLUSHER), 1);
    EXPECT_EQ(call(PR_SET_IO_FLUSHER, 0), 0);
    EXPECT_EQ(call(PR_GET_IO_FLUSHER), 0);
}

} // namespace

#include <asm/sigframe.h>

namespace {

// The frame against the C library's armhf layout of ucontext_t and
// mcontext_t (byte offsets as programs compile them).
TEST(SignalFrame, LayoutOfTheCLibrary)
{
    // A handler compiled against the C library reads and changes the saved registers at these
    // offsets, and the return from the signal loads them back, so a shifted field would restore
    // wrong registers.
    EXPECT_EQ(offsetof(ucontext_k, uc_flags), 0u);
    EXPECT_EQ(offsetof(ucontext_k, uc_link), 4u);
    EXPECT_EQ(offsetof(ucontext_k, uc_stack), 8u);
    EXPECT_EQ(offsetof(ucontext_k, uc_mcontext), 20u);
    EXPECT_EQ(offsetof(ucontext_k, uc_mcontext.trap_no), 20u);
    EXPECT_EQ(offsetof(ucontext_k, uc_mcontext.oldmask), 28u);
    EXPECT_EQ(offsetof(ucontext_k, uc_mcontext.arm_r0), 32u);
    // Registers are 4 bytes each from r0 at 32. The frame pointer is r11, so 32 + 44 = 76; sp is
    // r13 at 84 and pc is r15 at 92.
    EXPECT_EQ(offsetof(ucontext_k, uc_mcontext.arm_fp), 76u);
    EXPECT_EQ(offsetof(ucontext_k, uc_mcontext.arm_sp), 84u);
    EXPECT_EQ(offsetof(ucontext_k, uc_mcontext.arm_pc), 92u);
    EXPECT_EQ(offsetof(ucontext_k, uc_mcontext.arm_cpsr), 96u);
    EXPECT_EQ(offsetof(ucontext_k, uc_mcontext.fault_address), 100u);
    EXPECT_EQ(offsetof(ucontext_k, uc_sigmask), 104u);
    // The mask has 128 bytes set aside, 104 + 128 = 232, though the kernel's own set is 8 bytes.
    // The offset is a multiple of 8, as the double registers kept there need.
    EXPECT_EQ(offsetof(ucontext_k, uc_regspace), 232u);
    EXPECT_EQ(sizeof(ucontext_k), 744u);
    EXPECT_EQ(offsetof(rt_sigframe, info), 0u);
    // Directly after the 128 bytes of signal information checked above.
    EXPECT_EQ(offsetof(rt_sigframe, uc), 128u);
    // The VFP record at the start of the register space: magic, size, the
    // 32 double registers, FPSCR, then the exception registers.
    EXPECT_EQ(sizeof(vfp_sigframe), 288u);
    EXPECT_EQ(offsetof(vfp_sigframe, ufp.fpregs), 8u);
    // 8 bytes of header and 32 registers of 8 bytes make 264. FPSCR ends at 268, and the exception
    // block starts at the next multiple of 8, 272.
    EXPECT_EQ(offsetof(vfp_sigframe, ufp.fpscr), 264u);
    EXPECT_EQ(offsetof(vfp_sigframe, ufp_exc.fpexc), 272u);
    EXPECT_EQ(VFP_MAGIC, 0x56465001u);
}

} // namespace
