// Lookup pointers, change operations and their change records, section to
// blob conversion and comparison.
#include "vek_test_util.h"

#include <vek/vek_blob.h>

#include <gtest/gtest.h>

#include <vector>

using namespace vek_test;

namespace {

// Sections 0 and 1 are named lan and wan; 2 (switch) and 3 (route) get generated names. The item x
// stands twice in dns so that deleting by value and deleting by index give different results.
const char fixture[] =
    "config interface lan\n"
    "\toption proto static\n"
    "\tlist dns a\n"
    "\tlist dns x\n"
    "\tlist dns b\n"
    "\tlist dns x\n"
    "config interface wan\n"
    "\toption proto dhcp\n"
    "\toption mtu 1500\n"
    "config switch\n"
    "\toption name sw0\n"
    "config route\n"
    "\toption target 10.0.0.0\n";

// A context whose configuration directory is empty, with the fixture
// imported as package "network" keeping change records.
struct loaded {
    // Declared before ctx and so destroyed after it: the directory outlives the context that is
    // set up to use it.
    temp_dir dir;
    context ctx;
    vek_package *p = nullptr;
    loaded()
    {
        vek_set_confdir(ctx, dir.str().c_str());
        vek_set_savedir(ctx, (dir / "save").c_str());
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function with a
        // value, which a constructor does not allow.
        EXPECT_EQ(import_text(ctx, fixture, "network", &p), VEK_OK);
        // Without this mark the operations would have no reason to keep records for an imported
        // package, and records() is what the tables compare.
        p->has_delta = true;
    }
    // Walks the list from its first element, counting from 0. There is no bounds check, so i must
    // be below the number of sections.
    std::string section_name(int i) const
    {
        vek_element *e = p->sections.first;
        while (i-- > 0)
            e = e->next;
        return e->name;
    }
    // Gives the unsaved changes in the text form used by the expected tables, oldest first, with
    // "network" as the package name.
    std::vector<std::string> records() const
    {
        std::vector<std::string> out;
        for (const vek_delta &d : p->delta)
            out.push_back(vek_delta_format("network", d));
        return out;
    }
};

// ---------------------------------------------------------------------------
// Pointers.

struct ptr_case {
    const char *text;
    // Allows section references such as "@interface[0]"; the same reference with false gives
    // VEK_ERR_INVAL.
    bool extended;
    int rc;
    // True when each named part exists. A missing section or option is still VEK_OK, just not
    // complete.
    bool complete = false;
    // The kind of the deepest part that the text names, whether or not that part exists.
    int target = 0;
    const char *section = nullptr; // resolved section name ("$3" = name of section 3)
    const char *option = nullptr;
    const char *value = nullptr;
};

// GoogleTest finds this by argument lookup and prints the pointer text in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const ptr_case &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class PtrTable : public ::testing::TestWithParam<ptr_case> {};

TEST_P(PtrTable, Lookup)
{
    const ptr_case &c = GetParam();
    loaded l;
    // The lookup takes a writable buffer, so it works on a copy and leaves the table's literal
    // alone.
    std::string text = c.text;
    vek_ptr ptr;
    int rc = vek_lookup_ptr(l.ctx, &ptr, text.data(), c.extended);
    ASSERT_EQ(rc, c.rc);
    // The context keeps the code of its latest call, and a success has to set it back to VEK_OK as
    // well.
    EXPECT_EQ(l.ctx->err, c.rc);
    if (rc)
        return;
    // The double negation turns the masked flag into 0 or 1; otherwise its bit value would be
    // compared with a bool.
    EXPECT_EQ(!!(ptr.flags & VEK_LOOKUP_COMPLETE), c.complete);
    EXPECT_EQ(ptr.target, c.target);
    std::string want = c.section ? c.section : "";
    // Generated names are not written into the table. "$3" has two characters, so one digit
    // follows the sign, and it becomes the name of section 3.
    if (want.size() == 2 && want[0] == '$')
        want = l.section_name(want[1] - '0');
    // Null is mapped to an empty string on both sides, so a part that is absent can be compared
    // without reading a null pointer.
    EXPECT_EQ(ptr.section ? ptr.section : "", want);
    EXPECT_STREQ(ptr.option ? ptr.option : "", c.option ? c.option : "");
    EXPECT_STREQ(ptr.value ? ptr.value : "", c.value ? c.value : "");
    if (c.complete) {
        // For a complete pointer, last is the deepest element found: the option, else the section,
        // else the package. The casts give the branches one common type.
        EXPECT_EQ(ptr.last, c.option ? (vek_element *)ptr.o : c.section ? (vek_element *)ptr.s : ptr.p);
    }
}

// Negative indexes count from the end: with two interfaces, [-1] is wan and [-3] lies before the
// first. "@[n]" counts sections of every type. A reference without a match keeps its own text as
// section name, while a match is replaced by the real name. The value starts after the first "=",
// so "a=b" stays whole. Malformed references give VEK_ERR_INVAL, bad characters or too many parts
// VEK_ERR_PARSE, and a package that is not in the empty directory VEK_ERR_NOTFOUND.
const ptr_case ptr_cases[] = {
    {"network", true, VEK_OK, true, VEK_TYPE_PACKAGE, nullptr, nullptr, nullptr},
    {"network.lan", true, VEK_OK, true, VEK_TYPE_SECTION, "lan", nullptr, nullptr},
    {"network.lan.proto", true, VEK_OK, true, VEK_TYPE_OPTION, "lan", "proto", nullptr},
    {"network.lan.nope", true, VEK_OK, false, VEK_TYPE_OPTION, "lan", "nope", nullptr},
    {"network.nope", true, VEK_OK, false, VEK_TYPE_SECTION, "nope", nullptr, nullptr},
    {"network.lan.proto=a=b", true, VEK_OK, true, VEK_TYPE_OPTION, "lan", "proto", "a=b"},
    {"network.lan=", true, VEK_OK, true, VEK_TYPE_SECTION, "lan", nullptr, ""},
    {"network.@interface[0].proto", true, VEK_OK, true, VEK_TYPE_OPTION, "lan", "proto", nullptr},
    {"network.@interface[-1]", true, VEK_OK, true, VEK_TYPE_SECTION, "wan", nullptr, nullptr},
    {"network.@[1]", true, VEK_OK, true, VEK_TYPE_SECTION, "wan", nullptr, nullptr},
    {"network.@[-1]", true, VEK_OK, true, VEK_TYPE_SECTION, "$3", nullptr, nullptr},
    {"network.@switch[0].name", true, VEK_OK, true, VEK_TYPE_OPTION, "$2", "name", nullptr},
    {"network.@interface[2]", true, VEK_OK, false, VEK_TYPE_SECTION, "@interface[2]", nullptr, nullptr},
    {"network.@interface[-3]", true, VEK_OK, false, VEK_TYPE_SECTION, "@interface[-3]", nullptr, nullptr},
    {"network.@interface[0].nope", true, VEK_OK, false, VEK_TYPE_OPTION, "lan", "nope", nullptr},
    {"network.@interface[x]", true, VEK_ERR_INVAL},
    {"network.@interface[0]x", true, VEK_ERR_INVAL},
    {"network.@interface[]", true, VEK_ERR_INVAL},
    {"network.@interface[-]", true, VEK_ERR_INVAL},
    {"network.@inter face[0]", true, VEK_ERR_INVAL},
    {"network.@interface[0]", false, VEK_ERR_INVAL},
    {"network.lan.proto.x", true, VEK_ERR_PARSE},
    {"net work.lan", true, VEK_ERR_PARSE},
    {"-network", true, VEK_ERR_PARSE},
    {"network.lan.pro-to", true, VEK_ERR_PARSE},
    {"network.lan.proto=\x01", true, VEK_ERR_PARSE},
    {"", true, VEK_ERR_INVAL},
    // Package names never leave the configuration directory.
    {"../network.lan", true, VEK_ERR_PARSE},
    {"a/b.lan", true, VEK_ERR_PARSE},
    {"missing.lan", true, VEK_ERR_NOTFOUND},
};

INSTANTIATE_TEST_SUITE_P(Cases, PtrTable, ::testing::ValuesIn(ptr_cases));

TEST(Ptr, NullArguments)
{
    context ctx;
    vek_ptr ptr;
    EXPECT_EQ(vek_parse_ptr(ctx, &ptr, nullptr), VEK_ERR_INVAL);
    // A null context has no place to store an error, so the return value is the only report.
    EXPECT_EQ(vek_parse_ptr(nullptr, &ptr, nullptr), VEK_ERR_INVAL);
    EXPECT_EQ(vek_set(nullptr, &ptr), VEK_ERR_INVAL);
    EXPECT_EQ(vek_set(ctx, nullptr), VEK_ERR_INVAL);
}

TEST(Ptr, LookupNext)
{
    loaded l;
    // Null starts the search at the head of the list. The second search below is given the element
    // found by the first.
    vek_element *e = nullptr;
    EXPECT_EQ(vek_lookup_next(l.ctx, &e, &l.p->sections, "wan"), VEK_OK);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(static_cast<vek_section *>(e)->type_name, "interface");
    EXPECT_EQ(vek_lookup_next(l.ctx, &e, &l.p->sections, "nope"), VEK_ERR_NOTFOUND);
}

// ---------------------------------------------------------------------------
// Operations.

enum op_kind { SET, ADD_LIST, DEL_LIST, DELETE, RENAME, REORDER, ADD_SECTION };

struct op_step {
    op_kind op;
    const char *arg;   // pointer text; for REORDER "section=pos"; ADD_SECTION the type
    // Expected result of parsing and operation together: whichever of them fails first supplies
    // it.
    int rc;
};

// A case passes only if the steps, the whole resulting tree and the full list of records match, so
// an unwanted side effect on another section shows up too.
struct op_case {
    const char *what;
    std::vector<op_step> steps;
    // Expected sections after the steps, written as "name:type:opt=v,list=[a|b]"
    // ("$n" stands for the generated name of fixture section n).
    std::vector<std::string> tree;
    std::vector<std::string> records;   // "$n" as above
};

void PrintTo(const op_case &c, std::ostream *os) { *os << c.what; }

// Section and option order are part of the result, so moves and in-place changes can be told from
// a delete followed by an append. The fixture's lan gives
// "lan:interface:proto=static,dns=[a|x|b|x]".
std::string describe(vek_section *s)
{
    std::string r = s->name + ":" + s->type_name + ":";
    bool first = true;
    for (vek_option *o : vek_each<vek_option>(s->options)) {
        if (!first)
            r += ",";
        first = false;
        r += o->name + "=";
        if (o->kind == VEK_TYPE_STRING) {
            r += o->value;
        } else {
            r += "[";
            for (size_t i = 0; i < o->items.size(); i++)
                r += (i ? "|" : "") + o->items[i];
            r += "]";
        }
    }
    return r;
}

// Puts the real names in place of "$0", "$1" and so on. The search restarts after each
// replacement, which requires that no name contains its own key. "$1" would also match the start
// of "$10", so the tables have to stay within ten names.
std::string expand(const loaded &l, const std::vector<std::string> &names, std::string s)
{
    for (size_t i = 0; i < names.size(); i++) {
        std::string key = "$" + std::to_string(i);
        for (size_t at; (at = s.find(key)) != std::string::npos;)
            s.replace(at, key.size(), names[i]);
    }
    return s;
}

class OpTable : public ::testing::TestWithParam<op_case> {};

TEST_P(OpTable, TreeAndRecords)
{
    const op_case &c = GetParam();
    loaded l;
    // Names are taken before the steps run. Afterwards a section may be renamed, moved or gone,
    // yet a record such as "@network.$2='sw'" still needs the old name.
    std::vector<std::string> names;
    for (int i = 0; i < 4; i++)
        names.push_back(l.section_name(i));
    for (const op_step &st : c.steps) {
        std::string text = st.arg;
        vek_ptr ptr;
        int rc;
        switch (st.op) {
        // The GNU "?:" yields the parse result if it is nonzero and otherwise runs the operation,
        // so a text that does not parse never reaches vek_set.
        case SET: rc = vek_parse_ptr(l.ctx, &ptr, text.data()) ?: vek_set(l.ctx, &ptr); break;
        case ADD_LIST: rc = vek_parse_ptr(l.ctx, &ptr, text.data()) ?: vek_add_list(l.ctx, &ptr); break;
        case DEL_LIST: rc = vek_parse_ptr(l.ctx, &ptr, text.data()) ?: vek_del_list(l.ctx, &ptr); break;
        case DELETE: rc = vek_parse_ptr(l.ctx, &ptr, text.data()) ?: vek_delete(l.ctx, &ptr); break;
        case RENAME: rc = vek_parse_ptr(l.ctx, &ptr, text.data()) ?: vek_rename(l.ctx, &ptr); break;
        case REORDER:
            // Reordering takes a section, not a pointer, so the reference is resolved first. The
            // text after "=" is the position, and the section has to exist for ptr.s to be usable.
            rc = vek_lookup_ptr(l.ctx, &ptr, text.data(), true);
            if (!rc)
                rc = vek_reorder_section(l.ctx, ptr.s, atoi(ptr.value));
            break;
        case ADD_SECTION: {
            vek_section *s = nullptr;
            rc = vek_add_section(l.ctx, l.p, st.arg, &s);
            // The first section added becomes "$4" and the next "$5", following the four of the
            // fixture.
            if (!rc)
                names.push_back(s->name);
            break;
        }
        }
        // Later steps build on earlier ones, so a wrong result ends the case here instead of
        // causing misleading tree differences.
        ASSERT_EQ(rc, st.rc) << st.arg;
        EXPECT_EQ(l.ctx->err, st.rc) << st.arg;
    }
    std::vector<std::string> tree, want_tree, want_records;
    for (vek_section *s : vek_each<vek_section>(l.p->sections))
        tree.push_back(describe(s));
    for (const std::string &t : c.tree)
        want_tree.push_back(expand(l, names, t));
    for (const std::string &r : c.records)
        want_records.push_back(expand(l, names, r));
    EXPECT_EQ(tree, want_tree);
    EXPECT_EQ(l.records(), want_records);
}

// These strings stand above op_cases because dynamic initialisation within one source file runs
// from top to bottom, and the table's rows copy and extend them.
const std::string LAN = "lan:interface:proto=static,dns=[a|x|b|x]";
const std::string WAN = "wan:interface:proto=dhcp,mtu=1500";
const std::string SW = "$2:switch:name=sw0";
const std::string RT = "$3:route:target=10.0.0.0";

// The first character of a record tells the operation: none for set, "|" add_list, "~" del_list,
// "-" delete, "@" rename, "^" reorder, "+" add_section. References are recorded under the resolved
// name. Calls that succeed without changing the tree leave no record, such as setting an equal
// value or deleting index 4 of a list with indexes 0 to 3. A reorder to 99 lands last but is
// recorded with 99, the position asked for; moving the last section to 7 changes nothing and
// records nothing.
const op_case op_cases[] = {
    {"set appends a missing option", {{SET, "network.lan.ipaddr=10.0.0.1", 0}},
     {LAN + ",ipaddr=10.0.0.1", WAN, SW, RT}, {"network.lan.ipaddr='10.0.0.1'"}},
    {"set of an equal value records nothing", {{SET, "network.wan.proto=dhcp", 0}},
     {LAN, WAN, SW, RT}, {}},
    {"set of a new value in place", {{SET, "network.wan.proto=pppoe", 0}, {SET, "network.wan.proto=ppp", 0}},
     {LAN, "wan:interface:proto=ppp,mtu=1500", SW, RT},
     {"network.wan.proto='pppoe'", "network.wan.proto='ppp'"}},
    {"set of a list makes a string at the same place", {{SET, "network.lan.dns=9.9.9.9", 0}},
     {"lan:interface:proto=static,dns=9.9.9.9", WAN, SW, RT}, {"network.lan.dns='9.9.9.9'"}},
    {"set to empty deletes an option", {{SET, "network.wan.proto=", 0}},
     {LAN, "wan:interface:mtu=1500", SW, RT}, {"network.wan.proto=''"}},
    {"set to empty of a missing option does nothing", {{SET, "network.wan.nope=", 0}},
     {LAN, WAN, SW, RT}, {}},
    {"set without a value", {{SET, "network.wan.proto", VEK_ERR_INVAL}}, {LAN, WAN, SW, RT}, {}},
    {"set of an option in a missing section", {{SET, "network.nope.x=1", VEK_ERR_INVAL}},
     {LAN, WAN, SW, RT}, {}},
    {"set creates a named section", {{SET, "network.guest=interface", 0}},
     {LAN, WAN, SW, RT, "guest:interface:"}, {"network.guest='interface'"}},
    {"set changes a section type", {{SET, "network.@switch[0]=switch2", 0}, {SET, "network.lan=interface", 0}},
     {LAN, WAN, "$2:switch2:name=sw0", RT}, {"network.$2='switch2'"}},
    {"set of a section to empty deletes it", {{SET, "network.wan=", 0}},
     {LAN, SW, RT}, {"network.wan=''"}},
    {"set of a type with a blank", {{SET, "network.lan=a b", VEK_ERR_INVAL}}, {LAN, WAN, SW, RT}, {}},
    {"add_list to a string option", {{ADD_LIST, "network.wan.proto=b", 0}},
     {LAN, "wan:interface:proto=[dhcp|b],mtu=1500", SW, RT}, {"|network.wan.proto='b'"}},
    {"add_list creates a list", {{ADD_LIST, "network.wan.dns=1", 0}, {ADD_LIST, "network.wan.dns=2", 0}},
     {LAN, "wan:interface:proto=dhcp,mtu=1500,dns=[1|2]", SW, RT},
     {"|network.wan.dns='1'", "|network.wan.dns='2'"}},
    {"add_list needs an option of an existing section",
     {{ADD_LIST, "network.wan=1", VEK_ERR_INVAL}, {ADD_LIST, "network.nope.x=1", VEK_ERR_INVAL},
      {ADD_LIST, "network.wan.x", VEK_ERR_INVAL}},
     {LAN, WAN, SW, RT}, {}},
    {"del_list removes every equal item", {{DEL_LIST, "network.lan.dns=x", 0}},
     {"lan:interface:proto=static,dns=[a|b]", WAN, SW, RT}, {"~network.lan.dns='x'"}},
    {"del_list of a string or missing option does nothing",
     {{DEL_LIST, "network.wan.proto=dhcp", 0}, {DEL_LIST, "network.wan.nope=1", 0},
      {DEL_LIST, "network.nope.x=1", VEK_ERR_INVAL}},
     {LAN, WAN, SW, RT}, {}},
    {"delete by index removes one item", {{DELETE, "network.lan.dns=1", 0}},
     {"lan:interface:proto=static,dns=[a|b|x]", WAN, SW, RT}, {"-network.lan.dns='1'"}},
    {"delete by an index past the end", {{DELETE, "network.lan.dns=4", 0}}, {LAN, WAN, SW, RT}, {}},
    {"delete by a non-numeric index is an invalid argument",
     {{DELETE, "network.lan.dns=x", VEK_ERR_INVAL}, {DELETE, "network.lan.dns=1x", VEK_ERR_INVAL},
      {DELETE, "network.lan.dns=-1", VEK_ERR_INVAL}},
     {LAN, WAN, SW, RT}, {}},
    {"delete of an option and of a section",
     {{DELETE, "network.lan.dns", 0}, {DELETE, "network.@route[0]", 0}},
     {"lan:interface:proto=static", WAN, SW}, {"-network.lan.dns", "-network.$3"}},
    {"delete of missing entries",
     {{DELETE, "network.nope", VEK_ERR_NOTFOUND}, {DELETE, "network.lan.nope", VEK_ERR_NOTFOUND},
      {DELETE, "network", VEK_ERR_INVAL}},
     {LAN, WAN, SW, RT}, {}},
    {"rename of a generated name makes a named section", {{RENAME, "network.@switch[0]=sw", 0}},
     {LAN, WAN, "sw:switch:name=sw0", RT}, {"@network.$2='sw'"}},
    {"rename of an option", {{RENAME, "network.wan.mtu=size", 0}},
     {LAN, "wan:interface:proto=dhcp,size=1500", SW, RT}, {"@network.wan.mtu='size'"}},
    {"rename onto an existing section is refused",
     {{RENAME, "network.lan=wan", VEK_ERR_DUPLICATE}, {RENAME, "network.@route[0]=lan", VEK_ERR_DUPLICATE}},
     {LAN, WAN, SW, RT}, {}},
    {"rename onto an existing option is refused", {{RENAME, "network.wan.mtu=proto", VEK_ERR_DUPLICATE}},
     {LAN, WAN, SW, RT}, {}},
    {"rename to a name that no pointer can address", {{RENAME, "network.lan=a.b", VEK_ERR_INVAL}, {RENAME, "network.lan=a b", VEK_ERR_INVAL}},
     {LAN, WAN, SW, RT}, {}},
    {"rename of a missing section", {{RENAME, "network.nope=x", VEK_ERR_NOTFOUND}}, {LAN, WAN, SW, RT}, {}},
    {"reorder to the front", {{REORDER, "network.@route[0]=0", 0}},
     {RT, LAN, WAN, SW}, {"^network.$3='0'"}},
    {"reorder past the end lands last", {{REORDER, "network.lan=99", 0}},
     {WAN, SW, RT, LAN}, {"^network.lan='99'"}},
    {"reorder to the same place records nothing", {{REORDER, "network.wan=1", 0}, {REORDER, "network.@route[0]=7", 0}},
     {LAN, WAN, SW, RT}, {}},
    {"add_section names the section at once",
     {{ADD_SECTION, "route", 0}, {ADD_SECTION, "route", 0}},
     {LAN, WAN, SW, RT, "$4:route:", "$5:route:"}, {"+network.$4='route'", "+network.$5='route'"}},
    {"add_section with a bad type", {{ADD_SECTION, "a b", VEK_ERR_INVAL}, {ADD_SECTION, "", VEK_ERR_INVAL}},
     {LAN, WAN, SW, RT}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpTable, ::testing::ValuesIn(op_cases));

TEST(Ops, AddSectionNamesFromCountAndTypeHash)
{
    loaded l;
    vek_section *s = nullptr;
    ASSERT_EQ(vek_add_section(l.ctx, l.p, "route", &s), VEK_OK);
    // Repeats the hash on its own instead of calling the library, so a change to generated names
    // is noticed. Unsigned arithmetic wraps at 32 bits, and the cast keeps characters above 127
    // from counting as negative.
    uint32_t h = 5381;
    for (char c : std::string("route"))
        h = h * 33 + (unsigned char)c;
    h &= 0x7fffffff;
    char want[16];
    // The new section is the fifth, hence 05, followed by the low 16 bits of the hash as four hex
    // digits. For "route" the hash is 273467572, or 0x104cc8b4, which gives "cfg05c8b4".
    snprintf(want, sizeof want, "cfg05%04x", h & 0xffff);
    EXPECT_EQ(s->name, want);
    // Having a generated name does not make it a named section; the flag stays set.
    EXPECT_TRUE(s->anonymous);
    // The generated name is an ordinary pointer.
    std::string text = "network." + s->name + ".x=1";
    vek_ptr ptr;
    EXPECT_EQ(vek_parse_ptr(l.ctx, &ptr, text.data()) ?: vek_set(l.ctx, &ptr), VEK_OK);
}

TEST(Ops, ReplayedOperationsRecordNothing)
{
    loaded l;
    // The package still has has_delta set from the fixture, so it is this flag alone that
    // suppresses the record. The change itself is made as usual.
    l.ctx->internal = true;
    std::string text = "network.lan.x=1";
    vek_ptr ptr;
    ASSERT_EQ(vek_parse_ptr(l.ctx, &ptr, text.data()) ?: vek_set(l.ctx, &ptr), VEK_OK);
    EXPECT_TRUE(l.p->delta.empty());
}

TEST(Ops, ParseSectionAndHash)
{
    loaded l;
    vek_section *lan = vek_lookup_section(l.ctx, l.p, "lan");
    vek_section *wan = vek_lookup_section(l.ctx, l.p, "wan");
    // Slot i of the result belongs to entry i here. The name dns is asked for as string and as
    // list, to show that name and kind must both match.
    const vek_parse_option opts[] = {
        {"proto", VEK_TYPE_STRING}, {"dns", VEK_TYPE_STRING}, {"dns", VEK_TYPE_LIST}, {"mtu", VEK_TYPE_STRING}};
    vek_option *tb[4];
    vek_parse_section(lan, opts, 4, tb);
    EXPECT_NE(tb[0], nullptr);
    // lan holds dns as a list, so the string slot stays null and the list slot after it is filled.
    EXPECT_EQ(tb[1], nullptr);   // kind differs
    ASSERT_NE(tb[2], nullptr);
    EXPECT_EQ(tb[2]->items.size(), 4u);
    EXPECT_EQ(tb[3], nullptr);
    uint32_t h1 = vek_hash_options(tb, 4);
    vek_option *tb2[4];
    vek_parse_section(lan, opts, 4, tb2);
    // Parsing the same section again must give the same hash, otherwise an unchanged section would
    // look changed.
    EXPECT_EQ(vek_hash_options(tb2, 4), h1);
    vek_parse_section(wan, opts, 4, tb2);
    EXPECT_NE(vek_hash_options(tb2, 4), h1);
    // tb points into the tree, so this edits the option itself. The hash has to follow the content
    // of list items, not just which options are present.
    tb[2]->items[0] = "changed";
    EXPECT_NE(vek_hash_options(tb, 4), h1);
    vek_option *none[1] = {nullptr};
    // A table without any option found still has a defined hash, and null slots are not read.
    EXPECT_EQ(vek_hash_options(none, 1), 0xDEADC0DEu);
}

TEST(Ops, ParseArgumentUsesFileQuoting)
{
    context ctx;
    std::string in = "set 'a b'.c=\"d\\\"e\" f\\ g; next\n\nlast # comment\n";
    FILE *f = fmemopen(in.data(), in.size(), "r");
    std::vector<std::vector<std::string>> cmds;
    std::vector<std::string> cur;
    std::string buf;
    for (;;) {
        const char *arg = nullptr;
        int rc = vek_parse_argument(ctx, f, &buf, &arg);
        // Three outcomes steer the loop: VEK_ERR_NOTFOUND means the input is used up, VEK_OK with
        // a null arg ends a command, and VEK_OK with text is one more word.
        if (rc == VEK_ERR_NOTFOUND)
            break;
        ASSERT_EQ(rc, VEK_OK);
        if (arg) {
            // Copied into a string of its own, because the next call is handed the same buf again.
            cur.push_back(arg);
        } else {
            cmds.push_back(cur);
            cur.clear();
        }
    }
    fclose(f);
    std::vector<std::vector<std::string>> want = {{"set", "a b.c=d\"e", "f g"}, {"next"}, {}, {"last"}};
    EXPECT_EQ(cmds, want);
}

// ---------------------------------------------------------------------------
// Sections as blobs.

struct blob_result {
    blob_buf b{};
    blob_result() { blobmsg_buf_init(&b); }
    ~blob_result() { blob_buf_free(&b); }
    // Members as "name:type:value" (arrays as "name:[v|v]").
    std::vector<std::string> members()
    {
        std::vector<std::string> out;
        blob_attr *a;
        size_t rem;
        blob_for_each_attr(a, b.head, rem) out.push_back(describe(a));
        return out;
    }
    // The leading letter shows the type, so the string 80 ("s80") and the integer 80 ("i80") do
    // not compare equal. Integers are read unsigned and cast back, which makes -5 print as "l-5".
    // Booleans share the INT8 type and print as "b0" or "b1".
    static std::string value(blob_attr *a)
    {
        switch (blobmsg_type(a)) {
        case BLOBMSG_TYPE_STRING: return std::string("s") + blobmsg_get_string(a);
        case BLOBMSG_TYPE_INT64: return "l" + std::to_string((int64_t)blobmsg_get_u64(a));
        case BLOBMSG_TYPE_INT32: return "i" + std::to_string((int32_t)blobmsg_get_u32(a));
        case BLOBMSG_TYPE_INT8: return "b" + std::to_string(blobmsg_get_u8(a));
        default: return "?";
        }
    }
    static std::string describe(blob_attr *a)
    {
        std::string r = std::string(blobmsg_name(a)) + ":";
        // An array has its elements formatted one by one. Only one level is handled: an array
        // within an array would print as "?".
        if (blobmsg_type(a) != BLOBMSG_TYPE_ARRAY)
            return r + value(a);
        r += "[";
        blob_attr *e;
        size_t rem;
        bool first = true;
        blobmsg_for_each_attr(e, a, rem) {
            r += (first ? "" : "|") + value(e);
            first = false;
        }
        return r + "]";
    }
};

struct blob_case {
    const char *what;
    const char *section;   // options of one section in file syntax
    std::vector<blobmsg_policy> params;
    // Element types by parameter index, used for arrays; empty when the case gives none.
    std::vector<vek_blob_param_info> info;
    // Expected return value: the attributes added, where an array counts once however many
    // elements it has.
    int count;
    std::vector<std::string> members;
};

void PrintTo(const blob_case &c, std::ostream *os) { *os << c.what; }

class BlobTable : public ::testing::TestWithParam<blob_case> {};

TEST_P(BlobTable, ToBlob)
{
    const blob_case &c = GetParam();
    context ctx;
    vek_package *p = nullptr;
    ASSERT_EQ(import_text(ctx, std::string("config t s\n") + c.section, "b", &p), VEK_OK);
    // The list only borrows the vectors of the case, which GoogleTest keeps alive during the test.
    // Null instead of an empty info array says that there are no element types.
    vek_blob_param_list list{(int)c.params.size(), c.params.data(),
                             c.info.empty() ? nullptr : c.info.data(), 0, nullptr};
    blob_result r;
    EXPECT_EQ(vek_to_blob(&r.b, static_cast<vek_section *>(p->sections.first), &list), c.count);
    EXPECT_EQ(r.members(), c.members);
}

// A value that does not fit its type is left out, and the others are still added. Numbers follow C
// prefixes, so 0x10 is 16 and 010 is 8, while 12ab and an empty text are refused, leaving three of
// five. 4294967296 is 2^32, too large for INT32 but fine for INT64. In the list 1, x, 0x10 just x
// is dropped. "yes" is not accepted as a boolean.
const blob_case blob_cases[] = {
    {"words of a string split at one and two blanks", "option l 'a b  c'\n",
     {{"l", BLOBMSG_TYPE_ARRAY}}, {}, 1, {"l:[sa|sb|sc]"}},
    {"blanks only give an empty array", "option l ' \t '\n", {{"l", BLOBMSG_TYPE_ARRAY}}, {}, 1, {"l:[]"}},
    {"list items under an array with an element type", "list l 1\nlist l x\nlist l 0x10\n",
     {{"l", BLOBMSG_TYPE_ARRAY}}, {{BLOBMSG_TYPE_INT32}}, 1, {"l:[i1|i16]"}},
    {"booleans", "option a true\noption b 0\noption c yes\noption d 1\noption e false\n",
     {{"a", BLOBMSG_TYPE_BOOL}, {"b", BLOBMSG_TYPE_BOOL}, {"c", BLOBMSG_TYPE_BOOL}, {"d", BLOBMSG_TYPE_BOOL}, {"e", BLOBMSG_TYPE_BOOL}},
     {}, 4, {"a:b1", "b:b0", "d:b1", "e:b0"}},
    {"integers must convert whole", "option a 0x10\noption b 010\noption c 12ab\noption d -5\noption e ''\n",
     {{"a", BLOBMSG_TYPE_INT32}, {"b", BLOBMSG_TYPE_INT32}, {"c", BLOBMSG_TYPE_INT32}, {"d", BLOBMSG_TYPE_INT64}, {"e", BLOBMSG_TYPE_INT64}},
     {}, 3, {"a:i16", "b:i8", "d:l-5"}},
    {"int32 out of range adds nothing", "option a 4294967296\noption b 4294967296\n",
     {{"a", BLOBMSG_TYPE_INT32}, {"b", BLOBMSG_TYPE_INT64}}, {}, 1, {"b:l4294967296"}},
    {"int16, tables and doubles are never produced", "option a 1\n",
     {{"a", BLOBMSG_TYPE_INT16}, {"a", BLOBMSG_TYPE_TABLE}, {"a", BLOBMSG_TYPE_DOUBLE}}, {}, 0, {}},
    {"one option under several types, each type once", "option port 80\n",
     {{"port", BLOBMSG_TYPE_STRING}, {"port", BLOBMSG_TYPE_INT32}, {"port", BLOBMSG_TYPE_STRING}},
     {}, 2, {"port:s80", "port:i80"}},
    {"list options only under arrays", "list l a\n", {{"l", BLOBMSG_TYPE_STRING}}, {}, 0, {}},
    {"section order, not parameter order", "option b 2\noption a 1\n",
     {{"a", BLOBMSG_TYPE_STRING}, {"b", BLOBMSG_TYPE_STRING}}, {}, 2, {"b:s2", "a:s1"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, BlobTable, ::testing::ValuesIn(blob_cases));

TEST(Blob, FurtherListsAndComparison)
{
    context ctx;
    vek_package *p = nullptr;
    ASSERT_EQ(import_text(ctx,
                          "config t a\n\toption name x\n\toption mtu 1500\n"
                          "config t b\n\toption name x\n\toption mtu 1400\n"
                          "config t c\n\toption mtu 1500\n\toption name x\n",
                          "b", &p),
              VEK_OK);
    static const blobmsg_policy more_p[] = {{"mtu", BLOBMSG_TYPE_INT32}};
    static const vek_blob_param_list more = {1, more_p, nullptr, 0, nullptr};
    static const vek_blob_param_list *const next[] = {&more};
    static const blobmsg_policy base_p[] = {{"name", BLOBMSG_TYPE_STRING}};
    // The last two fields chain a further list, so the conversion covers name from this list and
    // mtu from the next one.
    const vek_blob_param_list list = {1, base_p, nullptr, 1, next};

    auto sec = [&](const char *n) { return vek_lookup_section(ctx, p, n); };
    blob_result a, b, c;
    // The count includes the attribute from the further list: one for name and one for mtu.
    EXPECT_EQ(vek_to_blob(&a.b, sec("a"), &list), 2);
    EXPECT_EQ(vek_to_blob(&b.b, sec("b"), &list), 2);
    EXPECT_EQ(vek_to_blob(&c.b, sec("c"), &list), 2);
    EXPECT_EQ(a.members(), (std::vector<std::string>{"name:sx", "mtu:i1500"}));

    // The name is equal, the mtu of the further list differs.
    EXPECT_FALSE(vek_blob_check_equal(a.b.head, b.b.head, &list));
    const vek_blob_param_list base_only = {1, base_p, nullptr, 0, nullptr};
    // Only attributes named by the list take part, so the differing mtu is ignored when the
    // further list is left out.
    EXPECT_TRUE(vek_blob_check_equal(a.b.head, b.b.head, &base_only));
    // Attribute order does not matter.
    EXPECT_TRUE(vek_blob_check_equal(a.b.head, c.b.head, &list));
    // Two missing blobs are equal, while a missing one differs from one with content.
    EXPECT_TRUE(vek_blob_check_equal(nullptr, nullptr, &list));
    EXPECT_FALSE(vek_blob_check_equal(a.b.head, nullptr, &list));

    // Slot diff with and without a bitmap.
    static const blobmsg_policy both_p[] = {{"name", BLOBMSG_TYPE_STRING}, {"mtu", BLOBMSG_TYPE_INT32},
                                            {"none", BLOBMSG_TYPE_STRING}};
    const vek_blob_param_list both = {3, both_p, nullptr, 0, nullptr};
    blob_attr *tb1[3], *tb2[3];
    // Sorts the attributes into slots by policy index: 0 is name, 1 is mtu and 2 stays null, as
    // neither blob has "none".
    blobmsg_parse(both_p, 3, tb1, blob_data(a.b.head), (unsigned)blob_len(a.b.head));
    blobmsg_parse(both_p, 3, tb2, blob_data(b.b.head), (unsigned)blob_len(b.b.head));
    unsigned long bits = 0;
    EXPECT_TRUE(vek_blob_diff(tb1, tb2, &both, &bits));
    // Bit i stands for slot i. Only mtu differs (1500 against 1400), so bit 1 is set and the value
    // is 2. Slot 2 is null on both sides and counts as equal.
    EXPECT_EQ(bits, 2ul);
    EXPECT_TRUE(vek_blob_diff(tb1, tb2, &both, nullptr));
    tb2[1] = nullptr;
    // Cleared before each call so that the bits checked come from that call alone.
    bits = 0;
    EXPECT_TRUE(vek_blob_diff(tb1, tb2, &both, &bits));
    EXPECT_EQ(bits, 2ul);   // set on one side only
    // With mtu gone from both sides just the equal name is left, so there is no difference and no
    // bit.
    tb1[1] = nullptr;
    bits = 0;
    EXPECT_FALSE(vek_blob_diff(tb1, tb2, &both, &bits));
    EXPECT_EQ(bits, 0ul);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// The file backend through the library.

TEST(File, ListLoadSaveCommit)
{
    temp_dir dir;
    std::string conf = dir / "config", save = dir / "save";
    // Only the configuration directory is made here; the save directory is left for vek_save to
    // create.
    std::filesystem::create_directory(conf);
    std::filesystem::create_directory(conf + "/subdir");
    write_file(conf + "/network", fixture);
    write_file(conf + "/other", "");
    // A name with a leading dot, a name with a blank and a directory must all stay out of the
    // listing, while the empty file "other" belongs in it.
    write_file(conf + "/.network.vek-abcdef", "junk");
    write_file(conf + "/bad name", "");

    context ctx;
    vek_set_confdir(ctx, conf.c_str());
    vek_set_savedir(ctx, save.c_str());
    std::vector<std::string> names;
    ASSERT_EQ(vek_list_configs(ctx, &names), VEK_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"network", "other"}));
    EXPECT_EQ(vek_set_backend(ctx, "file"), VEK_OK);
    EXPECT_EQ(vek_set_backend(ctx, nullptr), VEK_ERR_INVAL);
    EXPECT_EQ(vek_set_backend(ctx, "nope"), VEK_ERR_NOTFOUND);

    vek_package *p = nullptr;
    EXPECT_EQ(vek_load(ctx, "../config/network", &p), VEK_ERR_INVAL);
    EXPECT_EQ(vek_load(ctx, "missing", &p), VEK_ERR_NOTFOUND);
    ASSERT_EQ(vek_load(ctx, "network", &p), VEK_OK);
    // The second load is refused, and the lines below go on using p, so the failed call has to
    // leave the loaded package in place.
    EXPECT_EQ(vek_load(ctx, "network", &p), VEK_ERR_DUPLICATE);

    // A quote and a newline are the hard characters for the change file, and both have to survive
    // saving and loading.
    std::string text = "network.lan.x=it's\nnew";
    vek_ptr ptr;
    ASSERT_EQ(vek_parse_ptr(ctx, &ptr, text.data()) ?: vek_set(ctx, &ptr), VEK_OK);
    ASSERT_EQ(vek_save(ctx, p), VEK_OK);
    // The quote is written by closing the quoted text, adding an escaped quote and opening it
    // again. The newline stays as it is inside the quotes, so this one record spans two lines.
    EXPECT_EQ(read_file(save + "/network"), "network.lan.x='it'\\''s\nnew'\n");
    // Saving moves the record from the unsaved list to the saved one instead of dropping it.
    EXPECT_TRUE(p->delta.empty());
    EXPECT_EQ(p->saved_delta.size(), 1u);
    // The new directory is open to its owner only. The mask removes special bits, so just the
    // permission bits are compared.
    EXPECT_EQ(std::filesystem::status(save).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // Another context sees the saved change; without flag 8 it applies the
    // change but keeps no records of it.
    for (int flags : {VEK_FLAG_STRICT | VEK_FLAG_SAVED_DELTA, (int)VEK_FLAG_STRICT}) {
        context c2;
        c2->flags = flags;
        vek_set_confdir(c2, conf.c_str());
        vek_set_savedir(c2, save.c_str());
        std::string t = "network.lan.x";
        // Nothing was loaded into c2 before, so the lookup itself loads the package and applies
        // the saved change.
        ASSERT_EQ(vek_lookup_ptr(c2, &ptr, t.data(), false), VEK_OK);
        ASSERT_NE(ptr.o, nullptr);
        EXPECT_EQ(ptr.o->value, "it's\nnew");
        EXPECT_EQ(ptr.p->saved_delta.size(), flags & VEK_FLAG_SAVED_DELTA ? 1u : 0u);
    }

    // A commit that overwrites writes the tree as it is and empties the
    // change file; the stale temporary file is gone.
    ASSERT_EQ(vek_commit(ctx, &p, true), VEK_OK);
    EXPECT_EQ(read_file(conf + "/network"), export_text(ctx, p, false));
    EXPECT_EQ(read_file(save + "/network"), "");
    EXPECT_FALSE(std::filesystem::exists(conf + "/.network.vek-abcdef"));
    EXPECT_EQ(vek_unload(ctx, p), VEK_OK);
    EXPECT_EQ(ctx->root.count, 0u);
}

TEST(File, ParseErrorsOfLoadsArePrintedWithFlag2)
{
    temp_dir dir;
    write_file(dir / "broken", "junk\n");
    context ctx;
    ctx->flags |= VEK_FLAG_PERROR;
    vek_set_confdir(ctx, dir.str().c_str());
    vek_package *p = nullptr;
    testing::internal::CaptureStderr();
    // Not an ASSERT: returning early here would leave stderr captured.
    EXPECT_EQ(vek_load(ctx, "broken", &p), VEK_ERR_PARSE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "broken: Parse error (invalid command) at line 1, byte 4\n");
    // A load that fails must not leave a half-built package in the context.
    EXPECT_EQ(ctx->root.count, 0u);
}

} // namespace

namespace {

TEST(Ops, AddListRefusesUnknownOptionKinds)
{
    loaded l;
    vek_option *o = vek_lookup_option(l.ctx, vek_lookup_section(l.ctx, l.p, "wan"), "mtu");
    // Changes the option in the tree itself, so that add_list meets a kind it cannot extend. It
    // has to refuse, keep the kind and write no record, rather than treat the value as a string or
    // a list.
    o->kind = 3;
    std::string text = "network.wan.mtu=1";
    vek_ptr ptr;
    EXPECT_EQ(vek_parse_ptr(l.ctx, &ptr, text.data()) ?: vek_add_list(l.ctx, &ptr), VEK_ERR_INVAL);
    EXPECT_EQ(o->kind, 3);
    EXPECT_TRUE(l.p->delta.empty());
}

} // namespace

namespace {

TEST(File, LoadByAbsolutePathIsReadOnly)
{
    temp_dir dir;
    std::string conf = dir / "config";
    std::filesystem::create_directory(conf);
    std::filesystem::create_directory(dir / "share");
    write_file(dir / "share/helpers", "config helper\n\toption name ftp\n");
    write_file(dir / "save", "");
    context ctx;
    vek_set_confdir(ctx, conf.c_str());
    vek_package *p = nullptr;
    // A relative path is refused, and so is one that ends in a slash and names no file. A
    // well-formed path to a file that does not exist gives VEK_ERR_NOTFOUND instead.
    EXPECT_EQ(vek_load_path(ctx, "share/helpers", &p), VEK_ERR_INVAL);
    EXPECT_EQ(vek_load_path(ctx, (dir / "share/").c_str(), &p), VEK_ERR_INVAL);
    EXPECT_EQ(vek_load_path(ctx, (dir / "share/nope").c_str(), &p), VEK_ERR_NOTFOUND);
    ASSERT_EQ(vek_load_path(ctx, (dir / "share/helpers").c_str(), &p), VEK_OK);
    // The package is named after the last part of the path, which makes it reachable by ordinary
    // pointer texts.
    EXPECT_EQ(p->name, "helpers");
    std::string text = "helpers.@helper[0].name";
    vek_ptr ptr;
    // The configuration directory is empty, so this can only find the package that is already
    // loaded.
    ASSERT_EQ(vek_lookup_ptr(ctx, &ptr, text.data(), true), VEK_OK);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_EQ(ptr.o->value, "ftp");
    // Committing must neither succeed nor create a file of that name in the configuration
    // directory, which the next check confirms.
    EXPECT_EQ(vek_commit(ctx, &p, true), VEK_ERR_INVAL);
    EXPECT_FALSE(std::filesystem::exists(conf + "/helpers"));
    EXPECT_EQ(vek_load_path(ctx, (dir / "share/helpers").c_str(), &p), VEK_ERR_DUPLICATE);
}

} // namespace

namespace {

TEST(Ops, OperationsOnAResolvedPointer)
{
    // The usual pattern: look up first, then change through the same pointer.
    loaded l;
    std::string text = "network.@interface[-1].mtu=9000";
    vek_ptr ptr;
    ASSERT_EQ(vek_lookup_ptr(l.ctx, &ptr, text.data(), true), VEK_OK);
    // The lookup has replaced the reference by the section's real name, and the records below use
    // that name too.
    EXPECT_STREQ(ptr.section, "wan");
    ASSERT_EQ(vek_set(l.ctx, &ptr), VEK_OK);
    // After the set, ptr.o refers to the option with its new value, so the same pointer can go
    // straight into the next operation.
    EXPECT_EQ(ptr.o->value, "9000");
    // The comma expression first puts the new name into the value and then passes the pointer,
    // reusing the section and option already resolved.
    ASSERT_EQ(vek_rename(l.ctx, (ptr.value = "size", &ptr)), VEK_OK);
    EXPECT_EQ(l.records(), (std::vector<std::string>{"network.wan.mtu='9000'", "@network.wan.mtu='size'"}));
    // The second text has its own buffer, and the lookup fills ptr anew before the delete.
    std::string text2 = "network.@switch[0]";
    ASSERT_EQ(vek_lookup_ptr(l.ctx, &ptr, text2.data(), true), VEK_OK);
    ASSERT_EQ(vek_delete(l.ctx, &ptr), VEK_OK);
    EXPECT_EQ(l.p->sections.count, 3u);
}

} // namespace
