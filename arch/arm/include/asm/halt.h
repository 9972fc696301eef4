// Stops the calling CPU for good: interrupts masked, waiting for interrupt.
#pragma once

extern "C" [[noreturn]] void arch_halt();
