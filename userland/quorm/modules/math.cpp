// The math module: floating-point functions and a pseudo-random generator.
#include "quorm/quorm.h"
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

double arg_double(qm_vm *vm, size_t nargs, size_t n, bool *ok) {
    double d;
    *ok = qmv_as_double(qm_vm_arg(vm, nargs, n), &d);
    return *ok ? d : NAN;
}

qmv_t *m_abs(qm_vm *vm, size_t nargs) {
    qmv_t *v = qm_vm_arg(vm, nargs, 0);
    qmv_t *n = qmv_to_number(v);
    if (!n) return qmv_double_new(NAN);
    if (qmv_type(n) == QMV_INTEGER) {
        if (qmv_is_unsigned(n)) return n;
        int64_t i = qmv_int64_get(n);
        qmv_put(n);
        if (i == INT64_MIN) return qmv_uint64_new((uint64_t)INT64_MAX + 1);
        return qmv_int64_new(i < 0 ? -i : i);
    }
    double d = qmv_double_get(n);
    qmv_put(n);
    return qmv_double_new(fabs(d));
}

template <double (*F)(double)> qmv_t *unary(qm_vm *vm, size_t nargs) {
    bool ok;
    double d = arg_double(vm, nargs, 0, &ok);
    return qmv_double_new(ok ? F(d) : NAN);
}

template <double (*F)(double, double)> qmv_t *binary(qm_vm *vm, size_t nargs) {
    bool ok1, ok2;
    double a = arg_double(vm, nargs, 0, &ok1), b = arg_double(vm, nargs, 1, &ok2);
    return qmv_double_new(ok1 && ok2 ? F(a, b) : NAN);
}

double d_sqrt(double x) { return sqrt(x); }
double d_exp(double x) { return exp(x); }
double d_log(double x) { return log(x); }
double d_sin(double x) { return sin(x); }
double d_cos(double x) { return cos(x); }
double d_atan2(double y, double x) { return atan2(y, x); }
double d_pow(double x, double y) { return pow(x, y); }

bool seeded = false;

qmv_t *m_rand(qm_vm *vm, size_t nargs) {
    if (!seeded) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        srandom((unsigned)(ts.tv_sec ^ ts.tv_nsec));
        seeded = true;
    }
    return qmv_int64_new(random());
}

qmv_t *m_srand(qm_vm *vm, size_t nargs) {
    bool uns;
    srandom((unsigned)qmv_to_int64(qm_vm_arg(vm, nargs, 0), &uns));
    seeded = true;
    return nullptr;
}

qmv_t *m_isnan(qm_vm *vm, size_t nargs) {
    qmv_t *v = qm_vm_arg(vm, nargs, 0);
    return qmv_boolean_new(qmv_type(v) == QMV_DOUBLE && std::isnan(qmv_double_get(v)));
}

} // namespace

extern "C" void qm_module_init(qm_vm *vm, qmv_t *scope) {}

extern "C" void qm_module_entry(qm_vm *vm, qmv_t *scope) {
    qm_function_register(scope, "abs", m_abs);
    qm_function_register(scope, "atan2", binary<d_atan2>);
    qm_function_register(scope, "cos", unary<d_cos>);
    qm_function_register(scope, "exp", unary<d_exp>);
    qm_function_register(scope, "log", unary<d_log>);
    qm_function_register(scope, "sin", unary<d_sin>);
    qm_function_register(scope, "sqrt", unary<d_sqrt>);
    qm_function_register(scope, "pow", binary<d_pow>);
    qm_function_register(scope, "rand", m_rand);
    qm_function_register(scope, "srand", m_srand);
    qm_function_register(scope, "isnan", m_isnan);
}
