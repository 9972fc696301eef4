/*
 * Drives the driver core, sysfs, debugfs and efivarfs on the host and checks the outcome through
 * paths under /sys and /efi, return codes and the captured kernel log. Sys sets up the VFS and the
 * driver core and mounts sysfs; Bus adds a fake bus on top of that, and Debugfs adds a second
 * mount. The fake drivers report through the global fs, queued probes wait in async_queue until a
 * test runs them, and fake_vars holds the firmware's variables. The bus and the mounts outlive a
 * single test, so tests unregister the devices and drivers they add before returning.
 */
#include <functional>
// The driver core and sysfs on the host: /sys mounted from the same tree
// the kernel builds, a fake bus whose drivers defer, fail and bind, the
// platform bus's names and override, managed resources, and the page and
// naming rules of sysfs.
#include <gtest/gtest.h>
#include <host_shim.h>

#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/kernfs.h>
#include <kavro/mount.h>
#include <kavro/platform_device.h>
#include <kavro/slab.h>
#include <kavro/sysfs.h>
#include <kavro/mm.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../../mm/test_arena.h"
#include "sysfs_test_files.h"
#include "base.h"
#include "dd.h"

extern "C" int vfs_init_small();

namespace {

// A global environment is set up before the first suite, so the arena (32 << 20 = 33554432) is
// booted once, ahead of each SetUpTestSuite below.
struct PageArena : ::testing::Environment {
    void SetUp() override { arena.boot(32 << 20); }
    mmtest::Arena arena;
};
// The initializer registers the environment during static initialisation, before the tests start.
// GoogleTest owns the object from then on, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment *const page_arena = ::testing::AddGlobalTestEnvironment(new PageArena);

using sysfs_test::read_file;
using sysfs_test::read_link;
using sysfs_test::write_file;

bool exists(const std::string &p)
{
    struct path r;
    // A successful lookup returns references in r that path_put must drop. Any error counts as
    // absent, so a false result does not say why the lookup failed.
    int err = kern_path(p.c_str(), 0, &r);
    if (!err)
        path_put(&r);
    return err == 0;
}

// Returns the names in the order the directory yields them, without "." and "..". A directory that
// cannot be opened gives an empty vector, the same as an empty one.
std::vector<std::string> list_dir(const std::string &p)
{
    std::vector<std::string> names;
    file *f = filp_open(p.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return names;
    // The walk passes its callback just the dir_context base; deriving from it lets the actor cast
    // back and reach the output vector without a global.
    struct names_ctx : dir_context {
        std::vector<std::string> *out;
    } ctx;
    ctx.out = &names;
    ctx.pos = 0;
    // The name comes with a length, so the string is built from both and does not rely on a
    // terminator. Returning true asks for the next entry.
    ctx.actor = [](dir_context *c, const char *name, int len, loff_t_k, u64, unsigned int) {
        std::string n(name, (size_t)len);
        if (n != "." && n != "..")
            static_cast<names_ctx *>(c)->out->push_back(n);
        return true;
    };
    iterate_dir(f, &ctx);
    filp_close(f, nullptr);
    return names;
}

bool has(const std::vector<std::string> &v, const std::string &s)
{
    for (auto &x : v)
        if (x == s)
            return true;
    return false;
}

class Sys : public ::testing::Test {
protected:
    // Bus and Debugfs call this again from their own suite setup, so in a run of all suites the
    // asserted calls must succeed when repeated. The mkdir result is not checked, which lets an
    // existing /sys pass; a failed mount still stops the setup.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(vfs_init_small(), 0);
        ASSERT_EQ(driver_init(), 0);
        do_mkdirat(AT_FDCWD, getname_kernel("/sys"), 0755);
        ASSERT_EQ(do_mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    }
    void SetUp() override { host_printk_clear(); }
    // Looks for a substring in everything printed since the last host_printk_clear. Tests clear
    // the log again before a step when an earlier message could satisfy the check, or break a
    // check that something was not logged.
    bool logged(const std::string &s) { return host_printk_output().find(s) != std::string::npos; }
};

// ---- sysfs ----

TEST_F(Sys, TopDirectoriesAndKernelFiles)
{
    auto top = list_dir("/sys");
    for (const char *d : {"bus", "class", "dev", "devices", "kernel"})
        EXPECT_TRUE(has(top, d)) << d;
    EXPECT_TRUE(exists("/sys/devices/platform"));
    EXPECT_TRUE(exists("/sys/bus/platform/drivers_autoprobe"));
    EXPECT_TRUE(exists("/sys/kernel/debug"));
    // The expected text is built from the live counter, because uevents sent by earlier tests have
    // already moved it.
    EXPECT_EQ(read_file("/sys/kernel/uevent_seqnum"), std::to_string(uevent_seqnum) + "\n");
    EXPECT_EQ(read_file("/sys/kernel/uevent_helper"), std::string(uevent_helper) + "\n");
    char saved[UEVENT_HELPER_PATH_LEN];
    // The helper path is one buffer for the whole process. It is saved here and copied back below,
    // so later tests do not run with /bin/mdev set.
    memcpy(saved, uevent_helper, sizeof saved);
    // The store reports all 10 bytes as consumed, 9 of path and the newline, although the newline
    // is not kept in the helper path.
    EXPECT_EQ(write_file("/sys/kernel/uevent_helper", "/bin/mdev\n"), 10);
    EXPECT_STREQ(uevent_helper, "/bin/mdev");
    // A path of 300 characters is refused as a whole, not cut: the previous helper is still in
    // place afterwards.
    EXPECT_EQ(write_file("/sys/kernel/uevent_helper", std::string(300, 'a')), -ENOENT);
    EXPECT_STREQ(uevent_helper, "/bin/mdev");
    memcpy(uevent_helper, saved, sizeof saved);
    // Read-only files refuse writers.
    EXPECT_EQ(write_file("/sys/kernel/uevent_seqnum", "5"), -EACCES);
}

TEST_F(Sys, EmitPageRules)
{
    char *page = (char *)get_zeroed_page(GFP_KERNEL);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(sysfs_emit(page, "%d\n", 42), 3);
    EXPECT_STREQ(page, "42\n");
    // The return value counts characters without the NUL, so the 3 from the first call is the
    // offset at which to append; the "x" overwrites the old terminator.
    EXPECT_EQ(sysfs_emit_at(page, 3, "%s", "x"), 1);
    EXPECT_STREQ(page, "42\nx");
    // The end of the page stops the text (4095 bytes and the NUL).
    std::string big(5000, 'b');
    EXPECT_EQ(sysfs_emit(page, "%s", big.c_str()), 4095);
    // From offset 4090 there are 4096 - 4090 = 6 bytes left, one of them for the NUL, so 5
    // characters fit.
    EXPECT_EQ(sysfs_emit_at(page, 4090, "%s", big.c_str()), 5);
    host_printk_clear();
    // The buffer must be the start of a page. An address one byte in, like a null one, writes
    // nothing, returns 0 and leaves a message.
    EXPECT_EQ(sysfs_emit(page + 1, "x"), 0);
    EXPECT_TRUE(logged("invalid sysfs_emit: buf:"));
    EXPECT_EQ(sysfs_emit(nullptr, "x"), 0);
    host_printk_clear();
    // Offsets run from 0 to 4095; both 4096 and -1 fall outside and are refused with 0.
    EXPECT_EQ(sysfs_emit_at(page, 4096, "x"), 0);
    EXPECT_TRUE(logged("invalid sysfs_emit_at: buf:"));
    EXPECT_TRUE(logged(" at:4096"));
    EXPECT_EQ(sysfs_emit_at(page, -1, "x"), 0);
    free_page((unsigned long)page);
}

// Handshake between slow_show and the test that blocks it: in_show says a reader is inside, and
// release_show, true unless a test clears it, lets the reader leave. The fields are atomic because
// reader and test run on different threads.
struct TestObj {
    kobject kobj;
    std::atomic<int> in_show{0};
    std::atomic<bool> release_show{true};
    std::atomic<int> shows{0};
};

// The result depends on neither the object nor the attribute, so attr_a and attr_b can share this
// routine and a read through either gives "value".
ssize_t_k obj_show(kobject *kobj, kobj_attribute *, char *buf)
{
    auto *o = (TestObj *)kobj->parent; // set below: parent is unused for it
    (void)o;
    return sysfs_emit(buf, "value\n");
}

TestObj *slow_obj;
// Announces itself in in_show, then spins until release_show is true. slow_obj has to be set
// before the file is read and must outlive the read, as the test points it at a local object.
ssize_t_k slow_show(kobject *, kobj_attribute *, char *buf)
{
    slow_obj->in_show++;
    while (!slow_obj->release_show)
        std::this_thread::yield();
    slow_obj->shows++;
    slow_obj->in_show--;
    return sysfs_emit(buf, "slow\n");
}

kobj_attribute attr_a = {{"a", 0444}, obj_show, nullptr};
kobj_attribute attr_b = {{"b", 0444}, obj_show, nullptr};
kobj_attribute attr_slow = {{"slow", 0444}, slow_show, nullptr};

TEST_F(Sys, DuplicateNamesAndGroupMessages)
{
    kobject *k = kobject_create_and_add("dup_test", nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(sysfs_create_file(k, &attr_a.attr), 0);
    host_printk_clear();
    EXPECT_EQ(sysfs_create_file(k, &attr_a.attr), -EEXIST);
    EXPECT_TRUE(logged("sysfs: cannot create duplicate filename '/dup_test/a'\n")) << host_printk_output();
    // A second object of the same name in the same directory.
    host_printk_clear();
    // The failed call returns null and leaves the first object registered, so the caller has no
    // second reference to drop; the single kobject_put at the end belongs to k.
    EXPECT_EQ(kobject_create_and_add("dup_test", nullptr), nullptr);
    EXPECT_TRUE(logged("sysfs: cannot create duplicate filename '/dup_test'\n"));

    // A named group with neither attributes nor binary attributes is refused, so no "grp"
    // directory appears and the removal that follows has nothing to find. That removal returns no
    // error; it just logs.
    attribute_group empty = {"grp", nullptr, nullptr, nullptr, nullptr};
    host_printk_clear();
    EXPECT_EQ(sysfs_create_group(k, &empty), -EINVAL);
    EXPECT_TRUE(logged("sysfs: (bin_)attrs not set by subsystem for group: dup_test/grp\n"));
    host_printk_clear();
    sysfs_remove_group(k, &empty);
    EXPECT_TRUE(logged("sysfs group 'grp' not found for kobject 'dup_test'\n"));

    attribute *attrs[] = {&attr_b.attr, nullptr};
    attribute_group g = {"sub", nullptr, nullptr, attrs, nullptr};
    // A group with a name becomes a subdirectory, which is why b is read through sub/. Removing
    // the group takes the directory away with its file.
    EXPECT_EQ(sysfs_create_group(k, &g), 0);
    EXPECT_EQ(read_file("/sys/dup_test/sub/b"), "value\n");
    sysfs_remove_group(k, &g);
    EXPECT_FALSE(exists("/sys/dup_test/sub"));
    kobject_put(k);
    EXPECT_FALSE(exists("/sys/dup_test"));
}

TEST_F(Sys, MissingAttributeOperations)
{
    // Has a release routine but no sysfs operations: the object's directory can be created, while
    // a file in it is refused because nothing could carry out its reads. The release frees the
    // kzalloc memory on the last kobject_put.
    static const kobject_type_record bare = {[](kobject *k) { kfree(k); }, nullptr, nullptr, nullptr, nullptr, nullptr};
    kobject *k = (kobject *)kzalloc(sizeof *k, GFP_KERNEL);
    ASSERT_EQ(kobject_init_and_add(k, &bare, nullptr, "bare_obj"), 0);
    host_printk_clear();
    EXPECT_EQ(sysfs_create_file(k, &attr_a.attr), -EINVAL);
    EXPECT_TRUE(logged("missing sysfs attribute operations for kobject: bare_obj\n"));
    kobject_put(k);
}

// Removal waits for a show routine that is running; a file opened before
// the removal then reads ENODEV.
TEST_F(Sys, RemovalDrainsRunningShow)
{
    TestObj obj;
    slow_obj = &obj;
    kobject *k = kobject_create_and_add("drain_test", nullptr);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(sysfs_create_file(k, &attr_slow.attr), 0);
    // Opened while the file still exists and read only after it has been removed, to show that an
    // open handle does not keep the attribute usable.
    file *early = filp_open("/sys/drain_test/slow", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(early));

    // Cleared before the reader starts; otherwise slow_show would run straight through and the
    // removal would have nothing to wait for.
    obj.release_show = false;
    std::string got;
    std::thread reader([&] {
        file *f = filp_open("/sys/drain_test/slow", O_RDONLY, 0);
        char buf[64];
        loff_t_k pos = 0;
        ssize_t_k n = kernel_read(f, buf, sizeof buf, &pos);
        got.assign(buf, n > 0 ? (size_t)n : 0);
        filp_close(f, nullptr);
    });
    // The remover may start only once the reader is inside slow_show. If the removal came first,
    // the reader's open would fail instead of blocking the removal.
    while (obj.in_show == 0)
        std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        sysfs_remove_file(k, &attr_slow.attr);
        removed = true;
    });
    // Gives the remover time to reach the wait. A slow scheduler cannot cause a false failure,
    // because a remover that has not run yet also leaves removed false.
    for (int i = 0; i < 2000; i++)
        std::this_thread::yield();
    EXPECT_FALSE(removed) << "removal must wait for the running show";
    // Order matters: both threads are blocked until this store, so joining either of them earlier
    // would hang. got is a plain string, read only after its writer has been joined.
    obj.release_show = true;
    remover.join();
    reader.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(got, "slow\n");
    char buf[8];
    loff_t_k pos = 0;
    EXPECT_EQ(kernel_read(early, buf, sizeof buf, &pos), -ENODEV);
    filp_close(early, nullptr);
    EXPECT_FALSE(exists("/sys/drain_test/slow"));
    kobject_put(k);
}

// A store that removes its own file: without breaking its active
// protection the removal would wait for itself.
kobject *self_kobj;
kobj_attribute attr_self;
// Runs inside a write to the very file it removes. attr refers to the global attr_self, so the
// attribute itself stays valid after its file is gone, and the write still reports its full count.
ssize_t_k self_store(kobject *kobj, kobj_attribute *attr, const char *, size_t count)
{
    EXPECT_TRUE(sysfs_remove_file_self(kobj, &attr->attr));
    return (ssize_t_k)count;
}

TEST_F(Sys, StoreRemovesItsOwnFile)
{
    // Mode 0200 with a null show routine makes the file write-only; the store is the one way into
    // it.
    attr_self = {{"self", 0200}, nullptr, self_store};
    self_kobj = kobject_create_and_add("self_test", nullptr);
    ASSERT_NE(self_kobj, nullptr);
    ASSERT_EQ(sysfs_create_file(self_kobj, &attr_self.attr), 0);
    EXPECT_EQ(write_file("/sys/self_test/self", "1"), 1);
    EXPECT_FALSE(exists("/sys/self_test/self"));
    kobject_put(self_kobj);
}

// ---- a fake bus ----

struct FakeState {
    int defer_until_bound = 0; // "needs" defers until "helper" is bound
    bool helper_bound = false;
    int probes_needs = 0;
    std::vector<std::string> order;
    // A one-shot hook that the next needs_probe runs in the middle of its work, used to make
    // another driver bind while this probe is still in progress.
    std::function<void()> during_probe;
};
FakeState fs;

int fake_match(device *dev, device_driver *drv)
{
    // Device "x-N" matches driver "x".
    std::string d = dev_name(dev), n = drv->name;
    // Compares one character more than the driver's name, so the dash is part of the match: for
    // "needs" the first 6 characters of "needs-0" must equal "needs-". A device called "needs" or
    // "needsx-0" does not match.
    return d.compare(0, n.size() + 1, n + "-") == 0 ? 1 : 0;
}

int fake_uevent(const device *, kobj_uevent_env *env) { return add_uevent_var(env, "FAKE=1"); }

bus_type fake_bus = {.name = "fake", .match = fake_match, .uevent = fake_uevent};

// Defers unless a helper was bound when the probe began. A helper that binds during the hook is
// deliberately not noticed, so that the probe still defers and the core has to retry it.
int needs_probe(device *dev)
{
    fs.probes_needs++;
    // What the probe saw when it started.
    bool ready = fs.helper_bound;
    if (fs.during_probe) {
        // The hook is copied and cleared before it is called. It adds a device and so re-enters
        // the driver core; clearing it first keeps it from running twice, and the copy keeps the
        // callable alive while it executes.
        auto f = fs.during_probe;
        fs.during_probe = nullptr;
        f();
    }
    // dev_err_probe returns the error it is given. For a deferral it also records the text as the
    // device's reason, which deferred_devs_show prints later.
    if (!ready)
        return dev_err_probe(dev, -EPROBE_DEFER, "helper missing\n");
    return 0;
}
int helper_probe(device *) { fs.helper_bound = true; return 0; }
// The two failing probes differ in what the log shows: -EIO is reported as a failed probe, while
// -ENODEV means no suitable device and stays quiet.
int fail_probe(device *) { return -EIO; }
int fail_silent_probe(device *) { return -ENODEV; }

// Each managed action carries its label as the argument, so fs.order ends up as the sequence in
// which the actions were released.
void release_name(void *p) { fs.order.push_back((const char *)p); }
// Puts an allocation between the actions. It shows up in the list of resource names but adds
// nothing to fs.order, as its release only frees memory.
int devres_probe(device *dev)
{
    devm_add_action(dev, release_name, (void *)"first");
    void *mem = devm_kzalloc(dev, 16, GFP_KERNEL);
    EXPECT_NE(mem, nullptr);
    devm_add_action(dev, release_name, (void *)"second");
    devm_add_action(dev, release_name, (void *)"third");
    return 0;
}
// Returns an error without undoing anything itself; the core has to release both actions when the
// probe fails.
int devres_fail_probe(device *dev)
{
    devm_add_action(dev, release_name, (void *)"a");
    devm_add_action(dev, release_name, (void *)"b");
    return -EINVAL;
}

// The names double as the device prefixes that fake_match looks for, so drv_devres_fail takes
// devices called dfail-N.
device_driver drv_needs = {.name = "needs", .bus = &fake_bus, .probe = needs_probe};
device_driver drv_helper = {.name = "helper", .bus = &fake_bus, .probe = helper_probe};
device_driver drv_fail = {.name = "fail", .bus = &fake_bus, .probe = fail_probe};
device_driver drv_silent = {.name = "silent", .bus = &fake_bus, .probe = fail_silent_probe};
device_driver drv_devres = {.name = "devres", .bus = &fake_bus, .probe = devres_probe};
device_driver drv_devres_fail = {.name = "dfail", .bus = &fake_bus, .probe = devres_fail_probe};

void fake_release(device *dev) { delete dev; }

// device_add probes before it returns if a matching synchronous driver is registered, so callers
// can check dev->driver at once. The caller holds the initial reference; device_unregister gives
// it up, and when the last one goes fake_release deletes the object.
device *fake_dev(const char *name)
{
    device *dev = new device{};
    device_initialize(dev);
    dev->bus = &fake_bus;
    dev->release = fake_release;
    dev_set_name(dev, "%s", name);
    EXPECT_EQ(device_add(dev), 0);
    return dev;
}

class Bus : public Sys {
protected:
    // This hides the base class's static function, so Sys has to be set up by an explicit call.
    // fake_bus stays registered for the whole suite, and a device or driver left on it would be
    // seen by the next test.
    static void SetUpTestSuite()
    {
        Sys::SetUpTestSuite();
        ASSERT_EQ(bus_register(&fake_bus), 0);
    }
    void SetUp() override
    {
        Sys::SetUp();
        // A fresh state makes helper_bound false again. Without this, a needs device in a later
        // test would bind on its first probe instead of deferring.
        fs = FakeState{};
        driver_deferred_probe_reset_for_test(true);
    }
};

TEST_F(Bus, DeferredProbeRetriedAfterAnotherBind)
{
    ASSERT_EQ(driver_register(&drv_needs), 0);
    device *d = fake_dev("needs-0");
    EXPECT_EQ(d->driver, nullptr);
    EXPECT_EQ(fs.probes_needs, 1);
    char buf[256];
    deferred_devs_show(buf, sizeof buf);
    // One line per waiting device: its name, a tab, then the recorded reason, whose own newline
    // ends the line.
    EXPECT_STREQ(buf, "needs-0\thelper missing\n");
    // Nothing bound yet: the work has nothing to do.
    driver_deferred_probe_run();
    EXPECT_EQ(fs.probes_needs, 1);

    ASSERT_EQ(driver_register(&drv_helper), 0);
    device *h = fake_dev("helper-0");
    EXPECT_EQ(h->driver, &drv_helper);
    // The bind triggered: the pending device moved to the active list.
    EXPECT_TRUE(driver_deferred_probe_work_pending());
    driver_deferred_probe_run();
    // The second probe finds helper_bound already true when it starts and succeeds, which also
    // empties the deferred list.
    EXPECT_EQ(fs.probes_needs, 2);
    EXPECT_EQ(d->driver, &drv_needs);
    deferred_devs_show(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    // The link text is relative to the device's real directory, /sys/devices/needs-0, not to the
    // bus path used to reach it. Two steps up from there is /sys.
    EXPECT_EQ(read_link("/sys/bus/fake/devices/needs-0/driver"), "../../bus/fake/drivers/needs");
    EXPECT_TRUE(exists("/sys/bus/fake/drivers/needs/needs-0"));

    device_unregister(d);
    device_unregister(h);
    driver_unregister(&drv_needs);
    driver_unregister(&drv_helper);
}

// Asynchronous probes wait in a queue the test runs by hand.
std::vector<std::pair<void (*)(void *), void *>> async_queue;
void queue_async(void (*fn)(void *), void *arg) { async_queue.push_back({fn, arg}); }
// Takes a copy and clears the queue before calling anything. Work queued by a callback then waits
// for the next run, and the loop never walks a vector that is growing. The driver core also
// receives this function as the second argument of driver_async_set_runner.
void run_async_queue()
{
    auto q = async_queue;
    async_queue.clear();
    for (auto &c : q)
        c.first(c.second);
}

int async_probes;
int async_probe(device *) { return ++async_probes, 0; }

TEST_F(Bus, AsynchronousProbing)
{
    // The runner is global, so the test puts it back to null at its end; otherwise probes in later
    // tests could land in async_queue and not run.
    driver_async_set_runner(queue_async, run_async_queue);
    device_driver drv_async = {.name = "async", .bus = &fake_bus, .probe = async_probe};
    drv_async.probe_type_of = PROBE_PREFER_ASYNCHRONOUS;
    async_probes = 0;
    // A device that is there first: the driver's attach runs later.
    device *early = fake_dev("async-0");
    ASSERT_EQ(driver_register(&drv_async), 0);
    EXPECT_EQ(early->driver, nullptr);
    // Registering the driver queues a single entry, its attach to the bus. The device that was
    // already there is probed when that entry runs.
    EXPECT_EQ(async_queue.size(), 1u);
    run_async_queue();
    EXPECT_EQ(early->driver, &drv_async);
    // A new device's first probe by that driver runs later too.
    device *late = fake_dev("async-1");
    EXPECT_EQ(late->driver, nullptr);
    EXPECT_EQ(async_queue.size(), 1u);
    run_async_queue();
    EXPECT_EQ(late->driver, &drv_async);
    EXPECT_EQ(async_probes, 2);
    // An explicit attach probes at once.
    device_release_driver(late);
    // device_attach returns 1 when the device ends up bound and 0 when no driver took it. The
    // empty queue afterwards shows that this probe did not go through the runner, even though the
    // driver prefers that.
    EXPECT_EQ(device_attach(late), 1);
    EXPECT_TRUE(async_queue.empty());
    // A driver that probes at once is not held back by the queue.
    ASSERT_EQ(driver_register(&drv_helper), 0);
    device *h = fake_dev("helper-0");
    EXPECT_EQ(h->driver, &drv_helper);
    EXPECT_TRUE(async_queue.empty());
    device_unregister(early);
    device_unregister(late);
    device_unregister(h);
    driver_unregister(&drv_async);
    driver_unregister(&drv_helper);
    driver_async_set_runner(nullptr, nullptr);
}

TEST_F(Bus, AsyncProbeNamesFromTheCommandLine)
{
    driver_async_set_runner(queue_async, run_async_queue);
    EXPECT_EQ(driver_async_probe_setup("other,helper"), 1);
    ASSERT_EQ(driver_register(&drv_helper), 0);
    EXPECT_EQ(async_queue.size(), 1u);
    // This runs the driver's queued attach while no helper device exists, so it binds nothing. The
    // device added next queues its own first probe, which takes a second run.
    run_async_queue();
    device *h = fake_dev("helper-0");
    EXPECT_EQ(h->driver, nullptr);
    run_async_queue();
    EXPECT_EQ(h->driver, &drv_helper);
    // A forced synchronous driver ignores the list.
    device_driver drv_sync = {.name = "sync", .bus = &fake_bus, .probe = helper_probe};
    drv_sync.probe_type_of = PROBE_FORCE_SYNCHRONOUS;
    EXPECT_EQ(driver_async_probe_setup("*"), 1);
    ASSERT_EQ(driver_register(&drv_sync), 0);
    device *s = fake_dev("sync-0");
    EXPECT_EQ(s->driver, &drv_sync);
    EXPECT_TRUE(async_queue.empty());
    // Too long: cut to the buffer, so a name past the cut is not taken.
    std::string big(260, 'x');
    // Each setup call replaces the list before it: "*" would have covered helper, but the new list
    // has lost that name, so helper-1 binds at once.
    EXPECT_EQ(driver_async_probe_setup((big + ",helper").c_str()), 1);
    device *h2 = fake_dev("helper-1");
    EXPECT_EQ(h2->driver, &drv_helper);
    EXPECT_TRUE(async_queue.empty());
    device_unregister(h2);
    device_unregister(h);
    device_unregister(s);
    driver_unregister(&drv_helper);
    driver_unregister(&drv_sync);
    driver_async_probe_setup("");
    driver_async_set_runner(nullptr, nullptr);
}

TEST_F(Bus, TriggerDuringProbeRetriesAtOnce)
{
    ASSERT_EQ(driver_register(&drv_needs), 0);
    ASSERT_EQ(driver_register(&drv_helper), 0);
    // While "needs" probes (and defers), another driver binds.
    fs.during_probe = [] {
        // Runs inside needs_probe, after it has read helper_bound as false. The helper binds here
        // and triggers a retry while needs-1 is not yet on the pending list.
        device *h = fake_dev("helper-1");
        EXPECT_EQ(h->driver, &drv_helper);
    };
    device *d = fake_dev("needs-1");
    EXPECT_EQ(d->driver, nullptr);
    EXPECT_EQ(fs.probes_needs, 1);
    // The trigger of the bind ran before the device was pending; the
    // changed counter queued it again.
    EXPECT_TRUE(driver_deferred_probe_work_pending());
    driver_deferred_probe_run();
    EXPECT_EQ(d->driver, &drv_needs);
    // The lambda's pointer is gone, so the device is looked up by name. The lookup takes an extra
    // reference that put_device returns; the one from fake_dev keeps h valid until
    // device_unregister.
    device *h = bus_find_device_by_name(&fake_bus, nullptr, "helper-1");
    ASSERT_NE(h, nullptr);
    put_device(h);
    device_unregister(d);
    device_unregister(h);
    driver_unregister(&drv_needs);
    driver_unregister(&drv_helper);
}

TEST_F(Bus, ProbeFailureMessagesAndUnwinding)
{
    ASSERT_EQ(driver_register(&drv_fail), 0);
    ASSERT_EQ(driver_register(&drv_silent), 0);
    device *a = fake_dev("fail-0");
    EXPECT_TRUE(logged("fail: probe of fail-0 failed with error -5\n")) << host_printk_output();
    EXPECT_EQ(a->driver, nullptr);
    // The driver link must not survive a failed probe, so the device looks as it did before the
    // attempt.
    EXPECT_FALSE(exists("/sys/bus/fake/devices/fail-0/driver"));
    host_printk_clear();
    device *b = fake_dev("silent-0");
    EXPECT_FALSE(logged("probe of")) << host_printk_output();
    device_unregister(a);
    device_unregister(b);
    driver_unregister(&drv_fail);
    driver_unregister(&drv_silent);
}

TEST_F(Bus, RegistrationChecks)
{
    // Never passed to bus_register, so a driver naming it is refused with EINVAL and there is
    // nothing to unregister.
    bus_type never = {.name = "never"};
    device_driver d1 = {.name = "lost", .bus = &never};
    EXPECT_EQ(driver_register(&d1), -EINVAL);
    EXPECT_TRUE(logged("Driver 'lost' was unable to register with bus_type 'never' because the bus was not initialized.\n"));
    ASSERT_EQ(driver_register(&drv_helper), 0);
    device_driver twin = {.name = "helper", .bus = &fake_bus};
    EXPECT_EQ(driver_register(&twin), -EBUSY);
    EXPECT_TRUE(logged("Error: Driver 'helper' is already registered, aborting...\n"));
    driver_unregister(&drv_helper);
    host_printk_clear();
    // twin never got onto the bus, so this call just warns. The log is cleared first because the
    // earlier messages also mention drivers.
    driver_unregister(&twin);
    EXPECT_TRUE(logged("Unexpected driver unregister!"));

    // Bus and driver both supply a probe here. That earns a warning, yet registration still
    // succeeds, so the driver must be unregistered before these local objects go out of scope.
    bus_type with_probe = {.name = "withprobe", .probe = [](device *) { return 0; }};
    ASSERT_EQ(bus_register(&with_probe), 0);
    device_driver old = {.name = "old", .bus = &with_probe, .probe = [](device *) { return 0; }};
    host_printk_clear();
    EXPECT_EQ(driver_register(&old), 0);
    EXPECT_TRUE(logged("Driver 'old' needs updating - please use bus_type methods\n"));
    driver_unregister(&old);
    bus_unregister(&with_probe);
}

TEST_F(Bus, ManagedResourcesReleasedInReverse)
{
    ASSERT_EQ(driver_register(&drv_devres), 0);
    device *d = fake_dev("devres-0");
    ASSERT_EQ(d->driver, &drv_devres);
    std::vector<std::string> names;
    // A lambda without captures converts to the plain function pointer the walk expects; the
    // vector travels through the data argument.
    devres_for_each_name(d, [](const char *n, void *v) { ((std::vector<std::string> *)v)->push_back(n); }, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"devm_action_release", "devm_kzalloc_release", "devm_action_release",
                                               "devm_action_release"}));
    // Unbinding alone releases the resources; the device itself stays registered. A count of 0
    // afterwards shows the allocation has gone as well as the actions.
    device_release_driver(d);
    EXPECT_EQ(fs.order, (std::vector<std::string>{"third", "second", "first"}));
    EXPECT_EQ(devres_for_each_name(d, [](const char *, void *) {}, nullptr), 0);
    device_unregister(d);
    driver_unregister(&drv_devres);

    fs.order.clear();
    ASSERT_EQ(driver_register(&drv_devres_fail), 0);
    device *f = fake_dev("dfail-0");
    EXPECT_EQ(f->driver, nullptr);
    // A failed probe is cleaned up in the same reverse order as an unbind, without any help from
    // the driver.
    EXPECT_EQ(fs.order, (std::vector<std::string>{"b", "a"}));
    device_unregister(f);
    driver_unregister(&drv_devres_fail);
}

TEST_F(Bus, UeventVariablesInOrder)
{
    device *d = fake_dev("nodrv-0");
    // The number is set after device_add, so the device was added with none; it goes back to zero
    // before the unregister so that removal sees the same value as the add did. No driver matches
    // "nodrv-0", hence no DRIVER line, and the bus's own variable comes last.
    d->devt = MKDEV(10, 7);
    EXPECT_EQ(read_file("/sys/bus/fake/devices/nodrv-0/uevent"), "MAJOR=10\nMINOR=7\nDEVNAME=nodrv-0\nFAKE=1\n");
    d->devt = 0;
    device_unregister(d);
}

TEST_F(Bus, BindAndUnbindFiles)
{
    ASSERT_EQ(driver_register(&drv_helper), 0);
    device *h = fake_dev("helper-5");
    ASSERT_EQ(h->driver, &drv_helper);
    // The trailing newline is accepted and counted: 8 characters of name and the newline make 9. A
    // second unbind gives ENODEV because the device no longer has this driver.
    EXPECT_EQ(write_file("/sys/bus/fake/drivers/helper/unbind", "helper-5\n"), 9);
    EXPECT_EQ(h->driver, nullptr);
    EXPECT_EQ(write_file("/sys/bus/fake/drivers/helper/unbind", "helper-5"), -ENODEV);
    EXPECT_EQ(write_file("/sys/bus/fake/drivers/helper/bind", "helper-5"), 8);
    EXPECT_EQ(h->driver, &drv_helper);
    // Garbage names.
    for (std::string bad : {std::string("\n"), std::string("a b"), std::string("../x"), std::string("x\0y", 3),
                            std::string(300, 'z'), std::string("\xff")})
        EXPECT_EQ(write_file("/sys/bus/fake/drivers/helper/bind", bad), -EINVAL) << bad;
    // A well-formed name that no device on the bus has gives ENODEV, which keeps it apart from the
    // malformed names above with EINVAL.
    EXPECT_EQ(write_file("/sys/bus/fake/drivers/helper/bind", "nosuch"), -ENODEV);
    // Only root binds and unbinds.
    cred user = {1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, nullptr};
    // Writes are now checked as uid 1000. user is a local object, so the override must be lifted
    // before the test returns, and it is lifted before the cleanup as well.
    override_creds_all(&user);
    EXPECT_EQ(write_file("/sys/bus/fake/drivers/helper/unbind", "helper-5"), -EACCES);
    EXPECT_EQ(write_file("/sys/bus/fake/drivers/helper/bind", "helper-5"), -EACCES);
    override_creds_all(nullptr);
    EXPECT_EQ(h->driver, &drv_helper);
    device_unregister(h);
    driver_unregister(&drv_helper);
}

TEST_F(Bus, SyntheticUeventWrites)
{
    device *d = fake_dev("synth-0");
    u64 before = uevent_seqnum;
    EXPECT_EQ(write_file("/sys/bus/fake/devices/synth-0/uevent", "change\n"), 7);
    EXPECT_EQ(uevent_seqnum, before + 1);
    // An action may be followed by a UUID and KEY=VALUE pairs; the count is 3 + 1 + 36 + 1 + 3 =
    // 44. Each accepted write sends one event, and the two refused ones below leave the sequence
    // number alone.
    EXPECT_EQ(write_file("/sys/bus/fake/devices/synth-0/uevent", "add 01234567-89ab-cdef-0123-456789abcdef A=1"), 44);
    EXPECT_EQ(uevent_seqnum, before + 2);
    host_printk_clear();
    EXPECT_EQ(write_file("/sys/bus/fake/devices/synth-0/uevent", "add abc"), -EINVAL);
    EXPECT_TRUE(logged("synth uevent: /devices/synth-0: incorrect uevent action arguments\n")) << host_printk_output();
    host_printk_clear();
    EXPECT_EQ(write_file("/sys/bus/fake/devices/synth-0/uevent", "explode"), -EINVAL);
    EXPECT_TRUE(logged("unknown uevent action string"));
    EXPECT_EQ(uevent_seqnum, before + 2);
    device_unregister(d);
}

// ---- the platform bus ----

int pdrv_probe(platform_device *) { return 0; }
// The entry with the empty name ends the table. The 7 is the driver data that the test later reads
// back through id_entry.
platform_device_id ids[] = {{"idname", 7}, {""}};
platform_driver pdrv_plain = {.probe = pdrv_probe, .driver = {.name = "plainname"}};
// The driver's own name, "other", differs from the device name "idname", so a match can come only
// from the id table.
platform_driver pdrv_ids = {.probe = pdrv_probe, .driver = {.name = "other"}, .id_table = ids};

TEST_F(Bus, PlatformNamingMatchingAndOverride)
{
    ASSERT_EQ(platform_driver_register(&pdrv_plain), 0);
    ASSERT_EQ(platform_driver_register(&pdrv_ids), 0);
    // The id decides the device name: none leaves the bare name, 3 appends ".3", and an automatic
    // one appends the allocated number with ".auto".
    platform_device *none = platform_device_alloc("plainname", PLATFORM_DEVID_NONE);
    platform_device *num = platform_device_alloc("idname", 3);
    platform_device *a1 = platform_device_alloc("auto", PLATFORM_DEVID_AUTO);
    platform_device *a2 = platform_device_alloc("auto", PLATFORM_DEVID_AUTO);
    for (auto *p : {none, num, a1, a2})
        ASSERT_EQ(platform_device_add(p), 0);
    EXPECT_STREQ(dev_name(&none->dev), "plainname");
    EXPECT_STREQ(dev_name(&num->dev), "idname.3");
    EXPECT_STREQ(dev_name(&a1->dev), "auto.0.auto");
    EXPECT_STREQ(dev_name(&a2->dev), "auto.1.auto");
    EXPECT_EQ(none->dev.driver, &pdrv_plain.driver);
    EXPECT_EQ(num->dev.driver, &pdrv_ids.driver);
    ASSERT_NE(num->id_entry, nullptr);
    EXPECT_EQ(num->id_entry->driver_data, 7u);
    EXPECT_EQ(read_file("/sys/devices/platform/plainname/modalias"), "platform:plainname\n");
    // DRIVER names the bound driver, whereas MODALIAS is made from the device's base name without
    // its id.
    EXPECT_EQ(read_file("/sys/bus/platform/devices/idname.3/uevent"), "DRIVER=other\nMODALIAS=platform:idname\n");

    // The override binds exactly the named driver.
    const std::string ov = "/sys/bus/platform/devices/auto.0.auto/driver_override";
    EXPECT_EQ(read_file(ov), "(null)\n");
    EXPECT_EQ(write_file(ov, "plainname\n"), 10);
    EXPECT_EQ(read_file(ov), "plainname\n");
    // Setting the override does not bind by itself; writing the device name to drivers_probe asks
    // the bus to try. By name alone auto.0.auto would not match plainname.
    EXPECT_EQ(write_file("/sys/bus/platform/drivers_probe", "auto.0.auto"), 11);
    EXPECT_EQ(a1->dev.driver, &pdrv_plain.driver);
    EXPECT_EQ(write_file(ov, "\n"), 1);
    EXPECT_EQ(read_file(ov), "(null)\n");
    EXPECT_EQ(write_file(ov, std::string(4095, 'o')), -EINVAL);
    EXPECT_EQ(write_file(ov, std::string(5000, 'o')), -EINVAL);
    // 4094 is the longest value taken: with the newline and the NUL that a read adds it fills one
    // page, 4094 + 1 + 1 = 4096. One character more is refused, not cut.
    EXPECT_EQ(write_file(ov, std::string(4094, 'o')), 4094);
    const char *longest = a1->driver_override;
    ASSERT_NE(longest, nullptr);
    EXPECT_EQ(strlen(longest), 4094u);

    // The freed id is taken again.
    platform_device_unregister(a1);
    // Number 1 is still held by a2, yet the new device gets 0, so numbers come back into use once
    // their device is gone.
    platform_device *a3 = platform_device_alloc("auto", PLATFORM_DEVID_AUTO);
    ASSERT_EQ(platform_device_add(a3), 0);
    EXPECT_STREQ(dev_name(&a3->dev), "auto.0.auto");
    for (auto *p : {none, num, a2, a3})
        platform_device_unregister(p);
    platform_driver_unregister(&pdrv_plain);
    platform_driver_unregister(&pdrv_ids);
}

TEST(DriverOverride, Rules)
{
    // Never registered: driver_set_override needs only the device's mutex, which therefore has to
    // be initialised by hand.
    device dev{};
    mutex_init(&dev.mutex_lock);
    const char *slot = nullptr;
    EXPECT_EQ(driver_set_override(&dev, nullptr, "x", 1), -EINVAL);
    EXPECT_EQ(driver_set_override(&dev, &slot, nullptr, 1), -EINVAL);
    // The value ends at the first newline, so 7 bytes of input leave "abc". If nothing comes
    // before the newline, or the length is 0, the override is cleared and the slot becomes null.
    EXPECT_EQ(driver_set_override(&dev, &slot, "abc\ndef", 7), 0);
    EXPECT_STREQ(slot, "abc");
    EXPECT_EQ(driver_set_override(&dev, &slot, "\nabc", 4), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(driver_set_override(&dev, &slot, "q", 1), 0);
    EXPECT_EQ(driver_set_override(&dev, &slot, "", 0), 0);
    EXPECT_EQ(slot, nullptr);
}

TEST_F(Bus, PlatformIrqGetters)
{
    platform_device *p = platform_device_alloc("irqs", PLATFORM_DEVID_NONE);
    resource res[] = {
        {0x1000, 0x1fff, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr},
        {33, 33, "tx", IORESOURCE_IRQ, nullptr, nullptr, nullptr},
        {0, 0, nullptr, IORESOURCE_IRQ, nullptr, nullptr, nullptr},
    };
    ASSERT_EQ(platform_device_add_resources(p, res, 3), 0);
    ASSERT_EQ(platform_device_add(p), 0);
    // The index counts interrupt resources only, so 0 means the entry with 33 even though a memory
    // range comes first in the array.
    EXPECT_EQ(platform_get_irq(p, 0), 33);
    host_printk_clear();
    // Index 1 exists but holds interrupt 0, which is reported as invalid. Index 2 is past the last
    // interrupt and gives ENXIO instead.
    EXPECT_EQ(platform_get_irq_optional(p, 1), -EINVAL);
    EXPECT_TRUE(logged("0 is an invalid IRQ number"));
    host_printk_clear();
    EXPECT_EQ(platform_get_irq(p, 2), -ENXIO);
    EXPECT_TRUE(logged("IRQ index 2 not found"));
    EXPECT_EQ(platform_get_irq_byname(p, "tx"), 33);
    host_printk_clear();
    EXPECT_EQ(platform_get_irq_byname(p, "rx"), -ENXIO);
    EXPECT_TRUE(logged("IRQ rx not found"));
    // The entry with interrupt 0 is not counted, so two interrupt resources give a count of 1.
    EXPECT_EQ(platform_irq_count(p), 1);
    EXPECT_EQ(platform_get_resource(p, IORESOURCE_MEM, 0)->start, 0x1000u);
    EXPECT_STREQ(platform_get_resource(p, IORESOURCE_MEM, 0)->name, "irqs");

    // An overlapping claim is refused and nothing stays claimed.
    platform_device *q = platform_device_alloc("overlap", PLATFORM_DEVID_NONE);
    // 0x1800-0x27ff shares 0x1800-0x1fff with the range that p already holds, so the claim fails.
    resource r2[] = {{0x1800, 0x27ff, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr}};
    platform_device_add_resources(q, r2, 1);
    host_printk_clear();
    EXPECT_EQ(platform_device_add(q), -EBUSY);
    EXPECT_TRUE(logged("failed to claim resource 0"));
    // The add failed, so the device was never registered; dropping the reference is the right end
    // for it, not unregistering.
    platform_device_put(q);
    platform_device_unregister(p);
}

// ---- classes ----

TEST_F(Bus, ClassDevicesForMdev)
{
    class_type_record *cls = class_create("testcls");
    ASSERT_FALSE(IS_ERR(cls));
    // Without a parent the device goes under devices/virtual, in a directory named after the
    // class. That directory is removed again with the class's last device, as the checks at the
    // end show.
    device *d = device_create(cls, nullptr, MKDEV(1, 3), nullptr, "tnull");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(read_file("/sys/class/testcls/tnull/dev"), "1:3\n");
    EXPECT_EQ(read_file("/sys/class/testcls/tnull/uevent"), "MAJOR=1\nMINOR=3\nDEVNAME=tnull\n");
    EXPECT_EQ(read_link("/sys/class/testcls/tnull"), "../../devices/virtual/testcls/tnull");
    EXPECT_EQ(read_link("/sys/dev/char/1:3"), "../../devices/virtual/testcls/tnull");
    EXPECT_EQ(read_link("/sys/devices/virtual/testcls/tnull/subsystem"), "../../../../class/testcls");
    // A sysfs name cannot contain a slash, so "!" takes its place in the directory name and is
    // turned back into "/" for DEVNAME.
    device *sub = device_create(cls, nullptr, MKDEV(1, 9), nullptr, "dir!name");
    ASSERT_FALSE(IS_ERR(sub));
    EXPECT_EQ(read_file("/sys/class/testcls/dir!name/uevent"), "MAJOR=1\nMINOR=9\nDEVNAME=dir/name\n");
    // The device is found by its number within the class, not by a pointer, so tests have to give
    // each device a number of its own.
    device_destroy(cls, MKDEV(1, 3));
    device_destroy(cls, MKDEV(1, 9));
    EXPECT_FALSE(exists("/sys/class/testcls/tnull"));
    EXPECT_FALSE(exists("/sys/dev/char/1:3"));
    EXPECT_FALSE(exists("/sys/devices/virtual/testcls"));
    class_destroy(cls);
    EXPECT_FALSE(exists("/sys/class/testcls"));
}

// Power-off: devices go children first (the newest first); the class's
// shutdown_pre comes before the bus's or, without one, the driver's
// shutdown.
int shut_probe(device *) { return 0; }
// The prefix records which callback ran and the name which device it ran for, so one list shows
// both the choice of callback and the order.
void shut_driver(device *dev) { fs.order.push_back(std::string("driver ") + dev_name(dev)); }
void shut_bus(device *dev) { fs.order.push_back(std::string("bus ") + dev_name(dev)); }
int shut_pre(device *dev) { return fs.order.push_back(std::string("pre ") + dev_name(dev)), 0; }
device_driver drv_shut = {.name = "shut", .bus = &fake_bus, .probe = shut_probe, .shutdown = shut_driver};

TEST_F(Bus, ShutdownOrder)
{
    ASSERT_EQ(driver_register(&drv_shut), 0);
    class_type_record *cls = class_create("kt_shut");
    ASSERT_FALSE(IS_ERR(cls));
    cls->shutdown_pre = shut_pre;
    device *p = fake_dev("shut-0");
    ASSERT_EQ(p->driver, &drv_shut);
    // The child has a class but no bus or driver, so shutdown_pre is the only callback it can
    // leave in the list; the parent has just its driver's.
    device *c = device_create(cls, p, 0, nullptr, "kt-child");
    ASSERT_FALSE(IS_ERR(c));
    device_shutdown();
    EXPECT_EQ(fs.order, (std::vector<std::string>{"pre kt-child", "driver shut-0"}));
    // The bus's shutdown, when it has one, instead of the driver's.
    fs.order.clear();
    device *q = fake_dev("shut-1");
    fake_bus.shutdown = shut_bus;
    // The expected list holds only shut-1: devices handled by the first device_shutdown are not
    // visited again, although they are still registered.
    device_shutdown();
    // fake_bus is shared by the suite, so the callback is removed before other tests can run into
    // it.
    fake_bus.shutdown = nullptr;
    EXPECT_EQ(fs.order, (std::vector<std::string>{"bus shut-1"}));
    device_unregister(q);
    device_unregister(c);
    device_unregister(p);
    class_destroy(cls);
    driver_unregister(&drv_shut);
}

TEST_F(Bus, DeviceLinksOrderProbing)
{
    ASSERT_EQ(driver_register(&drv_helper), 0);
    ASSERT_EQ(driver_register(&drv_fail), 0);
    // A consumer whose supplier has no driver defers with the reason.
    device *sup = fake_dev("nobody-0");
    device *con = new device{};
    device_initialize(con);
    con->bus = &fake_bus;
    con->release = fake_release;
    dev_set_name(con, "helper-9");
    // Linked before it is added: its first probe waits for the supplier.
    device_link *l = device_link_add(con, sup, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->status, DL_STATE_DORMANT);
    ASSERT_EQ(device_add(con), 0);
    EXPECT_EQ(con->driver, nullptr);
    // Asking for the same pair again returns the existing link, not a second one.
    device_link *again = device_link_add(con, sup, 0);
    EXPECT_EQ(again, l);
    // Now that both are in sysfs, a link made again shows on both sides.
    device_link_del(l);
    l = device_link_add(con, sup, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(read_link("/sys/devices/nobody-0/consumer:fake:helper-9"), "../helper-9");
    EXPECT_EQ(read_link("/sys/devices/helper-9/supplier:fake:nobody-0"), "../nobody-0");
    EXPECT_EQ(device_attach(con), 0) << "the supplier still has no driver";
    // A link is itself a device of class devlink, named supplier first and consumer second, each
    // with its bus in front.
    const std::string ld = "/sys/class/devlink/fake:nobody-0--fake:helper-9/";
    EXPECT_EQ(read_file(ld + "status"), "dormant\n");
    EXPECT_EQ(read_file(ld + "auto_remove_on"), "consumer unbind\n");
    EXPECT_EQ(read_file(ld + "sync_state_only"), "0\n");
    // The link's real directory is /sys/devices/virtual/devlink/<name>, so three steps up is
    // /sys/devices, where the supplier lives.
    EXPECT_EQ(read_link(ld + "supplier"), "../../../nobody-0");
    EXPECT_STREQ(driver_deferred_probe_reason(con), "supplier nobody-0 not ready\n");
    device_link_del(l);
    EXPECT_FALSE(exists("/sys/devices/nobody-0/consumer:fake:helper-9"));
    EXPECT_FALSE(exists("/sys/class/devlink/fake:nobody-0--fake:helper-9"));
    // With the link gone nothing holds the consumer back: the same call that returned 0 above now
    // binds it to the helper driver.
    EXPECT_EQ(device_attach(con), 1);
    device_unregister(con);
    device_unregister(sup);
    driver_unregister(&drv_helper);
    driver_unregister(&drv_fail);
}

TEST_F(Bus, CheckStateAfterLateStart)
{
    device *d = fake_dev("state-0");
    driver_deferred_probe_reset_for_test(true);
    // Before the late-start steps have run, a missing dependency may still turn up, so the answer
    // is to defer. Afterwards waiting is pointless and the same question gets a timeout and a
    // warning.
    EXPECT_EQ(driver_deferred_probe_check_state(d), -EPROBE_DEFER);
    deferred_probe_initcall_steps(nullptr);
    EXPECT_EQ(driver_deferred_probe_check_state(d), -ETIMEDOUT);
    EXPECT_TRUE(logged("deferred probe timeout, ignoring dependency"));
    device_unregister(d);
}

} // namespace

// ---- debugfs ----

#include <kavro/debugfs.h>

namespace {

// data is the pointer given to debugfs_create_file, here the string "world"; the routine just
// formats it into the sequence buffer.
int hello_show(seq_file *m, void *data)
{
    seq_printf(m, "hello %s\n", (const char *)data);
    return 0;
}
const debugfs_file_ops hello_ops = {hello_show, nullptr};

class Debugfs : public Sys {
protected:
    // The mount point /sys/kernel/debug is a directory inside sysfs, so Sys has to be set up and
    // mounted first.
    static void SetUpTestSuite()
    {
        Sys::SetUpTestSuite();
        ASSERT_EQ(debugfs_init(), 0);
        ASSERT_EQ(do_mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr), 0);
    }
};

TEST_F(Debugfs, HelperFormats)
{
    debugfs_entry *dir = debugfs_create_dir("fmt", nullptr);
    ASSERT_NE(dir, nullptr);
    // The files work on these variables directly: a write to u32 changes dec. They are static so
    // that they outlive the files that point at them.
    static u8 b = 0x5;
    static u16 h = 0xbeef;
    static u32 w = 0x1234;
    static u64 q = 0x1;
    static u32 dec = 77;
    static bool flag = true;
    static u32 arr[] = {1, 22, 333};
    static debugfs_u32_array array = {arr, 3};
    static u32 regs[2] = {0xdeadbeef, 0x10};
    // The second value is a byte offset from the register base, so STATUS at 4 is regs[1] and
    // prints 0x00000010.
    static const debugfs_reg32 names[] = {{"CTRL", 0}, {"STATUS", 4}};
    static debugfs_regset32 regset = {names, 2, regs};
    debugfs_create_x8("x8", 0644, dir, &b);
    debugfs_create_x16("x16", 0444, dir, &h);
    debugfs_create_x32("x32", 0644, dir, &w);
    debugfs_create_x64("x64", 0444, dir, &q);
    debugfs_create_u32("u32", 0644, dir, &dec);
    debugfs_create_bool("flag", 0644, dir, &flag);
    debugfs_create_u32_array("arr", 0444, dir, &array);
    debugfs_create_regset32("regs", 0444, dir, &regset);
    debugfs_create_file("hello", 0444, dir, (void *)"world", &hello_ops);
    const std::string d = "/sys/kernel/debug/fmt/";
    // Hex files pad to the width of their type, two digits per byte: 2 for x8, 4 for x16, 8 for
    // x32 and 16 for x64.
    EXPECT_EQ(read_file(d + "x8"), "0x05\n");
    EXPECT_EQ(read_file(d + "x16"), "0xbeef\n");
    EXPECT_EQ(read_file(d + "x32"), "0x00001234\n");
    EXPECT_EQ(read_file(d + "x64"), "0x0000000000000001\n");
    EXPECT_EQ(read_file(d + "u32"), "77\n");
    EXPECT_EQ(read_file(d + "flag"), "Y\n");
    EXPECT_EQ(read_file(d + "arr"), "1 22 333\n");
    EXPECT_EQ(read_file(d + "regs"), "CTRL = 0xdeadbeef\nSTATUS = 0x00000010\n");
    EXPECT_EQ(read_file(d + "hello"), "hello world\n");
    // The base follows the prefix, so "0x10" is stored as 16. In the x8 file, 300 is a valid
    // number above 255 and gives ERANGE, while "zz" is no number and gives EINVAL; b keeps its
    // value in both cases.
    EXPECT_EQ(write_file(d + "u32", "0x10\n"), 5);
    EXPECT_EQ(dec, 16u);
    EXPECT_EQ(write_file(d + "x8", "300"), -ERANGE);
    EXPECT_EQ(write_file(d + "x8", "zz"), -EINVAL);
    EXPECT_EQ(b, 5);

    host_printk_clear();
    debugfs_create_x8("x8", 0644, dir, &b);
    EXPECT_TRUE(logged("debugfs: File 'x8' in directory 'fmt' already present!\n"));
    host_printk_clear();
    EXPECT_EQ(debugfs_create_dir("fmt", nullptr), nullptr);
    EXPECT_TRUE(logged("debugfs: Directory 'fmt' with parent '(null)' already present!\n"));

    // A file open across its removal reads ENODEV, never freed data.
    file *f = filp_open((d + "hello").c_str(), O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    // Removing the directory takes its files with it, including the one that is still open here.
    debugfs_remove(dir);
    char buf[16];
    loff_t_k pos = 0;
    EXPECT_EQ(kernel_read(f, buf, sizeof buf, &pos), -ENODEV);
    filp_close(f, nullptr);
    EXPECT_FALSE(exists(d));
}

} // namespace

// ---- efivarfs over a model of the firmware's variables ----

#include <kavro/cred.h>
#include <kavro/efivars.h>
#include <kavro/stat.h>
#include <map>

namespace {

struct fake_var {
    u32 attr;
    std::string data;
};
// The key is the name followed by the 16 raw GUID bytes. The map's ordering is what lets fake_next
// walk the variables one by one without keeping a position.
std::map<std::pair<std::u16string, std::string>, fake_var> fake_vars;

// The length is given explicitly because a GUID can contain zero bytes, which would otherwise cut
// the key short.
std::string guid_key(const efi_guid_t *g) { return std::string((const char *)g, 16); }

std::u16string u16(const efi_char16_t *s)
{
    std::u16string out;
    while (*s)
        out += (char16_t)*s++;
    return out;
}

efi_status_t fake_get(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attr, unsigned long *size, void *data)
{
    auto it = fake_vars.find({u16(name), guid_key(vendor)});
    if (it == fake_vars.end())
        return EFI_NOT_FOUND;
    // On entry *size is the room the caller has, on return the size of the data. A caller can ask
    // first with no buffer: for a 4-byte variable it gets EFI_BUFFER_TOO_SMALL and *size = 4, then
    // calls again.
    if (*size < it->second.data.size() || !data) {
        *size = it->second.data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    *attr = it->second.attr;
    *size = it->second.data.size();
    memcpy(data, it->second.data.data(), *size);
    return EFI_SUCCESS;
}

efi_status_t fake_next(unsigned long *, efi_char16_t *name, efi_guid_t *vendor)
{
    auto it = fake_vars.begin();
    if (name[0]) {
        // An empty name starts the walk; otherwise this finds the first key greater than the one
        // passed in. The walk therefore continues correctly even if that variable has been deleted
        // in between.
        it = fake_vars.upper_bound({u16(name), guid_key(vendor)});
    }
    if (it == fake_vars.end())
        return EFI_NOT_FOUND;
    size_t i = 0;
    for (char16_t c : it->first.first)
        name[i++] = (efi_char16_t)c;
    name[i] = 0;
    memcpy(vendor, it->first.second.data(), 16);
    return EFI_SUCCESS;
}

efi_status_t fake_set(const efi_char16_t *name, const efi_guid_t *vendor, u32 attr, unsigned long size,
                      const void *data)
{
    auto key = std::make_pair(u16(name), guid_key(vendor));
    // A size of 0 deletes the variable and succeeds even if it did not exist. Any other write
    // replaces both attributes and data; nothing is appended.
    if (!size) {
        fake_vars.erase(key);
        return EFI_SUCCESS;
    }
    fake_vars[key] = {attr, std::string((const char *)data, size)};
    return EFI_SUCCESS;
}

const efivar_operations fake_efivar_ops = {fake_get, fake_next, fake_set, nullptr};

// 8be4df61-93ca-11d2-aa0d-00e098032b8c, as the firmware stores it.
const efi_guid_t global_guid = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// Removes CAP_SYS_ADMIN from the current credentials for the length of a scope. It edits them in
// place, hence the cast, and the destructor restores the whole saved set, also when an ASSERT
// leaves the scope early.
struct drop_admin {
    drop_admin()
    {
        c = (cred *)current_cred();
        saved = c->cap_effective;
        c->cap_effective &= ~(1ull << CAP_SYS_ADMIN);
    }
    ~drop_admin() { c->cap_effective = saved; }
    cred *c;
    kernel_cap_t saved;
};

TEST_F(Sys, EfivarfsNamesModesAndRights)
{
    std::u16string boot = u"BootOrder";
    fake_vars[{boot, guid_key(&global_guid)}] = {7, std::string("\x01\x00\x02\x00", 4)};
    // Without registered firmware operations the mount fails with ENODEV, so nothing is laid over
    // the debug directory used as a mount point here.
    EXPECT_EQ(do_mount("efivarfs", "/sys/kernel/debug", "efivarfs", 0, nullptr), -ENODEV);
    ASSERT_EQ(efivars_register(&fake_efivar_ops), 0);
    do_mkdirat(AT_FDCWD, getname_kernel("/efi"), 0755);
    ASSERT_EQ(do_mount("efivarfs", "/efi", "efivarfs", 0, nullptr), 0);
    const std::string name = "/efi/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c";
    EXPECT_EQ(list_dir("/efi"), (std::vector<std::string>{"BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"}));
    // A file holds the attributes as 4 little-endian bytes followed by the data: 7 becomes 07 00
    // 00 00, then come the 4 bytes of BootOrder. The explicit length keeps the zero bytes in the
    // string.
    EXPECT_EQ(read_file(name), std::string("\x07\x00\x00\x00\x01\x00\x02\x00", 8));
    kstat st;
    ASSERT_EQ(vfs_statx(AT_FDCWD, getname_kernel(name.c_str()), 0, &st, 0x7ff), 0);
    EXPECT_EQ(st.mode & 07777, 0644u);
    EXPECT_EQ(st.uid, 0u);

    std::string value("\x07\x00\x00\x00\x05\x00", 6);
    {
        drop_admin no_admin;
        // Reading stays open to everyone.
        EXPECT_EQ(read_file(name), std::string("\x07\x00\x00\x00\x01\x00\x02\x00", 8));
        // The mode bits would let uid 0 write, so this refusal comes from the missing capability.
        // Creating and deleting are refused in the same way.
        EXPECT_EQ(write_file(name, value), -EPERM);
        file *f = filp_open("/efi/New-8be4df61-93ca-11d2-aa0d-00e098032b8c", O_WRONLY | O_CREAT, 0600);
        EXPECT_EQ(PTR_ERR(f), -EPERM);
        EXPECT_EQ(do_unlinkat(AT_FDCWD, getname_kernel(name.c_str())), -EPERM);
    }
    // All 6 bytes are accepted, but only the last 2 are data; they replace the old 4 bytes instead
    // of overwriting part of them.
    EXPECT_EQ(write_file(name, value), 6);
    EXPECT_EQ((fake_vars[{boot, guid_key(&global_guid)}].data), std::string("\x05\x00", 2));
    file *f = filp_open("/efi/New-8be4df61-93ca-11d2-aa0d-00e098032b8c", O_WRONLY | O_CREAT, 0600);
    ASSERT_FALSE(IS_ERR(f));
    loff_t_k pos = 0;
    // Creating the file gives no value yet; this write supplies 4 bytes of attributes and 1 of
    // data, after which the firmware model holds "z".
    EXPECT_EQ(kernel_write(f, "\x07\x00\x00\x00z", 5, &pos), 5);
    filp_close(f, nullptr);
    EXPECT_EQ((fake_vars[{u"New", guid_key(&global_guid)}].data), "z");
    // A name has to end in a dash and a GUID. This one does not, so the create fails with EINVAL
    // and adds no variable.
    f = filp_open("/efi/bad-name", O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(PTR_ERR(f), -EINVAL);
    // Deleting the file deletes the variable behind it, which is why both the map and the path are
    // checked.
    EXPECT_EQ(do_unlinkat(AT_FDCWD, getname_kernel(name.c_str())), 0);
    EXPECT_EQ((fake_vars.count({boot, guid_key(&global_guid)})), 0u);
    EXPECT_FALSE(exists(name));
}

} // namespace
