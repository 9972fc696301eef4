// The virtio bus on the host's driver core: the status handshake and
// feature negotiation of a probe (modern and legacy devices, a device that
// refuses the features, a driver that changes them), configuration events
// held until the driver is ready, names, the modalias, and the
// device-tree child of a transport node.
#include "virtio_test_util.h"

#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/of_fdt.h>
#include <kavro/platform_device.h>
#include <kavro/virtio_balloon.h>

extern "C" {
#include <libfdt.h>
}


namespace {

// Registers fake virtio devices with the bus and checks the status values the bus writes to them
// and the driver callbacks it runs. TestDriver's callbacks append to one shared log, and its
// static knobs let a test make the probe fail, clear features or test an unlisted one. The Bus
// fixture registers that driver once, resets the log and knobs before a test, and owns the
// transports a test makes until its TearDown. DeviceTree adds a flattened tree and a parent device
// for each transport, so that registration has to find the child node. The page arena is booted by
// a global environment and so is up before the first suite starts.
struct PageArena : ::testing::Environment {
    void SetUp() override { arena.boot(32 << 20); }
    mmtest::Arena arena;
};
// This runs during static initialisation, because environments have to be added before the tests
// are run. googletest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment *const page_arena = ::testing::AddGlobalTestEnvironment(new PageArena);

// Errors come back as text, "ERR" followed by the negative error number (-2 gives "ERR-2"), so
// that a failed open or read shows in the caller's comparison. A single read is made, so content
// past 256 bytes is cut off.
std::string read_file(const std::string &path)
{
    file *f = filp_open(path.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "ERR" + std::to_string(PTR_ERR(f));
    char buf[256];
    loff_t_k pos = 0;
    ssize_t_k n = kernel_read(f, buf, sizeof buf, &pos);
    // Closed before n is looked at, so that a failed read releases the file too.
    filp_close(f, nullptr);
    return n < 0 ? "ERR" + std::to_string(n) : std::string(buf, (size_t)n);
}

// A driver whose steps are recorded.
struct TestDriver {
    // The state is static because the callbacks are plain function pointers that receive nothing
    // but the device. It outlives a test, so Bus::SetUp has to put the log and the knobs back; the
    // two values taken at probe time are not reset and mean something only after a probe.
    static inline std::string log;
    static inline int probe_result = 0;
    static inline u64 validate_clears = 0;
    static inline bool uses_feature = false;
    static inline u8 status_at_probe = 0;
    static inline u64 features_at_probe = 0;

    static int validate(virtio_device *vdev)
    {
        log += "validate;";
        // Clearing bits here alters a set that was already finalized, which is what makes the bus
        // finalize once more.
        vdev->features &= ~validate_clears;
        return 0;
    }
    static int probe(virtio_device *vdev)
    {
        log += "probe;";
        status_at_probe = vdev->config->get_status(vdev);
        features_at_probe = vdev->features;
        // The result is dropped on purpose: the call is made for the warning it causes, since bit
        // 7 is in neither feature table.
        if (uses_feature)
            virtio_has_feature(vdev, 7);
        return probe_result;
    }
    static void scan(virtio_device *) { log += "scan;"; }
    static void remove(virtio_device *vdev)
    {
        log += "remove;";
        vdev->config->reset(vdev);
    }
    static void config_changed(virtio_device *) { log += "config;"; }
};

// Bit 3 is in this table alone and bit 1 in the legacy one alone, so the negotiated set shows
// which table the bus went by.
const unsigned int features[] = {0, 3, VIRTIO_F_VERSION_1};
const unsigned int legacy_features[] = {0, 1};
const virtio_device_id ids[] = {{42, VIRTIO_DEV_ANY_ID}, {0, 0}};

virtio_driver test_driver = {
    .driver = {.name = "virtio_test"},
    .id_table = ids,
    .feature_table = features,
    .feature_table_size = 3,
    .feature_table_legacy = legacy_features,
    .feature_table_size_legacy = 2,
    .validate = TestDriver::validate,
    .probe = TestDriver::probe,
    .scan = TestDriver::scan,
    .remove = TestDriver::remove,
    .config_changed = TestDriver::config_changed,
};

// The device is embedded in a FakeTransport that TearDown deletes, so dropping the last reference
// must not free anything.
void release_nothing(device *) {}

class Bus : public ::testing::Test {
protected:
    // DeviceTree inherits this function, so it runs for both suites; the flag keeps the driver
    // from being registered twice.
    static void SetUpTestSuite()
    {
        vtest::core_up();
        static bool registered;
        if (!registered) {
            ASSERT_EQ(register_virtio_driver(&test_driver), 0);
            registered = true;
        }
    }
    void SetUp() override
    {
        host_printk_clear();
        TestDriver::log.clear();
        TestDriver::probe_result = 0;
        TestDriver::validate_clears = 0;
        TestDriver::uses_feature = false;
    }
    std::vector<vtest::FakeTransport *> made;
    void TearDown() override
    {
        // A device still in sysfs is unregistered. One that has a name but is not in sysfs, as
        // after a failed registration, has its reference dropped instead, just as
        // virtio_mmio_probe does. Either has to come before the delete, because the device lives
        // inside the transport.
        for (auto *t : made) {
            if (registered(t))
                unregister_virtio_device(&t->vdev);
            else if (t->vdev.dev.kobj.name)
                put_device(&t->vdev.dev);
            delete t;
        }
    }
    static bool registered(vtest::FakeTransport *t) { return t->vdev.dev.kobj.state_in_sysfs; }
    // The fixture keeps ownership of the result, so tests must not delete it. The device is only
    // prepared here; the test can still change its status, its config table or its parent before
    // it registers it.
    vtest::FakeTransport *transport(u32 id, u64 device_features)
    {
        auto *t = new vtest::FakeTransport;
        t->vdev.id = {id, 0x554d4551};
        t->device_features = device_features;
        t->vdev.dev.release = release_nothing;
        made.push_back(t);
        return t;
    }
};

constexpr u8 ACK = VIRTIO_CONFIG_S_ACKNOWLEDGE, DRV = VIRTIO_CONFIG_S_DRIVER, OK = VIRTIO_CONFIG_S_DRIVER_OK,
             FOK = VIRTIO_CONFIG_S_FEATURES_OK, FAILED = VIRTIO_CONFIG_S_FAILED;

TEST_F(Bus, ModernDeviceHandshake)
{
    // The device offers features 0..7, the modern bit and all of 28..37.
    u64 offered = 0xffull | (0x3ffull << 28);
    auto *t = transport(42, offered);
    // The leftover bits must vanish: the first value in the expected log is the 0 of the reset,
    // and none of the later values carries a bit of 0x55 that the bus did not set itself.
    t->status = 0x55;  // whatever a previous user left
    ASSERT_EQ(register_virtio_device(&t->vdev), 0);
    EXPECT_EQ(std::string(dev_name(&t->vdev.dev)).rfind("virtio", 0), 0u);
    std::vector<u8> expect = {0, ACK, ACK | DRV, ACK | DRV | FOK, ACK | DRV | FOK | OK};
    EXPECT_EQ(t->status_log, expect);
    EXPECT_EQ(TestDriver::log, "validate;probe;scan;");
    // FEATURES_OK is already set when probe runs, while DRIVER_OK is not: the bus adds that one
    // after probe has succeeded.
    EXPECT_EQ(TestDriver::status_at_probe, ACK | DRV | FOK);
    // Driver and device agree on 0 and 3; of the transport range the
    // rings keep indirect, event index, version 1, platform access, packed
    // and platform order.
    u64 transport_kept = (1ull << 28) | (1ull << 29) | (1ull << 32) | (1ull << 33) | (1ull << 34) | (1ull << 36);
    // Of the offered bits 28 to 37, bits 30, 31, 35 and 37 are dropped. Of bits 0 to 7 only 0 and
    // 3 survive, being the ones in the driver's table.
    EXPECT_EQ(t->vdev.features, (1ull << 0) | (1ull << 3) | transport_kept);
    EXPECT_EQ(t->finalize_calls, 1);
}

TEST_F(Bus, LegacyDeviceUsesTheLegacyTable)
{
    // Without bit 32 in the offer the device counts as legacy. The status log then has no
    // FEATURES_OK step, and bit 1 is accepted while bit 3, offered as well, is not.
    auto *t = transport(42, 0xffull | (1ull << 28));
    ASSERT_EQ(register_virtio_device(&t->vdev), 0);
    std::vector<u8> expect = {0, ACK, ACK | DRV, ACK | DRV | OK};
    EXPECT_EQ(t->status_log, expect);
    EXPECT_EQ(t->vdev.features, (1ull << 0) | (1ull << 1) | (1ull << 28));
}

TEST_F(Bus, DeviceRefusingFeaturesFailsTheProbe)
{
    auto *t = transport(42, (1ull << 0) | (1ull << VIRTIO_F_VERSION_1));
    t->refuse_features_ok = true;
    // Registration succeeds even though the probe fails: the device stays on the bus without a
    // driver, as the null driver pointer below confirms.
    ASSERT_EQ(register_virtio_device(&t->vdev), 0);
    EXPECT_EQ(TestDriver::log, "validate;");
    EXPECT_TRUE(t->status & FAILED);
    EXPECT_FALSE(t->status & OK);
    EXPECT_TRUE(vtest::logged("virtio: device refuses features: 3\n")) << host_printk_output();
    EXPECT_EQ(t->vdev.dev.driver, nullptr);
}

TEST_F(Bus, ProbeFailureLeavesFailed)
{
    TestDriver::probe_result = -EIO;
    auto *t = transport(42, 1ull << VIRTIO_F_VERSION_1);
    ASSERT_EQ(register_virtio_device(&t->vdev), 0);
    // The earlier bits stay and FAILED is added to them. The log ends at "probe;" because scan
    // runs only after a successful probe.
    EXPECT_EQ(t->status, ACK | DRV | FOK | FAILED);
    EXPECT_EQ(TestDriver::log, "validate;probe;");
}

TEST_F(Bus, ValidateChangingFeaturesFinalizesAgain)
{
    // Validate removes bit 3 after the first finalize, so a second one is needed to give the
    // device the smaller set, here bit 32 alone.
    TestDriver::validate_clears = 1ull << 3;
    auto *t = transport(42, (1ull << 3) | (1ull << VIRTIO_F_VERSION_1));
    ASSERT_EQ(register_virtio_device(&t->vdev), 0);
    EXPECT_EQ(t->finalize_calls, 2);
    EXPECT_EQ(t->finalized, 1ull << VIRTIO_F_VERSION_1);
}

TEST_F(Bus, OtherIdsAreNotBound)
{
    auto *t = transport(43, 1ull << VIRTIO_F_VERSION_1);
    ASSERT_EQ(register_virtio_device(&t->vdev), 0);
    EXPECT_EQ(TestDriver::log, "");
    // The status stops at ACKNOWLEDGE, which the bus sets at registration; DRIVER is added only
    // once a matching driver is being probed.
    EXPECT_EQ(t->status, ACK);
}

TEST_F(Bus, ConfigChangesWaitForTheDriver)
{
    auto *t = transport(43, 0);
    ASSERT_EQ(register_virtio_device(&t->vdev), 0);
    // No driver yet: held back.
    virtio_config_changed(&t->vdev);
    EXPECT_TRUE(t->vdev.config_change_pending);
    // A driver that binds gets it after its probe and scan.
    static const virtio_device_id ids43[] = {{43, VIRTIO_DEV_ANY_ID}, {0, 0}};
    static virtio_driver drv43 = test_driver;
    // test_driver is already registered, so its copy carries the driver core's state. Assigning a
    // whole new value clears that state before the copy is registered under its own name.
    drv43.driver = {.name = "virtio_test43"};
    drv43.id_table = ids43;
    ASSERT_EQ(register_virtio_driver(&drv43), 0);
    EXPECT_EQ(TestDriver::log, "validate;probe;scan;config;");
    EXPECT_FALSE(t->vdev.config_change_pending);
    virtio_config_changed(&t->vdev);
    EXPECT_EQ(TestDriver::log, "validate;probe;scan;config;config;");
    unregister_virtio_device(&t->vdev);
    EXPECT_EQ(TestDriver::log, "validate;probe;scan;config;config;remove;");
    unregister_virtio_driver(&drv43);
}

TEST_F(Bus, FeatureNotListedWarns)
{
    TestDriver::uses_feature = true;
    // Only bit 32 is offered, but the warning does not depend on the offer: it is about a bit the
    // driver never listed in its own table.
    auto *t = transport(42, 1ull << VIRTIO_F_VERSION_1);
    ASSERT_EQ(register_virtio_device(&t->vdev), 0);
    EXPECT_TRUE(vtest::logged("virtio: driver tests feature 7 it did not offer")) << host_printk_output();
}

TEST_F(Bus, NamesModaliasAndUevent)
{
    auto *a = transport(42, 1ull << VIRTIO_F_VERSION_1);
    auto *b = transport(0x1f, 0);
    ASSERT_EQ(register_virtio_device(&a->vdev), 0);
    ASSERT_EQ(register_virtio_device(&b->vdev), 0);
    EXPECT_EQ(b->vdev.index, a->vdev.index + 1);
    std::string dir = std::string("/sys/bus/virtio/devices/") + dev_name(&b->vdev.dev);
    // The ids are printed as eight upper-case hex digits: device 0x1f becomes 0000001F, and the
    // vendor that transport() sets becomes 554D4551.
    EXPECT_EQ(read_file(dir + "/modalias"), "virtio:d0000001Fv554D4551\n");
    std::string uevent = read_file(dir + "/uevent");
    EXPECT_NE(uevent.find("MODALIAS=virtio:d0000001Fv554D4551\n"), std::string::npos) << uevent;
    EXPECT_TRUE(is_virtio_device(&b->vdev.dev));
    // A freed index is given again.
    int index = a->vdev.index;
    unregister_virtio_device(&a->vdev);
    auto *c = transport(0x20, 0);
    ASSERT_EQ(register_virtio_device(&c->vdev), 0);
    EXPECT_EQ(c->vdev.index, index);
}

// The balloon needs configuration access.
TEST_F(Bus, BalloonWithoutConfigAccessIsRefused)
{
    // The flag keeps a repeated run in the same process from registering the balloon driver again.
    static bool balloon_registered;
    if (!balloon_registered) {
        ASSERT_EQ(virtio_balloon_init(), 0);
        balloon_registered = true;
    }
    auto *t = transport(VIRTIO_ID_BALLOON, 1ull << VIRTIO_F_VERSION_1);
    // A copy is changed, so that the table shared by the other transports keeps its get. It is
    // static because the device points to it until TearDown has unregistered the device.
    static virtio_config_ops no_get = vtest::FakeTransport::ops;
    no_get.get = nullptr;
    t->vdev.config = &no_get;
    ASSERT_EQ(register_virtio_device(&t->vdev), 0);
    EXPECT_TRUE(vtest::logged("virtballoon_probe failure: config access disabled\n")) << host_printk_output();
    EXPECT_TRUE(t->status & FAILED);
}

// Transport nodes with child nodes, built as a flattened tree.
class DeviceTree : public Bus {
protected:
    // The tree must stay in place while initial_boot_params points to it, and node offsets are
    // valid only for this buffer.
    std::vector<char> blob = std::vector<char>(4096);
    platform_device *parent = nullptr;

    int node(const char *path) { return fdt_path_offset(blob.data(), path); }
    void build()
    {
        void *fdt = blob.data();
        ASSERT_EQ(fdt_create_empty_tree(fdt, (int)blob.size()), 0);
        // Parents are looked up by path on each call because adding a node can move the offsets of
        // others. Setting properties on n leaves its own offset as it was, so n can be used for
        // both.
        auto add = [&](const char *parent_path, const char *name, const char *compat, const char *status) {
            int p = fdt_path_offset(fdt, parent_path);
            int n = fdt_add_subnode(fdt, p, name);
            ASSERT_GE(n, 0);
            if (compat)
                fdt_setprop_string(fdt, n, "compatible", compat);
            if (status)
                fdt_setprop_string(fdt, n, "status", status);
        };
        add("/", "none", "virtio,mmio", nullptr);
        add("/", "one", "virtio,mmio", nullptr);
        add("/one", "dev", "virtio,device2a", nullptr);
        add("/", "wrong", "virtio,mmio", nullptr);
        add("/wrong", "dev", "virtio,device2b", nullptr);
        add("/", "two", "virtio,mmio", nullptr);
        add("/two", "a", "virtio,device2a", nullptr);
        add("/two", "b", "virtio,device2a", nullptr);
        add("/", "offline", "virtio,mmio", nullptr);
        add("/offline", "a", "virtio,device2a", "disabled");
        add("/offline", "b", "virtio,device2a", "okay");
        initial_boot_params = fdt;
    }
    void TearDown() override
    {
        // The devices go first, while the tree their nodes refer to is still installed.
        Bus::TearDown();
        initial_boot_params = nullptr;
    }
    static inline const char *names[8] = {"dt0", "dt1", "dt2", "dt3", "dt4", "dt5", "dt6", "dt7"};
    // The parents are static and used never goes back, so a process can make at most eight calls;
    // ChildNodes makes five. The parent's node has to be set before the virtio device is
    // registered, since the child is searched below it.
    int register_under(const char *path, vtest::FakeTransport *t)
    {
        // The transport: a registered device on the node.
        static device parents[8];
        static int used;
        device *p = &parents[used];
        *p = device{};
        p->init_name = names[used++];
        p->release = release_nothing;
        EXPECT_EQ(device_register(p), 0);
        p->of_node = node(path);
        t->vdev.dev.parent = p;
        return register_virtio_device(&t->vdev);
    }
};

TEST_F(DeviceTree, ChildNodes)
{
    build();
    // The transport's id 42 is 0x2a, so a "virtio,device2a" child fits and "virtio,device2b" gives
    // -ENODEV. No child at all is fine and leaves the node at -1, two usable children give
    // -EINVAL, and a disabled child is not counted, which leaves /offline/b as the only one.
    struct {
        const char *path;
        int result;
        const char *child;
    } rows[] = {
        {"/none", 0, nullptr},
        {"/one", 0, "/one/dev"},
        {"/wrong", -ENODEV, nullptr},
        {"/two", -EINVAL, nullptr},
        {"/offline", 0, "/offline/b"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.path);
        auto *t = transport(42, 1ull << VIRTIO_F_VERSION_1);
        int rc = register_under(r.path, t);
        EXPECT_EQ(rc, r.result);
        if (rc == 0)
            EXPECT_EQ(t->vdev.dev.of_node, r.child ? node(r.child) : -1);
        else
            EXPECT_TRUE(t->status & FAILED);
    }
}

} // namespace
