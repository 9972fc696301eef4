// The jail launcher's parts that need no privileges: capability files and
// the ELF files a program needs.
#include "jail.h"

#include <vadudevud/blobmsg.h>
#include <vadudevud/blobmsg_json.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks capability parsing and ELF staging against real input, not mocks. The capability tests
// feed JSON text through parse(), or through files written by TempDir, and compare the resulting
// bit sets. The ELF tests read the host's own /bin/true and /bin/sh, so they need a dynamically
// linked system whose C library is libc.so.6.
bool parse(const std::string &json, capability_sets &caps)
{
    blob_buf b = {};
    blobmsg_buf_init(&b);
    EXPECT_TRUE(blobmsg_add_json_from_string(&b, ("{\"c\":" + json + "}").c_str()));
    // The set description is wrapped as member "c", so the first attribute inside the buffer's
    // head is the table that capabilities_parse takes.
    bool ok = capabilities_parse(static_cast<blob_attr *>(blob_data(b.head)), caps);
    blob_buf_free(&b);
    return ok;
}

// Gives a test its own scratch directory and removes it with its contents when the test's scope
// ends.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the generated name over the X's, so this must be a writable array and not
        // a string literal.
        char t[] = "/tmp/pennd_test.XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { EXPECT_EQ(system(("rm -rf " + path).c_str()), 0); }
    std::string write(const char *name, const std::string &text, mode_t mode = 0644)
    {
        std::string p = path + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before the mode is set and the path is handed out.
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
};

} // namespace

TEST(Capabilities, NamesAndSets)
{
    EXPECT_EQ(capability_number("CAP_CHOWN"), 0);
    EXPECT_EQ(capability_number("CAP_NET_BIND_SERVICE"), 10);
    EXPECT_EQ(capability_number("CAP_SYS_TIME"), 25);
    EXPECT_EQ(capability_number("CAP_CHECKPOINT_RESTORE"), 40);
    EXPECT_EQ(capability_number("cap_chown"), -1);
    EXPECT_STREQ(capability_name(21), "CAP_SYS_ADMIN");

    capability_sets c;
    ASSERT_TRUE(parse(R"({"bounding": ["CAP_NET_BIND_SERVICE", "CAP_SYS_TIME"],
                          "effective": ["CAP_SYS_TIME"], "permitted": ["CAP_SYS_TIME"],
                          "ambient": ["CAP_NET_BIND_SERVICE"], "inheritable": ["CAP_NET_BIND_SERVICE"]})", c));
    EXPECT_TRUE(c.given);
    // Each capability number is a bit position: 10 and 25 give 0x400 | 0x2000000.
    EXPECT_EQ(c.bounding, (1ull << 10) | (1ull << 25));
    EXPECT_EQ(c.effective, 1ull << 25);
    EXPECT_EQ(c.ambient, 1ull << 10);
    EXPECT_TRUE(capabilities_check(c));
    // An empty file keeps nothing.
    ASSERT_TRUE(parse("{}", c));
    // c still held the sets of the first parse, so zero here also shows that parsing clears old
    // contents.
    EXPECT_EQ(c.bounding, 0u);
}

TEST(Capabilities, BadFilesAreRefused)
{
    capability_sets c;
    // In turn: an unknown name, a string where a list belongs, and a number inside a list.
    for (const char *json : {R"({"bounding": ["CAP_FLY"]})", R"({"bounding": "CAP_CHOWN"})",
                             R"({"effective": [12]})"})
        EXPECT_FALSE(parse(json, c)) << json;
    // Parsed, but a set reaches outside the bounding set.
    ASSERT_TRUE(parse(R"({"bounding": ["CAP_CHOWN"], "effective": ["CAP_KILL"]})", c));
    // Bounding is bit 0 and effective is bit 5, so effective is not a subset.
    EXPECT_FALSE(capabilities_check(c));

    TempDir d;
    EXPECT_TRUE(capabilities_load(d.write("ok.json", R"({"bounding": ["CAP_KILL"]})").c_str(), c));
    EXPECT_EQ(c.bounding, 1ull << 5);
    EXPECT_FALSE(capabilities_load(d.write("bad.json", "{not json").c_str(), c));
    EXPECT_FALSE(capabilities_load((d.path + "/missing.json").c_str(), c));
}

TEST(Elf, InterpreterAndLibraries)
{
    elf_file elf;
    ASSERT_TRUE(elf_read("/bin/true", elf));
    EXPECT_FALSE(elf.interp.empty());
    EXPECT_EQ(elf.interp[0], '/');
    bool libc = false;
    for (auto &n : elf.needed)
        libc |= n == "libc.so.6";
    EXPECT_TRUE(libc);
    EXPECT_FALSE(elf_is_static("/bin/true"));
    EXPECT_FALSE(elf_read("/etc/passwd", elf));
    EXPECT_FALSE(elf_is_static("/nonexistent"));
    // The static case runs only when the environment names a statically linked program.
    const char *probe = getenv("STATIC_PROBE");
    if (probe) {
        EXPECT_TRUE(elf_is_static(probe));
    }
}

TEST(Elf, StagingFollowsLibrariesAndScripts)
{
    TempDir d;
    elf_stager s;
    std::string script = d.write("script", "#!/bin/sh\necho hi\n", 0755);
    ASSERT_TRUE(s.add(script));
    elf_file sh;
    ASSERT_TRUE(elf_read("/bin/sh", sh));
    // One add() must follow the whole chain: the script, its #! interpreter, that shell's ELF
    // interpreter and its libraries.
    const auto &files = s.files();
    EXPECT_TRUE(files.count(script));
    EXPECT_TRUE(files.count("/bin/sh"));
    EXPECT_TRUE(files.count(sh.interp));
    bool libc = false;
    // The library's directory differs between systems, so only the 10-character ending is
    // compared; the size test keeps the subtraction from wrapping below zero.
    for (auto &f : files)
        libc |= f.size() > 10 && f.compare(f.size() - 10, 10, "/libc.so.6") == 0;
    EXPECT_TRUE(libc);

    elf_stager bad;
    // A #! interpreter must be an absolute path and must exist, and the program itself must be
    // given by an absolute path.
    EXPECT_FALSE(bad.add(d.write("relative", "#!sh\n", 0755)));
    EXPECT_FALSE(bad.add(d.write("missing", "#!/no/such/shell\n", 0755)));
    EXPECT_FALSE(bad.add("relative/path"));
}
