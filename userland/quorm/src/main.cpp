// The interpreter command: runs scripts, templates and expressions, or
// compiles a source into a precompiled program. Reached as quorm, qtpl
// (template mode) and qcc (compile mode).
#include "quorm/quorm.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *default_interp = "/usr/bin/env quorm";

void usage(const char *prog, FILE *out) {
    fprintf(out,
            "Usage:\n"
            "  %s -h\n"
            "  %s -e \"expression\"\n"
            "  %s input.qm [input2.qm ...]\n"
            "  %s -c [-s] [-o output.qmc] input.qm [input2.qm ...]\n"
            "\n"
            "-h\n  Help display\n\n"
            "-e \"expression\"\n  Execute the given expression as a program.\n\n"
            "-p \"expression\"\n  Like -e but print the result of the expression.\n\n"
            "-t\n  Enable VM execution tracing.\n\n"
            "-g interval\n  Perform periodic garbage collection every interval object allocations.\n\n"
            "-S\n  Enable strict mode.\n\n"
            "-R\n  Process source file(s) as raw script code (default).\n\n"
            "-T[flag,flag,...]\n  Process the source file(s) as templates, not as raw script code.\n"
            "  Supported flags: no-lstrip, no-rtrim.\n\n"
            "-D [name=]value\n  Define global variable. If `name` is omitted, a JSON object is expected\n"
            "  whose members become global variables.\n\n"
            "-F [name=]path\n  Like -D but read the value from the given JSON file.\n\n"
            "-U name\n  Undefine the given global variable name.\n\n"
            "-l [name=]library\n  Preload the given module, optionally as the global `name`.\n\n"
            "-L pattern\n  Prepend the given search path pattern to the module search path.\n\n"
            "-c[flag,flag,...]\n  Compile the given source file(s) to byte code instead of executing them.\n"
            "  Supported flags: no-interp, interp=/path/to/interp, dynlink=name.\n\n"
            "-o path\n  Output file path when compiling. Defaults to `./qm.out`.\n\n"
            "-s\n  Omit (strip) debug information when compiling.\n\n",
            prog, prog, prog, prog);
}

bool stdin_used = false;

// Reads standard input once.
bool read_stdin(std::string *out) {
    if (stdin_used) {
        fprintf(stderr, "The stdin can only be read once\n");
        return false;
    }
    stdin_used = true;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), stdin)) > 0) out->append(buf, n);
    return true;
}

struct Define {
    enum { SET, FILE, UNSET } kind;
    std::string arg;
};

// Splits "name=value" when the part before "=" is a valid name.
bool split_name(const std::string &s, std::string *name, std::string *value) {
    size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    for (size_t i = 0; i < eq; i++) {
        char c = s[i];
        if (!(isalnum((unsigned char)c) || c == '_') || (i == 0 && isdigit((unsigned char)c))) return false;
    }
    *name = s.substr(0, eq);
    *value = s.substr(eq + 1);
    return true;
}

bool merge_object(qmv_t *scope, qmv_t *obj) {
    if (qmv_type(obj) != QMV_OBJECT) return false;
    uint32_t n;
    qm_objentry *e = qmv_object_entries(obj, &n);
    for (uint32_t i = 0; i < n; i++)
        if (e[i].key) qmv_object_add_key(scope, e[i].key, qmv_get(e[i].value));
    return true;
}

bool apply_define(qm_vm *vm, const Define &d) {
    qmv_t *scope = qm_vm_scope_get(vm);
    if (d.kind == Define::UNSET) {
        qmv_object_delete(scope, d.arg.c_str());
        return true;
    }
    std::string name, value;
    bool named = split_name(d.arg, &name, &value);
    if (!named) value = d.arg;
    if (d.kind == Define::SET) {
        std::string err;
        qmv_t *v = qmv_from_json(vm, value.data(), value.size(), &err, nullptr);
        if (named) {
            if (!v && !err.empty()) v = qmv_string_new_length(value.data(), value.size());
            qmv_object_add(scope, name.c_str(), v);
            return true;
        }
        if (!v && !err.empty()) {
            fprintf(stderr, "Invalid -D option value \"%s\": %s\n", value.c_str(), err.c_str());
            return false;
        }
        if (!merge_object(scope, v)) {
            fprintf(stderr, "Invalid -D option value \"%s\": %s\n", value.c_str(), "Not a valid JSON object");
            qmv_put(v);
            return false;
        }
        qmv_put(v);
        return true;
    }
    std::string text;
    if (value == "-") {
        if (!read_stdin(&text)) return false;
    } else {
        FILE *f = fopen(value.c_str(), "rb");
        if (!f) {
            fprintf(stderr, "Unable to open definition file \"%s\": %s\n", value.c_str(), strerror(errno));
            return false;
        }
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        fclose(f);
    }
    std::string err;
    qmv_t *v = qmv_from_json(vm, text.data(), text.size(), &err, nullptr);
    if (!v || qmv_type(v) != QMV_OBJECT) {
        fprintf(stderr, "Invalid definition file \"%s\": %s\n", value.c_str(), err.empty() ? "Not a valid JSON object" : err.c_str());
        qmv_put(v);
        return false;
    }
    if (named) {
        qmv_object_add(scope, name.c_str(), v);
        return true;
    }
    merge_object(scope, v);
    qmv_put(v);
    return true;
}

std::vector<std::string> split_flags(const char *s) {
    std::vector<std::string> out;
    if (!s) return out;
    std::string cur;
    for (const char *p = s;; p++) {
        if (*p == ',' || !*p) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    const char *prog = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    qm_parse_config cfg;
    cfg.raw_mode = true;
    // Scripts may install signal handlers; their delivery is deferred to
    // the VM loop through the notification pipe.
    cfg.setup_signal_handlers = true;
    bool compile = false, strip = false, interp_line = true, print_result = false, trace = false;
    std::string interp = default_interp, output = "./qm.out";
    std::string expr, exprname;
    bool have_expr = false;
    int gc_interval = 0;
    std::vector<Define> defines;
    std::vector<std::string> preload, searchpath;
    if (!strcmp(prog, "qtpl")) {
        cfg.raw_mode = false;
        cfg.lstrip_blocks = cfg.trim_blocks = true;
    } else if (!strcmp(prog, "qcc")) {
        compile = true;
    }
    int opt;
    while ((opt = getopt(argc, argv, "+he:p:tg:ST::RD:F:U:l:L:c::o:s")) != -1) {
        switch (opt) {
        case 'h': usage(prog, stdout); return 0;
        case 'e': case 'p':
            expr = optarg;
            exprname = opt == 'e' ? "[-e argument]" : "[-p argument]";
            print_result = opt == 'p';
            have_expr = true;
            break;
        case 't': trace = true; break;
        case 'g': {
            char *end;
            long n = strtol(optarg, &end, 10);
            if (*end || n < 1 || n > 65535) {
                fprintf(stderr, "Invalid garbage collection interval \"%s\"\n", optarg);
                return 1;
            }
            gc_interval = (int)n;
            break;
        }
        case 'S': cfg.strict_declarations = true; break;
        case 'R': cfg.raw_mode = true; break;
        case 'T':
            cfg.raw_mode = false;
            cfg.lstrip_blocks = cfg.trim_blocks = true;
            for (auto &f : split_flags(optarg)) {
                if (f == "no-lstrip") cfg.lstrip_blocks = false;
                else if (f == "no-rtrim") cfg.trim_blocks = false;
                else fprintf(stderr, "Unrecognized -T flag \"%s\", ignoring\n", f.c_str());
            }
            break;
        case 'D': defines.push_back({Define::SET, optarg}); break;
        case 'F': defines.push_back({Define::FILE, optarg}); break;
        case 'U': defines.push_back({Define::UNSET, optarg}); break;
        case 'l': preload.push_back(optarg); break;
        case 'L': {
            std::string p = optarg;
            if (p.find('*') == std::string::npos) {
                searchpath.push_back(p + "/*.so");
                searchpath.push_back(p + "/*.qm");
            } else {
                searchpath.push_back(p);
            }
            break;
        }
        case 'c':
            compile = true;
            for (auto &f : split_flags(optarg)) {
                size_t eq = f.find('=');
                std::string k = f.substr(0, eq), v = eq == std::string::npos ? "" : f.substr(eq + 1);
                bool hasv = eq != std::string::npos;
                if (k == "no-interp") {
                    if (hasv) fprintf(stderr, "Compile flag \"%s\" takes no value, ignoring\n", k.c_str());
                    else interp_line = false;
                } else if (k == "interp" || k == "dynlink") {
                    if (!hasv || v.empty()) {
                        fprintf(stderr, "Compile flag \"%s\" requires a value, ignoring\n", k.c_str());
                    } else if (k == "interp") {
                        interp = v;
                    } else {
                        cfg.force_dynlink_list.push_back(v);
                    }
                } else {
                    fprintf(stderr, "Unrecognized -c flag \"%s\", ignoring\n", k.c_str());
                }
            }
            break;
        case 'o': output = optarg; break;
        case 's': strip = true; break;
        default: usage(prog, stderr); return 1;
        }
    }
    // The module search path: the -L patterns first, then the defaults.
    if (!searchpath.empty()) {
        qm_vm probe;
        qm_vm_init(&probe, nullptr);
        qmv_t *sp = qmv_object_get(qm_vm_scope_get(&probe), "REQUIRE_SEARCH_PATH", nullptr);
        for (size_t i = 0; i < qmv_array_length(sp); i++) {
            qmv_t *e = qmv_array_get(sp, i);
            searchpath.push_back(qmv_string_get(&e));
        }
        qm_vm_free(&probe);
        cfg.module_search_path = searchpath;
    }
    qm_source *src = nullptr;
    int argi = optind;
    if (have_expr) {
        src = qm_source_new_buffer(exprname.c_str(), expr.data(), expr.size());
    } else if (argi < argc) {
        const char *path = argv[argi++];
        if (!strcmp(path, "-")) {
            std::string text;
            if (!read_stdin(&text)) return 1;
            src = qm_source_new_buffer("[stdin]", text.data(), text.size());
        } else {
            std::string err;
            src = qm_source_new_file(path, &err);
            if (!src) {
                fprintf(stderr, "Read error: Unable to open source file %s: %s\n", path, err.c_str());
                return 1;
            }
        }
    } else {
        fprintf(stderr, "Require either -e/-p expression or source file\n");
        usage(prog, stderr);
        return 1;
    }
    std::string err;
    qm_program *program = qm_compile(&cfg, src, &err);
    qm_source_put(src);
    if (!program) {
        fputs(err.c_str(), stderr);
        fputc('\n', stderr);
        return 1;
    }
    if (compile) {
        FILE *out = output == "-" ? stdout : fopen(output.c_str(), "wb");
        if (!out) {
            fprintf(stderr, "Unable to open output file %s: %s\n", output.c_str(), strerror(errno));
            qm_program_put(program);
            return 1;
        }
        if (interp_line) fprintf(out, "#!%s\n", interp.c_str());
        bool ok = qm_program_write(program, out, !strip);
        if (out != stdout) ok = fclose(out) == 0 && ok;
        qm_program_put(program);
        return ok ? 0 : 1;
    }
    qm_vm vm;
    qm_vm_init(&vm, &cfg);
    qmv_t *scope = qm_vm_scope_get(&vm);
    qm_stdlib_load(scope);
    qmv_t *av = qmv_array_new(&vm);
    for (int i = argi; i < argc; i++) qmv_array_push(av, qmv_string_new(argv[i]));
    qmv_object_add(scope, "ARGV", av);
    int rc = 0;
    for (auto &d : defines)
        if (!apply_define(&vm, d)) rc = 1;
    for (auto &l : preload) {
        if (rc) break;
        std::string name, lib;
        if (!split_name(l, &name, &lib)) name = lib = l;
        qmv_t *m = qm_require(&vm, lib.c_str(), false);
        if (!m && vm.exception.type) {
            fprintf(stderr, "%s", qm_vm_format_exception(&vm, &vm.exception).c_str());
            rc = 1;
            break;
        }
        qmv_object_add(scope, name.c_str(), m);
    }
    if (!rc) {
        if (trace) qm_vm_trace_set(&vm, 1);
        if (gc_interval) qm_vm_gc_start(&vm, (uint16_t)gc_interval);
        qmv_t *result = nullptr;
        qm_status st = qm_vm_execute(&vm, program, &result);
        if (st == STATUS_OK && print_result && result) {
            char *s = qmv_to_string(&vm, result);
            fprintf(vm.output, "%s\n", s);
            free(s);
        }
        qmv_put(result);
        fflush(vm.output);
        rc = st == STATUS_OK ? 0 : st == STATUS_EXIT ? vm.arg_exit_code : 1;
    }
    qm_program_put(program);
    qm_vm_free(&vm);
    return rc;
}
