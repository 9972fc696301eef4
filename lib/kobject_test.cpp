// Kernel objects and uevents: lifetimes (release exactly once, parents
// kept alive by their children), the add errors and warnings with their
// exact texts, uevent environments and messages as the uevent sockets and
// the helper receive them, their limits, namespaces, synthetic events, and
// the reference-counted lists.
#include <host_shim.h>
#include <kavro/klist.h>
#include <kavro/kobject.h>
#include <kavro/netlink.h>
#include <kavro/slab.h>
#include <kavro/jiffies.h>

#include "klib_internal.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// A sysfs stand-in: directories by (parent, name), with the name clash
// check that the real one makes and an error to inject.
namespace {
// Maps each object to the parent and name its directory was made with. TearDown expects it to be
// empty again.
std::map<const kobject *, std::pair<const kobject *, std::string>> g_dirs;
// While nonzero, every directory creation fails with this value, until the test sets it back to 0.
int g_sysfs_error;
std::vector<std::string> g_moves;

bool dir_taken(const kobject *parent, const std::string &name)
{
    for (auto &kv : g_dirs)
        if (kv.second.first == parent && kv.second.second == name)
            return true;
    return false;
}

int sysfs_create_dir_ns(kobject *kobj, const void *)
{
    // The injected error wins over the clash check, so a test can choose its failure whatever
    // names exist.
    if (g_sysfs_error)
        return g_sysfs_error;
    if (dir_taken(kobj->parent, kobj->name))
        return -EEXIST;
    g_dirs[kobj] = {kobj->parent, kobj->name};
    return 0;
}
void sysfs_remove_dir(kobject *kobj) { g_dirs.erase(kobj); }
int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *)
{
    // The object's own entry is searched too, so renaming it to the name it already has counts as
    // a clash.
    if (dir_taken(kobj->parent, new_name))
        return -EEXIST;
    g_dirs[kobj].second = new_name;
    return 0;
}
int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent, const void *)
{
    if (dir_taken(new_parent, kobj->name))
        return -EEXIST;
    // kobject_move updates kobj->parent only after this returns, so the new parent has to come
    // from the argument.
    g_dirs[kobj].first = new_parent;
    g_moves.push_back(kobj->name);
    return 0;
}
int sysfs_create_groups(kobject *, const attribute_group **) { return 0; }
void sysfs_remove_groups(kobject *, const attribute_group **) {}
const kobject_dir_ops test_dirs = {sysfs_create_dir_ns, sysfs_remove_dir,    sysfs_rename_dir_ns,
                                   sysfs_move_dir_ns,   sysfs_create_groups, sysfs_remove_groups};
} // namespace

// The helper program stand-in: records what it would be started with.
namespace {
// Holds copies of the strings, because the environment they come from is freed before the test
// looks at them.
struct helper_call {
    std::vector<std::string> argv, envp;
};
std::vector<helper_call> g_helper_calls;

int uevent_helper_start(kobj_uevent_env *env)
{
    helper_call c;
    // argv ends with a null pointer, while envp is counted by envp_idx; hence the two kinds of
    // loop.
    for (int i = 0; env->argv[i]; i++)
        c.argv.push_back(env->argv[i]);
    for (int i = 0; i < env->envp_idx; i++)
        c.envp.push_back(env->envp[i]);
    g_helper_calls.push_back(c);
    // The starter owns the environment it is given and has to free it, once the copies are made.
    kobject_uevent_env_free(env);
    return 0;
}

// Uevent sockets: one for the initial network namespace, one for another.
struct sent {
    std::string msg;
    bool with_creds;
    uevent_creds creds;
};
// The library sees only the embedded us; of() gets back from it to the recorded messages and the
// switches. listening = false makes the socket look unused, and result is what a broadcast
// returns.
struct test_sock {
    uevent_sock us;
    bool listening = true;
    int result = 0;
    std::vector<sent> got;
};
test_sock g_sock_init, g_sock_other;
int g_init_ns, g_other_ns;

test_sock *of(uevent_sock *us) { return container_of(us, test_sock, us); }
bool has_listeners(uevent_sock *us, unsigned group) { return group == 1 && of(us)->listening; }
int broadcast(uevent_sock *us, const void *msg, size_t len, unsigned group, const uevent_creds *creds)
{
    EXPECT_EQ(group, 1u);
    // The message contains NULs, so it is copied by length. The credentials are copied by value,
    // with a flag to tell absent ones from zeroed ones.
    of(us)->got.push_back({std::string((const char *)msg, len), creds != nullptr, creds ? *creds : uevent_creds{}});
    return of(us)->result;
}
// The uid is marked valid and the gid is not, so a test can see that the two flags are carried
// separately.
void root_creds(uevent_sock *, uevent_creds *c) { *c = {100000, 100000, true, false}; }
const uevent_sock_ops sock_ops = {has_listeners, broadcast, root_creds};

// The operations are set here, not once for all, because SetUp replaces the whole test_sock with a
// fresh one before each test.
uevent_sock *make_init(const void *) { g_sock_init.us.ops = &sock_ops; return &g_sock_init.us; }
uevent_sock *make_other(const void *) { g_sock_other.us.ops = &sock_ops; return &g_sock_other.us; }
// Plays a socket that could not be created, for the -ENODEV path of uevent_net_init.
uevent_sock *make_none(const void *) { return nullptr; }

// Splits "action@path\0VAR\0VAR\0..." into its parts.
std::vector<std::string> parts(const std::string &m)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < m.size()) {
        size_t end = m.find('\0', at);
        EXPECT_NE(end, std::string::npos) << "every part ends in NUL";
        // Without this break, npos + 1 would wrap to 0 and the loop would start over from the
        // beginning.
        if (end == std::string::npos)
            break;
        // For "add@/x\0A=1\0" the parts are "add@/x" and "A=1"; the NULs are dropped.
        out.push_back(m.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Objects of a test kind that count their releases.
std::map<const kobject *, int> g_released;
struct counted {
    kobject kobj;
    std::string tag;
};
// Counts before it deletes. The map uses the address only as a key, so tests may look up an object
// that is gone, provided they saved the pointer beforehand.
void counted_release(kobject *k)
{
    g_released[k]++;
    delete container_of(k, counted, kobj);
}
const kobject_type_record counted_type = {counted_release, nullptr, nullptr, nullptr, nullptr, nullptr};

// The result carries one reference, the creator's, and is not yet added anywhere; the test has to
// put it.
counted *new_counted()
{
    counted *c = new counted{};
    kobject_init(&c->kobj, &counted_type);
    return c;
}

// A kset with hooks whose behaviour the tests switch.
int g_filter_result = 1;
const char *g_subsystem_name;
int g_uevent_hook_result;
std::vector<std::string> g_hook_vars;
int filter_hook(const kobject *) { return g_filter_result; }
const char *name_hook(const kobject *) { return g_subsystem_name; }
// Adds the test's variables first and then returns the chosen result, so one hook serves both for
// extra variables and for an aborted event.
int uevent_hook(const kobject *, kobj_uevent_env *env)
{
    for (auto &v : g_hook_vars)
        if (int r = add_uevent_var(env, "%s", v.c_str()))
            return r;
    return g_uevent_hook_result;
}
const uevent_filter_table hooks = {filter_hook, name_hook, uevent_hook};

// Network namespace tagging: objects under a "net" parent carry a tag.
bool may_mount() { return true; }
void *grab() { return &g_init_ns; }
const void *netlink_ns(sock *) { return nullptr; }
const void *initial() { return &g_init_ns; }
void drop(void *) {}
const kobj_ns_type_operations net_ns_ops = {KOBJ_NS_TYPE_NET, may_mount, grab, netlink_ns, initial, drop};
const kobj_ns_type_operations *child_ns(const kobject *) { return &net_ns_ops; }
std::map<const kobject *, const void *> g_tags;
// The count check keeps operator[] from adding an empty entry for an untagged object.
const void *tag_of(const kobject *k) { return g_tags.count(k) ? g_tags[k] : nullptr; }
// Counts but does not free, which lets a test use an object on the stack or look at one after its
// release.
void plain_release(kobject *k) { g_released[k]++; }
// The child_ns hook sits on the parent's kind and tag_of on the child's kind, since
// kobject_namespace asks them in that order.
const kobject_type_record net_parent_type = {plain_release, nullptr, nullptr, child_ns, nullptr, nullptr};
const kobject_type_record tagged_type = {counted_release, nullptr, nullptr, nullptr, tag_of, nullptr};

// Gives each test a "devices" kset with switchable hooks, two recording sockets and a recording
// helper. Most of the state is global, so SetUp resets it before every test.
class Kobject : public ::testing::Test {
protected:
    kset *devices = nullptr;
    void SetUp() override
    {
        // The directory operations, the helper and the sockets are in place before the kset is
        // created, so that its directory is recorded too.
        kobject_set_dir_ops(&test_dirs);
        kobject_uevent_set_helper_starter(uevent_helper_start);
        g_dirs.clear();
        g_released.clear();
        g_helper_calls.clear();
        g_moves.clear();
        g_sysfs_error = 0;
        g_filter_result = 1;
        g_subsystem_name = "devices";
        g_uevent_hook_result = 0;
        g_hook_vars.clear();
        strcpy(uevent_helper, "/sbin/hotplug");
        g_sock_init = test_sock{};
        g_sock_other = test_sock{};
        ASSERT_EQ(uevent_net_init(&g_init_ns, make_init), 0);
        ASSERT_EQ(uevent_net_init(&g_other_ns, make_other), 0);
        devices = kset_create_and_add("devices", &hooks, nullptr);
        ASSERT_NE(devices, nullptr);
        // Clears what the setup itself may have produced, so that a test counts only its own
        // events and messages.
        g_sock_init.got.clear();
        g_helper_calls.clear();
        host_printk_clear();
    }
    void TearDown() override
    {
        // Members left behind would still hold the kset and their directories; the check on g_dirs
        // below catches them.
        kset_unregister(devices);
        uevent_net_exit(&g_sock_init.us);
        uevent_net_exit(&g_sock_other.us);
        EXPECT_TRUE(g_dirs.empty()) << "a directory outlived its object";
    }
    // A member of the devices kset, added under `parent`.
    counted *add_member(const char *name, kobject *parent = nullptr)
    {
        counted *c = new_counted();
        // Set before the add, which is when the kset is joined. With no parent given, the object
        // goes under the kset, as /devices/<name>.
        c->kobj.kset = devices;
        EXPECT_EQ(kobject_add(&c->kobj, parent, "%s", name), 0);
        return c;
    }
};

// The counts run like this: the parent has its creator's reference and the child's, 2 in all; the
// child has 1, and 2 after the extra get. The child's last put takes it out of the hierarchy,
// which drops the parent's last reference as well.
TEST_F(Kobject, ReleaseOnceAndParentsKeptAlive)
{
    counted *parent = add_member("platform");
    counted *child = add_member("uart0", &parent->kobj);
    kobject *p = &parent->kobj, *c = &child->kobj;
    EXPECT_EQ(child->kobj.parent, p);

    char *path = kobject_get_path(c, GFP_KERNEL);
    EXPECT_STREQ(path, "/devices/platform/uart0");
    kfree(path);

    kobject_get(c);
    kobject_put(p); // the creator's reference; the child still holds one
    EXPECT_EQ(g_released.count(p), 0u);
    kobject_put(c);
    EXPECT_EQ(g_released.count(c), 0u);
    // There is no kobject_del before this put: cleanup does the removal itself, because the object
    // is still marked as added.
    kobject_put(c); // last reference
    EXPECT_EQ(g_released[c], 1);
    EXPECT_EQ(g_released[p], 1) << "the child's removal dropped the parent";
    EXPECT_EQ(g_released.size(), 2u);
}

TEST_F(Kobject, NamesPathsAndKsetMembers)
{
    counted *a = add_member("tty/ttyS0");
    EXPECT_STREQ(kobject_name(&a->kobj), "tty!ttyS0") << "'/' becomes '!'";
    counted *b = add_member("vda");
    kobject *found = kset_find_obj(devices, "vda");
    EXPECT_EQ(found, &b->kobj);
    // kset_find_obj returned a reference of its own, which has to be given back or the object
    // would outlive the test.
    kobject_put(found);
    EXPECT_EQ(kset_find_obj(devices, "nope"), nullptr);

    EXPECT_EQ(kobject_rename(&b->kobj, "vdb"), 0);
    EXPECT_STREQ(kobject_name(&b->kobj), "vdb");
    // The clash is with the stored form of the name, '!' included. The refused rename must leave
    // "vdb" in place, as the next check shows.
    EXPECT_EQ(kobject_rename(&b->kobj, "tty!ttyS0"), -EEXIST) << "sysfs refuses the clash";
    EXPECT_STREQ(kobject_name(&b->kobj), "vdb");

    // A plain object made by the library frees itself.
    kobject *plain = kobject_create_and_add("firmware", nullptr);
    ASSERT_NE(plain, nullptr);
    char *path = kobject_get_path(plain, GFP_KERNEL);
    EXPECT_STREQ(path, "/firmware");
    kfree(path);
    // Deleting takes the directory away, and the put that follows frees the object through the
    // release of dynamic_kobj_ktype.
    kobject_del(plain);
    kobject_put(plain);

    kobject_del(&a->kobj);
    kobject_put(&a->kobj);
    kobject_del(&b->kobj);
    kobject_put(&b->kobj);
}

// Four threads take and drop references in balanced pairs while the main thread adds four of its
// own. A lost update would show as a wrong count or an early release.
TEST_F(Kobject, ConcurrentReferencesReleaseOnce)
{
    counted *c = add_member("shared");
    kobject *k = &c->kobj;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([k] {
            for (int i = 0; i < 20000; i++) {
                kobject_get(k);
                kobject_put(k);
            }
        });
    }
    for (int t = 0; t < 4; t++)
        kobject_get(k);
    for (auto &t : threads)
        t.join();
    // The creator's reference plus the four taken by the main thread; the 80,000 pairs from the
    // threads cancel out.
    EXPECT_EQ(kref_read(&k->kref), 5u);
    for (int t = 0; t < 4; t++)
        kobject_put(k);
    // Removal must not release the object: the creator's reference is still there, and only the
    // put below ends it.
    kobject_del(k);
    EXPECT_EQ(g_released.count(k), 0u);
    kobject_put(k);
    EXPECT_EQ(g_released[k], 1);
    // Once at zero, the object cannot be brought back.
    kobject dead{};
    // This kind's release only counts, so the stack object can still be examined after its count
    // has reached zero.
    kobject_init(&dead, &net_parent_type);
    kobject_put(&dead);
    EXPECT_EQ(kobject_get_unless_zero(&dead), nullptr);
}

// The text is a part of the expected log output, not the whole of it, since a stack dump or an
// address may stand beside it.
struct add_case {
    const char *what;
    const char *name;
    int sysfs_error;
    int want;
    const char *text;
};

TEST_F(Kobject, AddErrors)
{
    counted *taken = add_member("taken");
    // The empty-name message goes on with an address that varies, so the table checks only its
    // start. The last case also shows that the kset's object was chosen as the parent, by naming
    // "devices"; -12 is -ENOMEM.
    const add_case cases[] = {
        {"empty name", "", 0, -EINVAL, "kobject: (0x"},
        {"clash", "taken", 0, -EEXIST,
         "kobject_add_internal failed for taken with -EEXIST, don't try to register things with the same name in the same directory.\n"},
        {"other failure", "fresh", -ENOMEM, -ENOMEM,
         "kobject_add_internal failed for fresh (error: -12 parent: devices)\n"},
    };
    for (const auto &c : cases) {
        host_printk_clear();
        g_sysfs_error = c.sysfs_error;
        counted *k = new_counted();
        k->kobj.kset = devices;
        EXPECT_EQ(kobject_add(&k->kobj, nullptr, "%s", c.name), c.want) << c.what;
        EXPECT_NE(host_printk_output().find(c.text), std::string::npos) << c.what << ": " << host_printk_output();
        // A failed add must leave no trace: no parent, no place in the kset, and a count that a
        // single put brings to zero.
        EXPECT_EQ(k->kobj.parent, nullptr) << c.what;
        EXPECT_TRUE(list_empty(&k->kobj.entry)) << c.what << ": left in the kset";
        g_sysfs_error = 0;
        // The pointer is saved because the put deletes the object around it, and the release count
        // is looked up afterwards.
        kobject *kk = &k->kobj;
        kobject_put(kk);
        EXPECT_EQ(g_released[kk], 1) << c.what;
    }
    {
        // Repeats the empty name to check the end of the message, after the address that the table
        // case stops at.
        host_printk_clear();
        counted *k = new_counted();
        k->kobj.kset = devices;
        kobject_add(&k->kobj, nullptr, "%s", "");
        EXPECT_NE(host_printk_output().find("): attempted to be registered with empty name!\n"), std::string::npos);
        kobject_put(&k->kobj);
    }
    kobject_del(&taken->kobj);
    kobject_put(&taken->kobj);
}

TEST_F(Kobject, MisuseWarnings)
{
    // Zeroed and not passed to kobject_init, so state_initialized is 0 and each call below has to
    // complain.
    kobject raw{};
    raw.name = "raw";
    host_printk_clear();
    EXPECT_EQ(kobject_add(&raw, nullptr, "raw"), -EINVAL);
    EXPECT_NE(host_printk_output().find("kobject 'raw' ("), std::string::npos);
    EXPECT_NE(host_printk_output().find("): tried to add an uninitialized object, something is seriously wrong.\n"),
              std::string::npos);

    host_printk_clear();
    kobject_get(&raw);
    EXPECT_NE(host_printk_output().find("kobject: 'raw' ("), std::string::npos);
    EXPECT_NE(host_printk_output().find("): is not initialized, yet kobject_get() is being called.\n"), std::string::npos);
    host_printk_clear();
    kobject_put(&raw);
    EXPECT_NE(host_printk_output().find("): is not initialized, yet kobject_put() is being called.\n"), std::string::npos);

    host_printk_clear();
    kobject k2{};
    kobject_init(&k2, nullptr);
    EXPECT_NE(host_printk_output().find("must have a ktype to be initialized properly!\n"), std::string::npos);
    // A refused init must not set the flag, or a later add would accept an object without a kind.
    EXPECT_FALSE(k2.state_initialized);

    host_printk_clear();
    counted *c = new_counted();
    // The second init warns and sets the count to 1 again, so the one put below still releases the
    // object exactly once.
    kobject_init(&c->kobj, &counted_type);
    EXPECT_NE(host_printk_output().find("): tried to init an initialized object, something is seriously wrong.\n"),
              std::string::npos);
    kobject *ck = &c->kobj;
    kobject_put(ck);
    EXPECT_EQ(g_released[ck], 1);

    // Refused before anything in it is initialised, so there is nothing to clean up.
    kset bare{};
    EXPECT_EQ(kset_register(&bare), -EINVAL) << "a kset needs a kind";
}

TEST_F(Kobject, UeventMessageAndEnvironment)
{
    counted *parent = add_member("platform");
    counted *dev = add_member("uart0", &parent->kobj);
    g_hook_vars = {"DRIVER=pl011"};
    // The counter is global and keeps running across tests, so numbers are checked relative to
    // this value.
    u64 before = uevent_seqnum;
    char extra1[] = "MAJOR=4", extra2[] = "MINOR=64";
    char *extra[] = {extra1, extra2, nullptr};
    ASSERT_EQ(kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, extra), 0);
    ASSERT_EQ(g_sock_init.got.size(), 1u);
    EXPECT_EQ(g_sock_other.got.size(), 1u) << "untagged events go to every listening socket";
    EXPECT_FALSE(g_sock_init.got[0].with_creds);
    std::string seq = "SEQNUM=" + std::to_string(before + 1);
    // The order is part of the check: the header, the three fixed variables, the caller's, those
    // from the hook, and the sequence number last.
    EXPECT_EQ(parts(g_sock_init.got[0].msg),
              (std::vector<std::string>{"change@/devices/platform/uart0", "ACTION=change",
                                        "DEVPATH=/devices/platform/uart0", "SUBSYSTEM=devices", "MAJOR=4", "MINOR=64",
                                        "DRIVER=pl011", seq}));
    EXPECT_EQ(uevent_seqnum, before + 1);

    // The helper gets the same variables plus HOME and PATH, and the
    // subsystem as its argument.
    ASSERT_EQ(g_helper_calls.size(), 1u);
    EXPECT_EQ(g_helper_calls[0].argv, (std::vector<std::string>{"/sbin/hotplug", "devices"}));
    auto &env = g_helper_calls[0].envp;
    // An assert and not an expect, because size() - 2 would wrap around for a shorter list.
    ASSERT_GE(env.size(), 2u);
    EXPECT_EQ(env[env.size() - 2], "HOME=/");
    EXPECT_EQ(env[env.size() - 1], "PATH=/sbin:/bin:/usr/sbin:/usr/bin");

    // The name hook renames the subsystem; a socket without listeners is
    // skipped; an empty helper path sends the netlink message only.
    g_subsystem_name = "tty";
    g_sock_other.listening = false;
    uevent_helper[0] = '\0';
    g_hook_vars.clear();
    ASSERT_EQ(kobject_uevent(&dev->kobj, KOBJ_ONLINE), 0);
    ASSERT_EQ(g_sock_init.got.size(), 2u);
    // Still the one message from before: the second event skipped this socket because it was not
    // listening.
    EXPECT_EQ(g_sock_other.got.size(), 1u);
    // With neither caller nor hook variables, index 3 is the subsystem and the sequence number
    // follows at 4.
    EXPECT_EQ(parts(g_sock_init.got[1].msg)[3], "SUBSYSTEM=tty");
    EXPECT_EQ(parts(g_sock_init.got[1].msg)[4], "SEQNUM=" + std::to_string(before + 2));
    EXPECT_EQ(g_helper_calls.size(), 1u);

    // Busy or absent listeners do not make the event fail.
    g_sock_init.result = -ENOBUFS;
    // -ENOBUFS from a socket is swallowed, whereas -EPERM just below is passed on to the caller.
    EXPECT_EQ(kobject_uevent(&dev->kobj, KOBJ_OFFLINE), 0);
    g_sock_init.result = -EPERM;
    EXPECT_EQ(kobject_uevent(&dev->kobj, KOBJ_OFFLINE), -EPERM);
    g_sock_init.result = 0;

    // The creator's reference on the parent goes first; the child's own keeps the parent alive
    // until kobject_del takes the child out.
    kobject_put(&parent->kobj);
    kobject_del(&dev->kobj);
    kobject_put(&dev->kobj);
}

TEST_F(Kobject, UeventDroppedOrRefused)
{
    counted *dev = add_member("vda");
    struct drop_case {
        const char *what;
        int filter;
        bool suppress;
        int hook;
        int want;
    };
    // A filter or the suppress flag drops the event quietly with 0, but an error from the hook is
    // returned as it is.
    const drop_case cases[] = {
        {"filter says no", 0, false, 0, 0},
        {"suppressed", 1, true, 0, 0},
        {"hook aborts", 1, false, -ENODEV, -ENODEV},
    };
    for (const auto &c : cases) {
        g_sock_init.got.clear();
        g_filter_result = c.filter;
        dev->kobj.uevent_suppress = c.suppress;
        g_uevent_hook_result = c.hook;
        // Read anew in each round, to show that a dropped event leaves no gap in the numbering.
        u64 seq = uevent_seqnum;
        EXPECT_EQ(kobject_uevent(&dev->kobj, KOBJ_CHANGE), c.want) << c.what;
        EXPECT_TRUE(g_sock_init.got.empty()) << c.what;
        EXPECT_EQ(uevent_seqnum, seq) << c.what << ": no sequence number used";
    }
    g_filter_result = 1;
    dev->kobj.uevent_suppress = 0;
    g_uevent_hook_result = 0;

    // No kset anywhere up the parents: -EINVAL and no event.
    counted *lone = new_counted();
    // Neither this object nor a parent belongs to a kset, so it can be added but has nothing to
    // route its events through.
    ASSERT_EQ(kobject_add(&lone->kobj, nullptr, "lone"), 0);
    g_sock_init.got.clear();
    EXPECT_EQ(kobject_uevent(&lone->kobj, KOBJ_ADD), -EINVAL);
    EXPECT_TRUE(g_sock_init.got.empty());
    EXPECT_EQ(kobject_uevent(&dev->kobj, (kobject_action)8), -EINVAL);
    kobject_del(&lone->kobj);
    kobject_put(&lone->kobj);
    kobject_del(&dev->kobj);
    kobject_put(&dev->kobj);
}

TEST_F(Kobject, UnbindDropsModaliasAndRemoveFollowsAdd)
{
    counted *dev = add_member("virtio0");
    // MODALIAS comes both first and last, so the removal has to close a gap in the middle of the
    // list and also cope with a match at its end.
    char a[] = "MODALIAS=virtio:d00000001v00001AF4", b[] = "DRIVER=virtio_net", m2[] = "MODALIAS=x";
    char *extra[] = {a, b, m2, nullptr};
    ASSERT_EQ(kobject_uevent_env(&dev->kobj, KOBJ_UNBIND, extra), 0);
    auto p = parts(g_sock_init.got.back().msg);
    EXPECT_EQ(p[0], "unbind@/devices/virtio0");
    for (auto &v : p)
        EXPECT_EQ(v.rfind("MODALIAS=", 0), std::string::npos) << v;
    // The header and three fixed variables take indexes 0 to 3, so DRIVER at 4 shows that the
    // first MODALIAS left no hole. SEQNUM at 5 makes six parts.
    EXPECT_EQ(p[4], "DRIVER=virtio_net");
    EXPECT_EQ(p[5].rfind("SEQNUM=", 0), 0u) << "later variables moved down";
    EXPECT_EQ(p.size(), 6u);

    // An add event makes the final put send the matching remove.
    ASSERT_EQ(kobject_uevent(&dev->kobj, KOBJ_ADD), 0);
    EXPECT_TRUE(dev->kobj.state_add_uevent_sent);
    g_sock_init.got.clear();
    kobject *k = &dev->kobj;
    // The object is still in the hierarchy at this put, so cleanup sends the remove event while
    // the path still includes /devices.
    kobject_put(k);
    ASSERT_EQ(g_sock_init.got.size(), 1u);
    EXPECT_EQ(parts(g_sock_init.got[0].msg)[0], "remove@/devices/virtio0");
    EXPECT_EQ(g_released[k], 1);
}

TEST_F(Kobject, OutOfMemory)
{
    counted *dev = add_member("mem");
    struct oom_case {
        long allow; // allocations that succeed before the failing one
        int want;
    };
    // The environment first (-ENOMEM), then the path (-ENOENT), then the
    // message shared by the sockets (-ENOMEM, when no helper is set up to
    // carry the event instead).
    uevent_helper[0] = '\0';
    const oom_case cases[] = {{0, -ENOMEM}, {1, -ENOENT}, {2, -ENOMEM}};
    for (const auto &c : cases) {
        g_sock_init.got.clear();
        // Lets the given number of allocations succeed and fails after that; -1 switches the
        // failures off. It is switched off before the checks, which may log or allocate.
        host_kmalloc_fail_after(c.allow);
        int r = kobject_uevent(&dev->kobj, KOBJ_CHANGE);
        host_kmalloc_fail_after(-1);
        EXPECT_EQ(r, c.want) << c.allow;
        EXPECT_TRUE(g_sock_init.got.empty()) << c.allow;
    }
    // The first allocation already fails, so both creators must return null without leaving a
    // directory for TearDown to find.
    host_kmalloc_fail_after(0);
    kobject *none = kobject_create_and_add("nomem", nullptr);
    kset *no_kset = kset_create_and_add("nomem", nullptr, nullptr);
    host_kmalloc_fail_after(-1);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(no_kset, nullptr);
    kobject_del(&dev->kobj);
    kobject_put(&dev->kobj);
}

TEST_F(Kobject, EnvironmentLimits)
{
    kobj_uevent_env *env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
    // Fills every slot, V0 to V63, so that the next variable is refused for want of a slot and not
    // for want of text space.
    for (int i = 0; i < UEVENT_NUM_ENVP; i++)
        ASSERT_EQ(add_uevent_var(env, "V%d=%d", i, i), 0);
    host_printk_clear();
    EXPECT_EQ(add_uevent_var(env, "V64=64"), -ENOMEM) << "the 65th variable";
    EXPECT_NE(host_printk_output().find("add_uevent_var: too many keys\n"), std::string::npos);
    // A refused variable must not move the index, or a reader would run past the last entry.
    EXPECT_EQ(env->envp_idx, UEVENT_NUM_ENVP);
    kfree(env);

    // The text buffer holds 2,048 bytes, each variable's NUL included.
    env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
    std::string big(1000, 'x');
    // "A=" and 1,000 characters and the NUL make 1,003 bytes, twice that 2,006, which leaves 42 of
    // 2,048.
    ASSERT_EQ(add_uevent_var(env, "A=%s", big.c_str()), 0); // 1003 bytes
    ASSERT_EQ(add_uevent_var(env, "B=%s", big.c_str()), 0); // 2006 bytes
    std::string fits(39, 'y');                                  // "C=" + 39 + NUL = 42 -> 2048
    host_printk_clear();
    // The extra 'z' makes 43 bytes, one too many. The refusal must leave buflen unchanged, as the
    // exact fit of 42 is then accepted.
    EXPECT_EQ(add_uevent_var(env, "C=%sz", fits.c_str()), -ENOMEM);
    EXPECT_NE(host_printk_output().find("add_uevent_var: buffer size too small\n"), std::string::npos);
    EXPECT_EQ(add_uevent_var(env, "C=%s", fits.c_str()), 0);
    EXPECT_EQ(env->buflen, UEVENT_BUFFER_SIZE);
    kfree(env);

    // An event whose variables do not fit fails with -ENOMEM.
    counted *dev = add_member("big");
    // Seventy variables exceed the 64 slots by themselves, whatever the fixed ones take. The
    // strings stay in vars, which is not resized while ptrs points into it.
    std::vector<std::string> vars(70, "K=1");
    std::vector<char *> ptrs;
    for (auto &v : vars)
        ptrs.push_back(v.data());
    ptrs.push_back(nullptr);
    g_sock_init.got.clear();
    EXPECT_EQ(kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, ptrs.data()), -ENOMEM);
    EXPECT_TRUE(g_sock_init.got.empty());
    kobject_del(&dev->kobj);
    kobject_put(&dev->kobj);
}

TEST_F(Kobject, NamespaceTaggedEvents)
{
    // The registry keeps this entry after the test ends, since the library code here offers no way
    // to take it out again.
    ASSERT_EQ(kobj_ns_type_register(&net_ns_ops), 0);
    EXPECT_EQ(kobj_ns_type_register(&net_ns_ops), -EBUSY);
    EXPECT_TRUE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
    EXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NET), &g_init_ns);

    // Allocated by the test and given a release that only counts, so the test deletes it itself at
    // the end, after reading the count.
    kobject *net = new kobject{};
    kobject_init(net, &net_parent_type);
    net->kset = devices;
    ASSERT_EQ(kobject_add(net, nullptr, "net"), 0);

    counted *eth0 = new counted{};
    kobject_init(&eth0->kobj, &tagged_type);
    // Tagged before the add, because kobject_add already asks for the namespace when it creates
    // the directory.
    g_tags[&eth0->kobj] = &g_other_ns;
    ASSERT_EQ(kobject_add(&eth0->kobj, net, "eth0"), 0);
    // Works through both objects: the parent "net" names the namespace type, and eth0's own kind
    // returns the tag.
    EXPECT_EQ(kobject_namespace(&eth0->kobj), &g_other_ns);

    g_sock_init.got.clear();
    g_sock_other.got.clear();
    ASSERT_EQ(kobject_uevent(&eth0->kobj, KOBJ_ADD), 0);
    EXPECT_TRUE(g_sock_init.got.empty()) << "only the object's namespace hears it";
    ASSERT_EQ(g_sock_other.got.size(), 1u);
    // Tagged events carry credentials, unlike the untagged one in UeventMessageAndEnvironment.
    // Their values are those that root_creds filled in.
    EXPECT_TRUE(g_sock_other.got[0].with_creds);
    EXPECT_EQ(g_sock_other.got[0].creds.uid, 100000u);
    EXPECT_TRUE(g_sock_other.got[0].creds.uid_valid);
    EXPECT_FALSE(g_sock_other.got[0].creds.gid_valid);
    EXPECT_TRUE(g_helper_calls.empty()) << "the helper runs for the initial namespace only";

    // Tagged with the initial namespace: its socket and the helper.
    g_tags[&eth0->kobj] = &g_init_ns;
    // Only the tag in g_tags has changed since the last event, so the namespace must be looked up
    // anew for each one.
    ASSERT_EQ(kobject_uevent(&eth0->kobj, KOBJ_CHANGE), 0);
    EXPECT_EQ(g_sock_init.got.size(), 1u);
    EXPECT_EQ(g_helper_calls.size(), 1u);

    // The child goes first, as its reference on "net" would otherwise keep "net" from being
    // released below.
    kobject_del(&eth0->kobj);
    kobject *e = &eth0->kobj;
    kobject_put(e);
    kobject_del(net);
    kobject_put(net);
    EXPECT_EQ(g_released[net], 1);
    delete net;
}

TEST_F(Kobject, MoveSendsTheOldPath)
{
    counted *a = add_member("a");
    counted *b = add_member("b");
    // Now "a" has two references, its creator's and the one for dev. The move must shift the
    // second to "b".
    counted *dev = add_member("dev", &a->kobj);
    g_sock_init.got.clear();
    ASSERT_EQ(kobject_move(&dev->kobj, &b->kobj), 0);
    EXPECT_EQ(dev->kobj.parent, &b->kobj);
    ASSERT_EQ(g_sock_init.got.size(), 1u);
    auto p = parts(g_sock_init.got[0].msg);
    // The header shows the new path and the extra variable the old one, so the event has to be
    // sent after the parent is switched but with text prepared before it.
    EXPECT_EQ(p[0], "move@/devices/b/dev");
    EXPECT_EQ(p[4], "DEVPATH_OLD=/devices/a/dev");
    // The old parent's reference went with the move.
    kobject *ak = &a->kobj;
    kobject_del(ak);
    kobject_put(ak);
    EXPECT_EQ(g_released[ak], 1);
    kobject *bk = &b->kobj;
    kobject_del(bk);
    kobject_put(bk);
    EXPECT_EQ(g_released.count(bk), 0u) << "still the parent of dev";
    // Drops the last reference on "b", whose creator's reference is already gone, so "b" is
    // released here and not by the put below.
    kobject_del(&dev->kobj);
    kobject_put(&dev->kobj);
    EXPECT_EQ(g_released[bk], 1);
}

// A case that succeeds has an action and no text; one that fails has a text and no action.
struct synth_case {
    const char *input;
    int want;
    std::vector<std::string> vars; // after ACTION, DEVPATH, SUBSYSTEM
    const char *action;
    const char *text;
};

TEST_F(Kobject, SyntheticEvents)
{
    counted *dev = add_member("loop0");
    const char *uuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    std::string u(uuid);
    // A bare action is accepted and gets SYNTH_UUID=0. A blank after it promises a UUID, so "add "
    // is an argument error, while "addx" is an unknown action. A lone newline is trimmed to
    // nothing.
    const synth_case cases[] = {
        {"add", 0, {"SYNTH_UUID=0"}, "add", nullptr},
        {"change\n", 0, {"SYNTH_UUID=0"}, "change", nullptr},
        {"add ", -EINVAL, {}, nullptr, "incorrect uevent action arguments"},
        {"add abc", -EINVAL, {}, nullptr, "incorrect uevent action arguments"},
        {"foo", -EINVAL, {}, nullptr, "unknown uevent action string"},
        {"addx", -EINVAL, {}, nullptr, "unknown uevent action string"},
        {"", -EINVAL, {}, nullptr, "unknown uevent action string"},
        {"\n", -EINVAL, {}, nullptr, "unknown uevent action string"},
    };
    for (const auto &c : cases) {
        g_sock_init.got.clear();
        host_printk_clear();
        EXPECT_EQ(kobject_uevent_synthesize(&dev->kobj, c.input, strlen(c.input)), c.want) << c.input;
        if (c.want == 0) {
            ASSERT_EQ(g_sock_init.got.size(), 1u) << c.input;
            auto p = parts(g_sock_init.got[0].msg);
            EXPECT_EQ(p[1], std::string("ACTION=") + c.action);
            // Skips the header and the three fixed variables in front and SEQNUM at the end, which
            // leaves only what the write itself supplied.
            EXPECT_EQ(std::vector<std::string>(p.begin() + 4, p.end() - 1), c.vars) << c.input;
        } else {
            EXPECT_TRUE(g_sock_init.got.empty()) << c.input;
            // Compares the whole output, so a second message or a different log level would also
            // fail.
            EXPECT_EQ(host_printk_output(), std::string(KERN_WARNING) + "synth uevent: /devices/loop0: " + c.text + "\n")
                << c.input;
        }
    }
    struct arg_case {
        std::string input;
        int want;
        std::vector<std::string> vars;
    };
    // Accepted keys come out with the prefix SYNTH_ARG_. The broken inputs cover a double blank,
    // an empty key or value, a character that is not alphanumeric, a trailing blank, a missing
    // blank, a last digit that is not hexadecimal, and a wrong character where a dash belongs.
    const arg_case args[] = {
        {"add " + u, 0, {"SYNTH_UUID=" + u}},
        {"add " + u + " A=1", 0, {"SYNTH_UUID=" + u, "SYNTH_ARG_A=1"}},
        {"remove " + u + " Key1=v2 X=Y\n", 0, {"SYNTH_UUID=" + u, "SYNTH_ARG_Key1=v2", "SYNTH_ARG_X=Y"}},
        {"add " + u + "  A=1", -EINVAL, {}},
        {"add " + u + " A=", -EINVAL, {}},
        {"add " + u + " =1", -EINVAL, {}},
        {"add " + u + " A-b=1", -EINVAL, {}},
        {"add " + u + " A=1 ", -EINVAL, {}},
        {"add " + u + "A=1", -EINVAL, {}},
        {"add " + u.substr(0, 35) + "g", -EINVAL, {}},
        {"add 3f2504e0x4f89-11d3-9a0c-0305e82c3301", -EINVAL, {}},
    };
    for (const auto &c : args) {
        g_sock_init.got.clear();
        host_printk_clear();
        // Passes data() and size() and not a C string, since the length argument is what bounds
        // the input.
        EXPECT_EQ(kobject_uevent_synthesize(&dev->kobj, c.input.data(), c.input.size()), c.want) << c.input;
        if (c.want == 0) {
            ASSERT_EQ(g_sock_init.got.size(), 1u) << c.input;
            auto p = parts(g_sock_init.got[0].msg);
            EXPECT_EQ(std::vector<std::string>(p.begin() + 4, p.end() - 1), c.vars) << c.input;
        } else {
            EXPECT_NE(host_printk_output().find("incorrect uevent action arguments"), std::string::npos) << c.input;
        }
    }
    // A NUL inside the action ends neither the name nor the comparison.
    host_printk_clear();
    // The length is 6 + 1 + 26 = 33. A comparison that stopped at the NUL would wrongly take this
    // for "unbind".
    EXPECT_EQ(kobject_uevent_synthesize(&dev->kobj, "unbind\0abcdefghijklmnopqrstuvwxyz", 33), -EINVAL);
    EXPECT_NE(host_printk_output().find("unknown uevent action string"), std::string::npos);
    // A failure to send names the failure generically.
    g_uevent_hook_result = -EIO;
    host_printk_clear();
    // The hook's error is returned unchanged, while the log line says only that sending failed.
    EXPECT_EQ(kobject_uevent_synthesize(&dev->kobj, "add", 3), -EIO);
    EXPECT_EQ(host_printk_output(), std::string(KERN_WARNING) + "synth uevent: /devices/loop0: failed to send uevent\n");
    g_uevent_hook_result = 0;
    kobject_del(&dev->kobj);
    kobject_put(&dev->kobj);
}

// The grammar of a "uevent" write, written out independently: what the
// random writes below are checked against.
int synth_oracle(std::string s, size_t *pairs)
{
    *pairs = 0;
    // Takes off one terminator at most; a second one stays and makes the input invalid.
    if (!s.empty() && (s.back() == '\n' || s.back() == '\0'))
        s.pop_back();
    // With no blank, find gives npos and substr then takes the whole string as the action.
    size_t blank = s.find(' ');
    std::string action = s.substr(0, blank);
    static const std::set<std::string> actions = {"add", "remove", "change", "move", "online", "offline", "bind",
                                                  "unbind"};
    if (!actions.count(action))
        return -EINVAL;
    if (blank == std::string::npos)
        return 0;
    std::string a = s.substr(blank + 1);
    if (a.size() < 36)
        return -EINVAL;
    for (size_t i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Positions 8, 13, 18 and 23 must be dashes and the other 32 hexadecimal digits. The cast
        // matters because random bytes such as 0xff may be negative as char, which isxdigit does
        // not accept.
        if (dash ? a[i] != '-' : !isxdigit((unsigned char)a[i]))
            return -EINVAL;
    }
    size_t at = 36;
    auto alnum = [](char c) { return isalnum((unsigned char)c) != 0; };
    // Each round takes one blank, a key, '=' and a value. For " A=1" the key starts at 37 and the
    // value at 39. A double or trailing blank fails as an empty key.
    while (at < a.size()) {
        if (a[at++] != ' ')
            return -EINVAL;
        size_t k = at;
        while (at < a.size() && alnum(a[at]))
            at++;
        if (at == k || at >= a.size() || a[at] != '=')
            return -EINVAL;
        size_t v = ++at;
        while (at < a.size() && alnum(a[at]))
            at++;
        if (at == v)
            return -EINVAL;
        // Counted even if a later pair is broken, since the caller needs to know how many came
        // before the fault.
        ++*pairs;
    }
    return 0;
}

// Random writes, valid and broken, never crash and are judged as the
// grammar says (a short deterministic run).
TEST_F(Kobject, SyntheticEventWritesFuzz)
{
    counted *dev = add_member("fuzz0");
    // The fixed seed makes every run produce the same writes, so a failure can be repeated.
    std::mt19937 rng(1234);
    auto pick = [&](const std::string &chars) { return chars[rng() % chars.size()]; };
    const std::string alnum = "abcXYZ0189";
    static const char noise_chars[] = "aZ9 =-\n\t\0\xff/.";
    // Built with an explicit length because the characters include a NUL, at which a plain
    // conversion would stop. The - 1 leaves out the terminator.
    const std::string noise(noise_chars, sizeof noise_chars - 1);
    const char *actions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind", "ad", "adds", ""};
    for (int iter = 0; iter < 20000; iter++) {
        // The first eight of the eleven actions are valid; "ad", "adds" and the empty one are near
        // misses.
        std::string s = actions[rng() % 11];
        if (rng() % 4) {
            s += ' ';
            std::string u = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
            if (rng() % 5 == 0)
                u[rng() % u.size()] = pick(noise);
            if (rng() % 10 == 0)
                u.resize(rng() % u.size());
            s += u;
            // Mostly 0 to 3 pairs, but about one write in eight may have up to 79, enough to
            // overrun the 64 slots of the environment.
            int n = (int)(rng() % (rng() % 8 == 0 ? 80 : 4));
            for (int k = 0; k < n; k++) {
                s += ' ';
                int kl = 1 + (int)(rng() % 4), vl = 1 + (int)(rng() % 4);
                for (int c = 0; c < kl; c++)
                    s += pick(alnum);
                // A pair takes at most 20 bytes as a variable: 10 for SYNTH_ARG_, 4 for the key,
                // '=', 4 for the value and the NUL. Even 79 pairs make 1,580 bytes, so the slots
                // run out before the 2,048 bytes of text do.
                s += '=';
                for (int c = 0; c < vl; c++)
                    s += pick(alnum);
                // Picks one of the last kl + vl characters, so the first character of the key is
                // spared but the '=' can be hit.
                if (rng() % 30 == 0)
                    s[s.size() - 1 - rng() % (size_t)(kl + vl)] = pick(noise);
            }
        }
        // The position may equal the size, so the stray character can also land at the very end.
        if (rng() % 6 == 0)
            s.insert(rng() % (s.size() + 1), 1, pick(noise));
        if (rng() % 3 == 0)
            s += rng() % 2 ? '\n' : '\0';
        size_t pairs;
        // With 57 pairs the total is 57 + 7 = 64 and the write must succeed. From 58 pairs on,
        // -ENOMEM is accepted as well.
        int want = synth_oracle(s, &pairs);
        host_printk_clear();
        int got = kobject_uevent_synthesize(&dev->kobj, s.data(), s.size());
        // Besides the pairs: the UUID, ACTION, DEVPATH, SUBSYSTEM, SEQNUM,
        // HOME and PATH. The pairs go into the environment as they are read: a fault after
        // a full environment's worth of them reports the full environment.
        if (want == -EINVAL && pairs + 7 > UEVENT_NUM_ENVP)
            ASSERT_TRUE(got == -EINVAL || got == -ENOMEM) << s;
        else if (want == -EINVAL)
            ASSERT_EQ(got, -EINVAL) << s;
        else if (pairs + 7 > UEVENT_NUM_ENVP)
            ASSERT_TRUE(got == 0 || got == -ENOMEM) << s;
        else
            ASSERT_EQ(got, 0) << s;
    }
    kobject_del(&dev->kobj);
    kobject_put(&dev->kobj);
}

TEST_F(Kobject, UeventSocketsFromUserSpace)
{
    netlink_ext_ack ack{};
    std::string msg = "change@/devices/x";
    // The false argument stands for a sender without the capability; the same message is accepted
    // further down with true.
    EXPECT_EQ(uevent_net_rcv(&g_sock_init.us, msg.data(), msg.size(), false, &ack), -EPERM);
    EXPECT_STREQ(ack.msg, "missing CAP_SYS_ADMIN capability");
    // One byte over the limit, so the size check is tested right at its edge.
    std::string big(UEVENT_BUFFER_SIZE + 1, 'x');
    EXPECT_EQ(uevent_net_rcv(&g_sock_init.us, big.data(), big.size(), true, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "uevent message too big");
    g_sock_init.got.clear();
    EXPECT_EQ(uevent_net_rcv(&g_sock_init.us, msg.data(), msg.size(), true, &ack), 0);
    ASSERT_EQ(g_sock_init.got.size(), 1u);
    EXPECT_EQ(g_sock_init.got[0].msg, msg);
    EXPECT_TRUE(g_sock_other.got.empty()) << "re-sent only in its own namespace";

    g_sock_init.got.clear();
    // Unlike uevent_net_rcv above, this reaches the sockets of both namespaces.
    EXPECT_EQ(broadcast_uevent(msg.data(), msg.size()), 0);
    EXPECT_EQ(g_sock_init.got.size(), 1u);
    EXPECT_EQ(g_sock_other.got.size(), 1u);

    host_printk_clear();
    // No socket was created, so there is none to hand to uevent_net_exit afterwards.
    EXPECT_EQ(uevent_net_init(&g_init_ns, make_none), -ENODEV);
    EXPECT_EQ(host_printk_output(), std::string(KERN_ERR) + "kobject_uevent: unable to create netlink socket!\n");
    u64 first = uevent_next_seqnum();
    // Each call advances the counter by one and returns the new value, which is why uevent_seqnum
    // equals the second result.
    EXPECT_EQ(uevent_next_seqnum(), first + 1);
    EXPECT_EQ(uevent_seqnum, first + 1);
}

// ---------------------------------------------------------------------------

struct knode {
    klist_node n;
    int v;
};
std::vector<int> g_put;
// Only records the value and frees nothing, as the nodes are on the test's stack.
void knode_put(klist_node *n) { g_put.push_back(container_of(n, knode, n)->v); }

std::vector<int> walk(klist *k)
{
    std::vector<int> out;
    klist_iter it;
    klist_iter_init(k, &it);
    while (klist_node *n = klist_next(&it))
        out.push_back(container_of(n, knode, n)->v);
    // After a complete walk the iterator is no longer parked on a node, so this does nothing; it
    // would matter if the loop were left early.
    klist_iter_exit(&it);
    return out;
}

TEST(Klist, OrderDeletionAndWalkers)
{
    klist k;
    klist_init(&k, nullptr, knode_put);
    knode n[5];
    for (int i = 0; i < 5; i++)
        n[i].v = i;
    // The list grows as 1; 0 1; 0 1 4; 0 1 2 4; 0 1 2 3 4, so each way of adding is used at least
    // once.
    klist_add_tail(&n[1].n, &k);
    klist_add_head(&n[0].n, &k);
    klist_add_tail(&n[4].n, &k);
    klist_add_behind(&n[2].n, &n[1].n);
    klist_add_before(&n[3].n, &n[4].n);
    EXPECT_EQ(walk(&k), (std::vector<int>{0, 1, 2, 3, 4}));

    // A walker parked on node 2 keeps it linked after deletion; the walk
    // goes on from it, and the node leaves when the walker does.
    klist_iter it;
    klist_iter_init(&k, &it);
    klist_next(&it);
    klist_next(&it);
    klist_node *parked = klist_next(&it);
    EXPECT_EQ(container_of(parked, knode, n)->v, 2);
    g_put.clear();
    // Node 2 had two references, the list's and the walker's. One remains, so the node is dead but
    // still linked and its put hook has not run.
    klist_del(&n[2].n);
    EXPECT_TRUE(klist_node_attached(&n[2].n));
    EXPECT_TRUE(g_put.empty());
    EXPECT_EQ(walk(&k), (std::vector<int>{0, 1, 3, 4})) << "dead nodes are skipped";
    // Stepping on drops the last reference to node 2, which unlinks it and runs the hook within
    // this call.
    klist_node *next = klist_next(&it);
    EXPECT_EQ(container_of(next, knode, n)->v, 3);
    EXPECT_FALSE(klist_node_attached(&n[2].n));
    EXPECT_EQ(g_put, (std::vector<int>{2}));
    // Going back from 3 gives 1, because node 2 has left the list by now.
    klist_node *back = klist_prev(&it);
    EXPECT_EQ(container_of(back, knode, n)->v, 1);
    // The walker is still parked on node 1; without this, the deletion of node 1 at the end would
    // not detach it.
    klist_iter_exit(&it);

    // Returns only when the node is off the list. That is immediate here, as no walker is parked
    // on node 0.
    klist_remove(&n[0].n);
    EXPECT_FALSE(klist_node_attached(&n[0].n));
    EXPECT_EQ(walk(&k), (std::vector<int>{1, 3, 4}));
    // A walk that starts at a node returns its neighbour first, so 4 comes and not 3.
    klist_iter_init_node(&k, &it, &n[3].n);
    EXPECT_EQ(container_of(klist_next(&it), knode, n)->v, 4);
    EXPECT_EQ(klist_next(&it), nullptr);
    klist_iter_exit(&it);
    for (int i : {1, 3, 4})
        klist_del(&n[i].n);
    EXPECT_TRUE(walk(&k).empty());
}

} // namespace

// The library's rate limit follows the tick counter: past its burst a site
// is quiet until the interval has gone by, then says how much it dropped.
TEST(KlibRatelimit, QuietUntilTheIntervalPasses)
{
    // The tick counter is shared by the whole program, so it is put back at the end.
    u64 saved = jiffies_64;
    klib::ratelimit rs{};
    // Ten calls in the same tick use up the burst, and the eleventh is refused.
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(klib::ratelimit_allow(&rs, "site"));
    EXPECT_FALSE(klib::ratelimit_allow(&rs, "site"));
    jiffies_64 = jiffies_64 + 499;
    EXPECT_FALSE(klib::ratelimit_allow(&rs, "site"));
    host_printk_clear();
    // The total is now 499 + 1 = 500 ticks, which ends the interval. The two refusals, one at the
    // start and one at 499, are the two reported.
    jiffies_64 = jiffies_64 + 1;
    EXPECT_TRUE(klib::ratelimit_allow(&rs, "site"));
    EXPECT_NE(host_printk_output().find("site: 2 callbacks suppressed"), std::string::npos)
        << host_printk_output();
    jiffies_64 = saved;
}
