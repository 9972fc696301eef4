// Fuzz body for the sysctl text handlers: the input is written to an
// integer vector, bounded signed, unsigned and long entries and a string,
// at the start and at a position taken from the input, and each is read
// back; the values must stay within their bounds and the string within its
// room. Built into the unit test, which feeds it a randomized corpus, and
// usable as a libFuzzer entry point.
#include <kavro/sysctl.h>

#include <stdlib.h>
#include <string.h>

namespace {

int vec[3];
int bounded = 5;
unsigned int ubounded = 5;
unsigned long lbounded = 5;
char text[16] = "start";
const int lo = -10, hi = 10;
const unsigned int ulo = 1, uhi = 100;
const unsigned long llo = 2, lhi = 1000;

ctl_table fuzz_table[] = {
    {"vec", vec, sizeof vec, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"bounded", &bounded, sizeof bounded, 0644, nullptr, proc_dointvec_minmax, nullptr, (void *)&lo, (void *)&hi},
    {"ubounded", &ubounded, sizeof ubounded, 0644, nullptr, proc_douintvec_minmax, nullptr, (void *)&ulo,
     (void *)&uhi},
    {"lbounded", &lbounded, sizeof lbounded, 0644, nullptr, proc_doulongvec_minmax, nullptr, (void *)&llo,
     (void *)&lhi},
    {"text", text, sizeof text, 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr},
    {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

extern "C" int sysctl_fuzz_one(const unsigned char *data, size_t size)
{
    static bool ready;
    if (!ready) {
        if (!register_sysctl("fuzz", fuzz_table))
            abort();
        ready = true;
    }
    static const char *const paths[] = {"fuzz/vec", "fuzz/bounded", "fuzz/ubounded", "fuzz/lbounded", "fuzz/text"};
    loff_t_k at = size ? data[0] % 8 : 0;
    const loff_t_k starts[] = {0, at};
    for (const char *path : paths) {
        for (loff_t_k start : starts) {
            loff_t_k pos = start;
            long n = sysctl_write(path, (const char *)data, size, &pos);
            if (n > (long)size)
                abort();
            char buf[64];
            pos = start;
            n = sysctl_read(path, buf, sizeof buf, &pos);
            if (n < 0 || n > (long)sizeof buf)
                abort();
        }
    }
    if (bounded < lo || bounded > hi || ubounded < ulo || ubounded > uhi || lbounded < llo || lbounded > lhi)
        abort();
    if (!memchr(text, 0, sizeof text))
        abort();
    return 0;
}

#ifdef SYSCTL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) { return sysctl_fuzz_one(data, size); }
#endif
