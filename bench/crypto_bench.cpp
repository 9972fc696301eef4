// Throughput of AES-GCM and CRC-32C, each reported as a ratio to a
// reference measured in the same run: `openssl speed` for AES-128-GCM, and
// for CRC-32C (which openssl does not time) the CRC-32 of Python's zlib over
// the same buffer size, the nearest table-driven CRC at hand.
//
// The kernel's generic AES and GHASH are portable C, so openssl runs with its
// AES and carry-less-multiply instructions masked off (OPENSSL_ia32cap);
// its figures with vector-permute AES masked as well, and with everything
// it can use, are printed for orientation.
//
// Built without sanitizers so that the figures mean something; run by hand:
//   build/bench/bench/crypto_bench
#include <kavro/crypto.h>
#include <kavro/crypto/aead.h>
#include <kavro/crypto/hash.h>
#include <kavro/scatterlist.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kBuf = 16384;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs fn on kBuf-byte buffers for about a second; bytes per second.
template <typename F>
double measure(F &&fn)
{
    auto t0 = std::chrono::steady_clock::now();
    double bytes = 0;
    while (seconds_since(t0) < 1.0)
        for (int i = 0; i < 16; i++) {
            fn();
            bytes += kBuf;
        }
    return bytes / seconds_since(t0);
}

std::string command_output(const char *cmd)
{
    std::string out;
    FILE *p = popen(cmd, "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

// x86 capability bits of OPENSSL_ia32cap: AES-NI is bit 57, PCLMULQDQ bit
// 33 and SSSE3 bit 41 (CPUID.1 ECX bits 25, 1 and 9).
const char *const kNoAesClmul = "~0x200000200000000";
const char *const kNoAesClmulSsse3 = "~0x200020200000000";

// "+F:n:AES-128-GCM:bytes-per-second" from the machine-readable output;
// `mask` is the OPENSSL_ia32cap setting, null for none.
double openssl_gcm(const char *mask)
{
    std::string cmd = "openssl speed -mr -evp aes-128-gcm -bytes 16384 -seconds 1 2>/dev/null";
    if (mask)
        cmd = std::string("OPENSSL_ia32cap='") + mask + "' " + cmd;
    std::string out = command_output(cmd.c_str());
    size_t at = out.find("+F:");
    if (at == std::string::npos)
        return 0;
    size_t colon = out.rfind(':', out.find('\n', at));
    return strtod(out.c_str() + colon + 1, nullptr);
}

double python_zlib_crc32()
{
    std::string out = command_output(
        "/usr/bin/python3 -c 'import zlib,time\n"
        "b=bytes(16384); n=0; t=time.perf_counter()\n"
        "while time.perf_counter()-t<1.0:\n"
        "    for _ in range(64): zlib.crc32(b)\n"
        "    n+=64\n"
        "print(n*16384/(time.perf_counter()-t))' 2>/dev/null");
    return strtod(out.c_str(), nullptr);
}

void report(const char *what, double ours, const char *ref_name, double ref)
{
    printf("%-12s ours %9.1f MB/s   %-28s %9.1f MB/s   ratio %.3f\n", what, ours / 1e6, ref_name, ref / 1e6,
           ref > 0 ? ours / ref : 0.0);
}

} // namespace

int main()
{
    if (crypto_builtin_init()) {
        fprintf(stderr, "crypto start failed\n");
        return 1;
    }
    std::vector<u8> buf(kBuf + 16, 0x5a);
    u8 key[16] = { 1, 2, 3 };

    crypto_aead *gcm = crypto_alloc_aead("gcm(aes)", 0, 0);
    if (IS_ERR(gcm) || crypto_aead_setkey(gcm, key, sizeof key)) {
        fprintf(stderr, "no gcm(aes)\n");
        return 1;
    }
    aead_request *req = aead_request_alloc(gcm, GFP_KERNEL);
    scatterlist sg[1];
    sg_init_one(sg, buf.data(), kBuf + 16);
    u8 iv[12] = {};
    aead_request_set_callback(req, 0, nullptr, nullptr);
    aead_request_set_crypt(req, sg, sg, kBuf, iv);
    aead_request_set_ad(req, 0);
    double ours_gcm = measure([&] { crypto_aead_encrypt(req); });
    aead_request_free(req);
    crypto_free_aead(gcm);

    crypto_shash *crc = crypto_alloc_shash("crc32c", 0, 0);
    u8 digest[4];
    double ours_crc = measure([&] { crypto_shash_tfm_digest(crc, buf.data(), kBuf, digest); });
    crypto_free_shash(crc);

    report("AES-128-GCM", ours_gcm, "openssl, no AES/CLMUL", openssl_gcm(kNoAesClmul));
    report("AES-128-GCM", ours_gcm, "openssl, no AES/CLMUL/SSSE3", openssl_gcm(kNoAesClmulSsse3));
    report("AES-128-GCM", ours_gcm, "openssl, all instructions", openssl_gcm(nullptr));
    report("CRC-32C", ours_crc, "python zlib crc32", python_zlib_crc32());
    return 0;
}
