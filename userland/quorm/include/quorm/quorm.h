// quorm: the scripting language library (values, lexer, compiler, VM,
// standard library, precompiled programs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <regex.h>
#include <string>
#include <vector>

// Script text is held in a qm_source, compiled by qm_compile into a reference-counted qm_program,
// and run by qm_vm_execute on a qm_vm; qm_program_load yields a program from a precompiled source
// instead. Script data passes through all of this as qmv_t pointers, which are either immediates
// or counted heap records. Since counting is manual, the notes "takes", "owned" and "borrowed" on
// the declarations are part of the interface. A VM has to be set up with qm_vm_init before use and
// ends with qm_vm_free.
struct qm_vm;
struct qm_program;
struct qm_function;
struct qm_source;
typedef struct qmv qmv_t;
typedef qm_vm qm_vm_t;

// ---------------------------------------------------------------- values
enum qmv_type_t : uint8_t {
    // The numbers are stored in the low four bits of qmv::tf, so no type may go above 15;
    // QMV_SOURCE is 13. Integer, boolean and string are 1, 2 and 3, the same numbers that qmv_type
    // finds as pointer tags.
    QMV_NULL = 0, QMV_INTEGER, QMV_BOOLEAN, QMV_STRING, QMV_DOUBLE, QMV_ARRAY,
    QMV_OBJECT, QMV_REGEXP, QMV_CFUNCTION, QMV_CLOSURE, QMV_UPVALUE,
    QMV_RESOURCE, QMV_PROGRAM, QMV_SOURCE,
};

// These use the high four bits of qmv::tf and combine with the type below them: a constant array
// has 0x10 | 5 = 0x15.
enum : uint8_t {
    QMV_F_CONSTANT = 0x10,
    QMV_F_UNSIGNED = 0x20,
    QMV_F_PRINTING = 0x40,
    QMV_F_MARK = 0x80,
};

// Every heap record starts with this header; the type sits in the low four
// bits of the first byte.
struct qmv {
    uint8_t tf;
    uint32_t refcount;
};

// Records that may take part in reference cycles are linked into their VM's
// list so that the cycle collector can find them.
struct qmv_gcnode : qmv {
    // The links run in both directions, so a record can be taken out of the list without a search.
    // The list is anchored at qm_vm::gchead.
    qmv_gcnode *gcprev, *gcnext;
    qm_vm *vm;
    intptr_t gcrefs;
};

// Arguments are not passed in C: the function gets their number and fetches them from the VM, for
// example with qm_vm_arg.
typedef qmv_t *(*qm_cfn_t)(qm_vm *vm, size_t nargs);

struct qm_restype {
    std::string name;
    qmv_t *proto;
    void (*free)(void *);
};

// Object table: insertion-ordered entries plus an open-addressing index.
struct qm_objentry {
    qmv_t *key; // string; null for a deleted entry
    qmv_t *value;
    uint32_t hash;
};
// Deleting leaves a slot with a null key in ents, so the entries after it keep their place and
// order. Code that walks the entries must therefore skip null keys, as put_members in
// blob_values.h does.
struct qm_table {
    qm_objentry *ents = nullptr;
    uint32_t nents = 0, capents = 0, live = 0;
    int32_t *index = nullptr;
    uint32_t idxsize = 0;
};

// Both members view the same 64 bits, so the right one has to be chosen with qmv_is_unsigned: with
// all bits set, s is -1 and u is 18446744073709551615.
struct qmv_int64 : qmv { union { int64_t s; uint64_t u; }; };
struct qmv_double : qmv { double d; };
struct qmv_string : qmv {
    size_t len;
    uint32_t hash; // of the text as an object key, 0 until computed
    // The text runs on past this one-element array into the same allocation. The member must stay
    // last, and the record cannot be copied by plain assignment.
    char str[1];
};
// Arrays are collectable nodes because an array can hold itself, directly or through others, and
// reference counts alone would then not drop to zero.
struct qmv_array : qmv_gcnode { qmv_t *proto; size_t count, cap; qmv_t **entries; };
struct qmv_object : qmv_gcnode { qmv_t *proto; qm_table tab; uint32_t iterating; };
// A regular expression refers to no other values, so it cannot be part of a cycle and uses the
// plain header. As in qmv_string, the text at the end extends beyond the declared array.
struct qmv_regexp : qmv { regex_t re; bool global, icase, newline; char source[1]; };
struct qmv_cfunction : qmv { qm_cfn_t fn; char name[1]; };
struct qmv_upval;
// Captured variables are reached through pointers to separate records, so several closures can
// share one variable and see each other's changes.
struct qmv_closure : qmv_gcnode {
    qm_function *fn;
    qmv_t *program; // keeps the program alive
    bool arrow;
    qmv_t *ctx; // `this` captured by arrow closures
    size_t nupvals;
    qmv_upval **upvals;
};
// While open, the variable still lives in the VM stack at index slot; a closed one keeps its value
// here. An index is used since the stack array moves when it grows. Descending order lets a walk
// stop early: with open slots 9, 7 and 4, closing from 7 upwards takes the first two and ends at
// 4.
struct qmv_upval : qmv_gcnode {
    size_t slot;
    bool closed;
    qmv_t *value;
    qmv_upval *next; // open list, sorted by descending slot
};
struct qmv_resource : qmv_gcnode { qm_restype *type; void *data; };
struct qmv_program : qmv { qm_program *prog; };
struct qmv_source : qmv { qm_source *src; };

// The type, and reference counting, are inline: they run on nearly every
// value the VM touches. Immediates (null, and words with a low bit set)
// carry no count.
inline qmv_type_t qmv_type(qmv_t *v) {
    // This test has to come first: null has no tag bits either, so it would reach the default case
    // below and be dereferenced.
    if (!v) return QMV_NULL;
    // Heap records are aligned to at least four bytes, which leaves the two low bits of their
    // address zero and free to mark immediates. A type can have both forms: a short string has tag
    // 3, a longer one is a record whose tf holds the same 3.
    switch ((uintptr_t)v & 3) {
    case 1: return QMV_INTEGER;
    case 2: return QMV_BOOLEAN;
    case 3: return QMV_STRING;
    // The mask removes the flag bits, so 0x15 still reads as type 5, an array.
    default: return (qmv_type_t)(v->tf & 0x0f);
    }
}
const char *qmv_typename(qmv_t *v);
const char *qmv_typename_of(qmv_type_t t);

void qmv_free_heap(qmv_t *v);
// Returning the argument lets a caller take a reference and store it in one expression. For
// immediates it does nothing, so callers need not check the kind of value.
inline qmv_t *qmv_get(qmv_t *v) {
    if (v && !((uintptr_t)v & 3)) v->refcount++;
    return v;
}
inline void qmv_put(qmv_t *v) {
    // The tag test must precede the decrement, because an immediate is no address. Going from 2 to
    // 1 just drops a reference; going from 1 to 0 frees the record, after which the caller's
    // pointer is dead.
    if (v && !((uintptr_t)v & 3) && --v->refcount == 0) qmv_free_heap(v);
}

qmv_t *qmv_boolean_new(bool b);
bool qmv_boolean_get(qmv_t *v);
qmv_t *qmv_int64_new(int64_t n);
qmv_t *qmv_uint64_new(uint64_t n);
int64_t qmv_int64_get(qmv_t *v);
uint64_t qmv_uint64_get(qmv_t *v);
bool qmv_is_unsigned(qmv_t *v);
qmv_t *qmv_double_new(double d);
double qmv_double_get(qmv_t *v);
qmv_t *qmv_string_new(const char *s);
// The explicit length means the bytes need no terminator, which is how blob_values.h builds
// strings straight from a message payload.
qmv_t *qmv_string_new_length(const char *s, size_t len);
// Strings of up to two bytes are held inside the value word itself, so the
// text is reached through the variable that holds the value.
const char *qmv_string_get(qmv_t **v);
size_t qmv_string_length(qmv_t *v);

struct qmv_stringbuf {
    std::string s;
};
qmv_stringbuf *qmv_stringbuf_new();
void _qmv_stringbuf_append(qmv_stringbuf *sb, const char *s, size_t len);
qmv_t *qmv_stringbuf_finish(qmv_stringbuf *sb);

qmv_t *qmv_array_new(qm_vm *vm);
qmv_t *qmv_array_new_length(qm_vm *vm, size_t n);
// After a call that takes v, the caller must not release it; to keep using the value, it takes its
// own reference with qmv_get first.
bool qmv_array_push(qmv_t *arr, qmv_t *v); // takes v
qmv_t *qmv_array_pop(qmv_t *arr);          // returns owned
qmv_t *qmv_array_shift(qmv_t *arr);
bool qmv_array_unshift(qmv_t *arr, qmv_t *v);
bool qmv_array_delete(qmv_t *arr, size_t off, size_t count);
bool qmv_array_set(qmv_t *arr, size_t idx, qmv_t *v); // takes v
// A borrowed result stays valid only while its container holds it. Take a reference before
// changing the array if the value is needed afterwards.
qmv_t *qmv_array_get(qmv_t *arr, size_t idx);         // borrowed
size_t qmv_array_length(qmv_t *arr);
void qmv_array_sort(qmv_t *arr, int (*cmp)(const void *, const void *));

qmv_t *qmv_object_new(qm_vm *vm);
bool qmv_object_add(qmv_t *obj, const char *key, qmv_t *v); // takes v
bool qmv_object_add_key(qmv_t *obj, qmv_t *key, qmv_t *v);  // borrows key, takes v
bool qmv_object_delete(qmv_t *obj, const char *key);
// A stored null and a missing key both return a null pointer, so found is what tells them apart.
qmv_t *qmv_object_get(qmv_t *obj, const char *key, bool *found); // borrowed
size_t qmv_object_length(qmv_t *obj);
void qmv_object_sort(qmv_t *obj, int (*cmp)(const void *, const void *));
// The number returned through n counts slots, including those of deleted entries, so it can be
// higher than the number of members.
qm_objentry *qmv_object_entries(qmv_t *obj, uint32_t *n);

qmv_t *qmv_regexp_new(const char *pattern, bool icase, bool newline, bool global, char **err);
qmv_t *qmv_cfunction_new(const char *name, qm_cfn_t fn);
qmv_t *qmv_closure_new(qm_vm *vm, qm_function *fn, bool arrow);
qmv_t *qmv_upvalref_new(qm_vm *vm, size_t slot);
qmv_t *qmv_program_new(qm_program *p);
qmv_t *qmv_source_new(qm_source *s);

qm_restype *qmv_resource_type_add(qm_vm *vm, const char *name, qmv_t *proto, void (*freefn)(void *));
qm_restype *qmv_resource_type_lookup(qm_vm *vm, const char *name);
qmv_t *qmv_resource_new(qm_vm *vm, qm_restype *type, void *data);
void *qmv_resource_data(qmv_t *v, const char *name);
// Unlike qmv_resource_data, this gives the address of the stored pointer, so a native module can
// replace or clear it, for instance once it has closed the resource itself.
void **qmv_resource_dataptr(qmv_t *v, const char *name);

qmv_t *qmv_prototype_get(qmv_t *v); // borrowed
bool qmv_prototype_set(qmv_t *v, qmv_t *proto);
qmv_t *qmv_property_get(qmv_t *v, const char *key); // borrowed
bool qmv_is_callable(qmv_t *v);
bool qmv_is_truish(qmv_t *v);
bool qmv_is_arrowfn(qmv_t *v);
void qmv_set_constant(qmv_t *v, bool c);
bool qmv_is_constant(qmv_t *v);

// Numbers: the parser of source literals and run-time conversion.
qmv_t *qmv_number_parse(const char *s, size_t len, bool source_mode, bool *ok);
qmv_t *qmv_to_number(qmv_t *v); // owned; null when not a number
bool qmv_as_double(qmv_t *v, double *out); // false when no number
int64_t qmv_to_int64(qmv_t *v, bool *is_unsigned);

char *qmv_to_string(qm_vm *vm, qmv_t *v); // malloc'd
void qmv_to_stringbuf(qm_vm *vm, std::string &out, qmv_t *v, bool json);
void qmv_to_stringbuf_formatted(qm_vm *vm, std::string &out, qmv_t *v, char pad, size_t width);
void qmv_to_jsonstring_formatted(qm_vm *vm, std::string &out, qmv_t *v, char pad, size_t width);
qmv_t *qmv_to_string_value(qm_vm *vm, qmv_t *v); // owned string value

enum qm_cmp_op { QM_CMP_EQ, QM_CMP_NE, QM_CMP_LT, QM_CMP_LE, QM_CMP_GT, QM_CMP_GE };
bool qmv_compare(qm_cmp_op op, qmv_t *a, qmv_t *b);
bool qmv_is_strict_equal(qmv_t *a, qmv_t *b, bool nan_equal);
bool qmv_is_equal(qmv_t *a, qmv_t *b);
qmv_t *qmv_arith(qm_vm *vm, int opcode, qmv_t *a, qmv_t *b); // owned

// The result is owned here, whereas qmv_property_get and qmv_object_get lend theirs. Callers of
// this one must finish with qmv_put.
qmv_t *qmv_key_get(qm_vm *vm, qmv_t *scope, qmv_t *key);           // owned
bool qmv_key_set(qm_vm *vm, qmv_t *scope, qmv_t *key, qmv_t *val); // borrows
bool qmv_key_delete(qm_vm *vm, qmv_t *scope, qmv_t *key);

qmv_t *qmv_from_json(qm_vm *vm, const char *s, size_t len, std::string *err, int *errkind);
void qmv_gc(qm_vm *vm);
size_t qmv_gc_collect(qm_vm *vm);

// ---------------------------------------------------------------- source
struct qm_source {
    std::string filename;
    std::string runpath; // resolved path for sourcepath()
    std::string buffer;
    // Storing where lines start lets a byte offset be turned into a line by searching: for "ab", a
    // newline and "cd" the starts are 0 and 3, so offset 4 is in the second line, one byte past
    // its start.
    std::vector<size_t> lines; // line-start offsets
    bool embedded = true;
    // The count starts at one for the creator, who gives up that reference with qm_source_put.
    uint32_t refcount = 1;
};
qm_source *qm_source_new_file(const char *path, std::string *err);
qm_source *qm_source_new_buffer(const char *name, const char *buf, size_t len);
qm_source *qm_source_get(qm_source *s);
void qm_source_put(qm_source *s);
std::string qm_source_get_line(qm_source *s, size_t line);
void qm_source_line_col(qm_source *s, size_t off, size_t *line, size_t *col);
bool qm_source_is_program(qm_source *s);
std::string qm_source_context(qm_source *s, size_t off, bool compact);

// ---------------------------------------------------------------- parse config
struct qm_parse_config {
    bool lstrip_blocks = false;
    bool trim_blocks = false;
    bool strict_declarations = false;
    bool raw_mode = false;
    std::vector<std::string> module_search_path;
    std::vector<std::string> force_dynlink_list;
    bool setup_signal_handlers = false;
};
extern const qm_parse_config qm_default_parse_config;

// ---------------------------------------------------------------- tokens
enum qm_tok {
    // Numbering starts at 1, so the zero in a default-made qm_token matches no real token.
    T_LEXP = 1, T_REXP, T_LSTM, T_RSTM, T_IF, T_ELSE, T_COMMA, T_ASSIGN,
    T_ASADD, T_ASSUB, T_ASMUL, T_ASDIV, T_ASMOD, T_ASLEFT, T_ASRIGHT, T_ASBAND,
    T_ASBXOR, T_ASBOR, T_QMARK, T_COLON, T_OR, T_AND, T_BOR, T_BXOR, T_BAND,
    T_EQS, T_NES, T_EQ, T_NE, T_LT, T_LE, T_GT, T_GE, T_IN, T_LSHIFT, T_RSHIFT,
    T_ADD, T_SUB, T_MUL, T_DIV, T_MOD, T_EXP, T_NOT, T_COMPL, T_INC, T_DEC,
    T_DOT, T_LBRACK, T_RBRACK, T_LPAREN, T_RPAREN, T_TEXT, T_LBRACE, T_RBRACE,
    T_SCOL, T_ENDIF, T_ELIF, T_WHILE, T_ENDWHILE, T_FOR, T_ENDFOR, T_FUNC,
    T_LABEL, T_ENDFUNC, T_TRY, T_CATCH, T_SWITCH, T_CASE, T_DEFAULT, T_ELLIP,
    T_RETURN, T_BREAK, T_CONTINUE, T_LOCAL, T_ARROW, T_TRUE, T_FALSE, T_NUMBER,
    T_DOUBLE, T_STRING, T_REGEXP, T_NULL, T_THIS, T_DELETE, T_CONST, T_QLBRACK,
    T_QLPAREN, T_QDOT, T_ASEXP, T_ASAND, T_ASOR, T_ASNULL, T_NULLISH,
    T_PLACEH, T_TEMPLATE, T_IMPORT, T_EXPORT, T_EOF, T_ERROR,
};
const char *qm_tokenname(int type); // text for messages

struct qm_token {
    int type = 0;
    // Whoever receives the token from qm_lexer_next is responsible for this reference, and copying
    // the struct does not add another one.
    qmv_t *value = nullptr; // owned
    size_t pos = 0;
};

struct qm_lexer;
qm_lexer *qm_lexer_new(qm_source *src, const qm_parse_config *cfg);
void qm_lexer_free(qm_lexer *lex);
qm_token qm_lexer_next(qm_lexer *lex);
void qm_lexer_set_context(qm_lexer *lex, bool operand_seen, bool no_keywords);

// ---------------------------------------------------------------- bytecode
enum qm_op : uint8_t {
    // Bytecode stores these numbers as single bytes, so inserting an opcode in the middle
    // renumbers those after it and changes the meaning of code generated earlier. I__COUNT has to
    // stay last to equal the number of opcodes.
    I_NOOP, I_LOAD, I_LOAD8, I_LOAD16, I_LOAD32, I_LTHIS, I_LREXP, I_LNULL,
    I_LTRUE, I_LFALSE, I_LLOC, I_LUPV, I_LVAR, I_LVAL, I_QLVAL, I_CLFN, I_ARFN,
    I_SLOC, I_SUPV, I_SVAR, I_SVAL, I_ULOC, I_UUPV, I_UVAR, I_UVAL, I_NARR,
    I_PARR, I_MARR, I_NOBJ, I_SOBJ, I_MOBJ, I_BOR, I_BXOR, I_BAND, I_EQS,
    I_NES, I_EQ, I_NE, I_LT, I_LE, I_GT, I_GE, I_IN, I_LSHIFT, I_RSHIFT,
    I_ADD, I_SUB, I_MUL, I_DIV, I_MOD, I_EXP, I_NOT, I_COMPL, I_PLUS, I_MINUS,
    I_JMP, I_JMPZ, I_COPY, I_POP, I_CUPV, I_RETURN, I_CALL, I_MCALL, I_QCALL,
    I_QMCALL, I_PRINT, I_NEXTK, I_NEXTKV, I_DELETE, I_IMPORT, I_EXPORT,
    I_DYNLOAD, I__COUNT
};
const char *qm_opname(int op);
// Instructions differ in length, so code that steps through bytecode needs this size to find where
// the next one begins.
int qm_op_operand_size(int op);

enum : uint32_t {
    QM_FN_VARIADIC = 0x01,
    QM_FN_ARROW = 0x02,
    QM_FN_STRICT = 0x04,
    QM_FN_MODULE = 0x80,
};

struct qm_exrange { uint32_t from, to, target, slot; };
// The name is kept as an index into qm_program::varnames, not as text.
struct qm_varscope { uint32_t from, to, slot, nameidx; };

struct qm_function {
    std::string name;
    uint32_t flags = 0;
    uint16_t nargs = 0;
    uint16_t nupvals = 0;
    // srcidx picks the entry in the program's list of sources, and srcpos is a position in that
    // source.
    uint32_t srcidx = 0, srcpos = 0;
    std::vector<uint8_t> code;
    std::vector<qm_exrange> exranges;
    std::vector<qm_varscope> vars;
    std::vector<std::pair<uint32_t, uint32_t>> offsets; // code offset -> source byte
    // This is a plain back pointer without a reference, since the program itself lists the
    // function. A closure holds its own reference to the program, so its fn stays valid as long as
    // the closure lives.
    qm_program *program = nullptr;
    uint32_t index = 0;
};

struct qm_constant {
    // The kind tells which of the fields below holds the constant. UINT has no field of its own,
    // so a value above the signed range has to share the 64 bits of i.
    enum Kind : uint32_t { INT = 1, UINT, DOUBLE, STRING, REGEXP } kind;
    int64_t i = 0;
    double d = 0;
    std::string s;
    uint8_t reflags = 0;
    // Keeping the value lets repeated loads hand out the same one, which is why
    // qm_program_constant returns it as borrowed.
    qmv_t *cached = nullptr; // the value made from it
};

struct qm_program {
    std::vector<qm_function *> functions;
    std::vector<qm_constant> constants;
    std::vector<std::string> varnames; // debug: names of variable scopes
    std::vector<qm_source *> sources;
    uint32_t refcount = 1;
};
qm_program *qm_program_new();
void qm_program_put(qm_program *p);
qm_program *qm_program_get(qm_program *p);
qm_function *qm_program_entry(qm_program *p);
qm_source *qm_program_function_source(qm_function *fn);
size_t qm_program_function_srcpos(qm_function *fn, size_t codeoff);
qmv_t *qm_program_constant(qm_program *p, size_t idx); // borrowed
bool qm_program_write(qm_program *p, FILE *out, bool debug);
qm_program *qm_program_load(qm_source *src, std::string *err);
std::string qm_disassemble(qm_program *p, qm_function *fn);
std::string qm_disassemble_insn(qm_program *p, qm_function *fn, size_t off, size_t *len);

qm_program *qm_compile(const qm_parse_config *cfg, qm_source *src, std::string *err);

// ---------------------------------------------------------------- VM
enum qm_extype {
    EXCEPTION_NONE = 0, EXCEPTION_SYNTAX, EXCEPTION_RUNTIME, EXCEPTION_TYPE,
    EXCEPTION_REFERENCE, EXCEPTION_USER, EXCEPTION_EXIT,
};

enum qm_status { STATUS_OK = 0, STATUS_EXIT = 1, STATUS_ERROR = 3 };

struct qm_callframe {
    size_t ip = 0;   // offset of the next instruction
    // By the time an instruction fails, ip already points behind it, so looking up a source
    // position from ip could name the following statement. This offset stays on the instruction at
    // fault.
    size_t insn = 0; // offset of the instruction being executed
    qmv_closure *closure = nullptr;
    qmv_cfunction *cfunction = nullptr;
    // An index stays right when the stack array is reallocated during the call; a pointer to the
    // slot would not.
    size_t stackframe = 0; // index of the callee
    qmv_t *ctx = nullptr;  // this
    bool mcall = false;
    bool strict = false;
};

struct qm_exception {
    qm_extype type = EXCEPTION_NONE;
    qmv_t *stacktrace = nullptr;
    std::string message;
    // The position is recorded at the time of raising because the call frames that would show it
    // are gone once the stack has been unwound.
    qm_source *src = nullptr; // innermost script position when raised
    size_t srcpos = 0;
    size_t insn = 0;          // and its instruction offset
};

typedef void (*qm_exception_handler_t)(qm_vm *vm, qm_exception *ex);

// Being noreturn, it lets callers go on without a failure path, as qm_stack::grow does after its
// realloc.
[[noreturn]] void qm_oom();

// The VM's value stack: a plain growable array, so that the interpreter
// keeps its bounds in registers.
struct qm_stack {
    qmv_t **items = nullptr;
    size_t count = 0, cap = 0;
    qm_stack() = default;
    // A copy would share items with the original, and both destructors would free the same array.
    qm_stack(const qm_stack &) = delete;
    qm_stack &operator=(const qm_stack &) = delete;
    // This frees the array but drops no references. Values still on the stack must be released
    // before the destructor runs.
    ~qm_stack() { free(items); }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    // The stack must not be empty: with count 0 the index would wrap around to a huge number.
    qmv_t *&back() { return items[count - 1]; }
    qmv_t *&operator[](size_t i) { return items[i]; }
    // The slot is given up without releasing its value, so the caller has to take or release the
    // value in the last slot first.
    void pop_back() { count--; }
    // The stack takes over the caller's reference and does not raise the count. A push may also
    // move the array, so a reference obtained from back() or the index operator must not be used
    // after it.
    void push_back(qmv_t *v) {
        if (count == cap) grow();
        items[count++] = v;
    }
    void grow() {
        // The capacity goes 256, 512, 1024 and so on; doubling keeps the average cost of a push
        // constant.
        size_t n = cap ? cap * 2 : 256;
        qmv_t **p = (qmv_t **)realloc(items, n * sizeof(qmv_t *));
        if (!p) qm_oom();
        items = p;
        cap = n;
    }
};

struct qm_vm {
    qm_stack stack;
    std::vector<qm_callframe> callframes;
    qm_exception exception;
    qmv_t *globals = nullptr;
    qmv_t *registry = nullptr;
    // The sentinel is part of the struct itself, and list nodes point at it, so a VM has to stay
    // at the same address after it has been initialised.
    qmv_gcnode gchead; // sentinel of the list of collectable values
    size_t gcheap = 0;
    // This is the head of the list linked through qmv_upval::next, so the variable highest on the
    // stack comes first.
    qmv_upval *open_upvals = nullptr;
    FILE *output = nullptr;
    int trace = 0;
    bool gc_on = false;
    uint16_t gc_interval = 0;
    uint32_t alloc_count = 0;
    // The VM has its own copy, so later changes to the structure passed to qm_vm_init do not reach
    // it.
    qm_parse_config config;
    qm_exception_handler_t exhandler = nullptr;
    int arg_exit_code = 0;
    uint64_t signal_pending[1] = {0};
    qmv_t *signal_handlers = nullptr;
    // The value -1 marks an end that is not open, since 0 is a valid descriptor.
    int signal_pipe[2] = {-1, -1};
    std::vector<qm_restype *> restypes;
    std::vector<void *> dlhandles;
    qmv_t *exit_value = nullptr;
    bool signal_dispatching = false;
    // Exported variables of the modules of each running program, in the
    // order their EXPORT instructions ran.
    std::vector<std::pair<qm_program *, std::vector<qmv_t *>>> exports;
    uintptr_t cstack_base = 0; // C stack position of the outermost call
};

int qm_vm_signal_notifyfd(qm_vm *vm);
void qm_vm_init(qm_vm *vm, const qm_parse_config *cfg);
void qm_vm_free(qm_vm *vm);
qm_status qm_vm_execute(qm_vm *vm, qm_program *prog, qmv_t **result);
// The callee is not a parameter: it has to be on the value stack together with its arguments, and
// nargs tells how many of the entries are arguments.
qm_status qm_vm_call(qm_vm *vm, bool mcall, size_t nargs);
qm_status qm_vm_invoke(qm_vm *vm, const char *name, size_t nargs, ...);
// A push hands the caller's reference to the stack and a pop hands it back, so the pair leaves the
// count unchanged. A peeked value still belongs to the stack and must not be released.
void qm_vm_stack_push(qm_vm *vm, qmv_t *v); // takes v
qmv_t *qm_vm_stack_pop(qm_vm *vm);          // owned
qmv_t *qm_vm_stack_peek(qm_vm *vm, size_t depth); // borrowed
// The attribute makes the compiler check the arguments against fmt, the third parameter. Text that
// comes from a script belongs in an argument for "%s", as a percent sign in fmt itself would be
// read as a conversion.
void qm_vm_raise_exception(qm_vm *vm, qm_extype type, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
qmv_t *qm_vm_scope_get(qm_vm *vm);
void qm_vm_scope_set(qm_vm *vm, qmv_t *scope);
qmv_t *qm_vm_registry_get(qm_vm *vm, const char *key);
void qm_vm_registry_set(qm_vm *vm, const char *key, qmv_t *v);
bool qm_vm_registry_exists(qm_vm *vm, const char *key);
bool qm_vm_registry_delete(qm_vm *vm, const char *key);
qm_exception_handler_t qm_vm_exception_handler_get(qm_vm *vm);
void qm_vm_exception_handler_set(qm_vm *vm, qm_exception_handler_t h);
int qm_vm_trace_get(qm_vm *vm);
void qm_vm_trace_set(qm_vm *vm, int level);
bool qm_vm_gc_start(qm_vm *vm, uint16_t interval);
bool qm_vm_gc_stop(qm_vm *vm);
void qm_vm_signal_raise(qm_vm *vm, int signo);
int qm_vm_signal_dispatch(qm_vm *vm);
qmv_t *qm_vm_exception_object(qm_vm *vm, qm_exception *ex);
std::string qm_vm_format_exception(qm_vm *vm, qm_exception *ex);
qmv_t *qm_vm_arg(qm_vm *vm, size_t nargs, size_t n); // borrowed argument n
qmv_t *qm_vm_this(qm_vm *vm);
qmv_t *qm_vm_stacktrace(qm_vm *vm, size_t off);
qmv_t *qm_vm_closure_from(qm_vm *vm, qm_program *p); // closure of entry

// ---------------------------------------------------------------- stdlib
struct qm_function_entry { const char *name; qm_cfn_t fn; };
extern const qm_function_entry qm_stdlib_functions[];
// The table is declared without a size, so sizeof cannot give its length to users of this header
// and the count is exported beside it.
extern const size_t qm_stdlib_function_count;
void qm_stdlib_load(qmv_t *scope);
qm_cfn_t qm_stdlib_function(const char *name);
qmv_t *qm_require(qm_vm *vm, const char *name, bool so_only);
qmv_t *qm_load_native_module(qm_vm *vm, const char *path);

// Helper for native modules: register functions into a scope object.
void qm_function_register(qmv_t *scope, const char *name, qm_cfn_t fn);
