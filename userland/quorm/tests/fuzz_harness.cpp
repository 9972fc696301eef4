// Fuzz harness: inputs, seeds and the precompiled files that once escaped
// the VM (see fuzz_harness.h).
#include "fuzz_harness.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

namespace {

void put32(std::vector<uint8_t> &c, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) c.push_back((uint8_t)(v >> s));
}

qm_program *compile(const char *src, bool raw, std::string *err) {
    qm_parse_config cfg;
    cfg.raw_mode = raw;
    qm_source *s = qm_source_new_buffer("fuzz.qm", src, strlen(src));
    qm_program *p = qm_compile(&cfg, s, err);
    qm_source_put(s);
    return p;
}

} // namespace

std::string qm_program_bytes(qm_program *p, bool debug) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    qm_program_write(p, f, debug);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

const std::vector<qm_crafted> &qm_fuzz_crafted() {
    static const std::vector<qm_crafted> table = {
        // A function that pops below its frame takes its own closure off
        // the stack: the only reference to an anonymous function called at
        // once, freed while its code runs.
        {"pop-own-closure", "(function() { return 1; })();", false,
         [](qm_program *p) { p->functions[1]->code = {I_POP, I_LNULL, I_RETURN}; }, "stack underflow",
         "stack underflow"},
        // An element count of 2^32 - 1, which the old depth check wrapped
        // to zero values wanted.
        {"array-count-wraps", "[1];", false,
         [](qm_program *p) {
             std::vector<uint8_t> c = {I_NARR};
             put32(c, 0);
             c.push_back(I_PARR);
             put32(c, 0xffffffffu);
             c.insert(c.end(), {I_POP, I_LNULL, I_RETURN});
             p->functions[0]->code = c;
         },
         "stack underflow", "stack underflow"},
        // A variadic function without parameters would gather its rest
        // array from the callee's own slot on.
        {"variadic-without-parameters", "(function(...a) { return a; })(1, 2);", false,
         [](qm_program *p) { p->functions[1]->nargs = 0; }, "variadic function without parameters", ""},
        // Source positions far past the source text, which the error
        // printer used to cut the text at.
        {"source-offset-past-end", "let x = 1;\ndie('x');", true,
         [](qm_program *p) {
             for (auto &o : p->functions[0]->offsets) o.second = 0x7fffff00u;
         },
         "Invalid source offsets", "x"},
        // A handler whose locals lie above the stack of its try block.
        {"handler-slot-above-stack", "try { die(1); } catch (e) { print(e); }", false,
         [](qm_program *p) { p->functions[0]->exranges[0].slot = 4; }, "exception slot above the stack", ""},
        // A loop that leaves one more value on the stack each round.
        {"growing-loop", "1;", false,
         [](qm_program *p) {
             std::vector<uint8_t> c = {I_LNULL, I_JMP};
             put32(c, 0x7FFFFFFFu - 1); // back to offset 0
             c.insert(c.end(), {I_LNULL, I_RETURN});
             p->functions[0]->code = c;
         },
         "stack depth differs", nullptr},
    };
    return table;
}

qm_program *qm_crafted_program(const qm_crafted &c) {
    std::string err;
    qm_program *p = compile(c.src, true, &err);
    if (!p) {
        fprintf(stderr, "crafted program %s: %s\n", c.name, err.c_str());
        abort();
    }
    c.patch(p);
    return p;
}

std::vector<std::string> qm_fuzz_seeds() {
    static const char *sources[] = {
        "function f(a, ...b) { try { die(a); } catch (e) { return e.message + length(b); } }\n"
        "let o = {x: [1, 2.5, 'str', /re/i]}; print(f('m', 1, 2), o, 18446744073709551615, -5000000000);",
        "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); } let g = () => fib(12); print(g());",
        "let s = ''; for (let i = 0; i < 20; i++) s += 'x' + i; let t = s; t += 'y'; print(s, t, join(',', [1, null, 'a']));",
        "let o = {a: 1, b: [1, 2, {c: 'd'}]}; for (let k, v in o) print(k, v); for (let x in o.b) print(x);"
        "delete o.a; o.b[5] = 1; o?.z?.(1); print(sprintf('%J %d %s', o, 5, 'q'), keys(o), values(o));",
        "let a = [3, 1, 2]; sort(a, (x, y) => x - y); print(map(a, x => x * 2), filter(a, x => x & 1), "
        "a ?? 1, a || 0, 5 ** 2, 7 % 3, 1 << 4, -8 >> 1, ~5, !0, 'a' in {a: 1}, 2 in [1, 2]);",
        "switch (3) { case 1: print(1); case 3: print(3); default: print('d'); } let n = 0; "
        "while (n < 5) { n++; if (n == 2) continue; if (n == 4) break; } print(n, ...[1, 2], `t${n}`);",
        "let m = match('abc123', /([a-z]+)(\\d+)/); print(m, replace('aaa', /a/g, 'b'), split('a,b', ','), "
        "json('{\"k\": [1, 2.5, null, true]}'), substr('hello', 1, 3), index('abc', 'c'), uc('x'), "
        "loadstring('return 6 * 7')());",
        "{% for (let i in [1, 2]): %}{{ i }}{% endfor %} {# x #} {{- `a${1}` -}} {% if (1): %}y{% elif (0): %}w{% else %}q{% endif %}",
    };
    std::vector<std::string> out;
    for (const char *s : sources) {
        out.push_back(s);
        std::string err;
        bool raw = s[0] != '{';
        qm_program *p = compile(s, raw, &err);
        if (!p) continue;
        out.push_back(qm_program_bytes(p, true));
        out.push_back(qm_program_bytes(p, false));
        qm_program_put(p);
    }
    for (const qm_crafted &c : qm_fuzz_crafted()) {
        qm_program *p = qm_crafted_program(c);
        out.push_back(qm_program_bytes(p, c.debug));
        qm_program_put(p);
    }
    return out;
}

// ---------------------------------------------------------------- running one input
namespace {

qm_vm *running;

// The time budget ends the run as an exit would: through the VM's own
// deferred signal delivery, checked between instructions.
void on_timer(int) {
    if (running) qm_vm_signal_raise(running, SIGVTALRM);
}

qmv_t *stop_run(qm_vm *vm, size_t) {
    qm_vm_raise_exception(vm, EXCEPTION_EXIT, "Time budget spent");
    return nullptr;
}

// The standard functions that touch nothing outside the VM.
const char *const contained[] = {
    "chr", "die", "exit", "filter", "hex", "index", "int", "join", "keys", "lc", "length", "ltrim", "map", "ord",
    "pop", "print", "push", "reverse", "rindex", "rtrim", "shift", "sort", "splice", "slice", "split", "substr",
    "trim", "type", "uchr", "uc", "unshift", "values", "sprintf", "printf", "iptoarr", "arrtoip", "match",
    "replace", "json", "proto", "assert", "render", "regexp", "wildcard", "min", "max", "b64dec", "b64enc", "uniq",
    "hexdec", "hexenc", "gc", "loadstring", "call",
};

void run(qm_program *p, unsigned budget_ms) {
    static FILE *sink = fopen("/dev/null", "w");
    static bool handler_set;
    if (!handler_set) {
        struct sigaction sa {};
        sa.sa_handler = on_timer;
        sigaction(SIGVTALRM, &sa, nullptr);
        handler_set = true;
    }
    qm_parse_config cfg;
    cfg.raw_mode = true;
    cfg.setup_signal_handlers = true;
    cfg.module_search_path = {"/nonexistent/quorm-fuzz/*.so"};
    qm_vm vm;
    qm_vm_init(&vm, &cfg);
    qmv_t *scope = qm_vm_scope_get(&vm);
    for (const char *name : contained) qm_function_register(scope, name, qm_stdlib_function(name));
    qmv_array_set(vm.signal_handlers, SIGVTALRM, qmv_cfunction_new("stop", stop_run));
    vm.output = sink;
    // Uncaught exceptions are formatted as the command would print them.
    qm_vm_exception_handler_set(&vm, [](qm_vm *v, qm_exception *ex) {
        std::string s = qm_vm_format_exception(v, ex);
        if (s.empty()) abort();
    });
    running = &vm;
    itimerval t{};
    t.it_value.tv_sec = budget_ms / 1000;
    t.it_value.tv_usec = (budget_ms % 1000) * 1000;
    setitimer(ITIMER_VIRTUAL, &t, nullptr);
    qmv_t *result = nullptr;
    qm_vm_execute(&vm, p, &result);
    t = {};
    setitimer(ITIMER_VIRTUAL, &t, nullptr);
    running = nullptr;
    qmv_put(result);
    qm_vm_free(&vm);
}

} // namespace

bool qm_fuzz_one(const uint8_t *data, size_t size, unsigned budget_ms) {
    qm_source *s = qm_source_new_buffer("fuzz.qmc", (const char *)data, size);
    std::string err;
    qm_program *p;
    if (qm_source_is_program(s)) {
        p = qm_program_load(s, &err);
        if (p == nullptr && err.empty()) abort(); // a refusal always says why
    } else {
        qm_parse_config cfg;
        cfg.raw_mode = !(size && (data[0] & 1));
        p = qm_compile(&cfg, s, &err);
        if (p && size) {
            // What the compiler makes, the loader takes back (an empty
            // source text is stored as a reference to the source file).
            for (bool debug : {true, false}) {
                std::string bytes = qm_program_bytes(p, debug);
                qm_source *b = qm_source_new_buffer("fuzz.qmc", bytes.data(), bytes.size());
                qm_program *q = qm_program_load(b, &err);
                qm_source_put(b);
                if (!q) {
                    fprintf(stderr, "compiled program refused by the loader: %s\n", err.c_str());
                    abort();
                }
                qm_program_put(q);
            }
        }
    }
    qm_source_put(s);
    if (!p) return false;
    run(p, budget_ms);
    qm_program_put(p);
    return true;
}
