// One-pass compiler: a Pratt parser that emits byte code straight from the
// token stream.
#include "internal.h"
#include <deque>
#include <map>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

const qm_parse_config qm_default_parse_config{};

namespace {

enum prec_t {
    P_NONE, P_COMMA, P_ASSIGN, P_TERNARY, P_OR, P_AND, P_BOR, P_BXOR, P_BAND, P_EQUAL, P_COMPARE,
    P_SHIFT, P_ADD, P_MUL, P_EXP, P_UNARY, P_INC, P_CALL,
};

struct Local {
    std::string name;
    int depth;
    uint32_t from;
    bool captured, constant;
};
struct Upval {
    std::string name;
    uint32_t index;
    bool local, constant;
};
struct Loop {
    bool is_switch;
    size_t nlocals;
    std::vector<size_t> breaks, continues;
};

struct FnState {
    qm_function *fn;
    FnState *parent;
    std::vector<Local> locals;
    std::vector<Upval> upvals;
    int depth = 0;
    std::vector<Loop *> loops;
    size_t last_off = SIZE_MAX; // offset of the last instruction
    size_t prev_off = SIZE_MAX;
};

struct Compiler;
typedef bool (*prefix_fn)(Compiler *c);
typedef bool (*infix_fn)(Compiler *c);
struct Rule {
    prefix_fn prefix;
    infix_fn infix;
    prec_t prec;
};

// A module compiled into the program: its entry function and the export
// table (name -> program-wide export index).
struct Module {
    std::string path;
    uint32_t fn = 0;
    bool compiling = true;
    bool ran = false;
    std::vector<std::pair<std::string, uint32_t>> exports;
    int64_t default_export = -1;
};

struct Compiler {
    qm_parse_config cfg;
    qm_source *src;
    qm_lexer *lex;
    qm_program *prog;
    std::deque<qm_token> ahead;
    qm_token curr, prev;
    FnState *fs = nullptr;
    std::string errors;
    int nerrors = 0;
    bool panic = false;
    std::map<std::string, uint32_t> strconsts;
    std::map<int64_t, uint32_t> intconsts;
    // Last variable load, for assignment and increment rewriting.
    std::string lastname;
    bool lastconst = false;
    int nesting = 0; // depth of nested expressions and statements
    size_t last_error_pos = SIZE_MAX;
    std::string last_error_msg;
    // Offset of the POP ending the latest top-level expression statement:
    // when it is the program's last instruction, its value is the result.
    size_t last_top_pop = SIZE_MAX;
    uint32_t srcidx = 0;         // source of the functions being compiled
    Module *curmod = nullptr;    // module whose top level is being compiled
    std::vector<Module *> modules;
    uint32_t nexports = 0;
    ~Compiler() {
        for (Module *m : modules) delete m;
    }
};

Rule rule_of(int t);

qm_token fetch(Compiler *c) {
    if (!c->ahead.empty()) {
        qm_token t = c->ahead.front();
        c->ahead.pop_front();
        return t;
    }
    return qm_lexer_next(c->lex);
}

const qm_token &peek(Compiler *c, size_t n) {
    while (c->ahead.size() <= n) c->ahead.push_back(qm_lexer_next(c->lex));
    return c->ahead[n];
}

void error_at(Compiler *c, size_t pos, const std::string &msg) {
    if (c->panic) return;
    c->panic = true;
    // Unwinding many open constructs at one spot (typically the end of
    // input) reports the problem once.
    if (pos == c->last_error_pos && msg == c->last_error_msg) return;
    c->last_error_pos = pos;
    c->last_error_msg = msg;
    c->nerrors++;
    std::string e = "Syntax error: " + msg + "\nIn ";
    if (c->fs && c->fs->parent && !c->fs->fn->name.empty()) e += qm_fmt("%s(), ", c->fs->fn->name.c_str());
    size_t line, col;
    qm_source_line_col(c->src, pos, &line, &col);
    e += qm_fmt("line %zu, byte %zu:\n\n", line, col);
    e += qm_source_context(c->src, pos, false);
    if (!c->errors.empty()) c->errors += "\n";
    c->errors += e;
}

void error_curr(Compiler *c, const std::string &msg) { error_at(c, c->curr.pos, msg); }

void advance(Compiler *c) {
    qmv_put(c->prev.value);
    c->prev = c->curr;
    for (;;) {
        c->curr = fetch(c);
        if (c->curr.type != T_ERROR) break;
        const char *m = qmv_string_get(&c->curr.value);
        error_at(c, c->curr.pos, m ? m : "error");
        qmv_put(c->curr.value);
        c->curr.value = nullptr;
    }
}

bool check(Compiler *c, int t) { return c->curr.type == t; }

bool match(Compiler *c, int t) {
    if (!check(c, t)) return false;
    advance(c);
    return true;
}

void consume(Compiler *c, int t, const char *msg) {
    if (check(c, t)) {
        advance(c);
        return;
    }
    error_curr(c, msg);
}

std::string tokstr(qm_token &t) {
    if (!t.value || qmv_type(t.value) != QMV_STRING) return "";
    return std::string(qmv_string_get(&t.value), qmv_string_length(t.value));
}

// ---------------------------------------------------------------- emission
std::vector<uint8_t> &code(Compiler *c) { return c->fs->fn->code; }

size_t emit_at(Compiler *c, uint8_t op, size_t pos) {
    FnState *f = c->fs;
    size_t off = f->fn->code.size();
    f->prev_off = f->last_off;
    f->last_off = off;
    f->fn->code.push_back(op);
    auto &offs = f->fn->offsets;
    if (offs.empty() || offs.back().second != pos) offs.emplace_back((uint32_t)off, (uint32_t)pos);
    return off;
}

size_t emit(Compiler *c, uint8_t op) { return emit_at(c, op, c->prev.pos); }

void emit_u8(Compiler *c, uint8_t v) { code(c).push_back(v); }
void emit_u16(Compiler *c, uint16_t v) {
    code(c).push_back(v >> 8);
    code(c).push_back(v & 0xff);
}
void emit_u32(Compiler *c, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) code(c).push_back((v >> s) & 0xff);
}

size_t emit_op32(Compiler *c, uint8_t op, uint32_t v) {
    size_t off = emit(c, op);
    emit_u32(c, v);
    return off;
}

uint32_t read_u32(const std::vector<uint8_t> &cd, size_t off) {
    return (uint32_t)cd[off] << 24 | (uint32_t)cd[off + 1] << 16 | (uint32_t)cd[off + 2] << 8 | cd[off + 3];
}

void write_u32(std::vector<uint8_t> &cd, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) cd[off + i] = (v >> (24 - 8 * i)) & 0xff;
}

// Drops the last instruction so that it can be replaced.
void truncate_last(Compiler *c) {
    FnState *f = c->fs;
    size_t off = f->last_off;
    f->fn->code.resize(off);
    auto &offs = f->fn->offsets;
    while (!offs.empty() && offs.back().first >= off) offs.pop_back();
    f->last_off = f->prev_off;
    f->prev_off = SIZE_MAX;
}

int last_op(Compiler *c) {
    FnState *f = c->fs;
    if (f->last_off == SIZE_MAX || f->last_off >= f->fn->code.size()) return -1;
    return f->fn->code[f->last_off];
}

uint32_t last_operand(Compiler *c) { return read_u32(code(c), c->fs->last_off + 1); }

size_t emit_jmp(Compiler *c, uint8_t op) { return emit_op32(c, op, 0); }

void patch_jmp(Compiler *c, size_t at, size_t target) {
    int64_t dist = (int64_t)target - (int64_t)at;
    if (dist < -0x7FFFFFFFLL || dist > 0x7FFFFFFFLL) {
        error_curr(c, "Jump address too far");
        return;
    }
    write_u32(code(c), at + 1, (uint32_t)(dist + 0x7FFFFFFF));
}

void emit_jmp_to(Compiler *c, uint8_t op, size_t target) {
    size_t at = emit_jmp(c, op);
    patch_jmp(c, at, target);
}

size_t here(Compiler *c) { return code(c).size(); }

uint32_t add_const(Compiler *c, qm_constant k) {
    c->prog->constants.push_back(std::move(k));
    return (uint32_t)c->prog->constants.size() - 1;
}

uint32_t str_const(Compiler *c, const std::string &s) {
    auto it = c->strconsts.find(s);
    if (it != c->strconsts.end()) return it->second;
    qm_constant k;
    k.kind = qm_constant::STRING;
    k.s = s;
    uint32_t i = add_const(c, k);
    c->strconsts[s] = i;
    return i;
}

void emit_number(Compiler *c, qmv_t *v) {
    if (qmv_type(v) == QMV_INTEGER && !qmv_is_unsigned(v)) {
        int64_t n = qmv_int64_get(v);
        if (n >= 0 && n <= 0xff) {
            emit(c, I_LOAD8);
            emit_u8(c, (uint8_t)n);
            return;
        }
        if (n >= 0 && n <= 0xffff) {
            emit(c, I_LOAD16);
            emit_u16(c, (uint16_t)n);
            return;
        }
        if (n >= 0 && n <= 0xffffffffLL) {
            emit_op32(c, I_LOAD32, (uint32_t)n);
            return;
        }
        auto it = c->intconsts.find(n);
        uint32_t idx;
        if (it != c->intconsts.end()) idx = it->second;
        else {
            qm_constant k;
            k.kind = qm_constant::INT;
            k.i = n;
            idx = c->intconsts[n] = add_const(c, k);
        }
        emit_op32(c, I_LOAD, idx);
        return;
    }
    qm_constant k;
    if (qmv_type(v) == QMV_INTEGER) {
        k.kind = qm_constant::UINT;
        k.i = (int64_t)qmv_uint64_get(v);
    } else {
        k.kind = qm_constant::DOUBLE;
        k.d = qmv_double_get(v);
    }
    emit_op32(c, I_LOAD, add_const(c, k));
}

// ---------------------------------------------------------------- scopes
void begin_scope(Compiler *c) { c->fs->depth++; }

void pop_locals(Compiler *c, size_t downto, bool remove) {
    FnState *f = c->fs;
    for (size_t i = f->locals.size(); i > downto; i--) {
        Local &l = f->locals[i - 1];
        emit(c, l.captured ? I_CUPV : I_POP);
        if (remove) {
            if (f->fn->program) {
                // Variable scope for the debug information.
                qm_varscope vs;
                vs.from = l.from;
                vs.to = (uint32_t)here(c);
                vs.slot = (uint32_t)(i - 1);
                c->prog->varnames.push_back(l.name);
                vs.nameidx = (uint32_t)c->prog->varnames.size() - 1;
                f->fn->vars.push_back(vs);
            }
        }
    }
    if (remove) f->locals.resize(downto);
}

void end_scope(Compiler *c) {
    FnState *f = c->fs;
    f->depth--;
    size_t n = f->locals.size();
    while (n > 0 && f->locals[n - 1].depth > f->depth) n--;
    pop_locals(c, n, true);
}

int find_local(FnState *f, const std::string &name) {
    for (size_t i = f->locals.size(); i > 0; i--)
        if (f->locals[i - 1].name == name) return (int)(i - 1);
    return -1;
}

size_t declare_local(Compiler *c, const std::string &name, bool constant) {
    FnState *f = c->fs;
    for (size_t i = f->locals.size(); i > 0; i--) {
        Local &l = f->locals[i - 1];
        if (l.depth != -1 && l.depth < f->depth) break;
        if (l.name == name) {
            error_at(c, c->prev.pos, qm_fmt("Variable '%s' redeclared", name.c_str()));
            break;
        }
    }
    if (f->locals.size() >= 0xFFFFFE) error_at(c, c->prev.pos, "Too many local variables");
    f->locals.push_back({name, -1, (uint32_t)here(c), false, constant});
    return f->locals.size() - 1;
}

void init_local(Compiler *c, size_t idx) {
    c->fs->locals[idx].depth = c->fs->depth;
    c->fs->locals[idx].from = (uint32_t)here(c);
}

int add_upval(Compiler *c, FnState *f, const std::string &name, uint32_t index, bool local, bool constant) {
    for (size_t i = 0; i < f->upvals.size(); i++)
        if (f->upvals[i].index == index && f->upvals[i].local == local) return (int)i;
    if (f->upvals.size() >= 32767) {
        error_at(c, c->prev.pos, "Too many upvalues");
        return 0;
    }
    f->upvals.push_back({name, index, local, constant});
    return (int)f->upvals.size() - 1;
}

int resolve_upval(Compiler *c, FnState *f, const std::string &name, bool *constant) {
    if (!f->parent) {
        // Imported names are upvalues of the top-level function.
        for (size_t i = 0; i < f->upvals.size(); i++)
            if (f->upvals[i].name == name) {
                *constant = true;
                return (int)i;
            }
        return -1;
    }
    int l = find_local(f->parent, name);
    if (l >= 0) {
        Local &loc = f->parent->locals[l];
        if (loc.depth == -1) {
            error_at(c, c->prev.pos, qm_fmt("Can't access lexical declaration '%s' before initialization", name.c_str()));
            return -1;
        }
        loc.captured = true;
        *constant = loc.constant;
        return add_upval(c, f, name, (uint32_t)l, true, loc.constant);
    }
    int u = resolve_upval(c, f->parent, name, constant);
    if (u < 0) return -1;
    return add_upval(c, f, name, (uint32_t)u, false, *constant);
}

// ---------------------------------------------------------------- expressions
bool parse_prec(Compiler *c, prec_t p);
void expression(Compiler *c) { parse_prec(c, P_COMMA); }
void assign_expr(Compiler *c) { parse_prec(c, P_ASSIGN); }
void statement(Compiler *c);
void declaration(Compiler *c, bool constant, bool is_export);
void function_body(Compiler *c, const std::string &name, bool arrow, bool arrow_single, size_t pos,
                   std::vector<std::string> *presetparams = nullptr);

bool is_assign_tok(int t) {
    return (t >= T_ASSIGN && t <= T_ASBOR) || t == T_ASEXP || t == T_ASAND || t == T_ASOR || t == T_ASNULL;
}

// Deeply nested input is refused before it exhausts the C stack.
constexpr int QM_MAX_NESTING = 1000;

struct NestGuard {
    Compiler *c;
    bool ok;
    explicit NestGuard(Compiler *cc) : c(cc), ok(++cc->nesting <= QM_MAX_NESTING) {}
    ~NestGuard() { c->nesting--; }
};

bool parse_prec(Compiler *c, prec_t p) {
    NestGuard guard(c);
    if (!guard.ok) {
        error_curr(c, "Too many nested expressions");
        advance(c);
        return false;
    }
    advance(c);
    Rule r = rule_of(c->prev.type);
    if (!r.prefix) {
        error_at(c, c->prev.pos, "Expecting expression");
        return false;
    }
    bool lv = r.prefix(c);
    while (rule_of(c->curr.type).prec >= p || (is_assign_tok(c->curr.type) && p <= P_ASSIGN)) {
        if (is_assign_tok(c->curr.type)) {
            if (!lv || p > P_ASSIGN) break;
        }
        Rule ir = rule_of(c->curr.type);
        if (!ir.infix) break;
        advance(c);
        lv = ir.infix(c);
    }
    if (is_assign_tok(c->curr.type) && (p <= P_ASSIGN || !lv)) {
        error_curr(c, "Invalid left-hand side expression for assignment");
        return false;
    }
    return lv;
}

bool p_number(Compiler *c) {
    emit_number(c, c->prev.value);
    return false;
}

bool p_string(Compiler *c) {
    std::string s = tokstr(c->prev);
    emit_op32(c, I_LOAD, str_const(c, s));
    return false;
}

bool p_template(Compiler *c) {
    emit_op32(c, I_LOAD, str_const(c, tokstr(c->prev)));
    while (check(c, T_PLACEH)) {
        advance(c);
        expression(c);
        emit(c, I_ADD);
        if (!check(c, T_TEMPLATE)) {
            error_curr(c, "Expecting '}' after template expression");
            return false;
        }
        advance(c);
        std::string part = tokstr(c->prev);
        if (!part.empty()) {
            emit_op32(c, I_LOAD, str_const(c, part));
            emit(c, I_ADD);
        }
    }
    return false;
}

bool p_regexp(Compiler *c) {
    std::string v = tokstr(c->prev);
    qm_constant k;
    k.kind = qm_constant::REGEXP;
    k.reflags = v.empty() ? 0 : (uint8_t)v[0];
    k.s = v.empty() ? "" : v.substr(1);
    char *errmsg = nullptr;
    qmv_t *test = qmv_regexp_new(k.s.c_str(), k.reflags & 2, k.reflags & 4, k.reflags & 1, &errmsg);
    if (!test) {
        error_at(c, c->prev.pos, errmsg ? errmsg : "Invalid regular expression");
        free(errmsg);
        return false;
    }
    qmv_put(test);
    emit_op32(c, I_LREXP, add_const(c, k));
    return false;
}

bool p_constant(Compiler *c) {
    switch (c->prev.type) {
    case T_TRUE: emit(c, I_LTRUE); break;
    case T_FALSE: emit(c, I_LFALSE); break;
    case T_NULL: emit(c, I_LNULL); break;
    default: emit(c, I_LTHIS); break;
    }
    return false;
}

// Emits the load of a named variable; returns true (an lvalue).
bool load_name(Compiler *c, const std::string &name, size_t pos) {
    FnState *f = c->fs;
    c->lastname = name;
    c->lastconst = false;
    int l = find_local(f, name);
    if (l >= 0) {
        if (f->locals[l].depth == -1) {
            error_at(c, pos, qm_fmt("Can't access lexical declaration '%s' before initialization", name.c_str()));
            return false;
        }
        c->lastconst = f->locals[l].constant;
        emit_at(c, I_LLOC, pos);
        emit_u32(c, (uint32_t)l);
        return true;
    }
    bool constant = false;
    int u = resolve_upval(c, f, name, &constant);
    if (u >= 0) {
        c->lastconst = constant;
        emit_at(c, I_LUPV, pos);
        emit_u32(c, (uint32_t)u);
        return true;
    }
    emit_at(c, I_LVAR, pos);
    emit_u32(c, str_const(c, name));
    return true;
}

bool p_label(Compiler *c) {
    std::string name = tokstr(c->prev);
    size_t pos = c->prev.pos;
    if (check(c, T_ARROW)) {
        advance(c);
        std::vector<std::string> params{name};
        function_body(c, "", true, false, pos, &params);
        return false;
    }
    return load_name(c, name, pos);
}

// Looks ahead from "(" for "params) =>".
bool is_arrow_ahead(Compiler *c) {
    size_t i = 0;
    // curr is the token after "(".
    auto tok = [&](size_t n) -> int { return n == 0 ? c->curr.type : peek(c, n - 1).type; };
    if (tok(0) == T_RPAREN) return tok(1) == T_ARROW;
    for (;;) {
        if (tok(i) == T_ELLIP) i++;
        if (tok(i) != T_LABEL) return false;
        i++;
        if (tok(i) == T_COMMA) {
            i++;
            continue;
        }
        if (tok(i) == T_RPAREN) return tok(i + 1) == T_ARROW;
        return false;
    }
}

bool p_paren(Compiler *c) {
    if (is_arrow_ahead(c)) {
        function_body(c, "", true, false, c->prev.pos, nullptr);
        return false;
    }
    expression(c);
    consume(c, T_RPAREN, "Expecting ')'");
    return false;
}

bool p_unary(Compiler *c) {
    int t = c->prev.type;
    size_t pos = c->prev.pos;
    parse_prec(c, P_UNARY);
    uint8_t op = t == T_NOT ? I_NOT : t == T_COMPL ? I_COMPL : t == T_ADD ? I_PLUS : I_MINUS;
    emit_at(c, op, pos);
    return false;
}

bool p_delete(Compiler *c) {
    size_t pos = c->prev.pos;
    parse_prec(c, P_UNARY);
    if (last_op(c) != I_LVAL) {
        error_at(c, pos, "expecting a property access expression");
        return false;
    }
    truncate_last(c);
    emit_at(c, I_DELETE, pos);
    return false;
}

// Rewrites the last load into an update instruction carrying the opcode.
bool rewrite_update(Compiler *c, uint8_t arith, size_t pos, bool incdec) {
    int op = last_op(c);
    if (op != I_LLOC && op != I_LUPV && op != I_LVAR && op != I_LVAL) {
        error_at(c, pos, incdec ? "Invalid increment/decrement operand" : "Invalid left-hand side expression for assignment");
        return false;
    }
    if ((op == I_LLOC || op == I_LUPV) && c->lastconst) {
        error_at(c, pos, qm_fmt(incdec ? "Invalid increment/decrement of constant '%s'" : "Invalid assignment to constant '%s'",
                                c->lastname.c_str()));
        return false;
    }
    return true;
}

void emit_update(Compiler *c, int op, uint32_t operand, uint8_t arith, size_t pos) {
    switch (op) {
    case I_LLOC: emit_at(c, I_ULOC, pos), emit_u32(c, operand | (uint32_t)arith << 24); break;
    case I_LUPV: emit_at(c, I_UUPV, pos), emit_u32(c, operand | (uint32_t)arith << 24); break;
    case I_LVAR: emit_at(c, I_UVAR, pos), emit_u32(c, operand | (uint32_t)arith << 24); break;
    default: emit_at(c, I_UVAL, pos), emit_u8(c, arith); break;
    }
}

bool p_preinc(Compiler *c) {
    int t = c->prev.type;
    size_t pos = c->prev.pos;
    parse_prec(c, P_CALL);
    if (!rewrite_update(c, t == T_INC ? I_ADD : I_SUB, pos, true)) return false;
    int op = last_op(c);
    uint32_t operand = op == I_LVAL ? 0 : last_operand(c);
    truncate_last(c);
    emit_at(c, I_LOAD8, pos);
    emit_u8(c, 1);
    emit_update(c, op, operand, t == T_INC ? I_ADD : I_SUB, pos);
    return false;
}

bool i_postinc(Compiler *c) {
    int t = c->prev.type;
    size_t pos = c->prev.pos;
    if (!rewrite_update(c, t == T_INC ? I_ADD : I_SUB, pos, true)) return false;
    int op = last_op(c);
    uint32_t operand = op == I_LVAL ? 0 : last_operand(c);
    truncate_last(c);
    emit_at(c, I_LOAD8, pos);
    emit_u8(c, 1);
    emit_update(c, op, operand, t == T_INC ? I_ADD : I_SUB, pos);
    // The expression's value is the old one.
    emit_at(c, I_LOAD8, pos);
    emit_u8(c, 1);
    emit_at(c, t == T_INC ? I_SUB : I_ADD, pos);
    return false;
}

uint8_t binop_of(int t) {
    switch (t) {
    case T_ASADD: return I_ADD;
    case T_ASSUB: return I_SUB;
    case T_ASMUL: return I_MUL;
    case T_ASDIV: return I_DIV;
    case T_ASMOD: return I_MOD;
    case T_ASLEFT: return I_LSHIFT;
    case T_ASRIGHT: return I_RSHIFT;
    case T_ASBAND: return I_BAND;
    case T_ASBXOR: return I_BXOR;
    case T_ASBOR: return I_BOR;
    case T_ASEXP: return I_EXP;
    default: return 0;
    }
}

uint8_t store_of(int op) { return op == I_LLOC ? I_SLOC : op == I_LUPV ? I_SUPV : op == I_LVAR ? I_SVAR : I_SVAL; }

bool i_assign(Compiler *c) {
    int t = c->prev.type;
    size_t pos = c->prev.pos;
    if (!rewrite_update(c, 0, pos, false)) return false;
    int op = last_op(c);
    uint32_t operand = op == I_LVAL ? 0 : last_operand(c);
    if (t == T_ASSIGN) {
        truncate_last(c);
        assign_expr(c);
        if (op == I_LVAL) emit_at(c, I_SVAL, pos);
        else emit_op32(c, store_of(op), operand), code(c)[c->fs->last_off] = store_of(op);
        return false;
    }
    if (t == T_ASAND || t == T_ASOR || t == T_ASNULL) {
        // Logical assignment: the right side is evaluated, and stored, only
        // when the current value asks for it.
        if (op == I_LVAL) {
            truncate_last(c);
            emit_at(c, I_COPY, pos), emit_u8(c, 1);
            emit_at(c, I_COPY, pos), emit_u8(c, 1);
            emit_at(c, I_LVAL, pos);
        }
        if (t == T_ASNULL) {
            emit_at(c, I_COPY, pos), emit_u8(c, 0);
            emit_at(c, I_LNULL, pos);
            emit_at(c, I_NES, pos);
        } else {
            emit_at(c, I_COPY, pos), emit_u8(c, 0);
        }
        if (op == I_LVAL) {
            // Stack: obj key value flag.
            size_t j1 = emit_jmp(c, I_JMPZ);
            // value present (truthy for ||=, ??=) or falsy for &&=
            if (t == T_ASAND) {
                // truthy: assign
                emit(c, I_POP);
                assign_expr(c);
                emit_at(c, I_SVAL, pos);
                size_t j2 = emit_jmp(c, I_JMP);
                patch_jmp(c, j1, here(c));
                // falsy: keep value, drop obj and key by re-reading
                emit(c, I_POP);
                emit_at(c, I_LVAL, pos);
                patch_jmp(c, j2, here(c));
            } else {
                emit(c, I_POP);
                emit_at(c, I_LVAL, pos);
                size_t j2 = emit_jmp(c, I_JMP);
                patch_jmp(c, j1, here(c));
                emit(c, I_POP);
                assign_expr(c);
                emit_at(c, I_SVAL, pos);
                patch_jmp(c, j2, here(c));
            }
            return false;
        }
        size_t j1 = emit_jmp(c, I_JMPZ);
        if (t == T_ASAND) {
            emit(c, I_POP);
            assign_expr(c);
            emit_op32(c, store_of(op), operand);
            patch_jmp(c, j1, here(c));
        } else {
            size_t j2 = emit_jmp(c, I_JMP);
            patch_jmp(c, j1, here(c));
            emit(c, I_POP);
            assign_expr(c);
            emit_op32(c, store_of(op), operand);
            patch_jmp(c, j2, here(c));
        }
        return false;
    }
    truncate_last(c);
    assign_expr(c);
    emit_update(c, op, operand, binop_of(t), pos);
    return false;
}

bool i_binary(Compiler *c) {
    int t = c->prev.type;
    size_t pos = c->prev.pos;
    Rule r = rule_of(t);
    parse_prec(c, (prec_t)(r.prec + 1));
    emit_at(c, (uint8_t)(t + 8), pos);
    return false;
}

bool i_and(Compiler *c) {
    emit(c, I_COPY), emit_u8(c, 0);
    size_t j = emit_jmp(c, I_JMPZ);
    emit(c, I_POP);
    parse_prec(c, (prec_t)(P_AND + 1));
    patch_jmp(c, j, here(c));
    return false;
}

bool i_or(Compiler *c) {
    bool nullish = c->prev.type == T_NULLISH;
    emit(c, I_COPY), emit_u8(c, 0);
    if (nullish) {
        emit(c, I_LNULL);
        emit(c, I_NES);
    }
    size_t j1 = emit_jmp(c, I_JMPZ);
    size_t j2 = emit_jmp(c, I_JMP);
    patch_jmp(c, j1, here(c));
    emit(c, I_POP);
    parse_prec(c, (prec_t)(P_OR + 1));
    patch_jmp(c, j2, here(c));
    return false;
}

bool i_ternary(Compiler *c) {
    size_t j1 = emit_jmp(c, I_JMPZ);
    parse_prec(c, P_ASSIGN);
    size_t j2 = emit_jmp(c, I_JMP);
    consume(c, T_COLON, "Expecting ':'");
    patch_jmp(c, j1, here(c));
    parse_prec(c, P_TERNARY);
    patch_jmp(c, j2, here(c));
    return false;
}

bool i_comma(Compiler *c) {
    emit(c, I_POP);
    parse_prec(c, P_ASSIGN);
    return false;
}

bool property_name(Compiler *c) {
    // Any word is a property name here, reserved or not.
    if (c->curr.type == T_LABEL || (c->curr.value && qmv_type(c->curr.value) == QMV_STRING &&
                                    c->curr.type != T_STRING && c->curr.type != T_TEMPLATE && c->curr.type != T_REGEXP)) {
        advance(c);
        emit_op32(c, I_LOAD, str_const(c, tokstr(c->prev)));
        return true;
    }
    error_curr(c, "Expecting label");
    return false;
}

bool i_dot(Compiler *c) {
    bool q = c->prev.type == T_QDOT;
    size_t pos = c->prev.pos;
    if (!property_name(c)) return false;
    emit_at(c, q ? I_QLVAL : I_LVAL, pos);
    return !q;
}

bool i_index(Compiler *c) {
    bool q = c->prev.type == T_QLBRACK;
    size_t pos = c->prev.pos;
    expression(c);
    consume(c, T_RBRACK, "Expecting ']'");
    emit_at(c, q ? I_QLVAL : I_LVAL, pos);
    return !q;
}

// Arguments of a call or elements after "(" up to ")"; returns the operand.
uint32_t call_args(Compiler *c) {
    // Look for a spread argument to choose the form.
    bool spread = false;
    size_t n = 0;
    {
        int depth = 0;
        for (size_t i = 0;; i++) {
            int t = i == 0 ? c->curr.type : peek(c, i - 1).type;
            if (t == T_EOF || t == T_ERROR) break;
            if (t == T_LPAREN || t == T_LBRACK || t == T_LBRACE || t == T_QLPAREN || t == T_QLBRACK || t == T_PLACEH) depth++;
            if (t == T_RPAREN || t == T_RBRACK || t == T_RBRACE) {
                if (depth == 0) break;
                depth--;
            }
            if (t == T_ELLIP && depth == 0) {
                spread = true;
                break;
            }
        }
    }
    if (!spread) {
        if (!check(c, T_RPAREN)) {
            do {
                assign_expr(c);
                n++;
            } while (match(c, T_COMMA));
        }
        consume(c, T_RPAREN, "Expecting ')' after function arguments");
        if (n >= 65536) error_curr(c, "Too many function call arguments");
        return (uint32_t)n & 0xffff;
    }
    // With spread arguments all arguments travel in one array.
    emit(c, I_NARR), emit_u32(c, 0);
    size_t batch = 0;
    do {
        if (check(c, T_RPAREN)) break;
        if (match(c, T_ELLIP)) {
            if (batch) emit_op32(c, I_PARR, (uint32_t)batch), batch = 0;
            assign_expr(c);
            emit(c, I_MARR);
        } else {
            assign_expr(c);
            if (++batch == 64) emit_op32(c, I_PARR, (uint32_t)batch), batch = 0;
        }
    } while (match(c, T_COMMA));
    if (batch) emit_op32(c, I_PARR, (uint32_t)batch);
    consume(c, T_RPAREN, "Expecting ')' after function arguments");
    return 1 | (1u << 16);
}

bool i_call(Compiler *c) {
    bool q = c->prev.type == T_QLPAREN;
    size_t pos = c->prev.pos;
    int op = last_op(c);
    bool method = op == I_LVAL || op == I_QLVAL;
    bool qm = op == I_QLVAL;
    if (method) truncate_last(c);
    uint32_t operand = call_args(c);
    uint8_t insn = method ? ((q || qm) ? I_QMCALL : I_MCALL) : (q ? I_QCALL : I_CALL);
    emit_at(c, insn, pos);
    emit_u32(c, operand);
    return false;
}

bool p_array(Compiler *c) {
    emit(c, I_NARR);
    emit_u32(c, 0);
    size_t hint_at = c->fs->last_off, batch = 0, total = 0;
    if (!check(c, T_RBRACK)) {
        do {
            if (check(c, T_RBRACK)) break;
            if (match(c, T_ELLIP)) {
                if (batch) emit_op32(c, I_PARR, (uint32_t)batch), batch = 0;
                assign_expr(c);
                emit(c, I_MARR);
            } else {
                assign_expr(c);
                total++;
                if (++batch == 64) emit_op32(c, I_PARR, (uint32_t)batch), batch = 0;
            }
        } while (match(c, T_COMMA));
    }
    if (batch) emit_op32(c, I_PARR, (uint32_t)batch);
    consume(c, T_RBRACK, "Expecting ']' after array elements");
    write_u32(code(c), hint_at + 1, (uint32_t)(total > 0xffffffffu ? 0xffffffffu : total));
    c->fs->last_off = SIZE_MAX;
    return false;
}

bool p_object(Compiler *c) {
    emit(c, I_NOBJ);
    emit_u32(c, 0);
    size_t hint_at = c->fs->last_off, batch = 0, total = 0;
    if (!check(c, T_RBRACE)) {
        do {
            if (check(c, T_RBRACE)) break;
            if (match(c, T_ELLIP)) {
                if (batch) emit_op32(c, I_SOBJ, (uint32_t)batch * 2), batch = 0;
                assign_expr(c);
                emit(c, I_MOBJ);
                continue;
            }
            if (match(c, T_LBRACK)) {
                assign_expr(c);
                consume(c, T_RBRACK, "Expecting ']'");
                consume(c, T_COLON, "Expecting ':'");
                assign_expr(c);
            } else {
                std::string key;
                bool shorthand_ok = false;
                size_t kpos = c->curr.pos;
                if (check(c, T_STRING)) {
                    advance(c);
                    key = tokstr(c->prev);
                } else if (check(c, T_NUMBER) || check(c, T_DOUBLE)) {
                    advance(c);
                    char *s = qmv_to_string(nullptr, c->prev.value);
                    key = s;
                    free(s);
                } else if (c->curr.value && qmv_type(c->curr.value) == QMV_STRING && c->curr.type != T_TEMPLATE &&
                           c->curr.type != T_REGEXP) {
                    advance(c);
                    key = tokstr(c->prev);
                    shorthand_ok = c->prev.type == T_LABEL;
                } else {
                    error_curr(c, "Expecting label");
                    return false;
                }
                emit_op32(c, I_LOAD, str_const(c, key));
                if (shorthand_ok && (check(c, T_COMMA) || check(c, T_RBRACE))) {
                    load_name(c, key, kpos);
                } else {
                    consume(c, T_COLON, "Expecting ':'");
                    assign_expr(c);
                }
            }
            total++;
            if (++batch == 32) emit_op32(c, I_SOBJ, (uint32_t)batch * 2), batch = 0;
        } while (match(c, T_COMMA));
    }
    if (batch) emit_op32(c, I_SOBJ, (uint32_t)batch * 2);
    consume(c, T_RBRACE, "Expecting '}' after object properties");
    write_u32(code(c), hint_at + 1, (uint32_t)total);
    c->fs->last_off = SIZE_MAX;
    return false;
}

bool p_function(Compiler *c) {
    size_t pos = c->prev.pos;
    std::string name;
    if (check(c, T_LABEL)) {
        advance(c);
        name = tokstr(c->prev);
    }
    function_body(c, name, false, false, pos);
    return false;
}

Rule rule_of(int t) {
    switch (t) {
    case T_NUMBER: case T_DOUBLE: return {p_number, nullptr, P_NONE};
    case T_STRING: return {p_string, nullptr, P_NONE};
    case T_TEMPLATE: return {p_template, nullptr, P_NONE};
    case T_REGEXP: return {p_regexp, nullptr, P_NONE};
    case T_TRUE: case T_FALSE: case T_NULL: case T_THIS: return {p_constant, nullptr, P_NONE};
    case T_LABEL: return {p_label, nullptr, P_NONE};
    case T_LPAREN: return {p_paren, i_call, P_CALL};
    case T_QLPAREN: return {nullptr, i_call, P_CALL};
    case T_LBRACK: return {p_array, i_index, P_CALL};
    case T_QLBRACK: return {nullptr, i_index, P_CALL};
    case T_DOT: case T_QDOT: return {nullptr, i_dot, P_CALL};
    case T_LBRACE: return {p_object, nullptr, P_NONE};
    case T_FUNC: return {p_function, nullptr, P_NONE};
    case T_NOT: case T_COMPL: return {p_unary, nullptr, P_NONE};
    case T_ADD: return {p_unary, i_binary, P_ADD};
    case T_SUB: return {p_unary, i_binary, P_ADD};
    case T_DELETE: return {p_delete, nullptr, P_NONE};
    case T_INC: case T_DEC: return {p_preinc, i_postinc, P_INC};
    case T_COMMA: return {nullptr, i_comma, P_COMMA};
    case T_QMARK: return {nullptr, i_ternary, P_TERNARY};
    case T_OR: case T_NULLISH: return {nullptr, i_or, P_OR};
    case T_AND: return {nullptr, i_and, P_AND};
    case T_BOR: return {nullptr, i_binary, P_BOR};
    case T_BXOR: return {nullptr, i_binary, P_BXOR};
    case T_BAND: return {nullptr, i_binary, P_BAND};
    case T_EQS: case T_NES: case T_EQ: case T_NE: return {nullptr, i_binary, P_EQUAL};
    case T_LT: case T_LE: case T_GT: case T_GE: case T_IN: return {nullptr, i_binary, P_COMPARE};
    case T_LSHIFT: case T_RSHIFT: return {nullptr, i_binary, P_SHIFT};
    case T_MUL: case T_DIV: case T_MOD: return {nullptr, i_binary, P_MUL};
    case T_EXP: return {nullptr, i_binary, P_EXP};
    default:
        if (is_assign_tok(t)) return {nullptr, i_assign, P_NONE};
        return {nullptr, nullptr, P_NONE};
    }
}

// ---------------------------------------------------------------- functions
void statements_until(Compiler *c, std::initializer_list<int> ends);
void block(Compiler *c);

qm_function *new_function(Compiler *c, const std::string &name) {
    qm_function *fn = new qm_function();
    fn->name = name;
    fn->program = c->prog;
    fn->index = (uint32_t)c->prog->functions.size();
    fn->srcidx = c->srcidx;
    c->prog->functions.push_back(fn);
    return fn;
}

void function_body(Compiler *c, const std::string &name, bool arrow, bool, size_t pos,
                   std::vector<std::string> *presetparams) {
    // Function bodies are costly to nest: they get a tighter bound.
    int fndepth = 0;
    for (FnState *f = c->fs; f; f = f->parent) fndepth++;
    if (fndepth > 200) {
        error_curr(c, "Too many nested functions");
        emit(c, I_LNULL);
        return;
    }
    qm_function *fn = new_function(c, name);
    fn->srcpos = (uint32_t)pos;
    if (arrow) fn->flags |= QM_FN_ARROW;
    if (c->cfg.strict_declarations || (c->fs->fn->flags & QM_FN_STRICT)) fn->flags |= QM_FN_STRICT;
    FnState *fs = new FnState();
    fs->fn = fn;
    fs->parent = c->fs;
    c->fs = fs;
    begin_scope(c);
    std::vector<std::string> params;
    if (presetparams) {
        params = *presetparams;
    } else {
        if (!arrow) consume(c, T_LPAREN, "Expecting '(' after function name");
        if (!check(c, T_RPAREN)) {
            do {
                bool rest = match(c, T_ELLIP);
                consume(c, T_LABEL, "Expecting Label");
                std::string pn = tokstr(c->prev);
                for (auto &p : params)
                    if (p == pn) error_at(c, c->prev.pos, "Duplicate argument names are not allowed in this context");
                params.push_back(pn);
                if (rest) {
                    fn->flags |= QM_FN_VARIADIC;
                    break;
                }
            } while (match(c, T_COMMA));
        }
        consume(c, T_RPAREN, "Expecting ')' after parameter list");
        if (arrow) consume(c, T_ARROW, "Expecting '=>' after parameter list");
    }
    if (params.size() > 65535) error_curr(c, "Too many function call arguments");
    for (auto &p : params) {
        size_t l = declare_local(c, p, false);
        init_local(c, l);
        fs->locals[l].from = 0;
    }
    fn->nargs = (uint16_t)params.size();
    if (arrow) {
        if (check(c, T_LBRACE)) {
            advance(c);
            statements_until(c, {T_RBRACE});
            consume(c, T_RBRACE, "Expecting '}'");
            emit(c, I_LNULL);
            emit(c, I_RETURN);
        } else {
            assign_expr(c);
            emit(c, I_RETURN);
        }
    } else if (match(c, T_LBRACE)) {
        statements_until(c, {T_RBRACE});
        consume(c, T_RBRACE, "Expecting '}'");
        emit(c, I_LNULL);
        emit(c, I_RETURN);
    } else if (match(c, T_COLON)) {
        statements_until(c, {T_ENDFUNC});
        consume(c, T_ENDFUNC, "Expecting 'endfunction'");
        emit(c, I_LNULL);
        emit(c, I_RETURN);
    } else {
        error_curr(c, "Expecting '{' or ':' after function parameters");
    }
    // Debug scopes of the parameters and remaining locals.
    for (size_t i = fs->locals.size(); i > 0; i--) {
        Local &l = fs->locals[i - 1];
        qm_varscope vs{l.from, (uint32_t)here(c), (uint32_t)(i - 1), 0};
        c->prog->varnames.push_back(l.name);
        vs.nameidx = (uint32_t)c->prog->varnames.size() - 1;
        fn->vars.push_back(vs);
    }
    std::vector<Upval> ups = fs->upvals;
    fn->nupvals = (uint16_t)ups.size();
    c->fs = fs->parent;
    delete fs;
    emit_at(c, arrow ? I_ARFN : I_CLFN, pos);
    emit_u32(c, fn->index);
    for (auto &u : ups) emit_u32(c, u.local ? (0x80000000u | u.index) : u.index);
}

// ---------------------------------------------------------------- statements
bool at_stmt_end(Compiler *c) {
    int t = c->curr.type;
    return t == T_SCOL || t == T_RSTM || t == T_REXP || t == T_EOF;
}

void end_stmt(Compiler *c) {
    if (match(c, T_SCOL)) return;
    if (check(c, T_RSTM) || check(c, T_EOF) || check(c, T_RBRACE) || check(c, T_REXP)) return;
    error_curr(c, "Expecting ';'");
}

void expr_stmt(Compiler *c) {
    expression(c);
    size_t at = emit(c, I_POP);
    if (!c->fs->parent && c->fs->depth == 1) c->last_top_pop = at;
    end_stmt(c);
}

void emit_export(Compiler *c, const std::string &name, uint32_t slot, size_t pos);

void declaration(Compiler *c, bool constant, bool is_export) {
    do {
        if (!check(c, T_LABEL)) {
            error_curr(c, "Expecting variable name");
            return;
        }
        advance(c);
        std::string name = tokstr(c->prev);
        size_t l = declare_local(c, name, constant);
        if (match(c, T_ASSIGN)) {
            assign_expr(c);
        } else {
            if (constant) {
                error_curr(c, "Expecting initializer expression");
                return;
            }
            emit(c, I_LNULL);
        }
        init_local(c, l);
        if (is_export) emit_export(c, name, (uint32_t)l, c->prev.pos);
    } while (match(c, T_COMMA));
    end_stmt(c);
}


void s_break_continue(Compiler *c) {
    bool brk = c->prev.type == T_BREAK;
    FnState *f = c->fs;
    Loop *lp = nullptr;
    for (size_t i = f->loops.size(); i > 0; i--) {
        if (!brk && f->loops[i - 1]->is_switch) continue;
        lp = f->loops[i - 1];
        break;
    }
    if (!lp) {
        error_at(c, c->prev.pos, brk ? "break must be inside loop or switch" : "continue must be inside loop");
        end_stmt(c);
        return;
    }
    // Locals declared inside the loop body leave the stack first.
    FnState *fs = c->fs;
    size_t saved = fs->locals.size();
    std::vector<Local> copy(fs->locals.begin(), fs->locals.end());
    for (size_t i = saved; i > lp->nlocals; i--) emit(c, fs->locals[i - 1].captured ? I_CUPV : I_POP);
    (void)copy;
    size_t j = emit_jmp(c, I_JMP);
    (brk ? lp->breaks : lp->continues).push_back(j);
    end_stmt(c);
}

void patch_all(Compiler *c, std::vector<size_t> &v, size_t target) {
    for (size_t j : v) patch_jmp(c, j, target);
}

void body_or_alt(Compiler *c, int endtok) {
    if (match(c, T_COLON)) {
        statements_until(c, {endtok});
        consume(c, endtok, qm_fmt("Expecting %s", qm_tokenname(endtok)).c_str());
    } else {
        statement(c);
    }
}

void s_while(Compiler *c) {
    consume(c, T_LPAREN, "Expecting '(' after 'while'");
    size_t top = here(c);
    expression(c);
    consume(c, T_RPAREN, "Expecting ')'");
    size_t jend = emit_jmp(c, I_JMPZ);
    Loop lp{false, c->fs->locals.size(), {}, {}};
    c->fs->loops.push_back(&lp);
    begin_scope(c);
    body_or_alt(c, T_ENDWHILE);
    end_scope(c);
    c->fs->loops.pop_back();
    emit_jmp_to(c, I_JMP, top);
    patch_all(c, lp.continues, top);
    patch_jmp(c, jend, here(c));
    patch_all(c, lp.breaks, here(c));
}

// Assigns the top of stack to a loop variable (declared or not).
void store_var(Compiler *c, const std::string &name, size_t pos) {
    size_t before = here(c);
    (void)before;
    if (!load_name(c, name, pos)) return;
    int op = last_op(c);
    uint32_t operand = last_operand(c);
    if ((op == I_LLOC || op == I_LUPV) && c->lastconst) {
        error_at(c, pos, qm_fmt("Invalid assignment to constant '%s'", name.c_str()));
        return;
    }
    truncate_last(c);
    emit_op32(c, store_of(op), operand);
}

void s_for(Compiler *c) {
    consume(c, T_LPAREN, "Expecting '(' after 'for'");
    begin_scope(c);
    // for (let k in e) / for (k, v in e)
    size_t i0 = check(c, T_LOCAL) ? 1 : 0;
    auto tk = [&](size_t n) -> int { return n == 0 ? c->curr.type : peek(c, n - 1).type; };
    bool forin = (tk(i0) == T_LABEL && tk(i0 + 1) == T_IN) ||
                 (tk(i0) == T_LABEL && tk(i0 + 1) == T_COMMA && tk(i0 + 2) == T_LABEL && tk(i0 + 3) == T_IN);
    if (forin) {
        bool declare = match(c, T_LOCAL);
        advance(c);
        std::string kname = tokstr(c->prev), vname;
        size_t kpos = c->prev.pos, vpos = 0;
        bool kv = false;
        if (match(c, T_COMMA)) {
            advance(c);
            vname = tokstr(c->prev);
            vpos = c->prev.pos;
            kv = true;
        }
        consume(c, T_IN, "Expecting 'in'");
        expression(c);
        size_t lv = declare_local(c, "(for in value)", false);
        init_local(c, lv);
        emit(c, I_LNULL);
        size_t lk = declare_local(c, "(for in key)", false);
        init_local(c, lk);
        if (declare) {
            emit(c, I_LNULL);
            init_local(c, declare_local(c, kname, false));
            if (kv) {
                emit(c, I_LNULL);
                init_local(c, declare_local(c, vname, false));
            }
        }
        consume(c, T_RPAREN, "Expecting ')'");
        size_t top = here(c);
        emit_op32(c, I_LLOC, (uint32_t)lv);
        emit_op32(c, I_LLOC, (uint32_t)lk);
        emit(c, kv ? I_NEXTKV : I_NEXTK);
        emit_op32(c, I_SLOC, (uint32_t)lk);
        size_t jex = emit_jmp(c, I_JMPZ);
        if (kv) {
            store_var(c, vname, vpos);
            emit(c, I_POP);
        }
        store_var(c, kname, kpos);
        emit(c, I_POP);
        Loop lp{false, c->fs->locals.size(), {}, {}};
        c->fs->loops.push_back(&lp);
        begin_scope(c);
        body_or_alt(c, T_ENDFOR);
        end_scope(c);
        c->fs->loops.pop_back();
        emit_jmp_to(c, I_JMP, top);
        patch_all(c, lp.continues, top);
        patch_jmp(c, jex, here(c));
        emit(c, I_POP);
        if (kv) emit(c, I_POP);
        patch_all(c, lp.breaks, here(c));
        end_scope(c);
        return;
    }
    if (match(c, T_LOCAL)) {
        if (c->prev.type == T_LOCAL) {
            do {
                if (!check(c, T_LABEL)) {
                    error_curr(c, "Expecting variable name");
                    break;
                }
                advance(c);
                size_t l = declare_local(c, tokstr(c->prev), false);
                if (match(c, T_ASSIGN)) assign_expr(c);
                else emit(c, I_LNULL);
                init_local(c, l);
            } while (match(c, T_COMMA));
        }
    }
    else if (!check(c, T_SCOL)) {
        expression(c);
        emit(c, I_POP);
    }
    consume(c, T_SCOL, "Expecting ';'");
    size_t top = here(c);
    size_t jend = SIZE_MAX;
    if (!check(c, T_SCOL)) {
        expression(c);
        jend = emit_jmp(c, I_JMPZ);
    }
    consume(c, T_SCOL, "Expecting ';'");
    size_t jbody = emit_jmp(c, I_JMP);
    size_t step = here(c);
    if (!check(c, T_RPAREN)) {
        expression(c);
        emit(c, I_POP);
    }
    emit_jmp_to(c, I_JMP, top);
    consume(c, T_RPAREN, "Expecting ')'");
    patch_jmp(c, jbody, here(c));
    Loop lp{false, c->fs->locals.size(), {}, {}};
    c->fs->loops.push_back(&lp);
    begin_scope(c);
    body_or_alt(c, T_ENDFOR);
    end_scope(c);
    c->fs->loops.pop_back();
    emit_jmp_to(c, I_JMP, step);
    patch_all(c, lp.continues, step);
    if (jend != SIZE_MAX) patch_jmp(c, jend, here(c));
    patch_all(c, lp.breaks, here(c));
    end_scope(c);
}

void s_if(Compiler *c) {
    consume(c, T_LPAREN, "Expecting '(' after 'if'");
    expression(c);
    consume(c, T_RPAREN, "Expecting ')'");
    size_t jelse = emit_jmp(c, I_JMPZ);
    if (match(c, T_COLON)) {
        std::vector<size_t> ends;
        begin_scope(c);
        statements_until(c, {T_ELIF, T_ELSE, T_ENDIF});
        end_scope(c);
        for (;;) {
            if (match(c, T_ELIF)) {
                ends.push_back(emit_jmp(c, I_JMP));
                patch_jmp(c, jelse, here(c));
                consume(c, T_LPAREN, "Expecting '(' after 'elif'");
                expression(c);
                consume(c, T_RPAREN, "Expecting ')'");
                jelse = emit_jmp(c, I_JMPZ);
                consume(c, T_COLON, "Expecting ':'");
                begin_scope(c);
                statements_until(c, {T_ELIF, T_ELSE, T_ENDIF});
                end_scope(c);
                continue;
            }
            if (match(c, T_ELSE)) {
                ends.push_back(emit_jmp(c, I_JMP));
                patch_jmp(c, jelse, here(c));
                jelse = SIZE_MAX;
                match(c, T_COLON);
                begin_scope(c);
                statements_until(c, {T_ENDIF});
                end_scope(c);
            }
            break;
        }
        consume(c, T_ENDIF, "Expecting 'endif'");
        if (jelse != SIZE_MAX) patch_jmp(c, jelse, here(c));
        patch_all(c, ends, here(c));
        return;
    }
    begin_scope(c);
    statement(c);
    end_scope(c);
    if (match(c, T_ELSE)) {
        size_t jend = emit_jmp(c, I_JMP);
        patch_jmp(c, jelse, here(c));
        begin_scope(c);
        statement(c);
        end_scope(c);
        patch_jmp(c, jend, here(c));
    } else {
        patch_jmp(c, jelse, here(c));
    }
}

void s_switch(Compiler *c) {
    consume(c, T_LPAREN, "Expecting '(' after 'switch'");
    begin_scope(c);
    expression(c);
    size_t sv = declare_local(c, "(switch value)", false);
    init_local(c, sv);
    consume(c, T_RPAREN, "Expecting ')'");
    consume(c, T_LBRACE, "Expecting '{'");
    Loop lp{true, c->fs->locals.size(), {}, {}};
    c->fs->loops.push_back(&lp);
    size_t pending_fail = SIZE_MAX, default_at = SIZE_MAX;
    bool any = false;
    while (!check(c, T_RBRACE) && !check(c, T_EOF)) {
        while (match(c, T_RSTM) || match(c, T_LSTM)) {
        }
        if (check(c, T_RBRACE)) break;
        if (match(c, T_CASE)) {
            size_t jskip = any ? emit_jmp(c, I_JMP) : SIZE_MAX;
            if (pending_fail != SIZE_MAX) patch_jmp(c, pending_fail, here(c));
            emit_op32(c, I_LLOC, (uint32_t)sv);
            expression(c);
            emit(c, I_EQS);
            pending_fail = emit_jmp(c, I_JMPZ);
            consume(c, T_COLON, "Expecting ':'");
            if (jskip != SIZE_MAX) patch_jmp(c, jskip, here(c));
        } else if (match(c, T_DEFAULT)) {
            if (default_at != SIZE_MAX) error_at(c, c->prev.pos, "more than one switch default case");
            consume(c, T_COLON, "Expecting ':'");
            default_at = here(c);
        } else {
            error_curr(c, "Expecting 'case' or 'default'");
            break;
        }
        any = true;
        begin_scope(c);
        statements_until(c, {T_CASE, T_DEFAULT, T_RBRACE});
        end_scope(c);
    }
    consume(c, T_RBRACE, "Expecting '}'");
    if (pending_fail != SIZE_MAX) {
        size_t jend = emit_jmp(c, I_JMP);
        patch_jmp(c, pending_fail, default_at != SIZE_MAX ? default_at : here(c));
        patch_jmp(c, jend, here(c));
    }
    c->fs->loops.pop_back();
    patch_all(c, lp.breaks, here(c));
    end_scope(c);
}

void s_try(Compiler *c) {
    size_t slot = c->fs->locals.size();
    size_t from = here(c);
    consume(c, T_LBRACE, "Expecting '{' after 'try'");
    begin_scope(c);
    statements_until(c, {T_RBRACE});
    end_scope(c);
    consume(c, T_RBRACE, "Expecting '}'");
    size_t to = here(c);
    size_t jend = emit_jmp(c, I_JMP);
    size_t target = here(c);
    c->fs->fn->exranges.push_back({(uint32_t)from, (uint32_t)to, (uint32_t)target, (uint32_t)slot});
    consume(c, T_CATCH, "Expecting 'catch' after try block");
    begin_scope(c);
    if (match(c, T_LPAREN)) {
        consume(c, T_LABEL, "Expecting exception variable name");
        size_t l = declare_local(c, tokstr(c->prev), false);
        init_local(c, l);
        c->fs->locals[l].from = (uint32_t)target;
        consume(c, T_RPAREN, "Expecting ')'");
    } else {
        emit(c, I_POP);
    }
    consume(c, T_LBRACE, "Expecting '{' after catch");
    statements_until(c, {T_RBRACE});
    consume(c, T_RBRACE, "Expecting '}'");
    end_scope(c);
    patch_jmp(c, jend, here(c));
}

void s_return(Compiler *c) {
    // The top level of a program may return too: a script loaded as a
    // module by require gives its return value as the module.
    if (at_stmt_end(c) || check(c, T_RBRACE)) emit(c, I_LNULL);
    else expression(c);
    emit(c, I_RETURN);
    end_stmt(c);
}

void s_funcdecl(Compiler *c) {
    size_t pos = c->prev.pos;
    if (!check(c, T_LABEL)) {
        // Anonymous function expression as a statement.
        function_body(c, "", false, false, pos);
        emit(c, I_POP);
        end_stmt(c);
        return;
    }
    advance(c);
    std::string name = tokstr(c->prev);
    size_t l = declare_local(c, name, false);
    init_local(c, l);
    function_body(c, name, false, false, pos);
}

void block(Compiler *c) {
    begin_scope(c);
    statements_until(c, {T_RBRACE});
    consume(c, T_RBRACE, "Expecting '}'");
    end_scope(c);
}

void s_import(Compiler *c);
void s_export(Compiler *c);

void synchronize(Compiler *c) {
    c->panic = false;
    while (!check(c, T_EOF)) {
        if (c->prev.type == T_SCOL) return;
        switch (c->curr.type) {
        case T_IF: case T_WHILE: case T_FOR: case T_FUNC: case T_LOCAL: case T_CONST: case T_RETURN:
        case T_SWITCH: case T_TRY: case T_RSTM: case T_LSTM: case T_RBRACE:
            return;
        default: break;
        }
        advance(c);
    }
}

void statement(Compiler *c) {
    NestGuard guard(c);
    if (!guard.ok) {
        error_curr(c, "Too many nested statements");
        advance(c);
        return;
    }
    int t = c->curr.type;
    switch (t) {
    case T_TEXT:
        advance(c);
        emit_op32(c, I_LOAD, str_const(c, tokstr(c->prev)));
        emit(c, I_PRINT);
        break;
    case T_LEXP:
        advance(c);
        if (!check(c, T_REXP)) {
            expression(c);
            emit(c, I_PRINT);
        }
        consume(c, T_REXP, "Expecting '}}'");
        break;
    case T_LSTM: case T_RSTM: case T_SCOL: advance(c); break;
    case T_LOCAL: case T_CONST: advance(c); declaration(c, t == T_CONST, false); break;
    case T_IF: advance(c); s_if(c); break;
    case T_WHILE: advance(c); s_while(c); break;
    case T_FOR: advance(c); s_for(c); break;
    case T_SWITCH: advance(c); s_switch(c); break;
    case T_TRY: advance(c); s_try(c); break;
    case T_BREAK: case T_CONTINUE: advance(c); s_break_continue(c); break;
    case T_RETURN: advance(c); s_return(c); break;
    case T_FUNC: advance(c); s_funcdecl(c); break;
    case T_LBRACE: advance(c); block(c); break;
    case T_IMPORT: advance(c); s_import(c); break;
    case T_EXPORT: advance(c); s_export(c); break;
    default:
        if (t == T_STRING && c->fs->fn->code.empty() && tokstr(c->curr) == "use strict") {
            c->fs->fn->flags |= QM_FN_STRICT;
        }
        expr_stmt(c);
        break;
    }
    if (c->panic) synchronize(c);
}

void statements_until(Compiler *c, std::initializer_list<int> ends) {
    for (;;) {
        if (check(c, T_EOF)) return;
        for (int e : ends)
            if (check(c, e)) return;
        size_t before = c->curr.pos;
        int bt = c->curr.type;
        statement(c);
        if (c->curr.pos == before && c->curr.type == bt && !check(c, T_EOF)) {
            bool isend = false;
            for (int e : ends)
                if (check(c, e)) isend = true;
            if (isend) return;
            // No progress: report and skip the token.
            error_curr(c, qm_fmt("Unexpected token %s", qm_tokenname(c->curr.type)));
            advance(c);
            c->panic = false;
        }
    }
}

// ---------------------------------------------------------------- modules
void emit_export(Compiler *c, const std::string &name, uint32_t slot, size_t pos) {
    if (c->nexports >= 65535) {
        error_at(c, pos, "Too many module exports");
        return;
    }
    Module *m = c->curmod;
    if (m) {
        if (name.empty()) {
            if (m->default_export >= 0) {
                error_at(c, pos, qm_fmt("Duplicate default export for module '%s'", m->path.c_str()));
                return;
            }
            m->default_export = c->nexports;
        } else {
            for (auto &e : m->exports)
                if (e.first == name) {
                    error_at(c, pos, qm_fmt("Duplicate export '%s' for module '%s'", name.c_str(), m->path.c_str()));
                    return;
                }
            m->exports.emplace_back(name, c->nexports);
        }
    }
    c->nexports++;
    emit_op32(c, I_EXPORT, slot);
}

bool file_exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Resolves an import path: relative paths against the importing file,
// names through the module search path. Sets *native for shared objects.
std::string resolve_module(Compiler *c, const std::string &name, bool *native) {
    *native = false;
    if (name.compare(0, 2, "./") == 0 || name.compare(0, 3, "../") == 0 || name[0] == '/') {
        std::string p = name;
        if (name[0] != '/') {
            std::string base = c->src->runpath.empty() ? c->src->filename : c->src->runpath;
            size_t sl = base.rfind('/');
            p = (sl == std::string::npos ? std::string("./") : base.substr(0, sl + 1)) + name;
        }
        for (const char *ext : {"", ".qm"}) {
            if (file_exists(p + ext)) {
                char *rp = realpath((p + ext).c_str(), nullptr);
                std::string r = rp ? rp : p + ext;
                free(rp);
                *native = r.size() > 3 && r.compare(r.size() - 3, 3, ".so") == 0;
                return r;
            }
        }
        return "";
    }
    std::string rel = name;
    for (char &ch : rel)
        if (ch == '.') ch = '/';
    std::vector<std::string> sp = c->cfg.module_search_path;
    if (sp.empty()) sp = {"/usr/lib/quorm/*.so", "/usr/share/quorm/*.qm", "./*.so", "./*.qm"};
    for (auto &pat : sp) {
        if (geteuid() == 0 && pat.compare(0, 2, "./") == 0) continue;
        size_t star = pat.find('*');
        if (star == std::string::npos) continue;
        std::string p = pat.substr(0, star) + rel + pat.substr(star + 1);
        if (!file_exists(p)) continue;
        *native = p.size() > 3 && p.compare(p.size() - 3, 3, ".so") == 0;
        if (*native) return p;
        char *rp = realpath(p.c_str(), nullptr);
        std::string r = rp ? rp : p;
        free(rp);
        return r;
    }
    return "";
}

// Compiles the module at the path into the program as its own function.
Module *compile_module(Compiler *c, const std::string &path, size_t pos) {
    for (Module *m : c->modules)
        if (m->path == path) {
            if (m->compiling) {
                error_at(c, pos, "Circular dependency");
                return nullptr;
            }
            return m;
        }
    std::string err;
    qm_source *src = qm_source_new_file(path.c_str(), &err);
    if (!src) {
        error_at(c, pos, qm_fmt("Unable to open module '%s': %s", path.c_str(), err.c_str()));
        return nullptr;
    }
    Module *m = new Module();
    m->path = path;
    c->modules.push_back(m);
    // Save the importer's state and compile the module with a lexer of its own.
    qm_source *saved_src = c->src;
    qm_lexer *saved_lex = c->lex;
    std::deque<qm_token> saved_ahead = std::move(c->ahead);
    qm_token saved_curr = c->curr, saved_prev = c->prev;
    FnState *saved_fs = c->fs;
    std::string saved_errors = std::move(c->errors);
    int saved_nerrors = c->nerrors;
    bool saved_panic = c->panic;
    size_t saved_pop = c->last_top_pop;
    uint32_t saved_srcidx = c->srcidx;
    Module *saved_mod = c->curmod;
    std::string saved_lastname = c->lastname;
    bool saved_lastconst = c->lastconst;
    qm_parse_config saved_cfg = c->cfg;
    c->cfg.raw_mode = true;
    c->ahead.clear();
    c->errors.clear();
    c->nerrors = 0;
    c->panic = false;
    c->src = src;
    c->prog->sources.push_back(src);
    c->srcidx = (uint32_t)c->prog->sources.size() - 1;
    c->lex = qm_lexer_new(src, &c->cfg);
    c->curr = qm_token();
    c->prev = qm_token();
    c->curmod = m;
    qm_function *fn = new_function(c, "main"); // the top level of its own source
    fn->flags |= QM_FN_MODULE;
    if (c->cfg.strict_declarations) fn->flags |= QM_FN_STRICT;
    m->fn = fn->index;
    FnState *fs = new FnState();
    fs->fn = fn;
    fs->parent = nullptr;
    c->fs = fs;
    begin_scope(c);
    advance(c);
    statements_until(c, {});
    emit(c, I_LNULL);
    emit(c, I_RETURN);
    fn->nupvals = (uint16_t)fs->upvals.size();
    for (size_t i = fs->locals.size(); i > 0; i--) {
        Local &l = fs->locals[i - 1];
        qm_varscope vs{l.from, (uint32_t)here(c), (uint32_t)(i - 1), 0};
        c->prog->varnames.push_back(l.name);
        vs.nameidx = (uint32_t)c->prog->varnames.size() - 1;
        fn->vars.push_back(vs);
    }
    delete fs;
    qmv_put(c->curr.value);
    qmv_put(c->prev.value);
    for (auto &t : c->ahead) qmv_put(t.value);
    qm_lexer_free(c->lex);
    std::string merrors = std::move(c->errors);
    int mnerrors = c->nerrors;
    c->src = saved_src;
    c->lex = saved_lex;
    c->ahead = std::move(saved_ahead);
    c->curr = saved_curr;
    c->prev = saved_prev;
    c->fs = saved_fs;
    c->errors = std::move(saved_errors);
    c->nerrors = saved_nerrors;
    c->panic = saved_panic;
    c->last_top_pop = saved_pop;
    c->srcidx = saved_srcidx;
    c->curmod = saved_mod;
    c->lastname = saved_lastname;
    c->lastconst = saved_lastconst;
    c->cfg = saved_cfg;
    m->compiling = false;
    if (mnerrors) {
        error_at(c, pos, qm_fmt("Unable to compile module '%s':\n\n%s", path.c_str(), merrors.c_str()));
        return nullptr;
    }
    return m;
}

// Declares an imported name as an upvalue of the top-level function.
int import_name(Compiler *c, const std::string &name, size_t pos) {
    FnState *f = c->fs;
    if (find_local(f, name) >= 0) {
        error_at(c, pos, qm_fmt("Import name '%s' is already declared as local variable", name.c_str()));
        return -1;
    }
    for (auto &u : f->upvals)
        if (u.name == name) {
            error_at(c, pos, qm_fmt("Import name '%s' is already used", name.c_str()));
            return -1;
        }
    if (f->upvals.size() >= 65534) {
        error_at(c, pos, "Too many imports");
        return -1;
    }
    f->upvals.push_back({name, 0, false, true});
    return (int)f->upvals.size() - 1;
}

struct ImportSpec {
    std::string name, alias; // name "default" for the default export
    size_t pos;
};

void s_import(Compiler *c) {
    size_t pos = c->prev.pos;
    if (c->fs->parent || c->fs->depth > 1) {
        error_at(c, pos, "Imports may only appear at top level");
        return;
    }
    std::vector<ImportSpec> specs;
    std::string ns;
    size_t nspos = 0;
    bool bare = false;
    if (check(c, T_STRING)) {
        bare = true; // import 'path': run the module only
    } else {
        if (check(c, T_LABEL)) {
            advance(c);
            specs.push_back({"default", tokstr(c->prev), c->prev.pos});
            if (!match(c, T_COMMA)) goto from;
        }
        if (match(c, T_MUL)) {
            if (!(check(c, T_LABEL) && tokstr(c->curr) == "as")) {
                error_curr(c, "Expecting 'as'");
                return;
            }
            advance(c);
            consume(c, T_LABEL, "Expecting namespace name");
            ns = tokstr(c->prev);
            nspos = c->prev.pos;
        } else if (match(c, T_LBRACE)) {
            while (!check(c, T_RBRACE)) {
                if (!check(c, T_LABEL) && !check(c, T_DEFAULT) && !check(c, T_STRING)) {
                    error_curr(c, "Expecting import name");
                    return;
                }
                advance(c);
                ImportSpec sp{tokstr(c->prev), tokstr(c->prev), c->prev.pos};
                if (c->prev.type == T_DEFAULT) sp.name = sp.alias = "default";
                if (check(c, T_LABEL) && tokstr(c->curr) == "as") {
                    advance(c);
                    consume(c, T_LABEL, "Expecting alias name");
                    sp.alias = tokstr(c->prev);
                    sp.pos = c->prev.pos;
                } else if (sp.name == "default") {
                    error_curr(c, "Expecting 'as'");
                    return;
                }
                specs.push_back(sp);
                if (!match(c, T_COMMA)) break;
            }
            consume(c, T_RBRACE, "Expecting '}'");
        } else if (specs.empty()) {
            error_curr(c, "Expecting import name");
            return;
        }
    from:
        if (!(check(c, T_LABEL) && tokstr(c->curr) == "from")) {
            error_curr(c, "Expecting 'from'");
            return;
        }
        advance(c);
    }
    if (!check(c, T_STRING)) {
        error_curr(c, "Expecting module path");
        return;
    }
    advance(c);
    std::string mpath = tokstr(c->prev);
    size_t ppos = c->prev.pos;
    bool dyn = false;
    for (auto &n : c->cfg.force_dynlink_list)
        if (n == mpath) dyn = true;
    bool native = false;
    std::string resolved;
    if (!dyn) {
        resolved = resolve_module(c, mpath, &native);
        if (resolved.empty()) {
            error_at(c, ppos, qm_fmt("Unable to resolve path for module '%s'", mpath.c_str()));
            return;
        }
    }
    if (dyn || native) {
        // Bound at run time by name through require.
        std::vector<int> ups;
        std::vector<uint32_t> names;
        for (auto &sp : specs) {
            if (sp.name == "default") continue;
            int u = import_name(c, sp.alias, sp.pos);
            if (u < 0) return;
            ups.push_back(u);
            names.push_back(str_const(c, sp.name));
        }
        for (size_t i = 1; i < ups.size(); i++)
            if (ups[i] != ups[0] + (int)i) error_at(c, pos, "Too many imports");
        if (!ups.empty()) {
            emit_op32(c, I_LOAD, str_const(c, mpath));
            emit_op32(c, I_DYNLOAD, (uint32_t)ups[0] << 16 | (uint32_t)ups.size());
            for (uint32_t n : names) emit_u32(c, n);
            emit(c, I_POP);
        }
        // The namespace and the default import take the module object.
        std::vector<std::pair<std::string, size_t>> whole;
        if (!ns.empty()) whole.emplace_back(ns, nspos);
        for (auto &sp : specs)
            if (sp.name == "default") whole.emplace_back(sp.alias, sp.pos);
        if (bare && whole.empty()) whole.emplace_back("", pos);
        for (auto &w : whole) {
            emit_op32(c, I_LOAD, str_const(c, mpath));
            emit_op32(c, I_DYNLOAD, 0);
            if (w.first.empty()) {
                emit(c, I_POP);
                continue;
            }
            size_t l = declare_local(c, w.first, true);
            init_local(c, l);
        }
        end_stmt(c);
        return;
    }
    Module *m = compile_module(c, resolved, ppos);
    if (!m) return;
    if (!m->ran) {
        // The module runs once, where it is first imported.
        m->ran = true;
        emit_op32(c, I_CLFN, m->fn);
        for (size_t i = 0; i < c->prog->functions[m->fn]->nupvals; i++) emit_u32(c, 0x7FFFFFFF);
        emit_op32(c, I_CALL, 0);
        emit(c, I_POP);
    }
    for (auto &sp : specs) {
        int64_t idx = -1;
        if (sp.name == "default") {
            idx = m->default_export;
            if (idx < 0) {
                error_at(c, sp.pos, qm_fmt("Module %s has no default export", mpath.c_str()));
                return;
            }
        } else {
            for (auto &e : m->exports)
                if (e.first == sp.name) idx = e.second;
            if (idx < 0) {
                error_at(c, sp.pos, qm_fmt("Module %s does not export '%s'", mpath.c_str(), sp.name.c_str()));
                return;
            }
        }
        int u = import_name(c, sp.alias, sp.pos);
        if (u < 0) return;
        emit_op32(c, I_IMPORT, (uint32_t)u << 16 | (uint32_t)idx);
    }
    if (!ns.empty()) {
        // A frozen namespace object of all the exports.
        emit_op32(c, I_NOBJ, (uint32_t)m->exports.size());
        for (auto &e : m->exports) {
            emit_op32(c, I_LOAD, str_const(c, e.first));
            emit_op32(c, I_IMPORT, 0xFFFFu << 16 | e.second);
        }
        if (m->default_export >= 0) {
            emit_op32(c, I_LOAD, str_const(c, "default"));
            emit_op32(c, I_IMPORT, 0xFFFFu << 16 | (uint32_t)m->default_export);
        }
        size_t l = declare_local(c, ns, true);
        init_local(c, l);
    }
    end_stmt(c);
}

void s_export(Compiler *c) {
    if (c->fs->parent || c->fs->depth > 1) {
        error_at(c, c->prev.pos, "Exports may only appear at top level of a module");
        return;
    }
    if (match(c, T_LOCAL) || match(c, T_CONST)) {
        declaration(c, c->prev.type == T_CONST, true);
        return;
    }
    if (match(c, T_FUNC)) {
        std::string name;
        size_t pos = c->prev.pos;
        consume(c, T_LABEL, "Expecting function name");
        name = tokstr(c->prev);
        size_t l = declare_local(c, name, false);
        init_local(c, l);
        function_body(c, name, false, false, pos);
        emit_export(c, name, (uint32_t)l, pos);
        return;
    }
    if (match(c, T_DEFAULT)) {
        size_t pos = c->prev.pos;
        if (c->curmod && c->curmod->default_export >= 0) {
            error_at(c, pos, "Duplicate default export statement");
            return;
        }
        if (check(c, T_FUNC) && peek(c, 0).type == T_LPAREN) {
            advance(c);
            function_body(c, "(module default export)", false, false, c->prev.pos);
        } else {
            assign_expr(c);
        }
        size_t l = declare_local(c, "(module default export)", true);
        init_local(c, l);
        emit_export(c, "", (uint32_t)l, pos);
        end_stmt(c);
        return;
    }
    if (match(c, T_LBRACE)) {
        do {
            if (check(c, T_RBRACE)) break;
            consume(c, T_LABEL, "Expecting export name");
            std::string name = tokstr(c->prev), alias;
            size_t npos = c->prev.pos;
            int l = find_local(c->fs, name);
            if (l < 0) {
                error_at(c, npos, qm_fmt("Attempt to export undeclared or non-local variable '%s'", name.c_str()));
                continue;
            }
            alias = name;
            if (check(c, T_LABEL) && tokstr(c->curr) == "as") {
                advance(c);
                advance(c);
                alias = c->prev.type == T_DEFAULT ? "" : tokstr(c->prev);
            }
            emit_export(c, alias, (uint32_t)l, npos);
        } while (match(c, T_COMMA));
        consume(c, T_RBRACE, "Expecting '}'");
        end_stmt(c);
        return;
    }
    error_curr(c, "Unexpected token after export");
}

} // namespace

qm_program *qm_compile(const qm_parse_config *cfg, qm_source *src, std::string *err) {
    if (qm_source_is_program(src)) return qm_program_load(src, err);
    // A binary that is not a precompiled program is neither text nor code.
    if (!src->buffer.empty() && src->buffer[0] == 0x1b) {
        if (err) *err = "Unrecognized source type";
        return nullptr;
    }
    Compiler c;
    c.cfg = cfg ? *cfg : qm_default_parse_config;
    c.src = src;
    c.lex = qm_lexer_new(src, &c.cfg);
    c.prog = qm_program_new();
    c.prog->sources.push_back(qm_source_get(src));
    qm_function *main = new_function(&c, "main");
    if (c.cfg.strict_declarations) main->flags |= QM_FN_STRICT;
    FnState fs;
    fs.fn = main;
    fs.parent = nullptr;
    c.fs = &fs;
    begin_scope(&c);
    advance(&c);
    statements_until(&c, {});
    // Remaining top-level locals stay on the stack until the program ends.
    for (size_t i = fs.locals.size(); i > 0; i--) {
        Local &l = fs.locals[i - 1];
        qm_varscope vs{l.from, (uint32_t)here(&c), (uint32_t)(i - 1), 0};
        c.prog->varnames.push_back(l.name);
        vs.nameidx = (uint32_t)c.prog->varnames.size() - 1;
        main->vars.push_back(vs);
    }
    if (c.last_top_pop != SIZE_MAX && c.last_top_pop + 1 == main->code.size()) {
        truncate_last(&c);
    } else {
        emit(&c, I_LNULL);
    }
    emit(&c, I_RETURN);
    main->nupvals = (uint16_t)fs.upvals.size();
    qmv_put(c.curr.value);
    qmv_put(c.prev.value);
    for (auto &t : c.ahead) qmv_put(t.value);
    qm_lexer_free(c.lex);
    if (c.nerrors) {
        if (err) *err = c.errors;
        qm_program_put(c.prog);
        return nullptr;
    }
    return c.prog;
}
