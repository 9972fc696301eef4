// The shell JSON library and its wexl program under BusyBox ash, checked
// against python3's json module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives an empty string, not an error, so the comparison with the
// expected text is what reveals a missing file.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Outcome of one script run; status is the shell's exit code, or -1 when it did not exit normally.
struct Result {
    int status;
    std::string out, err;
};

struct Wexl : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vadudevud-wexl-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        // The result is discarded on purpose, so a failed removal does not fail the test.
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    std::string write(const std::string &name, const std::string &text)
    {
        std::string p = dir + "/" + name;
        // The stream is a temporary that is destroyed at the end of this statement. That flushes
        // and closes the file, so a command started after write() returns sees the whole text.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Runs a script under busybox ash with the library sourced and wexl on
    // the PATH; the working directory is the temporary directory.
    Result sh(const std::string &body)
    {
        // The library is sourced on the first line of the script, so a body can call the json_
        // functions at once.
        std::string script = write("script.sh", std::string(". '") + WEXL_SH + "'\n" + body);
        // env -i starts the shell with PATH as its only passed variable. Variables exported where
        // the tests run therefore cannot reach a script, which the checks on leftover variables
        // rely on. The outer shell does the redirection, so messages from busybox itself land in
        // the two files as well.
        std::string cmd = "cd '" + dir + "' && env -i PATH='" + WEXL_DIR + ":/usr/bin:/bin' busybox sh '" +
                          script + "' >'" + dir + "/out' 2>'" + dir + "/err'";
        int st = system(cmd.c_str());
        // system() has waited for the shell, so both files are complete here. The next call to
        // sh() overwrites them, which is why their text is copied into the result.
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir + "/out"), slurp(dir + "/err")};
    }
    // python3 decides whether two JSON texts hold the same value.
    bool same_json(const std::string &a, const std::string &b)
    {
        std::string pa = write("a.json", a), pb = write("b.json", b);
        // Equality alone is too weak in Python: {"t": 1} == {"t": true} holds, and so does a
        // comparison of objects whose keys are in another order. Comparing the dumped text too
        // makes types and key order count, since 1 and true are written differently. Text that is
        // not valid JSON raises an exception, so the exit code is non-zero and the result is
        // false.
        std::string cmd = "/usr/bin/python3 -c 'import json,sys; "
                          "a=json.load(open(sys.argv[1])); b=json.load(open(sys.argv[2])); "
                          "sys.exit(0 if a == b and json.dumps(a) == json.dumps(b) else 1)' '" +
                          pa + "' '" + pb + "'";
        return system(cmd.c_str()) == 0;
    }
};

TEST_F(Wexl, BuildAndDump)
{
    // Array elements are added with an empty name. The three in arr are added as strings, so they
    // must come back as "1" and not 1, and big does not fit in 32 bits.
    Result r = sh(R"(json_init
json_add_string a-b x
json_add_int n -5
json_add_boolean t 1
json_add_boolean f 0
json_add_double d 1.5
json_add_null z
json_add_object o
json_add_string k "v w"
json_close_object
json_add_array arr
json_add_string "" 1
json_add_string "" 2
json_add_string "" 3
json_close_array
json_add_int big 5000000000
json_dump
json_get_keys keys
echo "$keys"
echo "$N_J_V_a_b"
json_get_keys akeys arr
echo "$akeys"
)");
    ASSERT_EQ(r.status, 0) << r.err;
    // The script prints exactly one line per item, in this order: the dump, the top-level keys,
    // the original name of one key, the values listed for arr.
    std::istringstream lines(r.out);
    std::string dump, keys, orig, akeys;
    std::getline(lines, dump);
    std::getline(lines, keys);
    std::getline(lines, orig);
    std::getline(lines, akeys);
    EXPECT_TRUE(same_json(dump, R"({"a-b": "x", "n": -5, "t": true, "f": false, "d": 1.5, "z": null,
        "o": {"k": "v w"}, "arr": ["1", "2", "3"], "big": 5000000000})")) << dump;
    // Keys are listed in the order they were added and in the form used in variable names, so a-b
    // appears as a_b. The original spelling is kept in N_J_V_a_b, and the dump uses it.
    EXPECT_EQ(keys, "a_b n t f d z o arr big");
    EXPECT_EQ(orig, "a-b");
    EXPECT_EQ(akeys, "1 2 3");
}

TEST_F(Wexl, LoadRestoresHostileTextExactlyAndRunsNothing)
{
    // Names and values full of shell syntax: nothing may be executed.
    std::string doc = R"J({"q": "it's", "cmd": "$(touch pwned1)", "bt": "`touch pwned2`",
        "a'$(touch pwned3)'b": "name with a quote", "nl": "two\nlines", "bs": "back\\slash \\'",
        "k;touch pwned4": ["x'y", {"in'ner": "'"}], "utf": "\u00e9\u20ac", "empty": ""})J";
    write("doc.json", doc);
    // The same document is loaded from a file and then from an argument. The exit codes 3 and 4
    // show in the status which load failed. The delimiter SH is needed because the script itself
    // contains a parenthesis followed by a double quote, which would end a plain raw string.
    Result r = sh(R"SH(json_load_file doc.json || exit 3
json_dump
json_get_var q q
printf '%s\n' "$q"
json_load "$(cat doc.json)" || exit 4
json_dump
)SH");
    ASSERT_EQ(r.status, 0) << r.err;
    // The script ran in the temporary directory, so a command executed out of the document would
    // have left its file there.
    for (const char *f : {"pwned1", "pwned2", "pwned3", "pwned4"}) {
        struct stat st;
        EXPECT_NE(stat((dir + "/" + f).c_str(), &st), 0) << f << " was created";
    }
    std::istringstream lines(r.out);
    std::string first, q, second;
    std::getline(lines, first);
    std::getline(lines, q);
    std::getline(lines, second);
    EXPECT_TRUE(same_json(first, doc)) << first;
    EXPECT_EQ(q, "it's");
    EXPECT_TRUE(same_json(second, doc)) << second;
}

TEST_F(Wexl, ReadOutputIsShellCommands)
{
    // The quote sequence inside the argument closes the single quotes, adds one quote in double
    // quotes and opens them again, so wexl receives the value it's.
    Result r = sh(R"(wexl -r '{"a": "it'"'"'s", "n": -3, "b": true, "d": 0.5, "z": null, "o": {"x": [1, "y"]}, "e": {}}')");
    ASSERT_EQ(r.status, 0) << r.err;
    // A quote inside a value is written as '\'' so that the shell reads the value back unchanged.
    // Array elements carry an empty name, a null has no value argument, and an empty object still
    // gives its opening and closing pair.
    EXPECT_EQ(r.out,
              "json_init;\n"
              "json_add_string 'a' 'it'\\''s';\n"
              "json_add_int 'n' -3;\n"
              "json_add_boolean 'b' 1;\n"
              "json_add_double 'd' 0.500000;\n"
              "json_add_null 'z';\n"
              "json_add_object 'o';\n"
              "json_add_array 'x';\n"
              "json_add_int '' 1;\n"
              "json_add_string '' 'y';\n"
              "json_close_array;\n"
              "json_close_object;\n"
              "json_add_object 'e';\n"
              "json_close_object;\n");
}

TEST_F(Wexl, ProgramErrors)
{
    // A null err means that the exact text is not fixed and only the usage line has to appear in
    // it. An array or a string at the top level is refused like broken text: the root has to be an
    // object.
    struct Case { const char *cmd; const char *err; } cases[] = {
        {"wexl -r '[1, 2]'", "Failed to parse message data\n"},
        {"wexl -r '\"text\"'", "Failed to parse message data\n"},
        {"wexl -r '{bad'", "Failed to parse message data\n"},
        {"wexl -R /nonexistent/doc.json", "Error opening /nonexistent/doc.json\n"},
        {"wexl -o /nonexistent/out.json -w", "Error opening /nonexistent/out.json\n"},
        {"wexl", "Usage: wexl [-n] [-i] -r <message>|-R <file>|-o <file>|-p <prefix>|-w\n"},
        {"wexl -x", nullptr},
    };
    for (auto &c : cases) {
        Result r = sh(c.cmd);
        EXPECT_NE(r.status, 0) << c.cmd;
        // Standard output has to stay empty on failure, because a caller evaluates it as shell
        // commands.
        EXPECT_EQ(r.out, "") << c.cmd;
        if (c.err) {
            EXPECT_EQ(r.err, c.err) << c.cmd;
        } else {
            EXPECT_NE(r.err.find("Usage: wexl"), std::string::npos) << c.cmd;
        }
    }
}

TEST_F(Wexl, SelectGetAndDefaults)
{
    // A failed json_select leaves the position alone, so the lookups after the first two still
    // work at the top level. A default replaces a blank value as well as a missing one. Array
    // positions start at 1, so 2 in tags is b. Two steps up lead from tags through opts to the
    // top, and json_select without an argument goes there directly.
    Result r = sh(R"(json_load '{"name": "eth0", "opts": {"mtu": 1500, "tags": ["a", "b"]}, "blank": ""}'
json_select nope; echo "select=$?"
json_select name; echo "scalar=$?"
json_get_var v missing fallback; echo "v=$v $?"
json_get_var v blank fallback; echo "blank=$v"
json_get_var v missing; echo "nodefault=$?"
json_get_vars name blank:dflt missing:other
echo "vars=$name,$blank,$missing"
json_get_type t opts; echo "type=$t"
json_get_type t absent; echo "absent=$?"
json_is_a opts object && echo "is object"
json_is_a name object || echo "name not object"
json_select opts; echo "in=$?"
json_get_var mtu mtu; echo "mtu=$mtu"
json_get_values vals tags; echo "vals=$vals"
json_select tags
json_get_var second 2; echo "second=$second"
json_select ..; json_select ..
json_get_var n name; echo "back=$n"
json_select opts; json_select
json_get_var n name; echo "top=$n"
)");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "WARNING: Variable 'nope' does not exist or is not an array/object\n"
              "select=1\n"
              "WARNING: Variable 'name' does not exist or is not an array/object\n"
              "scalar=1\n"
              "v=fallback 0\n"
              "blank=fallback\n"
              "nodefault=1\n"
              "vars=eth0,dflt,other\n"
              "type=object\n"
              "absent=1\n"
              "is object\n"
              "name not object\n"
              "in=0\n"
              "mtu=1500\n"
              "vals=a b\n"
              "second=b\n"
              "back=eth0\n"
              "top=eth0\n");
}

TEST_F(Wexl, ForEachItemAndFields)
{
    // For an array the callback gets value, position and the extra argument; for a plain value the
    // position is empty. A field without a type is a string, one with an unknown type is left out,
    // and g=x=y is split at the first equals sign only.
    Result r = sh(R"(show() { echo "[$1] [$2] [$3]"; }
json_init
json_add_array list
json_add_string "" one
json_add_string "" two
json_close_array
json_add_string plain val
json_for_each_item show list extra
json_for_each_item show plain extra
json_init
json_add_fields a=1 b:int=2 c:boolean=1 d:double=2.5 e:bogus=9 f g=x=y
json_dump
)");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expect_lines = "[one] [1] [extra]\n[two] [2] [extra]\n[val] [] [extra]\n";
    // This must be an ASSERT: if the output were shorter than the expected lines, the substr below
    // would throw for a start position past the end.
    ASSERT_EQ(r.out.substr(0, expect_lines.size()), expect_lines);
    std::string dump = r.out.substr(expect_lines.size());
    EXPECT_TRUE(same_json(dump, R"({"a": "1", "b": 2, "c": true, "d": 2.5, "f": "", "g": "x=y"})")) << dump;
}

TEST_F(Wexl, NamespacesKeepDocumentsApart)
{
    // json_set_namespace stores the previous namespace in old, which is how the script finds its
    // way back. The json_init in between must not clear the first document. grep exits with 1 when
    // it counts zero, hence the "|| true".
    Result r = sh(R"(json_init
json_add_string who first
json_set_namespace other old
json_init
json_add_string who second
json_dump
json_set_namespace "$old"
json_dump
json_cleanup
env | grep -c J_V || true
)");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string a, b, count;
    std::getline(lines, a);
    std::getline(lines, b);
    std::getline(lines, count);
    EXPECT_TRUE(same_json(a, R"({"who": "second"})")) << a;
    EXPECT_TRUE(same_json(b, R"({"who": "first"})")) << b;
    // Only the other namespace's variables are left.
    Result left = sh(R"(json_init
json_add_object o
json_add_string k v
json_close_object
json_cleanup
env | grep -E '^(K_|T_|U_|S_|N_|J_|JSON_)' || echo clean
)");
    EXPECT_EQ(left.out, "clean\n");
}

TEST_F(Wexl, PrettyAndCompactOutput)
{
    // Pretty output ends with a newline and compact output does not, so the second bar directly
    // follows the closing brace. With -o the text goes to the file and nothing is printed after
    // that bar.
    Result r = sh(R"(json_init
json_add_string a x
json_add_object o
json_add_int n 1
json_close_object
json_pretty
json_dump
echo "|"
json_compact
json_dump
echo "|"
json_dump -o file.json
)");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n\t\"a\": \"x\",\n\t\"o\": {\n\t\t\"n\": 1\n\t}\n}\n|\n{\"a\":\"x\",\"o\":{\"n\":1}}|\n");
    EXPECT_EQ(slurp(dir + "/file.json"), "{\"a\":\"x\",\"o\":{\"n\":1}}");
}

TEST_F(Wexl, ArrayOfEmptyNamesDumpsAsArray)
{
    // Elements without a name are listed by position, from 1, yet the dump must still be an array
    // and not an object with the keys 1 to 3.
    Result r = sh(R"(json_init
json_add_array a
json_add_string "" x
json_add_string "" y
json_add_string "" z
json_close_array
json_select a
json_get_keys k
echo "$k"
json_select ..
json_dump
)");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 2 3\n{\"a\":[\"x\",\"y\",\"z\"]}\n");
}

} // namespace
