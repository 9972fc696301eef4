// Allocation failures: every allocation of an import or an operation is made
// to fail in turn; the call returns "Out of memory", leaks nothing (the
// sanitizer checks at exit) and leaves the tree as it was.
#include "vek_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>

namespace {

// Number of allocations that may still succeed before one fails; a negative value switches
// failures off. With 2, two calls pass and the third throws.
std::atomic<long> fail_after{-1};
// Set by the allocation that threw, which lets each_failure tell a run that was hit from one that
// needed fewer allocations.
std::atomic<bool> failed{false};

void *allocate(size_t n)
{
    long left = fail_after.load();
    if (left >= 0) {
        // The counter reaches -1 before the throw, so one allocation fails per run and the error
        // paths after it can allocate again.
        fail_after.store(left - 1);
        if (left == 0) {
            failed = true;
            throw std::bad_alloc();
        }
    }
    // malloc(0) may return null, which would pass for a failure, so a zero size asks for one byte.
    void *p = malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

// Replacing the global operators sends container and string allocations through the counter too;
// direct malloc calls are not counted.
void *operator new(size_t n) { return allocate(n); }
void *operator new[](size_t n) { return allocate(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    // The function is noexcept, so a bad_alloc leaving it would end the program; the failure
    // becomes a null result instead.
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

using namespace vek_test;

namespace {

// Runs fn with the n-th allocation failing, for n = 0, 1, ... until a run
// needs no failure; setup runs before each try (its allocations do not
// count), check after every failed one.
void each_failure(const std::function<void()> &setup, const std::function<int()> &fn,
                  const std::function<void(int)> &check)
{
    // If fn allocates three times, n = 0, 1 and 2 fail and n = 3 succeeds. The bound ends the loop
    // should fn fail for ever.
    for (long n = 0; n < 100000; n++) {
        setup();
        failed = false;
        fail_after = n;
        int rc = fn();
        // Disarmed before the checks, which allocate themselves: in the successful run the counter
        // can stand at 0 and would hit the next allocation.
        fail_after = -1;
        if (!failed) {
            EXPECT_EQ(rc, VEK_OK);
            return;
        }
        check(rc);
    }
    FAIL() << "no run without failure";
}

const char text[] =
    "package net\n"
    "config interface lan\n\toption proto static\n\tlist dns 1\n\tlist dns 2\n"
    "config route\n\toption target \"10.0.0.0\"\nconfig route; option x 'y'\n"
    "config a_type_with_a_long_name a_section_with_a_long_name\n";

TEST(Oom, Import)
{
    context ctx;
    const std::string in = text;
    FILE *f = nullptr;
    each_failure(
        [&] {
            // A failed import may have read part of the stream, so each try closes the old one and
            // starts on a fresh one.
            if (f)
                fclose(f);
            f = fmemopen(const_cast<char *>(in.data()), in.size(), "r");
        },
        [&] {
            vek_package *p = nullptr;
            return vek_import(ctx, f, nullptr, &p, true);
        },
        [&](int rc) {
            EXPECT_EQ(rc, VEK_ERR_MEM);
            EXPECT_EQ(ctx->root.count, 0u);
        });
    // The setup closes just the stream of the try before, which leaves the last one open here.
    fclose(f);
    EXPECT_EQ(ctx->root.count, 1u);
}

enum kind { SET, ADD_LIST, DEL_LIST, DELETE, RENAME, REORDER, ADD_SECTION };

struct op {
    const char *what;
    kind k;
    const char *arg;
};

TEST(Oom, OperationsLeaveTheTreeUnchanged)
{
    const op ops[] = {
        {"set new option", SET, "net.lan.mtu=1500"},
        {"set other length", SET, "net.lan.proto=dhcpv6"},
        {"set list to string", SET, "net.lan.dns=3"},
        {"set new section", SET, "net.guest=interface"},
        {"set section type", SET, "net.lan=iface"},
        {"set by reference", SET, "net.@route[-1].x=zz"},
        {"add_list new", ADD_LIST, "net.lan.ntp=a"},
        {"add_list to string", ADD_LIST, "net.lan.proto=a"},
        {"add_list to list", ADD_LIST, "net.lan.dns=3"},
        {"del_list", DEL_LIST, "net.lan.dns=1"},
        {"delete item", DELETE, "net.lan.dns=0"},
        {"delete section", DELETE, "net.@route[0]"},
        {"rename section", RENAME, "net.@route[-1]=r2"},
        {"rename option", RENAME, "net.lan.proto=p"},
        {"reorder", REORDER, nullptr},
        {"add section", ADD_SECTION, "route"},
        // Names too long for the short-string buffer allocate too.
        {"set long names", SET, "net.a_section_with_a_long_name.an_option_with_a_long_name=x"},
        {"set new long section", SET, "net.another_section_with_a_long_name=a_type_with_a_long_name"},
        {"add_list long name", ADD_LIST, "net.lan.an_option_with_a_long_name=a_value_long_enough_to_allocate"},
        {"rename to a long name", RENAME, "net.lan=a_section_with_a_longer_name"},
        {"add section of a long type", ADD_SECTION, "a_type_with_a_long_name"},
    };
    for (const op &o : ops) {
        context ctx;
        vek_package *p = nullptr;
        ASSERT_EQ(import_text(ctx, text, nullptr, &p), VEK_OK);
        // Makes the operations write change records, so the allocations for a record are among
        // those that fail.
        p->has_delta = true;
        ctx->flags |= VEK_FLAG_EXPORT_NAME;
        const std::string before = export_text(ctx, p);
        std::string buf;
        vek_ptr ptr;
        p->delta.reserve(4);
        each_failure(
            [&] {
                // Refilled for each try because the parser gets a writable buffer. Parsing here,
                // before the counter is armed, keeps its allocations out of the count.
                buf = o.arg ? o.arg : "";
                if (o.k != REORDER && o.k != ADD_SECTION) {
                    ASSERT_EQ(vek_parse_ptr(ctx, &ptr, buf.data()), VEK_OK);
                }
            },
            [&] {
                vek_section *s = nullptr;
                switch (o.k) {
                case SET: return vek_set(ctx, &ptr);
                case ADD_LIST: return vek_add_list(ctx, &ptr);
                case DEL_LIST: return vek_del_list(ctx, &ptr);
                case DELETE: return vek_delete(ctx, &ptr);
                case RENAME: return vek_rename(ctx, &ptr);
                case REORDER: return vek_reorder_section(ctx, static_cast<vek_section *>(p->sections.last), 0);
                case ADD_SECTION: return vek_add_section(ctx, p, buf.c_str(), &s);
                }
                return -1;
            },
            [&](int rc) {
                EXPECT_EQ(rc, VEK_ERR_MEM) << o.what;
                EXPECT_EQ(ctx->err, VEK_ERR_MEM) << o.what;
                // The next try works on the same tree, so a partial change would also falsify the
                // runs after it.
                EXPECT_EQ(export_text(ctx, p), before) << o.what;
                EXPECT_TRUE(p->delta.empty()) << o.what;
            });
        // The last run succeeded: a changed tree and one record show that the operation did real
        // work.
        EXPECT_NE(export_text(ctx, p), before) << o.what;
        EXPECT_EQ(p->delta.size(), 1u) << o.what;
    }
}

} // namespace
