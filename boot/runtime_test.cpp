// The wrapper's run time on the host: the bump heap, the decoder glue with
// streams made by xz, the halt messages, the buffer checks and the RAM-start
// check against device trees compiled by dtc.
#include "runtime.h"

#include "../lib/xz/xz_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Runs the boot code as ordinary host functions and compares what it returns, prints and leaves
// behind with expected values. The heap and decoder tests share one static heap area, which is
// reinitialised before use so that no test depends on another. Decoder tests build a payload with
// xz, append the size word and go either straight to wrapper_decompress or through unpack_kernel,
// which fetches the payload the test stored beforehand. Paths that halt run as death tests in a
// child process, matched on exit code and printed text. The RAM-start tests compile source text
// with dtc and pass the resulting blob to check_ram_start.
alignas(8) unsigned char heap_area[65536];

// Puts the next free address back to the start and the live count back to zero, so blocks left
// over from an earlier test are forgotten.
void reset_heap()
{
    heap_init((uintptr_t)heap_area, (uintptr_t)heap_area + sizeof heap_area);
}

TEST(BumpHeap, AllocatesRoundedUpAndResetsWhenAllFreed)
{
    reset_heap();
    // The area is aligned to 8, so rounding up to 4 leaves the first block exactly at the start.
    uintptr_t start = (uintptr_t)heap_area;
    void *a = heap_alloc(5);
    ASSERT_EQ(a, (void *)start);
    EXPECT_EQ(heap_next_free(), start + 5);
    // The next free address is start + 5, and (5 + 3) & ~3 = 8, so three bytes are skipped. The
    // block then ends at start + 9.
    void *b = heap_alloc(1); // rounded up to the next 4 bytes
    EXPECT_EQ(b, (void *)(start + 8));
    // An empty request still yields a non-null address, rounded from start + 9 to start + 12, and
    // counts as a live block that has to be freed.
    void *c = heap_alloc(0);
    EXPECT_EQ(c, (void *)(start + 12));
    EXPECT_EQ(heap_live_count(), 3u);
    heap_free(a);
    heap_free(b);
    EXPECT_EQ(heap_next_free(), start + 12); // freeing only counts down
    // The third free takes the live count from 1 to 0, and only that moves the next free address
    // back.
    heap_free(c);
    EXPECT_EQ(heap_live_count(), 0u);
    EXPECT_EQ(heap_next_free(), start);
}

TEST(BumpHeap, EdgeCases)
{
    const uintptr_t start = (uintptr_t)heap_area, end = start + sizeof heap_area;
    // A block must end below the heap end, so 65535 bytes is the largest request an empty heap
    // grants. With 100 bytes taken first, 100 + 65436 = 65536 touches the end and is refused,
    // while 65435 fits. 100 is a multiple of 4, so no padding enters these sums. A negative size
    // returns before the next free address is touched.
    struct {
        long first;       // a block taken first (or -1 for none)
        long size;        // the request under test
        bool ok;
        uintptr_t next;   // next free address afterwards
    } cases[] = {
        {-1, -1, false, start},                     // negative size
        {-1, 65535, true, end - 1},                 // ends on the last byte before the end
        {-1, 65536, false, end},                    // reaches the heap end: refused
        {-1, 70000, false, start + 70000},          // far too big, next free moves anyway
        {100, 65536 - 100, false, end},
        {100, 65536 - 101, true, end - 1},
    };
    for (const auto &c : cases) {
        reset_heap();
        if (c.first >= 0) {
            ASSERT_NE(heap_alloc(c.first), nullptr);
        }
        // Read after the optional first block, so the check below measures only the request under
        // test: one more on success, unchanged on failure.
        unsigned live = heap_live_count();
        void *p = heap_alloc(c.size);
        EXPECT_EQ(p != nullptr, c.ok) << c.first << "+" << c.size;
        EXPECT_EQ(heap_next_free(), c.next) << c.first << "+" << c.size;
        EXPECT_EQ(heap_live_count(), live + (c.ok ? 1 : 0));
    }
    // After a failure only freeing every live block resets the heap.
    reset_heap();
    void *a = heap_alloc(16);
    // 1 MiB from a 64 KiB heap fails but leaves the next free address far past the end, which is
    // why even the 4-byte request after it fails. Neither failure counts as live, so freeing the
    // one real block is enough to reset.
    EXPECT_EQ(heap_alloc(1 << 20), nullptr);
    EXPECT_EQ(heap_alloc(4), nullptr); // still past the end
    heap_free(a);
    EXPECT_EQ(heap_next_free(), start);
    EXPECT_NE(heap_alloc(4), nullptr);
}

bytes with_size_word(bytes stream, uint32_t size)
{
    // Lowest byte first, as wrapper_decompress reads it: 30000 is 0x7530 and becomes 30 75 00 00.
    for (int i = 0; i < 4; i++)
        stream.push_back((uint8_t)(size >> (8 * i)));
    return stream;
}

// The 32 MiB dictionary is far larger than the 64 KiB test heap, so the good payloads can only
// decode if the dictionary is not taken from that heap.
const char *const FW = "--format=xz --check=crc32 --arm --lzma2=dict=32MiB -T1";
const char *const CORRUPT = "XZ-compressed data is corrupt";
const char *const MAGIC = "Input is not in the XZ format (wrong magic bytes)";
const char *const OPTIONS = "Input was encoded with settings that are not supported by this XZ decoder";

// An empty err stands for the null pointer that wrapper_decompress returns on success; out is left
// empty on failure.
struct glue_result {
    std::string err;
    bytes out;
};

glue_result run_glue(const bytes &payload, size_t limit)
{
    reset_heap();
    // The 64 extra bytes hold a known pattern, so a write past the limit shows up as a changed
    // byte.
    bytes out(limit + 64, 0xEE);
    // Starts at a wrong value, so a length that was never set would not pass for a right one.
    size_t len = 99;
    const char *err = wrapper_decompress(payload.data(), payload.size(), out.data(), limit, &len);
    // The decoder must give back every block on failure as well as on success, or the bump heap
    // would never reset.
    EXPECT_EQ(heap_live_count(), 0u);
    // Nothing beyond the limit is ever written.
    for (size_t i = limit; i < out.size(); i++)
        EXPECT_EQ(out[i], 0xEE) << "byte " << i << " past the limit";
    out.resize(err ? 0 : len);
    return {err ? err : "", out};
}

TEST(DecoderGlue, MapsEveryResultToItsMessage)
{
    bytes data = make_data("code", 200000, 4);
    bytes good = xz_compress(data, FW);
    const uint32_t n = (uint32_t)data.size();
    bytes flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    bytes magic = good;
    magic[1] = 'X';
    // The last 30 bytes go before the size word is appended, so the size word is right and only
    // the stream is short.
    bytes truncated(good.begin(), good.begin() + (long)good.size() - 30);
    bytes sha = xz_compress(data, "--check=sha256");
    // The size word is checked twice. One above the limit is refused before the decoder starts, as
    // in the last two "size word" rows. Otherwise it becomes the decoder's output room: n - 1 is
    // too little for the stream, and with n + 1 the decoder ends at n, which differs from the
    // stored size. Two bytes cannot hold a size word and get the wrong-magic message without any
    // decoding.
    struct {
        const char *name;
        bytes payload;
        size_t limit;
        std::string err;
    } cases[] = {
        {"good", with_size_word(good, n), n, ""},
        {"good with room to spare", with_size_word(good, n), 32 << 20, ""},
        {"flipped byte", with_size_word(flipped, n), n, CORRUPT},
        {"truncated", with_size_word(truncated, n), n, CORRUPT},
        {"wrong magic", with_size_word(magic, n), n, MAGIC},
        {"unsupported check", with_size_word(sha, n), n, OPTIONS},
        {"size word too small", with_size_word(good, n - 1), n, CORRUPT},
        {"size word too large", with_size_word(good, n + 1), n + 1, CORRUPT},
        {"size word beyond the room", with_size_word(good, n), n - 1, CORRUPT},
        {"size word huge", with_size_word(good, 0xFFFFFFFFu), n, CORRUPT},
        {"no stream at all", with_size_word({}, 0), 16, MAGIC},
        {"too short for a size word", bytes{0xFD, 0x37}, 16, MAGIC},
    };
    for (const auto &c : cases) {
        glue_result r = run_glue(c.payload, c.limit);
        EXPECT_EQ(r.err, c.err) << c.name;
        if (c.err.empty()) {
            EXPECT_TRUE(r.out == data) << c.name;
        }
    }
}

TEST(DecoderGlue, EmptyKernelAndMultiChunkPayload)
{
    // The limit passed is exactly the data size, so there is no spare room. An LZMA2 chunk holds
    // at most 2 MiB of output, so 6 MiB needs several of them.
    for (size_t size : {(size_t)0, (size_t)(6 << 20)}) {
        bytes data = make_data("mixed", size, 8);
        glue_result r = run_glue(with_size_word(xz_compress(data, FW), (uint32_t)size), size);
        EXPECT_EQ(r.err, "") << size;
        EXPECT_TRUE(r.out == data) << size;
    }
}

TEST(DecoderGlue, HeapTooSmallIsOutOfMemory)
{
    bytes data = make_data("text", 1000);
    bytes payload = with_size_word(xz_compress(data, FW), 1000);
    static unsigned char tiny[256];
    // Set up by hand, because run_glue would switch back to the large heap. The size word equals
    // the output room, so the size check passes and the allocation is what fails.
    heap_init((uintptr_t)tiny, (uintptr_t)tiny + sizeof tiny);
    bytes out(1000);
    size_t len;
    EXPECT_STREQ(wrapper_decompress(payload.data(), payload.size(), out.data(), out.size(), &len),
                 "XZ decompressor ran out of memory");
}

// The frame wrapper_halt is expected to print around its message.
std::string halt_text(const char *msg)
{
    return std::string("\n\n") + msg + "\n\n -- System halted";
}

// Owns the bytes that wrapper_payload hands out. The pointer stays good only until the next
// set_payload, so a test sets the payload first and leaves it alone while unpack_kernel runs.
bytes current_payload;

void set_payload(const bytes &p) { current_payload = p; }

} // namespace

// unpack_kernel's view of the payload: the one the test set.
extern "C" const uint8_t *wrapper_payload(size_t *len)
{
    *len = current_payload.size();
    return current_payload.data();
}

namespace {

TEST(UnpackKernelDeathTest, CorruptAndForeignPayloadsHaltWithTheirMessage)
{
    // In this style the child process starts the test binary afresh and runs the test again up to
    // the death statement, so the payload is rebuilt there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bytes data = make_data("code", 30000, 2);
    bytes good = xz_compress(data, FW);
    bytes bad = good;
    // The index comes after the compressed blocks, so this damage is met only once the data itself
    // has been decoded.
    bad[good.size() - 20] ^= 1; // inside the index
    bytes foreign = good;
    foreign[0] = 0x1F;
    struct {
        bytes payload;
        const char *msg;
    } cases[] = {{with_size_word(bad, 30000), CORRUPT}, {with_size_word(foreign, 30000), MAGIC}};
    static unsigned char out[40000];
    for (const auto &c : cases) {
        set_payload(c.payload);
        // The progress text has no newline, so the halt message follows it directly. The machine
        // number is merely recorded by unpack_kernel, so its value does not affect the result.
        EXPECT_EXIT(unpack_kernel((uintptr_t)out, (uintptr_t)heap_area,
                                  (uintptr_t)heap_area + sizeof heap_area, 0xFFFFFFFF, sizeof out),
                    ::testing::ExitedWithCode(70),
                    ::testing::HasSubstr("Uncompressing Kavro..." + halt_text(c.msg)));
    }
}

TEST(UnpackKernel, GoodPayloadUnpacksAndSaysSo)
{
    bytes data = make_data("code", 30000, 2);
    set_payload(with_size_word(xz_compress(data, FW), 30000));
    static unsigned char out[40000];
    ::testing::internal::CaptureStderr();
    // No reset_heap is needed, since unpack_kernel initialises the heap from the addresses it is
    // given. The output room of 40000 exceeds the stored 30000, which is allowed.
    unpack_kernel((uintptr_t)out, (uintptr_t)heap_area, (uintptr_t)heap_area + sizeof heap_area,
                  0xFFFFFFFF, sizeof out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Uncompressing Kavro... done, booting the kernel.\n");
    EXPECT_EQ(memcmp(out, data.data(), data.size()), 0);
}

TEST(BufferChecksDeathTest, OverflowsHalt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[8] = "abcdefg";
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // A maximum above the buffer size is accepted here because the terminator is found inside the
    // buffer.
    EXPECT_EQ(wrapper_strnlen_chk(buf, 100, sizeof buf), 7u);
    // With no terminator, a scan of all 4 bytes stops at the maximum and is still in bounds;
    // asking for 5 below would need a byte past the end and halts.
    EXPECT_EQ(wrapper_strnlen_chk(unterminated, 4, sizeof unterminated), 4u);
    EXPECT_EQ(wrapper_strnlen_chk(unterminated, 2, sizeof unterminated), 2u);
    char dst[8];
    EXPECT_EQ(wrapper_memcpy_chk(dst, buf, 8, sizeof dst), dst);
    // Seven characters and the terminator fill the 8 bytes exactly. The eight-character string
    // below needs 9.
    EXPECT_STREQ(wrapper_strcpy_chk(dst, "1234567", sizeof dst), "1234567");
    const std::string halt = halt_text("detected buffer overflow");
    EXPECT_EXIT(wrapper_strnlen_chk(unterminated, 5, sizeof unterminated),
                ::testing::ExitedWithCode(70), ::testing::HasSubstr(halt));
    EXPECT_EXIT(wrapper_memcpy_chk(dst, buf, 9, sizeof dst), ::testing::ExitedWithCode(70),
                ::testing::HasSubstr(halt));
    EXPECT_EXIT(wrapper_strcpy_chk(dst, "12345678", sizeof dst), ::testing::ExitedWithCode(70),
                ::testing::HasSubstr(halt));
}

// Device trees compiled by dtc from source text.
bytes dtc(const std::string &source)
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char dir[] = "/tmp/ramstart-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string src = std::string(dir) + "/t.dts", out = std::string(dir) + "/t.dtb";
    {
        // The inner scope closes the file, which flushes it to disk before dtc reads it.
        std::ofstream f(src);
        f << "/dts-v1/;\n" << source;
    }
    std::string cmd = "dtc -q -I dts -O dtb -o " + out + " " + src;
    EXPECT_EQ(system(cmd.c_str()), 0) << source;
    std::ifstream f(out, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. The whole blob
    // is in memory before the directory is removed.
    bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string rm = std::string("rm -rf ") + dir;
    (void)!system(rm.c_str());
    return b;
}

std::string tree(const std::string &cells, const std::string &nodes)
{
    // The cell counts come first because check_ram_start settles them at the root's first child
    // node.
    return "/ {\n" + cells + nodes + "};\n";
}

const std::string CELLS22 = "#address-cells = <2>; #size-cells = <2>;\n";
const std::string CELLS11 = "#address-cells = <1>; #size-cells = <1>;\n";

std::string mem(const std::string &name, const std::string &reg, const std::string &extra = "")
{
    // The name only forms the unit address. The walk recognises memory by device_type, so the
    // tables can use "0" whatever the reg says.
    return "memory@" + name + " { device_type = \"memory\"; reg = <" + reg + ">; " + extra + "};\n";
}

TEST(CheckRamStart, ReadsTheMemoryNodes)
{
    const uintptr_t G = 0x40000000; // a guess as the wrapper makes it
    // The guess is returned when a memory range holds it or when no usable range is found.
    // Otherwise the lowest base is rounded up to 2 MiB: 0x48100000 + 0x1FFFFF, with the low 21
    // bits cleared, gives 0x48200000. Range ends are exclusive, so 0x3ff00000 + 0x100000 does not
    // hold 0x40000000. With two cells each a tuple is 16 bytes, so a 12-byte reg yields nothing.
    struct {
        const char *name;
        std::string dts;
        uintptr_t guess;
        uintptr_t want;
    } cases[] = {
        {"guess inside the node", tree(CELLS22, mem("40000000", "0 0x40000000 0 0x10000000")), G, G},
        {"guess inside a higher node, lower node exists",
         tree(CELLS22, mem("10000000", "0 0x10000000 0 0x1000000") +
                           mem("40000000", "0 0x40000000 0 0x10000000")),
         G, G},
        {"guess outside: lowest base rounded up to 2 MiB",
         tree(CELLS22, mem("48100000", "0 0x48100000 0 0x1000000") +
                           mem("60000000", "0 0x60000000 0 0x1000000")),
         G, 0x48200000},
        {"one-cell addresses and sizes", tree(CELLS11, mem("50000000", "0x50000000 0x100000")), G,
         0x50000000},
        {"several tuples in one reg",
         tree(CELLS11, mem("0", "0x70000000 0x100000 0x40000000 0x1000")), G, G},
        {"guess at the end of a node is outside",
         tree(CELLS11, mem("3ff00000", "0x3ff00000 0x100000")), G, 0x40000000},
        {"zero size ignored", tree(CELLS22, mem("0", "0 0x10000000 0 0 0 0x60000000 0 0x1000")), G,
         0x60000000},
        {"upper address word set ignored",
         tree(CELLS22, mem("0", "1 0x10000000 0 0x1000 0 0x50000000 0 0x1000")), G, 0x50000000},
        {"64-bit size covers the guess", tree(CELLS22, mem("0", "0 0x20000000 1 0")), G, G},
        {"usable-memory wins over reg",
         tree(CELLS11, mem("40000000", "0x40000000 0x10000000",
                           "kavro,usable-memory = <0x44000000 0x1000000>;")),
         G, 0x44000000},
        {"nodes that are not memory are ignored",
         tree(CELLS11, "sram@10000000 { device_type = \"sram\"; reg = <0x10000000 0x1000>; };\n"),
         G, G},
        {"memory node nested deeper", tree(CELLS11, "soc { " + mem("60000000", "0x60000000 0x1000") + "};\n"),
         G, 0x60000000},
        {"missing cells count as one", tree("", mem("60000000", "0x60000000 0x1000")), G, 0x60000000},
        {"three address cells: keep the guess",
         tree("#address-cells = <3>; #size-cells = <1>;\n", mem("0", "0 0 0x60000000 0x1000")), G, G},
        {"no memory node", tree(CELLS22, ""), G, G},
        {"partial tuple ignored", tree(CELLS22, mem("0", "0 0x60000000 0")), G, G},
    };
    for (const auto &c : cases) {
        bytes b = dtc(c.dts);
        EXPECT_EQ(check_ram_start(c.guess, b.data()), c.want) << c.name;
    }
    EXPECT_EQ(check_ram_start(G, nullptr), G);
    // Zero bytes fail the magic check, so no offset from the header is used.
    bytes junk(64, 0);
    EXPECT_EQ(check_ram_start(G, junk.data()), G);
}

TEST(CheckRamStart, SurvivesDamagedTrees)
{
    // Neither node holds the guess, so an undamaged walk goes through both instead of stopping
    // early at a hit.
    bytes good = dtc(tree(CELLS22, mem("48000000", "0 0x48000000 0 0x1000") +
                                       mem("60000000", "0 0x60000000 0 0x1000")));
    // A fixed seed makes the same damage on each run, so a failing round number can be reproduced.
    uint32_t seed = 12345;
    for (int round = 0; round < 3000; round++) {
        bytes b = good;
        for (int k = 0; k < 1 + round % 4; k++) {
            seed = seed * 1103515245 + 12345;
            // Skips the 40-byte header, so the magic and the sizes stay intact and the walk really
            // enters the damaged part.
            size_t at = 40 + (seed >> 8) % (b.size() - 40);
            b[at] ^= (uint8_t)(seed >> 3);
        }
        uintptr_t r = check_ram_start(0x40000000, b.data());
        // Damage may change which address is found, but the result must still be the guess or a
        // multiple of 2 MiB.
        EXPECT_TRUE(r == 0x40000000 || (r & 0x1FFFFF) == 0) << round;
    }
}

} // namespace
