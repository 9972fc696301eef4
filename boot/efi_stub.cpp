#include <stdint.h>
extern "C" uint32_t efi_stub_main(void *, void *) { return 0x80000003u; }
