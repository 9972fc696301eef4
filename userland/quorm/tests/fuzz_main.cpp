// Longer fuzz runs of the lexer/compiler and the precompiled-file loader than
// the unit tests do: mutated sources are compiled, the programs written out,
// mutated again and loaded. Run by hand: quorm_fuzz SEED ITERATIONS.
#include "quorm/quorm.h"
#include <cstring>
#include <random>
#include <string>
int main(int argc, char **argv) {
    std::mt19937 rng(argc > 1 ? atoi(argv[1]) : 1);
    int iters = argc > 2 ? atoi(argv[2]) : 10000;
    const std::string seeds[] = {
        "function f(a, ...b) { try { die(a); } catch (e) { return e.message + length(b); } } let o = {x: [1, 2.5, 'str', /re/i]}; print(f('m', 1, 2), o);",
        "{% for (let i in [1,2]): %}{{ i }}{% endfor %} {# x #} {{- `a${b}` -}} {% if (x): %}y{% elif (z): %}w{% else %}q{% endif %}",
        "let x = /a[[:digit:]]\\d+/gis; switch (x) { case 1: break; default: x ?\?= {a: [...y], ...z}; } while (1) { continue; } o?.[k]?.(1) ** 2 <<= 3;",
        "import { a, b as c } from './m.qm'; export default function (x) { return x => x + 1; }; export { q as r }; const k = 1; k++;",
        "'\\uD83D\\uDE00\\x41\\101\\u12' + 0x1f + 0o7 + 0b1 + 1e-3 + .5 + `x${`y${1}`}`; delete a.b; a?.b?.(c) ?? d || e && f;",
    };
    const char alphabet[] = "{}()[];:,.?!=<>+-*/%&|^~`'\"$#@\\ \n\tabcxyz019";
    long ok = 0, bad = 0;
    for (int i = 0; i < iters; i++) {
        std::string m = seeds[rng() % 5];
        int edits = 1 + rng() % 8;
        for (int e = 0; e < edits && !m.empty(); e++) {
            size_t pos = rng() % m.size();
            switch (rng() % 4) {
            case 0: m[pos] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
            case 1: m.erase(pos, 1 + rng() % 5); break;
            case 2: m.insert(pos, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
            default: { size_t p2 = rng() % m.size(); m.insert(pos, m.substr(p2, rng() % 10)); } break;
            }
        }
        qm_parse_config cfg;
        cfg.raw_mode = rng() % 2;
        qm_source *s = qm_source_new_buffer("fuzz", m.data(), m.size());
        std::string err;
        qm_program *p = qm_compile(&cfg, s, &err);
        qm_source_put(s);
        if (!p) { bad++; continue; }
        ok++;
        // Round trip through the file format and mutate the bytes.
        char *buf = nullptr; size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        qm_program_write(p, f, rng() % 2);
        fclose(f);
        qm_program_put(p);
        std::string bytes(buf, len); free(buf);
        for (int e = 0; e < 3; e++) bytes[rng() % bytes.size()] = (char)rng();
        qm_source *ps = qm_source_new_buffer("bin", bytes.data(), bytes.size());
        qm_program *q = qm_program_load(ps, &err);
        qm_source_put(ps);
        if (q) qm_program_put(q);
    }
    printf("compiled %ld, rejected %ld\n", ok, bad);
}
