// The registers and stacks of other CPUs, for the stall and lock-up
// reports.
#pragma once

extern "C" {
// Asks every online CPU of `mask` but the caller to print where it was
// interrupted ("NMI backtrace for cpu N" and its registers) and waits up to
// ten seconds for them. Returns the CPUs that did not answer: those that
// kept their interrupts masked, and all of them where the architecture
// cannot ask.
unsigned long trigger_cpumask_backtrace(unsigned long mask);
// One line on the task a CPU runs ("Task dump for CPU N:"), for a CPU that
// gave no registers.
void dump_cpu_task(unsigned int cpu);
}
