// The GIC's specifier translation, line counts and type fields.
#include "irq-gic-common.h"

#include <gtest/gtest.h>
#include <host_shim.h>

// Runs the GIC helpers that need no hardware over tables of inputs and expected results: specifier
// to number and type, type register to line count, old register value and type to new value.
// Messages are checked through the captured printk output, which is cleared before each
// translation so that a match can only come from that call.
TEST(GicTranslate, Specifiers)
{
    fwnode_handle of = {FWNODE_OF, 5, "/intc@8000000", -1, 0};
    fwnode_handle named = {FWNODE_NAMED, -1, "gic-fw", -1, 0};
    // ret is compared for each row, hw and type only where ret is 0, so the zeros in the failing
    // rows are fillers and not expectations.
    struct Case {
        fwnode_handle *fw;
        int n;
        u32 p0, p1, p2;
        int ret;
        unsigned long hw;
        unsigned type;
    } cases[] = {
        {&of, 1, 5, 0, 0, 0, 5, IRQ_TYPE_EDGE_RISING},  // an IPI
        {&of, 3, 0, 1, 4, 0, 33, IRQ_TYPE_LEVEL_HIGH},  // SPI 1: the UART
        {&of, 3, 1, 9, 4, 0, 25, IRQ_TYPE_LEVEL_HIGH},  // PPI 9
        {&of, 3, 1, 11, 0xf04, 0, 27, IRQ_TYPE_LEVEL_HIGH}, // CPU mask bits are dropped
        {&of, 3, 2, 9, 4, -EINVAL, 0, 0},               // first cell 2
        {&of, 2, 0, 1, 0, -EINVAL, 0, 0},               // too few device-tree cells
        {&named, 2, 40, 1, 0, 0, 40, 1},                // firmware two-cell form
        {&named, 2, 12, 1, 0, -EINVAL, 0, 0},           // below 16
    };
    for (const auto &c : cases) {
        irq_fwspec spec = {c.fw, c.n, {c.p0, c.p1, c.p2}};
        unsigned long hw = 0;
        unsigned type = 0;
        host_printk_clear();
        EXPECT_EQ(gic_irq_domain_translate(nullptr, &spec, &hw, &type), c.ret) << c.p0 << "," << c.p1;
        if (!c.ret) {
            EXPECT_EQ(hw, c.hw);
            EXPECT_EQ(type, c.type);
        }
    }
    irq_fwspec bad = {&named, 2, {12, 1}};
    unsigned long hw;
    unsigned type;
    host_printk_clear();
    gic_irq_domain_translate(nullptr, &bad, &hw, &type);
    EXPECT_NE(host_printk_output().find("[Firmware Bug]: Illegal GSI12 translation request\n"), std::string::npos);
    // A zero type draws a warning but translates.
    irq_fwspec none = {&of, 3, {0, 3, 0}};
    host_printk_clear();
    EXPECT_EQ(gic_irq_domain_translate(nullptr, &none, &hw, &type), 0);
    EXPECT_EQ(hw, 35u);
    EXPECT_NE(host_printk_output().find("WARNING"), std::string::npos);
}

TEST(GicLines, FromTypeRegister)
{
    // 0x2 gives (2 + 1) * 32 = 96, and 0x1f would give 1024 but is capped. The last row sets the
    // bits above the five-bit field to show they are ignored: 7 alone gives 256.
    struct Case {
        u32 typer;
        unsigned lines;
    } cases[] = {{0x0, 32}, {0x2, 96}, {0x1f, 1020}, {0xffffffe0 | 0x7, 256}};
    for (const auto &c : cases)
        EXPECT_EQ(gic_lines_from_typer(c.typer), c.lines) << c.typer;
}

TEST(GicConfig, TypeFieldBits)
{
    struct Case {
        u32 old;
        unsigned hw, type;
        u32 want;
    } cases[] = {
        {0x0, 33, IRQ_TYPE_EDGE_RISING, 0x8},        // line 33: field 1, upper bit set for edge
        {0xffffffff, 33, IRQ_TYPE_LEVEL_HIGH, 0xfffffff7},
        {0x0, 47, IRQ_TYPE_EDGE_RISING, 0x80000000},
        {0x5, 32, IRQ_TYPE_LEVEL_HIGH, 0x5},          // lower bits untouched
    };
    for (const auto &c : cases) {
        u32 v;
        EXPECT_EQ(gic_config_value(c.old, c.hw, c.type, &v), 0);
        EXPECT_EQ(v, c.want) << c.hw;
    }
}
