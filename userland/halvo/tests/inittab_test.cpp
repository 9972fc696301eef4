// Reading inittab: fields, actions, word splitting, comments, garbage and
// lines longer than the line buffer.
#include "halvo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Writes a piece of inittab text to a temporary file, parses it with inittab_parse and compares
// the result, in file order, with the expected entries. The parser's init_action objects are
// copied into plain value records before they are freed, so comparing and printing need no parser
// memory. An empty expectation means the parse succeeded with 0 but kept no line. A path that does
// not exist is tested apart, because there the parse returns -1.
struct Entry {
    std::string id, action;
    std::vector<std::string> argv;
    bool operator==(const Entry &o) const
    {
        return id == o.id && action == o.action && argv == o.argv;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Entry.
// The brackets show word splitting: two words print as [a][b], one word holding a blank as [a b].
void PrintTo(const Entry &e, std::ostream *os)
{
    *os << "{" << e.id << "," << e.action << ",";
    for (auto &a : e.argv)
        *os << "[" << a << "]";
    *os << "}";
}

std::vector<Entry> parse(const std::string &text)
{
    // A writable array is needed because mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/halvo_inittab.XXXXXX";
    int fd = mkstemp(path);
    // The fatal ASSERT macros need a function returning void, so this helper reports with EXPECT
    // and goes on.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    std::vector<init_action *> actions;
    EXPECT_EQ(inittab_parse(path, actions), 0);
    unlink(path);
    std::vector<Entry> out;
    // The fields are copied out here because the actions are gone after inittab_free.
    for (init_action *a : actions)
        out.push_back({a->id, init_action_name(a), a->argv});
    inittab_free(actions);
    return out;
}

struct Case {
    const char *name;
    std::string text;
    std::vector<Entry> want;
};

class InittabCases : public ::testing::TestWithParam<Case> {};

TEST_P(InittabCases, Parses)
{
    EXPECT_EQ(parse(GetParam().text), GetParam().want);
}

// At 200 characters this alone passes the 127 that fit, so a line containing it is too long
// wherever it stands.
const std::string long_tail(200, 'x');

// "::respawn:/bin/" has 15 characters, so 112 more make 127 and 113 make 128. The binary case
// passes its length, 18, because the string constructor would otherwise stop at the embedded NUL.
INSTANTIATE_TEST_SUITE_P(
    Inittab, InittabCases,
    ::testing::Values(
        Case{"ours",
             "::sysinit:/etc/init.d/rcS S boot\n"
             "::shutdown:/etc/init.d/rcS K shutdown\n"
             "::askconsole:/usr/libexec/login.sh\n"
             "tty1::askfirst:/usr/libexec/login.sh\n",
             {{"", "sysinit", {"/etc/init.d/rcS", "S", "boot"}},
              {"", "shutdown", {"/etc/init.d/rcS", "K", "shutdown"}},
              {"", "askconsole", {"/usr/libexec/login.sh"}},
              {"tty1", "askfirst", {"/usr/libexec/login.sh"}}}},
        Case{"comments, blank and garbage lines",
             "# ::respawn:/bin/evil\n\n   \nhello world\n::respawn\n::respawn:/bin/a\n",
             {{"", "respawn", {"/bin/a"}}}},
        Case{"unknown action dropped", "::bogus:/bin/x\n::respawnlate:/bin/y\n",
             {{"", "respawnlate", {"/bin/y"}}}},
        Case{"trailing white space", "::respawn:/bin/a b \t\r\v\f\n", {{"", "respawn", {"/bin/a", "b"}}}},
        Case{"at most seven words", "::respawn:1 2 3 4 5 6 7 8 9\n",
             {{"", "respawn", {"1", "2", "3", "4", "5", "6", "7"}}}},
        Case{"empty process dropped", "::respawn:\n::respawn: \n", {}},
        Case{"last line without newline", "::askconsolelate:/bin/a", {{"", "askconsolelate", {"/bin/a"}}}},
        Case{"runlevels ignored", "ttyS0:12:askfirst:/bin/login\n",
             {{"ttyS0", "askfirst", {"/bin/login"}}}},
        // A comment longer than the buffer: its tail never runs.
        Case{"long comment skipped whole",
             "#" + long_tail + "::respawn:/bin/evil\n::respawn:/bin/good\n",
             {{"", "respawn", {"/bin/good"}}}},
        Case{"long entry skipped whole", "::respawn:/bin/a " + long_tail + "\n::sysinit:/x S boot\n",
             {{"", "sysinit", {"/x", "S", "boot"}}}},
        // 127 characters fit the buffer with its NUL; 128 do not.
        Case{"127 characters are one line", "::respawn:/bin/" + std::string(112, 'a') + "\n",
             {{"", "respawn", {"/bin/" + std::string(112, 'a')}}}},
        Case{"127 characters at the end of the file", "::respawn:/bin/" + std::string(112, 'a'),
             {{"", "respawn", {"/bin/" + std::string(112, 'a')}}}},
        Case{"128 characters are skipped", "::respawn:/bin/" + std::string(113, 'a') + "\n::respawn:/b\n",
             {{"", "respawn", {"/b"}}}},
        Case{"binary garbage", std::string("\x01\xff::\0::respawn:/x\n", 18) + "::respawn:/y\n",
             {{"", "respawn", {"/y"}}}}),
    [](const ::testing::TestParamInfo<Case> &info) {
        // Parameterised test names may hold only letters, digits and underscores, and must be
        // unique, so two case names must not differ in punctuation alone.
        std::string n = info.param.name;
        for (char &c : n)
            if (!isalnum((unsigned char)c))
                c = '_';
        return n;
    });

TEST(Inittab, MissingFileFails)
{
    // The vector has to stay empty on failure, so a caller sees no half-read table.
    std::vector<init_action *> actions;
    EXPECT_EQ(inittab_parse("/nonexistent/inittab", actions), -1);
    EXPECT_TRUE(actions.empty());
}

} // namespace
