// Support the compiler expects of a freestanding ARM image: the division-by-
// zero hooks of libgcc's division helpers and the stack-protector hooks.
#include <kavro/early_output.h>
#include <asm/halt.h>
#include <stdint.h>

extern "C" {

// The canary that -fstack-protector compares; start-up may replace it with
// a random value before any protected function of its caller returns.
uintptr_t __stack_chk_guard = 0x6b8f0a5du;

[[noreturn]] void __stack_chk_fail()
{
    early_puts("stack-protector: kernel stack is corrupted\n");
    arch_halt();
}

// Integer division by zero inside libgcc's helpers returns 0 (the helper's
// result is then whatever it computes); the kernel never divides by a
// divisor it has not checked, so this is only reached by a bug.
int __aeabi_idiv0(int r) { return r; }
long long __aeabi_ldiv0(long long r) { return r; }

}
