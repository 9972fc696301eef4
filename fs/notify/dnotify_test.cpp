// Directory notification through fcntl F_NOTIFY: which changes each event
// bit hears, one-shot and multishot requests, a new request of a
// descriptor replacing its old one, the end of a request with its
// descriptor or its directory, and the signal each one sends (SIGIO or
// the F_SETSIG one, with the descriptor). The signals go to a recorder
// that stands for the process code; it also counts the owner references
// the requests hold.
#include <gtest/gtest.h>

#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/fsnotify.h>

#include <string>
#include <vector>

extern "C" int vfs_init_small();

namespace {

// The sys_ calls take their arguments as longs. Given a temporary's c_str(), the pointer is good
// only until the end of the full expression, so use L inside the call and don't keep its result.
#define L(x) ((long)(x))
#define F_SETSIG 10
#define F_NOTIFY 1026

// One signal as the recorder got it: sig is 0 when the descriptor has no F_SETSIG signal, and fd
// is the watching descriptor, not the changed file's.
struct Sent {
    int sig, fd;
};
std::vector<Sent> sent;
// Raised by get and lowered by put, so between calls it equals the number of live requests.
int owner_refs;
// Its address alone matters: put and send check that they are handed the pointer get returned.
int owner_token;

// The lambdas capture nothing, as they must to become plain function pointers; that is why the
// recorder's state lives at namespace scope.
const dnotify_owner_ops recorder = {
    .get = []() -> void * {
        owner_refs++;
        return &owner_token;
    },
    .put = [](void *o) {
        EXPECT_EQ(o, &owner_token);
        owner_refs--;
    },
    .send = [](void *o, int sig, int fd) {
        EXPECT_EQ(o, &owner_token);
        sent.push_back({sig, fd});
    },
};

class Dnotify : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one file system and what one leaves behind
    // is there for the next.
    static void SetUpTestSuite() { ASSERT_EQ(vfs_init_small(), 0); }
    void SetUp() override
    {
        dnotify_owner = &recorder;
        sent.clear();
        // Counts across tests and across direct calls of SetUp: the first call makes /dn1 and
        // /dn1-other, the next /dn2 and /dn2-other. Nothing removes the old directories, so a
        // repeated name would fail the mkdir.
        static int n;
        dir = "/dn" + std::to_string(++n);
        other = dir + "-other";
        ASSERT_EQ(sys_mkdir(L(dir.c_str()), 0755), 0);
        ASSERT_EQ(sys_mkdir(L(other.c_str()), 0755), 0);
        // Made before any watch exists, so this creation is never recorded.
        make(dir + "/f");
    }
    void TearDown() override
    {
        // A test has to close its watching descriptors before it ends, or a pending request keeps
        // the count above zero here.
        EXPECT_EQ(owner_refs, 0) << "a request outlived its descriptor";
        dnotify_owner = nullptr;
    }
    // Without O_EXCL an existing name is just opened, so a test that expects a create event needs
    // a new name. A failed assertion leaves this helper, not the calling test.
    static void make(const std::string &p)
    {
        long fd = sys_openat(AT_FDCWD, L(p.c_str()), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        sys_close(fd);
    }
    // The caller owns the descriptor returned, and closing it ends the request. The checks are
    // EXPECT because ASSERT can't be used in a function that returns a value.
    long watch(unsigned long mask, int sig = 0)
    {
        long fd = sys_openat(AT_FDCWD, L(dir.c_str()), O_RDONLY | O_DIRECTORY, 0);
        EXPECT_GE(fd, 0);
        if (sig) {
            EXPECT_EQ(sys_fcntl(fd, F_SETSIG, sig), 0);
        }
        EXPECT_EQ(sys_fcntl(fd, F_NOTIFY, (long)mask), 0);
        return fd;
    }
    std::string dir, other;
};

TEST_F(Dnotify, EachBitHearsItsChanges)
{
    using act_fn = void (*)(const std::string &d, const std::string &o);
    // Each row runs act on a fresh directory pair; d is watched with mask, o is not. As the mask
    // has no DN_MULTISHOT, a heard row gives exactly one record however many matching changes act
    // makes.
    const struct {
        const char *what;
        unsigned long mask;
        act_fn act;
        bool heard;
    } cases[] = {
        {"create", DN_CREATE, [](const std::string &d, const std::string &) { make(d + "/new"); }, true},
        {"mkdir", DN_CREATE, [](const std::string &d, const std::string &) { sys_mkdir(L((d + "/sub").c_str()), 0755); },
         true},
        {"link", DN_CREATE, [](const std::string &d, const std::string &) { sys_link(L((d + "/f").c_str()), L((d + "/l").c_str())); },
         true},
        {"write", DN_MODIFY,
         [](const std::string &d, const std::string &) {
             long fd = sys_openat(AT_FDCWD, L((d + "/f").c_str()), O_WRONLY, 0);
             sys_write(fd, L("x"), 1);
             sys_close(fd);
         },
         true},
        {"truncate", DN_MODIFY, [](const std::string &d, const std::string &) { sys_truncate(L((d + "/f").c_str()), 0); },
         true},
        {"write is no create", DN_CREATE | DN_DELETE | DN_RENAME | DN_ATTRIB,
         [](const std::string &d, const std::string &) {
             long fd = sys_openat(AT_FDCWD, L((d + "/f").c_str()), O_WRONLY, 0);
             sys_write(fd, L("x"), 1);
             sys_close(fd);
         },
         false},
        {"read", DN_ACCESS,
         [](const std::string &d, const std::string &) {
             // The file starts empty, so a byte is written first, and without the seek the read
             // would start at offset 1, the end, and get nothing. The write itself is not in the
             // mask.
             char c;
             long fd = sys_openat(AT_FDCWD, L((d + "/f").c_str()), O_RDWR, 0);
             sys_write(fd, L("x"), 1);
             sys_lseek(fd, 0, SEEK_SET);
             sys_read(fd, L(&c), 1);
             sys_close(fd);
         },
         true},
        {"open and close alone", DN_ACCESS | DN_MODIFY,
         [](const std::string &d, const std::string &) { sys_close(sys_openat(AT_FDCWD, L((d + "/f").c_str()), O_RDONLY, 0)); },
         false},
        {"chmod of an entry", DN_ATTRIB, [](const std::string &d, const std::string &) { sys_chmod(L((d + "/f").c_str()), 0600); },
         true},
        {"chmod of the directory", DN_ATTRIB, [](const std::string &d, const std::string &) { sys_chmod(L(d.c_str()), 0700); },
         true},
        {"unlink", DN_DELETE, [](const std::string &d, const std::string &) { sys_unlink(L((d + "/f").c_str())); }, true},
        {"rename within", DN_RENAME,
         [](const std::string &d, const std::string &) { sys_rename(L((d + "/f").c_str()), L((d + "/g").c_str())); }, true},
        {"rename within is no create or delete", DN_CREATE | DN_DELETE,
         [](const std::string &d, const std::string &) { sys_rename(L((d + "/f").c_str()), L((d + "/g").c_str())); }, false},
        {"rename out deletes", DN_DELETE,
         [](const std::string &d, const std::string &o) { sys_rename(L((d + "/f").c_str()), L((o + "/f").c_str())); }, true},
        {"rename out is no rename", DN_RENAME | DN_CREATE,
         [](const std::string &d, const std::string &o) { sys_rename(L((d + "/f").c_str()), L((o + "/f").c_str())); }, false},
        {"rename in creates", DN_CREATE,
         [](const std::string &d, const std::string &o) {
             make(o + "/in");
             sys_rename(L((o + "/in").c_str()), L((d + "/in").c_str()));
         },
         true},
        {"a change in the other directory", DN_CREATE | DN_DELETE | DN_MODIFY | DN_ATTRIB | DN_RENAME,
         [](const std::string &, const std::string &o) {
             // The path of o begins with the text of d's (/dn1 and /dn1-other), so the row would
             // also catch matching by path prefix.
             make(o + "/x");
             sys_chmod(L((o + "/x").c_str()), 0600);
             sys_unlink(L((o + "/x").c_str()));
         },
         false},
    };
    for (const auto &c : cases) {
        // Called by hand to give the row new directories, a new f and an empty record; the rows
        // may then rename or unlink f freely.
        SetUp();
        long fd = watch(c.mask, 36);
        c.act(dir, other);
        ASSERT_EQ(sent.size(), c.heard ? 1u : 0u) << c.what;
        if (c.heard) {
            EXPECT_EQ(sent[0].sig, 36) << c.what;
            EXPECT_EQ(sent[0].fd, fd) << c.what;
        }
        sys_close(fd);
        // In a row that heard nothing the request was still pending, so here the close must have
        // dropped its reference.
        EXPECT_EQ(owner_refs, 0) << c.what;
    }
}

TEST_F(Dnotify, OneShotAndMultishot)
{
    long fd = watch(DN_CREATE);
    make(dir + "/a");
    make(dir + "/b");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sig, 0); // no F_SETSIG: a plain SIGIO
    // A request after the first fired works again.
    sent.clear();
    ASSERT_EQ(sys_fcntl(fd, F_NOTIFY, L(DN_CREATE | DN_MULTISHOT)), 0);
    make(dir + "/c");
    make(dir + "/d");
    EXPECT_EQ(sent.size(), 2u);
    // A descriptor's requests add up (one request, one owner reference);
    // 0 ends them.
    sent.clear();
    ASSERT_EQ(sys_fcntl(fd, F_NOTIFY, L(DN_DELETE)), 0);
    EXPECT_EQ(owner_refs, 1);
    // DN_CREATE comes from the earlier request; the last one added just DN_DELETE.
    make(dir + "/e");
    EXPECT_EQ(sent.size(), 1u);
    sys_unlink(L((dir + "/e").c_str()));
    EXPECT_EQ(sent.size(), 2u);
    sys_unlink(L((dir + "/d").c_str()));
    EXPECT_EQ(sent.size(), 3u) << "the multishot flag stays";
    ASSERT_EQ(sys_fcntl(fd, F_NOTIFY, 0), 0);
    EXPECT_EQ(owner_refs, 0);
    sys_unlink(L((dir + "/c").c_str()));
    EXPECT_EQ(sent.size(), 3u);
    // DN_MULTISHOT alone asks for nothing.
    EXPECT_EQ(sys_fcntl(fd, F_NOTIFY, L(DN_MULTISHOT)), 0);
    EXPECT_EQ(owner_refs, 0);
    // A one-shot request asked again after firing fires again.
    ASSERT_EQ(sys_fcntl(fd, F_NOTIFY, L(DN_CREATE)), 0);
    make(dir + "/f1");
    ASSERT_EQ(sys_fcntl(fd, F_NOTIFY, L(DN_CREATE)), 0);
    make(dir + "/f2");
    make(dir + "/f3");
    // The record was not cleared since it held 3: f1 and f2 add one each, and f3 finds the
    // one-shot request spent.
    EXPECT_EQ(sent.size(), 5u);
    sys_close(fd);
}

TEST_F(Dnotify, DescriptorsEachGetTheirOwn)
{
    long a = watch(DN_CREATE | DN_MULTISHOT, 34), b = watch(DN_CREATE | DN_DELETE | DN_MULTISHOT);
    make(dir + "/x");
    ASSERT_EQ(sent.size(), 2u);
    // Order-free check: a's record sets 1, b's sets 2, anything else 4. Two records giving 3 are
    // thus one from each; a twice would give 1.
    int seen = 0;
    for (const Sent &s : sent)
        seen |= s.fd == a && s.sig == 34 ? 1 : s.fd == b && s.sig == 0 ? 2 : 4;
    EXPECT_EQ(seen, 3);
    // Closing one leaves the other's request.
    sys_close(a);
    sent.clear();
    sys_unlink(L((dir + "/x").c_str()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fd, b);
    // A duplicate's close ends the request of the file it shares.
    long dup = sys_dup(b);
    // b is still open, yet y goes unheard: the request ends with this close and does not wait for
    // the last one.
    sys_close(dup);
    sent.clear();
    make(dir + "/y");
    EXPECT_EQ(sent.size(), 0u);
    sys_close(b);
}

TEST_F(Dnotify, DirectoryRemovedWhileWatched)
{
    std::string sub = dir + "/sub";
    ASSERT_EQ(sys_mkdir(L(sub.c_str()), 0755), 0);
    long fd = sys_openat(AT_FDCWD, L(sub.c_str()), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sys_fcntl(fd, F_NOTIFY, L(DN_CREATE | DN_MULTISHOT)), 0);
    EXPECT_EQ(owner_refs, 1);
    // The descriptor stays open across the removal, so the reference is dropped by the directory's
    // end, not by a close.
    ASSERT_EQ(sys_rmdir(L(sub.c_str())), 0);
    // The directory's end took its requests.
    EXPECT_EQ(owner_refs, 0);
    // A request on the removed directory is still accepted; whatever it holds must be gone after
    // the close, as TearDown checks.
    EXPECT_EQ(sys_fcntl(fd, F_NOTIFY, L(DN_CREATE)), 0);
    sys_close(fd);
}

TEST_F(Dnotify, Refusals)
{
    long file = sys_openat(AT_FDCWD, L((dir + "/f").c_str()), O_RDONLY, 0);
    EXPECT_EQ(sys_fcntl(file, F_NOTIFY, L(DN_CREATE)), -ENOTDIR);
    sys_close(file);
    // This is a directory, so the refusal comes from O_PATH and differs from the plain file's
    // -ENOTDIR.
    long path = sys_openat(AT_FDCWD, L(dir.c_str()), O_PATH, 0);
    EXPECT_EQ(sys_fcntl(path, F_NOTIFY, L(DN_CREATE)), -EBADF);
    sys_close(path);
    EXPECT_EQ(owner_refs, 0);
}

} // namespace
