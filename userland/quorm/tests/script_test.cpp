// Golden tests run through the built interpreter: source (or template) in,
// standard output, standard error and exit status out. Every successful
// case is also compiled to a precompiled file (with and without debug
// information) and must give the same output from it.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// One row of a golden table. run_table writes src to a file, runs it with opts and compares all
// three results exactly. A null err has two effects: standard error must be empty, and the row is
// run again from its precompiled form. A non-null err, even an empty string, turns that repeat
// off.
struct Case {
    const char *name;
    // Pasted into a shell command as it stands, so shell quoting rules apply. The same text is
    // used again when compiling the row and when running the compiled file, so it has to make
    // sense in those runs too.
    const char *opts; // extra options before the script
    // The marker @DIR@ is replaced by the scratch directory in src, out and err, while @FILE@, the
    // path of the script itself, is replaced in err only.
    const char *src;
    const char *out;  // expected standard output
    const char *err;  // expected standard error (exact), or nullptr for empty
    int rc;
    // Setting this skips just the -s variant; the compiled file with debug information is still
    // checked. Rows need it when they print function names, a stack trace or the result of
    // sourcepath.
    bool needs_debug = false; // output uses names that stripped files lack
};

// Returns one scratch directory for the whole process: the static string is filled on the first
// call and reused afterwards. Files written by one test therefore stay visible to later tests and
// rows, and a case that needs a name to be absent has to remove it itself.
std::string tmpdir() {
    static std::string d;
    if (d.empty()) {
        // mkdtemp writes the generated suffix over the six X characters in place, so this must be
        // a writable array and not a pointer to a string literal.
        char t[] = "/tmp/quorm-test-XXXXXX";
        d = mkdtemp(t);
    }
    return d;
}

// Returns the file's bytes unchanged, including NUL bytes, which the checks on compiled files
// depend on. A file that can't be opened gives an empty string and no error, so a missing output
// file looks the same as an empty one.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces any earlier content of the file. The stream is closed when the function returns, so the
// data is written out before the next command reads it. The length comes from the string object,
// so embedded NUL bytes are written too.
void spit(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

struct Result {
    std::string out, err;
    // Exit status from 0 to 255, or -1 when the shell that ran the command did not exit normally.
    int rc;
};

// Runs the interpreter once through the shell and collects both output streams and the exit
// status. The names stdin, out and err in the scratch directory are reused by every call, so runs
// must not overlap. The result holds copies, which stay valid after the next run overwrites the
// files.
Result run(const std::string &args, const std::string &stdin_data = "") {
    std::string d = tmpdir();
    // Written even when there is no input: the redirection below needs the file to exist, and
    // input left by an earlier run must not leak into this one.
    spit(d + "/stdin", stdin_data);
    // QUORM_TEST_WRAPPER runs the interpreter under a checker such as
    // valgrind; anything it reports shows up as unexpected error output.
    const char *wrap = getenv("QUORM_TEST_WRAPPER");
    // The cd comes first so that relative names in scripts, such as 't.tpl' or './lib/m.qm', are
    // found in the scratch directory. It also means that a relative path in QUORM_BIN or
    // QUORM_MODDIR would be looked up from there. The args are not quoted, which lets the option
    // tests use shell quotes of their own.
    std::string cmd = "cd " + d + " && " + (wrap ? std::string(wrap) + " " : std::string()) + std::string(QUORM_BIN) + " -L " + QUORM_MODDIR + " " + args + " <" + d +
                      "/stdin >" + d + "/out 2>" + d + "/err";
    int st = system(cmd.c_str());
    Result r;
    r.out = slurp(d + "/out");
    r.err = slurp(d + "/err");
    // system returns a wait status, not an exit code, so exit code 3 has to be unpacked with
    // WEXITSTATUS. That macro only has meaning if WIFEXITED holds, hence the separate -1.
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs each row from source and then, for rows without expected errors, compiles it twice and runs
// both results. A row can thus execute three times in the same directory, so scripts that create
// files or directories must work when repeated. Pass false for roundtrip to run from source only.
// The function returns void because ASSERT_EQ requires that.
void run_table(const std::vector<Case> &cases, bool roundtrip = true) {
    std::string d = tmpdir();
    for (const Case &c : cases) {
        // Adds the row's name to every failure reported below, since all rows share the same
        // source lines here.
        SCOPED_TRACE(c.name);
        std::string file = d + "/case.qm";
        auto subst = [&](std::string t) {
            // Each pass searches from the beginning again. This ends because the directory name
            // put in place of the five characters of @DIR@ doesn't contain the marker itself.
            for (size_t at; (at = t.find("@DIR@")) != std::string::npos;) t.replace(at, 5, d);
            return t;
        };
        // Every row reuses the name case.qm, which is why an expected error can refer to it
        // through one marker.
        spit(file, subst(c.src));
        Result r = run(std::string(c.opts) + " " + file);
        EXPECT_EQ(r.out, subst(c.out));
        // A null err becomes an empty string here, so a successful row fails if the interpreter
        // prints any warning, or if a wrapper reports something.
        std::string experr = c.err ? c.err : "";
        for (size_t at; (at = experr.find("@FILE@")) != std::string::npos;) experr.replace(at, 6, file);
        for (size_t at; (at = experr.find("@DIR@")) != std::string::npos;) experr.replace(at, 5, d);
        EXPECT_EQ(r.err, experr);
        EXPECT_EQ(r.rc, c.rc);
        // An expected error rules out the compiled runs: a syntax error leaves nothing to compile,
        // and the text of a runtime error depends on how much debug information the file carries.
        if (!roundtrip || c.err) continue;
        // The empty string stands for a normal compile that keeps debug information; -s strips it.
        for (const char *strip : {"", "-s"}) {
            SCOPED_TRACE(strip);
            if (*strip && c.needs_debug) continue;
            // The row's own options come first, so a template row is also compiled as a template.
            // The compile must exit with 0 even if the program itself is expected to exit with
            // something else, as in the row that calls exit(2).
            Result cr = run(std::string(c.opts) + " -c " + strip + " -o " + d + "/case.qmc " + file);
            // Unlike the EXPECT checks, a failure here leaves run_table at once, so the remaining
            // rows of the table are not run. Carrying on would run a missing file or one left by
            // an earlier row.
            ASSERT_EQ(cr.rc, 0) << cr.err;
            // The options are given again because some act at run time, such as -D, which defines
            // a variable, or -l, which preloads a module under a name.
            Result pr = run(std::string(c.opts) + " " + d + "/case.qmc");
            EXPECT_EQ(pr.out, subst(c.out));
            EXPECT_EQ(pr.err, "");
            EXPECT_EQ(pr.rc, c.rc);
        }
    }
}

// ---------------------------------------------------------------- lexer and syntax
TEST(QuormLexer, Goldens) {
    // Backslashes are doubled so that the script, not the C++ compiler, handles the escape. Some
    // results are easy to misjudge: 010 in source is octal 8, but the string '010' converts to 10;
    // 2 ** 3 ** 2 groups from the left, so (2 ** 3) ** 2 is 64 and not 512; length counts bytes,
    // so a surrogate pair gives 4; and a lone surrogate turns into efbfbd, the UTF-8 form of
    // U+FFFD.
    run_table({
        {"octal literal vs runtime", "", "print(010, ' ', +'010', '\\n')", "8 10\n", nullptr, 0},
        {"division after label", "", "let a = 8, b = 2, c = 2; print(a/b/c)", "2", nullptr, 0},
        {"regexp literal flags", "", "let x = /b/g; print(x, ' ', match('abcb', x))", "/b/g [[\"b\"],[\"b\"]]", nullptr, 0},
        {"reserved words as property names", "", "let o = { if: 1, default: 2 }; print(o.if + o.default)", "3", nullptr, 0},
        {"surrogate pair and lone surrogate", "", "print(length('\\uD83D\\uDE00'), ' ', hexenc('\\uD83D'))", "4 efbfbd", nullptr, 0},
        {"escapes", "", "print(hexenc('\\a\\b\\e\\f\\n\\r\\t\\v\\x41\\101\\q'))", "07081b0c0a0d090b414171", nullptr, 0},
        {"template literal", "", "let n = 2; print(`a${n + 1}b${ {x: 'y'}.x }c`)", "a3byc", nullptr, 0},
        {"exponent is left-bound level", "", "print(2 ** 3 ** 2)", "64", nullptr, 0},
        {"hash bang line", "", "#!/usr/bin/env quorm\nprint('ok')", "ok", nullptr, 0},
        {"comments", "", "/* a */ print(1); // b\n/* c\n */print(2)", "12", nullptr, 0},
        {"numbers", "", "print(0x1F, ' ', 0o17, ' ', 0b101, ' ', 1.5e2, ' ', 18446744073709551615)",
         "31 15 5 150 18446744073709551615", nullptr, 0},
    });
}

// These rows pin the exact layout of a syntax error. Bytes count from 1, and the quoted source
// line begins after a space and a backtick, so the caret for byte B follows B + 1 spaces. In `let
// a = 1 @ 2;` the @ is byte 11 and its caret follows 12 spaces.
TEST(QuormLexer, Errors) {
    // The position is where the bad token starts, not where the lexer gave up: an unterminated
    // string is reported at its opening quote, and `1e;` at the digit.
    run_table({
        {"hex without digits", "", "0x", "",
         "Syntax error: Invalid number literal\nIn line 1, byte 1:\n\n `0x`\n  ^-- Near here\n\n", 1},
        {"bad exponent", "", "let a = 1e;", "",
         "Syntax error: Invalid number literal\nIn line 1, byte 9:\n\n `let a = 1e;`\n          ^-- Near here\n\n", 1},
        {"two points", "", "1.2.3", "",
         "Syntax error: Invalid number literal\nIn line 1, byte 1:\n\n `1.2.3`\n  ^-- Near here\n\n", 1},
        {"unterminated string", "", "print('abc", "",
         "Syntax error: Unterminated string\nIn line 1, byte 7:\n\n `print('abc`\n        ^-- Near here\n\n", 1},
        {"unterminated comment", "", "/* x", "",
         "Syntax error: Unterminated comment\nIn line 1, byte 1:\n\n `/* x`\n  ^-- Near here\n\n", 1},
        {"unexpected character", "", "let a = 1 @ 2;", "",
         "Syntax error: Unexpected character\nIn line 1, byte 11:\n\n `let a = 1 @ 2;`\n            ^-- Near here\n\n", 1},
        {"bad hex escape", "", "'\\xZZ'", "",
         "Syntax error: Invalid escape sequence\nIn line 1, byte 2:\n\n `'\\xZZ'`\n   ^-- Near here\n\n", 1},
    }, false);
}

// Template mode is switched on by -T. Without further flags, the newline after a block tag and the
// indentation before it are dropped, so tags on lines of their own leave no blank lines in the
// output.
TEST(QuormTemplate, Goldens) {
    // The no-rtrim and no-lstrip rows each switch off one half of the whitespace handling and
    // leave the other on. With no-lstrip the two spaces before the first tag survive while the
    // newline after it is still removed, which gives "  b". A dash inside a tag removes all the
    // blanks on its side, so "x  {{- 1 + 1 -}}  y" becomes "x2y".
    run_table({
        {"if block", "-T -D x=true", "{% if (x): %}yes{% endif %}", "yes", nullptr, 0},
        {"trim and lstrip by default", "-T", "a\n  {% if (1): %}\nb\n  {% endif %}\nc\n", "a\nb\nc\n", nullptr, 0},
        {"no-rtrim keeps newlines", "-Tno-rtrim", "a\n{% if (1): %}\nb\n{% endif %}\nc\n", "a\n\nb\n\nc\n", nullptr, 0},
        {"no-lstrip keeps indentation", "-Tno-lstrip", "a\n  {% if (1): %}\nb\n{% endif %}", "a\n  b\n", nullptr, 0},
        {"expression tags and dash strip", "-T", "x  {{- 1 + 1 -}}  y{# comment #}z", "x2yz", nullptr, 0},
        {"for loop", "-T", "{% for (let i, v in ['a', 'b']): %}{{ i }}={{ v }};{% endfor %}", "0=a;1=b;", nullptr, 0},
        {"null prints nothing", "-T", "[{{ null }}]", "[]", nullptr, 0},
    });
    // Positions count from the start of the template text. A nested tag is reported at the inner
    // opener, byte 4, and an unterminated comment at its own opener. An unterminated block is
    // reported just past the end: the source has 11 bytes and the error names byte 12.
    run_table({
        {"nested tag", "-T", "{{ {{ }}", "",
         "Syntax error: Template blocks may not be nested\nIn line 1, byte 4:\n\n `{{ {{ }}`\n     ^-- Near here\n\n", 1},
        {"unterminated block", "-T", "{% print(1)", "",
         "Syntax error: Unterminated template block\nIn line 1, byte 12:\n\n `{% print(1)`\n             ^-- Near here\n\n", 1},
        {"unterminated comment tag", "-T", "{# x", "",
         "Syntax error: Unterminated comment\nIn line 1, byte 1:\n\n `{# x`\n  ^-- Near here\n\n", 1},
    }, false);
}

// ---------------------------------------------------------------- compiler
TEST(QuormCompiler, Goldens) {
    // In the logical assignment row f runs only for b and the first assignment to o.p, so n ends
    // at 2 and the values 1, 5, 0, 5, 2 print as 15052. The sequence ?\?= is written with a
    // backslash because the plain form is a C++ trigraph. The compound row takes x through 8, 7,
    // 21, 3, 1, 1, 16, 8, 11, 2 and 3. In the switch row s(9) enters at default and falls into
    // case 3, giving dc; s('1') does the same because cases compare by type as well.
    run_table({
        {"or keeps the deciding operand", "", "print(0 || 'y', ' ', 'x' || 'y', ' ', [1] || 2)", "y x [1]", nullptr, 0},
        {"and keeps the deciding operand", "", "print(0 && 'y', ' ', 'x' && 'y')", "0 y", nullptr, 0},
        {"nullish", "", "print(null ?? 0, ' ', false ?? 0)", "0 false", nullptr, 0},
        {"logical assignments only evaluate when needed", "",
         "let n = 0; function f() { n++; return 5; } let a = 1, b = null, c = 0;"
         "a ||= f(); b ?\?= f(); c &&= f(); let o = {p: null}; o.p ?\?= f(); o.p ||= f();"
         "print(a, b, c, o.p, n)",
         "15052", nullptr, 0},
        {"compound assignments", "",
         "let x = 6; x += 2; x -= 1; x *= 3; x /= 7; x %= 2; x **= 3; x <<= 4; x >>= 1; x |= 3; x &= 6; x ^= 1;"
         "let o = {k: 1}; o.k += 41; let a = [1]; a[0] -= 3; print(x, ' ', o.k, ' ', a[0])",
         "3 42 -2", nullptr, 0},
        {"increments", "", "let i = 1; let a = i++; let b = ++i; let o = {v: 1}; o.v++; --o.v; print(a, b, i, o.v)",
         "1331", nullptr, 0},
        {"closures share captured variables", "",
         "function counter() { let n = 0; return { inc: () => ++n, get: () => n }; }"
         "let c = counter(); c.inc(); c.inc(); print(c.get())",
         "2", nullptr, 0},
        {"closures in loops capture each iteration", "",
         "let fs = []; for (let i = 0; i < 3; i++) { let j = i; push(fs, () => j); } print(map(fs, f => f()))",
         "[0,1,2]", nullptr, 0},
        {"rest parameters and spread", "",
         "function f(a, ...r) { return [a, r]; } let x = [2, 3]; print(f(1, ...x), f(...[9]), [0, ...x, 4], {...{a: 1}, b: 2})",
         "[1,[2,3]][9,[]][0,2,3,4]{\"a\": 1,\"b\": 2}", nullptr, 0},
        {"switch with fallthrough and default", "",
         "function s(v) { let r = ''; switch (v) { case 1: r += 'a'; case 2: r += 'b'; break; default: r += 'd'; case 3: r += 'c'; } return r; }"
         "print(s(1), ' ', s(2), ' ', s(3), ' ', s(9), ' ', s('1'))",
         "ab b c dc dc", nullptr, 0},
        {"alternate syntax", "",
         "let i = 0; while (i < 3): i++; endwhile; if (i == 2): print('two'); elif (i == 3): print('three'); else: print('x'); endif;"
         "for (let k in [1]): print(k); endfor; function f(a): return a * 2; endfunction; print(f(4))",
         "three08", nullptr, 0},
        {"break and continue", "",
         "let s = ''; for (let i = 0; i < 10; i++) { if (i % 2) continue; if (i > 6) break; s += i; } print(s)", "0246", nullptr, 0},
        {"try without variable", "", "try { die('x') } catch { print('caught') }", "caught", nullptr, 0},
        {"use strict undeclared read", "", "'use strict'; try { print(nope) } catch (e) { print(e.type, ': ', e.message) }",
         "Reference error: access to undeclared variable nope", nullptr, 0},
        {"delete", "", "let o = {a: 1, b: 2}; print(delete o.a, delete o.zz, o)", "truefalse{\"b\": 2}", nullptr, 0},
        {"optional chaining", "", "let n = null; print(n?.x, n?.[1], n?.(), 'end')", "end", nullptr, 0},
        {"arrow this", "", "let o = { v: 7, f: function() { return (() => this.v)(); } }; print(o.f())", "7", nullptr, 0},
        {"function stringification", "",
         "function foo(a, ...b) {} print(foo, ' ', (x) => x, ' ', print)",
         "function foo(a, ...b) { ... } (x) => { ... } function print(...) { [native code] }", nullptr, 0, true},
    });
}

// The first two blocks build sources too long to write in a table and compare only the start of
// the error. The table at the end compares whole messages.
TEST(QuormCompiler, Errors) {
    // 2000 levels are well past the point of refusal, which the expected positions put at about
    // 1000 for both expressions and statements.
    std::string parens(2000, '('), blocks;
    for (int i = 0; i < 2000; i++) blocks += "{";
    std::string fns;
    // Functions have a lower limit than blocks: 300 nested ones must already be refused, and with
    // the function message rather than the one about statements.
    for (int i = 0; i < 300; i++) fns += "function f() {";
    {
        // Deep nesting is refused with one error instead of exhausting the stack.
        std::string d = tmpdir();
        struct {
            std::string src;
            const char *err;
        } deep[] = {
            {parens, "Syntax error: Too many nested expressions\nIn line 1, byte 1000:\n"},
            {blocks, "Syntax error: Too many nested statements\nIn line 1, byte 1001:\n"},
        };
        // strlen(t.err) limits the comparison to the expected beginning, so the excerpt that
        // follows the position is left open.
        for (auto &t : deep) {
            spit(d + "/deep.qm", t.src);
            Result r = run(d + "/deep.qm");
            EXPECT_EQ(r.rc, 1);
            EXPECT_EQ(r.err.compare(0, strlen(t.err), t.err), 0) << r.err.substr(0, 200);
            // The source is a single line of 2000 bytes, so staying under 1000 shows that the
            // report neither quotes the whole line nor repeats an error for each open level.
            EXPECT_LT(r.err.size(), 1000u);
        }
    }
    {
        std::string d = tmpdir();
        spit(d + "/fns.qm", fns);
        Result r = run(d + "/fns.qm");
        EXPECT_EQ(r.rc, 1);
        // 48 is the length of the whole expected prefix. It stops after "In f(), ", so the test
        // names the function but not the exact line and byte of the limit.
        EXPECT_EQ(r.err.compare(0, 48, "Syntax error: Too many nested functions\nIn f(), "), 0) << r.err;
    }
    // Where the caret lands depends on the error. An invalid assignment target is reported at the
    // operator, so `x = 1 = 2` gives byte 7, the second equals sign. A redeclared or duplicated
    // name is reported at its second use. Inside a function the message adds the function's name,
    // and only the offending line is quoted, with bytes counted from the start of that line.
    run_table({
        {"double assignment", "", "x = 1 = 2", "",
         "Syntax error: Invalid left-hand side expression for assignment\nIn line 1, byte 7:\n\n `x = 1 = 2`\n        ^-- Near here\n\n", 1},
        {"const increment", "", "const c = 1; c++", "",
         "Syntax error: Invalid increment/decrement of constant 'c'\nIn line 1, byte 15:\n\n `const c = 1; c++`\n                ^-- Near here\n\n", 1},
        {"const assignment", "", "const c = 1; c = 2;", "",
         "Syntax error: Invalid assignment to constant 'c'\nIn line 1, byte 16:\n\n `const c = 1; c = 2;`\n                 ^-- Near here\n\n", 1},
        {"self reference in initializer", "", "let x = x;", "",
         "Syntax error: Can't access lexical declaration 'x' before initialization\nIn line 1, byte 9:\n\n `let x = x;`\n          ^-- Near here\n\n", 1},
        {"break at top level", "", "break;", "",
         "Syntax error: break must be inside loop or switch\nIn line 1, byte 1:\n\n `break;`\n  ^-- Near here\n\n", 1},
        {"continue in switch", "", "switch (1) { case 1: continue; }", "",
         "Syntax error: continue must be inside loop\nIn line 1, byte 22:\n\n `switch (1) { case 1: continue; }`\n                       ^-- Near here\n\n", 1},
        {"redeclaration", "", "let a; let a;", "",
         "Syntax error: Variable 'a' redeclared\nIn line 1, byte 12:\n\n `let a; let a;`\n             ^-- Near here\n\n", 1},
        {"duplicate arguments", "", "function f(a, a) {}", "",
         "Syntax error: Duplicate argument names are not allowed in this context\nIn f(), line 1, byte 15:\n\n `function f(a, a) {}`\n                ^-- Near here\n\n", 1},
        {"const without initializer", "", "const c;", "",
         "Syntax error: Expecting initializer expression\nIn line 1, byte 8:\n\n `const c;`\n         ^-- Near here\n\n", 1},
        {"two defaults", "", "switch (1) { default: break; default: break; }", "",
         "Syntax error: more than one switch default case\nIn line 1, byte 30:\n\n `switch (1) { default: break; default: break; }`\n                               ^-- Near here\n\n", 1},
        {"delete of a variable", "", "let a; delete a;", "",
         "Syntax error: expecting a property access expression\nIn line 1, byte 8:\n\n `let a; delete a;`\n         ^-- Near here\n\n", 1},
        {"error inside a function", "", "function f() {\n  let = 1;\n}", "",
         "Syntax error: Expecting variable name\nIn f(), line 2, byte 7:\n\n `  let = 1;`\n        ^-- Near here\n\n", 1},
    }, false);
}

// ---------------------------------------------------------------- VM
TEST(QuormVM, Goldens) {
    // Several rows rely on limits and timing. The signal row has a shell signal its parent, the
    // interpreter, and then loops up to 100000 times so the handler gets a chance to run; 10 is
    // the number of SIGUSR1 on common Linux platforms. The deep nesting row starts from an empty
    // array, so the 'null' it finds can only come from the printer cutting off inner levels. In
    // the deletion row b is removed while the loop is at a, so iteration goes on to c.
    run_table({
        {"die type", "", "try { die('x') } catch (e) { print(e.type, ' ', e.message, ' ', e) }", "Error x x", nullptr, 0},
        {"identity comparison", "", "let a = [1]; print([1,2] == [1,2], ' ', a == a, ' ', {} != {})", "false true true", nullptr, 0},
        {"nan membership", "", "print(NaN in [NaN], ' ', NaN === NaN, ' ', 'a' in {a: 1}, ' ', 1 in {'1': 1})",
         "true false true false", nullptr, 0},
        {"optional member of null", "", "print(null?.x === null)", "true", nullptr, 0},
        {"exception stack trace", "",
         "function inner() { die('deep'); } function outer() { inner(); }\ntry { outer(); } catch (e) { print(map(e.stacktrace, s => s.function)) }",
         "[\"die\",\"inner\",\"outer\",\"main\"]", nullptr, 0, true},
        {"exceptions cross native frames", "",
         "try { map([1], x => die('in map')); } catch (e) { print(e.message) } print(' after')", "in map after", nullptr, 0},
        {"exit inside try is not caught", "", "try { exit(2) } catch (e) { print('caught') } print('not reached')", "", nullptr, 2},
        {"global variables", "", "g = 1; function f() { g += 1; return g; } print(f(), global.g)", "22", nullptr, 0},
        {"for-in over object with deletion", "",
         "let o = {a: 1, b: 2, c: 3}; let s = ''; for (let k, v in o) { if (k == 'a') delete o.b; s += k + v; } print(s)",
         "a1c3", nullptr, 0},
        {"for-in over non-iterables", "", "for (let k in 5) print('x'); for (let k in null) print('y'); print('done')", "done",
         nullptr, 0},
        {"spread of object into array literal fails", "",
         "try { let a = [...{}]; } catch (e) { print(e.type, ': ', e.message) }", "Type error: ({}) is not iterable", nullptr, 0},
        {"spread of number into object fails", "",
         "try { let a = {...5}; } catch (e) { print(e.message) }", "Value (5) is not iterable", nullptr, 0},
        {"array spread into object", "", "print({...['x', 'y']})", "{\"0\": \"x\",\"1\": \"y\"}", nullptr, 0},
        {"set property on a string", "",
         "try { let s = 'x'; s.y = 1; } catch (e) { print(e.type, ': ', e.message) }", "Type error: attempt to set property on string value",
         nullptr, 0},
        {"call a non-function", "", "try { let x = 1; x(); } catch (e) { print(e.message) }", "left-hand side is not a function",
         nullptr, 0},
        {"delete on non-object", "", "try { let a = [1]; delete a[0]; } catch (e) { print(e.message) }",
         "left-hand side expression is not an object", nullptr, 0},
        {"closure self recursion", "", "function f(n) { return n < 2 ? n : f(n - 1) + f(n - 2); } print(f(15))", "610", nullptr, 0},
        {"template print of arrays", "-T", "{{ [1, 'a', {b: null}] }}", "[1,\"a\",{\"b\": null}]", nullptr, 0},
        {"signal delivery", "",
         "let got = 0; signal('USR1', (s) => { got = s; }); system('kill -USR1 $PPID');"
         "let n = 0; while (!got && n < 100000) n++; print(got == 10 ? 'ok' : got)",
         "ok", nullptr, 0},
        {"deep structures print, free and collect without exhausting the stack", "",
         "let a = []; for (let i = 0; i < 100000; i++) a = [a]; let s = sprintf('%J', a); print(substr(s, 0, 3), index(s, 'null') > 0);"
         "let o = {}; for (let i = 0; i < 100000; i++) o = {o}; a = null; o = null; gc(); print(' ok')",
         "[[[true ok", nullptr, 0},
        {"recursion through native callbacks", "",
         "function f(n) { return map([1], x => f(n + 1)); } try { f(0) } catch (e) { print(e.message) }"
         "let o = proto({}, { tostring: function() { return 'x' + this; } }); try { let s = '' + o; } catch (e) { print(' ', e.message) }",
         "Too much recursion Too much recursion", nullptr, 0},
        {"cycle collection", "", "for (let i = 0; i < 100; i++) { let a = {}; a.self = a; let b = []; push(b, b); } gc(); print('ok')",
         "ok", nullptr, 0},
    });
}

// An uncaught error ends the program with status 1 and prints the message, the failing position,
// the chain of callers and the source line. An error raised by die starts with the bare message,
// with no type name in front.
TEST(QuormVM, UncaughtErrors) {
    // The innermost function comes first and each caller follows with its file, line and byte. In
    // the recursion row f has called itself up to the limit, yet only main is listed as a caller,
    // so repeated frames of f don't fill the report.
    run_table({
        {"null member", "", "let x = 1;\nfunction g() { return null.x; }\nfunction f() { return g(); }\nf();", "",
         "Reference error: left-hand side expression is null\nIn g(), file @FILE@, line 2, byte 27:\n"
         "  called from function f (@FILE@:3:24)\n  called from function main (@FILE@:4:2)\n\n"
         " `function g() { return null.x; }`\n                            ^-- Near here\n\n", 1},
        {"recursion limit", "", "function f() { return f(); } f();", "",
         "Runtime error: Too much recursion\nIn f(), file @FILE@, line 1, byte 24:\n  called from function main (@FILE@:1:31)\n\n"
         " `function f() { return f(); } f();`\n                         ^-- Near here\n\n", 1},
        {"die message", "", "die('boom');", "", "boom\nIn main(), file @FILE@, line 1, byte 4:\n\n `die('boom');`\n     ^-- Near here\n\n", 1},
    }, false);
}

// ---------------------------------------------------------------- values
TEST(QuormValues, ConversionAndComparison) {
    // These results differ from what other languages would suggest. 1 === 1.0 is false because
    // integer and double are distinct types, and -5 / 0 gives positive Infinity. Integers reach
    // into the unsigned 64-bit range: the largest signed value plus 1 prints as
    // 9223372036854775808, while 2 ** 64 wraps to 0 and 1 << 64 gives 1. Negating the smallest
    // value yields the largest signed one. A double prints as 1 on its own but as 1.0 inside an
    // array.
    run_table({
        {"strict and loose equality", "", "print(1 === 1.0, 1 == 1.0, '10' == 10, null == 0, null == null, 'abc' < 'abd', 'ab' < 'abc')",
         "falsetruetruefalsetruetruetrue", nullptr, 0},
        {"division", "", "print(5 / 0, ' ', -5 / 0, ' ', 0.0 / 0.0, ' ', Infinity / Infinity, ' ', 7 / 2, ' ', 1 / Infinity, ' ', 7 % 0)",
         "Infinity Infinity Infinity NaN 3 0 NaN", nullptr, 0},
        {"unary plus on strings", "", "print(+'', ' ', +' 12 ', ' ', +'12px', ' ', +'0x1F', ' ', +'010', ' ', -'3', ' ', +true)",
         "0 12 NaN 31 10 -3 1", nullptr, 0},
        {"integer ranges", "",
         "print(9223372036854775807 + 1, ' ', -1 >> 1, ' ', 1 << 64, ' ', -9223372036854775807 - 1, ' ', -(-9223372036854775807 - 1), ' ', ~0, ' ', ~-1, ' ', 2 ** 64)",
         "9223372036854775808 -1 1 -9223372036854775808 9223372036854775807 18446744073709551615 0 0", nullptr, 0},
        {"array keys", "", "let a = []; a[3] = 1; print(a, ' ', [1, 2][-1], ' ', [1][5], ' ', [1, 2]['1'])", "[null,null,null,1] 2  2",
         nullptr, 0},
        {"insertion order", "", "print({ b: 1, a: 2 })", "{\"b\": 1,\"a\": 2}", nullptr, 0},
        {"double printing", "", "print(1.0, ' ', 0.1 + 0.2, ' ', [1.0, 1e300 * 1e10, -1e300 * 1e10, 0 / 0.0 - Infinity], ' ', 1e21)",
         "1 0.3 [1.0,1e309,-1e309,\"NaN\"] 1e+21", nullptr, 0},
        {"json escapes", "", "print(['a\"b\\\\c/\\n\\u0001'])", "[\"a\\\"b\\\\c/\\n\\u0001\"]", nullptr, 0},
        {"truthiness", "", "print(map([null, 0, 1, '', 'a', 0.0, NaN, [], {}], v => v ? 1 : 0))", "[0,0,1,0,1,0,0,1,1]", nullptr, 0},
        {"cyclic printing", "", "let a = [1]; push(a, a); print(a)", "[1,null]", nullptr, 0},
    });
}

// ---------------------------------------------------------------- standard library
TEST(QuormStdlib, Functions) {
    // Arguments are evaluated from left to right before print writes anything. In the arrays row
    // push returns 4, pop 4, shift 3 and unshift 8, so the output starts with 4438 and the array
    // is shown after all four calls. The sprintf width of 999999999 is cut to 10000. The getenv
    // row expects QUORM_TEST_VAR to be unset in the environment that runs the tests. In gmtime
    // results mon and yday count from 1, so 365 days after the epoch is mon 1, yday 1 of 1971.
    run_table({
        {"strings", "",
         "print(chr(65, 66), ord('A'), lc('AbC'), uc('aBc'), length('abc'), index('abcb', 'b'), rindex('abcb', 'b'), "
         "substr('abcdef', -3, 2), trim('  x  '), ltrim('xxy', 'x'), rtrim('yxx', 'x'), reverse('abc'), uchr(0x263A))",
         "AB65abcABC313dexyycba\u263A", nullptr, 0},
        {"arrays", "",
         "let a = [3, 1, 2]; print(push(a, 4), pop(a), shift(a), unshift(a, 9, 8), a, ' ', slice([1,2,3,4], 1, -1), ' ', "
         "splice([1,2,3,4], 1, 2, 'x'), ' ', sort([3,1,2]), ' ', sort([1,3,2], (x, y) => y - x), ' ', uniq([1, 1, '1', 2]), ' ', "
         "filter([1,2,3,4], x => x % 2), ' ', join('-', [1, null, 'a']), ' ', index([1, 2], 2))",
         "4438[9,8,1,2] [2,3] [1,\"x\",4] [1,2,3] [3,2,1] [1,\"1\",2] [1,3] 1-null-a 1", nullptr, 0},
        {"objects", "",
         "let o = {b: 1, a: 2}; print(keys(o), values(o), exists(o, 'a'), exists(o, 'z'), sort(o), sort({x: 1, y: 2}, (a, b) => a < b ? 1 : -1))",
         "[\"b\",\"a\"][1,2]truefalse{\"a\": 2,\"b\": 1}{\"y\": 2,\"x\": 1}", nullptr, 0},
        {"int and hex", "", "print(int('42'), ' ', int('ff', 16), ' ', int(3.9), ' ', int(-3.9), ' ', int('x'), ' ', hex('0x1f'), ' ', hex('zz'))",
         "42 255 3 -3 NaN 31 NaN", nullptr, 0},
        {"type", "", "print(map([1, true, 's', 1.5, [], {}, /x/, print, () => 1], type), type(null) === null)",
         "[\"int\",\"bool\",\"string\",\"double\",\"array\",\"object\",\"regexp\",\"function\",\"function\"]true", nullptr, 0},
        {"sprintf", "",
         "print(sprintf('%d|%5s|%-4d|%x|%X|%o|%.2f|%e|%c|%%|%s|%J|%u', 42, 'ab', 7, 255, 255, 8, 3.14159, 1000, 65, null, {a: [1]}, 3))",
         "42|   ab|7   |ff|FF|10|3.14|1.000000e+03|A|%|null|{\"a\": [1]}|3", nullptr, 0},
        {"sprintf widths", "",
         "print(sprintf('[%5s][%-5s][%.2s]', 'ab', 'ab', 'abcdef'), length(sprintf('%600d', 1)), ' ', length(sprintf('%999999999d', 1)),"
         "' ', length(sprintf('%s', 'a\\u0000b')))",
         "[   ab][ab   ][ab]600 10000 3", nullptr, 0},
        {"printf returns bytes", "", "let n = printf('%s-%d', 'a', 5); print(' ', n)", "a-5 3", nullptr, 0},
        {"regexp functions", "",
         "print(match('foo=bar', /(\\w+)=(\\w+)/), ' ', replace('a-b-c', '-', '+'), ' ', replace('a1b22', /[0-9]+/g, '<$&>'), ' ', "
         "replace('ab', /(a)(b)/, '$2$1'), ' ', replace('x1y2', /[0-9]/g, m => m * 2), ' ', split('a,b,,c', ','), ' ', "
         "split('a1b22c', /[0-9]+/), ' ', split('a,b,c', ',', 2), ' ', regexp('A', 'i'), ' ', match('xAx', regexp('a', 'i')))",
         "[\"foo=bar\",\"foo\",\"bar\"] a+b+c a<1>b<22> ba x2y4 [\"a\",\"b\",\"\",\"c\"] [\"a\",\"b\",\"c\"] [\"a\",\"b,c\"] /A/i [\"A\"]",
         nullptr, 0},
        {"regexp flag errors", "",
         "try { regexp('a', 'q') } catch (e) { print(e.message) } try { regexp('a', 1) } catch (e) { print(' ', e.message) }",
         "Unrecognized flag character 'q' Given flags argument is not a string", nullptr, 0},
        {"json", "",
         "print(json('{\"a\": [1, 2.5, \"x\", true, null], \"b\": 18446744073709551615, \"c\": 1e2}'));"
         "for (let i, t in ['[1, 2', '[1] x', '{\"a\" 1}', 5]) try { json(t) } catch (e) { print(' ', e.message) }",
         "{\"a\": [1,2.5,\"x\",true,null],\"b\": 18446744073709551615,\"c\": 100.0} Unexpected end of string in JSON data"
         " Trailing garbage after JSON data Failed to parse JSON string: expected ':' after object key Passed value is neither a string nor an object", nullptr, 0},
        {"encodings", "",
         "print(b64enc('hello'), ' ', b64dec('aGVsbG8='), ' ', b64dec('!!!!'), ' ', hexenc('AZ'), ' ', hexdec('41 5a'), ' ', hexdec('4'), ' ', "
         "iptoarr('10.0.0.1'), ' ', arrtoip([192, 168, 1, 2]), ' ', arrtoip(iptoarr('::1')), ' ', iptoarr('x'))",
         "aGVsbG8= hello  415a AZ  [10,0,0,1] 192.168.1.2 ::1 ", nullptr, 0},
        {"wildcard and min max", "", "print(wildcard('abc', 'a*'), wildcard('ABC', 'a*'), wildcard('ABC', 'a*', true), min(3, 1, 2), max('a', 'c', 'b'))",
         "truefalsetrue1c", nullptr, 0},
        {"time functions", "",
         "let t = gmtime(86400 * 365); print(t, ' ', timegm(t), ' ', timegm({mday: 1, mon: 1}), ' ', type(clock()[0]))",
         "{\"sec\": 0,\"min\": 0,\"hour\": 0,\"mday\": 1,\"mon\": 1,\"year\": 1971,\"wday\": 5,\"yday\": 1,\"isdst\": 0} 31536000  int", nullptr, 0},
        {"assert", "", "print(assert(5)); try { assert(0) } catch (e) { print(' ', e.message) } try { assert(0, 'm') } catch (e) { print(' ', e.message) }",
         "5 Assertion failed m", nullptr, 0},
        {"loadstring and call", "",
         "let f = loadstring('return 1 + 2'); print(type(f)); let g = loadstring('{{ x }}', {raw_mode: false}); print(render(() => call(g, null, {x: 'T'})));"
         "try { loadstring('let = ;') } catch (e) { print(' ', split(e.message, '\\n')[0]) }",
         "functionT Unable to compile source string:", nullptr, 0},
        {"render captures output", "", "let s = render(function(a) { print('x', a); }, 1); print(length(s), s)", "2x1", nullptr, 0},
        {"system", "", "print(system('exit 3'), ' ', system(['/bin/sh', '-c', 'exit 4']));"
                       "try { system([]) } catch (e) { print(' ', e.message) } try { system(1) } catch (e) { print(' ', e.message) }",
         "3 4 Passed command array is empty Passed command is neither string nor array", nullptr, 0},
        {"proto", "",
         "let p = { hello: function() { return 'hi ' + this.n; } }; let o = proto({n: 'x'}, p); print(o.hello(), proto(o) === p);"
         "try { proto(1, {}) } catch (e) { print(' ', e.message) }",
         "hi xtrue Passed value is neither a prototype, resource or object", nullptr, 0},
        {"tostring method", "", "let o = proto({}, { tostring: function() { return 'custom'; } }); print(o, ' ', `${o}`)", "custom custom",
         nullptr, 0},
                {"sleep", "", "print(sleep(1), sleep(0), sleep('x'))", "truefalsefalse", nullptr, 0},
        {"require missing", "", "try { require('no.such') } catch (e) { print(e.message) }",
         "No module named 'no.such' could be found", nullptr, 0},
        {"getenv", "", "print(getenv('QUORM_TEST_VAR'), type(getenv()))", "object", nullptr, 0},
        {"print return value", "", "let n = print('abc', null, 1); print(' ', n)", "abc1 4", nullptr, 0},
    });
}

// The helper files go into the scratch directory, which holds case.qm and is also the working
// directory, so the script can name them without a path.
TEST(QuormStdlib, IncludeRenderAndLoadfile) {
    std::string d = tmpdir();
    // Both uses differ only in extra, which shows that each call gets its own scope. The newline
    // after the last tag is trimmed, so the two results join without a line break.
    spit(d + "/t.tpl", "Hello {{ name }}!{% if (extra): %} extra{% endif %}\n");
    // The return at top level is what the function made by loadfile hands back, so calling f()
    // gives 42.
    spit(d + "/lf.qm", "return 40 + 2;\n");
    // The second operand is missing on purpose, so that include fails while compiling and not
    // while looking for the file.
    spit(d + "/bad.tpl", "{{ 1 + }}");
    // Only the first line of the compile error is compared, by splitting the message at newlines.
    // The row is kept away from stripped files because sourcepath must return the script's
    // directory.
    run_table({
        {"include and render templates, load a script file", "",
         "include('t.tpl', { name: 'W', extra: true }); print(render('t.tpl', { name: 'R', extra: false }));"
         "let f = loadfile('lf.qm'); print(f(), ' ', sourcepath(0, true) == '@DIR@');"
         "for (let i, a in [5, 'nope.tpl']) try { include(a) } catch (e) { print(' ', e.message) }"
         "try { include('t.tpl', 1) } catch (e) { print(' ', e.message) }"
         "try { loadfile('nope.qm') } catch (e) { print(' ', e.message) }"
         "try { include('bad.tpl') } catch (e) { print(' ', split(e.message, '\\n')[0]) }",
         "Hello W! extraHello R!42 true Passed filename is not a string Include file not found Passed scope value is not an object"
         " Unable to open source file nope.qm: No such file or directory Unable to compile source file '@DIR@/bad.tpl':",
         nullptr, 0, true},
    });
}

// These rows work on real files in the scratch directory and are repeated from compiled files, so
// each one has to leave the directory fit for another run.
TEST(QuormModules, MathAndFs) {
    // The directory row must remove dd and ln at its end: mkdir and symlink are expected to return
    // true, which fails on the repeat if the names still exist. In the files row write returns 8
    // for 6 + 1 + 1 bytes, and the second fs.error() prints nothing because reading the error
    // clears it. In the pipe row the writing end is closed before read('all'), which otherwise
    // would wait for an end of file that never comes.
    run_table({
        {"math", "", "let m = require('math'); print(m.sqrt(16), ' ', m.abs(-3), ' ', m.pow(2, 10), ' ', m.isnan(0 / 0.0 - Infinity), ' ', type(m.rand()))",
         "4 3 1024 true int", nullptr, 0},
        {"preloaded under a name", "-l m=math", "print(m.sqrt(4))", "2", nullptr, 0},
        {"files", "",
         "let fs = require('fs'); let f = fs.open('f.txt', 'w'); print(f.write('line1\\n', 2, '\\n'), ' ', f.close());"
         "f = fs.open('f.txt'); print(' ', f.read('line'), f.read(1), f.tell(), ' ', f.read('all'), f.close(), ' ', f.read('all'), fs.error(), ' ', fs.error());"
         "print(' ', fs.readfile('f.txt', 3), fs.writefile('g.txt', 'xyz'), fs.readfile('g.txt'), fs.unlink('g.txt'), fs.readfile('g.txt'), ' ', fs.error())",
         "8 true line1\n27 \ntrue Bad file descriptor  lin3xyztrue No such file or directory", nullptr, 0},
        {"stat and directories", "",
         "let fs = require('fs'); fs.writefile('s.txt', 'abcd'); let st = fs.stat('s.txt'); print(st.size, st.type, st.perm.user_read, type(st.dev.major), ' ');"
         "print(fs.mkdir('dd'), fs.stat('dd').type, fs.symlink('s.txt', 'ln'), fs.readlink('ln'), fs.lstat('ln').type, ' ');"
         "print(fs.lsdir('.', 's.*'), fs.glob('s.*'), ' '); let d = fs.opendir('dd'); let n = 0; while (d.read()) n++; print(n, d.close(), ' ');"
         "print(fs.rmdir('dd'), fs.stat('dd'), fs.error(), ' ', fs.dirname('/a/b/'), ' ', fs.basename('/a/b'), ' ', fs.dirname('x')); fs.unlink('ln'); fs.unlink('s.txt');",
         "4filetrueint truedirectorytrues.txtlink [\"s.txt\"][\"s.txt\"] 2true trueNo such file or directory /a b .", nullptr, 0},
        {"processes, pipes and temporary files", "",
         "let fs = require('fs'); let p = fs.popen('echo hi; exit 3'); print(p.read('all'), p.close());"
         "let t = fs.mkstemp('qmtest'); t.write('tmp'); t.seek(0); print(t.read('all'), ' ', fs.mkstemp({}), fs.error());"
         "let pp = fs.pipe(); pp[1].write('piped'); pp[1].close(); print(' ', pp[0].read('all'), ' ', fs.access('.', 'r'), fs.access('/nonexistent'));"
         "fs.stdout.write(' out')",
         "hi\n3tmp Invalid argument piped truefalse out", nullptr, 0},
    });
}

TEST(QuormModules, Imports) {
    std::string d = tmpdir();
    // With -p the command also succeeds when the directory is already there.
    system(("mkdir -p " + d + "/lib").c_str());
    // The print in the module body counts executions: "m runs " must appear once, although the
    // module is imported in several ways and again by n.qm. The counter shows whether all
    // importers share one instance.
    spit(d + "/lib/m.qm",
         "let counter = 0;\nexport function inc() { counter++; return counter; }\nexport const name = 'm';\n"
         "export { counter };\nexport default { kind: 'default' };\nprint('m runs ');\n");
    // './m.qm' is found next to n.qm, not in the working directory, so imports resolve against the
    // importing file. The call runs while this module loads and takes the counter to 1.
    spit(d + "/lib/n.qm", "import { inc } from './m.qm';\nexport let n = inc();\n");
    // Fails at the second word, byte 23, where the parser wants a semicolon.
    spit(d + "/lib/bad.qm", "export let a = syntax error;\n");
    spit(d + "/lib/dup.qm", "let a = 1; export { a }; export { a };\n");
    // Because n.qm has already raised the counter to 1, the two calls in the main script return 2
    // and 3. The imported counter then reads 3, so the name follows the module's variable and is
    // not a copy taken at import. './lib/m' without its extension reaches the same module. The
    // dynlink row only compiles, to /dev/null, so its expected output is empty and not 8.
    run_table({
        {"named, default, namespace and nested imports", "",
         "import { inc, name as nm, counter } from './lib/m.qm';\nimport def from './lib/m.qm';\nimport * as ns from './lib/m';\n"
         "import { n } from './lib/n.qm';\nprint(inc(), ' ', inc(), ' ', nm, ' ', counter, ' ', def.kind, ' ', n, ' ', keys(ns));"
         "function f() { return nm + counter; } print(' ', f()); try { ns.x = 1; } catch (e) { print(' ', e.message); }",
         "m runs 2 3 m 3 default 1 [\"inc\",\"name\",\"counter\",\"default\"] m3 object value is immutable", nullptr, 0},
        {"native modules are bound at run time", "",
         "import { sqrt } from 'math';\nimport * as fs from 'fs';\nprint(sqrt(9), ' ', type(fs.open));", "3 function", nullptr, 0},
        {"forced dynamic link", "-cdynlink=math -o /dev/null", "import { pow } from 'math'; print(pow(2, 3));", "", nullptr, 0},
    });
    // Errors about a name point at that name, and errors about the module point at its path
    // string. If the imported module itself fails to compile, its complete report comes first,
    // with its own position and excerpt, followed by the position of the import statement, so
    // these rows contain two carets.
    run_table({
        {"missing export", "", "import { nope } from './lib/m.qm';", "",
         "Syntax error: Module ./lib/m.qm does not export 'nope'\nIn line 1, byte 10:\n\n `import { nope } from './lib/m.qm';`\n           ^-- Near here\n\n", 1},
        {"unresolvable", "", "import x from './nonexistent';", "",
         "Syntax error: Unable to resolve path for module './nonexistent'\nIn line 1, byte 15:\n\n `import x from './nonexistent';`\n                ^-- Near here\n\n", 1},
        {"no default export", "", "import x from './lib/n.qm';", "",
         "Syntax error: Module ./lib/n.qm has no default export\nIn line 1, byte 8:\n\n `import x from './lib/n.qm';`\n         ^-- Near here\n\n", 1},
        {"name used twice", "", "import { inc } from './lib/m.qm'; import { inc } from './lib/m.qm';", "",
         "Syntax error: Import name 'inc' is already used\nIn line 1, byte 44:\n\n `import { inc } from './lib/m.qm'; import { inc } from './lib/m.qm';`\n                                             ^-- Near here\n\n", 1},
        {"name is a local", "", "let inc; import { inc } from './lib/m.qm';", "",
         "Syntax error: Import name 'inc' is already declared as local variable\nIn line 1, byte 19:\n\n `let inc; import { inc } from './lib/m.qm';`\n                    ^-- Near here\n\n", 1},
        {"import inside a function", "", "function f() { import x from './lib/m.qm'; }", "",
         "Syntax error: Imports may only appear at top level\nIn f(), line 1, byte 16:\n\n `function f() { import x from './lib/m.qm'; }`\n                 ^-- Near here\n\n", 1},
        {"export of an undeclared name", "", "export { zz };", "",
         "Syntax error: Attempt to export undeclared or non-local variable 'zz'\nIn line 1, byte 10:\n\n `export { zz };`\n           ^-- Near here\n\n", 1},
        {"module with errors", "", "import { a } from './lib/bad.qm';", "",
         "Syntax error: Unable to compile module '@DIR@/lib/bad.qm':\n\nSyntax error: Expecting ';'\nIn line 1, byte 23:\n\n"
         " `export let a = syntax error;`\n                        ^-- Near here\n\nIn line 1, byte 19:\n\n `import { a } from './lib/bad.qm';`\n                    ^-- Near here\n\n", 1},
        {"duplicate export", "", "import { a } from './lib/dup.qm';", "",
         "Syntax error: Unable to compile module '@DIR@/lib/dup.qm':\n\nSyntax error: Duplicate export 'a' for module '@DIR@/lib/dup.qm'\nIn line 1, byte 35:\n\n"
         " `let a = 1; export { a }; export { a };`\n                                    ^-- Near here\n\nIn line 1, byte 19:\n\n `import { a } from './lib/dup.qm';`\n                    ^-- Near here\n\n", 1},
    }, false);
}

// ---------------------------------------------------------------- command line
TEST(QuormCommand, Options) {
    // Separate from Case because these rows test the command line itself: there is no script file,
    // standard input matters, and errors are compared by their beginning only.
    struct Opt {
        // Split into words by the shell, so the single quotes around -e and -p expressions are
        // removed before the interpreter sees them.
        const char *args;
        const char *stdin_data;
        const char *out;
        const char *err; // expected prefix of standard error
        // Two negative values are markers and not exit codes. -1 asks for status 0 and only the
        // beginning of the output, as for the help text. -2 leaves output and status unchecked,
        // for the row that writes a compiled program to standard output.
        int rc;
    } table[] = {
        {"-e 'print(1)'", "", "1", "", 0},
        {"-p '1 + 2'", "", "3\n", "", 0},
        {"-p '[1, {a: 2}]'", "", "[1,{\"a\": 2}]\n", "", 0},
        {"-S -e 'print(x)'", "", "", "Reference error: access to undeclared variable x\n", 1},
        {"-D x=5 -e 'print(x + 1)'", "", "6", "", 0},
        {"-D x=abc -e 'print(x)'", "", "abc", "", 0},
        {"-D '{\"a\": 1, \"b\": 2}' -e 'print(a + b)'", "", "3", "", 0},
        {"-D '[1]' -e 'print(1)'", "", "", "Invalid -D option value \"[1]\": Not a valid JSON object\n", 1},
        {"-D x=1 -U x -e 'print(x)'", "", "", "", 0},
        {"-F cfg=- -e 'print(cfg.k)'", "{\"k\": \"v\"}", "v", "", 0},
        {"-F /nonexistent -e 1", "", "", "Unable to open definition file \"/nonexistent\": No such file or directory\n", 1},
        {"-e 'print(ARGV)' x", "", "[\"x\"]", "", 0},
        {"- a b", "print(ARGV)", "[\"a\",\"b\"]", "", 0},
        {"-F - -", "{}", "", "The stdin can only be read once\n", 1},
        {"", "", "", "Require either -e/-p expression or source file\n", 1},
        {"-T -e '{{ 1 }}x'", "", "1x", "", 0},
        {"-Tbogus -e 'x'", "", "x", "Unrecognized -T flag \"bogus\", ignoring\n", 0},
        {"-c -o - -cfoo -e 1", "", "", "Unrecognized -c flag \"foo\", ignoring\n", -2},
        {"-cno-interp=1 -o /dev/null -e 1", "", "", "Compile flag \"no-interp\" takes no value, ignoring\n", 0},
        {"-cinterp -o /dev/null -e 1", "", "", "Compile flag \"interp\" requires a value, ignoring\n", 0},
        {"-c -o /nonexistent/x -e 1", "", "", "Unable to open output file /nonexistent/x: No such file or directory\n", 1},
        {"-h", "", "Usage:", "", -1},
        {"-t -e 'print(1)'", "", "1", "00000000  LVAR {0x0}\t; \"print\"\n00000005  LOAD8 {1}\n00000007  CALL {0x1}\n", 0},
        {"-g 10 -e 'for (let i = 0; i < 100; i++) { let a = []; push(a, a); } print(\"gc\")'", "", "gc", "", 0},
    };
    for (auto &o : table) {
        SCOPED_TRACE(o.args);
        Result r = run(o.args, o.stdin_data);
        // The -1 marker is handled first and skips the rest of the loop, so such a row doesn't
        // check standard error.
        if (o.rc == -1) {
            EXPECT_EQ(r.out.compare(0, strlen(o.out), o.out), 0) << r.out;
            EXPECT_EQ(r.rc, 0);
            continue;
        }
        if (o.rc != -2) {
            EXPECT_EQ(r.out, o.out);
            EXPECT_EQ(r.rc, o.rc);
        }
        EXPECT_EQ(r.err.compare(0, strlen(o.err), o.err), 0) << r.err;
        // An empty prefix matches any text, so rows that expect no error need this second check.
        if (!*o.err) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(QuormCommand, CompiledFiles) {
    std::string d = tmpdir();
    spit(d + "/p.qm", "print('compiled ', ARGV[0])");
    Result c = run("-c -o " + d + "/p.qmc " + d + "/p.qm");
    // Stops the test here on failure, since the checks that follow read p.qmc.
    ASSERT_EQ(c.rc, 0) << c.err;
    std::string bin = slurp(d + "/p.qmc");
    EXPECT_EQ(bin.compare(0, 20, "#!/usr/bin/env quorm"), 0);
    // The interpreter line takes 20 characters and a newline, so the file's signature starts at
    // offset 21. The length 4 is given explicitly to compare exactly those bytes.
    EXPECT_EQ(bin.substr(21, 4), std::string("\x1bqmb", 4));
    Result r = run(d + "/p.qmc arg");
    EXPECT_EQ(r.out, "compiled arg");
    // Other and no interpreter lines.
    run("-cinterp=/bin/x -o " + d + "/q.qmc " + d + "/p.qm");
    EXPECT_EQ(slurp(d + "/q.qmc").compare(0, 8, "#!/bin/x"), 0);
    run("-cno-interp -o " + d + "/n.qmc " + d + "/p.qm");
    // Without an interpreter line the same signature moves to offset 0.
    EXPECT_EQ(slurp(d + "/n.qmc").substr(0, 4), std::string("\x1bqmb", 4));
    // Errors in a stripped program are placed by instruction.
    spit(d + "/err.qm", "let x = 1; null.y;");
    // -s removes the debug information that would otherwise give a line and byte for the error.
    run("-c -s -o " + d + "/err.qmc " + d + "/err.qm");
    Result se = run(d + "/err.qmc");
    EXPECT_EQ(se.err, "Reference error: left-hand side expression is null\nAt instruction 8\n\n");
    EXPECT_EQ(se.rc, 1);
    // Begins like a compiled file but differs in the fourth byte, x in place of b, so it must be
    // rejected as a type and not parsed. The length 8 is needed because the literal contains NUL
    // bytes, at which a plain conversion would stop.
    spit(d + "/bin.qm", std::string("\x1bqmx\0\0\0\1", 8));
    Result u = run(d + "/bin.qm");
    EXPECT_EQ(u.err, "Unrecognized source type\n");
    EXPECT_EQ(u.rc, 1);
    // 30 bytes cover the interpreter line, its newline and the signature, 25 in all, plus 5 more.
    // The file is therefore recognized as compiled and then ends too early.
    spit(d + "/trunc.qmc", slurp(d + "/p.qmc").substr(0, 30));
    Result t = run(d + "/trunc.qmc");
    // 28 is the length of the fixed part of the message; what was being read at the time is left
    // open.
    EXPECT_EQ(t.err.compare(0, 28, "Premature EOF while reading "), 0) << t.err;
    EXPECT_EQ(t.rc, 1);
    // The qcc name compiles to ./qm.out, the qtpl name runs templates.
    std::string bindir = std::string(QUORM_BIN).substr(0, std::string(QUORM_BIN).rfind('/'));
    // Removes any earlier result, so that the run below can't pass on an old file. The return
    // value is ignored because the file may not exist.
    unlink((d + "/qm.out").c_str());
    // system is called directly because run() always starts QUORM_BIN. This also means no -L
    // option and no wrapper. A result of 0 means that the shell ran and exited with 0.
    EXPECT_EQ(system(("cd " + d + " && " + bindir + "/qcc p.qm").c_str()), 0);
    Result q = run(d + "/qm.out x");
    EXPECT_EQ(q.out, "compiled x");
    spit(d + "/t.tpl", "a{{ 1 + 1 }}b\n{% if (true): %}\nc\n{% endif %}\n");
    EXPECT_EQ(system(("cd " + d + " && " + bindir + "/qtpl t.tpl > tpl.out").c_str()), 0);
    // The newlines after both block tags are trimmed, which leaves "a2b" and "c" on adjacent
    // lines, so the qtpl name turns on template mode without -T.
    EXPECT_EQ(slurp(d + "/tpl.out"), "a2b\nc\n");
}

} // namespace
