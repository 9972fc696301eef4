// Firmware calls through the SMC calling convention: function id in r0,
// arguments in r1-r3, result in r0.
#pragma once

#include <stdint.h>

extern "C" {
unsigned long arm_smccc_hvc(unsigned long fn, unsigned long a1, unsigned long a2, unsigned long a3);
unsigned long arm_smccc_smc(unsigned long fn, unsigned long a1, unsigned long a2, unsigned long a3);
}
