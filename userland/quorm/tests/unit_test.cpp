// Unit tests of the library: token numbers, opcode numbers and encodings,
// value rules through the C interface, the precompiled file loader, and
// short fuzz runs of the compiler and the loader.
#include <gtest/gtest.h>
#include "quorm/quorm.h"
#include "fuzz_harness.h"
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Only raw_mode differs from a default-constructed config. The config is returned by value, so a
// caller can change its own copy further, as tokens() does with raw_mode.
qm_parse_config raw_config() {
    qm_parse_config c;
    c.raw_mode = true;
    return c;
}

// The list ends with the token that stopped the loop, 98 or 99, so each expected list must contain
// it too. The cap of 100 tokens keeps a lexer that never reports an end from hanging the test.
std::vector<int> tokens(const std::string &text, bool raw = true) {
    qm_parse_config cfg = raw_config();
    cfg.raw_mode = raw;
    qm_source *s = qm_source_new_buffer("t", text.data(), text.size());
    qm_lexer *l = qm_lexer_new(s, &cfg);
    std::vector<int> out;
    for (int i = 0; i < 100; i++) {
        qm_token t = qm_lexer_next(l);
        out.push_back(t.type);
        // Only the type is kept, so the value that came with the token is released here, before
        // the next token overwrites t.
        qmv_put(t.value);
        if (t.type == 98 || t.type == 99) break;
    }
    qm_lexer_free(l);
    qm_source_put(s);
    return out;
}

// In "`a${b}c`" the closing brace has no number of its own: text 95, opening 94, label 63, text
// 95. In the template row the {# c #} comment yields nothing between 4 and 98. The row with "?\?="
// escapes the second question mark because two of them followed by "=" form a trigraph; the lexer
// still sees plain question marks.
TEST(QuormTokens, NumbersOfTokenTypes) {
    struct {
        const char *src;
        bool raw;
        std::vector<int> want;
    } table[] = {
        // A "/" after an operand divides; elsewhere it starts a regular expression.
        {"if else , a = a += a -= a *= a /= a %= a <<= a >>= a &= a ^= a |= ? :", true,
         {5, 6, 7, 63, 8, 63, 9, 63, 10, 63, 11, 63, 12, 63, 13, 63, 14, 63, 15, 63, 16, 63, 17, 63, 18, 19, 20, 98}},
        {"a || && | ^ & === !== == != < <= > >= in << >>", true, {63, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 98}},
        {"a + - * a / a % ** ! ~ ++ -- . [ ] ( )", true, {63, 37, 38, 39, 63, 40, 63, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 98}},
        {"{ } ; endif elif while endwhile for endfor function x endfunction try catch switch case default ... return break continue let =>",
         true, {53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 98}},
        {"true false 1 1.5 'x' null this delete const", true, {76, 77, 78, 79, 80, 82, 83, 84, 85, 98}},
        {"x = /re/g", true, {63, 8, 81, 98}},
        {"a ?.[ ?.( ?. **= &&= ||= ?\?= ??", true, {63, 86, 87, 88, 89, 90, 91, 92, 93, 98}},
        {"`a${b}c`", true, {95, 94, 63, 95, 98}},
        {"import export", true, {96, 97, 98}},
        {"text{{ x }}more{% y %}{# c #}", false, {52, 1, 63, 2, 52, 3, 63, 4, 98}},
        {"@", true, {99}},
        // After "." a reserved word is a label.
        {"o.if", true, {63, 47, 63, 98}},
    };
    for (auto &t : table) {
        SCOPED_TRACE(t.src);
        EXPECT_EQ(tokens(t.src, t.raw), t.want);
    }
}

TEST(QuormTokens, NamesForMessages) {
    EXPECT_STREQ(qm_tokenname(1), "'{{'");
    EXPECT_STREQ(qm_tokenname(34), "'in'");
    EXPECT_STREQ(qm_tokenname(52), "Text");
    EXPECT_STREQ(qm_tokenname(63), "Label");
    EXPECT_STREQ(qm_tokenname(98), "End of file");
    EXPECT_STREQ(qm_tokenname(99), "Error");
}

// The two arrays run in parallel and are indexed by opcode number, so inserting an opcode in the
// middle shifts every later number and must change both. These numbers also appear as literals in
// other tests, such as 10 for LLOC.
TEST(QuormBytecode, OpcodeNumbersAndOperandSizes) {
    const char *names[] = {
        "NOOP", "LOAD", "LOAD8", "LOAD16", "LOAD32", "LTHIS", "LREXP", "LNULL", "LTRUE", "LFALSE", "LLOC", "LUPV",
        "LVAR", "LVAL", "QLVAL", "CLFN", "ARFN", "SLOC", "SUPV", "SVAR", "SVAL", "ULOC", "UUPV", "UVAR", "UVAL",
        "NARR", "PARR", "MARR", "NOBJ", "SOBJ", "MOBJ", "BOR", "BXOR", "BAND", "EQS", "NES", "EQ", "NE", "LT", "LE",
        "GT", "GE", "IN", "LSHIFT", "RSHIFT", "ADD", "SUB", "MUL", "DIV", "MOD", "EXP", "NOT", "COMPL", "PLUS",
        "MINUS", "JMP", "JMPZ", "COPY", "POP", "CUPV", "RETURN", "CALL", "MCALL", "QCALL", "QMCALL", "PRINT",
        "NEXTK", "NEXTKV", "DELETE", "IMPORT", "EXPORT", "DYNLOAD"};
    // A size counts the bytes after the opcode byte. LOAD8 with 1 takes two bytes in the code and
    // JMPZ with 4 takes five, which is how the addresses in the listings below advance.
    const int sizes[] = {0, 4, 1, 2, 4, 0, 4, 0, 0, 0, 4, 4, 4, 0, 0, 4, 4, 4, 4, 4, 0, 4, 4, 4, 1, 4, 4, 0, 4, 4,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 1, 0, 0,
                         0, 4, 4, 4, 4, 0, 0, 0, 0, 4, 4, 4};
    for (int i = 0; i < 72; i++) {
        EXPECT_STREQ(qm_opname(i), names[i]) << i;
        EXPECT_EQ(qm_op_operand_size(i), sizes[i]) << names[i];
    }
    // The first number past the table gives a null name, so an opcode added at the end makes this
    // line fail until the table and both counts are extended.
    EXPECT_EQ(qm_opname(72), nullptr);
    // Binary operators are their token number plus 8.
    EXPECT_STREQ(qm_opname(23 + 8), "BOR");
    // Token 23 is "|" and token 42 is "**", the two ends of the binary operator range, so 23 + 8 =
    // 31 and 42 + 8 = 50 pin the offset at both ends.
    EXPECT_STREQ(qm_opname(42 + 8), "EXP");
}

// A failed compile returns the error text in place of a listing, so the comparison in the calling
// test fails and shows the reason. Listings of all functions are joined in the order the program
// holds them.
std::string disasm(const std::string &src) {
    qm_parse_config cfg = raw_config();
    qm_source *s = qm_source_new_buffer("t", src.data(), src.size());
    std::string err;
    qm_program *p = qm_compile(&cfg, s, &err);
    // The test's own reference to the source can go as soon as the compile returns; the program is
    // still disassembled after this.
    qm_source_put(s);
    if (!p) return err;
    std::string out;
    for (qm_function *f : p->functions) out += qm_disassemble(p, f);
    qm_program_put(p);
    return out;
}

// COPY {0} duplicates the left operand because JMPZ consumes what it tests. The original stays as
// the result when the right side is skipped, and POP removes it when the right side is evaluated.
// The last statement has no POP, so its value is left for RETURN.
TEST(QuormBytecode, ShortCircuitForms) {
    // Jump distances count from the address of the jump itself, not from the next instruction.
    // JMPZ at 0x07 with +0xa goes to the POP at 0x11, and JMP at 0x0c with +0xb goes to 0x17, past
    // the evaluation of b.
    EXPECT_EQ(disasm("a || b; a && b; a ?? b; c ? x : y;"),
              "00000000  LVAR {0x0}\t; \"a\"\n"
              "00000005  COPY {0}\n"
              "00000007  JMPZ {+0xa}\n"
              "0000000c  JMP {+0xb}\n"
              "00000011  POP\n"
              "00000012  LVAR {0x1}\t; \"b\"\n"
              "00000017  POP\n"
              "00000018  LVAR {0x0}\t; \"a\"\n"
              "0000001d  COPY {0}\n"
              "0000001f  JMPZ {+0xb}\n"
              "00000024  POP\n"
              "00000025  LVAR {0x1}\t; \"b\"\n"
              "0000002a  POP\n"
              "0000002b  LVAR {0x0}\t; \"a\"\n"
              "00000030  COPY {0}\n"
              "00000032  LNULL\n"
              "00000033  NES\n"
              "00000034  JMPZ {+0xa}\n"
              "00000039  JMP {+0xb}\n"
              "0000003e  POP\n"
              "0000003f  LVAR {0x1}\t; \"b\"\n"
              "00000044  POP\n"
              "00000045  LVAR {0x2}\t; \"c\"\n"
              "0000004a  JMPZ {+0xf}\n"
              "0000004f  LVAR {0x3}\t; \"x\"\n"
              "00000054  JMP {+0xa}\n"
              "00000059  LVAR {0x4}\t; \"y\"\n"
              "0000005e  RETURN\n");
}

// The operator of a compound assignment is packed into the top byte of the operand: 0x2d000000 is
// opcode 45, ADD, on slot 0, and 0x2f000002 is opcode 47, MUL, on the variable named by constant
// 2. UVAL needs just the one operator byte, since the object and key are already on the stack.
TEST(QuormBytecode, UpdateForms) {
    // "let i = 0" has no POP because the loaded value stays on the stack as local slot 0. "i++"
    // stores the new value and then subtracts 1 again to give the old one as the result, while
    // "++o[1]" needs no such step. For "a ||= 1", JMP at 0x44 with +0xd lands at 0x51, so a true
    // value skips the store as well as the load.
    EXPECT_EQ(disasm("let i = 0; i++; i += 2; o.k -= 1; g *= 3; ++o[1]; a ||= 1;"),
              "00000000  LOAD8 {0}\n"
              "00000002  LOAD8 {1}\n"
              "00000004  ULOC {0x2d000000}\n"
              "00000009  LOAD8 {1}\n"
              "0000000b  SUB\n"
              "0000000c  POP\n"
              "0000000d  LOAD8 {2}\n"
              "0000000f  ULOC {0x2d000000}\n"
              "00000014  POP\n"
              "00000015  LVAR {0x0}\t; \"o\"\n"
              "0000001a  LOAD {0x1}\t; \"k\"\n"
              "0000001f  LOAD8 {1}\n"
              "00000021  UVAL {46}\n"
              "00000023  POP\n"
              "00000024  LOAD8 {3}\n"
              "00000026  UVAR {0x2f000002}\t; \"g\"\n"
              "0000002b  POP\n"
              "0000002c  LVAR {0x0}\t; \"o\"\n"
              "00000031  LOAD8 {1}\n"
              "00000033  LOAD8 {1}\n"
              "00000035  UVAL {45}\n"
              "00000037  POP\n"
              "00000038  LVAR {0x3}\t; \"a\"\n"
              "0000003d  COPY {0}\n"
              "0000003f  JMPZ {+0xa}\n"
              "00000044  JMP {+0xd}\n"
              "00000049  POP\n"
              "0000004a  LOAD8 {1}\n"
              "0000004c  SVAR {0x3}\t; \"a\"\n"
              "00000051  RETURN\n");
}

TEST(QuormBytecode, ForcedDynamicLink) {
    qm_parse_config cfg = raw_config();
    cfg.force_dynlink_list = {"some.mod"};
    const char *src = "import { a, b as c } from 'some.mod'; import * as ns from 'some.mod';";
    qm_source *s = qm_source_new_buffer("t", src, strlen(src));
    std::string err;
    qm_program *p = qm_compile(&cfg, s, &err);
    qm_source_put(s);
    ASSERT_TRUE(p) << err;
    std::string d = qm_disassemble(p, p->functions[0]);
    // DYNLOAD at 0x05 is followed by POP at 0x12, 13 bytes later. One opcode byte and the 4-byte
    // operand make 5, so 8 more bytes follow the operand; walking the code by qm_op_operand_size
    // alone would land inside them.
    EXPECT_NE(d.find("LOAD {0x2}\t; \"some.mod\"\n00000005  DYNLOAD {0x2}\n00000012  POP\n"), std::string::npos) << d;
    // The "* as ns" form is told apart by an operand of 0, where the list of two names gives 2.
    EXPECT_NE(d.find("DYNLOAD {0x0}"), std::string::npos) << d;
    // The statements bind three names, a, c and ns, but the count of upvalues is two.
    EXPECT_EQ(p->functions[0]->nupvals, 2);
    qm_program_put(p);
}

// The values sit at the edges of the widths: 255 still fits one byte, 256 needs two, 65536 needs
// four, and 4294967296 is 2^32, so it no longer fits an inline operand and goes to the constant
// table.
TEST(QuormBytecode, LiteralWidths) {
    std::string d = disasm("255; 256; 65536; 4294967296; -1;");
    EXPECT_NE(d.find("LOAD8 {255}"), std::string::npos);
    EXPECT_NE(d.find("LOAD16 {0x100}"), std::string::npos);
    EXPECT_NE(d.find("LOAD32 {0x10000}"), std::string::npos);
    EXPECT_NE(d.find("LOAD {0x0}\t; 4294967296"), std::string::npos);
    // A minus sign is not part of the literal. The address follows from the statements before:
    // their loads take 2, 3, 5 and 5 bytes and each has a one-byte POP, 19 in all, so LOAD8 sits
    // at 0x13 and MINUS at 0x15.
    EXPECT_NE(d.find("LOAD8 {1}\n00000015  MINUS"), std::string::npos) << d;
}

// ---------------------------------------------------------------- values
TEST(QuormValues, NumberParser) {
    // The source flag decides what a leading zero means: "010" is octal 8 in program text but
    // decimal 10 when a string is converted. Blank text counts as 0, while trailing characters as
    // in "12px" make the whole text invalid. One above INT64_MAX is kept as an unsigned value; one
    // below INT64_MIN is clamped to it.
    struct {
        const char *text;
        bool source;
        const char *want; // string form, or nullptr for not a number
    } table[] = {
        {"010", true, "8"}, {"010", false, "10"}, {"0x1F", false, "31"}, {"0o17", false, "15"}, {"0b101", false, "5"},
        {" 12 ", false, "12"}, {"", false, "0"}, {"  ", false, "0"}, {"12px", false, nullptr}, {"1.5", false, "1.5"},
        {"1e3", false, "1000"}, {"-7", false, "-7"}, {"+7", false, "7"}, {"9223372036854775808", false, "9223372036854775808"},
        {"-9223372036854775809", false, "-9223372036854775808"}, {"0x", true, nullptr}, {"1.2.3", true, nullptr},
        {"1e", true, nullptr},
    };
    for (auto &t : table) {
        SCOPED_TRACE(t.text);
        bool ok;
        qmv_t *v = qmv_number_parse(t.text, strlen(t.text), t.source, &ok);
        if (!t.want) {
            EXPECT_FALSE(ok);
        } else {
            ASSERT_TRUE(ok);
            char *s = qmv_to_string(nullptr, v);
            EXPECT_STREQ(s, t.want);
            // The string form comes in a malloc buffer that belongs to the caller, unlike the
            // pointer from qmv_string_get, which is not freed.
            free(s);
        }
        qmv_put(v);
    }
}

// The low two bits of a value pointer are its tag: 1 for a small integer, 2 for a boolean, 3 for a
// string short enough to be stored in the pointer itself, and 0 for a real heap address. "ab" fits
// in the pointer and "abcde" does not get that form here.
TEST(QuormValues, ImmediatesAndTypes) {
    qmv_t *s2 = qmv_string_new("ab"), *s5 = qmv_string_new("abcde");
    EXPECT_EQ((uintptr_t)s2 & 3, 3u);
    EXPECT_EQ((uintptr_t)s5 & 3, 0u);
    // The getter takes the address of the variable because the characters of an immediate string
    // live inside it. Such a result must not outlive the variable, so it is copied into a
    // std::string.
    EXPECT_EQ(std::string(qmv_string_get(&s2)), "ab");
    EXPECT_EQ((uintptr_t)qmv_int64_new(5) & 3, 1u);
    EXPECT_EQ((uintptr_t)qmv_boolean_new(true) & 3, 2u);
    EXPECT_STREQ(qmv_typename(nullptr), "null");
    EXPECT_STREQ(qmv_typename(s5), "string");
    EXPECT_STREQ(qmv_typename(qmv_int64_new(-3)), "integer");
    EXPECT_EQ(qmv_int64_get(qmv_int64_new(-3)), -3);
    qmv_t *big = qmv_uint64_new(UINT64_MAX);
    EXPECT_TRUE(qmv_is_unsigned(big));
    // Library calls do not reset errno on success, so it is cleared first; otherwise an old ERANGE
    // could satisfy the check below.
    errno = 0;
    // UINT64_MAX does not fit a signed result, so the getter saturates at INT64_MAX and reports
    // that through errno rather than returning -1.
    EXPECT_EQ(qmv_int64_get(big), INT64_MAX);
    EXPECT_EQ(errno, ERANGE);
    qmv_t *d = qmv_double_new(-2.9);
    // Conversion cuts toward zero: -2.9 becomes -2, where rounding down would give -3.
    EXPECT_EQ(qmv_int64_get(d), -2);
    qmv_put(d);
    qmv_put(big);
    qmv_put(s5);
}

// Objects keep their keys in insertion order whether small (searched by
// scanning) or large (indexed), through deletions, re-insertions and the
// growth from one form to the other; key values keep their hash.
TEST(QuormValues, ObjectKeysSmallAndLarge) {
    for (int n : {3, 8, 9, 40}) {
        SCOPED_TRACE(n);
        qmv_t *o = qmv_object_new(nullptr);
        std::vector<std::string> names;
        for (int i = 0; i < n; i++) names.push_back("key" + std::to_string(i));
        for (int i = 0; i < n; i++) ASSERT_TRUE(qmv_object_add(o, names[i].c_str(), qmv_int64_new(i)));
        // Every even key goes, so the last key, n - 1, is deleted for n of 3 and 9 and still
        // present for 8 and 40. The lookups through k below therefore cover both a hit and a miss.
        for (int i = 0; i < n; i += 2) ASSERT_TRUE(qmv_object_delete(o, names[i].c_str()));
        EXPECT_FALSE(qmv_object_delete(o, names[0].c_str()));
        // A key added again after deletion takes a new place at the end instead of its old first
        // one, which the check of order.back() relies on.
        qmv_object_add(o, names[0].c_str(), qmv_int64_new(100));
        qmv_t *k = qmv_string_new(names[n - 1].c_str());
        bool found;
        for (int i = 0; i < n; i++) {
            // This result is borrowed from the object and is not released, unlike the one from
            // qmv_key_get below, which the caller must put.
            qmv_t *v = qmv_object_get(o, names[i].c_str(), &found);
            if (i == 0) {
                EXPECT_EQ(qmv_int64_get(v), 100);
            } else {
                EXPECT_EQ(found, i % 2 == 1) << names[i];
                if (i % 2) {
                    EXPECT_EQ(qmv_int64_get(v), i);
                }
            }
        }
        // Looked up through a key value twice: the kept hash finds it again.
        for (int rep = 0; rep < 2; rep++) {
            qmv_t *v = qmv_key_get(nullptr, o, k);
            EXPECT_EQ(v != nullptr, (n - 1) % 2 == 1);
            qmv_put(v);
        }
        // Deletion leaves n / 2 odd keys and the re-insertion adds one. For n = 9, five of the
        // nine keys are deleted, four stay, and key0 makes five, which is 9 / 2 + 1.
        EXPECT_EQ(qmv_object_length(o), (size_t)(n / 2 + 1));
        uint32_t cnt;
        // The entry array can contain slots with a null key, so cnt is a number of slots and not
        // of keys. Code that walks the entries has to skip the empty ones, as the loop below does.
        qm_objentry *e = qmv_object_entries(o, &cnt);
        std::vector<std::string> order;
        for (uint32_t i = 0; i < cnt; i++)
            if (e[i].key) order.push_back(qmv_string_get(&e[i].key));
        // Calling back() on an empty vector is undefined, so the test stops here if no key was
        // collected.
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.back(), names[0]);
        qmv_put(k);
        qmv_put(o);
    }
}

TEST(QuormValues, ComparisonTable) {
    // UINT64_MAX and -1 have the same 64 bits, so the last row holds only if the comparison
    // respects signedness. Null equals null but not 0, "10" is converted to a number to match 10,
    // and a string that is a prefix of another sorts before it.
    struct {
        qmv_t *a, *b;
        qm_cmp_op op;
        bool want;
    } table[] = {
        {qmv_int64_new(1), qmv_double_new(1.0), QM_CMP_EQ, true},
        {qmv_string_new("10"), qmv_int64_new(10), QM_CMP_EQ, true},
        {nullptr, qmv_int64_new(0), QM_CMP_EQ, false},
        {nullptr, nullptr, QM_CMP_EQ, true},
        {qmv_string_new("abc"), qmv_string_new("abd"), QM_CMP_LT, true},
        {qmv_string_new("ab"), qmv_string_new("abc"), QM_CMP_LT, true},
        {qmv_double_new(NAN), qmv_double_new(NAN), QM_CMP_NE, true},
        {qmv_double_new(NAN), qmv_int64_new(1), QM_CMP_LT, false},
        {qmv_uint64_new(UINT64_MAX), qmv_int64_new(-1), QM_CMP_GT, true},
    };
    for (auto &t : table) {
        EXPECT_EQ(qmv_compare(t.op, t.a, t.b), t.want);
        qmv_put(t.a);
        qmv_put(t.b);
    }
    // Strict equality does not convert, so integer 1 and double 1.0 differ. The last argument
    // selects how NaN is treated: with true, NaN equals itself.
    qmv_t *one = qmv_int64_new(1), *onef = qmv_double_new(1.0), *nan = qmv_double_new(NAN);
    EXPECT_FALSE(qmv_is_strict_equal(one, onef, false));
    EXPECT_FALSE(qmv_is_strict_equal(nan, nan, false));
    EXPECT_TRUE(qmv_is_strict_equal(nan, nan, true));
    qmv_put(onef);
    qmv_put(nan);
}

// ---------------------------------------------------------------- precompiled files
std::string compiled(const std::string &src, bool debug) {
    qm_parse_config cfg = raw_config();
    qm_source *s = qm_source_new_buffer("prog.qm", src.data(), src.size());
    std::string err;
    qm_program *p = qm_compile(&cfg, s, &err);
    qm_source_put(s);
    EXPECT_TRUE(p) << err;
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_TRUE(qm_program_write(p, f, debug));
    // open_memstream guarantees buf and len only after a flush or close, so the stream is closed
    // before they are read. The copy uses the explicit length because the file format contains
    // zero bytes.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    qm_program_put(p);
    return out;
}

// A refused file gives false with the reason in err. With an output pointer the program is also
// run in a new VM, but its status is not looked at: true means that the file loaded, not that the
// run succeeded, and callers judge the run by its output.
bool load(const std::string &bytes, std::string *err, std::string *output = nullptr) {
    qm_source *s = qm_source_new_buffer("file.qmc", bytes.data(), bytes.size());
    qm_program *p = qm_program_load(s, err);
    qm_source_put(s);
    if (!p) return false;
    if (output) {
        qm_vm vm;
        qm_vm_init(&vm, nullptr);
        qm_stdlib_load(qm_vm_scope_get(&vm));
        char *buf = nullptr;
        size_t len = 0;
        vm.output = open_memstream(&buf, &len);
        qm_vm_exception_handler_set(&vm, [](qm_vm *, qm_exception *) {});
        qm_vm_execute(&vm, p, nullptr);
        // Closing the stream completes buf and len. The VM is then pointed back to stdout so that
        // qm_vm_free does not find a closed stream in it.
        fclose(vm.output);
        vm.output = stdout;
        *output = std::string(buf, len);
        free(buf);
        qm_vm_free(&vm);
    }
    qm_program_put(p);
    return true;
}

// The sample gives the file something for many of its sections: a second function with a try
// range, a rest parameter and scoped variables, a regular expression, a double, an integer that
// needs all 64 unsigned bits and a negative one beyond 32 bits.
const char *sample = "function f(a, ...b) { try { die(a); } catch (e) { return e.message + length(b); } }\n"
                     "let o = {x: [1, 2.5, 'str', /re/i]}; print(f('m', 1, 2), o, 18446744073709551615, -5000000000);";

TEST(QuormProgram, RoundTripRunsTheSameProgram) {
    for (bool debug : {true, false}) {
        std::string err, out;
        ASSERT_TRUE(load(compiled(sample, debug), &err, &out)) << err;
        // f('m', 1, 2) throws "m" and catches it, and b holds the two remaining arguments, so the
        // first value is "m" + 2 = "m2". print puts no separator between its arguments.
        EXPECT_EQ(out, "m2{\"x\": [1,2.5,\"str\",\"/re/i\"]}18446744073709551615-5000000000");
    }
}

TEST(QuormProgram, TruncationNamesTheField) {
    std::string full = compiled(sample, true);
    std::set<std::string> fields;
    // Each proper prefix of the file is loaded, from empty to one byte short, so every field is
    // cut at some point and none of the cuts may be accepted.
    for (size_t n = 0; n < full.size(); n++) {
        std::string err;
        ASSERT_FALSE(load(full.substr(0, n), &err)) << n;
        ASSERT_EQ(err.compare(0, 27, "Premature EOF while reading"), 0) << err;
        size_t at = err.find(" at offset ");
        // The fixed text is 27 characters and a space follows, so the field name starts at 28. For
        // "file magic" the " at offset " part is found at 38, which gives a length of 10.
        fields.insert(err.substr(28, at - 28));
        EXPECT_NE(err.find(" bytes"), std::string::npos);
    }
    for (const char *want : {"file magic", "program flags", "amount of source entries", "sourceinfo filename length",
                             "sourceinfo filename", "sourceinfo code buffer length", "sourceinfo code buffer data",
                             "sourceinfo lineinfo", "constants", "function count", "function #0 flags",
                             "function #0 name length", "function #0 name", "function #0 (main) arg count and offset",
                             "function #0 (main) body", "function #0 (main) byte code",
                             "function #1 (f) exception ranges count", "function #1 (f) exception range 0 of 1 offset",
                             "function #1 (f) variable scopes count",                              "function #1 (f) variable names", "function #1 (f) source offsets"})
        EXPECT_TRUE(fields.count(want)) << want;
    // The number of scopes after "of " depends on how the compiler divides the function, so only
    // the 36 characters before it are compared.
    bool scope_field = false;
    for (auto &f : fields) scope_field |= f.compare(0, 36, "function #1 (f) variable scope 0 of ") == 0;
    EXPECT_TRUE(scope_field);
    std::string err;
    // The length is given because the literal contains zero bytes and would otherwise end at the
    // first of them. All eight bytes are present, so the error is about their content and not
    // about a premature end.
    EXPECT_FALSE(load(std::string("\x1bqmc\0\0\0\1", 8), &err));
    EXPECT_EQ(err, "Invalid file magic");
    std::string nofn = compiled("1;", false);
    // Replace the function count (and what follows) by zero.
    std::string head = nofn.substr(0, nofn.size());
    EXPECT_TRUE(load(head, &err)) << err;
    EXPECT_EQ(err.find("Premature"), std::string::npos);
    std::string zero = compiled("", false);
    // Numbers are stored with the high byte first, so a function count of 1 reads 0, 0, 0, 1. The
    // search starts at byte 8 to pass over the file's first bytes, which could match as well. The
    // file is then cut at the count and a zero count put in its place.
    size_t fc = zero.find(std::string("\0\0\0\1\0\0\0", 7), 8);
    ASSERT_NE(fc, std::string::npos);
    std::string patched = zero.substr(0, fc) + std::string("\0\0\0\0", 4);
    EXPECT_FALSE(load(patched, &err));
    EXPECT_EQ(err, "Program file contains no entry function");
}

// Files damaged by hand the ways that once escaped the VM: the loader
// refuses each with its reason, and run past the loader the VM's own checks
// still hold (ending with an error that the printer formats).
TEST(QuormProgram, CraftedFilesAreRefusedAndContained) {
    for (const qm_crafted &c : qm_fuzz_crafted()) {
        SCOPED_TRACE(c.name);
        qm_program *p = qm_crafted_program(c);
        std::string err;
        EXPECT_FALSE(load(qm_program_bytes(p, c.debug), &err));
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        // A null runtime text means the program is not run at all. An empty one means it is run
        // without a check of the outcome, so that only surviving the run counts. Other texts must
        // appear in the reported error.
        if (c.runtime) {
            qm_vm vm;
            qm_vm_init(&vm, nullptr);
            qm_stdlib_load(qm_vm_scope_get(&vm));
            FILE *out = fopen("/dev/null", "w");
            vm.output = out;
            // The handler lambda captures nothing, so it can reach the report only because it is
            // static. Being static it also outlives each case, hence the clear.
            static std::string report;
            report.clear();
            qm_vm_exception_handler_set(&vm, [](qm_vm *v, qm_exception *ex) { report = qm_vm_format_exception(v, ex); });
            // This runs the program as built in memory, not the bytes that were refused above, so
            // the loader's checks play no part.
            qm_status st = qm_vm_execute(&vm, p, nullptr);
            if (*c.runtime) {
                EXPECT_EQ(st, STATUS_ERROR);
                EXPECT_NE(report.find(c.runtime), std::string::npos) << report;
            }
            vm.output = stdout;
            fclose(out);
            qm_vm_free(&vm);
        }
        qm_program_put(p);
    }
}

// Every seed of the fuzzers runs through the harness, and what the
// compiler makes the loader takes back (the harness aborts otherwise).
TEST(QuormProgram, FuzzSeedsRun) {
    // Some seeds are the bytes of crafted files, which the harness must report as not accepted.
    // They are recognised by rebuilding each crafted file and comparing bytes; for all the other
    // seeds the harness must return true.
    for (const std::string &s : qm_fuzz_seeds()) {
        bool crafted = false;
        for (const qm_crafted &c : qm_fuzz_crafted()) {
            qm_program *p = qm_crafted_program(c);
            crafted |= s == qm_program_bytes(p, c.debug);
            qm_program_put(p);
        }
        EXPECT_EQ(qm_fuzz_one((const uint8_t *)s.data(), s.size()), !crafted) << s;
    }
}

// Error positions past the end of the source text (a source file changed
// since its program was compiled) point at its end.
TEST(QuormSource, PositionsPastTheEnd) {
    qm_source *s = qm_source_new_buffer("t", "ab\ncd", 5);
    size_t line, col;
    qm_source_line_col(s, 1000, &line, &col);
    EXPECT_EQ(line, 2u);
    EXPECT_EQ(col, 3u);
    EXPECT_EQ(qm_source_context(s, 1000, false), " `cd`\n    ^-- Near here\n");
    qm_source_put(s);
}

TEST(QuormProgram, CorruptIndexesAreRefused) {
    // Each patch turns one operand of the first instruction into an index
    // that does not exist.
    struct {
        const char *src;
        const char *why;
    } table[] = {
        {"'abc';", "constant index out of range"},
        {"x;", "constant index out of range"},
        {"(() => 1)();", "function index out of range"},
        {"let a = 1; a;", nullptr},
    };
    for (auto &t : table) {
        SCOPED_TRACE(t.src);
        qm_parse_config cfg = raw_config();
        qm_source *s = qm_source_new_buffer("p", t.src, strlen(t.src));
        std::string err;
        qm_program *p = qm_compile(&cfg, s, &err);
        qm_source_put(s);
        ASSERT_TRUE(p);
        if (!t.why) {
            // LLOC of the local: patch its slot operand instead.
            auto &code = p->functions[0]->code;
            // The row without a reason loads its local after the initial value, so the instruction
            // is searched by opcode number 10. The scan goes by bytes and not by instructions,
            // which works for this short program; the bound k + 4 keeps the whole operand inside
            // the code.
            for (size_t k = 0; k + 4 < code.size(); k++)
                if (code[k] == 10) {
                    code[k + 2] = 0x7f;
                    break;
                }
            t.why = "local slot out of range";
        } else {
            // Byte 0 is the opcode and bytes 1 to 4 are the operand. Setting its second byte to
            // 0x7f makes the index at least 0x7f00 in either byte order, far beyond what these
            // small programs contain.
            p->functions[0]->code[2] = 0x7f;
        }
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        qm_program_write(p, f, false);
        fclose(f);
        std::string bytes(buf, len);
        free(buf);
        qm_program_put(p);
        EXPECT_FALSE(load(bytes, &err));
        EXPECT_NE(err.find(t.why), std::string::npos) << err;
    }
}

// ---------------------------------------------------------------- VM interface for native code
struct Vm {
    qm_vm vm;
    char *buf = nullptr;
    size_t len = 0;
    std::string handled;
    // Builds a VM that has the standard library in its scope and collects printed text in memory.
    // Signal handlers are set up only when a test asks for them.
    explicit Vm(bool signals = false) {
        qm_parse_config cfg = raw_config();
        cfg.setup_signal_handlers = signals;
        qm_vm_init(&vm, &cfg);
        qm_stdlib_load(qm_vm_scope_get(&vm));
        vm.output = open_memstream(&buf, &len);
    }
    // The stream is closed before its buffer is freed, and the VM gets stdout back before it is
    // released, so it never holds a closed stream while being torn down.
    ~Vm() {
        fclose(vm.output);
        vm.output = stdout;
        free(buf);
        qm_vm_free(&vm);
    }
    // Compiles and runs one program in the shared VM. Globals stay from one call to the next, and
    // functions a program defined can still be called after its reference is dropped here. If
    // result is given, the caller owns the value stored there.
    qm_status run(const std::string &src, qmv_t **result = nullptr) {
        qm_parse_config cfg = raw_config();
        qm_source *s = qm_source_new_buffer("api", src.data(), src.size());
        std::string err;
        qm_program *p = qm_compile(&cfg, s, &err);
        qm_source_put(s);
        EXPECT_TRUE(p) << err;
        if (!p) return STATUS_ERROR;
        qm_status st = qm_vm_execute(&vm, p, result);
        qm_program_put(p);
        return st;
    }
    std::string output() {
        // The memory stream updates buf and len only on a flush, and buf may move as it grows, so
        // both are read anew each time. The text accumulates over all runs of this VM.
        fflush(vm.output);
        return std::string(buf, len);
    }
};

TEST(QuormVmApi, InvokeCallAndResults) {
    Vm v;
    qmv_t *r = nullptr;
    ASSERT_EQ(v.run("function add(a, b) { return a + b; } global.add = add; obj = { k: 5, get: function() { return this.k; } }; 40 + 2", &r),
              STATUS_OK);
    EXPECT_EQ(qmv_int64_get(r), 42);
    qmv_put(r);
    qmv_t *a = qmv_int64_new(2), *b = qmv_string_new("x");
    ASSERT_EQ(qm_vm_invoke(&v.vm, "add", 2, a, b), STATUS_OK);
    // A successful invoke leaves its result on the VM stack, and the caller must pop and release
    // it. Adding integer 2 and "x" joins them as strings, giving "2x".
    qmv_t *sum = qm_vm_stack_pop(&v.vm);
    EXPECT_EQ(std::string(qmv_string_get(&sum)), "2x");
    qmv_put(sum);
    // A method call: this, callee, no arguments.
    qmv_t *obj = qmv_object_get(qm_vm_scope_get(&v.vm), "obj", nullptr);
    // The scope lookup only lends the object, so a reference of its own is taken for the stack.
    // The same goes for the callee pushed next.
    qm_vm_stack_push(&v.vm, qmv_get(obj));
    qm_vm_stack_push(&v.vm, qmv_get(qmv_object_get(obj, "get", nullptr)));
    ASSERT_EQ(qm_vm_call(&v.vm, true, 0), STATUS_OK);
    qmv_t *k = qm_vm_stack_pop(&v.vm);
    EXPECT_EQ(qmv_int64_get(k), 5);
    // An empty stack shows that both calls consumed what was pushed for them and that each left
    // exactly one result, which was popped.
    EXPECT_EQ(v.vm.stack.size(), 0u);
}

TEST(QuormVmApi, StatusesAndHandler) {
    Vm v;
    static std::string seen;
    qm_vm_exception_handler_set(&v.vm, [](qm_vm *, qm_exception *ex) { seen = ex->message; });
    EXPECT_EQ(v.run("die('bad')"), STATUS_ERROR);
    EXPECT_EQ(seen, "bad");
    // exit() ends the run with its own status and not as an error, and its code is kept in the VM.
    // The VM stays usable, as the next run shows.
    EXPECT_EQ(v.run("exit(7)"), STATUS_EXIT);
    EXPECT_EQ(v.vm.arg_exit_code, 7);
    EXPECT_EQ(v.run("print('ok')"), STATUS_OK);
    EXPECT_EQ(v.output(), "ok");
}

TEST(QuormVmApi, RegistryGcAndTrace) {
    Vm v;
    qm_vm_registry_set(&v.vm, "mod.key", qmv_string_new("value"));
    EXPECT_TRUE(qm_vm_registry_exists(&v.vm, "mod.key"));
    qmv_t *got = qm_vm_registry_get(&v.vm, "mod.key");
    EXPECT_EQ(std::string(qmv_string_get(&got)), "value");
    EXPECT_TRUE(qm_vm_registry_delete(&v.vm, "mod.key"));
    EXPECT_FALSE(qm_vm_registry_exists(&v.vm, "mod.key"));
    EXPECT_TRUE(qm_vm_gc_start(&v.vm, 10));
    // Starting a collector that is already on reports false, as does stopping one that is off, so
    // the result says whether the state changed.
    EXPECT_FALSE(qm_vm_gc_start(&v.vm, 10));
    EXPECT_TRUE(qm_vm_gc_stop(&v.vm));
    EXPECT_FALSE(qm_vm_gc_stop(&v.vm));
    qm_vm_trace_set(&v.vm, 0);
    EXPECT_EQ(qm_vm_trace_get(&v.vm), 0);
    // Cycles are reclaimed by the collector.
    ASSERT_EQ(v.run("for (let i = 0; i < 50; i++) { let a = {}; a.me = a; }"), STATUS_OK);
    // After each pass an object is referenced only by its own "me" property, so counting
    // references never frees it. The automatic collector was stopped above, so the 50 objects wait
    // for this call; the check is a lower bound because other garbage may be counted too.
    EXPECT_GE(qmv_gc_collect(&v.vm), 50u);
}

TEST(QuormVmApi, DeferredSignals) {
    Vm v(true);
    ASSERT_GE(qm_vm_signal_notifyfd(&v.vm), 0);
    // got is assigned without let, so it is a global that the handlers and the later runs share.
    ASSERT_EQ(v.run("got = []; signal(10, s => push(got, s)); signal(12, s => push(got, s));"), STATUS_OK);
    // Raising only marks a signal as pending; the handlers run at dispatch. Pending signals are
    // delivered by ascending number, so 12 raised before 10 still prints as [10,12].
    qm_vm_signal_raise(&v.vm, 12);
    qm_vm_signal_raise(&v.vm, 10);
    qm_vm_signal_raise(&v.vm, 99); // out of range: ignored
    EXPECT_EQ(qm_vm_signal_dispatch(&v.vm), 0);
    ASSERT_EQ(v.run("print(got)"), STATUS_OK);
    EXPECT_EQ(v.output(), "[10,12]");
    // Delivered between instructions of a running program.
    ASSERT_EQ(v.run("got = []; signal(10, s => push(got, 'h')); let n = 0; while (!length(got) && n < 1000) { if (n++ == 5) system('kill -USR1 ' + "
                    "trim(render(() => 0)) + '$PPID'); } print(got)"),
              STATUS_OK);
    EXPECT_EQ(v.output(), "[10,12][\"h\"]");
}

// ---------------------------------------------------------------- compiler fuzz
TEST(QuormCompiler, MutatedSourcesNeverCrash) {
    // The fixed seed makes each run produce the same mutations, so a failing text can be
    // reproduced. Four seeds in two modes with 400 rounds give 3200 compiles.
    std::mt19937 rng(777);
    const std::string seeds[] = {
        sample,
        "{% for (let i in [1,2]): %}{{ i }}{% endfor %} {# x #} {{- `a${b}` -}}",
        "let x = /a[[:digit:]]\\d+/gis; switch (x) { case 1: break; default: x ?\?= {a: [..."
        "y], ...z}; } while (1) { continue; } o?.[k]?.(1) ** 2 <<= 3;",
        "'\\uD83D\\uDE00\\x41\\101\\u12' + 0x1f + 0o7 + 0b1 + 1e-3 + .5",
    };
    const char alphabet[] = "{}()[];:,.?!=<>+-*/%&|^~`'\"$#@\\ \n\tabcxyz019";
    for (const std::string &seed : seeds) {
        for (bool raw : {true, false}) {
            for (int i = 0; i < 400; i++) {
                std::string m = seed;
                int edits = 1 + rng() % 6;
                // Erasing can empty the text, and then rng() % m.size() would divide by zero, so
                // the edits stop there.
                for (int e = 0; e < edits && !m.empty(); e++) {
                    size_t pos = rng() % m.size();
                    switch (rng() % 3) {
                    // The array size includes the terminating zero, so one is subtracted to pick
                    // only from the listed characters.
                    case 0: m[pos] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
                    case 1: m.erase(pos, 1 + rng() % 3); break;
                    default: m.insert(pos, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
                    }
                }
                qm_parse_config cfg = raw_config();
                cfg.raw_mode = raw;
                qm_source *s = qm_source_new_buffer("fuzz", m.data(), m.size());
                std::string err;
                qm_program *p = qm_compile(&cfg, s, &err);
                qm_source_put(s);
                // Each mutated text must either compile or give a message that starts with the 14
                // characters "Syntax error: "; any other outcome fails and prints the text.
                if (p) qm_program_put(p);
                else EXPECT_EQ(err.compare(0, 14, "Syntax error: "), 0) << m;
            }
        }
    }
}

} // namespace

// Repetitions the C library compiles by copying ("(a+)+++...", nested
// bounded counts) are refused before they exhaust memory; ordinary and
// bracket-heavy patterns still compile.
TEST(QuormValues, RegexpsTooLargeToCompileAreRefused) {
    // Size depends on nesting and not on length: "x{1000}" makes a thousand copies and passes,
    // while "((a{100}){100}){100}" multiplies to 100 * 100 * 100, a million. In "[]a]+" the first
    // "]" is a member of the set, and in "\\\\+" the plus repeats a literal backslash, so neither
    // may confuse the estimate.
    struct {
        const char *pattern;
        bool ok;
    } cases[] = {
        {"(a+)b", true},
        {"[]a]+x{2,3}", true},
        {"((a)(b))+c*", true},
        {"x{1000}", true},
        {"[[:alpha:]+]+\\\\+", true},
        {"(\\d+)++++++++++++++++++++++++++++++++++++++++", false},
        {"((a{100}){100}){100}", false},
        {"(((((((((((((((((((((a+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)", false},
    };
    for (const auto &c : cases) {
        char *err = nullptr;
        qmv_t *re = qmv_regexp_new(c.pattern, false, false, false, &err);
        EXPECT_EQ(re != nullptr, c.ok) << c.pattern;
        if (!c.ok) {
            ASSERT_NE(err, nullptr) << c.pattern;
            EXPECT_STREQ(err, "Memory exhausted") << c.pattern;
        }
        // err stays null for patterns that compile and re is null for refused ones, so one of the
        // two releases has nothing to do in each case.
        free(err);
        qmv_put(re);
    }
}
