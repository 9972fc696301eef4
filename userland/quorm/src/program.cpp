// Programs: compiled functions and constants, disassembly, and the
// precompiled file format (writer and checking loader).
#include "internal.h"
#include <cerrno>

// Manages programs from creation to release, builds their constants on demand, disassembles byte
// code, and converts programs to and from a big-endian binary file format. The writer assembles
// the whole image in memory before it touches the output; the loader reads the same sections in
// the same order, so a change to one side needs the matching change to the other. Once the
// functions are read, the loader verifies their byte code and source positions, and a program that
// fails is released rather than returned. insn_length and the operand size table serve both
// disassembler and verifier, so both agree on where instructions begin.
qm_program *qm_program_new() { return new qm_program(); }

// Takes one more reference, which a matching qm_program_put must give back. Null passes straight
// through.
qm_program *qm_program_get(qm_program *p) {
    if (p) p->refcount++;
    return p;
}

// Drops one reference and tears the program down when the count reaches zero. The program owns its
// functions outright, while cached constant values and sources are reference counted, so those are
// released rather than deleted.
void qm_program_put(qm_program *p) {
    if (!p || --p->refcount) return;
    for (qm_function *f : p->functions) delete f;
    for (auto &c : p->constants) qmv_put(c.cached);
    for (qm_source *s : p->sources) qm_source_put(s);
    delete p;
}

// Function 0 is the entry function by position; the loader refuses files with no functions, but a
// program still being built may have none, which gives null here.
qm_function *qm_program_entry(qm_program *p) { return p && !p->functions.empty() ? p->functions[0] : nullptr; }

// Returns the program's own pointer without taking a reference, so it must not outlive the program
// unless the caller takes one.
qm_source *qm_program_function_source(qm_function *fn) {
    if (!fn || !fn->program || fn->srcidx >= fn->program->sources.size()) return nullptr;
    return fn->program->sources[fn->srcidx];
}

// Source byte of the instruction at the code offset: the last recorded
// offset at or before it.
size_t qm_program_function_srcpos(qm_function *fn, size_t codeoff) {
    // Code before the first recorded offset falls back to the position of the function itself. The
    // early break relies on offsets sorted by code position. With pairs (0,10), (4,25), (9,40),
    // code offset 6 passes the first two, stops at 9 and yields 25.
    size_t pos = fn->srcpos;
    for (auto &o : fn->offsets) {
        if (o.first > codeoff) break;
        pos = o.second;
    }
    return pos;
}

// Builds a fresh value at each call; qm_program_constant is what makes it shared. INT and UINT
// both live in the signed field, and the cast restores the unsigned reading of the same 64 bits.
qmv_t *qm_program_make_constant(qm_constant &c) {
    switch (c.kind) {
    case qm_constant::INT: return qmv_int64_new(c.i);
    case qm_constant::UINT: return qmv_uint64_new((uint64_t)c.i);
    case qm_constant::DOUBLE: return qmv_double_new(c.d);
    case qm_constant::STRING: return qmv_string_new_length(c.s.data(), c.s.size());
    case qm_constant::REGEXP: {
        // The message text is dropped here, so the result is the sole sign of a failed compile.
        // The loader compiles the pattern once beforehand to catch that case early.
        char *err = nullptr;
        qmv_t *r = qmv_regexp_new(c.s.c_str(), c.reflags & 2, c.reflags & 4, c.reflags & 1, &err);
        free(err);
        return r;
    }
    }
    return nullptr;
}

// Creates the value at first use and keeps it in the table. The reference belongs to the program,
// which releases it in qm_program_put, so callers that keep the value longer need their own. Null
// means an index past the table or a value that could not be made; the latter is tried again at
// the next call.
qmv_t *qm_program_constant(qm_program *p, size_t idx) {
    if (idx >= p->constants.size()) return nullptr;
    qm_constant &c = p->constants[idx];
    if (!c.cached) c.cached = qm_program_make_constant(c);
    return c.cached;
}

// ---------------------------------------------------------------- opcodes
static const char *opnames[] = {
    "NOOP", "LOAD", "LOAD8", "LOAD16", "LOAD32", "LTHIS", "LREXP", "LNULL", "LTRUE", "LFALSE", "LLOC",
    "LUPV", "LVAR", "LVAL", "QLVAL", "CLFN", "ARFN", "SLOC", "SUPV", "SVAR", "SVAL", "ULOC", "UUPV",
    "UVAR", "UVAL", "NARR", "PARR", "MARR", "NOBJ", "SOBJ", "MOBJ", "BOR", "BXOR", "BAND", "EQS",
    "NES", "EQ", "NE", "LT", "LE", "GT", "GE", "IN", "LSHIFT", "RSHIFT", "ADD", "SUB", "MUL", "DIV",
    "MOD", "EXP", "NOT", "COMPL", "PLUS", "MINUS", "JMP", "JMPZ", "COPY", "POP", "CUPV", "RETURN",
    "CALL", "MCALL", "QCALL", "QMCALL", "PRINT", "NEXTK", "NEXTKV", "DELETE", "IMPORT", "EXPORT",
    "DYNLOAD",
};
// Operand bytes for each opcode, in the same order as the names above and the I_ enumeration. The
// assertions below compare counts and cannot notice swapped entries, so a new opcode must go to
// the same position in each table. Trailing lists after CLFN, ARFN and DYNLOAD are not included.
static const signed char opsizes[] = {
    0, 4, 1, 2, 4, 0, 4, 0, 0, 0, 4, 4, 4, 0, 0, 4, 4, 4, 4, 4, 0, 4, 4, 4, 1, 4, 4, 0, 4, 4, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 1, 0, 0, 0, 4, 4, 4,
    4, 0, 0, 0, 0, 4, 4, 4,
};
static_assert(sizeof(opnames) / sizeof(opnames[0]) == I__COUNT);
static_assert(sizeof(opsizes) == I__COUNT);

const char *qm_opname(int op) { return op >= 0 && op < I__COUNT ? opnames[op] : nullptr; }
// The -1 for an unknown opcode is what insn_length tests for, so it must stay distinct from 0,
// which means an opcode without operand.
int qm_op_operand_size(int op) { return op >= 0 && op < I__COUNT ? opsizes[op] : -1; }

// Assembles the number bytewise, so the pointer needs no alignment and the result does not depend
// on host byte order. The caller must make sure that four bytes are present.
static uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Length of the instruction at the offset including trailing data (the
// capture list of a closure, the names of DYNLOAD); 0 when it is cut off.
static size_t insn_length(qm_program *p, const std::vector<uint8_t> &code, size_t off) {
    int op = code[off];
    int sz = qm_op_operand_size(op);
    // An unknown opcode counts as one byte, which lets the disassembler step over it and carry on.
    if (sz < 0) return 1;
    size_t len = 1 + sz;
    // This check has to precede the rd32 calls below, which read the operand without checking
    // again.
    if (off + len > code.size()) return 0;
    if (op == I_CLFN || op == I_ARFN) {
        uint32_t fi = rd32(&code[off + 1]);
        // A closure with two upvalues takes 1 + 4 + 2 * 4 = 13 bytes. An index past the function
        // table adds nothing here; the verifier rejects it separately before it reads any
        // captures.
        if (fi < p->functions.size()) len += 4 * (size_t)p->functions[fi]->nupvals;
    } else if (op == I_DYNLOAD) {
        // The low 16 bits count the names, four bytes each: an operand of 0x00020003 gives 5 + 12
        // = 17 bytes.
        len += 4 * (size_t)(rd32(&code[off + 1]) & 0xffff);
    }
    return off + len > code.size() ? 0 : len;
}

// Formats one instruction and reports how far to advance. The offset must lie inside the code,
// since the opcode is read unchecked.
std::string qm_disassemble_insn(qm_program *p, qm_function *fn, size_t off, size_t *lenp) {
    const auto &code = fn->code;
    int op = code[off];
    size_t len = insn_length(p, code, off);
    // A cut-off instruction reports all the remaining bytes as its length, so qm_disassemble ends
    // after it instead of looping on a length of 0.
    if (lenp) *lenp = len ? len : code.size() - off;
    const char *name = qm_opname(op);
    std::string s = qm_fmt("%08zx  %s", off, name ? name : "???");
    if (!len || !name) return s;
    int sz = qm_op_operand_size(op);
    uint32_t v = 0;
    for (int i = 0; i < sz; i++) v = v << 8 | code[off + 1 + i];
    if (op == I_JMP || op == I_JMPZ) {
        // Jump distances are stored with a bias of 0x7FFFFFFF, which lets an unsigned operand
        // express both directions. An operand of 0x80000004 prints as +0x5 and 0x7FFFFFFC as -0x3.
        int64_t d = (int64_t)v - 0x7FFFFFFF;
        s += qm_fmt(" {%c0x%x}", d < 0 ? '-' : '+', (unsigned)(d < 0 ? -d : d));
    } else if (sz == 1) {
        s += qm_fmt(" {%hhu}", (unsigned char)v);
    } else if (sz == 2) {
        s += qm_fmt(" {0x%hx}", (unsigned short)v);
    } else if (sz == 4) {
        s += qm_fmt(" {0x%x}", v);
    }
    // Appends the constant's text as a trailing note. An index outside the table adds nothing, so
    // code that was never verified can still be listed. Looking up the constant also fills its
    // cache entry.
    auto constant_note = [&](uint32_t idx) {
        qmv_t *c = qm_program_constant(p, idx);
        if (!c && idx >= p->constants.size()) return;
        std::string t;
        qmv_to_stringbuf(nullptr, t, c, true);
        s += "\t; " + t;
    };
    switch (op) {
    case I_LOAD: case I_LREXP: case I_LVAR: case I_SVAR: constant_note(v); break;
    // UVAR keeps the name index in the low 24 bits, so the top byte has to be masked off before
    // the lookup.
    case I_UVAR: constant_note(v & 0xffffff); break;
    default: break;
    }
    return s;
}

// Walks the code by the lengths reported for each instruction, which are at least 1 inside the
// code, so the loop ends.
std::string qm_disassemble(qm_program *p, qm_function *fn) {
    std::string out;
    for (size_t off = 0; off < fn->code.size();) {
        size_t len;
        out += qm_disassemble_insn(p, fn, off, &len);
        out += '\n';
        off += len;
    }
    return out;
}

// ---------------------------------------------------------------- writer
namespace {

// Collects the output image in one string. Numbers go out with the high byte first, matching rd32
// on the reading side.
struct Writer {
    std::string b;
    void u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b += (char)((v >> s) & 0xff);
    }
    void u16(uint16_t v) {
        b += (char)(v >> 8);
        b += (char)(v & 0xff);
    }
    // Pads by the total size so far, whereas the reader pads by block length. The two agree
    // because each block starts at a multiple of four; anything added to the format must keep
    // that, as the two u16 fields of a function header do by coming in a pair.
    void pad() {
        while (b.size() % 4) b += '\0';
    }
    // The stored length excludes the padding: "abc" becomes a length of 3, three bytes and one
    // zero, eight bytes in all.
    void bytes(const void *p, size_t n) {
        u32((uint32_t)n);
        b.append((const char *)p, n);
        pad();
    }
    void str(const std::string &s) { bytes(s.data(), s.size()); }
};

void u64_be(std::string &d, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) d += (char)((v >> s) & 0xff);
}

// Constant table: an index of 8-byte entries (kind, data offset) followed by
// the data area.
void write_constants(Writer &w, const std::vector<qm_constant> &cs) {
    std::string idx, data;
    for (auto &c : cs) {
        Writer e;
        e.u32(c.kind);
        e.u32((uint32_t)data.size());
        idx += e.b;
        switch (c.kind) {
        case qm_constant::INT: case qm_constant::UINT: u64_be(data, (uint64_t)c.i); break;
        case qm_constant::DOUBLE: {
            uint64_t bits;
            // Copies the bit pattern instead of converting the number, so the exact double
            // survives the round trip.
            memcpy(&bits, &c.d, 8);
            u64_be(data, bits);
            break;
        }
        // A regular expression is stored like a string with one flag byte in front, hence the fall
        // through.
        case qm_constant::REGEXP: data += (char)c.reflags; [[fallthrough]];
        case qm_constant::STRING: {
            Writer l;
            l.u32((uint32_t)c.s.size());
            data += l.b;
            data += c.s;
            break;
        }
        }
    }
    w.u32((uint32_t)idx.size());
    w.b += idx;
    w.bytes(data.data(), data.size());
}

// Wraps plain strings as STRING constants so that variable names can share the constant table
// format and its reader.
std::vector<qm_constant> names_as_constants(const std::vector<std::string> &names) {
    std::vector<qm_constant> v;
    for (auto &n : names) {
        qm_constant c;
        c.kind = qm_constant::STRING;
        c.s = n;
        v.push_back(c);
    }
    return v;
}

} // namespace

// Serializes the program; debug adds sources, function names, variable scopes and code offsets.
// Returns false if the write or the flush fails.
bool qm_program_write(qm_program *p, FILE *out, bool debug) {
    Writer w;
    w.u32(0x1B716D62);
    // Bit 2 announces the source section and is the one program flag the loader acts on.
    w.u32(debug ? 3 : 1);
    if (debug) {
        w.u32((uint32_t)p->sources.size());
        for (qm_source *s : p->sources) {
            // The terminating zero is counted in the length; the loader strips it again.
            w.bytes(s->filename.c_str(), s->filename.size() + 1);
            // A bare length of 0 is a complete empty block. The loader takes empty text as the
            // order to open the source by its filename.
            if (s->embedded) w.str(s->buffer);
            else w.u32(0);
            std::string lines;
            size_t l, c;
            qm_source_line_col(s, 0, &l, &c); // fills the line table
            for (size_t o : s->lines) {
                Writer e;
                e.u32((uint32_t)o);
                lines += e.b;
            }
            w.bytes(lines.data(), lines.size());
        }
    }
    write_constants(w, p->constants);
    w.u32((uint32_t)p->functions.size());
    for (qm_function *f : p->functions) {
        // Section bits are derived from what the function holds, since the loader uses them to
        // decide which optional parts follow. A bit set without its section, or the reverse, would
        // shift everything read afterwards.
        uint32_t flags = f->flags & (QM_FN_VARIADIC | QM_FN_ARROW | QM_FN_STRICT | QM_FN_MODULE);
        if (!f->exranges.empty()) flags |= 0x08;
        if (debug) {
            flags |= 0x10;
            if (!f->vars.empty()) flags |= 0x20;
            if (!f->offsets.empty()) flags |= 0x40;
        }
        w.u32(flags);
        if (flags & 0x10) w.str(f->name);
        w.u16(f->nargs);
        w.u16(f->nupvals);
        w.u32(f->srcidx);
        w.u32(debug ? f->srcpos : 0);
        w.bytes(f->code.data(), f->code.size());
        if (flags & 0x08) {
            w.u32((uint32_t)f->exranges.size());
            // The four words go out in the order from, to, target, slot, which the loader depends
            // on when it fills the struct positionally.
            for (auto &r : f->exranges) w.u32(r.from), w.u32(r.to), w.u32(r.target), w.u32(r.slot);
        }
        if (flags & 0x20) {
            w.u32((uint32_t)f->vars.size());
            std::vector<std::string> names;
            for (auto &v : f->vars) {
                // The index written is a position in this function's own name table, not in the
                // program-wide one: the size of the list before the push is the place the name is
                // about to take. The first variable gets 0, the second 1, even if both have the
                // same name.
                w.u32(v.from), w.u32(v.to), w.u32(v.slot), w.u32((uint32_t)names.size());
                names.push_back(v.nameidx < p->varnames.size() ? p->varnames[v.nameidx] : "");
            }
            write_constants(w, names_as_constants(names));
        }
        if (flags & 0x40) {
            std::string offs;
            for (auto &o : f->offsets) {
                Writer e;
                e.u32(o.first);
                e.u32(o.second);
                offs += e.b;
            }
            w.bytes(offs.data(), offs.size());
        }
    }
    // Flushing is part of the result because buffered data may fail to reach the file after fwrite
    // has accepted it.
    return fwrite(w.b.data(), 1, w.b.size(), out) == w.b.size() && fflush(out) == 0;
}

// ---------------------------------------------------------------- loader
namespace {

// Cursor over the file image, which it refers to without copying, so the buffer must outlive it.
// Each read checks the remaining size before it moves, and a false result means the message has
// been set if one was asked for.
struct Reader {
    const std::string &b;
    size_t pos;
    std::string *err;
    // Returns false in every case so that callers can return its result directly. With two bytes
    // left and four wanted, the message ends in "got 2 of 4 bytes".
    bool fail(const std::string &what, size_t want) {
        size_t got = pos < b.size() ? std::min(want, b.size() - pos) : 0;
        if (err)
            *err = qm_fmt("%s while reading %s at offset %ld, got %zu of %zu bytes", "Premature EOF", what.c_str(),
                          (long)pos, got, want);
        return false;
    }
    bool raw(void *out, size_t n, const std::string &what) {
        // Comparing with the remaining size rather than adding n to the position avoids overflow
        // for huge lengths; testing the position first keeps the subtraction from wrapping.
        if (pos > b.size() || b.size() - pos < n) return fail(what, n);
        memcpy(out, b.data() + pos, n);
        pos += n;
        return true;
    }
    bool u32(uint32_t *v, const std::string &what) {
        uint8_t x[4];
        if (!raw(x, 4, what)) return false;
        *v = rd32(x);
        return true;
    }
    bool skip_pad(size_t n, const std::string &what) {
        // The padding follows from the block length: 5 needs 3 bytes, 8 needs none. The position
        // itself would not do, because an interpreter line of any length may shift the whole
        // image.
        size_t p = (4 - n % 4) % 4;
        if (pos > b.size() || b.size() - pos < p) return fail(what, p);
        pos += p;
        return true;
    }
    // A length-prefixed, padded block; the length and its data are each
    // named for messages.
    bool block(std::string *out, const std::string &lenwhat, const std::string &datawhat) {
        uint32_t n;
        if (!u32(&n, lenwhat)) return false;
        if (pos > b.size() || b.size() - pos < n) return fail(datawhat, n);
        out->assign(b.data() + pos, n);
        pos += n;
        return skip_pad(n, datawhat);
    }
};

// Reads what write_constants produced and appends to the list. Entries reach their data by offset,
// so each is checked against the data area on its own.
bool read_constants(Reader &r, std::vector<qm_constant> &cs, const std::string &what) {
    uint32_t isz;
    if (!r.u32(&isz, what)) return false;
    // An index entry takes 8 bytes, so any other size would make the last entry read past the
    // index.
    if (isz % 8) {
        if (r.err) *r.err = qm_fmt("Invalid %s", what.c_str());
        return false;
    }
    std::string idx, data;
    if (r.pos > r.b.size() || r.b.size() - r.pos < isz) return r.fail(what, isz);
    idx.assign(r.b.data() + r.pos, isz);
    r.pos += isz;
    if (!r.block(&data, what, what)) return false;
    for (size_t i = 0; i < isz; i += 8) {
        qm_constant c;
        uint32_t kind = rd32((const uint8_t *)idx.data() + i), off = rd32((const uint8_t *)idx.data() + i + 4);
        auto bad = [&]() {
            if (r.err) *r.err = qm_fmt("Invalid %s entry %zu", what.c_str(), i / 8);
            return false;
        };
        // An offset equal to the data size passes here and is caught below, where each kind asks
        // for more than zero bytes.
        if (off > data.size()) return bad();
        const uint8_t *d = (const uint8_t *)data.data() + off;
        size_t avail = data.size() - off;
        c.kind = (qm_constant::Kind)kind;
        switch (kind) {
        case qm_constant::INT: case qm_constant::UINT: case qm_constant::DOUBLE: {
            if (avail < 8) return bad();
            uint64_t v = (uint64_t)rd32(d) << 32 | rd32(d + 4);
            if (kind == qm_constant::DOUBLE) memcpy(&c.d, &v, 8);
            else c.i = (int64_t)v;
            break;
        }
        case qm_constant::REGEXP: case qm_constant::STRING: {
            size_t hdr = kind == qm_constant::REGEXP ? 1 : 0;
            if (avail < hdr + 4) return bad();
            if (hdr) c.reflags = d[0];
            uint32_t n = rd32(d + hdr);
            // The check above guarantees that the subtraction cannot wrap. For a string with 10
            // bytes available, n may be 6 at most.
            if (n > avail - hdr - 4) return bad();
            c.s.assign((const char *)d + hdr + 4, n);
            if (kind == qm_constant::REGEXP) {
                char *e = nullptr;
                // Compiles the pattern just to see whether it is accepted and drops the result at
                // once, so a bad pattern fails the load instead of surfacing when the constant is
                // first used.
                qmv_t *re = qmv_regexp_new(c.s.c_str(), c.reflags & 2, c.reflags & 4, c.reflags & 1, &e);
                free(e);
                if (!re) return bad();
                qmv_put(re);
            }
            break;
        }
        default: return bad();
        }
        cs.push_back(std::move(c));
    }
    return true;
}

// Stack effect of an instruction: how many values it takes from the
// frame's stack and how many it leaves there. A call with spread arguments
// takes the callee (and object) and one array, whatever its count says.
struct stack_effect {
    uint64_t pops, pushes;
};
// Must match what the interpreter does with the stack, as verify_function derives all depths from
// it. The default gives no effect, so a new opcode that moves values needs its own case here.
stack_effect insn_effect(int op, uint32_t v) {
    switch (op) {
    case I_NOOP: case I_JMP: case I_EXPORT: return {0, 0};
    case I_LOAD: case I_LOAD8: case I_LOAD16: case I_LOAD32: case I_LTHIS: case I_LREXP: case I_LNULL:
    case I_LTRUE: case I_LFALSE: case I_LLOC: case I_LUPV: case I_LVAR: case I_CLFN: case I_ARFN:
    case I_NARR: case I_NOBJ:
        return {0, 1};
    case I_SLOC: case I_SUPV: case I_SVAR: case I_ULOC: case I_UUPV: case I_UVAR: case I_NOT: case I_COMPL:
    case I_PLUS: case I_MINUS: case I_DYNLOAD:
        return {1, 1};
    case I_LVAL: case I_QLVAL: case I_MARR: case I_MOBJ: case I_DELETE:
    case I_BOR: case I_BXOR: case I_BAND: case I_EQS: case I_NES: case I_EQ: case I_NE: case I_LT: case I_LE:
    case I_GT: case I_GE: case I_IN: case I_LSHIFT: case I_RSHIFT: case I_ADD: case I_SUB: case I_MUL:
    case I_DIV: case I_MOD: case I_EXP:
        return {2, 1};
    case I_SVAL: case I_UVAL: return {3, 1};
    case I_PARR: case I_SOBJ: return {(uint64_t)v + 1, 1};
    // The instruction reaches v values below the top and adds one, so it is written as taking v +
    // 1 and leaving v + 2. With operand 0 it needs one value and leaves two.
    case I_COPY: return {(uint64_t)v + 1, (uint64_t)v + 2};
    case I_JMPZ: case I_POP: case I_CUPV: case I_PRINT: case I_RETURN: return {1, 0};
    case I_NEXTK: return {2, 2};
    case I_NEXTKV: return {2, 3};
    case I_IMPORT: return (v >> 16) == 0xffff ? stack_effect{2, 1} : stack_effect{0, 0};
    case I_CALL: case I_MCALL: case I_QCALL: case I_QMCALL: {
        // An operand of 0x00000003 makes CALL take 3 + 1 = 4 values and MCALL 3 + 2 = 5. With a
        // nonzero upper half, as in 0x00010003, CALL takes 1 + 1 = 2.
        uint64_t nargs = (v >> 16) ? 1 : (v & 0xffff);
        return {nargs + (op == I_MCALL || op == I_QMCALL ? 2 : 1), 1};
    }
    default: return {0, 0};
    }
}

// Checks every instruction of a function: known opcodes, operands inside
// the code, constant indexes of the right kind, function and upvalue
// indexes, and jump targets on instruction boundaries. Then follows every
// path through the code with the depth of the frame's stack (arguments and
// locals included): each instruction finds the values it takes inside the
// frame, slot operands name values that exist, each instruction is reached
// with one depth only, and no path runs off the end.
bool verify_function(qm_program *p, qm_function *f, size_t fi, std::string *err) {
    const auto &code = f->code;
    // Marks the offsets where instructions begin. The extra last element stands for the end of the
    // code and stays false, so it is no valid target.
    std::vector<bool> start(code.size() + 1, false);
    // Jumps are collected and checked after the scan, since a forward target has not been marked
    // yet when its jump is met.
    std::vector<std::pair<size_t, int64_t>> jumps;
    auto bad = [&](size_t off, const char *why) {
        if (err) *err = qm_fmt("Invalid byte code in function #%zu at offset %zu: %s", fi, off, why);
        return false;
    };
    // A kind of 0 accepts any constant except a regular expression, which has its own load
    // instruction.
    auto isconst = [&](uint32_t idx, int kind) {
        if (idx >= p->constants.size()) return false;
        int k = p->constants[idx].kind;
        if (kind == 0) return k != qm_constant::REGEXP;
        return k == kind;
    };
    if (code.empty()) return bad(0, "empty function");
    // A variadic function collects its surplus arguments into its last
    // parameter, so it has one at least.
    if ((f->flags & QM_FN_VARIADIC) && f->nargs == 0) return bad(0, "variadic function without parameters");
    size_t off = 0;
    while (off < code.size()) {
        start[off] = true;
        int op = code[off];
        if (op >= I__COUNT) return bad(off, "unknown opcode");
        size_t len = insn_length(p, code, off);
        if (!len) return bad(off, "truncated instruction");
        // The checks of this pass concern 4-byte operands; shorter ones are left at 0 here and
        // decoded in the second pass, where COPY needs its count.
        uint32_t v = qm_op_operand_size(op) == 4 ? rd32(&code[off + 1]) : 0;
        switch (op) {
        case I_LOAD: if (!isconst(v, 0)) return bad(off, "constant index out of range"); break;
        case I_LREXP: if (!isconst(v, qm_constant::REGEXP)) return bad(off, "constant index out of range"); break;
        case I_LVAR: case I_SVAR: if (!isconst(v, qm_constant::STRING)) return bad(off, "constant index out of range"); break;
        case I_UVAR:
            if (!isconst(v & 0xffffff, qm_constant::STRING)) return bad(off, "constant index out of range");
            break;
        // A function cannot have more local slots than instructions that
        // push them, which bounds every slot operand.
        case I_LLOC: case I_SLOC: case I_EXPORT:
            if (v >= code.size()) return bad(off, "local slot out of range");
            break;
        case I_ULOC:
            if ((v & 0xffffff) >= code.size()) return bad(off, "local slot out of range");
            break;
        case I_LUPV: case I_SUPV:
            if (v >= f->nupvals) return bad(off, "upvalue index out of range");
            break;
        case I_UUPV:
            if ((v & 0xffffff) >= f->nupvals) return bad(off, "upvalue index out of range");
            break;
        case I_CLFN: case I_ARFN: {
            // Function 0 is the entry function and cannot be made into a closure. This test must
            // come before the table access below it.
            if (v == 0 || v >= p->functions.size()) return bad(off, "function index out of range");
            qm_function *g = p->functions[v];
            for (size_t i = 0; i < g->nupvals; i++) {
                uint32_t d = rd32(&code[off + 5 + 4 * i]);
                // The top bit of a capture word selects a local slot of the enclosing function;
                // without it the word is an upvalue index, with 0x7FFFFFFF let through as a
                // special value. So 0x80000002 means slot 2 and 0x00000002 upvalue 2.
                if (!(d & 0x80000000u) && d >= f->nupvals && d != 0x7FFFFFFFu)
                    return bad(off, "upvalue index out of range");
                if ((d & 0x80000000u) && (d & 0x7fffffffu) >= code.size()) return bad(off, "local slot out of range");
            }
            break;
        }
        case I_DYNLOAD:
            for (size_t i = 0; i < (v & 0xffff); i++)
                if (!isconst(rd32(&code[off + 5 + 4 * i]), qm_constant::STRING))
                    return bad(off, "constant index out of range");
            if ((v >> 16) + (v & 0xffff) > f->nupvals && (v & 0xffff)) return bad(off, "upvalue index out of range");
            break;
        case I_IMPORT:
            if ((v >> 16) != 0xffff && (v >> 16) >= f->nupvals) return bad(off, "upvalue index out of range");
            break;
        // Distances count from the jump's own first byte. At offset 10, an operand of 0x80000004
        // leads to 10 + 5 = 15, the instruction right after the five-byte jump.
        case I_JMP: case I_JMPZ: jumps.emplace_back(off, (int64_t)off + (int64_t)v - 0x7FFFFFFF); break;
        default: break;
        }
        off += len;
    }
    for (auto &j : jumps)
        if (j.second < 0 || (size_t)j.second >= code.size() || !start[j.second]) return bad(j.first, "jump target out of range");
    for (auto &r : f->exranges)
        if (r.from > r.to || r.to > code.size() || r.target >= code.size() || !start[r.target] || r.slot > code.size())
            return bad(r.target, "exception range out of range");
    {
        // The last instruction must leave the function.
        size_t last = 0;
        // The code cannot be scanned backwards, so the last instruction is found by walking
        // forward. The first pass has shown that each length is nonzero, which makes the loop end.
        for (size_t o = 0; o < code.size(); o += insn_length(p, code, o)) last = o;
        if (code[last] != I_RETURN) return bad(last, "function does not end in a return");
    }

    // Stack discipline. Depths are bounded by the code size: each
    // instruction is reached with one depth, and one instruction pushes a
    // bounded number of values.
    constexpr size_t UNSEEN = SIZE_MAX;
    std::vector<size_t> depth(code.size(), UNSEEN);
    std::vector<size_t> work;
    // Records the depth on the first visit and queues the instruction; later visits merely
    // compare. An offset therefore enters the work list once at most, so loops in the code do not
    // keep the verifier running.
    auto reach = [&](size_t from, size_t to, size_t d) {
        if (to >= code.size() || !start[to]) return bad(from, "path runs off the end of the function");
        if (depth[to] == UNSEEN) {
            depth[to] = d;
            work.push_back(to);
        } else if (depth[to] != d) {
            return bad(to, "stack depth differs between paths");
        }
        return true;
    };
    // The arguments already occupy the lowest slots on entry, so a function with two parameters
    // starts at depth 2.
    if (!reach(0, 0, f->nargs)) return false;
    // A handler starts with the locals below its slot and the exception.
    for (auto &r : f->exranges)
        if (!reach(r.target, r.target, (size_t)r.slot + 1)) return false;
    while (!work.empty()) {
        off = work.back();
        work.pop_back();
        size_t d = depth[off];
        int op = code[off];
        size_t len = insn_length(p, code, off);
        uint32_t v = 0;
        for (int i = 0; i < qm_op_operand_size(op); i++) v = v << 8 | code[off + 1 + i];
        stack_effect e = insn_effect(op, v);
        // Must come before the slot checks and the new depth: it makes d at least 1 for ULOC,
        // where d - 1 is used, and keeps d - e.pops from wrapping.
        if (e.pops > d) return bad(off, "stack underflow");
        switch (op) {
        case I_LLOC: case I_SLOC: case I_EXPORT:
            // This is the exact bound for the slot, where the first pass merely compared it with
            // the code size. The value on top counts too, so at depth 3 slots 0 to 2 are accepted.
            if (v >= d) return bad(off, "local slot out of range");
            break;
        case I_ULOC:
            // ULOC takes its operand from the top, so the slot has to lie below that. At depth 3
            // the operand sits in slot 2 and slots 0 and 1 remain.
            if ((v & 0xffffff) >= d - 1) return bad(off, "local slot out of range");
            break;
        case I_CLFN: case I_ARFN: {
            // A closure may capture the slot it is about to be stored in.
            qm_function *g = p->functions[v];
            for (size_t i = 0; i < g->nupvals; i++) {
                uint32_t c = rd32(&code[off + 5 + 4 * i]);
                if ((c & 0x80000000u) && (c & 0x7fffffffu) > d) return bad(off, "local slot out of range");
            }
            break;
        }
        default: break;
        }
        for (auto &r : f->exranges)
            if (off >= r.from && off < r.to && d < r.slot) return bad(off, "exception slot above the stack");
        // Depth after the instruction: ADD at depth 5 gives 5 - 2 + 1 = 4.
        size_t nd = (size_t)(d - e.pops + e.pushes);
        // A return ends its path, whatever values are still on the stack. An unconditional jump
        // likewise has no fall through, while JMPZ continues to both places with the same depth.
        if (op == I_RETURN) continue;
        if (op == I_JMP || op == I_JMPZ) {
            if (!reach(off, (size_t)(off + (int64_t)v - 0x7FFFFFFF), nd)) return false;
            if (op == I_JMP) continue;
        }
        if (!reach(off, off + len, nd)) return false;
    }
    return true;
}

} // namespace

// Builds a program from the source's buffer, or returns null with the reason in err. The caller
// owns the result and releases it with qm_program_put. The buffer is not needed by the reader
// after the return, as all sections are copied out.
qm_program *qm_program_load(qm_source *src, std::string *err) {
    const std::string &b = src->buffer;
    Reader r{b, 0, err};
    // An interpreter line may precede the program.
    if (b.size() >= 2 && b[0] == '#' && b[1] == '!') {
        size_t nl = b.find('\n');
        // Without a newline the position moves to the end, and reading the magic then reports a
        // premature end of file.
        r.pos = nl == std::string::npos ? b.size() : nl + 1;
    }
    uint32_t magic, flags, n;
    if (!r.u32(&magic, "file magic")) return nullptr;
    if (magic != 0x1B716D62) {
        if (err) *err = "Invalid file magic";
        return nullptr;
    }
    if (!r.u32(&flags, "program flags")) return nullptr;
    qm_program *p = qm_program_new();
    // Releases the partly built program, so whatever is to be freed on failure must already be
    // attached to it.
    auto fail = [&]() -> qm_program * {
        qm_program_put(p);
        return nullptr;
    };
    if (flags & 2) {
        if (!r.u32(&n, "amount of source entries")) return fail();
        for (uint32_t i = 0; i < n; i++) {
            std::string name, text, lines;
            if (!r.block(&name, "sourceinfo filename length", "sourceinfo filename")) return fail();
            if (!r.block(&text, "sourceinfo code buffer length", "sourceinfo code buffer data")) return fail();
            // The line table has to be read to reach the next section, though its contents are not
            // handed to the source.
            if (!r.block(&lines, "sourceinfo lineinfo", "sourceinfo lineinfo")) return fail();
            if (!name.empty() && name.back() == '\0') name.pop_back();
            qm_source *s;
            if (text.empty()) {
                std::string e;
                s = qm_source_new_file(name.c_str(), &e);
                if (!s) {
                    if (err) *err = qm_fmt("Unable to open source file %s: %s", name.c_str(), e.c_str());
                    return fail();
                }
                // Marks the text as not carried by the program file. The writer then leaves it out
                // again, and the position check at the end does not apply its length.
                s->embedded = false;
            } else {
                s = qm_source_new_buffer(name.c_str(), text.data(), text.size());
            }
            p->sources.push_back(s);
        }
    }
    // Guarantees at least one source, so that index 0 is valid for the correction of srcidx below
    // and for the final position check.
    if (p->sources.empty()) {
        qm_source *s = qm_source_new_buffer("[no source]", "", 0);
        s->embedded = false;
        p->sources.push_back(s);
    }
    if (!read_constants(r, p->constants, "constants")) return fail();
    if (!r.u32(&n, "function count")) return fail();
    if (n == 0) {
        if (err) *err = "Program file contains no entry function";
        return fail();
    }
    for (uint32_t i = 0; i < n; i++) {
        qm_function *f = new qm_function();
        f->program = p;
        f->index = i;
        // Attached before its fields are read, so a failure anywhere below frees it along with the
        // program.
        p->functions.push_back(f);
        uint32_t ff;
        if (!r.u32(&ff, qm_fmt("function #%u flags", i))) return fail();
        f->flags = ff & (QM_FN_VARIADIC | QM_FN_ARROW | QM_FN_STRICT | QM_FN_MODULE);
        if (ff & 0x10) {
            if (!r.block(&f->name, qm_fmt("function #%u name length", i), qm_fmt("function #%u name", i))) return fail();
        } else if (i == 0) {
            f->name = "main";
        }
        std::string fname = qm_fmt("function #%u (%s)", i, f->name.c_str());
        uint8_t hdr[12];
        if (!r.raw(hdr, 12, fname + " arg count and offset")) return fail();
        f->nargs = (uint16_t)(hdr[0] << 8 | hdr[1]);
        f->nupvals = (uint16_t)(hdr[2] << 8 | hdr[3]);
        f->srcidx = rd32(hdr + 4);
        f->srcpos = rd32(hdr + 8);
        // A program without debug data keeps its original source indexes but carries no sources,
        // so an index out of range falls back to the first source instead of failing the load.
        if (f->srcidx >= p->sources.size()) f->srcidx = 0;
        std::string code;
        if (!r.block(&code, fname + " body", fname + " byte code")) return fail();
        f->code.assign(code.begin(), code.end());
        if (ff & 0x08) {
            uint32_t cnt;
            if (!r.u32(&cnt, fname + " exception ranges count")) return fail();
            // The count comes from the file and is not used to reserve memory. Entries are read
            // one by one, so an exaggerated count ends with a premature end of file.
            for (uint32_t k = 0; k < cnt; k++) {
                uint32_t w[4];
                for (int j = 0; j < 4; j++)
                    if (!r.u32(&w[j], qm_fmt("%s exception range %u of %u offset", fname.c_str(), k, cnt))) return fail();
                f->exranges.push_back({w[0], w[1], w[2], w[3]});
            }
        }
        if (ff & 0x20) {
            uint32_t cnt;
            if (!r.u32(&cnt, fname + " variable scopes count")) return fail();
            std::vector<qm_varscope> vs;
            for (uint32_t k = 0; k < cnt; k++) {
                uint32_t w[4];
                for (int j = 0; j < 4; j++)
                    if (!r.u32(&w[j], qm_fmt("%s variable scope %u of %u offset", fname.c_str(), k, cnt))) return fail();
                vs.push_back({w[0], w[1], w[2], w[3]});
            }
            std::vector<qm_constant> names;
            if (!read_constants(r, names, fname + " variable names")) return fail();
            for (auto &v : vs) {
                if (v.nameidx >= names.size() || names[v.nameidx].kind != qm_constant::STRING) {
                    if (err) *err = qm_fmt("Invalid %s variable names", fname.c_str());
                    return fail();
                }
                // Names move from the function's own table to the shared list, and the index is
                // rebased to match. If the list already holds 7 names, the next variable gets
                // index 7 whatever its index in the file was.
                p->varnames.push_back(names[v.nameidx].s);
                v.nameidx = (uint32_t)p->varnames.size() - 1;
                f->vars.push_back(v);
            }
        }
        if (ff & 0x40) {
            std::string offs;
            if (!r.block(&offs, fname + " source offsets", fname + " source offsets")) return fail();
            // Eight bytes make one pair of code offset and source position; a shorter remainder is
            // ignored.
            for (size_t k = 0; k + 8 <= offs.size(); k += 8)
                f->offsets.emplace_back(rd32((const uint8_t *)offs.data() + k), rd32((const uint8_t *)offs.data() + k + 4));
        }
    }
    // Verification waits until all functions are loaded, because a closure instruction may name a
    // later function and its length depends on that function's upvalue count.
    for (size_t i = 0; i < p->functions.size(); i++) {
        qm_function *f = p->functions[i];
        if (!verify_function(p, f, i, err)) return fail();
        // Source positions index the source text the file carries. (A source
        // read from its own file may have changed since; the error printer
        // clamps positions for those.)
        qm_source *src = p->sources[f->srcidx];
        // For sources whose text is not carried, the limit is SIZE_MAX, which lets any 32-bit
        // position pass.
        size_t srclen = src->embedded ? src->buffer.size() : SIZE_MAX;
        bool ok = f->srcpos <= srclen;
        // Both ends are inclusive: an offset may equal the code size, and a position may point
        // just past the last source byte.
        for (auto &o : f->offsets) ok = ok && o.first <= f->code.size() && o.second <= srclen;
        if (!ok) {
            if (err) *err = qm_fmt("Invalid source offsets in function #%zu", i);
            return fail();
        }
    }
    return p;
}
