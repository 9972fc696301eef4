// Fuzz body for the cpio parser: every input is parsed from a buffer of
// exactly its size, and every entry's name and data are read in full, so
// that the sanitizers see any read past the input. Built into the unit
// test, which feeds it a randomized corpus, and usable as a libFuzzer
// entry point.
#include <kavro/initramfs.h>

#include <stdlib.h>
#include <string.h>

// Where the bytes read end up, so that the reads are not optimised away.
volatile unsigned char cpio_fuzz_sum;

namespace {

struct span {
    const char *buf;
    size_t size;
    unsigned long entries;
};

const char *check_entry(void *arg, const cpio_entry *e)
{
    span *s = (span *)arg;
    unsigned char sum = 0;
    for (const char *p = e->name; *p; p++)
        sum ^= (unsigned char)*p;
    for (unsigned long i = 0; i < e->filesize; i++)
        sum ^= (unsigned char)e->data[i];
    cpio_fuzz_sum = sum;
    // Entries of a plain archive lie inside the input.
    if (e->name >= s->buf && e->name < s->buf + s->size &&
        (e->data < s->buf || e->data + e->filesize > s->buf + s->size))
        abort();
    s->entries++;
    return nullptr;
}

} // namespace

extern "C" int cpio_fuzz_one(const unsigned char *data, size_t size)
{
    char *buf = (char *)malloc(size ? size : 1);
    memcpy(buf, data, size);
    span s = {buf, size, 0};
    cpio_sink sink = {&s, check_entry, nullptr};
    cpio_parse(buf, size, &sink);
    free(buf);
    return 0;
}

#ifdef CPIO_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) { return cpio_fuzz_one(data, size); }
#endif
