// Lexer: turns a source into tokens on demand, in script or template mode.
#include "internal.h"
#include <cerrno>
#include <sys/stat.h>

// ---------------------------------------------------------------- sources
qm_source *qm_source_new_buffer(const char *name, const char *buf, size_t len) {
    qm_source *s = new qm_source();
    s->filename = name;
    s->buffer.assign(buf, len);
    return s;
}

qm_source *qm_source_new_file(const char *path, std::string *err) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        if (err) *err = strerror(errno);
        return nullptr;
    }
    qm_source *s = new qm_source();
    s->filename = path;
    char buf[65536];
    size_t n;
    errno = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s->buffer.append(buf, n);
    bool bad = ferror(f);
    int e = errno ? errno : EIO;
    fclose(f);
    if (bad) {
        if (err) *err = strerror(e);
        delete s;
        return nullptr;
    }
    char *rp = realpath(path, nullptr);
    if (rp) {
        s->runpath = rp;
        free(rp);
    }
    return s;
}

qm_source *qm_source_get(qm_source *s) {
    if (s) s->refcount++;
    return s;
}

void qm_source_put(qm_source *s) {
    if (s && --s->refcount == 0) delete s;
}

// Precompiled programs start with the file magic, possibly after an
// interpreter line.
bool qm_source_is_program(qm_source *s) {
    const std::string &b = s->buffer;
    size_t p = 0;
    if (b.size() >= 2 && b[0] == '#' && b[1] == '!') {
        size_t nl = b.find('\n');
        if (nl == std::string::npos) return false;
        p = nl + 1;
    }
    return b.size() >= p + 4 && (uint8_t)b[p] == 0x1b && b[p + 1] == 'q' && b[p + 2] == 'm' && b[p + 3] == 'b';
}

static void build_lines(qm_source *s) {
    if (!s->lines.empty()) return;
    s->lines.push_back(0);
    for (size_t i = 0; i < s->buffer.size(); i++)
        if (s->buffer[i] == '\n') s->lines.push_back(i + 1);
}

void qm_source_line_col(qm_source *s, size_t off, size_t *line, size_t *col) {
    build_lines(s);
    // A position past the end (from a damaged program file) is the end.
    if (off > s->buffer.size()) off = s->buffer.size();
    size_t lo = 0, hi = s->lines.size();
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (s->lines[mid] <= off) lo = mid;
        else hi = mid;
    }
    *line = lo + 1;
    *col = off - s->lines[lo] + 1;
}

std::string qm_source_get_line(qm_source *s, size_t line) {
    build_lines(s);
    if (line < 1 || line > s->lines.size()) return "";
    size_t st = s->lines[line - 1];
    size_t e = s->buffer.find('\n', st);
    if (e == std::string::npos) e = s->buffer.size();
    return s->buffer.substr(st, e - st);
}

// The offending line, cut to 80 columns around the position, with a marker.
std::string qm_source_context(qm_source *s, size_t off, bool compact) {
    if (s->buffer.empty()) return "";
    size_t line, col;
    qm_source_line_col(s, off, &line, &col);
    std::string text = qm_source_get_line(s, line);
    size_t start = 0;
    if (col > 60) start = col - 60;
    std::string seg = text.substr(start, 80);
    std::string out;
    out += " `";
    for (char c : seg) out += (c == '\t') ? ' ' : c;
    out += "`\n  ";
    out.append(col - 1 - start, ' ');
    out += "^-- Near here\n";
    (void)compact;
    return out;
}

// ---------------------------------------------------------------- tokens
static const char *tokennames[] = {
    nullptr, "'{{'", "'}}'", "'{%'", "'%}'", "'if'", "'else'", "','", "'='", "'+='", "'-='", "'*='",
    "'/='", "'%='", "'<<='", "'>>='", "'&='", "'^='", "'|='", "'?'", "':'", "'||'", "'&&'", "'|'",
    "'^'", "'&'", "'==='", "'!=='", "'=='", "'!='", "'<'", "'<='", "'>'", "'>='", "'in'", "'<<'",
    "'>>'", "'+'", "'-'", "'*'", "'/'", "'%'", "'**'", "'!'", "'~'", "'++'", "'--'", "'.'", "'['",
    "']'", "'('", "')'", "Text", "'{'", "'}'", "';'", "'endif'", "'elif'", "'while'", "'endwhile'",
    "'for'", "'endfor'", "'function'", "Label", "'endfunction'", "'try'", "'catch'", "'switch'",
    "'case'", "'default'", "'...'", "'return'", "'break'", "'continue'", "'let'", "'=>'", "'true'",
    "'false'", "Number", "Double", "String", "Regexp", "'null'", "'this'", "'delete'", "'const'",
    "'?.['", "'?.('", "'?.'", "'**='", "'&&='", "'||='", "'?\?='", "'?\?'", "'${'", "Template",
    "'import'", "'export'", "End of file", "Error",
};

const char *qm_tokenname(int t) {
    if (t < 1 || t > T_ERROR) return "?";
    return tokennames[t];
}

static const struct {
    const char *w;
    int t;
} reserved[] = {
    {"endfunction", T_ENDFUNC}, {"continue", T_CONTINUE}, {"endwhile", T_ENDWHILE}, {"function", T_FUNC},
    {"default", T_DEFAULT}, {"delete", T_DELETE}, {"return", T_RETURN}, {"endfor", T_ENDFOR},
    {"switch", T_SWITCH}, {"import", T_IMPORT}, {"export", T_EXPORT}, {"endif", T_ENDIF},
    {"while", T_WHILE}, {"break", T_BREAK}, {"catch", T_CATCH}, {"const", T_CONST}, {"false", T_FALSE},
    {"true", T_TRUE}, {"elif", T_ELIF}, {"else", T_ELSE}, {"this", T_THIS}, {"null", T_NULL},
    {"case", T_CASE}, {"try", T_TRY}, {"for", T_FOR}, {"let", T_LOCAL}, {"if", T_IF}, {"in", T_IN},
};

static const struct {
    const char *op;
    int t;
} operators[] = {
    // Longest first.
    {"?.[", T_QLBRACK}, {"?.(", T_QLPAREN}, {"**=", T_ASEXP}, {"&&=", T_ASAND}, {"||=", T_ASOR},
    {"?\?=", T_ASNULL}, {"===", T_EQS}, {"!==", T_NES}, {"<<=", T_ASLEFT}, {">>=", T_ASRIGHT},
    {"...", T_ELLIP}, {"?.", T_QDOT}, {"??", T_NULLISH}, {"**", T_EXP}, {"=>", T_ARROW}, {"==", T_EQ},
    {"!=", T_NE}, {"<=", T_LE}, {">=", T_GE}, {"<<", T_LSHIFT}, {">>", T_RSHIFT}, {"+=", T_ASADD},
    {"-=", T_ASSUB}, {"*=", T_ASMUL}, {"/=", T_ASDIV}, {"%=", T_ASMOD}, {"&=", T_ASBAND},
    {"^=", T_ASBXOR}, {"|=", T_ASBOR}, {"||", T_OR}, {"&&", T_AND}, {"++", T_INC}, {"--", T_DEC},
    {"=", T_ASSIGN}, {"?", T_QMARK}, {":", T_COLON}, {"|", T_BOR}, {"^", T_BXOR}, {"&", T_BAND},
    {"<", T_LT}, {">", T_GT}, {"+", T_ADD}, {"-", T_SUB}, {"*", T_MUL}, {"/", T_DIV}, {"%", T_MOD},
    {"!", T_NOT}, {"~", T_COMPL}, {".", T_DOT}, {"[", T_LBRACK}, {"]", T_RBRACK}, {"(", T_LPAREN},
    {")", T_RPAREN}, {"{", T_LBRACE}, {"}", T_RBRACE}, {";", T_SCOL}, {",", T_COMMA},
};

enum lexstate { S_TEXT, S_CODE, S_EOF };
enum blocktype { B_NONE, B_EXPR, B_STMT };

struct qm_lexer {
    qm_source *src;
    qm_parse_config cfg;
    const char *buf;
    size_t len, pos = 0;
    lexstate state;
    blocktype block = B_NONE;
    bool operand_seen = false;
    bool no_keywords = false;
    bool strip_next = false;  // "-" closing tag: strip whitespace of the next text
    bool trim_next = false;   // trim_blocks after "%}"
    std::vector<int> tplstack; // "${" nesting counters
    bool in_template = false;  // scanning template-literal text next
    std::vector<qm_token> pending;
    int last = 0;
    bool first = true;
};

qm_lexer *qm_lexer_new(qm_source *src, const qm_parse_config *cfg) {
    qm_lexer *l = new qm_lexer();
    l->src = src;
    l->cfg = cfg ? *cfg : qm_default_parse_config;
    l->buf = src->buffer.data();
    l->len = src->buffer.size();
    l->state = l->cfg.raw_mode ? S_CODE : S_TEXT;
    if (l->len >= 2 && l->buf[0] == '#' && l->buf[1] == '!') {
        while (l->pos < l->len && l->buf[l->pos] != '\n') l->pos++;
    }
    return l;
}

void qm_lexer_free(qm_lexer *l) {
    for (auto &t : l->pending) qmv_put(t.value);
    delete l;
}

void qm_lexer_set_context(qm_lexer *l, bool operand_seen, bool no_keywords) {
    l->operand_seen = operand_seen;
    l->no_keywords = no_keywords;
}

static qm_token mk(int type, size_t pos, qmv_t *v = nullptr) {
    qm_token t;
    t.type = type;
    t.pos = pos;
    t.value = v;
    return t;
}

static qm_token err(qm_lexer *l, size_t pos, const char *msg) { return mk(T_ERROR, pos, qmv_string_new(msg)); }

static bool ws(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static void utf8_append(std::string &s, unsigned cp) {
    if (cp < 0x80) s += (char)cp;
    else if (cp < 0x800) s += (char)(0xc0 | cp >> 6), s += (char)(0x80 | (cp & 0x3f));
    else if (cp < 0x10000)
        s += (char)(0xe0 | cp >> 12), s += (char)(0x80 | ((cp >> 6) & 0x3f)), s += (char)(0x80 | (cp & 0x3f));
    else
        s += (char)(0xf0 | cp >> 18), s += (char)(0x80 | ((cp >> 12) & 0x3f)), s += (char)(0x80 | ((cp >> 6) & 0x3f)),
            s += (char)(0x80 | (cp & 0x3f));
}

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one escape after a backslash at l->pos (pointing past the backslash).
// Returns false on a malformed escape.
static bool read_escape(qm_lexer *l, std::string &out) {
    if (l->pos >= l->len) return false;
    char c = l->buf[l->pos++];
    switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'e': out += '\033'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case 'x': {
        if (l->pos + 2 > l->len) return false;
        int a = hexval(l->buf[l->pos]), b = hexval(l->buf[l->pos + 1]);
        if (a < 0 || b < 0) return false;
        l->pos += 2;
        out += (char)(a * 16 + b);
        return true;
    }
    case 'u': {
        auto hex4 = [&](unsigned *cp) {
            if (l->pos + 4 > l->len) return false;
            unsigned v = 0;
            for (int i = 0; i < 4; i++) {
                int h = hexval(l->buf[l->pos + i]);
                if (h < 0) return false;
                v = v * 16 + h;
            }
            l->pos += 4;
            *cp = v;
            return true;
        };
        unsigned cp;
        if (!hex4(&cp)) return false;
        if (cp >= 0xd800 && cp < 0xdc00) {
            size_t save = l->pos;
            unsigned lo;
            if (l->pos + 2 <= l->len && l->buf[l->pos] == '\\' && l->buf[l->pos + 1] == 'u') {
                l->pos += 2;
                if (hex4(&lo) && lo >= 0xdc00 && lo < 0xe000) {
                    utf8_append(out, 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00));
                    return true;
                }
            }
            l->pos = save;
            utf8_append(out, 0xfffd);
            return true;
        }
        if (cp >= 0xdc00 && cp < 0xe000) cp = 0xfffd;
        utf8_append(out, cp);
        return true;
    }
    default:
        if (c >= '0' && c <= '7') {
            unsigned v = c - '0';
            for (int i = 0; i < 2 && l->pos < l->len && l->buf[l->pos] >= '0' && l->buf[l->pos] <= '7'; i++)
                v = v * 8 + (l->buf[l->pos++] - '0');
            if (v > 255) return false;
            out += (char)v;
            return true;
        }
        out += c;
        return true;
    }
}

static qm_token lex_string(qm_lexer *l, char quote) {
    size_t start = l->pos - 1;
    std::string s;
    for (;;) {
        if (l->pos >= l->len) return err(l, start, "Unterminated string");
        char c = l->buf[l->pos++];
        if (c == quote) break;
        if (c == '\\') {
            size_t epos = l->pos - 1;
            if (l->pos >= l->len) return err(l, start, "Unterminated string");
            if (!read_escape(l, s)) {
                // Skip to the end of the string so that lexing resumes after it.
                while (l->pos < l->len && l->buf[l->pos] != quote) l->pos++;
                if (l->pos < l->len) l->pos++;
                return err(l, epos, "Invalid escape sequence");
            }
            continue;
        }
        s += c;
    }
    return mk(T_STRING, start, qmv_string_new_length(s.data(), s.size()));
}

// Text of a template literal up to "${" or the closing backquote.
static qm_token lex_template_text(qm_lexer *l) {
    size_t start = l->pos;
    std::string s;
    for (;;) {
        if (l->pos >= l->len) {
            l->in_template = false;
            return err(l, start, "Unterminated string");
        }
        char c = l->buf[l->pos++];
        if (c == '`') {
            l->in_template = false;
            return mk(T_TEMPLATE, start, qmv_string_new_length(s.data(), s.size()));
        }
        if (c == '$' && l->pos < l->len && l->buf[l->pos] == '{') {
            l->pos++;
            l->in_template = false;
            l->tplstack.push_back(0);
            l->pending.push_back(mk(T_PLACEH, l->pos - 2));
            return mk(T_TEMPLATE, start, qmv_string_new_length(s.data(), s.size()));
        }
        if (c == '\\') {
            size_t epos = l->pos - 1;
            if (!read_escape(l, s)) return err(l, epos, "Invalid escape sequence");
            continue;
        }
        s += c;
    }
}

static qm_token lex_regexp(qm_lexer *l) {
    size_t start = l->pos - 1;
    std::string s;
    bool inbracket = false;
    for (;;) {
        if (l->pos >= l->len) return err(l, start, "Unterminated string");
        char c = l->buf[l->pos++];
        if (inbracket) {
            s += c;
            if (c == '[' && l->pos < l->len && strchr(":.=", l->buf[l->pos])) {
                char kind = l->buf[l->pos];
                s += l->buf[l->pos++];
                while (l->pos + 1 < l->len && !(l->buf[l->pos] == kind && l->buf[l->pos + 1] == ']'))
                    s += l->buf[l->pos++];
                if (l->pos + 1 < l->len) {
                    s += l->buf[l->pos++];
                    s += l->buf[l->pos++];
                }
            } else if (c == ']' && !(s.size() >= 2 && (s[s.size() - 2] == '[' ||
                                                       (s.size() >= 3 && s[s.size() - 2] == '^' && s[s.size() - 3] == '[')))) {
                inbracket = false;
            }
            continue;
        }
        if (c == '/') break;
        if (c == '[') {
            inbracket = true;
            s += c;
            continue;
        }
        if (c == '\\') {
            if (l->pos >= l->len) return err(l, start, "Unterminated string");
            char e = l->buf[l->pos];
            switch (e) {
            case 'd': s += "[[:digit:]]"; l->pos++; continue;
            case 'D': s += "[^[:digit:]]"; l->pos++; continue;
            case 's': s += "[[:space:]]"; l->pos++; continue;
            case 'S': s += "[^[:space:]]"; l->pos++; continue;
            case 'w': s += "[[:alnum:]_]"; l->pos++; continue;
            case 'W': s += "[^[:alnum:]_]"; l->pos++; continue;
            default: break;
            }
            if (strchr("^bBdDsSwW<>.[$()|*+?{\\", e)) {
                s += '\\';
                s += e;
                l->pos++;
                continue;
            }
            if (e == '/') {
                s += '/';
                l->pos++;
                continue;
            }
            size_t epos = l->pos - 1;
            if (!read_escape(l, s)) return err(l, epos, "Invalid escape sequence");
            continue;
        }
        s += c;
    }
    uint8_t flags = 0;
    while (l->pos < l->len && strchr("gis", l->buf[l->pos]) && l->buf[l->pos]) {
        char f = l->buf[l->pos++];
        flags |= f == 'g' ? 1 : f == 'i' ? 2 : 4;
    }
    std::string v(1, (char)flags);
    v += s;
    return mk(T_REGEXP, start, qmv_string_new_length(v.data(), v.size()));
}

static qm_token lex_number(qm_lexer *l) {
    size_t start = l->pos;
    while (l->pos < l->len) {
        char c = l->buf[l->pos];
        if (isdigit((unsigned char)c) || c == '.' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'o' ||
            c == 'O' || c == 'x' || c == 'X') {
            l->pos++;
            continue;
        }
        if ((c == '+' || c == '-') && (l->buf[l->pos - 1] == 'e' || l->buf[l->pos - 1] == 'E')) {
            // An exponent sign, but not in a hexadecimal literal.
            bool hex = l->pos - start > 1 && (l->buf[start + 1] == 'x' || l->buf[start + 1] == 'X');
            if (!hex) {
                l->pos++;
                continue;
            }
        }
        break;
    }
    bool ok;
    qmv_t *v = qmv_number_parse(l->buf + start, l->pos - start, true, &ok);
    if (!ok) return err(l, start, "Invalid number literal");
    return mk(qmv_type(v) == QMV_DOUBLE ? T_DOUBLE : T_NUMBER, start, v);
}

// Text state: everything up to the next tag.
static qm_token lex_text(qm_lexer *l) {
    size_t start = l->pos;
    size_t p = l->pos;
    while (p < l->len) {
        if (l->buf[p] == '{' && p + 1 < l->len && strchr("{%#", l->buf[p + 1])) break;
        p++;
    }
    std::string text(l->buf + start, p - start);
    if (l->strip_next) {
        size_t k = 0;
        while (k < text.size() && ws(text[k])) k++;
        text.erase(0, k);
        l->strip_next = false;
    }
    if (l->trim_next) {
        if (!text.empty() && text[0] == '\n') text.erase(0, 1);
        else if (text.size() >= 2 && text[0] == '\r' && text[1] == '\n') text.erase(0, 2);
        l->trim_next = false;
    }
    if (p < l->len) {
        bool strip = p + 2 < l->len && l->buf[p + 2] == '-';
        char kind = l->buf[p + 1];
        if (strip) {
            size_t k = text.size();
            while (k > 0 && ws(text[k - 1])) k--;
            text.resize(k);
        } else if (kind == '%' && l->cfg.lstrip_blocks) {
            size_t k = text.size();
            while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) k--;
            bool linestart = k > 0 ? text[k - 1] == '\n' : (start == 0 || l->buf[start - 1] == '\n');
            if (linestart) text.resize(k);
        }
        l->pos = p + 2 + (strip ? 1 : 0);
        if (kind == '#') {
            // Comment tag: skip to "#}".
            size_t q = l->pos;
            for (;;) {
                if (q + 1 >= l->len) {
                    l->pos = l->len;
                    l->state = S_EOF;
                    if (!text.empty()) l->pending.push_back(err(l, p, "Unterminated comment"));
                    else return err(l, p, "Unterminated comment");
                    return mk(T_TEXT, start, qmv_string_new_length(text.data(), text.size()));
                }
                if (l->buf[q] == '#' && l->buf[q + 1] == '}') break;
                q++;
            }
            if (q > l->pos && l->buf[q - 1] == '-') l->strip_next = true;
            l->pos = q + 2;
            if (text.empty()) return qm_lexer_next(l);
            return mk(T_TEXT, start, qmv_string_new_length(text.data(), text.size()));
        }
        l->state = S_CODE;
        l->block = kind == '{' ? B_EXPR : B_STMT;
        l->pending.push_back(mk(kind == '{' ? T_LEXP : T_LSTM, p));
    } else {
        l->pos = p;
        l->state = S_EOF;
    }
    if (text.empty()) {
        if (!l->pending.empty()) {
            qm_token t = l->pending.front();
            l->pending.erase(l->pending.begin());
            return t;
        }
        return mk(T_EOF, l->pos);
    }
    return mk(T_TEXT, start, qmv_string_new_length(text.data(), text.size()));
}

static bool operand_token(int t) {
    switch (t) {
    case T_LABEL: case T_NUMBER: case T_DOUBLE: case T_STRING: case T_REGEXP: case T_TEMPLATE:
    case T_RPAREN: case T_RBRACK: case T_RBRACE: case T_TRUE: case T_FALSE: case T_NULL: case T_THIS:
    case T_INC: case T_DEC:
        return true;
    default: return false;
    }
}

static qm_token lex_code(qm_lexer *l) {
    for (;;) {
        while (l->pos < l->len && ws(l->buf[l->pos])) l->pos++;
        if (l->pos + 1 < l->len && l->buf[l->pos] == '/' && l->buf[l->pos + 1] == '/') {
            while (l->pos < l->len && l->buf[l->pos] != '\n') {
                // A line comment ends at a closing tag too.
                if (l->block != B_NONE && l->pos + 1 < l->len &&
                    ((l->buf[l->pos] == '}' && l->buf[l->pos + 1] == '}' && l->block == B_EXPR) ||
                     (l->buf[l->pos] == '%' && l->buf[l->pos + 1] == '}' && l->block == B_STMT)))
                    break;
                l->pos++;
            }
            continue;
        }
        if (l->pos + 1 < l->len && l->buf[l->pos] == '/' && l->buf[l->pos + 1] == '*') {
            size_t st = l->pos;
            l->pos += 2;
            for (;;) {
                if (l->pos + 1 >= l->len) {
                    l->pos = l->len;
                    return err(l, st, "Unterminated comment");
                }
                if (l->buf[l->pos] == '*' && l->buf[l->pos + 1] == '/') break;
                l->pos++;
            }
            l->pos += 2;
            continue;
        }
        break;
    }
    size_t start = l->pos;
    if (l->pos >= l->len) {
        if (l->state == S_CODE && l->block != B_NONE) {
            l->state = S_EOF;
            return err(l, start, "Unterminated template block");
        }
        l->state = S_EOF;
        return mk(T_EOF, start);
    }
    const char *p = l->buf + l->pos;
    size_t rest = l->len - l->pos;
    char c = *p;
    // Closing tags.
    if (l->block != B_NONE && l->tplstack.empty()) {
        bool dash = c == '-' && rest >= 3;
        const char *q = dash ? p + 1 : p;
        if (l->block == B_EXPR && q[0] == '}' && (size_t)(q - p) + 1 < rest && q[1] == '}') {
            l->pos += (q - p) + 2;
            l->block = B_NONE;
            l->state = S_TEXT;
            l->strip_next = dash;
            return mk(T_REXP, start);
        }
        if (l->block == B_STMT && q[0] == '%' && (size_t)(q - p) + 1 < rest && q[1] == '}') {
            l->pos += (q - p) + 2;
            l->block = B_NONE;
            l->state = S_TEXT;
            l->strip_next = dash;
            l->trim_next = l->cfg.trim_blocks && !dash;
            return mk(T_RSTM, start);
        }
    }
    if (!l->cfg.raw_mode || l->block != B_NONE) {
        if (c == '{' && rest >= 2 && (p[1] == '{' || p[1] == '%') && l->block != B_NONE) {
            l->pos += 2;
            return err(l, start, "Template blocks may not be nested");
        }
    }
    if (isalpha((unsigned char)c) || c == '_') {
        size_t e = l->pos;
        while (e < l->len && (isalnum((unsigned char)l->buf[e]) || l->buf[e] == '_')) e++;
        std::string w(p, e - l->pos);
        l->pos = e;
        qmv_t *v = qmv_string_new_length(w.data(), w.size());
        if (!l->no_keywords)
            for (auto &r : reserved)
                if (w == r.w) return mk(r.t, start, v);
        return mk(T_LABEL, start, v);
    }
    if (isdigit((unsigned char)c)) return lex_number(l);
    if (c == '"' || c == '\'') {
        l->pos++;
        return lex_string(l, c);
    }
    if (c == '`') {
        l->pos++;
        return lex_template_text(l);
    }
    if (c == '/' && !l->operand_seen) {
        l->pos++;
        return lex_regexp(l);
    }
    if (!l->tplstack.empty()) {
        if (c == '{') l->tplstack.back()++;
        if (c == '}') {
            if (--l->tplstack.back() < 0) {
                l->tplstack.pop_back();
                l->pos++;
                return lex_template_text(l);
            }
        }
    }
    for (auto &o : operators) {
        size_t n = strlen(o.op);
        if (n <= rest && !memcmp(p, o.op, n)) {
            // "?." directly followed by a digit is a conditional and a number.
            if (o.t == T_QDOT && n < rest && isdigit((unsigned char)p[n])) continue;
            l->pos += n;
            return mk(o.t, start);
        }
    }
    l->pos++;
    return err(l, start, "Unexpected character");
}

qm_token qm_lexer_next(qm_lexer *l) {
    qm_token t;
    if (!l->pending.empty()) {
        t = l->pending.front();
        l->pending.erase(l->pending.begin());
    } else if (l->state == S_EOF) {
        t = mk(T_EOF, l->len);
    } else if (l->state == S_TEXT) {
        t = lex_text(l);
    } else {
        // Words after "." and "?." are property names, never keywords.
        bool nk = l->no_keywords || l->last == T_DOT || l->last == T_QDOT;
        bool saved = l->no_keywords;
        l->no_keywords = nk;
        l->operand_seen = operand_token(l->last);
        t = lex_code(l);
        l->no_keywords = saved;
    }
    l->last = t.type;
    // A keyword used as a property name counts as an operand.
    if (t.type == T_LABEL || t.type == T_TEMPLATE) l->last = t.type;
    return t;
}
