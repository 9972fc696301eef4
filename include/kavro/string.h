// String and memory routines of the kernel side.
//
// In the ARM kernel and boot wrapper these are our own (lib/string.cpp). In the
// host build the portable code uses the C library's, and our routines are
// compiled under a "host_" prefix so that the unit tests can compare them with
// the C library's.
#pragma once

#include <stddef.h>
// The C library's declarations on the host; include/klibc's on ARM.
#include <string.h>
#include <stdlib.h>

#ifdef KAVRO_HOST
#define KAVRO_STRFN(name) host_##name
#include <kavro/string_impl.h>
#endif

