// The virtual machine: a stack machine with call frames, closures over
// captured variables, exceptions, a global scope, a native registry,
// garbage collection and deferred signal delivery.
#include "internal.h"
#include <cerrno>
#include <cmath>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Upper bound on nested calls, native ones included. prepare_call and the fast call path in run
// both refuse a new frame once callframes holds this many. qm_vm_init reserves room for one more,
// so a push does not reallocate and the qm_callframe pointers and references held during a call
// stay valid.
constexpr size_t QM_MAX_FRAMES = 1000;

// Indexed by the exception type, so the order has to match the EXCEPTION_ constants.
// qm_vm_exception_object puts the text in the script-visible "type" field and
// qm_vm_format_exception uses it as the prefix of the report.
const char *extype_names[] = {"", "Syntax error", "Runtime error", "Type error", "Reference error", "Error", "Exit"};

// Iterators of for-in loops: a position in an array or object. While an
// object iterator lives the object's entry table is not compacted, so that
// entries deleted during the loop just leave holes that are skipped.
struct iter_state {
    // A counted reference, which keeps the container alive for the whole loop. next_iter also
    // compares this pointer with the value it is given, to reject an iterator that belongs to
    // another container.
    qmv_t *value;
    // The next position to visit. For an object it counts slots of the entry table, holes
    // included, and not live keys.
    size_t pos;
};
// Undoes what next_iter set up. The iterating count goes down before the reference is dropped,
// because that reference may be the last one and the object would then be gone.
void iter_free(void *p) {
    iter_state *it = (iter_state *)p;
    if (qmv_type(it->value) == QMV_OBJECT) ((qmv_object *)it->value)->iterating--;
    qmv_put(it->value);
    delete it;
}
// The address of this descriptor identifies iterators: next_iter accepts a resource just when its
// type pointer equals &iter_type. It is a static object and must not end up in vm->restypes, whose
// members qm_vm_free deletes.
qm_restype iter_type{"(iterator)", nullptr, iter_free};

// Operands are stored big-endian: the bytes 00 00 01 02 read as 258. The casts come before the
// shifts so that a first byte of 0x80 or more is not shifted into the sign bit of an int.
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

qm_callframe *top_frame(qm_vm *vm) { return vm->callframes.empty() ? nullptr : &vm->callframes.back(); }

} // namespace

// ---------------------------------------------------------------- stack
static inline void push(qm_vm *vm, qmv_t *v) { vm->stack.push_back(v); }
// Hands the stack's reference to the caller, who must put it or store it. An empty stack gives
// nullptr, which looks just like a script null, so run checks the depth with need() before
// popping.
static inline qmv_t *pop_value(qm_vm *vm) {
    if (vm->stack.empty()) return nullptr;
    qmv_t *v = vm->stack.back();
    vm->stack.pop_back();
    return v;
}

// Small integers held in the value word.
static inline bool imm_int(qmv_t *v, int64_t *out) {
    // Layout of the word: the low two bits are 01, bit 2 is the sign, and the magnitude starts at
    // bit 3. So 5 is 5 << 3 | 1 = 41 and -5 is 45: 45 & 3 is 1, 45 >> 3 is 5, and bit 2 is set.
    uintptr_t b = (uintptr_t)v;
    if ((b & 3) != 1) return false;
    // The shift is done on the unsigned word, so the magnitude has at most 61 bits in a 64-bit
    // word. Negating it cannot overflow, nor can adding or subtracting two such numbers as
    // int64_t, which the add and sub shortcuts in run depend on.
    int64_t m = (int64_t)(b >> 3);
    *out = (b & 4) ? -m : m;
    return true;
}

// Operand sizes by opcode byte; -1 for bytes that are no opcode.
struct opsize_table {
    // Signed, because -1 has to stay distinguishable from the real sizes 0, 1, 2 and 4.
    signed char size[256];
    constexpr opsize_table() : size() {
        // Positions follow the numbering of the I_ constants, so a new opcode needs its entry at
        // the same place. An entry missing at the end would be zero-filled and read as "no
        // operand". The sizes cover the fixed operand alone: I_CLFN, I_ARFN and I_DYNLOAD are
        // followed by further words which their cases in run step over themselves.
        const signed char known[I__COUNT] = {
            0, 4, 1, 2, 4, 0, 4, 0, 0, 0, 4, 4, 4, 0, 0, 4, 4, 4, 4, 4, 0, 4, 4, 4, 1, 4, 4, 0, 4, 4, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 1, 0, 0, 0, 4, 4, 4,
            4, 0, 0, 0, 0, 4, 4, 4,
        };
        // Filling all 256 slots lets run index the table with a raw code byte and test the result,
        // without a range check first.
        for (int i = 0; i < 256; i++) size[i] = i < I__COUNT ? known[i] : -1;
    }
};
constexpr opsize_table opsize;

// Takes over the caller's reference; no new one is made. To keep using the value after it may have
// been popped, a caller needs a qmv_get of its own.
void qm_vm_stack_push(qm_vm *vm, qmv_t *v) { vm->stack.push_back(v); }

// The counterpart of the push: the caller owns the returned reference. After a successful
// qm_vm_call this is how the result is collected.
qmv_t *qm_vm_stack_pop(qm_vm *vm) {
    if (vm->stack.empty()) return nullptr;
    qmv_t *v = vm->stack.back();
    vm->stack.pop_back();
    return v;
}

// Returns a borrowed value, with depth 0 being the top. It is good for as long as the stack still
// holds it; a depth beyond the bottom gives nullptr.
qmv_t *qm_vm_stack_peek(qm_vm *vm, size_t depth) {
    if (depth >= vm->stack.size()) return nullptr;
    return vm->stack[vm->stack.size() - 1 - depth];
}

// Each value leaves the stack before its reference is dropped, so the stack does not name a value
// whose release is already running. A target at or above the current size does nothing.
static inline void stack_truncate(qm_vm *vm, size_t n) {
    while (vm->stack.size() > n) {
        qmv_t *v = vm->stack.back();
        vm->stack.pop_back();
        qmv_put(v);
    }
}

// Arguments are found by counting back from the top: with 10 values on the stack and nargs 3,
// argument 0 is at index 7. A native function must therefore fetch its arguments while nothing
// extra of its own lies above them. The value is borrowed, and a missing argument reads as
// nullptr.
qmv_t *qm_vm_arg(qm_vm *vm, size_t nargs, size_t n) {
    if (n >= nargs || vm->stack.size() < nargs) return nullptr;
    return vm->stack[vm->stack.size() - nargs + n];
}

// Native functions get a frame of their own from prepare_call, so the top frame's ctx is the
// receiver of the running native call. The value is borrowed, and it is nullptr for a call without
// a receiver.
qmv_t *qm_vm_this(qm_vm *vm) {
    qm_callframe *f = top_frame(vm);
    return f ? f->ctx : nullptr;
}

// ---------------------------------------------------------------- scope and registry
qmv_t *qm_vm_scope_get(qm_vm *vm) { return vm->globals; }

// Takes its own reference, so the caller keeps theirs. The old scope is dropped last, which makes
// setting the current scope again harmless.
void qm_vm_scope_set(qm_vm *vm, qmv_t *scope) {
    qmv_t *old = vm->globals;
    vm->globals = qmv_get(scope);
    qmv_put(old);
}

qmv_t *qm_vm_registry_get(qm_vm *vm, const char *key) { return qmv_object_get(vm->registry, key, nullptr); }
// The value's reference goes to the registry, as with the freshly made values handed to
// qmv_object_add elsewhere here; the caller must not put it afterwards.
void qm_vm_registry_set(qm_vm *vm, const char *key, qmv_t *v) { qmv_object_add(vm->registry, key, v); }
// Tells a key that holds null from a key that is absent, which the return value of
// qm_vm_registry_get cannot do.
bool qm_vm_registry_exists(qm_vm *vm, const char *key) {
    bool found;
    qmv_object_get(vm->registry, key, &found);
    return found;
}
bool qm_vm_registry_delete(qm_vm *vm, const char *key) { return qmv_object_delete(vm->registry, key); }

qm_exception_handler_t qm_vm_exception_handler_get(qm_vm *vm) { return vm->exhandler; }
void qm_vm_exception_handler_set(qm_vm *vm, qm_exception_handler_t h) { vm->exhandler = h; }
int qm_vm_trace_get(qm_vm *vm) { return vm->trace; }
// A nonzero level makes run skip its fast path, so that each instruction passes through
// trace_insn. It also reports the objects reclaimed by collections started from I_POP.
void qm_vm_trace_set(qm_vm *vm, int level) { vm->trace = level; }

// Switches collection on but does not collect. The work happens in run at I_POP, once alloc_count
// has reached the interval. The result tells whether the call altered the settings.
bool qm_vm_gc_start(qm_vm *vm, uint16_t interval) {
    bool changed = !vm->gc_on || vm->gc_interval != interval;
    vm->gc_on = true;
    // An interval of 0 is stored as 1.
    vm->gc_interval = interval ? interval : 1;
    vm->alloc_count = 0;
    return changed;
}

// Clears the flag alone and returns whether it was set. An explicit qmv_gc_collect, as in
// qm_vm_free, does not look at this flag.
bool qm_vm_gc_stop(qm_vm *vm) {
    bool changed = vm->gc_on;
    vm->gc_on = false;
    return changed;
}

// ---------------------------------------------------------------- exceptions
static void frame_position(qm_callframe &f, qm_source **src, size_t *pos) {
    *src = nullptr;
    *pos = 0;
    // Native frames have no bytecode: they report a null source and position 0, and callers have
    // to expect that.
    if (!f.closure) return;
    // Uses insn, the start of the instruction being executed. The frame's ip has already moved
    // past it and would blame the next instruction.
    qm_function *fn = f.closure->fn;
    *src = qm_program_function_source(fn);
    *pos = qm_program_function_srcpos(fn, f.insn);
}

// Gives the name shown in stack traces. The native case is tested first, since such a frame has no
// closure to look into.
static std::string frame_function_name(qm_callframe &f) {
    if (f.cfunction) return f.cfunction->name;
    if (!f.closure) return "";
    qm_function *fn = f.closure->fn;
    // Tested before the name, so an arrow function is reported this way even if it carries a name.
    if (fn->flags & QM_FN_ARROW) return "[arrow function]";
    if (fn->name.empty()) return "[anonymous function]";
    return fn->name;
}

// The call stack from the innermost frame outward, as an array of
// {filename, line, byte, function}; repeated entries are merged.
qmv_t *qm_vm_stacktrace(qm_vm *vm, size_t off) {
    qmv_t *arr = qmv_array_new(vm);
    // Only neighbours are compared. Direct recursion from one call site folds into a single entry,
    // while two functions calling each other in turn keep all their entries.
    std::string lastkey;
    // Walks from the innermost frame down, leaving out the `off` outermost ones: with 5 frames and
    // off 2, the frames at index 4, 3 and 2 are listed.
    for (size_t i = vm->callframes.size(); i > off; i--) {
        qm_callframe &f = vm->callframes[i - 1];
        qmv_t *e = qmv_object_new(vm);
        std::string key;
        // Native frames get no filename, line or byte. qm_vm_format_exception relies on the
        // missing "filename" to recognise them.
        if (f.closure) {
            qm_source *src;
            size_t pos, line = 0, col = 0;
            frame_position(f, &src, &pos);
            // Without source text (a stripped program) there is no line.
            if (src && !src->buffer.empty()) qm_source_line_col(src, pos, &line, &col);
            std::string fname = src ? src->filename : "";
            qmv_object_add(e, "filename", qmv_string_new(fname.c_str()));
            qmv_object_add(e, "line", qmv_int64_new((int64_t)line));
            qmv_object_add(e, "byte", qmv_int64_new((int64_t)col));
            // The position is part of the key, so calls of one function from different places
            // remain separate entries.
            key = qm_fmt("%s:%zu:%zu:", fname.c_str(), line, col);
        }
        std::string fn = frame_function_name(f);
        qmv_object_add(e, "function", fn.empty() ? nullptr : qmv_string_new(fn.c_str()));
        // The suffix marks native entries in the key; it is used for the comparison and does not
        // appear in the trace.
        key += fn + (f.cfunction ? "[C]" : "");
        if (key == lastkey) {
            qmv_put(e);
            continue;
        }
        lastkey = key;
        qmv_array_push(arr, e);
    }
    return arr;
}

// Records the exception and returns normally; nothing is unwound here. The interpreter notices the
// nonzero type after the current instruction, so code that raises must release what it holds and
// return. An exception that was already pending is replaced.
void qm_vm_raise_exception(qm_vm *vm, qm_extype type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The message is built before the old exception is touched, so the format arguments may still
    // point into the old message.
    std::string msg = qm_vfmt(fmt, ap);
    va_end(ap);
    qmv_put(vm->exception.stacktrace);
    vm->exception.type = type;
    vm->exception.message = msg;
    // Taken now, while the failing frames still exist; dispatch_exception pops them as it searches
    // for a handler.
    vm->exception.stacktrace = qm_vm_stacktrace(vm, 0);
    qm_source_put(vm->exception.src);
    vm->exception.src = nullptr;
    // Looks for the innermost script frame, because native frames have no position. An error
    // raised in a native function is thus located at the script instruction that called it.
    for (size_t i = vm->callframes.size(); i > 0; i--) {
        qm_callframe &f = vm->callframes[i - 1];
        if (!f.closure) continue;
        frame_position(f, &vm->exception.src, &vm->exception.srcpos);
        // frame_position hands out a borrowed source. The exception takes its own reference, which
        // exception_clear or the next raise drops.
        qm_source_get(vm->exception.src);
        vm->exception.insn = f.insn;
        break;
    }
}

// Releases what the pending exception holds and sets the type to EXCEPTION_NONE, which the `if
// (vm->exception.type)` tests read as nothing pending. Both pointers are nulled so that a second
// call has nothing left to release.
static void exception_clear(qm_vm *vm) {
    qmv_put(vm->exception.stacktrace);
    vm->exception.stacktrace = nullptr;
    vm->exception.type = EXCEPTION_NONE;
    vm->exception.message.clear();
    qm_source_put(vm->exception.src);
    vm->exception.src = nullptr;
}

// The "tostring" method shared by exception objects. It returns the message without the type
// prefix; the returned reference becomes the call's result in prepare_call.
static qmv_t *exception_tostring(qm_vm *vm, size_t nargs) {
    qmv_t *self = qm_vm_this(vm);
    qmv_t *m = qmv_object_get(self, "message", nullptr);
    return qmv_to_string_value(vm, m);
}

// Builds the value a catch block receives. The fields are copied out of ex and ex itself is left
// as it was, so the caller still has to clear it, as dispatch_exception does right after.
qmv_t *qm_vm_exception_object(qm_vm *vm, qm_exception *ex) {
    qmv_t *o = qmv_object_new(vm);
    qmv_object_add(o, "type", qmv_string_new(extype_names[ex->type]));
    // Passing the length keeps zero bytes inside the message.
    qmv_object_add(o, "message", qmv_string_new_length(ex->message.data(), ex->message.size()));
    // The trace array is shared with ex, hence the extra reference for the new object.
    qmv_object_add(o, "stacktrace", qmv_get(ex->stacktrace));
    // The prototype is made at the first exception and kept in the registry, so later exception
    // objects share it. The registry's reference is what keeps the borrowed pointer valid here.
    qmv_t *proto = qm_vm_registry_get(vm, "vm.exception.proto");
    if (!proto) {
        proto = qmv_object_new(vm);
        qmv_object_add(proto, "tostring", qmv_cfunction_new("tostring", exception_tostring));
        qm_vm_registry_set(vm, "vm.exception.proto", proto);
    }
    qmv_prototype_set(o, proto);
    return o;
}

static std::string source_context(qm_source *src, size_t pos) {
    if (!src || src->buffer.empty()) return "";
    return qm_source_context(src, pos, false);
}

// The report of an uncaught exception: message, position, the outer frames
// and the source excerpt.
std::string qm_vm_format_exception(qm_vm *vm, qm_exception *ex) {
    std::string out;
    // Exceptions of the user and exit types show their message alone; the others get a prefix such
    // as "Type error: ".
    if (ex->type != EXCEPTION_USER && ex->type != EXCEPTION_EXIT) out += std::string(extype_names[ex->type]) + ": ";
    out += ex->message + "\n";
    qmv_t *st = ex->stacktrace;
    size_t n = qmv_array_length(st);
    // The innermost script frame gives the position.
    size_t first = 0;
    while (first < n && !qmv_object_get(qmv_array_get(st, first), "filename", nullptr)) first++;
    // No script frame was active, for example when the error came up before the program's first
    // call.
    if (first >= n) {
        out += "At start of program\n\n";
        return out;
    }
    qmv_t *e = qmv_array_get(st, first);
    qmv_t *fnv = qmv_object_get(e, "function", nullptr);
    qmv_t *filev = qmv_object_get(e, "filename", nullptr);
    std::string fn = fnv ? qmv_string_get(&fnv) : "";
    std::string file = filev ? std::string(qmv_string_get(&filev), qmv_string_length(filev)) : "";
    // Standard input is not named as a file, so the report falls into the forms without "file".
    if (file == "[stdin]") file.clear();
    long long line = qmv_int64_get(qmv_object_get(e, "line", nullptr));
    long long byte = qmv_int64_get(qmv_object_get(e, "byte", nullptr));
    if (line == 0) {
        out += qm_fmt("At instruction %zu\n\n", ex->insn);
        return out;
    }
    if (!fn.empty() && !file.empty()) out += qm_fmt("In %s(), file %s, ", fn.c_str(), file.c_str());
    else if (!fn.empty()) out += qm_fmt("In %s(), ", fn.c_str());
    else if (!file.empty()) out += qm_fmt("In %s, ", file.c_str());
    else out += "In ";
    out += qm_fmt("line %lld, byte %lld:\n", line, byte);
    // Starts after the frame already described. Native frames further in than that one are not
    // listed.
    for (size_t i = first + 1; i < n; i++) {
        qmv_t *o = qmv_array_get(st, i);
        qmv_t *f = qmv_object_get(o, "function", nullptr);
        qmv_t *fl = qmv_object_get(o, "filename", nullptr);
        std::string name = f ? std::string("function ") + qmv_string_get(&f) : "anonymous function";
        if (!fl) {
            // The pieces combine to a line like "  called from function f ([C])". The script
            // variant ends in file, line and byte instead, as in "(a.qm:12:3)".
            out += qm_fmt("  called from %s%s (%s", name.c_str(), "", "[C])\n");
        } else {
            out += qm_fmt("  called from %s%s (%s", name.c_str(), "", qmv_string_get(&fl));
            out += qm_fmt(":%lld:%lld)\n", (long long)qmv_int64_get(qmv_object_get(o, "line", nullptr)),
                          (long long)qmv_int64_get(qmv_object_get(o, "byte", nullptr)));
        }
    }
    // Source excerpt of the innermost script frame.
    std::string ctx = source_context(ex->src, ex->srcpos);
    if (!ctx.empty()) out += "\n" + ctx;
    out += "\n";
    return out;
}

// Installed by qm_vm_init. Reports go to stderr and not to vm->output, which keeps them out of the
// script's own printed text.
static void default_exception_handler(qm_vm *vm, qm_exception *ex) {
    std::string s = qm_vm_format_exception(vm, ex);
    fputs(s.c_str(), stderr);
    fflush(stderr);
}

// ---------------------------------------------------------------- init
static const char *default_search_path[] = {"/usr/lib/quorm/*.so", "/usr/share/quorm/*.qm", "./*.so", "./*.qm"};

// Brings a VM to the state the rest of this code expects: frame storage reserved, registry and
// global scope present, and the signal pipe prepared if the configuration asks for it. The
// configuration is copied, so cfg need not outlive the call.
void qm_vm_init(qm_vm *vm, const qm_parse_config *cfg) {
    vm->config = cfg ? *cfg : qm_default_parse_config;
    // The collector's list is circular, and a head linked to itself is the empty list. This must
    // precede the first object creation below, since those calls already receive the VM.
    vm->gchead.gcnext = vm->gchead.gcprev = &vm->gchead;
    vm->gchead.tf = QMV_OBJECT;
    vm->output = stdout;
    vm->exhandler = default_exception_handler;
    vm->trace = 0;
    // Frames are bounded (QM_MAX_FRAMES): they never move in memory.
    vm->callframes.reserve(QM_MAX_FRAMES + 1);
    vm->registry = qmv_object_new(vm);
    vm->globals = qmv_object_new(vm);
    qmv_t *sp = qmv_array_new(vm);
    // A configured search path replaces the built-in one as a whole; the two are not merged.
    if (vm->config.module_search_path.empty()) {
        // Programs run with root rights never load modules from the working
        // directory.
        bool root = geteuid() == 0;
        for (const char *p : default_search_path) {
            // Skips the "./" entries by their first character. The test uses the effective user
            // id, so it also holds for a program that gained root rights through its file mode.
            if (root && p[0] == '.') continue;
            qmv_array_push(sp, qmv_string_new(p));
        }
    } else {
        for (auto &p : vm->config.module_search_path) qmv_array_push(sp, qmv_string_new(p.c_str()));
    }
    qmv_object_add(vm->globals, "REQUIRE_SEARCH_PATH", sp);
    qmv_object_add(vm->globals, "modules", qmv_object_new(vm));
    qmv_object_add(vm->globals, "NaN", qmv_double_new(NAN));
    qmv_object_add(vm->globals, "Infinity", qmv_double_new(INFINITY));
    // The scope refers to itself, so its reference count cannot reach zero by itself. qm_vm_free
    // deletes this key first for that reason.
    qmv_object_add(vm->globals, "global", qmv_get(vm->globals));
    if (vm->config.setup_signal_handlers) {
        // Non-blocking matters at both ends: qm_vm_signal_raise must not hang on a full pipe, and
        // the draining loop in qm_vm_signal_dispatch ends when read finds nothing. If no pipe can
        // be had, both ends become -1 and the pending mask works without it.
        if (pipe2(vm->signal_pipe, O_CLOEXEC | O_NONBLOCK) < 0) vm->signal_pipe[0] = vm->signal_pipe[1] = -1;
        // 65 slots let signal numbers 1 to 64 index the array directly; slot 0 stays unused.
        vm->signal_handlers = qmv_array_new_length(vm, 65);
        for (size_t i = 0; i < 65; i++) qmv_array_push(vm->signal_handlers, nullptr);
    }
}

// Takes the VM apart in order of dependence: stack, exports, frames and exception first, then the
// root objects, then a collection for the cycles left over, and last the resource types. The qm_vm
// structure itself is not freed.
void qm_vm_free(qm_vm *vm) {
    stack_truncate(vm, 0);
    for (auto &e : vm->exports)
        for (qmv_t *u : e.second) qmv_put(u);
    vm->exports.clear();
    vm->callframes.clear();
    exception_clear(vm);
    // The roots are copied and the fields nulled before the references go, so the VM no longer
    // points at an object that is being released.
    qmv_t *g = vm->globals, *r = vm->registry, *sh = vm->signal_handlers, *ev = vm->exit_value;
    vm->globals = vm->registry = vm->signal_handlers = vm->exit_value = nullptr;
    // The global scope refers to itself through "global".
    qmv_object_delete(g, "global");
    qmv_put(g);
    qmv_put(r);
    qmv_put(sh);
    qmv_put(ev);
    // With the roots gone, what remains is kept alive by reference cycles or by the host. The
    // collection frees the cycles while the resource types still exist.
    qmv_gc_collect(vm);
    // Resource types go after the values, because releasing a resource needs the free function in
    // its type.
    for (qm_restype *t : vm->restypes) {
        qmv_put(t->proto);
        delete t;
    }
    vm->restypes.clear();
    if (vm->signal_pipe[0] >= 0) close(vm->signal_pipe[0]);
    if (vm->signal_pipe[1] >= 0) close(vm->signal_pipe[1]);
    vm->signal_pipe[0] = vm->signal_pipe[1] = -1;
    // Native modules stay loaded: values they made may still be in use by
    // the host.
}

// ---------------------------------------------------------------- signals
int qm_vm_signal_notifyfd(qm_vm *vm) { return vm->signal_pipe[1]; }

// Meant to be callable from a signal handler: it does an atomic OR and a write, with no allocation
// and no script code. Signals raised twice before a dispatch merge into one.
void qm_vm_signal_raise(qm_vm *vm, int signo) {
    if (signo < 1 || signo > 64) return;
    // Signal n uses bit n - 1, so 15 sets bit 14 and 64 just fits in bit 63.
    __atomic_fetch_or(&vm->signal_pending[0], (uint64_t)1 << (signo - 1), __ATOMIC_SEQ_CST);
    if (vm->signal_pipe[1] >= 0) {
        // The byte serves as a wake-up for whoever waits on the pipe; dispatch discards it and
        // reads the mask. A write that fails because the pipe is full loses nothing, as the bit is
        // already set.
        char b = (char)signo;
        ssize_t r = write(vm->signal_pipe[1], &b, 1);
        (void)r;
    }
}

// Runs the script handlers of the pending signals, lowest number first, and returns the first
// nonzero status. It is called by run between instructions and not from the operating system's
// handler, so script code runs at a point where the stack is consistent.
int qm_vm_signal_dispatch(qm_vm *vm) {
    // Handlers are scripts and run through the same interpreter, which would otherwise start a
    // second dispatch inside the first. Signals that arrive meanwhile stay in the mask for later.
    if (vm->signal_dispatching) return 0;
    if (vm->signal_pipe[0] >= 0) {
        char buf[64];
        // The pipe is drained before the mask is read. A signal in between then costs a needless
        // wake-up; in the opposite order its byte could be swallowed while its bit still waits,
        // leaving a sleeping host unaware of it.
        while (read(vm->signal_pipe[0], buf, sizeof(buf)) > 0) {
        }
    }
    // Reading and clearing in one atomic step, so a signal arriving at this moment is either in
    // `pend` or stays for the next dispatch.
    uint64_t pend = __atomic_exchange_n(&vm->signal_pending[0], 0, __ATOMIC_SEQ_CST);
    vm->signal_dispatching = true;
    int status = 0;
    for (int s = 1; s <= 64 && !status; s++) {
        if (!(pend & ((uint64_t)1 << (s - 1)))) continue;
        qmv_t *h = qmv_array_get(vm->signal_handlers, s);
        // Signals without a callable handler are dropped silently.
        if (!qmv_is_callable(h)) continue;
        push(vm, qmv_get(h));
        push(vm, qmv_int64_new(s));
        status = qm_vm_call(vm, false, 1);
        // A successful call leaves exactly one result on the stack, which has to go. A failed one
        // has already cleaned up after itself.
        if (status == STATUS_OK) qmv_put(qm_vm_stack_pop(vm));
    }
    vm->signal_dispatching = false;
    return status;
}

// ---------------------------------------------------------------- upvalues
static qmv_upval *capture(qm_vm *vm, size_t slot) {
    // The open list is sorted by slot, highest first, with one entry per slot. The search passes
    // the higher slots: with 9, 6 and 2 open, capturing 4 stops at 2 and inserts before it. Slots
    // are stack indexes and not pointers, so growth of the stack does not disturb them.
    qmv_upval **pp = &vm->open_upvals;
    while (*pp && (*pp)->slot > slot) pp = &(*pp)->next;
    // Closures capturing the same variable share one upvalue, so an assignment made through one is
    // seen by the others.
    if (*pp && (*pp)->slot == slot) return (qmv_upval *)qmv_get(*pp);
    qmv_upval *u = (qmv_upval *)qmv_upvalref_new(vm, slot);
    u->next = *pp;
    *pp = u;
    // The open list holds a reference of its own.
    qmv_get(u);
    // The caller gets the reference from creation, next to the one just taken for the list.
    return u;
}

// Detaches the upvalues at or above `from` from the stack by copying the values into them. It must
// run before those stack slots are cut off. Because the list is in descending order, the loop can
// stop at the first lower slot.
static void close_upvals(qm_vm *vm, size_t from) {
    while (vm->open_upvals && vm->open_upvals->slot >= from) {
        qmv_upval *u = vm->open_upvals;
        vm->open_upvals = u->next;
        u->next = nullptr;
        u->value = u->slot < vm->stack.size() ? qmv_get(vm->stack[u->slot]) : nullptr;
        u->closed = true;
        // Drops the list's reference. The upvalue survives if a closure or the export table still
        // holds it.
        qmv_put(u);
    }
}

// Returns a borrowed value, from the upvalue itself when closed and from the live stack slot when
// open. A null upvalue, as left for an import not yet bound, reads as null.
static qmv_t *upval_get(qm_vm *vm, qmv_upval *u) {
    if (!u) return nullptr;
    if (u->closed) return u->value;
    return u->slot < vm->stack.size() ? vm->stack[u->slot] : nullptr;
}

// Takes over the reference to v on each path: when there is nowhere to store it, it is released.
// Callers therefore pass a qmv_get of a value they still need.
static void upval_set(qm_vm *vm, qmv_upval *u, qmv_t *v) {
    if (!u) {
        qmv_put(v);
        return;
    }
    qmv_t **slot = u->closed ? &u->value : (u->slot < vm->stack.size() ? &vm->stack[u->slot] : nullptr);
    if (!slot) {
        qmv_put(v);
        return;
    }
    // The new value is in place before the old one is released, so the variable does not refer to
    // a dying value.
    qmv_t *old = *slot;
    *slot = v;
    qmv_put(old);
}

// ---------------------------------------------------------------- exports
std::vector<qmv_t *> &qm_vm_exports(qm_vm *vm, qm_program *p) {
    for (auto &e : vm->exports)
        if (e.first == p) return e.second;
    // A program without an entry gets an empty one, so asking for the exports of a program that
    // has exported nothing is valid.
    vm->exports.emplace_back(p, std::vector<qmv_t *>());
    return vm->exports.back().second;
}

// Drops the references that I_EXPORT took but keeps the program's entry. Closures that imported a
// variable have references of their own and keep working.
static void exports_reset(qm_vm *vm, qm_program *p) {
    for (auto &e : vm->exports)
        if (e.first == p) {
            for (qmv_t *u : e.second) qmv_put(u);
            e.second.clear();
        }
}

// ---------------------------------------------------------------- calls
bool qm_vm_call_tostring(qm_vm *vm, qmv_t *v, std::string &out) {
    // The search starts at the prototype, so a "tostring" stored directly on the value is not
    // considered. Without a callable one the function returns false and leaves `out` untouched.
    qmv_t *proto = qmv_prototype_get(v);
    if (!proto) return false;
    qmv_t *fn = qmv_property_get(proto, "tostring");
    if (!qmv_is_callable(fn)) return false;
    push(vm, qmv_get(v));
    push(vm, qmv_get(fn));
    // Receiver and function were pushed in the order a method call expects. If the call fails, the
    // exception stays pending and call_at has already removed both values.
    if (qm_vm_call(vm, true, 0) != STATUS_OK) return false;
    qmv_t *r = qm_vm_stack_pop(vm);
    // A result that is not a string counts as failure but raises nothing; the caller falls back on
    // its own conversion.
    bool ok = qmv_type(r) == QMV_STRING;
    if (ok) out.append(qmv_string_get(&r), qmv_string_length(r));
    qmv_put(r);
    return ok;
}

// Sets up the call of the callee at stack index `callee` with `nargs`
// arguments above it. Script functions get a new frame and return true
// (the interpreter continues in it); native functions run at once.
static bool prepare_call(qm_vm *vm, size_t callee, size_t nargs, qmv_t *ctx, bool mcall, bool quiet) {
    // Stack on entry: the receiver at callee - 1 if mcall, the function at callee, then the
    // arguments. That is why cleaning up goes down to callee - 1 for method calls. A return value
    // of false covers a finished native call, a quiet null and a raised exception;
    // vm->exception.type tells the last one apart.
    qmv_t *fn = vm->stack[callee];
    qmv_type_t t = qmv_type(fn);
    if (t != QMV_CFUNCTION && t != QMV_CLOSURE) {
        // The quiet forms turn a call of something that is not a function into null. Receiver,
        // callee and arguments are replaced by that one value, as after a real call.
        if (quiet) {
            stack_truncate(vm, mcall ? callee - 1 : callee);
            push(vm, nullptr);
            return false;
        }
        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "left-hand side is not a function");
        return false;
    }
    // Checked before the frame takes a reference, so there is nothing to undo. It also keeps
    // callframes within its reserved capacity.
    if (vm->callframes.size() >= QM_MAX_FRAMES) {
        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "Too much recursion");
        return false;
    }
    qm_callframe f;
    f.stackframe = callee;
    // The frame owns a reference to its receiver. It is released by frame_return, by the unwinding
    // loops or, for native functions, below.
    f.ctx = qmv_get(ctx);
    f.mcall = mcall;
    if (t == QMV_CFUNCTION) {
        f.cfunction = (qmv_cfunction *)fn;
        // A native function has no strict flag of its own and takes that of its caller, or false
        // when the host calls it directly.
        f.strict = top_frame(vm) ? top_frame(vm)->strict : false;
        vm->callframes.push_back(f);
        // Runs on the C stack with its arguments on top of the VM stack. It may call back into
        // scripts, which starts a nested run above this frame. The returned reference is owned by
        // the code here.
        qmv_t *r = f.cfunction->fn(vm, nargs);
        qm_callframe done = vm->callframes.back();
        vm->callframes.pop_back();
        qmv_put(done.ctx);
        // Removes the arguments and the callee along with anything the native function left
        // behind. The result is pushed afterwards, so it takes the place of the whole call.
        stack_truncate(vm, mcall ? callee - 1 : callee);
        push(vm, r);
        return false;
    }
    qmv_closure *cl = (qmv_closure *)fn;
    qm_function *func = cl->fn;
    // An arrow function uses the `this` of the place where it was created, so the receiver of the
    // call is given back. mcall stays as it is, because the receiver still occupies its stack
    // slot.
    if (cl->arrow) {
        qmv_put(f.ctx);
        f.ctx = qmv_get(cl->ctx);
    }
    f.closure = cl;
    f.strict = func->flags & QM_FN_STRICT;
    size_t want = func->nargs;
    // After this branch too, `want` values lie above the callee, the last being the rest array.
    // With callee 10, three declared parameters and five arguments at 11 to 15, `first` is 13: the
    // array gets the values at 13 to 15 and then sits at 13 itself.
    if (func->flags & QM_FN_VARIADIC) {
        // The surplus, from the last declared parameter on, as an array.
        qmv_t *rest = qmv_array_new(vm);
        size_t first = callee + 1 + (want ? want - 1 : 0);
        for (size_t i = first; i < vm->stack.size(); i++) qmv_array_push(rest, qmv_get(vm->stack[i]));
        if (vm->stack.size() > first) stack_truncate(vm, first);
        while (vm->stack.size() < first) push(vm, nullptr);
        // With too few arguments the loop above fills the gap with nulls first, so the array, then
        // empty, still lands in the last parameter's slot.
        push(vm, rest);
    } else {
        // Makes the stack match the declaration: with two parameters, f(1, 2, 3) loses the 3 and
        // f(1) gets a null. Parameters are thereby the local slots 0 to want - 1.
        if (nargs > want) stack_truncate(vm, callee + 1 + want);
        while (vm->stack.size() < callee + 1 + want) push(vm, nullptr);
    }
    f.ip = 0;
    // A program started again exports its modules' variables afresh.
    if (func->index == 0) exports_reset(vm, func->program);
    vm->callframes.push_back(f);
    return true;
}

// Ends the running script function and leaves its result where the call began. The result must
// already be off the stack, since what lies in the frame is released here.
static void frame_return(qm_vm *vm, qmv_t *result) {
    qm_callframe &f = vm->callframes.back();
    // The fields are copied out because f refers to the element that pop_back is about to remove.
    size_t frame = f.stackframe;
    bool mcall = f.mcall;
    qmv_t *ctx = f.ctx;
    vm->callframes.pop_back();
    // Captured variables are saved before the truncation destroys their slots. The test avoids the
    // call in the common case where nothing is captured.
    if (vm->open_upvals && vm->open_upvals->slot >= frame) close_upvals(vm, frame);
    stack_truncate(vm, mcall ? frame - 1 : frame);
    qmv_put(ctx);
    vm->stack.push_back(result);
}

// Unwinds to the handler of the pending exception, looking at the frames
// above `floor`. Returns true when a handler was found and execution can go
// on.
static bool dispatch_exception(qm_vm *vm, size_t floor) {
    // An exit cannot be caught by scripts: no range is searched and the frames are left to
    // unwind_to.
    if (vm->exception.type != EXCEPTION_EXIT) {
        while (vm->callframes.size() > floor) {
            qm_callframe &f = vm->callframes.back();
            if (f.closure) {
                qm_function *fn = f.closure->fn;
                // The first matching range wins, so a nested range must come before the one that
                // encloses it.
                for (auto &r : fn->exranges) {
                    // Ranges include `from` and exclude `to`. They are compared with insn, since
                    // ip may already lie past the end of the range.
                    if (f.insn < r.from || f.insn >= r.to) continue;
                    // The stack height at which the handler starts. With stackframe 20 and slot 2,
                    // base is 23: the values from there up are dropped and the exception object
                    // lands at 23, which is local slot 2 of the function.
                    size_t base = f.stackframe + 1 + r.slot;
                    // The object is built before exception_clear wipes the data it is made from.
                    qmv_t *ex = qm_vm_exception_object(vm, &vm->exception);
                    exception_clear(vm);
                    // Closures made inside the protected block may have captured variables that
                    // the truncation removes.
                    close_upvals(vm, base);
                    stack_truncate(vm, base);
                    push(vm, ex);
                    f.ip = r.target;
                    return true;
                }
            }
            // The lowest frame above the floor is not popped here; unwind_to takes it down once
            // run has reported the exception.
            if (vm->callframes.size() == floor + 1) break;
            qm_callframe g = vm->callframes.back();
            vm->callframes.pop_back();
            close_upvals(vm, g.stackframe);
            stack_truncate(vm, g.mcall ? g.stackframe - 1 : g.stackframe);
            qmv_put(g.ctx);
        }
    }
    return false;
}

// Runs the top frame, which must be a script function, until no more than `floor` frames are left.
// On STATUS_OK the result is on the stack. On other statuses the frames above the floor and their
// values are gone, and an exception may still be pending.
static qm_status run(qm_vm *vm, size_t floor);

// Leaves the frames above `floor` after an exception that was not handled.
static void unwind_to(qm_vm *vm, size_t floor) {
    // The same steps as in dispatch_exception, but down to the floor itself. As in frame_return,
    // upvalues are closed before their slots disappear.
    while (vm->callframes.size() > floor) {
        qm_callframe g = vm->callframes.back();
        vm->callframes.pop_back();
        close_upvals(vm, g.stackframe);
        stack_truncate(vm, g.mcall ? g.stackframe - 1 : g.stackframe);
        qmv_put(g.ctx);
    }
}

// How much C stack nested calls (native code calling back into scripts)
// may use before they are refused like too deep script recursion.
static size_t cstack_budget() {
    // Worked out at the first call and then reused, so a later change of the limit has no effect.
    static size_t budget = 0;
    if (!budget) {
        struct rlimit rl;
        size_t lim = 8u << 20;
        if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < lim) lim = rl.rlim_cur;
        // Half of the smaller of the stack limit and 8 MiB: a limit of 1 MiB gives 512 KiB, an
        // unlimited one gives 4 MiB. The other half is left for what native code uses beyond the
        // last check.
        budget = lim / 2;
    }
    return budget;
}

// Common path of qm_vm_call and qm_vm_execute. On STATUS_OK the callee, its arguments and the
// receiver have been replaced by one result; on failure they are gone and nothing takes their
// place.
static qm_status call_at(qm_vm *vm, size_t callee, size_t nargs, qmv_t *ctx, bool mcall) {
    // The number of frames before the call serves as the floor for run, so a nested run returns to
    // its native caller instead of continuing with the script below it.
    size_t depth = vm->callframes.size();
    uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    // The outermost call marks where measuring starts. Later nested calls compare their own frame
    // address with it, which assumes a stack that grows downward. The frame limit alone would not
    // do, since a nested run needs far more C stack than a script call.
    if (depth == 0) {
        vm->cstack_base = here;
    } else if (vm->cstack_base > here && vm->cstack_base - here > cstack_budget()) {
        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "Too much recursion");
        stack_truncate(vm, mcall ? callee - 1 : callee);
        return STATUS_ERROR;
    }
    if (prepare_call(vm, callee, nargs, ctx, mcall, false)) return run(vm, depth);
    // prepare_call returned false: either a native function has finished, or something was raised.
    // In the latter case the native result, if one was pushed, is dropped as well.
    if (vm->exception.type) {
        stack_truncate(vm, mcall ? callee - 1 : callee);
        return vm->exception.type == EXCEPTION_EXIT ? STATUS_EXIT : STATUS_ERROR;
    }
    return STATUS_OK;
}

// The caller pushes the receiver (for mcall), the function and then nargs arguments. Their
// references pass to the call.
qm_status qm_vm_call(qm_vm *vm, bool mcall, size_t nargs) {
    // Too few values: the error status is returned with no exception raised and the stack
    // unchanged.
    if (vm->stack.size() < nargs + (mcall ? 2 : 1)) return STATUS_ERROR;
    size_t callee = vm->stack.size() - nargs - 1;
    // Borrowed from the stack; prepare_call takes the frame's own reference.
    qmv_t *ctx = mcall ? vm->stack[callee - 1] : nullptr;
    return call_at(vm, callee, nargs, ctx, mcall);
}

// Calls a global function by name. The arguments must be qmv_t pointers; they are referenced here,
// so the caller keeps its own references. On STATUS_OK the result waits on the stack and the
// caller must pop it.
qm_status qm_vm_invoke(qm_vm *vm, const char *name, size_t nargs, ...) {
    qmv_t *fn = qmv_object_get(vm->globals, name, nullptr);
    // An unknown name or a value that is not callable gives the error status without raising an
    // exception.
    if (!qmv_is_callable(fn)) return STATUS_ERROR;
    push(vm, qmv_get(fn));
    va_list ap;
    va_start(ap, nargs);
    for (size_t i = 0; i < nargs; i++) push(vm, qmv_get(va_arg(ap, qmv_t *)));
    va_end(ap);
    return qm_vm_call(vm, false, nargs);
}

// ---------------------------------------------------------------- helpers
static const char *lhs_kind(qmv_t *v, bool object_only) {
    // Completes the message "left-hand side expression is ...". The object_only wording is for
    // I_DELETE, which does not accept arrays.
    if (!v) return "null";
    return object_only ? "not an object" : "not an array or object";
}

// Compound assignments carry their operator inside the operand, where the main switch does not vet
// it. arith uses this test before passing the number on.
static bool is_arith_op(int op) {
    switch (op) {
    case I_ADD: case I_SUB: case I_MUL: case I_DIV: case I_MOD: case I_EXP: case I_BOR: case I_BXOR:
    case I_BAND: case I_LSHIFT: case I_RSHIFT:
        return true;
    default: return false;
    }
}

// Guards stores into containers. Resources fail here although their properties can be read with
// I_LVAL. An exception has been raised whenever the result is false.
static bool check_writable(qm_vm *vm, qmv_t *obj) {
    qmv_type_t t = qmv_type(obj);
    if (t != QMV_ARRAY && t != QMV_OBJECT) {
        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "attempt to set property on %s value", qmv_typename(obj));
        return false;
    }
    if (qmv_is_constant(obj)) {
        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "%s value is immutable", qmv_typename(obj));
        return false;
    }
    return true;
}

// Searches the global scope and then its prototypes, nearest first. `found` separates a variable
// holding null from an undeclared one. The value is borrowed.
static qmv_t *global_lookup(qm_vm *vm, qmv_t *name, bool *found) {
    for (qmv_t *o = vm->globals; o; o = qmv_prototype_get(o)) {
        bool f;
        qmv_t *v = qm_object_get_key(o, name, &f);
        if (f) {
            *found = true;
            return v;
        }
    }
    *found = false;
    return nullptr;
}

// Assigns where the name is already defined, even if that is a prototype of the global scope. An
// undeclared name is an error in strict code and otherwise becomes a new variable in vm->globals.
// The caller keeps its reference to val.
static void global_store(qm_vm *vm, qmv_t *name, qmv_t *val, bool strict) {
    std::string key(qmv_string_get(&name), qmv_string_length(name));
    for (qmv_t *o = vm->globals; o; o = qmv_prototype_get(o)) {
        bool f;
        qmv_object_get(o, key.c_str(), &f);
        if (f) {
            qmv_object_add(o, key.c_str(), qmv_get(val));
            return;
        }
    }
    if (strict) {
        qm_vm_raise_exception(vm, EXCEPTION_REFERENCE, "access to undeclared variable %s", key.c_str());
        return;
    }
    qmv_object_add(vm->globals, key.c_str(), qmv_get(val));
}

// Returns null after raising, so the caller has to look at vm->exception.type and not at the
// result.
static qmv_t *arith(qm_vm *vm, int op, qmv_t *a, qmv_t *b) {
    if (!is_arith_op(op)) {
        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "undefined arithmetic operation %d", op);
        return nullptr;
    }
    return qmv_arith(vm, op, a, b);
}

static qmv_t *unary(int op, qmv_t *v) {
    switch (op) {
    case I_NOT: return qmv_boolean_new(!qmv_is_truish(v));
    case I_COMPL: {
        bool uns;
        int64_t n = qmv_to_int64(v, &uns);
        // Negative input gives a result that fits the signed type: ~(-5) is 4. Other input is
        // complemented as an unsigned 64-bit number, so ~0 becomes 18446744073709551615 and not
        // -1.
        if (!uns && n < 0) return qmv_int64_new(~n);
        return qmv_uint64_new(~(uint64_t)n);
    }
    default: {
        qm_num n = qm_num_of(v);
        // Operands with no numeric meaning become NaN for both plus and minus; no exception is
        // raised.
        if (n.kind == qm_num::NONE) return qmv_double_new(NAN);
        if (op == I_PLUS) return qm_num_value(n);
        if (n.kind == qm_num::DBL) return qmv_double_new(-n.d);
        if (n.uns) {
            // Out of the signed range: the smallest integer.
            if ((uint64_t)n.i == (uint64_t)INT64_MAX + 1) return qmv_int64_new(INT64_MIN);
            return qmv_int64_new(INT64_MIN);
        }
        // The negation of the smallest integer does not fit in int64_t and would be undefined in
        // C++, so it is limited to INT64_MAX.
        if (n.i == INT64_MIN) return qmv_int64_new(INT64_MAX);
        return qmv_int64_new(-n.i);
    }
    }
}

// Appends the elements of v to arr, with a new reference for each. Anything but an array raises a
// type error, and that includes null and objects.
static bool spread_array(qm_vm *vm, qmv_t *arr, qmv_t *v) {
    if (qmv_type(v) != QMV_ARRAY) {
        char *s = qmv_to_string(vm, v);
        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "(%s) is not iterable", s);
        free(s);
        return false;
    }
    for (size_t i = 0; i < qmv_array_length(v); i++) qmv_array_push(arr, qmv_get(qmv_array_get(v, i)));
    return true;
}

// One step of a for-in loop. The first call has a null iter and creates one; the later calls pass
// it back. The caller owns the returned iterator as well as key and val. A null result without an
// exception means the loop is over.
static qmv_t *next_iter(qm_vm *vm, qmv_t *value, qmv_t *iter, qmv_t **key, qmv_t **val) {
    *key = *val = nullptr;
    qmv_type_t t = qmv_type(value);
    iter_state *st = nullptr;
    bool fresh = !iter;
    if (iter) {
        // The iterator comes from the stack like an ordinary value, so its kind is verified before
        // its data is read as an iter_state.
        if (qmv_type(iter) != QMV_RESOURCE || ((qmv_resource *)iter)->type != &iter_type) {
            qm_vm_raise_exception(vm, EXCEPTION_TYPE, t == QMV_OBJECT ? "Invalid object iterator" : "Invalid array iterator");
            return nullptr;
        }
        st = (iter_state *)((qmv_resource *)iter)->data;
        if (st->value != value) {
            qm_vm_raise_exception(vm, EXCEPTION_TYPE, t == QMV_OBJECT ? "Invalid object iterator" : "Invalid array iterator");
            return nullptr;
        }
    } else {
        // Looping over something that is not a container ends at once without an error.
        if (t != QMV_ARRAY && t != QMV_OBJECT) return nullptr;
        st = new iter_state{qmv_get(value), 0};
        // Holds off compaction of the entry table, which would shift entries under `pos`.
        // iter_free takes this back, so it is tied to the life of the iterator resource.
        if (t == QMV_OBJECT) ((qmv_object *)value)->iterating++;
        iter = qmv_resource_new(vm, &iter_type, st);
    }
    auto done = [&]() -> qmv_t * {
        // For an empty container the iterator made a moment ago is released again; an iterator
        // passed in still belongs to the caller.
        if (fresh) qmv_put(iter);
        return nullptr;
    };
    if (t == QMV_ARRAY) {
        // The length is read anew at each step, so elements appended during the loop are visited
        // and a shortened array ends it early.
        if (st->pos >= qmv_array_length(value)) return done();
        *key = qmv_int64_new((int64_t)st->pos);
        *val = qmv_get(qmv_array_get(value, st->pos));
        st->pos++;
        // A fresh iterator passes on the reference it was created with. One that was passed in
        // needs another, because the caller releases the one it popped.
        return fresh ? iter : qmv_get(iter);
    }
    uint32_t n;
    // Fetched again at each step, since the loop body may have added entries and moved the table.
    qm_objentry *e = qmv_object_entries(value, &n);
    while (st->pos < n && !e[st->pos].key) st->pos++;
    if (st->pos >= n) return done();
    *key = qmv_get(e[st->pos].key);
    *val = qmv_get(e[st->pos].value);
    st->pos++;
    return fresh ? iter : qmv_get(iter);
}

// Prints the instruction at f.insn, so run has to set that field beforehand. The decoded length is
// not needed here.
static void trace_insn(qm_vm *vm, qm_callframe &f) {
    qm_function *fn = f.closure->fn;
    size_t len;
    std::string s = qm_disassemble_insn(fn->program, fn, f.insn, &len);
    fprintf(stderr, "%s\n", s.c_str());
}

// ---------------------------------------------------------------- interpreter
static qm_status run(qm_vm *vm, size_t floor) {
    // One turn loads the state of the top frame, runs as much as possible in the fast path,
    // executes a single instruction in the general switch, and then handles exceptions and
    // signals. Script calls do not recurse in C++; they push a frame which the next turn picks up.
    for (;;) {
        if (vm->callframes.size() <= floor) return STATUS_OK;
        qm_callframe *f = &vm->callframes.back();
        qm_function *fn = f->closure->fn;
        // Bound to the function this turn began with. A reference cannot be moved to another
        // function's code, which is why the fast path must start a new turn after it has switched
        // frames.
        const std::vector<uint8_t> &code = fn->code;
        auto &S = vm->stack;
        // Local slot 0 lies directly above the callee; parameters come first, then the other
        // locals and temporaries.
        size_t base = f->stackframe + 1;
        size_t ip = f->ip;
        const uint8_t *cp = code.data();
        size_t clen = code.size();
        // Tracing needs each instruction to pass the general code, so the fast path is skipped
        // altogether.
        if (!vm->trace) {
            // The common instructions on locals, small integers and truth
            // values run here without leaving the frame, dispatched through
            // a table of labels. Each checks what the general code below
            // checks; anything else, and every case whose checks fail, goes
            // there.
            static void *fast[256] = {
#define QM_FAST_SLOW &&slow, &&slow, &&slow, &&slow, &&slow, &&slow, &&slow, &&slow
                QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW,
                QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW,
                QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW,
                QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW,
                QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW, QM_FAST_SLOW,
#undef QM_FAST_SLOW
            };
            // Label addresses are known only inside this function, so the table is filled on the
            // first run and kept. Opcodes not listed stay at `slow`.
            static bool filled;
            if (!filled) {
                void **t = fast;
                t[I_LLOC] = &&op_lloc;
                t[I_SLOC] = &&op_sloc;
                t[I_LUPV] = &&op_lupv;
                t[I_LOAD] = &&op_load;
                t[I_LVAR] = &&op_lvar;
                // Both forms share a handler because they differ only for left-hand sides other
                // than arrays, objects and resources, and those go to the general code.
                t[I_LVAL] = t[I_QLVAL] = &&op_lval;
                t[I_LOAD8] = &&op_load8;
                t[I_LOAD16] = &&op_load16;
                t[I_LOAD32] = &&op_load32;
                t[I_LNULL] = &&op_lnull;
                t[I_LTRUE] = &&op_ltrue;
                t[I_LFALSE] = &&op_lfalse;
                t[I_COPY] = &&op_copy;
                t[I_POP] = &&op_pop;
                t[I_ADD] = &&op_add;
                t[I_SUB] = &&op_sub;
                // For two small integers strict and loose equality agree, so one handler serves
                // both.
                t[I_EQS] = t[I_EQ] = &&op_eq;
                t[I_NES] = t[I_NE] = &&op_ne;
                t[I_LT] = &&op_lt;
                t[I_LE] = &&op_le;
                t[I_GT] = &&op_gt;
                t[I_GE] = &&op_ge;
                t[I_JMP] = &&op_jmp;
                t[I_JMPZ] = &&op_jmpz;
                t[I_CALL] = &&op_call;
                t[I_RETURN] = &&op_return;
                filled = true;
            }
            qmv_upval **upvals = f->closure->upvals;
            size_t nupvals = f->closure->nupvals;
            int64_t x, y;
            bool r;
            // Calls and returns switch to the other frame here; the general
            // code then starts over from the frame (its view of the code is
            // the one it began with).
            bool switched = false;
            // Reloads the whole cached view of the frame after a call or return. These variables
            // belong together: a stale base or code pointer would make the next handler read
            // another function's data.
            auto enter = [&]() {
                f = &vm->callframes.back();
                fn = f->closure->fn;
                cp = fn->code.data();
                clen = fn->code.size();
                base = f->stackframe + 1;
                ip = f->ip;
                upvals = f->closure->upvals;
                nupvals = f->closure->nupvals;
                switched = true;
            };
            // The values and operand an instruction uses: `depth` values
            // above the frame's base, `len` bytes of code. Every handler
            // that reads the stack checks it first.
#define QM_NEED(depth, len)                                                                                 \
    if (S.count < base + (depth) || clen - ip < (len)) goto slow
// Jumps straight to the handler of the next instruction. The bound is tested first, so handlers of
// one-byte instructions may skip their own length check.
#define QM_NEXT()                                                                                           \
    do {                                                                                                    \
        if (ip >= clen) goto slow;                                                                          \
        goto *fast[cp[ip]];                                                                                 \
    } while (0)
// Decodes the left operand into x and the right one into y. It is true only if both are
// immediates, and it must follow a check that two values are present.
#define QM_INTS() (imm_int(S[S.count - 2], &x) && imm_int(S[S.count - 1], &y))
            QM_NEXT();
        op_lloc: {
            QM_NEED(0, 5);
            uint32_t slot = rd32(cp + ip + 1);
            // The comparison is made against the number of values above base, which cannot
            // overflow the way base + slot might.
            if (slot >= S.count - base) goto slow;
            S.push_back(qmv_get(S[base + slot]));
            ip += 5;
            QM_NEXT();
        }
        // The assigned value stays on the stack as the value of the assignment expression; the
        // local gets its own reference.
        op_sloc: {
            QM_NEED(1, 5);
            uint32_t slot = rd32(cp + ip + 1);
            if (slot >= S.count - base) goto slow;
            qmv_t *old = S[base + slot];
            S[base + slot] = qmv_get(S.back());
            qmv_put(old);
            ip += 5;
            QM_NEXT();
        }
        op_lupv: {
            QM_NEED(0, 5);
            uint32_t idx = rd32(cp + ip + 1);
            if (idx >= nupvals) goto slow;
            S.push_back(qmv_get(upval_get(vm, upvals[idx])));
            ip += 5;
            QM_NEXT();
        }
        op_load: {
            QM_NEED(0, 5);
            uint32_t idx = rd32(cp + ip + 1);
            auto &cs = fn->program->constants;
            // Constants are built on demand. Until the general code has fetched one through
            // qm_program_constant, its cached value is missing and this handler steps aside.
            if (idx >= cs.size() || !cs[idx].cached) goto slow;
            S.push_back(qmv_get(cs[idx].cached));
            ip += 5;
            QM_NEXT();
        }
        op_lvar: {
            QM_NEED(0, 5);
            uint32_t idx = rd32(cp + ip + 1);
            auto &cs = fn->program->constants;
            if (idx >= cs.size() || !cs[idx].cached || qmv_type(cs[idx].cached) != QMV_STRING) goto slow;
            bool found;
            qmv_t *val = global_lookup(vm, cs[idx].cached, &found);
            // The general code looks the name up again and raises the reference error there, so
            // the message exists in one place.
            if (!found && f->strict) goto slow;
            S.push_back(qmv_get(val));
            ip += 5;
            QM_NEXT();
        }
        op_lval: {
            // Keys that are strings or small integers, on arrays and
            // objects: no conversion that could run script code.
            QM_NEED(2, 1);
            qmv_t *obj = S[S.count - 2], *key = S[S.count - 1];
            qmv_type_t t = qmv_type(obj);
            if ((t != QMV_ARRAY && t != QMV_OBJECT) || (qmv_type(key) != QMV_STRING && !imm_int(key, &x))) goto slow;
            // The result comes with a reference of its own, so the container and the key can be
            // released after it has taken their place on the stack.
            qmv_t *val = qmv_key_get(vm, obj, key);
            S.pop_back();
            S.back() = val;
            qmv_put(key);
            qmv_put(obj);
            ip++;
            QM_NEXT();
        }
        op_load8:
            QM_NEED(0, 2);
            // Builds the immediate directly, as magnitude << 3 | 1: the operand byte 7 becomes 57.
            // No allocation and no reference count is involved.
            S.push_back(qm_tag((uintptr_t)cp[ip + 1] << 3 | 1));
            ip += 2;
            QM_NEXT();
        op_load16:
            QM_NEED(0, 3);
            // The two bytes are big-endian as well: 01 02 gives 258, stored as 258 << 3 | 1 =
            // 2065.
            S.push_back(qm_tag(((uintptr_t)cp[ip + 1] << 8 | cp[ip + 2]) << 3 | 1));
            ip += 3;
            QM_NEXT();
        op_load32:
            QM_NEED(0, 5);
            S.push_back(qm_int_new(rd32(cp + ip + 1)));
            ip += 5;
            QM_NEXT();
        op_lnull:
            S.push_back(nullptr);
            ip++;
            QM_NEXT();
        op_ltrue:
            S.push_back(qmv_boolean_new(true));
            ip++;
            QM_NEXT();
        op_lfalse:
            S.push_back(qmv_boolean_new(false));
            ip++;
            QM_NEXT();
        op_copy:
            QM_NEED(0, 2);
            // Operand 0 copies the top value. The bound keeps the copy within the current frame's
            // own values.
            if (cp[ip + 1] >= S.count - base) goto slow;
            S.push_back(qmv_get(S[S.count - 1 - cp[ip + 1]]));
            ip += 2;
            QM_NEXT();
        op_pop:
            // With the collector on, the general code runs it.
            QM_NEED(1, 1);
            if (vm->gc_on) goto slow;
            qmv_put(S.back());
            S.pop_back();
            ip++;
            QM_NEXT();
        op_add:
            QM_NEED(2, 1);
            if (!QM_INTS()) goto slow;
            // The right operand is dropped without qmv_put and the left one is overwritten below.
            // That is correct only because both are immediates, which hold no reference.
            S.pop_back();
            // The sum may need more bits than an immediate offers, so qm_int_new picks the
            // representation. The int64_t addition itself cannot overflow for two immediates.
            S.back() = qm_int_new(x + y);
            ip++;
            QM_NEXT();
        op_sub:
            QM_NEED(2, 1);
            if (!QM_INTS()) goto slow;
            S.pop_back();
            S.back() = qm_int_new(x - y);
            ip++;
            QM_NEXT();
// The comparison handlers differ in one expression. Each leaves the outcome in r and joins the
// shared tail at `compared`, with ip still on the comparison.
#define QM_COMPARE(label, expr)                                                                             \
    label:                                                                                                  \
        QM_NEED(2, 1);                                                                                      \
        if (!QM_INTS()) goto slow;                                                                          \
        r = (expr);                                                                                         \
        goto compared;
            QM_COMPARE(op_eq, x == y)
            QM_COMPARE(op_ne, x != y)
            QM_COMPARE(op_lt, x < y)
            QM_COMPARE(op_le, x <= y)
            QM_COMPARE(op_gt, x > y)
            QM_COMPARE(op_ge, x >= y)
#undef QM_COMPARE
        compared:
            // Takes off the right operand; the slot of the left one is kept for the result.
            S.pop_back();
            // A comparison followed by I_JMPZ takes 1 + 5 = 6 bytes and is executed as one step.
            // The jump offset counts from the I_JMPZ at ip + 1.
            if (clen - ip >= 6 && cp[ip + 1] == I_JMPZ) {
                // A conditional jump on the result, as the general code
                // would run it, without the truth value.
                int64_t target = (int64_t)ip + 1 + (int64_t)rd32(cp + ip + 2) - 0x7FFFFFFF;
                // A target outside the code, or a backward jump while a signal is pending, is not
                // taken here. The truth value is pushed instead and I_JMPZ then runs on its own
                // with its full checks.
                if (target >= 0 && (size_t)target < clen && ((size_t)target > ip || !vm->signal_pending[0])) {
                    S.pop_back();
                    // I_JMPZ jumps when the condition is false, so a true comparison continues
                    // behind both instructions.
                    ip = r ? ip + 6 : (size_t)target;
                    QM_NEXT();
                }
            }
            S.back() = qmv_boolean_new(r);
            ip++;
            QM_NEXT();
        op_jmp:
        op_jmpz: {
            QM_NEED(0, 5);
            // The operand is biased by 0x7FFFFFFF and relative to the start of the jump itself. At
            // ip 100, an operand of 0x7FFFFFFF + 20 leads to 120 and one of 0x7FFFFFFF - 40 to 60.
            int64_t target = (int64_t)ip + (int64_t)rd32(cp + ip + 1) - 0x7FFFFFFF;
            if (target < 0 || (size_t)target >= clen) goto slow;
            // Signals are delivered at least on every backward jump.
            if ((size_t)target <= ip && vm->signal_pending[0]) goto slow;
            if (cp[ip] == I_JMPZ) {
                // Nothing has been popped up to here, so the general code can still run the
                // instruction from its beginning.
                if (S.count <= base) goto slow;
                qmv_t *c = S.back();
                S.pop_back();
                bool t = qm_truish(c);
                qmv_put(c);
                if (t) {
                    ip += 5;
                    QM_NEXT();
                }
            }
            ip = (size_t)target;
            QM_NEXT();
        }
        op_call: {
            // Calls of script functions with their arguments on the stack;
            // spread arguments and native functions take the general code.
            QM_NEED(0, 5);
            if (vm->signal_pending[0]) goto slow;
            // The low 16 bits are the argument count; a nonzero high half says that the arguments
            // come in an array.
            uint32_t w = rd32(cp + ip + 1);
            size_t nargs = w & 0xffff;
            if ((w >> 16) || nargs + 1 > S.count - base) goto slow;
            size_t callee = S.count - nargs - 1;
            if (qmv_type(S[callee]) != QMV_CLOSURE) goto slow;
            // Both fields are saved before the switch: insn locates this call in stack traces, and
            // ip is where the function returns to.
            f->insn = ip;
            f->ip = ip + 5;
            qmv_closure *cl = (qmv_closure *)S[callee];
            qm_function *func = cl->fn;
            // The shortcut needs an exact argument count, since prepare_call would otherwise trim
            // or pad. Arrow functions need their stored receiver and variadic ones their rest
            // array. Index 0, a program's entry, needs its exports reset.
            if (nargs == func->nargs && !cl->arrow && !(func->flags & QM_FN_VARIADIC) && func->index &&
                vm->callframes.size() < QM_MAX_FRAMES) {
                // The arguments are the parameters as they stand: only the
                // frame is new.
                qm_callframe &nf = vm->callframes.emplace_back();
                // Just the fields that differ from a new frame's defaults are set. There is no
                // receiver, so there is no reference to release on return.
                nf.stackframe = callee;
                nf.closure = cl;
                nf.strict = func->flags & QM_FN_STRICT;
                enter();
                QM_NEXT();
            } else if (!prepare_call(vm, callee, nargs, nullptr, false, false)) {
                // The callee is known to be a closure here, so false cannot mean a completed
                // native call; an exception has been raised.
                goto exception;
            }
            continue;
        }
        op_return: {
            f->insn = ip;
            qmv_t *res = nullptr;
            // A function whose frame holds no value above the callee returns null.
            if (S.count > base) {
                res = S.back();
                S.pop_back();
            }
            size_t frame = f->stackframe;
            // Without a receiver and without captured variables in this frame, leaving it comes
            // down to a pop and a truncation. The rest goes through frame_return.
            if (!f->mcall && !f->ctx && !(vm->open_upvals && vm->open_upvals->slot >= frame)) {
                vm->callframes.pop_back();
                stack_truncate(vm, frame);
                S.push_back(res);
            } else {
                frame_return(vm, res);
            }
            // Back at the floor: the result lies on the stack for the native caller of this run.
            if (vm->callframes.size() <= floor) return STATUS_OK;
            if (vm->trace || !vm->callframes.back().closure) continue;
            enter();
            QM_NEXT();
        }
#undef QM_NEED
#undef QM_NEXT
#undef QM_INTS
        slow:
            // After a switch, f, ip and cp belong to another function than `code` does. The
            // position is stored in the frame and a new turn begins; it meets the same instruction
            // with switched still false and then falls through to the general code.
            if (switched) {
                f->ip = ip;
                continue;
            }
        }
        // Execution ran past the last instruction. f->insn still holds the previous instruction,
        // so the error is located there.
        if (ip >= clen) {
            qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "jump target out of range");
            goto exception;
        }
        {
            // Set before anything can fail: exception ranges, stack traces and relative jumps are
            // all based on it.
            f->insn = ip;
            if (vm->trace) trace_insn(vm, *f);
            int op = cp[ip++];
            int osz = opsize.size[op];
            // Also rejects an instruction whose operand would run past the end of the code, so the
            // reads below stay in bounds.
            if (osz < 0 || ip + osz > clen) {
                qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "unknown opcode %d", op);
                goto exception;
            }
            uint32_t v;
            switch (osz) {
            case 0: v = 0; break;
            case 1: v = cp[ip]; break;
            case 2: v = (uint32_t)cp[ip] << 8 | cp[ip + 1]; break;
            default: v = rd32(cp + ip); break;
            }
            // Points to the next instruction before this one executes. Calls can thus simply push
            // a frame, while jumps and instructions with trailing words change the field.
            f->ip = ip + osz;
            auto pop = [&]() { return pop_value(vm); };
            // The values an instruction takes must lie in its own frame,
            // above the callee: a function never reaches its caller's
            // values or its own closure.
            auto need = [&](uint64_t n) {
                // Written as a subtraction with a 64-bit count, so a large operand such as
                // 0xFFFFFFFF plus 1 does not wrap around and pass the test.
                if (S.size() < base || S.size() - base < n) {
                    qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "stack underflow");
                    return false;
                }
                return true;
            };
            // The returned pointer refers into the stack and is good only until the next push,
            // which may move the storage. Null means an exception was raised.
            auto local = [&](uint32_t slot) -> qmv_t ** {
                if (base + slot >= S.size()) {
                    qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "invalid local slot %u", slot);
                    return nullptr;
                }
                return &S[base + slot];
            };
            auto upv = [&](uint32_t idx) -> qmv_upval ** {
                if (idx >= f->closure->nupvals) {
                    qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "invalid upvalue index %u", idx);
                    return nullptr;
                }
                return &f->closure->upvals[idx];
            };
            auto constant = [&](uint32_t idx) { return qm_program_constant(fn->program, idx); };
            switch (op) {
            case I_NOOP: break;
            case I_LOAD: push(vm, qmv_get(constant(v))); break;
            case I_LOAD8: case I_LOAD16: case I_LOAD32: push(vm, qm_int_new(v)); break;
            case I_LTHIS: push(vm, qmv_get(f->ctx)); break;
            case I_LREXP: push(vm, qmv_get(constant(v))); break;
            case I_LNULL: push(vm, nullptr); break;
            case I_LTRUE: push(vm, qmv_boolean_new(true)); break;
            case I_LFALSE: push(vm, qmv_boolean_new(false)); break;
            case I_LLOC: {
                qmv_t **l = local(v);
                if (l) push(vm, qmv_get(*l));
                break;
            }
            case I_LUPV: {
                qmv_upval **u = upv(v);
                if (u) push(vm, qmv_get(upval_get(vm, *u)));
                break;
            }
            case I_LVAR: {
                qmv_t *name = constant(v);
                bool found;
                qmv_t *r = global_lookup(vm, name, &found);
                if (!found && f->strict) {
                    qm_vm_raise_exception(vm, EXCEPTION_REFERENCE, "access to undeclared variable %s", qmv_string_get(&name));
                    break;
                }
                push(vm, qmv_get(r));
                break;
            }
            case I_LVAL: case I_QLVAL: {
                if (!need(2)) break;
                // The key was pushed last and so comes off first. Both references are now held
                // here and are released at the end of the case, whatever the outcome.
                qmv_t *key = pop(), *obj = pop();
                qmv_type_t t = qmv_type(obj);
                if (t == QMV_ARRAY || t == QMV_OBJECT || t == QMV_RESOURCE) {
                    push(vm, qmv_key_get(vm, obj, key));
                } else if (op == I_QLVAL) {
                    // The quiet form yields null for left-hand sides that have no properties; the
                    // key is still consumed.
                    push(vm, nullptr);
                } else {
                    qm_vm_raise_exception(vm, EXCEPTION_REFERENCE, "left-hand side expression is %s", lhs_kind(obj, false));
                }
                qmv_put(key);
                qmv_put(obj);
                break;
            }
            case I_CLFN: case I_ARFN: {
                qm_program *p = fn->program;
                if (v >= p->functions.size()) {
                    qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "invalid function index %u", v);
                    break;
                }
                qm_function *g = p->functions[v];
                // One 4-byte descriptor per upvalue follows the operand. Their total length is
                // checked before the closure is created.
                if (f->ip + 4 * (size_t)g->nupvals > code.size()) {
                    qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "unknown opcode %d", op);
                    break;
                }
                qmv_closure *c = (qmv_closure *)qmv_closure_new(vm, g, op == I_ARFN);
                for (size_t i = 0; i < g->nupvals; i++) {
                    // The high bit selects the source: 0x80000002 captures local slot 2 of this
                    // frame, while 1 shares upvalue 1 of the running closure.
                    uint32_t d = rd32(&code[f->ip]);
                    // Steps over the descriptors, so that execution resumes behind them and does
                    // not read them as instructions.
                    f->ip += 4;
                    if (d & 0x80000000u) {
                        size_t slot = base + (d & 0x7fffffff);
                        c->upvals[i] = capture(vm, slot);
                    } else if (d < f->closure->nupvals) {
                        c->upvals[i] = (qmv_upval *)qmv_get(f->closure->upvals[d]);
                    }
                    // Other descriptors leave the upvalue empty: a module's
                    // imports are bound by the module itself.
                }
                // Saves the current receiver, which prepare_call later installs as ctx when the
                // arrow function is called.
                if (op == I_ARFN) c->ctx = qmv_get(f->ctx);
                push(vm, c);
                break;
            }
            case I_SLOC: {
                qmv_t **l = local(v);
                // After `local` has raised, `need` is not evaluated, so one error does not replace
                // another.
                if (!l || !need(1)) break;
                qmv_t *old = *l;
                *l = qmv_get(S.back());
                qmv_put(old);
                break;
            }
            case I_SUPV: {
                qmv_upval **u = upv(v);
                if (!u || !need(1)) break;
                upval_set(vm, *u, qmv_get(S.back()));
                break;
            }
            case I_SVAR: {
                if (!need(1)) break;
                global_store(vm, constant(v), S.back(), f->strict);
                break;
            }
            case I_SVAL: {
                if (!need(3)) break;
                qmv_t *val = pop(), *key = pop(), *obj = pop();
                if (check_writable(vm, obj)) qmv_key_set(vm, obj, key, val);
                qmv_put(key);
                qmv_put(obj);
                // The reference popped above goes back on the stack as the value of the
                // assignment. On an exception it is cut off during unwinding.
                push(vm, val);
                break;
            }
            case I_ULOC: case I_UUPV: case I_UVAR: case I_UVAL: {
                // For locals, upvalues and globals the operator sits in the top 8 bits and the
                // index in the lower 24. I_UVAL finds its object and key on the stack, so its
                // whole operand is the operator.
                int aop = op == I_UVAL ? (int)v : (int)(v >> 24);
                uint32_t idx = v & 0xffffff;
                if (!need(op == I_UVAL ? 3 : 1)) break;
                qmv_t *rhs = pop();
                if (op == I_ULOC) {
                    qmv_t **l = local(idx);
                    // Appending to a string only this local holds extends it
                    // in place instead of copying it.
                    if (l && aop == I_ADD && qm_is_heap(*l) && qmv_type(*l) == QMV_STRING && (*l)->refcount == 1 &&
                        qmv_type(rhs) == QMV_STRING) {
                        size_t rl = qmv_string_length(rhs), ol = ((qmv_string *)*l)->len;
                        // Taken before the reallocation. rhs cannot be the same string as the
                        // local, because rhs holds a reference of its own and the count would then
                        // be at least 2.
                        const char *rp = qmv_string_get(&rhs);
                        qmv_string *sv = (qmv_string *)qm_xrealloc(*l, sizeof(qmv_string) + ol + rl);
                        memcpy(sv->str + ol, rp, rl);
                        sv->len = ol + rl;
                        // The cached hash belonged to the shorter text and has to be computed
                        // again.
                        sv->hash = 0;
                        sv->str[ol + rl] = 0;
                        *l = sv;
                        // The result on the stack raises the count to 2. Once it has been popped,
                        // the local is the sole holder again and the next append can extend the
                        // string in place.
                        push(vm, qmv_get(sv));
                        qmv_put(rhs);
                        break;
                    }
                    qmv_t *r = l ? arith(vm, aop, *l, rhs) : nullptr;
                    // On a failed operation the variable keeps its old value. The null pushed
                    // below is removed when the exception is handled.
                    if (l && !vm->exception.type) {
                        qmv_put(*l);
                        *l = qmv_get(r);
                    }
                    push(vm, r);
                } else if (op == I_UUPV) {
                    qmv_upval **u = upv(idx);
                    qmv_t *r = u ? arith(vm, aop, upval_get(vm, *u), rhs) : nullptr;
                    if (u && !vm->exception.type) upval_set(vm, *u, qmv_get(r));
                    push(vm, r);
                } else if (op == I_UVAR) {
                    qmv_t *name = constant(idx);
                    bool found;
                    qmv_t *cur = global_lookup(vm, name, &found);
                    if (!found && f->strict) {
                        qm_vm_raise_exception(vm, EXCEPTION_REFERENCE, "access to undeclared variable %s", qmv_string_get(&name));
                        // Leaves the case early, past the shared release of rhs at its end.
                        qmv_put(rhs);
                        break;
                    }
                    qmv_t *r = arith(vm, aop, cur, rhs);
                    if (!vm->exception.type) global_store(vm, name, r, f->strict);
                    push(vm, r);
                } else {
                    qmv_t *key = pop(), *obj = pop();
                    if (check_writable(vm, obj)) {
                        qmv_t *cur = qmv_key_get(vm, obj, key);
                        qmv_t *r = arith(vm, aop, cur, rhs);
                        // Unlike the borrowed results of upval_get and global_lookup, qmv_key_get
                        // returns a reference that has to be given back.
                        qmv_put(cur);
                        if (!vm->exception.type) qmv_key_set(vm, obj, key, r);
                        push(vm, r);
                    }
                    qmv_put(key);
                    qmv_put(obj);
                }
                qmv_put(rhs);
                break;
            }
            // The operand is a size hint for the initial room, limited to 1024 so that a huge
            // number in the code does not reserve memory in advance. The array still grows as
            // elements are pushed.
            case I_NARR: push(vm, qmv_array_new_length(vm, v > 1024 ? 1024 : v)); break;
            case I_PARR: {
                // The array lies below its v elements, hence v + 1 values. It stays on the stack,
                // so a long literal can be filled in several batches.
                if (!need((uint64_t)v + 1)) break;
                qmv_t *arr = S[S.size() - v - 1];
                if (qmv_type(arr) != QMV_ARRAY) {
                    qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "invalid array literal");
                    break;
                }
                for (size_t i = S.size() - v; i < S.size(); i++) qmv_array_push(arr, qmv_get(S[i]));
                stack_truncate(vm, S.size() - v);
                break;
            }
            case I_MARR: {
                if (!need(2)) break;
                qmv_t *val = pop();
                if (qmv_type(S.back()) == QMV_ARRAY) spread_array(vm, S.back(), val);
                qmv_put(val);
                break;
            }
            case I_NOBJ: push(vm, qmv_object_new(vm)); break;
            case I_SOBJ: {
                // v counts keys and values together, so it must be even: {a: 1, b: 2} has v = 4
                // and needs 5 values with the object below them.
                if ((v & 1) || !need((uint64_t)v + 1)) {
                    // need() may have raised its own error already, which is then kept.
                    if (!vm->exception.type) qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "invalid object literal");
                    break;
                }
                qmv_t *obj = S[S.size() - v - 1];
                if (qmv_type(obj) != QMV_OBJECT) {
                    qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "invalid object literal");
                    break;
                }
                for (size_t i = S.size() - v; i < S.size(); i += 2) qmv_key_set(vm, obj, S[i], S[i + 1]);
                stack_truncate(vm, S.size() - v);
                break;
            }
            case I_MOBJ: {
                if (!need(2)) break;
                qmv_t *val = pop();
                qmv_t *obj = S.back();
                if (qmv_type(val) == QMV_OBJECT) {
                    uint32_t n;
                    qm_objentry *e = qmv_object_entries(val, &n);
                    for (uint32_t i = 0; i < n; i++)
                        if (e[i].key) qmv_object_add_key(obj, e[i].key, qmv_get(e[i].value));
                } else if (qmv_type(val) == QMV_ARRAY) {
                    for (size_t i = 0; i < qmv_array_length(val); i++)
                        qmv_object_add(obj, qm_fmt("%zu", i).c_str(), qmv_get(qmv_array_get(val, i)));
                } else {
                    // The text is allocated for the message and released here after raising,
                    // because the exception keeps its own copy.
                    char *s = qmv_to_string(vm, val);
                    qm_vm_raise_exception(vm, EXCEPTION_TYPE, "Value (%s) is not iterable", s);
                    free(s);
                }
                qmv_put(val);
                break;
            }
            case I_BOR: case I_BXOR: case I_BAND: case I_LSHIFT: case I_RSHIFT: case I_ADD: case I_SUB:
            case I_MUL: case I_DIV: case I_MOD: case I_EXP: {
                if (!need(2)) break;
                int64_t x, y;
                if ((op == I_ADD || op == I_SUB) && imm_int(S[S.size() - 2], &x) && imm_int(S.back(), &y)) {
                    S.pop_back();
                    S.back() = qm_int_new(op == I_ADD ? x + y : x - y);
                    break;
                }
                qmv_t *b = pop(), *a = pop();
                push(vm, qmv_arith(vm, op, a, b));
                qmv_put(a);
                qmv_put(b);
                break;
            }
            case I_EQS: case I_NES: case I_EQ: case I_NE: case I_LT: case I_LE: case I_GT: case I_GE: case I_IN: {
                if (!need(2)) break;
                int64_t x, y;
                if (op != I_IN && imm_int(S[S.size() - 2], &x) && imm_int(S.back(), &y)) {
                    bool r = op == I_EQS || op == I_EQ ? x == y : op == I_NES || op == I_NE ? x != y
                             : op == I_LT ? x < y : op == I_LE ? x <= y : op == I_GT ? x > y : x >= y;
                    S.pop_back();
                    S.back() = qmv_boolean_new(r);
                    break;
                }
                qmv_t *b = pop(), *a = pop();
                bool r = false;
                switch (op) {
                case I_EQS: r = qmv_is_strict_equal(a, b, false); break;
                case I_NES: r = !qmv_is_strict_equal(a, b, false); break;
                case I_EQ: r = qmv_compare(QM_CMP_EQ, a, b); break;
                case I_NE: r = qmv_compare(QM_CMP_NE, a, b); break;
                case I_LT: r = qmv_compare(QM_CMP_LT, a, b); break;
                case I_LE: r = qmv_compare(QM_CMP_LE, a, b); break;
                case I_GT: r = qmv_compare(QM_CMP_GT, a, b); break;
                case I_GE: r = qmv_compare(QM_CMP_GE, a, b); break;
                default:
                    if (qmv_type(b) == QMV_ARRAY) {
                        for (size_t i = 0; i < qmv_array_length(b) && !r; i++)
                            r = qmv_is_strict_equal(a, qmv_array_get(b, i), true);
                    } else if (qmv_type(b) == QMV_OBJECT && qmv_type(a) == QMV_STRING) {
                        std::string k(qmv_string_get(&a), qmv_string_length(a));
                        for (qmv_t *o = b; o && !r; o = qmv_prototype_get(o)) qmv_object_get(o, k.c_str(), &r);
                    }
                    break;
                }
                push(vm, qmv_boolean_new(r));
                qmv_put(a);
                qmv_put(b);
                break;
            }
            case I_NOT: case I_COMPL: case I_PLUS: case I_MINUS: {
                if (!need(1)) break;
                qmv_t *a = pop();
                push(vm, unary(op, a));
                qmv_put(a);
                break;
            }
            case I_JMP: case I_JMPZ: {
                int64_t target = (int64_t)f->insn + (int64_t)v - 0x7FFFFFFF;
                if (target < 0 || (size_t)target >= code.size()) {
                    qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "jump target out of range");
                    break;
                }
                if (op == I_JMPZ) {
                    if (!need(1)) break;
                    qmv_t *c = pop();
                    bool t = qm_truish(c);
                    qmv_put(c);
                    if (t) break;
                }
                f->ip = (size_t)target;
                break;
            }
            case I_COPY: {
                if (!need((uint64_t)v + 1)) break;
                push(vm, qmv_get(S[S.size() - 1 - v]));
                break;
            }
            case I_POP: {
                if (!need(1)) break;
                qmv_put(pop());
                if (vm->gc_on && vm->alloc_count >= vm->gc_interval) {
                    size_t n = qmv_gc_collect(vm);
                    vm->alloc_count = 0;
                    if (vm->trace) fprintf(stderr, "! GC reclaimed %zu object(s)\n", n);
                }
                break;
            }
            case I_CUPV: {
                if (!need(1)) break;
                close_upvals(vm, S.size() - 1);
                qmv_put(pop());
                break;
            }
            case I_RETURN: {
                qmv_t *r = S.size() > base ? pop() : nullptr;
                frame_return(vm, r);
                if (vm->callframes.size() <= floor) return STATUS_OK;
                break;
            }
            case I_CALL: case I_MCALL: case I_QCALL: case I_QMCALL: {
                size_t nargs = v & 0xffff;
                bool mcall = op == I_MCALL || op == I_QMCALL;
                bool quiet = op == I_QCALL || op == I_QMCALL;
                if (v >> 16) {
                    // All arguments travel in one array: expand it.
                    if (!need(1)) break;
                    qmv_t *arr = pop();
                    if (qmv_type(arr) != QMV_ARRAY) {
                        char *str = qmv_to_string(vm, arr);
                        qm_vm_raise_exception(vm, EXCEPTION_TYPE, "(%s) is not iterable", str);
                        free(str);
                        qmv_put(arr);
                        break;
                    }
                    nargs = qmv_array_length(arr);
                    if (nargs >= 65536) {
                        qmv_put(arr);
                        qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "Too many function call arguments");
                        break;
                    }
                    for (size_t i = 0; i < nargs; i++) push(vm, qmv_get(qmv_array_get(arr, i)));
                    qmv_put(arr);
                }
                if (!need(nargs + (mcall ? 2 : 1))) break;
                size_t callee = S.size() - nargs - 1;
                qmv_t *ctx = nullptr;
                if (mcall) {
                    // obj key args...: the key's slot becomes the callee.
                    qmv_t *obj = S[callee - 1], *key = S[callee];
                    qmv_type_t t = qmv_type(obj);
                    qmv_t *m = nullptr;
                    if (t == QMV_ARRAY || t == QMV_OBJECT || t == QMV_RESOURCE) m = qmv_key_get(vm, obj, key);
                    else if (!quiet) {
                        qm_vm_raise_exception(vm, EXCEPTION_REFERENCE, "left-hand side expression is %s", lhs_kind(obj, false));
                        break;
                    }
                    S[callee] = m;
                    qmv_put(key);
                    ctx = obj;
                }
                size_t depth = vm->callframes.size();
                prepare_call(vm, callee, nargs, ctx, mcall, quiet);
                (void)depth;
                break;
            }
            case I_PRINT: {
                if (!need(1)) break;
                qmv_t *a = pop();
                if (a) {
                    std::string s;
                    qmv_to_stringbuf(vm, s, a, false);
                    fwrite(s.data(), 1, s.size(), vm->output);
                }
                qmv_put(a);
                break;
            }
            case I_NEXTK: case I_NEXTKV: {
                if (!need(2)) break;
                qmv_t *iter = pop(), *value = pop();
                qmv_t *key, *val;
                qmv_t *next = next_iter(vm, value, iter, &key, &val);
                if (!vm->exception.type) {
                    push(vm, key);
                    if (op == I_NEXTKV) push(vm, val);
                    else qmv_put(val);
                    push(vm, next);
                } else {
                    qmv_put(key);
                    qmv_put(val);
                }
                qmv_put(iter);
                qmv_put(value);
                break;
            }
            case I_DELETE: {
                if (!need(2)) break;
                qmv_t *key = pop(), *obj = pop();
                if (qmv_type(obj) != QMV_OBJECT) {
                    qm_vm_raise_exception(vm, EXCEPTION_REFERENCE, "left-hand side expression is %s", lhs_kind(obj, true));
                } else if (qmv_is_constant(obj)) {
                    qm_vm_raise_exception(vm, EXCEPTION_TYPE, "%s value is immutable", qmv_typename(obj));
                } else {
                    push(vm, qmv_boolean_new(qmv_key_delete(vm, obj, key)));
                }
                qmv_put(key);
                qmv_put(obj);
                break;
            }
            case I_EXPORT: {
                qmv_t **l = local(v);
                if (!l) break;
                qm_vm_exports(vm, fn->program).push_back(capture(vm, base + v));
                break;
            }
            case I_IMPORT: {
                auto &ex = qm_vm_exports(vm, fn->program);
                uint32_t target = v >> 16, idx = v & 0xffff;
                if (idx >= ex.size()) {
                    qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "invalid export index %u", idx);
                    break;
                }
                qmv_upval *u = (qmv_upval *)ex[idx];
                if (target == 0xffff) {
                    // obj name: add the export's value to the namespace object.
                    if (!need(2)) break;
                    qmv_t *name = pop();
                    qmv_t *obj = S.back();
                    qmv_set_constant(obj, false);
                    qmv_key_set(vm, obj, name, upval_get(vm, u));
                    qmv_set_constant(obj, true);
                    qmv_put(name);
                    break;
                }
                qmv_upval **slot = upv(target);
                if (!slot) break;
                qmv_upval *old = *slot;
                *slot = (qmv_upval *)qmv_get(u);
                qmv_put(old);
                break;
            }
            case I_DYNLOAD: {
                uint32_t count = v & 0xffff, first = v >> 16;
                if (f->ip + 4 * (size_t)count > code.size()) {
                    qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "unknown opcode %d", op);
                    break;
                }
                std::vector<uint32_t> names;
                for (uint32_t i = 0; i < count; i++, f->ip += 4) names.push_back(rd32(&code[f->ip]));
                if (!need(1)) break;
                qmv_t *modname = pop();
                std::string mn = qmv_type(modname) == QMV_STRING ? qmv_string_get(&modname) : "";
                qmv_put(modname);
                qmv_t *mod = qm_require(vm, mn.c_str(), false);
                if (vm->exception.type) break;
                if (!count) {
                    qmv_t *copy = qmv_object_new(vm);
                    uint32_t n;
                    qm_objentry *e = qmv_object_entries(mod, &n);
                    for (uint32_t i = 0; i < n; i++)
                        if (e[i].key) qmv_object_add_key(copy, e[i].key, qmv_get(e[i].value));
                    push(vm, copy);
                } else {
                    for (uint32_t i = 0; i < count; i++) {
                        qmv_t *name = constant(names[i]);
                        bool found;
                        qmv_t *val = qmv_object_get(mod, qmv_string_get(&name), &found);
                        if (!found) {
                            qm_vm_raise_exception(vm, EXCEPTION_REFERENCE, "Module does not export %s", qmv_string_get(&name));
                            break;
                        }
                        qmv_upval **u = upv(first + i);
                        if (!u) break;
                        qmv_upval *nu = (qmv_upval *)qmv_upvalref_new(vm, 0);
                        nu->closed = true;
                        nu->value = qmv_get(val);
                        qmv_put(*u);
                        *u = nu;
                    }
                    push(vm, nullptr);
                }
                qmv_put(mod);
                break;
            }
            default:
                qm_vm_raise_exception(vm, EXCEPTION_RUNTIME, "unknown opcode %d", op);
                break;
            }
        }
        if (vm->exception.type) {
        exception:
            if (!dispatch_exception(vm, floor)) {
                qm_status st = vm->exception.type == EXCEPTION_EXIT ? STATUS_EXIT : STATUS_ERROR;
                // The outermost run reports it; nested runs leave it pending
                // for the native caller.
                if (floor == 0 && st == STATUS_ERROR && vm->exhandler) vm->exhandler(vm, &vm->exception);
                unwind_to(vm, floor);
                if (floor == 0 && st == STATUS_ERROR) exception_clear(vm);
                return st;
            }
        }
        if (vm->signal_pending[0] && !vm->signal_dispatching) {
            int st = qm_vm_signal_dispatch(vm);
            if (st != STATUS_OK) {
                if (vm->exception.type) goto exception;
            }
        }
    }
}

qmv_t *qm_vm_closure_from(qm_vm *vm, qm_program *p) {
    qm_function *entry = qm_program_entry(p);
    if (!entry) return nullptr;
    return qmv_closure_new(vm, entry, false);
}

qm_status qm_vm_execute(qm_vm *vm, qm_program *prog, qmv_t **result) {
    if (result) *result = nullptr;
    qmv_t *cl = qm_vm_closure_from(vm, prog);
    if (!cl) return STATUS_ERROR;
    size_t base = vm->stack.size();
    push(vm, cl);
    qm_status st = call_at(vm, base, 0, nullptr, false);
    if (st == STATUS_OK) {
        qmv_t *r = qm_vm_stack_pop(vm);
        if (result) *result = r;
        else qmv_put(r);
    }
    stack_truncate(vm, base);
    if (st == STATUS_ERROR && vm->exception.type) {
        // Reached here only for exceptions raised outside the interpreter
        // loop (a failing native entry).
    }
    if (st == STATUS_EXIT) exception_clear(vm);
    return st;
}
