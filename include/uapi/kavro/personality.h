// personality(2) flag bits that the kernel itself reads.
#pragma once

// A fixed layout: no randomised stack, mmap base or heap (setarch -R).
#define ADDR_NO_RANDOMIZE 0x0040000
