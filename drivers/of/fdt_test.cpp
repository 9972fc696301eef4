// The early device-tree scans and the early console's device-tree road,
// against trees compiled by dtc.
// The C++ library first: the kernel headers' macros must not reach it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <kavro/crc.h>
#include <kavro/init.h>
#include <kavro/of_fdt.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>
#include <kavro/serial_core.h>

extern "C" {
#include <libfdt.h>
}

namespace {

// Fake device registers for the early consoles: reads of the flag
// registers report "ready", writes land in the page.
alignas(8) u8 fake_regs[0x1000];
// Physical addresses passed to early_io_map, in call order. EarlyconTest::SetUp empties it, so a
// test sees its own requests alone.
std::vector<phys_addr_t> mapped;

} // namespace

// Answers each mapping request with the same fake page, whatever address or size is asked for, and
// refills the page each time, so bytes written through an earlier mapping are lost.
extern "C" void *early_io_map(phys_addr_t phys, size_t size)
{
    mapped.push_back(phys);
    // 16550 line status (at any register shift): transmitter empty; the
    // PL011 flag register (0x18): FIFO not full, not busy.
    memset(fake_regs, 0x60, sizeof fake_regs);
    // The order matters: the fill leaves 0x60 here too, and bit 5 of a PL011 flag register means
    // "transmit FIFO full", so a writer polling it would wait forever.
    memset(fake_regs + 0x18, 0, 4);
    return fake_regs;
}

namespace {

// Writes the source to a private temporary directory, runs dtc on it and reads the blob back. If
// dtc fails, the test is marked failed but goes on with an empty vector; if no directory can be
// made, the vector is empty with no failure recorded here.
std::vector<u8> compile_dts(const std::string &source)
{
    char dir[] = "/tmp/fdt_test_XXXXXX";
    if (!mkdtemp(dir))
        return {};
    std::string dts = std::string(dir) + "/t.dts", dtb = std::string(dir) + "/t.dtb";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before dtc opens it.
    std::ofstream(dts) << "/dts-v1/;\n" << source;
    std::string cmd = "dtc -q -I dts -O dtb -p 256 -o " + dtb + " " + dts;
    int rc = system(cmd.c_str());
    std::vector<u8> blob;
    if (rc == 0) {
        std::ifstream in(dtb, std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(in), {});
    }
    unlink(dts.c_str());
    unlink(dtb.c_str());
    rmdir(dir);
    // Checked after the clean-up, so a failed compilation leaves no files behind. The source is
    // printed to show which tree was at fault.
    EXPECT_EQ(rc, 0) << source;
    return blob;
}

// Wraps the body in a root node with a model and one child. The child's name is a parameter so
// that a test can try a unit address such as "chosen@0".
std::string chosen_tree(const std::string &chosen_body, const std::string &chosen_name = "chosen")
{
    return "/ { #address-cells = <2>; #size-cells = <2>; model = \"test board\";\n" + chosen_name + " {\n" +
           chosen_body + "\n};\n};\n";
}

// Runs the early set-up on the blob and returns the resulting command line. The blob is taken by
// reference because the scan edits it: tests look at the changed tree afterwards.
std::string scan(std::vector<u8> &blob)
{
    char cmdline[COMMAND_LINE_SIZE];
    // Filled with non-zero bytes so that a scan that leaves the buffer alone, or does not
    // terminate its text, shows up as stray Q's. The last byte is zero to bound the conversion to
    // a string.
    memset(cmdline, 'Q', sizeof cmdline);
    cmdline[COMMAND_LINE_SIZE - 1] = 0;
    // These are globals that outlive a scan. Without the reset, values from an earlier tree could
    // satisfy or spoil the next test's checks.
    phys_initrd_start = 0;
    phys_initrd_size = 0;
    elfcorehdr_addr = elfcorehdr_size = 0;
    EXPECT_TRUE(early_fdt_machine_setup(blob.data(), 0x48000000, blob.size(), cmdline));
    return cmdline;
}

// Collects the texts of the records now in the log, oldest first. Sequence numbers that can't be
// read are skipped, so an index in the result is not a sequence number.
std::vector<std::string> log_texts()
{
    std::vector<std::string> out;
    for (u64 s = printk_first_seq(); s < printk_next_seq(); s++) {
        log_record_info info;
        char text[1100];
        if (printk_read_record(s, nullptr, &info, text, sizeof text))
            out.push_back(text);
    }
    return out;
}

TEST(EarlyChosenScan, CommandLineJoinsBootargsAndAppend)
{
    struct Case {
        std::string body;
        std::string want;
    } cases[] = {
        {"bootargs = \"console=ttyAMA0 root=/dev/vda\"; bootargs-append = \" quiet\";",
         "console=ttyAMA0 root=/dev/vda quiet"},
        {"bootargs = \"a\"; bootargs-append = \"b\";", "ab"}, // no separator is added
        {"bootargs-append = \"only append\";", "only append"},
        {"bootargs = \"only args\"; bootargs-append = \"\";", "only args"},
        {"stdout-path = \"/x\";", ""}, // no bootargs: empty
    };
    for (auto &c : cases) {
        auto blob = compile_dts(chosen_tree(c.body));
        EXPECT_EQ(scan(blob), c.want) << c.body;
    }
}

// The buffer keeps one byte for the terminator. 1000 bytes of bootargs leave room for 23 of the
// 100 appended ones; 1500 bytes of bootargs alone are cut to 1023.
TEST(EarlyChosenScan, LongLinesAreCutAt1023)
{
    std::string a(1000, 'a'), b(100, 'b');
    auto blob = compile_dts(chosen_tree("bootargs = \"" + a + "\"; bootargs-append = \"" + b + "\";"));
    std::string got = scan(blob);
    EXPECT_EQ(got.size(), 1023u);
    EXPECT_EQ(got, a + std::string(23, 'b'));
    std::string c(1500, 'c');
    blob = compile_dts(chosen_tree("bootargs = \"" + c + "\";"));
    EXPECT_EQ(scan(blob), std::string(1023, 'c'));
}

// A unit address on the name is accepted, but a "chosen" one level deeper is not, nor is a longer
// name that merely begins with "chosen".
TEST(EarlyChosenScan, OnlyChosenDirectlyUnderTheRoot)
{
    auto blob = compile_dts(chosen_tree("bootargs = \"at zero\";", "chosen@0"));
    EXPECT_EQ(scan(blob), "at zero");
    blob = compile_dts("/ { #address-cells = <1>; #size-cells = <1>; soc { chosen { bootargs = \"deep\"; }; }; };");
    EXPECT_EQ(scan(blob), "");
    blob = compile_dts("/ { chosenx { bootargs = \"wrong name\"; }; };");
    EXPECT_EQ(scan(blob), "");
}

// The initrd bounds may be one cell or two, whatever the root's #address-cells says: the first
// tree uses single cells under a root that declares two. The size is end minus start, so
// 0x48100000 - 0x48000000 gives 0x100000.
TEST(EarlyChosenScan, RamDiskAndCrashHeader)
{
    auto blob = compile_dts(chosen_tree("kavro,initrd-start = <0x48000000>; kavro,initrd-end = <0x48100000>;"
                                        "kavro,elfcorehdr = <0x0 0x4f000000 0x0 0x10000>;"));
    scan(blob);
    EXPECT_EQ(phys_initrd_start, 0x48000000u);
    EXPECT_EQ(phys_initrd_size, 0x100000u);
    EXPECT_EQ(elfcorehdr_addr, 0x4f000000u);
    EXPECT_EQ(elfcorehdr_size, 0x10000u);
    blob = compile_dts(chosen_tree("kavro,initrd-start = /bits/ 64 <0x148000000>;"
                                   "kavro,initrd-end = /bits/ 64 <0x148200000>;"));
    scan(blob);
    EXPECT_EQ(phys_initrd_start, 0x148000000ull);
    EXPECT_EQ(phys_initrd_size, 0x200000u);
    // A start without an end must not produce a RAM disk: the size stays at the zero that scan()
    // stored beforehand.
    blob = compile_dts(chosen_tree("kavro,initrd-start = <0x48000000>;"));
    scan(blob);
    EXPECT_EQ(phys_initrd_size, 0u);
}

std::vector<u8> seen_seed;

// Copies the bytes, because the property they come from is gone from the tree by the time the test
// compares them.
void take_seed(const void *buf, size_t len) { seen_seed.assign((const u8 *)buf, (const u8 *)buf + len); }

// The seed must reach the taker, vanish from the tree, and leave a checksum that describes the
// tree as it is after the removal. No test here unregisters the taker.
TEST(EarlyChosenScan, RandomSeedIsTakenRemovedAndTheCrcKept)
{
    of_fdt_set_seed_taker(take_seed);
    auto blob = compile_dts(chosen_tree("rng-seed = [01 02 03 04 05 06 07 08]; bootargs = \"x\";"));
    u32 before = crc32_be(~0u, blob.data(), fdt_totalsize(blob.data()));
    scan(blob);
    EXPECT_EQ(seen_seed, (std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8}));
    int chosen = fdt_path_offset(blob.data(), "/chosen");
    ASSERT_GE(chosen, 0);
    EXPECT_EQ(fdt_getprop(blob.data(), chosen, "rng-seed", nullptr), nullptr);
    // Computed over the edited blob, so a checksum taken before the removal and never renewed
    // would fail here.
    EXPECT_EQ(of_fdt_crc32, crc32_be(~0u, blob.data(), fdt_totalsize(blob.data())));
    EXPECT_NE(of_fdt_crc32, before);
    EXPECT_STREQ(of_machine_name, "test board");
}

// Covers a wrong magic number, a null pointer, and a valid tree whose stated total size is one
// byte more than the size passed in.
TEST(EarlyFdt, RejectsWhatIsNoTree)
{
    std::vector<u8> junk(64, 0xab);
    char cmdline[COMMAND_LINE_SIZE] = "";
    EXPECT_FALSE(early_fdt_machine_setup(junk.data(), 0, junk.size(), cmdline));
    EXPECT_FALSE(early_fdt_machine_setup(nullptr, 0, 0, cmdline));
    // A header that claims more than is mapped.
    auto blob = compile_dts(chosen_tree("bootargs = \"x\";"));
    EXPECT_FALSE(early_fdt_machine_setup(blob.data(), 0, blob.size() - 1, cmdline));
}

// Fixture for the early console tests. It starts each one with an empty log, no registered early
// console and no recorded mappings.
class EarlyconTest : public ::testing::Test {
protected:
    // A member rather than a local of load(): the stdout scan takes no argument and reads the tree
    // given to the set-up earlier, so the bytes must outlive load().
    std::vector<u8> blob;
    void SetUp() override
    {
        printk_reset_for_test();
        earlycon_reset_for_test();
        mapped.clear();
    }
    // Builds and installs a tree with a PL011 at the root, a 16550 behind a bus, and an alias for
    // the first. The ASSERT leaves only this function on failure, not the calling test.
    void load(const std::string &uart_props, const std::string &compat = "arm,pl011",
              const std::string &stdout_path = "/pl011@9000000")
    {
        blob = compile_dts("/ { #address-cells = <2>; #size-cells = <2>;\n"
                           "chosen { stdout-path = \"" + stdout_path + "\"; };\n"
                           "aliases { serial0 = \"/pl011@9000000\"; };\n"
                           "pl011@9000000 { compatible = \"" + compat + "\", \"arm,primecell\";\n"
                           "reg = <0x0 0x9000000 0x0 0x1000>; " + uart_props + " };\n"
                           "soc { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x0 0x10000000 0x100000>;\n"
                           "  serial@2000 { compatible = \"ns16550a\"; reg = <0x2000 0x100>; reg-shift = <2>; reg-io-width = <4>; }; };\n"
                           "};\n");
        char cmdline[COMMAND_LINE_SIZE];
        ASSERT_TRUE(early_fdt_machine_setup(blob.data(), 0x48000000, blob.size(), cmdline));
    }
};

// The mapping list shows that the address from "reg" was mapped exactly once.
TEST_F(EarlyconTest, StdoutPathSelectsThePl011)
{
    load("");
    EXPECT_EQ(early_init_dt_scan_chosen_stdout(), 0);
    auto log = log_texts();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "earlycon: pl11 at MMIO 0x0000000009000000 (options '')");
    EXPECT_EQ(log[1], "printk: bootconsole [pl11] enabled");
    EXPECT_EQ(mapped, (std::vector<phys_addr_t>{0x9000000}));
    // Once registered, further requests are refused quietly.
    EXPECT_EQ(early_init_dt_scan_chosen_stdout(), -EALREADY);
}

// The path goes through the alias, and what follows the colon becomes the options. The reported
// address is 0x9000000 plus the reg-offset of 0x10, and a width of 4 bytes is reported as MMIO32.
TEST_F(EarlyconTest, NodePropertiesAndOptions)
{
    load("reg-io-width = <4>; reg-offset = <0x10>; current-speed = <115200>;", "arm,pl011",
         "serial0:115200n8");
    EXPECT_EQ(early_init_dt_scan_chosen_stdout(), 0);
    EXPECT_EQ(log_texts()[0], "earlycon: pl11 at MMIO32 0x0000000009000010 (options '115200n8')");
}

// The width is checked before the console is announced, so the refusal is the only line in the
// log.
TEST_F(EarlyconTest, UnsupportedRegisterWidthIsRefused)
{
    load("reg-io-width = <3>;");
    EXPECT_EQ(early_init_dt_scan_chosen_stdout(), -EINVAL);
    auto log = log_texts();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "earlycon: [pl011] unsupported reg-io-width");
}

// The bus maps child address 0 to 0x10000000, so the port at 0x2000 is expected at 0x10002000.
TEST_F(EarlyconTest, AddressesTranslateThroughBusRanges)
{
    load("", "arm,pl011", "/soc/serial@2000");
    EXPECT_EQ(early_init_dt_scan_chosen_stdout(), 0);
    EXPECT_EQ(log_texts()[0], "earlycon: ns16550a0 at MMIO32 0x0000000010002000 (options '')");
}

// Digits at the end of a name are printed as a number, so "pl011" shows as "pl11", and a name
// without them gets a 0, as in "uart0". "pl0110" shows that a name must match whole, not by
// prefix.
TEST_F(EarlyconTest, CommandLineNamesAndAddresses)
{
    struct Case {
        const char *arg;
        int ret;
        const char *line;
    } cases[] = {
        {"pl011,0x9000000", 0, "earlycon: pl11 at MMIO 0x0000000009000000 (options '')"},
        {"pl011,mmio32,0x9000000,115200n8", 0, "earlycon: pl11 at MMIO32 0x0000000009000000 (options '115200n8')"},
        {"uart8250,mmio32,0x1c28000", 0, "earlycon: uart8250 at MMIO32 0x0000000001c28000 (options '')"},
        {"uart,mmio16,0x3f8000", 0, "earlycon: uart0 at MMIO16 0x00000000003f8000 (options '')"},
        {"ns16550a,mmio32be,0x1000", 0, "earlycon: ns16550a0 at MMIO32 0x0000000000001000 (options '')"},
        {"uart,io,0x3f8", 0, "earlycon: uart0 at I/O port 0x3f8 (options '')"},
        {"pl011", -ENXIO, "earlycon: [pl011] bad address"},
        {"nosuch,0x1000", -ENOENT, nullptr},
        {"pl0110,0x1000", -ENOENT, nullptr},
    };
    for (auto &c : cases) {
        // Needed for each case: once a console is registered, later requests get -EALREADY, and
        // old log lines would shift the index checked below.
        SetUp();
        // setup_earlycon takes a writable string, so it gets a copy and not the literal.
        std::string arg = c.arg;
        int ret = setup_earlycon(arg.data());
        // This case's return value in the table is not used. Its log line still is, since the
        // console is announced before its set-up fails.
        if (!strncmp(c.arg, "uart,io", 7)) {
            // No I/O ports on this platform: the 8250 set-up finds no registers.
            EXPECT_EQ(ret, -ENODEV) << c.arg;
        } else {
            EXPECT_EQ(ret, c.ret) << c.arg;
        }
        auto log = log_texts();
        // Only the first line is compared, because a successful set-up logs a second one. A null
        // line means that nothing at all may be logged.
        if (c.line) {
            ASSERT_FALSE(log.empty()) << c.arg;
            EXPECT_EQ(log[0], c.line) << c.arg;
        } else {
            EXPECT_TRUE(log.empty()) << c.arg;
        }
    }
}

TEST_F(EarlyconTest, Pl011WritesThroughTheDataRegister)
{
    std::string arg = "pl011,mmio32,0x9000000";
    ASSERT_EQ(setup_earlycon(arg.data()), 0);
    // The text has no newline, so 'Z' is the last byte expected at offset 0, where the page, being
    // plain memory, keeps it.
    printk("Z");
    EXPECT_EQ(fake_regs[0], 'Z'); // the last character written went to DR
}

} // namespace

namespace {

// Damaged trees are refused or scanned without reading outside the blob.
TEST(EarlyFdt, RandomlyDamagedTreesNeverCrash)
{
    auto good = compile_dts(chosen_tree("bootargs = \"console=ttyAMA0\"; bootargs-append = \" x\";"
                                        "kavro,initrd-start = <0x48000000>; kavro,initrd-end = <0x48100000>;"
                                        "rng-seed = [01 02 03 04]; stdout-path = \"/pl011\";"));
    // Stops here if dtc failed: the loop below takes a remainder by the blob's size, which must
    // not be zero.
    ASSERT_FALSE(good.empty());
    // A fixed seed makes each run damage the same bytes, so a failing round can be repeated.
    unsigned seed = 12345;
    auto rnd = [&]() { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 2000; round++) {
        // A fresh copy each round, so that damage does not add up and the scan's own edits do not
        // carry over.
        std::vector<u8> blob = good;
        int flips = 1 + rnd() % 8;
        // One to eight bytes are overwritten. The new value skips the generator's lowest eight
        // bits, which repeat with a short period.
        for (int i = 0; i < flips; i++)
            blob[rnd() % blob.size()] = (u8)(rnd() >> 8);
        char cmdline[COMMAND_LINE_SIZE];
        // Either answer is fine for a damaged tree. If it is accepted, the command line must still
        // be terminated within its buffer.
        if (early_fdt_machine_setup(blob.data(), 0, blob.size(), cmdline)) {
            EXPECT_LT(strlen(cmdline), (size_t)COMMAND_LINE_SIZE);
        }
    }
    // The blobs are gone once the loop ends, so the global must not go on pointing into one.
    initial_boot_params = nullptr;
}

} // namespace
