// The branch-predictor hardening decisions and the vulnerability texts.
#include <gtest/gtest.h>

#include <host_shim.h>

#include "spectre.h"

namespace {

// Checks the hardening decisions on the host with hand-written CPU facts, comparing return values,
// kernel log lines and the sysfs text. The code under test keeps its state in globals, so the
// fixture resets that state and the captured log before each test; within a test, calls build on
// one another unless it resets again. The id values carry bits that the mask drops, so they
// exercise the masking as well: 0x412fc0f1 reduces to 0x4100c0f0.
constexpr u32 A9 = 0x413fc090, A15 = 0x412fc0f1, A57 = 0x411fd070, A73 = 0x410fd090, A53 = 0x410fd030,
              QCOM = 0x510f04d0, B15 = 0x420f00f2;

std::string v2_text(bool bpf = false)
{
    char buf[128];
    cpu_show_spectre_v2(buf, sizeof buf, bpf);
    return buf;
}

struct Fixture : ::testing::Test {
    int installs = 0;
    unsigned int installed = 0;
    void SetUp() override
    {
        spectre_reset();
        host_printk_clear();
    }
};

// Plain globals, because install is a bare function pointer and cannot carry a fixture. SetUp does
// not clear them, so a test that counts installs zeroes g_installs first.
unsigned int g_installed;
int g_installs;
void record_install(unsigned int m)
{
    g_installed = m;
    g_installs++;
}

TEST_F(Fixture, PerPartSpectreV2Choices)
{
    struct Case {
        u32 midr;
        bool ibe;
        int firmware;
        unsigned int state;
        const char *log;
        const char *text;
    };
    // The last two rows differ by implementer: A53 has 0x41 and is unaffected whatever the
    // firmware says, while 0x51 goes by the firmware answer, here 2 for HVC.
    const Case cases[] = {
        {A9, false, 0, SPECTRE_MITIGATED, "CPU0: Spectre v2: using BPIALL workaround\n",
         "Mitigation: Branch predictor hardening\n"},
        {A15, true, 0, SPECTRE_MITIGATED, "CPU0: Spectre v2: using ICIALLU workaround\n",
         "Mitigation: I-cache invalidation\n"},
        {B15, false, 0, SPECTRE_MITIGATED, "CPU0: Spectre v2: using ICIALLU workaround\n",
         "Mitigation: I-cache invalidation\n"},
        {A15, false, 0, SPECTRE_VULNERABLE,
         "CPU0: Spectre v2: firmware did not set auxiliary control register IBE bit, system vulnerable\n",
         "Vulnerable\n"},
        {A57, false, 2, SPECTRE_MITIGATED, "CPU0: Spectre v2: using hypervisor workaround\n",
         "Mitigation: Firmware call\n"},
        {A57, false, 1, SPECTRE_MITIGATED, "CPU0: Spectre v2: using firmware workaround\n",
         "Mitigation: Firmware call\n"},
        {A57, false, 0, SPECTRE_VULNERABLE, "", "Vulnerable\n"},
        {A53, false, 0, SPECTRE_UNAFFECTED, "", "Not affected\n"},
        {QCOM, false, 2, SPECTRE_MITIGATED, "CPU0: Spectre v2: using hypervisor workaround\n",
         "Mitigation: Firmware call\n"},
    };
    for (const Case &c : cases) {
        // Without this reset the vulnerable Cortex-A15 row would make the text of each later row
        // read Vulnerable.
        spectre_reset();
        host_printk_clear();
        EXPECT_EQ(spectre_v2_setup(0, {c.midr, c.ibe, c.firmware}), c.state) << std::hex << c.midr;
        std::string log = host_printk_output();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(v2_text(), c.text) << std::hex << c.midr;
    }
    // Mitigated, but unprivileged BPF is allowed.
    spectre_reset();
    spectre_v2_setup(0, {A9, false, 0});
    // The stored state stays mitigated; only the text changes with the flag.
    EXPECT_EQ(v2_text(true), "Vulnerable: Unprivileged eBPF enabled\n");
    char buf[64];
    cpu_show_spectre_v1(buf, sizeof buf);
    EXPECT_STREQ(buf, "Mitigation: __user pointer sanitization\n");
}

TEST_F(Fixture, SystemStateIsTheWorstAndMethodsAccumulate)
{
    spectre_v2_setup(0, {A9, false, 0});
    spectre_v2_setup(1, {A15, true, 0});
    EXPECT_EQ(spectre_v2_state, (unsigned)SPECTRE_MITIGATED);
    // BPIALL 0x01 and ICIALLU 0x02 add up to 0x03, which matches no single method.
    EXPECT_EQ(v2_text(), "Mitigation: Multiple mitigations\n");
    // IBE clear raises the state to 2, and the text then no longer looks at the method mask.
    spectre_v2_setup(2, {A15, false, 0});
    EXPECT_EQ(v2_text(), "Vulnerable\n");
    // A CPU that comes back keeps its routine and says nothing new.
    host_printk_clear();
    spectre_v2_setup(0, {A9, false, 0});
    EXPECT_EQ(host_printk_output(), "");
    EXPECT_EQ(spectre_v2_cpu_method[0], SPECTRE_V2_METHOD_BPIALL);
}

TEST_F(Fixture, BhbInstallsOnceAndDetectsDisagreement)
{
    g_installs = 0;
    EXPECT_EQ(spectre_bhb_setup(0, A15, true, record_install), (unsigned)SPECTRE_MITIGATED);
    EXPECT_EQ(g_installs, 1);
    EXPECT_EQ(g_installed, SPECTRE_V2_METHOD_LOOP8);
    EXPECT_NE(host_printk_output().find("CPU0: Spectre BHB: enabling loop workaround for all CPUs\n"),
              std::string::npos);
    // Another CPU needing the same method: nothing new installed.
    EXPECT_EQ(spectre_bhb_setup(1, A15, true, record_install), (unsigned)SPECTRE_MITIGATED);
    EXPECT_EQ(g_installs, 1);
    // Only the history set-up has run, so the mask is exactly 0x10; a v2 method beside it would
    // give the multiple text.
    EXPECT_EQ(v2_text(), "Mitigation: History overwrite\n");
    // One needing BPIALL after the loop was chosen.
    host_printk_clear();
    // Cortex-A73 wants BPIALL (0x01) while the loop (0x10) is already recorded.
    EXPECT_EQ(spectre_bhb_setup(2, A73, true, record_install), (unsigned)SPECTRE_VULNERABLE);
    EXPECT_NE(host_printk_output().find("CPU2: Spectre BHB: method disagreement, system vulnerable\n"),
              std::string::npos);
    EXPECT_EQ(v2_text(), "Vulnerable\n");
    // Parts that need nothing.
    EXPECT_EQ(spectre_bhb_setup(3, A9, true, record_install), (unsigned)SPECTRE_UNAFFECTED);
}

TEST_F(Fixture, BhbTooLateOnceRunning)
{
    g_installs = 0;
    EXPECT_EQ(spectre_bhb_setup(1, A73, false, record_install), (unsigned)SPECTRE_VULNERABLE);
    // With booting false, the refusal comes before the install callback is reached.
    EXPECT_EQ(g_installs, 0);
    EXPECT_NE(host_printk_output().find("CPU1: Spectre BHB workaround too late - system vulnerable\n"),
              std::string::npos);
}

} // namespace
