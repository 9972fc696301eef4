// JSON to blobmsg and back: value types, escaping, compact and indented
// output, the hook, and round trips checked by python3's json module.
#include <vadudevud/blobmsg_json.h>

#include <json-c/json.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Buf {
    blob_buf b{};
    Buf() { EXPECT_EQ(blobmsg_buf_init(&b), 0); }
    ~Buf() { blob_buf_free(&b); }
    blob_attr *head() { return b.head; }
};

std::string take(char *s)
{
    EXPECT_NE(s, nullptr);
    std::string r = s ? s : "";
    free(s);
    return r;
}

std::string to_json(blob_attr *attr, int indent = -1)
{
    return take(blobmsg_format_json_with_cb(attr, true, nullptr, nullptr, indent));
}

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/vadudevud-json-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::string cmd = "rm -rf '" + path + "'"; (void)!system(cmd.c_str()); }
    std::string write(const std::string &name, const std::string &text) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

TEST(BlobmsgJson, ReadingPicksTheValueTypes)
{
    Buf buf;
    ASSERT_TRUE(blobmsg_add_json_from_string(&buf.b,
        R"({"a": 1, "b": 5000000000, "c": -1, "lo": -2147483648, "hi": 2147483647,
            "over": 2147483648, "t": true, "f": false, "d": 1.5, "s": "x", "z": null,
            "o": {"k": "v"}, "arr": [1, "x", [], {}]})"));
    enum { A, B, C, LO, HI, OVER, T, F, D, S, Z, O, ARR, N };
    static const blobmsg_policy pol[N] = {
        {"a", BLOBMSG_TYPE_UNSPEC},  {"b", BLOBMSG_TYPE_UNSPEC},  {"c", BLOBMSG_TYPE_UNSPEC},
        {"lo", BLOBMSG_TYPE_UNSPEC}, {"hi", BLOBMSG_TYPE_UNSPEC}, {"over", BLOBMSG_TYPE_UNSPEC},
        {"t", BLOBMSG_TYPE_UNSPEC},  {"f", BLOBMSG_TYPE_UNSPEC},  {"d", BLOBMSG_TYPE_UNSPEC},
        {"s", BLOBMSG_TYPE_UNSPEC},  {"z", BLOBMSG_TYPE_UNSPEC},  {"o", BLOBMSG_TYPE_UNSPEC},
        {"arr", BLOBMSG_TYPE_UNSPEC},
    };
    blob_attr *tb[N];
    ASSERT_EQ(blobmsg_parse(pol, N, tb, blob_data(buf.head()), unsigned(blob_len(buf.head()))), 0);
    for (int i = 0; i < N; i++)
        ASSERT_NE(tb[i], nullptr) << pol[i].name;
    struct { int slot, type; } types[] = {
        {A, BLOBMSG_TYPE_INT32}, {B, BLOBMSG_TYPE_INT64}, {C, BLOBMSG_TYPE_INT32},
        {LO, BLOBMSG_TYPE_INT32}, {HI, BLOBMSG_TYPE_INT32}, {OVER, BLOBMSG_TYPE_INT64},
        {T, BLOBMSG_TYPE_INT8}, {F, BLOBMSG_TYPE_INT8}, {D, BLOBMSG_TYPE_DOUBLE},
        {S, BLOBMSG_TYPE_STRING}, {Z, BLOBMSG_TYPE_UNSPEC}, {O, BLOBMSG_TYPE_TABLE},
        {ARR, BLOBMSG_TYPE_ARRAY},
    };
    for (auto &t : types)
        EXPECT_EQ(blobmsg_type(tb[t.slot]), t.type) << pol[t.slot].name;
    EXPECT_EQ(blobmsg_get_int32(tb[A]), 1);
    EXPECT_EQ(blobmsg_get_int64(tb[B]), 5000000000LL);
    EXPECT_EQ(blobmsg_get_int32(tb[C]), -1);
    EXPECT_EQ(blobmsg_get_int32(tb[LO]), INT32_MIN);
    EXPECT_EQ(blobmsg_get_int64(tb[OVER]), 2147483648LL);
    EXPECT_TRUE(blobmsg_get_bool(tb[T]));
    EXPECT_FALSE(blobmsg_get_bool(tb[F]));
    EXPECT_EQ(blobmsg_get_double(tb[D]), 1.5);
    EXPECT_EQ(blobmsg_data_len(tb[Z]), 0u);
    EXPECT_EQ(blobmsg_check_array(tb[ARR], BLOBMSG_TYPE_UNSPEC), 4);
    // Array members have empty names; table members keep theirs.
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[ARR], rem) EXPECT_STREQ(blobmsg_name(cur), "");
    EXPECT_EQ(blobmsg_check_array(tb[O], BLOBMSG_TYPE_STRING), 1);
    EXPECT_TRUE(blobmsg_check_attr(buf.head(), false));
}

TEST(BlobmsgJson, OnlyATopLevelObjectIsAccepted)
{
    const char *bad[] = {"[1, 2]", "\"text\"", "42", "null", "{\"a\": ", "", "{\"a\" 1}"};
    for (const char *text : bad) {
        Buf buf;
        EXPECT_FALSE(blobmsg_add_json_from_string(&buf.b, text)) << text;
        EXPECT_EQ(blob_len(buf.head()), 0u) << text;
    }
    Buf buf;
    EXPECT_FALSE(blobmsg_add_json_from_string(&buf.b, nullptr));
    EXPECT_FALSE(blobmsg_add_json_from_file(&buf.b, "/nonexistent/file.json"));
    json_object *arr = json_tokener_parse("[1]");
    EXPECT_FALSE(blobmsg_add_object(&buf.b, arr));
    EXPECT_FALSE(blobmsg_add_object(&buf.b, nullptr));
    json_object_put(arr);
    EXPECT_EQ(blob_len(buf.head()), 0u);
}

TEST(BlobmsgJson, FromFileAddsAtTheCurrentLevel)
{
    TempDir dir;
    std::string path = dir.write("in.json", "{\"x\": [1, 2], \"y\": \"z\"}\n");
    Buf buf;
    void *c = blobmsg_open_table(&buf.b, "outer");
    ASSERT_TRUE(blobmsg_add_json_from_file(&buf.b, path.c_str()));
    blobmsg_close_table(&buf.b, c);
    blobmsg_add_string(&buf.b, "after", "1");
    EXPECT_EQ(to_json(buf.head()), R"({"outer": {"x": [1,2],"y": "z"},"after": "1"})");
}

TEST(BlobmsgJson, ArrayStopsAtTheFirstFailingElementAndStaysClosed)
{
    // A member name longer than 65535 bytes cannot be encoded.
    std::string longname(70000, 'n');
    std::string text = "{\"a\": [{\"" + longname + "\": 1}, 2, 3], \"b\": 1}";
    Buf buf;
    EXPECT_FALSE(blobmsg_add_json_from_string(&buf.b, text.c_str()));
    // What was added is still well formed: a holds the (empty) table only.
    EXPECT_TRUE(blobmsg_check_attr(buf.head(), false));
    EXPECT_EQ(to_json(buf.head()), R"({"a": [{}]})");
}

TEST(BlobmsgJson, StringEscapes)
{
    struct Case { const char *in; const char *out; } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\t\n\r", "\"\\b\\t\\n\\r\""},
        {"a\nb\x01", "\"a\\nb\\u0001\""},
        {"\x0b\x0c\x1f", "\"\\u000b\\u000c\\u001f\""},
        {"/\x7f\xc3\xa9\xff", "\"/\x7f\xc3\xa9\xff\""},
        {"", "\"\""},
    };
    for (auto &c : cases) {
        Buf buf;
        blobmsg_add_string(&buf.b, "", c.in);
        blob_attr *attr = static_cast<blob_attr *>(blob_data(buf.head()));
        EXPECT_EQ(take(blobmsg_format_json_value(attr)), c.out) << c.in;
    }
}

TEST(BlobmsgJson, ScalarFormats)
{
    Buf buf;
    blobmsg_add_u16(&buf.b, "i16", uint16_t(-2));
    blobmsg_add_u32(&buf.b, "i32", uint32_t(INT32_MIN));
    blobmsg_add_u64(&buf.b, "i64", uint64_t(INT64_MIN));
    blobmsg_add_bool(&buf.b, "t", true);
    blobmsg_add_u8(&buf.b, "u8", 7);  // any non-zero int8 is true
    blobmsg_add_u8(&buf.b, "f", 0);
    blobmsg_add_double(&buf.b, "d", -0.25);
    blobmsg_add_double(&buf.b, "big", 1e300);
    blobmsg_add_field(&buf.b, BLOBMSG_TYPE_UNSPEC, "n", nullptr, 0);
    // The largest doubles still fit the scalar buffer with their decimals.
    char expect_big[400];
    snprintf(expect_big, sizeof(expect_big), "%lf", 1e300);
    EXPECT_EQ(to_json(buf.head()),
              std::string(R"({"i16": -2,"i32": -2147483648,"i64": -9223372036854775808,)") +
                  R"("t": true,"u8": true,"f": false,"d": -0.250000,"big": )" + expect_big + R"(,"n": null})");
    Buf max;
    blobmsg_add_double(&max.b, "m", -1.7976931348623157e308);
    char expect_max[400];
    snprintf(expect_max, sizeof(expect_max), "{\"m\": %lf}", -1.7976931348623157e308);
    EXPECT_EQ(to_json(max.head()), expect_max);
}

TEST(BlobmsgJson, MemberValueAndListForms)
{
    Buf buf;
    blobmsg_add_string(&buf.b, "name", "v");
    void *c = blobmsg_open_array(&buf.b, "list");
    blobmsg_add_u32(&buf.b, nullptr, 1);
    blobmsg_add_u32(&buf.b, nullptr, 2);
    blobmsg_close_array(&buf.b, c);
    blob_attr *name = static_cast<blob_attr *>(blob_data(buf.head()));
    blob_attr *list = blob_next(name);
    EXPECT_EQ(take(blobmsg_format_json(name, false)), "\"name\": \"v\"");
    EXPECT_EQ(take(blobmsg_format_json_value(name)), "\"v\"");
    EXPECT_EQ(take(blobmsg_format_json(list, false)), "\"list\": [1,2]");
    EXPECT_EQ(take(blobmsg_format_json(list, true)), "[1,2]");
    EXPECT_EQ(take(blobmsg_format_json_value(list)), "[1,2]");
    EXPECT_EQ(take(blobmsg_format_json(buf.head(), true)), R"({"name": "v","list": [1,2]})");
    EXPECT_EQ(blobmsg_format_json(nullptr, true), nullptr);
}

TEST(BlobmsgJson, IndentedOutputFixtures)
{
    Buf buf;
    ASSERT_TRUE(blobmsg_add_json_from_string(&buf.b, R"({"a": "x", "n": {"b": 1, "l": [true, null]}, "e": {}})"));
    EXPECT_EQ(to_json(buf.head(), 0),
              "{\n"
              "\t\"a\": \"x\",\n"
              "\t\"n\": {\n"
              "\t\t\"b\": 1,\n"
              "\t\t\"l\": [\n"
              "\t\t\ttrue,\n"
              "\t\t\tnull\n"
              "\t\t]\n"
              "\t},\n"
              "\t\"e\": {\n"
              "\t\t\n"
              "\t}\n"
              "}");
    // Starting one level deeper shifts every line by one tab.
    Buf small;
    blobmsg_add_u32(&small.b, "k", 3);
    EXPECT_EQ(to_json(small.head(), 1), "{\n\t\t\"k\": 3\n\t}");
    EXPECT_EQ(to_json(small.head()), "{\"k\": 3}");
    Buf empty;
    EXPECT_EQ(to_json(empty.head()), "{}");
    EXPECT_EQ(to_json(empty.head(), 0), "{\n\t\n}");
}

const char *hook(void *priv, blob_attr *attr)
{
    ++*static_cast<int *>(priv);
    return blobmsg_type(attr) == BLOBMSG_TYPE_INT32 ? "\"hooked\"" : nullptr;
}

TEST(BlobmsgJson, HookReplacesValuesButNotNames)
{
    Buf buf;
    blobmsg_add_u32(&buf.b, "a", 1);
    void *c = blobmsg_open_table(&buf.b, "t");
    blobmsg_add_u32(&buf.b, "b", 2);
    blobmsg_add_string(&buf.b, "s", "keep");
    blobmsg_close_table(&buf.b, c);
    int calls = 0;
    EXPECT_EQ(take(blobmsg_format_json_with_cb(buf.head(), true, hook, &calls, -1)),
              R"({"a": "hooked","t": {"b": "hooked","s": "keep"}})");
    EXPECT_EQ(calls, 4);
}

TEST(BlobmsgJson, MalformedMembersAreLeftOut)
{
    Buf buf;
    blobmsg_add_u32(&buf.b, "ok", 1);
    blobmsg_add_field(&buf.b, BLOBMSG_TYPE_STRING, "bad", "ab", 2);  // no NUL
    blobmsg_add_field(&buf.b, BLOBMSG_TYPE_INT32, "short", "ab", 2);
    blobmsg_add_u32(&buf.b, "ok2", 2);
    EXPECT_EQ(to_json(buf.head()), R"({"ok": 1,"ok2": 2})");
    Buf only_bad;
    blobmsg_add_field(&only_bad.b, BLOBMSG_TYPE_STRING, "bad", "ab", 2);
    blob_attr *attr = static_cast<blob_attr *>(blob_data(only_bad.head()));
    EXPECT_EQ(take(blobmsg_format_json(attr, false)), "");
    EXPECT_EQ(to_json(only_bad.head()), "{}");
}

// Runs python3 on a script with arguments; returns its exit status.
int python(const std::string &script, const std::vector<std::string> &args)
{
    std::string cmd = "/usr/bin/python3 " + script;
    for (auto &a : args)
        cmd += " '" + a + "'";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(BlobmsgJson, RoundTripsAgreeWithPython)
{
    // exact: our compact text must equal python's dump with the same
    // separators (no doubles, no form feeds: those print differently).
    struct Case { const char *json; bool exact; } corpus[] = {
        {R"({})", true},
        {R"({"a": 1, "b": -1, "c": 0})", true},
        {R"({"min": -2147483648, "max": 2147483647, "big": 9223372036854775807, "neg": -9223372036854775808})", true},
        {R"({"t": true, "f": false, "n": null})", true},
        {R"({"s": "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ctl \u0001 \u001f del \u007f"})", true},
        {R"({"u": "\u00e9\u20ac\ud83d\ude00 plain utf-8: é€"})", true},
        {R"({"nest": {"a": [1, [2, [3, {"deep": {"er": []}}]]], "e": {}, "ea": []}})", true},
        {R"({"arr": [true, null, "x", -5, {"k": "v"}], "after": "y"})", true},
        {R"({"key with spaces": 1, "ключ": 2, "": 3})", true},
        {R"({"d": 1.5, "e": -0.25, "f": 1e3, "g": 0.000001, "h": 12345.5})", false},
        {R"({"ff": "form\ffeed", "mix": [1.5, 2, "z"]})", false},
    };
    TempDir dir;
    std::string script = dir.write("cmp.py", R"(import json, sys
src = json.load(open(sys.argv[1], encoding='utf-8'))
out_text = open(sys.argv[2], encoding='utf-8').read()
out = json.loads(out_text)
if src != out:
    print('differs:', src, out)
    sys.exit(1)
if sys.argv[3] == '1':
    want = json.dumps(src, ensure_ascii=False, separators=(',', ': '))
    if want != out_text:
        print('text differs:', repr(want), repr(out_text))
        sys.exit(2)
# The indented form must parse to the same value too.
ind = json.loads(open(sys.argv[4], encoding='utf-8').read())
if ind != src:
    print('indented differs')
    sys.exit(3)
)");
    int n = 0;
    for (auto &c : corpus) {
        Buf buf;
        ASSERT_TRUE(blobmsg_add_json_from_string(&buf.b, c.json)) << c.json;
        std::string in = dir.write("in" + std::to_string(n) + ".json", c.json);
        std::string out = dir.write("out" + std::to_string(n) + ".json", to_json(buf.head()));
        std::string ind = dir.write("ind" + std::to_string(n) + ".json", to_json(buf.head(), 0));
        EXPECT_EQ(python(script, {in, out, c.exact ? "1" : "0", ind}), 0) << c.json;
        // Reading our own output back gives the same message bytes.
        Buf again;
        std::string text = to_json(buf.head());
        ASSERT_TRUE(blobmsg_add_json_from_string(&again.b, text.c_str())) << text;
        EXPECT_TRUE(blob_attr_equal(buf.head(), again.head())) << text;
        n++;
    }
}

TEST(BlobmsgJson, FormatterSurvivesMutatedMessages)
{
    Buf src;
    ASSERT_TRUE(blobmsg_add_json_from_string(&src.b,
        R"({"s": "text\n", "i": -7, "b": 5000000000, "t": true, "d": 2.5, "n": null,
            "o": {"a": [1, "x", {"k": [true, {}]}], "e": ""}, "l": ["q", ["r", ["s"]]]})"));
    size_t len = blob_pad_len(src.head());
    std::vector<uint8_t> orig(static_cast<uint8_t *>(src.b.buf), static_cast<uint8_t *>(src.b.buf) + len);
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 20000; iter++) {
        std::vector<uint8_t> m = orig;
        int flips = 1 + int(rng() % 4);
        for (int k = 0; k < flips; k++)
            m[4 + rng() % (len - 4)] = uint8_t(rng());  // the root header stays
        blob_attr *root = reinterpret_cast<blob_attr *>(m.data());
        free(blobmsg_format_json(root, true));
        free(blobmsg_format_json_indent(root, true, 0));
        blob_attr *first = static_cast<blob_attr *>(blob_data(root));
        if (blob_pad_len(first) <= len - 4)
            free(blobmsg_format_json(first, false));
    }
}

} // namespace
