// Parser and writer of the configuration file syntax.
#include "vek_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace vek_test;

namespace {

// The generated name of an unnamed section, computed independently.
std::string anon(int count, const std::vector<std::string> &strings)
{
    // The strings are hashed one after another with no separator, so {"ab", "c"} and {"a", "bc"}
    // give the same name. Unsigned arithmetic lets the product wrap without undefined behaviour.
    // For {"t"} the sum is 5381 * 33 + 116 = 177689, whose low 16 bits are 0xb619, so anon(1,
    // {"t"}) returns cfg01b619.
    uint32_t h = 5381;
    for (const std::string &s : strings) {
        // Taken as unsigned char, bytes from 0x80 up add 128 to 255. Where plain char is signed
        // they would add negative numbers and give another hash.
        for (unsigned char c : s)
            h = h * 33 + c;
        h &= 0x7fffffff;
    }
    // Sixteen bytes hold the longest result: three letters, up to eight hex digits of count, four
    // of the hash and the terminator. Counts up to 255 give nine characters.
    char buf[16];
    snprintf(buf, sizeof buf, "cfg%02x%04x", count, h & 0xffff);
    return buf;
}

// One row of the table. Rows that leave out the last member run in strict mode.
struct parse_case {
    const char *what;
    std::string input;
    // The return code of the import decides which of the two it is compared with, so a row that
    // parses when it should fail shows up as a text mismatch.
    std::string expect;   // export with names, or the error text
    bool strict = true;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of parse_case. Without it a failing row would be printed as raw bytes instead of its
// description.
void PrintTo(const parse_case &c, std::ostream *os) { *os << c.what; }

class ParseTable : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseTable, ExportOrError)
{
    // The flags have to be set before the import, since strictness affects parsing. The package
    // name is passed in because most rows have no package line, and it also appears in the header
    // of the expected export.
    const parse_case &c = GetParam();
    context ctx;
    if (!c.strict)
        ctx->flags &= ~VEK_FLAG_STRICT;
    ctx->flags |= VEK_FLAG_EXPORT_NAME;
    vek_package *p = nullptr;
    int rc = import_text(ctx, c.input, "pkg", &p);
    if (rc == VEK_OK)
        EXPECT_EQ(export_text(ctx, p), c.expect) << c.what;
    else
        EXPECT_EQ(error_text(ctx), c.expect) << c.what;
}

const parse_case parse_cases[] = {
    {"plain file", "package pkg\n\nconfig iface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n",
     "package pkg\n\nconfig iface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n\n"},
    {"short command words and blanks", " \t c iface lan\n\v\fo proto dhcp\r\nl dns x\n",
     "package pkg\n\nconfig iface 'lan'\n\toption proto 'dhcp'\n\tlist dns 'x'\n\n"},
    {"escaped single quote reads back and writes the same", "config t n\n\toption a 'it'\\''s'\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'it'\\''s'\n\n"},
    {"double quotes: escaped quote and a joined line", "config t n\n\toption a \"x\\\"y\\\nz\"\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'x\"yz'\n\n"},
    {"double quotes: joined CR LF line", "config t n\n\toption a \"x\\\r\nz\"\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'xz'\n\n"},
    {"single quotes run over lines", "config t n\n\toption a 'x\ny'\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'x\ny'\n\n"},
    {"backslash outside quotes", "config t n\n\toption a a\\ b\\\\c\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'a b\\c'\n\n"},
    {"backslash joins lines outside quotes", "config t n\n\toption a ab\\\ncd\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'abcd'\n\n"},
    {"touching runs form one argument", "config t n\n\toption a x'y z'\"w\"v\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'xy zwv'\n\n"},
    {"comments", "# head\nconfig t n # tail\n\t#option a b\n\toption a b#c\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'b'\n\n"},
    {"two commands on one line", "config t n; option a b;option c d\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'b'\n\toption c 'd'\n\n"},
    {"empty value", "config t n\n\toption a ''\n",
     "package pkg\n\nconfig t 'n'\n\toption a ''\n\n"},
    {"option then list with the same name becomes a list", "config t n\n\toption a x\n\tlist a y\n",
     "package pkg\n\nconfig t 'n'\n\tlist a 'x'\n\tlist a 'y'\n\n"},
    {"repeated option keeps the last value", "config t n\n\toption a x\n\toption a y\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'y'\n\n"},
    {"reopened section of the same type merges", "config t n\n\toption a x\nconfig t n\n\toption b y\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'x'\n\toption b 'y'\n\n"},
    {"unnamed sections with the same content differ in the counter",
     "config rule\n\toption name x\nconfig rule\n\toption name x\n",
     "package pkg\n\nconfig rule '" + anon(1, {"rule", "name", "x"}) + "'\n\toption name 'x'\n\nconfig rule '" +
         anon(2, {"rule", "name", "x"}) + "'\n\toption name 'x'\n\n"},
    {"list values do not enter the name hash", "config rule\n\tlist a x\n\toption b y\n",
     "package pkg\n\nconfig rule '" + anon(1, {"rule", "a", "b", "y"}) + "'\n\tlist a 'x'\n\toption b 'y'\n\n"},
    {"type with a quote is quoted on export", "config \"a'b\" n\n",
     "package pkg\n\nconfig 'a'\\''b' 'n'\n\n"},
    {"lenient mode ignores extra arguments", "config t n extra\n\toption a b c\n",
     "package pkg\n\nconfig t 'n'\n\toption a 'b'\n\n", false},

    {"unknown command", "foo bar\n", "Parse error (invalid command) at line 1, byte 3"},
    {"unknown command after a valid one", "config t n\n\tpkg x\n", "Parse error (invalid command) at line 2, byte 4"},
    {"single quote open at end of file", "config t n\n\toption a 'b\n", "Parse error (EOF with unterminated ') at line 2, byte 13"},
    {"double quote open at end of file", "config t n\n\toption a \"b\nc\n", "Parse error (EOF with unterminated \") at line 3, byte 15"},
    {"double quote open after a joined line", "config t n\n\toption a \"b\\\n", "Parse error (EOF with unterminated \") at line 2, byte 14"},
    {"config without type", "config\n", "Parse error (config without name) at line 1, byte 6"},
    {"config with empty type", "config ''\n", "Parse error (config without name) at line 1, byte 9"},
    {"blank in type", "config 'a b' n\n", "Parse error (invalid character in type field) at line 1, byte 12"},
    {"bad section name", "config t 'a.b'\n", "Parse error (invalid character in name field) at line 1, byte 14"},
    {"same name, other type", "config t n\nconfig u n\n", "Parse error (section of different type overwrites prior section with same name) at line 2, byte 10"},
    {"option before a section", "option a b\n", "Parse error (option/list command found before the first section) at line 1, byte 6"},
    {"list before a section", "package pkg\nlist a b\n", "Parse error (option/list command found before the first section) at line 2, byte 4"},
    {"option without name", "config t\n\toption\n", "Parse error (option without name) at line 2, byte 7"},
    {"list without name", "config t\n\tlist ''\n", "Parse error (option without name) at line 2, byte 8"},
    {"bad option name", "config t\n\toption a-b c\n", "Parse error (invalid character in name field) at line 2, byte 11"},
    {"option without value", "config t\n\toption a\n", "Parse error (insufficient arguments) at line 2, byte 9"},
    {"strict mode refuses extra arguments", "config t n extra\n", "Parse error (too many arguments) at line 1, byte 11"},
    {"package without name", "package\n", "Parse error (package without name) at line 1, byte 7"},
    {"package name escaping the directory", "package ../x\n", "Parse error (invalid character in name field) at line 1, byte 12"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseTable, ::testing::ValuesIn(parse_cases));

TEST(Parse, FileWithoutPackageNameNeedsAName)
{
    context ctx;
    vek_package *p = nullptr;
    // The missing name is noticed only when the first section needs a package, so the position is
    // the end of the config command, byte 10, and not the start of the file.
    EXPECT_EQ(import_text(ctx, "config t n\n", nullptr, &p), VEK_ERR_PARSE);
    EXPECT_EQ(error_text(ctx),
              "Parse error (attempting to import a file without a package name) at line 1, byte 10");
    EXPECT_EQ(ctx->root.count, 0u);
    // A name that is not a package name is refused before anything is read.
    EXPECT_EQ(import_text(ctx, "config t n\n", "a/b", &p), VEK_ERR_INVAL);
}

TEST(Parse, FailedImportLeavesNoPackage)
{
    context ctx;
    vek_package *p = nullptr;
    EXPECT_EQ(import_text(ctx, "package a\nconfig t n\nbogus\n", nullptr, &p, false), VEK_ERR_PARSE);
    EXPECT_EQ(ctx->root.count, 0u);
    // With false as the last argument one text may bring in two packages. This also shows that the
    // failed import left no trace of a, since the same name is accepted now.
    EXPECT_EQ(import_text(ctx, "package a\nconfig t n\npackage b\nconfig t m\n", nullptr, &p, false), VEK_OK);
    EXPECT_EQ(ctx->root.count, 2u);
    // A second import of a loaded package is a duplicate.
    p = nullptr;
    // This depends on the import above having left a in the same context.
    EXPECT_EQ(import_text(ctx, "config t n\n", "a", &p), VEK_ERR_DUPLICATE);
}

TEST(Parse, ErrorTexts)
{
    // The index is the numeric error code, so reordering the codes breaks this test even if the
    // texts stay the same. The loop bound has to follow the length of this array.
    const char *texts[] = {"Success", "Out of memory", "Invalid argument", "Entry not found",
                           "I/O error", "Parse error", "Duplicate entry", "Unknown error"};
    context ctx;
    for (int i = 0; i < 8; i++) {
        EXPECT_STREQ(vek_strerror(i), texts[i]);
        ctx->err = i;
        ctx->pctx_msg.clear();
        std::string s;
        vek_get_errorstr(ctx, &s, "vek");
        EXPECT_EQ(s, std::string("vek: ") + texts[i]);
    }
    // A code outside the table falls back to the same text as code 7.
    EXPECT_STREQ(vek_strerror(99), "Unknown error");
}

TEST(Writer, UnknownOptionKindIsAComment)
{
    context ctx;
    vek_package *p = nullptr;
    ASSERT_EQ(import_text(ctx, "config t n\n\toption a b\n\toption c d\n", "pkg", &p), VEK_OK);
    vek_section *s = static_cast<vek_section *>(p->sections.first);
    // The kind is overwritten by hand after the import. The writer has to replace just this option
    // with a comment and still write the one after it.
    static_cast<vek_option *>(s->options.first)->kind = 5;
    // Passing false leaves out the package line, so the text starts with the blank line before the
    // section.
    EXPECT_EQ(export_text(ctx, p, false),
              "\nconfig t 'n'\n\t# unknown type for option 'a'\n\toption c 'd'\n\n");
}

TEST(Writer, AnonymousNamesOnlyWithTheFlag)
{
    context ctx;
    vek_package *p = nullptr;
    ASSERT_EQ(import_text(ctx, "config t\n\toption a b\n", "pkg", &p), VEK_OK);
    EXPECT_EQ(export_text(ctx, p), "package pkg\n\nconfig t\n\toption a 'b'\n\n");
    // The flag only changes what is written: the name already exists after the import, and the
    // same tree is exported twice.
    ctx->flags |= VEK_FLAG_EXPORT_NAME;
    EXPECT_EQ(export_text(ctx, p), "package pkg\n\nconfig t '" + anon(1, {"t", "a", "b"}) + "'\n\toption a 'b'\n\n");
}

// ---------------------------------------------------------------------------
// Round trip over generated configurations.

struct tree_opt {
    std::string name;
    // Kept apart from the values because an option and a list with one entry hold the same single
    // string and would otherwise compare equal.
    bool list;
    std::vector<std::string> values;
};
struct tree_sec {
    std::string type, name;
    bool anonymous;
    std::vector<tree_opt> opts;
};

// Copies the tree into plain values, in list order, so that trees from different contexts can be
// compared without looking at their links. A plain option becomes a vector of one string. Because
// order is kept, sections or options that come back in another order count as a difference.
std::vector<tree_sec> snapshot(vek_package *p)
{
    std::vector<tree_sec> out;
    for (vek_section *s : vek_each<vek_section>(p->sections)) {
        tree_sec ts{s->type_name, s->name, s->anonymous, {}};
        for (vek_option *o : vek_each<vek_option>(s->options))
            ts.opts.push_back({o->name, o->kind == VEK_TYPE_LIST,
                               o->kind == VEK_TYPE_LIST ? o->items : std::vector<std::string>{o->value}});
        out.push_back(ts);
    }
    return out;
}

// Has to be declared in this namespace, where the vector comparison inside the section operator
// finds it by argument-dependent lookup.
bool operator==(const tree_opt &a, const tree_opt &b)
{
    return a.name == b.name && a.list == b.list && a.values == b.values;
}
bool operator==(const tree_sec &a, const tree_sec &b)
{
    return a.type == b.type && a.name == b.name && a.anonymous == b.anonymous && a.opts == b.opts;
}

// Draws random names, types and values. The standard fixes the output of mt19937, so a seed
// printed by a failing check reproduces the same configuration as long as the order of the draws
// is unchanged.
struct generator {
    std::mt19937 rng;
    explicit generator(unsigned seed) : rng(seed) {}
    // Returns 0 to n - 1. n must be positive, as zero would divide by zero. Plain modulo gives the
    // same numbers with every standard library, which the standard distributions do not promise.
    int below(int n) { return (int)(rng() % (unsigned)n); }

    // The result has 1 to maxlen characters and is never empty. The length of the alphabet comes
    // from strlen, so a NUL cannot be one of its characters.
    std::string word(const char *alphabet, int maxlen)
    {
        std::string s;
        int n = 1 + below(maxlen);
        size_t len = strlen(alphabet);
        for (int i = 0; i < n; i++)
            s += alphabet[below((int)len)];
        return s;
    }
    std::string name() { return word("abcdefghijklmnopqrstuvwxyz_0123456789", 8); }
    std::string type()
    {
        // Holds quotes, backslash, # and ; to exercise quoting on export, but no blank, because
        // the parser refuses a blank in a type.
        static const char printable[] = "abcxyz_-.:/@'\"\\#;$`!()[]{}<>=+*&|~%^,?09";
        return below(3) ? name() : word(printable, 6);
    }
    std::string value()
    {
        // Characters are drawn byte by byte, so the bytes above 0x7f may appear alone or in any
        // order and need not form valid UTF-8. Line breaks and both quote kinds are included since
        // a value may hold them.
        static const char chars[] = "ab c'\"\\#;\t\n\r$`x=.-\xc3\xa9\xff";
        // One draw in six gives an empty value, which word cannot produce.
        return below(6) ? word(chars, 12) : std::string();
    }
};

TEST(RoundTrip, GeneratedConfigurations)
{
    for (unsigned seed = 1; seed <= 300; seed++) {
        generator g(seed);
        context ctx;
        vek_package *p = nullptr;
        ASSERT_EQ(import_text(ctx, "", "gen", &p), VEK_OK);
        // Zero to seven sections, so a package with no section is covered too.
        int nsec = g.below(8);
        for (int i = 0; i < nsec; i++) {
            std::string type = g.type();
            vek_section *s = nullptr;
            // About half the sections are unnamed. The others are created through a pointer text
            // such as gen.ab=type, which covers a second way to build the tree.
            if (g.below(2)) {
                ASSERT_EQ(vek_add_section(ctx, p, type.c_str(), &s), VEK_OK) << type;
            } else {
                std::string text = "gen." + g.name() + "=" + type;
                vek_ptr ptr;
                ASSERT_EQ(vek_parse_ptr(ctx, &ptr, text.data()), VEK_OK);
                ASSERT_EQ(vek_set(ctx, &ptr), VEK_OK);
                s = ptr.s;
            }
            int nopt = g.below(6);
            for (int j = 0; j < nopt; j++) {
                std::string opt = g.name();
                // Short random names repeat. Two options with one name would be merged when the
                // text is read back, and the comparison would fail although the writer did nothing
                // wrong.
                if (vek_lookup_option(ctx, s, opt.c_str()))
                    continue;
                vek_option *o = new vek_option;
                o->name = opt;
                o->section = s;
                if (g.below(3) == 0) {
                    o->kind = VEK_TYPE_LIST;
                    int n = 1 + g.below(4);
                    for (int k = 0; k < n; k++)
                        o->items.push_back(g.value());
                } else {
                    // A plain option sets only its value and leaves kind at the default of
                    // vek_option, which must not be the list kind.
                    o->value = g.value();
                }
                // Appended by hand so that empty values stay (set would
                // delete them).
                o->prev = s->options.last;
                // The old tail is saved in prev before last moves on. An empty list has no tail,
                // so the new element becomes first as well. The count is kept by hand too, since
                // no list function is called here.
                if (s->options.last)
                    s->options.last->next = o;
                else
                    s->options.first = o;
                s->options.last = o;
                s->options.count++;
            }
        }
        std::vector<tree_sec> before = snapshot(p);

        // With generated names written out, everything reads back as it was,
        // except that written names are no longer generated ones.
        ctx->flags |= VEK_FLAG_EXPORT_NAME;
        std::string text = export_text(ctx, p);
        // A fresh context is needed, because importing gen again into the first one would be a
        // duplicate. No name is passed, so the package line in the exported text has to supply it.
        context ctx2;
        vek_package *q = nullptr;
        ASSERT_EQ(import_text(ctx2, text, nullptr, &q), VEK_OK) << text << error_text(ctx2);
        std::vector<tree_sec> after = snapshot(q);
        // Fatal on purpose: the loop below indexes before with the size of after.
        ASSERT_EQ(after.size(), before.size()) << text;
        for (size_t i = 0; i < after.size(); i++) {
            tree_sec b = before[i];
            b.anonymous = false;
            EXPECT_EQ(after[i], b) << "seed " << seed << " section " << i << "\n" << text;
        }
        // Exporting the second tree must give the identical text, so one pass through the writer
        // already reaches the stable form.
        EXPECT_EQ(export_text(ctx2, q), text);
    }
}

TEST(RoundTrip, UnnamedSectionsGetTheSameNamesAgain)
{
    // Unlike the test above, the export flag is not set here, so the sections are written without
    // names and the second import has to generate them again from counter and content. The named
    // zone in between and the differing contents check that position and hash both survive.
    std::string input = "package p\nconfig rule\n\toption a 'x y'\n\tlist l 1\nconfig rule\nconfig zone z\nconfig rule\n\toption a b\n";
    context a, b;
    vek_package *p = nullptr, *q = nullptr;
    ASSERT_EQ(import_text(a, input, nullptr, &p), VEK_OK);
    ASSERT_EQ(import_text(b, export_text(a, p), nullptr, &q), VEK_OK);
    EXPECT_TRUE(snapshot(p) == snapshot(q));
}

// ---------------------------------------------------------------------------
// A short fuzz run: mutated inputs never crash, and whatever parses writes
// back to text that parses to the same tree.

TEST(Fuzz, MutatedInputs)
{
    const std::string seeds[] = {
        "package p\nconfig t 'n'\n\toption a 'b'\n\tlist l \"x\\\"y\"\n",
        "config a\n\toption x 'a'\\''b'\nconfig b c; option d e # f\n",
        "config t n\n\toption a \"b\\\nc\"\n\tlist a 'q\nr'\n\\\n",
    };
    // The literal ends in an explicit \0 in addition to its own terminator. sizeof noise - 1 drops
    // only the latter, so a NUL byte can be put into the input, which strlen would have prevented.
    const char noise[] = "'\"\\#;\n\r\t pcol\x01\xff=.@[]\0";
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 20000; iter++) {
        std::string in = seeds[rng() % 3];
        int edits = 1 + (int)(rng() % 6);
        for (int e = 0; e < edits; e++) {
            // The test for empty avoids a modulo by zero. An insertion goes in front of an
            // existing character, so nothing is added after the last one.
            size_t pos = in.empty() ? 0 : rng() % in.size();
            char ch = noise[rng() % (sizeof noise - 1)];
            switch (rng() % 3) {
            case 0: in.insert(in.begin() + (long)pos, ch); break;
            case 1: if (!in.empty()) in.erase(pos, 1); break;
            default: if (!in.empty()) in[pos] = ch; break;
            }
        }
        context ctx;
        // Odd rounds run lenient and even ones strict. The second context below keeps its default
        // flags, so what was read leniently must still be written in a form that parses there.
        if (iter & 1)
            ctx->flags &= ~VEK_FLAG_STRICT;
        ctx->flags |= VEK_FLAG_EXPORT_NAME;
        vek_package *p = nullptr;
        // A refused input is a valid outcome, provided there is an error text to go with it.
        if (import_text(ctx, in, "fz", &p) != VEK_OK) {
            EXPECT_FALSE(error_text(ctx).empty());
            continue;
        }
        std::string out = export_text(ctx, p);
        context ctx2;
        vek_package *q = nullptr;
        ASSERT_EQ(import_text(ctx2, out, nullptr, &q), VEK_OK) << in << "\n--\n" << out;
        // Compares the texts rather than the trees. The names are written out, so a lost or
        // changed section name shows up as well.
        ASSERT_EQ(export_text(ctx2, q), out) << in;
    }
}

} // namespace

namespace {

// Mutated change files and pointer texts: loads and lookups never crash,
// and whatever loads exports to text that parses again.
TEST(Fuzz, ChangeFilesAndPointers)
{
    temp_dir dir;
    std::string conf = dir / "c", save = dir / "s";
    std::filesystem::create_directory(conf);
    std::filesystem::create_directory(save);
    write_file(conf + "/p", "config t a\n\toption o x\n\tlist l 1\n\tlist l 2\nconfig u\nconfig t b\n");
    // The lines cover the different leading characters, a value that runs over a line break,
    // sections that the configuration file lacks and names of the generated form.
    const std::string seed =
        "p.a.o='y'\n-p.a.l='0'\n|p.a.l='3'\n~p.a.l='1'\n@p.a='c'\n^p.b='0'\n+p.cfg09abcd='v'\n"
        "p.c.n='m\nl'\n-p.cfg02\np.d='t'\n";
    const char noise[] = "'\\\n.=+-@^|~p0a#;";
    std::mt19937 rng(777);
    for (int iter = 0; iter < 3000; iter++) {
        std::string in = seed;
        int edits = 1 + (int)(rng() % 8);
        for (int e = 0; e < edits; e++) {
            // These edits insert or replace but never erase, so the text cannot become empty and
            // the modulo is defined.
            size_t pos = rng() % in.size();
            char ch = noise[rng() % (sizeof noise - 1)];
            if (rng() % 2)
                in.insert(in.begin() + (long)pos, ch);
            else
                in[pos] = ch;
        }
        // Replaces the change file of the previous round, while the configuration file stays as
        // written before the loop. The new context then has nothing loaded, so both files are read
        // afresh.
        write_file(save + "/p", in);
        context ctx;
        vek_set_confdir(ctx, conf.c_str());
        vek_set_savedir(ctx, save.c_str());
        vek_package *p = nullptr;
        // The load must succeed whatever the edits did: a damaged change line may not make the
        // whole package fail.
        ASSERT_EQ(vek_load(ctx, "p", &p), VEK_OK) << in;
        ctx->flags |= VEK_FLAG_EXPORT_NAME;
        std::string out = export_text(ctx, p);
        context ctx2;
        vek_package *q = nullptr;
        ASSERT_EQ(import_text(ctx2, out, nullptr, &q), VEK_OK) << in << "\n--\n" << out;

        // The same bytes as pointer texts.
        std::string text = in.substr(rng() % in.size());
        // Cut at the first line break. If there is none, find returns npos and the whole rest is
        // kept. The random start often falls inside a line, and starting on a line break gives an
        // empty text.
        text = text.substr(0, text.find('\n'));
        vek_ptr ptr;
        // Only a pointer that was found and carries a value is set. The result of vek_set is
        // ignored because a refusal is acceptable here. This comes after the export check, so the
        // change cannot affect the text compared above.
        if (vek_lookup_ptr(ctx, &ptr, text.data(), rng() % 2) == VEK_OK && ptr.value)
            vek_set(ctx, &ptr);
    }
}

} // namespace
