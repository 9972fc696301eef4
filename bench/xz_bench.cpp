// Decompression cost of the kernel's XZ decoder, as a ratio to the xz
// program on the same payload, measured in one run.
//
//   xz_bench [PAYLOAD]
//
// The payload is a synthetic 16 MiB image of ARM code and text (or the
// given file), compressed as the firmware file stores the kernel. xz -d
// runs as a process, so the payload must be large enough (10 MiB at least)
// for its start-up to vanish in the decoding time; the kernel image alone
// is far smaller. Each side runs several times; the best time counts.
#include <kavro/xz.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" void *kmalloc(size_t size, unsigned) { return malloc(size); }
extern "C" void kfree(const void *p) { free(const_cast<void *>(p)); }

namespace {

using clock_type = std::chrono::steady_clock;

std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> d;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return d;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        d.insert(d.end(), buf, buf + n);
    fclose(f);
    return d;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &d)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(d.data(), 1, d.size(), f) == d.size();
    return fclose(f) == 0 && ok;
}

std::vector<uint8_t> synthetic_kernel(size_t size)
{
    std::vector<uint8_t> d(size);
    uint32_t s = 2463534242u;
    auto next = [&]() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    static const char *words[] = {"kernel ", "stream ", "block ", "0x1000 ", "\n", "device "};
    size_t i = 0;
    while (i + 4 <= size) {
        uint32_t r = next();
        if (r % 5 < 3) { // code: a mix of BL and data-processing words
            uint32_t w = r % 3 ? 0xEB000000u | (next() & 0xFFF) : 0xE0800000u | (next() & 0xFFFF);
            memcpy(&d[i], &w, 4);
            i += 4;
        } else {
            for (const char *p = words[r % 6]; *p && i < size; p++)
                d[i++] = (uint8_t)*p;
        }
    }
    return d;
}

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

} // namespace

int main(int argc, char **argv)
{
    std::string kernel_path = argc > 1 ? argv[1] : "synthetic 16 MiB image";
    std::vector<uint8_t> kernel = argc > 1 ? read_file(kernel_path) : synthetic_kernel(16 << 20);
    if (kernel.empty()) {
        fprintf(stderr, "xz_bench: cannot read %s\n", kernel_path.c_str());
        return 1;
    }
    if (kernel.size() < (10u << 20))
        fprintf(stderr, "xz_bench: %s is under 10 MiB: xz's process start weighs in the ratio\n",
                kernel_path.c_str());
    char dir[] = "/tmp/xz-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    std::string raw = std::string(dir) + "/kernel", xzf = raw + ".xz";
    if (!write_file(raw, kernel))
        return 1;
    std::string cmd = "xz --format=xz --check=crc32 --arm --lzma2=preset=6,dict=32MiB "
                      "--threads=1 -k -f " + raw;
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "xz_bench: xz failed\n");
        return 1;
    }
    std::vector<uint8_t> payload = read_file(xzf);

    xz_crc32_init();
    std::vector<uint8_t> out(kernel.size());
    double ours = 1e9;
    for (int rep = 0; rep < 5; rep++) {
        auto t = clock_type::now();
        xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
        xz_buf b{payload.data(), 0, payload.size(), out.data(), 0, out.size()};
        xz_ret r = xz_dec_run(s, &b);
        xz_dec_end(s);
        double dt = seconds_since(t);
        if (r != XZ_STREAM_END || b.out_pos != kernel.size() ||
            memcmp(out.data(), kernel.data(), kernel.size()) != 0) {
            fprintf(stderr, "xz_bench: our decoder failed (%d)\n", (int)r);
            return 1;
        }
        ours = dt < ours ? dt : ours;
    }
    double ref = 1e9;
    std::string dcmd = "xz -dc --single-stream " + xzf + " > /dev/null";
    for (int rep = 0; rep < 5; rep++) {
        auto t = clock_type::now();
        if (system(dcmd.c_str()) != 0) {
            fprintf(stderr, "xz_bench: xz -d failed\n");
            return 1;
        }
        double dt = seconds_since(t);
        ref = dt < ref ? dt : ref;
    }
    unlink(raw.c_str());
    unlink(xzf.c_str());
    rmdir(dir);

    double mib = kernel.size() / 1048576.0;
    printf("payload: %s, %zu bytes, %zu compressed\n", kernel_path.c_str(), kernel.size(),
           payload.size());
    printf("kernel XZ decoder: %8.1f MiB/s (best of 5: %.3f s)\n", mib / ours, ours);
    printf("xz -d:             %8.1f MiB/s (best of 5: %.3f s, process start included)\n",
           mib / ref, ref);
    printf("throughput ratio (ours / xz -d): %.2f\n", ref / ours);
    return 0;
}
