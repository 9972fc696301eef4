// Fuzz body for mount options: the input, as an option string, goes
// through the monolithic split into ramfs's context and a legacy
// context, and each of its items through a table with every value type.
// Built into the unit test, which feeds it a randomized corpus, and usable
// as a libFuzzer entry point.
#include <kavro/err.h>
#include <kavro/fs_context.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include <stdlib.h>

namespace {

const constant_table fuzz_enum[] = {{"one", 1}, {"two", 2}, {nullptr, 0}};

const fs_parameter_spec fuzz_spec[] = {
    fsparam_flag("f", 1),     fsparam_flag_no("acl", 2), fsparam_bool("b", 3),  fsparam_u32("u", 4),
    fsparam_u32oct("mode", 5), fsparam_s32("s", 6),      fsparam_u64("l", 7),   fsparam_enum("e", 8, fuzz_enum),
    fsparam_string("str", 9), fsparam_fd("fd", 10),      {"dep", nullptr, 11, fs_param_deprecated, nullptr},
    {},
};

dentry *legacy_mount(fs_type_record *, int, const char *, void *) { return (dentry *)ERR_PTR(-ENODEV); }

fs_type_record fuzz_legacy_type = {.name = "fuzzlegacy", .mount = legacy_mount};

void parse_items(char *opts)
{
    p_log log = {"fuzz", nullptr};
    for (char *p = opts; p && *p;) {
        char *comma = strchr(p, ',');
        if (comma)
            *comma = 0;
        char *eq = strchr(p, '=');
        fs_parameter param = {};
        param.key = p;
        param.type = fs_value_is_flag;
        if (eq) {
            *eq = 0;
            param.type = fs_value_is_string;
            param.string = eq + 1;
            param.size = strlen(eq + 1);
        }
        fs_parse_result r;
        __fs_parse(&log, fuzz_spec, &param, &r);
        p = comma ? comma + 1 : nullptr;
    }
}

} // namespace

extern "C" int vfs_init_small();

extern "C" int mount_options_fuzz_one(const unsigned char *data, size_t size)
{
    static bool ready;
    if (!ready) {
        if (vfs_init_small() || register_filesystem(&fuzz_legacy_type))
            abort();
        ready = true;
    }
    char *opts = (char *)malloc(size + 1);
    memcpy(opts, data, size);
    opts[size] = 0;
    static const char *const types[] = {"ramfs", "fuzzlegacy"};
    for (const char *type : types) {
        // Whole, then item by item (a legacy context refuses the mix); and
        // item by item in a fresh context, where a legacy one gathers them.
        for (int fresh = 0; fresh < 2; fresh++) {
            fs_context *fc = fs_context_for_mount(get_fs_type(type), 0);
            if (IS_ERR(fc))
                abort();
            fs_context_alloc_log(fc);
            char *copy = (char *)malloc(size + 1);
            if (!fresh) {
                memcpy(copy, opts, size + 1);
                parse_monolithic_mount_data(fc, copy);
            }
            memcpy(copy, opts, size + 1);
            generic_parse_monolithic(fc, copy);
            free(copy);
            bool owned;
            while (char *m = fc_log_take(fc->log.log, &owned))
                if (owned)
                    kfree(m);
            put_fs_context(fc);
        }
    }
    parse_items(opts);
    free(opts);
    return 0;
}

#ifdef MOUNT_OPTIONS_LIBFUZZER
// The fuzzer is built from the file-system sources alone: time stands
// still for it.
#include <kavro/timekeeping.h>
void ktime_get_coarse_real_ts64(timespec64 *ts) { *ts = {0, 0}; }
s64 ktime_get_real_seconds() { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    return mount_options_fuzz_one(data, size);
}
#endif
