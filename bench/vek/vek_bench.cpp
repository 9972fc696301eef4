// Throughput of the configuration store on a 10,000-section package: parse
// (load) and commit, each reported in MB/s next to a plain read of the same
// file measured in the same run.
//
//     vek_bench [sections] [rounds]
#include <vek/vek.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Uses the steady clock, so the spans cannot go backwards when the system time is changed.
double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Even sections are named hosts and odd ones are unnamed rules, so both kinds get parsed. The
// index is spread over the last three bytes of the address: 70000 gives 1, 17 and 112, hence
// 10.1.17.112. The text depends only on the section count.
std::string make_config(int sections)
{
    std::string s;
    for (int i = 0; i < sections; i++) {
        std::string n = std::to_string(i);
        if (i % 2)
            s += "config rule\n";
        else
            s += "config host 'h" + n + "'\n";
        s += "\toption name 'entry " + n + "'\n\toption ip '10." + std::to_string(i / 65536 % 256) + "." +
             std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "'\n"
             "\toption enabled '1'\n\tlist tag 'a'\n\tlist tag 'b c'\n\n";
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    int sections = argc > 1 ? atoi(argv[1]) : 10000;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    // atoi gives 0 for text that is not a number, so such arguments end here too.
    if (sections <= 0 || rounds <= 0) {
        fprintf(stderr, "usage: vek_bench [sections] [rounds]\n");
        return 2;
    }
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/vek-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::filesystem::path dir(tmpl);
    std::string conf = (dir / "config").string(), save = (dir / "save").string();
    std::filesystem::create_directory(conf);
    std::string text = make_config(sections);
    std::string path = conf + "/bench";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any round reads it.
    std::ofstream(path, std::ios::binary) << text;
    double mb = (double)text.size() / 1e6;

    // Start values far above a real time, so the first round replaces them and the minimum over
    // all rounds remains.
    double t_read = 1e9, t_parse = 1e9, t_commit = 1e9;
    for (int r = 0; r < rounds; r++) {
        // Plain read of the whole file.
        auto t0 = clock_type::now();
        FILE *f = fopen(path.c_str(), "r");
        std::string buf(text.size(), 0);
        size_t got = fread(buf.data(), 1, buf.size(), f);
        fclose(f);
        t_read = std::min(t_read, seconds_since(t0));
        if (got != text.size())
            return 1;

        // Each round gets a new context, and setting it up stays outside the timed span.
        vek_context *ctx = vek_alloc_context();
        vek_set_confdir(ctx, conf.c_str());
        vek_set_savedir(ctx, save.c_str());
        t0 = clock_type::now();
        vek_package *p = nullptr;
        if (vek_load(ctx, "bench", &p)) {
            vek_perror(ctx, "vek_bench");
            return 1;
        }
        t_parse = std::min(t_parse, seconds_since(t0));

        // One change, then a commit: re-read, replay, write, rename.
        std::string ptrtext = "bench.h0.enabled=" + std::to_string(r % 2);
        vek_ptr ptr;
        // Section 0 is even, so h0 exists. The file starts with enabled at 1 and the rounds set 0,
        // 1, 0 and so on, so each commit has a real change to write.
        if (vek_parse_ptr(ctx, &ptr, ptrtext.data()) || vek_set(ctx, &ptr) || vek_save(ctx, p)) {
            vek_perror(ctx, "vek_bench");
            return 1;
        }
        // Restarting the clock here keeps the set and save above out of the commit time.
        t0 = clock_type::now();
        if (vek_commit(ctx, &p, false)) {
            vek_perror(ctx, "vek_bench");
            return 1;
        }
        t_commit = std::min(t_commit, seconds_since(t0));
        vek_free_context(ctx);
    }
    std::filesystem::remove_all(dir);

    printf("file: %d sections, %.2f MB (best of %d)\n", sections, mb, rounds);
    printf("plain read: %9.1f MB/s\n", mb / t_read);
    // The size cancels out of the ratio of two rates, leaving the times inverted: a read of 0.002
    // s against a parse of 0.020 s prints 0.100.
    printf("parse:      %9.1f MB/s  (%.3f of plain read)\n", mb / t_parse, t_read / t_parse);
    printf("commit:     %9.1f MB/s  (%.3f of plain read)\n", mb / t_commit, t_read / t_commit);
    return 0;
}
