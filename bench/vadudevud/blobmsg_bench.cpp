// Throughput of blobmsg building and parsing and of the JSON conversions on
// a message of about 1 MiB, each next to json-c doing the same on the same
// document in the same run: JSON -> blobmsg against json-c's parse, blobmsg
// -> JSON against json-c printing its parsed form. Run by hand:
// vadudevud_bench [iterations] (from the optimised build of `make bench`).
#include <vadudevud/blobmsg_json.h>

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include <time.h>

namespace {

// One record of the document; the whole message holds `count` of them.
void build(blob_buf *b, int count)
{
    blobmsg_buf_init(b);
    void *list = blobmsg_open_array(b, "records");
    for (int i = 0; i < count; i++) {
        void *rec = blobmsg_open_table(b, nullptr);
        blobmsg_add_string(b, "name", "interface-with-a-longish-name");
        blobmsg_add_u32(b, "index", uint32_t(i));
        blobmsg_add_u64(b, "bytes", uint64_t(i) * 5000000000ULL);
        blobmsg_add_bool(b, "up", i & 1);
        blobmsg_add_double(b, "load", i * 0.25);
        void *addrs = blobmsg_open_array(b, "addresses");
        blobmsg_add_string(b, nullptr, "192.168.1.1/24");
        blobmsg_add_string(b, nullptr, "fd00::1/64");
        blobmsg_close_array(b, addrs);
        blobmsg_close_table(b, rec);
    }
    blobmsg_close_array(b, list);
}

enum { R_NAME, R_INDEX, R_BYTES, R_UP, R_LOAD, R_ADDRS, R_MAX };
const blobmsg_policy rec_policy[R_MAX] = {
    {"name", BLOBMSG_TYPE_STRING}, {"index", BLOBMSG_TYPE_INT32}, {"bytes", BLOBMSG_TYPE_INT64},
    {"up", BLOBMSG_TYPE_BOOL},     {"load", BLOBMSG_TYPE_DOUBLE}, {"addresses", BLOBMSG_TYPE_ARRAY},
};

// Parses every record against its policy; returns a checksum.
long parse(blob_attr *root)
{
    static const blobmsg_policy top[1] = {{"records", BLOBMSG_TYPE_ARRAY}};
    blob_attr *tb[1];
    blobmsg_parse(top, 1, tb, blob_data(root), unsigned(blob_len(root)));
    long sum = 0;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[0], rem) {
        blob_attr *r[R_MAX];
        blobmsg_parse(rec_policy, R_MAX, r, blobmsg_data(cur), unsigned(blobmsg_data_len(cur)));
        if (r[R_INDEX])
            sum += blobmsg_get_u32(r[R_INDEX]);
        if (r[R_ADDRS])
            sum += blobmsg_check_array(r[R_ADDRS], BLOBMSG_TYPE_STRING);
    }
    return sum;
}

double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Processor time of `iterations` runs of each case: the cases take turns
// over several rounds and each keeps its best round, so that other load on
// the machine weighs on all of them alike and does not skew the ratios.
std::vector<double> seconds(int iterations, const std::vector<std::function<void()>> &cases)
{
    std::vector<double> best(cases.size(), 0);
    for (int round = 0; round < 5; round++)
        for (size_t c = 0; c < cases.size(); c++) {
            double t0 = cpu_now();
            for (int i = 0; i < iterations; i++)
                cases[c]();
            double t = cpu_now() - t0;
            if (round == 0 || t < best[c])
                best[c] = t;
        }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    int iterations = argc > 1 ? atoi(argv[1]) : 20;
    if (iterations < 1)
        iterations = 1;

    // Size the document to about 1 MiB of blobmsg.
    blob_buf b{};
    build(&b, 1);
    size_t base = blob_pad_len(b.head);
    build(&b, 2);
    size_t per_record = blob_pad_len(b.head) - base;
    int count = int(((1 << 20) - base) / per_record) + 1;
    build(&b, count);
    size_t msg_len = blob_pad_len(b.head);
    char *json = blobmsg_format_json(b.head, true);
    size_t json_len = strlen(json);
    double mib = double(msg_len) / (1 << 20);
    double json_mib = double(json_len) / (1 << 20);

    volatile long sink = 0;
    blob_buf jb{};
    // json-c prints the whole tree again on every call.
    json_object *parsed = json_tokener_parse(json);
    std::vector<double> t = seconds(iterations, {
        [&] { build(&b, count); },
        [&] { sink = sink + parse(b.head); },
        [&] {
            char *s = blobmsg_format_json(b.head, true);
            free(s);
        },
        [&] {
            blobmsg_buf_init(&jb);
            if (!blobmsg_add_json_from_string(&jb, json))
                abort();
        },
        [&] {
            json_object *o = json_tokener_parse(json);
            if (!o)
                abort();
            json_object_put(o);
        },
        [&] {
            if (!json_object_to_json_string_ext(parsed, JSON_C_TO_STRING_PLAIN))
                abort();
        },
    });
    json_object_put(parsed);
    double t_build = t[0], t_parse = t[1], t_to_json = t[2], t_from_json = t[3], t_jsonc = t[4], t_jsonc_print = t[5];

    auto report = [&](const char *what, double t, double size_mib, double ref, const char *refname) {
        printf("%-28s %9.1f MiB/s", what, size_mib * iterations / t);
        if (refname)
            printf("  %6.2fx %s", ref / t, refname);
        printf("\n");
    };
    printf("message: %zu bytes blobmsg, %zu bytes JSON, %d records, %d iterations\n", msg_len, json_len, count,
           iterations);
    report("blobmsg build", t_build, mib, t_jsonc, "json-c parse");
    report("blobmsg parse", t_parse, mib, t_jsonc, "json-c parse");
    report("blobmsg -> JSON", t_to_json, json_mib, t_jsonc_print, "json-c print");
    report("JSON -> blobmsg", t_from_json, json_mib, t_jsonc, "json-c parse");
    report("json-c parse (reference)", t_jsonc, json_mib, 0, nullptr);
    report("json-c print (reference)", t_jsonc_print, json_mib, 0, nullptr);

    free(json);
    blob_buf_free(&b);
    blob_buf_free(&jb);
    return sink == -1;
}
