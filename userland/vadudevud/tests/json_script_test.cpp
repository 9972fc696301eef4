// Rule scripts: a table of (rules, variables) against the host calls and
// errors they must produce, plus includes, aborts and host hooks.
#include <vadudevud/blobmsg_json.h>
#include <vadudevud/json_script.h>

#include <json-c/json.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs small JSON rule scripts through json_script and compares what reaches the host with the
// expected list. Rules are parsed from JSON and converted to blobmsg, and the context then calls
// the handlers for commands, errors, variables and files. Commands and errors go into one shared
// log, so their relative order is checked too. The handlers find their state through active_host,
// which the Script fixture sets before it initializes the context.
struct Host {
    json_script_ctx ctx{};
    std::vector<std::string> log;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> extra_vars;
    int loads = 0;
};

Host *active_host;
// There is one active host at a time, and the check makes sure that a handler was called with that
// host's own context.
Host *host_of(json_script_ctx *ctx)
{
    EXPECT_EQ(ctx, &active_host->ctx);
    return active_host;
}

void on_command(json_script_ctx *ctx, const char *name, blob_attr *cmd, blob_attr *)
{
    Host *h = host_of(ctx);
    // The formatted text is a separate allocation that the caller frees. For an array it includes
    // the brackets, so a command without arguments is logged as its name followed by [].
    char *args = blobmsg_format_json(cmd, true);
    h->log.push_back(std::string(name) + args);
    free(args);
    if (!strcmp(name, "stop"))
        ctx->abort = true;
}

void on_error(json_script_ctx *ctx, const char *msg, blob_attr *)
{
    host_of(ctx)->log.push_back(std::string("error: ") + msg);
}

const char *on_var(json_script_ctx *ctx, const char *name, blob_attr *)
{
    Host *h = host_of(ctx);
    auto it = h->extra_vars.find(name);
    // The string belongs to the map, so extra_vars must not change while a run may still use it. A
    // null result means the host does not know the name either.
    return it == h->extra_vars.end() ? nullptr : it->second.c_str();
}

// Rule files are JSON arrays; converted to one blobmsg element each.
json_script_file *make_file(const char *name, const std::string &json)
{
    json_object *obj = json_tokener_parse(json.c_str());
    EXPECT_NE(obj, nullptr) << json;
    blob_buf b{};
    blobmsg_buf_init(&b);
    EXPECT_TRUE(blobmsg_add_json_element(&b, "", obj));
    json_object_put(obj);
    blob_attr *attr = static_cast<blob_attr *>(blob_data(b.head));
    // The rules are the single element inside the buffer, so the pointer skips the buffer's own
    // header and the length includes that element's padding.
    json_script_file *f = json_script_file_from_blobmsg(name, attr, int(blob_pad_len(attr)));
    // The file is used after this release, so it must hold its own copy of the rules and not point
    // into the buffer.
    blob_buf_free(&b);
    return f;
}

json_script_file *on_file(json_script_ctx *ctx, const char *name)
{
    Host *h = host_of(ctx);
    auto it = h->files.find(name);
    if (it == h->files.end())
        return nullptr;
    // Counts real loads, which shows whether the context asks again for a file it already has.
    h->loads++;
    return make_file(name, it->second);
}

// Owns the variable block for a run, so it has to outlive each call that is given b.head.
struct Vars {
    blob_buf b{};
    explicit Vars(const std::string &json)
    {
        blobmsg_buf_init(&b);
        EXPECT_TRUE(blobmsg_add_json_from_string(&b, json.c_str())) << json;
    }
    ~Vars() { blob_buf_free(&b); }
};

struct Script : ::testing::Test {
    Host h;
    // The handlers are assigned before json_script_init, and the tests rely on them afterwards, so
    // that call must leave them in place.
    void SetUp() override
    {
        active_host = &h;
        h.ctx.handle_command = on_command;
        h.ctx.handle_error = on_error;
        h.ctx.handle_var = on_var;
        h.ctx.handle_file = on_file;
        json_script_init(&h.ctx);
    }
    void TearDown() override { json_script_free(&h.ctx); }
    std::vector<std::string> run(const char *name, const std::string &vars)
    {
        h.log.clear();
        Vars v(vars);
        json_script_run(&h.ctx, name, v.b.head);
        return h.log;
    }
};

using Log = std::vector<std::string>;

TEST_F(Script, RulesAndVariablesGiveTheExpectedCalls)
{
    // Some results are easy to get wrong. An empty "and" is true and an empty "or" is false. A
    // wrong element type logs an error and runs neither branch, but an "or" that is already true
    // never looks at the junk behind it. A "not" without an argument and an unterminated variable
    // in "isdir" also run neither branch, though without an error. A pattern that does not compile
    // counts as no match. In "%DEVNAME%%%" the variable gives sda and the remaining %% gives one
    // percent sign.
    struct Case { const char *rules; const char *vars; Log expect; } cases[] = {
        {R"([["if", ["eq", "ACTION", "add"], ["exec", "/bin/true"]]])", R"({"ACTION": "add"})", {"exec[\"/bin/true\"]"}},
        {R"([["if", ["eq", "ACTION", "add"], ["exec", "/bin/true"]]])", R"({"ACTION": "remove"})", {}},
        {R"([["if", ["eq", "A", ["x", "y"]], ["hit"]]])", R"({"A": "y"})", {"hit[]"}},
        {R"([["if", ["eq", "A", ["x", "y"]], ["hit"], ["miss"]]])", R"({"A": "z"})", {"miss[]"}},
        {R"([["if", ["eq", "A", 5], ["hit"], ["miss"]]])", R"({"A": "5"})", {"error: Unexpected element type"}},
        {R"([["if", ["eq", "A", ["x", 1]], ["hit"], ["miss"]]])", R"({"A": "x"})", {"error: Unexpected element type"}},
        {R"([["if", ["eq", "MISSING", "x"], ["hit"], ["miss"]]])", R"({})", {"miss[]"}},
        {R"([["if", ["has", ["X", "Y"]], ["hit"]]])", R"({"Y": "1"})", {"hit[]"}},
        {R"([["if", ["has", "X"], ["hit"], ["miss"]]])", R"({"Y": "1"})", {"miss[]"}},
        {R"([["if", ["has", ["X", 3]], ["hit"], ["miss"]]])", R"({})", {"error: Unexpected element type"}},
        {R"([["if", ["and"], ["t"], ["f"]], ["if", ["or"], ["t2"], ["f2"]]])", R"({})", {"t[]", "f2[]"}},
        {R"([["if", ["and", ["has", "A"], ["eq", "A", "1"]], ["both"]]])", R"({"A": "1"})", {"both[]"}},
        {R"([["if", ["or", ["has", "B"], ["eq", "A", "1"]], ["either"]]])", R"({"A": "1"})", {"either[]"}},
        {R"([["if", ["or", ["has", "A"], "junk"], ["short-circuit"]]])", R"({"A": "1"})", {"short-circuit[]"}},
        {R"([["if", ["and", ["has", "A"], "junk"], ["t"], ["f"]]])", R"({"A": "1"})", {"error: Unexpected element type"}},
        {R"([["if", ["not", ["eq", "A", "x"]], ["hit"]]])", R"({"A": "y"})", {"hit[]"}},
        {R"([["if", ["not"], ["t"], ["f"]]])", R"({})", {}},
        {R"([["if", ["regex", "DEV", "^sd[a-z]$"], ["disk"]]])", R"({"DEV": "sdb"})", {"disk[]"}},
        {R"([["if", ["regex", "DEV", ["^mmc", "blk"]], ["flash"], ["other"]]])", R"({"DEV": "mmcblk0"})", {"flash[]"}},
        {R"([["if", ["regex", "DEV", "("], ["t"], ["f"]]])", R"({"DEV": "("})", {"f[]"}},
        {R"([["if", ["isdir", "%D%"], ["dir"], ["nodir"]]])", R"({"D": "/tmp"})", {"dir[]"}},
        {R"([["if", ["isdir", "%D%/nonexistent"], ["dir"], ["nodir"]]])", R"({"D": "/tmp"})", {"nodir[]"}},
        {R"([["if", ["isdir", "%D"], ["dir"], ["nodir"]]])", R"({"D": "/tmp"})", {}},
        {R"([["if", ["custom", "x"], ["t"], ["f"]]])", R"({})", {"error: Unknown expression type"}},
        {R"([["node", "%DEVNAME%%%"]])", R"({"DEVNAME": "sda"})", {"node[\"sda%\"]"}},
        {R"([["node", "%DEVNAME"], ["next"]])", R"({"DEVNAME": "sda"})",
         {"error: Unterminated variable reference in string", "next[]"}},
        {R"([["node", "a%%b", "%X%-%Y%", "%NOPE%"]])", R"({"X": "1", "Y": "2"})", {"node[\"a%b\",\"1-2\",\"\"]"}},
        {R"([["mixed", 5, true, null, {"k": "v"}, "x%A%"]])", R"({"A": "v"})",
         {"mixed[5,true,null,{\"k\": \"v\"},\"xv\"]"}},
        {R"([["a"], ["if", ["eq", "A", "1"], ["return"]], ["b"]])", R"({"A": "1"})", {"a[]"}},
        {R"([["a"], ["if", ["eq", "A", "1"], ["return"]], ["b"]])", R"({"A": "2"})", {"a[]", "b[]"}},
        {R"([[["if", ["has", "A"], [["x"], ["return"], ["y"]]]], ["z"]])", R"({"A": "1"})", {"x[]"}},
        {R"([["case", "ACTION", {"add": ["added"], "remove": ["removed"]}]])", R"({"ACTION": "remove"})", {"removed[]"}},
        {R"([["case", "ACTION", {"add": ["added"]}], ["after"]])", R"({"ACTION": "change"})", {"after[]"}},
        {R"([["a"], "junk", 7, ["b"]])", R"({})", {"a[]", "error: Unexpected element type", "error: Unexpected element type", "b[]"}},
        {R"([["stop"], ["after"]])", R"({})", {"stop[]"}},
        {R"([["host", "%HOSTVAR%"]])", R"({})", {"host[\"from host\"]"}},
        {R"([])", R"({})", {}},
        {R"([[]])", R"({})", {}},
    };
    h.extra_vars["HOSTVAR"] = "from host";
    int n = 0;
    for (auto &c : cases) {
        // The context keeps loaded files by name, so each case needs a name of its own. A repeated
        // name would run the earlier rules again.
        std::string name = "case" + std::to_string(n++);
        h.files[name] = c.rules;
        EXPECT_EQ(run(name.c_str(), c.vars), c.expect) << c.rules << " with " << c.vars;
    }
}

TEST_F(Script, RecursiveIncludeIsRefusedOnce)
{
    h.files["self"] = R"([["include", "self"], ["x"]])";
    // The outer run already marks the file as being executed, so the include inside it is refused.
    // The refusal does not end the script, and the rule after it still runs.
    EXPECT_EQ(run("self", "{}"), (Log{"error: Recursive include", "x[]"}));
    // The next run may enter the file again.
    EXPECT_EQ(run("self", "{}"), (Log{"error: Recursive include", "x[]"}));
    EXPECT_EQ(h.loads, 1);  // loaded once, kept in the context
}

TEST_F(Script, IncludedReturnEndsOnlyTheIncludedFile)
{
    h.files["main"] = R"([["include", "sub"], ["after"], ["include", "missing"], ["end"]])";
    h.files["sub"] = R"([["s1"], ["return"], ["s2"]])";
    // The return skips s2 but not the rest of main. A missing include is passed over without an
    // error, and so is a missing top-level file.
    EXPECT_EQ(run("main", "{}"), (Log{"s1[]", "after[]", "end[]"}));
    EXPECT_EQ(run("nothing-here", "{}"), Log{});
}

TEST_F(Script, ChainedFilesRunInTurn)
{
    json_script_file *a = make_file(nullptr, R"([["first"]])");
    json_script_file *b = make_file(nullptr, R"([["second"]])");
    ASSERT_NE(a, nullptr);
    a->next = b;
    Vars v("{}");
    // These files never enter the context's own set, so the test frees each one itself.
    json_script_run_file(&h.ctx, a, v.b.head);
    EXPECT_EQ(h.log, (Log{"first[]", "second[]"}));
    free(a);
    free(b);
}

TEST_F(Script, EvalStringAndFindVar)
{
    Vars v(R"({"A": "1", "N": 5})");
    blob_buf b{};
    blobmsg_buf_init(&b);
    void *c = blobmsg_open_array(&b, nullptr);
    EXPECT_EQ(json_script_eval_string(&h.ctx, v.b.head, &b, "x%A%y"), 0);
    // Reports the unterminated reference with -1 but still adds the text, which is why "50%"
    // appears in the array below.
    EXPECT_EQ(json_script_eval_string(&h.ctx, v.b.head, &b, "50%"), -1);
    blobmsg_close_array(&b, c);
    char *out = blobmsg_format_json(static_cast<blob_attr *>(blob_data(b.head)), true);
    EXPECT_STREQ(out, R"(["x1y","50%"])");
    free(out);
    blob_buf_free(&b);
    EXPECT_STREQ(json_script_find_var(&h.ctx, v.b.head, "A"), "1");
    EXPECT_EQ(json_script_find_var(&h.ctx, v.b.head, "N"), nullptr);  // not a string
}

TEST_F(Script, MutatedRulesNeverCrash)
{
    json_script_file *good = make_file("fuzz", R"([["if", ["and", ["eq", "A", ["x", "y"]], ["not", ["has", "B"]]],
        [["cmd", "%A%", 1, true], ["case", "A", {"y": [["hit"], ["return"]]}]], ["else"]],
        ["if", ["regex", "A", "^[xy]$"], ["include", "fuzz"]], ["tail", "%%", "%B"]])");
    ASSERT_NE(good, nullptr);
    // The whole block with its padding is copied, so that each round starts from intact bytes and
    // changes do not pile up.
    size_t len = blob_pad_len(good->data);
    std::vector<uint8_t> orig(reinterpret_cast<uint8_t *>(good->data), reinterpret_cast<uint8_t *>(good->data) + len);
    free(good);
    Vars v(R"({"A": "y"})");
    // The fixed seed makes each run try the same changes, so a crash can be reproduced.
    std::mt19937 rng(99);
    for (int iter = 0; iter < 5000; iter++) {
        std::vector<uint8_t> m = orig;
        int flips = 1 + int(rng() % 3);
        for (int k = 0; k < flips; k++)
            m[4 + rng() % (len - 4)] = uint8_t(rng());
        json_script_file *f = json_script_file_from_blobmsg(nullptr, m.data(), int(len));
        ASSERT_NE(f, nullptr);
        h.log.clear();
        // The log is not compared, since altered rules may do anything within the language. The
        // test passes if all 5000 rounds come back.
        json_script_run_file(&h.ctx, f, v.b.head);
        free(f);
    }
}

// The header's length field is checked against the size given: 40 does not fit in 8 bytes. Two
// bytes are too few even for the four-byte header.
TEST(ScriptFile, MalformedBlocksAreRefused)
{
    char bytes[8] = {0, 0, 0, 40, 0, 0, 0, 0};  // claims 40 bytes
    EXPECT_EQ(json_script_file_from_blobmsg("x", bytes, sizeof(bytes)), nullptr);
    EXPECT_EQ(json_script_file_from_blobmsg("x", bytes, 2), nullptr);
}

} // namespace
