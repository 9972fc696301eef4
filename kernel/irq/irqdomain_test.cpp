// Domains: reverse maps, firmware specifiers, hierarchies and translators.
#include <gtest/gtest.h>
#include <host_shim.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Runs the domain code on the host against a small fake chip, and checks log lines by capturing
// the printk output. The tests share one set of descriptors, initialised once before the first
// test, so each removes its mappings before its domain. They cover both kinds of reverse map,
// lookups racing with changes, names, specifiers with conflicting types, a two-level hierarchy and
// the standard cell translators.
int plain_set_type(irq_data *, unsigned int) { return 0; }
irq_chip_ops_record plain_chip = {.name = "PLAIN", .irq_set_type = plain_set_type};
int map_ok(irq_domain *, unsigned int virq, unsigned long hw)
{
    if (hw == 13)
        return -22; // the controller refuses this line
    irq_set_chip_and_handler(virq, &plain_chip, handle_simple_irq);
    return 0;
}
// There is no alloc hook, so mappings made with this table go through irq_domain_associate and
// map_ok, not through the hierarchy code.
const irq_domain_ops_table ops = {.map = map_ok, .xlate = irq_domain_xlate_twocell};

// The descriptors must exist before any domain maps a line, and they are global, so this runs once
// for the whole program and not once per test.
struct DomainEnv : ::testing::Environment {
    void SetUp() override { early_irq_init(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new DomainEnv);

} // namespace

TEST(IrqDomainTest, LinearAndTreeReverseMaps)
{
    fwnode_handle fw = {FWNODE_NAMED, -1, "lin", 3, 0};
    irq_domain *d = irq_domain_create_linear(&fw, 32, &ops, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "lin-3");
    unsigned a = irq_create_mapping(d, 5);
    ASSERT_GE(a, 16u); // above the preallocated legacy numbers
    EXPECT_EQ(irq_create_mapping(d, 5), a); // existing mapping returned
    EXPECT_EQ(irq_find_mapping(d, 5), a);
    EXPECT_EQ(irq_get_irq_data(a)->hwirq, 5u);
    // Association clears the flag, so the line can now be requested.
    EXPECT_FALSE(irq_check_status_bit(a, IRQ_NOREQUEST));
    host_printk_clear();
    // 40 is 0x28 and the domain ends at 32. The descriptor taken for the attempt is given back and
    // the caller sees 0.
    EXPECT_EQ(irq_create_mapping(d, 40), 0u); // beyond the domain
    EXPECT_NE(host_printk_output().find("error: hwirq 0x28 is too large for lin-3\n"), std::string::npos);
    host_printk_clear();
    // map_ok refuses hwirq 13 (0xd), which exercises the undo path after the hook has been called.
    EXPECT_EQ(irq_create_mapping(d, 13), 0u);
    EXPECT_NE(host_printk_output().find("irq: lin-3 didn't like hwirq-0xd to VIRQ"), std::string::npos);

    fwnode_handle tfw = {FWNODE_NAMED, -1, "tree", -1, 0};
    irq_domain *t = irq_domain_create_tree(&tfw, &ops, nullptr);
    // A tree domain has no linear part, so even a number this large costs only tree nodes.
    unsigned b = irq_create_mapping(t, 100000);
    ASSERT_GT(b, 0u);
    EXPECT_EQ(irq_find_mapping(t, 100000), b);
    irq_desc *desc = nullptr;
    EXPECT_EQ(__irq_resolve_mapping(t, 100000, &desc), b);
    EXPECT_EQ(desc, irq_to_desc(b));
    irq_dispose_mapping(b);
    EXPECT_EQ(irq_find_mapping(t, 100000), 0u);
    // Disposal frees the descriptor as well as the reverse map entry.
    EXPECT_EQ(irq_to_desc(b), nullptr);

    host_printk_clear();
    // -22 is -EINVAL. Line a is tied to hwirq 5 and must not be moved to 6 by a second call.
    EXPECT_EQ(irq_domain_associate(d, a, 6), -22);
    char want[64];
    snprintf(want, sizeof want, "error: virq%u is already associated", a);
    EXPECT_NE(host_printk_output().find(want), std::string::npos);
    irq_domain_remove(t);
    irq_dispose_mapping(a);
    irq_domain_remove(d);
}

// Lines resolved through a tree reverse map (as the interrupt entry does,
// on other CPUs) while mappings far apart come and go, growing and
// shrinking the tree: a lookup never walks a freed tree node (the sanitizer
// reports it otherwise).
TEST(IrqDomainTest, TreeLookupsRaceWithMappingsComingAndGoing)
{
    fwnode_handle tfw = {FWNODE_NAMED, -1, "race", -1, 0};
    irq_domain *t = irq_domain_create_tree(&tfw, &ops, nullptr);
    ASSERT_NE(t, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&, r] {
            while (!stop) {
                // 64 numbers spaced 4096 apart, so that they fall into different tree nodes. Each
                // reader adds its own offset of 0, 1 or 2, the same offsets the writer below uses.
                for (unsigned long hw = 1u << 20; hw < (1u << 20) + 64 * 4096; hw += 4096)
                    irq_find_mapping(t, hw + (unsigned)r);
                lookups += 64;
            }
        });
    int cycles = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
        // Cycle 65, for example, gives 1048576 + 1 * 4096 + 2 = 1052674. At most one mapping
        // exists at a time, so the tree grows from empty and shrinks back in every cycle.
        unsigned long hw = (1ul << 20) + (unsigned long)(cycles % 64) * 4096 + (unsigned)(cycles % 3);
        unsigned virq = irq_create_mapping(t, hw);
        ASSERT_GT(virq, 0u);
        EXPECT_EQ(irq_find_mapping(t, hw), virq);
        irq_dispose_mapping(virq);
        EXPECT_EQ(irq_find_mapping(t, hw), 0u);
        cycles++;
    }
    // The readers must have ended before the domain is removed, since they hold a bare pointer to
    // it.
    stop = true;
    for (auto &th : readers)
        th.join();
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GT(cycles, 0);
    irq_domain_remove(t);
}

TEST(IrqDomainTest, NamingByFirmwareNode)
{
    phys_addr_t pa = 0x8000000;
    // Passing an address makes the name irrelevant, so it can be null here. The address is padded
    // to eight hex digits.
    fwnode_handle *f = __irq_domain_alloc_fwnode(0, 0, nullptr, &pa);
    irq_domain *d = irq_domain_create_linear(f, 4, &ops, nullptr);
    EXPECT_STREQ(d->name, "irqchip@08000000");
    irq_domain_update_bus_token(d, DOMAIN_BUS_IPI);
    EXPECT_STREQ(d->name, "irqchip@08000000-6");
    irq_domain_remove(d);
    // After the domain, which still points to this node until it is removed.
    irq_domain_free_fwnode(f);
    irq_domain *u = irq_domain_create_linear(nullptr, 4, &ops, nullptr);
    // Only the prefix is checked, because the number depends on how many unnamed domains were
    // created before.
    EXPECT_EQ(std::string(u->name).rfind("unknown-", 0), 0u);
    irq_domain_remove(u);
}

TEST(IrqDomainTest, FwspecMappingAndTypeMismatch)
{
    fwnode_handle fw = {FWNODE_OF, 10, "/intc@0", -1, 0};
    irq_domain *d = irq_domain_create_linear(&fw, 64, &ops, nullptr);
    irq_fwspec spec = {&fw, 2, {20, IRQ_TYPE_LEVEL_HIGH}};
    unsigned v = irq_create_fwspec_mapping(&spec);
    ASSERT_GT(v, 0u);
    EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(v)), (unsigned)IRQ_TYPE_LEVEL_HIGH);
    // No type in the specifier means "as it is", so the existing mapping is returned and stays
    // level-high.
    spec.param[1] = IRQ_TYPE_NONE;
    EXPECT_EQ(irq_create_fwspec_mapping(&spec), v);
    host_printk_clear();
    // A real type that differs from the one in use is refused, and the log names the node.
    spec.param[1] = IRQ_TYPE_EDGE_RISING;
    EXPECT_EQ(irq_create_fwspec_mapping(&spec), 0u);
    EXPECT_NE(host_printk_output().find("irq: type mismatch, failed to map hwirq-20 for /intc@0!\n"), std::string::npos);
    // No domain was registered for this node, and the default domain is not tried for a specifier
    // that has one.
    fwnode_handle other = {FWNODE_OF, 99, "/nowhere", -1, 0};
    irq_fwspec lost = {&other, 2, {1, 0}};
    host_printk_clear();
    EXPECT_EQ(irq_create_fwspec_mapping(&lost), 0u);
    EXPECT_NE(host_printk_output().find("irq: no irq domain found for /nowhere !\n"), std::string::npos);
    irq_dispose_mapping(v);
    irq_domain_remove(d);
}

namespace {
irq_chip_ops_record parent_chip = {.name = "PARENT"};
irq_chip_ops_record child_chip = {.name = "CHILD"};
std::string parent_log;
void parent_mask(irq_data *d) { parent_log += "pmask" + std::to_string(d->hwirq) + ";"; }

int parent_alloc(irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
    auto *hw = (unsigned long *)arg;
    for (unsigned i = 0; i < n; i++)
        irq_domain_set_hwirq_and_chip(d, virq + i, *hw + 100 + i, &parent_chip, nullptr);
    return 0;
}
int child_alloc(irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
    auto *hw = (unsigned long *)arg;
    if (*hw == 99)
        return -28; // refused: nothing stays allocated
    // The parent level is set up first, and its error is passed on before the child's level is
    // touched.
    int ret = irq_domain_alloc_irqs_parent(d, virq, n, arg);
    if (ret)
        return ret;
    for (unsigned i = 0; i < n; i++) {
        irq_domain_set_hwirq_and_chip(d, virq + i, *hw + i, &child_chip, nullptr);
        __irq_set_handler(virq + i, handle_simple_irq, 0, nullptr);
    }
    return 0;
}
const irq_domain_ops_table parent_ops = {.alloc = parent_alloc, .free = irq_domain_free_irqs_common};
const irq_domain_ops_table child_ops = {.alloc = child_alloc, .free = irq_domain_free_irqs_common};
} // namespace

TEST(IrqDomainTest, HierarchyAllocatesEveryLevel)
{
    // Masking is set only here: the child's chip passes it on to its parent, and the parent's chip
    // logs the hwirq it receives.
    parent_chip.irq_mask = parent_mask;
    child_chip.irq_mask = irq_chip_mask_parent;
    irq_domain *p = irq_domain_create_hierarchy(nullptr, 0, 256, nullptr, &parent_ops, nullptr);
    irq_domain *c = irq_domain_create_hierarchy(p, 0, 64, nullptr, &child_ops, nullptr);
    unsigned long hw = 7;
    int v = __irq_domain_alloc_irqs(c, -1, 2, -1, &hw, false, nullptr);
    ASSERT_GT(v, 0);
    EXPECT_EQ(irq_find_mapping(c, 7), (unsigned)v);
    EXPECT_EQ(irq_find_mapping(c, 8), (unsigned)v + 1);
    EXPECT_EQ(irq_find_mapping(p, 107), (unsigned)v);
    irq_data *top = irq_get_irq_data((unsigned)v);
    ASSERT_NE(top->parent_data, nullptr);
    EXPECT_EQ(top->parent_data->domain, p);
    // Called with the child's data (hwirq 7), it must reach the parent with the parent's data,
    // hence 107 in the log.
    top->chip->irq_mask(top);
    EXPECT_EQ(parent_log, "pmask107;");
    // The parent chip has no irq_set_type, so the forwarding helper has nothing to call.
    EXPECT_EQ(irq_chip_set_type_parent(top, IRQ_TYPE_LEVEL_HIGH), -ENOSYS);
    irq_domain_free_irqs((unsigned)v, 2);
    EXPECT_EQ(irq_find_mapping(c, 7), 0u);
    EXPECT_EQ(irq_find_mapping(p, 108), 0u);
    // child_alloc refuses 99 before it calls the parent; the hook's own error code must come back
    // unchanged.
    hw = 99;
    EXPECT_EQ(__irq_domain_alloc_irqs(c, -1, 1, -1, &hw, false, nullptr), -28);
    // The child goes first because it holds a pointer to its parent.
    irq_domain_remove(c);
    irq_domain_remove(p);
}

TEST(IrqDomainTest, Translators)
{
    struct Case {
        int (*fn)(irq_domain *, fwnode_handle *, const u32 *, unsigned int, unsigned long *, unsigned int *);
        unsigned n;
        u32 cells[2];
        int ret;
        unsigned long hw;
        unsigned type;
    } cases[] = {
        {irq_domain_xlate_onecell, 1, {9, 0}, 0, 9, IRQ_TYPE_NONE},
        {irq_domain_xlate_onecell, 0, {9, 0}, -EINVAL, 0, 0},
        {irq_domain_xlate_twocell, 2, {9, 0x14}, 0, 9, 4},
        {irq_domain_xlate_twocell, 1, {9, 4}, -EINVAL, 0, 0},
        {irq_domain_xlate_onetwocell, 1, {3, 0}, 0, 3, IRQ_TYPE_NONE},
        {irq_domain_xlate_onetwocell, 2, {3, 8}, 0, 3, 8},
    };
    // The outputs are compared only on success, since on an error the translators return before
    // writing them.
    for (const auto &c : cases) {
        unsigned long hw = 0;
        unsigned type = 0;
        EXPECT_EQ(c.fn(nullptr, nullptr, c.cells, c.n, &hw, &type), c.ret);
        if (!c.ret) {
            EXPECT_EQ(hw, c.hw);
            EXPECT_EQ(type, c.type);
        }
    }
}
