// The quorm module "velmorhttp": URL encoding, header attributes and the
// streaming form parsers of libvelmorhttp.
#include "quorm/quorm.h"
#include "velmorhttp.h"
#include <memory>

namespace {

#define ARG(n) qm_vm_arg(vm, nargs, (n))

std::string sval(qmv_t *v) { return std::string(qmv_string_get(&v), qmv_string_length(v)); }
qmv_t *mkstr(const std::string &s) { return qmv_string_new_length(s.data(), s.size()); }
bool is_str(qmv_t *v) { return qmv_type(v) == QMV_STRING; }

qmv_t *raise(qm_vm *vm, const char *msg) {
    qm_vm_raise_exception(vm, EXCEPTION_TYPE, "%s", msg);
    return nullptr;
}

bool flags_arg(qm_vm *vm, qmv_t *v, unsigned *out) {
    if (!v) {
        *out = 0;
        return true;
    }
    if (qmv_type(v) != QMV_INTEGER) {
        raise(vm, "Invalid flags argument");
        return false;
    }
    *out = (unsigned)qmv_int64_get(v);
    return true;
}

qmv_t *m_urlencode(qm_vm *vm, size_t nargs) {
    unsigned flags;
    if (!is_str(ARG(0))) return raise(vm, "Invalid input string");
    if (!flags_arg(vm, ARG(1), &flags)) return nullptr;
    auto r = velmorhttp::urlencode(sval(ARG(0)), flags);
    return r ? mkstr(*r) : nullptr;
}

qmv_t *m_urldecode(qm_vm *vm, size_t nargs) {
    unsigned flags;
    if (!is_str(ARG(0))) return raise(vm, "Invalid input string");
    if (!flags_arg(vm, ARG(1), &flags)) return nullptr;
    auto r = velmorhttp::urldecode(sval(ARG(0)), flags);
    return r ? mkstr(*r) : nullptr;
}

qmv_t *m_header_attribute(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0))) return raise(vm, "Invalid input string");
    qmv_t *a = ARG(1);
    if (a && !is_str(a)) return raise(vm, "Invalid attribute string");
    std::string name = a ? sval(a) : std::string();
    auto r = velmorhttp::header_attribute(sval(ARG(0)), a ? &name : nullptr);
    return r ? mkstr(*r) : nullptr;
}

// A parser handle: the parser and the script callback it reports to. The
// callback is kept in the VM's registry so the collector sees it.
struct parser {
    qm_vm *vm;
    std::string key;
    std::unique_ptr<velmorhttp::multipart_parser> mp;
    std::unique_ptr<velmorhttp::urlencoded_parser> ue;
    bool raised = false;
};

unsigned long parser_seq;

void parser_free(void *p) {
    // The callback's registry entry goes with the VM: the registry may be
    // gone already when the VM frees its resources.
    delete (parser *)p;
}

velmorhttp::parser_cb callback_of(parser *ps) {
    return [ps](int ev, const char *d, size_t n) {
        qm_vm *vm = ps->vm;
        qmv_t *fn = qm_vm_registry_get(vm, ps->key.c_str());
        qm_vm_stack_push(vm, qmv_get(fn));
        qm_vm_stack_push(vm, qmv_int64_new(ev));
        qm_vm_stack_push(vm, d ? qmv_string_new_length(d, n) : nullptr);
        if (qm_vm_call(vm, false, 2) != STATUS_OK) {
            ps->raised = true;
            return false;
        }
        qmv_t *r = qm_vm_stack_pop(vm);
        // Only an explicit false stops the parser.
        bool go = !(qmv_type(r) == QMV_BOOLEAN && !qmv_boolean_get(r));
        qmv_put(r);
        return go;
    };
}

qm_restype *parser_type;

bool limit_arg(qm_vm *vm, qmv_t *v, size_t *out) {
    *out = velmorhttp::HTTP_MAX_CONTENT;
    if (!v) return true;
    if (qmv_type(v) != QMV_INTEGER || qmv_int64_get(v) <= 0) {
        raise(vm, "Invalid limit argument");
        return false;
    }
    *out = (size_t)qmv_int64_get(v);
    return true;
}

qmv_t *new_parser(qm_vm *vm, qmv_t *cb, parser **out) {
    parser *ps = new parser;
    ps->vm = vm;
    ps->key = "velmorhttp.parser." + std::to_string(++parser_seq);
    qm_vm_registry_set(vm, ps->key.c_str(), qmv_get(cb));
    *out = ps;
    return qmv_resource_new(vm, parser_type, ps);
}

qmv_t *m_multipart_parser(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0))) return raise(vm, "Invalid boundary argument");
    if (!qmv_is_callable(ARG(1))) return raise(vm, "Invalid callback argument");
    size_t limit;
    if (!limit_arg(vm, ARG(2), &limit)) return nullptr;
    // The content type's boundary attribute.
    std::string attr = "boundary";
    auto b = velmorhttp::header_attribute(sval(ARG(0)), &attr);
    if (!b || b->empty() || b->size() > 70 || b->find('\r') != std::string::npos ||
        b->find('\n') != std::string::npos)
        return raise(vm, "Invalid boundary argument");
    parser *ps;
    qmv_t *h = new_parser(vm, ARG(1), &ps);
    ps->mp = std::make_unique<velmorhttp::multipart_parser>(*b, callback_of(ps), limit);
    return h;
}

qmv_t *m_urlencoded_parser(qm_vm *vm, size_t nargs) {
    if (!qmv_is_callable(ARG(0))) return raise(vm, "Invalid callback argument");
    size_t limit;
    if (!limit_arg(vm, ARG(1), &limit)) return nullptr;
    parser *ps;
    qmv_t *h = new_parser(vm, ARG(0), &ps);
    ps->ue = std::make_unique<velmorhttp::urlencoded_parser>(callback_of(ps), limit);
    return h;
}

qmv_t *p_parse(qm_vm *vm, size_t nargs) {
    parser *ps = (parser *)qmv_resource_data(qm_vm_this(vm), "velmorhttp.parser");
    if (!ps) return raise(vm, "Invalid parser");
    qmv_t *chunk = ARG(0);
    if (chunk && !is_str(chunk)) return raise(vm, "Invalid input string");
    std::string data = chunk ? sval(chunk) : std::string();
    bool ok = ps->mp ? ps->mp->parse(chunk ? data.data() : nullptr, data.size())
                     : ps->ue->parse(chunk ? data.data() : nullptr, data.size());
    if (ps->raised) return nullptr; // the callback's exception goes on
    return qmv_boolean_new(ok);
}

} // namespace

extern "C" void qm_module_init(qm_vm *vm, qmv_t *scope) {}

extern "C" void qm_module_entry(qm_vm *vm, qmv_t *scope) {
    qmv_t *proto = qmv_object_new(vm);
    qm_function_register(proto, "parse", p_parse);
    parser_type = qmv_resource_type_add(vm, "velmorhttp.parser", proto, parser_free);
    qm_function_register(scope, "urlencode", m_urlencode);
    qm_function_register(scope, "urldecode", m_urldecode);
    qm_function_register(scope, "header_attribute", m_header_attribute);
    qm_function_register(scope, "multipart_parser", m_multipart_parser);
    qm_function_register(scope, "urlencoded_parser", m_urlencoded_parser);
    static const struct {
        const char *name;
        int value;
    } consts[] = {
        {"ENCODE_FULL", velmorhttp::ENCODE_FULL},
        {"ENCODE_IF_NEEDED", velmorhttp::ENCODE_IF_NEEDED},
        {"ENCODE_SPACE_PLUS", velmorhttp::ENCODE_SPACE_PLUS},
        {"DECODE_STRICT", velmorhttp::DECODE_STRICT},
        {"DECODE_IF_NEEDED", velmorhttp::DECODE_IF_NEEDED},
        {"DECODE_KEEP_PLUS", velmorhttp::DECODE_KEEP_PLUS},
        {"DECODE_PLUS", velmorhttp::DECODE_PLUS},
        {"BODY_BEGIN", velmorhttp::MP_BODY_BEGIN},
        {"PART_INIT", velmorhttp::MP_PART_INIT},
        {"HEADER_NAME", velmorhttp::MP_HEADER_NAME},
        {"HEADER_VALUE", velmorhttp::MP_HEADER_VALUE},
        {"PART_BEGIN", velmorhttp::MP_PART_BEGIN},
        {"PART_DATA", velmorhttp::MP_PART_DATA},
        {"PART_END", velmorhttp::MP_PART_END},
        {"BODY_END", velmorhttp::MP_BODY_END},
        {"ERROR", velmorhttp::MP_ERROR},
        {"TUPLE", velmorhttp::UE_TUPLE},
        {"NAME", velmorhttp::UE_NAME},
        {"VALUE", velmorhttp::UE_VALUE},
        {"HTTP_MAX_CONTENT", (int)velmorhttp::HTTP_MAX_CONTENT},
    };
    for (auto &k : consts) qmv_object_add(scope, k.name, qmv_int64_new(k.value));
}
