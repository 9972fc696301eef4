// Helpers shared by the configuration store tests.
#pragma once

#include <vek/vek.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace vek_test {

// RAII wrappers and one-call helpers let a test move configuration text between strings, streams
// and disk. A context object owns one vek_context, frees it at the end of its scope and converts
// to the raw pointer, so it can be passed straight to the helpers and to the library. The import
// and export helpers wrap the stream-based calls around in-memory streams, and error_text renders
// the error code the context holds at that moment.
struct context {
    vek_context *ctx = vek_alloc_context();
    context() = default;
    context(const context &) = delete;
    context &operator=(const context &) = delete;
    ~context() { vek_free_context(ctx); }
    operator vek_context *() const { return ctx; }
    vek_context *operator->() const { return ctx; }
};

// Imports text as package name (or by its "package" line when name is null);
// returns the error code.
inline int import_text(vek_context *ctx, const std::string &text, const char *name,
                       vek_package **p, bool single = true)
{
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // fmemopen may refuse a zero-length buffer; /dev/null then stands in as an empty stream, so
    // empty text can still be imported.
    if (!f)
        f = fopen("/dev/null", "r");
    int rc = vek_import(ctx, f, name, p, single);
    fclose(f);
    return rc;
}

inline std::string export_text(vek_context *ctx, vek_package *p, bool header = true)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    vek_export(ctx, f, p, header);
    // buf and len are only final once the stream is closed, so the close must come before the
    // string is built. The buffer comes from malloc and is released by free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

inline std::string error_text(vek_context *ctx)
{
    std::string s;
    vek_get_errorstr(ctx, &s, nullptr);
    return s;
}

// A directory removed at the end of the test.
struct temp_dir {
    std::filesystem::path path;
    temp_dir()
    {
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/vek-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string str() const { return path.string(); }
    std::string operator/(const std::string &name) const { return (path / name).string(); }
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace vek_test
